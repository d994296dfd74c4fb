/*
 * Registers a TV tuner filter with the stream class and answers its requests. ReceivePacket passes
 * each request block through the adapter's queue to Dispatch, which starts, powers and ends the
 * device or routes a property to the standard or custom tuner set. One TunerAdapter per device
 * holds the shared state. Its objects stack up: access to the capture driver, the bus bridge over
 * that, and the chip library's tuner over the bridge, so they are built in that order and deleted
 * in reverse. A constant Build, picked by the entry function, decides where the drivers differ.
 * Initialisation must succeed before the other requests find these objects.
 */
#include "x86tuner/tune.h"

#include <atomic>
#include <cstring>
#include <new>

#include "chiplib/tuner.h"
#include "drvcommon/device.h"
#include "fic/fic_parser.h"
#include "ks/kernel.h"
#include "x86common/access.h"
#include "x86common/registry.h"
#include "x86common/request_queue.h"
#include "x86tuner/access.h"
#include "x86tuner/board_id.h"

namespace x86tuner {

using namespace x86common;

namespace {

constexpr uint32_t kPoolTag = ks::pool_tag("Wdm ");
constexpr NTSTATUS STATUS_ADAPTER_HARDWARE_ERROR = hr_from_u32(0xC00000C2);

// One hook for the whole driver, null until SetCombinationMaker is called.
std::atomic<CombinationMaker> g_maker{nullptr};
chiplib::CVelmoTunerDemod* make_combination(uint32_t type, uint8_t address) {
  // Loaded once into a local, so that the null test and the call use the same pointer even if the
  // maker is replaced in between.
  const CombinationMaker maker = g_maker.load();
  return maker ? maker(type, address) : nullptr;
}

// What differs between the builds of the source.
struct Build {
  bool older;  // oskatune: Bt878 family, library 5.3.40, no IR thread, informer or serial setting
  chiplib::ChipProfile::Build library;
  CaptureAccess::Family family;
  const char* friendlyName;  // given to the filter's interfaces; null: the installation names it
};
// The Build objects are passed by address as template arguments, so each entry gets its own
// ReceivePacket and the adapter keeps a plain pointer to one of them.
constexpr Build kNewBuild{false, chiplib::ChipProfile::Build::X86New, CaptureAccess::Family::kCx2388x, nullptr};
constexpr Build kOlderBuild{true, chiplib::ChipProfile::Build::X86Old, CaptureAccess::Family::kBt878, nullptr};
// pelltune: the newer build on the USB stick's bridge, which names its own filter.
constexpr Build kPellBuild{false, chiplib::ChipProfile::Build::X86New, CaptureAccess::Family::kFx2,
                           "Pellwick, WDM TvTuner"};

// Capability word bits this driver acts on.
enum : ULONG {
  kCapInputs = 0x4,
  kCapAux = 0x20,
  // Raises the settling time at start from 186 to 386 ms and makes register reads chained whatever
  // the address.
  kCapSlowSettle = 0x80,
  kCapSatellite = 0x100,
  kCapDmb = 0x200,
  kCapInfrared = 0x10000,
};
// These are bits in TunerAdapter::modes but single values in TunerAdapter::mode; a table row with
// modes 17 offers TV and ATSC.
constexpr ULONG kModeTv = 1, kModeRadio = 2, kModeAtsc = 16;
// Exempt from the digit stripping in SetTunerProperty. Stripped, it would become 67250000, which
// is the first probe frequency and could be swallowed instead of tuned.
constexpr ULONG kParkFrequency = 67250001;
constexpr ULONG kProbeFrequencies[] = {67250000, 823250000};
// Satellite frequencies and the LNB's oscillators are in kHz.
constexpr ULONG kLBandLow = 950000, kLBandHigh = 2150000;  // kHz
// Satellite commands that carry the LNB's oscillators and switch frequency in words 0 to 2.
constexpr uint32_t kDvbsBlock = 0xA0000000, kDvbsLnb = 0xA0000002;
constexpr uint8_t kIrAddress = 0xD6;
constexpr ULONG kIrPollMs = 400;
// The ensemble read: FIC passes before the parser reports what it has, and the pause between.
constexpr int kFicPasses = 100;
constexpr ULONG kFicPauseMs = 2;
// The older build makes its FIC parser for this tuner type (the newer by capability bit).
constexpr ULONG kDmbBrand = 23;

// The chip library reaches the borrowed bus and pins through these.
class BusBridge final : public ks::I2cImp, public ks::GpioAccessor {
 public:
  explicit BusBridge(CaptureAccess* access) : access_(access) {}
  void AddRef() override {}
  void Release() override {}  // owned by the adapter, which outlives the tuner object
  // Only remembered here; the rate goes along with each later transfer, so it must be set before
  // the transfer it is meant for.
  void SetClockRate(uint32_t hz) override { clock_ = hz; }
  bool Read(uint8_t addr, uint32_t length, uint8_t* buffer) override {
    return access_->Read(addr, buffer, length, clock_);
  }
  bool Write(uint8_t addr, uint32_t length, const uint8_t* buffer) override {
    return access_->Write(addr, buffer, length, clock_);
  }
  // A one-byte write is taken as a register number and becomes a single chained register read.
  // Longer writes go out as two separate transfers, and a failed write skips the read.
  bool WriteThenRead(uint8_t addr, uint32_t wlength, const uint8_t* wbuffer, uint32_t rlength,
                     uint8_t* rbuffer) override {
    if (wlength == 1) return access_->ReadRegisters(addr, wbuffer[0], rbuffer, rlength, true, clock_);
    return Write(addr, wlength, wbuffer) && Read(addr, rlength, rbuffer);
  }
  // The argument order turns round here: the library gives mask then value, GpioWrite takes value
  // then mask.
  void setBits(uint32_t mask, uint32_t value) override { access_->GpioWrite(value, mask); }
  uint32_t getInputs() override {
    // Asks for all 32 pins. A failed read gives 0, which the caller cannot tell from all pins low.
    ULONG mask = 0xFFFFFFFF, value = 0;
    return access_->GpioRead(&mask, &value) ? value : 0;
  }

 private:
  CaptureAccess* access_;
  uint32_t clock_ = CaptureAccess::kClock100k;
};

// The device extension (zeroed by the class; constructed at the first request).
struct TunerAdapter {
  // Request serialisation (the class's own is off).
  DeviceRequestQueue requests;

  // Set straight after construction in ReceivePacket, before any request is dispatched, so
  // handlers use it without a null test.
  const Build* build;
  PDEVICE_OBJECT pdo;     // where requests to the capture driver go
  PDEVICE_OBJECT realPdo;  // the device the filter is registered on
  CaptureAccess* access;
  BusBridge* bridge;

  // Settings.
  ULONG tunerType, tunerAddress, tunerBrand, tunerInput, tunerMode, tsSerial;
  // Capabilities as user mode sees them.
  ULONG modes, standards, standardCount, minFrequency, maxFrequency, granularity, inputs, settling, strategy,
      intermediate;
  // Current state.
  ULONG mode, input, lastFrequency, bandwidth;
  ULONG boardType;
  bool dmb;
  // The library's capability word, with the infrared bits added for certain board types; stays 0
  // when there is no tuner object.
  ULONG capability;
  ULONG uiNumber, ownerFlag;
  bool retune, modeApplied;
  ULONG probeCount;
  ULONGLONG lastTuneMs;
  ULONG settleMs;
  ULONG lnb[8];
  bool notified;  // the last streaming-path notice (modulation 4)

  // May be null while the device runs: a failed allocation does not fail the start, so users of
  // this pointer test it first.
  chiplib::COskaTuner* tuner;
  CFicParser* fic;  // T-DMB boards only
  CBdaInformer* informer;

  // The infrared poller.
  drvcommon::SystemThread irThread;
  // A notification event: once set it stays set until IrStart clears it.
  KEVENT irStop;
  bool irCreated;  // the poller exists for this device
  bool irRunning;  // it should run (kept over D3, so that D0 restarts it)
};

// Per request: the queue link (the queue itself keeps the order).
struct RequestLink {
  void* next;
  PHW_STREAM_REQUEST_BLOCK srb;
};

// Interrupt time counts 100 ns units since boot, so 10000 make a millisecond and changes to the
// wall clock do not disturb the settling waits.
ULONGLONG now_ms() { return KeQueryInterruptTime() / 10000; }

// A negative interval is relative to now: 50 ms becomes -500000 units. The wait blocks the thread,
// so callers must run at an IRQL that allows it.
void sleep_ms(ULONG ms) {
  LARGE_INTEGER interval;
  interval.QuadPart = -LONGLONG(ms) * 10000;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Copies through memcpy because payload offsets need not be aligned for the type; the bytes are
// taken in the machine's little-endian order.
uint32_t get32(const uint8_t* p, size_t at) {
  uint32_t v;
  std::memcpy(&v, p + at, 4);
  return v;
}
uint16_t get16(const uint8_t* p, size_t at) {
  uint16_t v;
  std::memcpy(&v, p + at, 2);
  return v;
}
void put32(uint8_t* p, size_t at, uint32_t v) { std::memcpy(p + at, &v, 4); }
void put16(uint8_t* p, size_t at, uint16_t v) { std::memcpy(p + at, &v, 2); }

// ---- property tables ----

#define GET reinterpret_cast<PFNKSHANDLER>(1)
// The stream class reads the handler fields as flags: non-null means the operation is supported,
// and the request then arrives as a property request block. The value 1 is never called.
#define SET reinterpret_cast<PFNKSHANDLER>(1)
// Columns are id, get flag, least property size, least data size and set flag; a null set flag
// makes the item read-only. The sizes include the 24-byte property header, and the handlers write
// at fixed offsets relying on them, so a size must not shrink below the offsets used.
const KSPROPERTY_ITEM kTunerItems[] = {
    {0, GET, 104, 104, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {1, GET, 56, 56, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {2, GET, 32, 32, SET, nullptr, 0, nullptr, nullptr, 0},
    {3, GET, 32, 32, SET, nullptr, 0, nullptr, nullptr, 0},
    {4, GET, 56, 56, SET, nullptr, 0, nullptr, nullptr, 0},
    {5, GET, 32, 32, SET, nullptr, 0, nullptr, nullptr, 0},
    {6, GET, 40, 40, nullptr, nullptr, 0, nullptr, nullptr, 0},
};
// The data buffers also start with 24 header bytes. An item of 48 leaves a 24-byte payload, one of
// 56 leaves 32, and 552 leaves 528; the length limits in the handlers follow from these.
const KSPROPERTY_ITEM kCustomItems[] = {
    {0xFACE, GET, 48, 48, SET, nullptr, 0, nullptr, nullptr, 0},
    {0xFACF, GET, 48, 48, SET, nullptr, 0, nullptr, nullptr, 0},
    {0xFAD0, GET, 48, 48, SET, nullptr, 0, nullptr, nullptr, 0},
    {0xFAD1, GET, 48, 48, SET, nullptr, 0, nullptr, nullptr, 0},
    {0xFAD2, GET, 56, 56, SET, nullptr, 0, nullptr, nullptr, 0},
    {0xFAD3, GET, 56, 56, SET, nullptr, 0, nullptr, nullptr, 0},
    {0xFAD4, GET, 104, 104, SET, nullptr, 0, nullptr, nullptr, 0},
    {0xFAD5, GET, 56, 56, SET, nullptr, 0, nullptr, nullptr, 0},
    {0xFAD6, GET, 552, 552, SET, nullptr, 0, nullptr, nullptr, 0},
};
#undef GET
#undef SET
// DeviceProperty chooses its handler by these GUIDs, so a set added here also needs a branch
// there.
const KSPROPERTY_SET kPropertySets[] = {
    {&PROPSETID_TUNER, ULONG(std::size(kTunerItems)), kTunerItems, 0, nullptr},
    {&KSPROPSETID_OskaTunerCustom, ULONG(std::size(kCustomItems)), kCustomItems, 0, nullptr},
};
const GUID kCategories[] = {KSCATEGORY_TVTUNER};
const KSTOPOLOGY kTopology = {1, kCategories, 0, nullptr, 0, nullptr, nullptr, 0};
// Reported in property 0 and also given to the filter registration, in the same order: video
// first, then audio.
const KSPIN_MEDIUM kMediums[] = {{kTunerVideoMedium, 0, 0}, {kTunerAudioMedium, 0, 0}};

// ---- registry ----

void ReadRegistry(TunerAdapter* a) {
  struct Value {
    const char* name;
    ULONG width;
    ULONG fallback;
    ULONG* field;
  };
  // The order matters: the older build reads only the first five rows, so TsSerialOutput has to
  // stay last.
  const Value values[] = {
      {"TunerType", 1, 1, &a->tunerType},   {"TunerBrand", 1, 1, &a->tunerBrand},
      {"TunerI2CAddress", 1, 0xC2, &a->tunerAddress}, {"TunerInput", 4, 0, &a->tunerInput},
      {"TunerMode", 4, 1, &a->tunerMode},   {"TsSerialOutput", 4, 1, &a->tsSerial},
  };
  if (!a->build->older) {
    for (const Value& v : values) {
      *v.field = v.fallback;
      // Each value stands alone here: the fallback is stored first and the result of the read is
      // not looked at.
      ReadDriverDataValue(a->pdo, v.name, v.field, v.width);
    }
    return;
  }
  // The older build reads five values in order; any one missing puts all five back to their
  // defaults, and those after it are still read.
  for (size_t i = 0; i < 5; ++i) {
    // For example, with TunerI2CAddress missing, a TunerType already read goes back to 1, while a
    // TunerInput found afterwards still takes effect.
    if (ReadDriverDataValue(a->pdo, values[i].name, values[i].field, values[i].width)) continue;
    for (size_t j = 0; j < 5; ++j) *values[j].field = values[j].fallback;
  }
}

// ---- capabilities ----

bool BuildCapabilities(TunerAdapter* a) {
  // Describes the device from the tuner object if there is one, otherwise from a fixed table by
  // TunerType. A false return makes AdapterInitialize fail the start.
  a->strategy = 1;
  a->modes = a->standards = a->standardCount = a->minFrequency = a->maxFrequency = 0;
  a->granularity = a->inputs = a->settling = a->intermediate = 0;
  if (a->tuner) {
    chiplib::TunerInfo info{};
    a->tuner->getProperty(6, &info, sizeof info);
    a->minFrequency = info.min_hz;
    a->maxFrequency = info.max_hz;
    a->intermediate = info.if_hz;
    a->inputs = info.inputs;
    const uint32_t word = info.standards, bits = word & 0xFF;
    // Indexed by the library's standard bit, and the exact inverse of LibraryStandard: bit 1 gives
    // 0x100 here, and 0x100 gives 2 there. Change both together.
    constexpr ULONG kKsStandards[] = {0x1, 0x100, 0x10, 0x40, 0x20, 0x40000, 0x80000};
    for (int i = 0; i < 7; ++i)
      if (bits & (1u << i)) {
        a->standards |= kKsStandards[i];
        ++a->standardCount;
      }
    if (!bits && word > 0xFFFF) a->standardCount = 1;
    if (bits) a->modes |= kModeTv;
    // The two tests compare the size of the whole word. A word of 0x18001 gives standards 0x1,
    // count 1 and modes 1+2+16 = 19; a word of 0x10000 gives no standards, count 1 and modes 18.
    if (word > 0x7FFF) a->modes |= kModeRadio;
    if (word > 0xFFFF) a->modes |= kModeAtsc;
    a->strategy = 4;
    a->granularity = 62500;
    a->settling = 150;
    return true;
  }
  // No tuner object: the table by TunerType.
  struct Row {
    ULONG standards, min, max, intermediate, modes, inputs, strategy;
  };
  static constexpr Row kRows[] = {
      {0x1, 55250000, 801250000, 45750000, 1, 1, 4},   {0x10, 55250000, 801250000, 38900000, 1, 1, 1},
      {0x100, 55250000, 801250000, 38900000, 1, 1, 1}, {0x1, 55250000, 801250000, 45750000, 17, 1, 4},
      {0, 5000000, 20000000, 10750000, 16, 1, 4},      {0, 170000000, 862000000, 44000000, 16, 1, 4},
  };
  // Guards the index below, since rows are numbered from TunerType 1. Without a tuner object, a
  // type outside 1 to 6 stops the device from starting.
  if (a->tunerType < 1 || a->tunerType > 6) return false;
  const Row& r = kRows[a->tunerType - 1];
  a->standards = r.standards;
  a->standardCount = r.standards ? 1 : 0;
  a->minFrequency = r.min;
  a->maxFrequency = r.max;
  a->intermediate = r.intermediate;
  a->modes = r.modes;
  a->inputs = r.inputs;
  a->strategy = r.strategy;
  if (a->tunerType == 4) {
    // Type 4 offers both TV and ATSC, so its intermediate frequency depends on the configured
    // mode: 45.75 MHz for mode 1, otherwise 44 MHz.
    a->intermediate = a->tunerMode == 1 ? 45750000 : 44000000;
    if (a->tunerBrand == 4 || a->tunerBrand == 8) a->inputs = 2;
  }
  a->granularity = 62500;
  a->settling = 150;
  return true;
}

// ---- infrared ----

// The receiver's 4-byte code: all ones reads as none, a code moves up a byte.
uint32_t ReadIrCode(TunerAdapter* a) {
  uint8_t b[4] = {};
  // A failed read gives 0, the same as no code, so the poller needs no separate error path.
  if (!a->access->Read(kIrAddress, b, 4, 0)) return 0;
  uint32_t v;
  std::memcpy(&v, b, 4);
  if (v == 0xFFFFFFFF) return 0;
  // The bytes 11 22 33 44 (hex) load as 0x44332211 and return as 0x33221100: the fourth byte falls
  // off the top and the low byte is zero.
  return v << 8;
}

// Publishes the receiver's code as a registry value. It writes 0 on entry and again on exit, so
// that no old code is left behind when polling stops.
void ir_thread(void* context) {
  auto* a = static_cast<TunerAdapter*>(context);
  auto write = [a](ULONG v) { WriteDriverDataDword(a->pdo, "OskaIrCode", v); };
  write(0);
  drvcommon::IrReporter reporter;
  for (;;) {
    LARGE_INTEGER timeout;
    // The reporter's result is used as the pause in milliseconds before the next poll; 400 would
    // become a relative timeout of -4000000 units.
    timeout.QuadPart = -LONGLONG(reporter.report(write, ReadIrCode(a), kIrPollMs)) * 10000;
    // One wait serves as both pause and stop check. Anything but a timeout ends the loop, so
    // IrStop need not wait out the poll interval.
    if (KeWaitForSingleObject(&a->irStop, Executive, KernelMode, FALSE, &timeout) != STATUS_TIMEOUT) break;
  }
  write(0);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

void IrStart(TunerAdapter* a) {
  if (a->irThread.running()) return;
  // Must come before the thread starts: the event stays set after a stop, and a new poller would
  // quit at its first wait.
  KeClearEvent(&a->irStop);
  if (NT_SUCCESS(a->irThread.start(ir_thread, a))) a->irRunning = true;
}

// Stops the poller and waits for its thread; `forget` also ends its wish to run.
void IrStop(TunerAdapter* a, bool forget) {
  // Joining matters because the thread reads through a->access; it must be gone before
  // DeleteObjects frees that object.
  if (a->irThread.running()) {
    KeSetEvent(&a->irStop, 0, FALSE);
    a->irThread.join();
  }
  if (forget) a->irRunning = false;
}

// Pulls pin 0x40 low for 50 ms and then high again, on board type 25 alone. Called at the end of
// start and on each return to D0.
void BoardReset(TunerAdapter* a) {
  if (a->boardType != 25) return;
  a->access->GpioWrite(0, 0x40);
  sleep_ms(50);
  a->access->GpioWrite(0x40, 0x40);
}

// ---- start and end ----

void DeleteObjects(TunerAdapter* a) {
  // Users go before what they use: the poller reads through the access object, the tuner holds the
  // bridge, and the bridge holds the access object. The null tests and resets let this run on a
  // half-built adapter and more than once.
  IrStop(a, true);
  if (a->informer) ks::pool_delete(a->informer, kPoolTag);
  a->informer = nullptr;
  if (a->fic) ks::pool_delete(a->fic, kPoolTag);
  a->fic = nullptr;
  if (a->tuner) ks::pool_delete(a->tuner, kPoolTag);
  a->tuner = nullptr;
  if (a->bridge) ks::pool_delete(a->bridge, kPoolTag);
  a->bridge = nullptr;
  if (a->access) ks::pool_delete(a->access, kPoolTag);
  a->access = nullptr;
}

// Builds the objects from the capture driver upwards, then works out settings, board and
// capabilities. Error returns leave what was built so far in place; Dispatch calls DeleteObjects
// when the status is a failure.
NTSTATUS AdapterInitialize(TunerAdapter* a, PHW_STREAM_REQUEST_BLOCK srb) {
  PORT_CONFIGURATION_INFORMATION* c = srb->CommandData.ConfigInfo;
  a->modeApplied = false;
  a->probeCount = 0;
  a->ownerFlag = 0;
  a->notified = false;
  a->retune = true;
  KeInitializeEvent(&a->irStop, NotificationEvent, FALSE);
  a->pdo = c->PhysicalDeviceObject;
  // Requests go to pdo, while the filter and its friendly name go on realPdo; without a separate
  // real device both are the same.
  a->realPdo = c->RealPhysicalDeviceObject ? c->RealPhysicalDeviceObject : c->PhysicalDeviceObject;
  // The device is reached through the capture driver, so an instance that was assigned hardware
  // ranges of its own is refused.
  if (c->NumberOfAccessRanges) return STATUS_NO_SUCH_DEVICE;

  a->access = ks::pool_new<CaptureAccess>(kPoolTag, a->pdo, a->build->family, true);
  if (!a->access) return STATUS_INSUFFICIENT_RESOURCES;
  if (!a->access->Start() || !a->access->HasGpio()) return STATUS_ADAPTER_HARDWARE_ERROR;
  a->bridge = ks::pool_new<BusBridge>(kPoolTag, a->access);
  if (!a->bridge) return STATUS_ADAPTER_HARDWARE_ERROR;

  OskaAccessCommand ui{kOskaUiNumber, 0, 0, 0};
  a->uiNumber = 0;
  // Optional: if the capture driver does not answer, the number stays 0 and the start goes on. It
  // has to be known before the remote-control test below.
  if (NT_SUCCESS(a->access->Command(&ui))) {
    a->uiNumber = ui.Value2;
    WriteDriverDataDword(a->pdo, "OskaUINumber", a->uiNumber);
  }
  ReadRegistry(a);
  a->mode = a->tunerMode;
  a->input = a->tunerInput;

  chiplib::ChipProfile profile;
  profile.build = a->build->library;
  profile.factory = make_combination;
  // The bridge is passed twice, once as the I2C bus and once as the pin accessor. The factory lets
  // the library call back into make_combination.
  a->tuner = ks::pool_new<chiplib::COskaTuner>(kPoolTag, a->bridge, a->bridge, a->tunerBrand,
                                                uint8_t(a->tunerAddress), uint8_t(0), nullptr, 0u, profile);
  if (a->tuner) {
    if (!a->build->older) {
      const uint32_t serial = a->tsSerial;
      a->tuner->setProperty(11, &serial, sizeof serial);
    }
    a->tuner->initialize(0);
  }
  const BoardIdentity id = IdentifyBoard(*a->access, a->build->older);
  a->boardType = id.boardType;
  a->dmb = !a->build->older && id.dmb;
  if (a->tuner) {
    chiplib::TunerInfo info{};
    a->tuner->getProperty(6, &info, sizeof info);
    if (a->boardType == 5 || a->boardType == 7) {
      uint32_t zero = 0;
      a->tuner->getProperty(7, &zero, sizeof zero);
    }
  }
  // Has to follow the creation of the tuner object, since its presence decides between the
  // library's data and the table.
  if (!BuildCapabilities(a)) return STATUS_ADAPTER_HARDWARE_ERROR;
  c->StreamDescriptorSize = sizeof(HW_STREAM_HEADER);

  a->capability = 0;
  if (a->tuner) {
    uint32_t word = 0;
    a->tuner->getProperty(3, &word, sizeof word);
    a->capability = word;
    const ULONG t = a->boardType;
    const bool boards = t == 12 || (t >= 28 && t <= 31);
    // Only the low 16 bits of the UI number count: 0x18001 gives 0x8001 and passes, while exactly
    // 0x8000 does not.
    const bool remotes = !a->build->older && t >= 34 && t <= 36 && (a->uiNumber & 0xFFFF) > 0x8000;
    // 0x14000 contains kCapInfrared (0x10000), so these boards take the infrared branch below
    // whatever the library's word said.
    if (boards || remotes) a->capability |= 0x14000;
  }
  const bool dmbFront = a->build->older ? a->tunerBrand == kDmbBrand : (a->capability & kCapDmb) != 0;
  if (dmbFront) {
    a->fic = ks::pool_new<CFicParser>(kPoolTag);
    // Unlike the tuner object, a parser that cannot be allocated fails the whole start.
    if (!a->fic) return STATUS_ADAPTER_HARDWARE_ERROR;
  }
  if (a->capability & kCapInfrared) {
    // The registry value reads 1 once infrared is recognised and 2 when this build also runs a
    // poller, so the older build leaves it at 1.
    WriteDriverDataDword(a->pdo, "TunerIrEnabled", 1);
    if (!a->dmb) a->access->GpioWrite(0, 0x20);
    if (!a->build->older) {
      a->irCreated = true;
      WriteDriverDataDword(a->pdo, "TunerIrEnabled", 2);
      IrStart(a);
    }
  }
  BoardReset(a);
  // The wait GetTunerProperty keeps between a tune and a signal reading. AdapterSetModulation may
  // replace it later.
  a->settleMs = (a->capability & kCapSlowSettle) ? 386 : 186;
  return STATUS_SUCCESS;
}

// Needs a live tuner object, so AdapterUninitialize calls it before DeleteObjects and
// AdapterPagingOut before Rest. The order of the two calls is kept fixed.
void TwoStageRelease(TunerAdapter* a) {
  if (!a->tuner) return;
  a->tuner->setSwitches(1, 2);
  a->tuner->setSwitches(1, 1);
}

void AdapterUninitialize(TunerAdapter* a) {
  if (a->informer) ks::pool_delete(a->informer, kPoolTag);
  a->informer = nullptr;
  TwoStageRelease(a);
  DeleteObjects(a);
  a->modeApplied = false;
}

// The front end's low-power state: standby in the older library, power-down in the newer.
void Rest(TunerAdapter* a) {
  if (!a->tuner) return;
  if (a->build->older)
    a->tuner->standby();
  else
    a->tuner->powerDown();
}

// Acts on D0 and D3; other states get STATUS_NOT_IMPLEMENTED. D3 stops the poller but keeps
// irRunning, and D0 uses that flag to start it again.
NTSTATUS AdapterSetPowerState(TunerAdapter* a, DEVICE_POWER_STATE state) {
  if (state == PowerDeviceD0) {
    // After power-up the next mode counts as the first one again, and the capability reads seen so
    // far no longer suppress tunes.
    a->modeApplied = false;
    a->probeCount = 0;
    a->retune = true;
    // The front end rests until the next tune brings it up: the older library's standby, the
    // newer one's power-down.
    Rest(a);
    if (a->irRunning) IrStart(a);
    BoardReset(a);
    return STATUS_SUCCESS;
  }
  if (state == PowerDeviceD3) {
    if (!a->build->older) {
      if (a->tuner) a->tuner->powerDown();
      if (a->irRunning) {
        // The poller must not keep reading the bus while the device is in D3. Passing false keeps
        // the wish to run.
        IrStop(a, false);
        a->irRunning = true;
      }
    }
    return STATUS_SUCCESS;
  }
  return STATUS_NOT_IMPLEMENTED;
}

// Puts the device to rest without deleting the tuner object or the bridge, so later requests still
// work; the informer is made again when next needed.
void AdapterPagingOut(TunerAdapter* a) {
  if (a->informer) ks::pool_delete(a->informer, kPoolTag);
  a->informer = nullptr;
  TwoStageRelease(a);
  // The older build puts only TunerBrand 7's front end in standby here.
  if (!a->build->older || a->tunerBrand == 7) Rest(a);
  // Ends the ownership set through custom item 0xFAD5; from then on the owner check answers
  // 0xDEADBEEF.
  a->ownerFlag = 0;
  a->modeApplied = false;
  a->probeCount = 0;
}

// ---- tuning ----

void AdapterSetMode(TunerAdapter* a, ULONG mode) {
  // A device that offers only TV has nothing to switch, so the stored mode is left alone too.
  if (a->modes == kModeTv) return;
  // A mode or input change sets retune, which restarts the count in the newer build so that the
  // mode is sent again.
  if (a->retune && !a->build->older) a->probeCount = 0;
  // After two or more capability reads, a repeat of the current mode is dropped; a different mode
  // still goes through.
  if (a->probeCount < 2 || mode != a->mode) {
    a->mode = mode;
    if (a->tunerBrand == 7) a->strategy = 4;
    // With TunerBrand 7 the first mode after start, power-up or paging-out is kept only.
    if (a->tuner && !(a->tunerBrand == 7 && !a->modeApplied))
      a->tuner->setMode(mode == kModeRadio ? 2 : mode == kModeAtsc ? 1 : 0);
  }
  // Set even when the call above was held back, so with TunerBrand 7 the next mode that passes the
  // test above reaches the tuner.
  a->modeApplied = true;
}

NTSTATUS AdapterSetFrequency(TunerAdapter* a, ULONG frequency) {
  if (a->capability & kCapSatellite) {
    const ULONG low = a->lnb[0], high = a->lnb[1], change = a->lnb[2];
    // With oscillators 9750000 and 10600000 and a switch at 11700000, a frequency of 12000000
    // takes the high one and gives 1400000, inside the window. A switch frequency of 0 means the
    // low oscillator.
    const ULONG oscillator = change && change < frequency ? high : low;
    // The larger minus the smaller, because the unsigned difference would wrap when the oscillator
    // lies above the signal. Before an LNB block is set the oscillator is 0, so the frequency
    // itself must lie in the window.
    const ULONG intermediate = oscillator > frequency ? oscillator - frequency : frequency - oscillator;
    // Outside the L-band window the front end cannot receive it: refused, nothing tuned.
    if (intermediate < kLBandLow || intermediate > kLBandHigh) return STATUS_INVALID_PARAMETER;
  }
  // The tuner proxy's probing tunes after its capability reads are not carried out.
  if (a->probeCount >= 2)
    for (ULONG probe : kProbeFrequencies)
      if (frequency == probe) {
        // Each swallowed probe uses up one count. With a count of 2 the first probe is skipped and
        // the second is tuned; with 3 both are skipped. The last frequency and tune time stay as
        // they were.
        --a->probeCount;
        return STATUS_SUCCESS;
      }
  // Taken before the tune, so a failed tune also restarts the settling wait.
  a->lastTuneMs = now_ms();
  a->retune = false;
  if (!a->tuner) return STATUS_SUCCESS;
  // Only the low byte of the result tells success. The last frequency changes only after that
  // test, so property 4 keeps reporting the previous good one.
  if (!(a->tuner->setFrequency(frequency, 0xFFFFFFFF, 0) & 0xFF)) return STATUS_UNSUCCESSFUL;
  a->lastFrequency = frequency;
  return STATUS_SUCCESS;
}

// ---- the standard tuner set ----

NTSTATUS GetTunerProperty(TunerAdapter* a, ULONG id, uint8_t* data, ULONG* returned) {
  // The buffer starts with the 24-byte property header, so values begin at offset 24. The caller
  // gets back the number of bytes set in *returned.
  switch (id) {
    case 0: {
      // Clears all past the header first: the modes take 4 bytes and the two mediums 24 each, up
      // to offset 76, and the rest goes out as zeros.
      std::memset(data + 24, 0, 104 - 24);
      put32(data, 24, a->modes);
      std::memcpy(data + 28, &kMediums[0], sizeof(KSPIN_MEDIUM));
      std::memcpy(data + 52, &kMediums[1], sizeof(KSPIN_MEDIUM));
      // These reads are what AdapterSetMode and AdapterSetFrequency count; from the second on,
      // probe tunes can be skipped.
      ++a->probeCount;
      *returned = 104;
      return STATUS_SUCCESS;
    }
    case 1:
      put32(data, 24, a->mode);
      put32(data, 28, a->standards);
      put32(data, 32, a->minFrequency);
      put32(data, 36, a->maxFrequency);
      put32(data, 40, a->granularity);
      put32(data, 44, a->inputs);
      put32(data, 48, a->settling);
      put32(data, 52, a->strategy);
      *returned = 56;
      return STATUS_SUCCESS;
    case 2: put32(data, 24, a->mode); *returned = 32; return STATUS_SUCCESS;
    case 3: put32(data, 24, a->standards); *returned = 32; return STATUS_SUCCESS;
    case 4: put32(data, 24, a->lastFrequency); *returned = 56; return STATUS_SUCCESS;
    case 5: put32(data, 24, a->input); *returned = 32; return STATUS_SUCCESS;
    case 6: {
      put32(data, 24, a->lastFrequency);
      put32(data, 28, 0);
      put32(data, 36, 0);
      const ULONGLONG since = now_ms() - a->lastTuneMs;
      // Sleeps only for what is left: 100 ms after a tune with a settling time of 186, the wait is
      // 86 ms. A reading taken earlier could show the previous signal.
      if (since < a->settleMs) sleep_ms(ULONG(a->settleMs - since));
      uint32_t strength = 0;
      if (a->tuner) a->tuner->getSignalStatus(&strength);
      put32(data, 32, strength);
      *returned = 40;
      return STATUS_SUCCESS;
    }
    default: return STATUS_NOT_IMPLEMENTED;
  }
}

// Takes exactly one standard bit; a combination of several, like an unknown value, gives 0.
ULONG LibraryStandard(ULONG ks) {
  switch (ks) {
    case 0x1: return 1;
    case 0x10: return 4;
    case 0x20: return 16;
    case 0x40: return 8;
    case 0x100: return 2;
    case 0x40000: return 32;
    case 0x80000: return 64;
    default: return 0;
  }
}

NTSTATUS SetTunerProperty(TunerAdapter* a, ULONG id, const uint8_t* data) {
  const ULONG value = get32(data, 24);
  switch (id) {
    case 2:
      // Must be set before AdapterSetMode, which reads the flag.
      if (value != a->mode) a->retune = true;
      AdapterSetMode(a, value);
      return STATUS_SUCCESS;
    case 3:
      if (a->tuner) a->tuner->setStandard(LibraryStandard(value));
      return STATUS_SUCCESS;
    case 4: {
      ULONG frequency = value;
      // Callers can pass a bandwidth in the last digit: 474000008 sets bandwidth 8 and tunes
      // 474000000. Other non-zero digits are dropped without setting one. T-DMB boards get the
      // frequency unchanged.
      if (!(a->capability & kCapDmb) && frequency % 10 && frequency != kParkFrequency) {
        const ULONG digit = frequency % 10;
        frequency -= digit;
        if (digit >= 6 && digit <= 8) {
          a->bandwidth = digit;
          if (a->tuner) a->tuner->setBandwidth(digit);
        }
      }
      return AdapterSetFrequency(a, frequency);
    }
    case 5:
      if (value != a->input) a->retune = true;
      a->input = value;
      if (a->capability & kCapInputs) {
        // Written back to the value ReadRegistry reads, so the chosen input survives a restart of
        // the device.
        WriteDriverDataDword(a->pdo, "TunerInput", value);
        if (a->tuner) a->tuner->setInputPort(value);
      }
      return STATUS_SUCCESS;
    default: return STATUS_NOT_IMPLEMENTED;
  }
}

// ---- the custom set ----

// `in` and `out` point at the payload (past the 24-byte header) of the input and output
// buffers; the item sizes the class checked guarantee the offsets used here.
void AdapterSetModulation(TunerAdapter* a, ULONG code) {
  const ULONG allowed = a->build->older ? kCapAux : kCapAux | kCapDmb;
  if ((a->capability & allowed) && a->tuner) {
    a->tuner->setModulation(code);
    // A new modulation restarts the settling wait as a tune does: 186 ms for code 3 and 316 ms for
    // the others, replacing the time chosen at start.
    a->lastTuneMs = now_ms();
    a->settleMs = code == 3 ? 186 : 316;
  }
  if (a->build->older) return;
  const bool streamingPath = code == 4;
  // Tells the capture driver only when code 4 is entered or left. The codes 3, 4, 4, 1 send a
  // notice at the second and the fourth.
  if (streamingPath != a->notified) {
    OskaAccessCommand c{0x11100009, 0, 0, streamingPath ? 1u : 0u};
    a->access->Command(&c);
    a->notified = streamingPath;
  }
}

bool AdapterSetTsOutput(TunerAdapter* a, uint8_t kind) {
  // With no tuner object or no T-DMB front end there is nothing to switch, and the request counts
  // as served.
  if (!a->tuner || !a->dmb) return true;
  static constexpr struct {
    uint32_t serial;
    bool on;
  } kKinds[] = {{0, true}, {0, true}, {1, true}, {0, false}, {1, false}};
  // Kinds above 4 are treated as kind 0. Kinds 3 and 4 turn streaming off for the two output
  // settings.
  const auto& k = kKinds[kind <= 4 ? kind : 0];
  a->tuner->setProperty(11, &k.serial, sizeof k.serial);
  // Made at first use and kept until paging-out or removal; if it cannot be allocated, the request
  // reports failure.
  if (!a->informer) a->informer = ks::pool_new<CBdaInformer>(kPoolTag, a->uiNumber);
  return a->informer && NT_SUCCESS(a->informer->enableStreaming(k.on));
}

// The FIC items: {32-bit length, 512 bytes}; kind 3 is the ensemble report. Returns the
// length that goes to the caller.
ULONG AdapterGetFic(TunerAdapter* a, uint16_t kind, uint8_t* out) {
  // Starts zeroed, so a property read that fills nothing in yields length 0 and no data for the
  // caller.
  struct {
    uint32_t length;
    uint8_t data[512];
  } block{};
  switch (kind) {
    case 1:
    case 2:
      if (a->tuner) a->tuner->getProperty(kind == 1 ? 257 : 258, &block, sizeof block);
      break;
    case 3: {
      // The ensemble report of T-DMB boards (zero without a parser).
      static_assert(sizeof(FicEnsembleReport) == kEnsembleReportSize && kEnsembleReportSize <= sizeof block.data);
      block.length = kEnsembleReportSize;
      if (a->fic) {
        FicEnsembleReport report{};
        // Clears what an earlier report collected, so that one ensemble does not run into the
        // next.
        a->fic->Reset();
        bool complete = false;
        // Ends early once the parser has a complete ensemble. At worst, 100 passes with 99 pauses
        // of 2 ms make at least 198 ms of waiting.
        for (int pass = 0; a->tuner && pass < kFicPasses && !complete; ++pass) {
          if (pass) sleep_ms(kFicPauseMs);
          struct {
            uint32_t length;
            uint8_t data[512];
          } fic{};
          a->tuner->getProperty(257, &fic, sizeof fic);
          // The front end's count is not trusted past its own buffer.
          const size_t length = fic.length < sizeof fic.data ? fic.length : sizeof fic.data;
          complete = a->fic->GetEnsembleInfo(fic.data, length, &report) == 1;
        }
        // After the last pass the parser hands over what it has gathered, so the caller gets a
        // partial report instead of none.
        if (!complete) a->fic->ReportEnsembleInfo(&report);
        std::memcpy(block.data, &report, sizeof report);
      }
      if (a->tuner) {
        uint32_t end = 0;
        a->tuner->getProperty(260, &end, sizeof end);
      }
      break;
    }
    default: return 0;
  }
  // Bounds the copy below by the block's 512 bytes. At most 511 bytes land at offset 12, ending at
  // 523 of the 528-byte payload.
  if (block.length >= 512) return 0;
  std::memcpy(out + 12, block.data, block.length);
  return block.length;
}

// One register byte: the IR receiver's pseudo-register, or a register of a chip. On the USB
// stick's bridge, address 0xFF names its pseudo-device, whose register 0xFF is a 32-bit value.
bool ReadRegisterByte(TunerAdapter* a, uint8_t address, uint8_t reg, uint8_t* out) {
  if (address == 0xFF && reg == 0xF0) {
    if (!(a->capability & kCapInfrared)) return true;  // nothing to read
    const uint32_t code = ReadIrCode(a);
    std::memcpy(out, &code, 4);
    return true;
  }
  const bool chained = address == 0xFF || (a->capability & kCapSlowSettle);
  // Four bytes are read only for register 0xFF of address 0xFF on the USB bridge, so the output
  // needs room for four.
  const uint32_t length = a->build->family == CaptureAccess::Family::kFx2 && address == 0xFF && reg == 0xFF ? 4 : 1;
  return a->access->ReadRegisters(address, reg, out, length, chained);
}

NTSTATUS GetCustomProperty(TunerAdapter* a, ULONG id, const uint8_t* in, uint8_t* out, ULONG* returned) {
  const uint32_t sub = get32(in, 0);
  // Subcommands that are unknown or do not apply to the board leave this true, so they are
  // reported as served.
  bool done = true;  // false: the hardware failed; the caller sees no status word
  switch (id) {
    case 0xFACE: {
      const uint8_t offset = in[8];
      const uint16_t length = get16(in, 10);
      // The data starts at offset 12 of a 24-byte payload; 8 bytes end at 20 and fit.
      if ((sub == 240 || sub == 241) && length > 8) {
        done = false;
      } else if (sub == 240) {
        done = a->access->ReadEeprom(offset, out + 12, length);
      } else if (sub == 241) {
        done = length && a->access->WriteEeprom(offset, in + 12, length);
      }
      break;
    }
    case 0xFAD0: {
      const uint8_t first = in[8];
      const uint16_t length = get16(in, 10);
      switch (sub) {
        case 244:
        case 245:
          if (!a->tuner || length > 8) {
            done = false;
            break;
          }
          // Runs through consecutive registers, one property call each: first 0x10 and length 3
          // touch 0x10, 0x11 and 0x12. The first failure stops the loop, and the bytes already
          // handled stay in effect.
          for (uint16_t i = 0; i < length && done; ++i) {
            uint8_t rec[2] = {uint8_t(first + i), sub == 245 ? in[12 + i] : uint8_t(0)};
            done = sub == 244 ? a->tuner->getProperty(2, rec, 2) != 0 : a->tuner->setProperty(2, rec, 2) != 0;
            if (done && sub == 244) out[12 + i] = rec[1];
          }
          break;
        case 246: AdapterSetModulation(a, in[8]); break;
        case 247:
          if ((a->capability & kCapAux) && a->tuner) {
            const uint32_t v = in[8];
            a->tuner->setProperty(5, &v, sizeof v);
          }
          break;
        case 255:
        case 256:
          if (a->build->older && sub == 256) break;
          // Twelve bytes at offset 12 fill the 24-byte payload exactly.
          done = a->tuner && a->tuner->getProperty(sub == 255 ? 12 : 15, out + 12, 12);
          break;
        case 257:
          if (!a->build->older) done = AdapterSetTsOutput(a, in[12]);
          break;
        default: break;
      }
      break;
    }
    case 0xFAD1: put32(out, 12, a->capability); break;
    case 0xFAD2: {
      const uint8_t address = in[8], reg = in[12];
      const uint32_t length = get32(in, 16);
      switch (sub) {
        // This item has a 32-byte payload with its data at offset 20, so 8 bytes end at 28.
        case 248: done = length <= 8 && a->access->Read(address, out + 20, length); break;
        case 249: done = length <= 8 && a->access->Write(address, in + 20, length); break;
        case 250: done = ReadRegisterByte(a, address, reg, out + 20); break;
        case 251: {
          const uint8_t bytes[2] = {reg, in[20]};
          done = a->access->Write(address, bytes, 2);
          break;
        }
        default: break;
      }
      // Answered here and not at the common end, because this item returns 56 bytes where the
      // others return 48.
      put32(out, 4, done ? kServed : 0);
      *returned = 56;
      return STATUS_SUCCESS;
    }
    case 0xFAD3:
      if (sub == 249) done = a->access->GpioWrite(get32(in, 12), get32(in, 8));
      break;
    case 0xFAD5:
      if (sub == 252) {
        put32(out, 4, a->uiNumber);
        *returned = 48;
      }
      return STATUS_SUCCESS;
    case 0xFAD6:
      if (sub == 254) {
        const ULONG length = AdapterGetFic(a, get16(in, 4), out);
        // The status word's low half at +4 with the length over its high half (what the
        // engine's wrappers check), and the whole word at +8.
        put32(out, 4, kServed);
        put16(out, 6, uint16_t(length));
      }
      put32(out, 8, kServed);
      *returned = 552;
      return STATUS_SUCCESS;
    default: return STATUS_SUCCESS;  // nothing written
  }
  // A hardware failure still returns STATUS_SUCCESS; the caller has to check the status word at
  // offset 4.
  put32(out, 4, done ? kServed : 0);
  *returned = 48;
  return STATUS_SUCCESS;
}

NTSTATUS SetCustomProperty(TunerAdapter* a, ULONG id, const uint8_t* in, uint8_t* out, ULONG inLength,
                           ULONG* returned) {
  switch (id) {
    case 0xFACF: {
      const bool done = !a->tuner || a->tuner->setSwitches(in[0], 2);
      put32(out, 4, done ? kServed : 0);
      return STATUS_SUCCESS;
    }
    case 0xFAD4: {
      uint32_t command = get32(in, 0);
      // Commands outside the range are handled as the whole satellite block, so they also replace
      // the stored LNB words.
      if (command < 0xA0000000 || command > 0xA000000C) command = 0xA0000000;
      // Only the commands that carry the oscillators (the whole satellite block, or the LNB's
      // three words) replace the LNB block: a symbol rate, tone or DiSEqC message would
      // otherwise be read as oscillators by the L-band check.
      if (command == kDvbsBlock || command == kDvbsLnb) std::memcpy(a->lnb, in + 12, sizeof a->lnb);
      // What follows the 24-byte header and the 12 command bytes. The class has checked an input
      // of at least 104 bytes, so this is at least 68 and cannot wrap.
      const ULONG blockSize = inLength - 24 - 12;
      const bool done = a->tuner && a->tuner->setDvbsInfo(command, in + 12, blockSize);
      put32(out, 4, done ? kServed : 0);
      *returned = 104;
      return STATUS_SUCCESS;
    }
    case 0xFAD5:
      if (get32(in, 0) == 253) {
        // Storing kServed here is what makes the owner check in AdapterQueryInterface succeed. The
        // value is echoed at offset 4.
        a->ownerFlag = get32(in, 8);
        put32(out, 4, a->ownerFlag);
        *returned = 48;
      }
      return STATUS_SUCCESS;
    default: return STATUS_SUCCESS;
  }
}

// Routes a property by its set GUID. The standard set reads and writes the data buffer, header
// included; the custom set takes its input from behind the property header and writes its output
// 24 bytes into the data buffer.
void DeviceProperty(TunerAdapter* a, PHW_STREAM_REQUEST_BLOCK srb, bool set) {
  STREAM_PROPERTY_DESCRIPTOR* p = srb->CommandData.PropertyInfo;
  srb->ActualBytesTransferred = 0;
  const GUID& setId = p->Property->Set;
  const ULONG id = p->Property->Id;
  auto* data = static_cast<uint8_t*>(p->PropertyInfo);
  ULONG returned = 0;
  if (setId == PROPSETID_TUNER) {
    srb->Status = set ? SetTunerProperty(a, id, data) : GetTunerProperty(a, id, data, &returned);
  } else if (setId == KSPROPSETID_OskaTunerCustom) {
    const auto* in = reinterpret_cast<const uint8_t*>(p->Property) + sizeof(KSPROPERTY);
    srb->Status = set ? SetCustomProperty(a, id, in, data + 24, p->PropertyInputSize, &returned)
                      : GetCustomProperty(a, id, in, data + 24, &returned);
  } else {
    srb->Status = STATUS_INVALID_PARAMETER;
  }
  // Stays 0 for handlers that report no length, so no bytes are claimed as returned.
  srb->ActualBytesTransferred = returned;
}

// ---- the private interface ----

void AdapterQueryInterface(TunerAdapter* a, PHW_STREAM_REQUEST_BLOCK srb) {
  // The default for anything that is not this driver's own interface query; the early returns
  // below rely on it.
  srb->Status = STATUS_NOT_IMPLEMENTED;
  PIRP irp = srb->Irp;
  if (!irp) return;
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  if (sl->MajorFunction != IRP_MJ_PNP || sl->MinorFunction != IRP_MN_QUERY_INTERFACE) return;
  if (!grant_interface(sl, GUID_OskaTunerAccess, sizeof(OskaAccessCommand), sizeof(OskaAccessCommand))) return;
  // The caller's interface buffer doubles as command and answer: Command is read from it and the
  // result goes back into one of its value fields.
  auto* c = reinterpret_cast<OskaAccessCommand*>(sl->Parameters.QueryInterface.Interface);
  srb->Status = STATUS_SUCCESS;
  switch (c->Command) {
    case kOskaIdentity: c->Value1 = a->uiNumber - kIdentityOffset; break;
    case kOskaUiNumber: c->Value2 = a->uiNumber; break;
    case kOskaOwnerCheck: c->Value3 = a->ownerFlag == kServed ? kServed : 0xDEADBEEF; break;
    case 0x11100008:
      if (a->build->older) {
        srb->Status = STATUS_NOT_IMPLEMENTED;
        break;
      }
      if (a->tuner) a->tuner->powerDown();
      break;
    default: srb->Status = STATUS_NOT_IMPLEMENTED;
  }
}

// ---- dispatch ----

void GetStreamInfo(PHW_STREAM_REQUEST_BLOCK srb) {
  // Reports no streams, only the property sets and topology: the filter is controlled through
  // properties and carries no data itself.
  HW_STREAM_HEADER& h = srb->CommandData.StreamBuffer->StreamHeader;
  std::memset(&h, 0, sizeof h);
  h.NumberOfStreams = 0;
  h.SizeOfHwStreamInformation = sizeof(HW_STREAM_INFORMATION);
  h.NumDevPropArrayEntries = ULONG(std::size(kPropertySets));
  h.DevicePropertiesArray = kPropertySets;
  h.Topology = &kTopology;
  srb->ActualBytesTransferred = sizeof h;
}

void Dispatch(TunerAdapter* a, PHW_STREAM_REQUEST_BLOCK srb) {
  srb->Status = STATUS_SUCCESS;
  switch (srb->Command) {
    case SRB_GET_STREAM_INFO: GetStreamInfo(srb); break;
    case SRB_INITIALIZE_DEVICE:
      srb->Status = AdapterInitialize(a, srb);
      // Frees whatever the failed start had already built.
      if (!NT_SUCCESS(srb->Status)) DeleteObjects(a);
      break;
    case SRB_INITIALIZATION_COMPLETE: {
      const BOOL outputs[] = {TRUE, TRUE};
      if (!NT_SUCCESS(StreamClassRegisterFilterWithNoKSPins(a->realPdo, KSCATEGORY_TVTUNER, 2, outputs, kMediums,
                                                            nullptr)))
        srb->Status = STATUS_UNSUCCESSFUL;
      // Follows the registration because the name belongs to the interface registered just above;
      // the other builds leave it to the installation.
      if (a->build->friendlyName) WriteInterfaceFriendlyName(a->realPdo, KSCATEGORY_TVTUNER, a->build->friendlyName);
      break;
    }
    case SRB_GET_DEVICE_PROPERTY: DeviceProperty(a, srb, false); break;
    case SRB_SET_DEVICE_PROPERTY: DeviceProperty(a, srb, true); break;
    case SRB_CHANGE_POWER_STATE: srb->Status = AdapterSetPowerState(a, srb->CommandData.DeviceState); break;
    case SRB_UNINITIALIZE_DEVICE: AdapterUninitialize(a); break;
    case SRB_UNKNOWN_DEVICE_COMMAND: AdapterQueryInterface(a, srb); break;
    case SRB_PAGING_OUT_DRIVER: AdapterPagingOut(a); break;
    default: srb->Status = STATUS_NOT_IMPLEMENTED;
  }
}

template <const Build* B>
void ReceivePacket(PHW_STREAM_REQUEST_BLOCK srb) {
  // Runs concurrently with other requests for the device, because the class's synchronisation is
  // off; the adapter's queue puts them in order.
  auto* a = static_cast<TunerAdapter*>(srb->HwDeviceExtension);
  if (!a->requests.ready()) {
    new (a) TunerAdapter();  // the class hands the extension over zeroed, not constructed
    // Has to follow the construction, which clears the field.
    a->build = B;
  }
  a->requests.Serve(srb, kPoolTag, [a](PHW_STREAM_REQUEST_BLOCK r) {
    Dispatch(a, r);
    // Read before the notification: once the class is told the request is complete, the block
    // belongs to it again and must not be touched.
    const NTSTATUS status = r->Status;
    StreamClassDeviceNotification(DeviceRequestComplete, a, r);
    return status;
  });
}

// Only marks the block; it does not complete it or take it out of the queue.
void CancelPacket(PHW_STREAM_REQUEST_BLOCK srb) { srb->Status = STATUS_CANCELLED; }

// A request still waiting or being handled when its time runs out is completed by the queue
// with its own result; the count starts again instead of marking it a success.
void TimeoutPacket(PHW_STREAM_REQUEST_BLOCK srb) { srb->TimeoutCounter = srb->TimeoutOriginal; }

template <const Build* B>
NTSTATUS Register(PDRIVER_OBJECT driver, const char* registryPath) {
  HW_INITIALIZATION_DATA init{};
  init.HwInitializationDataSize = sizeof init;
  init.HwReceivePacket = ReceivePacket<B>;
  init.HwCancelPacket = CancelPacket;
  init.HwRequestTimeoutHandler = TimeoutPacket;
  init.DeviceExtensionSize = sizeof(TunerAdapter);
  init.PerRequestExtensionSize = sizeof(RequestLink);
  init.BusMasterDMA = FALSE;
  init.BufferAlignment = 4;
  // Leaves the ordering of requests to TunerAdapter::requests. The handlers sleep and wait for the
  // hardware, which the class's own synchronisation would not allow.
  init.TurnOffSynchronization = TRUE;
  return StreamClassRegisterAdapter(driver, registryPath, &init);
}

}  // namespace

NTSTATUS Osk88TuneEntry(PDRIVER_OBJECT driver, const char* registryPath) {
  return Register<&kNewBuild>(driver, registryPath);
}
NTSTATUS OskaTuneEntry(PDRIVER_OBJECT driver, const char* registryPath) {
  return Register<&kOlderBuild>(driver, registryPath);
}
NTSTATUS PellTuneEntry(PDRIVER_OBJECT driver, const char* registryPath) {
  return Register<&kPellBuild>(driver, registryPath);
}

// Affects later calls of make_combination only, so it has to be set before a device starts for
// that device to use it. Passing null turns the hook off again.
void SetCombinationMaker(CombinationMaker maker) { g_maker = maker; }

}  // namespace x86tuner

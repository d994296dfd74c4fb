#include "x86tuner/bda.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>

#include "chiplib/dvbs.h"
#include "chiplib/tuner.h"
#include "drvcommon/bda_tuner.h"
#include "drvcommon/device.h"
#include "ks/bda.h"
#include "ks/kernel.h"
#include "registry/registry.h"
#include "x86common/access.h"
#include "x86common/registry.h"
#include "x86tuner/access.h"

namespace x86tuner {

namespace bda {

Network NetworkOfModel(uint32_t model) {
  switch (model) {
    case 1: case 2: case 26: case 27: case 29: case 35: case 36: case 37: case 38: return Network::Dvbt;
    case 3: case 32: case 34: return Network::Dvbs;
    case 4: case 5: case 20: case 22: case 23: case 24: case 28: case 30: case 31: case 39: case 40:
      return Network::Atsc;
    default: return Network::None;
  }
}

CountryRule ApplyCountry(CountryRule rule, const std::string& name) {
  if (name.empty()) return rule;
  std::string upper(name);
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  rule.bounds = true;
  if (upper == "AUSTRALIA") {
    rule.australia = true;
    rule.lower = 0;
    rule.upper = 900000;
  } else if (upper == "TAIWAN") {
    rule.taiwan = true;
  } else if (upper == "GERMANY") {
    // German VHF channels are 7 MHz wide, UHF channels (from 470 MHz) 8 MHz.
    rule.lower = 0;
    rule.upper = 470000;
  } else {
    rule.lower = 900000;
    rule.upper = 0;
  }
  return rule;
}

uint32_t AdjustAustralianUhf(uint32_t khz) {
  if (khz < 522000) return khz;
  const int64_t b = (int64_t(khz) - 521832) / 8000;
  const int64_t r = int64_t(khz) - 522000 - 8000 * b;
  if (b > 42 || r <= -168 || r >= 168) return khz;
  return uint32_t(522500 + 7000 * b + r);
}

uint32_t AdjustAustralianVhf(uint32_t khz) {
  return khz >= 191500 && khz <= 233500 && khz % 1000 == 500 ? khz + 125 : 0;
}

uint32_t SelectBandwidth(const CountryRule& rule, bool atsc, bool dvbt, uint32_t khz) {
  if (atsc || rule.taiwan) return 6;
  if (!dvbt) return 8;
  if (khz < rule.lower) return 8;
  return khz < rule.upper ? 7 : 8;
}

Signal SignalOfWord(uint32_t word) {
  const uint32_t low = word & 0xFFFF, high = word >> 16;
  if (low == 0) return {0, 80000};
  // A quality above 80 would give a negative value: it reads as none left, not as a wrap.
  const uint32_t scaled = high * 80 / low;
  return {low, scaled > high ? (scaled - high) * 10 : 0};
}

uint32_t LibraryModulation(int32_t modulation) {
  switch (modulation) {
    case 1: return 6;    // 16-QAM
    case 2: return 7;    // 32-QAM
    case 3: return 0;    // 64-QAM
    case 11: return 1;   // 256-QAM
    case 20: return 5;   // QPSK
    default: return 3;
  }
}

}  // namespace bda

using namespace x86common;

namespace {

constexpr ULONG kPoolTag = ks::pool_tag("Vezo");
constexpr ULONG kTemplates = 8;  // device indexes with a filter template
constexpr ULONG kNone = 0xFFFFFFFF;
constexpr ULONG kTrackingMs = 500, kSettleMs = 300, kRetryMs = 200;
inline constexpr GUID PINNAME_BDA_TRANSPORT_ID = guid("78216A81-CFA8-493E-9711-36A61C08BD9D");
// The transport output's subtype: the MPEG-2 transport stream that the board's capture drivers
// take on their transport inputs (the BDA MPEG-2 transport subtype is their capture outputs'),
// so that the two pins join.
inline constexpr GUID KSDATAFORMAT_SUBTYPE_MPEG2_TRANSPORT_ID = guid("E06D8023-DB46-11CF-B4D1-00805F6CBBEA");
const char* const kSettingsKey = "Software\\Velmo\\VantraHDTV";

std::atomic<CombinationMaker> g_maker{nullptr};
std::atomic<uint64_t> g_passes{0};
chiplib::CVelmoTunerDemod* make_combination(uint32_t type, uint8_t address) {
  const CombinationMaker maker = g_maker.load();
  return maker ? maker(type, address) : nullptr;
}

// What differs between the builds of the source: the bus the capture driver below lends, the
// medium that joins the transport output to the board's capture filter, the name the filter
// is given (null: the installation names it) and the chip library revision compiled in. Each
// build is its own driver image, with its own device indexes and filter descriptors.
struct BdaBuild {
  ULONG image;  // 0 osk88bda on the CX2388x capture driver, 1 pellbda, 2 osk88bda on the Bt878 one
  CaptureAccess::Family family;
  const GUID* medium;
  const char* friendlyName;
  chiplib::ChipProfile::Build library;
};
constexpr ULONG kImages = 3;
constexpr BdaBuild kOsk88Build{0, CaptureAccess::Family::kCx2388x, &OskaTransportMedium, nullptr,
                               chiplib::ChipProfile::Build::X86New};
constexpr BdaBuild kPellBuild{1, CaptureAccess::Family::kFx2, &PellwickTransportMedium, "Pellwick, BDA Tuner",
                              chiplib::ChipProfile::Build::X86New};
// The Bt878 boards' module: the Bt878 transactions and the older library revision, which has
// the CX22702 combination these boards carry.
constexpr BdaBuild kBt878Build{2, CaptureAccess::Family::kBt878, &OskaTransportMedium, nullptr,
                               chiplib::ChipProfile::Build::X86Old};

// Device indexes in use: a new device takes the lowest free one, so that indexes stay unique
// among the devices present.
std::mutex g_indexLock;
uint64_t g_indexes[kImages] = {};
bool take_index(ULONG image, ULONG* index) {
  std::lock_guard g(g_indexLock);
  for (ULONG i = 0; i < 64; ++i)
    if (!(g_indexes[image] & (uint64_t(1) << i))) {
      g_indexes[image] |= uint64_t(1) << i;
      *index = i;
      return true;
    }
  return false;
}
void free_index(ULONG image, ULONG index) {
  std::lock_guard g(g_indexLock);
  g_indexes[image] &= ~(uint64_t(1) << index);
}

// The chip library reaches the borrowed bus and pins through this.
class BdaBusBridge final : public ks::I2cImp, public ks::GpioAccessor {
 public:
  explicit BdaBusBridge(CaptureAccess* access) : access_(access) {}
  void AddRef() override {}
  void Release() override {}  // owned by the device, which outlives the tuner object
  void SetClockRate(uint32_t hz) override { clock_ = hz; }
  bool Read(uint8_t addr, uint32_t length, uint8_t* buffer) override {
    return access_->Read(addr, buffer, length, clock_);
  }
  bool Write(uint8_t addr, uint32_t length, const uint8_t* buffer) override {
    return access_->Write(addr, buffer, length, clock_);
  }
  bool WriteThenRead(uint8_t addr, uint32_t wlength, const uint8_t* wbuffer, uint32_t rlength,
                     uint8_t* rbuffer) override {
    if (wlength == 1) return access_->ReadRegisters(addr, wbuffer[0], rbuffer, rlength, true, clock_);
    return Write(addr, wlength, wbuffer) && Read(addr, rlength, rbuffer);
  }
  void setBits(uint32_t mask, uint32_t value) override { access_->GpioWrite(value, mask); }
  uint32_t getInputs() override {
    ULONG mask = 0xFFFFFFFF, value = 0;
    return access_->GpioRead(&mask, &value) ? value : 0;
  }

 private:
  CaptureAccess* access_;
  uint32_t clock_ = CaptureAccess::kClock100k;
};

struct BdaDevice {
  const BdaBuild* build = nullptr;
  PKSDEVICE ks = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
  ULONG index = 0;
  bool hasIndex = false;
  ULONG model = 0;
  bda::Network network = bda::Network::None;
  CaptureAccess* access = nullptr;
  BdaBusBridge* bridge = nullptr;
  chiplib::COskaTuner* tuner = nullptr;
  bool satellite = false, dvbt = false, atsc = false;  // from the library's mask for the type
  ULONG uiNumber = 0;
  drvcommon::TunerResource resource;

  // What the device tunes (the values of the last commit) and the country's rule; tunes are
  // one at a time.
  std::mutex tuneLock;
  drvcommon::BdaTuning tuning;
  bool tuned = false;  // a commit gave values to tune
  LONG modulation = 23;  // 8-VSB until a commit names one
  bda::CountryRule country;
  std::atomic<uint32_t> strengthWord{0}, signalValue{80000};

  // The stream tuner device and the transport-stream capture device of the same board.
  std::mutex peerLock;
  CBdaInformer* receiver = nullptr;
  std::atomic<bool> wdmOwner{false}, notOwnedByWdm{true};

  // The tracking thread.
  drvcommon::SystemThread thread;
  KEVENT stop;
  std::atomic<bool> stopFlag{false};
  std::atomic<ULONG> stateWord{0};
  std::mutex diseqcLock;
  OskaDiseqcMessage lastDiseqc{};
};

BdaDevice* device_of(PKSDEVICE ks) { return ks ? static_cast<BdaDevice*>(ks->Context) : nullptr; }
BdaDevice* device_of_irp(PIRP irp) {
  PKSFILTER f = KsGetFilterFromIrp(irp);
  return f ? device_of(KsGetDevice(f)) : nullptr;
}

void delay_ms(ULONG ms) {
  LARGE_INTEGER t;
  t.QuadPart = -int64_t(ms) * 10000;
  KeDelayExecutionThread(KernelMode, FALSE, &t);
}

// ---- the board's stream tuner and transport-stream capture device ----

// Whether the stream-class tuner driver of the same board owns the tuner now (its owner mark
// is set). Without that device the BDA side owns it.
// The device is looked up for each question and let go after it: a reference kept between
// questions would outlive the tuner device when that one is removed first.
bool IsWdmActive(BdaDevice* d) {
  std::lock_guard g(d->peerLock);
  PDEVICE_OBJECT streamTuner = nullptr;
  CBdaInformer finder(d->uiNumber);
  finder.createDeviceInterface(KSCATEGORY_TVTUNER, &streamTuner);
  bool active = false;
  if (streamTuner) {
    OskaAccessCommand c{kOskaOwnerCheck, 0, 0, 0};
    active = NT_SUCCESS(SendAccessCommand(streamTuner, &c)) && c.Value3 == kServed;
    ObDereferenceObject(streamTuner);
  }
  d->wdmOwner = active;
  return active;
}

// Tells the transport-stream capture device of a retune (before: 0x11100002, after:
// 0x11100003); STATUS_UNSUCCESSFUL while the board shows none.
NTSTATUS TellReceiver(BdaDevice* d, ULONG command) {
  std::lock_guard g(d->peerLock);
  if (!d->receiver) d->receiver = ks::pool_new<CBdaInformer>(kPoolTag, d->uiNumber);
  if (!d->receiver) return STATUS_INSUFFICIENT_RESOURCES;
  d->receiver->createTsCaptureInterface(KSCATEGORY_BDA_RECEIVER_COMPONENT_ID);
  if (!d->receiver->device()) return STATUS_UNSUCCESSFUL;
  OskaAccessCommand c{command, 0, 0, 0};
  return SendAccessCommand(d->receiver->device(), &c);
}

// ---- the tuner ----

// The lock flag and the library's signal word; unlocked while the stream tuner owns the tuner.
bool GetLockStatus(BdaDevice* d, uint32_t* word) {
  *word = 0;
  if (IsWdmActive(d) || !d->tuner) return false;
  return (d->tuner->getSignalStatus(word) & 0xFF) != 0;
}

void UpdateSignal(BdaDevice* d) {
  uint32_t word = 0;
  GetLockStatus(d, &word);
  const bda::Signal s = bda::SignalOfWord(word);
  d->strengthWord = s.strengthWord;
  d->signalValue = s.value;
}

// The "Country" setting of the machine, at most 40 characters; empty when unreadable.
std::string ReadCountrySetting() {
  HANDLE key = nullptr;
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, nullptr, kSettingsKey))) return {};
  alignas(8) uint8_t buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 41] = {};
  auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
  ULONG got = 0;
  std::string name;
  if (NT_SUCCESS(ZwQueryValueKey(key, "Country", KeyValuePartialInformation, buffer, sizeof buffer, &got)) &&
      info->Type == REG_SZ) {
    const size_t room = sizeof buffer - offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    const size_t n = std::min<size_t>({info->DataLength, room, 40});
    name.assign(reinterpret_cast<const char*>(info->Data), strnlen(reinterpret_cast<const char*>(info->Data), n));
  }
  ZwClose(key);
  return name;
}

void ReadCountry(BdaDevice* d) { d->country = bda::ApplyCountry(d->country, ReadCountrySetting()); }

// The kHz a tuning names; 0 when it names none or more than the tuner's Hz word holds.
uint32_t TuningKhz(const drvcommon::BdaTuning& t) {
  if (t.frequency == kNone || t.multiplier == kNone) return 0;
  const uint64_t khz = uint64_t(t.frequency) * t.multiplier / 1000;
  return khz > 0xFFFFFFFFull / 1000 ? 0 : uint32_t(khz);
}

// A terrestrial tune with the country's rules (tuneLock held): the kHz tuned, 0 when nothing
// was tuned (no frequency, the stream tuner owns the tuner, or the tune failed).
uint32_t SetTunerFrequency(BdaDevice* d) {
  uint32_t f = TuningKhz(d->tuning);
  if (!d->tuner || f == 0 || IsWdmActive(d)) return 0;
  const bool australia = d->country.australia && d->dvbt;
  if (australia) f = bda::AdjustAustralianUhf(f);
  if (!d->country.bounds) ReadCountry(d);
  d->tuner->setBandwidth(bda::SelectBandwidth(d->country, d->atsc, d->dvbt, f));
  if (!d->tuner->setFrequency(f * 1000, kNone, 0)) return 0;
  delay_ms(kSettleMs);
  UpdateSignal(d);
  const uint32_t g = australia ? bda::AdjustAustralianVhf(f) : 0;
  uint32_t word = 0;
  if (g && !GetLockStatus(d, &word)) {
    delay_ms(kRetryMs);
    if (!GetLockStatus(d, &word)) {
      if (!d->tuner->setFrequency(g * 1000, kNone, 0)) return 0;
      return g;
    }
  }
  return f;
}

void RestartDemodulator(BdaDevice* d) {
  const uint32_t zero = 0;
  if (d->tuner) d->tuner->setProperty(4, &zero, sizeof zero);
}

// Tunes the device's values (tuneLock held): a satellite tune with the LNB, polarisation,
// symbol rate, inversion and code rate, or a terrestrial one. The kHz tuned, 0 for none.
uint32_t CommitChanges(BdaDevice* d) {
  if (!d->tuner || !d->tuned) return 0;
  const drvcommon::BdaTuning& t = d->tuning;
  const uint32_t code = bda::LibraryModulation(t.modulation);
  if (t.modulation != d->modulation) {
    d->tuner->setModulation(code);
    d->modulation = t.modulation;
  }
  if (d->satellite) {
    if (IsWdmActive(d)) return 0;
    const uint32_t polarity = t.polarity == 1 || t.polarity == 3 || t.polarity == 5 ? 1 : 0;
    const uint32_t inversion = t.spectralInversion == 3 || t.spectralInversion == 4 ? 1 : 0;
    const uint32_t fec = 9;
    const uint32_t lnb[3] = {t.lnbLow, t.lnbHigh, t.lnbSwitch};
    d->tuner->setDvbsInfo(chiplib::kSatVoltage, &polarity, 4);
    d->tuner->setDvbsInfo(chiplib::kSatSymbolRate, &t.symbolRate, 4);
    d->tuner->setDvbsInfo(chiplib::kSatInversion, &inversion, 4);
    d->tuner->setDvbsInfo(chiplib::kSatFec, &fec, 4);
    d->tuner->setDvbsInfo(chiplib::kSatLnb, lnb, sizeof lnb);
    const uint32_t khz = TuningKhz(t);
    return khz && d->tuner->setFrequency(khz, kNone, 0) ? khz : 0;
  }
  if (d->model == 20 || d->model == 23) {
    const uint32_t one = 1;
    d->tuner->setProperty(8, &one, sizeof one);
  }
  return SetTunerFrequency(d);
}

void InitHardware(BdaDevice* d) {
  if (!d->tuner) return;
  d->tuner->initialize(0);
  d->tuner->setMode(1);  // digital
  d->tuner->setModulation(bda::LibraryModulation(d->modulation));
  if (d->dvbt) ReadCountry(d);
}

// ---- tracking ----

void TrackingThread(void* context) {
  auto* d = static_cast<BdaDevice*>(context);
  d->notOwnedByWdm = !IsWdmActive(d);
  LARGE_INTEGER pass;
  pass.QuadPart = -int64_t(kTrackingMs) * 10000;
  while (!d->stopFlag) {
    if (KeWaitForSingleObject(&d->stop, Executive, KernelMode, FALSE, &pass) != STATUS_TIMEOUT || d->stopFlag) break;
    if (d->notOwnedByWdm) {
      std::lock_guard g(d->tuneLock);
      uint32_t word = 0;
      if (GetLockStatus(d, &word)) {
        UpdateSignal(d);
      } else {
        d->strengthWord = 0;
        d->signalValue = 80000;
        if (d->tuned && !d->satellite && SetTunerFrequency(d)) RestartDemodulator(d);
      }
    }
    ++g_passes;
  }
  PsTerminateSystemThread(STATUS_SUCCESS);
}

void StartTracking(BdaDevice* d, const drvcommon::BdaTuning& current) {
  {
    std::lock_guard g(d->tuneLock);
    InitHardware(d);
    d->tuning = current;
    d->tuned = TuningKhz(current) != 0;
  }
  if (!d->tuner || d->thread.running()) return;
  d->stopFlag = false;
  KeClearEvent(&d->stop);
  if (NT_SUCCESS(d->thread.start(TrackingThread, d))) d->stateWord = 3;
}

void StopTracking(BdaDevice* d) {
  d->stateWord = 0;
  d->stopFlag = true;
  KeSetEvent(&d->stop, 0, FALSE);
  d->thread.join();
}

// ---- the filter ----

NTSTATUS TunerCommit(PIRP irp, drvcommon::BdaTunerFilter* t) {
  BdaDevice* d = device_of_irp(irp);
  if (!d) return STATUS_DEVICE_NOT_CONNECTED;
  if (!d->tuner) return STATUS_SUCCESS;
  const NTSTATUS before = TellReceiver(d, kOskaBeforeChannelChange);
  d->notOwnedByWdm = false;
  uint32_t khz = 0;
  {
    std::lock_guard g(d->tuneLock);
    d->tuning = t->pending;
    d->tuned = true;
    khz = CommitChanges(d);
  }
  if (NT_SUCCESS(before)) TellReceiver(d, kOskaAfterChannelChange);
  d->notOwnedByWdm = !IsWdmActive(d);
  t->committedFrequency = khz;
  return STATUS_SUCCESS;
}

bool TunerSignal(PIRP irp, uint32_t* word) {
  BdaDevice* d = device_of_irp(irp);
  if (!d) return false;
  const bool locked = GetLockStatus(d, word);
  return locked;
}

LONG TunerStrength(uint32_t word) { return LONG(bda::SignalOfWord(word).value); }

const drvcommon::BdaTunerOps kTunerOps = {TunerCommit, TunerSignal, TunerStrength};

// The DiSEqC message goes to the LNB through the library's DiSEqC operation; the message is
// kept once sent.
NTSTATUS DiseqcSet(PIRP irp, KSIDENTIFIER* p, void* data) {
  NTSTATUS st = BdaValidateNodeProperty(irp, p);
  if (!NT_SUCCESS(st)) return st;
  BdaDevice* d = device_of_irp(irp);
  drvcommon::BdaTunerFilter* t = drvcommon::bda_tuner_of(irp);
  if (!d || !t) return STATUS_DEVICE_NOT_CONNECTED;
  OskaDiseqcMessage m;
  std::memcpy(&m, data, sizeof m);
  t->pendingChanges = true;
  if (!d->tuner || !d->satellite) return STATUS_NOT_SUPPORTED;
  if (m.length < 3 || m.length > bda::kMaxDiseqcBytes) return STATUS_INVALID_PARAMETER;
  if (IsWdmActive(d)) return STATUS_DEVICE_BUSY;
  chiplib::DiseqcRecord r{};
  r.length = m.length;
  std::memcpy(r.bytes, m.bytes, m.length);
  if (!d->tuner->setDvbsInfo(chiplib::kSatDiseqc, &r, sizeof r)) return STATUS_UNSUCCESSFUL;
  std::lock_guard g(d->diseqcLock);
  d->lastDiseqc = m;
  irp->IoStatus.Information = 0;
  return STATUS_SUCCESS;
}

const KSPROPERTY_ITEM kDiseqcItems[] = {
    {0, nullptr, sizeof(KSP_NODE), sizeof(OskaDiseqcMessage), DiseqcSet, nullptr, 0, nullptr, nullptr, 0}};

// The satellite tuner node: the shared node's sets with the DiSEqC set of this driver.
struct SatelliteNode {
  std::array<KSPROPERTY_SET, 8> sets{};
  KSAUTOMATION_TABLE automation{};
  KSNODE_DESCRIPTOR nodes[2]{};
};
SatelliteNode g_satellite;

NTSTATUS AntennaState(PKSPIN pin, KSSTATE to, KSSTATE from) {
  const NTSTATUS st = drvcommon::kBdaAntennaDispatch.SetDeviceState(pin, to, from);
  if (!NT_SUCCESS(st)) return st;
  PKSFILTER f = KsPinGetParentFilter(pin);
  BdaDevice* d = f ? device_of(KsGetDevice(f)) : nullptr;
  auto* t = f ? static_cast<drvcommon::BdaTunerFilter*>(f->Context) : nullptr;
  if (!d || !t) return st;
  if (to == KSSTATE_ACQUIRE && from == KSSTATE_STOP) StartTracking(d, t->current);
  if (to == KSSTATE_STOP && from != KSSTATE_STOP) StopTracking(d);
  return st;
}

NTSTATUS FilterCreate(PKSFILTER filter, PIRP irp);
NTSTATUS FilterClose(PKSFILTER filter, PIRP irp) {
  auto* t = static_cast<drvcommon::BdaTunerFilter*>(filter->Context);
  BdaDevice* d = device_of(KsGetDevice(filter));
  if (t && d && t->held) StopTracking(d);
  return drvcommon::bda_tuner_close(filter, irp);
}

const KSPIN_DISPATCH kAntennaDispatch = {nullptr, nullptr, nullptr, nullptr, nullptr, AntennaState,
                                         nullptr, nullptr, nullptr, nullptr};
const KSFILTER_DISPATCH kFilterDispatch = {FilterCreate, FilterClose, nullptr, nullptr};
const GUID kCategories[] = {KSCATEGORY_BDA_NETWORK_TUNER_ID};
const KSDATARANGE kTransportRange = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_STREAM,
                                     KSDATAFORMAT_SUBTYPE_MPEG2_TRANSPORT_ID, drvcommon::KSDATAFORMAT_SPECIFIER_BDA_TRANSPORT};
const KSDATARANGE* const kTransportRanges[] = {&kTransportRange};
constexpr ULONG kPinFlags = KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING | KSPIN_FLAG_DO_NOT_USE_STANDARD_TRANSPORT |
                            KSPIN_FLAG_FIXED_FORMAT;

// Per device index: the transport medium carries the board's UI number.
struct Descriptors {
  KSPIN_MEDIUM medium[1];
  KSPIN_DESCRIPTOR_EX pins[2];
  KSFILTER_DESCRIPTOR initial, full[3];
  BDA_FILTER_TEMPLATE templates[3];
};
Descriptors g_desc[kImages][kTemplates];

void BuildDescriptors() {
  static std::once_flag once;
  std::call_once(once, [] {
    const KSNODE_DESCRIPTOR* shared = drvcommon::bda_tuner_nodes(drvcommon::Network::Dvbs);
    const KSAUTOMATION_TABLE* a = shared[0].AutomationTable;
    ULONG n = 0;
    for (ULONG i = 0; i < a->PropertySetsCount && n < g_satellite.sets.size(); ++i, ++n) {
      g_satellite.sets[n] = a->PropertySets[i];
      if (*a->PropertySets[i].Set == KSPROPSETID_OskaDiseqc)
        g_satellite.sets[n] = {&KSPROPSETID_OskaDiseqc, 1, kDiseqcItems, 0, nullptr};
    }
    g_satellite.automation = *a;
    g_satellite.automation.PropertySetsCount = n;
    g_satellite.automation.PropertySets = g_satellite.sets.data();
    g_satellite.nodes[0] = {&g_satellite.automation, shared[0].Type, shared[0].Name};
    g_satellite.nodes[1] = shared[1];
    const KSNODE_DESCRIPTOR* nodes[3] = {drvcommon::bda_tuner_nodes(drvcommon::Network::Dvbt), g_satellite.nodes,
                                         drvcommon::bda_tuner_nodes(drvcommon::Network::Atsc)};
    for (ULONG n = 0; n < kImages * kTemplates; ++n) {
      const ULONG image = n / kTemplates;
      Descriptors& s = g_desc[image][n % kTemplates];
      s.medium[0] = {image == kPellBuild.image ? PellwickTransportMedium : OskaTransportMedium, 0, 0};
      s.pins[0] = {&kAntennaDispatch, nullptr,
                   {0, nullptr, 0, nullptr, 1, drvcommon::kBdaAntennaRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_BOTH,
                    nullptr, nullptr, 0, nullptr},
                   kPinFlags, 1, 1, nullptr, nullptr};
      s.pins[1] = {nullptr, nullptr,
                   {0, nullptr, 1, s.medium, 1, kTransportRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BOTH,
                    &PINNAME_BDA_TRANSPORT_ID, &PINNAME_BDA_TRANSPORT_ID, 0, nullptr},
                   kPinFlags, 1, 0, nullptr, nullptr};
      s.initial = {&kFilterDispatch, &drvcommon::kBdaTunerAutomation, KSFILTER_DESCRIPTOR_VERSION, 0,
                   &kBdaFilterReference, 1, sizeof(KSPIN_DESCRIPTOR_EX), s.pins, 1, kCategories, 0, 0, nullptr, 0,
                   nullptr, nullptr};
      for (int i = 0; i < 3; ++i) {
        s.full[i] = {&kFilterDispatch, &drvcommon::kBdaTunerAutomation, KSFILTER_DESCRIPTOR_VERSION, 0,
                     &kBdaFilterReference, 2, sizeof(KSPIN_DESCRIPTOR_EX), s.pins, 1, kCategories, 2,
                     sizeof(KSNODE_DESCRIPTOR), nodes[i], 3, drvcommon::kBdaTunerConnections, nullptr};
        s.templates[i] = {&s.full[i], 1, drvcommon::kBdaTunerPairs};
      }
    }
  });
}

const BDA_FILTER_TEMPLATE* TemplateOf(const BdaDevice* d) {
  const int n = d->network == bda::Network::Dvbs ? 1 : d->network == bda::Network::Atsc ? 2 : 0;
  return &g_desc[d->build->image][d->index].templates[n];
}

// The starting values of a new filter for its network.
drvcommon::BdaTuning Defaults(bda::Network network) {
  drvcommon::BdaTuning t;
  t.bandwidth = 7;
  t.range = kNone;
  t.lnbHigh = kNone;
  t.lnbSwitch = kNone;
  t.innerFecMethod = 1;
  switch (network) {
    case bda::Network::Dvbs:
      t.frequency = 1120000;
      t.polarity = 4;
      t.lnbLow = 11250000;
      t.modulation = 20;
      t.innerFecRate = 3;
      t.symbolRate = 20000;
      t.spectralInversion = 1;
      break;
    case bda::Network::Atsc:
      t.frequency = 0;
      t.polarity = t.lnbLow = t.symbolRate = t.spectralInversion = kNone;
      t.modulation = 23;
      t.innerFecRate = 9;
      break;
    default:
      t.frequency = 778000;
      t.polarity = t.lnbLow = t.symbolRate = t.spectralInversion = kNone;
      t.modulation = 3;
      t.innerFecRate = 9;
  }
  return t;
}

NTSTATUS FilterCreate(PKSFILTER filter, PIRP) {
  BdaDevice* d = device_of(KsGetDevice(filter));
  if (!d || !d->hasIndex || d->index >= kTemplates) return STATUS_DEVICE_NOT_CONNECTED;
  const NTSTATUS st =
      drvcommon::bda_tuner_create(filter, &kTunerOps, TemplateOf(d), &d->resource, d->network == bda::Network::Dvbs);
  if (!NT_SUCCESS(st)) return st;
  auto* t = static_cast<drvcommon::BdaTunerFilter*>(filter->Context);
  t->current = t->pending = Defaults(d->network);
  return STATUS_SUCCESS;
}

// ---- the device ----

void DeleteDevice(void* p) {
  auto* d = static_cast<BdaDevice*>(p);
  StopTracking(d);
  ks::pool_delete(d->tuner, kPoolTag);
  ks::pool_delete(d->bridge, kPoolTag);
  ks::pool_delete(d->access, kPoolTag);
  ks::pool_delete(d->receiver, kPoolTag);
  if (d->hasIndex) free_index(d->build->image, d->index);
  ks::pool_delete(d, kPoolTag);
}

template <const BdaBuild* B>
NTSTATUS DeviceAdd(PKSDEVICE ks) {
  auto* d = ks::pool_new<BdaDevice>(kPoolTag);
  if (!d) return STATUS_INSUFFICIENT_RESOURCES;
  d->build = B;
  KeInitializeEvent(&d->stop, NotificationEvent, FALSE);
  NTSTATUS st = KsAddItemToObjectBag(ks->Bag, d, DeleteDevice);
  if (!NT_SUCCESS(st)) {
    ks::pool_delete(d, kPoolTag);
    return st;
  }
  ks->Context = d;
  d->ks = ks;
  d->pdo = ks->PhysicalDeviceObject;
  d->hasIndex = take_index(B->image, &d->index);
  ReadDriverDataValue(d->pdo, "TunerModel", &d->model, 4);
  d->network = bda::NetworkOfModel(d->model);
  if (d->network == bda::Network::None) return STATUS_UNSUCCESSFUL;
  d->access = ks::pool_new<CaptureAccess>(kPoolTag, d->pdo, B->family, true);
  if (!d->access) return STATUS_INSUFFICIENT_RESOURCES;
  if (!d->access->Start() || !d->access->HasGpio()) return STATUS_UNSUCCESSFUL;
  d->bridge = ks::pool_new<BdaBusBridge>(kPoolTag, d->access);
  if (!d->bridge) return STATUS_INSUFFICIENT_RESOURCES;
  if (d->model >= 17) {
    chiplib::ChipProfile profile;
    profile.build = B->library;
    profile.factory = make_combination;
    d->tuner = ks::pool_new<chiplib::COskaTuner>(kPoolTag, d->bridge, d->bridge, d->model - 16, uint8_t(0),
                                                  uint8_t(0), nullptr, 0x86u, profile);
    if (!d->tuner) return STATUS_INSUFFICIENT_RESOURCES;
    const uint32_t mask = chiplib::COskaTuner::GetTunerStandardMask(d->model - 16);
    d->satellite = (mask & 0x80000) != 0;
    d->dvbt = (mask & 0x20000) != 0;
    d->atsc = (mask & 0x10000) != 0;
  }
  return STATUS_SUCCESS;
}

NTSTATUS DeviceStart(PKSDEVICE ks, PIRP, PCM_RESOURCE_LIST, PCM_RESOURCE_LIST) {
  BdaDevice* d = device_of(ks);
  if (!d) return STATUS_DEVICE_NOT_CONNECTED;
  OskaAccessCommand ui{kOskaUiNumber, 0, 0, 0};
  const NTSTATUS q = d->access->Command(&ui);
  if (NT_SUCCESS(q)) {
    d->uiNumber = ui.Value2;
    WriteDriverDataDword(d->pdo, "OskaUINumber", d->uiNumber);
  }
  if (d->tuner) {
    std::lock_guard g(d->tuneLock);
    InitHardware(d);
  } else if (!NT_SUCCESS(q)) {
    return q;
  }
  if (!d->hasIndex || d->index >= kTemplates) return STATUS_UNSUCCESSFUL;
  BuildDescriptors();
  Descriptors& desc = g_desc[d->build->image][d->index];
  desc.medium[0].Id = d->uiNumber;
  PKSFILTERFACTORY factory = nullptr;
  NTSTATUS st = BdaCreateFilterFactoryEx(ks, &desc.initial, TemplateOf(d), &factory);
  if (NT_SUCCESS(st)) st = BdaFilterFactoryUpdateCacheData(factory, nullptr);
  if (NT_SUCCESS(st) && d->build->friendlyName) drvcommon::write_friendly_name(factory, d->build->friendlyName);
  return st;
}

void DeviceRemove(PKSDEVICE ks, PIRP) {
  if (BdaDevice* d = device_of(ks)) StopTracking(d);
}

NTSTATUS DeviceQueryPower(PKSDEVICE, PIRP, DEVICE_POWER_STATE, DEVICE_POWER_STATE, SYSTEM_POWER_STATE,
                          SYSTEM_POWER_STATE, ULONG) {
  return STATUS_SUCCESS;
}

void DeviceSetPower(PKSDEVICE ks, PIRP, DEVICE_POWER_STATE to, DEVICE_POWER_STATE) {
  BdaDevice* d = device_of(ks);
  if (!d || !d->tuner || to != PowerDeviceD0) return;
  std::lock_guard g(d->tuneLock);
  d->tuner->standby();
  d->tuner->initialize(0);
  d->tuner->setMode(1);
  d->modulation = -2;  // sent again with the next tune
  CommitChanges(d);
  RestartDemodulator(d);
}

template <const BdaBuild* B>
constexpr KSDEVICE_DISPATCH kDeviceDispatch = {DeviceAdd<B>, DeviceStart, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr, DeviceRemove, nullptr,
                                               nullptr, DeviceQueryPower, DeviceSetPower, nullptr};
template <const BdaBuild* B>
constexpr KSDEVICE_DESCRIPTOR kDeviceDescriptor = {&kDeviceDispatch<B>, 0, nullptr, 0x100};

}  // namespace

NTSTATUS Osk88BdaEntry(PDRIVER_OBJECT driver, const char* registryPath) {
  return KsInitializeDriver(driver, registryPath, &kDeviceDescriptor<&kOsk88Build>);
}
NTSTATUS PellBdaEntry(PDRIVER_OBJECT driver, const char* registryPath) {
  return KsInitializeDriver(driver, registryPath, &kDeviceDescriptor<&kPellBuild>);
}
NTSTATUS Osk88BdaBt878Entry(PDRIVER_OBJECT driver, const char* registryPath) {
  return KsInitializeDriver(driver, registryPath, &kDeviceDescriptor<&kBt878Build>);
}

void SetBdaCombinationMaker(CombinationMaker maker) { g_maker = maker; }
uint64_t BdaTrackingPasses() { return g_passes.load(); }

}  // namespace x86tuner

// The test board's driver: a minimal AVStream and BDA minidriver. One device context per
// board (register window, shared interrupt, DMA adapter with the ring's common buffer, the
// chip library's tuner over the board's I2C registers), a BDA tuner filter (antenna in,
// transport out, RF tuner and COFDM nodes, frequency/bandwidth/modulation with a commit) and
// a transport-stream capture filter whose output pin streams the board's DMA into the frames
// user mode queues.
#include <cstring>
#include <deque>
#include <mutex>

#include "chiplib/tuner.h"
#include "drvcommon/bda_tuner.h"
#include "drvcommon/device.h"
#include "ks/bda.h"
#include "ks/hal.h"
#include "registry/registry.h"
#include "testboard.h"
#include "testdrv.h"

namespace testdrv {
namespace {

constexpr ULONG kTag = ks::pool_tag("Vtst");
constexpr ULONG kRingEntries = 1024;  // the board's most: 64 frames of 16 pages in flight

using drvcommon::KSDATAFORMAT_SPECIFIER_BDA_TRANSPORT;
using drvcommon::KSDATAFORMAT_TYPE_MPEG2_TRANSPORT;
using drvcommon::PINNAME_BDA_TRANSPORT;

// ---- device ----

class BoardI2c;
class BoardGpio;

struct Device {
  PKSDEVICE ks = nullptr;
  volatile ULONG* regs = nullptr;
  ULONG regsLength = 0;
  PKINTERRUPT interrupt = nullptr;
  DMA_ADAPTER* adapter = nullptr;
  void* ring = nullptr;  // kRingEntries x 16 bytes
  LARGE_INTEGER ringBus{};
  KDPC dpc;
  KSPIN_LOCK lock;  // ring, outstanding frames, pin
  BoardI2c* i2c = nullptr;
  BoardGpio* gpio = nullptr;
  chiplib::COskaTuner* tuner = nullptr;
  ks::Mutex tuneLock;
  ULONG instance = 0;
  bool started = false;
  // Streaming (under `lock`).
  PKSPIN tsPin = nullptr;
  std::deque<PKSSTREAM_POINTER> outstanding;  // clones, oldest first
  ULONG tail = 0, doneSeen = 0;
  bool running = false;
};

ULONG reg_read(Device* d, ULONG offset) { return READ_REGISTER_ULONG(d->regs + offset / 4); }
void reg_write(Device* d, ULONG offset, ULONG v) {
  WRITE_REGISTER_ULONG(d->regs + offset / 4, v);
  KeMemoryBarrier();
}

// The board's I2C master in its registers, one transaction at a time.
class BoardI2c final : public ks::I2cImp {
 public:
  explicit BoardI2c(Device* d) : d_(d) {}
  void AddRef() override {}
  void Release() override {}
  void SetClockRate(uint32_t) override {}
  bool Read(uint8_t addr8, uint32_t length, uint8_t* buffer) override {
    std::lock_guard g(lock_);
    bool ok = start(addr8 | 1);
    for (uint32_t i = 0; ok && i < length; ++i) buffer[i] = read();
    stop();
    return ok;
  }
  bool Write(uint8_t addr8, uint32_t length, const uint8_t* buffer) override {
    std::lock_guard g(lock_);
    bool ok = start(addr8 & 0xFE);
    for (uint32_t i = 0; ok && i < length; ++i) ok = write(buffer[i]);
    stop();
    return ok;
  }
  bool WriteThenRead(uint8_t addr8, uint32_t wlength, const uint8_t* wbuffer, uint32_t rlength,
                     uint8_t* rbuffer) override {
    std::lock_guard g(lock_);
    bool ok = start(addr8 & 0xFE);
    for (uint32_t i = 0; ok && i < wlength; ++i) ok = write(wbuffer[i]);
    ok = ok && start(addr8 | 1);
    for (uint32_t i = 0; ok && i < rlength; ++i) rbuffer[i] = read();
    stop();
    return ok;
  }

 private:
  bool cmd(ULONG c, ULONG data) {
    reg_write(d_, testboard::kI2cData, data);
    reg_write(d_, testboard::kI2cCmd, c);
    return reg_read(d_, testboard::kI2cStatus) & 1;
  }
  bool start(uint8_t a) { return cmd(1, a); }
  bool write(uint8_t b) { return cmd(2, b); }
  uint8_t read() {
    cmd(3, 0);
    return uint8_t(reg_read(d_, testboard::kI2cData));
  }
  void stop() { cmd(4, 0); }
  Device* d_;
  ks::Mutex lock_;
};

class BoardGpio final : public ks::GpioAccessor {
 public:
  explicit BoardGpio(Device* d) : d_(d) {}
  void setBits(uint32_t mask, uint32_t value) override {
    reg_write(d_, testboard::kGpioMask, mask);
    reg_write(d_, testboard::kGpioValue, value);
  }
  uint32_t getInputs() override { return reg_read(d_, testboard::kGpioIn); }

 private:
  Device* d_;
};

Device* device_of(PKSDEVICE ks) { return drvcommon::device_context<Device>(ks); }
Device* device_of_irp(PIRP irp) { return drvcommon::device_context_of_irp<Device>(irp); }

// ---- streaming: frames into the ring (lock held) ----

void refill_locked(Device* d) {
  if (!d->running || !d->tsPin) return;
  auto* ring = static_cast<ULONG*>(d->ring);
  for (;;) {
    PKSSTREAM_POINTER lead = KsPinGetLeadingEdgeStreamPointer(d->tsPin, KSSTREAM_POINTER_STATE_LOCKED);
    if (!lead) return;
    const ULONG n = lead->OffsetOut.Count;
    const ULONG head = reg_read(d, testboard::kHead);
    const ULONG used = (d->tail + kRingEntries - head) % kRingEntries;
    if (n == 0 || used + n >= kRingEntries) {  // no room: wait for the next completion
      KsStreamPointerUnlock(lead, FALSE);
      return;
    }
    PKSSTREAM_POINTER clone = nullptr;
    if (!NT_SUCCESS(KsStreamPointerClone(lead, nullptr, 0, &clone))) {
      KsStreamPointerUnlock(lead, FALSE);
      return;
    }
    for (ULONG i = 0; i < n; ++i) {
      const KSMAPPING& m = clone->OffsetOut.Mappings[i];
      ULONG* e = ring + size_t(d->tail) * 4;
      e[0] = ULONG(uint64_t(m.PhysicalAddress.QuadPart));
      e[1] = ULONG(uint64_t(m.PhysicalAddress.QuadPart) >> 32);
      e[2] = m.ByteCount;
      e[3] = i + 1 == n ? testboard::kEntryLast : 0;
      d->tail = (d->tail + 1) % kRingEntries;
    }
    d->outstanding.push_back(clone);
    KsStreamPointerAdvance(lead);
    KsStreamPointerUnlock(lead, FALSE);
    reg_write(d, testboard::kTail, d->tail);
  }
}

// Takes the frames the board has filled off the outstanding list (lock held); they are
// completed after the lock is let go, so the refill path does not wait for completions.
size_t take_done_locked(Device* d, PKSSTREAM_POINTER* out, size_t max) {
  const ULONG done = reg_read(d, testboard::kDone);
  size_t n = 0;
  while (n < max && d->doneSeen != done && !d->outstanding.empty()) {
    out[n++] = d->outstanding.front();
    d->outstanding.pop_front();
    ++d->doneSeen;
  }
  return n;
}

void complete_filled(PKSSTREAM_POINTER* frames, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    PKSSTREAM_POINTER c = frames[i];
    c->StreamHeader->DataUsed = c->StreamHeader->FrameExtent;
    c->StreamHeader->Duration = 0;
    c->StreamHeader->PresentationTime = {0, 1, 1};
    KsStreamPointerDelete(c);
  }
}

void cancel_outstanding_locked(Device* d) {
  while (!d->outstanding.empty()) {
    PKSSTREAM_POINTER c = d->outstanding.front();
    d->outstanding.pop_front();
    c->StreamHeader->DataUsed = 0;
    KsStreamPointerDelete(c);
  }
}

void dma_dpc(PKDPC, void* context, void*, void*) {
  auto* d = static_cast<Device*>(context);
  PKSSTREAM_POINTER filled[kRingEntries];
  size_t n = 0;
  do {
    KeAcquireSpinLockAtDpcLevel(&d->lock);
    n = take_done_locked(d, filled, kRingEntries);
    refill_locked(d);
    KeReleaseSpinLockFromDpcLevel(&d->lock);
    complete_filled(filled, n);
  } while (n == kRingEntries);
}

BOOLEAN isr(PKINTERRUPT, void* context) {
  auto* d = static_cast<Device*>(context);
  const ULONG status = reg_read(d, testboard::kIntStatus);
  if (!(status & 1)) return FALSE;  // another device on the line
  reg_write(d, testboard::kIntStatus, 1);
  KeInsertQueueDpc(&d->dpc, nullptr, nullptr);
  return TRUE;
}

void start_engine(Device* d) {
  KIRQL old;
  KeAcquireSpinLock(&d->lock, &old);
  reg_write(d, testboard::kCtrl, 0);
  d->tail = 0;
  d->doneSeen = reg_read(d, testboard::kDone);
  reg_write(d, testboard::kRingBase, ULONG(d->ringBus.QuadPart));
  reg_write(d, testboard::kRingCount, kRingEntries);
  reg_write(d, testboard::kIntMask, 1);
  d->running = true;
  reg_write(d, testboard::kCtrl, 1);
  refill_locked(d);
  KeReleaseSpinLock(&d->lock, old);
}

void stop_engine(Device* d) {
  KIRQL old;
  KeAcquireSpinLock(&d->lock, &old);
  d->running = false;
  reg_write(d, testboard::kCtrl, 0);
  reg_write(d, testboard::kIntMask, 0);
  cancel_outstanding_locked(d);
  KeReleaseSpinLock(&d->lock, old);
  KeRemoveQueueDpc(&d->dpc);
  KeFlushQueuedDpcs();
}

// ---- TS capture filter ----

NTSTATUS ts_pin_create(PKSPIN pin, PIRP) {
  Device* d = device_of(KsGetDevice(pin));
  if (!d) return STATUS_DEVICE_NOT_CONNECTED;
  KIRQL old;
  KeAcquireSpinLock(&d->lock, &old);
  const bool taken = d->tsPin != nullptr;
  if (!taken) d->tsPin = pin;
  KeReleaseSpinLock(&d->lock, old);
  return taken ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
}
NTSTATUS ts_pin_close(PKSPIN pin, PIRP) {
  Device* d = device_of(KsGetDevice(pin));
  if (!d) return STATUS_SUCCESS;
  stop_engine(d);
  KIRQL old;
  KeAcquireSpinLock(&d->lock, &old);
  if (d->tsPin == pin) d->tsPin = nullptr;
  KeReleaseSpinLock(&d->lock, old);
  return STATUS_SUCCESS;
}
NTSTATUS ts_pin_process(PKSPIN pin) {
  Device* d = device_of(KsGetDevice(pin));
  KIRQL old;
  KeAcquireSpinLock(&d->lock, &old);
  refill_locked(d);
  KeReleaseSpinLock(&d->lock, old);
  return STATUS_SUCCESS;
}
NTSTATUS ts_pin_state(PKSPIN pin, KSSTATE to, KSSTATE from) {
  Device* d = device_of(KsGetDevice(pin));
  if (!d) return STATUS_DEVICE_NOT_CONNECTED;
  if (to == KSSTATE_RUN) start_engine(d);
  if (from == KSSTATE_RUN) stop_engine(d);
  return STATUS_SUCCESS;
}

const KSPIN_DISPATCH kTsOutDispatch = {ts_pin_create, ts_pin_close, ts_pin_process, nullptr, nullptr, ts_pin_state,
                                       nullptr, nullptr, nullptr, nullptr};
const KSDATARANGE kTsOutRange = {sizeof(KSDATARANGE), 0, kTsSampleSize, 0, KSDATAFORMAT_TYPE_STREAM,
                                 KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT_ID, KSDATAFORMAT_SPECIFIER_NONE};
const KSDATARANGE* const kTsOutRanges[] = {&kTsOutRange};
const KSPIN_MEDIUM kTransportMedium[] = {{kMediumTransport, 0, 0}};
const KSPIN_DESCRIPTOR_EX kTsPins[] = {
    {nullptr, nullptr,
     {0, nullptr, 1, kTransportMedium, 1, drvcommon::kBdaTransportRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_BOTH,
      &PINNAME_BDA_TRANSPORT, &PINNAME_BDA_TRANSPORT, 0, nullptr},
     KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING | KSPIN_FLAG_DO_NOT_USE_STANDARD_TRANSPORT |
         KSPIN_FLAG_FIXED_FORMAT,
     1, 0, nullptr, nullptr},
    {&kTsOutDispatch, nullptr,
     {0, nullptr, 0, nullptr, 1, kTsOutRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BOTH, &PINNAME_BDA_TRANSPORT,
      &PINNAME_BDA_TRANSPORT, 0, nullptr},
     KSPIN_FLAG_GENERATE_MAPPINGS, 1, 0, nullptr, nullptr},
};
const KSTOPOLOGY_CONNECTION kTsConnections[] = {{KSFILTER_NODE, 0, KSFILTER_NODE, 1}};
const GUID kTsCategories[] = {KSCATEGORY_BDA_RECEIVER_COMPONENT_ID};
const KSFILTER_DESCRIPTOR kTsFilter = {nullptr, nullptr, KSFILTER_DESCRIPTOR_VERSION, 0, &kTsFilterReference,
                                       2, sizeof(KSPIN_DESCRIPTOR_EX), kTsPins, 1, kTsCategories, 0, 0, nullptr,
                                       1, kTsConnections, nullptr};

// ---- BDA tuner filter ----

// Tunes the front end to the pending values under the board's tuner lock; a modulation the
// COFDM demodulator does not take, or no frequency, moves it off any carrier (no lock).
NTSTATUS tuner_commit(PIRP irp, drvcommon::BdaTunerFilter* f) {
  Device* d = device_of_irp(irp);
  const drvcommon::BdaTuning& t = f->pending;
  std::lock_guard g(d->tuneLock);
  const uint64_t hz = uint64_t(t.frequency) * (t.multiplier ? t.multiplier : 1000);
  if (!drvcommon::cofdm_modulation(t.modulation) || hz == 0 || hz > 0xFFFFFFFFull) {
    d->tuner->setFrequency(0, 0, 0);
    return STATUS_SUCCESS;
  }
  if (t.bandwidth) d->tuner->setBandwidth(t.bandwidth);
  d->tuner->setFrequency(uint32_t(hz), 0, 0);
  return STATUS_SUCCESS;
}
bool tuner_signal(PIRP irp, uint32_t* word) {
  Device* d = device_of_irp(irp);
  std::lock_guard g(d->tuneLock);
  return d->tuner->getSignalStatus(word) != 0;
}
LONG tuner_strength(uint32_t word) { return LONG(word >> 16); }  // SNR in hundredths of a dB
const drvcommon::BdaTunerOps kTunerOps = {tuner_commit, tuner_signal, tuner_strength};

NTSTATUS tuner_filter_create(PKSFILTER filter, PIRP) {
  Device* d = device_of(KsGetDevice(filter));
  if (!d || !d->tuner) return STATUS_DEVICE_NOT_CONNECTED;
  return drvcommon::bda_tuner_create(filter, &kTunerOps, &kTunerTemplate);
}

const KSFILTER_DISPATCH kTunerDispatch = {tuner_filter_create, nullptr, nullptr, nullptr};

const KSPIN_DESCRIPTOR_EX kTunerPins[] = {
    {nullptr, nullptr,
     {0, nullptr, 0, nullptr, 1, drvcommon::kBdaAntennaRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_BOTH, nullptr, nullptr, 0,
      nullptr},
     0x00180040, 1, 1, nullptr, nullptr},
    {nullptr, nullptr,
     {0, nullptr, 1, kTransportMedium, 1, drvcommon::kBdaTransportRanges, KSPIN_DATAFLOW_OUT,
      KSPIN_COMMUNICATION_BOTH, &PINNAME_BDA_TRANSPORT, &PINNAME_BDA_TRANSPORT, 0, nullptr},
     0x00180040, 1, 0, nullptr, nullptr},
};
const GUID kTunerCategories[] = {KSCATEGORY_BDA_NETWORK_TUNER_ID};
const KSFILTER_DESCRIPTOR kTunerInitial = {&kTunerDispatch, &drvcommon::kBdaTunerAutomation, KSFILTER_DESCRIPTOR_VERSION, 0,
                                           &kTunerFilterReference, 1, sizeof(KSPIN_DESCRIPTOR_EX), kTunerPins,
                                           1, kTunerCategories, 0, 0, nullptr, 0, nullptr, nullptr};
const KSFILTER_DESCRIPTOR kTunerFull = {&kTunerDispatch, &drvcommon::kBdaTunerAutomation, KSFILTER_DESCRIPTOR_VERSION, 0,
                                        &kTunerFilterReference, 2, sizeof(KSPIN_DESCRIPTOR_EX), kTunerPins,
                                        1, kTunerCategories, 2, sizeof(KSNODE_DESCRIPTOR), drvcommon::bda_tuner_nodes(drvcommon::Network::Dvbt),
                                        3, drvcommon::kBdaTunerConnections, nullptr};
}  // namespace
const BDA_FILTER_TEMPLATE kTunerTemplate = {&kTunerFull, 1, drvcommon::kBdaTunerPairs};
namespace {

// ---- device dispatch ----

NTSTATUS dev_add(PKSDEVICE ks) {
  auto* d = ks::pool_new<Device>(kTag);
  if (!d) return STATUS_INSUFFICIENT_RESOURCES;
  d->ks = ks;
  KeInitializeSpinLock(&d->lock);
  KeInitializeDpc(&d->dpc, dma_dpc, d);
  ks->Context = d;
  return STATUS_SUCCESS;
}

void write_friendly_names(Device* d, PKSFILTERFACTORY f, const char* name) {
  char text[96];
  std::snprintf(text, sizeof text, "VantraHDTV, %s%u", name, unsigned(d->instance + 1));
  for (const auto& link : KsFilterFactoryGetSymbolicLinks(f)) {
    HANDLE key = nullptr;
    if (!NT_SUCCESS(IoOpenDeviceInterfaceRegistryKey(link, KEY_ALL_ACCESS, &key))) continue;
    ZwSetValueKey(key, "FriendlyName", 0, REG_SZ, text, ULONG(std::strlen(text) + 1));
    ZwClose(key);
  }
}

void dev_stop(PKSDEVICE ks, PIRP);

NTSTATUS dev_start(PKSDEVICE ks, PIRP irp, PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST) {
  Device* d = device_of(ks);
  if (d->started) dev_stop(ks, irp);
  const CM_PARTIAL_RESOURCE_DESCRIPTOR *mem = nullptr, *intr = nullptr;
  for (const auto& r : translated->descriptors) {
    if (r.Type == CmResourceTypeMemory) {
      if (mem) return STATUS_INSUFFICIENT_RESOURCES;
      mem = &r;
    }
    if (r.Type == CmResourceTypeInterrupt) {
      if (intr) return STATUS_INSUFFICIENT_RESOURCES;
      intr = &r;
    }
  }
  if (!mem || !intr) return STATUS_INSUFFICIENT_RESOURCES;
  DEVICE_DESCRIPTION desc{};
  desc.Master = TRUE;
  desc.ScatterGather = TRUE;
  desc.Dma32BitAddresses = TRUE;
  desc.InterfaceType = PCIBus;
  desc.MaximumLength = 0xFFFFFFF8;
  ULONG mapRegisters = 0;
  d->adapter = IoGetDmaAdapter(ks->PhysicalDeviceObject, &desc, &mapRegisters);
  if (!d->adapter) return STATUS_INSUFFICIENT_RESOURCES;
  d->ring = d->adapter->DmaOperations->AllocateCommonBuffer(d->adapter, kRingEntries * 16, &d->ringBus, FALSE);
  NTSTATUS st = STATUS_INSUFFICIENT_RESOURCES;
  if (d->ring) {
    KsDeviceRegisterAdapterObject(ks, d->adapter, 0xFFFFFFF8, sizeof(KSMAPPING));
    d->regs = static_cast<volatile ULONG*>(MmMapIoSpace(mem->u.Memory.Start, mem->u.Memory.Length, MmNonCached));
    d->regsLength = mem->u.Memory.Length;
  }
  if (d->regs && reg_read(d, testboard::kId) == (ULONG(testboard::kVendor) << 16 | testboard::kDevice)) {
    st = IoConnectInterrupt(&d->interrupt, isr, d, nullptr, intr->u.Interrupt.Vector, KIRQL(DEVICE_LEVEL_BASE + 1),
                            KIRQL(DEVICE_LEVEL_BASE + 1),
                            intr->Flags == CM_RESOURCE_INTERRUPT_LATCHED ? Latched : LevelSensitive,
                            intr->ShareDisposition == CmResourceShareShared, intr->u.Interrupt.Affinity, FALSE);
  }
  if (NT_SUCCESS(st)) {
    // Location: bus number and device number, as the board's own number for the engine.
    ULONG bus = 0, address = 0, got = 0;
    IoGetDeviceProperty(ks->PhysicalDeviceObject, DevicePropertyBusNumber, 4, &bus, &got);
    IoGetDeviceProperty(ks->PhysicalDeviceObject, DevicePropertyAddress, 4, &address, &got);
    HANDLE key = nullptr, data = nullptr;
    if (NT_SUCCESS(IoOpenDeviceRegistryKey(ks->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key))) {
      if (NT_SUCCESS(ZwCreateKey(&data, KEY_ALL_ACCESS, key, "DriverData"))) {
        ULONG type = testboard::kTunerType;
        ks_read_dword(data, "BdaTunerType", &type);
        const ULONG ui = (address >> 16) & 0xFFFF;
        ZwSetValueKey(data, "OskaUiNumber", 0, REG_DWORD, &ui, 4);
        ZwClose(data);
        d->i2c = ks::pool_new<BoardI2c>(kTag, d);
        d->gpio = ks::pool_new<BoardGpio>(kTag, d);
        if (d->i2c && d->gpio)
          d->tuner = ks::pool_new<chiplib::COskaTuner>(kTag, d->i2c, d->gpio, type, uint8_t(0), uint8_t(0), nullptr,
                                                       0u);
      }
      ZwClose(key);
    }
    if (!d->tuner) st = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (NT_SUCCESS(st)) {
    std::lock_guard g(d->tuneLock);
    d->tuner->setMode(1);  // digital
  }
  if (NT_SUCCESS(st) && !d->started) {
    PKSFILTERFACTORY ts = nullptr, tuner = nullptr;
    st = KsCreateFilterFactory(ks->FunctionalDeviceObject, &kTsFilter, nullptr, nullptr, 0, nullptr, nullptr, &ts);
    if (NT_SUCCESS(st)) st = BdaCreateFilterFactoryEx(ks, &kTunerInitial, &kTunerTemplate, &tuner);
    if (NT_SUCCESS(st)) {
      write_friendly_names(d, ts, "Transport Stream Capture");
      write_friendly_names(d, tuner, "BDA Tuner");
    }
  }
  if (!NT_SUCCESS(st)) {
    dev_stop(ks, irp);
    return st;
  }
  d->started = true;
  return STATUS_SUCCESS;
}

void dev_stop(PKSDEVICE ks, PIRP) {
  Device* d = device_of(ks);
  if (!d) return;
  if (d->interrupt) {
    reg_write(d, testboard::kIntMask, 0);
    IoDisconnectInterrupt(d->interrupt);
    d->interrupt = nullptr;
  }
  KeRemoveQueueDpc(&d->dpc);
  KeFlushQueuedDpcs();
  if (d->tuner) {
    std::lock_guard g(d->tuneLock);
    d->tuner->powerDown();
  }
  ks::pool_delete(d->tuner, kTag);
  d->tuner = nullptr;
  ks::pool_delete(d->i2c, kTag);
  ks::pool_delete(d->gpio, kTag);
  d->i2c = nullptr;
  d->gpio = nullptr;
  if (d->regs) MmUnmapIoSpace(const_cast<ULONG*>(d->regs), d->regsLength);
  d->regs = nullptr;
  if (d->ring) d->adapter->DmaOperations->FreeCommonBuffer(d->adapter, kRingEntries * 16, d->ringBus, d->ring, FALSE);
  d->ring = nullptr;
  if (d->adapter) d->adapter->DmaOperations->PutDmaAdapter(d->adapter);
  d->adapter = nullptr;
  KsDeviceRegisterAdapterObject(ks, nullptr, 0, 0);
  d->started = false;
}

void dev_remove(PKSDEVICE ks, PIRP irp) {
  Device* d = device_of(ks);
  if (!d) return;
  if (d->started) dev_stop(ks, irp);
  ks::pool_delete(d, kTag);
  ks->Context = nullptr;
}

const KSDEVICE_DISPATCH kDeviceDispatch = {dev_add, dev_start, nullptr, nullptr, nullptr, dev_stop, nullptr,
                                           nullptr, dev_remove, nullptr, nullptr, nullptr, nullptr, nullptr};
const KSDEVICE_DESCRIPTOR kDeviceDescriptor = {&kDeviceDispatch, 0, nullptr, 0x100};

}  // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, const char* registryPath) {
  return KsInitializeDriver(driver, registryPath, &kDeviceDescriptor);
}

}  // namespace testdrv

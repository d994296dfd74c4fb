#include "usbstick/bda_driver.h"
#include "usbstick/analog_filters.h"
#include "usbstick/capture_pins.h"
#include "registry/registry.h"

#include <atomic>
#include <algorithm>
#include <cstring>
#include <iterator>

#include "drvcommon/instances.h"
#include "drvcommon/bda_tuner.h"
#include "drvcommon/device.h"
#include "ks/bda.h"
#include "ks/ks.h"
#include "ks/pnp.h"
#include "vantra/stream_copy.h"

namespace usbstick {

namespace {

constexpr uint32_t kTag = ks::pool_tag("Roro");

using drvcommon::PINNAME_BDA_TRANSPORT;

// The driver's instance numbers: the lowest free one for each device started.
drvcommon::InstanceNumbers g_instances;

CStickDevice* device_of_object(void* object) { return StickDevice(KsGetDevice(object)); }

uint32_t process_of_pin(PKSPIN pin) {
  const uint32_t p = ks::pin_requester(pin);
  return p ? p : kKernelProcess;
}

uint32_t process_of_irp(PIRP irp) {
  if (!irp || irp->RequestorMode == KernelMode) return kKernelProcess;
  const PFILE_OBJECT f = IoGetCurrentIrpStackLocation(irp)->FileObject;
  return f && f->requester ? f->requester : kKernelProcess;
}

bool caller_may_change(CStickDevice* d, PIRP irp) {
  const uint32_t me = process_of_irp(irp);
  KIRQL old;
  KeAcquireSpinLock(&d->ownerLock, &old);
  const bool ok = d->owner == 0 || d->owner == me;
  KeReleaseSpinLock(&d->ownerLock, old);
  return ok;
}

bool caller_owns(CStickDevice* d, PIRP irp) {
  const uint32_t me = process_of_irp(irp);
  KIRQL old;
  KeAcquireSpinLock(&d->ownerLock, &old);
  const bool ok = d->owner == me;
  KeReleaseSpinLock(&d->ownerLock, old);
  return ok;
}

// ---- transport-stream capture filter ----

// The engine's buffer into the pin's next frame (dispatch level on the bus's thread, or the
// pin's own call for buffers). The frame goes to the proxy's thread, and its buffer has
// usually left this processor's caches since its last use: stored around the caches, its
// lines are not read first only to be overwritten.
bool deliver_ts(void* context, const uint8_t* data, ULONG length) {
  auto* d = static_cast<CStickDevice*>(context);
  KIRQL old;
  KeAcquireSpinLock(&d->lock, &old);
  bool taken = false;
  PKSPIN pin = d->tsRunning ? d->tsPin : nullptr;
  PKSSTREAM_POINTER lead = pin ? KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED) : nullptr;
  if (lead) {
    KSSTREAM_HEADER* h = lead->StreamHeader;
    if (h && h->Data) {
      // A buffer longer than a frame is cut to the frame's 58,656 bytes.
      const ULONG n = std::min({length, kTsBuffer, h->FrameExtent});
      vantra::StreamCopyRow(static_cast<uint8_t*>(h->Data), data, n);
      vantra::StreamCopyDone();
      h->DataUsed = n;
      h->Duration = kTsDuration;
      h->PresentationTime = {0, 1, 1};
      h->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
      ++d->frames;
      taken = true;
    }
    // A filled frame leaves with the unlock (one pass through the queue, not an advance and
    // an unlock of the next frame).
    KsStreamPointerUnlock(lead, taken);
  }
  KeReleaseSpinLock(&d->lock, old);
  return taken;
}

void set_running(CStickDevice* d, bool on) {
  KIRQL old;
  KeAcquireSpinLock(&d->lock, &old);
  d->tsRunning = on;
  KeReleaseSpinLock(&d->lock, old);
}

NTSTATUS ts_pin_create(PKSPIN pin, PIRP) {
  CStickDevice* d = device_of_object(pin);
  if (!d || !d->bridge) return STATUS_DEVICE_NOT_CONNECTED;
  KIRQL old;
  KeAcquireSpinLock(&d->lock, &old);
  const bool taken = d->tsPin != nullptr;
  if (!taken) d->tsPin = pin;
  KeReleaseSpinLock(&d->lock, old);
  return taken ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
}

void ts_stop_all(CStickDevice* d) {
  if (!d->bridge) return;
  if (d->tsRunning) {
    set_running(d, false);
    d->bridge->StopTsStream();
  }
  if (d->tsOpen) {
    d->tsOpen = false;
    d->bridge->CloseTsStream();
  }
}

// Gives the claim back unless the network tuner's output pin still holds it.
void release_ts_claim(CStickDevice* d, PKSPIN pin) {
  if (!d->tunerAcquired) SetOwnerProcess(d, process_of_pin(pin), false);
}

NTSTATUS ts_pin_close(PKSPIN pin, PIRP) {
  CStickDevice* d = device_of_object(pin);
  if (!d) return STATUS_SUCCESS;
  ts_stop_all(d);
  release_ts_claim(d, pin);
  KIRQL old;
  KeAcquireSpinLock(&d->lock, &old);
  if (d->tsPin == pin) d->tsPin = nullptr;
  KeReleaseSpinLock(&d->lock, old);
  return STATUS_SUCCESS;
}

// New frames: buffers the engine holds for want of one go out now.
NTSTATUS ts_pin_process(PKSPIN pin) {
  CStickDevice* d = device_of_object(pin);
  if (d && d->bridge && d->tsRunning) d->bridge->TsEngine().Drain();
  return STATUS_SUCCESS;
}

NTSTATUS ts_pin_state(PKSPIN pin, KSSTATE to, KSSTATE from) {
  CStickDevice* d = device_of_object(pin);
  // A stick that went away lets its pin stop; nothing else.
  if (!d || !d->bridge) return to == KSSTATE_STOP ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED;
  if (to == KSSTATE_STOP) {
    ts_stop_all(d);
    release_ts_claim(d, pin);
    return STATUS_SUCCESS;
  }
  // Leaving stop claims the stick for the pin's process; another owner refuses it.
  if (from == KSSTATE_STOP && !NT_SUCCESS(SetOwnerProcess(d, process_of_pin(pin), true))) return STATUS_UNSUCCESSFUL;
  if (from == KSSTATE_STOP && !d->tsOpen) {
    CTsSettings& ts = d->bridge->TsSettings();
    ts.transferSize = kTsBuffer;
    const NTSTATUS st = d->bridge->OpenTsStream();
    if (!NT_SUCCESS(st)) {
      release_ts_claim(d, pin);
      return st;
    }
    d->tsOpen = true;
  }
  if (to == KSSTATE_RUN && !d->tsRunning) {
    set_running(d, true);
    const NTSTATUS st = d->bridge->StartTsStream();
    if (!NT_SUCCESS(st)) set_running(d, false);
    return st;
  }
  if (to != KSSTATE_RUN && d->tsRunning) {
    set_running(d, false);
    d->bridge->StopTsStream();
  }
  return STATUS_SUCCESS;
}

// The output's allocator framing: five frames of a buffer.
const KSPROPERTY_ITEM kTsFramingItems[] = {{3, drvcommon::TsAllocatorFraming<kTsBuffer>, sizeof(KSPROPERTY),
                                            sizeof(drvcommon::AllocatorFraming), nullptr, nullptr, 0, nullptr,
                                            nullptr, 0}};
const KSPROPERTY_SET kTsPinSets[] = {{&KSPROPSETID_Connection, 1, kTsFramingItems, 0, nullptr}};
const KSAUTOMATION_TABLE kTsPinAutomation = {1, sizeof(KSPROPERTY_ITEM), kTsPinSets, 0, 0, nullptr, 0, 0, nullptr};

const KSPIN_DISPATCH kTsOutDispatch = {ts_pin_create, ts_pin_close, ts_pin_process, nullptr, nullptr, ts_pin_state,
                                       nullptr,       nullptr,      nullptr,        nullptr};
const KSDATARANGE kTsOutRange = {sizeof(KSDATARANGE), 0, kTsBuffer, 0, KSDATAFORMAT_TYPE_STREAM,
                                 KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT, KSDATAFORMAT_SPECIFIER_NONE};
const KSDATARANGE* const kTsOutRanges[] = {&kTsOutRange};
const KSTOPOLOGY_CONNECTION kCaptureConnections[] = {{KSFILTER_NODE, 0, KSFILTER_NODE, 1}};
const GUID kCaptureCategories[] = {KSCATEGORY_BDA_RECEIVER_COMPONENT};
const GUID kTunerCategories[] = {KSCATEGORY_BDA_NETWORK_TUNER};
constexpr ULONG kFixedNoTransport = KSPIN_FLAG_FIXED_FORMAT | KSPIN_FLAG_DO_NOT_USE_STANDARD_TRANSPORT |
                                    KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING;

// ---- BDA network tuner ----

CStickDevice* device_of_irp(PIRP irp) {
  PKSFILTER f = KsGetFilterFromIrp(irp);
  return f ? device_of_object(f) : nullptr;
}

// Tunes to the pending values: frequency times multiplier, the modulation type as the
// demodulator's code (3 64-QAM, 11 256-QAM, 23 8-VSB; not set: 8-VSB). QAM codes run the
// automatic acquisition, 8-VSB its own program.
void give_modulation(CBridgeHardware* b, LONG modulation) {
  const ULONG code = modulation == LONG(kCodeQam64) || modulation == LONG(kCodeQam256) ? ULONG(modulation)
                                                                                        : ULONG(kCodeVsb8);
  b->Demod().SetModulationCode(code);
  b->TsSettings().acquisition = code == kCodeVsb8 ? 1 : 0;
}

NTSTATUS tune_stick(CStickDevice* d, const drvcommon::BdaTuning& t, ULONG* tunedHz) {
  const uint64_t hz = uint64_t(t.frequency) * (t.multiplier ? t.multiplier : 1000);
  if (hz == 0 || hz > 0xFFFFFFFFull) return STATUS_INVALID_PARAMETER;
  CBridgeHardware* b = d->bridge;
  give_modulation(b, t.modulation);
  if (b->GetMode() != kModeDigital) {
    const NTSTATUS st = b->EnterDigitalMode();
    if (!NT_SUCCESS(st)) return st;
  }
  const NTSTATUS st = b->TuneDigital(ULONG(hz));
  if (NT_SUCCESS(st)) *tunedHz = ULONG(hz);
  return st;
}

NTSTATUS tuner_commit(PIRP irp, drvcommon::BdaTunerFilter* f) {
  CStickDevice* d = device_of_irp(irp);
  if (!d || !d->bridge) return STATUS_DEVICE_NOT_CONNECTED;
  // The reception settings belong to the process streaming from the stick.
  if (!caller_may_change(d, irp)) return STATUS_UNSUCCESSFUL;
  return tune_stick(d, f->pending, &f->committedFrequency);
}

// The network tuner's output pin: leaving STOP claims the stick for the pin's process and
// tunes it to the filter's committed values (a graph built before its first tune request
// only claims); a refused claim or a failed tune keeps the pin in STOP. STOP gives the claim
// back unless the capture pin still streams.
NTSTATUS tuner_out_create(PKSPIN pin, PIRP) {
  CStickDevice* d = device_of_object(pin);
  if (!d || !d->bridge) return STATUS_DEVICE_NOT_CONNECTED;
  d->tunerAcquired = false;
  return STATUS_SUCCESS;
}

void tuner_out_release(CStickDevice* d, PKSPIN pin) {
  if (!d->tunerAcquired.exchange(false)) return;
  if (!d->tsOpen) SetOwnerProcess(d, process_of_pin(pin), false);
}

NTSTATUS tuner_out_close(PKSPIN pin, PIRP) {
  if (CStickDevice* d = device_of_object(pin)) tuner_out_release(d, pin);
  return STATUS_SUCCESS;
}

NTSTATUS tuner_out_state(PKSPIN pin, KSSTATE to, KSSTATE from) {
  CStickDevice* d = device_of_object(pin);
  if (to == KSSTATE_STOP) {
    if (d) tuner_out_release(d, pin);
    return STATUS_SUCCESS;
  }
  if (from != KSSTATE_STOP) return STATUS_SUCCESS;
  if (!d || !d->bridge) return STATUS_DEVICE_NOT_CONNECTED;
  const uint32_t me = process_of_pin(pin);
  if (!NT_SUCCESS(SetOwnerProcess(d, me, true))) return STATUS_UNSUCCESSFUL;
  PKSFILTER filter = KsPinGetParentFilter(pin);
  auto* f = filter ? static_cast<drvcommon::BdaTunerFilter*>(filter->Context) : nullptr;
  NTSTATUS st = STATUS_SUCCESS;
  if (f && f->current.frequency) st = tune_stick(d, f->current, &f->committedFrequency);
  if (!NT_SUCCESS(st)) {
    if (!d->tsOpen) SetOwnerProcess(d, me, false);
    return st;
  }
  d->tunerAcquired = true;
  return STATUS_SUCCESS;
}
const KSPIN_DISPATCH kTunerOutDispatch = {tuner_out_create, tuner_out_close, nullptr, nullptr, nullptr,
                                          tuner_out_state,  nullptr,         nullptr, nullptr, nullptr};

// Locked, with the SNR (hundredths of a dB) in the high half and the quality in the low half.
bool tuner_signal(PIRP irp, uint32_t* word) {
  CStickDevice* d = device_of_irp(irp);
  if (!d || !d->bridge) return false;
  CKq4417Demod& demod = d->bridge->Demod();
  const bool locked = demod.GetLock() != 0;
  const uint32_t snr = uint32_t(-demod.GetSnr()) & 0xFFFF;
  *word = snr << 16 | (demod.GetQuality() & 0xFFFF);
  return locked;
}
LONG tuner_strength(uint32_t word) { return LONG(word >> 16); }
// The demodulator takes a modulation set at once, inside a change sync or not (the caller's
// process must be allowed to change the stick): it stays for every later request, and the
// next commit tunes with it even at an unchanged frequency.
void tuner_modulation(PIRP irp, drvcommon::BdaTunerFilter* f) {
  CStickDevice* d = device_of_irp(irp);
  if (!d || !d->bridge || !caller_may_change(d, irp)) return;
  f->current.modulation = f->pending.modulation;
  f->hasTuned = false;
  give_modulation(d->bridge, f->pending.modulation);
}
const drvcommon::BdaTunerOps kTunerOps = {tuner_commit, tuner_signal, tuner_strength, tuner_modulation};

// Item 0x20 of the custom set: the modulation code the demodulator was given (3, 11, 23).
NTSTATUS custom_modulation_get(PIRP irp, KSIDENTIFIER*, void* data) {
  CStickDevice* d = device_of_irp(irp);
  if (!d || !d->bridge || !data) return STATUS_UNSUCCESSFUL;
  const ULONG code = CodeOfModulation(d->bridge->TsSettings().modulation);
  std::memcpy(data, &code, 4);
  return STATUS_SUCCESS;
}
// The register record: the 24-byte header, the register number, the value of a set.
struct RegisterRecord {
  KSPROPERTY header;
  ULONG reg;
  ULONG value;
};
static_assert(sizeof(RegisterRecord) == 32);

NTSTATUS register_get(PIRP irp, KSIDENTIFIER* p, void* data) {
  CStickDevice* d = device_of_irp(irp);
  if (!d || !d->bridge || !p || !data) return STATUS_UNSUCCESSFUL;
  const auto* rec = reinterpret_cast<const RegisterRecord*>(p);
  auto* out = static_cast<uint8_t*>(data);
  CBridgeHardware* b = d->bridge;
  switch (p->Id) {
    case kItemBridgeRegister:
      if (rec->reg > 0xFFFF) return STATUS_INVALID_PARAMETER;
      b->Registers().ReadRegister(uint16_t(rec->reg), out);
      return STATUS_SUCCESS;
    case kItemDemodRegister: {
      // An EEPROM read answers its count byte and the bytes read after it.
      const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
      const NTSTATUS st = b->ReadDemodOrEeprom(rec->reg, out, length);
      if (NT_SUCCESS(st) && rec->reg >= 0xFF00) irp->IoStatus.Information = std::max<ULONG>(4, 1 + out[0]);
      return st;
    }
    case kItemIndirectRegister: {
      if (rec->reg > 0xFF) return STATUS_INVALID_PARAMETER;
      uint16_t v = 0;
      const NTSTATUS st = b->Registers().ReadIndirect(uint16_t(rec->reg), &v);
      if (NT_SUCCESS(st)) std::memcpy(out, &v, 2);
      return st;
    }
    case kItemTunerRegister: {
      if (rec->reg > 0xFFFF) return STATUS_INVALID_PARAMETER;
      uint16_t v = 0;
      b->Tuner().ReadRegister(uint16_t(rec->reg), &v);
      out[0] = uint8_t(v >> 8);
      out[1] = uint8_t(v);
      return STATUS_SUCCESS;
    }
    default: return STATUS_NOT_SUPPORTED;
  }
}

NTSTATUS register_set(PIRP irp, KSIDENTIFIER* p, void*) {
  CStickDevice* d = device_of_irp(irp);
  if (!d || !d->bridge || !p) return STATUS_UNSUCCESSFUL;
  // Raw writes reach the chips under everyone's feet: the owner process and privileged
  // requesters only.
  if (!ks::requester_privileged(irp) && !caller_owns(d, irp)) return STATUS_ACCESS_DENIED;
  const auto* rec = reinterpret_cast<const RegisterRecord*>(p);
  CBridgeHardware* b = d->bridge;
  switch (p->Id) {
    case kItemBridgeRegister:
      if (rec->reg > 0xFFFF || rec->value > 0xFF) return STATUS_INVALID_PARAMETER;
      b->Registers().WriteRegister(uint16_t(rec->reg), uint8_t(rec->value));
      return STATUS_SUCCESS;
    case kItemDemodRegister:
      if (rec->reg > 0xFFF || rec->value > 0xFF) return STATUS_INVALID_PARAMETER;
      b->DemodWrite(uint16_t(rec->reg), uint8_t(rec->value));
      return STATUS_SUCCESS;
    case kItemIndirectRegister:
      if (rec->reg > 0xFF || rec->value > 0xFFFF) return STATUS_INVALID_PARAMETER;
      return b->Registers().WriteIndirect(uint16_t(rec->reg), uint16_t(rec->value));
    case kItemTunerRegister:
    case kCustomModulationItem:  // its set is the tuner register write
      if (rec->reg > 0xFFFF || rec->value > 0xFFFF) return STATUS_INVALID_PARAMETER;
      b->Tuner().WriteRegisterValue(uint16_t(rec->reg), uint16_t(rec->value));
      return STATUS_SUCCESS;
    default: return STATUS_NOT_SUPPORTED;
  }
}

// The first n bytes of the USB device descriptor (n from the record, at most the data's 18).
NTSTATUS descriptor_get(PIRP irp, KSIDENTIFIER* p, void* data) {
  CStickDevice* d = device_of_irp(irp);
  if (!d || !p || !data) return STATUS_UNSUCCESSFUL;
  const auto* rec = reinterpret_cast<const RegisterRecord*>(p);
  if (rec->reg == 0 || rec->reg > 18) return STATUS_INVALID_PARAMETER;
  return d->usb.GetDeviceDescriptor(rec->reg, data);
}

const KSPROPERTY_ITEM kCustomItems[] = {
    {kItemBridgeRegister, register_get, sizeof(RegisterRecord), 4, register_set, nullptr, 0, nullptr, nullptr, 0},
    {kItemDemodRegister, register_get, sizeof(RegisterRecord), 4, register_set, nullptr, 0, nullptr, nullptr, 0},
    {kItemIndirectRegister, register_get, sizeof(RegisterRecord), 4, register_set, nullptr, 0, nullptr, nullptr, 0},
    {kItemTunerRegister, register_get, sizeof(RegisterRecord), 4, register_set, nullptr, 0, nullptr, nullptr, 0},
    {kCustomModulationItem, custom_modulation_get, 32, 4, register_set, nullptr, 0, nullptr, nullptr, 0},
};
const KSPROPERTY_ITEM kPellwickItems[] = {
    {kItemBridgeRegister, register_get, sizeof(RegisterRecord), 4, register_set, nullptr, 0, nullptr, nullptr, 0},
    {kItemDemodRegister, register_get, sizeof(RegisterRecord), 4, register_set, nullptr, 0, nullptr, nullptr, 0},
    {kItemIndirectRegister, register_get, sizeof(RegisterRecord), 4, register_set, nullptr, 0, nullptr, nullptr, 0},
    {kItemTunerRegister, register_get, sizeof(RegisterRecord), 4, register_set, nullptr, 0, nullptr, nullptr, 0},
    {kItemDeviceDescriptor, descriptor_get, sizeof(RegisterRecord), 18, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {kCustomModulationItem, custom_modulation_get, 32, 4, register_set, nullptr, 0, nullptr, nullptr, 0},
};
const KSPROPERTY_SET kTunerFilterSets[] = {{&KSPROPSETID_OskaTunerCustom, ULONG(std::size(kCustomItems)), kCustomItems, 0, nullptr},
                                           {&KSPROPSETID_PellwickTuner, ULONG(std::size(kPellwickItems)),
                                            kPellwickItems, 0, nullptr}};

NTSTATUS tuner_filter_create(PKSFILTER filter, PIRP);
const KSFILTER_DISPATCH kTunerDispatch = {tuner_filter_create, nullptr, nullptr, nullptr};

// Per device: the descriptors whose mediums carry the instance number.
struct DeviceDescriptors {
  KSPIN_MEDIUM medium[1];
  KSPIN_MEDIUM captureMediums[2];
  KSAUTOMATION_TABLE tunerAutomation;
  KSPIN_DESCRIPTOR_EX capturePins[2];
  KSFILTER_DESCRIPTOR captureFilter;
  KSPIN_DESCRIPTOR_EX tunerPins[2];
  KSFILTER_DESCRIPTOR tunerInitial, tunerFull;
  BDA_FILTER_TEMPLATE tunerTemplate;
};

void fill(DeviceDescriptors* x, ULONG instance) {
  x->medium[0] = {kStickTransportMedium, instance, 0};
  x->captureMediums[0] = {kStickTransportMedium, instance, 0};
  x->captureMediums[1] = {kCaptureInMedium2, instance, 0};
  // The shared tuner tables' methods with the custom set's modulation item.
  x->tunerAutomation = drvcommon::kBdaTunerAutomation;
  x->tunerAutomation.PropertySetsCount = 2;
  x->tunerAutomation.PropertyItemSize = sizeof(KSPROPERTY_ITEM);
  x->tunerAutomation.PropertySets = kTunerFilterSets;
  x->capturePins[0] = {nullptr, nullptr,
                       {0, nullptr, 2, x->captureMediums, 1, drvcommon::kBdaTransportRanges, KSPIN_DATAFLOW_IN,
                        KSPIN_COMMUNICATION_BOTH, &PINNAME_BDA_TRANSPORT, &PINNAME_BDA_TRANSPORT, 0, nullptr},
                       kFixedNoTransport, 1, 0, nullptr, nullptr};
  x->capturePins[1] = {&kTsOutDispatch, &kTsPinAutomation,
                       {0, nullptr, 0, nullptr, 1, kTsOutRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BOTH,
                        &PINNAME_BDA_TRANSPORT, &PINNAME_BDA_TRANSPORT, 0, nullptr},
                       KSPIN_FLAG_FIXED_FORMAT, 1, 1, nullptr, nullptr};
  x->captureFilter = {nullptr, nullptr, KSFILTER_DESCRIPTOR_VERSION, 0, &kStickCaptureReference, 2,
                      sizeof(KSPIN_DESCRIPTOR_EX), x->capturePins, 1, kCaptureCategories, 0, 0, nullptr, 1,
                      kCaptureConnections, nullptr};
  x->tunerPins[0] = {&drvcommon::kBdaAntennaDispatch, nullptr,
                     {0, nullptr, 0, nullptr, 1, drvcommon::kBdaAntennaRanges, KSPIN_DATAFLOW_IN,
                      KSPIN_COMMUNICATION_BOTH, nullptr, nullptr, 0, nullptr},
                     kFixedNoTransport, 1, 1, nullptr, nullptr};
  x->tunerPins[1] = {&kTunerOutDispatch, nullptr,
                     {0, nullptr, 1, x->medium, 1, drvcommon::kBdaTransportRanges, KSPIN_DATAFLOW_OUT,
                      KSPIN_COMMUNICATION_BOTH, &PINNAME_BDA_TRANSPORT, &PINNAME_BDA_TRANSPORT, 0, nullptr},
                     kFixedNoTransport, 1, 0, nullptr, nullptr};
  x->tunerInitial = {&kTunerDispatch, &x->tunerAutomation, KSFILTER_DESCRIPTOR_VERSION, 0,
                     &kStickTunerReference, 1, sizeof(KSPIN_DESCRIPTOR_EX), x->tunerPins, 1, kTunerCategories, 0, 0,
                     nullptr, 0, nullptr, nullptr};
  x->tunerFull = {&kTunerDispatch, &x->tunerAutomation, KSFILTER_DESCRIPTOR_VERSION, 0,
                  &kStickTunerReference, 2, sizeof(KSPIN_DESCRIPTOR_EX), x->tunerPins, 1, kTunerCategories, 2,
                  sizeof(KSNODE_DESCRIPTOR), drvcommon::bda_tuner_nodes(drvcommon::Network::Atsc), 3,
                  drvcommon::kBdaTunerConnections, nullptr};
  x->tunerTemplate = {&x->tunerFull, 1, drvcommon::kBdaTunerPairs};
}

NTSTATUS tuner_filter_create(PKSFILTER filter, PIRP) {
  CStickDevice* d = device_of_object(filter);
  if (!d || !d->bridge || !d->descriptors) return STATUS_DEVICE_NOT_CONNECTED;
  return drvcommon::bda_tuner_create(filter, &kTunerOps, &static_cast<DeviceDescriptors*>(d->descriptors)->tunerTemplate);
}

// ---- remote-control filter ----

// The filter's context: the cached device and hardware (empty at creation).
struct RemoteContext {
  virtual ~RemoteContext() = default;
  CStickDevice* device = nullptr;
  CBridgeHardware* hardware = nullptr;
};

NTSTATUS remote_create(PKSFILTER filter, PIRP) {
  auto* c = ks::pool_new<RemoteContext>(kTag);
  if (!c) return STATUS_INSUFFICIENT_RESOURCES;
  filter->Context = c;
  return STATUS_SUCCESS;
}

NTSTATUS remote_close(PKSFILTER filter, PIRP) {
  ks::pool_delete(static_cast<RemoteContext*>(filter->Context), kTag);
  filter->Context = nullptr;
  return STATUS_SUCCESS;
}

// The five requests share one shape. The receiver serves every process: no owner check (the
// remote works while another program captures).
NTSTATUS remote_request(PIRP irp, KSIDENTIFIER* p, void* data) {
  if (!p || !data) return STATUS_INVALID_PARAMETER;
  PKSFILTER f = KsGetFilterFromIrp(irp);
  PKSDEVICE ks = f ? KsGetDevice(f) : nullptr;
  if (!ks) return STATUS_UNSUCCESSFUL;
  CStickDevice* d = StickDevice(ks);
  if (!d) return STATUS_SUCCESS;  // a stick being removed: no answer
  CBridgeHardware* b = d->bridge;
  if (!b) return p->Id == kRemoteMode ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
  auto* out = static_cast<uint8_t*>(data);
  NTSTATUS st = STATUS_SUCCESS;
  switch (p->Id) {
    case kRemoteIdle: st = b->RemoteIdle(); break;
    case kRemoteSamples: st = b->PollRemote(out, kRemoteRequestBytes); break;
    case kRemoteMode: out[0] = b->GetGpio1() ? 0 : uint8_t(b->GetMode()); break;
    case kRemoteOn: st = b->RemoteOn(); break;
    case kRemoteOff: st = b->RemoteOff(); break;
    default: return STATUS_NOT_FOUND;
  }
  return NT_SUCCESS(st) ? STATUS_SUCCESS : st;
}

constexpr KSPROPERTY_ITEM remote_item(ULONG id) {
  return {id, remote_request, kRemoteRequestBytes, kRemoteRequestBytes, nullptr, nullptr, 0, nullptr, nullptr, 0};
}
const KSPROPERTY_ITEM kRemoteItems[] = {remote_item(kRemoteIdle), remote_item(kRemoteSamples),
                                        remote_item(kRemoteMode), remote_item(kRemoteOn), remote_item(kRemoteOff)};
const KSPROPERTY_SET kRemoteSets[] = {{&KSPROPSETID_OskaRemote, ULONG(std::size(kRemoteItems)), kRemoteItems, 0, nullptr}};
const KSAUTOMATION_TABLE kRemoteAutomation = {1, sizeof(KSPROPERTY_ITEM), kRemoteSets, 0, 0, nullptr, 0, 0, nullptr};
const KSFILTER_DISPATCH kRemoteDispatch = {remote_create, remote_close, nullptr, nullptr};

constexpr GUID kRemotePinName = guid("26B55D89-DEB0-4F86-8D54-798EE5D08188");
constexpr GUID kRemoteSubtype = guid("7199FCF8-9275-4FFA-BB87-226C49E9FDA3");
constexpr GUID KSMEMORY_TYPE_KERNEL_NONPAGED = guid("4A6D5FC4-7895-11D1-B069-00A0C9063595");
constexpr ULONG kRequireSystemMemory = 0x2, kRequirePreferencesOnly = 0x80000000;
const KSDATARANGE kRemoteRange = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_STREAM, kRemoteSubtype,
                                  KSDATAFORMAT_SPECIFIER_NONE};
const KSDATARANGE* const kRemoteRanges[] = {&kRemoteRange};
// Four frames of up to 40 bytes: the pin exists for the graph; no data ever flows on it.
const KSALLOCATOR_FRAMING_EX kRemoteFraming = {
    1, 0, {1, 1, 0}, 0,
    {{KSMEMORY_TYPE_KERNEL_NONPAGED, GUID{}, 0, 0, kRequireSystemMemory | kRequirePreferencesOnly, 4, 0, 0,
      {0, 40, 1}, {{0, 40, 1}, 0, 0}}}};
const GUID kRemoteCategories[] = {KSCATEGORY_OskaRemote};
const KSPIN_DESCRIPTOR_EX kRemotePins[] = {
    {nullptr, nullptr,
     {0, nullptr, 0, nullptr, 1, kRemoteRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BOTH, &KSCATEGORY_OskaRemote,
      &kRemotePinName, 0, nullptr},
     KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING | KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY, 1, 1, &kRemoteFraming, nullptr}};
const KSFILTER_DESCRIPTOR kRemoteFilter = {&kRemoteDispatch, &kRemoteAutomation, KSFILTER_DESCRIPTOR_VERSION, 0,
                                           &kStickRemoteReference, 1, sizeof(KSPIN_DESCRIPTOR_EX), kRemotePins, 1,
                                           kRemoteCategories, 0, 0, nullptr, 0, nullptr, nullptr};

// ---- board configuration ----

// A value of the device's hardware key; false when absent.
bool read_device_dword(PKSDEVICE ks, const char* name, ULONG* v) {
  HANDLE key = nullptr;
  if (!NT_SUCCESS(IoOpenDeviceRegistryKey(ks->PhysicalDeviceObject, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key))) return false;
  ULONG value = 0;
  const bool got = NT_SUCCESS(ks_read_dword(key, name, &value));
  if (got) *v = value;
  ZwClose(key);
  return got;
}

// A flag is set only by the value 1.
ULONG flag(PKSDEVICE ks, const char* name) {
  ULONG v = 0;
  return read_device_dword(ks, name, &v) && v == 1 ? 1 : 0;
}

// The board configuration as the device's keys give it, read at every start. The stick needs
// the XC5000 tuner kind and the demodulator flag; anything else refuses it.
NTSTATUS read_board_config(PKSDEVICE ks, CBoardConfig* c) {
  *c = CBoardConfig{};
  c->isNeedI2C2 = 1;
  ULONG v = 0;
  if (drvcommon::read_driver_dword(ks, "TunerType", &v)) c->tunerType = v == 1 ? 1 : v == 2 ? 0 : c->tunerType;
  c->isAutoMode = flag(ks, "IsAutoMode");
  c->hasDemod = 0;
  if (!c->isAutoMode) {
    v = 0;
    c->hasDemod = read_device_dword(ks, "DemoType", &v) && v != 0 ? 1 : 0;
    c->isSupportFM = flag(ks, "IsSupportFM");
    c->isSupportAnlg = flag(ks, "IsSupportAnlg");
    c->isSupportQAM = flag(ks, "IsSupportQAM");
  } else {
    c->hasDemod = c->isSupportFM = c->isSupportAnlg = c->isSupportQAM = 1;
  }
  c->isNeedLEDCtrl = flag(ks, "IsNeedLEDCtrl");
  if (drvcommon::read_driver_dword(ks, "IsNeedI2C2", &v)) c->isNeedI2C2 = v == 1 ? 1 : 0;
  if (drvcommon::read_driver_dword(ks, "UseClockSpeed", &v)) c->useClockSpeed = v;
  if (drvcommon::read_driver_dword(ks, "EepromMode", &v)) c->eepromMode = v & 0xFF;
  if (drvcommon::read_driver_dword(ks, "UseAudioPin", &v)) c->useAudioPin = v;
  return c->tunerType == 1 && c->hasDemod ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// The UI number the engine matches the stick by: its address on the hub.
void write_ui_number(PKSDEVICE ks) {
  ULONG address = 0, got = 0;
  if (NT_SUCCESS(IoGetDeviceProperty(ks->PhysicalDeviceObject, DevicePropertyAddress, 4, &address, &got)))
    drvcommon::write_driver_dword(ks, "OskaUiNumber", address);
}

// ---- device dispatch ----

NTSTATUS dev_add(PKSDEVICE ks, bool analogBuild) {
  auto* d = ks::pool_new<CStickDevice>(kTag);
  if (!d) return STATUS_INSUFFICIENT_RESOURCES;
  d->ks = ks;
  KeInitializeSpinLock(&d->lock);
  KeInitializeSpinLock(&d->ownerLock);
  KeInitializeSpinLock(&d->pinLink);
  d->instance = g_instances.Take();
  d->analogBuild = analogBuild;
  ks->Context = d;
  return STATUS_SUCCESS;
}

// The audio link finds the audio filter's stream of this stick by the stick's own instance
// path, which the system gives; without it the audio pin has no source.
void link_audio(CStickDevice* d) {
  d->audioLink.Reset();
  char16_t path[kMaxInstancePath + 1] = {};
  ULONG got = 0;
  if (!NT_SUCCESS(IoGetDeviceProperty(d->ks->PhysicalDeviceObject, DevicePropertyInstanceId, sizeof path, path, &got)) ||
      got < 2 || got % 2)
    return;
  const std::u16string wide(path, got / 2 - 1);
  d->audioLink.Initialize(d->bridge, std::string(wide.begin(), wide.end()));
}

void release_hardware(CStickDevice* d) {
  if (d->bridge) {
    UnbindCapturePins(d);
    d->audioLink.Reset();
    ts_stop_all(d);
    d->bridge->Shutdown();
    ks::pool_delete(d->bridge, kTag);
    d->bridge = nullptr;
  }
  // The streams are gone with the hardware, and so is their claim.
  d->tunerAcquired = false;
  KIRQL old;
  KeAcquireSpinLock(&d->ownerLock, &old);
  d->owner = 0;
  KeReleaseSpinLock(&d->ownerLock, old);
  d->usb.Release();
}

NTSTATUS dev_start(PKSDEVICE ks, PIRP, PCM_RESOURCE_LIST, PCM_RESOURCE_LIST) {
  CStickDevice* d = StickDevice(ks);
  if (!d) return STATUS_UNSUCCESSFUL;
  if (d->bridge) release_hardware(d);
  NTSTATUS st = read_board_config(ks, &d->config);
  if (!NT_SUCCESS(st)) return st;
  write_ui_number(ks);
  st = d->usb.Initialize(ks->PhysicalDeviceObject, ks->NextDeviceObject, ks->FunctionalDeviceObject);
  if (!NT_SUCCESS(st)) return st;
  d->bridge = ks::pool_new<CBridgeHardware>(kTag, &d->usb, &d->config, d->analogBuild ? kAnalogI2cModes : kDigitalI2cModes);
  if (!d->bridge) {
    d->usb.Release();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  d->bridge->TsEngine().SetDelivery(deliver_ts, d);
  d->bridge->BindVideoState(&d->video);
  st = d->analogBuild ? BindCapturePins(d) : STATUS_SUCCESS;
  if (NT_SUCCESS(st) && d->analogBuild) link_audio(d);
  if (NT_SUCCESS(st)) st = d->bridge->PowerUp();
  if (NT_SUCCESS(st) && !d->started && d->analogBuild) {
    st = CreateAnalogFilterFactories(d);
  } else if (NT_SUCCESS(st) && !d->started) {
    auto* x = ks::pool_new<DeviceDescriptors>(kTag);
    if (!x) st = STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(st)) {
      fill(x, d->instance);
      st = KsAddItemToObjectBag(ks->Bag, x, [](void* item) { ks::pool_delete(static_cast<DeviceDescriptors*>(item), kTag); });
      if (!NT_SUCCESS(st)) ks::pool_delete(x, kTag);
      else d->descriptors = x;
    }
    PKSFILTERFACTORY capture = nullptr, tuner = nullptr, remote = nullptr;
    if (NT_SUCCESS(st))
      st = KsCreateFilterFactory(ks->FunctionalDeviceObject, &x->captureFilter, nullptr, nullptr, 0, nullptr, nullptr,
                                 &capture);
    if (NT_SUCCESS(st))
      st = KsCreateFilterFactory(ks->FunctionalDeviceObject, &kRemoteFilter, nullptr, nullptr, 0, nullptr, nullptr,
                                 &remote);
    if (NT_SUCCESS(st)) st = BdaCreateFilterFactoryEx(ks, &x->tunerInitial, &x->tunerTemplate, &tuner);
    if (NT_SUCCESS(st)) {
      drvcommon::write_friendly_name(tuner, "Pellwick, BDA Tuner");
      drvcommon::write_friendly_name(capture, "Pellwick, WDM TsCapture");
      drvcommon::write_friendly_name(remote, "Oska Digital Remote Control");
    }
  }
  if (!NT_SUCCESS(st)) {
    release_hardware(d);
    return st;
  }
  d->started = true;
  return STATUS_SUCCESS;
}

void dev_stop(PKSDEVICE ks, PIRP) {
  if (CStickDevice* d = StickDevice(ks)) release_hardware(d);
}

void dev_surprise(PKSDEVICE ks, PIRP) {
  // The stick is gone: its transfers end, the streams stop and everything is let go.
  CStickDevice* d = StickDevice(ks);
  if (!d) return;
  d->usb.AbortPipes();
  release_hardware(d);
}

void dev_remove(PKSDEVICE ks, PIRP) {
  CStickDevice* d = StickDevice(ks);
  if (!d) return;
  release_hardware(d);
  g_instances.Give(d->instance);
  ks::pool_delete(d, kTag);
  ks->Context = nullptr;
}

// Leaving D0 shuts the bridge down (once); coming back changes nothing until the next start
// of a stream.
void dev_power(PKSDEVICE ks, PIRP irp, DEVICE_POWER_STATE to, DEVICE_POWER_STATE from) {
  CStickDevice* d = StickDevice(ks);
  if (!d || !irp || !d->bridge) return;
  if (from == PowerDeviceD0 && to > PowerDeviceD0) {
    ++d->shutdowns;
    d->bridge->Shutdown();
  }
}

NTSTATUS dev_add_bda(PKSDEVICE ks) { return dev_add(ks, false); }
NTSTATUS dev_add_analog(PKSDEVICE ks) { return dev_add(ks, true); }

const KSDEVICE_DISPATCH kDeviceDispatch = {dev_add_bda, dev_start,  nullptr, nullptr,      nullptr, dev_stop,  nullptr,
                                           nullptr,     dev_remove, nullptr, dev_surprise, nullptr, dev_power, nullptr};
const KSDEVICE_DESCRIPTOR kDeviceDescriptor = {&kDeviceDispatch, 0, nullptr, 0x100};
const KSDEVICE_DISPATCH kAnalogDeviceDispatch = {dev_add_analog, dev_start,  nullptr, nullptr,      nullptr,
                                                 dev_stop,       nullptr,    nullptr, dev_remove,   nullptr,
                                                 dev_surprise,   nullptr,    dev_power, nullptr};
const KSDEVICE_DESCRIPTOR kAnalogDeviceDescriptor = {&kAnalogDeviceDispatch, 0, nullptr, 0x100};

}  // namespace

const KSPROPERTY_SET kStickPellwickSet = {&KSPROPSETID_PellwickTuner, ULONG(std::size(kPellwickItems)), kPellwickItems, 0,
                                          nullptr};

CStickDevice* StickDevice(PKSDEVICE ks) { return ks ? static_cast<CStickDevice*>(ks->Context) : nullptr; }

NTSTATUS SetOwnerProcess(CStickDevice* d, uint32_t process, bool claim) {
  if (!d || !process) return STATUS_UNSUCCESSFUL;
  KIRQL old;
  KeAcquireSpinLock(&d->ownerLock, &old);
  NTSTATUS st = STATUS_SUCCESS;
  if (d->owner && d->owner != process)
    st = STATUS_UNSUCCESSFUL;
  else
    d->owner = claim ? process : 0;
  KeReleaseSpinLock(&d->ownerLock, old);
  return st;
}

bool CallerMayChange(CStickDevice* d, PIRP irp) { return d && caller_may_change(d, irp); }

const KSFILTER_DESCRIPTOR* RemoteFilterDescriptor() { return &kRemoteFilter; }

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, const char* registryPath) {
  return KsInitializeDriver(driver, registryPath, &kDeviceDescriptor);
}

NTSTATUS AnalogDriverEntry(PDRIVER_OBJECT driver, const char* registryPath) {
  return KsInitializeDriver(driver, registryPath, &kAnalogDeviceDescriptor);
}

}  // namespace usbstick

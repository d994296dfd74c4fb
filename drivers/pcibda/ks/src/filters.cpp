// The transport-stream capture filter and the BDA network tuner filter of a board: their
// descriptors (copied per device with the instance number in every medium), the pins' state
// changes over the data paths of the hardware side, the tuner's node properties and change
// sync, and the factories made at device start.
#include "pcibda/filters.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>

#include "drvcommon/vidcap.h"
#include "drvcommon/ks_ranges.h"
#include "drvcommon/instances.h"
#include "drvcommon/bda_tuner.h"
#include "drvcommon/custom_set.h"
#include "drvcommon/device.h"
#include "pcibda/driver.h"
#include "pcibda/services.h"

namespace pcibda {

namespace {

inline constexpr GUID KSCATEGORY_BDA_NETWORK_TUNER = guid("71985F48-1CA1-11D3-9CC8-00C04F7971E0");
inline constexpr GUID KSCATEGORY_BDA_RECEIVER_COMPONENT = guid("FD0A5AF4-B41D-11D2-9C95-00C04F7971E0");
inline constexpr GUID KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT = guid("F4AEB342-0329-4FDD-A8FD-4AFF4926C978");
inline constexpr GUID kCaptureInMedium2 = guid("F3954424-34F6-11D1-821D-0000F8300212");
// Kernel-side openers count as one process of their own.
constexpr uint32_t kKernelProcess = 4;

// The 88-byte BDA transport range: 188-byte packets in 58,656-byte frames.
struct TransportRange {
  // The range stands first, so a pointer to it is also a pointer to the whole record.
  // kTransportRanges hands out such pointers, and FormatSize tells the reader that 88 bytes follow
  // rather than a bare KSDATARANGE.
  KSDATARANGE range;
  ULONG packet, frame, alignment, pad;
  LONGLONG timePerFrame;
};
// KSDATARANGE takes 64 bytes, the four ULONG fields 16 and the LONGLONG 8, which makes 88.
// tuner_intersect compares sizes with this value and copies that many bytes, so a field added here
// changes which ranges it accepts.
static_assert(sizeof(TransportRange) == 88);

// Shared by the tuner's output pin and the capture filter's transport input, so both ends of that
// connection offer the same format. A frame of 58,656 bytes holds whole packets: 312 times 188.
const TransportRange kTransportRange = {
    {sizeof(TransportRange), 0, 0, 0, KSDATAFORMAT_TYPE_STREAM, drvcommon::KSDATAFORMAT_TYPE_MPEG2_TRANSPORT,
     drvcommon::KSDATAFORMAT_SPECIFIER_BDA_TRANSPORT},
    188, kTsBlock, 0, 0, 0};
const KSDATARANGE* const kTransportRanges[] = {&kTransportRange.range};
const KSDATARANGE kCaptureOutRange = {sizeof(KSDATARANGE), 0, kTsBlock, 0, KSDATAFORMAT_TYPE_STREAM,
                                      KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT, KSDATAFORMAT_SPECIFIER_NONE};
const KSDATARANGE* const kCaptureOutRanges[] = {&kCaptureOutRange};

// Works for a pin as well as a filter, because KsGetDevice accepts either object. The handlers
// test the result for null before they touch the hardware side.
HwDevice* device_of_object(void* object) { return DeviceContext(KsGetDevice(object)); }

// The result is never 0, because 0 in dev->owner means that nobody owns the device. Claiming and
// giving back both go through this function, so a kernel-side opener claims as 4 and is recognised
// as 4 again on the way to stop.
uint32_t process_of(PKSPIN pin) {
  const uint32_t p = ks::pin_requester(pin);
  return p ? p : kKernelProcess;
}

// The owner goes back on a return to stop; a caller that does not own the device leaves it.
void give_owner_back(HwDevice* dev, uint32_t process) {
  // Only the comparison runs under ownerLock; the lock is released before ClaimOwner is called
  // with 0, the value owner_allows reads as "no owner". If process 1200 owns the device and 800
  // stops a pin, the comparison fails and the owner stays 1200.
  KIRQL old;
  KeAcquireSpinLock(&dev->ownerLock, &old);
  const bool mine = dev->owner == process;
  KeReleaseSpinLock(&dev->ownerLock, old);
  if (mine) ClaimOwner(dev, 0);
}

// ---- transport-stream capture output and remote-control data ----

// Stop to an acquiring state: the owner first (not for the remote data, which streams for
// anyone), then the kind's acquisition; a failed one gives the owner back.
NTSTATUS acquire(HwDevice* dev, int kind, PKSPIN pin) {
  // The same process number is used for the claim and for giving it back, which is what lets
  // give_owner_back recognise its own claim. A refused claim is reported as STATUS_UNSUCCESSFUL
  // whatever ClaimOwner returned, while a failed AcquirePin passes its own status on.
  const uint32_t me = process_of(pin);
  const bool owned = kind != kPinRemote;
  if (owned && !NT_SUCCESS(ClaimOwner(dev, me))) return STATUS_UNSUCCESSFUL;
  const NTSTATUS st = AcquirePin(dev, kind, pin);
  if (!NT_SUCCESS(st) && owned) give_owner_back(dev, me);
  return st;
}

// The state change shared by the transport, remote and analog pins; small wrappers supply the
// kind, since a dispatch entry cannot carry it. A stopped pin holds nothing, acquire and pause
// hold the pin's acquisition and, but for the remote data, the owner, and run adds the started
// stream. A move does just the difference between the two states.
NTSTATUS pin_state(int kind, PKSPIN pin, KSSTATE to, KSSTATE from) {
  HwDevice* dev = device_of_object(pin);
  if (!dev) return STATUS_UNSUCCESSFUL;
  if (to == KSSTATE_STOP) {
    // A stop of a stopped pin is refused rather than ignored, which keeps ReleasePin from running
    // for a pin that holds no acquisition.
    if (from == KSSTATE_STOP) return STATUS_UNSUCCESSFUL;
    // Ownership goes back whatever StopPin and ReleasePin report below, so a failing stop does not
    // leave the device claimed by a process whose pin is on its way down.
    if (kind != kPinRemote) give_owner_back(dev, process_of(pin));
    NTSTATUS st = STATUS_SUCCESS;
    if (from == KSSTATE_RUN) st = StopPin(dev, kind, pin);
    // The release follows even when StopPin failed, so the acquisition is not kept because of that
    // failure. The caller then sees the stop's error first, and the release's result only when the
    // stop succeeded or was not needed, as from pause.
    const NTSTATUS rel = ReleasePin(dev, kind, pin);
    return NT_SUCCESS(st) ? rel : st;
  }
  switch (to) {
    case KSSTATE_ACQUIRE:
    case KSSTATE_PAUSE:
      // A move that skips acquire acquires on the way, owner first.
      if (from == KSSTATE_STOP) return acquire(dev, kind, pin);
      // Going down from run stops the stream but keeps the acquisition and the owner, so a later
      // return to run needs StartPin alone.
      if (from == KSSTATE_RUN) return StopPin(dev, kind, pin);
      // Acquire and pause hold the same resources, so a move between them in either direction has
      // nothing to do.
      return STATUS_SUCCESS;
    case KSSTATE_RUN: {
      // A direct jump from stop to run takes the owner and the acquisition first, as the
      // intermediate states would have done; StartPin is not reached when either of them is
      // refused.
      if (from == KSSTATE_STOP) {
        const NTSTATUS st = acquire(dev, kind, pin);
        if (!NT_SUCCESS(st)) return st;
      }
      return StartPin(dev, kind, pin);
    }
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

// Frames user mode queued: every frame that holds the kind's minimum joins the queue; a smaller
// one stays with kernel streaming.
NTSTATUS process(int kind, PKSPIN pin) {
  HwDevice* dev = device_of_object(pin);
  // The remote pin is recorded apart from the others, in dev->remote, so the lookup differs by
  // kind. A pin that is not the one recorded for its kind is refused, which keeps QueueFrame from
  // working for a pin the data path does not know.
  if (!dev || (kind == kPinRemote ? dev->remote.pin : dev->pins[kind]) != pin) return STATUS_UNSUCCESSFUL;
  // The first attempt decides the answer and the loop after it drains the rest. With three usable
  // frames waiting, this call takes one, the loop takes two and ends on the fourth failure, and
  // the result is still success; with none, the caller gets QueueFrame's own status.
  NTSTATUS st = QueueFrame(dev, kind);
  if (!NT_SUCCESS(st)) return st;
  while (NT_SUCCESS(QueueFrame(dev, kind))) {
  }
  return STATUS_SUCCESS;
}

// The output's allocator framing: five frames of a block.
const KSPROPERTY_ITEM kTsFramingItems[] = {{3, drvcommon::TsAllocatorFraming<kTsBlock>, sizeof(KSPROPERTY),
                                            sizeof(drvcommon::AllocatorFraming), nullptr, nullptr, 0, nullptr,
                                            nullptr, 0}};
const KSPROPERTY_SET kTsPinSets[] = {{&KSPROPSETID_Connection, 1, kTsFramingItems, 0, nullptr}};
// The three groups of an automation table are properties, methods and events, each as a count, an
// item size and a list. This pin answers properties only, so the other two groups are zero; the
// later tables follow the same layout.
const KSAUTOMATION_TABLE kTsPinAutomation = {1, sizeof(KSPROPERTY_ITEM), kTsPinSets, 0, 0, nullptr, 0, 0, nullptr};

NTSTATUS ts_state(PKSPIN pin, KSSTATE to, KSSTATE from) { return pin_state(kPinTs, pin, to, from); }
NTSTATUS ts_process(PKSPIN pin) { return process(kPinTs, pin); }
// The slots are positional: create, close, process, reset, set data format, set device state,
// connect, disconnect, clock and allocator. An entry in the wrong place still compiles when the
// signatures agree, as with create and close, so count the slots when adding one.
const KSPIN_DISPATCH kTsOutDispatch = {nullptr, nullptr, ts_process, nullptr, nullptr, ts_state,
                                       nullptr, nullptr, nullptr, nullptr};

// The remote pin attaches to the device as it is created, not when it leaves stop. Without a
// device the creation fails, while the close below succeeds without one, since there is then
// nothing to detach from.
NTSTATUS remote_pin_create(PKSPIN pin, PIRP) {
  HwDevice* dev = device_of_object(pin);
  return dev ? RemoteAttach(dev, pin) : STATUS_UNSUCCESSFUL;
}
NTSTATUS remote_pin_close(PKSPIN pin, PIRP) {
  if (HwDevice* dev = device_of_object(pin)) RemoteDetach(dev, pin);
  return STATUS_SUCCESS;
}
NTSTATUS remote_state(PKSPIN pin, KSSTATE to, KSSTATE from) { return pin_state(kPinRemote, pin, to, from); }
NTSTATUS remote_process(PKSPIN pin) { return process(kPinRemote, pin); }
const KSPIN_DISPATCH kRemoteDispatch = {remote_pin_create, remote_pin_close, remote_process, nullptr, nullptr,
                                        remote_state,      nullptr,          nullptr,        nullptr, nullptr};

// Opening the filter is reported to the device separately from its pin, because the property sets
// work on the filter alone. The matching RemoteFilterClose is called from the close below and also
// from custom_request, when a program sets the capability item with 0xFFFF.
NTSTATUS remote_filter_create(PKSFILTER filter, PIRP) {
  HwDevice* dev = device_of_object(filter);
  return dev ? RemoteFilterOpen(dev) : STATUS_UNSUCCESSFUL;
}
NTSTATUS remote_filter_close(PKSFILTER filter, PIRP) {
  if (HwDevice* dev = device_of_object(filter)) RemoteFilterClose(dev);
  return STATUS_SUCCESS;
}
const KSFILTER_DISPATCH kRemoteFilterDispatch = {remote_filter_create, remote_filter_close, nullptr, nullptr};
const KSDATARANGE kRemoteRange = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_STREAM, kRemoteDataSubtype,
                                  KSDATAFORMAT_SPECIFIER_NONE};
const KSDATARANGE* const kRemoteRanges[] = {&kRemoteRange};
const GUID kRemoteCategories[] = {KSCATEGORY_OskaPciRemote};
const GUID kRemotePinName = guid("8FE991EA-AFF4-4316-ADF6-F6F0133CDBC0");
// The flags let kernel streaming call remote_process at DISPATCH_LEVEL and only while the pin
// runs. Nothing on that path, QueueFrame included, may therefore wait or touch pageable memory.
// The two ones after the flags are the instances possible and the instances necessary.
const KSPIN_DESCRIPTOR_EX kRemotePins[] = {
    {&kRemoteDispatch, nullptr,
     {0, nullptr, 0, nullptr, 1, kRemoteRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BOTH, &KSCATEGORY_OskaPciRemote,
      &kRemotePinName, 0, nullptr},
     KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING | KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY, 1, 1, nullptr, nullptr}};
// ---- the remote filter's property sets ----

constexpr ULONG kRemoteControlRegister = 0xE0, kRemoteEnableBit = 0x10, kRemoteInterruptBit = 4;

// The device of a remote or register request; `missing` tells a request without its buffers
// (refused first) from one whose filter or device is gone.
NTSTATUS remote_device(PIRP irp, void* property, void* data, HwDevice** dev) {
  *dev = nullptr;
  if (!property || !data) return STATUS_INVALID_PARAMETER;
  PKSFILTER f = KsGetFilterFromIrp(irp);
  PKSDEVICE ks = f ? KsGetDevice(f) : nullptr;
  if (!ks) return STATUS_UNSUCCESSFUL;
  *dev = DeviceContext(ks);
  // Success can come with a null *dev when the device has no context. Callers therefore test both
  // the status and the pointer, and must do so before the first use of dev.
  return STATUS_SUCCESS;
}

// The flag is copied under the buffer's lock and judged after it is released, so the answer is a
// snapshot. remote_get uses it to keep property reads away from records the streaming pin takes.
bool remote_streaming(HwDevice* dev) {
  KIRQL old;
  KeAcquireSpinLock(&dev->remote.lock, &old);
  const bool running = dev->remote.running;
  KeReleaseSpinLock(&dev->remote.lock, old);
  return running;
}

// Reception needs two switches: the enable bit in the chip and the remote interrupt in the port's
// interrupt control. Both are changed by read-modify-write so their neighbours survive: a chip
// register of 0x21 becomes 0x31 when switched on and 0x21 again when switched off. The chip is
// written only if its bit differs.
void remote_receiver(HwDevice* dev, bool on) {
  const uint8_t r = ReadChipRegister(dev, kRemoteControlRegister);
  if (on != ((r & kRemoteEnableBit) != 0))
    WriteChipRegister(dev, kRemoteControlRegister, uint8_t(on ? r | kRemoteEnableBit : r & ~kRemoteEnableBit));
  const ULONG ctl = ReadPortRegister(dev, PORT_INT_CONTROL);
  WritePortRegister(dev, PORT_INT_CONTROL, on ? ctl | kRemoteInterruptBit : ctl & ~kRemoteInterruptBit);
}

// The five remote items share this handler, including the on and off commands, which are issued as
// reads. KS checks the 72-byte minimum from kRemoteItems beforehand, so no length is tested here.
NTSTATUS remote_get(PIRP irp, KSIDENTIFIER* p, void* data) {
  HwDevice* dev = nullptr;
  NTSTATUS st = remote_device(irp, p, data, &dev);
  if (!NT_SUCCESS(st) || !dev) return st;  // a device going away answers with nothing written
  auto* out = static_cast<uint8_t*>(data);
  switch (p->Id) {
    case kRemoteSamples: {
      if (remote_streaming(dev)) return STATUS_UNSUCCESSFUL;  // the pin takes the records then
      RemoteBuffer& r = dev->remote;
      KIRQL old;
      KeAcquireSpinLock(&r.lock, &old);
      // A record counts only when the buffer is exactly full. Byte 0 of the answer says which case
      // applies, 1 with the data or 0 with a filler of 0xFF, so a caller must look at it before
      // using the bytes that follow.
      const bool whole = r.fill == kRemoteRecord;
      out[0] = whole ? 1 : 0;
      if (whole)
        std::memcpy(out + 1, r.data, kRemoteRecord);
      else
        std::memset(out + 1, 0xFF, kRemoteRecord);
      // A partial record is dropped as well as a complete one, so the next collection begins at
      // the front of the buffer. Resetting under the lock keeps the count and the copied data
      // consistent with each other.
      r.fill = 0;
      KeReleaseSpinLock(&r.lock, old);
      // Re-armed: the receiver restarts its collection and its interrupt is enabled again.
      WriteChipRegister(dev, kRemoteControlRegister,
                        uint8_t(ReadChipRegister(dev, kRemoteControlRegister) & ~kRemoteEnableBit));
      // The wait comes after the spin lock is released, because a holder runs at DISPATCH_LEVEL,
      // where a thread must not sleep. The enable bit stays low for these 50 milliseconds.
      DelayMilliseconds(50);
      // The bit was cleared before the wait, so remote_receiver finds it off and really writes it.
      // Without that clearing it would see the bit already set and skip the write, and the
      // receiver would get no off-to-on change.
      remote_receiver(dev, true);
      dev->remoteDataPending = 0;
      return STATUS_SUCCESS;
    }
    // While the pin streams the answer is 0 even if data is waiting, matching the sample item,
    // which refuses reads in that state.
    case kRemotePending: out[0] = remote_streaming(dev) ? 0 : uint8_t(dev->remoteDataPending.load() ? 1 : 0); break;
    case kRemoteOn: remote_receiver(dev, true); break;
    case kRemoteOff: remote_receiver(dev, false); break;
    default: break;
  }
  return STATUS_SUCCESS;
}

// The three words follow the 24-byte KSPROPERTY head, so kind lies at byte 24, reg at 28 and value
// at 32 of the request.
struct RegisterRecord {
  ULONG kind, reg, value;
};
// Reads up to byte 35 of the request, so it may be used for item 0 only, whose registered minimum
// is 40 bytes. Items 4 and 5 are admitted with 32 bytes, and both handlers return for them before
// they get here.
RegisterRecord register_record(const KSIDENTIFIER* p) {
  RegisterRecord r;
  std::memcpy(&r, reinterpret_cast<const uint8_t*>(p) + sizeof(KSPROPERTY), sizeof r);
  return r;
}

// Port offsets inside the range on a dword, chip registers within the command word's 16 bits.
bool register_in_bounds(HwDevice* dev, const RegisterRecord& r) {
  // A port offset must be valid for the device and divisible by four: 0x1C passes the alignment
  // test and 0x1E does not. Any kind that is neither port nor chip is treated as a tuner register
  // and limited to 16 bits, which lets register_get narrow the number without loss.
  if (r.kind == kRegisterPort) return PortOffsetValid(dev, r.reg) && !(r.reg & 3);
  if (r.kind == kRegisterChip) return r.reg <= kMaxChipRegister;
  return r.reg <= 0xFFFF;
}

NTSTATUS register_get(PIRP irp, KSIDENTIFIER* p, void* data) {
  HwDevice* dev = nullptr;
  NTSTATUS st = remote_device(irp, p, data, &dev);
  if (!NT_SUCCESS(st) || !dev) return st;
  // Item 4 succeeds without writing anything and item 5 returns one status byte. Both have to be
  // settled before register_record, because their requests are shorter than the register record
  // needs.
  if (p->Id == 4) return STATUS_SUCCESS;
  if (p->Id == 5) {
    *static_cast<uint8_t*>(data) = dev->analogStatus;
    return STATUS_SUCCESS;
  }
  const RegisterRecord r = register_record(p);
  if (!register_in_bounds(dev, r)) return STATUS_INVALID_PARAMETER;
  ULONG v = 0;
  if (r.kind == kRegisterPort) {
    v = ReadPortRegister(dev, r.reg);
  } else if (r.kind == kRegisterChip) {
    v = ReadChipRegister(dev, r.reg);
  } else {
    // The tuner's 16-bit register: the XC5000's addressed read, another tuner's two-byte read.
    uint16_t word = 0;
    // The plain two-byte read takes no register number, so r.reg matters only for the XC5000. The
    // bytes arrive high first: 0x12 and 0x34 give 0x1234, the same form as the XC5000's word.
    uint8_t pair[2] = {};
    const bool ok = TunerIsXc5000(dev) ? Xc5000ReadRegister(dev, uint16_t(r.reg), &word) == kI2cOk
                                       : TunerI2cReadPair(dev, pair) == kI2cOk;
    // A failed bus transfer leaves the caller's buffer and the byte count alone, so stale or
    // half-read values are not passed off as a register's content.
    if (!ok) return STATUS_IO_TIMEOUT;
    v = TunerIsXc5000(dev) ? word : ULONG(pair[0]) << 8 | pair[1];
  }
  std::memcpy(data, &v, 4);
  irp->IoStatus.Information = 4;
  return STATUS_SUCCESS;
}

// The remote program's re-arm: the receiver's enable bit in chip register 0xE0 or the
// remote-data interrupt enable in the port's interrupt control, each alone.
bool receiver_rearm(HwDevice* dev, const RegisterRecord& r) {
  // The exclusive or leaves a 1 for each bit the write would change, and masking out the enable
  // bit must then leave nothing. With the register at 0x21, a write of 0x31 changes only 0x10 and
  // qualifies, while 0x33 also changes 0x02 and does not.
  if (r.kind == kRegisterChip && r.reg == kRemoteControlRegister)
    return ((ReadChipRegister(dev, r.reg) ^ r.value) & 0xFF & ~kRemoteEnableBit) == 0 && r.value <= 0xFF;
  // The same test for the port's interrupt control, with bit 4 as the one that may differ. The
  // comparison uses the register's current content, so a caller has to read it first and send back
  // the other bits unchanged.
  if (r.kind == kRegisterPort && r.reg == PORT_INT_CONTROL)
    return ((ReadPortRegister(dev, r.reg) ^ r.value) & ~kRemoteInterruptBit) == 0;
  return false;
}

NTSTATUS register_set(PIRP irp, KSIDENTIFIER* p, void* data) {
  HwDevice* dev = nullptr;
  NTSTATUS st = remote_device(irp, p, data, &dev);
  if (!NT_SUCCESS(st) || !dev) return st;
  // A set of item 4 is accepted without effect, and its shorter request is not read any further.
  // Item 5 has no set handler at all.
  if (p->Id != 0) return STATUS_SUCCESS;
  const RegisterRecord r = register_record(p);
  if (!register_in_bounds(dev, r)) return STATUS_INVALID_PARAMETER;
  // Writes reach the hardware directly: privileged requesters only, but for the re-arm.
  if (!receiver_rearm(dev, r) && !ks::requester_privileged(irp)) return STATUS_ACCESS_DENIED;
  if (r.kind == kRegisterPort)
    WritePortRegister(dev, r.reg, r.value);
  else if (r.kind == kRegisterChip)
    WriteChipRegister(dev, r.reg, uint8_t(r.value));
  return STATUS_SUCCESS;
}

// Applied to both the request and the data buffer of the remote items. remote_get writes a flag
// byte and kRemoteRecord bytes behind it without a check of its own, so this size must stay large
// enough for both.
constexpr ULONG kRemoteRecordBytes = 72;
const KSPROPERTY_ITEM kRemoteItems[] = {
    {kRemoteIdle, remote_get, kRemoteRecordBytes, kRemoteRecordBytes, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {kRemoteSamples, remote_get, kRemoteRecordBytes, kRemoteRecordBytes, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {kRemotePending, remote_get, kRemoteRecordBytes, kRemoteRecordBytes, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {kRemoteOn, remote_get, kRemoteRecordBytes, kRemoteRecordBytes, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {kRemoteOff, remote_get, kRemoteRecordBytes, kRemoteRecordBytes, nullptr, nullptr, 0, nullptr, nullptr, 0},
};
// The columns used are the id, the get handler, the minimum request and data sizes and the set
// handler. KS rejects smaller buffers before a handler runs, which is why the handlers copy
// without measuring; item 5 asks for one data byte since it returns just one.
const KSPROPERTY_ITEM kRegisterItems[] = {
    {0, register_get, 40, 4, register_set, nullptr, 0, nullptr, nullptr, 0},
    {4, register_get, 32, 4, register_set, nullptr, 0, nullptr, nullptr, 0},
    {5, register_get, 32, 1, nullptr, nullptr, 0, nullptr, nullptr, 0},
};
const KSPROPERTY_SET kRemoteFilterSets[] = {
    {&KSPROPSETID_OskaRemote, std::size(kRemoteItems), kRemoteItems, 0, nullptr},
    {&KSPROPSETID_OskaRegisterAccess, std::size(kRegisterItems), kRegisterItems, 0, nullptr}};
const KSAUTOMATION_TABLE kRemoteAutomation = {std::size(kRemoteFilterSets), sizeof(KSPROPERTY_ITEM), kRemoteFilterSets,
                                              0, 0, nullptr, 0, 0, nullptr};

// This descriptor carries no medium and so no instance number. It can therefore be shared by the
// boards, unlike the ones in DeviceDescriptors, which are filled for each device.
const KSFILTER_DESCRIPTOR kRemoteFilter = {&kRemoteFilterDispatch, &kRemoteAutomation, KSFILTER_DESCRIPTOR_VERSION, 0,
                                           &kRemoteFilterReference, 1, sizeof(KSPIN_DESCRIPTOR_EX), kRemotePins, 1,
                                           kRemoteCategories, 0, 0, nullptr, 0, nullptr, nullptr};

// ---- BDA network tuner ----

// The filter's context: 1 while its output pin is past stop after a successful acquisition.
struct TunerContext {
  // Decides whether frequency_set tunes at once. The context is allocated in tuner_create and
  // freed in tuner_close, while the output pin's create, close and state change write the flag.
  LONG running;
};

struct Link {
  HwDevice* dev = nullptr;
  TunerContext* ctx = nullptr;
};
// Both members are null when the request has no filter, and ctx can be null alone when the filter
// has no context. Callers check dev first, and ctx separately where they need the running flag.
Link link_of(PIRP irp) {
  PKSFILTER f = KsGetFilterFromIrp(irp);
  if (!f) return {};
  return {device_of_object(f), static_cast<TunerContext*>(f->Context)};
}

ULONG* word(void* data) { return static_cast<ULONG*>(data); }

// The frequency in hertz from the value set and the multiplier; false when it does not fit
// in 32 bits (nothing changes then).
bool apply_frequency(HwDevice* dev, ULONG value, ULONG multiplier) {
  // The product goes into a local first, so the value, the multiplier and the hertz change
  // together or not at all. A value of 575,000 with a multiplier of 1,000 gives 575,000,000;
  // 5,000,000 with the same multiplier would need 5,000,000,000, which exceeds 32 bits, and is
  // refused.
  ULONG hz = 0;
  if (!CheckedMultiply(value, multiplier, &hz)) return false;
  dev->frequencyValue = value;
  dev->frequencyMultiplier = multiplier;
  dev->digitalFrequency = hz;
  return true;
}

NTSTATUS frequency_get(PIRP irp, KSIDENTIFIER* p, void* data) {
  Link l = link_of(irp);
  if (!l.dev || !data) return STATUS_UNSUCCESSFUL;
  *word(data) = p->Id == 5 ? l.dev->frequencyMultiplier : l.dev->frequencyValue;
  return STATUS_SUCCESS;
}

NTSTATUS frequency_set(PIRP irp, KSIDENTIFIER* p, void* data) {
  Link l = link_of(irp);
  if (!l.dev || !data) return STATUS_UNSUCCESSFUL;
  const ULONG v = *word(data);
  // With 575,000 stored, a multiplier of 10,000 would give 5,750,000,000 and does not fit. Only
  // the multiplier is kept then, and the next frequency is scaled by it. No tune is started from
  // this branch.
  if (p->Id == 5) {
    // The multiplier applies to the next frequency set; a stored value that no longer fits
    // keeps the frequency in hertz as it was.
    if (!apply_frequency(l.dev, l.dev->frequencyValue, v)) l.dev->frequencyMultiplier = v;
    return STATUS_SUCCESS;
  }
  // The frequency item fails where the multiplier item does not: a product that overflows is
  // rejected here, and the previous frequency remains in force.
  if (!apply_frequency(l.dev, v, l.dev->frequencyMultiplier)) return STATUS_INVALID_PARAMETER;
  if (!l.ctx) return STATUS_UNSUCCESSFUL;
  // A running filter retunes at once and the request waits for it. With the output pin stopped the
  // frequency is only stored, and tuner_pin_state tunes to it when the pin leaves stop.
  if (l.ctx->running > 0) TuneAndWait(l.dev);
  return STATUS_SUCCESS;
}

NTSTATUS stats_get(PIRP irp, KSIDENTIFIER* p, void* data) {
  Link l = link_of(irp);
  if (!l.dev || !data) return STATUS_UNSUCCESSFUL;
  LONG v = 0;
  switch (p->Id) {
    case 0:
      v = ReadSignalStrength(l.dev);
      break;
    case 1:
      v = LONG(ReadSignalQuality(l.dev));
      break;
    // The sum is judged, not the single registers: 230 and 225 give 455 and count as present,
    // while 240 and 200 give 440 and do not.
    case 2:
      // Present: the two level registers together reach 450 (below that the level is weak).
      v = ReadChipRegister(l.dev, 0xEB) + ReadChipRegister(l.dev, 0xEC) >= 450 ? 1 : 0;
      break;
    case 3:
      v = TestLock(l.dev) ? 1 : 0;
      break;
    // Of the ids registered in kStatsItems only 4 arrives here, so it reads as a constant and
    // needs no hardware access.
    default:
      v = 500;
      break;
  }
  std::memcpy(data, &v, 4);
  return STATUS_SUCCESS;
}

NTSTATUS autodemodulate_set(PIRP irp, KSIDENTIFIER* p, void* data) {
  return link_of(irp).dev && p && data ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Also serves the filter's custom modulation item, where only the first word of the 32-byte buffer
// is written. The answer comes from dev->demodulation through ModulationCode, while modulation_set
// stores dev->modulation, so a read need not repeat the last value set. Without a code the buffer
// keeps its content and the request still succeeds.
NTSTATUS modulation_get(PIRP irp, KSIDENTIFIER*, void* data) {
  Link l = link_of(irp);
  if (!l.dev || !data) return STATUS_UNSUCCESSFUL;
  ULONG code = 0;
  if (ModulationCode(l.dev, &code)) *word(data) = code;
  return STATUS_SUCCESS;
}

// Stores the code and picks the antenna input by it, without starting a tune. A board that lacks
// QAM support uses input 1 for any code; with support, codes 3 and 11 select input 0 and 23
// selects input 1. Other codes leave the antenna as it was.
NTSTATUS modulation_set(PIRP irp, KSIDENTIFIER*, void* data) {
  Link l = link_of(irp);
  if (!l.dev || !data) return STATUS_UNSUCCESSFUL;
  const ULONG m = *word(data);
  l.dev->modulation = m;
  if (!l.dev->SupportQAM)
    l.dev->antenna = 1;
  else if (m == 3 || m == 11)
    l.dev->antenna = 0;
  else if (m == 23)
    l.dev->antenna = 1;
  return STATUS_SUCCESS;
}

// Passes the change-sync methods on to the BDA support library. The first three carry no data, so
// a null buffer is acceptable for them; the state query needs one and writes it only when the
// library succeeds.
NTSTATUS change_sync(PIRP irp, KSIDENTIFIER* m, void* data) {
  if (!m) return STATUS_UNSUCCESSFUL;
  switch (m->Id) {
    case KSMETHOD_BDA_START_CHANGES:
      return BdaStartChanges(irp);
    case KSMETHOD_BDA_CHECK_CHANGES:
      return BdaCheckChanges(irp);
    case KSMETHOD_BDA_COMMIT_CHANGES:
      return BdaCommitChanges(irp);
    default: {
      if (!data) return STATUS_UNSUCCESSFUL;
      BDA_CHANGE_STATE s = BDA_CHANGES_COMPLETE;
      const NTSTATUS st = BdaGetChangeState(irp, &s);
      if (NT_SUCCESS(st)) *word(data) = ULONG(s);
      return st;
    }
  }
}

const KSPROPERTY_ITEM kFrequencyItems[] = {
    {5, frequency_get, sizeof(KSP_NODE), 4, frequency_set, nullptr, 0, nullptr, nullptr, 0},
    {0, frequency_get, sizeof(KSP_NODE), 4, frequency_set, nullptr, 0, nullptr, nullptr, 0},
};
const KSPROPERTY_ITEM kStatsItems[] = {
    {0, stats_get, sizeof(KSP_NODE), 4, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {1, stats_get, sizeof(KSP_NODE), 4, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {2, stats_get, sizeof(KSP_NODE), 4, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {3, stats_get, sizeof(KSP_NODE), 4, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {4, stats_get, sizeof(KSP_NODE), 4, nullptr, nullptr, 0, nullptr, nullptr, 0},
};
const KSPROPERTY_SET kTunerNodeSets[] = {
    {&KSPROPSETID_BdaFrequencyFilter, 2, kFrequencyItems, 0, nullptr},
    {&KSPROPSETID_BdaSignalStats, 5, kStatsItems, 0, nullptr},
};
const KSPROPERTY_ITEM kAutodemodulateItems[] = {
    {0, nullptr, sizeof(KSPROPERTY), 0, autodemodulate_set, nullptr, 0, nullptr, nullptr, 0},
    {1, nullptr, sizeof(KSPROPERTY), 0, autodemodulate_set, nullptr, 0, nullptr, nullptr, 0},
};
const KSPROPERTY_ITEM kDemodulatorItems[] = {
    {0, modulation_get, sizeof(KSPROPERTY), 4, modulation_set, nullptr, 0, nullptr, nullptr, 0},
};
const KSPROPERTY_SET kDemodNodeSets[] = {
    {&KSPROPSETID_BdaAutodemodulate, 2, kAutodemodulateItems, 0, nullptr},
    {&KSPROPSETID_BdaDigitalDemodulator, 1, kDemodulatorItems, 0, nullptr},
};
const KSAUTOMATION_TABLE kTunerNodeAutomation = {2, sizeof(KSPROPERTY_ITEM), kTunerNodeSets, 0, 0, nullptr, 0, 0, nullptr};
const KSAUTOMATION_TABLE kDemodNodeAutomation = {2, sizeof(KSPROPERTY_ITEM), kDemodNodeSets, 0, 0, nullptr, 0, 0, nullptr};
const KSNODE_DESCRIPTOR kTunerNodes[] = {
    {&kTunerNodeAutomation, &drvcommon::KSNODE_BDA_RF_TUNER, nullptr},
    {&kDemodNodeAutomation, &drvcommon::KSNODE_BDA_8VSB_DEMODULATOR, nullptr},
};
// The rows read as source node, source pin, target node, target pin. The signal enters at filter
// pin 0, passes node 0 and then node 1, and leaves at filter pin 1. The numbers are positions in
// kTunerNodes and tunerPins, so reordering either array breaks the chain.
const KSTOPOLOGY_CONNECTION kTunerConnections[] = {
    {KSFILTER_NODE, 0, 0, 1}, {0, 0, 1, 1}, {1, 0, KSFILTER_NODE, 1}};

// The four change-sync methods served by `handler`.
constexpr std::array<KSMETHOD_ITEM, 4> change_sync_items(PFNKSHANDLER handler) {
  // The state query alone returns data and is marked as a read; the other three are commands. The
  // minimum data size is 0 for the four of them, so the handler has to test its buffer itself.
  return {{{KSMETHOD_BDA_START_CHANGES, handler, sizeof(KSMETHOD), 0, nullptr, KSMETHOD_TYPE_NONE},
           {KSMETHOD_BDA_CHECK_CHANGES, handler, sizeof(KSMETHOD), 0, nullptr, KSMETHOD_TYPE_NONE},
           {KSMETHOD_BDA_COMMIT_CHANGES, handler, sizeof(KSMETHOD), 0, nullptr, KSMETHOD_TYPE_NONE},
           {KSMETHOD_BDA_GET_CHANGE_STATE, handler, sizeof(KSMETHOD), 0, nullptr, KSMETHOD_TYPE_READ}}};
}
constexpr auto kChangeSyncItems = change_sync_items(change_sync);
const KSMETHOD_SET kTunerMethodSets[] = {{&KSMETHODSETID_BdaChangeSync, 4, kChangeSyncItems.data(), 0, nullptr}};
const KSPROPERTY_ITEM kCustomItems[] = {
    {kCustomModulationItem, modulation_get, 32, 32, nullptr, nullptr, 0, nullptr, nullptr, 0},
};
const KSPROPERTY_SET kTunerFilterSets[] = {{&KSPROPSETID_OskaTunerCustom, 1, kCustomItems, 0, nullptr}};
const KSAUTOMATION_TABLE kTunerAutomation = {1, sizeof(KSPROPERTY_ITEM), kTunerFilterSets, 1, sizeof(KSMETHOD_ITEM),
                                             kTunerMethodSets, 0, 0, nullptr};

// The tuner's output pin: its create, close and state change keep the filter's flag.
TunerContext* tuner_context(PKSPIN pin) {
  PKSFILTER f = KsPinGetParentFilter(pin);
  return f ? static_cast<TunerContext*>(f->Context) : nullptr;
}

// Used for both creating and closing the pin. The flag is thus 0 before the first state change,
// and 0 again when a pin is closed, whatever state it was in.
NTSTATUS tuner_pin_reset_flag(PKSPIN pin, PIRP) {
  TunerContext* c = tuner_context(pin);
  if (!c) return STATUS_UNSUCCESSFUL;
  c->running = 0;
  return STATUS_SUCCESS;
}

// The tuner's output moves no frames, so a state change is about ownership and tuning. Leaving
// stop claims the device and tunes once; later moves among acquire, pause and run do nothing.
// Returning to stop gives the owner back and clears the flag.
NTSTATUS tuner_pin_state(PKSPIN pin, KSSTATE to, KSSTATE from) {
  HwDevice* dev = device_of_object(pin);
  TunerContext* c = tuner_context(pin);
  if (!dev || !c) return STATUS_UNSUCCESSFUL;
  if (to == KSSTATE_STOP) {
    give_owner_back(dev, process_of(pin));
    c->running = 0;
    return STATUS_SUCCESS;
  }
  if (from == KSSTATE_STOP) {
    // The claim comes before the flag and the tune. When another process owns the device, the pin
    // is refused with running still 0 and the tuner untouched.
    if (!NT_SUCCESS(ClaimOwner(dev, process_of(pin)))) return STATUS_UNSUCCESSFUL;
    c->running = 1;
    // The lock is not looked at here: callers read the signal statistics.
    TuneAndWait(dev);
  }
  return STATUS_SUCCESS;
}

// The caller's 88-byte range is the answer.
NTSTATUS tuner_intersect(void*, PIRP, KSP_PIN*, KSDATARANGE* callerRange, KSDATARANGE*, ULONG bufferSize, void* data,
                         ULONG* dataSize) {
  if (!dataSize) return STATUS_UNSUCCESSFUL;
  *dataSize = sizeof(TransportRange);
  // An empty buffer is a question about the size. The length was written just above, so the caller
  // learns 88 from this answer and can come back with a buffer of that size.
  if (!bufferSize) return STATUS_BUFFER_OVERFLOW;
  // Exactly 88 bytes are required on both sides, larger buffers included in the refusal. The
  // caller's FormatSize is checked before the copy because the copy reads that many bytes from its
  // range.
  if (bufferSize != sizeof(TransportRange) || !data || !callerRange ||
      callerRange->FormatSize != sizeof(TransportRange))
    return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(data, callerRange, sizeof(TransportRange));
  return STATUS_SUCCESS;
}

const KSPIN_DISPATCH kTunerOutDispatch = {tuner_pin_reset_flag, tuner_pin_reset_flag, nullptr, nullptr, nullptr,
                                          tuner_pin_state,      nullptr,              nullptr, nullptr, nullptr};

// ---- analog capture: video, preview, VBI, audio and audio-routing pins ----

using namespace drvcommon::ksrange;
using KsVbiInfo = VbiInfoHeader;
using KsVbiRange = KsCaptureRange<KsVbiInfo>;
static_assert(sizeof(KsVbiRange) == 256);

inline constexpr GUID kAnalogVideoMajor = guid("0482DDE1-7817-11CF-8A03-00AA006ECB65");
inline constexpr GUID kAnalogAudioMajor = guid("0482DEE1-7817-11CF-8A03-00AA006ECB65");
inline constexpr GUID kAnalogCaptureReference = guid("BBEFB6C8-2FC4-4139-BB8B-A58BBA724083");
inline constexpr GUID kVideoCategory = guid("6994AD05-93EF-11D0-A3CC-00A0C9223196");
inline constexpr GUID kCaptureCategory = guid("65E8773D-8F56-11D0-A3B9-00A0C9223196");
inline constexpr GUID kNameCapture = guid("FB6C4281-0353-11D1-905F-0000C0CC16BA");
inline constexpr GUID kNamePreview = guid("FB6C4282-0353-11D1-905F-0000C0CC16BA");
inline constexpr GUID kNameAnalogVideoIn = guid("FB6C4283-0353-11D1-905F-0000C0CC16BA");
inline constexpr GUID kNameVbi = guid("FB6C4284-0353-11D1-905F-0000C0CC16BA");
inline constexpr GUID kAudioPinName = guid("5582E658-E596-42B5-9DB3-541B27A2355F");
inline constexpr GUID kRoutingPinName = guid("5582E669-E596-42B5-9DB3-541B27A2355F");
inline constexpr GUID kAudioInCategory = guid("D28A580A-9B1F-4B0C-9C33-9BF0A8EA636B");
inline constexpr GUID kAudioInName = guid("7BB284BA-714D-493D-A101-B1B028E782BD");
inline constexpr GUID kCrossbarVideoMedium = guid("1587B92D-D545-4736-9F97-D0AD2CB69A0C");
inline constexpr GUID kCrossbarAudioMedium = guid("B74997A8-4E2E-4BBA-A2E4-F6277700F6E1");
constexpr ULONG kNtscM = 1;

// Minimum and maximum are equal throughout, so exactly one picture size and one frame interval are
// offered. The vertical step is half the height: 240 for a height of 480, and 6 for the 12 lines
// of the VBI range.
KsConfigCaps video_caps(int32_t w, int32_t h, int64_t interval) {
  KsConfigCaps c{};
  c.standard = kNtscM;
  c.input = c.minCrop = c.maxCrop = c.minOut = c.maxOut = {w, h};
  c.cropGranX = c.outGranX = w;
  c.cropGranY = c.outGranY = h / 2;
  c.cropAlignX = c.cropAlignY = 1;
  c.minInterval = c.maxInterval = interval;
  return c;
}

KsVideoRange2 video_range() {
  KsVideoRange2 r{};
  // The sizes depend on each other: 720 by 480 at two bytes per pixel is 691,200 bytes, and 30
  // such frames a second are 165,888,000 bits. Change the picture size and the sample size, bit
  // rates, rectangles and bitmap header must follow.
  r.range = {sizeof(KsVideoRange2), 0, 691200, 0, KSDATAFORMAT_TYPE_VIDEO, KSDATAFORMAT_SUBTYPE_UYVY, KSDATAFORMAT_SPECIFIER_VIDEOINFO2};
  r.flags = {1, 1, 0, 0};
  r.caps = video_caps(720, 480, kVideoFrameDuration);
  r.caps.guid = KSDATAFORMAT_SPECIFIER_VIDEOINFO2;
  r.caps.minBits = r.caps.maxBits = 165888000;
  r.header.source = r.header.target = {0, 0, 720, 480};
  r.header.bitRate = 165888000;
  r.header.timePerFrame = kVideoFrameDuration;
  r.header.interlace = 0x45;
  r.header.aspectX = 4;
  r.header.aspectY = 3;
  r.header.bmi = {40, 720, 480, 1, 16, 0x59565955, 691200, 0, 0, 0, 0};
  return r;
}

KsVbiRange vbi_range() {
  KsVbiRange r{};
  r.range = {sizeof(KsVbiRange), 0, kVbiBufferBytes, 0, KSDATAFORMAT_TYPE_VBI, KSDATAFORMAT_SUBTYPE_RAW8, KSDATAFORMAT_SPECIFIER_VBI};
  r.flags = {1, 0, 0, 0};
  r.caps = video_caps(1440, 12, kVbiFrameDuration);
  r.caps.guid = KSDATAFORMAT_SPECIFIER_VBI;
  // This header is more than an offer: vbi_header compares a client's header with it byte for
  // byte, so a change here changes which VBI formats are accepted.
  r.header = kDefaultVbiInfo;
  return r;
}

// The sample size of 4 is one frame of two 16-bit channels. The rate is both minimum and maximum,
// which is why kAudioRanges needs one entry for each supported rate instead of a single span.
KsAudioRange audio_range(uint32_t rate) {
  return {{sizeof(KsAudioRange), 0, 4, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}, 2, 16, 16, rate, rate};
}

const KsVideoRange2 kVideoRange = video_range();
const KsVbiRange kVbiRange = vbi_range();
const KsAudioRange kAudioRanges[] = {audio_range(44100), audio_range(32000), audio_range(48000)};
const KSDATARANGE* const kVideoRanges[] = {&kVideoRange.range};
const KSDATARANGE* const kVbiRanges[] = {&kVbiRange.range};
const KSDATARANGE* const kAudioRangeList[] = {&kAudioRanges[0].range, &kAudioRanges[1].range, &kAudioRanges[2].range};
const KSDATARANGE kRoutingRange = {sizeof(KSDATARANGE), 0, 0, 0, kAnalogAudioMajor, KSDATAFORMAT_SUBTYPE_NONE,
                                   KSDATAFORMAT_SPECIFIER_NONE};
const KSDATARANGE* const kRoutingRanges[] = {&kRoutingRange};
const KSDATARANGE kAnalogVideoInRange = {112, 0, 0, 0, kAnalogVideoMajor, KSDATAFORMAT_SUBTYPE_NONE,
                                         KSDATAFORMAT_SPECIFIER_NONE};
const KSDATARANGE* const kAnalogVideoInRanges[] = {&kAnalogVideoInRange};

// Video pins: a VideoInfo format of at least 152 bytes or a VideoInfo2 of at least 176.
NTSTATUS video_create(PKSPIN pin, PIRP) {
  HwDevice* dev = device_of_object(pin);
  const KSDATAFORMAT* f = pin->ConnectionFormat;
  if (!dev || !f) return STATUS_UNSUCCESSFUL;
  const bool v2 = f->Specifier == KSDATAFORMAT_SPECIFIER_VIDEOINFO2;
  if (!v2 && f->Specifier != KSDATAFORMAT_SPECIFIER_VIDEOINFO) return STATUS_UNSUCCESSFUL;
  // The minimum is the 64-byte KSDATAFORMAT plus the video header: 88 bytes make 152 and 112 make
  // 176. Below that the bitmap header would not lie completely inside the format.
  if (f->FormatSize < (v2 ? 176u : 152u)) return STATUS_UNSUCCESSFUL;
  // Stream headers on this pin have a FrameInfo behind them, so the frame's details travel with
  // it. Kernel streaming takes the extended size from here, and clients must allocate their
  // headers to match.
  pin->StreamHeaderSize = sizeof(KSSTREAM_HEADER) + sizeof(FrameInfo);
  return STATUS_SUCCESS;
}
NTSTATUS video_close(PKSPIN pin, PIRP) {
  HwDevice* dev = device_of_object(pin);
  // The capture and preview pins share this routine, and their kind follows from the pin number: 0
  // is capture and anything else preview. That relies on the order in which fill places the two
  // pins. The stride is reset only if a format change gave the pin its own.
  const int kind = pin->Id == 0 ? kPinVideo : kPinPreview;
  if (dev && dev->videoFormats[kind - kPinVideo].ownStride) ResetVideoStride(dev, kind);
  return STATUS_SUCCESS;
}
// VBI: a 112-byte VBI format (the header, then the 44-byte information header in 48) whose
// information header is the range's.
NTSTATUS vbi_header(PKSPIN pin, VbiInfoHeader* info) {
  // A wrong specifier or size fails as unsuccessful, while a well-formed header that differs from
  // the offered one gives STATUS_NO_MATCH. In that second case *info has already been filled, so
  // callers must go by the status.
  const KSDATAFORMAT* f = pin ? pin->ConnectionFormat : nullptr;
  if (!f || f->Specifier != KSDATAFORMAT_SPECIFIER_VBI || f->FormatSize != sizeof(KSDATAFORMAT) + 48)
    return STATUS_UNSUCCESSFUL;
  // The 48 bytes after the format hold a 44-byte header. Only the header is copied and compared;
  // the last four bytes are padding and may hold anything.
  std::memcpy(info, reinterpret_cast<const uint8_t*>(f) + sizeof(KSDATAFORMAT), sizeof *info);
  return std::memcmp(info, &kVbiRange.header, sizeof *info) ? STATUS_NO_MATCH : STATUS_SUCCESS;
}
NTSTATUS vbi_create(PKSPIN pin, PIRP) {
  HwDevice* dev = device_of_object(pin);
  VbiInfoHeader info;
  const NTSTATUS st = dev ? vbi_header(pin, &info) : STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(st)) return st;
  // Reached only with a header equal to the driver's own, so the device is not given values a
  // client made up.
  SetVbiInfo(dev, info);
  pin->StreamHeaderSize = sizeof(KSSTREAM_HEADER) + sizeof(VbiFrameInfo);
  return STATUS_SUCCESS;
}
// The audio pin's format and its rate come with its format routine, which also judges the
// format the pin is made with.
NTSTATUS routing_create(PKSPIN pin, PIRP) { return device_of_object(pin) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL; }

// ---- format changes (also the connection's own format, as the pin is made) ----

// Video pins: a VideoInfo format of at least 152 bytes or a VideoInfo2 of at least 176. Past
// stop only a top-down picture whose lines the device's stride takes (lines as long as the
// chip's at least) is taken, under the parser's deliveries that write by that stride. Stopped:
// the bitmap header lies inside the format and the picture fits its image size, which the
// pin's five frames then hold; the next acquire takes the picture from the format.
NTSTATUS video_format(PKSPIN pin, KSDATAFORMAT*, KSMULTIPLE_ITEM*, const KSDATARANGE*, const KSATTRIBUTE_LIST*) {
  HwDevice* dev = device_of_object(pin);
  const KSDATAFORMAT* f = pin ? pin->ConnectionFormat : nullptr;
  if (!dev || !f) return STATUS_UNSUCCESSFUL;
  const bool v2 = f->Specifier == KSDATAFORMAT_SPECIFIER_VIDEOINFO2;
  if (!v2 && f->Specifier != KSDATAFORMAT_SPECIFIER_VIDEOINFO) return STATUS_UNSUCCESSFUL;
  if (f->FormatSize < (v2 ? 176u : 152u)) return STATUS_UNSUCCESSFUL;
  // The bitmap header is the last member of both video headers, so its place is the end of the
  // header less its own size. With a 40-byte bitmap header that is 64 + 88 - 40 = 112 for the
  // first form and 64 + 112 - 40 = 136 for the second.
  const ULONG at = sizeof(KSDATAFORMAT) + (v2 ? sizeof(KsVideoInfo2) : sizeof(KsVideoInfo)) - sizeof(KsBitmapInfo);
  KsBitmapInfo b;
  std::memcpy(&b, reinterpret_cast<const uint8_t*>(f) + at, sizeof b);
  if (pin->DeviceState != KSSTATE_STOP) {
    // A negative height marks a top-down bitmap. A bottom-up picture or one without a positive
    // width is refused here, before the width is turned into an unsigned stride.
    if (b.height >= 0 || b.width <= 0) return STATUS_INVALID_DEVICE_STATE;
    // The lock spans the whole stride change, so a delivery sees either the old stride or the new
    // one. This path leaves the allocator framing alone, because the frames are already in use.
    std::lock_guard delivering(dev->parserDelivery);
    return SetVideoStride(dev, pin->Id == 0 ? kPinVideo : kPinPreview, ULONG(b.width)) ? STATUS_SUCCESS
                                                                                      : STATUS_INVALID_DEVICE_STATE;
  }
  // FormatSize was checked to be at least 152 or 176, so the subtraction leaves 40 or more and
  // cannot wrap around.
  if (b.size < sizeof(KsBitmapInfo) || b.size > f->FormatSize - at) return STATUS_UNSUCCESSFUL;
  // Both dimensions are widened before the absolute value, since the most negative 32-bit number
  // has no positive counterpart in 32 bits. The area is then capped at 32 bits, so multiplying by
  // the bit depth stays within 64. For 720 by 480 at 16 bits the picture needs 691,200 bytes.
  const uint64_t area = uint64_t(std::llabs(int64_t(b.width))) * uint64_t(std::llabs(int64_t(b.height)));
  if (area > 0xFFFFFFFFull || area * b.bits / 8 > b.image) return STATUS_UNSUCCESSFUL;
  return private_framing(pin, 5, b.image, kTag);
}
// VBI: the 112-byte VBI format whose information header is the range's, in five frames of
// its buffer size.
NTSTATUS vbi_format(PKSPIN pin, KSDATAFORMAT*, KSMULTIPLE_ITEM*, const KSDATARANGE*, const KSATTRIBUTE_LIST*) {
  // The header is judged by the same routine as at creation. Its buffer size can be trusted for
  // the framing only after that comparison, because by then it equals the driver's own value.
  VbiInfoHeader info;
  const NTSTATUS st = device_of_object(pin) ? vbi_header(pin, &info) : STATUS_UNSUCCESSFUL;
  return NT_SUCCESS(st) ? private_framing(pin, 5, info.BufferSize, kTag) : st;
}
// Audio, while stopped: a WaveFormatEx of 82 bytes and its extra bytes. Its rate is the
// device's, and the block that rate makes the size of the pin's five frames (a rate the card
// does not make gives none, so no frame is ever queued).
NTSTATUS audio_format(PKSPIN pin, KSDATAFORMAT*, KSMULTIPLE_ITEM*, const KSDATARANGE*, const KSATTRIBUTE_LIST*) {
  HwDevice* dev = device_of_object(pin);
  const KSDATAFORMAT* f = pin ? pin->ConnectionFormat : nullptr;
  if (!dev || !f) return STATUS_UNSUCCESSFUL;
  if (pin->DeviceState != KSSTATE_STOP || f->Specifier != KSDATAFORMAT_SPECIFIER_WAVEFORMATEX || f->FormatSize < 82)
    return STATUS_NO_MATCH;
  const uint8_t* w = reinterpret_cast<const uint8_t*>(f) + sizeof(KSDATAFORMAT);
  uint16_t extra;
  uint32_t rate;
  // In a WaveFormatEx the sample rate lies at byte 4 and the count of extra bytes at 16. The
  // structure takes 18 bytes, which with the 64 of the format makes the 82 tested above.
  std::memcpy(&rate, w + 4, 4);
  std::memcpy(&extra, w + 16, 2);
  // The declared extra bytes must account for the exact length: no extra bytes means 82, and 22 of
  // them mean 104. A format that is longer or shorter than it claims is turned down.
  if (f->FormatSize != 82u + extra) return STATUS_NO_MATCH;
  // Must come before the framing, because MinimumFrame takes the device rather than a rate and
  // sizes the audio block by it. The rate belongs to the device, not to the pin.
  dev->sampleRate = rate;
  return private_framing(pin, 5, MinimumFrame(dev, kPinAudio), kTag);
}

NTSTATUS video_state(PKSPIN pin, KSSTATE to, KSSTATE from) { return pin_state(kPinVideo, pin, to, from); }
NTSTATUS video_process(PKSPIN pin) { return process(kPinVideo, pin); }
NTSTATUS preview_state(PKSPIN pin, KSSTATE to, KSSTATE from) { return pin_state(kPinPreview, pin, to, from); }
NTSTATUS preview_process(PKSPIN pin) { return process(kPinPreview, pin); }
NTSTATUS vbi_state(PKSPIN pin, KSSTATE to, KSSTATE from) { return pin_state(kPinVbi, pin, to, from); }
NTSTATUS vbi_process(PKSPIN pin) { return process(kPinVbi, pin); }
NTSTATUS audio_state(PKSPIN pin, KSSTATE to, KSSTATE from) { return pin_state(kPinAudio, pin, to, from); }
NTSTATUS audio_process(PKSPIN pin) { return process(kPinAudio, pin); }
NTSTATUS routing_state(PKSPIN pin, KSSTATE to, KSSTATE from) { return pin_state(kPinRouting, pin, to, from); }

// The analog video input: the crossbar's side writes a tuner change (a 16-byte record) at each
// tune. Every frame is taken and completed; one of another size is refused.
NTSTATUS analog_in_process(PKSPIN pin) {
  HwDevice* dev = device_of_object(pin);
  if (!dev) return STATUS_UNSUCCESSFUL;
  NTSTATUS result = STATUS_SUCCESS;
  // The loop locks the frame at the leading edge, uses it and advances until none is left. A
  // malformed frame sets the failing result but is still advanced over, so it cannot block the
  // frames queued behind it.
  for (PKSSTREAM_POINTER lead = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED); lead;
       lead = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED)) {
    const KSSTREAM_HEADER* h = lead->StreamHeader;
    // The frame must be exactly one record long by its header, must be filled that far, and must
    // have that many bytes left at the current position. The copy below depends on the last of
    // these, and the first two keep out records of another layout.
    if (h && h->FrameExtent == sizeof(TunerChangeInfo) && h->DataUsed >= sizeof(TunerChangeInfo) &&
        lead->OffsetIn.Data && lead->OffsetIn.Remaining >= sizeof(TunerChangeInfo)) {
      TunerChangeInfo change;
      std::memcpy(&change, lead->OffsetIn.Data, sizeof change);
      NoteTunerChange(dev, change);
    } else {
      result = STATUS_UNSUCCESSFUL;
    }
    // The last frame leaves no leading edge: not ready counts as done.
    if (!NT_SUCCESS(KsStreamPointerAdvance(lead))) break;
  }
  return result;
}
// A writer that goes in the middle of a tune leaves no mute behind.
NTSTATUS analog_in_close(PKSPIN pin, PIRP) {
  // The exchange reads and clears the flag in one step, so an interrupted tune is cleaned up once.
  // The volume is applied again only when a tune was in progress; an ordinary close leaves the
  // audio alone.
  if (HwDevice* dev = device_of_object(pin); dev && dev->tuning.exchange(false)) ApplyVolume(dev);
  return STATUS_SUCCESS;
}
const KSPIN_DISPATCH kAnalogInDispatch = {nullptr, analog_in_close, analog_in_process, nullptr, nullptr,
                                          nullptr, nullptr,         nullptr,           nullptr, nullptr};

// The two picture pins share creation, closing and format handling, which tell them apart by pin
// number. State and process need separate entries, because there the wrapper supplies the kind.
const KSPIN_DISPATCH kVideoDispatch = {video_create, video_close, video_process, nullptr, video_format,
                                       video_state,  nullptr,     nullptr,       nullptr, nullptr};
const KSPIN_DISPATCH kPreviewDispatch = {video_create,  video_close, preview_process, nullptr, video_format,
                                         preview_state, nullptr,     nullptr,         nullptr, nullptr};
const KSPIN_DISPATCH kVbiDispatch = {vbi_create, nullptr, vbi_process, nullptr, vbi_format,
                                     vbi_state,  nullptr, nullptr,     nullptr, nullptr};
const KSPIN_DISPATCH kAudioDispatch = {routing_create, nullptr, audio_process, nullptr, audio_format,
                                       audio_state,  nullptr, nullptr,       nullptr, nullptr};
const KSPIN_DISPATCH kRoutingDispatch = {routing_create, nullptr, nullptr, nullptr, nullptr,
                                         routing_state,  nullptr, nullptr, nullptr, nullptr};
const GUID kAnalogCaptureCategories[] = {kVideoCategory, kCaptureCategory};
constexpr ULONG kCapturePinFlags = KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING | KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY;
// The capture outputs' framing (a format change gives a pin its own copy).
constexpr KSALLOCATOR_FRAMING_EX kCaptureFraming =
    framing(5, 0, 0xFFFFFFFF, 1, kFramingPreferencesOnly | kFramingInPlaceModifier);

// ---- crossbar: the video inputs (tuner, composite, S-video), their audio, two outputs ----

inline constexpr GUID KSPROPSETID_VIDCAP_CROSSBAR = guid("6A2E0640-28E4-11D0-A18C-00A0C9118956");
inline constexpr GUID kCrossbarReference = guid("ED97D48D-E41E-11D5-9964-00E098172B75");
inline constexpr GUID kCrossbarCategory = guid("A799A801-A46D-11D0-A18C-00A02401DCD4");
inline constexpr GUID kTunerVideoMedium = guid("5CBF4997-39D2-4C5F-B85F-628FAC6AAC39");
inline constexpr GUID kTvAudioOutMedium = guid("09BB3C76-7218-4299-971D-C3C7006F151B");
using drvcommon::vidcap::kCrossbarInputs;
using drvcommon::vidcap::kCrossbarOutputs;
using drvcommon::vidcap::kCrossbarPinCategories;
using drvcommon::vidcap::kCrossbarPinNames;
using drvcommon::vidcap::put_medium;
using drvcommon::vidcap::put_word;
using drvcommon::vidcap::word_at;
// dev->audioInput counts the audio inputs from 0 to 2, so 3 is the first value that names none.
// The crossbar pins for the same inputs are 3 to 5, which is why the routing code adds and
// subtracts 3.
constexpr ULONG kNoAudio = 3;

// The caller's process: a user-mode opener's, else the kernel's.
uint32_t caller_process(PIRP irp) {
  // The counterpart of process_of for property requests, which have no pin to ask. A kernel-mode
  // opener, or a request without a file object, counts as process 4, so the result can be compared
  // with the owner a pin recorded.
  PIO_STACK_LOCATION sl = irp ? IoGetCurrentIrpStackLocation(irp) : nullptr;
  const uint32_t p = sl && sl->FileObject && sl->FileObject->mode == UserMode ? sl->FileObject->requester : 0;
  return p ? p : kKernelProcess;
}

// A set request of a device another process owns is refused.
bool owner_allows(HwDevice* dev, PIRP irp) {
  // With owner 0 anyone may change settings. Otherwise the requester must be the process whose pin
  // claimed the device: with 1200 as owner, a request from 1200 passes and a kernel-side one,
  // counted as 4, is refused.
  KIRQL old;
  KeAcquireSpinLock(&dev->ownerLock, &old);
  const uint32_t owner = dev->owner;
  KeReleaseSpinLock(&dev->ownerLock, old);
  return !owner || owner == caller_process(irp);
}

HwDevice* filter_device(PIRP irp) {
  PKSFILTER f = KsGetFilterFromIrp(irp);
  return f ? device_of_object(f) : nullptr;
}

NTSTATUS crossbar_caps(PIRP irp, KSIDENTIFIER*, void* data) {
  if (!filter_device(irp) || !data) return STATUS_UNSUCCESSFUL;
  drvcommon::vidcap::crossbar_caps(data);
  return STATUS_SUCCESS;
}

// Pin information: the direction (1 in, 2 out), the index, then in the answer the type, the
// related pin and the medium (set, id = the instance number, flags).
NTSTATUS crossbar_pin_info(PIRP irp, KSIDENTIFIER* p, void* data) {
  HwDevice* dev = filter_device(irp);
  if (!dev || !p || !data) return STATUS_UNSUCCESSFUL;
  // Input 0 and input 3 are fed from the board's own tuner and TV audio filters and carry their
  // mediums; the other inputs are outside connectors with the standard medium. The same assignment
  // is made again in fill for the real pins, and the two have to agree for a graph builder to find
  // the connections.
  const auto in = [](ULONG i) { return i == 0 ? kTunerVideoMedium : i == 3 ? kTvAudioOutMedium : KSMEDIUMSETID_Standard; };
  const auto out = [](ULONG i) { return i == 0 ? kCrossbarVideoMedium : kCrossbarAudioMedium; };
  return drvcommon::vidcap::pin_info(word_at(p, 24), word_at(p, 28), dev->instance, data, in, out) ? STATUS_SUCCESS
                                                                                                   : STATUS_UNSUCCESSFUL;
}

NTSTATUS crossbar_can_route(PIRP irp, KSIDENTIFIER* p, void* data) {
  if (!filter_device(irp) || !p || !data) return STATUS_UNSUCCESSFUL;
  put_word(data, 32, drvcommon::vidcap::can_route(word_at(p, 24), word_at(p, 28)) ? 1 : 0);
  return STATUS_SUCCESS;
}

NTSTATUS crossbar_route_get(PIRP irp, KSIDENTIFIER* p, void* data) {
  HwDevice* dev = filter_device(irp);
  if (!dev || !p || !data) return STATUS_UNSUCCESSFUL;
  const ULONG output = word_at(p, 28);
  ULONG input = 0;
  if (output == 0)
    input = dev->videoInput;
  else
    input = dev->audioInput == kNoAudio ? 0xFFFFFFFF : dev->audioInput + 3;
  put_word(data, 24, input);
  put_word(data, 28, output);
  return STATUS_SUCCESS;
}

// Three requests are taken: no audio input for output 1, inputs 0 to 2 for output 0, and inputs
// from 3 up for output 1. Any other pairing is not an error; the request succeeds and the word at
// 32 says 0. A refusal by status means a bad request or another owner.
NTSTATUS crossbar_route_set(PIRP irp, KSIDENTIFIER* p, void* data) {
  HwDevice* dev = filter_device(irp);
  if (!dev || !p || !data) return STATUS_UNSUCCESSFUL;
  if (!owner_allows(dev, irp)) return STATUS_UNSUCCESSFUL;
  const ULONG input = word_at(p, 24), output = word_at(p, 28);
  bool taken = true;
  if (input == 0xFFFFFFFF && output == 1) {
    dev->audioInput = kNoAudio;
  } else if (input < 3 && output == 0) {
    dev->videoInput = input == 1 ? kInputComposite : input == 2 ? kInputSVideo : kInputTuner;
    // The choice is stored in any case, but the hardware is switched only in analog reception.
    // Returning to the tuner input also retunes, whereas composite and S-video need no tuner.
    if (dev->reception == kReceptionAnalog) {
      SelectVideoInput(dev);
      if (dev->videoInput == kInputTuner) TuneAnalog(dev);
    }
  } else if (input >= 3 && input < kCrossbarInputs && output == 1) {
    dev->audioInput = input - 3;
    if (dev->reception == kReceptionAnalog) SelectVideoInput(dev);
  } else {
    taken = false;
  }
  put_word(data, 32, taken ? 1 : 0);
  return STATUS_SUCCESS;
}

constexpr auto kCrossbarItems = drvcommon::vidcap::crossbar_items(crossbar_caps, crossbar_pin_info, crossbar_can_route,
                                                                   crossbar_route_get, crossbar_route_set);
const KSPROPERTY_SET kCrossbarSets[] = {
    {&KSPROPSETID_VIDCAP_CROSSBAR, ULONG(kCrossbarItems.size()), kCrossbarItems.data(), 0, nullptr}};
const KSAUTOMATION_TABLE kCrossbarAutomation = {std::size(kCrossbarSets), sizeof(KSPROPERTY_ITEM), kCrossbarSets,
                                                0, 0, nullptr, 0, 0, nullptr};
const GUID kCrossbarCategories[] = {kCrossbarCategory};
using drvcommon::vidcap::kCrossbarConnections;

// ---- the analog capture filter's video decoder set ----

inline constexpr GUID KSPROPSETID_VIDCAP_VIDEODECODER = guid("C6E13350-30AC-11D0-A18C-00A0C9118956");

NTSTATUS decoder_caps(PIRP irp, KSIDENTIFIER*, void* data) {
  if (!filter_device(irp) || !data) return STATUS_UNSUCCESSFUL;
  // The answers begin at byte 24 because the data record repeats the 24-byte property head. The
  // other video capture handlers here use the same offsets from the start of the record.
  put_word(data, 24, kNtscM);
  put_word(data, 28, 4);  // can indicate lock
  put_word(data, 32, 10);
  put_word(data, 36, 6);
  return STATUS_SUCCESS;
}
// The analog video standard, as the TV tuner and the video decoder both answer it.
NTSTATUS analog_standard_get(PIRP irp, KSIDENTIFIER*, void* data) {
  HwDevice* dev = filter_device(irp);
  if (!dev || !data) return STATUS_UNSUCCESSFUL;
  put_word(data, 24, dev->analogStandard);
  return STATUS_SUCCESS;
}
NTSTATUS decoder_standard_set(PIRP irp, KSIDENTIFIER*, void* data) {
  HwDevice* dev = filter_device(irp);
  if (!dev || !data || !owner_allows(dev, irp)) return STATUS_UNSUCCESSFUL;
  dev->analogStandard = word_at(data, 24);
  return STATUS_SUCCESS;
}
NTSTATUS decoder_status(PIRP irp, KSIDENTIFIER*, void* data) {
  HwDevice* dev = filter_device(irp);
  if (!dev || !data) return STATUS_UNSUCCESSFUL;
  put_word(data, 24, 525);
  put_word(data, 28, TestLock(dev) ? 1 : 0);
  return STATUS_SUCCESS;
}
NTSTATUS decoder_register(PIRP irp, KSIDENTIFIER*, void* data) {
  HwDevice* dev = filter_device(irp);
  if (!dev || !data) return STATUS_UNSUCCESSFUL;
  *static_cast<uint8_t*>(data) = ReadChipRegister(dev, 0x02);
  return STATUS_SUCCESS;
}
const KSPROPERTY_ITEM kDecoderItems[] = {
    {0, decoder_caps, 24, 40, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {1, analog_standard_get, 24, 32, decoder_standard_set, nullptr, 0, nullptr, nullptr, 0},
    {2, decoder_status, 24, 32, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {5, decoder_register, 24, 4, nullptr, nullptr, 0, nullptr, nullptr, 0}};
// The video processing amplifier: five picture values with their ranges.
inline constexpr GUID KSPROPSETID_VIDCAP_VIDEOPROCAMP = guid("C6E13360-30AC-11D0-A18C-00A0C9118956");
// The rows are indexed by property id, lowest value first. Rows 1 and 3 are the unsigned ones, and
// procamp_get names the same two ids, so the table and that test must be changed together.
constexpr LONG kProcampRange[5][2] = {{-128, 127}, {0, 255}, {-128, 127}, {0, 255}, {-5, 7}};
constexpr ULONG kProcampManual = 2;

NTSTATUS procamp_get(PIRP irp, KSIDENTIFIER* p, void* data) {
  HwDevice* dev = filter_device(irp);
  if (!dev || !p || !data || p->Id >= 5) return STATUS_UNSUCCESSFUL;
  // The five values are stored as signed bytes. A contrast of 200 is held as -56 and has to be
  // read through an unsigned byte to come back as 200; brightness at -56 really is -56.
  const int8_t raw = dev->picture[p->Id];
  // Contrast and saturation are unsigned values.
  const LONG v = p->Id == 1 || p->Id == 3 ? LONG(uint8_t(raw)) : LONG(raw);
  put_word(data, 24, ULONG(v));
  put_word(data, 28, kProcampManual);
  return STATUS_SUCCESS;
}
NTSTATUS procamp_set(PIRP irp, KSIDENTIFIER* p, void* data) {
  HwDevice* dev = filter_device(irp);
  if (!dev || !p || !data || p->Id >= 5 || !owner_allows(dev, irp)) return STATUS_UNSUCCESSFUL;
  const LONG v = LONG(word_at(data, 24));
  // The range is tested on the full 32-bit value, before it is narrowed to a byte. A request of
  // 300 is refused here instead of being stored as 44. The id was limited to 0 to 4 above, which
  // guards this table and the picture array.
  if (v < kProcampRange[p->Id][0] || v > kProcampRange[p->Id][1]) return STATUS_UNSUCCESSFUL;
  dev->picture[p->Id] = int8_t(uint8_t(v));
  WritePictureValue(dev, p->Id);
  return STATUS_SUCCESS;
}

// The capture audio set: the engine's volume for every board, in steps of 64.
inline constexpr GUID KSPROPSETID_VelmoAudioAtten = guid("C44A1A10-0A37-11D2-8328-006097BA83AB");
constexpr ULONG kVolumeRegister = 0x320594, kVolumeCommand = 0x30000005, kMaxVolumeSteps = 64;

NTSTATUS volume_get(PIRP irp, KSIDENTIFIER* p, void* data) {
  HwDevice* dev = filter_device(irp);
  if (!dev || !p || !data) return STATUS_UNSUCCESSFUL;
  // The inverse of volume_set: 4095 reads as 64 and 63 as 1, while 0 gives 1 / 64, which rounds
  // down to 0. A request for another register succeeds and leaves the buffer as it came.
  if (word_at(p, 28) == kVolumeRegister) put_word(data, 32, (dev->audioVolume + 1) / 64);
  return STATUS_SUCCESS;
}
NTSTATUS volume_set(PIRP irp, KSIDENTIFIER* p, void* data) {
  HwDevice* dev = filter_device(irp);
  if (!dev || !p || !data) return STATUS_UNSUCCESSFUL;
  // The set serves one command for one register. Other combinations are accepted without effect,
  // so a client that sends further commands of this set is not stopped by an error.
  if (word_at(p, 24) != kVolumeCommand || word_at(p, 28) != kVolumeRegister) return STATUS_SUCCESS;
  // 64 steps of 64 fill the 12 bits; a larger value is held at the top rather than wrapping.
  const ULONG steps = std::min(word_at(data, 32), kMaxVolumeSteps);
  // Subtracting one keeps the top step within 12 bits: 64 steps give 4095 rather than 4096, and
  // one step gives 63. Zero is treated apart, since the subtraction would wrap around to a huge
  // value.
  dev->audioVolume = steps ? steps * 64 - 1 : 0;
  ApplyVolume(dev);
  return STATUS_SUCCESS;
}

const KSPROPERTY_ITEM kProcampItems[] = {
    {0, procamp_get, 24, 32, procamp_set, nullptr, 0, nullptr, nullptr, 0},
    {1, procamp_get, 24, 32, procamp_set, nullptr, 0, nullptr, nullptr, 0},
    {2, procamp_get, 24, 32, procamp_set, nullptr, 0, nullptr, nullptr, 0},
    {3, procamp_get, 24, 32, procamp_set, nullptr, 0, nullptr, nullptr, 0},
    {4, procamp_get, 24, 32, procamp_set, nullptr, 0, nullptr, nullptr, 0}};
const KSPROPERTY_ITEM kVolumeItems[] = {{6, volume_get, 40, 40, volume_set, nullptr, 0, nullptr, nullptr, 0}};
const KSPROPERTY_SET kAnalogCaptureSets[] = {
    {&KSPROPSETID_VIDCAP_VIDEODECODER, std::size(kDecoderItems), kDecoderItems, 0, nullptr},
    {&KSPROPSETID_VIDCAP_VIDEOPROCAMP, std::size(kProcampItems), kProcampItems, 0, nullptr},
    {&KSPROPSETID_VelmoAudioAtten, std::size(kVolumeItems), kVolumeItems, 0, nullptr}};
const KSAUTOMATION_TABLE kAnalogCaptureAutomation = {std::size(kAnalogCaptureSets), sizeof(KSPROPERTY_ITEM),
                                                     kAnalogCaptureSets, 0, 0, nullptr, 0, 0, nullptr};

// ---- TV tuner: the analog picture carrier, its standard and mode ----

inline constexpr GUID KSPROPSETID_TUNER = guid("6A2E0605-28E4-11D0-A18C-00A0C9118956");
inline constexpr GUID kTvTunerReference = guid("62B08A3F-335E-4B30-90F9-2BA47EF9EC2E");
inline constexpr GUID kTvTunerCategory = guid("A799A800-A46D-11D0-A18C-00A02401DCD4");
inline constexpr GUID kTunerAudioMedium = guid("A07E09C1-9629-46EF-945E-F94BAE1D6BAC");
constexpr ULONG kModeTv = 1, kModeRadio = 2, kMinAnalogHz = 48000000, kMaxAnalogHz = 1000000000;

NTSTATUS tuner_caps(PIRP irp, KSIDENTIFIER*, void* data) {
  HwDevice* dev = filter_device(irp);
  if (!dev || !data) return STATUS_UNSUCCESSFUL;
  if (dev->ChipModel == 1 || dev->ChipModel == 2) put_word(data, 24, kModeTv);
  // A medium takes 24 bytes, a GUID and two words, so the first fills bytes 28 to 51 and the
  // second begins at 52. They must equal the ones fill puts on the tuner's pins, instance number
  // included, or clients could not match the description with the pins.
  put_medium(data, 28, kTunerVideoMedium, dev->instance);
  put_medium(data, 52, kTunerAudioMedium, dev->instance);
  return STATUS_SUCCESS;
}
NTSTATUS tuner_mode_caps(PIRP irp, KSIDENTIFIER*, void* data) {
  if (!filter_device(irp) || !data) return STATUS_UNSUCCESSFUL;
  // The mode is input and output in one record: the caller names it at byte 24, and the limits of
  // that mode are written behind it. Television spans 48 to 1000 MHz and radio 87 to 108 MHz.
  const ULONG mode = word_at(data, 24);
  if (mode != kModeTv && mode != kModeRadio) return STATUS_UNSUCCESSFUL;
  const bool tv = mode == kModeTv;
  put_word(data, 28, tv ? kNtscM : 0);
  put_word(data, 32, tv ? kMinAnalogHz : 87000000);
  put_word(data, 36, tv ? kMaxAnalogHz : 108000000);
  put_word(data, 40, 50000);  // granularity
  put_word(data, 44, 1);      // inputs
  put_word(data, 48, tv ? 500 : 10);
  put_word(data, 52, 4);  // the driver tunes
  return STATUS_SUCCESS;
}
NTSTATUS tuner_mode_get(PIRP irp, KSIDENTIFIER*, void* data) {
  HwDevice* dev = filter_device(irp);
  if (!dev || !data) return STATUS_UNSUCCESSFUL;
  put_word(data, 24, dev->radio ? kModeRadio : kModeTv);
  return STATUS_SUCCESS;
}
NTSTATUS tuner_mode_set(PIRP irp, KSIDENTIFIER*, void* data) {
  HwDevice* dev = filter_device(irp);
  if (!dev || !data) return STATUS_UNSUCCESSFUL;
  const ULONG mode = word_at(data, 24);
  if (mode != kModeTv && mode != kModeRadio) return STATUS_UNSUCCESSFUL;
  dev->radio = mode == kModeRadio;
  return STATUS_SUCCESS;
}
NTSTATUS tuner_standard_set(PIRP irp, KSIDENTIFIER*, void* data) {
  HwDevice* dev = filter_device(irp);
  if (!dev || !data || !owner_allows(dev, irp)) return STATUS_UNSUCCESSFUL;
  const ULONG standard = word_at(data, 24);
  // One bit is tested, not equality. A mask that contains it together with other standards is
  // accepted and stored whole: 3 stays 3.
  if (!(standard & kNtscM)) return STATUS_UNSUCCESSFUL;  // the supported standards
  dev->analogStandard = standard;
  return STATUS_SUCCESS;
}
NTSTATUS tuner_frequency_get(PIRP irp, KSIDENTIFIER*, void* data) {
  HwDevice* dev = filter_device(irp);
  if (!dev || !data) return STATUS_UNSUCCESSFUL;
  put_word(data, 24, dev->analogFrequency);
  put_word(data, 28, dev->analogFrequency);
  put_word(data, 32, dev->tuningFlags);
  put_word(data, 44, dev->analogChannel);
  put_word(data, 48, dev->countryCode);
  return STATUS_SUCCESS;
}
NTSTATUS tuner_frequency_set(PIRP irp, KSIDENTIFIER*, void* data) {
  HwDevice* dev = filter_device(irp);
  if (!dev || !data || !owner_allows(dev, irp)) return STATUS_UNSUCCESSFUL;
  const ULONG hz = word_at(data, 24);
  // The range is checked before the first field is stored, so a rejected request leaves the
  // channel, country, frequency and flags of the last good tune in place.
  if (hz < kMinAnalogHz || hz > kMaxAnalogHz) return STATUS_UNSUCCESSFUL;
  dev->analogChannel = word_at(data, 44);
  dev->countryCode = word_at(data, 48);
  dev->analogFrequency = hz;
  dev->tuningFlags = word_at(data, 32);
  // Outside analog reception the values are only remembered. They are used by a later TuneAnalog,
  // for example when crossbar_route_set selects the tuner input again.
  if (dev->reception == kReceptionAnalog) TuneAnalog(dev);
  return STATUS_SUCCESS;
}
NTSTATUS tuner_input_get(PIRP irp, KSIDENTIFIER*, void* data) {
  if (!filter_device(irp) || !data) return STATUS_UNSUCCESSFUL;
  put_word(data, 24, 0);
  return STATUS_SUCCESS;
}
NTSTATUS tuner_input_set(PIRP irp, KSIDENTIFIER*, void* data) {
  HwDevice* dev = filter_device(irp);
  if (!dev || !data || !owner_allows(dev, irp)) return STATUS_UNSUCCESSFUL;
  return word_at(data, 24) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
NTSTATUS tuner_status(PIRP irp, KSIDENTIFIER*, void* data) {
  HwDevice* dev = filter_device(irp);
  if (!dev || !data) return STATUS_UNSUCCESSFUL;
  put_word(data, 24, dev->analogFrequency);
  if (dev->radio) {
    const bool present = dev->signalPresent != 0;
    put_word(data, 28, present ? 0 : 2);
    put_word(data, 32, present ? 100 : 0);
  }
  put_word(data, 36, 0);
  return STATUS_SUCCESS;
}
// ---- TV tuner: the custom tuner set (EEPROM, chip registers, raw I2C, capabilities) ----

namespace custom = drvcommon::custom;
// The record: the 24-byte property head, the sub-code and status word, then the id's fields.
constexpr size_t kCustomSub = 24, kCustomStatus = 28;
// The offset is a single byte at 32, the count a 16-bit value at 34, and the data area covers
// bytes 36 to 47. The 12-byte area, not the EEPROM, is what limits one request.
constexpr size_t kEepromOffset = 32, kEepromCount = 34, kEepromData = 36, kEepromArea = 12;
constexpr size_t kRegisterNumber = 32, kRegisterLength = 34, kRegisterValue = 36;
constexpr size_t kCapabilityWord = 36;
constexpr size_t kI2cAddressAt = 32, kI2cSubAt = 36, kI2cCountAt = 40, kI2cDataAt = 44, kI2cArea = 12, kI2cMaxCount = 8;
constexpr uint8_t kEepromAddress = 0xA0, kEepromWriteEnable = 0x20;  // chip register 0xE0 bit 5
constexpr ULONG kCountOffRemote = 0xFFFF;

// Assembles the value from single bytes, low byte first, so the field needs no alignment: 0x34
// followed by 0x12 reads as 0x1234. put_half writes the same order.
uint16_t half_at(const uint8_t* p, size_t at) { return uint16_t(p[at] | p[at + 1] << 8); }
void put_half(uint8_t* p, size_t at, uint16_t v) {
  p[at] = uint8_t(v);
  p[at + 1] = uint8_t(v >> 8);
}

// The I2C master for one request: taken while no other request drives it.
class I2cClaim {
 public:
  explicit I2cClaim(HwDevice* dev) : dev_(dev) {
    LONG idle = 0;
    // The claim does not wait. It succeeds only by changing 0 to 1 in one atomic step, and a
    // second request that finds 1 goes on with held_ false and must answer as busy. Keep the
    // object alive until the last transfer of the request.
    held_ = dev->i2cInUse.compare_exchange_strong(idle, 1);
  }
  ~I2cClaim() {
    // Only the holder clears the flag. If a refused claim cleared it too, it would free the bus in
    // the middle of the other request's transfer.
    if (held_) dev_->i2cInUse = 0;
  }
  explicit operator bool() const { return held_; }

 private:
  HwDevice* dev_;
  bool held_ = false;
};

// `count` bytes from `address` in transfers of at most seven; an I2C result other than 0 stops.
int i2c_read_bytes(HwDevice* dev, uint8_t address, uint8_t* out, ULONG count) {
  // Twelve bytes are read as seven and then five. The transfers name no position, so a register
  // device has to continue where the previous read stopped. On an error the bytes already read
  // remain in the buffer and the error code goes back.
  for (ULONG done = 0; done < count;) {
    const ULONG n = std::min<ULONG>(count - done, kI2cChunk);
    if (const int rc = I2cRead(dev, address, out + done, n)) return rc;
    done += n;
  }
  return kI2cOk;
}

NTSTATUS bus_result(int rc) { return rc == kI2cOk ? STATUS_SUCCESS : custom::kStatusBusError; }

NTSTATUS custom_eeprom(HwDevice* dev, PIRP irp, const uint8_t* in, uint8_t* out) {
  const ULONG sub = word_at(in, kCustomSub);
  // The status word is written before the checks, so requests refused below carry it as well. The
  // caller has to look at the returned status to learn whether a transfer took place.
  put_word(out, kCustomStatus, custom::kStatusRan);
  if (sub != 240 && sub != 241) return STATUS_UNSUCCESSFUL;
  const uint8_t offset = in[kEepromOffset];
  const ULONG count = half_at(in, kEepromCount);
  // The data area holds 12 bytes; the EEPROM 256.
  if (!count || count > kEepromArea || offset + count > 256) return STATUS_INVALID_PARAMETER;
  // Reading is open to any caller, but a write changes the board's stored data and needs a
  // privileged one. The test comes before the bus is claimed, so a refused caller does not disturb
  // other requests.
  if (sub == 241 && !ks::requester_privileged(irp)) return STATUS_ACCESS_DENIED;
  I2cClaim claim(dev);
  if (!claim) return STATUS_DEVICE_BUSY;
  if (sub == 240) {
    // A one-byte write sets the EEPROM's read position and the reads then continue from there.
    // Both belong to one claim; another request between them could move the position.
    int rc = I2cWrite(dev, kEepromAddress, &offset, 1);
    if (rc == kI2cOk) rc = i2c_read_bytes(dev, kEepromAddress, out + kEepromData, count);
    return bus_result(rc);
  }
  // The write protection is off for the one transfer of the offset and the data.
  uint8_t frame[1 + kEepromArea];
  frame[0] = offset;
  std::memcpy(frame + 1, in + kEepromData, count);
  const uint8_t e0 = ReadChipRegister(dev, 0xE0);
  WriteChipRegister(dev, 0xE0, uint8_t(e0 | kEepromWriteEnable));
  const int rc = I2cWrite(dev, kEepromAddress, frame, count + 1);
  // The register is read again instead of restoring the earlier value, because 0xE0 also holds the
  // remote receiver's enable bit, which may have changed during the transfer. This runs before the
  // result is looked at, so a failed write also ends with the protection on.
  WriteChipRegister(dev, 0xE0, uint8_t(ReadChipRegister(dev, 0xE0) & ~kEepromWriteEnable));
  return bus_result(rc);
}

NTSTATUS custom_register(HwDevice* dev, PIRP irp, const uint8_t* in, uint8_t* out) {
  const ULONG sub = word_at(in, kCustomSub);
  const ULONG reg = half_at(in, kRegisterNumber);
  put_word(out, kCustomStatus, custom::kStatusRan);
  switch (sub) {
    case 244: out[kRegisterValue] = ReadChipRegister(dev, reg); break;
    case 245:
      // A write reaches the chip directly: privileged requesters only.
      if (!ks::requester_privileged(irp)) return STATUS_ACCESS_DENIED;
      WriteChipRegister(dev, reg, in[kRegisterValue]);
      break;
    // This sub-code and the next answer without a register number. They also write a length of 4,
    // while the plain register read leaves the caller's length field as it was.
    case 255:
      put_word(out, kRegisterValue, 0x2937);
      put_half(out, kRegisterLength, 4);
      break;
    case 256:
      out[kRegisterValue] = TestLock(dev) ? 1 : 0;
      put_half(out, kRegisterLength, 4);
      break;
    default: break;
  }
  return STATUS_SUCCESS;
}

NTSTATUS custom_i2c(HwDevice* dev, PIRP irp, const uint8_t* in, uint8_t* out) {
  const ULONG sub = word_at(in, kCustomSub);
  // Sub-codes 248 and 249 read and write directly; 250 and 251 do the same after sending a
  // sub-address. Anything else clears the status word, in contrast to the EEPROM request, which
  // reports that it ran even for an unknown sub-code.
  if (sub < 248 || sub > 251) {
    put_word(out, kCustomStatus, 0);
    return STATUS_UNSUCCESSFUL;
  }
  put_word(out, kCustomStatus, custom::kStatusRan);
  const uint8_t address = in[kI2cAddressAt], subAddress = in[kI2cSubAt];
  // A larger count is cut to 8 instead of being refused, so a caller who asks for 20 bytes gets 8
  // and no error. The limit keeps the copy within the 12-byte data area and within the frame built
  // below.
  const ULONG count = std::min<ULONG>(half_at(in, kI2cCountAt), kI2cMaxCount);
  const bool writes = sub == 249 || sub == 251;
  if (writes && !ks::requester_privileged(irp)) return STATUS_ACCESS_DENIED;
  // The board's virtual device answers its one question without the bus.
  if (sub == 250 && address == 0xFF) {
    if (subAddress == 254) out[kI2cDataAt] = 2;
    return STATUS_SUCCESS;
  }
  if (!count) return STATUS_SUCCESS;
  I2cClaim claim(dev);
  if (!claim) return STATUS_DEVICE_BUSY;
  int rc = kI2cOk;
  switch (sub) {
    case 248: rc = i2c_read_bytes(dev, address, out + kI2cDataAt, count); break;
    case 249: rc = I2cWrite(dev, address, in + kI2cDataAt, count); break;
    case 250:
      rc = I2cWrite(dev, address, &subAddress, 1);
      if (rc == kI2cOk) rc = i2c_read_bytes(dev, address, out + kI2cDataAt, count);
      break;
    default: {
      // The sub-address and the data must go out in a single transfer, so they are joined first.
      // With at most 8 data bytes, 9 of the 13 are used.
      uint8_t frame[1 + kI2cArea];
      frame[0] = subAddress;
      std::memcpy(frame + 1, in + kI2cDataAt, count);
      rc = I2cWrite(dev, address, frame, count + 1);
      break;
    }
  }
  return bus_result(rc);
}

// The capability word by the tuner: the XC5000's, family A's, or none.
ULONG custom_capabilities(const HwDevice* dev) {
  if (dev->TunerType == 3 || dev->TunerType == 4) return 0x00618073;
  if (dev->TunerType == 1 || dev->TunerType == 2) return 0x00638013;
  return 0x00618013;
}

NTSTATUS custom_request(PIRP irp, KSIDENTIFIER* p, void* data, bool set) {
  HwDevice* dev = filter_device(irp);
  if (!dev || !p || !data) return STATUS_UNSUCCESSFUL;
  const auto* in = reinterpret_cast<const uint8_t*>(p);
  auto* out = static_cast<uint8_t*>(data);
  // The size depends on the id and bounds the copy below as well as the reply length. Both buffers
  // must hold that many bytes; the handlers for the single ids read and write at fixed offsets and
  // do not measure again.
  const size_t size = custom::record_size(p->Id);
  // The reply starts as the request (the caller reads its own fields back).
  if (out != in) std::memmove(out + kCustomSub, in + kCustomSub, size - kCustomSub);
  irp->IoStatus.Information = size;
  switch (p->Id) {
    case custom::kEeprom: return custom_eeprom(dev, irp, in, out);
    case custom::kAck: {
      const ULONG sub = word_at(in, kCustomSub);
      // Sub-codes 1 and 243 mute the sound, and any other value turns it back on, unknown ones
      // included.
      MuteAudio(dev, sub == 1 || sub == 243);
      return STATUS_SUCCESS;
    }
    case custom::kRegister: return custom_register(dev, irp, in, out);
    case custom::kCapabilities:
      // Reading returns the capability word. Setting has one use: a sub-code of 0xFFFF makes the
      // same RemoteFilterClose call as closing the remote filter, and other values are accepted
      // without effect.
      if (!set) {
        put_word(out, kCapabilityWord, custom_capabilities(dev));
        put_word(out, kCustomStatus, custom::kStatusRan);
      } else if (word_at(in, kCustomSub) == kCountOffRemote) {
        RemoteFilterClose(dev);
      }
      return STATUS_SUCCESS;
    case custom::kI2c: return custom_i2c(dev, irp, in, out);
    // The two known sub-codes are acknowledged with the status word and nothing is done to the
    // hardware.
    case custom::kGpio: {
      const ULONG sub = word_at(in, kCustomSub);
      if (sub != 248 && sub != 249) return STATUS_UNSUCCESSFUL;
      put_word(out, kCustomStatus, custom::kStatusRan);
      return STATUS_SUCCESS;
    }
    // The status word carries the answer here: the board's instance number for a read with 252,
    // and the caller's own word from byte 32 for a set with 253.
    case custom::kOwner: {
      const ULONG sub = word_at(in, kCustomSub);
      if (!set && sub == 252) put_word(out, kCustomStatus, dev->instance);
      if (set && sub == 253) put_word(out, kCustomStatus, word_at(in, 32));
      return STATUS_SUCCESS;
    }
    case custom::kDvbs: return STATUS_SUCCESS;
    default: return STATUS_NOT_FOUND;
  }
}
NTSTATUS custom_get(PIRP irp, KSIDENTIFIER* p, void* data) { return custom_request(irp, p, data, false); }
NTSTATUS custom_set(PIRP irp, KSIDENTIFIER* p, void* data) { return custom_request(irp, p, data, true); }
// The shared items, with the capability item's set (the remote filter's count-off) added.
constexpr std::array<KSPROPERTY_ITEM, 8> custom_items() {
  auto items = custom::items<custom_get, custom_set>();
  for (KSPROPERTY_ITEM& i : items)
    if (i.PropertyId == custom::kCapabilities) i.SetPropertyHandler = custom_set;
  return items;
}
constexpr auto kTvTunerCustomItems = custom_items();

const KSPROPERTY_ITEM kTvTunerItems[] = {
    {0, tuner_caps, 24, 104, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {1, tuner_mode_caps, 24, 56, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {2, tuner_mode_get, 24, 32, tuner_mode_set, nullptr, 0, nullptr, nullptr, 0},
    {3, analog_standard_get, 24, 32, tuner_standard_set, nullptr, 0, nullptr, nullptr, 0},
    {4, tuner_frequency_get, 24, 56, tuner_frequency_set, nullptr, 0, nullptr, nullptr, 0},
    {5, tuner_input_get, 24, 32, tuner_input_set, nullptr, 0, nullptr, nullptr, 0},
    {6, tuner_status, 24, 40, nullptr, nullptr, 0, nullptr, nullptr, 0}};
// The TV tuner's change-sync methods forward as the BDA tuner's, each with its data buffer.
NTSTATUS tv_tuner_change_sync(PIRP irp, KSIDENTIFIER* m, void* data) {
  return data ? change_sync(irp, m, data) : STATUS_UNSUCCESSFUL;
}
constexpr auto kTvTunerChangeSyncItems = change_sync_items(tv_tuner_change_sync);
const KSMETHOD_SET kTvTunerMethodSets[] = {
    {&KSMETHODSETID_BdaChangeSync, 4, kTvTunerChangeSyncItems.data(), 0, nullptr}};
const KSPROPERTY_SET kTvTunerSets[] = {
    {&KSPROPSETID_TUNER, std::size(kTvTunerItems), kTvTunerItems, 0, nullptr},
    {&custom::kSetId, ULONG(kTvTunerCustomItems.size()), kTvTunerCustomItems.data(), 0, nullptr}};
const KSAUTOMATION_TABLE kTvTunerAutomation = {std::size(kTvTunerSets), sizeof(KSPROPERTY_ITEM), kTvTunerSets,
                                               std::size(kTvTunerMethodSets), sizeof(KSMETHOD_ITEM),
                                               kTvTunerMethodSets, 0, 0, nullptr};
const GUID kTvTunerCategories[] = {kTvTunerCategory};

// ---- TV audio: the broadcast sound's modes ----

inline constexpr GUID KSPROPSETID_TVAUDIO = guid("6A2E0650-28E4-11D0-A18C-00A0C9118956");
inline constexpr GUID kTvAudioReference = guid("DEFE4E8E-584B-446C-89CC-FD1F4D3F0746");
inline constexpr GUID kTvAudioCategory = guid("A799A802-A46D-11D0-A18C-00A02401DCD4");

// The status bits of the country's system: its stereo and its second-language bit.
std::pair<bool, bool> sound_status(HwDevice* dev) {
  // Two bit layouts share this register. A value of 0x80 means stereo for most country codes, but
  // with country code 82 neither bit is set, because there stereo is 0x20 and the second language
  // 0x10. The country comes from the last accepted tuner frequency request.
  const uint8_t st = ReadChipRegister(dev, 0xF0);
  return dev->countryCode == 82 ? std::pair<bool, bool>{(st & 0x20) != 0, (st & 0x10) != 0}
                                : std::pair<bool, bool>{(st & 0x80) != 0, (st & 0x40) != 0};
}

NTSTATUS tv_audio_caps(PIRP irp, KSIDENTIFIER*, void* data) {
  HwDevice* dev = filter_device(irp);
  if (!dev || !data) return STATUS_UNSUCCESSFUL;
  drvcommon::vidcap::tv_audio_caps(data, kTunerAudioMedium, kTvAudioOutMedium, dev->instance);
  return STATUS_SUCCESS;
}
NTSTATUS tv_audio_available(PIRP irp, KSIDENTIFIER*, void* data) {
  HwDevice* dev = filter_device(irp);
  if (!dev || !data) return STATUS_UNSUCCESSFUL;
  const auto [stereo, second] = sound_status(dev);
  put_word(data, 24, drvcommon::vidcap::available_modes(stereo, second));
  return STATUS_SUCCESS;
}
NTSTATUS tv_audio_mode_get(PIRP irp, KSIDENTIFIER*, void* data) {
  HwDevice* dev = filter_device(irp);
  if (!dev || !data) return STATUS_UNSUCCESSFUL;
  const auto [stereo, second] = sound_status(dev);
  put_word(data, 24, drvcommon::vidcap::current_mode(stereo, second, dev->requestedAudioMode));
  return STATUS_SUCCESS;
}
NTSTATUS tv_audio_mode_set(PIRP irp, KSIDENTIFIER*, void* data) {
  HwDevice* dev = filter_device(irp);
  if (!dev || !data || !owner_allows(dev, irp)) return STATUS_UNSUCCESSFUL;
  const ULONG w = word_at(data, 24);
  // The raw word is kept beside the translated one, since tv_audio_mode_get hands it to
  // current_mode as the request, while the value below is the device's own selection.
  dev->requestedAudioMode = w;
  // The combinations collapse into five selections: 0x2 and 0x12 give 1, 0x10 gives 2, 0x20 to
  // 0x22 give 3, and 0x40, 0x42 and 0x43 give 4. Any other word, 0x1 for example, gives 0 and is
  // not refused.
  dev->audioMode = w == 0x2 || w == 0x12 ? 1 : w == 0x10 ? 2 : w >= 0x20 && w <= 0x22 ? 3 : w == 0x40 || w == 0x42 || w == 0x43 ? 4 : 0;
  ApplyAudioMode(dev);
  return STATUS_SUCCESS;
}
const KSPROPERTY_ITEM kTvAudioItems[] = {
    {0, tv_audio_caps, 24, 80, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {1, tv_audio_mode_get, 24, 32, tv_audio_mode_set, nullptr, 0, nullptr, nullptr, 0},
    {2, tv_audio_available, 24, 32, nullptr, nullptr, 0, nullptr, nullptr, 0}};
const KSPROPERTY_SET kTvAudioSets[] = {{&KSPROPSETID_TVAUDIO, std::size(kTvAudioItems), kTvAudioItems, 0, nullptr}};
const KSAUTOMATION_TABLE kTvAudioAutomation = {std::size(kTvAudioSets), sizeof(KSPROPERTY_ITEM), kTvAudioSets,
                                               0, 0, nullptr, 0, 0, nullptr};
const GUID kTvAudioCategories[] = {kTvAudioCategory};
const KSTOPOLOGY_CONNECTION kTvAudioConnections[] = {{KSFILTER_NODE, 0, KSFILTER_NODE, 1}};

// Per device: descriptors whose mediums carry the instance number, in the device's bag.
struct DeviceDescriptors {
  // The pin descriptors point at the mediums in this same object, and the filter descriptors at
  // the pins. Once filled, it must not be copied or moved, and it has to outlive the factories
  // that were made from it.
  KSPIN_MEDIUM captureInMediums[2];
  KSPIN_MEDIUM tunerOutMedium[1];
  KSPIN_DESCRIPTOR_EX capturePins[2];
  KSFILTER_DESCRIPTOR captureFilter;
  KSPIN_DESCRIPTOR_EX tunerPins[2];
  // Two views of the same tuner. The initial one shows the antenna pin alone and no nodes, as a
  // newly opened filter starts; the full one adds the output pin, the two nodes and their
  // connections, and the template refers to it.
  KSFILTER_DESCRIPTOR tunerInitial, tunerFull;
  KSPIN_MEDIUM tvTunerMediums[2];
  KSPIN_DESCRIPTOR_EX tvTunerPins[2];
  KSFILTER_DESCRIPTOR tvTunerFilter;
  KSPIN_MEDIUM tvAudioMediums[2];
  KSPIN_DESCRIPTOR_EX tvAudioPins[2];
  KSFILTER_DESCRIPTOR tvAudioFilter;
  KSPIN_MEDIUM crossbarMediums[4];
  KSPIN_DESCRIPTOR_EX crossbarPins[8];
  KSFILTER_DESCRIPTOR crossbarFilter;
  KSPIN_MEDIUM analogInMediums[2];
  KSPIN_DESCRIPTOR_EX analogPins[7];
  KSFILTER_DESCRIPTOR analogFilter;
  BDA_FILTER_TEMPLATE tunerTemplate;
  // Set once the factories exist and have their names. It is kept here because the descriptors
  // last as long as the device object, so a later start of the device finds it.
  bool factories = false;
};

const KSTOPOLOGY_CONNECTION kCaptureConnections[] = {{KSFILTER_NODE, 0, KSFILTER_NODE, 1}};
const GUID kCaptureCategories[] = {KSCATEGORY_BDA_RECEIVER_COMPONENT};
const GUID kTunerCategories[] = {KSCATEGORY_BDA_NETWORK_TUNER};
// For pins that stand for a fixed path on the board: the format is not negotiated, kernel
// streaming sets up no transport of its own, and processing does not depend on frames at the pin.
constexpr ULONG kFixedNoTransport = KSPIN_FLAG_FIXED_FORMAT | KSPIN_FLAG_DO_NOT_USE_STANDARD_TRANSPORT |
                                    KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING;

// The device's descriptors live in its object bag, found again through the context.
DeviceDescriptors* descriptors_of(HwDevice* dev) { return static_cast<DeviceDescriptors*>(dev->descriptors); }

NTSTATUS tuner_create(PKSFILTER filter, PIRP) {
  HwDevice* dev = device_of_object(filter);
  DeviceDescriptors* d = dev ? descriptors_of(dev) : nullptr;
  if (!d) return STATUS_UNSUCCESSFUL;
  // The BDA library has to set up the filter before it is used, and its work is undone below if
  // the context cannot be allocated. The template lives in the device's descriptors, so it stays
  // valid while filters are open.
  NTSTATUS st = BdaInitFilter(filter, &d->tunerTemplate);
  if (!NT_SUCCESS(st)) return st;
  auto* c = static_cast<TunerContext*>(PoolAllocate(sizeof(TunerContext), 0));
  if (!c) {
    BdaUninitFilter(filter);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  c->running = 0;
  filter->Context = c;
  return STATUS_SUCCESS;
}

// Releases in step with tuner_create: first the library's part, then the context. Clearing the
// pointer makes link_of and tuner_context report no context rather than freed memory.
NTSTATUS tuner_close(PKSFILTER filter, PIRP) {
  BdaUninitFilter(filter);
  PoolFree(filter->Context);
  filter->Context = nullptr;
  return STATUS_SUCCESS;
}

const KSFILTER_DISPATCH kTunerDispatch = {tuner_create, tuner_close, nullptr, nullptr};

void fill(DeviceDescriptors* d, ULONG instance) {
  // The instance number in a medium's id ties pins to one board: pins connect only if set and id
  // agree, so with two boards the tuner of instance 0 does not match the capture filter of
  // instance 1. The first medium here is the partner of tunerOutMedium below.
  d->captureInMediums[0] = {kTransportMedium, instance, 0};
  d->captureInMediums[1] = {kCaptureInMedium2, instance, 0};
  d->tunerOutMedium[0] = {kTransportMedium, instance, 0};
  d->capturePins[0] = {nullptr, nullptr,
                       {0, nullptr, 2, d->captureInMediums, 1, kTransportRanges, KSPIN_DATAFLOW_IN,
                        KSPIN_COMMUNICATION_BOTH, &drvcommon::PINNAME_BDA_TRANSPORT, &drvcommon::PINNAME_BDA_TRANSPORT, 0,
                        nullptr},
                       kFixedNoTransport, 1, 1, nullptr, nullptr};
  d->capturePins[1] = {&kTsOutDispatch, &kTsPinAutomation,
                       {0, nullptr, 0, nullptr, 1, kCaptureOutRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BOTH,
                        nullptr, nullptr, 0, nullptr},
                       KSPIN_FLAG_FIXED_FORMAT, 1, 1, nullptr, nullptr};
  d->captureFilter = {nullptr, nullptr, KSFILTER_DESCRIPTOR_VERSION, 0, &kCaptureFilterReference, 2,
                      sizeof(KSPIN_DESCRIPTOR_EX), d->capturePins, 1, kCaptureCategories, 0, 0, nullptr, 1,
                      kCaptureConnections, nullptr};
  d->tunerPins[0] = {nullptr, nullptr,
                     {0, nullptr, 0, nullptr, 1, drvcommon::kBdaAntennaRanges, KSPIN_DATAFLOW_IN,
                      KSPIN_COMMUNICATION_BOTH, nullptr, nullptr, 0, nullptr},
                     kFixedNoTransport, 1, 1, nullptr, nullptr};
  d->tunerPins[1] = {&kTunerOutDispatch, nullptr,
                     {0, nullptr, 1, d->tunerOutMedium, 1, kTransportRanges, KSPIN_DATAFLOW_OUT,
                      KSPIN_COMMUNICATION_BOTH, &drvcommon::PINNAME_BDA_TRANSPORT, &drvcommon::PINNAME_BDA_TRANSPORT, 0,
                      nullptr},
                     kFixedNoTransport, 1, 1, nullptr, tuner_intersect};
  // The pin array is the same as in the full descriptor, but the count of 1 exposes only its first
  // entry. The output pin must therefore stay at index 1, where the template's descriptor adds it.
  d->tunerInitial = {&kTunerDispatch, &kTunerAutomation, KSFILTER_DESCRIPTOR_VERSION, 0, &kTunerFilterReference, 1,
                     sizeof(KSPIN_DESCRIPTOR_EX), d->tunerPins, 1, kTunerCategories, 0, 0, nullptr, 0, nullptr,
                     nullptr};
  d->tunerFull = {&kTunerDispatch, &kTunerAutomation, KSFILTER_DESCRIPTOR_VERSION, 0, &kTunerFilterReference, 2,
                  sizeof(KSPIN_DESCRIPTOR_EX), d->tunerPins, 1, kTunerCategories, 2, sizeof(KSNODE_DESCRIPTOR),
                  kTunerNodes, 3, kTunerConnections, nullptr};
  d->tunerTemplate = {&d->tunerFull, 1, drvcommon::kBdaTunerPairs};
  // The picture medium meets crossbar input 0 and the sound medium meets the input of the TV audio
  // filter. tuner_caps reports the same two mediums to clients.
  d->tvTunerMediums[0] = {kTunerVideoMedium, instance, 0};
  d->tvTunerMediums[1] = {kTunerAudioMedium, instance, 0};
  for (ULONG i = 0; i < 2; ++i)
    d->tvTunerPins[i] = {nullptr, nullptr,
                         {0, nullptr, 1, &d->tvTunerMediums[i], 1, i == 0 ? kAnalogVideoInRanges : kRoutingRanges,
                          KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BOTH, nullptr, nullptr, 0, nullptr},
                         kFixedNoTransport, 1, 1, nullptr, nullptr};
  d->tvTunerFilter = {nullptr, &kTvTunerAutomation, KSFILTER_DESCRIPTOR_VERSION, 0, &kTvTunerReference, 2,
                      sizeof(KSPIN_DESCRIPTOR_EX), d->tvTunerPins, 1, kTvTunerCategories, 0, 0, nullptr, 0, nullptr,
                      nullptr};
  // The sound passes through this filter: in from the TV tuner on the first medium and out to
  // crossbar input 3 on the second.
  d->tvAudioMediums[0] = {kTunerAudioMedium, instance, 0};
  d->tvAudioMediums[1] = {kTvAudioOutMedium, instance, 0};
  for (ULONG i = 0; i < 2; ++i)
    d->tvAudioPins[i] = {nullptr, nullptr,
                         {0, nullptr, 1, &d->tvAudioMediums[i], 1, kRoutingRanges,
                          i == 0 ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BOTH, nullptr, nullptr, 0,
                          nullptr},
                         kFixedNoTransport, 1, 1, nullptr, nullptr};
  d->tvAudioFilter = {nullptr, &kTvAudioAutomation, KSFILTER_DESCRIPTOR_VERSION, 0, &kTvAudioReference, 2,
                      sizeof(KSPIN_DESCRIPTOR_EX), d->tvAudioPins, 1, kTvAudioCategories, 0, 0, nullptr, 1,
                      kTvAudioConnections, nullptr};
  d->crossbarMediums[0] = {kTunerVideoMedium, instance, 0};
  d->crossbarMediums[1] = {kTvAudioOutMedium, instance, 0};
  d->crossbarMediums[2] = {kCrossbarVideoMedium, instance, 0};
  d->crossbarMediums[3] = {kCrossbarAudioMedium, instance, 0};
  for (ULONG i = 0; i < 8; ++i) {
    // Pins 0 to 2 are the video inputs, 3 to 5 their audio inputs, 6 the video output and 7 the
    // audio output. The handlers count outputs from 0, so pins 6 and 7 are their outputs 0 and 1.
    const bool in = i < kCrossbarInputs;
    const bool video = in ? i < 3 : i == 6;
    // Only the four pins that lead to other filters of the board get a medium. The composite and
    // S-video pins get none and a count of 0. The assignment has to match the one in
    // crossbar_pin_info.
    const KSPIN_MEDIUM* medium = i == 0 ? &d->crossbarMediums[0] : i == 3 ? &d->crossbarMediums[1]
                               : i == 6 ? &d->crossbarMediums[2] : i == 7 ? &d->crossbarMediums[3] : nullptr;
    // The remainder by 3 gives an audio input the category of its picture: pin 4 uses entry 1,
    // like pin 1. Both outputs use entry 3. Inputs may stay unconnected, with 0 instances
    // necessary, while the outputs require one.
    d->crossbarPins[i] = {nullptr, nullptr,
                          {0, nullptr, medium ? 1u : 0u, medium, 1, video ? kAnalogVideoInRanges : kRoutingRanges,
                           in ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BOTH,
                           &kCrossbarPinCategories[in ? i % 3 : 3], &kCrossbarPinNames[i], 0, nullptr},
                          KSPIN_FLAG_DO_NOT_USE_STANDARD_TRANSPORT, 1, in ? 0u : 1u, nullptr, nullptr};
  }
  d->crossbarFilter = {nullptr, &kCrossbarAutomation, KSFILTER_DESCRIPTOR_VERSION, 0, &kCrossbarReference, 8,
                       sizeof(KSPIN_DESCRIPTOR_EX), d->crossbarPins, 1, kCrossbarCategories, 0, 0, nullptr,
                       std::size(kCrossbarConnections), kCrossbarConnections, nullptr};
  d->analogInMediums[0] = {kCrossbarVideoMedium, instance, 0};
  d->analogInMediums[1] = {kCrossbarAudioMedium, instance, 0};
  // The shared shape of the capture filter's outputs: no medium, one instance possible and none
  // necessary, so a client may use the picture without sound, VBI or preview.
  auto out = [](const KSPIN_DISPATCH* dispatch, ULONG count, const KSDATARANGE* const* ranges, const GUID* category,
                const GUID* name, ULONG flags, const KSALLOCATOR_FRAMING_EX* framing) {
    return KSPIN_DESCRIPTOR_EX{dispatch, nullptr,
                               {0, nullptr, 0, nullptr, count, ranges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BOTH,
                                category, name, 0, nullptr},
                               flags, 1, 0, framing, nullptr};
  };
  // The order of the first two pins matters: video_close and video_format take pin 0 for capture
  // and any other number for preview.
  d->analogPins[0] = out(&kVideoDispatch, 1, kVideoRanges, &kNameCapture, &kNameCapture, kCapturePinFlags, &kCaptureFraming);
  d->analogPins[1] =
      out(&kPreviewDispatch, 1, kVideoRanges, &kNamePreview, &kNamePreview, kCapturePinFlags, &kCaptureFraming);
  d->analogPins[2] = out(&kVbiDispatch, 1, kVbiRanges, &kNameVbi, &kNameVbi, kCapturePinFlags, &kCaptureFraming);
  d->analogPins[3] =
      out(&kAudioDispatch, 3, kAudioRangeList, &kCaptureCategory, &kAudioPinName, kCapturePinFlags, &kCaptureFraming);
  d->analogPins[4] = out(&kRoutingDispatch, 1, kRoutingRanges, &kCaptureCategory, &kRoutingPinName,
                         kFixedNoTransport, nullptr);
  // The one input here that receives frames: the tuner change records read by analog_in_process.
  // It therefore asks for the standard transport, unlike the routing pins.
  d->analogPins[5] = {&kAnalogInDispatch, nullptr,
                      {0, nullptr, 1, &d->analogInMediums[0], 1, kAnalogVideoInRanges, KSPIN_DATAFLOW_IN,
                       KSPIN_COMMUNICATION_BOTH, &kNameAnalogVideoIn, &kNameAnalogVideoIn, 0, nullptr},
                      KSPIN_FLAG_USE_STANDARD_TRANSPORT, 1, 1, nullptr, nullptr};
  d->analogPins[6] = {nullptr, nullptr,
                      {0, nullptr, 1, &d->analogInMediums[1], 1, kRoutingRanges, KSPIN_DATAFLOW_IN,
                       KSPIN_COMMUNICATION_BOTH, &kAudioInCategory, &kAudioInName, 0, nullptr},
                      0, 1, 0, nullptr, nullptr};
  d->analogFilter = {nullptr, &kAnalogCaptureAutomation, KSFILTER_DESCRIPTOR_VERSION, 0, &kAnalogCaptureReference, 7,
                     sizeof(KSPIN_DESCRIPTOR_EX), d->analogPins, 2, kAnalogCaptureCategories, 0, 0, nullptr, 0,
                     nullptr, nullptr};
}

void name_factory(HwDevice* dev, PKSFILTERFACTORY f, const char* name) {
  // Numbers shown to the user start at 1, so instance 0 becomes the first board. snprintf limits
  // the text to the buffer, so a longer name would be cut and still be terminated.
  char text[96];
  std::snprintf(text, sizeof text, "CorvaneHDTV, %s%u", name, unsigned(dev->instance + 1));
  drvcommon::write_friendly_name(f, text);
}

}  // namespace

bool ModulationCode(const HwDevice* dev, ULONG* code) {
  // The device keeps an index and clients expect the code: 0, 1 and 2 become 3, 11 and 23. For any
  // larger index the function returns false and leaves *code alone, so callers must check before
  // using it.
  static constexpr ULONG kCodes[] = {3, 11, 23};
  if (dev->demodulation > 2) return false;
  *code = kCodes[dev->demodulation];
  return true;
}

NTSTATUS CreateFilterFactories(HwDevice* dev, PKSDEVICE ks) {
  if (!dev || !ks) return STATUS_UNSUCCESSFUL;
  // A repeated start finds the descriptors of the first one and reuses them. Rebuilding them would
  // change structures that existing factories still point to.
  DeviceDescriptors* d = descriptors_of(dev);
  if (!d) {
    void* p = PoolAllocate(sizeof(DeviceDescriptors), 0);
    if (!p) return STATUS_NO_MEMORY;
    d = new (p) DeviceDescriptors;
    fill(d, dev->instance);
    // From here on the device's bag owns the memory and frees it with the device object, so
    // nothing else may free it. When the bag refuses the item, ownership stays here and the block
    // is freed at once.
    const NTSTATUS st = KsAddItemToObjectBag(ks->Bag, d, [](void* item) { PoolFree(item); });
    if (!NT_SUCCESS(st)) {
      PoolFree(d);
      return st;
    }
    // Published only after the bag has accepted the block, so dev->descriptors does not point at
    // memory freed on the failure path.
    dev->descriptors = d;
  }
  // The factories stay with the device object from its first start.
  if (d->factories) return STATUS_SUCCESS;
  PKSFILTERFACTORY tvTuner = nullptr, tvAudio = nullptr, crossbar = nullptr, analog = nullptr, capture = nullptr, tuner = nullptr,
                   remote = nullptr;
  // From here on a step runs only if the one before it succeeded, and the first failure is carried
  // down to the single check at the end. Each created factory gets its cache data right away, so
  // that clients can learn of its pins and mediums without opening the filter.
  NTSTATUS st = KsCreateFilterFactory(ks->FunctionalDeviceObject, &d->tvTunerFilter, nullptr, nullptr, 0, nullptr,
                                      nullptr, &tvTuner);
  if (NT_SUCCESS(st)) st = KsFilterFactoryUpdateCacheData(tvTuner, &d->tvTunerFilter);
  if (NT_SUCCESS(st))
    st = KsCreateFilterFactory(ks->FunctionalDeviceObject, &d->tvAudioFilter, nullptr, nullptr, 0, nullptr, nullptr,
                               &tvAudio);
  if (NT_SUCCESS(st)) st = KsFilterFactoryUpdateCacheData(tvAudio, &d->tvAudioFilter);
  if (NT_SUCCESS(st))
    st = KsCreateFilterFactory(ks->FunctionalDeviceObject, &d->crossbarFilter, nullptr, nullptr, 0, nullptr, nullptr,
                               &crossbar);
  if (NT_SUCCESS(st)) st = KsFilterFactoryUpdateCacheData(crossbar, &d->crossbarFilter);
  if (NT_SUCCESS(st))
    st = KsCreateFilterFactory(ks->FunctionalDeviceObject, &d->analogFilter, nullptr, nullptr, 0, nullptr, nullptr,
                               &analog);
  if (NT_SUCCESS(st)) st = KsFilterFactoryUpdateCacheData(analog, &d->analogFilter);
  if (NT_SUCCESS(st))
    st = KsCreateFilterFactory(ks->FunctionalDeviceObject, &d->captureFilter, nullptr, nullptr, 0, nullptr, nullptr,
                               &capture);
  if (NT_SUCCESS(st)) st = KsFilterFactoryUpdateCacheData(capture, &d->captureFilter);
  // The tuner goes through the BDA library, which takes both the initial descriptor and the
  // template. Its cache data is written from the full descriptor, so the output pin and its medium
  // are visible although a newly opened filter shows only the antenna pin.
  if (NT_SUCCESS(st)) st = BdaCreateFilterFactoryEx(ks, &d->tunerInitial, &d->tunerTemplate, &tuner);
  if (NT_SUCCESS(st)) st = BdaFilterFactoryUpdateCacheData(tuner, &d->tunerFull);
  if (NT_SUCCESS(st))
    st = KsCreateFilterFactory(ks->FunctionalDeviceObject, &kRemoteFilter, nullptr, nullptr, 0, nullptr, nullptr, &remote);
  if (NT_SUCCESS(st)) st = KsFilterFactoryUpdateCacheData(remote, &kRemoteFilter);
  if (!NT_SUCCESS(st)) return st;
  name_factory(dev, tvTuner, "NTSC/ATSC WDM TvTuner");
  name_factory(dev, tvAudio, "TvAudio");
  name_factory(dev, crossbar, "Crossbar");
  name_factory(dev, analog, "WDM Video Capture");
  name_factory(dev, capture, "Transport Stream Capture");
  name_factory(dev, tuner, "BDA Tuner");
  name_factory(dev, remote, "Remote Control");
  // Set last, after the creation steps have succeeded and the names are written. From then on a
  // restart returns early and does not register a second set of factories.
  d->factories = true;
  return STATUS_SUCCESS;
}

}  // namespace pcibda

/*
 * Borrows a board's I2C bus, GPIO pins and private command channel from its capture driver and
 * builds complete transfers out of single bus steps. Requests travel as synchronous
 * query-interface IRPs; Start must succeed first, because it stores the function tables that the
 * transfers call through. A transfer opens the bus, which also takes one lock shared by all
 * CaptureAccess objects, runs its steps with the cookie it got, then closes the bus and drops the
 * lock. Retry loops sit outside that bracket, so their pauses leave the bus free. CBdaInformer
 * uses the same command channel to recognise the board's capture device and switch its streaming.
 */
#include "x86tuner/access.h"

#include <mutex>
#include <string>
#include <vector>

#include "ks/kernel.h"
#include "ks/pnp.h"

namespace x86tuner {

using namespace x86common;

namespace {

// One lock for every I2C transaction of this driver image, from every device and thread.
FAST_MUTEX& bus_lock() {
  // The static storage exists once per driver image, but the mutex still needs its kernel
  // initialisation; call_once keeps two first callers from initialising it twice, possibly while
  // one already holds it.
  static FAST_MUTEX lock;
  static std::once_flag once;
  std::call_once(once, [] { ExInitializeFastMutex(&lock); });
  return lock;
}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion here, so the IRP still belongs to
// QueryInterface, which reads its status and frees it after the event is set.
NTSTATUS signal_done(PDEVICE_OBJECT, PIRP, void* context) {
  KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

constexpr ULONG kStartAck = I2C_FLAGS_START | I2C_FLAGS_ACK;  // 0x11
constexpr ULONG kStopAck = I2C_FLAGS_STOP | I2C_FLAGS_ACK;    // 0x12

}  // namespace

NTSTATUS QueryInterface(PDEVICE_OBJECT target, const GUID& type, uint16_t size, uint16_t version, void* record,
                        bool direct) {
  if (!target) return STATUS_NO_SUCH_DEVICE;
  // Only the non-direct path takes a reference, so each later exit must drop it under the same
  // `!direct` test; a direct target stays the caller's responsibility for the whole call.
  PDEVICE_OBJECT top = direct ? target : IoGetAttachedDeviceReference(target);
  if (!top) return STATUS_NO_SUCH_DEVICE;
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (!irp) {
    if (!direct) ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Drivers that don't know the interface pass the IRP on with its status untouched, so this
  // starting value is what makes an unanswered request come back as a failure.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = IRP_MJ_PNP;
  sl->MinorFunction = IRP_MN_QUERY_INTERFACE;
  sl->Parameters.QueryInterface.InterfaceType = &type;
  sl->Parameters.QueryInterface.Size = size;
  sl->Parameters.QueryInterface.Version = version;
  // The cast only carries the pointer: for access commands the record is an OskaAccessCommand, not
  // an INTERFACE, and the type GUID and size tell the receiver which it is.
  sl->Parameters.QueryInterface.Interface = static_cast<INTERFACE*>(record);
  sl->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // The three TRUE values run the routine on success, error and cancel alike; without one of them
  // that outcome would never set the event and the wait below would hang.
  IoSetCompletionRoutine(irp, signal_done, &done, TRUE, TRUE, TRUE);
  // The wait has no timeout because the event and the caller's record must outlive the request.
  // When the call doesn't return pending, the completion routine has already run and the status
  // can be read at once.
  if (IoCallDriver(top, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  const NTSTATUS st = irp->IoStatus.Status;
  IoFreeIrp(irp);
  if (!direct) ObDereferenceObject(top);
  return st;
}

// The command uses the query-interface request as its transport: the record goes down as the
// interface buffer, and the answer is written into the same memory.
NTSTATUS SendAccessCommand(PDEVICE_OBJECT target, OskaAccessCommand* command, bool direct) {
  return QueryInterface(target, GUID_OskaTunerAccess, sizeof *command, 1, command, direct);
}

bool CaptureAccess::Start() {
  // Filled in a local first, so a failed query or a table lacking an entry leaves i2c_ zeroed and
  // HasI2c false.
  I2CINTERFACE i2c{};
  if (NT_SUCCESS(QueryInterface(target_, GUID_I2C_INTERFACE, sizeof i2c, 1, &i2c, direct_)) && i2c.i2cOpen &&
      i2c.i2cAccess) {
    // Called only for its side effect: the lock is initialised here, before the first transfer
    // needs it.
    bus_lock();
    i2c_ = i2c;
  }
  GPIOINTERFACE gpio{};
  if (NT_SUCCESS(QueryInterface(target_, GUID_GPIO_INTERFACE, sizeof gpio, 1, &gpio, direct_)) && gpio.gpioOpen &&
      gpio.gpioAccess)
    gpio_ = gpio;
  // GPIO is optional: without it the device still starts, and the GPIO methods return false.
  return HasI2c();
}

// A nonzero cookie means the caller holds the lock and must pass the cookie to CloseBus on every
// path. The fast mutex isn't recursive, so opening again on the same thread before closing would
// deadlock.
ULONG CaptureAccess::OpenBus(ULONG clockRate) {
  if (!HasI2c()) return 0;
  ++attempts_;
  ExAcquireFastMutex(&bus_lock());
  I2CControl c{};
  c.ClockRate = clockRate;
  c.Status = I2C_STATUS_NOERROR;
  // A zero cookie counts as a refusal even with good status, since callers take 0 to mean that no
  // bus was granted and would never close it.
  if (!NT_SUCCESS(i2c_.i2cOpen(target_, TRUE, &c)) || c.Status != I2C_STATUS_NOERROR || !c.dwCookie) {
    ExReleaseFastMutex(&bus_lock());
    return 0;
  }
  return c.dwCookie;
}

void CaptureAccess::CloseBus(ULONG cookie) {
  I2CControl c{};
  c.dwCookie = cookie;
  c.ClockRate = kClock100k;
  // The capture driver's bus is given back before the lock is released; in the other order the
  // next thread could get the lock and find the bus still taken.
  i2c_.i2cOpen(target_, FALSE, &c);
  ExReleaseFastMutex(&bus_lock());
}

void CaptureAccess::Pause() {
  LARGE_INTEGER interval;
  // A negative interval is relative, in units of 100 ns.
  interval.QuadPart = -20000;  // 2 ms: other users of the bus run in between
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Runs one bus step and succeeds only if both the call and the status in the record are good.
// `data` is read for writes, changed only by a successful read, and ignored for bare start or stop
// conditions.
bool CaptureAccess::Access(ULONG cookie, ULONG command, uint8_t* data, ULONG flags, ULONG clockRate) {
  I2CControl c{};
  c.Command = command;
  c.dwCookie = cookie;
  c.Data = command == I2C_COMMAND_WRITE ? *data : 0;
  c.Flags = flags;
  c.ClockRate = clockRate;
  if (!NT_SUCCESS(i2c_.i2cAccess(target_, &c)) || c.Status != I2C_STATUS_NOERROR) return false;
  if (command == I2C_COMMAND_READ) *data = c.Data;
  return true;
}

CaptureAccess::Step CaptureAccess::ReadOnce(uint8_t addr, uint8_t* data, uint32_t length, ULONG clockRate) {
  const ULONG cookie = OpenBus(clockRate);
  if (!cookie) return Step::kNoBus;
  // Bit 0 of the bus address selects reading: 0xA0 becomes 0xA1.
  uint8_t a = addr | 1;
  Step result = Step::kOk;
  if (!Access(cookie, I2C_COMMAND_WRITE, &a, kStartAck, clockRate)) {
    result = Step::kAddress;
  } else {
    for (uint32_t i = 0; i < length; ++i) {
      // The last byte is read with a stop and no acknowledge, which tells the device to stop
      // sending. For three bytes the flags are ACK, ACK, STOP. A failure midway leaves the earlier
      // bytes already stored in `data`.
      if (!Access(cookie, I2C_COMMAND_READ, &data[i], i + 1 == length ? I2C_FLAGS_STOP : I2C_FLAGS_ACK, clockRate)) {
        result = Step::kData;
        break;
      }
    }
  }
  CloseBus(cookie);
  return result;
}

bool CaptureAccess::BlockRead(ULONG cookie, uint8_t* data, uint32_t length, ULONG clockRate) {
  I2CBlockControl b{};
  b.control.Command = I2C_COMMAND_READ;
  b.control.dwCookie = cookie;
  b.control.Flags = I2C_FLAGS_BLOCK | I2C_FLAGS_STOP;
  // A 16-byte read therefore sends 16 here, which is why the clockRate argument goes unused.
  b.control.ClockRate = length;  // the count travels where the rate would
  b.buffer = data;
  (void)clockRate;
  return NT_SUCCESS(i2c_.i2cAccess(target_, &b.control)) && b.control.Status == I2C_STATUS_NOERROR;
}

CaptureAccess::Step CaptureAccess::BlockReadOnce(uint8_t addr, const uint8_t* reg, uint8_t* data, uint32_t length,
                                                 ULONG clockRate) {
  const ULONG cookie = OpenBus(clockRate);
  if (!cookie) return Step::kNoBus;
  // With a register the address goes as given (0xFF names the bridge's pseudo-device).
  uint8_t a = reg ? addr : uint8_t(addr | 1), r = reg ? *reg : 0;
  Step result = Step::kOk;
  // A refused register byte is reported as kAddress too, so kData always means that the block read
  // itself failed. Read gives up on kAddress, while ReadSub tries again on it and gives up on
  // kData.
  if (!Access(cookie, I2C_COMMAND_WRITE, &a, kStartAck, clockRate) ||
      (reg && !Access(cookie, I2C_COMMAND_WRITE, &r, I2C_FLAGS_NOSTOP_ISSUE | I2C_FLAGS_ACK, clockRate)))
    result = Step::kAddress;
  else if (!BlockRead(cookie, data, length, clockRate))
    result = Step::kData;
  CloseBus(cookie);
  return result;
}

// Register and EEPROM reads through the bridge: address, register and count go as one
// command. Tried again while the bus or the first steps fail; the block read itself once.
bool CaptureAccess::ReadSub(uint8_t addr, uint8_t reg, uint8_t* data, uint32_t length, ULONG clockRate) {
  if (!length || length > kBridgeLongestRead) return false;
  // `left` runs from 31 down to 0 inside the body: 32 attempts with 31 pauses between them, at
  // least 62 ms in total, and no pause after the last failure.
  for (int left = kAttempts; left-- > 0;) {
    switch (BlockReadOnce(addr, &reg, data, length, clockRate)) {
      case Step::kOk: return true;
      case Step::kData: return false;
      default: break;
    }
    if (left) Pause();
  }
  return false;
}

bool CaptureAccess::Read(uint8_t addr, uint8_t* data, uint32_t length, ULONG clockRate) {
  if (!data && length) return false;
  // The caller's clockRate is ignored for this family.
  if (family_ == Family::kBt878) return ReadOnce(addr, data, length, kClock100k) == Step::kOk;
  if (family_ == Family::kFx2) {
    if (!length || length > kBridgeLongestRead) return false;
    for (int left = kAttempts; left-- > 0;) {
      switch (BlockReadOnce(addr, nullptr, data, length, clockRate)) {
        case Step::kOk: return true;
        case Step::kAddress: return false;
        // Reached for kNoBus and kData, which may pass with time.
        default: break;
      }
      if (left) Pause();
    }
    return false;
  }
  for (int left = kAttempts; left-- > 0;) {
    switch (ReadOnce(addr, data, length, clockRate)) {
      case Step::kOk: return true;
      case Step::kAddress: return false;  // nobody answers at this address
      default: break;
    }
    if (left) Pause();
  }
  return false;
}

// Each attempt sends the whole message again from the address byte, so after a failure midway the
// device may see the leading bytes more than once.
bool CaptureAccess::Write(uint8_t addr, const uint8_t* data, uint32_t length, ULONG clockRate) {
  if (!data && length) return false;
  for (int left = kAttempts; left-- > 0;) {
    const ULONG cookie = OpenBus(clockRate);
    if (cookie) {
      uint8_t a = addr & 0xFE;
      // With length 0 the address byte carries both start and stop, so the call only tests whether
      // a device acknowledges at that address.
      bool ok = Access(cookie, I2C_COMMAND_WRITE, &a, length ? kStartAck : kStartAck | I2C_FLAGS_STOP, clockRate);
      for (uint32_t i = 0; ok && i < length; ++i) {
        uint8_t b = data[i];
        ok = Access(cookie, I2C_COMMAND_WRITE, &b, i + 1 == length ? kStopAck : I2C_FLAGS_ACK, clockRate);
      }
      CloseBus(cookie);
      if (ok) return true;
    }
    if (left) Pause();
  }
  return false;
}

// Runs one register read on a bus the caller has already opened and will close. The family and
// `chained` choose among four step sequences; each ends at its first failed step, except that the
// separate-condition one still sends its closing stop.
bool CaptureAccess::ReadRegistersOnce(ULONG cookie, uint8_t addr, uint8_t reg, uint8_t* data, uint32_t length,
                                      bool chained, ULONG clockRate) {
  uint8_t w = addr & 0xFE, rd = addr | 1, none = 0;
  auto reads = [&](ULONG rate, ULONG lastFlags) {
    for (uint32_t i = 0; i < length; ++i)
      if (!Access(cookie, I2C_COMMAND_READ, &data[i], i + 1 == length ? lastFlags : I2C_FLAGS_ACK, rate)) return false;
    return true;
  };
  if (family_ == Family::kBt878) {
    if (!chained) {
      // Every condition on its own: the register phase ends with a stop, the data phase
      // starts afresh. Every step must go through, the closing stop included.
      uint8_t r = reg;
      bool ok = Access(cookie, I2C_COMMAND_NONE, &none, I2C_FLAGS_START, clockRate) &&
                Access(cookie, I2C_COMMAND_WRITE, &w, I2C_FLAGS_ACK, clockRate) &&
                Access(cookie, I2C_COMMAND_WRITE, &r, I2C_FLAGS_ACK, clockRate) &&
                Access(cookie, I2C_COMMAND_NONE, &none, I2C_FLAGS_STOP, clockRate) &&
                Access(cookie, I2C_COMMAND_NONE, &none, I2C_FLAGS_START, clockRate) &&
                Access(cookie, I2C_COMMAND_WRITE, &rd, I2C_FLAGS_ACK, clockRate);
      // Each byte but the last is acknowledged: a device that is not acknowledged stops
      // sending, and the bytes after it would read as all ones.
      for (uint32_t i = 0; ok && i < length; ++i)
        ok = Access(cookie, I2C_COMMAND_READ, &data[i], i + 1 == length ? 0 : I2C_FLAGS_ACK, clockRate);
      // The closing stop goes out in any case, so the bus is not left inside a transfer.
      const bool stopped = Access(cookie, I2C_COMMAND_NONE, &none, I2C_FLAGS_STOP, clockRate);
      return ok && stopped;
    }
    uint8_t r = reg;
    // `clockRate` is the 400 kHz opening rate here, while the data bytes are read at 100 kHz.
    return Access(cookie, I2C_COMMAND_WRITE, &w, kStartAck, clockRate) &&
           Access(cookie, I2C_COMMAND_WRITE, &r, I2C_FLAGS_ACK, clockRate) &&
           Access(cookie, I2C_COMMAND_WRITE, &rd, kStartAck, clockRate) && reads(kClock100k, I2C_FLAGS_STOP);
  }
  if (!chained) {
    for (uint32_t i = 0; i < length; ++i) {
      // The register number wraps at 8 bits: four bytes from 0xFE come from 0xFE, 0xFF, 0x00 and
      // 0x01.
      uint8_t a = w, r = uint8_t(reg + i), b = rd;
      if (!(Access(cookie, I2C_COMMAND_WRITE, &a, I2C_FLAGS_START, clockRate) &&
            Access(cookie, I2C_COMMAND_WRITE, &r, kStopAck, clockRate) &&
            Access(cookie, I2C_COMMAND_WRITE, &b, I2C_FLAGS_ACK, clockRate) &&
            Access(cookie, I2C_COMMAND_READ, &data[i], 0, clockRate)))
        return false;
    }
    return true;
  }
  uint8_t r = reg;
  // The register byte goes out without a stop, so the start on the read address is a repeated
  // start within the same transfer.
  return Access(cookie, I2C_COMMAND_WRITE, &w, kStartAck, clockRate) &&
         Access(cookie, I2C_COMMAND_WRITE, &r, I2C_FLAGS_NOSTOP_ISSUE | I2C_FLAGS_ACK, clockRate) &&
         Access(cookie, I2C_COMMAND_WRITE, &rd, kStartAck, clockRate) && reads(clockRate, I2C_FLAGS_STOP);
}

bool CaptureAccess::ReadRegisters(uint8_t addr, uint8_t reg, uint8_t* data, uint32_t length, bool chained,
                                  ULONG clockRate) {
  if (!data && length) return false;
  if (family_ == Family::kFx2) {
    // Chained (and the bridge's pseudo-device at 0xFF): one command; else the register is
    // written on its own and the block read follows.
    if (chained || addr == 0xFF) return ReadSub(addr, reg, data, length, clockRate);
    // These are two transfers with their own retries, and the bus is released between them.
    return Write(addr, &reg, 1, clockRate) && Read(addr, data, length, clockRate);
  }
  const bool bt = family_ == Family::kBt878;
  // Bt878 unchained gets one attempt at 100 kHz, Bt878 chained 32 at 400 kHz, and CX2388x 32 at
  // the caller's rate. The opening rate is also handed on as the step rate.
  const int attempts = bt && !chained ? 1 : kAttempts;
  const ULONG openRate = !bt ? clockRate : chained ? kClock400k : kClock100k;
  for (int left = attempts; left-- > 0;) {
    const ULONG cookie = OpenBus(openRate);
    if (cookie) {
      const bool ok = ReadRegistersOnce(cookie, addr, reg, data, length, chained, openRate);
      CloseBus(cookie);
      if (ok) return true;
    }
    if (left) Pause();
  }
  return false;
}

bool CaptureAccess::ReadEeprom(uint8_t offset, uint8_t* data, uint32_t length) {
  if (!data && length) return false;
  if (family_ == Family::kFx2) return ReadSub(kEepromAddress, offset, data, length, kClock100k);
  // Sets the EEPROM's internal address. The one-byte reads that follow send no offset and rely on
  // the chip advancing that address itself; five bytes take one write and five separate bus
  // openings. Unlike the write, a failed byte isn't tried again.
  if (!Write(kEepromAddress, &offset, 1)) return false;
  for (uint32_t i = 0; i < length; ++i)
    if (ReadOnce(kEepromAddress, &data[i], 1, kClock100k) != Step::kOk) return false;
  return true;
}

bool CaptureAccess::WriteEeprom(uint8_t offset, const uint8_t* data, uint32_t length) {
  if (!data || !length) return false;
  // The bridge's write is tried again on any failure; the PCI families write once.
  const int attempts = family_ == Family::kFx2 ? kAttempts : 1;
  // `opened` records whether the bus was granted at least once, which decides below if a write
  // cycle may have begun.
  bool ok = false, opened = false;
  for (int left = attempts; left-- > 0 && !ok;) {
    const ULONG cookie = OpenBus(kClock100k);
    if (cookie) {
      opened = true;
      uint8_t a = kEepromAddress, o = offset;
      // Offset and data share one transaction, since a stop after the offset would only set the
      // chip's address. The block isn't split here.
      ok = Access(cookie, I2C_COMMAND_WRITE, &a, kStartAck, kClock100k) &&
           Access(cookie, I2C_COMMAND_WRITE, &o, I2C_FLAGS_ACK, kClock100k);
      for (uint32_t i = 0; ok && i < length; ++i) {
        uint8_t b = data[i];
        ok = Access(cookie, I2C_COMMAND_WRITE, &b, i + 1 == length ? kStopAck : I2C_FLAGS_ACK, kClock100k);
      }
      CloseBus(cookie);
    }
    if (!ok && left) Pause();
  }
  // Nothing was sent, so there is no write cycle to wait for. After a granted bus the delay runs
  // even on failure, because some bytes may have reached the chip.
  if (!opened) return false;
  LARGE_INTEGER interval;
  interval.QuadPart = -300000;  // the EEPROM's write cycle
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
  return ok;
}

// On success `c` holds the state of the opened pins, and the caller must use the same record for
// its accesses and for GpioClosePins. On failure there is nothing to close. This path doesn't take
// the I2C lock.
bool CaptureAccess::GpioOpenPins(GPIOControl* c) {
  if (!HasGpio()) return false;
  *c = GPIOControl{};
  return NT_SUCCESS(gpio_.gpioOpen(target_, TRUE, c)) && c->Status == GPIO_STATUS_NOERROR;
}

void CaptureAccess::GpioClosePins(GPIOControl* c) { gpio_.gpioOpen(target_, FALSE, c); }

bool CaptureAccess::GpioWrite(ULONG value, ULONG mask) {
  GPIOControl c;
  if (!GpioOpenPins(&c)) return false;
  ULONG m = mask, v = value;
  // The pins in the mask are opened by a first access, and the value is written only if that
  // succeeds. The record takes pointers, hence the local copies of both arguments.
  c.Command = GPIO_COMMAND_OPEN_PINS;
  c.Pins = &m;
  bool ok = NT_SUCCESS(gpio_.gpioAccess(target_, &c)) && c.Status == GPIO_STATUS_NOERROR;
  if (ok) {
    c.Command = GPIO_COMMAND_WRITE_BUFFER;
    c.Pins = &m;
    c.Buffer = &v;
    ok = NT_SUCCESS(gpio_.gpioAccess(target_, &c)) && c.Status == GPIO_STATUS_NOERROR;
  }
  // Runs after a failed access too, so the pins don't stay open.
  GpioClosePins(&c);
  return ok;
}

bool CaptureAccess::GpioRead(ULONG* mask, ULONG* value) {
  if (!mask || !value) return false;
  GPIOControl c;
  if (!GpioOpenPins(&c)) return false;
  c.Command = GPIO_COMMAND_READ_BUFFER;
  // The caller's own variables are handed to the capture driver, so the pin values land directly
  // in `*value`.
  c.Pins = mask;
  c.Buffer = value;
  const bool ok = NT_SUCCESS(gpio_.gpioAccess(target_, &c)) && c.Status == GPIO_STATUS_NOERROR;
  GpioClosePins(&c);
  return ok;
}

// ---- CBdaInformer ----

CBdaInformer::~CBdaInformer() {
  // Drops the reference that createDeviceInterface passed on with the device.
  if (device_) ObDereferenceObject(device_);
}

bool CBdaInformer::match(PDEVICE_OBJECT device) const {
  OskaAccessCommand c{kOskaIdentity, 0, uiNumber_, 0};
  // A good status alone isn't enough, as another board's capture driver may answer as well: the
  // returned number plus the offset must equal this board's own.
  return NT_SUCCESS(SendAccessCommand(device, &c)) && ULONG(c.Value1 + kIdentityOffset) == uiNumber_;
}

NTSTATUS CBdaInformer::createDeviceInterface(const GUID& category, PDEVICE_OBJECT* device) {
  if (!device) return STATUS_INVALID_PARAMETER;
  *device = nullptr;
  std::vector<std::string> links;
  if (!NT_SUCCESS(IoGetDeviceInterfaces(category, nullptr, 0, &links))) return STATUS_UNSUCCESSFUL;
  for (const auto& link : links) {
    ks::ActiveInterface found;
    if (!ks::find_interface(link, &found) || !found.pdo) continue;  // gone meanwhile: skipped
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(found.pdo);
    if (!top) continue;
    if (match(top)) {
      *device = top;
      return STATUS_SUCCESS;
    }
    // Only the matching device keeps the reference taken above; it passes to the caller, who must
    // release it.
    ObDereferenceObject(top);
  }
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS CBdaInformer::createTsCaptureInterface(const GUID& category) {
  if (device_) return STATUS_SUCCESS;  // once found, kept
  // A failed search leaves device_ null, so a later call searches again.
  return createDeviceInterface(category, &device_);
}

NTSTATUS CBdaInformer::enableStreaming(bool on) {
  // The search is made on first use and repeated on later calls until it succeeds, so a capture
  // device that appears after this object was made is still found.
  if (!device_) createTsCaptureInterface(KSCATEGORY_BDA_RECEIVER_COMPONENT_ID);
  if (!device_) return STATUS_UNSUCCESSFUL;
  OskaAccessCommand c{on ? kOskaStreamingOn : kOskaStreamingOff, 0, 0, 0};
  return SendAccessCommand(device_, &c);
}

}  // namespace x86tuner

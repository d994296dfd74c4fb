/*
 * Runs I2C transactions through the bridge's registers, each register access being one vendor
 * request on the USB device. A transaction takes the bus, sets enable, clock and address, moves
 * its bytes through the FIFO or data register with a command and a status poll for each step, and
 * gives the bus back on success and failure alike. The bus hold is a count and an owning thread
 * under a spin lock, so one thread may nest transactions while others wait. The first failing step
 * ends a transaction and its status is returned. Indirect registers and the I2C reset use plain
 * register writes and do not take the hold.
 */
#include "usbstick/bridge.h"

#include "usbstick/system_thread.h"

namespace usbstick {

namespace {

constexpr uint16_t kI2cCommand = 0x200, kI2cStatus = 0x201, kI2cClock = 0x202, kI2cAddress = 0x203,
                   kI2cWriteIndex = 0x204, kI2cFifo = 0x205, kI2cReadIndex = 0x208, kI2cReadData = 0x209,
                   kI2cEnable = 0x2FF, kMode = 0x601, kIndirectCommand = 0x500, kIndirectLow = 0x502,
                   kIndirectHigh = 0x503, kIndirectNumber = 0x504;
constexpr uint8_t kIndirectRead = 0x8B, kIndirectWrite = 0x8C;
// The continue commands are used while more bytes of the same transaction follow, the stop
// commands for its last bytes.
constexpr uint8_t kSendContinue = 0x41, kSendStop = 0x01, kReadContinue = 0x60, kReadStop = 0x20, kReset = 0x80;
constexpr uint8_t kReadReady = 0x01, kWriteDone = 0x04, kIndexedBusy = 0x08, kBusBusy = 0x10;
constexpr uint8_t kDemod = 0x8E;
// A status bit the chip never shows ends the poll: a hung master gives a time-out, not a hang.
constexpr int kPollLimit = 1000;
// A thread's identity for the bus hold (any thread: property, polling and test threads alike).
thread_local const char t_self = 0;

}  // namespace

// Bit n of `i2cModes` permits I2C in bridge mode n: 0x06 would allow modes 1 and 2 only.
CBridgeRegisters::CBridgeRegisters(CUsbDevice* usb, uint32_t i2cModes) : usb_(usb), i2cModes_(i2cModes) {
  KeInitializeSpinLock(&lock_);
}

NTSTATUS CBridgeRegisters::ReadRegister(uint16_t reg, uint8_t* value) {
  // Without a device this reports success and leaves `*value` as it was, so callers preset what
  // they read into.
  if (!usb_) return STATUS_SUCCESS;
  return usb_->VendorRequest(value, 1, 0x00, 0, reg, true);
}

NTSTATUS CBridgeRegisters::WriteRegister(uint16_t reg, uint8_t value) {
  if (!usb_) return STATUS_SUCCESS;
  return usb_->VendorRequest(nullptr, 0, 0x01, value, reg, false);
}

ULONG CBridgeRegisters::GetMode() {
  // The preset lies outside the valid range 0 to 5, so a read that stores nothing still gives
  // kModeUnknown.
  uint8_t v = 0xFF;
  if (!NT_SUCCESS(ReadRegister(kMode, &v)) || v > 5) return kModeUnknown;
  return v;
}

// Takes the bus for the calling thread, or adds a level if it already has it. The mode is checked
// first, at nested levels too, so a refusal leaves the count untouched and must not be paired with
// ReleaseBus. The wait for another thread has no time limit.
NTSTATUS CBridgeRegisters::AcquireBus() {
  const ULONG mode = GetMode();
  // The range test comes first because a shift by 32 or more is undefined.
  if (mode >= 32 || !(i2cModes_ & (1u << mode))) return STATUS_UNSUCCESSFUL;
  const void* me = &t_self;
  for (;;) {
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    // The spin lock covers just this test and update; the hold itself outlasts it and spans the
    // USB requests.
    const bool taken = busy_ == 0 || holder_ == me;
    if (taken) {
      ++busy_;
      holder_ = me;
    }
    KeReleaseSpinLock(&lock_, old);
    if (taken) return STATUS_SUCCESS;
    DelayMs(1);
  }
}

void CBridgeRegisters::ReleaseBus() {
  KIRQL old;
  KeAcquireSpinLock(&lock_, &old);
  // The owner is cleared only when the last level goes: after two acquires, the first release
  // leaves the count at 1 and the bus still held. A zero count is not decremented, so it cannot
  // wrap.
  if (busy_ && --busy_ == 0) holder_ = nullptr;
  KeReleaseSpinLock(&lock_, old);
}

NTSTATUS CBridgeRegisters::Begin(uint8_t address, uint8_t clock) {
  NTSTATUS st = WriteRegister(kI2cEnable, 1);
  if (NT_SUCCESS(st)) st = WriteRegister(kI2cClock, clock);
  if (NT_SUCCESS(st)) st = WriteRegister(kI2cAddress, address);
  return st;
}

NTSTATUS CBridgeRegisters::PollStatus(uint8_t setMask, uint8_t clearMask) {
  for (int i = 0; i < kPollLimit; ++i) {
    uint8_t s = 0;
    NTSTATUS st = ReadRegister(kI2cStatus, &s);
    if (!NT_SUCCESS(st)) return st;
    // Both conditions must hold in the same sample. A zero mask places no condition, which is how
    // WaitIdle waits for a clear bit alone.
    if ((s & setMask) == setMask && !(s & clearMask)) return STATUS_SUCCESS;
  }
  return STATUS_IO_TIMEOUT;
}

NTSTATUS CBridgeRegisters::WaitIdle() { return PollStatus(0, kBusBusy); }

// Sends prefix and data as one byte stream, so either pointer may be null when its count is 0. The
// caller must hold the bus.
NTSTATUS CBridgeRegisters::WriteCore(uint8_t address, const uint8_t* prefix, ULONG prefixCount, const uint8_t* data,
                                     ULONG count, uint8_t clock) {
  NTSTATUS st = Begin(address, clock);
  const ULONG total = prefixCount + count;
  ULONG inFifo = 0;
  for (ULONG i = 0; NT_SUCCESS(st) && i < total; ++i) {
    st = WriteRegister(kI2cFifo, i < prefixCount ? prefix[i] : data[i - prefixCount]);
    if (!NT_SUCCESS(st)) break;
    const bool last = i + 1 == total;
    // The FIFO is flushed every four bytes and at the end. With a 2-byte prefix and 5 data bytes,
    // four go out with kSendContinue, then three with kSendStop; a total of exactly four needs one
    // flush, with stop.
    if (++inFifo == 4 || last) {
      st = WriteRegister(kI2cCommand, last ? kSendStop : kSendContinue);
      if (NT_SUCCESS(st)) st = PollStatus(kWriteDone, 0);
      inFifo = 0;
    }
  }
  if (NT_SUCCESS(st)) st = WaitIdle();
  return st;
}

// Sets only the address; enable and clock stay as the preceding Begin or WriteCore left them. On
// failure, bytes already read remain in the buffer.
NTSTATUS CBridgeRegisters::ReadCore(uint8_t address, uint8_t* buffer, ULONG count) {
  NTSTATUS st = WriteRegister(kI2cAddress, address);
  for (ULONG i = 0; NT_SUCCESS(st) && i < count; ++i) {
    // The last byte must carry the stop, so a one-byte read issues kReadStop at once.
    st = WriteRegister(kI2cCommand, i + 1 < count ? kReadContinue : kReadStop);
    if (NT_SUCCESS(st)) st = PollStatus(kReadReady, 0);
    if (NT_SUCCESS(st)) st = ReadRegister(kI2cReadData, &buffer[i]);
  }
  if (NT_SUCCESS(st)) st = WaitIdle();
  return st;
}

NTSTATUS CBridgeRegisters::I2cWrite(ULONG count, uint8_t address, const uint8_t* buffer, uint8_t clock) {
  if (!buffer || !count) return STATUS_INVALID_PARAMETER;
  NTSTATUS st = AcquireBus();
  if (!NT_SUCCESS(st)) return st;
  st = WriteCore(address, nullptr, 0, buffer, count, clock);
  ReleaseBus();
  return st;
}

NTSTATUS CBridgeRegisters::I2cRead(ULONG count, uint8_t address, uint8_t* buffer) {
  if (!buffer || !count) return STATUS_INVALID_PARAMETER;
  NTSTATUS st = AcquireBus();
  if (!NT_SUCCESS(st)) return st;
  st = Begin(address | 1, kClockRead);
  if (NT_SUCCESS(st)) st = ReadCore(address | 1, buffer, count);
  ReleaseBus();
  return st;
}

// The sub-addressed and indexed transactions take the bus like the others, so that a tuner
// write from another thread never lands between their index and data phases.
NTSTATUS CBridgeRegisters::I2cWriteSub8(ULONG count, uint8_t address, uint8_t index, const uint8_t* buffer,
                                        uint8_t clock) {
  if (!buffer || !count) return STATUS_INVALID_PARAMETER;
  NTSTATUS st = AcquireBus();
  if (!NT_SUCCESS(st)) return st;
  st = WriteCore(address, &index, 1, buffer, count, clock);
  ReleaseBus();
  return st;
}

NTSTATUS CBridgeRegisters::I2cWriteSub16(ULONG count, uint8_t address, uint8_t index, const uint8_t* buffer,
                                         uint8_t clock) {
  if (!buffer || !count) return STATUS_INVALID_PARAMETER;
  NTSTATUS st = AcquireBus();
  if (!NT_SUCCESS(st)) return st;
  // The 16-bit index goes high byte first and the high byte is fixed at 0, so only indices 0 to
  // 255 can be reached.
  const uint8_t indexBytes[2] = {0, index};
  st = WriteCore(address, indexBytes, 2, buffer, count, clock);
  ReleaseBus();
  return st;
}

NTSTATUS CBridgeRegisters::I2cReadSub8(ULONG count, uint8_t address, uint8_t firstIndex, uint8_t* buffer) {
  if (!buffer || !count) return STATUS_INVALID_PARAMETER;
  NTSTATUS st = AcquireBus();
  if (!NT_SUCCESS(st)) return st;
  // Each byte gets its own index write and one-byte read, all under one hold. The index wraps in 8
  // bits: from 0xFE, three bytes come from 0xFE, 0xFF and 0x00.
  for (ULONG i = 0; NT_SUCCESS(st) && i < count; ++i) {
    const uint8_t index = static_cast<uint8_t>(firstIndex + i);
    st = WriteCore(address & 0xFE, &index, 1, nullptr, 0, kClockDemod);
    if (NT_SUCCESS(st)) st = ReadCore(address | 1, &buffer[i], 1);
  }
  ReleaseBus();
  return st;
}

NTSTATUS CBridgeRegisters::I2cReadSub16(ULONG count, uint8_t address, uint8_t firstIndex, uint8_t* buffer,
                                        uint8_t clock) {
  if (!buffer || !count) return STATUS_INVALID_PARAMETER;
  NTSTATUS st = AcquireBus();
  if (!NT_SUCCESS(st)) return st;
  for (ULONG i = 0; NT_SUCCESS(st) && i < count; ++i) {
    const uint8_t index[2] = {0, static_cast<uint8_t>(firstIndex + i)};
    st = WriteCore(address & 0xFE, index, 2, nullptr, 0, clock);
    if (NT_SUCCESS(st)) st = ReadCore(address | 1, &buffer[i], 1);
  }
  ReleaseBus();
  return st;
}

NTSTATUS CBridgeRegisters::I2cWriteIndexed(uint8_t address, uint8_t index, uint8_t value, uint8_t clock) {
  NTSTATUS st = AcquireBus();
  if (!NT_SUCCESS(st)) return st;
  // Indexed transfers run with the enable register at 0, where Begin sets 1. Each kind sets it
  // anew, so they can follow one another in either order.
  st = WriteRegister(kI2cEnable, 0);
  if (NT_SUCCESS(st)) st = WriteRegister(kI2cClock, clock);
  if (NT_SUCCESS(st)) st = WriteRegister(kI2cAddress, address);
  if (NT_SUCCESS(st)) st = WriteRegister(kI2cWriteIndex, index);
  if (NT_SUCCESS(st)) st = WriteRegister(kI2cFifo, value);
  if (NT_SUCCESS(st)) st = WriteRegister(kI2cCommand, kSendStop);
  // Success needs the done bit set and the indexed busy bit clear together; there is no separate
  // WaitIdle here.
  if (NT_SUCCESS(st)) st = PollStatus(kWriteDone, kIndexedBusy);
  ReleaseBus();
  return st;
}

NTSTATUS CBridgeRegisters::I2cReadIndexed(uint8_t address, uint8_t index, uint8_t* value, uint8_t clock) {
  if (!value) return STATUS_INVALID_PARAMETER;
  NTSTATUS st = AcquireBus();
  if (!NT_SUCCESS(st)) return st;
  st = WriteRegister(kI2cEnable, 0);
  if (NT_SUCCESS(st)) st = WriteRegister(kI2cClock, clock);
  if (NT_SUCCESS(st)) st = WriteRegister(kI2cAddress, address);
  if (NT_SUCCESS(st)) st = WriteRegister(kI2cReadIndex, index);
  if (NT_SUCCESS(st)) st = WriteRegister(kI2cCommand, kReadStop);
  if (NT_SUCCESS(st)) st = PollStatus(kReadReady, 0);
  if (NT_SUCCESS(st)) st = ReadRegister(kI2cReadData, value);
  ReleaseBus();
  return st;
}

NTSTATUS CBridgeRegisters::DemodWrite(uint16_t reg, uint8_t value) {
  // Twelve register bits are sent, with 0x80 marking a write: register 0x123 becomes 0x81, 0x23.
  // Reads mark the first byte with 0x40 instead, giving 0x41, 0x23.
  const uint8_t bytes[3] = {static_cast<uint8_t>(((reg >> 8) & 0x0F) | 0x80), static_cast<uint8_t>(reg), value};
  return I2cWrite(3, kDemod, bytes, kClockDemod);
}

NTSTATUS CBridgeRegisters::DemodRead(uint16_t reg, uint8_t* value) {
  if (!value) return STATUS_INVALID_PARAMETER;
  NTSTATUS st = AcquireBus();
  if (!NT_SUCCESS(st)) return st;
  const uint8_t index[2] = {static_cast<uint8_t>(((reg >> 8) & 0x0F) | 0x40), static_cast<uint8_t>(reg)};
  st = WriteCore(kDemod, index, 2, nullptr, 0, kClockDemod);
  if (NT_SUCCESS(st)) st = ReadCore(kDemod | 1, value, 1);
  ReleaseBus();
  return st;
}

NTSTATUS CBridgeRegisters::DemodReadBlock(uint16_t reg, uint8_t* buffer, ULONG count, uint8_t clock) {
  if (!buffer || !count) return STATUS_INVALID_PARAMETER;
  NTSTATUS st = AcquireBus();
  if (!NT_SUCCESS(st)) return st;
  const uint8_t index[2] = {static_cast<uint8_t>(((reg >> 8) & 0x0F) | 0x40), static_cast<uint8_t>(reg)};
  st = WriteCore(kDemod, index, 2, nullptr, 0, clock);
  // The register number is sent once and all bytes follow in a single read, unlike the
  // sub-addressed reads, which send an index for each byte.
  if (NT_SUCCESS(st)) st = ReadCore(kDemod | 1, buffer, count);
  ReleaseBus();
  return st;
}

NTSTATUS CBridgeRegisters::ReadIndirect(uint16_t reg, uint16_t* value) {
  if (!value || reg > 0xFF) return STATUS_INVALID_PARAMETER;
  uint8_t lo = 0, hi = 0;
  NTSTATUS st = WriteRegister(kIndirectNumber, uint8_t(reg));
  if (NT_SUCCESS(st)) st = WriteRegister(kIndirectCommand, kIndirectRead);
  if (NT_SUCCESS(st)) st = ReadRegister(kIndirectLow, &lo);
  if (NT_SUCCESS(st)) st = ReadRegister(kIndirectHigh, &hi);
  // Stored only after both halves arrived, so a failure leaves the caller's value alone. Low 0x34
  // and high 0x12 give 0x1234.
  if (NT_SUCCESS(st)) *value = uint16_t(hi << 8 | lo);
  return st;
}

NTSTATUS CBridgeRegisters::WriteIndirect(uint16_t reg, uint16_t value) {
  if (reg > 0xFF) return STATUS_INVALID_PARAMETER;
  NTSTATUS st = WriteRegister(kIndirectNumber, uint8_t(reg));
  if (NT_SUCCESS(st)) st = WriteRegister(kIndirectLow, uint8_t(value));
  if (NT_SUCCESS(st)) st = WriteRegister(kIndirectHigh, uint8_t(value >> 8));
  // The write command goes last, once number and both data bytes are in place; a read issues its
  // command before fetching the data.
  if (NT_SUCCESS(st)) st = WriteRegister(kIndirectCommand, kIndirectWrite);
  return st;
}

NTSTATUS CBridgeRegisters::ResetI2c() {
  NTSTATUS st = WriteRegister(kI2cCommand, kReset);
  if (!NT_SUCCESS(st)) return st;
  // The reset bit stays set for 10 ms before it is cleared. If setting it failed, both the wait
  // and the clearing are skipped.
  DelayMs(10);
  return WriteRegister(kI2cCommand, 0x00);
}

}  // namespace usbstick

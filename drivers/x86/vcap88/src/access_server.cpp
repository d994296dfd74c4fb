/*
 * Serves I2C and GPIO commands for requesters that hold a grant. I2cOpen must come first, since it
 * hands out the cookie and picks the engine mode on which I2cAccess dispatches. In hardware mode,
 * written bytes gather in the engine's transaction buffer until a flag makes issue() send them,
 * and a read takes its address from that same buffer. Bus failures come back in the control
 * block's Status beside STATUS_SUCCESS, so callers must look at both.
 */
#include "vcap88/access_server.h"

#include <bit>

namespace vcap88 {

using namespace x86common;

namespace {
// The requesters' way of asking for the fast bus.
constexpr ULONG kFastRequest = 4000000;
constexpr ULONG kHwFast = 400000, kHwNormal = 100000;
}  // namespace

NTSTATUS AccessServer::I2cOpen(PDEVICE_OBJECT requester, ULONG acquire, I2CControl* c) {
  if (!c) return STATUS_INVALID_PARAMETER;
  if (!acquire) return release_grant(i2c_, &c->dwCookie, &c->Status);
  const uint32_t cookie = i2c_.acquire(requester);
  c->dwCookie = cookie;
  if (!cookie) {
    c->Status = I2C_STATUS_INUSE;
    return STATUS_SUCCESS;
  }
  c->Status = I2C_STATUS_NOERROR;
  // Read state of the previous owner must not carry over, or the new owner's first read could go
  // on at an old address.
  readOn_ = false;
  readHeld_ = false;
  // Zero asks for the bit-banged engine, anything else for the hardware one. On a switch to
  // hardware only 4000000 gives 400000; a request of 400000 itself gives 100000.
  if (c->ClockRate) {
    if (engine_->mode() != I2C::kHardwareMode)
      engine_->selectHardware(c->ClockRate == kFastRequest ? kHwFast : kHwNormal);
  } else if (engine_->mode() != I2C::kSoftwareMode) {
    engine_->swInitMode(0);
  }
  return STATUS_SUCCESS;
}

NTSTATUS AccessServer::I2cAccess(PDEVICE_OBJECT, I2CControl* c) {
  if (!c) return STATUS_INVALID_PARAMETER;
  if (!i2c_.check(c->dwCookie)) {
    c->Status = I2C_STATUS_ERROR;
    return STATUS_INVALID_HANDLE;
  }
  c->Status = I2C_STATUS_NOERROR;
  return engine_->mode() == I2C::kSoftwareMode ? software(c) : hardware(c);
}

bool AccessServer::issue(bool keepBus) {
  I2C::Transaction& t = engine_->transaction();
  const uint32_t n = t.count;
  // Emptied before sending, so a failed transfer leaves no bytes for the next one; the data itself
  // stays readable through n.
  t.count = 0;
  if (n < 2) return false;  // an address alone is no transfer
  const uint8_t address = t.data[0];
  auto ack = [&](uint32_t i) { return (t.flags[i] & I2C_FLAGS_ACK) != 0; };
  const bool startFirst = t.flags[0] & I2C_FLAGS_START;
  const bool stopLast = t.flags[n - 1] & I2C_FLAGS_STOP;
  if (n == 2 && startFirst && (stopLast || keepBus))
    return engine_->hwWriteByte(address, t.data[1], keepBus, ack(1)) == 0;
  if (n == 3 && startFirst && stopLast && !keepBus)
    return engine_->hwWriteTwo(address, t.data[1], t.data[2], ack(1) || ack(2)) == 0;
  // Four bytes ending in a stop become a write of bytes 0 and 1 with the bus kept, a continuation
  // with byte 2, and a last continuation with byte 3 that lets the bus go.
  if (engine_->hwWriteByte(address, t.data[1], true, ack(1))) return false;
  for (uint32_t i = 2; i < n; ++i)
    if (engine_->hwWriteContinuation(t.data[i], i + 1 == n && !keepBus, ack(i))) return false;
  return true;
}

NTSTATUS AccessServer::hardware(I2CControl* c) {
  I2C::Transaction& t = engine_->transaction();
  const bool held = readHeld_;
  // Only a successful acknowledged read sets the hold again, so `held` carries the old value
  // through this call.
  if (c->Command != I2C_COMMAND_STATUS) readHeld_ = false;
  switch (c->Command) {
    case I2C_COMMAND_WRITE: {
      readOn_ = false;
      if (t.count >= I2C::kTransactionSize) {
        c->Status = I2C_STATUS_ERROR;
        return STATUS_SUCCESS;
      }
      t.data[t.count] = c->Data;
      t.flags[t.count] = uint8_t(c->Flags);
      ++t.count;
      // With neither flag the byte just waits, which is how a lone address gets there for a later
      // read.
      if (c->Flags & I2C_FLAGS_STOP) {
        if (!issue(false)) c->Status = I2C_STATUS_ERROR;
      } else if (c->Flags & I2C_FLAGS_NOSTOP_ISSUE) {
        if (!issue(true)) c->Status = I2C_STATUS_ERROR;
      }
      return STATUS_SUCCESS;
    }
    case I2C_COMMAND_READ: {
      // The address is the one the requester wrote last, read bit included; with nothing
      // written there is no device to read from.
      // Further reads of one transfer (no stop yet) go on at the same address.
      const bool have = t.count > 0 || readOn_;
      // A read right after an acknowledged one of the same transfer takes the next byte
      // without a new start.
      const bool next = held && t.count == 0;
      const uint8_t address = t.count > 0 ? t.data[0] : readAddress_;
      t.count = 0;
      readAddress_ = address;
      readOn_ = have && !(c->Flags & I2C_FLAGS_STOP);
      // An acknowledged read without a stop holds the bus for the next byte.
      const bool hold = readOn_ && (c->Flags & I2C_FLAGS_ACK);
      uint8_t v = 0;
      // After address 0xC3 is written, reads flagged ACK, ACK and STOP run as hwReadByte holding
      // the bus, hwReadNext with last false, then hwReadNext with last true.
      if (!have || (next ? engine_->hwReadNext(&v, !hold) : engine_->hwReadByte(address, &v, hold))) {
        c->Status = I2C_STATUS_ERROR;
        return STATUS_SUCCESS;
      }
      readHeld_ = hold;
      c->Data = v;
      return STATUS_SUCCESS;
    }
    case I2C_COMMAND_NONE:
      t.count = 0;
      readOn_ = false;
      return STATUS_SUCCESS;
    case I2C_COMMAND_STATUS: c->Data = uint8_t(engine_->lastError()); return STATUS_SUCCESS;
    case I2C_COMMAND_RESET:
      engine_->selectHardware(kHwFast);
      t.count = 0;
      return STATUS_SUCCESS;
    default: return STATUS_SUCCESS;
  }
}

// Each command acts on the wires at once, and a failed step skips those after it, a requested stop
// included. Refused flags return before any wire moves.
NTSTATUS AccessServer::software(I2CControl* c) {
  const ULONG f = c->Flags;
  bool ok = true;
  switch (c->Command) {
    case I2C_COMMAND_NONE:
      if (f >= 4 || (f & (I2C_FLAGS_START | I2C_FLAGS_STOP)) == (I2C_FLAGS_START | I2C_FLAGS_STOP))
        return STATUS_INVALID_PARAMETER;
      if (f & I2C_FLAGS_START) ok = engine_->swStart() == 0;
      if (f & I2C_FLAGS_STOP) ok = engine_->swStop() == 0;
      break;
    case I2C_COMMAND_READ: {
      if (f & ~(I2C_FLAGS_ACK | I2C_FLAGS_STOP)) return STATUS_INVALID_PARAMETER;
      uint8_t v = 0;
      ok = engine_->swReadByte(&v) == 0;
      if (ok) c->Data = v;
      // The acknowledge bit follows the eight data bits and precedes any stop. Data is already
      // stored, even if this step fails.
      if (ok) ok = ((f & I2C_FLAGS_ACK) ? engine_->swSendAck() : engine_->swSendNack()) == 0;
      if (ok && (f & I2C_FLAGS_STOP)) ok = engine_->swStop() == 0;
      break;
    }
    case I2C_COMMAND_WRITE:
      if (f & ~ULONG(0x17)) return STATUS_INVALID_PARAMETER;
      if (f & I2C_FLAGS_START) ok = engine_->swStart() == 0;
      if (ok) ok = engine_->swWriteByte(c->Data) == 0;
      if (ok && (f & I2C_FLAGS_ACK)) ok = engine_->swCheckAck() == 0;
      if (ok && (f & I2C_FLAGS_STOP)) ok = engine_->swStop() == 0;
      break;
    case I2C_COMMAND_STATUS: return STATUS_NOT_IMPLEMENTED;
    case I2C_COMMAND_RESET:
      ok = engine_->swStart() == 0;
      if (ok) ok = engine_->swStop() == 0;
      break;
    default: return STATUS_INVALID_PARAMETER;
  }
  if (!ok) c->Status = I2C_STATUS_ERROR;
  return STATUS_SUCCESS;
}

NTSTATUS AccessServer::GpioOpen(PDEVICE_OBJECT requester, ULONG acquire, GPIOControl* c) {
  return open_gpio_grant(gpio_, requester, acquire, c);
}

NTSTATUS AccessServer::GpioAccess(PDEVICE_OBJECT, GPIOControl* c) {
  // Every command but the query works on the caller's pin mask (and data word).
  ULONG mask = 0;
  NTSTATUS st;
  if (!begin_gpio_access(gpio_, c, 0xFFFFFFFF, &mask, &st)) return st;
  const uint32_t old = regs_->read32(kGpioRegister);
  constexpr uint32_t kAllData = 0xFFu << 16;  // the data bits a write may change
  switch (c->Command) {
    case GPIO_COMMAND_OPEN_PINS:
      // Writing bits 16 to 23 as zero leaves the pin data alone. A mask of 0x05 sets bits 8 and 10
      // and keeps those already set.
      regs_->write32(kGpioRegister, (old & ~kAllData) | (mask & 0xFF) << 8);
      return STATUS_SUCCESS;
    case GPIO_COMMAND_CLOSE_PINS:
      regs_->write32(kGpioRegister, (old & ~kAllData) & ~((mask & 0xFF) << 8));
      return STATUS_SUCCESS;
    case GPIO_COMMAND_READ_BUFFER:
      if (!c->Buffer) return STATUS_INVALID_PARAMETER;
      *c->Buffer = old & 0xFF;
      return STATUS_SUCCESS;
    case GPIO_COMMAND_WRITE_BUFFER: {
      if (!c->Buffer) return STATUS_INVALID_PARAMETER;
      // Pins outside the mask keep their level: mask 0x0F, buffer 0x35 and old data 0xA0 give
      // 0xA5.
      const uint32_t data = ((mask & *c->Buffer) | (old & ~mask)) & 0xFF;
      regs_->write32(kGpioRegister, (old & 0xFF00) | kAllData | data);
      return STATUS_SUCCESS;
    }
    default: return STATUS_INVALID_PARAMETER;
  }
}

}  // namespace vcap88

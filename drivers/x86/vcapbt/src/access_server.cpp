#include "vcapbt/access_server.h"

#include <bit>

namespace vcapbt {

using namespace x86common;

NTSTATUS AccessServer::I2cOpen(PDEVICE_OBJECT requester, ULONG acquire, I2CControl* c) {
  if (!c) return STATUS_INVALID_PARAMETER;
  if (!acquire) return release_grant(i2cOwner_, &c->dwCookie, &c->Status);
  const uint32_t cookie = i2cOwner_.acquire(requester);
  c->dwCookie = cookie;
  if (!cookie) {
    c->Status = I2C_STATUS_INUSE;
    return STATUS_SUCCESS;
  }
  c->Status = I2C_STATUS_NOERROR;
  count_ = 0;
  i2c_->SelectBitBanged();  // the record's clock rate is not used
  return STATUS_SUCCESS;
}

NTSTATUS AccessServer::I2cAccess(PDEVICE_OBJECT, I2CControl* c) {
  if (!c) return STATUS_INVALID_PARAMETER;
  if (!i2cOwner_.check(c->dwCookie)) {
    c->Status = I2C_STATUS_ERROR;
    return STATUS_INVALID_HANDLE;
  }
  c->Status = I2C_STATUS_NOERROR;
  if (c->Command & kHardwarePath) {
    c->Command &= ~kHardwarePath;
    return hardware(c);
  }
  return wires(c);
}

// Two bytes go as one two-byte write whatever their flags (so the bus always ends with a
// stop); more as a chain.
bool AccessServer::send() {
  if (count_ < 2) return false;
  if (count_ == 2) return i2c_->Write2(data_[0], data_[1]) == 0;
  if (i2c_->ChainStart(data_[0], data_[1])) return false;
  for (uint32_t i = 2; i + 1 < count_; ++i)
    if (i2c_->ChainMiddle(data_[i])) return false;
  return i2c_->ChainEnd(data_[count_ - 1]) == 0;
}

NTSTATUS AccessServer::hardware(I2CControl* c) {
  switch (c->Command) {
    case I2C_COMMAND_WRITE:
      if (count_ >= kTransactionSize) {
        count_ = 0;
        c->Status = I2C_STATUS_ERROR;
        return STATUS_SUCCESS;
      }
      data_[count_] = c->Data;
      flags_[count_] = uint8_t(c->Flags);
      ++count_;
      if (c->Flags & I2C_FLAGS_STOP) {
        if (i2c_->mode() != I2cController::Hardware || !send()) c->Status = I2C_STATUS_ERROR;
        count_ = 0;
      }
      return STATUS_SUCCESS;
    case I2C_COMMAND_READ: {
      uint8_t v = 0;
      const bool ok = count_ > 0 && i2c_->mode() == I2cController::Hardware &&
                      i2c_->Read(uint8_t(data_[0] | 1), &v) == 0;
      count_ = 0;
      if (ok)
        c->Data = v;
      else
        c->Status = I2C_STATUS_ERROR;
      return STATUS_SUCCESS;
    }
    case I2C_COMMAND_STATUS: c->Data = uint8_t(i2c_->LastError()); return STATUS_SUCCESS;
    case I2C_COMMAND_RESET:
      i2c_->SelectHardware(100000);
      count_ = 0;
      return STATUS_SUCCESS;
    case I2C_COMMAND_NONE: count_ = 0; return STATUS_SUCCESS;
    default: return STATUS_SUCCESS;
  }
}

NTSTATUS AccessServer::wires(I2CControl* c) {
  const ULONG f = c->Flags;
  switch (c->Command) {
    case I2C_COMMAND_NONE:
      if (f & ~ULONG(I2C_FLAGS_START | I2C_FLAGS_STOP)) return STATUS_INVALID_PARAMETER;
      if ((f & I2C_FLAGS_START) && i2c_->Start()) {
        c->Status = kStartFailed;
        return STATUS_SUCCESS;
      }
      if ((f & I2C_FLAGS_STOP) && i2c_->Stop()) c->Status = kStopFailed;
      return STATUS_SUCCESS;
    case I2C_COMMAND_READ: {
      if (f & ~ULONG(I2C_FLAGS_ACK | I2C_FLAGS_STOP)) return STATUS_INVALID_PARAMETER;
      uint8_t v = 0;
      if (i2c_->ReadByte(&v)) {
        c->Status = I2C_STATUS_ERROR;
        return STATUS_SUCCESS;
      }
      c->Data = v;
      if (((f & I2C_FLAGS_ACK) ? i2c_->SendAck() : i2c_->SendNack()) != 0) {
        c->Status = kAckFailed;
        return STATUS_SUCCESS;
      }
      if ((f & I2C_FLAGS_STOP) && i2c_->Stop()) c->Status = kStopFailed;
      return STATUS_SUCCESS;
    }
    case I2C_COMMAND_WRITE: {
      if (f & ~ULONG(0x17)) return STATUS_INVALID_PARAMETER;
      if ((f & I2C_FLAGS_START) && i2c_->Start()) {
        c->Status = kStartFailed;
        return STATUS_SUCCESS;
      }
      // A write that fails on the wires is reported (it was taken for a success).
      if (i2c_->WriteByte(c->Data)) {
        c->Status = I2C_STATUS_ERROR;
        return STATUS_SUCCESS;
      }
      if (f & I2C_FLAGS_ACK) {
        bool acked = false;
        if (i2c_->WaitAck(&acked) || !acked) {
          c->Status = kAckFailed;  // and no stop
          return STATUS_SUCCESS;
        }
      }
      if ((f & I2C_FLAGS_STOP) && i2c_->Stop()) c->Status = kStopFailed;
      return STATUS_SUCCESS;
    }
    case I2C_COMMAND_STATUS: c->Data = uint8_t(i2c_->LastError()); return STATUS_SUCCESS;
    case I2C_COMMAND_RESET:
      if (i2c_->Start()) {
        c->Status = kStartFailed;
        return STATUS_SUCCESS;
      }
      if (i2c_->Stop()) c->Status = kStopFailed;
      return STATUS_SUCCESS;
    default: return STATUS_INVALID_PARAMETER;
  }
}

NTSTATUS AccessServer::GpioOpen(PDEVICE_OBJECT requester, ULONG acquire, GPIOControl* c) {
  return open_gpio_grant(gpioOwner_, requester, acquire, c);
}

NTSTATUS AccessServer::GpioAccess(PDEVICE_OBJECT, GPIOControl* c) {
  ULONG mask = 0;
  NTSTATUS st;
  if (!begin_gpio_access(gpioOwner_, c, 0xFFFFFF, &mask, &st)) return st;
  switch (c->Command) {
    case GPIO_COMMAND_OPEN_PINS: gpio_->OrOutputEnable(mask); return STATUS_SUCCESS;
    case GPIO_COMMAND_CLOSE_PINS: gpio_->ClearOutputEnable(mask); return STATUS_SUCCESS;
    case GPIO_COMMAND_READ_BUFFER:
      if (!c->Buffer) return STATUS_INVALID_PARAMETER;
      *c->Buffer = gpio_->ReadData() & mask;  // the pins as they are
      return STATUS_SUCCESS;
    case GPIO_COMMAND_WRITE_BUFFER:
      if (!c->Buffer) return STATUS_INVALID_PARAMETER;
      gpio_->WriteData(mask, *c->Buffer);
      return STATUS_SUCCESS;
    default: return STATUS_INVALID_PARAMETER;
  }
}

}  // namespace vcapbt

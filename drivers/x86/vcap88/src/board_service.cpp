#include "vcap88/board_service.h"

#include <cstring>

namespace vcap88 {

namespace {

using namespace service;

uint32_t word_at(const uint8_t* b, ULONG at) {
  uint32_t v;
  std::memcpy(&v, b + at, 4);
  return v;
}
void put_word(uint8_t* b, ULONG at, uint32_t v) { std::memcpy(b + at, &v, 4); }

constexpr uint32_t kPorts[] = {0x350010, 0x350014, 0x350018};
constexpr uint32_t kGpioOut = 0x350014, kGpioIn = 0x35001C, kGpioModes = 0x350028, kGpioMisc = 0x35C044;
constexpr uint32_t kResultOk = 0, kResultBad = 1, kByteBad = 255, kBitBad = 0xFFFFFFFF;

bool valid_port(uint32_t p) { return p < std::size(kPorts); }
uint32_t field_mask(uint32_t low, uint32_t high) {
  const uint32_t width = high - low + 1;
  return (width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1) << low;
}

// ---- registers ----

// Whether `width` bytes at `offset` lie in the window within one naturally aligned word.
bool in_window(const ServiceBoard& b, uint32_t offset, uint32_t width) {
  return uint64_t(offset) + width <= b.window && offset % width == 0;
}
uint32_t read_width(ServiceBoard& b, uint32_t offset, uint32_t width) {
  const uint32_t shift = (offset & 3) * 8;
  const uint32_t v = b.regs->read32(offset & ~3u) >> shift;
  return width == 4 ? v : v & ((1u << (8 * width)) - 1);
}
void write_width(ServiceBoard& b, uint32_t offset, uint32_t width, uint32_t value) {
  if (width == 4) {
    b.regs->write32(offset, value);
    return;
  }
  const uint32_t shift = (offset & 3) * 8, mask = ((1u << (8 * width)) - 1) << shift;
  const uint32_t word = offset & ~3u;
  b.regs->write32(word, (b.regs->read32(word) & ~mask) | ((value << shift) & mask));
}

NTSTATUS Register(ServiceBoard& b, ServiceHandle& h, const ServiceRequest& r, ULONG* written) {
  const uint32_t command = word_at(r.data, 24);
  if (r.set && command == 0x30000001) {
    h.registerAddress = word_at(r.data, 28);
    h.hasRegister = true;
    return STATUS_SUCCESS;
  }
  uint32_t width = 0;
  if (r.set) {
    width = command == 0x30000004 ? 1 : command == 0x30000005 ? 4 : command == 0x30000007 ? 2 : 0;
  } else {
    width = command == 0x30000002 ? 1 : command == 0x30000003 ? 4 : command == 0x30000006 ? 2 : 0;
  }
  if (!width || !h.hasRegister) return STATUS_INVALID_PARAMETER;
  const uint32_t at = h.registerAddress;
  if (!in_window(b, at, width)) return STATUS_INVALID_PARAMETER;
  if (!r.set) {
        put_word(r.data, 32, read_width(b, at, width));
    *written = kRegisterSize;
    return STATUS_SUCCESS;
  }
  // The audio volume is the engine's to set on every board; other writes need privilege.
  if (!r.privileged && at != kVolumeRegister) return STATUS_ACCESS_DENIED;
  write_width(b, at, width, word_at(r.data, 32));
  return STATUS_SUCCESS;
}

// ---- GPIO ----

bool gpio_command_writes(uint32_t command) { return command >= 2 && command <= 14; }

// Runs a GPIO command on the handle's block; false for an unknown command.
bool Gpio(ServiceBoard& b, uint8_t* blk, uint32_t command, NTSTATUS* status) {
  auto& regs = *b.regs;
  const uint32_t port = word_at(blk, 92), bit = word_at(blk, 44), low = word_at(blk, 60), high = word_at(blk, 64);
  auto result = [&](uint32_t v) { put_word(blk, 28, v); };
  auto rmw = [&](uint32_t reg, uint32_t mask, uint32_t value) {
    regs.write32(reg, (regs.read32(reg) & ~mask) | (value & mask));
  };
  auto port_bit = [&](uint32_t base, bool set) {
    if (!valid_port(port) || bit > 7) return result(set ? kResultBad : kBitBad);
    const uint32_t m = 1u << (base + bit);
    if (set) {
      rmw(kPorts[port], m, (word_at(blk, 36) & 1) ? m : 0);
      result(kResultOk);
    } else {
      result((regs.read32(kPorts[port]) & m) ? 1 : 0);
    }
  };
  auto port_byte = [&](uint32_t shift, ULONG at, bool set) {
    if (!valid_port(port)) return result(set ? kResultBad : kByteBad);
    if (set) {
      rmw(kPorts[port], 0xFFu << shift, uint32_t(blk[at]) << shift);
      result(kResultOk);
    } else {
      result((regs.read32(kPorts[port]) >> shift) & 0xFF);
    }
  };
  // Commands 12 and 0x1000000C address the register whose offset command 11 left in 0x350010.
  auto field_register = [&](uint32_t* reg) {
    *reg = regs.read32(kPorts[0]);
    if (!in_window(b, *reg, 4)) {
      *status = STATUS_INVALID_PARAMETER;
      return false;
    }
    return true;
  };
  switch (command) {
    case 1: result(kResultBad); break;
    case 2:
    case 3: {
      const ULONG at = command == 2 ? 80 : 84;
      const uint32_t shift = command == 2 ? 2 : 0;
      const uint32_t v = (word_at(blk, at) ? 1u : 0u) | (word_at(blk, at + 4) ? 2u : 0u);
      rmw(kGpioModes, 3u << shift, v << shift);
      result(kResultOk);
      break;
    }
    case 4: {
      uint32_t v = (blk[88] ? 0x80u : 0u) | (blk[89] ? 1u : 2u) << 5;
      for (int i = 0; i < 5; ++i) v |= (blk[91 + i] ? 1u : 0u) << (4 - i);
      rmw(kGpioMisc, 0xFF, v);
      result(kResultOk);
      break;
    }
    case 5: port_byte(16, 48, true); break;
    case 6: port_bit(16, true); break;
    case 7:
      if (bit > 23) {
        result(kResultBad);
      } else {
        rmw(kGpioOut, 1u << bit, (word_at(blk, 36) & 1) << bit);
        result(kResultOk);
      }
      break;
    case 8:
      regs.write32(kGpioOut, word_at(blk, 48) & 0xFFFFFF);
      result(kResultOk);
      break;
    case 9: port_bit(8, true); break;
    case 10: port_byte(8, 52, true); break;
    case 11:
      regs.write32(kPorts[0], word_at(blk, 76) & 0xFFFFFF);
      result(kResultOk);
      break;
    case 12: {
      const uint32_t value = word_at(blk, 48);
      if (low > high || high > 23 || (value & ~(field_mask(low, high) >> low))) {
        result(kResultBad);
        break;
      }
      uint32_t reg = 0;
      if (!field_register(&reg)) break;
      rmw(reg, field_mask(low, high), value << low);
      result(kResultOk);
      break;
    }
    case 13: port_byte(0, 52, true); break;
    case 14: {
      const uint32_t value = word_at(blk, 52);
      if (!valid_port(port) || low > high || high > 7 || (value & ~(field_mask(low, high) >> low))) {
        result(kResultBad);
        break;
      }
      rmw(kPorts[port], field_mask(low, high), value << low);
      result(kResultOk);
      break;
    }
    case 0x10000001: put_word(blk, 40, (regs.read32(kGpioIn) >> 25) & 1); break;
    case 0x10000002:
    case 0x10000003: {
      const ULONG at = command == 0x10000002 ? 80 : 84;
      const uint32_t v = regs.read32(kGpioModes) >> (command == 0x10000002 ? 2 : 0);
      put_word(blk, at, v & 1);
      put_word(blk, at + 4, (v >> 1) & 1);
      break;
    }
    case 0x10000004: {
      const uint32_t v = regs.read32(kGpioMisc);
      blk[88] = (v >> 7) & 1;
      blk[89] = ((v >> 5) & 3) == 1 ? 1 : 0;
      blk[90] = 0;
      for (int i = 0; i < 5; ++i) blk[91 + i] = (v >> (4 - i)) & 1;
      break;
    }
    case 0x10000005: port_byte(16, 48, false); break;
    case 0x10000006: port_bit(16, false); break;
    case 0x10000007: result(bit > 23 ? kBitBad : (regs.read32(kGpioOut) >> bit) & 1); break;
    case 0x10000008: result(regs.read32(kGpioOut) & 0xFFFFFF); break;
    case 0x10000009: port_bit(8, false); break;
    case 0x1000000A: port_byte(8, 52, false); break;
    case 0x1000000B: result(regs.read32(kPorts[0])); break;
    case 0x1000000C: {
      if (low > high || high > 23) {
        result(kBitBad);
        break;
      }
      uint32_t reg = 0;
      if (!field_register(&reg)) break;
      result((regs.read32(reg) & field_mask(low, high)) >> low);
      break;
    }
    case 0x1000000D: port_byte(0, 52, false); break;
    case 0x1000000E:
      if (!valid_port(port) || low > high || high > 7) {
        result(kByteBad);
      } else {
        result((regs.read32(kPorts[port]) & field_mask(low, high)) >> low);
      }
      break;
    default: return false;
  }
  return true;
}

NTSTATUS GpioItem(ServiceBoard& b, ServiceHandle& h, const ServiceRequest& r, ULONG* written) {
  if (!r.set) {
    std::memcpy(r.data, h.gpio.data(), kGpioSize);
    *written = kGpioSize;
    return STATUS_SUCCESS;
  }
  const uint32_t command = word_at(r.data, 24);
  if (gpio_command_writes(command) && !r.privileged) return STATUS_ACCESS_DENIED;
  std::array<uint8_t, kGpioSize> blk;
  std::memcpy(blk.data(), r.data, kGpioSize);
  NTSTATUS st = STATUS_SUCCESS;
  if (!Gpio(b, blk.data(), command, &st)) return STATUS_INVALID_PARAMETER;
  if (NT_SUCCESS(st)) h.gpio = blk;
  return st;
}

// ---- I2C ----

NTSTATUS I2cSet(ServiceBoard& b, ServiceHandle& h, const ServiceRequest& r) {
  I2C& i2c = *b.i2c;
  std::array<uint8_t, kI2cSize> blk;
  std::memcpy(blk.data(), r.data, kI2cSize);
  const uint32_t command = word_at(blk.data(), 24), count = word_at(blk.data(), 116);
  const uint8_t address = blk[48];
  uint32_t result = kResultOk;
  switch (command) {
    case 0x11000001: result = kResultBad; break;
    case 0x11000002: i2c.selectHardware(word_at(blk.data(), 32)); break;
    case 0x11000003: i2c.swInitMode(word_at(blk.data(), 32)); break;
    case 0x11000004: i2c.setRate(word_at(blk.data(), 32)); break;
    case 0x11000006: result = uint32_t(i2c.hwReadByte(address, &blk[kI2cData])); break;
    case 0x11000007:
      if (count > kI2cMaxCount) return STATUS_INVALID_PARAMETER;
      h.readAddress = address;
      h.readSubAddress = blk[49];
      h.readCount = count;
      break;
    case 0x11000008: result = uint32_t(i2c.hwWriteByte(address, blk[50], false)); break;
    case 0x11000009: result = uint32_t(i2c.hwWriteTwo(address, blk[50], blk[51])); break;
    case 0x1100000A:
      if (count > kI2cMaxCount) return STATUS_INVALID_PARAMETER;
      result = uint32_t(i2c.hwWriteBlock(address, &blk[kI2cData], count));
      break;
    case 0x1100000B: result = uint32_t(i2c.swStart()); break;
    case 0x1100000C: result = uint32_t(i2c.swStop()); break;
    case 0x1100000E: result = uint32_t(i2c.swWriteByte(blk[50])); break;
    case 0x1100000F: result = uint32_t(i2c.swSendAck()); break;
    case 0x11000010: result = uint32_t(i2c.swSendNack()); break;
    case 0x11000011:
    case 0x11000013: {
      // A line level on the bit-banged engine: the control register's clock or data bit.
      if (i2c.mode() != I2C::kSoftwareMode) {
        result = kResultBad;
        break;
      }
      const uint32_t bit = command == 0x11000011 ? i2creg::kScl : i2creg::kSda;
      const bool high = word_at(blk.data(), command == 0x11000011 ? 40 : 36) != 0;
      const uint32_t v = b.regs->read32(i2creg::kControl) & (i2creg::kScl | i2creg::kSda);
      b.regs->write32(i2creg::kControl, high ? v | bit : v & ~bit);
      break;
    }
    case 0x11000015: break;
    case 0x11000017: result = i2c.lastError(); break;
    case 0x11000018: h.deviceAddress = address; break;
    default: return STATUS_INVALID_PARAMETER;
  }
  put_word(blk.data(), 28, result);
  h.i2c = blk;
  return STATUS_SUCCESS;
}

NTSTATUS I2cGet(ServiceBoard& b, ServiceHandle& h, const ServiceRequest& r, ULONG* written) {
  I2C& i2c = *b.i2c;
  std::array<uint8_t, kI2cSize> blk{};
  uint32_t result;
  if (word_at(r.data, 24) == 0x11000007) {
    if (h.readCount > kI2cMaxCount) return STATUS_INVALID_PARAMETER;
    result = uint32_t(i2c.hwReadBlock(h.readAddress, h.readSubAddress, &blk[kI2cData], h.readCount));
  } else if (i2c.mode() == I2C::kSoftwareMode) {
    result = uint32_t(i2c.swReadByte(&blk[kI2cData]));
  } else {
    result = uint32_t(i2c.hwReadByte(h.deviceAddress, &blk[kI2cData]));
  }
  put_word(blk.data(), 28, result);
  h.i2c = blk;
  std::memcpy(r.data, blk.data(), kI2cSize);
  *written = kI2cSize;
  return STATUS_SUCCESS;
}

// ---- the rest ----

NTSTATUS Signal(ServiceBoard& b, const ServiceRequest& r, ULONG* written) {
  auto& regs = *b.regs;
  constexpr uint32_t kInput = 0x310104, kLine = 0x310700;
  const uint32_t saved = regs.read32(kInput);
  regs.write32(kInput, saved & ~0x100u);
  const uint32_t v = regs.read32(kLine) & 3;
  regs.write32(kInput, saved);
    put_word(r.data, 28, v);
  *written = kSignalSize;
  return STATUS_SUCCESS;
}

NTSTATUS Country(ServiceBoard& b, const ServiceRequest& r, ULONG* written) {
  if (!b.audio) return STATUS_INVALID_DEVICE_STATE;
  if (r.set) {
    b.audio->SetCountryInfo(word_at(r.data, 28), word_at(r.data, 36), word_at(r.data, 44), word_at(r.data, 40),
                            word_at(r.data, 52));
    return STATUS_SUCCESS;
  }
  const VCAP_Audio::Status s = b.audio->Report();
    const uint32_t words[] = {s.country, 0, s.primary, s.stereo, s.fallback, s.stereo, s.language, 2};
  for (size_t i = 0; i < std::size(words); ++i) put_word(r.data, ULONG(28 + 4 * i), words[i]);
  *written = kCountrySize;
  return STATUS_SUCCESS;
}

}  // namespace

ULONG service::item_size(ULONG id) {
  switch (id) {
    case kGpio: return kGpioSize;
    case kI2c: return kI2cSize;
    case kSignal: return kSignalSize;
    case kRegister: return kRegisterSize;
    case kCountry: return kCountrySize;
    case kPassThrough: return kPassThroughSize;
    case kSerialMode: return kSerialModeSize;
    case kDecoder: return kDecoderSize;
    case kOutputMode: return kOutputModeSize;
    case kSampleRate: return kSampleRateSize;
    case kVersion: return kVersionSize;
    default: return 0;
  }
}

NTSTATUS ServeBoardService(ServiceBoard& b, ServiceHandle& h, const ServiceRequest& r, ULONG* written) {
  *written = 0;
  const ULONG size = item_size(r.id);
  if (!size) return STATUS_INVALID_PARAMETER;
  if (r.id == kVersion && !r.set && r.length < kVersionSize) return STATUS_BUFFER_OVERFLOW;
  if (!r.data || r.length < size) return STATUS_INVALID_BUFFER_SIZE;
  switch (r.id) {
    case kGpio: return GpioItem(b, h, r, written);
    case kI2c:
      if (!r.privileged) return STATUS_ACCESS_DENIED;
      if (r.set) return I2cSet(b, h, r);
      return I2cGet(b, h, r, written);
    case kSignal:
      if (r.set) return STATUS_INVALID_PARAMETER;
      return Signal(b, r, written);
    case kRegister: return Register(b, h, r, written);
    case kCountry: return Country(b, r, written);
    case kPassThrough:
      if (!b.audio) return STATUS_INVALID_DEVICE_STATE;
      if (r.set) {
        b.audio->SetPrimary(cx88::astd::Baseband);
        return STATUS_SUCCESS;
      }
      put_word(r.data, 24, b.audio->Primary() == cx88::astd::Baseband ? 1 : 0);
      put_word(r.data, 28, b.audio->Country());
      *written = kPassThroughSize;
      return STATUS_SUCCESS;
    case kSerialMode: {
      const uint32_t sub = word_at(r.data, 24);
      if (r.set) {
        if (sub != 0x12000001) return STATUS_INVALID_PARAMETER;
        *b.demodSerial = word_at(r.data, 28);
        if (b.audio) b.audio->SetDemodSerial(*b.demodSerial);
        return STATUS_SUCCESS;
      }
      if (sub != 0x12000002) return STATUS_INVALID_PARAMETER;
      put_word(r.data, 28, *b.demodSerial);
      *written = kSerialModeSize;
      return STATUS_SUCCESS;
    }
    case kSampleRate:
      if (!b.audio) return STATUS_INVALID_DEVICE_STATE;
      if (r.set) {
        b.audio->SetSampleRateFlag(word_at(r.data, 24) != 0);
        return STATUS_SUCCESS;
      }
      put_word(r.data, 24, b.audio->SampleRateFlag() ? 1 : 0);
      *written = kSampleRateSize;
      return STATUS_SUCCESS;
    case kVersion: {
      if (r.set) return STATUS_INVALID_PARAMETER;
      std::memset(r.data + 24, 0, kVersionSize - 24);  // the property head stays
      put_word(r.data, 24, b.revision);
      std::memcpy(r.data + 28, kVersionText, sizeof kVersionText);
      *written = kVersionSize;
      return STATUS_SUCCESS;
    }
    default:
      // The decoder diagnostics and the output mode need decoder and timing operations this
      // board's objects do not offer.
      return STATUS_NOT_SUPPORTED;
  }
}

}  // namespace vcap88

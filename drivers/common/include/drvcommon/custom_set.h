// The private tuner property set user mode reaches the board through: EEPROM access, front-end
// register access, raw I2C transfers of up to 8 bytes, a capability word and the owner flag.
// Every request and reply is one fixed little-endian record: a 32-byte head (set identifier,
// property id, KS flags, sub-command, status) and the id's fields. This is the decoding and
// the handlers over the board's I2C master; the driver serves them on its TV tuner filter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ks/avstream.h"
#include "ks/i2c.h"
#include "ks/kernel.h"
#include "ks/ks.h"

namespace drvcommon::custom {

inline constexpr GUID kSetId = guid("1AEB4FC5-6B60-4A33-944B-51ECF1CEB199");
constexpr uint32_t kEeprom = 0xFACE, kAck = 0xFACF, kRegister = 0xFAD0, kCapabilities = 0xFAD1, kI2c = 0xFAD2,
                   kGpio = 0xFAD3, kDvbs = 0xFAD4, kOwner = 0xFAD5;
constexpr uint32_t kStatusRan = 0x0BADFACE;
// A device that did not acknowledge (STATUS_IO_DEVICE_ERROR).
inline constexpr NTSTATUS kStatusBusError = hr_from_u32(0xC0000185);
constexpr uint8_t kEepromAddr8 = 0xA0;
constexpr size_t kEepromPage = 8;
// Board identity the EEPROM keeps: the product number text (0x04-0x0F) and the board id
// with the maker signature at its end (0xF8-0xFF).
constexpr uint8_t kProductFirst = 0x04, kProductEnd = 0x10, kIdentityFirst = 0xF8;

// Record size of an id (0: not an id of the set).
size_t record_size(uint32_t id);

struct Request {
  uint32_t id = 0, flags = 0, sub = 0;
  // 0xFACE: offset, length, data area (12 bytes). 0xFAD0: register, count, value.
  // 0xFAD2: address, first byte, length, data area (8 bytes). 0xFAD5: value.
  uint8_t offset = 0, address = 0, first = 0, value = 0;
  uint16_t length = 0;
  uint32_t word = 0;
  uint8_t data[12] = {};
};

// Decodes a property buffer; false when it is shorter than its id's record or the id is
// not one of the set.
bool decode(std::span<const uint8_t> property, Request* out);

// What the handlers need of the device.
class Board {
 public:
  virtual ks::I2cImp* i2c() = 0;
  virtual uint32_t capabilities() = 0;      // the TV tuner's capability flags
  virtual uint32_t instance() = 0;           // medium instance number
  virtual void set_owner(uint32_t v) = 0;
  virtual void pause_ir(bool paused) = 0;
  // Front-end register access through the tuner library; false when it failed.
  virtual bool read_register(uint8_t reg, uint8_t* value) = 0;
  virtual bool write_register(uint8_t reg, uint8_t value) = 0;
  // Selects the digital modulation; `when` (platform clock) is kept as the last change.
  virtual void set_modulation(uint8_t code, int64_t when) = 0;
  virtual int64_t modulation_time() = 0;  // 0: never changed
  // A 4-byte tuner information item of the chip module (12, 15); false when it failed.
  virtual bool tuner_info(uint32_t item, uint32_t* value) = 0;
  // Writes to the board-identity bytes are refused unless a setting allows them.
  virtual bool identity_writable() = 0;

 protected:
  ~Board() = default;
};

// Runs one request. `data` is the caller's output record (at least the id's size); the
// status field is written when the handler ran. Bus errors come back as
// kStatusBusError, unknown sub-commands as
// STATUS_INVALID_PARAMETER, the GPIO and satellite items as STATUS_NOT_SUPPORTED.
NTSTATUS handle(Board& board, bool set, std::span<const uint8_t> property, std::span<uint8_t> data,
                ULONG* written);

// A property request of the set on `board`: the request and the reply must hold the id's
// record; the reply's size goes to the IRP.
NTSTATUS serve(PIRP irp, KSIDENTIFIER* p, void* data, bool set, Board& board);

// The set's items for a driver's get and set handlers (which find the board and call serve).
template <PFNKSHANDLER Get, PFNKSHANDLER Set>
constexpr std::array<KSPROPERTY_ITEM, 8> items() {
  return {{
      {kEeprom, Get, 48, 48, nullptr, nullptr, 0, nullptr, nullptr, 0},
      {kAck, nullptr, 48, 48, Set, nullptr, 0, nullptr, nullptr, 0},
      {kRegister, Get, 48, 48, nullptr, nullptr, 0, nullptr, nullptr, 0},
      {kCapabilities, Get, 48, 48, nullptr, nullptr, 0, nullptr, nullptr, 0},
      {kI2c, Get, 56, 56, nullptr, nullptr, 0, nullptr, nullptr, 0},
      {kGpio, Get, 56, 56, nullptr, nullptr, 0, nullptr, nullptr, 0},
      {kDvbs, Get, 104, 104, Set, nullptr, 0, nullptr, nullptr, 0},
      {kOwner, Get, 56, 56, Set, nullptr, 0, nullptr, nullptr, 0},
  }};
}

}  // namespace drvcommon::custom

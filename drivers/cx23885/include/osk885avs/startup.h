// Device start-up pieces shared by all boards of the system: the table that gives each board
// its UI number from its location, and the work-around that clears SERR# reporting on the
// bridge above each of the system's CX23885 chips.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace osk885avs {

// Location key from the device's PnP properties (absent or all ones: not readable): the bus
// number << 16, OR the UI number property, else OR the device address >> 16.
uint32_t LocationKey(std::optional<uint32_t> bus, std::optional<uint32_t> ui_number, std::optional<uint32_t> address);

// The driver-wide table of UI numbers by location key (16 places). A board seen before gets
// its number back; a new one the next free number. A seventeenth location gets none (the
// start fails) rather than a number another board already uses.
class UiNumbers {
 public:
  static constexpr uint32_t kSlots = 16;
  std::optional<uint32_t> assign(uint32_t key);
  void reset();
  uint32_t count() const;

 private:
  mutable std::mutex m_;
  uint32_t count_ = 0;
  uint32_t keys_[kSlots] = {};
};

// Configuration-space access by location (the platform's service; an empty slot reads all ones).
class ConfigAccess {
 public:
  virtual uint32_t read(uint8_t bus, uint8_t device, uint8_t function, uint8_t reg) = 0;
  virtual void write(uint8_t bus, uint8_t device, uint8_t function, uint8_t reg, uint32_t value) = 0;

 protected:
  ~ConfigAccess() = default;
};

// The KS analog video standard of a country by its dialling code and the standard's index in
// the decoder's tables (code 82 has its own, 7); false for a code the table lacks.
bool standardForCountry(int32_t code, uint32_t* standard, uint32_t* index);

// The system's release as a year code from the WDM version it offers: 2007 (6.0), 2003
// (1.30), 2002 (1.20), 2000 (1.10), 2001 (1.05), else 1998.
uint32_t platformVersion();

// Milliseconds of the performance counter (computed in two parts so that it never overflows).
uint64_t milliseconds();

// For the chips 0x8880, then 0x8852 (at most 16 found): finds each one's upstream bridge and
// clears SERR# enable (bit 8 of the command register) there. True when every step succeeded.
bool ClearBridgeSerr(ConfigAccess& cfg);

}  // namespace osk885avs

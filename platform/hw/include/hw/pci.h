// PCI functions as a driver sees them: a configuration space (ids, class, revision, command
// and status, base address registers sized by writing all ones and reading back, a capability
// list, interrupt pin and line), type-1 headers for bridges above a board, and the lspci -x
// dump of the whole tree. Register layouts follow PCI Local Bus revision 3.0.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hw {

// Bumped by every change of a function's configuration space or BARs and of the machine's
// slots: what decodes an address may keep its answer while the number stays the same.
uint64_t layout_generation();
void layout_changed();

// Configuration space offsets used across the simulation.
namespace pcicfg {
constexpr uint16_t kVendor = 0x00, kDevice = 0x02, kCommand = 0x04, kStatus = 0x06, kRevision = 0x08,
                   kClass = 0x09, kCacheLine = 0x0C, kLatency = 0x0D, kHeaderType = 0x0E, kBar0 = 0x10,
                   kSubVendor = 0x2C, kSubsystem = 0x2E, kRom = 0x30, kCapPtr = 0x34, kIntLine = 0x3C,
                   kIntPin = 0x3D;
// Type 1 (bridge).
constexpr uint16_t kPrimaryBus = 0x18, kSecondaryBus = 0x19, kSubordinateBus = 0x1A, kIoBase = 0x1C,
                   kIoLimit = 0x1D, kMemBase = 0x20, kMemLimit = 0x22, kPrefBase = 0x24, kPrefLimit = 0x26,
                   kBridgeControl = 0x3E;
constexpr uint16_t kCmdIo = 0x1, kCmdMemory = 0x2, kCmdMaster = 0x4, kCmdIntxDisable = 0x400;
constexpr uint16_t kStatusCapList = 0x10, kStatusIntx = 0x08;
// Power management capability: its control/status register (power state in bits 0-1) sits 4
// bytes into the capability.
constexpr uint8_t kCapPowerManagement = 0x01;
constexpr uint16_t kPmControlOffset = 4;
}  // namespace pcicfg

struct PciBar {
  enum class Kind { None, Memory32, Memory64, Io };
  Kind kind = Kind::None;
  uint64_t size = 0;  // a power of two (memory at least 16, ports at least 4)
  bool prefetchable = false;
};

struct PciIds {
  uint16_t vendor = 0, device = 0;
  uint16_t subsystem_vendor = 0, subsystem = 0;
  uint32_t class_code = 0;  // base class << 16 | sub-class << 8 | programming interface
  uint8_t revision = 0;
  uint8_t interrupt_pin = 0;  // 0 none, 1 INTA# .. 4 INTD#
};

class PciFunction {
 public:
  explicit PciFunction(const PciIds& ids, bool express = false);
  virtual ~PciFunction() = default;

  // Declares BAR `index` (a 64-bit memory BAR takes index and index + 1). Before placing.
  void set_bar(int index, const PciBar& bar);
  const PciBar& bar(int index) const { return bars_.at(size_t(index)); }
  // Address programmed into BAR `index` (without the type bits).
  uint64_t bar_address(int index) const;
  // Appends a capability (id, then the body after the next pointer); returns its offset.
  uint8_t add_capability(uint8_t id, const std::vector<uint8_t>& body);
  // Appends the power management capability (version 2, D0 and D3hot); returns its offset.
  uint8_t add_power_management();
  // The power state in the capability's control register (0 D0 .. 3 D3hot; 0 without one).
  uint8_t power_state() const;
  // Writes the power state bits, as the bus driver does on a device power change (nothing
  // without the capability).
  void set_power_state(uint8_t state);
  // Told every change of the power state (old, new), on the writing thread. Set before the
  // function is placed.
  void set_power_listener(std::function<void(uint8_t from, uint8_t to)> listener);
  // Sets the bytes of a read-only area (vendor-specific registers of a model).
  void set_bytes(uint16_t offset, const std::vector<uint8_t>& bytes);

  // Configuration cycles. Width 1, 2 or 4; a read outside the space gives all ones.
  uint32_t config_read(uint16_t offset, int width) const;
  void config_write(uint16_t offset, int width, uint32_t value);
  // GetBusData / SetBusData: bytes copied, clipped at the end of the space.
  size_t read_config(uint16_t offset, void* out, size_t length) const;
  size_t write_config(uint16_t offset, const void* in, size_t length);

  // Read by every bus-master access: the two bytes straight from the space.
  uint16_t command() const { return uint16_t(space_[pcicfg::kCommand] | space_[pcicfg::kCommand + 1] << 8); }
  bool bus_master() const { return command() & pcicfg::kCmdMaster; }
  uint8_t interrupt_line() const { return uint8_t(config_read(pcicfg::kIntLine, 1)); }
  uint8_t interrupt_pin() const { return uint8_t(config_read(pcicfg::kIntPin, 1)); }
  bool is_bridge() const { return (space_[pcicfg::kHeaderType] & 0x7F) == 1; }
  size_t space_size() const { return space_.size(); }
  // Status bit 3: the function's interrupt is pending (set by the machine).
  void set_interrupt_status(bool pending);

  // Where the function sits (set when the machine places it).
  uint8_t bus = 0, device = 0, function = 0;
  uint32_t requester_id() const { return uint32_t(bus) << 8 | uint32_t(device) << 3 | function; }
  std::string location() const;  // "bb:dd.f"
  // Rows of `lspci -x` (or -xxx for the whole space) for this function.
  std::string dump(bool whole = false) const;

 protected:
  void set_multifunction(bool on);
  friend class Machine;
  std::vector<uint8_t> space_;
  std::vector<uint8_t> writable_;  // per byte: bits a write may change
  std::array<PciBar, 6> bars_{};
  uint8_t last_cap_ = 0;
  size_t cap_end_ = 0;
  uint8_t pm_ = 0;  // the power management capability's offset (0: none)
  std::function<void(uint8_t, uint8_t)> power_listener_;
};

// PCI-to-PCI bridge (type 1 header): bus numbers and forwarding windows.
class PciBridge : public PciFunction {
 public:
  explicit PciBridge(const PciIds& ids, bool express = false);
  uint8_t secondary_bus() const { return uint8_t(config_read(pcicfg::kSecondaryBus, 1)); }
};

}  // namespace hw

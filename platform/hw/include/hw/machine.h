// The simulated machine a kernel layer runs drivers on: physical memory, the PCI tree with
// the boards plugged into it, the processor's memory and port address spaces dispatched to
// the boards' register callbacks, and the interrupt lines. It knows nothing of drivers: a
// kernel layer maps windows, connects handlers to lines and maps memory over these calls.
//
// Board models derive from `BoardModel`:
//   class MyBoard : public hw::BoardModel {
//    public:
//     MyBoard() { auto& f = add_function(ids); f.set_bar(0, {Kind::Memory32, 0x1000}); }
//     uint32_t read(const hw::RegisterAccess& a) override;          // BAR a.bar, a.offset
//     void write(const hw::RegisterAccess& a, uint32_t v) override;
//     void ts_data(int port, const uint8_t* p, size_t n) override;  // from a demodulator
//   };
// and use `set_interrupt` to pull their line, `dma()` for bus-master transfers (checked
// against what the driver mapped) and `ts_port(i)` as the port a demodulator model feeds.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hw/irq.h"
#include "hw/memory.h"
#include "hw/pci.h"
#include "win/spin.h"

namespace hw {

class Machine;

// One processor access to a board's register window.
struct RegisterAccess {
  int function = 0;     // function number on the card
  int bar = 0;          // BAR index
  uint64_t offset = 0;  // byte offset inside the BAR
  int width = 4;        // 1, 2 or 4 bytes
};

// A board's transport-stream input: a demodulator hands it 188-byte packets; in 204-byte
// mode (set by the demodulator) each packet arrives with 16 filler bytes after it.
class TsPort {
 public:
  using Sink = std::function<void(const uint8_t* data, size_t length)>;
  void connect(Sink s);
  void set_packet_size(size_t n);  // 188 or 204; anything else is ignored
  size_t packet_size() const;
  void deliver(const uint8_t* packet188);
  // `count` packets back to back, in one call of the sink where the port takes 188 bytes.
  void deliver(const uint8_t* packets188, size_t count);
  uint64_t packets() const;

 private:
  mutable std::mutex m_;
  std::shared_ptr<Sink> sink_;
  size_t size_ = 188;
  uint64_t packets_ = 0;
};

class AnalogSource;  // hw/analog.h

class BoardModel {
 public:
  BoardModel() = default;
  virtual ~BoardModel();
  BoardModel(const BoardModel&) = delete;
  BoardModel& operator=(const BoardModel&) = delete;

  // Register window callbacks (memory or port BARs alike). Run on the accessing thread.
  virtual uint32_t read(const RegisterAccess& a) = 0;
  virtual void write(const RegisterAccess& a, uint32_t value) = 0;
  // Bytes that arrived at TS port `port` (whole packets of the port's size). Runs on the
  // demodulator's stream thread, which a retune stops and joins from inside an I2C
  // transaction: it must not wait for the board's bus lock.
  virtual void ts_data(int port, const uint8_t* data, size_t length) {
    (void)port;
    (void)data;
    (void)length;
  }
  // The machine placed the card and assigned its resources.
  virtual void attached() {}
  // What the board's analog jacks (composite 0, S-video 1) carry; null for a board without an
  // analog video decoder.
  virtual AnalogSource* analog_source() { return nullptr; }

  size_t function_count() const { return functions_.size(); }
  PciFunction& function(int i) { return *functions_.at(size_t(i)); }
  // Port `i` (created on first use), delivering to ts_data.
  TsPort& ts_port(int i = 0);
  Machine* machine() const { return machine_; }

 protected:
  // Functions in order 0, 1, ... (several make a multi-function card).
  PciFunction& add_function(const PciIds& ids, bool express = false);
  // Holds (or releases) the function's interrupt pin; ignored while the driver has set
  // INTx disable in the command register, as the function's status still shows it.
  // `here`: the board's engine thread takes the interrupt next (take_interrupt_here), so
  // the line keeps the pass for it.
  void set_interrupt(int function, bool asserted, bool here = false);
  // A pending interrupt of the function is taken on this thread when its line's handlers are
  // not running elsewhere (InterruptLine::serve_here): for a board's own engine thread,
  // called with none of the board's locks held.
  void take_interrupt_here(int function);
  // The function's bus master. Accesses fault unless the function is plugged, bus mastering
  // is enabled and the bus range is mapped for it.
  bool dma_write(int function, uint64_t bus, const void* data, size_t length);
  bool dma_read(int function, uint64_t bus, void* out, size_t length);
  // Reads ahead up to `length` bytes, as far as the mapping goes (PhysicalMemory::dma_read_some).
  size_t dma_read_some(int function, uint64_t bus, void* out, size_t length);
  // Writes a burst whole or not at all, recording no fault (PhysicalMemory::try_dma_write).
  bool try_dma_write(int function, uint64_t bus, const void* data, size_t length);
  // A write whose bytes are made where they land (PhysicalMemory::dma_fill).
  bool dma_fill(int function, uint64_t bus, size_t length, const PhysicalMemory::Fill& fill);
  // Writes made one after another (PhysicalMemory::dma_fill_runs): how many were written, 0
  // from a function that is not a bus master (its writes go alone, which records the fault).
  size_t dma_fill_runs(int function, const PhysicalMemory::Run* runs, size_t count, const PhysicalMemory::Fill& fill);
  // The memory the function's bus master reaches, with its requester id; null when it is not
  // a bus master now (an engine replaying writes it resolved ahead asks each time).
  PhysicalMemory* bus_master_memory(int function, uint32_t* requester);

 private:
  uint32_t requester_of(int function) const;
  friend class Machine;
  std::vector<std::unique_ptr<PciFunction>> functions_;
  std::vector<int> irq_sources_;  // per function: source on its line, -1 without
  std::vector<bool> irq_held_;
  std::map<int, std::unique_ptr<TsPort>> ports_;
  std::mutex ports_m_;
  Machine* machine_ = nullptr;
};

class Machine {
 public:
  // Processor address space used for BARs (below the memory handed out for buffers).
  static constexpr uint64_t kMmioBase = 0xF0000000, kMmioEnd = 0xFEC00000;
  static constexpr uint32_t kIoBase = 0xC000, kIoEnd = 0x10000;
  // Root-bus interrupt lines are 16 + (device + pin - 1) mod 4, behind a bridge swizzled
  // through its device number, as boards wire INTA#-INTD#.
  static constexpr unsigned kFirstLine = 16;

  Machine();
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  PhysicalMemory& memory() { return memory_; }
  InterruptLine& irq(unsigned line);

  // Places a bridge on `bus` at `device`; returns its secondary bus number.
  uint8_t add_bridge(PciBridge& bridge, uint8_t bus, uint8_t device);
  // Plugs a card: its functions at bus:device.0, .1, ...
  void plug(BoardModel& board, uint8_t bus, uint8_t device);
  // Unplugs it (surprise removal: its interrupt sources drop, accesses master-abort).
  void unplug(BoardModel& board);
  // What firmware does at boot: bus numbers already set, BARs and bridge windows assigned,
  // interrupt lines written, memory/port decoding and bus mastering enabled. Calls attached().
  void assign_resources();

  PciFunction* function_at(uint8_t bus, uint8_t device, uint8_t function) const;
  // Configuration cycles by location; an empty slot reads all ones.
  uint32_t config_read(uint8_t bus, uint8_t device, uint8_t function, uint16_t offset, int width) const;
  void config_write(uint8_t bus, uint8_t device, uint8_t function, uint16_t offset, int width, uint32_t value);
  // The parent bridge of a function (nullptr on the root bus).
  PciBridge* upstream_bridge(const PciFunction& f) const;
  // `lspci -x` (whole: `-xxx`) form of every function, in bus order.
  std::string lspci_dump(bool whole = false) const;
  // The interrupt line a function's pin is routed to (0 without a pin).
  unsigned line_of(const PciFunction& f) const;

  // Processor accesses of 1, 2 or 4 bytes. A read nobody decodes gives all ones.
  uint32_t mmio_read(uint64_t address, int width);
  void mmio_write(uint64_t address, int width, uint32_t value);
  uint32_t port_read(uint32_t port, int width);
  void port_write(uint32_t port, int width, uint32_t value);

  struct Window {
    uint64_t base = 0, size = 0;
    bool io = false;
    BoardModel* board = nullptr;
    int function = 0, bar = 0;
  };
  // The decoded window holding [address, address + length), if any.
  std::optional<Window> window_at(uint64_t address, uint64_t length, bool io) const;

  // Virtual time each access costs (default: reads 1 us, posted writes 100 ns). Charged by
  // advancing win::clock() when it is a virtual clock; the real clock is not slowed.
  void set_access_cost(int64_t read_ns, int64_t write_ns);

 private:
  struct Slot {
    PciFunction* f;
    BoardModel* board;  // nullptr for bridges
    int index;
  };
  void charge(int64_t ns);
  uint32_t access(bool io, uint64_t address, int width, bool write, uint32_t value);
  void assign_bus(uint8_t bus, uint64_t& mem, uint32_t& io);
  int set_source(BoardModel& b, int function);

  friend class BoardModel;
  PhysicalMemory memory_;
  mutable win::SpinFirst<std::recursive_mutex> m_;
  std::map<uint32_t, Slot> slots_;  // by bus << 8 | device << 3 | function
  std::map<uint8_t, PciBridge*> bridges_by_secondary_;
  std::map<unsigned, std::unique_ptr<InterruptLine>> lines_;
  uint8_t next_bus_ = 1;
  std::atomic<int64_t> read_ns_{1000}, write_ns_{100};
  int64_t owed_ns_ = 0;  // under cost_m_
  std::mutex cost_m_;
};

}  // namespace hw

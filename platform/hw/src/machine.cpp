/*
 * Models a PCI machine in software: buses and bridges, boards with their functions, interrupt
 * lines, DMA and timed register access. Boards and bridges are entered in slots_, then
 * assign_resources() hands out addresses and interrupt sources and calls attached() on each board.
 * From then on register accesses go through window_at() to the owning board, while boards send DMA
 * and interrupts the other way. The machine lock guards the slot table and is taken again by
 * nested calls, so it has to be recursive.
 */
#include "hw/machine.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "win/clock.h"

namespace hw {

using namespace pcicfg;

// ---- TS port ---------------------------------------------------------------------------------

void TsPort::connect(Sink s) {
  std::lock_guard<std::mutex> g(m_);
  // deliver() holds its own reference, so a sink replaced during a delivery lives until that call
  // returns. An empty sink disconnects the port.
  sink_ = s ? std::make_shared<Sink>(std::move(s)) : nullptr;
}

void TsPort::set_packet_size(size_t n) {
  std::lock_guard<std::mutex> g(m_);
  if (n == 188 || n == 204) size_ = n;
}

size_t TsPort::packet_size() const {
  std::lock_guard<std::mutex> g(m_);
  return size_;
}

void TsPort::deliver(const uint8_t* packet188) { deliver(packet188, 1); }

void TsPort::deliver(const uint8_t* packets188, size_t count) {
  std::shared_ptr<Sink> sink;
  size_t size;
  {
    // The sink runs outside the port's lock: a board may change the port from inside it.
    std::lock_guard<std::mutex> g(m_);
    packets_ += count;
    sink = sink_;
    size = size_;
  }
  if (!sink || !count) return;
  if (size == 188) {
    (*sink)(packets188, 188 * count);
    return;
  }
  // A 204-byte packet is the 188 bytes plus 16 filler bytes, and goes out in a call of its own; at
  // 188 the whole batch goes in one call.
  for (size_t i = 0; i < count; ++i) {
    uint8_t p[204];
    std::copy(packets188 + 188 * i, packets188 + 188 * (i + 1), p);
    std::fill(p + 188, p + 204, uint8_t(0xFF));
    (*sink)(p, 204);
  }
}

uint64_t TsPort::packets() const {
  std::lock_guard<std::mutex> g(m_);
  return packets_;
}

// ---- board model -------------------------------------------------------------------------------

BoardModel::~BoardModel() {
  // slots_ holds plain pointers to the functions and the board, so they have to leave the machine
  // before the board is gone.
  if (machine_) machine_->unplug(*this);
}

PciFunction& BoardModel::add_function(const PciIds& ids, bool express) {
  functions_.push_back(std::make_unique<PciFunction>(ids, express));
  // The three vectors share one index. A source of -1 means no interrupt line is attached yet;
  // assign_bus() fills it in.
  irq_sources_.push_back(-1);
  irq_held_.push_back(false);
  return *functions_.back();
}

TsPort& BoardModel::ts_port(int i) {
  std::lock_guard<std::mutex> g(ports_m_);
  auto& p = ports_[i];
  if (!p) {
    p = std::make_unique<TsPort>();
    p->connect([this, i](const uint8_t* d, size_t n) { ts_data(i, d, n); });
  }
  return *p;
}

void BoardModel::set_interrupt(int function, bool asserted, bool here) {
  Machine* m = machine_;
  if (function < 0 || size_t(function) >= functions_.size()) return;
  PciFunction& f = *functions_[size_t(function)];
  if (!m) return;
  std::lock_guard g(m->m_);
  // The level is kept even when nothing is driven, because Machine::config_write() needs it to
  // raise the line when INTx disable is cleared.
  irq_held_[size_t(function)] = asserted;
  f.set_interrupt_status(asserted);
  int src = irq_sources_[size_t(function)];
  if (src < 0) return;
  bool drive = asserted && !(f.command() & kCmdIntxDisable);
  m->irq(m->line_of(f)).set(src, drive, here);
}

void BoardModel::take_interrupt_here(int function) {
  Machine* m = machine_;
  if (!m || function < 0 || size_t(function) >= functions_.size()) return;
  InterruptLine* line = nullptr;
  {
    std::lock_guard g(m->m_);
    if (irq_sources_[size_t(function)] >= 0) line = &m->irq(m->line_of(*functions_[size_t(function)]));
  }
  // The line is served with the machine lock released.
  if (line) line->serve_here();
}

uint32_t BoardModel::requester_of(int function) const {
  return function >= 0 && size_t(function) < functions_.size() ? functions_[size_t(function)]->requester_id() : 0xFFFFFFFF;
}

bool BoardModel::dma_write(int function, uint64_t bus, const void* data, size_t length) {
  // DMA needs a plugged board, a valid function and its bus-master bit. A refused transfer is
  // recorded as a fault if there is a machine to record it in.
  if (!machine_ || function < 0 || size_t(function) >= functions_.size() || !functions_[size_t(function)]->bus_master()) {
    if (machine_) machine_->memory().record_fault(DmaFault{requester_of(function), bus, length, true});
    return false;
  }
  return machine_->memory().dma_write(functions_[size_t(function)]->requester_id(), bus, data, length);
}

bool BoardModel::dma_fill(int function, uint64_t bus, size_t length, const PhysicalMemory::Fill& fill) {
  if (!machine_ || function < 0 || size_t(function) >= functions_.size() || !functions_[size_t(function)]->bus_master()) {
    if (machine_) machine_->memory().record_fault(DmaFault{requester_of(function), bus, length, true});
    return false;
  }
  return machine_->memory().dma_fill(functions_[size_t(function)]->requester_id(), bus, length, fill);
}

size_t BoardModel::dma_fill_runs(int function, const PhysicalMemory::Run* runs, size_t count,
                                 const PhysicalMemory::Fill& fill) {
  // Refused like dma_fill(), but without recording a fault; 0 means nothing was filled.
  if (!machine_ || function < 0 || size_t(function) >= functions_.size() || !functions_[size_t(function)]->bus_master())
    return 0;
  return machine_->memory().dma_fill_runs(functions_[size_t(function)]->requester_id(), runs, count, fill);
}

PhysicalMemory* BoardModel::bus_master_memory(int function, uint32_t* requester) {
  if (!machine_ || function < 0 || size_t(function) >= functions_.size() || !functions_[size_t(function)]->bus_master())
    return nullptr;
  *requester = functions_[size_t(function)]->requester_id();
  return &machine_->memory();
}

bool BoardModel::dma_read(int function, uint64_t bus, void* out, size_t length) {
  if (!machine_ || function < 0 || size_t(function) >= functions_.size() || !functions_[size_t(function)]->bus_master()) {
    if (machine_) machine_->memory().record_fault(DmaFault{requester_of(function), bus, length, false});
    // A refused read gives all ones, as a PCI read that no one answers does.
    if (out) std::fill_n(static_cast<uint8_t*>(out), length, uint8_t(0xFF));
    return false;
  }
  return machine_->memory().dma_read(functions_[size_t(function)]->requester_id(), bus, out, length);
}

size_t BoardModel::dma_read_some(int function, uint64_t bus, void* out, size_t length) {
  if (!machine_ || function < 0 || size_t(function) >= functions_.size() || !functions_[size_t(function)]->bus_master()) {
    // The buffer is left as it was here, unlike in dma_read(); only the count of 0 shows the
    // refusal.
    if (machine_) machine_->memory().record_fault(DmaFault{requester_of(function), bus, length, false});
    return 0;
  }
  return machine_->memory().dma_read_some(functions_[size_t(function)]->requester_id(), bus, out, length);
}

bool BoardModel::try_dma_write(int function, uint64_t bus, const void* data, size_t length) {
  if (!machine_ || function < 0 || size_t(function) >= functions_.size() || !functions_[size_t(function)]->bus_master())
    return false;
  return machine_->memory().try_dma_write(functions_[size_t(function)]->requester_id(), bus, data, length);
}

// ---- machine -----------------------------------------------------------------------------------

Machine::Machine() { layout_changed(); }

Machine::~Machine() {
  layout_changed();
  // Collected first because unplug() erases from slots_. The lines stop last, once the boards have
  // let go of their sources.
  std::vector<BoardModel*> boards;
  {
    std::lock_guard g(m_);
    for (auto& [k, s] : slots_)
      if (s.board && (boards.empty() || boards.back() != s.board)) boards.push_back(s.board);
  }
  for (auto* b : boards) unplug(*b);
  for (auto& [n, l] : lines_) l->stop();
}

InterruptLine& Machine::irq(unsigned line) {
  std::lock_guard g(m_);
  auto& l = lines_[line];
  if (!l) l = std::make_unique<InterruptLine>(line);
  return *l;
}

uint8_t Machine::add_bridge(PciBridge& bridge, uint8_t bus, uint8_t device) {
  std::lock_guard g(m_);
  if (device > 31) throw std::invalid_argument("PCI device number above 31");
  // Bus, device and function packed as in a requester id: bus 1, device 2, function 0 gives 0x110.
  uint32_t key = uint32_t(bus) << 8 | uint32_t(device) << 3;
  if (slots_.count(key)) throw std::invalid_argument("PCI slot taken");
  bridge.bus = bus;
  bridge.device = device;
  bridge.function = 0;
  uint8_t sec = next_bus_++;
  bridge.config_write(kPrimaryBus, 1, bus);
  bridge.config_write(kSecondaryBus, 1, sec);
  bridge.config_write(kSubordinateBus, 1, sec);
  // Every bridge above now reaches the new bus too.
  for (PciBridge* up = upstream_bridge(bridge); up; up = upstream_bridge(*up))
    if (up->config_read(kSubordinateBus, 1) < sec) up->config_write(kSubordinateBus, 1, sec);
  // The null board marks a bridge, which window_at() passes over and which gets no attached()
  // call.
  slots_[key] = Slot{&bridge, nullptr, 0};
  layout_changed();
  bridges_by_secondary_[sec] = &bridge;
  return sec;
}

// All checks come before the first change, so a throw leaves the machine as it was. Addresses and
// interrupt sources come later, from assign_resources().
void Machine::plug(BoardModel& board, uint8_t bus, uint8_t device) {
  std::lock_guard g(m_);
  if (device > 31) throw std::invalid_argument("PCI device number above 31");
  if (board.functions_.empty() || board.functions_.size() > 8) throw std::invalid_argument("a card has 1 to 8 functions");
  if (bus != 0 && !bridges_by_secondary_.count(bus)) throw std::invalid_argument("no bridge leads to that bus");
  for (size_t i = 0; i < board.functions_.size(); ++i)
    if (slots_.count(uint32_t(bus) << 8 | uint32_t(device) << 3 | uint32_t(i))) throw std::invalid_argument("PCI slot taken");
  for (size_t i = 0; i < board.functions_.size(); ++i) {
    PciFunction& f = *board.functions_[i];
    f.bus = bus;
    f.device = device;
    f.function = uint8_t(i);
    f.set_multifunction(i == 0 && board.functions_.size() > 1);
    slots_[f.requester_id()] = Slot{&f, &board, int(i)};
    layout_changed();
  }
  board.machine_ = this;
}

void Machine::unplug(BoardModel& board) {
  std::lock_guard g(m_);
  if (board.machine_ != this) return;
  for (size_t i = 0; i < board.functions_.size(); ++i) {
    PciFunction& f = *board.functions_[i];
    // The line is released before the source number is forgotten; left asserted, it could not be
    // lowered afterwards.
    if (board.irq_sources_[i] >= 0) irq(line_of(f)).set(board.irq_sources_[i], false);
    board.irq_sources_[i] = -1;
    slots_.erase(f.requester_id());
    layout_changed();
  }
  board.machine_ = nullptr;
}

PciBridge* Machine::upstream_bridge(const PciFunction& f) const {
  std::lock_guard g(m_);
  auto it = bridges_by_secondary_.find(f.bus);
  return it == bridges_by_secondary_.end() ? nullptr : it->second;
}

// Follows the PCI pin rotation up to the root: each level adds its device number modulo 4. Pin 1
// on device 2 behind a bridge at device 3 goes 0 + 2 = 2, then 2 + 3 = 5, so 1, giving kFirstLine
// + 1. A function without a pin gets 0.
unsigned Machine::line_of(const PciFunction& f) const {
  unsigned pin = f.interrupt_pin();
  if (pin == 0 || pin > 4) return 0;
  const PciFunction* at = &f;
  unsigned p = pin - 1;
  for (;;) {
    p = (p + at->device) % 4;
    const PciBridge* up = upstream_bridge(*at);
    if (!up) break;
    at = up;
  }
  return kFirstLine + p;
}

// Depth-first: mem and io are running cursors shared by the whole walk, so what lies behind a
// bridge forms one unbroken range between its start and end values.
void Machine::assign_bus(uint8_t bus, uint64_t& mem, uint32_t& io) {
  // Works only for powers of two: 0x1234 aligned to 0x1000 gives 0x2000.
  auto align = [](uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); };
  std::vector<Slot> here;
  for (auto& [k, s] : slots_)
    if ((k >> 8) == bus) here.push_back(s);
  for (auto& s : here) {
    PciFunction& f = *s.f;
    if (f.is_bridge()) {
      auto* b = static_cast<PciBridge*>(&f);
      // Bridge windows have a grain of 1 MB for memory and 4 KB for ports, so each starts and ends
      // on such a boundary; otherwise it would overlap its neighbour.
      mem = align(mem, 0x100000);
      io = uint32_t(align(io, 0x1000));
      uint64_t mem0 = mem;
      uint32_t io0 = io;
      assign_bus(b->secondary_bus(), mem, io);
      if (mem > mem0) {
        mem = align(mem, 0x100000);
        b->config_write(kMemBase, 2, uint32_t(mem0 >> 16) & 0xFFF0);
        // The limit names the last megabyte inside the window: a range 0xE0000000 to 0xE00FFFFF
        // has base and limit both 0xE000.
        b->config_write(kMemLimit, 2, uint32_t((mem - 1) >> 16) & 0xFFF0);
      } else {
        b->config_write(kMemBase, 2, 0xFFF0);
        b->config_write(kMemLimit, 2, 0);
      }
      if (io > io0) {
        io = uint32_t(align(io, 0x1000));
        b->config_write(kIoBase, 1, (io0 >> 8) & 0xF0);
        b->config_write(kIoLimit, 1, ((io - 1) >> 8) & 0xF0);
      } else {
        b->config_write(kIoBase, 1, 0xF0);
        b->config_write(kIoLimit, 1, 0);
      }
      b->config_write(kPrefBase, 2, 0xFFF0);
      b->config_write(kPrefLimit, 2, 0);
      b->config_write(kCommand, 2, kCmdIo | kCmdMemory | kCmdMaster);
      continue;
    }
    uint16_t cmd = 0;
    for (int i = 0; i < 6; ++i) {
      const PciBar& bar = f.bar(i);
      uint16_t off = uint16_t(kBar0 + 4 * i);
      if (bar.kind == PciBar::Kind::Io) {
        io = uint32_t(align(io, bar.size));
        if (io + bar.size > kIoEnd) throw std::runtime_error("out of port space for " + f.location());
        f.config_write(off, 4, io);
        io += uint32_t(bar.size);
        cmd |= kCmdIo;
      } else if (bar.kind != PciBar::Kind::None) {
        mem = align(mem, bar.size);
        if (mem + bar.size > kMmioEnd) throw std::runtime_error("out of memory space for " + f.location());
        f.config_write(off, 4, uint32_t(mem));
        // A 64-bit BAR takes the next register for its upper half, so the entry after it has to be
        // of kind None or it would overwrite this.
        if (bar.kind == PciBar::Kind::Memory64) f.config_write(uint16_t(off + 4), 4, uint32_t(mem >> 32));
        mem += bar.size;
        cmd |= kCmdMemory;
      }
    }
    f.config_write(kIntLine, 1, line_of(f));
    // Decoding is switched on after the BARs are set, and only for the kinds the function has. Bus
    // mastering goes on too, which the board's DMA calls require.
    f.config_write(kCommand, 2, cmd | kCmdMaster);
    if (s.board) {
      auto& src = s.board->irq_sources_[size_t(s.index)];
      // An existing source is kept, so running the assignment again does not add a second one.
      if (src < 0 && f.interrupt_pin()) src = irq(line_of(f)).add_source();
    }
  }
}

void Machine::assign_resources() {
  std::vector<BoardModel*> boards;
  {
    std::lock_guard g(m_);
    uint64_t mem = kMmioBase;
    uint32_t io = kIoBase;
    assign_bus(0, mem, io);
    for (auto& [k, s] : slots_)
      if (s.board && s.index == 0) boards.push_back(s.board);
  }
  // Called without the machine lock, once per board, since only slots of index 0 were collected.
  for (auto* b : boards) b->attached();
}

PciFunction* Machine::function_at(uint8_t bus, uint8_t device, uint8_t function) const {
  std::lock_guard g(m_);
  auto it = slots_.find(uint32_t(bus) << 8 | uint32_t(device & 31) << 3 | uint32_t(function & 7));
  return it == slots_.end() ? nullptr : it->second.f;
}

uint32_t Machine::config_read(uint8_t bus, uint8_t device, uint8_t function, uint16_t offset, int width) const {
  PciFunction* f = function_at(bus, device, function);
  // An absent function reads as all ones at the access width: 2 bytes give 0xFFFFFFFF >> 16 =
  // 0xFFFF.
  return f ? f->config_read(offset, width) : 0xFFFFFFFFu >> (32 - 8 * std::clamp(width, 1, 4));
}

void Machine::config_write(uint8_t bus, uint8_t device, uint8_t function, uint16_t offset, int width, uint32_t value) {
  PciFunction* f = function_at(bus, device, function);
  if (!f) return;
  std::lock_guard g(m_);
  f->config_write(offset, width, value);
  // INTx disable takes effect on a pending interrupt at once.
  auto it = slots_.find(f->requester_id());
  if (it != slots_.end() && it->second.board && offset <= kCommand + 1 && offset + width > kCommand) {
    BoardModel& b = *it->second.board;
    size_t i = size_t(it->second.index);
    if (b.irq_sources_[i] >= 0)
      irq(line_of(*f)).set(b.irq_sources_[i], b.irq_held_[i] && !(f->command() & kCmdIntxDisable));
  }
}

std::string Machine::lspci_dump(bool whole) const {
  std::lock_guard g(m_);
  std::string s;
  for (auto& [k, slot] : slots_) s += slot.f->dump(whole);
  return s;
}

std::optional<Machine::Window> Machine::window_at(uint64_t address, uint64_t length, bool io) const {
  // A driver's accesses mostly hit the window of its last one: kept per thread while the
  // machine's layout stays as it was, so register accesses do not queue on the machine lock.
  struct Hit {
    const Machine* machine = nullptr;
    uint64_t generation = 0;
    Window w;
  };
  thread_local Hit hit;
  // Read before the lock is taken, so a layout change in between leaves the cached hit with an old
  // generation and the next access searches again.
  const uint64_t generation = layout_generation();
  const Window& h = hit.w;
  // Written with subtractions, which cannot overflow as base + size could. The access must fit
  // entirely: in a 0x1000 window, 4 bytes at offset 0xFFE miss.
  if (hit.machine == this && hit.generation == generation && h.io == io && address >= h.base &&
      address - h.base < h.size && length <= h.size - (address - h.base))
    return h;
  std::lock_guard g(m_);
  for (auto& [k, s] : slots_) {
    if (!s.board) continue;
    PciFunction& f = *s.f;
    uint16_t cmd = f.command();
    if (!(cmd & (io ? kCmdIo : kCmdMemory))) continue;
    for (int i = 0; i < 6; ++i) {
      const PciBar& bar = f.bar(i);
      if (bar.kind == PciBar::Kind::None || (bar.kind == PciBar::Kind::Io) != io) continue;
      uint64_t base = f.bar_address(i);
      if (base == 0) continue;
      if (address >= base && address - base < bar.size && length <= bar.size - (address - base)) {
        hit = Hit{this, generation, Window{base, bar.size, io, s.board, s.index, i}};
        return hit.w;
      }
    }
  }
  return std::nullopt;
}

void Machine::set_access_cost(int64_t read_ns, int64_t write_ns) {
  read_ns_ = read_ns;
  write_ns_ = write_ns;
}

void Machine::charge(int64_t ns) {
  if (ns <= 0) return;
  // Time is charged only on a virtual clock; on any other the call does nothing.
  auto* vc = dynamic_cast<win::VirtualClock*>(&win::clock());
  if (!vc) return;
  int64_t ticks;
  {
    std::lock_guard<std::mutex> g(cost_m_);
    owed_ns_ += ns;
    // One tick is 100 ns and the rest is carried over: two charges of 250 ns give 2 ticks, then 3,
    // without losing the half.
    ticks = owed_ns_ / 100;
    owed_ns_ %= 100;
  }
  if (ticks) vc->advance(ticks);
}

namespace {
// Width 4 is handled apart because shifting a 32-bit value by 32 is undefined.
uint32_t width_mask(int width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }
bool good_width(int w) { return w == 1 || w == 2 || w == 4; }
}  // namespace

// The cost is charged first, so an access that hits nothing still takes time. Unclaimed writes
// vanish and unclaimed reads give all ones at the access width; values are masked to that width
// both ways.
uint32_t Machine::access(bool io, uint64_t address, int width, bool write, uint32_t value) {
  charge(write ? write_ns_.load(std::memory_order_relaxed) : read_ns_.load(std::memory_order_relaxed));
  if (!good_width(width)) return 0xFFFFFFFFu;
  auto w = window_at(address, uint64_t(width), io);
  RegisterAccess a{w ? w->function : 0, w ? w->bar : 0, w ? address - w->base : 0, width};
  if (write) {
    if (w) w->board->write(a, value & width_mask(width));
    return 0;
  }
  return w ? w->board->read(a) & width_mask(width) : width_mask(width);
}

uint32_t Machine::mmio_read(uint64_t address, int width) { return access(false, address, width, false, 0); }
void Machine::mmio_write(uint64_t address, int width, uint32_t value) { access(false, address, width, true, value); }
uint32_t Machine::port_read(uint32_t port, int width) { return access(true, port, width, false, 0); }
void Machine::port_write(uint32_t port, int width, uint32_t value) { access(true, port, width, true, value); }

}  // namespace hw

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <span>
#include <thread>

#include "hw/chips.h"
#include "hw/machine.h"
#include "hw/split.h"
#include "hw/wire.h"
#include "vantra/testing.h"
#include "win/clock.h"

using namespace hw;
using vantra::testing::have_program;
using vantra::testing::run;
using vantra::testing::shell_quote;
using vantra::testing::sigrok_i2c_annotations;
using vantra::testing::TempDir;
using Kind = PciBar::Kind;

namespace {

// A card with a register file in BAR 0 (32-bit memory), a port BAR 2, and an interrupt
// that is pending while any bit of `status & mask` is set; writing status acknowledges.
class RegBoard : public BoardModel {
 public:
  explicit RegBoard(uint16_t device = 0x8802, int functions = 1) {
    for (int i = 0; i < functions; ++i) {
      auto& f = add_function(PciIds{0x14F1, uint16_t(device + i), 0x0070, 0x9002, 0x048000, 0x05, 1});
      f.set_bar(0, {Kind::Memory32, 0x1000000});
      f.set_bar(2, {Kind::Io, 0x100});
    }
  }
  uint32_t read(const RegisterAccess& a) override {
    std::lock_guard<std::mutex> g(m);
    last = a;
    if (a.bar == 0 && a.offset == 0x10) return status & mask;
    uint32_t v = 0;
    std::memcpy(&v, regs + (a.offset & 0xFF), 4);
    return v;
  }
  void write(const RegisterAccess& a, uint32_t v) override {
    std::lock_guard<std::mutex> g(m);
    last = a;
    if (a.bar == 0 && a.offset == 0x10) {
      status &= ~v;  // write one to clear
    } else if (a.bar == 0 && a.offset == 0x14) {
      mask = v;
    } else {
      std::memcpy(regs + (a.offset & 0xFF), &v, size_t(a.width));
    }
    set_interrupt(0, (status & mask) != 0);
  }
  void raise(uint32_t bits) {
    std::lock_guard<std::mutex> g(m);
    status |= bits;
    set_interrupt(0, (status & mask) != 0);
  }
  // As the board's own engine thread does: raise, then take the interrupt on this thread.
  void raise_here(uint32_t bits) {
    {
      std::lock_guard<std::mutex> g(m);
      status |= bits;
      set_interrupt(0, (status & mask) != 0, /*here=*/true);
    }
    take_interrupt_here(0);
  }
  using BoardModel::dma_read;
  using BoardModel::dma_read_some;
  using BoardModel::dma_write;
  using BoardModel::try_dma_write;
  using BoardModel::dma_fill;
  using BoardModel::dma_fill_runs;
  std::mutex m;
  uint8_t regs[260] = {};
  uint32_t status = 0, mask = 0;
  RegisterAccess last;
};

}  // namespace

TEST(Pci, BarSizingByAllOnes) {
  struct Case {
    PciBar bar;
    uint32_t lo, hi;  // read back after writing all ones (hi: the next BAR of a 64-bit one)
  } cases[] = {
      {{Kind::Memory32, 0x1000000}, 0xFF000000, 0},
      {{Kind::Memory32, 0x1000, true}, 0xFFFFF008, 0},
      {{Kind::Memory64, 0x100000}, 0xFFF00004, 0xFFFFFFFF},
      {{Kind::Memory64, 0x200000000ULL, true}, 0x0000000C, 0xFFFFFFFE},
      {{Kind::Io, 0x20}, 0xFFFFFFE1, 0},
      {{Kind::None, 0}, 0, 0},
  };
  for (const auto& c : cases) {
    PciFunction f(PciIds{0x1234, 0x5678});
    f.set_bar(0, c.bar);
    f.config_write(pcicfg::kBar0, 4, 0xFFFFFFFF);
    f.config_write(pcicfg::kBar0 + 4, 4, 0xFFFFFFFF);
    EXPECT_EQ(f.config_read(pcicfg::kBar0, 4), c.lo);
    EXPECT_EQ(f.config_read(pcicfg::kBar0 + 4, 4), c.hi);
    // Size as software computes it from the read-back.
    if (c.bar.kind == Kind::Memory64) {
      uint64_t v = (uint64_t(c.hi) << 32) | (c.lo & ~0xFu);
      EXPECT_EQ(~v + 1, c.bar.size);
    } else if (c.bar.kind != Kind::None) {
      uint32_t v = c.lo & (c.bar.kind == Kind::Io ? ~0x3u : ~0xFu);
      EXPECT_EQ(uint64_t(~v + 1), c.bar.size);
    }
  }
  PciFunction f(PciIds{0x1234, 0x5678});
  EXPECT_THROW(f.set_bar(0, {Kind::Memory32, 0x3000}), std::invalid_argument);
  EXPECT_THROW(f.set_bar(5, {Kind::Memory64, 0x1000}), std::invalid_argument);
}

TEST(Pci, ReadOnlyFieldsCapabilitiesAndBridges) {
  PciFunction f(PciIds{0x14F1, 0x8802, 0x0070, 0x9002, 0x048000, 0x05, 1});
  f.config_write(0, 4, 0);            // ids are read-only
  f.config_write(pcicfg::kIntPin, 1, 3);
  EXPECT_EQ(f.config_read(0, 4), 0x880214F1u);
  EXPECT_EQ(f.interrupt_pin(), 1);
  uint8_t pm = f.add_capability(0x01, {0x02, 0x06, 0x00, 0x00, 0x00, 0x00});
  uint8_t msi = f.add_capability(0x05, {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_TRUE(f.config_read(pcicfg::kStatus, 2) & pcicfg::kStatusCapList);
  std::vector<uint8_t> ids;
  for (uint8_t p = uint8_t(f.config_read(pcicfg::kCapPtr, 1)); p; p = uint8_t(f.config_read(uint16_t(p + 1), 1))) {
    EXPECT_EQ(p % 4, 0);
    ids.push_back(uint8_t(f.config_read(p, 1)));
  }
  EXPECT_EQ(ids, (std::vector<uint8_t>{0x01, 0x05}));
  EXPECT_EQ(pm, 0x40);
  EXPECT_EQ(msi, 0x48);
  EXPECT_EQ(f.config_read(0x100, 4), 0xFFFFFFFFu);  // conventional space ends at 256

  Machine m;
  PciBridge b1(PciIds{0x8086, 0x244E}), b2(PciIds{0x10B5, 0x8111});
  uint8_t s1 = m.add_bridge(b1, 0, 0x1E);
  uint8_t s2 = m.add_bridge(b2, s1, 0);
  RegBoard card(0x8800, 2);
  m.plug(card, s2, 3);
  m.assign_resources();
  EXPECT_EQ(b1.config_read(pcicfg::kSubordinateBus, 1), s2);  // the upper bridge reaches both
  EXPECT_EQ(m.upstream_bridge(card.function(1)), &b2);
  EXPECT_EQ(m.upstream_bridge(b2), &b1);
  EXPECT_TRUE(card.function(0).config_read(pcicfg::kHeaderType, 1) & 0x80);
  EXPECT_EQ(m.config_read(s2, 3, 1, 0, 2), 0x14F1u);
  EXPECT_EQ(m.config_read(s2, 3, 2, 0, 2), 0xFFFFu);  // empty function
  // INTA# of device 3 behind a bridge at device 0, behind one at device 0x1E: swizzled twice.
  EXPECT_EQ(card.function(0).interrupt_line(), Machine::kFirstLine + (0 + 3 + 0 + 0x1E) % 4);
  // The bridge windows cover the card's BARs.
  uint64_t base = uint64_t(b2.config_read(pcicfg::kMemBase, 2) & 0xFFF0) << 16;
  uint64_t limit = (uint64_t(b2.config_read(pcicfg::kMemLimit, 2) & 0xFFF0) << 16) | 0xFFFFF;
  EXPECT_LE(base, card.function(0).bar_address(0));
  EXPECT_GE(limit, card.function(1).bar_address(0) + 0xFFFFFF);
}

// lspci decodes our configuration space dump as it would a real machine's.
TEST(Pci, LspciDecodesTheDump) {
  if (!have_program("lspci")) GTEST_SKIP() << "lspci (pciutils) not installed";
  Machine m;
  RegBoard card(0x8802);
  card.function(0).add_power_management();
  std::vector<std::pair<int, int>> changes;
  card.function(0).set_power_listener([&](uint8_t from, uint8_t to) { changes.emplace_back(from, to); });
  m.plug(card, 0, 9);
  PciBridge bridge(PciIds{0x8086, 0x244E, 0, 0, 0x060401, 0xD6});
  RegBoard behind(0x8880);
  m.plug(behind, m.add_bridge(bridge, 0, 0x1E), 0);
  m.assign_resources();
  // A device power change as the bus makes it: the power state bits, told once per change.
  card.function(0).set_power_state(3);
  card.function(0).set_power_state(3);
  EXPECT_EQ(card.function(0).power_state(), 3);
  EXPECT_EQ(changes, (std::vector<std::pair<int, int>>{{0, 3}}));
  TempDir dir;
  std::ofstream(dir / "dump") << m.lspci_dump(true);  // whole space: the capabilities too
  std::string out;
  ASSERT_EQ(run("lspci -F " + shell_quote((dir / "dump").string()) + " -n -vv 2>/dev/null", &out), 0);
  EXPECT_NE(out.find("00:09.0 0480: 14f1:8802 (rev 05)"), std::string::npos) << out;
  EXPECT_NE(out.find("Subsystem: 0070:9002"), std::string::npos) << out;
  char mem[80], io[80], irq[80];
  std::snprintf(mem, sizeof mem, "Region 0: Memory at %llx (32-bit, non-prefetchable)",
                static_cast<unsigned long long>(card.function(0).bar_address(0)));
  std::snprintf(io, sizeof io, "Region 2: I/O ports at %llx",
                static_cast<unsigned long long>(card.function(0).bar_address(2)));
  std::snprintf(irq, sizeof irq, "Interrupt: pin A routed to IRQ %u", card.function(0).interrupt_line());
  EXPECT_NE(out.find(mem), std::string::npos) << out;
  EXPECT_NE(out.find(io), std::string::npos) << out;
  EXPECT_NE(out.find(irq), std::string::npos) << out;
  EXPECT_NE(out.find("Capabilities: [40] Power Management version 2"), std::string::npos) << out;
  EXPECT_NE(out.find("Status: D3 "), std::string::npos) << out;
  EXPECT_NE(out.find("Control: I/O+ Mem+ BusMaster+"), std::string::npos) << out;
  // The bridge: its buses and the window of the card behind it.
  EXPECT_NE(out.find("00:1e.0 0604: 8086:244e (rev d6) (prog-if 01"), std::string::npos) << out;
  EXPECT_NE(out.find("Bus: primary=00, secondary=01, subordinate=01"), std::string::npos) << out;
  std::snprintf(mem, sizeof mem, "Memory behind bridge: %08llx-%08llx",
                static_cast<unsigned long long>(behind.function(0).bar_address(0)),
                static_cast<unsigned long long>(behind.function(0).bar_address(0) + 0xFFFFFF));
  EXPECT_NE(out.find(mem), std::string::npos) << out;
  EXPECT_NE(out.find("01:00.0 0480: 14f1:8880 (rev 05)"), std::string::npos) << out;
}

TEST(Windows, AccessesReachTheBoardWithWidthOffsetAndCost) {
  win::VirtualClock clock;
  win::ScopedClock use(clock);
  Machine m;
  RegBoard card;
  m.plug(card, 0, 4);
  m.assign_resources();
  uint64_t bar0 = card.function(0).bar_address(0);
  uint32_t bar2 = uint32_t(card.function(0).bar_address(2));
  m.mmio_write(bar0 + 0x20, 4, 0x11223344);
  m.mmio_write(bar0 + 0x21, 1, 0xAA);
  m.mmio_write(bar0 + 0x22, 2, 0xBBCC);
  EXPECT_EQ(m.mmio_read(bar0 + 0x20, 4), 0xBBCCAA44u);
  EXPECT_EQ(m.mmio_read(bar0 + 0x20, 1), 0x44u);
  EXPECT_EQ(m.mmio_read(bar0 + 0x20, 2), 0xAA44u);
  EXPECT_EQ(card.last.width, 2);
  m.port_write(bar2 + 4, 2, 0x1234);
  EXPECT_EQ(card.last.bar, 2);
  EXPECT_EQ(card.last.offset, 4u);
  EXPECT_EQ(m.port_read(bar2 + 4, 2), 0x1234u);
  // Nobody decodes: all ones. The last dword of the BAR is inside, one past it is not.
  EXPECT_EQ(m.mmio_read(bar0 + 0x1000000 - 4, 4) , 0u);
  EXPECT_EQ(m.mmio_read(bar0 + 0x1000000 - 2, 4), 0xFFFFFFFFu);
  EXPECT_EQ(m.mmio_read(0x1000, 2), 0xFFFFu);
  // Memory decoding switched off by the driver.
  card.function(0).config_write(pcicfg::kCommand, 2, pcicfg::kCmdIo);
  EXPECT_EQ(m.mmio_read(bar0 + 0x20, 4), 0xFFFFFFFFu);
  // Each read costs 1 us of virtual time, each write 100 ns.
  int64_t t = clock.now();
  for (int i = 0; i < 10; ++i) m.port_read(bar2, 4);
  for (int i = 0; i < 10; ++i) m.port_write(bar2, 4, 0);
  EXPECT_EQ(clock.now() - t, 10 * 10 + 10 * 1);
}

TEST(Interrupts, SharedLevelLineServedWhileAsserted) {
  Machine m;
  RegBoard a(0x8802), b(0x8802);
  m.plug(a, 0, 1);
  m.plug(b, 0, 5);  // (5 + 0) mod 4 == (1 + 0) mod 4: same line
  m.assign_resources();
  ASSERT_EQ(a.function(0).interrupt_line(), b.function(0).interrupt_line());
  InterruptLine& line = m.irq(a.function(0).interrupt_line());
  uint64_t a_bar = a.function(0).bar_address(0), b_bar = b.function(0).bar_address(0);
  std::atomic<int> a_calls{0}, b_calls{0};
  // An ISR that serves one pending bit per call: a device with two reasons pending is
  // served by two calls while the line stays asserted.
  auto isr = [&m](uint64_t bar, std::atomic<int>& calls) {
    return [&m, bar, &calls] {
      uint32_t st = m.mmio_read(bar + 0x10, 4);
      if (!st) return false;
      ++calls;
      m.mmio_write(bar + 0x10, 4, st & (~st + 1));
      return true;
    };
  };
  line.connect(isr(a_bar, a_calls));
  line.connect(isr(b_bar, b_calls));
  line.start();
  m.mmio_write(a_bar + 0x14, 4, 0xFF);
  m.mmio_write(b_bar + 0x14, 4, 0xFF);
  a.raise(0x3);
  b.raise(0x10);
  line.wait_idle();
  EXPECT_FALSE(line.asserted());
  EXPECT_EQ(a_calls, 2);
  EXPECT_EQ(b_calls, 1);
  EXPECT_EQ(line.unclaimed(), 0u);
  // A foreign device on the line: nobody claims it; counted, not spun on.
  int foreign = line.add_source();
  line.set(foreign, true);
  line.wait_idle();
  EXPECT_EQ(line.unclaimed(), 1u);
  line.set(foreign, false);
  // INTx disable masks the pin; the status bit still shows the interrupt.
  m.config_write(0, 1, 0, pcicfg::kCommand, 2, pcicfg::kCmdMemory | pcicfg::kCmdIo | pcicfg::kCmdIntxDisable);
  a.raise(0x4);
  EXPECT_FALSE(line.asserted());
  EXPECT_TRUE(a.function(0).config_read(pcicfg::kStatus, 2) & pcicfg::kStatusIntx);
  m.config_write(0, 1, 0, pcicfg::kCommand, 2, pcicfg::kCmdMemory | pcicfg::kCmdIo);
  line.wait_idle();
  EXPECT_EQ(a_calls, 3);
  line.stop();
  // Without the thread, service() runs the chain on the caller.
  a.raise(0x1);
  EXPECT_EQ(line.service(), 1u);
  EXPECT_EQ(a_calls, 4);
  // A handler may disconnect itself from inside the chain.
  int self = 0, once = line.add_source();
  self = line.connect([&] {
    line.disconnect(self);
    line.set(once, false);
    return true;
  });
  line.set(once, true);
  EXPECT_EQ(line.service(), 1u);
  EXPECT_EQ(line.handlers(), 2u);
}

// An interrupt the board takes on its own thread is served there, every time: the delivery
// thread, though running and watching the line, never races it for the pass.
TEST(Interrupts, RaisedHereIsServedOnTheRaisingThread) {
  Machine m;
  RegBoard a;
  m.plug(a, 0, 1);
  m.assign_resources();
  InterruptLine& line = m.irq(a.function(0).interrupt_line());
  const uint64_t bar = a.function(0).bar_address(0);
  std::atomic<int> here{0}, elsewhere{0};
  const auto me = std::this_thread::get_id();
  line.connect([&] {
    const uint32_t st = m.mmio_read(bar + 0x10, 4);
    if (!st) return false;
    ++(std::this_thread::get_id() == me ? here : elsewhere);
    m.mmio_write(bar + 0x10, 4, st);
    return true;
  });
  line.start();
  m.mmio_write(bar + 0x14, 4, 0xFF);
  for (int i = 0; i < 2000; ++i) a.raise_here(1);
  EXPECT_EQ(here, 2000);
  EXPECT_EQ(elsewhere, 0);
  // Raised without `here`, the delivery thread takes it as before.
  a.raise(2);
  line.wait_idle();
  EXPECT_EQ(elsewhere, 1);
  EXPECT_FALSE(line.asserted());
  line.stop();
}

// The first host page boundary inside `v` (its start when it lies on one).
uint8_t* page_in(std::vector<uint8_t>& v) {
  return v.data() + (4096 - (reinterpret_cast<uintptr_t>(v.data()) & 4095)) % 4096;
}

// A machine with one bus-master card plugged and set up.
class Dma : public ::testing::Test {
 protected:
  Dma() {
    m.plug(card, 0, 2);
    m.assign_resources();
    rid = card.function(0).requester_id();  // known once plugged
  }
  Machine m;
  RegBoard card;
  PhysicalMemory& mem = m.memory();
  uint32_t rid = 0;
};

TEST_F(Dma, MappingsPageSplitAndBusMasterChecked) {
  // Common buffer: 32-bit bus address, contiguous, zeroed, reachable by its board only.
  auto common = mem.allocate(15128, true, rid);
  ASSERT_TRUE(common.host);
  EXPECT_LT(common.bus + common.size, 0x100000000ULL);
  EXPECT_EQ(common.bus % PhysicalMemory::kPage, 0u);
  uint8_t ring[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(card.dma_write(0, common.bus + 15000, ring, 8));
  EXPECT_EQ(common.host[15007], 8);
  EXPECT_EQ(mem.bus_address(common.host + 10), common.bus + 10);
  // A stream buffer at an odd offset: split at every page, pages scattered on the bus.
  std::vector<uint8_t> buf(3 * 4096 + 300);
  uint8_t* start = buf.data() + (4096 - (reinterpret_cast<uintptr_t>(buf.data()) & 4095)) + 100;
  std::vector<SgEntry> sg;
  uint64_t h = mem.map(start, 10000, true, rid, &sg);
  ASSERT_NE(h, 0u);
  ASSERT_EQ(sg.size(), 3u);
  EXPECT_EQ(sg[0].length, 3996u);
  EXPECT_EQ(sg[1].length, 4096u);
  EXPECT_EQ(sg[2].length, 10000u - 3996 - 4096);
  EXPECT_EQ(sg[0].bus % 4096, 100u);
  EXPECT_NE(sg[0].bus + sg[0].length, sg[1].bus);
  std::vector<uint8_t> pkt(188, 0x47);
  EXPECT_TRUE(card.dma_write(0, sg[1].bus + 4096 - 188, pkt.data(), 188));
  EXPECT_EQ(start[3996 + 4096 - 188], 0x47);
  // Outside: across the end of a page into unmapped bus space, another board's buffer, a
  // disabled bus master, an unmapped buffer. Nothing is written.
  EXPECT_FALSE(card.dma_write(0, sg[1].bus + 4096 - 100, pkt.data(), 188));
  EXPECT_FALSE(card.dma_write(0, common.bus + 15128 + 4096, pkt.data(), 4));
  auto other = mem.allocate(4096, true, 0x0800);
  EXPECT_FALSE(card.dma_write(0, other.bus, pkt.data(), 4));
  card.function(0).config_write(pcicfg::kCommand, 2, pcicfg::kCmdMemory);
  EXPECT_FALSE(card.dma_write(0, common.bus, pkt.data(), 4));
  card.function(0).config_write(pcicfg::kCommand, 2, pcicfg::kCmdMemory | pcicfg::kCmdMaster);
  EXPECT_TRUE(mem.unmap(h));
  EXPECT_FALSE(card.dma_read(0, sg[0].bus, pkt.data(), 4));
  EXPECT_EQ(pkt[0], 0xFF);
  EXPECT_EQ(other.host[0], 0);
  auto faults = mem.faults();
  ASSERT_EQ(faults.size(), 5u);
  EXPECT_EQ(faults[0].requester, rid);
  EXPECT_NE(faults[0].text().find("outside the driver's mappings"), std::string::npos);
  EXPECT_TRUE(mem.free(common.bus));
  EXPECT_TRUE(mem.free(other.bus));
  EXPECT_EQ(mem.live_blocks(), 0u);
  EXPECT_EQ(mem.live_mappings(), 0u);
  // Bus space is reused once freed: a long run maps and unmaps forever.
  for (int i = 0; i < 2000; ++i) {
    uint64_t hh = mem.map(buf.data(), buf.size(), true, rid, &sg);
    ASSERT_NE(hh, 0u);
    ASSERT_TRUE(mem.unmap(hh));
  }
}

// An engine's read ahead stops where the mapping does; a burst goes whole or not at all; neither
// records a fault unless not even the first byte is reachable.
TEST_F(Dma, ReadAheadAndBurstsStayInsideTheMapping) {
  auto common = mem.allocate(4096, true, rid);
  ASSERT_TRUE(common.host);
  for (int i = 0; i < 64; ++i) common.host[4096 - 64 + i] = uint8_t(i + 1);
  uint8_t got[64] = {};
  EXPECT_EQ(card.dma_read_some(0, common.bus + 4096 - 64, got, sizeof got), 64u);
  EXPECT_EQ(got[63], 64);
  std::fill(std::begin(got), std::end(got), 0);
  EXPECT_EQ(card.dma_read_some(0, common.bus + 4096 - 12, got, sizeof got), 12u);
  EXPECT_EQ(got[11], 64);
  EXPECT_EQ(got[12], 0);
  EXPECT_TRUE(mem.faults().empty());
  EXPECT_EQ(card.dma_read_some(0, common.bus + 4096, got, sizeof got), 0u);
  EXPECT_EQ(mem.faults().size(), 1u);

  const std::vector<uint8_t> burst(200, 0x47);
  EXPECT_FALSE(card.try_dma_write(0, common.bus + 4096 - 100, burst.data(), burst.size()));
  EXPECT_EQ(common.host[4095], 64);  // nothing written
  EXPECT_EQ(mem.faults().size(), 1u);
  EXPECT_TRUE(card.try_dma_write(0, common.bus, burst.data(), burst.size()));
  EXPECT_EQ(common.host[199], 0x47);
  EXPECT_TRUE(mem.free(common.bus));
}

// Runs of writes made in order under one look-up go as far as they stay inside the region the
// engine's last access reached: the first run that leaves it (unmapped bytes, another buffer)
// is neither written nor a fault, and nothing before the engine's first access goes so.
TEST_F(Dma, RunsOfWritesStopWhereTheRegionEnds) {
  std::vector<uint8_t> buf(3 * 4096);
  std::vector<SgEntry> sg;
  const uint64_t h = mem.map(buf.data(), buf.size(), true, rid, &sg);
  ASSERT_NE(h, 0u);
  auto other = mem.allocate(4096, true, rid);
  ASSERT_TRUE(other.host);
  // Each byte made is its place in the runs.
  const PhysicalMemory::Fill fill{nullptr, [](void*, uint8_t* to, size_t offset, size_t n) {
                                    for (size_t i = 0; i < n; ++i) to[i] = uint8_t(1 + offset + i);
                                  }};
  const PhysicalMemory::Run runs[] = {{sg.back().bus, 8}, {sg.front().bus + 16, 4}, {other.bus, 4}, {sg[0].bus, 4}};
  EXPECT_EQ(card.dma_fill_runs(0, runs, 4, fill), 0u) << "no access reached the mapping yet";
  uint8_t b = 0;
  ASSERT_TRUE(card.dma_read(0, sg.back().bus, &b, 1));
  EXPECT_EQ(card.dma_fill_runs(0, runs, 4, fill), 2u);
  const uint8_t* last = mem.host_address(sg.back().bus, 8);
  const uint8_t* first = mem.host_address(sg.front().bus + 16, 4);
  EXPECT_EQ(std::vector<uint8_t>(last, last + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(std::vector<uint8_t>(first, first + 4), (std::vector<uint8_t>{9, 10, 11, 12}));
  EXPECT_EQ(other.host[0], 0) << "the other block is not written";
  // Copied in place of made: the same runs, the same stop.
  const uint8_t bytes[16] = {21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36};
  EXPECT_EQ(mem.dma_write_runs(rid, runs, 4, bytes), 2u);
  EXPECT_EQ(std::vector<uint8_t>(first, first + 4), (std::vector<uint8_t>{29, 30, 31, 32}));
  EXPECT_EQ(other.host[0], 0);
  const PhysicalMemory::Run across[] = {{sg.back().bus + 16, 4}, {sg[0].bus + 4096 - 2, 4}};
  EXPECT_EQ(card.dma_fill_runs(0, across, 2, fill), 1u) << "a run past the end of a bus page";
  EXPECT_TRUE(mem.faults().empty());
  card.function(0).config_write(pcicfg::kCommand, 2, pcicfg::kCmdMemory);
  EXPECT_EQ(card.dma_fill_runs(0, runs, 2, fill), 0u) << "a disabled bus master";
  card.function(0).config_write(pcicfg::kCommand, 2, pcicfg::kCmdMemory | pcicfg::kCmdMaster);
  EXPECT_TRUE(mem.unmap(h));
  EXPECT_EQ(card.dma_fill_runs(0, runs, 2, fill), 0u) << "the mapping went";
  EXPECT_TRUE(mem.free(other.bus));
}

// Runs resolved ahead give the host pieces dma_fill_runs would make, up to the run that
// leaves the region, with the region held; a replay holds a region of the same layout (the
// buffer mapped again at its bus pages) and no other: none after the unmap, none of another
// buffer's pages, none while mapped writes go past the caches. An unmap waits for the hold.
TEST_F(Dma, ResolvedRunsHoldOnlyARegionOfTheirLayout) {
  std::vector<uint8_t> a(4 * 4096), b(4 * 4096);
  uint8_t *pa = page_in(a), *pb = page_in(b);
  std::vector<SgEntry> sg;
  uint64_t h = mem.map(pa, 2 * 4096, true, rid, &sg);
  ASSERT_EQ(sg.size(), 2u);
  auto other = mem.allocate(4096, true, rid);
  ASSERT_TRUE(other.host);
  const PhysicalMemory::Run runs[] = {{sg[1].bus + 8, 8}, {sg[0].bus + 4096 - 4, 4}, {other.bus, 4}};
  PhysicalMemory::Piece pieces[4];
  PhysicalMemory::Layout layout;
  PhysicalMemory::Hold hold;
  size_t made = 0;
  ASSERT_EQ(mem.resolve_runs(rid, runs, 3, pieces, 4, &made, &layout, &hold), 2u) << "stops before the block";
  ASSERT_EQ(made, 2u);
  EXPECT_EQ(pieces[0].to, pa + 4096 + 8);
  EXPECT_EQ(pieces[0].offset, 0u);
  EXPECT_EQ(pieces[1].to, pa + 4096 - 4);
  EXPECT_EQ(pieces[1].offset, 8u);
  EXPECT_EQ(pieces[1].length, 4u);
  mem.release(hold);
  const PhysicalMemory::Run outside[] = {{other.bus + 4096, 4}};
  EXPECT_EQ(mem.resolve_runs(rid, outside, 1, pieces, 4, &made, &layout, &hold), 0u);
  EXPECT_EQ(mem.resolve_runs(rid + 8, runs, 3, pieces, 4, &made, &layout, &hold), 0u) << "another bus master";
  ASSERT_EQ(mem.resolve_runs(rid, runs, 2, pieces, 4, &made, &layout, &hold), 2u);
  mem.release(hold);

  // The unmap waits while a replay holds the mapping.
  ASSERT_TRUE(mem.hold(rid, layout, &hold));
  std::atomic<bool> unmapped{false};
  std::thread unmapper([&] {
    EXPECT_TRUE(mem.unmap(h));
    unmapped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(unmapped.load()) << "the unmap returned while the mapping was held";
  mem.release(hold);
  unmapper.join();
  EXPECT_FALSE(mem.hold(rid, layout, &hold)) << "unmapped";

  std::vector<SgEntry> again;
  h = mem.map(pa, 2 * 4096, true, rid, &again);
  ASSERT_EQ(again, sg) << "the freed pages come back first";
  EXPECT_TRUE(mem.hold(rid, layout, &hold)) << "mapped again as it was";
  mem.release(hold);
  EXPECT_FALSE(mem.hold(rid + 8, layout, &hold));
  mem.set_mapped_writes_past_caches(true);
  EXPECT_FALSE(mem.hold(rid, layout, &hold)) << "its writes go past the caches";
  EXPECT_EQ(mem.resolve_runs(rid, runs, 2, pieces, 4, &made, &layout, &hold), 0u);
  mem.set_mapped_writes_past_caches(false);
  EXPECT_TRUE(mem.unmap(h));
  h = mem.map(pb, 2 * 4096, true, rid, &again);
  ASSERT_EQ(again, sg);
  EXPECT_FALSE(mem.hold(rid, layout, &hold)) << "another buffer at the same bus pages";
  EXPECT_TRUE(mem.unmap(h));
  EXPECT_TRUE(mem.free(other.bus));
  EXPECT_TRUE(mem.faults().empty());
}

// Runs made in batches (make_pieces) land as runs made a piece at a time: a run inside a page,
// runs across a bus page into the next one (two pieces), a run across three pages (made on its
// own), more pieces than a batch holds, and the stop before a run that leaves the region.
TEST_F(Dma, BatchedRunsOfWritesLandAsPieceByPieceOnes) {
  const auto make = [](void*, uint8_t* to, size_t offset, size_t n) {
    for (size_t i = 0; i < n; ++i) to[i] = uint8_t(1 + (offset + i) * 7 % 251);
  };
  const PhysicalMemory::Fill single{nullptr, make};
  struct Batches {
    size_t calls = 0;
  } batches;
  const PhysicalMemory::Fill batched{&batches, make, [](void* c, const PhysicalMemory::Piece* pieces, size_t count) {
                                       ++static_cast<Batches*>(c)->calls;
                                       for (size_t k = 0; k < count; ++k)
                                         for (size_t i = 0; i < pieces[k].length; ++i)
                                           pieces[k].to[i] = uint8_t(1 + (pieces[k].offset + i) * 7 % 251);
                                     }};
  std::vector<uint8_t> got[2];
  size_t done[2] = {};
  for (int kind = 0; kind < 2; ++kind) {
    std::vector<uint8_t> buf(5 * 4096 + 64, 0);
    std::vector<SgEntry> sg;
    const uint64_t h = mem.map(buf.data() + 32, 5 * 4096, true, rid, &sg);
    ASSERT_NE(h, 0u);
    uint8_t b = 0;
    ASSERT_TRUE(card.dma_read(0, sg[1].bus, &b, 1));
    std::vector<PhysicalMemory::Run> runs = {{sg[1].bus + 8, 100},
                                             {sg[2].bus + sg[2].length - 6, 20},  // into host page 1's bus page
                                             {sg[3].bus + sg[3].length - 3, 9},
                                             {sg[3].bus + sg[3].length - 6, 4096 + 12}};  // three pages
    ASSERT_EQ(sg[2].length, 4096u);
    ASSERT_EQ(sg[3].length, 4096u);
    for (uint32_t k = 0; k < 70; ++k) runs.push_back({sg[2].bus + 64 + 8 * k, 5});
    runs.push_back({sg[0].bus + sg[0].length - 2, 4});  // past the region's last bus byte
    runs.push_back({sg[2].bus, 4});
    done[kind] = card.dma_fill_runs(0, runs.data(), runs.size(), kind ? batched : single);
    got[kind] = buf;
    EXPECT_TRUE(mem.unmap(h));
  }
  EXPECT_EQ(done[0], 74u);
  EXPECT_EQ(done[1], done[0]);
  EXPECT_EQ(got[1], got[0]);
  EXPECT_GE(batches.calls, 2u) << "more pieces than one batch";
  EXPECT_TRUE(mem.faults().empty());
}

// Runs written with their pieces kept land as runs found afresh, field after field: the first
// time (no access reached the mapping yet), again from the kept pieces, after the same buffer
// is mapped again (the same layout), and after another buffer takes the same bus pages, whose
// bytes the kept pieces would miss; they stop where a run leaves the region and write nothing
// once the mapping went.
TEST_F(Dma, KeptRunsLandWhereTheirMappingPutsThem) {
  const auto batched = [](size_t* calls) {
    return PhysicalMemory::Fill{calls, [](void*, uint8_t*, size_t, size_t) { FAIL() << "runs go in batches"; },
                                [](void* c, const PhysicalMemory::Piece* pieces, size_t count) {
                                  ++*static_cast<size_t*>(c);
                                  for (size_t k = 0; k < count; ++k)
                                    for (size_t i = 0; i < pieces[k].length; ++i)
                                      pieces[k].to[i] = uint8_t(1 + (pieces[k].offset + i) * 7 % 251);
                                }};
  };
  const PhysicalMemory::Fill single{nullptr, [](void*, uint8_t* to, size_t offset, size_t n) {
                                      for (size_t i = 0; i < n; ++i) to[i] = uint8_t(1 + (offset + i) * 7 % 251);
                                    }};
  // The runs of a buffer mapped as `sg`: within a page, across bus pages (two host pages), and
  // (last) one past the region's end.
  const auto runs_of = [](const std::vector<SgEntry>& sg) {
    return std::vector<PhysicalMemory::Run>{{sg[1].bus + 8, 100},
                                            {sg[2].bus + sg[2].length - 6, 20},
                                            {sg[1].bus + 200, 3000},
                                            {sg[0].bus + sg[0].length - 2, 4}};
  };
  // Buffers of four pages from 100 bytes into a page: their bytes lie alike in their pages.
  struct Buffer {
    std::vector<uint8_t> room = std::vector<uint8_t>(6 * 4096, 0);
    uint8_t* at = room.data() + (4096 - reinterpret_cast<uintptr_t>(room.data()) % 4096) + 100;
    std::vector<uint8_t> bytes() const { return {at, at + 4 * 4096}; }
    void clear() { std::fill(room.begin(), room.end(), 0); }
  };
  // What runs found afresh make of a buffer.
  const auto afresh = [&](const std::vector<PhysicalMemory::Run>& runs, size_t* done) {
    Buffer buf;
    std::vector<SgEntry> sg;
    const uint64_t h = mem.map(buf.at, 4 * 4096, true, rid, &sg);
    uint8_t b = 0;
    EXPECT_TRUE(card.dma_read(0, sg[1].bus, &b, 1));
    EXPECT_EQ(runs_of(sg)[0].bus, runs[0].bus) << "the same bus pages";
    *done = card.dma_fill_runs(0, runs.data(), runs.size(), single);
    EXPECT_TRUE(mem.unmap(h));
    return buf.bytes();
  };
  Buffer a, b;
  const std::vector<uint8_t> zeros(4 * 4096, 0);
  std::vector<SgEntry> sg;
  uint64_t h = mem.map(a.at, 4 * 4096, true, rid, &sg);
  ASSERT_NE(h, 0u);
  const std::vector<PhysicalMemory::Run> runs = runs_of(sg);
  PhysicalMemory::KeptRuns kept;
  size_t calls = 0;
  EXPECT_EQ(mem.dma_fill_runs(rid, runs.data(), runs.size(), batched(&calls), kept), 3u);
  EXPECT_EQ(calls, 1u) << "all the pieces in one call";
  const std::vector<uint8_t> first = a.bytes();
  EXPECT_NE(first, zeros);
  a.clear();
  EXPECT_EQ(mem.dma_fill_runs(rid, runs.data(), runs.size(), batched(&calls), kept), 3u);
  EXPECT_EQ(a.bytes(), first) << "from the kept pieces";
  EXPECT_TRUE(mem.unmap(h));
  h = mem.map(a.at, 4 * 4096, true, rid, &sg);
  ASSERT_EQ(runs_of(sg)[0].bus, runs[0].bus) << "the pages come round";
  a.clear();
  EXPECT_EQ(mem.dma_fill_runs(rid, runs.data(), runs.size(), batched(&calls), kept), 3u);
  EXPECT_EQ(a.bytes(), first) << "mapped again";
  EXPECT_TRUE(mem.unmap(h));
  h = mem.map(b.at, 4 * 4096, true, rid, &sg);
  ASSERT_EQ(runs_of(sg)[0].bus, runs[0].bus);
  a.clear();
  EXPECT_EQ(mem.dma_fill_runs(rid, runs.data(), runs.size(), batched(&calls), kept), 3u);
  EXPECT_EQ(b.bytes(), first) << "another buffer on the same bus pages";
  EXPECT_EQ(a.bytes(), zeros);
  EXPECT_TRUE(mem.unmap(h));
  b.clear();
  EXPECT_EQ(mem.dma_fill_runs(rid, runs.data(), runs.size(), batched(&calls), kept), 0u) << "the mapping went";
  EXPECT_EQ(b.bytes(), zeros);
  size_t done = 0;
  EXPECT_EQ(afresh(runs, &done), first);
  EXPECT_EQ(done, 3u);
  EXPECT_TRUE(mem.faults().empty());
}

// A mapping's pages lie on the bus in reverse order of the host's: an access finds the host
// bytes behind each bus page, may run on into the next bus page only where that page holds
// mapped bytes too, and lands each part in its own host page.
TEST_F(Dma, AccessesFollowTheHostPagesOfAMapping) {
  std::vector<uint8_t> buf(6 * 4096);
  uint8_t* start = buf.data() + (4096 - (reinterpret_cast<uintptr_t>(buf.data()) & 4095)) + 100;
  std::vector<SgEntry> sg;
  const uint64_t h = mem.map(start, 3 * 4096, true, rid, &sg);
  ASSERT_NE(h, 0u);
  ASSERT_EQ(sg.size(), 4u);  // 3996, 4096, 4096, 100 bytes
  for (size_t i = 0; i + 1 < sg.size(); ++i) EXPECT_EQ(sg[i + 1].bus / 4096 + 1, sg[i].bus / 4096);
  const size_t host_of[4] = {0, 3996, 3996 + 4096, 3996 + 2 * 4096};  // each piece's first byte in the buffer
  for (size_t i = 0; i < sg.size(); ++i) {
    EXPECT_EQ(mem.host_address(sg[i].bus, sg[i].length), start + host_of[i]) << i;
    EXPECT_EQ(mem.host_address(sg[i].bus, sg[i].length + 1), nullptr) << i;
    EXPECT_EQ(mem.bus_address(start + host_of[i] + sg[i].length - 1), sg[i].bus + sg[i].length - 1) << i;
  }
  EXPECT_FALSE(mem.bus_address(start - 1).has_value());         // before the buffer, same page
  EXPECT_FALSE(mem.bus_address(start + 3 * 4096).has_value());  // after it, same page

  struct Case {
    const char* what;
    size_t piece;   // bus address: this piece's start ...
    int64_t at;     // ... plus this
    size_t length;
    bool ok;
    size_t host;       // where the first byte lands in the buffer (when ok) ...
    size_t split = 0;  // ... and where the bytes from here on land, in the next bus page's host page
    size_t host2 = 0;
  } cases[] = {
      {"inside the first piece", 0, 10, 188, true, 10},
      {"the last piece whole", 3, 0, 100, true, host_of[3]},
      {"a middle piece whole", 1, 0, 4096, true, host_of[1]},
      {"past the last piece's end", 3, 0, 101, false, 0},
      {"before the first piece's start", 0, -1, 2, false, 0},
      // Up the bus is down the host: the third piece's page is followed by the second's.
      {"from the third piece's end into the second's page", 2, 4096 - 94, 188, true, host_of[2] + 4096 - 94, 94,
       host_of[1]},
      {"from the second piece's end into the first's page, below its start", 1, 4096 - 94, 188, false, 0},
  };
  // Each as a copy, and as a write made in place (in cached stores, and past the caches) whose
  // bytes depend on their place in the write.
  enum { kCopy, kFill, kFillPastCaches };
  for (int how : {kCopy, kFill, kFillPastCaches}) {
    for (const auto& c : cases) {
      std::vector<uint8_t> pkt(c.length);
      for (size_t i = 0; i < pkt.size(); ++i) pkt[i] = uint8_t(i * 7 + 1);
      std::fill(buf.begin(), buf.end(), 0);
      const uint64_t at = uint64_t(int64_t(sg[c.piece].bus) + c.at);
      mem.set_mapped_writes_past_caches(how == kFillPastCaches);
      size_t made = 0;
      const PhysicalMemory::Fill fill{&made, [](void* ctx, uint8_t* to, size_t offset, size_t n) {
                                        auto* next = static_cast<size_t*>(ctx);
                                        EXPECT_EQ(offset, *next);  // in order, each once
                                        for (size_t i = 0; i < n; ++i) to[i] = uint8_t((offset + i) * 7 + 1);
                                        *next += n;
                                      }};
      const bool ok = how == kCopy ? card.dma_write(0, at, pkt.data(), pkt.size()) : card.dma_fill(0, at, c.length, fill);
      mem.set_mapped_writes_past_caches(false);
      EXPECT_EQ(ok, c.ok) << c.what << " " << how;
      EXPECT_EQ(made, how == kCopy || !c.ok ? 0 : c.length) << c.what << " " << how;
      if (!c.ok) {
        EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0; })) << c.what;
        continue;
      }
      const size_t split = c.split ? c.split : c.length;
      EXPECT_EQ(std::memcmp(start + c.host, pkt.data(), split), 0) << c.what;
      if (c.split) {
        EXPECT_EQ(std::memcmp(start + c.host2, pkt.data() + split, c.length - split), 0) << c.what;
      }
      std::vector<uint8_t> back(c.length);
      EXPECT_TRUE(card.dma_read(0, uint64_t(int64_t(sg[c.piece].bus) + c.at), back.data(), back.size())) << c.what;
      EXPECT_EQ(back, pkt) << c.what;
    }
  }
  EXPECT_TRUE(mem.unmap(h));
  EXPECT_EQ(mem.host_address(sg[1].bus, 1), nullptr);

  // A buffer inside one page: its only piece starts and ends inside the bus page.
  std::vector<SgEntry> one;
  const uint64_t h1 = mem.map(start + 50, 200, true, rid, &one);
  ASSERT_EQ(one.size(), 1u);
  uint8_t w[4] = {1, 2, 3, 4};
  EXPECT_TRUE(card.dma_write(0, one[0].bus + 196, w, 4));
  EXPECT_EQ(start[50 + 199], 4);
  EXPECT_FALSE(card.dma_write(0, one[0].bus + 197, w, 4));
  EXPECT_FALSE(card.dma_write(0, one[0].bus - 1, w, 2));
  EXPECT_TRUE(mem.unmap(h1));
}

// Back-to-back accesses into one mapping are served from the region found first, so that
// region must die with its mapping: bus pages mapped again for another buffer take the writes,
// the old buffer sees none, and another bus master is still refused the pages.
TEST_F(Dma, AMappingGoneTakesItsBusPagesWithIt) {
  std::vector<uint8_t> a(2 * 4096), b(2 * 4096);
  uint8_t *pa = page_in(a), *pb = page_in(b);
  std::vector<SgEntry> sg;
  const uint8_t w[4] = {9, 8, 7, 6};
  uint64_t h = mem.map(pa, 4096, true, rid, &sg);
  ASSERT_EQ(sg.size(), 1u);
  const uint64_t bus = sg[0].bus;
  EXPECT_TRUE(card.dma_write(0, bus, w, 4));
  EXPECT_TRUE(card.dma_write(0, bus + 4, w, 4));
  EXPECT_FALSE(mem.dma_write(rid + 8, bus + 8, w, 4));  // not this bus master's
  EXPECT_EQ(pa[8], 0);
  ASSERT_TRUE(mem.unmap(h));
  EXPECT_FALSE(card.dma_write(0, bus + 8, w, 4));
  EXPECT_EQ(pa[8], 0);
  h = mem.map(pb, 4096, true, rid, &sg);
  ASSERT_EQ(sg.size(), 1u);
  ASSERT_EQ(sg[0].bus, bus);  // the freed page comes back first
  EXPECT_TRUE(card.dma_write(0, bus + 8, w, 4));
  EXPECT_EQ(pb[8], 9);
  EXPECT_EQ(pa[8], 0);
  EXPECT_TRUE(mem.unmap(h));
  EXPECT_EQ(mem.faults().size(), 2u);
}

// An unmap returns only once no copy into its pages can land, whether a copy was under way
// as it came or not: a bus master writing the mapping over and over from another thread leaves
// the buffer as it was at the unmap's return, round after round (the first mapping's entries
// serve the next ones).
TEST_F(Dma, NoWriteLandsAfterTheUnmapReturns) {
  std::vector<uint8_t> buf(2 * 4096);
  uint8_t* page = page_in(buf);
  for (int round = 0; round < 100; ++round) {
    std::fill(page, page + 4096, 0);
    std::vector<SgEntry> sg;
    const uint64_t h = mem.map(page, 4096, true, rid, &sg);
    ASSERT_EQ(sg.size(), 1u);
    std::atomic<uint64_t> tries{0};
    std::atomic<bool> stop{false};
    std::thread master([&, bus = sg[0].bus] {
      uint8_t w[512];
      std::memset(w, 0xA5, sizeof w);
      while (!stop.load()) {
        mem.try_dma_write(rid, bus + 1024, w, sizeof w);
        tries.fetch_add(1);
      }
    });
    while (tries.load() < uint64_t(round % 4)) std::this_thread::yield();  // now and then mid-copy
    ASSERT_TRUE(mem.unmap(h));
    const std::vector<uint8_t> at_return(page, page + 4096);
    const uint64_t then = tries.load();
    while (tries.load() < then + 64) std::this_thread::yield();
    stop = true;
    master.join();
    ASSERT_EQ(std::memcmp(at_return.data(), page, 4096), 0) << "round " << round;
  }
  EXPECT_EQ(mem.live_mappings(), 0u);
}

// Writes stored past the caches (the device host's setting) land byte for byte: the run's
// unaligned start and end, across a page of a scattered mapping, and short writes.
TEST_F(Dma, WritesPastTheCachesLandWhole) {
  mem.set_mapped_writes_past_caches(true);
  // The mapping starts 5 bytes into a host page (wherever the heap put the vector), so its
  // first piece holds 4,091 bytes.
  std::vector<uint8_t> buf(4 * 4096);
  uint8_t* const start = page_in(buf) + 5;
  std::vector<SgEntry> sg;
  const uint64_t h = mem.map(start, 2 * 4096, true, rid, &sg);
  ASSERT_NE(h, 0u);
  ASSERT_EQ(sg[0].length, 4091u);
  for (size_t len : {size_t(3), size_t(1500), size_t(sg[0].length)}) {
    std::vector<uint8_t> pkt(len);
    for (size_t i = 0; i < len; ++i) pkt[i] = uint8_t(i * 13 + len);
    std::fill(buf.begin(), buf.end(), 0);
    const size_t at = sg[0].length - len;  // ends at the first piece's end
    ASSERT_TRUE(card.dma_write(0, sg[0].bus + at, pkt.data(), len)) << len;
    EXPECT_EQ(std::memcmp(start + at, pkt.data(), len), 0) << len;
    if (at) {
      EXPECT_EQ(start[at - 1], 0) << len;
    }
    EXPECT_EQ(start[sg[0].length], 0) << len;
  }
  EXPECT_TRUE(mem.unmap(h));
}

// A batch keeps what its writes reached in use until it settles: an unmap meanwhile waits for
// it (the writes landed when the unmap returns), and a write after the unmap is refused.
TEST_F(Dma, AnUnmapWaitsForTheBatchThatReachedTheMapping) {
  mem.set_mapped_writes_past_caches(true);
  // One whole host page (wherever the heap put the vector), so both lines fall in one piece.
  std::vector<uint8_t> storage(2 * 4096), line(1440, 0x5A);
  uint8_t* const page = storage.data() + (4096 - (reinterpret_cast<uintptr_t>(storage.data()) & 4095)) % 4096;
  const std::span<uint8_t> buf(page, 4096);
  std::vector<SgEntry> sg;
  const uint64_t h = mem.map(page, 4096, true, rid, &sg);
  ASSERT_NE(h, 0u);
  ASSERT_EQ(sg.size(), 1u);
  std::atomic<bool> unmapped{false};
  std::thread other;
  {
    PastCachesBatch batch;
    ASSERT_TRUE(card.dma_write(0, sg[0].bus, line.data(), 1440));  // the mapping found
    ASSERT_TRUE(card.dma_write(0, sg[0].bus + 1440, line.data(), 1440));  // kept in use
    other = std::thread([&] {
      EXPECT_TRUE(mem.unmap(h));
      unmapped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(unmapped.load()) << "the unmap returned while the batch held the mapping";
  }
  other.join();
  EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + 2880, [](uint8_t b) { return b == 0x5A; }));
  EXPECT_FALSE(card.dma_write(0, sg[0].bus, line.data(), 16));
  EXPECT_EQ(mem.live_mappings(), 0u);
}

// Work split with a helper: each part runs once, and when run returns both are done and the
// offered part's plain stores are seen, whether the helper took the part or the caller took it
// back (a helper asleep after a pause, or still polling).
TEST(SplitHelper, EachPartRunsOnceAndBothAreDoneOnReturn) {
  SplitHelper split;
  std::vector<uint32_t> mine(256), offered(256);
  size_t byHelper = 0;
  for (uint32_t round = 1; round <= 2000; ++round) {
    if (round % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the helper sleeps
    std::thread::id ranOn;
    split.run([&] { std::fill(mine.begin(), mine.end(), round); },
              [&] {
                ranOn = std::this_thread::get_id();
                for (uint32_t& v : offered) v += 1;
              });
    ASSERT_TRUE(std::all_of(mine.begin(), mine.end(), [&](uint32_t v) { return v == round; })) << round;
    ASSERT_TRUE(std::all_of(offered.begin(), offered.end(), [&](uint32_t v) { return v == round; })) << round;
    byHelper += ranOn != std::this_thread::get_id();
  }
  RecordProperty("parts_the_helper_took", int(byHelper));
}

// While the caller's own part lasts, the helper takes the offered one: a caller whose part
// waits for the offered part to begin is not left waiting.
TEST(SplitHelper, TheHelperTakesThePartWhileTheCallerWorks) {
  SplitHelper split;
  for (int round = 0; round < 20; ++round) {
    if (round == 10) std::this_thread::sleep_for(std::chrono::milliseconds(50));  // woken from its sleep
    std::atomic<bool> begun{false};
    std::thread::id ranOn;
    bool sawIt = false;
    split.run(
        [&] {
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (!begun.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
          sawIt = begun.load();
        },
        [&] {
          ranOn = std::this_thread::get_id();
          begun = true;
        });
    EXPECT_TRUE(sawIt) << round;
    EXPECT_NE(ranOn, std::this_thread::get_id()) << round;
  }
}

// A copy past the caches equals a plain copy for every alignment of its destination and lengths
// around the vector widths, the cache line and the length streaming starts at, with each vector
// width this processor has; the bytes around it stay as they were.
TEST(StorePastCaches, EqualsAPlainCopyAtEveryAlignment) {
  constexpr size_t kGuard = 80;
  const size_t lengths[] = {0,   1,   15,  16,  17,  31,  32,   33,   63,   64,   65,   127,  128, 129,
                            255, 511, 512, 513, 575, 576, 577, 1023, 1024, 1025, 1440, 4095, 4096, 4097};
  std::vector<uint8_t> from(4097 + 2 * kGuard), to(4097 + 3 * kGuard), want(to.size());
  for (size_t i = 0; i < from.size(); ++i) from[i] = uint8_t(i * 7 + 3);
  for (size_t width = 16; width <= hw::past_caches_widest(); width *= 2)
    for (size_t align = 0; align <= 64; ++align)
      for (size_t n : lengths) {
        // The destination `align` bytes past a line; the source at another offset.
        uint8_t* line = to.data() + ((64 - reinterpret_cast<uintptr_t>(to.data()) % 64) % 64) + kGuard;
        const size_t dst = size_t(line - to.data()) + align, src = (align * 5) % 64;
        for (size_t i = 0; i < to.size(); ++i) to[i] = uint8_t(0xA5 ^ i);
        want = to;
        std::memcpy(want.data() + dst, from.data() + src, n);
        hw::store_past_caches(to.data() + dst, from.data() + src, n, width);
        ASSERT_EQ(to, want) << "width " << width << " alignment " << align << " length " << n;
      }
}

TEST(TsPort, PacketsOf188Or204) {
  struct Sink : BoardModel {
    Sink() { add_function(PciIds{1, 2}); }
    uint32_t read(const RegisterAccess&) override { return 0; }
    void write(const RegisterAccess&, uint32_t) override {}
    void ts_data(int port, const uint8_t* d, size_t n) override {
      ports.push_back(port);
      got.emplace_back(d, d + n);
    }
    std::vector<int> ports;
    std::vector<std::vector<uint8_t>> got;
  } board;
  uint8_t pkt[188];
  for (int i = 0; i < 188; ++i) pkt[i] = uint8_t(i);
  pkt[0] = 0x47;
  board.ts_port(0).deliver(pkt);
  board.ts_port(1).set_packet_size(204);
  board.ts_port(1).deliver(pkt);
  board.ts_port(1).set_packet_size(100);  // refused
  ASSERT_EQ(board.got.size(), 2u);
  EXPECT_EQ(board.got[0], std::vector<uint8_t>(pkt, pkt + 188));
  ASSERT_EQ(board.got[1].size(), 204u);
  EXPECT_TRUE(std::equal(pkt, pkt + 188, board.got[1].begin()));
  EXPECT_EQ(board.got[1][203], 0xFF);
  EXPECT_EQ(board.ports, (std::vector<int>{0, 1}));
  EXPECT_EQ(board.ts_port(1).packet_size(), 204u);
}

namespace {

// A bit-banged master as a capture driver's GPIO engine runs it: 100 kHz, half periods on
// the virtual clock, waiting for SCL to go high where a chip stretches it.
class BitBang {
 public:
  BitBang(I2cWire& w, win::VirtualClock& c) : w_(w), c_(c) {}
  void half() { c_.advance(50); }
  void scl_high() {
    w_.set_scl(true);
    while (!w_.scl()) c_.advance(10), ++stretched;
    half();
  }
  void start() {
    w_.set_sda(true);
    scl_high();
    w_.set_sda(false);
    half();
    w_.set_scl(false);
    half();
  }
  void stop() {
    w_.set_sda(false);
    half();
    scl_high();
    w_.set_sda(true);
    half();
  }
  bool put(uint8_t b) {
    for (int i = 7; i >= 0; --i) {
      w_.set_sda((b >> i) & 1);
      half();
      scl_high();
      w_.set_scl(false);
    }
    w_.set_sda(true);
    half();
    scl_high();
    bool ack = !w_.sda();
    w_.set_scl(false);
    half();
    return ack;
  }
  uint8_t get(bool ack) {
    uint8_t b = 0;
    w_.set_sda(true);
    for (int i = 0; i < 8; ++i) {
      half();
      scl_high();
      b = uint8_t(b << 1 | (w_.sda() ? 1 : 0));
      w_.set_scl(false);
    }
    w_.set_sda(!ack);
    half();
    scl_high();
    w_.set_scl(false);
    w_.set_sda(true);
    half();
    return b;
  }
  int stretched = 0;

 private:
  I2cWire& w_;
  win::VirtualClock& c_;
};

}  // namespace

// A bit-banged write, a write-then-read with repeated start and a refused address: the chip
// model sees the bytes, the byte-level trace matches, and sigrok's I2C decoder reads our VCD
// as the same bytes with the same acknowledges.
TEST(I2cWire, BitBangedTransfersDecodedBySigrok) {
  win::VirtualClock clock;
  win::ScopedClock use(clock);
  Board b;
  Eeprom e;
  b.bus.attach8(0xA0, e);
  I2cWire wire(b.bus);
  wire.set_stretch(120);  // 12 us after each acknowledge, past the master's half period
  wire.start_recording();
  BitBang m(wire, clock);
  m.half();
  m.start();
  EXPECT_TRUE(m.put(0xA0));
  EXPECT_TRUE(m.put(0x10));
  EXPECT_TRUE(m.put(0xDE));
  EXPECT_TRUE(m.put(0xAD));
  m.stop();
  m.start();
  EXPECT_TRUE(m.put(0xA0));
  EXPECT_TRUE(m.put(0x10));
  m.start();
  EXPECT_TRUE(m.put(0xA1));
  EXPECT_EQ(m.get(true), 0xDE);
  EXPECT_EQ(m.get(false), 0xAD);
  m.stop();
  m.start();
  EXPECT_FALSE(m.put(0xC2));
  m.stop();
  EXPECT_GT(m.stretched, 0);
  EXPECT_EQ(b.trace.lines(), (std::vector<std::string>{"W A0 10 DE AD", "W A0 10 ; R A1 DE AD", "W C2 NACK"}));

  if (!have_program("sigrok-cli")) GTEST_SKIP() << "sigrok-cli not installed";
  std::string out;
  std::vector<std::string> got;
  ASSERT_TRUE(sigrok_i2c_annotations(wire.vcd(), &got, &out)) << out;
  std::vector<std::string> want{
      "Start", "Write", "Address write: 50", "ACK", "Data write: 10", "ACK", "Data write: DE", "ACK",
      "Data write: AD", "ACK", "Stop",
      "Start", "Write", "Address write: 50", "ACK", "Data write: 10", "ACK", "Start repeat", "Read",
      "Address read: 50", "ACK", "Data read: DE", "ACK", "Data read: AD", "NACK", "Stop",
      "Start", "Write", "Address write: 61", "NACK", "Stop"};
  EXPECT_EQ(got, want) << out;
}

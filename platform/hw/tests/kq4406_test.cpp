// The KQ4406/4426 card model: configuration space, the chip window with the model-2 read
// delay, the descriptor walk with its block interrupt, pause and wrap, refused descriptor
// tables, and the I2C master against the EEPROM and the XC5000.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <numeric>

#include "hw/kq4406.h"

using namespace hw;
using namespace hw::kq4406;

namespace {

struct Rig {
  Machine machine;
  RfScenario rf;
  Kq4406Card card;
  uint32_t base = 0;
  explicit Rig(int model = 2, uint8_t variant = 3) : card(rf, Kq4406Card::Options{model, variant, 0, true}) {
    machine.plug(card, 0, 7);
    machine.assign_resources();
    base = uint32_t(card.function(0).bar_address(0));
  }
  ~Rig() {
    card.shut();
    machine.unplug(card);
  }
  uint32_t in(uint32_t off) { return machine.port_read(base + off, 4); }
  void out(uint32_t off, uint32_t v) { machine.port_write(base + off, 4, v); }
  void chip_write(uint16_t r, uint8_t v) { out(kChipWindow, kCmdWrite | uint32_t(r) << 8 | v); }
  uint8_t chip_read_once(uint16_t r) {
    out(kChipWindow, kCmdRead | uint32_t(r) << 8);
    return uint8_t(in(kChipWindow));
  }
  void select(int ch) { out(kIntControl, (in(kIntControl) & ~1u) | uint32_t(ch) | 2u); }
};

}  // namespace

TEST(Kq4406, ConfigurationSpaceDecodesWithItsPortBar) {
  Rig r;
  PciFunction& f = r.card.function(0);
  EXPECT_EQ(f.config_read(pcicfg::kVendor, 4), uint32_t(kDeviceModel2) << 16 | kVendor);
  EXPECT_EQ(f.bar(0).kind, PciBar::Kind::Io);
  EXPECT_EQ(f.bar(0).size, kPortRange);
  EXPECT_EQ(f.interrupt_pin(), 1);
  // lspci reads the dump as the card with its I/O region.
  char path[] = "/tmp/kq4406-lspci-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string dump = r.machine.lspci_dump();
  ASSERT_EQ(write(fd, dump.data(), dump.size()), ssize_t(dump.size()));
  close(fd);
  std::string text;
  if (FILE* p = popen(("lspci -nv -F " + std::string(path) + " 2>&1").c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) text += buf;
    pclose(p);
  }
  unlink(path);
  char want[64];
  std::snprintf(want, sizeof want, "I/O ports at %x", r.base);
  EXPECT_NE(text.find(want), std::string::npos) << text;
  EXPECT_NE(text.find("4b51:4426"), std::string::npos) << text;
}

TEST(Kq4406, ChipWindowReadsWritesAndResets) {
  for (int model : {1, 2}) {
    SCOPED_TRACE(model);
    Rig r(model);
    r.chip_write(0x10, 0x5A);
    r.chip_write(0x11, 0x6B);
    r.chip_write(0x300, 0x7C);
    // Model 2 answers a read below 0x80 one command late: only a repeated read is right.
    EXPECT_EQ(r.chip_read_once(0x300), 0x7C);
    EXPECT_EQ(r.chip_read_once(0x10), model == 2 ? 0x7C : 0x5A);
    EXPECT_EQ(r.chip_read_once(0x10), 0x5A);
    EXPECT_EQ(r.chip_read_once(0x11), model == 2 ? 0x5A : 0x6B);
    EXPECT_EQ(r.chip_read_once(0xEF), 3);
    // Reset: the command word with bit 29, then 0; the variant register stays.
    r.out(kChipWindow, kCmdReset);
    EXPECT_EQ(r.card.chip_reg(0x10), 0x5A);
    r.out(kChipWindow, 0);
    EXPECT_EQ(r.card.chip_reg(0x10), 0);
    EXPECT_EQ(r.card.chip_reg(0xEF), 3);
    // Outside the register set: unaligned or narrow accesses do nothing, past the range all ones.
    r.machine.port_write(r.base + 0x05, 1, 0xFF);
    EXPECT_EQ(r.machine.port_read(r.base + 0x06, 2), 0u);
    EXPECT_EQ(r.machine.port_read(r.base + kPortRange, 4), 0xFFFFFFFFu);
  }
}

TEST(Kq4406, DescriptorWalkBlockInterruptPauseAndWrap) {
  Rig r;
  auto& mem = r.machine.memory();
  const uint32_t req = r.card.function(0).requester_id();
  // A ring in three pieces of 4 KiB, 8 KiB and 4 KiB, and 3 KiB blocks.
  auto table = mem.allocate(4096, true, req);
  auto a = mem.allocate(4096, true, req), b = mem.allocate(8192, true, req), c = mem.allocate(4096, true, req);
  const std::pair<PhysicalMemory::Block, uint32_t> pieces[] = {{a, 4096}, {b, 8192}, {c, 4096}};
  for (int i = 0; i < 3; ++i) {
    const uint32_t e[2] = {uint32_t(pieces[i].first.bus), pieces[i].second / 4};
    std::memcpy(table.host + i * 8, e, 8);
  }
  r.select(0);
  r.out(kDmaTable, uint32_t(table.bus));
  r.out(kDmaCount, 3);
  r.out(kDmaBlock, 3072 / 4);
  r.out(kDmaControl, 0xD1000000u | 64);
  ASSERT_TRUE(r.card.channel(0).running);
  EXPECT_EQ(r.in(kIntStatus) & 3, 3u);

  std::vector<uint8_t> data(16384 + 2048);
  std::iota(data.begin(), data.end(), uint8_t(1));
  // Without a connected handler the line stays up: the block holds the channel.
  std::thread feeder([&] { r.card.channel_input(0, data.data(), data.size()); });
  InterruptLine& line = r.machine.irq(r.machine.line_of(r.card.function(0)));
  int acks = 0;
  while (acks < 6) {
    if (!r.card.channel(0).pending) {
      std::this_thread::yield();
      continue;
    }
    // The feeder marks the block before it raises the line: wait for the line (bounded).
    for (int i = 0; i < 1'000'000 && !line.asserted(); ++i) std::this_thread::yield();
    EXPECT_TRUE(line.asserted());
    EXPECT_EQ(r.in(kIntStatus) & 3, 2u);  // channel 0 done, active low
    r.out(kDmaControl, (0xD1000000u | 64) & ~kDmaRun);  // pause: acknowledged
    EXPECT_EQ(r.in(kIntStatus) & 3, 3u);
    EXPECT_FALSE(line.asserted());
    r.out(kDmaControl, 0xD1000000u | 64);  // go on
    ++acks;
  }
  feeder.join();
  auto s = r.card.channel(0);
  EXPECT_EQ(s.blocks, 6u);
  EXPECT_EQ(s.bytes, data.size());
  EXPECT_EQ(s.wraps, 1u);
  // The pieces hold the bytes in order; the wrap put the last 2 KiB at the start of piece one.
  EXPECT_EQ(std::memcmp(a.host, data.data() + 16384, 2048), 0);
  EXPECT_EQ(std::memcmp(a.host + 2048, data.data() + 2048, 2048), 0);
  EXPECT_EQ(std::memcmp(b.host, data.data() + 4096, 8192), 0);
  EXPECT_EQ(std::memcmp(c.host, data.data() + 12288, 4096), 0);
  // Stop: bits 28 and 31 cleared; further bytes are dropped, not written.
  r.out(kDmaControl, r.in(kDmaControl) & 0x6FFFFFFF);
  EXPECT_FALSE(r.card.channel(0).running);
  r.card.channel_input(0, data.data(), 100);
  EXPECT_EQ(r.card.channel(0).dropped, 100u);
  EXPECT_TRUE(mem.faults().empty());
  for (auto* blk : {&table, &a, &b, &c}) mem.free(blk->bus);
}

TEST(Kq4406, BadDescriptorTablesAreRefused) {
  Rig r;
  auto& mem = r.machine.memory();
  const uint32_t req = r.card.function(0).requester_id();
  auto table = mem.allocate(32768, true, req);
  auto ring = mem.allocate(4096, true, req);
  struct Case {
    const char* what;
    uint32_t count, block;
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    bool tableMapped, starts;
  };
  const Case cases[] = {
      {"no descriptors", 0, 256, {}, true, false},
      {"past the 4096-entry table", 4097, 256, {}, true, false},
      {"only empty pieces (a loop with no bytes)", 2, 256, {{uint32_t(ring.bus), 0}, {uint32_t(ring.bus), 0}}, true, false},
      {"zero block length", 1, 0, {{uint32_t(ring.bus), 1024}}, true, false},
      {"table not mapped", 1, 256, {}, false, false},
      {"empty piece skipped", 2, 256, {{uint32_t(ring.bus), 0}, {uint32_t(ring.bus), 1024}}, true, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::memset(table.host, 0, 32768);
    for (size_t i = 0; i < k.entries.size(); ++i) {
      const uint32_t e[2] = {k.entries[i].first, k.entries[i].second};
      std::memcpy(table.host + i * 8, e, 8);
    }
    const size_t faults = mem.faults().size();
    r.select(1);
    r.out(kDmaTable, k.tableMapped ? uint32_t(table.bus) : 0x10000000u);
    r.out(kDmaCount, k.count);
    r.out(kDmaBlock, k.block);
    r.out(kDmaControl, 0xD0000000u | 64);
    auto s = r.card.channel(1);
    EXPECT_EQ(s.running, k.starts);
    EXPECT_EQ(s.error, !k.starts);
    EXPECT_EQ(mem.faults().size() - faults, k.tableMapped ? 0u : 1u);
    r.out(kDmaControl, 0);
  }
  // A piece pointing where nothing is mapped stops the channel at the first write.
  const uint32_t e[2] = {0x20000000u, 1024};
  std::memcpy(table.host, e, 8);
  r.out(kDmaTable, uint32_t(table.bus));
  r.out(kDmaCount, 1);
  r.out(kDmaBlock, 256);
  r.out(kDmaControl, 0xD0000000u | 64);
  uint8_t bytes[64] = {};
  r.card.channel_input(1, bytes, sizeof bytes);
  EXPECT_FALSE(r.card.channel(1).running);
  EXPECT_TRUE(r.card.channel(1).error);
  mem.free(table.bus);
  mem.free(ring.bus);
}

TEST(Kq4406, I2cMasterReachesEepromAndTuner) {
  Rig r;
  r.card.eeprom().load(0x20, {0x11, 0x22, 0x33});
  // Offset byte, then a read of three: received bytes from 0xA2 downward.
  r.chip_write(0x93, 0xA0);
  r.chip_write(0x94, 0x20);
  r.chip_write(0x90, 0x99);
  r.chip_write(0x93, 0xA1);
  r.chip_write(0x90, 0x5B);
  EXPECT_EQ(r.card.chip_reg(0xA2), 0x11);
  EXPECT_EQ(r.card.chip_reg(0xA1), 0x22);
  EXPECT_EQ(r.card.chip_reg(0xA0), 0x33);
  // A write of 15 bytes in chunks: one transaction on the bus.
  std::vector<uint8_t> w{0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  r.card.trace().clear();
  for (int chunk = 0; chunk < 2; ++chunk) {
    r.chip_write(0x91, 0x80);
    r.chip_write(0x93, 0xA0);
    for (int i = 0; i < 7; ++i) r.chip_write(uint16_t(0x94 + i), w[size_t(chunk * 7 + i)]);
    r.chip_write(0x90, 0x9F);
  }
  r.chip_write(0x94, w[14]);
  r.chip_write(0x90, 0xA9);
  EXPECT_EQ(r.card.trace().lines(), std::vector<std::string>{"W A0 40 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E"});
  EXPECT_EQ(r.card.eeprom().reg(0x4D), 14);
  // The XC5000: a register write (product register read back through the pair form).
  r.chip_write(0x93, 0xC2);
  r.chip_write(0x94, 0x00);
  r.chip_write(0x95, 0x08);
  r.chip_write(0x90, 0x82);
  r.chip_write(0x93, 0xC3);
  r.chip_write(0x90, 0x42);
  EXPECT_EQ(r.card.chip_reg(0xA2) << 8 | r.card.chip_reg(0xA1), 5000);
  // Stuck master: busy shown, nothing sent.
  r.card.set_i2c_stuck(true);
  EXPECT_EQ(r.chip_read_once(0x92) & 0x80, 0x80);
  const size_t before = r.card.trace().size();
  r.chip_write(0x90, 0xA4);
  EXPECT_EQ(r.card.trace().size(), before);
  EXPECT_EQ(r.card.i2c_commands().back(), 0xA4);
}

// The CX2388x model's own behaviour: 24C02 pages and write cycle, the infrared receiver,
// interrupt status and mask behind the shared level line, and the TS RISC engine writing the
// stream into mapped pages while stopping at unmapped ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "hw/bus.h"
#include "hw/cx2388x.h"
#include "hw/machine.h"

using namespace hw;

TEST(Eeprom24c02, PagesWrapAndTheWriteCycleRefusesAcknowledge) {
  Trace trace;
  I2cBus bus(trace);
  Eeprom24c02 e;
  bus.attach8(0xA0, e);
  // 10 bytes from offset 0x06: the page is 0x00-0x07, the address wraps inside it and the
  // latch keeps the last 8 bytes.
  std::vector<I2cMessage> w{{0xA0, false, {0x06, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, false}};
  ASSERT_TRUE(bus.transfer(w));
  EXPECT_EQ(e.write_cycles(), 1u);
  const uint8_t expect[8] = {3, 4, 5, 6, 7, 8, 9, 10};  // 0x00..0x07
  for (int i = 0; i < 8; ++i) EXPECT_EQ(e.at(uint8_t(i)), expect[i]) << i;
  EXPECT_EQ(e.at(0x08), 0);
  // During the 5 ms cycle the address is not acknowledged; afterwards it is.
  std::vector<I2cMessage> poll{{0xA0, false, {0x00}, false}};
  EXPECT_FALSE(bus.transfer(poll));
  while (e.busy()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<I2cMessage> r{{0xA0, false, {0x00}, false}, {0xA0, true, std::vector<uint8_t>(3), false}};
  ASSERT_TRUE(bus.transfer(r));
  EXPECT_EQ(r[1].data, (std::vector<uint8_t>{3, 4, 5}));
}

TEST(IrReceiver, KeyCodeLittleEndianThenRelease) {
  Trace trace;
  I2cBus bus(trace);
  IrReceiver ir;
  bus.attach8(IrReceiver::kAddr8, ir);
  ir.press(0x04030201);
  std::vector<I2cMessage> r{{0xD6, true, std::vector<uint8_t>(4), false}};
  ASSERT_TRUE(bus.transfer(r));
  EXPECT_EQ(r[0].data, (std::vector<uint8_t>{1, 2, 3, 4}));
  ir.release();
  ASSERT_TRUE(bus.transfer(r));
  EXPECT_EQ(r[0].data, (std::vector<uint8_t>{0, 0, 0, 0}));
}

// The chip plugged into a machine whose firmware assigned its resources.
struct PluggedChip {
  Trace trace;
  I2cBus bus{trace};
  Gpio gpio{trace};
  Cx2388x chip{bus, gpio, 0x5654, 0x8811};
  Machine m;
  PluggedChip() {
    m.plug(chip, 0, 5);
    m.assign_resources();
  }
};

TEST(Cx2388xModel, RegisterKeysKeepTheirOwnWords) {
  // Aligned offsets in the window, an unaligned one beside them and keys past the window
  // (addresses the engine takes from register values) each hold their own word; a word's
  // place stays while other pages are made.
  Cx88Registers r;
  EXPECT_EQ(r.get(0x200040), 0u);
  uint32_t& held = r[0x200040];
  held = 0x11;
  r[0x200041] = 0x22;
  r[0x200044] = 0x33;
  r[Cx88Registers::kWindow] = 0x44;
  r[0xFFFFFFFC] = 0x55;
  for (uint32_t off = 0; off < Cx88Registers::kWindow; off += 0x1000) r[off] |= 0;
  EXPECT_EQ(r.get(0x200040), 0x11u);
  EXPECT_EQ(r.get(0x200041), 0x22u);
  EXPECT_EQ(r.get(0x200044), 0x33u);
  EXPECT_EQ(r.get(0x200042), 0u);
  EXPECT_EQ(r.get(Cx88Registers::kWindow), 0x44u);
  EXPECT_EQ(r.get(0xFFFFFFFC), 0x55u);
  EXPECT_EQ(r.get(Cx88Registers::kWindow - 4), 0u);
  held = 0x66;
  EXPECT_EQ(r.get(0x200040), 0x66u);
}

TEST(Cx2388xModel, InterruptLevelFollowsStatusAndMasks) {
  PluggedChip board;
  Cx2388x& chip = board.chip;
  Machine& m = board.m;
  Gpio& gpio = board.gpio;
  InterruptLine& line = m.irq(m.line_of(chip.function(0)));
  auto w = [&](uint32_t off, uint32_t v) { chip.write({0, 0, off, 4}, v); };
  auto r = [&](uint32_t off) { return chip.read({0, 0, off, 4}); };
  // A hardware I2C word to nobody: done without received-acknowledge, no interrupt (masked).
  w(cx88reg::kI2c, 0x4200008B);
  EXPECT_EQ(r(cx88reg::kPciIntStat) & (cx88reg::kI2cDone | cx88reg::kI2cRack), cx88reg::kI2cDone);
  EXPECT_FALSE(line.asserted());
  w(cx88reg::kPciIntStat, cx88reg::kI2cDone);
  EXPECT_EQ(r(cx88reg::kPciIntStat), 0u);
  // Read-only and write-1-to-clear registers; unaligned and narrow accesses read all ones.
  w(cx88reg::kTsGpCnt, 5);
  EXPECT_EQ(r(cx88reg::kTsGpCnt), 0u);
  EXPECT_EQ(chip.read({0, 0, cx88reg::kTsGpCnt + 2, 4}), 0xFFFFFFFFu);
  EXPECT_EQ(chip.read({0, 0, cx88reg::kTsGpCnt, 2}), 0xFFFFFFFFu);
  // GPIO: a write changes only the data bits its write mask names.
  w(cx88reg::kGpio0, 0x00FFFF00 | 0xAA);
  w(cx88reg::kGpio0, 0x000FFF00 | 0x55);
  EXPECT_EQ(r(cx88reg::kGpio0) & 0xFF, 0xA5u);
  EXPECT_EQ(gpio.outputs() & 0xFF, 0xA5u);
}

// A DMA channel starts only when its SRAM is set up: the command block's cluster table and
// size agree with the table pointer and size registers, the buffer size and queue are given,
// and the buffers lie inside the SRAM without overlapping each other, the table or the queue.
TEST(Cx2388xModel, ChannelsStartOnlyWithTheirSramSetUp) {
  struct Channel {
    uint32_t cmds, tablePointer, bufferSize, tableSize, table, queue, size, dma, enable;
    uint32_t buffers[3];
  };
  const Channel channels[] = {
      {0x180040, 0x3000C0, 0x300100, 0x300140, 0x180380, 0x180340, 0x180, 0x31C040, 0x11, {0x1803B0, 0x180FB8, 0x181BC0}},
      {0x180100, 0x3000CC, 0x30010C, 0x30014C, 0x183218, 0x1831D8, 0x100, 0x31C040, 0x88, {0x183248, 0x183A50, 0x184258}},
      {0x180200, 0x3000DC, 0x30011C, 0x30015C, 0x1869B0, 0x186970, 0x60, 0x33C040, 0x11, {0x1869E0, 0x186CE8, 0x186FF0}},
  };
  struct Case {
    const char* what;
    uint32_t reg;  // 1-3: the channel's table entry 1-3 (its buffer), else an offset from the command block
    uint32_t value;
    bool runs;
  };
  const Case cases[] = {
      {"set up", 0, 0, true},
      {"table pointer elsewhere", 0x100, 0x180390, false},
      {"table size register differs", 0x101, 4, false},
      {"no buffer size", 0x102, 0, false},
      {"no queue", 0x0C, 0, false},
      {"queue size 0", 0x10, 0, false},
      {"second buffer on the first", 2, 0xFFFF, false},
      {"third buffer past the SRAM", 3, 0x187F00, false},
      {"first buffer over the table", 1, 0xFFFE, false},
  };
  for (const Channel& ch : channels) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << ch.cmds << " " << c.what);
      Trace trace;
      I2cBus bus(trace);
      Gpio gpio(trace);
      Cx2388x chip(bus, gpio, 0x5654, 0x8811);
      auto w = [&](uint32_t off, uint32_t v) { chip.write({0, 0, off, 4}, v); };
      w(ch.bufferSize, ch.size);
      for (int i = 0; i < 3; ++i) w(ch.table + 16 * uint32_t(i), ch.buffers[i]);
      w(ch.cmds + 0x0C, ch.queue);
      w(ch.cmds + 0x10, 16);
      w(ch.cmds + 0x04, ch.table);
      w(ch.cmds + 0x08, 6);
      w(ch.tablePointer, ch.table);
      w(ch.tableSize, 6);
      if (c.reg >= 1 && c.reg <= 3) {
        // 0xFFFF: the first buffer's address; 0xFFFE: the table's.
        const uint32_t v = c.value == 0xFFFF ? ch.buffers[0] : c.value == 0xFFFE ? ch.table : c.value;
        w(ch.table + 16 * (c.reg - 1), v);
      } else if (c.reg == 0x100) {
        w(ch.tablePointer, c.value);
      } else if (c.reg == 0x101) {
        w(ch.tableSize, c.value);
      } else if (c.reg == 0x102) {
        w(ch.bufferSize, c.value);
      } else if (c.reg) {
        w(ch.cmds + c.reg, c.value);
      }
      w(ch.dma, ch.enable);
      EXPECT_EQ(chip.sram_faults(), c.runs ? 0u : 1u);
      chip.shut();
    }
  }
}

// The field clock runs the video program once per field with that field's bytes: writes of
// any length, one a line, across line ends or past the field's last byte, land as the capture
// path makes the field, and the buffer past the field stays as it was. A buffer that ends
// inside a line still gets every write before the one that leaves it, and the channel stops
// there with the write error.
namespace {

// PAL-B from the 27 MHz clock, 720 samples unscaled, all 576 lines, both capture paths, in
// colour format `format` (4 YUY2, 1 RGB24).
void set_pal_unscaled(Cx2388x& chip, uint32_t format) {
  using namespace cx88reg;
  auto w = [&](uint32_t off, uint32_t v) { chip.write({0, 0, off, 4}, v); };
  AnalogProgramme pal;
  pal.standard = TvStandard::PalBG;
  chip.set_picture(pal);
  w(kInputFormat, 4);
  w(0x310168, 0xF15F18);
  for (uint32_t r : {0x310140u, 0x31013Cu}) w(r, 720);
  for (uint32_t r : {0x310148u, 0x310144u}) w(r, 576);
  w(0x310184, format << 4 | format);
  w(kCapturePaths, 3);
}

// The video channel's SRAM, its program at `program` and its interrupt enabled; the field
// clock unpaced and the channel started.
void start_video_program(Cx2388x& chip, uint64_t program) {
  using namespace cx88reg;
  auto w = [&](uint32_t off, uint32_t v) { chip.write({0, 0, off, 4}, v); };
  w(0x300100, 0x180);
  for (int i = 0; i < 3; ++i) w(0x180380 + 16 * uint32_t(i), 0x1803B0 + 0xC08 * uint32_t(i));
  w(kVidCmds + 0x0C, 0x180340);
  w(kVidCmds + 0x10, 16);
  w(kVidCmds + 0x04, 0x180380);
  w(kVidCmds + 0x08, 6);
  w(0x3000C0, 0x180380);
  w(0x300140, 6);
  w(kVidCmds, uint32_t(program));
  w(kVidIntMask, kVidRisc1);
  chip.set_field_clock_paced(false);
  chip.set_field_clock(true);
  w(kVidDmaCntrl, 0x11);
}

// Waits (up to 20 s) for the video channel's raised interrupt; whether it came.
bool video_interrupt_raised(Cx2388x& chip) {
  using namespace cx88reg;
  for (int i = 0; i < 20000 && !(chip.reg(kVidIntStat) & kVidRisc1); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return chip.reg(kVidIntStat) & kVidRisc1;
}

}  // namespace

TEST(Cx2388xModel, TheFieldClockWritesTheFieldTheCapturePathMakes) {
  using namespace cx88reg;
  struct Case {
    const char* what;
    uint32_t format;  // colour format nibble: 4 YUY2 (the source's own lines), 1 RGB24
    uint32_t piece;   // bytes a write instruction moves
    size_t cut = 0;   // the buffer's size when it ends inside the field (its pages' end)
    size_t skips = 0;  // every this many pieces one skipped (a skip in place of the write)
  } cases[] = {{"a line a write", 4, 1440},      {"writes across lines", 4, 1000}, {"the longest writes", 4, 4095},
               {"odd little writes", 4, 7},      {"converted pixels", 1, 1000},
               {"a buffer ending mid-line", 4, 7, 4096}, {"skips between writes", 4, 1000, 0, 3},
               {"a skip now and then", 4, 700, 0, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PluggedChip board;
    Cx2388x& chip = board.chip;
    Machine& m = board.m;
    const uint32_t req = chip.function(0).requester_id();
    set_pal_unscaled(chip, c.format);
    const size_t field = 288 * 720 * size_t(chip.video_bytes_per_pixel(0));
    // The program: the first field's synchronization, writes a little past the field's bytes,
    // a jump raising the interrupt onto the end's synchronization.
    const size_t writes = (field + 2 * c.piece) / c.piece;
    auto text = m.memory().allocate(writes * 8 + 16, true, req);
    auto buffer = m.memory().allocate(c.cut ? c.cut : writes * c.piece, true, req);
    std::memset(buffer.host, 0xEE, buffer.size);
    std::vector<uint32_t> prog{0x80000000};
    const auto skipped = [&](size_t i) { return c.skips && i % c.skips == c.skips - 1; };
    for (size_t i = 0; i < writes; ++i) {
      if (skipped(i)) {
        prog.push_back(0x20000000 | c.piece);
        continue;
      }
      prog.push_back(0x10000000 | c.piece);
      prog.push_back(uint32_t(buffer.bus + i * c.piece));
    }
    const uint32_t end = uint32_t(text.bus + (prog.size() + 2) * 4);
    prog.insert(prog.end(), {0x71000000, end, 0x80000000});
    std::memcpy(text.host, prog.data(), prog.size() * 4);
    start_video_program(chip, text.bus);
    const std::vector<uint8_t> want = chip.video_field(0, 0);
    ASSERT_EQ(want.size(), field);
    if (c.cut) {
      for (int i = 0; i < 20000 && !(chip.reg(kPciIntStat) & kPciRiscWrError); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_TRUE(chip.reg(kPciIntStat) & kPciRiscWrError);
      EXPECT_FALSE(m.memory().faults().empty());
      const size_t before = c.cut / c.piece * c.piece;  // the writes wholly inside the buffer
      EXPECT_TRUE(std::equal(want.begin(), want.begin() + std::ptrdiff_t(before), buffer.host));
      chip.shut();
      continue;
    }
    // The raised interrupt, never taken, holds the clock after that field.
    ASSERT_TRUE(video_interrupt_raised(chip));
    EXPECT_TRUE(m.memory().faults().empty());
    // A skipped piece leaves its bytes as they were.
    std::vector<uint8_t> written = want;
    for (size_t i = 0; i < writes; ++i)
      if (skipped(i) && i * c.piece < field)
        std::fill_n(written.begin() + std::ptrdiff_t(i * c.piece), std::min<size_t>(c.piece, field - i * c.piece), 0xEE);
    EXPECT_TRUE(std::equal(written.begin(), written.end(), buffer.host));
    EXPECT_TRUE(std::all_of(buffer.host + field, buffer.host + buffer.size, [](uint8_t b) { return b == 0xEE; }));
    chip.shut();
  }
}

// The first field of frames one after another written into a client's mapped pages (scattered
// on the bus, the buffer starting inside a page, each line's write cut at the pages' ends as a
// driver cuts it), the writes past the caches or not: each time the field the capture path
// makes (the same runs again the second time, their pages kept), the bytes past it untouched.
TEST(Cx2388xModel, FieldsIntoMappedPagesPastTheCachesOrNot) {
  using namespace cx88reg;
  for (const bool past : {false, true}) {
    SCOPED_TRACE(past ? "past the caches" : "through the caches");
    PluggedChip board;
    Cx2388x& chip = board.chip;
    Machine& m = board.m;
    const uint32_t req = chip.function(0).requester_id();
    m.memory().set_mapped_writes_past_caches(past);
    set_pal_unscaled(chip, 4);
    constexpr size_t kLine = 1440, kField = 288 * kLine, kInto = 16, kTail = 100;
    std::vector<uint8_t> client(kInto + kField + kTail + PhysicalMemory::kPage, 0xEE);
    // From 16 bytes into a page, as a heap buffer starts.
    uint8_t* const start = client.data() + (PhysicalMemory::kPage - reinterpret_cast<uintptr_t>(client.data()) % PhysicalMemory::kPage) + kInto;
    std::vector<SgEntry> list;
    const uint64_t handle = m.memory().map(start, kField + kTail, true, req, &list);
    ASSERT_NE(handle, 0u);
    // The bus address of byte `at` of the buffer and the bytes up to its page's end.
    const auto bus_of = [&](size_t at, size_t* room) {
      for (const SgEntry& e : list) {
        if (at < e.length) {
          *room = e.length - at;
          return e.bus + at;
        }
        at -= e.length;
      }
      return uint64_t(0);
    };
    // The field's synchronization, its lines, a jump raising the interrupt back to the start.
    auto text = m.memory().allocate(PhysicalMemory::kPage * 2, true, req);
    std::vector<uint32_t> prog{0x80000000};
    for (size_t at = 0; at < kField;) {
      size_t room = 0;
      const uint64_t bus = bus_of(at, &room);
      const size_t n = std::min(room, kLine - at % kLine);
      prog.insert(prog.end(), {0x10000000 | uint32_t(n), uint32_t(bus)});
      at += n;
    }
    prog.insert(prog.end(), {0x71000000, uint32_t(text.bus)});
    ASSERT_LE(prog.size() * 4, text.size);
    std::memcpy(text.host, prog.data(), prog.size() * 4);
    start_video_program(chip, text.bus);
    for (uint64_t frame = 0; frame < 2; ++frame) {
      SCOPED_TRACE(frame);
      ASSERT_TRUE(video_interrupt_raised(chip));
      const std::vector<uint8_t> want = chip.video_field(frame, 0);
      ASSERT_EQ(want.size(), kField);
      EXPECT_TRUE(std::equal(want.begin(), want.end(), start));
      EXPECT_TRUE(std::all_of(start + kField, start + kField + kTail, [](uint8_t b) { return b == 0xEE; }));
      EXPECT_TRUE(std::all_of(client.data(), start, [](uint8_t b) { return b == 0xEE; }));
      // Taken: the next field (the second, which the program waits out) and the next frame's first.
      chip.write({0, 0, kVidIntStat, 4}, kVidRisc1);
    }
    EXPECT_TRUE(m.memory().faults().empty());
    chip.shut();
    EXPECT_TRUE(m.memory().unmap(handle));
  }
}

// A pattern field the path keeps (scaled or converted) and patches for each frame's count
// holds the bytes of the same field made afresh, frames near the kept one and far from it.
TEST(Cx2388xModel, AKeptFieldPatchedForAFrameIsTheOneMadeAfresh) {
  using namespace cx88reg;
  struct Case {
    const char* what;
    TvStandard standard;
    bool pll27;
    uint32_t hactive, hscale, vscale, vactive, color;
  } cases[] = {
      {"640 of the 734 NTSC samples, all lines", TvStandard::NtscM, false, 640, 601, 0, 480, 0x44},
      {"320 wide, half the lines", TvStandard::NtscM, false, 320, 5306, 0x1E00, 480, 0x44},
      {"an odd width of PAL, fewer lines delivered", TvStandard::PalBG, false, 333, 6000, 0, 400, 0x44},
      {"the other byte order, columns past the line", TvStandard::NtscM, true, 700, 512, 0, 480, 0x344},
      {"converted to RGB24", TvStandard::NtscM, false, 640, 601, 0, 480, 0x11},
  };
  const auto set_up = [](Cx2388x& chip, const Case& c) {
    auto w = [&](uint32_t off, uint32_t v) { chip.write({0, 0, off, 4}, v); };
    AnalogProgramme p;
    p.standard = c.standard;
    chip.set_picture(p);
    w(kInputFormat, c.standard == TvStandard::NtscM ? 1 : 4);
    w(0x310168, c.pll27 ? 0xF15F18 : 0);
    for (uint32_t r : {0x310140u, 0x31013Cu}) w(r, c.hactive);
    for (uint32_t r : {0x310150u, 0x31014Cu}) w(r, c.hscale);
    for (uint32_t r : {0x310158u, 0x310154u}) w(r, c.vscale);
    for (uint32_t r : {0x310148u, 0x310144u}) w(r, c.vactive);
    w(0x310184, c.color);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PluggedChip board;
    set_up(board.chip, c);
    // The frame count's marks: one apart, a few apart, most of them apart, and back.
    for (const uint64_t frame : {0ull, 1ull, 2ull, 3ull, 7ull, 12ull, 4100ull, 4101ull, 8191ull, 5ull}) {
      for (int field = 0; field < 2; ++field) {
        SCOPED_TRACE("frame " + std::to_string(frame) + " field " + std::to_string(field));
        PluggedChip fresh;
        set_up(fresh.chip, c);
        const std::vector<uint8_t> want = fresh.chip.video_field(frame, field);
        ASSERT_FALSE(want.empty());
        EXPECT_TRUE(board.chip.video_field(frame, field) == want);
      }
    }
  }
}

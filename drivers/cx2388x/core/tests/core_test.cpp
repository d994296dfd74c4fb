// The chip-level objects against the CX2388x board model: register objects, GPIO, both I2C
// engines on the simulated bus, and line programs run by the model's RISC interpreter.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "cx88/gpio.h"
#include "cx88/i2c.h"
#include "cx88/regs.h"
#include "cx88/risc.h"
#include "hw/cx2388x.h"

namespace {

// The register space straight onto the model; every access costs a microsecond of its own
// time base so the engines' waits run out without a clock.
struct ModelSpace : cx88::RegisterSpace {
  hw::Cx2388x& chip;
  int64_t t = 0;
  std::vector<uint32_t> i2c_words;
  explicit ModelSpace(hw::Cx2388x& c) : chip(c) {}
  uint32_t read32(uint32_t off) override {
    t += 10;
    return chip.read({0, 0, off, 4});
  }
  void write32(uint32_t off, uint32_t v) override {
    t += 10;
    if (off == cx88::reg::kI2c && (v & 0x80)) i2c_words.push_back(v);
    chip.write({0, 0, off, 4}, v);
  }
  void stall_us(uint32_t us) override { t += int64_t(us) * 10; }
  int64_t now_100ns() override { return t; }
};

struct Rig {
  hw::Trace trace;
  hw::I2cBus bus{trace};
  hw::Gpio gpio{trace};
  hw::Eeprom24c02 eeprom;
  hw::Cx2388x chip{bus, gpio, 0x5654, 0x0088};
  ModelSpace space{chip};
  Rig() { bus.attach8(0xA0, eeprom); }
};

TEST(RegisterObjects, ModesFieldsAndRescale) {
  Rig r;
  cx88::HwRegister rw(&r.space, 0x310184), ro(&r.space, 0x310188, cx88::Access::ReadOnly),
      wo(&r.space, 0x31018C, cx88::Access::WriteOnly);
  EXPECT_EQ(rw.set(0x12345678), 0x12345678u);
  EXPECT_EQ(r.chip.reg(0x310184), 0x12345678u);
  cx88::HwRegisterField f(&rw, 4, 4), nomerge(&rw, 8, 8, cx88::Access::WriteNoMerge),
      rof(&rw, 0, 8, cx88::Access::ReadOnly), whole(&rw, 0, 32);
  EXPECT_EQ(f.get(), 0x7u);
  f.set(0xA);
  EXPECT_EQ(r.chip.reg(0x310184), 0x123456A8u);
  EXPECT_EQ(rof.set(0), 0xFFFFFFFFu);
  EXPECT_EQ(r.chip.reg(0x310184), 0x123456A8u);
  EXPECT_EQ(ro.set(1), 0xFFFFFFFFu);
  EXPECT_EQ(r.chip.reg(0x310188), 0u);
  nomerge.set(0x1FF);  // masked to its width, other bits cleared
  EXPECT_EQ(r.chip.reg(0x310184), 0x0000FF00u);
  EXPECT_EQ(whole.set(0xCAFEF00D), 0xCAFEF00Du);
  EXPECT_EQ(whole.get(), 0xCAFEF00Du);
  wo.set(0x55);
  EXPECT_EQ(wo.get(), 0x55u);  // from the shadow

  struct Case {
    int32_t in_min, in_max, v, out_min, out_max, result, out;
  } cases[] = {
      {0, 10000, 5000, -128, 127, 0, 0},  // half step rounds up
      {0, 10000, 10001, -128, 127, 1, 0},
      {0, 10000, -1, -128, 127, 1, 0},
      {5, 5, 5, 0, 10, 1, 0},
      {0, 10000, 0, -128, 127, 0, -128},
      {0, 10000, 10000, -128, 127, 0, 127},
      {0, 100, 50, 0, 255, 0, 128},
  };
  for (const auto& c : cases) {
    int32_t out = 0;
    EXPECT_EQ(cx88::RescaleLinear(c.in_min, c.in_max, c.v, c.out_min, c.out_max, &out), c.result) << c.v;
    if (!c.result) {
      EXPECT_EQ(out, c.out) << c.v;
    }
  }
}

TEST(Gpio, MaskedWritesAndRefusals) {
  Rig r;
  cx88::GpioAccessor g(&r.space);
  g.writeEnableByte(0, 0xFF);
  g.writeMaskByte(0, 0xFF);
  g.writeDataByte(0, 0xFF);
  EXPECT_EQ(g.readDataByte(0), 0xFFu);
  g.writeGpio3(0x02000000);
  g.setBits(0x20, 0);
  EXPECT_EQ(g.readDataByte(0), 0xDFu);
  EXPECT_EQ((r.chip.reg(0x350010) >> 16) & 0xFF, 0x20u);
  EXPECT_EQ(g.readEnableByte(0), 0x20u);
  EXPECT_EQ(r.chip.reg(0x35001C), 0u);
  EXPECT_FALSE(r.gpio.level(0x20));  // the board line follows
  EXPECT_EQ(g.writeDataBits(0, 2, 3, 4), 1);
  EXPECT_EQ(g.writeDataBits(0, 2, 3, 3), 0);
  EXPECT_EQ(g.writeGpio3(1), 1);
  EXPECT_EQ(g.writeMaskByte(3, 1), 1);
  EXPECT_EQ(g.readDataByte(-1), 0xFFu);
  // A raw write with a narrow write mask changes only those data bits on the chip.
  r.space.write32(0x350014, 0x00010000 | 0xFF);
  EXPECT_EQ(r.chip.reg(0x350014) & 0xFF, 0x01u);
}

class I2cEngines : public ::testing::TestWithParam<uint32_t> {};

TEST_P(I2cEngines, WriteReadAndErrors) {
  Rig r;
  auto* i2c = cx88::I2cImp::create(&r.space, nullptr);
  EXPECT_GE(i2c->delay_count(), 1u);
  i2c->SetClockRate(GetParam());
  const uint8_t page[] = {0x10, 0xDE, 0xAD, 0xBE};
  ASSERT_TRUE(i2c->Write(0xA1, sizeof page, page));  // bit 0 of a write address is cleared
  EXPECT_EQ(r.eeprom.at(0x10), 0xDE);
  EXPECT_EQ(r.eeprom.at(0x12), 0xBE);
  // Acknowledge polling: the chip is in its write cycle for 5 ms of the real clock.
  uint8_t off = 0x10, got[3] = {};
  while (!i2c->WriteThenRead(0xA0, 1, &off, 3, got)) EXPECT_EQ(i2c->last_error(), cx88::I2cError::NoAcknowledge);
  EXPECT_EQ(0, std::memcmp(got, page + 1, 3));
  EXPECT_EQ(r.trace.lines().back(), "W A0 10 ; R A1 DE AD BE");
  // An absent device.
  uint8_t b = 0x55;
  EXPECT_FALSE(i2c->Read(0x40, 1, &b));
  EXPECT_EQ(i2c->last_error(), cx88::I2cError::NoAcknowledge);
  EXPECT_EQ(b, 0x55);
  // The bus works afterwards and the lines are released.
  ASSERT_TRUE(i2c->Read(0xA0, 2, got));
  EXPECT_TRUE(r.chip.wire().scl());
  EXPECT_TRUE(r.chip.wire().sda());
  i2c->Release();
}

INSTANTIATE_TEST_SUITE_P(Rates, I2cEngines, ::testing::Values(100000u, 400000u, 0u));

TEST(I2cHardware, ControlWords) {
  Rig r;
  auto* i2c = cx88::I2cImp::create(&r.space, nullptr);
  const uint8_t d[] = {0x05, 0x06, 0x07};
  ASSERT_TRUE(i2c->Write(0xA0, 1, d));
  EXPECT_EQ(r.space.i2c_words, (std::vector<uint32_t>{0xA005008Bu}));
  r.space.i2c_words.clear();
  ASSERT_TRUE(i2c->Write(0xA0, 3, d));
  EXPECT_EQ(r.space.i2c_words, (std::vector<uint32_t>{0xA00500ABu, 0x060000BBu, 0x0700009Bu}));
  r.space.i2c_words.clear();
  uint8_t out[3];
  while (r.eeprom.busy()) {
  }
  r.space.i2c_words.clear();
  ASSERT_TRUE(i2c->Read(0xA0, 3, out));
  EXPECT_EQ(r.space.i2c_words, (std::vector<uint32_t>{0xA10000AFu, 0x000000BFu, 0x0000009Bu}));
  r.space.i2c_words.clear();
  EXPECT_TRUE(i2c->Write(0xA0, 0, nullptr));  // nothing on the bus
  EXPECT_TRUE(r.space.i2c_words.empty());
  i2c->Release();
}

TEST(I2cBitBanged, VcdOfATransfer) {
  Rig r;
  auto* i2c = cx88::I2cImp::create(&r.space, nullptr);
  i2c->SetClockRate(0);
  r.chip.wire().start_recording();
  EXPECT_TRUE(i2c->Write(0xA0, 0, nullptr));  // start, address, acknowledge, stop
  EXPECT_EQ(r.trace.lines().back(), "W A0");
  EXPECT_NE(r.chip.wire().vcd().find("$var wire 1"), std::string::npos);
  i2c->Release();
}

// ---- RISC line programs on the model ----

struct RiscRig : Rig {
  hw::Machine machine;
  uint32_t req = 0;
  RiscRig() {
    machine.plug(chip, 0, 5);
    machine.assign_resources();
    req = chip.function(0).requester_id();
  }
  // Places a program in a common block; returns its bus address.
  uint32_t place(const cx88::Program& p) {
    auto b = machine.memory().allocate(p.bytes() + 64, true, req);
    std::memcpy(b.host, p.words.data(), p.bytes());
    blocks.push_back(b.bus);
    return uint32_t(b.bus);
  }
  std::vector<uint64_t> blocks;
};

std::vector<cx88::SgElement> to_elements(const std::vector<hw::SgEntry>& l) {
  std::vector<cx88::SgElement> out;
  for (auto& e : l) out.push_back({uint32_t(e.bus), e.length});
  return out;
}

TEST(RiscPrograms, LinesLandInTheirRows) {
  struct Case {
    const char* name;
    int32_t height;
    uint32_t width, bits, stride, compression;
  } cases[] = {
      {"top-down one field", -240, 720, 16, 1440, 0},
      {"bottom-up one field", 240, 320, 24, 960, 0},
      {"yuy2 positive height", 200, 360, 16, 736, cx88::kYuy2},
      {"top-down interlaced", -480, 640, 16, 1280, 0},
      {"bottom-up interlaced", 480, 640, 24, 1920, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RiscRig r;
    const uint32_t h = uint32_t(std::abs(c.height)), bpl = c.width * c.bits / 8;
    // An unaligned buffer so that lines cross page boundaries.
    std::vector<uint8_t> host(size_t(h) * c.stride + 4096 + 100, 0xEE);
    uint8_t* buf = host.data() + 100;
    std::vector<hw::SgEntry> list;
    uint64_t handle = r.machine.memory().map(buf, size_t(h) * c.stride, true, r.req, &list);
    ASSERT_NE(handle, 0u);
    auto el = to_elements(list);
    cx88::Geometry g{c.height, c.width, c.stride, c.bits, c.compression};
    cx88::LineProgram prog(g, el, 240, false);
    const bool bottom_up = c.height > 0 && c.compression != cx88::kYuy2;
    const int fields = prog.interlaced() ? 2 : 1;
    const uint32_t lines = prog.interlaced() ? h / 2 : h;
    for (int f = 0; f < fields; ++f) {
      std::vector<uint8_t> data(size_t(lines) * bpl);
      for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i / bpl * 3 + i % bpl + f * 101);
      uint32_t pc = r.place(prog.text(f, 0, 0));
      r.chip.run_program(pc, data.data(), data.size(), 100000);
    }
    for (uint32_t row = 0; row < h; ++row) {
      // Which field and field line lands in this row.
      uint32_t pic = bottom_up ? h - 1 - row : row;  // picture line from the top
      int f = prog.interlaced() ? int(pic % 2) : 0;
      uint32_t line = prog.interlaced() ? pic / 2 : pic;
      for (uint32_t j = 0; j < bpl; j += 97) {
        ASSERT_EQ(buf[size_t(row) * c.stride + j], uint8_t(line * 3 + j + uint32_t(f) * 101)) << "row " << row;
      }
      if (c.stride > bpl) {
        ASSERT_EQ(buf[size_t(row) * c.stride + bpl], 0xEE) << "gap of row " << row;
      }
    }
    EXPECT_TRUE(r.machine.memory().faults().empty());
    r.machine.memory().unmap(handle);
  }
}

TEST(RiscPrograms, TinyEntriesAndBoundaries) {
  RiscRig r;
  auto block = r.machine.memory().allocate(8192, true, r.req);
  // Elements of 3, 5 and 7 bytes in scrambled order across the block.
  std::vector<cx88::SgElement> el;
  std::vector<uint32_t> offsets;
  uint32_t off = 0;
  for (int i = 0; i < 60; ++i) {
    uint32_t len = uint32_t(3 + 2 * (i % 3));
    offsets.push_back(off);
    off += len;
  }
  // Logical order i maps to physical piece (i * 7) % 60.
  std::vector<std::pair<uint32_t, uint32_t>> phys(60);
  uint32_t at = 0;
  for (int i = 0; i < 60; ++i) {
    uint32_t len = uint32_t(3 + 2 * (i % 3));
    phys[size_t((i * 7) % 60)] = {at, len};
    at += len + 1;
  }
  for (int i = 0; i < 60; ++i) el.push_back({uint32_t(block.bus) + phys[size_t(i)].first, phys[size_t(i)].second});
  cx88::Geometry g{-10, 10, 20, 8, 0};  // 10 lines of 10 bytes, stride 20
  cx88::LineProgram prog(g, el, 240, false);
  std::vector<uint8_t> data(100);
  std::iota(data.begin(), data.end(), uint8_t(1));
  uint32_t pc = r.place(prog.text(0, 0, 0));
  r.chip.run_program(pc, data.data(), data.size(), 10000);
  // Reassemble the logical buffer.
  std::vector<uint8_t> logical;
  for (int i = 0; i < 60; ++i)
    for (uint32_t k = 0; k < phys[size_t(i)].second; ++k) logical.push_back(block.host[phys[size_t(i)].first + k]);
  for (uint32_t line = 0; line < 10; ++line)
    for (uint32_t j = 0; j < 10; ++j) ASSERT_EQ(logical[line * 20 + j], uint8_t(line * 10 + j + 1));

  // A line ending exactly at an element's end is one write with start and end of line.
  std::vector<cx88::SgElement> two{{0x1000, 100}, {0x3000, 100}};
  cx88::Geometry g2{-2, 100, 100, 8, 0};
  cx88::LineProgram p2(g2, two, 240, false);
  EXPECT_EQ(p2.field(0).words, (std::vector<uint32_t>{0x1C000064, 0x1000, 0x1C000064, 0x3000}));
  // A bottom-up 480-line RGB buffer: the first field's first write is the buffer's last line.
  std::vector<cx88::SgElement> one{{0x100000, 480 * 1920}};
  cx88::LineProgram p3({480, 640, 1920, 24, 0}, one, 240, false);
  EXPECT_EQ(p3.field(0).words[1], 0x100000u + 479 * 1920);
}

namespace {

// A buffer's list as a mapping's pages lie on the bus: `total` bytes from `head` into the
// page at `base`, each page after it the page below.
std::vector<cx88::SgElement> reversed_pages(uint32_t base, uint32_t head, uint32_t total) {
  std::vector<cx88::SgElement> l;
  for (uint32_t page = 0, left = total; left; ++page) {
    const uint32_t n = std::min(left, (page ? 4096u : 4096u - head));
    l.push_back({base - 0x1000 * page + (page ? 0 : head), n});
    left -= n;
  }
  return l;
}

}  // namespace

// Ring blocks from kept texts are the blocks built afresh: layouts that come round again with
// other addresses (page-sized elements at other offsets, a line across elements, an element
// shorter than a line, an empty element, a list shorter than the block, which wraps), more
// layouts than are kept, and a list whose elements overlap (never kept).
TEST(RiscPrograms, KeptRingBlockTextsMatchFreshOnes) {
  // Seven layouts (fewer than are kept), then thirty more that push them out, then the seven.
  std::vector<std::vector<cx88::SgElement>> few, many;
  for (uint32_t head : {0u, 100u, 3000u, 4095u}) few.push_back(reversed_pages(0x400000, head, 80 * 752));
  few.push_back({{0x1000, 500}, {0, 0}, {0x9000, 3000}, {0x5000, 200}, {0x7000, 60000}});
  few.push_back({{0x1000, 4000}, {0x3000, 2000}});   // shorter than the block
  few.push_back({{0x1000, 40000}, {0x1100, 40000}});  // overlapping
  for (uint32_t head = 16; head <= 16 * 30; head += 16) many.push_back(reversed_pages(0x800000, head, 80 * 752));
  cx88::RingBlockTexts kept;
  int round = 0;
  for (const auto* set : {&few, &few, &many, &many, &few, &few}) {
    ++round;
    for (size_t i = 0; i < set->size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " layout " << i);
      auto list = (*set)[i];
      for (size_t e = 0; e < list.size(); ++e)  // the same layout elsewhere, each element moved its own way
        list[e].address += 0x100000 * uint32_t(round - 1) * uint32_t(e + 1);
      for (uint32_t k = 0; k < 3; ++k) {
        cx88::SgCursor c(&list);
        const cx88::Program fresh = cx88::RingBlock(&c, 80, 752, 0x2000 + 0x540 * k, k == 0);
        cx88::Program got;
        kept.build(got, list, 80, 752, 0x2000 + 0x540 * k, k == 0);
        ASSERT_EQ(got.words, fresh.words);
      }
    }
  }
}

// Line programs handed out again are the programs built afresh: the same buffer again, the
// same pages but one moved, another geometry or field shape over the same pages, and more
// buffers than are kept before the first comes back.
TEST(RiscPrograms, KeptLineProgramsMatchFreshOnes) {
  const cx88::Geometry frame{-576, 720, 1440, 16, cx88::kYuy2}, field{-288, 720, 1440, 16, cx88::kYuy2},
      bottomUp{576, 720, 2160, 24, 0};
  struct Case {
    std::vector<cx88::SgElement> list;
    cx88::Geometry g;
    bool shortField;
  };
  std::vector<Case> cases;
  const auto base = reversed_pages(0x4000000, 16, 576 * 1440);
  auto moved = base;
  moved[7].address += 0x200000;
  for (const auto& list : {base, moved, reversed_pages(0x4000000, 0, 576 * 1440)})
    for (const auto& g : {frame, field})
      for (bool shortField : {false, true}) cases.push_back({list, g, shortField});
  cases.push_back({reversed_pages(0x8000000, 16, 576 * 2160), bottomUp, false});
  for (uint32_t k = 0; k < 40; ++k)
    cases.push_back({reversed_pages(0x10000000 + 0x100000 * k, 16, 576 * 1440), frame, false});
  cx88::LinePrograms kept;
  for (int round = 0; round < 3; ++round)
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " case " << i);
      const Case& c = cases[i];
      const cx88::LineProgram fresh(c.g, c.list, 288, c.shortField), got = kept.make(c.g, c.list, 288, c.shortField);
      ASSERT_EQ(got.interlaced(), fresh.interlaced());
      ASSERT_EQ(got.field(0).words, fresh.field(0).words);
      ASSERT_EQ(got.field(1).words, fresh.field(1).words);
    }
}

TEST(RiscPrograms, CursorAndCounter) {
  std::vector<cx88::SgElement> empty;
  cx88::SgCursor c(&empty);
  EXPECT_TRUE(c.end());
  c.forward(100);
  EXPECT_EQ(c.address(), 0u);
  std::vector<cx88::SgElement> l{{0x1000, 16}, {0, 0}, {0x8000, 8}};
  cx88::SgCursor d(&l);
  d.forward(20);
  EXPECT_EQ(d.address(), 0x8004u);
  d.forward(4);  // wraps to the first element
  EXPECT_EQ(d.address(), 0x1000u);
  d.backward(1);  // wraps to the last
  EXPECT_EQ(d.address(), 0x8007u);
  struct {
    uint32_t count, last, delta;
  } cases[] = {{5, 3, 2}, {2, 0xFFFE, 4}, {0, 0xFFFF, 1}, {7, 7, 0}};
  for (auto& k : cases) EXPECT_EQ(drvcommon::risc::counter_delta(k.count, k.last), k.delta);
  EXPECT_EQ(cx88::SyncHeadProgram(1, 0x1234).bytes(), 92u);
  EXPECT_EQ(cx88::SyncHeadProgram(1, 0x1234).words[0], 0x80008200u);
}

}  // namespace

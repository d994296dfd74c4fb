// The KQ4406/4426 card model: configuration space, the chip window with the model-2 read
// delay, the descriptor walk with its block interrupt, pause and wrap, refused descriptor
// tables, and the I2C master against the EEPROM and the XC5000.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>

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
  r.chip_write(0xE0, 0x20);  // the EEPROM's write protection off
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
  // Protected again: a write reaches the bus but not the EEPROM's cells.
  r.chip_write(0xE0, 0x00);
  r.chip_write(0x93, 0xA0);
  r.chip_write(0x94, 0x4D);
  r.chip_write(0x95, 0x77);
  r.chip_write(0x90, 0x9A);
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

// The analog stream as the chips send it, read with nothing but ITU-R BT.656: every 0xFF opens
// a timing reference (whose F, V, H and protection bits are recomputed here) or an ancillary
// data flag; each field's active lines carry the source's pattern lines where each chip's
// window puts them, the caption packet carries the frame's CEA-608 pair and, in half width, the
// ancillary audio packets carry the frame's sound.
namespace {

uint8_t reference_byte(int f, int v, int h) {
  return uint8_t(0x80 | f << 6 | v << 5 | h << 4 | (v ^ h) << 3 | (f ^ h) << 2 | (f ^ v) << 1 | (f ^ v ^ h));
}

struct ParsedFrame {
  std::vector<std::vector<uint8_t>> lines[2];  // active lines of field 1 (F 0) and field 2 (F 1)
  int blankingLines = 0;
  std::vector<std::pair<uint8_t, uint8_t>> captions;
  std::vector<uint8_t> audio;  // ancillary audio data as sent
  std::string fault;
};

ParsedFrame parse_bt656(const std::vector<uint8_t>& s, bool half) {
  ParsedFrame r;
  const size_t line = half ? 720 : 1440;
  for (size_t i = 0; i < s.size() && r.fault.empty(); ++i) {
    if (s[i] != 0xFF) continue;
    if (i >= 1 && i + 2 < s.size() && s[i - 1] == 0x00 && s[i + 1] == 0xFF) {  // 00 FF FF: ancillary data
      const uint8_t id = s[i + 2];
      if (id == 0x94) {
        r.captions.emplace_back(s[i + 7], s[i + 8]);
        i += 8;
      } else if (id == 0x99) {
        size_t j = i + 3;
        while (j + 3 < s.size() && !(s[j] == 0x00 && s[j + 1] == 0xFF && s[j + 2] == 0xFF && s[j + 3] == 0x93))
          r.audio.push_back(s[j++]);
        i = j + 3;
      } else {
        r.fault = "unknown ancillary id at " + std::to_string(i);
      }
      continue;
    }
    size_t at = i + 1;
    if (!half) {
      if (i + 3 >= s.size() || s[i + 1] != 0 || s[i + 2] != 0) {
        r.fault = "0xFF outside a code at " + std::to_string(i);
        break;
      }
      at = i + 3;
    }
    if (at >= s.size()) break;
    const uint8_t xy = s[at];
    const int f = xy >> 6 & 1, v = xy >> 5 & 1, h = xy >> 4 & 1;
    if (xy != reference_byte(f, v, h)) {
      r.fault = "protection bits of " + std::to_string(xy);
      break;
    }
    i = at;
    if (h == 0 && v == 1) ++r.blankingLines;
    if (h == 0 && v == 0) {
      if (i + 1 + line > s.size()) {
        r.fault = "short line";
        break;
      }
      r.lines[f].emplace_back(s.begin() + long(i + 1), s.begin() + long(i + 1 + line));
      i += line;
    }
  }
  return r;
}

}  // namespace

TEST(Kq4406, AnalogFramesAreBt656WithTheSourcesLinesCaptionsAndSound) {
  struct Case {
    int model;
    bool half, sVideo;
  };
  const AnalogProgramme p;
  const uint64_t frame = 5;
  for (const Case c : {Case{2, false, false}, Case{1, false, true}, Case{2, true, false}, Case{1, true, false}}) {
    SCOPED_TRACE(testing::Message() << "model " << c.model << " half " << c.half << " s-video " << c.sVideo);
    Kq4406Card::AnalogLayout layout;
    layout.chip_model = c.model;
    layout.half_width = c.half;
    layout.s_video = c.sVideo;
    const size_t n = Kq4406Card::pcm_frames_of(timing(p.standard), 48000, frame);
    EXPECT_TRUE(n == 1601 || n == 1602) << n;
    if (c.half) layout.audio = Kq4406Card::analog_pcm(p, AnalogSource::Listen::Stereo, 48000, 1601 * frame, n);
    const ParsedFrame r = parse_bt656(Kq4406Card::analog_frame_stream(p, frame, layout), c.half);
    ASSERT_EQ(r.fault, "");
    ASSERT_EQ(r.lines[0].size(), 240u);
    ASSERT_EQ(r.lines[1].size(), 240u);
    EXPECT_EQ(r.blankingLines, 23);
    // Field lines from the first the window carries as picture: model 2 from field 2's first
    // line and field 1's second (its first is the caption line), model 1 from the third of each.
    const std::vector<uint8_t> src = AnalogSource::render_frame(p, frame);
    for (int f = 0; f < 2; ++f)
      for (size_t i = c.model == 1 ? 2 : 1 - size_t(f); i < 240; ++i) {
        const int frameLine = int(2 * i) + f;
        // Back to YUY2: the marks name the line, its field and the frame.
        const std::vector<uint8_t>& l = r.lines[f][i];
        std::vector<uint8_t> yuy2(l.size());
        for (size_t k = 0; k + 3 < l.size(); k += 4) {
          yuy2[k] = l[k + 1];
          yuy2[k + 1] = l[k];
          yuy2[k + 2] = l[k + 3];
          yuy2[k + 3] = l[k + 2];
        }
        const auto marks = AnalogSource::read_marks(yuy2.data(), int(yuy2.size() / 2));
        ASSERT_TRUE(marks) << f << "/" << i;
        EXPECT_EQ(marks->line, frameLine);
        EXPECT_EQ(marks->frame, frame);
        if (!c.half) {
          ASSERT_EQ(yuy2, std::vector<uint8_t>(src.begin() + frameLine * 1440, src.begin() + (frameLine + 1) * 1440));
        }
      }
    // CEA-608: the frame's pair with odd parity.
    ASSERT_EQ(r.captions.size(), 1u);
    EXPECT_EQ(r.captions[0], AnalogSource::caption_bytes(p, frame));
    EXPECT_EQ(__builtin_popcount(r.captions[0].first) & 1, 1);
    EXPECT_EQ(__builtin_popcount(r.captions[0].second) & 1, 1);
    // The sound: each sample high byte first, 0xFF sent as 0xFE.
    ASSERT_EQ(r.audio.size(), layout.audio.size());
    for (size_t k = 0; k + 1 < r.audio.size(); k += 2) {
      auto sent = [](uint8_t b) { return b == 0xFF ? uint8_t(0xFE) : b; };
      ASSERT_EQ(r.audio[k], sent(layout.audio[k + 1])) << k;
      ASSERT_EQ(r.audio[k + 1], sent(layout.audio[k])) << k;
    }
  }
}

TEST(Kq4406, AnalogPcmAtEachRateTakesTheSourcesFrames) {
  const AnalogProgramme p;
  std::vector<int16_t> src(4800 * 2);
  AnalogSource::pcm(p, AnalogSource::Listen::Stereo, 0, src.data(), 4800);
  struct Case {
    uint8_t code;
    uint32_t rate;
  };
  for (const Case c : {Case{0x04, 32000}, Case{0x05, 32000}, Case{0x00, 44100}, Case{0x03, 48000}, Case{0x12, 48000}}) {
    ASSERT_EQ(Kq4406Card::audio_rate(c.code), c.rate) << int(c.code);
    const uint64_t first = c.rate / 100;  // 10 ms in
    const auto pcm = Kq4406Card::analog_pcm(p, AnalogSource::Listen::Stereo, c.rate, first, 200);
    for (size_t n = 0; n < 200; ++n) {
      const size_t s = size_t((first + n) * 48000 / c.rate);
      int16_t l, r;
      std::memcpy(&l, &pcm[n * 4], 2);
      std::memcpy(&r, &pcm[n * 4 + 2], 2);
      ASSERT_EQ(l, src[2 * s]) << c.rate << " " << n;
      ASSERT_EQ(r, src[2 * s + 1]) << c.rate << " " << n;
    }
    // A second of video frames carries a second of sound.
    size_t total = 0;
    for (uint64_t k = 0; k < 30000; ++k) total += Kq4406Card::pcm_frames_of(timing(TvStandard::NtscM), c.rate, k);
    EXPECT_EQ(total, size_t(c.rate) * 1001);
  }
}

// The card by itself: with the analog decoder running, channel 0 carries frame after frame of
// the selected jack's programme and channel 1 its sound (full width) at the rate register's
// choice; in half width the sound stays in the video stream and channel 1 gets nothing.
TEST(Kq4406, AnalogDecoderSendsTheJacksProgrammeOnChannelZeroAndItsSoundOnChannelOne) {
  struct Case {
    int model;
    bool half;
    uint8_t routing, rateCode;
    uint32_t rate;
  };
  for (const Case c : {Case{2, false, kRoutingComposite, 0x00, 44100}, Case{1, false, kRoutingSVideo, 0x04, 32000},
                       Case{2, true, kRoutingComposite, 0x02, 48000}}) {
    SCOPED_TRACE(testing::Message() << "model " << c.model << " half " << c.half);
    Machine machine;
    RfScenario rf;
    Kq4406Card card(rf, Kq4406Card::Options{c.model, 3, 0, /*paced=*/false});
    machine.plug(card, 0, 7);
    machine.assign_resources();
    const uint32_t base = uint32_t(card.function(0).bar_address(0));
    auto out = [&](uint32_t off, uint32_t v) { machine.port_write(base + off, 4, v); };
    auto in = [&](uint32_t off) { return machine.port_read(base + off, 4); };
    auto select = [&](int ch) { out(kIntControl, (in(kIntControl) & ~1u) | uint32_t(ch)); };
    auto chip = [&](uint16_t r, uint8_t v) { out(kChipWindow, kCmdWrite | uint32_t(r) << 8 | v); };
    AnalogProgramme p;
    p.left_hz = 440;
    card.analog().set_jack(c.routing == kRoutingComposite ? 0 : 1, p);
    auto& mem = machine.memory();
    const uint32_t req = card.function(0).requester_id();
    const uint32_t blocks[2] = {65536, 1764}, rings[2] = {4 * 65536, 5 * 1764 + 4};
    std::vector<PhysicalMemory::Block> mapped;
    for (int ch = 0; ch < 2; ++ch) {
      auto table = mem.allocate(4096, true, req), ring = mem.allocate(rings[ch], true, req);
      const uint32_t e[2] = {uint32_t(ring.bus), rings[ch] / 4};
      std::memcpy(table.host, e, 8);
      select(ch);
      out(kDmaTable, uint32_t(table.bus));
      out(kDmaCount, 1);
      out(kDmaBlock, blocks[ch] / 4);
      mapped.push_back(table);
      mapped.push_back(ring);
    }
    chip(kHalfWidth, c.half ? kHalfWidthOn : 0);
    chip(kInputRouting, c.routing);
    chip(kAudioRate, c.rateCode);
    for (int ch = 0; ch < 2; ++ch) {
      select(ch);
      out(kDmaControl, 0xD0000000u | 64);
    }
    chip(kRun, kRunAnalogB);
    // The driver's part: take each block as it ends and let the channel go on.
    std::vector<uint8_t> got[2];
    Kq4406Card::AnalogLayout layout;
    layout.chip_model = c.model;
    layout.half_width = c.half;
    layout.s_video = c.routing == kRoutingSVideo;
    std::vector<uint8_t> want, wantPcm;
    size_t pcmAt = 0;
    for (uint64_t k = 0; k < 2; ++k) {
      const size_t n = Kq4406Card::pcm_frames_of(timing(p.standard), c.rate, k);
      auto pcm = Kq4406Card::analog_pcm(p, AnalogSource::Listen::Stereo, c.rate, pcmAt, n);
      pcmAt += n;
      if (c.half)
        layout.audio = pcm;
      else
        wantPcm.insert(wantPcm.end(), pcm.begin(), pcm.end());
      const auto f = Kq4406Card::analog_frame_stream(p, k, layout);
      want.insert(want.end(), f.begin(), f.end());
    }
    uint64_t taken[2] = {0, 0};
    // The sound of a frame follows its picture, so the picture can be complete while channel 1
    // still waits for its last blocks: both are waited for, at most a minute on a loaded machine.
    const size_t wantSound = c.half ? 0 : 4 * 1764;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while ((got[0].size() < want.size() || got[1].size() < wantSound) && std::chrono::steady_clock::now() < until) {
      for (int ch = 0; ch < 2; ++ch) {
        const auto s = card.channel(ch);
        if (!s.pending) continue;
        const uint8_t* ring = mapped[size_t(ch) * 2 + 1].host;
        // Channel 1's blocks wrap inside the ring.
        const uint64_t start = taken[ch] * blocks[ch] % rings[ch];
        for (uint32_t b = 0; b < blocks[ch]; ++b) got[ch].push_back(ring[(start + b) % rings[ch]]);
        ++taken[ch];
        select(ch);
        out(kDmaControl, (0xD0000000u | 64) & ~kDmaRun);
        out(kDmaControl, 0xD0000000u | 64);
      }
      if (!card.channel(0).pending && !card.channel(1).pending) std::this_thread::yield();
    }
    ASSERT_GE(got[0].size(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got[0].begin()));
    if (c.half) {
      EXPECT_EQ(card.channel(1).bytes, 0u);
    } else {
      const size_t n = std::min(got[1].size(), wantPcm.size());
      EXPECT_GE(n, wantSound);  // at least four blocks of sound (more where channel 1 ran ahead)
      EXPECT_TRUE(std::equal(wantPcm.begin(), wantPcm.begin() + long(n), got[1].begin()));
    }
    EXPECT_GE(card.analog_frames(), 2u);
    card.shut();
    machine.unplug(card);
    for (auto& b : mapped) mem.free(b.bus);
  }
}

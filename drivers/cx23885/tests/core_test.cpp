// The CX23885 driver's chip-level objects against the board model on the simulated machine:
// board detection from the identity registers, the chunked I2C masters (what the chip saw,
// and what reached the devices), and port B's RISC ring delivering a DVB-T carrier tuned
// through the DiB7070P front end on bus 1 byte for byte.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <iterator>
#include <thread>

#include "chiplib/tuner.h"
#include "frontend/combinations.h"
#include "hw/broadcast.h"
#include "hw/cx2388x.h"
#include "hw/cx23885.h"
#include "hw/dibcom.h"
#include "osk885avs/avcore.h"
#include "osk885avs/bda.h"
#include "osk885avs/comb.h"
#include "osk885avs/board.h"
#include "osk885avs/gpio.h"
#include "osk885avs/i2c.h"
#include "osk885avs/ts.h"
#include "osk885avs/video.h"
#include "ring_buffers.h"
// After the suite's headers: libzvbi defines TRUE and FALSE as macros.
#include "vbi_reference.h"

using namespace osk885avs;

namespace {

// Register accesses straight onto the model (no machine: detection only).
struct DirectSpace : RegisterSpace {
  hw::Cx23885& chip;
  explicit DirectSpace(hw::Cx23885& c) : chip(c) {}
  uint32_t read32(uint32_t off) override { return chip.read({0, 0, off, 4}); }
  void write32(uint32_t off, uint32_t v) override { chip.write({0, 0, off, 4}, v); }
};


TEST(Detection, ChipAndSubsystemPickTheBoard) {
  struct Case {
    uint16_t device, subsystem;
    std::optional<uint32_t> forced;
    uint16_t chip, board;
  } cases[] = {
      {0x8880, 0x0170, {}, 1, 8},    // same subsystem, other chip: the 888 row
      {0x8852, 0x0170, {}, 0, 0},
      {0x8880, 0x1234, {}, 1, 8},    // no row: the chip's default
      {0x8852, 0x1234, {}, 0, 0},
      {0x8852, 0x0047, 13u, 0, 2},   // 13 and above detect
      {0x8852, 0x0047, 99u, 0, 2},
      {0x8852, 0x0047, 5u, 0, 5},    // below 13 forces
      {0x8880, 0x0042, {}, 1, 11},
      {0x8852, 0x0042, {}, 0, 0},    // the 0x0042 row is for the 888 chip only
      {0x8852, 0x0037, {}, 0, 3},
      {0x1234, 0x0170, {}, 0, 0},    // another device id counts as chip 0 but matches no row
  };
  for (const auto& c : cases) {
    hw::Trace t;
    hw::I2cBus b1(t), b2(t), b3(t);
    hw::Cx23885 chip({&b1, &b2, &b3}, c.device, 0x5654, c.subsystem);
    DirectSpace s(chip);
    const auto d = detectBoard(s, c.forced);
    EXPECT_EQ(d.chip, c.chip) << std::hex << c.device << " " << c.subsystem;
    EXPECT_EQ(d.board, c.board) << std::hex << c.device << " " << c.subsystem;
  }
  // The identity registers do not take writes.
  hw::Trace t;
  hw::I2cBus b1(t), b2(t), b3(t);
  hw::Cx23885 chip({&b1, &b2, &b3}, 0x8852, 0x5654, 0x0047);
  DirectSpace s(chip);
  s.write32(reg::kIdentity, 0);
  EXPECT_EQ(s.read32(reg::kIdentity), 0x885214F1u);
  EXPECT_EQ(s.read32(reg::kSubsystem), 0x00475654u);
}

TEST(Detection, BoardClasses) {
  struct Case {
    uint16_t board;
    bool ts, encoder;
    uint32_t mask;
  } cases[] = {{0, false, false, 0x0B}, {2, true, false, 0x0B},  {3, true, true, 0x0D},  {4, true, true, 0x0D},
               {5, false, false, 0x0B}, {6, true, false, 0x0B},  {8, false, false, 0x2B}, {10, true, false, 0x2B},
               {11, true, false, 0x2B}, {12, true, false, 0x0F}};
  for (const auto& c : cases) {
    EXPECT_EQ(hasTransportPort(c.board), c.ts) << c.board;
    EXPECT_EQ(isEncoderBoard(c.board), c.encoder) << c.board;
    EXPECT_EQ(interruptMask(c.board), c.mask) << c.board;
  }
}

// The DVB-T board plugged into a machine, its interrupt line served by the driver's dispatch
// list, the three masters made as the device makes them.
struct Bench {
  hw::RfScenario rf;
  hw::Machine m;
  std::unique_ptr<hw::Cx23885DvbtBoard> board;
  std::unique_ptr<MmioSpace> regs;
  DispatchList dispatch;
  hw::InterruptLine* line = nullptr;
  int handler = 0;
  std::unique_ptr<I2cBus> buses[3];
  hw::Eeprom24c02 eeprom;
  std::unique_ptr<GpioPins> gpio;

  explicit Bench(const std::string& plan = {}) {
    if (!plan.empty()) hw::load_scenario_text(rf, plan, "plan", 1767225600);
    board = std::make_unique<hw::Cx23885DvbtBoard>(rf, /*paced=*/false);
    board->bus(2).attach8(0xA0, eeprom);
    m.plug(*board, 0, 5);
    m.assign_resources();
    m.set_access_cost(0, 0);
    regs = std::make_unique<MmioSpace>(m, board->function(0).bar_address(0));
    gpio = std::make_unique<GpioPins>(*regs);
    line = &m.irq(m.line_of(board->function(0)));
    handler = line->connect([this] { return dispatch.serve(); });
    line->start();
    regs->write32(reg::kPciIntMask, interruptMask(2));  // as the device's start writes it
    for (int k = 0; k < 3; ++k) buses[k] = std::make_unique<I2cBus>(*regs, dispatch, k + 1);
  }
  ~Bench() {
    for (auto& b : buses) b.reset();
    line->stop();
    line->disconnect(handler);
    board->shut();
  }
  I2cBus& bus(int k) { return *buses[k - 1]; }
  // Tuner 1 (type 32 on bus 1) in digital mode at `mhz` bandwidth, as the device makes it.
  std::unique_ptr<chiplib::COskaTuner> digitalTuner(uint32_t mhz) {
    bus(1).AddRef();  // the tuner's reference
    auto t = std::make_unique<chiplib::COskaTuner>(&bus(1), gpio.get(), 256 + 32, 0, 0x12, nullptr, 0,
                                                   frontend::Pcie885Profile());
    t->initialize(0);
    t->setMode(1);
    t->setBandwidth(mhz);
    return t;
  }
};

uint32_t Ctl(int bus, uint32_t rest) { return I2cBus::kSpeeds[bus - 1] << 24 | rest; }

TEST(I2cMasters, ChunksLeadingBytesAndData) {
  Bench b;
  // Six bytes (an address byte and five data): three leading bytes, one 3-byte chunk.
  const uint8_t six[6] = {0x10, 1, 2, 3, 4, 5};
  ASSERT_TRUE(b.bus(2).Write(0xA0, 6, six));
  EXPECT_EQ(b.board->i2c_controls(2), std::vector<uint32_t>{Ctl(2, 0x3000 | 0x300 | 0x4)});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(b.eeprom.at(uint8_t(0x10 + i)), i + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the EEPROM's write cycle
  // Nine bytes: three leading, chunks of 4 and 2; the first says more follow (bits 3, 4).
  const uint8_t nine[9] = {0x20, 9, 8, 7, 6, 5, 4, 3, 2};
  ASSERT_TRUE(b.bus(2).Write(0xA0, 9, nine));
  EXPECT_EQ(b.board->i2c_controls(2).size(), 3u);
  EXPECT_EQ(b.board->i2c_controls(2)[1], Ctl(2, 0x4000 | 0x300 | 0x18 | 0x4));
  EXPECT_EQ(b.board->i2c_controls(2)[2], Ctl(2, 0x2000 | 0x4));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A register address then four bytes: one combined read chunk.
  uint8_t got[8] = {};
  const uint8_t at = 0x20;
  ASSERT_TRUE(b.bus(2).WriteThenRead(0xA0, 1, &at, 4, got));
  EXPECT_EQ(b.board->i2c_controls(2).back(), Ctl(2, 0x4000 | 0x100 | 0x2 | 0x5));
  EXPECT_EQ(std::vector<uint8_t>(got, got + 4), (std::vector<uint8_t>{9, 8, 7, 6}));
  // Seven bytes read on: chunks of 4 and 3, the bytes in order across the words.
  ASSERT_TRUE(b.bus(2).Read(0xA0, 7, got));
  EXPECT_EQ(std::vector<uint8_t>(got, got + 7), (std::vector<uint8_t>{5, 4, 3, 2, 0, 0, 0}));
  const auto c = b.board->i2c_controls(2);
  EXPECT_EQ(c[c.size() - 2], Ctl(2, 0x4000 | 0x18 | 0x5));
  EXPECT_EQ(c.back(), Ctl(2, 0x3000 | 0x5));
  // The bus's mask bit is off again between transfers and its status is clear.
  EXPECT_EQ(b.regs->read32(reg::kPciIntMask) & I2cBus::kBits[1], 0u);
}

TEST(I2cMasters, SilentDeviceFailsAtTheFirstChunk) {
  Bench b;
  const uint8_t data[12] = {};
  uint8_t out[4];
  struct Case {
    int bus;
    bool read;
  } cases[] = {{1, false}, {2, true}, {3, false}, {3, true}};
  for (const auto& c : cases) {
    const size_t before = b.board->i2c_controls(c.bus).size();
    const bool ok = c.read ? b.bus(c.bus).Read(0x50, 4, out) : b.bus(c.bus).Write(0x50, 12, data);
    EXPECT_FALSE(ok) << c.bus;
    EXPECT_EQ(b.board->i2c_controls(c.bus).size(), before + 1) << c.bus;
  }
  // Each bus has its own speed and interrupt bit; references start at one.
  EXPECT_EQ(b.bus(1).base(), 0x180000u);
  EXPECT_EQ(b.bus(3).base(), 0x1A0000u);
  EXPECT_EQ(b.bus(3).interruptBit(), 0x100000u);
  EXPECT_EQ(b.bus(1).references(), 1);
  // Bad arguments send nothing.
  const size_t before = b.board->i2c_controls(1).size();
  EXPECT_FALSE(b.bus(1).Read(0x12, 0, out));
  EXPECT_FALSE(b.bus(1).WriteThenRead(0x12, 1, nullptr, 4, out));
  EXPECT_EQ(b.board->i2c_controls(1).size(), before);
}

std::vector<uint8_t> FileBytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

TEST(TsEngineRing, StrideBlocksAndPacketSizes) {
  struct Case {
    uint32_t value, packet, stride;
  } cases[] = {{0, 188, 752}, {188, 188, 752}, {204, 204, 612}, {769, 188, 752}, {768, 768, 768}, {0xFFFFFFFF, 188, 752}};
  for (const auto& c : cases) {
    EXPECT_EQ(TsEngine::PacketSize(c.value), c.packet) << c.value;
    EXPECT_EQ(TsEngine::Stride(TsEngine::PacketSize(c.value)), c.stride) << c.value;
  }
  EXPECT_EQ(TsEngine::kRingBytes, 5812u);
}

// Nothing to deliver: a buffer queue that never has one.
struct NoBuffers : BufferQueue {
  bool take(std::vector<SgEntry>*, void**) override { return false; }
  void complete(void*, uint32_t, bool) override {}
};

TEST(TsEngineRing, PortChannelSetUpByChip) {
  struct Case {
    int port;
    uint16_t device, chip;
    uint32_t cdt, queue, first_line, cmds;
  } cases[] = {
      {0, 0x8852, 0, 0x10600, 0x10400, 0x3040, 0x100A0}, {0, 0x8880, 1, 0x10970, 0x10630, 0x3040, 0x100A0},
      {1, 0x8852, 0, 0x10680, 0x10480, 0x6040, 0x10140}, {1, 0x8880, 1, 0x109F0, 0x106B0, 0x6040, 0x10140},
  };
  for (const auto& c : cases) {
    hw::Trace t;
    hw::I2cBus b1(t), b2(t), b3(t);
    hw::Cx23885 chip({&b1, &b2, &b3}, c.device, 0x5654, 0x0047);
    DirectSpace s(chip);
    DispatchList irq;
    std::vector<uint32_t> ring(TsEngine::kRingBytes / 4);
    s.write32(0x11004C, 0xFF);
    s.write32(c.port ? 0x130254 : 0x130154, 0xFF);
    TsEngine e(s, irq, c.port, c.chip, reinterpret_cast<uint8_t*>(ring.data()), 0x12340000);
    NoBuffers none;
    e.start(none, 204);
    EXPECT_EQ(chip.reg(c.cmds + 0x08), c.cdt) << c.port << c.chip;
    EXPECT_EQ(chip.reg(c.cmds + 0x0C), 6u);
    EXPECT_EQ(chip.reg(c.cmds + 0x10), c.queue);
    EXPECT_EQ(chip.reg(c.cmds + 0x14), 0x10u);
    EXPECT_EQ(chip.reg(c.cmds), 0x12340000u);  // the ring's bus address
    EXPECT_EQ(chip.reg(c.cdt), c.first_line);
    EXPECT_EQ(chip.reg(c.port ? 0x130250 : 0x130150), 612u);  // 3 x 204
    EXPECT_EQ(chip.reg(c.port ? 0x130254 : 0x130154) & 0xC, 0u);
    // A tuner stream on port C takes bit 2 of 0x11004C away; port B leaves it.
    EXPECT_EQ(chip.reg(0x11004C) & 4, c.port ? 0u : 4u);
    EXPECT_EQ(chip.reg(c.port ? 0x40040 : 0x40030), 0x11101u);
    EXPECT_EQ(irq.size(), 1u);
    // Without buffers every block is 80 skips of one stride, then the jump to the next block
    // (block 0's resets the counter).
    const uint32_t* b0 = ring.data() + 1;
    EXPECT_EQ(ring[0], TsEngine::kHead);
    EXPECT_EQ(b0[0], 0x2C000000u | 612);
    EXPECT_EQ(b0[84], 0x71030000u);
    EXPECT_EQ(b0[85], 0x12340000u + 4 + TsEngine::kBlockBytes);
    const uint32_t* blk2 = ring.data() + 1 + 2 * TsEngine::kBlockBytes / 4;
    EXPECT_EQ(blk2[84], 0x71010000u);
    EXPECT_EQ(blk2[85], 0x12340000u + 4);
    e.stop();
    EXPECT_EQ(irq.size(), 0u);
    EXPECT_EQ(chip.reg(c.port ? 0x130240 : 0x130140) & 0x11, 0u);
  }
}

constexpr const char* kPlan =
    "[carrier]\nfrequency = 191.625 MHz\nkind = dvb-t\nbandwidth = 7 MHz\ncapture = dvb-mpeg2-sd-mp2.ts\n";

TEST(TsEngineRing, TunedCarrierArrivesByteForByte) {
  Bench b(kPlan);
  auto& mem = b.m.memory();
  const uint32_t rid = b.board->function(0).requester_id();
  auto common = mem.allocate(TsEngine::kRingBytes, true, rid);
  ASSERT_TRUE(common.host);
  // Tune the front end on bus 1 through the tuner library (type 32).
  auto tuner = b.digitalTuner(7);

  // The stream runs before the tune, so the capture's first pass arrives whole.
  TsEngine engine(*b.regs, b.dispatch, 0, 0, common.host, common.bus);
  Buffers bufs(mem, rid, 8, 80 * 752);
  // The ring's head and the port's channel registers as the engine left them, read before
  // the tune: once the stream flows, the deferred routine masks the port's interrupt while it
  // refills the ring, so the mask is no longer steady.
  EXPECT_EQ(*reinterpret_cast<uint32_t*>(common.host), TsEngine::kHead);
  engine.start(bufs, 188);
  EXPECT_EQ(b.board->reg(0x100A0), uint32_t(common.bus));
  EXPECT_EQ(b.board->reg(0x130150), 752u);
  EXPECT_EQ(b.board->reg(0x100B0), 0x10400u);
  EXPECT_EQ(b.board->reg(0x10600), 0x3040u);
  EXPECT_EQ(b.board->reg(0x40030), 0x11101u);
  ASSERT_EQ(tuner->setFrequency(191625000, 0, 0), 1u);
  const size_t n = 188 * 3000;
  ASSERT_TRUE(bufs.wait_bytes(n)) << bufs.received() << " written " << b.board->ts_bytes_written(0) << " dropped "
                                  << b.board->ts_bytes_dropped(0) << " pci " << b.regs->read32(0x40014) << " stat "
                                  << b.regs->read32(0x40034) << " cnt " << b.regs->read32(0x130120) << " ports "
                                  << b.board->ts_port(0).packets() << " faults " << mem.faults().size();
  engine.stop();
  EXPECT_FALSE(engine.running());
  EXPECT_EQ(b.regs->read32(0x130140) & 0x11, 0u);
  {
    std::lock_guard g(bufs.m);
    EXPECT_EQ(bufs.free.size(), bufs.all.size());  // the ring's buffers came back empty
  }

  std::vector<uint8_t> got;
  {
    std::lock_guard g(bufs.m);
    got = bufs.bytes;
    ASSERT_FALSE(bufs.discontinuities.empty());
    EXPECT_TRUE(bufs.discontinuities[0]);
    for (size_t i = 1; i < bufs.discontinuities.size(); ++i) EXPECT_FALSE(bufs.discontinuities[i]);
  }
  EXPECT_EQ(got.size() % (80 * 752), 0u);
  // The received bytes follow the capture's first pass from the packet where they start.
  auto want = FileBytes(hw::broadcast_folder() / "dvb-mpeg2-sd-mp2.ts");
  ASSERT_GE(want.size(), n);
  ASSERT_EQ(want.size() % 188, 0u);
  ASSERT_EQ(got[0], 0x47);
  size_t at = 0;
  while (at + n <= want.size() && !std::equal(got.begin(), got.begin() + 188, want.begin() + long(at))) at += 188;
  ASSERT_LE(at + n, want.size()) << "the first packet is not in the capture's first pass";
  const auto mm = std::mismatch(got.begin(), got.begin() + long(n), want.begin() + long(at));
  EXPECT_EQ(mm.first, got.begin() + long(n)) << "mismatch at " << (mm.first - got.begin()) << " from " << at;
  EXPECT_EQ(b.board->reg(0x40014) & hw::cx23885reg::kPciRiscError, 0u);
  EXPECT_TRUE(mem.faults().empty());
  tuner.reset();
  mem.free(common.bus);
}

TEST(TsEngineRing, WrongFrequencyGivesNoBytes) {
  Bench b(kPlan);
  auto& mem = b.m.memory();
  const uint32_t rid = b.board->function(0).requester_id();
  auto common = mem.allocate(TsEngine::kRingBytes, true, rid);
  auto tuner = b.digitalTuner(7);
  TsEngine engine(*b.regs, b.dispatch, 0, 0, common.host, common.bus);
  Buffers bufs(mem, rid, 4, 80 * 752);
  engine.start(bufs, 188);
  EXPECT_EQ(tuner->setFrequency(500000000, 0, 0), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  engine.stop();
  EXPECT_EQ(b.board->ts_bytes_written(0), 0u);
  EXPECT_TRUE(bufs.bytes.empty());
  tuner.reset();
  mem.free(common.bus);
}

TEST(BdaTuningRules, Tables) {
  struct Mod {
    int32_t bda;
    uint32_t lib;
  } mods[] = {{1, 6}, {2, 7}, {3, 0}, {11, 1}, {20, 5}, {23, 3}, {0, 3}, {-1, 3}};
  for (const auto& c : mods) EXPECT_EQ(BdaTuning::LibraryModulation(c.bda), c.lib) << c.bda;
  struct Level {
    uint32_t level, quality;
    int32_t strength;
  } levels[] = {{0, 0, 18000}, {1, 20, 17000}, {15, 20, 3000}, {16, 80, 2000},
                {20, 80, -2000}, {21, 90, -3000}, {25, 100, -7000}};
  for (const auto& c : levels) {
    EXPECT_EQ(BdaTuning::Quality(c.level), c.quality) << c.level;
    EXPECT_EQ(BdaTuning::Strength(c.level), c.strength) << c.level;
  }
  EXPECT_EQ(BdaTuning::InitialModulation(kCapDvbt | kCapAtsc), 3);
  EXPECT_EQ(BdaTuning::InitialModulation(kCapAtsc), 23);
  EXPECT_EQ(BdaTuning::InitialModulation(0x4), std::nullopt);
}

TEST(BdaTuningRules, CommitTunesTheFrontEndOnce) {
  Bench b(kPlan);
  auto tuner = b.digitalTuner(7);
  TunerOwnership t1;
  t1.tuner = tuner.get();
  {
    BdaTuning f(t1, t1, 3);
    EXPECT_TRUE(t1.digitalActive);
    f.startChanges();
    f.setFrequency(191625);
    f.setMultiplier(1000);
    f.setBandwidth(7);
    EXPECT_TRUE(f.pendingChanges());
    EXPECT_EQ(f.current().frequency, 0u);
    f.commit();
    EXPECT_FALSE(f.pendingChanges());
    EXPECT_EQ(f.current().frequency, 191625u);
    EXPECT_EQ(f.tunes(), 1u);
    EXPECT_TRUE(f.isLocked());
    EXPECT_EQ(f.signalLevel(), uint32_t(b.rf.at(191625000)->snr_cdb / 100));  // the carrier's SNR in dB
    // The same values again while locked: nothing is sent.
    f.startChanges();
    f.commit();
    EXPECT_EQ(f.tunes(), 1u);
    // Another frequency (nothing on air), then a bandwidth the carrier does not have.
    f.startChanges();
    f.setFrequency(500000);
    f.commit();
    EXPECT_EQ(f.tunes(), 2u);
    EXPECT_FALSE(f.isLocked());
    f.startChanges();
    f.setFrequency(191625);
    f.setBandwidth(8);
    f.commit();
    EXPECT_FALSE(f.isLocked());
    // An unknown bandwidth is kept as -1 and not sent.
    f.startChanges();
    f.setBandwidth(5);
    EXPECT_EQ(f.pending().bandwidth, -1);
    // Analog capture on tuner 1 keeps the filter off the hardware.
    t1.owner = Owner::Analog;
    f.setFrequency(177500);
    f.commit();
    EXPECT_EQ(f.tunes(), 3u);
    EXPECT_FALSE(f.isLocked());
    EXPECT_EQ(f.signalLevel(), 0u);
    t1.owner = Owner::Free;
  }
  EXPECT_FALSE(t1.digitalActive);  // closed: the tuner sleeps
  // Without a library tuner the values are kept but nothing locks.
  TunerOwnership none;
  BdaTuning g(none, none, 23);
  g.setFrequency(177500);
  g.commit();
  EXPECT_EQ(g.current().frequency, 177500u);
  EXPECT_EQ(g.tunes(), 0u);
  EXPECT_FALSE(g.isLocked());
}

}  // namespace

// ---- the AV core on bus 3 ----

namespace {
uint16_t Fletcher16(const uint8_t* p, size_t n) {
  uint32_t a = 0, b = 0;
  for (size_t i = 0; i < n; ++i) {
    a = (a + p[i]) % 255;
    b = (b + a) % 255;
  }
  return uint16_t(b << 8 | a);
}
}  // namespace

// Creation reads the revision; the front end, the decoder's defaults and input, and the
// scaler land in the AV core's registers as the chip's facts give them.
TEST(AvCore, FrontEndDecoderDefaultsInputAndScaler) {
  Bench b;
  hw::AvCoreChip& chip = b.board->av_core();
  AvCore core(b.bus(3));
  EXPECT_EQ(core.revision(), 2u);
  EXPECT_EQ(b.bus(3).references(), 2);
  core.initFrontEnd(0);
  EXPECT_EQ(chip.reg8(0x002), 0x77);
  EXPECT_EQ(chip.reg32(0x10C), 0x1B6DB7Bu);
  EXPECT_EQ(chip.reg32(0x110), 0xA030Cu);
  Decoder d(core, 0x1, 0);
  EXPECT_EQ(d.family(), uint32_t(kFamily525));
  d.reapply();
  EXPECT_EQ(chip.reg8(0x414), 0x00);
  EXPECT_EQ(chip.reg8(0x415), 0x80);
  EXPECT_EQ(chip.reg8(0x422), 0x00);
  EXPECT_EQ(chip.reg8(0x420), 0x66);
  EXPECT_EQ(chip.reg8(0x421), 0x66);
  EXPECT_EQ(chip.reg8(0x416) & 7, 5);
  EXPECT_EQ(chip.reg32(0x100) >> 24, 0x11u);  // channel 0x502, kind 0x201: first 1, second 1
  EXPECT_EQ(chip.reg32(0x400) & 0xF, 1u);
  EXPECT_EQ(chip.reg32(0x474) & 0x3FF, 26u);
  // Out of range: refused, nothing written.
  EXPECT_FALSE(d.setBrightness(10001));
  EXPECT_FALSE(d.setSharpness(101));
  EXPECT_EQ(chip.reg8(0x414), 0x00);
  EXPECT_TRUE(d.setBrightness(10000));
  EXPECT_EQ(chip.reg8(0x414), 0x7F);
  struct Scale {
    uint32_t w, h, x, y;
  } scales[] = {{720, 480, 0, 0}, {360, 240, 0x100000, 0x1E00}, {800, 600, 0, 0}, {0, 0, 0xFFFFFF & (719u << 20), 0}};
  for (const auto& s : scales) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    d.setScaler(s.w, s.h);
    EXPECT_EQ(chip.reg32(0x418), s.x);
    if (s.h) {
      EXPECT_EQ(chip.reg32(0x41C), s.y);
    }
  }
  for (auto [family, nibble] : {std::pair{0u, 4u}, {2u, 0xCu}, {1u, 1u}}) {
    d.setStandard(family);
    EXPECT_EQ(chip.reg32(0x400) & 0xF, nibble) << family;
  }
}

// The microcode goes in whole and in order (the chip's identification word is the image's),
// the sound status follows the mode and the status byte, and the DSP runs only while a mode
// needs it.
TEST(AvCore, MicrocodeSoundModesAndStatus) {
  Bench b;
  hw::AvCoreChip& chip = b.board->av_core();
  AvCore core(b.bus(3));
  AudioCore audio(core);
  audio.initialize();
  EXPECT_EQ(chip.microcode_loads(), 1);
  EXPECT_EQ(audio.microcodeId(), Fletcher16(AudioCore::Microcode(), AudioCore::kMicrocodeBytes));
  EXPECT_EQ(audio.getStatus(), 0x12u);  // mode 1
  audio.setMode(2);
  EXPECT_EQ(core.dspState(), 0u);
  EXPECT_EQ(chip.dsp_words().back(), 0x13000000u);
  struct {
    uint8_t f;
    uint32_t status;
  } cases[] = {{0x01, 0x13}, {0x05, 0x73}, {0x03, 0x73}, {0xFF, 0x11}, {0x00, 0x11}, {0x12, 0x71}};
  for (const auto& c : cases) {
    chip.set_sound_status(c.f);
    EXPECT_EQ(audio.getStatus(), c.status) << int(c.f);
  }
  audio.setOutputMode(3);
  EXPECT_EQ(chip.reg8(0x808), 0xF0);
  chip.set_sound_status(0x03);
  EXPECT_EQ(audio.getStatus(), 0x33u);
  audio.setMode(3);
  EXPECT_EQ(core.dspState(), 2u);
  EXPECT_EQ(core.dspUsers(), 1u);
  EXPECT_EQ(chip.reg32(0x8D0), 2u);
}

// ---- analog capture: line programs, the video and VBI engines on the AV core's pictures ----

namespace {

std::vector<SgEntry> Pages(uint64_t bus, uint32_t bytes, uint32_t page = 4096) {
  std::vector<SgEntry> sg;
  for (uint32_t at = 0; at < bytes; at += page) sg.push_back({bus + at, std::min(page, bytes - at)});
  return sg;
}

// The writes of a part as (address, count, flags) triples.
struct WriteOp {
  uint64_t bus;
  uint32_t count, flags;
  bool operator==(const WriteOp&) const = default;
};
std::vector<WriteOp> Writes(const std::vector<uint32_t>& w) {
  std::vector<WriteOp> out;
  for (size_t i = 0; i + 2 < w.size(); i += 3)
    out.push_back({uint64_t(w[i + 2]) << 32 | w[i + 1], w[i] & 0xFFF, w[i] & 0xFC000000});
  return out;
}

}  // namespace

TEST(LinePrograms, LayoutOrderAndLimits) {
  constexpr uint32_t kSol = 0x08000000, kEol = 0x04000000, kW = 0x10000000;
  // A 720 x 480 YUY2 frame over pages at 64-bit addresses: field 1 the even lines, field 2 the
  // odd ones, each line crossing a page split at the page's end.
  const uint64_t base = 0x1'2345'0000ull;
  const CaptureGeometry yuy2{480, 720, 1440, 16, kFourccYuy2};
  auto p = RiscProgram::Build(yuy2, Pages(base, 1440 * 480), true, nullptr);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->fields());
  auto f1 = Writes(p->part(0)), f2 = Writes(p->part(1));
  EXPECT_EQ(f1[0], (WriteOp{base, 1440, kW | kSol | kEol}));
  EXPECT_EQ(f2[0], (WriteOp{base + 1440, 1440, kW | kSol | kEol}));
  // Line 2 (field 1's second) starts at 2880 and crosses the page at 4096.
  EXPECT_EQ(f1[1], (WriteOp{base + 2880, 4096 - 2880, kW | kSol}));
  EXPECT_EQ(f1[2], (WriteOp{base + 4096, 1440 - (4096 - 2880), kW | kEol}));
  // A frame no taller than a field is one part; a bottom-up (not YUY2) buffer starts at its
  // last line; VBI is top-down whatever its height says.
  const CaptureGeometry rgb{240, 320, 640, 16, 0};
  p = RiscProgram::Build(rgb, Pages(base, 640 * 240), true, nullptr);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->fields());
  EXPECT_EQ(Writes(p->part(0))[0].bus, base + 640 * 239);
  EXPECT_EQ(Writes(p->part(0)).back().bus, base);
  const CaptureGeometry vbi{19, 1440, 1440, 8, kVbiTag};
  p = RiscProgram::Build(vbi, Pages(base, 27360), false, nullptr);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->fields());
  EXPECT_EQ(Writes(p->part(0))[0].bus, base);
  // Refused: a buffer shorter than the picture, a list too scattered for the program memory.
  EXPECT_FALSE(RiscProgram::Build(yuy2, Pages(base, 1440 * 479), true, nullptr));
  EXPECT_FALSE(RiscProgram::Build(vbi, Pages(base, 27360, 64), false, nullptr));
  EXPECT_FALSE(RiscProgram::Build(yuy2, {}, true, nullptr));
  // The geometry of a video info header: the target rectangle's width, the stride rounded.
  const auto g = CaptureGeometry::FromVideoInfo(-576, 768, 16, kFourccYuy2, 0, 720);
  EXPECT_EQ(g.width, 720u);
  EXPECT_EQ(g.stride, 1536u);
  EXPECT_EQ(g.lines(), 576u);
  EXPECT_EQ(CaptureGeometry::FromVideoInfo(100, 33, 24, 0, 0, 0).stride, 100u);
  EXPECT_EQ(RiscProgram::Skip(1440)->part(0), std::vector<uint32_t>{0x2C000000u | 1440});
}

TEST(LinePrograms, DecimationKeepsEvenlySpreadFrames) {
  struct Case {
    int64_t avg;
    bool is525;
    uint32_t mask;
  } cases[] = {
      {333667, true, 0x3FFFFFFF}, {666667, true, 0x15555555}, {400000, false, 0x1FFFFFF},
      {10000000, true, 1},        {1, true, 0x3FFFFFFF},      {0, false, 0x1FFFFFF},
      {800000, false, 0},  // 12.5 rounds to 13 of 25: bits floor(k x 25 / 13)
  };
  for (const auto& c : cases) {
    Decimation d(c.avg, c.is525);
    uint32_t want = c.mask;
    if (!want)
      for (int k = 0; k < 13; ++k) want |= 1u << (k * 25 / 13);
    EXPECT_EQ(d.mask(), want) << c.avg;
    // take() walks the native frames in turn and wraps.
    const int native = c.is525 ? 30 : 25;
    for (int i = 0; i < 2 * native; ++i) EXPECT_EQ(d.take(), bool(want >> (i % native) & 1)) << c.avg << " " << i;
  }
}

namespace {

// The stream side of an engine: mapped buffers, a program built for each as it is handed out,
// the filled ones kept with their field information.
struct Frames : FrameSource {
  hw::PhysicalMemory& mem;
  CaptureGeometry geometry;
  bool is525;
  Decimation decimation;
  struct Buf {
    std::vector<uint8_t> host;
    std::vector<hw::SgEntry> sg;
    uint64_t handle = 0;
    std::unique_ptr<RiscProgram> program;
  };
  std::vector<std::unique_ptr<Buf>> all;
  std::deque<Buf*> free;
  std::unique_ptr<RiscProgram> skip;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::vector<uint8_t>, int>> got;
  uint64_t drops = 0;

  Frames(hw::PhysicalMemory& mm, uint32_t rid, const CaptureGeometry& g, bool n525, int64_t avg, size_t count)
      : mem(mm), geometry(g), is525(n525), decimation(avg, n525), skip(RiscProgram::Skip(g.lineBytes())) {
    for (size_t i = 0; i < count; ++i) {
      auto b = std::make_unique<Buf>();
      b->host.assign(size_t(g.stride) * g.lines(), 0xEE);
      b->handle = mem.map(b->host.data(), b->host.size(), false, rid, &b->sg);
      free.push_back(b.get());
      all.push_back(std::move(b));
    }
  }
  ~Frames() {
    for (auto& b : all) mem.unmap(b->handle);
  }
  RiscProgram* next() override {
    std::lock_guard g(m);
    if (!decimation.take()) return skip.get();
    if (free.empty()) {
      ++drops;
      return skip.get();
    }
    Buf* b = free.front();
    free.pop_front();
    std::vector<SgEntry> sg;
    for (const auto& e : b->sg) sg.push_back({e.bus, e.length});
    b->program = RiscProgram::Build(geometry, sg, is525, b);
    return b->program.get();
  }
  void complete(RiscProgram* p, int info) override {
    if (!p || p->isSkip()) return;
    std::lock_guard g(m);
    Buf* b = static_cast<Buf*>(p->token());
    got.emplace_back(b->host, info);
    std::fill(b->host.begin(), b->host.end(), 0xEE);
    b->program.reset();
    free.push_back(b);
    cv.notify_all();
  }
  void giveBack(RiscProgram* p) override {
    if (!p || p->isSkip()) return;
    std::lock_guard g(m);
    Buf* b = static_cast<Buf*>(p->token());
    b->program.reset();
    free.push_front(b);
  }
  bool wait(size_t n) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(60), [&] { return got.size() >= n; });
  }
};

// The AV core set up as the device does it for a standard, with the composite jack (the
// decoder's default input) carrying `p`.
struct AnalogBench : Bench {
  std::unique_ptr<AvCore> core;
  std::unique_ptr<Decoder> decoder;
  hw::PhysicalMemory::Block common;
  AnalogBench(const hw::AnalogProgramme& p, uint32_t ks_standard) {
    board->analog().set_jack(0, p);
    board->set_field_clock_paced(false);
    core = std::make_unique<AvCore>(bus(3));
    core->initFrontEnd(0);
    decoder = std::make_unique<Decoder>(*core, ks_standard, 0);
    decoder->reapply();
    common = m.memory().allocate(RiscEngine::MemoryBytes(RiscEngine::kVideo), true, rid());
  }
  ~AnalogBench() { m.memory().free(common.bus); }
  uint32_t rid() { return board->function(0).requester_id(); }
  // The channel's interrupt bits are enabled. The engine's interrupt routine masks the bits
  // it saw until its deferred work has run, and the unpaced field clock raises them at once,
  // so a single read can fall inside that window: the bits must come back within a while.
  bool interruptsEnabled(uint32_t bits) {
    for (int k = 0; k < 2000; ++k) {
      if ((board->reg(0x40020) & bits) == bits) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

}  // namespace

// Frames of the composite input land in the buffers as the source draws them: both fields
// interleaved at full size, field 1 alone for a picture of one field's height, every second
// frame at half the rate; the channel's SRAM as its registers name it.
TEST(VideoEngine, FramesEqualTheSourcePicture) {
  struct Case {
    const char* name;
    hw::TvStandard standard;
    uint32_t ks_standard, width;
    int32_t height;
    int64_t avg;
    int mode;
    uint32_t frame_step;
  } cases[] = {
      {"ntsc 720x480", hw::TvStandard::NtscM, 0x1, 720, 480, 333667, RiscEngine::kBothFields, 1},
      {"pal 720x576", hw::TvStandard::PalBG, 0x10, 720, 576, 400000, RiscEngine::kBothFields, 1},
      {"ntsc 720x240 field 1", hw::TvStandard::NtscM, 0x1, 720, 240, 333667, RiscEngine::kField1, 1},
      {"ntsc 15 fps", hw::TvStandard::NtscM, 0x1, 720, 480, 666667, RiscEngine::kBothFields, 2},
      {"pal 360x288", hw::TvStandard::PalBG, 0x10, 360, 288, 400000, RiscEngine::kField1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hw::AnalogProgramme p;
    p.standard = c.standard;
    AnalogBench b(p, c.ks_standard);
    const bool is525 = c.ks_standard == 0x1;
    const bool single = c.mode != RiscEngine::kBothFields;
    b.decoder->setScaler(c.width, single ? 2 * uint32_t(c.height) : uint32_t(c.height));
    const CaptureGeometry g{-c.height, c.width, c.width * 2, 16, kFourccYuy2};
    Frames frames(b.m.memory(), b.rid(), g, is525, c.avg, 4);
    RiscEngine e(*b.regs, b.dispatch, RiscEngine::kVideo, 0, b.common.host, b.common.bus);
    const size_t callbacks = b.dispatch.size();
    e.setupSram();
    EXPECT_EQ(b.board->reg(0x10008), 0x10580u);
    EXPECT_EQ(b.board->reg(0x10580 + 16), 0x640u);
    EXPECT_EQ(b.board->reg(0x100080), 95u);
    ASSERT_TRUE(e.start(frames, c.mode, single));
    EXPECT_FALSE(e.start(frames, c.mode, single));
    EXPECT_TRUE(b.interruptsEnabled(0x11101));
    ASSERT_TRUE(frames.wait(6)) << "fields run " << b.board->fields_run() << " faults " << b.board->sram_faults();
    e.stop();
    EXPECT_EQ(b.board->reg(0x130040) & 0x11, 0u);
    EXPECT_EQ(b.dispatch.size(), callbacks);
    std::lock_guard l(frames.m);
    EXPECT_EQ(frames.free.size(), frames.all.size());  // the programs in the slots came back
    std::optional<uint32_t> last;
    for (const auto& [bytes, info] : frames.got) {
      EXPECT_EQ(info, single ? 0 : 2);
      const auto marks = hw::AnalogSource::read_marks(bytes.data(), int(c.width));
      ASSERT_TRUE(marks);
      EXPECT_EQ(marks->line, 0);
      if (last) {
        EXPECT_EQ((marks->frame - *last) & 8191, c.frame_step);
      }
      last = marks->frame;
      if (c.width != 720) continue;
      const auto want = hw::AnalogSource::render_frame(p, marks->frame);
      for (int32_t y = 0; y < c.height; ++y) {
        const size_t from = size_t(single ? 2 * y : y) * 1440;
        ASSERT_TRUE(std::equal(bytes.begin() + y * 1440, bytes.begin() + (y + 1) * 1440, want.begin() + long(from)))
            << "line " << y << " of frame " << marks->frame;
      }
    }
    EXPECT_EQ(b.board->reg(0x40014) & hw::cx23885reg::kPciRiscError, 0u);
    EXPECT_TRUE(b.m.memory().faults().empty());
  }
}

// The VBI channel's buffers, one a field (flagged field 1 and field 2 in turn), sliced by
// libzvbi's raw decoder at the pin's format: the captions of 525-line programmes on line 21
// and the wide-screen signalling of 625-line ones on line 23, first field only.
TEST(VbiEngine, FieldsSliceBackToWhatTheProgrammeSends) {
  struct Case {
    hw::TvStandard standard;
    uint32_t ks_standard, first, lines, sync1, sync2;
    unsigned service;
  } cases[] = {{hw::TvStandard::NtscM, 0x1, 10, 12, 6, 0x207, VBI_SLICED_CAPTION_525},
               {hw::TvStandard::PalBG, 0x10, 6, 19, 5, 0x206, VBI_SLICED_WSS_625}};
  for (const auto& c : cases) {
    const bool is525 = c.ks_standard == 0x1;
    SCOPED_TRACE(is525 ? "525" : "625");
    hw::AnalogProgramme p;
    p.standard = c.standard;
    p.captions = "CAPTIONS FROM THE CORE";
    p.wss = 0x2A5B & 0x3FFF;
    AnalogBench b(p, c.ks_standard);
    const CaptureGeometry g{int32_t(c.lines), 1440, 1440, 8, kVbiTag};
    Frames frames(b.m.memory(), b.rid(), g, is525, 0, 4);
    RiscEngine e(*b.regs, b.dispatch, RiscEngine::kVbi, 0, b.common.host, b.common.bus);
    e.setupSram();
    EXPECT_EQ(b.board->reg(0x10058), 0x105C0u);
    EXPECT_EQ(b.board->reg(0x105C0), 0x1840u);
    e.setSync(c.sync1, c.sync2);
    ASSERT_TRUE(e.start(frames, RiscEngine::kBothFields, true));
    EXPECT_TRUE(b.interruptsEnabled(0x22202));
    ASSERT_TRUE(frames.wait(12));
    e.stop();
    EXPECT_EQ(b.board->reg(0x130040) & 0x22, 0u);
    vbi_raw_decoder rd;
    ASSERT_TRUE(vbiref::SetUpRawVbiDecoder(&rd, is525, 27000000, 1440, int(c.first), int(c.lines), c.service));
    std::lock_guard l(frames.m);
    std::optional<uint64_t> frame;  // the caption pair's frame, found from the first one
    for (size_t i = 0; i < frames.got.size(); ++i) {
      const auto& [bytes, info] = frames.got[i];
      ASSERT_EQ(bytes.size(), size_t(1440) * c.lines);
      EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0xEE), 0) << "every sample written";
      if (i) {
        EXPECT_EQ(info, 1 - frames.got[i - 1].second);
      }
      std::vector<uint8_t> raw(bytes);
      raw.resize(raw.size() * 2, hw::AnalogSource::kVbiBlank);
      vbi_sliced sliced[48];
      const int n = vbi_raw_decode(&rd, raw.data(), sliced);
      if (info != 0) {
        EXPECT_EQ(n, 0);
        continue;
      }
      ASSERT_EQ(n, 1) << i;
      if (!is525) {
        EXPECT_EQ(sliced[0].line, 23u);
        EXPECT_EQ(uint32_t(sliced[0].data[0] | sliced[0].data[1] << 8), uint32_t(p.wss));
        continue;
      }
      EXPECT_EQ(sliced[0].line, 21u);
      const std::pair<uint8_t, uint8_t> got{sliced[0].data[0], sliced[0].data[1]};
      if (!frame) {
        for (uint64_t f = 0; f < 64 && !frame; ++f)
          if (hw::AnalogSource::caption_bytes(p, f) == got) frame = f;
        ASSERT_TRUE(frame);
      } else {
        EXPECT_EQ(hw::AnalogSource::caption_bytes(p, ++*frame), got);
      }
    }
    vbi_raw_decoder_destroy(&rd);
  }
}

// The audio ring delivers 1920-byte packets of the programme's sound at the decoder's input,
// back to back: the bytes are the source's stereo PCM from one sample on, the first packet
// flagged discontinuous.
TEST(AudioRing, PacketsCarryTheProgrammesSoundInOrder) {
  hw::AnalogProgramme p;
  p.left_hz = 1000;
  p.right_hz = 1500;
  AnalogBench b(p, 0x1);
  auto& mem = b.m.memory();
  auto ring = mem.allocate(AudioDma::kRingBytes, true, b.rid());
  AudioDma dma(*b.regs, b.dispatch, 0, ring.host, ring.bus);
  Buffers bufs(mem, b.rid(), 8, AudioDma::kPacketBytes);
  dma.start(bufs);
  EXPECT_EQ(b.board->reg(0x10190), uint32_t(ring.bus));
  EXPECT_EQ(b.board->reg(0x10198), 0x106F0u);
  EXPECT_EQ(b.board->reg(0x106F0 + 32), 0x75D0u);
  const size_t n = 40 * AudioDma::kPacketBytes;
  ASSERT_TRUE(bufs.wait_bytes(n)) << bufs.received() << " faults " << b.board->sram_faults();
  dma.stop();
  EXPECT_FALSE(dma.running());
  EXPECT_EQ(b.board->reg(0x140040) & 0x11, 0u);
  std::lock_guard g(bufs.m);
  EXPECT_EQ(bufs.free.size(), bufs.all.size());
  ASSERT_FALSE(bufs.discontinuities.empty());
  EXPECT_TRUE(bufs.discontinuities[0]);
  EXPECT_EQ(std::count(bufs.discontinuities.begin(), bufs.discontinuities.end(), true), 1);
  EXPECT_TRUE(hw::AnalogSource::find_pcm(p, hw::AnalogSource::Listen::Stereo,
                                         reinterpret_cast<const int16_t*>(bufs.bytes.data()), n / 4));
  EXPECT_EQ(ring.host[0] | ring.host[1] << 8 | ring.host[2] << 16 | uint32_t(ring.host[3]) << 24, AudioDma::kHead);
  mem.free(ring.bus);
}

// Routes on the AV core: a video route's channel value moves the decoder to the S-video jack
// (the model's ADC channel 2), whose programme the field then shows; the sound routes set
// their audio modes, the line routes flip the audio switch's bit 3 first.
TEST(RouteInput, VideoChannelsAndSoundModes) {
  hw::AnalogProgramme composite, svideo;
  svideo.captions = "S VIDEO";
  svideo.pictures = std::make_shared<std::vector<std::vector<uint8_t>>>(
      1, std::vector<uint8_t>(size_t(480) * 1440, 0x80));
  AnalogBench b(composite, 0x1);
  b.board->analog().set_jack(1, svideo);
  AudioCore audio(*b.core);
  hw::Eeprom24c02 audioSwitch;  // a byte-register device standing in for the switch at 0x98
  audioSwitch.load(0x0E, {0x05});
  b.board->bus(3).attach8(0x98, audioSwitch);
  RouteInput(*b.decoder, audio, b.bus(3), 2, 0x3, 0x1, false);  // first channel 3 - 1 = 2
  EXPECT_EQ(b.board->av_core().reg32(0x100) >> 24 & 0xF, 2u);
  EXPECT_EQ(b.board->video_field(0, 0), std::vector<uint8_t>(size_t(240) * 1440, 0x80));
  RouteInput(*b.decoder, audio, b.bus(3), 2, 0x502, 0x201, false);
  EXPECT_EQ(b.board->video_field(0, 0).size(), size_t(240) * 1440);
  EXPECT_NE(b.board->video_field(0, 0), std::vector<uint8_t>(size_t(240) * 1440, 0x80));
  struct Case {
    uint32_t type;
    bool fm;
    uint32_t mode;
    uint8_t audioSwitch;
  } cases[] = {{6, false, 2, 0x05}, {6, true, 4, 0x05}, {9, false, 3, 0x05},
               {10, false, 0, 0x05}, {8, false, 1, 0x0D}, {7, false, 1, 0x05}};
  for (const auto& c : cases) {
    RouteInput(*b.decoder, audio, b.bus(3), c.type, 0, 0, c.fm);
    EXPECT_EQ(audio.mode(), c.mode) << c.type;
    EXPECT_EQ(audioSwitch.at(0x0E), c.audioSwitch) << c.type;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the stand-in's write cycle
  }
  RouteInput(*b.decoder, audio, b.bus(3), 99, 0, 0, false);
  EXPECT_EQ(audio.mode(), 1u);
}

// The 3D comb's frame store over a store mapped page by page: once started, channel A's
// program writes a pass of lines from the store's start, B reads the lines of the frame
// before from 525 (or 625) lines in, 527 (627) of them, then 525 (625) from the start, and C a
// pass from the start, at each standard's line length and line count register; the start's
// interrupt bits are gone from the running programs. A start whose interrupts never arrive
// ends after its bounded wait with the comb off.
TEST(CombStore, ChannelsWalkTheStoreAsTheStandardSays) {
  Bench b;
  AvCore core(b.bus(3));
  auto& mem = b.m.memory();
  const uint32_t rid = b.board->function(0).requester_id();
  std::vector<uint8_t> host(CombFrameStore::kStoreBytes);
  std::vector<hw::SgEntry> pages;
  const uint64_t handle = mem.map(host.data(), host.size(), true, rid, &pages);
  std::vector<SgEntry> sg;
  for (const auto& e : pages) sg.push_back({e.bus, e.length});
  const uint32_t bytes = CombFrameStore::ProgramBytes(sg);
  ASSERT_GT(bytes, 0u);
  auto risc = mem.allocate(bytes, true, rid);
  {
    CombFrameStore short_store(*b.regs, b.dispatch, core);
    std::vector<SgEntry> cut(sg.begin(), sg.end() - 1);
    EXPECT_FALSE(short_store.initialize(cut, risc.host, risc.bus, bytes));
    EXPECT_FALSE(short_store.start(10));
  }
  CombFrameStore comb(*b.regs, b.dispatch, core);
  ASSERT_TRUE(comb.initialize(sg, risc.host, risc.bus, bytes));

  // Without the comb's interrupt in the board's mask nothing reaches the driver.
  EXPECT_FALSE(comb.start(200));
  EXPECT_EQ(b.board->reg(0x150040), 0u);
  EXPECT_FALSE(b.board->comb_running());

  b.regs->write32(reg::kPciIntMask, interruptMask(8));
  using Runs = std::vector<std::pair<uint64_t, uint32_t>>;
  struct Case {
    bool is525;
    uint32_t line, count;
    Runs a, b;
  } cases[] = {{true, 1144, 142, {{0, 1052}}, {{525 * 1144, 527}, {0, 525}}},
               {false, 1152, 143, {{0, 1252}}, {{625 * 1152, 627}, {0, 625}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.is525 ? "525 lines" : "625 lines");
    comb.setIs525(c.is525);
    ASSERT_TRUE(comb.start());
    EXPECT_TRUE(b.board->comb_running());
    EXPECT_EQ(b.board->reg(0x150040), 0x77u);
    for (uint32_t r : {0x1000A0u, 0x1000A4u, 0x1000A8u}) EXPECT_EQ(b.board->reg(r), c.count);
    const auto a = b.board->comb_pass(0), rb = b.board->comb_pass(1), rc = b.board->comb_pass(2);
    ASSERT_TRUE(a.ok && rb.ok && rc.ok);
    EXPECT_EQ(a.runs, c.a);
    EXPECT_EQ(rb.runs, c.b);
    EXPECT_EQ(rc.runs, c.a);
    for (const auto* p : {&a, &rb, &rc}) EXPECT_EQ(p->line_bytes, c.line);
    EXPECT_EQ(b.board->av_core().reg32(0x478) & 0x11000000u, 0x11000000u);
    for (int k = 1; k < 3; ++k) {  // the read programs' instructions, three words each
      for (uint32_t at = comb.programOffset(k) + 4;; at += 12) {
        uint32_t w;
        std::memcpy(&w, risc.host + at, 4);
        if (w >> 28 != 0x9) break;
        EXPECT_EQ(w & 0x01000000u, 0u) << k << " " << at;
      }
    }
    comb.stop();
    EXPECT_FALSE(b.board->comb_running());
    EXPECT_EQ(b.board->av_core().reg32(0x478) & 0x11000000u, 0u);
  }
  mem.free(risc.bus);
  mem.unmap(handle);
}

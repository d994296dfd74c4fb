// The tuner driver's ensemble request end to end below the driver: FIC data fields read from
// the T-DMB board's controller through the chip library, fed to the parser pass by pass; an
// ensemble carrier's FIC and chosen sub-channel through the board models.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "chiplib/dmb.h"
#include "chiplib/tuner.h"
#include "tdmb/fib_builder.h"
#include "fic/fic_parser.h"
#include "hw/bus.h"
#include "hw/chips.h"
#include "hw/eti.h"
#include "tdmb/dab_writer.h"
#include "ks/ks.h"
#include "vantra/testing.h"
#include "win/clock.h"

using namespace fibtest;
using namespace x86tuner;

namespace {

// The T-DMB board: the demodulator, the tuner behind its repeater and the board controller on
// the bus, and the chip library's tuner object over them.
struct DmbRig {
  ks::SteppingClock clock;
  win::ScopedClock use{clock};
  hw::Board board;
  hw::Pnp3030 demod;
  hw::Itd3010 itd;
  hw::BoardController ctl;
  chiplib::ChipProfile profile;
  std::unique_ptr<chiplib::COskaTuner> tuner;
  DmbRig() {
    board.bus.attach8(0xD0, demod);
    board.bus.attach8(0xC2, itd, &demod);
    board.bus.attach8(0xFF, ctl);
    board.master.AddRef();
    profile.build = chiplib::ChipProfile::Build::X86New;
    tuner = std::make_unique<chiplib::COskaTuner>(&board.master, &board.gpio, 256 + 23, 0, 0, nullptr, 0, profile);
  }
  // FIC records read through the tuner's item 257 and fed to the parser until the ensemble is
  // complete (1) or `passes` reads are done (0); each record's byte count into `counts`.
  int ReadEnsemble(FicEnsembleReport& report, int passes, std::vector<uint32_t>* counts = nullptr) {
    CFicParser parser;
    for (int pass = 0; pass < passes; ++pass) {
      chiplib::FicRecord rec{};
      if (tuner->getProperty(257, &rec, sizeof rec) != 1u || rec.count > sizeof rec.data) return 0;
      if (counts) counts->push_back(rec.count);
      if (parser.GetEnsembleInfo(rec.data, rec.count, &report)) return 1;
    }
    return 0;
  }
};

}  // namespace

TEST(FicFromBoard, EnsembleReportFromTheControllersBlocks) {
  DmbRig rig;
  auto& ctl = rig.ctl;

  // Block 0 fails its CRC at the receiver (flagged in the mask) and must not count: the
  // unlabelled service it defines would keep the ensemble from completing.
  Bytes bad = Fic({Fig02(false, {{0xC999, {{0, 63, 6, 0, true, false}}}})});
  Bytes good = Fic({Fig00(0xCE15), Fig02(false, {{0xC221, {{0, 63, 5, 0, true, false}}}}),
                    Fig1(0, 0xCE15, "BOARD ENSEMBLE"), Fig1(1, 0xC221, "SERVICE ONE")});
  Bytes fic = bad;
  fic.insert(fic.end(), good.begin(), good.end());
  fic.resize(360, 0xFF);
  ctl.set_fic(fic, 0x0001);

  FicEnsembleReport report{};
  const int complete = rig.ReadEnsemble(report, 100);
  ASSERT_EQ(complete, 1);
  EXPECT_EQ(report.eId, 0xCE15);
  EXPECT_EQ(std::string(report.label, 16), "BOARD ENSEMBLE  ");
  ASSERT_EQ(report.serviceCount, 1);
  EXPECT_EQ(report.services[0].sId, 0xC221u);
  EXPECT_EQ(report.services[0].subChId[0], 5);
}


// An ensemble carrier on air: the chip library tunes it with the path digits, the controller
// hands on the FIC of the locked ensemble (blocks a receiver got wrong flagged and skipped),
// and the demodulator's chosen sub-channel is the transport stream (DMB path, outer code
// undone) or the MUSICAM bytes (DAB path).
TEST(FicFromBoard, EnsembleCarrierGivesItsFicAndTheChosenSubchannel) {
  DmbRig rig;
  auto& board = rig.board;
  auto& demod = rig.demod;
  auto& tuner = *rig.tuner;
  demod.link(board.rf, rig.itd);
  rig.ctl.listen(demod);
  tuner.setMode(1);

  tdmb::testing::DabEnsemble e;
  e.label = "BOARD ENSEMBLE";
  std::vector<uint8_t> ts = tdmb::testing::NumberedPackets(600, 0x102), dab(384 * 60);
  for (size_t i = 0; i < dab.size(); ++i) dab[i] = uint8_t(i * 13 + 1);
  e.subchannels = {{1, 544, true, ts}, {5, 128, false, dab}};
  e.services = {{0xC111, "VIDEO ONE", 1, true}, {0xC221, "RADIO ONE", 5, false}};
  auto ens = std::make_shared<hw::Ensemble>();
  ens->frames = tdmb::testing::WriteEnsemble(e, 60);
  ens->frames[1][200] ^= 0x01;  // a damaged frame: its three blocks are flagged
  hw::Carrier c{181936000, hw::Standard::Tdmb, 1500};
  c.ensemble = ens;
  board.rf.add(c);

  hw::EtiBytes out;
  EXPECT_EQ(demod.read_subchannel(10, out), 0u);  // nothing chosen yet
  ASSERT_EQ(tuner.setFrequency(181936001, 0, 0), 1u);  // DMB path, sub-channel 1
  EXPECT_EQ(demod.subchannel(), 1);
  EXPECT_TRUE(demod.dmb_path());

  FicEnsembleReport report{};
  std::vector<uint32_t> counts;
  const int complete = rig.ReadEnsemble(report, 20, &counts);
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(counts[0], 270u);  // frame 1's blocks left out
  ASSERT_EQ(complete, 1);
  EXPECT_EQ(report.eId, 0xCE15);
  EXPECT_EQ(std::string(report.label, 16), "BOARD ENSEMBLE  ");
  ASSERT_EQ(report.serviceCount, 2);
  for (int i = 0; i < 2; ++i) {
    const auto& s = report.services[i];
    bool video = s.sId == 0xC111;
    EXPECT_EQ(std::string(s.label, 16), video ? "VIDEO ONE       " : "RADIO ONE       ");
    EXPECT_EQ(s.tmId[0], video ? 1 : 0);
    EXPECT_EQ(s.subChId[0], video ? 1 : 5);
  }

  // The DMB path: 60 frames of 1,632 bytes (8 blocks each). The damaged frame's body fails its
  // CRC and its blocks are missed: the 8 blocks the de-interleaver then mixes across the gap
  // fail the code and are dropped; what comes out is whole packets in order from packet 16.
  out.clear();
  EXPECT_EQ(demod.read_subchannel(60, out), 60u);
  EXPECT_EQ(demod.outer().dropped_packets(), 8u);
  ASSERT_EQ(out.size(), 188u * (480 - 8 - 11 - 8));
  EXPECT_EQ(std::memcmp(out.data(), ts.data() + 16 * 188, out.size()), 0);

  // The DAB path to sub-channel 5: its bytes as they are, the carrier playing again from frame
  // 0 (frame 1, damaged, gives nothing).
  ASSERT_EQ(tuner.setFrequency(181936105, 0, 0), 1u);
  EXPECT_EQ(demod.subchannel(), 5);
  EXPECT_FALSE(demod.dmb_path());
  out.clear();
  EXPECT_EQ(demod.read_subchannel(3, out), 3u);
  ASSERT_EQ(out.size(), 2u * 384);
  EXPECT_EQ(std::memcmp(out.data(), dab.data(), 384), 0);
  EXPECT_EQ(std::memcmp(out.data() + 384, dab.data() + 768, 384), 0);

  // Off air: no FIC, no stream.
  board.rf.clear();
  chiplib::FicRecord rec{};
  EXPECT_NE(tuner.getProperty(257, &rec, sizeof rec), 1u);
  out.clear();
  EXPECT_EQ(demod.read_subchannel(3, out), 0u);
}

// The demodulator's serial output: once a path is chosen on a locked ensemble, one frame's
// bytes of the sub-channel go out each 24 ms of the clock; off air nothing goes out, and
// nothing after the output is detached.
TEST(FicFromBoard, TheChosenSubchannelGoesOutFramePaced) {
  DmbRig rig;
  rig.demod.link(rig.board.rf, rig.itd);
  rig.tuner->setMode(1);
  tdmb::testing::DabEnsemble e;
  std::vector<uint8_t> dab(384 * 20);
  for (size_t i = 0; i < dab.size(); ++i) dab[i] = uint8_t(i * 5 + i / 383);
  e.subchannels = {{5, 128, false, dab}};
  e.services = {{0xC221, "RADIO ONE", 5, false}};
  auto ens = std::make_shared<hw::Ensemble>();
  ens->frames = tdmb::testing::WriteEnsemble(e, 20);
  hw::Carrier c{181936000, hw::Standard::Tdmb, 1500};
  c.ensemble = ens;
  rig.board.rf.add(c);
  ASSERT_EQ(rig.tuner->setFrequency(181936105, 0, 0), 1u);

  win::VirtualClock clock;
  win::ScopedClock use{clock};
  std::mutex m;
  std::vector<uint8_t> got;
  rig.demod.attach_capture([&](const uint8_t* p, size_t n) {
    std::lock_guard g(m);
    got.insert(got.end(), p, p + n);
  });
  auto bytes = [&] {
    std::lock_guard g(m);
    return got.size();
  };
  // The first frame goes at once; each 24 ms one more, never ahead of the clock.
  auto reaches = [&](size_t n) {
    EXPECT_TRUE(vantra::testing::poll_until([&] { return bytes() >= n; })) << n;
    clock.wait_for_waiters(1);
    EXPECT_EQ(bytes(), n);
  };
  for (size_t frames = 1; frames <= 30; ++frames) {
    reaches(frames * 384);
    clock.advance_ms(24);
  }
  reaches(31 * 384);
  {
    std::lock_guard g(m);
    ASSERT_EQ(got.size(), 31u * 384);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], dab[i % dab.size()]) << i;
  }
  // Off air: nothing goes out while the clock runs on.
  ASSERT_TRUE(rig.board.rf.set_on_air(181936000, false));
  clock.advance_ms(24);
  for (int i = 0; i < 10; ++i) {
    clock.wait_for_waiters(1);
    clock.advance_ms(10);
  }
  clock.wait_for_waiters(1);
  EXPECT_EQ(bytes(), 31u * 384);
  rig.demod.detach_capture();
  EXPECT_EQ(rig.demod.captured_bytes(), 31u * 384);
}

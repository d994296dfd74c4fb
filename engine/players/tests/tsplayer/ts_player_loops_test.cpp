// Start, stop, zap and recording loops of the live player, under ThreadSanitizer too: the
// event thread, the streaming threads and the command thread meet on every turn.
#include "ts_player_fixture.h"

using namespace tsplayer_test;

#if defined(__SANITIZE_THREAD__)
// The decoders' libavcodec and libavutil are not built for ThreadSanitizer, so their own
// frame-threading hand-offs look like races to it.
extern "C" const char* __tsan_default_suppressions() { return "race:libavutil.so\nrace:libavcodec.so\n"; }
#endif

namespace {

// Start, stop and zap in a loop: the event thread joins every time and nothing stays behind.
TEST_F(TsPlayerTest, StartStopLoops) {
  const std::string file = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  Notify n;
  CTsStreamPlayer p(0);
  for (int i = 0; i < 4; ++i) {
    auto src = Pump(file, true);
    ASSERT_TRUE(Play(p, src, n, [&] { return n.Count(kEvAvPids) > 0; }))
        << i << " " << p.GetLastResult() << " " << (errors_.empty() ? "" : errors_.back());
    uint32_t program = 2064;
    p.SetInfo(kPropProgramNumber, &program);
    EXPECT_EQ(p.Stop(), 0);
    EXPECT_FALSE(p.EventThreadRunning());
    n.Clear();
  }
}


// Zapping back and forth in a two-programme multiplex while recording switches on and off:
// re-typing the video pin and the recorder's PID list race with the streaming threads.
TEST_F(TsPlayerTest, ZapAndRecordLoops) {
  vt::TempDir dir;
  const std::string mux = MuxTwoProgrammes(dir);
  ASSERT_FALSE(mux.empty());
  const auto probe = ProbePrograms(mux);
  ASSERT_EQ(probe.size(), 2u);
  const std::string out = (dir / "rec.ts").string();
  Notify n;
  CTsStreamPlayer p(0);
  auto src = Pump(mux, true);
  ASSERT_TRUE(Play(p, src, n, [&] { return n.Count(kEvAvPids) > 0; }));
  ASSERT_EQ(p.SetRecordFile(kModeRecordFile, out.c_str()), 0);
  const size_t playing = probe[0].program == n.Last(kEvProgramNumber) ? 0 : 1;
  for (int i = 0; i < 6; ++i) {
    const Probe& to = probe[(playing + 1 + size_t(i)) % 2];
    n.Clear();
    uint32_t program = to.program;
    p.SetInfo(kPropProgramNumber, &program);
    p.SetPlayMode(i % 3 == 1 ? kModePreview | kModeRecordFile : kModePreview);
    EXPECT_EQ(p.Run(), 0);
    ASSERT_TRUE(Until(n, [&] { return n.Last(kEvAvPids) == int64_t((to.video << 16) | to.audio); }, 10))
        << i << " pmt " << n.Last(kEvPmtPid) << " prog " << n.Last(kEvProgramNumber) << " av " << n.Last(kEvAvPids)
        << " type " << n.Last(kEvVideoStreamType) << " want " << to.program << " " << to.pmt << " " << ((to.video << 16) | to.audio);
  }
  EXPECT_EQ(p.Stop(), 0);
  EXPECT_FALSE(p.EventThreadRunning());
}

// Trick rates back and forth while the pictures, the recorder and the event thread run: the
// fast-mode decoder goes in and out of a stopped graph, the event thread ends and starts.
TEST_F(TsPlayerTest, TrickRateLoops) {
  vt::TempDir dir;
  const std::string file = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  const std::string out = (dir / "rec.ts").string();
  Notify n;
  CTsPlayer p(0);
  auto src = Pump(file, true);
  ASSERT_EQ(p.SetRecordFile(kModeRecordFile, out.c_str()), 0);
  ASSERT_TRUE(Play(p, src, n, [&] { return n.Count(kEvAvPids) > 0; }, kModePreview | kModeRecordFile));
  const int32_t rates[] = {-2000, 2000, -8000, 1000, -1000, 1000};
  for (int32_t rate : rates) {
    EXPECT_EQ(p.SetPlaybackRate(rate), 0) << rate;
    EXPECT_EQ(p.FastModeDecoderFilter() != nullptr, rate < 0) << rate;
    n.Pump();
  }
  EXPECT_TRUE(p.EventThreadRunning());
  EXPECT_EQ(p.Pause(), 0);
  EXPECT_EQ(p.Stop(), 0);
  EXPECT_FALSE(p.EventThreadRunning());
}

// The same through the live player's time-shift ring: the ring held over each exchange while
// its reader and writer threads run.
TEST_F(TsPlayerTest, RingTrickRateLoops) {
  const std::string file = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  Notify n;
  CTsStreamPlayer p(0);
  auto src = Pump(file, true);
  ASSERT_TRUE(PlayTimeShifted(p, src, n));
  const int32_t rates[] = {-2000, 2000, -4000, 1000, -1000, 4000, 1000};
  for (int32_t rate : rates) {
    int32_t r = rate;
    EXPECT_EQ(p.SetInfo(kTsRate, &r), 0) << rate;
    EXPECT_EQ(p.FastModeDecoderFilter() != nullptr, rate < 0) << rate;
    n.Pump();
  }
  EXPECT_TRUE(p.EventThreadRunning());
  EXPECT_EQ(p.Stop(), 0);
  EXPECT_FALSE(p.EventThreadRunning());
}

}  // namespace

// The audio mixers over a fake card: listing order and the sixteen-line limit, kept values,
// levels and balance, the core-audio step table and level curve, and the playback session.
#include <gtest/gtest.h>

#include <map>

#include "players/audio_mixers.h"

using namespace players;

namespace {

struct FakeCard {
  std::vector<CardLine> lines;
  std::map<std::string, long> volume;
  std::map<std::string, bool> mute;
  MixerBackend Backend() {
    return {[this] { return lines; },
            [this](const std::string& n, long v) { return volume[n] = v, true; },
            [this](const std::string& n) { return std::optional<long>(volume[n]); },
            [this](const std::string& n, bool m) { return mute[n] = m, true; },
            [this](const std::string& n) { return std::optional<bool>(mute[n]); }};
  }
};

class Mixers : public ::testing::Test {
 protected:
  void SetUp() override { old_ = SetMixerBackend(card_.Backend()); }
  void TearDown() override { SetMixerBackend(old_); }
  FakeCard card_;
  MixerBackend old_;
};

TEST_F(Mixers, NoCardListsNothingAndChangesNothing) {
  AudioMixer a;
  CCoreAudio c;
  for (CMixerSlots* m : {static_cast<CMixerSlots*>(&a), static_cast<CMixerSlots*>(&c)}) {
    MixerInfo info{};
    info.count = 7;
    m->GetMixerList(&info);
    EXPECT_EQ(info.count, 0);
    EXPECT_EQ(m->SetIndex(0), m == &a ? 0u : 0u);
    m->SetVolume(200);
    m->SetMute(1);
    m->ApplyVolumes();
  }
  EXPECT_TRUE(card_.volume.empty());
  EXPECT_TRUE(card_.mute.empty());
}

TEST_F(Mixers, MultimediaMixerListsByKindAndKeepsTheCardsValues) {
  card_.lines = {{"PCM", true, true, 0, 255, -5000, 0},  {"Line", true, true, 0, 31, -3450, 1200},
                 {"Mic", true, true, 0, 31, 0, 3000},     {"CD", true, true, 0, 31, -3450, 1200},
                 {"Aux", true, false, 0, 31, 0, 0}};
  card_.volume = {{"PCM", 128}, {"Line", 31}, {"CD", 0}};
  AudioMixer m;
  MixerInfo info{};
  m.GetMixerList(&info);
  ASSERT_EQ(info.count, 3);  // compact disc, line, wave output; no switch, not listed
  EXPECT_STREQ(info.names[0], "CD");
  EXPECT_STREQ(info.names[1], "Line");
  EXPECT_STREQ(info.names[2], "PCM");
  EXPECT_EQ(m.GetWaveVolume(), 128u);
  EXPECT_EQ(m.SetIndex(3), 3u);  // equal to the count: selection unchanged
  m.SetIndex(1);
  m.SetVolume(0);
  EXPECT_EQ(card_.volume["Line"], 0);
  m.ApplyVolumes();  // kept values go back
  EXPECT_EQ(card_.volume["Line"], 31);
  m.SetWaveVolume(255);
  m.RestoreWaveVolume();
  EXPECT_EQ(card_.volume["PCM"], 128);
  int32_t muted = 0;
  m.Mute(1);
  m.GetMute(&muted);
  EXPECT_EQ(muted, 1);
  EXPECT_TRUE(card_.mute["Line"]);

  // Seventeen matching lines: sixteen listed.
  card_.lines.clear();
  for (int i = 0; i < 17; ++i) card_.lines.push_back({"Line " + std::to_string(i), true, true, 0, 31, 0, 0});
  AudioMixer many;
  many.GetMixerList(&info);
  EXPECT_EQ(info.count, 16);
}

TEST(MixerLevels, VolumeAndBalance) {
  uint32_t l = 0, r = 0, v = 0, b = 0;
  VolumeToLevels(100, 127, &l, &r);
  EXPECT_EQ(l, 25600u);
  EXPECT_EQ(r, 25400u);
  LevelsToVolume(0x8000, 0x8000, &v, &b);
  EXPECT_EQ(v, 128u);
  EXPECT_EQ(b, 127u);
  LevelsToVolume(0x8000, 0x4000, &v, &b);
  EXPECT_EQ(v, 128u);
  EXPECT_EQ(b, 0x4000u / 256);
  b = 99;
  LevelsToVolume(0x10, 0x20, &v, &b);  // volume 0 with different levels: balance kept
  EXPECT_EQ(b, 99u);
}

TEST(CoreAudioLevels, StepTableAndCurve) {
  // No table row: the curve.
  EXPECT_NEAR(CurveBase(-96, 0, 255), 1.043, 1e-4);
  EXPECT_NEAR(CurveBase(-34.5, 12, 255), 1.091, 1e-4);
  EXPECT_NEAR(CurveBase(0, 16, 255), 1.149, 1e-4);
  struct Case {
    uint32_t volume;
    double db;
  } curve[] = {{0, -96}, {1, -96}, {2, -48.87}, {10, -20.36}, {64, -6.31}, {128, -2.65}, {200, -0.56}, {255, 0}};
  for (auto c : curve) EXPECT_NEAR(CCoreAudio::LevelFor(c.volume, -96, 0), c.db, 0.02) << c.volume;
  EXPECT_EQ(CCoreAudio::LevelFor(300, -96, 0), CCoreAudio::LevelFor(255, -96, 0));
  // Table rows; a 0.0 dB level is a found level, not "no row".
  EXPECT_DOUBLE_EQ(CCoreAudio::LevelFor(128, -34.5, 12), 6.0);
  EXPECT_DOUBLE_EQ(CCoreAudio::LevelFor(64, -34.5, 12), 0.0);
  EXPECT_DOUBLE_EQ(CCoreAudio::LevelFor(255, -192, 0), 0.0);
  EXPECT_TRUE(FindStepRow(-192, 0).has_value());
  EXPECT_FALSE(FindStepRow(-96, 0).has_value());
}

TEST_F(Mixers, CoreAudioSetsLevelsAndTheSession) {
  card_.lines = {{"Line", true, true, 0, 465, -3450, 1200}};
  card_.volume = {{"Line", 100}};
  CCoreAudio c(1);
  MixerInfo info{};
  c.GetMixerList(&info);
  ASSERT_EQ(info.count, 1);
  c.SetVolume(128);  // 6.0 dB on -34.5..12: raw 405
  EXPECT_EQ(card_.volume["Line"], 405);
  c.SetVolume(64);  // 0.0 dB: raw 345
  EXPECT_EQ(card_.volume["Line"], 345);
  c.ApplyVolumes();  // back to the level before the last change
  EXPECT_EQ(card_.volume["Line"], 405);
  c.SetWaveVolume(51);
  c.SetWaveMute(1);
  EXPECT_NEAR(GetSessionVolume().level, 0.2f, 1e-6);
  EXPECT_TRUE(GetSessionVolume().muted);
  c.RestoreWaveVolume();
  c.SetWaveMute(0);
  EXPECT_EQ(GetSessionVolume().level, 1.0f);
  EXPECT_EQ(c.GetWaveVolume(), 255u);
}

// The rows whose range starts at 0.0 dB are rows of the table like any other: the card's raw
// values follow the row's steps, where the curve (taken when a row reads as missing) would
// put even the lowest volumes near the top.
TEST_F(Mixers, CoreAudioRowsFromZeroDecibelsFollowTheTable) {
  struct Case {
    long maxDb;  // hundredths of a dB; the line's raw range is maxDb / 10 steps from 0 dB
    uint32_t volume;
    long raw;
  } cases[] = {
      {1600, 0, 0}, {1600, 3, 4}, {1600, 26, 37}, {1600, 128, 113}, {1600, 255, 160},
      {2250, 0, 0}, {2250, 3, 10}, {2250, 128, 171}, {2250, 255, 225},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "0.." << k.maxDb / 100.0 << " dB, volume " << k.volume);
    EXPECT_TRUE(FindStepRow(0.0, k.maxDb / 100.0).has_value());
    card_.lines = {{"Line", true, true, 0, k.maxDb / 10, 0, k.maxDb}};
    card_.volume = {{"Line", 1}};
    CCoreAudio c(1);
    c.SetVolume(k.volume);
    EXPECT_EQ(card_.volume["Line"], k.raw);
  }
}

}  // namespace

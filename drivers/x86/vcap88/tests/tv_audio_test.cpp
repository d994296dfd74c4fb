// osk88vcap's TV sound manager on the CX2388x model: the country's standards, the settings of
// DriverData and their bounds, the capabilities by primary standard, and the tracking thread
// that builds the object the settings ask for, re-reads the forced standards every pass and
// mutes what it builds while the input is not the tuner's.
#include "vcap88/tv_audio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "drvtesting/driver_dwords.h"
#include "vantra/testing.h"
#include "hw/cx2388x.h"

namespace {

using namespace cx88;
using vcap88::VCAP_Audio;

// The board model shared by the test and the tracking thread; every access costs a
// microsecond of the model's own time base.
struct Space : RegisterSpace {
  hw::Trace trace;
  hw::I2cBus bus{trace};
  hw::Gpio gpio{trace};
  hw::Cx2388x chip{bus, gpio, 0x14F1, 0x8800};
  std::mutex m;
  int64_t t = 0;
  uint32_t read32(uint32_t off) override {
    tick(10);
    return chip.read({0, 0, off, 4});
  }
  void write32(uint32_t off, uint32_t v) override {
    tick(10);
    chip.write({0, 0, off, 4}, v);
  }
  void stall_us(uint32_t us) override { tick(int64_t(us) * 10); }
  int64_t now_100ns() override {
    std::lock_guard g(m);
    return t;
  }
  void tick(int64_t n) {
    std::lock_guard g(m);
    t += n;
  }
};

struct Audio : VCAP_Audio, drvtesting::DriverDwords {
  explicit Audio(Space* s, std::map<std::string, uint32_t> d = {}, uint32_t demodSerial = 0)
      : VCAP_Audio(s, 5, nullptr, demodSerial, NoSettings{}), DriverDwords(std::move(d)) {
    ReadSettings();
  }
  ~Audio() override { StopTrackingThread(); }
  bool ReadDword(const char* n, uint32_t* v) override { return read_dword(n, v); }
  void WriteDword(const char* n, uint32_t v) override { write_dword(n, v); }
  uint32_t wrote(const std::string& n) {
    std::lock_guard g(m);
    return written.count(n) ? written[n] : 0xDEAD;
  }
};

// Waits for a state the tracking thread reaches; fails after a generous bound.
bool eventually(const std::function<bool()>& f) {
  return vantra::testing::poll_until(f, std::chrono::milliseconds(1), 20000);
}

TEST(X86TvAudio, TheCountryChoosesStandardsAndDeemphasis) {
  struct Case {
    uint32_t country, primary, fallback, deemphasis;
  } cases[] = {
      {44, astd::NicamI, astd::FmMonoI, 1}, {82, astd::A2M, 0, 2},          {1, astd::Btsc, 0, 2},
      {49, astd::NicamBgdkl, astd::A2BG, 1}, {33, astd::NicamBgdkl, astd::AmL, 1}, {7, astd::NicamBgdkl, astd::A2DK, 2},
      {81, astd::Eiaj, 0, 2},               {54, astd::Btsc, 0, 1},
      {999, 9, 6, 2},  // not listed: the caller's standards stand
  };
  for (const Case& c : cases) {
    Space s;
    Audio a(&s);
    a.SetCountryInfo(c.country, 9, 6, tvmode::Mono | tvmode::LangA, 2);
    EXPECT_EQ(a.Primary(), c.primary) << c.country;
    EXPECT_EQ(a.Fallback(), c.fallback) << c.country;
    EXPECT_EQ(a.fmDeemphasis, c.deemphasis) << c.country;
    EXPECT_EQ(a.wrote("WWAudioCountryCode"), c.country);
    const VCAP_Audio::Status st = a.Report();
    EXPECT_EQ(st.country, c.country);
    EXPECT_EQ(st.stereo, 1u) << "the mode bits carry mono";
    EXPECT_EQ(st.language, 3u) << "language A or-ed with the language 2";
  }
}

TEST(X86TvAudio, SettingsNeedTheCountryAndStayInBounds) {
  struct Case {
    const char* what;
    std::map<std::string, uint32_t> dwords;
    uint32_t primary, fallback, poll, mode, rate;
  } cases[] = {
      {"nothing", {}, 0, 0, 250, 0x12, 48000},
      {"no country: the rest is not read", {{"WWAudioPollTimeMS", 7}, {"WWAudioPrimaryStandard", 3}}, 0, 0, 250, 0x12,
       48000},
      {"the country with overrides",
       {{"WWAudioCountryCode", 44}, {"WWAudioPrimaryStandard", 3}, {"WWAudioPollTimeMS", 7},
        {"WWAudioPrimaryChannel", 1}, {"WWAudioLanguage", 2}, {"WWI2SPTFrequency", 44100}},
       3, astd::FmMonoI, 7, 0x21, 44100},
      {"a pass-through rate that would divide by zero", {{"WWAudioCountryCode", 44}, {"WWI2SPTFrequency", 50}},
       astd::NicamI, astd::FmMonoI, 250, 0x12, 48000},
      {"a language no mode carries", {{"WWAudioCountryCode", 82}, {"WWAudioLanguage", 9}}, astd::A2M, 0, 250, 0x12,
       48000},
      {"a zero poll time", {{"WWAudioCountryCode", 1}, {"WWAudioPollTimeMS", 0}}, astd::Btsc, 0, 250, 0x12, 48000},
  };
  for (const auto& c : cases) {
    Space s;
    Audio a(&s, c.dwords);
    EXPECT_EQ(a.Primary(), c.primary) << c.what;
    EXPECT_EQ(a.Fallback(), c.fallback) << c.what;
    EXPECT_EQ(a.pollMs.load(), c.poll) << c.what;
    EXPECT_EQ(a.preferredMode.load(), c.mode) << c.what;
    EXPECT_EQ(a.SampleRate(), c.rate) << c.what;
    EXPECT_EQ(s.read32(TVAudio::kVolume), VCAP_Audio::kInitialVolume) << c.what;
  }
}

TEST(X86TvAudio, CapabilitiesFollowThePrimaryStandard) {
  Space s;
  Audio a(&s);
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 0},     {1, 0x33}, {2, 0x33},  {3, 0x73}, {7, 0x33},
                                                 {8, 0x73},  {9, 0x33}, {10, 0x13}, {11, 0},   {0xFFFFFFFF, 0}};
  for (const auto& [standard, caps] : cases) {
    a.SetPrimary(standard);
    EXPECT_EQ(a.Capabilities(), caps) << standard;
  }
  // No object: mono, language A.
  EXPECT_EQ(a.GetCurrentMode(), 0x11u);
  EXPECT_EQ(a.GetAvailableModes(), 0x11u);
}

TEST(X86TvAudio, TrackingBuildsTheCountrysObjectAndTakesForcedStandardsAtTheNextPass) {
  Space s;
  Audio a(&s, {{"WWAudioCountryCode", 44}, {"WWAudioPollTimeMS", 1}});
  ASSERT_EQ(a.StartTrackingThread(), 0);
  EXPECT_TRUE(eventually([&] { return a.LiveStandard() == astd::NicamI || a.LiveStandard() == astd::FmMonoI; }));
  // A forced primary in DriverData, without restarting the driver.
  a.set("WWAudioForcePrimary", astd::Baseband);
  a.Restart();
  ASSERT_TRUE(eventually([&] { return a.LiveStandard() == astd::Baseband; }));
  EXPECT_EQ(s.read32(0x3205C0), 2020072471u / 480);
  EXPECT_EQ(s.read32(0x350018) & 0x10101, 0x10101u);
  EXPECT_EQ(s.read32(TVAudio::kControl) & 0xDFFF, 0xD000u);
  a.StopTrackingThread();
  EXPECT_FALSE(a.Tracking());
  EXPECT_EQ(a.LiveStandard(), 0u);
}

TEST(X86TvAudio, SourcesAndThePassThroughChooseTheObject) {
  struct Case {
    const char* what;
    uint32_t demodSerial;
    std::function<void(Audio&)> apply;
    uint32_t live;
  } cases[] = {
      {"FM sound", 0, [](Audio& a) { a.SetAudioSource(vcap88::asource::Fm); }, 0x20},
      {"I2S", 0, [](Audio& a) { a.SetAudioSource(vcap88::asource::I2s); }, astd::Baseband},
      {"I2S while the demodulator is serial", 1, [](Audio& a) { a.SetAudioSource(vcap88::asource::I2s); }, 0},
      {"the pass-through flag", 0, [](Audio& a) { a.SetPassThrough(true); }, astd::Baseband},
      {"a standard without an object", 0, [](Audio& a) { a.SetPrimary(astd::CapabilityOnly); }, 0},
  };
  for (const auto& c : cases) {
    Space s;
    Audio a(&s, {{"WWAudioCountryCode", 1}, {"WWAudioPollTimeMS", 1}}, c.demodSerial);
    c.apply(a);
    ASSERT_EQ(a.StartTrackingThread(), 0);
    ASSERT_TRUE(eventually([&] { return a.Passes() >= 1 && a.LiveStandard() == c.live; })) << c.what;
    if (!c.live) {
      EXPECT_TRUE(eventually([&] { return a.Passes() >= 3; })) << c.what << ": passes of 50 ms go on";
    }
  }
}

TEST(X86TvAudio, ObjectsBuiltOffTheTunerInputOrWhileMutedStayMuted) {
  Space s;
  Audio a(&s, {{"WWAudioCountryCode", 1}, {"WWAudioPollTimeMS", 1}});
  a.SetPassThrough(true);  // an object that keeps its output as the manager sets it
  a.SetInputFlag(false);
  ASSERT_EQ(a.StartTrackingThread(), 0);
  ASSERT_TRUE(eventually([&] { return a.LiveStandard() == astd::Baseband; }));
  EXPECT_EQ(s.read32(TVAudio::kVolume), 0x1C0u);
  const uint64_t passes = a.Passes();
  a.SetInputFlag(true);
  ASSERT_TRUE(eventually([&] { return a.Passes() > passes && s.read32(TVAudio::kVolume) == 0; }));
  a.Mute(true);
  EXPECT_EQ(s.read32(TVAudio::kVolume), 0x1C0u);
  a.Mute(false);
  EXPECT_EQ(s.read32(TVAudio::kVolume), 0u);
  a.Mute(true);
  a.Restart();  // the next object starts muted too
  ASSERT_TRUE(eventually([&] { return a.Passes() > passes + 1 && a.LiveStandard() == astd::Baseband; }));
  EXPECT_EQ(s.read32(TVAudio::kVolume), 0x1C0u);
}

}  // namespace

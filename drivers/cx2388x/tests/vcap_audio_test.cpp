// The board's TV sound manager on a recording register space: standards from the country,
// settings from the device, the audio thread's rebuilds (fallback first, NICAM after its
// hand-over, forced standards), mode requests without an object and the partner's mute word.
#include "osk88avs/vcap_audio.h"

#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drvtesting/driver_dwords.h"
#include "vantra/testing.h"

namespace {

using namespace cx88;
using osk88avs::VCAP_Audio;

struct Space : RegisterSpace {
  std::mutex m;
  std::map<uint32_t, uint32_t> regs;
  uint32_t read32(uint32_t off) override {
    std::lock_guard g(m);
    return regs.count(off) ? regs[off] : 0;
  }
  void write32(uint32_t off, uint32_t v) override {
    std::lock_guard g(m);
    regs[off] = v;
  }
  void stall_us(uint32_t) override {}
  int64_t now_100ns() override { return 0; }
};

struct Audio : VCAP_Audio, drvtesting::DriverDwords {
  explicit Audio(Space* s, std::map<std::string, uint32_t> d = {})
      : VCAP_Audio(s, 5, 7, nullptr), DriverDwords(std::move(d)) {
    Init();
  }
  ~Audio() override { StopTrackingThread(); }
  std::vector<uint32_t> commands;  // under the values' lock
  bool partnerAnswers = true;
  bool ReadDword(const char* n, uint32_t* v) override { return read_dword(n, v); }
  void WriteDword(const char* n, uint32_t v) override { write_dword(n, v); }
  // Waits are cut to a millisecond, unless a test needs the driver's own timing to watch a
  // state that lasts only as long as a wait (the second programme before the tracking loop
  // finds no carrier for it).
  std::atomic<bool> realSleeps{false};
  void Sleep(uint32_t ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(realSleeps ? ms : 1));
  }
  bool PartnerCommand(uint32_t c) override {
    std::lock_guard g(m);
    commands.push_back(c);
    return partnerAnswers;
  }
  bool muted() { return PartnerMuted(); }
};

// Waits for a state the audio thread reaches; fails after a generous bound.
bool eventually(const std::function<bool()>& f) {
  return vantra::testing::poll_until(f, std::chrono::milliseconds(1), 20000);
}

TEST(VcapAudio, CountryGivesStandardsAndDeemphasis) {
  struct Case {
    uint32_t country, primary, fallback, deemphasis;
  };
  const Case cases[] = {
      {1, astd::Btsc, 0, 2},          {82, astd::A2M, 0, 2},        {44, astd::NicamI, astd::FmMonoI, 1},
      {49, astd::NicamBgdkl, astd::A2BG, 1}, {86, astd::NicamBgdkl, astd::A2DK, 1}, {33, astd::NicamBgdkl, astd::AmL, 1},
      {81, astd::Eiaj, 0, 2},         {55, astd::Btsc, 0, 1},       {7, astd::NicamBgdkl, astd::A2DK, 2},
  };
  for (const Case& c : cases) {
    Space s;
    Audio a(&s);
    a.SetCountryInfo(c.country);
    EXPECT_EQ(a.Primary(), c.primary) << c.country;
    EXPECT_EQ(a.Fallback(), c.fallback) << c.country;
    EXPECT_EQ(a.fmDeemphasis, c.deemphasis) << c.country;
  }
  Space s;
  Audio a(&s);
  a.SetCountryInfo(44);
  a.SetCountryInfo(999);
  EXPECT_EQ(a.Country(), 999u);
  EXPECT_EQ(a.Primary(), astd::NicamI) << "an unknown country keeps the standards";
}

TEST(VcapAudio, SettingsFromTheDevice) {
  Space s;
  Audio a(&s, {{"WWAudioCountryCode", 44}, {"WWAudioPrimaryStandard", 3}, {"WWAudioFMDemphasis", 2},
               {"VolumeLevelNegdB", 500}, {"WWAudioPrimaryChannel", 1}, {"WWAudioLanguage", 2}, {"EnableAFAudio", 1}});
  EXPECT_EQ(a.Primary(), 3u) << "the primary standard overrides the country's";
  EXPECT_EQ(a.Fallback(), astd::FmMonoI);
  EXPECT_EQ(a.fmDeemphasis, 2u);
  EXPECT_EQ(a.volume, 63u);
  EXPECT_EQ(a.preferredMode.load(), 0x21u) << "mono, second language";
  EXPECT_EQ(s.regs[0x350010], 0x020200u);
  EXPECT_EQ(s.regs[TVAudio::kVolume], 0x1C0u) << "muted until an object runs";
  Space s2;
  Audio b(&s2, {{"WWAudioLanguage", 0x1000}, {"WWAudioFMDemphasis", 7}});
  EXPECT_EQ(b.preferredMode.load(), 0x12u) << "a language value outside A-C is ignored";
  EXPECT_EQ(b.fmDeemphasis, 2u);
}

// NICAM-status registers of clean reception with a picture.
void GoodNicam(Space& s) {
  s.regs[0x310100] = 0x40;
  s.regs[0x320560] = 2;
  s.regs[0x320564] = 10;
  s.regs[0x32056C] = 3;
}

TEST(VcapAudio, FallbackFirstThenNicamAfterHandOver) {
  Space s;
  GoodNicam(s);
  Audio a(&s, {{"WWAudioCountryCode", 44}});
  ASSERT_EQ(a.StartTrackingThread(), 0);
  EXPECT_TRUE(eventually([&] { return a.LiveStandard() == astd::NicamI; }));
  EXPECT_EQ(s.read32(0x320300), 0x511u) << "FM mono's programming ran first";
  a.StopTrackingThread();
  EXPECT_EQ(a.LiveStandard(), 0u);
  EXPECT_EQ(a.written["WWAudioCountryCode"], 44u);
}

TEST(VcapAudio, ForcedStandardTakesEffectAtTheNextRebuild) {
  Space s;
  s.regs[0x310100] = 0x40;
  Audio a(&s);
  ASSERT_EQ(a.StartTrackingThread(), 0);
  EXPECT_TRUE(eventually([&] { return a.LiveStandard() == astd::Btsc; }));
  a.set("WWAudioForcePrimary", astd::Eiaj);
  a.Restart();
  EXPECT_TRUE(eventually([&] { return a.LiveStandard() == astd::Eiaj; }));
  a.SetTunerMode(VCAP_Audio::kTunerFm);
  EXPECT_TRUE(eventually([&] { return a.LiveStandard() == 0x20; }));
}

TEST(VcapAudio, NoObjectInAtscModeAndModesReadMono) {
  Space s;
  s.regs[0x310100] = 0x40;
  Audio a(&s);
  a.SetTunerMode(VCAP_Audio::kTunerAtsc);
  ASSERT_EQ(a.StartTrackingThread(), 0);
  a.SetTVAudioMode(0x21);  // stored for the next object
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(a.LiveStandard(), 0u);
    EXPECT_EQ(a.GetAvailableModes(), 0x11u);
    EXPECT_EQ(a.GetCurrentMode(), 0x11u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Back to TV: the BTSC object applies the stored request (second programme) when built. With
  // no second-programme carrier in this register space, the tracking loop goes back to the main
  // channel after its first wait (200 ms), so that wait runs at its real length here.
  a.realSleeps = true;
  a.SetTunerMode(VCAP_Audio::kTunerTv);
  EXPECT_TRUE(eventually([&] { return a.LiveStandard() == astd::Btsc && a.GetCurrentMode() == 0x21; }));
  EXPECT_TRUE(eventually([&] { return (a.PartnerWord() & 0x20) != 0; })) << "the partner mutes during SAP";
}

TEST(VcapAudio, PartnerMutedAroundChannelChange) {
  Space s;
  s.regs[0x310100] = 0x40;
  s.regs[0x310104] = 1u << 14;
  Audio a(&s);
  ASSERT_EQ(a.StartTrackingThread(), 0);
  EXPECT_TRUE(eventually([&] { return a.LiveStandard() == astd::Btsc && a.PartnerWord() == 0; }));
  a.NotifyPreChannelChange();
  EXPECT_TRUE(a.muted());
  EXPECT_EQ(s.read32(TVAudio::kVolume), 0x1C0u) << "the decoder's output muted too";
  a.nicamLost = true;
  a.NotifyPostChannelChange();
  EXPECT_FALSE(a.nicamLost);
  EXPECT_EQ(a.PartnerWord() & 0x18, 0x10u);
  a.Restart();
  EXPECT_TRUE(eventually([&] { return a.PartnerWord() == 0; }));
  EXPECT_TRUE(eventually([&] { return !a.muted(); }));
}

TEST(VcapAudio, InputMuteSurvivesRebuilds) {
  Space s;
  s.regs[0x310100] = 0x40;
  Audio a(&s, {{"WWAudioI2SBypass", 1}});
  ASSERT_EQ(a.StartTrackingThread(), 0);
  EXPECT_TRUE(eventually([&] { return a.LiveStandard() == astd::Btsc && s.read32(TVAudio::kVolume) == 0; }));
  a.SetInputMute(false);
  EXPECT_EQ(s.read32(TVAudio::kVolume), 0x1C0u);
  a.Restart();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(s.read32(TVAudio::kVolume), 0x1C0u);
  }
  a.SetInputMute(true);
  EXPECT_TRUE(eventually([&] { return s.read32(TVAudio::kVolume) == 0; }));
}

TEST(VcapAudio, PartnerSettlesOncePerChangeOfState) {
  Space s;
  Audio a(&s);
  a.PartnerSet(0x08);
  a.PartnerSet(0x10);  // already muted: nothing sent
  a.PartnerClear(0x08);
  EXPECT_EQ(a.commands, (std::vector<uint32_t>{1}));
  a.PartnerClear(0x10);  // the last reason: exactly one unmute
  a.PartnerClear(0x10);
  EXPECT_EQ(a.commands, (std::vector<uint32_t>{1, 3}));
  EXPECT_FALSE(a.PartnerMuted());
  // A partner that refuses (or is absent) leaves the state; the next change tries again.
  a.partnerAnswers = false;
  a.PartnerSet(0x01);
  EXPECT_FALSE(a.PartnerMuted());
  a.partnerAnswers = true;
  a.PartnerSet(0x02);
  EXPECT_TRUE(a.PartnerMuted());
  EXPECT_EQ(a.commands, (std::vector<uint32_t>{1, 3, 1, 1}));
}

TEST(VcapAudio, CapabilitiesByPrimaryStandard) {
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 0},     {1, 0x33},  {2, 0x33}, {3, 0x73}, {4, 0x33}, {5, 0x33},
                                                 {6, 0x33},  {7, 0x73},  {8, 0x73}, {9, 0x33}, {10, 0x13}, {11, 0},
                                                 {0xFFFFFFFF, 0}};
  Space s;
  Audio a(&s);
  for (auto [standard, caps] : cases) {
    a.primary = standard;
    EXPECT_EQ(a.Capabilities(), caps) << standard;
  }
}

}  // namespace

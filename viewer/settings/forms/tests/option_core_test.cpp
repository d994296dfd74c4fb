// The settings window's OK and Cancel around a scan, against the stand-in engine: nothing is
// stored before OK; OK stores the channels and makes the first unscrambled TV programme
// current; Cancel goes back to what was shown.
#include <gtest/gtest.h>

#include "scan_fixture.h"
#include "optionform/settings_file.h"
#include "settings/pvr_registry.h"

#include <cstring>
#include <fstream>
#include <optional>

using namespace vantra::optionform;
using namespace vantra::optionform::testing;
using vantra::settings::kAir;

namespace {

int32_t StoredInt(const char* name) {
  vantra::settings::TPvrRegistry data(HKEY_CURRENT_USER, vantra::settings::kDataKey);
  return data.ReadInteger(name, -1);
}

}  // namespace

TEST_F(ScanFixture, FirstShowingScansAndOkStoresTheChannelsAndTunesTheFirstFreeTvProgramme) {
  Digital(7, 60, Block({{"Pay", 7, 1, 1, 2, 1}, {"Radio", 7, 2, 2, 3, 0}, {"Free", 7, 3, 3, 17, 0}}));
  vantra::settings::SettingsEnvironment env;
  TOptionCore core(pvr_, s_, env, tables_, main_, Host());
  ASSERT_FALSE(TOptionCore::IsChannelScanned(s_));
  ASSERT_TRUE(core.FormShow());
  EXPECT_EQ(core.Scan.ScanType, scanDigital);  // the device has no analog tuner
  core.StartAutoScan();
  EXPECT_FALSE(core.Ok());  // not while scanning
  RunScan(core.Scan);
  EXPECT_EQ(StoredInt("ChannelScanned"), -1);  // nothing stored before OK

  ASSERT_TRUE(core.Ok());
  EXPECT_EQ(tuned_, (std::pair<int32_t, int32_t>{5007, 3}));
  EXPECT_GE(channelsChanged_, 1);
  EXPECT_EQ(StoredInt("ChannelScanned"), 1);
  EXPECT_EQ(StoredInt("AirDefaultChannel"), 5007);

  // What was stored reads back: the station and the channel table.
  vantra::settings::Settings again;
  vantra::shell::TChannelTables tables;
  again.ReadRegistry(env, &tables);
  EXPECT_TRUE(TOptionCore::IsChannelScanned(again));
  EXPECT_TRUE(again.TuneSpaces[kAir].Stations[136 + 7].digital);
  VirtualChannelBlock b;
  ASSERT_TRUE(tables.GetVirtualChannelInfo(kAir, 5007, b));
  EXPECT_EQ(b.count, 3u);
  EXPECT_STREQ(b.entries[1].name, "Free");  // TV services first
  // A later showing does not scan by itself.
  EXPECT_FALSE(core.FormShow());
}

TEST_F(ScanFixture, CancelAfterAScanRestoresEverythingAndStoresNothing) {
  Digital(7, 60, Block({{"Seven", 7, 1, 1, 2, 0}}));
  s_.TuneSpaces[kAir].MaxChannel = 69;
  s_.TuneSpaces[kAir].Stations[136 + 20] = {5020, 20, "Old", false, true};
  tables_.Space(kAir).SetRfChannel(5020, Block({{"Old", 20, 1, 1, 2, 0}}));
  tables_.Space(kAir).AssignTo(main_);
  vantra::settings::SettingsEnvironment env;
  TOptionCore core(pvr_, s_, env, tables_, main_, Host());
  EXPECT_FALSE(core.FormShow());  // stations stored: no scan of its own
  const auto rows = core.Scan.Rows();
  ASSERT_EQ(rows.size(), 1u);
  core.StartAutoScan();
  RunScan(core.Scan);
  ASSERT_NE(core.Scan.Rows(), rows);
  core.Cancel();
  EXPECT_EQ(core.Scan.Rows(), rows);
  EXPECT_TRUE(s_.TuneSpaces[kAir].Stations[136 + 20].digital);
  EXPECT_FALSE(s_.TuneSpaces[kAir].Stations[136 + 7].digital);
  EXPECT_EQ(main_.GetRfSubChannelCount(5007), 0);
  EXPECT_EQ(main_.GetRfSubChannelCount(5020), 1);
  EXPECT_EQ(s_.Int("ChannelScanned"), 0);
  EXPECT_EQ(StoredInt("ChannelScanned"), -1);
  EXPECT_EQ(tuned_.first, 0);
}

TEST(OptionCore, TypedFileSizeFollowsTheRangeRule) {
  struct Case {
    int32_t typed;
    bool limitless, dmb;
    int32_t want;
  } const cases[] = {
      {50, false, false, 4096}, {50, false, true, 50},   {0, false, true, 1024},  {2000, false, true, 1024},
      {8192, false, false, 8192}, {8193, false, false, 4096}, {100, false, false, 100}, {650, true, false, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TOptionCore::CorrectFileSize(c.typed, c.limitless, c.dmb), c.want) << c.typed << " " << c.dmb;
}

// SAVE, then LOAD after the settings changed: every value and the channel list come back, are
// stored again and handed to the viewer; a refused file changes nothing.
TEST_F(ScanFixture, LoadFromTheSavedFileRestoresAndReappliesTheSettings) {
  vantra::settings::SettingsEnvironment env;
  s_.TuneSpaces[kAir].MaxChannel = 69;
  s_.TuneSpaces[kAir].Stations[136 + 20] = {5020, 20, "Old", false, true};
  tables_.Space(kAir).SetRfChannel(5020, Block({{"Old", 20, 1, 1, 2, 0}}));
  tables_.Space(kAir).AssignTo(main_);
  s_.ints["PauseMinutes"] = 45;
  s_.ints["SleepMode"] = 0;
  int reloaded = 0;
  OptionHost host = Host();
  host.reloaded = [&] { ++reloaded; };
  TOptionCore core(pvr_, s_, env, tables_, main_, host);
  core.FormShow();
  core.SaveInternals();
  std::string why;
  ASSERT_TRUE(core.SaveToFile(&why)) << why;

  s_.ints["PauseMinutes"] = 90;
  core.Sleep.Mode = TSleepTimer::kShutdown;
  core.Scan.DeleteSelectedChannelRow(0);
  core.SaveInternals();
  ASSERT_EQ(StoredInt("PauseMinutes"), 90);
  // LOAD stores the current settings first, then takes the file's.
  ASSERT_TRUE(core.LoadFromFile(&why)) << why;
  EXPECT_EQ(s_.Int("PauseMinutes"), 45);
  EXPECT_EQ(core.Sleep.Mode, TSleepTimer::kTerminate);
  ASSERT_EQ(core.Scan.Rows().size(), 1u);
  EXPECT_EQ(core.Scan.Rows()[0].sub[6], "5020");
  EXPECT_EQ(main_.GetRfSubChannelCount(5020), 1);
  EXPECT_EQ(StoredInt("PauseMinutes"), 45);
  EXPECT_EQ(reloaded, 1);

  // A file naming keys outside the branch is refused whole.
  {
    std::ofstream f(ConfigFilePath(s_), std::ios::binary);
    f << "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Velmo\\OskaHDTV\\Data]\r\n\"PauseMinutes\"=dword:00000005\r\n"
         "\r\n[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n\"X\"=dword:00000001\r\n";
  }
  EXPECT_FALSE(core.LoadFromFile(&why));
  EXPECT_EQ(s_.Int("PauseMinutes"), 45);
  EXPECT_EQ(StoredInt("PauseMinutes"), 45);
  EXPECT_EQ(reloaded, 1);
}

// OK after a change of the record folder: the new folder is made and unfinished recordings
// (".tmp") follow it; an unchanged OK touches no folder.
TEST_F(ScanFixture, OkMovesUnfinishedRecordingsToANewRecordFolder) {
  vantra::testing::TempDir dir;
  std::filesystem::create_directories(dir / "old");
  std::ofstream(dir / "old" / "rec.tmp") << "x";
  std::ofstream(dir / "old" / "done.tp") << "x";
  s_.ints["ChannelScanned"] = 1;
  s_.strings["RecordPath"] = (dir / "old").string();
  vantra::settings::SettingsEnvironment env;
  TOptionCore core(pvr_, s_, env, tables_, main_, Host());
  core.FormShow();
  s_.strings["RecordPath"] = (dir / "new").string();
  ASSERT_TRUE(core.Ok());
  EXPECT_TRUE(std::filesystem::exists(dir / "new" / "rec.tmp"));
  EXPECT_TRUE(std::filesystem::exists(dir / "old" / "done.tp"));
  EXPECT_EQ(message_, (dir / "new").string() + " Creating new folder...");
  message_.clear();
  core.FormShow();
  ASSERT_TRUE(core.Ok());
  EXPECT_EQ(message_, "");
}

// Two devices: each keeps its record under its own key; choosing the other as main asks, and
// Yes has the tray restart the viewer after the settings are stored.
TEST_F(ScanFixture, TwoDevicesKeepRecordsAndAMainDeviceChangeRestartsThroughTheTray) {
  TwoDigitalDevices();
  vantra::settings::SettingsEnvironment env;
  OptionHost host = Host();
  int asked = 0, restarts = 0, ended = 0;
  host.askYes = [&](const std::string&) { return ++asked, true; };
  host.restartByTray = [&] { return ++restarts, true; };
  host.terminate = [&] { ++ended; };
  host.modelName = [](int i) { return "Card " + std::to_string(i + 1); };
  TOptionCore core(pvr_, s_, env, tables_, main_, host);
  ASSERT_EQ(core.Devices.size(), 2u);
  EXPECT_EQ(core.Devices[1].UINumber, 2);
  core.FormShow();
  ASSERT_TRUE(core.Ok());  // same main device: no question
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(vantra::settings::TPvrRegistry(HKEY_CURRENT_USER, std::string(vantra::settings::kDataKey) + "\\Device2")
                .ReadString("ModelName", ""),
            "Card 2");
  core.FormShow();
  core.Roles.Click(1, TDeviceRoles::kMain);
  ASSERT_TRUE(core.Ok());
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(ended, 1);
}

// The seven capability entries come from the engine's codecs 0, 1, 2, the unified decoder's
// two sub-indexes, then codecs 4 and 5: each entry gets the word of its own codec.
TEST_F(ScanFixture, CodecCapabilitiesAreReadPerEntry) {
  // Codec 3 sub-index 1 answers DxVA only; codec 5 VMR only; every other one nothing.
  CodecCaps([](uint32_t codec, uint32_t sub) { return codec == 3 && sub == 1 ? 1u : codec == 5 && sub == 0 ? 1u << 4 : 0u; });
  vantra::settings::SettingsEnvironment env;
  TOptionCore core(pvr_, s_, env, tables_, main_, Host());
  const auto caps = core.ReadCodecCapabilities();
  for (size_t i = 0; i < caps.size(); ++i) {
    EXPECT_EQ(caps[i].dxva, i == 4) << i;
    EXPECT_EQ(caps[i].vmrOnly, i == 6) << i;
  }
}

// The main window's picture call sends the six stored values in their order; the DxVA refresh
// rebuilds the video in mode 1.
TEST_F(ScanFixture, PictureValuesAndTheDxvaRefreshReachTheEngine) {
  vantra::settings::SettingsEnvironment env;
  TOptionCore core(pvr_, s_, env, tables_, main_, Host());
  const char* names[] = {"Brightness", "Contrast", "Hue", "Saturation", "Sharpness", "Gamma"};
  for (int i = 0; i < 6; ++i) s_.ints[names[i]] = i - 3;
  e_->calls.clear();
  core.ApplyPictureSettings();
  std::vector<std::pair<uint32_t, int32_t>> sent;
  for (const auto& c : e_->calls)
    if (c.command == pvr::PVR_SET_INFO && c.payload.size() >= 4) {
      int32_t v;
      std::memcpy(&v, c.payload.data(), 4);
      sent.emplace_back(c.id, v);
    }
  ASSERT_EQ(sent.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(sent[static_cast<size_t>(i)].second, i - 3) << names[i];
  EXPECT_EQ(sent[0].first, 0xC8000000u);
  EXPECT_EQ(sent[4].first, 0xC8000004u);  // sharpness before gamma
  e_->calls.clear();
  core.RefreshDxvaDecoder();
  ASSERT_FALSE(e_->calls.empty());
  const auto& c = e_->calls.back();
  ASSERT_GE(c.payload.size(), 4u);
  int32_t mode;
  std::memcpy(&mode, c.payload.data(), 4);
  EXPECT_EQ(mode, 1);
}

// An extra binding takes the deinterlacing and native-capture choices; the PIP's picture the
// crop and five picture values, never the gamma. A device's signal and sound input come from
// its record, the sound input from the main choice when no record is stored.
TEST_F(ScanFixture, ExtraBindingsTakeTheirPartOfTheSettings) {
  vantra::settings::SettingsEnvironment env;
  TOptionCore core(pvr_, s_, env, tables_, main_, Host());
  s_.ints["AnalogWeaveMode"] = 2;
  s_.ints["CaptureNativeMpeg"] = 1;
  s_.ints["Gamma"] = 9;
  s_.ints["Brightness"] = 4;
  s_.ints["CroppingLeft"] = 12;
  e_->calls.clear();
  core.ApplyBindingSettings(pvr_);
  EXPECT_EQ(e_->Writes(0xE0000009), std::vector<int32_t>{2});
  e_->calls.clear();
  core.ApplyPipPictureSettings(pvr_);
  EXPECT_EQ(e_->Writes(0xC8000000), std::vector<int32_t>{4});
  EXPECT_TRUE(e_->Writes(0xC8000005).empty());  // gamma
  EXPECT_EQ(e_->Count(pvr::PVR_SET_INFO, 0xC800000B), 1u);  // the crop
  s_.ints["AnalogAudioSource"] = 6;
  EXPECT_EQ(core.DeviceMixerIndex(1), 6);
  EXPECT_EQ(core.DeviceSignalType(1), -1);
  core.Devices.resize(2);
  core.Devices[1].AnalogAudioSource = 2;
  core.Devices[1].AirSignal = 0;
  EXPECT_EQ(core.DeviceMixerIndex(1), 2);
  EXPECT_EQ(core.DeviceSignalType(1), 0);
  EXPECT_EQ(core.DeviceMixerIndex(5), 6);
}

// The deinterlacing of the decoder in use reaches the engine at start-up: the DxVA decoder's
// value, or the software decoder's mode with its 1080i quality. OK sends it again only when it
// changed, and stores the values of the decoder in use.
TEST_F(ScanFixture, DeinterlacingOfTheDecoderInUseReachesTheEngine) {
  const auto sent = [this](uint32_t id) {
    std::vector<int> v;
    for (const auto& c : e_->calls)
      if (c.command == pvr::PVR_SET_INFO && c.id == id && !c.payload.empty()) v.push_back(c.payload[0]);
    return v;
  };
  s_.ints["ChannelScanned"] = 1;
  s_.ints["VideoDecoder"] = decUnified;
  s_.ints["DigitalDeinterlaceMode"] = 1;  // weave
  s_.SoftDeinterlace = 5;                 // bob
  s_.DecoderQuality = 0;                  // highest
  const struct {
    const char* name;
    int32_t dxva;
    std::vector<int> deinterlace, quality;
  } cases[] = {{"DxVA", 1, {1}, {}}, {"software", 0, {5}, {2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s_.ints["UseDxva"] = c.dxva;
    e_->calls.clear();
    vantra::settings::SettingsEnvironment env;
    TOptionCore core(pvr_, s_, env, tables_, main_, Host());
    core.ApplyToEngine();
    EXPECT_EQ(sent(0xE0000005), c.deinterlace);
    EXPECT_EQ(sent(0xC800000F), c.quality);
  }
  // Software decoder in use: an OK without a change sends nothing; a new mode and quality are
  // sent and stored.
  vantra::settings::SettingsEnvironment env;
  TOptionCore core(pvr_, s_, env, tables_, main_, Host());
  core.FormShow();
  e_->calls.clear();
  ASSERT_TRUE(core.Ok());
  EXPECT_TRUE(sent(0xE0000005).empty());
  core.FormShow();
  DecoderChoice d = core.DecoderValues();
  d.SoftDeinterlace = 6;
  d.QuickMode = 2;  // high
  core.SetDecoderValues(d);
  ASSERT_TRUE(core.Ok());
  EXPECT_EQ(sent(0xE0000005), std::vector<int>{6});
  EXPECT_EQ(sent(0xC800000F), std::vector<int>{vantra::shell::decHigh});
  vantra::settings::TPvrRegistry data(HKEY_CURRENT_USER, vantra::settings::kDataKey);
  EXPECT_EQ(data.ReadInteger("DigitalSoftDeinterlaceMode", -1), 3);
  EXPECT_EQ(data.ReadInteger("DeinterlaceMode", -1), 1);  // software
  EXPECT_EQ(data.ReadInteger("QuickMode", -1), 2);
  // Cancel leaves the engine and the store as they were.
  core.FormShow();
  d.SoftDeinterlace = 3;
  core.SetDecoderValues(d);
  e_->calls.clear();
  core.Cancel();
  EXPECT_TRUE(sent(0xE0000005).empty());
  EXPECT_EQ(core.DecoderValues().SoftDeinterlace, 6);
}

// The record target reaches the engine at start-up; without a D-VHS deck it is the file.
TEST_F(ScanFixture, RecordTargetFallsBackToTheFileWithoutADeck) {
  const struct {
    bool deck;
    int32_t stored, kept, engine;
  } cases[] = {{false, 2, 0, 1}, {true, 2, 2, 3}, {true, 1, 1, 2}};
  for (const auto& c : cases) {
    const uint32_t caps = 1u << 1 | (c.deck ? 1u << 14 : 0u);
    e_->Prop<uint32_t>(vantra::shell::prop::Capabilities, caps);
    e_->Prop<int32_t>(35, c.deck ? 1 : 0);
    pvr_.UpdateCapabilities();
    s_.ints["RecordTarget"] = c.stored;
    e_->calls.clear();
    vantra::settings::SettingsEnvironment env;
    TOptionCore core(pvr_, s_, env, tables_, main_, Host());
    core.ApplyToEngine();
    EXPECT_EQ(s_.Int("RecordTarget"), c.kept) << c.deck << " " << c.stored;
    std::optional<int32_t> sent;
    for (const auto& call : e_->calls)
      if (call.command == pvr::PVR_SET_INFO && call.id == 37 && call.payload.size() >= 4)
        std::memcpy(&sent.emplace(), call.payload.data(), 4);
    EXPECT_EQ(sent, c.engine) << c.deck << " " << c.stored;
  }
}

// The engine reports a new video stream type after it rebuilt its video for it. The settings
// keep the type; H.264 without an H.264 decoder of the user's to use takes the unified decoder
// without DxVA on VMR; the video is rebuilt again only for another decoder kind than the one the
// engine built, and the decoder choice reaches the engine in every case.
TEST_F(ScanFixture, StreamTypeEventRebuildsOnlyForAnotherDecoderKind) {
  e_->setSizes[0xA000041C] = 20;
  e_->setSizes[0xD0000005] = 8;
  struct Choice {
    int32_t index;
    bool dxva, vmr;
  };
  const struct {
    const char* name;
    int32_t type;
    Choice stored;
    const char* extName;
    std::vector<std::string> extList;
    int32_t built;  // the decoder kind the engine built for the new type
    Choice after;
    bool fellBack, rebuilt;
  } cases[] = {
      {"MPEG-2 on the user decoder it built", 2, {decUser, false, false}, "", {}, decUser, {decUser, false, false}, false, false},
      {"MPEG-2 after the engine's own H.264 decoder", 2, {decUser, false, false}, "", {}, decUnified, {decUser, false, false}, false, true},
      {"H.264 on the unified decoder with DxVA", 3, {decUnified, true, false}, "", {}, decUnified, {decUnified, false, true}, true, false},
      {"H.264 on the user decoder, no H.264 name", 3, {decUser, false, true}, "", {"H264 A"}, decUser, {decUnified, false, true}, true, true},
      {"H.264 on the user decoder with its H.264 decoder", 3, {decUser, false, false}, "H264 A", {"H264 A"}, decUser, {decUser, false, false}, false, false},
      {"H.264 named, the engine has no H.264 decoder", 3, {decUser, false, false}, "H264 A", {}, decUnified, {decUnified, false, true}, true, false},
      {"H.264 already on the unified decoder on VMR", 3, {decUnified, false, true}, "", {}, decUnified, {decUnified, false, true}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s_.ints["VideoDecoder"] = c.stored.index;
    s_.ints["UseDxva"] = c.stored.dxva;
    s_.VmrRenderer = c.stored.vmr;
    s_.strings["ExtVDecName"] = c.extName;
    e_->props[0xA000022A] = NameListBlock(c.extList);
    pvr_.DshowFiltersInfoPtr();
    e_->Prop(0xD0000005, std::array<int32_t, 2>{2, c.built});
    vantra::settings::SettingsEnvironment env;
    TOptionCore core(pvr_, s_, env, tables_, main_, Host());
    e_->calls.clear();
    EXPECT_EQ(core.OnVideoStreamType(c.type), c.fellBack);
    EXPECT_EQ(core.VideoStreamType(), c.type);
    const DecoderChoice d = core.DecoderValues();
    EXPECT_EQ(d.VideoDecoderIndex, c.after.index);
    EXPECT_EQ(d.UseDxva, c.after.dxva);
    EXPECT_EQ(d.Vmr, c.after.vmr);
    // The decoder kind always goes to the engine; a rebuild carries the whole choice.
    const auto kinds = [this] {
      std::vector<int32_t> v;
      for (const auto& call : e_->calls)
        if (call.command == pvr::PVR_SET_INFO && call.id == 0xD0000005 && call.payload.size() == 8) {
          int32_t area[2];
          std::memcpy(area, call.payload.data(), 8);
          if (area[0] == 2) v.push_back(area[1]);
        }
      return v;
    }();
    EXPECT_EQ(kinds, std::vector<int32_t>{c.after.index});
    ASSERT_EQ(e_->Count(pvr::PVR_SET_INFO, 0xA000041C), c.rebuilt ? 1u : 0u);
    if (c.rebuilt) {
      const auto& r = std::find_if(e_->calls.begin(), e_->calls.end(), [](const FakeCall& call) { return call.id == 0xA000041C; })->payload;
      int32_t words[4];
      std::memcpy(words, r.data(), 16);
      EXPECT_EQ(words[0], 0);  // apply
      EXPECT_EQ(words[1], c.after.index);
      EXPECT_EQ(r[16], c.after.vmr ? 1 : 0);
      EXPECT_EQ(r[17], c.after.dxva ? 1 : 0);
    }
  }
  // An unknown type is refused: nothing changes, nothing reaches the engine.
  vantra::settings::SettingsEnvironment env;
  TOptionCore core(pvr_, s_, env, tables_, main_, Host());
  e_->calls.clear();
  EXPECT_FALSE(core.OnVideoStreamType(9));
  EXPECT_EQ(core.VideoStreamType(), 2);
  EXPECT_TRUE(e_->calls.empty());
}

// The engine's aspect or crop changed: the settings' aspect ratio within the items offered and
// the crop values within their edits' ranges go to the engine again.
TEST_F(ScanFixture, AspectOrCropEventSendsTheSettingsOwnWithinTheirRanges) {
  e_->setSizes[0xC800000B] = 16;
  const struct {
    int32_t aspect;
    bool panScan;
    std::array<int32_t, 4> crop;  // top, bottom, left, right
    int32_t aspectSent;
    std::array<int32_t, 4> cropSent;
  } cases[] = {
      {2, false, {10, 12, 14, 16}, 2, {10, 12, 14, 16}},
      {4, true, {0, 400, 0, 600}, 4, {0, 400, 0, 600}},
      {4, false, {-5, 9999, 601, -1}, 3, {0, 400, 600, 0}},
      {77, false, {20, 20, 20, 20}, 5, {20, 20, 20, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.aspect);
    s_.ints["AspectRatio"] = c.aspect;
    const char* names[] = {"CroppingTop", "CroppingBottom", "CroppingLeft", "CroppingRight"};
    for (size_t i = 0; i < 4; ++i) s_.ints[names[i]] = c.crop[i];
    const uint32_t bit = 1u << vantra::shell::cap2PanAndScan;
    pvr_.PlayCapabilities = c.panScan ? pvr_.PlayCapabilities | bit : pvr_.PlayCapabilities & ~bit;
    vantra::settings::SettingsEnvironment env;
    TOptionCore core(pvr_, s_, env, tables_, main_, Host());
    e_->calls.clear();
    core.ReapplyAspectAndCrop();
    EXPECT_EQ(e_->Writes(vantra::shell::prop::AspectRatio), std::vector<int32_t>{c.aspectSent});
    EXPECT_EQ(s_.Int("AspectRatio"), c.aspectSent);
    ASSERT_EQ(e_->Count(pvr::PVR_SET_INFO, 0xC800000B), 1u);
    for (const auto& call : e_->calls)
      if (call.id == 0xC800000B) {
        std::array<int32_t, 4> sent;
        std::memcpy(sent.data(), call.payload.data(), 16);
        EXPECT_EQ(sent, c.cropSent);  // the engine's order: top, bottom, left, right
      }
  }
}

// Off digital mode OK shows the analog recording profile's type on the main window's MPEG-type
// indicator (VCD 0, MPEG-1 4, SVCD 1, MPEG-2 5, DVD 2); WMV and AVI have no type, and in
// digital mode the indicator is the stream's own.
TEST_F(ScanFixture, OkShowsTheAnalogRecordingProfilesTypeOffDigitalMode) {
  s_.ints["ChannelScanned"] = 1;
  vantra::settings::SettingsEnvironment env;
  std::vector<int32_t> shown;
  OptionHost host = Host();
  host.showMpegType = [&](int32_t q) { shown.push_back(q); };
  TOptionCore core(pvr_, s_, env, tables_, main_, host);
  struct Case {
    int profile;
    bool digital;
    std::vector<int32_t> expected;
  };
  const Case cases[] = {{profVcd, false, {0}},   {profMpeg1, false, {4}}, {profSvcd, false, {1}},
                        {profMpeg2, false, {5}}, {profDvd, false, {2}},   {profWmv, false, {}},
                        {profAvi, false, {}},    {profDvd, true, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    e_->Prop<uint8_t>(vantra::shell::prop::IsDigitalMode, c.digital ? 1 : 0);
    s_.ints["AnalogRecProfile"] = c.profile;
    shown.clear();
    core.FormShow();
    ASSERT_TRUE(core.Ok());
    EXPECT_EQ(shown, c.expected);
    shown.clear();
    core.SetShowVideoQuality(false);  // the flag changes nothing
    EXPECT_EQ(shown, c.expected);
  }
}

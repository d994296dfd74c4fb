// The binding's converted properties, helper commands and seeking against the stand-in engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "fake_engine_fixture.h"
#include "shell/pvr.h"

using namespace vantra::shell;

namespace {

class PvrPropertiesTest : public FakeEngineFixture {
 protected:
  // The capability word goes in before Activate so that it is there when the binding asks for it.
  // Events are collected and calls logged from after activation, so a test sees just what its own
  // steps cause.
  std::unique_ptr<TPvr> Active(uint32_t caps = 0x06u) {
    e_->Prop<uint32_t>(61, caps);
    auto p = std::make_unique<TPvr>();
    EXPECT_EQ(p->Activate(), 0);
    p->OnPvrEvent = [this](TPvr& s) { events_.push_back(s.PvrEventCode()); };
    e_->calls.clear();
    return p;
  }
  // The payload of the last write of `id`.
  std::vector<uint8_t> LastSet(uint32_t id) const {
    for (auto it = e_->calls.rbegin(); it != e_->calls.rend(); ++it)
      if (it->command == pvr::PVR_SET_INFO && it->id == id) return it->payload;
    return {};
  }
  // Gives -1 when the property was not written or fewer than four bytes were recorded, which
  // matches none of the codes expected here.
  int32_t LastSetWord(uint32_t id) const {
    const auto p = LastSet(id);
    int32_t v = -1;
    if (p.size() >= 4) std::memcpy(&v, p.data(), 4);
    return v;
  }
  std::vector<int32_t> events_;
};

}  // namespace

TEST_F(PvrPropertiesTest, ReadConversionsAndDefaults) {
  auto p = Active();
  struct Case {
    uint32_t id;
    int32_t engine;
    std::function<int32_t(TPvr&)> read;
    int32_t expect;
  };
  // Each row plants a raw engine value and names the converted one. Gain is the byte less 96: 108
  // gives 12, while 200 would give 104, past the top of 12, and reads as 0. For the pause buffer
  // 150 gives 2 and 30 gives 1 rather than 0, which fits sixty to the minute with 1 as the least
  // nonzero result.
  const Case cases[] = {
      {0xC0000002, 17, [](TPvr& t) { return int32_t{t.TvFormat()}; }, formatDVBT},
      {0xC0000002, 16, [](TPvr& t) { return int32_t{t.TvFormat()}; }, formatATSC},
      {0xC0000001, 12, [](TPvr& t) { return int32_t{t.VideoResolution()}; }, res576i},
      {0xC0000001, 10, [](TPvr& t) { return int32_t{t.VideoResolution()}; }, resFullD1},
      {0xC0000004, 14, [](TPvr& t) { return int32_t{t.AudioRate()}; }, audioRate384KHz},
      {0xC0000004, 5, [](TPvr& t) { return int32_t{t.AudioRate()}; }, audioRateAC3},
      {0xC0000012, 4, [](TPvr& t) { return int32_t{t.DiscFormat()}; }, typeMpeg1},
      {0xC0000012, 7, [](TPvr& t) { return int32_t{t.DiscFormat()}; }, typeMpeg2},
      {0xD0000007, 108, [](TPvr& t) { return t.AudioInputGain(); }, 12},
      {0xD0000007, 200, [](TPvr& t) { return t.AudioInputGain(); }, 0},
      {0xA0000F04, 30, [](TPvr& t) { return t.PauseBufferMinutes(); }, 1},
      {0xA0000F04, 0, [](TPvr& t) { return t.PauseBufferMinutes(); }, 0},
      {0xA0000F04, 150, [](TPvr& t) { return t.PauseBufferMinutes(); }, 2},
      {0xC0000014, 11, [](TPvr& t) { return int32_t{t.IsNonTrickableFile()}; }, 1},
      {0xC0000014, 3, [](TPvr& t) { return int32_t{t.IsNonTrickableFile()}; }, 0},
      {0xE0000015, 0x0102, [](TPvr& t) { return int32_t{t.TvMultiSound()}; }, mtsLangA},  // low byte
      {0xC0000005, 1, [](TPvr& t) { return int32_t{t.EncodingMode()}; }, modeVBR},
  };
  for (const auto& c : cases) {
    e_->Prop<int32_t>(c.id, c.engine);
    EXPECT_EQ(c.read(*p), c.expect) << std::hex << c.id << " " << std::dec << c.engine;
  }
  // Unknown to the engine: the stated defaults.
  e_->props.clear();
  // With no entry the fake engine returns success without writing, so these values come from the
  // binding's own defaults.
  EXPECT_EQ(p->StreamLengthKbytes(), 2147483647);
  EXPECT_EQ(p->TunerBandwidth(), 6);
  EXPECT_EQ(p->DigitalDeinterlace(), deinterlaceWeave);
  EXPECT_EQ(p->DiscFormat(), typeMpeg2);  // default 3
  TPvr unbound;
  EXPECT_EQ(unbound.VideoResolution(), resFullD1);
  EXPECT_EQ(unbound.GetAudioStatus30B(), 2);
  EXPECT_EQ(unbound.GetMultiviewPointer(), 0u);
}

TEST_F(PvrPropertiesTest, WritesCarryTheEngineCodesAndEncoderEvents) {
  auto p = Active();
  p->SetAudioInputGain(20);  // outside -96..12: 0 dB, byte 96 for both channels
  EXPECT_EQ(LastSet(0xD0000007)[0], 96);
  EXPECT_EQ(LastSet(0xD0000007)[1], 96);
  p->SetAudioInputGain(-6);
  EXPECT_EQ(LastSet(0xD0000007)[0], 90);
  // The same typeDvd goes out as 10 or 3 depending on this capability bit, so the test sets and
  // clears it around two identical calls.
  p->RecCapabilities |= 1u << cap1DiscFormat;
  p->SetDiscFormat(typeDvd);
  EXPECT_EQ(LastSetWord(0xC0000012), 10);
  p->RecCapabilities &= ~(1u << cap1DiscFormat);
  p->SetDiscFormat(typeDvd);
  EXPECT_EQ(LastSetWord(0xC0000012), 3);
  const std::pair<TTvFormat, int32_t> formats[] = {{formatPAL, 1}, {formatATSC, 16}, {formatDVBS, 18}, {formatDMB, 0}};
  for (auto [f, code] : formats) {
    p->SetTvFormat(f);
    EXPECT_EQ(LastSetWord(0xC0000002), code);
  }
  p->SetVideoResolution(res720p);
  EXPECT_EQ(LastSetWord(0xC0000001), 5);
  // Both resolution setters write the same property, but this one passes the enum value through
  // unchanged where SetVideoResolution translated res720p to 5. It raises no encoder event, so the
  // count below is five and not six.
  p->SetVideoDecoderResolution(res720p);
  EXPECT_EQ(LastSetWord(0xC0000001), res720p);
  EXPECT_EQ(std::count(events_.begin(), events_.end(), kEvEncoder), 5);  // 4 formats + resolution
  p->SetRecTarget(recordDvhs);
  EXPECT_EQ(LastSetWord(37), 2);
  p->SetViewTarget(previewVgaDvhs);
  EXPECT_EQ(LastSetWord(38), 3);
  p->SetScanModulations(vchmod256QAM);
  EXPECT_EQ(LastSetWord(0xA0000511), 4);
  p->SetScanModulations(vchmod8Vsb);
  EXPECT_EQ(LastSetWord(0xA0000511), 1);
  p->SetAudioCompresionMode(false);
  EXPECT_EQ(LastSetWord(0xA0000313), 3);
  p->SetAvPid(0x100, 0x101);
  EXPECT_EQ(LastSetWord(0xE0000004), 8192);
  // The color sits in the second word, so all eight bytes must be recorded; with the default of
  // four it would be lost.
  e_->setSizes[0xA0002003] = 8;
  p->SetTeletextBackColor(0x123456);
  const auto tt = LastSet(0xA0002003);
  ASSERT_EQ(tt.size(), 8u);
  uint32_t words[2];
  std::memcpy(words, tt.data(), 8);
  EXPECT_EQ(words[0], 1u);
  EXPECT_EQ(words[1], 0x123456u);
  // A refused write is kept as the last result.
  e_->script = [](int32_t, int32_t cmd, intptr_t) -> std::optional<int32_t> {
    return cmd == pvr::PVR_SET_INFO ? std::optional<int32_t>(6) : std::nullopt;
  };
  p->SetBrightness(40);
  EXPECT_EQ(p->ErrorCode(), errParam);
}

TEST_F(PvrPropertiesTest, RecordExtensionFollowsModeAndProfile) {
  auto p = Active();
  p->RecCapabilities = 1u << cap1SwEncoder;
  e_->Prop<int32_t>(prop::IsDigitalMode, 1);
  EXPECT_EQ(p->RecExtension(), ".tp");
  p->SetCaptureNativeMpeg(true);
  EXPECT_EQ(p->RecExtension(), ".mpg");
  EXPECT_EQ(LastSetWord(42), ftypePS);
  e_->Prop<int32_t>(prop::IsDigitalMode, 0);
  p->SetAvRecProfile(avProfWMV);
  EXPECT_EQ(p->RecExtension(), ".wmv");
  p->RecCapabilities = 0;  // without a software encoder the kept extension stays
  p->SetFileRecType(ftypeAVI);
  EXPECT_EQ(p->RecExtension(), ".avi");
}

TEST_F(PvrPropertiesTest, FileListsAndNamesAreBounded) {
  auto p = Active(0x06u);
  p->PlayCapabilities |= 1u << cap2MultiFiles;
  // The recorded size covers a four-byte count and two name slots of 256 bytes, which puts the
  // second name at offset 260.
  e_->setSizes[0xC0000019] = 4 + 2 * 256;
  // One file over 256 is too many, and a name of 256 characters leaves no room for its terminator
  // in a 256-byte slot. Both are refused before a write goes out, hence the count of zero.
  EXPECT_FALSE(p->PlaybackMultiFiles(std::vector<std::string>(257, "a.ts")));
  EXPECT_FALSE(p->PlaybackMultiFiles({"a.ts", std::string(256, 'b')}));
  EXPECT_EQ(e_->Count(pvr::PVR_SET_INFO, 0xC0000019), 0u);
  ASSERT_TRUE(p->PlaybackMultiFiles({"a.ts", "b.ts"}));
  const auto list = LastSet(0xC0000019);
  ASSERT_EQ(list.size(), 4u + 512u);
  EXPECT_EQ(list[0], 2);
  EXPECT_STREQ(reinterpret_cast<const char*>(&list[4 + 256]), "b.ts");
  EXPECT_FALSE(p->SetPauseFileName(std::string(300, 'x')));
  EXPECT_FALSE(p->StillCapture(std::string(256, 'x')));
  ASSERT_TRUE(p->StartRecord("rec.tp"));
  EXPECT_EQ(p->RecFileName(), "rec.tp");
}

TEST_F(PvrPropertiesTest, StopRecordKeepsPlaybackWhilePlayingAndRecording) {
  auto p = Active();
  e_->motion = 3;  // live playing and recording
  // While motion is 3 the recording is ended by a property write, which makes the fake engine drop
  // to 1, live play without recording. At motion 4 there is no playback to keep, so there the
  // binding sends a full stop.
  p->StopRecord();
  EXPECT_EQ(e_->Count(pvr::PVR_SET_INFO, 0xC0000017), 1u);
  EXPECT_EQ(e_->Count(pvr::PVR_STOP), 0u);
  e_->motion = 4;  // recording only
  p->StopRecord();
  EXPECT_EQ(e_->Count(pvr::PVR_STOP), 1u);
}

TEST_F(PvrPropertiesTest, PausedSeekStopsThePictureOnALaterTick) {
  auto p = Active();
  e_->Prop<int32_t>(prop::StreamLength, 600000);
  e_->Prop<int32_t>(prop::StreamPosition, 10000);
  e_->motion = 2;  // file playing
  e_->setSizes[prop::StreamPosition] = 8;
  // The setters take seconds and the property holds milliseconds, so 100 is written as 100000
  // against a length of 600000.
  p->SetPausedStreamPosition(100);
  EXPECT_EQ(LastSetWord(prop::StreamPosition), 100000);
  EXPECT_EQ(e_->Count(pvr::PVR_PAUSE), 0u);
  EXPECT_FALSE(p->IsPositionPaused());
  p->SetPausedStreamPosition(200);  // busy: ignored
  EXPECT_EQ(LastSetWord(prop::StreamPosition), 100000);
  // The seek returns before the pause is sent; a later poll, with the clock 100 ms on, sends it
  // and marks the position as paused.
  clock_.advance_ms(100);
  p->PollTimer();
  EXPECT_EQ(e_->Count(pvr::PVR_PAUSE), 1u);
  EXPECT_TRUE(p->IsPositionPaused());
  // A target beyond the end is clamped to the length.
  p->SetStreamPosition(5000);
  EXPECT_EQ(LastSetWord(prop::StreamPosition), 600000);
  EXPECT_FALSE(p->IsPositionPaused());
}

TEST_F(PvrPropertiesTest, InformationBlocksAreClearedAndOwned) {
  auto p = Active();
  std::vector<uint8_t> mixer(1028, 0);
  mixer[1027] = 9;
  e_->props[0xC000001B] = mixer;
  auto b = p->MixerInfoPtr();
  ASSERT_EQ(b.size(), 1028u);
  EXPECT_EQ(b[1027], 9);
  e_->props.erase(0xC000001B);
  EXPECT_EQ(p->MixerInfoPtr()[1027], 0);  // cleared before each read
  EXPECT_EQ(p->DshowFiltersInfoPtr().size(), 25612u);
  EXPECT_EQ(p->ExtVDecListPtr().size(), 25612u);
}

TEST(PvrDevices, ListIsReadBoundedAndSearchedByProductAndUnit) {
  // The block is an 8-byte header, starting with the count, and 16 records of 32 bytes: 8 + 16 *
  // 32 = 520. Within a record the unit is at 4, the product at 8, the in-use flag at 20 and the
  // present flag at 24.
  std::vector<uint8_t> block(520, 0);
  const auto put = [&](size_t at, int32_t v) { std::memcpy(&block[at], &v, 4); };
  put(0, 3);
  const int32_t devices[3][2] = {{10, 0x88}, {11, 0x99}, {12, 0x88}};  // unit, product
  for (int i = 0; i < 3; ++i) {
    put(8 + 32 * i + 4, devices[i][0]);
    put(8 + 32 * i + 8, devices[i][1]);
  }
  put(8 + 32 * 1 + 20, 1);  // in use
  put(8 + 32 * 2 + 24, 1);  // present
  const auto list = ReadDeviceList(block);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].uiNumber, 12);
  EXPECT_TRUE(list[1].inUse);
  EXPECT_FALSE(list[1].present);
  EXPECT_TRUE(list[2].present);
  EXPECT_FALSE(list[2].inUse);
  struct Case {
    int32_t pid, uid;
    int index;
  };
  // A device matching both product and unit wins (0x88, 12 gives 2). Failing that the first device
  // of the product is taken (0x99, 99 gives 1), then one matching the unit alone (0x77, 11 gives
  // 1), then index 0. A product of -1 gives 0 even though unit 11 is in the list.
  const Case cases[] = {{-1, 11, 0}, {0x88, -1, 0}, {0x88, 12, 2}, {0x99, 99, 1}, {0x77, -1, 0}, {0x77, 11, 1}};
  for (const auto& c : cases) EXPECT_EQ(FindDevice(list, c.pid, c.uid), c.index) << c.pid << " " << c.uid;
  // A count past the table or a short block reads only what is there.
  put(0, 1000);
  EXPECT_EQ(ReadDeviceList(block).size(), 16u);
  EXPECT_EQ(ReadDeviceList(std::span<const uint8_t>(block).first(50)).size(), 1u);
  EXPECT_TRUE(ReadDeviceList(std::span<const uint8_t>(block).first(4)).empty());
}

TEST_F(PvrPropertiesTest, QualityPresetAppliesItsValuesInOrder) {
  e_->Prop<int32_t>(prop::IsUsb, 1);
  auto p = Active();
  p->SetMasterQuality(qualHigh);
  std::vector<uint32_t> order;
  for (const auto& c : e_->calls)
    if (c.command == pvr::PVR_SET_INFO) order.push_back(c.id);
  EXPECT_EQ(order, (std::vector<uint32_t>{0xC0000005, 0xC0000007, 0xC0000004, 0xC0000012, 0xC0000006, 0xC0000003,
                                          0xC0000001, 42}));
  EXPECT_EQ(LastSetWord(0xC0000006), 6000);  // USB
  EXPECT_EQ(LastSetWord(0xC0000004), audioRate192KHz);
  EXPECT_EQ(LastSetWord(0xC0000003), sample48K);
  EXPECT_EQ(LastSetWord(42), ftypePS);
  EXPECT_EQ(p->EncEventCode(), encEventMasterQuality);
  EXPECT_EQ(p->MasterQuality, qualHigh);
}

TEST_F(PvrPropertiesTest, EncoderSettingsFromTheEncodersReport) {
  auto p = Active();
  struct Case {
    uint32_t rec;
    std::array<int32_t, 5> video;  // width, height, bit/s, frame rate x 100, kind
    int32_t audioBits;
    TEncoderSettings want;
  };
  const uint32_t hw = 1u << cap1HwEncoder, sw = 1u << cap1SwEncoder;
  // The frame rate picks the standard (2997 NTSC, 2500 PAL) and bit/s are divided by 1000, so
  // 1150000 gives 1150. With the hardware encoder, kind 0 is SVCD at width 480 and DVD at 720, and
  // kind 1 is VCD; with the software one, kind 1 is MPEG-1. Kind 2 is DivX in both.
  const Case cases[] = {
      {hw, {480, 480, 2400000, 2997, 0}, 224000, {formatNTSC, qualSvcd, res66percentD1, 2400, audioRate224Khz}},
      {hw, {720, 576, 6000000, 2500, 0}, 192000, {formatPAL, qualDvd, resFullD1, 6000, audioRate192KHz}},
      {hw, {352, 240, 1150000, 2997, 1}, 224000, {formatNTSC, qualVcd, resQuarterD1, 1150, audioRate224Khz}},
      {hw, {720, 576, 0, 2500, 2}, 384000, {formatPAL, qualDivx, resFullD1, 0, audioRate384KHz}},
      {sw, {960, 540, 3000000, 2997, 2}, 0, {formatNTSC, qualDivx, res960x540, 3000, audioRateNone}},
      {sw, {640, 480, 2000000, 2997, 1}, 0, {formatNTSC, qualMpeg1, resAnaD1, 2000, audioRateNone}},
  };
  for (const auto& c : cases) {
    p->RecCapabilities = c.rec;
    e_->Prop(31, c.video);
    std::array<int32_t, 4> audio{0, 0, c.audioBits, 0};
    e_->Prop(34, audio);
    TEncoderSettings got;
    got.quality = qualStandard;
    got.resolution = resFullD1;
    p->GetEncoderSettings(got);
    EXPECT_EQ(got.tvFormat, c.want.tvFormat) << c.video[0];
    EXPECT_EQ(got.quality, c.want.quality) << c.video[0];
    EXPECT_EQ(got.resolution, c.want.resolution) << c.video[0];
    EXPECT_EQ(got.videoKbps, c.want.videoKbps) << c.video[0];
    EXPECT_EQ(got.audioRate, c.want.audioRate) << c.video[0];
  }
}

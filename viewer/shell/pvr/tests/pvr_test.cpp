// The engine binding against the stand-in engine library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "vantra/testing.h"
#include "fake_engine_fixture.h"
#include "shell/pvr.h"
#include "win/clock.h"
#include "win/module.h"

using namespace vantra::shell;
namespace fs = std::filesystem;

namespace {

class PvrTest : public FakeEngineFixture {
 protected:
  // An active binding with events counted by code.
  std::unique_ptr<TPvr> Active() {
    // Handlers are attached after activation, so events raised while activating are not counted.
    // The call log is not cleared, though: command counts also take in what activation sent unless
    // the test clears the log itself.
    auto p = std::make_unique<TPvr>();
    EXPECT_EQ(p->Activate(), 0);
    p->OnPvrEvent = [this](TPvr& s) { events_.push_back(s.PvrEventCode()); };
    // Packs channel and code into one number, channel 7 with code c as 7000 + c, so the code comes
    // back as the remainder by 1000 as long as it is below 1000.
    p->OnScanEvent = [this](TPvr& s) { scan_.push_back(s.CurrentScanningChannel() * 1000 + s.ScanEventCode()); };
    return p;
  }
  size_t Seen(int32_t code) const { return static_cast<size_t>(std::count(events_.begin(), events_.end(), code)); }

  std::vector<int32_t> events_, scan_;
};

}  // namespace

TEST(PvrLoad, MissingLibraryAndMissingEntry) {
  vantra::testing::TempDir empty;
  {
    // The folder list is replaced for this block alone, so the empty folder no longer applies when
    // the second half points the search at a library without the entry.
    win::Seam<std::vector<fs::path>()>::Scoped f(win::seams::module_folders(),
                                                  [&] { return std::vector<fs::path>{empty.path()}; });
    TPvr p;
    try {
      p.Activate();
      FAIL();
    } catch (const EDLLLoadError& e) {
      EXPECT_STREQ(e.what(), "Unable to load PVR/MPEG interface Lumacast2.Dll");
    }
    EXPECT_FALSE(p.IsAlive());
  }
  win::Seam<std::vector<fs::path>()>::Scoped f(win::seams::module_folders(),
                                                [] { return std::vector<fs::path>{FAKE_NOENTRY_DIR}; });
  TPvr p;
  try {
    p.Activate();
    FAIL();
  } catch (const EDLLLoadError& e) {
    EXPECT_STREQ(e.what(), "Unable to find _IPvrHandler2@12 in the OskaHdtv2.Dll");
  }
}

TEST(PvrErrors, ResultMapping) {
  // Small results pass through unchanged. In the 0xC0000000 group the low part is added to 22 (3
  // gives 25), in the 0xC0010000 group to 42 (2 gives 44).
  const std::pair<uint32_t, int32_t> cases[] = {{0, 0},           {6, 6},           {0xC0000003u, 25},
                                                {0xC0010002u, 44}, {0xC0000000u, 22}, {0xC0010004u, 46}};
  for (auto [r, o] : cases) EXPECT_EQ(MapErrorCode(r), o) << std::hex << r;
}

TEST(PvrUnbound, GettersGiveDefaultsAndSettersCallNothing) {
  TPvr p;
  EXPECT_FALSE(p.IsAlive());
  EXPECT_EQ(p.Source(), sourceTuner);
  EXPECT_EQ(p.Motion(), motionStop);
  EXPECT_EQ(p.Channel(), 0);
  EXPECT_EQ(p.Event(), -1);
  EXPECT_EQ(p.CallHandler(2027, 0), 0u);
  EXPECT_EQ(p.Capabilities(), 0u);
  EXPECT_EQ(p.PollInterval(), 0u);
  // Position i stands for channel i + 1, so the default marks here are channels 6, 7, 9, 11 and
  // 13.
  EXPECT_EQ(p.StationMarks(0).substr(0, 13), "0000011010101");
  EXPECT_EQ(p.StationMarks(2).substr(13, 5), "11111");
  int32_t changes = 0;
  p.OnPvrEvent = [&](TPvr& s) { changes += s.PvrEventCode() == kEvChannel; };
  p.SetChannel(5008);
  EXPECT_EQ(changes, 1);
  p.Play();
  p.SetVideoRect(0, 0, 10, 10);
}

TEST_F(PvrTest, CreateRecordInstanceAndRefusal) {
  // PVR_CREATE goes out with index 0, before an instance is known; the 3 answered here is the
  // index the later calls must carry.
  e_->instance = 3;
  e_->Prop<uint32_t>(61, 0x02u << 16 | 0x06u);  // digital, analog tuners; PVR/HDR
  {
    TPvr p;
    p.Oem = oemPellwickUsb;
    p.IsDependent = true;
    p.SetChannel2Go(5011);
    ASSERT_EQ(p.Activate(), 0);
    ASSERT_FALSE(e_->calls.empty());
    EXPECT_EQ(e_->calls[0].command, pvr::PVR_CREATE);
    EXPECT_EQ(e_->calls[0].index, 0);
    p.CallHandler(pvr::PVR_PLAY, 0);
    EXPECT_EQ(e_->calls.back().index, 3);
    EXPECT_EQ(p.PollInterval(), 1000u);
    EXPECT_TRUE(p.HasPlay(cap2DtvTuner));
    EXPECT_TRUE(p.HasPlay(cap2AtvTuner));
    EXPECT_TRUE(p.HasPlay(cap2PvrOrHdr));
    EXPECT_EQ(p.MaxKbps(), 8000);
  }
  EXPECT_EQ(e_->Count(pvr::PVR_DESTROY), 1u);
  e_->Reset();
  // Answers creation with 0xC0000003, which the mapping turns into 25, and lets other commands
  // through. A fresh object asks with 3 in the upper half of the create word, and after the
  // refusal its poll interval stays 0.
  e_->script = [](int32_t, int32_t cmd, intptr_t param) -> std::optional<int32_t> {
    if (cmd != pvr::PVR_CREATE) return std::nullopt;
    const auto* r = reinterpret_cast<const pvr::PvrCreateRecord*>(param);
    EXPECT_EQ(r->createWord, 0u + (3u << 16));
    return static_cast<int32_t>(0xC0000003u);
  };
  TPvr p;
  EXPECT_EQ(p.Activate(), errQueryFilterInterfaceFailed);
  EXPECT_EQ(p.PollInterval(), 0u);
}

TEST_F(PvrTest, EventsCarryTheDeviceIndexAndTheQueueDrains) {
  e_->Prop<uint32_t>(61, 0x04u);  // analog tuner
  auto p = Active();
  e_->Prop<int32_t>(prop::DeviceIndex, 1);
  e_->channel = 3;
  p->SetChannel(7);
  // 65795 is 65536 + 259: the device index 1 sits above the low 16 bits and the event code within
  // them.
  EXPECT_EQ(Seen(65795), 1u);
  e_->events = {{0xBAD1, 1, 2}, {0xBAD8, 3, 4}};
  std::vector<std::tuple<HWND, UINT>> posted;
  e_->post = [&](HWND w, UINT m, WPARAM, LPARAM) { posted.emplace_back(w, m); };
  p->SetNotifyWindow(reinterpret_cast<HWND>(0x1234));
  e_->Post(3024, 0, 0);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(std::get<0>(posted[0]), reinterpret_cast<HWND>(0x1234));
  std::vector<int32_t> codes;
  // Reads until -1, the code the fake engine gives for an empty queue, so both events must come
  // out in the order they were queued.
  for (int32_t c; (c = p->Event()) != -1;) codes.push_back(c);
  EXPECT_EQ(codes, (std::vector<int32_t>{0xBAD1, 0xBAD8}));
  int32_t a, b;
  // The fake engine fills in just the code when the queue is empty, so a zero shows the parameters
  // were cleared and not kept from the last event, whose first was 3.
  p->GetDshowEventParam(a, b);
  EXPECT_EQ(a, 0);  // the last read was the empty queue
}

TEST_F(PvrTest, ChannelChangeSendsOnlyWhatDiffers) {
  e_->Prop<uint32_t>(61, 0x06u);
  auto p = Active();
  // 5008 is carried on channel 8, where the engine already is, so no tune is sent, but listeners
  // still get their event.
  e_->channel = 8;
  p->SetChannel2Go(5009);
  p->SetChannel(5008);
  EXPECT_EQ(e_->Count(pvr::PVR_SET_CHANNEL), 0u);
  EXPECT_EQ(Seen(kEvChannel), 1u);
  // Analog to digital: three encoder events and a tuner-mode switch after a stop.
  p->SetChannel(11);
  events_.clear();
  e_->calls.clear();
  p->SetChannel(5012);
  EXPECT_EQ(Seen(kEvChannel), 1u);
  EXPECT_EQ(Seen(kEvEncoder), 3u);
  EXPECT_EQ(Seen(kEvTunerMode), 1u);
  EXPECT_EQ(e_->Count(pvr::PVR_STOP), 1u);
  ASSERT_EQ(e_->Count(pvr::PVR_SET_CHANNEL), 1u);
  EXPECT_EQ(e_->channel, 12u);
}

// The first tune of a viewer started on a stored channel (handed over before activation, as
// the viewer's start does) on an analog and digital device: the engine, which starts analog,
// is told the digital mode before the channel, so that a recording without a prior play runs
// digital. An analog start channel leaves the mode alone.
TEST_F(PvrTest, FirstTuneOfAStoredChannelSetsTheTunerModeOfItsKind) {
  struct Case {
    int32_t code;
    std::vector<int32_t> modes;  // TunerMode values sent
    uint32_t rf;
  } cases[] = {{5008, {tmodeATSC}, 8}, {8, {}, 8}, {7012, {tmodeATSC}, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    e_->Reset();
    e_->Prop<uint32_t>(61, 0x06u);  // analog and digital tuners
    TPvr p;
    p.SetChannel2Go(c.code);
    ASSERT_EQ(p.Activate(), 0);
    e_->calls.clear();
    p.SetChannel(c.code);
    std::vector<int32_t> modes;
    // Positions in the call log, kept because the final state of the fake engine would not show
    // which call came first.
    size_t modeAt = 0, tuneAt = 0;
    for (size_t i = 0; i < e_->calls.size(); ++i) {
      const FakeCall& call = e_->calls[i];
      if (call.command == pvr::PVR_SET_INFO && call.id == prop::TunerMode && call.payload.size() >= 4) {
        int32_t v;
        std::memcpy(&v, call.payload.data(), 4);
        modes.push_back(v);
        modeAt = i;
      }
      if (call.command == pvr::PVR_SET_CHANNEL) tuneAt = i;
    }
    EXPECT_EQ(modes, c.modes);
    EXPECT_EQ(e_->channel, c.rf);
    if (!modes.empty()) {
      EXPECT_LT(modeAt, tuneAt) << "the mode goes before the channel";
    }
    EXPECT_EQ(p.IsDTV(), !c.modes.empty());
  }
}

TEST_F(PvrTest, PropertiesAndConversions) {
  auto p = Active();
  // A zero rate is replaced by 2400000; a reported rate is divided by 1000, so 19392000 reads as
  // 19392.
  e_->Prop<uint32_t>(prop::BytesPerSecond, 0);
  EXPECT_EQ(p->BytesPerSecond(), 2400000u);
  e_->Prop<uint32_t>(prop::BytesPerSecond, 19392000);
  EXPECT_EQ(p->BytesPerSecond(), 19392u);
  const std::pair<const char*, const char*> serials[] = {{"12345", "12345"}, {"12A45", "0"}, {"", "0"}};
  for (auto [in, out] : serials) {
    std::array<char, 20> s{};
    std::strncpy(s.data(), in, 19);
    e_->Prop(prop::SerialNumber, s);
    EXPECT_EQ(p->SerialNumber(), out);
  }
  // All 20 bytes are digits with no terminator, so the read has to stop at the field's end by its
  // own bound.
  std::array<char, 20> unterminated;
  unterminated.fill('7');
  e_->Prop(prop::SerialNumber, unterminated);
  EXPECT_EQ(p->SerialNumber(), std::string(20, '7'));
  e_->Prop<int32_t>(prop::MinChannel, 0);
  EXPECT_EQ(p->MinChannel(), 1);
  p->SetCountryCode(1);
  e_->Prop<int32_t>(prop::MaxChannel, 158);
  EXPECT_EQ(p->MaxChannel(), 136);
  // A file name past 255 bytes is refused; 255 fits.
  EXPECT_FALSE(p->PlayFile(std::string(256, 'a')));
  EXPECT_TRUE(p->PlayFile(std::string(255, 'a')));
  EXPECT_EQ(e_->Count(pvr::PVR_PLAY_FILE), 1u);
}

TEST_F(PvrTest, VolumeAspectAndRate) {
  e_->Prop<uint32_t>(61, 0x04u);
  auto p = Active();
  p->SetVolume(9);
  p->SetMute(true);
  p->SetVolume(7);  // muted: 0 is sent
  std::vector<int32_t> volumes;
  for (const auto& c : e_->calls)
    if (c.command == pvr::PVR_SET_INFO && c.id == prop::Volume) volumes.push_back(c.payload[0]);
  EXPECT_EQ(volumes, (std::vector<int32_t>{9, 0}));
  // 0x82 is 0x80 + 2; the high bit is left out of what the engine gets, which is 2.
  p->SetAspectRatio(0x82);
  EXPECT_EQ(Seen(kEvAspect), 1u);
  for (const auto& c : e_->calls) {
    if (c.command == pvr::PVR_SET_INFO && c.id == prop::AspectRatio) {
      EXPECT_EQ(c.payload.at(0), 2);
    }
  }
  EXPECT_EQ(p->GetWindowSizes()[1], (std::pair<int32_t, int32_t>{960, 540}));  // 16:9 stays
  p->SetAspectRatio(5);
  EXPECT_EQ(p->GetWindowSizes()[5], (std::pair<int32_t, int32_t>{1920, 1200}));
  p->SetAspectRatio(1);
  e_->motion = 1;
  p->RefreshMotion();
  EXPECT_EQ(p->GetWindowSizes()[0], (std::pair<int32_t, int32_t>{320, 240}));  // live analog
  p->SetRate(2000);  // live analog tuner: no rate
  EXPECT_EQ(e_->Count(pvr::PVR_SET_RATE), 0u);
  e_->Prop<int32_t>(prop::Source, 3);
  p->SetRate(2000);
  EXPECT_EQ(e_->Count(pvr::PVR_SET_RATE), 1u);
}

TEST_F(PvrTest, DiseqcPortIsSentTwiceAHundredMillisecondsApart) {
  e_->setSizes[prop::DiseqcInfo] = 24;
  auto p = Active();
  // The second send is due at exactly 100 ms: a poll at 99 must not repeat it, one at 100 must.
  p->SetDiseqcPort(1, 1, 0);
  ASSERT_EQ(e_->Count(pvr::PVR_SET_INFO, prop::DiseqcInfo), 1u);
  clock_.advance_ms(99);
  p->PollTimer();
  EXPECT_EQ(e_->Count(pvr::PVR_SET_INFO, prop::DiseqcInfo), 1u);
  clock_.advance_ms(1);
  p->PollTimer();
  ASSERT_EQ(e_->Count(pvr::PVR_SET_INFO, prop::DiseqcInfo), 2u);
  for (const auto& c : e_->calls) {
    if (c.id != prop::DiseqcInfo) continue;
    // Byte 4 is the length of the command that starts at byte 8. Its last byte fits 0xF0 + 1 * 4 +
    // 1 * 2 + 0 = 0xF6 for the arguments 1, 1, 0.
    EXPECT_EQ(c.payload[4], 4);
    EXPECT_EQ((std::vector<uint8_t>(c.payload.begin() + 8, c.payload.begin() + 12)),
              (std::vector<uint8_t>{0xE0, 0x10, 0x38, 0xF6}));
  }
}

TEST_F(PvrTest, PollRaisesStreamLimitDiskAndRate) {
  auto p = Active();
  e_->motion = 1;
  p->RefreshMotion();
  ASSERT_TRUE(p->IsLive());
  e_->Prop<int32_t>(prop::StreamLength, 5000);
  e_->Prop<uint32_t>(prop::RecLimitReached, 1);
  e_->Prop<uint32_t>(prop::DiskFreeKBytes, 100);
  e_->rate = 2000;
  // Six polls with unchanged state tell repeated events from single ones: the record limit is
  // raised on each poll, the others once.
  for (int i = 0; i < 6; ++i) p->PollTimer();
  EXPECT_EQ(Seen(kEvStream), 1u);
  EXPECT_EQ(Seen(kEvRecordLimit), 6u);
  EXPECT_EQ(Seen(kEvDiskLow), 1u);  // once while live
  EXPECT_EQ(Seen(kEvRate), 1u);
}

TEST_F(PvrTest, ScanRaisesOneEventPerChannelAndWaitsForDigitalTables) {
  e_->Prop<int32_t>(prop::MinChannel, 2);
  e_->Prop<int32_t>(prop::MaxChannel, 69);
  e_->locks[7] = 40;               // analog lock
  e_->locks[9] = 0x10000 | 50;     // digital lock: table wait
  auto p = Active();
  p->SetScanNow(true);
  EXPECT_EQ(p->PollInterval(), 50u);
  int ticks = 0;
  // The cap keeps a scan that does not end from hanging the test. The digital lock alone takes 70
  // * 100 ms = 7 s, or 140 ticks of 50 ms, well inside 1000.
  while (p->ScanNow() && ticks < 1000) {
    clock_.advance_ms(50);
    p->PollTimer();
    ++ticks;
  }
  ASSERT_FALSE(p->ScanNow());
  size_t tried = 0, finished = 0;
  for (int32_t s : scan_) (s % 1000 == kScanChannelTried ? tried : finished) += 1;
  EXPECT_EQ(tried, 68u);
  EXPECT_EQ(finished, 1u);
  EXPECT_EQ(p->FoundChannels(), 2);
  const std::string marks = p->StationMarks(0);
  EXPECT_EQ(marks[6], '1');
  EXPECT_EQ(marks[8], '1');
  EXPECT_EQ(marks[5], '0');  // a default mark not found again is cleared
  // The digital lock held the scan for its 70 rounds of 100 ms (no table arrived).
  EXPECT_EQ(e_->Count(pvr::PVR_GET_INFO, prop::VirtualChannelInfo), 70u);
  EXPECT_EQ(p->PollInterval(), 1000u);
}

TEST(PvrTables, CompactionReadsBoundedBlocks) {
  vantra::psi::VirtualChannelBlock raw{};
  raw.count = 250;  // more than the block holds
  // One of the three survives: the second has minor 0 and the third program number 0xFFFF, and
  // both are dropped. Name bytes are filled to the end, so the copy must cut to 39 characters to
  // fit its terminator.
  for (int i = 0; i < 3; ++i) {
    auto& e = raw.entries[i];
    std::memset(e.name, 'x', sizeof e.name);  // unterminated
    e.major = 1;
    e.minor = i == 1 ? 0 : static_cast<uint16_t>(i + 1);
    e.program_number = i == 2 ? 0xFFFF : 100;
    e.service_type = 17;
  }
  raw.transport_stream_id = 0x1234;
  std::vector<uint8_t> bytes(sizeof raw);
  std::memcpy(bytes.data(), &raw, sizeof raw);
  vantra::psi::VirtualChannelBlock out;
  TPvr::CompactVirtualChannels(bytes, out);
  EXPECT_EQ(out.count, 1u);
  EXPECT_EQ(std::strlen(out.entries[0].name), 39u);
  EXPECT_EQ(out.transport_stream_id, 0x1234);
  EXPECT_TRUE(TPvr::IsChannelTableComplete(out));
  EXPECT_TRUE(TPvr::SameChannelTable(out, out));
  // Reuses the filled block, so a count of 0 shows that too short an input also clears the old
  // result.
  TPvr::CompactVirtualChannels(std::span<const uint8_t>(bytes.data(), 100), out);  // short block
  EXPECT_EQ(out.count, 0u);
  EXPECT_FALSE(TPvr::IsChannelTableComplete(out));
}

TEST(PvrPresets, TablesAndCapacity) {
  TPvr p;  // the USB table until an engine says otherwise
  TQualityPreset q;
  // Set beforehand to show that a preset leaves the TV format as it was.
  q.tvFormat = formatPAL;
  p.GetQualityPreset(qualHigh, q);
  EXPECT_EQ(q.videoKbps, 6000);
  EXPECT_EQ(q.tvFormat, formatPAL);
  p.GetQualityPreset(qualMpeg1, q);
  EXPECT_EQ(q.videoKbps, 2000);
  EXPECT_EQ(q.audioRate, audioRate224Khz);
  EXPECT_EQ(PciPresets()[qualHigh].videoKbps, 8000);
  // DVD row at 5000 kbit/s with 384 kbit/s audio (ordinal 14, past the seven codec rows).
  const int64_t bps = (5000 * 1024 + 384 * 1024) / 8;
  EXPECT_EQ(p.GetRecordCapacitySeconds(qualDvd, audioRate384KHz), int64_t{4066} * (1 << 20) / bps * 105 / 100);
}

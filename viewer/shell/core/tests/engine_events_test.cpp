// Engine errors, stream events and channel blocks as the viewer reads them.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_engine_fixture.h"
#include "shell/engine_events.h"
#include "shell/shell_core.h"
#include "vantra/testing.h"

using namespace vantra::shell;

// Checks how the viewer turns engine codes into error reports, resolutions and channel decisions,
// and how the shell core reacts to engine events. The first tests call plain functions. The later
// ones use a fixture in which a fake engine supplies events and properties, the core handles them,
// and the effects are read back from the engine's call log and from a recording host.
TEST(EngineEvents, ErrorTexts) {
  // The decoder detail is appended straight after the main text with no space; a detail of 0 adds
  // nothing, as the next check shows.
  EXPECT_EQ(ComposeEngineError(18, 7, false).text, "EP18: Decoder rendering failed.CODE-07: MPEG video decoder not found");
  EXPECT_EQ(ComposeEngineError(25, 0, true).text,
            "EP25: Hardware error - Query filter interface failed.\n\nReset the VantraHDTV, or reboot the PC.");
  EXPECT_EQ(ComposeEngineError(25, 0, false).text,
            "EP25: Hardware error - Query filter interface failed.\n\nPlease reboot the PC.");
  EXPECT_TRUE(ComposeEngineError(7, 0, false).terminate);
  // This code reports through its flag alone, so an empty text doesn't mean that nothing happened.
  const ErrorReport overlay = ComposeEngineError(41, 0, false);
  EXPECT_TRUE(overlay.text.empty());
  EXPECT_TRUE(overlay.overlayFailed);
  EXPECT_EQ(EngineErrorText(45), "");
  EXPECT_EQ(EngineErrorText(200), "");
  EXPECT_EQ(DecoderDetailText(17), "");
  EXPECT_EQ(DecoderDetailText(-1), "");
}

TEST(EngineEvents, VideoStreamResolutions) {
  // The height travels in the upper 16 bits of the word, hence the shift by 16 in the call. 1088
  // is 1080 rounded up to whole 16-line macroblocks, and it maps to res1080i even when marked
  // progressive. An unlisted height such as 540 gives no resolution.
  const struct {
    int height, progressive;
    std::optional<TResolution> r;
  } cases[] = {{480, 1, res480p}, {480, 0, res480i}, {576, 0, res576i}, {720, 1, res720p},
               {1080, 0, res1080i}, {1088, 1, res1080i}, {540, 0, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ResolutionForVideoStream(c.height << 16, c.progressive), c.r) << c.height;
}

TEST(EngineEvents, UsableChannelBlocksAndVolumes) {
  VirtualChannelBlock b;
  // Zeroing gives a count of 0, so the first check covers an empty block.
  std::memset(&b, 0, sizeof b);
  EXPECT_FALSE(HasUsableVirtualChannel(b));
  b.count = 1;
  std::strcpy(b.entries[0].name, "One");
  b.entries[0].service_type = 16;
  EXPECT_FALSE(HasUsableVirtualChannel(b));
  b.entries[0].service_type = 17;
  EXPECT_TRUE(HasUsableVirtualChannel(b));
  b.count = 1000;  // a count past the block
  EXPECT_FALSE(HasUsableVirtualChannel(b));
  vantra::testing::TempHome home;
  EXPECT_TRUE(SameVolume(home.path().string(), (home.path() / ".").string()));
  // A path that doesn't exist counts as a different volume.
  EXPECT_FALSE(SameVolume(home.path().string(), "/no/such/folder"));
}

namespace {

// Counts or stores what the core asks of its host. The folders and second fields work the other
// way: a test sets them and the core reads them as answers.
struct EventHost : IShellHost {
  std::vector<std::string> messages;
  int stops = 0, lives = 0, second = 0, monitorRefreshes = 0;
  std::pair<std::string, std::string> folders;
  void ShowMessage(const std::string& t) override { messages.push_back(t); }
  void RefreshForMonitor() override { ++monitorRefreshes; }
  void StopMainRecording() override { ++stops; }
  void ReturnToLive() override { ++lives; }
  std::pair<std::string, std::string> PauseAndRecordFolders() override { return folders; }
  bool SecondLanguage() override { return second != 0; }
};

class EngineReactionsTest : public FakeEngineFixture {
 protected:
  void SetUp() override {
    FakeEngineFixture::SetUp();
    e_->Prop<uint32_t>(61, 0x06u);
    ASSERT_EQ(pvr_.Activate(), 0);
    // Activation makes engine calls of its own; clearing them lets each test count from zero.
    e_->calls.clear();
  }
  size_t PidWrites() const { return e_->Count(pvr::PVR_SET_INFO, 0xE0000004); }
  TPvr pvr_;
  TChManager tv_;
  EventHost host_;
  // Declared last because it is built from the three members above, which must exist first and
  // outlive it.
  TShellCore core_{pvr_, tv_, host_};
};

}  // namespace

TEST_F(EngineReactionsTest, AudioOnlyPidPairsAreAppliedWhenThePictureComesOrGoes) {
  // The low half of the first argument is the event code and the high half the device number. The
  // second argument holds the video PID in its high half and the audio PID in its low half, so
  // 0x0101 alone means no video.
  core_.OnPvrDllEvent(0xBAD3, 0x0100 << 16 | 0x0101);  // video and audio: the first pair sets the state
  EXPECT_EQ(PidWrites(), 0u);
  core_.OnPvrDllEvent(0xBAD3, 0x0101);  // audio only after video: applied
  EXPECT_EQ(PidWrites(), 1u);
  EXPECT_EQ(core_.AudioOnlyState(), 1);
  core_.OnPvrDllEvent(0xBAD3, 0x0101);  // the same again: not applied
  EXPECT_EQ(PidWrites(), 1u);
  EXPECT_EQ(host_.monitorRefreshes, 0);
  host_.second = 1;                     // unless the second language is chosen
  core_.OnPvrDllEvent(0xBAD3, 0x0101);
  EXPECT_EQ(PidWrites(), 2u);
  core_.OnPvrDllEvent(1u << 16 | 0xBAD3, 0x0200 << 16 | 0x0201);  // device 1: ignored
  EXPECT_EQ(PidWrites(), 2u);
  // The picture back after the radio programme: its decoder is set up for the window's monitor.
  core_.OnPvrDllEvent(0xBAD3, 0x0100 << 16 | 0x0101);
  EXPECT_EQ(host_.monitorRefreshes, 1);
  EXPECT_TRUE(core_.AudioTypeRefreshRequested());
}

TEST_F(EngineReactionsTest, DiskFullAndRecordLimitByMotion) {
  vantra::testing::TempDir a;
  struct Case {
    uint32_t motion;
    std::pair<std::string, std::string> folders;
    int stops, lives, deviceStops;
    const char* notice;
  };
  // At motion 3 the folders decide: on one volume the device is stopped, on two the host returns
  // to live instead. The folder /proc serves as the second volume because it is a file system of
  // its own. Motion 4 stops only the host's recording and motion 1 only the device.
  const Case cases[] = {
      {3, {a.path().string(), a.path().string()}, 1, 0, 1, "RECORDING TERMINATED - out of disk space"},
      {3, {a.path().string(), "/proc"}, 1, 1, 0, "RECORDING TERMINATED - out of disk space"},
      {4, {}, 1, 0, 0, "RECORDING TERMINATED - out of disk space"},
      {1, {}, 0, 0, 1, "Out of disk space"},
  };
  for (const auto& c : cases) {
    // Assigning a fresh host resets the counters in place, so the core goes on using the same
    // object.
    host_ = EventHost{};
    host_.folders = c.folders;
    e_->calls.clear();
    e_->motion = c.motion;
    core_.OnDiskFull();
    EXPECT_EQ(host_.stops, c.stops) << c.motion;
    EXPECT_EQ(host_.lives, c.lives) << c.motion;
    EXPECT_EQ(e_->Count(pvr::PVR_STOP), static_cast<size_t>(c.deviceStops)) << c.motion;
    // Calling back() on an empty vector is undefined, so this check has to end the test first.
    ASSERT_FALSE(host_.messages.empty());
    EXPECT_EQ(host_.messages.back(), c.notice);
  }
  host_ = EventHost{};
  e_->motion = 3;
  // The limit arrives by another path than the disk-full call: PollTimer sees the property and
  // raises this callback, which hands the event to the core.
  pvr_.OnPvrEvent = [this](TPvr& p) { core_.OnPvrEvent(p); };
  e_->Prop<uint32_t>(prop::RecLimitReached, 1);
  pvr_.PollTimer();
  EXPECT_EQ(host_.lives, 1);
  EXPECT_EQ(host_.messages, (std::vector<std::string>{"RECORDING TERMINATED - Exceeds max REC size"}));
}

TEST_F(EngineReactionsTest, DecoderConnectionFailureAndAudioFrames) {
  EXPECT_TRUE(core_.DecoderFailures().empty());
  // Each queued event causes its own engine write, so two are counted, while the failure list
  // below keeps the code once.
  e_->events = {{0x83EB, 0, 0}, {0x83EB, 0, 0}};
  core_.DrainPvrEvents();
  EXPECT_EQ(e_->Count(pvr::PVR_SET_INFO, 0xA000041A), 2u);
  // The fallback of the main device is kept beside it, each failure once; device 1's is not.
  core_.OnPvrDllEvent(1u << 16 | 0xBAE5, 3);
  core_.OnPvrDllEvent(0xBAE5, 3);
  core_.OnPvrDllEvent(0xBAE5, 3);
  EXPECT_EQ(core_.DecoderFailures(), (std::vector<int32_t>{0x83EB, 0xBAE5}));
  // Statuses outside the known range, here 19 and -1, fall back to frame 0.
  const std::pair<int32_t, int> frames[] = {{1, 3}, {2, 7}, {10, 8}, {14, 4}, {18, 5}, {19, 0}, {-1, 0}};
  for (auto [s, f] : frames) EXPECT_EQ(TShellCore::AudioStatusFrame(s), f) << s;
}

// Cut segments and texts, indicator frames, guide texts, window docking and full screen, and
// the choice of devices.
#include <gtest/gtest.h>

#include "schedule/datetime.h"
#include "shell/viewer_rules.h"

using namespace vantra::shell;

TEST(ViewerRules, CutTextsSegmentsAndStreams) {
  EXPECT_EQ(CutErrorText(0x86), "Unable to open source file.");
  EXPECT_EQ(CutErrorText(0), "Error none");
  EXPECT_EQ(CutErrorText(7), "Sequence header not found");
  // An unlisted code gives an empty text, whereas 0 has a text of its own.
  EXPECT_EQ(CutErrorText(9), "");
  // The extension is compared without regard to case, so "Cut1.TP" stays as it is. A different
  // extension is kept and the wanted one appended: "Cut1.mpg" becomes "Cut1.mpg.tp".
  EXPECT_EQ(EnsureCutExtension("Cut1", ".tp"), "Cut1.tp");
  EXPECT_EQ(EnsureCutExtension("Cut1.TP", ".tp"), "Cut1.TP");
  EXPECT_EQ(EnsureCutExtension("Cut1.mpg", ".tp"), "Cut1.mpg.tp");
  // Two of the four marks survive: {300, -1} has no valid end and {500, 400} ends before it
  // starts. "../x" loses its directory part, so its file stays inside "/out".
  const auto segs = BuildCutSegments({{100, 200, "Cut1"}, {300, -1, "Cut2"}, {500, 400, "Cut3"}, {10, 20, "../x"}},
                                     "/out", ".tp");
  // An assertion that stops the test, because the lines below index both segments.
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].file, "/out/Cut1.tp");
  EXPECT_EQ(segs[1].file, "/out/x.tp");
  // 300 valid marks are cut to 256 segments. Their shared name does not merge them.
  std::vector<CutMark> many(300, CutMark{0, 1, "c"});
  EXPECT_EQ(BuildCutSegments(many, "/o", ".tp").size(), 256u);
  // Time-shift cuts read the buffer the filter writes.
  EXPECT_EQ(CurrentStreamFile("", true, "/p", false, ""), "/p/TimeShift_0.tp");
  // A file given first wins even when the time-shift flag is set.
  EXPECT_EQ(CurrentStreamFile("/f.tp", true, "/p", false, ""), "/f.tp");
  EXPECT_EQ(CurrentStreamFile("", false, "/p", true, "/r.tp"), "/r.tp");
  // The last path counts only with its flag: the same "/r.tp" is ignored here.
  EXPECT_EQ(CurrentStreamFile("", false, "/p", false, "/r.tp"), "");
}

TEST(ViewerRules, IndicatorFramesAndBitrate) {
  // The pairs are not a plain offset, so each is listed. The last one shows the 128 bit being
  // ignored: 130 gives frame 4, as 2 does.
  const int mpeg[][2] = {{0, 2}, {1, 1}, {2, 4}, {3, 5}, {4, 3}, {5, 0}, {128 + 2, 4}};
  for (auto [q, f] : mpeg) EXPECT_EQ(MpegTypeFrame(q), f) << q;
  // PAL with half D1 (2) shows frame 7; NTSC keeps the resolution, or +5 for the software
  // encoder's own sizes.
  EXPECT_EQ(ResolutionFrame(2, 1, false, false), 7);
  EXPECT_EQ(ResolutionFrame(2, 0, true, false), 2);
  EXPECT_EQ(ResolutionFrame(6, 0, true, false), 11);
  EXPECT_EQ(ResolutionFrame(6, 0, false, false), 6);
  EXPECT_EQ(ResolutionFrame(6, 0, false, true), 4);
  const int audio[] = {3, 3, 6, 4, 5, 3, 6, 5, 0, 0, 0, 1, 1, 2, 2};
  for (int a = 0; a < 15; ++a) EXPECT_EQ(AudioTypeFrame(a), audio[a]) << a;
  // 19249 equals 2400 * 8 + 49.
  EXPECT_EQ(BitrateValue(2400, true, false, false), 19249);
  // The ten-thousands, thousands and hundreds are shown and the rest dropped without rounding:
  // 19249 gives 1, 9, 2.
  EXPECT_EQ(BitrateDigits(19249), (std::vector<int>{1, 9, 2}));
  EXPECT_EQ(BitrateDigits(BitrateValue(2400, true, true, false)), (std::vector<int>{2, 4}));
  EXPECT_EQ(BitrateValue(2400, true, false, true), 1000);
  // Places: 0, one digit in, 12; digits wider than 6 keep the hundreds clear of the thousands.
  const auto places = [](int32_t value, int width) {
    // Flattens the cells to digit and x pairs, which compare directly with the expected lists.
    std::vector<std::pair<int, int>> v;
    for (const BitrateCell& c : PlaceBitrateDigits(value, width)) v.emplace_back(c.digit, c.x);
    return v;
  };
  using Cells = std::vector<std::pair<int, int>>;
  EXPECT_EQ(places(19249, 6), (Cells{{1, 0}, {9, 6}, {2, 12}}));
  // With digits 8 wide, the second spans 8 to 16, so the hundreds move from 12 to 16.
  EXPECT_EQ(places(19249, 8), (Cells{{1, 0}, {9, 8}, {2, 16}}));
  // Without a ten-thousands digit its place stays empty: the 2 still starts one digit in, at 5,
  // and the hundreds stay at 12.
  EXPECT_EQ(places(2449, 5), (Cells{{2, 5}, {4, 12}}));
}

TEST(ViewerRules, GuideTextsDelaysAndDownloads) {
  using vantra::schedule::EncodeDateTime;
  const double t0 = EncodeDateTime({2024, 3, 5, 20, 0, 0}), t1 = EncodeDateTime({2024, 3, 5, 21, 0, 0}),
               t2 = EncodeDateTime({2024, 3, 5, 22, 0, 0});
  const std::vector<GuideEvent> ev = {{"News", t0, t1}, {"Film", t1, t2}, {"Late", t2, t2 + 0.05}};
  // 21:30 lies between t1 and t2, so "Film" is the current event and "Late" the next.
  auto nn = ComposeNowNext(ev, EncodeDateTime({2024, 3, 5, 21, 30, 0}));
  ASSERT_TRUE(nn);
  EXPECT_EQ(nn->now, "[Film] [05/03/2024 (21:00 ~ )]");
  EXPECT_EQ(nn->next, ">> [Late] [05/03/2024 (22:00 ~ )]");
  // The record name uses dashes where the display text has slashes and a colon, characters a
  // Windows file name cannot hold.
  EXPECT_EQ(nn->recordName, "[05-03-2024(21-00)] [Film]");
  // An unnamed following event empties the record name although the current one is named. The time
  // equals t0, so an event's start belongs to it.
  EXPECT_EQ(ComposeNowNext({{"A", t0, t1}, {"", t1, t2}}, t0)->recordName, "");
  // Without a following event there is no result, so callers must test it before use.
  EXPECT_FALSE(ComposeNowNext({{"A", t0, t1}}, t0));
  // The delay stays within 0 to 5000: a step up at the top or down at the bottom changes nothing.
  EXPECT_EQ(StepSubtitleDelay(5000, true), 5000);
  EXPECT_EQ(StepSubtitleDelay(0, false), 0);
  EXPECT_EQ(StepSubtitleDelay(4800, true), 5000);
  EXPECT_EQ(SubtitleDelayText(1500), "SubTitle Sync 1.5 sec");
  const int32_t today[3] = {2024, 3, 5}, yesterday[3] = {2024, 3, 4};
  EXPECT_TRUE(DailyGuideUpdateDue(false, true, true, yesterday, today));
  EXPECT_FALSE(DailyGuideUpdateDue(false, true, true, today, today));
  EXPECT_TRUE(DailyGuideUpdateDue(false, true, false, today, today));  // today's try failed
  // The first flag blocks the update even though the day is old and the last try failed.
  EXPECT_FALSE(DailyGuideUpdateDue(true, true, false, yesterday, today));
  EXPECT_EQ(EpgChannelCaption(11, "KBS1"), "CH  11  -  (KBS1)");
  const MultiAudioMenu m = MakeMultiAudioMenu(0x30, 3);
  EXPECT_TRUE(m.visible[0]);
  EXPECT_FALSE(m.visible[2]);
  EXPECT_EQ(m.checked, 1);
  // -1 means no entry is checked, so it must not be used as an index.
  EXPECT_EQ(MakeMultiAudioMenu(0x10, 2).checked, -1);
  EXPECT_EQ(MultiSoundValue(0), 0);
  EXPECT_EQ(MultiSoundValue(2), 4);
}

TEST(ViewerRules, WindowsDockAndFullScreenRestoresExactly) {
  const WinRect video{100, 50, 640, 360};
  // Centred below the video with a gap of 4: x is 100 + (640 - 480) / 2 = 180 and y is 50 + 360 +
  // 4 = 414.
  EXPECT_EQ(DockUnder(video, 480, 96, false), (WinRect{180, 414, 480, 96}));
  // With the flag set the window goes inside the bottom edge instead: 1080 - 96 = 984.
  EXPECT_EQ(DockUnder({0, 0, 1920, 1080}, 480, 96, true), (WinRect{720, 984, 480, 96}));
  // Right of the other window by the same gap, 180 + 480 + 4 = 664, with bottoms aligned: 414 + 96
  // - 60 = 450.
  EXPECT_EQ(PlaceBeside({180, 414, 480, 96}, 200, 60), (WinRect{664, 450, 200, 60}));
  TFullScreenState fs;
  WinRect ctrl;
  const WinRect controller{180, 414, 480, 96};
  EXPECT_EQ(fs.Enter(video, controller, {0, 0, 1920, 1080}, &ctrl), (WinRect{0, 0, 1920, 1080}));
  EXPECT_EQ(ctrl, (WinRect{720, 984, 480, 96}));
  // A second enter (say a display change) keeps the first windowed rectangle.
  fs.Enter({0, 0, 1920, 1080}, ctrl, {0, 0, 1920, 1080}, &ctrl);
  // Leave returns the saved video rectangle and writes the saved controller rectangle through the
  // pointer.
  EXPECT_EQ(fs.Leave(&ctrl), video);
  EXPECT_EQ(ctrl, controller);
  EXPECT_EQ(DisplaySizeCaptions({{480, 270}, {960, 540}}), (std::vector<std::string>{"480x270", "960x540", "Full Screen "}));
  EXPECT_EQ(LoadPositionCaption({}), "Load");
  // The size is written height first, so 640 wide by 360 high reads "360*640".
  EXPECT_EQ(LoadPositionCaption({10, 20, 640, 360}), "Load   P(10,20)  S(360*640)");
  EXPECT_TRUE(NeedsMonitorRefresh(2, false, false, false));
  EXPECT_FALSE(NeedsMonitorRefresh(2, false, true, false));
  EXPECT_FALSE(NeedsMonitorRefresh(2, true, false, true));
  EXPECT_FALSE(NeedsMonitorRefresh(1, false, false, true));
}

TEST(ViewerRules, DevicesByIdentity) {
  // Both entries share the product id, so only the second number tells them apart.
  const std::vector<DeviceEntry> two = {{0x8800, 1, 0x2}, {0x8800, 2, 0x2}};
  // The second device's UI number saved as the main one: it is the main device, the first PIP.
  EXPECT_EQ(FindDevice(two, 0x8800, 2), 1);
  EXPECT_EQ(PipDeviceIndex(two, 1, -1, -1), 0);
  // No sub identity saved and the main device is 0: the PIP device is 1.
  EXPECT_EQ(PipDeviceIndex(two, 0, -1, -1), 1);
  // FindDevice falls back to index 0 when the number, the product id or both fail to match,
  // whereas FindDeviceIndex reports an unknown number as -1.
  EXPECT_EQ(FindDevice(two, 0x8800, 7), 0);
  EXPECT_EQ(FindDevice(two, -1, 2), 0);
  EXPECT_EQ(FindDevice(two, 0x1234, -1), 0);
  EXPECT_EQ(FindDeviceIndex(two, 2), 1);
  EXPECT_EQ(FindDeviceIndex(two, 5), -1);
  EXPECT_TRUE(AllDevicesAreDmb({{1, 1, 1u << 30}}));
  // Bit 30 alone qualifies a device; a further capability bit beside it makes the answer false.
  EXPECT_FALSE(AllDevicesAreDmb({{1, 1, (1u << 30) | 2}}));
}

// The recording steps' readers: the harness record's position fields and ffprobe's view of a
// recording (a real capture stands in for one).
#include <gtest/gtest.h>

#include <fstream>

#include "rundemo/record_steps.h"
#include "settings/pvr_registry.h"
#include "vantra/testing.h"

using namespace vantra::rundemo;

TEST(RecordSteps, ShotPositionFields) {
  const auto p = ParseShotPosition(
      "{\n  \"picture\": true,\n  \"positionLed\": \"-00:00:07\",\n  \"streamPosition\": -7,\n"
      "  \"streamLength\": 31,\n  \"nextReservation\": \"M061501100002026010100010000030\"\n}\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->positionLed, "-00:00:07");
  EXPECT_EQ(p->streamPosition, -7);
  EXPECT_EQ(p->streamLength, 31);
  EXPECT_EQ(p->nextReservation, "M061501100002026010100010000030");
  EXPECT_TRUE(p->picture);
  EXPECT_FALSE(ParseShotPosition("{\"picture\": true}"));
  // An older record without the length: nothing is made up.
  EXPECT_FALSE(ParseShotPosition("{\"positionLed\": \"\", \"streamPosition\": 0}")->streamLength);
}

// The offset behind live after a resume, over about four seconds of playing: it holds, or
// shrinks by as much as live came in short of the window while the buffer was still growing.
TEST(RecordSteps, ResumedOffsetHoldsOrFollowsALateBroadcast) {
  auto shot = [](int32_t position, std::optional<int32_t> length) {
    ShotPosition p;
    p.streamPosition = position;
    p.streamLength = length;
    return p;
  };
  struct Case {
    const char* what;
    int32_t from, to;                            // the offset after the resume and 4 s on
    std::optional<int32_t> paused1, paused2, resumed, later;  // stream lengths
    bool holds;
  } cases[] = {
      {"playing on, live at its pace", -9, -9, 10, 14, 17, 21, true},
      {"rounding of whole seconds", -9, -7, 10, 14, 17, 21, true},
      {"still paused", -9, -13, 10, 14, 17, 21, false},
      {"still paused, live late too", -9, -13, 10, 14, 17, 17, false},
      {"live held up, playing on through the buffer", -9, -5, 10, 14, 17, 17, true},
      {"shrinking by more than live came in short", -9, -5, 10, 14, 17, 19, false},
      {"running towards live while live keeps its pace", -9, -5, 10, 14, 17, 21, false},
      {"a buffer at its longest says nothing of live", -9, -5, 60, 60, 60, 60, false},
      {"records without the length", -9, -5, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto fault = ResumedOffsetFault(shot(-3, c.paused1), shot(-7, c.paused2), shot(c.from, c.resumed),
                                          shot(c.to, c.later), 4.2);
    EXPECT_EQ(!fault, c.holds) << c.what << (fault ? ": " + *fault : "");
  }
}

TEST(RecordSteps, ProbeReadsARecordingAndRefusesOtherFiles) {
  const auto capture = vantra::testing::testdata("broadcast/dvb-h264-mp2.ts");
  const auto p = ProbeRecording(capture.string());
  ASSERT_TRUE(p);
  EXPECT_GT(p->duration, 1.0);
  EXPECT_EQ(p->streams, 2);  // video and audio, once each although the programme lists them too
  vantra::testing::TempDir d;
  std::ofstream(d / "not.tp") << "not a stream";
  EXPECT_FALSE(ProbeRecording((d / "not.tp").string()));
  EXPECT_FALSE(ProbeRecording((d / "missing.tp").string()));
}

TEST(RecordSteps, RecordSettingsHeldForTheRunAndPutBack) {
  using vantra::settings::TPvrRegistry;
  struct Case {
    std::optional<int32_t> direct, preview, start;
  };
  for (const Case c : {Case{}, Case{0, 1, 0}, Case{1, std::nullopt, 1}}) {
    vantra::testing::TempHome home;
    {
      TPvrRegistry r(HKEY_CURRENT_USER, vantra::settings::kDataKey);
      if (c.direct) r.WriteInteger("DirectRecord", *c.direct);
      if (c.preview) r.WriteInteger("PreviewOnly", *c.preview);
      if (c.start) r.WriteInteger("StartProgramMode", *c.start);
    }
    {
      RecordSettingsGuard guard;
      TPvrRegistry r(HKEY_CURRENT_USER, vantra::settings::kDataKey);
      EXPECT_EQ(r.ReadInteger("DirectRecord", -1), 1);
      EXPECT_EQ(r.ReadInteger("PreviewOnly", -1), 0);
      // The tray's start mode is the user's, also during the run.
      EXPECT_EQ(r.ReadInteger("StartProgramMode", -1), c.start.value_or(-1));
    }
    TPvrRegistry r(HKEY_CURRENT_USER, vantra::settings::kDataKey);
    for (const auto& [name, before] : {std::pair{"DirectRecord", c.direct}, std::pair{"PreviewOnly", c.preview},
                                       std::pair{"StartProgramMode", c.start}}) {
      EXPECT_EQ(r.ValueExists(name), before.has_value()) << name;
      if (before) {
        EXPECT_EQ(r.ReadInteger(name, -1), *before) << name;
      }
    }
  }
}

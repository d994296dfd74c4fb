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

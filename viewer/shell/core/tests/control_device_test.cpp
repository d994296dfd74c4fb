// The controller's device over the engine binding and the stand-in engine: the records the
// engine receives for file lists, snapshots, seeks and time-shift.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_engine_fixture.h"
#include "shell/control_device.h"

using namespace vantra::shell;

namespace {
class ControlDeviceTest : public FakeEngineFixture {
 protected:
  const FakeCall* LastSet(uint32_t id) const {
    for (auto it = e_->calls.rbegin(); it != e_->calls.rend(); ++it)
      if (it->command == pvr::PVR_SET_INFO && it->id == id) return &*it;
    return nullptr;
  }
};
}  // namespace

TEST_F(ControlDeviceTest, RecordsReachTheEngine) {
  TPvr pvr;
  ASSERT_EQ(pvr.Activate(), 0);
  pvr.PlayCapabilities |= 1u << cap2MultiFiles;
  TPvrControlDevice dev(pvr);
  e_->setSizes[prop::PlaybackMultiFiles] = 4 + 2 * 256;
  e_->setSizes[prop::StillCapture] = 260;
  e_->setSizes[prop::StreamPosition] = 16;
  e_->setSizes[prop::AbsStreamPosition] = 12;

  ASSERT_TRUE(dev.PlaybackMultiFiles({"/r/a.tp", "/r/b.tp"}));
  const FakeCall* m = LastSet(prop::PlaybackMultiFiles);
  ASSERT_NE(m, nullptr);
  int32_t count = 0;
  std::memcpy(&count, m->payload.data(), 4);
  EXPECT_EQ(count, 2);
  EXPECT_STREQ(reinterpret_cast<const char*>(m->payload.data() + 4 + 256), "/r/b.tp");
  // A name that does not fit the engine's 256-byte field is refused, not cut.
  EXPECT_FALSE(dev.PlaybackMultiFiles({std::string(300, 'x')}));

  ASSERT_TRUE(dev.StillCapture("/s/snap.bmp"));
  EXPECT_STREQ(reinterpret_cast<const char*>(LastSet(prop::StillCapture)->payload.data() + 4), "/s/snap.bmp");

  e_->Prop<int32_t>(prop::StreamLength, 600000);
  dev.SetStreamPosition(-30);
  int64_t ms = 0;
  std::memcpy(&ms, LastSet(prop::StreamPosition)->payload.data(), 8);
  EXPECT_EQ(ms, -30000);
  dev.SetAbsStreamPosition(900);
  int32_t abs[3];
  std::memcpy(abs, LastSet(prop::AbsStreamPosition)->payload.data(), 12);
  EXPECT_EQ(abs[0], 900);
  EXPECT_EQ(abs[1], 600);
  EXPECT_EQ(abs[2], 600);

  dev.SetIsPreview(true);
  int32_t on = 0;
  std::memcpy(&on, LastSet(prop::IsPreview)->payload.data(), 4);
  EXPECT_EQ(on, 1);
  e_->Prop<int32_t>(prop::IsPreview, 1);
  EXPECT_TRUE(dev.IsPreview());
}

// The controller's stop of a recording: while live TV plays and records only the recording
// ends (the engine keeps its running graph, and with it the live picture: a stop and a new
// start would leave it blank until the next intra picture); a recording without live TV, or
// a paused one, stops the device.
TEST_F(ControlDeviceTest, StoppingALiveRecordingEndsOnlyTheRecording) {
  TPvr pvr;
  ASSERT_EQ(pvr.Activate(), 0);
  TPvrControlDevice dev(pvr);
  struct Case {
    uint32_t motion;  // the engine's raw motion
    size_t recordingEnds, stops, plays;
  };
  const Case cases[] = {
      {3, 1, 0, 0},  // live playing and recording
      {4, 0, 1, 0},  // recording only
      {7, 0, 1, 0},  // paused while recording
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.motion);
    e_->motion = c.motion;
    e_->calls.clear();
    dev.StopLiveRecord();
    EXPECT_EQ(e_->Count(pvr::PVR_SET_INFO, 0xC0000017), c.recordingEnds);
    EXPECT_EQ(e_->Count(pvr::PVR_STOP), c.stops);
    EXPECT_EQ(e_->Count(pvr::PVR_PLAY), c.plays);
  }
}

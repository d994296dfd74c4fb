// IDMBSystem's codes over a parser that read the ensemble writer's description.
#include "tdmb/dmb_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tdmb/ensemble_writer.h"
#include "win/debug.h"

namespace {

using tdmb::CDmbSystem;

// Parser and converter stand outside the system and are passed to it by reference, so a test can
// reach behind the interface: set a parser counter directly, or read the converter's limit after a
// SetInfo.
struct Fixture {
  tdmb::CDmbParser parser;
  tdmb::CAviConverter converter;
  // Members are constructed in declaration order, so this one has to stay below the two it is
  // given.
  CDmbSystem system{parser, converter};
  // Brings the parser to the state after a complete description by running each table packet
  // through header parsing and the description stages. A test that skips this sees the state
  // before any description.
  void Describe() {
    tdmb::testing::Description d;
    d.sps = tdmb::testing::SampleSps();
    d.pps = tdmb::testing::SamplePps();
    tdmb::testing::EnsembleWriter w(d);
    auto ts = w.Tables(1000);
    ts.insert(ts.end(), ts.begin(), ts.begin() + 188);  // a partner for the last packet's sync byte
    parser.PutBytes(ts.data(), ts.size());
    uint8_t packet[188];
    while (parser.NextPacket(packet)) {
      tdmb::TsHeader h;
      if (tdmb::ParseTsHeader(packet, h)) parser.ParseStreamDescription(h);
    }
  }
};

TEST(TdmbDmbSystem, StreamInfoAndCountersOnlyAfterADescription) {
  Fixture f;
  // The fill pattern shows up any write: without a description the call still returns S_OK but
  // must leave all 1096 bytes alone, and a null buffer is accepted too.
  std::vector<uint8_t> buffer(1096, 0xAB);
  EXPECT_EQ(f.system.GetInfo(tdmb::IDMB_GET_STREAM_INFO, buffer.data()), S_OK);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0xAB; }));
  EXPECT_EQ(f.system.GetInfo(tdmb::IDMB_GET_STREAM_INFO, nullptr), S_OK);

  f.Describe();
  char name[1024];
  std::memset(name, 'a', sizeof name);  // not terminated by the caller
  EXPECT_EQ(f.system.SetInfo(tdmb::IDMB_ENABLE_CONVERT, name), S_OK);
  uint32_t mb = 100;
  EXPECT_EQ(f.system.SetInfo(tdmb::IDMB_SET_CONVERT_SIZE, &mb), S_OK);
  tdmb::DmbStreamInfo info;
  // Filled with a pattern so that the values checked below can only come from the call, not from
  // zeroed memory.
  std::memset(&info, 0xAB, sizeof info);
  EXPECT_EQ(f.system.GetInfo(tdmb::IDMB_GET_STREAM_INFO, &info), S_OK);
  EXPECT_EQ(info.valid, 1u);
  EXPECT_EQ(info.videoPid, 0x102u);
  EXPECT_EQ(info.convertEnabled, 1u);
  EXPECT_EQ(info.convertSizeMb, 100u);
  // 1024 characters came in without a terminator; the last place goes to the terminator, which
  // leaves 1023.
  EXPECT_EQ(std::strlen(info.fileName), 1023u);
  // The limit is the size in megabytes less 10240 bytes: 104857600 - 10240 = 104847360 for 100.
  EXPECT_EQ(f.converter.SizeLimit(), 100u * 1048576 - 10240);

  f.parser.videoCcErrors = 4;
  f.parser.audioCcErrors = 5;
  f.system.CountDiscontinuity();
  uint32_t counters[3] = {};
  EXPECT_EQ(f.system.GetInfo(tdmb::IDMB_GET_COUNTERS, counters), S_OK);
  EXPECT_EQ(counters[0], 1u);
  EXPECT_EQ(counters[1], 4u);
  EXPECT_EQ(counters[2], 5u);
  // Clears only the two continuity counts kept in the parser; the discontinuity count stays at 1
  // until IDMB_RESET_COUNTERS.
  EXPECT_EQ(f.system.SetInfo(tdmb::IDMB_RESET_CC_COUNTERS, nullptr), S_OK);
  f.system.GetInfo(tdmb::IDMB_GET_COUNTERS, counters);
  EXPECT_EQ(counters[0], 1u);
  EXPECT_EQ(counters[1] + counters[2], 0u);
  EXPECT_EQ(f.system.SetInfo(tdmb::IDMB_RESET_COUNTERS, nullptr), S_OK);
  f.system.GetInfo(tdmb::IDMB_GET_COUNTERS, counters);
  EXPECT_EQ(counters[0], 0u);
}

TEST(TdmbDmbSystem, SettingCodes) {
  Fixture f;
  f.Describe();
  win::DebugCapture trace;
  // Verbosity: its own trace always; the others only while it is on.
  EXPECT_EQ(f.system.SetInfo(tdmb::IDMB_TOGGLE_VERBOSITY, nullptr), S_OK);
  EXPECT_TRUE(f.system.Verbose());
  struct Case {
    uint32_t mb;
    uint64_t limit;
    const char* trace;
  } sizes[] = {
      {1024, 1073731584, "[DMB|PARSER] IDMBSystem Interface : Set convert size(1048566KB)\n"},
      {5, 5232640, "[DMB|PARSER] IDMBSystem Interface : Set convert size(5110KB)\n"},
      {4, 5232640, "[DMB|PARSER] IDMBSystem Interface : Set convert size : Error : Out of range(4KB)\n"},
      {1025, 5232640, "[DMB|PARSER] IDMBSystem Interface : Set convert size : Error : Out of range(1025KB)\n"}};
  // The order of the cases matters. 1024 and 5 are the accepted ends of the range; 4 and 1025 are
  // refused and must leave the limit that 5 set, 5 * 1048576 - 10240 = 5232640. A refusal still
  // returns S_OK, so only the limit and the trace reveal it.
  for (const auto& c : sizes) {
    EXPECT_EQ(f.system.SetInfo(tdmb::IDMB_SET_CONVERT_SIZE, &c.mb), S_OK);
    EXPECT_EQ(f.converter.SizeLimit(), c.limit) << c.mb;
    EXPECT_EQ(trace.lines().back(), c.trace);
  }
  EXPECT_EQ(f.system.SetInfo(tdmb::IDMB_TOGGLE_VERBOSITY, nullptr), S_OK);
  EXPECT_FALSE(f.system.Verbose());
  // Counted after the toggle, so its own "Disable verbosity" line is included and the pause codes
  // must add none.
  size_t lines = trace.lines().size();
  EXPECT_EQ(trace.lines().back(), "[DMB|PARSER] IDMBSystem Interface : Disable verbosity\n");
  EXPECT_EQ(f.system.SetInfo(tdmb::IDMB_SET_PAUSE_EVENT, nullptr), S_OK);
  EXPECT_TRUE(f.system.PauseRequested());
  EXPECT_EQ(f.system.SetInfo(tdmb::IDMB_RELEASE_PAUSE_EVENT, nullptr), S_OK);
  EXPECT_FALSE(f.system.PauseRequested());
  EXPECT_EQ(trace.lines().size(), lines);  // quiet again

  // The audio choice is checked against the streams of the description.
  uint32_t index = 1;
  // The description has one audio stream, so index 1 is just past the end and the selection stays
  // at 0.
  EXPECT_EQ(f.system.SetInfo(tdmb::IDMB_SWITCH_AUDIO, &index), E_INVALIDARG);
  EXPECT_EQ(f.parser.SelectedAudioIndex(), 0u);
  index = 0;
  EXPECT_EQ(f.system.SetInfo(tdmb::IDMB_SWITCH_AUDIO, &index), S_OK);
  EXPECT_EQ(f.system.SetInfo(tdmb::IDMB_SWITCH_AUDIO, nullptr), E_POINTER);
  int32_t handle = 0x1234;
  EXPECT_EQ(f.system.SetInfo(tdmb::IDMB_SET_EVENT_HANDLE, &handle), S_OK);
  EXPECT_EQ(f.system.EventHandle(), 0x1234);
  EXPECT_EQ(f.system.SetInfo(12345, nullptr), S_OK);  // unknown codes are ignored
  EXPECT_EQ(f.system.SetInfo(tdmb::IDMB_DISABLE_CONVERT, nullptr), S_OK);
}

}  // namespace

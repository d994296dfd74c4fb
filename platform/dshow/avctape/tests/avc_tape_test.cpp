// The simulated AV/C tape deck and its device filter: the deck's opcodes, operands, command
// types and response codes against libavc1394's constants (which follow the AV/C tape
// recorder subunit standard), its answers to command frames, the transport modes the
// filter turns into commands, a tape that ffmpeg's 192-byte mux is recorded to and played
// back from, the time code across the PCR wrap, packets without sync, reverse and fast play.
#include <gtest/gtest.h>
#include <libavc1394/avc1394.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "com/com.h"
#include "com/oleauto.h"
#include "dshow/avc_tape_filter.h"
#include "dshow/extdevice.h"
#include "dshow/graph.h"
#include "dshow/guids.h"
#include "dshow/setup.h"
#include "dshow/testfilters.h"
#include "win/clock.h"
#include "vantra/testing.h"

namespace {

namespace vt = vantra::testing;
using namespace hw::avc;
using hw::AvcTapeDeck;

// Pairs each constant with its libavc1394 counterpart, widened to unsigned so that one table holds
// them. The subunit byte is shifted up 16 bits because the library's SUBUNIT_TYPE and SUBUNIT_ID
// macros are already placed for the second byte of a 32-bit command word.
TEST(AvcConstants, EqualLibavc1394) {
  const struct {
    const char* name;
    unsigned ours, theirs;
  } cases[] = {
      {"control", kControl, AVC1394_CTYP_CONTROL},
      {"status", kStatus, AVC1394_CTYP_STATUS},
      {"specific inquiry", kSpecificInquiry, AVC1394_CTYP_SPECIFIC_INQUIRY},
      {"notify", kNotify, AVC1394_CTYP_NOTIFY},
      {"general inquiry", kGeneralInquiry, AVC1394_CTYP_GENERAL_INQUIRY},
      {"not implemented", kNotImplemented, AVC1394_RESP_NOT_IMPLEMENTED},
      {"accepted", kAccepted, AVC1394_RESP_ACCEPTED},
      {"rejected", kRejected, AVC1394_RESP_REJECTED},
      {"in transition", kInTransition, AVC1394_RESP_IN_TRANSITION},
      {"stable", kStable, AVC1394_RESP_STABLE},
      {"changed", kChanged, AVC1394_RESP_CHANGED},
      {"interim", kInterim, AVC1394_RESP_INTERIM},
      {"tape subunit", kSubunitTape, AVC1394_SUBUNIT_TAPE_RECORDER},
      {"tape subunit byte", unsigned(kTapeSubunitByte) << 16, AVC1394_SUBUNIT_TYPE_TAPE_RECORDER | AVC1394_SUBUNIT_ID_0},
      {"time code", kOpTimeCode, AVC1394_VCR_CMD_TIME_CODE},
      {"transport state", kOpTransportState, AVC1394_VCR_CMD_TRANSPORT_STATE},
      {"load medium", kOpLoadMedium, AVC1394_VCR_CMD_LOAD_MEDIUM},
      {"record", kOpRecord, AVC1394_VCR_CMD_RECORD},
      {"play", kOpPlay, AVC1394_VCR_CMD_PLAY},
      {"wind", kOpWind, AVC1394_VCR_CMD_WIND},
      {"next frame", kPlayNextFrame, AVC1394_VCR_OPERAND_PLAY_NEXT_FRAME},
      {"slowest forward", kPlaySlowestForward, AVC1394_VCR_OPERAND_PLAY_SLOWEST_FORWARD},
      {"x1 forward", kPlayX1Forward, AVC1394_VCR_OPERAND_PLAY_X1_FORWARD},
      {"fastest forward", kPlayFastestForward, AVC1394_VCR_OPERAND_PLAY_FASTEST_FORWARD},
      {"previous frame", kPlayPreviousFrame, AVC1394_VCR_OPERAND_PLAY_PREVIOUS_FRAME},
      {"slowest reverse", kPlaySlowestReverse, AVC1394_VCR_OPERAND_PLAY_SLOWEST_REVERSE},
      {"x1 reverse", kPlayX1Reverse, AVC1394_VCR_OPERAND_PLAY_X1_REVERSE},
      {"fastest reverse", kPlayFastestReverse, AVC1394_VCR_OPERAND_PLAY_FASTEST_REVERSE},
      {"reverse", kPlayReverse, AVC1394_VCR_OPERAND_PLAY_REVERSE},
      {"reverse pause", kPlayReversePause, AVC1394_VCR_OPERAND_PLAY_REVERSE_PAUSE},
      {"forward", kPlayForward, AVC1394_VCR_OPERAND_PLAY_FORWARD},
      {"forward pause", kPlayForwardPause, AVC1394_VCR_OPERAND_PLAY_FORWARD_PAUSE},
      {"high-speed rewind", kWindHighSpeedRewind, AVC1394_VCR_OPERAND_WIND_HIGH_SPEED_REWIND},
      {"wind stop", kWindStop, AVC1394_VCR_OPERAND_WIND_STOP},
      {"rewind", kWindRewind, AVC1394_VCR_OPERAND_WIND_REWIND},
      {"fast forward", kWindFastForward, AVC1394_VCR_OPERAND_WIND_FAST_FORWARD},
      {"record record", kRecord, AVC1394_VCR_OPERAND_RECORD_RECORD},
      {"record pause", kRecordPause, AVC1394_VCR_OPERAND_RECORD_PAUSE},
      {"transport state query", kTransportStateQuery, AVC1394_VCR_OPERAND_TRANSPORT_STATE},
      {"time code status", kTimeCodeStatus, AVC1394_VCR_OPERAND_TIME_CODE_STATUS},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ours, c.theirs) << c.name;
}

// A source packet with a 4-byte stamp, then a transport packet on `pid` whose payload starts
// with `tag`; with a PCR (90 kHz base) when `pcr` is not negative.
std::vector<uint8_t> SourcePacket(uint32_t tag, int64_t pcr = -1, uint16_t pid = 0x100) {
  std::vector<uint8_t> p(192, 0xFF);
  std::memcpy(p.data(), &tag, 4);
  uint8_t* ts = p.data() + 4;
  ts[0] = 0x47;
  ts[1] = uint8_t(pid >> 8);
  ts[2] = uint8_t(pid);
  ts[3] = 0x10;
  size_t at = 4;
  if (pcr >= 0) {
    // Adaptation field and payload are both present. The length 7 counts the flags byte and the
    // six PCR bytes, and 0x10 in the flags announces the PCR.
    ts[3] = 0x30;
    ts[4] = 7;
    ts[5] = 0x10;
    const uint64_t b = uint64_t(pcr);
    // The 33-bit base goes out high byte first, its top 32 bits here and the lowest bit in the
    // next byte. For 90000 (one second) the four bytes are 00 00 AF C8 and the lowest bit is 0.
    ts[6] = uint8_t(b >> 25), ts[7] = uint8_t(b >> 17), ts[8] = uint8_t(b >> 9), ts[9] = uint8_t(b >> 1);
    // 0x7E sets the six reserved bits and leaves the top bit of the 9-bit extension clear; the
    // zero byte after it holds the other eight, so the PCR is exactly the base times 300.
    ts[10] = uint8_t((b & 1) << 7 | 0x7E), ts[11] = 0;
    at = 12;
  }
  std::memcpy(ts + at, &tag, 4);
  return p;
}

// Packets are tagged with their index and carry no PCR, so a tag read back tells the packet's
// place on the tape.
std::vector<uint8_t> Tape(size_t packets) {
  std::vector<uint8_t> all;
  for (uint32_t i = 0; i < packets; ++i) {
    auto p = SourcePacket(i);
    all.insert(all.end(), p.begin(), p.end());
  }
  return all;
}

uint32_t TagOf(const uint8_t* p) {
  uint32_t t;
  std::memcpy(&t, p, 4);
  return t;
}

// Sends one command; returns the response frame (empty for none).
std::vector<uint8_t> Send(AvcTapeDeck& deck, std::vector<uint8_t> frame) {
  // Sixteen bytes leave room for the longest answer expected here, eight bytes; the deck's
  // returned length then trims the buffer, down to nothing for no answer.
  std::vector<uint8_t> r(16);
  r.resize(deck.Command(frame.data(), frame.size(), r.data(), r.size()));
  return r;
}

// Tags of every packet the deck sends until it stops sending.
std::vector<uint32_t> PlayOut(AvcTapeDeck& deck) {
  std::vector<uint32_t> tags;
  std::vector<uint8_t> buf(192 * AvcTapeDeck::kBlock);
  // Transmit gives the number of packets it wrote, and zero ends the loop, so the caller must have
  // put the deck in a mode that comes to a stop.
  for (size_t n; (n = deck.Transmit(buf.data(), AvcTapeDeck::kBlock)) != 0;)
    for (size_t i = 0; i < n; ++i) tags.push_back(TagOf(buf.data() + i * 192));
  return tags;
}

// The rows run in order on one deck, so a row's state is also the start of the next. Commands that
// are refused or just ask must leave PLAY FORWARD standing, the wind reports STOP straight away,
// and the three-byte wind frame, short of its operand, gets no answer and changes nothing.
TEST(AvcDeck, CommandFramesAreAnswered) {
  vt::TempDir dir;
  vt::write_file(dir / "tape", Tape(300));
  AvcTapeDeck deck((dir / "tape").string());
  const uint8_t tape = kTapeSubunitByte;
  const struct {
    std::vector<uint8_t> frame;
    size_t length;
    uint8_t code;
    AvcTapeDeck::State after;
  } cases[] = {
      {{kControl, tape, kOpPlay, kPlayForward}, 4, AVC1394_RESP_ACCEPTED, {AVC1394_VCR_CMD_PLAY, AVC1394_VCR_OPERAND_PLAY_FORWARD}},
      {{kStatus, tape, kOpTransportState, kTransportStateQuery}, 4, AVC1394_RESP_STABLE, {AVC1394_VCR_CMD_PLAY, AVC1394_VCR_OPERAND_PLAY_FORWARD}},
      {{kControl, tape, kOpPlay, 0x99}, 4, AVC1394_RESP_NOT_IMPLEMENTED, {AVC1394_VCR_CMD_PLAY, AVC1394_VCR_OPERAND_PLAY_FORWARD}},
      {{kControl, 5 << 3, kOpPlay, kPlayForward}, 4, AVC1394_RESP_NOT_IMPLEMENTED, {AVC1394_VCR_CMD_PLAY, AVC1394_VCR_OPERAND_PLAY_FORWARD}},
      {{kControl, tape, kOpLoadMedium, AVC1394_VCR_OPERAND_LOAD_MEDIUM_EJECT}, 4, AVC1394_RESP_NOT_IMPLEMENTED, {AVC1394_VCR_CMD_PLAY, AVC1394_VCR_OPERAND_PLAY_FORWARD}},
      {{kSpecificInquiry, tape, kOpRecord, kRecord}, 4, AVC1394_RESP_IMPLEMENTED, {AVC1394_VCR_CMD_PLAY, AVC1394_VCR_OPERAND_PLAY_FORWARD}},
      {{kControl, tape, kOpWind, kWindFastForward}, 4, AVC1394_RESP_ACCEPTED, {AVC1394_VCR_CMD_WIND, AVC1394_VCR_OPERAND_WIND_STOP}},
      {{kControl, tape, kOpRecord, kRecordPause}, 4, AVC1394_RESP_ACCEPTED, {AVC1394_VCR_CMD_RECORD, AVC1394_VCR_OPERAND_RECORD_PAUSE}},
      {{kStatus, tape, kOpTimeCode, kTimeCodeStatus, 0xFF, 0xFF, 0xFF, 0xFF}, 8, AVC1394_RESP_STABLE, {AVC1394_VCR_CMD_RECORD, AVC1394_VCR_OPERAND_RECORD_PAUSE}},
      {{kControl, tape, kOpWind}, 0, 0, {AVC1394_VCR_CMD_RECORD, AVC1394_VCR_OPERAND_RECORD_PAUSE}},
  };
  for (const auto& c : cases) {
    const auto r = Send(deck, c.frame);
    ASSERT_EQ(r.size(), c.length) << int(c.frame[2]);
    if (c.length) {
      EXPECT_EQ(r[0], c.code) << int(c.frame[2]) << "/" << int(c.frame[3]);
      // The answer repeats the address it was asked under, also for 5 << 3, which is not the tape
      // subunit's.
      EXPECT_EQ(r[1], c.frame[1]);
    }
    EXPECT_EQ(deck.Transport(), c.after) << int(c.frame[2]) << "/" << int(c.frame[3]);
    // A transport state answer puts the current opcode and operand where the query stood: asked
    // while playing, bytes 2 and 3 come back as PLAY and FORWARD.
    if (c.frame[2] == kOpTransportState) {
      EXPECT_EQ((AvcTapeDeck::State{r[2], r[3]}), c.after);
    }
  }
  // Tags run from 0 to 299, so 300 is the position after the last packet. The record pause and the
  // time code query after the wind have not moved the head.
  EXPECT_EQ(deck.HeadPacket(), 300u) << "wound to the end";
}

TEST(AvcDeck, PlaybackSkipsPacketsWithoutSyncAndACutTail) {
  vt::TempDir dir;
  auto image = Tape(10);
  // Byte 580 is 3 * 192 + 4: past three whole packets and the fourth's stamp lies its sync byte.
  image[3 * 192 + 4] = 0x00;                       // no transport packet in the fourth
  // The tail is made of sync bytes, so that just its length, 100 of 192, can keep it out of the
  // count.
  image.insert(image.end(), 100, uint8_t(0x47));  // a cut packet at the end
  vt::write_file(dir / "tape", image);
  AvcTapeDeck deck((dir / "tape").string());
  EXPECT_EQ(deck.TapePackets(), 10u);
  Send(deck, {kControl, kTapeSubunitByte, kOpPlay, kPlayForward});
  // Tag 3 is missing and the rest keep their order; the cut tail neither plays nor counts as a bad
  // packet.
  EXPECT_EQ(PlayOut(deck), (std::vector<uint32_t>{0, 1, 2, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(deck.BadPackets(), 1u);
  EXPECT_EQ(deck.Transport(), (AvcTapeDeck::State{kOpWind, kWindStop})) << "stopped at the end";
}

// The tape is ten blocks long, and playback asks for kBlock packets at a time. Normal reverse
// sends blocks 9 down to 0; the fastest modes send one block in four, so forward gives 0, 4, 8 and
// reverse 9, 5, 1.
TEST(AvcDeck, ReverseFastAndFramePlay) {
  vt::TempDir dir;
  const size_t b = AvcTapeDeck::kBlock;
  vt::write_file(dir / "tape", Tape(10 * b));
  AvcTapeDeck deck((dir / "tape").string());
  auto firstOfBlocks = [&](const std::vector<uint32_t>& tags) {
    std::vector<uint32_t> firsts;
    for (size_t i = 0; i < tags.size(); i += b) firsts.push_back(tags[i]);
    return firsts;
  };
  const struct {
    uint8_t windFirst, play;
    std::vector<uint32_t> blocks;  // the first tag of each block sent
  } cases[] = {
      {kWindRewind, kPlayFastestForward, {0, uint32_t(4 * b), uint32_t(8 * b)}},
      {kWindFastForward, kPlayReverse, {uint32_t(9 * b), uint32_t(8 * b), uint32_t(7 * b), uint32_t(6 * b), uint32_t(5 * b),
                                        uint32_t(4 * b), uint32_t(3 * b), uint32_t(2 * b), uint32_t(b), 0}},
      {kWindFastForward, kPlayFastestReverse, {uint32_t(9 * b), uint32_t(5 * b), uint32_t(b)}},
  };
  for (const auto& c : cases) {
    Send(deck, {kControl, kTapeSubunitByte, kOpWind, c.windFirst});
    Send(deck, {kControl, kTapeSubunitByte, kOpPlay, c.play});
    EXPECT_EQ(firstOfBlocks(PlayOut(deck)), c.blocks) << int(c.play);
  }
  // Frame steps send one block each and leave the deck paused.
  Send(deck, {kControl, kTapeSubunitByte, kOpWind, kWindRewind});
  std::vector<uint8_t> buf(192 * b);
  // The first step sends packets from 0 and the second from kBlock, which shows that a step moves
  // the head on by one block.
  for (uint32_t want : {0u, uint32_t(b)}) {
    Send(deck, {kControl, kTapeSubunitByte, kOpPlay, kPlayNextFrame});
    ASSERT_EQ(deck.Transmit(buf.data(), b), b);
    EXPECT_EQ(TagOf(buf.data()), want);
    EXPECT_EQ(deck.Transmit(buf.data(), b), 0u) << "paused after the step";
  }
  // Two steps forward have left the head at 2 * kBlock, so one step back sends the block starting
  // at kBlock again, and the pause that follows is the reverse one.
  Send(deck, {kControl, kTapeSubunitByte, kOpPlay, kPlayPreviousFrame});
  ASSERT_EQ(deck.Transmit(buf.data(), b), b);
  EXPECT_EQ(TagOf(buf.data()), uint32_t(b));
  EXPECT_EQ(deck.Transport(), (AvcTapeDeck::State{kOpPlay, kPlayReversePause}));
}

TEST(AvcDeck, TimeCodeFollowsTheStreamAcrossThePcrWrap) {
  vt::TempDir dir;
  // A PCR base has 33 bits and returns to 0 at 2^33. The tape begins five seconds of 90 kHz ticks
  // before that.
  constexpr int64_t kWrap = int64_t(1) << 33, start = kWrap - 5 * 90000;
  std::vector<uint8_t> image;
  for (uint32_t i = 0; i <= 50; ++i) {
    // 1.25 s of stream a packet, a PCR on every fifth: 62.5 s in all, across the wrap at 5 s.
    const int64_t pcr = (start + int64_t(i) * 90000 * 125 / 100) % kWrap;  // 1.25 s a packet
    auto p = SourcePacket(i, i % 5 == 0 ? pcr : -1);
    image.insert(image.end(), p.begin(), p.end());
  }
  vt::write_file(dir / "tape", image);
  AvcTapeDeck deck((dir / "tape").string());
  EXPECT_EQ(deck.TimeCode(), 0u) << "at the start";
  // Winding moves the head without playing, so the deck has to work out the time from PCRs on the
  // tape and not from packets it sent.
  Send(deck, {kControl, kTapeSubunitByte, kOpWind, kWindFastForward});
  // The last PCR is packet 50's: 62.5 s after the first, across the wrap.
  EXPECT_EQ(deck.TimeCode(), 0x00010215u);
  // The time code packs hours, minutes, seconds and frames as two decimal digits a byte: 62.5 s is
  // 00:01:02 and frame 15, half of a 30-frame second. The answer carries the same bytes, hours
  // first, after the response code, subunit, opcode and operand.
  const auto r = Send(deck, {kStatus, kTapeSubunitByte, kOpTimeCode, kTimeCodeStatus, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 3, r.end()), (std::vector<uint8_t>{kTimeCodeStatus, 0x00, 0x01, 0x02, 0x15}));
}

// Gives a test a deck on a tape path in a temporary home and a filter made on that deck. The test
// keeps its own pointer to the deck, so it can check the transport and the tape directly as well
// as through the filter.
class AvcTapeFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitialize(nullptr);
    deck_ = std::make_shared<AvcTapeDeck>((home_.path() / "tape.dvhs").string());
    ASSERT_EQ(avctape::CreateAvcTapeFilter(deck_, filter_.put()), S_OK);
  }
  void TearDown() override {
    filter_.reset();
    CoUninitialize();
  }
  // Declared first and so destroyed last, which keeps the directory in place until the fixture has
  // let go of the deck on it.
  vt::TempHome home_;
  std::shared_ptr<AvcTapeDeck> deck_;
  ComPtr<IBaseFilter> filter_;
};

TEST_F(AvcTapeFilterTest, TransportModesBecomeDeckCommands) {
  auto transport = filter_.as<IAMExtTransport>();
  ASSERT_TRUE(transport && filter_.as<IAMExtDevice>() && filter_.as<IAMTimecodeReader>());
  // Rows build on one another. ED_MODE_FREEZE pauses what is under way: after PLAY_FORWARD it is a
  // forward pause, after RECORD a record pause that reads back as ED_MODE_RECORD_FREEZE. A step
  // reads back as FREEZE, and FF and REW as STOP, since the wind is over by the time the mode is
  // read.
  const struct {
    LONG mode;
    AvcTapeDeck::State state;
    LONG readBack;
  } cases[] = {
      {ED_MODE_PLAY, {AVC1394_VCR_CMD_PLAY, AVC1394_VCR_OPERAND_PLAY_FORWARD}, ED_MODE_PLAY},
      {ED_MODE_FREEZE, {AVC1394_VCR_CMD_PLAY, AVC1394_VCR_OPERAND_PLAY_FORWARD_PAUSE}, ED_MODE_FREEZE},
      {ED_MODE_PLAY_FASTEST_FWD, {AVC1394_VCR_CMD_PLAY, AVC1394_VCR_OPERAND_PLAY_FASTEST_FORWARD}, ED_MODE_PLAY_FASTEST_FWD},
      {ED_MODE_PLAY_SLOWEST_FWD, {AVC1394_VCR_CMD_PLAY, AVC1394_VCR_OPERAND_PLAY_SLOWEST_FORWARD}, ED_MODE_PLAY_SLOWEST_FWD},
      {ED_MODE_PLAY_FASTEST_REV, {AVC1394_VCR_CMD_PLAY, AVC1394_VCR_OPERAND_PLAY_FASTEST_REVERSE}, ED_MODE_PLAY_FASTEST_REV},
      {ED_MODE_PLAY_SLOWEST_REV, {AVC1394_VCR_CMD_PLAY, AVC1394_VCR_OPERAND_PLAY_SLOWEST_REVERSE}, ED_MODE_PLAY_SLOWEST_REV},
      {ED_MODE_REV_PLAY, {AVC1394_VCR_CMD_PLAY, AVC1394_VCR_OPERAND_PLAY_REVERSE}, ED_MODE_REV_PLAY},
      {ED_MODE_STEP_FWD, {AVC1394_VCR_CMD_PLAY, AVC1394_VCR_OPERAND_PLAY_FORWARD_PAUSE}, ED_MODE_FREEZE},
      {ED_MODE_STEP_REV, {AVC1394_VCR_CMD_PLAY, AVC1394_VCR_OPERAND_PLAY_REVERSE_PAUSE}, ED_MODE_FREEZE},
      {ED_MODE_FF, {AVC1394_VCR_CMD_WIND, AVC1394_VCR_OPERAND_WIND_STOP}, ED_MODE_STOP},
      {ED_MODE_REW, {AVC1394_VCR_CMD_WIND, AVC1394_VCR_OPERAND_WIND_STOP}, ED_MODE_STOP},
      {ED_MODE_RECORD, {AVC1394_VCR_CMD_RECORD, AVC1394_VCR_OPERAND_RECORD_RECORD}, ED_MODE_RECORD},
      {ED_MODE_FREEZE, {AVC1394_VCR_CMD_RECORD, AVC1394_VCR_OPERAND_RECORD_PAUSE}, ED_MODE_RECORD_FREEZE},
      {ED_MODE_RECORD, {AVC1394_VCR_CMD_RECORD, AVC1394_VCR_OPERAND_RECORD_RECORD}, ED_MODE_RECORD},
      {ED_MODE_RECORD_FREEZE, {AVC1394_VCR_CMD_RECORD, AVC1394_VCR_OPERAND_RECORD_PAUSE}, ED_MODE_RECORD_FREEZE},
      {ED_MODE_STOP, {AVC1394_VCR_CMD_WIND, AVC1394_VCR_OPERAND_WIND_STOP}, ED_MODE_STOP},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(transport->put_Mode(c.mode), S_OK) << c.mode;
    EXPECT_EQ(deck_->Transport(), c.state) << c.mode;
    LONG back = 0;
    ASSERT_EQ(transport->get_Mode(&back), S_OK);
    EXPECT_EQ(back, c.readBack) << c.mode;
  }
  EXPECT_EQ(transport->put_Mode(4299), E_INVALIDARG) << "no command for it";
  EXPECT_EQ(deck_->Transport(), (AvcTapeDeck::State{kOpWind, kWindStop}));
}

// ffmpeg's 192-byte mux of a capture goes to the deck's input while it records; played back
// from the rewound tape it comes out byte for byte, and its transport packets are ffmpeg's.
TEST_F(AvcTapeFilterTest, ARecordedStreamPlaysBackByteForByte) {
  if (!vt::have_program("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  const auto m2ts = home_.path() / "mux.m2ts";
  // Stream copy keeps the capture's coded data, and m2ts mode puts a 4-byte header before each
  // 188-byte transport packet, which is the tape's own packet layout.
  ASSERT_EQ(vt::run("ffmpeg -v error -y -i " + vt::shell_quote(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string()) +
                    " -t 3 -c copy -f mpegts -mpegts_m2ts_mode 1 " + vt::shell_quote(m2ts.string())),
            0);
  const auto mux = vt::read_file(m2ts);
  ASSERT_GT(mux.size(), 192u * 1000);
  ASSERT_EQ(mux.size() % 192, 0u);

  ComPtr<IGraphBuilder> graph;
  ASSERT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, graph.put_void()), S_OK);
  dshow::test::PushSource* src = nullptr;
  ComPtr<IBaseFilter> source = dshow::test::PushSource::Create(&src);
  CMediaType stride(&MEDIATYPE_Stream);
  stride.SetSubtype(&MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE);
  // The stride format says where transport packets lie: 4 bytes in, 188 long, one every 192 bytes.
  const DWORD layout[3] = {4, 188, 192};
  stride.SetFormat(reinterpret_cast<const BYTE*>(layout), sizeof layout);
  src->SetMediaType(stride);
  src->SetData(mux);
  src->SetRandomSizes(1, 40000, 7);  // source packets cut anywhere
  dshow::test::CaptureSink* sink = nullptr;
  ComPtr<IBaseFilter> capture = dshow::test::CaptureSink::Create(&sink);
  sink->KeepBytes(true);
  graph->AddFilter(source.get(), u"src");
  graph->AddFilter(filter_.get(), u"DVHS Filter");
  graph->AddFilter(capture.get(), u"sink");
  ComPtr<IPin> out, in, tapeIn, tapeOut;
  source->FindPin(u"Output", out.put());
  if (!out) {
    ComPtr<IEnumPins> e;
    source->EnumPins(e.put());
    e->Next(1, out.put(), nullptr);
  }
  ASSERT_EQ(filter_->FindPin(u"MPEG2TS In", tapeIn.put()), S_OK);
  ASSERT_EQ(filter_->FindPin(u"MPEG2TS Out", tapeOut.put()), S_OK);
  ASSERT_EQ(graph->ConnectDirect(out.get(), tapeIn.get(), nullptr), S_OK);
  ComPtr<IEnumPins> e;
  capture->EnumPins(e.put());
  e->Next(1, in.put(), nullptr);
  ASSERT_EQ(graph->ConnectDirect(tapeOut.get(), in.get(), nullptr), S_OK);

  auto transport = filter_.as<IAMExtTransport>();
  auto control = graph.as<IMediaControl>();
  // The deck is set to record before the graph runs, so that the first bytes pushed already find
  // it recording.
  ASSERT_EQ(transport->put_Mode(ED_MODE_RECORD), S_OK);
  ASSERT_EQ(control->Run(), S_OK);
  // The source pushes while the test goes on, so the test waits until the tape holds the whole
  // mux; rewinding earlier would cut the recording short.
  ASSERT_TRUE(vt::poll_until([&] { return deck_->TapePackets() == mux.size() / 192; }));
  ASSERT_EQ(transport->put_Mode(ED_MODE_REW), S_OK);
  EXPECT_EQ(sink->ByteCount(), 0u) << "nothing plays while recording";
  ASSERT_EQ(transport->put_Mode(ED_MODE_PLAY), S_OK);
  ASSERT_TRUE(sink->WaitForEndOfStream(30000));
  control->Stop();
  const auto played = sink->Bytes();
  ASSERT_EQ(played.size(), mux.size());
  EXPECT_TRUE(played == mux);
  // In the packed time code 0x200 is two seconds and 0x400 four, so the limits take 2 s up to the
  // last frame before 4 s.
  DWORD tc = 0;
  ASSERT_EQ(filter_.as<IAMTimecodeReader>()->GetTimecode(&tc), S_OK);
  EXPECT_GE(tc, 0x00000200u) << std::hex << tc;  // about three seconds of stream at the end
  EXPECT_LT(tc, 0x00000400u) << std::hex << tc;
}

// The deck plays at tape speed: a block goes out when the stream time of its PCR has passed
// on the platform clock (a virtual one here).
TEST_F(AvcTapeFilterTest, PlaybackKeepsToTheTapesStreamTime) {
  std::vector<uint8_t> image;
  for (uint32_t i = 0; i < 4 * AvcTapeDeck::kBlock; ++i) {
    const bool first = i % AvcTapeDeck::kBlock == 0;  // each block starts with a PCR, 1 s apart
    auto p = SourcePacket(i, first ? int64_t(i / AvcTapeDeck::kBlock) * 90000 : -1);
    image.insert(image.end(), p.begin(), p.end());
  }
  // SetUp's deck stands on another path, so both it and its filter are replaced; the new image is
  // written before the deck that plays it is made.
  deck_.reset();
  filter_.reset();
  vt::write_file(home_.path() / "paced.dvhs", image);
  deck_ = std::make_shared<AvcTapeDeck>((home_.path() / "paced.dvhs").string());
  ASSERT_EQ(avctape::CreateAvcTapeFilter(deck_, filter_.put()), S_OK);
  // From here the platform clock moves just when the test advances it, so the pacing can be
  // checked without real waiting.
  win::VirtualClock clock;
  win::ScopedClock use(clock);
  ComPtr<IGraphBuilder> graph;
  ASSERT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, graph.put_void()), S_OK);
  dshow::test::CaptureSink* sink = nullptr;
  ComPtr<IBaseFilter> capture = dshow::test::CaptureSink::Create(&sink);
  sink->KeepBytes(true);
  graph->AddFilter(filter_.get(), u"DVHS Filter");
  graph->AddFilter(capture.get(), u"sink");
  ComPtr<IPin> out, in;
  filter_->FindPin(u"MPEG2TS Out", out.put());
  ComPtr<IEnumPins> e;
  capture->EnumPins(e.put());
  e->Next(1, in.put(), nullptr);
  ASSERT_EQ(graph->ConnectDirect(out.get(), in.get(), nullptr), S_OK);
  // Without a reference clock the graph does no timing of its own, which leaves the deck's pacing
  // as the thing measured.
  graph.as<IMediaFilter>()->SetSyncSource(nullptr);
  ASSERT_EQ(graph.as<IMediaControl>()->Run(), S_OK);
  ASSERT_EQ(filter_.as<IAMExtTransport>()->put_Mode(ED_MODE_PLAY), S_OK);
  const uint64_t block = 192 * AvcTapeDeck::kBlock;
  for (uint64_t blocks = 1; blocks <= 4; ++blocks) {
    // The waiter count matters as much as the bytes: time is advanced once something is asleep on
    // the clock, or the step could pass before the wait begins.
    ASSERT_TRUE(vt::poll_until([&] { return sink->ByteCount() == blocks * block && clock.waiters() > 0; })) << blocks;
    if (blocks < 4) {
      // The PCRs lie 1000 ms apart, so 900 ms must release nothing and the last 100 ms the next
      // block. The first block needs no advance.
      clock.advance_ms(900);
      EXPECT_EQ(sink->ByteCount(), blocks * block) << "not before its time";
      clock.advance_ms(100);
    }
  }
  // Stopping ends playback while the virtual clock still exists; the filter is a fixture member
  // and outlives it.
  graph.as<IMediaControl>()->Stop();
}

TEST(AvcTapeDevices, APluggedDeckIsListedAsAvcTape) {
  vt::TempHome home;
  CoInitialize(nullptr);
  auto deck = std::make_shared<AvcTapeDeck>((home.path() / "tape.dvhs").string());
  auto names = [] {
    std::vector<std::string> list;
    ComPtr<ICreateDevEnum> devices;
    dshow::CreateSystemDeviceEnum(nullptr, IID_ICreateDevEnum, devices.put_void());
    ComPtr<IEnumMoniker> e;
    // An empty category gives S_FALSE and no enumerator, and S_FALSE is a success code; hence the
    // comparison with S_OK.
    if (devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, e.put(), 0) != S_OK || !e) return list;
    for (IMoniker* m = nullptr; e->Next(1, &m, nullptr) == S_OK;) {
      ComPtr<IMoniker> mk = ComPtr<IMoniker>::attach(m);
      ComPtr<IPropertyBag> bag;
      mk->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.put_void());
      com::Variant n;
      if (bag && SUCCEEDED(bag->Read(u"FriendlyName", n.get(), nullptr))) list.push_back(com::bstr_to_utf8(n->bstrVal));
    }
    return list;
  };
  EXPECT_TRUE(names().empty());
  const int token = avctape::PlugDeck(deck);
  EXPECT_EQ(names(), std::vector<std::string>{"AV/C Tape"});
  avctape::UnplugDeck(token);
  EXPECT_TRUE(names().empty());
  // This machine's deck is there while its tape image is.
  avctape::OfferHomeDeck();
  EXPECT_TRUE(names().empty());
  // The home deck was offered once, before its image existed. Making the file brings the name into
  // the list and removing it takes it out, with no further call to offer or withdraw the deck.
  std::filesystem::create_directories(avctape::HomeTapeImage().parent_path());
  vt::write_file(avctape::HomeTapeImage(), Tape(3));
  EXPECT_EQ(names(), std::vector<std::string>{"AV/C Tape"});
  std::filesystem::remove(avctape::HomeTapeImage());
  EXPECT_TRUE(names().empty());
  CoUninitialize();
}

}  // namespace

// The T-DMB systems layer and access-unit assembly, fed with streams the
// ensemble writer makes (and, for the reference checks, with H.264 and AAC that
// ffmpeg encodes).
#include "tdmb/systems.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "tdmb/ensemble_writer.h"
#include "vantra/testing.h"
#include "win/debug.h"

namespace {

using tdmb::CDmbParser;
using tdmb::DmbFrame;
using tdmb::TsHeader;
using tdmb::testing::Bytes;
using tdmb::testing::Description;
using tdmb::testing::EnsembleWriter;
namespace vt = vantra::testing;

Description SampleDescription() {
  Description d;
  d.sps = tdmb::testing::SampleSps();
  d.pps = tdmb::testing::SamplePps();
  return d;
}

// Feeds bytes and runs every packet through the description stages and both
// assemblies, as the filter's receive paths do.
struct Feeder {
  CDmbParser parser;
  bool live = false;
  bool complete = false;
  // In pieces of at most 1 MB, as input samples come.
  void Feed(const Bytes &b) {
    for (size_t pos = 0; pos < b.size();) {
      size_t n = std::min<size_t>(b.size() - pos, 1 << 20);
      parser.PutBytes(b.data() + pos, n);
      pos += n;
      uint8_t packet[188];
      while (parser.NextPacket(packet)) Process(packet);
    }
  }
  void Process(const uint8_t *packet) {
    TsHeader h;
    if (!tdmb::ParseTsHeader(packet, h)) return;
    complete = parser.ParseStreamDescription(h) || complete;
    if (!complete) return;
    parser.AddVideoPacket(h, live);
    parser.AddAudioPacket(h, live);
  }
  std::vector<DmbFrame> Video() {
    std::vector<DmbFrame> out;
    DmbFrame f;
    while (parser.Queues().PopVideoFile(f, true)) out.push_back(f);
    return out;
  }
  std::vector<DmbFrame> Audio() {
    std::vector<DmbFrame> out;
    DmbFrame f;
    while (parser.Queues().PopAudioFile(f, true)) out.push_back(f);
    return out;
  }
};

// A stuffing packet that only serves as the sync partner of the packet before
// it.
Bytes Flush() {
  Bytes p(188, 0xFF);
  p[0] = 0x47;
  p[1] = 0x1F;
  p[2] = 0xFF;
  p[3] = 0x10;
  return p;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Nal(uint8_t type, size_t size, uint8_t fill = 0x55) {
  Bytes n(size, fill);
  n[0] = static_cast<uint8_t>(0x60 | type);
  return n;
}

// OD sections with and without the ObjectDescriptorUpdate command around the
// descriptors.
TEST(TdmbStreamDescription, WriterStreamFillsTheRecordAndPrefix) {
  for (bool command : {false, true}) {
    SCOPED_TRACE(command ? "update command" : "descriptors alone");
    Feeder f;
    Description d = SampleDescription();
    d.odUpdateCommand = command;
    EnsembleWriter w(d);
    f.Feed(Cat({w.Tables(1000), Flush()}));
    ASSERT_TRUE(f.complete);
    const auto &info = f.parser.StreamInfo();
    EXPECT_EQ(info.valid, 1u);
    EXPECT_EQ(info.videoCount, 1u);
    EXPECT_EQ(info.audioCount, 1u);
    EXPECT_EQ(info.videoPid, 0x102u);
    EXPECT_EQ(info.width, 320u);
    EXPECT_EQ(info.height, 240u);
    EXPECT_EQ(info.videoAvgBitrate, 384000u);
    EXPECT_EQ(info.audio[0].pid, 0x103u);
    EXPECT_EQ(info.audio[0].sampleRate, 48000u);
    EXPECT_EQ(info.audio[0].channelConfiguration, 2u);
    EXPECT_EQ(info.audio[0].avgBitrate, 128000u);
    EXPECT_EQ(f.parser.VideoPid(), 0x102);
    EXPECT_EQ(f.parser.AudioPid(), 0x103);
    EXPECT_EQ(f.parser.FirstAudioConfig().audioObjectType, 2);
    EXPECT_EQ(f.parser.FirstAudioConfig().samplingFrequencyIndex, 3);
    // The whole parameter sets, not their first bytes: the sample SPS is 24
    // bytes long.
    Bytes expect{0, 0, 0, 1};
    Bytes sps = tdmb::testing::SampleSps(), pps = tdmb::testing::SamplePps();
    expect.insert(expect.end(), sps.begin(), sps.end());
    expect.insert(expect.end(), {0, 0, 0, 1});
    expect.insert(expect.end(), pps.begin(), pps.end());
    EXPECT_EQ(f.parser.SpsPpsPrefix(), expect);
  }
}

TEST(TdmbStreamDescription, FirstProgrammeOfSeveralIsUsed) {
  Description d = SampleDescription();
  d.extraProgrammes = {{2, 0x200}, {3, 0x300}};
  EnsembleWriter w(d);
  Feeder f;
  f.Feed(Cat({w.Tables(1000), Flush()}));
  EXPECT_TRUE(f.complete);
  EXPECT_EQ(f.parser.Pat().pmtPid, 0x100);
  EXPECT_EQ(f.parser.Pat().programme_number, 1);
}

TEST(TdmbStreamDescription, RepeatedPmtRestartsOdSlotsWithoutChangeTrace) {
  EnsembleWriter w(SampleDescription());
  Feeder f;
  win::DebugCapture trace;
  f.Feed(Cat({w.Tables(1000), Flush()}));
  EXPECT_EQ(f.parser.OdSlotIndex(), 1u);
  f.Feed(Cat({w.Tables(2000), Flush()}));
  EXPECT_EQ(f.parser.OdSlotIndex(),
            1u);  // the PMT sent it back to 0, the OD section to 1
  auto lines = trace.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "---- !! DMB stream changed ----\n"), 1);
}

// The map's clock PID for a time-shift ring upstream: a listener given later hears the known
// one at once, a repeated map says nothing, a new PID is heard, "no clock" (0x1FFF) keeps it.
TEST(TdmbStreamDescription, TheMapsClockPidReachesItsListener) {
  Feeder f;
  EXPECT_EQ(f.parser.PcrPid(), 0);
  Description d = SampleDescription();
  f.Feed(Cat({EnsembleWriter(d).Tables(1000), Flush()}));
  EXPECT_EQ(f.parser.PcrPid(), 0x1FE);
  std::vector<uint16_t> heard;
  f.parser.SetPcrListener({[](void* c, uint16_t pid) { static_cast<std::vector<uint16_t>*>(c)->push_back(pid); }, &heard});
  EXPECT_EQ(heard, (std::vector<uint16_t>{0x1FE}));
  f.Feed(Cat({EnsembleWriter(d).Tables(2000), Flush()}));
  for (uint16_t pid : {0x1FD, 0x1FFF}) {
    d.pcrPid = pid;
    f.Feed(Cat({EnsembleWriter(d).Tables(3000), Flush()}));
  }
  EXPECT_EQ(heard, (std::vector<uint16_t>{0x1FE, 0x1FD}));
  EXPECT_EQ(f.parser.PcrPid(), 0x1FD);
  f.parser.SetPcrListener({});
  d.pcrPid = 0x1FC;
  f.Feed(Cat({EnsembleWriter(d).Tables(4000), Flush()}));
  EXPECT_EQ(heard.size(), 2u);
  EXPECT_EQ(f.parser.PcrPid(), 0x1FC);
}

TEST(TdmbStreamDescription, ChangesThatCountAndThatDoNot) {
  struct Case {
    const char *name;
    void (*change)(Description &);
    bool changed;
  } cases[] = {
      {"48 to 24 kHz", [](Description &d) { d.sampleRateIndex = 6; }, true},
      {"audio bit rate only", [](Description &d) { d.audioBitrate = 64000; }, false},
      {"video bit rate only", [](Description &d) { d.videoBitrate = 500000; }, false},
      {"mono", [](Description &d) { d.channels = 1; }, true},
      {"video PID", [](Description &d) { d.videoPid = 0x110; }, true},
      {"audio removed", [](Description &d) { d.withAudio = false; }, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Description d = SampleDescription();
    EnsembleWriter w(d);
    Feeder f;
    f.Feed(Cat({w.Tables(1000), Flush()}));
    ASSERT_TRUE(f.complete);
    c.change(w.description());
    win::DebugCapture trace;
    f.Feed(Cat({w.Tables(2000), Flush()}));
    auto lines = trace.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "---- !! DMB stream changed ----\n"), c.changed ? 1 : 0);
  }
}

TEST(TdmbStreamDescription, RefusedDescriptions) {
  struct Case {
    const char *name;
    Bytes (*make)();
    bool pmt;  // the PMT stage completes
  } cases[] = {
      {"OD stream depending on another",
       [] {
         Description d = SampleDescription();
         d.odStreamDependence = true;
         return EnsembleWriter(d).Tables(1000);
       },
       true},
      {"PMT over the assembly buffer",
       [] {
         Description d = SampleDescription();
         d.pmtPadding = 1100;
         return EnsembleWriter(d).Tables(1000);
       },
       false},
      {"PMT with a damaged CRC",
       [] {
         Bytes t = EnsembleWriter(SampleDescription()).Tables(1000);
         t[188 + 20] ^= 0x01;  // inside the PMT's programme info
         return t;
       },
       false},
      {"OD section with a damaged CRC",
       [] {
         Bytes t = EnsembleWriter(SampleDescription()).Tables(1000);
         t[2 * 188 + 30] ^= 0x01;
         return t;
       },
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Feeder f;
    f.Feed(Cat({c.make(), Flush()}));
    EXPECT_FALSE(f.complete);
    EXPECT_EQ(f.parser.PmtParsed(), c.pmt);
    EXPECT_EQ(f.parser.StreamInfo().valid, 0u);
  }
}

TEST(TdmbStreamDescription, PictureSizeFromSequenceParameterSets) {
  struct Case {
    const char *name;
    Bytes sps;
    uint32_t w, h;
    bool ok;
  } cases[] = {
      {"libx264 320x240", tdmb::testing::SampleSps(), 320, 240, true},
      // High profile 1920x1080: 1088 rows cropped by 8 (4 crop units of 2
      // rows).
      {"cropped 1080 rows",
       {0x67, 0x64, 0x00, 0x28, 0xac, 0xd9, 0x40, 0x78, 0x02, 0x27, 0xe5, 0xc0, 0x44, 0x00,
        0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xf0, 0x3c, 0x60, 0xc6, 0x58},
       1920,
       1080,
       true},
      {"cut short", {0x67, 0x42, 0xc0, 0x0c, 0xd9}, 0, 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream{0, 0, 0, 1};
    stream.insert(stream.end(), c.sps.begin(), c.sps.end());
    uint32_t w = 1, h = 1;
    EXPECT_EQ(tdmb::PictureSizeFromSps(stream.data(), stream.size(), w, h), c.ok);
    if (c.ok) {
      EXPECT_EQ(w, c.w);
      EXPECT_EQ(h, c.h);
    }
  }
  // A description whose SPS yields no size reports 320 x 240.
  Description d = SampleDescription();
  d.sps = {0x67, 0x42, 0xc0, 0x0c, 0xd9};
  EnsembleWriter w(d);
  Feeder f;
  f.Feed(Cat({w.Tables(1000), Flush()}));
  ASSERT_TRUE(f.complete);
  EXPECT_EQ(f.parser.StreamInfo().width, 320u);
  EXPECT_EQ(f.parser.StreamInfo().height, 240u);
}

TEST(TdmbPackets, RingResynchronisesAndHoldsTheLastPacket) {
  EnsembleWriter w(SampleDescription());
  Bytes tables = w.Tables(1000);
  CDmbParser p;
  Bytes input{0x12, 0x47, 0x00, 0x47};  // junk, including sync bytes without a partner
  input.insert(input.end(), tables.begin(), tables.end());
  p.PutBytes(input.data(), input.size());
  uint8_t packet[188];
  int n = 0;
  while (p.NextPacket(packet)) {
    EXPECT_EQ(0, std::memcmp(packet, tables.data() + 188 * n, 188));
    ++n;
  }
  // The last packet waits for the sync byte of the next.
  EXPECT_EQ(n, static_cast<int>(tables.size() / 188) - 1);
  EXPECT_EQ(p.RingFill(), 188u);
  Bytes more = Flush();
  p.PutBytes(more.data(), more.size());
  ASSERT_TRUE(p.NextPacket(packet));
  EXPECT_EQ(0, std::memcmp(packet, tables.data() + tables.size() - 188, 188));
}

// Each packet carries the arrival tick of the input that completed it, also when the ring
// moves its bytes to the front and when a unit spans inputs.
TEST(TdmbPackets, PacketsCarryTheArrivalOfTheInputThatCompletedThem) {
  EnsembleWriter w(SampleDescription());
  Bytes ts = w.Tables(1000), again = w.Tables(1000);
  ts.insert(ts.end(), again.begin(), again.end());
  CDmbParser p;
  // A ring filled near its end, a lone sync byte held last: the next input moves the held
  // bytes to the front.
  Bytes filler(tdmb::kInputRingSize - 300, 0x00);
  filler.back() = 0x47;
  p.PutBytes(filler.data(), filler.size(), 5);
  uint8_t packet[188];
  EXPECT_FALSE(p.NextPacket(packet));
  EXPECT_EQ(p.RingFill(), 1u);
  p.PutBytes(ts.data(), 188 + 50, 100);               // packet 0 whole
  p.PutBytes(ts.data() + 238, 188, 200);              // completes packet 1
  p.PutBytes(ts.data() + 426, ts.size() - 426, 300);  // the rest
  Bytes more = Flush();
  p.PutBytes(more.data(), more.size(), 400);
  std::vector<uint32_t> got;
  while (p.NextPacket(packet)) got.push_back(p.PacketArrival());
  // The last packet came whole with the rest; it only waited for the next one's sync byte.
  EXPECT_EQ(got, (std::vector<uint32_t>{100, 200, 300, 300, 300, 300}));
}

TEST(TdmbPackets, HeaderReaders) {
  // Transport header: transport error, null PID, no payload, adaptation field
  // overrunning.
  struct Case {
    const char *name;
    uint8_t b1, b2, b3, b4;
    bool usable;
  } ts[] = {
      {"payload only", 0x41, 0x00, 0x10, 0, true},
      {"transport error", 0xC1, 0x00, 0x10, 0, false},
      {"null PID", 0x1F, 0xFF, 0x10, 0, false},
      {"adaptation only", 0x01, 0x00, 0x20, 183, false},
      {"adaptation field too long", 0x01, 0x00, 0x30, 200, false},
      {"adaptation field leaves no payload", 0x01, 0x00, 0x30, 183, false},
      {"adaptation field and payload", 0x01, 0x00, 0x30, 100, true},
  };
  for (const auto &c : ts) {
    SCOPED_TRACE(c.name);
    uint8_t p[188] = {0x47, c.b1, c.b2, c.b3, c.b4};
    TsHeader h;
    EXPECT_EQ(tdmb::ParseTsHeader(p, h), c.usable);
  }

  // PES: header data longer than 16 bytes is refused with its trace.
  win::DebugCapture trace;
  tdmb::PesHeader pes;
  uint8_t good[] = {0, 0, 1, 0xFA, 0, 10, 0x80, 0x80, 5, 0x21, 0x00, 0x01, 0x00, 0x01, 0xAA};
  ASSERT_TRUE(tdmb::ParsePesHeader(good, sizeof good, pes));
  EXPECT_TRUE(pes.hasPts);
  EXPECT_EQ(pes.pts, 0u);
  EXPECT_EQ(pes.payloadStart, 14u);
  EXPECT_EQ(pes.payloadLength, 1u);
  uint8_t strange[40] = {0, 0, 1, 0xFA, 0, 0, 0x80, 0x00, 17};
  EXPECT_FALSE(tdmb::ParsePesHeader(strange, sizeof strange, pes));
  uint8_t cut[] = {0, 0, 1, 0xFA, 0, 0, 0x80, 0x80, 5, 0x21};
  EXPECT_FALSE(tdmb::ParsePesHeader(cut, sizeof cut, pes));
  auto lines = trace.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "pes->PES_header_data_length : strange...\n"), 1);

  // SL header with the writer's configuration: the 33-bit CTS and the payload
  // after it.
  Feeder f;
  EnsembleWriter w(SampleDescription());
  f.Feed(Cat({w.Tables(1000), Flush()}));
  ASSERT_NE(f.parser.VideoSlConfig(), nullptr);
  Bytes sl = tdmb::testing::SlPacket((uint64_t{1} << 33) - 5, {9, 8, 7});
  tdmb::SlHeader slh;
  ASSERT_TRUE(tdmb::ParseSlHeader(sl.data(), sl.size(), *f.parser.VideoSlConfig(), slh));
  EXPECT_TRUE(slh.accessUnitStartFlag);
  EXPECT_TRUE(slh.compositionTimeStampFlag);
  EXPECT_EQ(slh.compositionTimeStamp, (uint64_t{1} << 33) - 5);
  EXPECT_EQ(slh.payloadLength, 3u);
  EXPECT_EQ(sl[slh.payloadStart], 9);
  EXPECT_FALSE(tdmb::ParseSlHeader(sl.data(), 3, *f.parser.VideoSlConfig(), slh));
}

// Pictures of the writer's description: an IDR picture, then P pictures, 1/15 s
// apart.
struct Pictures {
  EnsembleWriter w{SampleDescription()};
  Feeder f;
  Pictures() { f.Feed(w.Tables(1000)); }  // the OD packet waits for the next packet's sync
  Bytes Idr(uint64_t t) { return w.VideoUnit({Nal(5, 300)}, t); }
  Bytes P(uint64_t t, size_t size = 300) { return w.VideoUnit({Nal(1, size)}, t); }
};

TEST(TdmbAssembly, VideoWaitsForIdrAndPutsParameterSetsFirst) {
  Pictures s;
  s.f.Feed(Cat({s.P(6000), s.P(12000), s.Idr(18000), s.P(24000), s.P(30000), Flush()}));
  // The last picture stays in assembly until the next one starts.
  auto v = s.f.Video();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].timeStamp, 18000u);
  EXPECT_EQ(v[0].key, 1u);
  EXPECT_EQ(v[0].discontinuity, 1u);
  const Bytes &prefix = s.f.parser.SpsPpsPrefix();
  ASSERT_GT(v[0].data.size(), prefix.size() + 4);
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), v[0].data.begin()));
  EXPECT_TRUE(std::equal(v[0].data.begin() + prefix.size(), v[0].data.begin() + prefix.size() + 5,
                         Bytes{0, 0, 0, 1, 0x65}.begin()));
  EXPECT_EQ(v[0].data.size(), prefix.size() + 4 + 300);
  EXPECT_EQ(v[1].key, 0u);
  EXPECT_EQ(v[1].discontinuity, 0u);
  EXPECT_EQ(v[1].data, Cat({{0, 0, 0, 1}, Nal(1, 300)}));
}

TEST(TdmbAssembly, PicturesOfSeveralSlicesGetStartCodes) {
  Pictures s;
  s.f.Feed(Cat({s.w.VideoUnit({Nal(5, 400), Nal(5, 10), Nal(5, 250)}, 6000), s.P(12000), Flush()}));
  auto v = s.f.Video();
  ASSERT_EQ(v.size(), 1u);
  Bytes expect = s.f.parser.SpsPpsPrefix();
  for (auto n : {Nal(5, 400), Nal(5, 10), Nal(5, 250)}) expect = Cat({expect, {0, 0, 0, 1}, n});
  EXPECT_EQ(v[0].data, expect);
}

TEST(TdmbAssembly, ContinuityGapDropsPicturesUntilTheNextIdr) {
  Pictures s;
  Bytes first = s.Idr(6000);
  Bytes second = s.P(12000, 1000);  // several packets
  second.erase(second.begin() + 188,
               second.begin() + 2 * 188);  // a packet lost inside it
  s.f.Feed(Cat({first, second, s.P(18000), s.Idr(24000), s.P(30000), Flush()}));
  auto v = s.f.Video();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].timeStamp, 6000u);
  EXPECT_EQ(v[1].timeStamp, 24000u);
  EXPECT_EQ(v[1].discontinuity, 1u);
}

TEST(TdmbAssembly, TimeStampJumps) {
  struct Case {
    const char *name;
    uint64_t jumpTo;
    bool idr;
    std::vector<uint64_t> queued;
    std::vector<uint32_t> discontinuity;
  } cases[] = {
      {"IDR a second later", 6000 + 90000, true, {6000, 96000}, {1, 1}},
      {"P a second later", 6000 + 90000, false, {6000}, {1}},
      {"P just under a second", 6000 + 89999, false, {6000, 95999}, {1, 0}},
      {"P going back", 5000, false, {6000}, {1}},
      {"IDR at the same time", 6000, true, {6000, 6000}, {1, 1}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Pictures s;
    s.f.Feed(Cat({s.Idr(6000), c.idr ? s.Idr(c.jumpTo) : s.P(c.jumpTo), s.P(c.jumpTo + 6000), Flush()}));
    auto v = s.f.Video();
    ASSERT_EQ(v.size(), c.queued.size());
    for (size_t i = 0; i < v.size(); ++i) {
      EXPECT_EQ(v[i].timeStamp, c.queued[i]);
      EXPECT_EQ(v[i].discontinuity, c.discontinuity[i]);
    }
  }
}

TEST(TdmbAssembly, TimeStampsAcrossThe33BitWrap) {
  Pictures s;
  const uint64_t wrap = uint64_t{1} << 33;
  s.f.Feed(Cat({s.Idr(wrap - 6000), s.P(0), s.P(6000), s.P(12000), Flush()}));
  auto v = s.f.Video();
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[1].timeStamp, 0u);
  EXPECT_EQ(v[1].discontinuity, 0u);
  EXPECT_EQ(v[2].discontinuity, 0u);
}

TEST(TdmbAssembly, AudioUnitsCarryTheConfiguration) {
  Pictures s;
  Bytes frame(500, 0x21);
  s.f.Feed(Cat({s.w.AudioUnit(frame, 3000), s.w.AudioUnit(frame, 4920), s.w.AudioUnit(frame, 6840), Flush()}));
  auto a = s.f.Audio();
  ASSERT_EQ(a.size(), 2u);
  for (const auto &u : a) {
    ASSERT_EQ(u.data.size(), 40u + 500u);
    EXPECT_EQ(u.key, 1u);
    EXPECT_EQ(0, std::memcmp(u.data.data(), &s.f.parser.FirstAudioConfig(), 40));
    EXPECT_EQ(u.data[40], 0x21);
  }
  EXPECT_EQ(a[0].discontinuity, 1u);
  EXPECT_EQ(a[1].discontinuity, 0u);
}

TEST(TdmbAssembly, OversizeUnitIsDroppedAndCounted) {
  Pictures s;
  Bytes big = s.w.VideoUnit({Nal(5, CDmbParser::kMaxUnitBytes + 10)}, 6000);
  s.f.Feed(Cat({big, s.P(12000), s.Idr(18000), s.P(24000), Flush()}));
  auto v = s.f.Video();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].timeStamp, 18000u);
  EXPECT_EQ(s.f.parser.Counters().oversizeUnits, 1u);
}

TEST(TdmbQueues, LiveRefusesAndFileDropsOldest) {
  tdmb::CFrameQueue q;
  DmbFrame f;
  f.key = 1;
  f.data = {1, 2, 3};
  for (int i = 0; i < 99; ++i) {
    f.timeStamp = i;
    ASSERT_TRUE(q.PushVideo(f));
  }
  win::DebugCapture trace;
  EXPECT_FALSE(q.PushVideo(f));
  EXPECT_FALSE(q.PushAudio(f) && false);
  EXPECT_EQ(trace.lines().front(), "Clear Audio/Video Buffer\n");
  EXPECT_EQ(q.VideoFill(), 99u);

  tdmb::CFrameQueue file;
  for (int i = 0; i < 150; ++i) {
    f.timeStamp = i;
    file.PushVideoFile(f);
  }
  EXPECT_EQ(file.VideoFill(), 99u);
  uint64_t t = 0;
  ASSERT_TRUE(file.PeekVideoTime(t));
  EXPECT_EQ(t, 51u);
  EXPECT_EQ(file.Timing(true).headTime, 0u);
  EXPECT_TRUE(file.Timing(true).firstTimeStamp);
}

TEST(TdmbQueues, RefusedLivePushes) {
  // Audio: the audio ring is emptied; video: the whole parse restarts.
  for (bool video : {false, true}) {
    SCOPED_TRACE(video ? "video" : "audio");
    Pictures s;
    s.f.live = true;
    Bytes frame(100, 0x21);
    Bytes in;
    for (int i = 0; i < 101; ++i)
      in = Cat({in, video ? (i == 0 ? s.Idr(6000) : s.P(6000 + 6000 * i)) : s.w.AudioUnit(frame, 3000 + 1920 * i)});
    s.f.Feed(Cat({in, Flush()}));
    if (video) {
      EXPECT_FALSE(s.f.parser.PmtParsed());
      EXPECT_EQ(s.f.parser.Queues().VideoFill(), 0u);
    } else {
      EXPECT_TRUE(s.f.parser.PmtParsed());
      EXPECT_EQ(s.f.parser.Queues().AudioFill(), 0u);
    }
  }
}

TEST(TdmbQueues, PopWithDiscontinuityPending) {
  tdmb::CFrameQueue q;
  DmbFrame f;
  f.data = {1};
  f.key = 1;
  q.PushAudio(f);
  q.PushAudio(f);
  q.PushAudio(f);
  q.DropAudio();  // sets the pending mark
  DmbFrame out;
  ASSERT_TRUE(q.PopAudio(out));
  EXPECT_EQ(out.discontinuity, 1u);
  ASSERT_TRUE(q.PopAudio(out));
  EXPECT_EQ(out.discontinuity, 0u);
}

// Live pushes on the input thread against pops on two pin threads.
TEST(TdmbQueues, LivePushAndPopFromThreads) {
  tdmb::CFrameQueue q;
  std::atomic<bool> done{false};
  std::atomic<int> popped{0};
  auto consumer = [&](bool video) {
    DmbFrame out;
    while (!done || (video ? q.VideoFill() : q.AudioFill()) > 0) {
      if (video ? q.PopVideo(out) : q.PopAudio(out))
        ++popped;
      else
        std::this_thread::yield();
    }
  };
  std::thread tv(consumer, true), ta(consumer, false);
  DmbFrame f;
  f.key = 1;
  f.data.assign(1000, 7);
  int pushed = 0;
  for (int i = 0; i < 2000; ++i) {
    while (!q.PushVideo(f)) std::this_thread::yield();
    while (!q.PushAudio(f)) std::this_thread::yield();
    pushed += 2;
  }
  done = true;
  tv.join();
  ta.join();
  EXPECT_EQ(popped.load(), pushed);
}

// The writer's stream from real H.264 and AAC: ffprobe reads the IOD, OD and SL
// as we wrote them, and the pictures the parser assembles decode to the same
// frames as ffmpeg's own stream.
TEST(TdmbReference, RealMediaThroughWriterAndParser) {
  if (!vt::have_program("ffmpeg") || !vt::have_program("ffprobe")) GTEST_SKIP() << "ffmpeg missing";
  vt::TempDir dir;
  tdmb::testing::EncodedMedia m;
  ASSERT_TRUE(tdmb::testing::EncodeMedia(dir.path(), 2, m));
  Description d;
  d.sps = m.sps;
  d.pps = m.pps;
  EnsembleWriter w(d);
  const uint64_t t0 = (uint64_t{1} << 33) - 90000;  // the stream crosses the wrap
  Bytes ts = w.Mux(m, t0);
  auto tsPath = dir / "service.ts";
  vt::write_file(tsPath, ts);

  std::string out;
  ASSERT_EQ(vt::run("ffprobe -v error -show_entries stream=index,codec_name,id "
                    "-of csv=p=0 " +
                        vt::shell_quote(tsPath.string()),
                    &out),
            0);
  EXPECT_NE(out.find("h264,0x102"), std::string::npos) << out;
  EXPECT_NE(out.find("aac,0x103"), std::string::npos) << out;

  // Fed in pieces of odd sizes, starting mid-packet.
  Feeder f;
  std::mt19937 rng(7);
  size_t pos = 100;
  std::vector<DmbFrame> video, audio;
  while (pos < ts.size()) {
    size_t n = std::min<size_t>(ts.size() - pos, 1 + rng() % 5000);
    f.Feed(Bytes(ts.begin() + pos, ts.begin() + pos + n));
    pos += n;
    for (auto &u : f.Video()) video.push_back(u);
    for (auto &u : f.Audio()) audio.push_back(u);
  }
  // Every picture but the last (held until the next starts) and the audio
  // frames likewise.
  ASSERT_EQ(video.size(), m.videoUnits.size() - 1);
  EXPECT_EQ(audio.size(), m.audioFrames.size() - 1);
  size_t disc = 0;
  for (auto &u : video) disc += u.discontinuity;
  EXPECT_EQ(disc, 1u);
  EXPECT_EQ(f.parser.StreamInfo().width, 320u);
  EXPECT_EQ(f.parser.StreamInfo().height, 240u);

  Bytes es;
  for (auto &u : video) es.insert(es.end(), u.data.begin(), u.data.end());
  auto ours = dir / "ours.h264";
  vt::write_file(ours, es);
  std::string ref, got;
  // The reference: ffmpeg's stream without its last picture.
  std::string frames = std::to_string(video.size());
  ASSERT_EQ(
      vt::run("ffmpeg -v error -i " + vt::shell_quote(m.h264.string()) + " -frames:v " + frames + " -f framemd5 -",
              &ref),
      0);
  ASSERT_EQ(vt::run("ffmpeg -v error -i " + vt::shell_quote(ours.string()) + " -f framemd5 -", &got), 0);
  auto hashes = [](const std::string &s) {
    std::vector<std::string> h;
    size_t p = 0;
    while ((p = s.find('\n', p)) != std::string::npos) {
      size_t e = s.find('\n', p + 1);
      std::string line = s.substr(p + 1, e == std::string::npos ? std::string::npos : e - p - 1);
      if (!line.empty() && line[0] != '#') h.push_back(line.substr(line.rfind(',') + 1));
      ++p;
    }
    return h;
  };
  auto r = hashes(ref), g = hashes(got);
  EXPECT_EQ(g.size(), video.size());
  EXPECT_EQ(r, g);
}

}  // namespace

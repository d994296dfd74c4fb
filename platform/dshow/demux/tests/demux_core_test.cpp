// The demultiplexing core on built streams: resynchronisation, sections, PES payload and
// time stamps, transport packets, continuity errors and routing changes between packets.
#include <gtest/gtest.h>

#include <random>

#include "dshow/ts_demux_core.h"
#include "ts_builder.h"

using namespace dshow::demux;
using namespace demuxtest;

namespace {

// One delivered sample. The data is copied, because the core passes a view of its own buffer and
// clears that buffer as soon as Deliver returns.
struct Got {
  int output, content;
  Bytes data;
  SampleInfo info;
};

class Collect final : public Sink {
 public:
  std::vector<Got> got;
  // Runs before the core looks up the routes of a packet, so a route change made here already
  // applies to that packet. The same change made from Deliver would replace the stream table while
  // Packet is still looping over it.
  std::function<void()> before;
  void BeforePacket() override {
    if (before) before();
  }
  void Deliver(int output, int content, std::span<const uint8_t> d, const SampleInfo& info) override {
    got.push_back({output, content, Bytes(d.begin(), d.end()), info});
  }
  // Keeps sample boundaries, so one entry stands for one section or one PES as long as the core
  // did not cut it.
  std::vector<Bytes> Data(int output) const {
    std::vector<Bytes> out;
    for (auto& g : got)
      if (g.output == output) out.push_back(g.data);
    return out;
  }
  // Drops sample boundaries. Transport packets need this when differently cut inputs are compared,
  // because every Feed ends with a flush and so the batch sizes depend on the cut.
  Bytes Joined(int output) const {
    Bytes out;
    for (auto& g : got)
      if (g.output == output) out.insert(out.end(), g.data.begin(), g.data.end());
    return out;
  }
};

// A stream with sections on 0x20, PES on 0x100 and plain packets on 0x30.
Bytes MixedStream(std::vector<Bytes>* sections, std::vector<Bytes>* pesPayloads) {
  TsWriter w;
  for (int i = 0; i < 6; ++i) {
    // The first section grows by 150 bytes a round, from inside one packet to several packets; the
    // short second one follows it in the same call, so the core has to find a section start behind
    // a section end.
    std::vector<Bytes> secs = {MakeSection(0x42, uint16_t(i), size_t(10 + i * 150), true, uint8_t(i)),
                               MakeSection(0x4E, uint16_t(i), 3, true, 9)};
    w.Sections(0x20, secs);
    for (auto& s : secs) sections->push_back(s);
    Bytes pl = Pattern(size_t(500 + 700 * i), uint8_t(i * 3));
    // The PTS stays 1,000 ticks ahead of the PCR written with it, and both advance 3,600 ticks a
    // round.
    w.Write(0x100, MakePes(0xE0, pl, uint64_t(90000 + 3600 * i), i % 2 == 0), true, uint64_t(89000 + 3600 * i));
    pesPayloads->push_back(pl);
    w.Write(0x30, Pattern(184, uint8_t(i)), false);
  }
  return w.out;
}

std::vector<Route> MixedRoutes() { return {{0, 0x20, kPsi}, {1, 0x100, kElementaryStream}, {2, 0x30, kTransportPacket}}; }

TEST(DemuxCore, AnyCutOfTheInputGivesTheSameOutput) {
  std::vector<Bytes> secs, pes;
  Bytes ts = MixedStream(&secs, &pes);
  Collect whole;
  DemuxCore a(&whole);
  a.SetRoutes(MixedRoutes());
  a.Feed(ts.data(), ts.size());
  // Needed besides Feed: a PES without a declared length ends only at the next PES start or here.
  a.EndOfStream();
  EXPECT_EQ(whole.Data(0), secs);
  EXPECT_EQ(whole.Data(1), pes);
  EXPECT_EQ(whole.Joined(2).size(), 6u * 188);

  // One byte at a time, just around the packet size so that the cut drifts through the packets,
  // and several packets per call.
  for (size_t cut : {1u, 7u, 187u, 188u, 189u, 1000u}) {
    Collect pieces;
    DemuxCore b(&pieces);
    b.SetRoutes(MixedRoutes());
    for (size_t i = 0; i < ts.size(); i += cut) b.Feed(ts.data() + i, std::min(cut, ts.size() - i));
    b.EndOfStream();
    EXPECT_EQ(pieces.Data(0), secs) << cut;
    // Comparing whole samples works for PES because the flush at the end of Feed leaves PES
    // buffers alone, and these payloads, at most 4,000 bytes, stay far below the default sample
    // limit.
    EXPECT_EQ(pieces.Data(1), pes) << cut;
    EXPECT_EQ(pieces.Joined(2), whole.Joined(2)) << cut;
  }
}

TEST(DemuxCore, GarbageAndTruncatedPacketsAreSkipped) {
  TsWriter w;
  std::vector<Bytes> secs;
  // Each section must fit in one packet: the byte offsets below count packets, and packet i has to
  // carry section i.
  for (int i = 0; i < 8; ++i) secs.push_back(MakeSection(0x42, uint16_t(i), 20, true, uint8_t(i)));
  for (auto& s : secs) w.Sections(0x20, {s});
  Bytes clean = w.out;
  // Garbage (with stray sync bytes) before the first packet and between packets 2 and 3; packet
  // 5 cut to 100 bytes.
  Bytes bad = {0x47, 0x00, 0x47, 0x12};
  bad.insert(bad.end(), clean.begin(), clean.begin() + 2 * 188);
  Bytes junk = Pattern(77, 0x40);
  junk[3] = 0x47;
  bad.insert(bad.end(), junk.begin(), junk.end());
  bad.insert(bad.end(), clean.begin() + 2 * 188, clean.begin() + 5 * 188);
  bad.insert(bad.end(), clean.begin() + 5 * 188, clean.begin() + 5 * 188 + 100);
  bad.insert(bad.end(), clean.begin() + 6 * 188, clean.end());
  for (size_t cut : {bad.size(), size_t(50), size_t(188)}) {
    Collect c;
    DemuxCore core(&c);
    core.SetRoutes({{0, 0x20, kPsi}});
    for (size_t i = 0; i < bad.size(); i += cut) core.Feed(bad.data() + i, std::min(cut, bad.size() - i));
    core.EndOfStream();
    std::vector<Bytes> want = secs;
    // Only the section in the shortened packet is lost. The next packet shows a counter gap, but
    // no section is open at that point, so its own section still comes through.
    want.erase(want.begin() + 5);
    EXPECT_TRUE(c.Data(0) == want) << cut << ": " << c.Data(0).size() << " sections";
    EXPECT_GE(core.Intake().DroppedPackets(), 1u);
  }
}

TEST(DemuxCore, SectionsAcrossPacketsSeveralPerPacketBadCrcAndOversize) {
  TsWriter w;
  Bytes big = MakeSection(0x50, 1, 4000);        // 4,012 bytes: over many packets
  Bytes small1 = MakeSection(0x4E, 2, 5), small2 = MakeSection(0x4E, 3, 6);
  Bytes shortForm = MakeSection(0x70, 0, 5, false);  // no CRC to check
  Bytes badCrc = MakeSection(0x42, 4, 30);
  // Byte 12 lies behind the length field, so the section still ends where it should and only the
  // checksum fails.
  badCrc[12] ^= 1;
  // 4,097 bytes: longer than any section may be.
  Bytes huge = MakeSection(0x80, 5, 4094 - 9);
  Bytes after = MakeSection(0x42, 6, 40);
  w.Sections(0x20, {big, small1, small2, shortForm, badCrc});
  // Sent on its own: when a section is refused for its size, the core skips the rest of that
  // packet, and with it any section that followed there.
  w.Sections(0x20, {huge});
  w.Sections(0x20, {after});
  Collect c;
  DemuxCore core(&c);
  core.SetRoutes({{0, 0x20, kPsi}});
  core.Feed(w.out.data(), w.out.size());
  core.EndOfStream();
  EXPECT_EQ(c.Data(0), (std::vector<Bytes>{big, small1, small2, shortForm, after}));
  EXPECT_EQ(core.Stats().badCrc, 1u);
  // Counted once although it covers many packets, since the continuation packets find no open
  // section and are ignored.
  EXPECT_EQ(core.Stats().oversizeSections, 1u);
}

TEST(DemuxCore, PointerFieldOutsideThePacketAndStuffing) {
  Bytes pkt(188, 0xFF);
  pkt[0] = 0x47;
  pkt[1] = 0x40;
  pkt[2] = 0x20;
  pkt[3] = 0x10;
  pkt[4] = 200;  // pointer past the end
  TsWriter w;
  Bytes s = MakeSection(0x42, 1, 10);
  // The hand-built packet has counter 0, so this one must have 1. A second 0 would be taken for a
  // repeated packet and the section would be skipped.
  w.SetCc(0x20, 1);
  w.Sections(0x20, {s});
  Bytes ts = pkt;
  ts.insert(ts.end(), w.out.begin(), w.out.end());
  Collect c;
  DemuxCore core(&c);
  core.SetRoutes({{0, 0x20, kPsi}});
  core.Feed(ts.data(), ts.size());
  core.EndOfStream();
  ASSERT_EQ(c.Data(0), std::vector<Bytes>{s});
}

TEST(DemuxCore, ContinuityErrorDropsThePartialUnitAndMarksTheNextSample) {
  TsWriter w;
  Bytes p1 = Pattern(600, 1), p2 = Pattern(600, 2), p3 = Pattern(600, 3);
  w.Write(0x100, MakePes(0xC0, p1, 1000));
  // Start of the second PES. Its second packet lies from 188 to 376 bytes past this point.
  size_t cut = w.out.size();
  w.Write(0x100, MakePes(0xC0, p2, 2000));
  size_t end2 = w.out.size();
  w.Write(0x100, MakePes(0xC0, p3, 3000));
  // Lose the second packet of the second PES.
  Bytes ts(w.out.begin(), w.out.begin() + long(cut + 188));
  ts.insert(ts.end(), w.out.begin() + long(cut + 376), w.out.end());
  // And repeat a packet of the third (a duplicate is ignored).
  size_t dup = ts.size() - (w.out.size() - end2) + 188;
  ts.insert(ts.begin() + long(dup + 188), ts.begin() + long(dup), ts.begin() + long(dup + 188));
  Collect c;
  DemuxCore core(&c);
  core.SetRoutes({{0, 0x100, kElementaryStream}});
  core.Feed(ts.data(), ts.size());
  core.EndOfStream();
  // The gap drops what was collected of p2, and its remaining packets are ignored because they do
  // not start a PES. Collection resumes with p3.
  ASSERT_EQ(c.Data(0), (std::vector<Bytes>{p1, p3}));
  EXPECT_TRUE(c.got[0].info.discontinuity);  // first after start
  EXPECT_TRUE(c.got[1].info.discontinuity);  // after the lost packet
  // One, because the counter is taken over from the packet after the gap and the following packets
  // match again.
  EXPECT_EQ(core.Stats().continuityErrors, 1u);
}

TEST(DemuxCore, PesTimesSyncPointsAndCutting) {
  TsWriter w;
  // PCR first: times are relative to it.
  w.Write(0x101, Bytes{}, false, uint64_t(900000));
  Bytes video = Pattern(5000, 4);
  w.Write(0x100, MakePes(0xE0, video, uint64_t(900000 + 45000), false));
  Bytes next = Pattern(10, 5);
  w.Write(0x100, MakePes(0xE0, next, std::nullopt, false));
  Collect c;
  DemuxCore core(&c);
  // 0x101 has no route, yet its PCR sets the time base, as Packet reads the PCR before it checks
  // for routes.
  core.SetRoutes({{0, 0x100, kElementaryStream}});
  core.SetMaxSample(0, 2048);
  core.Feed(w.out.data(), w.out.size());
  core.EndOfStream();
  // 5,000 bytes cut at 2,048: three samples, the first a sync point at 0.5 s.
  ASSERT_EQ(c.got.size(), 4u);
  EXPECT_TRUE(c.got[0].info.sync);
  EXPECT_TRUE(c.got[0].info.hasTime);
  // 45,000 ticks of 90 kHz after the PCR, times 1000 / 9, give 5,000,000 units of 100 ns.
  EXPECT_EQ(c.got[0].info.time, 5'000'000);
  EXPECT_FALSE(c.got[1].info.sync);
  EXPECT_FALSE(c.got[1].info.hasTime);
  // Only the sum is fixed: the limit is checked after a packet's payload is added, so a sample may
  // pass 2,048 by up to 183 bytes.
  EXPECT_EQ(c.got[0].data.size() + c.got[1].data.size() + c.got[2].data.size(), 5000u);
  EXPECT_FALSE(c.got[3].info.sync);  // no PTS
  EXPECT_EQ(c.got[3].data, next);
}

TEST(DemuxCore, TimesRunOnAcrossTheClockWrap) {
  // MapPts never touches the sink, so none is needed here.
  DemuxCore core(nullptr);
  const uint64_t wrap = uint64_t{1} << 33;
  // The first stamp becomes the base, hence zero.
  EXPECT_EQ(core.MapPts(wrap - 90000), 0);
  EXPECT_EQ(core.MapPts(wrap - 45000), 5'000'000);
  EXPECT_EQ(core.MapPts(45000), 15'000'000);       // past the wrap
  // 30,000 ticks after the base. A step back does not move the reference stamp, so the next call
  // still measures from 45000 past the wrap.
  EXPECT_EQ(core.MapPts(wrap - 60000), 3'333'333);  // a little behind, before the wrap again
  EXPECT_EQ(core.MapPts(90000 * 100), 1'010'000'000);

  // In a stream: PCR 0.5 s before the wrap, PES stamped on both sides of it.
  TsWriter w;
  w.Write(0x101, Bytes{}, false, wrap - 45000);
  for (uint64_t pts : {wrap - 9000, uint64_t(27000), uint64_t(63000)}) w.Write(0x100, MakePes(0xC0, Pattern(100, 1), pts));
  Collect c;
  DemuxCore stream(&c);
  stream.SetRoutes({{0, 0x100, kElementaryStream}});
  stream.Feed(w.out.data(), w.out.size());
  stream.EndOfStream();
  ASSERT_EQ(c.got.size(), 3u);
  // 36,000 ticks after the PCR; the next two lie 72,000 and 108,000 ticks after it, across the
  // wrap.
  EXPECT_EQ(c.got[0].info.time, 4'000'000);
  EXPECT_EQ(c.got[1].info.time, 8'000'000);
  EXPECT_EQ(c.got[2].info.time, 12'000'000);
}

TEST(DemuxCore, PesLengthsPastThePacketAndBrokenHeaders) {
  TsWriter w;
  Bytes good = Pattern(300, 1);
  // Declares 5,000 payload bytes but the next PES starts after 300: dropped.
  Bytes lying = MakePes(0xC0, Pattern(300, 2), 100);
  // 0x1390 is 5,008: the 5,000 bytes plus 8 header bytes that the PES length also counts.
  lying[4] = 0x13;
  lying[5] = 0x90;
  w.Write(0x100, lying);
  w.Write(0x100, MakePes(0xC0, good, 200));
  // Header length running past the PES length: dropped.
  Bytes badHeader = MakePes(0xC0, Pattern(20, 3), 300);
  badHeader[8] = 60;
  w.Write(0x100, badHeader);
  // No start code.
  Bytes noStart = MakePes(0xC0, Pattern(20, 4), 400);
  noStart[2] = 2;
  w.Write(0x100, noStart);
  w.Write(0x100, MakePes(0xC0, good, 500));
  Collect c;
  DemuxCore core(&c);
  core.SetRoutes({{0, 0x100, kElementaryStream}});
  core.Feed(w.out.data(), w.out.size());
  core.EndOfStream();
  EXPECT_EQ(c.Data(0), (std::vector<Bytes>{good, good}));
  // One for each broken PES. A refused header leaves no PES open, so the next start does not count
  // it again.
  EXPECT_EQ(core.Stats().badPes, 3u);
}

TEST(DemuxCore, TransportPacketsOnePidPerSampleAndRoutingChangesBetweenPackets) {
  TsWriter w;
  for (int i = 0; i < 4; ++i) {
    w.Write(0x40, Pattern(184, uint8_t(i)), false);
    w.Write(0x40, Pattern(184, uint8_t(i + 10)), false);
    w.Write(0x41, Pattern(184, uint8_t(i + 20)), false);
  }
  Collect c;
  DemuxCore core(&c);
  core.SetRoutes({{0, 0x40, kTransportPacket}, {0, 0x41, kTransportPacket}, {1, 0x41, kPsi}});
  int packets = 0;
  // After six packets, 0x41 leaves output 0: from the very next packet on.
  c.before = [&] {
    // The seventh call comes before packet seven is handled. SetRoutes first flushes the waiting
    // 0x41 packet under the old routes.
    if (++packets == 7) core.SetRoutes({{0, 0x40, kTransportPacket}});
  };
  core.Feed(w.out.data(), w.out.size());
  core.EndOfStream();
  std::vector<uint16_t> pids;
  size_t bytes = 0;
  for (auto& g : c.got) {
    ASSERT_EQ(g.output, 0);
    for (size_t i = 0; i < g.data.size(); i += 188) EXPECT_EQ(tsutil::Pid(&g.data[i]), g.info.pid);
    pids.push_back(g.info.pid);
    bytes += g.data.size();
  }
  // A change of PID closes a sample. Once 0x41 is unrouted it no longer interrupts, so the last
  // four 0x40 packets share one sample.
  EXPECT_EQ(pids, (std::vector<uint16_t>{0x40, 0x41, 0x40, 0x41, 0x40}));
  EXPECT_EQ(bytes, (8 + 2) * 188u);
}

TEST(DemuxCore, RandomBytesNeverCrash) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(7);
  std::vector<Bytes> secs, pes;
  Bytes ts = MixedStream(&secs, &pes);
  for (int round = 0; round < 200; ++round) {
    Bytes b = ts;
    for (int k = 0; k < 30; ++k) b[rng() % b.size()] = uint8_t(rng());
    Collect c;
    DemuxCore core(&c);
    // Both PIDs are also routed as the wrong content, so each parser gets bytes never meant for
    // it.
    core.SetRoutes({{0, 0x20, kPsi}, {1, 0x100, kElementaryStream}, {2, 0x30, kTransportPacket},
                    {0, 0x100, kPsi}, {1, 0x20, kElementaryStream}});
    size_t step = 1 + rng() % 400;
    for (size_t i = 0; i < b.size(); i += step) core.Feed(b.data() + i, std::min(step, b.size() - i));
    core.EndOfStream();
    for (auto& g : c.got) {
      if (g.content == kPsi) {
        // Holds for damaged lengths too, because the declared size is checked before the section
        // body is collected.
        EXPECT_LE(g.data.size(), kMaxSection);
      }
    }
  }
}

}  // namespace

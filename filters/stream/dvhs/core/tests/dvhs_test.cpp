/*
 * Drives the packet functions directly on byte buffers. TsPackets builds patterned packets, SetPcr
 * turns one into a clock reference and StampAt reads back a written stamp, so the tests can work
 * out stamps and positions by arithmetic. The last test takes ffmpeg's 192-byte output as an
 * independent reference and is skipped when ffmpeg is not installed.
 */
#include "dvhs/dvhs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "vantra/testing.h"

using namespace dvhs;

namespace {
std::vector<uint8_t> TsPackets(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> s(n * kTsPacket);
  for (size_t i = 0; i < n; ++i) {
    uint8_t* p = &s[i * kTsPacket];
    p[0] = 0x47;
    p[1] = 0x01;
    p[2] = 0x00;
    // 0x10 means payload without an adaptation field, so these packets hold no PCR and the
    // increment stays at its default.
    p[3] = 0x10;
    // Neighbouring packets differ by 7 in each payload byte, so a dropped, doubled or shifted
    // packet shows in a compare.
    for (size_t k = 4; k < kTsPacket; ++k) p[k] = static_cast<uint8_t>(seed + i * 7 + k);
  }
  return s;
}

uint32_t StampAt(const std::vector<uint8_t>& out, size_t i) {
  const uint8_t* p = &out[i * kSourcePacket];
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void SetPcr(uint8_t* p, uint64_t base, uint32_t ext) {
  p[3] = 0x30;
  p[4] = 7;
  p[5] = 0x10;
  p[6] = static_cast<uint8_t>(base >> 25);
  p[7] = static_cast<uint8_t>(base >> 17);
  p[8] = static_cast<uint8_t>(base >> 9);
  p[9] = static_cast<uint8_t>(base >> 1);
  // The lowest base bit, six reserved bits set to one, then the top bit of the 9-bit extension.
  p[10] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E | (ext >> 8));
  p[11] = static_cast<uint8_t>(ext);
}
}  // namespace

TEST(Dvhs, UnwrapDropsPacketsWithoutSync) {
  std::vector<uint8_t> d(1920);
  auto ts = TsPackets(10);
  for (size_t i = 0; i < 10; ++i) std::memcpy(&d[i * 192 + 4], &ts[i * 188], 188);
  d[3 * 192 + 4] = 0x00;
  size_t n = Unwrap(d.data(), d.size());
  EXPECT_EQ(n, 1692u);
  EXPECT_TRUE(std::equal(d.begin(), d.begin() + 188 * 3, ts.begin()));
  // Packet 3 is gone, so the output from byte 564 on matches the input from packet 4; 9 x 188 =
  // 1692 bytes in all.
  EXPECT_TRUE(std::equal(d.begin() + 188 * 3, d.begin() + 1692, ts.begin() + 188 * 4));
}

TEST(Dvhs, TimeStampAdvanceWrapsCyclesAndSeconds) {
  TimeStamp t{3000, 7999, 5};
  // 3000 + 1700 = 4700 ticks are one cycle and 1628 over; cycle 7999 + 1 reaches 8000 and carries
  // into the seconds.
  t.Advance(1700);
  EXPECT_EQ(t.offset, 1628u);
  EXPECT_EQ(t.cycle, 0u);
  EXPECT_EQ(t.seconds, 6u);
  TimeStamp w{0, 7999, 127};
  w.Advance(3072);
  EXPECT_EQ(w.seconds, 0u);  // seconds count wraps at 128
}

TEST(Dvhs, WrapStampsPacketsAndLearnsTheIncrementFromPcrs) {
  Wrapper w;
  auto ts = TsPackets(100);
  std::vector<uint8_t> out;
  w.Convert(ts.data(), 18'800, out);
  ASSERT_EQ(out.size(), 19'200u);
  for (size_t i = 0; i < 100; ++i) {
    // The stamp moves before it is written: packet 0 has 1700, packet 1 has 3400 - 3072 = 328.
    EXPECT_EQ(StampAt(out, i) & 0xFFF, (1700 * (i + 1)) % 3072) << i;
    EXPECT_EQ(0, std::memcmp(&out[i * 192 + 4], &ts[i * 188], 188));
  }

  // PCRs 100 packets apart at 2,000,000 bytes/s: 188 bytes take 94 us = 2,538 ticks of
  // 27 MHz, x 0.91 = 2,309 ticks of 24.576 MHz per packet.
  Wrapper v;
  auto s = TsPackets(300);
  uint64_t ticks27PerPacket = 27'000'000ull * 188 / 2'000'000;
  SetPcr(&s[0], 0, 0);
  uint64_t t27 = ticks27PerPacket * 100;
  // 253,800 ticks of 27 MHz give base 846 and extension 0, as one base unit is 300 ticks.
  SetPcr(&s[100 * 188], t27 / 300, static_cast<uint32_t>(t27 % 300));
  std::vector<uint8_t> o;
  v.Convert(s.data(), s.size(), o);
  uint32_t a = StampAt(o, 150), b = StampAt(o, 151);
  // The seconds can be left out: these early stamps are far below the 24,576,000 ticks of one
  // second.
  uint32_t ticksA = ((a >> 12) & 0x1FFF) * 3072 + (a & 0xFFF), ticksB = ((b >> 12) & 0x1FFF) * 3072 + (b & 0xFFF);
  EXPECT_EQ(ticksB - ticksA, static_cast<uint32_t>(ticks27PerPacket * 0.91));
}

TEST(Dvhs, WrapResynchronisesAndCarriesPartialPackets) {
  auto ts = TsPackets(20);
  // A sample that starts 100 bytes into a packet: those bytes are dropped, and the 88 bytes
  // after the last whole packet wait for the next sample.
  Wrapper w;
  std::vector<uint8_t> out;
  w.Convert(ts.data() + 88, 188 * 10, out);
  EXPECT_EQ(out.size(), 192u * 9);
  EXPECT_EQ(w.Carried(), 88u);
  EXPECT_EQ(0, std::memcmp(&out[4], &ts[188], 188));
  // The next sample continues the carried packet.
  w.Convert(ts.data() + 88 + 188 * 10, 188 * 5, out);
  // 100 bytes finish the carried packet, then the other 840 give 4 more and leave 88 again.
  EXPECT_EQ(out.size(), 192u * 14);
  for (size_t i = 0; i < 14; ++i) EXPECT_EQ(0, std::memcmp(&out[i * 192 + 4], &ts[(i + 1) * 188], 188)) << i;

  // Arbitrary sample sizes give the same packets as one sample.
  Wrapper one, many;
  std::vector<uint8_t> a, b;
  one.Convert(ts.data(), ts.size(), a);
  // Steps run 1, 4, 13, 40, 121, 364, 291 and so on, both shorter and longer than a packet.
  for (size_t pos = 0, step = 1; pos < ts.size(); pos += step, step = step * 3 % 401 + 1)
    many.Convert(ts.data() + pos, std::min(step, ts.size() - pos), b);
  EXPECT_EQ(a, b);
}

TEST(Dvhs, FullOutputBufferLeavesTheRestForTheNextBuffer) {
  auto ts = TsPackets(10);
  Wrapper w;
  uint8_t out[192 * 4];
  size_t consumed = 0;
  EXPECT_EQ(w.Convert(ts.data(), ts.size(), out, sizeof out, &consumed), sizeof out);
  // The six packets left over stay with the caller and none is carried, so the next call starts at
  // a packet boundary.
  EXPECT_EQ(consumed, 188u * 4);
  EXPECT_EQ(w.Convert(ts.data() + consumed, ts.size() - consumed, out, sizeof out, &consumed), sizeof out);
  EXPECT_EQ(0, std::memcmp(out + 4, &ts[188 * 4], 188));
}

TEST(Dvhs, UnwrapsWhatFfmpegWritesAsM2ts) {
  if (!vantra::testing::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  using vantra::testing::run;
  using vantra::testing::shell_quote;
  vantra::testing::TempDir dir;
  auto src = vantra::testing::testdata("broadcast/dvb-mpeg2-sd-mp2.ts");
  auto m2ts = dir / "ref.m2ts", ours = dir / "ours.ts";
  ASSERT_EQ(run("ffmpeg -v error -y -i " + shell_quote(src.string()) +
                " -map 0 -c copy -t 1 -f mpegts -mpegts_m2ts_mode 1 " + shell_quote(m2ts.string())),
            0);
  auto wrapped = vantra::testing::read_file(m2ts);
  ASSERT_EQ(wrapped.size() % 192, 0u);
  size_t sourcePackets = wrapped.size() / 192;
  wrapped.resize(Unwrap(wrapped.data(), wrapped.size()));
  EXPECT_EQ(wrapped.size(), sourcePackets * 188);
  vantra::testing::write_file(ours, wrapped);
  // The demuxer must see the same packets (times, sizes, checksums) in both forms.
  auto packets = [&](const std::filesystem::path& f) {
    std::string out;
    run("ffprobe -v error -show_packets -show_data_hash md5 -show_entries packet=stream_index,pts,size,data_hash "
        "-of csv " + shell_quote(f.string()), &out);
    return out;
  };
  std::string a = packets(m2ts), b = packets(ours);
  // Two empty probe outputs would also be equal, so the size is checked first.
  EXPECT_GT(a.size(), 100u);
  EXPECT_EQ(a, b);

  // And the other way: our 192-byte packets read back as the same stream.
  Wrapper w;
  std::vector<uint8_t> rewrapped;
  w.Convert(wrapped.data(), wrapped.size(), rewrapped);
  auto oursM2ts = dir / "ours.m2ts";
  vantra::testing::write_file(oursM2ts, rewrapped);
  EXPECT_EQ(packets(oursM2ts), b);
}

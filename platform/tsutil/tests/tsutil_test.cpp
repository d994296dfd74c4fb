#include "tsutil/tsutil.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "vantra/testing.h"

using namespace tsutil;

namespace {

// A packet on `pid`; with `pcr` set it carries an adaptation field with that PCR base.
std::vector<uint8_t> Packet(uint16_t pid, std::optional<uint64_t> pcr = std::nullopt, int afc = 3) {
  std::vector<uint8_t> p(kPacketSize, 0xFF);
  p[0] = kSyncByte;
  p[1] = static_cast<uint8_t>(pid >> 8);
  p[2] = static_cast<uint8_t>(pid);
  p[3] = static_cast<uint8_t>(afc << 4);
  if (pcr) {
    p[4] = 7;
    p[5] = 0x10;
    uint64_t b = *pcr;
    p[6] = static_cast<uint8_t>(b >> 25);
    p[7] = static_cast<uint8_t>(b >> 17);
    p[8] = static_cast<uint8_t>(b >> 9);
    p[9] = static_cast<uint8_t>(b >> 1);
    p[10] = static_cast<uint8_t>(((b & 1) << 7) | 0x7E);
    p[11] = 0;
  }
  return p;
}

void Append(std::vector<uint8_t>& out, const std::vector<uint8_t>& p) { out.insert(out.end(), p.begin(), p.end()); }

}  // namespace

TEST(TsPacket, PcrNeedsAdaptationFieldFlagAndLength) {
  EXPECT_EQ(GetPcrValue(Packet(0x100, 90'000).data(), 0x100), 1000u);
  EXPECT_EQ(GetPcrValue(Packet(0x100, 90'000).data(), 0x101), 0u);  // other PID
  EXPECT_EQ(GetPcrValueAnyPid(Packet(0x101, 90'000).data()), 1000u);
  EXPECT_EQ(GetPcrValue(Packet(0x100, 0x1FFFFFFFFull).data(), 0x100), kPcrWrapMs);

  auto payloadOnly = Packet(0x100, 90'000);
  payloadOnly[3] = 0x10;  // adaptation_field_control 1: byte 5's flag means nothing
  EXPECT_EQ(GetPcrValue(payloadOnly.data(), 0x100), 0u);
  EXPECT_EQ(GetPcrValueAnyPid(payloadOnly.data()), kNoPcr);

  auto shortField = Packet(0x100, 90'000);
  shortField[4] = 1;  // too short to hold a PCR
  EXPECT_EQ(GetPcrValue(shortField.data(), 0x100), 0u);
  auto noSync = Packet(0x100, 90'000);
  noSync[0] = 0;
  EXPECT_EQ(GetPcrValue64(noSync.data(), 0x100), 0u);
}

TEST(TsPacket, SectionStartFollowsAdaptationField) {
  auto p = Packet(0x10, std::nullopt, 1);
  EXPECT_EQ(SectionStart(p.data()), 5);
  p[3] = 0x30;
  p[4] = 10;
  EXPECT_EQ(SectionStart(p.data()), 16);
  p[4] = 182;  // fills the packet: no payload left
  EXPECT_EQ(SectionStart(p.data()), -1);
  p[3] = 0x20;
  EXPECT_EQ(SectionStart(p.data()), -1);
}

TEST(TsPacket, FirstPcrNeedsAlignedPackets) {
  std::vector<uint8_t> buf(3, 0x00);  // junk before the first sync byte
  Append(buf, Packet(0x200));
  Append(buf, Packet(0x100, 45'000));
  Append(buf, Packet(0x100, 90'000));
  auto hit = FindFirstPcr(buf.data(), buf.size(), 0x100);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->ms, 500u);
  EXPECT_EQ(hit->offset, 3u + kPacketSize);

  buf[3 + kPacketSize] = 0x00;  // the second packet loses its sync byte
  EXPECT_FALSE(FindFirstPcr(buf.data(), buf.size(), 0x100));
}

TEST(TsPacket, PcrDifferenceAcrossTheWrap) {
  EXPECT_EQ(PcrDiffMs(2000, 1000), 1000u);
  EXPECT_EQ(PcrDiffMs(500, kPcrWrapMs - 500), 1000u);
}

TEST(Crc32, MatchesAnIndependentBitwiseImplementationAndValidatesSections) {
  // Bitwise MPEG-2 CRC, written separately from the table-driven one.
  auto bitwise = [](const std::vector<uint8_t>& d) {
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t byte : d)
      for (int i = 7; i >= 0; --i) {
        bool bit = ((crc >> 31) & 1) ^ ((byte >> i) & 1);
        crc <<= 1;
        if (bit) crc ^= 0x04C11DB7;
      }
    return crc;
  };
  std::vector<uint8_t> d;
  for (int i = 0; i < 1000; ++i) d.push_back(static_cast<uint8_t>(i * 131 + 7));
  EXPECT_EQ(Crc32(d.data(), d.size()), bitwise(d));
  // zlib's CRC-32 is the bit-reflected, inverted relative of the same polynomial; the MPEG
  // form of "123456789" is the published check value 0x0376E6E7.
  const uint8_t check[] = "123456789";
  EXPECT_EQ(Crc32(check, 9), 0x0376E6E7u);
  EXPECT_EQ(crc32(0, check, 9), 0xCBF43926u);

  // A real PAT section: appending its CRC makes the whole CRC zero.
  std::vector<uint8_t> pat = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE1, 0x00};
  uint32_t c = Crc32(pat.data(), pat.size());
  for (int s = 24; s >= 0; s -= 8) pat.push_back(static_cast<uint8_t>(c >> s));
  EXPECT_TRUE(SectionCrcValid(pat.data(), pat.size()));
  pat[5] ^= 1;
  EXPECT_FALSE(SectionCrcValid(pat.data(), pat.size()));
}

namespace {
// Writes a file of `packets` packets where every `every`-th packet on PID 0x100 carries a PCR
// advancing so that the stream runs at `rate` bytes per second, starting at `startBase`.
std::filesystem::path MakeStream(const vantra::testing::TempDir& dir, size_t packets, size_t every,
                                 uint64_t rate, uint64_t startBase) {
  auto path = dir / "s.ts";
  std::ofstream out(path, std::ios::binary);
  for (size_t i = 0; i < packets; ++i) {
    std::vector<uint8_t> p;
    if (i % every == 0) {
      uint64_t bytes = i * kPacketSize;
      uint64_t base = (startBase + bytes * 90'000 / rate) & 0x1FFFFFFFFull;
      p = Packet(0x100, base);
    } else {
      p = Packet(0x200);
    }
    out.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
  }
  return path;
}
}  // namespace

TEST(ByteRate, RingAndTableEstimatesMeasureTheStream) {
  vantra::testing::TempDir dir;
  // 2,360,000 bytes per second for about 4 s.
  auto path = MakeStream(dir, 50'000, 100, 2'360'000, 90'000);
  uint32_t ring = GetByteRateValueRing(path, 0x100);
  EXPECT_NEAR(ring, 2'360'000.0, 2'360'000 * 0.002);
  auto table = GetByteRateValueTable(path, 0x100);
  ASSERT_TRUE(table);
  EXPECT_TRUE(table->measured);
  EXPECT_NEAR(table->rate, 2'360'000.0, 2'360'000 * 0.002);
  EXPECT_EQ(table->firstPcrMs, 1000u);

  EXPECT_EQ(GetByteRateValueRing(path, -1), kDefaultByteRate);
  EXPECT_EQ(GetByteRateValueRing((dir / "missing.ts").string(), 0x100), kDefaultByteRate);
  auto none = GetByteRateValueTable((dir / "s.ts").string(), 0x1FF);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->measured);
  EXPECT_EQ(none->rate, kDefaultByteRate);
}

TEST(ByteRate, RecordingAcrossThePcrWrapStillMeasures) {
  vantra::testing::TempDir dir;
  // Starts 1 s before the 33-bit PCR base wraps.
  auto path = MakeStream(dir, 50'000, 100, 3'000'000, 0x200000000ull - 90'000);
  EXPECT_NEAR(GetByteRateValueRing(path, 0x100), 3'000'000.0, 3'000'000 * 0.002);
  auto table = GetByteRateValueTable(path, 0x100);
  ASSERT_TRUE(table);
  EXPECT_NEAR(table->rate, 3'000'000.0, 3'000'000 * 0.002);
}

TEST(ByteRate, RealCaptureAgreesWithFfprobe) {
  if (!vantra::testing::have_program("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
  auto path = vantra::testing::testdata("broadcast/dvb-h264-mp2.ts");
  std::string out;
  ASSERT_EQ(vantra::testing::run("ffprobe -v error -show_entries format=bit_rate -of csv=p=0 " +
                                     vantra::testing::shell_quote(path.string()),
                                 &out),
            0);
  double ffprobeBytesPerSecond = std::stod(out) / 8;
  auto table = GetByteRateValueTable(path.string(), 256);  // the service's PCR PID
  ASSERT_TRUE(table);
  EXPECT_TRUE(table->measured);
  EXPECT_NEAR(table->rate, ffprobeBytesPerSecond, ffprobeBytesPerSecond * 0.03);
  EXPECT_NEAR(static_cast<double>(GetByteRateValueRing(path.string(), 256)), ffprobeBytesPerSecond,
              ffprobeBytesPerSecond * 0.03);
}

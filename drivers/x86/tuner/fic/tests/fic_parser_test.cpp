#include "fic/fic_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/bswap.h>
#include <libavutil/crc.h>
}

#include "tdmb/fib_builder.h"

using namespace x86tuner;
using namespace fibtest;

namespace {

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
std::string Label(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p), 16); }
std::string Padded(std::string s) {
  s.resize(16, ' ');
  return s;
}

// The bytes of a report as user mode receives them.
struct RawReport {
  uint8_t b[504];
  explicit RawReport(const FicEnsembleReport& r) { std::memcpy(b, &r, sizeof b); }
  const uint8_t* service(int i) const { return b + 24 + 48 * i; }
};

const Component kAudio{0, 63, 5, 0, true, false};    // DMB video, SubChId 5
const Component kData{1, 24, 9, 0, false, false};    // stream data, SubChId 9
const Component kPacket{3, 0, 0, 0x123, false, true};  // packet mode, SCId 0x123
const Component kFidc{2, 5, 17, 0, false, false};    // FIDC, FIDCId 17

}  // namespace

// The builder's block CRC is the catalogued 16-bit CCITT variant with preset ones and
// inverted result ("123456789" checks to 0xD64E).
TEST(FibBuilder, CrcMatchesTheStandardCheckValue) {
  const uint8_t s[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(FibCrc(s, 9), 0xD64E);
  // And libavutil's CCITT CRC (most significant bit first, so its result comes byte-swapped)
  // over random blocks of every length from 1 byte to two FIBs, the 30 bytes of one among them.
  const AVCRC* table = av_crc_get_table(AV_CRC_16_CCITT);
  std::mt19937 rng(7);
  for (size_t n = 1; n <= 64; ++n) {
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = uint8_t(rng());
    const uint16_t theirs = uint16_t(av_bswap16(uint16_t(av_crc(table, 0xFFFF, b.data(), n))) ^ 0xFFFF);
    EXPECT_EQ(FibCrc(b.data(), n), theirs) << n << " bytes";
  }
  auto fibs = Fibs({Fig00(0xCE15)});
  ASSERT_EQ(fibs.size(), 1u);
  fibs[0][3] ^= 1;  // a corrupted block is not handed on
  EXPECT_TRUE(FicData(fibs).empty());
}

// A whole ensemble built from every FIG the parser reads, checked byte by byte in the report.
TEST(FicParser, FullEnsembleReport) {
  Bytes fic = Fic({
      Fig00(0xCE15),
      Fig02(false, {{0xC221, {kAudio, kPacket, kFidc}}, {0xC222, {kData}}}),
      Fig02(true, {{0xE1C12345, {kPacket}}}),
      Fig03({{0x123, true, 60, 12, 0x2AB, 0x0102}}),
      Fig1(0, 0xCE15, "Seoul DMB", 0),
      Fig1(1, 0xC221, "KBS STAR", 0),
      Fig1(1, 0xC222, "TPEG", 0),
      Fig1(5, 0xE1C12345, "EPG DATA", 0),
  });
  ASSERT_EQ(fic.size() % 30, 0u);
  CFicParser p;
  FicEnsembleReport r;
  std::memset(&r, 0xAA, sizeof r);
  ASSERT_EQ(p.GetEnsembleInfo(fic.data(), fic.size(), &r), 1);
  RawReport raw(r);
  EXPECT_EQ(le16(raw.b), 3);
  EXPECT_EQ(le16(raw.b + 2), 0xCE15);
  EXPECT_EQ(Label(raw.b + 4), Padded("Seoul DMB"));
  EXPECT_EQ(le32(raw.b + 20), 0u);

  const uint8_t* s0 = raw.service(0);
  EXPECT_EQ(s0[0], 3);
  EXPECT_EQ(s0[1], 0);
  EXPECT_EQ(Label(s0 + 2), Padded("KBS STAR"));
  EXPECT_EQ(le16(s0 + 18), 0);
  EXPECT_EQ(Bytes(s0 + 20, s0 + 23), (Bytes{0, 3, 2}));
  EXPECT_EQ(Bytes(s0 + 32, s0 + 35), (Bytes{5, 12, 0}));  // packet SubChId from FIG 0/3; FIDC none
  EXPECT_EQ(le32(s0 + 44), 0xC221u);

  const uint8_t* s1 = raw.service(1);
  EXPECT_EQ(s1[0], 1);
  EXPECT_EQ(s1[20], 1);
  EXPECT_EQ(s1[32], 9);
  EXPECT_EQ(le32(s1 + 44), 0xC222u);

  const uint8_t* s2 = raw.service(2);  // the data service keeps its 32-bit SId
  EXPECT_EQ(Label(s2 + 2), Padded("EPG DATA"));
  EXPECT_EQ(s2[20], 3);
  EXPECT_EQ(s2[32], 12);
  EXPECT_EQ(le32(s2 + 44), 0xE1C12345u);

  for (int i = 3; i < 10; ++i)
    for (int k = 0; k < 48; ++k) ASSERT_EQ(raw.service(i)[k], 0) << i << "/" << k;

  // The records keep what the report leaves out.
  const FicComponent& pk = p.service(0).components[1];
  EXPECT_EQ(pk.packetAddress, 0x2AB);
  EXPECT_EQ(pk.sCTy, 60);
  EXPECT_TRUE(pk.dataGroups);
  EXPECT_TRUE(pk.ca);
  EXPECT_EQ(p.service(0).components[2].fidcId, 17);
  EXPECT_TRUE(p.service(0).components[0].primary);
  EXPECT_EQ(p.labelsReceived(), 3u);
}

// Completion needs every service labelled; a label for an unknown SId is dropped and taken
// when repeated after the definition; the completing field ends the call.
TEST(FicParser, CompletesOnlyWhenEveryServiceIsLabelled) {
  CFicParser p;
  FicEnsembleReport r{};
  Bytes early = Fic({Fig1(1, 0xC221, "FIRST"), Fig1(0, 0xCE15, "ENSEMBLE")});
  EXPECT_EQ(p.GetEnsembleInfo(early.data(), early.size(), &r), 0);
  Bytes defs = Fic({Fig02(false, {{0xC221, {kAudio}}, {0xC222, {kAudio}}})});
  EXPECT_EQ(p.GetEnsembleInfo(defs.data(), defs.size(), &r), 0);
  EXPECT_EQ(p.service(0).label[0], 0);  // the early label was dropped

  Bytes one = Fic({Fig1(1, 0xC221, "FIRST")});
  EXPECT_EQ(p.GetEnsembleInfo(one.data(), one.size(), &r), 0);
  EXPECT_EQ(r.serviceCount, 0);  // not written while incomplete

  // Second label, then a field with another ensemble label that is never read.
  Bytes rest = Fic({Fig1(1, 0xC222, "SECOND")});
  Bytes after = Fic({Fig1(0, 0xCE15, "CHANGED")});
  rest.insert(rest.end(), after.begin(), after.end());
  EXPECT_EQ(p.GetEnsembleInfo(rest.data(), rest.size(), &r), 1);
  EXPECT_EQ(r.serviceCount, 2);
  EXPECT_EQ(std::string(r.label, 16), Padded("ENSEMBLE"));
  EXPECT_EQ(std::string(p.ensembleLabel()), Padded("ENSEMBLE"));

  p.Reset();
  FicEnsembleReport empty;
  std::memset(&empty, 0x55, sizeof empty);
  EXPECT_EQ(p.ReportEnsembleInfo(&empty), 1);
  const uint8_t* e = reinterpret_cast<const uint8_t*>(&empty);
  for (size_t i = 0; i < sizeof empty; ++i) ASSERT_EQ(e[i], 0) << i;
}

// Eleven services: the eleventh is ignored; a service defined twice keeps its first record;
// components past the twelfth are not kept.
TEST(FicParser, TableBounds) {
  CFicParser p;
  std::vector<Bytes> figs;
  for (uint32_t i = 0; i < 11; ++i) figs.push_back(Fig02(false, {{0xC000 + i, {kAudio}}}));
  figs.push_back(Fig02(false, {{0xC000, {kData, kData}}}));
  Bytes fic = Fic(figs);
  EXPECT_EQ(p.GetEnsembleInfo(fic.data(), fic.size(), nullptr), 0);
  EXPECT_EQ(p.serviceCount(), 10u);
  EXPECT_EQ(p.service(0).componentCount, 1);
  EXPECT_EQ(p.service(9).sId, 0xC009u);

  // Twelve components are the most one field can carry with a 16-bit SId; all are kept.
  CFicParser q;
  ServiceDef full{0xD000, std::vector<Component>(12, kAudio)};
  full.components[11].idField = 33;
  Bytes g = Fic({Fig02(false, {full})});
  ASSERT_EQ(g.size(), 30u);
  q.GetEnsembleInfo(g.data(), g.size(), nullptr);
  ASSERT_EQ(q.serviceCount(), 1u);
  EXPECT_EQ(q.service(0).componentCount, 12);
  EXPECT_EQ(q.service(0).components[11].subChId, 33);
}

// Fields and FIGs that end early or are broken: nothing beyond the field is read and
// nothing malformed is taken.
TEST(FicParser, MalformedFields) {
  auto field = [](Bytes b) {
    b.resize(30, 0x00);
    return b;
  };
  Bytes def = Fig02(false, {{0xC221, {kAudio}}});  // 7 bytes
  Bytes label = Fig1(1, 0xC221, "LABEL");          // 22 bytes
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
    return out;
  };
  struct Case {
    const char* what;
    Bytes data;
    size_t services;
    bool labelled;
  } cases[] = {
      {"first byte 0xFF", field(cat({{0xFF}, def})), 0, false},
      {"definition then label", field(cat({def, label})), 1, true},
      {"zero-length header ends the field", field(cat({def, {0x00}, label})), 1, false},
      {"types 5 and 6 are skipped", field(cat({{0xA1, 0x00}, {0xC0 | 1, 0x00}, def})), 1, false},
      {"another type ends the field", field(cat({{0x41, 0x00}, def})), 0, false},
      {"FIG past the field is dropped",
       cat({def, Fig(5, Bytes(12, 0)), {0x0F, 0x02, 0xD0, 0x01, 0x01, 0x00, 0x14, 0x00, 0x00, 0x00}}), 1, false},
      {"truncated service entry", field(Fig(0, {0x02, 0xC2, 0x21, 0x02, 0x00, 0x14})), 0, false},
      {"truncated label", field(cat({def, Fig(1, {0x01, 0xC2, 0x21, 'A', 'B'})})), 1, false},
      {"packet entry before any service", field(cat({Fig03({{0x123, false, 1, 2, 3}}), def})), 1, false},
      {"FIG 0/0 entry with change flags", field(cat({Fig(0, {0x00, 0xCE, 0x15, 0xC0, 0x00, 0x07}), def})), 1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.data.size(), 30u);
    CFicParser p;
    p.ParseFib(c.data.data());
    EXPECT_EQ(p.serviceCount(), c.services);
    if (c.services) {
      EXPECT_EQ(p.service(0).labelled, c.labelled);
    }
  }
  // The change-flag entry is five bytes: the definition after it is found, the EId taken.
  CFicParser p;
  p.ParseFib(cases[9].data.data());
  EXPECT_EQ(p.eId(), 0xCE15);
  // A remainder shorter than a field is ignored.
  Bytes two = cat({field(def), field(label)});
  CFicParser q;
  EXPECT_EQ(q.GetEnsembleInfo(two.data(), 59, nullptr), 0);
  EXPECT_FALSE(q.service(0).labelled);
  EXPECT_EQ(q.GetEnsembleInfo(nullptr, 60, nullptr), 0);
}

// CRC, BCD/MJD/GPS dates, UTF-8 fields, ATSC multiple strings and descriptor records.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/bswap.h>
#include <libavutil/crc.h>
}

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "psi/descriptors.h"
#include "psi/multiple_string.h"
#include "psi/psi_util.h"
#include "psi_test_support.h"

using namespace vantra::psi;
using vantra::psi::testing::BuildSection;
using vantra::psi::testing::Put;
using vantra::psi::testing::PutText;

TEST(Crc32, MatchesLibavutilOnRandomBuffersAndChecksSectionsToZero) {
  const AVCRC* table = av_crc_get_table(AV_CRC_32_IEEE);
  std::mt19937 rng(7);
  for (size_t len : {1u, 7u, 8u, 9u, 183u, 1021u, 4093u}) {
    std::vector<uint8_t> buf(len);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    EXPECT_EQ(Crc32Mpeg(buf.data(), buf.size()), av_bswap32(av_crc(table, UINT32_MAX, buf.data(), buf.size())))
        << len;
  }
  auto sec = BuildSection(0x00, 1, 0, 0, 0, {0x00, 0x01, 0xE1, 0x00});
  EXPECT_EQ(Crc32Mpeg(sec.data(), sec.size()), 0u);
  EXPECT_EQ(av_crc(table, UINT32_MAX, sec.data(), sec.size()), 0u);
}

TEST(Dates, BcdMjdAndPageNumbers) {
  EXPECT_EQ(ToBcd(1234), 0x1234u);
  EXPECT_EQ(ToBcd3(12, 31, 23), 0x123123u);
  EXPECT_EQ(FromBcd(0x1993), 1993u);
  int h, m, s;
  BcdTimeToValues(0x235930, h, m, s);
  EXPECT_EQ(h * 10000 + m * 100 + s, 235930);
  // EN 300 468 Annex C's worked example, and a date in the first months of a year.
  EXPECT_EQ(MjdToBcdDate(45218), 0x19820906u);
  EXPECT_EQ(MjdToBcdDate(0xC079), 0x19931013u);
  EXPECT_EQ(MjdToBcdDate(51603), 0x20000229u);
  EXPECT_EQ(MjdToBcdDate(51604), 0x20000301u);
  EXPECT_EQ(MjdToBcdDate(60310), 0x20240101u);
  EXPECT_TRUE(IsLeapYear(2000));
  EXPECT_FALSE(IsLeapYear(1900));
  EXPECT_TRUE(IsLeapYear(2024));
  EXPECT_EQ(BcdPageNumber(1, 0x88), 188u);
  EXPECT_EQ(BcdPageNumber(8, 0x00), 800u);
}

TEST(Dates, GpsTimeCountsFromTheGpsEpochWithTheFixedShift) {
  SYSTEMTIME t = GpsToSystemTime(0);
  EXPECT_EQ(t.wYear, 1980);
  EXPECT_EQ(t.wMonth, 1);
  EXPECT_EQ(t.wDay, 6);
  EXPECT_EQ(t.wHour, 9);
  // 2024-02-29 14:00:00 UTC as GPS seconds with the 18-second offset already taken off.
  int64_t unix_time = DaysFromCivil(2024, 2, 29) * 86400 + 14 * 3600;
  t = GpsToSystemTime(unix_time - 315964800);
  EXPECT_EQ(t.wYear, 2024);
  EXPECT_EQ(t.wMonth, 2);
  EXPECT_EQ(t.wDay, 29);
  EXPECT_EQ(t.wHour, 23);
  EXPECT_EQ(SystemTimeToSeconds(t), unix_time + 9 * 3600);
}

TEST(Text, FixedFieldsAreCutAtACharacterAndTerminated) {
  char f[6];
  EXPECT_EQ(CopyUtf8("abcdefgh", f, sizeof f), 5u);
  EXPECT_STREQ(f, "abcde");
  // "aé€" is 1 + 2 + 3 bytes: a 5-byte field (4 + NUL) keeps "aé".
  char g[5];
  EXPECT_EQ(CopyUtf8("a\xC3\xA9\xE2\x82\xAC", g, sizeof g), 3u);
  EXPECT_STREQ(g, "a\xC3\xA9");
  const uint8_t utf16[] = {0x00, 'K', 0x00, 0xE9, 0x20, 0xAC, 0xD8, 0x3D, 0xDE, 0x00, 0x00, 0x00};
  char h[32];
  Utf16BeToUtf8(utf16, sizeof utf16, h, sizeof h);
  EXPECT_STREQ(h, "K\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  char small[5];
  Utf16BeToUtf8(utf16, sizeof utf16, small, sizeof small);
  EXPECT_STREQ(small, "K\xC3\xA9");
}

TEST(Text, DvbCharacterTablesBecomeUtf8) {
  char out[40];
  const uint8_t latin[] = {'C', 'a', 'f', 0xC2, 'e'};  // ISO 6937: 0xC2 is the acute accent
  DvbTextToUtf8(latin, sizeof latin, out, sizeof out);
  EXPECT_STREQ(out, "Caf\xC3\xA9");
  const uint8_t table5[] = {0x01, 0xB0, 0xB1};  // ISO 8859-5 Cyrillic
  DvbTextToUtf8(table5, sizeof table5, out, sizeof out);
  EXPECT_STREQ(out, "\xD0\x90\xD0\x91");
  const uint8_t prefixed[] = {0x10, 0x00, 0x05, 'T', 'V', 0x86, '1', 0x87};
  DvbTextToUtf8(prefixed, sizeof prefixed, out, sizeof out);
  EXPECT_STREQ(out, "TV1");
  const uint8_t utf8[] = {0x15, 'a', 0xC3, 0xA9};
  DvbTextToUtf8(utf8, sizeof utf8, out, sizeof out);
  EXPECT_STREQ(out, "a\xC3\xA9");
}

namespace {
struct Segment {
  uint8_t type, mode;
  std::vector<uint8_t> bytes;
};
std::vector<uint8_t> Mss(const std::vector<std::vector<Segment>>& strings) {
  std::vector<uint8_t> v{static_cast<uint8_t>(strings.size())};
  for (auto& s : strings) {
    PutText(v, "eng");
    v.push_back(static_cast<uint8_t>(s.size()));
    for (auto& g : s) {
      v.push_back(g.type);
      v.push_back(g.mode);
      v.push_back(static_cast<uint8_t>(g.bytes.size()));
      v.insert(v.end(), g.bytes.begin(), g.bytes.end());
    }
  }
  return v;
}
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
}  // namespace

TEST(MultipleString, ModesCompressionTypesAndLimits) {
  auto r = std::make_unique<MultipleStringResult>();
  CMultipleStringDecoder dec;
  dec.Decode(Mss({{{0, 0x00, Bytes("abc")}, {3, 0x00, Bytes("zz")}, {0, 0x3F, {0x00, 'd'}}}}).data(), 64, *r);
  const uint8_t want[] = {0, 'a', 0, 'b', 0, 'c', 0, 'd'};
  ASSERT_EQ(r->total_bytes, sizeof want);
  EXPECT_EQ(std::memcmp(r->text, want, sizeof want), 0);
  EXPECT_EQ(r->num_strings, 1);
  EXPECT_EQ(r->num_segments[0], 3);
  EXPECT_EQ(r->segment_bytes[0], 6);
  EXPECT_EQ(r->segment_bytes[1], 0);  // compression type 3 yields nothing
  EXPECT_EQ(r->segment_bytes[2], 2);
  EXPECT_EQ(std::memcmp(r->language[0], "eng", 3), 0);

  // 40 strings: the first 32 are kept. 20 segments in a string: 16 kept, the rest stepped over
  // so that the next string still starts in the right place.
  std::vector<std::vector<Segment>> many(40, {{0, 0, Bytes("x")}});
  many[0] = std::vector<Segment>(20, {0, 0, Bytes("y")});
  auto mss = Mss(many);
  dec.Decode(mss.data(), mss.size(), *r);
  EXPECT_EQ(r->num_strings, 32);
  EXPECT_EQ(r->num_segments[0], 16);
  EXPECT_EQ(r->num_segments[1], 1);
  EXPECT_EQ(r->total_bytes, (16 + 31) * 2);
  EXPECT_EQ(r->text[2 * 16 + 1], 'x');

  // 32 strings x 16 segments x 255 characters would be 261,120 bytes: the text stops at 8,192.
  std::vector<std::vector<Segment>> big(32, std::vector<Segment>(16, {0, 0, std::vector<uint8_t>(255, 'q')}));
  mss = Mss(big);
  dec.Decode(mss.data(), mss.size(), *r);
  EXPECT_EQ(r->total_bytes, 8192);
  EXPECT_EQ(r->segment_bytes[16], 32);  // what still fitted of the 17th segment
  EXPECT_EQ(r->segment_bytes[17], 0);

  // A structure cut short decodes what is whole and reads nothing behind the end.
  mss = Mss({{{0, 0, Bytes("abcdef")}}});
  dec.Decode(mss.data(), mss.size() - 3, *r);
  EXPECT_EQ(r->total_bytes, 0);
}

TEST(MultipleString, HuffmanWalksTheTreeOfThePreviousCharacter) {
  // A table in the standard's layout: every context uses one tree at 256 where
  // "0" ends the string, "10" escapes and "11" is 'a'.
  std::vector<uint8_t> table(256 + 4);
  for (int i = 0; i < 128; ++i) {
    table[2 * i] = 0x01;
    table[2 * i + 1] = 0x00;
  }
  table[256] = 0x80 | 0;
  table[257] = 1;  // node 1 at 256 + 2
  table[258] = 0x80 | 27;
  table[259] = 0x80 | 'a';
  HuffmanTable t{table.data(), table.size()};
  uint8_t out[16];
  // escape, 'A' (0100 0001), end: 10 01000001 0
  const uint8_t escaped[] = {0x90, 0x40};
  ASSERT_EQ(CMultipleStringDecoder::DecodeHuffmanWith(t, escaped, sizeof escaped, out, sizeof out), 1u);
  EXPECT_EQ(out[0], 'A');
  const uint8_t two[] = {0xF0};  // 11 11 0
  ASSERT_EQ(CMultipleStringDecoder::DecodeHuffmanWith(t, two, sizeof two, out, sizeof out), 2u);
  EXPECT_EQ(out[1], 'a');
  // Output room bounds the decode; a broken table (offset past its end) stops it.
  const uint8_t many[] = {0xFF, 0xFF, 0xFF};
  EXPECT_EQ(CMultipleStringDecoder::DecodeHuffmanWith(t, many, sizeof many, out, 5), 5u);
  table[1] = 0xFF;
  table[0] = 0xFF;
  EXPECT_EQ(CMultipleStringDecoder::DecodeHuffmanWith(t, two, sizeof two, out, sizeof out), 0u);
}

TEST(AtscDescriptors, ParseDescriptorsFillsRecordsAndBoundsLists) {
  auto block = std::make_unique<ParsedDescriptorBlock>();
  CMultipleStringDecoder dec;
  dec.ParseDescriptors(nullptr, 0, *block);
  EXPECT_EQ(block->count, 0);

  std::vector<uint8_t> loop = {0x0A, 4, 'e', 'n', 'g', 3, 0x99, 2, 1, 2};
  dec.ParseDescriptors(loop.data(), loop.size(), *block);
  ASSERT_EQ(block->count, 2);
  EXPECT_EQ(block->record_size[0], 5);
  EXPECT_EQ(block->record_size[1], 0);
  EXPECT_EQ(std::memcmp(block->records, "\x0A\x03" "eng", 5), 0);

  // Service location with PCR PID 0x1FFF and 10 elements: 8 fit the record.
  std::vector<uint8_t> sld = {0xA1, 0, 0xFF, 0xFF, 10};
  for (int i = 0; i < 10; ++i) {
    sld.push_back(static_cast<uint8_t>(0x02 + i));
    Put(sld, 0xE000 | (0x31 + i), 2);
    PutText(sld, "spa");
  }
  sld[1] = static_cast<uint8_t>(sld.size() - 2);
  dec.ParseDescriptors(sld.data(), sld.size(), *block);
  ASSERT_EQ(block->count, 1);
  EXPECT_EQ(block->record_size[0], 70);
  EXPECT_EQ(block->records[2] | (block->records[3] << 8), 0x1FFF);
  EXPECT_EQ(block->records[4], 8);
  EXPECT_EQ(block->records[6 + 8 * 7], 0x09);
  EXPECT_EQ(block->records[8 + 8 * 7] | (block->records[9 + 8 * 7] << 8), 0x38);

  // Caption service: digital service 5 with easy reader, analog field 1.
  std::vector<uint8_t> csd = {0x86, 13, 0xC2, 'e', 'n', 'g', 0x85, 0x80, 0xFF, 'f', 'r', 'a', 0x01, 0x40, 0xFF};
  dec.ParseDescriptors(csd.data(), csd.size(), *block);
  ASSERT_EQ(block->record_size[0], 82);
  const uint8_t* c = block->records;
  EXPECT_EQ(c[1], 2);
  EXPECT_EQ(c[5], 1);
  EXPECT_EQ(c[7], 5);
  EXPECT_EQ(c[8], 1);
  EXPECT_EQ(c[12 + 3], 0);
  EXPECT_EQ(c[12 + 4], 1);
  EXPECT_EQ(c[12 + 8], 1);

  // 20 language descriptors: 16 are parsed; a descriptor running past the loop ends it.
  std::vector<uint8_t> twenty;
  for (int i = 0; i < 20; ++i) twenty.insert(twenty.end(), {0x0A, 4, 'd', 'e', 'u', 0});
  dec.ParseDescriptors(twenty.data(), twenty.size(), *block);
  EXPECT_EQ(block->count, 16);
  std::vector<uint8_t> past = {0x0A, 4, 'd', 'e', 'u', 0, 0xA1, 40, 0xE1};
  dec.ParseDescriptors(past.data(), past.size(), *block);
  EXPECT_EQ(block->count, 1);
}

TEST(DescriptorParser, RecordsKeepWhatFitsAndTheLastOfATag) {
  auto p = std::make_unique<CDescriptorParser>();
  std::vector<uint8_t> loop;
  loop.push_back(0x40);
  loop.push_back(200);
  for (int i = 0; i < 200; ++i) loop.push_back(static_cast<uint8_t>('A' + i % 26));
  // Short event with a 90-byte name and a text behind it.
  std::vector<uint8_t> se = {'e', 'n', 'g', 90};
  se.insert(se.end(), 90, 'n');
  se.push_back(4);
  PutText(se, "text");
  loop.push_back(0x4D);
  loop.push_back(static_cast<uint8_t>(se.size()));
  loop.insert(loop.end(), se.begin(), se.end());
  loop.insert(loop.end(), {0x56, 5, 'd', 'e', 'u', (7 << 3) | 1, 0x88});  // teletext type 7
  loop.insert(loop.end(), {0x4D, 7, 'f', 'r', 'a', 1, 'X', 1, 'Y'});       // a second short event
  loop.insert(loop.end(), {0x45, 0, 0x90, 1, 0});                         // no records
  loop.insert(loop.end(), {0x0A, 4, 'e', 's', 'l', 0, 0x83, 200, 1});      // runs past the loop
  p->Parse(loop.data(), loop.size());
  ASSERT_EQ(p->Count(), 7u);
  const auto* nn = p->Get<NetworkNameDescriptor>(0x40);
  EXPECT_EQ(nn->name_length, 128u);
  EXPECT_EQ(nn->name[127], 'A' + 127 % 26);
  const auto* tt = p->Get<TeletextDescriptor>(0x56);
  ASSERT_EQ(tt->count, 1u);
  EXPECT_EQ(tt->entries[0].type, 0);
  EXPECT_EQ(tt->entries[0].magazine, 1);
  EXPECT_EQ(tt->entries[0].page, 0x88);
  const auto* ev = p->Get<ShortEventDescriptor>(0x4D);
  EXPECT_EQ(ev->language, 0x667261u);
  EXPECT_EQ(std::string(ev->name, ev->name_length), "X");
  EXPECT_EQ(std::string(ev->text), "Y");
  EXPECT_EQ(p->Get(0x45), nullptr);
  EXPECT_EQ(p->Get(0x90), nullptr);
  EXPECT_NE(p->Get(0x52), nullptr);
  EXPECT_EQ(p->Get<LanguageDescriptor>(0x0A)->language, 0x65736Cu);
  EXPECT_FALSE(p->Has(0x83));

  // The first short event alone: 64 bytes of the name kept, the text still found behind it.
  std::vector<uint8_t> one = {0x4D, static_cast<uint8_t>(se.size())};
  one.insert(one.end(), se.begin(), se.end());
  p->Parse(one.data(), one.size());
  ev = p->Get<ShortEventDescriptor>(0x4D);
  EXPECT_EQ(ev->name_length, 64u);
  EXPECT_EQ(std::string(ev->text), "text");

  // More than 64 descriptors: the index holds 64.
  std::vector<uint8_t> lots;
  for (int i = 0; i < 70; ++i) lots.insert(lots.end(), {0x52, 1, static_cast<uint8_t>(i)});
  p->Parse(lots.data(), lots.size());
  EXPECT_EQ(p->Count(), 64u);
}

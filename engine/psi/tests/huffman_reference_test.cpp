// ATSC event and extended text sections whose texts are Huffman-compressed: libdvbpsi reads the
// sections as built first; then the titles reach the processor's event block as text.
#include <gtest/gtest.h>

#include <memory>

#include "dvbpsi_reference.h"
#include "huffman_support.h"
#include "psi/processor.h"
#include "psi/psi_util.h"
#include "table_builders.h"

using namespace vantra::psi;
using namespace vantra::psi::testing;

// Checks the built sections with an independent decoder first, so a later mismatch points at the
// processor and not at the builders.
TEST(HuffmanReference, CompressedEitTitlesAndEttTextReachTheEventBlock) {
  HuffmanEncoder titles(StandardHuffmanTable(1)), descriptions(StandardHuffmanTable(2));
  // The encoder has to escape 0xE9, since its top bit is set, and the space after it goes out raw
  // as well.
  const std::string t1 = "The Simpsons", t2 = "Caf\xE9 Society at 11:30";
  const std::string d1 = "Homer & Marge's anniversary; (R) [CC] 100% new!";
  const uint32_t now = 1'400'000'000;
  const Bytes title1 = CompressedMss(1, titles.Encode(t1));
  const Bytes title2 = CompressedMss(1, titles.Encode(t2));
  // The events are back to back: the first starts at now + 60 and lasts 1800 seconds, so the
  // second starts at now + 1860.
  const Bytes eit = AtscEit(0x31, 3, 0, {{0x201, now + 60, 1800, title1}, {0x202, now + 1860, 3600, title2}});
  Bytes ett_body = {0};
  // The ETM id holds the source id, the event id and the low bits 2 for an event text: 0x31 and
  // 0x201 give 0x00310806.
  Put(ett_body, (0x31u << 16) | (0x201u << 2) | 2, 4);
  const Bytes ett_text = CompressedMss(2, descriptions.Encode(d1));
  ett_body.insert(ett_body.end(), ett_text.begin(), ett_text.end());
  const Bytes ett = BuildSection(0xCC, 0, 1, 0, 0, ett_body);
  const Bytes mgt = Mgt(1, {{0x0100, 0x1D00, 3, 300}});

  Bytes ts = Packetize(0x1FFB, {mgt, ett});
  Bytes eit_ts = Packetize(0x1D00, {eit});
  ts.insert(ts.end(), eit_ts.begin(), eit_ts.end());
  const Reference ref = DecodeWithLibdvbpsi(ts);
  ASSERT_EQ(ref.atsc_events.size(), 2u);
  // libdvbpsi does not decompress, so the titles are compared as raw multiple string structures.
  EXPECT_EQ(ref.atsc_events[0].title, title1);
  EXPECT_EQ(ref.atsc_events[1].title, title2);
  ASSERT_EQ(ref.etts.size(), 1u);
  EXPECT_EQ(ref.etts[0].second, ett_text);

  auto p = std::make_unique<CPsiProcessor>();
  SYSTEMTIME pc = GpsToSystemTime(int64_t{now});
  // Pins the processor's clock to now, so the result does not depend on the day the test runs.
  p->SetLocalTimeSource([pc] { return pc; });
  EXPECT_EQ(p->Process(mgt.data(), mgt.size()), 1);
  p->Process(eit.data(), eit.size());
  auto eb = std::make_unique<EventBlock>();
  ASSERT_EQ(p->GetEventBlock(eb.get()), 1);
  ASSERT_EQ(eb->num_events, 2);
  EXPECT_STREQ(eb->events[0].title, t1.c_str());
  EXPECT_STREQ(eb->events[1].title, "Caf\xC3\xA9 Society at 11:30");  // 0xE9 in mode 0 is U+00E9

  auto work = std::make_unique<MultipleStringResult>();
  char text[256];
  // Decodes the bytes libdvbpsi returned, not ett_text, which closes the loop from d1 through the
  // section and back.
  MultipleStringToUtf8(ref.etts[0].second.data(), ref.etts[0].second.size(), text, sizeof text, *work);
  EXPECT_EQ(std::string(text), d1);
}

// Sections from the air may lie about every length inside them. Each real and built section,
// cut short at every length and given a valid CRC and section_length for the cut, must be
// taken or ignored without reading or writing outside (this runs under the sanitizers).
#include <gtest/gtest.h>

#include <memory>

#include "psi/processor.h"
#include "psi_test_support.h"
#include "table_builders.h"
#include "vantra/testing.h"

using namespace vantra::psi;
using namespace vantra::psi::testing;

namespace {
std::vector<Bytes> AllSections() {
  std::vector<Bytes> out;
  for (const char* f : {"dvb-eit-present-following.ts", "dvb-h264-teletext.ts", "dvb-mpeg2-two-programmes.ts"})
    for (auto& s : UniqueSections(vantra::testing::read_file(vantra::testing::testdata(std::string("broadcast/") + f))))
      out.push_back(s.bytes);
  VctChannelSpec c{u"CH", 5, 1};
  c.descriptors = ServiceLocation(0x31, {{0x02, 0x31}, {0x81, 0x34}});
  out.push_back(Vct(0xC9, 1, 0, 0, 0, {c, c}));
  out.push_back(Mgt(0, {{0x100, 0x1D00, 0, 10}, {0x200, 0x1E00, 0, 10}}));
  out.push_back(AtscEit(1, 0, 0, {{1, 100, 60, AtscText("Title"), Desc(0x86, {0xC1, 'e', 'n', 'g', 0x81, 0x3F, 0xFF})}}));
  out.push_back(Stt(1000, 18));
  return out;
}

// The section cut to n bytes (header kept), its length field and CRC made to match.
Bytes Cut(const Bytes& s, size_t n) {
  Bytes c(s.begin(), s.begin() + static_cast<long>(n));
  Put(c, 0, 4);
  size_t len = c.size() - 3;
  c[1] = static_cast<uint8_t>((c[1] & 0xF0) | (len >> 8));
  c[2] = static_cast<uint8_t>(len);
  FixCrc(c);
  return c;
}
}  // namespace

TEST(Malformed, EveryCutOfEverySectionIsHandled) {
  auto p = std::make_unique<CPsiProcessor>();
  auto vcb = std::make_unique<VirtualChannelBlock>();
  auto eb = std::make_unique<EventBlock>();
  auto dvb = std::make_unique<DvbEventBlock>();
  const auto sections = AllSections();
  ASSERT_GT(sections.size(), 20u);
  size_t fed = 0;
  for (const auto& s : sections) {
    for (size_t n = 3; n + 4 <= s.size(); ++n) {
      p->ResetAll();
      p->ResetAtsc();
      Bytes c = Cut(s, n);
      EXPECT_EQ(p->Process(c.data(), c.size()), 1);
      // The bytes the caller handed over but cut off (lengths running past the end).
      Bytes raw(s.begin(), s.begin() + static_cast<long>(n));
      p->Process(raw.data(), raw.size());
      ++fed;
    }
    uint32_t more;
    p->GetVirtualChannelInfo(vcb.get(), &more);
    p->GetEventBlock(eb.get());
    p->GetServicesInfo(vcb.get());
    p->ConvertDvbEvents(eb.get());
    p->GetDvbEventBlock(dvb.get());
  }
  EXPECT_GT(fed, 1000u);
}

// ATSC PSIP sections built here are read by libdvbpsi's ATSC decoders first; the processor's
// blocks must then equal what libdvbpsi read.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "dvbpsi_reference.h"
#include "psi/multiple_string.h"
#include "psi/processor.h"
#include "psi/psi_util.h"
#include "table_builders.h"

using namespace vantra::psi;
using namespace vantra::psi::testing;

namespace {

// UTF-16BE to UTF-8 the plain way, for the reference side.
std::string Utf16ToUtf8Ref(const std::vector<uint8_t>& b) {
  std::string s;
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    unsigned u = (b[i] << 8) | b[i + 1];
    if (u == 0) break;
    if (u < 0x80) {
      s += static_cast<char>(u);
    } else if (u < 0x800) {
      s += static_cast<char>(0xC0 | (u >> 6));
      s += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      s += static_cast<char>(0xE0 | (u >> 12));
      s += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return s;
}

// Uncompressed multiple string structure to text (ASCII in mode 0), the plain way.
std::string MssRef(const std::vector<uint8_t>& m) {
  std::string s;
  size_t i = 1;
  for (int str = 0; str < m[0]; ++str) {
    i += 3;
    int segs = m[i++];
    for (int g = 0; g < segs; ++g) {
      i += 2;
      int n = m[i++];
      s.append(reinterpret_cast<const char*>(&m[i]), n);
      i += n;
    }
  }
  return s;
}

}  // namespace

TEST(AtscReference, VctMgtSttEitAndEttAgreeWithLibdvbpsi) {
  VctChannelSpec a{u"WXYZ-DT", 41, 1};
  a.tsid = 0x0A11;
  a.program = 3;
  a.source_id = 0x31;
  a.descriptors = ServiceLocation(0x31, {{0x02, 0x31}, {0x81, 0x34}, {0x81, 0x35}});
  VctChannelSpec b{u"W\u00c9ATHER", 41, 2};
  b.tsid = 0x0A11;
  b.program = 4;
  b.source_id = 0x32;
  b.access_controlled = true;
  b.modulation = 3;
  b.service_type = 4;
  b.descriptors = ServiceLocation(0x41, {{0x02, 0x41}});
  const Bytes vct = Vct(0xC8, 0x0A11, 2, 0, 0, {a, b});
  const Bytes mgt = Mgt(5, {{0x0000, 0x1FFB, 2, 300}, {0x0100, 0x1D00, 7, 2000}, {0x0200, 0x1E00, 7, 1500}});
  const uint32_t now = 1'400'000'000;
  const Bytes stt = Stt(now, 18, 0x8C02);
  const Bytes eit = AtscEit(0x31, 7, 0,
                            {{0x101, now + 60, 1800, AtscText("Evening News"), Desc(0x86, {0xC1, 'e', 'n', 'g', 0x81, 0x3F, 0xFF})},
                             {0x102, now + 1860, 3600, AtscText("Movie: The Return", "spa")}});
  Bytes ett_body = {0};
  Put(ett_body, (0x31u << 16) | (0x101u << 2) | 2, 4);
  const Bytes ett_text = AtscText("Local and national news with weather.");
  ett_body.insert(ett_body.end(), ett_text.begin(), ett_text.end());
  const Bytes ett = BuildSection(0xCC, 0, 1, 0, 0, ett_body);

  Bytes ts = Packetize(0x1FFB, {mgt, vct, stt, ett});
  Bytes eit_ts = Packetize(0x1D00, {eit});
  ts.insert(ts.end(), eit_ts.begin(), eit_ts.end());
  const Reference ref = DecodeWithLibdvbpsi(ts);

  // First, libdvbpsi reads the sections as they were built.
  ASSERT_EQ(ref.vct.size(), 2u);
  EXPECT_EQ(ref.vct_tsid, 0x0A11);
  EXPECT_EQ(ref.vct[1].major, 41);
  EXPECT_EQ(ref.vct[1].minor, 2);
  EXPECT_TRUE(ref.vct[1].access_controlled);
  ASSERT_EQ(ref.vct[0].elements.size(), 3u);
  ASSERT_EQ(ref.mgt.size(), 3u);
  EXPECT_EQ(ref.mgt[1].pid, 0x1D00);
  ASSERT_TRUE(ref.have_stt);
  EXPECT_EQ(ref.stt_time, now);
  ASSERT_EQ(ref.atsc_events.size(), 2u);
  EXPECT_EQ(MssRef(ref.atsc_events[1].title), "Movie: The Return");
  ASSERT_EQ(ref.etts.size(), 1u);

  // Then the processor's blocks equal libdvbpsi's reading.
  auto p = std::make_unique<CPsiProcessor>();
  SYSTEMTIME pc = GpsToSystemTime(int64_t{now} - 18);  // a PC clock on the stream's time
  p->SetLocalTimeSource([pc] { return pc; });
  for (const Bytes* s : {&mgt, &vct, &stt, &ett}) EXPECT_EQ(p->Process(s->data(), s->size()), 1);

  auto vcb = std::make_unique<VirtualChannelBlock>();
  uint32_t more = 0;
  ASSERT_EQ(p->GetVirtualChannelInfo(vcb.get(), &more), 1);
  ASSERT_EQ(vcb->count, ref.vct.size());
  EXPECT_EQ(vcb->transport_stream_id, ref.vct_tsid);
  for (size_t i = 0; i < ref.vct.size(); ++i) {
    const auto& r = ref.vct[i];
    const auto& e = vcb->entries[i];
    EXPECT_EQ(std::string(e.name), Utf16ToUtf8Ref(r.short_name));
    EXPECT_EQ(e.major, r.major);
    EXPECT_EQ(e.minor, r.minor);
    EXPECT_EQ(e.modulation, r.modulation);
    EXPECT_EQ(e.service_type, r.service_type);
    EXPECT_EQ(e.channel_tsid, r.tsid);
    EXPECT_EQ(e.program_number, r.program);
    EXPECT_EQ(e.source_id, r.source_id);
    EXPECT_EQ(e.access_controlled, r.access_controlled ? 1 : 0);
    EXPECT_EQ(e.pcr_pid, r.pcr_pid);
    ASSERT_EQ(e.num_elements, r.elements.size());
    for (size_t k = 0; k < r.elements.size(); ++k) {
      EXPECT_EQ(e.stream_type[k], r.elements[k].first);
      EXPECT_EQ(e.elementary_pid[k], r.elements[k].second);
    }
  }
  EXPECT_STREQ(vcb->entries[1].name, "W\xC3\x89" "ATHER");

  auto m = std::make_unique<MasterGuideBlock>();
  p->GetMasterGuideBlock(m.get());
  ASSERT_EQ(m->tables_defined, ref.mgt.size());
  for (size_t i = 0; i < ref.mgt.size(); ++i) {
    EXPECT_EQ(m->tables[i].table_type, ref.mgt[i].type);
    EXPECT_EQ(m->tables[i].table_type_pid, ref.mgt[i].pid);
    EXPECT_EQ(m->tables[i].table_type_version, ref.mgt[i].version);
    EXPECT_EQ(m->tables[i].number_bytes, ref.mgt[i].number_bytes);
  }

  // The stream time, worked out with the C library from libdvbpsi's GPS seconds.
  SystemTimeBlock st{};
  p->GetSystemTimeBlock(&st);
  std::time_t t = static_cast<std::time_t>(ref.stt_time) - ref.stt_gps_utc + 315964800 + 9 * 3600;
  std::tm tm{};
  gmtime_r(&t, &tm);
  EXPECT_EQ(st.time.wYear, tm.tm_year + 1900);
  EXPECT_EQ(st.time.wMonth, tm.tm_mon + 1);
  EXPECT_EQ(st.time.wDay, tm.tm_mday);
  EXPECT_EQ(st.time.wHour, tm.tm_hour);
  EXPECT_EQ(st.time.wMinute, tm.tm_min);
  EXPECT_EQ(st.time.wSecond, tm.tm_sec);
  // libdvbpsi hands out only the low byte of daylight_saving (DS_hour): the status and the
  // day come from the section as built (0x8C02: in effect, day 12, hour 2).
  EXPECT_EQ(st.ds_hour, ref.stt_ds & 0xFF);
  EXPECT_EQ(st.daylight_saving, 1);
  EXPECT_EQ(st.ds_day_of_month, 12);
  EXPECT_EQ(static_cast<int32_t>(st.time_offset), 18);  // PC clock on stream time: GPS-UTC only

  p->SetEitTimeOffset(static_cast<int32_t>(st.time_offset));
  p->Process(eit.data(), eit.size());
  auto eb = std::make_unique<EventBlock>();
  ASSERT_EQ(p->GetEventBlock(eb.get()), 1);
  ASSERT_EQ(eb->num_events, ref.atsc_events.size());
  EXPECT_EQ(eb->source_id, ref.atsc_events[0].source_id);
  EXPECT_EQ(eb->transport_stream_id, ref.vct_tsid);
  for (size_t i = 0; i < ref.atsc_events.size(); ++i) {
    const auto& r = ref.atsc_events[i];
    const auto& e = eb->events[i];
    EXPECT_EQ(e.event_id, r.event_id);
    EXPECT_EQ(e.length_seconds, r.length);
    EXPECT_EQ(e.etm_location, r.etm_location);
    EXPECT_EQ(std::string(e.title), MssRef(r.title));
    std::time_t start = static_cast<std::time_t>(r.start) - 18 + 315964800;
    std::time_t pc_now = static_cast<std::time_t>(now) - 18 + 315964800;
    // On a PC clock that shows the stream's time (with the fixed shift), the start keeps its
    // distance from now.
    EXPECT_EQ(SystemTimeToSeconds(e.start) - SystemTimeToSeconds(pc), int64_t{start} - pc_now);
  }
  EXPECT_EQ(p->EitCaptions(), 1u);

  // The ETT is not kept by the processor; its text decodes with the multiple string decoder.
  auto work = std::make_unique<MultipleStringResult>();
  char text[128];
  MultipleStringToUtf8(ref.etts[0].second.data(), ref.etts[0].second.size(), text, sizeof text, *work);
  EXPECT_STREQ(text, "Local and national news with weather.");
  EXPECT_EQ(ref.etts[0].first, (0x31u << 16) | (0x101u << 2) | 2);
}

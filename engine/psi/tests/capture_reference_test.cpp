// The real captures: what the processor keeps must equal what libdvbpsi and ffprobe read from
// the same files (programmes, PMT PIDs, stream types, languages, service names, events, time).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "dvbpsi_reference.h"
#include "psi/processor.h"
#include "psi/psi_util.h"
#include "psi_test_support.h"
#include "vantra/testing.h"

using namespace vantra::psi;
using namespace vantra::psi::testing;
namespace vt = vantra::testing;

namespace {

// Date and time stay in BCD, as the processor's event block delivers them, so they compare
// directly with the broadcast digits.
struct OurEvent {
  std::string name, text;
  uint32_t date, time, duration;
};

// The processor after a whole capture, plus the events collected on the way, keyed by service id
// and event id.
struct Ours {
  std::unique_ptr<CPsiProcessor> p = std::make_unique<CPsiProcessor>();
  std::map<std::pair<uint16_t, uint16_t>, OurEvent> events;
  size_t sections = 0;
};

Ours FeedCapture(const std::vector<uint8_t>& ts) {
  Ours o;
  auto block = std::make_unique<DvbEventBlock>();
  for (const auto& s : CutSections(ts)) {
    ++o.sections;
    o.p->Process(s.bytes.data(), s.bytes.size());
    // Read after each section that reports a change rather than once at the end, so that events
    // from different sections add up in the map. A repeated event overwrites its earlier entry.
    if (o.p->DvbEitChanged()) {
      o.p->GetDvbEventBlock(block.get());
      for (uint32_t i = 0; i < block->num_events; ++i) {
        const auto& e = block->events[i];
        o.events[{static_cast<uint16_t>(block->service_id), static_cast<uint16_t>(e.event_id)}] = {
            std::string(e.name, strnlen(e.name, sizeof e.name)), e.text, e.start_date, e.start_time, e.duration};
      }
    }
  }
  return o;
}

// Calendar date of an MJD, worked out with the standard library's calendar.
uint32_t MjdToBcdIndependent(uint32_t mjd) {
  using namespace std::chrono;
  // Day 0 of the MJD count is 1858-11-17. Going through chrono keeps the expected value
  // independent of MjdToDate: 58849 gives 0x20200101.
  year_month_day d{sys_days{1858y / November / 17} + days{mjd}};
  auto bcd = [](unsigned v, int digits) {
    uint32_t r = 0;
    // Decimal digit i goes into nibble i, lowest first, so 2020 becomes 0x2020.
    for (int i = 0; i < digits; ++i, v /= 10) r |= (v % 10) << (4 * i);
    return r;
  };
  return bcd(static_cast<unsigned>(static_cast<int>(d.year())), 4) << 16 | bcd(static_cast<unsigned>(d.month()), 2) << 8 |
         bcd(static_cast<unsigned>(d.day()), 2);
}

// Turns ffprobe's flat output, one key=value per line, into a map. If ffprobe prints nothing the
// map is empty, which ProgrammesEqualFfprobe catches by requiring at least one programme.
std::map<std::string, std::string> Ffprobe(const std::string& file) {
  std::string out;
  vt::run("ffprobe -v quiet -show_programs -of flat " + vt::shell_quote(file), &out);
  std::map<std::string, std::string> kv;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string v = line.substr(eq + 1);
    // Strings come in quotes and numbers without, so the quotes are stripped to make both plain
    // values.
    if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
    kv[line.substr(0, eq)] = v;
  }
  return kv;
}

// The parameter is a file name in the broadcast test data directory.
class Capture : public ::testing::TestWithParam<const char*> {};

}  // namespace

TEST_P(Capture, TablesEqualLibdvbpsi) {
  const auto ts = vt::read_file(vt::testdata(std::string("broadcast/") + GetParam()));
  // Stops here on an empty file, since loops over empty reference tables would pass without
  // comparing anything.
  ASSERT_FALSE(ts.empty());
  const Reference ref = DecodeWithLibdvbpsi(ts);
  Ours o = FeedCapture(ts);
  CPsiProcessor& p = *o.p;
  ASSERT_GT(o.sections, 0u);

  // PAT: every programme with its PMT PID.
  ASSERT_FALSE(ref.pat.empty());
  EXPECT_EQ(p.PatTransportStreamId(), ref.pat_tsid);
  // Equal counts, together with finding each reference programme below, show that the processor
  // holds no extra ones.
  ASSERT_EQ(p.ProgramCount(), ref.pat.size());
  for (auto [number, pid] : ref.pat) {
    // FindProgram gives an index, negative when the programme is absent. PmtPid takes that index,
    // whereas PcrPid, EsCount and GetEsRecord take the programme number.
    int i = p.FindProgram(number);
    ASSERT_GE(i, 0) << number;
    EXPECT_EQ(p.PmtPid(static_cast<uint32_t>(i)), pid);
  }
  // PMT: PCR PID, stream types, PIDs and languages.
  for (const auto& [number, pmt] : ref.pmts) {
    EXPECT_EQ(p.PcrPid(number), pmt.pcr_pid) << number;
    ASSERT_EQ(p.EsCount(number), pmt.streams.size()) << number;
    for (uint32_t k = 0; k < pmt.streams.size(); ++k) {
      EsRecord es{};
      ASSERT_TRUE(p.GetEsRecord(number, k, es));
      EXPECT_EQ(es.stream_type, pmt.streams[k].type);
      EXPECT_EQ(es.pid, pmt.streams[k].pid);
      if (!pmt.streams[k].language.empty()) {
        StreamGroup g;
        uint32_t kind = p.ClassifyStream(es, g);
        // Teletext and subtitle streams are left out of the language comparison.
        if (kind != kKindTeletext && kind != kKindSubtitle) {
          const auto& l = pmt.streams[k].language;
          // The three letters are packed with the first one highest: "eng" is 0x656E67. The
          // uint8_t casts keep a character above 0x7F from sign-extending over the other bytes.
          EXPECT_EQ(g.entries[0].language, (uint32_t(uint8_t(l[0])) << 16) | (uint32_t(uint8_t(l[1])) << 8) |
                                               uint8_t(l[2]))
              << number << " stream " << k;
        }
      }
    }
  }
  // SDT: services, types and names as broadcast.
  for (const auto& [tsid, services] : ref.sdt) {
    const auto& st = p.DvbServices();
    const DvbTransport* t = nullptr;
    for (uint32_t i = 0; i < st.transport_count; ++i)
      if (st.transports[i].transport_stream_id == tsid) t = &st.transports[i];
    // Must be an ASSERT, because t is dereferenced right after.
    ASSERT_NE(t, nullptr) << tsid;
    EXPECT_EQ(t->original_network_id, ref.sdt_onid.at(tsid));
    ASSERT_EQ(t->service_count, services.size());
    for (size_t i = 0; i < services.size(); ++i) {
      EXPECT_EQ(t->services[i].service_id, services[i].id);
      // Names are compared as raw broadcast bytes, table prefix included, so the length comes from
      // DvbFieldLength, which does not stop at zeros belonging to the prefix or to two-byte text.
      // The reference is cut to the 40 bytes compared here.
      EXPECT_EQ(std::string(t->services[i].name, DvbFieldLength(t->services[i].name, 40)),
                services[i].name.substr(0, 40));
      if (!services[i].name.empty()) {
        EXPECT_EQ(t->services[i].service_type, services[i].type);
      }
    }
  }
  // EIT present/following of the actual stream: every named event with its time and text.
  size_t named = 0;
  for (const auto& [key, ev] : ref.events) {
    if (ev.table_id != 0x4E || ev.name.empty()) continue;
    ++named;
    auto it = o.events.find(key);
    ASSERT_NE(it, o.events.end()) << key.first << "/" << key.second;
    // The reference is cut to the lengths the processor keeps: 64 bytes of name and 255 of text.
    EXPECT_EQ(it->second.name, ev.name.substr(0, 64));
    EXPECT_EQ(it->second.text, ev.text.substr(0, 255));
    // start holds the MJD above 24 bits of BCD time: 0xE5E1123000 splits into day 0xE5E1 (58849,
    // so 0x20200101) and time 0x123000.
    EXPECT_EQ(it->second.date, MjdToBcdIndependent(static_cast<uint32_t>(ev.start >> 24)));
    EXPECT_EQ(it->second.time, ev.start & 0xFFFFFF);
    EXPECT_EQ(it->second.duration, ev.duration);
  }
  // Each named reference event was found above, so an equal count means the processor delivered no
  // others.
  EXPECT_EQ(named, o.events.size());
  // TDT/TOT: the last UTC time.
  if (ref.have_utc) {
    // Widened to 64 bits before the shift, since a 16-bit day number moved up by 24 needs 40 bits.
    EXPECT_EQ(uint64_t{p.DvbTime().utc_mjd} << 24 | p.DvbTime().utc_time, ref.last_utc);
  }
}

TEST_P(Capture, ProgrammesEqualFfprobe) {
  if (!vt::have_program("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
  const std::string file = vt::testdata(std::string("broadcast/") + GetParam()).string();
  auto kv = Ffprobe(file);
  Ours o = FeedCapture(vt::read_file(file));
  CPsiProcessor& p = *o.p;
  auto services = std::make_unique<VirtualChannelBlock>();
  // Cleared first, so that anything GetServicesInfo leaves unwritten reads as zero, the count
  // included.
  std::memset(services.get(), 0, sizeof *services);
  p.GetServicesInfo(services.get());
  int programs = 0;
  // Programmes are numbered from 0 without gaps in the flat output, so the first missing index
  // ends the loop.
  for (int i = 0; kv.count("programs.program." + std::to_string(i) + ".program_id"); ++i, ++programs) {
    const std::string pre = "programs.program." + std::to_string(i) + ".";
    const uint32_t number = static_cast<uint32_t>(std::stoul(kv[pre + "program_id"]));
    const int at = p.FindProgram(number);
    ASSERT_GE(at, 0) << number;
    EXPECT_EQ(p.PmtPid(static_cast<uint32_t>(at)), std::stoul(kv[pre + "pmt_pid"]));
    const uint32_t pcr = static_cast<uint32_t>(std::stoul(kv[pre + "pcr_pid"]));
    // A PCR PID of 0 from ffprobe is taken as no value and not compared.
    if (pcr != 0) {
      EXPECT_EQ(p.PcrPid(number), pcr);
    }
    if (kv.count(pre + "tags.service_name")) {
      bool found = false;
      for (uint32_t k = 0; k < services->count; ++k)
        if (services->entries[k].program_number == number) {
          EXPECT_EQ(std::string(services->entries[k].name), kv[pre + "tags.service_name"]);
          found = true;
        }
      EXPECT_TRUE(found) << number;
    }
    for (int s = 0; kv.count(pre + "streams.stream." + std::to_string(s) + ".id"); ++s) {
      const std::string sp = pre + "streams.stream." + std::to_string(s) + ".";
      // Stream ids are printed in hexadecimal, unlike the PIDs above; base 16 accepts the 0x
      // prefix, so "0x100" gives 256.
      const uint32_t pid = static_cast<uint32_t>(std::stoul(kv[sp + "id"], nullptr, 16));
      EsRecord es{};
      bool have = false;
      // Streams are matched by PID, not by position. On the break, es still holds the matching
      // record, which the checks below use.
      for (uint32_t k = 0; k < p.EsCount(number); ++k)
        if (p.GetEsRecord(number, k, es) && es.pid == pid) {
          have = true;
          break;
        }
      ASSERT_TRUE(have) << "PID " << pid;
      StreamGroup g;
      const uint32_t kind = p.ClassifyStream(es, g);
      const std::string type = kv[sp + "codec_type"];
      const std::string codec = kv[sp + "codec_name"];
      if (type == "video") {
        EXPECT_EQ(kind, kKindVideo) << pid;
      }
      if (type == "audio") {
        EXPECT_EQ(kind, kKindAudio) << pid;
      }
      if (codec == "dvb_teletext") {
        EXPECT_EQ(kind, kKindTeletext) << pid;
      }
      if (codec == "dvb_subtitle") {
        EXPECT_EQ(kind, kKindSubtitle) << pid;
      }
      if (codec == "h264") {
        EXPECT_EQ(g.entries[0].type, kVideoH264);
      }
      if (codec == "mpeg2video") {
        EXPECT_EQ(g.entries[0].type, kVideoMpeg2);
      }
      const std::string lang = kv.count(sp + "tags.language") ? kv[sp + "tags.language"] : "";
      // Compared when both sides have a language. ffprobe may list several for one stream, so its
      // first three letters are set against the first entry.
      if (lang.size() >= 3 && g.entries[0].language != 0) {
        const uint32_t l = g.entries[0].language;
        EXPECT_EQ(lang.substr(0, 3), std::string({char(l >> 16), char(l >> 8), char(l)})) << pid;
      }
    }
  }
  // Fails the test when ffprobe reported no programme and the loop above checked nothing.
  EXPECT_GT(programs, 0);
}

INSTANTIATE_TEST_SUITE_P(Broadcast, Capture,
                         ::testing::Values("dvb-eit-present-following.ts", "dvb-h264-mp2.ts", "dvb-h264-teletext.ts",
                                           "dvb-mpeg2-sd-mp2.ts", "dvb-mpeg2-two-programmes.ts"),
                         [](const auto& info) {
                           std::string n = info.param;
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so "dvb-h264-mp2.ts" becomes "dvb_h264_mp2_ts".
                           for (auto& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

namespace {

// Service names of the processor's services table, by programme number.
std::map<uint32_t, std::string> ServiceNames(CPsiProcessor& p) {
  // Allocated on the heap to keep a large block off the stack.
  auto services = std::make_unique<VirtualChannelBlock>();
  std::memset(services.get(), 0, sizeof *services);
  p.GetServicesInfo(services.get());
  std::map<uint32_t, std::string> names;
  for (uint32_t k = 0; k < services->count; ++k)
    names[services->entries[k].program_number] = services->entries[k].name;
  return names;
}

}  // namespace

// A capture whose only SDT comes before the first PAT keeps its service names (as ffprobe
// reads them); a PAT of another transport stream then clears them.
TEST(CaptureReordered, SdtBeforeTheFirstPatKeepsTheServiceName) {
  if (!vt::have_program("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
  for (const char* name : {"dvb-h264-mp2.ts", "dvb-mpeg2-sd-mp2.ts"}) {
    SCOPED_TRACE(name);
    const std::string file = vt::testdata(std::string("broadcast/") + name).string();
    auto kv = Ffprobe(file);
    auto sections = CutSections(vt::read_file(file));
    std::vector<CutSection> reordered;
    // Puts the first SDT section (table id 0x42) in front; the loop further down adds the other
    // tables in their old order and drops later SDTs. The name can then come from nowhere but the
    // section seen before the PAT.
    for (const auto& s : sections)
      if (s.bytes[0] == 0x42 && reordered.empty()) reordered.push_back(s);
    ASSERT_EQ(reordered.size(), 1u);
    for (const auto& s : sections)
      if (s.bytes[0] != 0x42) reordered.push_back(s);
    CPsiProcessor p;
    for (const auto& s : reordered) p.Process(s.bytes.data(), s.bytes.size());
    auto names = ServiceNames(p);
    const uint32_t number = static_cast<uint32_t>(std::stoul(kv["programs.program.0.program_id"]));
    ASSERT_TRUE(kv.count("programs.program.0.tags.service_name"));
    EXPECT_EQ(names[number], kv["programs.program.0.tags.service_name"]);

    // Another transport stream's PAT: the old services go.
    std::vector<uint8_t> body;
    Put(body, number, 2);
    // The three reserved bits above the 13-bit PID are set to ones, giving 0xE100.
    Put(body, 0xE000 | 0x100, 2);
    // The id one above the current one makes this PAT belong to a different transport stream,
    // while the programme number stays the same.
    auto pat = BuildSection(0x00, static_cast<uint16_t>(p.PatTransportStreamId() + 1), 0, 0, 0, body);
    p.Process(pat.data(), pat.size());
    // Indexing the map yields an empty string for an absent programme, so this holds whether the
    // entry is gone or just nameless.
    EXPECT_TRUE(ServiceNames(p)[number].empty());
  }
}

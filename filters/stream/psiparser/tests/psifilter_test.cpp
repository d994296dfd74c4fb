// The PSI parser filter in a running graph over the broadcast captures: source ->
// demultiplexer "psi" pin -> filter, read back through the client the TS player uses. The
// programme list, PMT PIDs, stream PIDs and service names are compared with ffprobe's view
// of the same file and with libdvbpsi's decoding of it (stream types and languages too); the
// filter maps the chosen programme's PIDs on the demultiplexer.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <memory>
#include <set>
#include <sstream>

#include "com/com.h"
#include "dshow/base.h"
#include "dshow/graph.h"
#include "dshow/mpeg2demux.h"
#include "dshow/testfilters.h"
#include "graph/dshow_helper.h"
#include "psi/blocks.h"
#include "psi/psi_client.h"
#include "psiparser/psifilter.h"
#include "psiparser/tablesift2.h"
#include "reader_reference.h"
#include "support/pid_maps.h"
#include "vantra/testing.h"
#include "win/sync.h"

namespace vt = vantra::testing;
namespace psi = vantra::psi;
using graph::CDShowHelper;

namespace {

ComPtr<IBaseFilter> MakeParser() {
  HRESULT hr = S_OK;
  ComPtr<IBaseFilter> f;
  CUnknown* obj = psiparser::CreatePsiParserFilter(nullptr, &hr);
  if (obj) obj->NonDelegatingQueryInterface(iid_of<IBaseFilter>, f.put_void());
  return f;
}

AM_MEDIA_TYPE TypeOf(const GUID& major, const GUID& sub = GUID_NULL) {
  AM_MEDIA_TYPE mt{};
  mt.majortype = major;
  mt.subtype = sub;
  mt.formattype = GUID_NULL;
  return mt;
}

// The engine's TS graph, cut down to what the tables need.
struct TableGraph {
  vt::TempHome home;
  ComPtr<IGraphBuilder> g;
  ComPtr<IBaseFilter> demux, parser, sinkFilter, src;
  dshow::test::PushSource* push = nullptr;
  dshow::test::CaptureSink* sink = nullptr;
  HANDLE changed = CreateEvent(nullptr, FALSE, FALSE, nullptr);

  explicit TableGraph(const std::vector<uint8_t>& ts) {
    dshow::RegisterMpeg2Demultiplexer();
    EXPECT_EQ(CDShowHelper::CreateFilterGraph(g.put()), 1);
    CDShowHelper h(g.get());
    src = dshow::test::PushSource::Create(&push);
    CMediaType st(&MEDIATYPE_Stream);
    st.SetSubtype(&MEDIASUBTYPE_MPEG2_TRANSPORT);
    push->SetMediaType(st);
    push->SetData(ts);
    push->SetRandomSizes(188, 20000, 5);
    g->AddFilter(src.get(), u"Source");
    EXPECT_EQ(h.AddFilter(CLSID_MPEG2Demultiplexer, "MPEG-2 Demultiplexer", demux.put()), 1);
    EXPECT_EQ(h.Connect(src.get(), nullptr, demux.get(), nullptr, 0), 1);
    AM_MEDIA_TYPE sections = TypeOf(MEDIATYPE_MPEG2_SECTIONS, MEDIASUBTYPE_MPEG2DATA);
    AM_MEDIA_TYPE video = TypeOf(MEDIATYPE_Video), audio = TypeOf(MEDIATYPE_Audio);
    AM_MEDIA_TYPE packets = TypeOf(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_TRANSPORT);
    EXPECT_EQ(CDShowHelper::CreateDemuxOutputPin(demux.get(), &video, "Video Out"), 1);
    EXPECT_EQ(CDShowHelper::CreateDemuxOutputPin(demux.get(), &audio, "Audio Out"), 1);
    EXPECT_EQ(CDShowHelper::CreateDemuxOutputPin(demux.get(), &sections, "psi"), 1);
    EXPECT_EQ(CDShowHelper::CreateDemuxOutputPin(demux.get(), &packets, "Txt Out"), 1);
    // PAT and SDT from the start (a PAT without a NIT entry never asks for the SDT).
    const WORD tables[] = {0x00, 0x11};
    EXPECT_EQ(h.MapDemuxerPid(demux.get(), "psi", 2, tables, 2), 1);
    EXPECT_EQ(h.MapDemuxerOnePid(demux.get(), "Txt Out", 0, 0), 1);
    parser = MakeParser();
    g->AddFilter(parser.get(), u"Velmo PSI Parser2");
    EXPECT_EQ(h.Connect(demux.get(), "psi", parser.get(), "Input", 0), 1);
    // The end of the stream shows on a sink behind another pin.
    sinkFilter = dshow::test::CaptureSink::Create(&sink);
    g->AddFilter(sinkFilter.get(), u"End");
    EXPECT_EQ(h.Connect(demux.get(), "Txt Out", sinkFilter.get(), nullptr, 0), 1);
  }
  ~TableGraph() {
    g.as<IMediaControl>()->Stop();
    CloseHandle(changed);
  }
  void RunToEnd() {
    // The source pushes from the moment the graph pauses; the stream waits behind the held
    // sink until the whole graph runs, as a live tuner's would.
    sink->Hold(true);
    ASSERT_TRUE(SUCCEEDED(g.as<IMediaControl>()->Run()));
    sink->Hold(false);
    ASSERT_TRUE(sink->WaitForEndOfStream(60000));
  }
  std::set<ULONG> Mapped(const char* pin) {
    CDShowHelper h(g.get());
    ComPtr<IPin> p;
    h.FindPin(demux.get(), PINDIR_OUTPUT, pin, p.put(), 0);
    return graph_test::MappedPids(p.get());
  }
};

// ffprobe's programmes: number -> {PMT PID, service name}.
struct Probe {
  std::map<uint32_t, std::pair<uint32_t, std::string>> programs;
  std::set<uint32_t> streamPids;
};

Probe ProbeFile(const std::string& path) {
  Probe p;
  std::string out, idsOut;
  vt::run("ffprobe -v error -show_entries program=program_num,pmt_pid:program_tags=service_name -of csv=p=0 " +
              vt::shell_quote(path),
          &out);
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string num, pmt, name;
    std::getline(f, num, ',');
    std::getline(f, pmt, ',');
    std::getline(f, name);
    while (!name.empty() && (name.back() == ',' || name.back() == '\r')) name.pop_back();
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    if (!num.empty() && !pmt.empty() && isdigit(num[0])) p.programs[std::stoul(num)] = {std::stoul(pmt), name};
  }
  vt::run("ffprobe -v error -show_entries stream=id -of csv=p=0 " + vt::shell_quote(path), &idsOut);
  std::istringstream idl(idsOut);
  while (std::getline(idl, line))
    if (line.rfind("0x", 0) == 0) p.streamPids.insert(std::stoul(line, nullptr, 16));
  return p;
}

uint32_t Drain(psi::CPsiParser& client, std::set<uint32_t>* codes) {
  uint32_t n = 0;
  for (;;) {
    uint32_t code = 0;
    client.GetInfo(psi::kInfoNextEvent, &code);
    if (!code) return n;
    codes->insert(code);
    ++n;
  }
}

}  // namespace

class PsiFilterCaptures : public ::testing::TestWithParam<const char*> {};

TEST_P(PsiFilterCaptures, ProgrammesStreamsAndServicesMatchTheReference) {
  if (!vt::have_program("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  std::string path = vt::testdata(std::string("broadcast/") + GetParam()).string();
  auto ts = vt::read_file(path);
  Probe probe = ProbeFile(path);
  ASSERT_FALSE(probe.programs.empty());

  TableGraph tg(ts);
  psi::CPsiParser client(tg.parser.get(), 44, 3, 1);
  client.SetInfo(psi::kInfoChangeEvent, &tg.changed);
  tg.RunToEnd();
  EXPECT_EQ(WaitForSingleObject(tg.changed, 0), WAIT_OBJECT_0);

  std::set<uint32_t> codes;
  Drain(client, &codes);
  EXPECT_TRUE(codes.count(psi::kEventPatChanged));
  // Streams only where the capture carries PMTs with streams (one carries only the guide).
  const bool hasStreams = !probe.streamPids.empty() && probe.streamPids != std::set<uint32_t>{0x12};
  EXPECT_EQ(codes.count(psi::kEventStreamsChanged) == 1, hasStreams);

  ASSERT_EQ(client.RefreshPrograms(), 1);
  psi::ProgramList list{};
  client.GetProgramList(&list);
  std::map<uint32_t, uint32_t> ours;
  for (uint32_t i = 0; i < list.count; ++i)
    if (list.program_number[i]) ours[list.program_number[i]] = list.pmt_pid[i];
  std::map<uint32_t, uint32_t> theirs;
  for (auto& [num, v] : probe.programs) theirs[num] = v.first;
  EXPECT_EQ(ours, theirs);

  // Every programme's streams, as the stream tables give them, are streams ffprobe sees.
  psi::AllStreamTables all{};
  ASSERT_EQ(client.GetAllStreamTables(&all), 1);
  size_t streams = 0;
  for (uint32_t i = 0; i < list.count; ++i) {
    if (!list.program_number[i]) continue;
    EXPECT_EQ(all.tables[i].program_number, list.program_number[i]);
    for (uint32_t k = 0; k < all.tables[i].group_count; ++k) {
      const auto& grp = all.tables[i].groups[k];
      for (uint32_t e = 0; e < grp.count; ++e, ++streams)
        EXPECT_TRUE(probe.streamPids.count(grp.entries[e].pid)) << std::hex << grp.entries[e].pid;
    }
  }
  EXPECT_EQ(streams > 0, hasStreams);

  // The DVB guide of the tuned multiplex arrives as an event block.
  if (std::string(GetParam()).find("eit") != std::string::npos) {
    EXPECT_TRUE(codes.count(psi::kEventNewEventBlock));
    auto events = std::make_unique<psi::EventBlock>();
    client.GetInfo(psi::kInfoEventBlock, events.get());
    EXPECT_GT(events->num_events, 0u);
  }

  // Service names of the DVB service list, where ffprobe found an SDT.
  psi::VirtualChannelBlock vcb{};
  client.GetInfo(psi::kInfoVirtualChannels, &vcb);
  for (auto& [num, v] : probe.programs) {
    if (v.second.empty()) continue;
    bool found = false;
    for (uint32_t i = 0; i < vcb.count; ++i)
      if (vcb.entries[i].program_number == num) {
        found = true;
        EXPECT_EQ(std::string(vcb.entries[i].name, strnlen(vcb.entries[i].name, 40)), v.second);
      }
    EXPECT_TRUE(found) << "service " << num;
  }

  // The selected programme's first video and audio PIDs are mapped on the demultiplexer.
  ASSERT_EQ(client.RefreshStreams(), 1);
  uint32_t avPids = 0;
  client.GetAvPids(&avPids);
  uint32_t video = avPids >> 16, audio = avPids & 0xFFFF;
  if (video) {
    EXPECT_EQ(tg.Mapped("Video Out"), std::set<ULONG>{video});
  }
  if (audio) {
    EXPECT_EQ(tg.Mapped("Audio Out"), std::set<ULONG>{audio});
  }
  EXPECT_TRUE(tg.Mapped("psi").count(list.pmt_pid[0]));
}

namespace {

// A DVB name as broadcast, past a leading character-table byte, when it is plain ASCII;
// empty otherwise.
std::string AsciiName(const std::string& raw) {
  std::string n = !raw.empty() && uint8_t(raw[0]) < 0x20 ? raw.substr(1) : raw;
  for (char c : n)
    if (uint8_t(c) < 0x20 || uint8_t(c) > 0x7E) return {};
  return n.substr(0, 39);
}

}  // namespace

// The same running graph against libdvbpsi's PAT, PMT and SDT decoding of the capture.
TEST_P(PsiFilterCaptures, ProgrammesStreamsAndServicesMatchLibdvbpsi) {
  std::string path = vt::testdata(std::string("broadcast/") + GetParam()).string();
  auto ts = vt::read_file(path);
  ASSERT_FALSE(ts.empty());
  const psi::testing::Reference ref = psi::testing::DecodeWithLibdvbpsi(ts);
  ASSERT_FALSE(ref.pat.empty());

  TableGraph tg(ts);
  psi::CPsiParser client(tg.parser.get(), 44, 3, 1);
  tg.RunToEnd();

  ASSERT_EQ(client.RefreshPrograms(), 1);
  psi::ProgramList list{};
  client.GetProgramList(&list);
  EXPECT_EQ(reader_test::Programmes(list), reader_test::Programmes(ref));
  psi::AllStreamTables all{};
  ASSERT_EQ(client.GetAllStreamTables(&all), 1);
  reader_test::ExpectStreamsEqual(list, all, ref);

  // Service names and types of the multiplex's own SDT.
  psi::VirtualChannelBlock vcb{};
  client.GetInfo(psi::kInfoVirtualChannels, &vcb);
  auto sdt = ref.sdt.find(ref.pat_tsid);
  if (sdt == ref.sdt.end()) return;
  for (const auto& service : sdt->second) {
    const psi::VirtualChannelEntry* entry = nullptr;
    for (uint32_t i = 0; i < vcb.count; ++i)
      if (vcb.entries[i].program_number == service.id) entry = &vcb.entries[i];
    ASSERT_NE(entry, nullptr) << "service " << service.id;
    const std::string name = AsciiName(service.name);
    if (!name.empty()) {
      EXPECT_EQ(std::string(entry->name, strnlen(entry->name, 40)), name);
      EXPECT_EQ(entry->service_type, service.type + 16u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Broadcast, PsiFilterCaptures,
                         ::testing::Values("dvb-eit-present-following.ts", "dvb-h264-mp2.ts", "dvb-h264-teletext.ts",
                                           "dvb-mpeg2-sd-mp2.ts", "dvb-mpeg2-two-programmes.ts"));

TEST(PsiFilter, RefusesOtherMediaTypesAndAnswersItsInterface) {
  vt::TempHome home;
  ComPtr<IBaseFilter> parser = MakeParser();
  ComPtr<IPin> in;
  ASSERT_EQ(parser->FindPin(u"Input", in.put()), S_OK);
  AM_MEDIA_TYPE video = TypeOf(MEDIATYPE_Video);
  EXPECT_NE(in->QueryAccept(&video), S_OK);
  AM_MEDIA_TYPE sections = TypeOf(MEDIATYPE_MPEG2_SECTIONS);
  EXPECT_EQ(in->QueryAccept(&sections), S_OK);
  auto p2 = parser.as<IPsiParser2>();
  ASSERT_TRUE(p2);
  psi::DvbEventBlock epg;
  std::memset(&epg, 0xAB, sizeof(epg));
  EXPECT_EQ(p2->GetInfo(psi::kInfoDvbEpg, &epg), S_OK);
  psi::DvbEventBlock zero{};
  EXPECT_EQ(std::memcmp(&epg, &zero, sizeof(epg)), 0);
  uint32_t v = 1;
  EXPECT_EQ(p2->SetInfo(73, &v), S_OK);
  CLSID clsid{};
  parser->GetClassID(&clsid);
  EXPECT_EQ(clsid, CLSID_VelmoPsiParser2);

  // The client without a filter fails every forwarding slot.
  psi::CPsiParser none(nullptr, 1, 3, 0);
  uint32_t out = 7;
  EXPECT_EQ(none.GetInfo(psi::kInfoProgramNumber, &out), 0);
  EXPECT_EQ(none.RefreshPrograms(), 0);
  EXPECT_EQ(none.SetDvb(1), 0);
  EXPECT_EQ(none.Attach(parser.get(), 1), 1);
  EXPECT_EQ(none.GetInfo(psi::kInfoProgramNumber, &out), 1);
  EXPECT_EQ(out, 0u);
}

// The engine reads blocks and changes the programme while sections are parsed; corrupt and
// cut sections are dropped. Run under ThreadSanitizer and AddressSanitizer in CI.
TEST(PsiFilter, EngineReadsWhileSectionsArriveAndCorruptInputIsDropped) {
  auto ts = vt::read_file(vt::testdata("broadcast/dvb-mpeg2-two-programmes.ts"));
  std::vector<uint8_t> data;
  for (int i = 0; i < 3; ++i) data.insert(data.end(), ts.begin(), ts.end());
  // Every 97th byte changed: CRC failures, cut sections, lengths running past the sample.
  std::vector<uint8_t> bad = ts;
  for (size_t i = 5; i < bad.size(); i += 97) bad[i] ^= 0x5A;
  data.insert(data.end(), bad.begin(), bad.end());

  TableGraph tg(data);
  psi::CPsiParser client(tg.parser.get(), 44, 3, 1);
  std::atomic<bool> done{false};
  std::thread engine([&] {
    auto av = std::make_unique<psi::AvBlock>();
    auto list = std::make_unique<psi::ProgramList>();
    uint16_t program = 1;
    while (!done) {
      client.GetInfo(psi::kInfoProgramList, list.get());
      client.GetInfo(psi::kInfoAvBlock, av.get());
      uint32_t code;
      client.GetInfo(psi::kInfoNextEvent, &code);
      uint32_t value = program;
      client.SetInfo(psi::kInfoProgramNumber, &value);
      program = program == 1 ? 2 : 1;
    }
  });
  tg.RunToEnd();
  done = true;
  engine.join();
  ASSERT_EQ(client.RefreshPrograms(), 1);
  uint32_t count = 0;
  client.GetProgramCount(&count);
  EXPECT_GE(count, 2u);
  // Stop clears the running state and the programme's blocks; a new run parses again.
  tg.g.as<IMediaControl>()->Stop();
  client.RefreshStreams();
  uint32_t pcr = 1;
  client.GetPcrPid(&pcr);
  EXPECT_EQ(pcr, 0u);
}

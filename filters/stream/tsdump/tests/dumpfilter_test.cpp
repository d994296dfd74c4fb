// The TS recorder as a filter in a graph: a pushed stream recorded whole and filtered, the
// part list, events for low space and a full disk, and the plug-in created by class
// identifier after registration.
#include <gtest/gtest.h>

#include <filesystem>

#include "com/com.h"
#include "dshow/graph.h"
#include "dshow/testfilters.h"
#include "support/graph_helpers.h"
#include "support/tsrec_streams.h"
#include "tsdump/dumpfilter.h"
#include "tsdump/oskadump.h"
#include "tsutil/tsutil.h"
#include "vantra/testing.h"
#include "win/seams.h"

namespace fs = std::filesystem;
namespace vt = vantra::testing;
using dshow::test::PushSource;
using tsrec_test::Pin;

namespace {

struct Graph {
  ComPtr<IGraphBuilder> g;
  ComPtr<IBaseFilter> src, dump;
  // Borrowed from the source filter, which src keeps alive.
  PushSource* push = nullptr;
  ComPtr<IDump> idump;

  explicit Graph(const std::vector<uint8_t>& data) {
    g = tsrec_test::NewGraph();
    src = PushSource::Create(&push);
    push->SetData(data);
    push->SetRandomSizes(1, 70000, 9);
    dump = tsrec_test::MakeFilter(tsdump::CreateDumpFilter);
    idump = dump.as<IDump>();
    g->AddFilter(src.get(), u"src");
    g->AddFilter(dump.get(), u"Velmo Dump");
    EXPECT_EQ(g->Connect(Pin(src.get(), u"Out").get(), Pin(dump.get(), u"Input").get()), S_OK);
  }
  HRESULT SetFile(const fs::path& p) {
    std::u16string name = dshow::ToUtf16(p.string());
    return dump.as<IFileSinkFilter>()->SetFileName(name.c_str(), nullptr);
  }
  // Passes the address of the local copy, so this suits codes that take a single 32-bit value;
  // structures go to SetInfo directly.
  HRESULT Set(DWORD code, uint32_t v) { return idump->SetInfo(code, &v); }
  // Runs to the end; returns the events other than completion.
  std::vector<std::pair<LONG, LONG_PTR>> Run() {
    auto mc = g.as<IMediaControl>();
    auto ev = g.as<IMediaEventEx>();
    EXPECT_TRUE(SUCCEEDED(mc->Run()));
    std::vector<std::pair<LONG, LONG_PTR>> events;
    for (;;) {
      LONG code = 0;
      LONG_PTR p1 = 0, p2 = 0;
      // Gives up after 10 seconds without an event, so a graph that never completes cannot hang
      // the test.
      if (ev->GetEvent(&code, &p1, &p2, 10000) != S_OK) break;
      // The parameters are freed before p1 is stored, so callers may use p1 as a number, such as
      // an HRESULT, but never as a pointer.
      ev->FreeEventParams(code, p1, p2);
      if (code == EC_COMPLETE) break;
      events.emplace_back(code, p1);
      // An aborted graph is not waited on for a completion event. The abort is already in the
      // list, unlike completion, which is left out.
      if (code == EC_ERRORABORT) break;
    }
    EXPECT_EQ(mc->Stop(), S_OK);
    return events;
  }
};

}  // namespace

TEST(DumpFilter, RecordsAPushedStreamWholeAndFiltered) {
  vt::TempHome home;
  vt::TempDir dir;
  auto src = tsrec_test::TwoProgrammeStream(dir.path());
  if (src.empty()) GTEST_SKIP() << "ffmpeg missing";
  auto ts = vt::read_file(src);
  {
    // The block releases the first graph and its recorder before the second one is built.
    Graph g(ts);
    ASSERT_EQ(g.SetFile(dir / "all.tp"), S_OK);
    ASSERT_EQ(g.Set(IDUMP_SET_SPLIT_MB, 1), S_OK);
    ASSERT_EQ(g.Set(IDUMP_SET_RECORD, 1), S_OK);
    EXPECT_TRUE(g.Run().empty());
    uint32_t on = 0;
    g.idump->GetInfo(IDUMP_GET_RECORD, &on);
    EXPECT_EQ(on, 1u);  // the flag outlives the stop
    auto list = vt::read_file(dir / "all.tpl");
    // The part list holds bare file names with CRLF line ends, the first file under the name given
    // and the next with 000 added.
    EXPECT_EQ(std::string(list.begin(), list.end()), "all.tp\r\nall000.tp\r\n");
    EXPECT_EQ(tsrec_test::Concat({dir / "all.tp", dir / "all000.tp"}), ts);
  }
  {
    Graph g(ts);
    ASSERT_EQ(g.SetFile(dir / "p1.tp"), S_OK);
    // Four PIDs: the PAT, the programme's PMT, its video and its audio.
    IDUMP_PROGRAM_PID pids{4, {0, 0x1000, 0x100, 0x101}};
    ASSERT_EQ(g.idump->SetInfo(IDUMP_SET_PROGRAM_PIDS, &pids), S_OK);
    ASSERT_EQ(g.Set(IDUMP_SET_PCR_PID, 0x100), S_OK);
    ASSERT_EQ(g.Set(IDUMP_SET_PID_FILTER, 1), S_OK);
    ASSERT_EQ(g.Set(IDUMP_SET_RECORD, 1), S_OK);
    EXPECT_TRUE(g.Run().empty());
    uint32_t first = 0, last = 0;
    g.idump->GetInfo(IDUMP_GET_FIRST_PCR, &first);
    g.idump->GetInfo(IDUMP_GET_LAST_PCR, &last);
    // The stream lasts about 4 seconds, and both values can still be read after the graph has
    // stopped.
    EXPECT_GE(last, first + 3);
    uint64_t total = 0;
    g.idump->GetInfo(IDUMP_GET_TOTAL_BYTES, &total);
    // The total counts what was written after filtering, not what came in.
    EXPECT_EQ(total, fs::file_size(dir / "p1.tp"));
    std::string probe = tsrec_test::ProbePrograms(dir / "p1.tp");
    EXPECT_NE(probe.find("program_num=1|pmt_pid=4096|pcr_pid=256"), std::string::npos) << probe;
    EXPECT_EQ(probe.find("program_num=2"), std::string::npos) << probe;
  }
}

TEST(DumpFilter, InterfaceAnswersAndRefusals) {
  vt::TempDir dir;
  Graph g({});
  EXPECT_EQ(g.dump.as<IFileSinkFilter>()->SetFileName(nullptr, nullptr), E_POINTER);
  // One character more than the 260 that SetFileName accepts.
  std::u16string longName(261, u'a');
  EXPECT_EQ(g.dump.as<IFileSinkFilter>()->SetFileName(longName.c_str(), nullptr),
            HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE));
  EXPECT_EQ(g.Set(IDUMP_SET_RECORD, 1), E_FAIL);  // no path yet
  // Setting a name only stores it, so a missing folder is noticed when recording is switched on.
  ASSERT_EQ(g.SetFile(dir / "none" / "x.tp"), S_OK);
  EXPECT_TRUE(FAILED(g.Set(IDUMP_SET_RECORD, 1)));  // the folder is missing
  LPOLESTR name = nullptr;
  ASSERT_EQ(g.dump.as<IFileSinkFilter>()->GetCurFile(&name, nullptr), S_OK);
  EXPECT_EQ(dshow::ToUtf8(name), (dir / "none" / "x.tp").string());
  CoTaskMemFree(name);
  EXPECT_EQ(g.Set(0x777, 1), S_OK);  // unknown codes do nothing
  IDUMP_PROGRAM_RECORD rec{};
  rec.programNumber = 0x10000;
  EXPECT_EQ(g.idump->SetInfo(IDUMP_SET_ADD_PROGRAM, &rec), E_FAIL);

  ASSERT_EQ(g.SetFile(dir / "x.tp"), S_OK);
  ASSERT_EQ(g.Set(IDUMP_SET_RECORD, 1), S_OK);
  EXPECT_EQ(g.Set(IDUMP_SET_RECORD, 1), S_FALSE);  // already open
  IDUMP_FILE_LIST* list = nullptr;
  ASSERT_EQ(g.idump->GetInfo(IDUMP_GET_FILE_LIST, &list), S_OK);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->count, 1u);
  EXPECT_EQ(std::string(list->names[0]), (dir / "x.tp").string());
  CoTaskMemFree(list);
  ASSERT_EQ(g.Set(IDUMP_SET_RECORD, 0), S_OK);
  // Reset because GetInfo writes nothing when there are no files; otherwise the pointer just freed
  // would still be there.
  list = nullptr;
  g.idump->GetInfo(IDUMP_GET_FILE_LIST, &list);
  EXPECT_EQ(list, nullptr);  // no files: nothing returned
}

TEST(DumpFilter, LowSpaceAndAFullDiskReachTheGraph) {
  vt::TempDir dir;
  std::vector<uint8_t> data(12 << 20, 0x47);
  {
    win::Seam<std::optional<win::DiskSpace>(const std::string&)>::Scoped space(
        win::seams::disk_space(),
        [](const std::string&) { return std::optional<win::DiskSpace>({1 << 20, 1ull << 40, 1 << 20}); });
    // Declared after the seam and so destroyed before it, which keeps the simulated 1 MiB of free
    // space in force for as long as the graph exists.
    Graph g(data);
    ASSERT_EQ(g.SetFile(dir / "low.tp"), S_OK);
    ASSERT_EQ(g.Set(IDUMP_SET_RECORD, 1), S_OK);
    auto events = g.Run();
    ASSERT_FALSE(events.empty());
    // The warning may come several times, but nothing else may, so low space does not abort the
    // graph.
    for (auto [code, p1] : events) EXPECT_EQ(code, EC_RECORD_DISK_LOW);
    // At least 10 MiB of the 12 MiB pushed was written and the rest dropped.
    EXPECT_LT(fs::file_size(dir / "low.tp"), data.size());
    EXPECT_GE(fs::file_size(dir / "low.tp"), 10u << 20);
  }
  if (!fs::exists("/dev/full")) return;
  // The simulated disk space ended with the block above, so the failure here comes from the write
  // itself.
  Graph g(data);
  ASSERT_EQ(g.SetFile("/dev/full"), S_OK);
  ASSERT_EQ(g.Set(IDUMP_SET_RECORD, 1), S_OK);
  auto events = g.Run();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].first, EC_ERRORABORT);
  // The first parameter of EC_ERRORABORT carries the HRESULT of the failure.
  EXPECT_EQ(events[0].second, HRESULT_FROM_WIN32(ERROR_DISK_FULL));
}

// The section reader in a running graph: source -> demultiplexer "psi" pin -> "MPEG-2
// Sections and Tables", with the reader's thread asking for the PAT and the PMTs. The
// programme list and streams it delivers match those the PSI parser filter's tables give,
// and stop/start cycles leave no thread and no stale running state behind.
#include <gtest/gtest.h>

#include <thread>

#include "com/com.h"
#include "dshow/base.h"
#include "dshow/graph.h"
#include "dshow/mpeg2data.h"
#include "dshow/mpeg2demux.h"
#include "dshow/testfilters.h"
#include "live_graph.h"
#include "psi/bda_psi_parser.h"
#include "vantra/testing.h"
#include "win/sync.h"

namespace vt = vantra::testing;
namespace psi = vantra::psi;

using reader_test::LiveGraph;

TEST(BdaPsiParser, DeliversProgrammesAndStreamsFromALiveGraph) {
  const auto ts = reader_test::SteadyCapture("dvb-mpeg2-two-programmes.ts");
  LiveGraph lg(ts, 8);
  psi::CBdaPsiParser reader(lg.g.get(), 44, 3, 1);
  HANDLE changed = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  reader.SetInfo(psi::kInfoChangeEvent, &changed);
  ASSERT_EQ(reader.Initialize(), S_OK);
  reader.Run();
  ASSERT_TRUE(SUCCEEDED(lg.g.as<IMediaControl>()->Run()));

  // Events come as the thread reads; wait (bounded) until the streams are known.
  std::set<uint32_t> codes;
  for (int i = 0; i < 100 && !codes.count(psi::kEventStreamsChanged); ++i) {
    if (WaitForSingleObject(changed, 100) != WAIT_OBJECT_0) continue;
    for (uint32_t code = 1; code;) {
      code = 0;
      reader.GetInfo(psi::kInfoNextEvent, &code);
      if (code) codes.insert(code);
    }
    reader.SetInfo(psi::kInfoEventHandlingDone, nullptr);
  }
  EXPECT_TRUE(codes.count(psi::kEventPatChanged));
  ASSERT_TRUE(codes.count(psi::kEventStreamsChanged));
  // The second programme's tables may still be on their way (a slow run): wait, bounded,
  // until the list holds both before checking it.
  psi::ProgramList list{};
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(reader.RefreshPrograms(), 1);
    reader.GetProgramList(&list);
    if (list.count >= 2 && list.program_number[1] == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(list.count, 2u);
  EXPECT_EQ(list.program_number[0], 1);
  EXPECT_EQ(list.pmt_pid[0], 32);
  EXPECT_EQ(list.program_number[1], 2);
  EXPECT_EQ(list.pmt_pid[1], 64);
  uint32_t pmt = 0;
  EXPECT_EQ(reader.GetPmtPid(&pmt), 1);
  EXPECT_EQ(pmt, 32u);
  ASSERT_EQ(reader.RefreshStreams(), 1);
  uint32_t count = 0;
  reader.GetVideoCount(&count);
  EXPECT_EQ(count, 1u);
  uint32_t av = 0;
  reader.GetAvPids(&av);
  EXPECT_EQ(av >> 16, 0x21u);

  // Stop ends the thread; Run starts it again and it reads on.
  reader.Stop();
  EXPECT_FALSE(reader.ThreadRunning());
  reader.Run();
  EXPECT_TRUE(reader.ThreadRunning());
  reader.Stop();
  CloseHandle(changed);
}

TEST(BdaPsiParser, StopStartCyclesLeaveNothingRunning) {
  vt::TempHome home;
  psi::CBdaPsiParser reader(nullptr, 1, 3, 0);
  EXPECT_NE(reader.Initialize(), S_OK);  // no sections filter: the thread still cycles
  for (int i = 0; i < 20; ++i) {
    reader.Run();
    EXPECT_TRUE(reader.ThreadRunning());
    reader.Pause();
    reader.Stop();
    EXPECT_FALSE(reader.ThreadRunning());
  }
  uint32_t v = 1;
  EXPECT_EQ(reader.SetInfo(73, &v), 0);
  int32_t page = 0;
  EXPECT_EQ(reader.GetTeletextSubtitlePage(&page), 0);
  EXPECT_EQ(page, -1);
  EXPECT_EQ(psi::TeletextPageNumber(1, 0x88), 188);
  uint32_t nit = 0;
  EXPECT_EQ(reader.GetNitPid(&nit), 0);
}

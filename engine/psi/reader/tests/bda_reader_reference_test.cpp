// The section reader in a running graph over every broadcast capture: the programme list,
// PMT PIDs, stream types, PCR PIDs and languages its thread gathers equal libdvbpsi's decoding
// of the same file.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "live_graph.h"
#include "psi/bda_psi_parser.h"
#include "reader_reference.h"
#include "vantra/testing.h"

namespace psi = vantra::psi;

class BdaReaderCaptures : public ::testing::TestWithParam<const char*> {};

TEST_P(BdaReaderCaptures, ProgrammesAndStreamsMatchLibdvbpsi) {
  const auto ts = reader_test::SteadyCapture(GetParam());
  ASSERT_FALSE(ts.empty());
  const psi::testing::Reference ref = psi::testing::DecodeWithLibdvbpsi(ts);
  ASSERT_FALSE(ref.pat.empty());

  // Looped to some 15 MB so the stream outlasts the reader's first cycles.
  reader_test::LiveGraph lg(ts, static_cast<int>(15'000'000 / ts.size()) + 1);
  psi::CBdaPsiParser reader(lg.g.get(), 44, 3, 1);
  ASSERT_EQ(reader.Initialize(), S_OK);
  reader.Run();
  ASSERT_TRUE(SUCCEEDED(lg.g.as<IMediaControl>()->Run()));

  // The thread reads the PAT, then the PMTs: wait, bounded, until the tables hold them all.
  psi::ProgramList list{};
  auto all = std::make_unique<psi::AllStreamTables>();
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(reader.RefreshPrograms(), 1);
    reader.GetProgramList(&list);
    reader.GetAllStreamTables(all.get());
    if (reader_test::Programmes(list) == reader_test::Programmes(ref) &&
        reader_test::StreamsArrived(list, *all, ref))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  reader.Stop();
  EXPECT_EQ(reader_test::Programmes(list), reader_test::Programmes(ref));
  reader_test::ExpectStreamsEqual(list, *all, ref);
}

INSTANTIATE_TEST_SUITE_P(Broadcast, BdaReaderCaptures,
                         ::testing::Values("dvb-eit-present-following.ts", "dvb-h264-mp2.ts", "dvb-h264-teletext.ts",
                                           "dvb-mpeg2-sd-mp2.ts", "dvb-mpeg2-two-programmes.ts"));

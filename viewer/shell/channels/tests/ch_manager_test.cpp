// Channel tables: build, merge, sort, zap and step.
#include <gtest/gtest.h>

#include <cstring>

#include "shell/ch_manager.h"

using namespace vantra::shell;
using vantra::settings::TTunedStation;

namespace {
// Checks a channel table from the outside: hand-made blocks, tuned stations and programme tables
// go in, and the lists, lookups and steps that come out are compared with written-out results.
// Small helpers build the zeroed input, with the programme number doubling as source id, and read
// the flat list back until the manager refuses an index. No state passes between tests, but within
// one the order of calls counts, since later expectations rest on what earlier calls stored.
VirtualChannelEntry Entry(const char* name, int major, int minor, int program, int type, int mod = 4, int scr = 0) {
  VirtualChannelEntry e;
  std::memset(&e, 0, sizeof e);
  std::strncpy(e.name, name, sizeof e.name - 1);
  e.major = static_cast<uint16_t>(major);
  e.minor = static_cast<uint16_t>(minor);
  e.program_number = static_cast<uint16_t>(program);
  e.service_type = static_cast<uint8_t>(type);
  e.modulation = static_cast<uint8_t>(mod);
  e.access_controlled = static_cast<uint16_t>(scr);
  e.source_id = static_cast<uint16_t>(program);
  return e;
}
VirtualChannelBlock Block(std::initializer_list<VirtualChannelEntry> entries, const char* name = "Net",
                          int tsid = 0x10) {
  VirtualChannelBlock b;
  // Clearing starts count at 0 for the loop below and keeps the last byte of network_name zero, so
  // the shortened strncpy stays terminated.
  std::memset(&b, 0, sizeof b);
  for (const auto& e : entries) b.entries[b.count++] = e;
  std::strncpy(b.network_name, name, sizeof b.network_name - 1);
  b.transport_stream_id = static_cast<uint16_t>(tsid);
  return b;
}
std::vector<std::string> FlatNames(TChManager& t) {
  std::vector<std::string> v;
  TSubChannel s;
  for (int i = 0; t.GetSubChannel(i, s); ++i) v.push_back(s.name);
  return v;
}
}  // namespace

TEST(ChManager, SetRfChannelOrdersTvRadioDataAndDropsOthers) {
  TChManager t;
  // Types 17 and 2 land in the TV group, 18 in radio and 4 in data, while 5 is dropped: five
  // entries go in and four come out.
  t.SetRfChannel(21, Block({Entry("data", 1, 4, 4, 4), Entry("radio", 1, 3, 3, 18), Entry("tv", 1, 1, 1, 17),
                            Entry("odd", 1, 5, 5, 5), Entry("tv2", 1, 2, 2, 2)}));
  EXPECT_EQ(t.IndexOfRfChannel(5021), 0);  // made digital
  EXPECT_EQ(FlatNames(t), (std::vector<std::string>{"tv", "tv2", "radio", "data"}));
  VirtualChannelBlock out;
  ASSERT_TRUE(t.GetVirtualChannelInfo(5021, out));
  EXPECT_EQ(out.count, 4u);
  EXPECT_STREQ(out.network_name, "Net");
  // Lookup takes the code as stored: 21 became 5021 on the way in, so 21 itself finds nothing.
  EXPECT_FALSE(t.GetVirtualChannelInfo(21, out));
}

TEST(ChManager, MergeChangesOnlyForCompleteDifferentBlocks) {
  TChManager t;
  const auto b = Block({Entry("A", 1, 1, 1, 17), Entry("B", 2, 1, 2, 17)});
  EXPECT_FALSE(t.MergeVirtualChannels(5021, b));  // a new channel is set, not merged
  EXPECT_EQ(t.GetSubChannelCount(), 2);
  VirtualChannelBlock same;
  t.GetVirtualChannelInfo(5021, same);
  EXPECT_FALSE(t.MergeVirtualChannels(5021, same));
  auto renamed = Block({Entry("A2", 1, 1, 1, 17), Entry("C", 3, 1, 3, 17)}, "Net2");
  auto nameless = renamed;
  nameless.network_name[0] = 0;
  // An empty network name is enough to refuse the block although its entries differ; programme 1
  // is still A afterwards.
  EXPECT_FALSE(t.MergeVirtualChannels(5021, nameless));
  EXPECT_EQ(t.GetSubChannelName(5021, 1), "A");
  EXPECT_TRUE(t.MergeVirtualChannels(5021, renamed));
  EXPECT_EQ(t.GetSubChannelName(5021, 1), "A2");
  EXPECT_EQ(t.GetSubChannelName(5021, 3), "C");
  EXPECT_EQ(t.RfChannelAt(0)->name, "Net2");
}

TEST(ChManager, FlatSortAndZappingSkipScrambledOnceRound) {
  TChManager t;
  t.SetRfChannel(5030, Block({Entry("q", 5, 1, 1, 17, 3), Entry("radio", 2, 1, 2, 18), Entry("tv", 2, 2, 3, 17)}));
  TSubChannel analog;
  TChManager::StationToSubChannel({9, 9, "", true, false}, analog, 82);
  t.AddSubChannel(analog);
  TSubChannel s;
  std::vector<std::string> sorted;
  for (int i = 0; t.GetSortedSubChannel(i, 4, s); ++i) sorted.push_back(s.name);
  // tv (2.2) precedes radio (2.1), so kind outranks minor, yet radio still precedes q, a TV entry
  // with major 5 and another modulation.
  EXPECT_EQ(sorted, (std::vector<std::string>{"tv", "radio", "q", "9 (AIR)"}));
  // Stepping follows the sorted order: radio is second there, whereas TV before radio would put it
  // third in the flat list.
  ASSERT_TRUE(t.NextSubChannel(false, 1234, 1, s));  // not in the table: the second entry
  EXPECT_EQ(s.name, "radio");
  ASSERT_TRUE(t.NextSubChannel(true, 5030, 3, s));  // wraps backward
  EXPECT_EQ(s.name, "9 (AIR)");

  TChManager all;
  all.SetRfChannel(5030, Block({Entry("x", 1, 1, 1, 17, 4, 1), Entry("y", 1, 2, 2, 17, 4, 1)}));
  // With both entries scrambled the search must give up after one round instead of circling for
  // ever.
  EXPECT_FALSE(all.NextSubChannel(false, 5030, 1, s));
}

TEST(ChManager, CodeListStepsWithinKindAndIsBounded) {
  TChManager t;
  t.SetRfChannel(5021, Block({Entry("A", 1, 1, 1, 17)}));
  std::vector<TTunedStation> st = {{5021, 0, "", false, true}, {5030, 0, "", false, true}, {7, 0, "", true, false},
                                   {12, 0, "", true, false}};
  t.SetChannelCodeList(st);
  EXPECT_EQ(std::vector<int32_t>(t.Codes().begin(), t.Codes().end()), (std::vector<int32_t>{5021, 5030, 7, 12}));
  // With same set, a step stays among the 5000 codes or among the low ones: forward from 5030
  // passes 7 and 12 and wraps to 5021. A code not in the list goes to its neighbour by value, so 9
  // leads to 12 or 7; back from 5, with nothing lower, gives 7.
  const struct {
    bool back, same;
    int32_t from, to;
  } cases[] = {{true, true, 5021, 5030}, {false, true, 5030, 5021}, {false, true, 12, 7}, {false, false, 12, 5021},
               {false, true, 9, 12},     {true, true, 9, 7},         {true, true, 5, 7}};
  for (const auto& c : cases) {
    int32_t code = c.from;
    ASSERT_TRUE(t.NextChannelCode(c.back, c.same, code));
    EXPECT_EQ(code, c.to) << c.from;
  }
  // Identical stations are not folded into one, so 300 of them reach the limit.
  std::vector<TTunedStation> many(300, TTunedStation{5, 0, "", true, true});
  t.SetChannelCodeList(many);
  EXPECT_EQ(t.Codes().size(), TChManager::kMaxCodes);
}

TEST(ChManager, PatProgrammesCopiesAndMajors) {
  TChManager t;
  std::vector<uint8_t> pat(260, 0);
  pat[0] = 3;
  const uint16_t programs[] = {0, 101, 102}, pids[] = {16, 256, 9000};
  for (int i = 0; i < 3; ++i) {
    // Programme numbers start at byte 4 and PIDs at byte 132, two bytes apiece in the host's byte
    // order; the same index pairs them.
    std::memcpy(&pat[4 + 2 * i], &programs[i], 2);
    std::memcpy(&pat[132 + 2 * i], &pids[i], 2);
  }
  pat[258] = 0x34;
  t.SetRfChannelFromPat(0, pat);
  ASSERT_EQ(t.GetSubChannelCount(), 1);  // programme 0 and the PID out of range are left out
  // The 2 matches the one-based place of 101 in the table, with programme 0 still counted.
  EXPECT_EQ(t.GetSubChannelName(0, 101), "0-2");
  // These 100 bytes hold the count and programme numbers but end before the PIDs; the earlier
  // channel must survive.
  t.SetRfChannelFromPat(0, std::span<const uint8_t>(pat.data(), 100));  // short: ignored
  EXPECT_EQ(t.GetSubChannelCount(), 1);

  t.SetRfChannel(7011, Block({Entry("A", 12, 1, 1, 17)}));
  int32_t major = 0;
  EXPECT_TRUE(t.RfChannel2Major(7011, major));  // cable digital channels found by their code
  // The major comes back in digital form, 5000 + 12, while the reverse lookup below takes the
  // plain 12.
  EXPECT_EQ(major, 5012);
  int32_t code = 0;
  EXPECT_TRUE(t.Major2RfChannel(12, 1, code));
  EXPECT_EQ(code, 7011);
  TChManager copy;
  t.AssignTo(copy);
  EXPECT_EQ(copy.GetSubChannelCount(), 2);
  EXPECT_EQ(copy.RfChannelAt(copy.IndexOfRfChannel(7011))->name, "Net");
  std::vector<TStationRecord> recs;
  ASSERT_TRUE(t.GetRfStationRecords(7011, recs));
  TSubChannel back;
  TChManager::StationRecordToSubChannel(recs.at(0), back);
  EXPECT_EQ(back.name, "A");
  EXPECT_EQ(back.major, 12);
}

// Property routing: where each id of every class goes (kept by the engine, tuner, crossbar,
// player or nowhere), the legacy ids in both directions, channel setting and the lock search,
// and the mended property behaviours.
#include <gtest/gtest.h>

#include "engine_harness.h"
#include "vantra/testing.h"

using namespace harness;
using namespace pvr;
namespace vt = vantra::testing;

namespace {

// One row of the routing table: an id, a direction and the fakes expected to log it. The letters
// in `to` must stand in the order P, T, X, because Seen builds its answer in that order and the
// two are compared as strings. "PT" means player and tuner both see the id, whichever was called
// first; "" means no fake sees it.
struct Route {
  uint32_t id;
  bool set;
  const char* to;  // the fakes that see the id: P player, T tuner, X crossbar
};

// With an analog player running on a board with tuner and crossbar.
const Route kRoutes[] = {
    {0xA0000100, false, ""},   {0xA0000101, false, "T"}, {0xA0000102, false, "T"}, {0xA0000103, false, "T"},
    {0xA0000107, false, "T"},  {0xA0000104, false, ""},  {0xA0000101, true, "T"},  {0xA0000103, true, "T"},
    {0xA0000108, true, "T"},   {0xA000010A, true, "T"},  {0xA0000107, true, ""},
    {0xA0000200, false, ""},   {0xA0000201, false, ""},  {0xA0000202, false, ""},  {0xA0000204, false, ""},
    {0xA0000205, false, ""},   {0xA0000206, false, ""},  {0xA0000207, false, ""},  {0xA0000208, false, ""},
    {0xA000020A, false, "P"},  {0xA000020B, false, "P"}, {0xA000020C, false, "P"}, {0xA0000212, false, ""},
    {0xA0000214, false, ""},   {0xA0000215, false, ""},  {0xA0000217, false, ""},  {0xA000021A, false, ""},
    {0xA000021B, false, ""},   {0xA000021E, false, "P"}, {0xA0000221, false, "P"}, {0xA0000223, false, ""},
    {0xA0000225, false, ""},   {0xA0000226, false, ""},  {0xA0000228, false, ""},  {0xA000022A, false, ""},
    {0xA0000250, false, "P"},  {0xA0000251, false, "P"}, {0xA00002F0, false, ""},
    {0xA0000201, true, "P"},   {0xA0000202, true, "P"}, {0xA000020D, true, "P"},  {0xA000020E, true, ""},
    {0xA000020F, true, "P"},   {0xA0000210, true, "P"},  {0xA0000207, true, "P"},  {0xA0000217, true, "P"},
    {0xA000021B, true, "P"},   {0xA000021F, true, "P"},  {0xA0000220, true, "P"},  {0xA0000222, true, "P"},
    {0xA0000227, true, "P"},   {0xA0000228, true, "P"},  {0xA0000229, true, "P"},  {0xA00002F0, true, "P"},
    {0xA0000300, false, ""},   {0xA0000302, false, "P"}, {0xA0000303, false, "P"}, {0xA0000305, false, ""},
    {0xA0000306, false, ""},   {0xA0000308, false, "P"}, {0xA0000309, false, "X"}, {0xA000030A, false, "X"},
    {0xA000030B, false, "P"},  {0xA0000312, false, "X"}, {0xA0000314, false, "P"}, {0xA0000315, false, "P"},
    {0xA0000300, true, "P"},   {0xA0000302, true, "P"},  {0xA0000303, true, "P"},  {0xA0000305, true, "P"},
    {0xA0000306, true, ""},    {0xA0000307, true, "P"},  {0xA0000308, true, "P"},  {0xA0000309, true, "P"},
    {0xA000030A, true, "X"},   {0xA000030D, true, "P"},  {0xA000030F, true, "P"},  {0xA0000310, true, "P"},
    {0xA0000311, true, "P"},   {0xA0000312, true, "P"},  {0xA0000313, true, "P"},  {0xA0000315, true, ""},
    {0xA0000400, false, "P"},  {0xA0000401, false, "P"}, {0xA0000402, false, "P"}, {0xA0000403, false, "P"},
    {0xA0000412, false, ""},   {0xA0000419, false, "P"}, {0xA000041D, false, "P"}, {0xA000041E, false, "P"},
    {0xA0000400, true, "P"},   {0xA0000402, true, "P"},  {0xA0000404, true, "P"},  {0xA000040A, true, "P"},
    {0xA000040D, true, "P"},   {0xA000040E, true, "P"},  {0xA0000410, true, "P"},  {0xA0000413, true, "P"},
    {0xA0000416, true, "P"},   {0xA0000417, true, "P"},  {0xA0000419, true, "P"},  {0xA000041E, true, "P"},
    {0xA0000501, false, ""},   {0xA0000502, false, "T"}, {0xA0000503, false, "T"}, {0xA0000504, false, "T"},
    {0xA0000505, false, "T"},  {0xA0000507, false, "T"}, {0xA0000508, false, "T"}, {0xA000051A, false, ""},
    {0xA000051B, false, ""},   {0xA0000550, false, "T"},
    {0xA0000501, true, "PT"},  {0xA0000502, true, "T"},  {0xA0000503, true, "PT"}, {0xA0000504, true, "PT"},
    {0xA0000509, true, "T"},   {0xA000050B, true, "T"},  {0xA000050C, true, "T"},  {0xA000050E, true, "T"},
    {0xA000050F, true, "T"},   {0xA0000511, true, "PT"}, {0xA0000512, true, "T"},  {0xA0000513, true, "T"},
    {0xA0000515, true, "T"},   {0xA0000550, true, "T"},
    {0xA0000600, false, "P"},  {0xA0000609, false, "P"}, {0xA0000604, true, "P"},
    {0xA0000703, false, "P"},  {0xA000070A, false, ""},  {0xA0000707, true, "P"},  {0xA0000709, true, "P"},
    {0xA0000804, false, "P"},  {0xA0000805, true, "P"},  {0xA0000807, true, "P"},  {0xA0000808, true, "P"},
    {0xA0000900, false, "P"},  {0xA0000900, true, "P"},
    {0xA0000A00, false, "P"},  {0xA0000A0B, false, "P"}, {0xA0000A00, true, "P"},  {0xA0000A0C, true, "P"},
    {0xA0000B01, false, "P"},  {0xA0000B02, false, "P"}, {0xA0000B11, false, "P"}, {0xA0000B04, true, "P"},
    {0xA0000B0F, true, "P"},   {0xA0000B11, true, ""},
    {0xA0000C00, false, "P"},  {0xA0000C00, true, "P"},  {0xA0000D00, false, ""},
    {0xA0000E01, false, "P"},  {0xA0000E04, true, "P"},
    {0xA0000F00, false, "P"},  {0xA0000F06, false, ""},  {0xA0000F00, true, "P"},  {0xA0000F03, true, "P"},
    {0xA0000F05, true, "P"},
    {0xA0001005, false, ""},   {0xA0001006, true, ""},
    {0xA0002006, false, "P"},  {0xA0002000, true, "P"},  {0xA0002004, true, "P"},  {0xA0002025, true, "P"},
    {0xA0003000, false, "P"},  {0xA0003001, true, "P"},
    {0xA0004003, false, "P"},  {0xA0004003, true, "P"},  {0xA0004004, true, "P"},
    {0xA0005000, false, ""},   {0xA0005000, true, "P"},  {0xA0005006, true, "P"},
    {0xA0006000, false, ""},   {0xA0006000, true, ""},   {0xA0000000, false, ""},  {0xA8000100, true, ""},
};

// Upper-case hex without prefix or padding, the form in which the fakes log an id, so 0xA0000101
// becomes "A0000101". Eight digits and the terminator fit the 16 bytes.
std::string Hex(uint32_t id) {
  char b[16];
  std::snprintf(b, sizeof b, "%X", id);
  return b;
}

// Which fakes saw `id` since the log was cleared.
std::string Seen(const Log& log, uint32_t id) {
  // A log line such as "T:SetInfo A0000504" starts with the fake's letter and ends with the id.
  // rfind(w, 0) looks only at position 0, so it is a prefix test, and the text after the last
  // space is compared whole. The break adds a letter once however often that fake was called.
  std::string who;
  for (const char* w : {"P", "T", "X"}) {
    for (auto& l : log.lines)
      if (l.rfind(w, 0) == 0 && l.size() > 8 && l.substr(l.rfind(' ') + 1) == Hex(id)) {
        who += w;
        break;
      }
  }
  return who;
}

// An engine already playing through the analog player, with an empty log. Members are destroyed in
// reverse order of declaration, so the engine goes before the world and the home directory it was
// created in. The one 256 KiB buffer serves the calls of both table tests, which therefore need no
// record size per id.
struct Running {
  vt::TempHome home;
  World world;
  Engine e;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(256 * 1024);
  Running() {
    // EXPECT rather than ASSERT, since ASSERT returns from the function and can't be used in a
    // constructor. A failure here is recorded and the test body still runs.
    EXPECT_EQ(e.Create(), 0);
    EXPECT_EQ(e.Call(PVR_SET_WINDOW, 0x1000), 0);
    EXPECT_EQ(e.Call(PVR_PLAY), 0);
    EXPECT_EQ(world.last(), players::PlayerClass::AtvPlayer);
    // Creating and playing log calls of their own; without this they would be counted as calls of
    // the test's first step.
    world.log.lines.clear();
  }
  // Runs before any member is destroyed, so the world's fakes still exist while the engine shuts
  // down.
  ~Running() { e.Destroy(); }
};

}  // namespace

TEST(Properties, EveryClassRoutesAsItsTableSays) {
  Running r;
  for (const Route& route : kRoutes) {
    // Zeroed for each row so that what an earlier get wrote is not passed in as the value of a
    // later set. The engine itself is not reset: values set by one row stay in force for the rows
    // after it.
    std::fill(r.buffer.begin(), r.buffer.end(), 0);
    r.world.log.lines.clear();
    if (route.set) r.e.SetPtr(route.id, r.buffer.data());
    else r.e.Get(route.id, r.buffer.data());
    EXPECT_EQ(Seen(r.world.log, route.id), route.to) << Hex(route.id) << (route.set ? " set" : " get");
  }
}

// Sends each legacy id and then its new id to the same engine with the same zeroed input, and
// expects the same log and the same result. The whole log is compared, so extra calls or another
// order fail too.
TEST(Properties, LegacyIdsTranslateInTheirDirectionsOnly) {
  Running r;
  // A 0 in `get` or `set` means the legacy id has no translation in that direction. {9, 0,
  // 0xA0000D00}, for example, does nothing on a get and acts as 0xA0000D00 on a set.
  struct Pair {
    uint32_t legacy, get, set;
  };
  const Pair pairs[] = {
      {1, 0xA0000600, 0xA0000600},          {2, 0xA0000604, 0xA0000604},          {9, 0, 0xA0000D00},
      {24, 0xA0000E00, 0},                  {33, 0xA0000502, 0},                  {39, 0xA0000411, 0xA0000411},
      {0xC0000008, 0xA0000501, 0xA0000501}, {0xC0000017, 0, 0xA0000803},          {0xC800000C, 0xA0000C00, 0},
      {0xC8000002, 0xA0000406, 0xA0000406}, {0xD0000005, 0xA0000207, 0xA0000207}, {0xE0000007, 0xA0000508, 0},
      {0xE000000C, 0xA0000508, 0},          {0xE000000B, 0xA0000103, 0xA0000103}, {0xE000000A, 0, 0xA0000308},
      {0xE0000015, 0xA000030A, 0xA000030A}, {0x16, 0, 0},                         {0xC0000003, 0, 0},
      {0xD0000007, 0, 0},                   {63, 0, 0},                           {0xE0000016, 0, 0},
  };
  for (const Pair& p : pairs) {
    for (bool set : {false, true}) {
      const uint32_t to = set ? p.set : p.get;
      std::fill(r.buffer.begin(), r.buffer.end(), 0);
      r.world.log.lines.clear();
      int32_t legacyResult = set ? r.e.SetPtr(p.legacy, r.buffer.data()) : r.e.Get(p.legacy, r.buffer.data());
      // A copy, not a reference: the log is cleared before the second call and would otherwise be
      // compared with itself.
      auto legacyLog = r.world.log.lines;
      // An untranslated id must reach no fake and still answer 0, not an error.
      if (!to) {
        EXPECT_TRUE(legacyLog.empty()) << Hex(p.legacy) << (set ? " set" : " get");
        EXPECT_EQ(legacyResult, 0);
        continue;
      }
      // The legacy call may have written its answer here, so the buffer is zeroed again to give
      // both calls the same input.
      std::fill(r.buffer.begin(), r.buffer.end(), 0);
      r.world.log.lines.clear();
      int32_t newResult = set ? r.e.SetPtr(to, r.buffer.data()) : r.e.Get(to, r.buffer.data());
      EXPECT_EQ(legacyLog, r.world.log.lines) << Hex(p.legacy) << (set ? " set" : " get");
      EXPECT_EQ(legacyResult, newResult);
    }
  }
  // A legacy get answers the player's result, not 0 whatever happened.
  r.world.config.getResults[0xA0000600] = 18;
  int32_t length = 0;
  EXPECT_EQ(r.e.Get(1, &length), 18);
  EXPECT_EQ(r.e.Get(0xA0000600, &length), 18);
}

TEST(Properties, KeptValuesAndMendedAnswers) {
  vt::TempHome home;
  World world;
  Engine e;
  ASSERT_EQ(e.Create(), 0);
  // Without a player the engine answers from what it keeps.
  EXPECT_EQ(e.GetInt(0xA0000400), 5);
  EXPECT_EQ(e.GetInt(0xA0000401), 0);
  e.Set(0xA0000A00, 4);
  EXPECT_EQ(e.GetInt(0xA0000A00), 4);
  EXPECT_EQ(e.GetInt(0xA0000F06), 0);
  EXPECT_EQ(e.GetInt(0xA000070A), 1);
  EXPECT_EQ(e.GetInt(0xA0000B11), -1);
  e.Set(0xA0004003, 0x03);
  EXPECT_EQ(e.GetInt(0xA0004003), 3);
  // Codec capabilities: index 3 with sub-index 1 answers 65; index 5 leaves the word.
  EXPECT_EQ(e.GetInt(0xA0000226, 3 | (1 << 16)), 65);
  // The second argument is the word's value before the call: index in the low half, sub-index in
  // the high half. The call above passes 0x10003; here 5 goes in and 5 comes back.
  EXPECT_EQ(e.GetInt(0xA0000226, 5), 5);
  // Scan modulations without QAM keep 8-VSB only.
  EXPECT_EQ(e.GetInt(0xA0000212), 1);
  // Free space of the record folder in KiB, capped.
  world.freeBytes = 10ull << 30;
  // 10 GiB is 10 << 30 bytes, and divided by 1024 that is 10 << 20 KiB.
  EXPECT_EQ(e.GetInt(0xA0000204), 10 << 20);
  world.freeBytes = 4ull << 40;
  // 4 TiB is 4294967296 KiB, more than an int32_t holds, so the answer stops at 2147483647 instead
  // of wrapping to 0.
  EXPECT_EQ(e.GetInt(0xA0000204), 0x7FFFFFFF);
  EXPECT_EQ(e.GetInt(16), 0x7FFFFFFF);
  // The decoder lists' current entries.
  e.Set(0xA0000228, 0x00020001);
  // The word set above holds two entries: 1 in the low half, read back through 0xA0000228, and 2
  // in the high half, read back through 0xA000022A. Both gets put the current entry in the second
  // word of the list.
  std::vector<int32_t> list(25612 / 4);
  e.Get(0xA0000228, list.data());
  EXPECT_EQ(list[1], 1);
  e.Get(0xA000022A, list.data());
  EXPECT_EQ(list[1], 2);
  // Mixer lines: none on this machine, so a source selection selects nothing.
  std::vector<uint8_t> mixer(1028, 0xFF);
  e.Get(0xA0000306, mixer.data());
  // The block started as 0xFF, so a 0 here was written by the call.
  EXPECT_EQ(mixer[0], 0);
  // Device access without a tuner goes through a tuner made for the call on the adapter,
  // which is released again.
  std::vector<uint8_t> eeprom(64);
  e.Get(0xA0000101, eeprom.data());
  EXPECT_EQ(world.tunersMade, 1);
  EXPECT_EQ(world.tunersDeleted, 1);
  EXPECT_TRUE(world.log.has("T:GetInfo A0000101"));
  graph::DeviceUseInfo info{};
  e.Get(0xA000021A, &info);
  // The adapter's use record must be back at zero too; deleting the tuner alone would not show
  // that the adapter was given up.
  EXPECT_EQ(info.inUseCount, 0);
  EXPECT_EQ(info.records[0].inUse, 0);
  e.Destroy();
}

TEST(Channel, TuningResultsAndTheModulationSearch) {
  Running r;
  auto& w = r.world;
  // Tuner failures (256 and above, platform codes too) are reported, never taken as success.
  for (auto [code, want] : {std::pair{0, 0}, {5, 5}, {256, 2}, {static_cast<int32_t>(0x80004005), 2}}) {
    // 5 passes through unchanged, while 256 and 0x80004005 both become 2. The last is negative as
    // an int32_t, so a signed comparison with 256 alone would not catch it.
    w.config.tunerChannelResult = code;
    EXPECT_EQ(r.e.Call(PVR_SET_CHANNEL, 7), want) << code;
  }
  w.config.tunerChannelResult = 0;
  w.log.lines.clear();
  // Channel 0 answers success but never reaches the tuner, and the kept channel survives: the get
  // below still answers the 7 from the loop.
  EXPECT_EQ(r.e.Call(PVR_SET_CHANNEL, 0), 0);
  EXPECT_EQ(w.log.count("T:SetChannel"), 0u);
  int32_t ch = 0;
  EXPECT_EQ(r.e.Call(PVR_GET_CHANNEL, reinterpret_cast<intptr_t>(&ch)), 0);
  EXPECT_EQ(ch, 7);

  // Cable search without 8-VSB: 64-QAM first, then 256-QAM by the scan reading; after the
  // QAM lock the player's channel table is read again each round until it has channels.
  r.e.Set(0xA000050B, 1);
  // Bit 0 stands for 8-VSB, as the value 1 further down shows; 6 leaves it clear and allows the
  // two QAM modulations.
  r.e.Set(0xA0000511, 6);
  w.config.lockDigitalOn = 3;
  w.config.channelTableAfterRounds = 2;
  w.log.lines.clear();
  const int64_t before = w.clock.elapsed_ms();
  PvrLockArgs lock{0, 30, 0};
  EXPECT_EQ(r.e.Call(PVR_IS_CHANNEL_LOCKED, reinterpret_cast<intptr_t>(&lock)), 0);
  EXPECT_NE(lock.result >> 16, 0);
  // In 2001E the low half, 0x1E, is the 30 passed in the lock record. The first A0000504 sets
  // 64-QAM before that lock attempt, the second moves on to 256-QAM.
  EXPECT_TRUE(w.log.subsequence({"T:SetInfo A0000504", "T:IsChannelLocked 2001E", "T:SetInfo A0000504",
                                 "T:SetInfo A0000509", "T:GetScanSignalStrength 3"}));
  // Two rounds find the table empty and the third finds channels, hence three reads.
  EXPECT_EQ(w.log.count("P:GetInfo A0000C00"), 3u);
  // Exactly 1100 ms on the world's clock, so a wait added to or dropped from the search fails
  // here.
  EXPECT_EQ(w.clock.elapsed_ms() - before, 3 * 200 + 500);
  // 8-VSB only: no lock, no table wait.
  r.e.Set(0xA0000511, 1);
  w.config.lockDigitalOn = 0;
  w.log.lines.clear();
  lock.result = 99;
  r.e.Call(PVR_IS_CHANNEL_LOCKED, reinterpret_cast<intptr_t>(&lock));
  EXPECT_EQ(lock.result >> 16, 0);
  EXPECT_EQ(w.log.count("P:GetInfo A0000C00"), 0u);
}

// Without a graph the set makes a tuner and deletes it again. With one running it must use the
// graph's tuner and leave it alive, which the channel change at the end confirms.
TEST(Tuner, TheAlarmTimeUsesATemporaryTunerOnlyWhenThereIsNone) {
  {
    vt::TempHome home;
    World world;
    Engine e;
    ASSERT_EQ(e.Create(), 0);
    e.Set(0xA0000513, 1);
    EXPECT_EQ(world.tunersMade, 1);
    EXPECT_EQ(world.tunersDeleted, 1);
    e.Destroy();
  }
  Running r;
  // Playing has already made a tuner, so the counts are compared with their values from here, not
  // with zero.
  const int made = r.world.tunersMade, deleted = r.world.tunersDeleted;
  r.e.Set(0xA0000513, 1);
  EXPECT_EQ(r.world.tunersMade, made);
  EXPECT_EQ(r.world.tunersDeleted, deleted);
  EXPECT_TRUE(r.world.log.has("T:SetInfo A0000513"));
  r.world.log.lines.clear();
  r.e.Call(PVR_SET_CHANNEL, 9);
  EXPECT_TRUE(r.world.log.has("T:SetChannel 9"));  // the running graph's tuner is still there
}

// The satellite and transponder lists come from the engine's own tables, with or without a
// tuner, filling the caller's block only to its size.
TEST(Tuner, SatelliteAndTransponderListsWithOrWithoutATuner) {
  // Reads a little-endian 16-bit value at any offset, aligned or not: bytes 0x04 0x01 give 260.
  auto u16 = [](const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); };
  // Both blocks start with a 16-bit count, with records from byte 2. A satellite record has 22
  // bytes: position at 0, name at 2, number at 18. The block ends at 1410, which is 2 + 64 * 22. A
  // transponder record has 10 bytes with the satellite number at 8, and that block ends at 1282,
  // which is 2 + 128 * 10. The 0xEE fill shows any write beyond those ends.
  auto check = [&](Engine& e, const char* when) {
    std::vector<uint8_t> block(2048, 0xEE);
    e.Get(0xA000051A, block.data());
    EXPECT_EQ(u16(block, 0), 51) << when;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data() + 4), 7), "Arabsat") << when;
    EXPECT_EQ(u16(block, 2), 260) << when << ": the first satellite's position";
    EXPECT_EQ(block[2 + 22 * 2 + 18], 3) << when << ": the third record is satellite 3";
    EXPECT_EQ(block[1410], 0xEE) << when << ": nothing past the satellite block";
    struct Case {
      uint8_t satellite;
      bool any;
    } cases[] = {{4, true}, {44, false}, {0, false}, {51, false}};
    for (auto c : cases) {
      std::fill(block.begin(), block.end(), 0xEE);
      // The request travels in the block itself, in the satellite field of the first record: 2 + 8
      // = 10.
      block[10] = c.satellite;
      e.Get(0xA000051B, block.data());
      const uint16_t count = u16(block, 0);
      // A satellite without transponders must have its count written as 0; a count left alone
      // would read 0xEEEE and fail.
      EXPECT_EQ(count > 0, c.any) << when << ": satellite " << int(c.satellite);
      EXPECT_LE(count, 128);
      for (uint16_t i = 0; i < count; ++i) EXPECT_EQ(block[2 + 10 * i + 8], c.satellite) << when << " record " << i;
      EXPECT_EQ(block[1282], 0xEE) << when << ": nothing past the transponder block";
    }
  };
  {
    vt::TempHome home;
    World world;
    Engine e;
    ASSERT_EQ(e.Create(), 0);
    check(e, "no tuner");
    // Unlike the device access of 0xA0000101, these gets don't make a temporary tuner.
    EXPECT_EQ(world.tunersMade, 0);
    e.Destroy();
  }
  Running r;
  check(r.e, "running");
  EXPECT_FALSE(r.world.log.has("T:GetInfo A000051A"));
  EXPECT_FALSE(r.world.log.has("T:GetInfo A000051B"));
}

TEST(Wallpaper, ShownOnTheDesktopAndRestoredWhenTheEngineGoes) {
  vt::TempHome home;
  World world;
  // The desktop gets a colour and a picture before the engine exists, so that there is something
  // definite to restore.
  world.desktop.SetBackgroundColor(0x224466);
  world.desktop.SetWallpaper("/pictures/lake.jpg");
  {
    Engine e;
    ASSERT_EQ(e.Create(), 0);
    e.Call(PVR_SET_WINDOW, 0x1000);
    ASSERT_EQ(e.Call(PVR_PLAY), 0);
    // The value 0 switches the wallpaper on; the get of 0xA0001005 then answers 1.
    e.Set(0xA0001004, 0);  // wallpaper on
    EXPECT_EQ(world.desktop.GetBackgroundColor(), players::kOverlayColorKey);
    EXPECT_EQ(e.GetInt(0xA0001005), 1);
    e.Set(0xA0000402, 3);  // an aspect change switches it off
    EXPECT_EQ(world.desktop.GetWallpaper(), "/pictures/lake.jpg");
    // Switched on again because the aspect change ended it, and the destroy below has to happen
    // while it is shown.
    e.Set(0xA0001004, 0);
    EXPECT_EQ(world.desktop.GetWallpaper(), "");
    e.Destroy();  // destroyed while shown
  }
  EXPECT_EQ(world.desktop.GetBackgroundColor(), 0x224466u);
  EXPECT_EQ(world.desktop.GetWallpaper(), "/pictures/lake.jpg");
}

// Follows a T-DMB board from scanning to playing. The scan step takes its readings from getValues,
// the player's routine takes them from tunerValues, and both pack signal-to-noise above strength
// in one word.
TEST(Channel, TdmbScanStepsAndTheTunerCallback) {
  vt::TempHome home;
  World world;
  world.productNumber = 10551;  // a T-DMB board
  Engine e;
  ASSERT_EQ(e.Create(), 0);
  e.Set(0xA0000501, 2);
  ASSERT_EQ(e.Call(PVR_BEGIN_SCAN), 0);
  EXPECT_EQ(world.last(), players::PlayerClass::DmbScanner);
  // A scan step: strength above 41 with the signal-to-noise value in the high half.
  for (auto [strength, want] : {std::pair{41, 0}, {42, (20 << 16) | 42}}) {
    // 41 is still no signal and gives 0; 42 gives (20 << 16) | 42 = 1310762. The result starts at
    // -1, so the 0 has to be written by the call.
    world.config.getValues[0xA0000508] = strength;
    world.config.getValues[0xA0000507] = 20;
    PvrLockArgs lock{0, 5, -1};
    EXPECT_EQ(e.Call(PVR_IS_CHANNEL_LOCKED, reinterpret_cast<intptr_t>(&lock)), 0);
    EXPECT_EQ(lock.result, want) << strength;
  }
  e.Call(PVR_END_SCAN);
  // The T-DMB player tunes and reads the signal through the engine's routine.
  world.config.tunerValues[0xA0000508] = 70;
  world.config.tunerValues[0xA0000507] = 9;
  ASSERT_EQ(e.Call(PVR_PLAY), 0);
  EXPECT_EQ(world.last(), players::PlayerClass::DmbPlayer);
  // ASSERT, because the lines below call through this pointer.
  ASSERT_NE(world.dmbRoutine.routine, nullptr);
  world.log.lines.clear();
  int32_t frequency = 181280;
  // Selector 0 tunes: the frequency goes to the tuner first and the player is told afterwards.
  // Selector 1, used below, reads the signal into the same kind of argument.
  world.dmbRoutine.routine(world.dmbRoutine.engine, 0, &frequency);
  EXPECT_TRUE(world.log.subsequence({"T:SetInfo A000050C", "P:SetInfo A0000B0B"}));
  int32_t signal = 0;
  world.dmbRoutine.routine(world.dmbRoutine.engine, 1, &signal);
  EXPECT_EQ(signal, (9 << 16) + 70);
  world.dmbRoutine.routine(nullptr, 1, &signal);  // no engine: nothing
  e.Destroy();
}

TEST(Properties, DiskFreeKBytesIsTheRecordFoldersFreeSpace) {
  vt::TempHome home;
  World world;
  world.realDisk = true;
  world.Attach();
  Engine e;
  ASSERT_EQ(e.Create(), 0);
  // Other writers share the disk: our answer lies between df's answers before and after it.
  auto df = [&] {
    std::string out;
    // tail drops df's heading and leaves the number of KiB. The minimum below caps it as the
    // engine caps its answer, so the two stay comparable on a very large disk.
    EXPECT_EQ(vt::run("df -k --output=avail " + vt::shell_quote(home.path().string()) + " | tail -1", &out), 0);
    return std::min(std::stoll(out), 0x7FFFFFFFLL);
  };
  const long long before = df();
  const long long ours = e.GetInt(0xA0000204);
  const long long after = df();
  // Builds running beside the tests can move the free space by many megabytes in a moment.
  EXPECT_GE(ours, std::min(before, after) - 65536);
  // The margin is 65536 KiB, or 64 MiB, on both sides. The smaller and larger of the two df
  // answers are used because free space may have gone either way between them.
  EXPECT_LE(ours, std::max(before, after) + 65536);
  e.Destroy();
}

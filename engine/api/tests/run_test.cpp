// Run control with recording fake players: for each way a run starts, the player class the
// factory asks for, the settings and calls the new player receives in order, and the motion.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "engine_harness.h"
#include "vantra/testing.h"

using namespace harness;
using namespace pvr;
using players::PlayerClass;
namespace vt = vantra::testing;

namespace {

struct RunCase {
  const char* name;
  std::function<void(Engine&, World&)> setup;
  std::function<int32_t(Engine&, World&)> run;
  std::vector<PlayerClass> made;  // classes asked for since the setup
  int32_t motion;
  std::vector<std::string> calls;  // in this order among the fakes' calls
  int32_t result = 0;
};

int32_t Play(Engine& e, World&) { return e.Call(PVR_PLAY); }
void Digital(Engine& e, World&) { e.Set(0xA000050B, 1); }
void Qam64(Engine& e, World& w) {
  Digital(e, w);
  e.Set(0xA0000504, 2);
}
int32_t Record(Engine& e, const char* name) {
  PvrRecordArgs r{name, 100};
  return e.Call(PVR_RECORD, reinterpret_cast<intptr_t>(&r));
}

const RunCase kCases[] = {
    {"analog tuner", nullptr, Play, {PlayerClass::AtvPlayer}, 1,
     {"X:SetInfo A0000219", "X:Route 0", "P:Callback 1", "T:SetInfo A0000501", "P:SetInfo A0000201",
      "P:SetInfo A000021A", "T:SetChannel 2", "P:SetInfo A0000202", "X:ConnectTuner 0", "P:SetInfo A000021D",
      "P:SetVideoInfo A0000414", "P:SetVideoInfo A0000403", "P:SetAudioInfo A0000310", "P:SetAudioInfo A0000314",
      "P:SetInfo A0000A07", "P:SetInfo A0002004", "T:SetInfo A000050B", "P:SetInfo A0000207", "P:SetAudioInfo A0000302",
      "P:SetVideoInfo A0000410", "P:SetVideoInfo A000040D", "P:SetPlayMode 1", "P:SetRecordFile 1", "P:SetPlayMode 1",
      "P:Render 0", "P:Run 0", "P:SetInfo A0000202", "X:SetInfo A000030A", "P:SetInfo A0000A06",
      "P:SetAudioInfo A0000308", "P:SetVideoInfo A0000404", "P:SetVideoInfo A0000409", "P:SetVideoInfo A000040D"}},
    {"digital 8-VSB with the stream buffer", Digital, Play, {PlayerClass::BdaPlayer}, 1,
     {"T:SetCountry 34", "T:SetMode 1", "T:SetInfo A0000512", "T:SetInfo A0000515", "P:Callback 1",
      "P:SetInfo A0000504", "P:SetInfo A0000B0C", "P:SetInfo A0000B0F", "P:SetInfo A0000805", "P:SetInfo A0000807",
      "P:SetAudioInfo A0000313", "P:SetInfo A0000F03", "P:SetInfo A0000F01", "P:Render 0", "P:Run 0",
      "T:SetInfo A000050B", "T:SetInfo A0000509", "T:SetChannel 2", "P:SetAudioInfo A0000300"}},
    {"digital 64-QAM", Qam64, Play, {PlayerClass::TsStreamPlayer}, 1,
     {"P:Callback 1", "P:SetInfo A0000504", "P:Render 0", "P:Run 0", "T:SetChannel 2"}},
    {"transport-stream file", nullptr,
     [](Engine& e, World&) { return e.Call(PVR_PLAY_FILE, reinterpret_cast<intptr_t>("/rec/a.tp")); },
     {PlayerClass::TsFilePlayer}, 2,
     {"P:Callback 1", "P:SetPlayList 1", "P:SetPositionInfo A000060F", "P:SetAudioInfo A0000303",
      "P:SetInfo A0000B10", "P:Render 0", "P:Run 0", "P:SetInfo A0000709", "P:SetPositionInfo A0000609"}},
    {"MPEG file by property", nullptr,
     [](Engine& e, World&) { return e.SetPtr(0xA0000702, const_cast<char*>("/rec/b.mpg")); },
     {PlayerClass::MpegFilePlayer}, 2, {"P:SetPlayList 1", "P:SetInfo A0000228", "P:Render 0", "P:Run 0"}},
    {"record while playing live", Digital,
     [](Engine& e, World& w) {
       Play(e, w);
       return Record(e, "/rec/c.tp");
     },
     {PlayerClass::BdaPlayer, PlayerClass::BdaPlayer}, 4,
     {"P:Run 0", "P:Stop 0", "P:Delete 2", "P:Callback 1", "P:SetPlayMode 4", "P:Render 0", "P:Run 0"}},
    {"play and record joins the running graph", Qam64,
     [](Engine& e, World& w) {
       e.Set(0xA0000F01, 1);
       Play(e, w);
       w.log.lines.clear();
       PvrRecordArgs r{"/rec/d.tp", 0};
       return e.Call(PVR_PLAY_AND_RECORD, reinterpret_cast<intptr_t>(&r));
     },
     {PlayerClass::TsStreamPlayer}, 3, {"P:SetInfo A0000F01", "P:SetPlayMode 5", "P:SetRecordFile 5", "P:Run 0"}},
    {"pause toggles live digital", Qam64,
     [](Engine& e, World& w) {
       Play(e, w);
       e.Call(PVR_PAUSE);
       EXPECT_EQ(e.Motion(), 5);
       return e.Call(PVR_PAUSE);
     },
     {PlayerClass::TsStreamPlayer}, 1, {"P:Pause 0", "P:Pause 0"}},
    {"T-DMB adapter", [](Engine& e, World&) { e.Set(0xA0000501, 2); }, Play, {PlayerClass::DmbPlayer}, 1,
     {"P:SetInfo A0004002", "P:Callback 1", "P:SetInfo A0004003", "P:Render 0", "P:Run 0", "P:SetInfo A0004001"}},
    {"digital scan", Digital, [](Engine& e, World&) { return e.Call(PVR_BEGIN_SCAN); }, {PlayerClass::DtvScanner}, 1,
     {"P:Callback 1", "T:SetInfo A0000511", "T:SetTuneCallback 1", "P:Render 0", "P:Run 0", "P:SetAudioInfo A0000308"}},
    {"no maker for the class", [](Engine&, World& w) { w.absent[static_cast<int>(PlayerClass::TsStreamPlayer)] = true; },
     [](Engine& e, World& w) {
       Qam64(e, w);
       return Play(e, w);
     },
     {PlayerClass::TsStreamPlayer}, 0, {}},
    {"analog render fails once: a new analog player with the callback", [](Engine&, World& w) { w.config.renderFailures = 1; },
     Play, {PlayerClass::AtvPlayer, PlayerClass::AtvPlayer}, 1,
     {"P:Callback 1", "P:Render 0", "P:Delete 0", "P:Callback 1", "P:Render 0", "P:Run 0"}},
    {"stream-buffer player refuses time-shift: the filter-based player takes over",
     [](Engine& e, World& w) {
       Digital(e, w);
       e.Set(0xA0000F01, 1);
       w.config.setResults[0xA0000F01] = 5;
     },
     Play, {PlayerClass::BdaPlayer, PlayerClass::TsStreamPlayer}, 1,
     {"P:SetInfo A0000F01", "P:Stop 0", "P:Delete 2", "P:Callback 1", "P:SetInfo A0000F01", "P:Render 0", "P:Run 0"}},
};

}  // namespace

TEST(RunControl, EachRunCommandMakesItsPlayerWithTheEngineSettings) {
  for (const RunCase& c : kCases) {
    SCOPED_TRACE(c.name);
    vt::TempHome home;
    World world;
    world.productNumber = std::string(c.name) == "T-DMB adapter" ? 10551 : 0;
    Engine e;
    ASSERT_EQ(e.Create(), 0);
    e.Set(0xA0000503, 52);
    if (c.setup) c.setup(e, world);
    world.made.clear();
    world.log.lines.clear();
    EXPECT_EQ(c.run(e, world), c.result);
    EXPECT_EQ(world.made, c.made);
    EXPECT_EQ(e.Motion(), c.motion);
    EXPECT_TRUE(world.log.subsequence(c.calls)) << [&] {
      std::string all;
      for (auto& l : world.log.lines) all += l + "\n";
      return all;
    }();
    // Stop ends every run; the adapter goes back.
    e.Call(PVR_STOP);
    EXPECT_EQ(e.Motion(), 0);
    graph::DeviceUseInfo info{};
    e.Get(0xA000021A, &info);
    EXPECT_EQ(info.inUseCount, 0);
    e.Destroy();
  }
}

TEST(RunControl, SourcesChooseThePlayerTypeAndOldSystemsRefuseDependents) {
  vt::TempHome home;
  World world;
  Engine e;
  ASSERT_EQ(e.Create(), 0);
  EXPECT_EQ(e.Call(PVR_SET_SOURCE, 7), 0);
  EXPECT_EQ(e.GetInt(0xA0000202), 0);
  e.Call(PVR_SET_SOURCE, 1);
  EXPECT_EQ(e.GetInt(0xA000020A), 0);  // analog capture
  e.Call(PVR_SET_SOURCE, 3);
  EXPECT_EQ(e.GetInt(0xA000020A), 1);  // transport-stream file
  e.Destroy();

  world.osVersion = 2448;
  Engine dependent;
  ASSERT_EQ(dependent.Create(1u << 28), 0);
  EXPECT_EQ(dependent.Call(PVR_PLAY), errHardwareNotFound);
  dependent.Destroy();
}

TEST(RunControl, NoFreeAdapterGivesDeviceError) {
  vt::TempHome home;
  World world;
  Engine a, b;
  ASSERT_EQ(a.Create(), 0);
  ASSERT_EQ(b.Create(), 0);
  EXPECT_EQ(a.Call(PVR_PLAY), 0);
  EXPECT_EQ(b.Call(PVR_PLAY), errDevice);
  a.Call(PVR_STOP);
  EXPECT_EQ(b.Call(PVR_PLAY), 0);
  a.Destroy();
  b.Destroy();
}

TEST(RunControl, OverLongNamesAreRefusedNotCut) {
  vt::TempHome home;
  World world;
  Engine e;
  ASSERT_EQ(e.Create(), 0);
  std::string longName = "/rec/" + std::string(300, 'x') + ".tp";
  EXPECT_EQ(Record(e, longName.c_str()), errParam);
  PvrRecordArgs r{longName.c_str(), 0};
  EXPECT_EQ(e.Call(PVR_PLAY_AND_RECORD, reinterpret_cast<intptr_t>(&r)), errParam);
  EXPECT_EQ(e.Call(PVR_PLAY_FILE, reinterpret_cast<intptr_t>(longName.c_str())), errParam);
  EXPECT_EQ(e.SetPtr(0xA0000702, longName.data()), errParam);
  EXPECT_EQ(e.SetPtr(0xA0000F03, longName.data()), errParam);
  EXPECT_TRUE(world.made.empty());
  // A name that fits is taken.
  EXPECT_EQ(e.Call(PVR_PLAY_FILE, reinterpret_cast<intptr_t>("/rec/short.tp")), 0);
  EXPECT_EQ(world.last(), PlayerClass::TsFilePlayer);
  e.Destroy();
}

// The D-VHS source: the engine reports a deck only while one is listed in the video input
// category, and plays it with the D-VHS player.
TEST(Run, TheDvhsSourcePlaysTheTapeDeckThatIsListed) {
  vt::TempHome home;
  World world;
  Engine e;
  ASSERT_EQ(e.Create(), 0);
  int32_t exists = -1;
  e.Get(0xA0000208, &exists);
  EXPECT_EQ(exists, 0);
  world.moreDevices = [](REFCLSID c) {
    std::vector<dshow::DeviceEntry> list;
    if (c == CLSID_VideoInputDeviceCategory)
      list.push_back({"AV/C Tape", "avc-tape#1", GUID_NULL, [](IBaseFilter** f) {
                        return dshow::CreateNullRenderer(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(f));
                      }});
    return list;
  };
  world.Attach();
  e.Get(0xA0000208, &exists);
  EXPECT_EQ(exists, 1);
  EXPECT_EQ(e.Call(PVR_SET_SOURCE, 4), 0);
  EXPECT_EQ(e.Call(PVR_PLAY), 0);
  EXPECT_EQ(world.last(), PlayerClass::DvhsPlayer);
  e.Destroy();
}

namespace {

// In a forked child: the engine library opens the shared block anew (as a process of its own
// would), then plays and stops `rounds` times; every play that gets the adapter must find it
// held once. Exit code 0 when all went so and at least one play got through.
[[noreturn]] void PlayStopLoop(World& world, int rounds) {
  world.Attach();
  Engine e;
  if (e.Create() != 0) _exit(10);
  int got = 0;
  for (int i = 0; i < rounds; ++i) {
    const int32_t r = e.Call(PVR_PLAY);
    if (r == errDevice) continue;
    if (r != 0) _exit(11);
    graph::DeviceUseInfo info{};
    e.Get(0xA000021A, &info);
    if (info.inUseCount != 1 || info.records[0].inUse != 1) _exit(12);
    ++got;
    e.Call(PVR_STOP);
  }
  e.Destroy();
  _exit(got > 0 ? 0 : 13);
}

}  // namespace

TEST(Adapters, TwoProcessesThroughTheEngineNeverShareAnAdapterAndADeadOnesIsFreed) {
  vt::TempHome home;
  World world;
  world.log.on = false;
  pid_t kids[2];
  for (pid_t& k : kids) {
    k = fork();
    ASSERT_GE(k, 0);
    if (k == 0) PlayStopLoop(world, 200);
  }
  for (pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(k, &status, 0), k);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  {
    graph::DeviceUseBlock block;
    EXPECT_EQ(block.Read().inUseCount, 0);  // the racing processes gave everything back
  }
  // A process that dies holding the adapter does not keep it. (Each process opens the shared
  // block itself: the child before this one has an engine object, the parent afterwards.)
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    world.Attach();
    Engine mine;
    char ok = mine.Create() == 0 && mine.Call(PVR_PLAY) == 0 ? 1 : 0;
    (void)!write(ready[1], &ok, 1);
    pause();
    _exit(0);
  }
  world.Attach();
  Engine e;
  ASSERT_EQ(e.Create(), 0);
  graph::DeviceUseInfo info{};
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 1);
  e.Get(0xA000021A, &info);
  EXPECT_EQ(info.inUseCount, 1);
  EXPECT_EQ(info.records[0].inUse, 1);
  EXPECT_EQ(e.Call(PVR_PLAY), errDevice);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(e.Call(PVR_PLAY), 0);
  e.Call(PVR_STOP);
  e.Destroy();
  close(ready[0]);
  close(ready[1]);
}

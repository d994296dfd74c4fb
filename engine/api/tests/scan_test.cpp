// The engine library's digital channel scan on the device host's default board (the CX2388x
// DVB-T card) and the default scenario, with the library's own players: the scan is bracketed
// by its begin and end commands, each RF channel is tuned and checked for a lock, and the
// scanner's channel table of each locked channel holds the services ffprobe finds in the
// capture that carrier plays (and, where libdvbv5 is installed, the names it reads); channels
// without a carrier do not lock.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "engine_harness.h"
#include "tsplayer/ts_player_fixture.h"
#if VANTRA_HAVE_DVBV5
#include "tsplayer/dvbv5_reference.h"
#endif
#include "psi/blocks.h"
#include "vantra/testing.h"

using namespace harness;
using namespace pvr;
namespace vt = vantra::testing;
using tsplayer_test::ProbeServices;
using tsplayer_test::ProgrammeNumbers;

namespace {

// Polls `pred` every 50 ms until it holds or `seconds` of real time have passed; the answer
// is the last value of `pred`.
template <class Pred>
bool PollFor(Pred pred, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The device host on a board, a child of the test, ended (and waited for) with the scan:
// the engine library keeps its connection to a host while that host lives, so the next
// board's scan must not start while the last host is still going down.
class DeviceHost {
 public:
  DeviceHost(const std::string& board, const std::string& log) {
    const std::string program = std::string(BIN_DIR) + "/vantra-devhost";
    // Tied to the test, which takes it along when it crashes; the log is the home's own.
    pid_ = vt::spawn_tied({program, "--board", board}, log);
    if (pid_ <= 0) return;
    // Up once it says so; a host that ended is not waited for.
    up_ = PollFor(
              [&] {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                  pid_ = -1;
                  return true;
                }
                std::ifstream in(log);
                return std::string(std::istreambuf_iterator<char>(in), {}).find("devices up") != std::string::npos;
              },
              60) &&
          pid_ > 0;
  }
  ~DeviceHost() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!PollFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 60)) {
      ADD_FAILURE() << "the device host did not end within 60 s of SIGTERM";
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool up() const { return up_; }

 private:
  pid_t pid_ = -1;
  bool up_ = false;
};

struct BoardCase {
  const char* board;         // description under the build's boards folder
  DWORD osVersion;           // the system code the engine sees
  bool servicesFromTheSdt;   // false: the section reader, which reads the PAT only here
};

void ScanBoard(const BoardCase& c) {
  vt::TempHome home;
  const char* plugins = std::getenv("VANTRA_PLUGIN_DIR");
  ASSERT_TRUE(plugins);
  ASSERT_EQ(vt::run(vt::shell_quote(VANTRA_REGISTER_PROGRAM) + " --all " + vt::shell_quote(plugins) + " >/dev/null 2>&1"), 0);
  DeviceHost host(std::string(BIN_DIR) + "/boards/" + c.board, (home.path() / "devhost.log").string());
  ASSERT_TRUE(host.up()) << "the device host did not start";

  // The library's own players, tuners and devices; only the boxes are kept.
  std::vector<std::string> boxes;
  EngineHost h;
  h.messageBox = [&](const win::MessageBoxRequest& r) {
    boxes.push_back(r.caption + ": " + r.text);
    return 1;
  };
  h.isWindow = [](HWND w) { return w ? TRUE : FALSE; };
  h.osVersion = [&] { return c.osVersion; };
  Lib().attach(&h);

  // The default scenario's DVB-T carriers by Australian RF channel.
  const std::map<int32_t, const char*> carriers = {
      {6, "dvb-h264-mp2.ts"}, {8, "dvb-mpeg2-sd-mp2.ts"}, {12, "dvb-mpeg2-two-programmes.ts"}};
  Engine e;
  ASSERT_EQ(e.Create(), 0);
  EXPECT_EQ(e.Set(0xA0000503, 61), 0);
  EXPECT_EQ(e.Call(PVR_SET_WINDOW, 0x1000), 0);
  ASSERT_EQ(e.Call(PVR_BEGIN_SCAN), 0);
  auto table = std::make_unique<vantra::psi::VirtualChannelBlock>();
  for (int32_t rf = 5; rf <= 13; ++rf) {
    SCOPED_TRACE("RF channel " + std::to_string(rf));
    PvrLockArgs a{0, rf, 0};
    e.Call(PVR_IS_CHANNEL_LOCKED, reinterpret_cast<intptr_t>(&a));
    const bool locked = uint32_t(a.result) > 0xFFFF;
    const auto carrier = carriers.find(rf);
    EXPECT_EQ(locked, carrier != carriers.end()) << "lock reading " << std::hex << a.result;
    if (!locked || carrier == carriers.end()) continue;
    const std::string capture = vt::testdata(std::string("broadcast/") + carrier->second).string();
    if (c.servicesFromTheSdt) {
      const std::set<uint32_t> want = ProbeServices(capture);
      std::set<uint32_t> got;
      PollFor(
          [&] {
            std::memset(table.get(), 0, sizeof *table);
            e.Get(0xA0000C00, table.get());
            got = ProgrammeNumbers(*table);
            return got == want;
          },
          30);
      EXPECT_EQ(got, want);
#if VANTRA_HAVE_DVBV5
      // Names and service ids as dvbv5-scan would write them.
      const std::string reference = tsplayer_test::ChannelFile(tsplayer_test::Dvbv5Channels(capture), false);
      std::string ours;
      PollFor(
          [&] {
            std::memset(table.get(), 0, sizeof *table);
            e.Get(0xA0000C00, table.get());
            ours = tsplayer_test::ChannelFile(tsplayer_test::LinesOf(*table), false);
            return ours == reference;
          },
          30);
      EXPECT_EQ(ours, reference);
#endif
    } else {
      std::set<uint32_t> want, got;
      for (const auto& p : tsplayer_test::ProbePrograms(capture)) want.insert(p.program);
      PollFor(
          [&] {
            vantra::psi::ProgramList list{};
            e.Get(0xA0000B02, &list);
            got.clear();
            for (uint32_t k = 0; k < std::min<uint32_t>(list.count, 64); ++k)
              if (list.program_number[k]) got.insert(list.program_number[k]);  // 0: the network table's entry
            return got == want;
          },
          30);
      EXPECT_EQ(got, want);
    }
  }
  EXPECT_EQ(e.Call(PVR_END_SCAN), 0);
  e.Destroy();
  std::string shown;
  for (const std::string& b : boxes) shown += "[" + b + "] ";
  EXPECT_TRUE(boxes.empty()) << shown;
  Lib().attach(nullptr);
}


// The default card (its capture filter delivers the stream by itself) and its BDA-only edition
// (the scanner joins its network tuner to the capture filter), before and with the system's
// section reader; the CX23885 cards (the DiBcom one and the XC5000 one), tuned through their TV
// tuner filters, as the viewer's system sees them.
TEST(Scan, EveryLockedChannelYieldsTheServicesOfItsCapture) {
  if (!vt::have_program("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
  const BoardCase cases[] = {
      {"default.board", 0x200600, true},
      {"cx88-dvbt-bda.board", 0x200501, true},
      {"cx88-dvbt-bda.board", 0x200600, false},
      {"cx885-dvbt.board", 0x200600, true},
      {"cx885-xc5000.board", 0x200600, true},
  };
  for (const BoardCase& c : cases) {
    SCOPED_TRACE(std::string(c.board) + " on system " + std::to_string(c.osVersion));
    ScanBoard(c);
  }
}

}  // namespace

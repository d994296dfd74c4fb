// Power requests, inhibitors, sleep notices and the screen-saver inhibit against
// python3-dbusmock (logind template; a mocked org.freedesktop.ScreenSaver) on a private bus
// started by the test; the wake alarm in a fake sysfs tree.
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <fstream>
#include <sstream>
#include <tuple>

#include "power/power.h"
#include "vantra/testing.h"
#include "win/clock.h"
#include "win/window.h"

namespace power {
namespace {

using vantra::testing::shell_quote;

const char* kPython = "/usr/bin/python3";

// Holds the fields the tests can predict; the uid and pid that logind also lists are read and
// dropped in Inhibitors(). The defaulted comparison lets whole lists be compared in one
// expectation.
struct Inhibitor {
  std::string what, who, why, mode;
  bool operator==(const Inhibitor&) const = default;
};

// A private session bus with dbusmock services on it; everything started is ended by its id.
class MockedBus : public ::testing::Test {
 protected:
  // A skip or a failed assertion here leaves the later members unset, and TearDown still runs, so
  // it has to cope with each partial state.
  void SetUp() override {
    if (!vantra::testing::have_program("dbus-daemon") ||
        vantra::testing::run(std::string(kPython) + " -c 'import dbusmock' 2>/dev/null") != 0)
      GTEST_SKIP() << "dbus-daemon or python3-dbusmock missing";
    std::string out;
    // With --fork the command returns once the daemon is up. Address and pid both go to standard
    // output, the address on the first line and the pid after it, which is the order they are read
    // in below.
    ASSERT_EQ(vantra::testing::run("dbus-daemon --session --fork --print-address=1 --print-pid=1", &out), 0);
    std::istringstream lines(out);
    std::getline(lines, address_);
    lines >> daemon_pid_;
    ASSERT_FALSE(address_.empty());
    ASSERT_GT(daemon_pid_, 0);
    // QCoreApplication keeps references to argc and argv, so they must outlive it; hence static.
    static int argc = 1;
    static char name[] = "power_test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QCoreApplication>(argc, argv);
    // The name "test" is the key TearDown uses to disconnect, so the two must match.
    bus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(QString::fromStdString(address_), "test"));
    ASSERT_TRUE(bus_->isConnected());
  }
  void TearDown() override {
    // The mocks are clients of the daemon and are ended before it. The handle in bus_ is dropped
    // before the named connection is closed, and the application goes last because the connection
    // was made under it.
    for (int pid : mocks_) kill(pid, SIGTERM);
    if (daemon_pid_ > 0) kill(daemon_pid_, SIGTERM);
    bus_.reset();
    QDBusConnection::disconnectFromBus("test");
    app_.reset();
  }

  // Starts dbusmock with `args`, logging calls to `log`, and waits until `service` is on the bus.
  void StartMock(const std::string& args, const std::string& service) {
    // Log() reads whichever file was set last, so after a second StartMock in one test it would
    // show the newer mock's calls.
    log_ = (home_.path() / (service + ".log")).string();
    std::string out;
    // The shell puts the mock in the background and prints its pid. The mock's own output goes to
    // /dev/null, so `out` holds nothing but that number for stoi.
    ASSERT_EQ(vantra::testing::run("DBUS_SESSION_BUS_ADDRESS=" + shell_quote(address_) + " " + kPython +
                                       " -m dbusmock --session -l " + shell_quote(log_) + " " + args +
                                       " >/dev/null 2>&1 & echo $!",
                                   &out),
              0);
    mocks_.push_back(std::stoi(out));
    // The shell returns before Python has loaded, so a call made at once could find no service.
    ASSERT_TRUE(Until([&] { return bus_->interface()->isServiceRegistered(QString::fromStdString(service)).value(); }))
        << service << " did not come up";
  }

  // Handles Qt events until `pred` holds (real time: the mocks are other processes).
  bool Until(const std::function<bool()>& pred) {
    win::RealClock real;
    // 2000 rounds of 5 ms give at least 10 seconds before giving up. Events are handled ahead of
    // each check, so a signal that has already arrived counts in the same round.
    for (int i = 0; i < 2000; ++i) {
      QCoreApplication::processEvents();
      if (pred()) return true;
      real.sleep_ms(5);
    }
    return pred();
  }

  std::string Log() {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Asks the mock for its list over the bus, so it shows what the service holds and not what
  // Logind believes. An error reply gives an empty list.
  std::vector<Inhibitor> Inhibitors() {
    QDBusInterface manager("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", *bus_);
    const QDBusMessage r = manager.call("ListInhibitors");
    std::vector<Inhibitor> list;
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return list;
    const QDBusArgument arg = r.arguments().at(0).value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
      QString what, who, why, mode;
      uint uid = 0, pid = 0;
      arg.beginStructure();
      // The reply is an array of structures of four strings and two unsigned numbers; the fields
      // must be read in exactly this order and with these types.
      arg >> what >> who >> why >> mode >> uid >> pid;
      arg.endStructure();
      list.push_back({what.toStdString(), who.toStdString(), why.toStdString(), mode.toStdString()});
    }
    arg.endArray();
    return list;
  }

  void EmitLogind(const char* name, bool value) {
    // EmitSignal belongs to dbusmock's own control interface, not to logind's. It takes the
    // signal's interface, name, signature and a list of variants, so the bool is wrapped in a
    // QDBusVariant to match "b".
    QDBusInterface mock("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock", *bus_);
    const QDBusMessage r = mock.call("EmitSignal", QString("org.freedesktop.login1.Manager"), QString(name), QString("b"),
                                     QVariantList{QVariant::fromValue(QDBusVariant(value))});
    ASSERT_NE(r.type(), QDBusMessage::ErrorMessage) << r.errorMessage().toStdString();
  }

  vantra::testing::TempHome home_;
  std::string address_, log_;
  // Stays 0 until a daemon has started, which keeps TearDown from signalling pid 0, the test's own
  // process group.
  int daemon_pid_ = 0;
  std::vector<int> mocks_;
  std::unique_ptr<QCoreApplication> app_;
  std::unique_ptr<QDBusConnection> bus_;
};

TEST_F(MockedBus, PowerRequestsAreOrdinaryAndARefusalIsABlockInhibitor) {
  StartMock("-t logind", "org.freedesktop.login1");
  Logind logind(*bus_, "VantraHDTV");
  EXPECT_TRUE(logind.PowerOff());
  EXPECT_TRUE(logind.Suspend());
  EXPECT_TRUE(logind.Hibernate());
  // Read after the three blocking calls have returned.
  const std::string log = Log();
  // Each an ordinary request: interactive false, never a forced variant.
  for (const char* call : {"PowerOff False", "Suspend False", "Hibernate False"})
    EXPECT_NE(log.find(call), std::string::npos) << call << " in:\n" << log;

  EXPECT_TRUE(logind.SetSuspendRefusal(true, "Recording in progress"));
  EXPECT_TRUE(logind.RefusingSuspend());
  EXPECT_EQ(Inhibitors(), (std::vector<Inhibitor>{{"sleep", "VantraHDTV", "Recording in progress", "block"}}));
  EXPECT_TRUE(logind.SetSuspendRefusal(true, "again"));  // still the one inhibitor
  EXPECT_EQ(Inhibitors().size(), 1u);
  EXPECT_TRUE(logind.SetSuspendRefusal(false, ""));
  // Polled because the mock learns of the closed descriptor on its own time, after
  // SetSuspendRefusal has returned.
  EXPECT_TRUE(Until([&] { return Inhibitors().empty(); }));

  // A window that answers the suspend query with a denial holds the inhibitor.
  bool deny = true;
  // The handler captures `deny` by reference, so changing the variable below changes the window's
  // next answer without a new window.
  HWND recorder = CreateWindow("TVantraHdtvTray", "VIVA Tray", [&](HWND h, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
    if (msg == WM_POWERBROADCAST && wp == PBT_APMQUERYSUSPEND) return deny ? BROADCAST_QUERY_DENY : TRUE;
    return DefWindowProc(h, msg, wp, lp);
  });
  EXPECT_TRUE(logind.UpdateSuspendRefusalFromWindows());
  EXPECT_EQ(Inhibitors(), (std::vector<Inhibitor>{{"sleep", "VantraHDTV", "A window refuses suspend", "block"}}));
  deny = false;
  // The window now answers TRUE, which is not BROADCAST_QUERY_DENY, so this call drops the
  // inhibitor taken above.
  EXPECT_FALSE(logind.UpdateSuspendRefusalFromWindows());
  EXPECT_TRUE(Until([&] { return Inhibitors().empty(); }));
  // Destroyed while `deny` still exists, since the handler refers to it.
  DestroyWindow(recorder);
}

TEST_F(MockedBus, SleepAndShutdownNoticesReachTheWindowsUnderADelayInhibitor) {
  StartMock("-t logind", "org.freedesktop.login1");
  std::vector<std::pair<UINT, WPARAM>> got;
  bool delay_held_in_handler = false;
  // The window is created before the Logind object, so the handler tests this pointer until it is
  // set.
  Logind* watcher = nullptr;
  HWND main = CreateWindow("VelmoLumacastApp", "VantraHDTV", [&](HWND h, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
    if (msg == WM_POWERBROADCAST || msg == WM_QUERYENDSESSION || msg == WM_ENDSESSION) {
      got.emplace_back(msg, wp);
      // Overwritten by every message, so the expectations below see the value from the last one
      // handled.
      if (watcher) delay_held_in_handler = watcher->HoldingDelay();
      return msg == WM_QUERYENDSESSION ? TRUE : 0;
    }
    return DefWindowProc(h, msg, wp, lp);
  });
  Logind logind(*bus_, "VantraHDTV");
  watcher = &logind;
  ASSERT_TRUE(logind.WatchSleepAndShutdown());
  const Inhibitor delay{"sleep:shutdown", "VantraHDTV", "Recordings and playback end cleanly", "delay"};
  EXPECT_EQ(Inhibitors(), std::vector<Inhibitor>{delay});

  // Only asks the mock to send the signal; the notice reaches the window while Until() handles
  // events.
  EmitLogind("PrepareForSleep", true);
  ASSERT_TRUE(Until([&] { return !got.empty(); }));
  EXPECT_EQ(got, (std::vector<std::pair<UINT, WPARAM>>{{WM_POWERBROADCAST, PBT_APMSUSPEND}}));
  EXPECT_TRUE(delay_held_in_handler);  // the machine waited for the handler
  // The delay inhibitor goes once the handler has returned, which is what lets the sleep proceed.
  EXPECT_TRUE(Until([&] { return Inhibitors().empty(); }));

  got.clear();
  EmitLogind("PrepareForSleep", false);
  // Waits for both messages, as a resume sends two.
  ASSERT_TRUE(Until([&] { return got.size() == 2; }));
  EXPECT_EQ(got, (std::vector<std::pair<UINT, WPARAM>>{{WM_POWERBROADCAST, PBT_APMRESUMESUSPEND},
                                                       {WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC}}));
  // Taken anew on resume, with the same four fields as the first.
  EXPECT_TRUE(Until([&] { return Inhibitors() == std::vector<Inhibitor>{delay}; }));

  got.clear();
  EmitLogind("PrepareForShutdown", true);
  ASSERT_TRUE(Until([&] { return got.size() == 2; }));
  EXPECT_EQ(got, (std::vector<std::pair<UINT, WPARAM>>{{WM_QUERYENDSESSION, 0}, {WM_ENDSESSION, TRUE}}));
  // The resume handlers ran before the inhibitor was retaken and left this false, so true here
  // comes from the shutdown messages.
  EXPECT_TRUE(delay_held_in_handler);
  EXPECT_TRUE(Until([&] { return Inhibitors().empty(); }));
  DestroyWindow(main);
}

// Programs hand Inhibit/Release to the graph utilities' CScreenSaverGuard::SetInhibitor; the
// saver holds one inhibit however often it is asked, and gives it back when released or when
// the program ends.
TEST_F(MockedBus, ScreenSaverHoldsOneInhibitReleasedOnRequestAndAtExit) {
  StartMock("org.freedesktop.ScreenSaver /org/freedesktop/ScreenSaver org.freedesktop.ScreenSaver",
            "org.freedesktop.ScreenSaver");
  QDBusInterface mock("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.DBus.Mock", *bus_);
  // "ss" and "u" are D-Bus signatures: two strings in, one 32-bit unsigned number out. The mocked
  // body returns 42, the cookie looked for in the log below.
  ASSERT_NE(mock.call("AddMethod", QString(""), QString("Inhibit"), QString("ss"), QString("u"), QString("ret = 42")).type(),
            QDBusMessage::ErrorMessage);
  // Takes the cookie as "u", the type that cookie_ is sent as.
  ASSERT_NE(mock.call("AddMethod", QString(""), QString("UnInhibit"), QString("u"), QString(""), QString("")).type(),
            QDBusMessage::ErrorMessage);
  auto count = [&](const std::string& what) {
    const std::string log = Log();
    size_t n = 0;
    // Resumes one character past each match, so every occurrence in the log is counted.
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  {
    ScreenSaver saver(*bus_, "VantraHDTV");
    EXPECT_TRUE(saver.Inhibit("Watching TV"));
    EXPECT_TRUE(saver.Inhibit("Watching TV"));  // already held: no second inhibit
    EXPECT_TRUE(saver.Inhibited());
    saver.Release();
    EXPECT_FALSE(saver.Inhibited());
    saver.Release();  // nothing held: nothing sent
    EXPECT_EQ(count("Inhibit \"VantraHDTV\" \"Watching TV\""), 1u) << Log();
    // The 42 shows that the cookie from Inhibit was handed back, and the count of one that the
    // second Release sent nothing.
    EXPECT_EQ(count("UnInhibit 42"), 1u) << Log();
    EXPECT_TRUE(saver.Inhibit());  // held when the program ends...
  }
  // One from the explicit Release and one from the destructor at the end of the block.
  EXPECT_EQ(count("UnInhibit 42"), 2u) << Log();  // ...and given back
}

TEST(WakeAlarm, ArmsTheFirstRtcWithAWakeAlarmInTheSysfsTree) {
  vantra::testing::TempDir root;
  // An empty tree has no clock to arm, so the time passed does not matter.
  EXPECT_EQ(ArmRtcWakeAlarm(root.path().string(), 1), win::WakeAlarm::kUnsupported);
  std::filesystem::create_directories(root / "rtc0");  // no wake alarm there
  std::filesystem::create_directories(root / "rtc1");
  // Only the file's presence counts in the search; its content may be empty. rtc0 sorts first but
  // has no such file, so rtc1 is chosen.
  vantra::testing::write_file(root / "rtc1" / "wakealarm", {});
  InstallWakeAlarm(root.path().string());
  // 2026-01-01 00:00:00.5 UTC wakes at 00:00:01, never before the time asked.
  const int64_t at = win::kFiletimeUnixEpoch + 1767225600LL * UNITS + UNITS / 2;
  EXPECT_EQ(win::seams::wake_alarm()(at), win::WakeAlarm::kSet);
  const auto text = vantra::testing::read_file(root / "rtc1" / "wakealarm");
  // Half a second past 1767225600 rounds up to 1767225601. Each write truncates the file, so the
  // "0" that cleared it first is gone.
  EXPECT_EQ(std::string(text.begin(), text.end()), "1767225601\n");
  EXPECT_EQ(win::seams::wake_alarm()(0), win::WakeAlarm::kSet);  // cleared
  const auto cleared = vantra::testing::read_file(root / "rtc1" / "wakealarm");
  // A time of 0 stops after the clearing write, so that "0" is what remains.
  EXPECT_EQ(std::string(cleared.begin(), cleared.end()), "0\n");
  // The seam is shared by the process, and the function in it points at this test's temporary
  // directory.
  win::seams::wake_alarm().reset();
}

}  // namespace
}  // namespace power

// The power requests as logind sees them: python3-dbusmock's logind template on a bus of
// the test's own (Qt's D-Bus keeps allocations to its end, so this runs outside the leak
// checker).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <csignal>
#include <fstream>
#include <sstream>

#include "power/power.h"
#include "tray/power.h"
#include "win/error.h"
#include "win/process.h"
#include "tray_test_support.h"

namespace vantra::tray::test {
namespace {

using schedule::kOneMinute;
using schedule::NowLocal;

class LogindTest : public TrayTest {
 protected:
  LogindTest() { viewer_.running = true; }
  ReservationModel model_;
  FakeViewer viewer_;
};

// logind as python3-dbusmock's template on a bus of the test's own; started and ended by id.
TEST_F(LogindTest, RequestsReachLogindAsOrdinaryCalls) {
  const char* python = "/usr/bin/python3";
  if (!vantra::testing::have_program("dbus-daemon") ||
      vantra::testing::run(std::string(python) + " -c 'import dbusmock' 2>/dev/null") != 0)
    GTEST_SKIP() << "dbus-daemon or python3-dbusmock missing";
  win::RealClock real;
  // Every process started here is ended by its id, also when an assertion ends the test.
  struct Ended {
    std::vector<DWORD> pids;
    ~Ended() {
      for (DWORD pid : pids) kill(static_cast<pid_t>(pid), SIGTERM);
    }
  } started;
  auto start = [&](const std::string& program, const std::vector<std::string>& args) {
    DWORD pid = 0;
    if (HANDLE h = win::start_process(program, args, &pid)) {
      started.pids.push_back(pid);
      CloseHandle(h);
    }
  };
  const std::string address = "unix:path=" + (home_.path() / "bus").string();
  start("dbus-daemon", {"--session", "--nofork", "--address=" + address});
  ASSERT_EQ(started.pids.size(), 1u);
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500; ++i, real.sleep_ms(10))
      if (std::filesystem::exists(home_.path() / "bus")) return true;
    return false;
  }());
  const std::string log = (home_.path() / "logind.log").string();
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  start(python, {"-m", "dbusmock", "--session", "-l", log, "-t", "logind"});
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_EQ(started.pids.size(), 2u);
  {
    static int argc = 1;
    static char name[] = "tray_core_test";
    static char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    {
      QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(address), "tray");
      for (int i = 0; i < 400 && !bus.interface()->isServiceRegistered("org.freedesktop.login1").value(); ++i)
        real.sleep_ms(10);
      power::Logind logind(bus, "VantraHdtvTray");
      LogindPower backend(logind);
      SetNow(2026, 6, 1, 22, 0, 0);
      schedule::TReserveItem r;
      r.Start_Time = NowLocal() + 10 * kOneMinute;
      r.End_Time = r.Start_Time + 30 * kOneMinute;
      model_.rows().push_back(r);
      PowerActions p(model_, viewer_, backend, false);
      p.Load();
      EXPECT_TRUE(p.SetPowerState(2, NowLocal()));
      EXPECT_TRUE(p.SetPowerState(3, NowLocal()));
      ThroughPause([&] { p.SystemShutdown(); });
    }
    QDBusConnection::disconnectFromBus("tray");
  }
  std::ifstream in(log);
  std::stringstream s;
  s << in.rdbuf();
  for (const char* call : {"Suspend False", "Hibernate False", "PowerOff False"})
    EXPECT_NE(s.str().find(call), std::string::npos) << call << " in:\n" << s.str();
}

}  // namespace
}  // namespace vantra::tray::test

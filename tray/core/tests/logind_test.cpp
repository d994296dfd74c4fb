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
    std::vector<int> pids;
    ~Ended() {
      for (int pid : pids) kill(pid, SIGTERM);
    }
  } started;
  auto start = [&](const std::string& command) {
    std::string pid;
    if (vantra::testing::run(command + " & echo $!", &pid) == 0 && !pid.empty()) started.pids.push_back(std::stoi(pid));
  };
  const auto address_file = home_.path() / "bus.address";
  start("dbus-daemon --session --nofork --print-address=1 >" + address_file.string() + " 2>/dev/null");
  ASSERT_EQ(started.pids.size(), 1u);
  std::string address;
  for (int i = 0; i < 500 && address.empty(); ++i) {
    std::ifstream(address_file) >> address;
    if (address.empty()) real.sleep_ms(10);
  }
  ASSERT_FALSE(address.empty());
  const std::string log = (home_.path() / "logind.log").string();
  start("DBUS_SESSION_BUS_ADDRESS=" + vantra::testing::shell_quote(address) + " " + python + " -m dbusmock --session -l " +
        log + " -t logind >/dev/null 2>&1");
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

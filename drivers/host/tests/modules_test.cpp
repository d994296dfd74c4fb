// The device host loading drivers from their modules: the process links no driver, only the
// kernel layer and the board models, as the device host program does.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "drivinst/package.h"
#include "drivinst/registry_devices.h"
#include "ks/host.h"
#include "registry/reg_key.h"
#include "vantra/testing.h"

namespace ks::host {
void register_builtin();
}

namespace {

namespace fs = std::filesystem;
const std::string kBin = VANTRA_BINARY_DIR "/bin";

TEST(DevHostModules, BoardsStartWithTheirDriverModulesAndStopClean) {
  vantra::testing::TempHome home;
  ks::host::register_builtin();
  auto boards = ks::host::read_descriptions(kBin + "/boards/default.board");
  auto test = ks::host::read_descriptions(kBin + "/boards/testboard.board");
  ASSERT_EQ(boards.size(), 1u);
  ASSERT_EQ(test.size(), 1u);
  test[0].device = 6;  // beside the default board
  boards.push_back(test[0]);
  ks::host::Host host;
  host.start(boards, {false, 1767225600, kBin});
  std::multiset<std::string> names;
  for (const auto& l : host.list()) names.insert(l.board + ": " + l.friendlyName);
  EXPECT_EQ(names, (std::multiset<std::string>{
                       "VantraHDTV DVB-T (CX2388x): VantraHDTV, BDA Tuner1",
                       "VantraHDTV DVB-T (CX2388x): VantraHDTV, Transport Stream Capture1",
                       "VantraHDTV DVB-T (CX2388x): VantraHDTV, NTSC/ATSC WDM TvTuner",
                       "VantraHDTV DVB-T (CX2388x): VantraHDTV, WDM Video Capture1",
                       "VantraHDTV DVB-T (CX2388x): VantraHDTV, WDM Crossbar1",
                       "VantraHDTV DVB-T (CX2388x): VantraHDTV, TvAudio1",
                       "Vantra test board: VantraHDTV, BDA Tuner1",
                       "Vantra test board: VantraHDTV, Transport Stream Capture1",
                   }));
  EXPECT_TRUE(host.stop());
  // A second start in the same process loads the (still mapped) module again from scratch.
  ks::host::Host again;
  again.start(ks::host::read_descriptions(kBin + "/boards/default.board"), {false, 1767225600, kBin});
  EXPECT_EQ(again.list().size(), 6u);
  EXPECT_TRUE(again.stop(/*surprise=*/true));
}

// The CX23885 boards from their module: the single-tuner board's filters without numbers, the
// dual-tuner board's numbered per tuner, and one video capture filter on each board.
TEST(DevHostModules, Cx23885BoardsStartFromTheirModule) {
  vantra::testing::TempHome home;
  ks::host::register_builtin();
  auto boards = ks::host::read_descriptions(kBin + "/boards/cx885-dvbt.board");
  auto dual = ks::host::read_descriptions(kBin + "/boards/cx885-dvbt-dual.board");
  ASSERT_EQ(boards.size(), 1u);
  ASSERT_EQ(dual.size(), 1u);
  dual[0].device = 6;
  boards.push_back(dual[0]);
  ks::host::Host host;
  host.start(boards, {false, 1767225600, kBin});
  std::multiset<std::string> names;
  for (const auto& l : host.list()) names.insert(l.board + ": " + l.friendlyName);
  EXPECT_EQ(names, (std::multiset<std::string>{
                       "VantraHDTV DVB-T (CX23885): VantraHDTV, BDA Tuner",
                       "VantraHDTV DVB-T (CX23885): VantraHDTV, Transport Stream Capture",
                       "VantraHDTV DVB-T (CX23885): VantraHDTV, NTSC/ATSC WDM TvTuner",
                       "VantraHDTV DVB-T (CX23885): VantraHDTV, WDM Video Capture",
                       "VantraHDTV dual DVB-T (CX23885): VantraHDTV, WDM Video Capture",
                       "VantraHDTV dual DVB-T (CX23885): VantraHDTV, NTSC/ATSC WDM TvTuner1",
                       "VantraHDTV dual DVB-T (CX23885): VantraHDTV, NTSC/ATSC WDM TvTuner2",
                       "VantraHDTV dual DVB-T (CX23885): VantraHDTV, BDA Tuner1",
                       "VantraHDTV dual DVB-T (CX23885): VantraHDTV, BDA Tuner2",
                       "VantraHDTV dual DVB-T (CX23885): VantraHDTV, Transport Stream Capture1",
                       "VantraHDTV dual DVB-T (CX23885): VantraHDTV, Transport Stream Capture2",
                   }));
  EXPECT_TRUE(host.stop());
}

// A USB stick on a hub port beside a PCI board: its BDA driver from its module (which starts
// only with the demodulator flag its description puts into the device key).
TEST(DevHostModules, UsbStickStartsBesideAPciBoard) {
  vantra::testing::TempHome home;
  ks::host::register_builtin();
  auto boards = ks::host::read_descriptions(kBin + "/boards/testboard.board");
  auto stick = ks::host::read_descriptions(kBin + "/boards/usbstick.board");
  ASSERT_EQ(stick.size(), 1u);
  EXPECT_EQ(stick[0].port, 2);
  boards.push_back(stick[0]);
  ks::host::Host host;
  host.start(boards, {false, 1767225600, kBin});
  std::multiset<std::string> names;
  for (const auto& l : host.list())
    if (l.board == stick[0].name) names.insert(l.friendlyName + " " + l.device.substr(0, 4));
  EXPECT_EQ(names, (std::multiset<std::string>{"Pellwick, BDA Tuner USB\\", "Pellwick, WDM TsCapture USB\\"}));
  EXPECT_TRUE(host.stop());
}

// The installed suite's way: the boards' devices are present and wait until the driver
// installer binds their packages (the build's install files), then start with the modules the
// packages name; removing the packages takes the devices down again, and they wait anew.
TEST(DevHostModules, DevicesWaitForTheirPackagesAndStartWhenDrivinstBindsThem) {
  vantra::testing::TempHome home;
  ks::host::register_builtin();
  auto boards = ks::host::read_descriptions(kBin + "/boards/default.board");
  auto stick = ks::host::read_descriptions(kBin + "/boards/usbstick.board");
  boards.push_back(stick.at(0));
  ks::host::Host host;
  ks::host::Host::Options options{false, 1767225600, kBin};
  options.installedDrivers = true;  // the descriptions' driver halves are not used
  host.start(boards, options);
  EXPECT_TRUE(host.list().empty());
  ASSERT_EQ(host.waiting().size(), 2u);
  EXPECT_EQ(host.waiting()[0], "VantraHDTV DVB-T (CX2388x): PCI\\VEN_14F1&DEV_8800&SUBSYS_88115654&REV_05\\0");
  // A binding written by others that names a module outside the driver folder (or not a
  // module) is none: the device keeps waiting.
  const std::string instance = "System\\CurrentControlSet\\Enum\\PCI\\VEN_14F1&DEV_8800&SUBSYS_88115654&REV_05\\0";
  ASSERT_TRUE(vantra::registry::RegKey(HKEY_LOCAL_MACHINE, instance, false).WriteString("Service", "other"));
  for (const char* image : {"../../bin/osk88avs.so", "/work/osk88avs.so", "osk88avs", ".so"}) {
    ASSERT_TRUE(vantra::registry::RegKey(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\other", true)
                    .WriteString("ImagePath", image));
    const auto r = host.refresh();
    EXPECT_EQ(r.started + r.removed, 0) << image;
    EXPECT_EQ(r.waiting, 2) << image;
    EXPECT_EQ(r.error, "") << image;
  }

  std::vector<std::string> answers;
  drivinst::RegistryDevices devices(fs::path(home.path()) / "DriverStore", drivinst::CallCoInstallerModule,
                                    [&](const std::string& request) -> std::optional<std::string> {
    if (request == "devices") {
      std::string list = "ok";
      for (const auto& d : host.devices()) list += "\n" + d;
      return list;
    }
    const auto r = host.refresh();
    answers.push_back(std::to_string(r.started) + " started, " + std::to_string(r.removed) + " removed, " +
                      std::to_string(r.waiting) + " waiting" + r.error);
    return std::optional<std::string>(r.error.empty() ? "ok" : "error: " + r.error);
  });
  devices.SetModuleFolder(kBin);  // the stick's co-installer
  bool reboot = false;
  std::string error;
  ASSERT_TRUE(devices.UpdateDriver("PCI\\VEN_14F1&DEV_8800&SUBSYS_88115654", kBin + "/drivers/X64/osk88avs.inf", &reboot,
                                   &error))
      << error;
  ASSERT_TRUE(devices.UpdateDriver("USB\\VID_7A69&PID_0C01", kBin + "/drivers/X64/RavoUDTV64.inf", &reboot, &error)) << error;
  EXPECT_EQ(answers, (std::vector<std::string>{"1 started, 0 removed, 1 waiting", "1 started, 0 removed, 0 waiting"}));
  std::multiset<std::string> names;
  for (const auto& l : host.list()) names.insert(l.friendlyName);
  EXPECT_EQ(names.count("VantraHDTV, BDA Tuner1"), 1u);
  EXPECT_EQ(names.count("Pellwick, BDA Tuner"), 1u) << "the stick starts only with its package's hardware values";
  EXPECT_EQ(names.size(), 8u);
  // The package's pin category names, for the capture filter's pins.
  vantra::registry::RegKey audio(HKEY_LOCAL_MACHINE,
                                 "System\\CurrentControlSet\\Control\\MediaCategories\\{9DA02733-7910-40F2-95DD-0441676C9A9B}",
                                 false, KEY_READ);
  EXPECT_EQ(audio.ReadString("Name", ""), "Audio Out");

  answers.clear();
  EXPECT_TRUE(devices.RemoveDevices("USB\\VID_7A69&PID_0C01"));
  EXPECT_EQ(answers, std::vector<std::string>{"0 started, 1 removed, 1 waiting"});
  EXPECT_EQ(host.waiting(), std::vector<std::string>{"Pellwick USB stick (BDA): USB\\VID_7A69&PID_0C01\\0"});
  EXPECT_EQ(host.list().size(), 6u);
  EXPECT_TRUE(host.stop());
}

// The boards' descriptions still carry their driver half for the tests and tools that start
// hosts without the installer; it must say what the driver's package says: the same module
// and service, and the package's pin category names, service and hardware values.
TEST(DevHostModules, DescriptionsAgreeWithTheirDriversPackages) {
  std::map<std::string, drivinst::DriverPackage> packages;  // by module
  for (const auto& e : fs::directory_iterator(kBin + "/drivers/X64")) {
    std::string error;
    const auto ini = drivinst::IniFile::Load(e.path(), &error);
    ASSERT_TRUE(ini) << error;
    auto p = drivinst::ReadPackage(*ini, &error);
    ASSERT_TRUE(p) << e.path() << ": " << error;
    packages[p->module] = *p;
  }
  const auto values = [](const std::vector<drivinst::PackageSeed>& seeds) {
    std::map<std::string, std::vector<uint8_t>> out;
    for (const auto& s : seeds)
      out[s.name] = s.is_dword ? ks::seed_dword(s.name, s.dword).data : ks::seed_string(s.name, s.text).data;
    return out;
  };
  const auto described = [](const std::vector<ks::SeedValue>& seeds) {
    std::map<std::string, std::vector<uint8_t>> out;
    for (const auto& s : seeds) out[s.name] = s.data;
    return out;
  };
  int checked = 0;
  for (const auto& e : fs::directory_iterator(kBin + "/boards")) {
    for (const auto& b : ks::host::read_descriptions(e.path().string())) {
      if (b.driver == "vantra-testdrv") continue;  // the test board's driver ships no package
      SCOPED_TRACE(e.path().filename().string() + ": " + b.name);
      const auto p = packages.find(b.driver + ".so");
      ASSERT_NE(p, packages.end()) << "no package for " << b.driver;
      EXPECT_EQ(p->second.service, b.service);
      std::map<std::string, std::string> categories(p->second.media_categories.begin(), p->second.media_categories.end());
      for (const auto& c : b.mediaCategories) EXPECT_EQ(categories[guid_to_string(c.id)], c.name);
      EXPECT_EQ(values(p->second.service_values), described(b.serviceValues));
      EXPECT_EQ(values(p->second.hardware_values), described(b.hardwareValues));
      ++checked;
    }
  }
  EXPECT_GE(checked, 10);
}

TEST(DevHostModules, AMissingModuleIsADescriptionErrorNamingIt) {
  vantra::testing::TempHome home;
  ks::host::register_builtin();
  auto boards = ks::host::parse_descriptions("[board]\nmodel = testboard\ndriver = nodriver\n");
  ks::host::Host host;
  try {
    host.start(boards, {false, 0, kBin});
    ADD_FAILURE() << "started without a driver";
  } catch (const ks::host::DescriptionError& e) {
    EXPECT_NE(std::string(e.what()).find("unknown driver \"nodriver\" (no " + kBin + "/nodriver.so)"),
              std::string::npos)
        << e.what();
  }
  // Without a driver folder only registered drivers count.
  ks::host::Host other;
  EXPECT_THROW(other.start(ks::host::parse_descriptions("[board]\nmodel = testboard\ndriver = vantra-testdrv\n"),
                           {false, 0, ""}),
               ks::host::DescriptionError);
}

TEST(DevHostModules, ProgramListsTheDefaultBoard) {
  vantra::testing::TempHome home;
  FILE* p = popen((kBin + "/vantra-devhost --list --no-pacing").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  EXPECT_EQ(pclose(p), 0) << out;
  for (const char* s : {"Board: VantraHDTV DVB-T (CX2388x)", "\"VantraHDTV, BDA Tuner1\"",
                        "\"VantraHDTV, Transport Stream Capture1\"", "\"VantraHDTV, NTSC/ATSC WDM TvTuner\""})
    EXPECT_NE(out.find(s), std::string::npos) << s << "\n" << out;
}

}  // namespace

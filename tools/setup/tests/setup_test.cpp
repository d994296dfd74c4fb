// The installer's round trip on a small build made of real build outputs: install then
// uninstall leaves VANTRA_HOME's files (registry database and run folder aside) and a sorted
// REGEDIT4 export of HKLM and HKCU as they were; what programs wrote after the install stays
// and is listed; a manifest naming places outside the program folder is refused without
// removing anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "registry/reg_key.h"
#include "registry/regfile.h"
#include "setup/setup.h"
#include "vantra/devhost.h"
#include "vantra/testing.h"

namespace fs = std::filesystem;
using vantra::registry::RegKey;
using vantra::testing::shell_quote;

namespace {

const fs::path kBuild = VANTRA_BUILD_DIR;

// Every file and folder below `home` with its contents ("<dir>" for folders), the registry
// database and the run folder aside.
std::map<std::string, std::string> Tree(const fs::path& home) {
  std::map<std::string, std::string> t;
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), home).string();
    if (rel == "run" || rel.rfind("registry.db", 0) == 0) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory() && !it->is_symlink()) {
      t[rel] = "<dir>";
    } else {
      auto bytes = vantra::testing::read_file(it->path());
      t[rel] = std::string(bytes.begin(), bytes.end());
    }
  }
  return t;
}

// HKLM and HKCU exported as REGEDIT4 text, lines sorted.
std::string SortedExport() {
  std::vector<std::string> lines;
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    std::string text;
    LONG rc = vantra::registry::ExportRegText(root, "", text);
    if (rc == ERROR_FILE_NOT_FOUND) continue;
    EXPECT_EQ(rc, ERROR_SUCCESS);
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  std::sort(lines.begin(), lines.end());
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

std::vector<std::string> Tuners();  // below

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A build of the registration program, the handle library, a board, two plug-ins and a
    // test fixture that must not be installed.
    const fs::path b = build_.path();
    fs::create_directories(b / "bin" / "boards");
    fs::create_directories(b / "lib");
    fs::create_directories(b / "plugins");
    fs::create_directories(b / "test-plugins");
    fs::copy_file(kBuild / "bin" / "vantra-register", b / "bin" / "vantra-register");
    fs::copy_file(kBuild / "bin" / "boards" / "default.board", b / "bin" / "boards" / "default.board");
    fs::copy_file(kBuild / "lib" / "libvantra_win_objects.so", b / "lib" / "libvantra_win_objects.so");
    for (const char* p : {"OskaStreamAnalyzer.so", "VelmoDescramble.so"}) {
      fs::copy_file(kBuild / "plugins" / p, b / "plugins" / p);
      plugins_.push_back(p);
    }
    fs::copy_file(kBuild / "test-plugins" / "VantraComTest.so", b / "plugins" / "VantraComTest.so");
    fs::copy_file(kBuild / "test-plugins" / "VantraComTest.so", b / "test-plugins" / "VantraComTest.so");
    // One board driver whose device is not present yet: Drivinst makes a root device for it.
    fs::copy_file(kBuild / "bin" / "Drivinst", b / "bin" / "Drivinst");
    List("tv.inf");
    fs::create_directories(b / "bin" / "TV" / "X64");
    const std::string package = std::string("[Package]\nModule=tv.so\nService=tv\nHardwareID1=") + kHardwareId +
                                "\n[DriverData]\nBoards=dword:1\n";
    vantra::testing::write_file(b / "bin" / "TV" / "X64" / "tv.inf", std::vector<uint8_t>(package.begin(), package.end()));
    folder_ = home_.path() / "program";
  }

  void List(const std::string& inf) {
    const std::string text = std::string("[DEVICE]\nNUMBER=1\nNUMBER0=TV\n[TV.X64]\nDEVICENUMBER=1\nINFNUMBER=1\nINFFILE1=") +
                             inf + "\nHardwareID1=" + kHardwareId + "\n";
    vantra::testing::write_file(build_.path() / "bin" / "Drivinst.inf", std::vector<uint8_t>(text.begin(), text.end()));
  }
  static std::optional<DWORD> Welcome() {
    return RegKey(HKEY_CURRENT_USER, drivinst_setup_key, false).ReadDword("Welcome");
  }
  static constexpr const char* kHardwareId = "PCI\\VEN_14F1&DEV_8800&SUBSYS_D5001822";
  static constexpr const char* drivinst_setup_key = "SOFTWARE\\VELMO\\SETUP";

  int Setup(const std::string& args, std::string* out = nullptr) {
    std::string text;
    int rc = vantra::testing::run(shell_quote((kBuild / "bin" / "vantra-setup").string()) + " " + args + " 2>&1", &text);
    if (out) *out = text;
    return rc;
  }
  std::string InstallArgs() const { return "install --from " + shell_quote(build_.path().string()); }
  // The build's installer list and driver packages in the tree to install, and a device host
  // on `board` whose devices wait for their packages.
  void StartWaitingHost(vantra::testing::DeviceHost& host, const char* board) {
    const fs::path b = build_.path() / "bin";
    fs::copy_file(kBuild / "bin" / "Drivinst.inf", b / "Drivinst.inf", fs::copy_options::overwrite_existing);
    fs::copy(kBuild / "bin" / "drivers", b / "drivers", fs::copy_options::recursive);
    fs::copy_file(kBuild / "bin" / "RavoCoinstaller.so", b / "RavoCoinstaller.so");  // the USB stick package's
    ASSERT_TRUE(host.Start({"--installed-drivers", "--no-pacing", "--board", (kBuild / "bin" / "boards" / board).string()}));
    EXPECT_TRUE(Tuners().empty()) << "a driver started before its package was bound";
  }

  vantra::testing::TempHome home_;
  vantra::testing::TempDir build_;
  fs::path folder_;
  std::vector<std::string> plugins_;
};

TEST_F(SetupTest, InstallThenUninstallLeavesFilesAndRegistryAsBefore) {
  // What the user had: a viewer key with a setting and an old SetupDir, a file of their own.
  {
    RegKey data(HKEY_CURRENT_USER, setup::kViewerDataKey, true);
    ASSERT_TRUE(data.WriteString("Country", "61"));
    ASSERT_TRUE(data.WriteString("SetupDir", "/old/place"));
  }
  vantra::testing::write_file(home_.path() / "notes.txt", {'h', 'i'});
  const auto tree = Tree(home_.path());
  const auto reg = SortedExport();

  std::string out;
  ASSERT_EQ(Setup(InstallArgs(), &out), 0) << out;
  EXPECT_TRUE(fs::is_regular_file(folder_ / "bin" / "vantra-register"));
  EXPECT_TRUE(fs::is_regular_file(folder_ / "bin" / "boards" / "default.board"));
  EXPECT_TRUE(fs::is_regular_file(folder_ / "lib" / "libvantra_win_objects.so"));
  EXPECT_FALSE(fs::exists(folder_ / "plugins" / "VantraComTest.so")) << "a test fixture was installed";
  // The plug-ins are registered from the program folder.
  std::string list;
  ASSERT_EQ(vantra::testing::run(shell_quote((folder_ / "bin" / "vantra-register").string()) + " --list", &list), 0);
  for (const auto& p : plugins_) EXPECT_NE(list.find((folder_ / "plugins" / p).string()), std::string::npos) << p << "\n" << list;
  // The setup values the programs read to find each other.
  const std::string bin = (folder_ / "bin").string();
  EXPECT_EQ(RegKey(HKEY_CURRENT_USER, setup::kViewerDataKey, false).ReadString("SetupDir", ""), bin);
  EXPECT_EQ(RegKey(HKEY_CURRENT_USER, setup::kRemoteKey, false).ReadString("RemoteSetupDir", ""), bin);
  EXPECT_EQ(RegKey(HKEY_LOCAL_MACHINE, setup::kMachineKey, false).ReadString("SetupDir", ""), bin);
  // The board's driver: a root device bound to the package's copy in the driver store.
  EXPECT_EQ(Welcome(), 1u);
  EXPECT_NE(out.find("drivers: Drivinst exit 2, Welcome 1"), std::string::npos) << out;
  EXPECT_TRUE(fs::is_regular_file(home_.path() / "DriverStore" / "oem0.inf"));
  RegKey dev(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\ROOT\\VANTRA\\0000", false);
  ASSERT_TRUE(dev.IsOpen());
  EXPECT_EQ(dev.ReadMultiString("HardwareID"), std::vector<std::string>{kHardwareId});
  EXPECT_EQ(dev.ReadString("Service", ""), "tv");  // the install file's driver half
  EXPECT_EQ(RegKey(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\tv", false).ReadString("ImagePath", ""), "tv.so");
  // A second install over the first is refused and changes nothing.
  const auto installed = Tree(home_.path());
  EXPECT_EQ(Setup(InstallArgs(), &out), 1) << out;
  EXPECT_NE(out.find("already"), std::string::npos) << out;
  EXPECT_EQ(Tree(home_.path()), installed);

  ASSERT_EQ(Setup("uninstall", &out), 0) << out;
  EXPECT_NE(out.find("drivers: Drivinst /r exit 2, Welcome 1"), std::string::npos) << out;
  EXPECT_EQ(out.find("kept:"), std::string::npos) << out;
  EXPECT_EQ(Tree(home_.path()), tree);
  EXPECT_EQ(SortedExport(), reg);
  // Nothing is left to uninstall.
  EXPECT_EQ(Setup("uninstall", &out), 1) << out;
}

// The names of the filters of a category the running device host serves; by default its BDA
// tuners.
std::vector<std::string> Tuners(const GUID& category) {
  ks::remote::Client c;
  std::vector<std::string> names;
  if (!c.connect()) return names;
  for (const auto& d : c.list(category)) names.push_back(d.friendlyName);
  return names;
}
std::vector<std::string> Tuners() { return Tuners(guid("71985F48-1CA1-11D3-9CC8-00C04F7971E0")); }

// The suite's own drivers: with the device host up and the default board's device waiting for
// its driver, the install's Drivinst binds the board's package from the build's list and
// install files and the host starts the driver; the uninstall takes it down again.
TEST_F(SetupTest, TheHostStartsTheBoardsDriverOnceTheInstallBindsIt) {
  vantra::testing::DeviceHost host;
  ASSERT_NO_FATAL_FAILURE(StartWaitingHost(host, "default.board"));

  std::string out;
  ASSERT_EQ(Setup(InstallArgs(), &out), 0) << out;
  EXPECT_EQ(Welcome(), 1u);
  EXPECT_EQ(Tuners(), std::vector<std::string>{"VantraHDTV, BDA Tuner1"});
  const std::string device = "SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_14F1&DEV_8800&SUBSYS_88115654&REV_05\\0";
  EXPECT_EQ(RegKey(HKEY_LOCAL_MACHINE, device, false).ReadString("Service", ""), "osk88avs");

  ASSERT_EQ(Setup("uninstall", &out), 0) << out;
  EXPECT_NE(out.find("drivers: Drivinst /r exit 2, Welcome 1"), std::string::npos) << out;
  EXPECT_TRUE(Tuners().empty()) << "the uninstalled driver still serves its device";
  EXPECT_FALSE(RegKey(HKEY_LOCAL_MACHINE).KeyExists("SYSTEM\\CurrentControlSet\\Services\\osk88avs"));
  const int status = host.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the host did not end clean: " << status;
}

// The FX2 stick through the installer: the host shows the cold stick waiting; the install's
// Drivinst binds the package to it, the stick comes back warm, Drivinst binds the same package
// to the warm id, and the host starts pellwick with the children its package names. The
// uninstall takes the stick's drivers down again.
TEST_F(SetupTest, TheInstallBindsTheStickColdThenWarmAndItsChildrenStart) {
  vantra::testing::DeviceHost host;
  ASSERT_NO_FATAL_FAILURE(StartWaitingHost(host, "pellwick.board"));

  std::string out;
  ASSERT_EQ(Setup(InstallArgs(), &out), 0) << out;
  EXPECT_EQ(Welcome(), 1u);
  EXPECT_EQ(Tuners(), std::vector<std::string>{"Pellwick, BDA Tuner"});
  for (const char* device : {"USB\\VID_1B3F&PID_DB00\\0", "USB\\VID_1B3F&PID_DB01\\0"})
    EXPECT_EQ(RegKey(HKEY_LOCAL_MACHINE, std::string("SYSTEM\\CurrentControlSet\\Enum\\") + device, false).ReadString("Service", ""),
              "pellwick")
        << device;

  ASSERT_EQ(Setup("uninstall", &out), 0) << out;
  EXPECT_TRUE(Tuners().empty()) << "the uninstalled driver still serves its device";
  EXPECT_FALSE(RegKey(HKEY_LOCAL_MACHINE).KeyExists("SYSTEM\\CurrentControlSet\\Services\\pellwick"));
  const int status = host.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the host did not end clean: " << status;
}

// The T-DMB card through the installer: only its video function waits for a package; the
// install's Drivinst binds it, its driver presents the tuner child, and the card's digital
// function and that child are bound to their own packages too. The uninstall takes the
// video function's driver and its tuner child down again.
TEST_F(SetupTest, TheInstallBindsTheTdmbCardsThreeFunctions) {
  vantra::testing::DeviceHost host;
  ASSERT_NO_FATAL_FAILURE(StartWaitingHost(host, "tdmb.board"));
  constexpr GUID tv_tuners = guid("A799A800-A46D-11D0-A18C-00A02401DCD4");
  EXPECT_TRUE(Tuners(tv_tuners).empty()) << "the tuner child came before its parent's package was bound";

  std::string out;
  ASSERT_EQ(Setup(InstallArgs(), &out), 0) << out;
  EXPECT_EQ(Welcome(), 1u) << out;
  EXPECT_EQ(RegKey(HKEY_CURRENT_USER, std::string(drivinst_setup_key) + "\\TDMB", false).ReadDword("Welcome"), 1u);
  EXPECT_EQ(Tuners(tv_tuners), std::vector<std::string>{"VantraHDTV, NTSC/ATSC WDM TvTuner"});
  const std::pair<const char*, const char*> bound[] = {
      {"PCI\\VEN_109E&DEV_036E&SUBSYS_036E5654&REV_11\\0", "OskaVcap"},
      {"PCI\\VEN_109E&DEV_0878&SUBSYS_036E5654&REV_11\\0", "oskatcap"},
      {"OSKAVCAP\\TUNER\\0", "oskatune"}};
  for (const auto& [device, service] : bound) {
    RegKey dev(HKEY_LOCAL_MACHINE, std::string("SYSTEM\\CurrentControlSet\\Enum\\") + device, false);
    EXPECT_EQ(dev.ReadString("Service", ""), service) << device;
    const std::string driver = dev.ReadString("Driver", "");
    EXPECT_EQ(RegKey(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Class\\" + driver, false)
                  .ReadString("InfPath", "")
                  .rfind("oem", 0),
              0u)
        << device << " is not bound to a copy in the driver store";
  }

  ASSERT_EQ(Setup("uninstall", &out), 0) << out;
  EXPECT_TRUE(Tuners(tv_tuners).empty()) << "the uninstalled driver still serves its device";
  for (const char* service : {"OskaVcap", "oskatcap", "oskatune"})
    EXPECT_FALSE(RegKey(HKEY_LOCAL_MACHINE).KeyExists(std::string("SYSTEM\\CurrentControlSet\\Services\\") + service))
        << service;
  const int status = host.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the host did not end clean: " << status;
}

TEST_F(SetupTest, WhatProgramsWroteAfterTheInstallStaysAndIsListed) {
  const auto reg = SortedExport();
  std::string out;
  ASSERT_EQ(Setup(InstallArgs() + " --prefix " + shell_quote(folder_.string()), &out), 0) << out;
  // The viewer's settings in the key the installer made, its settings export beside it.
  ASSERT_TRUE(RegKey(HKEY_CURRENT_USER, setup::kViewerDataKey, true).WriteString("RecordPath", "/rec"));
  vantra::testing::write_file(folder_ / "bin" / "config.reg", {'R'});
  // A listed file that cannot be removed (a folder with something in it stands in its
  // place): the uninstall fails and keeps its manifest for another try.
  const fs::path lib = folder_ / "lib" / "libvantra_win_objects.so";
  fs::rename(lib, folder_ / "lib.saved");
  fs::create_directories(lib);
  vantra::testing::write_file(lib / "x", {'x'});
  EXPECT_EQ(Setup("uninstall --prefix " + shell_quote(folder_.string()), &out), 1) << out;
  EXPECT_TRUE(fs::exists(folder_ / setup::kManifestName)) << out;
  fs::remove_all(lib);
  fs::rename(folder_ / "lib.saved", lib);
  // The same folder named with a trailing separator.
  ASSERT_EQ(Setup("uninstall --prefix " + shell_quote(folder_.string() + "/"), &out), 0) << out;
  EXPECT_NE(out.find("kept: HKCU\\" + std::string(setup::kViewerDataKey) + " \"RecordPath\""), std::string::npos) << out;
  EXPECT_NE(out.find("kept: " + (folder_ / "bin" / "config.reg").string()), std::string::npos) << out;
  RegKey data(HKEY_CURRENT_USER, setup::kViewerDataKey, false);
  ASSERT_TRUE(data.IsOpen());
  EXPECT_EQ(data.GetValueNames(), std::vector<std::string>{"RecordPath"});
  EXPECT_FALSE(RegKey(HKEY_CURRENT_USER, setup::kRemoteKey, false).IsOpen());
  // Only the program's own file and the folders that hold it are left.
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(folder_)) left.push_back(fs::relative(e.path(), folder_).string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"bin", "bin/config.reg"}));
  // Without the program's writes the registry is as before.
  data.CloseKey();
  ASSERT_TRUE(RegKey(HKEY_CURRENT_USER).DeleteKey(setup::kViewerDataKey));
  for (const char* k : {"Software\\Velmo\\OskaHDTV", "Software\\Velmo", "Software"}) {
    RegKey p(HKEY_CURRENT_USER, k, false);
    if (p.IsOpen() && !p.HasSubKeys() && p.GetValueNames().empty()) {
      p.CloseKey();
      RegKey(HKEY_CURRENT_USER).DeleteKey(k);
    }
  }
  EXPECT_EQ(SortedExport(), reg);
}

TEST_F(SetupTest, FailedInstallUndoesItselfAndBadSourcesAreRefused) {
  const auto tree = Tree(home_.path());
  const auto reg = SortedExport();
  std::string out;
  // Not a build.
  EXPECT_EQ(Setup("install --from " + shell_quote(home_.path().string()), &out), 1) << out;
  // A file already in the program folder is someone else's: refused, everything undone.
  fs::create_directories(folder_ / "plugins");
  vantra::testing::write_file(folder_ / "plugins" / "VelmoDescramble.so", {'x'});
  const auto with_file = Tree(home_.path());
  EXPECT_EQ(Setup(InstallArgs(), &out), 1) << out;
  EXPECT_NE(out.find("not overwritten"), std::string::npos) << out;
  EXPECT_EQ(Tree(home_.path()), with_file);
  EXPECT_EQ(SortedExport(), reg);
  fs::remove_all(folder_);
  EXPECT_EQ(Tree(home_.path()), tree);
  // A driver that cannot be installed (its install file is missing) fails the install, which
  // takes back the copies, the registration and the driver's keys.
  List("missing.inf");
  EXPECT_EQ(Setup(InstallArgs(), &out), 1) << out;
  EXPECT_NE(out.find("Welcome 2"), std::string::npos) << out;
  EXPECT_EQ(Tree(home_.path()), tree);
  EXPECT_EQ(SortedExport(), reg);
  // Usage errors.
  for (const char* args : {"", "remove", "install --from", "uninstall --from x", "install --bogus x"})
    EXPECT_EQ(Setup(args, &out), 2) << args;
}

TEST_F(SetupTest, UninstallRefusesABadManifestAndRemovesNothing) {
  const std::string head = "vantra-setup manifest 1\nfolder\t" + folder_.string() + "\n";
  // On disk: a manifest that would remove the user's file is refused as a whole.
  fs::create_directories(folder_ / "bin");
  vantra::testing::write_file(folder_ / "bin" / "a", {'a'});
  vantra::testing::write_file(home_.path() / "notes.txt", {'n'});
  const std::string text = head + "file\tbin/a\nfile\tbin/../../notes.txt\n";
  vantra::testing::write_file(folder_ / setup::kManifestName, std::vector<uint8_t>(text.begin(), text.end()));
  const auto tree = Tree(home_.path());
  std::string out;
  EXPECT_EQ(Setup("uninstall", &out), 1) << out;
  EXPECT_NE(out.find("would leave the program folder"), std::string::npos) << out;
  EXPECT_EQ(Tree(home_.path()), tree);
  // A manifest moved from another folder is refused too.
  const std::string moved = "vantra-setup manifest 1\nfolder\t/elsewhere\nfile\tbin/a\n";
  vantra::testing::write_file(folder_ / setup::kManifestName, std::vector<uint8_t>(moved.begin(), moved.end()));
  EXPECT_EQ(Setup("uninstall", &out), 1) << out;
  EXPECT_TRUE(fs::exists(folder_ / "bin" / "a"));
}

}  // namespace

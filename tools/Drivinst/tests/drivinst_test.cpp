// The driver installer against a stand-in device manager: the command lines, the list
// file's counts and folders, "Silent", the exit codes and every "Welcome", the removal of
// exactly what a package installed, and list entries that would reach outside it.
#include <gtest/gtest.h>

#include <fstream>

#include "drivinst/drivinst.h"
#include "drivinst/ini.h"
#include "drivinst/registry_devices.h"
#include "registry/reg_key.h"
#include "vantra/testing.h"

using namespace drivinst;
using vantra::registry::RegKey;

namespace {

struct FakeDevices : IDeviceManager {
  std::vector<std::vector<std::string>> present;
  std::vector<std::pair<std::string, std::string>> updates, roots;  // id, INF path
  std::vector<std::string> removed;
  bool update_ok = true, root_ok = true;
  std::vector<std::vector<std::string>> PresentDevices() override { return present; }
  bool Refresh() override { return true; }
  bool UpdateDriver(const std::string& id, const std::filesystem::path& inf, bool* reboot, std::string* error) override {
    updates.emplace_back(id, inf.string());
    *reboot = false;
    bool found = false;
    for (const auto& d : present) found |= std::find(d.begin(), d.end(), id) != d.end();
    if (!found || !update_ok) *error = "no device";
    return found && update_ok;
  }
  bool CreateRootDevice(const std::string& id, const std::filesystem::path& inf, std::string* error) override {
    roots.emplace_back(id, inf.string());
    if (!root_ok) *error = "refused";
    return root_ok;
  }
  bool RemoveDevices(const std::string& id) override {
    removed.push_back(id);
    return true;
  }
};

constexpr const char* kId1 = "PCI\\VEN_14F1&DEV_8800&SUBSYS_D5001822";
constexpr const char* kId2 = "PCI\\VEN_14F1&DEV_8802&SUBSYS_D5001822";
constexpr const char* kId3 = "PCI\\VEN_14F1&DEV_8811&SUBSYS_D5001822";

class Drivinst : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(store_); }
  void List(const std::string& text) { std::ofstream(dir_ / kListFileName) << text; }
  int Run(const std::string& cmd, int index = 6) {
    output_.clear();
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    Options o;
    o.program_folder = dir_.path();
    o.store_folder = store_;
    o.version_index = index;
    o.x64 = true;
    o.out = out;
    o.confirm = [this](const std::string& text, const std::string&) {
      asked_.push_back(text);
      return answer_;
    };
    const int rc = Installer(devices_, o).Run(cmd);
    std::fclose(out);
    output_.assign(buffer, size);
    std::free(buffer);
    return rc;
  }
  static std::optional<DWORD> Welcome(const std::string& device = "") {
    RegKey k(HKEY_CURRENT_USER);
    if (!k.OpenKey(std::string(kSetupKey) + (device.empty() ? "" : "\\" + device), false, KEY_READ)) return std::nullopt;
    return k.ReadDword("Welcome");
  }

  vantra::testing::TempHome home_;
  vantra::testing::TempDir dir_;
  std::filesystem::path store_ = dir_ / "store";
  FakeDevices devices_;
  std::vector<std::string> asked_;
  bool answer_ = true;
  std::string output_;
};

const std::string kThreeIdsOneInf = std::string(R"([DEVICE]
NUMBER=1
NUMBER0=TV
[TV.X64]
DEVICENUMBER=3
INFNUMBER=1
INFFILE1=cx88.inf
HardwareID1=)") + kId1 + "\nHardwareID2=" + kId2 + "\nHardwareID3=" + kId3 + "\n";

TEST_F(Drivinst, CommandLinesAndInstallCases) {
  List(kThreeIdsOneInf);
  devices_.present = {{kId1, "PCI\\VEN_14F1&DEV_8800"}, {kId2}};
  const struct {
    const char* cmd;
    int index;
    int exit;
    std::optional<DWORD> overall, device;
    size_t updates, roots;
  } cases[] = {
      {"/s", 6, 0, std::nullopt, std::nullopt, 0, 0},
      {"/S", 6, 0, std::nullopt, std::nullopt, 0, 0},
      {"/s now", 6, 2, 1, 1, 3, 1},  // not "/s": an installation; kId3 lands on a root device
      {"", 6, 2, 1, 1, 3, 1},
      {"", 5, 2, 1, 1, 1, 0},  // 5.2: HardwareID1 only
      {"", 2, 4, 2, 2, 0, 0},  // 2000: not supported, marked failed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.cmd + "' index " + std::to_string(c.index));
    RegKey(HKEY_CURRENT_USER).DeleteKey(kSetupKey);
    devices_.updates.clear();
    devices_.roots.clear();
    EXPECT_EQ(Run(c.cmd, c.index), c.exit);
    EXPECT_EQ(Welcome(), c.overall);
    EXPECT_EQ(Welcome("TV"), c.device);
    EXPECT_EQ(devices_.updates.size(), c.updates);
    EXPECT_EQ(devices_.roots.size(), c.roots);
    for (const auto& u : devices_.updates) EXPECT_EQ(u.second, (dir_ / "TV" / "X64" / "cx88.inf").string());  // INFFILE1 for all
    if (c.updates) {
      EXPECT_NE(output_.find("Compare device ID: [" + std::string(kId1) + "]\n"), std::string::npos);
      EXPECT_NE(output_.find("Driver Installed successfully.\n"), std::string::npos);
    }
  }
}

TEST_F(Drivinst, FoldersCountsSilentAndFailures) {
  devices_.present = {{kId1}};
  std::filesystem::create_directories(dir_ / "Drivers");
  const std::string one = std::string("[DEVICE]\nNUMBER=2\nNUMBER0=A\nNUMBER1=\n[A.X64]\nDEVICENUMBER=1\nINFNUMBER=1\nINFFILE1=a.inf\nHardwareID1=") + kId1 + "\n";
  // DRVFOLDER present below the program folder, or not.
  List(one + "DRVFOLDER=Drivers\n");
  EXPECT_EQ(Run(""), 2);
  EXPECT_EQ(devices_.updates.back().second, (dir_ / "Drivers" / "X64" / "a.inf").string());
  List(one + "DRVFOLDER=Missing\n");
  EXPECT_EQ(Run(""), 2);
  EXPECT_EQ(devices_.updates.back().second, (dir_ / "A" / "X64" / "a.inf").string());

  // DEVICENUMBER 0: marked done, nothing installed.
  devices_.updates.clear();
  List("[DEVICE]\nNUMBER=1\nNUMBER0=A\n[A.X64]\nDEVICENUMBER=0\n");
  EXPECT_EQ(Run(""), 2);
  EXPECT_EQ(Welcome("A"), 1u);
  EXPECT_TRUE(devices_.updates.empty());

  // "Silent" 1: Yes installs, No leaves the device's key as it was.
  List(one);
  RegKey setup(HKEY_CURRENT_USER, kSetupKey, true);
  setup.WriteDword("Silent", 1);
  RegKey(HKEY_CURRENT_USER, std::string(kSetupKey) + "\\A", true).WriteDword("Welcome", 7);
  answer_ = false;
  EXPECT_EQ(Run(""), 2);
  EXPECT_EQ(asked_, std::vector<std::string>{"A"});
  EXPECT_EQ(Welcome("A"), 7u);
  answer_ = true;
  EXPECT_EQ(Run(""), 2);
  EXPECT_EQ(Welcome("A"), 1u);
  setup.DeleteValue("Silent");

  // A failing id: the device fails, the overall status is 2, the exit code 4.
  devices_.update_ok = devices_.root_ok = false;
  EXPECT_EQ(Run(""), 4);
  EXPECT_EQ(Welcome("A"), 2u);
  EXPECT_EQ(Welcome(), 2u);
  EXPECT_NE(output_.find("UpdateDriver ERROR FAILURE: no device\n"), std::string::npos);
  devices_.update_ok = devices_.root_ok = true;

  // Entries that would leave the driver folder or the status key are refused.
  List(std::string("[DEVICE]\nNUMBER=2\nNUMBER0=..\nNUMBER1=B\n[B.X64]\nDEVICENUMBER=1\nINFNUMBER=1\nINFFILE1=../../evil.inf\nHardwareID1=") + kId1 + "\n");
  devices_.updates.clear();
  EXPECT_EQ(Run(""), 6);
  EXPECT_TRUE(devices_.updates.empty());
  EXPECT_EQ(Welcome("B"), 2u);

  // No list file: nothing listed, overall 2.
  std::filesystem::remove(dir_ / kListFileName);
  EXPECT_EQ(Run(""), 2);
  EXPECT_EQ(Welcome(), 2u);
}

TEST_F(Drivinst, RemovalDeletesOnlyWhatThePackageInstalled) {
  // Two instances of the listed device with their class keys and an oem copy in the store;
  // another device, another class key and another package's file that must stay.
  const std::string enum_key = std::string("SYSTEM\\CurrentControlSet\\Enum\\") + kId1 + "&REV_05";
  const std::string cls = "{4d36e96c-e325-11ce-bfc1-08002be10318}";
  for (int i = 0; i < 2; ++i) {
    RegKey inst(HKEY_LOCAL_MACHINE, enum_key + "\\" + std::to_string(i), true);
    inst.WriteString("Driver", cls + "\\000" + std::to_string(i));
    inst.WriteString("Service", "cx88");
    RegKey(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Class\\" + cls + "\\000" + std::to_string(i), true)
        .WriteString("InfPath", "oem3.inf");
  }
  RegKey(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Class\\" + cls + "\\0009", true).WriteString("InfPath", "other.inf");
  RegKey(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_1111&DEV_2222\\0", true).WriteString("Driver", "x");
  RegKey(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\cx88", true).WriteDword("Start", 3);
  RegKey(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\cx88old", true).WriteDword("Start", 3);
  for (const char* f : {"oem3.inf", "oem3.PNF", "cx88.PNF", "oem4.inf", "other.inf", "extra.sys"})
    std::ofstream(store_ / f) << (std::string(f) == "oem4.inf" ? "id VANTRA_CX88 here" : "x");

  const std::string base = std::string("[DEVICE]\nNUMBER=1\nNUMBER0=TV\n[TV.X64]\nDEVICENUMBER=1\nINFNUMBER=1\nINFFILE1=cx88.inf\n"
                                       "HardwareID1=") + kId1 + "\nSERVICENAME1=cx88old\nDEVICEID=VANTRA_CX88\n" +
                           "[Win2000_Other]\nNumber=1\nOther1=extra.sys\n";
  // SERVICEINFO 0: no service key is deleted.
  List(base + "[TV.X64]\nSERVICEINFO=0\n");
  EXPECT_EQ(Run("/U"), 2);
  EXPECT_EQ(Welcome(), 1u);
  EXPECT_EQ(Welcome("TV"), 1u);
  EXPECT_EQ(devices_.removed, std::vector<std::string>{kId1});
  RegKey hklm(HKEY_LOCAL_MACHINE);
  EXPECT_FALSE(hklm.KeyExists(enum_key));
  EXPECT_FALSE(hklm.KeyExists("SYSTEM\\CurrentControlSet\\Control\\Class\\" + cls + "\\0000"));
  EXPECT_FALSE(hklm.KeyExists("SYSTEM\\CurrentControlSet\\Control\\Class\\" + cls + "\\0001"));
  EXPECT_TRUE(hklm.KeyExists("SYSTEM\\CurrentControlSet\\Control\\Class\\" + cls + "\\0009"));
  EXPECT_TRUE(hklm.KeyExists("SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_1111&DEV_2222"));
  EXPECT_TRUE(hklm.KeyExists("SYSTEM\\CurrentControlSet\\Services\\cx88"));
  EXPECT_TRUE(hklm.KeyExists("SYSTEM\\CurrentControlSet\\Services\\cx88old"));
  for (const char* gone : {"oem3.inf", "oem3.PNF", "cx88.PNF", "oem4.inf", "extra.sys"})
    EXPECT_FALSE(std::filesystem::exists(store_ / gone)) << gone;
  EXPECT_TRUE(std::filesystem::exists(store_ / "other.inf"));

  // SERVICEINFO 1: the listed service goes, since no device names it any more.
  List(std::string("[DEVICE]\nNUMBER=1\nNUMBER0=TV\n[TV.X64]\nDEVICENUMBER=1\nSERVICEINFO=1\nHardwareID1=") + kId1 +
       "\nSERVICENAME1=cx88old\n");
  EXPECT_EQ(Run("/r"), 2);
  EXPECT_FALSE(hklm.KeyExists("SYSTEM\\CurrentControlSet\\Services\\cx88old"));
  EXPECT_TRUE(hklm.KeyExists("SYSTEM\\CurrentControlSet\\Services\\cx88"));

  // An id that names a whole bus, or a file outside the store: refused, reported as failed.
  List("[DEVICE]\nNUMBER=1\nNUMBER0=TV\n[TV.X64]\nDEVICENUMBER=1\nHardwareID1=PCI\n[Win2000_Other]\nNumber=1\nOther1=../x\n");
  EXPECT_EQ(Run("/r"), 4);
  EXPECT_EQ(Welcome("TV"), 2u);
  EXPECT_EQ(Welcome(), 2u);
  EXPECT_TRUE(hklm.KeyExists("SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_1111&DEV_2222"));
}

// The suite's device manager on the registry: a device the host's install role wrote gets the
// package bound and its install file copied into the store; an id no device has gets a root
// device; the removal then takes all of it away again.
TEST(DrivinstRegistryDevices, InstallBindsAndRemovalUndoes) {
  vantra::testing::TempHome home;
  vantra::testing::TempDir dir;
  const std::string present = std::string("SYSTEM\\CurrentControlSet\\Enum\\") + kId1 + "\\0";
  RegKey(HKEY_LOCAL_MACHINE, present, true).WriteString("Service", "cx88");
  std::filesystem::create_directories(dir / "TV" / "X64");
  std::ofstream(dir / "TV" / "X64" / "cx88.inf") << "[Version]\n";
  std::ofstream(dir / kListFileName) << "[DEVICE]\nNUMBER=1\nNUMBER0=TV\n[TV.X64]\nDEVICENUMBER=2\nINFNUMBER=1\n"
                                        "INFFILE1=cx88.inf\nHardwareID1=" << kId1 << "\nHardwareID2=" << kId3 << "\n";
  Options o;
  o.program_folder = dir.path();
  o.store_folder = dir / "store";
  std::FILE* null = std::fopen("/dev/null", "w");
  o.out = null;
  RegistryDevices devices(o.store_folder);
  EXPECT_EQ(Installer(devices, o).Run(""), 2);
  RegKey hklm(HKEY_LOCAL_MACHINE);
  const std::string driver = RegKey(HKEY_LOCAL_MACHINE, present, false).ReadString("Driver", "");
  ASSERT_FALSE(driver.empty());
  EXPECT_EQ(RegKey(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Class\\" + driver, false).ReadString("InfPath", ""),
            "oem0.inf");
  EXPECT_TRUE(std::filesystem::exists(o.store_folder / "oem0.inf"));
  EXPECT_TRUE(std::filesystem::exists(o.store_folder / "oem1.inf"));  // the root device's copy
  EXPECT_TRUE(hklm.KeyExists("SYSTEM\\CurrentControlSet\\Enum\\ROOT\\VANTRA\\0000"));
  EXPECT_EQ(devices.PresentDevices().size(), 2u);

  EXPECT_EQ(Installer(devices, o).Run("/r"), 2);
  EXPECT_FALSE(hklm.KeyExists(present));
  EXPECT_FALSE(hklm.KeyExists("SYSTEM\\CurrentControlSet\\Control\\Class\\" + driver));
  EXPECT_FALSE(std::filesystem::exists(o.store_folder / "oem0.inf"));
  EXPECT_FALSE(std::filesystem::exists(o.store_folder / "oem1.inf"));  // the root device's copy goes with it
  EXPECT_FALSE(hklm.KeyExists("SYSTEM\\CurrentControlSet\\Enum\\ROOT\\VANTRA\\0000"));  // uninstalled by its id
  std::fclose(null);
}

TEST(DrivinstVersions, IndexAndPlatformFolder) {
  const struct {
    DWORD code;
    int index;
    const char* x64_folder;
    const char* x86_folder;
  } cases[] = {{0x980, 0, "Win98_ME", "Win98_ME"}, {0x990, 1, "Win98_ME", "Win98_ME"}, {0x2000, 2, "X64", "X86"},
               {0x2002, 3, "X64", "X86"},          {0x200264, 5, "X64", "X86"},          {0x200600, 6, "X64", "X86"},
               {0x950, 8, "Reserved", "Reserved"}};
  for (const auto& c : cases) {
    EXPECT_EQ(VersionIndexOfCode(c.code), c.index) << std::hex << c.code;
    EXPECT_EQ(PlatformFolder(c.index, true), c.x64_folder);
    EXPECT_EQ(PlatformFolder(c.index, false), c.x86_folder);
  }
  EXPECT_EQ(ClassifyWindowsVersion(6, 2), 7);
  EXPECT_EQ(ClassifyWindowsVersion(10, 0), 8);
}

TEST(DrivinstIni, ReadsAsTheProfileCallsDo) {
  const auto ini = IniFile::Parse(
      "; comment\n[Device]\r\nNumber = 12abc\nname=\"quoted\"\nNAME=second\nneg=-7\nbig=99999999999\nnone=x\n"
      "long=" + std::string(400, 'v') + "\nno equals line\n[other\nkey=in other?\n");
  EXPECT_EQ(ini.Int("DEVICE", "number", 5), 12);
  EXPECT_EQ(ini.Int("device", "missing", 5), 5);
  EXPECT_EQ(ini.Int("device", "none", 5), 0);
  EXPECT_EQ(ini.Int("device", "neg"), -7);
  EXPECT_EQ(ini.Int("device", "big"), INT32_MAX);
  EXPECT_EQ(ini.String("device", "name"), "quoted");  // the first of repeated keys
  EXPECT_EQ(ini.String("device", "long").size(), kMaxValueChars);
  EXPECT_EQ(ini.String("device", "key", "-"), "in other?");  // an unclosed section line is passed over
  vantra::testing::TempDir dir;
  std::ofstream(dir / "big.inf") << std::string(kMaxIniBytes + 1, ';');
  std::string error;
  EXPECT_FALSE(IniFile::Load(dir / "big.inf", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(IniFile::Load(dir / "missing.inf"));
}

}  // namespace

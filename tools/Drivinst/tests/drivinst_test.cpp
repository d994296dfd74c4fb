// The driver installer against a stand-in device manager: the command lines, the list
// file's counts and folders, "Silent", the exit codes and every "Welcome", the removal of
// exactly what a package installed, and list entries that would reach outside it.
#include <gtest/gtest.h>

#include <fstream>

#include "drivinst/drivinst.h"
#include "drvpackage/ini.h"
#include "drvpackage/package.h"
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

// A package's install file as the suite's drivers ship it.
const std::string kPackage = std::string(R"(; the board's driver half
[Package]
Module=OskaHdtv2.so
Service=OskaHdtv2
LowerFilters=VantraFilter
CoInstaller=RavoCoinstaller.so
HardwareID1=)") + kId1 + "\nHardwareID2=" + kId3 + R"(
[DriverData]
TunerType=dword:0x2B
Boards=dword:3
Country=string:USA
XBarPin1\PinType=dword:2
[Service]
DriverMode=dword:2
[Hardware]
DemoType=dword:1
[MediaCategories]
{9DA02733-7910-40F2-95DD-0441676C9A9B}=Audio Out
)";
constexpr const char* kCategory =
    "SYSTEM\\CurrentControlSet\\Control\\MediaCategories\\{9DA02733-7910-40F2-95DD-0441676C9A9B}";

// Python's own INI reader, printing "section|key|value" lines of the files it is given.
constexpr const char* kConfigParser =
    "import configparser, sys\n"
    "for f in sys.argv[1:]:\n"
    "    c = configparser.ConfigParser(interpolation=None, delimiters=('=',), comment_prefixes=(';',), strict=False)\n"
    "    c.optionxform = str\n"
    "    c.read(f)\n"
    "    for s in c.sections():\n"
    "        for k, v in c[s].items(): print(s + '|' + k + '|' + v)\n";

// The registry value as the sqlite3 program reads it from the registry store: hex of its data.
std::string StoredValue(const std::string& key, const std::string& name) {
  const std::string sql =
      "WITH RECURSIVE p(id, path) AS (SELECT id, name FROM keys WHERE parent = 0 UNION ALL "
      "SELECT k.id, p.path || '\\' || k.name FROM keys k JOIN p ON k.parent = p.id) "
      "SELECT hex(v.data) FROM p JOIN vals v ON v.key = p.id WHERE p.path = '" + key +
      "' COLLATE NOCASE AND v.name = '" + name + "' COLLATE NOCASE;";
  std::string out;
  vantra::testing::run("sqlite3 " + vantra::testing::shell_quote((std::filesystem::path(std::getenv("VANTRA_HOME")) / "registry.db").string()) +
                           " " + vantra::testing::shell_quote(sql),
                       &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string Hex(const std::string& text) {
  std::string out;
  char b[3];
  for (unsigned char c : text) {
    std::snprintf(b, sizeof b, "%02X", c);
    out += b;
  }
  return out;
}

// The suite's device manager on the registry: a device the host's install role wrote gets the
// package bound (its install file copied into the store, its service, lower filters and
// DriverData seeds written); an id no device has gets a root device; the removal then takes
// all of it away again, and a seed the device already had is kept.
TEST(DrivinstRegistryDevices, InstallBindsAndRemovalUndoes) {
  vantra::testing::TempHome home;
  vantra::testing::TempDir dir;
  const std::string present = std::string("SYSTEM\\CurrentControlSet\\Enum\\") + kId1 + "\\0";
  RegKey(HKEY_LOCAL_MACHINE, present, true).WriteString("Driver", "{4d36e96c-e325-11ce-bfc1-08002be10318}\\0007");
  RegKey(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}\\0007\\DriverData", true)
      .WriteDword("Boards", 1);  // the host's own seed stays
  std::filesystem::create_directories(dir / "TV" / "X64");
  std::ofstream(dir / "TV" / "X64" / "cx88.inf") << kPackage;
  std::ofstream(dir / kListFileName) << "[DEVICE]\nNUMBER=1\nNUMBER0=TV\n[TV.X64]\nDEVICENUMBER=2\nINFNUMBER=1\n"
                                        "INFFILE1=cx88.inf\nHardwareID1=" << kId1 << "\nHardwareID2=" << kId3 << "\n";
  Options o;
  o.program_folder = dir.path();
  o.store_folder = dir / "store";
  std::FILE* null = std::fopen("/dev/null", "w");
  o.out = null;
  RegistryDevices devices(o.store_folder, [](const std::filesystem::path&, UINT, const std::vector<std::string>&,
                                              const std::string&, const UpdateCall&) { return std::optional<DWORD>(0); });
  EXPECT_EQ(Installer(devices, o).Run(""), 2);
  EXPECT_EQ(Installer(devices, o).Run(""), 2);  // installed again: each device keeps its one copy
  RegKey hklm(HKEY_LOCAL_MACHINE);
  const std::string driver = RegKey(HKEY_LOCAL_MACHINE, present, false).ReadString("Driver", "");
  ASSERT_EQ(driver, "{4d36e96c-e325-11ce-bfc1-08002be10318}\\0007");
  const std::string cls = "SYSTEM\\CurrentControlSet\\Control\\Class\\" + driver;
  EXPECT_EQ(RegKey(HKEY_LOCAL_MACHINE, cls, false).ReadString("InfPath", ""), "oem0.inf");
  EXPECT_EQ(RegKey(HKEY_LOCAL_MACHINE, cls, false).ReadMultiString("CoInstallers32"),
            std::vector<std::string>{"RavoCoinstaller.so"});
  EXPECT_EQ(RegKey(HKEY_LOCAL_MACHINE, present, false).ReadMultiString("LowerFilters"), std::vector<std::string>{"VantraFilter"});
  EXPECT_TRUE(std::filesystem::exists(o.store_folder / "oem0.inf"));
  EXPECT_TRUE(std::filesystem::exists(o.store_folder / "oem1.inf"));  // the root device's copy
  EXPECT_FALSE(std::filesystem::exists(o.store_folder / "oem2.inf"));
  EXPECT_TRUE(hklm.KeyExists("SYSTEM\\CurrentControlSet\\Enum\\ROOT\\VANTRA\\0000"));
  EXPECT_EQ(devices.PresentDevices().size(), 2u);

  // Read back by programs of their own: the store through sqlite3, the install file through
  // Python's configparser.
  if (vantra::testing::have_program("sqlite3")) {
    const std::string h = "HKEY_LOCAL_MACHINE\\";
    EXPECT_EQ(StoredValue(h + present, "Service"), Hex(std::string("OskaHdtv2") + '\0'));
    EXPECT_EQ(StoredValue(h + cls, "MatchingDeviceId"), Hex(std::string(kId1) + '\0'));
    EXPECT_EQ(StoredValue(h + cls + "\\DriverData", "TunerType"), "2B000000");
    EXPECT_EQ(StoredValue(h + cls + "\\DriverData", "Boards"), "01000000");
    EXPECT_EQ(StoredValue(h + cls + "\\DriverData", "Country"), Hex(std::string("USA") + '\0'));
    EXPECT_EQ(StoredValue(h + cls + "\\DriverData\\XBarPin1", "PinType"), "02000000");
    EXPECT_EQ(StoredValue(h + present + "\\Device Parameters", "DemoType"), "01000000");
    EXPECT_EQ(StoredValue(h + "SYSTEM\\CurrentControlSet\\Services\\OskaHdtv2", "DriverMode"), "02000000");
    EXPECT_EQ(StoredValue(h + kCategory, "Name"), Hex(std::string("Audio Out") + '\0'));
    EXPECT_EQ(StoredValue(h + "SYSTEM\\CurrentControlSet\\Services\\OskaHdtv2", "ImagePath"), Hex(std::string("OskaHdtv2.so") + '\0'));
    EXPECT_EQ(StoredValue("HKEY_CURRENT_USER\\" + std::string(kSetupKey), "Welcome"), "01000000");
  }
  if (vantra::testing::have_program("python3")) {
    std::string out;
    ASSERT_EQ(vantra::testing::run("python3 -c " + vantra::testing::shell_quote(kConfigParser) + " " +
                                       vantra::testing::shell_quote((o.store_folder / "oem0.inf").string()) + " " +
                                       vantra::testing::shell_quote((dir / kListFileName).string()),
                                   &out),
              0);
    std::string ours;
    for (const char* f : {"oem0.inf", kListFileName}) {
      const auto ini = IniFile::Load(std::string(f) == kListFileName ? dir / f : o.store_folder / f);
      ASSERT_TRUE(ini);
      for (const auto& s : ini->Sections())
        for (const auto& [k, v] : ini->Entries(s)) ours += s + "|" + k + "|" + v + "\n";
    }
    EXPECT_EQ(out, ours);
  }

  EXPECT_EQ(Installer(devices, o).Run("/r"), 2);
  EXPECT_FALSE(hklm.KeyExists(present));
  EXPECT_FALSE(hklm.KeyExists(cls));
  EXPECT_FALSE(hklm.KeyExists("SYSTEM\\CurrentControlSet\\Services\\OskaHdtv2"));  // with the package's last device
  EXPECT_FALSE(hklm.KeyExists(kCategory));
  EXPECT_FALSE(std::filesystem::exists(o.store_folder / "oem0.inf"));
  EXPECT_FALSE(std::filesystem::exists(o.store_folder / "oem1.inf"));  // the root device's copy goes with it
  EXPECT_FALSE(hklm.KeyExists("SYSTEM\\CurrentControlSet\\Enum\\ROOT\\VANTRA\\0000"));  // uninstalled by its id
  std::fclose(null);
}

// Install files that would bind nothing sound or reach outside the store or the service tree
// are refused, and the device stays unbound.
TEST(DrivinstPackage, BadInstallFilesAreRefused) {
  const auto base = IniFile::Parse(kPackage);
  std::string error;
  const auto good = ReadPackage(base, &error);
  ASSERT_TRUE(good) << error;
  EXPECT_TRUE(good->Serves("pci\\ven_14f1&dev_8811&subsys_d5001822"));
  EXPECT_FALSE(good->Serves(kId2));
  EXPECT_EQ(good->driver_data.size(), 4u);
  EXPECT_EQ(good->service_values.size(), 1u);
  EXPECT_EQ(good->hardware_values.size(), 1u);
  EXPECT_EQ(good->media_categories.size(), 1u);
  const auto parent = ReadPackage(IniFile::Parse("[Package]\nModule=a.so\nService=a\nHardwareID1=USB\\X\n"
                                                 "ChildID1=BUS\\TUNER\nChildID2=BUS\\BDA\n"
                                                 "ChildInterfaces={02295E86-BB3F-11D0-80CE-0020AFF7491E}, "
                                                 "{5BF9EC82-AD0C-40E9-85A6-85384139E783}\n"),
                                  &error);
  ASSERT_TRUE(parent) << error;
  EXPECT_EQ(parent->child_ids, (std::vector<std::string>{"BUS\\TUNER", "BUS\\BDA"}));
  EXPECT_EQ(parent->child_interfaces, (std::vector<std::string>{"{02295E86-BB3F-11D0-80CE-0020AFF7491E}",
                                                                "{5BF9EC82-AD0C-40E9-85A6-85384139E783}"}));
  std::string many_ids = "[Package]\nModule=a.so\nService=a\n";
  for (size_t n = 1; n <= kMaxPackageIds + 1; ++n) many_ids += "HardwareID" + std::to_string(n) + "=PCI\\X" + std::to_string(n) + "\n";
  std::string many_seeds = "[Package]\nModule=a.so\nService=a\nHardwareID1=PCI\\X\n[DriverData]\n";
  for (size_t n = 0; n <= kMaxPackageSeeds; ++n) many_seeds += "V" + std::to_string(n) + "=dword:1\n";
  const std::string head = "[Package]\nHardwareID1=PCI\\X\n";
  std::string many_children = head + "Module=a.so\nService=a\n";
  for (size_t n = 1; n <= kMaxPackageChildren + 1; ++n) many_children += "ChildID" + std::to_string(n) + "=BUS\\C" + std::to_string(n) + "\n";
  const std::string cases[] = {
      "[Version]\n",                                                    // no package
      head + "Module=../escape.so\nService=a\n",                        // module outside the store
      head + "Module=/lib/x.so\nService=a\n",                           // absolute module
      head + "Module=a.so\nService=..\\Control\n",                      // service outside Services
      head + "Module=a.so\nService=\n",                                 // no service
      head + "Module=a.so\nService=a\nCoInstaller=sub/c.so\n",          // co-installer in a folder
      head + "Module=a.so\nService=a\nLowerFilters=ok,bad\\key\n",      // a filter that is a path
      "[Package]\nModule=a.so\nService=a\n",                            // no hardware id
      "[Package]\nModule=a.so\nService=a\nHardwareID1=PCI\\..\\X\n",    // an id with ".."
      head + "Module=a.so\nService=a\n[DriverData]\nX=qword:1\n",       // unknown type
      head + "Module=a.so\nService=a\n[DriverData]\nX=dword:0x100000000\n",  // beyond 32 bits
      head + "Module=a.so\nService=a\n[DriverData]\nX=dword:12z\n",     // not a number
      head + "Module=a.so\nService=a\n[DriverData]\nX\\Y\\Z=dword:1\n",  // a value name two keys down
      head + "Module=a.so\nService=a\n[DriverData]\n\\Y=dword:1\n",     // a subkey without a name
      head + "Module=a.so\nService=a\n[Service]\nX\\Y=dword:1\n",       // a service value in a subkey
      head + "Module=a.so\nService=a\n[Hardware]\nX=qword:1\n",         // unknown type
      head + "Module=a.so\nService=a\n[MediaCategories]\n{1234}=Out\n",  // not a GUID
      head + "Module=a.so\nService=a\n[MediaCategories]\n{9DA02733-7910-40F2-95DD-0441676C9A9B}=\n",  // no name
      head + "Module=a.so\nService=a\n[InterfaceNames]\n{1234}=Tuner\n",  // not a GUID
      head + "Module=a.so\nService=a\n[InterfaceNames]\n{A799A800-A46D-11D0-A18C-00A02401DCD4}=\n",  // no name
      head + "Module=a.so\nService=a\nChildID1=PELLTUNE\n",                // a child id without its bus
      head + "Module=a.so\nService=a\nChildID1=BUS\\..\n",                 // a child id leaving its bus key
      head + "Module=a.so\nService=a\nChildID1=BUS\\A\\B\n",               // a child id two keys down
      head + "Module=a.so\nService=a\nChildInterfaces={1234},{5678}\n",   // not GUIDs
      many_children,
      many_ids,
      many_seeds,
  };
  for (const auto& text : cases) {
    error.clear();
    EXPECT_FALSE(ReadPackage(IniFile::Parse(text), &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }

  // Through the device manager: the device stays as the host wrote it.
  vantra::testing::TempHome home;
  vantra::testing::TempDir dir;
  const std::string present = std::string("SYSTEM\\CurrentControlSet\\Enum\\") + kId2 + "\\0";
  RegKey(HKEY_LOCAL_MACHINE, present, true).WriteString("Marker", "host");
  RegistryDevices devices(dir / "store");
  for (const std::string& text : {cases[1], kPackage /* serves kId1 and kId3, not kId2 */}) {
    std::ofstream(dir / "p.inf") << text;
    bool reboot = false;
    error.clear();
    EXPECT_FALSE(devices.UpdateDriver(kId2, dir / "p.inf", &reboot, &error));
    EXPECT_FALSE(error.empty());
  }
  EXPECT_FALSE(RegKey(HKEY_LOCAL_MACHINE, present, false).ValueExists("Service"));
  EXPECT_FALSE(RegKey(HKEY_LOCAL_MACHINE, present, false).ValueExists("Driver"));
  EXPECT_FALSE(std::filesystem::exists(dir / "store" / "oem0.inf"));
}

// The package's co-installer: its refusal of DIF_INSTALLDEVICE leaves the device unbound and
// nothing written; once it agrees the device is bound and it hears of the finished install.
TEST(DrivinstRegistryDevices, CoInstallerDecidesTheInstallation) {
  vantra::testing::TempHome home;
  vantra::testing::TempDir dir;
  const std::string present = std::string("SYSTEM\\CurrentControlSet\\Enum\\") + kId1 + "\\0";
  RegKey(HKEY_LOCAL_MACHINE, present, true).WriteString("Marker", "host");
  std::ofstream(dir / "p.inf") << kPackage;
  DWORD answer = 10;  // what the co-installer says without the accelerator
  std::vector<std::pair<UINT, std::string>> calls;
  RegistryDevices devices(dir / "store", [&](const std::filesystem::path& module, UINT step,
                                             const std::vector<std::string>& ids, const std::string& inf, const UpdateCall&) {
    EXPECT_EQ(module, dir / "RavoCoinstaller.so");
    EXPECT_EQ(ids.front(), kId1);
    calls.emplace_back(step, inf);
    return std::optional<DWORD>(step == 2 ? answer : 0);
  });
  bool reboot = false;
  std::string error;
  EXPECT_FALSE(devices.UpdateDriver(kId1, dir / "p.inf", &reboot, &error));
  EXPECT_NE(error.find("(10)"), std::string::npos) << error;
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(RegKey(HKEY_LOCAL_MACHINE, present, false).ValueExists("Driver"));
  EXPECT_FALSE(RegKey(HKEY_LOCAL_MACHINE).KeyExists("SYSTEM\\CurrentControlSet\\Services\\OskaHdtv2"));
  EXPECT_FALSE(std::filesystem::exists(dir / "store" / "oem0.inf"));

  answer = 0;
  calls.clear();
  EXPECT_TRUE(devices.UpdateDriver(kId1, dir / "p.inf", &reboot, &error)) << error;
  EXPECT_TRUE(RegKey(HKEY_LOCAL_MACHINE, present, false).ValueExists("Driver"));
  const std::vector<std::pair<UINT, std::string>> steps{{2u, (dir / "p.inf").string()}, {30u, (dir / "store" / "oem0.inf").string()}};
  EXPECT_EQ(calls, steps);

#ifdef COINSTALLER_MODULE
  // The suite's own co-installer module, loaded as the device manager loads it: the accelerator
  // comes up here, so the installation may go on.
  EXPECT_EQ(CallCoInstallerModule(COINSTALLER_MODULE, 2, {kId1}, "p.inf"), std::optional<DWORD>(0));
  EXPECT_EQ(CallCoInstallerModule(dir / "missing.so", 2, {kId1}, "p.inf"), std::nullopt);
#endif
}

// A composite device's interfaces with the suite's co-installer module: the finished install
// of interface 3 installs the same package on interface 1 through the device manager's own
// update, interface 2 stays unbound. A running device host is asked which devices it has (a
// device it lacks is not present) and after each binding to start it; a driver it cannot
// start fails the update, and without a host the registry's devices are bound alone.
TEST(DrivinstRegistryDevices, SiblingInterfaceAndTheHostsStart) {
#ifndef COINSTALLER_MODULE
  GTEST_SKIP() << "the co-installer module is not built";
#else
  vantra::testing::TempHome home;
  vantra::testing::TempDir dir;
  const std::string mi1 = "USB\\VID_1164&PID_1F08&MI_01", mi2 = "USB\\VID_1164&PID_1F08&MI_02",
                    mi3 = "USB\\VID_1164&PID_1F08&MI_03";
  const auto instance = [](const std::string& id) { return "SYSTEM\\CurrentControlSet\\Enum\\" + id + "\\0"; };
  for (const auto& id : {mi1, mi2, mi3}) RegKey(HKEY_LOCAL_MACHINE, instance(id), true).WriteString("Marker", "host");
  std::ofstream(dir / "p.inf") << "[Package]\nModule=RavoUDTV64.so\nService=RavoUDTV64\nCoInstaller=RavoCoinstaller.so\n"
                                  "HardwareID1=" << mi1 << "\nHardwareID2=" << mi2 << "\nHardwareID3=" << mi3 << "\n";
  std::optional<std::string> answer = "ok started 1 removed 0 waiting 0";
  int asked = 0;
  RegistryDevices devices(
      dir / "store",
      [](const std::filesystem::path&, UINT step, const std::vector<std::string>& ids, const std::string& inf,
         const UpdateCall& update) { return CallCoInstallerModule(COINSTALLER_MODULE, step, ids, inf, update); },
      [&](const std::string& request) {
        // Interface 2's keys are an earlier host's: this host does not have it.
        if (request == "devices") return answer ? std::optional<std::string>("ok\n" + mi1 + "\\0\n" + mi3 + "\\0") : answer;
        ++asked;
        return answer;
      });
  bool reboot = false;
  std::string error;
  ASSERT_TRUE(devices.UpdateDriver(mi3, dir / "p.inf", &reboot, &error)) << error;
  const auto service = [&](const std::string& id) {
    return RegKey(HKEY_LOCAL_MACHINE, instance(id), false).ReadString("Service", "");
  };
  EXPECT_EQ(service(mi3), "RavoUDTV64");
  EXPECT_EQ(service(mi1), "RavoUDTV64") << "the sibling interface was not installed";
  EXPECT_EQ(service(mi2), "");
  EXPECT_EQ(asked, 2);  // once for each binding

  EXPECT_FALSE(devices.UpdateDriver(mi2, dir / "p.inf", &reboot, &error));
  EXPECT_NE(error.find("no present device"), std::string::npos) << error;
  answer = "error: board \"stick\" did not start: 0xC0000001";
  EXPECT_FALSE(devices.UpdateDriver(mi1, dir / "p.inf", &reboot, &error));
  EXPECT_NE(error.find("did not start"), std::string::npos) << error;
  answer = std::nullopt;  // no host runs: the device starts with the host
  EXPECT_TRUE(devices.UpdateDriver(mi2, dir / "p.inf", &reboot, &error)) << error;
  EXPECT_EQ(service(mi2), "RavoUDTV64");
#endif
}

// The build's own list file and install files: every listed device's install file is there
// and serves the ids listed with it, every package is read (by us and by Python's
// configparser alike) and names a driver module the build made.
TEST(DrivinstBuildFiles, ListAndInstallFilesAgree) {
  const std::filesystem::path bin = VANTRA_BINARY_DIR "/bin";
  const auto list = IniFile::Load(bin / kListFileName);
  ASSERT_TRUE(list);
  const int32_t devices = list->Int("DEVICE", "NUMBER");
  ASSERT_GT(devices, 0);
  std::vector<std::filesystem::path> files{bin / kListFileName};
  for (int32_t i = 0; i < devices; ++i) {
    const std::string section = list->String("DEVICE", "NUMBER" + std::to_string(i)) + ".X64";
    SCOPED_TRACE(section);
    const std::filesystem::path folder = bin / list->String(section, "DRVFOLDER") / "X64";
    const int32_t ids = list->Int(section, "DEVICENUMBER"), infs = list->Int(section, "INFNUMBER");
    ASSERT_GT(ids, 0);
    for (int32_t n = 1; n <= ids; ++n) {
      const auto inf = folder / list->String(section, "INFFILE" + std::to_string(n > infs ? infs : n));
      const auto ini = IniFile::Load(inf);
      ASSERT_TRUE(ini && std::filesystem::is_regular_file(inf)) << inf;
      std::string error;
      const auto package = ReadPackage(*ini, &error);
      ASSERT_TRUE(package) << inf << ": " << error;
      EXPECT_TRUE(package->Serves(list->String(section, "HardwareID" + std::to_string(n)))) << inf;
      EXPECT_EQ(package->service, list->String(section, "SERVICENAME" + std::to_string(n)));
      EXPECT_TRUE(std::filesystem::is_regular_file(bin / package->module)) << package->module;
      if (!package->co_installer.empty()) {
        EXPECT_TRUE(std::filesystem::is_regular_file(bin / package->co_installer)) << package->co_installer;
      }
    }
  }
  for (const auto& e : std::filesystem::directory_iterator(bin / "drivers" / "X64")) {
    const auto ini = IniFile::Load(e.path());
    std::string error;
    ASSERT_TRUE(ini);
    EXPECT_TRUE(ReadPackage(*ini, &error)) << e.path() << ": " << error;
    files.push_back(e.path());
  }
  if (!vantra::testing::have_program("python3")) GTEST_SKIP() << "no python3";
  std::string args, out, ours;
  for (const auto& f : files) {
    args += " " + vantra::testing::shell_quote(f.string());
    const auto ini = IniFile::Load(f);
    for (const auto& s : ini->Sections())
      for (const auto& [k, v] : ini->Entries(s)) ours += s + "|" + k + "|" + v + "\n";
  }
  ASSERT_EQ(vantra::testing::run("python3 -c " + vantra::testing::shell_quote(kConfigParser) + args, &out), 0);
  EXPECT_EQ(out, ours);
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

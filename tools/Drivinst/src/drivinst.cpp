#include "drivinst/drivinst.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "registry/reg_key.h"

namespace drivinst {
namespace {

using vantra::registry::RegKey;

constexpr const char* kEnumRoot = "SYSTEM\\CurrentControlSet\\Enum\\";
constexpr const char* kClassRoot = "SYSTEM\\CurrentControlSet\\Control\\Class\\";
constexpr const char* kServicesRoot = "SYSTEM\\CurrentControlSet\\Services\\";

std::string Upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// A device key below Enum: at least a bus and an id, no empty or dot component, so that a
// list entry never names a whole bus or a key outside the device tree.
bool IsDeviceKey(std::string_view key) {
  int parts = 0;
  size_t start = 0;
  while (start <= key.size()) {
    const size_t end = std::min(key.find('\\', start), key.size());
    const std::string_view part = key.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    ++parts;
    start = end + 1;
  }
  return parts >= 2;
}

// A single key name (a service, a class instance "{guid}\NNNN" is two).
bool IsKeyName(std::string_view name) { return !name.empty() && name.find('\\') == std::string_view::npos && name != ".." && name != "."; }
bool IsClassInstance(std::string_view driver) {
  const size_t slash = driver.find('\\');
  return slash != std::string_view::npos && IsKeyName(driver.substr(0, slash)) && IsKeyName(driver.substr(slash + 1));
}

std::string WithExtension(const std::string& name, const char* ext) {
  return std::filesystem::path(name).replace_extension(ext).string();
}

// Deletes a file of the store named by outside data; false only when it exists and stays.
bool DeleteStoreFile(const std::filesystem::path& store, const std::string& name) {
  if (!IsPlainFileName(name)) return false;
  std::error_code ec;
  const auto p = store / name;
  if (!std::filesystem::exists(p, ec)) return true;
  return std::filesystem::remove(p, ec) && !ec;
}

// The instance sub-keys of a device key below Enum.
std::vector<std::string> Instances(const std::string& key) {
  RegKey k(HKEY_LOCAL_MACHINE);
  if (!k.OpenKey(kEnumRoot + key, false, KEY_READ)) return {};
  return k.GetKeyNames();
}

std::string InstanceValue(const std::string& key, const std::string& instance, const char* value) {
  RegKey k(HKEY_LOCAL_MACHINE);
  if (!k.OpenKey(kEnumRoot + key + "\\" + instance, false, KEY_READ)) return {};
  return k.ReadString(value, "");
}

// "PCI\<S>" of the first Enum\PCI sub-key S whose "PCI\" + S begins with the id, else the id.
std::string FindPciEnumKey(const std::string& id) {
  RegKey k(HKEY_LOCAL_MACHINE);
  if (!k.OpenKey(std::string(kEnumRoot) + "PCI", false, KEY_READ)) return id;
  for (const auto& s : k.GetKeyNames()) {
    const std::string full = "PCI\\" + s;
    if (full.compare(0, id.size(), id) == 0 && full.size() >= id.size()) return full;
  }
  return id;
}

bool DeleteTree(const std::string& path) {
  RegKey k(HKEY_LOCAL_MACHINE);
  if (!k.KeyExists(path)) return true;
  return k.DeleteKey(path);
}

}  // namespace

int ClassifyWindowsVersion(DWORD major, DWORD minor) {
  if (major == 4 && minor == 10) return 0;
  if (major == 4 && minor == 90) return 1;
  if (major == 5 && minor == 0) return 2;
  if (major == 5 && minor == 1) return 3;
  if (major == 5 && minor == 2) return 5;
  if (major == 6 && minor <= 1) return 6;
  if (major == 6) return 7;
  return 8;
}

int VersionIndexOfCode(DWORD code) {
  switch (code) {
    case 0x980: case 0x982: return ClassifyWindowsVersion(4, 10);
    case 0x990: return ClassifyWindowsVersion(4, 90);
    case 0x2000: return ClassifyWindowsVersion(5, 0);
    case 0x2002: return ClassifyWindowsVersion(5, 1);
    case 0x200300: case 0x200302: case 0x200264: return ClassifyWindowsVersion(5, 2);
    case 0x200500: case 0x200501: case 0x200502: return ClassifyWindowsVersion(6, 0);
    case 0x200600: return ClassifyWindowsVersion(6, 1);
    default: return 8;
  }
}

std::string PlatformFolder(int index, bool x64) {
  if (index == 0 || index == 1) return "Win98_ME";
  if (index >= 2 && index <= 7) return x64 ? "X64" : "X86";
  return "Reserved";
}

bool MachineIsX64() {
  utsname u{};
  if (uname(&u) != 0) return sizeof(void*) == 8;
  const std::string m = u.machine;
  return m == "x86_64" || m == "aarch64" || m == "ppc64le" || m == "s390x" || m == "riscv64";
}

Installer::Installer(IDeviceManager& devices, Options options) : devices_(devices), o_(std::move(options)) {
  // A missing or unreadable list reads as an empty one: NUMBER 0.
  list_ = IniFile::Load(o_.program_folder / kListFileName).value_or(IniFile{});
}

int Installer::Run(std::string_view command_line) {
  const std::string cmd = Upper(command_line);
  // No wizard windows exist for the host's devices: "/s" has nothing to close.
  if (cmd == "/S") return 0;
  if (cmd == "/U" || cmd == "/R") return Remove();
  return Install();
}

void Installer::WriteWelcome(const std::string* device, DWORD value) {
  std::string path = kSetupKey;
  if (device) path += "\\" + *device;
  RegKey k(HKEY_CURRENT_USER);
  if (k.OpenKey(path, true)) k.WriteDword("Welcome", value);
}

int32_t Installer::ReadSilent() {
  RegKey k(HKEY_CURRENT_USER);
  if (!k.OpenKey(kSetupKey, false, KEY_READ)) return -1;
  return k.ReadInteger("Silent", -1);
}

bool Installer::Confirmed(const std::string& name, const char* caption) {
  return o_.confirm && o_.confirm(name, caption);
}

void Installer::ReportFailure(const std::string& operation, const std::string& why) {
  std::fprintf(o_.out, "%s FAILURE: %s\n", operation.c_str(), why.c_str());
}

bool Installer::IsDevicePresent(const std::string& id) {
  for (const auto& ids : devices_.PresentDevices())
    for (const auto& entry : ids) {
      std::fprintf(o_.out, "Compare device ID: [%s]\n", entry.c_str());
      if (entry == id) return true;
    }
  return false;
}

// The listed devices in order, each confirmed when "Silent" is 1, through `act`; the overall
// "Welcome" goes 0 first and 1 (something listed, nothing failed) or 2 at the end.
int Installer::ForEachDevice(const char* caption, int (Installer::*act)(const std::string&, const std::string&)) {
  const int32_t number = list_.Int("DEVICE", "NUMBER", 0);
  WriteWelcome(nullptr, 0);
  const bool silent = ReadSilent() == 1;
  int sum = 0;
  for (int32_t i = 0; i < number; ++i) {
    const std::string name = list_.String("DEVICE", "NUMBER" + std::to_string(i));
    if (name.empty()) continue;
    // The name also names the device's status key and its default driver folder.
    if (!IsKeyName(name) || !IsPlainFileName(name)) {
      ReportFailure("Device " + name, "the name would leave its folder or key");
      sum += 2;
      continue;
    }
    const std::string section = name + "." + PlatformFolder(o_.version_index, o_.x64);
    if (silent && !Confirmed(name, caption)) continue;
    sum += (this->*act)(section, name);
  }
  WriteWelcome(nullptr, number > 0 && sum == 0 ? 1 : 2);
  return 2 + sum;
}

int Installer::Install() {
  devices_.Refresh();
  return ForEachDevice(kInstallCaption, &Installer::InstallDevice);
}

int Installer::InstallDevice(const std::string& section, const std::string& name) {
  WriteWelcome(&name, 0);
  if (o_.version_index < 3) {
    WriteWelcome(&name, 2);
    return 2;
  }
  int32_t count = list_.Int(section, "DEVICENUMBER", 0);
  if (o_.version_index == 5 && count != 0) count = 1;
  const int32_t infs = list_.Int(section, "INFNUMBER", 0);

  const std::string drv = list_.String(section, "DRVFOLDER");
  std::error_code ec;
  std::filesystem::path folder = o_.program_folder / name;
  if (!drv.empty() && IsPlainFileName(drv) && std::filesystem::is_directory(o_.program_folder / drv, ec))
    folder = o_.program_folder / drv;
  folder /= PlatformFolder(o_.version_index, o_.x64);

  for (int32_t n = 1; n <= count; ++n) {
    const std::string inf = list_.String(section, "INFFILE" + std::to_string(n > infs ? infs : n));
    const std::string id = list_.String(section, "HardwareID" + std::to_string(n));
    if (!IsPlainFileName(inf) || id.empty() || !InstallDriver(id, folder / inf)) {
      if (!IsPlainFileName(inf)) ReportFailure("INFFILE", "'" + inf + "' is not a file name of the driver folder");
      WriteWelcome(&name, 2);
      return 2;
    }
  }
  WriteWelcome(&name, 1);
  return 0;
}

bool Installer::InstallDriver(const std::string& id, const std::filesystem::path& inf) {
  bool reboot = false;
  std::string error;
  if (IsDevicePresent(id)) {
    if (!devices_.UpdateDriver(id, inf, &reboot, &error)) {
      ReportFailure("UpdateDriver ERROR", error);
      return false;
    }
  } else if (!devices_.UpdateDriver(id, inf, &reboot, &error) && !devices_.CreateRootDevice(id, inf, &error)) {
    ReportFailure("CreateRootDevice", error);
    return false;
  }
  std::fprintf(o_.out, "Driver Installed successfully.\n");
  if (reboot) std::fprintf(o_.out, "(Reboot Required)\n");
  return true;
}

int Installer::Remove() { return ForEachDevice(kRemoveCaption, &Installer::RemoveDevice); }

// The removal of one listed device: its package's precompiled files, its devices with
// their Enum and Class keys and oem copies, its service unless the device still names it,
// the store files holding its DEVICEID, and its listed other files; all within the store and
// the device's own keys. 0 when everything went, 2 when something stayed.
int Installer::RemoveDevice(const std::string& section, const std::string& name) {
  WriteWelcome(&name, 0);
  bool ok = true;
  const int32_t infs = list_.Int(section, "INFNUMBER", 0);
  for (int32_t n = 1; n <= infs; ++n) {
    const std::string inf = list_.String(section, "INFFILE" + std::to_string(n));
    if (!inf.empty()) ok &= DeleteStoreFile(o_.store_folder, WithExtension(inf, ".PNF"));
  }
  if (o_.close_suite_programs) o_.close_suite_programs();
  const int32_t count = list_.Int(section, "DEVICENUMBER", 0);
  const bool service_info = list_.Int(section, "SERVICEINFO", 0) != 0;
  for (int32_t n = 1; n <= count; ++n) {
    std::string key = list_.String(section, "HardwareID" + std::to_string(n));
    if (key.rfind("PCI\\", 0) == 0) key = FindPciEnumKey(key);
    key = key.substr(0, key.find('#'));
    if (!IsDeviceKey(key)) {
      ReportFailure("HardwareID" + std::to_string(n), "'" + key + "' names no single device");
      ok = false;
      continue;
    }
    // Oem copies the instances were installed from, in the store.
    for (const auto& inst : Instances(key)) {
      const std::string driver = InstanceValue(key, inst, "Driver");
      if (!IsClassInstance(driver)) continue;
      RegKey cls(HKEY_LOCAL_MACHINE);
      if (!cls.OpenKey(kClassRoot + driver, false, KEY_READ)) continue;
      const std::string inf_path = cls.ReadString("InfPath", "");
      if (inf_path.find("oem") != std::string::npos) {
        ok &= DeleteStoreFile(o_.store_folder, inf_path);
        ok &= DeleteStoreFile(o_.store_folder, WithExtension(inf_path, ".PNF"));
      }
    }
    // The listed service stays when the device itself still names it (or no clean-up asked).
    const std::string service = list_.String(section, "SERVICENAME" + std::to_string(n));
    bool keep = !service_info;
    if (!keep) {
      const auto instances = Instances(key);
      keep = !instances.empty() && InstanceValue(key, instances.front(), "Service") == service;
    }
    // The class keys are read before the uninstall, which takes the instances away.
    std::vector<std::string> drivers;
    for (const auto& inst : Instances(key)) drivers.push_back(InstanceValue(key, inst, "Driver"));
    if (!devices_.RemoveDevices(list_.String(section, "HardwareID" + std::to_string(n)))) {
      ReportFailure("RemoveDevices", key);
      ok = false;
    }
    for (const auto& driver : drivers)
      if (IsClassInstance(driver)) ok &= DeleteTree(kClassRoot + driver);
    ok &= DeleteTree(kEnumRoot + key);
    if (!keep && IsKeyName(service)) ok &= DeleteTree(kServicesRoot + service);
  }
  const std::string device_id = list_.String(section, "DEVICEID");
  if (!device_id.empty()) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(o_.store_folder, ec)) {
      const std::string file = e.path().filename().string();
      if (!e.is_regular_file(ec) || file.find("oem") == std::string::npos) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), {});
      if (bytes.size() > kMaxIniBytes || bytes.find(device_id) == std::string::npos) continue;
      ok &= DeleteStoreFile(o_.store_folder, file);
      ok &= DeleteStoreFile(o_.store_folder, WithExtension(file, ".PNF"));
    }
  }
  const int32_t others = list_.Int("Win2000_Other", "Number", 0);
  for (int32_t n = 1; n <= others; ++n) ok &= DeleteStoreFile(o_.store_folder, list_.String("Win2000_Other", "Other" + std::to_string(n)));
  WriteWelcome(&name, ok ? 1 : 2);
  return ok ? 0 : 2;
}

}  // namespace drivinst

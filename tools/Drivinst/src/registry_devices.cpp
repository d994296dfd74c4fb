#include "drivinst/registry_devices.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "coinstaller/coinstaller.h"

#include "drvpackage/package.h"
#include "registry/reg_key.h"
#include "win/named.h"

namespace drivinst {
namespace {

using vantra::registry::RegKey;
constexpr const char* kEnum = "SYSTEM\\CurrentControlSet\\Enum";
constexpr const char* kClass = "SYSTEM\\CurrentControlSet\\Control\\Class\\";
constexpr const char* kMediaClass = "{4d36e96c-e325-11ce-bfc1-08002be10318}";
constexpr const char* kServices = "SYSTEM\\CurrentControlSet\\Services\\";
constexpr const char* kMediaCategories = "SYSTEM\\CurrentControlSet\\Control\\MediaCategories\\";

std::vector<std::string> SubKeys(const std::string& path) {
  RegKey k(HKEY_LOCAL_MACHINE);
  return k.OpenKey(path, false, KEY_READ) ? k.GetKeyNames() : std::vector<std::string>{};
}

// Every instance below Enum as (device key "<bus>\<ids>", instance path "<bus>\<ids>\<n>").
template <class F> void ForEachInstance(F&& f) {
  for (const auto& bus : SubKeys(kEnum))
    for (const auto& ids : SubKeys(std::string(kEnum) + "\\" + bus))
      for (const auto& inst : SubKeys(std::string(kEnum) + "\\" + bus + "\\" + ids))
        f(bus + "\\" + ids, bus + "\\" + ids + "\\" + inst);
}

std::vector<std::string> IdsOf(const std::string& device, const std::string& instance) {
  std::vector<std::string> ids{device};
  RegKey k(HKEY_LOCAL_MACHINE);
  if (k.OpenKey(std::string(kEnum) + "\\" + instance, false, KEY_READ))
    if (auto list = k.ReadMultiString("HardwareID"))
      for (auto& id : *list)
        if (id != device) ids.push_back(id);
  return ids;
}

bool Write(RegKey& key, const std::string& name, const PackageSeed& v) {
  return v.is_dword ? key.WriteDword(name, v.dword) : key.WriteString(name, v.text);
}

// The lowest free "{class}\NNNN" for a new binding.
std::string FreeClassInstance() {
  const auto used = SubKeys(std::string(kClass) + kMediaClass);
  for (int n = 0; n < 10000; ++n) {
    char name[8];
    std::snprintf(name, sizeof name, "%04d", n);
    bool taken = false;
    for (const auto& u : used) taken |= u == name;
    if (!taken) return std::string(kMediaClass) + "\\" + name;
  }
  return {};
}

// Counts the devices that load a filter service below their driver in the service's "Enum"
// key, as the system keeps it: "Count" and "NextInstance", and the instance path of each by
// its number (upper-case hex). The number of such devices.
DWORD CountFilterDevices(const std::string& filter) {
  std::vector<std::string> paths;
  ForEachInstance([&](const std::string&, const std::string& instance) {
    const auto filters =
        RegKey(HKEY_LOCAL_MACHINE, std::string(kEnum) + "\\" + instance, false, KEY_READ).ReadMultiString("LowerFilters");
    if (filters && std::any_of(filters->begin(), filters->end(),
                               [&](const std::string& f) { return IniFile::Fold(f) == IniFile::Fold(filter); }))
      paths.push_back(instance);
  });
  RegKey(HKEY_LOCAL_MACHINE).DeleteKey(kServices + filter + "\\Enum");
  if (paths.empty()) return 0;
  RegKey e(HKEY_LOCAL_MACHINE);
  if (!e.OpenKey(kServices + filter + "\\Enum", true)) return 0;
  for (size_t n = 0; n < paths.size(); ++n) {
    char name[2 * sizeof(size_t) + 1];  // every hexadecimal digit of the number
    std::snprintf(name, sizeof name, "%zX", n);
    e.WriteString(name, paths[n]);
  }
  e.WriteDword("Count", DWORD(paths.size()));
  e.WriteDword("NextInstance", DWORD(paths.size()));
  return DWORD(paths.size());
}

// A lower filter's service: its module "<service>.so" (kept when the service names one
// already), loaded on demand, and its Enum key counting the devices that load it.
bool WriteFilterService(const std::string& filter) {
  RegKey svc(HKEY_LOCAL_MACHINE);
  if (!svc.OpenKey(kServices + filter, true)) return false;
  if (svc.ReadString("ImagePath", "").empty() &&
      (!svc.WriteString("ImagePath", filter + ".so") || !svc.WriteDword("Type", 1) || !svc.WriteDword("Start", 3)))
    return false;
  svc.CloseKey();
  return CountFilterDevices(filter) != 0;
}

// The driver half of the package on one instance: its driver key with the install file's
// name, the matching id and the DriverData seeds (a seed the device already has is kept:
// settings written since stay), the instance's service and lower filters.
bool Bind(const std::string& instance, const std::string& id, const std::string& oem, const DriverPackage& p) {
  RegKey inst(HKEY_LOCAL_MACHINE);
  if (!inst.OpenKey(std::string(kEnum) + "\\" + instance, false)) return false;
  std::string driver = inst.ReadString("Driver", "");
  if (driver.empty()) {
    driver = FreeClassInstance();
    if (driver.empty() || !inst.WriteString("Driver", driver)) return false;
  }
  if (!inst.WriteString("Service", p.service)) return false;
  if (!p.lower_filters.empty() && !inst.WriteMultiString("LowerFilters", p.lower_filters)) return false;
  for (const auto& f : p.lower_filters)
    if (!WriteFilterService(f)) return false;
  RegKey cls(HKEY_LOCAL_MACHINE);
  if (!cls.OpenKey(kClass + driver, true) || !cls.WriteString("InfPath", oem) || !cls.WriteString("MatchingDeviceId", id))
    return false;
  if (!p.co_installer.empty() && !cls.WriteMultiString("CoInstallers32", {p.co_installer})) return false;
  for (const auto& seed : p.driver_data) {
    // "Sub\Name" is a value of one subkey of DriverData.
    const size_t cut = seed.name.find('\\');
    RegKey data(HKEY_LOCAL_MACHINE);
    const std::string key = kClass + driver + "\\DriverData" + (cut == std::string::npos ? "" : "\\" + seed.name.substr(0, cut));
    const std::string name = cut == std::string::npos ? seed.name : seed.name.substr(cut + 1);
    if (!data.OpenKey(key, true)) return false;
    if (data.ValueExists(name)) continue;
    if (!Write(data, name, seed)) return false;
  }
  // What the package puts into the device's hardware key, read by the driver at its start.
  RegKey hardware(HKEY_LOCAL_MACHINE);
  if (!p.hardware_values.empty() && !hardware.OpenKey(std::string(kEnum) + "\\" + instance + "\\Device Parameters", true))
    return false;
  for (const auto& v : p.hardware_values)
    if (!Write(hardware, v.name, v)) return false;
  return true;
}

// The package's service key: the module the device host loads for it and the driver's
// settings there; the names of its pin categories.
bool WriteService(const DriverPackage& p) {
  RegKey svc(HKEY_LOCAL_MACHINE);
  if (!svc.OpenKey(kServices + p.service, true) || !svc.WriteString("ImagePath", p.module) || !svc.WriteDword("Type", 1) ||
      !svc.WriteDword("Start", 3))
    return false;
  for (const auto& v : p.service_values)
    if (!Write(svc, v.name, v)) return false;
  for (const auto& [id, name] : p.media_categories)
    if (!RegKey(HKEY_LOCAL_MACHINE, std::string(kMediaCategories) + id, true).WriteString("Name", name)) return false;
  return true;
}

// The device key "<bus>\<ids>" of an instance path "<bus>\<ids>\<n>".
std::string DeviceOf(const std::string& instance) { return instance.substr(0, instance.rfind('\\')); }

// Whether an instance is present: a root device always, another when the running host has
// it (`hosted`), or, without a host, when its keys are there.
bool Present(const std::string& instance, const std::optional<std::vector<std::string>>& hosted) {
  if (!hosted || IniFile::Fold(instance).rfind("root\\", 0) == 0) return true;
  return std::find(hosted->begin(), hosted->end(), IniFile::Fold(instance)) != hosted->end();
}

// A file's bytes up to the install files' limit; empty when larger or unreadable.
std::string ReadSmall(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::string text;
  if (!f) return text;
  text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  if (text.size() > kMaxIniBytes) text.clear();
  return text;
}

}  // namespace

std::optional<std::string> AskDeviceHost(const std::string& request) {
  const auto folder = win::run_folder();
  const std::string path = folder.empty() ? std::string() : (folder / "devhost-ir.sock").string();
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof a.sun_path) return std::nullopt;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return std::nullopt;
  }
  // A driver's start may take a while; the answer is awaited for at most 60 s.
  const timeval limit{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string reply;
  const std::string line = request + "\n";
  if (write(fd, line.data(), line.size()) == ssize_t(line.size())) {
    char buf[256];
    ssize_t got;
    while (reply.size() < 4096 && (got = read(fd, buf, sizeof buf)) > 0) reply.append(buf, size_t(got));
  }
  close(fd);
  while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
  if (reply.empty()) reply = "error: the device host gave no answer";
  return reply;
}

std::optional<DWORD> CallCoInstallerModule(const std::filesystem::path& module, UINT step,
                                           const std::vector<std::string>& ids, const std::string& inf,
                                           const UpdateCall& update) {
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::nullopt;
  using Entry = DWORD (*)(coinstaller::DI_FUNCTION, void*, coinstaller::DeviceElement*, void*);
  const auto entry = reinterpret_cast<Entry>(dlsym(handle, "CoInstallerEntry"));
  std::optional<DWORD> result;
  if (entry) {
    coinstaller::DeviceElement element{ids, inf, update};
    result = entry(step, nullptr, &element, nullptr);
  }
  dlclose(handle);
  return result;
}

std::optional<std::vector<std::string>> RegistryDevices::HostedDevices() {
  const auto reply = ask_host_ ? ask_host_("devices") : std::nullopt;
  if (!reply || reply->rfind("ok", 0) != 0) return std::nullopt;
  std::vector<std::string> out;
  std::istringstream in(reply->substr(2));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(IniFile::Fold(line));
  return out;
}

std::vector<std::vector<std::string>> RegistryDevices::PresentDevices() {
  const auto hosted = HostedDevices();
  std::vector<std::vector<std::string>> out;
  ForEachInstance([&](const std::string& device, const std::string& instance) {
    if (Present(instance, hosted)) out.push_back(IdsOf(device, instance));
  });
  return out;
}

std::vector<std::string> RegistryDevices::InstancesOf(const std::string& id, bool present) {
  const auto hosted = present ? HostedDevices() : std::nullopt;
  std::vector<std::string> out;
  ForEachInstance([&](const std::string& device, const std::string& instance) {
    if (!Present(instance, hosted)) return;
    for (const auto& i : IdsOf(device, instance))
      if (i == id) {
        out.push_back(instance);
        break;
      }
  });
  return out;
}

std::optional<std::string> RegistryDevices::CopyToStore(const std::filesystem::path& inf, const std::string& bound,
                                                        std::string* error) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(inf, ec)) {
    *error = "no install file " + inf.string();
    return std::nullopt;
  }
  std::filesystem::create_directories(store_, ec);
  // The same package installed again on a device keeps the copy the device has.
  if (!bound.empty() && IsPlainFileName(bound) && std::filesystem::is_regular_file(store_ / bound, ec)) {
    const std::string text = ReadSmall(inf);
    if (!text.empty() && ReadSmall(store_ / bound) == text) return bound;
  }
  for (int n = 0; n < 10000; ++n) {
    const std::string name = "oem" + std::to_string(n) + ".inf";
    if (std::filesystem::exists(store_ / name, ec)) continue;
    if (!std::filesystem::copy_file(inf, store_ / name, ec)) {
      *error = "cannot copy " + inf.string() + ": " + ec.message();
      return std::nullopt;
    }
    return name;
  }
  *error = "the driver store is full";
  return std::nullopt;
}

bool RegistryDevices::UpdateDriver(const std::string& id, const std::filesystem::path& inf, bool* reboot,
                                   std::string* error) {
  *reboot = false;
  const auto instances = InstancesOf(id, true);
  if (instances.empty()) {
    *error = "no present device has the id " + id;
    return false;
  }
  const auto ini = IniFile::Load(inf, error);
  if (!ini) return false;
  std::string why;
  const auto package = ReadPackage(*ini, &why);
  if (!package) {
    *error = inf.string() + ": " + why;
    return false;
  }
  if (!package->Serves(id)) {
    *error = inf.string() + " does not serve the id " + id;
    return false;
  }
  // The co-installer may refuse the installation before anything is written.
  // The co-installer lies beside the install file, or among the suite's modules.
  std::error_code ec;
  std::filesystem::path module = inf.parent_path() / package->co_installer;
  if (!package->co_installer.empty() && !std::filesystem::exists(module, ec) && !module_folder_.empty())
    module = module_folder_ / package->co_installer;
  if (!package->co_installer.empty())
    for (const auto& inst : instances) {
      const auto r = co_installer_(module, coinstaller::DIF_INSTALLDEVICE, IdsOf(DeviceOf(inst), inst), inf.string(), Updater());
      if (!r || *r != 0) {
        *error = r ? "the co-installer " + package->co_installer + " refused the installation (" + std::to_string(*r) + ")"
                   : "the co-installer " + module.string() + " cannot be called";
        return false;
      }
    }
  const std::string driver = RegKey(HKEY_LOCAL_MACHINE, std::string(kEnum) + "\\" + instances.front(), false).ReadString("Driver", "");
  const std::string bound =
      driver.empty() ? std::string() : RegKey(HKEY_LOCAL_MACHINE, kClass + driver, false).ReadString("InfPath", "");
  const auto oem = CopyToStore(inf, bound, error);
  if (!oem) return false;
  if (!WriteService(*package)) {
    *error = "cannot write the service " + package->service;
    return false;
  }
  for (const auto& inst : instances)
    if (!Bind(inst, id, *oem, *package)) {
      *error = "cannot bind " + inst;
      return false;
    }
  // The finished installation (the co-installer's result does not undo it).
  if (!package->co_installer.empty())
    for (const auto& inst : instances)
      co_installer_(module, coinstaller::DIF_NEWDEVICEWIZARD_FINISHINSTALL, IdsOf(DeviceOf(inst), inst),
                    (store_ / *oem).string(), Updater());
  return StartBound(error);
}

bool RegistryDevices::StartBound(std::string* error) {
  // A running device host starts what is bound now; without one the devices start with it.
  const auto reply = ask_host_ ? ask_host_("refresh") : std::nullopt;
  if (!reply || reply->rfind("ok", 0) == 0) return true;
  *error = "the device host: " + *reply;
  return false;
}

UpdateCall RegistryDevices::Updater() {
  // The co-installer's driver update: the same installation, on the device with the id.
  return [this](const std::string& id, const std::string& inf) {
    bool reboot = false;
    std::string error;
    return UpdateDriver(id, inf, &reboot, &error);
  };
}

bool RegistryDevices::CreateRootDevice(const std::string& id, const std::filesystem::path& inf, std::string* error) {
  const std::string root = std::string(kEnum) + "\\ROOT\\VANTRA";
  const auto used = SubKeys(root);
  std::string name;
  for (int n = 0; n < 10000 && name.empty(); ++n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d", n);
    if (std::find(used.begin(), used.end(), buf) == used.end()) name = buf;
  }
  RegKey k(HKEY_LOCAL_MACHINE);
  if (name.empty() || !k.OpenKey(root + "\\" + name, true) || !k.WriteMultiString("HardwareID", {id})) {
    *error = "cannot make a root device";
    return false;
  }
  bool reboot = false;
  if (UpdateDriver(id, inf, &reboot, error)) return true;
  RegKey(HKEY_LOCAL_MACHINE).DeleteKey(root + "\\" + name);  // the new element goes again
  return false;
}

bool RegistryDevices::RemoveDevices(const std::string& id) {
  bool ok = true;
  std::vector<DriverPackage> services;
  // An uninstall: the instance's Enum key, its driver's class key and the store's copy of the
  // package it was installed from (a root device's copy is found through nothing else).
  // Every device with the id, present or not: an uninstall leaves none of the package's keys.
  for (const auto& inst : InstancesOf(id, false)) {
    RegKey k(HKEY_LOCAL_MACHINE);
    const std::string driver = RegKey(HKEY_LOCAL_MACHINE, std::string(kEnum) + "\\" + inst, false).ReadString("Driver", "");
    if (!driver.empty() && driver.find("..") == std::string::npos && k.KeyExists(kClass + driver)) {
      const std::string inf = RegKey(HKEY_LOCAL_MACHINE, kClass + driver, false).ReadString("InfPath", "");
      std::error_code ec;
      if (inf.rfind("oem", 0) == 0 && IsPlainFileName(inf)) {
        if (const auto ini = IniFile::Load(store_ / inf))
          if (const auto package = ReadPackage(*ini, nullptr)) services.push_back(*package);
        std::filesystem::remove(store_ / inf, ec);
        ok &= !ec;
      }
      ok &= k.DeleteKey(kClass + driver);
    }
    ok &= k.DeleteKey(std::string(kEnum) + "\\" + inst);
  }
  // A package's service goes with its last device, when it still loads the package's module.
  for (const auto& p : services) {
    bool used = false;
    ForEachInstance([&](const std::string&, const std::string& instance) {
      used |= RegKey(HKEY_LOCAL_MACHINE, std::string(kEnum) + "\\" + instance, false).ReadString("Service", "") == p.service;
    });
    RegKey svc(HKEY_LOCAL_MACHINE);
    if (!used && svc.OpenKey(kServices + p.service, false, KEY_READ) && svc.ReadString("ImagePath", "") == p.module) {
      svc.CloseKey();
      ok &= RegKey(HKEY_LOCAL_MACHINE).DeleteKey(kServices + p.service);
      // Its pin categories' names go with it, where they are still its own.
      for (const auto& [cat, name] : p.media_categories) {
        const std::string key = std::string(kMediaCategories) + cat;
        if (RegKey(HKEY_LOCAL_MACHINE, key, false, KEY_READ).ReadString("Name", "") == name)
          ok &= RegKey(HKEY_LOCAL_MACHINE).DeleteKey(key);
      }
    }
  }
  // A lower filter's service goes with the last device that loads it; the others stay counted.
  for (const auto& p : services)
    for (const auto& f : p.lower_filters)
      if (CountFilterDevices(f) == 0) ok &= RegKey(HKEY_LOCAL_MACHINE).DeleteKey(kServices + f);
  // A running device host takes the uninstalled devices down.
  std::string error;
  return StartBound(&error) && ok;
}

}  // namespace drivinst

// The device manager Drivinst uses in the suite: the present devices are the device keys the
// device host's install role wrote under HKLM "SYSTEM\CurrentControlSet\Enum" ("<bus>\<ids>",
// plus any "HardwareID" list of an instance), those of the devices the running host has when
// one runs, and the root devices; a driver update copies the package's install
// file into the driver store as the next "oem<N>.inf" and binds it to each instance of the
// id through its class key ("InfPath", "MatchingDeviceId"); a root device is a new instance
// under "ROOT\VANTRA" carrying the id. After a binding or a removal a running device host
// is asked to look at its devices again: it starts the newly bound ones (a driver that fails
// to start fails the update) and takes the uninstalled ones down.
#pragma once

#include <optional>

#include "drivinst/drivinst.h"

namespace drivinst {

// The driver update a co-installer may ask for (id, install file): true when installed.
using UpdateCall = std::function<bool(const std::string& id, const std::string& inf)>;
// A package's co-installer called for one step of a device's installation: the module, the
// step (DIF_INSTALLDEVICE, DIF_NEWDEVICEWIZARD_FINISHINSTALL), the device's ids, the
// package's install file and the driver update it may call; the entry's result, nullopt when
// the module cannot be called.
using CoInstallerCall =
    std::function<std::optional<DWORD>(const std::filesystem::path& module, UINT step, const std::vector<std::string>& ids,
                                       const std::string& inf, const UpdateCall& update)>;
// Loads the module and calls its "CoInstallerEntry".
std::optional<DWORD> CallCoInstallerModule(const std::filesystem::path& module, UINT step,
                                           const std::vector<std::string>& ids, const std::string& inf,
                                           const UpdateCall& update = {});
// Asks the running device host on its control socket: "refresh" (look at the devices again)
// or "devices" (the instance paths of the devices it has, a line each after "ok"); its answer
// ("ok ..." or "error: ..."), nullopt when no host answers.
using HostCall = std::function<std::optional<std::string>(const std::string& request)>;
std::optional<std::string> AskDeviceHost(const std::string& request);

class RegistryDevices final : public IDeviceManager {
 public:
  explicit RegistryDevices(std::filesystem::path store, CoInstallerCall co_installer = CallCoInstallerModule,
                           HostCall ask_host = AskDeviceHost)
      : store_(std::move(store)), co_installer_(std::move(co_installer)), ask_host_(std::move(ask_host)) {}
  std::vector<std::vector<std::string>> PresentDevices() override;
  bool Refresh() override { return true; }
  bool UpdateDriver(const std::string& id, const std::filesystem::path& inf, bool* reboot, std::string* error) override;
  bool CreateRootDevice(const std::string& id, const std::filesystem::path& inf, std::string* error) override;
  bool RemoveDevices(const std::string& id) override;
  // Where a co-installer not beside its install file is looked for (the suite's modules).
  void SetModuleFolder(std::filesystem::path folder) { module_folder_ = std::move(folder); }

 private:
  // The instance key paths (below Enum) whose device has the id; `present` leaves out the
  // devices a running host does not have (root devices are always there).
  std::vector<std::string> InstancesOf(const std::string& id, bool present);
  // The instance paths (lower case) of the running host's devices; nullopt without a host.
  std::optional<std::vector<std::string>> HostedDevices();
  // The install file's copy in the store ("oem<N>.inf"); `bound` is the copy the device has.
  std::optional<std::string> CopyToStore(const std::filesystem::path& inf, const std::string& bound, std::string* error);
  // Lets a running host start (or take down) what the registry binds now; false with the
  // host's reason when it could not start a driver.
  bool StartBound(std::string* error);
  UpdateCall Updater();
  std::filesystem::path store_;
  CoInstallerCall co_installer_;
  HostCall ask_host_;
  std::filesystem::path module_folder_;
};

}  // namespace drivinst

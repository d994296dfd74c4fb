// The device manager Drivinst uses in the suite: the present devices are the device keys the
// device host's install role wrote under HKLM "SYSTEM\CurrentControlSet\Enum" ("<bus>\<ids>",
// plus any "HardwareID" list of an instance); a driver update copies the package's install
// file into the driver store as the next "oem<N>.inf" and binds it to each instance of the
// id through its class key ("InfPath", "MatchingDeviceId"); a root device is a new instance
// under "ROOT\VANTRA" carrying the id.
#pragma once

#include <optional>

#include "drivinst/drivinst.h"

namespace drivinst {

// A package's co-installer called for one step of a device's installation: the module, the
// step (DIF_INSTALLDEVICE, DIF_NEWDEVICEWIZARD_FINISHINSTALL), the device's ids and the
// package's install file; the entry's result, nullopt when the module cannot be called.
using CoInstallerCall = std::function<std::optional<DWORD>(const std::filesystem::path& module, UINT step,
                                                           const std::vector<std::string>& ids, const std::string& inf)>;
// Loads the module and calls its "CoInstallerEntry".
std::optional<DWORD> CallCoInstallerModule(const std::filesystem::path& module, UINT step,
                                           const std::vector<std::string>& ids, const std::string& inf);

class RegistryDevices final : public IDeviceManager {
 public:
  explicit RegistryDevices(std::filesystem::path store, CoInstallerCall co_installer = CallCoInstallerModule)
      : store_(std::move(store)), co_installer_(std::move(co_installer)) {}
  std::vector<std::vector<std::string>> PresentDevices() override;
  bool Refresh() override { return true; }
  bool UpdateDriver(const std::string& id, const std::filesystem::path& inf, bool* reboot, std::string* error) override;
  bool CreateRootDevice(const std::string& id, const std::filesystem::path& inf, std::string* error) override;
  bool RemoveDevices(const std::string& id) override;

 private:
  // The instance key paths (below Enum) whose device has the id.
  std::vector<std::string> InstancesOf(const std::string& id);
  std::optional<std::string> CopyToStore(const std::filesystem::path& inf, std::string* error);
  std::filesystem::path store_;
  CoInstallerCall co_installer_;
};

}  // namespace drivinst

// RavoCoinstaller: the co-installer the USB stick's driver package names. Called for every
// step of a device installation: it refuses the installation when the software video
// accelerator cannot be brought up, and when interface 3 of the composite stick has finished
// installing it installs the same package on interface 1.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "win/seams.h"
#include "win/types.h"

namespace coinstaller {

using DI_FUNCTION = UINT;
constexpr DI_FUNCTION DIF_INSTALLDEVICE = 2;
constexpr DI_FUNCTION DIF_NEWDEVICEWIZARD_FINISHINSTALL = 30;
constexpr DWORD NO_ERROR_CODE = 0;
constexpr DWORD ERROR_BAD_ENVIRONMENT_CODE = 10;
constexpr DWORD INSTALLFLAG_FORCE = 0x00000001;

// The device element the device installer hands over: the device's hardware-id list, the
// install file of the driver selected for it (empty when none is selected) and the device
// installer's driver update for plug-and-play devices (id, install file).
struct DeviceElement {
  std::vector<std::string> hardware_ids;
  std::string selected_inf;
  std::function<bool(const std::string& id, const std::string& inf)> update_driver;
};

// Whether the software accelerator can be brought up (it is, unless a test says otherwise).
win::Seam<bool()>& accelerator_available();
// The driver update for plug-and-play devices (id, install file, flags) when the device
// element brings none; tests record the calls.
win::Seam<bool(const std::string& id, const std::string& inf, DWORD flags)>& update_driver();

// The sibling's id for a first hardware id holding "MI_03": "MI_01" in its place, the id
// ended right behind it; empty when the first id has no "MI_03".
std::string SiblingId(const std::string& first_id);

}  // namespace coinstaller

// The co-installer entry: the install function, the device information set (unused here),
// the device element and the context (unused). A system error code.
extern "C" DWORD CoInstallerEntry(coinstaller::DI_FUNCTION function, void* device_info_set,
                                  coinstaller::DeviceElement* element, void* context);

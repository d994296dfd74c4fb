// Drivinst: installs and removes the suite's board drivers as the list file "Drivinst.inf"
// beside the program names them, through a device manager (the device host's plug and play
// here), and reports each device's outcome and the overall one as "Welcome" values under
// HKCU "SOFTWARE\VELMO\SETUP". The removal touches only what the listed packages installed:
// their devices, their Enum, Class and Services keys and their files in the driver store.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "drvpackage/ini.h"
#include "drvpackage/package.h"
#include "win/types.h"

namespace drivinst {

inline constexpr const char* kListFileName = "Drivinst.inf";
inline constexpr const char* kSetupKey = "SOFTWARE\\VELMO\\SETUP";
inline constexpr const char* kRemoveCaption = "If you want to remove detected device,click the yes button.";
inline constexpr const char* kInstallCaption = "If you want to install detected device,click the yes button.";

// The Windows version index of a major and minor version (0 for 4.10 ... 8 for unknown).
int ClassifyWindowsVersion(DWORD major, DWORD minor);
// The index of a version code as the platform's version seam gives it (0x200600 is 6.1).
int VersionIndexOfCode(DWORD code);
// The driver folder's platform name: "Win98_ME" for the 9x indices, "Reserved" for an
// unknown version, else by the machine's architecture ("X64" on a 64-bit machine).
std::string PlatformFolder(int index, bool x64);
bool MachineIsX64();

// What the installer needs of plug and play.
class IDeviceManager {
 public:
  virtual ~IDeviceManager() = default;
  // The hardware-id lists of the present devices.
  virtual std::vector<std::vector<std::string>> PresentDevices() = 0;
  // Asks the manager to look at its devices again; false when it cannot.
  virtual bool Refresh() = 0;
  // Installs the package of `inf` on every present device with the id; false (and the reason)
  // when no present device has it or the package cannot be installed.
  virtual bool UpdateDriver(const std::string& id, const std::filesystem::path& inf, bool* reboot,
                            std::string* error) = 0;
  // A root-enumerated device with the id and the package installed on it.
  virtual bool CreateRootDevice(const std::string& id, const std::filesystem::path& inf, std::string* error) = 0;
  // Uninstalls every present device with the id; false when one could not be.
  virtual bool RemoveDevices(const std::string& id) = 0;
};

struct Options {
  std::filesystem::path program_folder;  // holds the list file and the driver folders
  std::filesystem::path store_folder;    // installed package files ("oem" copies)
  int version_index = 6;
  bool x64 = true;
  // Yes/No question (text, caption) for "Silent" = 1; true for Yes.
  std::function<bool(const std::string&, const std::string&)> confirm;
  // Closes the suite's programs that hold the devices, before they are removed.
  std::function<void()> close_suite_programs;
  std::FILE* out = stdout;
};

class Installer {
 public:
  Installer(IDeviceManager& devices, Options options);

  // The whole run for a command line; the exit code.
  int Run(std::string_view command_line);
  int Install();  // 2 plus the sum of the device results
  int Remove();   // 2 plus the sum of the device results (0 each when removed)

 private:
  int ForEachDevice(const char* caption, int (Installer::*act)(const std::string&, const std::string&));
  int InstallDevice(const std::string& section, const std::string& name);
  bool InstallDriver(const std::string& id, const std::filesystem::path& inf);
  bool IsDevicePresent(const std::string& id);
  int RemoveDevice(const std::string& section, const std::string& name);
  void ReportFailure(const std::string& operation, const std::string& why);
  void WriteWelcome(const std::string* device, DWORD value);
  int32_t ReadSilent();
  bool Confirmed(const std::string& name, const char* caption);

  IDeviceManager& devices_;
  Options o_;
  IniFile list_;
};

}  // namespace drivinst

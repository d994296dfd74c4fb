// Drivinst: installs or removes the drivers "Drivinst.inf" beside it lists ("/u" or "/r"
// removes, "/s" has no wizard to close). The driver store is VANTRA_HOME's "DriverStore"; a
// running device host starts the drivers as they are bound.
#include <string>

#include "drivinst/drivinst.h"
#include "drivinst/registry_devices.h"
#include "win/debug.h"
#include "win/files.h"
#include "win/seams.h"

int main(int argc, char** argv) {
  std::string command_line;
  for (int i = 1; i < argc; ++i) command_line += (i > 1 ? " " : "") + std::string(argv[i]);
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) self = std::filesystem::absolute(argv[0]);
  drivinst::Options o;
  o.program_folder = self.parent_path();
  o.store_folder = win::vantra_home() / "DriverStore";
  o.version_index = drivinst::VersionIndexOfCode(win::seams::os_version()());
  o.x64 = drivinst::MachineIsX64();
  o.confirm = [](const std::string& text, const std::string& caption) {
    return MessageBox(nullptr, text.c_str(), caption.c_str(), MB_YESNO) == IDYES;
  };
  drivinst::RegistryDevices devices(o.store_folder);
  devices.SetModuleFolder(o.program_folder);
  return drivinst::Installer(devices, o).Run(command_line);
}

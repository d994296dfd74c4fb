#include "coinstaller/coinstaller.h"

#include "dxva/accelerator.h"

namespace coinstaller {

win::Seam<bool()>& accelerator_available() {
  static win::Seam<bool()> seam([] {
    try {
      vantra::dxva::Accelerator probe{vantra::dxva::AcceleratorSettings{}};
      return true;
    } catch (...) {
      return false;
    }
  });
  return seam;
}

win::Seam<bool(const std::string&, const std::string&, DWORD)>& update_driver() {
  // No device installer to ask: the update cannot be made.
  static win::Seam<bool(const std::string&, const std::string&, DWORD)> seam(
      [](const std::string&, const std::string&, DWORD) { return false; });
  return seam;
}

std::string SiblingId(const std::string& first_id) {
  const size_t at = first_id.find("MI_03");
  if (at == std::string::npos) return {};
  return first_id.substr(0, at) + "MI_01";
}

namespace {

// Every failing step ends it silently: the device's own installation stays as it was.
void InstallSiblingInterface(const DeviceElement* element) {
  if (!element || element->selected_inf.empty() || element->hardware_ids.empty()) return;
  const std::string sibling = SiblingId(element->hardware_ids.front());
  if (sibling.empty()) return;
  // Its outcome is not looked at. The device installer's own update installs it forced.
  if (element->update_driver)
    element->update_driver(sibling, element->selected_inf);
  else
    update_driver()(sibling, element->selected_inf, INSTALLFLAG_FORCE);
}

}  // namespace
}  // namespace coinstaller

extern "C" DWORD CoInstallerEntry(coinstaller::DI_FUNCTION function, void*, coinstaller::DeviceElement* element,
                                  void*) {
  using namespace coinstaller;
  switch (function) {
    case DIF_INSTALLDEVICE:
      return accelerator_available()() ? NO_ERROR_CODE : ERROR_BAD_ENVIRONMENT_CODE;
    case DIF_NEWDEVICEWIZARD_FINISHINSTALL:
      InstallSiblingInterface(element);
      return NO_ERROR_CODE;
    default:
      return NO_ERROR_CODE;
  }
}

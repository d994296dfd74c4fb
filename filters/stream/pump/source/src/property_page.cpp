#include "pump/property_page.h"

#include <sys/stat.h>

#include "pump/pump_core.h"

namespace pump {

std::string PumpPage::Activate() {
  char name[kNameBuffer] = {};
  pump_->GetInfo(kGetFileName, name);
  return name;
}

bool PumpPage::Choose(const std::string& path) {
  struct stat st{};
  if (path.size() >= kNameBuffer || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string copy = path;
  return SUCCEEDED(pump_->SetInfo(kSetFileName, copy.data()));
}

}  // namespace pump

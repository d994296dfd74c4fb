/*
 * Holds integers in the current user's registry at given values for an object's lifetime: the
 * constructor saves the old ones before writing, and Restore, called early or by the destructor,
 * puts them back once.
 */
#include "rundemo/power.h"

#include "settings/pvr_registry.h"

namespace vantra::rundemo {

HeldValues::HeldValues(std::vector<std::pair<std::string, int32_t>> values) {
  settings::TPvrRegistry r(HKEY_CURRENT_USER, settings::kDataKey);
  for (const auto& [name, value] : values) {
    // An empty value marks a name that did not exist, which Restore deletes again.
    Saved s{name, std::nullopt};
    if (r.ValueExists(name)) s.value = r.ReadInteger(name, 0);
    saved_.push_back(std::move(s));
    r.WriteInteger(name, value);
  }
}

HeldValues::~HeldValues() { Restore(); }

void HeldValues::Restore() {
  if (restored_) return;
  restored_ = true;
  settings::TPvrRegistry r(HKEY_CURRENT_USER, settings::kDataKey);
  for (const Saved& s : saved_) {
    if (s.value) r.WriteInteger(s.name, *s.value);
    else r.DeleteValue(s.name);
  }
}

PowerActionGuard::PowerActionGuard() : HeldValues({{"ProgramTerminateMode", 0}, {"SystemShutdowmMode", 0}}) {}

}  // namespace vantra::rundemo

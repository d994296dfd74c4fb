#include "rundemo/power.h"

#include "settings/pvr_registry.h"

namespace vantra::rundemo {

namespace {
constexpr const char* kTerminate = "ProgramTerminateMode";
constexpr const char* kShutdown = "SystemShutdowmMode";

std::optional<int32_t> Saved(settings::TPvrRegistry& r, const char* name) {
  if (!r.ValueExists(name)) return std::nullopt;
  return r.ReadInteger(name, 0);
}

void Put(settings::TPvrRegistry& r, const char* name, const std::optional<int32_t>& v) {
  if (v) r.WriteInteger(name, *v);
  else r.DeleteValue(name);
}
}  // namespace

PowerActionGuard::PowerActionGuard() {
  settings::TPvrRegistry r(HKEY_CURRENT_USER, settings::kDataKey);
  terminate_ = Saved(r, kTerminate);
  shutdown_ = Saved(r, kShutdown);
  r.WriteInteger(kTerminate, 0);
  r.WriteInteger(kShutdown, 0);
}

PowerActionGuard::~PowerActionGuard() { Restore(); }

void PowerActionGuard::Restore() {
  if (restored_) return;
  restored_ = true;
  settings::TPvrRegistry r(HKEY_CURRENT_USER, settings::kDataKey);
  Put(r, kTerminate, terminate_);
  Put(r, kShutdown, shutdown_);
}

}  // namespace vantra::rundemo

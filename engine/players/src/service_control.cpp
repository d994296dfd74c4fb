#include "players/service_control.h"

#include <mutex>

#include "graph/trace.h"
#include "win/clock.h"
#include "win/text.h"

namespace players {
namespace {

std::mutex g_mutex;
ServiceManager g_manager;

ServiceManager manager() {
  std::lock_guard lock(g_mutex);
  return g_manager;
}

std::optional<ServiceStatus> query(const ServiceManager& m, const std::string& name) {
  if (!m.query) return std::nullopt;
  return m.query(name);
}

int32_t earlier_of(uint32_t state) {
  switch (state) {
    case SERVICE_STOPPED:
    case SERVICE_STOP_PENDING: return 1;
    case SERVICE_PAUSE_PENDING:
    case SERVICE_PAUSED: return 2;
    case SERVICE_START_PENDING:
    case SERVICE_RUNNING:
    case SERVICE_CONTINUE_PENDING: return 3;
    default: return 0;
  }
}

}  // namespace

ServiceManager SetServiceManager(ServiceManager m) {
  std::lock_guard lock(g_mutex);
  std::swap(g_manager, m);
  return m;
}

CServiceControl::CServiceControl(const char* name) {
  win::copy_field(name_, sizeof name_, std::string_view(name ? name : ""));
  auto status = query(manager(), name_);
  if (!status) {
    graph::DebugPrint("CServiceControl: no service \"%s\"\n", name_);
    return;
  }
  exists_ = true;
  earlier_ = earlier_of(status->state);
}

int32_t CServiceControl::StopService() {
  ServiceManager m = manager();
  auto status = query(m, name_);
  if (!status || !m.stop || !m.stop(name_)) return 0;
  const DWORD began = GetTickCount();
  status = query(m, name_);
  while (status && status->state != SERVICE_STOPPED) {
    if (GetTickCount() - began > kStopTimeoutMs) break;
    uint32_t wait = status->waitHintMs;
    if (wait < kMinimumPollMs) wait = kMinimumPollMs;
    if (wait > kStopTimeoutMs) wait = kStopTimeoutMs;
    win::clock().sleep_ms(wait);
    status = query(m, name_);
  }
  return status && status->state == SERVICE_STOPPED ? 1 : 0;
}

void CServiceControl::RestoreService() {
  if (!exists_) return;
  ServiceManager m = manager();
  if (earlier_ == 2) {
    if (m.pause) m.pause(name_);
  } else if (earlier_ == 3) {
    if (m.start) m.start(name_);
    win::clock().sleep_ms(1000);
  }
}

}  // namespace players

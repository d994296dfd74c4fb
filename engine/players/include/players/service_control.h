// CServiceControl: stops a system service (the media-centre receiver "ehRecvr", which would
// compete for a BDA tuner) while a player lives and puts it back into its earlier state
// afterwards. The service manager is a seam; by default no such service exists and the object
// only traces what it would do.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "win/types.h"

namespace players {

// Service states as the service manager reports them.
enum ServiceState : uint32_t {
  SERVICE_STOPPED = 1,
  SERVICE_START_PENDING = 2,
  SERVICE_STOP_PENDING = 3,
  SERVICE_RUNNING = 4,
  SERVICE_CONTINUE_PENDING = 5,
  SERVICE_PAUSE_PENDING = 6,
  SERVICE_PAUSED = 7,
};

struct ServiceStatus {
  uint32_t state = 0;
  uint32_t waitHintMs = 0;
};

// What the object asks of the service manager; an empty query means the service does not exist.
struct ServiceManager {
  std::function<std::optional<ServiceStatus>(const std::string& name)> query;
  std::function<bool(const std::string& name)> stop;
  std::function<bool(const std::string& name)> pause;
  std::function<bool(const std::string& name)> start;
};
// Installs the service manager (empty members: no services). Returns the one replaced.
ServiceManager SetServiceManager(ServiceManager manager);

class CServiceControl {
 public:
  static constexpr uint32_t kStopTimeoutMs = 3000;
  // A wait hint of 0 would poll without pause; the poll waits at least this long.
  static constexpr uint32_t kMinimumPollMs = 50;

  explicit CServiceControl(const char* name);
  int32_t StopService();
  void RestoreService();

  int32_t EarlierState() const { return earlier_; }
  bool Exists() const { return exists_; }

 private:
  char name_[256] = {};
  int32_t earlier_ = 0;  // 1 stopped, 2 paused, 3 running, 0 unknown
  bool exists_ = false;
};

}  // namespace players

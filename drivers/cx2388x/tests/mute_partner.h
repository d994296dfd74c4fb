// A stand-in for the outside driver that plays a board's analogue sound: it registers the
// mute-partner interface and answers the commands (mute, identify, unmute) with its board id,
// keeping what it was told.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ks/pnp.h"

namespace osk88avs::testing {

class MutePartner {
 public:
  // Installs and starts a device of its own (`index` tells several apart).
  MutePartner(uint32_t boardId, int index);
  ~MutePartner();
  MutePartner(const MutePartner&) = delete;
  MutePartner& operator=(const MutePartner&) = delete;

  bool ok() const { return ok_; }
  std::vector<uint32_t> commands() const;
  bool muted() const;

  // Called by the stand-in driver's query-interface handler.
  void answer(uint32_t command, bool* muted);
  uint32_t boardId() const { return boardId_; }
  PDEVICE_OBJECT pdo() const { return dev_.pdo; }

 private:
  uint32_t boardId_;
  ks::PhysicalDevice dev_;
  std::unique_ptr<ks::DriverInstance> drv_;
  std::string link_;
  bool ok_ = false;
  mutable std::mutex m_;
  std::vector<uint32_t> commands_;
  bool muted_ = false;
};

}  // namespace osk88avs::testing

// The channel scan of a first start (stand-in for the settings window's scan page): the
// engine binding's scan driver runs over the engine's channel range, every digital channel
// whose table arrives goes into the settings' tuning space and the channel tables, and at the
// end the scan is marked done and the first channel found becomes the start channel.
#pragma once

#include <functional>

#include "settings/settings.h"
#include "shell/ch_manager.h"
#include "shell/pvr.h"

namespace vantra::shell {

class FirstStartScan {
 public:
  FirstStartScan(TPvr& pvr, settings::Settings& s, TChannelTables& tables) : pvr_(pvr), s_(s), tables_(tables) {}
  // Whether the settings ask for a scan (none done and no station found).
  static bool Needed(const settings::Settings& s);
  // Starts the scan; `done` runs once it has finished, with the number of channels stored.
  void Start(std::function<void(int found)> done);
  bool Running() const { return pvr_.ScanNow(); }

 private:
  void OnScanEvent(TPvr& p);
  TPvr& pvr_;
  settings::Settings& s_;
  TChannelTables& tables_;
  std::function<void(int)> done_;
  int stored_ = 0;
  int32_t first_ = 0;
};

}  // namespace vantra::shell

// CDmbScanner: scans T-DMB ensembles. It opens only the board's tuner filter, tunes the
// ensemble of each RF channel the engine sets, and once a signal query finds the signal
// locked, its worker reads the ensemble's service list from the tuner (the FIC record) and
// posts it as a virtual channel table (0xBAD8): video and audio services, minor numbers and
// programme numbers 1, 2, ... in list order, the sub-channel id in each entry.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "graph/ks_informer.h"
#include "players/dmb_player.h"
#include "players/ts_player.h"
#include "psi/blocks.h"

namespace players {

inline constexpr uint32_t kDmbServiceList = 0xA0004000;  // get: the 504-byte service-list record

// The service list as the tuner gives it and its table: services of type code 1 (video)
// become type 2, code 0 (audio) type 3; other codes are left out.
void ConvertFicToChannels(const uint8_t (&record)[504], uint16_t rfChannel, vantra::psi::VirtualChannelBlock& table);

class CDmbScanner : public CTsPlayer {
 public:
  CDmbScanner(int32_t dependent, int32_t adapter);
  ~CDmbScanner() override;

  int32_t Render() override;
  int32_t Run() override;
  int32_t Stop() override;
  int32_t GetInfo(uint32_t id, void* value) override;
  int32_t SetInfo(uint32_t id, void* value) override;

  // The tuner filter to use in place of the one the adapter's record names.
  void SetTunerFilter(IBaseFilter* tuner) { tuner_ = tuner; }
  bool WorkerRunning() const { return worker_.joinable(); }

 private:
  int32_t SetFrequency(uint32_t hz);
  bool ProcessFicInfo();
  void WorkerLoop();
  void StopWorker();
  void Signal();

  int32_t dependent_;
  ComPtr<IBaseFilter> tuner_;
  graph::FilterRecord tvTuner_{};
  uint32_t frequency_ = 0;
  int32_t quality_ = 0;
  DmbChannelTable table_;
  uint16_t channel_ = 0;
  // The record and table the worker fills and the channel setter clears, under one lock; the
  // generation tells a read that began before a channel change from one after it.
  std::mutex dataLock_;
  uint8_t record_[504] = {};
  vantra::psi::VirtualChannelBlock table2_{};
  uint32_t generation_ = 0;
  // The worker and its wake-up (a manual-reset event: set by a locked signal, reset after a read).
  std::thread worker_;
  std::mutex eventLock_;
  std::condition_variable event_;
  bool signalled_ = false, stop_ = false;
};

void RegisterDmbScanner();

}  // namespace players

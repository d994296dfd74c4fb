// What every board's TV sound manager shares: one sound object at a time, built, run and
// destroyed by the manager's tracking thread; the lock that guards the object against the
// request paths; the wake-up that cuts the thread's waits short when the object is to be
// rebuilt or the thread stopped; and the tables from a country to its sound standards.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "cx88/tv_audio.h"

namespace cx88 {

// The TV sound of a country by its telephone code: its video standard's primary and fallback
// sound standards (country 82 takes the dual-carrier system M) and the FM de-emphasis.
struct CountrySound {
  uint32_t videoStandard = 0, primary = 0, fallback = 0, deemphasis = 0;
};
// False (and `out` untouched) for a country without a row or whose standard has no sound row.
bool SoundOfCountry(uint32_t country, CountrySound* out);

class AudioTracker : public AudioOwner {
 public:
  using AudioOwner::AudioOwner;
  // A derived manager stops the thread in its own destructor: the thread runs its Thread.
  ~AudioTracker() override;
  AudioTracker(const AudioTracker&) = delete;
  AudioTracker& operator=(const AudioTracker&) = delete;

  // 0 when started or already running, else an error (no object then exists, modes read mono).
  int StartTrackingThread();
  // Ends the tracking thread and joins it (nothing when it does not run).
  void StopTrackingThread();
  bool Tracking();
  // The current object ends its tracking (muted); the thread builds a new one.
  void Restart();
  // Waits of the tracking thread end early at a restart or a stop.
  void Sleep(uint32_t ms) override;
  // Of the current object; mono, language A without one.
  uint32_t GetAvailableModes();
  uint32_t GetCurrentMode();

 protected:
  virtual void Thread() = 0;

  std::atomic<bool> stop_{false};
  std::mutex lock_;  // the current object
  std::unique_ptr<TVAudio> current_;

 private:
  std::mutex threadM_;  // start and stop
  std::thread thread_;
  std::mutex wakeM_;
  std::condition_variable wake_;
  uint64_t wakes_ = 0;
};

}  // namespace cx88

#include "cx88/audio_tracker.h"

#include <chrono>

#include "drvcommon/country.h"

namespace cx88 {

namespace {

struct StandardPair {
  uint32_t mask, primary, fallback;
};

// Video standard to the sound standards on its carrier (first matching row).
constexpr StandardPair kSoundOfVideo[] = {
    {0x1, astd::Btsc, 0},           {0x2, astd::Eiaj, 0},           {0x10, astd::NicamBgdkl, astd::A2BG},
    {0x20, astd::NicamBgdkl, astd::A2DK}, {0x40, astd::NicamBgdkl, astd::A2BG}, {0x100, astd::NicamI, astd::FmMonoI},
    {0x200, astd::Btsc, 0},         {0x400, astd::Btsc, 0},         {0x1000, astd::NicamBgdkl, astd::A2BG},
    {0x2000, astd::NicamBgdkl, astd::A2DK}, {0x40000, astd::NicamBgdkl, astd::AmL},
};

constexpr uint32_t kCountryKorea = 82;

}  // namespace

bool SoundOfCountry(uint32_t country, CountrySound* out) {
  if (country > 0x7FFFFFFF) return false;
  const drvcommon::AnalogCountry c = drvcommon::analog_country(int32_t(country));
  for (const StandardPair& p : kSoundOfVideo) {
    if (c.standard & p.mask) {
      out->videoStandard = c.standard;
      out->primary = country == kCountryKorea ? astd::A2M : p.primary;
      out->fallback = p.fallback;
      out->deemphasis = c.deemphasis;
      return true;
    }
  }
  return false;
}

AudioTracker::~AudioTracker() { StopTrackingThread(); }

int AudioTracker::StartTrackingThread() {
  std::lock_guard t(threadM_);
  if (thread_.joinable()) return 0;
  stop_ = false;
  try {
    thread_ = std::thread([this] { Thread(); });
  } catch (...) {
    return -1;
  }
  return 0;
}

void AudioTracker::StopTrackingThread() {
  std::lock_guard t(threadM_);
  stop_ = true;
  Restart();
  if (thread_.joinable()) thread_.join();
}

bool AudioTracker::Tracking() {
  std::lock_guard t(threadM_);
  return thread_.joinable();
}

void AudioTracker::Restart() {
  {
    std::lock_guard g(lock_);
    if (current_) {
      current_->Stop();
      current_->SetReason(mutereason::Destroyed);
    }
  }
  {
    std::lock_guard g(wakeM_);
    ++wakes_;
  }
  wake_.notify_all();
}

void AudioTracker::Sleep(uint32_t ms) {
  std::unique_lock g(wakeM_);
  const uint64_t at = wakes_;
  wake_.wait_for(g, std::chrono::milliseconds(ms), [&] { return wakes_ != at; });
}

uint32_t AudioTracker::GetAvailableModes() {
  std::lock_guard g(lock_);
  return current_ ? current_->GetAvailableModes() : 0x11;
}

uint32_t AudioTracker::GetCurrentMode() {
  std::lock_guard g(lock_);
  return current_ ? current_->GetCurrentMode() : 0x11;
}

}  // namespace cx88

// The analog crossbar and TV audio of an adapter: which video and audio input reach the
// capture chip for each analog source (0 tuner, 1 S-video, 2 composite), the tuner's joins to
// the crossbar through the TV audio filter, and the TV sound modes (mono, stereo, languages).
#pragma once

#include <array>
#include <cstdint>

#include "com/com.h"
#include "dshow/controls.h"
#include "graph/ks_informer.h"
#include "players/devices.h"

namespace players {

// TV sound mode index (the engine's multi-sound value) and the device mode set for it.
constexpr int kTvAudioModes = 5;
inline constexpr std::array<int32_t, kTvAudioModes> kTvAudioModeSet = {0x1, 0x2, 0x11, 0x21, 0x42};
// The index a device mode reads back as, or -1 for a mode outside the table.
int32_t TvAudioIndexOfMode(int32_t mode);

class CAnalogXbar final : public IAnalogXbar {
 public:
  // Adds the crossbar of friendly name `crossbarName` to `graph` (kept, not owned). Without
  // it the object routes nothing.
  CAnalogXbar(IGraphBuilder* graph, const char* crossbarName);
  ~CAnalogXbar() override;
  CAnalogXbar(const CAnalogXbar&) = delete;
  CAnalogXbar& operator=(const CAnalogXbar&) = delete;

  int32_t GetLastResult() override { return lastResult_; }
  int32_t ConnectTuner(IBaseFilter* tunerFilter) override;
  int32_t Route(int32_t input) override;
  int32_t Mute(int32_t flag) override;
  int32_t GetInfo(uint32_t id, void* value) override;
  int32_t SetInfo(uint32_t id, void* value) override;

  int32_t GetTvAudioCapabilities(int32_t* modes);
  int32_t GetTvAudioAvailableModes(int32_t* modes);
  int32_t GetTvAudioMode(int32_t* index);
  int32_t SetTvAudioMode(int32_t index);

  IBaseFilter* CrossbarFilter() const { return crossbar_.get(); }
  IBaseFilter* TvAudioFilter() const { return tvAudio_.get(); }

 private:
  int32_t ConnectTvAudio(bool insert, IBaseFilter* tunerFilter);
  bool AddTvAudioFilter();
  ComPtr<IAMTVAudio> TvAudio();

  IGraphBuilder* graph_ = nullptr;
  ComPtr<IBaseFilter> crossbar_, tvAudio_;
  int32_t lastResult_ = 0;
  int32_t selectedInput_ = 0;
  uint32_t caps_ = 0;
  int32_t modeMask_ = 0;
  bool silenced_ = false;  // set at stop; cleared when the next run joins the tuner
  bool insertTvAudio_ = false;
  graph::FilterRecord crossbarRecord_{}, tvAudioRecord_{};
};

}  // namespace players

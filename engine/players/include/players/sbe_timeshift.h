// Time-shift through the stream buffer: the settings of its backing files, and the source
// graph's position, seeks, pause, rate and restart after a channel change, turned into the
// engine's position properties (milliseconds relative to live; live is the latest buffered
// time less 2 s).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "com/unknown.h"
#include "dshow/interfaces.h"
#include "dshow/sbe/sbe.h"
#include "registry/reg_key.h"
#include "registry/registry.h"

namespace players {

class CStreamBufferTimeShift {
 public:
  // The registry key under HKEY_CURRENT_USER the stream buffer keeps its settings in.
  static constexpr const char* kSettingsKey = "SOFTWARE\\Velmo\\OskaHDTV\\StreamBufferKey";

  // The source filter and its graph (null: time-shift has no buffer to work on); `mute`
  // switches the sound off and on around a restart.
  void Attach(IUnknown* source, IGraphBuilder* sourceGraph);
  void SetMute(std::function<void(bool)> mute) { mute_ = std::move(mute); }
  void SetPauseSeconds(int32_t s) { pauseSeconds_ = s; }
  int32_t Rate() const { return rate_; }

  // The settings key, opened (created when absent) anew for every use and closed when the
  // returned object goes; the stream-buffer objects it is handed to keep handles of their own.
  // A handle kept from an earlier use would still name the key after it was deleted (a reset
  // of the settings, another program, a new home folder): every setting written through it
  // would be lost and the buffer would go to the default folder. Not open on failure.
  static vantra::registry::RegKey SettingsKey();
  // Configuration of the backing files, through the configuration object.
  static int32_t SetDirectory(const std::string& folder);
  static int32_t SetDuration(int32_t seconds);

  int32_t GetTimeShiftLength(int32_t* ms);
  int32_t GetPosition(int32_t* ms);
  int32_t SetPosition(int32_t ms);
  int32_t GetAbsPosition(int32_t* seconds);
  int32_t SetAbsPosition(int32_t seconds);
  int32_t SetRate(int32_t rate);
  int32_t PauseSourceGraph();
  int32_t RunSourceGraph();
  int32_t StopSourceGraph();
  int32_t ResetTimeShift();
  // Pause as a toggle: 0, or 21 on a stopped source graph.
  int32_t Pause();
  // The rate; back to 1000 when fast forward reaches live or slow play the start.
  int32_t SetPlaybackRate(int32_t rate);
  // Clears origin, positions and counters (after the graphs are built again).
  void Clear();

  bool ResetPending() const { return resetPending_; }
  bool Paused() const { return paused_; }
  int32_t BufferedMs() const { return bufferedMs_; }
  int32_t EarliestMs() const { return int32_t(earliest_ / 10000); }
  int32_t LatestMs() const { return int32_t(latest_ / 10000); }

 private:
  bool Range(int64_t* earliest, int64_t* latest);
  bool SeekTo(int64_t time);
  int32_t SourceState();

  ComPtr<IStreamBufferMediaSeeking> seeking_;
  ComPtr<IGraphBuilder> graph_;
  std::function<void(bool)> mute_;
  int32_t pauseSeconds_ = 60;
  int64_t origin_ = 0, earliest_ = 0, latest_ = 0;
  bool resetPending_ = false, paused_ = false;
  int32_t resetCount_ = 0, lastPosition_ = 0, stallCount_ = 0;
  int32_t bufferedMs_ = 0, playMs_ = 0;
  int32_t rate_ = 1000;
};

}  // namespace players

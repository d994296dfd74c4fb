// Time-shift through the stream buffer's source graph.
#include "players/sbe_timeshift.h"

#include <algorithm>
#include <filesystem>

#include "dshow/sbe/sbe.h"
#include "players/player.h"
#include "registry/registry.h"

namespace players {
namespace {

// Stream times are in 100 ns units, so 10000 make a millisecond and 10000000 a second. Positions
// exchanged in ms are relative to live and therefore zero or negative, while origin_, earliest_
// and latest_ hold raw stream times.
constexpr int64_t kUnitsPerMs = 10000;
constexpr int64_t kLiveMargin = 20000000;  // live is 2 s before the latest buffered time
constexpr int32_t kNotApplicable = 21;

}  // namespace

vantra::registry::RegKey CStreamBufferTimeShift::SettingsKey() {
  return vantra::registry::RegKey(HKEY_CURRENT_USER, kSettingsKey, true);
}

namespace {

// The configuration object with the settings key handed over.
ComPtr<IStreamBufferConfigure> Configuration() {
  const auto key = CStreamBufferTimeShift::SettingsKey();
  ComPtr<IStreamBufferInitialize> init;
  // The key is set before IStreamBufferConfigure is requested from the same object, so settings
  // made through the result belong to that key. A failure at any step gives an empty pointer,
  // which callers must test.
  if (!key.IsOpen() || FAILED(CoCreateInstance(CLSID_StreamBufferConfig, nullptr, CLSCTX_INPROC_SERVER,
                                      iid_of<IStreamBufferInitialize>, init.put_void())) ||
      FAILED(init->SetHKEY(key.Handle())))
    return {};
  return init.as<IStreamBufferConfigure>();
}

}  // namespace

void CStreamBufferTimeShift::Attach(IUnknown* source, IGraphBuilder* sourceGraph) {
  // Dropping the old interface first leaves seeking_ empty when source is null or lacks media
  // seeking; the position methods then return 0.
  seeking_.reset();
  if (source) source->QueryInterface(IID_IStreamBufferMediaSeeking, seeking_.put_void());
  graph_ = ComPtr<IGraphBuilder>(sourceGraph);
}

// Resets the buffer and position state only: the attached interfaces, rate_ and pauseSeconds_ keep
// their values.
void CStreamBufferTimeShift::Clear() {
  origin_ = earliest_ = latest_ = 0;
  resetPending_ = paused_ = false;
  resetCount_ = lastPosition_ = stallCount_ = 0;
  bufferedMs_ = playMs_ = 0;
}

int32_t CStreamBufferTimeShift::SetDirectory(const std::string& folder) {
  auto config = Configuration();
  if (!config || folder.empty() || folder.size() > 1000) return 0;
  // The error code keeps a failed folder creation from throwing; the result depends on the
  // SetDirectory call below.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::u16string wide(folder.begin(), folder.end());
  return SUCCEEDED(config->SetDirectory(wide.c_str())) ? 1 : 0;
}

int32_t CStreamBufferTimeShift::SetDuration(int32_t seconds) {
  auto config = Configuration();
  if (!config) return 0;
  DWORD lo = 0, hi = 0, length = 0;
  config->SetBackingFileCount(6, 8);
  // Each backing file holds a quarter of the requested time, but at least 15 s: 3600 gives 900 s
  // per file, while 40 gives 10 and is raised to 15.
  const HRESULT hr = config->SetBackingFileDuration(DWORD(std::max(seconds / 4, 15)));
  config->GetBackingFileCount(&lo, &hi);
  config->GetBackingFileDuration(&length);
  return SUCCEEDED(hr) ? 1 : 0;
}

bool CStreamBufferTimeShift::Range(int64_t* earliest, int64_t* latest) {
  *earliest = *latest = 0;
  return seeking_ && SUCCEEDED(seeking_->GetAvailable(earliest, latest));
}

bool CStreamBufferTimeShift::SeekTo(int64_t time) {
  LONGLONG t = std::max<int64_t>(time, 0);
  return seeking_ && SUCCEEDED(seeking_->SetPositions(&t, AM_SEEKING_AbsolutePositioning, nullptr, 0));
}

int32_t CStreamBufferTimeShift::SourceState() { return graph_ ? QueryGraphState(graph_.get()) : kGraphStopped; }

// The length runs from origin_ to live, limited to 0 through pauseSeconds_. With origin_ at 0,
// latest at 620000000 and pauseSeconds_ at 30, 60000 ms is cut to 30000. The answer is in *ms; the
// return value is 0 either way.
int32_t CStreamBufferTimeShift::GetTimeShiftLength(int32_t* ms) {
  if (!ms) return 0;
  *ms = 0;
  int64_t earliest = 0, latest = 0;
  if (!Range(&earliest, &latest)) return 0;
  const int64_t length = std::max<int64_t>((latest - kLiveMargin - origin_) / kUnitsPerMs, 0);
  *ms = int32_t(std::min<int64_t>(length, int64_t(pauseSeconds_) * 1000));
  // GetPosition uses this cached length as the start limit for slow play, so it is only as fresh
  // as the last call here.
  bufferedMs_ = *ms;
  return 0;
}

// Besides reporting the position, each query drives the state: it completes a pending reset, keeps
// playback inside the window, ends fast or slow play and detects stalls. It therefore has to be
// called regularly during playback.
int32_t CStreamBufferTimeShift::GetPosition(int32_t* ms) {
  if (!ms) return 0;
  *ms = 0;
  if (!seeking_) return 0;
  int64_t earliest = 0, latest = 0;
  Range(&earliest, &latest);
  earliest_ = earliest;
  latest_ = latest;
  if (resetPending_) {
    if (latest - origin_ > kLiveMargin) {
      // Enough of the new channel is buffered: play it from 2 s before its latest time.
      resetPending_ = false;
      resetCount_ = 0;
      SeekTo(latest - kLiveMargin);
      RunSourceGraph();
      origin_ = latest;
      if (mute_) mute_(false);
    } else if (++resetCount_ > 2) {
      RunSourceGraph();
      resetCount_ = 0;
    }
  }
  LONGLONG current = 0;
  bool read = SUCCEEDED(seeking_->GetCurrentPosition(&current));
  // Playback caught up with the buffer at the normal rate: back off to 2 s behind it.
  if (read && latest != 0 && latest - current < 10000000 && rate_ == 1000 && SeekTo(current - kLiveMargin))
    current -= kLiveMargin;
  // With latest at 100 s, live is 98 s, so a current time of 70 s reports -28000.
  const int64_t live = std::max<int64_t>(latest - kLiveMargin, 0);
  *ms = int32_t(std::clamp<int64_t>((current - live) / kUnitsPerMs, INT32_MIN, INT32_MAX));
  const int32_t limit = pauseSeconds_ * 1000;
  if (*ms < -limit && SourceState() != kGraphPaused) SetPosition(-limit);
  // Rate end: fast forward that reaches live, or slow play that reaches the start.
  if ((rate_ > 1000 && *ms >= -999) || (rate_ < 1000 && *ms <= -bufferedMs_)) {
    SetPlaybackRate(1000);
    if (*ms < -bufferedMs_) SetPosition(-bufferedMs_);
  }
  // A position that stops moving for three queries jumps to live.
  if (!paused_) {
    // The position is read again because the seeks above may have moved it.
    LONGLONG again = 0;
    read = SUCCEEDED(seeking_->GetCurrentPosition(&again));
    const int32_t nowMs = int32_t(again / kUnitsPerMs);
    if (read && nowMs == lastPosition_) {
      if (++stallCount_ > 2) {
        SetPosition(0);
        stallCount_ = 0;
      }
    } else {
      lastPosition_ = nowMs;
      stallCount_ = 0;
    }
  }
  playMs_ = *ms;
  return read ? 1 : 0;
}

int32_t CStreamBufferTimeShift::SetPosition(int32_t ms) {
  // While a reset is pending the request is accepted without seeking, since GetPosition will
  // choose the start point itself.
  if (resetPending_) return 1;
  if (!seeking_) return 0;
  ms = std::min(ms, 0);
  int64_t earliest = 0, latest = 0;
  Range(&earliest, &latest);
  const int64_t live = std::max<int64_t>(latest - kLiveMargin, 0);
  // With latest at 100 s and ms at -30000, the target is 98000 - 30000 = 68000 ms, or 680000000
  // units. SeekTo raises a target before the start to 0.
  const int64_t target = std::min<int64_t>((live / kUnitsPerMs + ms) * kUnitsPerMs, live);
  return SeekTo(target) ? 1 : 0;
}

int32_t CStreamBufferTimeShift::GetAbsPosition(int32_t* seconds) {
  if (!seconds) return 0;
  *seconds = 0;
  LONGLONG current = 0;
  if (!seeking_ || FAILED(seeking_->GetCurrentPosition(&current))) return 0;
  *seconds = int32_t(current / 10000000);
  return 1;
}

int32_t CStreamBufferTimeShift::SetAbsPosition(int32_t seconds) {
  return seeking_ && SeekTo(int64_t(std::max(seconds, 0)) * 10000000) ? 1 : 0;
}

int32_t CStreamBufferTimeShift::SetRate(int32_t rate) {
  // Rates are in thousandths: 1000 is normal speed and 2000 passes 2.0.
  return seeking_ && rate > 0 && SUCCEEDED(seeking_->SetRate(rate * 0.001)) ? 1 : 0;
}

int32_t CStreamBufferTimeShift::SetPlaybackRate(int32_t rate) {
  // rate_ changes only when the stream accepts the new rate, so GetPosition's rate tests follow
  // the speed actually in effect.
  if (rate != rate_ && SetRate(rate)) rate_ = rate;
  return 0;
}

// This is a toggle: a paused graph runs and a running one pauses. It returns 1 on success, 0 when
// the graph is stopped or unknown, and the E_FAIL value without a graph.
int32_t CStreamBufferTimeShift::PauseSourceGraph() {
  if (!graph_) return int32_t(0x80004005);
  auto mc = graph_.as<IMediaControl>();
  const int32_t s = SourceState();
  if (s == kGraphStopped || s == kGraphUnknown || !mc) return 0;
  return SUCCEEDED(s == kGraphPaused ? mc->Run() : mc->Pause()) ? 1 : 0;
}

int32_t CStreamBufferTimeShift::RunSourceGraph() {
  if (!seeking_ || !graph_) return int32_t(0x80004005);
  // On a paused graph the toggle resumes playback.
  if (SourceState() == kGraphPaused) return PauseSourceGraph();
  auto mc = graph_.as<IMediaControl>();
  return mc && SUCCEEDED(mc->Run()) ? 1 : 0;
}

int32_t CStreamBufferTimeShift::StopSourceGraph() {
  if (!graph_) return int32_t(0x80004005);
  const int32_t s = SourceState();
  if (s == kGraphStopped || s == kGraphUnknown) return 0;
  auto mc = graph_.as<IMediaControl>();
  return mc && SUCCEEDED(mc->Stop()) ? 1 : 0;
}

// Starts a new buffer origin at the latest time and mutes. GetPosition finishes the job once more
// than 2 s lie beyond origin_: it clears resetPending_, seeks, runs the graph and unmutes.
int32_t CStreamBufferTimeShift::ResetTimeShift() {
  if (!seeking_) return 0;
  if (mute_) mute_(true);
  int64_t earliest = 0, latest = 0;
  Range(&earliest, &latest);
  origin_ = latest;
  resetPending_ = true;
  resetCount_ = 0;
  // SeekTo is called directly because SetPosition ignores requests while resetPending_ is set.
  const bool sought = SeekTo(latest);
  PauseSourceGraph();
  return sought ? 1 : 0;
}

int32_t CStreamBufferTimeShift::Pause() {
  const int32_t s = SourceState();
  if (s == kGraphStopped || s == kGraphUnknown) return kNotApplicable;
  // Normal rate is restored first, so playback does not resume in fast or slow play.
  if (rate_ != 1000) SetPlaybackRate(1000);
  PauseSourceGraph();
  // While paused_ is set, GetPosition skips its stall check; otherwise a standing position would
  // jump to live after a few queries.
  paused_ = !paused_;
  return 0;
}

}  // namespace players

// The live player with the time-shift ring: the ring's settings at run time, pause as a
// toggle of the ring, positions and seeks, trick play through the ring's rate, and the
// factory's makers of the transport-stream classes.
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "players/audio_mixers.h"
#include "players/factory.h"
#include "players/dtv_scanner.h"
#include "players/dmb_player.h"
#include "players/dmb_scanner.h"
#include "players/dvhs_player.h"
#include "players/analog_xbar.h"
#include "players/atv_player.h"
#include "players/ts_player.h"
#include "players/ts_file_player.h"
#include "pump/ipump.h"
#include "timeshift/itimeshift.h"
#include "tsdump/oskadump.h"
#include "ts_player_ids.h"
#include "win/clock.h"

namespace players {
namespace {

int32_t BytesPerSecond(int32_t tvFormat) {
  switch (tvFormat) {
    case 17: return 2925000;
    case 20: return 58980;
    case 21: return 20480;
    default: return 2425000;
  }
}

}  // namespace

// "C:\" and other folders of the old layout land under the suite's home folder.
std::string ResolveTimeShiftFolder(const std::string& folder) {
  namespace fs = std::filesystem;
  const char* home = std::getenv("VANTRA_HOME");
  fs::path base = home && *home ? fs::path(home) : fs::temp_directory_path();
  std::string f = folder;
  if (f.empty() || f == "C:\\" || f == "C:") return (base / "TimeShift").string();
  if (fs::path(f).is_absolute()) return f;
  std::replace(f.begin(), f.end(), '\\', '/');
  if (f.size() >= 2 && f[1] == ':') f = f.substr(2);
  while (!f.empty() && f.front() == '/') f.erase(f.begin());
  return (base / "TimeShift" / f).string();
}


CTsStreamPlayer::CTsStreamPlayer(int32_t adapter, int32_t subIndex) : CTsPlayer(adapter, subIndex) {
  playerKind_ = 3;
  optimumDefault_ = optimumMapping_ = 1;
  folder_ = "C:\\";
}

CTsStreamPlayer::~CTsStreamPlayer() = default;

int32_t CTsStreamPlayer::Render() { return CTsPlayer::Render(); }

// Folder, byte rate, length (at least 60 s) and state to the ring; only while stopped.
int32_t CTsStreamPlayer::ApplyTimeShiftSettings() {
  std::lock_guard g(lock_);
  if (!timeShift_) return 0;
  auto ts = timeShift_.as<ITimeShift>();
  if (!ts) return 0;
  const std::string folder = ResolveTimeShiftFolder(folder_);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  ts->SetBufferPath(folder.c_str());
  ts->SetByteRate(BytesPerSecond(tvFormat_));
  // The ring starts at the nominal rate and measures the stream's own from its PCRs once it
  // holds enough, so that positions and seeks are in the stream's time.
  ts->SetBufferMode(1);
  ts->SetBufferSeconds(std::max(seconds_, 60));
  const HRESULT hr = ts->SetTimeShiftOn(RingWanted() ? 1 : 0);
  if (FAILED(hr)) error_ = errEtc;
  return SUCCEEDED(hr) ? 1 : 0;
}

// Whether the running ring may stay as it is when it is switched. The switch needs a stopped
// graph, and the stop flushes the video decoder: the live picture is gone until the next intra
// picture, seconds on a long group of pictures, at each record key. A ring already as wanted
// needs nothing; a ring on that plays live at the normal rate shows what passing the stream
// through would, and goes off at the next stop of the graph.
bool CTsStreamPlayer::RingMayStand() {
  auto ts = timeShift_ ? timeShift_.as<ITimeShift>() : ComPtr<ITimeShift>();
  auto ts2 = timeShift_ ? timeShift_.as<ITimeShift2>() : ComPtr<ITimeShift2>();
  if (!ts || !ts2) return false;
  int on = 0;
  ts->GetTimeShiftOn(&on);
  if ((on != 0) == RingWanted()) return true;
  if (!on || paused_ || tsRate_ != 1000) return false;
  int ms = -100000;
  ts2->GetPlayPosition(&ms);
  return ms > -1000;
}

int32_t CTsStreamPlayer::Run() {
  {
    std::lock_guard g(lock_);
    if (GraphState() == kGraphStopped) ApplyTimeShiftSettings();
  }
  return CTsPlayer::Run();
}

int32_t CTsStreamPlayer::Pause() {
  std::lock_guard g(lock_);
  const int32_t s = GraphState();
  if (s == kGraphStopped || s == kGraphUnknown) return error_ = errMotionNotApplicable;
  if (timeShift_)
    if (auto ts2 = timeShift_.as<ITimeShift2>()) {
      if (FAILED(ts2->SetPause())) return error_ = errEtc;
      paused_ = !paused_;
    }
  error_ = 0;
  return 0;
}

// Trick play goes through the ring: fast forward and reverse are rates of its output, so the
// tee keeps feeding the recorders and the PSI parser. Fast forward also goes to the video
// decoder, which skips pictures by it; reverse puts the fast-mode decoder in the video
// decoder's place behind the ring, and a forward rate brings the video decoder back. Either
// exchange needs a stopped graph: the ring is held over that stop, so it keeps what it holds
// and where it plays. Reverse is refused while recording (the stop would cut the recording).
int32_t CTsStreamPlayer::SetTrickRate(int32_t rate) {
  {
    std::lock_guard g(lock_);
    if (!timeShift_ || rate == 0) return errParam;
    if (rate < 0 && recording_) return errMotionNotApplicable;
    if (!timeShift_.as<ITimeShift>()) return errParam;
    if (rate == tsRate_) return 0;
  }
  // The event thread ends around an exchange (its handlers take the player lock) and starts
  // again afterwards, outside the lock.
  const bool exchange = GraphState() == kGraphRunning && ((rate < 0) != fastMode_);
  if (exchange) StopEventThread();
  std::lock_guard g(lock_);
  auto ts = timeShift_.as<ITimeShift>();
  auto hold = timeShift_.as<ITimeShiftHold>();
  int32_t result = 0;
  if (exchange) {
    if (hold) hold->HoldRingOverStop(1);
    error_ = errNone;
    const int32_t ok = rate < 0 ? SetDecoderReversePlaybackRate(rate) : SetDecoderPlaybackRate(rate);
    if (hold) hold->HoldRingOverStop(0);
    if (!ok) result = error_ ? error_ : errEtc;
    if (rendered_) StartEventThread();
    if (result) return result;
  } else if (rate > 0) {
    SetDecoderRate(rate);
  }
  if (FAILED(ts->SetRate(rate))) return errEtc;
  tsRate_ = rate;
  // Sound only at the normal rate, teletext and subtitles too.
  SetAudioMuteForRate(rate);
  MapTextPidsForRate(rate);
  return 0;
}

int32_t CTsStreamPlayer::SetPlaybackRate(int32_t) { return 0; }

void CTsStreamPlayer::OnPcrPid(uint16_t pcr) {
  if (!timeShift_) return;
  if (auto ts = timeShift_.as<ITimeShift>()) ts->SetPcrPid(pcr);
}

int32_t CTsStreamPlayer::GetInfo(uint32_t id, void* value) {
  if ((id & 0xFFFFFF00u) != 0xA0000F00u) return CTsPlayer::GetInfo(id, value);
  if (!value) return errParam;
  std::lock_guard g(lock_);
  auto* v = static_cast<int32_t*>(value);
  switch (id) {
    case kTsBufferSize: *v = bufferSize_; return 0;
    case kTsSeconds: *v = seconds_; return 0;
    case kTsRate: *v = tsRate_; return 0;
    case kTsOn: {
      int on = 0;
      if (timeShift_)
        if (auto ts = timeShift_.as<ITimeShift>()) ts->GetTimeShiftOn(&on);
      *v = on;
      return 0;
    }
    default: return 0;
  }
}

int32_t CTsStreamPlayer::SetInfo(uint32_t id, void* value) {
  if ((id & 0xFFFFFF00u) != 0xA0000F00u) return CTsPlayer::SetInfo(id, value);
  if (!value) return errParam;
  // Outside the player lock: an exchange of decoders ends the event thread.
  if (id == kTsRate) return SetTrickRate(*static_cast<int32_t*>(value));
  std::lock_guard g(lock_);
  switch (id) {
    case kTsBufferSize: bufferSize_ = *static_cast<int32_t*>(value); return 0;
    case kTsSeconds: seconds_ = *static_cast<int32_t*>(value); return 0;
    case kTsFolder: folder_ = static_cast<const char*>(value); return 0;
    case kTsOn: {
      timeShiftOn_ = *static_cast<int32_t*>(value) != 0;
      if (!rendered_) return 0;
      if (recordFile_ || recordDvhs_) return 1;
      const bool ran = GraphState() != kGraphStopped;
      if (ran && RingMayStand()) return 0;
      StopGraph();
      ApplyTimeShiftSettings();
      if (ran) RunGraph();
      return 0;
    }
    case kTsRestart: {
      if (!rendered_ || !timeShiftOn_) return 0;
      StopGraph();
      RunGraph();
      return 0;
    }
    default: return 0;
  }
}

int32_t CTsStreamPlayer::GetPositionInfo(uint32_t id, void* value) {
  if (!value) return errParam;
  std::lock_guard g(lock_);
  auto* v = static_cast<int32_t*>(value);
  auto ts2 = timeShift_ ? timeShift_.as<ITimeShift2>() : ComPtr<ITimeShift2>();
  switch (id) {
    case kPosStreamLength: {
      int ms = 0;
      if (ts2 && !audioOnly_) ts2->GetBufferedTime(&ms);
      *v = ms;
      return error_;
    }
    case kPosStreamPosition: {
      int ms = 0, length = 0;
      if (ts2 && !audioOnly_) {
        ts2->GetPlayPosition(&ms);
        ts2->GetBufferedTime(&length);
        if (ms < -length) ts2->SetPosition(-length);  // before the ring's start: back to it
      }
      *v = ms;
      return error_;
    }
    case kPosBytesPerSecond: *v = BytesPerSecond(tvFormat_); return error_;
    case kPosStreamLengthKbytes: *v = int32_t(std::min<uint64_t>(RecordedSize(3), INT32_MAX)); return error_;
    case kPosAbsStartPosition:
      if (timeShiftOn_) {
        int s = 0;
        if (ts2) ts2->GetAbsStreamPosition(&s);
        *v = s;
        return error_;
      }
      *v = RecorderCounter(IDUMP_GET_FIRST_PCR);
      return error_;
    case kPosAbsEndPosition: *v = RecorderCounter(IDUMP_GET_LAST_PCR); return error_;
    case kPosProgramAbsStart: *v = RecorderCounter(IDUMP_GET_REMOVED_FIRST_PCR); return error_;
    case kPosProgramAbsEnd: *v = RecorderCounter(IDUMP_GET_REMOVED_LAST_PCR); return error_;
    case kPosAbsStreamPosition: {
      int s = 0;
      if (ts2 && timeShiftOn_) ts2->GetAbsStreamPosition(&s);
      *v = s;
      return error_;
    }
    default: return error_;
  }
}

// One of the TS recorder's 32-bit counters (0 without a recorder).
int32_t CTsStreamPlayer::RecorderCounter(int32_t code) {
  uint32_t value = 0;
  if (tsDump_)
    if (auto dump = tsDump_.as<IDump>()) dump->GetInfo(code, &value);
  return int32_t(value);
}

int32_t CTsStreamPlayer::SetPositionInfo(uint32_t id, void* value) {
  if (!value) return errParam;
  std::lock_guard g(lock_);
  auto ts2 = timeShift_ ? timeShift_.as<ITimeShift2>() : ComPtr<ITimeShift2>();
  if (!ts2) return errParam;
  const int32_t v = *static_cast<int32_t*>(value);
  if (id == kPosStreamPosition) return SUCCEEDED(ts2->SetPosition(std::min(v, 0))) ? 0 : errEtc;
  if (id == kPosAbsStreamPosition && timeShiftOn_) return SUCCEEDED(ts2->SetAbsStartPosition(v)) ? 0 : errEtc;
  return errParam;
}

void RegisterTsPlayers() {
  auto live = [](const PlayerArgs& a) -> CPlayer* { return new CTsStreamPlayer(a.dependent, 0); };
  SetPlayerMaker(PlayerClass::TsStreamPlayer, live);
  RegisterBdaPlayers();
  RegisterScanners();
  RegisterTsFilePlayer();
  RegisterDmbPlayer();
  RegisterDmbScanner();
  RegisterDvhsPlayer();
  // The analog TV player and the crossbar object it plays behind.
  SetPlayerMaker(PlayerClass::AtvPlayer, [](const PlayerArgs& a) -> CPlayer* { return new CAtvPlayer(a.dependent, a.oemCode); });
  SetXbarMaker([](IGraphBuilder* graph, const char* name) -> IAnalogXbar* { return new CAnalogXbar(graph, name); });
  // The mute object over the card's mixer lines.
  SetMixerMaker([](int32_t coreAudio) -> IAudioMixer* {
    if (coreAudio) return new CCoreAudio(1);
    return new AudioMixer;
  });
}

namespace {
struct AutoRegister {
  AutoRegister() { RegisterTsPlayers(); }
} g_autoRegister;
}  // namespace

}  // namespace players

extern "C" void vantra_players_ts_makers() {}

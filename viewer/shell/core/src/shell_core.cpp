/*
 * Steers the television engine for the shell: channel steps, typed numbers, window messages and
 * engine events come in, and calls on the engine and the host go out. Pump drives the timers and
 * must be called regularly. Many channel changes take two steps: RequestChannelChange puts the
 * target into rf2Go_, and a later WatchDogTick tunes to it through SetRfChannelNow. rf2Go_ and
 * preProgram2Go_ hold the wanted channel and programme, rfChannel_ the channel taken over. Packed
 * values carry the code in the upper 16 bits and the programme in the lower 16.
 */
#include "shell/shell_core.h"

#include <algorithm>
#include <iterator>

#include "settings/channel_codes.h"
#include "shell/engine_events.h"
#include "win/clock.h"
#include "win/messages.h"
#include "win/window.h"

namespace vantra::shell {

using namespace vantra::settings;

namespace {
int64_t NowMs() { return win::clock().now() / 10000; }
}  // namespace

// Enabling a timer that already runs keeps its deadline. To start a full interval again, it must
// be disabled first or given an interval.
void ClockTimer::SetEnabled(bool on) {
  if (on && !enabled_) due_ = NowMs() + interval_;
  enabled_ = on;
}

void ClockTimer::SetInterval(uint32_t ms) {
  interval_ = ms;
  if (enabled_) due_ = NowMs() + ms;
}

// The next deadline counts from now, not from the missed one, so a long pause between calls gives
// one tick instead of a burst.
bool ClockTimer::Due() {
  if (!enabled_ || NowMs() < due_) return false;
  due_ = NowMs() + interval_;
  return true;
}

TShellCore::TShellCore(TPvr& pvr, TChManager& tv, IShellHost& host) : pvr_(pvr), tv_(tv), host_(host) {
  poll_.SetEnabled(true);
  pvr_.OnPvrEvent = [this](TPvr& p) { OnPvrEvent(p); };
  pvr_.OnError = [this](TPvr& p) { OnPvrError(p); };
}

// The timers fire only when they are asked here, so a late call delays their ticks.
void TShellCore::Pump() {
  if (keyTimer_.Due()) ChannelKeyTimerTick();
  if (watchdog_.Due()) WatchDogTick();
  const uint32_t interval = pvr_.PollInterval();
  // SetInterval moves the deadline of a running timer, so it is called only on a change. Calling
  // it on each pass could keep the poll from ever falling due.
  if (interval && interval != poll_.Interval()) poll_.SetInterval(interval);
  if (interval && poll_.Due()) pvr_.PollTimer();
}

// ---- Navigation ----

int TShellCore::Wrap(int direction, int i, int n) {
  // Direction 0 steps up and anything else steps down, round the range 0 to n - 1: with n = 5, a
  // step up from 4 gives 0 and a step down from 0 gives 4.
  i += direction == 0 ? 1 : -1;
  if (i < 0) i = n - 1;
  if (i >= n) i = 0;
  return i;
}

// Steps among the services of the same kind (digital or analog) as the start, visiting each
// at most once.
bool TShellCore::StepSubChannel(int direction, int32_t& code, int32_t& prog) {
  const bool digital = IsDigitalChannel(code);
  int32_t c = code, p = prog;
  for (int i = 0; i < tv_.GetSubChannelCount(); ++i) {
    TSubChannel s;
    // The search goes on from c and p, not from the caller's values. Those change only on success,
    // so a failed search leaves code and prog as they were.
    if (!tv_.NextSubChannel(direction == 1, c, p, s)) return false;
    if (IsDigitalChannel(s.code) == digital) {
      code = s.code;
      prog = s.programNumber;
      return true;
    }
    c = s.code;
    p = s.programNumber;
  }
  return false;
}

// A favourites list with entries takes precedence, then the programmes of a digital channel, and
// the step to another RF channel comes last. Sources other than the tuner step only through their
// own programme list.
void TShellCore::SetNextChannel(int direction) {
  const bool tuner = pvr_.Source() == sourceTuner;
  const int64_t now = NowMs();
  // Steps less than 800 ms after the last accepted one are dropped, except on an analog tuner
  // channel. Dropped steps do not extend the wait, since lastZapMs_ is set further down.
  if (!(tuner && !IsDigitalChannel(rf2Go_)) && now - lastZapMs_ < 800) return;
  if (tv_.GetSubChannelCount() == 0 && tv_.Codes().empty()) return;
  lastZapMs_ = now;
  if (!tuner) {
    // A file or tape steps through its own programmes.
    if (const int n = fileChannels_.GetRfSubChannelCount(0); n > 0)
      SelectSubChannelIndex(Wrap(direction, inputProgramIndex_, n));
    return;
  }

  int32_t code = rf2Go_, prog = preProgram2Go_;
  bool stepped = false;
  if (Favourites && Favourites->GetSubChannelCount() > 0) {
    favIndex_ = Wrap(direction, favIndex_, Favourites->GetSubChannelCount());
    TSubChannel f;
    stepped = Favourites->GetSubChannel(favIndex_, f);
    code = f.code;
    prog = f.programNumber;
  } else if (IsDigitalChannel(rf2Go_)) {
    stepped = StepSubChannel(direction, code, prog);
  }
  if (stepped) {
    // A step within the tuned channel only selects the programme; a different code needs a real
    // tune, which is done at once here and not left to the watchdog.
    if (code != rf2Go_) {
      StoreProgramNumber(prog);
      ChangeToChannel(code);
    } else {
      SelectProgramme(code, prog);
      rfChannel_ = rf2Go_;
      host_.ShowChannelNumber(code);
    }
    return;
  }
  int32_t next = rf2Go_;
  if (StepRfChannel(direction, next)) {
    if (IsDigitalChannel(next)) StoreProgramNumber(1);
    RequestChannelChange(next);
  }
}

namespace {
// A radio service: its programme's service type says so (digital radio).
bool IsRadioService(const TChManager& tv, int32_t code, int32_t prog) {
  TSubChannel s;
  return tv.FindSubChannel(code, prog, s) && s.serviceType == 2;
}
}  // namespace

void TShellCore::RememberLastChannel(int32_t code, int32_t prog) {
  const int signal = std::clamp(host_.TuningSignalType(), 0, 2);
  const bool kind = signal == 2 ? !IsRadioService(tv_, code, prog) : IsDigitalChannel(code);
  // Each signal type has two slots, the even one for kind true and the odd one for false: signal 1
  // with an analog channel goes to slot 3. For signal 2, kind means not a radio service.
  lastChannels_[static_cast<size_t>(signal * 2 + (kind ? 0 : 1))] = (code << 16) | (prog & 0xFFFF);
  lastWasDigital_[static_cast<size_t>(signal)] = kind;
}

int32_t TShellCore::GetLastChannel(int signalType) const {
  const int signal = std::clamp(signalType, 0, 2);
  return GetLastChannelOfKind(lastWasDigital_[static_cast<size_t>(signal)], signal);
}

// Looks in the remembered slot first, where 0 means nothing was stored. For kind true the channel
// table is searched next, and last comes a fixed value.
int32_t TShellCore::GetLastChannelOfKind(bool kind, int signalType) const {
  const int signal = std::clamp(signalType, 0, 2);
  if (const int32_t v = lastChannels_[static_cast<size_t>(signal * 2 + (kind ? 0 : 1))]) return v;
  if (kind) {  // the first channel of that kind in the table
    for (int i = 0, n = tv_.GetSubChannelCount(); i < n; ++i) {
      TSubChannel s;
      if (!tv_.GetSubChannel(i, s)) continue;
      const bool match = signal == 2 ? s.serviceType != 2 : IsDigitalChannel(s.code);
      if (match) return (s.code << 16) | (s.programNumber & 0xFFFF);
    }
  }
  // Split the way GoToChannel does it, these are code 5006 with programme 4, and code 9 with
  // programme 8191.
  return signal == 2 ? 0x138E0004 : 0x00091FFF;
}

void TShellCore::ToggleChannelKind() {
  const bool tdmb = host_.TuningSignalType() == 2;
  // Without an analog tuner there is no second kind to switch to, unless the signal is T-DMB,
  // where the switch is between radio and other services.
  if (!pvr_.HasPlay(cap2AtvTuner) && (pvr_.HasPlay(cap2DtvTuner) || pvr_.HasPlay2(cap2TDmb)) && !tdmb) return;
  const bool current = tdmb ? !IsRadioService(tv_, rf2Go_, preProgram2Go_) : IsDigitalChannel(rf2Go_);
  GoToChannel(GetLastChannelOfKind(!current, host_.TuningSignalType()));
}

// Another programme of the tuned channel is selected at once; another channel is requested.
void TShellCore::GoToChannel(int32_t packed) {
  const int32_t code = packed >> 16, prog = packed & 0xFFFF;
  if (code == rf2Go_) {
    SetDeviceMinorChannel(code, prog);
    SetProgramNumber(prog);
  } else {
    // Stored before the request, because the later SetRfChannelNow reads preProgram2Go_ when it
    // tunes.
    preProgram2Go_ = prog;
    RequestChannelChange(code);
  }
}

// Another programme of the tuned multiplex, selected without tuning.
void TShellCore::SelectProgramme(int32_t code, int32_t prog) {
  // The engine gets the minor channel first and then the programme packed with its RF number,
  // which ChannelToRf derives from the code.
  SetDeviceMinorChannel(code, prog);
  int32_t rf = code;
  ChannelToRf(rf);
  SetProgramNumber((rf << 16) | (prog & 0xFFFF));
}

void TShellCore::SelectChannelFromMenu(int32_t tag) {
  const int32_t code = tag >> 16, prog = tag & 0xFFFF;
  // A tag with programme 0 stands for the whole channel. Choosing what is already tuned returns
  // early, so the picture is not interrupted.
  if (prog == 0) {
    if (code == rf2Go_) return;
    SetRfChannelNow(code);
  } else if (code == rf2Go_) {
    if (prog == preProgram2Go_) return;
    SelectProgramme(code, prog);
  } else {
    StoreProgramNumber(prog);
    SetRfChannelNow(code);
  }
  rfChannel_ = rf2Go_;
  host_.ShowChannelNumber(rf2Go_);
}

// An entry with a minor number names one programme; one without it names just the channel. A
// programme on the tuned channel is selected directly and only when it is not already playing,
// while a new channel goes through the watchdog.
void TShellCore::ChooseFavourite(const TSubChannel& fav, bool dvbWithoutAnalog) {
  int32_t code = fav.code;
  // The code is brought to the air or cable form of the current signal first. Otherwise the
  // comparison with rf2Go_ could miss the channel that is already tuned.
  if (dvbWithoutAnalog || IsDigitalChannel(code)) {
    if (pvr_.IsAirSignal()) ToDigitalChannel(code);
    else ToDigitalCatvChannel(code);
  }
  const int32_t prog = fav.programNumber & 0xFFFF;
  if (fav.minor <= 0) {
    if (code != rf2Go_) RequestChannelChange(code);
  } else if (code == rf2Go_) {
    if ((pvr_.ProgramNumber() & 0xFFFF) != prog) {
      SelectProgramme(code, prog);
    }
  } else {
    StoreProgramNumber(prog);
    RequestChannelChange(code);
  }
  rfChannel_ = rf2Go_;
  if (fav.major > 0) host_.ShowChannelNumber(rf2Go_);
}

void TShellCore::StartChannelScan(TTunerMode mode, TSignalType signal, TPvr::Handler onScanEvent) {
  pvr_.Stop();
  pvr_.SetPreviewWindow(pvr_.PreviewWindow());
  if (pvr_.Source() != sourceTuner) pvr_.SetSource(sourceTuner);
  pvr_.SetTunerMode(mode);
  if (pvr_.SignalType() != signal) pvr_.SetSignalType(signal);
  pvr_.OnScanEvent = std::move(onScanEvent);
  pvr_.OnPvrEvent = [this](TPvr& p) { OnPvrEvent(p); };
  // This flips the scan state, so a call while a scan is running ends it.
  pvr_.SetScanNow(!pvr_.ScanNow());
}

// Maps a strength to frames 0 to 6. The steps are not even: 40 to 59 share frame 2, and 75 gives
// frame 4.
int TShellCore::SignalFrame(int32_t s) {
  if (s >= 90) return 6;
  if (s >= 80) return 5;
  if (s >= 70) return 4;
  if (s >= 60) return 3;
  if (s >= 40) return 2;
  if (s >= 20) return 1;
  return 0;
}

// Only one change can wait at a time, and further requests are ignored until the watchdog has
// taken it. The interval of 200 ms makes that tick come soon; the watchdog sets a longer one
// afterwards.
void TShellCore::RequestChannelChange(int32_t code) {
  if (pvr_.Source() != sourceTuner || channelChangePending_) return;
  channelChangePending_ = true;
  rf2Go_ = code;
  watchdog_.SetInterval(200);
  watchdog_.SetEnabled(true);
}

void TShellCore::SetDeviceMinorChannel(int32_t code, int32_t prog) {
  if (!IsDigitalChannel(code)) return;
  // Only modulation 4 uses the number from the table; -1 is passed for the others.
  pvr_.SetMinorCh(tv_.GetModulation(code, prog) == 4 ? tv_.GetMinorNumber(code, prog) : -1);
}

// Modulation, minor channel and programme are handed to the engine before SetChannel, so they are
// in place when it changes channel. With another source only rf2Go_ is updated.
void TShellCore::SetRfChannelNow(int32_t code) {
  rf2Go_ = code;
  if (pvr_.Source() != sourceTuner) return;
  const bool digital = IsDigitalChannel(code);
  if (digital) pvr_.SetDtvModulation(tv_.GetModulation(code, preProgram2Go_));
  SetDeviceMinorChannel(code, preProgram2Go_);
  pvr_.SetPreProgramNumber(preProgram2Go_);
  pvr_.SetChannel(code);
  if (digital) {
    // A digital tune is followed by a signal check on the second tick. An analog one starts the
    // stereo and sound checks instead.
    signalCheckCountdown_ = 2;
    showSignalOsd_ = true;
  } else {
    stereoCheckPending_ = true;
    stereoCount_ = 0;
    mtsCheckActive_ = true;
    mtsCount_ = 0;
  }
  if (digital) mtsCheckActive_ = false;
}

void TShellCore::ChangeToChannel(int32_t code) {
  if (IsDigitalChannel(code)) {
    // Cable or air is judged by the old rf2Go_, so this has to happen before SetRfChannelNow
    // overwrites it.
    if (IsCatvChannel(rf2Go_)) ToDigitalCatvChannel(code);
    else ToDigitalChannel(code);
  }
  SetRfChannelNow(code);
  rfChannel_ = rf2Go_;
}

// The value may carry an RF number in its upper half; only the programme in the lower half is kept
// in preProgram2Go_.
void TShellCore::SetProgramNumber(int32_t value) {
  pvr_.SetProgramNumber(value);
  if (pvr_.Source() == sourceTuner) {
    preProgram2Go_ = value & 0xFFFF;
    host_.ShowChannelNumber(rf2Go_);
  }
}

// The index counts the programmes of the wanted channel, or for a file or tape those stored under
// channel 0 of fileChannels_. An index without a programme returns false and changes nothing.
bool TShellCore::SelectSubChannelIndex(int index) {
  TSubChannel s;
  const bool tuner = pvr_.Source() == sourceTuner;
  if (!(tuner ? tv_.GetRfSubChannel(rf2Go_, index, s) : fileChannels_.GetRfSubChannel(0, index, s))) return false;
  if (!tuner) inputProgramIndex_ = index;
  SetDeviceMinorChannel(s.code, s.programNumber);
  int32_t rf = s.code;
  ChannelToRf(rf);
  SetProgramNumber((rf << 16) | (s.programNumber & 0xFFFF));
  if (!tuner) host_.ShowChannelNumber(rf2Go_);  // the indicator and name follow the programme
  return true;
}

void TShellCore::SetInputProgrammes(const VirtualChannelBlock& block) {
  fileChannels_.SetRfChannel(0, block);
  // The current position is the engine's programme's (the first when it is not listed), so a
  // block the engine sends again keeps the programme chosen.
  inputProgramIndex_ = 0;
  const int32_t playing = pvr_.ProgramNumber() & 0xFFFF;
  TSubChannel s;
  for (int i = 0; fileChannels_.GetRfSubChannel(0, i, s); ++i)
    if (s.programNumber == playing) {
      inputProgramIndex_ = i;
      break;
    }
  host_.OnInputProgrammes();
}

std::vector<TSubChannel> TShellCore::InputProgrammeList() const {
  std::vector<TSubChannel> list;
  TSubChannel s;
  for (int i = 0; fileChannels_.GetRfSubChannel(0, i, s); ++i) list.push_back(s);
  return list;
}

// The input source is switched before the recording check, so a view that arrives during a
// recording changes no channel but still reaches SetInputSource.
void TShellCore::ShowProgramView(const std::string& text) {
  const auto view = ParseProgramView(text);
  if (!view) return;  // not a programme description
  host_.SetInputSource(view->input);
  if (pvr_.IsRecording()) {
    host_.ShowMessage("now recording");
    return;
  }
  if (view->code != rfChannel_) {
    // A waiting change would make RequestChannelChange ignore the new one, so it is dropped first.
    channelChangePending_ = false;
    if (IsDigitalChannel(view->code)) {
      int32_t major = view->code, code = view->code;
      ChannelToRf(major);
      tv_.FindRfByMajor(code, major);
      RequestChannelChange(code);
      // The request has already moved rf2Go_, so the index is looked up in the new channel, and
      // the programme found is kept for the tune. Positions count from 1 and indexes from 0, so
      // position 1 is index 0.
      SelectSubChannelIndex(view->position - 1);
    } else {
      RequestChannelChange(view->code);
    }
  } else if (IsDigitalChannel(view->code)) {
    SelectSubChannelIndex(view->position - 1);
  }
  if (pvr_.Motion() == motionStop) host_.PlayButton();
}

void TShellCore::RecallPreviousChannel() {
  // A prevChannel_ of 0 means that no earlier channel is known for this source.
  if (pvr_.Source() != sourceTuner || pvr_.IsRecording() || prevChannel_ == 0) return;
  GoToChannel(prevChannel_);
}

// ---- Typed numbers ----

void TShellCore::ShowTyped() {
  host_.ShowOsdText(std::to_string(keyNumber_));
  host_.ShowChannelNumber(keyNumber_);
}

// Collects digits in keyNumber_, where -1 means nothing typed: 1, 2, 3 give 1, 12, 123 and start
// the timer, and a fourth digit tunes at once. A leading zero adds nothing, so 0 and then 5 is
// still the one-digit number 5.
void TShellCore::RemoteDigit(int d) {
  if (d < 0 || d > 9 || pvr_.IsRecording()) return;
  const int32_t n = keyNumber_;
  if (n < 0) {
    keyNumber_ = d;
    ShowTyped();
    keyTimer_.SetEnabled(true);
  } else if (n <= 9) {
    keyNumber_ = n * 10 + d;
    ShowTyped();
    keyTimer_.SetEnabled(true);
  } else if (n <= 99) {
    keyNumber_ = n * 10 + d;
    ShowTyped();
    if (keyNumber_ * 10 < 9999) keyTimer_.SetEnabled(true);
    else ExecuteChannelWithKey(keyNumber_);
  } else {
    keyNumber_ = n * 10 + d;
    host_.ShowOsdText(std::to_string(keyNumber_));
    ExecuteChannelWithKey(keyNumber_);
  }
}

// The result depends on the number before this digit: it is true when three digits were already
// there.
bool TShellCore::ChannelDigitKey(char c) {
  if (c < '0' || c > '9' || pvr_.Source() != sourceTuner) return false;
  const int32_t before = keyNumber_;
  RemoteDigit(c - '0');
  return before >= 100;
}

// The wait for another digit is over, so the number typed so far is used. keyNumber_ is cleared
// even when the source is no longer the tuner.
void TShellCore::ChannelKeyTimerTick() {
  keyTimer_.SetEnabled(false);
  if (pvr_.Source() == sourceTuner && keyNumber_ >= 0) ExecuteChannelWithKey(keyNumber_);
  keyNumber_ = -1;
}

void TShellCore::ExecuteChannelWithKey(int32_t n) {
  // Clears the typed number and its kind on every way out, including the early returns below.
  struct Reset {
    TShellCore& c;
    ~Reset() {
      c.ChannelKeyKind = ' ';
      c.keyNumber_ = -1;
    }
  } reset{*this};
  keyNumber_ = n;
  if (n < pvr_.MinChannel()) return;
  keyTimer_.SetEnabled(false);
  int32_t code = n, prog = 0;
  const bool wantDigital = ChannelKeyKind == 'd' || (ChannelKeyKind == ' ' && pvr_.IsDTV());
  if (ChannelKeyKind == ' ' && !wantDigital && n >= 5001) return;  // a code needs its kind
  // A typed digital number is first taken as a major number. If the table knows it, its RF channel
  // is used with the first programme of that major; if not, the number itself is turned into a
  // digital channel code.
  if (wantDigital) {
    int32_t found = 0;
    if (tv_.FindRfByMajor(found, n)) {
      code = found;
      for (int i = 0; i < tv_.GetRfSubChannelCount(found); ++i) {
        TSubChannel s;
        if (tv_.GetRfSubChannel(found, i, s) && s.major == n) {
          prog = s.programNumber;
          break;
        }
      }
    } else {
      ToDigitalChannel(code);
    }
  }
  // The current channel tells whether the new code must take the cable form, so this is read
  // before a request changes rf2Go_.
  const bool cable = IsCatvChannel(rf2Go_);
  if (IsDigitalChannel(code)) {
    if (cable) ToDigitalCatvChannel(code);
    else ToDigitalChannel(code);
    if (code != rf2Go_) {
      StoreProgramNumber(prog);
      RequestChannelChange(code);
    } else if (prog == (pvr_.ProgramNumber() & 0xFFFF)) {
      // The programme is already playing, so only its number is shown.
      host_.ShowChannelNumber(code);
    } else {
      SelectProgramme(code, prog);
    }
  } else {
    if (cable) ToCatvChannel(code);
    RequestChannelChange(code);
    host_.ShowOsdText("CH " + GetChannelShortName(code, true, pvr_.CountryCode()));
  }
  host_.ShowChannelNumber(rf2Go_);
}

// ---- Watchdog ----

void TShellCore::Request(Deferred r) {
  auto& d = deferred_[static_cast<size_t>(r)];
  // A repeated request does not restart the count, so it cannot push the action further away.
  if (d.pending) return;
  d.pending = true;
  d.count = 0;
}

// The requests come due on their tick: full-screen restore on the second, the rate text on
// the second, everything else on the first.
void TShellCore::RunDueRequests(std::initializer_list<Deferred> which) {
  for (Deferred r : which) {
    auto& d = deferred_[static_cast<size_t>(r)];
    if (!d.pending) continue;
    const int due = r == Deferred::kRestoreFullScreen || r == Deferred::kRateOsd ? 2 : 1;
    if (++d.count < due) continue;
    // Cleared before the host runs the action, so that action may request itself again.
    d.pending = false;
    host_.RunDeferred(r);
  }
}

// Runs the delayed work in a fixed order. The signal checks come before a waiting channel change,
// so a check set up by the tune starts counting on the next tick. Counters hold ticks, not time,
// and the tick length varies with the interval set below.
void TShellCore::WatchDogTick() {
  RunDueRequests({Deferred::kRestoreFullScreen, Deferred::kMinimizeOnStop, Deferred::kStartup});
  if (DemoLoop && ++demoSeconds_ >= 210) {
    demoSeconds_ = 0;
    host_.OnEndOfStream();
  }
  // A scan drives the tuner itself: no signal check re-tunes under it.
  const bool digitalTuner = pvr_.IsDTV() && pvr_.Source() == sourceTuner && !pvr_.ScanNow();
  // With SignalMonitor the strength is not read yet, and -1 marks that. The later steps read it
  // when they need it.
  int32_t strength = SignalMonitor ? -1 : pvr_.SignalStrength();
  if (signalCheckCountdown_ > 0 && --signalCheckCountdown_ == 0 && digitalTuner) {
    int32_t s = (SignalMonitor && pvr_.Motion() != motionStop) ? pvr_.SignalStrength() : strength;
    if (showSignalOsd_) host_.ShowOsdText("Signal " + std::to_string(std::max(s, 0)));
    // No signal while playing leads to another tune and a new check three ticks later, repeated
    // until a signal appears. An unread -1 does not count as 0.
    if (s == 0 && pvr_.Motion() == motionPlaying) {
      signalCheckCountdown_ = 3;
      pvr_.SetTunerMode(pvr_.TunerMode());  // re-tunes
    }
    host_.ShowSignal(std::max(s, 0));
  }
  if (signalPollCountdown_ > 0 && --signalPollCountdown_ == 0) {
    if (digitalTuner) {
      if (strength < 0) strength = pvr_.SignalStrength();
      // Sent only when the signal comes back from 0, not on each poll.
      if (lastSignal_ == 0 && strength != 0) pvr_.SetOption4004(strength);
      lastSignal_ = strength;
      host_.ShowSignal(strength);
      if (strength < 30 && SignalMonitor) {
        const int32_t f = pvr_.TunerFrequency();
        // Replaces the last three digits by a small random step: 473250 becomes 473000 plus
        // Random(6) * 10.
        const int32_t to = (f / 1000) * 1000 + Random(6) * 10;
        host_.Log("weak signal (" + std::to_string(strength) + "): tuning to " + std::to_string(to));
        pvr_.SetTunerFrequency(to);
      }
    } else {
      host_.ShowSignal(0);
    }
    signalPollCountdown_ = 2;
  }
  RunDueRequests({Deferred::kRateOsd});
  if (reserveReloadPending_ && ++reserveReloadCount_ >= 7) {
    reserveReloadPending_ = false;
    host_.ReloadReservations();
  }
  if (channelChangePending_) {
    // A digital channel then ticks every 1000 ms instead, so the signal check with its count of 2
    // comes about two seconds after the tune.
    watchdog_.SetInterval(2000);
    channelChangePending_ = false;
    if (pvr_.Source() != sourceTuner) return;
    SetRfChannelNow(rf2Go_);
    rfChannel_ = rf2Go_;
    if (IsDigitalChannel(rf2Go_)) watchdog_.SetInterval(1000);
  }
  RunDueRequests({Deferred::kAskChannelScan, Deferred::kStartPlaylist, Deferred::kFullScreen, Deferred::kDeinterlace,
                  Deferred::kManualRec});
  HandleRestart();
  RunDueRequests({Deferred::kTerminate});
  if (stereoCheckPending_) {
    mtsCheckActive_ = false;
    if (++stereoCount_ >= 3) {
      stereoCheckPending_ = false;
      stereoCount_ = 0;
      const bool analogTuner = !pvr_.IsDigitalMode() && pvr_.Source() == sourceTuner && pvr_.Motion() == motionPlaying;
      if (analogTuner && pvr_.TvMultiSound() == mtsStereo && host_.MultiSoundSettings().first == mtsStereo)
        host_.ShowOsdText("STEREO");
      // A count of 4 makes the test just below reach 5 in this same tick. The first sound check
      // thus runs on the third tick after an analog tune, and later ones on every fifth.
      mtsCount_ = 4;
      mtsCheckActive_ = true;
    }
  }
  if (mtsCheckActive_ && ++mtsCount_ >= 5) {
    MultiSoundCheck();
    mtsCount_ = 0;
  }
  if (audioTypeRefresh_ && ++audioTypeCount_ >= 2) {
    audioTypeRefresh_ = false;
    RefreshAudioType();
  }
  if (spdifRefresh_ && ++spdifCount_ >= 5) {
    spdifRefresh_ = false;
    if (host_.SpdifOutput()) pvr_.SetAudioOption30D(1);
  }
  if (pauseAfterTimeShift_ && ++pauseAfterTimeShiftCount_ >= 3) {
    pauseAfterTimeShift_ = false;
    host_.PauseButton();
  }
  if (MultiviewAutoPage && ++multiviewCount_ >= 10) {
    multiviewCount_ = 0;
    pvr_.SetMultiviewNextPage(1);
  }
  RunDueRequests({Deferred::kAspectOsd});
}

void TShellCore::RefreshAudioType() {
  // The status frame is used only with decoder type 1; for other types the frame set by
  // OnAudioDecoderType stays.
  if (audioDecoderType_ != 1) return;
  int32_t s = pvr_.GetAudioStatus30B();
  if (pvr_.IsFilePlay() && pvr_.IsPsiStateReady()) s = 2;
  if (pvr_.IsDigitalMode() && !host_.SpdifOutput()) host_.ShowAudioTypeFrame(AudioStatusFrame(s));
}

// Bit 5 of available selects the language setting, otherwise the sound setting counts. Stereo
// without bit 1 falls back to mono, and so does a choice of 2. With only bit 5 set, language 4
// lacks bit 6, becomes 2 and ends as mono.
int ChooseMultiSound(int32_t available, int32_t multiLanguage, int32_t multiSound) {
  int choice;
  if (available & (1 << 5)) choice = multiLanguage == 4 && !(available & (1 << 6)) ? 2 : multiLanguage;
  else choice = multiSound;
  if (choice == mtsStereo && !(available & (1 << 1))) choice = mtsMono;
  return choice == 2 ? mtsMono : choice;
}

// Every fifth tick after an analog tune: a change of the sounds the station offers chooses
// again; otherwise the remembered choice is put back when the device left it.
void TShellCore::MultiSoundCheck() {
  if (pvr_.IsDigitalMode() || pvr_.Source() != sourceTuner) return;
  const int32_t available = pvr_.TvMultiSoundAvailables();
  if (available != mtsAvailable_) {
    mtsAvailable_ = available;
    const auto [sound, language] = host_.MultiSoundSettings();
    const int choice = ChooseMultiSound(available, language, sound);
    if (pvr_.TvMultiSound() != choice) pvr_.SetTvMultiSound(static_cast<TMultiSound>(choice));
    host_.FillMultiSoundMenu(available, choice);
    // Remembered so that later checks can notice when the device has left this choice and put it
    // back.
    mtsMenuChoice_ = choice;
  } else if (mtsMenuChoice_ >= 0 && pvr_.TvMultiSound() != mtsMenuChoice_) {
    pvr_.SetTvMultiSound(static_cast<TMultiSound>(mtsMenuChoice_));
  }
}

std::string AspectOsdText(std::string caption, bool englishImages) {
  const auto replaceAll = [&](std::string_view from, std::string_view to) {
    // The search continues behind the inserted text, so a replacement is never replaced again.
    for (size_t at = caption.find(from); at != std::string::npos; at = caption.find(from, at + to.size()))
      caption.replace(at, from.size(), to);
  };
  replaceAll("Pan && Scan", "P&S");
  if (englishImages) {
    replaceAll("Ratio", "");
    replaceAll("16:10 Fixed", "16:10Fixed");
  } else {
    replaceAll("\xEC\x9C\xA0\xEC\xA7\x80", "");  // the Korean word for "fixed"
  }
  return caption;
}

}  // namespace vantra::shell

// ---- Messages and engine events ----

namespace vantra::shell {

// True means the message is fully handled and result holds the answer. False lets the caller go on
// with it, even where something was done here.
bool TShellCore::HandleMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam, intptr_t* result) {
  if (result) *result = 0;
  switch (msg) {
    case WM_SYSCOMMAND:
      // Windows uses the low four bits of this value itself, so they are masked off before
      // comparing.
      switch (wParam & 0xFFF0) {
        case 0xF060:  // close
          host_.TerminateApp();
          return true;
        case 0xF140:  // screen saver
        case 0xF170:  // monitor power
          host_.InhibitScreenSaver();
          return true;
        default:
          return false;
      }
    case WM_POWERBROADCAST:
      if (wParam != 0 && wParam != 4) return false;  // suspend query and suspend
      if (result) *result = 0x424D5144;                // BROADCAST_QUERY_DENY
      host_.SuspendRefused();
      return true;
    case 0x007E:  // WM_DISPLAYCHANGE
      host_.OnDisplayChange();
      return false;
    case WM_COPYDATA: {
      const auto* cd = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      if (cd) OnCopyData(static_cast<uint32_t>(cd->dwData), cd->lpData, cd->cbData);
      return true;
    }
    case WM_PVR_EVENT:
      DrainPvrEvents();
      return false;
    case WM_PVR_DLL_EVENT:
      OnPvrDllEvent(wParam, lParam);
      return false;
    case WM_HDTV_OPEN_FILE: {
      if (lParam != 512) return false;
      const std::string name = host_.TakeAtomName(static_cast<uint32_t>(wParam & 0xFFFF));
      if (name.empty()) return false;
      // CheckCommandFile returns a reason when it refuses the name, so the file is opened only
      // when the result is empty.
      if (auto why = CheckCommandFile(name)) host_.Log("refused file \"" + name + "\": " + *why);
      else host_.OpenFile(name);
      return false;
    }
    case WM_HDTV_PROGRAM_TERMINATE:
      host_.OnProgramTerminate(true, static_cast<int>(wParam));
      return false;
    case WM_TRAY_SYSTEM_MODE:
      reserveReloadPending_ = true;
      // A further message restarts the count, so the list is reloaded seven ticks after the last
      // one and not once for each.
      reserveReloadCount_ = 0;
      return false;
    case WM_REMOTE_STATE:
      OnRemoteStateQuery(static_cast<int>(lParam), static_cast<int16_t>(wParam & 0xFFFF));
      return false;
    case WM_REMOTE_COMMAND:
      OnRemoteCommand(static_cast<int>(lParam), static_cast<int>(wParam & 0xFFFF));
      return false;
    default:
      return false;
  }
}

void TShellCore::OnCopyData(uint32_t dwData, const void* data, uint32_t cbData) {
  const std::string text = CopyDataText(data, cbData);
  if (ListingService && dwData == WM_HDTV_PROGRAM_VIEW) ShowProgramView(text);
  // 6043 (file play) is accepted and ignored.
  if (dwData == WM_TRAY_RESERVE_DELETE)
    host_.MessagePeer(kTrayWindow.class_name, kTrayWindow.caption, WM_TRAY_RESERVE_DELETE, 0, 0, true);
}

void TShellCore::OnRemoteStateQuery(int item, int kind) {
  // The two numbers change places here: the message carries the kind in wParam and the item in
  // lParam, while RemoteStateReply takes the kind first.
  const auto reply = RemoteStateReply(kind, item, host_.State());
  if (!reply) return;
  host_.MessagePeer(kOldMainWindow.class_name, kOldMainWindow.caption, WM_REMOTE_STATE,
                    static_cast<uintptr_t>(reply->first), reply->second, false);
}

void TShellCore::OnRemoteCommand(int code, int argument) {
  if (!appRunning_) return;  // before the message loop runs
  host_.SetLocalInput(false);
  // While recording or on another source, the channel step commands end here and are not passed on
  // to RemoteAction.
  const bool tunerFree = pvr_.Source() == sourceTuner && !pvr_.IsRecording();
  switch (code) {
    case 5104:
      RemotePlayPause(argument);
      return;
    case 5107:
      if (tunerFree) SetNextChannel(1);
      return;
    case 5108:
      if (tunerFree) SetNextChannel(0);
      return;
    case 5171:
      host_.TerminateApp();
      return;
    case 5175:
      RecallPreviousChannel();
      return;
  }
  host_.RemoteAction(code, argument);
}

// Remote play/pause with a digit: digits type a channel number; otherwise play, start
// time-shift (pausing three ticks later), or pause and resume.
void TShellCore::RemotePlayPause(int d) {
  // Digits count as a channel number only outside file playback and time-shift. There the command
  // falls through to the rate check below.
  const TMotion m = pvr_.Motion();
  if (m != motionFilePlaying && !host_.TimeShiftPreview()) {
    if (d <= 9) {
      RemoteDigit(d);
      return;
    }
    if (m == motionPause || m == motionStop) {
      host_.PlayButton();
      return;
    }
    if (!(pvr_.HasRec(cap1TimeShift) && pvr_.Source() == sourceTuner && pvr_.IsDigitalMode() && m == motionPlaying))
      return;
    host_.StartTimeShift();
    pauseAfterTimeShift_ = true;
    pauseAfterTimeShiftCount_ = 0;
    return;
  }
  const int32_t rate = pvr_.Rate();
  // At a rate of 4000 or more in either direction the button returns to normal play; slower rates
  // go to pause.
  if (rate >= 4000 || rate < -3999) host_.PlayButton();
  else host_.PauseButton();
}

void TShellCore::HandleRestart() {
  if (!restartPending_ || pvr_.Motion() != motionStop) return;
  // Counts only the ticks on which the engine is already stopped, so playback does not restart
  // during the stop.
  if (--restartCountdown_ > 0) return;
  restartPending_ = false;
  watchdog_.SetEnabled(false);
  pvr_.SetPreviewWindow(pvr_.PreviewWindow());
  pvr_.SetNotifyWindow(pvr_.NotifyWindow());
  pvr_.Play();
  host_.ApplyPictureSettings();
  host_.RefreshForMonitor();
  // Switching the watchdog off and on again gives the next tick a full interval, counted from the
  // end of the restart.
  watchdog_.SetEnabled(true);
}

// Takes events until the engine reports -1. The parameters belong to the event just read, so they
// are fetched before the next call of Event.
void TShellCore::DrainPvrEvents() {
  for (int i = 0; i < 10000; ++i) {  // the queue is the engine's: bound the drain
    const int32_t code = pvr_.Event();
    if (code == -1) return;
    int32_t p1, p2;
    pvr_.GetDshowEventParam(p1, p2);
    switch (code) {
      case 0x8010: OnDiskFull(); break;
      case 0x812C: pvr_.UpdateSubtitle(p1, p2); break;
      case 0x8190:
        pvr_.UpdateTeletext(p1, p2);
        host_.OnWindowEvent(code, 0);
        break;
      case 0x83E9:
        if (auto r = ResolutionForVideoStream(p1, p2)) {
          pvr_.SetVideoDecoderResolution(*r);
          host_.Log("video stream resolution " + std::to_string(*r));
        }
        host_.OnDecoderEvent(code, p1);
        break;
      case 0x83EA: host_.OnDecoderEvent(code, p1); break;
      case 0x83EB:
        pvr_.SetConnectionFailure(true);
        NoteDecoderFailure(code);
        host_.OnDecoderEvent(code, 0);
        break;
      default: break;
    }
  }
}

void TShellCore::NoteDecoderFailure(int32_t code) {
  host_.Log(code == 0xBAE5 ? "the engine fell back to its software decoder"
                           : "the video decoder could not connect to the renderer");
  // Each code is kept once in the list, though it is logged every time.
  if (std::find(decoderFailures_.begin(), decoderFailures_.end(), code) == decoderFailures_.end())
    decoderFailures_.push_back(code);
}

void TShellCore::OnPvrDllEvent(uintptr_t wParam, intptr_t lParam) {
  // The upper part of wParam names the device and the lower 16 bits the event. Events of other
  // devices, such as a PIP device, are dropped.
  if (static_cast<int32_t>(wParam >> 16) != MainDeviceIndex) return;
  // Values that are addresses of the engine's blocks are never followed: the blocks are read
  // through the engine's properties.
  const int32_t v = static_cast<int32_t>(lParam);
  switch (const int32_t code = static_cast<int32_t>(wParam & 0xFFFF)) {
    case 0xBAD1: host_.OnEndOfStream(); break;
    case 0xBAD3: ChangePid(v); break;
    case 0xBAD5: OnAudioDecoderType(v); break;
    case 0xBAD6:
      if (pvr_.IsDigitalMode()) {
        if (v >= 0 && v <= res1280x720) pvr_.SetVideoDecoderResolution(static_cast<TResolution>(v));
      } else {
        // The value packs the width above the height, so 640 by 480 shows frame 15 and 720 by 576
        // frame 5. Other sizes show frame 0.
        host_.ShowResolutionFrame(v == (640 << 16 | 480) ? 15 : v == (720 << 16 | 576) ? 5 : 0);
      }
      break;
    case 0xBAD8: OnVirtualChannelChanged(); break;
    case 0xBADB: RefreshAudioType(); break;
    case 0xBADC: pvr_.SetAudioChangeSmapling(v); break;
    case 0xBADD: pvr_.SetAvPidAlt(v & 0xFFFF, static_cast<int32_t>(static_cast<uint32_t>(v) >> 16)); break;
    case 0xBADE: pvr_.SetMultiviewOn(v != 0); break;
    // The programme list of a file (an engine block) is read through the binding's
    // properties by its window, never through the value, which is an engine address.
    case 0xBAD7:
    case 0xBAD9:
    case 0xBADA:
    case 0xBADF:
    case 0xBAE3: host_.OnWindowEvent(code, 0); break;
    case 0xBAE5:
      NoteDecoderFailure(code);
      host_.OnDecoderEvent(code, 0);
      break;
    case 0xBAE7: host_.OnDecoderEvent(code, v); break;
    default: break;
  }
}

// A new audio/video PID pair: applied when the picture comes or goes (audio-only radio and
// back), while time-shift or the second language needs it.
void TShellCore::ChangePid(int32_t v) {
  const int32_t audio = v & 0xFFFF, video = static_cast<int32_t>(static_cast<uint32_t>(v) >> 16);
  const bool audioOnly = video == 0 && audio != 0;
  // -1 means no pair has been seen yet. Taking the first pair as the current state keeps it from
  // counting as a change.
  if (audioOnlyState_ == -1) audioOnlyState_ = audioOnly ? 1 : 0;
  if (pvr_.GetTimeShiftValueF06() != 0 || (audioOnlyState_ == 0 && audioOnly) || (audioOnlyState_ == 1 && !audioOnly) ||
      host_.SecondLanguage())
    pvr_.SetAvPid(video, audio);
  // The picture is back after a radio programme: its decoder starts on the window's monitor.
  if (audioOnlyState_ == 1 && video != 0) host_.RefreshForMonitor();
  // Updated last, because the tests above compare the new pair with the old state.
  audioOnlyState_ = audioOnly ? 1 : 0;
  RequestAudioRefresh();
}

// The engine gets the type clamped to 0 to 14, while the shell folds anything outside 0 to 4 into
// 1. Type 7 is passed on as 7 but stored as 1 and shown with frame 3.
void TShellCore::OnAudioDecoderType(int32_t t) {
  pvr_.SetAudioDecoderType(static_cast<TAudioRate>(std::clamp(t, 0, 14)));
  if (t > 4 || t < 0) t = 1;
  audioDecoderType_ = t;
  static constexpr int kFrames[] = {3, 3, 6, 4, 5};
  host_.ShowAudioTypeFrame(kFrames[t]);
}

int TShellCore::AudioStatusFrame(int32_t s) {
  static constexpr int kFrames[] = {0, 3, 7, 3, 3, 3, 3, 3, 3, 3, 8, 3, 3, 6, 4, 5, 3, 6, 5};
  return s >= 0 && s < static_cast<int32_t>(std::size(kFrames)) ? kFrames[s] : 0;
}

// The recording reached the size limit: it ends, and live playback goes on when it ran.
void TShellCore::OnRecordLimit() {
  // Read before the recording is stopped, since stopping can change the motion that decides how to
  // go on.
  const TMotion m = pvr_.Motion();
  host_.StopMainRecording();
  host_.ShowMessage("RECORDING TERMINATED - Exceeds max REC size");
  if (m == motionPlayingAndRecording) host_.ReturnToLive();
  else pvr_.Stop();
}

void TShellCore::OnDiskFull() {
  const TMotion m = pvr_.Motion();
  host_.OnDiskFull();
  if (m == motionRecording || m == motionPlayingAndRecording) {
    host_.StopMainRecording();
    host_.ShowMessage("RECORDING TERMINATED - out of disk space");
    if (m == motionPlayingAndRecording) {
      const auto [pause, record] = host_.PauseAndRecordFolders();
      // Live TV goes on only when the pause buffer lies on another file system.
      if (!pause.empty() && !record.empty() && !SameVolume(pause, record)) host_.ReturnToLive();
      else pvr_.Stop();
    }
    return;
  }
  pvr_.Stop();
  host_.ShowMessage("Out of disk space");
}

void TShellCore::OnVirtualChannelChanged() {
  haveVirtualChannels_ = true;
  // During a scan the handler of the scan reads the channels, so nothing is merged here.
  if (pvr_.ScanNow()) return;
  pvr_.ReadVirtualChannelsToCache();
  const VirtualChannelBlock& b = pvr_.CachedVirtualChannels();
  // A played file or tape: its programmes (names, kinds) come with the stream's channel block.
  if (const TSource source = pvr_.Source(); source == sourceFile || source == sourceDvhs) {
    SetInputProgrammes(b);
    return;
  }
  if (!HasUsableVirtualChannel(b) || pvr_.Source() != sourceTuner) return;
  const int32_t code = rfChannel_;
  TSubChannel s;
  if (!tv_.FindSubChannel(code, preProgram2Go_, s)) return;
  if (s.modulation != 2 && s.modulation != 3) return;
  if (!tv_.MergeVirtualChannels(code, b)) return;
  // Read again because the merge may have changed the entry for the playing programme.
  tv_.FindSubChannel(code, pvr_.ProgramNumber() & 0xFFFF, s);
  OnProgramNumberChanged((s.code << 16) | (s.programNumber & 0xFFFF));
  RequestAudioRefresh();
}

void TShellCore::OnProgramNumberChanged(int32_t v) {
  if ((v & 0xFFFF) == 0) return;
  host_.ShowChannelNumber(rf2Go_);
  // A check that is already counting keeps its own time; only an idle one is set for the next
  // tick.
  if (signalCheckCountdown_ == 0) {
    signalCheckCountdown_ = 1;
    showSignalOsd_ = true;
  }
}

void TShellCore::OnPvrEvent(TPvr& p) {
  const int32_t code = p.PvrEventCode();
  // The second test is needed because a negative code gives a negative device number, which could
  // equal an unset MainDeviceIndex.
  if ((code >> 16) != MainDeviceIndex || MainDeviceIndex < 0) return;
  switch (code & 0xFFFF) {
    case kEvMotion: host_.OnMotionChanged(p.Motion()); break;
    case kEvChannel: {
      rfChannel_ = rf2Go_;
      const int32_t packed = (rfChannel_ << 16) | (preProgram2Go_ & 0xFFFF);
      // Tuning to the same channel and programme again must not overwrite prevChannel_, or recall
      // would lead back to the current channel.
      if (packed != curChannel_) {
        prevChannel_ = curChannel_;
        curChannel_ = packed;
      }
      RememberLastChannel(rfChannel_, preProgram2Go_);
      break;
    }
    case kEvSource:
      rfChannel_ = rf2Go_;
      // Cleared so that recall does not jump to a channel of the former source.
      curChannel_ = prevChannel_ = 0;
      break;
    case kEvRecordLimit: OnRecordLimit(); break;
    case kEvDiskLow: OnDiskFull(); break;
    case kEvStream: host_.OnStreamPosition(p.StreamLength(), p.StreamPosition()); break;
    case kEvRate: host_.OnRateChanged(p.Rate()); break;
    case kEvTimeShiftStart: host_.OnTimeShiftStart(p.AbsStartPosition()); break;
    case kEvEncoder: host_.OnEncoderChanged(p.EncEventCode()); break;
    case kEvAspect: host_.OnAspectChanged(p.AspectRatio()); break;
    case kEvTunerMode:
      host_.OnDtvModeChanged(p.IsDTV());
      host_.RefreshForMonitor();
      break;
    case kEvProgramNumber: OnProgramNumberChanged(p.LastProgramNumberParam()); break;
    default: break;
  }
}

void TShellCore::OnPvrError(TPvr& p) {
  const int32_t code = p.ErrorCode();
  const int32_t detail = code == errDecoderRenderingFailed ? p.DetailedErrorCode() : 0;
  // The code and its detail are copied first, because clearing comes before the reports that use
  // them.
  p.ClearError();
  // This case has its own message and returns, so it never reaches the general report, which may
  // end the program.
  if (code == errChannelNotValid && p.PrevSource() == sourceTuner) {
    host_.ShowChannelNumber(rf2Go_);
    host_.ShowErrorBox("Detecting signal on 'CH " + std::to_string(rfChannel_) + "' failed.", 10);
    return;
  }
  const ErrorReport r = ComposeEngineError(code, detail, p.IsUsb());
  if (r.overlayFailed) host_.ShowOverlayFailure();
  if (!r.text.empty()) host_.ShowErrorBox(r.text, r.seconds);
  if (code == errUnknownStreamError) host_.Log("unknown stream error (no control panel to open)");
  if (r.terminate) host_.TerminateApp();
}

}  // namespace vantra::shell

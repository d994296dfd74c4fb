/*
 * Connects the transport panel to the device: clicks, keys and slider moves become calls on dev_,
 * and the device's state comes back as button flags, bar values and clock text. Handlers such as
 * ReplayClick act only if their button is enabled, so the flags worked out by OnMotionChanged and
 * UpdateTransportButtons also decide what the keys can do. OnMotionChanged must run after a change
 * of motion, preview or recording, and the methods that start or stop a recording call it
 * themselves. Position reports move the bar and clock through OnStreamPosition. Manual and
 * scheduled recordings share curRec_ and both end in StopMainRecording, while RecordTick and
 * RateOsdTick depend on being called regularly.
 */
#include "shell/controls.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "schedule/codes.h"
#include "settings/pvr_registry.h"
#include "schedule/datetime.h"
#include "settings/channel_codes.h"
#include "win/clock.h"
#include "win/files.h"
#include "shell/record_files.h"
#include "shell/strings.h"

namespace vantra::shell {

namespace {
std::string InfoCaption() { return Text(59059); }
constexpr int32_t kQam64 = settings::vchmod64QAM, kQam256 = settings::vchmod256QAM;

// Recording deadlines are both set and tested with this clock, so the two sides of the comparison
// share one unit.
int64_t NowMs() { return win::clock().now() / MILLISECONDS; }

// A number with thousands separators and `decimals` places ("%.0n" / "%.2n").
std::string Grouped(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  std::string s(buf);
  const size_t dot = s.find('.');
  std::string whole = s.substr(0, dot), frac = dot == std::string::npos ? "" : s.substr(dot);
  std::string out;
  for (size_t i = 0; i < whole.size(); ++i) {
    // A comma goes in front of a digit when the count of characters left is a multiple of three:
    // 1234567 gets one with 6 left and one with 3 left, giving 1,234,567. The test on i keeps a
    // comma from leading the text.
    if (i && (whole.size() - i) % 3 == 0) out += ',';
    out += whole[i];
  }
  return out + frac;
}
}  // namespace

// The values as the settings store keeps them (stored names differ from the option names).
namespace {
// Exactly one of the three member pointers is set in a row. The loops test text, then num, and
// otherwise use flag without a check, so a row with all three null would dereference a null member
// pointer.
struct OptionNames {
  const char* stored;
  int32_t ControlOptions::*num;
  bool ControlOptions::*flag;
  std::string ControlOptions::*text;
};
// From and Read both walk this table, so one new row makes an option load from either source.
constexpr OptionNames kOptionNames[] = {
    {"ReplaySeconds", &ControlOptions::ReplaySeconds, nullptr, nullptr},
    {"PauseMinutes", &ControlOptions::PauseMinutes, nullptr, nullptr},
    {"Quality", &ControlOptions::Quality, nullptr, nullptr},
    {"DirectRecord", nullptr, &ControlOptions::IsDirectRecord, nullptr},
    {"PreviewOnly", nullptr, &ControlOptions::IsPreviewOnly, nullptr},
    {"SubchannelRecord", nullptr, &ControlOptions::SubChannelRecord, nullptr},
    {"UseStreamingEpg", nullptr, &ControlOptions::UseStreamingEPG, nullptr},
    {"PausePath", nullptr, nullptr, &ControlOptions::PausePath},
    {"SnapshotPath", nullptr, nullptr, &ControlOptions::SnapshotPath},
    {"SnapshotName", nullptr, nullptr, &ControlOptions::SnapshotName},
    {"RecordPath", nullptr, nullptr, &ControlOptions::RecordPath},
};
}  // namespace

// An option that the settings do not contain keeps the value ControlOptions was constructed with.
ControlOptions ControlOptions::From(const settings::Settings& s) {
  ControlOptions o;
  for (const OptionNames& n : kOptionNames) {
    if (n.text) {
      if (s.strings.contains(n.stored)) o.*n.text = s.Str(n.stored);
    } else if (s.ints.contains(n.stored)) {
      // Flags are stored as integers, and any value other than zero counts as true.
      if (n.num) o.*n.num = s.Int(n.stored);
      else o.*n.flag = s.Int(n.stored) != 0;
    }
  }
  o.VistaConfig = s.VistaConfig;
  return o;
}

// Values the registry does not hold take the settings library's defaults, so a viewer that
// has not written its settings yet records into the same folders as one that has.
ControlOptions ControlOptions::Read() {
  settings::Settings defaults;
  defaults.SetDefaults(settings::SettingsEnvironment{});
  ControlOptions o = From(defaults);
  settings::TPvrRegistry r(HKEY_CURRENT_USER, settings::kDataKey);
  for (const OptionNames& n : kOptionNames) {
    // Skipping absent values matters most for the flags: their read falls back to 0, which would
    // turn a default of true into false.
    if (!r.ValueExists(n.stored)) continue;
    if (n.text) o.*n.text = r.ReadString(n.stored, o.*n.text);
    else if (n.num) o.*n.num = r.ReadInteger(n.stored, o.*n.num);
    else o.*n.flag = r.ReadInteger(n.stored, 0) != 0;
  }
  // VistaConfig has no row in the table and is read on its own. When it is absent it becomes
  // empty, whatever From had put there.
  o.VistaConfig = r.ReadString("VistaConfig", "");
  // A path that is present but empty passes the ValueExists test above, so the two folders are
  // checked again here.
  if (o.RecordPath.empty()) o.RecordPath = defaults.Str("RecordPath");
  if (o.PausePath.empty()) o.PausePath = defaults.Str("PausePath");
  return o;
}

// ---- Free functions ----

std::string RateOsdText(int32_t rate) {
  // Rates are in thousandths of normal speed, so 1000 is plain play and a negative rate runs
  // backwards.
  const int32_t a = std::abs(rate);
  char buf[32];
  // The order of the tests sets the ranges: 4000 gives "FF 4X", -8000 gives "REW 8X", 500 gives
  // "SLOW 0.5X" and -800 still counts as slow with "SLOW -0.8X".
  if (rate == 1000) std::snprintf(buf, sizeof buf, "PLAY %dX", a / 1000);
  else if (rate < -800) std::snprintf(buf, sizeof buf, "REW %dX", a / 1000);
  else if (rate <= 0) std::snprintf(buf, sizeof buf, "SLOW -0.%dX", a / 100);
  else if (rate <= 800) std::snprintf(buf, sizeof buf, "SLOW 0.%dX", a / 100);
  else std::snprintf(buf, sizeof buf, "FF %dX", a / 1000);
  // Repeats the division used for the text, to catch a speed that would print as zero. A rate of
  // 900 lands in the FF branch as 0X and 50 as 0.0X, and both return an empty string, which
  // ShowRateOsd does not show.
  const int32_t number = rate == 1000 || rate < -800 || rate > 800 ? a / 1000 : a / 100;
  return number == 0 ? std::string{} : std::string(buf);
}

// Takes off the 5000 offsets and then one 2000 offset; a number that consists of nothing else
// names no channel. 5007 leaves 7 and is accepted, while 5000 leaves 0 and 7000 leaves 2000 and
// then 0, so both are refused.
bool IsValidChannelNumber(int32_t n) {
  if (n >= 5000) {
    n -= 5000;
    while (n > 5000) n -= 5000;
  }
  if (n >= 2000) n -= 2000;
  return n != 0;
}

ChannelDisplay ChannelNumberDisplay(int32_t number, bool typed, const ChannelDisplayInput& in) {
  ChannelDisplay d;
  auto sourceFrame = [&] {
    switch (in.source) {
      case sourceSvhs: return 0;
      case sourceVideo: return 1;
      case sourceFile: return 3;
      case sourceDvhs: return 4;
      default: return 0;
    }
  };
  // An invalid number returns the default display, with neither text nor frame chosen here.
  if (!IsValidChannelNumber(number)) return d;
  // Here the frame follows the number itself: a short name starting with D takes the digital
  // frames 8 or 6, other names take 9 or 7. The D only selects the frame and is cut from the text.
  if (number >= 100 || !typed) {
    d.text = settings::GetChannelShortName(number, true, in.country);
    if (!d.text.empty() && d.text.front() == 'D') {
      d.text.erase(0, 1);
      d.frame = in.air ? 8 : 6;
    } else {
      d.frame = in.air ? 9 : 7;
    }
  } else {
    // For a typed number below 100 the frame follows what is being received, not the number. A
    // source other than the tuner wins, then playback that is not live, and only then the kind of
    // the RF channel.
    if (in.source != sourceTuner) d.frame = sourceFrame();
    else if (in.notLive) d.frame = in.repeat ? 3 : 2;
    else if (settings::IsDigitalChannel(in.rfChannel)) d.frame = in.air ? 8 : 6;
    else d.frame = in.air ? 9 : 7;
    d.text = settings::GetChannelShortName(number, false, in.country);
    if (!d.text.empty() && d.text.front() == 'D') d.text.erase(0, 1);
  }
  // Each analog frame lies one above its digital partner, so subtracting one turns 9 into 8 and 7
  // into 6.
  if (in.digitalOnly && (d.frame == 9 || d.frame == 7)) d.frame -= 1;
  // Comes last of the frame rules because it replaces whatever they chose.
  if (in.tdmb) d.frame = in.radio ? 11 : 10;
  // The limit of five characters applies after the D is removed, so the prefix uses up none of
  // them.
  if (d.text.size() > 5) d.text.resize(5);
  return d;
}

// Lays the digits out against the right edge, each taking stripWidth + 2 pixels. With a button 100
// wide, strips 10 wide and three digits, the cells start at 64, 76 and 88, which leaves a gap of 2
// at the right.
std::vector<DigitCell> PlaceDigits(const std::string& text, int buttonWidth, int buttonHeight, int stripWidth,
                                   int cellHeight, int frame, int yOffset) {
  std::vector<DigitCell> cells;
  const int n = static_cast<int>(text.size());
  for (int i = 0; i < n; ++i) {
    // A character for which HexDigitValue returns a negative number is drawn with cell 0 instead
    // of an offset before the strip.
    const int cell = HexDigitValue(text[static_cast<size_t>(i)]);
    cells.push_back({buttonWidth - (stripWidth + 2) * n + (stripWidth + 2) * i, frame * buttonHeight + yOffset,
                     cellHeight * std::max(cell, 0)});
  }
  return cells;
}

std::string PauseBufferWarning(const std::string& path, uint64_t freeBytes, uint64_t bufferBytes, uint64_t bytesPerSecond,
                               int32_t pauseMinutes) {
  // Without a data rate no duration can be computed, and the division below would be by zero.
  if (bytesPerSecond == 0) return {};
  // The existing buffer file counts as available because its space can be used again. With
  // 3,000,000,000 bytes free, no buffer file and 2,400,000 bytes per second there is room for 1250
  // seconds; 30 minutes need 1800, so the warning reports 0 hours and 20 minutes.
  const uint64_t seconds = (freeBytes + bufferBytes) / bytesPerSecond;
  if (pauseMinutes <= 0 || seconds >= static_cast<uint64_t>(pauseMinutes) * 60) return {};
  const double mb = static_cast<double>(freeBytes) / 1048576.0;
  std::string free = Grouped(mb, 0) + "MB";
  // From just above 1024 MB the size is also given in GB, as in "2,861MB (2.79 GB)".
  if (mb > 1024) free += " (" + Grouped(mb / 1024, 2) + " GB)";
  char buf[512];
  // The localized text is itself the format string. It must take two strings and then two
  // integers, in this order, in every language. A longer result is cut to fit the buffer.
  std::snprintf(buf, sizeof buf, Text(59944).c_str(), path.c_str(),
                free.c_str(), static_cast<int>(seconds / 3600), static_cast<int>(seconds % 3600 / 60));
  return buf;
}

// ---- TControls ----

TControls::TControls(IControlDevice& dev, IControlsHost& host, ControlOptions options)
    : dev_(dev), host_(host), options_(std::move(options)) {
  // Gives the Cut, Mark In and Mark Out buttons their image and hints before the first motion
  // event arrives.
  ChangeCut2Repeat(false);
}

// The condition for setting marks and repeating a section: preview mode, which SetTimeShift
// switches, with live playback running and no recording.
bool TControls::IsLivePlaybackOnly() { return dev_.IsPreview() && dev_.IsLivePlaying() && !dev_.IsRecording(); }

// Differs from IsLivePlaybackOnly in asking for the tuner in digital mode and not asking whether
// live playback is running.
bool TControls::PreviewRunning() {
  return HasTimeShift && dev_.Source() == sourceTuner && dev_.IsDigitalMode() && !dev_.IsRecording() && dev_.IsPreview();
}

// Pause on the device is a toggle, so it may be called here only while the stream really is
// paused; otherwise it would stop a running picture.
void TControls::ResumeIfPaused() {
  if (dev_.Motion() == motionPause) dev_.Pause();
}

// ---- Transport ----

void TControls::StartPlay() {
  if (!B(Btn::Play).enabled || dev_.IsRecording()) {
    // Playing while recording has no file to name: refused rather than handed on without one.
    LastError = "play refused while recording";
    return;
  }
  // Play first brings any fast, slow or reverse rate back to normal. Coming out of reverse, the
  // text on screen is delayed until the device has had time to change direction.
  const int32_t rate = dev_.Rate();
  if (rate != 1000) {
    dev_.SetRate(1000);
    ShowRateOsd(1000, rate < 0 ? 1 : 0);
  }
  // A paused stream resumes and a playing file is left alone, so pressing Play does not restart
  // it. After a file has been stopped, fileMode_ is still set and the list starts again from its
  // first file.
  const TMotion m = dev_.Motion();
  if (m == motionPause) {
    dev_.Pause();
  } else if (m == motionFilePlaying) {
  } else if (fileMode_ && list_.GetPlaybackFileCount() > 0) {
    list_.index = 0;
    StartPlaybackFiles();
  } else if (m == motionStop) {
    dev_.Play();
  }
  Changed();
}

void TControls::PauseClick() {
  if (!B(Btn::Pause).enabled || dev_.Motion() == motionStop) return;
  dev_.Pause();
}

void TControls::StopClick() {
  // Set before the device stops, so that an end of stream caused by this stop does not make
  // EndOfStream start the next file.
  userStopped_ = true;
  dev_.Stop();
  if (recordMark_) StopMainRecording(true);
  host_.SwitchPipOff();
}

// An engine of the first version has no rates: the buttons jump a minute instead.
bool TControls::JumpMinuteOnOldEngine(bool forward) {
  // Returning true tells the caller that the press is used up and no rate may be set. The jump
  // stays between 0 and the length: rewinding from second 30 goes to 0.
  if (dev_.DllVersion() != 1) return false;
  const int32_t pos = dev_.StreamPosition(), len = dev_.StreamLength();
  dev_.SetStreamPosition(forward ? std::min(len, pos + 60) : std::max(0, pos - 60));
  return true;
}

void TControls::FastRate(bool forward) {
  const Btn b = forward ? Btn::Forward : Btn::Rewind;
  if (!B(b).enabled || dev_.Motion() == motionStop) return;
  ResumeIfPaused();
  if (JumpMinuteOnOldEngine(forward)) return;
  // Read before SetRate, because both the choice of the new rate and the decision to delay the
  // text depend on the old one.
  const int32_t old = dev_.Rate();
  const int32_t base = forward ? 4000 : -4000;
  // A second press on a file doubles the rate and a third halves it again; live time-shift
  // stays at the first step.
  const int32_t rate = old == base && !dev_.IsLivePlaying() ? base * 2 : base;
  dev_.SetRate(rate);
  // The text is delayed only when the direction turns round: Rewind pressed at 4000 waits for
  // RateOsdTick, while Rewind pressed at the normal 1000 shows at once.
  ShowRateOsd(rate, forward ? (old < 0 ? 1 : 0) : (old > 0 && old != 1000 ? 1 : 0));
}

void TControls::Up2StartClick() {
  if (!B(Btn::Up2Start).enabled) return;
  ResumeIfPaused();
  // Preview positions count back from the live edge, which is 0, so the oldest picture is at minus
  // the length. File positions run from 0 up to the length. The other seeks follow the same
  // convention.
  dev_.SetStreamPosition(dev_.IsPreview() ? -dev_.StreamLength() : 0);
}

void TControls::Up2EndClick() {
  if (!B(Btn::Up2End).enabled) return;
  dev_.SetStreamPosition(dev_.IsPreview() ? 0 : dev_.StreamLength());
  ResumeIfPaused();
}

void TControls::ReplayClick() {
  if (!B(Btn::Replay).enabled || dev_.Motion() == motionStop) return;
  ResumeIfPaused();
  // Kept inside the range of the current mode. In a preview 600 long, going back 10 from -595
  // would give -605 and becomes -600; in a file, going back 10 from 5 becomes 0.
  int32_t v = dev_.StreamPosition() - options_.ReplaySeconds;
  const int32_t len = dev_.StreamLength();
  if (dev_.IsPreview()) {
    v = std::min(v, 0);
    if (-v > len) v = -len;
  } else {
    v = std::max(v, 0);
  }
  dev_.SetStreamPosition(v);
}

void TControls::SkipForward() {
  // Skipping forward goes by the Replay button's flag and moves by the same step as ReplayClick.
  if (!B(Btn::Replay).enabled || dev_.Motion() == motionStop) return;
  ResumeIfPaused();
  dev_.SetStreamPosition(std::min(dev_.StreamLength(), dev_.StreamPosition() + options_.ReplaySeconds));
}

void TControls::RecordClick() {
  if (!B(Btn::Record).enabled) return;
  // OnMotionChanged sets the tag to 1 while a recording runs, which makes the same button stop it.
  // Such a stop keeps the recording.
  if (B(Btn::Record).tag == 1) {
    StopMainRecording(true);
    return;
  }
  ShowRecordDialog(RecordTitle());
}

std::string TControls::RecordTitle() const {
  SYSTEMTIME st{};
  GetLocalTime(&st);
  // Windows counts weekdays from 0 for Sunday, so adding one passes 1 to 7 with Sunday as 1.
  return MakeRecordTitle(st.wYear, st.wMonth, st.wDay, st.wDayOfWeek + 1, st.wHour, st.wMinute, st.wSecond, ChannelText,
                         NowTitle);
}

void TControls::CaptureClick() {
  if (!B(Btn::Capture).enabled) return;
  SYSTEMTIME st{};
  GetLocalTime(&st);
  const std::string ext = dev_.StillExtension();
  const std::string name = SnapshotBaseName(options_.SnapshotName, ext, st.wYear, st.wMonth, st.wDay);
  const std::optional<std::string> unique = MakeUniqueFileName(options_.SnapshotPath, name);
  // With no free name nothing is captured, so an existing snapshot is not overwritten.
  if (!unique) {
    LastError = "no free snapshot name for " + name;
    host_.ShowInfoBox(LastError, InfoCaption(), 5);
    return;
  }
  const std::string file = options_.SnapshotPath + "/" + *unique;
  dev_.StillCapture(file);
  host_.ShowSnapshotName(*unique);
}

// Also called with false, to give these buttons back when no recording runs. What the hardware
// lacks stays disabled either way.
void TControls::EnableForRecording(bool rec) {
  B(Btn::LiveTv).enabled = !rec;
  B(Btn::Dvhs).enabled = !rec && DvhsExists && !TDmbMode;
  B(Btn::ChUp).enabled = B(Btn::ChDown).enabled = !rec && TunerExists;
}

void TControls::EnableForFilePlay(bool on) {
  B(Btn::LiveTv).enabled = on;
  // During file playback Record stays available only where a D-VHS device exists and the device is
  // in digital mode.
  B(Btn::Record).enabled = !on || (DvhsExists && dev_.IsDigitalMode());
  B(Btn::Dvhs).enabled = !on && DvhsExists && !TDmbMode;
  B(Btn::Select).enabled = !on;
}

void TControls::ResetPlaybackControls() {
  // A stop that ended file playback leaves the panel as it was, so the files can be played again.
  // OnMotionChanged therefore has to set fileMode_ before it calls this.
  if (fileMode_) return;
  posLed_.hms = false;
  SetTimeShiftBarMode(0);
  B(Btn::Capture).enabled = false;
  B(Btn::Record).enabled = HasHwEncoder || dev_.HasRec(cap1SwEncoder);
  B(Btn::Select).enabled = true;
}

// Works out the whole panel from the device, not just what changed, so it may be called again with
// the same motion, as SetTimeShift does. During a scan it does nothing, and the remembered
// previous state stays that of the time before the scan.
void TControls::OnMotionChanged(TMotion motion) {
  if (Scanning) return;
  // The previous state is saved first because the bar mode depends on transitions; the members are
  // overwritten only near the end.
  const bool prevNotLive = notLive_, prevRecording = isRecording_;
  const TMotion prevMotion = lastMotion_;
  fileMode_ = false;
  const bool playing = motion == motionPlaying || motion == motionPlayingAndRecording || motion == motionFilePlaying;
  const bool paused = motion == motionPause;
  const bool notLive = !dev_.IsLive();
  const bool recording = dev_.IsRecording();
  B(Btn::Play).lit = playing && !recording;
  B(Btn::Record).lit = recording;
  B(Btn::Pause).lit = paused;
  B(Btn::Pause).tag = !paused;
  B(Btn::Forward).lit = playing && notLive;
  B(Btn::Rewind).lit = false;
  if (recording) {
    B(Btn::Record).tag = 1;
    EnableForRecording(true);
    B(Btn::Capture).enabled = false;
    // 2 stands for recording, 0 for live and 1 for playback that is not live. The last is set
    // further down and replaces the others; OnStreamPosition uses it to keep the bar's span equal
    // to the length.
    playState_ = 2;
  } else {
    B(Btn::Record).tag = 0;
    if (DvhsExists && motion == motionFilePlaying) EnableForFilePlay(true);
    else EnableForRecording(false);
    B(Btn::Capture).enabled = dev_.HasRec(cap1Still);
    playState_ = 0;
  }
  UpdateClockDisplay();
  if (motion == motionStop) {
    // Remembers whether the stream that has just stopped was something other than live, which both
    // ResetPlaybackControls and a later StartPlay look at.
    fileMode_ = prevNotLive;
    ResetPlaybackControls();
  } else if (notLive) {
    EnableForFilePlay(true);
    // Changing the mode sets the position back to 0, so it is done only on entry; otherwise each
    // pause during file playback would throw the slider to the start.
    if (bar_.mode != 1) SetTimeShiftBarMode(1);
    playState_ = 1;
  } else if (recording) {
    // Only the start of a recording resets the bar, not a pause or a repeated notification while
    // it runs.
    if (!paused && !prevRecording) SetTimeShiftBarMode(2);
  } else {
    B(Btn::Select).enabled = true;
    if (prevNotLive || prevRecording || prevMotion == motionStop) SetTimeShiftBarMode(0);
    B(Btn::Record).enabled = HasHwEncoder || dev_.HasRec(cap1SwEncoder);
  }
  const bool recordOnly = dev_.IsRecordingOnly();
  for (Btn b : {Btn::VolUp, Btn::VolDown, Btn::Mute, Btn::Play}) B(b).enabled = !recordOnly;
  B(Btn::TimeShift).enabled = !notLive && dev_.Source() == sourceTuner && dev_.IsDigitalMode() && !recording;
  const bool active = motion != motionStop && !recording;
  // Live television can be paused or wound only with a time-shift preview and no recording, while
  // anything that is not live has transport controls in any case.
  transportActive_ = (active && dev_.IsPreview() && HasTimeShift) || notLive;
  UpdateTransportButtons(transportActive_, notLive);
  lastMotion_ = motion;
  isRecording_ = recording;
  notLive_ = notLive;
  B(Btn::Open).enabled = !recording;
  // A motion change ends a drag. If the flag stayed set, OnStreamPosition would keep returning
  // early and the bar would stand still.
  bar_.dragging = false;
  // Has to follow UpdateTransportButtons, which may have just disabled these three buttons.
  if (dev_.Source() == sourceDvhs && playing)
    B(Btn::Forward).enabled = B(Btn::Rewind).enabled = B(Btn::Pause).enabled = true;
  Changed();
}

// Refuses one case only: live analog television from a hardware encoder that writes a disc format,
// unless the quality is above 4 and only live playback runs. TimeShiftBarChangePos tests the same
// condition, so change both together.
bool TControls::CanTrickPlay() {
  const bool digitalDevice = dev_.HasPlay(cap2DtvTuner) || dev_.HasPlay2(cap2TDmb);
  return digitalDevice || !dev_.IsLive() || !dev_.HasRec(cap1HwEncoder) || !dev_.HasRec(cap1DiscFormat) ||
         (dev_.MasterQuality() > 4 && IsLivePlaybackOnly());
}

// Cutting needs a stream that is not live and has not stopped; a digital tuner must also be in
// digital mode.
bool TControls::CanCutFile() {
  if (!dev_.HasRec(cap1MarkInOut) || dev_.IsLive() || dev_.Motion() == motionStop) return false;
  const bool digitalDevice = dev_.HasPlay(cap2DtvTuner) || dev_.HasPlay2(cap2TDmb);
  return !digitalDevice || dev_.IsDigitalMode();
}

void TControls::UpdateTransportButtons(bool active, bool fileMode) {
  const bool preview = PreviewRunning();
  // Frame 2 marks a running preview. Without one the frame stays as it was, and only a source
  // other than the tuner sets it to 3 below.
  B(Btn::TimeShift).frame = preview ? 2 : B(Btn::TimeShift).frame;
  B(Btn::TimeShift).lit = preview;
  ChangeCut2Repeat(preview && !TDmbMode);
  const bool canCut = CanCutFile();
  if (!active) {
    for (Btn b : {Btn::Pause, Btn::Up2End, Btn::Up2Start, Btn::Forward, Btn::Rewind, Btn::SlowFF, Btn::SlowRew,
                  Btn::Replay, Btn::MarkIn, Btn::MarkOut})
      B(b).enabled = false;
  } else {
    const bool canPause = CanTrickPlay();
    const bool digitalDevice = dev_.HasPlay(cap2DtvTuner) || dev_.HasPlay2(cap2TDmb);
    // Fast play depends on the kind of device: a digital one needs digital mode, an analog one
    // playing a file needs a file that supports rates as well as HasTrickMode, and analog live
    // follows the rule for pausing.
    const bool ff = digitalDevice ? dev_.IsDigitalMode() : fileMode ? (trickableFile_ && HasTrickMode) : canPause;
    for (Btn b : {Btn::Pause, Btn::Up2End, Btn::Up2Start, Btn::Replay}) B(b).enabled = canPause;
    if (dev_.Source() == sourceTuner) {
      // Either a newer system or a VistaConfig that is not empty permits rates on tuner streams.
      // SupportTimeShiftRate applies the same limits on version and modulation.
      const bool allowed = dev_.WinVersion() > 0x2001 || !options_.VistaConfig.empty();
      const int32_t mod = HasQam ? dev_.DtvModulation() : 0;
      const bool qam = HasQam && (mod == kQam64 || mod == kQam256);
      B(Btn::Forward).enabled = B(Btn::Rewind).enabled = ff && allowed && !qam && !TDmbMode;
      B(Btn::SlowFF).enabled = B(Btn::Forward).enabled;
      B(Btn::SlowRew).enabled = B(Btn::Rewind).enabled;
    } else {
      if (!trickableFile_) {
        // OnMotionChanged lights Forward for any playback that is not live, so a file without
        // rates has to have the light cleared as well as the button disabled.
        B(Btn::Forward).lit = B(Btn::Rewind).lit = false;
        B(Btn::Forward).enabled = B(Btn::Rewind).enabled = false;
      } else {
        B(Btn::Forward).enabled = B(Btn::Rewind).enabled = ff;
      }
      B(Btn::SlowFF).enabled = B(Btn::Forward).enabled;
      B(Btn::SlowRew).enabled = B(Btn::Rewind).enabled;
      B(Btn::TimeShift).frame = 3;
      B(Btn::TimeShift).lit = false;
      B(Btn::TimeShift).enabled = false;
    }
    // Zero means that a mark is not set. Mark Out can light only together with Mark In, and both
    // go dark while a repeat runs.
    B(Btn::MarkIn).lit = !repeatActive_ && markA_ >= 1 && preview && !TDmbMode;
    B(Btn::MarkOut).lit = B(Btn::MarkIn).lit && markB_ > 0;
    B(Btn::MarkIn).enabled = canCut || (preview && !repeatActive_ && !TDmbMode);
    B(Btn::MarkOut).enabled = canCut || B(Btn::MarkIn).lit;
  }
  // Outside the branches above because the Cut button is updated whether or not the transport is
  // active. It serves as the repeat button during a preview and as the cutting button for files.
  B(Btn::Cut).lit = repeatActive_ && preview && !TDmbMode;
  B(Btn::Cut).enabled = canCut || (markB_ > 0 && preview && !TDmbMode);
}

void TControls::StartPlaybackFiles() {
  trickableFile_ = indicatorFile_ = true;
  // A new start cancels an earlier user stop; otherwise EndOfStream would refuse to go on to the
  // next file.
  userStopped_ = false;
  const auto& files = list_.Files();
  if (list_.index < 0 || static_cast<size_t>(list_.index) >= files.size()) return;
  ResumeIfPaused();
  // Only the first file stops what is running; later ones follow on from an end of stream.
  if (list_.index == 0 && dev_.Motion() != motionStop) dev_.Stop();
  const std::string file = files[static_cast<size_t>(list_.index)];
  // Scrub mode is what lets TimeShiftBarPositionMove move the picture while the slider is still
  // being dragged.
  dev_.SetIsScrubMode(true);
  // An engine without multi-file support gets one file at a time, and EndOfStream supplies the
  // next.
  if (!dev_.HasPlay(cap2MultiFiles)) {
    dev_.PlayFile(file);
  } else {
    const std::string ext = LowerExtension(file);
    if (ext == ".mpg") {
      dev_.PlayTypedFile(FileKind::Mpeg, file);
      // The typed formats play without fast or slow rates, and UpdateTransportButtons reads this
      // flag to disable those buttons.
      trickableFile_ = false;
    } else if (ext == ".avi" || ext == ".wmv") {
      dev_.PlayTypedFile(ext == ".avi" ? FileKind::Avi : FileKind::Wmv, file);
      trickableFile_ = indicatorFile_ = false;
    } else if (files.size() > 1 || ext != LowerExtension("x" + dev_.LstExtension())) {
      // The test above puts an x before LstExtension because LowerExtension works on a file name,
      // not on a bare extension.
      const size_t n = std::min(files.size(), TPvr::kMaxFiles);
      dev_.PlaybackMultiFiles(std::vector<std::string>(files.begin(), files.begin() + static_cast<ptrdiff_t>(n)));
      // The index moves to the last file handed over, so that the next end of stream steps past
      // the whole batch: with three files it goes from 2 to 3, which equals the count.
      list_.index = static_cast<int32_t>(n) - 1;
    } else {
      dev_.PlayFile(file);
    }
  }
  host_.RefreshFileIndicators();
  Changed();
}

// Returns true if another file was started and false if playback is over. With two files the end
// of the second moves the index to 2; repeating then goes back to 0, otherwise the device is
// stopped. A user stop prevents both.
bool TControls::EndOfStream(bool repeat) {
  const int32_t count = static_cast<int32_t>(list_.GetPlaybackFileCount());
  ++list_.index;
  if (!userStopped_ && list_.index >= 0 && list_.index < count) {
    StartPlaybackFiles();
    return true;
  }
  if (repeat && !userStopped_ && count > 0) {
    list_.index = 0;
    StartPlaybackFiles();
    return true;
  }
  if (dev_.Motion() != motionStop) dev_.Stop();
  return false;
}

// ---- Time-shift ----

void TControls::ItemTimeShiftClick() {
  if (dev_.HasRec(cap1TimeShift) && dev_.IsDigitalMode() && dev_.Source() == sourceTuner && dev_.IsLive() &&
      !dev_.IsRecording()) {
    options_.IsPreviewOnly = !options_.IsPreviewOnly;
    host_.StoreIsPreviewOnly(options_.IsPreviewOnly);
    posLed_.showMinus = options_.IsPreviewOnly;
    const TMotion m = dev_.Motion();
    // With the stream stopped only the stored choice changes, and the device is left alone.
    if (m == motionPlaying || m == motionPause) SetTimeShift(options_.IsPreviewOnly);
  }
  // The marks are dropped on each click, even when the conditions for switching above were not
  // met.
  markA_ = markB_ = 0;
  repeatActive_ = false;
  Changed();
}

void TControls::SetTimeShift(bool on) {
  if (!dev_.HasRec(cap1TimeShift) || !(dev_.HasPlay(cap2DtvTuner) || dev_.HasPlay2(cap2TDmb))) return;
  // Marks belong to the buffer being left, so they are cleared before the mode changes.
  SetRepeatMarks(false);
  host_.SwitchPipOff();
  dev_.SetIsPreview(on);
  UpdateClockDisplay();
  if (on) CheckPauseBufferSpace();
  // Switching the mode may leave the motion as it was, so the panel is refreshed explicitly.
  OnMotionChanged(dev_.Motion());
}

std::string TControls::CheckPauseBufferSpace() {
  if (TDmbMode) return {};
  ULARGE_INTEGER avail{}, total{}, freeAll{};
  uint64_t free = 0;
  // If the query fails, the free space stays 0, so an unreachable folder leads to the warning, not
  // to silence. The figure used is the space available to this user, which a quota can make
  // smaller than the free space of the disk.
  if (GetDiskFreeSpaceEx(options_.PausePath, &avail, &total, &freeAll)) free = avail.QuadPart;
  std::error_code ec;
  const auto size = std::filesystem::file_size(std::filesystem::path(options_.PausePath) / "TimeShift_0.tp", ec);
  // The assumed bytes per second: an hour of buffer needs 8.64 billion bytes on a digital device
  // and 1.08 billion on an analog one.
  const uint64_t rate = dev_.HasPlay(cap2DtvTuner) || dev_.HasPlay2(cap2TDmb) ? 2400000 : 300000;
  const std::string text = PauseBufferWarning(options_.PausePath, free, ec ? 0 : size, rate, options_.PauseMinutes);
  if (!text.empty()) host_.ShowInfoBox(text, InfoCaption(), 5);
  return text;
}

void TControls::TimeShiftBarPositionMove(int32_t slider) {
  // From here until the slider is released or the motion changes, OnStreamPosition leaves the bar
  // alone so that it does not pull the slider away.
  bar_.dragging = true;
  if (dev_.IsLive() || dev_.Motion() == motionStop) return;
  posLed_.position = slider;
  if (dev_.IsScrubMode()) {
    // Pauses once at the start of the drag; pausing again on the next move would resume the
    // stream.
    if (dev_.Motion() != motionPause) PauseClick();
    dev_.SetPausedStreamPosition(slider);
  }
}

void TControls::TimeShiftBarChangePos(int32_t slider) {
  const bool digital = dev_.HasPlay(cap2DtvTuner) || dev_.HasPlay2(cap2TDmb);
  if (IsLivePlaybackOnly() && digital) bar_.dragging = false;
  if (dev_.IsRecordingOnly()) {
    bar_.position = 0;
  } else {
    const bool allowed = digital || !dev_.IsLive() || !dev_.HasRec(cap1HwEncoder) || !dev_.HasRec(cap1DiscFormat) ||
                         (dev_.MasterQuality() > 4 && IsLivePlaybackOnly());
    if (!allowed) {
      // A refused seek sends the slider to the right end.
      bar_.position = bar_.length;
    } else {
      int32_t target = slider;
      // The slider counts from the start of the buffer, but a preview seeks back from the live
      // edge: with a length of 600, slider position 450 becomes -150.
      if (dev_.IsPreview()) target -= dev_.StreamLength();
      if (dev_.Motion() == motionPause && dev_.IsScrubMode()) dev_.SetPausedStreamPosition(target);
      else dev_.SetStreamPosition(target);
    }
  }
  bar_.dragging = false;
  Changed();
}

void TControls::SlowRate(bool forward) {
  if (!B(forward ? Btn::SlowFF : Btn::SlowRew).enabled || dev_.Motion() == motionStop) return;
  ResumeIfPaused();
  if (JumpMinuteOnOldEngine(forward)) return;
  const int32_t s = forward ? 1 : -1;
  const int32_t r = dev_.Rate() * s;
  // Successive presses step through 800, 500, 200 and 1000 and then start over, and any other rate
  // enters at 800. Multiplying by the sign lets one table serve both directions, so the first slow
  // rewind from 1000 gives -800.
  const int32_t next = r == 800 ? 500 : r == 500 ? 200 : r == 200 ? 1000 : 800;
  dev_.SetRate(next * s);
  ShowRateOsd(next * s, 0);
}

void TControls::SupportTimeShiftRate() {
  if (dev_.Source() != sourceTuner || !IsLivePlaybackOnly() || !dev_.IsDigitalMode()) return;
  const bool allowed = dev_.WinVersion() > 0x2001 || !options_.VistaConfig.empty();
  const int32_t mod = dev_.DtvModulation();
  const bool qam = dev_.HasPlay(cap2QAM) && (mod == kQam64 || mod == kQam256);
  B(Btn::Forward).enabled = B(Btn::Rewind).enabled = allowed && !qam && !TDmbMode;
  B(Btn::SlowFF).enabled = B(Btn::Forward).enabled;
  B(Btn::SlowRew).enabled = B(Btn::Rewind).enabled;
  Changed();
}

void TControls::MarkInClick() {
  if (!B(Btn::MarkIn).enabled || !IsLivePlaybackOnly()) return;
  // An absolute position keeps naming the same picture, while a preview position relative to the
  // live edge shifts as the stream goes on.
  markA_ = dev_.AbsStreamPosition();
  B(Btn::MarkIn).lit = true;
  B(Btn::MarkOut).enabled = true;
  Changed();
}

void TControls::MarkOutClick() {
  if (!B(Btn::MarkOut).enabled || !IsLivePlaybackOnly()) return;
  // The second mark may lie before the first; SetRepeatMarks puts them in order when the repeat
  // starts.
  markB_ = dev_.AbsStreamPosition();
  B(Btn::MarkOut).lit = true;
  B(Btn::Cut).enabled = true;
  Changed();
}

void TControls::CutClick() {
  if (!B(Btn::Cut).enabled || !IsLivePlaybackOnly()) return;
  SetRepeatMarks(!repeatActive_);
}

void TControls::SetRepeatMarks(bool active) {
  if (active) {
    // ApplyRepeatRule relies on the first mark not being after the second.
    if (markB_ < markA_) std::swap(markA_, markB_);
    repeatActive_ = true;
    B(Btn::Cut).lit = true;
    // The marks are locked while the section repeats, so the limits cannot move under
    // ApplyRepeatRule.
    B(Btn::MarkIn).enabled = B(Btn::MarkOut).enabled = false;
  } else {
    repeatActive_ = false;
    B(Btn::Cut).lit = B(Btn::MarkIn).lit = B(Btn::MarkOut).lit = false;
    B(Btn::Cut).enabled = B(Btn::MarkOut).enabled = false;
    B(Btn::MarkIn).enabled = IsLivePlaybackOnly() && !TDmbMode;
    markA_ = markB_ = 0;
  }
  Changed();
}

void TControls::ChangeCut2Repeat(bool repeat) {
  B(Btn::Cut).image = repeat ? "MAIN_BTN_REPEAT" : "MAIN_BTN_CUT";
  B(Btn::Cut).hint = Text(repeat ? 60077 : 57028);
  B(Btn::MarkIn).hint = Text(repeat ? 60075 : 57026);
  B(Btn::MarkOut).hint = Text(repeat ? 60076 : 57027);
}

void TControls::ApplyRepeatRule(int32_t length, int32_t position) {
  const int32_t p = dev_.AbsStreamPosition();
  // Inside the section there is nothing to do, and a second mark of 0 means that the section has
  // no end.
  if (markA_ <= p && (markB_ == 0 || p <= markB_)) return;
  // In a preview, position + length is the distance from the start of the buffer. If it is shorter
  // than the section, the repeat is given up; otherwise playback jumps to the first mark. With
  // length 600, position -100 and marks 200 apart, 500 is enough and it jumps.
  if (position + length < markB_ - markA_) SetRepeatMarks(false);
  else dev_.SetAbsStreamPosition(markA_);
}

// ---- Status displays ----

void TControls::SetTimeShiftBarMode(int mode) {
  int32_t span = 0, length = 0;
  if (mode == 1) {
    span = length = dev_.StreamLength();
    bar_.position = posLed_.position = 0;
  } else if (mode == 2) {
    // The capacity is a 64-bit value and is limited before the cast, since a large disk could
    // exceed the 32-bit range.
    span = static_cast<int32_t>(std::clamp<int64_t>(dev_.RecordCapacitySeconds(), 0, INT32_MAX));
    bar_.position = posLed_.position = 0;
  } else {
    span = dev_.PauseBufferSeconds();
  }
  bar_.mode = mode;
  // Falls back to 1200 seconds so that the bar never has an empty span.
  bar_.pauseSeconds = span > 0 ? span : 1200;
  bar_.length = length;
  bar_.filePlay = mode == 1;
  posLed_.length = length;
  posLed_.hms = mode == 1;
  Changed();
}

void TControls::OnStreamPosition(int32_t length, int32_t position) {
  if (bar_.dragging) return;
  const bool preview = dev_.IsPreview();
  bar_.length = length;
  // The reverse of the conversion in TimeShiftBarChangePos: -150 in a buffer of 600 puts the
  // slider at 450.
  bar_.position = preview ? position + length : position;
  lengthLed_.length = 0;
  lengthLed_.position = length;
  posLed_.length = preview ? dev_.PauseBufferSeconds() : length;
  if (dev_.IsRecordingOnly()) {
    // With no playback there is no play position, so the clock shows how much has been recorded.
    posLed_.position = length;
  } else if (preview) {
    posLed_.position = std::abs(position);
    // At 0 the preview has reached the live edge and the minus sign disappears.
    minusVisible_ = position != 0;
  } else {
    posLed_.position = position;
  }
  if (playState_ == 1 && bar_.pauseSeconds != length) bar_.pauseSeconds = length;
  if (repeatActive_) ApplyRepeatRule(length, position);
  Changed();
}

void TControls::UpdateClockDisplay() {
  const bool preview = dev_.IsPreview();
  posLed_.showMinus = HasTimeShift && preview;
  minusVisible_ = preview;
  // When neither a preview nor a file supplies a position, the display shows the time of day in
  // seconds since midnight: 01:02:03 is 3723.
  if (!IsLivePlaybackOnly() && !posLed_.hms) {
    SYSTEMTIME st{};
    GetLocalTime(&st);
    posLed_.position = st.wHour * 3600 + st.wMinute * 60 + st.wSecond;
  }
}

std::string TControls::PositionLedText() const {
  // The sign comes from the two flags alone, so the number is made positive before it is split
  // into hours, minutes and seconds.
  const int32_t p = std::abs(posLed_.position);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%02d:%02d:%02d", minusVisible_ && posLed_.showMinus ? "-" : "", p / 3600, p / 60 % 60,
                p % 60);
  return buf;
}

void TControls::ShowRateOsd(int32_t rate, int delayed) {
  if (delayed > 0) {
    // A delayed request drops the given rate and only arms the counter; RateOsdTick later shows
    // the rate the device reports. A further request while one is waiting starts the wait again.
    rateOsdTicks_ = 0;
    return;
  }
  const std::string text = RateOsdText(rate);
  if (!text.empty()) host_.ShowStatusOsd(text);
}

void TControls::RateOsdTick() {
  // -1 means that nothing is waiting. Once armed at 0, the counter shows the text on the second
  // tick and then goes idle.
  if (rateOsdTicks_ < 0) return;
  if (++rateOsdTicks_ >= 2) {
    rateOsdTicks_ = -1;
    ShowRateOsd(dev_.Rate(), 0);
  }
}

// ---- Keys, wheel and volume ----

bool TControls::HandleKey(int key, ShiftState shift) {
  // Returning true means that the key was used. A key whose button is disabled returns false, so
  // the caller can still act on it.
  const KeyAction a = LookupKey(key, shift);
  auto click = [&](Btn b, void (TControls::*fn)()) {
    if (!B(b).enabled) return false;
    (this->*fn)();
    return true;
  };
  switch (a) {
    case KeyAction::None: return false;
    case KeyAction::Replay: return click(Btn::Replay, &TControls::ReplayClick);
    case KeyAction::SkipForward: return click(Btn::Replay, &TControls::SkipForward);
    case KeyAction::Mute: return click(Btn::Mute, &TControls::MuteClick);
    case KeyAction::PauseOrPlay:
      // One key serves both: with a stream present it toggles the pause, and when stopped it
      // starts playback.
      if (dev_.Motion() != motionStop) return click(Btn::Pause, &TControls::PauseClick);
      return click(Btn::Play, &TControls::StartPlay);
    case KeyAction::Forward: return click(Btn::Forward, &TControls::ForwardClick);
    case KeyAction::Rewind: return click(Btn::Rewind, &TControls::RewindClick);
    case KeyAction::Up2End: return click(Btn::Up2End, &TControls::Up2EndClick);
    case KeyAction::Up2Start: return click(Btn::Up2Start, &TControls::Up2StartClick);
    case KeyAction::VolumeDown: return click(Btn::VolDown, &TControls::VolDownClick);
    case KeyAction::VolumeUp: return click(Btn::VolUp, &TControls::VolUpClick);
    case KeyAction::Snapshot: return click(Btn::Capture, &TControls::CaptureClick);
    case KeyAction::Record: return click(Btn::Record, &TControls::RecordClick);
    case KeyAction::Stop: return click(Btn::Stop, &TControls::StopClick);
    case KeyAction::TimeShift: return click(Btn::TimeShift, &TControls::ItemTimeShiftClick);
    case KeyAction::SlowRewind: return click(Btn::SlowRew, &TControls::SlowRewClick);
    case KeyAction::SlowForward: return click(Btn::SlowFF, &TControls::SlowFFClick);
    default: return host_.RunKeyAction(a);
  }
}

bool TControls::KeyPress(char c) {
  if (dev_.IsPreview()) return false;
  if ((c == 'n' || c == 'N') && B(Btn::MarkIn).enabled) {
    MarkInClick();
    return true;
  }
  if ((c == 'u' || c == 'U') && B(Btn::MarkOut).enabled) {
    MarkOutClick();
    return true;
  }
  return false;
}

bool TControls::Wheel(int delta) {
  // Wheel turns change the channel, so they are ignored while a recording runs.
  if (!UseMouseWheel || dev_.IsRecording()) return false;
  return host_.RunKeyAction(delta < 0 ? KeyAction::ChannelDown : KeyAction::ChannelUp);
}

void TControls::SetVolume(int v, bool showOsd, bool mute) {
  dev_.SetMute(mute);
  B(Btn::Mute).lit = mute;
  v = ClampVolume(v);
  // Muting does not touch the device's level.
  if (!mute) dev_.SetVolume(v);
  const std::string text = VolumeText(v, mute);
  host_.ShowVolume(showOsd ? text : std::string{}, v);
  Changed();
}

// While muted, the step starts from the level saved by MuteClick and the sound comes back on: 40
// before muting becomes 41.
void TControls::VolUpClick() { SetVolume((dev_.Mute() ? volumeBeforeMute_ : dev_.Volume()) + 1, true, false); }
void TControls::VolDownClick() { SetVolume((dev_.Mute() ? volumeBeforeMute_ : dev_.Volume()) - 1, true, false); }

void TControls::MuteClick() {
  const bool mute = !dev_.Mute();
  // Saved only when muting, so that switching the sound on again finds the earlier level.
  if (mute) volumeBeforeMute_ = dev_.Volume();
  SetVolume(volumeBeforeMute_, true, mute);
}

// ---- Manual recording ----

bool TControls::ShowRecordDialog(const std::string& defaultName) {
  if (!B(Btn::Record).enabled) return false;
  // Direct recording skips the dialog, uses the default name and runs for 120 minutes.
  if (options_.IsDirectRecord)
    return StartManualRecording(dev_.Motion() != motionStop, defaultName, 120);
  RecordDialogRequest req;
  req.name = defaultName;
  req.preview = dev_.Motion() != motionStop;
  // The choice of watching along is offered only when the device is stopped; with a stream running
  // it is preset to true.
  req.previewEnabled = !req.preview;
  const std::optional<RecordDialogResult> r = host_.RecordDialog(req);
  if (!r) return false;
  SetRepeatMarks(false);
  return StartManualRecording(r->preview, r->name, r->minutes);
}

bool TControls::StartManualRecording(bool preview, const std::string& name, int minutes) {
  // Limits the length to between 1 and 1439 minutes, just short of a full day.
  minutes = std::clamp(minutes, 1, 24 * 60 - 1);
  RecordNameRequest req;
  req.name = name;
  req.folder = options_.RecordPath.empty() ? RecordFolder().string() : options_.RecordPath;
  req.defaultExt = dev_.Motion() != motionStop ? dev_.RecExtension() : DefaultRecordExt;
  req.allowFolder = true;
  std::error_code ec;
  std::filesystem::create_directories(req.folder, ec);
  const std::optional<std::string> file =
      BuildRecordFileName(req, [](const std::string& f) { return RecordFileExists(f, LowerExtension(f)); });
  if (!file) {
    LastError = "no free recording name for " + name;
    host_.ShowInfoBox(LastError, InfoCaption(), 5);
    return false;
  }
  host_.SwitchPipOff();
  const bool ok = preview ? dev_.PlayAndRecord(*file) : dev_.StartRecord(*file);
  // A refusal returns before curRec_ and the deadline are touched, so no recording is noted that
  // never began.
  if (!ok) {
    LastError = "recording refused: " + *file;
    return false;
  }
  const double now = schedule::NowLocal();
  curRec_ = {};
  curRec_.start = now;
  // Schedule times are counted in days, so the minutes are divided by 1440; 120 minutes add one
  // twelfth.
  curRec_.end = now + minutes / 1440.0;
  curRec_.gcode = schedule::MakeGCode(schedule::GuidePrefix(Country, 'M'), 'M', Channel, curRec_.start, curRec_.end, Program);
  curRec_.devId = DeviceId;
  curRec_.name = std::filesystem::path(*file).stem().string();
  curRec_.channelName = ChannelName;
  curRec_.file = *file;
  curRec_.isRecord = true;
  curRec_.attribute = schedule::PackAttribute({6, 0, 0});
  recordMark_ = true;
  // Widened to 64 bits before multiplying; 120 minutes set the deadline 7,200,000 ms ahead.
  recordEndMs_ = NowMs() + int64_t{minutes} * 60000;
  // OnMotionChanged sets this span only when it sees a recording begin on a live stream that is
  // not paused; setting it here covers the other cases.
  bar_.pauseSeconds = static_cast<int32_t>(std::clamp<int64_t>(dev_.RecordCapacitySeconds(), 0, INT32_MAX));
  if (bar_.pauseSeconds == 0) bar_.pauseSeconds = 1200;
  OnMotionChanged(dev_.Motion());
  return true;
}

// Sets neither recordMark_ nor a deadline, so RecordTick does not time this recording; its end has
// to come from a call to StopMainRecording.
bool TControls::StartScheduledFile(const CurrentRecording& rec, bool preview) {
  const bool ok = preview ? dev_.PlayAndRecord(rec.file) : dev_.StartRecord(rec.file);
  if (!ok) {
    LastError = "recording refused: " + rec.file;
    return false;
  }
  curRec_ = rec;
  curRec_.isRecord = true;
  OnMotionChanged(dev_.Motion());
  return true;
}

void TControls::StopMainRecording(bool store, bool scheduled) {
  // Read before the stop, after which the device no longer reports the recording.
  const bool wasRecording = dev_.IsRecording();
  dev_.StopLiveRecord();
  // Every stored recording is filed in the recorded list, whether or not the stream guide is
  // in use (the default): otherwise the guide's recording page would never list it.
  if (store && curRec_.isRecord) {
    CurrentRecording row = curRec_;
    // The stored row gets the actual end time instead of the planned one, which differs when the
    // user stops early.
    row.end = schedule::NowLocal();
    host_.AddRecordedRow(row);
  }
  if (!store && !curRec_.file.empty()) {
    // Only inside the record folder: a recording the dialog placed elsewhere is left alone.
    const std::string folder = options_.RecordPath.empty() ? RecordFolder().string() : options_.RecordPath;
    const std::string ext = LowerExtension(curRec_.file);
    // A negative result means that the files were refused because they lie outside the folder.
    if (DeleteRecordFiles(curRec_.file, folder, ext, folder, ext) < 0) LastError = "not deleted outside the record folder: " + curRec_.file;
  }
  // StopClick has already stopped the device when it gets here, so wasRecording may be false and
  // the mark stands in for it. Clearing isRecord keeps a second stop from filing the same
  // recording twice.
  if (wasRecording || recordMark_) {
    recordMark_ = false;
    curRec_.isRecord = false;
  }
  OnMotionChanged(dev_.Motion());
  // Called last, so the listener finds the marks and the panel already updated.
  if (OnRecordingStopped) OnRecordingStopped(store, scheduled, wasRecording);
}

void TControls::RecordTick() {
  // Fires once per recording, because StopMainRecording clears the mark. The recording ends at the
  // first tick on or after the deadline, so how exact it is depends on how often this is called.
  if (recordMark_ && NowMs() >= recordEndMs_) StopMainRecording(true);
}

}  // namespace vantra::shell

// Run control (play, record, stop, pause, motion, windows) and channel setting.
#include <cstring>
#include <vector>

#include "graph/trace.h"
#include "hdpvr2.h"
#include "players/ts_file_player.h"
#include "win/clock.h"
#include "win/text.h"
#include "win/window.h"

namespace pvr {

using players::PlayerClass;

namespace {
void Sleep(uint32_t ms) { win::clock().sleep_ms(ms); }
constexpr size_t kVirtualChannelBytes = 12252;
// The stream kind of a play list's first file (count, then 256-byte names).
int32_t FirstFileStreamKind(const void* playList) {
  // A null list, a count of 0 or a first name with no terminator inside its field gives kind 0.
  // The last check keeps the read from running on into the next name.
  if (!playList) return 0;
  const auto* bytes = static_cast<const uint8_t*>(playList);
  uint32_t count = 0;
  std::memcpy(&count, bytes, 4);
  if (count == 0) return 0;
  const char* name = reinterpret_cast<const char*>(bytes + 4);
  const size_t n = strnlen(name, size_t{players::kPlayListNameBytes});
  if (n == size_t{players::kPlayListNameBytes}) return 0;
  return players::ProbeStreamKind(std::string(name, n));
}
}  // namespace

// Needs tdmb_ in any case, and then either signal type 2 or digital_ at zero.
bool CHdPvr2::DmbMode() const { return tdmb_ && (signalType_ == 2 || !digital_); }

// The player gets the address of the by-value parameter, which is valid for the length of the
// call. Without a player lastResult_ keeps the code of an earlier call, and that is what comes
// back.
int32_t CHdPvr2::SetPlayerValue(uint32_t id, int32_t value) {
  if (player_) lastResult_ = player_->SetInfo(id, &value);
  return lastResult_;
}
int32_t CHdPvr2::SetVideoValue(uint32_t id, int32_t value) {
  if (player_) lastResult_ = player_->SetVideoInfo(id, &value);
  return lastResult_;
}
int32_t CHdPvr2::SetAudioValue(uint32_t id, int32_t value) {
  if (player_) lastResult_ = player_->SetAudioInfo(id, &value);
  return lastResult_;
}
int32_t CHdPvr2::SetTunerValue(uint32_t id, int32_t value) {
  SetTunerInfo(id, &value);
  return lastResult_;
}

// ---- source and player type ----

int32_t CHdPvr2::SetSource(int32_t source) {
  // An index outside 0 to 4 would read past kDigital, so it is turned away before source_ changes.
  if (source < 0 || source > 4) return 0;
  source_ = source;
  int32_t type;
  if (filePlay_) {
    // The table gives a first choice by source, and the tests below correct it in order, a later
    // one overriding an earlier one. Source 0 starts as 3, becomes 0 when digitalMode_ is off,
    // returns to 3 if the analog TV capability is missing, and ends as 9 in DmbMode.
    static constexpr int32_t kDigital[5] = {3, 0, 0, 4, 5};
    type = kDigital[source];
    if (source == 0 && !digitalMode_) type = 0;
    if (source == 4 && !dvhs_) type = 3;
    if (source == 0 && !(caps_ & graph::kCapAnalogTv)) type = 3;
    if (source == 0 && DmbMode()) type = 9;
  } else {
    type = source <= 2 ? 0 : 2;
  }
  // This catches a 3 that came from another source: source 4 without dvhs_ goes from 5 to 3 above,
  // and to 9 here.
  if (DmbMode()) {
    if (type == 3) type = 9;
    else if (type == 7) type = 11;
  }
  playerType_ = type;
  if (type == 0 && xbar_ && source < 3) {
    // For these two product ids source 1 takes two calls, Route(2) and then Route(1). The final
    // route is still the requested source.
    if ((productId_ == 10551 || productId_ == 10555) && source == 1) xbar_->Route(2);
    xbar_->Route(source);
    int32_t s = source;
    if (player_) player_->SetInfo(0xA0000202, &s);
  }
  lastResult_ = 0;
  return 0;
}

// Checks the stored type against the current state just before a player is created. Types other
// than 0, 3 and 9 stand, as does 9 in DmbMode; the rest are worked out again. A stored 0 with
// source 0 and digitalMode_ on becomes 3, while a stored 3 with source 4 becomes 0.
int32_t CHdPvr2::RunTypeFor() {
  const int32_t t = playerType_;
  if ((t == 9 && DmbMode()) || (t != 0 && t != 3 && t != 9)) return t;
  if (source_ == 0 && digitalMode_) return 3;
  if (caps_ & graph::kCapAnalogTv) return 0;
  if (source_ != 0) return 0;
  return 3;
}

// ---- run ----

int32_t CHdPvr2::Play() {
  // A missing overlay does not stop the run; it is just noted in noOverlay_, which Stop clears
  // again.
  if (motion_ == 0) {
    int32_t available = 1;
    CheckOverlay(&available);
    if (!available) noOverlay_ = 1;
  }
  // A plain assignment, so record bits left by an earlier Record or PlayAndRecord are dropped.
  runMode_ = players::kModePreview;
  lastResult_ = RunWithPreview();
  return lastResult_;
}

void CHdPvr2::ReplacePlayer(PlayerClass c) {
  // The old player is destroyed before the new one is made, so pointers taken from it are dead,
  // and player_ can be null afterwards.
  delete player_;
  player_ = Make(c);
  // The replacement gets the callback like every player the factory makes.
  if (player_) player_->SetCallbackInterface(this);
}

// Creates the player, sends the settings, renders and runs, then sends the settings that follow a
// start. A failed start gets at most one more try with another player. Zero from CreatePlayer ends
// the run with lastResult_.
int32_t CHdPvr2::RunWithPreview() {
  int32_t made = CreatePlayer(RunTypeFor());
  if (!made) return lastResult_;
  if (!player_) return 0;
  const int32_t type = playerType_;
  // TimeShiftSwitch, reached through PreprocessRun, may delete this player and run a new one by a
  // nested Play. The flag is cleared first and tested right after, because a second StartStep
  // would render a player that is already running.
  replaced_ = 0;
  PreprocessRun(type, nullptr);
  if (replaced_) return StartedByReplacement();
  if (!StartStep()) {
    if (!player_) return lastResult_;
    // Two cases have a fallback: type 3 with stream buffer and time shift moves to the
    // TsStreamPlayer, and type 0 rebuilds its devices and capture player. Other types return the
    // failure code.
    if (streamBuffer_ && timeShift_ && type == 3) {
      ReplacePlayer(PlayerClass::TsStreamPlayer);
      bdaPlayer_ = 0;
    } else if (type != 0) {
      return lastResult_;
    } else {
      DeleteDevices();
      MakeAnalogCapturePlayer();
      if (player_) player_->SetCallbackInterface(this);
    }
    if (!player_) return lastResult_;
    // The replacement has had no settings yet, so the whole settings step is repeated before the
    // second and last try.
    PreprocessRun(type, nullptr);
    if (!StartStep()) return lastResult_;
  }
  PostprocessRun(type);
  UpdateMotion();
  return player_ ? player_->GetLastResult() : lastResult_;
}

// True means that Render returned 0 and a player still exists after Run. Play mode and both
// windows are handed over before Render. On failure lastResult_ holds Render's code for the caller
// to return.
bool CHdPvr2::StartStep() {
  if (!player_) return false;
  player_->SetPlayMode(runMode_);
  player_->SetNotifyWindow(notifyWnd_);
  player_->SetPreviewWindow(previewWnd_);
  lastResult_ = player_->Render();
  if (lastResult_ != 0) return false;
  try {
    if (wallpaperOn_) RefreshWallpaper();
  } catch (...) {
    // A fault while the wallpaper is set up does not stop the run.
  }
  player_->Run();
  return player_ != nullptr;
}

void CHdPvr2::RecordBits() {
  // Both record bits are cleared first, so a target from an earlier recording cannot linger; the
  // preview bit is left to the caller. Type 4 records to D-VHS, types 0, 1 and 5 to a file, and
  // the others follow recordTarget_, where 3 sets both bits.
  runMode_ &= ~(players::kModeRecordFile | players::kModeRecordDvhs);
  const int32_t t = playerType_;
  if (t == 4) {
    runMode_ |= players::kModeRecordDvhs;
  } else if (t == 0 || t == 1 || t == 5) {
    runMode_ |= players::kModeRecordFile;
  } else {
    if (recordTarget_ & 1) runMode_ |= players::kModeRecordFile;
    if (recordTarget_ & 2) runMode_ |= players::kModeRecordDvhs;
  }
}

void CHdPvr2::KeepRecordFile(const char* fileName, int32_t megabytes) {
  // A null name is stored as an empty string, which replaces the name of an earlier recording.
  megabytes_ = megabytes;
  // At most 255 characters and the terminator, whatever the caller passed.
  win::copy_field(recordFile_, sizeof recordFile_, std::string_view(fileName ? fileName : "",
                                                                    fileName ? strnlen(fileName, 255) : 0));
}

int32_t CHdPvr2::Record(const char* fileName, int32_t megabytes) {
  // An overlong name is refused before run mode, stored name or running player are touched.
  if (fileName && !FitsName(fileName, sizeof recordFile_)) return lastResult_ = errParam;
  RecordBits();
  KeepRecordFile(fileName, megabytes);
  // A run in progress is stopped before its player is created anew for recording.
  if (motion_ != 0) Stop();
  // With preview off and a record bit set, UpdateMotion reports a running live player as 4 instead
  // of 3.
  runMode_ &= ~players::kModePreview;
  if (!CreatePlayer(RunTypeFor())) return lastResult_;
  if (!player_) return 0;
  const int32_t type = playerType_;
  replaced_ = 0;
  PreprocessRun(type, nullptr);
  if (replaced_) return StartedByReplacement();
  // There is no second try here, unlike RunWithPreview. After a failed start the later settings
  // are skipped, but motion_ is still brought up to date.
  if (StartStep()) PostprocessRun(type);
  UpdateMotion();
  return player_ ? player_->GetLastResult() : lastResult_;
}

int32_t CHdPvr2::PlayAndRecord(const char* fileName, int32_t megabytes) {
  if (fileName && !FitsName(fileName, sizeof recordFile_)) return lastResult_ = errParam;
  RecordBits();
  runMode_ |= players::kModePreview;
  KeepRecordFile(fileName, megabytes);
  // A player that is already rendered is switched to recording in place with the new mode and file
  // name. Otherwise the call goes through the full start in RunWithPreview.
  if (player_ && player_->IsRendered()) {
    if (timeShift_ && digitalMode_ && (nativeCapture_ || !bdaPlayer_)) {
      // The pause state belongs to time shift, so both are switched off before the player changes
      // over to recording.
      pause_ = 0;
      int32_t off = 0;
      player_->SetInfo(0xA0000F01, &off);
    }
    player_->SetPlayMode(runMode_);
    player_->SetRecordFile(runMode_, recordFile_);
    player_->Run();
    UpdateMotion();
    // osCode_ is compared as unsigned, so a negative code counts as a very large one and skips the
    // call. PostprocessRun and SetChannel use the same test.
    if (playerType_ == 0 && (caps_ & (1u << 21)) && static_cast<uint32_t>(osCode_) < 0x200501)
      SetPlayerValue(0xA0000227, playerType_);
    return player_->GetLastResult();
  }
  if (motion_ == 0) {
    int32_t available = 1;
    CheckOverlay(&available);
    if (!available) noOverlay_ = 1;
  }
  return RunWithPreview();
}

int32_t CHdPvr2::PlayFile(const char* fileName) {
  if (fileName && !FitsName(fileName, 256)) return lastResult_ = errParam;
  // One entry in the layout FirstFileStreamKind reads: a four-byte count, then a 256-byte name. It
  // lives on the stack, so it is valid until FileStart returns. A null file name still gives a
  // count of 1, with an empty name.
  struct {
    int32_t count;
    char name[256];
  } list{};
  list.count = 1;
  if (fileName) win::copy_field(list.name, sizeof list.name, std::string_view(fileName, strnlen(fileName, 255)));
  return FileStart(4, &list);
}

int32_t CHdPvr2::FileStart(int32_t type, const void* playList) {
  if (type != 4 && motion_ == 0) {
    int32_t available = 1;
    CheckOverlay(&available);
    if (!available) noOverlay_ = 1;
  }
  // Source and type are set directly, without SetSource and its crossbar routing. Record bits are
  // dropped as in Play.
  source_ = 3;
  playerType_ = type;
  runMode_ = players::kModePreview;
  if (!CreatePlayer(type)) return lastResult_;
  if (player_) {
    PreprocessRun(playerType_, playList);
    // A failed start returns before UpdateMotion, so motion_ keeps its earlier value.
    if (!StartStep()) return lastResult_;
    PostprocessRun(playerType_);
  }
  UpdateMotion();
  return 0;
}

// ---- settings for a new player ----

int32_t CHdPvr2::PreprocessRun(int32_t type, const void* playList) {
  // Sends the stored settings to a new player before it is rendered: a common block, a block by
  // type, then a second common block. The helpers overwrite lastResult_ as they go, so a failure
  // in the middle does not end the step and is not kept.
  if (!player_) return 0;
  SetTunerValue(0xA0000501, signalType_);
  SetPlayerValue(0xA0000201, static_cast<int32_t>(caps_));
  SetPlayerValue(0xA0000225, static_cast<int32_t>(caps2_));
  // The player is lent the raw pointer; adapter_ still owns the object.
  lastResult_ = player_->SetInfo(0xA0000219, adapter_.get());
  {
    // A snapshot of the use block is passed rather than the block itself. It stays all zero if
    // there is no block.
    graph::DeviceUseInfo copy{};
    if (graph::DeviceUseBlock* b = DeviceUse()) copy = b->Read();
    lastResult_ = player_->SetInfo(0xA000021A, &copy);
  }
  SetPlayerValue(0xA000021B, deviceIndex_);
  SetPlayerValue(0xA0000218, sysinfo218_);
  SetPlayerValue(0xA0000222, epgScan_);
  SetPlayerValue(0xA0000419, dxva_);
  switch (type) {
    case 0: {
      if (source_ == 0) {
        // For source 0 the channel is set first and given 200 ms before the source and crossbar
        // are set up.
        SetChannel(channel_);
        Sleep(200);
      }
      SetPlayerValue(0xA0000202, source_);
      ConnectTunerToCrossbar();
      SetVideoValue(0xA0000414, analogDeinterlace_);
      SetVideoValue(0xA0000415, option415_);
      SetVideoValue(0xA0000403, tvFormat_);
      // The flag is 1 with the MTS capability, or for a high-speed USB device that has no
      // crossbar. High-speed USB together with a crossbar and no MTS gives 0.
      const bool flag88x = (caps_ & graph::kCapMts) || ((caps_ & graph::kCapHighSpeedUsb) && !(caps_ & graph::kCapCrossbar));
      SetAudioValue(0xA0000310, flag88x ? 1 : 0);
      SetAudioValue(0xA000030F, audioRenderer_);
      SetAudioValue(0xA0000300, volume_);
      SetAudioValue(0xA0000307, attenuation_);
      SetAudioValue(0xA0000311, audioCable_);
      SetAudioValue(0xA0000314, volumeRestore_);
      lastResult_ = player_->SetInfo(0xA0000A07, &avRecord_);
      SetPlayerValue(0xA0000A0A, profiles_->current);
      SetPlayerValue(0xA0000A0B, videoCompressors_->current);
      SetPlayerValue(0xA0000A0C, audioCompressors_->current);
      SetPlayerValue(0xA0002004, ttxEnabled_);
      TunerSettings();
      break;
    }
    case 2:
      lastResult_ = player_->SetPlayList(0, playList);
      SetVideoValue(0xA0000414, analogDeinterlace_);
      SetPlayerValue(0xA0000228, decoderList_->current);
      break;
    case 3:
      SetPlayerValue(0xA0000504, modulation_);
      SetPlayerValue(0xA0000550, minorCh_);
      SetPlayerValue(0xA0000B0C, preProgram_);
      SetPlayerValue(0xA0000B0F, channel_);
      SetRecordInfo(0xA0000805, &subChannelRecord_);
      SetRecordInfo(0xA0000807, &nativeCapture_);
      SetPlayerValue(0xA0000210, fileRecType_);
      SetAudioValue(0xA0000313, compression_);
      SetPlayerValue(0xA0000228, decoderList_->current);
      // Pause file and length go out before TimeShiftSwitch, because that call turns time shift on
      // and may replace the player.
      lastResult_ = player_->SetInfo(0xA0000F03, pauseFile_);
      SetPlayerValue(0xA0000F04, pauseSeconds_);
      TimeShiftSwitch();
      break;
    case 4: {
      lastResult_ = player_->SetPlayList(0, playList);
      int32_t rate = 0;
      if (player_) lastResult_ = player_->SetPositionInfo(0xA000060F, &rate);
      SetAudioValue(0xA0000303, audioType_);
      SetAudioValue(0xA0000313, compression_);
      SetPlayerValue(0xA0000B0C, preProgram_);
      // A T-DMB recording plays through the T-DMB graph: the kind comes from the first file.
      SetPlayerValue(0xA0000B10, FirstFileStreamKind(playList));
      SetPlayerValue(0xA0000228, decoderList_->current);
      break;
    }
    case 7:
      SetPlayerValue(0xA0000504, modulation_);
      TunerSettings();
      SetTunerValue(0xA0000511, scanModulations_);
      // The tuner keeps a raw pointer to this engine from here on; Stop takes it back.
      if (tuner_) tuner_->SetTuneCallback(&CHdPvr2::SetChannelCallback, this);
      break;
    case 8:
    case 12:
    case 13:
      lastResult_ = player_->SetPlayList(0, playList);
      SetPlayerValue(0xA0000217, renderer_);
      break;
    case 9:
      SetPlayerValue(0xA0000504, modulation_);
      DmbBandStep();
      SetPlayerValue(0xA0004003, dmbBand_);
      SetPlayerValue(0xA0000B0C, preProgram_);
      SetRecordInfo(0xA0000805, &subChannelRecord_);
      SetRecordInfo(0xA0000807, &nativeCapture_);
      SetPlayerValue(0xA0000210, fileRecType_);
      SetAudioValue(0xA0000313, compression_);
      if (player_) lastResult_ = player_->SetInfo(0xA0000F03, pauseFile_);
      SetPlayerValue(0xA0000F04, pauseSeconds_);
      TimeShiftSwitch();
      break;
    case 11:
      DmbBandStep();
      SetPlayerValue(0xA0004003, dmbBand_);
      break;
    default: break;
  }
  // The time shift step above can leave no player behind if its nested run fails to make one.
  if (!player_) return 1;
  {
    int32_t decoder[3] = {2, videoDecoderIndex_, 0};
    lastResult_ = player_->SetInfo(0xA0000207, decoder);
  }
  // The calls take addresses, so they get local copies and cannot write into the members through
  // them.
  int32_t language = audioLanguage_, output = outputMode_, renderer = renderer_;
  SetPsiInfo(0xA0000B04, &language);
  SetAudioInfo(0xA0000302, &output);
  SetSystemInfo(0xA0000217, &renderer);
  if (!player_) return 1;
  VideoSettings();
  player_->SetPlayMode(runMode_);
  lastResult_ = player_->SetRecordFile(runMode_, recordFile_);
  return 1;
}

// The settings step replaced the player and started the new one: the run is done.
int32_t CHdPvr2::StartedByReplacement() {
  // The flag is used up here, so it cannot end a later run early.
  replaced_ = 0;
  return player_ ? player_->GetLastResult() : lastResult_;
}

void CHdPvr2::DmbBandStep() {
  int bits = 0;
  // Counts the set bits among the lowest seven, with three steps for each one. A mask of 0x05 has
  // two bits set and gives 6.
  for (int i = 0; i < 7; ++i) bits += (dmbBandMask_ >> i) & 1;
  dmbBandSteps_ = bits * 3;
  dmbBandValid_ = 1;
}

void CHdPvr2::TimeShiftSwitch() {
  if (!player_) return;
  // Without time shift there is no paused position to keep, and UpdateMotion would otherwise go on
  // reporting 5.
  if (!timeShift_) pause_ = 0;
  int32_t v = timeShift_;
  int32_t r = player_->SetInfo(0xA0000F01, &v);
  lastResult_ = r;
  if (!timeShift_) return;
  if (r == 0) {
    ChangeTimeShiftType(modulation_);
  } else if (bdaPlayer_ && !restarting_) {
    // The stream-buffer player refused: the filter-based player takes over.
    restarting_ = 1;
    // Cleared before the nested Play, which also makes ChangeTimeShiftType return at once for the
    // new player.
    streamBuffer_ = 0;
    Stop();
    delete player_;
    player_ = nullptr;
    Play();
    restarting_ = 0;
    // Set after Play returns, since the nested RunWithPreview clears the flag at its own start. It
    // tells the outer run that its work is done.
    replaced_ = 1;
  }
}

int32_t CHdPvr2::ChangeTimeShiftType(int32_t modulation) {
  // In a start from rest motion_ is still 0, so the call from TimeShiftSwitch ends here.
  // restarting_ breaks the loop in which the Play below comes back through TimeShiftSwitch or
  // SetChannel.
  if (playerType_ != 3 || motion_ == 0 || !streamBuffer_ || (caps2_ & graph::kCap2BdaOnly) || restarting_) return 0;
  const int32_t wantBda = modulation == 4 ? 1 : 0;
  // Modulation 4 needs bdaPlayer_ at 1 and other values need 0. The player is rebuilt only on a
  // mismatch, so changes within the same kind keep it running.
  if (player_ && bdaPlayer_ != wantBda) {
    restarting_ = 1;
    Stop();
    delete player_;
    player_ = nullptr;
    Play();
    restarting_ = 0;
  }
  // The 1 means that the last result was good, not that a player was replaced.
  return lastResult_ == 0 ? 1 : 0;
}

void CHdPvr2::ConnectTunerToCrossbar() {
  if (!xbar_) return;
  int32_t caps = static_cast<int32_t>(caps_);
  xbar_->SetInfo(0xA0000201, &caps);
  IBaseFilter* tunerFilter = nullptr;
  // Without a tuner the filter stays null, and the crossbar is given that null.
  if (tuner_) tuner_->GetInfo(0xA000021C, &tunerFilter);
  xbar_->ConnectTuner(tunerFilter);
  IBaseFilter* xbarFilter = nullptr;
  xbar_->GetInfo(0xA000021C, &xbarFilter);
  // The filter pointer itself, pointer-sized.
  if (player_) lastResult_ = player_->SetInfo(0xA000021D, xbarFilter);
}

void CHdPvr2::TunerSettings() {
  SetTunerValue(0xA0000501, signalType_);
  SetTunerValue(0xA000050B, digitalMode_ ? 1 : 0);
  SetTunerValue(0xA0000503, country_);
  // An analog tuner needs no more than signal type, digital flag and country.
  if (!digitalMode_) return;
  SetTunerValue(0xA0000504, modulation_);
  SetTunerValue(0xA0000509, rfAttenuation_);
  if (!channelKept_) return;
  if (diseqcSet_) SetTunerInfo(0xA000050F, diseqcRun_);
  // The satellite data goes out before the frequency, so it is in place when the tuner gets the
  // frequency itself.
  if (frequency_ && satelliteSet_) {
    SetTunerInfo(0xA000050E, satelliteRun_);
    SetTunerValue(0xA000050C, frequency_);
  }
}

void CHdPvr2::SwitchWallpaperOff() {
  if (wallpaperOn_) SetWallpaperMode(0);
}

void CHdPvr2::VideoSettings() {
  if (!player_) return;
  lastResult_ = player_->SetVideoInfo(0xA0000410, fullRect_);
  SetVideoValue(0xA000040F, fullScreen_);
  SetVideoValue(0xA0000400, resolution_);
  SetVideoValue(0xA0000413, quality_);
  SetVideoValue(0xA000040B, deinterlace_);
  SetVideoValue(0xA0000402, aspect_);
  SwitchWallpaperOff();
  if (player_) lastResult_ = player_->SetVideoInfo(0xA000040D, crop_);
}

// Sends what has to wait until the graph runs: tuning and position items by type, then sound,
// colours, aspect and crop. Several values repeat those from PreprocessRun.
int32_t CHdPvr2::PostprocessRun(int32_t type) {
  if (!player_) return 1;
  switch (type) {
    case 0: {
      int32_t s = source_;
      SetSystemInfo(0xA0000202, &s);
      if (xbar_) xbar_->SetInfo(0xA000030A, &multiSound_);
      if (player_) lastResult_ = player_->SetInfo(0xA0000A06, &avRecord_.audioLevel);
      // After an analog run starts, RunTypeFor no longer picks type 3 for source 0 on account of
      // digital mode.
      digitalMode_ = 0;
      if ((caps_ & (1u << 21)) && static_cast<uint32_t>(osCode_) < 0x200501) SetPlayerValue(0xA0000227, playerType_);
      break;
    }
    case 2:
    case 8:
    case 12:
    case 13: digitalMode_ = 0; break;
    case 3:
      // Modulation and attenuation must reach the tuner before SetChannel tunes with them.
      TunerSettings();
      SetChannel(channel_);
      if ((caps_ & (1u << 29)) && (displayMode_ == 2 || displayMode_ == 3)) SetPlayerValue(0xA0000227, playerType_);
      break;
    case 4: {
      SetPlayerValue(0xA0000709, repeat_);
      int32_t zero = 0;
      if (player_) lastResult_ = player_->SetPositionInfo(0xA000060F, &zero);
      if (player_) lastResult_ = player_->SetPositionInfo(0xA0000609, &zero);
      break;
    }
    case 7:
      if (caps2_ & graph::kCap2BdaOnly) SetTunerValue(0xA0000501, signalType_);
      break;
    case 9:
      SetChannel(channel_);
      SetPlayerValue(0xA0004001, dmbItem1_);
      break;
    default: break;
  }
  if (!player_) return 1;
  SetAudioValue(0xA0000307, attenuation_);
  SetAudioValue(0xA0000308, mute_);
  SetAudioValue(0xA0000300, volume_);
  SetVideoValue(0xA000040B, deinterlace_);
  SetVideoValue(0xA0000404, colour_[0]);
  SetVideoValue(0xA0000405, colour_[1]);
  // Entries 2 and 3 are crossed against the item numbers: 0x406 takes colour_[3] and 0x407 takes
  // colour_[2]. Keep this in mind when reordering the array.
  SetVideoValue(0xA0000406, colour_[3]);
  SetVideoValue(0xA0000407, colour_[2]);
  SetVideoValue(0xA0000408, colour_[4]);
  SetVideoValue(0xA0000409, colour_[5]);
  SetVideoValue(0xA0000402, aspect_);
  SwitchWallpaperOff();
  if (player_) lastResult_ = player_->SetVideoInfo(0xA000040D, crop_);
  return 1;
}

// ---- stop, pause, motion ----

int32_t CHdPvr2::Stop() {
  // The wallpaper is taken down while the player still exists, because its renderer is needed for
  // that. The player object itself survives Stop; callers that want a new one delete it
  // afterwards.
  if (wallpaperOn_ && player_) {
    IBaseFilter* renderer = nullptr;
    player_->GetVideoRenderer(&renderer);
    wallpaperOn_ = 0;
    if (wallpaperWnd_) ShowWindow(wallpaperWnd_, SW_SHOWNORMAL);
    wallpaper_->Stop(renderer, previewWnd_);
  }
  if (xbar_) {
    int32_t ignored = 0;
    xbar_->SetInfo(0xA0000308, &ignored);
  }
  if (mixer_) mixer_->Mute(1);
  if (player_) lastResult_ = player_->Stop();
  if (tuner_) {
    // The callback is removed before parking, so the tuner no longer holds a way into this engine
    // when it is parked.
    tuner_->SetTuneCallback(nullptr, nullptr);
    tuner_->Park();
  }
  UpdateMotion();
  pause_ = 0;
  bdaPlayer_ = 0;
  noOverlay_ = 0;
  ReleaseAdapter();
  return lastResult_;
}

int32_t CHdPvr2::Pause() {
  if (player_) {
    lastResult_ = player_->Pause();
    // For types 3 and 9 a successful call flips pause_, so a second one resumes. UpdateMotion
    // reads this flag for them in preview instead of the graph state.
    if (lastResult_ == 0 && (playerType_ == 3 || playerType_ == 9)) pause_ = !pause_;
  }
  UpdateMotion();
  return lastResult_;
}

// Derives motion_ from player state, run mode and type. No player or state 0 gives 0. If neither a
// preview nor a record bit is set, or the type is not listed, the old value stays.
void CHdPvr2::UpdateMotion() {
  if (!player_) {
    motion_ = 0;
    return;
  }
  int32_t state = 0;
  player_->GetState(&state);
  if (state == 0) {
    motion_ = 0;
    return;
  }
  const bool paused = state == players::kGraphPaused;
  const bool playing = runMode_ & players::kModePreview;
  const bool recording = runMode_ & (players::kModeRecordFile | players::kModeRecordDvhs);
  switch (playerType_) {
    case 0: case 5: case 7: case 11: case 3: case 9: {
      // Type 3 in preview with pause_ set gives 5 even while the graph runs. As soon as recording
      // is on, the graph state decides: preview and recording give 7 when paused and 3 when
      // running.
      const bool livePause = (playerType_ == 3 || playerType_ == 9) ? pause_ != 0 : paused;
      if (playing && recording) motion_ = paused ? 7 : 3;
      else if (playing) motion_ = livePause ? 5 : 1;
      else if (recording) motion_ = paused ? 8 : 4;
      break;
    }
    // For these types a pause shows in preview alone, as 6 instead of 2. Recording alone is 9
    // whether paused or not.
    case 2: case 4: case 8: case 12: case 13:
      if (playing && recording) motion_ = 3;
      else if (playing) motion_ = paused ? 6 : 2;
      else if (recording) motion_ = 9;
      break;
    default: break;
  }
}

int32_t CHdPvr2::GetMotion(int32_t* motion) {
  if (!motion) return 0;
  *motion = motion_;
  // A motion of 0 may be out of date, so a player that answers 3 here has its state read again.
  // The starting value 2 means that a player which writes nothing causes no update.
  if (motion_ == 0 && player_) {
    int32_t type = 2;
    player_->GetVideoInfo(0xA000041D, &type);
    if (type == 3) {
      UpdateMotion();
      *motion = motion_;
    }
  }
  lastResult_ = 0;
  return 0;
}

int32_t CHdPvr2::GetRate(int32_t* rate) {
  if (rate) *rate = 0;
  if (player_) lastResult_ = player_->GetPlaybackRate(rate);
  return lastResult_;
}

int32_t CHdPvr2::SetRate(int32_t rate) {
  if (player_) lastResult_ = player_->SetPlaybackRate(rate);
  return lastResult_;
}

// ---- windows and events ----

int32_t CHdPvr2::SetWindow(HWND window) {
  // The window is stored as well as passed on, because StartStep hands it to players made later.
  previewWnd_ = window;
  if (player_) player_->SetPreviewWindow(window);
  lastResult_ = 0;
  return 0;
}

int32_t CHdPvr2::SetNotifyWindow(HWND window) {
  notifyWnd_ = window;
  if (player_) player_->SetNotifyWindow(window);
  return 0;
}

int32_t CHdPvr2::SetWindowRect(int32_t left, int32_t top, int32_t right, int32_t bottom) {
  // Wallpaper mode is ended as in Stop, before the new rectangle is stored and applied.
  if (wallpaperOn_ && player_) {
    IBaseFilter* renderer = nullptr;
    player_->GetVideoRenderer(&renderer);
    wallpaperOn_ = 0;
    if (wallpaperWnd_) ShowWindow(wallpaperWnd_, SW_SHOWNORMAL);
    wallpaper_->Stop(renderer, previewWnd_);
  }
  videoRect_[0] = left;
  videoRect_[1] = top;
  videoRect_[2] = right;
  videoRect_[3] = bottom;
  if (player_) return player_->SetWindowRect(left, top, right, bottom);
  return 0;
}

int32_t CHdPvr2::GetEvent(int32_t* record) {
  if (!record) return 0;
  // The -1 tells the caller that there was no event, unless the player overwrites it. The caller's
  // buffer must have room for a whole PlayerEvent.
  record[0] = -1;
  if (player_) player_->GetEvent(reinterpret_cast<players::PlayerEvent*>(record));
  return 0;
}

// ---- channel ----

int32_t CHdPvr2::SetChannel(int32_t channel) {
  // Worked out before channel_ is overwritten; after that the comparison could not show a change.
  const bool change = channel != channel_ && player_ && playerType_ == 3;
  channel_ = channel;
  // With another source, channel 0 or a kept channel the number is just remembered and nothing is
  // tuned.
  if (source_ != 0 || channel == 0 || channelKept_) {
    if (channelKept_) reportedChannel_ = channel;
    lastResult_ = 0;
    return 0;
  }
  if (player_) {
    if (playerType_ == 3) {
      int32_t zero = 0;
      player_->SetInfo(0xA0000B06, &zero);
    }
    rfChannelB0F_ = channel;
    player_->SetInfo(0xA0000B0F, &channel);
    reportedChannel_ = channel;
    // Type 9 with time shift running reports the channel here and updates timeShiftChannel_, so
    // the test further down finds them equal and does not send it twice.
    if (playerType_ == 9 && channel != timeShiftChannel_ && timeShift_ && motion_ != 0) {
      timeShiftChannel_ = channel;
      lastResult_ = player_->SetInfo(0xA0000F05, &channel);
    }
    int32_t zero = 0;
    if (player_) lastResult_ = player_->SetAudioInfo(0xA000030D, &zero);
    if (channel != timeShiftChannel_) {
      // This can replace player_, and the nested run tunes the same channel through
      // PostprocessRun. That is why player_ is tested again on the next line.
      if (timeShift_) ChangeTimeShiftType(modulation_);
      if (player_) lastResult_ = player_->SetInfo(0xA0000F05, &channel);
      timeShiftChannel_ = channel;
    }
  }
  if (tuner_ && channel > 0 && !DmbMode() && productId_ != 0) {
    const int32_t r = tuner_->SetChannel(channel);
    if (change && player_) player_->SetInfo(0xA0000B0B, nullptr);
    // Tuner codes of 256 and above (and every platform failure code) are failures.
    lastResult_ = static_cast<uint32_t>(r) >= 256 ? errDirectShow : r;
    reportedChannel_ = channel;
    if (playerType_ == 0 && (caps_ & (1u << 21)) && static_cast<uint32_t>(osCode_) < 0x200501)
      SetPlayerValue(0xA0000227, playerType_);
  }
  return lastResult_;
}

int32_t CHdPvr2::GetChannel(int32_t* channel) {
  lastResult_ = 0;
  if (!channel) return 0;
  // The tuner is asked unless the channel is kept, in which case its own number may not match the
  // one last set.
  if (tuner_ && !channelKept_) {
    if (tuner_->GetChannel(channel) != 0) lastResult_ = errDirectShow;
  } else {
    *channel = reportedChannel_;
  }
  return lastResult_;
}

int32_t CHdPvr2::IsChannelLocked(int32_t channel, int32_t* result) {
  int32_t lock = 0;
  // Without a player, *result is left untouched.
  if (!player_) return lastResult_;
  player_->SetInfo(0xA0000B0F, &channel);
  if (playerType_ == 11) {
    Sleep(700);
    reportedChannel_ = channel;
    int32_t strength = 0, snr = 0;
    if (digitalMode_) player_->GetInfo(0xA0000508, &strength);
    if (tuner_) tuner_->GetInfo(0xA0000508, &strength);
    // The player is asked after the tuner, so its answer replaces the tuner's if it writes one.
    player_->GetInfo(0xA0000508, &strength);
    if (tuner_) tuner_->GetInfo(0xA0000507, &snr);
    player_->GetInfo(0xA0000507, &snr);
    // Strength must be above 41, or the result is 0. Strength 60 with an SNR of 25 packs to 25 *
    // 65536 + 60 = 1638460.
    lock = strength > 41 ? static_cast<int32_t>((static_cast<uint32_t>(snr) << 16) | (static_cast<uint32_t>(strength) & 0xFFFF)) : 0;
  } else {
    if (!tuner_) return lastResult_;
    if (digitalMode_) {
      bool first = true;
      int32_t lastModulation = 0;
      // The first try passes the channel to the tuner; later tries change the modulation and just
      // read the signal again.
      auto tryLock = [&] {
        if (first) tuner_->IsChannelLocked(channel, &lock);
        else tuner_->GetScanSignalStrength(&lock);
        first = false;
      };
      // A lock shows in the upper 16 bits: 65536 counts as locked, 65535 does not.
      auto locked = [&] { return (static_cast<uint32_t>(lock) >> 16) != 0; };
      // A mask of 0 tries modulation 4 alone, since the later tries need their own bit. A mask of
      // 6 skips this one and tries 2, then 3 if there is still no lock.
      if (scanModulations_ == 0 || (scanModulations_ & 1)) {
        SetTunerValue(0xA0000504, 4);
        lastModulation = 4;
        tryLock();
        if ((caps2_ & graph::kCap2BdaOnly) && (caps_ & graph::kCapQam) && locked()) {
          int32_t found = 4;
          // The tuner may have locked with another modulation than the one asked for. Its answer
          // is set again, and a 2 or 3 then leads to the table wait below.
          tuner_->GetInfo(0xA0000504, &found);
          SetTunerValue(0xA0000504, found);
          lastModulation = found;
        }
      }
      if (!locked() && (scanModulations_ & 2)) {
        SetTunerValue(0xA0000504, 2);
        lastModulation = 2;
        tryLock();
      }
      if (!locked() && (scanModulations_ & 4)) {
        SetTunerValue(0xA0000504, 3);
        lastModulation = 3;
        int32_t att = rfAttenuation_;
        tuner_->SetInfo(0xA0000509, &att);
        if (playerType_ == 11 && player_) player_->SetInfo(0xA0000509, &att);
        tryLock();
      }
      if ((lastModulation == 2 || lastModulation == 3) && locked() && player_) {
        std::vector<uint8_t> table(kVirtualChannelBytes);
        if (caps2_ & graph::kCap2BdaOnly) {
          player_->GetInfo(0xA0000C00, table.data());
        } else {
          // Wait for the new channel's table: the player's table is read again each round.
          for (int round = 0; round < 10; ++round) {
            Sleep(200);
            // Cleared in each round, so a count that is not 0 must come from this read. The wait
            // is at most ten rounds of 200 ms, plus 500 ms at the end.
            std::fill(table.begin(), table.end(), 0);
            if (player_) player_->GetInfo(0xA0000C00, table.data());
            int32_t count = 0;
            std::memcpy(&count, table.data(), 4);
            if (count != 0) break;
          }
          Sleep(500);
        }
      }
    } else {
      tuner_->SetChannel(channel);
      if (caps_ & graph::kCapKeepsChannelTable) {
        Sleep(250);
        tuner_->GetScanSignalStrength(&lock);
      } else if (player_) {
        Sleep(250);
        if (tvFormat_ != 0) Sleep(500);
        player_->GetInfo(0xA0000508, &lock);
        // A positive reading is taken a second time after 125 ms, and the later value is the one
        // returned.
        if (lock > 0) {
          Sleep(125);
          player_->GetInfo(0xA0000508, &lock);
        }
      }
    }
  }
  if (result) *result = lock;
  return 0;
}

// Static entry point that gets the engine back as a plain pointer. Command 0 tunes to the
// frequency behind the pointer, command 1 writes the signal back through it.
void CHdPvr2::DmbTunerCallback(void* engine, int32_t command, void* pointer) {
  auto* self = static_cast<CHdPvr2*>(engine);
  if (!self || !self->tuner_) return;
  if (command == 0) {
    self->lastResult_ = self->tuner_->SetInfo(0xA000050C, pointer);
    Sleep(100);
    if (pointer) {
      // Kept in the engine too, so that TunerSettings can send the frequency again for a later
      // run.
      std::memcpy(&self->frequency_, pointer, 4);
      self->frequencyPair_[0] = self->frequency_;
    }
    if (self->player_) {
      self->player_->SetInfo(0xA0000B0B, nullptr);
      if (self->playerType_ == 11) self->player_->SetInfo(0xA000050C, pointer);
    }
  } else if (command == 1) {
    int32_t strength = 0, snr = 0;
    self->tuner_->GetInfo(0xA0000508, &strength);
    self->tuner_->GetInfo(0xA0000507, &snr);
    // Same packing as in IsChannelLocked, SNR above strength, but without the threshold of 41.
    if (pointer) *static_cast<int32_t*>(pointer) = static_cast<int32_t>((static_cast<uint32_t>(snr) << 16) + static_cast<uint32_t>(strength));
  }
}

// Registered with the tuner for type 7 in PreprocessRun. Devices that keep their own channel table
// are left out.
void CHdPvr2::SetChannelCallback(void* engine) {
  auto* self = static_cast<CHdPvr2*>(engine);
  if (!self || !self->player_ || (self->caps_ & graph::kCapKeepsChannelTable)) return;
  int32_t zero = 0;
  self->player_->SetInfo(0xA0000C01, &zero);
}

// ---- scan bracket ----

int32_t CHdPvr2::BeginScan() {
  Stop();
  const int32_t kept = channel_;
  // A starting channel for the scan run: 2 for signal type 1, otherwise 1. SetChannel writes
  // channel_ as well, so the user's channel is put back after Play.
  channel_ = signalType_ == 1 ? 2 : 1;
  playerType_ = digitalMode_ ? 7 : 0;
  // Without the analog TV capability type 0 cannot be used, so the scan runs as type 7 even when
  // digitalMode_ is off.
  if (!(caps_ & graph::kCapAnalogTv)) playerType_ = 7;
  scanning_ = 1;
  Play();
  channel_ = kept;
  graph::DebugPrint("%s(AUDIOINFO_MUTE), %d --> %d\n", "CHdPvr2::BeginScan", mute_, 1);
  mute_ = 1;
  if (player_) SetAudioValue(0xA0000308, 1);
  return 0;
}

int32_t CHdPvr2::EndScan() {
  scanning_ = 0;
  epgScan_ = 0;
  lastResult_ = Stop();
  graph::DebugPrint("CHdPvr2::EndScan mute=%d\n", mute_);
  // SetAudioValue overwrites lastResult_, so with a player present the code returned is that of
  // the mute call, not of Stop.
  if (player_) SetAudioValue(0xA0000308, mute_);
  return lastResult_;
}

}  // namespace pvr

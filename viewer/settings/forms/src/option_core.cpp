/*
 * Holds the state behind the settings window and moves it between the settings object, the engine
 * and the registry. FormShow takes copies of the current values, and the window then changes the
 * settings through calls such as SetStoreValues and SetDecoderValues. Ok compares the result with
 * those copies to decide what the engine and the host must be told, and stores it; Cancel puts the
 * copies back. ApplyToEngine sends its whole set of values without any comparison, which Reapply
 * uses after a settings file has been loaded.
 */
#include "optionform/option_core.h"

#include <algorithm>

#include "optionform/engine_lists.h"
#include "optionform/folders.h"
#include "optionform/settings_file.h"
#include "optionform/tune_spaces.h"
#include "settings/channel_codes.h"
#include "shell/display.h"
#include "settings/pvr_registry.h"

namespace vantra::optionform {

TOptionCore::TOptionCore(shell::TPvr& pvr, settings::Settings& s, settings::SettingsEnvironment& env,
                         shell::TChannelTables& tables, shell::TChManager& main, OptionHost host)
    : Scan(pvr, s, tables, main, host),
      Sleep({host.terminate,
             [this] {
               // Stored before the power goes, so that changes still held only in memory outlive
               // the shutdown.
               SaveInternals();
               if (host_.powerOff) host_.powerOff();
             }}),
      Pages(pvr, s), pvr_(pvr), s_(s), env_(env), tables_(tables), main_(main),
      host_(std::move(host)) {
  // Without a stored AirSignal the air space is taken. A stored value is forced into 0..2 because
  // it serves as an index into the tune spaces.
  auto it = s_.ints.find("AirSignal");
  Scan.SignalType = it == s_.ints.end() ? settings::kAir : std::clamp(it->second, 0, 2);
  Sleep.Load(s_);
  LoadDevices();
}

void TOptionCore::LoadDevices() {
  const auto devices = shell::ReadDeviceList(pvr_.DevicePtr());
  Devices = ReadDeviceSettings(devices, s_);
  // Without the host's callbacks device 0 counts as the main one and -1 is passed for the PIP
  // device.
  const int main = host_.mainDevice ? host_.mainDevice() : 0;
  Roles = TDeviceRoles(static_cast<int>(devices.size()), main, host_.pipDevice ? host_.pipDevice() : -1);
}

// Either the flag or one station marked analog or digital in the current space is enough. Channels
// stored without the flag thus keep FormShow from asking for a scan; stations in the other spaces
// do not count.
bool TOptionCore::IsChannelScanned(const settings::Settings& s) {
  auto it = s.ints.find("ChannelScanned");
  if (it != s.ints.end() && it->second != 0) return true;
  auto air = s.ints.find("AirSignal");
  const int space = air == s.ints.end() ? settings::kAir : std::clamp(air->second, 0, 2);
  for (const auto& st : s.TuneSpaces[static_cast<size_t>(space)].Stations)
    if (st.analog || st.digital) return true;
  return false;
}

void TOptionCore::ReadCapabilities() {
  Caps = optionform::ReadCapabilities(pvr_, host_.mainDevice ? host_.mainDevice() : 0, s_);
  // Scan and Pages decide by Caps fields of their own, which would still describe the earlier
  // device if they were not set along with this one.
  Scan.Caps = Caps;
  Pages.Caps = Caps;
  // A device without the kinds a scan would look for scans what it has.
  if (!Caps.analogTuner) Scan.ScanType = scanDigital;
  else if (!(Caps.digitalTuner || Caps.dmbTuner)) Scan.ScanType = scanAnalog;
  else Scan.ScanType = scanBoth;
}

// A size out of range is replaced by a default, not by the nearest limit: in the normal mode 50
// and 9000 both become 4096 while 100 and 8192 stay, and in DMB mode 2000 becomes 1024. Unlimited
// is expressed as 0, which would itself be out of range, so the flag has to be passed along with
// the size.
int32_t TOptionCore::CorrectFileSize(int32_t typed, bool limitless, bool dmbMode) {
  if (limitless) return 0;
  if (dmbMode) return typed < 1 || typed > 1024 ? 1024 : typed;
  return typed < 100 || typed > 8192 ? 4096 : typed;
}

// The capabilities are read first because the mixer and the file size rule below depend on them.
// Two values are corrected in the settings object itself and not just on the way to the engine:
// the digital audio output where there is no S/PDIF, and the record target where there is no D-VHS
// device.
void TOptionCore::ApplyToEngine() {
  ReadCapabilities();
  pvr_.SetCountryCode(s_.CountryCode);
  pvr_.SetStillFormat(static_cast<shell::TStillFormat>(std::clamp(s_.Int("SnapshotFormat"), 0, 4)));
  pvr_.SetCaptureNativeMpeg(s_.Int("CaptureNativeMpeg") != 0);
  pvr_.SetAnalogDeinterlace(static_cast<shell::TAnalogDeinterlace>(std::clamp(s_.Int("AnalogWeaveMode"), 0, 2)));
  pvr_.SetAudioCompresionMode(s_.Int("AudioAutoControl") != 0);
  if (Caps.audioMixer) pvr_.SetAudioMixerIndex(std::max(0, s_.Int("AnalogAudioSource")));
  // Without S/PDIF only the speaker outputs remain.
  if (!pvr_.SpdifExists() && s_.Int("DigitalAuidoOutput") > shell::dout51ch) s_.ints["DigitalAuidoOutput"] = shell::doutStereo;
  SetEngineDigitalAudioOutput(pvr_, s_.Int("DigitalAuidoOutput"));
  pvr_.SetDigitalAudioLanguage(s_.Int("DigitalAudioLangauge") != 0 ? 1 : 0);
  // The DMB size range applies when the device can do nothing else or when T-DMB is the chosen
  // signal. Scan.SignalType must therefore be right before this method is called, as Reapply takes
  // care of.
  const bool dmb = Caps.DmbOnly() || Scan.SignalType == settings::kDmb;
  pvr_.SetRecMbytesPerFile(CorrectFileSize(s_.Int("RecSizePerFile"), s_.Int("LimitlessRec") != 0, dmb));
  pvr_.SetPauseBufferMinutes(std::clamp(s_.Int("PauseMinutes"), 1, 1440));
  pvr_.SetVideoParams({s_.Int("Brightness"), s_.Int("Contrast"), s_.Int("Hue"), s_.Int("Saturation"),
                       s_.Int("Sharpness"), s_.Int("Gamma")});
  pvr_.SetCropRect(s_.Int("CroppingLeft"), s_.Int("CroppingTop"), s_.Int("CroppingRight"), s_.Int("CroppingBottom"));
  pvr_.SetAudioMixerAttenuation(std::clamp(s_.Int("AudioAttenuation"), -15, 15));
  pvr_.SetAudioRenderer(s_.Int("AudioDirectSound") != 0 ? shell::directsound : shell::waveout);
  // The record target: files only without a D-VHS device.
  if (!pvr_.DvhsExists()) s_.ints["RecordTarget"] = 0;
  // The stored target counts from 0 and the engine's from 1, so a stored 2 goes out as 3.
  pvr_.SetRecTarget(static_cast<shell::TRecTarget>(std::clamp(s_.Int("RecordTarget"), 0, 2) + 1));
  // The video decoder choice: DxVA use (a DTV decoder setting only), the decoder, the renderer
  // kind. Without it the engine starts on its own defaults, which name no decoder it has.
  const DecoderChoice decoder = DecoderValues();
  ApplyDeinterlace(decoder);
  if (decoder.VideoDecoderIndex == decUnified) pvr_.SetDxva(decoder.UseDxva);
  pvr_.SetVideoDecoderIndex(decoder.VideoDecoderIndex);
  // NewerSystem() has the last word: the choice stays in the settings but is not passed on where
  // it returns false.
  pvr_.SetIsVMRRenderer(decoder.Vmr && NewerSystem());
}

// Returns whether a channel scan should start at once: nothing has been scanned yet and there is a
// tuner that can scan by itself. The AtShow values taken here are what Ok compares with and Cancel
// puts back, so this has to run before a control changes a setting.
bool TOptionCore::FormShow() {
  if (host_.setSignalMonitor) host_.setSignalMonitor(false);
  ReadCapabilities();
  auto it = s_.ints.find("AirSignal");
  Scan.SignalType = it == s_.ints.end() ? settings::kAir : std::clamp(it->second, 0, 2);
  signalAtShow_ = Scan.SignalType;
  ReadVideoStreamType();
  scannedAtShow_ = s_.Int("ChannelScanned");
  recordAtShow_ = s_.Str("RecordPath");
  pauseAtShow_ = s_.Str("PausePath");
  snapshotAtShow_ = s_.Str("SnapshotPath");
  storeAtShow_ = StoreValues();
  Pages.TakeCopies();
  decoderAtShow_ = DecoderValues();
  devicesAtShow_ = Devices;
  rolesAtShow_ = Roles;
  Scan.TakeCopies();
  // An empty working list is filled from the stored space. The copies are then taken a second
  // time, so that Cancel goes back to the filled list and not to the empty one.
  if (Scan.Rows().empty()) {
    Scan.ShowTuneSpaceChannels(Scan.SignalType);
    Scan.TakeCopies();
  }
  Scan.ClearScanFlags();
  return !IsChannelScanned(s_) && Caps.autoTune && Caps.tunerExists;
}

void TOptionCore::ChangeSignalType(int signalType) {
  if (Scan.ScanningNow()) return;
  // Clamped before the comparison, so that a 7 while signal 2 is current counts as no change.
  signalType = std::clamp(signalType, 0, 2);
  if (signalType == Scan.SignalType) return;
  // The working list still belongs to the old signal and is put away in that signal's space first.
  // After SignalType has changed it would land in the wrong space.
  main_.AssignTo(tables_.Space(Scan.SignalType));
  Scan.SignalType = signalType;
  Scan.ShowTuneSpaceChannels(signalType);
}

// Walks the channels in sort order 4 and takes the first that passes the test below. Sort and
// GetSortedSubChannel have to be given the same order. When no channel passes, the default channel
// and the tuned channel stay as they are.
void TOptionCore::SelectFirstStoredChannel() {
  main_.Sort(4);
  for (int i = 0; i < main_.GetSubChannelCount(); ++i) {
    shell::TSubChannel sub;
    if (!main_.GetSortedSubChannel(i, 4, sub)) break;
    if (!settings::IsDigitalChannel(sub.code) || (sub.serviceType != 2 && sub.serviceType != 17) || sub.scrambled)
      continue;
    // The space scanned keeps it as its last channel (the one the viewer starts on).
    auto& ts = s_.TuneSpaces[static_cast<size_t>(Scan.SignalType)];
    ts.DefaultChannel = sub.code;
    ts.DefaultProgramNumber = sub.programNumber;
    if (host_.tuneChannel) host_.tuneChannel(sub.code, sub.programNumber);
    return;
  }
}

// The sleep choice and the device settings are put into the settings object and the working
// channel list into its table before WriteRegistry runs, because that call is handed just the
// environment and the tables. A change put in after it would wait for the next save.
void TOptionCore::SaveInternals() {
  Sleep.Store(s_);
  if (Devices.size() > 1) {
    std::vector<std::string> names;
    // One name for each device, empty where the host gives none, so that both lists keep the same
    // positions.
    for (size_t i = 0; i < Devices.size(); ++i) names.push_back(host_.modelName ? host_.modelName(static_cast<int>(i)) : "");
    WriteDeviceSettings(Devices, names, s_);
  }
  main_.AssignTo(tables_.Space(Scan.SignalType));
  // The deinterlacing stored is that of the decoder in use.
  const DecoderChoice decoder = DecoderValues();
  env_.dxva_decoder = IsDxvaDecoder(decoder.VideoDecoderIndex, decoder.UseDxva);
  s_.WriteRegistry(env_, &tables_);
}

// Returns false only while a scan runs, and then nothing has been applied. The first channel is
// chosen before SaveInternals so that it is stored in the same pass. The store and decoder copies
// move on to the new values once they have been compared, so a second OK does not send them again.
bool TOptionCore::Ok() {
  if (Scan.ScanningNow()) return false;
  // A new main device takes effect through a restart by the tray.
  if (Devices.size() > 1) {
    const int runningMain = host_.mainDevice ? host_.mainDevice() : 0;
    const int runningPip = host_.pipDevice ? host_.pipDevice() : -1;
    // The last callback saves before it terminates, so that the restarted program finds the new
    // choice. When ConfirmMainDeviceChange returns true, none of the steps below run.
    RestartHost restart{host_.askYes, host_.restartByTray, host_.notice, [this] {
                          SaveInternals();
                          if (host_.terminate) host_.terminate();
                        }};
    if (ConfirmMainDeviceChange(Roles, runningMain, runningPip, restart)) return true;
  }
  // The first stored scan makes its first unscrambled digital TV programme the current one.
  settings::TPvrRegistry data(HKEY_CURRENT_USER, settings::kDataKey);
  // Read from the registry and not from s_, which may already carry the flag of a scan made during
  // this showing. The registry still has the state before it, as SaveInternals comes later.
  const bool storedBefore = data.ReadInteger("ChannelScanned", 0) != 0;
  const bool scanRan = Scan.ScanRan() || Scan.ScanDone();
  if (!storedBefore && s_.Int("ChannelScanned") != 0) SelectFirstStoredChannel();
  Sleep.Restart(SleepClockNow());
  ApplyFolders();
  const StoreChoice store = StoreValues();
  if (store.limitless != storeAtShow_.limitless || store.sizePerFile != storeAtShow_.sizePerFile)
    pvr_.SetRecMbytesPerFile(store.sizePerFile);
  if (store.pauseMinutes != storeAtShow_.pauseMinutes) pvr_.SetPauseBufferMinutes(store.pauseMinutes);
  storeAtShow_ = store;
  const DecoderChoice decoder = DecoderValues();
  const bool decoderChanged = decoder.VideoDecoderIndex != decoderAtShow_.VideoDecoderIndex ||
                              decoder.UseDxva != decoderAtShow_.UseDxva || decoder.Vmr != decoderAtShow_.Vmr;
  // Another decoder counts as changed deinterlacing too, because ApplyDeinterlace picks its value
  // by the kind of decoder.
  const bool deinterlaceChanged = decoderChanged || decoder.DigitalDeinterlace != decoderAtShow_.DigitalDeinterlace ||
                                  decoder.SoftDeinterlace != decoderAtShow_.SoftDeinterlace ||
                                  decoder.QuickMode != decoderAtShow_.QuickMode;
  decoderAtShow_ = decoder;
  SaveInternals();
  if (deinterlaceChanged) ApplyDeinterlace(decoder);
  if (decoderChanged) {
    // Renderer, DxVA use and decoder index all have to be in place before RecomposeVideo rebuilds
    // the video with them.
    pvr_.SetIsVMRRenderer(decoder.Vmr && NewerSystem());
    pvr_.SetDxva(decoder.UseDxva);
    if (pvr_.VideoDecoderIndex() != decoder.VideoDecoderIndex) pvr_.SetVideoDecoderIndex(decoder.VideoDecoderIndex);
    RecomposeVideo(decoder);
  }
  const std::vector<std::string> changed = Pages.ApplyChanged();
  if (Pages.EncodingChanged && Caps.hwEncoder) ApplyEncoding();
  if (!changed.empty() && host_.settingsChanged) host_.settingsChanged(changed);
  // Written only if it was read since the last OK; otherwise a filter that was never loaded would
  // replace the stored one.
  if (Scan.ProgramFilterRead) WriteProgramFilter(Scan.EncryptedPrograms);
  Scan.ProgramFilterRead = false;
  // Applying what changed.
  if (Scan.SignalType != signalAtShow_ && host_.setSignalType) host_.setSignalType(Scan.SignalType);
  // A changed list, changed rows or a scan that ran each mean that the viewer may still hold the
  // old channels.
  if ((Scan.ChListChanged || Scan.RowsChanged() || scanRan) && host_.channelsChanged) host_.channelsChanged();
  if (scanRan && host_.liveTv) host_.liveTv();
  SetShowVideoQuality(true);
  if (host_.setSignalMonitor) host_.setSignalMonitor(true);
  Scan.ClearScanFlags();
  Scan.TakeCopies();
  return true;
}

// Gives the host the number that belongs to the analog recording profile. A profile without a
// case, such as AVI or WMV, keeps -1 and leaves the host's display alone, and in digital mode
// nothing is sent.
void TOptionCore::SetShowVideoQuality(bool) {
  if (!host_.showMpegType || pvr_.IsDigitalMode()) return;
  int32_t quality = -1;
  switch (Pages.AnalogRecord().Profile) {
    case profVcd: quality = 0; break;
    case profMpeg1: quality = 4; break;
    case profSvcd: quality = 1; break;
    case profMpeg2: quality = 5; break;
    case profDvd: quality = 2; break;
    default: break;
  }
  if (quality >= 0) host_.showMpegType(quality);
}

void TOptionCore::Cancel() {
  // Asked before the scan is stopped, since afterwards ScanningNow no longer tells that one was
  // running.
  const bool scanRan = Scan.ScanningNow() || Scan.ScanRan() || Scan.ScanDone();
  // A scan still running could go on changing the lists that RestoreCopies puts back, so it ends
  // first.
  if (Scan.ScanningNow()) Scan.StopAutoScan(true, true);
  Scan.RestoreCopies();
  Scan.SignalType = signalAtShow_;
  s_.ints["AirSignal"] = signalAtShow_;
  s_.ints["ChannelScanned"] = scannedAtShow_;
  // SetStoreValues picks the range of the file size by Scan.SignalType, so the old signal has to
  // be back in place by now.
  SetStoreValues(storeAtShow_);
  SetDecoderValues(decoderAtShow_);
  Pages.Restore();
  Devices = devicesAtShow_;
  Roles = rolesAtShow_;
  if (scanRan && host_.liveTv) host_.liveTv();
  if (host_.setSignalMonitor) host_.setSignalMonitor(true);
  Scan.ClearScanFlags();
}

StoreChoice TOptionCore::StoreValues() const {
  StoreChoice c;
  c.recordPath = s_.Str("RecordPath");
  c.pausePath = s_.Str("PausePath");
  c.snapshotPath = s_.Str("SnapshotPath");
  c.limitless = s_.Int("LimitlessRec") != 0;
  // Passed on as stored; SetStoreValues is where the size is corrected.
  c.sizePerFile = s_.Int("RecSizePerFile");
  c.pauseMinutes = std::clamp(s_.Int("PauseMinutes"), 1, 1440);
  return c;
}

void TOptionCore::SetStoreValues(const StoreChoice& c) {
  s_.strings["RecordPath"] = c.recordPath;
  s_.strings["PausePath"] = c.pausePath;
  s_.strings["SnapshotPath"] = c.snapshotPath;
  s_.ints["LimitlessRec"] = c.limitless ? 1 : 0;
  const bool dmb = Caps.DmbOnly() || Scan.SignalType == settings::kDmb;
  s_.ints["RecSizePerFile"] = CorrectFileSize(c.sizePerFile, c.limitless, dmb);
  s_.ints["PauseMinutes"] = std::clamp(c.pauseMinutes, 1, 1440);
}

// Collects the decoder choice from the settings' fields and named values. The deinterlacing and
// quality values are forced into range and the decoder index is normalized here, so Ok can compare
// two results field by field.
DecoderChoice TOptionCore::DecoderValues() const {
  DecoderChoice c;
  c.VideoDecoderIndex = s_.Int("VideoDecoder");
  c.UseDxva = s_.Int("UseDxva") != 0;
  c.Vmr = s_.VmrRenderer;
  c.OuterDecoderName = s_.Str("OuterDecoderName");
  c.ExtVDecName = s_.Str("ExtVDecName");
  c.DigitalDeinterlace = std::clamp(s_.Int("DigitalDeinterlaceMode"), 0, 2);
  c.SoftDeinterlace = std::clamp(s_.SoftDeinterlace, 3, 6);
  c.QuickMode = std::clamp(s_.DecoderQuality, 0, 2);
  NormalizeDecoderIndex(c);
  return c;
}

// The counterpart of DecoderValues. The renderer, the software deinterlacing and the quality each
// live twice, as a field and as a named value, and have to be written together. The named software
// deinterlacing counts from 0: a field value of 5 is stored as 2.
void TOptionCore::SetDecoderValues(const DecoderChoice& choice) {
  DecoderChoice c = choice;
  NormalizeDecoderIndex(c);
  s_.ints["VideoDecoder"] = c.VideoDecoderIndex;
  s_.ints["UseDxva"] = c.UseDxva ? 1 : 0;
  s_.VmrRenderer = c.Vmr;
  s_.ints["VmrRenderer"] = c.Vmr ? 1 : 0;
  s_.strings["OuterDecoderName"] = c.OuterDecoderName;
  s_.strings["ExtVDecName"] = c.ExtVDecName;
  s_.ints["DigitalDeinterlaceMode"] = std::clamp(c.DigitalDeinterlace, 0, 2);
  s_.SoftDeinterlace = std::clamp(c.SoftDeinterlace, 3, 6);
  s_.ints["DigitalSoftDeinterlaceMode"] = s_.SoftDeinterlace - 3;
  s_.DecoderQuality = std::clamp(c.QuickMode, 0, 2);
  s_.ints["QuickMode"] = s_.DecoderQuality;
}

void TOptionCore::ApplyDeinterlace(const DecoderChoice& c) {
  if (IsDxvaDecoder(c.VideoDecoderIndex, c.UseDxva)) {
    pvr_.SetDigitalDeinterlace(static_cast<shell::TDeinterlace>(std::clamp(c.DigitalDeinterlace, 0, 2)));
    return;
  }
  pvr_.SetDigitalDeinterlace(static_cast<shell::TDeinterlace>(std::clamp(c.SoftDeinterlace, 3, 6)));
  pvr_.SetQualityOfFullSwDecoder(static_cast<shell::TDecoderQuality>(QualityItemOfQuickMode(c.QuickMode)));
}

void TOptionCore::ApplyPictureSettings() {
  pvr_.SetBrightness(s_.Int("Brightness"));
  pvr_.SetContrast(s_.Int("Contrast"));
  pvr_.SetHue(s_.Int("Hue"));
  pvr_.SetSaturation(s_.Int("Saturation"));
  pvr_.SetSharpness(s_.Int("Sharpness"));
  pvr_.SetGamma(s_.Int("Gamma"));
}

void TOptionCore::ApplyBindingSettings(shell::TPvr& b) const {
  b.SetAnalogDeinterlace(static_cast<shell::TAnalogDeinterlace>(std::clamp(s_.Int("AnalogWeaveMode"), 0, 2)));
  b.SetCaptureNativeMpeg(s_.Int("CaptureNativeMpeg") != 0);
  // The last argument is 0 for NTSC and 1 for every other TV format.
  if (Caps.swEncoder) ApplyAnalogRecordSettings(b, Pages.AnalogRecord(), b.TvFormat() == shell::formatNTSC ? 0 : 1);
}

void TOptionCore::ApplyPipPictureSettings(shell::TPvr& pip) const {
  pip.SetCropRect(s_.Int("CroppingLeft"), s_.Int("CroppingTop"), s_.Int("CroppingRight"), s_.Int("CroppingBottom"));
  pip.SetBrightness(s_.Int("Brightness"));
  pip.SetContrast(s_.Int("Contrast"));
  pip.SetHue(s_.Int("Hue"));
  pip.SetSaturation(s_.Int("Saturation"));
  pip.SetSharpness(s_.Int("Sharpness"));
}

// A device that is not in the list gives -1, which a caller can tell from the valid signal 0.
int TOptionCore::DeviceSignalType(int device) const {
  if (device < 0 || static_cast<size_t>(device) >= Devices.size()) return -1;
  return std::clamp(Devices[static_cast<size_t>(device)].AirSignal, 0, 2);
}

// Unlike DeviceSignalType, an unknown device gets the general setting here instead of -1. A
// negative stored index counts as 0.
int TOptionCore::DeviceMixerIndex(int device) const {
  if (device >= 0 && static_cast<size_t>(device) < Devices.size())
    return std::max(0, Devices[static_cast<size_t>(device)].AnalogAudioSource);
  return std::max(0, s_.Int("AnalogAudioSource"));
}

// The places in the two decoder lists are taken from the engine and not from the choice, so the
// window must have sent them (SendDecoderIndexes) before the rebuild.
void TOptionCore::RecomposeVideo(const DecoderChoice& c) {
  shell::TPvr::RecomposeRecord r;
  r.decoder = c.VideoDecoderIndex;
  r.filterIndex = pvr_.DshowFiltersInfoIndex();
  r.externalIndex = pvr_.ExtVDecListIndex;
  r.vmr = c.Vmr ? 1 : 0;
  r.dxva = c.UseDxva ? 1 : 0;
  pvr_.RecomposeVideo(r);
}

void TOptionCore::ReadVideoStreamType() {
  const int32_t type = static_cast<int32_t>(pvr_.VideoStreamType());
  // A type outside 0..3 leaves the last known one in place.
  if (type >= 0 && type <= 3) streamType_ = type;
}

// Changes the settings only; nothing here reaches the engine.
void TOptionCore::UseUnifiedDecoderOnVmr() {
  DecoderChoice c = DecoderValues();
  c.VideoDecoderIndex = decUnified;
  c.UseDxva = false;
  c.Vmr = true;
  SetDecoderValues(c);
}

// Follows the engine to a new kind of stream. Returns true only if the stored choice had to give
// way to the unified decoder, so that the window knows it has to show another choice; a type
// outside 0..3 changes nothing.
bool TOptionCore::OnVideoStreamType(int32_t type) {
  if (type < 0 || type > 3) return false;
  streamType_ = type;
  DecoderChoice c = DecoderValues();
  bool fellBack = false;
  if (type == 3) {
    // For type 3 the user's own H.264 decoder counts only when one is named and the engine's list
    // has entries. Otherwise the stream needs the unified decoder on VMR without DxVA, and a
    // choice that is already exactly that is no fallback.
    const bool userH264 = !c.ExtVDecName.empty() && !ReadNameListBlock(pvr_.ExtVDecListPtr()).names.empty();
    if (!userH264 && (c.VideoDecoderIndex != decUnified || c.UseDxva || !c.Vmr)) {
      UseUnifiedDecoderOnVmr();
      c = DecoderValues();
      fellBack = true;
    }
  }
  // The engine built its video for the new type before it reported it: a second rebuild only
  // for another decoder kind, so that an ordinary change of stream is rebuilt once.
  const bool otherKind = pvr_.VideoDecoderIndex() != c.VideoDecoderIndex;
  // otherKind had to be worked out before this point: once the index is set, the engine and the
  // choice agree.
  if (c.VideoDecoderIndex == decUnified) pvr_.SetDxva(c.UseDxva);
  pvr_.SetVideoDecoderIndex(c.VideoDecoderIndex);
  if (otherKind) {
    pvr_.SetIsVMRRenderer(c.Vmr && NewerSystem());
    RecomposeVideo(c);
  }
  return fellBack;
}

// The corrected values go into the settings as well as to the engine, so that both stay the same.
// Top and bottom may be cropped by up to 400, left and right by up to 600: a stored 450 becomes
// 400 for CroppingTop and stays 450 for CroppingLeft.
void TOptionCore::ReapplyAspectAndCrop() {
  int32_t aspect = std::clamp(s_.Int("AspectRatio"), 0, 5);
  if (aspect == shell::ratio4x3PanScan && !pvr_.HasPlay(shell::cap2PanAndScan)) aspect = shell::ratio4x3Fixed;
  s_.ints["AspectRatio"] = aspect;
  for (const auto& [name, top] : {std::pair{"CroppingTop", 400}, std::pair{"CroppingBottom", 400},
                                  std::pair{"CroppingLeft", 600}, std::pair{"CroppingRight", 600}})
    s_.ints[name] = std::clamp(s_.Int(name), 0, top);
  pvr_.SetAspectRatio(static_cast<uint8_t>(aspect));
  pvr_.SetCropRect(s_.Int("CroppingLeft"), s_.Int("CroppingTop"), s_.Int("CroppingRight"), s_.Int("CroppingBottom"));
}

void TOptionCore::RefreshDxvaDecoder() {
  shell::TPvr::RecomposeRecord r;
  r.mode = 1;
  pvr_.RecomposeVideo(r);
}

std::array<CodecCaps, 7> TOptionCore::ReadCodecCapabilities() {
  // The entries: codecs 0, 1 and 2, the unified decoder (codec 3) without and with DxVA
  // (sub-indexes 0 and 1), then codecs 4 and 5.
  static constexpr std::array<std::pair<int32_t, int32_t>, 7> kEntries = {
      {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {3, 1}, {4, 0}, {5, 0}}};
  std::array<CodecCaps, 7> caps;
  // Each result keeps the position of its entry, so users of the array can go by position: 3 is
  // the unified decoder without DxVA and 4 the same decoder with it.
  for (size_t i = 0; i < caps.size(); ++i)
    caps[i] = ToCodecCaps(pvr_.GetCodecCapabilities(kEntries[i].first, kEntries[i].second));
  return caps;
}

void TOptionCore::ApplyFolders() {
  const auto tell = [this](const std::string& text) {
    if (host_.timedMessage) host_.timedMessage(text, "VantraHDTV Info");
  };
  // Folders changed in the window are made when missing (a failure is reported).
  settings::Settings changed;
  // An unchanged folder goes in as an empty path, which ValidatePaths skips, so only new choices
  // are created or reported.
  for (const auto& [name, was] : {std::pair{"RecordPath", recordAtShow_}, std::pair{"PausePath", pauseAtShow_},
                                  std::pair{"SnapshotPath", snapshotAtShow_}})
    changed.strings[name] = s_.Str(name) != was ? s_.Str(name) : "";
  for (const auto& note : ValidatePaths(changed, Caps.timeShift, false)) tell(note);
  // Unfinished recordings follow a new record folder.
  if (!recordAtShow_.empty() && s_.Str("RecordPath") != recordAtShow_) {
    std::string why;
    // Comes after ValidatePaths, which makes the new folder, and before recordAtShow_ is replaced
    // below, since that still names the place to move from.
    MoveTempFiles(recordAtShow_, s_.Str("RecordPath"), &why);
    if (!why.empty()) tell("Unfinished recordings were not all moved: " + why);
  }
  // From here on these are the folders that a later OK compares with.
  recordAtShow_ = s_.Str("RecordPath");
  pauseAtShow_ = s_.Str("PausePath");
  snapshotAtShow_ = s_.Str("SnapshotPath");
}

void TOptionCore::ApplyEncoding() {
  const TEncodingSettings e = Pages.EncodingRecord();
  // A running live encoder is stopped and restarted by the main window with the new settings.
  const shell::TMotion m = pvr_.Motion();
  if (!pvr_.IsFilePlay() && m != shell::motionStop && host_.restartEncoder) {
    pvr_.Stop();
    host_.restartEncoder(e.Quality, e.EncodingResolution);
    return;
  }
  // Reached when the engine is stopped, plays a file or has no host that could restart its
  // encoder; the values can then go in directly.
  pvr_.SetMasterQuality(static_cast<shell::TQuality>(e.Quality));
  ApplyEncodingSettings(pvr_, e.Quality, e);
  pvr_.SetPauseBufferMinutes(std::clamp(s_.Int("PauseMinutes"), 1, 1440));
}

bool TOptionCore::SaveToFile(std::string* why) { return ExportSettings(ConfigFilePath(s_), why); }

// The present state is stored first, then the file is imported and everything is read again. If
// the import fails, Reapply is not run and the settings in memory stay as they are.
bool TOptionCore::LoadFromFile(std::string* why) {
  if (Scan.ScanningNow()) {
    if (why) *why = "a channel scan is running";
    return false;
  }
  Sleep.Restart(SleepClockNow());
  SaveInternals();
  if (!ImportSettings(ConfigFilePath(s_), why)) return false;
  Reapply();
  return true;
}

// The order is fixed: the registry is read first, the sleep timer and the signal take their values
// from the result, and ApplyToEngine comes after the signal because its file size rule depends on
// it.
void TOptionCore::Reapply() {
  // Everything read again, the channel tables included, and handed to the viewer.
  s_.ReloadChannelTables = true;
  s_.ReadRegistry(env_, &tables_);
  Sleep.Load(s_);
  Sleep.Restart(SleepClockNow());
  auto it = s_.ints.find("AirSignal");
  Scan.SignalType = it == s_.ints.end() ? settings::kAir : std::clamp(it->second, 0, 2);
  signalAtShow_ = Scan.SignalType;
  Scan.ShowTuneSpaceChannels(Scan.SignalType);
  Scan.TakeCopies();
  ApplyToEngine();
  SetShowVideoQuality(true);
  // Told last, when settings, channel list and engine agree again.
  if (host_.reloaded) host_.reloaded();
}

}  // namespace vantra::optionform

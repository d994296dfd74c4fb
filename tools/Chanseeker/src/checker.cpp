#include "chanseeker/checker.h"

#include <cstdio>

#include "api/pvr.h"
#include "registry/reg_key.h"
#include "settings/channel_codes.h"
#include "settings/countries.h"
#include "settings/pvr_registry.h"
#include "win/debug.h"

namespace vantra::chanseeker {
namespace {

constexpr const char* kListNames[4] = {"AtvAirChannels", "AtvCatvChannels", "DtvAirChannels", "DtvCatvChannels"};

constexpr const char* kErrorTexts[] = {
    "ERROR_NONE", "ERROR_OBJECT_ALREADY_CREATED", "ERROR_DIRECTSHOW", "ERROR_DEVICE", "ERROR_OUTOF_MEMORY",
    "ERROR_TARGET_FILE_NOT_FOUND", "ERROR_INVALID_PARAM", "ERROR_LUMACAST_NOT_FOUND", "ERROR_FUNCTION_CALL",
    "ERROR_OUTOF_SPACE", "ERROR_SCAN_CHANNEL_FAILED", "ERROR_CHANNEL_NOT_VALID", "ERROR_ETC",
    "ERROR_FILTER_CREATION_FAILED", "ERROR_INVALID_HWND", "ERROR_INTERFACE_CREATION_FAILED",
    "ERROR_FILTER_ADDITION_FAILED", "ERROR_GET_KS_PROPERTY", "ERROR_DECODER_RENDERING_FAILED",
    "ERROR_GRAPH_CREATION_FAILED", "ERROR_VIDEOWINDOW_CREATION_FAILED", "ERROR_MOTION_NOT_APPLICABLE",
    "ERROR_DIRECTSHOW_START", "ERROR_DIRECTSHOW_FAILED", "ERROR_DIRECTSHOW_CANNOT_RENDER",
    "ERROR_QUERY_FILTER_INTERFACE_FAILED", "ERROR_INIT_TIMEDELAY_FAILED", "ERROR_INIT_PROXY_FAILED",
    "ERROR_INIT_USBFILTER_FAILED", "ERROR_INIT_DUMP_FAILED", "ERROR_CONNECT_TO_TIMEDELAY_FAILED",
    "ERROR_CONNECT_PIN_TO_FILTER_FAILED", "ERROR_CANNOT_FIND_PIN", "ERROR_CANNOT_FIND_PIN_SUBTYPES",
    "ERROR_STREAM_NO_VSYNC", "ERROR_UNKNOWN_STREAM_ERROR", "ERROR_REG_VALUE_ACCESS_FAILED",
    "ERROR_REG_KEY_OPEN_FAILED", "ERROR_SOUNDCARD_NOT_FOUND", "ERROR_SOUNDCARD_ALREADY_USED",
    "ERROR_AUDIO_RENDERING_FAILED", "ERROR_CREATION_FAILED", "ERROR_LIB_NOT_FOUND",
    "ERROR_WINDVD_OR_POWERDVD_NOT_FOUND", "ERROR_WINDVD_NOT_FOUND", "ERROR_POWERDVD_NOT_FOUND"};
constexpr const char* kDetailedErrorTexts[] = {
    "DETAILED_ERROR: NONE", "DETAILED_ERROR: LIVE_GRAPH_NOT_FOUND", "DETAILED_ERROR: SOURCE_FILTER_NOT_FOUND",
    "DETAILED_ERROR: SOURCE_FILTER_OUTPIN_NOT_FOUND", "DETAILED_ERROR: SPLITTER_NOT_FOUND",
    "DETAILED_ERROR: SPLITTER_VIDEO_OUTPIN_NOT_FOUND", "DETAILED_ERROR: SPLITTER_AUDIO_OUTPIN_NOT_FOUND",
    "DETAILED_ERROR: VIDEO_DECODER_NOT_FOUND", "DETAILED_ERROR: AUDIO_DECODER_NOT_FOUND",
    "DETAILED_ERROR: SPLITTER2VIDEO_DECODER_CONNECTION_FAILED",
    "DETAILED_ERROR: SPLITTER2AUDIO_DECODER_CONNECTION_FAILED", "DETAILED_ERROR: AUTO_RENDERING_FAILED",
    "DETAILED_ERROR: DECODER_OUTPIN_NOT_FOUND", "DETAILED_ERROR: OVERLAY_MIXER_NOT_FOUND",
    "DETAILED_ERROR: OVERLAY_MIXER_CONNECTION_FAILED", "DETAILED_ERROR: FILE_GRAPH_NOT_FOUND",
    "DETAILED_ERROR: ASYNC_FILE_READER_NOT_FOUND"};
constexpr const char* kMotionTexts[] = {"Stopped", "Live Playing", "Paused", "Recording", "Playing+Recording",
                                        "File Playing"};

std::string MotionText(int32_t motion) {
  return motion >= 0 && motion < 6 ? kMotionTexts[motion] : "Unknown";
}

std::string ListOf(std::initializer_list<int> channels) {
  std::string s(kListChannels, '0');
  for (int c : channels) s[static_cast<size_t>(c)] = '1';
  return s;
}

}  // namespace

std::string DefaultList(ListKind kind) {
  if (kind == kAnalogAir || kind == kAnalogCable) return ListOf({6, 7, 9, 11, 19, 25, 27, 37, 41, 43});
  return ListOf({14, 15, 16, 17, 18, 29, 42, 48, 60, 61, 62, 63, 68});
}

std::optional<std::string> ParseList(std::string_view text) {
  std::string s(kListChannels, '0');
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '0' && text[i] != '1') return std::nullopt;
    if (i < kListChannels) s[i] = text[i];
  }
  return s;
}

std::string SnrText(int32_t snr) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d.%.1d", snr / 100, (snr % 100) / 10);
  return buf;
}

GaugeColor StrengthColor(int32_t strength) {
  if (strength <= 74) return GaugeColor::Red;
  if (strength >= 90) return GaugeColor::Blue;
  return GaugeColor::Lime;
}

std::string ErrorText(int32_t code, int32_t detailed) {
  if (code < 0 || code >= static_cast<int32_t>(std::size(kErrorTexts))) return "ERROR " + std::to_string(code);
  std::string text = kErrorTexts[code];
  if (code == 18 && detailed >= 0 && detailed < 17) text += std::string(" (") + kDetailedErrorTexts[detailed] + ")";
  return text;
}

std::string Text(int id) {
  switch (id) {
    case 50000: return "Scan CHs";
    case 50001: return "Stop Scan";
    case 50002: return "Check Signal Strength";
    case 50003: return "Stop Checking Strength";
    case 50004: return "No Signal";
    case 50005: return "Signal Found (Strength=";
    case 50006: return "End of Scan : Channels =";
    case 50010: return "Please run Chanseeker after terminating VantraHDTV.EXE";
    case 50020: return "VantraHD Signal Checker";
    case 50021: return "CH";
    case 50022: return "SIGNAL";
    case 50023: return "CATV";
    case 50024: return "AIR";
    case 50025: return "Scan CHs";
    case 50026: return "Default CHs";
    case 50027: return "Strength";
    default: return "";
  }
}

void SignalChecker::LoadSettings() {
  registry::RegIniFile ini(kSettingsKey);
  air = ini.ReadInteger(kSettingsSection, "IsAirSignal", 1) != 0;
  dtv_index_ = ini.ReadInteger(kSettingsSection, "DtvChannelIndex", 0);
  for (int k = 0; k < 4; ++k) {
    const auto kind = static_cast<ListKind>(k);
    const std::string stored = ini.ReadString(kSettingsSection, kListNames[k], DefaultList(kind));
    auto parsed = ParseList(stored);
    if (!parsed) OutputDebugStringA((std::string("Chanseeker: unusable list ") + kListNames[k] + ", default taken").c_str());
    lists[static_cast<size_t>(k)] = parsed ? *parsed : DefaultList(kind);
  }
  settings::TPvrRegistry reg(HKEY_CURRENT_USER, settings::kDataKey);
  reg.ReadString("Country", "Korea", country_name);
  country_code = settings::CountryNameToCode(country_name);
}

void SignalChecker::SaveSettings() {
  registry::RegIniFile ini(kSettingsKey);
  ini.WriteInteger(kSettingsSection, "IsAirSignal", air ? 1 : 0);
  ini.WriteInteger(kSettingsSection, "DtvChannelIndex", combo_index);
  for (int k = 0; k < 4; ++k) ini.WriteString(kSettingsSection, kListNames[k], lists[static_cast<size_t>(k)]);
}

bool SignalChecker::Create(HWND notify_window) {
  LoadSettings();
  pvr_.Oem = shell::oemUnspecified;
  pvr_.Activate();  // a missing library throws EDLLLoadError to the caller
  if (pvr_.ErrorCode() != 0) {
    ShowEngineError();
    return false;
  }
  pvr_.SetTvFormat(shell::formatATSC);
  pvr_.SetSource(shell::sourceTuner);
  pvr_.SetIsAirSignal(air);
  pvr_.SetCountryCode(country_code);
  if (notify_window) pvr_.SetNotifyWindow(notify_window);
  pvr_.OnScanEvent = [this](shell::TPvr&) { ScanEvent(); };
  pvr_.OnPvrEvent = [this](shell::TPvr&) { PvrEvent(); };
  pvr_.OnError = [this](shell::TPvr&) { ShowEngineError(); };
  if (pvr_.HasPlay(shell::cap2DvbT) || pvr_.HasPlay(shell::cap2DvbS)) {
    air = true;
    air_choice_enabled = false;
  }
  FillChannelCombo(air);
  if (dtv_index_ >= 0 && dtv_index_ < static_cast<int>(combo.size())) combo_index = dtv_index_;
  return true;
}

void SignalChecker::FillChannelCombo(bool on_air) {
  combo.clear();
  const std::string& list = lists[on_air ? kDigitalAir : kDigitalCable];
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i] == '1') combo.push_back(settings::RfChannelToLabel(static_cast<int>(i), country_code));
  combo_index = combo.empty() ? -1 : 0;
}

std::string SignalChecker::ComboText() const {
  return combo_index >= 0 && combo_index < static_cast<int>(combo.size()) ? combo[static_cast<size_t>(combo_index)]
                                                                         : std::string();
}

// The engine takes a channel's programme PIDs from its own tables, so none are forced here.
void SignalChecker::ChannelComboChange(int index) {
  if (index < 0 || index >= static_cast<int>(combo.size())) return;
  combo_index = index;
  pvr_.SetChannel(settings::LabelToRfChannel(ComboText(), country_code));
  runs = low_signals = 0;
}

void SignalChecker::ChUpDownClick(int position) {
  if (combo.empty()) return;
  const int n = static_cast<int>(combo.size());
  combo_index = ((position % n) + n) % n;  // selecting by code does not tune
}

void SignalChecker::SignalRadiosClick(bool on_air) {
  air = on_air;
  pvr_.SetIsAirSignal(air);
}

void SignalChecker::DefaultChButtonClick() {
  for (int k = 0; k < 4; ++k) lists[static_cast<size_t>(k)] = DefaultList(static_cast<ListKind>(k));
  FillChannelCombo(air);
}

void SignalChecker::PrepareScan(bool tune) {
  pvr_.SetTunerMode(shell::tmodeATSC);
  pvr_.SetScanModulations(air ? shell::vchmod8Vsb : shell::vchmodAll);
  if (tune && combo_index >= 0) ChannelComboChange(combo_index);
}

void SignalChecker::ScanChButtonClick() {
  PrepareScan(false);
  pvr_.SetScanNow(!pvr_.ScanNow());
  if (pvr_.ScanNow()) {
    combo.clear();
    combo_index = -1;
    scan_button = Text(50001);
    strength_enabled = default_enabled = false;
  } else {
    scan_button = Text(50000);
    strength_enabled = default_enabled = true;
  }
}

void SignalChecker::ShowStrength(int32_t strength) {
  gauge_color = StrengthColor(strength);
  gauge = strength;
}

void SignalChecker::ScanEvent() {
  if (pvr_.ScanEventCode() == shell::kScanChannelTried) {
    const std::string label = settings::RfChannelToLabel(pvr_.CurrentScanningChannel(), country_code);
    std::string text = label + " -> ";
    if (pvr_.IsChannelLocked()) {
      text += Text(50005) + std::to_string(pvr_.ScanSignalStrength()) + "%)";
      status_color = StatusColor::Aqua;
      ShowStrength(pvr_.ScanSignalStrength());
      combo.push_back(label);
      combo_index = static_cast<int>(combo.size()) - 1;
    } else {
      text += Text(50004);
      status_color = StatusColor::ButtonFace;
      ShowStrength(0);
    }
    status = text;
  } else if (pvr_.ScanEventCode() == shell::kScanFinished) {
    // The binding's marks: character i-1 is channel i (1 to 136); the list keeps 0 to 126.
    const std::string marks = pvr_.StationMarks(pvr_.StationSpace());
    std::string list(kListChannels, '0');
    for (size_t i = 1; i < kListChannels; ++i) list[i] = marks[i - 1] == '1' ? '1' : '0';
    const int kind = (pvr_.IsDTV() ? 2 : 0) + (pvr_.IsAirSignal() ? 0 : 1);
    lists[static_cast<size_t>(kind)] = list;
    status = Text(50006) + std::to_string(pvr_.FoundChannels());
    scan_button = Text(50000);
    FillChannelCombo(air);
    strength_enabled = default_enabled = true;
  }
}

void SignalChecker::StrengthButtonClick() {
  testing = !testing;
  runs = low_signals = 0;
  if (testing) {
    if (ComboText().empty()) {
      if (ShowMessage) ShowMessage("Channel is not selected or not found", "Error");
      testing = false;
    } else {
      timer_enabled = true;
      pvr_.SetTunerMode(shell::tmodeATSC);
      pvr_.CallHandler(pvr::PVR_BEGIN_SCAN, 0);
      pvr::PvrLockArgs a{0, settings::LabelToRfChannel(ComboText(), country_code), 0};
      pvr_.CallHandler(pvr::PVR_IS_CHANNEL_LOCKED, reinterpret_cast<intptr_t>(&a));
    }
  } else {
    timer_enabled = false;
    gauge = 0;
    pvr_.CallHandler(pvr::PVR_END_SCAN, 0);
  }
  strength_button = Text(testing ? 50003 : 50002);
  scan_enabled = default_enabled = !testing;
}

void SignalChecker::StatusTimerTimer() {
  const int32_t strength = pvr_.SignalStrength();
  snr = SnrText(pvr_.SignalSnrDecibel());
  ++runs;
  if (runs >= 3 && strength < 50) ++low_signals;
  char buf[64];
  std::snprintf(buf, sizeof buf, "  %d runs (Low signals=%d)", runs, low_signals);
  status = buf;
  ShowStrength(strength);
}

void SignalChecker::ShowEngineError() {
  const int32_t code = pvr_.ErrorCode();
  if (code == 0) {
    last_error.clear();
    return;
  }
  const std::string text = ErrorText(code, code == 18 ? pvr_.DetailedErrorCode() : 0);
  status = last_error = text;
  if (ShowMessage) ShowMessage("DLL Error happened! Refer to the status box for details", "Error");
}

void SignalChecker::PvrEvent() {
  switch (pvr_.PvrEventCode()) {
    case shell::kEvMotion: {
      const int32_t motion = static_cast<int32_t>(pvr_.Motion());
      status = MotionText(motion);
      if (motion == 5) status += pvr_.IsNonTrickableFile() ? " (MPEG1)" : " (MPEG2)";
      break;
    }
    case shell::kEvChannel:
      current_channel_ = pvr_.Channel();
      break;
    case shell::kEvRecordLimit:
      if (ShowMessage) ShowMessage("Recording maximum size overflows", "Error");
      status = "Exceeds maximum recording size";
      break;
    case shell::kEvDiskLow:
      pvr_.Stop();
      if (ShowMessage) ShowMessage("Out of disk space", "Error");
      status = "Out of disk space";
      break;
    case shell::kEvRate: {
      char buf[96];
      std::snprintf(buf, sizeof buf, "%s (%d)", MotionText(static_cast<int32_t>(pvr_.Motion())).c_str(), pvr_.Rate());
      status = buf;
      break;
    }
    default:
      break;
  }
}

}  // namespace vantra::chanseeker

#include "win/messages.h"
#include "win/named.h"

namespace vantra::chanseeker {

bool ClaimViewerMapping() {
  static HANDLE mapping = nullptr;  // kept for the life of the program
  if (mapping) return true;
  HANDLE h = CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1, kViewerMappingName);
  if (!h) return false;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    return false;
  }
  mapping = h;
  return true;
}

}  // namespace vantra::chanseeker

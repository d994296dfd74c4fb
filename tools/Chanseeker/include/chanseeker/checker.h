// Chanseeker's logic behind its one window: the per-signal channel lists kept in the
// registry, the channel choice by label, the channel scan and the once-a-second strength
// test through the viewer's engine binding, and the texts and colours the window shows. The
// window (or a test) reads the public state after each call and draws it.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "shell/pvr.h"

namespace vantra::chanseeker {

// The registry key (directly under HKEY_CURRENT_USER, used as an ini file) and its section.
inline constexpr const char* kSettingsKey = "OskaChanseeker";
inline constexpr const char* kSettingsSection = "Data";

// A channel list as text: character i is '1' when RF channel i belongs to it; channels 0 to
// 126 (127 characters).
constexpr size_t kListChannels = 127;
enum ListKind { kAnalogAir, kAnalogCable, kDigitalAir, kDigitalCable };
std::string DefaultList(ListKind kind);
// A list as stored by anyone: longer text is cut, any character but '1' counts as '0'. A
// text with characters other than '0' and '1' is refused (nullopt).
std::optional<std::string> ParseList(std::string_view text);

// "%d.%.1d" of snr / 100 and (snr mod 100) / 10: 2345 -> "23.4".
std::string SnrText(int32_t snr_hundredths);
enum class GaugeColor { Red, Lime, Blue };
GaugeColor StrengthColor(int32_t strength);
enum class StatusColor { ButtonFace, Aqua };
// The engine error's text, with the detail for code 18.
std::string ErrorText(int32_t code, int32_t detailed);

// The strings of the window's string table.
std::string Text(int id);

class SignalChecker {
 public:
  explicit SignalChecker(shell::TPvr& pvr) : pvr_(pvr) {}

  // FormCreate: lists and country from the registry, the binding activated and set up for
  // the digital tuner. False when the engine reported an error (shown through ShowMessage).
  bool Create(HWND notify_window);
  // FormDestroy: the signal choice, the selected index and the four lists stored.
  void SaveSettings();

  void FillChannelCombo(bool air);
  // The combo's selection changed (by the user): tune the channel of that label.
  void ChannelComboChange(int index);
  void ChUpDownClick(int position);
  void SignalRadiosClick(bool air);
  void DefaultChButtonClick();
  void ScanChButtonClick();
  void StrengthButtonClick();
  void StatusTimerTimer();

  // What the window shows.
  std::vector<std::string> combo;
  int combo_index = -1;
  std::string status;
  StatusColor status_color = StatusColor::ButtonFace;
  int32_t gauge = 0;
  GaugeColor gauge_color = GaugeColor::Red;
  std::string snr;
  std::string scan_button = Text(50000), strength_button = Text(50002);
  bool scan_enabled = true, strength_enabled = true, default_enabled = true;
  bool timer_enabled = false;
  bool air = true;
  bool air_choice_enabled = true;  // false on a DVB device: AIR only
  std::string country_name;
  int country_code = 0;
  std::string last_error;
  std::array<std::string, 4> lists;
  int runs = 0, low_signals = 0;
  bool testing = false;
  // Message boxes (text, caption).
  std::function<void(const std::string&, const std::string&)> ShowMessage;

 private:
  void LoadSettings();
  void ShowStrength(int32_t strength);
  void PrepareScan(bool tune);
  void ScanEvent();
  void PvrEvent();
  void ShowEngineError();
  std::string ComboText() const;

  shell::TPvr& pvr_;
  int dtv_index_ = 0;
  int current_channel_ = 0;
};

}  // namespace vantra::chanseeker

namespace vantra::chanseeker {
// Creates and keeps the one-byte mapping a running viewer holds; false when it already
// existed (the viewer, or another checker, runs): the checker must not start then.
bool ClaimViewerMapping();
}  // namespace vantra::chanseeker

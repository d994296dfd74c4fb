// The values of the General, Video, Audio, EPG and PIP pages: each is a stored integer setting
// with the range its control may give it. The page takes copies at each showing; OK hands the
// values that changed to the engine (or names them to the main window), Cancel puts the copies
// back and returns the engine from what the controls changed at once (picture, aspect ratio,
// audio input, attenuation, audio output, language, automatic audio).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "optionform/channel_scan.h"
#include "optionform/encoding_presets.h"
#include "settings/settings.h"
#include "shell/pvr.h"

namespace vantra::optionform {

struct PageSetting {
  const char* name;  // the stored value name
  int32_t min, max;
  bool live;  // its control acts on the engine at once
};
// Every page setting, in page order.
const std::vector<PageSetting>& PageSettings();
const PageSetting* FindPageSetting(std::string_view name);

// The PIP page's choices (held for the running viewer, not stored).
struct PipChoice {
  int position = shell::right_bottom;
  int size = shell::sizeNormal;
  bool operator==(const PipChoice&) const = default;
};

// The engine's digital audio output by the setting's value (0 stereo, 1 5.1, 2 and 3 S/PDIF),
// and back.
void SetEngineDigitalAudioOutput(shell::TPvr& pvr, int32_t value);
int32_t EngineDigitalAudioOutput(shell::TPvr& pvr);

class TPageValues {
 public:
  TPageValues(shell::TPvr& pvr, settings::Settings& s) : pvr_(pvr), s_(s) {}

  int32_t Value(std::string_view name) const;
  // Takes a control's value into the settings; a name that is no page setting or a value
  // outside its range is ignored (false).
  bool Set(std::string_view name, int32_t value);
  // A control that acts at once: the value is taken and handed to the engine.
  bool SetLive(std::string_view name, int32_t value);
  // A stored value no page control shows (list indexes the engine's lists bound).
  void SetStored(std::string_view name, int32_t value) { s_.ints[std::string(name)] = value; }
  // The picture page's Default buttons: the picture values 0, the crop values 20.
  void DefaultPicture();
  void DefaultCrop();

  // Showing: the copies. OK: what changed reaches the engine; the names of the changed values
  // that only the main window uses are returned. Cancel: the copies come back.
  void TakeCopies();
  std::vector<std::string> ApplyChanged();
  void Restore();

  // The main device's capabilities (kept current by the settings window).
  Capabilities Caps;

  // The encoding settings record of the Quality tab and the analog recording settings of the
  // Analog tab, as stored.
  TEncodingSettings EncodingRecord() const;
  void SetEncodingRecord(const TEncodingSettings& e);
  TAnalogRecordSettings AnalogRecord() const;
  static bool IsEncodingSetting(std::string_view name);
  // Hands the stored analog recording settings to the engine (software encoder).
  void ApplyAnalogRecord();
  // Set by the last ApplyChanged when the encoder's settings changed (the settings window
  // restarts or re-applies the encoder).
  bool EncodingChanged = false;

  PipChoice Pip;
  // Whether the engine shows picture-in-picture (the PIP page's groups follow it).
  bool PipActive();

 private:
  void ApplyOne(std::string_view name, int32_t v);

  shell::TPvr& pvr_;
  settings::Settings& s_;
  std::map<std::string, int32_t, std::less<>> copies_;
  std::set<std::string, std::less<>> touched_;  // live values handed to the engine since showing
  PipChoice pipAtShow_;
};

}  // namespace vantra::optionform

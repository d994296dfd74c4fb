// The on-screen settings menu's logic: a main column of six pages and a close entry, each page
// a ring of items with values stepped by Left and Right, driven by five keys (arrows and
// Enter). Picture, audio output, language, signal, broadcast type, up/down key and the scan act
// at once; the other choices are copied into the settings when the menu is left by its close
// entry. Plain class: the menu window and the tests drive it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "optionform/page_values.h"

namespace vantra::optionform {

class TAdvancedOptionMenu {
 public:
  enum Page { kVideo, kAudio, kChannel, kAnalog, kDisplay, kFile, kClose };
  enum KeyCode { kLeft = 37, kUp = 38, kRight = 39, kDown = 40, kEnter = 13 };
  // Items by page, in navigation order (from 1; 0 is the back-to-menu entry).
  enum VideoItem { kBrightness = 1, kContrast, kHue, kSaturation };
  enum AudioItem { kInnerCable = 1, kAnalogOutput, kAttenuation, kDigitalOutput, kSecondLanguage };
  enum ChannelItem { kSignal = 1, kTvType, kUpDownKey, kAutoScan };
  enum AnalogItem { kProfile = 1, kSize, kFrame, kQuality, kWmvList, kAviVideoList, kAviAudioList };
  enum DisplayItem { kAspect = 1, kRepeat, kNativeMpeg, kAdvancedOsd, kShowOsd, kSignalStrength };

  // What the menu needs to know of the device and the settings window.
  struct Context {
    bool has88x = false, wdmExtAudio = false, digitalOnly = false, xbarOrAnalogTuner = false;
    bool digitalTuner = false, analogTuner = false, dvb = false, honestechEncoder = false, vmr = false;
    int countryCode = 82, audioLanguages = 1;
    int broadcastTypeItem = 0;  // the settings window's broadcast type choice
    // Item counts of the settings window's lists the items follow.
    int broadcastTypes = 1, audioOutputs = 4, aspectRatios = 5, sizes = 3;
    int wmvProfiles = 0, aviVideo = 0, aviAudio = 0;
    // Their names, as the lists show them.
    std::vector<std::string> wmvNames, aviVideoNames, aviAudioNames;
    bool ntsc = true;
    std::vector<std::string> files;  // the recordings in the record folder
  };
  // What acts at once.
  struct Actions {
    std::function<void(bool air)> airSignal;
    std::function<void(int item)> broadcastType;
    std::function<void(bool start)> scan;  // start, or stop and return to live viewing
    std::function<bool()> scanning;
    std::function<void(const std::string& file)> play;
    std::function<void()> hide;
    // The choices were copied into the settings.
    std::function<void()> applied;
  };

  TAdvancedOptionMenu(TPageValues& values, Context context, Actions actions);

  // Showing: the items take the settings' values; the File page opens at once when asked.
  void Show(bool openFileList = false);
  void Key(int vk);
  // Leaves keeping the choices (refused while a scan runs: false).
  bool ApplyAndReturn();
  // Closing the window: an open page closes, nothing is copied.
  void Close();

  int CurrentPage() const { return page_; }
  bool PageOpen() const { return open_; }
  // The focused entry of the open page: 0 the back entry, else the item.
  int Focus() const { return focus_; }
  // The items of a page in navigation order (the Analog page's follow its profile).
  std::vector<int> Items(int page) const;
  int Value(int page, int item) const;
  bool Active(int page, int item) const;
  int SelectedFile() const { return file_; }
  bool Visible() const { return visible_; }
  // The analog recording size of a size value by TV standard (0..5); the AVI profile records
  // the largest size, as WMV does.
  static std::pair<int, int> RecordingSize(int sizeValue, bool ntsc);
  Context& Ctx() { return ctx_; }

 private:
  int Count(int page, int item) const;  // values an item has
  int Upper(int page, int item) const;  // its highest value
  void Step(bool forward);
  void Navigate(bool down);
  void ResetAnalogItems(bool fromKey, int profile);
  int ProfileRule(int profile, bool forward) const;
  void CopyChoicesToOptions();
  int& Val(int page, int item);

  TPageValues& values_;
  Context ctx_;
  Actions act_;
  int page_ = kClose;
  bool open_ = false, visible_ = false;
  int focus_ = 0;
  int file_ = -1;
  std::vector<int> vals_[6];
};

}  // namespace vantra::optionform

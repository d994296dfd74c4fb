/*
 * Keeps the state of an option menu worked by five keys: a column of seven entries, the items
 * inside an opened page, and a value for each item. Show loads the values from the settings; Key
 * turns Up and Down into Navigate, Left and Right into Step, and uses Enter to open a page, go
 * back or leave. Step changes the menu's own copy and sends some values on at once, while the rest
 * wait for ApplyAndReturn, which calls CopyChoicesToOptions. Close leaves without that copy.
 * focus_ 0 is the back entry, so items count from 1.
 */
#include "optionform/advanced_menu.h"

#include <algorithm>

#include "shell/display.h"

namespace vantra::optionform {

namespace {

const char* const kPictureNames[] = {"Brightness", "Contrast", "Hue", "Saturation"};
constexpr int kKnob = -1;  // an item moved as a knob, not through its values

// Only these profiles let the user pick a size. For the others ResetAnalogItems derives it and
// CopyChoicesToOptions stores 0.
bool SelectsSize(int profile) { return profile == profMpeg1 || profile == profMpeg2; }

}  // namespace

TAdvancedOptionMenu::TAdvancedOptionMenu(TPageValues& values, Context context, Actions actions)
    : values_(values), ctx_(std::move(context)), act_(std::move(actions)) {
  for (auto& v : vals_) v.assign(8, 0);
}

// The writable access clamps its indexes, so a bad one lands on an edge slot instead of outside
// the array: Val(6, 9) is page 5, item 7. Value, the read access, answers 0 for the same call.
int& TAdvancedOptionMenu::Val(int page, int item) {
  return vals_[std::clamp(page, 0, 5)][static_cast<size_t>(std::clamp(item, 0, 7))];
}

int TAdvancedOptionMenu::Value(int page, int item) const {
  if (page < 0 || page > 5 || item < 0 || item > 7) return 0;
  return vals_[page][static_cast<size_t>(item)];
}

// Entries 0..2 are the sizes offered as a choice, 3..5 the ones ResetAnalogItems derives from the
// other profiles. Value 4 gives 480x480 for NTSC and 480x576 otherwise.
std::pair<int, int> TAdvancedOptionMenu::RecordingSize(int sizeValue, bool ntsc) {
  static constexpr std::pair<int, int> kNtsc[] = {{320, 240}, {480, 480}, {640, 480}, {352, 240}, {480, 480}, {720, 480}};
  static constexpr std::pair<int, int> kOther[] = {{352, 288}, {480, 576}, {720, 576}, {352, 288}, {480, 576}, {720, 576}};
  const size_t i = static_cast<size_t>(std::clamp(sizeValue, 0, 5));
  return ntsc ? kNtsc[i] : kOther[i];
}

// The order is both the row order on screen and the order Navigate walks. On the analog page the
// set follows the current profile, so a step on the profile item can replace the rows below it.
std::vector<int> TAdvancedOptionMenu::Items(int page) const {
  switch (page) {
    case kVideo: return {kBrightness, kContrast, kHue, kSaturation};
    case kAudio: return {kInnerCable, kAnalogOutput, kAttenuation, kDigitalOutput, kSecondLanguage};
    case kChannel: return {kSignal, kTvType, kUpDownKey, kAutoScan};
    case kAnalog: {
      const int profile = Value(kAnalog, kProfile);
      if (profile == profWmv) return {kProfile, kWmvList};
      if (profile == profAvi) return {kProfile, kAviVideoList, kAviAudioList};
      return {kProfile, kSize, kFrame, kQuality};
    }
    case kDisplay: return {kAspect, kRepeat, kNativeMpeg, kAdvancedOsd, kShowOsd, kSignalStrength};
    default: return {};
  }
}

int TAdvancedOptionMenu::Count(int page, int item) const {
  if (page == kVideo || (page == kAudio && item == kAttenuation)) return kKnob;
  switch (page) {
    case kAudio: return item == kDigitalOutput ? 4 : 2;
    case kChannel: return item == kTvType || item == kUpDownKey ? 3 : 2;
    case kAnalog:
      switch (item) {
        case kProfile: return kProfiles;
        case kSize: return 6;
        case kFrame: case kQuality: return 5;
        case kWmvList: return ctx_.wmvProfiles;
        case kAviVideoList: return ctx_.aviVideo;
        default: return ctx_.aviAudio;
      }
    case kDisplay: return item == kAspect ? 5 : 2;
    default: return 0;
  }
}

// Gives the last index Step may reach before it wraps. An empty list gives -1, which Step takes as
// nothing to move; the knob items would give -2, but Step deals with them before it asks.
int TAdvancedOptionMenu::Upper(int page, int item) const {
  // Items that follow a list of the settings window end at its last item.
  if (page == kAudio && item == kDigitalOutput) return ctx_.audioOutputs - 1;
  if (page == kChannel && item == kTvType) return ctx_.broadcastTypes - 1;
  if (page == kAnalog && item == kSize) return ctx_.sizes - 1;
  if (page == kDisplay && item == kAspect) return ctx_.aspectRatios - 1;
  return Count(page, item) - 1;
}

// Tells whether Step may change an item. Inactive items stay in Items and can still take the
// focus. Some answers depend on other items of the menu: the analog output needs the inner cable
// item at 0, and size, frame and quality depend on the chosen profile.
bool TAdvancedOptionMenu::Active(int page, int item) const {
  const int profile = Value(kAnalog, kProfile);
  switch (page) {
    case kVideo: return !ctx_.vmr;
    case kAudio:
      switch (item) {
        case kInnerCable: return ctx_.has88x && !ctx_.wdmExtAudio && !ctx_.digitalOnly;
        case kAnalogOutput:
          return ctx_.has88x && !ctx_.digitalOnly && ctx_.countryCode != 1 && Value(kAudio, kInnerCable) == 0;
        case kAttenuation: return ctx_.xbarOrAnalogTuner;
        case kDigitalOutput: return ctx_.digitalTuner;
        default: return ctx_.digitalTuner && ctx_.audioLanguages > 1;
      }
    case kChannel:
      if (item == kSignal) return !ctx_.dvb;
      if (item == kTvType) return ctx_.broadcastTypes >= 2;
      return true;
    case kAnalog:
      if (!ctx_.xbarOrAnalogTuner) return false;
      if (item == kSize) return SelectsSize(profile);
      if (item == kFrame) return ctx_.ntsc && SelectsSize(profile);
      if (item == kQuality) return SelectsSize(profile) || profile == profDvd;
      return true;
    case kDisplay: return (item != kNativeMpeg && item != kSignalStrength) || ctx_.digitalTuner;
    default: return false;
  }
}

// The direction decides which of the two remaining profiles replaces an MPEG one: a step left from
// WMV comes out at AVI, and a step right that wraps to 0 comes out at WMV. Show passes true, so a
// stored MPEG profile becomes WMV.
int TAdvancedOptionMenu::ProfileRule(int profile, bool forward) const {
  // Without the encoder of the MPEG profiles only WMV and AVI are offered.
  if (!ctx_.honestechEncoder && profile >= 0 && profile <= profDvd) return forward ? profWmv : profAvi;
  return profile;
}

// Sets the profile and brings the items that hang on it into line. A profile reached by key starts
// from a default size, while Show keeps the stored one. Frame 3 reads as 29.97 and 2 as 25.00 in
// the form's texts, quality 2 as Normal.
void TAdvancedOptionMenu::ResetAnalogItems(bool fromKey, int profile) {
  Val(kAnalog, kProfile) = profile;
  const int stored = values_.Value("AnalogRecSize");
  int size = profile / 2 + 3;  // VCD 3, SVCD 4, DVD 5, WMV 5
  if (profile == profMpeg1) size = fromKey ? 0 : stored;
  else if (profile == profMpeg2) size = fromKey ? 2 : stored;
  else if (profile == profAvi) size = 5;  // AVI records the largest size, as WMV does
  Val(kAnalog, kSize) = std::clamp(size, 0, 5);
  Val(kAnalog, kFrame) = ctx_.ntsc ? 3 : 2;
  Val(kAnalog, kQuality) = 2;
}

void TAdvancedOptionMenu::Show(bool openFileList) {
  const bool first = !visible_ && page_ == kClose && !open_;
  visible_ = true;
  // The items take the settings' values.
  for (int i = 0; i < 4; ++i) Val(kVideo, i + 1) = values_.Value(kPictureNames[i]);
  // The item runs opposite to the setting: 0 means the 88x support is on, 1 means it is off or the
  // device has none. CopyChoicesToOptions turns it back.
  Val(kAudio, kInnerCable) = ctx_.has88x && values_.Value("Audio88xSupport") != 0 ? 0 : 1;
  Val(kAudio, kAnalogOutput) = std::clamp(values_.Value("AudioMultiSound"), 0, 1);
  Val(kAudio, kAttenuation) = std::clamp(values_.Value("AudioAttenuation"), -15, 15);
  Val(kAudio, kDigitalOutput) = std::clamp(values_.Value("DigitalAuidoOutput"), 0, 3);
  Val(kAudio, kSecondLanguage) = values_.Value("DigitalAudioLangauge") != 0 ? 1 : 0;
  Val(kChannel, kSignal) = values_.Value("AirSignal") == 1 ? 1 : 0;
  // With one kind of tuner the type is fixed, 0 for analog and 1 for digital. With both it follows
  // the settings window's list, where a negative index (nothing selected) becomes 0.
  Val(kChannel, kTvType) = !ctx_.digitalTuner ? 0 : ctx_.analogTuner ? std::max(0, ctx_.broadcastTypeItem) : 1;
  Val(kChannel, kUpDownKey) = std::clamp(values_.Value("UpDownKeyMode"), 0, 2);
  Val(kChannel, kAutoScan) = 0;
  ResetAnalogItems(false, ProfileRule(std::clamp(values_.Value("AnalogRecProfile"), 0, kProfiles - 1), true));
  Val(kAnalog, kWmvList) = values_.Value("AnalogRecWmvProfile");
  Val(kAnalog, kAviVideoList) = values_.Value("AnalogRecAviVideoCompressor");
  Val(kAnalog, kAviAudioList) = values_.Value("AnalogRecAviAudioCompressor");
  Val(kDisplay, kAspect) = std::clamp(values_.Value("AspectRatio"), 0, 5);
  Val(kDisplay, kRepeat) = values_.Value("FileRepeat") != 0;
  Val(kDisplay, kNativeMpeg) = ctx_.digitalTuner && values_.Value("CaptureNativeMpeg") != 0;
  Val(kDisplay, kAdvancedOsd) = values_.Value("AdvancedOSD") != 0;
  Val(kDisplay, kShowOsd) = values_.Value("ShowOSD") != 0;
  Val(kDisplay, kSignalStrength) = ctx_.digitalTuner && values_.Value("ShowSignalStrength") != 0;
  // The video beside the page column has a 4:3 place and the one beside an open page a 16:9 place,
  // so the live ratio changes with the menu state. The user's own ratio stays in the kAspect item
  // and is sent again on leaving.
  values_.SetLive("AspectRatio", shell::ratio4x3Fixed);
  if (openFileList) {
    page_ = kFile;
    open_ = true;
    values_.SetLive("AspectRatio", shell::ratio16x9Fixed);
    file_ = ctx_.files.empty() ? -1 : 0;
    // With files the focus goes straight into the list; an empty list leaves it on the back entry,
    // with file_ at -1.
    focus_ = ctx_.files.empty() ? 0 : 1;
  } else if (first) {
    page_ = kClose;
  }
}

void TAdvancedOptionMenu::Navigate(bool down) {
  if (!open_) {
    // Adding 6 modulo 7 is one step back without a negative remainder: from entry 0, Up gives 6.
    page_ = (page_ + (down ? 1 : 6)) % 7;
    return;
  }
  // The files and the back entry form a ring too, with file_ at -1 while the back entry has the
  // focus. With three files, Down from file 2 goes to the back entry, and Up from there returns to
  // file 2.
  if (page_ == kFile) {
    const int n = static_cast<int>(ctx_.files.size());
    if (focus_ == 0) {
      if (n == 0) return;
      focus_ = 1;
      file_ = down ? 0 : n - 1;
      return;
    }
    file_ += down ? 1 : -1;
    if (file_ < 0 || file_ >= n) {
      focus_ = 0;
      file_ = -1;
    }
    return;
  }
  // The page's items and the back entry form a ring.
  std::vector<int> ring{0};
  for (int i : Items(page_)) ring.push_back(i);
  auto it = std::find(ring.begin(), ring.end(), focus_);
  if (it == ring.end()) {
    focus_ = 0;
    return;
  }
  const int n = static_cast<int>(ring.size());
  const int at = static_cast<int>(it - ring.begin());
  focus_ = ring[static_cast<size_t>((at + (down ? 1 : n - 1)) % n)];
}

void TAdvancedOptionMenu::Step(bool forward) {
  if (!open_ || focus_ == 0 || page_ == kFile || !Active(page_, focus_)) return;
  // A reference into vals_, so every change below is at once the menu's value.
  int& v = Val(page_, focus_);
  if (page_ == kVideo) {
    v = std::clamp(v + (forward ? 1 : -1), -32, 32);
    values_.SetLive(kPictureNames[focus_ - 1], v);
    return;
  }
  if (page_ == kAudio && focus_ == kAttenuation) {
    // The keys move the attenuation within -15..0.
    if (forward && v < 0) ++v;
    else if (!forward && v > -15) --v;
    return;
  }
  if (page_ == kAnalog && focus_ >= kWmvList) {
    const int n = Count(page_, focus_);
    if (n <= 0) return;
    // A stored index that no longer fits the list restarts at its first entry instead of stepping
    // from a place that does not exist.
    v = v < 0 || v >= n ? 0 : (v + (forward ? 1 : n - 1)) % n;
    return;
  }
  const int m = Upper(page_, focus_);
  if (m < 0) return;
  v += forward ? 1 : -1;
  if (v > m) v = 0;
  if (v < 0) v = m;
  // Only these items act at once. The others, such as size or frame, wait for
  // CopyChoicesToOptions.
  switch (page_) {
    case kAudio:
      if (focus_ == kDigitalOutput) values_.SetLive("DigitalAuidoOutput", v);
      else if (focus_ == kSecondLanguage) values_.SetLive("DigitalAudioLangauge", v);
      break;
    case kChannel:
      if (focus_ == kSignal && act_.airSignal) act_.airSignal(v == 1);
      else if (focus_ == kTvType && act_.broadcastType) act_.broadcastType(v);
      else if (focus_ == kUpDownKey) values_.Set("UpDownKeyMode", v);
      else if (focus_ == kAutoScan) {
        // Signal and type are sent again before the scan call, so that it runs on the values the
        // page shows.
        if (act_.airSignal) act_.airSignal(Value(kChannel, kSignal) == 1);
        if (ctx_.digitalTuner && ctx_.analogTuner && act_.broadcastType) act_.broadcastType(Value(kChannel, kTvType));
        if (act_.scan) act_.scan(v == 1);
      }
      break;
    case kAnalog:
      if (focus_ == kProfile) ResetAnalogItems(true, ProfileRule(v, forward));
      break;
    default: break;
  }
}

void TAdvancedOptionMenu::Key(int vk) {
  switch (vk) {
    case kUp: Navigate(false); break;
    case kDown: Navigate(true); break;
    case kLeft: Step(false); break;
    case kRight: Step(true); break;
    case kEnter:
      if (open_) {
        if (page_ == kFile) {
          const bool any = !ctx_.files.empty();
          const int chosen = file_ >= 0 ? file_ : 0;
          // The state is cleared before the callbacks run, so a window close during hide finds the
          // menu no longer visible and does not call Close on top. This way out copies no choices
          // to the settings.
          open_ = false;
          focus_ = 0;
          visible_ = false;
          values_.SetLive("AspectRatio", Value(kDisplay, kAspect));
          if (act_.hide) act_.hide();
          if (any && act_.play) act_.play(ctx_.files[static_cast<size_t>(chosen)]);
        } else if (focus_ == 0) {
          open_ = false;
          values_.SetLive("AspectRatio", shell::ratio4x3Fixed);
        }
      } else if (page_ == kClose) {
        ApplyAndReturn();
      } else {
        open_ = true;
        focus_ = 0;
        values_.SetLive("AspectRatio", shell::ratio16x9Fixed);
      }
      break;
    default: break;
  }
}

// Refuses while a scan runs: it returns false, and the menu stays open with its choices uncopied.
bool TAdvancedOptionMenu::ApplyAndReturn() {
  if (act_.scanning && act_.scanning()) return false;
  open_ = false;
  focus_ = 0;
  visible_ = false;
  if (act_.hide) act_.hide();
  CopyChoicesToOptions();
  return true;
}

// Does not undo what Step has already sent live, such as the picture values; only the choices
// still waiting are dropped.
void TAdvancedOptionMenu::Close() {
  open_ = false;
  focus_ = 0;
  visible_ = false;
  values_.SetLive("AspectRatio", Value(kDisplay, kAspect));
  if (act_.hide) act_.hide();
}

void TAdvancedOptionMenu::CopyChoicesToOptions() {
  values_.Set("Audio88xSupport", Value(kAudio, kInnerCable) == 0 ? 1 : 0);
  values_.Set("AudioMultiSound", Value(kAudio, kAnalogOutput));
  values_.SetLive("AudioAttenuation", Value(kAudio, kAttenuation));
  if (ctx_.broadcastTypes >= 2 && act_.broadcastType) act_.broadcastType(Value(kChannel, kTvType));
  values_.Set("UpDownKeyMode", Value(kChannel, kUpDownKey));
  const int profile = Value(kAnalog, kProfile);
  values_.Set("AnalogRecProfile", profile);
  // Profiles with a derived size store 0, so the derived number never passes for a user's choice.
  values_.Set("AnalogRecSize", SelectsSize(profile) ? Value(kAnalog, kSize) : 0);
  values_.Set("AnalogRecFrame", Value(kAnalog, kFrame));
  values_.Set("AnalogRecQuality", Value(kAnalog, kQuality));
  values_.SetStored("AnalogRecWmvProfile", Value(kAnalog, kWmvList));
  values_.SetStored("AnalogRecAviVideoCompressor", Value(kAnalog, kAviVideoList));
  values_.SetStored("AnalogRecAviAudioCompressor", Value(kAnalog, kAviAudioList));
  // Comes after the last AnalogRec value is set, so that it applies the whole new group and not a
  // mix of old and new.
  values_.ApplyAnalogRecord();
  values_.SetLive("AspectRatio", Value(kDisplay, kAspect));
  values_.SetLive("FileRepeat", Value(kDisplay, kRepeat));
  values_.SetLive("CaptureNativeMpeg", Value(kDisplay, kNativeMpeg));
  values_.Set("AdvancedOSD", Value(kDisplay, kAdvancedOsd));
  values_.Set("ShowOSD", Value(kDisplay, kShowOsd));
  values_.Set("ShowSignalStrength", Value(kDisplay, kSignalStrength));
  if (act_.applied) act_.applied();
}

}  // namespace vantra::optionform

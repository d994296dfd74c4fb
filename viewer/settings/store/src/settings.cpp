/*
 * Loads the viewer's settings from the current user's registry key into memory and writes them
 * back. Plain numbers and texts sit in the maps ints and strings, keyed by their registry names;
 * the table kInts gives the numbers their defaults and limits, which ReadInts applies. Channels
 * are kept per tune space, in station slots and in the LockedSpace and Modulation strings. Access
 * to the user's key goes through a Group, which commits its transaction on leaving scope.
 * ReadRegistry runs the readers in an order that matters, since later ones use results of earlier
 * ones. WriteRegistry stores the settings first, then the station lists and channel tables.
 */
#include "settings/settings.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "registry/transaction.h"
#include "win/files.h"
#include "settings/channel_codes.h"
#include "settings/countries.h"
#include "settings/pvr_registry.h"

namespace vantra::settings {

namespace {

// How a stored number becomes the setting: as stored, its low 8 bits (enumerations and plain
// Booleans), true only when 1, or true when not 0.
enum class Kind { Raw, Low8, Eq1, Ne0 };
// ReadInts swaps this marker for the number already held in ints, so a caller can set a default
// that depends on the situation just before reading. The constructor turns it into 0, so the
// marker itself does not end up as a setting.
constexpr int32_t kCurrent = INT32_MIN;  // default: the value in memory

// The range applies to Raw and Low8 only; Apply returns from Eq1 and Ne0 before it gets there. The
// bounds are inclusive.
struct IntSpec {
  const char* name;
  int32_t def;
  Kind kind = Kind::Raw;
  int32_t lo = INT32_MIN, hi = INT32_MAX, repl = 0;  // outside lo..hi reads as repl
};

// Names must match the registry values letter for letter, odd spellings included, because they are
// also the keys of ints. A setting that is read through ReadInts needs a row here, or it is
// skipped without notice.
const IntSpec kInts[] = {
    {"AutoNamed", 1, Kind::Low8},
    // General
    {"AirSignal", 1, Kind::Low8},
    {"MainInputSource", 3, Kind::Low8, INT32_MIN, 4, 3},
    {"VideoCapture", 0, Kind::Low8},
    {"IsFullScreen", 0, Kind::Low8},
    {"AlwaysOnTop", 0, Kind::Low8},
    {"SkinInfo", 0, Kind::Raw},
    {"SleepMode", 1, Kind::Raw},
    {"SleepTime", 0, Kind::Raw},
    {"SubTitleDelay", 0},
    {"VideoFormat", kCurrent, Kind::Low8},
    {"IsCtrlShow", 1, Kind::Low8},
    {"IsCHListShow", 0, Kind::Low8},
    {"SubchannelRecord", 0, Kind::Low8},
    {"CtrlHideMotion", 1, Kind::Low8},
    {"AudioAutoControl", 0, Kind::Low8},
    {"IsMagnaitcMainController", 1, Kind::Low8},
    // Window
    {"VideoWindowLeft", -1},
    {"VideoWindowTop", -1},
    {"VideoWindowWidth", 960},
    {"VideoWindowHeight", 540},
    {"WindowLeft", -1},
    {"WindowTop", -1},
    {"CroppingTop", 20},
    {"CroppingBottom", 20},
    {"CroppingLeft", 20},
    {"CroppingRight", 20},
    // Encoding
    {"IsMPEG1", 0, Kind::Low8},
    {"Quality", 6, Kind::Low8, 0, 8, 6},
    {"EncodingResolution", 0, Kind::Low8},
    {"EncodingMode", 0, Kind::Low8},
    {"VideoKbps", 4000},
    {"VideoVariance", 0},
    {"AudioKbps", 10, Kind::Low8},
    {"AudioSamplingRate", 1, Kind::Low8},
    {"AudioGain", 0},
    // Recording
    {"ReplaySeconds", 10},
    {"PauseMinutes", 30},
    {"RecSizePerFile", kCurrent},
    {"EnableDeleteDialog", 1, Kind::Eq1},
    {"LimitlessRec", 1, Kind::Eq1},
    {"CaptureNativeMpeg", 0, Kind::Eq1},
    {"DirectRecord", 0, Kind::Eq1},
    // Picture
    {"Volume", 8, Kind::Raw, 1, INT32_MAX, 8},
    {"Brightness", 0, Kind::Raw, -32, 32, 0},
    {"Contrast", 0, Kind::Raw, -32, 32, 0},
    {"Hue", 0, Kind::Raw, -32, 32, 0},
    {"Saturation", 0, Kind::Raw, -32, 32, 0},
    {"Sharpness", 0, Kind::Raw, -8, 8, 0},
    {"Gamma", 0, Kind::Raw, -32, 32, 0},
    {"AspectRatio", 0, Kind::Low8},
    {"DigitalDeinterlaceMode", 2, Kind::Low8},
    {"AnalogWeaveMode", 1, Kind::Low8},
    {"DigitalSoftDeinterlaceMode", 0, Kind::Raw, 0, 3, 0},
    {"QuickMode", 1, Kind::Raw, 0, 2, 1},
    // Tune spaces
    {"ChannelScanned", 0, Kind::Ne0},
    {"High256QamRfLevel", 0, Kind::Ne0},
    {"UpDownKeyMode", 0, Kind::Low8},
    {"UseMouseWheel", 1, Kind::Ne0},
    // Display
    {"EnableInternet", 0, Kind::Eq1},
    {"UseStreamingEpg", 1, Kind::Eq1},
    {"FileRepeat", 0, Kind::Eq1},
    {"FullscreenRefresh", 0, Kind::Eq1},
    {"VmrRenderer", 0, Kind::Eq1},
    {"ShowAsHMS", 1, Kind::Eq1},
    {"TaskPriority", 5},
    {"ShowAutoOvelay", 1, Kind::Eq1},
    {"ShowAutoChList", 0, Kind::Eq1},
    {"ShowOSD", 1, Kind::Eq1},
    {"ShowSignalStrength", 1, Kind::Eq1},
    {"AdvancedOSD", 1, Kind::Eq1},
    {"RemoteOSD", 0, Kind::Eq1},
    {"PreviewOnly", 0, Kind::Eq1},
    // Cut
    {"CutWindowLeft", -1},
    {"CutWindowTop", -1},
    // Decoder
    {"UseDxva", 1, Kind::Eq1},
    {"VideoDecoder", 0},
    // Snapshot, OSD, record target
    {"SnapshotFormat", 2, Kind::Low8},
    {"OSDDisplayPos", 0, Kind::Low8},
    {"ResizeBorder", 0, Kind::Eq1},
    {"OSDChannelColor", 65280},
    {"OSDStationColor", 7012339},
    {"RecordTarget", 0, Kind::Low8},
    // Analog recording
    {"AnalogRecProfile", 5},
    {"AnalogRecFrame", kCurrent},
    {"AnalogRecSize", 2},
    {"AnalogRecBitrate", 2500},
    {"AnalogRecSpeed", 0},
    {"AnalogRecQuality", 2},
    {"AnalogRecAudioLevel", 100},
    {"AnalogRecAudioBitrate", 5, Kind::Raw, 0, 7, 5},
    {"AnalogRecWmvProfile", kCurrent},
    {"AnalogRecAviVideoCompressor", kCurrent},
    {"AnalogRecAviAudioCompressor", kCurrent},
    // Audio
    {"AnalogAudioSource", 0},
    {"DigitalAuidoOutput", 0, Kind::Low8},
    {"DigitalAudioLangauge", 0, Kind::Low8},
    {"AudioAttenuation", 0},
    {"Audio88xSupport", 1, Kind::Eq1},
    {"AudioMultiSound", 0, Kind::Low8, 0, 4, 0},
    {"AudioMultiLanguage", 2, Kind::Low8, 2, 4, 2},
    {"AudioDirectSound", 1, Kind::Low8},
    {"AudioSoundMute", 1, Kind::Low8},
    // Guide
    {"ReservationCheckInterval", 90},
};

// These defaults only fill the map in the constructor; the readers pass their own fallback to
// ReadString, so a changed default has to be changed in both places. A name's presence in this map
// also makes WriteRegistry store it as text.
struct StrSpec {
  const char* name;
  const char* def;
};
const StrSpec kStrings[] = {
    {"SetupDir", ""},      {"PausePath", ""},   {"RecordPath", ""},
    {"CutOutputPath", ""}, {"CutPrefix", ""},   {"OuterDecoderName", "Oska DTV Video Decoder"},
    {"ExtVDecName", ""},   {"SnapshotPath", ""}, {"SnapshotName", "snapshot"},
    {"LinkURL", "http://www.velmo.example/"},   {"LastEpgDate", "2003-01-01"},
};

const IntSpec* FindInt(std::string_view name) {
  for (const auto& s : kInts)
    if (name == s.name) return &s;
  return nullptr;
}

// Masking comes before the range test, so the limits are compared with the low byte. For Quality
// (0..8, else 6) a stored 265 becomes 9 after the mask, is above 8 and reads as 6. A negative Low8
// number turns positive the same way: -1 becomes 255.
int32_t Apply(const IntSpec& s, int32_t v) {
  switch (s.kind) {
    case Kind::Low8:
      v &= 0xFF;
      break;
    case Kind::Eq1:
      return v == 1 ? 1 : 0;
    case Kind::Ne0:
      return v != 0 ? 1 : 0;
    case Kind::Raw:
      break;
  }
  return (v < s.lo || v > s.hi) ? s.repl : v;
}

// Station slot k (1..272) is character k of the LockedSpace and Modulation strings, counted
// from 1 as the stored format counts them.
size_t Pos(int slot) { return static_cast<size_t>(slot - 1); }

// The arrays are indexed by space number, so their order has to agree with kCatv, kAir and kDmb.
// The texts form part of stored value names; changing one would cut the program off from data
// saved earlier. The guide prefixes have no third entry, which is why kDmb is left out wherever
// they are used.
const char* kPrefix[3] = {"Catv", "Air", "DMB"};
const char* kRfPrefix[3] = {"CatvRf", "AirRF", "DMBRf"};
const char* kEpgPrefix[2] = {"CatvEpgCh", "AirEpgCh"};

// Pads the number to three digits: "CatvRf", 7 and "SubChannels" give "CatvRf007SubChannels".
// Output longer than 63 characters is cut off.
std::string Fmt3(const char* prefix, int n, const char* suffix = "") {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%03d%s", prefix, n, suffix);
  return buf;
}

std::string Trim(std::string s) {
  // The unsigned parameter keeps bytes from 0x80 up out of the test. As signed chars they would be
  // negative, count as <= ' ' and be trimmed from names in non-ASCII text.
  auto sp = [](unsigned char c) { return c <= ' '; };
  while (!s.empty() && sp(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && sp(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// A drive root of the stored Windows form ("C:\", "D:") or the file-system root.
bool IsDriveRoot(const std::string& p) {
  if (p == "/") return true;
  return (p.size() == 2 || (p.size() == 3 && (p[2] == '\\' || p[2] == '/'))) &&
         std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':';
}

// An empty data_folder means the folder is placed below win::vantra_home().
std::string Under(const SettingsEnvironment& env, const char* sub) {
  const std::filesystem::path base = env.data_folder.empty() ? win::vantra_home() : std::filesystem::path(env.data_folder);
  return (base / sub).string();
}

TDtvModulation ModulationFromStored(int32_t v, TDtvModulation fallback) {
  switch (v) {
    case 0:
      return vchmod8Vsb;
    case 1:
      return vchmod64QAM;
    case 2:
      return vchmod256QAM;
    case 3:
      return vchmodAll;
    default:
      return fallback;  // no such stored value: the space's default
  }
}
// Reverses ModulationFromStored for the four known modes; any other mode is stored as 0 and so
// comes back as vchmod8Vsb.
int32_t ModulationToStored(TDtvModulation m) {
  switch (m) {
    case vchmod64QAM:
      return 1;
    case vchmod256QAM:
      return 2;
    case vchmodAll:
      return 3;
    default:
      return 0;
  }
}

// One group: its registry key and a transaction around it.
struct Group {
  // tx is declared before r so that it is constructed first and destroyed last.
  registry::RegTransaction tx;
  TPvrRegistry r{HKEY_CURRENT_USER, kDataKey};
  // The destructor body runs before the members are destroyed, so the commit happens while the key
  // object still exists. It also runs on early returns, so a method that leaves halfway still
  // commits what it has done. Methods that call another Group user close their own scope first.
  ~Group() { tx.Commit(); }
};

}  // namespace

// The index is not checked; space must be 0, 1 or 2.
const char* SpacePrefix(int space) { return kPrefix[space]; }

// Gives every table name an entry, so the maps are filled before any registry read. Settings with
// a kCurrent default start at 0.
Settings::Settings() {
  for (const auto& s : kInts) ints[s.name] = s.def == kCurrent ? 0 : s.def;
  for (const auto& s : kStrings) strings[s.name] = s.def;
  for (int sp = 0; sp < 3; ++sp) ResetStations(sp);
}

// Uses find rather than operator[] so that asking for an unknown name gives 0 without adding an
// entry, which also lets the method be const.
int32_t Settings::Int(std::string_view name) const {
  auto it = ints.find(name);
  return it == ints.end() ? 0 : it->second;
}
// An unknown name yields a reference to a static empty string, so the result never refers to a
// temporary.
const std::string& Settings::Str(std::string_view name) const {
  static const std::string empty;
  auto it = strings.find(name);
  return it == strings.end() ? empty : it->second;
}

// Builds the 272-character string used when no LockedSpace is stored: '1' marks an analog channel,
// '0' an unused slot. Channel 6 on air sets character index 5. The preset channels are left out
// for DVB countries and in DMB mode, so IsDvb and dmb_only_ must be set before ReadTuneSpaces
// calls this.
std::string Settings::DefaultLockedSpace(int space) const {
  std::string s(272, '0');
  if (!IsDvb && !dmb_only_) {
    static const int air[] = {6, 7, 9, 11, 13, 25, 27, 37, 41, 43};
    static const int catv[] = {6, 7, 9, 11, 13};
    if (space == kAir)
      for (int k : air) s[Pos(k)] = '1';
    if (space == kCatv)
      for (int k : catv) s[Pos(k)] = '1';
  }
  return s;
}

void Settings::ResetStations(int space) {
  auto& ts = TuneSpaces[static_cast<size_t>(space)];
  for (int k = 0; k < kStationSlots; ++k) {
    auto& st = ts.Stations[static_cast<size_t>(k)];
    st = TTunedStation{};
    // Slots up to 136 are analog and carry their own index; the digital ones above start again
    // from 1, so slot 145 gets channel 9.
    st.code = st.number = k <= 136 ? k : k - 136;
  }
}

// Changes memory only. A later read takes the default of a missing value from kInts and not from
// here, so these numbers must be written before the next read to survive it: Quality is set to 2
// here but would read as 6 if the registry had no value. It is also the place where dmb_only_ is
// set, on which DefaultLockedSpace depends.
void Settings::SetDefaults(const SettingsEnvironment& env) {
  dmb_only_ = env.dmb_mode;
  ints["MainInputSource"] = 3;
  ints["VideoCapture"] = 0;
  ints["VideoFormat"] = 0;
  ints["IsFullScreen"] = 0;
  ints["IsCtrlShow"] = 1;
  ints["IsCHListShow"] = 0;
  ints["ReplaySeconds"] = 10;
  ints["PauseMinutes"] = 30;
  strings["RecordPath"] = Under(env, "down");
  strings["PausePath"] = Under(env, "TimeShift");
  ints["EnableDeleteDialog"] = 1;
  ints["AirSignal"] = 1;
  TuneSpaces[kAir].DefaultChannel = 9;
  ints["EnableInternet"] = 0;
  // The factory encoding record (quality DVD, full D1, VBR with 40 % variance).
  ints["Quality"] = 2;
  ints["EncodingResolution"] = 0;
  ints["VideoKbps"] = 5000;
  ints["EncodingMode"] = 1;
  ints["VideoVariance"] = 40;
  ints["AudioKbps"] = 10;
  ints["AudioSamplingRate"] = 1;
  strings["SnapshotPath"] = Under(env, "down");
  strings["SnapshotName"] = "snapshot";
  ints["SnapshotFormat"] = 2;
}

void Settings::ReadInts(TPvrRegistry& r, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const IntSpec* s = FindInt(n);
    // A name without a table row is passed over and leaves ints as it was.
    if (!s) continue;
    int32_t def = s->def == kCurrent ? ints[n] : s->def;
    // A missing value gets the default directly, without Apply. A value that exists but has the
    // wrong size also gives the default, through the fallback of ReadInteger, and that result does
    // pass through Apply.
    if (!r.ValueExists(n)) {
      ints[n] = def;
      continue;
    }
    ints[n] = Apply(*s, r.ReadInteger(n, def));
  }
}

// Takes the country from the user's key or, if it has none, from the machine-wide key, with
// "Korea" as the last resort. ReadRegistry does not call this. CountryCode and IsDvb are derived
// from Country and have to be recomputed whenever it changes.
void Settings::ReadCountry() {
  Group g;
  if (!g.r.opened()) return;
  if (g.r.ValueExists("Country")) {
    Country = g.r.ReadString("Country", "Korea");
  } else {
    TPvrRegistry legacy(HKEY_LOCAL_MACHINE, "\\Software\\Velmo\\VantraHDTV");
    Country = legacy.ReadString("Country", "Korea");
  }
  CountryCode = CountryNameToCode(Country);
  IsDvb = IsDvbCountry(CountryCode);
  VistaConfig = g.r.ReadString("VistaConfig", "");
}

void Settings::ReadAutoNamed() {
  Group g;
  if (g.r.opened()) ReadInts(g.r, {"AutoNamed"});
}

void Settings::ReadGeneralSettings(const SettingsEnvironment& env) {
  Group g;
  if (!g.r.opened()) return;
  // VideoFormat has a kCurrent default, so this is the number ReadInts falls back to below when
  // none is stored. It uses IsDvb as it stands on entry, before the country is read again.
  ints["VideoFormat"] = IsDvb ? 1 : 0;
  ReadInts(g.r, {"AirSignal", "MainInputSource", "VideoCapture", "IsFullScreen", "AlwaysOnTop", "SkinInfo",
                 "SleepMode", "SleepTime"});
  strings["SetupDir"] = g.r.ReadString("SetupDir", "");
  ReadInts(g.r, {"SubTitleDelay"});
  // With no stored country the one in memory stays, for instance the one ReadCountry found in the
  // machine-wide key.
  if (g.r.ValueExists("Country")) Country = g.r.ReadString("Country", "Korea");
  CountryCode = CountryNameToCode(Country);
  IsDvb = IsDvbCountry(CountryCode);
  // Normalises the spelling after the code lookup, which therefore sees the stored text: "KOREA"
  // becomes "Korea". The test for empty is needed because Country[0] is written.
  if (!Country.empty()) {
    for (char& c : Country) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Country[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(Country[0])));
  }
  ReadInts(g.r, {"VideoFormat", "IsCtrlShow", "IsCHListShow", "SubchannelRecord", "CtrlHideMotion",
                 "AudioAutoControl", "IsMagnaitcMainController"});
  // Although this is a reader, it records the current device's ID and the device count in the
  // registry.
  g.r.WriteInteger("DeviceMainUID", env.main_uid);
  g.r.WriteInteger("DeviceCount", env.device_count);
}

void Settings::ReadWindowSettings(const SettingsEnvironment& env) {
  {
    // The inner scope ends the transaction before PlaceWindows, which works on memory alone.
    Group g;
    if (!g.r.opened()) return;
    ReadInts(g.r, {"VideoWindowLeft", "VideoWindowTop", "VideoWindowWidth", "VideoWindowHeight", "WindowLeft",
                   "WindowTop", "CroppingTop", "CroppingBottom", "CroppingLeft", "CroppingRight"});
  }
  PlaceWindows(env);
}

// Brings saved window positions back onto the screen after the monitor layout or resolution has
// changed. The video window is settled first because the controller's fallback position is
// computed from it. Nothing is written to the registry here.
void Settings::PlaceWindows(const SettingsEnvironment& env) {
  int32_t& vl = ints["VideoWindowLeft"];
  int32_t& vt = ints["VideoWindowTop"];
  const int32_t vw = ints["VideoWindowWidth"], vh = ints["VideoWindowHeight"];
  int32_t& wl = ints["WindowLeft"];
  int32_t& wt = ints["WindowTop"];
  // Right and bottom edges do not belong to the monitor. A window that exactly fills a 1920-wide
  // monitor has its far corner at x = 1920 and so fails this test; the checks below still leave it
  // in place, since 0 + 1920 is not greater than 1920.
  auto inside = [](const Rect& m, int64_t x, int64_t y) {
    return x >= m.left && x < m.right && y >= m.top && y < m.bottom;
  };
  // If one monitor holds both the top left and the bottom right corner, all positions are kept,
  // those of the controller included. The sums are done in 64 bits because stored coordinates can
  // be any 32-bit number and could overflow.
  for (auto m = env.monitors.rbegin(); m != env.monitors.rend(); ++m)
    if (inside(*m, vl, vt) && inside(*m, int64_t{vl} + vw, int64_t{vt} + vh)) return;
  const int64_t old_right = int64_t{vl} + vw, old_bottom = int64_t{vt} + vh;
  bool moved = false;
  // Each axis is centred on its own, and only when it does not fit. With a 1920-wide screen, left
  // -1 and width 960, the new left is (1920 - 960) / 2 = 480.
  if (vl < 0 || int64_t{vl} + vw > env.screen_width) {
    vl = (env.screen_width - vw) / 2;
    moved = true;
  }
  if (vt < 0 || int64_t{vt} + vh > env.screen_height) {
    vt = (env.screen_height - vh) / 2;
    moved = true;
  }
  // -1 marks the controller as unplaced, so that both tests below give it a new position instead
  // of leaving it over the picture.
  if (wl >= vl && wl < old_right && wt >= vt && wt < old_bottom) wl = wt = -1;
  // Centres the controller on the video window: left 480, width 960 and a controller 400 wide give
  // 480 + 480 - 200 = 760. This also happens whenever the video window was moved, so the two stay
  // together.
  if (moved || wl < 0 || int64_t{wl} + env.controller_width > env.screen_width)
    wl = std::abs(vl + vw / 2 - env.controller_width / 2);
  // The fallback is 24 pixels below the video window: top 270 and height 540 give 834.
  if (wt < 0 || int64_t{wt} + env.controller_height > env.screen_height) wt = vt + vh + 24;
}

void Settings::ReadEncodingSettings() {
  Group g;
  if (!g.r.opened()) return;
  ReadInts(g.r, {"IsMPEG1", "Quality", "EncodingResolution", "EncodingMode", "VideoKbps", "VideoVariance",
                 "AudioKbps", "AudioSamplingRate", "AudioGain"});
}

void Settings::ReadRecordingSettings(const SettingsEnvironment& env) {
  Group g;
  if (!g.r.opened()) return;
  ReadInts(g.r, {"ReplaySeconds", "PauseMinutes"});
  std::string pause = g.r.ReadString("PausePath", "");
  // A bare drive root counts as not set, so the pause folder goes to TimeShift below the data
  // folder.
  strings["PausePath"] = pause.empty() || IsDriveRoot(pause) ? Under(env, "TimeShift") : pause;
  std::string rec = g.r.ReadString("RecordPath", "");
  // Unlike the pause path, a drive root is accepted for recordings when a digital tuner is
  // present.
  if (rec.empty() || (IsDriveRoot(rec) && !env.digital_tuner)) rec = Under(env, "down");
  strings["RecordPath"] = rec;
  // Read directly and not through ReadInts because both the default and the limits depend on the
  // DMB mode.
  int32_t size = g.r.ReadInteger("RecSizePerFile", env.dmb_mode ? 1024 : 4096);
  ReadInts(g.r, {"EnableDeleteDialog", "LimitlessRec", "CaptureNativeMpeg", "DirectRecord"});
  // DMB accepts 1..1024 and other modes 100..8192; anything outside becomes the mode's default and
  // not the nearest limit. Thus 50 reads as 4096 outside DMB.
  if (env.dmb_mode) {
    if (size < 1 || size > 1024) size = 1024;
  } else if (size < 100 || size > 8192) {
    size = 4096;
  }
  // LimitlessRec must have been read by now. It makes the size 0, and WriteRegistry saves that 0;
  // since 0 is out of range, a later read with LimitlessRec off yields the default size and not
  // the earlier one.
  ints["RecSizePerFile"] = ints["LimitlessRec"] ? 0 : size;
}

void Settings::ReadPictureSettings() {
  Group g;
  if (!g.r.opened()) return;
  ReadInts(g.r, {"Volume", "Brightness", "Contrast", "Hue", "Saturation", "Sharpness", "Gamma", "AspectRatio",
                 "DigitalDeinterlaceMode", "AnalogWeaveMode", "DigitalSoftDeinterlaceMode", "QuickMode"});
  // The stored 0..3 is held in memory as 3..6. WriteRegistry subtracts the 3 again, so both places
  // must change together.
  SoftDeinterlace = ints["DigitalSoftDeinterlaceMode"] + 3;
  static const int kQuality[3] = {0, 1, 2};  // stored 0 highest, 1 normal, 2 high
  // The index stays within the array because the table row of QuickMode limits it to 0..2.
  DecoderQuality = kQuality[ints["QuickMode"]];
}

// Loads limits, default channel, modulation and slot strings of the three spaces. The clamping
// here is what later loops rely on: MaxChannel is at most 136, so the digital slot 136 + n never
// goes past 272. ReadStationLists therefore has to run after this.
void Settings::ReadTuneSpaces() {
  bool old_format = false;
  {
    Group g;
    if (!g.r.opened()) return;
    // ChannelScanned has to be read before the loop, which picks the modulation default for air by
    // it.
    ReadInts(g.r, {"AirSignal", "ChannelScanned", "High256QamRfLevel", "UpDownKeyMode", "UseMouseWheel"});
    LastChannelRecord lc{};
    // LastChannel is replaced only if something was read, so a missing record keeps the one in
    // memory. The buffer starts zeroed.
    if (g.r.ReadBinary("LastChannel", &lc, sizeof lc) > 0) LastChannel = lc;
    for (int sp = 0; sp < 3; ++sp) {
      auto& ts = TuneSpaces[static_cast<size_t>(sp)];
      const std::string p = kPrefix[sp];
      ts.air = sp != kCatv;
      ts.MinChannel = g.r.ReadInteger(p + "MinChannel", sp == kCatv ? 1 : 2);
      // The maximum is fixed first because it serves as the upper bound when the minimum is
      // clamped next.
      ts.MaxChannel = std::clamp(g.r.ReadInteger(p + "MaxChannel", sp == kCatv ? 136 : 69), 0, 136);
      ts.MinChannel = std::clamp(ts.MinChannel, 0, ts.MaxChannel);
      int32_t dc = g.r.ReadInteger(p + "DefaultChannel", IsDvb ? 5011 : 9);
      // Analog channels are held within the space's limits. Numbers above 2000 are compared with
      // limits shifted by 2000, so with 1..136 a stored 2150 becomes 2136. Digital numbers skip
      // this, and the loop after it lowers those above 10000 in steps of 5000: 15011 becomes
      // 10011, then 5011.
      if (!IsDigitalChannel(dc)) {
        int32_t lo = ts.MinChannel, hi = ts.MaxChannel;
        if (dc > 2000) lo += 2000, hi += 2000;
        dc = std::clamp(dc, lo, hi);
      }
      while (dc > 10000) dc -= 5000;
      ts.DefaultChannel = dc;
      ts.DefaultProgramNumber = g.r.ReadInteger(p + "DefaultProgramNumber", 8191);
      // Air that has not been scanned yet starts with vchmodAll, all else with vchmod8Vsb. The
      // fallback number in the next statement, 3 or 0, expresses the same choice in stored form,
      // so the two must agree.
      TDtvModulation def = (sp == kAir && !ints["ChannelScanned"]) ? vchmodAll : vchmod8Vsb;
      ts.ChannelModulation = ModulationFromStored(g.r.ReadInteger(p + "ChannelModulation", sp == kAir && !ints["ChannelScanned"] ? 3 : 0), def);
      ts.Modulation = g.r.ReadString(p + "Modulation", std::string(272, '4'));
      // The string must reach the last digital slot in use, 136 + MaxChannel; with a maximum of 69
      // that is 205 characters. A shorter one is dropped as a whole.
      if (ts.Modulation.size() < static_cast<size_t>(ts.MaxChannel) + 136) ts.Modulation.assign(272, '4');
      ts.LockedSpace = g.r.ReadString(p + "LockedSpace", DefaultLockedSpace(sp));
      // Fewer than 137 characters leave no room for digital slots, which marks the older form. A
      // missing value does not count, because DefaultLockedSpace always returns 272 characters.
      if (ts.LockedSpace.size() < 137) old_format = true;
    }
  }
  // Called after the scope above has closed, since the conversion opens a Group of its own.
  if (old_format) ExtendDtvChannel();
}

// Converts strings with one character per channel to the 272-slot form, where digital channels
// have slots of their own. A 'D' for channel 14 moves to slot 150, index 149, and its values are
// renamed to match: AirChannel14 becomes AirChannel14D. The new strings are stored at once, so the
// next start finds them long enough and does not convert again.
void Settings::ExtendDtvChannel() {
  Group g;
  if (!g.r.opened()) return;
  for (int sp = 0; sp < 3; ++sp) {
    auto& ts = TuneSpaces[static_cast<size_t>(sp)];
    const std::string p = kPrefix[sp];
    const std::string old = ts.LockedSpace;
    if (old.size() >= 137) continue;  // already in the 272-slot form: converting would lose its digital slots
    std::string locked(272, '0');
    for (int n = ts.MinChannel; n <= ts.MaxChannel; ++n) {
      // MinChannel can be 0, for which Pos wraps around to the largest size_t. The size tests
      // below then treat that channel as not present.
      const size_t k = Pos(n);
      char c = k < old.size() ? old[k] : '0';
      if (c == 'D') {
        locked[Pos(136 + n)] = 'D';
        // Name and virtual channel are each read before the old value is deleted. A missing
        // virtual number becomes the channel number itself.
        std::string name = Trim(g.r.ReadString(p + "Channel" + std::to_string(n), ""));
        g.r.DeleteValue(p + "Channel" + std::to_string(n));
        g.r.WriteString(p + "Channel" + std::to_string(n) + "D", name);
        int32_t vc = g.r.ReadInteger("VirtualChannelFor" + p + std::to_string(n), n);
        g.r.DeleteValue("VirtualChannelFor" + p + std::to_string(n));
        g.r.WriteInteger("VirtualChannelFor" + p + std::to_string(n) + "D", vc);
      } else if (k < old.size()) {
        locked[k] = c;
      }
    }
    ts.LockedSpace = locked;
    ts.Modulation.assign(272, '4');
    g.r.WriteString(p + "LockedSpace", ts.LockedSpace);
    g.r.WriteString(p + "Modulation", ts.Modulation);
  }
}

void Settings::ReadDisplaySettings() {
  Group g;
  if (!g.r.opened()) return;
  ReadInts(g.r, {"EnableInternet", "UseStreamingEpg", "FileRepeat", "FullscreenRefresh", "VmrRenderer", "ShowAsHMS",
                 "TaskPriority", "ShowAutoOvelay", "ShowAutoChList", "ShowOSD", "ShowSignalStrength", "AdvancedOSD",
                 "RemoteOSD", "PreviewOnly"});
  // 2 (real time) is kept as stored; where the priority is applied it is capped.
  int32_t& tp = ints["TaskPriority"];
  // Maps 0 to 5 and 1 to 3; other numbers stay as they are, and the mapped ones are what gets
  // written back.
  if (tp == 0) tp = 5;
  if (tp == 1) tp = 3;
  // The member is a copy that ReadDecoderRegistry may still change. WriteRegistry takes the member
  // as the true state and copies it back into ints.
  VmrRenderer = ints["VmrRenderer"] != 0;
}

void Settings::ReadCutSettings() {
  Group g;
  if (!g.r.opened()) return;
  std::string out = g.r.ReadString("CutOutputPath", "");
  std::error_code ec;
  // Falls back to the recording folder, so ReadRecordingSettings must have run. The error_code
  // form of is_directory reports an unreachable path as false instead of throwing.
  if (out.empty() || !std::filesystem::is_directory(out, ec)) out = strings["RecordPath"];
  strings["CutOutputPath"] = out;
  std::string prefix = g.r.ReadString("CutPrefix", "");
  strings["CutPrefix"] = prefix.empty() ? "Cut" : prefix;
  ReadInts(g.r, {"CutWindowLeft", "CutWindowTop"});
}

void Settings::ReadDecoderRegistry() {
  Group g;
  if (!g.r.opened()) return;
  ReadInts(g.r, {"UseDxva", "VideoDecoder"});
  int32_t& vd = ints["VideoDecoder"];
  // Only 3..5 are kept; smaller numbers become 3 and larger ones 5, so the table default 0 ends as
  // 3. Just in this corrected case the renderer is derived from UseDxva, overriding what
  // ReadDisplaySettings set.
  if (vd < 3 || vd > 5) {
    vd = vd < 3 ? 3 : 5;
    VmrRenderer = ints["UseDxva"] == 0;
  }
  strings["OuterDecoderName"] = g.r.ReadString("OuterDecoderName", "Oska DTV Video Decoder");
  strings["ExtVDecName"] = g.r.ReadString("ExtVDecName", "");
}

// Fills the station slots from the stored names and the LockedSpace marks: slots 1..MaxChannel for
// analog, 136 higher for digital. ReadTuneSpaces must have set the limits and the fallback string,
// and ReadGeneralSettings the CountryCode. It starts by resetting the stations, so nothing in
// memory survives.
void Settings::ReadStationLists(const SettingsEnvironment& env, IChannelTables* tables) {
  {
    Group g;
    if (!g.r.opened()) return;
    bool any_cable_name = false;
    for (int sp = 0; sp < 3; ++sp) {
      auto& ts = TuneSpaces[static_cast<size_t>(sp)];
      const std::string p = kPrefix[sp];
      ResetStations(sp);
      std::string locked = g.r.ReadString(p + "LockedSpace", ts.LockedSpace);
      // A string too short for the digital slots is ignored in favour of the one ReadTuneSpaces
      // left in memory.
      if (locked.size() >= static_cast<size_t>(ts.MaxChannel) + 136) ts.LockedSpace = locked;
      const std::string& ls = ts.LockedSpace;
      // Slots past the end of the string read as unused.
      auto at = [&](int slot) { return Pos(slot) < ls.size() ? ls[Pos(slot)] : '0'; };
      for (int n = 1; n <= ts.MaxChannel; ++n) {
        auto& st = ts.Stations[static_cast<size_t>(n)];
        st.name = Trim(g.r.ReadString(p + "Channel" + std::to_string(n), ""));
        if (sp == kCatv && !st.name.empty()) any_cable_name = true;
        st.analog = at(n) == '1';
        // Analog cable channels are numbered from 2000 up, so cable channel 6 becomes 2006 while
        // air channel 6 stays 6.
        st.code = st.number = (sp == kCatv && st.analog) ? n + 2000 : n;
      }
      for (int n = 1; n <= ts.MaxChannel; ++n) {
        auto& st = ts.Stations[static_cast<size_t>(136 + n)];
        st.name = Trim(g.r.ReadString(p + "Channel" + std::to_string(n) + "D", ""));
        st.digital = at(136 + n) == 'D';
        if (st.digital) {
          st.code = n;
          // Without a stored virtual number the station shows its own channel. Code and number are
          // then both converted in place to the digital numbering of the space.
          st.number = g.r.ReadInteger("VirtualChannelFor" + p + std::to_string(n) + "D", n);
          if (sp == kCatv) {
            ToDigitalCatvChannel(st.code);
            ToDigitalCatvChannel(st.number);
          } else {
            ToDigitalChannel(st.code);
            ToDigitalChannel(st.number);
          }
        }
      }
    }
    // Supplies Korean station names for cable when none was stored and there is no digital tuner.
    // Only the names are set; the analog marks stay as LockedSpace gave them.
    if (CountryCode == 82 && !any_cable_name && !env.digital_tuner) {
      static const std::pair<int, const char*> kNames[] = {{6, "SBS"}, {7, "KBS2"}, {9, "KBS1"}, {11, "MBC"}, {13, "EBS"}};
      for (auto [n, name] : kNames) TuneSpaces[kCatv].Stations[static_cast<size_t>(n)].name = name;
    }
    if (env.digital_tuner) {
      // Cleared first because the results of the reads are not checked; a missing value leaves the
      // mapping empty instead of keeping old entries.
      AirPidMappings = {};
      CatvPidMappings = {};
      g.r.ReadBinary("AirPidMappings", &AirPidMappings, sizeof AirPidMappings);
      g.r.ReadBinary("CatvPidMappings", &CatvPidMappings, sizeof CatvPidMappings);
    }
  }
  if (ReloadChannelTables) ReadChannelTables(tables);
}

void Settings::ReadChannelTables(IChannelTables* tables) {
  // Cleared before the key is opened, so ReadStationLists loads the tables once per request, even
  // if the opening fails.
  ReloadChannelTables = false;
  Group g;
  if (!g.r.opened()) return;
  for (int sp = 0; sp < 3; ++sp) {
    auto& ts = TuneSpaces[static_cast<size_t>(sp)];
    const std::string p = kPrefix[sp];
    if (sp != kDmb) {
      auto& list = GuideChannels[sp];
      list.clear();
      // Gaps in the stored numbering close up, because found entries are appended one after
      // another. The list stops at 130 entries.
      for (int k = 0; k <= ts.MaxChannel && list.size() < 130; ++k) {
        GuideChannelEntry e{};
        if (g.r.ReadBinary(Fmt3(kEpgPrefix[sp], k), &e, sizeof e) > 0) {
          // The stored bytes need not contain a terminator, so one is forced into the last
          // position.
          e.name[sizeof e.name - 1] = 0;
          list.push_back(e);
        }
      }
    }
    // Without a table object the guide lists above are still loaded; only the channel tables are
    // skipped.
    if (!tables) continue;
    for (int r = 0; r <= ts.MaxChannel; ++r) {
      auto block = std::make_unique<VirtualChannelBlock>();
      // Zeroed so that a stored block shorter than the structure leaves its remaining entries
      // empty.
      std::memset(block.get(), 0, sizeof *block);
      if (g.r.ReadBinary(Fmt3(kRfPrefix[sp], r, "SubChannels"), block.get(), sizeof *block) == 0) continue;
      if (block->count > 100) block->count = 100;  // a count past the entries reads as all of them
      // The offset tells cable from the rest: cable RF channel 20 is passed as 7020, air channel
      // 20 as 5020.
      tables->SetRfChannel(sp, r + (sp == kCatv ? 7000 : 5000), *block);
    }
    const std::string& ls = ts.LockedSpace;
    // Hands over the analog stations, those marked '1'. The test against the string's length ends
    // the loop early if LockedSpace is shorter than the channel range.
    for (int n = 1; n <= ts.MaxChannel && Pos(n) < ls.size(); ++n) {
      if (ls[Pos(n)] != '1') continue;
      TTunedStation st;
      st.code = sp == kCatv ? n + 2000 : n;
      st.number = n;
      st.name = g.r.ReadString(p + "Channel" + std::to_string(n), "");
      st.analog = !IsDigitalChannel(st.code);
      st.digital = IsDigitalChannel(st.code);
      tables->AddAnalogStation(sp, st);
    }
  }
}

void Settings::ReadSnapshotSettings(const SettingsEnvironment& env) {
  Group g;
  if (!g.r.opened()) return;
  std::string path = g.r.ReadString("SnapshotPath", "");
  strings["SnapshotPath"] = path.empty() ? Under(env, "down") : path;
  strings["SnapshotName"] = g.r.ReadString("SnapshotName", "snapshot");
  ReadInts(g.r, {"SnapshotFormat"});
}

void Settings::ReadOsdSettings() {
  Group g;
  if (g.r.opened()) ReadInts(g.r, {"OSDDisplayPos", "ResizeBorder", "OSDChannelColor", "OSDStationColor"});
}

void Settings::ReadRecordTarget() {
  Group g;
  if (g.r.opened()) ReadInts(g.r, {"RecordTarget"});
}

void Settings::ReadAnalogRecordSettings(const SettingsEnvironment& env) {
  Group g;
  if (!g.r.opened()) return;
  // Sets the kCurrent default for the frame rate just before it is read. VideoFormat must be
  // loaded already, so ReadGeneralSettings comes first.
  ints["AnalogRecFrame"] = ints["VideoFormat"] == 0 ? 3 : 2;  // NTSC 29.97, PAL and SECAM 25
  ReadInts(g.r, {"AnalogRecProfile", "AnalogRecFrame", "AnalogRecSize", "AnalogRecBitrate", "AnalogRecSpeed",
                 "AnalogRecQuality", "AnalogRecAudioLevel", "AnalogRecAudioBitrate", "AnalogRecWmvProfile",
                 "AnalogRecAviVideoCompressor", "AnalogRecAviAudioCompressor"});
  // Profiles below 5 are kept only when env.honestech_encoder is set.
  if (ints["AnalogRecProfile"] < 5 && !env.honestech_encoder) ints["AnalogRecProfile"] = 5;
}

void Settings::ReadAudioSettings(const SettingsEnvironment& env) {
  Group g;
  if (!g.r.opened()) return;
  ReadInts(g.r, {"AnalogAudioSource", "DigitalAuidoOutput", "DigitalAudioLangauge", "AudioAttenuation",
                 "Audio88xSupport", "AudioMultiSound", "AudioMultiLanguage", "AudioDirectSound", "AudioSoundMute"});
  if (env.force_audio88x) {
    ints["Audio88xSupport"] = 1;
    // Stored at once, so the forced setting stays on in later runs even when env no longer asks
    // for it.
    g.r.WriteInteger("Audio88xSupport", 1);
  }
}

void Settings::ReadGuideSettings() {
  Group g;
  if (!g.r.opened()) return;
  ReadInts(g.r, {"ReservationCheckInterval"});
  strings["LinkURL"] = g.r.ReadString("LinkURL", "http://www.velmo.example/");
  std::string text = g.r.ReadString("LastEpgDate", "2003-01-01");
  int32_t ymd[3];
  // A date that cannot be read counts as 2003-01-01. Whatever form was stored, the text kept is
  // rebuilt from the three numbers: "3/7/2010" becomes "2010-03-07".
  if (!ParseEpgDate(text, ymd)) ymd[0] = 2003, ymd[1] = 1, ymd[2] = 1;
  std::copy(ymd, ymd + 3, LastEpgDate);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", ymd[0], ymd[1], ymd[2]);
  strings["LastEpgDate"] = buf;
}

// The order carries dependencies. General settings supply the country and video format for the
// tune spaces, station lists and analog recording; recording paths come before the cut folder;
// display settings before the decoder, which may override the renderer; tune spaces before station
// lists.
void Settings::ReadRegistry(const SettingsEnvironment& env, IChannelTables* tables) {
  ReadAutoNamed();
  ReadGeneralSettings(env);
  ReadWindowSettings(env);
  ReadEncodingSettings();
  ReadRecordingSettings(env);
  ReadPictureSettings();
  ReadTuneSpaces();
  ReadDisplaySettings();
  ReadCutSettings();
  ReadDecoderRegistry();
  ReadStationLists(env, tables);
  ReadSnapshotSettings(env);
  ReadOsdSettings();
  ReadRecordTarget();
  ReadAnalogRecordSettings(env);
  ReadAudioSettings(env);
  ReadGuideSettings();
}

// Accepts year-first dates, month/day/year and day.month.year, all with one kind of separator.
// Returns false for anything else and leaves ymd untouched in that case.
bool ParseEpgDate(std::string_view t, int32_t ymd[3]) {
  int a = 0, b = 0, c = 0;
  char s1 = 0, s2 = 0, tail = 0;
  std::string text(t);
  // The sixth field catches trailing text: "2010-03-07" fills five fields, "2010-03-07x" fills six
  // and is refused, as is a date with a part missing.
  if (std::sscanf(text.c_str(), "%d%c%d%c%d%c", &a, &s1, &b, &s2, &c, &tail) != 5) return false;
  if (s1 != s2 || (s1 != '-' && s1 != '/' && s1 != '.')) return false;
  int y, m, d;
  if (a >= 1000) {
    y = a, m = b, d = c;  // year first (ISO 8601 and its locale forms)
  } else if (c >= 1000) {
    y = c, m = a, d = b;  // month/day/year
    // Dots mean the day comes first: "7.3.2010" is read as month 7, day 3 and swapped to 7 March.
    if (s1 == '.') std::swap(m, d);  // day.month.year
  } else {
    return false;
  }
  // February is allowed 29 days here; the test after the range check then refuses the 29th outside
  // leap years, so 2000-02-29 passes and 1900-02-29 does not.
  static const int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y > 9999 || m < 1 || m > 12 || d < 1 || d > kDays[m - 1]) return false;
  if (m == 2 && d == 29 && !(y % 4 == 0 && (y % 100 != 0 || y % 400 == 0))) return false;
  ymd[0] = y, ymd[1] = m, ymd[2] = d;
  return true;
}

// ---- Writing ----

void Settings::WriteAutoNamed() {
  Group g;
  // No test of opened() is needed, because TPvrRegistry ignores writes to a key that did not open.
  g.r.WriteInteger("AutoNamed", ints["AutoNamed"]);
}

void Settings::WriteSerialNumber(const std::string& serial) {
  Group g;
  g.r.WriteString("SerialNumber", serial);
}

void Settings::WriteMainInputSource() {
  Group g;
  g.r.WriteInteger("MainInputSource", ints["MainInputSource"]);
}

void Settings::WriteQuickSettings() {
  Group g;
  if (!g.r.opened()) return;
  for (const char* n : {"ShowAutoOvelay", "ShowAutoChList", "VideoWindowWidth", "VideoWindowHeight", "AirSignal",
                        "AspectRatio", "IsCtrlShow", "IsCHListShow", "ShowAsHMS", "MainInputSource"})
    g.r.WriteInteger(n, ints[n]);
}

// Stores everything held in memory, or nothing at all when no device is present. The station lists
// follow in a transaction of their own, and only if the key could be opened.
void Settings::WriteRegistry(const SettingsEnvironment& env, IChannelTables* tables) {
  if (env.device_count <= 0) return;
  WriteAutoNamed();
  {
    Group g;
    if (!g.r.opened()) return;
    // The main window's display rectangle is the window's, not a setting of this model.
    const std::map<std::string_view, int32_t> display = {{"DisplaySizeLeft", env.display_left},
                                                         {"DisplaySizeTop", env.display_top},
                                                         {"DisplaySizeWidth", env.display_width},
                                                         {"DisplaySizeHeight", env.display_height}};
    // Picks the stored type by where the name is found: strings first, then the window rectangle,
    // otherwise ints. A name known to none of them would be added to ints and written as 0.
    auto w = [&](std::initializer_list<const char*> names) {
      for (const char* n : names) {
        if (auto s = strings.find(std::string_view(n)); s != strings.end())
          g.r.WriteString(n, s->second);
        else if (auto d = display.find(n); d != display.end())
          g.r.WriteInteger(n, d->second);
        else
          g.r.WriteInteger(n, ints[n]);
      }
    };
    // Writes the named fields of one space in a fixed order, whatever the order of the list; a
    // field name that matches no test is ignored.
    auto space = [&](int sp, std::initializer_list<const char*> fields) {
      auto& ts = TuneSpaces[static_cast<size_t>(sp)];
      const std::string p = kPrefix[sp];
      for (std::string_view f : fields) {
        if (f == "MinChannel") g.r.WriteInteger(p + "MinChannel", ts.MinChannel);
        if (f == "MaxChannel") g.r.WriteInteger(p + "MaxChannel", ts.MaxChannel);
        if (f == "DefaultChannel") g.r.WriteInteger(p + "DefaultChannel", ts.DefaultChannel);
        if (f == "DefaultProgramNumber") g.r.WriteInteger(p + "DefaultProgramNumber", ts.DefaultProgramNumber);
        if (f == "LockedSpace") g.r.WriteString(p + "LockedSpace", ts.LockedSpace);
        if (f == "ChannelModulation") g.r.WriteInteger(p + "ChannelModulation", ModulationToStored(ts.ChannelModulation));
        if (f == "Modulation") g.r.WriteString(p + "Modulation", ts.Modulation);
      }
    };
    w({"MainInputSource", "VideoCapture", "VideoFormat", "CtrlHideMotion", "IsCtrlShow", "IsCHListShow",
       "IsFullScreen", "ReplaySeconds", "PauseMinutes", "AlwaysOnTop", "PreviewOnly", "DisplaySizeLeft",
       "DisplaySizeTop", "DisplaySizeWidth", "DisplaySizeHeight", "SubchannelRecord", "UpDownKeyMode",
       "UseMouseWheel", "SkinInfo", "SleepMode", "SleepTime", "SubTitleDelay"});
    w({"Quality", "EncodingResolution", "EncodingMode", "VideoKbps", "VideoVariance", "AudioKbps",
       "AudioSamplingRate", "AudioGain", "AudioAutoControl", "IsMPEG1", "PausePath", "RecordPath", "RecSizePerFile",
       "EnableDeleteDialog", "LimitlessRec", "High256QamRfLevel"});
    // The name is made from CountryCode, so a change to the Country text alone is not saved.
    g.r.WriteString("Country", CountryCodeToName(CountryCode));
    w({"AirSignal"});
    space(kAir, {"MinChannel", "MaxChannel", "DefaultChannel", "DefaultProgramNumber", "LockedSpace",
                 "ChannelModulation"});
    // Applies the same length rule as ReadTuneSpaces, so that a string written here is not
    // rejected on the next read. It must come before the Modulation writes that follow.
    for (auto& ts : TuneSpaces)
      if (ts.Modulation.size() < static_cast<size_t>(ts.MaxChannel) + 136) ts.Modulation.assign(272, '4');
    space(kAir, {"Modulation"});
    space(kCatv, {"Modulation"});
    space(kCatv, {"ChannelModulation", "MinChannel", "MaxChannel", "DefaultChannel", "DefaultProgramNumber",
                  "LockedSpace"});
    space(kDmb, {"Modulation"});
    space(kDmb, {"ChannelModulation", "MinChannel", "MaxChannel", "DefaultChannel", "DefaultProgramNumber",
                 "LockedSpace"});
    w({"ChannelScanned"});
    if (LastChannel) g.r.WriteBinary("LastChannel", &*LastChannel, sizeof *LastChannel);
    // Other code paths change the member and not the map, so the map is brought up to date before
    // it is written.
    ints["VmrRenderer"] = VmrRenderer ? 1 : 0;
    w({"VmrRenderer", "FullscreenRefresh", "EnableInternet", "UseStreamingEpg", "FileRepeat", "ShowAsHMS",
       "TaskPriority", "ShowOSD", "ShowSignalStrength", "ShowAutoOvelay", "ShowAutoChList",
       "IsMagnaitcMainController", "RemoteOSD", "AdvancedOSD", "CaptureNativeMpeg", "DirectRecord", "Volume",
       "Brightness", "Contrast", "Hue", "Saturation", "Sharpness", "Gamma", "AspectRatio", "AnalogWeaveMode",
       "AudioAttenuation", "AnalogRecAudioLevel", "AnalogRecAudioBitrate", "AnalogRecWmvProfile",
       "AnalogRecAviVideoCompressor", "AnalogRecAviAudioCompressor", "Audio88xSupport", "AudioMultiSound",
       "AudioMultiLanguage", "AudioDirectSound", "AudioSoundMute"});
    // Only the values of the decoder in use are written; those of the other keep their stored
    // state. In the second branch SoftDeinterlace 6 gives soft 3, which is stored as
    // DeinterlaceMode 1. The clamps keep the array index and the stored quality in range.
    if (env.dxva_decoder) {
      w({"DigitalDeinterlaceMode"});
    } else {
      static const int32_t kDeinterlace[4] = {2, 0, 2, 1};  // auto, none, bob, software
      int soft = std::clamp(SoftDeinterlace - 3, 0, 3);
      g.r.WriteInteger("DigitalSoftDeinterlaceMode", soft);
      g.r.WriteInteger("DeinterlaceMode", kDeinterlace[soft]);
      g.r.WriteInteger("QuickMode", std::clamp(DecoderQuality, 0, 2));
    }
    w({"ReservationCheckInterval", "LinkURL", "LastEpgDate", "WindowLeft", "WindowTop", "VideoWindowWidth",
       "VideoWindowHeight", "VideoWindowLeft", "VideoWindowTop", "CroppingTop", "CroppingBottom", "CroppingLeft",
       "CroppingRight", "CutOutputPath", "CutPrefix", "CutWindowLeft", "CutWindowTop", "VideoDecoder",
       "OuterDecoderName", "UseDxva", "ExtVDecName", "SnapshotPath", "SnapshotName", "SnapshotFormat",
       "AnalogAudioSource", "DigitalAuidoOutput", "DigitalAudioLangauge", "OSDDisplayPos", "ResizeBorder",
       "OSDChannelColor", "OSDStationColor", "RecordTarget", "AnalogRecProfile", "AnalogRecFrame", "AnalogRecSize",
       "AnalogRecBitrate", "AnalogRecQuality", "AnalogRecSpeed"});
    g.r.WriteInteger("DeviceMainPID", env.main_pid);
    g.r.WriteInteger("DeviceMainUID", env.main_uid);
    // Without a second device its stored IDs are left as they were.
    if (env.pip_device_index >= 0) {
      g.r.WriteInteger("DeviceSubPID", env.sub_pid);
      g.r.WriteInteger("DeviceSubUID", env.sub_uid);
    }
    g.r.WriteInteger("DeviceCount", env.device_count);
  }
  WriteStationLists(env, tables);
}

// Makes the station flags the source of LockedSpace and of the stored names, replacing the string
// WriteRegistry has just written. A digital station on channel 14 puts 'D' at index 149.
void Settings::WriteStationLists(const SettingsEnvironment& env, IChannelTables* tables) {
  {
    Group g;
    if (!g.r.opened()) return;
    for (int sp = 0; sp < 3; ++sp) {
      auto& ts = TuneSpaces[static_cast<size_t>(sp)];
      const std::string p = kPrefix[sp];
      // Grown to the full 272 characters so that the digital marks below have a place to go.
      if (ts.LockedSpace.size() < 272) ts.LockedSpace.resize(272, '0');
      // Starts at 1 even if MinChannel is 0, since slot 0 has no character.
      for (int n = std::max(ts.MinChannel, 1); n <= ts.MaxChannel; ++n) {
        auto k = static_cast<size_t>(n);
        ts.LockedSpace[Pos(n)] = ts.Stations[k].analog ? '1' : '0';
        ts.LockedSpace[Pos(136 + n)] = ts.Stations[136 + k].digital ? 'D' : '0';
      }
      g.r.WriteString(p + "LockedSpace", ts.LockedSpace);
      for (int n = 1; n <= ts.MaxChannel; ++n) {
        for (int digital = 0; digital < 2; ++digital) {
          const auto& st = ts.Stations[static_cast<size_t>(n + 136 * digital)];
          const std::string suffix = digital ? "D" : "";
          const std::string name = p + "Channel" + std::to_string(n) + suffix;
          const std::string vc = "VirtualChannelFor" + p + std::to_string(n) + suffix;
          // A name is stored only for a marked station that has one; otherwise both values are
          // deleted, so dropped stations leave nothing behind. A digital station without a name
          // keeps its 'D' but loses its virtual number, and reads back with its own channel
          // number.
          if ((digital ? st.digital : st.analog) && !st.name.empty()) {
            // ChannelToRf changes its argument, so it works on a copy and the station in memory
            // keeps its number. ReadStationLists applies the digital numbering again for digital
            // stations.
            int32_t number = st.number;
            ChannelToRf(number);
            g.r.WriteString(name, st.name);
            g.r.WriteInteger(vc, number);
          } else {
            g.r.DeleteValue(name);
            g.r.DeleteValue(vc);
          }
        }
      }
    }
    if (env.digital_tuner) {
      g.r.WriteBinary("AirPidMappings", &AirPidMappings, sizeof AirPidMappings);
      g.r.WriteBinary("CatvPidMappings", &CatvPidMappings, sizeof CatvPidMappings);
    }
  }
  WriteChannelTables(env, tables);
}

void Settings::WriteChannelTables(const SettingsEnvironment& env, IChannelTables* tables) {
  Group g;
  if (!g.r.opened()) return;
  for (int sp = 0; sp < 3; ++sp) {
    auto& ts = TuneSpaces[static_cast<size_t>(sp)];
    if (sp != kDmb) {
      const auto& list = GuideChannels[sp];
      // Limited by both the caller's count and the list length. Entries stored beyond that count
      // are not removed.
      int count = std::min<int>(env.guide_channel_count, static_cast<int>(list.size()));
      for (int k = 0; k < count; ++k)
        g.r.WriteBinary(Fmt3(kEpgPrefix[sp], k), &list[static_cast<size_t>(k)], sizeof(GuideChannelEntry));
    }
    for (int n = 1; n <= ts.MaxChannel; ++n) {
      const auto& st = ts.Stations[static_cast<size_t>(136 + n)];
      const std::string name = Fmt3(kRfPrefix[sp], n, "SubChannels");
      // Stores the subchannels of digital stations and deletes the value of every other channel,
      // which without a digital tuner means all of them. If no table object is given or it has no
      // data for the station, the stored block is kept.
      if (st.digital && env.digital_tuner) {
        auto block = std::make_unique<VirtualChannelBlock>();
        std::memset(block.get(), 0, sizeof *block);
        if (tables && tables->GetVirtualChannelInfo(sp, st.code, *block)) {
          g.r.DeleteValue(name);
          g.r.WriteBinary(name, block.get(), sizeof *block);
        }
      } else {
        g.r.DeleteValue(name);
      }
    }
  }
}

}  // namespace vantra::settings

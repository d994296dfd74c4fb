// The viewer's settings as stored under the Data key: every value with its registry name,
// type, default and check on reading, read group by group in the stored order and written in
// the stored order; the three tune spaces with their station slots; the binary records. Each
// group is read or written in one registry transaction, so another program never sees half a
// group. Facts the settings depend on but do not own (program folder, devices, screens) come
// in through SettingsEnvironment; the main window's channel tables through IChannelTables.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "settings/layouts.h"

namespace vantra::settings {

class TPvrRegistry;

// TDtvModulation numbering of the channel tables.
enum TDtvModulation : uint8_t {
  vchmodNone = 0,
  vchmodAnalog = 1,
  vchmod64QAM = 2,
  vchmod256QAM = 3,
  vchmod8Vsb = 4,
  vchmod16Vsb = 5,
  vchmodAll = 6,
};

struct TTunedStation {
  int32_t code = 0;
  int32_t number = 0;
  std::string name;
  bool analog = false;
  bool digital = false;
};

inline constexpr int kStationSlots = 273;  // 0 unused, 1..136 analog RF n, 137..272 digital RF n

struct TTuneSpace {
  bool air = false;
  int32_t MinChannel = 0;
  int32_t MaxChannel = 0;
  int32_t DefaultChannel = 0;
  int32_t DefaultProgramNumber = 0;
  std::array<TTunedStation, kStationSlots> Stations;
  std::string LockedSpace;
  TDtvModulation ChannelModulation = vchmod8Vsb;
  std::string Modulation;
};

enum SpaceIndex { kCatv = 0, kAir = 1, kDmb = 2 };
const char* SpacePrefix(int space);  // "Catv", "Air", "DMB"

struct Rect {
  int left, top, right, bottom;
};

// What the settings need to know of the rest of the viewer.
struct SettingsEnvironment {
  std::string program_folder = ".";
  // Where the default record, time-shift and snapshot folders go: the user's own data
  // folder (VANTRA_HOME when empty), never the program folder, which may not be writable.
  std::string data_folder;
  bool dmb_mode = false;            // the main device runs T-DMB only
  bool digital_tuner = true;        // the main device has a digital or T-DMB tuner
  int device_count = 1;             // 0: nothing is written
  int32_t main_pid = 0, main_uid = 0, sub_pid = 0, sub_uid = 0;
  int pip_device_index = -1;
  int screen_width = 1920, screen_height = 1080;
  std::vector<Rect> monitors = {{0, 0, 1920, 1080}};
  int controller_width = 400, controller_height = 80;
  bool honestech_encoder = false;
  bool force_audio88x = false;       // bit 0 of the engine's capability extension word
  bool dxva_decoder = true;
  bool display_visible = false;
  // Display rectangle of the main window, written with the devices.
  int32_t display_left = 0, display_top = 0, display_width = 0, display_height = 0;
  int guide_channel_count = 0;       // entries of the main window's guide-channel lists
};

// The main window's channel tables (owned by the viewer shell).
class IChannelTables {
 public:
  virtual ~IChannelTables() = default;
  // The block stored for the digital channel code in the table of a space; false when none.
  virtual bool GetVirtualChannelInfo(int space, int32_t code, VirtualChannelBlock& block) = 0;
  virtual void SetRfChannel(int space, int32_t code, const VirtualChannelBlock& block) = 0;
  virtual void AddAnalogStation(int space, const TTunedStation& station) = 0;
};

class Settings {
 public:
  Settings();

  // Every integer setting of the Data key by its stored name (DWORD values), and every string.
  std::map<std::string, int32_t, std::less<>> ints;
  std::map<std::string, std::string, std::less<>> strings;
  int32_t Int(std::string_view name) const;
  const std::string& Str(std::string_view name) const;

  // Country, from the Data key or the machine-wide legacy key.
  std::string Country = "Korea";
  int CountryCode = 82;
  bool IsDvb = false;
  std::string VistaConfig;

  std::array<TTuneSpace, 3> TuneSpaces;
  std::optional<LastChannelRecord> LastChannel;  // copied only when stored
  PidMappings AirPidMappings{}, CatvPidMappings{};
  std::vector<GuideChannelEntry> GuideChannels[2];  // cable, air; at most 130 each
  int32_t LastEpgDate[3] = {2003, 1, 1};          // year, month, day
  int SoftDeinterlace = 3;                          // TDeinterlace of the software decoder
  int DecoderQuality = 1;                           // TDecoderQuality (0 highest, 1 normal, 2 high)
  bool VmrRenderer = false;
  bool ReloadChannelTables = true;

  void SetDefaults(const SettingsEnvironment& env);
  void ReadCountry();
  void ReadRegistry(const SettingsEnvironment& env, IChannelTables* tables = nullptr);
  // Writes everything in the stored order (nothing while no capture device is present).
  void WriteRegistry(const SettingsEnvironment& env, IChannelTables* tables = nullptr);

  // The group readers, in the read order.
  void ReadAutoNamed();
  void ReadGeneralSettings(const SettingsEnvironment& env);
  void ReadWindowSettings(const SettingsEnvironment& env);
  void ReadEncodingSettings();
  void ReadRecordingSettings(const SettingsEnvironment& env);
  void ReadPictureSettings();
  void ReadTuneSpaces();
  void ExtendDtvChannel();
  void ReadDisplaySettings();
  void ReadCutSettings();
  void ReadDecoderRegistry();
  void ReadStationLists(const SettingsEnvironment& env, IChannelTables* tables);
  void ReadChannelTables(IChannelTables* tables);
  void ReadSnapshotSettings(const SettingsEnvironment& env);
  void ReadOsdSettings();
  void ReadRecordTarget();
  void ReadAnalogRecordSettings(const SettingsEnvironment& env);
  void ReadAudioSettings(const SettingsEnvironment& env);
  void ReadGuideSettings();

  void WriteAutoNamed();
  void WriteStationLists(const SettingsEnvironment& env, IChannelTables* tables);
  void WriteChannelTables(const SettingsEnvironment& env, IChannelTables* tables);
  void WriteSerialNumber(const std::string& serial);
  void WriteMainInputSource();
  // The few values a first start settles before the settings window ever runs (window size,
  // signal, input and what is shown), written at once in their fixed order; nothing is written
  // when the key cannot be opened.
  void WriteQuickSettings();

  // Window placement after the window group (monitors and screen of the environment).
  void PlaceWindows(const SettingsEnvironment& env);

 private:
  void ReadInts(TPvrRegistry& r, std::initializer_list<const char*> names);
  void ResetStations(int space);
  std::string DefaultLockedSpace(int space) const;
  bool dmb_only_ = false;
};

// LastEpgDate text: ISO 8601 ("2003-01-01") is written; old locale texts ("2003/01/01",
// "1/2/2003", "2003-1-1") are still read. False for anything else.
bool ParseEpgDate(std::string_view text, int32_t ymd[3]);

}  // namespace vantra::settings

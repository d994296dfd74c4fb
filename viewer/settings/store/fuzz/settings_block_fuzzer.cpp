// Stored settings from anywhere (an imported file, another program): the station strings,
// the binary records and the date texts are read from fuzzed values.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "registry/reg_key.h"
#include "settings/pvr_registry.h"
#include "settings/settings.h"
#include "settings/shared_values.h"

using namespace vantra::settings;

namespace {
// Stands in for the main window's tables. It offers no stored blocks, and it sums fields of what
// it is handed so that the decoded results are really read.
class Tables : public IChannelTables {
 public:
  bool GetVirtualChannelInfo(int, int32_t, VirtualChannelBlock&) override { return false; }
  void SetRfChannel(int, int32_t, const VirtualChannelBlock& b) override { sink += b.count; }
  void AddAnalogStation(int, const TTunedStation& s) override { sink += s.name.size(); }
  size_t sink = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Runs once per process. The process id in the folder name keeps parallel fuzzing jobs from
  // sharing one store.
  static bool once = [] {
    auto dir = std::filesystem::temp_directory_path() / ("vantra-settings-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    setenv("VANTRA_HOME", dir.c_str(), 1);
    return true;
  }();
  (void)once;
  std::string text(reinterpret_cast<const char*>(data), size);
  int32_t ymd[3];
  ParseEpgDate(text, ymd);
  ParseLocalDateTime(text);

  // The date parsers above take input of any length, but the code below reads data[0] and data[1]
  // and divides by the size.
  if (size < 4) return 0;
  vantra::registry::RegKey key(HKEY_CURRENT_USER, kDataKey, true);
  // Always below size, so the tail is never empty. With size 10 and a first byte of 23, cut is 3:
  // the lock string gets bytes 1 to 3, the station string bytes 3 to 9.
  const size_t cut = data[0] % size;
  key.WriteString("AirLockedSpace", text.substr(1, cut));
  // The signed byte gives limits from -128 to 127, negative ones included.
  key.WriteInteger("AirMaxChannel", static_cast<int8_t>(data[1]));
  key.WriteString("AirChannel11D", text.substr(cut));
  key.WriteBinary("AirRF011SubChannels", data + cut, size - cut);
  // 42 is the size of one guide entry and 28, below, that of the last-channel record. Shorter
  // input stores a truncated record.
  key.WriteBinary("AirEpgCh000", data, size < 42 ? size : 42);
  key.WriteBinary("LastChannel", data, size < 28 ? size : 28);
  key.WriteString("LastEpgDate", text);
  SettingsEnvironment env;
  Settings s;
  Tables t;
  s.ReadTuneSpaces();
  s.ReadStationLists(env, &t);
  s.ReadGuideSettings();
  return 0;
}

// The suite's installer: links or copies a build's programs, libraries and plug-ins into a
// program folder (VANTRA_HOME/program unless another is chosen), registers the plug-ins with the
// installed vantra-register, writes the setup values the programs read to find each other,
// installs the drivers the build's "Drivinst.inf" lists with the installed Drivinst, and keeps a manifest of every file, folder, registry key and value it made. Uninstall
// removes exactly what the manifest lists (the drivers first, through Drivinst "/r"): values it overwrote get their old data back, and
// keys and folders that hold something written since (settings, recordings) stay and are
// reported.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "registry/registry.h"

namespace setup {

inline constexpr const char* kManifestName = "vantra-setup.manifest";
inline constexpr const char* kViewerDataKey = "Software\\Velmo\\OskaHDTV\\Data";
inline constexpr const char* kRemoteKey = "Software\\Velmo\\VantraRemote";
inline constexpr const char* kMachineKey = "Software\\Velmo\\Lumacast\\1.00.000";

// One registry value as stored.
struct RegValue {
  DWORD type = REG_NONE;
  std::vector<uint8_t> data;
  bool operator==(const RegValue&) const = default;
};

// What an install made; read back by uninstall.
struct Manifest {
  std::filesystem::path folder;            // the program folder
  bool made_folder = false;                // the folder did not exist before
  bool drivers = false;                    // Drivinst installed the listed drivers
  std::filesystem::path store;             // the driver store, when the drivers' install made it
  std::vector<std::string> dirs;           // folders made, relative to `folder`
  std::vector<std::string> files;          // files copied, relative to `folder`
  struct Key {
    HKEY root = nullptr;
    std::string path;
  };
  struct Value {
    HKEY root = nullptr;
    std::string path;
    std::string name;
    bool had_old = false;  // the value existed: `old` is put back
    RegValue old;
  };
  std::vector<Key> keys;  // keys made
  std::vector<Value> values;  // values written

  std::string Serialize() const;
  // Parses a manifest read from disk; false with the reason for anything malformed, a root
  // other than HKLM/HKCU, or a file or folder name that would leave the program folder.
  static bool Parse(const std::string& text, Manifest* out, std::string* error);
};

struct Options {
  std::filesystem::path from;    // the build folder: bin/, lib/, plugins/ (test-plugins/ excluded)
  std::filesystem::path folder;  // the program folder; empty: VANTRA_HOME/program
  // Closes the suite's running programs before their files go (bounded wait each).
  std::function<void()> close_suite_programs;
  std::FILE* out = stdout;
};

// The program folder used when none is chosen.
std::filesystem::path DefaultFolder();

// 0 on success; 1 on a failure (reported on stderr, an install rolled back).
int Install(const Options& o);
int Uninstall(const Options& o);

// Registry snapshot helpers, also used by the tests: every key ("ROOT\path", lower case) of
// HKLM and HKCU and every value of each.
struct Snapshot {
  struct KeyEntry {
    HKEY root = nullptr;
    std::string path;  // as stored
    std::vector<std::pair<std::string, RegValue>> values;
  };
  std::vector<std::pair<std::string, KeyEntry>> keys;  // sorted by the lower-case full name
  const KeyEntry* Find(const std::string& lower_full) const;
};
bool TakeSnapshot(Snapshot* out, std::string* error);

}  // namespace setup

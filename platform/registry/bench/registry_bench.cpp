// Cost of the registry calls the settings code makes by the hundred: a DWORD read, a string
// read, a DWORD write (one transaction each), and opening a key.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "registry/reg_key.h"

using vantra::registry::RegKey;

namespace {

// A temporary home directory filled with 200 numbered DWORD values and one string, removed when
// the program ends.
struct Home {
  Home() {
    char tmpl[] = "/tmp/vantra-bench-XXXXXX";
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    path = mkdtemp(tmpl);
    // Set before the first key is opened, so the key below is created with it in place.
    setenv("VANTRA_HOME", path.c_str(), 1);
    RegKey k(HKEY_CURRENT_USER, "Software\\Velmo\\OskaHDTV\\Data", true);
    for (int i = 0; i < 200; ++i) k.WriteDword("Value" + std::to_string(i), static_cast<DWORD>(i));
    k.WriteString("SetupDir", "/opt/vantra");
  }
  ~Home() { std::filesystem::remove_all(path); }
  std::string path;
};
// Built by the first benchmark that calls it, ahead of its timing loop; later ones share the same
// data.
Home& home() {
  static Home h;
  return h;
}

void BM_ReadDword(benchmark::State& state) {
  home();
  RegKey k(HKEY_CURRENT_USER, "Software\\Velmo\\OskaHDTV\\Data", false);
  // Value100 is among the values written at setup, so this times a read that finds its value.
  for (auto _ : state) benchmark::DoNotOptimize(k.ReadDword("Value100"));
}
BENCHMARK(BM_ReadDword);

void BM_ReadString(benchmark::State& state) {
  home();
  RegKey k(HKEY_CURRENT_USER, "Software\\Velmo\\OskaHDTV\\Data", false);
  for (auto _ : state) benchmark::DoNotOptimize(k.ReadString("SetupDir"));
}
BENCHMARK(BM_ReadString);

void BM_WriteDword(benchmark::State& state) {
  home();
  RegKey k(HKEY_CURRENT_USER, "Software\\Velmo\\OskaHDTV\\Data", true);
  DWORD v = 0;
  // The number goes up on each pass, so no write repeats the one before it.
  for (auto _ : state) benchmark::DoNotOptimize(k.WriteDword("Counter", ++v));
}
BENCHMARK(BM_WriteDword);

void BM_OpenKey(benchmark::State& state) {
  home();
  for (auto _ : state) {
    // The key is made inside the loop, so closing it in the destructor is timed too.
    RegKey k(HKEY_CURRENT_USER, "Software\\Velmo\\OskaHDTV\\Data", false);
    benchmark::DoNotOptimize(k.IsOpen());
  }
}
BENCHMARK(BM_OpenKey);

}  // namespace

BENCHMARK_MAIN();

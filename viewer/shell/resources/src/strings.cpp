#include "shell/strings.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "control_strings.h"
#include "win/module.h"

namespace vantra::shell {

namespace {
// The English string table of the viewer shell.
constexpr std::pair<uint32_t, const char*> kEnglish[] = {
    {50146, "EP46: Invalid DirectX version."},
    {55080, "OK"},
    {55096, "Arial"},
    {55531, "VantraHDTV"},
    {55533, "Copyright (C) The Vantra project. All rights reserved."},
    {55534, "About.."},
    {55554, "STEREO"},
    {55560, "About.."},
    {55561, "VantraTV2"},
    {58521, "Edit Favorites"},
    {59058, "No program information!"},
    {59059, "VantraHDTV Info"},
    {59060, "Do you want to reset the device?"},
    {59061, "Detecting signal on 'CH %d' failed."},
    {59062, "Hardware error"},
    {59063, "Reset the VantraHDTV, or reboot the PC."},
    {59064, "Please reboot the PC."},
    {59065, "Help file not found."},
    {59067, "VantraHDTV not found - Execution terminated"},
    {59069, "MPEG2 decoder not found. Execute the setup.exe again."},
    {59073, "RECORDING TERMINATED - Exceeds max REC size"},
    {59074, "RECORDING TERMINATED - out of disk space"},
    {59075, "Out of disk space"},
    {59077, "Application is already running!"},
    {59079, "VantraHDTVEng.chm"},
    {59104, "VantraHD Signal Checker Terminate on and after Start Program again."},
    {59105, "VantraHD Signal Checker"},
    {59107, "Playback Files"},
    {59108, "Please close this application before entering the suspend mode."},
    {59600, "Search for TV channels now?"},
    {59999, "ImageEng.Dll"},
    {60105, "A recording is in progress or scheduled. Exit VantraHDTV anyway?"},
};
static_assert(std::is_sorted(std::begin(kEnglish), std::end(kEnglish),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));
}  // namespace

std::string Text(uint32_t id) {
  std::array<char, 1024> buf{};
  if (const int n = LoadString(nullptr, id, buf.data(), static_cast<int>(buf.size())); n > 0) return {buf.data(), size_t(n)};
  const auto it = std::lower_bound(std::begin(kEnglish), std::end(kEnglish), id,
                                   [](const auto& e, uint32_t v) { return e.first < v; });
  if (it != std::end(kEnglish) && it->first == id) return it->second;
  const char* controls = ControlText(id);
  return controls ? controls : std::string();
}

}  // namespace vantra::shell

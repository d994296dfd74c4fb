/*
 * Supplies the settings window's texts by numeric id. The shell's string source is asked first,
 * and the built-in English table serves as the fallback, so a label still has wording when the
 * shell has none for it.
 */
#include "optionform/settings_texts.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "shell/strings.h"

namespace vantra::optionform {

namespace {

// The English texts of the settings window.
constexpr std::pair<uint32_t, const char*> kEnglish[] = {
    {55001, "Video"},
    {55009, "Brightness"},
    {55010, "Contrast"},
    {55011, "Hue"},
    {55012, "Saturation"},
    {55015, "Aspect Ratio"},
    {55016, "Stretched"},
    {55017, "Original"},
    {55018, "16:9 Fixed"},
    {55019, "4:3 Fixed"},
    {55020, "Display"},
    {55025, "Repeat File Playback"},
    {55028, "Show Signal Strength on the Controller"},
    {55029, "Show OSD"},
    {55030, "Quality"},
    {55047, "Use VMR Renderer"},
    {55049, "Show Signal Strength"},
    {55050, "Store"},
    {55060, "Channel"},
    {55061, "TV"},
    {55066, "Auto Scan"},
    {55067, "Abort"},
    {55072, "Connect to Internet"},
    {55075, "Channel Guide"},
    {55080, "OK"},
    {55081, "CANCEL"},
    {55088, "Audio"},
    {55091, "Enable Time-Shifting"},
    {55092, "Record Target"},
    {55103, "Select Internal Sound Cable Input"},
    {55104, "Deinterlace"},
    {55105, "for PC Monitor"},
    {55106, "for TV or Projector"},
    {55115, "Change Channels with the Mouse Wheel"},
    {55500, "Crop"},
    {55523, "Refresh Full Screen at 60Hz"},
    {55524, "Quality (1080i Mode)"},
    {55525, "Normal"},
    {55526, "High"},
    {55527, "Highest"},
    {55535, "4:3 Pan && Scan"},
    {55536, "Intel Pentium 4 : CPU 1.6GHz, AGP 4X"},
    {55538, "Intel Pentium 4 : CPU 2.4GHz, AGP 4X"},
    {55539, "Intel Pentium 4 : CPU 3.0GHz, AGP 8X"},
    {55540, "AMD Athlon XP : CPU 1600+, AGP 4X"},
    {55541, "AMD Athlon XP : CPU 2400+, AGP 4X"},
    {55542, "AMD Athlon XP : CPU 3000+, AGP 8X"},
    {55546, "PCM Audio without Cable"},
    {55558, "TV Multi-Sound"},
    {55559, "Enlarge OSD by Remote"},
    {55562, "Advanced OSD"},
    {55780, "PIP"},
    {55781, "PIP Position"},
    {55786, "PIP Size"},
    {59080, "Configuration - Rev "},
    {59900, "General"},
    {59902, "Video Parameter"},
    {59903, "Default"},
    {59907, "OSD"},
    {59917, "Use DxVA (Hardware accelerator for decoding)"},
    {59918, "Deinterlace"},
    {59931, "EPG"},
    {59936, "Sleep"},
    {59937, "Time"},
    {59938, "Not needed"},
    {59939, "After          minutes"},
    {59940, "Mode"},
    {59941, "Program Terminate"},
    {59942, "System Shutdown"},
    {59965, "Connected Internal Sound Cable"},
    {60061, "Show the Overlay Controller Automatically"},
    {60062, "Show the Channel List Automatically"},
    {60069, "LOAD"},
    {60070, "SAVE"},
    {60071, "Gamma"},
    {60084, "DMB"},
    {60092, "Dock the Controller to the Video Window"},
    {60093, "16:10 Fixed"},
    {60101, "Multi Device"},
};

}  // namespace

// Looks up by id, never by wording, since different ids may share a text: 55104 and 59918 both
// give "Deinterlace". The result is a copy the caller owns, with spacing and doubled ampersands
// exactly as in the table.
std::string SettingsText(uint32_t id) {
  std::string t = shell::Text(id);
  // An empty text counts as missing, so an id the shell answers with nothing still reaches the
  // English table; 55080 would then give "OK".
  if (!t.empty()) return t;
  // The scan checks entries one by one and stops at the first match. New entries can therefore go
  // anywhere, but a repeated id would hide the later one.
  const auto* it = std::find_if(std::begin(kEnglish), std::end(kEnglish), [id](const auto& e) { return e.first == id; });
  // The end check must come before the entry is read. An id unknown to both sources gives an empty
  // string, so callers can test for that.
  return it == std::end(kEnglish) ? std::string() : it->second;
}

}  // namespace vantra::optionform

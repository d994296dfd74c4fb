// The guide window's skin: the project's own pictures under the names the window asks for
// (button strips, page backgrounds, the weekday glyph strip, the station table's header, the
// recorded list's side picture). The build draws them into the "EpgSkin" pack beside the
// programs; the window reads the pack and draws a picture the pack lacks in its place, so a
// missing or damaged pack still gives a usable window.
#pragma once

#include <QFont>
#include <QImage>
#include <string>
#include <vector>

#include "win/module.h"

namespace vantra::guide::skin {

inline constexpr const char* kPackName = "EpgSkin.pack";

struct ButtonSkin {
  const char* button;  // the window's control
  const char* name;    // the picture's name
  const char* caption;
  int columns = 1;     // frame sets side by side
  int frames = 3;      // frames in all
  int width = 64, height = 24;
};
const std::vector<ButtonSkin>& Buttons();
// The controls of the thirteen genre buttons, in genre order.
std::vector<std::string> GenreControls();

// Page backgrounds and single pictures, by name.
inline constexpr const char* kBackgrounds[] = {"epg_background0", "epg_background1", "epg_background2",
                                               "epg_background3"};
inline constexpr const char* kWeekDays = "epg_WeekDays";  // seven 16 x 19 glyphs, Sunday first
inline constexpr const char* kChannelTableHeader = "epg_ChannelTableHeader";
inline constexpr const char* kPlaylistBasic = "epg_playlist_basic";
inline constexpr const char* kChannelButton = "epg_ChannelBtn";
// The time table's header strips: the first station column, then two column faces at x 186
// and 342 that the columns beyond the first take in turn ("epg_Table1" for the second group).
inline constexpr const char* kTableStrips[] = {"epg_Table", "epg_Table1"};
inline constexpr int kGlyphWidth = 16, kGlyphHeight = 19;

// The grid guide's and the now/next strip's pictures: backgrounds (JPEG) and button strips
// (the grid's three frames of 70 x 30, the strip's two of 200 x 30).
inline constexpr const char* kGridBackground = "NEW_EPG_BACKGROUND";
inline constexpr const char* kStripTile = "OSD_EPG_INFO_BACK";
inline constexpr const char* kGridButtons[] = {"NEW_EPG_RESERVED", "NEW_EPG_RECORD", "NEW_EPG_VIEW", "NEW_EPG_MANUAL",
                                               "NEW_EPG_WATCH"};
inline constexpr const char* kStripButtons[] = {"OSD_FULL_INFORMATION", "OSD_START_RECORDING", "OSD_SCHEDULE_RECORD",
                                                "OSD_HIDE", "OSD_BACK_EPG"};

// The reservation windows' button strips (JPEG; normal, hover and pressed frames of 70 x 24
// stacked): the recording options dialog's OK and Cancel and the reserved list's buttons.
struct FormButton {
  const char* name;
  const char* caption;
};
inline constexpr FormButton kReserveButtons[] = {
    {"recbtn_ok", "OK"},         {"recbtn_cancel", "Cancel"},    {"RESERVE_LIST_INSERT", "Insert"},
    {"RESERVE_LIST_DELETE", "Delete"}, {"RESERVE_LIST_EDIT", "Edit"}, {"RESERVE_LIST_OK", "OK"},
    {"RESERVE_LIST_CANCEL", "Cancel"}};

// Every picture's name and whether the pack keeps it as JPEG (else BMP).
struct Picture {
  std::string name;
  bool jpeg = false;
};
std::vector<Picture> Pictures();
// Draws the named picture; a null image for a name the skin does not have.
QImage Art(const std::string& name);

// The pack opened once (from the program folder); pictures come from it, else from Art.
class Skin {
 public:
  Skin();
  ~Skin();
  Skin(const Skin&) = delete;
  Skin& operator=(const Skin&) = delete;
  QImage Picture(const std::string& name) const;
  bool from_pack() const { return module_ != nullptr; }
  // The pack itself, for the windows that load their pictures by resource name (null when
  // it is missing).
  HMODULE module() const { return module_; }

 private:
  HMODULE module_ = nullptr;
};

// The station table's header: the header picture with, for each of the four days from
// `first_weekday` (1 Sunday .. 7 Saturday), the weekday's glyph at x = 156 i + 101, y 5.
QImage DayHeader(const Skin& skin, int first_weekday);

// A header strip of the time table over every station (156 pixels each after a 30-pixel hour
// band): strip 0 names the stations from the first, strip 1 from the fifth when there are more
// than four (else it equals strip 0). Each column names its station (one point larger, bold)
// and its channel, "ch " and the channel's short name, or "ch x" without one. The window
// keeps both in memory.
struct HeaderStation {
  int channel = 0;  // 0: none
  std::string name;
};
QImage StationHeaderStrip(const Skin& skin, const std::vector<HeaderStation>& stations, int strip, int country,
                          const QFont& font);

}  // namespace vantra::guide::skin

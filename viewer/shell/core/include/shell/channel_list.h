// The channel menu and the channel list beside the picture, without their widgets: the menu
// items built from the channel tables (captions, tags, separators, column breaks), the list's
// rows for a tab, its placement and layout, the skin colour sets, the window outline and the
// scroll arithmetic. The windows draw what these decide.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/ch_manager.h"
#include "shell/display.h"

namespace vantra::shell {

// ---- Channel menu ----

// Tags: (code << 16) | programme for digital entries, code << 16 for analog ones, 0 for the
// separator between digital and analog entries, kRadioSeparatorTag before the first radio
// service.
inline constexpr int32_t kRadioSeparatorTag = -999;
inline constexpr int kMenuColumnItems = 25;    // a new column every 25 items
inline constexpr int kMenuMaxBrokenItems = 150;  // above this the menu is one column

struct TMenuItem {
  std::string caption;  // "-" for a separator
  int32_t tag = 0;
  bool checked = false;
  bool columnBreak = false;
};

struct ChannelMenuContext {
  bool tdmb = false;         // a T-DMB device: TV and radio services
  bool dvb = false;          // the system is DVB
  bool qamDevice = false;    // the device tunes QAM
  bool analogTuner = false;  // the device has an analog tuner
  bool majorMinor = false;   // channels are numbered major-minor
  int32_t lastChannel = 0, lastProgram = 0;
  // Analog codes whose row in the options' channel list has an empty name (their name is cleared).
  std::vector<int32_t> unnamedAnalog;
};

// The channel menu of the sorted sub-channels whose code is in the table's code list (T-DMB:
// every TV and radio service).
std::vector<TMenuItem> BuildChannelMenu(TChManager& tv, const ChannelMenuContext& c);
// The tuned entries checked: the tag's code equals `code` and, for digital entries, its
// programme equals `program`.
void CheckTunedChannelMenu(std::vector<TMenuItem>& menu, int32_t code, int32_t program);

// The favourites menu: one item per favourite on a tuned channel (tag = its index), then,
// when any, a separator, and always the editor's item (`editCaption`, tag -1) last.
inline constexpr int32_t kEditFavouritesTag = -1;
std::vector<TMenuItem> BuildFavouritesMenu(const std::vector<TSubChannel>& favourites, const TChManager& tv,
                                           const std::string& editCaption);

// The favourite to check for the tuned channel: for a digital code the one with that
// programme, else the last one with that code; for an analog code the first with that code.
// Checks its item (tag = index) in `menu`; -1 when none.
int CheckTunedFavourite(std::vector<TMenuItem>& menu, const std::vector<TSubChannel>& favourites, int32_t code,
                        int32_t program);

// The programme menu of one channel's programme list (a played file or tape; under multiview
// the PIP's programmes of the tuned channel). TV services first, then, when there are radio
// services, a separator and one item per radio service; a new column every 25 items.
//  - PIP menu: tag = programme number (radio items too), the PIP's programme checked;
//  - else: tag = the entry's position in the list, the current position checked; outside DVB a
//    QAM entry is offered only when the device tunes QAM.
struct SubChannelMenuContext {
  bool forPip = false;
  bool dvb = false;
  bool qamDevice = false;
  int32_t pipProgram = 0;  // forPip
  int current = 0;         // !forPip: the current input programme's position
};
std::vector<TMenuItem> BuildSubChannelMenu(const std::vector<TSubChannel>& programmes, const SubChannelMenuContext& c);

// The PIP channel menu of the PIP device's own table, in sorted order: digital entries
// "D<major>" (with " (<name>)" when named; flagged entries skipped), a separator, then the
// analog ones "<rf>" (with " (CATV)" or " (AIR)" when the name holds that word; only when the
// PIP device has an analog tuner); a T-DMB table lists its TV services by name. Radio services
// are never offered, nor, outside DVB on a PIP device without QAM, QAM channels. Tag =
// (code << 16) | programme, the PIP's channel checked, a new column every 25 items.
struct PipChannelMenuContext {
  bool dvb = false;
  bool pipQam = false;     // the PIP device tunes QAM
  bool pipAnalog = false;  // the PIP device has an analog tuner
  bool tdmb = false;       // the PIP signal is T-DMB
  int32_t code = 0, program = 0;
};
std::vector<TMenuItem> BuildPipChannelMenu(TChManager& pip, const PipChannelMenuContext& c);
// QAM modulations (64 and 256).
inline bool IsQamModulation(int modulation) { return modulation == 2 || modulation == 3; }

// The input menu (the input button, the channel display off the tuner): TV 3, Cable 2, DMB 4,
// Video 1, S-Video 0 as tags (the input-source index), the current one checked. Cable is not
// offered on DVB devices, TV and Cable only with a tuner, DMB only with T-DMB beside the
// digital tuner, Video and S-Video only with a crossbar. `text` gives a caption by its number.
struct InputMenuContext {
  bool dvb = false, tuner = true, tdmbAndDtv = false, crossbar = false;
  int current = 3;
};
std::vector<TMenuItem> BuildInputSourceMenu(const InputMenuContext& c, const std::function<std::string(uint32_t)>& text);

// ---- Programme display ----

// The source the main window plays: the tuner, a file or a D-VHS tape.
enum class ProgrammeSource { Tuner, File, Dvhs };
// The channel text of the Enter key: "CH D<major>" (major 0: "CH D <rf>" on the tuner, "File",
// "Dvhs"), outside DVB followed by "-<minor> "; analog "CH <rf, two digits>".
std::string ChannelLabelText(int32_t code, int32_t major, int32_t minor, bool dvb, ProgrammeSource source);
// " AM hh:mm" / " PM hh:mm" (12-hour, 12 for noon); three blanks before it outside country 82.
std::string ClockText(int hour, int minute, int country);
// The two indicator buttons' frames for a programme number: tens (at most 9) and units.
std::pair<int, int> SubChannelFrames(int value);
// The longest leading part of `name`, cut at character boundaries, whose width (`width` of
// a candidate) is at most `maxWidth`.
std::string FitProgramName(const std::string& name, int maxWidth, const std::function<int(const std::string&)>& width);

// ---- Channel list ----

inline constexpr size_t kMaxListRows = 1000;  // the row-tag table; longer menus are cut here

struct TListRow {
  std::string caption;
  int32_t tag = 0;  // kRadioSeparatorTag for the "RADIO" header row
};

// The caption without everything up to and including the first "Ch" and the character after it.
std::string ListCaption(const std::string& menuCaption);
// The digital (T-DMB: TV) tab is chosen for a digital code (T-DMB: unless the radio picture shows).
bool ChooseDigitalTab(bool tdmb, bool radioImageVisible, int32_t code);

class TChListModel {
 public:
  // Looks up the sub-channel of (code, programme) in the main table (T-DMB tabs).
  using SubLookup = std::function<bool(int32_t code, int32_t program, TSubChannel& out)>;

  // The rows of the tab for the menu; the row of (c0, p0) becomes current (any programme of
  // an analog code), else row 0. False when the tag table was full and items were left out.
  bool Fill(const std::vector<TMenuItem>& menu, bool digitalTab, bool tdmb, int32_t c0, int32_t p0,
            const SubLookup& lookup = {});
  const std::vector<TListRow>& Rows() const { return rows_; }
  bool DigitalTab() const { return digitalTab_; }
  // The row selected after the fill (-1: none, as when the last item examined had no channel).
  int Selected() const { return selected_; }
  void Select(int row) { selected_ = row >= 0 && row < static_cast<int>(rows_.size()) ? row : -1; }
  // The first row of (code, programme) (any programme when `anyProgram`); 0 when none.
  int FindRow(int32_t code, int32_t program, bool anyProgram) const;
  // The tag to tune for the selected row; nullopt for none or the header row.
  std::optional<int32_t> ChosenTag() const;

 private:
  std::vector<TListRow> rows_;
  bool digitalTab_ = true;
  int selected_ = -1;
};

// The colours and positions of a skin (0 the default skin; 1..3 the others; others clamp).
struct ChListSkinColours {
  uint32_t list, selectedText, normalText, headerText, headerFill;
  bool boxBorder;
  int exitRight, exitTop;  // exit button at (window width - exitRight, exitTop)
  int digitalX, analogX;
  uint32_t trackOn, trackOff, button, thumbOff, thumbOn, pointOff, pointOn, outline;
};
ChListSkinColours ChListColours(int skinIndex);

struct ChListLayout {
  Rect window, top, body, bottom, box, list, scrollBar;
  int fontSize = 10, rowHeight = 22;
  bool scrollVisible = false;
};
// The window's rectangle: beside the display (windowed; 3 pixels over it with the automatic
// list), or inside the display at the picture's right edge (full screen).
Rect ChListPlacement(const Rect& display, int panelWidth, int topWidth, bool fullScreen, bool autoShow);
// The layout for the window's height, the skin pieces' sizes and the number of rows.
ChListLayout ArrangeChList(const Rect& window, int topW, int topH, int bottomH, bool fullScreen, int rows);

// The window outline: a polygon and two ellipses (default skin), or only the rectangle.
struct ChListOutline {
  std::vector<std::pair<int, int>> polygon;
  std::vector<Rect> ellipses;
};
ChListOutline ChListShape(const Rect& client, int skinIndex, bool fullScreen);

// The scroll position that brings row i to the top where possible.
int ScrollPositionForRow(int row, int rowHeight, int max, int pageSize);

}  // namespace vantra::shell

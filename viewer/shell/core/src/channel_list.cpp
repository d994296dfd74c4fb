/*
 * Builds the channel, favourites, programme and input menus, keeps the model of the channel list
 * window, and computes its labels, colours and geometry. Channel menu items carry a tag with the
 * channel code in the upper 16 bits and the programme number in the lower 16.
 * CheckTunedChannelMenu and TChListModel unpack that tag again, so its layout must stay the same
 * in all of them. Favourites and programme menus use other tags, mostly positions in the vector
 * they were built from. A typical path is BuildChannelMenu, then TChListModel::Fill, then
 * ChosenTag for the row picked.
 */
#include "shell/channel_list.h"

#include <algorithm>
#include <cstdio>

#include "settings/channel_codes.h"

namespace vantra::shell {

namespace {

constexpr uint8_t kModulation8Vsb = 4;

// Asks for the codes again on every call and searches them linearly, so a menu loop pays this for
// each entry.
bool InCodes(const TChManager& tv, int32_t code) {
  const auto codes = tv.Codes();
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Takes the code by value because ChannelToRf overwrites its argument.
int32_t RfNumber(int32_t code) {
  settings::ChannelToRf(code);
  return code;
}

void AddItem(std::vector<TMenuItem>& menu, std::string caption, int32_t tag, bool checked) {
  menu.push_back({std::move(caption), tag, checked, false});
}

// Column breaks at every 25th item, none at all in a menu longer than 150 items.
void BreakColumns(std::vector<TMenuItem>& menu) {
  const bool breaks = menu.size() <= static_cast<size_t>(kMenuMaxBrokenItems);
  for (size_t i = 0; i < menu.size(); ++i) menu[i].columnBreak = breaks && i % kMenuColumnItems == 0;
}

// Collects television and radio separately in one walk, then joins them with a separator, which is
// added even if one side is empty. Services that are neither are dropped.
std::vector<TMenuItem> BuildTdmbMenu(TChManager& tv, const ChannelMenuContext& c) {
  std::vector<TMenuItem> tvItems, radioItems;
  tv.Sort(4);
  TSubChannel s;
  for (int i = 0; tv.GetSubChannel(i, s); ++i) {
    const bool checked = s.code == c.lastChannel && s.programNumber == c.lastProgram;
    // Shifting as unsigned avoids overflow in a signed shift, and the mask keeps the programme out
    // of the code half. Code 5007 with programme 3 gives 5007 * 65536 + 3 = 328138755.
    const int32_t tag = static_cast<int32_t>(static_cast<uint32_t>(s.code) << 16 | (s.programNumber & 0xFFFF));
    if (IsTvService(s.serviceType)) AddItem(tvItems, s.name, tag, checked);
    else if (IsRadioService(s.serviceType)) AddItem(radioItems, s.name, tag, checked);
  }
  std::vector<TMenuItem> menu = std::move(tvItems);
  menu.push_back({"-", 0, false, false});
  menu.insert(menu.end(), radioItems.begin(), radioItems.end());
  return menu;
}

}  // namespace

// Walks the sorted channels once, adding separators as the kind of entry changes. Column breaks
// come last because they depend on the final item count, separators included.
std::vector<TMenuItem> BuildChannelMenu(TChManager& tv, const ChannelMenuContext& c) {
  std::vector<TMenuItem> menu;
  if (c.tdmb) {
    menu = BuildTdmbMenu(tv, c);
  } else {
    tv.Sort(4);
    TSubChannel s;
    bool sawDigital = false, sawAnalog = false, lastRadio = false;
    for (int i = 0; tv.GetSubChannel(i, s); ++i) {
      if (!InCodes(tv, s.code)) continue;
      std::string label, name = s.name;
      int32_t tag = 0;
      bool checked = false;
      const bool digital = settings::IsDigitalChannel(s.code);
      if (digital) {
        // Flagged entries are skipped; QAM channels need a QAM device outside DVB.
        if (s.scrambled != 0) continue;
        if (!c.dvb && !c.qamDevice && s.modulation != kModulation8Vsb) continue;
        label = "D" + std::to_string(s.major);
        // Outside DVB an 8VSB channel with major 7 and minor 1 reads "D7-1"; under DVB without
        // majorMinor it reads "D7".
        if (c.majorMinor || (!c.dvb && s.modulation == kModulation8Vsb)) label += "-" + std::to_string(s.minor);
        tag = static_cast<int32_t>(static_cast<uint32_t>(s.code) << 16 | (s.programNumber & 0xFFFF));
        checked = s.code == c.lastChannel && s.programNumber == c.lastProgram;
      } else {
        if (!c.analogTuner) continue;
        label = std::to_string(RfNumber(s.code));
        // Reduces the station name to its source, so channel 7 reads "Ch 7 (CATV)". The blank and
        // the brackets must be present to match.
        if (name.find(" (CATV)") != std::string::npos) name = "CATV";
        else if (name.find(" (AIR)") != std::string::npos) name = "AIR";
        if (std::find(c.unnamedAnalog.begin(), c.unnamedAnalog.end(), s.code) != c.unnamedAnalog.end()) name.clear();
        // The lower half stays 0 for analogue, and the check mark ignores the programme.
        tag = static_cast<int32_t>(static_cast<uint32_t>(s.code) << 16);
        checked = s.code == c.lastChannel;
        // Placed once, before the first analogue item that follows a digital one.
        if (sawDigital && !sawAnalog) menu.push_back({"-", 0, false, false});
        sawAnalog = true;
      }
      const bool radio = IsRadioService(s.serviceType);
      // Marks the start of each run of radio entries, but never opens the menu. Its own tag lets
      // TChListModel::Fill turn it into a heading, while plain separators carry 0.
      if (radio && !menu.empty() && !lastRadio) menu.push_back({"-", kRadioSeparatorTag, false, false});
      lastRadio = radio;
      sawDigital = sawDigital || digital;
      AddItem(menu, name.empty() ? "Ch" + label : "Ch " + label + " (" + name + ")", tag, checked);
    }
  }
  BreakColumns(menu);
  return menu;
}

// Tags are positions in favourites, not in the menu, so entries left out for a missing code do not
// shift the others. The edit item is present even when nothing else is.
std::vector<TMenuItem> BuildFavouritesMenu(const std::vector<TSubChannel>& favourites, const TChManager& tv,
                                           const std::string& editCaption) {
  std::vector<TMenuItem> menu;
  for (size_t i = 0; i < favourites.size(); ++i)
    if (InCodes(tv, favourites[i].code)) {
      menu.push_back({favourites[i].name, static_cast<int32_t>(i), false, menu.size() % kMenuColumnItems == 0});
    }
  if (!menu.empty()) menu.push_back({"-", 0, false, false});
  menu.push_back({editCaption, kEditFavouritesTag, false, false});
  return menu;
}

// An analogue code stops at its first favourite. A digital one stops at the exact programme, and
// otherwise ends on the last favourite of that channel: with programmes 1 and 2 stored and 3
// tuned, the second is marked. A result of -1 clears all the marks.
int CheckTunedFavourite(std::vector<TMenuItem>& menu, const std::vector<TSubChannel>& favourites, int32_t code,
                        int32_t program) {
  int found = -1;
  for (size_t i = 0; i < favourites.size(); ++i) {
    if (favourites[i].code != code) continue;
    if (!settings::IsDigitalChannel(code)) {
      found = static_cast<int>(i);
      break;
    }
    found = static_cast<int>(i);
    if (favourites[i].programNumber == program) break;
  }
  for (TMenuItem& m : menu)
    if (m.caption != "-" && m.tag != kEditFavouritesTag) m.checked = m.tag == found;
  return found;
}

// Lists programmes in two passes, television first and radio after a separator. For the main
// picture the tag is the position in programmes, which stays right when entries are filtered out;
// for the PIP it is the programme number.
std::vector<TMenuItem> BuildSubChannelMenu(const std::vector<TSubChannel>& programmes, const SubChannelMenuContext& c) {
  std::vector<TMenuItem> menu;
  bool radio = false;
  for (size_t i = 0; i < programmes.size(); ++i) {
    const TSubChannel& s = programmes[i];
    if (IsRadioService(s.serviceType)) {
      radio = true;
      continue;
    }
    if (c.forPip) {
      AddItem(menu, s.name, s.programNumber, s.programNumber == c.pipProgram);
    } else if (c.dvb || s.modulation == kModulation8Vsb || c.qamDevice) {
      AddItem(menu, s.name, static_cast<int32_t>(i), static_cast<int>(i) == c.current);
    }
  }
  if (radio) {
    menu.push_back({"-", 0, false, false});
    // The PIP's radio items carry their programme number too: its handler takes the tag as
    // the programme to show.
    for (size_t i = 0; i < programmes.size(); ++i) {
      const TSubChannel& r = programmes[i];
      if (!IsRadioService(r.serviceType)) continue;
      if (c.forPip) AddItem(menu, r.name, r.programNumber, r.programNumber == c.pipProgram);
      else AddItem(menu, r.name, static_cast<int32_t>(i), static_cast<int>(i) == c.current);
    }
  }
  // Unlike BreakColumns, this sets breaks however long the menu is.
  for (size_t i = 0; i < menu.size(); ++i) menu[i].columnBreak = i % kMenuColumnItems == 0;
  return menu;
}

// Uses the same tag layout as the main channel menu, but leaves out radio services and does not
// test entries against Codes().
std::vector<TMenuItem> BuildPipChannelMenu(TChManager& pip, const PipChannelMenuContext& c) {
  std::vector<TMenuItem> menu;
  pip.Sort(4);
  TSubChannel s;
  bool sawDigital = false, sawAnalog = false;
  for (int i = 0; pip.GetSubChannel(i, s); ++i) {
    if (IsRadioService(s.serviceType)) continue;
    const bool digital = settings::IsDigitalChannel(s.code);
    if (digital && !c.dvb && !c.pipQam && IsQamModulation(s.modulation)) continue;
    std::string caption;
    if (c.tdmb) {
      if (!IsTvService(s.serviceType)) continue;
      caption = s.name;
    } else if (digital) {
      if (s.scrambled != 0) continue;
      caption = "D" + std::to_string(s.major);
      if (!s.name.empty()) caption += " (" + s.name + ")";
      sawDigital = true;
    } else {
      if (!c.pipAnalog) continue;
      caption = std::to_string(RfNumber(s.code));
      // Matches the bare word, so names such as "7 - CATV" count here as well.
      if (s.name.find("CATV") != std::string::npos) caption += " (CATV)";
      else if (s.name.find("AIR") != std::string::npos) caption += " (AIR)";
      if (sawDigital && !sawAnalog) menu.push_back({"-", 0, false, false});
      sawAnalog = true;
    }
    // Zeroed for analogue so that the tag depends on the code alone.
    const int32_t program = digital ? s.programNumber : 0;
    const int32_t tag = static_cast<int32_t>(static_cast<uint32_t>(s.code) << 16 | (program & 0xFFFF));
    const bool checked = s.code == c.code && (!digital || s.programNumber == c.program);
    AddItem(menu, std::move(caption), tag, checked);
  }
  for (size_t i = 0; i < menu.size(); ++i) menu[i].columnBreak = i % kMenuColumnItems == 0;
  return menu;
}

std::vector<TMenuItem> BuildInputSourceMenu(const InputMenuContext& c, const std::function<std::string(uint32_t)>& text) {
  struct Row {
    int index;
    uint32_t caption;
    bool offered;
  };
  // Row order is menu order; the index, not the position, becomes the tag and is compared with the
  // current input.
  const Row rows[] = {{3, 55003, c.tuner}, {2, 55048, c.tuner && !c.dvb}, {4, 60084, c.tdmbAndDtv},
                      {1, 55004, c.crossbar}, {0, 55005, c.crossbar}};
  std::vector<TMenuItem> menu;
  for (const Row& r : rows)
    if (r.offered) AddItem(menu, text(r.caption), r.index, r.index == c.current);
  return menu;
}

// Analogue channel 7 gives "CH 07". Digital major 7, minor 1 outside DVB gives "CH D7-1 " with a
// trailing blank. With major 0 the text falls back on the source: the RF number for the tuner, or
// a fixed word.
std::string ChannelLabelText(int32_t code, int32_t major, int32_t minor, bool dvb, ProgrammeSource source) {
  int32_t rf = code;
  settings::ChannelToRf(rf);
  // Tests the original code, since rf has already been converted.
  if (!settings::IsDigitalChannel(code)) {
    char text[32];
    std::snprintf(text, sizeof text, "CH %.2d", rf);
    return text;
  }
  std::string label;
  if (major != 0)
    label = "CH D" + std::to_string(major);
  else if (source == ProgrammeSource::Tuner)
    label = "CH D " + std::to_string(rf);
  else
    label = source == ProgrammeSource::File ? "File" : "Dvhs";
  if (!dvb) label += "-" + std::to_string(minor) + " ";
  return label;
}

// Hours above 12 lose 12 and noon stays 12, so 13:05 reads "PM 01:05", while hour 0 reads "AM 00".
std::string ClockText(int hour, int minute, int country) {
  char text[32];
  const bool pm = hour >= 12;
  const int h = hour > 12 ? hour - 12 : hour;
  std::snprintf(text, sizeof text, " %s %.2d:%.2d", pm ? "PM" : "AM", h, minute);
  return (country != 82 ? "   " : "") + std::string(text);
}

// Splits a value into tens and units, 47 into 4 and 7. Negative values count as 0 and the tens
// stop at 9.
std::pair<int, int> SubChannelFrames(int value) {
  value = std::max(value, 0);
  return {std::min(value / 10, 9), value % 10};
}

std::string FitProgramName(const std::string& name, int maxWidth, const std::function<int(const std::string&)>& width) {
  // Character boundaries of the UTF-8 text, longest first.
  std::string best;
  // Starts from the empty prefix and grows by whole characters, keeping the last one that fits. It
  // stops at the first prefix that is too wide, so width must not shrink as text is added.
  for (size_t end = 0; end <= name.size();) {
    const std::string part = name.substr(0, end);
    if (width(part) > maxWidth) break;
    best = part;
    if (end == name.size()) break;
    ++end;
    while (end < name.size() && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) ++end;
  }
  return best;
}

// Moves the check mark in a finished menu without rebuilding it. Separators are skipped by tag,
// and the programme is compared only for digital codes, masked to 16 bits as it was when packed.
void CheckTunedChannelMenu(std::vector<TMenuItem>& menu, int32_t code, int32_t program) {
  for (TMenuItem& m : menu) {
    if (m.tag == 0 || m.tag == kRadioSeparatorTag) continue;
    const int32_t c = m.tag >> 16;
    m.checked = c == code && (!settings::IsDigitalChannel(c) || (m.tag & 0xFFFF) == (program & 0xFFFF));
  }
}

// "Ch D7-1 (NEWS)" becomes "D7-1 (NEWS)"; a caption without "Ch" is returned unchanged.
std::string ListCaption(const std::string& menuCaption) {
  const size_t at = menuCaption.find("Ch");
  if (at == std::string::npos) return menuCaption;
  // The character after "Ch" (a blank, or the first of the label) goes too; a UTF-8 character
  // goes whole.
  size_t end = at + 2;
  if (end < menuCaption.size()) {
    ++end;
    while (end < menuCaption.size() && (static_cast<unsigned char>(menuCaption[end]) & 0xC0) == 0x80) ++end;
  }
  return menuCaption.substr(end);
}

// In the T-DMB case the digital tab is the television tab, which is why the radio image decides.
bool ChooseDigitalTab(bool tdmb, bool radioImageVisible, int32_t code) {
  if (tdmb) return !radioImageVisible;
  return code >= 5001 && code != 9999;
}

// Rebuilds the rows for one tab from a channel menu and selects the row of channel c0, programme
// p0. Returns false when matching items had to be left out because the list was full.
bool TChListModel::Fill(const std::vector<TMenuItem>& menu, bool digitalTab, bool tdmb, int32_t c0, int32_t p0,
                        const SubLookup& lookup) {
  rows_.clear();
  digitalTab_ = digitalTab;
  selected_ = -1;
  int current = -1;
  int32_t lastCode = 0;
  bool complete = true;
  for (const TMenuItem& m : menu) {
    const int32_t code = m.tag >> 16, program = m.tag & 0xFFFF;
    lastCode = code;
    bool include = false;
    if (m.tag == kRadioSeparatorTag) {
      include = digitalTab;
    } else if (tdmb) {
      TSubChannel s;
      // Without a lookup the service type is unknown, so no T-DMB channel is listed.
      if (m.caption != "-" && lookup && lookup(code, program, s))
        include = digitalTab ? IsTvService(s.serviceType) : IsRadioService(s.serviceType);
    } else {
      // Below 65536 the code half is empty, which excludes plain separators.
      include = m.tag >= 65536 && settings::IsDigitalChannel(code) == digitalTab;
    }
    if (!include) continue;
    if (rows_.size() >= kMaxListRows) {
      complete = false;
      // Continues rather than stops, so that lastCode ends up describing the last menu item.
      continue;
    }
    if (m.tag == kRadioSeparatorTag) {
      rows_.push_back({"RADIO", kRadioSeparatorTag});
      continue;
    }
    rows_.push_back({tdmb ? m.caption : ListCaption(m.caption), m.tag});
    const bool anyProgram = !settings::IsDigitalChannel(code);
    // The first match wins. Analogue rows match on the code alone.
    if (current < 0 && code == c0 && (anyProgram || program == (p0 & 0xFFFF)))
      current = static_cast<int>(rows_.size()) - 1;
  }
  // Nothing is selected when the last menu item has no code or no row was added. Without an exact
  // match, FindRow supplies the channel's first row.
  if (lastCode != 0 && !rows_.empty()) selected_ = current >= 0 ? current : FindRow(c0, p0, false);
  return complete;
}

// Gives 0 when no row has the code, even for an empty list, so callers must check that rows exist.
int TChListModel::FindRow(int32_t code, int32_t program, bool anyProgram) const {
  // A programme not (yet) known for the channel still finds the channel's first row, so the
  // list never marks another channel as the tuned one.
  int sameChannel = -1;
  for (size_t i = 0; i < rows_.size(); ++i) {
    const int32_t tag = rows_[i].tag;
    if (tag == kRadioSeparatorTag || (tag >> 16) != code) continue;
    if (anyProgram || (tag & 0xFFFF) == (program & 0xFFFF)) return static_cast<int>(i);
    if (sameChannel < 0) sameChannel = static_cast<int>(i);
  }
  return std::max(sameChannel, 0);
}

// A heading can be selected but is not a channel, so it gives no value, like having no selection.
std::optional<int32_t> TChListModel::ChosenTag() const {
  if (selected_ < 0 || selected_ >= static_cast<int>(rows_.size())) return std::nullopt;
  const int32_t tag = rows_[static_cast<size_t>(selected_)].tag;
  if (tag == kRadioSeparatorTag) return std::nullopt;
  return tag;
}

ChListSkinColours ChListColours(int skinIndex) {
  // Indices outside 1 to 3 take this fixed set, so element 0 of the tables below is never read.
  if (skinIndex <= 0 || skinIndex > 3)
    return {0, 16776960, 255, 16776960, 12937777, false, 37, 17, 94, 15,
            0, 8388608, 0, 66162, 204030, 66162, 204030, 66162};
  static constexpr uint32_t kList[4] = {0, 9633698, 15778214, 10658559};
  static constexpr uint32_t kTrackOff[4] = {8388608, 35349, 11424798, 153};
  const uint32_t list = kList[skinIndex];
  return {list, list, 5592405, list, 12937777, true, 20, 6, 97, 18,
          list, kTrackOff[skinIndex], list, 5592405, 12926004, 5592405, 12926004, 5592405};
}

// Full screen puts the list against the panel's right edge: panel width 1920 and top width 300
// give 1620 to 1920. Otherwise it starts at the display's right edge, overlapping it by 3 pixels
// when shown automatically.
Rect ChListPlacement(const Rect& display, int panelWidth, int topWidth, bool fullScreen, bool autoShow) {
  const int h = display.Height();
  if (fullScreen) return {panelWidth - topWidth, 0, panelWidth, h};
  const int left = display.right - (autoShow ? 3 : 0);
  return {left, display.top, left + topWidth, display.top + h};
}

// The window rectangle keeps the caller's coordinates, top, body, bottom, box and scroll bar are
// relative to the window, and the list has its own origin at 0,0.
ChListLayout ArrangeChList(const Rect& window, int topW, int topH, int bottomH, bool fullScreen, int rows) {
  ChListLayout l;
  // Absurd picture sizes from a replaced pack are bounded so the window stays usable.
  topW = std::clamp(topW, 60, 2000);
  topH = std::clamp(topH, 0, 400);
  bottomH = std::clamp(bottomH, 0, 400);
  // The window grows to hold at least the top and bottom pictures, so the body height cannot go
  // negative.
  const int h = std::max(window.Height(), topH + bottomH);
  l.window = {window.left, window.top, window.left + topW, window.top + h};
  l.top = {0, 0, topW, topH};
  l.body = {0, topH, topW, h - bottomH};
  l.bottom = {0, h - bottomH, topW, h};
  l.box = {l.body.left + 15, l.body.top + 15, l.body.right - 15, std::max(l.body.top + 15, l.body.bottom - 15)};
  l.fontSize = fullScreen ? 14 : 10;
  l.rowHeight = fullScreen ? 28 : 22;
  const int listH = std::max(0, rows) * l.rowHeight;
  // Twenty rows outside full screen need 20 * 22 = 440 pixels; a lower box shows the scroll bar
  // and narrows the list by 20 to make room for it.
  l.scrollVisible = listH > l.box.Height();
  const int boxW = l.box.Width();
  l.list = {0, 0, l.scrollVisible ? boxW - 20 : boxW, listH};
  l.scrollBar = {l.box.left + boxW - 20, l.box.top + 2, l.box.left + boxW - 2, l.box.bottom - 2};
  return l;
}

// Skin 0 has two cut corners with an ellipse at each, on the right normally and on the left in
// full screen. Other skins use the plain rectangle.
ChListOutline ChListShape(const Rect& c, int skinIndex, bool fullScreen) {
  const int L = c.left, T = c.top, R = c.right, B = c.bottom;
  ChListOutline o;
  if (skinIndex != 0) {
    o.polygon = {{L, T}, {R, T}, {R, B}, {L, B}};
    return o;
  }
  if (!fullScreen) {
    o.polygon = {{L, T}, {R - 21, T}, {R, T + 21}, {R, B - 25}, {R - 25, B}, {L, B}};
    o.ellipses = {{R - 51, T - 1, R + 1, T + 49}, {R - 45, B - 49, R + 1, B + 1}};
  } else {
    o.polygon = {{L + 19, T}, {R, T}, {R, B}, {L + 25, B}, {L, B - 25}, {L, T + 21}};
    o.ellipses = {{L - 1, T - 1, L + 51, T + 49}, {L - 1, B - 49, L + 45, B - 1}};
  }
  return o;
}

// Puts the row at the top unless that would scroll past the end. Row 10 at height 22 asks for 220,
// but with max 440 and page 300 the result is 140. The outer bound gives 0 when everything fits on
// one page.
int ScrollPositionForRow(int row, int rowHeight, int max, int pageSize) {
  return std::max(0, std::min(max - pageSize, row * rowHeight));
}

}  // namespace vantra::shell

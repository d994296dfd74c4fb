/*
 * Looks up a fixed English text by its number in a table built into the program. The table is
 * constant and sorted by number, which the compiler checks, so the lookup can use a binary search
 * and needs no setup or locking. Texts come back exactly as stored: placeholders such as %s and %d
 * are not filled in here, so changing their order or type in an entry also affects the code that
 * formats it.
 */
#include "control_strings.h"

#include <algorithm>
#include <iterator>

namespace vantra::shell {

namespace {
// The English texts of the controller (its buttons' hints included), the recording alarm and
// their dialogs.
constexpr std::pair<uint32_t, const char*> kControls[] = {
    {57001, "Help<F1>"},
    {57002, "Minimize"},
    {57003, "Maximize<Alt+Enter>"},
    {57004, "Exit<Alt+F4>"},
    {57005, "REW<PgDown>"},
    {57006, "Play<Space>"},
    {57007, "FF<PgUp>"},
    {57008, "Start Position<Home>"},
    {57009, "Instant Replay<Backspace>"},
    {57010, "Record<Ctrl+R>"},
    {57011, "Last Position<End>"},
    {57012, "Pause/Play<Space>"},
    {57013, "Channel Up<Up>"},
    {57014, "Channel Down<Down>"},
    {57015, "Volume Up<Right>"},
    {57016, "Volume Down<Left>"},
    {57017, "Mute On/Off<Ctrl+Space>"},
    {57018, "Program Guide<Ctrl+E>"},
    {57020, "Live TV<Ctrl+L>"},
    {57021, "Input Source<Ctrl+P>"},
    {57022, "Configuration<Ctrl+M>"},
    {57023, "Channel/Input"},
    {57025, "Stop<Ctrl+S>"},
    {57026, "Mark-in"},
    {57027, "Mark-out"},
    {57028, "Cut marked area"},
    {57029, "Scheduled recording"},
    {57030, " Connecting internet to download EPG... "},
    {57031, "Open File<Ctrl+F>"},
    {57032, "SnapShot<Ctrl+I>"},
    {57033, "Activate DVHS<Ctrl+D>"},
    {57034, "Favorite Channels<Ctrl+H>"},
    {57035, "TeleText<Alt+X>"},
    {57036, "Time-Shifting<Alt+T>"},
    {57037, "Extended Menu Show/Hide"},
    {57038, "PIP<Alt+P>"},
    {58502, "TV Program Guide "},
    {58507, "Full Screen "},
    {58522, "Recording Scheduler "},
    {59007, "Duration:"},
    {59053, "[%s] is scheduled for recording.\r\n\r\nWant to cancel the current recording?"},
    {59054, "Start recording in . . ."},
    {59055, "'%s' is scheduled for recording %s : CH %s TV\r\nGo ahead?"},
    {59071, "'%s' recording done!"},
    {59114, "End of scheduled recording - application will be terminated!"},
    {59115, "End of schedule - application will be terminated"},
    {59116, "End of scheduled recording - application will be terminated! Run suspend mode!"},
    {59117, "End of scheduled recording - application will be terminated! Run hibernation mode!"},
    {59118, "End of scheduled recording - application will be terminated. system will be shutdown."},
    {59280, "DVHS NAME TO Rec"},
    {59281, "FILE NAME TO Rec"},
    {59282, "FILE + DVHS NAME TO Rec"},
    {59292, "Two analog channels cannot be record simultaneously with the current version."},
    {59500, "Error none"},
    {59501, "Invalid function call"},
    {59502, "Invalid parameters"},
    {59503, "SmartCut already created"},
    {59504, "Out of memory"},
    {59505, "Invalid file format"},
    {59506, "Unable to open source file."},
    {59507, "Sequence header not found"},
    {59928, "Add"},
    {59929, "Change"},
    {59944, "Free space of drive %s is %s, it's time-shiftable up to %d hr %d min."},
    {59960, "Exist Channel"},
    {59989, "RF CH"},
    {59990, "MODE"},
    {59991, "TYPE"},
    {59992, "SERVICE"},
    {60025, "PIP Select Channel"},
    {60026, "PIP Position"},
    {60027, "PIP Record"},
    {60028, "PIP Size"},
    {60029, "PIP Program Toggle"},
    {60073, "Slow forward"},
    {60074, "Slow rewind"},
    {60075, "Repeat-in"},
    {60076, "Repeat-out"},
    {60077, "Start A-B Repeat"},
    {60111, "'%s' is scheduled for Watch %s : CH %s TV\r\nGo ahead?"},
    {60137, "Load"},
};
// The binary search in ControlText relies on this order, so an entry added in the wrong place
// stops the build instead of making some numbers unfindable. Equal neighbours still pass the
// check; with a duplicated number, the first entry would be the one found.
static_assert(std::is_sorted(std::begin(kControls), std::end(kControls),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));
}  // namespace

// The result points to a string literal, so it stays valid for the whole run and must not be
// freed. Test for null before building a std::string from it.
const char* ControlText(uint32_t id) {
  // Finds the first entry whose number is not below the id, which need not be a match: 57019 is
  // not in the table, so the search stops at 57020.
  const auto it = std::lower_bound(std::begin(kControls), std::end(kControls), id,
                                   [](const auto& e, uint32_t v) { return e.first < v; });
  // The end check has to come first, since an id above 60137 leaves nothing to dereference. The
  // equality test then turns a near miss into null.
  return it != std::end(kControls) && it->first == id ? it->second : nullptr;
}

}  // namespace vantra::shell

#include "control_strings.h"

#include <algorithm>
#include <iterator>

namespace vantra::shell {

namespace {
// The English texts of the controller, the recording alarm and their dialogs.
constexpr std::pair<uint32_t, const char*> kControls[] = {
    {57026, "Mark-in"},
    {57027, "Mark-out"},
    {57028, "Cut marked area"},
    {57030, " Connecting internet to download EPG... "},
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
    {60075, "Repeat-in"},
    {60076, "Repeat-out"},
    {60077, "Start A-B Repeat"},
    {60111, "'%s' is scheduled for Watch %s : CH %s TV\r\nGo ahead?"},
    {60137, "Load"},
};
static_assert(std::is_sorted(std::begin(kControls), std::end(kControls),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));
}  // namespace

const char* ControlText(uint32_t id) {
  const auto it = std::lower_bound(std::begin(kControls), std::end(kControls), id,
                                   [](const auto& e, uint32_t v) { return e.first < v; });
  return it != std::end(kControls) && it->first == id ? it->second : nullptr;
}

}  // namespace vantra::shell

// The viewer's run harness, on only with VANTRA_RUN_HARNESS=1 (the run driver sets it): shots
// of what the viewer shows, for the main job and its picture checks. Two seconds after the
// first picture it writes live.png; once no on-screen box is left on the picture it writes
// live-clean.png with live-clean.json (rectangles of the windows, the video panel and the boxes
// shown, in the picture's coordinates). Without a picture ten seconds after the start it writes
// live.png all the same, its JSON saying "picture": false. A same-user copy-data request with the number
// kShotRequest writes more shots under the name it carries; kChListRequest double-clicks rows
// of the channel list; kKeyRequest presses a key on the main window. Files go to VANTRA_RUN_OUT, else
// "run-output" under VANTRA_HOME, each written beside and renamed so a reader never sees half.
#pragma once

#include <QRect>
#include <QString>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness_request.h"
#include "win/types.h"

class QWidget;
namespace gui {
class PlatformWindowWidget;
}

namespace vantra::shell {

class TMainForm;
class TChListForm;

// A channel-list request on the list (see harness_request.h): the tag of the row it names,
// double-clicked unless only the selected row was asked for; 0 when there is none or the
// list is hidden (-1 for the selected row then).
int32_t ChannelListRequest(TChListForm& list, const ChListRequest& r);

// Whether a sample of 32-bit pixels holds a picture: enough pixels, outside the `skip`
// rectangles (the on-screen boxes drawn into the same pixels), neither black nor the overlay
// colour key 0x100010. A panel nobody draws video into stays black around its boxes.
bool HoldsPicture(const uint32_t* pixels, int width, int height, int stride, const std::vector<QRect>& skip = {});

// What the harness records beside a shot.
struct ShotRecord {
  struct Window {
    std::string className, caption;
    QRect rect;
  };
  struct Box {
    int index = 0;
    QRect rect;
  };
  QRect desktop;
  std::vector<Window> windows;
  QRect videoPanel;
  std::vector<Box> osd;
  bool picture = false;
  std::string decoder, renderer;
  // Failures of the picture path the engine reported since the start (0xBAE5 fallback to its
  // software decoders, 0x83EB decoder-to-renderer connection failed), each once.
  std::vector<int32_t> decoderFailures;
  // The part of the decoded picture the renderer shows (left, top, width, height in its pixels;
  // the crop margins cut it), empty when the renderer does not say: a picture check cuts its
  // reference frames the same way.
  QRect videoSource;
  std::string positionLed;     // the position LED as the user reads it ("-00:00:30")
  int32_t streamPosition = 0;  // the engine's stream position, seconds (behind live: negative)
  // The engine's stream length, seconds: what time-shift holds up to live, so its growth is how
  // much of the broadcast came in, on the stream's own clock.
  int32_t streamLength = 0;
  std::string nextReservation;  // code of the reservation the recording alarm waits for
  // The now/next strip: whether it shows, its title labels and the titles of the events they
  // show (a JSON object as the guide writes it; empty: none).
  std::string guideStrip;
  // The picture-in-picture panel (empty when PIP is off) and whether it shows a picture.
  QRect pipPanel;
  bool pipPicture = false;
};
std::string ShotJson(const ShotRecord& r);

// What the harness needs of the viewer.
struct HarnessProbe {
  std::function<QWidget*()> videoPanel;
  std::function<HWND()> videoWindow;  // the platform window the renderer draws into
  // The on-screen boxes shown now, in the panel's coordinates.
  std::function<std::vector<ShotRecord::Box>()> osd;
  // The decoder and renderer in use, as far as the engine says.
  std::function<std::string()> decoder, renderer;
  std::function<std::vector<int32_t>()> decoderFailures;
  std::function<QRect()> videoSource;
  std::function<std::string()> positionLed;
  std::function<int32_t()> streamPosition, streamLength;
  std::function<std::string()> nextReservation;
  std::function<std::string()> guideStrip;
  // Drags the time-shift bar's slider to the seconds and lets it go; false when it cannot.
  std::function<bool(int32_t)> barDrag;
  // The picture-in-picture panel while PIP is on (a platform window its renderer draws under).
  std::function<gui::PlatformWindowWidget*()> pipPanel;
  // Presses a key (A-Z, 0-9) on the main window; false when it cannot.
  std::function<bool(char)> key;
  // Shows a hidden controller as the user's "Show Controller" does; whether it is shown.
  std::function<bool()> showController;
  // Carries out a channel-list request; the row's tag, 0 for none.
  std::function<int32_t(const ChListRequest&)> channelList;
};

class RunHarness {
 public:
  RunHarness(HarnessProbe probe, std::filesystem::path out);
  ~RunHarness();
  RunHarness(const RunHarness&) = delete;
  RunHarness& operator=(const RunHarness&) = delete;

  // The harness of the viewer's windows when VANTRA_RUN_HARNESS=1, else null.
  static std::unique_ptr<RunHarness> FromEnvironment(TMainForm& main);

  // What a settings-OK request does (the settings window is made after the harness).
  void SetSettingsOk(std::function<bool()> press);

  // Writes <name>.png and <name>.json; false when either cannot be written.
  bool Shot(const std::string& name);
  ShotRecord Record() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantra::shell

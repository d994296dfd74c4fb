// Geometry of the video display window: frame resizing with the picture's aspect and a
// minimum size, edge snapping, the sizes of the on-screen text boxes and the 100-byte record
// that mirrors a box to the engine.
#pragma once

#include <cstdint>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "shell/pvr.h"

namespace vantra::shell {

struct Rect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  int32_t Width() const { return right - left; }
  int32_t Height() const { return bottom - top; }
  bool operator==(const Rect&) const = default;
};

// Frame pieces around the picture.
struct FramePieces {
  int32_t left = 0, right = 0, top = 0, bottom = 0;
};

enum TAspectRatio : uint8_t {
  ratioStretched, ratioOriginal, ratio16x9Fixed, ratio4x3Fixed, ratio4x3PanScan, ratio16x10Fixed
};

constexpr int32_t kMinWindowWidth = 180, kMinWindowHeight = 90;

// One step of a frame drag: handle 1 left, 2 right, 3 top, 4 bottom, 5 top-left, 6 top-right,
// 7 bottom-left, 8 bottom-right; the cursor at (cx, cy).
void ResizeStep(Rect& r, int handle, int32_t cx, int32_t cy, TAspectRatio aspect, const FramePieces& p);
// Aspect step 1..4 (1 left from height, 2 top from width, 3 right from height, 4 bottom from width).
void AspectStep(Rect& r, int step, TAspectRatio aspect, const FramePieces& p);

// One edge's snapping state against the screen edge at `edge` (0 or the desktop size).
struct EdgeSnap {
  bool snapped = false;
  // The new position of the edge for a proposed one.
  int32_t Apply(int32_t pos, int32_t edge);
};

struct OsdSizes {
  int32_t font = 0, stationFont = 0;
  int32_t channelW = 0, channelH = 0, stationW = 0, stationH = 0, signalW = 0, signalH = 0, snapW = 0, snapH = 0;
  int32_t extra = 0;
};
// Sizes of the boxes for a video panel of w x h.
OsdSizes ScaleOsd(int32_t w, int32_t h, bool localInput, bool remoteOsd, bool tdmb, bool korea, int32_t signal);

// What a change of the monitor's size does to the windows: nothing when the size is the
// remembered one; else, when the video window is wider than the new monitor, it shrinks to
// the monitor's width in the shape of the first window size, and the controller is centred
// under it (kept on the screen). Full screen is left first and entered again later.
struct DisplayChangePlan {
  bool changed = false;
  bool resize = false;
  int32_t videoW = 0, videoH = 0;
  int32_t controllerLeft = 0, controllerTop = 0;
};
DisplayChangePlan PlanDisplayChange(int32_t oldW, int32_t oldH, int32_t newW, int32_t newH, int32_t w0, int32_t h0,
                                    int32_t videoW, int32_t videoTop, int32_t controllerW, int32_t controllerH);

// The rubber band of a zoom selection from `start` to `current` (points in the coordinates of
// `dest`, the engine's destination rectangle): horizontally between the two x, as high as the
// destination's shape asks, down from the start when the cursor is below it and up otherwise.
// nullopt while a corner would lie outside the destination (the band is then left as it was).
std::optional<Rect> ZoomBand(const Rect& dest, int32_t startX, int32_t startY, int32_t curX, int32_t curY);
// The source rectangle that shows `band` of the destination: each edge mapped from the
// destination into the saved source rectangle.
Rect ZoomSource(const Rect& band, const Rect& dest, const Rect& source);

// The mirror record of a box drawn (clear false) or cleared.
VideoBlock41E OsdMirrorRecord(int32_t index, bool clear, std::string_view text, const Rect& box, uint32_t fontId,
                              uint32_t colour);

// Ageing of the four text boxes by the display's one-second OSD timer: a box shown is cleared
// once its lifetime of ticks has passed since it was last drawn; the channel box takes the
// station box with it.
class OsdAgeing {
 public:
  static constexpr int kBoxes = 4;
  void Shown(int index, int lifetime);
  void Cleared(int index);
  bool Showing(int index) const { return index >= 0 && index < kBoxes && left_[static_cast<size_t>(index)] > 0; }
  // One tick: the boxes to clear now.
  std::vector<int> Tick();

 private:
  std::array<int, kBoxes> left_{};  // ticks until the box is cleared, 0 when not shown
};

}  // namespace vantra::shell

/*
 * Works out window, on-screen text and zoom geometry, and leaves the drawing to the caller.
 * ResizeStep applies a drag, lets AspectStep restore the picture's proportions and then enforces
 * the minimum size. ZoomBand turns a drag into a band on the display, and ZoomSource maps such a
 * band into source coordinates. Most of the functions depend on their arguments alone; EdgeSnap
 * and OsdAgeing keep state between calls, so their results depend on what was called before.
 */
#include "shell/display.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vantra::shell {

// Moves one edge so that the area inside the frame gets the fixed ratio; the other three stay put.
// Steps 1 to 4 move left, top, right and bottom. Other aspect values leave the rectangle as it is.
void AspectStep(Rect& r, int step, TAspectRatio aspect, const FramePieces& p) {
  int wNum, hNum;
  switch (aspect) {
    case ratio16x9Fixed: wNum = 16, hNum = 9; break;
    case ratio4x3Fixed:
    case ratio4x3PanScan: wNum = 4, hNum = 3; break;
    case ratio16x10Fixed: wNum = 16, hNum = 10; break;
    default: return;
  }
  const int32_t wi = r.right - r.left - p.left - p.right, hi = r.bottom - r.top - p.top - p.bottom;
  // Dividing first makes the result a whole multiple of the ratio: at 16:9 a width of 1000 gives
  // 1000 / 16 = 62, then 62 * 9 = 558.
  const int32_t widthForHeight = (hi / hNum) * wNum, heightForWidth = (wi / wNum) * hNum;
  switch (step) {
    case 1: r.left = r.right - (widthForHeight + p.left + p.right); break;
    case 2: r.top = r.bottom - (heightForWidth + p.top + p.bottom); break;
    case 3: r.right = r.left + widthForHeight + p.left + p.right; break;
    case 4: r.bottom = r.top + heightForWidth + p.top + p.bottom; break;
  }
}

// Handles 1 to 4 drag the left, right, top and bottom edges; 5 to 8 drag the top-left, top-right,
// bottom-left and bottom-right corners. The step chosen for AspectStep decides which edge gives
// way to keep the ratio.
void ResizeStep(Rect& r, int handle, int32_t cx, int32_t cy, TAspectRatio aspect, const FramePieces& p) {
  int step = 0;
  switch (handle) {
    case 5: r.left = cx, r.top = cy, step = 1; break;
    case 8: r.right = cx, r.bottom = cy, step = 3; break;
    case 6: r.right = cx, r.top = cy, step = 2; break;
    case 7: r.left = cx, r.bottom = cy, step = 4; break;
    case 1:
      if (r.right - cx >= kMinWindowWidth) r.left = cx;
      if (r.top >= r.bottom) r.top = r.bottom - kMinWindowHeight;
      step = 2;
      break;
    case 2:
      if (cx - r.left > kMinWindowWidth) r.right = cx;
      step = 4;
      break;
    case 3:
      if (r.bottom - cy >= kMinWindowHeight) r.top = cy;
      if (r.left >= r.right) r.left = r.right - kMinWindowWidth;
      step = 1;
      break;
    case 4:
      if (cy - r.top > kMinWindowHeight) r.bottom = cy;
      step = 3;
      break;
    default: return;
  }
  AspectStep(r, step, aspect, p);
  // The minimum is applied after the ratio, so it wins where the two conflict. The edge pushed out
  // is on the dragged side, which keeps the opposite edge still.
  if (r.Width() < kMinWindowWidth) {
    if (handle == 1 || handle == 5 || handle == 7) r.left = r.right - kMinWindowWidth;
    if (handle == 2 || handle == 6 || handle == 8) r.right = r.left + kMinWindowWidth;
  }
  if (r.Height() < kMinWindowHeight) {
    if (handle == 3 || handle == 5 || handle == 6) r.top = r.bottom - kMinWindowHeight;
    if (handle == 4 || handle == 7 || handle == 8) r.bottom = r.top + kMinWindowHeight;
  }
}

// Captures a position within 19 of the edge and holds it there until a later call is 6 or more
// away. Release lands 20 away, just outside the capture range, so passing that result back in does
// not snap again. With edge 0, position 15 gives 0, and a following 6 gives 20.
int32_t EdgeSnap::Apply(int32_t pos, int32_t edge) {
  const int32_t d = pos - edge;
  if (!snapped) {
    if (d >= -19 && d <= 19) {
      snapped = true;
      return edge;
    }
    return pos;
  }
  if (d >= 6) {
    snapped = false;
    return edge + 20;
  }
  if (d <= -6) {
    snapped = false;
    return edge - 20;
  }
  return edge;
}

// Sizes follow the picture diagonal. For 1920 by 1080 it is 2203, so the first branch gives font
// 44 and channel width 2203 / 7 + 10 = 324, and the other gives 88 and 550.
OsdSizes ScaleOsd(int32_t w, int32_t h, bool localInput, bool remoteOsd, bool tdmb, bool korea, int32_t signal) {
  // Nearest integer, halves to the even neighbour.
  const int32_t d = static_cast<int32_t>(std::nearbyint(std::sqrt(double(w) * w + double(h) * h)));
  OsdSizes o;
  int32_t wc, ws;
  if (localInput || !remoteOsd) {
    o.font = d / 50, wc = d / 7 + 10, ws = d / 6, o.extra = 0;
  } else {
    o.font = d / 25, wc = d / 4, ws = d / 3, o.extra = 10;
  }
  if (tdmb && o.font >= 8 && o.font <= 13) o.font = 13;
  o.stationFont = o.font - 5;
  o.signalW = signal <= 0 ? o.font * 10 : o.font * 17;
  o.signalH = o.font + o.extra + 20;
  o.snapW = w - 50;
  o.snapH = o.font + 20;
  o.channelW = wc;
  o.channelH = o.extra + o.font + 10;
  o.stationW = korea ? wc : ws;
  o.stationH = o.extra + o.font + 10;
  return o;
}

DisplayChangePlan PlanDisplayChange(int32_t oldW, int32_t oldH, int32_t newW, int32_t newH, int32_t w0, int32_t h0,
                                    int32_t videoW, int32_t videoTop, int32_t controllerW, int32_t controllerH) {
  DisplayChangePlan p;
  if (newW == oldW && newH == oldH) return p;
  p.changed = true;
  // A width below 16 would make w0 / 16 zero and the next division fail. A picture narrower than
  // the new screen needs no resize, so just the changed flag is set.
  if (newW >= videoW || w0 < 16) return p;
  // Height units per sixteenth of the width: 1920 by 1080 gives 1080 / 120 = 9, so a new width of
  // 1280 gives a height of 80 * 9 = 720.
  const int32_t k = h0 / (w0 / 16);
  p.resize = true;
  p.videoW = newW;
  p.videoH = (newW / 16) * k;
  p.controllerLeft = std::max(0, (newW - controllerW) / 2);
  p.controllerTop = videoTop + p.videoH;
  // If the controller would start below the screen, it is placed against the bottom edge and
  // overlaps the picture.
  if (newH < p.controllerTop) p.controllerTop = newH - controllerH;
  return p;
}

VideoBlock41E OsdMirrorRecord(int32_t index, bool clear, std::string_view text, const Rect& box, uint32_t fontId,
                              uint32_t colour) {
  VideoBlock41E rec{};
  auto put = [&](size_t off, uint32_t v) {
    // Stores the low byte first whatever the host's byte order.
    for (int i = 0; i < 4; ++i) rec.bytes[off + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(0, static_cast<uint32_t>(index));
  put(4, clear ? 1u : 0u);
  if (clear) return rec;
  // At most 63 bytes go into offsets 8 to 70, so the zeroed byte at 71 still ends the text.
  const size_t n = std::min<size_t>(text.size(), 63);
  std::memcpy(rec.bytes + 8, text.data(), n);
  put(72, static_cast<uint32_t>(n));
  put(76, static_cast<uint32_t>(box.left));
  put(80, static_cast<uint32_t>(box.top));
  put(84, static_cast<uint32_t>(box.right));
  put(88, static_cast<uint32_t>(box.bottom));
  put(92, fontId);
  put(96, colour);
  return rec;
}

std::optional<Rect> ZoomBand(const Rect& dest, int32_t sx, int32_t sy, int32_t cx, int32_t cy) {
  if (dest.Width() <= 0) return std::nullopt;
  const int32_t left = std::min(sx, cx), right = std::max(sx, cx);
  // The height comes from the dragged width, so the band keeps the display's proportions: on 1600
  // by 900, a 400 wide drag gives 225. The pointer's y only chooses whether the band goes up or
  // down.
  const int32_t h = static_cast<int32_t>(int64_t{dest.Height()} * (right - left) / dest.Width());
  const Rect band = cy >= sy ? Rect{left, sy, right, sy + h} : Rect{left, sy - h, right, sy};
  const auto inside = [&](int32_t x, int32_t y) { return x >= dest.left && x <= dest.right && y >= dest.top && y <= dest.bottom; };
  if (!inside(band.left, band.top) || !inside(band.right, band.bottom)) return std::nullopt;
  return band;
}

Rect ZoomSource(const Rect& band, const Rect& dest, const Rect& src) {
  const auto map = [](int32_t v, int32_t d0, int32_t dSize, int32_t s0, int32_t sSize) {
    // Multiplying in 64 bits before dividing keeps precision and avoids overflow. With a display
    // 1000 wide and a source 1920 wide, both from 0, 250 maps to 480.
    return dSize == 0 ? s0 : static_cast<int32_t>(int64_t{sSize} * (v - d0) / dSize + s0);
  };
  return {map(band.left, dest.left, dest.Width(), src.left, src.Width()),
          map(band.top, dest.top, dest.Height(), src.top, src.Height()),
          map(band.right, dest.left, dest.Width(), src.left, src.Width()),
          map(band.bottom, dest.top, dest.Height(), src.top, src.Height())};
}

void OsdAgeing::Shown(int index, int lifetime) {
  // Zero marks a box that is not counting, so a shown box gets at least one tick.
  if (index >= 0 && index < kBoxes) left_[static_cast<size_t>(index)] = std::max(lifetime, 1);
}

void OsdAgeing::Cleared(int index) {
  if (index >= 0 && index < kBoxes) left_[static_cast<size_t>(index)] = 0;
}

std::vector<int> OsdAgeing::Tick() {
  std::vector<int> due;
  for (int i = 0; i < kBoxes; ++i) {
    int& n = left_[static_cast<size_t>(i)];
    // A box is reported once, on the tick that takes its count from 1 to 0.
    if (n > 0 && --n == 0) due.push_back(i);
  }
  // The station box belongs to the channel box and goes with it.
  if (std::find(due.begin(), due.end(), 0) != due.end() && left_[1] > 0) {
    left_[1] = 0;
    due.push_back(1);
  }
  return due;
}

}  // namespace vantra::shell

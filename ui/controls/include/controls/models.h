// The arithmetic of the skinned controls, apart from the widgets that show it: which frame a
// strip button draws, where the time-shift bar's slider and fill lie and how its cut marks
// change, the scroll bar's layout, thumb and hit test, the progress bar's filled width, the
// time display's digits and the scrolling label's fit. The widgets call these; tests reach them
// without a window.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace controls {

// Left/top inclusive, right/bottom exclusive when drawn; hit tests include all four edges.
struct IRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool contains_edges(int x, int y) const { return x >= left && x <= right && y >= top && y <= bottom; }
  friend bool operator==(const IRect&, const IRect&) = default;
};

// num / den rounded to the nearest integer, halves to the even neighbour; den 0 counts as 1.
int64_t RoundHalfEven(int64_t num, int64_t den);
// The int nearest to v.
int ClampToInt(int64_t v);

// ---- Bitmap-strip button ----

enum class TDirection { _Vertical, _Horizontal };

// Frame choice of the strip button. Frames per set n = TotalFrames div Columns (Columns 0 or
// below counts as 1), base frame b = n * ColumnIndex, activated frame a = n + b - 2; the drawn
// frame d never passes b + n - 1 and never goes below 0.
class BmButtonFrames {
 public:
  int TotalFrames() const { return total_; }
  int CurrentFrame() const { return current_; }
  int Columns() const { return columns_; }
  int ColumnIndex() const { return column_index_; }
  bool Activated() const { return activated_; }
  bool ShowEnabled() const { return show_enabled_; }
  bool ShowOnly() const { return show_only_; }
  bool MousePresse() const { return mouse_presse_; }
  bool PressedInside() const { return pressed_inside_; }
  bool Hover() const { return hover_; }
  int Display() const { return d_; }
  int FramesPerSet() const { return n_; }
  int BaseFrame() const { return b_; }
  bool HasActivatedFrame() const { return has_activated_; }

  void SetTotalFrames(int v);
  void SetCurrentFrame(int v);
  void SetActivated(bool v);
  void SetShowEnabled(bool v);
  void SetColumns(int v);  // leaves has-activated-frame and a as the last TotalFrames gave them
  void SetColumnIndex(int v);
  void SetShowOnly(bool v) { show_only_ = v; }

  // Pointer events (left button only). MouseMove answers whether the pointer is inside, which
  // runs or pauses a repeat; MouseUp answers whether the release raises OnClick (the caller
  // raises it before FinishMouseUp, so that MousePresse still reads true in the handler).
  void MouseDown();
  bool MouseMove(int x, int y, int width, int height);
  bool MouseUpClicks() const { return pressed_inside_; }
  void FinishMouseUp();
  void MouseEnter();
  void MouseLeave();

  // The control's size for one frame of a w x h strip; false when nothing is to be applied
  // (an empty strip with TotalFrames 0 or below, or a size of 0).
  bool FitSize(TDirection dir, int strip_w, int strip_h, int* w, int* h) const;

 private:
  void Clamp();
  int ActivatedOr(int frame) const { return activated_ && has_activated_ ? a_ : frame; }
  int total_ = 1, current_ = 0, columns_ = 1, column_index_ = 0;
  bool activated_ = false, show_enabled_ = true, show_only_ = false;
  int n_ = 1, b_ = 0, a_ = -1, d_ = 0;
  bool has_activated_ = false, hover_ = false, pressed_inside_ = false, mouse_presse_ = false;
};

// ---- Time-shift bar ----

// One cut mark.
struct TInOut {
  int64_t InPosition = 0;
  int64_t OutPosition = 0;
  int32_t InTime = 0;
  int32_t OutTime = 0;
  int32_t InX = 0;
  int32_t OutX = 0;
  uint8_t State = 0;  // 0 empty, 1 start set, 2 end set, 3 complete
  std::string Name;
};

// The cutter's segment block: a 32-bit count, then from byte 8 up to 256 entries of 256 bytes.
constexpr size_t kSegmentEntrySize = 256;
constexpr size_t kSegmentMaxEntries = 256;
constexpr size_t kSegmentBlockSize = 8 + kSegmentEntrySize * kSegmentMaxEntries;
constexpr size_t kSegmentNameMax = 238;

// Text cut to at most `max_bytes` bytes without splitting a UTF-8 sequence.
std::string CutUtf8(const std::string& s, size_t max_bytes);

class TimeShiftModel {
 public:
  int LineSize = 1;
  int TrackLeft = 0;
  int TrackRight = 300;
  int TrackTop = 25;
  int TrackBottom = 25;
  int SliderWidth = 10;
  int SliderHeight = 20;
  int InnerHeight = 0;
  bool IsFilePlayMode = false;
  bool IsShowAsHMS = false;
  std::string PrefixName = "Cut";

  int StreamLength() const { return length_; }
  int StreamPosition() const { return position_; }
  int StreamPosTime() const { return length_ > 0 ? position_ : 0; }
  int PauseSeconds() const { return pause_; }
  int PauseMinutes() const { return pause_ / 60; }
  int InnerWidth() const { return inner_width_; }

  void SetStreamPosition(int p) { position_ = p; UpdateSlider(); }
  void SetStreamLength(int n) { length_ = n; UpdateFillRect(); }
  void SetPauseSeconds(int n) { pause_ = n; }
  void SetPauseMinutes(int m) { pause_ = ClampToInt(int64_t{m} * 60); }
  void SetInnerWidth(int n) { inner_width_ = n; UpdateSlider(); }
  void SetVisibility();  // the vertical extents of slider and fill
  void RefreshAll() { position_ = 0; length_ = 0; pause_ = 300; }

  void UpdateSlider();
  void UpdateFillRect();
  const IRect& Slider() const { return slider_; }
  const IRect& Fill() const { return fill_; }

  // Painting: whether the picture must be composed anew (moves of more than 2 pixels, or a
  // drag); Painted() remembers what was composed.
  bool NeedsRedraw(bool has_background, bool has_slider) const;
  void Painted() { painted_slider_ = slider_; painted_fill_ = fill_; }
  // The complete marks' stripes (x extents) as they are drawn.
  std::vector<std::pair<int, int>> MarkStripes() const;

  // Dragging. Press answers whether a drag starts; Move answers whether the position moved
  // (the caller raises OnPositionMove); Release answers true for the end of a drag (ChangePos)
  // and false for a plain click (OnClick).
  bool Press(int x, int y);
  bool Move(int x, int y);
  bool Release();
  bool Dragging() const { return dragging_; }

  int PositionToX(int64_t t) const;

  // Marks. Each answers whether the marks changed (the caller raises OnMarkUpdate).
  bool SetMarkIn(int32_t t, int64_t p);
  bool SetMarkOut(int32_t t, int64_t p);
  // Answers how many OnMarkUpdate the origin change raises.
  int SetTimeOrigin(int t);
  void ResetMarks();
  bool DeleteMark(int i);
  int GetMarkCount() const { return static_cast<int>(marks_.size()); }
  int GetMarkState(int i) const { return Valid(i) ? marks_[i].State : 0; }
  std::string GetMarkName(int i) const { return Valid(i) ? marks_[i].Name : std::string(); }
  void SetMarkName(int i, const std::string& s) { if (Valid(i)) marks_[i].Name = s; }
  void GetMarkSeconds(int i, int32_t* in, int32_t* out) const;
  void SetMarkSeconds(int i, int32_t in, int32_t out);
  void GetMarkPositions(int i, int64_t* in, int64_t* out) const;
  void SetMarkPositions(int i, int64_t in, int64_t out);
  void GetMarkPixels(int i, int32_t* in, int32_t* out) const;
  void SetMarkPixels(int i, int32_t in, int32_t out);
  void ClearMark(int i);
  int CurrentMark() const { return current_; }
  int TimeOrigin() const { return origin_; }
  int TimeOriginX() const { return origin_x_; }
  std::string MakeMarkName(int index) const;
  // Writes the complete marks into the cutter's block (see kSegmentBlockSize); a block too
  // short for an entry gets no more entries. Nothing is written when there are no marks.
  void GetCompleteMarks(std::span<uint8_t> block) const;

 private:
  bool Valid(int i) const { return i >= 0 && i < GetMarkCount(); }
  int FindMark(int64_t p) const;
  void PruneMarks(int64_t s, int64_t e);
  int position_ = 0, length_ = 0, pause_ = 300, inner_width_ = 0;
  IRect slider_, fill_, painted_slider_, painted_fill_;
  bool dragging_ = false;
  int last_x_ = 0, last_y_ = 0;
  std::vector<TInOut> marks_;
  int current_ = 0, origin_ = 0, origin_x_ = 0;
};

// ---- Scroll bar ----

enum class TDrawScrollBarKind { askVertical, askHorizontal };
enum class TDrawScrollCode { ascNone, ascLineUp, ascLineDown, ascPageUp, ascPageDown, ascPosition, ascTrack,
                             ascTop, ascBottom, ascEndScroll };
// Part codes of the bar.
enum TMousePosition : int { mpNone = 0, mpFirstButton = 1, mpTrackBefore = 2, mpThumb = 3, mpTrackAfter = 4,
                            mpLastButton = 5 };

class ScrollBarModel {
 public:
  int Position() const { return position_; }
  int Max() const { return max_; }
  int Min() const { return min_; }
  int PageSize() const { return page_; }
  TDrawScrollBarKind Kind() const { return kind_; }
  int SmallChange = 1;
  int LargeChange = 1;

  // Position write: clamped; when it changes `changed` runs (OnScroll, OnChange) with the new
  // position by reference, which is then clamped and kept. Answers whether it changed.
  bool SetPosition(int p, const std::function<void(int&)>& changed = {});
  bool SetPageSize(int n);
  bool SetMin(int n);
  bool SetMax(int n);  // also lowers PageSize and Position, without events
  bool SetKind(TDrawScrollBarKind k);

  void Layout(int width, int height);
  bool Visible() const { return static_cast<int64_t>(max_) - min_ + 1 != page_; }
  int ThumbLength() const { return thumb_len_; }
  IRect FirstButton() const { return first_; }
  IRect LastButton() const { return last_; }
  int ThumbStart(int p) const;  // top (vertical) or left for a position, not dragging
  IRect Thumb() const;          // at the position, or at the drag coordinate while dragging
  IRect TrackBefore() const;
  IRect TrackAfter() const;
  int HitTest(int x, int y) const;
  int CoordToPosition(int c) const;

  // Dragging of the thumb: start at a press coordinate along the axis; each drag step answers
  // the position to set.
  void StartDrag(int press_coord);
  int DragTo(int coord);
  void EndDrag() { dragging_ = false; }
  bool Dragging() const { return dragging_; }

  int Length() const { return kind_ == TDrawScrollBarKind::askVertical ? height_ : width_; }
  bool LaidOutFor(int width, int height) const { return width == width_ && height == height_; }

 private:
  int64_t Range() const;  // Max - Min + 1, 1 when negative
  int position_ = 0, max_ = 100, min_ = 0, page_ = 0;
  TDrawScrollBarKind kind_ = TDrawScrollBarKind::askHorizontal;
  int width_ = 150, height_ = 20;
  IRect first_, last_;
  int thumb_len_ = 0;
  bool dragging_ = false;
  int drag_press_ = 0, drag_start_ = 0, drag_coord_ = 0;
};

// ---- Progress bar, time display, scrolling label ----

// Filled width: ((Percent * 1000) div (Max - Min)) * (right - left + 1) div 1000; 0 when Max = Min.
int ProgressWidth(int percent, int min, int max, int progress_left, int progress_right);

class ProgressTimeModel {
 public:
  bool IsShowAsHMS = true;
  int StreamLength = 0;
  bool IsStop = true;
  bool IsShowMinus = false;

  // Position write with the time of day in seconds (for the clock mode); answers whether the
  // numbers were recomputed.
  bool SetStreamPosition(int p, int now_seconds);
  bool ClockMode() const { return !IsShowAsHMS && !IsShowMinus; }
  bool ShowsSeconds() const { return IsShowAsHMS || IsStop || IsShowMinus; }
  int Hours() const { return h_; }
  int Minutes() const { return m_; }
  int Seconds() const { return s_; }
  bool Morning() const { return morning_; }

 private:
  int last_ = 0;
  bool morning_ = true;
  int h_ = 0, m_ = 0, s_ = 0;
};

// Whether a scrolling label shows `characters` still: characters * points below the width.
bool ScrollLabelFits(int64_t characters, int font_points, int width);

// ---- On-screen text box ----

// The box rectangle with negative edges bound by the owner's left and top.
IRect GetOsdRect(int x, int y, int width, int height, int owner_left, int owner_top);

}  // namespace controls

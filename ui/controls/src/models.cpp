/*
 * Holds the arithmetic and state behind a frame-strip button, a time-shift bar with in and out
 * marks, a scroll bar, a progress bar, a time display and an on-screen text box, with no drawing
 * of its own. Callers pass in values and mouse coordinates and read back frame numbers, rectangles
 * and positions. Wide products are formed in 64 or 128 bits and saturated to int at the end. Many
 * fields are derived from others, so the order of setters and layout calls matters.
 */
#include "controls/models.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace controls {

// Rounds the quotient to the nearest whole number, with exact halves going to the even neighbour:
// 5/2 gives 2, 7/2 gives 4, -5/2 gives -2. A zero divisor counts as 1, so num comes back
// unchanged.
int64_t RoundHalfEven(int64_t num, int64_t den) {
  if (den == 0) den = 1;
  if (den < 0) {
    num = -num;
    den = -den;
  }
  int64_t q = num / den, r = num % den;
  // C++ division truncates towards zero, and the half test below needs a non-negative remainder.
  if (r < 0) {  // floor division
    q -= 1;
    r += den;
  }
  const int64_t twice = 2 * r;
  if (twice > den || (twice == den && (q & 1) != 0)) ++q;
  return q;
}

namespace {
// Products of two 32-bit-range factors scaled by 1000 pass 64 bits; they are formed wider and
// brought back within int64 before they become pixels.
using Wide = __int128;
int64_t Narrow(Wide v) {
  return static_cast<int64_t>(std::clamp<Wide>(v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()));
}
}  // namespace

int ClampToInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// ---- Bitmap-strip button ----

void BmButtonFrames::Clamp() {
  // The upper bound goes first so that zero wins: with no frames and b_ at 0, this line gives -1
  // and the next brings it back to 0.
  d_ = std::min(d_, b_ + n_ - 1);
  d_ = std::max(d_, 0);
}

void BmButtonFrames::SetTotalFrames(int v) {
  total_ = v;
  n_ = total_ / std::max(columns_, 1);
  has_activated_ = n_ > 3;
  a_ = n_ + b_ - 2;
}

// current_ keeps the value as given and only d_ is clamped; MouseMove and FinishMouseUp later
// count from current_.
void BmButtonFrames::SetCurrentFrame(int v) {
  current_ = v;
  d_ = v;
  Clamp();
}

void BmButtonFrames::SetActivated(bool v) {
  activated_ = v;
  d_ = v && has_activated_ ? a_ : hover_ ? b_ + 1 : b_;
  Clamp();
}

void BmButtonFrames::SetShowEnabled(bool v) {
  show_enabled_ = v;
  if (v) {
    // SetCurrentFrame puts the resting frame in d_ first; SetActivated then replaces it if the
    // button is activated or hovered.
    SetCurrentFrame(b_);
    SetActivated(activated_);
  } else if (!show_only_) {
    SetCurrentFrame(n_ < 3 ? b_ : b_ + n_ - 1);
  }
}

void BmButtonFrames::SetColumns(int v) {
  columns_ = v;
  n_ = total_ / std::max(columns_, 1);
  b_ = n_ * column_index_;
}

// Run this after the frame and column counts are set, since b_ and a_ come from n_. Twelve frames
// in three columns give n_ = 4, so index 1 has b_ = 4 and a_ = 6.
void BmButtonFrames::SetColumnIndex(int v) {
  column_index_ = v;
  b_ = v * n_;
  a_ = n_ + b_ - 2;
  SetShowEnabled(show_enabled_);
}

void BmButtonFrames::MouseDown() {
  mouse_presse_ = true;
  pressed_inside_ = true;
  if (!show_only_ && n_ > 3) {
    d_ = b_ + 2;
    Clamp();
    d_ = ActivatedOr(d_);
    Clamp();
  }
}

// Changes the frame only when the pointer crosses the border with the button held. The edges count
// as outside: a width of 20 accepts x from 1 to 19.
bool BmButtonFrames::MouseMove(int x, int y, int width, int height) {
  const bool inside = 0 < x && x < width && 0 < y && y < height;
  if (mouse_presse_ && inside != pressed_inside_) {
    pressed_inside_ = inside;
    d_ = ActivatedOr(inside ? current_ + 1 : current_);
    Clamp();
  }
  return inside;
}

void BmButtonFrames::FinishMouseUp() {
  mouse_presse_ = false;
  pressed_inside_ = false;
  if (!show_only_ && total_ > 3) {
    d_ = current_ + 1;
    Clamp();
    d_ = ActivatedOr(d_);
    Clamp();
  }
}

void BmButtonFrames::MouseEnter() {
  if (show_only_) return;
  // Recorded even while disabled, so that SetShowEnabled can go straight to the hover frame when
  // the button is enabled under the pointer.
  hover_ = true;
  if (show_enabled_) {
    d_ = ActivatedOr(b_ + 1);
    Clamp();
  }
}

void BmButtonFrames::MouseLeave() {
  if (show_only_) return;
  hover_ = false;
  if (show_enabled_) {
    d_ = ActivatedOr(b_);
    Clamp();
  }
}

// Splits the strip evenly along dir and drops the remainder: 100 pixels for 3 frames give 33.
// Non-positive input leaves *w and *h untouched.
bool BmButtonFrames::FitSize(TDirection dir, int strip_w, int strip_h, int* w, int* h) const {
  if (total_ <= 0 || strip_w <= 0 || strip_h <= 0) return false;
  if (dir == TDirection::_Horizontal) {
    *w = strip_w / total_;
    *h = strip_h;
  } else {
    *w = strip_w;
    *h = strip_h / total_;
  }
  return *w > 0 && *h > 0;
}

// ---- Time-shift bar ----

std::string CutUtf8(const std::string& s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s is longer than max_bytes here, so s[n] exists and is the first byte dropped. For 61 C3 A9
  // cut to 2, n steps from A9 back to C3 and one byte is kept.
  size_t n = max_bytes;
  // Step back over continuation bytes to the start of the sequence that does not fit.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

void TimeShiftModel::SetVisibility() {
  slider_.top = TrackTop;
  slider_.bottom = TrackTop + SliderHeight;
  fill_.top = InnerHeight;
  fill_.bottom = InnerHeight + LineSize;
}

// Centres the slider on position_ as a share of pause_, in whole thousandths. With position_ 300,
// pause_ 1200 and a track of 400, that is 250 thousandths, or 100 pixels past inner_width_. A zero
// pause_ gives no scale, and the slider stays where it was.
void TimeShiftModel::UpdateSlider() {
  if (pause_ == 0) return;
  const int64_t track = int64_t{TrackRight} - TrackLeft;
  const int64_t x = Narrow(Wide{int64_t{position_} * 1000 / pause_} * track / 1000 + inner_width_);
  const int h = SliderWidth / 2;
  slider_.left = ClampToInt(x - h);
  slider_.right = ClampToInt(x + SliderWidth - h);
  if (int64_t{slider_.right} > int64_t{TrackRight} + h) {
    slider_.left = TrackRight - h;
    slider_.right = TrackRight + h;
  }
}

void TimeShiftModel::UpdateFillRect() {
  if (IsFilePlayMode) {
    fill_.left = inner_width_;
    fill_.right = TrackRight;
    return;
  }
  if (pause_ == 0) return;
  fill_.left = inner_width_;
  const int64_t q = int64_t{length_} * 1000 / pause_;
  const int64_t right = Narrow(Wide{q} * (int64_t{TrackRight} - TrackLeft) / 1000 + inner_width_);
  // A length_ that reaches pause_ ends exactly at TrackRight, even if inner_width_ is less than
  // TrackLeft and the sum would stop short.
  fill_.right = right > TrackRight || q >= 1000 ? TrackRight : ClampToInt(right);
}

bool TimeShiftModel::NeedsRedraw(bool has_background, bool has_slider) const {
  auto moved = [](int a, int b) { return std::abs(int64_t{a} - b) > 2; };
  if (dragging_) return true;
  if (has_background && (moved(fill_.left, painted_fill_.left) || moved(slider_.left, painted_slider_.left)))
    return true;
  return has_slider && moved(fill_.right, painted_fill_.right);
}

std::vector<std::pair<int, int>> TimeShiftModel::MarkStripes() const {
  std::vector<std::pair<int, int>> out;
  if (length_ <= 2) return out;
  const int64_t k = origin_ >= 3 ? inner_width_ : 0;
  for (const TInOut& m : marks_) {
    if (m.State != 3) continue;
    // Taking off origin_x_ measures the stored pixels from the origin's pixel, and k then moves
    // them right by inner_width_. PositionToX uses the same test on origin_, so the two must
    // change together.
    const int left = ClampToInt(m.InX + k - origin_x_), right = ClampToInt(m.OutX + k - origin_x_);
    if (left >= TrackLeft && left > 1 && left < right) out.emplace_back(left, right);
  }
  return out;
}

bool TimeShiftModel::Press(int x, int y) {
  last_x_ = x;
  last_y_ = y;
  dragging_ = slider_.contains_edges(x, y);
  return dragging_;
}

// Keeps the slider's centre within the fill and turns it into position_. With a fill from 10 to
// 210, inner_width_ 10 and length_ 600, x = 60 lies 250 thousandths along, so position_ is 150.
bool TimeShiftModel::Move(int x, int y) {
  if (!dragging_) return false;
  last_x_ = x;
  last_y_ = y;
  const int h = SliderWidth / 2;
  int64_t left = int64_t{x} - h;
  left = std::min<int64_t>(left, int64_t{fill_.right} - h);
  left = std::max<int64_t>(left, int64_t{fill_.left} - h);
  slider_.left = ClampToInt(left);
  slider_.right = ClampToInt(left + SliderWidth);
  const int64_t span = int64_t{fill_.right} - fill_.left;
  // An empty (or inverted) fill has no positions to seek to.
  position_ = span <= 0 ? 0 : ClampToInt(Narrow(Wide{(left + h - inner_width_) * 1000 / span} * length_ / 1000));
  return true;
}

bool TimeShiftModel::Release() {
  const bool was = dragging_;
  dragging_ = false;
  return was;
}

int TimeShiftModel::PositionToX(int64_t t) const {
  // Without a span the bar has no scale: every time sits at the track's origin.
  int64_t x = inner_width_;
  if (pause_ != 0) {
    constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000;
    // Keeps t * 1000 within 64 bits.
    t = std::clamp<int64_t>(t, -kLimit, kLimit);
    const int64_t q = t * 1000 / pause_;
    const int64_t track = int64_t{TrackRight} - TrackLeft;
    // q times the track cannot overflow once q is bound by what an int x can reach.
    const int64_t bound = int64_t{std::numeric_limits<int>::max()} * 1000;
    x = std::clamp<int64_t>(q, -bound, bound) * track / 1000 + inner_width_;
  }
  if (origin_ >= 3) x += inner_width_;
  return ClampToInt(x);
}

std::string TimeShiftModel::MakeMarkName(int index) const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%.2d", "_", index);
  return PrefixName + buf;
}

// A mark covers its start but not its end, so 100 to 200 does not contain 200. When no mark
// contains p the answer is current_, which may equal the mark count.
int TimeShiftModel::FindMark(int64_t p) const {
  for (size_t i = 0; i < marks_.size(); ++i)
    if (marks_[i].InPosition <= p && p < marks_[i].OutPosition) return static_cast<int>(i);
  return current_;
}

// Drops marks lying strictly between s and e, then an unfinished last mark, then renumbers the
// generated names. If a mark 200 to 300 is followed by one closed as 100 to 400, the first is
// swallowed. The loop spares the last mark and runs backwards, so an erase does not shift entries
// still to be checked.
void TimeShiftModel::PruneMarks(int64_t s, int64_t e) {
  for (int i = GetMarkCount() - 2; i >= 0; --i)
    if (s < marks_[i].InPosition && marks_[i].OutPosition < e) marks_.erase(marks_.begin() + i);
  if (!marks_.empty() && marks_.back().OutPosition == 0) marks_.pop_back();
  for (int i = 0; i < GetMarkCount(); ++i)
    if (marks_[i].Name.compare(0, PrefixName.size(), PrefixName) == 0) marks_[i].Name = MakeMarkName(i);
}

// Works on the mark FindMark picks, by its State: 1 has a start only, 2 an end only, 3 both. State
// 0 opens a mark, 1 moves its start, 2 completes it unless p lies after its end, and 3 moves the
// start and prunes.
bool TimeShiftModel::SetMarkIn(int32_t t, int64_t p) {
  const int i = FindMark(p);
  const int state = GetMarkState(i);
  bool changed = false, prune = false;
  switch (state) {
    case 0:
      // FindMark can return an index equal to the mark count; appending first makes it valid.
      // current_ is not advanced, so a later SetMarkOut outside the finished marks falls back to
      // this one and closes it.
      marks_.emplace_back();
      if (Valid(i)) {
        TInOut& m = marks_[i];
        m = TInOut{p, 0, t, 0, PositionToX(t), PositionToX(0), 1, MakeMarkName(i)};
        changed = true;
      }
      break;
    case 1:
      marks_[i].InPosition = p;
      marks_[i].InTime = t;
      marks_[i].InX = PositionToX(t);
      changed = true;
      break;
    case 2:
      if (p <= marks_[i].OutPosition) {
        marks_[i].InPosition = p;
        marks_[i].InTime = t;
        marks_[i].InX = PositionToX(t);
        marks_[i].State = 3;
        ++current_;
        changed = prune = true;
      }
      break;
    default:
      marks_[i].InPosition = p;
      marks_[i].InTime = t;
      marks_[i].InX = PositionToX(t);
      current_ = GetMarkCount();
      changed = prune = true;
      break;
  }
  if (prune) {
    PruneMarks(p, marks_[i].OutPosition);
    current_ = GetMarkCount();
  }
  current_ = std::clamp(current_, 0, GetMarkCount());
  return changed;
}

// The counterpart of SetMarkIn for the end. An open mark closes only if p lies after its start; an
// equal p returns false and leaves it open.
bool TimeShiftModel::SetMarkOut(int32_t t, int64_t p) {
  const int i = FindMark(p);
  const int state = GetMarkState(i);
  bool changed = false;
  int64_t prune_start = 0;
  bool prune = false;
  auto set_end = [&] {
    marks_[i].OutPosition = p;
    marks_[i].OutTime = t;
    marks_[i].OutX = PositionToX(t);
  };
  switch (state) {
    case 0:
      break;
    case 1:
      if (marks_[i].InPosition < p) {
        set_end();
        marks_[i].State = 3;
        ++current_;
        prune = changed = true;
        prune_start = marks_[i].InPosition;
      }
      break;
    case 2:
      set_end();
      changed = true;
      break;
    default:
      set_end();
      current_ = GetMarkCount();
      prune = changed = true;
      prune_start = marks_[i].InPosition;
      break;
  }
  if (prune) {
    PruneMarks(prune_start, p);
    current_ = GetMarkCount();
  }
  current_ = std::clamp(current_, 0, GetMarkCount());
  return changed;
}

// After a finished mark goes, current_ points past the end, ready for a new one; after an
// unfinished one it points at the last mark left, or 0.
bool TimeShiftModel::DeleteMark(int i) {
  if (!Valid(i)) return false;
  const bool complete = marks_[i].State == 3;
  marks_.erase(marks_.begin() + i);
  current_ = complete ? GetMarkCount() : std::max(GetMarkCount() - 1, 0);
  return true;
}

int TimeShiftModel::SetTimeOrigin(int t) {
  origin_ = t;
  // PositionToX reads origin_, so origin_ has to be stored first.
  origin_x_ = PositionToX(t);
  int updates = 0;
  for (int i = GetMarkCount() - 1; i >= 0; --i)
    if (marks_[i].InTime < t && DeleteMark(i)) ++updates;
  // One more than the number of marks deleted, or 0 if none was.
  return updates ? updates + 1 : 0;
}

void TimeShiftModel::ResetMarks() {
  marks_.clear();
  current_ = origin_ = origin_x_ = 0;
}

void TimeShiftModel::GetMarkSeconds(int i, int32_t* in, int32_t* out) const {
  *in = Valid(i) ? marks_[i].InTime : 0;
  *out = Valid(i) ? marks_[i].OutTime : 0;
}
// Changes the times alone; MarkStripes draws from InX and OutX, which need SetMarkPixels.
void TimeShiftModel::SetMarkSeconds(int i, int32_t in, int32_t out) {
  if (!Valid(i)) return;
  marks_[i].InTime = in;
  marks_[i].OutTime = out;
}
void TimeShiftModel::GetMarkPositions(int i, int64_t* in, int64_t* out) const {
  *in = Valid(i) ? marks_[i].InPosition : 0;
  *out = Valid(i) ? marks_[i].OutPosition : 0;
}
void TimeShiftModel::SetMarkPositions(int i, int64_t in, int64_t out) {
  if (!Valid(i)) return;
  marks_[i].InPosition = in;
  marks_[i].OutPosition = out;
}
void TimeShiftModel::GetMarkPixels(int i, int32_t* in, int32_t* out) const {
  *in = Valid(i) ? marks_[i].InX : 0;
  *out = Valid(i) ? marks_[i].OutX : 0;
}
void TimeShiftModel::SetMarkPixels(int i, int32_t in, int32_t out) {
  if (!Valid(i)) return;
  marks_[i].InX = in;
  marks_[i].OutX = out;
}
void TimeShiftModel::ClearMark(int i) {
  if (Valid(i)) marks_[i] = TInOut{};
}

// Writes finished, non-empty marks as a little-endian table: a 4-byte count at 0, then entries
// from byte 8, each with its start at 0, its end at 8 and a zero-terminated name at 17. Bytes in
// between are left as the caller supplied them. With no marks, not even the count is written.
void TimeShiftModel::GetCompleteMarks(std::span<uint8_t> block) const {
  if (marks_.empty() || block.size() < 4) return;
  uint32_t count = 0;
  for (const TInOut& m : marks_) {
    if (m.State != 3 || m.OutPosition <= m.InPosition) continue;
    const size_t at = 8 + kSegmentEntrySize * count;
    if (count >= kSegmentMaxEntries || at + kSegmentEntrySize > block.size()) break;
    uint8_t* e = block.data() + at;
    for (int b = 0; b < 8; ++b) {
      e[b] = static_cast<uint8_t>(static_cast<uint64_t>(m.InPosition) >> (8 * b));
      e[8 + b] = static_cast<uint8_t>(static_cast<uint64_t>(m.OutPosition) >> (8 * b));
    }
    const std::string name = CutUtf8(m.Name, kSegmentNameMax);
    std::memcpy(e + 17, name.data(), name.size());
    e[17 + name.size()] = 0;
    ++count;
  }
  for (int b = 0; b < 4; ++b) block[b] = static_cast<uint8_t>(count >> (8 * b));
}

// ---- Scroll bar ----

int64_t ScrollBarModel::Range() const {
  // Both ends count: 0 to 99 is 100 positions. A reversed range counts as 1, which keeps the
  // divisor in Layout and ThumbStart positive.
  const int64_t r = int64_t{max_} - min_;
  return r < 0 ? 1 : r + 1;
}

bool ScrollBarModel::SetPosition(int p, const std::function<void(int&)>& changed) {
  p = std::clamp(p, min_, std::max(min_, max_));
  if (p == position_) return false;
  position_ = p;
  // position_ is stored before the callback, so a nested call with the same value returns at once.
  // The callback may change p through the reference, hence the second clamp.
  if (changed) changed(p);
  position_ = std::clamp(p, min_, std::max(min_, max_));
  return true;
}

bool ScrollBarModel::SetPageSize(int n) {
  n = static_cast<int>(std::clamp<int64_t>(n, 0, std::max<int64_t>(0, int64_t{max_} - min_ + 1)));
  if (n == page_) return false;
  page_ = n;
  Layout(width_, height_);
  return true;
}

bool ScrollBarModel::SetMin(int n) {
  n = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(n, int64_t{max_} - page_)));
  if (n == min_) return false;
  min_ = n;
  Layout(width_, height_);
  return true;
}

bool ScrollBarModel::SetMax(int n) {
  n = std::max(n, 0);
  if (n == max_) return false;
  max_ = n;
  page_ = static_cast<int>(std::min<int64_t>(page_, std::max<int64_t>(0, int64_t{max_} - min_ + 1)));
  position_ = std::min(position_, max_);
  Layout(width_, height_);
  return true;
}

bool ScrollBarModel::SetKind(TDrawScrollBarKind k) {
  if (k == kind_) return false;
  // The rectangles keep the old orientation until the caller runs Layout.
  kind_ = k;
  return true;
}

void ScrollBarModel::Layout(int width, int height) {
  width_ = width;
  height_ = height;
  if (kind_ == TDrawScrollBarKind::askVertical) {
    first_ = {0, 0, width, 16};
    last_ = {0, height - 16, width, height};
  } else {
    first_ = {0, 0, 16, height};
    last_ = {width - 16, 0, width, height};
  }
  if (max_ == min_) {
    thumb_len_ = 0;
    return;
  }
  const int64_t len = Length();
  // The 32 is the two end buttons. A length of 232, 100 positions and a page of 25 give 25 * 200 /
  // 100 = 50 pixels.
  int64_t l = page_ != 0 ? RoundHalfEven(int64_t{page_} * (len - 32), Range()) : 16;
  thumb_len_ = ClampToInt(std::max<int64_t>(l, 8));
}

int ScrollBarModel::ThumbStart(int p) const {
  const int64_t len = Length();
  int64_t top = RoundHalfEven((len - 32) * (int64_t{p} - min_), Range()) + 16;
  top = std::max<int64_t>(top, 16);
  const int last_top = kind_ == TDrawScrollBarKind::askVertical ? last_.top : last_.left;
  if (top + thumb_len_ > last_top) top = int64_t{last_top} - thumb_len_;
  return ClampToInt(top);
}

IRect ScrollBarModel::Thumb() const {
  // During a drag the thumb follows the pointer's pixel instead of jumping between positions.
  const int start = dragging_ ? drag_coord_ : ThumbStart(position_);
  if (kind_ == TDrawScrollBarKind::askVertical) return {0, start, width_, start + thumb_len_};
  return {start, 0, start + thumb_len_, height_};
}

IRect ScrollBarModel::TrackBefore() const {
  const IRect t = Thumb();
  if (kind_ == TDrawScrollBarKind::askVertical) return {0, first_.bottom, width_, t.top};
  return {first_.right, 0, t.left, height_};
}

IRect ScrollBarModel::TrackAfter() const {
  const IRect t = Thumb();
  if (kind_ == TDrawScrollBarKind::askVertical) return {0, t.bottom, width_, last_.top};
  return {t.right, 0, last_.left, height_};
}

int ScrollBarModel::HitTest(int x, int y) const {
  if (first_.contains_edges(x, y)) return mpFirstButton;
  if (last_.contains_edges(x, y)) return mpLastButton;
  if (thumb_len_ > 0) {
    if (TrackBefore().contains_edges(x, y)) return mpTrackBefore;
    if (Thumb().contains_edges(x, y)) return mpThumb;
    if (TrackAfter().contains_edges(x, y)) return mpTrackAfter;
  }
  return mpNone;
}

int ScrollBarModel::CoordToPosition(int c) const {
  int64_t f = int64_t{Length()} - 32;
  if (f <= 0) f = 1;  // a bar shorter than its buttons has no track to scale by
  const int64_t p = RoundHalfEven((int64_t{c} - 16) * (int64_t{max_} - min_), f) + min_;
  // The estimate scales by max_ - min_ while ThumbStart divides by Range(), which is one more, so
  // it can miss by a step. The neighbours are tried too, and the one whose thumb starts nearest c
  // wins.
  auto dist = [&](int64_t q) { return std::abs(int64_t{ThumbStart(ClampToInt(q))} - c); };
  int64_t best = p;
  const int64_t below = std::max<int64_t>(p - 1, 0), above = std::min<int64_t>(p + 1, max_);
  if (dist(below) < dist(best)) best = below;
  if (dist(above) < dist(best)) best = above;
  return ClampToInt(std::clamp<int64_t>(best, min_, std::max(min_, max_)));
}

void ScrollBarModel::StartDrag(int press_coord) {
  drag_press_ = press_coord;
  drag_start_ = ThumbStart(position_);
  drag_coord_ = drag_start_;
  dragging_ = true;
}

int ScrollBarModel::DragTo(int coord) {
  // Keeps the grip point under the pointer: a press at 120 on a thumb starting at 116, moved to
  // 130, puts the thumb at 126.
  drag_coord_ = ClampToInt(std::max<int64_t>(int64_t{coord} + drag_start_ - drag_press_, 16));
  int64_t p = CoordToPosition(drag_coord_);
  // The last page stays full: max_ 99 with a page of 25 stops at 75.
  const int64_t limit = page_ != 0 ? int64_t{max_} - page_ + 1 : max_;
  return ClampToInt(std::min(p, limit));
}

// ---- Progress, time, label ----

int ProgressWidth(int percent, int min, int max, int progress_left, int progress_right) {
  const int64_t span = int64_t{max} - min;
  if (span == 0) return 0;
  return ClampToInt(Narrow(Wide{int64_t{percent} * 1000 / span} * (int64_t{progress_right} - progress_left + 1) / 1000));
}

// In clock mode the time shown is now less the distance from p to StreamLength: now at 36000
// (10:00), a length of 3600 and p at 1800 give 34200, or 9:30. Otherwise it is the size of p
// itself.
bool ProgressTimeModel::SetStreamPosition(int p, int now_seconds) {
  if (p == last_ && !IsShowMinus) return false;
  last_ = p;
  // Cleared first, so that IsStop shows zeros.
  h_ = m_ = s_ = 0;
  int64_t a;
  if (ClockMode()) {
    const int64_t d = p < StreamLength ? int64_t{StreamLength} - p : 0;
    // A delay of more than a day still names a time of day.
    a = ((int64_t{now_seconds} - d) % 86400 + 86400) % 86400;
  } else {
    // A negative offset shows its size; the minus is the owner's separate display.
    a = p < 0 ? -int64_t{p} : p;
  }
  int64_t h = a / 3600;
  if (ClockMode()) {
    h %= 24;
    morning_ = true;
    if (h > 11) {
      morning_ = false;
      h = h == 12 ? 12 : h - 12;
    }
  } else {
    h = std::min<int64_t>(h, 99);
  }
  if (!IsStop) {
    h_ = static_cast<int>(h);
    m_ = static_cast<int>(a % 3600 / 60);
    s_ = static_cast<int>(a % 60);
  }
  return true;
}

bool ScrollLabelFits(int64_t characters, int font_points, int width) { return characters * font_points < width; }

IRect GetOsdRect(int x, int y, int width, int height, int owner_left, int owner_top) {
  IRect r{x, y, ClampToInt(int64_t{x} + width), ClampToInt(int64_t{y} + height)};
  // Only negative edges are moved. left is settled before right, and top before bottom, because
  // the later one is computed from the earlier.
  if (r.left < 0) r.left = std::max(r.left, ClampToInt(int64_t{owner_left} + 10));
  if (r.right < 0) r.right = std::min(r.right, ClampToInt(int64_t{r.left} + width - 10));
  if (r.top < 0) r.top = std::max(r.top, ClampToInt(int64_t{owner_top} + 10));
  if (r.bottom < 0) r.bottom = std::min(r.bottom, ClampToInt(int64_t{r.top} + height - 10));
  return r;
}

}  // namespace controls

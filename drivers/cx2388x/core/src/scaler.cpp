/*
 * Programs the chip's capture scalers, colour formats and enable bits, and hands out its capture
 * paths. VideoScaler marks the paths a capture needs as used, programs their window and format,
 * and returns a ScalerLease that starts, stops and finally releases them. FieldScaler serves one
 * field and SharedScaler serves both video paths when the port is shared. The path state is
 * guarded by one mutex, which acquire(), applyWindow(), applyColour() and enableField() expect to
 * be held already.
 */
#include "cx88/scaler.h"

#include <algorithm>
#include <new>

namespace cx88 {

namespace {
constexpr uint32_t kCaptureCtl = 0x310180, kColor = 0x310184, kVbiPacket = 0x310188, kOutput = 0x310164;

// Active width W, horizontal delay H and field lines L per format class and clock.
struct Row {
  uint32_t W, H, L;
};
Row field_row(uint32_t c, bool pll27) {
  if (Is525Class(c)) return pll27 ? Row{692, 136, 240} : Row{734, 144, 240};
  return pll27 ? Row{684, 150, 288} : Row{898, 198, 288};
}
Row shared_row(uint32_t c) { return Is525Class(c) ? Row{692, 136, 240} : Row{684, 150, 288}; }

// Horizontal scale of active width `W` onto `a` samples; a factor beyond the register's 16
// bits (a window far narrower than the picture) is held at the largest the chip takes rather
// than wrapped into a small one.
uint32_t hscale(uint32_t W, uint32_t a) { return std::min<uint32_t>(W * 4096 / a - 4096, 0xFFFF); }

// Vertical scale of a window `h` lines high over `L` field lines (at least 40 lines).
uint32_t vscale(uint32_t L, int32_t h) {
  // Windows taller than the field are held at L, which gives scale 0. For L 240 and h 120 the
  // result is 512 - 1024 = -512, kept in 13 bits as 0x1E00.
  uint32_t e = std::min<uint32_t>(L, uint32_t(std::max(h, 40)));
  return (512 - L * 512 / e) & 0x1FFF;
}
}  // namespace

// Compression 0 and 3 are told apart by depth alone, with 7 for an unlisted depth. Other codes are
// looked up in the table, and an unknown one gives -1.
int FormatIndex(uint32_t compression, uint32_t bits) {
  if (compression == 0 || compression == 3) {
    switch (bits) {
      case 16: return 3;
      case 24: return 1;
      case 32: return 0;
      default: return 7;
    }
  }
  static const uint32_t table[16] = {0, 0, 0, 0, fourcc('Y', 'U', 'Y', '2'), fourcc('Y', '4', '1', 'P'),
                                     fourcc('Y', '8', ' ', ' '), 0, fourcc('4', '2', '2', ' '),
                                     fourcc('4', '1', '1', ' '), fourcc('Y', 'V', 'U', '9'),
                                     fourcc('Y', 'V', '1', '2'), kVbi, fourcc('U', 'Y', 'V', 'Y'),
                                     fourcc('R', 'A', 'W', ' '), fourcc('I', '4', '2', '0')};
  // Zero entries are empty slots and are passed over.
  for (int i = 0; i < 16; ++i)
    if (table[i] && table[i] == compression) return i;
  return -1;
}

FieldScaler::FieldScaler(FieldBank& bank, bool first)
    : bank_(bank),
      hdelay_(first ? 0x310128 : 0x310124),
      vdelay_(first ? 0x31012C : 0x310130),
      hactive_(first ? 0x310140 : 0x31013C),
      hscale_(first ? 0x310150 : 0x31014C),
      vscale_(first ? 0x310158 : 0x310154),
      filter_(first ? 0x310160 : 0x31015C) {}

void FieldScaler::apply(const Window& win) {
  window_ = win;
  const Row r = field_row(class_, pll27_);
  const int32_t w = win.right - win.left, h = win.bottom - win.top;
  const bool is525 = Is525Class(class_);
  // Horizontal.
  uint32_t wc = std::clamp<uint32_t>(r.W, 720, 768);
  // The limit is W held within 720..768, so 692 allows 720, 734 stays and 898 becomes 768. Narrow
  // or negative widths are raised to 40.
  uint32_t a = std::min<uint32_t>(wc, uint32_t(std::max(w, 40)));
  bank_.f(hactive_, 9, 0).set(a);
  // The active width was written as asked; the delay and scale below work from an even width.
  a &= ~1u;
  // A window wider than the active picture starts earlier by half the excess: W 692, H 136 and a
  // 720 give 136 - 14 = 122. A narrower one scales the delay: W 734, H 144 and a 320 give 63, made
  // even as 62.
  uint32_t hdelay = a > r.W ? (r.H - (a - r.W) / 2) & ~1u : ((r.H * a + r.W) / r.W) & ~1u;
  bank_.f(hdelay_, 9, 0).set(hdelay);
  // A width above W would make the scale formula go below zero, so it is written as unscaled.
  bank_.f(hscale_, 15, 0).set(a > r.W ? 0 : hscale(r.W, a));
  bank_.f(filter_, 11, 10).set(class_ == 9 ? (a < r.W / 7 ? 3 : 2) : 0);
  // Vertical.
  bank_.f(vscale_, 12, 0).set(vscale(r.L, h));
  // d is the extra vertical delay for small windows. It goes into the first two delay cases below,
  // while the last case adds 2 whatever the size.
  uint32_t hfilter = 0, d = 2;
  if (is525) {
    if (w <= 80 && h <= 60) hfilter = 2;
    else if (w <= 88 && h <= 72) hfilter = 6;
    else if (w <= 176 && h <= 144) hfilter = 1;
    else d = 0;
  } else {
    if (w <= 88 && h <= 72) hfilter = 1;
    else if (w <= 128 && h <= 96) hfilter = 2;
    else if (w <= 176 && h <= 144) hfilter = 1;
    else d = 0;
  }
  bank_.f(filter_, 2, 0).set(hfilter);
  uint32_t vfilter, delay;
  const uint32_t base = is525 ? vdelay525_ : vdelay625_;
  if (input_ == 1 || (!is525 && class_ == 9)) {
    vfilter = 3;
    delay = base + d;
  } else if (is525 ? (w <= 240 && h <= 180) : (w <= 320 && h <= 240)) {
    vfilter = 1;
    delay = base + d;
  } else {
    vfilter = 0;
    delay = base + 2;
  }
  bank_.f(filter_, 6, 5).set(vfilter);
  bank_.f(vdelay_, 9, 0).set(delay);
  // One field only: the output is not interlaced.
  bool single = is525 ? (w <= 320 && h <= 240) : (w <= 352 && h <= 288);
  bank_.f(kOutput, 8, 8).set(single ? 1 : 0);
  bank_.f(filter_, 3, 3).set(single ? 0 : 1);
}

void SharedScaler::apply(const Window& win) {
  window_ = win;
  const Row r = shared_row(class_);
  const int32_t w = win.right - win.left, h = win.bottom - win.top;
  // Held at W, so the scale cannot go below zero here as it could in FieldScaler.
  uint32_t a = std::min<uint32_t>(r.W, uint32_t(std::max(w, 40))) & ~1u;
  bank_.f(0x3101A0, 15, 0).set(hscale(r.W, a));
  uint32_t v = vscale(r.L, h);
  bank_.f(0x3101A4, 12, 0).set(v);
  // Set only when the window needs no vertical scaling.
  bank_.f(0x310194, 2, 2).set(v == 0 ? 1 : 0);
  bank_.f(0x3101A4, 15, 13).set(0);
}

// Goes back through the owner, so the VideoScaler must outlive its leases. A path of -1 is an
// unused slot.
ScalerLease::~ScalerLease() {
  for (int p : paths_)
    if (p >= 0) owner_->release(p);
}

void ScalerLease::start() {
  for (int p : paths_)
    if (p >= 0) owner_->enable(p, true);
}

void ScalerLease::stop() {
  for (int p : paths_)
    if (p >= 0) owner_->enable(p, false);
}

VideoScaler::VideoScaler(RegisterSpace* space) : bank_(space), first_(bank_, true), second_(bank_, false), sharedScaler_(bank_) {
  first_.reapply();
  second_.reapply();
}

void VideoScaler::setInput(uint32_t input) {
  // Input 4 leaves the field scalers as they are.
  if (input == 4) return;
  std::lock_guard g(m_);
  for (FieldScaler* s : {&first_, &second_}) {
    s->setInput(input);
    s->reapply();
  }
}

void VideoScaler::setFormatClass(uint32_t c) {
  std::lock_guard g(m_);
  for (FieldScaler* s : {&first_, &second_}) {
    s->setFormatClass(c);
    s->reapply();
  }
  sharedScaler_.setFormatClass(c);
  sharedScaler_.reapply();
}

bool VideoScaler::setPll27(bool on) {
  std::lock_guard g(m_);
  // The clock changes the active width and delay figures, so it is refused while a path is in use.
  for (auto& p : paths_)
    if (p.inUse) return false;
  pll27_ = on;
  for (FieldScaler* s : {&first_, &second_}) {
    s->setPll27(on);
    s->reapply();
  }
  return true;
}

void VideoScaler::setVDelay525(uint32_t v) {
  std::lock_guard g(m_);
  first_.setVDelay525(v);
  second_.setVDelay525(v);
}

void VideoScaler::setVDelay625(uint32_t v) {
  std::lock_guard g(m_);
  first_.setVDelay625(v);
  second_.setVDelay625(v);
}

// Enable bits of the capture control (public register map): VBI bits 2-3, first (odd) field
// bit 1, second (even) field bit 0; sharing the video port swaps the two video paths.
HwRegisterField& VideoScaler::enableField(int p) {
  if (p == Vbi) return bank_.f(kCaptureCtl, 3, 2);
  bool odd = (p == FirstField) != shared_;
  return odd ? bank_.f(kCaptureCtl, 1, 1) : bank_.f(kCaptureCtl, 0, 0);
}

void VideoScaler::applyColour(int p) {
  if (p == Vbi) return;
  // Control A (odd nibble, swap bit 9) serves the first field unless shared.
  bool a = (p == FirstField) != shared_;
  int f = paths_[p].format;
  uint32_t swap = 0, code = uint32_t(f);
  // YVU9 shares the code of 411, and YV12 and I420 that of 422. UYVY is YUY2 with the swap bit
  // set.
  if (f == 10) code = 9;
  else if (f == 11 || f == 15) code = 8;
  else if (f == 13) {
    code = 4;
    swap = 1;
  }
  // Codes the chip has no entry for become 7, including the -1 of an unknown format, which is huge
  // once unsigned.
  if (!(code <= 9 || code == 14)) code = 7;
  bank_.f(kColor, a ? 9 : 8, a ? 9 : 8).set(swap);
  bank_.f(kColor, a ? 7 : 3, a ? 4 : 0).set(code);
}

void VideoScaler::applyWindow(int p) {
  const Window& w = paths_[p].window;
  if (p == Vbi) {
    bank_.f(kVbiPacket, 9, 0).set(uint32_t(w.right - w.left) / 4);
  } else if (shared_) {
    sharedScaler_.apply(w);
  } else {
    (p == FirstField ? first_ : second_).apply(w);
  }
}

void VideoScaler::enable(int p, bool on) {
  std::lock_guard g(m_);
  paths_[p].enabled = on;
  enableField(p).set(on ? (p == Vbi ? 3 : 1) : 0);
}

// Programs the path but does not enable it; capture starts with ScalerLease::start().
bool VideoScaler::acquire(int p, const Window& w, int format) {
  if (paths_[p].inUse) return false;
  paths_[p].inUse = true;
  paths_[p].window = w;
  paths_[p].format = format;
  applyWindow(p);
  applyColour(p);
  return true;
}

void VideoScaler::release(int p) {
  std::lock_guard g(m_);
  if (paths_[p].enabled) {
    paths_[p].enabled = false;
    enableField(p).set(0);
  }
  paths_[p].inUse = false;
}

// Returns 0 with the lease in out, 1 if a path is busy, 2 if memory runs out and 3 for an unknown
// mode.
int VideoScaler::lease(uint32_t mode, int32_t lines, int32_t width, uint32_t bits, uint32_t compression,
                       std::unique_ptr<ScalerLease>* out) {
  Window w{0, 0, width, lines};
  int format = FormatIndex(compression, bits);
  int want[2] = {-1, -1};
  if (compression == kVbi) {
    want[0] = Vbi;
  } else if (mode == 0) {
    want[0] = FirstField;
  } else if (mode == 1) {
    want[0] = SecondField;
  } else if (mode == 2) {
    want[0] = FirstField;
    want[1] = SecondField;
  } else {
    return 3;
  }
  std::lock_guard g(m_);
  // Both paths are checked before either is taken, so a two-field request never ends up holding
  // just one.
  for (int p : want)
    if (p >= 0 && paths_[p].inUse) return 1;
  for (int p : want)
    if (p >= 0) acquire(p, w, format);
  auto* l = new (std::nothrow) ScalerLease;
  if (!l) {
    // Nothing has been enabled yet, so clearing the marks is enough to undo acquire().
    for (int p : want)
      if (p >= 0) paths_[p].inUse = false;
    return 2;
  }
  l->owner_ = this;
  l->paths_[0] = want[0];
  l->paths_[1] = want[1];
  out->reset(l);
  return 0;
}

bool VideoScaler::inUse(Path p) const {
  std::lock_guard g(m_);
  return paths_[p].inUse;
}

bool VideoScaler::enabled(Path p) const {
  std::lock_guard g(m_);
  return paths_[p].enabled;
}

void VideoScaler::setShared(bool on) {
  std::lock_guard g(m_);
  if (on == shared_) return;
  bool was[3] = {false, paths_[FirstField].enabled, paths_[SecondField].enabled};
  // Done before shared_ changes, because enableField() picks the bit from it. Afterwards the old
  // mapping's bits could no longer be found.
  for (int p : {FirstField, SecondField}) enableField(p).set(0);
  shared_ = on;
  for (int p : {FirstField, SecondField}) {
    if (!paths_[p].inUse) continue;
    applyColour(p);
    applyWindow(p);
    // The enabled flags were left alone, so a path that was running resumes on its new bit.
    if (was[p]) enableField(p).set(1);
  }
}

}  // namespace cx88

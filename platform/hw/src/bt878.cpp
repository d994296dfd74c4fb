#include "hw/bt878.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <immintrin.h>
#include <type_traits>
#include <utility>

#include "hw/memory.h"

namespace hw {

using namespace bt878reg;

namespace {
constexpr size_t kFifoLimit = 64 * 1024;  // buffering before the feeder waits for the processor
constexpr uint32_t kStatusMask = 0xFu << kRiscStatusShift;
constexpr uint32_t kSources = 0x0FFFFFFF;  // interrupt sources (the RISC status is none)
constexpr uint32_t kBurstLimit = 16 * 1024;  // the longest run of line writes moved as one
}  // namespace

Bt878Card::Bt878Card(uint16_t subsystem_vendor, uint16_t subsystem) {
  for (int f = 0; f < 2; ++f) {
    PciIds ids;
    ids.vendor = kVendor;
    ids.device = f == 0 ? kVideoDevice : kAudioDevice;
    ids.subsystem_vendor = subsystem_vendor;
    ids.subsystem = subsystem;
    ids.class_code = f == 0 ? 0x040000 : 0x048000;  // multimedia video / other multimedia
    ids.revision = 0x11;
    ids.interrupt_pin = 1;
    add_function(ids).set_bar(0, {PciBar::Kind::Memory32, kBarSize, true});
  }
}

Bt878Card::~Bt878Card() { shut(); }

void Bt878Card::fit_ir_receiver() {
  bus_.attach8(IrReceiver::kAddr8, ir_);
  ir_fitted_ = true;
}

void Bt878Card::shut() {
  std::lock_guard g(m_);
  shut_ = true;
  running_ = running0_ = false;
  cv_.notify_all();
}

uint32_t Bt878Card::get(int function, uint32_t r) const {
  return regs_[function & 1][r];
}

uint32_t Bt878Card::reg(int function, uint32_t offset) const {
  std::lock_guard g(m_);
  return get(function, offset);
}

uint64_t Bt878Card::bytes_written() const {
  std::lock_guard g(m_);
  return written_;
}

uint64_t Bt878Card::bytes_dropped() const {
  std::lock_guard g(m_);
  return dropped_;
}

bool Bt878Card::processor_running() const {
  std::lock_guard g(m_);
  return running_;
}

void Bt878Card::update_irq(int function, bool here) {
  bool video = function == 0;
  {
    // The I2C controller's done bits are applied by the next register write, whichever
    // function it goes to. Otherwise a function's level moves only with its own registers.
    std::lock_guard g(m_);
    video = video || std::exchange(i2c_status_moved_, false);
  }
  for (int f = 0; f < 2; ++f) {
    if (f == 0 ? !video : function != 1) continue;
    const auto level = [&, f] { return irq_level_locked(f); };
    const auto apply = [&, f](bool on) { set_interrupt(f, on, here && f == function); };  // the running processor's function
    // Most of an interrupt routine's register writes (clearing the status with the mask off,
    // the mask given back with nothing pending) leave the function's line as it was.
    apply_irq_level(m_, irq_gen_, f == 1 ? ts_irq_settled_ : video_irq_settled_, level, apply);
  }
}

bool Bt878Card::irq_level_locked(int function) const {
  return (get(function, kIntStat) & get(function, kIntMask) & kSources) != 0;
}

void Bt878Card::attached() {
  std::lock_guard g(m_);
  ts_irq_settled_.forget();
  video_irq_settled_.forget();
}

void Bt878Card::set_gpio_inputs(uint32_t levels) {
  std::lock_guard g(m_);
  gpio_inputs_ = levels & 0xFFFFFF;
}

uint32_t Bt878Card::gpio_pins() const {
  std::lock_guard g(m_);
  const uint32_t oe = get(0, kGpioOutEnable) & 0xFFFFFF;
  return (get(0, kGpioData) & oe) | (gpio_inputs_ & ~oe);
}

void Bt878Card::hold_i2c_bus(bool held) {
  std::lock_guard g(m_);
  i2c_held_ = held;
}

uint32_t Bt878Card::read(const RegisterAccess& a) {
  if (a.bar != 0 || a.width != 4 || (a.offset & 3) || a.offset >= kBarSize || a.function < 0 || a.function > 1)
    return 0xFFFFFFFF;
  const uint32_t off = uint32_t(a.offset);
  if (a.function == 0 && off == kI2c) {
    // The line levels in bits 1 and 0 (bit-banged mode reads them back).
    std::lock_guard i(i2c_m_);
    uint32_t v, held;
    {
      std::lock_guard g(m_);
      v = get(0, kI2c);
      held = i2c_held_;
    }
    if (v & kI2cHardware) return v;
    const bool scl = !held && wire_.scl(), sda = wire_.sda();
    return (v & ~3u) | (scl ? kI2cScl : 0) | (sda ? kI2cSda : 0);
  }
  std::lock_guard g(m_);
  if (a.function == 1 && off == kRiscCount) return uint32_t(pc_);
  if (a.function == 0 && off >= kGpioData && off < kGpioWindowEnd) {
    const uint32_t oe = get(0, kGpioOutEnable) & 0xFFFFFF;
    return (get(0, kGpioData) & oe) | (gpio_inputs_ & ~oe);
  }
  return get(a.function, off);
}

void Bt878Card::i2c_hardware(uint32_t v) {
  std::lock_guard i(i2c_m_);
  {
    std::lock_guard g(m_);
    regs_[0][kI2c] = v;
    regs_[0][kIntStat] &= ~(kI2cDone | kI2cAck);
    i2c_status_moved_ = true;
    if (i2c_held_) return;  // never done
  }
  const uint8_t b0 = uint8_t(v >> 24), b1 = uint8_t(v >> 16), b2 = uint8_t(v >> 8);
  I2cBus::Session& s = session_;
  bool ack = true;
  uint8_t got = b2;
  if (!(v & kI2cNoStart)) {
    ack = s.start(b0);
    if (ack && (b0 & 1)) {
      got = s.read();
    } else if (ack) {
      ack = s.write(b1);
      if (ack && (v & kI2cThreeBytes)) ack = s.write(b2);
    }
  } else {
    ack = s.active() && s.write(b0);
  }
  if (!(v & kI2cNoStop) || !ack) s.stop();
  std::lock_guard g(m_);
  regs_[0][kI2c] = (v & 0xFFFF00FF) | uint32_t(got) << 8;
  regs_[0][kIntStat] |= kI2cDone | (ack ? kI2cAck : 0);
  i2c_status_moved_ = true;
}

void Bt878Card::i2c_lines(uint32_t v) {
  std::lock_guard i(i2c_m_);
  {
    std::lock_guard g(m_);
    regs_[0][kI2c] = v;
  }
  if (session_.active()) session_.stop();
  wire_.set_sda(v & kI2cSda);
  wire_.set_scl(v & kI2cScl);
}

void Bt878Card::write(const RegisterAccess& a, uint32_t value) {
  if (a.bar != 0 || a.width != 4 || (a.offset & 3) || a.offset >= kBarSize || a.function < 0 || a.function > 1)
    return;
  if (a.function == 0 && a.offset == kI2c) {
    if (value & kI2cHardware)
      i2c_hardware(value);
    else
      i2c_lines(value);
    return;
  }
  {
    std::lock_guard g(m_);
    write_locked(a.function, uint32_t(a.offset), value);
    ++irq_gen_;
    cv_.notify_all();
    // A write that leaves its function's line as last applied, with no I2C status to apply,
    // has nothing more to do (update_irq would find the same under the lock again).
    if (!i2c_status_moved_ &&
        (a.function == 1 ? ts_irq_settled_ : video_irq_settled_).settled(irq_level_locked(a.function)))
      return;
  }
  update_irq(a.function);
}

void Bt878Card::write_locked(int function, uint32_t off, uint32_t v) {
  auto& r = regs_[function];
  if (off == kIntStat) {
    r[off] &= ~(v & kSources);  // write 1 to clear; the RISC status is read-only
    return;
  }
  if (off == kRiscCount) return;
  if (function == 0 && off >= kGpioData && off < kGpioWindowEnd) {
    r[kGpioData] = v & 0xFFFFFF;  // the window's words are the data register
    return;
  }
  r[off] = v;
  if (off != kDmaCtl) return;
  const bool on = (v & kFifoEnable) && (v & kRiscEnable);
  if (function == 0) {
    // The video processor starts at its start address when both enables are on.
    if (on && !running0_ && !shut_) pc0_ = get(0, kRiscStart);
    running0_ = on && !shut_;
    return;
  }
  if (!(v & kFifoEnable)) {
    fifo_.clear();
    line_done_ = 0;
  }
  if (on && !running_ && !shut_) {
    pc_ = get(1, kRiscStart);
    line_done_ = 0;
    running_ = true;
  } else if (!on) {
    running_ = false;
  }
}

void Bt878Card::inject_overrun(size_t bytes, uint32_t status_bits) {
  std::lock_guard g(m_);
  overrun_left_ += bytes;
  overrun_bits_ |= status_bits;
}

void Bt878Card::raise_status(uint32_t bits) {
  {
    std::lock_guard g(m_);
    regs_[1][kIntStat] |= bits & kSources;
    ++irq_gen_;
  }
  update_irq(1);
}

void Bt878Card::ts_data(int port, const uint8_t* data, size_t length) {
  if (port != 0) return;
  std::unique_lock l(m_);
  if (overrun_left_ && running_) {
    const size_t n = std::min(overrun_left_, length);
    overrun_left_ -= n;
    dropped_ += n;
    data += n;
    length -= n;
    regs_[1][kIntStat] |= overrun_bits_;
    if (!overrun_left_) overrun_bits_ = 0;
    ++irq_gen_;
    l.unlock();
    update_irq(1);
    l.lock();
  }
  if (shut_ || !running_) {
    dropped_ += length;
    return;
  }
  // Lines go from the burst straight to memory; the FIFO keeps only what waits for its line
  // (the start of a line still arriving).
  run(l, data, length);
  if (running_ && !shut_) StreamLines{fifo_, data, length}.keep_rest(kFifoLimit);
  dropped_ += length;
}

void Bt878Card::fault_locked(int function, uint32_t bit) {
  regs_[function][kIntStat] |= bit;
  (function == 0 ? running0_ : running_) = false;
}

void Bt878Card::apply_status_locked(int function, uint32_t word) {
  const uint32_t reset = (word >> 20) & 0xF, set = (word >> 16) & 0xF;
  uint32_t status = (get(function, kIntStat) >> kRiscStatusShift) & 0xF;
  if (reset & set)
    status = (status + 1) & 0xF;  // named both ways: the status counts
  else
    status = (status & ~reset) | set;
  regs_[function][kIntStat] = (get(function, kIntStat) & ~kStatusMask) | status << kRiscStatusShift;
}

namespace {
// The marks' bits of a pattern line, as read_marks reads them back: the frame line, its field
// (the line's parity, the fields interleaving) and the frame modulo 8192.
uint32_t pattern_bits(int line, uint64_t frame) {
  return uint32_t(line & 0x3FF) | uint32_t(line & 1) << 10 | uint32_t(frame & 0x1FFF) << 11;
}

// Eight YUY2 pixels at a time: a pixel's luma is the low byte of its 16 bits.
typedef uint16_t Pixels8 __attribute__((vector_size(16)));

// The luma of YUY2 pixels [from, to) of `line` set to `level`. A mark is a few tens of pixels:
// whole groups of eight, the last one ending at `to`, so no pixel is done alone. That one
// overlaps the group before; it is read before any is written (the pixels both reach get the
// same level), as a read of bytes just written in part waits for the write to land.
void set_luma(uint8_t* line, uint32_t from, uint32_t to, uint8_t level) {
  if (to - from < 8) {
    for (uint32_t x = from; x < to; ++x) line[2 * x] = level;
    return;
  }
  const Pixels8 keep = Pixels8{} + 0xFF00, y = Pixels8{} + level;
  Pixels8 last;
  std::memcpy(&last, line + 2 * (to - 8), sizeof last);
  for (uint32_t x = from; x + 8 < to; x += 8) {
    Pixels8 v;
    std::memcpy(&v, line + 2 * x, sizeof v);
    v = (v & keep) | y;
    std::memcpy(line + 2 * x, &v, sizeof v);
  }
  last = (last & keep) | y;
  std::memcpy(line + 2 * (to - 8), &last, sizeof last);
}

// The marks of `changed` drawn again in a held YUY2 line: mark m spans pixels [first[m],
// first[m + 1]) and takes level[bit m of `bits`]. Where the processor has byte masks, a mark
// is one masked store of its luma bytes (a few at most for a wide one), nothing read.
using RedrawMarks = void (*)(uint8_t*, uint32_t, uint32_t, const uint32_t*, const int16_t*);
void redraw_marks_plain(uint8_t* line, uint32_t changed, uint32_t bits, const uint32_t* first, const int16_t* level) {
  for (uint32_t c = changed; c; c &= c - 1) {
    const int m = std::countr_zero(c);
    set_luma(line, first[m], first[m + 1], uint8_t(level[bits >> m & 1]));
  }
}
[[gnu::target("avx512f,avx512bw")]] void redraw_marks_avx512(uint8_t* line, uint32_t changed, uint32_t bits,
                                                            const uint32_t* first, const int16_t* level) {
  for (uint32_t c = changed; c; c &= c - 1) {
    const int m = std::countr_zero(c);
    const __m512i v = _mm512_set1_epi8(char(level[bits >> m & 1]));
    for (uint32_t x = first[m], to = first[m + 1]; x < to; x += 32) {
      // The luma bytes of the next k pixels (k of 1 to 32).
      const uint32_t k = std::min<uint32_t>(to - x, 32);
      _mm512_mask_storeu_epi8(line + 2 * x, __mmask64(0x5555555555555555ull >> (64 - 2 * k)), v);
    }
  }
}
void redraw_marks(uint8_t* line, uint32_t changed, uint32_t bits, const uint32_t* first, const int16_t* level) {
  static const RedrawMarks chosen = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return RedrawMarks(&redraw_marks_avx512);
    return RedrawMarks(&redraw_marks_plain);
  }();
  chosen(line, changed, bits, first, level);
}

// Copies `n` bytes of a YUY2 line whose Cr bytes are clear from `from` to `to`, putting `cr`
// in each pixel pair's Cr (the top byte of its 32 bits: Y0 Cb Y1 Cr); `phase` is the place of
// `from`'s first byte in its pair. In the widest vectors the processor has, each variant's of
// its own width, chosen at the first call (not by the loader: an ifunc resolver runs before a
// sanitizer's runtime is up).
typedef uint32_t Words16 __attribute__((vector_size(16)));
typedef uint32_t Words32 __attribute__((vector_size(32)));
typedef uint32_t Words64 __attribute__((vector_size(64)));
template <typename Words>
[[gnu::always_inline]] inline void copy_cr_words(uint8_t* to, const uint8_t* from, size_t n, uint8_t cr,
                                                 unsigned phase) {
  const uint32_t top = uint32_t(cr) << 8 * ((3 - phase) & 3);
  const Words with = Words{} + top;
  size_t i = 0;
  for (; i + sizeof(Words) <= n; i += sizeof(Words)) {
    Words w;
    std::memcpy(&w, from + i, sizeof w);
    w |= with;
    std::memcpy(to + i, &w, sizeof w);
  }
  for (; i + 4 <= n; i += 4) {
    uint32_t w;
    std::memcpy(&w, from + i, 4);
    w |= top;
    std::memcpy(to + i, &w, 4);
  }
  for (; i < n; ++i) to[i] = uint8_t(from[i] | top >> 8 * (i % 4));
}
using CopyCr = void (*)(uint8_t*, const uint8_t*, size_t, uint8_t, unsigned);
// With byte masks the bytes up to the destination's next cache line go first, so that every
// store after them fills one cache line whole and none is split across two (where a copy
// from a line placed as its destination falls, the loads are whole too); the tail is one
// masked store.
[[gnu::target("avx512f,avx512bw")]] inline __m512i cr_words(uint8_t cr, size_t at) {
  return _mm512_set1_epi32(int(uint32_t(cr) << 8 * ((3 - at) & 3)));
}
// `k` bytes (1 to 63), the first `at` bytes into the line.
[[gnu::target("avx512f,avx512bw")]] inline void copy_cr_part(uint8_t* to, const uint8_t* from, size_t k, uint8_t cr,
                                                            size_t at) {
  const __mmask64 m = __mmask64(~0ull >> (64 - k));
  _mm512_mask_storeu_epi8(to, m, _mm512_or_si512(_mm512_maskz_loadu_epi8(m, from), cr_words(cr, at)));
}
[[gnu::target("avx512f,avx512bw")]] void copy_cr_avx512(uint8_t* to, const uint8_t* from, size_t n, uint8_t cr,
                                                       unsigned phase) {
  size_t i = std::min(n, size_t(-reinterpret_cast<uintptr_t>(to) & 63));
  if (i) copy_cr_part(to, from, i, cr, phase);
  const __m512i body = cr_words(cr, phase + i);
  for (; i + 64 <= n; i += 64)
    _mm512_store_si512(to + i, _mm512_or_si512(_mm512_loadu_si512(from + i), body));
  if (i < n) copy_cr_part(to + i, from + i, n - i, cr, phase + i);
}
[[gnu::target("avx2")]] void copy_cr_avx2(uint8_t* to, const uint8_t* from, size_t n, uint8_t cr, unsigned phase) {
  copy_cr_words<Words32>(to, from, n, cr, phase);
}
void copy_cr_plain(uint8_t* to, const uint8_t* from, size_t n, uint8_t cr, unsigned phase) {
  copy_cr_words<Words16>(to, from, n, cr, phase);
}
CopyCr copy_cr_chosen() {
  static const CopyCr chosen = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return CopyCr(&copy_cr_avx512);
    if (__builtin_cpu_supports("avx2")) return CopyCr(&copy_cr_avx2);
    return CopyCr(&copy_cr_plain);
  }();
  return chosen;
}
void copy_cr(uint8_t* to, const uint8_t* from, size_t n, uint8_t cr, unsigned phase) {
  copy_cr_chosen()(to, from, n, cr, phase);
}
}  // namespace

namespace {
// Function 1's input: the transport stream's lines; every SYNC is passed.
struct TsFeed {
  StreamLines& lines;
  const uint32_t& lineDone;  // bytes of the WRITE at the processor's position already written
  // Whether the WRITE of `n` bytes goes out as its bytes arrive: one begun so, or one the
  // burst does not complete with nothing in the FIFO.
  bool drains(uint32_t n) const { return lineDone || (!lines.fifo.size() && lines.length < n); }
  const uint8_t* arrived(size_t* length) const {
    *length = lines.length;
    return lines.data;
  }
  void take_arrived(size_t k) {
    lines.data += k;
    lines.length -= k;
  }
  const uint8_t* line(size_t n) { return lines.line(n); }
  void consume(size_t n) { lines.consume(n); }
  size_t contiguous() const { return lines.contiguous(); }
  void touch(size_t) {}
  bool draws() const { return false; }
  void draw(size_t, size_t, uint8_t*) const {}
  bool sync(uint32_t) { return true; }
  // The serial input has one FIFO: the three-target instructions are not its.
  bool planar() const { return false; }
  const uint8_t* chroma(int, size_t) { return nullptr; }
  void consume_chroma(size_t, size_t) {}
};

// Function 0's input: one field's bytes. The SYNC before the field (VRE ends an even field,
// so the odd field follows it; VRO the other way round) lets the program in; the next one is
// where the field ends and the processor waits. In the planar formats the picture is the
// luma FIFO's bytes and the two chroma FIFOs (Cb, Cr) are read on their own.
struct FieldFeed {
  // The field's VBI lines (when its VBI capture is on), then its picture.
  const uint8_t* vbi;
  size_t vbiSize;
  const uint8_t* data;
  size_t size, pos = 0;  // pos counts the VBI lines first
  int field;
  const uint8_t* chromaPlane[2] = {};  // Cb, Cr of a planar field (null otherwise)
  size_t chromaSize = 0, chromaPos[2] = {};
  // Brings the picture's lines about to be written to the field's frame (the kept field's
  // patching).
  void* kept = nullptr;
  void (*patch)(void*, size_t, size_t) = nullptr;
  // A YUY2 pattern field is drawn straight into the frame's pages instead (its kept copy is
  // not read): the programme and frame, the field's width, and `line_of(kept, pattern,
  // frame, y, &cr)` the field's line y with its Cr bytes clear (valid until the next call)
  // and that Cr.
  const AnalogProgramme* pattern = nullptr;
  uint64_t frame = 0;
  uint32_t width = 0;
  const uint8_t* (*line_of)(void*, const AnalogProgramme&, uint64_t, size_t, uint8_t*) = nullptr;
  // The field's line made last, its bytes and its Cr.
  mutable size_t madeLine = SIZE_MAX;
  mutable const uint8_t* made = nullptr;
  mutable uint8_t madeCr = 0;
  // The field's line the last piece was drawn in, and where it starts (pieces come in order).
  mutable size_t drawLine = 0, drawStart = 0;
  bool began = false, ended = false, starved = false;
  // The bytes of the section the position is in, from the position on.
  const uint8_t* at(size_t* left) const {
    if (pos < vbiSize) {
      *left = vbiSize - pos;
      return vbi + pos;
    }
    *left = size - (pos - vbiSize);
    return data + (pos - vbiSize);
  }
  const uint8_t* line(size_t n) {
    size_t left = 0;
    const uint8_t* p = at(&left);
    if (!began || left < n) {
      starved = began;
      return nullptr;
    }
    touch(n);
    return p;
  }
  size_t contiguous() const {
    size_t left = 0;
    at(&left);
    return left;
  }
  // A field is here whole: its lines never go out piecemeal.
  bool drains(uint32_t) const { return false; }
  const uint8_t* arrived(size_t* length) const {
    *length = 0;
    return nullptr;
  }
  void take_arrived(size_t) {}
  // The next `n` bytes go out as one burst.
  void touch(size_t n) {
    if (kept && patch && pos >= vbiSize) patch(kept, pos - vbiSize, n);
  }
  void consume(size_t n) { pos += n; }
  // Whether the bytes at the position are drawn where they land (draw) rather than copied.
  bool draws() const { return pattern && pos >= vbiSize; }
  // `n` picture bytes from `offset` past the position into `to`, a line's piece at a time.
  void draw(size_t offset, size_t n, uint8_t* to) const {
    const size_t lineBytes = size_t(width) * 2;
    for (size_t done = 0; done < n;) {
      const size_t at = pos - vbiSize + offset + done;
      if (at < drawStart) {
        drawLine = at / lineBytes;
        drawStart = drawLine * lineBytes;
      }
      for (; at - drawStart >= lineBytes; drawStart += lineBytes) ++drawLine;
      const size_t from = at - drawStart, k = std::min(n - done, lineBytes - from);
      if (drawLine != madeLine) {
        made = line_of(kept, *pattern, frame, drawLine, &madeCr);
        madeLine = drawLine;
      }
      copy_cr(to + done, made + from, k, madeCr, unsigned(from % 4));
      done += k;
    }
  }
  bool planar() const { return chromaPlane[0] != nullptr; }
  // The next `n` bytes of chroma FIFO `k` (0 Cb, 1 Cr); null while the field has not begun or
  // when the field's chroma is used up.
  const uint8_t* chroma(int k, size_t n) {
    if (!began || chromaSize - chromaPos[k] < n) {
      starved = began;
      return nullptr;
    }
    return chromaPlane[k] + chromaPos[k];
  }
  void consume_chroma(size_t cb, size_t cr) {
    chromaPos[0] += cb;
    chromaPos[1] += cr;
  }
  bool sync(uint32_t w) {
    const uint32_t code = w & 0xF;
    if (code != 0x4 && code != 0xC) {
      // FM1, FM3: the data that follows; a program that left VBI lines goes on at the picture.
      if (pos > 0 && pos < vbiSize) pos = vbiSize;
      return true;
    }
    if (began) {
      ended = true;
      return false;
    }
    if ((code == 0x4) != (field == 0)) return false;  // waits for the other field's end
    began = true;
    return true;
  }
};
}  // namespace

void Bt878Card::run(std::unique_lock<std::mutex>& l, const uint8_t*& data, size_t& length) {
  StreamLines lines{fifo_, data, length};
  TsFeed feed{lines, line_done_};
  interpret(1, l, feed, pc_, running_, nullptr);
}

namespace {
// WRITEs of a drawn field taken together at most, through the interpreter and in a plan.
constexpr size_t kDrawRuns = 64, kPlanWrites = 1024;
// WRITEs of function 1's block taken together at most (a block writes eight lines).
constexpr size_t kTsRuns = 16;
}  // namespace

// Each piece copied from its line as FieldFeed::draw copies it, the line made a few lines
// before, in a line of its own: its stores are then out of the store buffer (behind the
// writes of the lines between), where a copy right after them, whose loads they cannot feed,
// would wait for every write before them to reach the caches. A function of its own, out of
// the interpreter's: its loop keeps what it uses in registers.
[[gnu::noinline]] void Bt878Card::draw_plan(KeptField& k, const DrawPlan& p, const AnalogProgramme& pattern,
                                             uint64_t frame) {
  constexpr size_t kAhead = KeptField::kAhead;
  // The lines ahead placed as their copies land, so that neither the copy's loads nor its
  // stores cross a cache line.
  if (p.phase != k.aheadPhase) {
    for (KeptField::HeldLine& h : k.ahead) h.place(p.phase);
    k.aheadPhase = p.phase;
  }
  if (p.pieces.empty()) return;
  const CopyCr copy = copy_cr_chosen();
  const size_t last = p.pieces.back().line;
  size_t next = p.pieces.front().line, line = SIZE_MAX;
  const uint8_t* made[kAhead] = {};
  uint8_t cr[kAhead] = {};
  const uint8_t* from = nullptr;
  uint8_t lineCr = 0;
  for (const DrawPlan::Piece& piece : p.pieces) {
    if (piece.line != line) {
      line = piece.line;
      for (; next <= std::min(line + kAhead - 1, last); ++next)
        made[next % kAhead] = k.pattern_line(pattern, frame, next, &cr[next % kAhead], k.ahead[next % kAhead]);
      from = made[line % kAhead];
      lineCr = cr[line % kAhead];
    }
    copy(piece.to, from + piece.from, piece.length, lineCr, piece.from % 4);
  }
}

template <class Feed>
size_t Bt878Card::play_plan(int f, uint64_t pc, Feed& feed) {
  if constexpr (!std::is_same_v<Feed, FieldFeed>) {
    return 0;
  } else {
    uint32_t requester = 0;
    PhysicalMemory* mem = bus_master_memory(f, &requester);
    if (!mem || !feed.kept || !feed.draws() || mem->mapped_writes_past_caches()) return 0;
    KeptField& k = *static_cast<KeptField*>(feed.kept);
    const size_t at = feed.pos - feed.vbiSize, avail = feed.contiguous();
    const auto draw = [&](const DrawPlan& p) {
      draw_plan(k, p, *feed.pattern, feed.frame);
      feed.consume(p.total);
      written_ += p.total;
      return p.writes;
    };
    for (DrawPlan& p : plans_) {
      if (p.pc != pc || p.at != at || p.width != feed.width || p.requester != requester || p.memory != mem ||
          p.total > avail)
        continue;
      const size_t bytes = p.words.size() * 4;
      plan_words_.resize(p.words.size());
      if (dma_read_some(f, pc, plan_words_.data(), bytes) != bytes ||
          std::memcmp(plan_words_.data(), p.words.data(), bytes) != 0)
        continue;
      PhysicalMemory::Hold hold;
      if (!mem->hold(requester, p.layout, &hold)) continue;
      const size_t played = draw(p);
      mem->release(hold);
      return played;
    }
    // None fits: the writes that follow with their bytes in the field are resolved and drawn,
    // and kept for the next time round.
    plan_words_.resize(2 * kPlanWrites);
    const size_t fetched = dma_read_some(f, pc, plan_words_.data(), plan_words_.size() * 4) / 8;
    thread_local std::vector<PhysicalMemory::Run> runs;
    thread_local std::vector<PhysicalMemory::Piece> pieces;
    runs.clear();
    for (size_t i = 0, total = 0; i < fetched && plan_words_[2 * i] >> 28 == bt878risc::kWrite; ++i) {
      const uint32_t m = plan_words_[2 * i] & 0xFFF;
      if (avail < total + m) break;
      runs.push_back({plan_words_[2 * i + 1], m});
      total += m;
    }
    if (runs.size() < 2) return 0;
    pieces.resize(2 * runs.size());
    DrawPlan plan;
    size_t made = 0;
    PhysicalMemory::Hold hold;
    plan.writes = mem->resolve_runs(requester, runs.data(), runs.size(), pieces.data(), pieces.size(), &made,
                                    &plan.layout, &hold);
    if (plan.writes < 2) {
      mem->release(hold);
      return 0;
    }
    plan.pc = pc;
    plan.at = at;
    plan.width = feed.width;
    plan.requester = requester;
    plan.memory = mem;
    plan.words.assign(plan_words_.begin(), plan_words_.begin() + ptrdiff_t(2 * plan.writes));
    for (size_t i = 0; i < plan.writes; ++i) plan.total += runs[i].length;
    // Each piece cut where the field's lines end.
    const size_t lineBytes = size_t(feed.width) * 2;
    for (size_t i = 0; i < made; ++i)
      for (size_t done = 0; done < pieces[i].length;) {
        const size_t offset = pieces[i].offset + done, line = (at + offset) / lineBytes,
                     from = (at + offset) % lineBytes, n = std::min(pieces[i].length - done, lineBytes - from);
        plan.pieces.push_back({pieces[i].to + done, uint32_t(n), uint32_t(line), uint32_t(from)});
        done += n;
      }
    if (!plan.pieces.empty())
      plan.phase = unsigned((reinterpret_cast<uintptr_t>(plan.pieces[0].to) - plan.pieces[0].from) & 63);
    const size_t played = draw(plan);
    mem->release(hold);
    if (plans_.size() < kPlans)
      plans_.push_back(std::move(plan));
    else
      plans_[next_plan_++ % kPlans] = std::move(plan);
    return played;
  }
}

template <class Feed>
void Bt878Card::interpret(int f, std::unique_lock<std::mutex>& l, Feed& feed, uint64_t& pc, bool& running,
                          bool* raised) {
  using namespace bt878risc;
  bool raise = false;
  // A field's program is a long straight run of line writes: it is read further ahead, in a
  // few bursts rather than one every eight instructions.
  std::conditional_t<std::is_same_v<Feed, FieldFeed>, BasicInstructionQueue<64>, InstructionQueue> queue;
  const auto fetch = [&](uint64_t at, uint32_t* w) {
    return queue.fetch(
        at, w, 1, [&](uint64_t a, void* out, size_t n) { return dma_read_some(f, a, out, n); },
        [&](uint64_t a, void* out, size_t n) { return dma_read(f, a, out, n); });
  };
  // `here`: the driver's interrupt routine and DPC run on this thread when the line is free,
  // so the processor finds the block acknowledged at its next jump instead of waiting for a
  // hand-over to the interrupt thread and back.
  auto apply = [&](bool here) {
    ++irq_gen_;
    l.unlock();
    update_irq(f, here);
    if (here) take_interrupt_here(f);
    l.lock();
    raise = false;
  };
  const auto fault = [&](uint32_t bit) {
    fault_locked(f, bit);
    raise = true;
  };
  // Function 1's block writes its lines apart on the bus (each line in a page of its own): the
  // WRITEs from `at` (the first `n` bytes to `bus`) whose bytes are all here (`avail` from
  // `bytes`) go as one run of writes under one look-up, instead of a look-up and a use of the
  // memory's region each. Returns how many were written (0: none, the first goes alone, which
  // judges it).
  const auto write_ts_lines = [&](uint64_t at, uint32_t bus, uint32_t n, const uint8_t* bytes,
                                  size_t avail) -> size_t {
    uint32_t requester = 0;
    PhysicalMemory* mem = bus_master_memory(f, &requester);
    if (!mem) return 0;
    PhysicalMemory::Run runs[kTsRuns];
    runs[0] = {bus, n};
    size_t count = 1, total = n;
    for (uint32_t next[2]; count < kTsRuns && fetch(at + 8 * count, next) && next[0] >> 28 == kWrite;) {
      const uint32_t m = next[0] & 0xFFF;
      if (!m || avail < total + m || !fetch(at + 8 * count + 4, &next[1])) break;
      runs[count++] = {next[1], m};
      total += m;
    }
    if (count < 2) return 0;
    const size_t done = mem->dma_write_runs(requester, runs, count, bytes);
    size_t bytesDone = 0;
    for (size_t i = 0; i < done; ++i) bytesDone += runs[i].length;
    feed.consume(bytesDone);
    written_ += bytesDone;
    return done;
  };
  // A program of jumps alone never reaches a field's end: a field runs this many at most.
  size_t budget = f == 0 ? size_t(1) << 20 : ~size_t(0);
  while (running && !shut_ && budget--) {
    uint32_t w[2] = {}, w3[5] = {};
    if (!fetch(pc, w)) {
      fault(kPciAbort);
      break;
    }
    const uint32_t op = w[0] >> 28, n = w[0] & 0xFFF;
    if (op == kWrite && feed.drains(n)) {
      // A line the burst does not complete: what is here goes to memory now, as the chip's
      // FIFO drains into the line while the rest is still arriving, instead of waiting in
      // the FIFO to be copied once more.
      size_t length = 0;
      const uint8_t* data = feed.arrived(&length);
      if (!length) break;  // wait for more of the input
      if (!fetch(pc + 4, &w[1])) {
        fault(kPciAbort);
        break;
      }
      const size_t k = std::min<size_t>(n - line_done_, length);
      const bool ok = dma_write(f, w[1] + line_done_, data, k);
      feed.take_arrived(k);
      if (!ok) {
        line_done_ = 0;
        fault(kPciAbort);
        break;
      }
      written_ += k;
      line_done_ += uint32_t(k);
      if (line_done_ < n) break;
      line_done_ = 0;
      pc += 8;
    } else if (op == kWrite) {
      const uint8_t* bytes = feed.line(n);
      if (!bytes) break;  // wait for more of the input
      if (!fetch(pc + 4, &w[1])) {
        feed.consume(n);
        fault(kPciAbort);
        break;
      }
      bool ok = false;
      if (feed.draws()) {
        if (const size_t played = play_plan(f, pc, feed)) {
          pc += 8 * uint64_t(played);
          continue;
        }
        const PhysicalMemory::Fill fill{&feed, [](void* c, uint8_t* to, size_t offset, size_t k) {
                                          static_cast<const Feed*>(c)->draw(offset, k, to);
                                        }};
        // This WRITE and those that follow it with their bytes in the field go as one run of
        // writes, judged in one look-up; what that does not take goes alone below.
        PhysicalMemory::Run runs[kDrawRuns];  // not cleared: only the first `count` are read
        runs[0] = {w[1], n};
        size_t count = 1, total = n;
        uint64_t after = pc + 8;
        const size_t avail = feed.contiguous();
        for (uint32_t next[2]; count < kDrawRuns && fetch(after, next) && next[0] >> 28 == kWrite;) {
          const uint32_t m = next[0] & 0xFFF;
          if (avail < total + m || !fetch(after + 4, &next[1])) break;
          runs[count++] = {next[1], m};
          total += m;
          after += 8;
        }
        if (const size_t done = count > 1 ? dma_fill_runs(f, runs, count, fill) : 0) {
          for (size_t i = 0; i < done; ++i) {
            feed.consume(runs[i].length);
            written_ += runs[i].length;
          }
          pc += 8 * uint64_t(done);
          continue;
        }
        ok = dma_fill(f, w[1], n, fill);
      } else {
        // The writes that follow on the bus where this one ends, their bytes already here, go
        // as one burst; a burst refused anywhere goes line by line, each line judged.
        uint32_t burst = n;
        uint64_t after = pc + 8;
        const size_t avail = feed.contiguous();
        for (uint32_t next[2]; burst < kBurstLimit && fetch(after, next) && next[0] >> 28 == kWrite;) {
          const uint32_t m = next[0] & 0xFFF;
          if (avail < size_t(burst) + m || !fetch(after + 4, &next[1]) || next[1] != w[1] + burst) break;
          burst += m;
          after += 8;
        }
        if (burst > n) feed.touch(burst);
        if (burst > n && try_dma_write(f, w[1], bytes, burst)) {
          feed.consume(burst);
          written_ += burst;
          pc = after;
          continue;
        }
        if (f == 1 && burst == n) {
          if (const size_t done = write_ts_lines(pc, w[1], n, bytes, avail)) {
            pc += 8 * uint64_t(done);
            continue;
          }
        }
        ok = dma_write(f, w[1], bytes, n);
      }
      feed.consume(n);
      if (!ok) {
        fault(kPciAbort);
        break;
      }
      written_ += n;
      pc += 8;
    } else if (op == kSkip) {
      if (!feed.line(n)) break;
      feed.consume(n);
      dropped_ += n;
      pc += 4;
    } else if (op == kJump) {
      if (!fetch(pc + 4, &w[1])) {
        fault(kPciAbort);
        break;
      }
      queue.clear();
      if ((w[0] & kIrq) && f == 1) {
        // Hold the input while the driver has not taken the last interrupt or has it masked.
        cv_.wait(l, [&] {
          return shut_ || !running || ((get(1, kIntMask) & kRiscIrq) && !(get(1, kIntStat) & kRiscIrq));
        });
        if (shut_ || !running) break;
      }
      apply_status_locked(f, w[0]);
      pc = w[1];
      if (w[0] & kIrq) {
        regs_[f][kIntStat] |= kRiscIrq;
        if (raised)
          *raised = true;
        else
          apply(/*here=*/true);
      }
    } else if (op == kSync) {
      if (!feed.sync(w[0])) break;
      pc += 8;
    } else if ((op == kWrite123 || op == kWrite1S23) && feed.planar()) {
      // Luma to target 1; Cb and Cr (counts 2 and 3 in word 1) to targets 2 and 3, or
      // skipped in the FIFOs by WRITE1S23 (the lines of a picture without chroma).
      const bool all = op == kWrite123;
      const int words = all ? 5 : 3;
      bool fetched = true;
      for (int i = 1; i < words && fetched; ++i) fetched = fetch(pc + 4 * uint64_t(i), &w3[i]);
      if (!fetched) {
        fault(kPciAbort);
        break;
      }
      const uint32_t cb = w3[1] & 0xFFF, cr = (w3[1] >> 16) & 0xFFF;
      const uint8_t* luma = feed.line(n);
      const uint8_t* pb = luma ? feed.chroma(0, cb) : nullptr;
      const uint8_t* pr = pb ? feed.chroma(1, cr) : nullptr;
      if (!pr) break;  // wait for the field, or it has run out (the feed knows which)
      bool ok = dma_write(f, w3[2], luma, n);
      if (ok && all) ok = dma_write(f, w3[3], pb, cb) && dma_write(f, w3[4], pr, cr);
      feed.consume(n);
      feed.consume_chroma(cb, cr);
      if (!ok) {
        fault(kPciAbort);
        break;
      }
      written_ += n + (all ? cb + cr : 0);
      if (!all) dropped_ += cb + cr;
      pc += 4 * uint64_t(words);
    } else {
      fault(kOpcodeError);
      break;
    }
  }
  if (raise) apply(false);
}

void Bt878Card::set_picture(std::optional<AnalogProgramme> p) {
  std::lock_guard g(m_);
  picture_ = std::move(p);
}

uint64_t Bt878Card::fields_run() const {
  std::lock_guard g(m_);
  return fields_;
}

std::vector<uint8_t> Bt878Card::video_field(uint64_t frame, int field) const {
  std::lock_guard g(m_);
  uint32_t ratio = 0;
  const std::vector<uint8_t>* made = field_locked(frame, field, &ratio);
  if (!made) return {};
  kept_[field].flush();
  if (!ratio) return *made;
  std::vector<uint8_t> planes;
  split_planes(kept_[field], ratio, planes);
  return planes;
}

void Bt878Card::split_planes(const KeptField& k, uint32_t ratio, std::vector<uint8_t>& out) {
  const size_t width = k.outLine / 2, lines = k.outLine ? k.out.size() / k.outLine : 0, chroma = width / ratio;
  out.resize(lines * (width + 2 * chroma));
  uint8_t* y = out.data();
  uint8_t* cb = y + lines * width;
  uint8_t* cr = cb + lines * chroma;
  for (size_t l = 0; l < lines; ++l) {
    const uint8_t* s = k.out.data() + l * k.outLine;
    for (size_t x = 0; x < width; ++x) *y++ = s[2 * x];
    // 4:2:2: each YUY2 pair's Cb and Cr; 4:1:1: the mean of two pairs'.
    for (size_t j = 0; j < chroma; ++j) {
      const uint8_t* q = s + 2 * ratio * j;
      if (ratio == 2) {
        *cb++ = q[1];
        *cr++ = q[3];
      } else {
        *cb++ = uint8_t((q[1] + q[5] + 1) / 2);
        *cr++ = uint8_t((q[3] + q[7] + 1) / 2);
      }
    }
  }
}

namespace {
// The field's scaler registers (odd field, even field) as the chip's register description
// places them: the crop register with the high bits, vertical active, horizontal active and
// the vertical scale (low byte, high bits).
struct FieldRegs {
  uint32_t crop, hactive, vscaleHigh, vscaleLow;
};
constexpr FieldRegs kFieldRegs[2] = {{0x8C, 0x9C, 0xCC, 0xD0}, {0x0C, 0x1C, 0x4C, 0x50}};
constexpr uint32_t kColourFormat = 0xD4, kColourControl = 0xD8, kCaptureControl = 0xDC, kVbiPacketSize = 0xE0,
                   kVbiPacketDelay = 0xE4;

uint8_t clamp8(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }
// BT.601 studio range to full-range RGB, in 16.16 fixed point.
void to_rgb(int y, int u, int v, uint8_t* r, uint8_t* g, uint8_t* b) {
  const int c = (y - 16) * 76309, d = u - 128, e = v - 128;
  *r = clamp8((c + 104597 * e + 32768) >> 16);
  *g = clamp8((c - 25675 * d - 53279 * e + 32768) >> 16);
  *b = clamp8((c + 132201 * d + 32768) >> 16);
}
}  // namespace

namespace {
// One output pixel of the capture path: luma at source sample `sx`, the chroma of its sample
// pair, in colour code `code` (`bpp` bytes a pixel).
void put_pixel(const uint8_t* s, uint32_t x, uint32_t sx, uint32_t code, bool swap, uint32_t bpp, uint8_t* o) {
  const uint8_t luma = s[2 * sx], cb = s[4 * (sx / 2) + 1], cr = s[4 * (sx / 2) + 3];
  if (code == 4) {
    // Y0 U Y1 V, or U Y0 V Y1 with the byte swap.
    o[2 * x + (swap ? 1 : 0)] = luma;
    o[2 * x + (swap ? 0 : 1)] = x % 2 ? cr : cb;
    return;
  }
  uint8_t r, g, b;
  to_rgb(luma, cb, cr, &r, &g, &b);
  if (code == 3) {
    const uint16_t v = uint16_t((r >> 3) << 10 | (g >> 3) << 5 | (b >> 3));
    o[2 * x] = uint8_t(v);
    o[2 * x + 1] = uint8_t(v >> 8);
    return;
  }
  o[bpp * x] = b;
  o[bpp * x + 1] = g;
  o[bpp * x + 2] = r;
  if (bpp == 4) o[bpp * x + 3] = 0;
}
}  // namespace

void Bt878Card::KeptField::patch_range(size_t pos, size_t n) {
  if (!pendingMarks || !outLine || !n) return;
  for (size_t y = pos / outLine, last = std::min((pos + n - 1) / outLine, patched.size() - 1); y <= last; ++y) {
    if (patched[y]) continue;
    patched[y] = 1;
    uint8_t* luma = out.data() + y * outLine + lumaAt;
    for (uint32_t left = pendingMarks; left; left &= left - 1) {
      const int m = std::countr_zero(left);
      const uint8_t level = levels[m];
      const uint32_t from = markFirst[size_t(m)], to = markFirst[size_t(m) + 1];
      for (uint32_t x = from; x < to; ++x) luma[2 * x] = level;
    }
  }
}

void Bt878Card::KeptField::HeldLine::forget(size_t n) {
  storage.resize(n + 64);
  at = size_t(-reinterpret_cast<uintptr_t>(storage.data()) & 63);
  held = false;
}

void Bt878Card::KeptField::HeldLine::place(unsigned phase) {
  if (storage.size() < 64) return;  // no room made yet
  const size_t n = storage.size() - 64,
               to = size_t((phase - reinterpret_cast<uintptr_t>(storage.data())) & 63);
  if (held) std::memmove(storage.data() + to, storage.data() + at, n);
  at = to;
}

// In the pattern a pixel's luma is one of two levels, the high one where the bit of its mark
// is set; its Cb is the same on every line and its Cr is the line's own, the same along the
// line and in every frame. So the line held (its Cr bytes clear) becomes the next by drawing
// again only the marks whose bits differ, each a run of luma bytes, and the Cr goes in as the
// line is copied out. The levels and each line's Cr are learnt from lines the source drew
// whole: a line whose Cr or one of whose levels has not been seen yet is drawn whole.
const uint8_t* Bt878Card::KeptField::pattern_line(const AnalogProgramme& p, uint64_t frame, size_t y, uint8_t* cr,
                                                  HeldLine& h) {
  const int frameLine = lineOf[y];
  const uint32_t bits = pattern_bits(frameLine, frame), changed = bits ^ h.bits;
  uint8_t* b = h.bytes();
  const uint32_t width = key.width;
  const uint32_t* first = markFirst.data();
  bool whole = !h.held || lineCr[y] < 0;
  if (!whole && (level[0] < 0 || level[1] < 0))
    for (uint32_t c = changed; c && !whole; c &= c - 1) whole = level[bits >> std::countr_zero(c) & 1] < 0;
  if (whole) {
    AnalogSource::render_picked_line_part(p, frame, frameLine, width, 0, size_t(width) * 2, b);
    for (int m = 0; m < AnalogSource::kMarks; ++m)
      if (first[m] < first[m + 1]) level[bits >> m & 1] = b[2 * first[m]];
    lineCr[y] = width >= 2 ? b[3] : 0;
    for (size_t i = 3; i < size_t(width) * 2; i += 4) b[i] = 0;
  } else {
    redraw_marks(b, changed, bits, first, level);
  }
  h.held = true;
  h.bits = bits;
  *cr = uint8_t(lineCr[y]);
  return b;
}

const std::vector<uint8_t>* Bt878Card::field_locked(uint64_t frame, int field, uint32_t* planar) const {
  if (!picture_ || field < 0 || field > 1) return nullptr;
  if (!(get(0, kCaptureControl) & (field == 0 ? 2u : 1u))) return nullptr;
  const FieldRegs& fr = kFieldRegs[field];
  const VideoTiming& t = timing(picture_->standard);
  const uint32_t crop = get(0, fr.crop);
  const uint32_t samples = uint32_t(t.active_samples);
  const uint32_t width = std::min<uint32_t>((get(0, fr.hactive) & 0xFF) | (crop & 3) << 8, samples);
  // The vertical scale is a 13-bit signed step: 0 keeps every line of the field, a negative
  // one drops lines evenly.
  int32_t vscale = int32_t((get(0, fr.vscaleLow) & 0xFF) | (get(0, fr.vscaleHigh) & 0x1F) << 8);
  if (vscale >= 0x1000) vscale -= 0x2000;
  const uint32_t half = uint32_t(t.active_lines / 2);
  const uint32_t lines = vscale >= 512 ? half : std::min<uint32_t>(half, uint32_t(int64_t(half) * 512 / (512 - vscale)));
  uint32_t code = (get(0, kColourFormat) >> (field == 0 ? 4 : 0)) & 0xF;
  // The planar formats (4:2:2 and 4:1:1) are the 4:2:2 field's samples in three FIFOs: the
  // field is made as YUY2 and split as the processor reads it.
  const uint32_t ratio = code == 8 ? 2 : code == 9 ? 4 : 0;
  if (planar) *planar = ratio;
  if (ratio) code = 4;
  const bool swap = !ratio && (get(0, kColourControl) & (field == 0 ? 2u : 1u));
  const uint32_t bpp = code == 4 || code == 3 ? 2 : code == 1 ? 3 : code == 0 ? 4 : 0;
  if (!width || !lines || !bpp) return nullptr;
  KeptField& k = kept_[field];
  const KeptField::Key key{picture_->standard, width, lines, code, swap};
  const bool pictures = picture_->pictures && !picture_->pictures->empty();
  const size_t lineBytes = size_t(samples) * 2, outLine = size_t(width) * bpp;
  const auto line_of = [&](uint32_t y) { return int(2 * (uint64_t(y) * half / lines)) + field; };
  if (k.valid && !pictures && k.key == key) {
    if (k.frame == frame) return &k.out;
    // Another frame of the pattern differs in the marks of its frame count, the same marks
    // on every line: those are drawn again in the kept source lines, and only the pixels they
    // reach are made again. In YUY2 a mark is one luma level over unchanged chroma, so the
    // first line tells the marks and their levels and only luma bytes move; the source lines
    // are kept only for the other formats. The marks still pending from the frame before
    // stay pending with the new ones (their levels are the new frame's): a field drawn where
    // its writes land leaves its kept copy unread, and this copy is brought up to date only
    // when it is used.
    uint8_t level[AnalogSource::kMarks];
    uint32_t changed = 0;
    for (uint32_t y = 0; y < lines; ++y) {
      uint8_t* s = k.source.data() + (code == 4 ? 0 : size_t(y) * lineBytes);
      if (y == 0 || code != 4) {
        uint8_t before[AnalogSource::kMarks];
        for (int m = 0; m < AnalogSource::kMarks; ++m) before[m] = s[2 * m * AnalogSource::kMarkSamples];
        AnalogSource::redraw_line(*picture_, frame, k.frame, line_of(y), s);
        changed = 0;
        for (int m = 0; m < AnalogSource::kMarks; ++m) {
          level[m] = s[2 * m * AnalogSource::kMarkSamples];
          if (level[m] != before[m] && (code != 4 || m >= 11)) changed |= 1u << m;
        }
      }
      if (code == 4) {
        // The lines are patched when they are used.
        k.pendingMarks |= changed;
        std::memcpy(k.levels, level, sizeof level);
        std::fill(k.patched.begin(), k.patched.end(), 0);
        break;
      }
      uint8_t* o = k.out.data() + size_t(y) * outLine;
      for (uint32_t left = changed; left; left &= left - 1) {
        const int m = std::countr_zero(left);
        for (uint32_t x = k.markFirst[size_t(m)]; x < k.markFirst[size_t(m) + 1]; ++x)
          put_pixel(s, x, k.columns[x], code, swap, bpp, o);
      }
    }
    k.frame = frame;
    return &k.out;
  }
  k.key = key;
  k.frame = frame;
  k.valid = !pictures;
  k.pendingMarks = 0;
  k.outLine = outLine;
  k.lumaAt = swap ? 1 : 0;
  k.patched.assign(lines, 1);
  k.lineOf.resize(lines);
  for (uint32_t y = 0; y < lines; ++y) k.lineOf[y] = line_of(y);
  k.columns.resize(width);
  for (uint32_t x = 0; x < width; ++x) k.columns[x] = uint32_t(uint64_t(x) * samples / width);
  k.markFirst.assign(size_t(AnalogSource::kMarks) + 1, width);
  for (uint32_t x = width; x-- > 0;) {
    const uint32_t m = std::min<uint32_t>(k.columns[x] / AnalogSource::kMarkSamples, AnalogSource::kMarks - 1);
    for (uint32_t j = 0; j <= m; ++j) k.markFirst[j] = std::min(k.markFirst[j], x);
  }
  k.source.resize(lineBytes * lines);
  k.out.resize(outLine * lines);
  k.line.forget(outLine);
  for (KeptField::HeldLine& h : k.ahead) h.forget(outLine);
  k.aheadPhase = 0;
  k.level[0] = k.level[1] = -1;
  k.lineCr.assign(lines, -1);
  for (uint32_t y = 0; y < lines; ++y) {
    uint8_t* s = k.source.data() + size_t(y) * lineBytes;
    AnalogSource::render_line(*picture_, frame, line_of(y), s);
    uint8_t* o = k.out.data() + size_t(y) * outLine;
    if (code == 4 && width == samples && !swap) {
      std::memcpy(o, s, lineBytes);
      continue;
    }
    for (uint32_t x = 0; x < width; ++x) put_pixel(s, x, k.columns[x], code, swap, bpp, o);
  }
  return &k.out;
}

std::vector<uint8_t> Bt878Card::vbi_field(uint64_t frame, int field) const {
  std::lock_guard g(m_);
  std::vector<uint8_t> out;
  vbi_field_locked(frame, field, out);
  return out;
}

void Bt878Card::vbi_field_locked(uint64_t frame, int field, std::vector<uint8_t>& out) const {
  out.clear();
  if (!picture_ || field < 0 || field > 1) return;
  if (!(get(0, kCaptureControl) & (field == 0 ? 8u : 4u))) return;
  // The packet size in 32-bit words: the low byte, its ninth bit in the delay register.
  const uint32_t samples = ((get(0, kVbiPacketSize) & 0xFF) | (get(0, kVbiPacketDelay) & 1) << 8) * 4;
  if (!samples) return;
  const bool is525 = timing(picture_->standard).is525();
  out = AnalogSource::render_vbi(*picture_, frame, field, is525 ? 28636363 : 35468950, int(samples));
  if (!is525) out.erase(out.begin(), out.begin() + samples);  // from line 7
}

bool Bt878Card::run_field() {
  std::unique_lock l(m_);
  const uint64_t n = fields_++;
  const int field = int(n & 1);
  if (!running0_ || shut_) return false;
  uint32_t ratio = 0;
  const std::vector<uint8_t>* made = field_locked(n / 2, field, &ratio);
  vbi_field_locked(n / 2, field, vbi_);
  FieldFeed feed{vbi_.data(), vbi_.size(), made ? made->data() : nullptr, made ? made->size() : 0, 0, field};
  feed.kept = made ? &kept_[field] : nullptr;
  if (made && ratio) {
    kept_[field].flush();
    split_planes(kept_[field], ratio, planes_);
    const size_t luma = made->size() / 2, chroma = (planes_.size() - luma) / 2;
    feed.data = planes_.data();
    feed.size = luma;
    feed.chromaPlane[0] = planes_.data() + luma;
    feed.chromaPlane[1] = feed.chromaPlane[0] + chroma;
    feed.chromaSize = chroma;
    feed.kept = nullptr;
  }
  feed.patch = [](void* k, size_t pos, size_t bytes) { static_cast<KeptField*>(k)->patch_range(pos, bytes); };
  if (made && !ratio && kept_[field].valid && kept_[field].key.code == 4 && !kept_[field].key.swap) {
    // A pattern in YUY2: drawn where the writes land, from a line that stays in the caches,
    // where copying the kept field would read it back from memory every frame.
    feed.pattern = &*picture_;
    feed.frame = n / 2;
    feed.width = kept_[field].key.width;
    feed.patch = nullptr;
    feed.line_of = [](void* k, const AnalogProgramme& p, uint64_t frame, size_t y, uint8_t* cr) {
      auto* kept = static_cast<KeptField*>(k);
      return kept->pattern_line(p, frame, y, cr, kept->line);
    };
  }
  bool raised = false;
  {
    // The field's writes are fenced once, before the interrupt tells the driver of them.
    PastCachesBatch batch;
    interpret(0, l, feed, pc0_, running0_, &raised);
  }
  if (feed.starved) {
    fault_locked(0, kSyncError);  // the program wanted more of the field than it has
    raised = true;
  }
  ++irq_gen_;
  l.unlock();
  update_irq(0, raised);
  if (raised) take_interrupt_here(0);
  return raised;
}

}  // namespace hw

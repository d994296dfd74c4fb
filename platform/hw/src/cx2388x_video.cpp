// The CX2388x analog video path: the decoder's lock and line-standard status, and what a
// capture path makes of a field of the programme at the selected input. Register facts
// follow the chip's public register description: input format in bits 3..0 of 0x310104, PLL
// word 0x310168 (0xF15F18 runs the decoder from 27 MHz), per field (first = odd registers)
// horizontal active 0x310140/0x31013C, horizontal scale 0x310150/0x31014C, vertical scale
// 0x310158/0x310154 (13-bit two's complement), VActive 0x310148/0x310144, and the colour
// format nibbles of 0x310184 (odd 7..4 with byte swap bit 9, even 3..0 with bit 8). The video
// and VBI channels run their RISC programs once per field: a field synchronization (bit 9
// chooses the second field) waits for that field, the writes that follow take the field's
// bytes in order, and the program's part for the field ends at the next synchronization.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <utility>

#include "hw/cx2388x.h"
#include "hw/split.h"
#include "win/clock.h"

namespace hw {

using cx88reg::kInputFormat;

namespace {

constexpr uint32_t kPllWord = 0x310168, kPll27 = 0xF15F18, kColorCtl = 0x310184;

bool format_is525(uint32_t code) { return code == 1 || code == 2 || code == 3 || code == 5; }

struct PathRegs {
  uint32_t hactive, hscale, vscale, vactive;
  unsigned nibble, swap;
};
PathRegs path_regs(int field) {
  return field == 0 ? PathRegs{0x310140, 0x310150, 0x310158, 0x310148, 4, 9}
                    : PathRegs{0x31013C, 0x31014C, 0x310154, 0x310144, 0, 8};
}

uint32_t bytes_per_pixel(uint32_t format) {
  switch (format) {
    case 0: return 4;   // RGB32
    case 1: return 3;   // RGB24
    case 3: return 2;   // RGB555
    case 4: return 2;   // YUY2
    default: return 0;
  }
}

uint8_t clamp8(double v) { return uint8_t(std::clamp(std::lround(v), 0L, 255L)); }

// BT.601 studio-range YCbCr to RGB.
void to_rgb(uint8_t y, uint8_t u, uint8_t v, uint8_t rgb[3]) {
  const double c = 1.164 * (y - 16), d = u - 128, e = v - 128;
  rgb[0] = clamp8(c + 1.596 * e);
  rgb[1] = clamp8(c - 0.392 * d - 0.813 * e);
  rgb[2] = clamp8(c + 2.017 * d);
}

// A channel's program read ahead in bursts (emptied at every jump), not one bus read an
// instruction; the words it holds may be walked in place (a field's long run of writes).
class ProgramWords {
 public:
  template <class ReadSome, class Read>
  bool fetch(uint64_t pc, uint32_t* w, ReadSome&& read_some, Read&& read) {
    size_t held = 0;
    if (!this->held(pc, &held)) {
      // A program running on past the words held is read further ahead each time, one that
      // jumped (a field's head, its few instructions) a little.
      const bool on = words_ && pc == pc_ + uint64_t(words_) * 4;
      ahead_ = on ? std::min(2 * ahead_, sizeof q_) : kFirst;
      pc_ = pc;
      words_ = uint32_t(read_some(pc, q_, ahead_) / 4);
      if (!words_) return read(pc, w, 4);
    }
    *w = q_[(pc - pc_) / 4];
    return true;
  }
  // The words held from `pc` on and how many (none: nullptr).
  const uint32_t* held(uint64_t pc, size_t* count) const {
    if (!words_ || pc < pc_ || pc - pc_ + 4 > uint64_t(words_) * 4) return nullptr;
    *count = words_ - size_t((pc - pc_) / 4);
    return q_ + (pc - pc_) / 4;
  }
  void clear() { words_ = 0; }

 private:
  static constexpr size_t kFirst = 256;  // bytes
  uint32_t q_[1024];  // read before use (words_ says how many)
  uint64_t pc_ = 0;
  uint32_t words_ = 0;
  size_t ahead_ = kFirst;
};

// A straight run of WRITEs the queue holds, each going on in the field's bytes where the last
// gathered one ended: taken into the runs while it does. Kept out of line so that the walk's
// state stays in registers (in the program walk the lambdas that share it keep it in memory).
// Stops at the first word pair that is not such a WRITE (or after `most`), leaving the walk
// where it stopped; `at` past the field's bytes walks on without gathering.
struct RunWalk {
  const uint32_t* q;
  size_t held;  // words left at q
  uint32_t pc;
  size_t at, gathered, end;
};
[[gnu::noinline]] size_t walk_held_writes(RunWalk& walk, size_t size, size_t most, size_t maxRuns,
                                          PhysicalMemory::Run* runs, uint32_t* runPcs) {
  constexpr uint32_t kOpWrite = 0x1;
  const uint32_t* q = walk.q;
  size_t held = walk.held, at = walk.at, g = walk.gathered, end = walk.end, n = 0;
  uint32_t pc = walk.pc;
  for (; held >= 2 && n < most; q += 2, held -= 2, ++n) {
    const uint32_t w0 = q[0];
    if (w0 >> 28 != kOpWrite) break;
    const uint32_t l = w0 & 0xFFF;
    if (at < size) {
      if (!(g && at == end && g < maxRuns)) break;
      const size_t k = std::min<size_t>(l, size - at);
      runs[g] = {q[1], k};
      runPcs[g++] = pc;
      end += k;
    }
    at += l;
    pc += 8;
  }
  walk = RunWalk{q, held, pc, at, g, end};
  return n;
}

}  // namespace

void Cx2388x::set_picture(std::optional<AnalogProgramme> p) {
  std::lock_guard g(m_);
  picture_ = std::move(p);
}

void Cx2388x::set_analog(const AnalogSource* source, const TunedSource* tuner) {
  std::lock_guard g(m_);
  analog_ = source;
  analogTuner_ = tuner;
}

std::optional<AnalogProgramme> Cx2388x::programme_locked() const {
  if (picture_ || !analog_) return picture_;
  const uint32_t mux = regs_.get(kInputFormat) >> 14 & 3;
  if (mux == 1 || mux == 2) return analog_->at_jack(int(mux) - 1);
  if (mux == 0 && analogTuner_) {
    // The tuner's state changes under the board lock (bus transactions, its reset line).
    std::optional<uint64_t> hz;
    {
      std::lock_guard<std::recursive_mutex> board(bus_.trace().board_lock());
      hz = analogTuner_->vision_hz();
    }
    if (hz) return analog_->at_frequency(*hz);
  }
  return std::nullopt;
}

void Cx2388x::programme_into_locked(std::optional<AnalogProgramme>& out) const {
  if (picture_ || !analog_)
    out = picture_;
  else
    out = programme_locked();
}

std::optional<TvStandard> Cx2388x::standard_locked() const {
  if (picture_ || !analog_) return picture_ ? std::optional(picture_->standard) : std::nullopt;
  const std::optional<AnalogProgramme> p = programme_locked();
  return p ? std::optional(p->standard) : std::nullopt;
}

uint32_t Cx2388x::video_status_locked() const { return video_status_locked(programme_locked()); }

uint32_t Cx2388x::video_status_locked(const std::optional<AnalogProgramme>& picture) const {
  if (!picture) return 0;
  const bool is525 = timing(picture->standard).is525();
  const uint32_t format = regs_.get(kInputFormat) & 0xF;
  uint32_t status = is525 ? 0 : 0x8;
  if (format == 0 || (format <= 9 && format_is525(format) == is525)) status |= 0x60;
  return status;
}

uint32_t Cx2388x::video_bytes_per_pixel(int field) const {
  const PathRegs r = path_regs(field);
  return bytes_per_pixel(reg(kColorCtl) >> r.nibble & 0xF);
}

std::vector<uint8_t> Cx2388x::video_field(uint64_t frame, int field) const {
  std::vector<uint8_t> out;
  video_field_into(frame, field, out);
  return out;
}

void Cx2388x::use_video_field(uint64_t frame, int field, std::vector<uint8_t>& scratch, const FieldUse& use) const {
  bool used = false;
  video_field_into(frame, field, scratch, nullptr, [&](const uint8_t* bytes, size_t n) {
    used = true;
    use(bytes, n);
  });
  if (!used) use(scratch.data(), scratch.size());
}

void Cx2388x::FieldBytes::lines(const AnalogProgramme& p, uint64_t frame, int field, uint32_t count, uint32_t half,
                                uint32_t scaled) {
  made_ = nullptr;
  stride_ = size_t(timing(p.standard).active_samples) * 2;
  pictures_ = AnalogSource::picture_line(p, frame, 0);
  p_ = p;  // into the storage of the field before
  frame_ = frame;
  field_ = field;
  count_ = count;
  half_ = half;
  scaled_ = scaled;
  drawing_ = false;
  of_ = nullptr;
}

void Cx2388x::FieldBytes::second_drawer_of(const FieldBytes& o) {
  made_ = nullptr;
  stride_ = o.stride_;
  pictures_ = o.pictures_;
  frame_ = o.frame_;
  field_ = o.field_;
  count_ = o.count_;
  half_ = o.half_;
  scaled_ = o.scaled_;
  drawing_ = false;
  of_ = o.of_ ? o.of_ : &o;
}

// Line y of the programme's pictures (the field's lines are every other line of its frame).
const uint8_t* Cx2388x::FieldBytes::line(uint32_t y) const {
  return pictures_ + (size_t(2 * (y * half_ / scaled_)) + size_t(field_)) * stride_;
}

void Cx2388x::FieldBytes::draw_line_of(size_t at) {
  const bool drawn = drawing_;  // the field's pattern set up by an earlier line
  if (drawing_ && at >= lineStart_ + stride_ && at - lineStart_ < 2 * stride_) {
    // The next line: its programme line moves on by half_ / scaled_.
    ++y_;
    lineStart_ += stride_;
    rest_ += half_;
    while (rest_ >= scaled_) {
      rest_ -= scaled_;
      ++source_;
    }
  } else {
    y_ = uint32_t(at / stride_);
    lineStart_ = size_t(y_) * stride_;
    const uint64_t scaledAt = uint64_t(y_) * half_;
    source_ = uint32_t(scaledAt / scaled_);
    rest_ = uint32_t(scaledAt % scaled_);
  }
  if (drawn)
    AnalogSource::move_pattern_line(&pattern_, frame_, int(2 * source_) + field_);
  else
    AnalogSource::pattern_line(of_ ? *of_->p_ : *p_, frame_, int(2 * source_) + field_, &pattern_);
  drawing_ = true;
}

void Cx2388x::FieldBytes::draw(size_t pos, size_t n, uint8_t* out) {
  for (size_t done = 0; done < n;) {
    const size_t at = pos + done;
    if (!drawing_ || at < lineStart_ || at - lineStart_ >= stride_) draw_line_of(at);
    const size_t from = at - lineStart_, k = std::min(n - done, stride_ - from);
    AnalogSource::draw_pattern_part(pattern_, from, k, out + done);
    done += k;
  }
}

void Cx2388x::FieldBytes::draw_pieces(size_t pos, const PhysicalMemory::Piece* pieces, size_t count) {
  pieces_of(pos, pieces, count, nullptr);
}

bool Cx2388x::FieldBytes::stream_pieces(size_t pos, const PhysicalMemory::Piece* pieces, size_t count) {
  bool streamed = false;
  pieces_of(pos, pieces, count, &streamed);
  return streamed;
}

void Cx2388x::FieldBytes::pieces_of(size_t pos, const PhysicalMemory::Piece* pieces, size_t count, bool* streamed) {
  // As draw on each, the line in hand stepped to the next here (most pieces are a line's or
  // end one). Unscaled, the pattern's own loop takes the pieces while they keep to the line in
  // hand and the next; the one it stops at is drawn here.
  for (size_t i = 0; i < count; ++i) {
    if (drawing_ && half_ == scaled_) {
      int line = int(2 * source_) + field_;
      i += AnalogSource::draw_field_pieces(&pattern_, frame_, stride_, pos, pieces + i, count - i, &lineStart_, &line,
                                           streamed);
      y_ = source_ = uint32_t((line - field_) / 2);
      if (i == count) break;
    }
    size_t at = pos + pieces[i].offset, n = pieces[i].length;
    uint8_t* out = pieces[i].to;
    while (n) {
      if (!drawing_ || at - lineStart_ >= stride_) {
        if (drawing_ && at - lineStart_ - stride_ < stride_ && half_ == scaled_) {
          ++y_;
          lineStart_ += stride_;
          ++source_;
          AnalogSource::move_pattern_line(&pattern_, frame_, int(2 * source_) + field_);
        } else {
          draw_line_of(at);
        }
      }
      const size_t from = at - lineStart_, k = std::min(n, stride_ - from);
      AnalogSource::draw_pattern_part(pattern_, from, k, out);
      at += k;
      out += k;
      n -= k;
    }
  }
}

const uint8_t* Cx2388x::FieldBytes::at(size_t pos, size_t n) {
  if (made_) return made_->data() + pos;
  if (!pictures_) {  // a pattern, drawn aside for a copy
    span_.resize(n);
    draw(pos, n, span_.data());
    return span_.data();
  }
  if (!n) return pictures_;
  const uint32_t first = uint32_t(pos / stride_), last = uint32_t((pos + n - 1) / stride_);
  if (first == last) return line(first) + pos % stride_;
  // A write across lines: its pieces gathered, so it still moves as one burst.
  span_.resize(n);
  for (size_t done = 0; done < n;) {
    const size_t at = pos + done, k = std::min(n - done, stride_ - at % stride_);
    std::memcpy(span_.data() + done, line(uint32_t(at / stride_)) + at % stride_, k);
    done += k;
  }
  return span_.data();
}

bool Cx2388x::video_field_into(uint64_t frame, int field, std::vector<uint8_t>& out, FieldBytes* made,
                               const FieldUse& use) const {
  // Kept from field to field: a set picture is copied into the one before, whose storage it
  // reuses (no allocation per field).
  thread_local std::optional<AnalogProgramme> p;
  uint32_t status;
  {
    std::lock_guard g(m_);
    programme_into_locked(p);
    status = video_status_locked(p);
  }
  if (!p || (status & 0x60) != 0x60) {
    out.clear();
    return false;
  }
  const PathRegs r = path_regs(field);
  const VideoTiming& t = timing(p->standard);
  const uint32_t color = reg(kColorCtl);
  const uint32_t format = color >> r.nibble & 0xF, bpp = bytes_per_pixel(format);
  const bool swap = color >> r.swap & 1;
  if (!bpp) {
    out.clear();
    return false;
  }
  // The active line in decoder samples: 720 at 13.5 MHz from the 27 MHz clock, else the
  // decoder's own rate.
  const bool pll27 = (reg(kPllWord) & 0x1FFFFFFF) == kPll27;
  const uint32_t full = pll27 ? 720 : t.is525() ? 734 : 898;
  const uint32_t hactive = reg(r.hactive) & 0x3FF, hscale = reg(r.hscale) & 0xFFFF;
  int32_t vscale = int32_t(reg(r.vscale) & 0x1FFF);
  if (vscale & 0x1000) vscale -= 0x2000;
  const uint32_t L = uint32_t(t.active_lines / 2);
  const uint32_t delivered = std::min(L, (reg(r.vactive) & 0x3FF) / 2);
  const uint32_t lines =
      std::clamp<uint32_t>(uint32_t(std::lround(double(L) * 512 / double(512 - vscale))), 1, L);
  // Unscaled YUY2 in the source's byte order: each line as the source renders it, straight
  // into the field's bytes (a buffer kept from field to field, so it is neither zeroed nor
  // allocated again), or left to `made` to make as they are written.
  const size_t stride = size_t(t.active_samples) * 2;
  if (format == 4 && !swap && hscale == 0 && full == 720 && hactive == 720) {
    // Lines the decoder delivers (those y with y * L / lines < delivered); the others are never
    // written.
    const uint32_t n = std::min(lines, uint32_t((uint64_t(delivered) * lines + L - 1) / L));
    if (made) {
      out.clear();
      made->lines(*p, frame, field, n, L, lines);
      return true;
    }
    out.resize(size_t(n) * stride);
    for (uint32_t y = 0; y < n; ++y)
      AnalogSource::render_line(*p, frame, int(2 * (y * L / lines)) + field, out.data() + size_t(y) * stride);
    return false;
  }
  // Scaled or converted: each output sample's source column is the same on every line, worked
  // out once as the places of its luma byte, its pair's bytes and its own chroma byte in the
  // source line; a column past the source's 720 reads a black pair kept after the line.
  struct Column {
    uint32_t y, pair, c;
    uint32_t mark;  // the bit of its sample's mark in the line's marks (0 past the line or the marks)
  };
  // Kept for the scaling it was worked out for (a division a sample, field after field).
  thread_local std::vector<Column> cols;
  thread_local uint64_t colsFor = ~0ull;
  const uint64_t scaling = uint64_t(hscale) << 40 | uint64_t(full) << 28 | uint64_t(hactive) << 16 | stride;
  if (colsFor != scaling) {
    cols.resize(hactive);
    for (uint32_t x = 0; x < hactive; ++x) {
      const uint64_t col = uint64_t(x) * (hscale + 4096) * 720 / (uint64_t(4096) * full);
      const uint32_t y = col < 720 ? uint32_t(col) * 2 : uint32_t(stride);
      const uint32_t pair = col < 720 ? uint32_t(col & ~1ull) * 2 : uint32_t(stride);
      const uint64_t m = col / AnalogSource::kMarkSamples;
      cols[x] = Column{y, pair, pair + (x & 1 ? 3u : 1u), col < 720 && m < 32 ? 1u << m : 0u};
    }
    colsFor = scaling;
  }
  thread_local std::vector<uint8_t> src;
  src.resize(stride + 4);
  const uint8_t black[4] = {16, 128, 16, 128};
  std::memcpy(src.data() + stride, black, 4);
  const size_t outStride = size_t(hactive) * bpp;
  const unsigned yAt = swap ? 1 : 0;  // YUY2's byte places in a sample
  const Column* cs = cols.data();     // read once: the byte stores below may alias anything
  // Output sample x of a line from the source line `line`.
  const auto put = [&](const uint8_t* line, uint32_t x, uint8_t* o) {
    const Column c = cs[x];
    if (format == 4) {
      o[yAt] = line[c.y];
      o[1 - yAt] = line[c.c];
      return;
    }
    uint8_t rgb[3];
    to_rgb(line[c.y], line[c.pair + 1], line[c.pair + 3], rgb);
    if (format == 3) {
      const uint16_t w = uint16_t((rgb[0] >> 3) << 10 | (rgb[1] >> 3) << 5 | rgb[2] >> 3);
      o[0] = uint8_t(w);
      o[1] = uint8_t(w >> 8);
    } else {
      o[0] = rgb[2];
      o[1] = rgb[1];
      o[2] = rgb[0];
      if (format == 0) o[3] = 0;
    }
  };
  // Each delivered line's source line, drawn whole for the first and redrawn from the one
  // before for the rest (they differ in a few marks and the Cr); lines the decoder does not
  // deliver are never written. `each` takes the output line and the source line.
  const auto for_lines = [&](auto&& each) {
    uint32_t y = 0;
    int drawn = -1;
    for (; y < lines; ++y) {
      const uint32_t k = y * L / lines;
      if (k >= delivered) break;
      const int l = int(2 * k) + field;
      if (drawn < 0)
        AnalogSource::render_line(*p, frame, l, src.data());
      else if (drawn != l)
        AnalogSource::redraw_line(*p, frame, l, frame, drawn, src.data());
      drawn = l;
      each(y, src.data());
    }
    return y;
  };
  // The pattern's fields are kept per path; pictures in its place change as they like.
  const uint32_t settings[9] = {format, swap, full, hactive, hscale, uint32_t(vscale), delivered, lines, L};
  std::unique_lock keep(scaledM_, std::defer_lock);
  ScaledField* kept = nullptr;
  if (!p->pictures || p->pictures->empty()) {
    keep.lock();
    kept = &scaled_[field & 1];
  }
  if (kept && kept->valid && kept->standard == p->standard && std::equal(settings, settings + 9, kept->settings)) {
    // The marks of the frame count (marks 11-23, the frame number modulo 8192) whose bits
    // differ from the kept field's: the output samples whose luma lies in one of them.
    const uint32_t changed = uint32_t((frame ^ kept->frame) & 0x1FFF) << 11;
    if (changed) {
      thread_local std::vector<uint32_t> xs;
      xs.clear();
      for (uint32_t x = 0; x < hactive; ++x)
        if (changed & cs[x].mark) xs.push_back(x);
      uint8_t* bytes = kept->bytes.data();
      if (format == 4) {
        // In YUY2 only those samples' luma changes, and a mark of the frame count has the same
        // luma on every line: one source line gives it for all. The bytes from the first such
        // sample to the last are merged into each line a word at a time, the luma bytes from
        // `luma` where `keep` is clear and the line's own bytes (its chroma) where it is set.
        AnalogSource::render_line(*p, frame, field, src.data());
        const size_t lo = size_t(xs.front()) * 2, hi = size_t(xs.back()) * 2 + 2, words = (hi - lo + 7) / 8;
        thread_local std::vector<uint64_t> keep, luma;
        keep.assign(words, ~0ull);
        luma.assign(words, 0);
        uint8_t* keepBytes = reinterpret_cast<uint8_t*>(keep.data());
        uint8_t* lumaBytes = reinterpret_cast<uint8_t*>(luma.data());
        for (const uint32_t x : xs) {
          const size_t at = size_t(x) * 2 + yAt - lo;
          keepBytes[at] = 0;
          lumaBytes[at] = src[cs[x].y];
        }
        const size_t whole = (hi - lo) / 8;  // words wholly inside the line's bytes
        const uint32_t made = uint32_t(kept->bytes.size() / outStride);
        // Read once: the byte stores below may alias the vectors' own pointers.
        const uint64_t* keepWords = keep.data();
        const uint64_t* lumaWords = luma.data();
        for (uint32_t y = 0; y < made; ++y) {
          uint8_t* o = bytes + size_t(y) * outStride + lo;
          // The bytes of a line a few on fetched meanwhile: the field is larger than the
          // nearer caches, and each line's few words would each wait for theirs.
          if (y + 4 < made) {
            __builtin_prefetch(o + 4 * outStride, 1);
            __builtin_prefetch(o + 4 * outStride + (hi - lo) - 1, 1);
          }
          for (size_t i = 0; i < whole; ++i) {
            uint64_t w;
            std::memcpy(&w, o + 8 * i, 8);
            w = (w & keepWords[i]) | lumaWords[i];
            std::memcpy(o + 8 * i, &w, 8);
          }
          for (size_t at = whole * 8; at < hi - lo; ++at)
            if (!keepBytes[at]) o[at] = lumaBytes[at];
        }
      } else {
        for_lines([&](uint32_t y, const uint8_t* line) {
          uint8_t* o = bytes + size_t(y) * outStride;
          for (const uint32_t x : xs) put(line, x, o + size_t(x) * bpp);
        });
      }
      kept->frame = frame;
    }
    if (use)
      use(kept->bytes.data(), kept->bytes.size());
    else
      out.assign(kept->bytes.begin(), kept->bytes.end());
    return false;
  }
  out.resize(size_t(lines) * outStride);
  const uint32_t drawnLines = for_lines([&](uint32_t y, const uint8_t* line) {
    uint8_t* o = out.data() + size_t(y) * outStride;
    if (format == 4) {  // the common case, without the conversion's branches per sample
      for (uint32_t x = 0; x < hactive; ++x, o += 2) {
        const Column c = cs[x];
        o[yAt] = line[c.y];
        o[1 - yAt] = line[c.c];
      }
      return;
    }
    for (uint32_t x = 0; x < hactive; ++x, o += bpp) put(line, x, o);
  });
  out.resize(size_t(drawnLines) * outStride);
  if (kept) {
    kept->valid = true;
    kept->standard = p->standard;
    std::copy(settings, settings + 9, kept->settings);
    kept->frame = frame;
    kept->bytes = out;
  }
  return false;
}

std::vector<uint8_t> Cx2388x::vbi_field(uint64_t frame, int field) const {
  std::optional<AnalogProgramme> p;
  uint32_t status, paths, packet, pll;
  {
    std::lock_guard g(m_);
    p = programme_locked();
    status = video_status_locked(p);
    auto get = [&](uint32_t r) {
      return regs_.get(r);
    };
    paths = get(cx88reg::kCapturePaths);
    packet = get(cx88reg::kVbiPacket);
    pll = get(kPllWord);
  }
  const int samples = int(packet & 0x3FF) * 4;
  // VBI capture of the even and odd field: bits 2 and 3 of the capture control.
  if (!p || (status & 0x60) != 0x60 || !(paths >> (field ? 2 : 3) & 1) || !samples) return {};
  const bool pll27 = (pll & 0x1FFFFFFF) == kPll27;
  const uint32_t hz = pll27 ? 27000000 : timing(p->standard).is525() ? 28636300 : 35468950;
  return AnalogSource::render_vbi(*p, frame, field, hz, samples);
}

uint64_t Cx2388x::fields_run() const {
  std::lock_guard g(m_);
  return fieldsRun_;
}

void Cx2388x::dma_control_locked(uint32_t off, uint32_t v) {
  using namespace cx88reg;
  const uint32_t old = regs_[off];
  regs_[off] = v;
  // FIFO and RISC enable of each channel the register controls.
  // The video and VBI channels run only with their SRAM set up (table pointer, buffer size
  // and table size registers); the audio channel is not judged.
  struct Enable {
    int channel;
    uint32_t bits, cmds, tablePointer, bufferSize, tableSize;
  };
  static constexpr Enable kVideo[] = {{0, 0x11, kVidCmds, 0x3000C0, 0x300100, 0x300140},
                                      {1, 0x88, kVbiCmds, 0x3000CC, 0x30010C, 0x30014C}};
  static constexpr Enable kAudio[] = {{2, 0x11, kAudCmds, 0, 0, 0}};
  for (const Enable& e : off == kAudDmaCntrl ? std::span<const Enable>(kAudio) : std::span<const Enable>(kVideo)) {
    const bool was = (old & e.bits) == e.bits, now = (v & e.bits) == e.bits;
    if (now && !was) {
      if (e.tablePointer && !sram_channel_ok_locked(e.cmds, e.tablePointer, e.bufferSize, e.tableSize)) {
        ++sramFaults_;
        field_[e.channel].running = false;
        continue;
      }
      field_[e.channel] = {regs_[e.cmds], true, false};
      ++fieldStarts_[e.channel];
      start_field_clock_locked();
    } else if (!now) {
      field_[e.channel].running = false;
    }
  }
}

void Cx2388x::set_field_clock(bool on) {
  std::lock_guard g(m_);
  fieldClock_ = on;
  if (on && (field_[0].running || field_[1].running)) start_field_clock_locked();
}

void Cx2388x::set_field_clock_paced(bool paced) {
  std::lock_guard g(m_);
  fieldPaced_ = paced;
  fieldCv_.notify_all();
}

void Cx2388x::start_field_clock_locked() {
  fieldCv_.notify_all();
  if (fieldClock_ && !fieldThread_.joinable() && !shut_) fieldThread_ = std::thread([this] { field_clock(); });
}

bool Cx2388x::run_field_locked(int c, int parity, FieldBytes& data) {
  using namespace cx88reg;
  constexpr uint32_t kOpWrite = 0x1, kOpSkip = 0x2, kOpJump = 0x7, kOpSync = 0x8, kOpWriteCr = 0xD;
  constexpr uint32_t kIrq1 = 0x01000000, kCntMask = 0x00030000, kCntInc = 0x00010000, kCntReset = 0x00030000;
  FieldChannel& ch = field_[c];
  const uint32_t counter = c == 2 ? kAudGpCnt : c ? kVbiGpCnt : kVidGpCnt, bit = c == 2 ? 1u : c ? kVbiRisc1 : kVidRisc1;
  const uint32_t status = c == 2 ? kAudIntStat : kVidIntStat;
  if (c == 2) ch.inField = true;  // the audio ring writes whatever its block is given
  bool raise = false;
  size_t pos = 0;
  // The field's writes owe one fence, settled before a count, a status or the interrupt
  // tells the driver of them (and before this thread gives up the lock a stop waits for).
  PastCachesBatch batch;
  auto fault = [&] {
    batch.settle();
    regs_[kPciIntStat] |= kPciRiscWrError;  // the channel stops
    ch.running = false;
    return true;
  };
  // Instructions are read ahead in bursts (emptied at every jump), not one bus read each; a
  // field's program is a long straight run of writes, read a page ahead.
  ProgramWords queue;
  const auto fetch = [&](uint32_t pc, uint32_t* w) {
    return queue.fetch(
        pc, w, [&](uint64_t at, void* out, size_t k) { return dma_read_some(0, at, out, k); },
        [&](uint64_t at, void* out, size_t k) { return dma_read(0, at, out, k); });
  };
  // A program that never reaches a synchronization is cut off after this many instructions.
  // The gathered writes (see write_field_runs_locked): from field byte runsPos to runsEnd.
  // `gather` takes a write at ch.pc to `addr`; false when the writes it made go faulted.
  // Their places are held in storage made once (counted here, not pushed).
  constexpr size_t kMaxRuns = 2048;
  if (fieldRuns_.size() < kMaxRuns) {
    fieldRuns_.resize(kMaxRuns);
    fieldRunPcs_.resize(kMaxRuns);
  }
  PhysicalMemory::Run* const runs = fieldRuns_.data();
  uint32_t* const runPcs = fieldRunPcs_.data();
  size_t runsPos = 0, runsEnd = 0, gathered = 0;
  const auto write_runs = [&] { return write_field_runs_locked(ch, data, runsPos, std::exchange(gathered, 0)); };
  const size_t size = data.size();
  const auto gather = [&](uint32_t addr, uint32_t len) {
    // Lines the decoder does not deliver leave the buffer as it was.
    if (pos < size) {
      const size_t k = std::min<size_t>(len, size - pos);
      if (gathered && (pos != runsEnd || gathered == kMaxRuns) && !write_runs()) return false;
      if (!gathered) runsPos = runsEnd = pos;
      runs[gathered] = {addr, k};
      runPcs[gathered++] = ch.pc;
      runsEnd += k;
    }
    pos += len;
    ch.pc += 8;
    return true;
  };
  for (int n = 0; n < 65536; ++n) {
    uint32_t w[2] = {};
    if (!fetch(ch.pc, w)) {
      write_runs();
      return fault();
    }
    const uint32_t op = w[0] >> 28, len = w[0] & 0xFFF;
    if (op != kOpWrite && gathered && !write_runs()) return fault();
    switch (op) {
      case kOpSync:
        if (c == 2) {  // the ring's head
          ch.pc += 4;
          break;
        }
        if (ch.inField) {  // the field's part of the program is done
          ch.inField = false;
          return raise;
        }
        if (int(w[0] >> 9 & 1) != parity) return raise;  // waits for its field
        ch.inField = true;
        ch.pc += 4;
        break;
      case kOpWrite:
        if (!fetch(ch.pc + 4, &w[1])) {
          write_runs();
          return fault();
        }
        if (ch.inField && data.draws()) {
          if (!gather(w[1], len)) return fault();
          // The run of writes that follows, walked in the words the queue holds: those that go
          // on from the last gathered taken here in locals, any other by gather.
          size_t count = 0;
          RunWalk walk{queue.held(ch.pc, &count), 0, ch.pc, pos, gathered, runsEnd};
          walk.held = count;
          for (;;) {
            n += int(walk_held_writes(walk, size, size_t(65535 - n), kMaxRuns, runs, runPcs));
            // Stopped at a WRITE the walk cannot take on (a gap or the runs full): gathered
            // alone, which writes out those before it.
            if (walk.held < 2 || walk.q[0] >> 28 != kOpWrite || n + 1 >= 65536 || walk.at >= size) break;
            ch.pc = walk.pc;
            pos = walk.at;
            gathered = walk.gathered;
            runsEnd = walk.end;
            if (!gather(walk.q[1], walk.q[0] & 0xFFF)) return fault();
            walk = RunWalk{walk.q + 2, walk.held - 2, ch.pc, pos, gathered, runsEnd};
            ++n;
          }
          ch.pc = walk.pc;
          pos = walk.at;
          gathered = walk.gathered;
          runsEnd = walk.end;
          break;
        }
        // Lines the decoder does not deliver leave the buffer as it was.
        if (ch.inField && pos < data.size()) {
          const size_t k = std::min<size_t>(len, data.size() - pos);
          if (!dma_write(0, w[1], data.at(pos, k), k)) return fault();
        }
        pos += len;
        ch.pc += 8;
        break;
      case kOpSkip:
        pos += len;
        ch.pc += 4;
        break;
      case kOpJump:
        if (!fetch(ch.pc + 4, &w[1])) return fault();
        queue.clear();
        batch.settle();
        if (w[0] & kIrq1) {
          regs_[status] |= bit;
          raise = true;
        }
        if ((w[0] & kCntMask) == kCntReset)
          regs_[counter] = 0;
        else if ((w[0] & kCntMask) == kCntInc)
          regs_[counter] = (regs_[counter] + 1) & 0xFFFF;
        ch.pc = w[1];
        if (c == 2 && raise) return raise;  // one block
        break;
      case kOpWriteCr:
        ch.pc += 16;
        break;
      default:
        return fault();
    }
  }
  if (!write_runs()) return fault();
  return raise;
}

bool Cx2388x::write_field_runs_locked(FieldChannel& ch, FieldBytes& data, size_t pos, size_t count) {
  if (!count) return true;
  // Pieces of a field drawn where they land go in two halves, the second on the helper, where
  // there are enough of them to pay for the hand-over.
  constexpr size_t kSplitFrom = 64;
  struct Place {
    FieldBytes* data;
    size_t pos;
    FieldBytes* second;  // the same lines for the helper (nullptr: none)
    SplitHelper* split;
    bool pieces(const PhysicalMemory::Piece* pieces, size_t n, bool streamed) const {
      const auto part = [&](FieldBytes* d, const PhysicalMemory::Piece* from, size_t k) {
        if (streamed) return d->stream_pieces(pos, from, k);
        d->draw_pieces(pos, from, k);
        return false;
      };
      if (!second || n < kSplitFrom) return part(data, pieces, n);
      const size_t half = n / 2;
      bool a = false, b = false;
      split->run([&] { a = part(data, pieces, half); }, [&] { b = part(second, pieces + half, n - half); });
      return a || b;
    }
  } place{&data, pos, split_ && data.draws() ? splitBytes_ : nullptr, split_};
  const PhysicalMemory::Fill fill{&place,
                                  [](void* c, uint8_t* to, size_t offset, size_t n) {
                                    auto* p = static_cast<Place*>(c);
                                    p->data->draw(p->pos + offset, n, to);
                                  },
                                  [](void* c, const PhysicalMemory::Piece* pieces, size_t n) {
                                    static_cast<Place*>(c)->pieces(pieces, n, false);
                                  },
                                  [](void* c, const PhysicalMemory::Piece* pieces, size_t n) {
                                    return static_cast<Place*>(c)->pieces(pieces, n, true);
                                  }};
  const PhysicalMemory::Run* runs = fieldRuns_.data();
  // The field's runs as a whole are those of a frame seen before (the pieces kept for them);
  // a run they stop at goes alone, which judges it, and the rest as runs again.
  PhysicalMemory* mem = machine() && function(0).bus_master() ? &machine()->memory() : nullptr;
  for (size_t done = 0; done < count;) {
    size_t n = 0;
    if (done == 0 && mem) {
      n = mem->dma_fill_runs(function(0).requester_id(), runs, count, fill, keptRuns_.for_runs(runs, count));
    } else if (count - done > 1) {
      n = dma_fill_runs(0, runs + done, count - done, fill);
    }
    for (size_t i = 0; i < n; ++i) place.pos += runs[done + i].length;
    done += n;
    if (done == count) break;
    if (!dma_fill(0, runs[done].bus, runs[done].length, fill)) {
      ch.pc = fieldRunPcs_[done];
      return false;
    }
    place.pos += runs[done++].length;
  }
  return true;
}

void Cx2388x::field_clock() {
  using namespace cx88reg;
  constexpr uint32_t kBlockFrames = 480;  // 10 ms of 48 kHz PCM, one ring block
  std::unique_lock l(m_);
  const VideoTiming* cur = nullptr;
  int64_t t0 = 0, a0 = 0;
  uint64_t i = 0, field = 0, blocks = 0;
  bool audioOn = false;
  std::vector<uint8_t> data[2];  // a field's video and VBI bytes, the buffers kept
  FieldBytes lines;              // or its video made line by line
  FieldBytes second;             // the same for the helper that draws half of them
  SplitHelper split;
  auto field_time = [](const VideoTiming& t, uint64_t n) {
    return int64_t(n * 10000000ull * t.frame_rate_den / (2ull * t.frame_rate_num));
  };
  auto block_time = [](uint64_t n) { return int64_t(n * kBlockFrames * 10000000ull / AnalogSource::kPcmRate); };
  // A channel whose last interrupt the driver has not taken yet (still pending, or masked
  // while its deferred routine swaps the programs) holds its clock: the next field or block
  // would run the program the driver is about to replace.
  auto held = [&](uint32_t stat, uint32_t mask, uint32_t bit) { return (regs_[stat] & bit) || !(regs_[mask] & bit); };
  while (!shut_) {
    const bool pictures = fieldClock_ && (field_[0].running || field_[1].running);
    const bool sound = fieldClock_ && field_[2].running;
    if (!pictures) cur = nullptr;  // each clock starts again with its next channel
    if (!sound) audioOn = false;
    const int64_t now = win::clock().now();
    int64_t next = INT64_MAX;
    bool fieldDue = false, blockDue = false;
    const VideoTiming* t = nullptr;
    if (pictures && !(field_[0].running && held(kVidIntStat, kVidIntMask, kVidRisc1)) &&
        !(field_[1].running && held(kVidIntStat, kVidIntMask, kVbiRisc1))) {
      t = &timing(standard_locked().value_or(TvStandard::NtscM));
      if (cur != t) {
        t0 = cur ? t0 + field_time(*cur, i) : now;
        i = 0;
        cur = t;
      }
      const int64_t due = t0 + field_time(*t, i + 1);
      if (now - due > 10000000) {  // a second behind: the field clock starts again from now
        t0 = now;
        i = 0;
      }
      next = std::min(next, t0 + field_time(*t, i + 1));
      fieldDue = !fieldPaced_ || now >= t0 + field_time(*t, i + 1);
    }
    if (sound && !held(kAudIntStat, kAudIntMask, 1)) {
      if (!audioOn) {
        audioOn = true;
        a0 = now;
        blocks = 0;
      }
      if (now - (a0 + block_time(blocks + 1)) > 10000000) {
        a0 = now;
        blocks = 0;
      }
      next = std::min(next, a0 + block_time(blocks + 1));
      blockDue = !fieldPaced_ || now >= a0 + block_time(blocks + 1);
    }
    if (!fieldDue && !blockDue) {
      if (next == INT64_MAX)
        fieldCv_.wait(l);
      else
        win::clock().wait_until(fieldCv_, l, next);
      continue;
    }
    bool raise = false;
    if (fieldDue) {
      ++i;
      const int parity = int(field & 1);
      const uint64_t frame = field / 2;
      ++field;
      // Capture control: the odd (first) field's path bit 1, the even field's bit 0.
      const bool video = field_[0].running && (regs_[kCapturePaths] >> (parity ? 0 : 1) & 1);
      const bool vbi = field_[1].running;
      const uint64_t starts[2] = {fieldStarts_[0], fieldStarts_[1]};
      l.unlock();
      FieldBytes made[2] = {FieldBytes(&data[0]), FieldBytes(&data[1])};
      FieldBytes* bytes[2] = {&made[0], &made[1]};
      if (!video)
        data[0].clear();
      else if (video_field_into(frame, parity, data[0], &lines))
        bytes[0] = &lines;
      data[1].clear();
      if (vbi) data[1] = vbi_field(frame, parity);
      l.lock();
      // A channel started again while the field was made waits for the next field: this one
      // has the shape of the old format and would be written through the new program.
      if (bytes[0] == &lines && lines.draws()) {
        second.second_drawer_of(lines);
        splitBytes_ = &second;
        split_ = &split;
      }
      for (int c = 0; c < 2; ++c)
        if (field_[c].running && fieldStarts_[c] == starts[c]) raise = run_field_locked(c, parity, *bytes[c]) || raise;
      splitBytes_ = nullptr;
      split_ = nullptr;
      ++fieldsRun_;
    }
    if (blockDue && field_[2].running) {
      ++blocks;
      const std::optional<AnalogProgramme> p = programme_locked();
      std::vector<uint8_t> pcm;
      if (p) {
        std::vector<int16_t> samples(size_t(kBlockFrames) * 2);
        const bool stereo = p->sound != SoundMode::Mono;
        AnalogSource::pcm(*p, stereo ? AnalogSource::Listen::Stereo : AnalogSource::Listen::Mono, pcmSample_,
                          samples.data(), kBlockFrames);
        const auto* bytes = reinterpret_cast<const uint8_t*>(samples.data());
        pcm.assign(bytes, bytes + samples.size() * sizeof(int16_t));
      }
      pcmSample_ += kBlockFrames;
      FieldBytes block(&pcm);
      raise = run_field_locked(2, 0, block) || raise;
    }
    if (raise && !shut_) {
      ++irq_gen_;
      l.unlock();
      // The driver's interrupt routine and DPC run here when the line is free, as for the
      // TS engine: the interrupt thread is not woken for a field this thread takes itself.
      update_irq(/*here=*/true);
      take_interrupt_here(0);
      l.lock();
    }
  }
}

}  // namespace hw

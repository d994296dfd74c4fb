// OskaVcap's per-field picture registers on the Bt878: the field scaler (cropping, scaling
// and filters from a target rectangle and the video standard's table), the colour code of a
// format, the field outputs with their capture-enable, colour and byte-swap bits, and the VBI
// window of a field.
#pragma once

#include <cstdint>

#include "cx88/regs.h"

namespace vcapbt {

// Decoder format codes.
enum VideoFormat : uint32_t { kNtsc = 1, kNtscJ = 2, kPal = 3, kPalM = 4, kPalN = 5, kSecam = 6, kPalNc = 7 };
inline bool is525(uint32_t format) { return format == kNtsc || format == kNtscJ || format == kPalM; }

struct Rect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  int32_t width() const { return right - left; }
  int32_t height() const { return bottom - top; }
};

// The standard's scaling table (entries as in the chip's programming rules).
struct ScalerTable {
  uint16_t e[14];
};
const ScalerTable& scaler_table(uint32_t format);

// One field's scaler: field 1 the odd field, 2 the even field.
class FieldScaler {
 public:
  FieldScaler(cx88::RegisterSpace* space, int field);
  void SetFormat(uint32_t format) { format_ = format; }
  void EnableVerticalFilter(bool on) { vfilterOn_ = on; }
  // Programs the registers for `target` cut from `source`.
  void Program(const Rect& source, const Rect& target);
  // What the last programming chose (tests and the streams).
  uint32_t lines() const { return lines_; }
  uint32_t effective_width() const { return effective_; }
  uint32_t vertical_filter() const { return vfilter_; }

 private:
  void pair(uint32_t low, uint32_t high, unsigned shift, uint32_t value);
  cx88::RegisterSpace* r_;
  int field_;
  uint32_t format_ = kNtsc;
  bool vfilterOn_ = true;
  uint32_t lines_ = 0, effective_ = 0, vfilter_ = 0;
};

// The colour code of a format (compression or FOURCC, bits per pixel) and whether its bytes
// are swapped.
struct ColourCode {
  uint32_t code;
  bool byteSwap;
};
ColourCode colour_code(uint32_t compression, uint32_t bits);

// A field's output: capture enable, colour nibble, byte swap and its scaler.
class FieldOutput {
 public:
  FieldOutput(cx88::RegisterSpace* space, int field);
  void SetSource(const Rect& r) { source_ = r; }
  Rect Source() const { return source_; }
  // 1 when the target is wider or taller than the source (nothing programmed).
  int SetTarget(const Rect& r);
  Rect Target() const { return target_; }
  void SetColour(const ColourCode& c);
  uint32_t Colour() const { return colour_; }
  void Start();
  void Stop();
  bool started() const { return started_; }
  FieldScaler& scaler() { return scaler_; }

 private:
  void bit(uint32_t reg, unsigned bit, bool v);
  cx88::RegisterSpace* r_;
  int field_;
  FieldScaler scaler_;
  Rect source_, target_;
  uint32_t colour_ = 0;
  bool started_ = false;
};

// A field's VBI packet window.
class VbiWindow {
 public:
  VbiWindow(cx88::RegisterSpace* space, int field, uint32_t format);
  // stride bytes a line: the packet size in 32-bit words, horizontal delay 0.
  void Program(uint32_t stride);
  void Start();
  void Stop();

 private:
  cx88::RegisterSpace* r_;
  int field_;
};

}  // namespace vcapbt

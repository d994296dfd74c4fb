/*
 * Programs the picture scaler, colour format and capture bits for the odd and even fields, plus
 * the window for vertical-blanking data. A FieldOutput owns a FieldScaler for its field; SetTarget
 * hands it source and target, and Program turns them into delay, active and scale registers using
 * a table for 525 or 625 lines. Format and source must be set before SetTarget, since its limits
 * and arithmetic rest on them. Registers that hold bits of both fields are changed by
 * read-modify-write.
 */
#include "vcapbt/scaler.h"

#include <algorithm>

namespace vcapbt {

namespace {
constexpr uint32_t kCaptureControl = 0xDC, kColourFormat = 0xD4, kColourControl = 0xD8;
constexpr uint32_t kVbiPacketSize = 0xE0, kVbiPacketDelay = 0xE4;

// Registers of one field: index 0 the odd field, 1 the even field.
struct FieldRegisters {
  // A field's vertical delay sits in the other field's block: the odd field's vdelayHigh, 0x0C, is
  // the even field's crop register. Only masked writes keep the two from wiping each other.
  uint32_t crop, vdelayLow, vdelayHigh, vactive, hdelay, hactive, hscaleHigh, hscaleLow, loop, vscaleHigh, vscaleLow,
      vtiming;
};
constexpr FieldRegisters kRegs[2] = {
    {0x8C, 0x10, 0x0C, 0x94, 0x98, 0x9C, 0xA0, 0xA4, 0xC0, 0xCC, 0xD0, 0xEC},
    {0x0C, 0x90, 0x8C, 0x14, 0x18, 0x1C, 0x20, 0x24, 0x40, 0x4C, 0x50, 0x6C},
};
const FieldRegisters& regs_of(int field) { return kRegs[field == 1 ? 0 : 1]; }

// Program uses e[2] and e[5] as width limits, e[6] and e[7] as height limits, and e[8] to e[13] as
// the size steps of the vertical filter.
constexpr ScalerTable k525 = {{730, 148, 44, 240, 144, 724, 32, 240, 352, 176, 176, 240, 120, 96}};
constexpr ScalerTable k625 = {{914, 190, 48, 284, 148, 768, 36, 284, 384, 221, 221, 284, 142, 113}};

void set_bits(cx88::RegisterSpace* r, uint32_t reg, uint32_t mask, uint32_t value) {
  r->write32(reg, (r->read32(reg) & ~mask) | (value & mask));
}

constexpr uint32_t fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}
}  // namespace

const ScalerTable& scaler_table(uint32_t format) { return is525(format) ? k525 : k625; }

FieldScaler::FieldScaler(cx88::RegisterSpace* space, int field) : r_(space), field_(field) {
  const FieldRegisters& f = regs_of(field_);
  pair(f.vdelayLow, f.vdelayHigh, 6, 26);
}

// A 10-bit value: the low byte in its register, bits 9-8 at `shift` of the high register.
void FieldScaler::pair(uint32_t low, uint32_t high, unsigned shift, uint32_t value) {
  r_->write32(low, value & 0xFF);
  set_bits(r_, high, 3u << shift, (value >> 8) << shift);
}

void FieldScaler::Program(const Rect& source, const Rect& target) {
  const ScalerTable& t = scaler_table(format_);
  const FieldRegisters& f = regs_of(field_);
  // 1. Width.
  const uint32_t width = uint32_t(std::clamp<int32_t>(target.width(), t.e[2], t.e[5]));
  pair(f.hactive, f.crop, 0, width);
  // 2. Vertical active.
  pair(f.vactive, f.crop, 4, is525(format_) ? 500 : 576);
  // 3. Height.
  const uint32_t h = uint32_t(std::clamp<int32_t>(target.height(), t.e[6], t.e[7]));
  // Rounded-up divisions. For 120 lines of a 525-line picture c is 1 and lines_ 120; vscale is 512
  // - 240 * 512 / 120 = -512, kept in 13 bits as 0x1E00. Full height gives 0.
  const uint32_t c = (h - 1) / t.e[3] + 1;
  lines_ = (h + c - 1) / c;
  const uint32_t vscale = (512 - t.e[3] * 512 / lines_) & 0x1FFF;
  r_->write32(f.vscaleLow, vscale & 0xFF);
  set_bits(r_, f.vscaleHigh, 0x1F, vscale >> 8);
  // 4. Vertical filter.
  vfilter_ = 0;
  // The tightest limits are tried first, as a small picture also meets the wider ones: with 525
  // lines, 176 x 96 gives 3, 176 x 120 gives 2 and 320 x 240 gives 1.
  if (vfilterOn_) {
    if (width <= t.e[10] && lines_ <= t.e[13])
      vfilter_ = 3;
    else if (width <= t.e[9] && lines_ <= t.e[12])
      vfilter_ = 2;
    else if (width <= t.e[8] && lines_ <= t.e[11])
      vfilter_ = 1;
  }
  set_bits(r_, f.vtiming, 0x3, vfilter_);
  // 5. Vertical delay.
  uint32_t base = is525(format_) ? 26 : 32;
  if (vfilter_ == 2) base += 2;
  if (vfilter_ == 3) base += 4;
  const uint32_t top = uint32_t(std::max<int32_t>(source.top, 0));
  pair(f.vdelayLow, f.vdelayHigh, 6, (base + ((t.e[7] * top + lines_ - 1) / lines_) * 2) & 0xFFFE);
  // 6. Horizontal delay, then the active width past the source's left edge.
  effective_ = width < t.e[4] ? width + (t.e[4] - width + 9) / 10 : width;
  const uint32_t left = uint32_t(std::max<int32_t>(source.left, 0));
  // Scaled from the table and kept even: 720 wide at left 0 gives (720 * 148 + 1459) / 1460 = 73,
  // doubled to 146.
  const uint32_t hdelay = (((effective_ * t.e[1] + 2 * t.e[0] - 1) / (2 * t.e[0])) * 2 + left) & 0xFFFE;
  pair(f.hdelay, f.crop, 2, hdelay);
  pair(f.hactive, f.crop, 0, width > left ? width - left : 0);
  // 7. Horizontal scale.
  const uint32_t hscale = (t.e[0] * 4096 / effective_ - 4096) & 0xFFFF;
  r_->write32(f.hscaleHigh, hscale >> 8);
  r_->write32(f.hscaleLow, hscale & 0xFF);
  // 8. Horizontal filter.
  const uint32_t hfilter = format_ == kSecam ? (effective_ < t.e[0] / 7u ? 3 : 2) : 0;
  set_bits(r_, f.loop, 0x18, hfilter << 3);
}

// Compressions 0 and 3 go by bit count, others by table position. Positions 4 to 9 and 14 are the
// code itself; the planar formats share codes 8 and 9, and UYVY is YUY2's code 4 with bytes
// swapped. Unknown formats give 7.
ColourCode colour_code(uint32_t compression, uint32_t bits) {
  if (compression == 0 || compression == 3) {
    switch (bits) {
      case 32: return {0, false};
      case 24: return {1, false};
      case 16: return {3, false};
      default: return {7, false};
    }
  }
  static constexpr uint32_t kTable[16] = {0,
                                          0,
                                          0,
                                          0,
                                          fourcc("YUY2"),
                                          fourcc("Y41P"),
                                          fourcc("Y8  "),
                                          0,
                                          fourcc("422 "),
                                          fourcc("411 "),
                                          fourcc("YVU9"),
                                          fourcc("YV12"),
                                          0xF72A76E0,
                                          fourcc("UYVY"),
                                          fourcc("RAW "),
                                          fourcc("I420")};
  for (uint32_t i = 4; i < 16; ++i) {
    if (!kTable[i] || kTable[i] != compression) continue;
    if (i == 10) return {9, false};
    if (i == 11 || i == 15) return {8, false};
    if (i == 13) return {4, true};
    if (i <= 9 || i == 14) return {i, false};
    return {7, false};
  }
  return {7, false};
}

FieldOutput::FieldOutput(cx88::RegisterSpace* space, int field) : r_(space), field_(field), scaler_(space, field) {}

void FieldOutput::bit(uint32_t reg, unsigned b, bool v) { set_bits(r_, reg, 1u << b, v ? 1u << b : 0); }

// The scaler only shrinks, so a target larger than the source is refused before a register is
// written.
int FieldOutput::SetTarget(const Rect& t) {
  if (t.width() > source_.width() || t.height() > source_.height()) return 1;
  target_ = t;
  scaler_.Program(source_, t);
  return 0;
}

void FieldOutput::SetColour(const ColourCode& c) {
  colour_ = c.code;
  const unsigned shift = field_ == 1 ? 4 : 0;
  set_bits(r_, kColourFormat, 0xFu << shift, c.code << shift);
  bit(kColourControl, field_ == 1 ? 1 : 0, c.byteSwap);
}

void FieldOutput::Start() {
  started_ = true;
  bit(kCaptureControl, field_ == 1 ? 1 : 0, true);
}

void FieldOutput::Stop() {
  started_ = false;
  bit(kCaptureControl, field_ == 1 ? 1 : 0, false);
}

VbiWindow::VbiWindow(cx88::RegisterSpace* space, int field, uint32_t format) : r_(space), field_(field) {
  const uint32_t d = is525(format) ? 26 : 32;
  for (uint32_t low : {0x90u, 0x10u}) r_->write32(low, d & 0xFF);
  set_bits(r_, 0x0C, 0xC0, (d >> 8) << 6);
}

// The size is in 4-byte words and has nine bits: 1600 bytes make 400 = 0x190, so 0x90 goes to the
// size register and bit 8 to the delay register.
void VbiWindow::Program(uint32_t stride) {
  const uint32_t words = stride / 4;
  r_->write32(kVbiPacketSize, words & 0xFF);
  set_bits(r_, kVbiPacketDelay, 0xFD, (words >> 8) & 1);  // horizontal delay 0
}

// The mask picks this field's VBI bit out of 0xFF; bits 0 and 1 of the same register belong to
// FieldOutput.
void VbiWindow::Start() { set_bits(r_, kCaptureControl, field_ == 1 ? 0x8 : 0x4, 0xFF); }
void VbiWindow::Stop() { set_bits(r_, kCaptureControl, field_ == 1 ? 0x8 : 0x4, 0); }

}  // namespace vcapbt

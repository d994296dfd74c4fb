/*
 * Maps a numeric picture-control index onto the decoder's getters and setters through two
 * member-pointer tables, and reports the range, step and default of a control from a switch. The
 * tables and the switch share one numbering, so adding or moving a control means changing all
 * three together.
 */
#include "cx88/procamp.h"

namespace cx88 {

namespace {
constexpr int (Decoder::*kSet[kProcAmpItems])(int32_t) = {
    &Decoder::SetBrightness, &Decoder::SetContrast, &Decoder::SetHue,          &Decoder::SetSaturation,
    &Decoder::SetSharpness,  &Decoder::SetGamma,    &Decoder::SetColorEnable};
constexpr int32_t (Decoder::*kGet[kProcAmpItems])() const = {
    &Decoder::GetBrightness, &Decoder::GetContrast, &Decoder::GetHue,          &Decoder::GetSaturation,
    &Decoder::GetSharpness,  &Decoder::GetGamma,    &Decoder::GetColorEnable};
}  // namespace

// An index past the table gives 0, which a caller cannot tell from a control whose value is 0.
int32_t ProcAmpGet(const Decoder& decoder, uint32_t item) {
  return item < kProcAmpItems ? (decoder.*kGet[item])() : 0;
}

// Returns 1 for an index past the table, otherwise whatever the setter returns.
int ProcAmpSet(Decoder& decoder, uint32_t item, int32_t value) {
  return item < kProcAmpItems ? (decoder.*kSet[item])(value) : 1;
}

bool ProcAmpRangeOf(const Decoder& decoder, uint32_t item, ProcAmpRange* range) {
  switch (item) {
    case 0: *range = {0, 10000, 1, decoder.DefaultBrightness()}; return true;
    case 1: *range = {0, 10000, 1, decoder.DefaultContrast()}; return true;
    case 2: *range = {0, 10000, 1, decoder.DefaultHue()}; return true;
    case 3: *range = {0, 10000, 1, decoder.DefaultSaturation()}; return true;
    case 4: *range = {0, 4, 1, 1}; return true;
    case 5:
    case 6: *range = {0, 1, 1, 0}; return true;
    default: return false;
  }
}

}  // namespace cx88

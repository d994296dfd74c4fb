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

int32_t ProcAmpGet(const Decoder& decoder, uint32_t item) {
  return item < kProcAmpItems ? (decoder.*kGet[item])() : 0;
}

int ProcAmpSet(Decoder& decoder, uint32_t item, int32_t value) {
  return item < kProcAmpItems ? (decoder.*kSet[item])(value) : 1;
}

}  // namespace cx88

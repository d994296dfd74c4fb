// The picture controls of the video proc-amp property set by item: 0 brightness, 1 contrast,
// 2 hue, 3 saturation, 4 sharpness, 5 gamma, 6 colour enable.
#pragma once

#include <cstdint>

#include "cx88/decoder.h"

namespace cx88 {

constexpr uint32_t kProcAmpItems = 7;

// The control's value; 0 for an item past the last.
int32_t ProcAmpGet(const Decoder& decoder, uint32_t item);
// 0 when the decoder took the value, 1 when it refused it or the item is past the last.
int ProcAmpSet(Decoder& decoder, uint32_t item, int32_t value);

// What the control takes: the four picture levels 0..10000 (defaults the decoder's for its
// standard), sharpness 0..4 (1), gamma and colour enable 0..1 (0); false past the last item.
struct ProcAmpRange {
  int32_t minimum, maximum, step, defaultValue;
};
bool ProcAmpRangeOf(const Decoder& decoder, uint32_t item, ProcAmpRange* range);

}  // namespace cx88

// The NTSC deinterlacer the analog player puts between the capture (or the UYVY converter)
// and the video renderer: YUY2 frames of two interleaved fields in, YUY2 frames out. Its
// private interface takes two ints, the mode and the option.
#pragma once

#include <cstddef>
#include <cstdint>

#include "com/com.h"

// "Velmo NTSC Deinterlacer".
inline constexpr CLSID CLSID_VelmoDeinterlacer = guid("3B37F5CB-4F93-4331-B3C4-728090FA7BA0");

struct IVelmoDeinterlace : IUnknown {
  // Mode: 0 weave (the frame as it came), 1 bob (one field line-doubled), 2 blend (each line
  // the mean of itself and the line below). Other values are refused with E_INVALIDARG.
  virtual HRESULT SetMode(int mode) = 0;
  // Option: the field bob keeps, 0 the first (top) field, 1 the second. Other values refused.
  virtual HRESULT SetOption(int option) = 0;
};
VANTRA_DEFINE_IID(IVelmoDeinterlace, "788FBA70-DE3F-41DF-B504-CB4FA4262A8F");

namespace deinterlace {

enum Mode : int { kWeave = 0, kBob = 1, kBlend = 2 };

// Largest picture taken; larger or non-positive sizes are refused at connection.
inline constexpr long kMaxWidth = 4096, kMaxHeight = 4096;

// One frame of `height` rows of `rowBytes` bytes (rows `stride` apart in both buffers) in
// the given mode and option.
void Process(const uint8_t* in, uint8_t* out, size_t rowBytes, size_t stride, size_t height, int mode, int option);

}  // namespace deinterlace

class CUnknown;
CUnknown* CreateDeinterlacer(IUnknown* outer, HRESULT* phr);

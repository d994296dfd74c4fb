// IVideoDec: the settings interface of the DTV video decoders. The "Oska DTV Video Decoder"
// filter keeps its user settings behind it; the platform's MPEG-2 decoder answers it as well,
// since the live player drives whichever decoder stands in for the DTV one through it.
#pragma once

#include "com/unknown.h"

// Settings by index: 0 codec type (0 automatic, 1 MPEG-2, 2 H.264), 1 DXVA use (0 or 1),
// 2 output format (0 automatic, 1 YUY2, 2 YV12, 3 RGB), 3 display size (0 full, 1 half,
// 2 quarter, 3 custom), 4 taken with no effect, 5 playback rate in whole multiples of normal
// speed (write only).
enum VideoDecSetting : int32_t {
  kVideoDecCodecType = 0,
  kVideoDecUseDxva = 1,
  kVideoDecOutputFormat = 2,
  kVideoDecDisplaySize = 3,
  kVideoDecPlaybackRate = 5,
};

struct IVideoDec : IUnknown {
  // Writes the value of setting 0..3 through the pointer; other indexes write nothing. S_OK.
  virtual HRESULT GetValue(int32_t index, int32_t* value) = 0;
  // Reads the value through the pointer and stores it (clamped); S_OK.
  virtual HRESULT SetValue(int32_t index, const int32_t* value) = 0;
};
VANTRA_DEFINE_IID(IVideoDec, "3FFB8A3C-0BEC-4202-B71C-CBF868582AB0");

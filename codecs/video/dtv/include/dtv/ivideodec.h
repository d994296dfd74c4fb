// The "Oska DTV Video Decoder" filter's identifiers and its settings interface IVideoDec.
// Users include this header and create the filter by class identifier.
#pragma once

#include "com/unknown.h"

inline constexpr CLSID CLSID_DtvVideoDecoder = guid("CE288560-8F01-46F3-B5AE-D9AC0701C669");
inline constexpr CLSID CLSID_DtvVideoDecoderPage = guid("094C5EEE-6260-4731-B22E-2CBB18E35F47");
inline constexpr IID IID_IVideoDec = guid("3FFB8A3C-0BEC-4202-B71C-CBF868582AB0");

// Settings by index: 0 codec type (0 automatic, 1 MPEG-2, 2 H.264), 1 DXVA use (0 or 1),
// 2 output format (0 automatic, 1 YUY2, 2 YV12, 3 RGB), 3 display size (0 full, 1 half,
// 2 quarter, 3 custom), 5 playback rate (write only).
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

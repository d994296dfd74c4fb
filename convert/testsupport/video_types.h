// Uncompressed picture types for the encoder filters' tests.
#pragma once

#include "dshow/guids.h"
#include "dshow/mediatype.h"

namespace convert_testing {

// A picture type of w x h (negative h: top-down RGB) with its frame duration, in a
// VIDEOINFOHEADER or, with `info2`, a VIDEOINFOHEADER2.
inline CMediaType RawVideoType(const GUID& subtype, WORD bits, DWORD fourcc, LONG w, LONG h, REFERENCE_TIME duration,
                               bool info2) {
  BITMAPINFOHEADER b{};
  b.biSize = sizeof b;
  b.biWidth = w;
  b.biHeight = h;
  b.biPlanes = 1;
  b.biBitCount = bits;
  b.biCompression = fourcc;
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&subtype);
  if (info2) {
    VIDEOINFOHEADER2 v{};
    v.AvgTimePerFrame = duration;
    v.bmiHeader = b;
    mt.SetFormatType(&FORMAT_VideoInfo2);
    mt.SetFormat(reinterpret_cast<const BYTE*>(&v), sizeof v);
  } else {
    VIDEOINFOHEADER v{};
    v.AvgTimePerFrame = duration;
    v.bmiHeader = b;
    mt.SetFormatType(&FORMAT_VideoInfo);
    mt.SetFormat(reinterpret_cast<const BYTE*>(&v), sizeof v);
  }
  return mt;
}

}  // namespace convert_testing

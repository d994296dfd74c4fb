// Test side of the T-DMB filters: the filter interface of a freshly created filter object and
// the stream media types their inputs take, a whole PCM type. Header-only: only graph tests include it.
#pragma once

#include "com/unknown.h"
#include "dshow/interfaces.h"
#include "dshow/mediatype.h"

namespace tdmb::testing {

inline ComPtr<IBaseFilter> AsFilter(CUnknown* object) {
  ComPtr<IBaseFilter> f;
  object->NonDelegatingQueryInterface(IID_IBaseFilter, f.put_void());
  return f;
}

inline CMediaType StreamType(const GUID& sub) {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Stream);
  mt.SetSubtype(&sub);
  return mt;
}

// 48 kHz 16-bit stereo PCM with its format block (for pins that offer no type of their own).
inline CMediaType PcmType() {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Audio);
  mt.SetSubtype(&MEDIASUBTYPE_PCM);
  WAVEFORMATEX w{1, 2, 48000, 192000, 4, 16, 0};
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  mt.SetFormat(reinterpret_cast<const BYTE*>(&w), sizeof w);
  return mt;
}

}  // namespace tdmb::testing

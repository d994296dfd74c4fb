// The "Tarn264 H.264 Decoder" filter (plug-in OskaH264Dec): class identifiers, its settings
// interface IProp and the kernel-streaming property-set interface it answers. Users include
// this header and create the filter by class identifier.
#pragma once

#include "dshow/controls.h"
#include "com/unknown.h"

inline constexpr CLSID CLSID_Tarn264Decoder = guid("E558FB1D-E66C-4E71-A386-1B129F36EBA2");
inline constexpr CLSID CLSID_H264PropertyPage = guid("E2FAB07D-D470-4224-8A70-A37D57769FF7");

// Rate-change property sets the filter answers on IKsPropertySet.
inline constexpr GUID AM_KSPROPSETID_TSRateChange = guid("A503C5C0-1D1D-11D1-AD80-444553540000");
inline constexpr GUID AM_KSPROPSETID_DVD_RateChange = guid("C830ACBD-AB07-492F-8852-45B6987C2979");
// The demultiplexer's own H.264 subtype.
inline constexpr GUID MEDIASUBTYPE_H264_DEMUX = guid("8D2D71CB-243F-45E3-B2D8-5FD7967EC09B");

// The decoder's two settings: decoding mode 0x2000000 (multicore) or 0x4000000 (singlecore),
// deblocking mode 3 (full), 2 (slight) or 1 (none). Each Set saves the settings file.
struct IProp : IUnknown {
  virtual HRESULT GetDecodingMode(DWORD* mode) = 0;
  virtual HRESULT SetDecodingMode(DWORD mode) = 0;
  virtual HRESULT GetDeblockMode(DWORD* mode) = 0;
  virtual HRESULT SetDeblockMode(DWORD mode) = 0;
};
VANTRA_DEFINE_IID(IProp, "6A2A7682-9897-4E0B-950A-E2500B0CA0D7");


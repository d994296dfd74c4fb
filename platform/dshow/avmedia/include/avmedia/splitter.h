// The file splitter core on libavformat: one filter that opens a file (through the reader of
// a connected file source, or by loading it itself) and gives one output pin per stream it can
// type, delivering the stream's packets as samples timed in 100 ns from the file's start. Its
// output pins answer IMediaSeeking (media time: duration, positions, seeks to the key frame
// before a time, rate) and every pin ends with end of stream.
//
// The same core stands behind three classes, each opening only its own container:
//   "MPEG Splitter"  MPEG-1 system and MPEG-2 program streams; pins "Video" and "Audio"
//   "AVI Splitter"   AVI; pins "Stream 00", "Stream 01", ... by stream number
//   "WM ASF Reader"  ASF/WMV, a source filter (IFileSourceFilter); pins "Video", "Audio"
// A file of another kind, or one with nothing it can type, refuses the connection (or the
// load) and leaves no pin.
#pragma once

#include "com/unknown.h"
#include "win/types.h"

inline constexpr CLSID CLSID_MPEG1Splitter = guid("336475D0-942A-11CE-A870-00AA002FEAB5");
inline constexpr CLSID CLSID_AviSplitter = guid("1B544C20-FD0B-11CE-8C63-00AA0044B51E");
inline constexpr CLSID CLSID_WMAsfReader = guid("187463A0-5BB7-11D3-ACBE-0080C75E246E");

namespace dshow::avmedia {
// Makes one of the three classes without going through the class table.
HRESULT CreateSplitter(REFCLSID clsid, IUnknown* outer, REFIID riid, void** ppv);
}  // namespace dshow::avmedia

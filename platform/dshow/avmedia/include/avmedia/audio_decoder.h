// Audio decoders on libavcodec for the file splitters' MP3, Windows Media Audio and AAC
// streams: each takes its wave format tags on "XForm In" and gives 16-bit PCM of the stream's
// rate and channels on "XForm Out". Registered with a merit, so the graph's intelligent
// connect finds them.
#pragma once

#include "com/unknown.h"
#include "win/types.h"

inline constexpr CLSID CLSID_Mp3AudioDecoder = guid("AE369783-1F18-4A5C-B3AA-ED31E46A825F");   // tag 0x55
inline constexpr CLSID CLSID_WmaAudioDecoder = guid("EE3AE297-E581-44BC-AF94-CAD371E6B538");   // 0x160-0x162
inline constexpr CLSID CLSID_AacAudioDecoder = guid("0A69A696-8C68-4501-89C6-E70350CDE88F");   // 0xFF, 0x1610
// Layer I/II (tag 0x50) for MPEG-1 system files; asked for by class identifier, no merit.
inline constexpr CLSID CLSID_MpegAudioDecoder = guid("4A2286E0-7BEF-11CE-9BD9-0000E202599C");

namespace dshow::avmedia {
// Makes one of the decoders without going through the class table.
HRESULT CreateAudioDecoder(REFCLSID clsid, IUnknown* outer, REFIID riid, void** ppv);
}  // namespace dshow::avmedia

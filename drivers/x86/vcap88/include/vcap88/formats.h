// The formats osk88vcap's streams offer: twelve video ranges (five colour formats for 525- and
// 625-line standards, and YUY2 by single fields), the capture and preview lists made of them
// by the start-up standard and BobMode, the analog input's range, and the data intersection
// of a caller's range with a stream's list.
#pragma once

#include <cstdint>

#include "ks/streamclass.h"

namespace vcap88 {

inline constexpr GUID KSDATAFORMAT_TYPE_ANALOGVIDEO = guid("0482DDE1-7817-11CF-8A03-00AA006ECB65");
inline constexpr GUID KSDATAFORMAT_SUBTYPE_ANALOGVIDEO_IN = guid("0482DDE2-7817-11CF-8A03-00AA006ECB65");
inline constexpr GUID KSDATAFORMAT_SPECIFIER_ANALOGVIDEO = guid("0482DDE0-7817-11CF-8A03-00AA006ECB65");

struct FormatList {
  const KSDATARANGE* const* ranges;
  ULONG count;
};

// The list of stream 0 (capture), 1 (preview), 2 (VBI) or 3 (analog input) for a start-up
// standard and the BobMode setting.
FormatList stream_formats(ULONG stream, ULONG videoStandard, ULONG bobMode);

// SRB_GET_DATA_INTERSECTION against a stream's list: the first video-info range equal to the
// caller's in its identifiers, flags and capabilities gives the caller's header with the
// image size worked out; a buffer of exactly 4 bytes receives only the size. Sets the
// request's status and bytes transferred.
void intersect_formats(const FormatList& list, PHW_STREAM_REQUEST_BLOCK srb);

// How a stream's buffers take the fields of a frame.
enum class FieldMode : uint32_t { One = 1, Both = 3, Separate = 4, Vbi = 5 };

// What a stream keeps of its accepted format.
struct FormatRecord {
  enum Kind : uint32_t { VideoInfo = 1, VideoInfo2 = 2, Vbi = 3, Analog = 4 };
  Kind kind = VideoInfo;
  int32_t width = 0, height = 0;  // a negative height is a top-down picture
  uint32_t bits = 0, compression = 0, image = 0;
  int64_t interval = 0;
  uint32_t stride = 0;                    // bytes per line, whole 32-bit words
  uint32_t effWidth = 0, effHeight = 0;  // the target rectangle's size when it has one
  uint32_t vbiLines = 0, vbiFrequency = 0;
};

// Whether `f` (of `size` bytes as handed over) is one the stream's list offers and the board
// can deliver now: major type, subtype and specifier of a listed range; a VBI format only with
// the lines and samples per line of the decoder's standard and sampling clock. Fills `rec`.
bool accept_format(const FormatList& list, const KSDATAFORMAT* f, size_t size, uint32_t decoderStandard, bool pll27,
                   FormatRecord* rec);

// The field mode of a video format: one field when it is no taller than one field (240 lines
// at a 525-line input, 288 else), both fields of a frame otherwise.
FieldMode field_mode_for(const FormatRecord& rec, bool is525);

}  // namespace vcap88

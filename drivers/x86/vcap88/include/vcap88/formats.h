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

// The list of stream 0 (capture), 1 (preview), 2 (VBI: none yet) or 3 (analog input) for a
// start-up standard and the BobMode setting.
FormatList stream_formats(ULONG stream, ULONG videoStandard, ULONG bobMode);

// SRB_GET_DATA_INTERSECTION against a stream's list: the first video-info range equal to the
// caller's in its identifiers, flags and capabilities gives the caller's header with the
// image size worked out; a buffer of exactly 4 bytes receives only the size. Sets the
// request's status and bytes transferred.
void intersect_formats(const FormatList& list, PHW_STREAM_REQUEST_BLOCK srb);

}  // namespace vcap88

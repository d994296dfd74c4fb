// The formats the analog capture pins offer and how a requested format is matched against
// them: the six video ranges (YUY2, RGB24, RGB555 for 525- and 625-line standards), the four
// VBI ranges (by line standard and sampling clock), format intersection and the checks of a
// format set on a pin; and the frame decimator that keeps a requested rate of a source's
// frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cx88/geometry.h"
#include "ks/kernel.h"
#include "win/types.h"

namespace cx88 {

inline constexpr GUID KSDATAFORMAT_TYPE_VIDEO = guid("73646976-0000-0010-8000-00AA00389B71");
inline constexpr GUID KSDATAFORMAT_SUBTYPE_YUY2 = guid("32595559-0000-0010-8000-00AA00389B71");
inline constexpr GUID KSDATAFORMAT_SUBTYPE_RGB24 = guid("E436EB7D-524F-11CE-9F53-0020AF0BA770");
inline constexpr GUID KSDATAFORMAT_SUBTYPE_RGB555 = guid("E436EB7C-524F-11CE-9F53-0020AF0BA770");
inline constexpr GUID KSDATAFORMAT_SPECIFIER_VIDEOINFO = guid("05589F80-C356-11CE-BF01-00AA0055595A");
inline constexpr GUID KSDATAFORMAT_TYPE_VBI = guid("F72A76E1-EB0A-11D0-ACE4-0000C0CC16BA");
inline constexpr GUID KSDATAFORMAT_SUBTYPE_RAW8 = guid("CA20D9A0-3E3E-11D1-9BF9-00C04FBBDEBF");
inline constexpr GUID KSDATAFORMAT_SPECIFIER_VBI = guid("F72A76E0-EB0A-11D0-ACE4-0000C0CC16BA");
inline constexpr GUID KSDATAFORMAT_TYPE_AUDIO = guid("73647561-0000-0010-8000-00AA00389B71");
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = guid("00000001-0000-0010-8000-00AA00389B71");
inline constexpr GUID KSDATAFORMAT_SPECIFIER_WAVEFORMATEX = guid("05589F81-C356-11CE-BF01-00AA0055595A");

// Byte layout of a video data range (format head, four flag words, the stream configuration
// capabilities, the video-info header) and of a video format (head, video-info header).
namespace vlayout {
constexpr size_t kFlags = 64, kCaps = 80, kRangeHeader = 208, kRangeMin = 296, kRangeFixed = 256;
constexpr size_t kFormatHeader = 64, kFormatMin = 152, kResultFixed = 112;
}  // namespace vlayout

struct VideoRange {
  GUID subtype;
  uint32_t standards;
  int32_t inW, inH, minW, minH, maxW, maxH, granX, granY, cropGranX;
  int64_t interval;
  int32_t defW, defH, defBits;
  uint32_t defCompression;
};
extern const std::array<VideoRange, 6> kVideoRanges;

// The descriptor's range as bytes (296), as the pin's data ranges hand it out.
std::array<uint8_t, vlayout::kRangeMin> BuildVideoRange(const VideoRange& r);

// A video-info header fits the range: width-to-height no more than 2.1 (height 0 never fits),
// width and height within the range on its granularity, and the range's compression and bit
// count.
bool MatchVideoRange(const VideoRange& r, const KsVideoInfoHeader& h);

// Intersection of a caller's video range with one of ours. `out` may be null (size query).
NTSTATUS IntersectVideo(const uint8_t* caller, size_t callerSize, const VideoRange& ours, uint8_t* out, size_t outSize,
                        size_t* needed);

// A format set on the video pin: `previous` the pin's current header (null for the initial
// format), `outstanding` whether buffers are queued.
NTSTATUS CheckVideoFormat(const uint8_t* format, size_t size, const VideoRange& ours, const KsVideoInfoHeader* previous,
                          bool outstanding);

// A format as user mode sets it on a pin: the video format (head and video-info header) of a
// picture, its image size from whole 32-bit words a line; the VBI format the standard and
// clock need.
std::vector<uint8_t> VideoFormatBytes(const GUID& subtype, int32_t width, int32_t height, uint16_t bits,
                                      uint32_t compression, int64_t timePerFrame);
std::vector<uint8_t> VbiFormatBytes(uint32_t standard, bool pll27);

// The PCM pin's one format: the head, then an 18-byte wave format of 2 channels of 16 bits at
// 48000 Hz (82 bytes).
std::vector<uint8_t> PcmFormatBytes();

// A data-intersection request from user mode (the pin identifier, then a list of the caller's
// ranges): the first range a pin of `kind` can make a format of gives it (video: the caller's
// header checked against the ranges of `standard`; VBI: the header the standard and clock
// need; PCM: the one wave format). SUCCESS with the format in `out`, BUFFER_OVERFLOW with
// *size alone for an empty answer buffer, BUFFER_TOO_SMALL, NO_MATCH, or INVALID_BUFFER_SIZE
// for a malformed list. `ranges` (`count` of them): the video ranges to match in place of
// kVideoRanges (a chip with other sizes).
enum class CapturePinKind { Video, Vbi, Pcm };
NTSTATUS IntersectRequest(CapturePinKind kind, uint32_t standard, bool pll27, const uint8_t* request, size_t length,
                          uint8_t* out, size_t outSize, size_t* size, const VideoRange* ranges = nullptr,
                          size_t count = 0);

// A VBI data range (252 bytes): raw 8-bit samples of the VBI specifier, fixed-size samples,
// temporal compression, VBI stream description; `standard` in the capabilities with the
// header's stride x lines as input, cropping and output sizes, `interval` as the shortest and
// longest frame time, `bitsPerSecond` (0: left out) as both bit rates and `sampleSize` in the
// head; then the VBI header.
std::array<uint8_t, vlayout::kRangeHeader + sizeof(KsVbiInfoHeader)> BuildVbiRange(const KsVbiInfoHeader& h,
                                                                                   uint32_t standard, int64_t interval,
                                                                                   uint32_t bitsPerSecond,
                                                                                   uint32_t sampleSize);

// The analog video input's range (112 bytes) of the x86 capture drivers: source and target
// 720 x 480, active 720 x 480, no frame time, the driver's identifiers and sample size.
std::array<uint8_t, vlayout::kResultFixed> AnalogVideoRangeBytes(const GUID& major, const GUID& sub,
                                                                 const GUID& specifier, uint32_t sampleSize);

// One of a stream's listed ranges against a caller's range of the same identifiers and format
// size, in a stream-class data intersection: an analog-video range (`analogSpecifier`) is its
// own format; a VIDEOINFO range whose flags and configuration capabilities equal the caller's
// gives the caller's header with the image size (whole 32-bit words a line) as sample size
// and bitmap image size, 112 bytes + the bitmap header. A 4-byte `outSize` asks only for the
// size, which goes in the first 4 bytes of `out`. False when the range does not answer (other
// flags or another specifier); else the request's status and bytes transferred: the format's
// size, 4 for a size query, the size needed for a buffer too small, INVALID_PARAMETER for a
// caller's header that does not lie inside its range.
bool AnswerListedRange(const uint8_t* caller, const uint8_t* ours, const GUID& analogSpecifier, uint8_t* out,
                       size_t outSize, NTSTATUS* status, uint32_t* transferred);

// The VBI header the current standard and clock need: lines 10..21 (525) or 6..24 (625) and
// 1440 samples on the 27 MHz clock, else 1700 (525) or 2000 (625).
KsVbiInfoHeader VbiHeaderFor(uint32_t standard, bool pll27);
NTSTATUS CheckVbiFormat(const GUID& specifier, const KsVbiInfoHeader& h, uint32_t standard, bool pll27);

// How a pin's buffers are captured: VBI from both fields at its own line count; video taller
// than one field (240 lines at 525, 288 at 625) from both fields with half the lines each,
// else from the first field only.
struct CapturePlan {
  uint32_t mode;  // 0 first field, 2 both fields
  int32_t fieldLines;
};
CapturePlan PlanCapture(const Geometry& g, bool is525);

// Keeps `n` of every source-rate frames, evenly spread: the source runs at 30 (525-line) or 25
// frames per second and the requested rate is 10000000 / time per frame rounded to nearest.
// A time per frame of 0 asks for no rate: refused by Create (false).
class FrameDecimator {
 public:
  bool Create(bool is525, int64_t timePerFrame);
  // Whether the next source frame is kept.
  bool Next();
  uint32_t Mask() const { return mask_; }

 private:
  uint32_t wrap_ = 1u << 30, bit_ = 1, mask_ = 0x3FFFFFFF;
};

}  // namespace cx88

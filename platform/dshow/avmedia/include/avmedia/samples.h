// How the splitter core turns a demultiplexed packet into samples, and a stream's codec into a
// media type: plain functions on plain values, so that they can be checked (and fuzzed)
// without a file or a graph.
#pragma once

#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavutil/rational.h>
}

#include "dshow/mediatype.h"

namespace dshow::avmedia {

// Which container the filter was made for: it decides pin names and some types.
enum class Container { Mpeg, Avi, Asf };

// What a packet says about itself, in its stream's time base (AV_NOPTS_VALUE: not said).
struct PacketFacts {
  int64_t pts = INT64_MIN;
  int64_t dts = INT64_MIN;
  int64_t duration = 0;
  AVRational timeBase{1, 90000};
  int64_t size = 0;
  bool key = false;
};

// Where the samples of a packet begin: the file's first time and the segment's start (both in
// 100 ns from the file's start), and the playback rate (> 0).
struct SegmentFacts {
  int64_t fileStart = 0;   // 100 ns
  int64_t segmentStart = 0;  // 100 ns, from the file's start
  double rate = 1.0;
};

// One sample cut from a packet: the bytes [offset, offset + length) of the packet.
struct SamplePiece {
  int64_t offset = 0;
  int64_t length = 0;
  bool hasTime = false, hasStop = false;
  int64_t start = 0, stop = 0;  // 100 ns of stream time
  bool sync = false;
};

// The file time (100 ns from the file's start) of a packet: its presentation time, else its
// decoding time; false when it has neither or the value cannot be held.
bool PacketTime(const PacketFacts& p, int64_t fileStart, int64_t* time);

// Cuts a packet into samples of at most `bufferSize` bytes; only the first carries times
// and the key-frame mark. Times are the file time less the segment's start, divided by the
// rate; values that overflow are left out. A packet of no bytes, a buffer size below 1, or a
// packet that would need more than `kMaxPiecesPerPacket` samples gives no sample (the pins'
// buffers hold at least 256 KiB, so only a damaged size comes near it).
inline constexpr int64_t kMaxPiecesPerPacket = 4096;
std::vector<SamplePiece> MapPacket(const PacketFacts& p, const SegmentFacts& s, int64_t bufferSize);

// The media type a stream's codec is delivered as (false when the core does not deliver it):
// `frameRate` is the stream's average frame rate (0/0 when unknown), `mpeg2` says the file is
// an MPEG-2 program stream (MPEG audio then goes as MPEG-2 audio).
bool MediaTypeOf(const AVCodecParameters& par, AVRational frameRate, Container c, bool mpeg2, CMediaType* mt);

// Bytes of the largest sample a stream's pin is to carry.
long BufferSizeOf(const AVCodecParameters& par);

}  // namespace dshow::avmedia

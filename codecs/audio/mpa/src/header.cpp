// Frame start of the layer I/II decoder: header check and parse, frame length, bit reader.
#include <algorithm>
#include <cstring>

#include "state.h"
#include "vantra/mpa/mpeg_audio_decoder.h"

namespace vantra::mpa {

// Turns a 32-bit header word into a FrameHeader and sets up the current state for reading a layer
// I/II frame. A refused word leaves the caller's header untouched, because the fields are gathered
// in a local copy first. start_frame skips the parse when the word equals the last one, and must
// run before decode_layer1 or DecodeLayer2. The two public functions serve stream cutting and
// touch no decoder state.
bool parse_header(uint32_t word, FrameHeader* h) {
  if (word < 0xFFF00000u) return false;  // 12-bit sync (MPEG-2.5 refused)
  uint32_t layer_bits = (word >> 17) & 3;
  uint32_t bitrate_index = (word >> 12) & 15;
  uint32_t sampling_frequency = (word >> 10) & 3;
  if (layer_bits == 0 || bitrate_index == 15 || sampling_frequency == 3) return false;
  // Free format has no frame length of its own; broadcast streams never use it.
  if (bitrate_index == 0) return false;

  FrameHeader n{};
  n.lsf = ((word >> 19) & 1) ? 0 : 1;
  n.layer = 4 - static_cast<int32_t>(layer_bits);
  n.error_protection = ((word >> 16) & 1) ? 0 : 1;
  n.bitrate_index = static_cast<int32_t>(bitrate_index);
  n.bitrate = kBitrateKbps[n.lsf][n.layer - 1][bitrate_index];
  n.sampling_frequency = static_cast<int32_t>(sampling_frequency);
  n.sample_rate = kSampleRateHz[n.lsf][sampling_frequency];
  n.padding = static_cast<int32_t>((word >> 9) & 1);  // honoured at every rate
  n.private_bit = static_cast<int32_t>((word >> 8) & 1);
  n.mode = static_cast<int32_t>((word >> 6) & 3);
  n.mode_extension = static_cast<int32_t>((word >> 4) & 3);
  n.copyright = static_cast<int32_t>((word >> 3) & 1);
  n.original = static_cast<int32_t>((word >> 2) & 1);
  n.emphasis = static_cast<int32_t>(word & 3);
  n.nch = n.mode == 3 ? 1 : 2;
  n.sblimit = 32;
  if (n.layer == 2) {
    if (n.lsf) {
      n.alloc_table = 4;
    } else {
      // The table goes by the rate per channel: 192 kbit/s stereo at 44100 Hz gives r = 96 and
      // table 1.
      int r = n.bitrate / n.nch;
      int fs = n.sample_rate;
      if ((fs == 48000 && r >= 56) || (r >= 56 && r <= 80)) n.alloc_table = 0;
      else if (fs != 48000 && r >= 96) n.alloc_table = 1;
      else if (fs != 32000 && r <= 48) n.alloc_table = 2;
      else n.alloc_table = 3;
    }
    n.sblimit = kAllocSblimit[n.alloc_table];
  }
  // mode_extension 0..3 gives the bounds 4, 8, 12 and 16; in other modes the bound is sblimit, so
  // no subband is joint.
  n.jsbound = n.mode == 1 ? 4 * n.mode_extension + 4 : n.sblimit;
  // Low-rate tables have fewer subbands than the joint-stereo bound may name.
  n.jsbound = std::min(n.jsbound, n.sblimit);
  if (n.layer == 1) n.frame_bytes = (12000 * n.bitrate / n.sample_rate + n.padding) * 4;
  else if (n.layer == 2) n.frame_bytes = 144000 * n.bitrate / n.sample_rate + n.padding;
  *h = n;
  return true;
}

bool start_frame(const uint8_t* p, size_t size, int32_t* layer) {
  MpegAudioState& s = state();
  if (!p || size < 4) return false;
  uint32_t word = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  if (!s.header_valid || word != s.last_header) {
    FrameHeader h;
    if (!parse_header(word, &h)) return false;
    s.hdr = h;
    s.last_header = word;
    s.header_valid = true;
    s.alloc = s.hdr.layer == 2 ? kAllocTables[s.hdr.alloc_table] : nullptr;
  }
  s.frame_start = p;
  s.frame_avail = size;
  // The reader ends with the base frame, while frame_avail keeps the full size the caller holds.
  size_t body = std::min(size, static_cast<size_t>(s.hdr.frame_bytes));
  s.bits.r = BitReader(p, body);
  s.bits.r.skip(32);
  if (s.hdr.error_protection) s.crc_received = s.bits.getbits(16);
  *layer = s.hdr.layer;
  // Worked out per frame, so a new output mode or LFE setting takes hold here.
  s.output_channels = kChannelsOfMode[s.output_mode] + s.lfe_out;
  return true;
}

bool ParseMpegAudioHeader(uint32_t header_word, MpegAudioFrameInfo* info) {
  FrameHeader h;
  if (!parse_header(header_word, &h)) return false;
  if (info) {
    info->lsf = h.lsf;
    info->layer = h.layer;
    info->error_protection = h.error_protection;
    info->bitrate = h.bitrate;
    info->sample_rate = h.sample_rate;
    info->mode = h.mode;
    info->nch = h.nch;
    info->frame_bytes = h.frame_bytes;
  }
  return true;
}

size_t MpegExtensionFrameBytes(const uint8_t* p, size_t size) {
  if (!p || size < 5) return 0;
  if (p[0] != 0x7F || (p[1] & 0xF0) != 0xF0 || (p[4] & 1)) return 0;
  // Eleven bits: the low four of p[3], then the upper seven of p[4]. With 0x01 and 0x40 that is
  // 128 + 32 = 160 bytes.
  size_t len = (size_t{p[3] & 0x0Fu} << 7) | (p[4] >> 1);
  return len > 5 ? len : 0;
}

}  // namespace vantra::mpa

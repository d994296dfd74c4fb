// Process-wide state of the layer I/II decoder and the routines that share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tables.h"
#include "vantra/bits.h"

namespace vantra::mpa {

// Frame header and, behind it, the multichannel header and composite status of the
// current frame; cleared whenever a new header word is parsed.
struct FrameHeader {
  int32_t lsf, layer, error_protection, bitrate_index, bitrate, sampling_frequency,
      sample_rate, padding, private_bit, mode, mode_extension, copyright, original, emphasis,
      nch, alloc_table, sblimit, jsbound, frame_bytes;
  // Multichannel header.
  int32_t ext_bit_stream_present, n_ad_bytes, center, surround, lfe, audio_mix,
      dematrix_procedure, no_of_multi_lingual_ch, multi_lingual_fs, multi_lingual_layer,
      copyright_identification_bit, copyright_identification_start;
  int32_t mc_channels, tca_bits, dyn_cross_bits, pred_row, mc_sblimit;
  // Composite status information.
  int32_t tc_sbgr_select, dyn_cross_on, mc_prediction_on, dyn_cross_LR;
  int32_t tc_allocation[12], dyn_cross_mode[12], dyn_second_stereo[12], mc_prediction[8];
  int32_t predsi[8][6];
};

// A 32-subband polyphase synthesis filter for up to six output slots: the DCT in single
// precision, the windowing in double.
struct SynthesisBank {
  int32_t ring_offset = 1;
  bool reset_pending = true;
  // history[slot][half][position * 24 + row]: 16 ring positions of 17 rows (24 with padding).
  alignas(64) double history[6][2][384];
  // Clears a pending reset; the first call of a time slot advances the ring.
  void begin(bool first_call);
  // Writes 32 samples of output slot `slot` (stride `stride`) starting at `out`.
  void synthesize(const double* x, int slot, int16_t* out, int stride, bool first_call);
  // Two slots of a new time slot at once (the first call of the slot: the ring advances).
  void synthesize_pair(const double* x0, const double* x1, int slot0, int slot1, int16_t* out,
                       int stride);
  // The same from the two slots' DCT outputs X0[k] and X1[k].
  void window_pair(const double* X0, const double* X1, int slot0, int slot1, int16_t* out, int stride);
};

// Reader over the bytes of the current frame; reads past the end give zeros.
struct FrameBits {
  BitReader r;
  uint32_t getbits(unsigned n) { return n ? r.bits(n) : 0; }
};

// Reads the many short sample codes of a frame 32 bits at a time from the frame reader;
// sync() puts the frame reader back at the first bit not consumed.
struct CachedBits {
  explicit CachedBits(BitReader& reader) : r(reader), start(reader.bit_pos()) {}
  uint32_t getbits(unsigned n) {
    if (!n) return 0;
    if (start + used + n > r.bits_total()) {
      // Like the frame reader: a read beyond the end gives 0 and leaves nothing to read.
      used = r.bits_total() - start;
      have = 0;
      acc = 0;
      return 0;
    }
    if (have < n) {
      uint64_t left = r.bits_left();
      uint32_t v = r.peek(32);
      r.skip(left < 32 ? left : 32);
      acc |= uint64_t{v} << (32 - have);
      have += 32;
    }
    uint32_t v = static_cast<uint32_t>(acc >> (64 - n));
    acc <<= n;
    have -= n;
    used += n;
    return v;
  }
  void sync() { r.seek_bits(start + used < r.bits_total() ? start + used : r.bits_total()); }
  BitReader& r;
  uint64_t start;
  uint64_t used = 0;
  uint64_t acc = 0;
  unsigned have = 0;
};

// Reads the sample codes of a frame when all of them lie inside it (checked beforehand):
// a copy of those bytes followed by zeros lets every read load eight bytes unchecked.
struct PaddedBits {
  // `bits` bits from bit `start` of `data`; at most 4096 bytes' worth.
  PaddedBits(const uint8_t* data, uint64_t start, uint64_t bits) : pos(start & 7) {
    const size_t first = static_cast<size_t>(start >> 3);
    const size_t n = static_cast<size_t>((pos + bits + 7) >> 3);
    std::memcpy(buf, data + first, n);
    std::memset(buf + n, 0, 8);
  }
  // n <= 32 bits.
  uint32_t getbits(unsigned n) {
    uint64_t w;
    std::memcpy(&w, buf + (pos >> 3), 8);
    w = __builtin_bswap64(w) << (pos & 7);
    pos += n;
    return n ? static_cast<uint32_t>(w >> (64 - n)) : 0;
  }
  uint64_t pos;
  uint8_t buf[4096 + 8];
};

struct Layer3State;

struct MpegAudioState {
  ~MpegAudioState();
  Layer3State* layer3 = nullptr;  // created on first use, owned

  int32_t current_layer = 2;
  int32_t layer_hold = 0;

  FrameHeader hdr{};
  uint32_t last_header = 0;
  bool header_valid = false;
  const uint8_t* frame_start = nullptr;
  size_t frame_avail = 0;  // bytes the caller holds from frame_start
  FrameBits bits;
  uint32_t crc_received = 0;
  uint32_t crc_computed = 0;
  const AllocRow* alloc = nullptr;

  // Layer II side information and samples (channels 2..4 for the extension, 5 unused).
  int32_t bit_alloc[6][32];
  int32_t scfsi[6][32];
  int32_t scf_index[6][3][32];
  alignas(16) double sample[12][6][3][32];

  // Multichannel extension.
  int32_t lfe_alloc = 0, lfe_scf = 0, lfe_sample[12] = {};
  int32_t delay_comp[8][6] = {}, pred_coef[8][6][3] = {};
  uint32_t mc_crc_received = 0, mc_crc_computed = 0;
  int32_t mc_error = 0;
  int32_t ext_length = 0;
  const AllocRow* mc_alloc = nullptr;
  double lfe[12] = {};        // dequantised LFE samples of this frame
  bool lfe_decoded = false;
  double pred_history[2][8][45] = {};
  // The base frame's multichannel bytes followed by the extension frame's data; the
  // caller's buffer is never written.
  uint8_t splice[2048 + 2048];

  // Output.
  int32_t output_mode = 2;
  int32_t lfe_out = 0;
  int32_t output_channels = 2;
  int32_t channel_map[6] = {0, 3, 1, 4, 5, 2};
  int32_t chan_config = 2;
  int32_t lfe_present = 0;

  SynthesisBank front_bank;
  SynthesisBank surround_bank;
  // Mixed inputs of every time slot of a frame and the pair DCTs, four slots a block.
  static constexpr int kMaxTimeSlots = 36;
  alignas(64) double mix[kMaxTimeSlots][2][32];
  alignas(64) double dct_out[kMaxTimeSlots / 4][32 * 8];

  // Layer I side information.
  int32_t l1_bit_alloc[2][32];
  int32_t l1_scf_index[2][32];
};

// The state of the decoder whose call is running on this thread. Every decoder owns its
// state, so several decoders (several filters) never disturb each other.
MpegAudioState& state();

// Makes `s` the current state for the life of the scope (nests).
class StateScope {
 public:
  explicit StateScope(MpegAudioState* s);
  ~StateScope();
  StateScope(const StateScope&) = delete;
  StateScope& operator=(const StateScope&) = delete;

 private:
  MpegAudioState* previous_;
};

void layer3_free(Layer3State* s);

extern const int32_t kChannelsOfMode[10];

// Tables built once: dequantisation rows (27 x 64) exactly and rounded to single precision
// (the samples of grouped codes), ungrouping rows, scale multipliers.
extern double g_dequant[27][64];
extern double g_grouped_sample[27][64];
extern uint8_t g_ungroup3[27][3], g_ungroup5[125][3], g_ungroup9[729][3];
extern double g_scale_mult[64];
void build_tables();

// Reads and dequantises the three samples of one subband of one granule with allocation
// row `row`; `f` picks the scale factor of each output channel (`count` of them sharing
// the codes, as joint stereo does). Every sample is its exact value rounded to single
// precision once, as the reference decoders' float dequantisation gives it.
template <typename Bits>
inline void read_triplet(Bits& b, const AllocRow& row, const int* f, int count, double* out[]) {
  if (row.d < 0) {
    int v0, v1, v2;
    if (row.bits <= 10) {
      // Three short codes in one read.
      const unsigned n = static_cast<unsigned>(row.bits);
      uint32_t all = b.getbits(3 * n), mask = (1u << n) - 1;
      v0 = static_cast<int>(all >> (2 * n)) + row.d;
      v1 = static_cast<int>((all >> n) & mask) + row.d;
      v2 = static_cast<int>(all & mask) + row.d;
    } else {
      v0 = static_cast<int>(b.getbits(row.bits)) + row.d;
      v1 = static_cast<int>(b.getbits(row.bits)) + row.d;
      v2 = static_cast<int>(b.getbits(row.bits)) + row.d;
    }
    for (int c = 0; c < count; ++c) {
      double q = g_dequant[row.bits][f[c]];
      out[c][0] = static_cast<float>(v0 * q);
      out[c][32] = static_cast<float>(v1 * q);
      out[c][64] = static_cast<float>(v2 * q);
    }
    return;
  }
  uint32_t code = b.getbits(row.bits);
  const uint8_t* rows;
  if (row.d == 3) rows = g_ungroup3[code < 27 ? code : 26];
  else if (row.d == 5) rows = g_ungroup5[code < 125 ? code : 124];
  else rows = g_ungroup9[code < 729 ? code : 728];
  for (int c = 0; c < count; ++c) {
    out[c][0] = g_grouped_sample[rows[0]][f[c]];
    out[c][32] = g_grouped_sample[rows[1]][f[c]];
    out[c][64] = g_grouped_sample[rows[2]][f[c]];
  }
}

// Frame header (parse, start, bit reader).
bool parse_header(uint32_t word, FrameHeader* h);
bool start_frame(const uint8_t* p, size_t size, int32_t* layer);

// Layer II base frame, multichannel extension and output.
int32_t DecodeLayer2(int16_t* pcm);  // kDecodeOk or kDecodeCrcError
void DecodeMultichannel();
void ApplyMcPrediction(int g, int p, int sb);
void DematrixMcFrame();
void DenormaliseMcFrame();
void output_frame(int groups, int16_t* pcm);

void read_scalefactors(FrameBits& b, int scfsi, int32_t* idx0, int32_t* idx1, int32_t* idx2);

// Layer I: one frame, 384 sample frames.
void decode_layer1(int16_t* pcm);

// Layer III through libmpg123.
void layer3_init();
int32_t layer3_decode(const uint8_t* frame, size_t size, int16_t* pcm, int32_t* sample_frames);
void layer3_reset(bool startup);
void layer3_reset_synthesis();
void layer3_set_output(int32_t mode, int32_t lfe);
int32_t layer3_channels();
int32_t layer3_output_mode();
int32_t layer3_lfe_out();
int32_t layer3_stream_channels();

// Synthesis tables.
void build_synthesis_tables();

}  // namespace vantra::mpa

// CMpegAudioDecoder: layer choice, parameters and the process-wide decoder state.
#include <cstring>
#include <memory>
#include <mutex>

#include "state.h"
#include "vantra/mpa/mpeg_audio_decoder.h"

namespace vantra::mpa {

const int32_t kChannelsOfMode[10] = {2, 1, 2, 3, 3, 4, 4, 5, 5, 5};

namespace {
thread_local MpegAudioState* t_state = nullptr;
}

MpegAudioState& state() { return *t_state; }

// Keeps the pointer it replaces, so scopes can nest and the outer decoder is current again when
// the inner one ends.
StateScope::StateScope(MpegAudioState* s) : previous_(t_state) { t_state = s; }
StateScope::~StateScope() { t_state = previous_; }

MpegAudioState::~MpegAudioState() { layer3_free(layer3); }

namespace {

// A first sieve with an 11-bit sync: parse_header and layer3_frame_bytes later ask for 12 bits and
// refuse bitrate index 0, which passes here.
bool header_word_ok(uint32_t w) {
  return (w & 0xFFE00000u) == 0xFFE00000u && ((w >> 17) & 3) != 0 && ((w >> 12) & 15) != 15 &&
         ((w >> 10) & 3) != 3;
}

}  // namespace

CMpegAudioDecoder::CMpegAudioDecoder() : state_(std::make_unique<MpegAudioState>()) {
  StateScope scope(state_.get());
  MpegAudioState& s = state();
  s.current_layer = 2;
  s.layer_hold = 0;
  // The shared tables are built once, whichever decoder of whichever thread comes first.
  static std::once_flag tables_built;
  std::call_once(tables_built, [] {
    build_synthesis_tables();
    build_tables();
  });
  s.output_mode = 2;
  s.output_channels = 2;
  s.lfe_out = 0;
  layer3_init();
  last_result_ = 0;
}

// Defined here because the header only forward-declares MpegAudioState, and unique_ptr needs the
// complete type to delete it.
CMpegAudioDecoder::~CMpegAudioDecoder() = default;

int32_t CMpegAudioDecoder::Decode(const uint8_t* frame, size_t size, int16_t* pcm) {
  StateScope scope(state_.get());
  MpegAudioState& s = state();
  last_sample_frames_ = 0;
  last_channels_ = 0;
  if (!frame || !pcm || size < 4) return last_result_ = kDecodeFailed;
  uint32_t w = (uint32_t{frame[0]} << 24) | (uint32_t{frame[1]} << 16) | (uint32_t{frame[2]} << 8) | frame[3];
  if (!header_word_ok(w)) return last_result_ = kDecodeFailed;
  const int32_t layer = 4 - static_cast<int32_t>((w >> 17) & 3);

  // The hold starts at 0, so the first good header picks the layer. A match sets it to 3: three
  // foreign frames in a row then give silence, and the fourth switches the layer.
  if (s.layer_hold < 1) {
    s.layer_hold = 3;
    s.current_layer = layer;
  } else if (layer == s.current_layer) {
    s.layer_hold = 3;
  } else {
    // A frame of another layer while the old one still holds: it is not decoded with the
    // old layer's routine; its time is filled with silence.
    --s.layer_hold;
    std::memset(pcm, 0, kPcmBufferBytes);
    const bool lsf = !((w >> 19) & 1);
    // The length follows the skipped frame, so the time line stays whole, while the channel count
    // follows the layer still held.
    last_sample_frames_ = layer == 1 ? 384 : (layer == 3 && lsf) ? 576 : 1152;
    last_channels_ = s.current_layer == 3 ? layer3_channels() : s.output_channels;
    return last_result_ = kDecodeOk;
  }

  if (s.current_layer == 3) {
    int32_t frames = 0;
    int32_t r = layer3_decode(frame, size, pcm, &frames);
    if (r == kDecodeOk) {
      last_sample_frames_ = frames;
      last_channels_ = layer3_channels();
    }
    return last_result_ = r;
  }
  int32_t got = 0;
  if (!start_frame(frame, size, &got)) return last_result_ = kDecodeFailed;
  int32_t r;
  if (s.current_layer == 1) {
    decode_layer1(pcm);
    r = kDecodeOk;
    last_sample_frames_ = 384;
  } else {
    // A CRC mismatch still reports 1152 sample frames, because the block then holds that much
    // silence.
    r = DecodeLayer2(pcm);
    last_sample_frames_ = 1152;
  }
  last_channels_ = s.output_channels;
  return last_result_ = r;
}

int32_t CMpegAudioDecoder::GetParam(int32_t code, int32_t* value) {
  StateScope scope(state_.get());
  MpegAudioState& s = state();
  if (!value) return kParamUnsupported;
  switch (code) {
    case kParamOutputMode:
      *value = s.current_layer == 3 ? layer3_output_mode() : s.output_mode;
      return kParamOk;
    case kParamLfeOut:
      *value = s.current_layer == 3 ? layer3_lfe_out() : s.lfe_out;
      return kParamOk;
    case kParamChannelConfig:
      *value = s.current_layer == 3 ? (layer3_stream_channels() == 1 ? 1 : 2)
                                    : s.chan_config + 8 * s.lfe_present;
      return kParamOk;
    default:
      return kParamUnsupported;
  }
}

int32_t CMpegAudioDecoder::SetParam(int32_t code, const void* arg) {
  StateScope scope(state_.get());
  MpegAudioState& s = state();
  switch (code) {
    case kParamOutputMode: {
      if (!arg) return kParamUnsupported;
      int32_t mode;
      std::memcpy(&mode, arg, sizeof mode);
      // The mode later indexes kChannelsOfMode, which has ten entries.
      if (mode < 0 || mode > 9) return kParamUnsupported;
      if (s.current_layer == 3) layer3_set_output(mode, layer3_lfe_out());
      else s.output_mode = mode;
      return kParamOk;
    }
    case kParamLfeOut: {
      if (!arg) return kParamUnsupported;
      int32_t v;
      std::memcpy(&v, arg, sizeof v);
      v = v ? 1 : 0;
      layer3_set_output(layer3_output_mode(), v);
      s.lfe_out = v;
      return kParamOk;
    }
    case kParamChannelMap: {
      if (!arg) return kParamUnsupported;
      int32_t map[6];
      std::memcpy(map, arg, sizeof map);
      // All six slots are checked before the copy, so a bad map leaves the old one in force.
      for (int32_t m : map)
        if (m < 0 || m > 5) return kParamUnsupported;
      std::memcpy(s.channel_map, map, sizeof map);
      return kParamOk;
    }
    case kParamLayer3Reset:
      layer3_reset(arg != nullptr);
      return kParamOk;
    case kParamSynthReset:
      s.front_bank.reset_pending = true;
      s.surround_bank.reset_pending = true;
      layer3_reset_synthesis();
      return kParamOk;
    default:
      return kParamUnsupported;
  }
}

}  // namespace vantra::mpa

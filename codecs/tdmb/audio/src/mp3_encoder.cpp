#include "tdmb/mp3_encoder.h"

#include <lame/lame.h>

namespace tdmb {

namespace {
constexpr size_t kChunkFrames = 1152;
lame_global_flags* Gf(void* p) { return static_cast<lame_global_flags*>(p); }
}  // namespace

CMp3Encoder::~CMp3Encoder() {
  std::vector<uint8_t> rest;
  Close(rest);
}

void CMp3Encoder::Configure(uint32_t sampleRate, uint32_t bitRateKbps, int mode) {
  sampleRate_ = sampleRate;
  bitRate_ = bitRateKbps;
  mode_ = mode;
}

bool CMp3Encoder::Init() {
  if (lame_) return true;
  lame_global_flags* gf = lame_init();
  if (!gf) return false;
  MPEG_mode mode = mode_ == 1 ? MONO : mode_ == 2 ? JOINT_STEREO : mode_ == 3 ? DUAL_CHANNEL : STEREO;
  lame_set_in_samplerate(gf, static_cast<int>(sampleRate_));
  lame_set_out_samplerate(gf, static_cast<int>(sampleRate_));
  lame_set_num_channels(gf, 2);
  lame_set_mode(gf, mode);
  lame_set_brate(gf, static_cast<int>(bitRate_));
  lame_set_VBR(gf, vbr_off);
  lame_set_quality(gf, 7);  // the low-quality preset: fast
  lame_set_original(gf, 1);
  lame_set_bWriteVbrTag(gf, 0);
  if (lame_init_params(gf) < 0) {
    lame_close(gf);
    return false;
  }
  lame_ = gf;
  pending_.clear();
  return true;
}

bool CMp3Encoder::Encode(const int16_t* pcm, size_t values, std::vector<uint8_t>& out) {
  out.clear();
  if (!lame_) return false;
  pending_.insert(pending_.end(), pcm, pcm + values);
  if (pending_.size() < kChunkFrames * 2) return false;
  out.resize(kChunkFrames * 5 / 4 + 7200);
  int n = lame_encode_buffer_interleaved(Gf(lame_), pending_.data(), static_cast<int>(kChunkFrames), out.data(),
                                         static_cast<int>(out.size()));
  pending_.erase(pending_.begin(), pending_.begin() + kChunkFrames * 2);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return n > 0;
}

void CMp3Encoder::Close(std::vector<uint8_t>& out) {
  out.clear();
  if (!lame_) return;
  // Whole chunks still waiting, then the encoder's own flush: the end of the recording.
  size_t frames = pending_.size() / 2;
  out.resize(frames * 5 / 4 + 7200 * 2);
  int n = frames ? lame_encode_buffer_interleaved(Gf(lame_), pending_.data(), static_cast<int>(frames), out.data(),
                                                  static_cast<int>(out.size()))
                 : 0;
  size_t used = n > 0 ? static_cast<size_t>(n) : 0;
  int f = lame_encode_flush(Gf(lame_), out.data() + used, static_cast<int>(out.size() - used));
  used += f > 0 ? static_cast<size_t>(f) : 0;
  out.resize(used);
  lame_close(Gf(lame_));
  lame_ = nullptr;
  pending_.clear();
}

}  // namespace tdmb

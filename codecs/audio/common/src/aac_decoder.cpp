/*
 * Wraps a FAAD2 handle so that ADTS frames become 16-bit PCM in the stereo or 5.1 layout of the
 * speaker mode. Init opens the handle if needed, sets the sample format and downmix, and reads
 * rate and channels from the first frame; Decode returns nothing until that has succeeded. Mono
 * and stereo results go through SpreadToMode, while wider ones are reordered here by channel
 * position. The mode given to Decode should match the one given to Init, since the downmix is
 * fixed there.
 */
#include "vantra/audiofilt/aac_decoder.h"

#include <neaacdec.h>

#include <cstring>

#include "vantra/audiofilt/pcm_layout.h"

namespace vantra::audiofilt {
namespace {

// Slot of a FAAD2 channel position in the 5.1 layout L, R, C, LFE, Ls, Rs (-1: not carried).
int SurroundSlot(unsigned char position) {
  switch (position) {
    case FRONT_CHANNEL_LEFT: return 0;
    case FRONT_CHANNEL_RIGHT: return 1;
    case FRONT_CHANNEL_CENTER: return 2;
    case LFE_CHANNEL: return 3;
    // Side and back positions share a slot because the 5.1 layout has a single surround pair.
    case SIDE_CHANNEL_LEFT:
    case BACK_CHANNEL_LEFT: return 4;
    case SIDE_CHANNEL_RIGHT:
    case BACK_CHANNEL_RIGHT: return 5;
    default: return -1;
  }
}

}  // namespace

bool AacDecoder::Open() {
  Close();
  handle_ = NeAACDecOpen();
  return handle_ != nullptr;
}

void AacDecoder::Close() {
  if (handle_) NeAACDecClose(static_cast<NeAACDecHandle>(handle_));
  // Clearing the handle makes a second Close harmless, for instance from Open and then the
  // destructor.
  handle_ = nullptr;
  ready_ = false;
  rate_ = channels_ = 0;
}

long AacDecoder::Init(const uint8_t* frame, size_t n, int mode) {
  if (!handle_ && !Open()) return -1;
  auto h = static_cast<NeAACDecHandle>(handle_);
  NeAACDecConfigurationPtr cfg = NeAACDecGetCurrentConfiguration(h);
  cfg->outputFormat = FAAD_FMT_16BIT;
  // The downmix is off only for the surround mode, where Decode places the channels itself.
  cfg->downMatrix = mode == kModeSurround ? 0 : 1;
  NeAACDecSetConfiguration(h, cfg);
  unsigned long rate = 0;
  unsigned char channels = 0;
  long used = NeAACDecInit(h, const_cast<unsigned char*>(frame), static_cast<unsigned long>(n), &rate, &channels);
  if (used < 0) {
    error_ = "initialisation failed";
    return -1;
  }
  rate_ = static_cast<int>(rate);
  channels_ = channels;
  ready_ = true;
  return used;
}

size_t AacDecoder::Decode(const uint8_t* frame, size_t n, int mode, int16_t* out, size_t out_capacity_bytes) {
  if (!ready_) return 0;
  NeAACDecFrameInfo info;
  std::memset(&info, 0, sizeof info);
  auto* pcm = static_cast<const int16_t*>(
      NeAACDecDecode(static_cast<NeAACDecHandle>(handle_), &info, const_cast<unsigned char*>(frame),
                     static_cast<unsigned long>(n)));
  if (info.error) {
    error_ = NeAACDecGetErrorMessage(info.error);
    return 0;
  }
  if (!pcm || info.samples == 0 || info.channels == 0) return 0;
  // FAAD2 counts samples over all channels: 2048 samples in 2 channels are 1024 sample frames.
  size_t k = info.channels, frames = info.samples / k;
  if (k <= 2) return SpreadToMode(pcm, frames, static_cast<int>(k), mode, out, out_capacity_bytes);
  if (mode != kModeSurround) {
    error_ = "more than two channels without downmix";
    return 0;
  }
  // Six 16-bit channels per sample frame, so 1024 frames need 12288 bytes.
  size_t bytes = frames * 6 * 2;
  if (bytes > out_capacity_bytes) return 0;
  int slot[64];
  for (size_t c = 0; c < k && c < 64; ++c) slot[c] = SurroundSlot(info.channel_position[c]);
  for (size_t i = 0; i < frames; ++i) {
    int16_t* o = out + i * 6;
    // Slots the stream has no channel for stay silent instead of keeping old buffer contents.
    for (int c = 0; c < 6; ++c) o[c] = 0;
    for (size_t c = 0; c < k && c < 64; ++c)
      if (slot[c] >= 0) o[slot[c]] = pcm[i * k + c];
  }
  return bytes;
}

}  // namespace vantra::audiofilt

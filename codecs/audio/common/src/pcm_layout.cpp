/*
 * Widens interleaved 16-bit mono or stereo PCM to an output mode's channel count, giving 0 for a
 * mode, channel count or capacity it refuses.
 */
#include "vantra/audiofilt/pcm_layout.h"

#include <cstring>

namespace vantra::audiofilt {

int ModeChannels(int mode) {
  if (mode == kModeStereo) return 2;
  if (mode == kModeSurround) return 6;
  return 0;
}

size_t SpreadToMode(const int16_t* in, size_t frames, int in_channels, int mode, int16_t* out,
                    size_t out_capacity_bytes) {
  int oc = ModeChannels(mode);
  if (oc == 0 || (in_channels != 1 && in_channels != 2)) return 0;
  size_t bytes = frames * static_cast<size_t>(oc) * 2;
  if (bytes > out_capacity_bytes) return 0;
  if (oc == 2 && in_channels == 2) {
    std::memmove(out, in, bytes);
    return bytes;
  }
  // Walk backwards so that in and out may share a buffer.
  for (size_t i = frames; i-- > 0;) {
    // For mono, in_channels - 1 is 0, so both sides get the same sample. Both are read before o is
    // written, because at i = 0 the two frames overlap in a shared buffer.
    int16_t l = in[i * in_channels], r = in[i * in_channels + in_channels - 1];
    int16_t* o = out + i * oc;
    o[0] = l;
    o[1] = r;
    for (int c = 2; c < oc; ++c) o[c] = 0;
  }
  return bytes;
}

}  // namespace vantra::audiofilt

// PCM layouts of the audio filters' output types: stereo (L, R) and 5.1 (L, R, C, LFE, Ls, Rs),
// 16-bit interleaved, and the conversions that put decoded channels into them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantra::audiofilt {

// Speaker modes (the value of "AudioOutMode" and of the settings interfaces).
inline constexpr int kModeStereo = 2;
inline constexpr int kModeFourSpeakers = 6;  // no output type exists for it
inline constexpr int kModeSurround = 7;
inline constexpr int kModeSpdif = 8;

// Output channels of a PCM mode (2 or 6); 0 for modes without a PCM layout.
int ModeChannels(int mode);

// Spreads `frames` sample frames of `in_channels` (1 or 2) interleaved channels into the
// mode's layout: stereo duplicates a mono channel; 5.1 puts the pair into front left and
// right and zeros the other four. Returns the bytes written, 0 when out is too small or the
// layout is unknown.
size_t SpreadToMode(const int16_t* in, size_t frames, int in_channels, int mode, int16_t* out,
                    size_t out_capacity_bytes);

}  // namespace vantra::audiofilt

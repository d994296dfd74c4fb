// Steps of the AC-3 decoder shared between its source files.
#pragma once

#include "ac3_state.h"

namespace vantra::ac3 {

// Canonical channel of each stream channel, by acmod (the LFE is kAc3Lfe).
inline constexpr int kAcmodCanonical[8][5] = {{0, 2}, {1}, {0, 2}, {0, 1, 2}, {0, 2, 3},
                                              {0, 1, 2, 3}, {0, 2, 3, 4}, {0, 1, 2, 3, 4}};
inline constexpr int kFrontChannels[8] = {2, 1, 2, 3, 2, 3, 2, 3};
inline constexpr int kSurroundChannels[8] = {0, 0, 0, 0, 1, 1, 2, 2};
inline constexpr int kFullChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
// Karaoke presets: V1 level, V1 pan, V2 level, V2 pan, melody level, melody pan.
inline constexpr double kKaraokePresets[4][6] = {
    {0, 0, 0, 0, 1, 0}, {1, 0, 0, 0, 1, 0}, {0, 0, 1, 0, 1, 0}, {1, 1, 1, -1, 1, 0}};

bool ParseAudioBlock(Ac3State& s, int blk);
void AllocateBits(Ac3State& s);
bool ReadCoefficients(Ac3State& s);
void DecodeChannels(Ac3State& s);

// Builds the mixing matrix for the block (or copies the caller's) and sets the overload flag.
void BuildMatrix(Ac3State& s, const double (*callerMatrix)[6], const double* karaoke);
// Transforms one channel and adds it, weighted by its matrix column, into the output channels.
void MixChannel(Ac3State& s, const double* coef, int blksw, int canonical);
// Number of output channels and their canonical indices for the current settings.
int OutputCanonicals(const Ac3State& s, int* out);

}  // namespace vantra::ac3

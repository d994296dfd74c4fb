// The 32-point DCTs of the layer I/II synthesis in single precision, and the processor
// clones the synthesis routines are built in.
#pragma once

namespace vantra::mpa {

// Sanitizer run-times start after the clones' resolvers would run, so sanitizer builds take
// the baseline form only.
#if defined(__clang__) || defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define VANTRA_MPA_WINDOW_CLONES
#else
#define VANTRA_MPA_WINDOW_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#define VANTRA_MPA_WIDE_PAIR
#endif

// Single precision with every product rounded before it is added (synthesis_dct.cpp is built
// without contraction into fused multiply-adds) gives the values of the reference decoders'
// float synthesis, whose 16-bit output we match. Inputs are taken as single precision;
// outputs are X[k] of each input.
void build_dct_tables();
void dct32_one(const double* x, double* X);
// X[k] and X[32 + k] are the two inputs' X[k].
void dct32_pair(const double* x0, const double* x1, double* X);
// X[32j + k] is input j's X[k].
void dct32_eight(const double* const* x, double* X);

}  // namespace vantra::mpa

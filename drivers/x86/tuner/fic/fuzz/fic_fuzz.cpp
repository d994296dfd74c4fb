// The FIC parser over arbitrary demodulator data: the first byte splits the input into two
// calls, so state carried between calls is exercised too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fic/fic_parser.h"

using namespace x86tuner;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t split = size > 1 ? (size_t(data[0]) * (size - 1)) / 255 : 0;
  CFicParser p;
  FicEnsembleReport r;
  p.GetEnsembleInfo(data + 1, split, &r);
  p.GetEnsembleInfo(data + 1 + split, size - 1 - split, &r);
  p.ReportEnsembleInfo(&r);
  if (r.serviceCount > kFicMaxServices) std::abort();
  for (const auto& s : r.services)
    if (s.componentCount > kFicMaxComponents) std::abort();
  return 0;
}

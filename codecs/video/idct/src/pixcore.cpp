#include "pixcore/pixcore.h"

#include "cpu/cpu.h"
#include "idct/ap922.h"

namespace {

// What the last InitIdctModule found.
int32_t g_vendor = 0, g_features = 0;

void Probe(int32_t& vendor, int32_t& features) {
  namespace cpu = vantra::cpu;
  features = (cpu::HasSse2() ? kPixcoreSse2 : 0) | (cpu::HasSse() ? kPixcoreSse : 0) | (cpu::HasMmx() ? kPixcoreMmx : 0);
  vendor = cpu::IsGenuineIntel() ? kPixcoreVendorIntel : cpu::IsAuthenticAmd() ? kPixcoreVendorAmd : kPixcoreVendorOther;
}

// One bank: DC only at 0, the two-row form while the scan stays in rows 0-1, the four-row form
// while it stays in the top-left 4x4 corner (to position 9), the full form after.
void FillBank(PixcoreIdctFn* bank, const vantra::idct::Forms& f, bool alternate) {
  const int last_two_row = alternate ? 1 : 2;
  for (int n = 0; n < 64; ++n)
    bank[n] = n == 0 ? f.dc : n <= last_two_row ? f.rows2 : n <= 9 ? f.rows4 : f.full;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t GetProcessorSupport(int32_t* vendor, int32_t* features) {
  int32_t v = 0, f = 0;
  Probe(v, f);
  if (features) *features = f;
  if (vendor) *vendor = v;
  return v;
}

__attribute__((visibility("default"))) int32_t InitIdctModule(PixcoreIdctFn* table) {
  Probe(g_vendor, g_features);
#if defined(__SSE2__)
  const bool usable = (g_features & kPixcoreSse2) != 0;
#else
  const bool usable = true;  // the portable twin serves processors of other kinds
#endif
  if (!table || !usable) return 0;
  const vantra::idct::Forms& full = vantra::idct::BestFull();
  const vantra::idct::Forms& quarter = vantra::idct::BestQuarter();
  FillBank(table + 0 * 64, full, false);
  FillBank(table + 1 * 64, full, true);
  FillBank(table + 3 * 64, quarter, false);
  FillBank(table + 4 * 64, quarter, true);
  return 0;
}

}  // extern "C"

#include "chiplib/tuner.h"

namespace chiplib {

CVelmoTunerDemod* CreateCombination(uint32_t type, uint8_t addr, const ChipProfile& profile) {
  (void)profile;
  switch (type) {
    case 9:
    case 17: return ks::pool_new<CGenericNtscTuner>(kPoolTag, addr, uint16_t(type));
    default: return ks::pool_new<CGenericNtscTuner>(kPoolTag, addr, uint16_t(1));
  }
}

}  // namespace chiplib

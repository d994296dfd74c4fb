/*
 * Turns a numeric tuner type into the matching driver object, allocated from the pool with its bus
 * address. The profile's own factory is asked first, then a fixed table, and the generic NTSC
 * tuner catches whatever is left.
 */
#include "chiplib/tuner.h"
#include "chiplib/cx22702.h"
#include "chiplib/dmb.h"
#include "chiplib/dvbs.h"
#include "chiplib/lg.h"
#include "chiplib/mt2060.h"
#include "chiplib/oren.h"
#include "chiplib/samsung.h"
#include "chiplib/xccombo.h"
#include "chiplib/zarlink.h"

namespace chiplib {

// The numbers are the ones the drivers keep in tuner_type_: 16 creates CLg001DvbsTuner, whose
// constructor stores 16. A profile factory that returns null declines the type, and the table
// below decides.
CVelmoTunerDemod* CreateCombination(uint32_t type, uint8_t addr, const ChipProfile& profile) {
  if (profile.factory)
    if (CVelmoTunerDemod* own = profile.factory(type, addr)) return own;
  switch (type) {
    case 4: return ks::pool_new<COrenPhilips1236AtscTuner>(kPoolTag, addr);
    case 7: return ks::pool_new<COrenSony451AtscTuner>(kPoolTag, addr);
    case 8: return ks::pool_new<CLg3302TemicAtscTuner>(kPoolTag, addr);
    case 12: return ks::pool_new<CLg3302T7611AtscTuner>(kPoolTag, addr);
    case 14: return ks::pool_new<CLg062fAtscTuner>(kPoolTag, addr);
    case 30: return ks::pool_new<CLg081fAtscTuner>(kPoolTag, addr);
    case 10: return ks::pool_new<CLgZ201DvbtTuner>(kPoolTag, addr);
    case 11: return ks::pool_new<CT7579ZarlinkDvbtTuner>(kPoolTag, addr);
    case 15:
      // Leaving the switch leads to the generic tuner at the end, so on this build type 15 yields
      // a CGenericNtscTuner of type 1, not a null pointer.
      if (profile.build == ChipProfile::Build::Pcie885) break;  // that build has no XC3028 + LGDT3303
      return ks::pool_new<CXc3028Lg3303AtscTuner>(kPoolTag, addr);
    case 16: return ks::pool_new<CLg001DvbsTuner>(kPoolTag, addr);
    case 19: return ks::pool_new<CXc3028ZarlinkDvbtTuner>(kPoolTag, addr);
    case 27: return ks::pool_new<CXc3028Sh14xxAtscTuner>(kPoolTag, addr);
    case 28: return ks::pool_new<CXc3028BasicTuner>(kPoolTag, addr);
    case 31: return ks::pool_new<CXc5000Sh14xxAtscTuner>(kPoolTag, addr);
    case 20: return ks::pool_new<CFe6600ZarlinkDvbtTuner>(kPoolTag, addr);
    case 21: return ks::pool_new<CDnos104zDvbtTuner>(kPoolTag, addr);
    case 22: return ks::pool_new<CMt2060ZarlinkDvbtTuner>(kPoolTag, addr);
    case 23: return ks::pool_new<CItd3010Pnp3030DmbTuner>(kPoolTag, addr);
    case 24: return ks::pool_new<CSanyo6A27AtscTuner>(kPoolTag, addr);
    case 25: return ks::pool_new<CDnos504zDvbtTuner>(kPoolTag, addr);
    case 13:
      // Only the older x86 revision has the CX22702 combination.
      if (profile.build != ChipProfile::Build::X86Old) break;
      return ks::pool_new<CCx22702DvbtTuner>(kPoolTag, addr);
    // These two share one class and pass their own number on, whereas the fallback below passes 1.
    case 9:
    case 17: return ks::pool_new<CGenericNtscTuner>(kPoolTag, addr, uint16_t(type));
    default: break;
  }
  return ks::pool_new<CGenericNtscTuner>(kPoolTag, addr, uint16_t(1));
}

}  // namespace chiplib

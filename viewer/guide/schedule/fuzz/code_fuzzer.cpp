// Codes from other programs' rows and from the web guide: the parsers and converters never
// read past the text and never fail loudly.
#include <cstdint>
#include <string>

#include "schedule/codes.h"

using namespace vantra::schedule;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string code(reinterpret_cast<const char*>(data), size);
  if (auto p = ParseGCode(code)) {
    // A parsed code rebuilds to the same fields.
    std::string again = MakeGCode(code.substr(0, 4), code[0], p->channel, p->date + p->start, p->date + p->end, 0);
    if (!ParseGCode(again)) __builtin_trap();
  }
  (void)Server2LocalGcode(code, "G082");
  (void)SetGCodeDate(code, 40000);
  (void)IsSameGuideSlot(code, "G0820007000020240301210000013000");
  (void)IsSameProgrammeCode(code, code);
  (void)DeviceSlotOf(code);
  (void)GetGCodeChannel(code);
  if (size >= 8) {
    double t;
    __builtin_memcpy(&t, data, 8);
    Occurrence o{t, t + 0.1};
    (void)AdvanceIfPassed(o, static_cast<int32_t>(size), 45000.5);
    (void)StoredTimes(t, t + 1);
    (void)DecodeDateTime(IsValidDateTime(t) ? t : 0);
  }
  return 0;
}

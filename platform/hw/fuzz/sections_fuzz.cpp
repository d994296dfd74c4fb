// Section rewriter and capture reader over damaged input: no read outside, no crash; a
// damaged capture still plays.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hw/broadcast.h"
#include "hw/si.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> sec(data, data + size);
  hw::si::Rewrite r;
  r.shift_seconds = 86400 * 400 + 17;
  r.service_id = 0x1234;
  hw::si::rewrite_section(sec, r);
  hw::si::section_utc(sec);
  hw::si::present_event(sec);
  // The same bytes as a capture, grafted with itself and re-dated, played for two passes.
  try {
    auto cap = hw::Capture::from_bytes(std::vector<uint8_t>(data, data + size), 1000000, "fuzz");
    auto feed = std::make_shared<hw::Feed>();
    feed->plan.redate = true;
    feed->plan.pcr_start = 8589934592ULL - 900000;
    feed->capture = cap;
    feed->graft = cap;  // its own EIT grafted onto itself
    feed->plan.graft_service = 0x1234;
    feed->run_start_unix = 1767225600;
    hw::TsGenerator gen(feed);
    uint8_t pkt[188];
    int64_t due = 0;
    for (size_t i = 0; i < 2 * cap->packets() + 1; ++i) gen.next(pkt, &due);
  } catch (const hw::ScenarioError&) {
  }
  return 0;
}

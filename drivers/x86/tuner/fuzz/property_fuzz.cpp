// The tuner driver's decoding of property requests: arbitrary items of both sets, with
// arbitrary input and output sizes and bytes, sent to osk88tune on its board (started once).
// Nothing may be read or written outside the buffers (the sanitizers watch).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#define RIG_CHECK(c) static_cast<void>(c)
#include "tuner_rig.h"
#include "vantra/testing.h"

namespace {

struct World {
  vantra::testing::TempHome home;
  x86tuner_test::TunerBoard board{"10483", true};
  HANDLE filter = nullptr;
  World() {
    x86tuner_test::g_front.capabilities = 0x168;  // every path: aux, slow settle, satellite, T-DMB
    if (NT_SUCCESS(board.Start())) filter = ks::user::OpenDevice(board.path);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World* world = &vantra::testing::fuzz_world<World>();
  if (!world->filter || size < 6) return 0;
  // Byte 0: set and flags; byte 1: item; bytes 2-5: input and output sizes; the rest: payload.
  const bool custom = data[0] & 1;
  const ULONG flags = (data[0] & 2) ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET;
  const ULONG id = custom ? 0xFACE + data[1] % 10 : data[1] % 8;
  const size_t inSize = (size_t(data[2]) << 8 | data[3]) % 700, outSize = (size_t(data[4]) << 8 | data[5]) % 700;
  std::vector<uint8_t> in(std::max(inSize, sizeof(KSPROPERTY))), out(outSize);
  const size_t n = std::min(size - 6, in.size());
  std::memcpy(in.data(), data + 6, n);
  if (!out.empty()) std::memcpy(out.data(), data + 6, std::min(size - 6, out.size()));
  KSPROPERTY p{custom ? x86tuner::KSPROPSETID_OskaTunerCustom : x86tuner::PROPSETID_TUNER, id, flags};
  std::memcpy(in.data(), &p, sizeof p);
  ULONG returned = 0;
  KsSynchronousDeviceControl(world->filter, IOCTL_KS_PROPERTY, in.data(), ULONG(inSize < sizeof p ? sizeof p : inSize),
                             out.empty() ? nullptr : out.data(), ULONG(out.size()), &returned);
  return 0;
}

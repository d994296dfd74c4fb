// osk88bda's decoding of what user mode sends its filter: node properties of every set it
// serves (the DiSEqC message among them) with arbitrary node, item, sizes and bytes, change
// methods and antenna pin states, on a satellite device of the simulated board (started
// once). Nothing may be read or written outside the buffers (the sanitizers watch).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#define RIG_CHECK(c) static_cast<void>(c)
#include "bda_rig.h"
#include "vantra/testing.h"

namespace {

struct World {
  vantra::testing::TempHome home;
  x86tuner_test::TunerBoard board;
  x86tuner_test::BdaChild bda{board};
  HANDLE filter = nullptr, antenna = nullptr;
  World() {
    x86tuner::SetBdaCombinationMaker(x86tuner_test::MakeRecordingFrontEnd);
    if (NT_SUCCESS(bda.Start(32))) filter = bda.OpenFilter();
    if (filter) antenna = bda.Antenna(filter);
  }
};

const GUID* const kSets[] = {&KSPROPSETID_BdaFrequencyFilter, &KSPROPSETID_BdaSignalStats,
                             &KSPROPSETID_BdaDigitalDemodulator, &drvcommon::KSPROPSETID_BdaLNBInfo,
                             &x86tuner::KSPROPSETID_OskaDiseqc, &drvcommon::KSPROPSETID_BdaCodeRate};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World* world = &vantra::testing::fuzz_world<World>();
  if (!world->filter || size < 7) return 0;
  // Byte 0: what (property get or set of a set, method, pin state); byte 1: item; byte 2: node;
  // bytes 3-6: input and output sizes; the rest: payload.
  const uint8_t what = data[0] % 16;
  if (what >= 14) {
    if (world->antenna) x86tuner_test::BdaState(world->antenna, KSSTATE(data[1] % 5));
    return 0;
  }
  if (what >= 12) {
    x86tuner_test::BdaMethod(world->filter, data[1] % 5);
    return 0;
  }
  const GUID& set = *kSets[(what >> 1) % std::size(kSets)];
  const ULONG flags = (what & 1 ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET) | KSPROPERTY_TYPE_TOPOLOGY;
  const size_t inSize = (size_t(data[3]) << 8 | data[4]) % 700, outSize = (size_t(data[5]) << 8 | data[6]) % 700;
  std::vector<uint8_t> in(std::max(inSize, sizeof(KSP_NODE))), out(outSize);
  std::memcpy(in.data(), data + 7, std::min(size - 7, in.size()));
  if (!out.empty()) std::memcpy(out.data(), data + 7, std::min(size - 7, out.size()));
  KSP_NODE p{{set, ULONG(data[1] % 10), flags}, ULONG(data[2] % 4), 0};
  std::memcpy(in.data(), &p, sizeof p);
  ULONG returned = 0;
  KsSynchronousDeviceControl(world->filter, IOCTL_KS_PROPERTY, in.data(), ULONG(in.size()),
                             out.empty() ? nullptr : out.data(), ULONG(out.size()), &returned);
  return 0;
}

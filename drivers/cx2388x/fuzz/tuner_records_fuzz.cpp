// osk88avs's decoding of the records user mode sends its tuner filters: the TV tuner
// properties (every item, get and set) on the TV tuner filter, and the node properties of every
// set the BDA tuner filter serves plus its change methods, with arbitrary item, node, sizes and
// bytes, on the default board started once in process. Nothing may be read or written outside
// the records (the sanitizers watch), whatever the lengths say.
#include <stdlib.h>

#include <cstdlib>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

#include "drvcommon/bda_tuner.h"
#include "drvtesting/rig.h"
#include "hw/broadcast.h"
#include "hw/cx2388x.h"
#include "ks/pnp.h"
#include "ks/user.h"
#include "osk88avs/osk88avs.h"

namespace {

constexpr GUID kPropsetTuner = guid("6A2E0605-28E4-11D0-A18C-00A0C9118956");

struct World {
  static inline std::string home;  // removed at exit (the world itself lives as long as the process)
  drvtesting::BoardRig rig;
  std::unique_ptr<hw::Cx88Board> board;
  HANDLE tv = nullptr, bda = nullptr;
  World() {
    char tmpl[] = "/tmp/vantra-cx88fuzz-XXXXXX";
    home = mkdtemp(tmpl);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(home, ec);
    });
    setenv("VANTRA_HOME", home.c_str(), 1);
    hw::load_scenario(rig.rf, hw::default_scenario_path(), 1767225600);
    board = std::make_unique<hw::Cx88Board>(hw::Cx88Board::Kind::Dvbt, rig.rf, /*paced=*/false);
    rig.machine.set_access_cost(0, 0);
    if (!rig.start_device(*board, "osk88avs", osk88avs::DriverEntry,
                          {ks::seed_dword("TunerType", 267), ks::seed_dword("BdaTunerType", 267)})
             .empty())
      return;
    const auto tuners = ks::active_interfaces(ks::KSCATEGORY_TVTUNER_ID);
    if (!tuners.empty()) tv = ks::user::OpenDevice(tuners[0].symbolicLink);
    if (rig.build_graph(/*withSink=*/false, /*keepBytes=*/false).empty()) bda = rig.tuner_handle();
    // The driver's threads (infrared poller, tuner work) run until the device goes: it is
    // removed at exit before the process's other objects are destroyed under those threads.
    // Registered last, so it runs first.
    running = this;
    std::atexit([] {
      if (running->tv) ks::user::CloseHandle(running->tv);
      running->rig.stop(*running->board, [] { running->board->shut(); });
    });
  }
  static inline World* running = nullptr;
};

const GUID* const kNodeSets[] = {&KSPROPSETID_BdaFrequencyFilter, &KSPROPSETID_BdaSignalStats,
                                 &KSPROPSETID_BdaDigitalDemodulator, &drvcommon::KSPROPSETID_BdaLNBInfo,
                                 &drvcommon::KSPROPSETID_BdaCodeRate, &drvcommon::KSPROPSETID_BdaSatellite};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World;
  if (size < 7) return 0;
  // Byte 0: what (a TV tuner property get or set, a BDA node property get or set of a set, a
  // change method); byte 1: item; byte 2: node; bytes 3-6: input and output sizes; the rest:
  // the payload, in both buffers.
  const uint8_t what = data[0] % 16;
  const size_t inSize = (size_t(data[3]) << 8 | data[4]) % 700, outSize = (size_t(data[5]) << 8 | data[6]) % 700;
  std::vector<uint8_t> out(outSize);
  if (!out.empty()) std::memcpy(out.data(), data + 7, std::min(size - 7, out.size()));
  ULONG returned = 0;
  if (what >= 14) {
    if (!world->bda) return 0;
    KSMETHOD m{KSMETHODSETID_BdaChangeSync, ULONG(data[1] % 5), KSMETHOD_TYPE_SEND};
    KsSynchronousDeviceControl(world->bda, IOCTL_KS_METHOD, &m, sizeof m, out.empty() ? nullptr : out.data(),
                               ULONG(out.size()), &returned);
  } else if (what >= 2) {
    if (!world->bda) return 0;
    std::vector<uint8_t> in(std::max(inSize, sizeof(KSP_NODE)));
    std::memcpy(in.data(), data + 7, std::min(size - 7, in.size()));
    const GUID& set = *kNodeSets[((what - 2) >> 1) % std::size(kNodeSets)];
    const ULONG flags = (what & 1 ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET) | KSPROPERTY_TYPE_TOPOLOGY;
    KSP_NODE p{{set, ULONG(data[1] % 10), flags}, ULONG(data[2] % 4), 0};
    std::memcpy(in.data(), &p, sizeof p);
    KsSynchronousDeviceControl(world->bda, IOCTL_KS_PROPERTY, in.data(), ULONG(in.size()),
                               out.empty() ? nullptr : out.data(), ULONG(out.size()), &returned);
  } else {
    if (!world->tv) return 0;
    std::vector<uint8_t> in(std::max(inSize, sizeof(KSPROPERTY)));
    std::memcpy(in.data(), data + 7, std::min(size - 7, in.size()));
    KSPROPERTY p{kPropsetTuner, ULONG(data[1] % 9), what & 1 ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET};
    std::memcpy(in.data(), &p, sizeof p);
    KsSynchronousDeviceControl(world->tv, IOCTL_KS_PROPERTY, in.data(), ULONG(in.size()),
                               out.empty() ? nullptr : out.data(), ULONG(out.size()), &returned);
  }
  if (returned > out.size() && !out.empty()) abort();  // an answer longer than the buffer
  return 0;
}

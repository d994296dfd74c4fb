// Random command and property sequences through IPvrHandler2, with recording fake players,
// tuner and crossbar on a simulated board: instance indexes in and out of range, every
// command, property ids of every class and legacy form, players that fail to render or refuse
// settings.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine_harness.h"
#include "vantra/testing.h"

using namespace harness;
using namespace pvr;

namespace {

// A cursor over the fuzzer's bytes. Once they run out, each read gives zero and the pointer stays
// put, so a step cut short by the end of the input still has defined values.
struct Input {
  const uint8_t* p;
  size_t n;
  bool empty() const { return n == 0; }
  uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  uint32_t word() {
    uint32_t v = 0;
    // Low byte first: 01 02 00 00 reads as 0x201. Widening before the shift keeps the top byte out
    // of the sign bit of an int.
    for (int i = 0; i < 4; ++i) v |= uint32_t{byte()} << (8 * i);
    return v;
  }
};

// Ids worth reaching often: one per class plus the ones with their own handling.
constexpr uint32_t kIds[] = {
    0xA0000100, 0xA0000101, 0xA0000103, 0xA0000108, 0xA0000200, 0xA0000201, 0xA0000202, 0xA0000204, 0xA0000205,
    0xA0000207, 0xA000020A, 0xA000020E, 0xA0000217, 0xA000021A, 0xA000021B, 0xA0000226, 0xA0000228, 0xA000022A,
    0xA0000300, 0xA0000302, 0xA0000305, 0xA0000306, 0xA0000308, 0xA0000309, 0xA000030A, 0xA0000310, 0xA0000315,
    0xA0000400, 0xA0000402, 0xA0000403, 0xA000040A, 0xA000040D, 0xA0000410, 0xA0000412, 0xA0000413, 0xA0000416,
    0xA0000417, 0xA000041D, 0xA0000501, 0xA0000503, 0xA0000504, 0xA0000505, 0xA0000508, 0xA000050B, 0xA000050C,
    0xA000050E, 0xA000050F, 0xA0000511, 0xA0000513, 0xA000051A, 0xA0000604, 0xA0000609, 0xA0000700, 0xA0000702,
    0xA0000708, 0xA0000709, 0xA000070A, 0xA000070C, 0xA000070D, 0xA0000803, 0xA0000805, 0xA0000807, 0xA000080A,
    0xA0000A00, 0xA0000A06, 0xA0000A07, 0xA0000A0A, 0xA0000A0B, 0xA0000B01, 0xA0000B04, 0xA0000B0C, 0xA0000B11,
    0xA0000C00, 0xA0000D00, 0xA0000E04, 0xA0000F00, 0xA0000F01, 0xA0000F03, 0xA0000F06, 0xA0001000, 0xA0001001,
    0xA0001002, 0xA0001004, 0xA0001005, 0xA0001007, 0xA0002000, 0xA0002003, 0xA0003000, 0xA0004001, 0xA0004003,
    0xA0005000, 0xA0006000, 1, 9, 16, 61, 0xC0000017, 0xC0000019, 0xD0000000, 0xD0000001, 0xE000000B, 0xE000000F,
};

// Built on the first input and kept for the whole run, home before world. Since it outlives each
// input, the entry point has to reset whatever an input changes in it.
World& TheWorld() {
  static vantra::testing::TempHome* home = new vantra::testing::TempHome;
  static World* world = [] {
    (void)home;
    auto* w = new World({{0, "3&1", 1, 0, true}, {0, "4&1", 2, 5, false}});
    w->log.on = false;
    return w;
  }();
  return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& world = TheWorld();
  Input in{data, size};
  // Drops the previous input's settings. The reads below take nine bytes in a fixed order, so
  // adding or moving one changes what saved inputs mean.
  world.config = Config{};
  world.config.renderFailures = in.byte() % 3;
  world.config.tunerChannelResult = static_cast<int32_t>(in.word() % 512);
  world.config.setResults[0xA0000F01] = in.byte() & 1 ? 5 : 0;
  world.config.lockDigitalOn = in.byte() % 5;
  world.config.channelTableAfterRounds = in.byte() % 12;
  world.productNumber = (in.byte() & 1) ? 10551 : 0;

  // Larger than the 4096 bytes cleared at each step; what a command writes beyond those stays
  // until the input ends.
  std::vector<uint8_t> value(256 * 1024);
  int steps = 0;
  // A step uses at least seven bytes: index, operation, four for the argument, and a length. The
  // cap of 64 bounds the time a long input can take.
  while (!in.empty() && steps++ < 64) {
    // Gives -1 to 16, one past each end of the 16 valid indexes, so the handler's range check is
    // reached from both sides.
    const int32_t index = static_cast<int32_t>(in.byte() % 18) - 1;
    const uint8_t op = in.byte();
    const uint32_t arg = in.word();
    // The caller's value: zeros or bytes of the input, terminated as text.
    std::memset(value.data(), 0, 4096);
    // The length is read once, so at most 255 bytes are filled and the zeros after them end the
    // text.
    for (size_t i = 0, n = in.byte(); i < n; ++i) value[i] = in.byte();
    value[4095] = 0;
    auto& h = Lib().handler;
    switch (op % 24) {
      case 0: {
        // The argument is the create word and its bits from 8 up also choose a channel from 0 to
        // 139: 0x302 gives source 0x302 and channel 3.
        PvrCreateRecord r{arg, static_cast<int32_t>(arg >> 8) % 140};
        // Bit 7 sends no record, which makes the engine keep its current default source and
        // channel.
        h(index, PVR_CREATE, (arg & 0x80) ? 0 : reinterpret_cast<intptr_t>(&r));
        break;
      }
      case 1: h(index, PVR_DESTROY, 0); break;
      case 2: h(index, PVR_PLAY, 0); break;
      case 3: h(index, PVR_STOP, 0); break;
      case 4: h(index, PVR_PAUSE, 0); break;
      case 5:
      case 6: {
        PvrRecordArgs r{reinterpret_cast<const char*>(value.data()), static_cast<intptr_t>(arg)};
        // An odd argument sends a null record, which the handler answers with 0 without calling
        // the object.
        h(index, op % 24 == 5 ? PVR_RECORD : PVR_PLAY_AND_RECORD, (arg & 1) ? 0 : reinterpret_cast<intptr_t>(&r));
        break;
      }
      case 7: h(index, PVR_PLAY_FILE, reinterpret_cast<intptr_t>(value.data())); break;
      case 8: h(index, PVR_GET_RATE, reinterpret_cast<intptr_t>(value.data())); break;
      case 9: h(index, PVR_SET_RATE, static_cast<int32_t>(arg)); break;
      case 10: h(index, PVR_GET_MOTION, reinterpret_cast<intptr_t>(value.data())); break;
      // Gives -1 to 7, around the valid sources 0 to 4.
      case 11: h(index, PVR_SET_SOURCE, static_cast<int32_t>(arg % 9) - 1); break;
      case 12: h(index, PVR_GET_INSTANCE, reinterpret_cast<intptr_t>(value.data())); break;
      case 13: h(index, PVR_BEGIN_SCAN, 0); break;
      case 14: h(index, PVR_END_SCAN, 0); break;
      case 15: h(index, PVR_IS_CHANNEL_LOCKED, reinterpret_cast<intptr_t>(value.data())); break;
      case 16: h(index, PVR_GET_CHANNEL, reinterpret_cast<intptr_t>(value.data())); break;
      case 17: h(index, PVR_SET_CHANNEL, static_cast<int32_t>(arg % 160)); break;
      case 18:
      case 19: {
        // With the top bit set the argument is the id as it stands; otherwise it picks from the
        // table, the only way here to small legacy ids such as 9 or 61.
        uint32_t id = (arg & 0x80000000u) ? arg : kIds[arg % std::size(kIds)];
        PvrInfoArgs a{id, value.data()};
        h(index, op % 24 == 18 ? PVR_GET_INFO : PVR_SET_INFO, reinterpret_cast<intptr_t>(&a));
        break;
      }
      // The argument goes in as a window handle, so the handler's window test decides whether the
      // engine sees it.
      case 20: h(index, PVR_SET_WINDOW, static_cast<intptr_t>(arg)); break;
      case 21: h(index, PVR_GET_EVENT, reinterpret_cast<intptr_t>(value.data())); break;
      case 22: h(index, PVR_SET_WINDOW_RECT, reinterpret_cast<intptr_t>(value.data())); break;
      default: {
        // Commands whose records carry the caller's pointers get well-formed records above;
        // here they would read the input's bytes as pointers, which no caller can send.
        const int32_t command = static_cast<int32_t>(2000 + arg % 100);
        // A new command whose record holds pointers must be added to this test and given a case of
        // its own above.
        const bool pointerRecord = command == PVR_RECORD || command == PVR_PLAY_AND_RECORD ||
                                   command == PVR_GET_INFO || command == PVR_SET_INFO;
        if (!pointerRecord) h(index, command, reinterpret_cast<intptr_t>(value.data()));
        break;
      }
    }
  }
  // The library outlives the input, so its instances must go, or they would fill the 16 slots and
  // carry over into the next one. An empty index just returns an error.
  for (int i = 0; i < kMaxInstances; ++i) Lib().handler(i, PVR_DESTROY, 0);
  return 0;
}

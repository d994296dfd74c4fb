// Sequences of board service requests from arbitrary bytes: item, get or set, the caller's
// privilege, buffer lengths shorter or longer than the item, and the request's bytes, on one
// handle over a register space whose waits run out by its own clock. No read outside the
// request, no write outside the answer, no register access outside the window.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "vcap88/board_service.h"

namespace {

constexpr uint32_t kWindow = 0x400000;

struct Space : cx88::RegisterSpace {
  std::unordered_map<uint32_t, uint32_t> regs;
  int64_t t = 0;
  uint32_t read32(uint32_t off) override {
    check(off);
    t += 10;
    auto it = regs.find(off);
    return it == regs.end() ? 0 : it->second;
  }
  void write32(uint32_t off, uint32_t v) override {
    check(off);
    t += 10;
    regs[off] = v;
  }
  void stall_us(uint32_t us) override { t += int64_t(us) * 10; }
  int64_t now_100ns() override { return t; }
  // The driver's own registers lie in the window; anything else is a fault of the decoding.
  static void check(uint32_t off) {
    if (off >= kWindow || off % 4) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vcap88;
  Space space;
  I2C i2c(&space);
  VCAP_Audio audio(&space, 5, nullptr, 0);
  uint32_t demodSerial = 1;
  ServiceBoard board{&space, kWindow, &i2c, &audio, 5, &demodSerial};
  ServiceHandle handle;
  size_t at = 0;
  while (at + 3 <= size) {
    const ULONG id = data[at] % 15;
    const uint8_t flags = data[at + 1];
    const size_t length = std::min<size_t>(data[at + 2] % 160, size - at - 3);
    at += 3;
    // The data buffer of its own size, so a stray access is caught; its stated length the
    // request's or the item's.
    std::vector<uint8_t> buffer(data + at, data + at + length);
    at += length;
    if (!(flags & 4)) buffer.resize(std::max<size_t>(buffer.size(), service::item_size(id)));
    ServiceRequest r{id, (flags & 1) != 0, buffer.data(), ULONG(buffer.size()), (flags & 2) != 0};
    ULONG written = 0;
    ServeBoardService(board, handle, r, &written);
    if (written > buffer.size()) std::abort();
  }
  return 0;
}

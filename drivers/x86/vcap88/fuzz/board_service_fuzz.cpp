// Sequences of board service requests from arbitrary bytes: item, get or set, the caller's
// privilege, buffer lengths shorter or longer than the item, and the request's bytes, on one
// handle over a register space whose waits run out by its own clock. No read outside the
// request, no write outside the answer, no register access outside the window.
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
    // The request and the answer in buffers of their own sizes, so a stray access is caught.
    std::vector<uint8_t> in(data + at, data + at + length);
    at += length;
    const ULONG outLength = (flags & 4) ? ULONG(length) : service::item_size(id);
    std::vector<uint8_t> out(outLength);
    ServiceRequest r{id, (flags & 1) != 0, in.data(), ULONG(in.size()), out.data(), outLength, (flags & 2) != 0};
    ULONG written = 0;
    ServeBoardService(board, handle, r, &written);
    if (written > outLength) std::abort();
  }
  return 0;
}

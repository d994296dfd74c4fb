// The encoder filter's records on fuzz-chosen requests: each input is a series of requests of
// the private parameter set, the encoder-API sets and the input pin's format check, against the
// board model's encoder on a register window that checks every access. No record is read or
// written past its buffer, raw accesses stay inside the encoder's address widths, and the
// parameter record's audio word keeps its layer and rate fields whatever the sets store.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hw/cx23416.h"
#include "osk885avs/encoder_filter.h"

namespace {

struct NoFeed final : hw::EncoderFeed {
  bool encoder_picture(uint64_t, Picture*) override { return false; }
  void encoder_sound(uint64_t, int16_t* out, size_t frames) override { std::memset(out, 0, frames * 4); }
  void encoder_output(const uint8_t*, size_t) override {}
};

// The bridge's host-port registers reach the encoder; nothing else may be touched but the
// reset and interrupt bits the reload writes.
struct Window final : osk885avs::RegisterSpace {
  hw::Cx23416& chip;
  explicit Window(hw::Cx23416& c) : chip(c) {}
  static void check(uint32_t off) {
    if (off != 0x11004C && off != 0x130144 && (off < hw::HostPortDevice::kData || off > hw::HostPortDevice::kControl))
      std::abort();
  }
  uint32_t read32(uint32_t off) override {
    check(off);
    return off == 0x11004C || off == 0x130144 ? 0 : chip.host_port_read(off);
  }
  void write32(uint32_t off, uint32_t v) override {
    check(off);
    if (off != 0x11004C && off != 0x130144) chip.host_port_write(off, v);
  }
};

struct Device final : osk885avs::EncoderDevice {
  NoFeed feed;
  hw::Cx23416 chip{feed};
  Window window{chip};
  osk885avs::EncoderParams params;
  osk885avs::MpegEncoder encoder{window, params};
  Device() {
    // The stand-in firmware goes in through the host port and starts, its mailbox where the
    // encoder looks first.
    const auto image = hw::Cx23416::make_image(0x1234, 64);
    osk885avs::HostPort& port = encoder.port();
    port.setUp();
    port.registerWrite(0x9058, 0xFFFFFFED);
    for (uint32_t i = 0; i < image.size() / 4; ++i) {
      uint32_t w;
      std::memcpy(&w, image.data() + 4 * i, 4);
      port.memoryWrite(i, w);
    }
    port.registerWrite(0x9058, 0xFFFFFFE8);
    if (!chip.running()) std::abort();
  }
  osk885avs::EncoderParams& encoderParams() override { return params; }
  osk885avs::MpegEncoder& mpegEncoder() override { return encoder; }
  bool standardIs525() override { return params.frameRate == 0; }
  uint16_t microcodeRevision() override { return 0x1234; }
  ULONG uiNumber() override { return 0; }
};

const GUID kApiSets[3] = {osk885avs::ENCAPIPARAM_BITRATE, osk885avs::ENCAPIPARAM_BITRATE_MODE,
                          osk885avs::ENCAPIPARAM_PEAK_BITRATE};
inline constexpr GUID kVideoInfo = guid("05589F80-C356-11CE-BF01-00AA0055595A");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Device d;
  d.params = {};
  size_t at = 0;
  for (int n = 0; n < 8 && at + 4 <= size; ++n) {
    const uint8_t kind = data[at] % 3, id = data[at + 1], flags = data[at + 2];
    const size_t len = std::min<size_t>(data[at + 3], size - at - 4);
    // Exactly-sized copies, so a read past what the request carries is caught.
    std::vector<uint8_t> property(data + at + 4, data + at + 4 + len);
    std::vector<uint8_t> reply(flags >> 3);
    at += 4 + len;
    ULONG written = 0;
    const uint32_t sizeBefore = d.params.sizeIndex;
    if (kind == 0) {
      osk885avs::ServeEncoderParams(d, id % 20, flags & 1, flags & 2, property, reply, &written);
    } else if (kind == 1) {
      if (reply.size() < 4 && len >= 4) reply.assign(property.begin(), property.begin() + 4);
      osk885avs::ServeEncoderApi(d, kApiSets[id % 3], flags & 1, reply, &written);
    } else {
      osk885avs::CheckEncoderInputFormat(d, (flags & 1) ? kVideoInfo : GUID{}, property);
    }
    if (written > reply.size()) std::abort();
    // The format check stores only sizes it takes.
    if (kind == 2 && d.params.sizeIndex != sizeBefore && d.params.sizeIndex > 5) std::abort();
    // The stored audio fields never spill into their neighbours: layer II stays.
    if (((d.params.audio >> 2) & 3) != 2) std::abort();
  }
  return 0;
}

// The container's Decode path on arbitrary elementary-stream bytes: the video buffer cuts
// them into units, the software codec of the first byte's choice decodes them, and each
// picture is written in the output form the second byte picks into a sample of exactly the
// size its pitch needs (or a byte short, which must be refused).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "container.h"
#include "win/module.h"

using namespace vantra::vcwrap;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static const bool folders = [] {
    win::seams::module_folders().set([] { return std::vector<std::filesystem::path>{KX_BIN_DIR}; });
    return true;
  }();
  (void)folders;
  const int codec = (data[0] & 1) ? kCodecH264 : kCodecMpeg2;
  const int format = data[1] % 8, display = (data[1] >> 3) % 4, mode = display == 1 || display == 2 ? 1 : 0;
  const bool short_sample = data[2] & 1;
  CVideoBuffer buffer;
  buffer.SetCodecType(codec);
  CVCContainer container;
  if (!container.Open(KX_BIN_DIR "/", codec, 0, 0, mode)) return 0;
  container.SetOutputFormat(format, display, data[1] >> 5 & 1, 64, (data[2] & 2) ? 48 : -48);
  size_t at = 4, piece = 1 + data[3] * 64u;
  std::vector<uint8_t> sample;
  while (at < size) {
    const size_t n = std::min(piece, size - at);
    buffer.PutData(data + at, static_cast<int32_t>(n), 1, static_cast<uint32_t>(at), 0);
    at += n;
    while (AccessUnit* unit = buffer.GetAccessUnit()) {
      container.Decode(unit, data[2] >> 4);
      DecodedPicture pic{};
      if (!container.GetPicture(&pic)) continue;
      const StreamInfo* info = container.GetStreamInfo();
      if (!info || info->width <= 0 || info->height <= 0 || info->width > 4096 || info->height > 4096) continue;
      const int64_t pitch = 4 * int64_t{info->width};
      const int64_t bytes = pitch * info->height;
      sample.assign(static_cast<size_t>(short_sample ? bytes - 1 : bytes), 0);
      container.CopyPicture(sample.data(), static_cast<int32_t>(pitch), static_cast<int32_t>(sample.size()));
    }
  }
  container.Close();
  return 0;
}

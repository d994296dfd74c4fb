// The cutter, the MPEG-2 parser, the packers and the software accelerator over arbitrary
// elementary-stream data: the first byte picks the configuration row and the piece size.
#include <cstddef>
#include <cstdint>
#include <span>

#include "dxvafilter/assembler.h"
#include "dxvafilter/picture_decoder.h"

using namespace vantra;
using namespace vantra::dxvafilter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const int kRows[] = {0, 1, 3, 6, 7, 8};
  const int row = kRows[data[0] % 6];
  const size_t piece = 1 + data[0] / 6 * 16;
  std::span<const uint8_t> in(data + 1, size - 1);
  dxva::AcceleratorSettings settings;
  settings.width = settings.height = 64;
  settings.surfaces = 3;
  settings.pairs = 2;
  settings.control_bytes = 1024;  // small: the packers rotate and run out of room
  settings.residual_bytes = 8192;
  dxva::Accelerator accel(settings);
  DirectPort port(accel);
  const int rows[] = {row};
  if (LockConfiguration(port, rows) != row) return 0;
  PictureDecoder dec(port, row);
  PictureAssembler cutter(1 << 16);
  for (size_t at = 0; at < in.size(); at += piece) {
    cutter.Append(in.subspan(at, std::min(piece, in.size() - at)), static_cast<int64_t>(at));
    while (auto cut = cutter.Next()) {
      dec.Decode(cut->data, cut->time);
      while (dec.TakeShown()) {
      }
    }
  }
  if (auto cut = cutter.Finish()) dec.Decode(cut->data, cut->time);
  dec.Drain();
  while (dec.TakeShown()) {
  }
  return 0;
}

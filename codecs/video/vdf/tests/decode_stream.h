// Test helper of the vdf tests: an MPEG-2 elementary stream through the assembler and the
// picture decoder on an accelerator port, in pieces as a source delivers it, giving each shown
// surface whole as planar 4:2:0 in display order.
#pragma once

#include <algorithm>
#include <span>
#include <vector>

#include "dxvafilter/assembler.h"
#include "dxvafilter/picture_decoder.h"

namespace vantra::testing {

struct Decoded {
  std::vector<std::vector<uint8_t>> frames;
  int failed = 0;
};

inline int Aligned(int v, int a) { return (v + a - 1) / a * a; }

template <typename Surfaces>
Decoded DecodeStream(dxvafilter::AcceleratorPort& port, int row, Surfaces surfaces, const std::vector<uint8_t>& es) {
  dxvafilter::PictureDecoder dec(port, row);
  dxvafilter::PictureAssembler cutter;
  Decoded out;
  auto collect = [&] {
    while (auto s = dec.TakeShown()) out.frames.push_back(surfaces()[s->surface].to_yuv420p());
  };
  constexpr size_t kChunk = 4096;
  for (size_t at = 0; at < es.size(); at += kChunk) {
    cutter.Append(std::span<const uint8_t>(es).subspan(at, std::min(kChunk, es.size() - at)), std::nullopt);
    while (auto cut = cutter.Next()) {
      dec.Decode(cut->data, cut->time);
      collect();
    }
  }
  if (auto cut = cutter.Finish()) dec.Decode(cut->data, cut->time);
  dec.Drain();
  collect();
  out.failed = dec.failed();
  return out;
}

// The first front: an accelerator of `width` x `height` surfaces locked to `row` directly, with
// as many surfaces as the second front's allocator makes.
inline Decoded DecodeFirstFront(const std::vector<uint8_t>& es, int row, int width, int height, int surfaces = 8) {
  dxva::AcceleratorSettings s;
  s.width = width;
  s.height = height;
  s.surfaces = surfaces;
  s.pairs = 1;
  dxva::Accelerator accel(s);
  dxvafilter::DirectPort port(accel);
  const int rows[] = {row};
  if (dxvafilter::LockConfiguration(port, rows) != row) return {};
  return DecodeStream(port, row, [&] { return accel.surfaces(); }, es);
}

}  // namespace vantra::testing

// Random streams in random pieces through the access-unit splitter, both codecs: every unit
// handed out lies inside its buffer and fits kMaxUnit, the fill never passes the capacity, and
// the end-of-stream drain empties the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "splitter/es_splitter.h"

using vantra::splitter::Codec;
using vantra::splitter::EsSplitter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static EsSplitter s;
  static std::vector<uint8_t> out(EsSplitter::kMaxUnit);
  s.Reset();
  s.SetCodec(data[0] & 1 ? Codec::kH264 : Codec::kMpeg2);
  // Piece sizes from the second byte; now and then (with large pieces) the input, filler without
  // start codes past the capacity, and the input again, to reach the overflow.
  const size_t piece = 1 + size_t(data[1] & 0x3F) * (data[1] & 0x40 ? 997 : 1);
  const bool overflow = (data[0] & 0x80) && (data[1] & 0xC0) == 0xC0;
  static std::vector<uint8_t> big;
  const uint8_t* stream = data + 2;
  size_t length = size - 2;
  if (overflow) {
    big.assign(stream, stream + length);
    big.resize(EsSplitter::kCapacity + length + 1, 0xFF);
    big.insert(big.end(), stream, stream + length);
    stream = big.data();
    length = big.size();
  }
  EsSplitter::Unit u;
  int64_t t = 0;
  for (size_t at = 0; at < length; at += piece) {
    const size_t n = length - at < piece ? length - at : piece;
    s.Put(stream + at, n, (stream[at] & 3) == 0, ++t);
    if (s.fill() > EsSplitter::kCapacity) abort();
    while (s.Next(out.data(), u))
      if (u.length == 0 || u.length > EsSplitter::kMaxUnit) abort();
  }
  while (s.Drain(out.data(), u))
    if (u.length == 0 || u.length > EsSplitter::kMaxUnit) abort();
  if (s.fill() != 0) abort();
  return 0;
}

// Arbitrary bytes into both decoders: the layer I/II/III decoder frame by frame (with an
// output layout taken from the first byte) and the MP2 core's frame search and decode.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vantra/mpa/mp2_decoder.h"
#include "vantra/mpa/mpeg_audio_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vantra::mpa::CMpegAudioDecoder* dec = new vantra::mpa::CMpegAudioDecoder();
  static bool mp2 = vantra::mpa::mp2_init();
  static std::vector<int16_t> pcm(vantra::mpa::kPcmBufferBytes / 2);
  if (size < 2) return 0;
  int32_t mode = data[0] % 10, lfe = (data[0] >> 4) & 1;
  dec->SetParam(vantra::mpa::kParamOutputMode, &mode);
  dec->SetParam(vantra::mpa::kParamLfeOut, &lfe);
  if (data[1] & 1) dec->SetParam(vantra::mpa::kParamSynthReset, nullptr);
  if (data[1] & 2) dec->SetParam(vantra::mpa::kParamLayer3Reset, &mode);
  // Copy the rest so that every read past the end is caught.
  std::vector<uint8_t> body(data + 2, data + size);
  int attempts = 0;
  for (size_t pos = 0; pos + 4 <= body.size() && attempts < 4; ++pos) {
    if (body[pos] != 0xFF) continue;
    ++attempts;
    dec->Decode(body.data() + pos, body.size() - pos, pcm.data());
  }
  if (mp2) {
    size_t pos = 0;
    for (int n = 0; n < 4 && pos < body.size(); ++n) {
      int32_t off = vantra::mpa::mp2_find_frame(body.data() + pos, body.size() - pos);
      if (off < 0) break;
      vantra::mpa::mp2_decode_frame(body.data() + pos + static_cast<size_t>(off), body.size() - pos - static_cast<size_t>(off));
      pos += static_cast<size_t>(off) + 1;
    }
  }
  return 0;
}

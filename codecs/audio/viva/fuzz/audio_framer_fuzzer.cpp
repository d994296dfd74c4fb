// Arbitrary bytes, cut into samples by the input itself, through the audio filters' framers:
// the VIVA path in every stream type and speaker mode, the information path, the newer
// decoder manager and the MP2 path.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ac3dec/audio_decoder_manager.h"
#include "mp2dec/mp2_path.h"
#include "vantra/audiofilt/settings.h"
#include "viva/viva_audio_path.h"

using namespace vantra::audiofilt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int kModes[3] = {2, 7, 8};
  int type = data[0] & 3, mode = kModes[(data[0] >> 2) % 3];
  size_t cut = 1 + data[1] % 251;
  std::vector<uint8_t> body(data + 2, data + size);
  size_t delivered = 0;  // the output is only counted
  auto count = [&](const OutputSample& o) {
    delivered += o.size;
    return true;
  };
  viva::VivaAudioPath older(viva::VivaBuild::kOlder, count), info(viva::VivaBuild::kPassThrough, count);
  ac3dec::AudioDecoderManager manager(count);
  mp2dec::Mp2Path mp2(count);
  for (auto* p : {&older, &info}) {
    p->set_stream_type(type);
    p->set_out_mode(mode);
    p->StartStreaming();
  }
  manager.SetInputType(type, 48000);
  manager.SetAudioOutMode(mode);
  manager.StartStreaming();
  mp2.StartStreaming();
  for (size_t pos = 0; pos < body.size(); pos += cut) {
    // Each sample in its own copy, so every read past its end is caught.
    std::vector<uint8_t> sample(body.begin() + pos, body.begin() + std::min(body.size(), pos + cut));
    InputSample s;
    s.data = sample.data();
    s.size = sample.size();
    s.discontinuity = (sample[0] & 0x3F) == 0x3F;
    s.has_time = sample[0] & 1;
    s.start = static_cast<int64_t>(pos) * 1000;
    older.Receive(s);
    info.Receive(s);
    manager.Receive(s);
    mp2.Receive(s);
  }
  return 0;
}

// Feeds arbitrary bytes through frame search and decoding, with and without valid CRCs.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ac3_crc_fix.h"
#include "vantra/ac3/ac3.h"

using namespace vantra::ac3;
using ac3test::FixCrcs;


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Ac3Decoder viva(Ac3Build::kViva);
  static Ac3Decoder newer(Ac3Build::kNewer);
  static std::vector<int16_t> pcm(kAc3PcmBufferBytes / 2);
  if (size < 2) return 0;
  // First byte picks settings, so every layout and mixing path is reached.
  const int32_t config = data[0] & 7, lfe = (data[0] >> 3) & 1, comp = (data[0] >> 4) & 3,
                dual = (data[0] >> 6) & 3;
  viva.SetParam(kAc3ParamOutputConfig, &config);
  viva.SetParam(kAc3ParamLfeOutput, &lfe);
  viva.SetParam(kAc3ParamCompression, &comp);
  viva.SetParam(kAc3ParamDualMono, &dual);
  viva.SetSpeakerLayout((data[1] & 3) == 0 ? 2 : ((data[1] & 3) == 1 ? 6 : 7));
  newer.SetParam(kAc3ParamOutputConfig, &config);
  data += 2;
  size -= 2;

  size_t pos = 0;
  while (pos < size) {
    const Ac3SyncResult s = Ac3FindSync(data + pos, size - pos);
    if (!s.found) {
      // A frame cut short: hand over what there is as a frame of that size.
      if (s.offset < size - pos && size - pos - s.offset >= 16) {
        size_t produced = 0;
        viva.DecodeFrameBytes(data + pos + s.offset, size - pos - s.offset, pcm.data(), kAc3PcmBufferBytes,
                              &produced);
      }
      break;
    }
    std::vector<uint8_t> f(data + pos + s.offset, data + pos + s.offset + s.length);
    size_t produced = 0;
    viva.DecodeFrameBytes(f.data(), f.size(), pcm.data(), kAc3PcmBufferBytes, &produced);
    FixCrcs(f);
    viva.DecodeFrameBytes(f.data(), f.size(), pcm.data(), kAc3PcmBufferBytes, &produced);
    std::vector<uint16_t> words(f.size() / 2);
    Ac3SwapBytes(f.data(), words.data(), f.size());
    newer.DecodeFrame(words.data(), f.size(), pcm.data(), kAc3PcmBufferBytes, &produced);
    pos += s.offset + s.length;
  }
  return 0;
}

// The AV core's decoder and audio core against an AV core that answers anything: every input
// selection, standard, scaler size and picture control the input picks, the microcode download
// and the sound status. Nothing may read or write out of bounds, and every wait must end.
#include <cstddef>
#include <cstdint>

#include "fuzz_bus.h"
#include "ks/ks.h"
#include "osk885avs/avcore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ks::SteppingClock clock;
  win::ScopedClock use{clock};
  FuzzBus bus(data, size);
  auto word = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4 && at + i < size; ++i) v |= uint32_t(data[at + i]) << (8 * i);
    return v;
  };
  osk885avs::AvCore core(bus);
  core.initFrontEnd(int(word(0) & 1));
  osk885avs::Decoder d(core, word(4), int(word(0) >> 1 & 1));
  d.selectInput(word(8) & 7, word(12), word(16));
  d.setStandard(word(20) % 4);
  d.setScaler(word(24) & 0xFFFF, word(24) >> 16);
  d.setBrightness(word(28) & 0x3FFF);
  d.setContrast(word(32) & 0x3FFF);
  d.setHue(word(36) & 0x3FFF);
  d.setSaturation(word(40) & 0x3FFF);
  d.setSharpness(word(44) & 0xFF);
  d.locked();
  osk885avs::AudioCore audio(core);
  if (size & 1) audio.initialize();
  audio.setMode(word(48) % 6);
  audio.setOutputMode(word(52) % 10);
  audio.getStatus();
  return 0;
}

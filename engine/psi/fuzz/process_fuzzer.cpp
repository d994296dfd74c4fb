// Sections from the air into the processor, then every reader. The input is fed as it stands
// and once more with a correct CRC, so that the table parsers see arbitrary content.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "psi/processor.h"
#include "psi/psi_util.h"

using namespace vantra::psi;

namespace {
struct State {
  std::unique_ptr<CPsiProcessor> p = std::make_unique<CPsiProcessor>();
  std::unique_ptr<VirtualChannelBlock> vcb = std::make_unique<VirtualChannelBlock>();
  std::unique_ptr<EventBlock> events = std::make_unique<EventBlock>();
  std::unique_ptr<DvbEventBlock> dvb = std::make_unique<DvbEventBlock>();
  std::unique_ptr<MasterGuideBlock> mgt = std::make_unique<MasterGuideBlock>();
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State s;
  if (size < 2) return 0;
  CPsiProcessor& p = *s.p;
  // The first byte picks the settings the tables are judged by.
  const uint8_t cfg = data[0];
  p.SetSystemInfo((cfg & 1) ? 1 : 0, 3);
  p.SetDvb((cfg >> 1) & 1);
  p.SetModulation((cfg & 4) ? 3 : 4);
  p.SetDvbLocalTimeOffset((cfg & 8) ? -90 : 60);
  p.SetEitTimeOffset((cfg & 16) ? -100000 : 18);
  if (cfg & 32) p.ResetAll();
  if (cfg & 64) p.ResetAtsc();
  ++data;
  --size;

  // Several sections may follow each other in one input.
  std::vector<uint8_t> copy;
  size_t pos = 0;
  while (pos + 3 <= size) {
    size_t total = 3 + (((data[pos + 1] & 0x0Fu) << 8) | data[pos + 2]);
    size_t n = std::min(total, size - pos);
    p.Process(data + pos, n);
    copy.assign(data + pos, data + pos + n);
    if (n >= 4 && n == total) {
      uint32_t crc = Crc32Mpeg(copy.data(), n - 4);
      for (int i = 0; i < 4; ++i) copy[n - 4 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
      p.Process(copy.data(), copy.size());
    }
    pos += n;
  }

  uint32_t more = 0;
  p.GetVirtualChannelInfo(s.vcb.get(), &more);
  p.GetEventBlock(s.events.get());
  p.GetServicesInfo(s.vcb.get());
  p.ConvertDvbEvents(s.events.get());
  p.GetDvbEventBlock(s.dvb.get());
  p.GetMasterGuideBlock(s.mgt.get());
  SystemTimeBlock st;
  p.GetSystemTimeBlock(&st);
  for (uint32_t i = 0; i < p.ProgramCount(); ++i) {
    uint32_t number = p.ProgramNumber(i);
    StreamGroup g;
    for (uint32_t k = 0; k < p.EsCount(number); ++k) {
      EsRecord es;
      if (!p.GetEsRecord(number, k, es)) continue;
      p.ClassifyStream(es, g);
      uint32_t codec;
      p.AudioCodecOf(es, codec);
    }
  }
  return 0;
}

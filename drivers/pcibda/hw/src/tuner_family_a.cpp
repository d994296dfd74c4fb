// The tuner of family A (tuner types 1 and 2): its two firmware sets (one for digital
// reception and the analog tuner types 1, one for the analog tuner type 2; both begin with the
// same first sequence), the standard blocks each set brings and the channel table that picks a
// block by frequency. The sequences and blocks are the board's stand-in data in the tuner
// firmware's container format; the channel table is the 525-line broadcast plan.
#include <algorithm>
#include <array>
#include <iterator>

#include "pcibda/hw_device.h"
#include "pcibda/services.h"

namespace pcibda {

namespace {

constexpr ULONG kStepHz = 15625;
constexpr ULONG kMatchCodes = 64;  // a channel matches within 64 steps (1 MHz)

// Firmware sequences (RunTunerSequence's format); each entry's first byte leads its pieces.
constexpr uint8_t kSequence1[] = {0x00, 0x00, 0x00, 0x04, 0x80, 0x00, 0x00, 0x01, 0x80, 0x0A,
                                  0x00, 0x03, 0x90, 0x11, 0x22, 0xFF, 0xFF};
constexpr uint8_t kSequence2Digital[] = {0x00, 0x0A, 0xB0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                         0x00, 0x02, 0xC0, 0x01, 0xFF, 0xFF};
constexpr uint8_t kSequence2Analog[] = {0x00, 0x0A, 0xB0, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19,
                                        0x00, 0x02, 0xC0, 0x00, 0xFF, 0xFF};

// Standard blocks: 12 bytes each, the block's index in the low nibble of its first byte.
using Block = std::array<uint8_t, 12>;
constexpr Block kDigitalBlocks[] = {
    {0x30, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70, 0x81, 0x92, 0xA3, 0xB4},
    {0x31, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70, 0x81, 0x92, 0xA3, 0xB5},
    {0x32, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70, 0x81, 0x92, 0xA3, 0xB6},
    {0x33, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70, 0x81, 0x92, 0xA3, 0xB7},
};
constexpr Block kAnalogBlocks[] = {
    {0x40, 0x2A, 0x3B, 0x4C, 0x5D, 0x6E, 0x7F, 0x80, 0x91, 0xA2, 0xB3, 0xC4},
    {0x41, 0x2A, 0x3B, 0x4C, 0x5D, 0x6E, 0x7F, 0x80, 0x91, 0xA2, 0xB3, 0xC5},
    {0x42, 0x2A, 0x3B, 0x4C, 0x5D, 0x6E, 0x7F, 0x80, 0x91, 0xA2, 0xB3, 0xC6},
    {0x43, 0x2A, 0x3B, 0x4C, 0x5D, 0x6E, 0x7F, 0x80, 0x91, 0xA2, 0xB3, 0xC7},
};

// The channel table: 68 entries of 12 bytes (a 4-character channel name, the picture
// carrier's frequency code, the standard index, 3 spare bytes), channels 2 to 69.
constexpr size_t kChannels = 68;
struct ChannelEntry {
  char name[4];
  uint32_t code;
  uint8_t standard;
  uint8_t spare[3];
};
static_assert(sizeof(ChannelEntry) == 12);

constexpr ULONG picture_carrier_hz(int channel) {
  if (channel <= 4) return 55250000 + ULONG(channel - 2) * 6000000;
  if (channel <= 6) return 77250000 + ULONG(channel - 5) * 6000000;
  if (channel <= 13) return 175250000 + ULONG(channel - 7) * 6000000;
  return 471250000 + ULONG(channel - 14) * 6000000;
}

constexpr std::array<ChannelEntry, kChannels> channel_table() {
  std::array<ChannelEntry, kChannels> t{};
  for (size_t i = 0; i < kChannels; ++i) {
    const int ch = int(i) + 2;
    ChannelEntry& e = t[i];
    e.name[0] = ' ';
    e.name[1] = ch >= 100 ? char('0' + ch / 100) : ' ';
    e.name[2] = ch >= 10 ? char('0' + ch / 10 % 10) : ' ';
    e.name[3] = char('0' + ch % 10);
    e.code = picture_carrier_hz(ch) / kStepHz;
    e.standard = ch <= 6 ? 1 : ch <= 13 ? 2 : 3;
  }
  return t;
}
constexpr std::array<ChannelEntry, kChannels> kChannelTable = channel_table();
static_assert(kChannelTable[0].code == 3536 && kChannelTable[0].name[3] == '2');

struct FirmwareSet {
  const uint8_t* sequence2;
  size_t sequence2Size;
  const Block* blocks;
  size_t blockCount;
};
constexpr FirmwareSet kSets[2] = {
    {kSequence2Analog, sizeof kSequence2Analog, kAnalogBlocks, std::size(kAnalogBlocks)},     // mode 0
    {kSequence2Digital, sizeof kSequence2Digital, kDigitalBlocks, std::size(kDigitalBlocks)},  // mode 1
};

int send(HwDevice* dev, std::initializer_list<uint8_t> bytes) {
  return TunerI2cWrite(dev, bytes.begin(), ULONG(bytes.size()));
}

}  // namespace

int FamilyALoad(HwDevice* dev, ULONG mode) {
  const FirmwareSet& set = kSets[mode ? 1 : 0];
  dev->familyASet = -1;
  TunerReset(dev);
  if (const int rc = RunTunerSequence(dev, kSequence1, sizeof kSequence1, 1)) return rc;
  if (const int rc = RunTunerSequence(dev, set.sequence2, set.sequence2Size, 1)) return rc;
  dev->familyASet = mode ? 1 : 0;
  return kI2cOk;
}

int FamilyATune(HwDevice* dev, ULONG hz) {
  if (dev->familyASet < 0) return kTunerNoTable;
  const FirmwareSet& set = kSets[dev->familyASet];
  const ULONG code = hz / kStepHz;
  // The channel whose picture carrier is within a megahertz picks the standard (0 elsewhere).
  ULONG index = 0;
  for (const ChannelEntry& e : kChannelTable)
    if ((e.code > code ? e.code - code : code - e.code) <= kMatchCodes) {
      index = e.standard;
      break;
    }
  if (index >= set.blockCount) index = 0;
  dev->familyAStandard = index;
  const Block& block = set.blocks[index];
  int rc = send(dev, {0xA0, 0x00, 0x00, 0x00});
  if (!rc) rc = WriteTunerEntry(dev, block.data(), block.size(), 1);
  if (!rc) rc = send(dev, {0x00, 0x8C});
  if (!rc) rc = send(dev, {0x80, 0x02, 0x00, 0x00});
  if (!rc) rc = send(dev, {0x00, uint8_t(index & 0x0F), uint8_t(code >> 8), uint8_t(code)});
  return rc;
}

}  // namespace pcibda

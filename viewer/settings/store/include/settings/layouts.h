// Binary records the settings keep in the registry, with their exact byte layouts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "psi/blocks.h"

namespace vantra::settings {

#pragma pack(push, 1)
// The main window's last channels: six entries (channel code << 16 | programme number) for
// air analog, air digital, cable analog, cable digital and the two T-DMB kinds; which air and
// cable entry was last digital, the T-DMB kind last used, a spare byte. Little-endian.
struct LastChannelRecord {
  uint32_t entries[6];
  uint8_t air_digital;
  uint8_t cable_digital;
  uint8_t dmb_kind;
  uint8_t spare;
};
static_assert(sizeof(LastChannelRecord) == 28);

// One entry of a guide-channel list: channel number, station name padded with zero bytes.
struct GuideChannelEntry {
  uint16_t channel;
  char name[40];
};
static_assert(sizeof(GuideChannelEntry) == 42);
#pragma pack(pop)

// The engine's audio/video PID mapping table of one signal type: 126 entries of 32 bits.
struct PidMappings {
  uint32_t entries[126];
};
static_assert(sizeof(PidMappings) == 504);

// The virtual-channel block stored per RF channel is the PSI library's block.
using VirtualChannelBlock = psi::VirtualChannelBlock;
static_assert(sizeof(VirtualChannelBlock) == 12252);

}  // namespace vantra::settings

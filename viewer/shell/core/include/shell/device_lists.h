// The guide database's device and channel tables (DeviceList, ChannelList), which the tray and
// the other programs map reservations to devices and channels with. The viewer rebuilds them
// from the engine's devices and the channel table of the main device when its main window is
// first shown and after a scan.
#pragma once

#include <string>
#include <vector>

#include "schedule/database.h"
#include "schedule/recorded.h"
#include "shell/ch_manager.h"
#include "shell/pvr.h"

namespace vantra::shell {

struct DeviceAndChannelRows {
  std::vector<schedule::DeviceRow> devices;
  std::vector<schedule::ChannelRow> channels;
};

// One device row per engine device ("<n>)<model>", its unit number, QAM and external-input
// capabilities, main and sub marks) and one channel row per sub-channel of the main device's
// table: "CH" with the channel's label (its own number, else the short name of its tuning
// code) right-aligned in three places and its name in brackets,
// the tuning code as the channel number, the programme number, ids counting up from 0.
// `signalType`: 0 cable, 1 air, 2 T-DMB.
DeviceAndChannelRows MakeDeviceAndChannelRows(const std::vector<TPvrDevice>& devices, int mainIndex, int pipIndex,
                                              const TChManager& channels, int signalType, int country);

// Rewrites both tables of the schedule database in one transaction; false (with the reason)
// when the database cannot be opened or refuses.
bool WriteDeviceAndChannelLists(const DeviceAndChannelRows& rows, std::string* why);

}  // namespace vantra::shell

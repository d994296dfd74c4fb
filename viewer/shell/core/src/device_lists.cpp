/*
 * Builds the device rows and channel rows for the schedule database, then stores them.
 * MakeDeviceAndChannelRows works purely in memory from the device list and channel table.
 * WriteDeviceAndChannelLists takes its result, opens the database for that one call and turns a
 * standard exception into a false return with its text.
 */
#include "shell/device_lists.h"

#include <cstdio>
#include <exception>

#include "settings/channel_codes.h"

namespace vantra::shell {

namespace {
constexpr const char* kModelName = "VantraHDTV";
constexpr uint32_t kExternalInputBit = 1u << 3, kQamBit = 1u << 16;

const char* SignalText(int signalType) {
  switch (signalType) {
    case 0: return "CATV";
    case 2: return "DMB";
    default: return "AIR";
  }
}
}  // namespace

DeviceAndChannelRows MakeDeviceAndChannelRows(const std::vector<TPvrDevice>& devices, int mainIndex, int pipIndex,
                                              const TChManager& channels, int signalType, int country) {
  DeviceAndChannelRows rows;
  for (size_t j = 0; j < devices.size(); ++j) {
    const TPvrDevice& d = devices[j];
    const int i = static_cast<int>(j);
    schedule::DeviceRow row;
    row.DevId = d.uiNumber;
    row.DevNm = std::to_string(j + 1) + ")" + kModelName;
    row.IsQam = (d.capabilities2 & kQamBit) != 0;
    row.ExternalChannel = (d.capabilities & kExternalInputBit) != 0;
    // When mainIndex and pipIndex name the same device, neither flag is set on its row.
    row.SubDevice = i == pipIndex && i != mainIndex;
    row.MainDevice = i == mainIndex && i != pipIndex;
    rows.devices.push_back(row);
  }
  // Channel rows carry the main device's number, so without a valid main index the result holds
  // devices alone.
  if (mainIndex < 0 || static_cast<size_t>(mainIndex) >= devices.size()) return rows;
  const int32_t devId = devices[static_cast<size_t>(mainIndex)].uiNumber;
  TSubChannel sub;
  // The first channel that cannot be fetched ends the list.
  for (int k = 0; k < channels.GetSubChannelCount() && channels.GetSubChannel(k, sub); ++k) {
    // The channel's own number where it has one, else the short name of its tuning code.
    const std::string label =
        sub.major > 0 ? std::to_string(sub.major) : settings::GetChannelShortName(sub.code, false, country);
    char text[96];
    // The label is right-aligned to three characters, so "7" gives "CH  7"; snprintf cuts longer
    // text to fit the buffer.
    if (sub.name.empty()) std::snprintf(text, sizeof text, "CH%3s", label.c_str());
    else std::snprintf(text, sizeof text, "CH%3s [%s]", label.c_str(), sub.name.c_str());
    schedule::ChannelRow row;
    // Ids run from 0 in list order, taken before the row is added.
    row.ChId = static_cast<int32_t>(rows.channels.size());
    row.DevId = devId;
    row.ChNm = text;
    row.Vir_Ch = sub.code;
    row.Program_Num = sub.programNumber;
    row.Anal_Ch = !settings::IsDigitalChannel(sub.code);
    row.SignalType = SignalText(signalType);
    rows.channels.push_back(row);
  }
  return rows;
}

bool WriteDeviceAndChannelLists(const DeviceAndChannelRows& rows, std::string* why) {
  try {
    schedule::ScheduleDb db;
    schedule::RecordedStore(db).WriteDeviceAndChannelLists(rows.devices, rows.channels);
    return true;
  } catch (const std::exception& e) {
    if (why) *why = e.what();
    return false;
  }
}

}  // namespace vantra::shell

// Finished recordings (RecordedList) and the device and channel tables (DeviceList,
// ChannelList) that the settings rewrite so that other programs map reservations to devices
// and channels.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "schedule/database.h"

namespace vantra::schedule {

struct DeviceRow {
  int32_t DevId = 0;
  std::string DevNm;
  bool MainDevice = false, SubDevice = false, ExternalChannel = false, IsQam = false;
};
struct ChannelRow {
  int32_t ChId = 0, DevId = 0;
  std::string ChNm;
  int32_t Vir_Ch = 0, Program_Num = 0;
  bool Qam_Ch = false, Anal_Ch = false;
  std::string SignalType;  // "CATV", "AIR" or "DMB"
};

class RecordedStore {
 public:
  explicit RecordedStore(ScheduleDb& db) : db_(db) {}

  // Files a finished scheduled recording (a watch reservation files nothing).
  void AddRecordedRow(const TReserveItem& item, TDateTime now);
  void LoadRecordedList();
  void ClearRecordedList() { list_.clear(); }
  const std::vector<TRecordedItem>& list() const { return list_; }
  const std::vector<SkippedRow>& skipped() const { return skipped_; }
  // Rows with the code and exactly the name; the files stay.
  int64_t DeleteRecordedRow(const std::string& code, const std::string& name);
  int64_t UpdateRecordedFileName(const TRecordedItem& entry);
  int64_t UpdateRecordedFileNameOf(const std::string& code, const std::string& name, const std::string& file);

  // Only the six schedule tables; any other name deletes nothing (-1).
  int64_t DeleteAllFrom(std::string_view table);
  void AddDeviceRow(const DeviceRow& row);
  void AddChannelRow(const ChannelRow& row);
  // The settings' rewrite of both tables in one transaction.
  void WriteDeviceAndChannelLists(const std::vector<DeviceRow>& devices, const std::vector<ChannelRow>& channels);
  std::vector<DeviceRow> ReadDeviceList();
  std::vector<ChannelRow> ReadChannelList();
  // The ChId of the last matching row, -1 when none.
  int32_t FindChannelRow(int32_t dev_id, int32_t virtual_channel, int32_t program_number);

 private:
  ScheduleDb& db_;
  std::vector<TRecordedItem> list_;
  std::vector<SkippedRow> skipped_;
};

// Moves a recording to a new name: the file (or list file), and the numbered parts
// base + "000".. + `record_ext` while they exist (a missing 000 does not stop it). True when
// anything moved.
bool RenameRecording(const std::filesystem::path& old_path, const std::filesystem::path& new_path,
                     const std::string& record_ext = ".tp");
// The first line of a text file, "" when it does not exist.
std::string ReadFirstLine(const std::filesystem::path& file);

}  // namespace vantra::schedule

// A fake set of capture devices for the scheduler: device n is id n + 1, tuning fails on the
// devices named in `untunable`, recording on those in `unstartable`, and every call is logged.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "reserve/reserve_rec.h"

namespace vantra::reserve::testing {

namespace sch = vantra::schedule;

// Stands in for real hardware by answering from the public fields, which a test sets before
// running the scheduler. Tests compare log lines as exact text, so their wording and spacing
// matter.
struct FakeDevices : IDeviceHost {
  int count = 2;
  // Both sets hold zero-based indexes, not ids: untunable = {1} fails the device with id 2.
  std::set<int> untunable, unstartable;
  std::vector<std::string> log;
  std::filesystem::path folder;
  sch::TDateTime* now = nullptr;
  int DeviceCount() override { return count; }
  // With count 2, id 2 gives index 1, while ids 0 and 3 give -1.
  int FindDeviceIndex(int32_t dev_id) override { return dev_id >= 1 && dev_id <= count ? dev_id - 1 : -1; }
  std::string GetDeviceModelName(int i) override { return "Board " + std::to_string(i + 1); }
  bool TuneDeviceForRecord(const TReserveItem& item, int i, int channel, int program) override {
    // Logged before the result is decided, so refused attempts show up too.
    log.push_back("tune " + std::to_string(i) + " " + std::to_string(channel) + "/" + std::to_string(program) + " " +
                  item.ReservePgName);
    return !untunable.count(i);
  }
  std::string RecordExtension(int, int, int) override { return ".tp"; }
  std::filesystem::path DeviceRecordPath(int i) override { return folder / ("dev" + std::to_string(i)); }
  bool AutoNamed() override { return false; }
  // No file is created; only the file name is logged, without its folder.
  bool StartDeviceRecording(int i, const std::filesystem::path& p) override {
    log.push_back("start " + std::to_string(i) + " " + p.filename().string());
    return !unstartable.count(i);
  }
  void StopDeviceRecording(int i, bool store, bool last, const std::string& p) override {
    // Gives "stop 0 store News.tp", or "stop 1 store last Film.tp" when last is set.
    log.push_back("stop " + std::to_string(i) + (store ? " store" : " delete") + (last ? " last " : " ") +
                  std::filesystem::path(p).filename().string());
  }
  bool UseStreamingEPG() override { return false; }
  int CountryCode() override { return 82; }
  int StationChannelOfCode(const std::string& code) override { return sch::GetGCodeChannel(code); }
  void TimedMessageBox(const std::string& text, const std::string&, int) override { log.push_back("box " + text); }
};

}  // namespace vantra::reserve::testing

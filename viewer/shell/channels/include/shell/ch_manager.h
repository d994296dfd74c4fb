// The viewer's channel tables: RF channels with their sub-channels (the services of a digital
// multiplex, or the one programme of an analog channel), a flat list of all sub-channels for
// zapping and menus, and a bounded list of channel codes for stepping by RF channel. Filled
// from the engine's virtual-channel blocks, programme-association blocks, the scan and the
// stored stations.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "psi/blocks.h"
#include "settings/settings.h"

namespace vantra::shell {

using psi::VirtualChannelBlock;
using psi::VirtualChannelEntry;

struct TSubChannel {
  std::string name;  // at most 40 bytes
  int32_t major = 0, minor = 0, programNumber = 0;
  int32_t code = 0;  // channel code of its RF channel
  uint8_t serviceType = 0;
  uint16_t scrambled = 0;
  uint8_t modulation = 0;
  uint16_t channelTsid = 0, sourceId = 0, reserved = 0, numElements = 0;
  std::array<uint16_t, 16> streamTypes{}, pids{};
};

struct TRfChannel {
  int32_t code = 0;
  uint32_t tsid = 0;
  std::string name;
  uint8_t flag = 0;  // origin flag of the block it was last built from
  std::vector<std::unique_ptr<TSubChannel>> subs;
};

// The 52-byte stored form of a sub-channel (favourites, station records).
#pragma pack(push, 1)
struct TStationRecord {
  uint16_t major, minor, programNumber, code;
  uint8_t serviceType, modulation;
  uint16_t scrambled;
  char name[40];
};
#pragma pack(pop)
static_assert(sizeof(TStationRecord) == 52);

// Origin flag byte of a block (1: made from the programme association, or by the viewer).
inline uint8_t& OriginFlag(VirtualChannelBlock& b) { return b.unused[0]; }
inline uint8_t OriginFlag(const VirtualChannelBlock& b) { return b.unused[0]; }

bool IsTvService(int type);
bool IsRadioService(int type);
bool IsDataService(int type);

class TChManager {
 public:
  static constexpr size_t kMaxCodes = 256;

  bool SortOnChange = false;
  uint8_t ListMode = 0;  // 1, 2, 4: sort kind after changes; 3: the user's own order
  int Country = 82;      // channel plan of the labels

  void Clear();
  void ClearSubChannels(int32_t code);
  void SetRfChannel(int32_t code, const VirtualChannelBlock& block);
  bool MergeVirtualChannels(int32_t code, const VirtualChannelBlock& block);
  // From the 260-byte programme-information block (file and tape sources).
  void SetRfChannelFromPat(int32_t code, std::span<const uint8_t> block);
  void AddSubChannel(TSubChannel& sub);
  static void StationToSubChannel(const settings::TTunedStation& station, TSubChannel& out, int country);
  static void StationRecordToSubChannel(const TStationRecord& r, TSubChannel& out);
  static void SubChannelToStationRecord(const TSubChannel& s, TStationRecord& out);
  static void EntryToSubChannel(const VirtualChannelEntry& e, TSubChannel& out);
  static void SubChannelToEntry(const TSubChannel& s, VirtualChannelEntry& out);
  static bool IsChannelTableComplete(const VirtualChannelBlock& b);

  void DeleteSubChannel(int32_t code, int index);
  void DeleteSubChannelAt(int index);
  void MoveSubChannel(int from, int to);
  void AssignTo(TChManager& other) const;
  void CopyRfChannelFrom(int32_t code, const TChManager& other);
  void Sort(int kind);

  int GetRfChannelCount() const { return static_cast<int>(rf_.size()); }
  int GetSubChannelCount() const;
  int GetRfSubChannelCount(int32_t code) const;
  bool GetSubChannel(int index, TSubChannel& out) const;
  bool GetSortedSubChannel(int index, int kind, TSubChannel& out);
  bool GetRfSubChannel(int32_t code, int index, TSubChannel& out) const;
  bool FindSubChannel(int32_t code, int32_t program, TSubChannel& out) const;
  int IndexOfRfChannel(int32_t code) const;
  int IndexOfSubChannel(int32_t code, int32_t program) const;
  int IndexOfRfByTsid(uint32_t tsid) const;
  int IndexOfRfByMajor(int32_t major, int32_t program) const;
  bool GetVirtualChannelInfo(int32_t code, VirtualChannelBlock& out) const;
  bool GetRfStationRecords(int32_t code, std::vector<TStationRecord>& out) const;
  void SetChannelCodeList(std::span<const settings::TTunedStation> stations);
  bool NextChannelCode(bool backward, bool sameKind, int32_t& code) const;
  bool NextSubChannel(bool backward, int32_t code, int32_t program, TSubChannel& out);
  bool ContainsSubChannel(const TSubChannel& s) const;
  bool Major2RfChannel(int32_t major, int32_t program, int32_t& code) const;
  bool RfChannel2Major(int32_t code, int32_t& major) const;
  bool FindRfByMajor(int32_t& code, int32_t major) const;
  int32_t GetMinorNumber(int32_t code, int32_t program) const;
  int GetModulation(int32_t code, int32_t program) const;
  bool IsRadioSubChannel(int32_t code, int32_t program) const;
  std::string GetSubChannelName(int32_t code, int32_t program) const;
  std::span<const int32_t> Codes() const { return {codes_.data(), codeCount_}; }
  const TRfChannel* RfChannelAt(int i) const { return i >= 0 && i < GetRfChannelCount() ? rf_[i].get() : nullptr; }

 private:
  TRfChannel* FindRf(int32_t code) const;
  TSubChannel* SubAt(int index) const;
  void RemoveFromFlat(const TSubChannel* s);
  void DisposeSubs(TRfChannel& rf);
  TSubChannel& Append(TRfChannel& rf);
  const TSubChannel* FindSub(int32_t code, int32_t program) const;

  std::recursive_mutex lock_;
  std::vector<std::unique_ptr<TRfChannel>> rf_;
  std::vector<TSubChannel*> flat_;
  std::array<int32_t, kMaxCodes> codes_{};
  size_t codeCount_ = 0;
};

// The settings store's view of the main window's tables: one TChManager per tuning space.
class TChannelTables : public settings::IChannelTables {
 public:
  explicit TChannelTables(int country = 82) : country_(country) {}
  TChManager& Space(int space) { return tables_[static_cast<size_t>(space) % tables_.size()]; }
  bool GetVirtualChannelInfo(int space, int32_t code, VirtualChannelBlock& block) override {
    return Space(space).GetVirtualChannelInfo(code, block);
  }
  void SetRfChannel(int space, int32_t code, const VirtualChannelBlock& block) override {
    Space(space).SetRfChannel(code, block);
  }
  void AddAnalogStation(int space, const settings::TTunedStation& station) override {
    TSubChannel s;
    TChManager::StationToSubChannel(station, s, country_);
    Space(space).AddSubChannel(s);
  }

 private:
  int country_;
  std::array<TChManager, 3> tables_;
};

}  // namespace vantra::shell

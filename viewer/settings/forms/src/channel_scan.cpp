/*
 * Runs a channel scan and keeps its results in step in three places: the tune space's stations,
 * the main channel table and the rows of the channel list. StartAutoScan saves and empties them,
 * HandleScanEvent passes each engine event to OnScanChannelChanged or OnEndOfScanChannels, and
 * TakeDigital or TakeAnalog stores a hit. A scan of both kinds makes a digital pass and then an
 * analog one. StopAutoScan either keeps the result or, when aborted, puts back the copies of
 * TakeCopies, which must therefore have run before the scan. Manual edits of single channels go
 * through the same three places.
 */
#include "optionform/channel_scan.h"
#include "optionform/tune_spaces.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "settings/channel_codes.h"
#include "settings/shared_values.h"

namespace vantra::optionform {

using settings::SafeStrToInt;
using settings::TTunedStation;

namespace {

constexpr uint32_t kEntryLimit = 100;  // entries a block can hold, whatever its count says

// Reads at most 40 characters, so a name that fills its field without a terminator does not run on
// into the next one.
std::string Name40(const char* p) { return std::string(p, strnlen(p, 40)); }

bool DigitalCode(int32_t code) { return settings::IsDigitalChannel(code); }

// ChannelToRf changes its argument in place; taking the code by value leaves the caller's code as
// it was.
int32_t RfOf(int32_t code) {
  settings::ChannelToRf(code);
  return code;
}

// Analog stations take slots 1..136 and digital ones 137..272, so one RF can hold both: RF 7 is
// slot 7 or 143. An RF outside 1..136 gives -1, which ClearStation ignores and the other callers
// test for.
int StationSlot(int32_t code) {
  const int32_t rf = RfOf(code);
  if (rf < 1 || rf > 136) return -1;
  return DigitalCode(code) ? 136 + rf : rf;
}

}  // namespace

// The chosen device's own capability bits win. If the device index is not in the list, the
// engine's general flags decide, and the fields that only the device record supplies keep their
// defaults.
Capabilities ReadCapabilities(shell::TPvr& pvr, int mainDevice, const settings::Settings& s) {
  Capabilities c;
  c.hwEncoder = pvr.HasRec(shell::cap1HwEncoder);
  c.swEncoder = pvr.HasRec(shell::cap1SwEncoder);
  c.divx = pvr.HasRec(shell::cap1Divx);
  c.timeShift = pvr.HasRec(shell::cap1TimeShift);
  c.audioMixer = pvr.HasPlay(shell::cap2AudioMixer);
  c.guideService = pvr.HasPlay(shell::cap2VivazEpg);
  c.autoTune = pvr.HasPlay(shell::cap2AutoTune);
  c.tunerExists = pvr.TunerExists();
  const auto devices = shell::ReadDeviceList(pvr.DevicePtr());
  if (mainDevice >= 0 && static_cast<size_t>(mainDevice) < devices.size()) {
    const shell::TPvrDevice& d = devices[static_cast<size_t>(mainDevice)];
    const uint32_t w = d.capabilities;
    c.digitalTuner = w >> 1 & 1;
    c.analogTuner = (w >> 2 & 1) && d.productId != 10449;
    c.externalInputs = w >> 3 & 1;
    c.has88x = w >> 18 & 1;
    c.strong256Qam = w >> 26 & 1;
    c.cablelessAudioOff = w >> 29 & 1;
    c.dmbTuner = w >> 30 & 1;
    c.productId = d.productId;
  } else {
    c.digitalTuner = pvr.HasPlay(shell::cap2DtvTuner);
    c.analogTuner = pvr.HasPlay(shell::cap2AtvTuner);
    c.dmbTuner = pvr.HasPlay2(shell::cap2TDmb);
  }
  // Copied only when four bytes are really there; a shorter answer leaves extCaps at its default.
  if (const auto ext = pvr.Oska2DeviceCapabilitesExt(); ext.size() >= 4) std::memcpy(&c.extCaps, ext.data(), 4);
  c.isDvb = s.IsDvb;
  // Needs isDvb from the line above, since QAM is offered only outside DVB.
  c.supportQam = pvr.HasPlay(shell::cap2QAM) && !c.isDvb;
  return c;
}

const char* ModulationText(int m) {
  static const char* const kTexts[] = {"NONE", "ANALOG", "64Q", "256Q", "8VSB", "16VSB", "ALL"};
  return m >= 0 && m < 7 ? kTexts[m] : "NONE";
}

// Digital rows come before analog ones. Outside DVB digital rows then go by the group in sub[8]
// and the major number in sub[5], compared as numbers so that 9 comes before 10. What is still
// equal goes by channel code, and rows of one code count as equal.
bool RowBefore(const ChannelRow& a, const ChannelRow& b, bool dvb) {
  const int32_t ca = a.Code(), cb = b.Code();
  const bool da = DigitalCode(ca), db = DigitalCode(cb);
  if (da != db) return da;
  if (da && !dvb) {
    const int ma = SafeStrToInt(a.sub[8]), mb = SafeStrToInt(b.sub[8]);
    if (ma != mb) return ma < mb;
    const int ja = SafeStrToInt(a.sub[5]), jb = SafeStrToInt(b.sub[5]);
    if (ja != jb) return ja < jb;
  }
  return ca < cb;
}

TChannelScan::TChannelScan(shell::TPvr& pvr, settings::Settings& s, shell::TChannelTables& tables,
                           shell::TChManager& main, ScanHost host)
    : pvr_(pvr), s_(s), tables_(tables), main_(main), host_(std::move(host)) {
  // One digit for each slot; 4 reads as 8VSB in ModulationText.
  LastScanModulation = std::string(kSlots, '4');
}

// The main table goes into its stored table first, so that the copies hold its latest edits. They
// are the state that RestoreCopies and an aborted scan return to.
void TChannelScan::TakeCopies() {
  main_.AssignTo(tables_.Space(SignalType));
  for (int i = 0; i < 3; ++i) tables_.Space(i).AssignTo(storedCopy_[static_cast<size_t>(i)]);
  spacesCopy_ = s_.TuneSpaces;
  rowsCopy_ = rows_;
  ChListChanged = false;
}

void TChannelScan::RestoreCopies() {
  s_.TuneSpaces = spacesCopy_;
  for (int i = 0; i < 3; ++i) storedCopy_[static_cast<size_t>(i)].AssignTo(tables_.Space(i));
  // Comes after the stored tables are back, because the main table is filled from one of them.
  tables_.Space(SignalType).AssignTo(main_);
  main_.ListMode = 4;
  main_.SortOnChange = true;
  main_.Sort(4);
  rows_ = rowsCopy_;
  Changed();
}

void TChannelScan::StartAutoScan() {
  if (scanningNow_) return;
  // 1. The modulation string and the main table, kept in the stored table and emptied.
  scanModulation_ = SignalType == SettingsSpaceOfMain() ? LastScanModulation : std::string(kSlots, '4');
  // Later writes index the string by slot up to the digital end, so a shorter string is padded
  // here.
  scanModulation_.resize(kSlots, '4');
  main_.AssignTo(tables_.Space(SignalType));
  main_.AssignTo(before_);
  main_.Clear();
  // 2.-3.
  scanFlag_ = true;
  // One mark for each slot: '0' not found, '1' analog, 'D' digital. KeepPrevious reads scanSlots_
  // to see what the scan did not find again.
  scanSlots_.assign(kSlots, '0');
  prevSlots_.assign(kSlots, '0');
  rowsBefore_ = rows_;
  for (const auto& r : rows_) {
    const int slot = StationSlot(r.Code());
    if (slot > 0) prevSlots_[static_cast<size_t>(slot - 1)] = DigitalCode(r.Code()) ? 'D' : '1';
  }
  rows_.clear();
  // 4. What the engine looks for.
  pvr_.SetScanModulations(Air() ? shell::vchmod8Vsb : shell::vchmodAll);
  EncryptedPrograms = ReadProgramFilter();
  ProgramFilterRead = true;
  // 5. The digital pass first where there is one.
  digitalPass_ = (Caps.digitalTuner || Caps.dmbTuner) && ScanType != scanAnalog;
  // 6.-7.
  found_ = false;
  scanningNow_ = true;
  scanDone_ = false;
  channelText_.clear();
  progress_ = 0;
  s_.ints["AirSignal"] = SignalType;
  // Has to be taken before the stations are cleared below; KeepPrevious brings stations back from
  // this copy.
  stationsBefore_ = Space().Stations;
  if (host_.startChannelScan) host_.startChannelScan(digitalPass_, SignalType);
  // 8. The band the engine scans.
  settings::TTuneSpace& ts = Space();
  ts.MinChannel = pvr_.MinChannel();
  ts.MaxChannel = pvr_.MaxChannel();
  // The clamp keeps a negative or huge maximum from the engine from turning into a huge
  // allocation.
  strengths_.assign(static_cast<size_t>(std::clamp(ts.MaxChannel, 0, 1000)), 0);
  // 9. The stations of the kinds scanned (a digital-only device clears both).
  const bool clearAnalog = ScanType != scanDigital || Caps.DigitalOnly();
  const bool clearDigital = ScanType != scanAnalog || Caps.DigitalOnly();
  for (int slot = 1; slot <= 136; ++slot) {
    if (clearAnalog) ClearStation(slot);
    if (clearDigital) ClearStation(136 + slot);
  }
  Changed();
}

// A missing setting counts as air, and a value outside 0..2 is pulled to the nearest tune space.
int TChannelScan::SettingsSpaceOfMain() const {
  auto it = s_.ints.find("AirSignal");
  return it == s_.ints.end() ? settings::kAir : std::clamp(it->second, 0, 2);
}

void TChannelScan::ClearStation(int slot) {
  if (slot < 1 || slot >= settings::kStationSlots) return;
  Space().Stations[static_cast<size_t>(slot)] = TTunedStation{};
}

void TChannelScan::HandleScanEvent() {
  // Events that arrive after the scan has stopped are dropped, so they cannot write into tables
  // that were just restored.
  if (!pvr_.IsAlive() || !scanningNow_) return;
  if (pvr_.ScanEventCode() == shell::kScanChannelTried) OnScanChannelChanged();
  else if (pvr_.ScanEventCode() == shell::kScanFinished) OnEndOfScanChannels();
}

void TChannelScan::OnScanChannelChanged() {
  const int32_t ch = pvr_.CurrentScanningChannel();
  const bool locked = pvr_.IsChannelLocked();
  const int32_t minCh = pvr_.MinChannel(), maxCh = pvr_.MaxChannel();
  strength_ = 0;
  if (digitalPass_ && locked) {
    strength_ = pvr_.ScanSignalStrength();
    // Channel 14 has its strength at index 13; TakeDigital uses the same formula when it compares
    // two channels.
    const int32_t i = ch % 1000 - 1;
    if (i >= 0 && static_cast<size_t>(i) < strengths_.size()) strengths_[static_cast<size_t>(i)] =
        static_cast<uint16_t>(std::clamp(strength_, 0, 0xFFFF));
  }
  scanFlag_ = true;
  // With a band of 2..69, channel 35 gives 33 * 100 / 67 + 1 = 50. The last channel would give
  // 101, hence the clamp, and a band without width counts as complete instead of dividing by zero.
  progress_ = maxCh > minCh ? std::clamp((ch - minCh) * 100 / (maxCh - minCh) + 1, 0, 100) : 100;
  channelText_ = digitalPass_ ? "D" + settings::RfChannelToLabel(ch, s_.CountryCode)
                              : settings::AnalogChannelToLabel(ch, s_.CountryCode);
  // The range 1..136 is what keeps the slot indexes in TakeDigital and TakeAnalog inside their
  // arrays.
  if (ch >= minCh && ch <= maxCh && ch - minCh < 137 && ch >= 1 && ch <= 136 && locked) {
    found_ = true;
    if (digitalPass_) {
      VirtualChannelBlock b;
      pvr_.GetScannedChannelInfo(b);
      TakeDigital(ch, b, std::to_string(ch));
    } else if (!Caps.DigitalOnly()) {
      TakeAnalog(ch);
    }
  }
  Changed();
}

void TChannelScan::TakeDigital(int32_t ch, VirtualChannelBlock& b, const std::string& defaultStation) {
  char digit[8];
  // The modulation string has one character for each slot, so only the first digit of the number
  // is kept, and the entries get that same digit as their modulation.
  std::snprintf(digit, sizeof digit, "%d", static_cast<int>(pvr_.DtvModulation()) & 0x7F);
  scanModulation_[static_cast<size_t>(136 + ch - 1)] = digit[0];
  const uint8_t modulation = static_cast<uint8_t>(digit[0] - '0');
  main_.ListMode = 4;
  main_.SortOnChange = true;
  // Outside data: never more entries than the block holds, names always terminated.
  b.count = std::min<uint32_t>(b.count, kEntryLimit);
  b.network_name[sizeof b.network_name - 1] = 0;
  for (uint32_t i = 0; i < b.count; ++i) b.entries[i].name[sizeof b.entries[i].name - 1] = 0;
  std::string station = defaultStation;
  int32_t number = ch;
  // A locked channel without a programme list still gets one entry made up from its RF, so that it
  // can be listed and tuned. Its service type must be neither 0 nor 16, because AddScannedChannel
  // leaves those out.
  if (b.count < 1) {
    std::memset(&b.entries[0], 0, sizeof b.entries[0]);
    const std::string name = "D" + settings::RfChannelToLabel(ch, s_.CountryCode);
    std::snprintf(b.entries[0].name, sizeof b.entries[0].name, "%s", name.c_str());
    std::snprintf(b.network_name, sizeof b.network_name, "%s", name.c_str());
    b.entries[0].major = static_cast<uint16_t>(ch);
    b.entries[0].minor = 1;
    b.entries[0].program_number = 1;
    b.entries[0].service_type = Caps.isDvb ? 17 : 2;
    b.entries[0].modulation = modulation;
    b.count = 1;
  } else {
    // The modulation the tuner reports replaces whatever the block carried, since the row's text
    // and sort group are made from it.
    for (uint32_t i = 0; i < b.count; ++i) b.entries[i].modulation = modulation;
    const int major = b.entries[0].major;
    if (major != 0) {
      char t[16];
      // The precision pads to two digits: major 7 becomes D07.
      std::snprintf(t, sizeof t, "D%.02d", major);
      channelText_ = t;
      number = major;
    }
    station = Name40(b.network_name);
  }
  const size_t slot = static_cast<size_t>(136 + ch);
  scanSlots_[slot - 1] = 'D';
  prevSlots_[slot - 1] = 'D';
  int32_t code = ch;
  if (Air()) settings::ToDigitalChannel(code);
  else settings::ToDigitalCatvChannel(code);
  // One RF per major under DVB: the stronger signal wins. Services without a logical channel
  // number (major 0) share no number, so they never displace each other.
  if (host_.dvbCapability && host_.dvbCapability() && b.entries[0].major != 0) {
    int32_t other = 0;
    if (main_.FindRfByMajor(other, b.entries[0].major) && other != code) {
      const auto strengthOf = [&](int32_t c) {
        const int32_t i = RfOf(c) % 1000 - 1;
        return i >= 0 && static_cast<size_t>(i) < strengths_.size() ? strengths_[static_cast<size_t>(i)] : 0;
      };
      // On equal strength the channel already stored stays. The newcomer then leaves without a
      // station, a table entry or a row; otherwise the older channel is removed from all three
      // before the new one goes in.
      if (strengthOf(other) >= strengthOf(code)) return;
      RemoveRfChannel(other);
    }
  }
  Space().Stations[slot] = TTunedStation{code, number, station, false, true};
  main_.SetRfChannel(code, b);
  AddScannedChannel(b, code, nullptr, Air(), true);
}

void TChannelScan::TakeAnalog(int32_t ch) {
  std::string name = settings::AnalogChannelToLabel(ch, s_.CountryCode);
  // An empty label stays empty here, and AddScannedChannel then builds the row's name from the RF
  // number.
  if (!name.empty()) name += Air() ? " - AIR" : " - CATV";
  main_.ListMode = 4;
  main_.SortOnChange = true;
  scanSlots_[static_cast<size_t>(ch - 1)] = '1';
  prevSlots_[static_cast<size_t>(ch - 1)] = '1';
  // Cable channels are coded 2000 higher: channel 5 is 5 on air and 2005 on cable.
  const int32_t code = Air() ? ch : ch + 2000;
  TTunedStation st{code, ch, name, !DigitalCode(code), DigitalCode(code)};
  Space().Stations[static_cast<size_t>(ch)] = st;
  shell::TSubChannel sub;
  shell::TChManager::StationToSubChannel(st, sub, s_.CountryCode);
  main_.AddSubChannel(sub);
  VirtualChannelBlock none{};
  AddScannedChannel(none, code, &name, Air(), false);
}

void TChannelScan::OnEndOfScanChannels() {
  // The second pass belongs to the same scan: scanningNow_ stays set and what the digital pass
  // found is kept.
  if (digitalPass_ && ScanType == scanBoth && Caps.analogTuner) {
    digitalPass_ = false;
    if (host_.startChannelScan) host_.startChannelScan(false, SignalType);
  } else {
    StopAutoScan(false, false);
    // StopAutoScan has just set the flag; it is cleared again because this scan ended by itself.
    scanDone_ = false;
    if (host_.liveTv) host_.liveTv();
    // A scan of one kind gets back the earlier stations of the other kind: 1 stands for analog, 2
    // for digital.
    if (ScanType == scanDigital) KeepPrevious(1);
    else if (ScanType == scanAnalog) KeepPrevious(2);
  }
  settings::shared::SetChannelScanMax(pvr_.MaxChannel());
  Changed();
}

// Does nothing when no scan runs, so a second call is harmless. An abort returns the tune spaces,
// the rows and the stored tables to the copies of TakeCopies; a normal end records the signal type
// and the modulation string.
void TChannelScan::StopAutoScan(bool keepPrevious, bool aborted) {
  if (!scanningNow_) return;
  if (aborted) {
    before_.AssignTo(main_);
    scanFlag_ = false;
  }
  pvr_.SetScanNow(false);
  scanningNow_ = false;
  digitalPass_ = false;
  if (aborted) {
    s_.TuneSpaces = spacesCopy_;
    rows_ = rowsCopy_;
    for (int i = 0; i < 3; ++i) storedCopy_[static_cast<size_t>(i)].AssignTo(tables_.Space(i));
    // The main table is refilled only after the stored tables are restored; before that it would
    // take over the scan's state.
    tables_.Space(SignalType).AssignTo(main_);
  } else {
    s_.ints["AirSignal"] = SignalType;
    s_.ints["ChannelScanned"] = 1;
    LastScanModulation = scanModulation_;
    Space().Modulation = scanModulation_;
    if (keepPrevious) KeepPrevious(3);
    char text[64];
    std::snprintf(text, sizeof text, "Number of scanned channels is %d.", static_cast<int>(rows_.size()));
    if (host_.timedMessage) host_.timedMessage(text, "VantraHDTV Configuration");
  }
  scanDone_ = true;
  if (host_.ended) host_.ended(aborted, static_cast<int>(rows_.size()));
  Changed();
}

// Brings back stations from before the scan that were not found again. kinds is a bit set, so 3
// means analog and digital.
void TChannelScan::KeepPrevious(int kinds) {
  for (int slot = 1; slot <= kSlots; ++slot) {
    const bool digital = slot > 136;
    if (!(kinds & (digital ? 2 : 1))) continue;
    const TTunedStation& was = stationsBefore_[static_cast<size_t>(slot)];
    if (!(was.analog || was.digital)) continue;
    if (scanSlots_[static_cast<size_t>(slot - 1)] != '0') continue;  // found again
    Space().Stations[static_cast<size_t>(slot)] = was;
    // Copies a channel's programmes only if the main table has none for it and the earlier table
    // knows it, so nothing is doubled or replaced.
    if (!main_.GetRfSubChannelCount(was.code) && before_.IndexOfRfChannel(was.code) >= 0)
      main_.CopyRfChannelFrom(was.code, before_);
    for (const auto& r : rowsBefore_)
      if (r.Code() == was.code && std::find(rows_.begin(), rows_.end(), r) == rows_.end()) rows_.push_back(r);
  }
  // The rows were appended at the end, so one sort after the loop restores the order.
  SortRows();
}

// Adds the list rows of one channel: one for each programme of a digital block, or a single row
// with programme 0 for an analog channel. The rows are sorted again on every call, so a row index
// held from before may point to another channel afterwards.
void TChannelScan::AddScannedChannel(const VirtualChannelBlock& b, int32_t code, const std::string* name, bool air,
                                     bool digital) {
  const bool dvbDevice = host_.dvbCapability && host_.dvbCapability();
  if (digital) {
    const uint32_t count = std::min<uint32_t>(b.count, kEntryLimit);
    for (uint32_t i = 0; i < count; ++i) {
      const auto& e = b.entries[i];
      if (e.service_type == 0 || e.service_type == 16) continue;
      // Removes the row of the same code and programme first, so adding a channel twice replaces
      // its row.
      DeleteRow(code, e.program_number);
      ChannelRow r;
      r.sub[0] = "D" + std::to_string(e.major);
      // Decides between the forms D7-1 and D7 for major 7, minor 1.
      const bool minorShown = (air && (!Caps.isDvb || s_.CountryCode == 49)) ||
                              (!dvbDevice && !air && e.modulation == shell::vchmod8Vsb);
      if (minorShown) r.sub[0] += "-" + std::to_string(e.minor);
      r.sub[1] = Name40(e.name);
      r.sub[2] = e.access_controlled ? "Encrypt" : "";
      if (DmbMode()) {
        r.sub[3] = shell::IsRadioService(e.service_type) ? "RADIO" : e.service_type == 4 ? "DATA" : "TV";
      } else {
        r.sub[3] = Caps.isDvb ? "COFDM" : ModulationText(e.modulation);
      }
      r.sub[4] = settings::RfChannelToLabel(RfOf(code), s_.CountryCode);
      r.sub[5] = std::to_string(e.major);
      r.sub[6] = std::to_string(code);
      r.sub[7] = std::to_string(e.program_number);
      // This is the sort group RowBefore compares first outside DVB: 8VSB before QAM, all else
      // last.
      r.sub[8] = (e.modulation == shell::vchmod64QAM || e.modulation == shell::vchmod256QAM) ? "1"
                 : e.modulation == shell::vchmod8Vsb                                        ? "0"
                                                                                             : "9";
      rows_.push_back(std::move(r));
    }
  } else {
    DeleteRow(code, 0);
    const int32_t rf = RfOf(code);
    ChannelRow r;
    r.sub[0] = settings::AnalogChannelToLabel(rf, s_.CountryCode);
    r.sub[1] = name && !name->empty() ? *name : std::to_string(rf) + (air ? " - AIR" : " - CATV");
    r.sub[3] = "ANALOG";
    r.sub[4] = r.sub[0];
    r.sub[5] = std::to_string(rf);
    r.sub[6] = std::to_string(code);
    r.sub[7] = "0";
    r.sub[8] = "0";
    rows_.push_back(std::move(r));
  }
  SortRows();
  ChListChanged = true;
}

// Before the window's first showing the rows are not listed yet: the stored ones first, so
// that an edit adds to them instead of standing alone.
void TChannelScan::ListRowsOnce() {
  if (!rows_.empty()) return;
  // Listing goes through AddScannedChannel, which marks the list as changed. Showing stored rows
  // is not an edit, so the flag gets its earlier value back.
  const bool changed = ChListChanged;
  ListTuneSpaceRows(SignalType);
  ChListChanged = changed;
}

bool TChannelScan::InsertAnalogChannel(int32_t code) {
  const int slot = StationSlot(code);
  if (DigitalCode(code) || slot < 1) return false;
  // Must come before the new row is added; once the list is no longer empty, the stored rows would
  // not be loaded any more.
  ListRowsOnce();
  const int32_t rf = RfOf(code);
  const std::string name = std::to_string(rf) + (Air() ? " - AIR" : " - CATV");
  const TTunedStation st{code, rf, name, true, false};
  Space().Stations[static_cast<size_t>(slot)] = st;
  VirtualChannelBlock none{};
  AddScannedChannel(none, code, &name, Air(), false);
  // Once in the main table, however often the key is pressed.
  main_.ClearSubChannels(code);
  shell::TSubChannel sub;
  shell::TChManager::StationToSubChannel(st, sub, s_.CountryCode);
  // 1 reads as ANALOG in ModulationText.
  sub.modulation = 1;
  main_.AddSubChannel(sub);
  main_.Sort(4);
  return true;
}

bool TChannelScan::DeleteAnalogChannel(int32_t code, int32_t program) {
  if (DigitalCode(code) || StationSlot(code) < 1) return false;
  ListRowsOnce();
  // The programme's row, else the channel's first; none listed: the channel's station and
  // first sub-channel go all the same.
  int row = -1;
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].Code() == code && (row < 0 || rows_[i].Program() == program)) row = static_cast<int>(i);
  // The row deletion also takes care of the station and the table entry, so nothing else is left
  // to do.
  if (row >= 0) return DeleteSelectedChannelRow(row);
  main_.DeleteSubChannel(code, 0);
  ClearStation(StationSlot(code));
  ChListChanged = true;
  return true;
}

void TChannelScan::SortRows() {
  const bool dvb = host_.dvbCapability && host_.dvbCapability();
  // The stable sort keeps rows that compare equal, such as programmes of one DVB channel, in the
  // order they were added.
  std::stable_sort(rows_.begin(), rows_.end(), [dvb](const ChannelRow& a, const ChannelRow& b) {
    return RowBefore(a, b, dvb);
  });
}

void TChannelScan::DeleteRow(int32_t code, int32_t program) {
  std::erase_if(rows_, [&](const ChannelRow& r) { return r.Code() == code && r.Program() == program; });
}

// Takes a channel out of all three places. Marking the list as changed and notifying the host are
// left to the caller.
void TChannelScan::RemoveRfChannel(int32_t code) {
  std::erase_if(rows_, [&](const ChannelRow& r) { return r.Code() == code; });
  main_.ClearSubChannels(code);
  ClearStation(StationSlot(code));
}

void TChannelScan::ShowTuneSpaceChannels(int signalType) {
  main_.Clear();
  // The main table has to be loaded before the rows, because ListTuneSpaceRows reads the
  // programmes from it. Its earlier content is dropped, so edits must have been stored by then.
  tables_.Space(signalType).AssignTo(main_);
  ListTuneSpaceRows(signalType);
  main_.ListMode = 4;
  main_.Sort(4);
  main_.SortOnChange = true;
  Changed();
}

void TChannelScan::ListTuneSpaceRows(int signalType) {
  rows_.clear();
  const settings::TTuneSpace& ts = s_.TuneSpaces[static_cast<size_t>(std::clamp(signalType, 0, 2))];
  const bool air = signalType != settings::kCatv;
  // With at most 136 channels the digital loop ends at 272, the last station slot.
  const int maxCh = std::clamp(ts.MaxChannel, 0, 136);
  for (int i = 1; i <= maxCh; ++i) {
    const TTunedStation& st = ts.Stations[static_cast<size_t>(i)];
    if (!(st.analog || st.digital)) continue;
    VirtualChannelBlock b{};
    // The result does not matter here, since an analog row needs only the code and the station's
    // name. In the digital loop a station without programmes in the main table gets no row.
    main_.GetVirtualChannelInfo(st.code, b);
    AddScannedChannel(b, st.code, &st.name, air, false);
  }
  for (int i = 137; i <= 136 + maxCh; ++i) {
    const TTunedStation& st = ts.Stations[static_cast<size_t>(i)];
    if (!(st.analog || st.digital)) continue;
    VirtualChannelBlock b{};
    if (main_.GetVirtualChannelInfo(st.code, b)) AddScannedChannel(b, st.code, nullptr, air, true);
  }
}

// Changes only the two shown texts. The sort group, the station and the main table keep their
// values, and the row keeps its place.
bool TChannelScan::SetSelectedChannelRow(int row, int modulation, const std::string& name) {
  if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return false;
  rows_[static_cast<size_t>(row)].sub[3] = ModulationText(modulation);
  rows_[static_cast<size_t>(row)].sub[1] = name;
  ChListChanged = true;
  Changed();
  return true;
}

bool TChannelScan::DeleteSelectedChannelRow(int row) {
  if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return false;
  // Code and programme are read before the row is erased, as the steps in between still need them.
  const int32_t code = rows_[static_cast<size_t>(row)].Code();
  const int32_t program = rows_[static_cast<size_t>(row)].Program();
  const auto sameCode = std::count_if(rows_.begin(), rows_.end(), [&](const ChannelRow& r) { return r.Code() == code; });
  // The station goes only with the channel's last row. While other programmes of the channel are
  // listed, only this one leaves the main table.
  if (sameCode < 2) {
    main_.DeleteSubChannel(code, 0);
    ClearStation(StationSlot(code));
  } else if (const int i = main_.IndexOfSubChannel(code, program); i >= 0) {
    main_.DeleteSubChannelAt(i);
  }
  rows_.erase(rows_.begin() + row);
  ChListChanged = true;
  Changed();
  return true;
}

}  // namespace vantra::optionform

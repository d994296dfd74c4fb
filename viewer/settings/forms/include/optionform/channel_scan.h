// The channel scan of the settings window's Channel page: the scan buttons' start and stop,
// each channel the engine reports (strength, virtual channels, names, modulation marks,
// duplicate majors), the rows of the channel list, the copies taken at showing that Cancel and
// Abort go back to, and the rows' editing operations. Plain class over the engine binding and
// the channel tables; the dialog only shows its rows and state.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "settings/channel_codes.h"
#include "settings/settings.h"
#include "shell/ch_manager.h"
#include "shell/pvr.h"

namespace vantra::optionform {

using shell::VirtualChannelBlock;

// What the settings window knows of the main device (taken from the engine at start and at
// every start-up pass).
struct Capabilities {
  bool hwEncoder = false, swEncoder = false, divx = false, timeShift = false, audioMixer = false;
  bool digitalTuner = false, analogTuner = false, externalInputs = false, dmbTuner = false;
  bool has88x = false, strong256Qam = false, cablelessAudioOff = false;
  bool isDvb = false, supportQam = false, autoTune = false, tunerExists = false, guideService = false;
  int32_t productId = 0;
  uint32_t extCaps = 0;  // the engine's extended device capability word
  bool HasAtvOnly() const { return analogTuner && !digitalTuner; }
  bool DigitalOnly() const { return (digitalTuner || dmbTuner) && !analogTuner; }
  bool DmbOnly() const { return dmbTuner && !digitalTuner; }
  bool IsMaster() const { return dmbTuner && digitalTuner; }
};
// The main device's capabilities: its entry of the engine's device list (none listed: the
// engine's play capabilities), the engine's recording capabilities and the country's DVB flag.
Capabilities ReadCapabilities(shell::TPvr& pvr, int mainDevice, const settings::Settings& s);

// The broadcast kinds a scan covers (the Broadcast type choice).
enum TScanType { scanAnalog = 0, scanDigital = 1, scanBoth = 2 };

// One row of the channel list: nine texts (INDEX/CH, STATION, ENCRYPT, TYPE, RF, Logical,
// channel code, PROGNUM, MODUL).
struct ChannelRow {
  std::array<std::string, 9> sub;
  int32_t Code() const { return settings::SafeStrToInt(sub[6]); }
  int32_t Program() const { return settings::SafeStrToInt(sub[7]); }
  bool operator==(const ChannelRow&) const = default;
};
// The list's order: digital rows first; two digital rows on a non-DVB device by their
// modulation mark, then major number; everything else by channel code.
bool RowBefore(const ChannelRow& a, const ChannelRow& b, bool dvb);

// Modulation texts by TDtvModulation.
const char* ModulationText(int modulation);

// What the scan needs of the main window.
struct ScanHost {
  // Prepares the engine and starts a scan pass (digital or analog) on the signal type.
  std::function<void(bool digitalPass, int signalType)> startChannelScan;
  // Back to live viewing after a scan.
  std::function<void()> liveTv;
  // The self-closing information box (10 s) at the end of a scan.
  std::function<void(const std::string& text, const std::string& caption)> timedMessage;
  // Whether the main window runs a DVB device.
  std::function<bool()> dvbCapability;
  // The state changed (rows, progress, pass): the dialog refreshes what it shows.
  std::function<void()> changed;
  // A scan stopped (aborted or not) with the number of rows listed.
  std::function<void(bool aborted, int rows)> ended;
};

class TChannelScan {
 public:
  static constexpr int kSlots = 272;

  TChannelScan(shell::TPvr& pvr, settings::Settings& s, shell::TChannelTables& tables, shell::TChManager& main,
               ScanHost host);

  Capabilities Caps;
  // The tuning signal type (antenna choice): 0 cable, 1 air, 2 T-DMB.
  int SignalType = 1;
  TScanType ScanType = scanBoth;

  // Showing: the main table into the stored table of the tuning signal type and the copies
  // that Cancel and Abort restore (tune spaces, rows, stored tables).
  void TakeCopies();
  void RestoreCopies();

  void StartAutoScan();
  void StopAutoScan(bool keepPrevious, bool aborted);
  // The engine's scan event (codes 256: a channel tried, 257: end of a pass).
  void HandleScanEvent();

  void AddScannedChannel(const VirtualChannelBlock& b, int32_t code, const std::string* name, bool air, bool digital);
  // The key pad's Insert and Delete on an analog channel of the tuning signal (digital codes
  // are refused: false). Insert lists it as found ("<rf> - AIR" / "<rf> - CATV"): its station
  // entry, its row and its sub-channel in the main table. Delete: the channel's only row takes
  // its first sub-channel and its station with it; of several rows, that of `program` goes with
  // its sub-channel.
  bool InsertAnalogChannel(int32_t code);
  bool DeleteAnalogChannel(int32_t code, int32_t program);
  void RemoveRfChannel(int32_t code);
  // Lists the stations and channel table stored for a signal type.
  void ShowTuneSpaceChannels(int signalType);
  // Editing of the selected row (channel editing window, Delete CH); false for a bad index.
  bool SetSelectedChannelRow(int row, int modulation, const std::string& name);
  bool DeleteSelectedChannelRow(int row);
  // Whether the rows differ from their copy taken at showing.
  bool RowsChanged() const { return rows_ != rowsCopy_; }

  const std::vector<ChannelRow>& Rows() const { return rows_; }
  bool ScanningNow() const { return scanningNow_; }
  bool ScanRan() const { return scanFlag_; }  // a scan ran since showing and was not aborted
  bool ScanDone() const { return scanDone_; }
  void ClearScanFlags() { scanFlag_ = scanDone_ = false; }
  bool DigitalPass() const { return digitalPass_; }
  bool Found() const { return found_; }
  int Progress() const { return progress_; }
  int Strength() const { return strength_; }
  const std::string& ChannelNumberText() const { return channelText_; }
  const std::string& ScanModulations() const { return scanModulation_; }
  bool ChListChanged = false;
  // The modulation string of the last scan (kept across showings, the tune space's default).
  std::string LastScanModulation;
  // The encrypted-programme list, read when a scan starts and stored again on OK.
  std::vector<int32_t> EncryptedPrograms;
  bool ProgramFilterRead = false;

 private:
  bool Air() const { return SignalType != settings::kCatv; }
  int SettingsSpaceOfMain() const;
  bool DmbMode() const { return SignalType == settings::kDmb || Caps.DmbOnly(); }
  settings::TTuneSpace& Space() { return s_.TuneSpaces[static_cast<size_t>(SignalType)]; }
  void OnScanChannelChanged();
  void OnEndOfScanChannels();
  void TakeDigital(int32_t rf, VirtualChannelBlock& b, const std::string& stationName);
  void TakeAnalog(int32_t rf);
  void ClearStation(int slot);
  void SortRows();
  void DeleteRow(int32_t code, int32_t program);
  // The rows of the stations stored for a signal type (the main table unchanged).
  void ListTuneSpaceRows(int signalType);
  void ListRowsOnce();
  // Puts back the rows, stations and table entries of the previous list: of the kinds in the
  // mask (1 analog, 2 digital), only those not found by this scan.
  void KeepPrevious(int kinds);
  void Changed() {
    if (host_.changed) host_.changed();
  }

  shell::TPvr& pvr_;
  settings::Settings& s_;
  shell::TChannelTables& tables_;
  shell::TChManager& main_;
  ScanHost host_;

  std::vector<ChannelRow> rows_, rowsCopy_, rowsBefore_;
  std::array<settings::TTuneSpace, 3> spacesCopy_;
  std::array<shell::TChManager, 3> storedCopy_;
  shell::TChManager before_;  // the main table as it was at the scan's start
  std::array<settings::TTunedStation, settings::kStationSlots> stationsBefore_;
  std::string scanModulation_, scanSlots_, prevSlots_;
  std::vector<uint16_t> strengths_;
  bool scanningNow_ = false, scanFlag_ = false, scanDone_ = false, found_ = false, digitalPass_ = false;
  int progress_ = 0, strength_ = 0;
  std::string channelText_;
};

}  // namespace vantra::optionform

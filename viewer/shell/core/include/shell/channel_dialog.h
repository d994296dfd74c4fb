// The channel add and change dialog without its widgets: the RF list, the mode set-up, the
// type and RF changes and the two commands, writing into the settings window's channel list
// (through a narrow interface) and the main tuner channel table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "shell/ch_manager.h"

namespace vantra::shell {

// What the dialog needs of the settings window.
class IChannelOptions {
 public:
  virtual ~IChannelOptions() = default;
  virtual int TuningSignalType() = 0;  // 0 cable, 1 air
  virtual const settings::TTuneSpace& TuneSpace(int signalType) = 0;
  virtual int CountryCode() = 0;
  // The selected row of the channel list: station name, modulation name and channel code text.
  virtual std::string SelectedStation() = 0;
  virtual std::string SelectedModulation() = 0;
  virtual std::string SelectedCode() = 0;
  virtual void AddScannedChannel(const psi::VirtualChannelBlock& block, int32_t code, const std::string& name, bool air,
                                 bool digital) = 0;
  virtual void SetChannelModulation(int entry, int modulation) = 0;
  // Argument orders as the settings window declares them.
  virtual void SetStation(int entry, const std::string& name, bool analog, bool digital, int32_t code, int32_t number) = 0;
  virtual void SetStationName(int entry, const std::string& name) = 0;
  virtual void SetSelectedChannelRow(int modulation, const std::string& name) = 0;
  virtual void Notice(const std::string& text, const std::string& caption) = 0;
};

struct ChannelDialogFacts {
  bool hasQam = false, isDvb = false, hasAtvTuner = false;
  int deviceSignalType = 1;  // of the main device: 0 cable, 1 air
  int32_t maxChannel = 69;   // of the main device
};

class TChControlModel {
 public:
  TChControlModel(IChannelOptions& options, TChManager& tuner, ChannelDialogFacts facts);

  // ---- The dialog's state (what the widgets show) ----
  std::string Caption;
  std::vector<std::string> RfItems, ModulItems;
  int RfIndex = 0, TypeIndex = 0, ModulIndex = 0;  // type 0 digital, 1 analog; -1 no item
  std::string RfText, ModulText, StationText;
  bool RfEnabled = true, TypeEnabled = true, ModulEnabled = true, StationEnabled = false;
  int Mode = 0;  // 0 add, 1 change

  void Show(int mode);
  void TypeChange(int typeIndex);
  void RfChange(int rfIndex);
  // OK: true when the dialog closes (the channel was added or changed).
  bool Ok();

 private:
  void FillRfList();
  void ProposeStation();
  int RfNumber() const;
  int ModulationCode() const;
  bool Add();
  bool Change();

  IChannelOptions& options_;
  TChManager& tuner_;
  ChannelDialogFacts facts_;
  int shownRf_ = 0, shownType_ = 0, shownModul_ = 0;
  std::string shownStation_;
};

}  // namespace vantra::shell

/*
 * Backs a dialog that adds a channel by hand (mode 0) or edits the selected one (mode 1). Show
 * fills the fields and ends by recording a snapshot of them, TypeChange and RfChange keep them
 * consistent while the user picks, and Ok hands over to Add or Change. Show has to run before Ok,
 * because Change detects edits by comparing with that snapshot. Add writes the new channel both to
 * the options and to the tuner's list.
 */
#include "shell/channel_dialog.h"

#include <cstring>

#include "settings/channel_codes.h"
#include "shell/strings.h"

namespace vantra::shell {

namespace {
// Indexed by ModulIndex, so the order must match the names put into ModulItems.
constexpr int kModulationCodes[] = {4, 2, 3};  // "8VSB", "64QAM", "256QAM"
}

TChControlModel::TChControlModel(IChannelOptions& options, TChManager& tuner, ChannelDialogFacts facts)
    : options_(options), tuner_(tuner), facts_(facts) {
  ModulItems = facts_.hasQam ? std::vector<std::string>{"8VSB", "64QAM", "256QAM"} : std::vector<std::string>{"8VSB"};
}

// Reads TypeIndex, so callers set the type first and refill after changing it. Outside the country
// 61 DVB case, row 0 is MinChannel and rows rise by one, which Show and RfNumber rely on to
// convert between row and channel.
void TChControlModel::FillRfList() {
  RfItems.clear();
  const bool digital = TypeIndex == 0;
  if (facts_.isDvb && options_.CountryCode() == 61) {
    if (!digital) {
      for (int n = 1; n <= 53; ++n) RfItems.push_back(settings::AnalogChannelToLabel(n, 61));
    } else {
      // The jump from 15 to 27 means a row cannot be turned into a channel by adding an offset:
      // row 8 is channel 27. RfNumber therefore reads the label back for this list.
      for (int n = 8; n <= 15; ++n) RfItems.push_back(settings::RfChannelToLabel(n, 61));
      for (int n = 27; n <= 69; ++n) RfItems.push_back(settings::RfChannelToLabel(n, 61));
    }
    return;
  }
  const int type = options_.TuningSignalType();
  const settings::TTuneSpace& space = options_.TuneSpace(type);
  const int high = type == facts_.deviceSignalType ? facts_.maxChannel : space.MaxChannel;
  for (int n = space.MinChannel; n <= high; ++n) RfItems.push_back(std::to_string(n));
}

// Derives the name from the chosen row: "7" becomes "D7" when digital, and "7 - CATV" when
// analogue with signal type 0. A row outside the list gives an empty RfText. Only an analogue name
// is left open to editing.
void TChControlModel::ProposeStation() {
  RfText = RfIndex >= 0 && RfIndex < static_cast<int>(RfItems.size()) ? RfItems[static_cast<size_t>(RfIndex)] : "";
  if (TypeIndex == 0) StationText = "D" + RfText;
  else StationText = RfText + (options_.TuningSignalType() != 0 ? " - AIR" : " - CATV");
  StationEnabled = TypeIndex == 1;
}

void TChControlModel::Show(int mode) {
  Mode = mode;
  TypeIndex = 0;
  FillRfList();
  RfEnabled = TypeEnabled = mode == 0;
  if (mode == 0) {
    Caption = Text(59928);
    RfIndex = 0;
    TypeEnabled = facts_.hasAtvTuner;
    ModulIndex = 0;
    ModulText = ModulItems[0];
    ModulEnabled = !facts_.isDvb;
    ProposeStation();
    StationEnabled = false;
  } else {
    Caption = Text(59929);
    int32_t code = settings::SafeStrToInt(options_.SelectedCode());
    settings::ChannelToRf(code);
    const std::string modulation = options_.SelectedModulation();
    TypeIndex = modulation == "ANALOG" ? 1 : 0;
    // The first fill assumed digital; the list is built again now that the stored modulation has
    // settled the type.
    FillRfList();
    if (facts_.isDvb && options_.CountryCode() == 61) {
      RfText = TypeIndex == 0 ? settings::RfChannelToLabel(code, 61) : settings::AnalogChannelToLabel(code, 61);
      // Stays -1 when the label is not listed; RfText still holds it, and that is what RfNumber
      // reads here.
      RfIndex = -1;
      for (size_t i = 0; i < RfItems.size(); ++i)
        if (RfItems[i] == RfText) RfIndex = static_cast<int>(i);
    } else {
      RfIndex = code - options_.TuneSpace(options_.TuningSignalType()).MinChannel;
      RfText = RfIndex >= 0 && RfIndex < static_cast<int>(RfItems.size()) ? RfItems[static_cast<size_t>(RfIndex)] : "";
    }
    ModulEnabled = TypeIndex == 0;
    StationEnabled = TypeIndex == 1;
    StationText = options_.SelectedStation();
    if (TypeIndex == 1) {
      ModulIndex = -1;
      ModulText = "Analog";
    } else if (facts_.isDvb) {
      ModulIndex = 0;
      ModulEnabled = false;
    } else {
      const int byName = modulation == "64QAM" ? 1 : modulation == "256QAM" ? 2 : 0;
      if (byName < static_cast<int>(ModulItems.size())) ModulIndex = byName;
    }
  }
  // Taken last, after every field has its final value, or Change would see edits nobody made.
  shownRf_ = RfIndex;
  shownType_ = TypeIndex;
  shownModul_ = ModulIndex;
  shownStation_ = StationText;
}

// The two types have different lists, so the row restarts at 0. The name is proposed last because
// it is built from the new type, list and row.
void TChControlModel::TypeChange(int typeIndex) {
  TypeIndex = typeIndex;
  ModulEnabled = typeIndex == 0;
  FillRfList();
  RfIndex = 0;
  if (typeIndex == 1) {
    ModulIndex = -1;
    ModulText = "Analog";
    ModulEnabled = false;
  } else {
    ModulIndex = 0;
    ModulText = ModulItems[0];
  }
  ProposeStation();
}

// Proposing again replaces any station name typed before.
void TChControlModel::RfChange(int rfIndex) {
  RfIndex = rfIndex;
  ProposeStation();
}

// With MinChannel 2, row 5 gives channel 7.
int TChControlModel::RfNumber() const {
  if (facts_.isDvb && options_.CountryCode() == 61)
    return TypeIndex == 1 ? settings::LabelToAnalogChannel(RfText, 61) : settings::LabelToRfChannel(RfText, 61);
  return RfIndex + options_.TuneSpace(options_.TuningSignalType()).MinChannel;
}

// An index of -1, as set for analogue, gives 1.
int TChControlModel::ModulationCode() const {
  return ModulIndex >= 0 && ModulIndex < 3 ? kModulationCodes[ModulIndex] : 1;
}

bool TChControlModel::Ok() {
  if (Mode == 0) return Add();
  if (Mode == 1) return Change();
  return false;
}

bool TChControlModel::Add() {
  const bool digital = TypeIndex == 0;
  const int type = options_.TuningSignalType();
  const bool air = type != 0;
  const settings::TTuneSpace& space = options_.TuneSpace(type);
  const int rf = RfNumber();
  // Keeps the slot index below in bounds: analogue channels use slots 1 to 136 and digital ones
  // 137 to 272.
  if (rf < 1 || rf > 136) return false;
  const settings::TTunedStation& entry = space.Stations[static_cast<size_t>(digital ? 136 + rf : rf)];
  // An occupied slot ends the call before anything is written.
  if (entry.analog || entry.digital) {
    options_.Notice(Text(59960), Text(59059));
    return false;
  }
  int32_t code = rf;
  int32_t number = rf;
  // Only the shown number changes here; code still comes from rf.
  if (facts_.isDvb && options_.CountryCode() == 61 && digital)
    number = RfText == "5A" ? 7 : RfText == "9A" ? 12 : settings::SafeStrToInt(RfText);
  if (!air) {
    if (digital) settings::ToDigitalCatvChannel(code);
    else settings::ToCatvChannel(code);
  } else if (digital) {
    settings::ToDigitalChannel(code);
  }
  // The analogue and digital flags are read from the converted code, so this must follow the
  // conversion.
  settings::TTunedStation station{code, number, StationText, !settings::IsDigitalChannel(code),
                                  settings::IsDigitalChannel(code)};
  psi::VirtualChannelBlock block{};
  block.count = 1;
  auto& e = block.entries[0];
  // The block starts zeroed and one byte is held back, so a long name is cut but stays terminated.
  std::strncpy(e.name, StationText.c_str(), sizeof e.name - 1);
  e.major = static_cast<uint16_t>(number);
  e.minor = 1;
  e.modulation = static_cast<uint8_t>(digital ? ModulationCode() : 1);
  e.program_number = digital ? 1 : 0;
  e.service_type = static_cast<uint8_t>(digital ? (facts_.isDvb ? 17 : 2) : 1);
  options_.AddScannedChannel(block, code, digital ? std::string{} : StationText, air, digital);
  const int index = digital ? 136 + rf : rf;
  options_.SetChannelModulation(index, digital ? ModulationCode() : 1);
  options_.SetStation(index, StationText, station.analog, station.digital, code, number);
  TSubChannel sub;
  TChManager::StationToSubChannel(station, sub, options_.CountryCode());
  // Set after the conversion so that the list entry carries the same modulation and service type
  // as the block.
  sub.modulation = e.modulation;
  sub.serviceType = e.service_type;
  tuner_.SortOnChange = true;
  tuner_.AddSubChannel(sub);
  tuner_.Sort(4);
  return true;
}

// Returns false when neither modulation nor name differs from the snapshot. The two edits are
// handled separately and both branches run when both changed.
bool TChControlModel::Change() {
  if (ModulIndex == shownModul_ && StationText == shownStation_) return false;
  const bool digital = TypeIndex == 0;
  const int rf = RfNumber();
  int32_t code = rf;
  if (ModulIndex != shownModul_) {
    options_.SetChannelModulation(digital ? 136 + rf : rf, ModulationCode());
    options_.SetSelectedChannelRow(ModulationCode(), StationText);
  }
  if (StationText != shownStation_) {
    if (options_.TuningSignalType() == 0) settings::ToCatvChannel(code);
    settings::TTunedStation station{code, code, StationText, !digital, digital};
    options_.SetSelectedChannelRow(digital ? ModulationCode() : 1, StationText);
    TSubChannel sub;
    TChManager::StationToSubChannel(station, sub, options_.CountryCode());
    tuner_.AddSubChannel(sub);
    options_.SetStationName(digital ? 136 + rf : rf, StationText);
  }
  return true;
}

}  // namespace vantra::shell

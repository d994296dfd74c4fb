/*
 * Drives a conversion from the window's events: choosing the input fills the programme choice and
 * proposes an output name, the start button validates and starts, and Tick polls the converter and
 * updates the display. Control passes through lastStatus_, which Tick alone sets here and which
 * the choosing and start methods read to tell whether a conversion is running. The full paths live
 * in input_ and output_, while display_ holds their shortened texts, and a box being empty is what
 * counts as no file chosen. A new output name is also sent to the converter at once.
 */
#include "cvtprogram/window_logic.h"

#include <strings.h>

#include <filesystem>

#include "converter/converter.h"
#include "cvtprogram/names.h"

namespace cvtprogram {

namespace fs = std::filesystem;
using namespace converter;

int32_t ConverterWindowLogic::ConversionType() const { return ConversionTypeOfFormat(formatIndex_); }

std::string ConverterWindowLogic::FormatExtension() const {
  // The qualification is needed: the member of the same name would otherwise hide the free
  // function.
  return cvtprogram::FormatExtension(ConversionType(), nativeCapture_);
}

bool ConverterWindowLogic::ChooseInput(const std::string& path) {
  if (lastStatus_ == STATUS_CONVERTING) return false;
  if (strcasecmp(fs::path(path).extension().c_str(), ".tp") != 0 || !host_.FileExists(path)) return false;
  input_ = path;
  display_.inputBox = ShortenPath(input_);
  cvt_.SetFile(kInfoInputName, input_);
  // Zeroed first, so a record the converter does not fill reads as a count of 0 and Fill finds no
  // entries in it.
  std::vector<uint8_t> list(kProgramListSize, 0), block(kChannelBlockSize, 0);
  cvt_.GetRecord(kInfoProgramList, list.data(), list.size());
  cvt_.GetRecord(kInfoChannelBlock, block.data(), block.size());
  programs_.Fill(list.data(), list.size(), block.data(), block.size());
  output_ = MakeOutputName(input_, FormatExtension(), [this](const std::string& p) { return host_.FileExists(p); });
  display_.outputBox = ShortenPath(output_);
  cvt_.SetFile(kInfoOutputName, output_);
  return true;
}

bool ConverterWindowLogic::SelectProgram(size_t index) {
  if (index >= programs_.Count()) return false;
  cvt_.SetInfo(kInfoProgramList, programs_.ProgramNumber(index));
  return true;
}

bool ConverterWindowLogic::ProgramClick(const std::vector<bool>& checked) {
  // The converter hears of a programme only after Click has accepted it and updated the selection.
  return programs_.Click(checked) && SelectProgram(programs_.Selected());
}

void ConverterWindowLogic::ChooseOutput(const std::string& chosen) {
  if (lastStatus_ == STATUS_CONVERTING || display_.inputBox.empty()) return;
  if (chosen.empty()) {
    // Only the box is cleared; output_ keeps the old name, but ValidateAndStart now answers with
    // message 705 and ApplyOutputExtension does nothing.
    display_.outputBox.clear();
    return;
  }
  output_ = ChosenOutputName(chosen, FormatExtension());
  display_.outputBox = ShortenPath(output_);
  cvt_.SetFile(kInfoOutputName, output_);
}

void ConverterWindowLogic::ApplyOutputExtension() {
  const std::string ext = FormatExtension();
  if (display_.outputBox.empty() || output_.find(ext) != std::string::npos) return;
  fs::path p(output_);
  p.replace_extension(ext);
  output_ = p.string();
  display_.outputBox = ShortenPath(output_);
  cvt_.SetFile(kInfoOutputName, output_);
}

void ConverterWindowLogic::StartButton() {
  if (lastStatus_ == STATUS_CONVERTING) {
    // While converting, the button asks for an early finish and does not call Stop. The end still
    // arrives through Tick as STATUS_ALL_DONE, where finishedByUser_ holds back the terminate or
    // power-off action.
    cvt_.SetInfo(kInfoFinishNow, 0);
    finishedByUser_ = true;
    return;
  }
  ValidateAndStart();
}

void ConverterWindowLogic::ValidateAndStart() {
  if (display_.inputBox.empty()) return host_.ShowMessage(704);
  if (display_.outputBox.empty()) return host_.ShowMessage(705);
  cvt_.SetInfo(kInfoType, static_cast<uint32_t>(ConversionType()));
  cvt_.SetInfo(kInfoTsToPs, nativeCapture_ ? 1 : 0);
  const intptr_t r = cvt_.Start();
  if (r == 0) {
    display_.timerOn = true;
    return;
  }
  cvt_.Stop(1);
  host_.ShowMessage(StartResultMessage(r));
}

void ConverterWindowLogic::CancelButton() { cvt_.Stop(1); }

void ConverterWindowLogic::ResetDisplay() {
  // Puts the two path boxes back to their defaults as well; input_ and output_ are separate and
  // keep their values.
  display_ = ProgressDisplay{};
}

void ConverterWindowLogic::ShowProgress(bool percentOnly) {
  uint32_t v = 0;
  cvt_.GetInfo(kInfoPercent, &v);
  display_.percent = static_cast<int32_t>(v);
  display_.percentText = PercentText(display_.percent);
  // In the mux states the speed and remaining texts stay as the last full refresh left them.
  if (percentOnly) return;
  cvt_.GetInfo(kInfoSpeed, &v);
  display_.speedText = SpeedText(static_cast<int32_t>(v));
  cvt_.GetInfo(kInfoRemaining, &v);
  display_.remainingText = RemainingText(static_cast<int32_t>(v));
  display_.stateFrame = 0;
  display_.startFrame = 2;
}

void ConverterWindowLogic::Tick() {
  if (!display_.timerOn) return;
  uint32_t status = 0;
  cvt_.GetInfo(kInfoStatusHigh, &status);
  lastStatus_ = status;
  switch (status) {
    case STATUS_IDLE:
      ResetDisplay();
      return;
    case STATUS_CONVERTING:
      ShowProgress(false);
      return;
    case STATUS_MUX_1:
    case STATUS_MUX_2:
    case STATUS_MUX_3:
      ShowProgress(true);
      // The frame is bits 12 to 15 of the status, so 0x3000 would give frame 3.
      display_.stateFrame = static_cast<int>((status >> 12) & 0xF);
      return;
    case STATUS_ALL_DONE: {
      // Stopped before the box opens, so that ticks inside the box find the converter idle.
      cvt_.Stop(ConversionType() == kTypeDivx ? 0 : 1);
      ResetDisplay();
      if (!finishedByUser_) {
        if (terminateMode_ == 1) host_.Terminate();
        if (terminateMode_ == 2) host_.PowerOff();
      }
      host_.ShowMessage(714);
      finishedByUser_ = false;
      return;
    }
    case STATUS_FAILED: {
      cvt_.Stop(1);
      uint32_t error = 0;
      // Asked for after Stop, so the error code has to outlive it. The display is not reset here;
      // that happens on a tick that reads STATUS_IDLE.
      cvt_.GetInfo(kInfoError, &error);
      host_.ShowMessage(FailedConversionMessage(static_cast<int32_t>(error)));
      return;
    }
    default:
      return;
  }
}

}  // namespace cvtprogram

// What the converter's main window does, apart from its form: the input and output choice, the
// start and cancel buttons, and the one-second poll that shows the progress and ends a
// conversion with its message and the after-conversion action.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cvtprogram/icvt.h"
#include "cvtprogram/programs.h"

namespace cvtprogram {

// What the window shows and does for the logic.
struct WindowHost {
  virtual ~WindowHost() = default;
  virtual void ShowMessage(int id) = 0;  // a box with the program's string `id`
  virtual void Terminate() = 0;          // after-conversion mode 1
  virtual void PowerOff() = 0;           // after-conversion mode 2 (a power-off request)
  virtual bool FileExists(const std::string& path) = 0;
};

// The progress line as shown.
struct ProgressDisplay {
  bool timerOn = false;
  int32_t percent = 0;
  std::string percentText, speedText, remainingText;
  int stateFrame = 0;  // 0 encoding, 1..3 multiplexer phases
  int startFrame = 0;  // 2 while converting
  std::string inputBox, outputBox;
};

class ConverterWindowLogic {
 public:
  ConverterWindowLogic(ICvt& cvt, WindowHost& host) : cvt_(cvt), host_(host) {}

  // The option window's choices that the main window reads.
  void SetFormatIndex(int index) { formatIndex_ = index; }
  void SetNativeCapture(bool on) { nativeCapture_ = on; }
  void SetTerminateMode(int mode) { terminateMode_ = mode; }
  int32_t ConversionType() const;
  std::string FormatExtension() const;

  // The open dialog's choice: taken only for an existing ".tp" file.
  bool ChooseInput(const std::string& path);
  // The save dialog's choice (empty: cancelled, which empties the box only).
  void ChooseOutput(const std::string& chosen);
  // After the options changed: the output takes the format's extension.
  void ApplyOutputExtension();

  // The input's programmes, read from the library after each input choice.
  const ProgramChoice& Programs() const { return programs_; }
  // Selects a programme of the list shown in the converter; false for an index outside it or
  // a click without a checked button.
  bool SelectProgram(size_t index);
  bool ProgramClick(const std::vector<bool>& checked);

  void StartButton();
  void CancelButton();
  // The one-second timer.
  void Tick();

  const ProgressDisplay& Display() const { return display_; }
  uint32_t LastStatus() const { return lastStatus_; }
  const std::string& InputName() const { return input_; }
  const std::string& OutputName() const { return output_; }

 private:
  void ValidateAndStart();
  void ResetDisplay();
  void ShowProgress(bool percentOnly);

  ICvt& cvt_;
  WindowHost& host_;
  int formatIndex_ = 1;  // MPEG-2
  bool nativeCapture_ = false;
  int terminateMode_ = 0;
  std::string input_, output_;
  uint32_t lastStatus_ = 0;
  bool finishedByUser_ = false;
  ProgressDisplay display_;
  ProgramChoice programs_;
};

}  // namespace cvtprogram

// The viewer's start: single-instance decisions, process priority, version text, the first
// command-line argument and the activation errors of the main device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "win/types.h"

namespace vantra::shell {

enum class StartDecision {
  kRun,                   // first viewer: go on
  kSignalCheckerRunning,  // "VantraHD Signal Checker Terminate on and after Start Program again."
  kHandOver,              // another viewer runs: the argument goes to it by message 6024, then end
  kAlreadyRunning,        // another viewer runs and there is nothing to hand over
};
StartDecision DecideStart(bool signalCheckerRunning, bool otherViewerRuns, const std::string& firstArgument);

// The priority class for the stored "TaskPriority" (none: leave the priority alone). Real time
// is never asked for: 2 gets above-normal, which cannot starve the machine.
std::optional<DWORD> PriorityClassFor(std::optional<int32_t> taskPriority);

// Reads "TaskPriority" (HKCU Data, the key created when missing) and sets the process's
// priority class by it; without the value nothing changes. Returns a line for the log when the
// system refused the raise (an unprivileged user cannot lower its nice value), else empty.
std::string ApplyTaskPriority();

// The named objects of a running viewer: the one-byte mapping "Lumacast" that every starting
// viewer creates and keeps for its life (the signal checker tests it too), and the mutex
// "VantraHDTV" held while the message loop runs.
class ViewerInstance {
 public:
  // Creates the mapping; true when no viewer had it before (this is the first viewer).
  static bool ClaimMapping();
  // Creates the mutex; AlreadyRunning() when another viewer holds it.
  ViewerInstance();
  ~ViewerInstance();
  ViewerInstance(const ViewerInstance&) = delete;
  ViewerInstance& operator=(const ViewerInstance&) = delete;
  bool AlreadyRunning() const { return existed_; }

 private:
  HANDLE mutex_ = nullptr;
  bool existed_ = false;
};

// The stored product id and unit number of a device ("DeviceMainPID"/"DeviceMainUID" or the
// sub device's pair, HKCU Data); -1 for each that is missing, the unit read only with the id.
std::pair<int32_t, int32_t> StoredDevice(const char* pidName, const char* uidName);

// Whether the first argument is the demonstration switch: the stored "DemoSwitchText" (HKCU
// Data; the product's own text when missing), compared without regard to case.
bool IsDemoSwitch(const std::string& firstArgument);

// Starts the tray agent minimised from the program folder when "Tray AutoRun" is on and no
// tray window exists; true when it was started.
bool StartTrayAgent();

// The first action of the first showing, the first rule that matches: the looping
// demonstration, the recorded-files demonstration (with its switch), the channel-scan
// question (auto-tune device, no scan done, a tuner present), instant play, else nothing.
enum class FirstAction { kDistributionDemo, kDemoPlaylist, kAskChannelScan, kInstantPlay, kNothing };
struct FirstActionInputs {
  bool distributionDemo = false, demonstration = false, demoSwitch = false, autoTune = false, scanned = true,
       tunerExists = true, instantPlay = true;
};
FirstAction DecideFirstAction(const FirstActionInputs& in);

// The file dialog's filter for recordings: the digital kinds with a digital or T-DMB tuner
// (only the first group in T-DMB-only mode), else MPEG files.
std::string OpenDialogFilter(bool digitalOrTdmb, bool tdmbOnlyMode);

// The answer a box gives by itself when nobody answers it: the button that changes nothing
// (No, Cancel, Abort), OK for a box with only OK.
int SafeDefaultAnswer(UINT type);

// "Ver. 2.01.05" for file version 2.1.5.x; empty without a version.
std::string FormatVersionText(DWORD fileVersionMS, DWORD fileVersionLS);

// What the first start-up action is, by the command argument (and the second argument of
// "TrayStopStart").
struct StartCommand {
  enum Kind { kPlay, kStop, kStopAndMinimise, kNothing, kPlayFile, kProgramView } kind = kPlay;
  std::string text;  // the file or the programme description
};
StartCommand ParseStartCommand(const std::string& argument, const std::string& second, bool programViewActive);

// The text shown when the main device cannot be activated; empty for codes without one.
std::string ActivationErrorText(int32_t code);

}  // namespace vantra::shell

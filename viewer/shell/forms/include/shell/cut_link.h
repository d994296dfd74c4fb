// The cut editor opened from the main window: the time-shift bar's marks listed and edited in
// the cut window, and cut through the cutter library from the stream that plays into the
// record folder, the cutter's progress and result relayed to the window.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "gui/form.h"
#include "reserveforms/forms.h"
#include "shell/controller.h"
#include "shell/pvr.h"

namespace vantra::shell {

class TCutLink : public reserve::IMarkBar {
 public:
  // `cutterFolder`: where the cutter library is looked for (the program folder by default).
  TCutLink(TPvr& pvr, TControllerPanel& panel, QWidget* owner, std::filesystem::path cutterFolder = {});
  ~TCutLink() override;

  // Shows the cut window with the bar's marks.
  reserve::TCutForm& Show();
  reserve::TCutForm* Window() const { return form_.get(); }
  // The window's Cut: the marks to the cutter with the playing stream as a one-file job;
  // false (told) when the cutter is missing or refuses.
  bool StartCut();
  // Information boxes of the cut (tests record them).
  std::function<void(const std::string& text, const std::string& caption, int seconds)> OnMessage;

  // IMarkBar over the controller's time-shift bar.
  int GetMarkCount() override { return Bar().GetMarkCount(); }
  std::string GetMarkName(int i) override { return Bar().GetMarkName(i); }
  void SetMarkName(int i, const std::string& name) override { Bar().SetMarkName(i, name); }
  void GetMarkSeconds(int i, int32_t* in, int32_t* out) override { Bar().GetMarkSeconds(i, in, out); }
  void SetMarkSeconds(int i, int32_t in, int32_t out) override { Bar().SetMarkSeconds(i, in, out); }
  void GetMarkPositions(int i, int64_t* in, int64_t* out) override { Bar().GetMarkPositions(i, in, out); }
  void SetMarkPositions(int i, int64_t in, int64_t out) override { Bar().SetMarkPositions(i, in, out); }
  void GetMarkPixels(int i, int32_t* in, int32_t* out) override { Bar().GetMarkPixels(i, in, out); }
  void SetMarkPixels(int i, int32_t in, int32_t out) override { Bar().SetMarkPixels(i, in, out); }
  int GetMarkState(int i) override { return Bar().GetMarkState(i); }
  int StreamLength() override { return Bar().StreamLength(); }
  int PositionToX(int seconds) override { return Bar().PositionToX(seconds); }
  int64_t TimeToBytes(int seconds) override;
  std::string CurrentStreamFile() override;
  void DeleteMark(int i) override {
    Bar().ClearMark(i);
    Bar().DeleteMark(i);
    Bar().update();
  }
  void SetPrefixName(const std::string& prefix) override { Bar().SetPrefixName(prefix); }

 private:
  controls::TTimeShiftBar& Bar() { return *panel_.TimeShiftBar(); }
  void Message(const std::string& text, const std::string& caption, int seconds);
  TPvr& pvr_;
  TControllerPanel& panel_;
  QWidget* owner_;
  std::unique_ptr<reserve::TSmartCut> cutter_;
  std::unique_ptr<reserve::TCutForm> form_;
  gui::FormTimer poll_;
};

}  // namespace vantra::shell

/*
 * Ties the playback engine to the cut editor and its cutter. Show builds the form on first use and
 * reuses it afterwards; its Cut button leads to StartCut, which binds the cutter, picks the
 * engine's current file, stops the engine and hands the file to the form. A started job turns on a
 * timer that drives the cutter until the form reports idle.
 */
#include "shell/cut_link.h"

#include <QPushButton>

#include "gui/message_box.h"
#include "shell/alarm_link.h"

namespace vantra::shell {

TCutLink::TCutLink(TPvr& pvr, TControllerPanel& panel, QWidget* owner, std::filesystem::path cutterFolder)
    : pvr_(pvr), panel_(panel), owner_(owner), cutter_(std::make_unique<reserve::TSmartCut>(std::move(cutterFolder))) {
  // The cutter reports through its poll: once a second while a job runs.
  poll_.SetInterval(1000);
  poll_.OnTimer = [this] {
    cutter_->Poll(schedule::NowLocal());
    if (form_ && form_->idle) poll_.SetEnabled(false);
  };
}

TCutLink::~TCutLink() {
  // No tick may reach the form while it goes, and the form goes before the cutter it was given.
  poll_.SetEnabled(false);
  form_.reset();
}

reserve::TCutForm& TCutLink::Show() {
  if (!form_) {
    form_ = std::make_unique<reserve::TCutForm>(*this, *cutter_, owner_);
    form_->OnMessage = [this](const std::string& t, const std::string& c, int s) { Message(t, c, s); };
    QObject::connect(form_->CutButton, &QPushButton::clicked, form_.get(), [this] { StartCut(); });
  }
  // Set on each showing, so a record folder changed in the options is picked up.
  form_->editor.output_folder = RecordFolderOf(panel_.Controls().Options());
  form_->RefreshList();
  form_->show();
  form_->raise();
  return *form_;
}

bool TCutLink::StartCut() {
  if (!form_) Show();
  if (!cutter_->bound()) {
    try {
      if (const int r = cutter_->Activate(schedule::NowLocal()); r != 0) {
        Message("The cutter did not start (" + std::to_string(r) + ").", reserve::kErrorCaption, 12);
        return false;
      }
    } catch (const reserve::DllLoadError& e) {
      Message(e.what(), reserve::kErrorCaption, 12);
      return false;
    }
  }
  const std::string input = CurrentStreamFile();
  if (input.empty()) return false;
  // Taken before Stop, while the engine still has the stream.
  const int64_t bytes = pvr_.IsAlive() ? pvr_.MaxLengthBytes() : 0;
  // The engine lets go of the file before the cutter reads it.
  if (pvr_.IsAlive() && pvr_.Motion() != motionStop) pvr_.Stop();
  if (!form_->CutButtonClick(input, bytes)) return false;
  poll_.SetEnabled(true);
  return true;
}

// The bytes of a span, at the stream's mean rate.
int64_t TCutLink::TimeToBytes(int seconds) {
  const int length = StreamLength();
  const int64_t bytes = pvr_.IsAlive() ? pvr_.MaxLengthBytes() : 0;
  // Divides first, giving whole bytes per second: 7,200,000,000 bytes over 3600 s is 2,000,000, so
  // 90 s gives 180,000,000. An unknown length or size gives 0.
  return length > 0 && bytes > 0 ? bytes / length * seconds : 0;
}

std::string TCutLink::CurrentStreamFile() {
  if (!pvr_.IsAlive()) return {};
  // A played file wins over one being recorded; with neither, the empty name makes StartCut return
  // false without a message.
  if (pvr_.IsFilePlay()) return pvr_.PlayFileName();
  if (pvr_.IsRecording()) return pvr_.RecFileName();
  return {};
}

void TCutLink::Message(const std::string& text, const std::string& caption, int seconds) {
  if (OnMessage) return OnMessage(text, caption, seconds);
  gui::TimedMessageBox(nullptr, text.c_str(), caption.c_str(), MB_OK, static_cast<DWORD>(seconds) * 1000, IDOK);
}

}  // namespace vantra::shell

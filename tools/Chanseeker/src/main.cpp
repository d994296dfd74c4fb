// Chanseeker: the signal checker. Tunes the board's digital tuner through the engine, shows
// strength and SNR, scans for channels; never beside the viewer.
#include "control_form.h"
#include "gui/application.h"
#include "gui/message_box.h"
#include "ipc/ipc.h"

int main(int argc, char** argv) {
  gui::set_window_publisher({[](HWND h, const std::string&, const std::string&) { ipc::Publish(h); },
                             [](HWND h) { ipc::Unpublish(h); }});
  gui::Application app(argc, argv);
  if (!vantra::chanseeker::ClaimViewerMapping()) {
    MessageBox(nullptr, vantra::chanseeker::Text(50010).c_str(), "Error", MB_OK | MB_ICONERROR);
    return 1;
  }
  vantra::shell::TPvr pvr;
  vantra::chanseeker::ControlForm form(pvr);
  try {
    form.Start();
  } catch (const std::exception& e) {
    MessageBox(nullptr, e.what(), "Error", MB_OK | MB_ICONERROR);
    return 1;
  }
  form.show();
  return app.exec();
}

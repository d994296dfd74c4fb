// Install: the installation front end, started from the folder that holds the suite (the
// disc: its "Autorun" pictures and sounds, the installer and the driver installer).
#include <filesystem>

#include "gui/application.h"
#include "install/install_form.h"
#include "win/language.h"

int main(int argc, char** argv) {
  gui::Application app(argc, argv);
  install::InstallForm form(std::filesystem::current_path(), win::seams::user_language()(), install::SystemActions());
  form.show();
  return app.exec();
}

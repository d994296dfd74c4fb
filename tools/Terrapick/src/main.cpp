// Terrapick: records the user's country for the suite and its drivers.
#include "country_form.h"
#include "gui/application.h"
#include "terrapick/country.h"
#include "win/language.h"

int main(int argc, char** argv) {
  gui::Application app(argc, argv);
  vantra::terrapick::CountryForm form(win::seams::user_language()());
  form.show();
  return app.exec();
}

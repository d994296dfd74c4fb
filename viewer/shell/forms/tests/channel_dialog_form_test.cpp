// The channel dialog's widgets on Qt's offscreen platform: a type and RF choice proposes the
// station name, and OK adds the channel and closes the dialog.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "gui/application.h"
#include "shell/channel_dialog_form.h"

using namespace vantra::shell;

namespace {
// Qt keeps references to argc and argv as long as the application lives, so they are globals and
// not locals of the test.
int g_argc = 1;
char g_name[] = "shell_channel_dialog_test";
char* g_argv[] = {g_name, nullptr};

// Stands in for the channel settings: fixed answers, two tuning ranges, and a record of the
// stations the dialog sets. The other calls are accepted and ignored.
struct Options : IChannelOptions {
  vantra::settings::TTuneSpace spaces[2];
  std::vector<std::string> stations;
  Options() {
    spaces[0].MinChannel = 1, spaces[0].MaxChannel = 135;
    spaces[1].MinChannel = 2, spaces[1].MaxChannel = 69;
  }
  int TuningSignalType() override { return 0; }
  const vantra::settings::TTuneSpace& TuneSpace(int t) override { return spaces[t]; }
  int CountryCode() override { return 82; }
  std::string SelectedStation() override { return {}; }
  std::string SelectedModulation() override { return {}; }
  std::string SelectedCode() override { return {}; }
  void AddScannedChannel(const vantra::psi::VirtualChannelBlock&, int32_t, const std::string&, bool, bool) override {}
  void SetChannelModulation(int, int) override {}
  void SetStation(int, const std::string& n, bool, bool, int32_t c, int32_t) override {
    // Name and code are joined, so one comparison checks both.
    stations.push_back(n + "=" + std::to_string(c));
  }
  void SetStationName(int, const std::string&) override {}
  void SetSelectedChannelRow(int, const std::string&) override {}
  void Notice(const std::string&, const std::string&) override {}
};
}  // namespace

TEST(ChannelDialogForm, TypeAndRfProposeTheNameAndOkAdds) {
  // Widgets need an application object. Declared first, it is also destroyed last, after the
  // dialog.
  gui::Application app(g_argc, g_argv, gui::Platform::Offscreen);
  Options o;
  TChManager tuner;
  TChControlForm f(o, tuner, {false, false, true, 1, 69});
  f.SetUp(0);
  EXPECT_EQ(f.windowTitle(), "Add");
  EXPECT_EQ(f.ModulCombo->count(), 1);  // no QAM
  f.TypeCombo->setCurrentIndex(1);
  // The RF list counts from 1, so index 4 is channel 5, as the proposed name shows.
  f.RFCombo->setCurrentIndex(4);
  EXPECT_EQ(f.StationEdit->text(), "5 - CATV");
  EXPECT_TRUE(f.StationEdit->isEnabled());
  EXPECT_FALSE(f.ModulCombo->isEnabled());
  QTest::mouseClick(f.OkButton, Qt::LeftButton);
  EXPECT_EQ(f.result(), QDialog::Accepted);
  // One entry in the list proves that OK added the station once, with code 2005 for channel 5.
  EXPECT_EQ(o.stations, (std::vector<std::string>{"5 - CATV=2005"}));
}

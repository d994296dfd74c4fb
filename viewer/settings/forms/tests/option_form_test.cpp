// The "Configurations" window on Qt's offscreen platform against the stand-in engine: a first
// showing opens on the Channel page and scans, pages stay locked while it scans, and the
// harness's OK request taken during the scan presses OK once the scan has ended.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTreeWidget>

#include "gui/application.h"
#include "optionform/option_form.h"
#include "scan_fixture.h"
#include "settings/pvr_registry.h"

using namespace vantra::optionform;
using namespace vantra::optionform::testing;

namespace {

int g_argc = 1;
char g_name[] = "option_form_test";
char* g_argv[] = {g_name, nullptr};

}  // namespace

TEST_F(ScanFixture, FirstShowingScansOnTheChannelPageAndOkWaitsForTheScansEnd) {
  gui::Application app(g_argc, g_argv, gui::Platform::Offscreen);
  Digital(7, 60, Block({{"Seven", 7, 1, 1, 2, 0}, {"Seven Two", 7, 2, 2, 2, 0}}));
  Digital(11, 80, Block({{"Eleven", 11, 1, 1, 2, 0}}));
  vantra::settings::SettingsEnvironment env;
  TOptionForm form(pvr_, s_, env, tables_, main_, Host());
  scan_ = &form.Core().Scan;
  EXPECT_FALSE(form.PressOkWhenScanEnds());  // not shown
  form.ShowSettings();
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  ASSERT_TRUE(form.Core().Scan.ScanningNow());
  EXPECT_EQ(form.CurrentPage(), TOptionForm::kChannel);
  form.SelectPage(TOptionForm::kGeneral);
  EXPECT_EQ(form.CurrentPage(), TOptionForm::kChannel);  // no page change while scanning
  EXPECT_TRUE(form.AbortScanButton->isEnabled());

  EXPECT_TRUE(form.PressOkWhenScanEnds());
  EXPECT_TRUE(form.isVisible());
  for (int i = 0; i < 4000 && form.isVisible(); ++i) {
    clock_.advance_ms(50);
    pvr_.PollTimer();
    QCoreApplication::processEvents();
  }
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(form.result(), QDialog::Accepted);
  EXPECT_EQ(form.NewChListView->topLevelItemCount(), 3);
  EXPECT_EQ(form.NewChListView->topLevelItem(2)->text(2), "Eleven");
  vantra::settings::TPvrRegistry data(HKEY_CURRENT_USER, vantra::settings::kDataKey);
  EXPECT_EQ(data.ReadInteger("ChannelScanned", 0), 1);
  EXPECT_EQ(tuned_, (std::pair<int32_t, int32_t>{5007, 1}));
  EXPECT_EQ(message_, "Number of scanned channels is 3.");
}

// The "Configurations" window on Qt's offscreen platform against the stand-in engine: a first
// showing opens on the Channel page and scans, pages stay locked while it scans, and the
// harness's OK request taken during the scan presses OK once the scan has ended. The Store
// page shows the stored folders and sizes, refuses a bad folder, and OK stores and applies
// while Cancel goes back.
#include <gtest/gtest.h>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QScrollBar>
#include <QTabWidget>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "gui/message_box.h"

#include "gui/application.h"
#include "optionform/option_form.h"
#include "offscreen_args.h"
#include "scan_fixture.h"
#include "settings/pvr_registry.h"
#include "optionform/settings_texts.h"

using namespace vantra::optionform;
using namespace vantra::optionform::testing;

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

TEST_F(ScanFixture, StorePageShowsStoresOnOkAndGoesBackOnCancel) {
  namespace fs = std::filesystem;
  gui::Application app(g_argc, g_argv, gui::Platform::Offscreen);
  const fs::path root = fs::temp_directory_path() / ("store_page_" + std::to_string(::getpid()));
  fs::remove_all(root);
  for (const char* d : {"rec", "pause", "snap", "newrec"}) fs::create_directories(root / d);
  std::ofstream(root / "rec" / "show.ts.tmp") << "x";
  s_.ints["ChannelScanned"] = 1;  // no first-start scan
  s_.strings["RecordPath"] = (root / "rec").string();
  s_.strings["PausePath"] = (root / "pause").string();
  s_.strings["SnapshotPath"] = (root / "snap").string();
  s_.ints["LimitlessRec"] = 1;
  s_.ints["RecSizePerFile"] = 0;
  s_.ints["PauseMinutes"] = 30;
  vantra::settings::SettingsEnvironment env;
  TOptionForm form(pvr_, s_, env, tables_, main_, Host());
  form.ShowSettings();
  QCoreApplication::processEvents();
  EXPECT_EQ(form.RecordPathEdit->text().toStdString(), (root / "rec").string());
  EXPECT_EQ(form.SnapshotPathEdit->text().toStdString(), (root / "snap").string());
  EXPECT_TRUE(form.LimitlessRecCheck->isChecked());
  EXPECT_FALSE(form.RecSizeEdit->isEnabled());
  EXPECT_EQ(form.PauseMinutesEdit->text(), "30");

  // A file-system root is refused with a message and leaves the field.
  std::string caption;
  QTimer::singleShot(0, [&caption] {
    caption = gui::shown_message_box_caption();
    gui::answer_message_box(IDOK);
  });
  EXPECT_FALSE(form.ChooseFolder(TOptionForm::kSnapshotFolder, "/").empty());
  EXPECT_EQ(caption, "VantraHDTV Info");
  EXPECT_EQ(form.SnapshotPathEdit->text().toStdString(), (root / "snap").string());

  // Changed and OK: stored, an out-of-range size replaced by the default, the engine told,
  // the unfinished recording moved to the new record folder.
  EXPECT_EQ(form.ChooseFolder(TOptionForm::kRecordFolder, (root / "newrec").string()), "");
  form.LimitlessRecCheck->setChecked(false);
  EXPECT_TRUE(form.RecSizeEdit->isEnabled());
  form.RecSizeEdit->setText("50");
  form.PauseMinutesEdit->setText("5000");
  form.OkButtonClick();
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(s_.Str("RecordPath"), (root / "newrec").string());
  EXPECT_EQ(s_.Int("LimitlessRec"), 0);
  EXPECT_EQ(s_.Int("RecSizePerFile"), 4096);
  EXPECT_EQ(s_.Int("PauseMinutes"), 1440);
  EXPECT_EQ(pvr_.RecMbytesPerFile(), 4096);
  EXPECT_TRUE(fs::exists(root / "newrec" / "show.ts.tmp"));
  EXPECT_FALSE(fs::exists(root / "rec" / "show.ts.tmp"));

  // Changed and Cancel: the stored values come back, in the settings and on the page.
  form.ShowSettings();
  QCoreApplication::processEvents();
  EXPECT_EQ(form.RecSizeEdit->text(), "4096");
  form.ChooseFolder(TOptionForm::kSnapshotFolder, (root / "rec").string());
  form.LimitlessRecCheck->setChecked(true);
  form.CancelButtonClick();
  EXPECT_EQ(s_.Str("SnapshotPath"), (root / "snap").string());
  EXPECT_EQ(s_.Int("LimitlessRec"), 0);
  EXPECT_EQ(form.SnapshotPathEdit->text().toStdString(), (root / "snap").string());
  EXPECT_FALSE(form.LimitlessRecCheck->isChecked());
  fs::remove_all(root);
}

TEST_F(ScanFixture, DevicePageShowsRolesAndAntennasStoresThemOnOkAndCancelPutsThemBack) {
  gui::Application app(g_argc, g_argv, gui::Platform::Offscreen);
  TwoDigitalDevices();
  vantra::settings::SettingsEnvironment env;
  OptionHost host = Host();
  int asked = 0;
  host.askYes = [&](const std::string&) { return ++asked, false; };
  host.modelName = [](int i) { return "Card " + std::to_string(i + 1); };
  TOptionForm form(pvr_, s_, env, tables_, main_, host);
  form.ShowSettings();
  QCoreApplication::processEvents();
  ASSERT_EQ(form.DeviceTabs->count(), 2);
  EXPECT_EQ(form.DeviceTabs->tabText(1), "Card 2");
  EXPECT_EQ(form.DeviceRoleGroup(0)->checkedId(), TDeviceRoles::kMain);
  EXPECT_EQ(form.DeviceRoleGroup(1)->checkedId(), TDeviceRoles::kRecordOnly);
  EXPECT_EQ(form.DeviceAntennaCombo(1)->currentIndex(), 1);

  // The second device on cable, stored under its own key on OK.
  form.DeviceAntennaCombo(1)->setCurrentIndex(0);
  form.OkButtonClick();
  EXPECT_EQ(asked, 0);
  const std::string device2 = std::string(vantra::settings::kDataKey) + "\\Device2";
  EXPECT_EQ(vantra::settings::TPvrRegistry(HKEY_CURRENT_USER, device2).ReadInteger("AirSignal", -1), 0);

  // A main device clicked on one tab takes the role from the other; Cancel puts roles and antenna back.
  form.ShowSettings();
  QCoreApplication::processEvents();
  EXPECT_EQ(form.DeviceAntennaCombo(1)->currentIndex(), 0);
  form.DeviceRoleGroup(1)->button(TDeviceRoles::kMain)->click();
  EXPECT_EQ(form.DeviceRoleGroup(0)->checkedId(), TDeviceRoles::kRecordOnly);
  form.DeviceAntennaCombo(1)->setCurrentIndex(2);
  form.CancelButtonClick();
  EXPECT_EQ(form.Core().Roles.Main, 0);
  EXPECT_EQ(form.Core().Devices[1].AirSignal, 0);
  EXPECT_EQ(form.DeviceRoleGroup(1)->checkedId(), TDeviceRoles::kRecordOnly);
  EXPECT_EQ(asked, 0);
}

TEST_F(ScanFixture, DecoderChoiceShownStoredAndAppliedOnOkAndPutBackOnCancel) {
  gui::Application app(g_argc, g_argv, gui::Platform::Offscreen);
  s_.ints["ChannelScanned"] = 1;
  s_.ints["VideoDecoder"] = 9;  // outside the offered kinds: the user decoder
  s_.ints["UseDxva"] = 1;
  s_.VmrRenderer = false;
  vantra::settings::SettingsEnvironment env;
  TOptionForm form(pvr_, s_, env, tables_, main_, Host());
  form.ShowSettings();
  QCoreApplication::processEvents();
  EXPECT_EQ(form.VideoDecoderCombo->currentIndex(), 1);
  EXPECT_FALSE(form.VMRRendererCheck->isChecked());

  form.VideoDecoderCombo->setCurrentIndex(0);
  form.VMRRendererCheck->setChecked(true);
  form.OkButtonClick();
  EXPECT_EQ(s_.Int("VideoDecoder"), 3);
  EXPECT_TRUE(s_.VmrRenderer);
  // The engine renders through VMR and rebuilt its video.
  std::vector<uint8_t> vmr;
  for (const auto& c : e_->calls)
    if (c.command == pvr::PVR_SET_INFO && c.id == 0xA0000217) vmr = c.payload;
  ASSERT_GE(vmr.size(), 1u);
  EXPECT_EQ(vmr[0], 1);

  form.ShowSettings();
  QCoreApplication::processEvents();
  EXPECT_EQ(form.VideoDecoderCombo->currentIndex(), 0);
  EXPECT_TRUE(form.VMRRendererCheck->isChecked());
  form.VideoDecoderCombo->setCurrentIndex(1);
  form.VMRRendererCheck->setChecked(false);
  form.CancelButtonClick();
  EXPECT_EQ(s_.Int("VideoDecoder"), 3);
  EXPECT_TRUE(s_.VmrRenderer);
  EXPECT_EQ(form.VideoDecoderCombo->currentIndex(), 0);
}

// The user decoder's names come from the engine's two decoder lists (the MPEG-2 list sorted by
// name); the engine takes the chosen entries' list indexes at once, OK stores the names and
// Cancel goes back to the stored ones, the engine with them.
TEST_F(ScanFixture, DecoderNamesFromTheEngineListsReachItByTheirIndexes) {
  gui::Application app(g_argc, g_argv, gui::Platform::Offscreen);
  e_->props[0xA0000228] = NameListBlock({"Zeta Decoder", "Alpha Decoder", "Oska DTV Video Decoder"});
  e_->props[0xA000022A] = NameListBlock({"H264 A", "H264 B"});
  s_.ints["ChannelScanned"] = 1;
  s_.strings["OuterDecoderName"] = "Zeta Decoder";
  s_.strings["ExtVDecName"] = "H264 B";
  const auto lastIndexes = [this] {
    int32_t v = -1;
    for (const auto& c : e_->calls)
      if (c.command == pvr::PVR_SET_INFO && c.id == 0xA0000228 && c.payload.size() >= 4) std::memcpy(&v, c.payload.data(), 4);
    return v;
  };
  vantra::settings::SettingsEnvironment env;
  TOptionForm form(pvr_, s_, env, tables_, main_, Host());
  ASSERT_EQ(form.OuterDecCombo->count(), 3);
  EXPECT_EQ(form.OuterDecCombo->itemText(0), "Alpha Decoder");
  EXPECT_EQ(form.OuterDecCombo->currentText(), "Zeta Decoder");
  EXPECT_EQ(form.ExtVDecComboBox->currentText(), "H264 B");
  EXPECT_EQ(lastIndexes(), 0 + (1 << 16));  // engine entry 0, H.264 entry 1
  form.ShowSettings();
  QCoreApplication::processEvents();
  form.OuterDecCombo->setCurrentIndex(0);
  EXPECT_EQ(lastIndexes(), 1 + (1 << 16));
  form.OkButtonClick();
  EXPECT_EQ(s_.Str("OuterDecoderName"), "Alpha Decoder");
  EXPECT_EQ(vantra::settings::TPvrRegistry(HKEY_CURRENT_USER, vantra::settings::kDataKey).ReadString("OuterDecoderName", ""),
            "Alpha Decoder");

  form.ShowSettings();
  QCoreApplication::processEvents();
  form.OuterDecCombo->setCurrentIndex(1);
  form.ExtVDecComboBox->setCurrentIndex(0);
  EXPECT_EQ(lastIndexes(), 2 + (0 << 16));
  form.CancelButtonClick();
  EXPECT_EQ(s_.Str("OuterDecoderName"), "Alpha Decoder");
  EXPECT_EQ(form.OuterDecCombo->currentText(), "Alpha Decoder");
  EXPECT_EQ(lastIndexes(), 1 + (1 << 16));

  // The user decoder's property page: the engine is asked to open it.
  form.ShowSettings();
  QCoreApplication::processEvents();
  form.VideoDecoderCombo->setCurrentIndex(1);
  ASSERT_TRUE(form.FilterPropertiesButton->isEnabled());
  form.FilterPropertiesButton->click();
  std::vector<uint8_t> page;
  for (const auto& c : e_->calls)
    if (c.command == pvr::PVR_SET_INFO && c.id == 0xA0000229) page = c.payload;
  ASSERT_GE(page.size(), 1u);
  EXPECT_EQ(page[0], 1);
  form.CancelButtonClick();

  // Chosen, OK'd, then refused by the engine: the decoder of the last OK comes back.
  form.ShowSettings();
  QCoreApplication::processEvents();
  form.OuterDecCombo->setCurrentIndex(2);  // Zeta
  form.OkButtonClick();
  form.ShowSettings();
  QCoreApplication::processEvents();
  form.OuterDecCombo->setCurrentIndex(1);  // Oska, not yet confirmed
  form.RollbackPrevOuterDecCombo();
  EXPECT_EQ(form.OuterDecCombo->currentText(), "Zeta Decoder");
  EXPECT_EQ(s_.Str("OuterDecoderName"), "Zeta Decoder");
  EXPECT_EQ(lastIndexes(), 0 + (1 << 16));
  form.CancelButtonClick();

  // The engine fell back to its own decoder (0xBAE5): the decoder of the last OK, and the
  // unified decoder without DxVA on the VMR renderer, stored.
  s_.ints["VideoDecoder"] = decUser;
  s_.ints["UseDxva"] = 1;
  s_.ints["VmrRenderer"] = 0;
  form.OuterDecCombo->setCurrentIndex(1);
  form.DecoderFallback();
  EXPECT_EQ(form.OuterDecCombo->currentText(), "Zeta Decoder");
  EXPECT_EQ(s_.Int("VideoDecoder"), decUnified);
  EXPECT_EQ(s_.Int("UseDxva"), 0);
  EXPECT_EQ(s_.Int("VmrRenderer"), 1);
  EXPECT_FALSE(form.DXVACheck->isChecked());
  EXPECT_TRUE(form.VMRRendererCheck->isChecked());
  EXPECT_EQ(vantra::settings::TPvrRegistry(HKEY_CURRENT_USER, vantra::settings::kDataKey).ReadInteger("VideoDecoder", -1),
            decUnified);
}

// The Decoder tab follows the decoder in use: the software decoder's deinterlacing modes with
// its 1080i quality and the processors that quality needs, the DxVA decoder's own values; the
// renderer boxes of the Display and Decoder tabs agree, and in digital mode the picture controls
// act only without the mixing renderer; the property button moves beside the list it serves.
TEST_F(ScanFixture, DecoderTabDeinterlacingQualityRendererAndPropertyButton) {
  gui::Application app(g_argc, g_argv, gui::Platform::Offscreen);
  // The unified decoder: in software deinterlaced with a quality choice, with DxVA its own
  // deinterlacing; both may change mode.
  CodecCaps([](uint32_t codec, uint32_t sub) {
    return codec != 3 ? 0u : sub == 0 ? (1u << 2 | 1u << 3 | 1u << 6) : (1u | 1u << 2 | 1u << 6);
  });
  e_->Prop<uint8_t>(vantra::shell::prop::IsDigitalMode, 1);
  e_->Prop<int32_t>(0xA000041D, 2);  // MPEG-2
  s_.ints["ChannelScanned"] = 1;
  s_.ints["VideoDecoder"] = decUnified;
  s_.ints["UseDxva"] = 0;
  s_.VmrRenderer = true;
  s_.ints["DigitalDeinterlaceMode"] = 1;  // weave
  s_.SoftDeinterlace = 5;                 // bob
  s_.DecoderQuality = 0;                  // highest
  vantra::settings::SettingsEnvironment env;
  TOptionForm form(pvr_, s_, env, tables_, main_, Host());
  form.ShowSettings();
  form.SelectPage(TOptionForm::kVideo);
  QCoreApplication::processEvents();
  EXPECT_EQ(form.HardwareSettingGroup->title(), "Video Decoder Option - MPEG2");
  ASSERT_EQ(form.DigitalDeinterlaceCombo->count(), 4);
  EXPECT_EQ(form.DigitalDeinterlaceCombo->currentText(), "BOB");
  EXPECT_FALSE(form.SoftQualityBox->isHidden());
  EXPECT_EQ(form.SoftQualityGroup->checkedId(), 2);
  EXPECT_EQ(form.MinimumCPULabel1->text().toStdString(), SettingsText(55539));
  form.SoftQualityGroup->button(0)->click();
  EXPECT_EQ(form.MinimumCPULabel1->text().toStdString(), SettingsText(55536));
  EXPECT_EQ(form.MinimumCPULabel2->text().toStdString(), SettingsText(55540));

  // The renderer: both boxes agree whichever is clicked; the picture controls follow.
  EXPECT_TRUE(form.VMRRendererCheck2->isChecked());
  EXPECT_FALSE(form.BrightnessScrollBar->isEnabled());
  form.VMRRendererCheck2->click();
  EXPECT_FALSE(form.VMRRendererCheck->isChecked());
  EXPECT_TRUE(form.BrightnessScrollBar->isEnabled());
  EXPECT_TRUE(form.PictureDefaultButton->isEnabled());
  form.VMRRendererCheck->click();
  EXPECT_TRUE(form.VMRRendererCheck2->isChecked());
  EXPECT_FALSE(form.GammaScrollBar->isEnabled());

  // DxVA on: its three values, the stored one shown; the quality group goes.
  form.DXVACheck->click();
  ASSERT_EQ(form.DigitalDeinterlaceCombo->count(), 3);
  EXPECT_EQ(form.DigitalDeinterlaceCombo->currentText(), "WEAVE");
  EXPECT_TRUE(form.SoftQualityBox->isHidden());
  form.DigitalDeinterlaceCombo->setCurrentIndex(1);  // BOB
  e_->calls.clear();
  form.OkButtonClick();
  EXPECT_EQ(s_.Int("DigitalDeinterlaceMode"), 0);
  EXPECT_EQ(s_.SoftDeinterlace, 5);
  EXPECT_EQ(s_.DecoderQuality, 0);  // the quality belongs to the software decoder
  std::vector<uint8_t> deinterlace;
  for (const auto& c : e_->calls)
    if (c.command == pvr::PVR_SET_INFO && c.id == 0xE0000005) deinterlace = c.payload;
  ASSERT_FALSE(deinterlace.empty());
  EXPECT_EQ(deinterlace[0], 0);

  // The property button: 8 pixels right of the list it serves.
  const auto besides = [&form](QWidget* list) {
    QCoreApplication::processEvents();
    const QRect b = form.FilterPropertiesButton->geometry(), l = list->geometry();
    return b.left() == l.right() + 1 + 8 && b.center().y() == l.center().y();
  };
  form.ShowSettings();
  form.SelectPage(TOptionForm::kVideo);
  QCoreApplication::processEvents();
  EXPECT_TRUE(besides(form.OuterDecCombo));
  EXPECT_FALSE(form.FilterPropertiesButton->isEnabled());
  e_->Prop<int32_t>(0xA000041D, 3);  // H.264 on the unified decoder: beside the decoder kind
  form.CancelButtonClick();
  form.ShowSettings();
  form.SelectPage(TOptionForm::kVideo);
  EXPECT_EQ(form.HardwareSettingGroup->title(), "Video Decoder Option - H.264");
  EXPECT_TRUE(besides(form.VideoDecoderCombo));
  EXPECT_TRUE(form.FilterPropertiesButton->isEnabled());
  // The user decoder without an H.264 list of its own: no page to open, beside the kind.
  form.VideoDecoderCombo->setCurrentIndex(1);
  EXPECT_TRUE(besides(form.VideoDecoderCombo));
  EXPECT_FALSE(form.FilterPropertiesButton->isEnabled());
  form.CancelButtonClick();
}

// The engine's picture events while the window is open: a new stream names itself in the
// decoder group; a failed decoder connection leaves the unified decoder on a fixed VMR
// renderer, which OK stores.
TEST_F(ScanFixture, DecoderPageFollowsTheEnginesEvents) {
  gui::Application app(g_argc, g_argv, gui::Platform::Offscreen);
  e_->Prop<int32_t>(0xA000041D, 2);
  s_.ints["ChannelScanned"] = 1;
  s_.ints["VideoDecoder"] = decUser;
  s_.ints["UseDxva"] = 1;
  s_.VmrRenderer = false;
  vantra::settings::SettingsEnvironment env;
  TOptionForm form(pvr_, s_, env, tables_, main_, Host());
  form.RefreshDecoderPage();  // not shown: nothing to refresh
  form.ShowSettings();
  QCoreApplication::processEvents();
  EXPECT_EQ(form.HardwareSettingGroup->title(), "Video Decoder Option - MPEG2");
  // An H.264 stream without an H.264 decoder of the user's: the shown tab takes the unified
  // decoder on VMR; Cancel goes back to the choice of the showing.
  e_->Prop<int32_t>(0xA000041D, 3);
  form.VideoStreamTypeChanged(3);
  EXPECT_EQ(form.HardwareSettingGroup->title(), "Video Decoder Option - H.264");
  EXPECT_EQ(form.VideoDecoderCombo->currentIndex(), 0);
  EXPECT_FALSE(form.DXVACheck->isChecked());
  EXPECT_TRUE(form.VMRRendererCheck->isChecked() && form.VMRRendererCheck2->isChecked());
  form.CancelButtonClick();
  EXPECT_EQ(form.Core().DecoderValues().VideoDecoderIndex, decUser);
  form.ShowSettings();
  QCoreApplication::processEvents();
  EXPECT_EQ(form.VideoDecoderCombo->currentIndex(), 1);
  form.RefreshDecoderPage();
  EXPECT_EQ(form.HardwareSettingGroup->title(), "Video Decoder Option - H.264");
  form.DecoderConnectionFailed();
  EXPECT_EQ(form.VideoDecoderCombo->currentIndex(), 0);
  EXPECT_FALSE(form.DXVACheck->isChecked());
  EXPECT_TRUE(form.VMRRendererCheck->isChecked() && form.VMRRendererCheck2->isChecked());
  EXPECT_FALSE(form.VMRRendererCheck->isEnabled() || form.VMRRendererCheck2->isEnabled());
  form.OkButtonClick();
  vantra::settings::TPvrRegistry data(HKEY_CURRENT_USER, vantra::settings::kDataKey);
  EXPECT_EQ(data.ReadInteger("VideoDecoder", -1), decUnified);
  EXPECT_EQ(data.ReadInteger("UseDxva", -1), 0);
  EXPECT_EQ(data.ReadInteger("VmrRenderer", -1), 1);
}

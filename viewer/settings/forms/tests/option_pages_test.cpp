// The settings window's General, Video, Audio, EPG and PIP pages on Qt's offscreen platform
// against the stand-in engine. Each page's fields come as a table: the stored value shows in
// its control, a changed control is stored (in the settings and the registry) on OK, and a
// change cancelled goes back. The controls that act at once reach the engine at once, and
// Cancel returns the engine to the stored values.
#include <gtest/gtest.h>

#include <QButtonGroup>
#include <QGroupBox>
#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QComboBox>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <cstring>
#include <optional>

#include "gui/application.h"
#include "gui/vcl.h"
#include "win/module.h"
#include <QLabel>
#include <filesystem>
#include "optionform/option_form.h"
#include "offscreen_args.h"
#include "scan_fixture.h"
#include "settings/pvr_registry.h"
#include "shell/display.h"
#include "win/seams.h"

using namespace vantra::optionform;
using namespace vantra::optionform::testing;
namespace shell = vantra::shell;

namespace {

// One field: its control, its stored name, a stored value and what the control shows for it
// (check state, item or button id, number), then a new control state and the value it stores.
struct Field {
  const char* control;
  const char* setting;
  int32_t stored, shown, input, expected;
};

// The control's state as a number, and a new state put into it as the user would.
int Shown(QObject* c) {
  if (auto* x = qobject_cast<QCheckBox*>(c)) return x->isChecked() ? 1 : 0;
  if (auto* x = qobject_cast<QComboBox*>(c)) return x->currentIndex();
  if (auto* x = qobject_cast<QButtonGroup*>(c)) return x->checkedId();
  if (auto* x = qobject_cast<QScrollBar*>(c)) return x->value();
  if (auto* x = qobject_cast<QSpinBox*>(c)) return x->value();
  if (auto* x = qobject_cast<QPushButton*>(c)) return x->property("colour").toInt();
  ADD_FAILURE() << "no such control kind";
  return -1;
}

void Input(QObject* c, int v) {
  if (auto* x = qobject_cast<QCheckBox*>(c)) x->setChecked(v != 0);
  else if (auto* x = qobject_cast<QComboBox*>(c)) x->setCurrentIndex(v);
  else if (auto* x = qobject_cast<QButtonGroup*>(c)) x->button(v)->click();
  else if (auto* x = qobject_cast<QScrollBar*>(c)) x->setValue(v);
  else if (auto* x = qobject_cast<QSpinBox*>(c)) x->setValue(v);
  else if (auto* x = qobject_cast<QPushButton*>(c)) x->setProperty("colour", v);
}

class PagesFixture : public ScanFixture {
 protected:
  void SetUp() override {
    ScanFixture::SetUp();
    s_.ints["ChannelScanned"] = 1;  // no first-start scan
  }
  // The last value the engine was given for a property (none when it was not set).
  std::optional<int32_t> LastSet(uint32_t id) const {
    std::optional<int32_t> v;
    for (const auto& c : e_->calls)
      if (c.command == pvr::PVR_SET_INFO && c.id == id && c.payload.size() >= 4) {
        int32_t x;
        std::memcpy(&x, c.payload.data(), 4);
        v = x;
      }
    return v;
  }
  // Shows, OKs and cancels the fields of one page.
  void CheckFields(const std::vector<Field>& fields) {
    for (const auto& f : fields) s_.ints[f.setting] = f.stored;
    vantra::settings::SettingsEnvironment env;
    TOptionForm form(pvr_, s_, env, tables_, main_, Host());
    form.ShowSettings();
    QCoreApplication::processEvents();
    auto control = [&form](const Field& f) {
      QObject* c = form.findChild<QObject*>(f.control);
      EXPECT_NE(c, nullptr) << f.control;
      return c;
    };
    for (const auto& f : fields) {
      EXPECT_EQ(Shown(control(f)), f.shown) << f.control;
      Input(control(f), f.input);
    }
    form.OkButtonClick();
    EXPECT_FALSE(form.isVisible());
    vantra::settings::TPvrRegistry data(HKEY_CURRENT_USER, vantra::settings::kDataKey);
    for (const auto& f : fields) {
      EXPECT_EQ(s_.Int(f.setting), f.expected) << f.setting;
      EXPECT_EQ(data.ReadInteger(f.setting, -12345), f.expected) << f.setting;
    }

    // Changed again and cancelled: the settings and the controls show the stored values.
    form.ShowSettings();
    QCoreApplication::processEvents();
    for (const auto& f : fields) Input(control(f), f.shown);
    form.CancelButtonClick();
    for (const auto& f : fields) {
      EXPECT_EQ(s_.Int(f.setting), f.expected) << f.setting;
      EXPECT_EQ(Shown(control(f)), f.input) << f.control;
    }
  }
};

}  // namespace

TEST_F(PagesFixture, GeneralDisplayAndOsdFields) {
  gui::Application app(g_argc, g_argv, gui::Platform::Offscreen);
  CheckFields({
      {"FileRepeatCheck", "FileRepeat", 0, 0, 1, 1},
      {"FullScreenRefreshCheck", "FullscreenRefresh", 1, 1, 0, 0},
      {"MouseWheelCheck", "UseMouseWheel", 1, 1, 0, 0},
      {"ShowAsHmsCheck", "ShowAsHMS", 0, 0, 1, 1},
      {"MagnaticControllerCheck", "IsMagnaitcMainController", 1, 1, 0, 0},
      {"ShowOverlayWndCheck", "ShowAutoOvelay", 0, 0, 1, 1},
      {"ShowChannelListCheck", "ShowAutoChList", 1, 1, 0, 0},
      {"TaskPriorityCombo", "TaskPriority", 5, 3, 0, 2},  // items are priorities from 2
      {"SelectSkinCombo", "SkinInfo", 2, 2, 3, 3},
      // The position is chosen while the OSD is on: its options rest while it is off.
      {"OsdPositionGroup", "OSDDisplayPos", 1, 1, 0, 0},
      {"OSDCheckBox", "ShowOSD", 1, 1, 0, 0},
      {"RemoteOSDCheckBox", "RemoteOSD", 0, 0, 1, 1},
      {"AdvancedOsdCheckBox", "AdvancedOSD", 1, 1, 0, 0},
      {"SignalStrengthCheckBox", "ShowSignalStrength", 0, 0, 1, 1},
      {"OsdChannelColorShape", "OSDChannelColor", 65280, 65280, 0x0000FF, 0x0000FF},
      {"OsdStationColorShape", "OSDStationColor", 7012339, 7012339, 0xFFFFFF, 0xFFFFFF},
  });
}

TEST_F(PagesFixture, VideoPictureCropAspectAndDeinterlaceFields) {
  gui::Application app(g_argc, g_argv, gui::Platform::Offscreen);
  CheckFields({
      {"BrightnessScrollBar", "Brightness", 5, 5, -32, -32},
      {"ContrastScrollBar", "Contrast", -3, -3, 32, 32},
      {"HueScrollBar", "Hue", 0, 0, 7, 7},
      {"SaturationScrollBar", "Saturation", 1, 1, 2, 2},
      {"GammaScrollBar", "Gamma", 0, 0, -1, -1},
      {"CropTopEdit", "CroppingTop", 20, 20, 400, 400},
      {"CropBottomEdit", "CroppingBottom", 20, 20, 0, 0},
      {"CropLeftEdit", "CroppingLeft", 20, 20, 600, 600},
      {"CropRightEdit", "CroppingRight", 10, 10, 11, 11},
      {"AspectGroup", "AspectRatio", 0, 0, 5, 5},  // 16:10 keeps its own value
      {"AnalogDeinterlaceCombo", "AnalogWeaveMode", 1, 1, 2, 2},
  });
}

TEST_F(PagesFixture, AudioFields) {
  gui::Application app(g_argc, g_argv, gui::Platform::Offscreen);
  CheckFields({
      {"AudioSupport88xCheck", "Audio88xSupport", 1, 1, 0, 0},
      {"AudioDirectSoundCheck", "AudioDirectSound", 1, 1, 0, 0},
      {"AudioMultiSoundCombo", "AudioMultiSound", 0, 0, 1, 1},
      {"AudioLanguageCombo", "AudioMultiLanguage", 2, 0, 2, 4},  // items are languages from 2
      {"AudioMixerSourceCombo", "AnalogAudioSource", 1, 1, 4, 4},
      {"AudioMixerAttenuationEdit", "AudioAttenuation", 0, 0, -15, -15},
      {"AudioSoundMuteCheck", "AudioSoundMute", 0, 0, 1, 1},
      {"AudioOutputCombo", "DigitalAuidoOutput", 0, 0, 1, 1},
      {"AudioLanguageCheckBox", "DigitalAudioLangauge", 1, 1, 0, 0},
      {"AudioAutoControlCheckBox", "AudioAutoControl", 0, 0, 1, 1},
  });
}

TEST_F(PagesFixture, EpgFields) {
  gui::Application app(g_argc, g_argv, gui::Platform::Offscreen);
  CheckFields({
      {"ChannelGuideGroup", "UseStreamingEpg", 1, 0, 1, 0},  // the stream guide is the first item
      {"EnableInternetCheck", "EnableInternet", 0, 0, 1, 1},
      {"CheckIntervalCombo", "ReservationCheckInterval", 90, 3, 6, 0},
  });
}

TEST_F(PagesFixture, PictureAndAudioActAtOnceAndCancelPutsTheEngineBack) {
  gui::Application app(g_argc, g_argv, gui::Platform::Offscreen);
  s_.ints["Brightness"] = 4;
  s_.ints["AspectRatio"] = shell::ratio4x3Fixed;
  s_.ints["AudioAttenuation"] = -2;
  s_.ints["DigitalAuidoOutput"] = 0;
  vantra::settings::SettingsEnvironment env;
  std::vector<std::string> told;
  OptionHost host = Host();
  host.settingsChanged = [&told](const std::vector<std::string>& names) { told = names; };
  TOptionForm form(pvr_, s_, env, tables_, main_, host);
  form.ShowSettings();
  QCoreApplication::processEvents();
  // Showing hands nothing to the engine.
  EXPECT_FALSE(LastSet(0xC8000000));

  form.BrightnessScrollBar->setValue(-10);
  EXPECT_EQ(LastSet(0xC8000000), -10);
  EXPECT_EQ(s_.Int("Brightness"), -10);
  form.AspectGroup->button(shell::ratio16x9Fixed)->click();
  EXPECT_EQ(pvr_.AspectRatio(), shell::ratio16x9Fixed);
  form.AudioMixerAttenuationEdit->setValue(7);
  EXPECT_EQ(LastSet(0xE0000011), 7);
  form.AudioOutputCombo->setCurrentIndex(1);
  EXPECT_EQ(LastSet(0xC8000007), 7);  // 5.1 channels

  // The crop waits for OK; Cancel returns all of it.
  const size_t cropsBefore = e_->Count(pvr::PVR_SET_INFO, 0xC800000B);
  form.CropTopEdit->setValue(100);
  EXPECT_EQ(e_->Count(pvr::PVR_SET_INFO, 0xC800000B), cropsBefore);
  form.CancelButtonClick();
  EXPECT_EQ(LastSet(0xC8000000), 4);
  EXPECT_EQ(pvr_.AspectRatio(), shell::ratio4x3Fixed);
  EXPECT_EQ(LastSet(0xE0000011), -2);
  EXPECT_EQ(LastSet(0xC8000007), 2);
  EXPECT_EQ(s_.Int("Brightness"), 4);
  EXPECT_EQ(s_.Int("CroppingTop"), 20);
  EXPECT_EQ(form.BrightnessScrollBar->value(), 4);

  // OK hands over what changed: the crop rectangle once, nothing for unchanged values; the main
  // window hears the names of the changed settings.
  EXPECT_TRUE(told.empty());
  form.ShowSettings();
  QCoreApplication::processEvents();
  form.CropTopEdit->setValue(100);
  form.SelectSkinCombo->setCurrentIndex(1);
  form.OkButtonClick();
  EXPECT_EQ(e_->Count(pvr::PVR_SET_INFO, 0xC800000B), cropsBefore + 1);
  EXPECT_EQ(s_.Int("CroppingTop"), 100);
  EXPECT_EQ(s_.Int("SkinInfo"), 1);
  EXPECT_EQ(LastSet(0xC8000000), 4);
  EXPECT_EQ(told, (std::vector<std::string>{"SkinInfo", "CroppingTop"}));

  // The picture's Default puts the five values and sharpness to 0 at once.
  form.ShowSettings();
  QCoreApplication::processEvents();
  form.PictureDefaultButton->click();
  EXPECT_EQ(LastSet(0xC8000000), 0);
  EXPECT_EQ(LastSet(0xC8000004), 0);
  EXPECT_EQ(form.BrightnessScrollBar->value(), 0);
  form.CropDefaultButton->click();
  EXPECT_EQ(form.CropTopEdit->value(), 20);
  form.OkButtonClick();
  EXPECT_EQ(s_.Int("Brightness"), 0);
  EXPECT_EQ(s_.Int("CroppingTop"), 20);
}

// Start-up hands the stored decoder choice to the engine: DxVA use for the DTV decoder, the
// decoder index and the renderer kind (a stored index outside 3..5 also takes the renderer
// from DxVA use).
TEST_F(PagesFixture, StartUpHandsTheDecoderChoiceToTheEngine) {
  e_->setSizes[0xD0000005] = 8;
  struct Case {
    const char* name;
    int32_t storedDecoder, storedDxva;
    bool storedVmr;
    std::optional<int32_t> dxva;
    int32_t decoder, vmr;
  } cases[] = {
      {"defaults", 0, 1, false, 1, 3, 0},
      {"no DxVA", 0, 0, false, 0, 3, 1},
      {"DTV decoder, mixing renderer kept", 3, 1, true, 1, 3, 1},
      {"system decoder", 5, 1, false, std::nullopt, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e_->calls.clear();
    s_.ints["VideoDecoder"] = c.storedDecoder;
    s_.ints["UseDxva"] = c.storedDxva;
    s_.VmrRenderer = c.storedVmr;
    vantra::settings::SettingsEnvironment env;
    TOptionCore core(pvr_, s_, env, tables_, main_, Host());
    core.ApplyToEngine();
    EXPECT_EQ(LastSet(0xA0000419), c.dxva);
    std::optional<int32_t> decoder;
    for (const auto& call : e_->calls)
      if (call.command == pvr::PVR_SET_INFO && call.id == 0xD0000005 && call.payload.size() >= 8 &&
          call.payload[0] == 2)
        std::memcpy(&decoder.emplace(), call.payload.data() + 4, 4);
    EXPECT_EQ(decoder, c.decoder);
    EXPECT_EQ(LastSet(0xA0000217), c.vmr);
  }
}

TEST_F(PagesFixture, OutOfRangeValuesAreRefusedAndStoredOnesClampedOnShow) {
  TPageValues pages(pvr_, s_);
  s_.ints["Brightness"] = 3;
  // Values outside a setting's range, and names that are no page setting, leave the store.
  const std::vector<std::pair<const char*, int32_t>> refused = {
      {"Brightness", 33}, {"Brightness", -33}, {"CroppingTop", 401}, {"CroppingLeft", -1},
      {"AudioAttenuation", 16}, {"AspectRatio", 6}, {"TaskPriority", 1}, {"NoSuchSetting", 0}};
  for (const auto& [name, v] : refused) EXPECT_FALSE(pages.Set(name, v)) << name << " " << v;
  EXPECT_EQ(s_.Int("Brightness"), 3);
  EXPECT_FALSE(pages.SetLive("Brightness", 33));
  EXPECT_FALSE(LastSet(0xC8000000));
  EXPECT_TRUE(pages.SetLive("Brightness", -32));
  EXPECT_EQ(LastSet(0xC8000000), -32);
}

TEST_F(PagesFixture, PipChoiceReachesTheEngineOnlyWhilePictureInPictureRuns) {
  gui::Application app(g_argc, g_argv, gui::Platform::Offscreen);
  vantra::settings::SettingsEnvironment env;
  TOptionForm form(pvr_, s_, env, tables_, main_, Host());
  form.ShowSettings();
  QCoreApplication::processEvents();
  EXPECT_FALSE(form.PipPosGroup->button(0)->isEnabled());
  form.PipPosGroup->button(2)->setChecked(true);
  form.OkButtonClick();
  EXPECT_EQ(form.Core().Pages.Pip.position, 2);
  EXPECT_FALSE(LastSet(0xA0003004));

  e_->Prop<int32_t>(0xA0003000, shell::pip);
  e_->Prop<int32_t>(0xA0003001, 1);
  form.ShowSettings();
  QCoreApplication::processEvents();
  EXPECT_TRUE(form.PipPosGroup->button(0)->isEnabled());
  EXPECT_EQ(form.PipPosGroup->checkedId(), 2);
  form.PipSizeGroup->button(2)->setChecked(true);
  form.CancelButtonClick();
  EXPECT_EQ(form.Core().Pages.Pip.size, shell::sizeNormal);
  form.ShowSettings();
  QCoreApplication::processEvents();
  form.PipPosGroup->button(3)->setChecked(true);
  form.PipSizeGroup->button(0)->setChecked(true);
  form.OkButtonClick();
  EXPECT_EQ(LastSet(0xA0003004), 3);
  EXPECT_EQ(LastSet(0xA0003005), 0);
}

TEST_F(PagesFixture, QualityFields) {
  gui::Application app(g_argc, g_argv, gui::Platform::Offscreen);
  s_.ints["Quality"] = shell::qualMpeg2;
  CheckFields({
      {"TvFormatRadios", "VideoFormat", 0, 0, 1, 1},
      {"ResolutionCombo", "EncodingResolution", 0, 0, 3, 3},
      {"VideoKbpsEdit", "VideoKbps", 5000, 5000, 6000, 6000},
      {"VbrCheck", "EncodingMode", 0, 0, 1, 1},
      {"VarianceEdit", "VideoVariance", 0, 0, 30, 30},
      {"AudioRateCombo", "AudioKbps", shell::audioRate192KHz, 0, 2, shell::audioRate384KHz},
      {"AudioSamplingCombo", "AudioSamplingRate", 1, 1, 0, 0},
      {"AudioGainEdit", "AudioGain", 0, 0, -20, -20},
  });
}

TEST_F(PagesFixture, AnalogRecordingFields) {
  gui::Application app(g_argc, g_argv, gui::Platform::Offscreen);
  s_.ints["AnalogRecProfile"] = profMpeg2;
  s_.ints["VideoFormat"] = shell::formatNTSC;
  CheckFields({
      {"AnalogRecordSizeComboBox", "AnalogRecSize", 2, 2, 0, 0},
      {"AnalogRecordFrameComboBox", "AnalogRecFrame", 3, 3, 4, 4},
      {"AnalogRecordQualityComboBox", "AnalogRecQuality", 2, 2, 4, 4},
      {"AnalogRecordBitrateEdit", "AnalogRecBitrate", 2500, 2500, 3050, 3050},
      {"AnalogRecordAudioLevelEdit", "AnalogRecAudioLevel", 100, 100, 55, 55},
      {"AnalogRecordAudioBitrateCombo", "AnalogRecAudioBitrate", 5, 5, 7, 7},
  });
}

// The engine's Windows Media profiles and AVI compressors fill their combos; the arrow shows
// the combo's list box in place of a list of its own (the others hidden), a click there takes
// the entry; OK stores the indexes and hands them to the engine.
TEST_F(PagesFixture, StreamProfileListsComeFromTheEngine) {
  gui::Application app(g_argc, g_argv, gui::Platform::Offscreen);
  pvr_.RecCapabilities |= 1u << shell::cap1SwEncoder;
  const auto names = [](std::vector<std::string> n, int32_t current, size_t entry, size_t at, size_t size) {
    std::vector<uint8_t> b(size, 0);
    const int32_t count = static_cast<int32_t>(n.size());
    std::memcpy(b.data(), &count, 4);
    std::memcpy(b.data() + 4, &current, 4);
    for (size_t i = 0; i < n.size(); ++i) std::memcpy(b.data() + 8 + i * entry + at, n[i].data(), n[i].size());
    return b;
  };
  e_->props[0xA0000A0A] = names({"WMV 8 for Dial-up", "WMV 8 for LAN"}, 1, 1244, 56, 92064);
  e_->props[0xA0000A0B] = names({"DV Video Encoder", "MJPEG", "Xvid"}, 0, 64, 0, 25612);
  e_->props[0xA0000A0C] = names({"PCM", "MPEG Layer-3"}, 0, 64, 0, 25612);
  s_.ints["AnalogRecProfile"] = profAvi;
  {
    vantra::settings::SettingsEnvironment env;
    TOptionForm form(pvr_, s_, env, tables_, main_, Host());
    auto* video = form.AviVideoComboBox;
    ASSERT_EQ(video->count(), 3);
    EXPECT_EQ(video->itemText(2), "Xvid");
    EXPECT_EQ(form.WmvComboBox->itemText(1), "WMV 8 for LAN");
    form.ShowSettings();
    QCoreApplication::processEvents();
    EXPECT_TRUE(video->isEnabled());
    EXPECT_FALSE(form.WmvComboBox->isEnabled());  // not the WMV profile
    form.WmvComboBox->showPopup();
    EXPECT_FALSE(form.WmvListBox->isHidden());
    video->showPopup();  // one list box at a time
    EXPECT_TRUE(form.WmvListBox->isHidden());
    ASSERT_FALSE(form.AviVideoListBox->isHidden());
    video->showPopup();  // the arrow again hides it
    EXPECT_TRUE(form.AviVideoListBox->isHidden());
    video->showPopup();
    form.AviVideoListBox->setCurrentRow(2);
    emit form.AviVideoListBox->itemClicked(form.AviVideoListBox->item(2));
    EXPECT_EQ(video->currentIndex(), 2);
    EXPECT_EQ(video->toolTip(), "Xvid");
    EXPECT_TRUE(form.AviVideoListBox->isHidden());
    form.AviAudioComboBox->setCurrentIndex(1);
    EXPECT_NE(form.AnalogRecordInfomationMemo->toPlainText().indexOf("Video : Xvid\nAudio : MPEG Layer-3"), -1);
    form.OkButtonClick();
  }
  EXPECT_EQ(s_.Int("AnalogRecAviVideoCompressor"), 2);
  EXPECT_EQ(s_.Int("AnalogRecAviAudioCompressor"), 1);
  EXPECT_EQ(LastSet(0xA0000A0B), 2);
  EXPECT_EQ(LastSet(0xA0000A0C), 1);
}

TEST_F(PagesFixture, PresetsAndProfilesFillTheirValuesAndReachTheEngineOnOk) {
  gui::Application app(g_argc, g_argv, gui::Platform::Offscreen);
  pvr_.RecCapabilities |= 1u << shell::cap1HwEncoder | 1u << shell::cap1SwEncoder;
  s_.ints["Quality"] = shell::qualStandard;
  s_.ints["LimitlessRec"] = 0;
  s_.ints["RecSizePerFile"] = 2048;
  s_.ints["VideoFormat"] = shell::formatPAL;
  s_.ints["AnalogRecProfile"] = profMpeg1;
  vantra::settings::SettingsEnvironment env;
  OptionHost host = Host();
  std::pair<int, int> restarted{-1, -1};
  host.restartEncoder = [&restarted](int q, int r) { restarted = {q, r}; };
  TOptionForm form(pvr_, s_, env, tables_, main_, host);
  form.ShowSettings();
  QCoreApplication::processEvents();
  // Without DivX the fourth item is the optional MPEG-1 preset; PAL lists 576-line sizes.
  EXPECT_EQ(form.QualityRadios->button(3)->text(), "Optional (MPEG1)");
  EXPECT_EQ(form.ResolutionCombo->itemText(0), "720x576");
  form.TvFormatRadios->button(shell::formatSECAM)->click();
  EXPECT_EQ(form.ResolutionCombo->itemText(3), "352x288");  // SECAM as PAL
  form.TvFormatRadios->button(shell::formatPAL)->click();

  // A preset shows the engine's row for it.
  form.QualityRadios->button(1)->click();  // SVCD
  EXPECT_EQ(form.VideoKbpsEdit->value(), 2500);
  EXPECT_EQ(form.ResolutionCombo->currentIndex(), shell::res66percentD1);
  EXPECT_TRUE(form.VideoKbpsEdit->isEnabled());
  EXPECT_FALSE(form.VbrCheck->isEnabled());

  // The analog profile's own values when the user picks one: VCD fixes quality and rate; a
  // stream profile has no rate; PAL frame rates do not change.
  form.AnalogRecordProfileRadio->button(profVcd)->click();
  EXPECT_EQ(form.AnalogRecordBitrateEdit->value(), 1500);
  EXPECT_EQ(form.AnalogRecordQualityComboBox->currentIndex(), 2);
  EXPECT_FALSE(form.AnalogRecordQualityComboBox->isEnabled());
  EXPECT_EQ(form.AnalogRecordSizeComboBox->itemText(0), "352x288");
  form.AnalogRecordProfileRadio->button(profWmv)->click();
  EXPECT_EQ(form.AnalogRecordBitrateEdit->value(), 0);
  EXPECT_FALSE(form.AnalogRecordAudioLevelEdit->isEnabled());
  form.AnalogRecordProfileRadio->button(profMpeg2)->click();
  EXPECT_EQ(form.AnalogRecordSizeComboBox->currentIndex(), 2);
  EXPECT_EQ(form.AnalogRecordSizeComboBox->itemText(2), "720x576");
  EXPECT_FALSE(form.AnalogRecordFrameComboBox->isEnabled());
  EXPECT_EQ(form.AnalogRecordFrameComboBox->currentIndex(), 2);  // 25.00
  EXPECT_EQ(form.AnalogRecordBitrateEdit->value(), 2000);         // the lowest quality WMV left

  // OK with the encoder stopped: the engine takes the preset and the analog settings.
  form.OkButtonClick();
  EXPECT_EQ(s_.Int("Quality"), shell::qualSvcd);
  EXPECT_EQ(pvr_.MasterQuality, shell::qualSvcd);
  EXPECT_EQ(restarted.first, -1);
  EXPECT_EQ(s_.Int("AnalogRecProfile"), profMpeg2);
  EXPECT_EQ(LastSet(47), 720);  // the recording width
  EXPECT_EQ(LastSet(48), 576);
  EXPECT_EQ(s_.Int("RecSizePerFile"), 2048);

  // A changed preset while the encoder runs live: the main window restarts it.
  e_->motion = shell::motionPlaying;
  form.ShowSettings();
  QCoreApplication::processEvents();
  form.QualityRadios->button(0)->click();  // VCD
  form.OkButtonClick();
  EXPECT_EQ(restarted, (std::pair<int, int>{shell::qualVcd, shell::resQuarterD1}));
  EXPECT_EQ(pvr_.MasterQuality, shell::qualSvcd);
  e_->motion = shell::motionStop;

  // The DivX preset records without a limit; another preset frees the limit again.
  pvr_.RecCapabilities |= 1u << shell::cap1Divx;
  TOptionForm divx(pvr_, s_, env, tables_, main_, host);
  divx.ShowSettings();
  QCoreApplication::processEvents();
  divx.QualityRadios->button(3)->click();  // "Divx (MPEG4)"
  EXPECT_TRUE(divx.LimitlessRecCheck->isChecked());
  EXPECT_FALSE(divx.LimitlessRecCheck->isEnabled());
  EXPECT_FALSE(divx.RecSizeEdit->isEnabled());
  divx.QualityRadios->button(2)->click();
  EXPECT_FALSE(divx.LimitlessRecCheck->isChecked());
  EXPECT_TRUE(divx.LimitlessRecCheck->isEnabled());
  EXPECT_TRUE(divx.RecSizeEdit->isEnabled());
  divx.CancelButtonClick();
}

TEST_F(PagesFixture, SideMenuStacksTheShownButtonsAndMarksThePage) {
  gui::Application app(g_argc, g_argv, gui::Platform::Offscreen);
  vantra::settings::SettingsEnvironment env;
  TOptionForm form(pvr_, s_, env, tables_, main_, Host());
  // One device: no Device page; the PIP button stays hidden.
  EXPECT_TRUE(form.PageButton(TOptionForm::kPip)->isHidden());
  EXPECT_TRUE(form.PageButton(TOptionForm::kDevice)->isHidden());
  EXPECT_EQ(form.PageButton(TOptionForm::kVideo)->text(), "Video");
  const int epg = form.PageButton(TOptionForm::kEpg)->y();
  EXPECT_EQ(epg, 8 + 5 * 40 + 1);
  form.SetPageButtonVisible(true, TOptionForm::kPip);
  form.SetPageButtonVisible(true, TOptionForm::kDevice);
  EXPECT_EQ(form.PageButton(TOptionForm::kEpg)->y(), epg + 40);
  EXPECT_EQ(form.PageButton(TOptionForm::kDevice)->y(), epg + 80);
  form.SetPageButtonVisible(false, TOptionForm::kPip);
  EXPECT_EQ(form.PageButton(TOptionForm::kDevice)->y(), epg + 40);

  form.SelectPage(TOptionForm::kAudio);
  EXPECT_TRUE(form.PageButton(TOptionForm::kAudio)->font().bold());
  EXPECT_FALSE(form.PageButton(TOptionForm::kGeneral)->font().bold());
  form.SetPageButtonEnabled(false, TOptionForm::kStore);
  EXPECT_FALSE(form.PageButton(TOptionForm::kStore)->isEnabled());

  // Texts from the string table where the window's own differ.
  EXPECT_EQ(form.ShowAsHmsCheck->text(), "Show Signal Strength on the Controller");
  EXPECT_EQ(form.PageButton(TOptionForm::kDevice)->text(), "Multi Device");
  // Without pan and scan five aspect ratios, the fifth "16:10 Fixed".
  pvr_.PlayCapabilities &= ~(1u << shell::cap2PanAndScan);
  form.ShowSettings();
  QCoreApplication::processEvents();
  std::vector<QString> shown;
  for (auto* b : form.AspectGroup->buttons())
    if (!b->isHidden()) shown.push_back(b->text());
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(shown[4], "16:10 Fixed");
  form.CancelButtonClick();
}

TEST_F(PagesFixture, DeviceWithoutTunerOffersNoChannelPage) {
  gui::Application app(g_argc, g_argv, gui::Platform::Offscreen);
  Device(0);
  e_->Prop<uint32_t>(shell::prop::Capabilities, 0);
  pvr_.UpdateCapabilities();
  pvr_.PlayCapabilities &= ~(1u << shell::cap2DtvTuner | 1u << shell::cap2AtvTuner);
  ASSERT_FALSE(pvr_.TunerExists() && (pvr_.HasPlay(shell::cap2DtvTuner) || pvr_.HasPlay(shell::cap2AtvTuner)));
  vantra::settings::SettingsEnvironment env;
  TOptionForm form(pvr_, s_, env, tables_, main_, Host());
  if (form.Core().Caps.tunerExists) GTEST_SKIP() << "the stand-in engine keeps a tuner";
  EXPECT_EQ(form.SignalGroup->title(), "TV (No Tuner)");
  EXPECT_TRUE(form.PageButton(TOptionForm::kChannel)->isHidden());
  EXPECT_FALSE(form.AutoTuneButton->isEnabled());
}

// The window's font: the string table's face in 9 points (fontconfig's stand-in where it is
// not installed), the Japanese-covering face for country 81, 8 points for the two long German
// and French captions.
TEST_F(PagesFixture, FontsFollowTheStringTableAndTheCountry) {
  gui::Application app(g_argc, g_argv, gui::Platform::Offscreen);
  const struct {
    int country;
    BYTE charset;
    int scanButton;
  } cases[] = {{82, gui::DEFAULT_CHARSET, 9}, {49, gui::DEFAULT_CHARSET, 8}, {33, gui::DEFAULT_CHARSET, 8},
               {81, gui::SHIFTJIS_CHARSET, 9}};
  for (const auto& c : cases) {
    s_.CountryCode = c.country;
    vantra::settings::SettingsEnvironment env;
    TOptionForm form(pvr_, s_, env, tables_, main_, Host());
    EXPECT_EQ(form.font().pointSize(), 9) << c.country;
    EXPECT_EQ(form.font().family(), gui::font_family("Arial", c.charset)) << c.country;
    EXPECT_EQ(form.AutoTuneButton->font().pointSize(), c.scanButton) << c.country;
    EXPECT_EQ(form.OkButton->font().pointSize(), 9) << c.country;
  }
}

// The skin choice shows the chosen skin's preview from the viewer's image pack.
TEST_F(PagesFixture, SkinChoiceShowsItsPreview) {
  gui::Application app(g_argc, g_argv, gui::Platform::Offscreen);
  win::Seam<std::vector<std::filesystem::path>()>::Scoped folders{
      win::seams::module_folders(), [] { return std::vector<std::filesystem::path>{SKIN_PACK_DIR}; }};
  vantra::settings::SettingsEnvironment env;
  TOptionForm form(pvr_, s_, env, tables_, main_, Host());
  form.SelectSkinCombo->setCurrentIndex(2);
  const QImage summer = form.SkinImage->pixmap().toImage();
  EXPECT_EQ(summer.size(), QSize(160, 60));
  form.SelectSkinCombo->setCurrentIndex(3);
  const QImage autumn = form.SkinImage->pixmap().toImage();
  EXPECT_EQ(autumn.size(), QSize(160, 60));
  EXPECT_NE(summer.pixel(80, 5), autumn.pixel(80, 5));
}

// The analog audio group adapts to the device: stereo choices only in Korea and on the stereo
// models, no cable choice, mute or input where the sound needs no cable, the cable-less audio
// choice fixed where the extended capability word says so.
TEST_F(PagesFixture, AnalogAudioGroupFollowsTheDevice) {
  gui::Application app(g_argc, g_argv, gui::Platform::Offscreen);
  const uint32_t analog88x = 1u << 2 | 1u << 18;
  const struct {
    int country;
    int32_t product;
    uint32_t caps, ext;
    bool stereo, input, choiceEnabled;
    int attenuationTop, digitalTop;  // the analog group's rows move up with fewer controls
  } cases[] = {
      {82, 10000, analog88x, 0, true, true, true, 127, 182},
      {1, 10000, analog88x, 0, false, true, true, 101, 156},
      {1, 10593, analog88x, 0, true, true, true, 127, 182},
      {82, 10000, analog88x | 1u << 29, 0, true, false, true, 101, 155},
      {82, 10000, analog88x, 2, true, false, true, 101, 155},
      {82, 10000, analog88x, 1, true, true, false, 127, 182},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 520> list{};
    const uint32_t words[] = {1, 1, 0, 1, static_cast<uint32_t>(c.product), c.caps};
    std::memcpy(list.data(), words, sizeof words);
    e_->Prop(0xA000021A, list);
    e_->Prop<uint32_t>(0xA0000225, c.ext);
    s_.CountryCode = c.country;
    vantra::settings::SettingsEnvironment env;
    TOptionForm form(pvr_, s_, env, tables_, main_, Host());
    form.ShowSettings();
    QCoreApplication::processEvents();
    const std::string what = std::to_string(c.country) + " " + std::to_string(c.product) + " " + std::to_string(c.ext);
    EXPECT_EQ(!form.AudioMultiSoundCombo->isHidden(), c.stereo) << what;
    EXPECT_EQ(!form.AudioLanguageCombo->isHidden(), c.stereo) << what;
    EXPECT_EQ(form.AudioMultiSoundCombo->count(), c.stereo ? 2 : 1) << what;
    EXPECT_EQ(!form.AudioMixerSourceCombo->isHidden(), c.input) << what;
    EXPECT_EQ(!form.AudioSupport88xCheck->isHidden(), c.input) << what;
    EXPECT_EQ(form.AudioSupport88xCheck->isEnabled(), c.choiceEnabled) << what;
    EXPECT_EQ(form.AudioMixerAttenuationEdit->y(), c.attenuationTop) << what;
    EXPECT_EQ(form.findChild<QWidget*>("DigitalAudioGroup")->y(), c.digitalTop) << what;
    form.CancelButtonClick();
  }
}

// A device that records its own stream, or an analog-only one, decodes no digital video here:
// no decoder group, digital deinterlacing, record target or digital audio; the analog
// deinterlacing stays. The input gain is offered with the encoder's gain capability only.
TEST_F(PagesFixture, OwnStreamAndAnalogOnlyDevicesOfferNoDigitalDecodingAndGainFollowsTheEncoder) {
  gui::Application app(g_argc, g_argv, gui::Platform::Offscreen);
  CodecCaps([](uint32_t, uint32_t) { return 1u << 2; });  // every decoder deinterlaces
  const struct {
    const char* name;
    uint32_t caps;
    bool gain, digital, target;
  } cases[] = {{"digital tuner", 1u << 1, true, true, true},
               {"own stream", 1u << 1 | 1u << 17, false, false, false},
               {"analog only", 1u << 2, false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device(c.caps);
    e_->Prop<uint32_t>(shell::prop::Capabilities, c.caps);
    pvr_.UpdateCapabilities();
    pvr_.RecCapabilities = c.gain ? 1u << shell::cap1AudioGain : 0u;
    vantra::settings::SettingsEnvironment env;
    TOptionForm form(pvr_, s_, env, tables_, main_, Host());
    form.ShowSettings();
    QCoreApplication::processEvents();
    EXPECT_EQ(!form.HardwareSettingGroup->isHidden(), c.digital);
    EXPECT_EQ(!form.DigitalDeinterlaceGroup->isHidden(), c.digital);
    EXPECT_EQ(!form.findChild<QWidget*>("DigitalAudioGroup")->isHidden(), c.digital);
    EXPECT_FALSE(form.AnalogGroup->isHidden());
    QWidget* target = form.findChild<QWidget*>("RecordTargetGroup");
    EXPECT_EQ(!target->isHidden(), c.target);
    // No D-VHS deck: the target is not a choice.
    EXPECT_FALSE(form.RecordTargetRadios->button(1)->isEnabled());
    for (const char* name : {"AudioGainLabel", "AudioGainScrollBar", "AudioGainEdit", "AudioGainDbLabel"})
      EXPECT_EQ(!form.findChild<QWidget*>(name)->isHidden(), c.gain) << name;
    // Without a sampling choice the first rate rests until the stored one is shown.
    EXPECT_FALSE(form.AudioSamplingCombo->isEnabled());
    form.AudioGainScrollBar->setValue(-6);
    EXPECT_EQ(form.AudioGainEdit->value(), -6);
    form.CancelButtonClick();
  }
}

// The renderer choice and the D-VHS record target need a system newer than version code 8192:
// on an older one the renderer boxes are gone and the engine is never told to use the enhanced
// renderer; the target is a choice only with a deck while the tuner plays a digital channel.
TEST_F(PagesFixture, RendererAndRecordTargetFollowTheSystemVersion) {
  gui::Application app(g_argc, g_argv, gui::Platform::Offscreen);
  const struct {
    DWORD version;
    bool deck;
    int32_t channel;
    bool vmr_shown, target;
  } cases[] = {{0x200600, true, 5011, true, true},
               {0x200600, true, 11, true, false},  // an analog channel
               {0x200600, false, 5011, true, false},
               {0x2000, true, 5011, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    SCOPED_TRACE(c.channel);
    win::Seam<DWORD()>::Scoped version(win::seams::os_version(), [&] { return c.version; });
    e_->Prop<uint32_t>(shell::prop::Capabilities, 1u << 1 | (c.deck ? 1u << 14 : 0u));
    e_->Prop<int32_t>(35, c.deck ? 1 : 0);
    pvr_.UpdateCapabilities();
    pvr_.SetChannel2Go(c.channel);
    vantra::settings::SettingsEnvironment env;
    TOptionForm form(pvr_, s_, env, tables_, main_, Host());
    form.ShowSettings();
    QCoreApplication::processEvents();
    EXPECT_EQ(!form.VMRRendererCheck->isHidden(), c.vmr_shown);
    EXPECT_EQ(!form.VMRRendererCheck2->isHidden(), c.vmr_shown);
    EXPECT_EQ(form.RecordTargetRadios->button(1)->isEnabled(), c.target);
    // The renderer chosen: only a newer system takes the enhanced renderer.
    auto d = form.Core().DecoderValues();
    d.Vmr = true;
    form.Core().SetDecoderValues(d);
    e_->calls.clear();
    form.Core().ApplyToEngine();
    EXPECT_EQ(LastSet(0xA0000217), c.vmr_shown ? 1 : 0);
    form.CancelButtonClick();
  }
}

// The Sleep tab: the minutes combo in the gap of the "after" caption (English pack), the combo
// and the mode resting while "Not needed" is chosen.
TEST_F(PagesFixture, SleepTabHoldsTheMinutesInTheCaptionsGap) {
  gui::Application app(g_argc, g_argv, gui::Platform::Offscreen);
  vantra::settings::SettingsEnvironment env;
  TOptionForm form(pvr_, s_, env, tables_, main_, Host());
  EXPECT_EQ(form.SleepTimeCombo->x(), 147);
  EXPECT_EQ(form.SleepTimeGroup->button(1)->text(), "After");
  EXPECT_EQ(form.findChild<QLabel*>("SleepTimeUnitLabel")->text(), "minutes");
  EXPECT_LT(form.SleepTimeGroup->button(1)->x() + form.SleepTimeGroup->button(1)->width(), 147);
  form.SleepTimeGroup->button(0)->click();
  EXPECT_FALSE(form.SleepTimeCombo->isEnabled());
  EXPECT_FALSE(form.SleepModeGroup->button(0)->isEnabled());
  form.SleepTimeGroup->button(1)->click();
  EXPECT_TRUE(form.SleepTimeCombo->isEnabled());
}

// "Configurations": the settings window over TOptionCore. A side menu selects one of eight
// panels; the Channel panel shows the scan (antenna, broadcast type, channel list, Auto Scan
// and Abort, progress and strength). OK stores and applies, CANCEL goes back to the values of
// the showing.
#pragma once

#include <QDialog>
#include <array>
#include <memory>
#include <vector>

#include "optionform/audio_layout.h"
#include "optionform/engine_lists.h"
#include "optionform/option_core.h"
#include "win/module.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QFrame;
class QGridLayout;
class QGroupBox;
class QLineEdit;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QScrollBar;
class QSpinBox;
class QStackedWidget;
class QTabWidget;
class QTimer;
class QTreeWidget;

namespace vantra::optionform {

class TOptionForm : public QDialog {
 public:
  enum Page { kGeneral, kVideo, kAudio, kStore, kChannel, kPip, kEpg, kDevice, kPageCount };

  TOptionForm(shell::TPvr& pvr, settings::Settings& s, settings::SettingsEnvironment& env,
              shell::TChannelTables& tables, shell::TChManager& main, OptionHost host, QWidget* parent = nullptr);
  ~TOptionForm() override;

  TOptionCore& Core() { return *core_; }
  // Shows the window (not blocking); its first-start scan begins when the settings ask for one.
  void ShowSettings();
  // The run harness's request: OK now, or once the running scan has ended; false while the
  // window is not shown.
  bool PressOkWhenScanEnds();

  void OkButtonClick();
  void CancelButtonClick();
  // SAVE and LOAD ask first; Yes closes the window as OK does.
  void SaveButtonClick();
  void LoadButtonClick();
  void SleepTimerTimer();
  // Puts the scan's rows into NewChListView (kept when they are the rows shown).
  void ShowChannelRows() { FillRows(); }
  void AutoTuneButtonClick();
  void AbortScanButtonClick();
  void SelectPage(int page);
  int CurrentPage() const;
  // The side menu: a page's button shown or hidden (the shown ones stacked again from the top
  // in page order), enabled or not.
  void SetPageButtonVisible(bool visible, int page);
  void SetPageButtonEnabled(bool enabled, int page);
  QPushButton* PageButton(int page) const { return side_.at(static_cast<size_t>(page)); }
  QWidget* SideMenuPanel = nullptr;
  // The antenna choice's group (its caption says when the device has no tuner).
  QGroupBox* SignalGroup = nullptr;

  QPushButton *OkButton = nullptr, *CancelButton = nullptr, *SaveButton = nullptr, *LoadButton = nullptr;
  QPushButton *AutoTuneButton = nullptr, *AbortScanButton = nullptr;
  QTreeWidget* NewChListView = nullptr;
  QComboBox* BroadcastTypeCombo = nullptr;
  QButtonGroup* SignalRadios = nullptr;
  QProgressBar* ProgressBar = nullptr;
  QLabel *ChannelNumberLabel = nullptr, *StrengthLabel = nullptr;
  QButtonGroup *SleepTimeGroup = nullptr, *SleepModeGroup = nullptr;
  QComboBox* SleepTimeCombo = nullptr;
  // The Store page: the record, time-shift and snapshot folders, the file size and the pause
  // buffer's minutes.
  enum Folder { kRecordFolder, kPauseFolder, kSnapshotFolder };
  QLineEdit *RecordPathEdit = nullptr, *PausePathEdit = nullptr, *SnapshotPathEdit = nullptr;
  QCheckBox* LimitlessRecCheck = nullptr;
  QLineEdit *RecSizeEdit = nullptr, *PauseMinutesEdit = nullptr;
  // Where a digital recording goes (file, D-VHS deck, both).
  QButtonGroup* RecordTargetRadios = nullptr;
  // Takes a chosen folder into its field; a refused folder is told and leaves the field as it
  // was. Returns the refusal ("" when taken).
  std::string ChooseFolder(Folder which, const std::string& folder);
  // The Video page's decoder group: the decoder kind, DxVA and the VMR renderer (the Display
  // tab's box and the Decoder tab's twin, always equal).
  QGroupBox* HardwareSettingGroup = nullptr;
  QComboBox* VideoDecoderCombo = nullptr;
  QCheckBox *DXVACheck = nullptr, *VMRRendererCheck = nullptr, *VMRRendererCheck2 = nullptr;
  // The digital deinterlacing (the DxVA decoder's items or the software decoder's), the
  // software decoder's "Quality (1080i Mode)" and the processors that quality needs.
  QGroupBox *DigitalDeinterlaceGroup = nullptr, *SoftQualityBox = nullptr;
  QLabel* DigitalDeinterlaceLabel = nullptr;
  QComboBox* DigitalDeinterlaceCombo = nullptr;
  QButtonGroup* SoftQualityGroup = nullptr;
  QFrame* MinimumCpuPanel = nullptr;
  QLabel *MinimumCPULabel1 = nullptr, *MinimumCPULabel2 = nullptr;
  // The analog deinterlacing.
  QGroupBox* AnalogGroup = nullptr;
  // The user decoder's DirectShow decoders for MPEG-2 (sorted by name) and H.264, from the
  // engine's lists; the engine takes the chosen entries' indexes at once.
  QComboBox *OuterDecCombo = nullptr, *ExtVDecComboBox = nullptr;
  QPushButton* FilterPropertiesButton = nullptr;
  // The engine refused the chosen decoder: the MPEG-2 decoder of the last showing or OK again,
  // its name stored choice and its entry to the engine.
  void RollbackPrevOuterDecCombo();
  // The engine fell back to its own decoder (0xBAE5): the previous MPEG-2 decoder again and
  // the unified decoder without DxVA on the VMR renderer, as the engine now plays, stored
  // ("VideoDecoder" = 3).
  void DecoderFallback();
  // The engine could not connect its decoder to the renderer: the unified decoder without DxVA
  // on the VMR renderer, the renderer box fixed, taken as the choice (stored on OK).
  void DecoderConnectionFailed();
  // The engine's stream, aspect or decoder changed: the decoder page shows it again.
  void RefreshDecoderPage();
  // The engine rebuilt its video for a new stream type (0xBAE7): the settings take it (an
  // H.264 stream may fall back to the unified decoder on VMR) and a shown page follows.
  void VideoStreamTypeChanged(int32_t type);
  // The Device page: one tab per device (two or more) with its role and antenna.
  QTabWidget* DeviceTabs = nullptr;
  QButtonGroup* DeviceRoleGroup(int device) const;
  QComboBox* DeviceAntennaCombo(int device) const;
  // The General panel: Display and OSD tabs beside Sleep.
  QTabWidget* GeneralTabs = nullptr;
  QCheckBox *FileRepeatCheck = nullptr, *FullScreenRefreshCheck = nullptr, *MouseWheelCheck = nullptr,
            *ShowAsHmsCheck = nullptr, *MagnaticControllerCheck = nullptr, *ShowOverlayWndCheck = nullptr,
            *ShowChannelListCheck = nullptr;
  QComboBox *TaskPriorityCombo = nullptr, *SelectSkinCombo = nullptr;
  // The chosen skin's preview from the viewer's image pack.
  QLabel* SkinImage = nullptr;
  void ShowSkinPreview(int skin);
  QCheckBox *OSDCheckBox = nullptr, *RemoteOSDCheckBox = nullptr, *AdvancedOsdCheckBox = nullptr,
            *SignalStrengthCheckBox = nullptr;
  QButtonGroup* OsdPositionGroup = nullptr;
  QPushButton *OsdChannelColorShape = nullptr, *OsdStationColorShape = nullptr;
  // The Video panel's settings tab: picture, crop, aspect ratio, analog deinterlacing.
  QTabWidget* VideoTabs = nullptr;
  QScrollBar *BrightnessScrollBar = nullptr, *ContrastScrollBar = nullptr, *HueScrollBar = nullptr,
             *SaturationScrollBar = nullptr, *GammaScrollBar = nullptr;
  QPushButton *PictureDefaultButton = nullptr, *CropDefaultButton = nullptr;
  QSpinBox *CropTopEdit = nullptr, *CropBottomEdit = nullptr, *CropLeftEdit = nullptr, *CropRightEdit = nullptr;
  QButtonGroup* AspectGroup = nullptr;
  QComboBox* AnalogDeinterlaceCombo = nullptr;
  // The Audio panel: the sound card's analog input and the digital output.
  QComboBox *AudioMixerSourceCombo = nullptr, *AudioMultiSoundCombo = nullptr, *AudioLanguageCombo = nullptr,
            *AudioOutputCombo = nullptr;
  QSpinBox* AudioMixerAttenuationEdit = nullptr;
  QPushButton* AnalogAudioDefaultAttenuationButton = nullptr;
  QCheckBox *AudioSupport88xCheck = nullptr, *AudioSoundMuteCheck = nullptr, *AudioDirectSoundCheck = nullptr,
            *AudioLanguageCheckBox = nullptr, *AudioAutoControlCheckBox = nullptr;
  // The EPG panel.
  QButtonGroup* ChannelGuideGroup = nullptr;
  QCheckBox* EnableInternetCheck = nullptr;
  QComboBox* CheckIntervalCombo = nullptr;
  // The General panel's Quality tab (hardware encoder): TV standard, preset and the encoder's
  // values.
  QButtonGroup *TvFormatRadios = nullptr, *QualityRadios = nullptr;
  QComboBox *ResolutionCombo = nullptr, *AudioRateCombo = nullptr, *AudioSamplingCombo = nullptr;
  QSpinBox *VideoKbpsEdit = nullptr, *VarianceEdit = nullptr, *AudioGainEdit = nullptr;
  QScrollBar* AudioGainScrollBar = nullptr;
  QCheckBox* VbrCheck = nullptr;
  // The Store panel's Analog tab (software encoder): profile, frame rate, size, quality, bit rates.
  QTabWidget* StoreTabs = nullptr;
  QButtonGroup* AnalogRecordProfileRadio = nullptr;
  QComboBox *AnalogRecordFrameComboBox = nullptr, *AnalogRecordSizeComboBox = nullptr,
            *AnalogRecordQualityComboBox = nullptr, *AnalogRecordAudioBitrateCombo = nullptr;
  QSpinBox *AnalogRecordBitrateEdit = nullptr, *AnalogRecordAudioLevelEdit = nullptr;
  // The WMV profile and the AVI video and audio compressors, from the engine's lists. Their
  // combos never open a list of their own: the arrow toggles the list box lying under the
  // combo (the others hidden), and a release on an entry takes it into the combo.
  QComboBox *WmvComboBox = nullptr, *AviVideoComboBox = nullptr, *AviAudioComboBox = nullptr;
  QListWidget *WmvListBox = nullptr, *AviVideoListBox = nullptr, *AviAudioListBox = nullptr;
  QPlainTextEdit* AnalogRecordInfomationMemo = nullptr;
  enum StreamList { kWmvList, kAviVideoList, kAviAudioList };
  void ToggleListBox(int which);
  void HideListBox();
  // A stored index shown in its combo, with the entry's text as the hint (negative: unchanged).
  void SetStreamComboIndex(int which, int index);
  // The analog recording page's information lines for the profile shown.
  void ShowAnalogInfo();
  // The engine's lists as read at creation (kWmvList, kAviVideoList, kAviAudioList).
  const EngineNameList& StreamNames(int which) const {
    return which == kWmvList ? wmvProfiles_ : which == kAviVideoList ? videoCompressors_ : audioCompressors_;
  }
  // The PIP panel.
  QButtonGroup *PipPosGroup = nullptr, *PipSizeGroup = nullptr;

 protected:
  void showEvent(QShowEvent* e) override;
  void reject() override;

 private:
  void BuildChannelPage(QWidget* page);
  void BuildSleepPage(QWidget* page);
  void ShowSleepControls();
  void TakeSleepControls();
  void BuildStorePage(QWidget* page);
  void ShowStoreControls();
  void TakeStoreControls();
  QLineEdit* FolderEdit(Folder which) const;
  void BuildDecoderGroup(QWidget* page);
  void ShowDecoderControls();
  void TakeDecoderControls();
  void UpdateDecoderControls();
  // The Display tab's renderer box clicked (or set): its twin follows, and in digital mode the
  // picture controls act only without the mixing renderer.
  void VMRRendererCheckClick();
  void ShowDecoderCaption();
  // The Decoder tab shows the unified decoder without DxVA on VMR, which becomes the choice.
  void ShowUnifiedDecoderOnVmr();
  void ShowMinimumCpu(int quality);
  void ShowDeviceControls();
  void ShowDeviceRoles();
  void BuildDisplayTab(QWidget* page);
  void BuildOsdTab(QWidget* page);
  void BuildPictureTab(QWidget* page);
  void BuildAudioPage(QWidget* page);
  // The analog audio group's controls and the digital group put where the device's layout says.
  void PlaceAnalogAudio(const AnalogAudioLayout& l);
  void BuildEpgPage(QWidget* page);
  void BuildPipPage(QWidget* page);
  void BuildQualityTab(QWidget* page);
  void BuildAnalogTab(QWidget* page);
  void BuildStreamLists(QGridLayout* grid, int row);
  // A preset chosen: the engine's row for it shown; the DivX preset records without a limit.
  void QualityRadiosClick(int item);
  void ShowQualityEnables(int preset);
  void ShowResolutionTexts(int tvFormat);
  // The analog profile's dependent controls (reset: its defaults in place of the stored ones).
  void ShowAnalogProfile(int profile, bool reset);
  // A control showing one page setting: a check box (checked 1), a combo box or button group
  // (the item index, or the value listed at it), a scroll bar or spin box (its value).
  struct Binding {
    QObject* control;
    const char* name;
    std::vector<int32_t> values;
  };
  void Bind(QObject* control, const char* name, std::vector<int32_t> values = {});
  int32_t BoundValue(const Binding& b) const;
  void ShowBound(const Binding& b);
  void ShowPageControls();
  void TakePageControls();
  void ShowColour(QPushButton* shape, int32_t colour);
  void AdaptPageControls();
  // The captions, items and titles from the string table.
  void ApplyLanguageTexts();
  // The window's font from the string table (another face for Japan, smaller captions where
  // the texts run long).
  void ApplyUiFont();
  // The controls the device lacks hidden or disabled, once at creation.
  void AdaptToDevice();
  // The question of SAVE and LOAD; true for Yes.
  bool Ask(const std::string& text, const std::string& caption);
  void ShowScanState();
  void FillRows();

  std::unique_ptr<TOptionCore> core_;
  OptionHost outer_;
  QStackedWidget* pages_ = nullptr;
  std::vector<QPushButton*> side_;
  std::array<CodecCaps, 7> codecCaps_{};
  // The decoder grid's rows of the two decoder lists (the property button moves between rows).
  static constexpr int kOuterRow = 2, kExtRow = 3;
  QGridLayout* decoderGrid_ = nullptr;
  bool deinterlaceDxvaItems_ = false;  // the deinterlacing list shows the DxVA items
  bool digitalVideo_ = true;           // the device's digital video is decoded here
  bool loadingDecoder_ = false;
  bool decoderIndexesSent_ = false;  // a decoder list choice reached the engine this showing
  int prevOuterDecoder_ = -1;  // OuterDecCombo's item at the last showing or OK
  std::vector<Binding> bindings_;
  bool filling_ = false;
  std::vector<QButtonGroup*> roleGroups_;
  std::vector<QComboBox*> antennaCombos_;
  bool pendingOk_ = false;
  QTimer* sleepTimer_ = nullptr;
  HMODULE images_ = nullptr;  // the image pack (skin previews)
  EngineNameList wmvProfiles_, videoCompressors_, audioCompressors_;
  EngineNameList outerDecoders_, extDecoders_;
  // The engine's list index of a decoder name (the combo's item when absent), and both
  // indexes handed to the engine.
  int OuterDecoderIndex(const QString& name) const;
  void SendDecoderIndexes();
};

}  // namespace vantra::optionform

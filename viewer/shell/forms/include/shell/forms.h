// The viewer's windows on Qt: the main window (class "VelmoLumacastApp", caption "VantraHDTV")
// that hands its messages to the shell logic, and the display window ("TDisplayForm",
// "HDTVDisplay") whose `VideoPanel` is a platform window the engine's renderer draws into.
// Thin: what they decide is in the shell logic; they draw, place and forward.
#pragma once

#include <QLabel>
#include <QMenu>
#include <QRubberBand>
#include <array>
#include <functional>
#include <memory>
#include <string>

#include "controls/osd.h"
#include "gui/form.h"
#include "gui/window_widget.h"
#include "power/power.h"
#include "shell/ch_manager.h"
#include "shell/alarm_link.h"
#include "shell/cut_link.h"
#include "shell/sub_record_link.h"
#include "shell/chlist_form.h"
#include "shell/favor_form.h"
#include "shell/overlay_form.h"
#include "shell/teletext_form.h"
#include "shell/favourites.h"
#include "shell/pip_link.h"
#include "shell/controller.h"
#include "shell/display.h"
#include "shell/guide_link.h"
#include "shell/pvr.h"
#include "shell/settings_link.h"
#include "shell/shell_core.h"
#include "shell/window_state.h"

namespace vantra::shell {

class TDisplayForm : public gui::Form {
 public:
  TDisplayForm(TPvr& pvr, QWidget* owner = nullptr);

  gui::PlatformWindowWidget* VideoPanel() const { return panel_; }
  TAspectRatio Aspect = ratio16x9Fixed;
  FramePieces Pieces{4, 4, 4, 4};
  bool LocalInput = true, RemoteOsd = false;
  // Shows `text` in box `index` (0 channel, 1 station, 2 signal, 3 snapshot) and mirrors it
  // to the engine; an empty text clears the box. A box shown is cleared on the third tick
  // of the one-second OSD timer after it was drawn.
  void ShowOsd(int index, const std::string& text, controls::TColor colour = 65280);
  Rect OsdRect(int index) const;
  bool OsdShown(int index) const { return osd_[static_cast<size_t>(index)]->Drawn(); }
  const std::string& OsdText(int index) const { return osd_[static_cast<size_t>(index)]->LastText(); }
  // A frame drag with `handle` (1..8) to the cursor (screen coordinates).
  void DragFrame(int handle, int32_t cx, int32_t cy);
  std::function<void()> OnDoubleClick;
  // A left click on the picture.
  std::function<void()> OnClick;
  // Places the window at (x, y) with the edges snapped to the desktop of w x h.
  void SnapToScreenEdges(int32_t x, int32_t y, int32_t desktopW, int32_t desktopH);
  std::function<void(int key)> OnKey;

  // The skin frame: the eight pieces of the language image pack, edges 1 (thin) or 3 pixels
  // thick; a missing piece is drawn plain.
  void LoadBorderImages(bool thin);
  // Lays the frame out for the window's size, places the picture inside it and tells the
  // engine the new video rectangle.
  void DrawBorders();
  // Zoom by a rubber band of the right mouse button: off restores the source rectangle.
  void SetZoom(bool on);
  bool IsZoomed() const { return zoomed_; }
  bool IsZoomSelecting() const { return selecting_; }
  // A right click that chose no zoom area (a band of 10 pixels or less, or none could start):
  // the context menu; on the engine's own PIP picture under multiview PIP the PIP's menu.
  std::function<void(QPoint globalPos)> OnContextMenu;
  std::function<void(QPoint globalPos)> OnPipMenu;
  // Whether the multiview PIP is on (the engine then draws the PIP in a renderer window of its
  // own inside the video panel), and whether a point of the panel lies on that window.
  std::function<bool()> MultiviewPipOn;
  bool OnPipPicture(const QPoint& at) const;
  // The demonstration caption over the picture; empty removes it.
  void SetDemoText(const std::string& text);
  // A short status text in the signal box's place ("ZOOM", speeds, sound modes).
  void ShowStatusOsd(const std::string& text) { ShowOsd(2, text); }
  // The overlay strip the display shows when the cursor rests in the picture's bottom band
  // (and hides when it leaves), on the 500 ms overlay timer.
  void SetOverlay(TOverlayWndForm* overlay) { overlay_ = overlay; }
  bool ShowAutoOverlayWnd = true;
  std::function<void()> OnOverlayShown;
  // One tick of the overlay timer (the timer calls it; tests may too).
  void OverlayTick();
  gui::FormTimer& OverlayTimer() { return overlayTimer_; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  // The frame around the picture: a left-button drag on it resizes the window (DragFrame).
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  TPvr& pvr_;
  gui::PlatformWindowWidget* panel_;
  std::array<std::unique_ptr<controls::TOsd>, 4> osd_;
  // Ages the boxes: each is cleared a few seconds after it was drawn.
  gui::FormTimer osdTimer_;
  OsdAgeing ageing_;
  std::array<HWND, 4> osdWindow_{};  // where each box shown was drawn
  HWND OsdTarget();
  std::array<EdgeSnap, 4> snap_{};  // left, top, right, bottom
  bool pictureDrag_ = false, doubleClicked_ = false, clicking_ = false;
  QPoint clickStart_;
  int frameHandle_ = 0;  // the frame piece being dragged (DragFrame's handle), 0 for none
  QPoint dragLast_;
  bool ZoomPress(const QPoint& at);
  void ZoomMove(const QPoint& at);
  void ZoomRelease(const QPoint& at, const QPoint& global);
  // Frame pieces: left, top, right, bottom edges, then the corners top-left, top-right,
  // bottom-left, bottom-right.
  std::array<QImage, 8> border_;
  QRubberBand* band_ = nullptr;
  QLabel* demo_ = nullptr;
  TOverlayWndForm* overlay_ = nullptr;
  TOverlayAutomation overlayAuto_;
  gui::FormTimer overlayTimer_;
  bool zoomed_ = false, selecting_ = false, sourceSaved_ = false, rightPressed_ = false;
  void ContextMenuAt(const QPoint& at, const QPoint& global);
  QPoint zoomStart_;
  Rect zoomDest_{}, savedSource_{}, zoomBand_{};
};

class TMainForm : public gui::Form, public IShellHost {
 public:
  explicit TMainForm(TPvr& pvr);
  ~TMainForm() override;

  LRESULT WndProc(UINT msg, WPARAM wparam, LPARAM lparam) override;
  TShellCore& Core() { return core_; }
  TChManager& Channels() { return tv_; }
  TDisplayForm& Display() { return *display_; }
  gui::Form& ApplicationWindow() { return *appWindow_; }
  TControllerPanel& Controller() { return *controller_; }
  TPvr& Pvr() { return pvr_; }

  // Set by the program. What the exit stores; the guide database's compaction; whether a
  // recording window is open (the exit then asks first, and an unanswered question keeps the
  // viewer running).
  std::function<void(const ExitState&)> OnStoreExit;
  std::function<void()> OnCompactGuide;
  std::function<bool()> RecordingWindowsOpen;
  bool ExitBegun() const { return exitBegun_; }
  // The version text the splash window read, shown by the about window.
  std::string VersionText;
  // The about window, modal at the screen's centre.
  void ShowAbout();

  // IShellHost
  void ShowOsdText(const std::string& t) override { display_->ShowOsd(0, t); }
  void PlayButton() override { pvr_.Play(); }
  void PauseButton() override { pvr_.Pause(); }
  void ShowErrorBox(const std::string& text, int seconds) override;
  void TerminateApp() override;
  void OpenFile(const std::string& name) override {
    Log("playing the file handed over: " + name);
    pvr_.PlayFile(name);
  }
  std::string TakeAtomName(uint32_t atom) override;
  bool MessagePeer(const char* cls, const char* caption, uint32_t msg, uintptr_t w, intptr_t l, bool send) override;
  void RemoteAction(int code, int argument) override;
  void Log(const std::string& text) override;
  RemoteState State() override;
  void InhibitScreenSaver() override;
  void SuspendRefused() override;
  void OnDisplayChange() override;
  void SetLocalInput(bool v) override { display_->LocalInput = v; }
  void RunDeferred(Deferred d) override;
  // The controller's part of the engine's events and the shell's requests.
  void OnMotionChanged(TMotion m) override {
    controller_->Controls().OnMotionChanged(m);
    if (overlay_ && overlay_->isVisible()) RefreshOverlay();
  }
  void OnStreamPosition(int32_t length, int32_t position) override {
    controller_->Controls().OnStreamPosition(length, position);
    if (overlay_ && overlay_->isVisible()) overlay_->UpdateBarPosition(length, position);
  }
  void StartTimeShift() override { controller_->Controls().ItemTimeShiftClick(); }
  // Live time-shift preview, also while paused (the engine's paused live motion counts as
  // live playing), so that the remote's play/pause resumes behind live instead of starting
  // live TV again.
  bool TimeShiftPreview() override { return pvr_.IsPreview() && pvr_.IsLivePlaying() && !pvr_.IsRecording(); }
  void ReloadReservations() override { alarm_->Reload(); }
  // The engine's reactions that the controller's windows show.
  void ShowChannelNumber(int32_t code) override;
  void ShowSignal(int32_t strength) override;
  void ShowAudioTypeFrame(int frame) override;
  void ShowResolutionFrame(int frame) override;
  // The stream indicators from what the device receives now (the engine's settings): MPEG
  // type, TV format with the resolution, the bit rate and the sound; the indicator switch on.
  void ShowLiveStreamInfo();
  // The same from what the played file holds (the engine's encoder settings); the resolution,
  // sound and bit-rate indicators show only while the indicator switch is on (files played
  // without indicators turn it off).
  void ShowFileStreamInfo();
  // Engine event 267: the indicator of the encoder value that changed, or the file's.
  void OnEncoderChanged(TEncEventCode code) override;
  void ShowMpegType(int32_t quality);
  void ShowTvFormat(int32_t format);
  void ShowResolution(int32_t resolution, int32_t format);
  void ShowAudioType(int32_t audioRate);
  void ShowBitrate(int32_t kbps);
  void ShowMessage(const std::string& text) override;
  void OnRateChanged(int32_t rate) override;
  void OnEndOfStream() override;
  // The engine's decoder events; on 0xBAE5 (the engine fell back to its own decoder) the
  // settings take the fallback choice through OnDecoderFallback. A changed video stream
  // (0x83E9), aspect or crop (0x83EA) and a failed decoder connection (0x83EB) reach the
  // settings' decoder page through OnDecoderPageEvent. The engine's new video stream type
  // (0xBAE7, after it rebuilt its video for it) reaches the settings through OnVideoStreamType.
  void OnDecoderEvent(int32_t code, int32_t value) override;
  std::function<void()> OnDecoderFallback;
  std::function<void(int32_t code)> OnDecoderPageEvent;
  std::function<void(int32_t type)> OnVideoStreamType;
  // A video window on a second monitor (two or more screens, the controller off the primary
  // one): a second later the settings refresh the DxVA decoder (digital, only when the
  // settings use DxVA) or set the aspect ratio and crop again (analog, after telling the
  // engine of a desktop change). The seams answer where the window is and what the settings
  // use; OnMonitorRefresh(digital) does the settings' part.
  void RefreshForMonitor() override;
  void ChangeMonitorTimerTimer();
  std::function<bool()> OnSecondaryMonitor;
  std::function<bool()> UsesDxvaDecoder;
  std::function<void(bool digital)> OnMonitorRefresh;
  // The settings' picture values to the engine again (after a restart).
  void ApplyPictureSettings() override {
    if (OnPictureSettings) OnPictureSettings();
  }
  std::function<void()> OnPictureSettings;
  // The settings' video-quality display (its MPEG-type indicator off digital mode): on for
  // analog tuner viewing, off while the main device records in analog mode.
  std::function<void(bool on)> OnShowVideoQuality;
  gui::FormTimer& MonitorTimer() { return monitorTimer_; }
  // The aspect keys' choice, for the settings ("AspectRatio").
  std::function<void(int)> OnAspectChosen;
  // DVB subtitles on and off (Alt+S), and their delay (keys "," and "."; the settings'
  // "SubTitleDelay").
  bool ToggleSubtitles();
  bool SubtitlesOn() const { return subtitlesOn_; }
  int32_t SubtitleDelay = 0;
  // The settings' "FileRepeat": the play list starts again when it ends.
  bool FileRepeat = false;
  void StopMainRecording() override { controller_->Controls().StopMainRecording(true); }
  void ReturnToLive() override {
    if (!pvr_.IsRecording()) LiveTvButtonClick();
  }
  TAlarmLink& AlarmLink() { return *alarm_; }
  // The cut editor (the Cut button on a played stream) and the reserved list (its key).
  TCutLink& Cut() { return *cut_; }
  void ShowCutEditor() { cut_->Show(); }
  void ShowReservedList() { alarm_->ShowReservedList(); }
  // The settings key: the program opens the settings window, or the on-screen menu with the
  // advanced OSD.
  std::function<void()> OnSettingsKey;
  // Settings the settings window changed (stored names): the controller and the display take
  // those they use.
  void SettingsChanged(const std::vector<std::string>& names, const settings::Settings& s);
  TGuideLink& Guide() { return *guide_; }
  // The stored skin choice (0..3): the controller and the channel list take its pictures; a
  // skin that cannot be loaded leaves the one in use.
  bool ChangeSkin(int index);
  // The key table's actions of the windows around the controller; false when not run.
  bool RunKeyAction(KeyAction a);
  // The settings window's sleep timer: the choice 0 (none) to 9 (the minutes items) set from
  // the master menu's sleep items and key Alt+K, and the whole minutes left.
  std::function<int()> SleepChoice;
  std::function<void(int)> SetSleepChoice;
  std::function<int()> SleepMinutesLeft;
  // "Add Favorite Channel" (tuner only): the tuned channel's programme the engine plays (the
  // first of an analog channel) joins the favourites; false when not added.
  bool AddTunedFavourite();
  // Small menu commands: analog closed captions (key Z; the engine's caption decoder), the
  // second audio language (the engine and the settings) and the video wallpaper (key W; the
  // picture on the desktop background, not with the settings' "VistaConfig").
  bool ToggleClosedCaptions();
  void ToggleSecondLanguage();
  bool ToggleWallpaper();
  bool SecondLanguage() override { return secondLanguage_; }
  // The main input source by index (keys.h's InputToSource): the tuner with its signal type,
  // or another input; the choice is stored. A new signal type after start-up loads its tuning
  // space (OnTuningSpaceChanged) and, while playing, the engine stops and plays again.
  void SetMainInputSource(int index);
  void SetInputSource(int index) override { SetMainInputSource(index); }
  int MainInputSource() { return SourceToInput(pvr_.Source(), pvr_.SignalType()); }
  // Ctrl+P and the remote: the next input (only while the input button is enabled), then stop
  // and play.
  bool NextInputSource();
  bool DvhsButtonClick();
  // The input menu (the input button; the channel display off the tuner): an item chooses
  // that input. Null when not shown (while recording).
  QMenu* PopupInputSourceMenu(QPoint at);
  std::function<void(TSignalType)> OnTuningSpaceChanged;
  // T-DMB mode: a T-DMB-only device, or T-DMB chosen on a device that also has a digital tuner;
  // the controller's buttons follow it.
  bool TDmbModeFor(TSignalType signal);
  void SetTDmbMode(bool on);
  void ReadDeviceFacts();
  // The options' tuning signal type is the engine's (cable 0, air 1, T-DMB 2).
  int TuningSignalType() override { return pvr_.SignalType(); }
  void SetSecondLanguageChoice(bool on) { secondLanguage_ = on; }  // the stored choice at start
  // The controller (this window) shown or hidden as the user chose ("IsCtrlShow"): the choice
  // is stored, and checks the master menu's "Show Controller". ShowController shows it
  // (docked under the picture when it was hidden) or hides it without changing the choice.
  // At start-up the first watchdog tick applies the stored choice, given before it.
  void SetControllerVisible(bool on);
  void SetControllerChoice(bool on);
  bool ControllerChoice() const { return ctrlShow_; }
  void ShowController(bool on);
  // The analog deinterlacing of the master menu (none 0, soft 1, sharp 2): the engine takes it
  // at once, the settings on the watchdog's next tick.
  void SetAnalogDeinterlace(int mode);
  int AnalogDeinterlace() const { return analogDeinterlace_; }
  void SetAnalogDeinterlaceChoice(int mode) { analogDeinterlace_ = std::clamp(mode, 0, 2); }  // at start
  // "Show Outline": the video window's thick frame (3 pixels) or the thin one; stored.
  void SetBorderStyle(bool thick);
  bool BorderStyle() const { return borderStyle_; }
  std::string VistaConfig;
  // The settings' "LinkURL": a click on the picture while the main device is stopped or paused
  // opens it with the desktop's opener, an http(s) address only (false when nothing opened).
  std::string LinkUrl;
  bool VideoPanelClick();
  // Keys Insert and Delete on the tuner's analog channel (digital ones are left alone): the
  // settings window lists the channel as found, or removes it (OnDeleteAnalogChannel gets the
  // channel, its programme and the next lower channel, which becomes the one to go to without
  // tuning); "INSERT CH" / "DELETE CH" over the picture. False when nothing changed.
  bool InsertCurrentChannel();
  bool DeleteCurrentChannel();
  std::function<bool(int32_t code)> OnInsertAnalogChannel;
  std::function<bool(int32_t code, int32_t program, int32_t next)> OnDeleteAnalogChannel;
  // The remote's menu key (5119) while the on-screen settings menu is up: the menu leaves
  // keeping its choices.
  std::function<void()> OnOsdMenuRemoteKey;
  // A setting the main window changed, to store (name, value).
  std::function<void(const std::string&, int32_t)> StoreSetting;
  // Live TV (the button, Ctrl+L): back from a file or another source to the tuner, or over
  // to the other kind's channel while watching live.
  void LiveTvButtonClick();
  // The open dialog (the open button, Ctrl+F): the chosen files played as one list.
  void ItemFilePlaybackClick();
  // Replaces the open dialog (tests give the files a person would choose).
  std::function<std::vector<std::string>()> ChooseFiles;
  TWindowState& WindowState() { return *windowState_; }
  // The master menu (a right click on the picture or the controller) for the state as it is;
  // its items run the same actions as their keys and buttons.
  QMenu* PopupMasterMenu(QPoint at);
  void MasterMenuClick(const std::string& item);
  // The stream guide's event blocks (0xBAD9, 0xBADF) go to the guide.
  void OnWindowEvent(int32_t code, intptr_t value) override;
  // The played file's or tape's programmes: the programme menu is built again and the label
  // cleared until a programme is chosen.
  void OnInputProgrammes() override;
  // The programme indicator clicked: the programme menu of a file or tape (not while
  // recording); an item chooses that programme. Null when not shown.
  QMenu* PopupSubChannelMenu(QPoint at);
  const std::vector<TMenuItem>& SubChannelMenu() const { return subChannelMenu_; }
  // The PIP strip's channel button: the PIP's channels (multiview: the tuned channel's
  // programmes); a choice tunes the PIP. Null while no PIP shows.
  QMenu* PopupPipChannelMenu(QPoint at);
  // The PIP picture's menu (off, toggle, tuner mode, aspect, position, size). Null without PIP.
  QMenu* PopupPipMenu(QPoint at);

  // The channel menu and the channel list beside the picture.
  TChListForm& ChannelList() { return *chList_; }
  const std::vector<TMenuItem>& ChannelMenu() const { return channelMenu_; }
  bool IsDvb = false;
  int CountryCode = 0;
  // Rebuilds the channel menu from the main table and hands it to the channel list.
  void RefreshChannelMenus();
  // The favourites of a signal (air or cable): the table in use is written back for its own
  // signal first when it was read for the other.
  void ReloadFavorites(bool air);
  // After a scan or a channel-list edit: favourites on channels no longer tuned go (call
  // ReloadFavorites for the table's signal first, so that no other signal's are pruned).
  void PruneFavoriteChannels();
  // The pinned list: shown or hidden, the choice stored through OnChannelListShow.
  void SetChannelListVisible(bool on);
  bool ChannelListShown() const { return chListShow_; }
  void ShowChannelListIfWanted();
  std::function<void(bool)> OnChannelListShow;
  // Picture in picture (key P): a second device in a panel, or multiview with one.
  TPipLink& Pip() { return *pip_; }
  // The second device's recording while the PIP shows a second device.
  TSubRecordLink& SubRecording() { return *subRecord_; }
  TReserveRecLink& ReserveRec() { return *reserveRec_; }
  // The favourite channels, read at start for the stored signal, written back at the exit.
  TFavourites& Favourites() { return favourites_; }
  // The favourites editor ("Edit Favorites"); on OK the stepping table follows the edit.
  TFavorChForm& FavouritesEditor();
  void ShowFavouritesEditor() { FavouritesEditor().ShowEditor(); }
  // Teletext on or off (key Alt+X, the teletext button): on a DVB device in digital mode and
  // outside time-shift preview, the teletext window opens over the picture and starts the
  // engine's decoder; off closes it.
  // The favourites pop-up (key Ctrl+H, the favourites button): only on the tuner and not while
  // recording; a favourite tunes, "Edit Favorites" opens the editor. Null when not shown.
  QMenu* PopupFavouritesMenu(QPoint at);
  // The channel pop-up: the tuned entry checked; an entry tunes.
  QMenu* PopupChannelMenu(QPoint at);
  TTeleTextForm& Teletext();
  TOverlayWndForm* Overlay() const { return overlay_; }
  void ToggleTeletext();
  bool TeletextOn() const { return teletext_ && teletext_->isVisible(); }

 protected:
  // Closing the main window is the exit; a declined exit question keeps it open.
  void closeEvent(QCloseEvent* e) override;
  // The video window moved or resized: the magnetic controller follows it.
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  TPvr& pvr_;
  TChManager tv_;
  std::unique_ptr<gui::Form> appWindow_;
  std::unique_ptr<TDisplayForm> display_;
  TShellCore core_;
  TControllerPanel* controller_;  // a child widget
  std::unique_ptr<TAlarmLink> alarm_;
  std::unique_ptr<TGuideLink> guide_;
  std::unique_ptr<TCutLink> cut_;
  gui::FormTimer pump_;
  gui::FormTimer monitorTimer_;
  bool monitorDigital_ = false;
  void ShowStreamInfo(const TEncoderSettings& s);
  bool TDmbStream();
  std::unique_ptr<power::ScreenSaver> screenSaver_;
  QSize screenSize_;
  bool exitBegun_ = false;
  bool chListSkinned_ = false;
  void FitToController();
  void WindowButton(std::string_view control);
  void ShowHelp();
  std::unique_ptr<TWindowState> windowState_;
  std::string lastFolder_;
  int32_t shownCode_ = -1;
  bool subtitlesOn_ = false;
  TSource shownSource_ = sourceTuner;
  std::unique_ptr<TChListForm> chList_;
  std::unique_ptr<TPipLink> pip_;
  std::unique_ptr<TSubRecordLink> subRecord_;
  std::unique_ptr<TReserveRecLink> reserveRec_;
  TFavourites favourites_;
  TChManager favouriteTable_;
  std::unique_ptr<TFavorChForm> favourEditor_;
  std::unique_ptr<TTeleTextForm> teletext_;
  std::unique_ptr<QMenu> favouritesMenu_, channelPopup_, subChannelPopup_, inputPopup_, pipChannelPopup_, pipPopup_;
  int pipHintDevices_ = 0;  // the device count the PIP button's hint was made for
  std::string pipLabelNumber_;  // the digits the PIP label shows, and from which skin
  HMODULE pipLabelSkin_ = nullptr;
  std::vector<TMenuItem> subChannelMenu_;
  void ShowInputProgramme();
  bool SleepKey();
  bool AnalogTunerViewing();
  void ApplySource(TSource source);
  // The second device released before an input change: its recording stopped and filed.
  void ReleaseSubDevice();
  bool closedCaptions_ = false, secondLanguage_ = false, wallpaperTopOff_ = false;
  int analogDeinterlace_ = 0;
  bool borderStyle_ = false;
  bool ctrlShow_ = true;
  TOverlayWndForm* overlay_ = nullptr;  // a child of the display window
  void RefreshOverlay();
  std::string OverlayStationText();
  // The items into `menu`, each named by `name` (its tag) when given; an item reports its tag.
  void FillMenu(QMenu& menu, const std::vector<TMenuItem>& items, const std::function<void(int32_t)>& chosen,
                const std::function<std::string(int32_t)>& name = nullptr);
  void FillInputSourceMenu(QMenu& menu, bool master);
  void FillFavouritesMenu(QMenu& menu);
  // The PIP channel label's frame by the PIP's channel and signal.
  void ShowPipLabel();
  std::vector<int> AspectList();
  // The picture and the settings take the ratio.
  void ChooseAspect(int ratio);
  int32_t teletextCode_ = 0, teletextProgram_ = 0;
  std::vector<TMenuItem> channelMenu_;
  bool chListShow_ = false, listFollow_ = true;
  int32_t listCode_ = 0, listProgram_ = 0;
  int staleTicks_ = 0;
  QRect listDisplay_;
  void FollowChannelInList();
};

}  // namespace vantra::shell

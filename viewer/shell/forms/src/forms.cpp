#include "shell/forms.h"

#include <QApplication>
#include <algorithm>
#include <QCloseEvent>
#include <QCursor>
#include <QTimer>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <utility>
#include <cstdio>
#include <unistd.h>

#include "gui/message_box.h"
#include "controls/picture.h"
#include "ipc/ipc.h"
#include "win/module.h"
#include "shell/splash.h"
#include "shell/strings.h"
#include "settings/channel_codes.h"
#include "settings/pvr_registry.h"
#include "win/messages.h"

namespace vantra::shell {

// ---- Display window ----

namespace {
constexpr int kOsdLifetimeTicks = 3;
}  // namespace

TDisplayForm::TDisplayForm(TPvr& pvr, QWidget* owner)
    : gui::Form(kViewerDisplayWindow.class_name, kViewerDisplayWindow.caption, owner), pvr_(pvr) {
  panel_ = new gui::PlatformWindowWidget(this, "TPanel", "VideoRenderer");
  setStyleSheet("background: black;");
  for (auto& e : snap_) e = EdgeSnap{};
  for (size_t i = 0; i < osd_.size(); ++i) {
    osd_[i] = std::make_unique<controls::TOsd>(panel_, controls::TOsd::Variant::Viewer);
    osd_[i]->BoxIndex = static_cast<int32_t>(i);
  }
  resize(16 * 40 + Pieces.left + Pieces.right, 9 * 40 + Pieces.top + Pieces.bottom);
  panel_->installEventFilter(this);
  panel_->setMouseTracking(true);
  overlayTimer_.SetInterval(500);
  overlayTimer_.OnTimer = [this] { OverlayTick(); };
  overlayTimer_.SetEnabled(true);
  setMinimumSize(kMinWindowWidth, kMinWindowHeight);
  band_ = new QRubberBand(QRubberBand::Rectangle, panel_);
  LoadBorderImages(true);
  osdTimer_.SetInterval(1000);
  osdTimer_.OnTimer = [this] {
    // A renderer made again (a channel of another video type) has a new window: the boxes
    // shown move to it.
    const HWND target = OsdTarget();
    for (size_t i = 0; i < osd_.size(); ++i) {
      HWND& on = osdWindow_[i];
      if (!on || on == target || !osd_[i]->Drawn()) continue;
      if (IsWindow(on)) osd_[i]->Clear(on);
      on = target;
      osd_[i]->SetMessage(on, std::string(osd_[i]->LastText()));
    }
    for (const int i : ageing_.Tick()) ShowOsd(i, "");
  };
  osdTimer_.SetEnabled(true);
}

void TDisplayForm::LoadBorderImages(bool thin) {
  static constexpr const char* kNames[8] = {
      "DISPLAY_LEFT_CENTER_BORDER", "DISPLAY_TOP_CENTER_BORDER",  "DISPLAY_RIGHT_CENTER_BORDER",
      "DISPLAY_BOTTOM_CENTER_BORDER", "DISPLAY_TOP_LEFT_BORDER",  "DISPLAY_TOP_RIGHT_BORDER",
      "DISPLAY_BOTTOM_LEFT_BORDER", "DISPLAY_BOTTOM_RIGHT_BORDER"};
  HMODULE lib = LoadLibrary(Text(str::kImageLibrary).c_str());
  for (size_t i = 0; i < border_.size(); ++i) {
    border_[i] = QImage();
    if (!lib) continue;
    try {
      border_[i] = controls::DecodePicture(controls::ResourceBytes(lib, kNames[i], RT_BITMAP), kNames[i]);
    } catch (const controls::PictureError&) {
    }
  }
  if (lib) FreeLibrary(lib);
  const int32_t t = thin ? 1 : 3;
  Pieces = {t, t, t, t};
  DrawBorders();
}

void TDisplayForm::DrawBorders() {
  panel_->setGeometry(Pieces.left, Pieces.top, std::max(0, width() - Pieces.left - Pieces.right),
                      std::max(0, height() - Pieces.top - Pieces.bottom));
  pvr_.SetVideoRect(0, 0, panel_->width(), panel_->height());
  update();
}

// The frame: edges tiled (stretched across their thickness), corners over them.
void TDisplayForm::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QColor plain(0x50, 0x5A, 0x70);
  const int w = width(), h = height();
  const QRect edges[4] = {{0, 0, Pieces.left, h}, {0, 0, w, Pieces.top}, {w - Pieces.right, 0, Pieces.right, h},
                          {0, h - Pieces.bottom, w, Pieces.bottom}};
  for (int i = 0; i < 4; ++i) {
    if (border_[i].isNull()) {
      p.fillRect(edges[i], plain);
      continue;
    }
    const bool vertical = i == 0 || i == 2;
    const QImage piece = vertical ? border_[i].scaled(edges[i].width(), border_[i].height())
                                  : border_[i].scaled(border_[i].width(), edges[i].height());
    p.drawTiledPixmap(edges[i], QPixmap::fromImage(piece));
  }
  const QPoint corners[4] = {{0, 0}, {w - border_[5].width(), 0}, {0, h - border_[6].height()},
                             {w - border_[7].width(), h - border_[7].height()}};
  for (int i = 0; i < 4; ++i)
    if (!border_[4 + i].isNull()) p.drawImage(corners[i], border_[4 + i]);
}

void TDisplayForm::SetDemoText(const std::string& text) {
  if (text.empty()) {
    delete demo_;
    demo_ = nullptr;
    return;
  }
  if (!demo_) {
    demo_ = new QLabel(panel_);
    QFont f = demo_->font();
    f.setItalic(true);
    f.setPointSize(40);
    demo_->setFont(f);
    demo_->setAttribute(Qt::WA_TransparentForMouseEvents);
    const QColor c = QColor::fromRgb(15780518 & 0xFF, 15780518 >> 8 & 0xFF, 15780518 >> 16 & 0xFF);
    demo_->setStyleSheet(QString("color: %1; background: transparent;").arg(c.name()));
    demo_->move(10, 10);
  }
  demo_->setText(QString::fromStdString(text));
  demo_->adjustSize();
  demo_->show();
}

// A right press starts a selection only on a moving digital picture that is not zoomed yet; the first one keeps the engine's source rectangle to come back to.
bool TDisplayForm::ZoomPress(const QPoint& at) {
  if (zoomed_ || pvr_.TunerMode() == tmodeAnalogTv || pvr_.Motion() == motionStop)
    return false;
  int32_t dest[4] = {0, 0, panel_->width(), panel_->height()};
  pvr_.GetDestinationRect(dest);
  zoomDest_ = {dest[0], dest[1], dest[2], dest[3]};
  if (zoomDest_.Width() <= 0 || zoomDest_.Height() <= 0) zoomDest_ = {0, 0, panel_->width(), panel_->height()};
  if (!sourceSaved_) {
    int32_t src[4] = {0, 0, 0, 0};  // left, top, width, height
    pvr_.GetSourceRect(src);
    savedSource_ = {src[0], src[1], src[0] + src[2], src[1] + src[3]};
    sourceSaved_ = true;
  }
  selecting_ = true;
  zoomStart_ = at;
  zoomBand_ = {at.x(), at.y(), at.x(), at.y()};
  band_->setGeometry(QRect(at, QSize(1, 1)));
  band_->show();
  return true;
}

void TDisplayForm::ZoomMove(const QPoint& at) {
  if (auto b = ZoomBand(zoomDest_, zoomStart_.x(), zoomStart_.y(), at.x(), at.y())) {
    zoomBand_ = *b;
    band_->setGeometry(b->left, b->top, b->Width(), b->Height());
  }
}

void TDisplayForm::ZoomRelease(const QPoint&, const QPoint& global) {
  band_->hide();
  const bool chosen = selecting_ && zoomBand_.Width() > 10;
  selecting_ = false;
  if (!chosen) {
    if (OnContextMenu) OnContextMenu(global);
    return;
  }
  const Rect s = ZoomSource(zoomBand_, zoomDest_, savedSource_);
  pvr_.SetSourceRect(s.left, s.top, s.right, s.bottom);
  zoomed_ = true;
  ShowStatusOsd("ZOOM");
}

void TDisplayForm::SetZoom(bool on) {
  if (on || !zoomed_) return;
  zoomed_ = false;
  pvr_.SetSourceRect(savedSource_.left, savedSource_.top, savedSource_.right, savedSource_.bottom);
  sourceSaved_ = false;
}

HWND TDisplayForm::OsdTarget() {
  HWND video = pvr_.Pointer59();
  return video && IsWindow(video) ? video : panel_->Handle();
}

Rect TDisplayForm::OsdRect(int index) const {
  const auto r = osd_[static_cast<size_t>(index)]->GetOsdRect();
  return {r.left, r.top, r.right, r.bottom};
}

void TDisplayForm::ShowOsd(int index, const std::string& text, controls::TColor colour) {
  auto& box = *osd_[static_cast<size_t>(index)];
  HWND& on = osdWindow_[static_cast<size_t>(index)];
  if (text.empty()) {
    ageing_.Cleared(index);
    if (on && IsWindow(on)) box.Clear(on);
    on = nullptr;
    pvr_.SetVideoBlock41E(OsdMirrorRecord(index, true, "", {}, 0, 0));
    return;
  }
  const OsdSizes s = ScaleOsd(panel_->width(), panel_->height(), LocalInput, RemoteOsd, false, false, 0);
  box.FontSize = std::max(s.font, 6);
  box.Color = colour;
  const int32_t w = index == 1 ? s.stationW : index == 2 ? s.signalW : index == 3 ? s.snapW : s.channelW;
  const int32_t h = index == 1 ? s.stationH : index == 2 ? s.signalH : index == 3 ? s.snapH : s.channelH;
  box.Width = w;
  box.Height = h;
  box.X = std::max(0, panel_->width() - w - 10);
  box.Y = 10 + (index == 1 ? s.channelH + s.extra : 0);
  // Drawn where the picture is: on the renderer's own window when it has one (video shows
  // there only where the box leaves the colour key), else on the panel.
  if (on && on != OsdTarget() && IsWindow(on)) box.Clear(on);
  on = OsdTarget();
  box.SetMessage(on, text);
  ageing_.Shown(index, kOsdLifetimeTicks);
  // The font field carries an id of the box's font, not an address.
  pvr_.SetVideoBlock41E(OsdMirrorRecord(index, false, text, OsdRect(index), static_cast<uint32_t>(index + 1), colour));
}

void TDisplayForm::DragFrame(int handle, int32_t cx, int32_t cy) {
  const QRect g = geometry();
  Rect r{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
  ResizeStep(r, handle, cx, cy, Aspect, Pieces);
  setGeometry(r.left, r.top, r.Width(), r.Height());
}

void TDisplayForm::SnapToScreenEdges(int32_t x, int32_t y, int32_t desktopW, int32_t desktopH) {
  const int32_t w = width(), h = height();
  x = snap_[0].Apply(x, 0);
  y = snap_[1].Apply(y, 0);
  if (!snap_[0].snapped) x = snap_[2].Apply(x + w, desktopW) - w;
  if (!snap_[1].snapped) y = snap_[3].Apply(y + h, desktopH) - h;
  move(x, y);
}

// Dragging the picture moves the window, snapping to the desktop's edges; a double-click
// switches full screen and starts no drag.
bool TDisplayForm::eventFilter(QObject* watched, QEvent* e) {
  if (watched != panel_) return gui::Form::eventFilter(watched, e);
  switch (e->type()) {
    case QEvent::MouseButtonDblClick:
      doubleClicked_ = true;
      if (OnDoubleClick) OnDoubleClick();
      return true;
    case QEvent::MouseButtonPress: {
      auto* m = static_cast<QMouseEvent*>(e);
      if (m->button() == Qt::RightButton) return ZoomPress(m->position().toPoint());
      if (m->button() == Qt::LeftButton && zoomed_) {  // a click ends the zoom and nothing else
        SetZoom(false);
        return true;
      }
      if (m->button() != Qt::LeftButton || isFullScreen() || std::exchange(doubleClicked_, false)) return false;
      pictureDrag_ = true;
      dragLast_ = m->globalPosition().toPoint();
      return true;
    }
    case QEvent::MouseMove: {
      auto* m = static_cast<QMouseEvent*>(e);
      if (overlay_) {
        const QPoint at = m->position().toPoint();
        overlayAuto_.CursorMoved(InOverlayBand(at.x(), at.y(), panel_->width(), panel_->height()), selecting_,
                                 overlay_->isVisible(), ShowAutoOverlayWnd);
      }
      if (selecting_) {
        ZoomMove(m->position().toPoint());
        return true;
      }
      if (!pictureDrag_ || !(m->buttons() & Qt::LeftButton)) return false;
      const QPoint p = m->globalPosition().toPoint(), d = p - dragLast_;
      dragLast_ = p;
      const QRect desk = screen() ? screen()->geometry() : QRect(0, 0, 1920, 1080);
      SnapToScreenEdges(x() + d.x(), y() + d.y(), desk.width(), desk.height());
      return true;
    }
    case QEvent::MouseButtonRelease: {
      auto* m = static_cast<QMouseEvent*>(e);
      if (m->button() == Qt::RightButton && selecting_) {
        ZoomRelease(m->position().toPoint(), m->globalPosition().toPoint());
        return true;
      }
      pictureDrag_ = false;
      return false;
    }
    default:
      return false;
  }
}

void TDisplayForm::OverlayTick() {
  if (!overlay_) return;
  const QPoint at = panel_->mapFromGlobal(QCursor::pos());
  bool still = InOverlayBand(at.x(), at.y(), panel_->width(), panel_->height());
  if (overlay_->isVisible()) still = still || overlay_->geometry().contains(mapFromGlobal(QCursor::pos()));
  switch (overlayAuto_.Tick(still)) {
    case TOverlayAutomation::Action::Show:
      overlay_->ShowOver(panel_->x(), panel_->width(), panel_->height());
      if (OnOverlayShown) OnOverlayShown();
      break;
    case TOverlayAutomation::Action::Hide: overlay_->hide(); break;
    case TOverlayAutomation::Action::None: break;
  }
}

void TDisplayForm::resizeEvent(QResizeEvent* e) {
  gui::Form::resizeEvent(e);
  DrawBorders();
}

void TDisplayForm::keyPressEvent(QKeyEvent* e) {
  if (OnKey) OnKey(e->key());
  gui::Form::keyPressEvent(e);
}

void TDisplayForm::mouseDoubleClickEvent(QMouseEvent*) {
  if (OnDoubleClick) OnDoubleClick();
}

void TDisplayForm::mousePressEvent(QMouseEvent* e) {
  frameHandle_ = 0;
  if (e->button() != Qt::LeftButton) return;
  const QPoint at = e->position().toPoint();
  const bool left = at.x() < Pieces.left, right = at.x() >= width() - Pieces.right;
  const bool top = at.y() < Pieces.top, bottom = at.y() >= height() - Pieces.bottom;
  if (top) frameHandle_ = left ? 5 : right ? 6 : 3;
  else if (bottom) frameHandle_ = left ? 7 : right ? 8 : 4;
  else frameHandle_ = left ? 1 : right ? 2 : 0;
}

void TDisplayForm::mouseMoveEvent(QMouseEvent* e) {
  if (!frameHandle_ || !(e->buttons() & Qt::LeftButton)) return;
  const QPoint g = e->globalPosition().toPoint();
  DragFrame(frameHandle_, g.x(), g.y());
}

void TDisplayForm::mouseReleaseEvent(QMouseEvent*) { frameHandle_ = 0; }

// ---- Main window ----

TMainForm::TMainForm(TPvr& pvr)
    : gui::Form(kViewerMainWindow.class_name, kViewerMainWindow.caption),
      pvr_(pvr),
      appWindow_(std::make_unique<gui::Form>(kViewerApplicationWindow.class_name, kViewerApplicationWindow.caption)),
      display_(std::make_unique<TDisplayForm>(pvr, this)),
      core_(pvr, tv_, *this) {
  tv_.ListMode = 4;
  tv_.SortOnChange = true;
  controller_ = new TControllerPanel(pvr, this);
  resize(controller_->width(), controller_->height());
  // Keys reach the controller's table once, through the form's preview, whichever child has
  // the focus.
  KeyPreview = true;
  OnKeyDown = [this](WORD& key, Qt::KeyboardModifiers shift) {
    if (controller_->KeyDown(key, shift)) key = 0;
  };
  display_->OnKey = [this](int key) {
    if (key >= Qt::Key_0 && key <= Qt::Key_9) core_.ChannelDigitKey(static_cast<char>('0' + (key - Qt::Key_0)));
    else if (key == Qt::Key_Up) core_.SetNextChannel(0);
    else if (key == Qt::Key_Down) core_.SetNextChannel(1);
  };
  display_->OnDoubleClick = [this] {
    if (display_->isFullScreen()) display_->showNormal();
    else display_->showFullScreen();
  };
  if (display_->screen()) screenSize_ = display_->screen()->size();
  pump_.SetInterval(50);
  alarm_ = std::make_unique<TAlarmLink>(pvr, *controller_, core_, [this] { TerminateApp(); }, this);
  alarm_->SetChannelTable(&tv_);
  guide_ = std::make_unique<TGuideLink>(pvr, core_, *alarm_, display_->VideoPanel());
  cut_ = std::make_unique<TCutLink>(pvr, *controller_, this);
  // The Cut button on a played stream opens the cut editor; in live time-shift it stays the
  // A-B repeat.
  if (auto* cut = controller_->Button(Btn::Cut)) {
    auto repeat = cut->OnClick;
    cut->OnClick = [this, repeat](QWidget* b) {
      if (controller_->Controls().IsLivePlaybackOnly()) {
        if (repeat) repeat(b);
      } else {
        ShowCutEditor();
      }
    };
  }
  chList_ = std::make_unique<TChListForm>(this);
  chList_->OnChoose = [this](int32_t tag) {
    // The refresh after the change leaves the list's selection and scroll position alone.
    listFollow_ = false;
    core_.SelectChannelFromMenu(tag);
  };
  chList_->OnExit = [this] {
    if (chListShow_) SetChannelListVisible(false);
  };
  chList_->OnLocalInput = [this] { display_->LocalInput = true; };
  chList_->OnMainKey = [this](WORD key) {
    Qt::KeyboardModifiers none;
    if (controller_->KeyDown(key, none)) return;
    if (display_->OnKey) display_->OnKey(key);
  };
  favourites_.Log = [this](const std::string& t) { Log(t); };
  favourites_.Read(settings::TPvrRegistry(HKEY_CURRENT_USER, settings::kDataKey).ReadInteger("AirSignal", 1) != 0);
  favourites_.FillTable(favouriteTable_);
  core_.Favourites = &favouriteTable_;
  overlay_ = new TOverlayWndForm(display_.get());
  overlay_->LoadSkin(LoadLibrary(Text(str::kImageLibrary).c_str()));
  {
    using O = TOverlayWndForm;
    auto forward = [this](Btn b) {
      return [this, b] {
        if (auto* button = controller_->Button(b); button && button->isEnabled() && button->OnClick) button->OnClick(button);
      };
    };
    overlay_->OnClick[O::PlayPause] = [this] {
      const TMotion m = pvr_.Motion();
      const bool pause = m != motionPause && m != motionStop && pvr_.Rate() == 1000;
      if (auto* button = controller_->Button(pause ? Btn::Pause : Btn::Play); button && button->OnClick) button->OnClick(button);
      RefreshOverlay();
    };
    const std::pair<O::Button, Btn> forwarded[] = {{O::Stop, Btn::Stop},       {O::Rewind, Btn::Rewind},
                                                   {O::Forward, Btn::Forward}, {O::Record, Btn::Record},
                                                   {O::TimeShift, Btn::TimeShift}, {O::VolDown, Btn::VolDown},
                                                   {O::VolUp, Btn::VolUp},     {O::ChDown, Btn::ChDown},
                                                   {O::ChUp, Btn::ChUp},       {O::Mute, Btn::Mute}};
    for (const auto& [o, b] : forwarded) overlay_->OnClick[o] = forward(b);
    overlay_->OnClick[O::Exit] = [this] { TerminateApp(); };
    overlay_->OnSeek = [this](int32_t seconds) { controller_->Controls().TimeShiftBarChangePos(seconds); };
    overlay_->OnStationClick = [this](QPoint at) {
      if (pvr_.IsRecording() || pvr_.Source() != sourceTuner) return;
      PopupChannelMenu(at);
    };
  }
  display_->SetOverlay(overlay_);
  display_->OnOverlayShown = [this] { RefreshOverlay(); };
  pip_ = std::make_unique<TPipLink>(pvr_, core_, tv_, display_->VideoPanel());
  pip_->Log = [this](const std::string& t) { Log(t); };
  subRecord_ = std::make_unique<TSubRecordLink>(*pip_, *controller_, *alarm_, this);
  alarm_->SecondDeviceRecording = [this] { return subRecord_ && subRecord_->Recording(); };
  controller_->OtherKey = [this](KeyAction a) {
    if (a == KeyAction::Teletext) {
      ToggleTeletext();
      return true;
    }
    if (a == KeyAction::Favourites) {
      PopupFavouritesMenu(QCursor::pos());
      return true;
    }
    if (a == KeyAction::ReserveList) {
      ShowReservedList();
      return true;
    }
    if (a == KeyAction::Settings && OnSettingsKey) {
      OnSettingsKey();
      return true;
    }
    if (a == KeyAction::ChannelUp || a == KeyAction::ChannelDown) {
      core_.SetNextChannel(a == KeyAction::ChannelUp ? 0 : 1);
      return true;
    }
    if (a != KeyAction::Pip) return false;
    pip_->ItemPipClick();
    return true;
  };
  pump_.OnTimer = [this] {
    core_.Pump();
    pip_->Pump();
    alarm_->Pump();
    controller_->Controls().RecordTick();
    FollowChannelInList();
    // A channel or programme change restarts the page display on the new service.
    if (TeletextOn() && (core_.RfChannel2Go() != teletextCode_ || core_.PreProgramNumber2Go() != teletextProgram_)) {
      teletextCode_ = core_.RfChannel2Go();
      teletextProgram_ = core_.PreProgramNumber2Go();
      teletext_->RequestRestart();
    }
  };
  pump_.SetEnabled(true);
}

TMainForm::~TMainForm() {
  pump_.SetEnabled(false);
  cut_.reset();
  favouritesMenu_.reset();
  channelPopup_.reset();
  teletext_.reset();
  alarm_->SecondDeviceRecording = nullptr;
  subRecord_.reset();
  pip_.reset();
  chList_.reset();
  if (skinLib_) FreeLibrary(skinLib_);
}

LRESULT TMainForm::WndProc(UINT msg, WPARAM wparam, LPARAM lparam) {
  intptr_t result = 0;
  if (msg == WM_HDTV_PROGRAM_TERMINATE) {
    alarm_->Alarm().TrayToHdtvTerminateProgram(true, wparam == 1);
    return 0;
  }
  if (core_.HandleMessage(msg, wparam, lparam, &result)) return result;
  return gui::Form::WndProc(msg, wparam, lparam);
}

void TMainForm::ShowErrorBox(const std::string& text, int seconds) {
  Log("engine error: " + text);
  gui::TimedMessageBox(Handle(), text.c_str(), "VantraHDTV Error", MB_OK | MB_ICONERROR, static_cast<DWORD>(seconds) * 1000, IDOK);
}

// The one way out: asks first while a recording window is open, stops every timer, stores
// the last channel, volume and window places, closes the renderer's own window and compacts
// the guide database.
void TMainForm::TerminateApp() {
  if (exitBegun_) return;
  if (RecordingWindowsOpen && RecordingWindowsOpen() &&
      gui::TimedMessageBox(Handle(), Text(str::kExitQuestion).c_str(), Text(str::kProductName).c_str(), MB_YESNO | MB_ICONQUESTION, 5000, IDNO) != IDYES)
    return;
  exitBegun_ = true;
  pump_.SetEnabled(false);
  core_.StopAllTimers();
  pvr_.SetRestoreDisplay(true);
  if (pvr_.IsRecording()) pvr_.StopRecord();
  ExitState x;
  x.alive = pvr_.IsAlive();
  x.tuner = pvr_.Source() == sourceTuner;
  x.fullScreen = display_->isFullScreen();
  x.channel = core_.RfChannel2Go();
  x.program = core_.PreProgramNumber2Go();
  x.volume = pvr_.Volume();
  const QRect g = display_->geometry();
  x.videoLeft = g.left();
  x.videoTop = g.top();
  x.videoWidth = g.width();
  x.videoHeight = g.height();
  x.windowLeft = this->x();
  x.windowTop = this->y();
  Log("exit: channel " + std::to_string(x.channel) + (x.tuner ? " on the tuner" : " (not the tuner's source)") +
      ", volume " + std::to_string(x.volume));
  if (OnStoreExit) OnStoreExit(x);
  favourites_.Write();
  // Only the renderer window of this process is closed, never another program's.
  if (HWND r = pvr_.Pointer59(); r && IsWindow(r)) {
    DWORD pid = 0;
    GetWindowThreadProcessId(r, &pid);
    if (pid == static_cast<DWORD>(getpid())) PostMessage(r, WM_CLOSE, 0, 0);
  }
  if (OnCompactGuide && !FindWindow(nullptr, "Lumacast Demon")) OnCompactGuide();
  // Every loop ends, a self-closing box's included: quit() would first ask each window to
  // close, and a box that is still counting down refuses, which would keep the viewer up.
  // An exit asked inside a box shown before the main loop ran is carried out once it runs.
  QCoreApplication::exit(0);
  QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
}

void TMainForm::SettingsChanged(const std::vector<std::string>& names, const settings::Settings& s) {
  const auto has = [&names](const char* n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  controller_->Controls().Options() = ControlOptions::From(s);
  controller_->AdvancedOsd = s.Int("AdvancedOSD") != 0;
  if (has("IsCHListShow")) SetChannelListVisible(s.Int("IsCHListShow") != 0);
  controller_->Sync();
}

void TMainForm::ShowAbout() {
  TAboutForm about(IsVantraTV2(), VersionText, this);
  if (const QScreen* sc = screen()) about.move(sc->geometry().center() - about.rect().center());
  about.ShowModal();
}

void TMainForm::closeEvent(QCloseEvent* e) {
  TerminateApp();
  if (!exitBegun_) {
    e->ignore();
    return;
  }
  gui::Form::closeEvent(e);
}

std::string TMainForm::TakeAtomName(uint32_t atom) {
  char name[260] = {};
  const UINT n = GlobalGetAtomName(static_cast<ATOM>(atom), name, sizeof name);
  GlobalDeleteAtom(static_cast<ATOM>(atom));
  return std::string(name, n);
}

bool TMainForm::MessagePeer(const char* cls, const char* caption, uint32_t msg, uintptr_t w, intptr_t l, bool send) {
  HWND peer = FindWindow(cls, caption);
  if (!peer) return false;
  if (send) SendMessage(peer, msg, w, l);
  else PostMessage(peer, msg, w, l);
  return true;
}

void TMainForm::RemoteAction(int code, int) {
  switch (code) {
    case 5172: pvr_.SetMute(!pvr_.Mute); break;
    case 5195: display_->showMinimized(); break;
    case 5196: display_->OnDoubleClick(); break;
    case 5118: guide_->EpgKey(); break;
    default:
      if (!controller_->RemoteKey(code)) Log("remote command " + std::to_string(code) + " is not built yet");
      break;
  }
}

TFavorChForm& TMainForm::FavouritesEditor() {
  if (!favourEditor_) {
    TFavouritesEditor::Context c;
    c.dvb = IsDvb;
    c.country = CountryCode;
    // The modulation the scan stored for the RF channel's first digital service.
    c.modulationDigit = [this](int rf) {
      TSubChannel s;
      for (int i = 0; i < tv_.GetSubChannelCount(); ++i) {
        if (!tv_.GetSubChannel(i, s) || !settings::IsDigitalChannel(s.code)) continue;
        int32_t r = s.code;
        settings::ChannelToRf(r);
        if (r == rf) return int(s.modulation);
      }
      return 0;
    };
    favourEditor_ = std::make_unique<TFavorChForm>(favourites_, tv_, std::move(c), this);
    favourEditor_->LoadSkin(LoadLibrary(Text(str::kImageLibrary).c_str()));
    favourEditor_->OnRefreshMenus = [this] { favourites_.FillTable(favouriteTable_); };
  }
  return *favourEditor_;
}

void TMainForm::RefreshChannelMenus() {
  ChannelMenuContext c;
  c.tdmb = TuningSignalType() == 2 && pvr_.HasPlay2(cap2TDmb);
  c.dvb = IsDvb;
  c.qamDevice = pvr_.HasPlay(cap2QAM);
  c.analogTuner = pvr_.HasPlay(cap2AtvTuner);
  c.lastChannel = core_.RfChannel2Go();
  c.lastProgram = core_.PreProgramNumber2Go();
  channelMenu_ = BuildChannelMenu(tv_, c);
  chList_->SetMenu(channelMenu_);
  chList_->Ctx.tdmb = c.tdmb;
  chList_->Ctx.countryCode = CountryCode;
  // The skin library the viewer shows (its title and tab strips depend on the country and mode).
  if (!skinLib_) {
    skinLib_ = LoadLibrary("DefaultSkin.dll");
    chList_->ReloadSkin(skinLib_);
  } else {
    chList_->LoadTabButtonImages(skinLib_);
  }
  if (chList_->isVisible())
    chList_->SetTab(ChooseDigitalTab(c.tdmb, false, c.lastChannel), c.lastChannel, c.lastProgram);
}

void TMainForm::SetChannelListVisible(bool on) {
  chListShow_ = on;
  chList_->Pinned = on;
  if (on) {
    const QRect d = display_->geometry();
    chList_->Ctx.display = {d.left(), d.top(), d.right() + 1, d.bottom() + 1};
    chList_->Ctx.panelWidth = display_->VideoPanel()->width();
    chList_->Ctx.fullScreen = display_->isFullScreen();
    chList_->FormShow(core_.RfChannel2Go(), core_.PreProgramNumber2Go());
    chList_->show();
    listDisplay_ = d;
    display_->activateWindow();
  } else {
    chList_->hide();
  }
  if (OnChannelListShow) OnChannelListShow(on);
}

void TMainForm::ShowChannelListIfWanted() {
  if (chListShow_ && !chList_->isVisible() && pvr_.Source() == sourceTuner && !display_->isMinimized())
    SetChannelListVisible(true);
}

// The list follows the tuned channel, except right after its own choice; it stays beside
// the display when that moves.
void TMainForm::FollowChannelInList() {
  if (!chList_->isVisible()) return;
  const int32_t code = core_.RfChannel2Go(), program = core_.PreProgramNumber2Go();
  if (code != listCode_ || program != listProgram_) {
    listCode_ = code;
    listProgram_ = program;
    if (std::exchange(listFollow_, true)) chList_->ShowChannel(ChooseDigitalTab(false, false, code), code, program);
  }
  // A channel the list does not show yet: the table has grown since the menu was built (the
  // engine reports a multiplex's services after its tune); the menu is built again, at most
  // every two seconds while the list lacks it.
  const auto tag = chList_->Model().ChosenTag();
  if (tag && (*tag >> 16) != code && code != 0) {
    if (++staleTicks_ >= 40) {
      staleTicks_ = 0;
      RefreshChannelMenus();
    }
  } else {
    staleTicks_ = 0;
  }
  if (display_->geometry() != listDisplay_) {
    const QRect d = listDisplay_ = display_->geometry();
    chList_->Ctx.display = {d.left(), d.top(), d.right() + 1, d.bottom() + 1};
    chList_->Ctx.panelWidth = display_->VideoPanel()->width();
    chList_->PlaceWindow();
  }
}

void TMainForm::OnWindowEvent(int32_t code, intptr_t) {
  if (code == 0xBAD9) guide_->TakeStreamEvents();
  if (code == 0xBADF) guide_->TakeEventBlocks();
  if ((code == 0x8190 || code == 0xBADD) && TeletextOn()) teletext_->RefreshPage();
}

void TMainForm::FillMenu(QMenu& menu, const std::vector<TMenuItem>& items,
                         const std::function<void(int32_t)>& chosen) {
  menu.clear();
  for (const TMenuItem& item : items) {
    if (item.caption == "-") {
      menu.addSeparator();
      continue;
    }
    QAction* a = menu.addAction(QString::fromStdString(item.caption));
    a->setCheckable(item.checked);
    a->setChecked(item.checked);
    const int32_t tag = item.tag;
    QObject::connect(a, &QAction::triggered, this, [chosen, tag] { chosen(tag); });
  }
}

QMenu* TMainForm::PopupFavouritesMenu(QPoint at) {
  if (pvr_.Source() != sourceTuner || pvr_.IsRecording()) return nullptr;
  if (!favouritesMenu_) favouritesMenu_ = std::make_unique<QMenu>(this);
  auto items = BuildFavouritesMenu(favourites_.Table(), tv_, Text(str::kEditFavourites));
  CheckTunedFavourite(items, favourites_.Table(), core_.RfChannel2Go(), core_.PreProgramNumber2Go());
  FillMenu(*favouritesMenu_, items, [this](int32_t tag) {
    if (tag == kEditFavouritesTag) {
      ShowFavouritesEditor();
      return;
    }
    const auto& table = favourites_.Table();
    if (tag >= 0 && size_t(tag) < table.size())
      core_.ChooseFavourite(table[size_t(tag)], IsDvb && !pvr_.HasPlay(cap2AtvTuner));
  });
  favouritesMenu_->popup(at);
  return favouritesMenu_.get();
}

// The strip's buttons and label as the engine and the main window stand.
void TMainForm::RefreshOverlay() {
  if (!overlay_) return;
  const TMotion m = pvr_.Motion();
  OverlayInputs in;
  in.hasTimeShift = controller_->Controls().HasTimeShift;
  in.digital = pvr_.IsDigitalMode();
  in.liveOnlyPreview = controller_->Controls().IsLivePlaybackOnly();
  in.tuner = pvr_.Source() == sourceTuner;
  in.recording = pvr_.IsRecording();
  in.playing = m == motionPlaying || m == motionPlayingAndRecording || m == motionFilePlaying;
  in.paused = m == motionPause;
  in.filePlaying = m == motionFilePlaying;
  in.mainEnabled = isEnabled();
  in.mainPauseEnabled = controller_->Button(Btn::Pause)->isEnabled();
  in.mainTimeShiftEnabled = controller_->Button(Btn::TimeShift)->isEnabled();
  in.mainForwardEnabled = controller_->Button(Btn::Forward)->isEnabled();
  overlay_->UpdateButtons(in);
  for (auto [o, b] : {std::pair{TOverlayWndForm::VolDown, Btn::VolDown}, std::pair{TOverlayWndForm::VolUp, Btn::VolUp},
                      std::pair{TOverlayWndForm::Mute, Btn::Mute}})
    overlay_->ButtonAt(o)->setEnabled(controller_->Button(b)->isEnabled());
  const std::string service = tv_.GetSubChannelName(core_.RfChannel2Go(), core_.PreProgramNumber2Go());
  overlay_->SetStation(OverlayStationLabel(false, "", in.tuner, service, 0,
                                           overlay_->Station()->ScrollMessage().toStdString()));
}

QMenu* TMainForm::PopupChannelMenu(QPoint at) {
  if (!channelPopup_) channelPopup_ = std::make_unique<QMenu>(this);
  auto items = channelMenu_;
  CheckTunedChannelMenu(items, core_.RfChannel2Go(), core_.PreProgramNumber2Go());
  FillMenu(*channelPopup_, items, [this](int32_t tag) {
    if (tag != 0 && tag != kRadioSeparatorTag) core_.SelectChannelFromMenu(tag);
  });
  channelPopup_->popup(at);
  return channelPopup_.get();
}

TTeleTextForm& TMainForm::Teletext() {
  if (!teletext_) {
    teletext_ = std::make_unique<TTeleTextForm>(pvr_, this);
    teletext_->LoadSkin(LoadLibrary(Text(str::kImageLibrary).c_str()));
    // The picture under a subtitle page that went is repainted by a one-pixel nudge.
    teletext_->OnRepaintVideo = [this] {
      QWidget* panel = display_->VideoPanel();
      panel->move(panel->pos() + QPoint(1, 0));
      panel->move(panel->pos() - QPoint(1, 0));
    };
  }
  return *teletext_;
}

void TMainForm::ToggleTeletext() {
  if (TeletextOn()) {
    teletext_->ExitButtonClick();
    return;
  }
  if (!IsDvb || !pvr_.IsDigitalMode() || TimeShiftPreview()) return;
  TTeleTextForm& t = Teletext();
  if (pip_->IsPipOn()) pip_->StopPip();
  if (pip_->IsQuadView()) pip_->SetQuadView(false);
  if (chList_->isVisible()) chList_->hide();
  teletextCode_ = core_.RfChannel2Go();
  teletextProgram_ = core_.PreProgramNumber2Go();
  t.show();
  t.StartTeletext();
}

// Held until the program ends (the object gives it back then), never switched off for good.
void TMainForm::InhibitScreenSaver() {
  if (!screenSaver_) screenSaver_ = std::make_unique<power::ScreenSaver>(QDBusConnection::sessionBus(), "VantraHDTV");
  if (!screenSaver_->Inhibited() && !screenSaver_->Inhibit("Watching TV")) Log("the screen saver could not be held off");
}

void TMainForm::OnDisplayChange() {
  const QSize now = display_->screen() ? display_->screen()->size() : QSize();
  const auto sizes = pvr_.GetWindowSizes();
  const DisplayChangePlan plan =
      PlanDisplayChange(screenSize_.width(), screenSize_.height(), now.width(), now.height(), sizes[0].first,
                        sizes[0].second, display_->width(), display_->y(), width(), height());
  if (!plan.changed) return;
  screenSize_ = now;
  const bool wasFull = display_->isFullScreen();
  if (wasFull) display_->showNormal();
  pvr_.SetDesktopResolutionChange(1);
  if (plan.resize) {
    display_->resize(plan.videoW, plan.videoH);
    move(plan.controllerLeft, plan.controllerTop);
  }
  // Full screen again on the watchdog's second tick, once the new mode has settled.
  if (wasFull) core_.Request(Deferred::kRestoreFullScreen);
}

void TMainForm::RunDeferred(Deferred d) {
  switch (d) {
    case Deferred::kRestoreFullScreen:
    case Deferred::kFullScreen: display_->showFullScreen(); break;
    case Deferred::kMinimizeOnStop: display_->showMinimized(); break;
    default: Log("deferred request " + std::to_string(static_cast<int>(d)) + " has no window yet"); break;
  }
}

void TMainForm::SuspendRefused() {
  gui::TimedMessageBox(Handle(), "Please close this application before entering the suspend mode.", "VantraHDTV Info",
                       MB_OK, 10000, IDOK);
}

void TMainForm::Log(const std::string& text) { std::fprintf(stderr, "VantraHDTV: %s\n", text.c_str()); }

RemoteState TMainForm::State() {
  RemoteState s;
  s.muted = pvr_.Mute;
  s.live = pvr_.IsLive();
  s.liveTuner = s.live && pvr_.Source() == sourceTuner;
  s.recording = pvr_.IsRecording();
  s.stopped = pvr_.Motion() == motionStop;
  s.displayChannel = core_.RfChannel();
  return s;
}

}  // namespace vantra::shell

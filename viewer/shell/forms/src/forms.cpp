#include "shell/forms.h"

#include <QApplication>
#include <algorithm>
#include <cctype>
#include <QCloseEvent>
#include <QCursor>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>
#include <QTimer>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <utility>
#include <cstdio>
#include <unistd.h>

#include "gui/message_box.h"
#include "controls/picture.h"
#include "ipc/ipc.h"
#include "win/module.h"
#include "win/shell.h"
#include "shell/record_files.h"
#include "shell/skin_pictures.h"
#include "shell/splash.h"
#include "shell/strings.h"
#include "shell/viewer_rules.h"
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

void TDisplayForm::ZoomRelease(const QPoint& at, const QPoint& global) {
  band_->hide();
  const bool chosen = selecting_ && zoomBand_.Width() > 10;
  selecting_ = false;
  if (!chosen) {
    ContextMenuAt(at, global);
    return;
  }
  const Rect s = ZoomSource(zoomBand_, zoomDest_, savedSource_);
  pvr_.SetSourceRect(s.left, s.top, s.right, s.bottom);
  zoomed_ = true;
  ShowStatusOsd("ZOOM");
}

// The renderer windows the engine makes under the panel: the one that does not cover the
// whole panel is the multiview's PIP picture (window places are relative to their parent).
bool TDisplayForm::OnPipPicture(const QPoint& at) const {
  if (!MultiviewPipOn || !MultiviewPipOn()) return false;
  for (HWND c = FindWindowEx(panel_->Handle(), nullptr, "VideoRenderer", "ActiveMovie Window"); c;
       c = FindWindowEx(panel_->Handle(), c, "VideoRenderer", "ActiveMovie Window")) {
    RECT r{};
    if (!IsWindowVisible(c) || !GetWindowRect(c, &r)) continue;
    const QRect place(QPoint(r.left, r.top), QPoint(r.right - 1, r.bottom - 1));
    if (place.contains(panel_->rect())) continue;  // the main picture
    if (place.contains(at)) return true;
  }
  return false;
}

void TDisplayForm::ContextMenuAt(const QPoint& at, const QPoint& global) {
  if (OnPipMenu && OnPipPicture(at)) OnPipMenu(global);
  else if (OnContextMenu) OnContextMenu(global);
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
      if (m->button() == Qt::RightButton) {
        // No zoom starts on the PIP picture; the release opens a menu either way.
        rightPressed_ = true;
        if (!OnPipPicture(m->position().toPoint())) ZoomPress(m->position().toPoint());
        return true;
      }
      if (m->button() == Qt::LeftButton && zoomed_) {  // a click ends the zoom and nothing else
        SetZoom(false);
        return true;
      }
      if (m->button() != Qt::LeftButton) return false;
      if (std::exchange(doubleClicked_, false)) return false;
      clickStart_ = m->globalPosition().toPoint();
      clicking_ = true;
      if (isFullScreen()) return false;
      pictureDrag_ = true;
      dragLast_ = clickStart_;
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
      if (m->button() == Qt::RightButton && (selecting_ || std::exchange(rightPressed_, false))) {
        rightPressed_ = false;
        ZoomRelease(m->position().toPoint(), m->globalPosition().toPoint());
        return true;
      }
      pictureDrag_ = false;
      // A click is a press and release of the left button at one place (a drag that moved the
      // window is none).
      if (m->button() == Qt::LeftButton && std::exchange(clicking_, false) &&
          (m->globalPosition().toPoint() - clickStart_).manhattanLength() <= 2 && OnClick)
        OnClick();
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
  // The main window is the controller: its size and outline follow the skin and motion state.
  controller_->OnShapeChanged = [this] { FitToController(); };
  FitToController();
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
  // Full screen in and out through the window state, which gives back the exact windowed
  // rectangles of the video window and the controller.
  display_->OnDoubleClick = [this] { windowState_->SetFullScreen(!windowState_->FullScreen()); };
  display_->OnClick = [this] {
    // With the controller wanted, a click on the picture brings it back (in full screen it
    // comes and goes with each click).
    if (ctrlShow_) ShowController(windowState_->FullScreen() ? !isVisible() : true);
    VideoPanelClick();
  };
  core_.Request(Deferred::kStartup);
  if (display_->screen()) screenSize_ = display_->screen()->size();
  pump_.SetInterval(50);
  monitorTimer_.OnTimer = [this] { ChangeMonitorTimerTimer(); };
  alarm_ = std::make_unique<TAlarmLink>(pvr, *controller_, core_, [this] { TerminateApp(); }, this);
  alarm_->SetChannelTable(&tv_);
  guide_ = std::make_unique<TGuideLink>(pvr, core_, *alarm_, display_->VideoPanel());
  // The guide window keeps itself above the main window's bottom (not over full-screen video)
  // and shows the viewer's version.
  guide_->FullScreen = [this] { return windowState_ && windowState_->FullScreen(); };
  guide_->Bottom = [this] { return isVisible() ? frameGeometry().bottom() + 1 : -1; };
  guide_->Version = [this] { return VersionText; };
  alarm_->SkinModule = guide_->Guide().skin_module();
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
    overlay_->StationText = [this] { return OverlayStationText(); };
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
  pip_->Text = [this](int id) { return Text(static_cast<uint32_t>(id)); };
  pip_->OnPanelMenu = [this](QPoint at) { PopupPipMenu(at); };
  // Quad view holds ten controls disabled, the multiview PIP the capture button.
  pip_->OnMultiviewChanged = [this] {
    static const std::vector<std::string> kQuad = {"EpgButton",  "ConfigButton",  "RecordButton", "TimeShiftButton",
                                                   "MuteButton", "VolUpButton",   "VolDownButton", "PipButton",
                                                   "CaptureButton"};
    static const std::vector<std::string> kPip = {"CaptureButton"};
    static const std::vector<std::string> kNone;
    controller_->HoldDisabled(pip_->IsQuadView() ? kQuad : pip_->IsMultiviewPip() ? kPip : kNone);
  };
  pip_->DeviceName = [](int index) { return std::to_string(index + 1) + ": VantraHDTV"; };
  pip_->OnPipDeviceChosen = [this](int index) {
    if (StoreSetting) StoreSetting("PipDeviceIndex", index);
  };
  subRecord_ = std::make_unique<TSubRecordLink>(*pip_, *controller_, *alarm_, this);
  // With two or more devices the multi-device scheduler records the reservations, on the
  // main device and the second (PIP) one.
  alarm_->Devices = [this] { return std::min(pip_->DeviceCount(), 16); };
  reserveRec_ = std::make_unique<TReserveRecLink>(*alarm_, *subRecord_, *pip_, pvr_, this);
  alarm_->SecondDeviceRecording = [this] {
    return (subRecord_ && subRecord_->Recording()) || (reserveRec_ && reserveRec_->Busy());
  };
  // Reservations changed outside the guide: its marks follow.
  alarm_->OnReservationsChanged = reserveRec_->OnReservationsChanged = [this] { guide_->Guide().ReservationsChanged(); };
  windowState_ = std::make_unique<TWindowState>(*display_, *this);
  windowState_->Magnetic =
      settings::TPvrRegistry(HKEY_CURRENT_USER, settings::kDataKey).ReadInteger("IsMagnaitcMainController", 1) != 0;
  display_->installEventFilter(this);
  controller_->OtherKey = [this](KeyAction a) { return RunKeyAction(a); };
  controller_->OnWindowButton = [this](std::string_view control) { WindowButton(control); };
  controller_->OnMenuItem = [this](const std::string& item) { MasterMenuClick(item); };
  controller_->OnStatusOsd = [this](const std::string& text) { display_->ShowStatusOsd(text); };
  controller_->OnFileIndicators = [this] { ShowFileStreamInfo(); };
  display_->OnContextMenu = [this](QPoint at) { PopupMasterMenu(at); };
  display_->OnPipMenu = [this](QPoint at) { PopupPipMenu(at); };
  display_->MultiviewPipOn = [this] { return pip_ && pip_->IsMultiviewPip(); };
  pump_.OnTimer = [this] {
    core_.Pump();
    pip_->Pump();
    alarm_->Pump();
    controller_->Controls().RecordTick();
    FollowChannelInList();
    // The channel display follows the requested channel and the source.
    if (core_.RfChannel2Go() != shownCode_ || pvr_.Source() != shownSource_) ShowChannelNumber(core_.RfChannel2Go());
    // The PIP strip shows while the PIP runs, the OEM button while it does not.
    if (controller_->PipStrip()->isVisible() != pip_->IsPipOn()) {
      controller_->PipStrip()->setVisible(pip_->IsPipOn());
      controller_->Skinned("OemButton")->setVisible(!pip_->IsPipOn());
    }
    if (pip_->IsPipOn()) ShowPipLabel();
    // The PIP button's hint: "sPIP" (the engine's multiview) with one device.
    if (pip_->Devices != pipHintDevices_) {
      pipHintDevices_ = pip_->Devices;
      if (controls::TBmButton* b = controller_->Skinned("PipButton"))
        b->setToolTip(QString::fromStdString(Text(static_cast<uint32_t>(PipCaptions(pipHintDevices_).hint))));
    }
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
  subChannelPopup_.reset();
  inputPopup_.reset();
  channelPopup_.reset();
  teletext_.reset();
  alarm_->SecondDeviceRecording = nullptr;
  alarm_->OnReservationsChanged = nullptr;
  alarm_->Devices = nullptr;
  reserveRec_->OnReservationsChanged = nullptr;
  reserveRec_.reset();
  subRecord_.reset();
  pip_.reset();
  chList_.reset();
}

bool TMainForm::RunKeyAction(KeyAction a) {
  switch (a) {
    case KeyAction::Teletext: ToggleTeletext(); return true;
    case KeyAction::Favourites: PopupFavouritesMenu(QCursor::pos()); return true;
    case KeyAction::ReserveList: ShowReservedList(); return true;
    case KeyAction::Settings:
      if (!OnSettingsKey) return false;
      OnSettingsKey();
      return true;
    case KeyAction::ChannelUp:
    case KeyAction::ChannelDown: core_.SetNextChannel(a == KeyAction::ChannelUp ? 0 : 1); return true;
    case KeyAction::Pip:
      // No PIP over teletext or subtitles.
      if (TeletextOn() || subtitlesOn_) return false;
      pip_->ItemPipClick();
      return true;
    case KeyAction::AddChannel: return InsertCurrentChannel();
    case KeyAction::DeleteChannel: return DeleteCurrentChannel();
    case KeyAction::PipDevice:
      // Alt+Q: the main and PIP pictures swap (the PIP's device or programme to the main
      // picture and back), as the PIP strip's toggle does.
      if (!pip_->IsPipOn()) return false;
      pip_->Toggle();
      return true;
    case KeyAction::FullScreen: display_->OnDoubleClick(); return true;
    case KeyAction::ShowChannelOsd: {
      // Enter on the tuner: the channel's label and the programme's name over the picture.
      if (pvr_.Source() != sourceTuner) return false;
      const int32_t code = core_.RfChannel2Go();
      TSubChannel sub;
      const bool found = tv_.FindSubChannel(code, core_.PreProgramNumber2Go(), sub);
      display_->ShowOsd(0, ChannelLabelText(code, found ? sub.major : 0, found ? sub.minor : 0, IsDvb, ProgrammeSource::Tuner));
      if (found && !sub.name.empty()) display_->ShowOsd(1, sub.name);
      return true;
    }
    case KeyAction::Guide: guide_->EpgKey(); return true;
    case KeyAction::GuideWithSignal:
      // Alt+E: the DVB guide when the source is not the tuner or a signal is read.
      if (!IsDvb || (pvr_.Source() == sourceTuner && pvr_.SignalStrength() <= 0)) return false;
      guide_->EpgKey();
      return true;
    case KeyAction::LiveTv: LiveTvButtonClick(); return true;
    case KeyAction::OpenFile: ItemFilePlaybackClick(); return true;
    case KeyAction::RecallChannel:
      if (pip_->IsQuadView() || pip_->IsMultiviewPip()) return false;
      core_.RecallPreviousChannel();
      return true;
    case KeyAction::AlwaysOnTop: windowState_->SetStayOnTop(!windowState_->StayOnTop()); return true;
    case KeyAction::QuadView:
      if (display_->isFullScreen() || pip_->IsPipOn() || TeletextOn()) return false;
      pip_->SetQuadView(!pip_->IsQuadView());
      return true;
    case KeyAction::ColourInverse:
      if (pvr_.IsDigitalMode()) return false;
      pvr_.SetVideoOption415(!pvr_.GetVideoOption415());
      return true;
    case KeyAction::ToggleController:
      if (pvr_.GetOption57()) return false;  // not over the wallpaper
      SetControllerVisible(!ctrlShow_);
      return true;
    case KeyAction::Help: ShowHelp(); return true;
    case KeyAction::Subtitles: return ToggleSubtitles();
    case KeyAction::NextAspect:
    case KeyAction::NextFixedAspect: {
      // B walks the settings' list (pan and scan only on devices with a digital tuner or
      // T-DMB), C the fixed ratios; the picture takes it and the OSD shows it a tick later.
      const bool digital = pvr_.HasPlay(cap2DtvTuner) || pvr_.HasPlay2(cap2TDmb);
      const std::vector<int> list = AspectList();
      const int cur = pvr_.AspectRatio();
      int next;
      if (a == KeyAction::NextAspect) {
        const auto at = std::find(list.begin(), list.end(), cur);
        next = list[static_cast<size_t>(NextAspect(at == list.end() ? -1 : int(at - list.begin()), int(list.size())))];
      } else {
        next = NextFixedAspect(cur, digital);
      }
      ChooseAspect(next);
      core_.Request(Deferred::kAspectOsd);
      return true;
    }
    case KeyAction::KindD:
    case KeyAction::KindA:
      // The kind of the next typed channel number.
      core_.ChannelKeyKind = a == KeyAction::KindD ? 'd' : 'a';
      return true;
    case KeyAction::SleepTime: return SleepKey();
    case KeyAction::ClosedCaptions: return ToggleClosedCaptions();
    case KeyAction::NextInput: return NextInputSource();
    case KeyAction::RecordList: guide_->ShowRecordedList(); return true;
    case KeyAction::Dvhs: return DvhsButtonClick();
    case KeyAction::Wallpaper: return ToggleWallpaper();
    case KeyAction::SubtitleDelayMinus:
    case KeyAction::SubtitleDelayPlus:
      // Only while subtitles show (their menu items are visible then).
      if (!subtitlesOn_) return false;
      SubtitleDelay = StepSubtitleDelay(SubtitleDelay, a == KeyAction::SubtitleDelayPlus);
      pvr_.SetSubTitleDelay(SubtitleDelay);
      display_->ShowStatusOsd(SubtitleDelayText(SubtitleDelay));
      return true;
    default: Log("key action " + std::to_string(static_cast<int>(a)) + " is not built yet"); return false;
  }
}

// The settings' aspect list: pan and scan only on devices with a digital tuner or T-DMB.
std::vector<int> TMainForm::AspectList() {
  std::vector<int> list = {ratioStretched, ratioOriginal, ratio16x9Fixed, ratio4x3Fixed, ratio16x10Fixed};
  if (pvr_.HasPlay(cap2DtvTuner) || pvr_.HasPlay2(cap2TDmb)) list.insert(list.begin() + 4, ratio4x3PanScan);
  return list;
}

void TMainForm::ChooseAspect(int ratio) {
  pvr_.SetAspectRatio(static_cast<uint8_t>(ratio));
  if (OnAspectChosen) OnAspectChosen(ratio);
}

namespace {
// The sleep items' captions: none, then 10 to 240 minutes.
constexpr uint32_t kSleepCaptions[] = {59993, 59994, 59995, 59996, 60000, 60001, 60002, 60003, 60004, 60005};
}  // namespace

// Alt+K: while the sleep box shows, the next sleep choice (wrapping) with its caption; else
// the minutes left, or "None" without a sleep time.
bool TMainForm::SleepKey() {
  if (!SleepChoice || !SetSleepChoice) return false;
  const int choice = std::clamp(SleepChoice(), 0, int(std::size(kSleepCaptions)) - 1);
  std::string text;
  if (display_->OsdShown(0)) {
    const int next = (choice + 1) % int(std::size(kSleepCaptions));
    SetSleepChoice(next);
    text = Text(kSleepCaptions[next]);
  } else if (choice != 0) {
    text = std::to_string(SleepMinutesLeft ? SleepMinutesLeft() : 0) + " " + Text(55027);
  } else {
    text = Text(kSleepCaptions[0]);
  }
  display_->ShowOsd(0, Text(59961));
  display_->ShowOsd(1, text);
  return true;
}

void TMainForm::SetMainInputSource(int index) {
  if (index < 0 || index > 6) return;
  if (pip_->IsPipOn()) pip_->StopPip();
  if (pip_->IsQuadView()) pip_->SetQuadView(false);
  if (pip_->IsMultiviewPip()) pip_->SetMultiviewPip(false);
  // The stream guide's grid and channel guide belong to the old input.
  if (controller_->Controls().Options().UseStreamingEPG) guide_->InputSourceChanged();
  if (pvr_.Motion() == motionStop) controller_->Controls().LeaveFileMode();
  const InputSourceChoice choice = InputToSource(index);
  if (StoreSetting && index <= 4) StoreSetting("MainInputSource", index);
  if (choice.source != sourceTuner) {
    ApplySource(static_cast<TSource>(choice.source));
    return;
  }
  const auto signal = static_cast<TSignalType>(choice.signal);
  const TSignalType before = pvr_.SignalType();
  const bool changed = core_.AppRunning() && before != signal;
  if (changed && pvr_.Motion() == motionPlaying) {
    pvr_.Stop();
    pvr_.SetSignalType(signal);
    pvr_.Play();
    channelMenu_.clear();
    if (signal != signalTDmb) RefreshForMonitor();
  } else if (pvr_.SignalType() != signal) {
    pvr_.SetSignalType(signal);
  }
  if (changed) {
    // The second device goes; the new signal's channels come in.
    ReleaseSubDevice();
    if (OnTuningSpaceChanged) OnTuningSpaceChanged(signal);
    if (before == signalTDmb || signal == signalTDmb) SetTDmbMode(TDmbModeFor(signal));
    RefreshChannelMenus();
    ReloadFavorites(signal != signalCatv);
    // What the new input receives shows at once, not at the next tick of the watchdog.
    ShowLiveStreamInfo();
  }
  ApplySource(sourceTuner);
  ShowChannelListIfWanted();
}

// The source to the engine: its tuner mode, the last channel of the signal as the channel to
// go, the source itself; the tuner then tunes that channel, other inputs hide the channel list.
void TMainForm::ApplySource(TSource source) {
  const int32_t last = core_.GetLastChannel(TuningSignalType());
  const int32_t code = static_cast<int32_t>(static_cast<uint32_t>(last) >> 16);
  if (source == sourceSvhs || source == sourceVideo)
    pvr_.SetTunerMode(tmodeAnalogTv);
  else if (source == sourceTuner)
    pvr_.SetTunerMode(settings::IsDigitalChannel(code) ? tmodeATSC : tmodeAnalogTv);
  else if (source == sourceDvhs)
    pvr_.SetTunerMode(tmodeATSC);
  const bool resume = pvr_.IsDigitalMode() && pvr_.Motion() == motionPlaying;
  if (resume) pvr_.Pause();
  if (source != sourceTuner) {
    ReleaseSubDevice();
    chList_->hide();
  }
  pvr_.SetChannel2Go(code);
  pvr_.SetSource(source);
  if (source == sourceTuner) {
    if (code != 0) {
      core_.StoreProgramNumber(last & 0xFFFF);
      core_.RequestChannelChange(code);
    }
  } else if (auto* select = controller_->Skinned("SelectButton")) {
    select->setToolTip(QString::fromStdString(Text(59050)));
  }
  if (resume) pvr_.Play();
}

// The inputs this device offers, the current one checked, into `menu` (the input button's
// pop-up or the master menu's submenu); an item chooses that input.
void TMainForm::FillInputSourceMenu(QMenu& menu, bool master) {
  InputMenuContext c;
  c.dvb = IsDvb;
  c.tuner = controller_->Controls().TunerExists;
  c.tdmbAndDtv = pvr_.HasPlay2(cap2TDmb) && pvr_.HasPlay(cap2DtvTuner);
  c.crossbar = pvr_.HasPlay(cap2Xbar);
  c.current = MainInputSource();
  FillMenu(menu, BuildInputSourceMenu(c, [](uint32_t id) { return Text(id); }),
           [this](int32_t index) { SetMainInputSource(index); },
           [master](int32_t index) { return std::string(InputItemName(index, master)); });
}

void TMainForm::ReleaseSubDevice() {
  if (subRecord_ && subRecord_->Recording()) subRecord_->StopSubRecording(true);
  if (reserveRec_) reserveRec_->StopSecondDevice();
  if (pip_->IsPipOn() || pip_->Sub()) pip_->StopPip();
  pip_->ReleaseSubDevice();
}

bool TMainForm::TDmbModeFor(TSignalType signal) {
  const bool tdmb = pvr_.HasPlay2(cap2TDmb), dtv = pvr_.HasPlay(cap2DtvTuner);
  return (tdmb && !dtv) || (tdmb && dtv && signal == signalTDmb);
}

// What the engine reports of the device once it runs: a tape deck enables the D-VHS button and
// recording in digital mode during file play.
void TMainForm::ReadDeviceFacts() {
  TControls& c = controller_->Controls();
  const bool deck = pvr_.DvhsExists();
  if (c.DvhsExists == deck) return;
  c.DvhsExists = deck;
  c.OnMotionChanged(pvr_.Motion());
}

void TMainForm::SetTDmbMode(bool on) {
  TControls& c = controller_->Controls();
  if (c.TDmbMode == on) return;
  c.TDmbMode = on;
  // The transport buttons follow the mode (no trick play or A-B repeat on T-DMB).
  c.OnMotionChanged(pvr_.Motion());
}

QMenu* TMainForm::PopupInputSourceMenu(QPoint at) {
  if (pvr_.IsRecording()) return nullptr;
  if (!inputPopup_) inputPopup_ = std::make_unique<QMenu>(this);
  FillInputSourceMenu(*inputPopup_, false);
  inputPopup_->popup(at);
  return inputPopup_.get();
}

// The D-VHS button: over to the tape (the player stopped first) and back to the tuner.
bool TMainForm::DvhsButtonClick() {
  TControls& c = controller_->Controls();
  if (c.TDmbMode || !c.DvhsExists) return false;
  controls::TBmButton* button = controller_->Skinned("DvhsButton");
  if (pvr_.Source() == sourceDvhs) {
    pvr_.SetSource(sourceTuner);
    pvr_.Play();
    if (button) button->SetActivated(false);
  } else {
    pvr_.Stop();
    pvr_.SetSource(sourceDvhs);
    if (button) button->SetCurrentFrame(std::min(2, std::max(0, button->TotalFrames() - 1)));
  }
  return true;
}

bool TMainForm::NextInputSource() {
  const controls::TBmButton* button = controller_->Skinned("InputSourceButton");
  if (!button || !button->isEnabled()) return false;
  const bool tdmbAndDtv = pvr_.HasPlay2(cap2TDmb) && pvr_.HasPlay(cap2DtvTuner);
  SetMainInputSource(NextInputIndex(MainInputSource(), tdmbAndDtv, IsDvb));
  TControls& c = controller_->Controls();
  if (c.B(Btn::Stop).enabled) c.StopClick();
  if (c.B(Btn::Play).enabled) c.StartPlay();
  return true;
}

// The tuner in analog mode on a device that can show analog TV.
bool TMainForm::AnalogTunerViewing() {
  return (pvr_.HasPlay(cap2AtvTuner) || pvr_.HasPlay(cap2Xbar)) && pvr_.Source() == sourceTuner &&
         !pvr_.IsDigitalMode();
}

void TMainForm::SetBorderStyle(bool thick) {
  borderStyle_ = thick;
  display_->LoadBorderImages(!thick);
}

void TMainForm::SetAnalogDeinterlace(int mode) {
  analogDeinterlace_ = std::clamp(mode, 0, 2);
  pvr_.SetAnalogDeinterlace(static_cast<TAnalogDeinterlace>(analogDeinterlace_));
  core_.Request(Deferred::kDeinterlace);
}

bool TMainForm::ToggleClosedCaptions() {
  if (!AnalogTunerViewing() || pvr_.IsRecording()) return false;
  closedCaptions_ = !closedCaptions_;
  pvr_.SetTeletextEnabled(closedCaptions_);
  return true;
}

void TMainForm::ToggleSecondLanguage() {
  secondLanguage_ = !secondLanguage_;
  pvr_.SetDigitalAudioLanguage(secondLanguage_ ? 1 : 0);
  if (StoreSetting) StoreSetting("DigitalAudioLangauge", secondLanguage_ ? 1 : 0);
}

bool TMainForm::ToggleWallpaper() {
  if (!VistaConfig.empty() || !pvr_.HasPlay(cap2Wallpaper)) return false;
  if (pip_->IsQuadView() || pip_->IsMultiviewPip()) return false;
  if (pvr_.GetOption57()) {
    // Back from the desktop: always-on-top again if the wallpaper switched it off; full
    // screen is left and entered again around the engine's restore.
    if (wallpaperTopOff_) windowState_->SetStayOnTop(true);
    wallpaperTopOff_ = false;
    const bool full = windowState_->FullScreen();
    if (full) windowState_->SetFullScreen(false);
    display_->show();
    showNormal();
    pvr_.SetRestoreDisplay(true);
    if (full) windowState_->SetFullScreen(true);
  } else {
    pvr_.SetPointer60(reinterpret_cast<uintptr_t>(display_->Handle()));
    if (windowState_->StayOnTop()) {
      windowState_->SetStayOnTop(false);
      wallpaperTopOff_ = true;
    }
    pvr_.SetOption53(true);
    showMinimized();
  }
  return true;
}

bool TMainForm::InsertCurrentChannel() {
  const int32_t code = core_.RfChannel2Go();
  if (pvr_.Source() != sourceTuner || code == 0 || settings::IsDigitalChannel(code)) return false;
  if (!OnInsertAnalogChannel || !OnInsertAnalogChannel(code)) return false;
  RefreshChannelMenus();
  display_->ShowOsd(0, "INSERT CH");
  return true;
}

bool TMainForm::DeleteCurrentChannel() {
  const int32_t code = core_.RfChannel2Go();
  if (pvr_.Source() != sourceTuner || code == 0 || settings::IsDigitalChannel(code)) return false;
  int32_t next = code;
  core_.StepRfChannel(1, next);  // down
  if (!OnDeleteAnalogChannel || !OnDeleteAnalogChannel(code, core_.PreProgramNumber2Go(), next)) return false;
  core_.SetRfChannel2Go(next);
  RefreshChannelMenus();
  display_->ShowOsd(0, "DELETE CH");
  return true;
}

void TMainForm::SetControllerChoice(bool on) {
  ctrlShow_ = on;
  if (windowState_) windowState_->ControllerWanted = on;
}

void TMainForm::SetControllerVisible(bool on) {
  SetControllerChoice(on);
  ShowController(on);
  if (StoreSetting) StoreSetting("IsCtrlShow", on ? 1 : 0);
}

void TMainForm::ShowController(bool on) {
  if (!on) {
    hide();
    return;
  }
  if (!isVisible()) {
    windowState_->DockUnderDisplay();
    show();
  }
  raise();
}

bool TMainForm::VideoPanelClick() {
  const TMotion m = pvr_.Motion();
  if ((m != motionStop && m != motionPause) || !win::is_web_address(LinkUrl)) return false;
  return win::seams::open_document()(LinkUrl);
}

bool TMainForm::AddTunedFavourite() {
  if (pvr_.Source() != sourceTuner) return false;
  const int32_t code = core_.RfChannel2Go();
  TSubChannel s;
  const bool found = settings::IsDigitalChannel(code) ? tv_.FindSubChannel(code, pvr_.ProgramNumber() & 0xFFFF, s)
                                                      : tv_.GetRfSubChannel(code, 0, s);
  if (!found || !favourites_.AddFavorite(s)) return false;
  favourites_.FillTable(favouriteTable_);
  return true;
}

QMenu* TMainForm::PopupMasterMenu(QPoint at) {
  MenuFacts f;
  TControls& c = controller_->Controls();
  f.tuner = pvr_.Source() == sourceTuner;
  f.digitalMode = pvr_.IsDigitalMode();
  f.recording = pvr_.IsRecording();
  f.livePlaying = pvr_.IsLivePlaying();
  f.preview = pvr_.IsPreview();
  f.previewOnly = c.Options().IsPreviewOnly;
  f.multiview = f.quadView = pip_->IsQuadView();
  f.multiviewPip = pip_->IsMultiviewPip();
  f.isDvb = IsDvb;
  f.country = CountryCode;
  f.isKorea = CountryCode == 82;
  f.hasTimeShift = c.HasTimeShift;
  f.hasDtvTuner = pvr_.HasPlay(cap2DtvTuner);
  f.hasAtvTuner = pvr_.HasPlay(cap2AtvTuner);
  f.fullScreen = display_->isFullScreen();
  f.englishImages = Text(str::kImageLibrary) == "ImageEng.Dll";
  f.sleepChoice = SleepChoice ? SleepChoice() : 0;
  f.hasCrossbar = pvr_.HasPlay(cap2Xbar);
  f.vistaConfig = !VistaConfig.empty();
  f.hasWallpaper = pvr_.HasPlay(cap2Wallpaper);
  f.wallpaperActive = pvr_.GetOption57();
  f.digitalAudioLanguage = secondLanguage_ ? 1 : 0;
  f.audioLanguages = pvr_.NumOfAudioLanguages();
  f.analogDeinterlace = analogDeinterlace_;
  f.borderStyle = borderStyle_;
  f.analogDeinterlaceCap = pvr_.HasPlay(cap2AnalogDeinterlace);
  f.isPvrOrHdr = pvr_.HasPlay(cap2PvrOrHdr);
  f.hasTeletext = pvr_.HasPlay2(cap2TeleText);
  f.hasSubtitle = pvr_.HasPlay2(cap2Subtitle);
  f.subtitlesOn = subtitlesOn_;
  f.subtitleDelay = SubtitleDelay;
  f.hasTDmb = pvr_.HasPlay2(cap2TDmb);
  f.tdmbAndDtv = f.hasTDmb && f.hasDtvTuner;
  f.tdmbMode = c.TDmbMode;
  f.devices = pip_->DeviceCount();
  f.pipOn = pip_->IsPipOn();
  f.pipToggle = f.pipOn && pip_->ToggleEnabled();
  if (const controls::TBmButton* input = controller_->Skinned("InputSourceButton"))
    f.inputButtonEnabled = input->isEnabled();
  QMenu* menu = controller_->MasterMenu(f);
  if (auto* top = menu->findChild<QAction*>("ItemDisplayStayOnTop")) top->setChecked(windowState_->StayOnTop());
  if (auto* list = menu->findChild<QAction*>("ItemShowChList")) list->setChecked(chListShow_);
  if (auto* ctrl = menu->findChild<QAction*>("ItemShowCtrl")) ctrl->setChecked(ctrlShow_);
  if (auto* cc = menu->findChild<QAction*>("ItemAnalogClosedCaption")) cc->setChecked(closedCaptions_);
  if (auto* sub = menu->findChild<QAction*>("ItemSubTitleOnOff")) sub->setChecked(subtitlesOn_);
  // The submenus that follow the state: the inputs, the engine's window sizes for the
  // picture's shape, the settings' aspect list, the saved position's "Load" item.
  if (QMenu* inputs = controller_->MasterSubmenuOf("ItemInputSourceSubMenu")) FillInputSourceMenu(*inputs, true);
  if (QMenu* favourites = controller_->MasterSubmenuOf("ItemFavoritesChannel")) FillFavouritesMenu(*favourites);
  // The guide's stations under "Add Epg Channel" (a submenu of this showing, as the others).
  if (auto* epg = menu->findChild<QAction*>("ItemAddEpgChannel"); epg && !guide_->EpgChannelCaptions().empty()) {
    auto* stations = new QMenu(epg->text(), menu);
    guide_->FillEpgChannelMenu(*stations);
    epg->setMenu(stations);
  }
  if (QMenu* devices = controller_->MasterSubmenuOf("ItemPipSelect")) pip_->FillDeviceMenu(*devices);
  if (QMenu* sizes = controller_->MasterSubmenuOf("ItemScrSize")) {
    const auto engine = pvr_.GetWindowSizes();
    windowState_->FillDisplaySizeMenu(*sizes, {engine.begin(), engine.end()});
  }
  if (QMenu* aspects = controller_->MasterSubmenuOf("ItemScreenAspectRatio")) {
    static constexpr std::pair<int, uint32_t> kCaptions[] = {{ratioStretched, 55016}, {ratioOriginal, 55017},
                                                             {ratio16x9Fixed, 55018}, {ratio4x3Fixed, 55019},
                                                             {ratio4x3PanScan, 55535}, {ratio16x10Fixed, 60093}};
    const std::vector<int> list = AspectList();
    std::vector<std::string> captions;
    for (int ratio : list)
      for (const auto& [r, id] : kCaptions)
        if (r == ratio) captions.push_back(Text(id));
    const auto at = std::find(list.begin(), list.end(), int(pvr_.AspectRatio()));
    windowState_->FillAspectMenu(*aspects, captions, at == list.end() ? -1 : int(at - list.begin()),
                                 [this, list](int i) { ChooseAspect(list[static_cast<size_t>(i)]); });
  }
  if (auto* load = menu->findChild<QAction*>("ItemReading")) {
    const WinRect saved = windowState_->SavedDefaultPosition();
    load->setText(QString::fromStdString(LoadPositionCaption(saved)));
    load->setEnabled(saved.width != 0 && saved.height != 0);
    load->setCheckable(false);
  }
  menu->popup(at);
  return menu;
}

void TMainForm::MasterMenuClick(const std::string& item) {
  static const std::pair<std::string_view, KeyAction> kActions[] = {
      {"ItemEpg", KeyAction::Guide},           {"ItemConfig", KeyAction::Settings},
      {"ItemFullScr", KeyAction::FullScreen},  {"ItemPip", KeyAction::Pip},
      {"ItemMultiView", KeyAction::QuadView},  {"ItemFilePlayback", KeyAction::OpenFile},
      {"ItemToLive", KeyAction::LiveTv},       {"ItemHelp", KeyAction::Help},
      {"ItemTeleText", KeyAction::Teletext},   {"ItemReserveList", KeyAction::ReserveList},
      {"ItemShowCtrl", KeyAction::ToggleController}, {"ItemDisplayStayOnTop", KeyAction::AlwaysOnTop},
      {"ItemAnalogColorInverse", KeyAction::ColourInverse},
      {"ItemFavoritesChannel", KeyAction::Favourites}, {"ItemSubTitle", KeyAction::Subtitles},
      {"ItemRecList", KeyAction::RecordList},
      {"ItemSubTitleSyncDelayPlus", KeyAction::SubtitleDelayPlus},
      {"ItemSubTitleSyncDelayMinus", KeyAction::SubtitleDelayMinus},
      {"ItemSubTitleOnOff", KeyAction::Subtitles},     {"ItemPipToggle", KeyAction::PipDevice},
  };
  for (const auto& [name, action] : kActions)
    if (name == item) {
      RunKeyAction(action);
      return;
    }
  TControls& c = controller_->Controls();
  if (item == "ItemTimeShift") {
    if (c.B(Btn::TimeShift).enabled) c.ItemTimeShiftClick();
  } else if (item == "ItemStop") {
    if (c.B(Btn::Stop).enabled) c.StopClick();
  } else if (item.rfind("ItemSleep", 0) == 0 && item.size() == 10 && std::isdigit(static_cast<unsigned char>(item[9]))) {
    if (SetSleepChoice) SetSleepChoice(item[9] - '0');
  } else if (item == "ItemDeinterlaceNone" || item == "ItemDeinerlaceNone") {
    SetAnalogDeinterlace(anaDeinterlaceNone);
  } else if (item == "ItemDeinterlaceSoft") {
    SetAnalogDeinterlace(anaDeinterlaceSoft);
  } else if (item == "ItemDeinterlaceSharp") {
    SetAnalogDeinterlace(anaDeinterlaceSharp);
  } else if (item == "ItemBorderStyle") {
    SetBorderStyle(!borderStyle_);
    if (StoreSetting) StoreSetting("ResizeBorder", borderStyle_ ? 1 : 0);
  } else if (item == "ItemAnalogClosedCaption") {
    ToggleClosedCaptions();
  } else if (item == "ItemSecondLanguage") {
    ToggleSecondLanguage();
  } else if (item == "ItemWallPaper") {
    ToggleWallpaper();
  } else if (item == "ItemAddFavorChannel") {
    if (pvr_.Source() == sourceTuner && !pvr_.IsRecording()) AddTunedFavourite();
  } else if (item == "ItemShowChList") {
    SetChannelListVisible(!chListShow_);
  } else if (item == "ItemSaveing") {
    windowState_->SaveDefaultPosition();
  } else if (item == "ItemReading") {
    if (windowState_->LoadDefaultPosition()) display_->update();
  } else if (item == "ItemAbout") {
    ShowAbout();
  } else if (item == "ItemExit") {
    TerminateApp();
  } else {
    Log("menu item " + item + " is not built yet");
  }
}

bool TMainForm::ToggleSubtitles() {
  // DVB subtitles in digital mode; the teletext subtitles of country 61 are not built here.
  if (!IsDvb || !pvr_.HasPlay2(cap2Subtitle) || !pvr_.IsDigitalMode() || CountryCode == 61) return false;
  subtitlesOn_ = !subtitlesOn_;
  if (pip_->IsPipOn()) pip_->StopPip();
  if (pip_->IsQuadView()) pip_->SetQuadView(false);
  if (pip_->IsMultiviewPip()) pip_->SetMultiviewPip(false);
  if (subtitlesOn_) {
    pvr_.SetSubtitleWindow(pvr_.Pointer59());
    pvr_.SetSubtitleBackColor(0x100010);
    pvr_.SetSubtitleEnabled(true);
  } else {
    pvr_.SetSubtitleEnabled(false);
    // A nudge of the picture repaints what the subtitles covered.
    QWidget* panel = display_->VideoPanel();
    panel->move(panel->x() + 1, panel->y());
    panel->move(panel->x() - 1, panel->y());
  }
  // No PIP while subtitles show.
  controller_->Skinned("PipButton")->SetEnabled(!subtitlesOn_);
  return true;
}

void TMainForm::WindowButton(std::string_view control) {
  if (control == "MinimizeButton") {
    display_->showMinimized();
  } else if (control == "PowerButton") {
    TerminateApp();
  } else if (control == "SelectButton") {
    // The channel display: the channel menu on the tuner, else the input menu; not while
    // recording.
    if (pvr_.IsRecording()) return;
    const controls::TBmButton* b = controller_->Skinned(control);
    if (pvr_.Source() == sourceTuner) PopupChannelMenu(QCursor::pos());
    else if (b) PopupInputSourceMenu(mapToGlobal(b->geometry().topLeft() + QPoint(30, -65)));
  } else if (control == "InputSourceButton") {
    if (const controls::TBmButton* b = controller_->Skinned(control))
      PopupInputSourceMenu(mapToGlobal(b->geometry().topLeft() + QPoint(-30, -65)));
  } else if (control == "SubChannelButton" || control == "SubChannelButton1") {
    if (const auto* b = controller_->Skinned(control))
      PopupSubChannelMenu(b->mapToGlobal(QPoint(0, b->height())));
  } else if (control == "ManRecButton") {
    ShowReservedList();
  } else if (control == "PipChannelButton") {
    if (const auto* b = controller_->Skinned(control)) PopupPipChannelMenu(b->mapToGlobal(QPoint(0, b->height())));
  } else if (control == "PipToggleButton") {
    pip_->Toggle();
  } else if (control == "PipPosButton") {
    pip_->NextPosition();
  } else if (control == "PipSizeButton") {
    pip_->NextSize();
  } else if (control == "PipRecordButton") {
    // Running: stop and keep it; else the record dialog for the PIP channel.
    if (subRecord_->Recording()) {
      subRecord_->StopSubRecording(true);
    } else if (pip_->Sub()) {
      RecordDialogRequest r;
      r.name = controller_->Controls().RecordTitle();
      if (const auto answer = controller_->RecordDialog(r)) subRecord_->StartSubRecording(answer->name, answer->minutes);
    }
  } else {
    Log(std::string(control) + " is not built yet");
  }
}

void TMainForm::LiveTvButtonClick() {
  if (pip_->IsPipOn()) pip_->StopPip();
  if (pip_->IsQuadView()) pip_->SetQuadView(false);
  if (pip_->IsMultiviewPip()) pip_->SetMultiviewPip(false);
  const bool tuner = pvr_.Source() == sourceTuner;
  if (tuner && pvr_.IsLive() && pvr_.Motion() != motionStop) {
    // Live TV pressed while watching live: over to the other kind's last channel.
    core_.ToggleChannelKind();
    return;
  }
  if (pvr_.Motion() == motionPause) pvr_.Pause();
  if (!tuner || !pvr_.IsLive()) pvr_.Stop();
  pvr_.SetSource(sourceTuner);
  core_.SetRfChannelNow(core_.RfChannel2Go());
  if (pvr_.Motion() == motionStop) pvr_.Play();
}

void TMainForm::ItemFilePlaybackClick() {
  std::vector<std::string> chosen;
  if (ChooseFiles) {
    chosen = ChooseFiles();
  } else {
    const QStringList files = QFileDialog::getOpenFileNames(
        this, QString::fromStdString(Text(59107)), QString::fromStdString(lastFolder_),
        "Recorded Video Files (*.tp *.trp *.tpl *.mpl *.ts *.mpg *.mpgl *.avi *.wmv);;All files (*)");
    for (const QString& f : files) chosen.push_back(f.toStdString());
  }
  if (chosen.empty()) return;
  TControls& c = controller_->Controls();
  c.PlayList().ClearPlaybackFiles();
  std::vector<std::string> files;
  for (const std::string& f : chosen) {
    if (!PlaybackFileWanted(f, ".tpl", RecordSizeKBytes(f, c.DefaultRecordExt))) continue;
    TPlayList one;
    one.AddPlaybackFile(f);
    files.insert(files.end(), one.Files().begin(), one.Files().end());
    lastFolder_ = std::filesystem::path(f).parent_path().string();
  }
  files = SortPlaybackList(files);
  if (files.empty()) return;
  if (pip_->IsPipOn()) pip_->StopPip();
  if (pip_->IsQuadView()) pip_->SetQuadView(false);
  if (chListShow_) chList_->hide();
  c.PlayList().SetFiles(files);
  c.PlayList().index = 0;
  c.StartPlaybackFiles();
}

void TMainForm::ShowHelp() {
  // Only the program's own help file, opened by the desktop.
  const std::filesystem::path help = win::program_folder() / Text(59079);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(help, ec)) {
    ShowErrorBox(Text(59065), 12);
    return;
  }
  ShellExecute(nullptr, "open", help.string().c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void TMainForm::ShowChannelNumber(int32_t code) {
  shownCode_ = code;
  shownSource_ = pvr_.Source();
  ChannelDisplayInput in;
  in.source = shownSource_;
  in.air = pvr_.IsAirSignal();
  in.notLive = !pvr_.IsLive();
  in.rfChannel = code;
  in.country = CountryCode;
  controller_->ShowChannelNumber(code, false, in);
  if (shownSource_ == sourceTuner && !pvr_.IsDigitalMode() && OnShowVideoQuality) OnShowVideoQuality(true);
  // The programme: its name on the label and its place among the channel's programmes on
  // the indicator (major-minor numbering outside DVB; else the digital mode's 1).
  if (shownSource_ == sourceFile || shownSource_ == sourceDvhs) {
    ShowInputProgramme();
    return;
  }
  const int32_t program = core_.PreProgramNumber2Go();
  TSubChannel sub;
  const bool digital = settings::IsDigitalChannel(code) && shownSource_ == sourceTuner;
  if (!digital || !tv_.FindSubChannel(code, program, sub)) {
    controller_->ShowProgramName("");
    controller_->ShowSubChannelNumber(digital ? 1 : 0, digital && !IsDvb);
    return;
  }
  controller_->ShowProgramName(sub.name);
  int index = 0, position = 1;
  TSubChannel s;
  for (int i = 0; i < tv_.GetSubChannelCount(); ++i) {
    if (!tv_.GetSubChannel(i, s) || s.code != code) continue;
    ++index;
    if (s.programNumber == program) position = index;
  }
  controller_->ShowSubChannelNumber(IsDvb || index < 2 ? 1 : position, !IsDvb);
}

// A file's or tape's programme: its 1-based place on the indicator (1 in digital mode, else 0,
// with fewer than two programmes), shown for a tape or a file in digital mode; its name on the
// label.
void TMainForm::ShowInputProgramme() {
  const std::vector<TSubChannel> list = core_.InputProgrammeList();
  const int index = core_.InputProgrammeIndex();
  const bool digital = pvr_.IsDigitalMode();
  controller_->ShowSubChannelNumber(list.size() < 2 ? (digital ? 1 : 0) : index + 1,
                                    shownSource_ == sourceDvhs || digital);
  if (index >= 0 && size_t(index) < list.size() && !list[size_t(index)].name.empty())
    controller_->ShowProgramName(list[size_t(index)].name);
}

void TMainForm::OnInputProgrammes() {
  controller_->ShowProgramName("");
  SubChannelMenuContext c;
  c.dvb = IsDvb;
  c.qamDevice = pvr_.HasPlay(cap2QAM);
  c.current = core_.InputProgrammeIndex();
  subChannelMenu_ = BuildSubChannelMenu(core_.InputProgrammeList(), c);
  shownSource_ = pvr_.Source();
  if (shownSource_ == sourceFile || shownSource_ == sourceDvhs) ShowInputProgramme();
}

QMenu* TMainForm::PopupSubChannelMenu(QPoint at) {
  const TSource source = pvr_.Source();
  if (pvr_.IsRecording() || (source != sourceFile && source != sourceDvhs) || subChannelMenu_.empty()) return nullptr;
  if (!subChannelPopup_) subChannelPopup_ = std::make_unique<QMenu>(this);
  // The current programme checked, as the choice stands now.
  for (TMenuItem& m : subChannelMenu_) m.checked = m.caption != "-" && m.tag == core_.InputProgrammeIndex();
  FillMenu(*subChannelPopup_, subChannelMenu_, [this](int32_t tag) { core_.SelectSubChannelIndex(tag); });
  subChannelPopup_->popup(at);
  return subChannelPopup_.get();
}

namespace {
void ShowFrame(controls::TBmButton* b, int frame) {
  if (b) b->SetCurrentFrame(std::clamp(frame, 0, std::max(0, b->TotalFrames() - 1)));
}
}  // namespace

// The PIP channel button: its menu of the PIP's channels (under multiview the tuned
// channel's programmes); a choice tunes the PIP.
QMenu* TMainForm::PopupPipChannelMenu(QPoint at) {
  if (!pip_->IsPipOn()) return nullptr;
  if (!pipChannelPopup_) pipChannelPopup_ = std::make_unique<QMenu>(this);
  FillMenu(*pipChannelPopup_, pip_->PipChannelMenu(), [this](int32_t tag) {
    pip_->ChoosePipMenuItem(tag);
    ShowPipLabel();
  });
  pipChannelPopup_->popup(at);
  return pipChannelPopup_.get();
}

// The PIP picture's own menu (a right click on it).
QMenu* TMainForm::PopupPipMenu(QPoint at) {
  if (!pip_->IsPipOn()) return nullptr;
  if (!pipPopup_) pipPopup_ = std::make_unique<QMenu>(this);
  pip_->FillPopupMenu(*pipPopup_);
  pipPopup_->popup(at);
  return pipPopup_.get();
}

void TMainForm::ShowPipLabel() {
  controls::TBmButton* channel = controller_->Skinned("PipChannelButton");
  ShowFrame(channel, pip_->PipLabelFrame());
  // The PIP's channel number over the label, in the skin's digit strip.
  if (channel) {
    auto* digits = channel->findChild<QLabel*>("PipChannelDigits");
    if (!digits) {
      digits = new QLabel(channel);
      digits->setObjectName("PipChannelDigits");
      digits->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    const std::string number = pip_->PipLabelDigits();
    const HMODULE lib = controller_->SkinLibrary();
    if (number != pipLabelNumber_ || digits->size() != channel->size() || lib != pipLabelSkin_) {
      pipLabelNumber_ = number;
      pipLabelSkin_ = lib;
      digits->setGeometry(0, 0, channel->width(), channel->height());
      digits->setPixmap(QPixmap::fromImage(
          PipChannelDigits(SkinPicture(lib, "PIP_CHANNEL", RT_BITMAP), number, channel->size())));
      digits->show();
    }
  }
  ShowFrame(controller_->Skinned("PipPosButton"), pip_->Position);
  ShowFrame(controller_->Skinned("PipSizeButton"), pip_->Size / 2 - 1);
  // The programme display beside the label: T-DMB's programme, or outside DVB a digital
  // channel's mark; nothing otherwise.
  if (controls::TBmButton* sub = controller_->Skinned("PipSubChButton")) {
    const bool tdmb = pip_->PipSignal() == signalTDmb;
    const bool digital = settings::IsDigitalChannel(pip_->PipChannel().code);
    const bool shown = tdmb || (digital && !IsDvb);
    if (shown) ShowFrame(sub, tdmb ? pip_->PipChannel().program : 1);
    if (sub->isVisibleTo(sub->parentWidget()) != shown) sub->setVisible(shown);
  }
  if (controls::TBmButton* toggle = controller_->Skinned("PipToggleButton")) {
    const bool on = pip_->ToggleEnabled();
    if (toggle->isEnabled() != on) toggle->SetEnabled(on);
  }
}

void TMainForm::ShowSignal(int32_t strength) {
  ShowFrame(controller_->Skinned("SignalButton"), TShellCore::SignalFrame(strength));
}

void TMainForm::ShowAudioTypeFrame(int frame) { ShowFrame(controller_->Skinned("AudioTypeButton"), frame); }

void TMainForm::ShowResolutionFrame(int frame) { ShowFrame(controller_->Skinned("ResolutionButton"), frame); }

void TMainForm::ShowLiveStreamInfo() {
  controller_->Controls().SetIndicatorFile(true);
  TEncoderSettings s;
  pvr_.GetCurrentSettings(s);
  ShowStreamInfo(s);
  if (pvr_.IsRecording() && !pvr_.IsDigitalMode() && OnShowVideoQuality) OnShowVideoQuality(false);
}

void TMainForm::ShowFileStreamInfo() {
  // What the engine cannot tell keeps the values it has now.
  TEncoderSettings s;
  pvr_.GetCurrentSettings(s);
  pvr_.GetEncoderSettings(s);
  ShowStreamInfo(s);
}

void TMainForm::ShowStreamInfo(const TEncoderSettings& s) {
  const bool on = controller_->Controls().IndicatorFile();
  for (const char* name : {"ResolutionButton", "AudioTypeButton"})
    if (controls::TBmButton* b = controller_->Skinned(name)) b->setVisible(on);
  controller_->BitrateImage()->setVisible(on);
  ShowMpegType(s.quality);
  ShowFrame(controller_->Skinned("TvFormatButton"), s.tvFormat);
  ShowResolution(s.resolution, s.tvFormat);
  ShowBitrate(s.videoKbps);
  ShowAudioType(s.audioRate);
}

void TMainForm::OnEncoderChanged(TEncEventCode code) {
  switch (code) {
    case encEventMasterQuality: ShowMpegType(pvr_.MasterQuality); break;
    case encEventVideoRate: ShowBitrate(pvr_.VideoKbps()); break;
    case encEventResolution: ShowResolution(pvr_.VideoResolution(), pvr_.TvFormat()); break;
    case encEventAudioRate: ShowAudioType(pvr_.AudioRate()); break;
    case encEventTvFormat: ShowTvFormat(pvr_.TvFormat()); break;
    case encEventFile: ShowFileStreamInfo(); break;
    default: break;
  }
}

void TMainForm::ShowMpegType(int32_t quality) {
  ShowFrame(controller_->Skinned("MpegTypeButton"), MpegTypeFrame(quality));
}

void TMainForm::ShowTvFormat(int32_t format) {
  ShowFrame(controller_->Skinned("TvFormatButton"), format);
  ShowResolution(pvr_.VideoResolution(), format);
}

// A T-DMB stream has a resolution and bit rate of its own: live in T-DMB mode, or a played
// file whose engine says so (its stream state 3).
bool TMainForm::TDmbStream() {
  return pvr_.IsFilePlay() ? pvr_.IsPsiStateReady() : controller_->Controls().TDmbMode;
}

void TMainForm::ShowResolution(int32_t resolution, int32_t format) {
  if (!controller_->Controls().IndicatorFile()) return;
  ShowResolutionFrame(ResolutionFrame(resolution, format, pvr_.HasRec(cap1SwEncoder), TDmbStream()));
}

void TMainForm::ShowAudioType(int32_t audioRate) {
  if (controller_->Controls().IndicatorFile()) ShowAudioTypeFrame(AudioTypeFrame(audioRate));
}

void TMainForm::ShowBitrate(int32_t kbps) {
  if (!controller_->Controls().IndicatorFile()) return;
  const bool digital = settings::IsDigitalChannel(core_.RfChannel()) && pvr_.Source() == sourceTuner;
  controller_->ShowBitrate(BitrateValue(kbps, digital, pvr_.IsFilePlay(), TDmbStream()));
}

void TMainForm::ShowMessage(const std::string& text) {
  // A notice of the engine's (recording ended, disk full): over the picture, never a box that
  // holds the viewer.
  Log(text);
  display_->ShowStatusOsd(text);
}

void TMainForm::OnRateChanged(int32_t rate) {
  TControls& c = controller_->Controls();
  c.B(Btn::Forward).lit = rate >= 4000;
  c.B(Btn::Rewind).lit = rate < -3999;
  controller_->Sync();
}

void TMainForm::RefreshForMonitor() {
  const bool secondary = OnSecondaryMonitor ? OnSecondaryMonitor()
                                            : QGuiApplication::screens().size() >= 2 &&
                                                  screen() != QGuiApplication::primaryScreen();
  if (!secondary) return;
  const bool digital = pvr_.IsDigitalMode();
  if (digital && !(UsesDxvaDecoder && UsesDxvaDecoder())) return;
  if (!digital) pvr_.SetDesktopResolutionChange(1);
  monitorDigital_ = digital;
  monitorTimer_.SetInterval(1000);
  monitorTimer_.SetEnabled(true);
}

// One tick only: later ticks wait for the next RefreshForMonitor.
void TMainForm::ChangeMonitorTimerTimer() {
  if (!monitorTimer_.Enabled()) return;
  monitorTimer_.SetEnabled(false);
  if (OnMonitorRefresh) OnMonitorRefresh(monitorDigital_);
}

void TMainForm::OnDecoderEvent(int32_t code, int32_t value) {
  if (code == 0xBAE5 && OnDecoderFallback) OnDecoderFallback();
  if (code == 0xBAE7 && OnVideoStreamType) OnVideoStreamType(value);
  if ((code == 0x83E9 || code == 0x83EA || code == 0x83EB) && OnDecoderPageEvent) OnDecoderPageEvent(code);
}

void TMainForm::OnEndOfStream() {
  if (TeletextOn()) ToggleTeletext();
  controller_->Controls().EndOfStream(FileRepeat);
}

bool TMainForm::eventFilter(QObject* watched, QEvent* e) {
  // Docked once the window system has settled the new geometry (after this event).
  if (watched == display_.get() && (e->type() == QEvent::Move || e->type() == QEvent::Resize))
    QTimer::singleShot(0, this, [this] {
      if (!windowState_->FullScreen() && !display_->isFullScreen()) windowState_->DockUnderDisplay();
    });
  return gui::Form::eventFilter(watched, e);
}

void TMainForm::FitToController() {
  resize(controller_->size());
  setMask(controller_->Outline().isEmpty() ? QRegion(controller_->rect()) : controller_->Outline());
}

bool TMainForm::ChangeSkin(int index) {
  if (!controller_->ChangeSkin(index)) {
    Log("skin " + std::to_string(index) + " could not be loaded; the skin in use stays");
    return false;
  }
  // The channel list takes the new skin's pictures and colours.
  chList_->Ctx.skinIndex = index;
  chList_->ReloadSkin(controller_->SkinLibrary());
  chListSkinned_ = true;
  shownCode_ = -1;  // the channel display is drawn again on the new strip
  pipHintDevices_ = 0;  // the new skin's hints: the PIP button's made again for the devices
  return true;
}

LRESULT TMainForm::WndProc(UINT msg, WPARAM wparam, LPARAM lparam) {
  intptr_t result = 0;
  if (msg == WM_HDTV_PROGRAM_TERMINATE) {
    // A system shutdown follows a forced request: the second device's recordings stop and
    // are filed as the main device's is.
    if (wparam == 1 && alarm_->TrayExists()) {
      subRecord_->StopSubRecording(true);
      reserveRec_->StopAll();
    }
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
  FileRepeat = s.Int("FileRepeat") != 0;
  if (has("SkinInfo") && s.Int("SkinInfo") != controller_->SkinIndex()) ChangeSkin(s.Int("SkinInfo"));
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
    case 5173: RunKeyAction(KeyAction::Dvhs); break;
    case 5174: NextInputSource(); break;
    case 5189:
      if (!pvr_.IsRecording()) ReturnToLive();
      break;
    case 5191: RunKeyAction(KeyAction::NextAspect); break;
    case 5119:
      if (OnOsdMenuRemoteKey) OnOsdMenuRemoteKey();
      break;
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
  chList_->Lookup = [this](int32_t code, int32_t program, TSubChannel& out) {
    return tv_.FindSubChannel(code, program, out);
  };
  chList_->Ctx.countryCode = CountryCode;
  // The skin library the controller shows (the list's title and tab strips depend on the
  // country and mode).
  if (!chListSkinned_) {
    chListSkinned_ = true;
    chList_->Ctx.skinIndex = controller_->SkinIndex();
    chList_->ReloadSkin(controller_->SkinLibrary());
  } else {
    chList_->LoadTabButtonImages(controller_->SkinLibrary());
  }
  if (chList_->isVisible())
    chList_->SetTab(ChooseDigitalTab(c.tdmb, false, c.lastChannel), c.lastChannel, c.lastProgram);
}

void TMainForm::ReloadFavorites(bool air) {
  // The favourites go back to the signal they were read for; the new signal's come in.
  if (favourites_.ReadFor() != air) {
    favourites_.Write();
    favourites_.Read(air);
  }
  favourites_.FillTable(favouriteTable_);
}

void TMainForm::PruneFavoriteChannels() {
  if (const int gone = favourites_.Prune(tv_.Codes()); gone > 0)
    Log(std::to_string(gone) + " favourite(s) on channels no longer tuned removed");
  favourites_.FillTable(favouriteTable_);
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

void TMainForm::FillMenu(QMenu& menu, const std::vector<TMenuItem>& items, const std::function<void(int32_t)>& chosen,
                         const std::function<std::string(int32_t)>& name) {
  menu.clear();
  // Qt's menus have no column break: a menu whose items start a new column after the first
  // shows them as columns of flat buttons in one widget item; a button chooses as an item does.
  if (std::any_of(items.begin() + (items.empty() ? 0 : 1), items.end(), [](const TMenuItem& i) { return i.columnBreak; })) {
    auto* grid = new QWidget;
    grid->setObjectName("MenuColumns");
    auto* row = new QHBoxLayout(grid);
    row->setContentsMargins(2, 2, 2, 2);
    row->setSpacing(4);
    QVBoxLayout* column = nullptr;
    for (size_t i = 0; i < items.size(); ++i) {
      const TMenuItem& item = items[i];
      if (!column || (i > 0 && item.columnBreak)) {
        if (column) column->addStretch();
        column = new QVBoxLayout;
        column->setSpacing(0);
        row->addLayout(column);
      }
      if (item.caption == "-") {
        auto* line = new QFrame(grid);
        line->setFrameShape(QFrame::HLine);
        column->addWidget(line);
        continue;
      }
      auto* b = new QToolButton(grid);
      b->setText(QString::fromStdString(item.caption));
      b->setAutoRaise(true);
      b->setCheckable(item.checked);
      b->setChecked(item.checked);
      b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
      if (name) b->setObjectName(QString::fromStdString(name(item.tag)));
      const int32_t tag = item.tag;
      QObject::connect(b, &QToolButton::clicked, this, [&menu, chosen, tag] {
        menu.close();
        chosen(tag);
      });
      column->addWidget(b);
    }
    if (column) column->addStretch();
    auto* action = new QWidgetAction(&menu);
    action->setDefaultWidget(grid);
    menu.addAction(action);
    return;
  }
  for (const TMenuItem& item : items) {
    if (item.caption == "-") {
      menu.addSeparator();
      continue;
    }
    QAction* a = menu.addAction(QString::fromStdString(item.caption));
    if (name) a->setObjectName(QString::fromStdString(name(item.tag)));
    a->setCheckable(item.checked);
    a->setChecked(item.checked);
    const int32_t tag = item.tag;
    QObject::connect(a, &QAction::triggered, this, [chosen, tag] { chosen(tag); });
  }
}

QMenu* TMainForm::PopupFavouritesMenu(QPoint at) {
  if (pvr_.Source() != sourceTuner || pvr_.IsRecording()) return nullptr;
  if (!favouritesMenu_) favouritesMenu_ = std::make_unique<QMenu>(this);
  FillFavouritesMenu(*favouritesMenu_);
  favouritesMenu_->popup(at);
  return favouritesMenu_.get();
}

// The favourites, the tuned one checked, then "Edit Favorites": into the favourites button's
// pop-up or the master menu's submenu.
void TMainForm::FillFavouritesMenu(QMenu& menu) {
  auto items = BuildFavouritesMenu(favourites_.Table(), tv_, Text(str::kEditFavourites));
  CheckTunedFavourite(items, favourites_.Table(), core_.RfChannel2Go(), core_.PreProgramNumber2Go());
  FillMenu(menu, items, [this](int32_t tag) {
    if (tag == kEditFavouritesTag) {
      ShowFavouritesEditor();
      return;
    }
    const auto& table = favourites_.Table();
    if (tag >= 0 && size_t(tag) < table.size())
      core_.ChooseFavourite(table[size_t(tag)], IsDvb && !pvr_.HasPlay(cap2AtvTuner));
  });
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
  if (in.filePlaying) overlay_->SetFileName(pvr_.PlayFileName());
  overlay_->UpdateButtons(in);  // the label too
  for (auto [o, b] : {std::pair{TOverlayWndForm::VolDown, Btn::VolDown}, std::pair{TOverlayWndForm::VolUp, Btn::VolUp},
                      std::pair{TOverlayWndForm::Mute, Btn::Mute}})
    overlay_->ButtonAt(o)->setEnabled(controller_->Button(b)->isEnabled());
}

// The strip's label: the played file's name, the tuned service's, else the input's by the
// input button's frame.
std::string TMainForm::OverlayStationText() {
  const std::string service = tv_.GetSubChannelName(core_.RfChannel2Go(), core_.PreProgramNumber2Go());
  const controls::TBmButton* select = controller_->Skinned("SelectButton");
  return OverlayStationLabel(pvr_.Motion() == motionFilePlaying, overlay_->FileName(), pvr_.Source() == sourceTuner,
                             service, select ? select->CurrentFrame() : -1,
                             overlay_->Station()->ScrollMessage().toStdString());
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
  const bool wasFull = windowState_->FullScreen();
  if (wasFull) windowState_->SetFullScreen(false);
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
    case Deferred::kFullScreen: windowState_->SetFullScreen(true); break;
    case Deferred::kMinimizeOnStop: display_->showMinimized(); break;
    case Deferred::kStartup:
      if (isVisible()) ShowController(ctrlShow_);
      break;
    case Deferred::kDeinterlace:
      if (StoreSetting) StoreSetting("AnalogWeaveMode", analogDeinterlace_);
      break;
    case Deferred::kAspectOsd: {
      static constexpr uint32_t kCaptions[] = {55016, 55017, 55018, 55019, 55535, 60093};
      const int r = pvr_.AspectRatio();
      if (r >= 0 && r < 6) display_->ShowStatusOsd(AspectOsdText(Text(kCaptions[r]), Text(str::kImageLibrary) == "ImageEng.Dll"));
      break;
    }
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

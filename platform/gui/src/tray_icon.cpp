/*
 * Shows an icon with a tooltip and a popup menu in the system tray, or in a small window in the
 * screen corner when there is no tray. The constructor decides which, so exactly one of tray_ and
 * fallback_ is set and the setters serve whichever exists. Clicks from both go through Notify,
 * which posts them to the owner window as the callback message given at construction.
 */
#include "gui/tray_icon.h"

#include <QAction>
#include <QApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QWidget>


namespace gui {

namespace {

constexpr int kFallbackSide = 32;

// The built-in icon: a small television.
QIcon builtin_icon() {
  QPixmap pm(kFallbackSide, kFallbackSide);
  // A new pixmap has undefined contents, so it is cleared before painting.
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(0x30, 0x30, 0x30));
  p.setPen(QPen(QColor(0xC0, 0xC0, 0xC0), 2));
  p.drawRoundedRect(3, 5, 26, 18, 3, 3);
  p.setBrush(QColor(0x30, 0x90, 0xE0));
  p.setPen(Qt::NoPen);
  p.drawRect(6, 8, 20, 12);
  p.setBrush(QColor(0xC0, 0xC0, 0xC0));
  p.drawRect(12, 24, 8, 3);
  return QIcon(pm);
}

// Where no tray exists: a small frameless window that shows the icon and takes its clicks.
class FallbackStandIn : public QWidget {
 public:
  // The NotifyIcon owns this window through fallback_, so owner_ is a plain pointer back.
  explicit FallbackStandIn(NotifyIcon* owner) : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), owner_(owner) {
    setFixedSize(kFallbackSide, kFallbackSide);
    icon_ = builtin_icon();
  }
  void SetIcon(const QIcon& icon) {
    icon_ = icon;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), palette().window());
    icon_.paint(&p, rect());
  }
  void mouseDoubleClickEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton) owner_->Notify(WM_LBUTTONDBLCLK);
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::RightButton) owner_->Notify(WM_RBUTTONUP);
  }

 private:
  NotifyIcon* owner_;
  QIcon icon_;
};

}  // namespace

NotifyIcon::NotifyIcon(HWND owner, UINT callback_message) : owner_(owner), message_(callback_message) {
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_ = std::make_unique<QSystemTrayIcon>(builtin_icon());
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
      if (r == QSystemTrayIcon::DoubleClick) Notify(WM_LBUTTONDBLCLK);
      if (r == QSystemTrayIcon::Context) Notify(WM_RBUTTONUP);
    });
  } else {
    auto* w = new FallbackStandIn(this);
    // Bottom right of the work area, where a tray would be.
    if (QScreen* s = QGuiApplication::primaryScreen()) {
      const QRect area = s->availableGeometry();
      // With area.right() at 1919 the left edge is 1919 - 32 - 8 = 1879, which leaves a small gap
      // to the screen edge.
      w->move(area.right() - kFallbackSide - 8, area.bottom() - kFallbackSide - 8);
    }
    fallback_.reset(w);
  }
}

NotifyIcon::~NotifyIcon() = default;

QWidget* NotifyIcon::FallbackWindow() const { return fallback_.get(); }

bool NotifyIcon::SetIcon(const std::string& file) {
  QIcon icon;
  const QString path = QString::fromStdString(file);
  // A directory, a missing file or an unreadable picture leads to the built-in icon and a result
  // of false.
  if (QFileInfo(path).isFile()) {
    QPixmap pm(path);
    if (!pm.isNull()) icon = QIcon(pm);
  }
  const bool loaded = !icon.isNull();
  if (!loaded) icon = builtin_icon();
  if (tray_) tray_->setIcon(icon);
  // The constructor puts a FallbackStandIn into fallback_, which makes this cast valid.
  if (fallback_) static_cast<FallbackStandIn*>(fallback_.get())->SetIcon(icon);
  return loaded;
}

void NotifyIcon::SetTip(const std::string& tip) {
  // Cut at a character boundary.
  const QString q = QString::fromStdString(tip);
  QString cut;
  int chars = 0;
  // chars counts characters, not QChars: a surrogate pair is copied whole and counts once, so the
  // cut never splits one.
  for (int i = 0; i < q.size() && chars < static_cast<int>(kMaxTipChars); ++i, ++chars) {
    cut += q[i];
    if (q[i].isHighSurrogate() && i + 1 < q.size()) cut += q[++i];
  }
  tip_ = cut.toStdString();
  if (tray_) tray_->setToolTip(cut);
  if (fallback_) fallback_->setToolTip(cut);
}

void NotifyIcon::Show() {
  if (tray_) tray_->show();
  if (fallback_) fallback_->show();
}

void NotifyIcon::Hide() {
  if (tray_) tray_->hide();
  if (fallback_) fallback_->hide();
}

void NotifyIcon::Notify(LPARAM mouse_message) { PostMessage(owner_, message_, 0, mouse_message); }

UINT NotifyIcon::TrackPopupMenu(const std::vector<MenuItem>& items, QPoint at) {
  QMenu menu;
  for (const MenuItem& item : items) {
    // Id 0 marks a separator and is also the result when the menu is dismissed, so a real item
    // needs another id.
    if (item.id == 0) {
      menu.addSeparator();
      continue;
    }
    QAction* a = menu.addAction(QString::fromStdString(item.text));
    a->setData(item.id);
    // Checkable only while checked, so an unchecked item shows no empty box.
    a->setCheckable(item.checked);
    a->setChecked(item.checked);
    a->setEnabled(item.enabled);
  }
  QAction* chosen = menu.exec(at);
  return chosen ? chosen->data().toUInt() : 0;
}

}  // namespace gui

/*
 * Shows the now/next strip as a window of labels and skinned buttons. The texts, mode, focus and
 * visibility belong to the `TNowNextStrip` it is given: a key or the one-second timer changes the
 * strip first, and `Sync` then copies the result onto the widgets. `ShowStrip` has to come first,
 * because it stores the layout that `Sync` places everything by and starts the timer. When `Sync`
 * finds the strip no longer visible it stops the timer and hides the window.
 */
#include "forms/advanced_epg_form.h"

#include <QFont>
#include <QPainter>
#include <QPixmap>

#include "win/messages.h"

namespace vantra::guide {

namespace {

// A plain two-frame strip (plain, focused) standing in for a missing skin picture.
QImage FallbackStrip(const QString& text) {
  // The frames lie one above the other, 30 pixels each: y 0 to 29 is frame 0, y 30 to 59 is frame
  // 1, which `Sync` selects for the focused button.
  QImage img(200, 60, QImage::Format_RGB32);
  img.fill(QColor(40, 60, 90));
  QPainter p(&img);
  p.fillRect(0, 30, 200, 30, QColor(70, 110, 160));
  p.setPen(Qt::white);
  p.drawRect(0, 30, 199, 29);
  p.drawText(QRect(0, 0, 200, 30), Qt::AlignCenter, text);
  p.drawText(QRect(0, 30, 200, 30), Qt::AlignCenter, text);
  return img;
}

QLabel* MakeLabel(QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setStyleSheet("color: white; background: transparent;");
  l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return l;
}

}  // namespace

TAdvancedEpgForm::TAdvancedEpgForm(TNowNextStrip& strip, HMODULE skin, QWidget* owner)
    : gui::Form(::kViewerAdvancedEpgWindow.class_name, ::kViewerAdvancedEpgWindow.caption, owner),
      strip_(strip),
      skin_(skin) {
  SetBorderless(true);
  SetStayOnTop(true);
  back_ = new QLabel(this);
  back_->setScaledContents(false);
  PresentLabel = MakeLabel(this);
  FollowLabel = MakeLabel(this);
  PresentDetailLabel = MakeLabel(this);
  FollowDetailLabel = MakeLabel(this);
  const std::pair<TNowNextStrip::Button, const char*> skins[] = {
      {TNowNextStrip::kNowInfo, "OSD_FULL_INFORMATION"}, {TNowNextStrip::kNowRecord, "OSD_START_RECORDING"},
      {TNowNextStrip::kNextInfo, "OSD_FULL_INFORMATION"}, {TNowNextStrip::kNextRecord, "OSD_SCHEDULE_RECORD"},
      {TNowNextStrip::kHide, "OSD_HIDE"},                 {TNowNextStrip::kBackEpg, "OSD_BACK_EPG"}};
  // Each button is stored at its enum value, so the order of the list above does not matter.
  for (auto [b, name] : skins) {
    auto* button = new controls::TBmButton(this);
    buttons_[static_cast<size_t>(b)] = button;
    SkinButton(button, name);
  }
  // The background: five copies of the skin tile side by side, or a plain band.
  QImage tile;
  // A throwaway button does the decoding. If the load throws, the tile stays null and the plain
  // colour remains.
  try {
    if (skin_ != nullptr) {
      controls::TBmButton probe;
      probe.LoadDllJpeg(skin_, "OSD_EPG_INFO_BACK");
      tile = probe.Bitmap();
    }
  } catch (...) {
    tile = QImage();
  }
  QImage back(1600, 200, QImage::Format_RGB32);
  back.fill(QColor(20, 30, 50));
  if (!tile.isNull()) {
    QPainter p(&back);
    // Five tiles fill the 1600 pixels when a tile is 320 wide. Narrower ones leave the plain
    // colour showing on the right, wider ones are cut off.
    for (int i = 0, x = 0; i < 5; ++i, x += tile.width()) p.drawImage(x, 0, tile);
  }
  back_->setPixmap(QPixmap::fromImage(back));
  KeyPreview = true;
  OnKeyDown = [this](WORD& key, Qt::KeyboardModifiers) {
    HandleKey(key);
    // Zeroing the key marks it as consumed, whether or not the strip had a use for it.
    key = 0;
  };
  osd_timer_.SetInterval(1000);
  // The tick comes before `Sync`, so a strip that hides itself on this tick closes the window at
  // once.
  osd_timer_.OnTimer = [this] {
    strip_.Tick();
    Sync();
  };
}

TAdvancedEpgForm::~TAdvancedEpgForm() { osd_timer_.SetEnabled(false); }

void TAdvancedEpgForm::SkinButton(controls::TBmButton* button, const char* name) {
  button->SetTotalFrames(2);
  bool loaded = false;
  if (skin_ != nullptr) {
    try {
      button->LoadDllBitmap(skin_, name);
      loaded = true;
    } catch (...) {
      loaded = false;
    }
  }
  // `mid(4)` drops the "OSD_" prefix: "OSD_START_RECORDING" is drawn as "START RECORDING".
  if (!loaded) button->SetBitmap(FallbackStrip(QString::fromLatin1(name).mid(4).replace('_', ' ')));
  button->SetTotalFrames(2);
  button->resize(200, 30);
}

void TAdvancedEpgForm::ShowStrip(const NowNextLayout& layout) {
  layout_ = layout;
  setGeometry(layout.left, layout.top, layout.width, layout.strip_height);
  back_->setGeometry(0, 0, layout.width, layout.strip_height);
  QFont title("Arial");
  title.setBold(true);
  title.setPixelSize(layout.title_font);
  QFont detail = title;
  detail.setPixelSize(layout.description_font);
  PresentLabel->setFont(title);
  FollowLabel->setFont(title);
  PresentDetailLabel->setFont(detail);
  FollowDetailLabel->setFont(detail);
  // The strip must be visible before `Sync` runs, or `Sync` would stop the timer and return
  // without filling the labels.
  strip_.Show();
  osd_timer_.SetEnabled(true);
  Sync();
  show();
}

void TAdvancedEpgForm::HandleKey(int vk) {
  strip_.Key(vk);
  Sync();
}

void TAdvancedEpgForm::Sync() {
  if (!strip_.visible()) {
    osd_timer_.SetEnabled(false);
    hide();
    return;
  }
  const auto& l = layout_;
  // 230 pixels of the width are kept from the texts: a width of 800 leaves 570, and one of 200
  // still gives the minimum of 10.
  const int h = l.strip_height, text_width = std::max(10, l.width - 230);
  const int mode = strip_.mode();
  PresentLabel->setText(QString::fromStdString(strip_.present()));
  FollowLabel->setText(QString::fromStdString(strip_.follow()));
  PresentDetailLabel->setText(QString::fromStdString(strip_.present_detail()));
  FollowDetailLabel->setText(QString::fromStdString(strip_.follow_detail()));
  PresentLabel->setGeometry(10, l.top_margin, text_width, h / 2);
  // Outside mode 0 the following title moves up to the present title's place. With a height of 120
  // and a margin of 8 it sits at 68 in mode 0, else at 8.
  FollowLabel->setGeometry(10, mode != 0 ? l.top_margin : h / 2 + l.top_margin, text_width, h / 2);
  PresentDetailLabel->setGeometry(10, l.detail_top, text_width, h / 2);
  FollowDetailLabel->setGeometry(10, l.detail_top, text_width, h / 2);
  PresentLabel->setVisible(strip_.PresentVisible());
  FollowLabel->setVisible(strip_.FollowVisible());
  PresentDetailLabel->setVisible(mode == 1);
  FollowDetailLabel->setVisible(mode == 2);
  // In mode 2 the next-record button sits one button height (30) and a gap below the top margin:
  // margin 8 and gap 6 give 44.
  const std::pair<TNowNextStrip::Button, int> tops[] = {
      {TNowNextStrip::kNowInfo, l.now_info_top},       {TNowNextStrip::kBackEpg, l.now_info_top},
      {TNowNextStrip::kNowRecord, l.now_record_top},   {TNowNextStrip::kNextInfo, l.next_info_top},
      {TNowNextStrip::kNextRecord, mode == 2 ? l.top_margin + l.gap + 30 : l.next_record_top},
      {TNowNextStrip::kHide, l.next_info_top + 60}};
  for (auto [b, top] : tops) {
    auto* button = Button(b);
    button->move(l.buttons_x, top);
    button->setVisible(strip_.ButtonVisible(b));
    button->SetCurrentFrame(strip_.focus() == b ? 1 : 0);
  }
}

}  // namespace vantra::guide

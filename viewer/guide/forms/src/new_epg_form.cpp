/*
 * Shows the programme grid as a borderless 800 by 600 window over a TGridGuide, which holds the
 * cells, the selection and the button states. Buttons and keys call the grid and then Sync, which
 * throws away the cell and row labels and builds them again from the grid's new state, or closes
 * the window if the grid is no longer visible. A one-second timer drives the grid's pending
 * channel change and can outlast the window being hidden. Tooltips run apart from this, through an
 * event filter on the cell labels.
 */
#include "forms/new_epg_form.h"

#include <QEvent>
#include <QFont>
#include <QMouseEvent>
#include <QPainter>

#include "win/messages.h"

namespace vantra::guide {

namespace {

QString Rgb(int r, int g, int b) { return QString("rgb(%1,%2,%3)").arg(r).arg(g).arg(b); }

// The size is in pixels, not points, so the text keeps its height in the fixed pixel layout
// whatever the screen's DPI. The parent owns the label.
QLabel* Panel(QWidget* parent, int px, bool bold = true) {
  auto* l = new QLabel(parent);
  QFont f("Arial");
  f.setPixelSize(px);
  f.setBold(bold);
  l->setFont(f);
  return l;
}

}  // namespace

TNewEpgForm::TNewEpgForm(TGridGuide& grid, HMODULE skin, QWidget* owner)
    : gui::Form(::kViewerNewEpgWindow.class_name, ::kViewerNewEpgWindow.caption, owner), grid_(grid), skin_(skin) {
  SetBorderless(true);
  resize(800, 600);
  back_ = new QLabel(this);
  back_->setGeometry(0, 0, 800, 600);
  QImage back(800, 600, QImage::Format_RGB32);
  back.fill(QColor(24, 48, 80));
  // The skin picture is optional: back is replaced only after a successful load, so an exception
  // leaves the plain fill in place.
  try {
    if (skin_ != nullptr) {
      controls::TBmButton probe;
      probe.LoadDllJpeg(skin_, "NEW_EPG_BACKGROUND");
      back = probe.Bitmap().scaled(800, 600);
    }
  } catch (...) {
  }
  {
    // The block ends the painter before the image is turned into a pixmap below.
    QPainter p(&back);
    p.fillRect(kPreviewLeft, kPreviewTop, kPreviewWidth, kPreviewHeight, Qt::black);  // the preview area
  }
  back_->setPixmap(QPixmap::fromImage(back));
  for (auto*& t : time_blocks_) {
    t = Panel(this, 12);
    t->setStyleSheet("background:" + Rgb(153, 182, 205));
  }
  date_block_ = Panel(this, 12);
  date_block_->setStyleSheet("background:" + Rgb(153, 182, 205));
  TitleLabel = Panel(this, 13);
  ChLabel = Panel(this, 13);
  DateLabel = Panel(this, 13);
  TimeLabel = Panel(this, 13);
  // The four labels start at 55, 90, 125 and 160 and end at 195, clear of the buttons at 245.
  int top = 55;
  for (QLabel* l : {TitleLabel, ChLabel, DateLabel, TimeLabel}) {
    l->setStyleSheet("color: white; background: transparent;");
    l->setGeometry(420, top, 370, 35);
    l->setWordWrap(true);
    top += 35;
  }
  ReserveButton = MakeButton("NEW_EPG_RESERVED", 400, 245);
  RecordButton = MakeButton("NEW_EPG_RECORD", 480, 245);
  ViewButton = MakeButton("NEW_EPG_VIEW", 560, 245);
  ManualRecButton = MakeButton("NEW_EPG_MANUAL", 660, 245);
  ReserveButton->OnClick = [this](QWidget*) {
    grid_.Reserve(true);
    Sync();
  };
  RecordButton->OnClick = [this](QWidget*) {
    grid_.RecordNow();
    change_ch_timer_.SetEnabled(grid_.pending());
    Sync();
  };
  ViewButton->OnClick = [this](QWidget*) {
    grid_.Watch();
    Sync();
  };
  // Each key goes to HandleKey and is then zeroed, the VCL way of marking it as handled, whether
  // or not the grid had a use for it.
  KeyPreview = true;
  OnKeyDown = [this](WORD& key, Qt::KeyboardModifiers) {
    HandleKey(key);
    key = 0;
  };
  change_ch_timer_.SetInterval(1000);
  change_ch_timer_.OnTimer = [this] {
    grid_.ChangeChTimerTick();
    // The timer switches itself off once nothing is pending; RecordButton, HandleKey or CloseGuide
    // starts it again.
    if (!grid_.pending()) change_ch_timer_.SetEnabled(false);
  };
}

// The tick handler uses this form and grid_, so the ticks must stop before the form goes.
TNewEpgForm::~TNewEpgForm() { change_ch_timer_.SetEnabled(false); }

controls::TBmButton* TNewEpgForm::MakeButton(const char* skin, int x, int y) {
  auto* b = new controls::TBmButton(this);
  SkinButton(b, skin);
  b->setGeometry(x, y, 70, 30);
  return b;
}

// Without a skin, or when the load throws, a plain strip of three 70 by 30 frames stands in. Its
// caption is the resource name without the first 8 characters, so "NEW_EPG_RECORD" reads "RECORD";
// names passed here need that prefix.
void TNewEpgForm::SkinButton(controls::TBmButton* b, const char* skin) {
  bool loaded = false;
  if (skin_ != nullptr) {
    try {
      b->LoadDllBitmap(skin_, skin);
      loaded = true;
    } catch (...) {
    }
  }
  if (!loaded) {
    QImage strip(70, 90, QImage::Format_RGB32);
    strip.fill(QColor(60, 90, 130));
    QPainter p(&strip);
    p.setPen(Qt::white);
    for (int f = 0; f < 3; ++f) p.drawText(QRect(0, 30 * f, 70, 30), Qt::AlignCenter, QString(skin).mid(8));
    b->SetBitmap(strip);
  }
  b->SetTotalFrames(3);
}

// The grid is shown first because Sync closes the window when the grid is not visible.
void TNewEpgForm::ShowGrid() {
  grid_.Show();
  Sync();
  show();
  grid_.Opened(Handle());
}

// A pending channel change keeps its timer running here, so it can finish while the window is
// hidden.
void TNewEpgForm::CloseGuide() {
  change_ch_timer_.SetEnabled(grid_.pending());
  hide();
  grid_.Closed();
}

// The vectors are emptied along with the labels; otherwise the next Sync would delete the same
// labels twice.
void TNewEpgForm::ClearGuide() {
  grid_.Clear();
  HideTooltip();
  for (QLabel* l : cells_) delete l;
  for (QLabel* l : headers_) delete l;
  cells_.clear();
  headers_.clear();
  for (QLabel* l : {TitleLabel, ChLabel, DateLabel, TimeLabel}) l->clear();
  for (controls::TBmButton* b : {ReserveButton, RecordButton, ViewButton, ManualRecButton}) b->hide();
}

// 27 is the Escape key: it closes the window without reaching the grid.
void TNewEpgForm::HandleKey(int vk) {
  if (vk == 27) return CloseGuide();
  grid_.Key(vk);
  change_ch_timer_.SetEnabled(grid_.pending());
  Sync();
}

// The old labels are deleted at once, not through deleteLater, so this must not run from inside an
// event of one of those labels.
void TNewEpgForm::Sync() {
  if (!grid_.visible()) {
    CloseGuide();
    return;
  }
  // A tooltip is tied to a cell index, which may mean another programme after the rebuild.
  HideTooltip();
  for (QLabel* l : cells_) delete l;
  for (QLabel* l : headers_) delete l;
  cells_.clear();
  headers_.clear();
  const auto& cells = grid_.cells();
  const GridGeometry geo;
  for (int k = 0; k < 4; ++k) {
    time_blocks_[k]->setText(QString::fromStdString(grid_.time_header(k)));
    // Four blocks of 150 pixels span 600; starting 45 above the first row and 30 high, they leave
    // a gap of 15.
    time_blocks_[k]->setGeometry(geo.grid_left + 150 * k, geo.first_row_top - 45, 150, 30);
  }
  date_block_->setText(QString::fromStdString(grid_.date_header()));
  date_block_->setGeometry(geo.channel_left, geo.first_row_top - 45, 124, 30);
  for (size_t r = 0; r < grid_.row_headers().size(); ++r) {
    auto* h = Panel(this, 8);
    h->setText(QString::fromStdString(grid_.row_headers()[r]));
    h->setGeometry(geo.channel_left, geo.first_row_top + kRowHeight * static_cast<int>(r), 124, kRowHeight);
    // Even and odd rows take the same two shades as the cells below, so a header matches its row.
    h->setStyleSheet("background:" + (r % 2 == 0 ? Rgb(85, 159, 205) : Rgb(163, 208, 236)));
    h->show();
    headers_.push_back(h);
  }
  for (size_t i = 0; i < cells.size(); ++i) {
    const auto& c = cells[i];
    auto* l = Panel(this, 10);
    l->setAlignment(Qt::AlignCenter);
    l->setText(QString::fromStdString(CellText(c.info.title, c.width)));
    l->setGeometry(c.left, c.top, c.width, kRowHeight);
    const bool selected = static_cast<int>(i) == grid_.selected();
    l->setStyleSheet("color: black; border: 1px solid rgb(40,60,90); background:" +
                     (selected ? Rgb(245, 255, 0) : c.row % 2 == 0 ? Rgb(85, 159, 205) : Rgb(163, 208, 236)));
    // Without mouse tracking Qt sends moves only while a button is held, and hovering would not
    // update the tooltip.
    l->setMouseTracking(true);
    // The index into the grid's cells; eventFilter also knows a cell label by this property.
    l->setProperty("cell", static_cast<int>(i));
    l->installEventFilter(this);
    l->show();
    cells_.push_back(l);
  }
  const int sel = grid_.selected();
  // The range is tested before the cell is read; no selection or a filler cell gives an empty
  // title.
  const bool programme = sel >= 0 && sel < static_cast<int>(cells.size()) && !cells[static_cast<size_t>(sel)].filler;
  TitleLabel->setText(programme ? QString::fromStdString(WindowedTitleLabel(cells[static_cast<size_t>(sel)].info.title))
                                : QString());
  ChLabel->setText(QString::fromStdString(grid_.channel_label));
  DateLabel->setText(QString::fromStdString(grid_.date_label));
  TimeLabel->setText(QString::fromStdString(grid_.time_label));
  const auto b = grid_.ButtonsFor(grid_.selected());
  // The view button reads "watch" where the programme cannot be recorded now.
  if (b.view_is_watch != view_is_watch_) {
    // The strip is loaded again only when the meaning changes, not on every key.
    view_is_watch_ = b.view_is_watch;
    SkinButton(ViewButton, view_is_watch_ ? "NEW_EPG_WATCH" : "NEW_EPG_VIEW");
  }
  ReserveButton->setVisible(b.shown);
  RecordButton->setVisible(b.shown);
  ViewButton->setVisible(b.shown);
  ReserveButton->SetEnabled(b.reserve);
  RecordButton->SetEnabled(b.record);
  ViewButton->SetEnabled(b.view);
  // Manual recording also stays enabled when the three programme buttons are hidden.
  ManualRecButton->SetEnabled(b.manual || !b.shown);
  // The focused programme button shows its highlighted frame.
  controls::TBmButton* order[] = {ReserveButton, RecordButton, ViewButton, ManualRecButton};
  // The array's order must match the grid's button numbers: focus 1 puts RecordButton on frame 2
  // and the others on frame 0.
  for (int i = 0; i < 4; ++i) order[i]->SetCurrentFrame(grid_.focused_button() == i ? 2 : 0);
}

// Further moves over the same cell keep the tooltip as it is. If the grid has none to show, the
// index stays -1 and the next move asks again.
void TNewEpgForm::ShowTooltip(int index, int mouse_x) {
  if (index == tooltip_index_ && tooltip_) return;
  HideTooltip();
  const auto tip = grid_.TooltipFor(index, mouse_x);
  if (!tip.shown) return;
  tooltip_ = new QPlainTextEdit(this);
  tooltip_->setObjectName("MemoTitle");
  tooltip_->setReadOnly(true);
  tooltip_->setFrameShape(QFrame::Panel);
  tooltip_->setStyleSheet("color: navy; background: rgb(255,255,225);");
  QString text;
  for (const auto& line : tip.lines) text += QString::fromStdString(line) + "\n";
  tooltip_->setPlainText(text.trimmed());
  tooltip_->setGeometry(tip.left, tip.top, tip.width, tip.height);
  tooltip_->show();
  tooltip_->raise();
  tooltip_index_ = index;
}

void TNewEpgForm::HideTooltip() {
  delete tooltip_;
  tooltip_ = nullptr;
  tooltip_index_ = -1;
}

bool TNewEpgForm::eventFilter(QObject* watched, QEvent* e) {
  const QVariant cell = watched->property("cell");
  if (cell.isValid()) {
    if (e->type() == QEvent::MouseMove || e->type() == QEvent::Enter) {
      // Only a move is a QMouseEvent with a position to read here; entering a cell counts as x 0.
      const int x = e->type() == QEvent::MouseMove ? static_cast<QMouseEvent*>(e)->position().toPoint().x() : 0;
      ShowTooltip(cell.toInt(), x);
    } else if (e->type() == QEvent::Leave) {
      HideTooltip();
    }
  }
  return gui::Form::eventFilter(watched, e);
}

}  // namespace vantra::guide

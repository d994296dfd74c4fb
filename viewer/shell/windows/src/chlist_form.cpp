/*
 * Draws and drives the pop-up channel list, a borderless skinned window in which a full-height row
 * list slides behind a clipping box as the scroll bar moves. The rows and the selection live in
 * model_, the geometry in layout_, and the list widget reads both through its form. Filling runs
 * from SetTab through FillList and ArrangeControls to SelectIndex, so the layout fits the new rows
 * before a scroll position is worked out from it. Choosing a row does not tune here: the tag, code
 * in the high half and program in the low, goes out through OnChoose.
 */
#include "shell/chlist_form.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPolygon>
#include <QWheelEvent>
#include <algorithm>

#include "controls/picture.h"
#include "shell/skin_pictures.h"
#include "gui/vcl.h"
#include "settings/channel_codes.h"

namespace vantra::shell {

namespace {

// The size before the first ArrangeControls, which may replace it with the one the layout works
// out.
constexpr int kDesignWidth = 562, kDesignHeight = 706;

// Flips left to right. A null picture passes through as null, so paintEvent still sees that the
// piece is missing and fills it plainly.
QImage LeftRightMirror(const QImage& img) { return img.isNull() ? img : img.mirrored(true, false); }

}  // namespace

// ---- List box ----

TChannelListBox::TChannelListBox(TChListForm& form, QWidget* parent) : QWidget(parent), form_(form) {
  setObjectName("ChannelListBox");
  setFocusPolicy(Qt::StrongFocus);
  // Qt does not erase the widget before painting with this attribute, so paintEvent has to cover
  // the whole rectangle itself; its first fill does that.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

// Turns a y in list coordinates into a row index, or -1 outside the rows. No scroll offset is
// added, because scrolling moves the whole widget. With a row height of 20, y = 45 gives row 2.
int TChannelListBox::RowAt(int y) const {
  const int h = std::max(1, form_.layout_.rowHeight);
  const int row = y / h;
  // Integer division rounds towards zero, so y = -5 would give row 0 without the test on y.
  return y >= 0 && row < static_cast<int>(form_.model_.Rows().size()) ? row : -1;
}

// Paints every row on each call; the parent box clips what is scrolled out of view. The row
// positions here must agree with RowAt and RowRect, or clicks land on the wrong row.
void TChannelListBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const auto& c = form_.colours_;
  const int h = form_.layout_.rowHeight;
  p.fillRect(rect(), gui::to_qcolor(c.list));
  QFont font("Arial");
  // A font size of 12 becomes 16 pixels.
  font.setPixelSize(form_.layout_.fontSize * 4 / 3);  // points to pixels at 96 dpi
  const auto& rows = form_.model_.Rows();
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
    const QRect r(0, i * h, width(), h);
    const bool selected = i == form_.model_.Selected();
    if (rows[static_cast<size_t>(i)].tag == kRadioSeparatorTag) {
      // One pixel is left free above and below, so the list colour frames the header.
      p.fillRect(r.adjusted(0, 1, 0, -1), gui::to_qcolor(c.headerFill));
      font.setBold(false);
      p.setFont(font);
      p.setPen(gui::to_qcolor(c.headerText));
      const QString text = QString::fromUtf8(rows[static_cast<size_t>(i)].caption.c_str());
      // Centres by an estimate, not by measuring: each character counts as fontSize wide. In a
      // list 200 wide, 10 characters at size 12 start at 100 - 60 + 5 = 45.
      const int x = r.left() + r.width() / 2 - (static_cast<int>(text.size()) * form_.layout_.fontSize) / 2 + 5;
      p.drawText(QRect(x, r.top() + 2, r.width(), h - 2), Qt::AlignLeft | Qt::AlignTop, text);
      continue;
    }
    p.fillRect(r, selected ? palette().color(QPalette::Highlight) : gui::to_qcolor(c.list));
    // The selected row is the plain one; its highlight sets it apart, and the other rows are bold.
    font.setBold(!selected);
    p.setFont(font);
    p.setPen(gui::to_qcolor(selected ? c.selectedText : c.normalText));
    p.drawText(QRect(r.left() + 5, r.top() + 2, r.width() - 5, h - 2), Qt::AlignLeft | Qt::AlignTop,
               QString::fromUtf8(rows[static_cast<size_t>(i)].caption.c_str()));
  }
}

// A single click selects and repaints; only a double-click or Enter tunes.
void TChannelListBox::mousePressEvent(QMouseEvent* e) {
  setFocus();
  if (const int row = RowAt(static_cast<int>(e->position().y())); row >= 0) form_.model_.Select(row);
  update();
}

// The second press of a double-click arrives here and not in mousePressEvent, so the row is
// selected again before ChooseSelected reads the selection from the model.
void TChannelListBox::mouseDoubleClickEvent(QMouseEvent* e) {
  if (const int row = RowAt(static_cast<int>(e->position().y())); row >= 0) form_.model_.Select(row);
  update();
  form_.ChooseSelected();
}

void TChannelListBox::keyPressEvent(QKeyEvent* e) { form_.ListKey(e); }

// ---- Form ----

TChListForm::TChListForm(QWidget* owner) : gui::Form("TChListForm", "ChListForm", owner) {
  SetBorderless(true);
  // The picture keeps the focus when the list opens beside it.
  setAttribute(Qt::WA_ShowWithoutActivating);
  resize(kDesignWidth, kDesignHeight);
  box_ = new QWidget(this);
  box_->setObjectName("ChListScrollBox");
  list_ = new TChannelListBox(*this, box_);
  scroll_ = new controls::TDrawScrollBar(this);
  scroll_->setObjectName("ListScroll");
  scroll_->SetKind(controls::TDrawScrollBarKind::askVertical);
  scroll_->SetMin(0);
  scroll_->SetMax(100);
  scroll_->OnChange = [this](QWidget*) { ListScrollChange(); };
  digital_ = new controls::TBmButton(this);
  digital_->setObjectName("DigitalChButton");
  analog_ = new controls::TBmButton(this);
  analog_->setObjectName("AnalogChButton");
  exit_ = new controls::TBmButton(this);
  exit_->setObjectName("ExitButton");
  for (auto* b : {digital_, analog_, exit_}) b->resize(70, 24);
  // Overrides the common size the loop has just given to all three buttons.
  exit_->resize(20, 20);
  // Code 0 names no channel, which makes SetTab look for the one already chosen.
  digital_->OnClick = [this](QWidget*) { SetTab(true, 0, 0); };
  analog_->OnClick = [this](QWidget*) { SetTab(false, 0, 0); };
  exit_->OnClick = [this](QWidget*) {
    hide();
    if (OnExit) OnExit();
  };
  // Comes last because it moves and sizes the children created above.
  ArrangeControls();
}

// In the coordinates of list_, which shift against the window as the list scrolls.
QRect TChListForm::RowRect(int row) const { return {0, row * layout_.rowHeight, list_->width(), layout_.rowHeight}; }

void TChListForm::ReloadSkin(HMODULE lib) {
  static constexpr const char* kPieces[3] = {"CH_LIST_TOP_BACKGROUND", "CH_LIST_BODY_BACKGROUND",
                                             "CH_LIST_BOTTOM_BACKGROUND"};
  top_ = SkinPicture(lib, kPieces[0]);
  body_ = SkinPicture(lib, kPieces[1]);
  bottom_ = SkinPicture(lib, kPieces[2]);
  // Freshly loaded pictures are not mirrored. This must be set before ArrangeControls, or
  // MirrorBackground would judge them by the state of the old ones.
  natural_ = true;
  title_ = SkinPicture(lib, Ctx.countryCode == 82 ? "CH_LIST_TITLE_KOR" : "CH_LIST_TITLE_ENG");
  LoadSkinStrip(exit_, lib, "CH_LIST_BTN_EXIT");
  exit_->SetTotalFrames(2);
  LoadTabButtonImages(lib);
  ArrangeControls();
  update();
}

void TChListForm::LoadTabButtonImages(HMODULE lib) {
  const char *digital = "CH_LIST_BTN_DIGITAL_ENG", *analog = "CH_LIST_BTN_ANALOG_ENG";
  // T-DMB goes before the country, so its TV and radio captions are used with country code 82 too.
  if (Ctx.tdmb) digital = "CH_LIST_BTN_DIGITAL_TV", analog = "CH_LIST_BTN_ANALOG_RADIO";
  else if (Ctx.countryCode == 82) digital = "CH_LIST_BTN_DIGITAL_KOR", analog = "CH_LIST_BTN_ANALOG_KOR";
  LoadSkinStrip(digital_, lib, digital);
  LoadSkinStrip(analog_, lib, analog);
  digital_->SetTotalFrames(5);
  analog_->SetTotalFrames(5);
}

// Places the window first and then selects the channel, since the scroll position depends on the
// layout. The first show goes through SetTab to fill the list even if the tab already matches;
// later ones refill on a change of tab and otherwise just move the selection.
void TChListForm::FormShow(int32_t code, int32_t program) {
  const bool digitalTab = ChooseDigitalTab(Ctx.tdmb, Ctx.radioImageVisible, code);
  PlaceWindow();
  if (std::exchange(firstShow_, false)) {
    SetTab(digitalTab, code, program);
  } else {
    ShowChannel(digitalTab, code, program);
  }
}

void TChListForm::PlaceWindow() {
  const int topW = top_.isNull() ? 200 : top_.width();
  const Rect r = ChListPlacement(Ctx.display, Ctx.panelWidth, topW, Ctx.fullScreen, Ctx.autoShow);
  setGeometry(r.left, r.top, std::max(1, r.Width()), std::max(1, r.Height()));
  ArrangeControls();
}

void TChListForm::ShowChannel(bool digitalTab, int32_t code, int32_t program) {
  if (digitalTab != digitalTab_) {
    SetTab(digitalTab, code, program);
    return;
  }
  // Without a channel the selection stays where it is.
  if (code == 0) return;
  // On the analog tab outside T-DMB a row matches by code alone.
  const bool anyProgram = !Ctx.tdmb && !digitalTab;
  // SelectIndex ignores a negative row, so a channel that is not in the list changes nothing.
  SelectIndex(model_.FindRow(code, program, anyProgram));
}

void TChListForm::SetTab(bool digitalTab, int32_t code, int32_t program) {
  // A tag splits into code and program: 0x00070003 gives code 7 and program 3. With nothing chosen
  // both keep the values passed in.
  if (code == 0) {
    // A tab button: the list keeps to the channel it shows.
    if (const auto tag = model_.ChosenTag()) code = *tag >> 16, program = *tag & 0xFFFF;
  }
  digitalTab_ = digitalTab;
  FillList(code, program);
}

void TChListForm::FillList(int32_t code, int32_t program) {
  const bool digitalTab = digitalTab_;
  digital_->SetActivated(digitalTab);
  analog_->SetActivated(!digitalTab);
  // Back to the top before the refill, so a shorter list does not stay scrolled past its end.
  scroll_->SetPosition(0);
  list_->move(0, 0);
  if (!model_.Fill(menu_, digitalTab, Ctx.tdmb, code, program, Lookup))
    std::fprintf(stderr, "VantraHDTV: the channel list shows its first %zu entries only\n", kMaxListRows);
  // The row count may have changed, and with it the list height and the scroll range that
  // SelectIndex relies on.
  ArrangeControls();
  if (model_.Selected() >= 0) SelectIndex(model_.Selected());
  list_->update();
}

void TChListForm::SelectIndex(int row) {
  if (row < 0) return;
  model_.Select(row);
  ArrangeControls();
  list_->update();
  // Uses the maximum and page size that ArrangeControls has just set, so the order of these calls
  // matters.
  scroll_->SetPosition(ScrollPositionForRow(row, layout_.rowHeight, scroll_->Max(), scroll_->PageSize()));
  ListScrollChange();
}

void TChListForm::ChooseSelected() {
  const auto tag = model_.ChosenTag();
  if (!tag) return;
  if (OnChoose) OnChoose(*tag);
}

// Recomputes the layout from the window, the picture sizes and the row count, then moves
// everything to it. It has to run after a change to any of these. Missing pictures count as 200 by
// 40 at the top and 50 high at the bottom.
void TChListForm::ArrangeControls() {
  const int topW = top_.isNull() ? 200 : top_.width(), topH = top_.isNull() ? 40 : top_.height();
  const int bottomH = bottom_.isNull() ? 50 : bottom_.height();
  layout_ = ArrangeChList({x(), y(), x() + width(), y() + height()}, topW, topH, bottomH, Ctx.fullScreen,
                          static_cast<int>(model_.Rows().size()));
  colours_ = ChListColours(Ctx.skinIndex);
  if (width() != layout_.window.Width() || height() != layout_.window.Height())
    resize(layout_.window.Width(), layout_.window.Height());
  const Rect& b = layout_.box;
  box_->setGeometry(b.left, b.top, b.Width(), b.Height());
  QPalette pal = box_->palette();
  pal.setColor(QPalette::Window, gui::to_qcolor(colours_.list));
  box_->setPalette(pal);
  box_->setAutoFillBackground(true);
  // The list is as tall as the layout makes it for its rows, not cut to the box; the box does the
  // clipping.
  list_->resize(std::max(1, layout_.list.Width()), std::max(1, layout_.list.Height()));
  exit_->move(width() - colours_.exitRight, colours_.exitTop);
  digital_->move(colours_.digitalX, layout_.bottom.top + 10);
  analog_->move(colours_.analogX, layout_.bottom.top + 10);
  if (Ctx.skinIndex == 0) MirrorBackground();
  SetWindowShape();
  SetupScrollBar();
}

// The natural pictures suit the windowed list (rounded side to the right).
void TChListForm::MirrorBackground() {
  // natural_ means not mirrored, and it is wanted when windowed. So the pictures are right when
  // fullScreen and natural_ differ: windowed and natural, or full screen and mirrored. When they
  // are equal, one flip corrects all three, and repeated calls change nothing.
  if (Ctx.fullScreen != natural_) return;
  top_ = LeftRightMirror(top_);
  body_ = LeftRightMirror(body_);
  bottom_ = LeftRightMirror(bottom_);
  natural_ = !natural_;
}

// Joins a polygon and ellipses into one region for skin 0; other skins pass an empty region.
void TChListForm::SetWindowShape() {
  const ChListOutline o = ChListShape({0, 0, width(), height()}, Ctx.skinIndex, Ctx.fullScreen);
  QPolygon poly;
  for (const auto& [px, py] : o.polygon) poly << QPoint(px, py);
  QRegion region(poly);
  for (const Rect& e : o.ellipses) region |= QRegion(e.left, e.top, e.Width(), e.Height(), QRegion::Ellipse);
  SetWindowRegion(Ctx.skinIndex == 0 ? region : QRegion());
}

void TChListForm::SetupScrollBar() {
  const auto& c = colours_;
  scroll_->ColorTrackOn = c.trackOn;
  scroll_->ColorTrackOff = c.trackOff;
  scroll_->ColorButtonOn = scroll_->ColorButtonOff = scroll_->ColorButtonDown = c.button;
  scroll_->ColorThumbOff = c.thumbOff;
  scroll_->ColorThumbOn = scroll_->ColorThumbDown = c.thumbOn;
  scroll_->ColorPointOff = c.pointOff;
  scroll_->ColorPointOn = scroll_->ColorPointDown = c.pointOn;
  scroll_->ColorOutLineLT = scroll_->ColorOutLineRB = c.outline;
  const Rect& s = layout_.scrollBar;
  scroll_->setGeometry(s.left, s.top, 18, std::max(1, s.Height()));
  // The scroll bar counts pixels: its range is the list height, a step is one row and the page is
  // the visible height, capped at the range.
  scroll_->SetMax(std::max(1, layout_.list.Height()));
  scroll_->SetSmallChange(layout_.rowHeight);
  scroll_->SetLargeChange(layout_.rowHeight);
  scroll_->SetPageSize(std::min(layout_.box.Height(), scroll_->Max()));
  scroll_->setVisible(layout_.scrollVisible);
  scroll_->update();
}

void TChListForm::ListScrollChange() {
  // A hidden bar leaves the list at the top. isHidden tells whether the bar itself was hidden, so
  // the answer also holds while the window is not on screen yet.
  list_->move(0, scroll_->isHidden() ? 0 : -scroll_->Position());
  box_->update();
}

// Handles Enter and the up and down arrows itself, even with input blocked, and passes other keys
// to the main window's handlers.
void TChListForm::ListKey(QKeyEvent* e) {
  const int key = e->key();
  const int rows = static_cast<int>(model_.Rows().size());
  switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      ChooseSelected();
      return;
    case Qt::Key_Up:
    case Qt::Key_Down: {
      const int h = layout_.rowHeight, pos = scroll_->Position();
      if (key == Qt::Key_Up && pos > 0) scroll_->SetPosition(pos - h);
      // Scrolls down only while rows remain below the visible part.
      if (key == Qt::Key_Down && pos + scroll_->height() < rows * h) scroll_->SetPosition(pos + h);
      // The list moves its selection too.
      const int sel = model_.Selected() < 0 ? 0 : model_.Selected() + (key == Qt::Key_Up ? -1 : 1);
      // The inner max keeps the upper bound at 0 for an empty list, as std::clamp needs a range
      // that is not reversed.
      model_.Select(std::clamp(sel, 0, std::max(0, rows - 1)));
      ListScrollChange();
      list_->update();
      return;
    }
    default:
      break;
  }
  if (Ctx.inputBlocked) return;
  if (OnLocalInput) OnLocalInput();
  switch (key) {
    // These keys count as local input but are not passed on.
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End:
      return;
    default:
      if (OnMainKey) OnMainKey(static_cast<WORD>(key & 0xFFFF));
      if (key != Qt::Key_Left && key != Qt::Key_Right && !e->text().isEmpty() && OnMainKeyPress)
        OnMainKeyPress(e->text().at(0));
  }
}

// The wheel over the list is a key of the down (delta <= 0) or up arrow.
void TChListForm::wheelEvent(QWheelEvent* e) {
  // One row per wheel event, however large its delta.
  QKeyEvent key(QEvent::KeyPress, e->angleDelta().y() <= 0 ? Qt::Key_Down : Qt::Key_Up, Qt::NoModifier);
  ListKey(&key);
  e->accept();
}

// Leaving the window hides a list that is not pinned: in full screen, or the automatic one on T-DMB.
void TChListForm::leaveEvent(QEvent* e) {
  gui::Form::leaveEvent(e);
  if (isVisible() && !Pinned && (Ctx.tdmb ? Ctx.autoShow : Ctx.fullScreen)) hide();
}

void TChListForm::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // A list colour of 0 is replaced by a fixed one for the plain fill.
  const QColor plain = gui::to_qcolor(colours_.list == 0 ? 0x503020 : colours_.list);
  // Stretches the picture to the layout's rectangle, or fills the rectangle when the picture is
  // missing.
  const auto piece = [&](const QImage& img, const Rect& r) {
    const QRect q(r.left, r.top, r.Width(), r.Height());
    if (img.isNull()) p.fillRect(q, plain);
    else p.drawImage(q, img);
  };
  piece(top_, layout_.top);
  piece(body_, layout_.body);
  piece(bottom_, layout_.bottom);
  if (!title_.isNull()) p.drawImage((width() - title_.width()) / 2, 0, title_);
}

}  // namespace vantra::shell

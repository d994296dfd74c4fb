/*
 * Draws the option menu and feeds it keys; the menu object holds the state and the form only shows
 * it. The five menu keys go to Key, after which Refresh moves the video and schedules a repaint,
 * and paintEvent reads page, focus and values afresh. With a skin loaded by LoadSkin the rows come
 * from pictures, with text where one is missing; without a skin all is text in the same places.
 * Coordinates belong to an 800x600 layout that offset_ shifts when PlaceOn puts the window on a
 * monitor.
 */
#include "optionform/advanced_option_form.h"

#include <QPainter>
#include <algorithm>

#include "controls/picture.h"
#include "optionform/menu_pictures.h"
#include "optionform/screens.h"
#include "win/messages.h"

namespace vantra::optionform {

namespace {

using Menu = TAdvancedOptionMenu;

const char* const kPageCaptions[] = {"Video", "Audio", "Channel", "Analog", "Display", "File", "Close"};

// Slot 0 is blank because item 0 is the back entry. Slots without an initialiser are null
// pointers, so they are turned into an empty string before they reach the drawing code.
const char* ItemCaption(int page, int item) {
  static const char* const kCaptions[6][8] = {
      {"", "Brightness", "Contrast", "Hue", "Saturation"},
      {"", "Inner Cable", "Analog Output", "Attenuation", "Digital Output", "Second Language"},
      {"", "TV Signal", "TV Type", "Up/Down Key", "Auto Scan"},
      {"", "Profile", "Size", "Frame", "Quality", "Compression", "Video", "Audio"},
      {"", "Aspect Ratio", "Repeat File", "Native MPEG", "Advanced OSD", "Show OSD", "Signal Strength"},
      {"", "File List"}};
  return page >= 0 && page < 6 && item >= 0 && item < 8 && kCaptions[page][item] ? kCaptions[page][item] : "";
}

// Turns a value into the words for the text rows. The tables are in the order of the stored
// numbers, so entries may not be moved, and the clamps keep an odd stored value inside them.
QString ValueText(const Menu& m, int page, int item) {
  const int v = m.Value(page, item);
  switch (page) {
    case Menu::kVideo: return QString::number(v);
    case Menu::kAudio:
      if (item == Menu::kAttenuation) return QString::number(v);
      if (item == Menu::kDigitalOutput) {
        const char* outs[] = {"2CH SPEAKERS", "5.1CH SPEAKERS", "S/PDIF + DirectSound", "S/PDIF + WaveOut"};
        return outs[std::clamp(v, 0, 3)];
      }
      if (item == Menu::kInnerCable) return v == 0 ? "PCM Audio" : "Cable";
      return v ? "On" : "Off";
    case Menu::kChannel:
      if (item == Menu::kSignal) return v ? "Antenna" : "Cable";
      if (item == Menu::kTvType) {
        const char* types[] = {"Analog", "Digital", "Digital + Analog"};
        return types[std::clamp(v, 0, 2)];
      }
      if (item == Menu::kAutoScan) return v ? "Scanning" : "Off";
      return QString::number(v);
    case Menu::kAnalog:
      if (item == Menu::kProfile) return AnalogProfileName(v);
      if (item == Menu::kFrame) {
        const char* frames[] = {"23.97", "24.00", "25.00", "29.97", "30.00"};
        return frames[std::clamp(v, 0, 4)];
      }
      if (item == Menu::kQuality) {
        const char* q[] = {"Lowest", "Low", "Normal", "High", "Highest"};
        return q[std::clamp(v, 0, 4)];
      }
      if (item == Menu::kSize) {
        const auto [w, h] = Menu::RecordingSize(v, const_cast<Menu&>(m).Ctx().ntsc);
        return QString("%1x%2").arg(w).arg(h);
      }
      if (item == Menu::kWmvList || item == Menu::kAviVideoList || item == Menu::kAviAudioList) {
        auto& ctx = const_cast<Menu&>(m).Ctx();
        const auto& names = item == Menu::kWmvList ? ctx.wmvNames : item == Menu::kAviVideoList ? ctx.aviVideoNames : ctx.aviAudioNames;
        // An index without a name, for example from a stored choice when the list has become
        // shorter, is shown as its number.
        if (v >= 0 && static_cast<size_t>(v) < names.size()) return QString::fromStdString(names[static_cast<size_t>(v)]);
      }
      return QString::number(v);
    case Menu::kDisplay:
      if (item == Menu::kAspect) {
        const char* ratios[] = {"Stretched", "Original", "16:9 Fixed", "4:3 Fixed", "4:3 Pan & Scan", "16:10 Fixed"};
        return ratios[std::clamp(v, 0, 5)];
      }
      return v ? "On" : "Off";
    default: return "";
  }
}

}  // namespace

TAdvancedOptionForm::TAdvancedOptionForm(TPageValues& values, TAdvancedOptionMenu::Context context,
                                         TAdvancedOptionMenu::Actions actions, QWidget* owner)
    : gui::Form(kViewerAdvancedOptionWindow.class_name, kViewerAdvancedOptionWindow.caption, owner),
      menu_(values, std::move(context), [this, actions] {
        TAdvancedOptionMenu::Actions a = actions;
        // The menu's hide action is wrapped: the owner's callback runs first, then the window
        // hides itself. The menu therefore leaves the screen by itself on every way out that calls
        // act_.hide.
        a.hide = [this, hide = actions.hide] {
          if (hide) hide();
          this->hide();
        };
        return a;
      }()) {
  SetBorderless(true);
  setFixedSize(800, 600);
  KeyPreview = true;
  OnKeyDown = [this](WORD& key, Qt::KeyboardModifiers) {
    // A key the menu takes is set to 0 so that it is not handled a second time; other keys pass
    // through untouched.
    if (key == Menu::kUp || key == Menu::kDown || key == Menu::kLeft || key == Menu::kRight || key == Menu::kEnter) {
      menu_.Key(key);
      key = 0;
      Refresh();
    }
  };
  OnShow = [this] {
    menu_.Show(OpenFileListOnShow);
    // The request holds for one showing only; without the reset the next plain showing would open
    // the file list again.
    OpenFileListOnShow = false;
    Refresh();
  };
  // Closing the window leaves without copying the choices.
  OnClose = [this](gui::CloseAction&) {
    // The menu clears its visible state before it hides the window, so this runs only when the
    // window is closed from outside the menu.
    if (menu_.Visible()) menu_.Close();
  };
}

// 320x180 is 16:9 and 440x330 is 4:3, matching the live ratio the menu sets for an open page and
// for the column. Changing one side without the other would put bars around the video or distort
// it.
QRect TAdvancedOptionForm::VideoRect() const {
  return (menu_.PageOpen() ? QRect(460, 405, 320, 180) : QRect(300, 40, 440, 330)).translated(offset_);
}

// The large title is used only if it was really loaded; otherwise the normal one serves in full
// screen as well.
std::string TAdvancedOptionForm::Title(const char* name) const {
  const std::string big = std::string(name) + "_BIG";
  return fullScreen_ && pictures_.count(big) ? big : name;
}

// Changes only the geometry and the offset. The video follows at the next Refresh, which passes
// the new VideoRect to placeVideo.
void TAdvancedOptionForm::PlaceOn(const QRect& monitor, bool fullScreen) {
  const MenuPlace m = PlaceMenu(monitor, fullScreen);
  fullScreen_ = fullScreen;
  offset_ = m.offset;
  setFixedSize(m.geometry.size());
  move(m.geometry.topLeft());
}

void TAdvancedOptionForm::Refresh() {
  if (placeVideo) placeVideo(VideoRect());
  update();
}

// Starts from an empty map, so pictures of an earlier skin never mix with the new ones. A null
// module leaves the map empty.
void TAdvancedOptionForm::LoadSkin(HMODULE images) {
  namespace mp = menu_pictures;
  pictures_.clear();
  if (!images) return;
  std::vector<std::string> names = {mp::kBackground, mp::kTitleMenu, mp::kTitleOption, mp::kBackMenu,
                                    mp::kSignalStrength, mp::kKnob, mp::kSizeDvb};
  for (const char* n : mp::kColumn) names.push_back(n);
  for (const char* n : mp::kPageTitle) names.push_back(n);
  // The title pictures' large versions for full screen.
  for (const char* n : {mp::kTitleMenu, mp::kTitleOption}) names.push_back(std::string(n) + "_BIG");
  for (const char* n : mp::kPageTitle) names.push_back(std::string(n) + "_BIG");
  for (const auto& page : mp::kItems)
    for (const auto& item : page) {
      if (item.label) names.push_back(item.label);
      if (item.picture) names.push_back(item.picture);
    }
  for (const auto& n : names) {
    try {
      // The right side is evaluated before the map entry is made, so a picture that throws leaves
      // no entry behind. DrawFrame then reports false for that name, and the callers that check it
      // draw text instead.
      pictures_[n] = controls::DecodePicture(controls::ResourceBytes(images, n, RT_JPEG), n);
    } catch (const controls::PictureError&) {
    }
  }
  update();
}

// A picture is a vertical strip of frames of equal height: one 80 pixels high with 2 frames gives
// 40 each, and frame 1 starts at 40. False means nothing was drawn: the picture is missing,
// shorter than its frame count, or the frame is out of range.
bool TAdvancedOptionForm::DrawFrame(QPainter& p, const std::string& name, int frame, int frames, QPoint at) const {
  auto it = pictures_.find(name);
  if (it == pictures_.end() || it->second.isNull() || frames <= 0) return false;
  const QImage& img = it->second;
  const int h = img.height() / frames;
  if (h <= 0 || frame < 0 || frame >= frames) return false;
  p.drawImage(at, img, QRect(0, frame * h, img.width(), h));
  return true;
}

void TAdvancedOptionForm::paintEvent(QPaintEvent*) {
  namespace mp = menu_pictures;
  QPainter p(this);
  p.fillRect(rect(), QColor(1, 26, 93));
  if (auto it = pictures_.find(mp::kBackground); it != pictures_.end()) p.drawImage(rect(), it->second);
  // Painted before the translation, because VideoRect already contains offset_; after it the shift
  // would count twice.
  p.fillRect(VideoRect(), Qt::black);
  p.translate(offset_);
  if (Skinned()) {
    const int page = menu_.CurrentPage();
    if (!menu_.PageOpen()) {
      DrawFrame(p, Title(mp::kTitleMenu), 0, 1, QPoint(300, 400));
      // Rows are 45 pixels apart, so the last entry, 6, sits at 60 + 270 = 330.
      for (int i = 0; i < 7; ++i)
        if (!DrawFrame(p, mp::kColumn[static_cast<size_t>(i)], i == page ? 1 : 0, 2, QPoint(50, 60 + i * 45))) {
          p.setPen(i == page ? Qt::yellow : Qt::white);
          p.drawText(QRect(50, 60 + i * 45, 250, 40), Qt::AlignVCenter, kPageCaptions[i]);
        }
      return;
    }
    DrawFrame(p, Title(mp::kTitleOption), 0, 1, QPoint(60, 480));
    DrawFrame(p, mp::kBackMenu, menu_.Focus() == 0 ? 1 : 0, 2, QPoint(50, 425));
    if (page >= 0 && page < 6) DrawFrame(p, Title(mp::kPageTitle[static_cast<size_t>(page)]), 0, 2, QPoint(115, 545));
    if (page == Menu::kFile) {
      DrawFrame(p, mp::kItems[page][1].label, 1, 2, QPoint(50, 60));
      QFont f = font();
      f.setPixelSize(20);
      p.setFont(f);
      const auto& files = menu_.Ctx().files;
      p.fillRect(QRect(50, 100, 700, 270), QColor(1, 26, 93));
      // Six rows fill the panel: the last starts at 100 + 225 = 325 and ends at 365, just inside
      // the panel's lower edge at 370.
      for (size_t i = 0; i < files.size() && i < 6; ++i) {
        p.setPen(static_cast<int>(i) == menu_.SelectedFile() ? QColor(Qt::white) : QColor(Qt::yellow));
        p.drawText(QRect(60, 100 + static_cast<int>(i) * 45, 680, 40), Qt::AlignVCenter, QString::fromStdString(files[i]));
      }
      return;
    }
    int row = 0;
    for (int item : menu_.Items(page)) {
      if (page < 0 || page > 5 || item < 1 || item > 7) continue;
      const mp::Item& art = mp::kItems[page][item];
      const bool focused = menu_.Focus() == item, active = menu_.Active(page, item);
      const int y = 60 + row++ * 45;
      if (art.label) DrawFrame(p, art.label, focused ? 1 : 0, 2, QPoint(50, y));
      const int v = menu_.Value(page, item);
      const bool dvbSize = page == Menu::kAnalog && item == Menu::kSize && menu_.Ctx().dvb;
      if (art.picture && art.count > 0) {
        // The strip holds all values unfocused, then all values focused. With three values, value
        // 2 is frame 2, or 5 of 6 under the focus. An inactive item keeps its unfocused frame even
        // when focused. If the strip cannot be drawn, the text at the loop's end takes over.
        const int frame = std::clamp(v, 0, art.count - 1) + (focused && active ? art.count : 0);
        if (DrawFrame(p, dvbSize ? mp::kSizeDvb : art.picture, frame, art.count * 2, QPoint(360, y))) continue;
      } else if (art.picture) {
        // A knob on its bar, from the knob origin 382: the picture values -32..32 every 5
        // pixels, the attenuation -15..0 every 21.
        DrawFrame(p, art.picture, 0, 1, QPoint(360, y));
        // Picture value 0 puts the knob at 542, -32 at 382 and 32 at 702; attenuation 0 gives 700
        // and -15 gives 385. The clamp in the next line keeps a positive stored attenuation on the
        // bar.
        const int knob = page == Menu::kVideo ? 382 + 160 + 5 * v : 382 + 318 + 21 * v;
        DrawFrame(p, mp::kKnob, 0, 1, QPoint(std::clamp(knob, 360, 760 - mp::kKnobWidth), y));
        p.setPen(focused ? Qt::yellow : Qt::white);
        p.drawText(QRect(765, y, 35, 36), Qt::AlignVCenter, QString::number(v));
        continue;
      }
      // The engine's lists (and any picture the pack lacks) as text.
      p.setPen(!active ? Qt::gray : focused ? Qt::yellow : Qt::white);
      p.drawText(QRect(360, y, 400, 36), Qt::AlignVCenter, ValueText(menu_, page, item));
    }
    return;
  }
  // The version without pictures keeps the skin's row positions, so the video place and the offset
  // fit both.
  QFont f = font();
  f.setPointSize(16);
  p.setFont(f);
  const QColor normal(Qt::white), highlighted(Qt::yellow), inactive(Qt::gray);
  const int page = menu_.CurrentPage();
  if (!menu_.PageOpen()) {
    for (int i = 0; i < 7; ++i) {
      p.setPen(i == page ? highlighted : normal);
      p.drawText(QRect(50, 60 + i * 45, 250, 40), Qt::AlignVCenter, kPageCaptions[i]);
    }
    return;
  }
  p.setPen(menu_.Focus() == 0 ? highlighted : normal);
  p.drawText(QRect(50, 425, 250, 40), Qt::AlignVCenter, "Back to Menu");
  p.setPen(normal);
  // The page is 0..5 here: Enter on the Close entry leaves the menu instead of opening a page.
  p.drawText(QRect(115, 545, 400, 40), Qt::AlignVCenter, kPageCaptions[page]);
  if (page == Menu::kFile) {
    const auto& files = menu_.Ctx().files;
    for (size_t i = 0; i < files.size() && i < 6; ++i) {
      p.setPen(static_cast<int>(i) == menu_.SelectedFile() ? highlighted : QColor(Qt::yellow).darker(120));
      p.drawText(QRect(50, 100 + static_cast<int>(i) * 45, 700, 40), Qt::AlignVCenter, QString::fromStdString(files[i]));
    }
    return;
  }
  int row = 0;
  for (int item : menu_.Items(page)) {
    const bool focused = menu_.Focus() == item;
    // Grey wins over the focus colour, so a focused item that Step will not change still looks
    // inactive.
    p.setPen(!menu_.Active(page, item) ? inactive : focused ? highlighted : normal);
    const int y = 60 + row++ * 45;
    p.drawText(QRect(50, y, 250, 40), Qt::AlignVCenter, ItemCaption(page, item));
    p.drawText(QRect(360, y, 400, 40), Qt::AlignVCenter, ValueText(menu_, page, item));
  }
}

}  // namespace vantra::optionform

#include "optionform/advanced_option_form.h"

#include <QPainter>
#include <algorithm>

#include "win/messages.h"

namespace vantra::optionform {

namespace {

using Menu = TAdvancedOptionMenu;

const char* const kPageCaptions[] = {"Video", "Audio", "Channel", "Analog", "Display", "File", "Close"};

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
    if (key == Menu::kUp || key == Menu::kDown || key == Menu::kLeft || key == Menu::kRight || key == Menu::kEnter) {
      menu_.Key(key);
      key = 0;
      Refresh();
    }
  };
  OnShow = [this] {
    menu_.Show(OpenFileListOnShow);
    OpenFileListOnShow = false;
    Refresh();
  };
  // Closing the window leaves without copying the choices.
  OnClose = [this](gui::CloseAction&) {
    if (menu_.Visible()) menu_.Close();
  };
}

QRect TAdvancedOptionForm::VideoRect() const {
  return menu_.PageOpen() ? QRect(460, 405, 320, 180) : QRect(300, 40, 440, 330);
}

void TAdvancedOptionForm::Refresh() {
  if (placeVideo) placeVideo(VideoRect());
  update();
}

void TAdvancedOptionForm::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(1, 26, 93));
  p.fillRect(VideoRect(), Qt::black);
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
    p.setPen(!menu_.Active(page, item) ? inactive : focused ? highlighted : normal);
    const int y = 60 + row++ * 45;
    p.drawText(QRect(50, y, 250, 40), Qt::AlignVCenter, ItemCaption(page, item));
    p.drawText(QRect(360, y, 400, 40), Qt::AlignVCenter, ValueText(menu_, page, item));
  }
}

}  // namespace vantra::optionform

/*
 * Supplies the guide's pictures by name and composes two header images from them. A Skin first
 * looks for a name in the resource module it loaded, and when the picture is missing there or
 * fails to decode, the Art function paints a replacement. The button table feeds both the list of
 * known pictures and that painting, so a name has one source for its size and caption. The header
 * functions cut cells at fixed pixel offsets from what Skin returns, so the painted pictures
 * follow the same column layout.
 */
#include "forms/guide_skin.h"

#include <QFontMetrics>
#include <QPainter>
#include <algorithm>
#include <iterator>

#include "controls/picture.h"
#include "controls/strip_kit.h"
#include "settings/channel_codes.h"

namespace vantra::guide::skin {

namespace ks = controls::strip_kit;

namespace {
// The thirteen genre buttons, all alike: (control, picture, caption).
const char* const kGenres[][3] = {
    {"MovieButton", "epgbtn_movie", "Movie"},       {"DramaButton", "epgbtn_drama", "Drama"},
    {"ShowButton", "epgbtn_show", "Show"},          {"NewsButton", "epgbtn_news", "News"},
    {"SportsButton", "epgbtn_sports", "Sports"},    {"TrendButton", "epgbtn_trend", "Trend"},
    {"DocuButton", "epgbtn_docu", "Docu"},          {"ChildButton", "epgbtn_child", "Child"},
    {"InformButton", "epgbtn_inform", "Info"},      {"DiscussButton", "epgbtn_discuss", "Discuss"},
    {"ComedyButton", "epgbtn_comedy", "Comedy"},    {"HobbyButton", "epgbtn_hobby", "Hobby"},
    {"EduButton", "epgbtn_edu", "Edu"}};
}  // namespace

// The table is built once, on the first call, and every later call returns a reference to the same
// vector, so callers may keep that reference.
const std::vector<ButtonSkin>& Buttons() {
  static const std::vector<ButtonSkin> kButtons = [] {
    std::vector<ButtonSkin> b = {
      {"EpgListButton", "epgbtn_epglist", "EPG", 3, 6, 72, 26},
      {"RecListButton", "epgbtn_reclist", "Recorded", 3, 6, 72, 26},
      {"ReserveListButton", "epgbtn_reservelist", "Reserved", 3, 6, 72, 26},
      {"SearchButton", "epgbtn_search", "Search"},
      {"ManualRecButton", "epgbtn_manualrec", "Manual REC", 1, 3, 80, 24},
      {"ScrollLeftButton", "epgbtn_scrollleft", "<", 1, 3, 24, 24},
      {"ScrollRightButton", "epgbtn_scrollright", ">", 1, 3, 24, 24},
      {"ScrollUpButton", "epgbtn_scrollup", "^", 1, 3, 24, 24},
      {"ScrollDownButton", "epgbtn_scrolldown", "v", 1, 3, 24, 24},
      {"WholeListButton", "epgbtn_wholelist", "Whole"},
      {"ChListButton", "epgbtn_chlist", "Channel"},
      {"MyChListButton", "epgbtn_mychlist", "My EPG"},
      {"GenreListButton", "epgbtn_genrelist", "Genre"},
      {"ConfirmButton", "epgbtn_confirm", "Exit"},
      {"EducationListButton", "epgbtn_edulist", "More", 1, 4},
      {"PlaybackButton", "epgbtn_playback", "Play"},
      {"DeleteButton", "epgbtn_delete", "Delete", 2, 6},
      {"SaveAsButton", "epgbtn_saveas", "Save as"},
    };
    // The genre buttons share one shape, so they are appended from their own table; they come
    // after the buttons listed by hand, in the order of kGenres.
    for (const auto& g : kGenres) b.push_back({g[0], g[1], g[2], 1, 3, 48, 22});
    return b;
  }();
  return kButtons;
}



// Returns the control names, the first column of kGenres, not the picture names that Art and
// Skin::Picture look up.
std::vector<std::string> GenreControls() {
  std::vector<std::string> out;
  for (const auto& g : kGenres) out.push_back(g[0]);
  return out;
}

// Each name listed here has a matching branch in Art. A name added without one would come back as
// a null image whenever the module can't supply it.
std::vector<Picture> Pictures() {
  std::vector<Picture> out;
  for (const auto& b : Buttons()) out.push_back({b.name, false});
  for (const char* n : kBackgrounds) out.push_back({n, true});
  for (const char* n : {kWeekDays, kChannelTableHeader, kPlaylistBasic, kChannelButton, kTableStrips[0], kTableStrips[1]})
    out.push_back({n, false});
  for (const char* n : {kGridBackground, kStripTile}) out.push_back({n, true});
  for (const char* n : kGridButtons) out.push_back({n, false});
  for (const char* n : kStripButtons) out.push_back({n, false});
  for (const auto& b : kReserveButtons) out.push_back({b.name, true});
  return out;
}

namespace {

// The four page kinds tell themselves apart by their band colour: guide, recorded,
// reservations, genres.
const QColor kBands[] = {QColor(30, 2, 104), QColor(60, 70, 60), QColor(90, 40, 40), QColor(40, 40, 110)};

// A picture shading from `top` down to `bottom`.
QImage Gradient(int w, int h, QColor top, QColor bottom) {
  QImage img(w, h, QImage::Format_RGB32);
  QPainter p(&img);
  // Start and end share x = 0, so the colour changes only from top to bottom and each row is
  // uniform.
  QLinearGradient g(0, 0, 0, h);
  g.setColorAt(0, top);
  g.setColorAt(1, bottom);
  p.fillRect(img.rect(), g);
  return img;
}

// The kind indexes kBands directly, so it must be 0 to 3.
QImage Background(int kind) {
  QImage img = Gradient(768, 572, kBands[kind].lighter(150), kBands[kind]);
  QPainter p(&img);
  p.setPen(QColor(220, 220, 240));
  p.drawRoundedRect(QRect(36, 76, 663, 358), 6, 6);
  p.setFont(QFont("DejaVu Sans", 14, QFont::Bold));
  p.drawText(QRect(24, 8, 400, 28), Qt::AlignLeft | Qt::AlignVCenter, "Programme Guide");
  return img;
}

QImage WeekDays() {
  static const char* kNames[] = {"Su", "Mo", "Tu", "We", "Th", "Fr", "Sa"};
  QImage img(kGlyphWidth * 7, kGlyphHeight, QImage::Format_RGB32);
  img.fill(QColor(40, 40, 90));
  QPainter p(&img);
  p.setFont(QFont("DejaVu Sans", 7, QFont::Bold));
  // One cell per day, Sunday first. DayHeader cuts days out by this order, so it must not change
  // on its own.
  for (int i = 0; i < 7; ++i) {
    p.setPen(i == 0 ? QColor(255, 120, 120) : i == 6 ? QColor(140, 170, 255) : QColor(240, 240, 240));
    p.drawText(QRect(kGlyphWidth * i, 0, kGlyphWidth, kGlyphHeight), Qt::AlignCenter, kNames[i]);
  }
  return img;
}

QImage Plain(int w, int h, QColor face, const QString& text) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(face);
  QPainter p(&img);
  p.setPen(Qt::white);
  // The outline of a one-pixel pen reaches one pixel past the given width and height, so both are
  // reduced by one to keep the right and bottom edges inside the picture.
  p.drawRect(0, 0, w - 1, h - 1);
  if (!text.isEmpty()) p.drawText(img.rect(), Qt::AlignCenter, text);
  return img;
}

}  // namespace

// Compares the name with each known group in turn and paints the first match. An unknown name
// gives a null image, which callers can test with isNull().
QImage Art(const std::string& name) {
  for (const auto& b : Buttons())
    if (name == b.name) {
      ks::ButtonArt art;
      art.width = b.width, art.height = b.height, art.columns = b.columns;
      // Whole-number division: 6 frames in 3 columns make 2 per set. The frame count should be a
      // multiple of the columns, and the columns must not be zero.
      art.frames_per_set = b.frames / b.columns;
      art.caption = b.caption;
      return ks::ButtonStrip(art);
    }
  for (int i = 0; i < 4; ++i)
    if (name == kBackgrounds[i]) return Background(i == 3 ? 3 : i);
  if (name == kWeekDays) return WeekDays();
  if (name == kChannelTableHeader) return Plain(657, 30, QColor(40, 40, 90), "");
  if (name == kPlaylistBasic) return Plain(104, 80, QColor(70, 80, 100), "REC");
  if (name == kChannelButton) return Plain(48, 32, QColor(50, 60, 120), "CH");
  for (int k = 0; k < 2; ++k)
    if (name == kTableStrips[k]) {
      // The first column with the hour band, then the even and the odd column's faces.
      QImage img(498, 30, QImage::Format_RGB32);
      QPainter p(&img);
      const QColor base = k ? QColor(60, 40, 100) : QColor(40, 40, 90);
      // The first face is the 30-pixel hour band plus one 156-pixel column, 186 in all; the next
      // two start at 186 and 342 and end at 498. StationHeaderStrip cuts at these same offsets.
      p.fillRect(0, 0, 186, 30, base);
      p.fillRect(186, 0, 156, 30, base.lighter(120));
      p.fillRect(342, 0, 156, 30, base.lighter(140));
      return img;
    }
  if (name == kGridBackground) {
    QImage img = Gradient(800, 600, QColor(36, 72, 120), QColor(16, 32, 60));
    QPainter p(&img);
    p.setPen(QColor(200, 215, 235));
    p.setFont(QFont("DejaVu Sans", 13, QFont::Bold));
    p.drawText(QRect(400, 12, 380, 30), Qt::AlignLeft | Qt::AlignVCenter, "Programme Grid");
    return img;
  }
  if (name == kStripTile) return Gradient(320, 200, QColor(40, 56, 92), QColor(14, 22, 40));
  auto strip = [](int w, int h, int frames, const char* caption) {
    ks::ButtonArt art;
    art.width = w, art.height = h, art.frames_per_set = frames;
    art.caption = caption;
    return ks::ButtonStrip(art);
  };
  static const char* const kGridCaptions[] = {"Reserve", "Record", "View", "Manual", "Watch"};
  // Captions are matched to kGridButtons by index, so a button added there needs a caption at the
  // same place, or this reads past the array.
  for (size_t i = 0; i < std::size(kGridButtons); ++i)
    if (name == kGridButtons[i]) return strip(70, 30, 3, kGridCaptions[i]);
  static const char* const kStripCaptions[] = {"Information", "Record now", "Reserve", "Hide", "Guide"};
  for (size_t i = 0; i < std::size(kStripButtons); ++i)
    if (name == kStripButtons[i]) return strip(200, 30, 2, kStripCaptions[i]);
  for (const auto& b : kReserveButtons)
    if (name == b.name) {
      ks::ButtonArt art;
      art.width = 70, art.height = 24, art.frames_per_set = 3;
      art.caption = b.caption;
      art.face = QColor(0x2A, 0x5C, 0x8E);  // the guide's blue, apart from the plain grey faces
      return ks::ButtonStrip(art);
    }
  return {};
}

// LoadLibrary gives null when the pack can't be loaded; Picture then skips the lookup and has Art
// draw everything.
Skin::Skin() : module_(LoadLibrary(kPackName)) {}
Skin::~Skin() {
  if (module_) FreeLibrary(module_);
}

QImage Skin::Picture(const std::string& name) const {
  if (module_)
    for (const char* type : {RT_BITMAP, RT_JPEG}) {
      // A type that isn't present moves on to the next one, whereas a picture that is found but
      // throws while decoding ends the search and falls through to Art.
      if (!FindResource(module_, name.c_str(), type)) continue;
      try {
        return controls::DecodePicture(controls::ResourceBytes(module_, name, type), name);
      } catch (const std::exception&) {
        break;  // a damaged picture: drawn in its place
      }
    }
  return Art(name);
}

QImage StationHeaderStrip(const Skin& skin, const std::vector<HeaderStation>& stations, int strip, int country,
                          const QFont& font) {
  const int count = static_cast<int>(stations.size());
  // The second strip begins at the fifth station, so with four stations or fewer a request for
  // strip 1 is drawn like the first.
  const bool second = strip == 1 && count > 4;
  const QImage face = skin.Picture(kTableStrips[second ? 1 : 0]);
  const int h = face.isNull() ? 30 : std::min(face.height(), 49);
  // An empty station list still yields one column, 186 pixels wide.
  QImage img(std::max(count, 1) * 156 + 30, h, QImage::Format_RGB32);
  img.fill(QColor(40, 40, 90));
  QPainter p(&img);
  if (!face.isNull()) {
    // Later columns alternate between the two other faces: column 1, at x = 186, is cut from 342,
    // and column 2, at x = 342, from 186.
    p.drawImage(QPoint(0, 0), face, QRect(0, 0, std::min(face.width(), 186), h));
    // A picture too narrow for the column faces keeps the plain fill there.
    if (face.width() >= 498)
      for (int k = 1; k < count; ++k) p.drawImage(QPoint(k * 156 + 30, 0), face, QRect(k % 2 ? 342 : 186, 0, 156, h));
  }
  QFont bold = font;
  bold.setBold(true);
  QFont name_font = bold;
  // QFont reports a pixel size of -1 when the font was set in points, so the name is enlarged by
  // one in whichever unit the font uses.
  if (bold.pixelSize() > 0)
    name_font.setPixelSize(bold.pixelSize() + 1);
  else
    name_font.setPointSizeF(bold.pointSizeF() + 1);
  p.setPen(Qt::white);
  // Here l counts columns from the left edge while i counts stations, so station 4 lands in column
  // 0 on the second strip.
  for (int l = 0, i = second ? 4 : 0; i < count; ++l, ++i) {
    const auto& st = stations[static_cast<size_t>(i)];
    p.setFont(name_font);
    const QString name = QString::fromStdString(st.name);
    const int w = QFontMetrics(name_font).horizontalAdvance(name);
    // The text position is the baseline, hence the added ascent. A name 54 pixels wide in column 0
    // starts at 32 + (154 - 54) / 2 = 82; one wider than 154 spills over both sides.
    p.drawText(l * 156 + 32 + (154 - w) / 2, 7 + QFontMetrics(name_font).ascent(), name);
    p.setFont(bold);
    const QString ch = st.channel > 0 ? "ch " + QString::fromStdString(settings::GetChannelShortName(st.channel, true, country))
                                      : QString("ch x");
    const int cw = QFontMetrics(bold).horizontalAdvance(ch);
    // Centred on a point near the column's right end: in column 0 that is x = 168, so a 20-pixel
    // text starts at 158.
    p.drawText((l + 1) * 156 + 12 - cw / 2, 11 + QFontMetrics(bold).ascent(), ch);
  }
  return img;
}

QImage DayHeader(const Skin& skin, int first_weekday) {
  QImage header = skin.Picture(kChannelTableHeader);
  const QImage glyphs = skin.Picture(kWeekDays);
  QPainter p(&header);
  for (int i = 0; i < 4; ++i) {
    // Weekdays run from 1 for Sunday to 7 for Saturday and wrap round: a first day of 6 gives 6,
    // 7, 1, 2. The first day must be at least 1, since 0 would give a cell left of the picture.
    const int w = (first_weekday - 1 + i) % 7 + 1;
    p.drawImage(QPoint(156 * i + 101, 5), glyphs, QRect(kGlyphWidth * (w - 1), 0, kGlyphWidth, kGlyphHeight));
  }
  return header;
}

}  // namespace vantra::guide::skin

/*
 * Supplies system colours, fonts, dates, locale texts and key input on top of Qt, fontconfig and
 * the C library. A TDateTime is a count of days from 1899-12-30 with the time of day as its
 * fraction; SYSTEMTIME and FILETIME are the steps between it and a calendar date. LocaleFormat
 * sends values through from_datetime and strftime_l to get text, and text through strptime and
 * EncodeDate or EncodeTime to get values. One key table serves both lookup directions, for key
 * events that come in and for keys SendKeyToFocus sends out.
 */
#include "gui/vcl.h"

#include <fontconfig/fontconfig.h>
#include <langinfo.h>
#include <locale.h>

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QKeyEvent>
#include <QPalette>
#include <QSignalBlocker>
#include <cmath>
#include <cstring>
#include <ctime>
#include <utility>

#include "key_codes.h"
#include "win/clock.h"

namespace gui {

// ---- Colours ----

win::Seam<TColor(SystemColor)>& system_colors() {
  static win::Seam<TColor(SystemColor)> s([](SystemColor c) -> TColor {
    const bool have_palette = QApplication::instance() != nullptr;
    const QPalette p = have_palette ? QApplication::palette() : QPalette();
    // Classic values where there is no application (and so no palette) yet.
    switch (c) {
      case SystemColor::BtnFace: return have_palette ? from_qcolor(p.color(QPalette::Button)) : 0xF0F0F0;
      case SystemColor::BtnShadow: return have_palette ? from_qcolor(p.color(QPalette::Dark)) : 0xA0A0A0;
      case SystemColor::BtnHighlight: return have_palette ? from_qcolor(p.color(QPalette::Light)) : 0xFFFFFF;
      case SystemColor::Highlight: return have_palette ? from_qcolor(p.color(QPalette::Highlight)) : 0xD77800;
      case SystemColor::HighlightText: return have_palette ? from_qcolor(p.color(QPalette::HighlightedText)) : 0xFFFFFF;
      case SystemColor::Window: return have_palette ? from_qcolor(p.color(QPalette::Base)) : 0xFFFFFF;
      case SystemColor::WindowText: return have_palette ? from_qcolor(p.color(QPalette::WindowText)) : 0x000000;
    }
    return 0;
  });
  return s;
}

// ---- Fonts ----

namespace {

const char* language_of(BYTE charset) {
  switch (charset) {
    case HANGUL_CHARSET: return "ko";
    case SHIFTJIS_CHARSET: return "ja";
    case GB2312_CHARSET: return "zh-cn";
    case CHINESEBIG5_CHARSET: return "zh-tw";
    default: return nullptr;
  }
}

// The best face for a family name and language; empty when nothing matches. With the lock.
QString match_family(const std::string& name, const char* lang) {
  FcPattern* pattern = FcPatternCreate();
  if (!name.empty()) FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
  if (lang) {
    FcLangSet* langs = FcLangSetCreate();
    FcLangSetAdd(langs, reinterpret_cast<const FcChar8*>(lang));
    FcPatternAddLangSet(pattern, FC_LANG, langs);
    FcLangSetDestroy(langs);
  }
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  // The match is the nearest installed face, not necessarily the named one, which is why the
  // language is checked afterwards.
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  QString family;
  FcChar8* found = nullptr;
  // covers and found point into match and are not freed here; family copies the name before match
  // is destroyed.
  FcLangSet* covers = nullptr;
  // A named face that lacks the script loses to one that has it (Hangul text in "Arial").
  const bool has_lang = !lang || (match && FcPatternGetLangSet(match, FC_LANG, 0, &covers) == FcResultMatch &&
                                  FcLangSetHasLang(covers, reinterpret_cast<const FcChar8*>(lang)) == FcLangEqual);
  // Only FcLangEqual counts: a face listing zh-tw but not zh-cn is refused for GB2312_CHARSET.
  if (match && has_lang && FcPatternGetString(match, FC_FAMILY, 0, &found) == FcResultMatch && found)
    family = QString::fromUtf8(reinterpret_cast<const char*>(found));
  if (match) FcPatternDestroy(match);
  FcPatternDestroy(pattern);
  return family;
}

}  // namespace

// Tries the name with the language, then any face for the language, then the name alone. For
// "Arial" with HANGUL_CHARSET, an Arial without Korean fails the first try and the second looks
// for a Korean face. If all of them fail, the name goes back unchanged for Qt to resolve.
QString font_family(const std::string& name, BYTE charset) {
  static std::mutex m;  // fontconfig's configuration is shared
  std::lock_guard g(m);
  if (!FcInit()) return QString::fromStdString(name);
  const char* lang = language_of(charset);
  QString family = match_family(name, lang);
  if (family.isEmpty() && lang) family = match_family("", lang);
  if (family.isEmpty()) family = match_family(name, nullptr);
  return family.isEmpty() ? QString::fromStdString(name) : family;
}

// The sign of height picks the unit: -16 is 16 pixels, 9 is 9 points, and 0 leaves the default
// size.
QFont make_font(const std::string& name, BYTE charset, int height) {
  QFont f(font_family(name, charset));
  if (height < 0)
    f.setPixelSize(-height);
  else if (height > 0)
    f.setPointSize(height);
  return f;
}

// ---- Date and time ----

namespace {

constexpr int64_t kDaysTo1970 = 25569;  // 1899-12-30 .. 1970-01-01
constexpr double kMsPerDay = 86400000.0;

}  // namespace

// FILETIME counts in units of 100 ns: 86,400 seconds times 10,000,000.
constexpr int64_t kFiletimePerDay = 864000000000LL;

TDateTime EncodeDate(int year, int month, int day) {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(year);
  st.wMonth = static_cast<WORD>(month);
  st.wDay = static_cast<WORD>(day);
  FILETIME ft{};
  if (!win::SystemTimeToFileTime(&st, &ft)) return 0;
  // Both times are midnight, so the division is exact: 1970-01-02 is 1 day after the epoch and
  // gives 25570.
  return static_cast<double>((win::from_filetime(ft) - win::kFiletimeUnixEpoch) / kFiletimePerDay + kDaysTo1970);
}

TDateTime EncodeTime(int hour, int minute, int second, int ms) {
  // 06:00 is 21,600,000 ms out of 86,400,000, which gives 0.25. Ranges are not checked.
  return ((hour * 60.0 + minute) * 60.0 + second) * 1000.0 / kMsPerDay + ms / kMsPerDay;
}

TDateTime to_datetime(const SYSTEMTIME& st) {
  return EncodeDate(st.wYear, st.wMonth, st.wDay) + EncodeTime(st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
}

SYSTEMTIME from_datetime(TDateTime value) {
  // Whole milliseconds from the epoch; the fraction of a negative value still counts forward
  // within its day, as the original reads it.
  const double day = std::floor(value);
  int64_t ms = std::llround((value - day) * kMsPerDay);
  int64_t days = static_cast<int64_t>(day);
  // A negative value takes its day towards zero and its fraction forward: -1.25 is day -1,
  // 1899-12-29, at 06:00. floor() alone would give day -2 at 18:00.
  if (value < 0 && day != value) {
    days = static_cast<int64_t>(std::ceil(value));
    ms = std::llround((days - value) * kMsPerDay);
  }
  // Rounding can reach a full day: 2.9999999999 gives 86,400,000 ms, which becomes day 3 at 00:00.
  if (ms >= 86400000) {
    ms -= 86400000;
    ++days;
  }
  SYSTEMTIME st{};
  const FILETIME ft = win::to_filetime((days - kDaysTo1970) * kFiletimePerDay + ms * 10000 + win::kFiletimeUnixEpoch);
  win::FileTimeToSystemTime(&ft, &st);
  return st;
}

TDateTime Now() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  return to_datetime(st);
}

// wDayOfWeek starts at 0 for Sunday; the result runs from 1 for Sunday to 7 for Saturday, the
// numbering ShortDayName takes.
int DayOfWeek(TDateTime value) { return from_datetime(value).wDayOfWeek + 1; }

// ---- Locale texts ----

namespace {

std::tm tm_of(TDateTime value) {
  const SYSTEMTIME st = from_datetime(value);
  std::tm t{};
  t.tm_year = st.wYear - 1900;
  t.tm_mon = st.wMonth - 1;
  t.tm_mday = st.wDay;
  t.tm_hour = st.wHour;
  t.tm_min = st.wMinute;
  t.tm_sec = st.wSecond;
  t.tm_wday = st.wDayOfWeek;
  t.tm_isdst = -1;
  return t;
}

// Switches the calling thread's locale for a scope (strptime has no _l form).
class ThreadLocale {
 public:
  explicit ThreadLocale(locale_t l) : previous_(uselocale(l)) {}
  ~ThreadLocale() { uselocale(previous_); }

 private:
  locale_t previous_;
};

}  // namespace

LocaleFormat::LocaleFormat(const std::string& name) {
  std::string chosen = name;
  if (chosen.empty()) {
    const char* env = nullptr;
    for (const char* var : {"LC_ALL", "LC_TIME", "LANG"})
      if ((env = std::getenv(var)) && *env) break;
    chosen = env && *env ? env : "C";
  }
  locale_ = newlocale(LC_ALL_MASK, chosen.c_str(), nullptr);
  // A locale name the system does not know falls back to "C".
  if (!locale_) locale_ = newlocale(LC_ALL_MASK, "C", nullptr);
}

LocaleFormat::~LocaleFormat() {
  if (locale_) freelocale(static_cast<locale_t>(locale_));
}

std::string LocaleFormat::format(const char* fmt, TDateTime value) const {
  const std::tm t = tm_of(value);
  char buf[256];
  // strftime_l returns 0 when the text does not fit, so the result is then empty, not cut short.
  const size_t n = strftime_l(buf, sizeof buf, fmt, &t, static_cast<locale_t>(locale_));
  return std::string(buf, n);
}

std::string LocaleFormat::ShortDate(TDateTime value) const { return format("%x", value); }
std::string LocaleFormat::LongTime(TDateTime value) const { return format("%X", value); }
std::string LocaleFormat::DateTime(TDateTime value) const { return format("%x %X", value); }
std::string LocaleFormat::TimeAMString() const { return nl_langinfo_l(AM_STR, static_cast<locale_t>(locale_)); }
std::string LocaleFormat::TimePMString() const { return nl_langinfo_l(PM_STR, static_cast<locale_t>(locale_)); }

std::string LocaleFormat::ShortDayName(int day_of_week) const {
  if (day_of_week < 1 || day_of_week > 7) return {};
  return nl_langinfo_l(static_cast<nl_item>(ABDAY_1 + day_of_week - 1), static_cast<locale_t>(locale_));
}

std::optional<TDateTime> LocaleFormat::parse(const char* fmt, const std::string& text, bool date, bool time) const {
  ThreadLocale scope(static_cast<locale_t>(locale_));
  std::tm t{};
  // strptime leaves alone the fields its format does not name; without this 1 a bare time would
  // keep day 0 and fail the range check below.
  t.tm_mday = 1;
  t.tm_year = 70;
  const char* end = strptime(text.c_str(), fmt, &t);
  if (!end) return std::nullopt;
  while (*end == ' ') ++end;
  if (*end) return std::nullopt;
  // Second 60, a leap second, passes here and is later counted as 59; 61 is refused.
  if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour < 0 || t.tm_hour > 23 ||
      t.tm_min < 0 || t.tm_min > 59 || t.tm_sec < 0 || t.tm_sec > 60)
    return std::nullopt;
  TDateTime v = 0;
  if (date) v += EncodeDate(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  if (time) v += EncodeTime(t.tm_hour, t.tm_min, std::min(t.tm_sec, 59));
  return v;
}

// A date alone lands on midnight, and a time alone has day 0, so only its fraction counts.
std::optional<TDateTime> LocaleFormat::ParseDate(const std::string& text) const { return parse("%x", text, true, false); }
std::optional<TDateTime> LocaleFormat::ParseTime(const std::string& text) const { return parse("%X", text, false, true); }
std::optional<TDateTime> LocaleFormat::ParseDateTime(const std::string& text) const {
  return parse("%x %X", text, true, true);
}

// ---- Index changes ----

void SetComboItemIndex(QComboBox* combo, int index) {
  // Keeps currentIndexChanged from firing, so a change made by code runs no handler.
  const QSignalBlocker quiet(combo);
  combo->setCurrentIndex(index);
}

void SetRadioItemIndex(QButtonGroup* group, int index) {
  QAbstractButton* b = group->button(index);
  if (!b) {
    // No button: nothing is checked and nothing fires.
    if (QAbstractButton* checked = group->checkedButton()) {
      // An exclusive group refuses to uncheck its checked button, so the rule is lifted for a
      // moment.
      const bool exclusive = group->exclusive();
      group->setExclusive(false);
      checked->setChecked(false);
      group->setExclusive(exclusive);
    }
    return;
  }
  b->setChecked(true);
  // setChecked does not emit idClicked, so it is sent by hand, also when the button was already
  // checked.
  emit group->idClicked(index);
}

// ---- Keys ----

namespace {

struct KeyPair {
  WORD vk;
  int qt;
};
// Lookups take the first hit, so order matters: Qt::Key_Minus appears twice and comes back as
// VK_SUBTRACT, not VK_OEM_MINUS.
constexpr KeyPair kKeys[] = {
    {VK_BACK, Qt::Key_Backspace}, {VK_TAB, Qt::Key_Tab},           {VK_RETURN, Qt::Key_Return},
    {VK_SHIFT, Qt::Key_Shift},    {VK_CONTROL, Qt::Key_Control},   {VK_MENU, Qt::Key_Alt},
    {VK_PAUSE, Qt::Key_Pause},    {VK_ESCAPE, Qt::Key_Escape},     {VK_SPACE, Qt::Key_Space},
    {VK_PRIOR, Qt::Key_PageUp},   {VK_NEXT, Qt::Key_PageDown},     {VK_END, Qt::Key_End},
    {VK_HOME, Qt::Key_Home},      {VK_LEFT, Qt::Key_Left},         {VK_UP, Qt::Key_Up},
    {VK_RIGHT, Qt::Key_Right},    {VK_DOWN, Qt::Key_Down},         {VK_INSERT, Qt::Key_Insert},
    {VK_DELETE, Qt::Key_Delete},  {VK_MULTIPLY, Qt::Key_Asterisk}, {VK_ADD, Qt::Key_Plus},
    {VK_SUBTRACT, Qt::Key_Minus}, {VK_DECIMAL, Qt::Key_Period},    {VK_DIVIDE, Qt::Key_Slash},
    {VK_OEM_PLUS, Qt::Key_Equal}, {VK_OEM_MINUS, Qt::Key_Minus},   {VK_VOLUME_MUTE, Qt::Key_VolumeMute},
    {VK_VOLUME_DOWN, Qt::Key_VolumeDown}, {VK_VOLUME_UP, Qt::Key_VolumeUp},
};

}  // namespace

int qt_key_of(WORD vk) {
  if ((vk >= '0' && vk <= '9') || (vk >= 'A' && vk <= 'Z')) return vk;  // Qt uses the same codes
  if (vk >= VK_NUMPAD0 && vk <= VK_NUMPAD0 + 9) return Qt::Key_0 + (vk - VK_NUMPAD0);
  if (vk >= VK_F1 && vk <= VK_F24) return Qt::Key_F1 + (vk - VK_F1);
  for (const KeyPair& k : kKeys)
    if (k.vk == vk) return k.qt;
  return 0;
}

WORD virtual_key_of(const QKeyEvent& e) {
  const int key = e.key();
  if ((key >= '0' && key <= '9') || (key >= 'A' && key <= 'Z')) {
    // Only the keypad modifier tells the two sets of digits apart: 5 gives 0x65 with it and 0x35
    // without.
    if ((e.modifiers() & Qt::KeypadModifier) && key <= '9') return static_cast<WORD>(VK_NUMPAD0 + (key - '0'));
    return static_cast<WORD>(key);
  }
  if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return static_cast<WORD>(VK_F1 + (key - Qt::Key_F1));
  // Qt has separate codes for the keypad's Enter and for Return; both map to the one virtual key.
  if (key == Qt::Key_Enter) return VK_RETURN;
  for (const KeyPair& k : kKeys)
    if (k.qt == key) return k.vk;
  return 0;
}

// Sends to the focused widget or, without one, to the active window, and returns once both events
// have been delivered. They pass the application-wide filters, so a form's key preview sees them.
// True means sent, not that anything used the key.
bool SendKeyToFocus(WORD virtual_key, Qt::KeyboardModifiers modifiers) {
  QWidget* target = QApplication::focusWidget();
  if (!target) target = QApplication::activeWindow();
  const int key = qt_key_of(virtual_key);
  if (!target || !key) return false;
  QString text;
  // Combinations with Ctrl or Alt carry no text. The A key alone gives "a", with Shift "A".
  if (!(modifiers & (Qt::ControlModifier | Qt::AltModifier)) && key >= 0x20 && key < 0x7F)
    text = (modifiers & Qt::ShiftModifier) ? QString(QChar(key)) : QString(QChar(key)).toLower();
  QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
  QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
  QApplication::sendEvent(target, &press);
  QApplication::sendEvent(target, &release);
  return true;
}

}  // namespace gui

// What the forms expect of their original toolkit's helpers: 0x00BBGGRR colours, system
// colours through a seam, fonts by name and character set (through fontconfig), date-time
// values as days since 1899-12-30, the locale's short date, long time, AM/PM and weekday
// names with a parser that reads back what the formatter wrote, and the rule for which
// index changes fire events.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>

#include "win/seams.h"
#include "win/types.h"

class QButtonGroup;
class QComboBox;

class QKeyEvent;

namespace gui {

// ---- Colours ----
using TColor = uint32_t;  // 0x00BBGGRR
inline QColor to_qcolor(TColor c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }
inline TColor from_qcolor(const QColor& c) {
  return static_cast<TColor>(c.red()) | (static_cast<TColor>(c.green()) << 8) | (static_cast<TColor>(c.blue()) << 16);
}

enum class SystemColor { BtnFace, BtnShadow, BtnHighlight, Highlight, HighlightText, Window, WindowText };
// The desktop's colours (the application palette by default, classic values without one).
win::Seam<TColor(SystemColor)>& system_colors();
inline TColor system_color(SystemColor c) { return system_colors()(c); }

// ---- Fonts ----
constexpr BYTE ANSI_CHARSET = 0;
constexpr BYTE DEFAULT_CHARSET = 1;
constexpr BYTE SHIFTJIS_CHARSET = 128;
constexpr BYTE HANGUL_CHARSET = 129;
constexpr BYTE GB2312_CHARSET = 134;
constexpr BYTE CHINESEBIG5_CHARSET = 136;

// The installed family fontconfig picks for a face name and character set: a metric-
// compatible face for a missing one ("Arial" -> "Liberation Sans"), a face covering the
// character set's script (Hangul -> a Korean face).
QString font_family(const std::string& name, BYTE charset = DEFAULT_CHARSET);
// A font of that family; `height` in points (negative: pixels, as the original's Height).
QFont make_font(const std::string& name, BYTE charset, int height);

// ---- Date and time ----
// Days since 1899-12-30 00:00, the fraction being the time of day.
using TDateTime = double;
TDateTime to_datetime(const SYSTEMTIME& st);
SYSTEMTIME from_datetime(TDateTime value);  // rounded to the millisecond
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int ms = 0);
TDateTime Now();  // local time, from the platform clock
int DayOfWeek(TDateTime value);  // 1 = Sunday .. 7 = Saturday

// The locale's texts (glibc LC_TIME of `locale_name`, or of the environment when empty):
// short date, long time, AM/PM, short weekday names; parsers read back what the
// formatters wrote.
class LocaleFormat {
 public:
  explicit LocaleFormat(const std::string& locale_name = "");
  ~LocaleFormat();
  LocaleFormat(const LocaleFormat&) = delete;
  LocaleFormat& operator=(const LocaleFormat&) = delete;
  bool valid() const { return locale_ != nullptr; }

  std::string ShortDate(TDateTime value) const;
  std::string LongTime(TDateTime value) const;
  std::string DateTime(TDateTime value) const;  // short date, a space, long time
  std::string TimeAMString() const;
  std::string TimePMString() const;
  std::string ShortDayName(int day_of_week) const;  // 1 = Sunday .. 7 = Saturday
  std::optional<TDateTime> ParseDate(const std::string& text) const;
  std::optional<TDateTime> ParseTime(const std::string& text) const;
  std::optional<TDateTime> ParseDateTime(const std::string& text) const;

 private:
  std::string format(const char* fmt, TDateTime value) const;
  std::optional<TDateTime> parse(const char* fmt, const std::string& text, bool date, bool time) const;
  void* locale_ = nullptr;  // locale_t
};

// ---- Index changes ----
// Setting a combo box's ItemIndex fires no OnChange (currentIndexChanged stays quiet).
void SetComboItemIndex(QComboBox* combo, int index);
// Setting a radio group's ItemIndex fires its OnClick (the group's idClicked), when the
// index names a button.
void SetRadioItemIndex(QButtonGroup* group, int index);

// ---- Keys ----
// Synthesises a key press and release (a virtual-key code, 'A'..'Z', '0'..'9', VK_*) with
// modifiers into the program's own focused widget; false when no widget has the focus.
bool SendKeyToFocus(WORD virtual_key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
// The virtual-key code of a key event (0 when it has none).
WORD virtual_key_of(const QKeyEvent& e);

}  // namespace gui

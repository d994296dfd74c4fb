/*
 * Splits guide answers into fields at "/" and checks them, and builds the request URLs. The body
 * parsers share FieldReader, whose position moves only when a field is accepted. The block and
 * marks parsers fill a local result and move it out at the end, so a refused body leaves the
 * output empty; the day list instead keeps what it read before the first bad pair.
 * MakeSingleGuideText writes the format ParseDayBlock reads.
 */
#include "web/parsers.h"

#include <charconv>

#include "schedule/datetime.h"

namespace vantra::guide::web {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Callers check the characters first; the longest input is the six-digit marks count, so the int
// cannot overflow.
int Digits(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

bool IsDateCode(std::string_view s) {
  return s.size() == 8 && AllDigits(s) &&
         schedule::EncodeDate(Digits(s.substr(0, 4)), Digits(s.substr(4, 2)), Digits(s.substr(6, 2))).has_value();
}

ParseError Fail(std::string reason) { return ParseError{std::move(reason)}; }

// Works on bytes, so a space becomes "%20" and a non-ASCII character one escape per UTF-8 byte.
// The unsigned type keeps the table index in range for bytes from 0x80 up.
std::string PercentEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string Host(std::string_view host) {
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  return std::string(host);
}

}  // namespace

bool IsGuideResponseOk(std::string_view text) {
  if (text.empty() || text == "0/") return false;
  // The whole word must lie in those 40 characters: it is still found at offset 35 but not at 36.
  return text.substr(0, 40).find("Error") == std::string_view::npos;
}

bool FieldReader::Next(std::string& field, size_t max_bytes) {
  const size_t slash = rest_.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view f = Trim(rest_.substr(0, slash));
  // The limit is applied after trimming, and a refused field leaves both field and rest_
  // unchanged.
  if (f.size() > max_bytes) return false;
  field.assign(f);
  rest_.remove_prefix(slash + 1);
  return true;
}

void FieldReader::SkipSlash() {
  if (!rest_.empty() && rest_.front() == '/') rest_.remove_prefix(1);
}

ParseError ParseDayHeader(std::string_view text, DayHeader& out) {
  // "202403150423/" reads as date 20240315, count 42 and version 3.
  if (text.size() < 13 || text[12] != '/') return Fail("day block header is not 12 characters and \"/\"");
  if (!IsDateCode(text.substr(0, 8))) return Fail("day block header date is not a date");
  if (!AllDigits(text.substr(8, 4))) return Fail("day block header count or version is not numeric");
  out.date.assign(text.substr(0, 8));
  out.count = Digits(text.substr(8, 3));
  out.version = Digits(text.substr(11, 1));
  return {};
}

ParseError ParseDayBlock(std::string_view text, DayBlock& out) {
  out = {};
  DayBlock b;
  if (auto e = ParseDayHeader(text, b.header)) return e;
  FieldReader r(text.substr(13));
  for (int i = 0; i < b.header.count; ++i) {
    DayRecord d;
    std::string ignored, over, rec, alarm;
    const std::string where = "programme " + std::to_string(i + 1) + " of " + std::to_string(b.header.count);
    if (!r.Next(d.server_code) || !r.Next(ignored) || !r.Next(over) || !r.Next(rec) || !r.Next(alarm) ||
        !r.Next(d.title) || !r.Next(d.director) || !r.Next(d.cast1) || !r.Next(d.cast2) || !r.Next(d.cast3) ||
        !r.Next(d.genre) || !r.Next(d.url) || !r.Next(d.synopsis))
      return Fail(where + ": body ends early or a field is too long");
    if (d.server_code.empty()) return Fail(where + ": no code");
    // Any value but "0", an empty field included, sets the flag.
    d.over_time = over != "0";
    d.record = rec != "0";
    d.alarm = alarm != "0";
    // Continuation fields belong to the synopsis until the one-character EC link.
    for (;;) {
      // A "/" inside the synopsis splits it, and the parts are joined without it: "abc/def/0/"
      // gives "abcdef" and EC link "0". The first one-character field after the synopsis ends the
      // record.
      std::string more;
      if (!r.Next(more)) return Fail(where + ": no EC link");
      if (more.size() == 1) {
        d.ec_link = std::move(more);
        break;
      }
      if (d.synopsis.size() + more.size() > kMaxSynopsisBytes) return Fail(where + ": synopsis too long");
      d.synopsis += more;
    }
    b.records.push_back(std::move(d));
  }
  out = std::move(b);
  return {};
}

ParseError ParseMarksList(std::string_view text, std::vector<MarkPair>& out) {
  out.clear();
  FieldReader r(text);
  std::string f;
  if (!r.Next(f, 16) || !AllDigits(f) || f.size() > 6) return Fail("marks list count is not a number");
  const size_t n = static_cast<size_t>(Digits(f));
  // Checked before the loop, so the count cannot drive more than kMaxMarks rounds; 0 gives an
  // empty list and no error.
  if (n > kMaxMarks) return Fail("marks list count above " + std::to_string(kMaxMarks));
  std::vector<MarkPair> pairs;
  for (size_t i = 0; i < n; ++i) {
    MarkPair p;
    std::string attr;
    if (!r.Next(p.server_code, 64) || !r.Next(attr, 16)) return Fail("marks list ends before pair " + std::to_string(i + 1));
    if (p.server_code.empty()) return Fail("marks list pair " + std::to_string(i + 1) + " has no code");
    const auto res = std::from_chars(attr.data(), attr.data() + attr.size(), p.attribute);
    // from_chars stops at the first character that does not fit, so "12x" is caught by the pointer
    // and a value beyond int32_t by the error code.
    if (attr.empty() || res.ec != std::errc() || res.ptr != attr.data() + attr.size())
      return Fail("marks list pair " + std::to_string(i + 1) + " attribute is not a number");
    pairs.push_back(std::move(p));
  }
  out = std::move(pairs);
  return {};
}

std::vector<DayListEntry> ParseDayList(std::string_view text) {
  std::vector<DayListEntry> list;
  FieldReader r(text);
  r.SkipSlash();
  while (list.size() < kMaxDayListEntries) {
    std::string date, version;
    if (!r.Next(date, 16) || !IsDateCode(date)) break;
    // "/20240315/3/20240316/x/" yields one entry: the second date is dropped with its version.
    if (!r.Next(version, 16) || version.empty() || version.size() > 2 || !AllDigits(version)) break;
    list.push_back({date, Digits(version), true});
  }
  return list;
}

// The header gets count 001 and version 1. Of the eight slashes after the title, the first ends it
// and seven leave director, three casts, genre, URL and synopsis empty. The day code must be 8
// digits, and a "/" in code or title would shift the fields.
std::string MakeSingleGuideText(std::string_view code, std::string_view title, std::string_view day_code) {
  std::string s(day_code);
  s += "0011/";
  s += code;
  s += "/0/0/0/0/";
  s += title;
  s += "////////0/";
  return s;
}

// Encoding keeps a "&" or "#" in the serial number from ending the id parameter early.
std::string MakeGuideDayUrl(std::string_view host, std::string_view day_code, std::string_view serial) {
  return Host(host) + "/update2/default.asp?date=" + PercentEncode(day_code) + "&version=0&id=" + PercentEncode(serial);
}

std::string MakePrerecordUrl(std::string_view host, std::string_view serial) {
  return Host(host) + "/update/prerecord.asp?hwserial=" + PercentEncode(serial);
}

std::string MakeProgramInformationUrl(std::string_view host, std::string_view day_code) {
  return Host(host) + "/update/programInformation.asp?date=" + PercentEncode(day_code);
}

}  // namespace vantra::guide::web

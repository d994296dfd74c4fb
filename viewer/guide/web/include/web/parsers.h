// The web guide's answers, read as outside input: day blocks of programmes, marks lists and
// day lists. Bodies are parsed by the fields present: a header count never makes rows, a body
// that ends early or carries a malformed field is refused whole with a reason, and every
// count and field is bounded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantra::guide::web {

inline constexpr size_t kMaxBodyBytes = 8 * 1024 * 1024;  // the client's default body cap
inline constexpr size_t kMaxFieldBytes = 4096;           // one field of a day block
inline constexpr size_t kMaxSynopsisBytes = 65536;       // a synopsis with its continuations
inline constexpr size_t kMaxMarks = 10000;
inline constexpr size_t kMaxDayListEntries = 28;

// Not empty, not exactly "0/", and no "Error" in the first 40 characters.
bool IsGuideResponseOk(std::string_view text);

// Reads "/"-separated fields: a field is the text up to the next "/", trimmed of blanks; a
// field with no "/" after it is missing and nothing is consumed.
class FieldReader {
 public:
  explicit FieldReader(std::string_view text) : rest_(text) {}
  bool Next(std::string& field, size_t max_bytes = kMaxFieldBytes);
  // Skips one leading "/" when there is one.
  void SkipSlash();
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

struct DayHeader {
  std::string date;  // "yyyymmdd", a real date
  int count = 0;     // 0..999
  int version = 0;   // 0..9
};

struct DayRecord {
  std::string server_code;
  bool over_time = false, record = false, alarm = false;
  std::string title, director, cast1, cast2, cast3, genre, url, synopsis;
  std::string ec_link;  // one character
};

struct DayBlock {
  DayHeader header;
  std::vector<DayRecord> records;
};

struct ParseError {
  std::string reason;  // empty when the parse succeeded
  explicit operator bool() const { return !reason.empty(); }
};

ParseError ParseDayHeader(std::string_view text, DayHeader& out);
// Exactly header.count complete records, else an error and no records.
ParseError ParseDayBlock(std::string_view text, DayBlock& out);

struct MarkPair {
  std::string server_code;
  int32_t attribute = 0;
};
// A count, then that many code/attribute pairs; fewer pairs, a count above kMaxMarks or a
// non-numeric attribute refuse the whole list.
ParseError ParseMarksList(std::string_view text, std::vector<MarkPair>& out);

struct DayListEntry {
  std::string date;  // "yyyymmdd"
  int version = 0;
  bool valid = true;
};
// Up to 28 date/version pairs; reading stops at the first pair that does not fit (a date not
// of 8 digits, a version not of one or two digits), keeping those before it.
std::vector<DayListEntry> ParseDayList(std::string_view text);

// A block of one programme for the mark paths: empty director, cast, genre, URL and synopsis,
// EC link "0".
std::string MakeSingleGuideText(std::string_view code, std::string_view title, std::string_view day_code);

// The three request paths under the host; the serial number and date are percent-encoded.
std::string MakeGuideDayUrl(std::string_view host, std::string_view day_code, std::string_view serial);
std::string MakePrerecordUrl(std::string_view host, std::string_view serial);
std::string MakeProgramInformationUrl(std::string_view host, std::string_view day_code);

}  // namespace vantra::guide::web

/*
 * Turns registry trees into REGEDIT4 text and back. Export walks a key depth first inside one read
 * transaction and picks a quoted, dword or hex form for each value. Import first parses the whole
 * text into sections in memory, checks each against the target key, and then writes them all in
 * one write transaction. The writer and the parser mirror each other's escapes and hex type
 * numbers, so a change to one side needs its match in the other. Store failures arrive as DbError
 * and leave as Windows error codes.
 */
#include "registry/regfile.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "store.h"

namespace vantra::registry {
namespace {

using detail::DbError;
using detail::Root;
using detail::Txn;
using detail::Value;

// Files larger than this are not settings backups.
constexpr size_t kMaxFileSize = 64u << 20;

// The parser splits at \n and trims a trailing \r, so it reads files with either line ending.
constexpr const char* kEol = "\r\n";

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + '"';
}

// Bytes as "XX,XX,...": after byte 25, 50, 75... the line continues on the next one.
void put_hex(std::string& out, const std::vector<uint8_t>& data) {
  static const char* digits = "0123456789ABCDEF";
  for (size_t i = 0; i < data.size(); ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
    if (i + 1 < data.size()) {
      out += ',';
      if (i > 0 && i % 25 == 0) {
        out += '\\';
        out += kEol;
      }
    }
  }
}

// The last byte is left out because string data ends in a zero, which would otherwise count as a
// control character. Data of one byte or none gives false.
bool has_control(const std::vector<uint8_t>& data) {
  for (size_t i = 0; i + 1 < data.size(); ++i)
    if (data[i] < 0x20) return true;
  return false;
}

void put_value(std::string& out, const Value& v) {
  // Only an empty name becomes a bare @; a value really named "@" is written in quotes, so the two
  // stay distinct.
  out += v.name.empty() ? std::string("@") : quote(v.name);
  out += '=';
  char buf[32];
  // A line break inside quotes would split the line on import, so a string with control characters
  // takes the hex(1): form below.
  if ((v.type == REG_SZ) && !has_control(v.data)) {
    std::string_view text(reinterpret_cast<const char*>(v.data.data()), v.data.empty() ? 0 : v.data.size() - 1);
    out += quote(text);
  } else if (v.type == REG_DWORD && v.data.size() == 4) {
    // The bytes are little-endian: 0A 00 00 00 becomes dword:0000000A. Widening to uint32_t first
    // keeps the shift by 24 out of an int's sign bit.
    uint32_t d = v.data[0] | (uint32_t{v.data[1]} << 8) | (uint32_t{v.data[2]} << 16) | (uint32_t{v.data[3]} << 24);
    std::snprintf(buf, sizeof buf, "dword:%08X", d);
    out += buf;
  } else {
    if (v.type == REG_BINARY) {
      out += "hex:";
    } else {
      // The type is printed in hex, as parse_data reads it back: type 2 gives hex(2): and type 10
      // gives hex(a):.
      std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
      out += buf;
    }
    put_hex(out, v.data);
  }
  out += kEol;
}

void put_key(Txn& tx, std::string& out, const std::string& header, int64_t id) {
  out += kEol;
  out += '[' + header + ']' + kEol;
  // values() and sub_keys() return complete lists, so their cached statements are already reset
  // when the recursion runs the same queries for a child.
  for (const auto& v : tx.values(id)) put_value(out, v);
  for (const auto& sub : tx.sub_keys(id)) {
    const std::string one[] = {sub};
    if (auto child = tx.find(id, one)) put_key(tx, out, header + '\\' + sub, *child);
  }
}

// ---- parsing ----

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 1 to 8 hex digits, the whole of `s`.
bool parse_hex32(std::string_view s, uint32_t& v) {
  if (s.empty() || s.size() > 8) return false;
  v = 0;
  for (char c : s) {
    int h = hexval(c);
    if (h < 0) return false;
    // Eight digits of four bits fill v exactly, so the size check above is what keeps digits from
    // being shifted out.
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  return true;
}

// Blank input is valid and gives no bytes, as in "hex:" with nothing after it. An empty item is an
// error, so "01,,02" and "01," both fail.
bool parse_bytes(std::string_view s, std::vector<uint8_t>& out) {
  s = trim(s);
  if (s.empty()) return true;
  for (;;) {
    size_t comma = s.find(',');
    std::string_view tok = trim(s.substr(0, comma));
    uint32_t b;
    if (tok.size() > 2 || !parse_hex32(tok, b)) return false;
    out.push_back(static_cast<uint8_t>(b));
    if (comma == std::string_view::npos) return true;
    s.remove_prefix(comma + 1);
  }
}

// "name" with \\ and \" escapes; the name ends at a quote followed by "=". A quote not
// followed by "=" is taken as part of the name (files written without escaping quotes).
bool parse_name(std::string_view line, size_t& pos, std::string& name, std::string& err) {
  // The caller has made sure that the line starts with a quote or @, so line[0] exists. For @ the
  // name stays empty, and the caller checks for the =.
  if (line[0] == '@') {
    pos = 1;
    return true;
  }
  for (size_t i = 1; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\') {
      if (i + 1 >= line.size() || (line[i + 1] != '\\' && line[i + 1] != '"')) {
        err = "bad escape in value name";
        return false;
      }
      name += line[++i];
    } else if (c == '"') {
      // In "a"b"="x" the quote after a is followed by b and joins the name; the one after b is
      // followed by =, so the name is a"b and pos lands on the =.
      std::string_view rest = trim(line.substr(i + 1));
      if (!rest.empty() && rest.front() == '=') {
        pos = i + 1;
        return true;
      }
      name += c;
    } else {
      name += c;
    }
  }
  err = "unterminated value name";
  return false;
}

bool parse_data(std::string_view d, RegFileValue& v, std::string& err) {
  if (!d.empty() && d.front() == '"') {
    // The size check stops a lone quote from serving as both the opening and the closing one.
    if (d.size() < 2 || d.back() != '"') {
      err = "unterminated string";
      return false;
    }
    std::string_view inner = d.substr(1, d.size() - 2);
    for (size_t i = 0; i < inner.size(); ++i) {
      char c = inner[i];
      if (c == '\\') {
        if (i + 1 >= inner.size() || (inner[i + 1] != '\\' && inner[i + 1] != '"')) {
          err = "bad escape in string";
          return false;
        }
        c = inner[++i];
      }
      v.data.push_back(static_cast<uint8_t>(c));
    }
    v.data.push_back(0);
    v.type = REG_SZ;
    return true;
  }
  if (d.starts_with("dword:")) {
    uint32_t x;
    if (!parse_hex32(trim(d.substr(6)), x)) {
      err = "bad dword";
      return false;
    }
    v.type = REG_DWORD;
    v.data = {uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)};
    return true;
  }
  if (d.starts_with("hex:")) {
    v.type = REG_BINARY;
    d.remove_prefix(4);
  } else if (d.starts_with("hex(")) {
    // For hex(7):41,00,00 close is 5, so the type is the "7" at index 4 and the bytes start at
    // index 7. Empty parentheses fail in parse_hex32.
    size_t close = d.find("):");
    if (close == std::string_view::npos || !parse_hex32(d.substr(4, close - 4), v.type)) {
      err = "bad hex type";
      return false;
    }
    d.remove_prefix(close + 2);
  } else {
    err = "unknown data form";
    return false;
  }
  std::vector<uint8_t> raw;
  if (!parse_bytes(d, raw)) {
    err = "bad hex bytes";
    return false;
  }
  // Brings the bytes into the form the store keeps: hex(1):41,00,42 is cut at the first zero to 41
  // 00, and hex(4): must have exactly four bytes.
  if (!detail::normalise_data(v.type, raw, v.data)) {
    err = "data does not fit its type";
    return false;
  }
  return true;
}

// Compares whole path components without regard to ASCII case, so Software\App covers
// software\app\Sub but not Software\App2. An empty base accepts every section with the same root.
bool under(const RegFileSection& s, HKEY root, const std::vector<std::string>& base) {
  if (s.root != root || s.path.size() < base.size()) return false;
  for (size_t i = 0; i < base.size(); ++i)
    if (!detail::iequals(s.path[i], base[i])) return false;
  return true;
}

// Sets rc on every path, which the caller relies on. The size is checked before reading, so an
// oversized file is never loaded into memory.
std::string read_text(const std::filesystem::path& file, LONG& rc) {
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  if (ec) {
    rc = ERROR_FILE_NOT_FOUND;
    return {};
  }
  if (size > kMaxFileSize) {
    rc = ERROR_INVALID_DATA;
    return {};
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    rc = ERROR_ACCESS_DENIED;
    return {};
  }
  rc = ERROR_SUCCESS;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

LONG ExportRegText(HKEY root, std::string_view path, std::string& out) {
  Root r;
  if (!detail::predefined_root(root, r)) return ERROR_INVALID_HANDLE;
  std::vector<std::string> parts;
  if (!detail::split_path(path, parts)) return ERROR_INVALID_PARAMETER;
  try {
    // One read transaction gives the whole tree as of a single moment. It is never committed; the
    // destructor ends it with a rollback, which loses nothing.
    Txn tx(false);
    auto ids = detail::physical(tx, r, parts);
    if (ids.empty()) return ERROR_FILE_NOT_FOUND;
    // HKEY_CLASSES_ROOT exports the first tree that has the key: the user's, else the machine's.
    std::string header = root_name(root);
    for (const auto& p : parts) header += '\\' + p;
    out = "REGEDIT4";
    out += kEol;
    put_key(tx, out, header, ids.front());
  } catch (const DbError&) {
    return ERROR_CANTREAD;
  }
  return ERROR_SUCCESS;
}

LONG ExportRegFile(HKEY root, std::string_view path, const std::filesystem::path& file) {
  std::string text;
  LONG rc = ExportRegText(root, path, text);
  // The text is complete before the file is opened, so a failed export does not truncate an
  // existing file.
  if (rc != ERROR_SUCCESS) return rc;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so a late write error shows in the stream state tested next. A
  // failed open ends there too.
  out.close();
  return out ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

// On failure out is empty, never partly filled, and the error gives the line where the entry
// starts, even if the fault lies in a continuation line. A key listed twice gives two sections,
// kept in file order.
bool ParseRegText(std::string_view text, std::vector<RegFileSection>& out, std::string* error) {
  out.clear();
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  size_t pos = 0, line_no = 0;
  bool header = false;
  std::string err;
  auto next_line = [&](std::string_view& line) {
    if (pos >= text.size()) return false;
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    line = text.substr(pos, nl - pos);
    // After a last line without \n this is one past the end, which the >= test above takes as
    // finished.
    pos = nl + 1;
    ++line_no;
    return true;
  };
  auto failed = [&](size_t n, const std::string& what) {
    if (error) *error = "line " + std::to_string(n) + ": " + what;
    out.clear();
    return false;
  };

  std::string_view raw;
  while (next_line(raw)) {
    std::string_view line = trim(raw);
    const size_t first = line_no;
    if (line.empty() || line.front() == ';') continue;
    if (!header) {
      if (line != "REGEDIT4") return failed(first, "not a REGEDIT4 file");
      header = true;
      continue;
    }
    if (line.front() == '[') {
      // The minimum of three characters rejects [] and so keeps full non-empty for the front()
      // call below.
      if (line.back() != ']' || line.size() < 3) return failed(first, "bad key line");
      std::string_view full = line.substr(1, line.size() - 2);
      if (full.front() == '-') return failed(first, "key deletion is not supported");
      size_t slash = full.find('\\');
      RegFileSection s;
      s.root = root_from_name(full.substr(0, slash));
      if (!s.root) return failed(first, "unknown root key");
      if (slash != std::string_view::npos && !detail::split_path(full.substr(slash + 1), s.path))
        return failed(first, "key name too long");
      out.push_back(std::move(s));
      continue;
    }
    if (line.front() != '"' && line.front() != '@') return failed(first, "unexpected text");
    if (out.empty()) return failed(first, "value before any key");
    // Gather continuation lines.
    std::string logical(line);
    while (!logical.empty() && logical.back() == '\\') {
      logical.pop_back();
      std::string_view more;
      if (!next_line(more)) return failed(first, "continuation past the end");
      logical += trim(more);
    }
    RegFileValue v;
    size_t at = 0;
    if (!parse_name(logical, at, v.name, err)) return failed(first, err);
    if (v.name.size() > REG_MAX_VALUE_NAME) return failed(first, "value name too long");
    std::string_view rest = trim(std::string_view(logical).substr(at));
    // Needed mainly for @, since parse_name accepts a quoted name only when an = follows.
    if (rest.empty() || rest.front() != '=') return failed(first, "missing =");
    rest.remove_prefix(1);
    rest = trim(rest);
    if (rest == "-") return failed(first, "value deletion is not supported");
    if (!parse_data(rest, v, err)) return failed(first, err);
    out.back().values.push_back(std::move(v));
  }
  // Reached without a header when the text holds nothing but blank lines and ; comments.
  if (!header) return failed(line_no, "not a REGEDIT4 file");
  return true;
}

LONG ImportRegText(std::string_view text, HKEY root, std::string_view path, std::string* error) {
  Root r;
  if (!detail::predefined_root(root, r)) return ERROR_INVALID_HANDLE;
  std::vector<std::string> base;
  if (!detail::split_path(path, base)) return ERROR_INVALID_PARAMETER;
  std::vector<RegFileSection> sections;
  if (!ParseRegText(text, sections, error)) return ERROR_INVALID_DATA;
  // Every section is checked before the transaction opens, so one key outside the base rejects the
  // import with nothing written.
  for (const auto& s : sections) {
    if (!under(s, root, base)) {
      if (error) {
        *error = "key outside " + root_name(root);
        for (const auto& p : base) *error += '\\' + p;
        *error += ": " + root_name(s.root);
        for (const auto& p : s.path) *error += '\\' + p;
      }
      return ERROR_ACCESS_DENIED;
    }
  }
  try {
    Txn tx(true);
    // Import merges: missing keys are created, even those without values, listed values are
    // overwritten and others stay. For a value given twice, the later one wins. under() has
    // matched each section's root, so r fits them all.
    for (const auto& s : sections) {
      int64_t id = detail::create_key(tx, r, s.path, nullptr);
      for (const auto& v : s.values) tx.set_value(id, v.name, v.type, v.data);
    }
    // If anything above throws, tx is destroyed uncommitted and rolls back, so the import applies
    // whole or not at all.
    tx.commit();
  } catch (const DbError& e) {
    if (error) *error = e.what();
    return ERROR_CANTWRITE;
  }
  return ERROR_SUCCESS;
}

LONG ImportRegFile(const std::filesystem::path& file, HKEY root, std::string_view path, std::string* error) {
  LONG rc;
  std::string text = read_text(file, rc);
  if (rc != ERROR_SUCCESS) {
    // The message is the same for a missing, oversized or unopenable file; only rc tells them
    // apart.
    if (error) *error = "cannot read " + file.string();
    return rc;
  }
  return ImportRegText(text, root, path, error);
}

}  // namespace vantra::registry

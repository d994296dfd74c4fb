/*
 * Turns the text of a harness request into a checked edit or a title to delete, and reads from the
 * environment whether the harness is on. Both parsers split the text with ReadPairs and then check
 * the keys they know. One bad line, key or value refuses the whole request, so a caller never gets
 * just the part that did parse.
 */
#include "tray/harness.h"

#include <cstdlib>
#include <map>

#include "schedule/datetime.h"
#include "tray/editor.h"

namespace vantra::tray {

bool HarnessEnabled() {
  const char* h = std::getenv("VANTRA_RUN_HARNESS");
  return h && std::string_view(h) == "1";
}

namespace {

constexpr size_t kMaxValue = 255;

// "key=value" lines (a trailing terminator and "\r" are dropped) into a map; nullopt on any
// fault.
std::optional<std::map<std::string, std::string, std::less<>>> ReadPairs(std::string_view text) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  std::map<std::string, std::string, std::less<>> pairs;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    // The first '=' splits the line, so a value may hold more of them: "title=a=b" gives "a=b". An
    // empty value passes here, an empty key does not.
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    std::string_view value = line.substr(eq + 1);
    if (value.size() > kMaxValue || value.find('\0') != std::string_view::npos) return std::nullopt;
    // emplace reports false for a key already present, so a repeated key refuses the text instead
    // of one value silently winning.
    if (!pairs.emplace(std::string(line.substr(0, eq)), std::string(value)).second) return std::nullopt;
  }
  return pairs;
}

}  // namespace

std::optional<HarnessEdit> ParseHarnessEdit(std::string_view text) {
  auto pairs = ReadPairs(text);
  if (!pairs) return std::nullopt;
  HarnessEdit e;
  for (const auto& [key, value] : *pairs) {
    if (key == "device") e.device = value;
    else if (key == "channel") e.channel = value;
    else if (key == "title") e.title = value;
    else if (key == "cycle") e.cycle = value;
    else if (key == "minute") e.minute = value;
    else if (key == "duration") e.duration = value;
    else if (key == "watch") {
      if (value != "0" && value != "1") return std::nullopt;
      e.watch = value == "1";
    } else if (key == "hour") {
      auto h = ParseWhole(value);
      if (!h || *h < 0 || *h > 23) return std::nullopt;
      e.hour = std::to_string(*h);
    } else if (key == "date") {
      // The parts are cut at fixed positions, so "2024-03-15" gives 2024, 3 and 15 while
      // "2024-3-15" fails on its length.
      if (value.size() != 10 || value[4] != '-' || value[7] != '-') return std::nullopt;
      auto y = ParseWhole(value.substr(0, 4)), m = ParseWhole(value.substr(5, 2)), d = ParseWhole(value.substr(8, 2));
      if (!y || !m || !d || !schedule::EncodeDate(*y, *m, *d)) return std::nullopt;
      e.year = *y, e.month = *m, e.day = *d;
    } else {
      return std::nullopt;
    }
  }
  return e;
}

std::optional<std::string> ParseHarnessDelete(std::string_view text) {
  auto pairs = ReadPairs(text);
  if (!pairs || pairs->size() != 1 || !pairs->count("title") || pairs->at("title").empty()) return std::nullopt;
  return pairs->at("title");
}

}  // namespace vantra::tray

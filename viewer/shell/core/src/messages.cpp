/*
 * Turns data received from other programs into values the shell can use: message text, a programme
 * view, a file name to open, and the pair of numbers that answers a remote state query. The
 * functions keep no state and report failure through their return value.
 */
#include "shell/messages.h"

#include <cstring>
#include <filesystem>

#include "vantra/bits.h"

namespace vantra::shell {

// Stops at the first zero byte or after cbData bytes, so the sender need not end the text with a
// zero.
std::string CopyDataText(const void* data, uint32_t cbData) {
  if (!data) return {};
  ByteReader r(static_cast<const uint8_t*>(data), cbData);
  std::string s;
  while (!r.empty()) {
    const uint8_t c = r.u8();
    if (c == 0) break;
    s.push_back(static_cast<char>(c));
  }
  return s;
}

namespace {
std::optional<int> Digits(std::string_view t, size_t pos, size_t n) {
  if (t.size() < pos + n) return std::nullopt;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    v = v * 10 + (t[i] - '0');
  }
  return v;
}
}  // namespace

// Expects one character, four digits and two digits: "C500612" gives input 2, code 5006 and
// position 12. Position 00 becomes 1, as positions count from 1. Reading t[0] needs no test of its
// own, because Digits has already required seven characters.
std::optional<ProgramView> ParseProgramView(std::string_view t) {
  const auto code = Digits(t, 1, 4), pos = Digits(t, 5, 2);
  if (!code || !pos) return std::nullopt;
  ProgramView v;
  v.input = t[0] == 'C' ? 2 : t[0] == 'A' ? 3 : 0;
  v.code = *code;
  v.position = std::max(*pos, 1);
  return v;
}

// An empty result means the name is accepted; a text is the reason for refusing it. The checks on
// the string come before the file system is asked.
std::optional<std::string> CheckCommandFile(const std::string& name) {
  if (name.empty()) return "empty file name";
  if (name.size() > 255) return "file name longer than 255 bytes";
  if (name.find('\0') != std::string::npos) return "file name with a zero byte";
  std::error_code ec;
  const auto st = std::filesystem::status(name, ec);
  if (ec || !std::filesystem::exists(st)) return "no such file";
  if (!std::filesystem::is_regular_file(st)) return "not a regular file";
  return std::nullopt;
}

// An empty result means there is no answer for this kind and item. The volume answers stay within
// 0 to 15, so at volume 15 the next step up is still 15.
std::optional<std::pair<int32_t, int32_t>> RemoteStateReply(int kind, int item, const RemoteState& s) {
  using R = std::pair<int32_t, int32_t>;
  switch (kind) {
    case 0:
      if (item == 0) return R{0, s.muted ? 0 : 1};
      break;
    case 1:
      if (item == 0 || item == 1) return R{(!s.liveTuner || s.recording) ? 1 : 0, s.displayChannel};
      break;
    case 2:
      if (item == 0) return R{0, std::min(s.volume + 1, 15)};
      if (item == 1) return R{0, std::max(s.volume - 1, 0)};
      if (item == 2) return R{s.liveTuner ? 1 : 0, s.recordEnabled ? 1 : 0};
      break;
    case 3:
      if (item == 1) return R{s.liveTuner ? 1 : 0, s.recording ? 0 : 1};
      if (item == 2) return R{s.fileOrDvhs ? 0 : 1, 0};
      if (item == 3) return R{s.recording ? 0 : 1, s.stopped ? 0 : 1};
      break;
    case 4:
      if (item == 4) return R{s.recording ? 0 : 1, s.live ? 0 : 1};
      break;
  }
  return std::nullopt;
}

}  // namespace vantra::shell

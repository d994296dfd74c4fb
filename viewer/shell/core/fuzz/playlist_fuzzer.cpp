// Play-list texts and reservation codes from files and other programs.
#include <string_view>

#include "schedule/codes.h"
#include "shell/control_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& e : vantra::shell::ParseMplList(text))
    if (e.find('\0') != std::string::npos) __builtin_trap();
  const auto m = vantra::shell::ParseMpglList(text, "/lists");
  if (m.size() > vantra::shell::kMaxListLines) __builtin_trap();
  // The channel and programme fields of a reservation code.
  if (auto c = vantra::schedule::ParseGCode(text.substr(0, 64))) {
    if (c->channel < 0 || c->channel > 9999) __builtin_trap();
  }
  (void)vantra::schedule::GetGCodeChannel(text.substr(0, 64));
  const std::string clean = vantra::shell::SanitizeFileBase(text.substr(0, 300));
  if (clean.empty() || clean.find('/') != std::string::npos || clean.front() == '.') __builtin_trap();
  return 0;
}

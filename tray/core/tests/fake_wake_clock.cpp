// A fake wake-up clock library with the real one's handler: every command and its 16-byte
// block are appended to the file named by FAKE_RTC_LOG; FAKE_RTC_HAS gives the has-clock
// answer and FAKE_RTC_SET the answer of 3026.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" __attribute__((visibility("default"))) int IRtcControlHandler(int command, void* block) {
  if (command == 3029) {
    const char* has = std::getenv("FAKE_RTC_HAS");
    int32_t v = has ? std::atoi(has) : 1;
    std::memcpy(block, &v, sizeof v);
  }
  if (const char* log = std::getenv("FAKE_RTC_LOG")) {
    if (FILE* f = std::fopen(log, "a")) {
      std::fprintf(f, "%d", command);
      const auto* b = static_cast<const uint8_t*>(block);
      for (int i = 0; i < 16; ++i) std::fprintf(f, " %02x", b[i]);
      std::fprintf(f, "\n");
      std::fclose(f);
    }
  }
  if (command == 3026) {
    const char* set = std::getenv("FAKE_RTC_SET");
    return set ? std::atoi(set) : 1;
  }
  return 0;
}

// Arbitrary info records through the converter's handler: ids, values and names from the
// fuzz data; nothing may be read or written outside the value each record points to.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "converter/converter.h"

namespace {

struct Home {
  Home() {
    // The converter writes its settings into the registry under VANTRA_HOME.
    static char tmpl[] = "/tmp/vantra-info-fuzz-XXXXXX";
    if (!getenv("VANTRA_HOME") && mkdtemp(tmpl)) setenv("VANTRA_HOME", tmpl, 1);
    converter::Handler(converter::kCmdCreate, nullptr);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Home home;
  size_t i = 0;
  while (i + 6 <= size) {
    const bool set = data[i] & 1;
    uint32_t id = 0;
    std::memcpy(&id, data + i + 1, 4);
    id &= 0xFFF;
    const size_t length = data[i + 5];
    i += 6;
    // Names point at a buffer of the fuzz bytes, not always terminated within its field; an
    // input name would open files, so it goes in as the output name.
    std::vector<char> text(data + i, data + std::min(size, i + length));
    text.resize(std::max<size_t>(text.size(), 300), (data[i - 6] & 2) ? 'n' : '\0');
    const char* name = text.data();
    // Values get the largest answer any id writes (the channel block).
    std::vector<uint8_t> value(12'252, 0);
    std::memcpy(value.data(), data + i, std::min(size - i, value.size()));
    if (id == converter::kInfoInputName) id = converter::kInfoOutputName;
    const bool isName = id == converter::kInfoOutputName;
    void* pointer = isName ? static_cast<void*>(&name) : value.data();
    std::vector<char> out(256);
    char* outPointer = out.data();
    if (isName && !set) pointer = &outPointer;
    converter::InfoRecord record{id, pointer};
    converter::Handler(set ? converter::kCmdSetInfo : converter::kCmdGetInfo, &record);
    i += length;
  }
  return 0;
}

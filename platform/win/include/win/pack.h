// Resource packs: the resource-only libraries of the suite (skins, string tables, pictures,
// version records), built from folders at build time (cmake/VantraPacks.cmake) into one file
// "<Name>.pack" that LoadLibrary opens like a library.
//
// File layout (little-endian): "VPAK", u32 version 1, u32 entry count, then per entry
// u32 type, u32 language, u32 id (0 when named), u16 name length, the name (UTF-8), u32 data
// offset, u32 data size; the data follow. Strings are UTF-8 text; a version record is a
// VS_FIXEDFILEINFO.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win/types.h"

namespace win::pack {

constexpr uint32_t kMagic = 0x4B415056;  // "VPAK"
constexpr uint32_t kVersion = 1;
constexpr size_t kMaxPackBytes = size_t{256} << 20;

// Resource types by number.
constexpr uint32_t kBitmap = 2;
constexpr uint32_t kString = 6;
constexpr uint32_t kRcData = 10;
constexpr uint32_t kVersionType = 16;
constexpr uint32_t kJpeg = 24;

constexpr WORD kEnglish = 0x0409;

struct Entry {
  uint32_t type = 0;
  uint32_t language = 0;
  uint32_t id = 0;    // numeric id (strings, version), or 0
  std::string name;   // for named resources; matched without regard to case
  std::vector<uint8_t> data;
};

// Builds the file's bytes.
std::vector<uint8_t> write(const std::vector<Entry>& entries);

// A parsed pack; entries point into the pack's own copy of the bytes.
class Pack {
 public:
  struct Item {
    uint32_t type, language, id;
    std::string name;
    size_t offset, size;
  };
  // nullopt, with a reason, for a file that is not a well-formed pack.
  static std::optional<Pack> parse(std::vector<uint8_t> bytes, std::string* error = nullptr);

  const std::vector<Item>& items() const { return items_; }
  const uint8_t* data(const Item& i) const { return bytes_.data() + i.offset; }
  // The best item of `type` for `language`: the same language, then the same primary
  // language, then English, then language-neutral, then any. By id when `name` is empty.
  const Item* find(uint32_t type, uint32_t id, std::string_view name, WORD language) const;

 private:
  std::vector<uint8_t> bytes_;
  std::vector<Item> items_;
};

// Language code ("en", "de", "ko"...) to its language identifier; 0 when unknown.
WORD language_from_code(std::string_view code);

}  // namespace win::pack

/*
 * Decodes the fixed-layout byte blocks in which the engine hands over its lists, and composes the
 * text lines that describe a recording profile. Both block readers take the entry count from the
 * first header word, limit it to what the block can hold, cut the text fields out of one entry
 * after another and then check the current index against that same count. A short or empty block
 * therefore gives a shorter or empty list instead of a read past its end.
 */
#include "optionform/engine_lists.h"

#include <algorithm>
#include <cstring>

#include "optionform/encoding_presets.h"

namespace vantra::optionform {

namespace {

constexpr size_t kHeader = 8;  // count, current index

// Copies the bytes because the offset need not be aligned for an int32_t; a block too short for
// the word reads as 0.
int32_t Word(std::span<const uint8_t> b, size_t at) {
  if (b.size() < at + 4) return 0;
  int32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// The text of a fixed field, ending at its first zero or at the field's end.
std::string Field(std::span<const uint8_t> b, size_t at, size_t size) {
  if (at >= b.size()) return {};
  size = std::min(size, b.size() - at);
  const auto* p = reinterpret_cast<const char*>(b.data() + at);
  return std::string(p, strnlen(p, size));
}

// Entries the block really holds: the stated count within 0..`room` and the block's length.
size_t EntryCount(std::span<const uint8_t> b, size_t room, size_t entry) {
  if (b.size() < kHeader) return 0;
  const int32_t stated = Word(b, 0);
  // Whole entries only: a block of 200 bytes with 64-byte names has room for (200 - 8) / 64 = 3,
  // whatever count it states.
  const size_t fit = (b.size() - kHeader) / entry;
  return stated <= 0 ? 0 : std::min({static_cast<size_t>(stated), room, fit});
}

int32_t Current(std::span<const uint8_t> b, size_t count) {
  const int32_t i = Word(b, 4);
  // -1 stands for no current entry, so a caller never gets an index outside the list.
  return i >= 0 && static_cast<size_t>(i) < count ? i : -1;
}

}  // namespace

EngineNameList ReadNameListBlock(std::span<const uint8_t> block) {
  constexpr size_t kName = 64;
  EngineNameList l;
  const size_t n = EntryCount(block, 400, kName);
  for (size_t i = 0; i < n; ++i) l.names.push_back(Field(block, kHeader + i * kName, kName));
  l.current = Current(block, n);
  return l;
}

EngineNameList ReadWmvProfileBlock(std::span<const uint8_t> block) {
  // Offsets count from the start of an entry: the name of entry 1 begins at 8 + 1244 + 56 = 1308.
  constexpr size_t kEntry = 1244, kNameAt = 56, kName = 128, kDescriptionAt = 184, kDescription = 1024;
  EngineNameList l;
  const size_t n = EntryCount(block, 74, kEntry);
  for (size_t i = 0; i < n; ++i) {
    const size_t at = kHeader + i * kEntry;
    l.names.push_back(Field(block, at + kNameAt, kName));
    // Pushed in step with the name, so one index serves both vectors.
    l.descriptions.push_back(Field(block, at + kDescriptionAt, kDescription));
  }
  l.current = Current(block, n);
  return l;
}

std::vector<std::string> StreamProfileInfo(int profile, const EngineNameList& wmvProfiles, int wmv,
                                           const EngineNameList& videoCompressors, int video,
                                           const EngineNameList& audioCompressors, int audio) {
  // An index outside the list, such as -1 for no current entry, gives an empty text.
  const auto at = [](const std::vector<std::string>& v, int i) {
    return i >= 0 && static_cast<size_t>(i) < v.size() ? v[static_cast<size_t>(i)] : std::string();
  };
  std::vector<std::string> lines{AnalogProfileName(profile)};
  if (profile == profWmv) {
    lines.push_back("Descrption : " + at(wmvProfiles.names, wmv));
    const std::string d = at(wmvProfiles.descriptions, wmv);
    if (!d.empty()) lines.push_back(d);
  } else if (profile == profAvi) {
    lines.push_back("Video : " + at(videoCompressors.names, video));
    lines.push_back("Audio : " + at(audioCompressors.names, audio));
  }
  return lines;
}

}  // namespace vantra::optionform

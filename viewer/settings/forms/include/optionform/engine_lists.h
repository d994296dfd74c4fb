// The engine's name lists the settings window chooses from: the MPEG-2 and H.264 decoders,
// the video and audio compressors (count, current index and 64-byte names) and the Windows
// Media profiles (count, current index and 1,244-byte entries with a name and a description).
// The blocks come from another module: counts are capped at the block's room, texts end at
// their field even without a terminating zero, and a current index outside the list reads -1.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vantra::optionform {

struct EngineNameList {
  std::vector<std::string> names;
  std::vector<std::string> descriptions;  // Windows Media profiles only
  int32_t current = -1;
};

// A decoder or compressor list block (25,612 bytes: 400 names).
EngineNameList ReadNameListBlock(std::span<const uint8_t> block);
// The Windows Media profile block (92,064 bytes: 74 entries).
EngineNameList ReadWmvProfileBlock(std::span<const uint8_t> block);

// The analog recording page's information lines for a WMV or AVI profile (the others' lines
// come from their tables); `wmv`, `video` and `audio` are the chosen entries (-1: none).
std::vector<std::string> StreamProfileInfo(int profile, const EngineNameList& wmvProfiles, int wmv,
                                           const EngineNameList& videoCompressors, int video,
                                           const EngineNameList& audioCompressors, int audio);

}  // namespace vantra::optionform

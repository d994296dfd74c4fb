// The ASF container's header as our media-format layer reads it: the header object's
// sub-objects (file properties, stream properties, the header extension's extended stream
// properties, stream bit rates, content encryption) and the top-level index objects after
// the data object. Every object size, count and nested length is checked against what
// encloses it; a header that does not hold together is refused with a reason.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "win/types.h"

namespace wmf {

// Object identifiers of the ASF layout that this reader knows.
namespace asf_guid {
extern const GUID kHeader;
extern const GUID kData;
extern const GUID kSimpleIndex;
extern const GUID kIndex;
extern const GUID kFileProperties;
extern const GUID kStreamProperties;
extern const GUID kHeaderExtension;
extern const GUID kExtendedStreamProperties;
extern const GUID kStreamBitrateProperties;
extern const GUID kContentEncryption;
extern const GUID kExtendedContentEncryption;
extern const GUID kAudioMedia;
extern const GUID kVideoMedia;
extern const GUID kCommandMedia;
}  // namespace asf_guid

struct AsfStream {
  uint16_t number = 0;                // 1..127
  GUID type{};                        // kAudioMedia, kVideoMedia, kCommandMedia, or another
  std::vector<uint8_t> type_specific; // WAVEFORMATEX for audio, the video record for video
  bool encrypted = false;
  uint32_t average_bitrate = 0;       // from the stream bit-rate object, 0 when it has none
  uint32_t data_bitrate = 0;          // from the extended stream properties, 0 when none
  // The format tag (audio) or compression four-character code (video); 0 when the record
  // is too short to hold it.
  uint32_t FormatCode() const;
  // What a reader reports as the stream's bit rate: the extended properties' data rate, else
  // the bit-rate object's average, else (audio) the format's bytes per second times 8.
  uint32_t Bitrate() const;
};

struct AsfHeader {
  uint32_t flags = 0;  // file properties: bit 0 broadcast, bit 1 seekable
  uint64_t play_duration = 0;
  uint64_t packet_count = 0;
  bool has_file_properties = false;
  bool content_encrypted = false;  // a content encryption or extended content encryption object
  std::vector<AsfStream> streams;  // in header order
  // Index objects after the data object (filled by ReadAsfFile only).
  bool has_simple_index = false;
  bool has_index = false;

  bool broadcast() const { return flags & 1u; }
  bool seekable() const { return (flags & 2u) != 0; }
};

// Limits on outside data.
inline constexpr uint64_t kMaxHeaderBytes = 16u << 20;  // a header object larger than this is refused
inline constexpr size_t kMaxObjects = 4096;             // sub-objects of one header
inline constexpr size_t kMaxTopLevelObjects = 1024;     // objects after the header

// Parses the header object that `data` starts with (the whole object must be there).
// nullopt, with the reason in `error`, when it is not a well-formed ASF header.
std::optional<AsfHeader> ParseAsfHeader(std::span<const uint8_t> data, std::string* error = nullptr);
// Reads the file's header object, then walks the top-level objects after it for the index
// objects (by their declared sizes, never past the file's end).
std::optional<AsfHeader> ReadAsfFile(const std::filesystem::path& path, std::string* error = nullptr);

}  // namespace wmf

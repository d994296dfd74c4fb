// Descriptor loops of MPEG-2, DVB and private tables turned into one typed record per known
// tag. Tables parse a loop, look at the tag list, and read the record of a tag.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantra::psi {

struct DescriptorRecord {
  uint32_t tag = 0;
  uint32_t length = 0;
};

struct LanguageDescriptor : DescriptorRecord {  // 0x0A
  uint32_t language = 0;  // three bytes, top byte 0
};
struct NetworkNameDescriptor : DescriptorRecord {  // 0x40
  char name[128] = {};
  uint32_t name_length = 0;
};
struct ServiceListDescriptor : DescriptorRecord {  // 0x41
  uint32_t count = 0;
  struct {
    uint16_t service_id;
    uint8_t service_type;
  } entries[64] = {};
};
struct ServiceDescriptor : DescriptorRecord {  // 0x48
  uint32_t service_type = 0;
  uint32_t provider_name_length = 0;
  char provider_name[64] = {};
  uint32_t service_name_length = 0;
  char service_name[64] = {};
};
struct ShortEventDescriptor : DescriptorRecord {  // 0x4D
  uint32_t language = 0;
  uint32_t name_length = 0;
  char name[64] = {};
  uint32_t text_length = 0;
  char text[256] = {};
};
struct ComponentDescriptor : DescriptorRecord {  // 0x50
  uint32_t stream_content = 0, component_type = 0, component_tag = 0, language = 0;
  uint32_t text_length = 0;
  char text[128] = {};
};
struct ContentDescriptor : DescriptorRecord {  // 0x54
  uint32_t count = 0;
  uint16_t entries[128] = {};
};
struct ParentalRatingDescriptor : DescriptorRecord {  // 0x55
  uint32_t count = 0;
  struct {
    uint32_t country;
    uint8_t rating;
  } entries[64] = {};
};
struct TeletextDescriptor : DescriptorRecord {  // 0x56
  uint32_t count = 0;
  struct {
    uint32_t language;
    uint8_t type, magazine, page;
  } entries[16] = {};
};
struct LocalTimeOffsetDescriptor : DescriptorRecord {  // 0x58
  uint32_t count = 0;
  struct {
    uint32_t country;
    uint8_t region_id, polarity;
    uint16_t offset;        // BCD hhmm
    uint32_t change_date;   // BCD 0xYYYYMMDD
    uint32_t change_mjd;
    uint32_t change_time;   // BCD 0xHHMMSS
    uint16_t next_offset;   // BCD hhmm
  } entries[20] = {};
};
struct SubtitlingDescriptor : DescriptorRecord {  // 0x59
  uint32_t count = 0;
  struct {
    uint32_t language;
    uint8_t type;
    uint16_t composition_page_id, ancillary_page_id;
  } entries[16] = {};
};
struct LogicalChannelDescriptor : DescriptorRecord {  // 0x83
  uint32_t count = 0;
  struct {
    uint16_t service_id;
    uint16_t lcn;
  } entries[32] = {};
};

class CDescriptorParser {
 public:
  static constexpr unsigned kMaxDescriptors = 64;

  // Indexes the loop (at most 64 descriptors; a descriptor running past the loop ends it) and
  // parses each descriptor of a known tag into its record. Returns 1.
  int Parse(const uint8_t* loop, size_t length);

  // Record of a tag, or null for a tag without one. Records keep the last descriptor of their
  // tag until a later Parse overwrites them: look at the tag list first.
  const DescriptorRecord* Get(uint32_t tag) const;
  template <class T>
  const T* Get(uint32_t tag) const {
    return static_cast<const T*>(Get(tag));
  }

  unsigned Count() const { return count_; }
  uint8_t Tag(unsigned i) const { return i < count_ ? tags_[i] : 0; }
  bool Has(uint8_t tag) const;
  // The bytes of descriptor i (tag and length included).
  const uint8_t* Descriptor(unsigned i) const { return loop_ + offsets_[i]; }
  size_t DescriptorSize(unsigned i) const { return offsets_[i + 1] - offsets_[i]; }

 private:
  DescriptorRecord* Record(uint32_t tag);
  void ParseOne(const uint8_t* d, size_t size);

  const uint8_t* loop_ = nullptr;
  unsigned count_ = 0;
  uint16_t offsets_[kMaxDescriptors + 1] = {};
  uint8_t tags_[kMaxDescriptors] = {};

  DescriptorRecord plain_[256];  // tags that keep only tag and length
  LanguageDescriptor language_;
  NetworkNameDescriptor network_name_;
  ServiceListDescriptor service_list_;
  ServiceDescriptor service_;
  ShortEventDescriptor short_event_;
  ComponentDescriptor component_;
  ContentDescriptor content_;
  ParentalRatingDescriptor parental_rating_;
  TeletextDescriptor teletext_;
  LocalTimeOffsetDescriptor local_time_offset_;
  SubtitlingDescriptor subtitling_;
  LogicalChannelDescriptor logical_channel_;
};

}  // namespace vantra::psi

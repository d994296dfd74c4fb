#include "psi/descriptors.h"

#include <algorithm>
#include <cstring>

#include "psi/psi_util.h"
#include "vantra/bits.h"

namespace vantra::psi {

namespace {

bool HasRecord(uint32_t tag) {
  if (tag >= 0x02 && tag <= 0x12) return true;
  if (tag >= 0x40 && tag <= 0x66) return tag != 0x45 && tag != 0x46;
  if (tag == 0x6A) return true;
  return tag >= 0x83 && tag <= 0x86;
}

// Copies up to `room` of the next n bytes into dst (zero-padded); returns the bytes kept.
uint32_t CopyField(ByteReader& r, size_t n, char* dst, size_t room) {
  auto s = r.bytes(n);
  if (s.size() != n) s = {};
  size_t keep = std::min(s.size(), room);
  std::memset(dst, 0, room);
  if (keep) std::memcpy(dst, s.data(), keep);
  return static_cast<uint32_t>(keep);
}

}  // namespace

bool CDescriptorParser::Has(uint8_t tag) const {
  for (unsigned i = 0; i < count_; ++i)
    if (tags_[i] == tag) return true;
  return false;
}

int CDescriptorParser::Parse(const uint8_t* loop, size_t length) {
  loop_ = loop;
  count_ = 0;
  if (!loop) length = 0;
  if (length > 0xFFFF) length = 0xFFFF;
  size_t pos = 0;
  offsets_[0] = 0;
  while (pos + 2 <= length && count_ < kMaxDescriptors) {
    size_t next = pos + 2 + loop[pos + 1];
    if (next > length) break;  // runs past the loop: the loop ends before it
    tags_[count_] = loop[pos];
    offsets_[count_] = static_cast<uint16_t>(pos);
    offsets_[++count_] = static_cast<uint16_t>(next);
    pos = next;
  }
  for (unsigned i = 0; i < count_; ++i) ParseOne(Descriptor(i), DescriptorSize(i));
  return 1;
}

DescriptorRecord* CDescriptorParser::Record(uint32_t tag) {
  switch (tag) {
    case 0x0A: return &language_;
    case 0x40: return &network_name_;
    case 0x41: return &service_list_;
    case 0x48: return &service_;
    case 0x4D: return &short_event_;
    case 0x50: return &component_;
    case 0x54: return &content_;
    case 0x55: return &parental_rating_;
    case 0x56: return &teletext_;
    case 0x58: return &local_time_offset_;
    case 0x59: return &subtitling_;
    case 0x83: return &logical_channel_;
    default: return HasRecord(tag) ? &plain_[tag] : nullptr;
  }
}

const DescriptorRecord* CDescriptorParser::Get(uint32_t tag) const {
  if (tag > 0xFF) return nullptr;
  return const_cast<CDescriptorParser*>(this)->Record(tag);
}

void CDescriptorParser::ParseOne(const uint8_t* d, size_t size) {
  uint32_t tag = d[0];
  DescriptorRecord* rec = Record(tag);
  if (!rec) return;
  rec->tag = tag;
  rec->length = d[1];
  ByteReader r(d + 2, size - 2);
  const size_t len = size - 2;
  switch (tag) {
    case 0x0A:
      language_.language = r.u24be();
      break;
    case 0x40:
      network_name_.name_length = CopyField(r, len, network_name_.name, sizeof network_name_.name);
      break;
    case 0x41: {
      auto& s = service_list_;
      s.count = 0;
      for (size_t i = 0; i < len / 3; ++i) {
        uint16_t id = r.u16be();
        uint8_t type = r.u8();
        if (s.count < 64) s.entries[s.count++] = {id, type};
      }
      break;
    }
    case 0x48: {
      auto& s = service_;
      uint8_t type = r.u8();
      s.service_type = type > 15 ? 0 : type;
      size_t n = r.u8();
      s.provider_name_length = CopyField(r, n, s.provider_name, sizeof s.provider_name);
      n = r.u8();
      s.service_name_length = CopyField(r, n, s.service_name, sizeof s.service_name);
      break;
    }
    case 0x4D: {
      auto& s = short_event_;
      s.language = r.u24be();
      size_t n = r.u8();
      s.name_length = CopyField(r, n, s.name, sizeof s.name);
      n = r.u8();
      s.text_length = CopyField(r, n, s.text, sizeof s.text - 1);
      s.text[sizeof s.text - 1] = 0;
      break;
    }
    case 0x50: {
      auto& s = component_;
      s.stream_content = r.u8() & 0x0F;
      s.component_type = r.u8();
      s.component_tag = r.u8();
      s.language = r.u24be();
      s.text_length = CopyField(r, len > 6 ? len - 6 : 0, s.text, sizeof s.text);
      break;
    }
    case 0x54:
      content_.count = 0;
      for (size_t i = 0; i < len / 2 && content_.count < 128; ++i) content_.entries[content_.count++] = r.u16be();
      break;
    case 0x55:
      parental_rating_.count = 0;
      for (size_t i = 0; i < len / 4 && i < 64; ++i) {
        uint32_t c = r.u24be();
        parental_rating_.entries[parental_rating_.count++] = {c, r.u8()};
      }
      break;
    case 0x56:
      teletext_.count = 0;
      for (size_t i = 0; i < len / 5 && i < 16; ++i) {
        uint32_t lang = r.u24be();
        uint8_t b = r.u8();
        uint8_t page = r.u8();
        uint8_t type = b >> 3;
        teletext_.entries[teletext_.count++] = {lang, static_cast<uint8_t>(type > 5 ? 0 : type),
                                                static_cast<uint8_t>(b & 7), page};
      }
      break;
    case 0x58:
      local_time_offset_.count = 0;
      for (size_t i = 0; i < len / 13 && i < 20; ++i) {
        auto& e = local_time_offset_.entries[local_time_offset_.count++];
        e.country = r.u24be();
        uint8_t b = r.u8();
        e.region_id = b >> 2;
        e.polarity = b & 1;
        e.offset = r.u16be();
        e.change_mjd = r.u16be();
        e.change_date = MjdToBcdDate(e.change_mjd);
        e.change_time = r.u24be();
        e.next_offset = r.u16be();
      }
      break;
    case 0x59:
      subtitling_.count = 0;
      for (size_t i = 0; i < len / 8 && i < 16; ++i) {
        auto& e = subtitling_.entries[subtitling_.count++];
        e.language = r.u24be();
        e.type = r.u8();
        e.composition_page_id = r.u16be();
        e.ancillary_page_id = r.u16be();
      }
      break;
    case 0x83:
      logical_channel_.count = 0;
      for (size_t i = 0; i < len / 4 && i < 32; ++i) {
        uint16_t id = r.u16be();
        uint16_t lcn = r.u16be() & 0x3FF;
        logical_channel_.entries[logical_channel_.count++] = {id, lcn};
      }
      break;
    default:
      break;
  }
}

}  // namespace vantra::psi

#include "psi/multiple_string.h"

#include <cstring>

#include "psi/psi_util.h"
#include "vantra/bits.h"

namespace vantra::psi {

namespace {
void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
}  // namespace

size_t CMultipleStringDecoder::DecodeHuffmanWith(const HuffmanTable& table, const uint8_t* data, size_t size,
                                                 uint8_t* out, size_t out_size) {
  if (!table.data || table.size < 256) return 0;
  BitReader bits(data, size);
  uint8_t prev = 0;
  size_t n = 0;
  while (n < out_size && bits.bits_left() > 0) {
    size_t root = (size_t{table.data[2 * (prev & 127)]} << 8) | table.data[2 * (prev & 127) + 1];
    size_t node = root;
    uint8_t ch = 0;
    bool leaf = false;
    // A tree walk longer than the table is a broken table or stream: stop.
    for (size_t steps = 0; steps < table.size && bits.bits_left() > 0; ++steps) {
      size_t at = node + (bits.bit() ? 1 : 0);
      if (at >= table.size) return n;
      uint8_t v = table.data[at];
      if (v & 0x80) {
        ch = v & 0x7F;
        leaf = true;
        break;
      }
      node = root + 2 * size_t{v};
    }
    if (!leaf) break;
    if (ch == 27) {
      // Escape: characters follow uncompressed, eight bits each, while their top bit is set;
      // the first with it clear is the last of them and picks the next tree.
      for (;;) {
        if (bits.bits_left() < 8) return n;
        ch = static_cast<uint8_t>(bits.bits(8));
        if (!(ch & 0x80)) break;
        if (n == out_size) return n;
        out[n++] = ch;
      }
    }
    if (ch == 0 || n == out_size) break;
    out[n++] = ch;
    prev = ch;
  }
  return n;
}

size_t CMultipleStringDecoder::DecodeHuffman(const uint8_t* data, size_t size, int type, uint8_t* out,
                                             size_t out_size) {
  return DecodeHuffmanWith(StandardHuffmanTable(type == 1 ? 1 : 2), data, size, out, out_size);
}

int CMultipleStringDecoder::Decode(const uint8_t* data, size_t size, MultipleStringResult& out) {
  std::memset(&out, 0, sizeof out);
  ByteReader r(data, size);
  unsigned strings = r.u8();
  unsigned seg_index = 0;
  size_t total = 0;
  for (unsigned s = 0; s < strings && r.ok(); ++s) {
    uint8_t lang[3];
    if (!r.copy(lang, 3)) break;
    unsigned segments = r.u8();
    bool keep = s < 32;
    if (keep) {
      std::memcpy(out.language[s], lang, 3);
      out.num_strings = static_cast<uint16_t>(s + 1);
    }
    for (unsigned g = 0; g < segments && r.ok(); ++g) {
      unsigned type = r.u8();
      unsigned mode = r.u8();
      unsigned count = r.u8();
      auto bytes = r.bytes(count);
      if (!r.ok()) break;
      if (!keep || g >= 16) continue;  // stepped over whole, so the next string starts right
      out.num_segments[s] = static_cast<uint16_t>(g + 1);
      uint8_t chars[2048];
      size_t nchars = 0;
      const uint8_t* src = bytes.data();
      if (type == 0) {
        nchars = count;
      } else if (type == 1 || type == 2) {
        nchars = DecodeHuffman(bytes.data(), count, static_cast<int>(type), chars, sizeof chars);
        src = chars;
      }
      size_t written = 0;
      uint8_t* dst = out.text + total;
      size_t room = sizeof out.text - total;
      if (mode < 0x34) {
        for (size_t i = 0; i < nchars && written + 2 <= room; ++i) {
          dst[written++] = static_cast<uint8_t>(mode);
          dst[written++] = src[i];
        }
      } else {
        written = nchars < room ? nchars : room;
        if (written) std::memcpy(dst, src, written);
      }
      total += written;
      out.segment_bytes[seg_index++] = static_cast<uint16_t>(written);
    }
  }
  out.total_bytes = static_cast<uint16_t>(total);
  return 0;
}

size_t CMultipleStringDecoder::ParseDescriptor(const uint8_t* d, size_t size, uint8_t* rec, uint16_t& rec_size) {
  rec_size = 0;
  if (size < 2 || size_t{d[1]} + 2 > size) return 0;
  size_t len = d[1];
  ByteReader r(d + 2, len);
  switch (d[0]) {
    case 0xA1: {
      std::memset(rec, 0, 70);
      rec[0] = 0xA1;
      put16(rec + 2, r.u16be() & 0x1FFF);
      unsigned n = r.u8();
      unsigned kept = 0;
      for (unsigned i = 0; i < n && kept < 8; ++i) {
        uint8_t type = r.u8();
        uint16_t pid = r.u16be() & 0x1FFF;
        uint8_t lang[3];
        r.copy(lang, 3);
        if (!r.ok()) break;
        rec[6 + 8 * kept] = type;
        put16(rec + 8 + 8 * kept, pid);
        std::memcpy(rec + 10 + 8 * kept, lang, 3);
        ++kept;
      }
      rec[4] = static_cast<uint8_t>(kept);
      rec_size = 70;
      break;
    }
    case 0x86: {
      std::memset(rec, 0, 82);
      rec[0] = 0x86;
      unsigned n = r.u8() & 0x1F;
      unsigned kept = 0;
      for (unsigned i = 0; i < n && kept < 8; ++i) {
        uint8_t lang[3];
        r.copy(lang, 3);
        uint8_t a = r.u8();
        uint8_t b = r.u8();
        r.u8();
        if (!r.ok()) break;
        uint8_t* s = rec + 2 + 10 * kept;
        std::memcpy(s, lang, 3);
        s[3] = a >> 7;
        if (a & 0x80)
          s[5] = a & 0x3F;
        else
          s[4] = a & 0x01;
        s[6] = b >> 7;
        put16(s + 8, (b >> 6) & 1);
        ++kept;
      }
      rec[1] = static_cast<uint8_t>(kept);
      rec_size = 82;
      break;
    }
    case 0x0A:
      std::memset(rec, 0, 5);
      rec[0] = 0x0A;
      r.copy(rec + 2, 3);
      rec[1] = r.u8();
      rec_size = 5;
      break;
    default:
      break;
  }
  return len + 2;
}

int CMultipleStringDecoder::ParseDescriptors(const uint8_t* data, size_t size, ParsedDescriptorBlock& out) {
  counter_ = 0;
  size_t pos = 0, used = 0;
  while (pos < size && counter_ < 16) {
    uint16_t rs = 0;
    size_t consumed = ParseDescriptor(data + pos, size - pos, out.records + used, rs);
    if (consumed == 0) break;
    out.record_size[counter_++] = rs;
    used += rs;
    pos += consumed;
  }
  out.count = static_cast<uint16_t>(counter_);
  return 0;
}

size_t MultipleStringToUtf8(const uint8_t* data, size_t size, char* dst, size_t dst_size,
                            MultipleStringResult& work) {
  CMultipleStringDecoder().Decode(data, size, work);
  return Utf16BeToUtf8(work.text, work.total_bytes, dst, dst_size);
}

}  // namespace vantra::psi

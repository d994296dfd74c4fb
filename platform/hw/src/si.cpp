/*
 * Reads and rewrites the DVB service information sections that carry times: TDT, TOT and EIT. The
 * table id picks the layout, then the length and, except for the TDT, the CRC are checked before
 * any field is used. Times pass through Unix seconds, so a shift is decode, add, encode. Rewrites
 * that need a new CRC work on a copy swapped in at the end, so a refused section stays as it was.
 */
#include "hw/si.h"

#include "vantra/bits.h"

namespace hw::si {

namespace {

// Remainder of one byte, top bit first: entry 1 shifts up seven times to 0x80000000, and the
// eighth step yields 0x04C11DB7.
uint32_t crc_table_entry(uint32_t i) {
  uint32_t c = i << 24;
  for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
  return c;
}

struct CrcTable {
  uint32_t t[256];
  CrcTable() {
    for (uint32_t i = 0; i < 256; ++i) t[i] = crc_table_entry(i);
  }
};

// Returns -1 for a nibble above 9: 0x59 gives 59, 0x5A gives -1.
int bcd(uint8_t v) {
  int hi = v >> 4, lo = v & 15;
  return hi > 9 || lo > 9 ? -1 : hi * 10 + lo;
}
// Holds for 0 to 99 only.
uint8_t to_bcd(int v) { return uint8_t((v / 10) << 4 | (v % 10)); }

// Days since 1970-01-01 <-> civil date (proleptic Gregorian).
int64_t days_from_mjd(uint32_t mjd) { return int64_t(mjd) - 40587; }

// Checks the section's length field and CRC; returns the section length (3 + length).
std::optional<size_t> checked_length(const std::vector<uint8_t>& s, bool crc) {
  vantra::ByteReader r(s.data(), s.size());
  r.u8();
  size_t len = r.u16be() & 0x0FFF;
  if (!r.ok() || 3 + len > s.size()) return std::nullopt;
  // Run over a section including its stored CRC, the sum comes to 0 when they match, as there is
  // no final inversion.
  if (crc && (len < 4 || crc32_mpeg(s.data(), 3 + len) != 0)) return std::nullopt;
  return 3 + len;
}

// Needs total to be at least 4. The big-endian order is what makes the check in checked_length
// come to 0.
void put_crc(std::vector<uint8_t>& s, size_t total) {
  uint32_t c = crc32_mpeg(s.data(), total - 4);
  s[total - 4] = uint8_t(c >> 24);
  s[total - 3] = uint8_t(c >> 16);
  s[total - 2] = uint8_t(c >> 8);
  s[total - 1] = uint8_t(c);
}

bool shift_utc(uint8_t* p, int64_t by) {
  auto t = decode_utc(p);
  if (!t) return false;
  encode_utc(*t + by, p);
  return true;
}

}  // namespace

uint32_t crc32_mpeg(const uint8_t* data, size_t length) {
  static const CrcTable table;
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) c = (c << 8) ^ table.t[((c >> 24) ^ data[i]) & 0xFF];
  return c;
}

// Two bytes of Modified Julian Date, then BCD hours, minutes and seconds: 9E 8C 01 00 00 is day
// 40588 at 01:00:00, so 86400 + 3600 = 90000. A leap second of 60 is accepted and counts as the
// next minute's start.
std::optional<int64_t> decode_utc(const uint8_t* p) {
  uint32_t mjd = uint32_t(p[0]) << 8 | p[1];
  int h = bcd(p[2]), m = bcd(p[3]), s = bcd(p[4]);
  if (h < 0 || m < 0 || s < 0 || h > 23 || m > 59 || s > 60) return std::nullopt;
  return days_from_mjd(mjd) * 86400 + h * 3600 + m * 60 + s;
}

void encode_utc(int64_t t, uint8_t* p) {
  // Rounds down for times before 1970 too: -1 gives day -1 and 86399 seconds, or 23:59:59.
  int64_t days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
  int64_t secs = t - days * 86400;
  int64_t mjd = days + 40587;
  // The date field has 16 bits; outside them the day is clamped while the time of day is kept.
  if (mjd < 0) mjd = 0;
  if (mjd > 0xFFFF) mjd = 0xFFFF;
  p[0] = uint8_t(mjd >> 8);
  p[1] = uint8_t(mjd);
  p[2] = to_bcd(int(secs / 3600));
  p[3] = to_bcd(int(secs / 60 % 60));
  p[4] = to_bcd(int(secs % 60));
}

std::optional<int64_t> section_utc(const std::vector<uint8_t>& s) {
  if (s.empty() || (s[0] != kTdt && s[0] != kTot)) return std::nullopt;
  auto len = checked_length(s, s[0] == kTot);
  if (!len || *len < 8) return std::nullopt;
  return decode_utc(&s[3]);
}

std::optional<PresentEvent> present_event(const std::vector<uint8_t>& s) {
  if (s.size() < 14 || (s[0] != kEitPfActual && s[0] != kEitPfOther)) return std::nullopt;
  auto len = checked_length(s, true);
  // The present event is in section number 0. The minimum is 14 header bytes, 12 of the first
  // event and 4 of CRC.
  if (!len || s[6] != 0 || *len < 14 + 12 + 4) return std::nullopt;
  if (s[16] == 0xFF && s[17] == 0xFF && s[18] == 0xFF) return std::nullopt;
  auto t = decode_utc(&s[16]);
  if (!t) return std::nullopt;
  return PresentEvent{uint16_t(s[3] << 8 | s[4]), *t};
}

bool rewrite_section(std::vector<uint8_t>& s, const Rewrite& r) {
  if (s.empty()) return false;
  uint8_t tid = s[0];
  if (tid == kTdt) {
    auto len = checked_length(s, false);
    // A TDT is exactly 3 header and 5 time bytes, with no CRC to renew, so it is edited in place.
    if (!len || *len != 8) return false;
    return shift_utc(&s[3], r.shift_seconds);
  }
  if (tid == kTot) {
    auto len = checked_length(s, true);
    if (!len || *len < 14) return false;
    std::vector<uint8_t> out = s;
    if (!shift_utc(&out[3], r.shift_seconds)) return false;
    // Local time offset descriptors carry the next change time: moved too.
    vantra::ByteReader rd(out.data(), *len - 4);
    rd.skip(8);
    size_t loop = rd.u16be() & 0x0FFF;
    vantra::ByteReader d = rd.sub(loop);
    if (!rd.ok()) return false;
    while (d.remaining() >= 2) {
      uint8_t tag = d.u8(), dl = d.u8();
      size_t at = d.pos();
      if (!d.skip(dl)) return false;
      if (tag != 0x58) continue;
      // Entries are 13 bytes with the next change time at offset 6; a shorter remainder is left
      // alone.
      for (size_t e = 0; e + 13 <= dl; e += 13)
        if (!shift_utc(&out[size_t(d.data() - out.data()) + at + e + 6], r.shift_seconds)) return false;
    }
    put_crc(out, *len);
    s.swap(out);
    return true;
  }
  if (tid >= 0x4E && tid <= 0x6F) {
    auto len = checked_length(s, true);
    if (!len || *len < 18) return false;
    std::vector<uint8_t> out = s;
    if (r.table_id) out[0] = *r.table_id;
    if (r.service_id) out[3] = uint8_t(*r.service_id >> 8), out[4] = uint8_t(*r.service_id);
    if (r.transport_stream_id) out[8] = uint8_t(*r.transport_stream_id >> 8), out[9] = uint8_t(*r.transport_stream_id);
    if (r.original_network_id) out[10] = uint8_t(*r.original_network_id >> 8), out[11] = uint8_t(*r.original_network_id);
    size_t at = 14, end = *len - 4;
    while (at < end) {
      // Checked before the subtraction below, which would otherwise wrap around.
      if (end - at < 12) return false;
      size_t dl = (size_t(out[at + 10]) << 8 | out[at + 11]) & 0x0FFF;
      if (dl > end - at - 12) return false;
      // An all-ones start time means undefined. It is not valid BCD, so shifting it would refuse
      // the whole section.
      bool undefined = out[at + 2] == 0xFF && out[at + 3] == 0xFF && out[at + 4] == 0xFF && out[at + 5] == 0xFF &&
                       out[at + 6] == 0xFF;
      if (!undefined && !shift_utc(&out[at + 2], r.shift_seconds)) return false;
      at += 12 + dl;
    }
    // Comes after the last edit, since the CRC covers both the ids and the times.
    put_crc(out, *len);
    s.swap(out);
    return true;
  }
  return false;
}

}  // namespace hw::si

/*
 * Arithmetic and text conversion for broadcast tables: the section checksum, BCD and Modified
 * Julian Date values, calendar and GPS time, and broadcast text turned into UTF-8. No function
 * keeps state between calls. Clock conversions meet in a count of seconds since 1970, with
 * DaysFromCivil and CivilFromDays as the two directions of the date part. Broadcast text enters at
 * DvbTextToUtf8, which reads the table prefix and hands the rest to the UTF-16, UTF-8 or iconv
 * path.
 */
#include "psi/psi_util.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vantra::psi {

namespace {

// Slicing-by-8 tables of the MSB-first CRC: table k is table 0 advanced by k zero bytes.
struct CrcTables {
  uint32_t t[8][256];
  constexpr CrcTables() : t{} {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      for (int b = 0; b < 8; ++b) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      t[0][i] = c;
    }
    for (int k = 1; k < 8; ++k)
      for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
  }
};
constexpr CrcTables kCrc;

inline uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Appends one character when it fits with room for the terminator; false when it does not.
bool PutUtf8(uint32_t cp, char* dst, size_t dst_size, size_t& n) {
  char buf[4];
  size_t len;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    len = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    len = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    len = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    len = 4;
  }
  // The extra 1 keeps a byte free for the caller's terminator. A character goes in whole or not at
  // all, so the output never ends in a broken sequence.
  if (n + len + 1 > dst_size) return false;
  std::memcpy(dst + n, buf, len);
  n += len;
  return true;
}

// Converts with iconv from a named 8-bit or multi-byte character set.
size_t IconvToUtf8(const char* charset, const uint8_t* src, size_t count, char* dst, size_t dst_size) {
  iconv_t cd = iconv_open("UTF-8", charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return 0;
  char* in = const_cast<char*>(reinterpret_cast<const char*>(src));
  size_t in_left = count;
  char* out = dst;
  size_t out_left = dst_size - 1;
  while (in_left > 0) {
    if (iconv(cd, &in, &in_left, &out, &out_left) != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) break;  // destination full: iconv never writes a partial character
    ++in;                       // an unconvertible byte is left out
    --in_left;
  }
  iconv_close(cd);
  size_t n = static_cast<size_t>(out - dst);
  dst[n] = 0;
  return n;
}

}  // namespace

// Takes eight bytes per round: the first is followed by seven more, so it uses table 7, and the
// last uses table 0. The result is not inverted, so it can be passed back as crc to continue over
// a further block.
uint32_t Crc32Mpeg(const uint8_t* p, size_t n, uint32_t crc) {
  while (n >= 8) {
    uint32_t a = crc ^ be32(p);
    uint32_t b = be32(p + 4);
    crc = kCrc.t[7][a >> 24] ^ kCrc.t[6][(a >> 16) & 0xFF] ^ kCrc.t[5][(a >> 8) & 0xFF] ^
          kCrc.t[4][a & 0xFF] ^ kCrc.t[3][b >> 24] ^ kCrc.t[2][(b >> 16) & 0xFF] ^
          kCrc.t[1][(b >> 8) & 0xFF] ^ kCrc.t[0][b & 0xFF];
    p += 8;
    n -= 8;
  }
  while (n--) crc = (crc << 8) ^ kCrc.t[0][(crc >> 24) ^ *p++];
  return crc;
}

uint32_t ToBcd(uint32_t v) {
  v %= 10000;
  return ((v / 1000) << 12) | (((v / 100) % 10) << 8) | (((v / 10) % 10) << 4) | (v % 10);
}

// 12, 34, 56 gives 0x123456. b and c must stay below 100, because a third digit would be added
// into the field to the left.
uint32_t ToBcd3(uint32_t a, uint32_t b, uint32_t c) { return (((ToBcd(a) << 8) + ToBcd(b)) << 8) + ToBcd(c); }

// A nibble above 9 is not rejected but counts with its full value: 0x1A gives 10 + 10 = 20.
uint32_t FromBcd(uint32_t bcd) {
  uint32_t v = 0, mul = 1;
  for (int i = 0; i < 8; ++i, bcd >>= 4, mul *= 10) v += (bcd & 0xF) * mul;
  return v;
}

void BcdTimeToValues(uint32_t t, int& h, int& m, int& s) {
  h = static_cast<int>(FromBcd((t >> 16) & 0xFF));
  m = static_cast<int>(FromBcd((t >> 8) & 0xFF));
  s = static_cast<int>(FromBcd(t & 0xFF));
}

bool IsLeapYear(int y) { return (y % 400 == 0) || (y % 4 == 0 && y % 100 != 0); }

// Day 58849 gives yp 119 and mp 14, so day is 58849 - 14956 - 43464 - 428 = 1. January and
// February come out as months 14 and 15 of the year before, which k corrects: 2020-01-01. The
// casts must truncate, and days outside the supported range are clamped to its ends.
void MjdToDate(int64_t day_number, int& year, int& month, int& day) {
  const int mjd = static_cast<int>(std::clamp(day_number, kFirstMjd, kLastMjd));
  int yp = static_cast<int>((mjd - 15078.2) / 365.25);
  int mp = static_cast<int>((mjd - 14956.1 - static_cast<int>(yp * 365.25)) / 30.6001);
  day = mjd - 14956 - static_cast<int>(yp * 365.25) - static_cast<int>(mp * 30.6001);
  int k = (mp == 14 || mp == 15) ? 1 : 0;
  year = yp + k + 1900;
  month = mp - 1 - k * 12;
}

uint32_t MjdToBcdDate(int64_t mjd) {
  int y, m, d;
  MjdToDate(mjd, y, m, d);
  return (ToBcd(static_cast<uint32_t>(y)) << 16) | (ToBcd(static_cast<uint32_t>(m)) << 8) |
         ToBcd(static_cast<uint32_t>(d));
}

// Equals FromBcd(a) * 100 + FromBcd(b) for 16-bit values: the low two digits of a overlap the high
// two of b and are added. 0x12 and 0x0134 give 1200 + 134 = 1334.
uint32_t BcdPageNumber(uint32_t a, uint32_t b) {
  uint32_t a3 = (a >> 12) & 0xF, a2 = (a >> 8) & 0xF, a1 = (a >> 4) & 0xF, a0 = a & 0xF;
  uint32_t b3 = (b >> 12) & 0xF, b2 = (b >> 8) & 0xF, b1 = (b >> 4) & 0xF, b0 = b & 0xF;
  return ((((a3 * 10 + a2) * 10 + a1 + b3) * 10 + b2 + a0) * 10 + b1) * 10 + b0;
}

// Years are counted from March, so the leap day falls at the end and month lengths follow one
// formula. 1980-01-06 becomes year 1979, day 311 of it, and ends as 3657 days after 1970-01-01.
int64_t DaysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Needs month already set: January and February belong to the March-based year before, so one is
  // added back.
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

int64_t SystemTimeToSeconds(const SYSTEMTIME& t) {
  return DaysFromCivil(t.wYear, t.wMonth, t.wDay) * 86400 + t.wHour * 3600 + t.wMinute * 60 + t.wSecond;
}

SYSTEMTIME SecondsToSystemTime(int64_t s) {
  // Rounds down for negative times too, which keeps rem in 0..86399: -1 gives day -1 and 23:59:59.
  int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
  int64_t rem = s - days * 86400;
  int y, m, d;
  CivilFromDays(days, y, m, d);
  SYSTEMTIME t{};
  t.wYear = static_cast<WORD>(y);
  t.wMonth = static_cast<WORD>(m);
  t.wDay = static_cast<WORD>(d);
  t.wHour = static_cast<WORD>(rem / 3600);
  t.wMinute = static_cast<WORD>((rem / 60) % 60);
  t.wSecond = static_cast<WORD>(rem % 60);
  return t;
}

// Adds a fixed nine hours, so 0 becomes 1980-01-06 09:00:00. Leap seconds are not removed here;
// the caller subtracts the GPS-UTC difference first if it wants them gone.
SYSTEMTIME GpsToSystemTime(int64_t gps) {
  constexpr int64_t kGpsEpoch = 315964800;  // 1980-01-06 00:00:00 in Unix seconds
  return SecondsToSystemTime(gps + kGpsEpoch + 9 * 3600);
}

size_t Utf16BeToUtf8(const uint8_t* src, size_t count, char* dst, size_t dst_size) {
  if (dst_size == 0) return 0;
  size_t n = 0;
  for (size_t i = 0; i + 1 < count; i += 2) {
    uint32_t u = (uint32_t{src[i]} << 8) | src[i + 1];
    if (u == 0) break;
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < count) {
      uint32_t lo = (uint32_t{src[i + 2]} << 8) | src[i + 3];
      if (lo >= 0xDC00 && lo < 0xE000) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. Without a matching low half, the
        // high one becomes U+FFFD and the next unit is decoded on its own.
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      } else {
        u = 0xFFFD;
      }
    } else if (u >= 0xD800 && u < 0xE000) {
      u = 0xFFFD;
    }
    if (!PutUtf8(u, dst, dst_size, n)) break;
  }
  dst[n] = 0;
  return n;
}

// For "a" plus a two-byte character and max 2, s[2] is a continuation byte, so the cut moves back
// to 1.
size_t Utf8Prefix(std::string_view s, size_t max) {
  if (s.size() <= max) return s.size();
  size_t n = max;
  // Step back over continuation bytes to the start of the character that does not fit.
  while (n > 0 && (static_cast<uint8_t>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

size_t CopyUtf8(std::string_view src, char* dst, size_t dst_size) {
  if (dst_size == 0) return 0;
  auto nul = src.find('\0');
  if (nul != std::string_view::npos) src = src.substr(0, nul);
  size_t n = Utf8Prefix(src, dst_size - 1);
  std::memcpy(dst, src.data(), n);
  std::memset(dst + n, 0, dst_size - n);
  return n;
}

size_t DvbTablePrefixLength(const uint8_t* s, size_t count) {
  if (count == 0) return 0;
  if (s[0] == 0x10) return count >= 3 ? 3 : count;
  if (s[0] >= 0x01 && s[0] <= 0x1F) return 1;
  return 0;
}

// Plain strnlen would stop too early on prefixed text: 10 00 05 has a zero inside the prefix, and
// two-byte text has zero high bytes. The latter ends at a zero pair, counted from just after the
// prefix.
size_t DvbFieldLength(const char* f, size_t size) {
  const auto* s = reinterpret_cast<const uint8_t*>(f);
  if (size >= 3 && s[0] == 0x10) return 3 + strnlen(f + 3, size - 3);
  if (size >= 1 && (s[0] == 0x11 || s[0] == 0x14)) {
    size_t i = 1;
    while (i + 1 < size && (s[i] || s[i + 1])) i += 2;
    return i;
  }
  return strnlen(f, size);
}

size_t DvbTextToUtf8(const uint8_t* s, size_t count, char* dst, size_t dst_size) {
  if (dst_size == 0) return 0;
  // IconvToUtf8 writes nothing when the character set is unknown; the cleared buffer then reads as
  // an empty string.
  std::memset(dst, 0, dst_size);
  const char* charset = "ISO6937";
  size_t skip = DvbTablePrefixLength(s, count);
  bool single_byte = true;
  char name[16];
  if (count > 0 && skip > 0) {
    uint8_t t = s[0];
    if (t >= 0x01 && t <= 0x0B) {
      // Prefix 0x01 selects ISO-8859-5 and 0x0B selects ISO-8859-15.
      std::snprintf(name, sizeof name, "ISO-8859-%d", t + 4);
      charset = name;
    } else if (t == 0x10 && count >= 3) {
      std::snprintf(name, sizeof name, "ISO-8859-%d", ((s[1] << 8) | s[2]) & 0xFF);
      charset = name;
    } else if (t == 0x11 || t == 0x14) {
      return Utf16BeToUtf8(s + skip, count - skip, dst, dst_size);
    } else if (t == 0x12) {
      charset = "EUC-KR";
      single_byte = false;
    } else if (t == 0x13) {
      charset = "GB2312";
      single_byte = false;
    } else if (t == 0x15) {
      std::string_view v(reinterpret_cast<const char*>(s + skip), count - skip);
      return CopyUtf8(v, dst, dst_size);
    }
  }
  s += skip;
  count -= skip;
  // Single-byte tables: drop the control codes 0x80..0x9F (emphasis, line breaks) and stop at NUL.
  uint8_t clean[256];
  size_t m = 0;
  for (size_t i = 0; i < count && m < sizeof clean; ++i) {
    uint8_t c = s[i];
    if (c == 0) break;
    if (single_byte && c >= 0x80 && c <= 0x9F) continue;
    clean[m++] = c;
  }
  bool ascii = true;
  for (size_t i = 0; i < m; ++i) ascii &= clean[i] < 0x80;
  // ASCII text needs no converter, so it comes through even where iconv does not know the chosen
  // character set.
  if (ascii) return CopyUtf8(std::string_view(reinterpret_cast<const char*>(clean), m), dst, dst_size);
  return IconvToUtf8(charset, clean, m, dst, dst_size);
}

}  // namespace vantra::psi

// Small helpers of the PSI/SI library: the MPEG-2 section CRC, BCD and MJD dates, GPS time,
// teletext page numbers, and the text conversions into the UTF-8 fields of the fixed blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "win/types.h"

namespace vantra::psi {

// MPEG-2 CRC-32 (polynomial 0x04C11DB7, MSB first, initial 0xFFFFFFFF, no final inversion).
// Over a whole section including its CRC field the result is 0.
uint32_t Crc32Mpeg(const uint8_t* data, size_t size, uint32_t crc = 0xFFFFFFFFu);

uint32_t ToBcd(uint32_t value);  // 0..9999 -> four BCD digits
uint32_t ToBcd3(uint32_t a, uint32_t b, uint32_t c);  // 0xAABBCC for values below 100
uint32_t FromBcd(uint32_t bcd);  // any number of BCD digits
void BcdTimeToValues(uint32_t hhmmss, int& hours, int& minutes, int& seconds);
bool IsLeapYear(int year);
// MJD -> BCD 0xYYYYMMDD (EN 300 468 Annex C). The conversion holds from 1900-03-01 (MJD
// 15079) to 2100-02-28 (MJD 88127); a day outside (an MJD of 0 moved back by a local time
// offset, say) is clamped to the nearer end.
constexpr int64_t kFirstMjd = 15079, kLastMjd = 88127;
uint32_t MjdToBcdDate(int64_t mjd);
void MjdToDate(int64_t mjd, int& year, int& month, int& day);
// Teletext magazine/page as a decimal number (magazine 1, page 0x88 -> 188).
uint32_t BcdPageNumber(uint32_t a, uint32_t b);

// Days since 1970-01-01 of a Gregorian date, and back.
int64_t DaysFromCivil(int year, int month, int day);
void CivilFromDays(int64_t days, int& year, int& month, int& day);
// Seconds since 1970-01-01 of a calendar time (fields as in SYSTEMTIME), and back.
int64_t SystemTimeToSeconds(const SYSTEMTIME& t);
SYSTEMTIME SecondsToSystemTime(int64_t seconds);  // day of week and milliseconds 0
// GPS seconds (already reduced by the offset) to calendar time with the fixed 9-hour shift
// that the stored time offset is computed against.
SYSTEMTIME GpsToSystemTime(int64_t gps_seconds);

// UTF-16 big-endian bytes (count bytes, even) to UTF-8 into dst (capacity dst_size, always
// terminated when dst_size > 0). Stops at a NUL unit. Returns the bytes written.
size_t Utf16BeToUtf8(const uint8_t* src, size_t count, char* dst, size_t dst_size);
// Copies UTF-8 text into a fixed field of dst_size bytes, cut at a character boundary and
// terminated; returns the bytes copied (without the NUL).
size_t CopyUtf8(std::string_view src, char* dst, size_t dst_size);
// Length of the longest prefix of s (at most max bytes) that ends on a character boundary.
size_t Utf8Prefix(std::string_view s, size_t max);
// DVB text (EN 300 468 Annex A, character-table prefix included) to UTF-8 in a fixed field.
size_t DvbTextToUtf8(const uint8_t* src, size_t count, char* dst, size_t dst_size);
// Length of DVB text kept NUL-padded in a fixed field (a character-table prefix and UTF-16
// text may hold NUL bytes of their own).
size_t DvbFieldLength(const char* field, size_t size);
// Number of leading character-table bytes of a DVB string: 3 for 0x10, 1 for 0x01..0x1F.
size_t DvbTablePrefixLength(const uint8_t* src, size_t count);

}  // namespace vantra::psi

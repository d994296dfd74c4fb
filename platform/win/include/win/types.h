// The value types the suite speaks in: integer words, HRESULT codes, GUIDs, rectangles,
// 100-ns reference times and the pointer-sized message parameters. Our own definitions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using UINT = uint32_t;
using ULONG = uint32_t;
using LONG = int32_t;
using INT = int32_t;
using BOOL = int32_t;
using BOOLEAN = uint8_t;
using SHORT = int16_t;
using USHORT = uint16_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using QWORD = uint64_t;
using DWORD_PTR = uintptr_t;
using UINT_PTR = uintptr_t;
using INT_PTR = intptr_t;
using LONG_PTR = intptr_t;
using ULONG_PTR = uintptr_t;
using SIZE_T = size_t;
using WPARAM = uintptr_t;  // pointer-sized, as on 64-bit builds of the original platform
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using WCHAR = char16_t;  // UTF-16 code unit: records keep their byte sizes
using HRESULT = int32_t;
using NTSTATUS = int32_t;
using REFERENCE_TIME = int64_t;  // 100-ns units
using LPVOID = void*;
using LPCVOID = const void*;
using HANDLE = void*;

// BOOL is a 32-bit integer, so any nonzero value counts as true. Test a result against zero;
// comparing it with TRUE would miss a 2, for example.
constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
// The cast goes through intptr_t so that -1 fills the whole pointer width with one bits. It is not
// null, so a null check does not catch it. A reinterpret_cast is not allowed in a constant
// expression, hence inline const and not constexpr.
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// Waits and their results.
constexpr DWORD INFINITE = 0xFFFFFFFF;
// A wait-any result is this plus the index. With at most MAXIMUM_WAIT_OBJECTS handles the highest
// is 63, which stays clear of WAIT_TIMEOUT.
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
// Has the same bits as INFINITE, but this one is a result and INFINITE is a time-out argument.
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
// A program or thread that really ends with code 259 looks as if it were still running, so wait on
// the handle to learn whether it has ended.
constexpr DWORD STILL_ACTIVE = 259;

// 64-bit values split in two 32-bit halves (file positions and sizes, counters).
union LARGE_INTEGER {
  // The low half comes first, which matches QuadPart on a little-endian machine: 0x100000002 reads
  // as LowPart 2 and HighPart 1. The high half is signed because it carries the sign; -1 reads as
  // LowPart 0xFFFFFFFF and HighPart -1.
  struct {
    DWORD LowPart;
    LONG HighPart;
  };
  // The same eight bytes under a named member, for code that writes `x.u.LowPart`.
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
// The unsigned twin: HighPart is a DWORD here, so a value with the top bit set stays positive.
union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  };
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
};
static_assert(sizeof(LARGE_INTEGER) == 8 && sizeof(ULARGE_INTEGER) == 8);

// 100-ns intervals since 1601-01-01 UTC.
struct FILETIME {
  // Two 32-bit words need only 4-byte alignment, so a FILETIME may sit where an int64_t may not.
  // Join the halves with a shift or a copy instead of casting the pointer.
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
static_assert(sizeof(FILETIME) == 8);

// Window handle: an opaque number from the in-process window table (win/window.h).
struct HWND__;
using HWND = HWND__*;

// Multiply to get a reference time and divide to get back: 2 * UNITS is two seconds, and 40 *
// MILLISECONDS is 400,000 units.
constexpr REFERENCE_TIME UNITS = 10'000'000;  // 100-ns units per second
constexpr REFERENCE_TIME MILLISECONDS = 10'000;

// ---- HRESULT ----
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
// Failure is the top bit, read as the sign. S_FALSE and the VFW_S_ codes are positive, so they
// pass SUCCEEDED although they differ from S_OK.
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
// Keeps the 32 bits and lets the top one become the sign: 0x80004005 turns into -2147467259, which
// FAILED recognises.
constexpr HRESULT hr_from_u32(uint32_t v) { return static_cast<HRESULT>(v); }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = hr_from_u32(0x80004001);
constexpr HRESULT E_NOINTERFACE = hr_from_u32(0x80004002);
constexpr HRESULT E_POINTER = hr_from_u32(0x80004003);
constexpr HRESULT E_ABORT = hr_from_u32(0x80004004);
constexpr HRESULT E_FAIL = hr_from_u32(0x80004005);
constexpr HRESULT E_UNEXPECTED = hr_from_u32(0x8000FFFF);
constexpr HRESULT E_PENDING = hr_from_u32(0x8000000A);
constexpr HRESULT E_ACCESSDENIED = hr_from_u32(0x80070005);
constexpr HRESULT E_HANDLE = hr_from_u32(0x80070006);
constexpr HRESULT E_OUTOFMEMORY = hr_from_u32(0x8007000E);
// The 0x8007 codes carry a Win32 error in their low 16 bits: 0x57 is 87, so this equals
// HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER).
constexpr HRESULT E_INVALIDARG = hr_from_u32(0x80070057);
constexpr HRESULT E_PROP_SET_UNSUPPORTED = hr_from_u32(0x80070492);
constexpr HRESULT E_PROP_ID_UNSUPPORTED = hr_from_u32(0x80070490);
constexpr HRESULT CLASS_E_NOAGGREGATION = hr_from_u32(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = hr_from_u32(0x80040111);
constexpr HRESULT REGDB_E_CLASSNOTREG = hr_from_u32(0x80040154);
constexpr HRESULT CO_E_NOTINITIALIZED = hr_from_u32(0x800401F0);
// Has the same number as VFW_E_INVALIDSUBTYPE. Codes starting with 0x8004 can mean different
// things for different interfaces, so read them by the call that returned them; one switch cannot
// hold both as cases.
constexpr HRESULT SELFREG_E_CLASS = hr_from_u32(0x80040201);
constexpr HRESULT MF_E_UNSUPPORTED_SERVICE = hr_from_u32(0xC00D36BA);

// DirectShow results.
constexpr HRESULT VFW_S_NO_MORE_ITEMS = 0x00040103;
constexpr HRESULT VFW_S_DUPLICATE_NAME = 0x0004022D;
constexpr HRESULT VFW_S_STATE_INTERMEDIATE = 0x00040237;
constexpr HRESULT VFW_S_CANT_CUE = 0x00040268;
constexpr HRESULT VFW_S_NO_STOP_TIME = 0x00040270;
constexpr HRESULT VFW_E_INVALIDMEDIATYPE = hr_from_u32(0x80040200);
constexpr HRESULT VFW_E_INVALIDSUBTYPE = hr_from_u32(0x80040201);
constexpr HRESULT VFW_E_NEED_OWNER = hr_from_u32(0x80040202);
constexpr HRESULT VFW_E_ENUM_OUT_OF_SYNC = hr_from_u32(0x80040203);
constexpr HRESULT VFW_E_ALREADY_CONNECTED = hr_from_u32(0x80040204);
constexpr HRESULT VFW_E_FILTER_ACTIVE = hr_from_u32(0x80040205);
constexpr HRESULT VFW_E_NO_TYPES = hr_from_u32(0x80040206);
constexpr HRESULT VFW_E_NO_ACCEPTABLE_TYPES = hr_from_u32(0x80040207);
constexpr HRESULT VFW_E_INVALID_DIRECTION = hr_from_u32(0x80040208);
constexpr HRESULT VFW_E_NOT_CONNECTED = hr_from_u32(0x80040209);
constexpr HRESULT VFW_E_NO_ALLOCATOR = hr_from_u32(0x8004020A);
constexpr HRESULT VFW_E_RUNTIME_ERROR = hr_from_u32(0x8004020B);
constexpr HRESULT VFW_E_BUFFER_NOTSET = hr_from_u32(0x8004020C);
constexpr HRESULT VFW_E_BUFFER_OVERFLOW = hr_from_u32(0x8004020D);
constexpr HRESULT VFW_E_BADALIGN = hr_from_u32(0x8004020E);
constexpr HRESULT VFW_E_ALREADY_COMMITTED = hr_from_u32(0x8004020F);
constexpr HRESULT VFW_E_BUFFERS_OUTSTANDING = hr_from_u32(0x80040210);
constexpr HRESULT VFW_E_NOT_COMMITTED = hr_from_u32(0x80040211);
constexpr HRESULT VFW_E_SIZENOTSET = hr_from_u32(0x80040212);
constexpr HRESULT VFW_E_NO_CLOCK = hr_from_u32(0x80040213);
constexpr HRESULT VFW_E_NO_SINK = hr_from_u32(0x80040214);
constexpr HRESULT VFW_E_NO_INTERFACE = hr_from_u32(0x80040215);
constexpr HRESULT VFW_E_NOT_FOUND = hr_from_u32(0x80040216);
constexpr HRESULT VFW_E_CANNOT_CONNECT = hr_from_u32(0x80040217);
constexpr HRESULT VFW_E_CANNOT_RENDER = hr_from_u32(0x80040218);
constexpr HRESULT VFW_E_CHANGING_FORMAT = hr_from_u32(0x80040219);
constexpr HRESULT VFW_E_NOT_STOPPED = hr_from_u32(0x80040224);
constexpr HRESULT VFW_E_NOT_PAUSED = hr_from_u32(0x80040225);
constexpr HRESULT VFW_E_NOT_RUNNING = hr_from_u32(0x80040226);
constexpr HRESULT VFW_E_WRONG_STATE = hr_from_u32(0x80040227);
constexpr HRESULT VFW_E_START_TIME_AFTER_END = hr_from_u32(0x80040228);
constexpr HRESULT VFW_E_TYPE_NOT_ACCEPTED = hr_from_u32(0x8004022A);
constexpr HRESULT VFW_E_SAMPLE_REJECTED = hr_from_u32(0x8004022B);
constexpr HRESULT VFW_E_TIMEOUT = hr_from_u32(0x8004022E);
constexpr HRESULT VFW_E_SAMPLE_TIME_NOT_SET = hr_from_u32(0x80040249);
constexpr HRESULT VFW_E_NO_TIME_FORMAT_SET = hr_from_u32(0x80040251);
constexpr HRESULT VFW_E_NOT_ALLOWED_TO_SAVE = hr_from_u32(0x8004025D);
constexpr HRESULT VFW_E_UNSUPPORTED_STREAM = hr_from_u32(0x80040265);
constexpr HRESULT VFW_E_NO_TIME_FORMAT = hr_from_u32(0x80040251);

// Win32 error codes and their HRESULT form.
constexpr LONG ERROR_SUCCESS = 0;
constexpr LONG ERROR_FILE_NOT_FOUND = 2;
constexpr LONG ERROR_PATH_NOT_FOUND = 3;
constexpr LONG ERROR_ACCESS_DENIED = 5;
constexpr LONG ERROR_INVALID_HANDLE = 6;
constexpr LONG ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr LONG ERROR_INVALID_DATA = 13;
constexpr LONG ERROR_OUTOFMEMORY = 14;
constexpr LONG ERROR_WRITE_FAULT = 29;
constexpr LONG ERROR_READ_FAULT = 30;
constexpr LONG ERROR_HANDLE_EOF = 38;
constexpr LONG ERROR_FILE_EXISTS = 80;
constexpr LONG ERROR_INVALID_PARAMETER = 87;
constexpr LONG ERROR_DISK_FULL = 112;
constexpr LONG ERROR_INSUFFICIENT_BUFFER = 122;
constexpr LONG ERROR_INVALID_NAME = 123;
constexpr LONG ERROR_ALREADY_EXISTS = 183;
constexpr LONG ERROR_FILENAME_EXCED_RANGE = 206;
constexpr LONG ERROR_MORE_DATA = 234;
// The same number as STILL_ACTIVE, but an error code and not an exit code.
constexpr LONG ERROR_NO_MORE_ITEMS = 259;
constexpr LONG ERROR_TIMEOUT = 1460;
constexpr LONG ERROR_BADKEY = 1010;
constexpr LONG ERROR_CANTOPEN = 1011;
constexpr LONG ERROR_CANTREAD = 1012;
constexpr LONG ERROR_CANTWRITE = 1013;
constexpr LONG ERROR_KEY_DELETED = 1018;
constexpr LONG ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr LONG ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr LONG ERROR_NOT_SAME_DEVICE = 17;
constexpr LONG ERROR_NO_MORE_FILES = 18;
constexpr LONG ERROR_SHARING_VIOLATION = 32;
constexpr LONG ERROR_NOT_SUPPORTED = 50;
constexpr LONG ERROR_DIR_NOT_EMPTY = 145;
constexpr LONG ERROR_BAD_PATHNAME = 161;
constexpr LONG ERROR_DIRECTORY = 267;
constexpr LONG ERROR_NOT_OWNER = 288;
constexpr LONG ERROR_TOO_MANY_POSTS = 298;
constexpr LONG ERROR_NEGATIVE_SEEK = 131;
constexpr LONG ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr LONG ERROR_INVALID_THREAD_ID = 1444;
constexpr LONG ERROR_NO_UNICODE_TRANSLATION = 1113;

constexpr HRESULT HRESULT_FROM_WIN32(LONG e) {
  // Zero stays S_OK, and a negative value is taken as an HRESULT already, so converting twice does
  // no harm. A positive code keeps its low 16 bits under 0x8007: 5 becomes 0x80070005, which is
  // E_ACCESSDENIED.
  return e <= 0 ? static_cast<HRESULT>(e)
                : static_cast<HRESULT>((static_cast<uint32_t>(e) & 0xFFFFu) | 0x80070000u);
}

// NTSTATUS values the kernel side uses.
constexpr NTSTATUS STATUS_SUCCESS = 0;
// Positive, so NT_SUCCESS accepts it; code that must know whether the work has finished has to
// compare with it explicitly.
constexpr NTSTATUS STATUS_PENDING = 0x00000103;
constexpr NTSTATUS STATUS_UNSUCCESSFUL = hr_from_u32(0xC0000001);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = hr_from_u32(0xC0000002);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = hr_from_u32(0xC000000D);
constexpr NTSTATUS STATUS_NO_MEMORY = hr_from_u32(0xC0000017);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = hr_from_u32(0xC0000023);
// Negative like the 0xC0000000 codes, so NT_SUCCESS rejects it too.
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = hr_from_u32(0x80000005);
constexpr NTSTATUS STATUS_NOT_FOUND = hr_from_u32(0xC0000225);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = hr_from_u32(0xC00000BB);
constexpr NTSTATUS STATUS_IO_TIMEOUT = hr_from_u32(0xC00000B5);
constexpr NTSTATUS STATUS_DEVICE_NOT_READY = hr_from_u32(0xC00000A3);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = hr_from_u32(0xC000009A);
constexpr bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }

// ---- GUID ----
struct GUID {
  // The first three fields are numbers in the machine's byte order; Data4 is plain bytes in the
  // order of the text.
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];

  friend constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
      if (a.Data4[i] != b.Data4[i]) return false;
    return true;
  }
  // Compares field by field, the numbers by value, which gives the order of the upper-case text
  // form. Comparing raw memory would differ on a little-endian machine, where the low byte of
  // Data1 comes first. Equal GUIDs give false both ways, as ordered containers require.
  friend constexpr bool operator<(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
    if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
    if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
    for (int i = 0; i < 8; ++i)
      if (a.Data4[i] != b.Data4[i]) return a.Data4[i] < b.Data4[i];
    return false;
  }
};
// Sixteen bytes leave no room for padding; the hash below reads the raw bytes and depends on that.
static_assert(sizeof(GUID) == 16);
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const GUID&;
using REFCLSID = const GUID&;

inline constexpr GUID GUID_NULL{};

namespace win_detail {
constexpr int hexval(char c) {
  return (c >= '0' && c <= '9') ? c - '0'
         : (c >= 'a' && c <= 'f') ? c - 'a' + 10
         : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                  : -1;
}
// Parses "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", with or without braces.
constexpr std::optional<GUID> parse_guid(std::string_view s) {
  // 38 is the 36 characters plus both braces. A lone brace is not stripped, and the length check
  // then rejects the text.
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  uint8_t b[16] = {};
  int n = 0;
  for (size_t i = 0; i < 36;) {
    if (s[i] == '-') {
      ++i;
      continue;
    }
    // Two digits make one byte, the first being the high half: "9C" gives 9 * 16 + 12 = 156.
    // hexval answers -1 for anything that is not a hex digit.
    int hi = hexval(s[i]), lo = hexval(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[n++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  GUID g{};
  // The bytes were gathered in text order, so the numeric fields are put together high byte first,
  // whatever the machine's byte order: "359C6354" gives 0x359C6354.
  g.Data1 = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  g.Data2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
  g.Data3 = static_cast<uint16_t>((b[6] << 8) | b[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = b[8 + i];
  return g;
}
}  // namespace win_detail

// Compile-time GUID constant: guid("359C6354-E030-41FC-9450-F47D93ED8019").
consteval GUID guid(const char* text) {
  std::string_view s(text);
  auto g = win_detail::parse_guid(s);
  // Reaching a throw ends constant evaluation, and a consteval function has no run-time form, so a
  // malformed literal stops the build.
  if (!g) throw "malformed GUID literal";
  return *g;
}

// Run-time parse (registry values, command lines); nullopt when malformed.
inline std::optional<GUID> guid_from_string(std::string_view s) { return win_detail::parse_guid(s); }

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, as the registry stores class ids.
inline std::string guid_to_string(const GUID& g) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "{";
  // Writes exactly `digits` digits from the highest down, keeping leading zeros: 0x1A with 8
  // digits gives "0000001A". Without them the groups would lose their fixed widths and parse_guid
  // would refuse the result.
  auto put = [&](uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) out += hex[(v >> (4 * i)) & 0xF];
  };
  put(g.Data1, 8);
  out += '-';
  put(g.Data2, 4);
  out += '-';
  put(g.Data3, 4);
  out += '-';
  // The fourth group is the first two bytes of Data4; the other six form the last group.
  put(g.Data4[0], 2);
  put(g.Data4[1], 2);
  out += '-';
  for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
  out += '}';
  return out;
}

template <>
struct std::hash<GUID> {
  // Lets GUIDs key unordered containers. It hashes all 16 bytes as two words, so GUIDs that
  // compare equal hash equal. The multiplication comes before the xor and spreads the first word,
  // so that swapped or equal halves do not simply cancel out.
  size_t operator()(const GUID& g) const noexcept {
    uint64_t a, b;
    std::memcpy(&a, &g, 8);
    std::memcpy(&b, reinterpret_cast<const char*>(&g) + 8, 8);
    return std::hash<uint64_t>()(a * 0x9E3779B97F4A7C15ull ^ b);
  }
};

// ---- Geometry ----
struct POINT {
  LONG x, y;
};
struct SIZE {
  LONG cx, cy;
};
struct RECT {
  LONG left, top, right, bottom;
  // Right and bottom lie just outside the rectangle, so no 1 is added: left 0 and right 1920 give
  // 1920. Nothing is clamped; a reversed rectangle gives a negative size.
  constexpr LONG width() const { return right - left; }
  constexpr LONG height() const { return bottom - top; }
  friend constexpr bool operator==(const RECT&, const RECT&) = default;
};
static_assert(sizeof(RECT) == 16);

// Calendar time as the system passes it around (alarms, schedules).
struct SYSTEMTIME {
  // The day of the week stands between month and day, so a positional initialiser must include it.
  WORD wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16);

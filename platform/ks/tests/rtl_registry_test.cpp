/*
 * Checks the kernel's table-driven registry queries and the matching write call against keys
 * seeded for each test. A table entry either stores a value directly in the caller's variable or
 * hands it to a routine; the recording routine turns what it was given into text that is compared
 * with the expected list. Tables end with a zeroed entry, and targets are filled with a marker
 * beforehand so that an untouched one can be told apart.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ks/kernel.h"
#include "ks/pnp.h"
#include "registry/reg_key.h"
#include "registry/registry.h"
#include "vantra/testing.h"

namespace {

using vantra::registry::RegKey;

constexpr char kSvc[] = "System\\CurrentControlSet\\Services\\Velmo\\Pellwick";
// The same key as kSvc, spelt from the root as the kernel calls expect it.
constexpr char kSvcAbs[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Velmo\\Pellwick";

// Each test on its own registry.
struct Seeded {
  // As a member it is set up before the constructor's body runs, so the keys go into the temporary
  // registry.
  vantra::testing::TempHome home;
  Seeded();
};
Seeded::Seeded() {
  RegKey k(HKEY_LOCAL_MACHINE, kSvc, true);
  k.WriteDword("Dword", 0x1234);
  k.WriteString("Country", "Australia");
  uint64_t wide = 0x1122334455667788ull;
  k.WriteValue("Wide", REG_QWORD, &wide, 8);
  // Nine bytes: two strings of three letters with their terminators, and one more zero to close
  // the list.
  k.WriteValue("Multi", REG_MULTI_SZ, "one\0two\0\0", 9);
  RegKey s(HKEY_LOCAL_MACHINE, std::string(kSvc) + "\\Sub", true);
  s.WriteDword("Inner", 77);
  RegKey c(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\VelmoTest", true);
  c.WriteDword("C", 3);
}

// Takes a length in bytes, two for each character, and keeps the low part of each, which is enough
// for the plain ASCII used here.
std::string narrow(const WCHAR* w, size_t bytes) {
  std::string s;
  for (size_t i = 0; i < bytes / 2; ++i) s.push_back(char(w[i]));
  return s;
}

// What a routine saw: "name=type:text-or-dword".
std::vector<std::string> g_seen;
NTSTATUS record(const char* name, ULONG type, void* data, ULONG length, void*, void*) {
  std::string v;
  if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
    EXPECT_EQ(length % 2, 0u);
    // Australia arrives as 20 bytes; taking off 2 leaves 18, or nine characters. An empty value
    // gives 0 instead of wrapping below zero.
    v = narrow(static_cast<WCHAR*>(data), length >= 2 ? length - 2 : 0);  // without the terminator
  } else if (type == REG_DWORD && length == 4) {
    ULONG d;
    std::memcpy(&d, data, 4);
    v = std::to_string(d);
  } else {
    // Other data is recorded by its length alone, so a call made without any value shows as #0.
    v = "#" + std::to_string(length);
  }
  g_seen.push_back(std::string(name ? name : "") + "=" + std::to_string(type) + ":" + v);
  return STATUS_SUCCESS;
}
// Fails at once, to show that the entries after it are not processed.
NTSTATUS refuse(const char*, ULONG, void*, ULONG, void*, void*) { return STATUS_INSUFFICIENT_RESOURCES; }

TEST(RtlQueryRegistryValues, DirectDwordEntries) {
  Seeded seeded;
  const ULONG def = 5;
  struct Case {
    const char* what;
    const char* name;
    ULONG flags;
    // Holds the type of the default, with REG_NONE meaning there is none. Under TYPECHECK it
    // carries the demanded type instead, shifted into the upper bits.
    ULONG defaultType;
    NTSTATUS status;
    ULONG value;  // the target after the call (starts at 0xAAAA)
  } cases[] = {
      {"present value", "Dword", 0, REG_DWORD, STATUS_SUCCESS, 0x1234},
      {"missing takes the default", "Nothing", 0, REG_DWORD, STATUS_SUCCESS, 5},
      {"missing without default is skipped", "Nothing", 0, REG_NONE, STATUS_SUCCESS, 0xAAAA},
      {"missing and required", "Nothing", RTL_QUERY_REGISTRY_REQUIRED, REG_NONE, STATUS_OBJECT_NAME_NOT_FOUND,
       0xAAAA},
      {"required but defaulted", "Nothing", RTL_QUERY_REGISTRY_REQUIRED, REG_DWORD, STATUS_SUCCESS, 5},
      {"eight bytes do not fit a ULONG", "Wide", 0, REG_DWORD, STATUS_BUFFER_TOO_SMALL, 0xAAAA},
      {"a string never goes through a ULONG", "Country", 0, REG_DWORD, STATUS_OBJECT_TYPE_MISMATCH, 0xAAAA},
      {"type check refuses another type", "Wide", RTL_QUERY_REGISTRY_TYPECHECK,
       REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT, STATUS_OBJECT_TYPE_MISMATCH, 0xAAAA},
      {"type check passes its own type", "Dword", RTL_QUERY_REGISTRY_TYPECHECK,
       REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT, STATUS_SUCCESS, 0x1234},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ULONG target = 0xAAAA;
    // The second entry stays zeroed and ends the table.
    RTL_QUERY_REGISTRY_TABLE t[2] = {};
    // DIRECT needs no routine: the value is written to target. The default is supplied in every
    // case and counts only if defaultType says so.
    t[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT | c.flags, c.name, &target, c.defaultType, &def, sizeof def};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kSvcAbs, t, nullptr, nullptr), c.status);
    EXPECT_EQ(target, c.value);
  }
}

TEST(RtlQueryRegistryValues, DirectStrings) {
  Seeded seeded;
  static const WCHAR kDefault[] = u"None";
  struct Case {
    const char* what;
    const char* name;
    // Australia needs nine characters and a terminator, so 20 bytes are just enough and 18 are
    // not.
    USHORT capacity;  // bytes of the caller's buffer
    NTSTATUS status;
    std::string text;  // what the buffer holds after
  } cases[] = {
      {"fits", "Country", 40 * 2, STATUS_SUCCESS, "Australia"},
      {"exactly with terminator", "Country", 10 * 2, STATUS_SUCCESS, "Australia"},
      {"no room for the terminator", "Country", 9 * 2, STATUS_BUFFER_TOO_SMALL, "xxxxxxxxx"},
      {"missing takes the string default", "Nothing", 40 * 2, STATUS_SUCCESS, "None"},
      {"a number never goes through a string record", "Dword", 40 * 2, STATUS_OBJECT_TYPE_MISMATCH, "xxxxxxxx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Filled with x so that a refused query can be shown to have written nothing.
    std::vector<WCHAR> buffer(c.capacity / 2, u'x');
    UNICODE_STRING s{0, c.capacity, buffer.data()};
    RTL_QUERY_REGISTRY_TABLE t[2] = {};
    // The default's length is given as 0, so it has to be found from the string's own terminator.
    t[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, c.name, &s, REG_SZ, kDefault, 0};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, "Velmo\\Pellwick", t, nullptr, nullptr), c.status);
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(narrow(buffer.data(), s.Length), c.text);
      // Length leaves out the terminator, so for Australia it is 18 and the zero sits at index 9.
      EXPECT_EQ(buffer[s.Length / 2], 0);
    } else {
      // On failure text is a run of x, and its length decides how much of the buffer is compared.
      EXPECT_EQ(narrow(buffer.data(), c.text.size() * 2), c.text);
      EXPECT_EQ(s.Length, 0);
    }
  }
}

TEST(RtlQueryRegistryValues, RoutinesSubkeysAndPaths) {
  Seeded seeded;
  RTL_QUERY_REGISTRY_TABLE end{};
  struct Case {
    const char* what;
    ULONG relativeTo;
    const char* path;
    std::vector<RTL_QUERY_REGISTRY_TABLE> entries;
    NTSTATUS status;
    // What the recording routine saw, in order. 0x1234 prints as 4660. A split multi-string
    // arrives as separate type 1 strings, a whole one as type 7 with its inner zeros kept. In the
    // subkey case Dword is looked up under Sub first, is not there and is skipped, then is found
    // after TOPKEY.
    std::vector<std::string> seen;
  } cases[] = {
      {"one named value", RTL_REGISTRY_SERVICES, "Velmo\\Pellwick", {{record, 0, "Dword", nullptr, 0, nullptr, 0}},
       STATUS_SUCCESS, {"Dword=4:4660"}},
      {"multi-string once per string", RTL_REGISTRY_SERVICES, "Velmo\\Pellwick",
       {{record, 0, "Multi", nullptr, 0, nullptr, 0}}, STATUS_SUCCESS, {"Multi=1:one", "Multi=1:two"}},
      {"multi-string whole with NOEXPAND", RTL_REGISTRY_SERVICES, "Velmo\\Pellwick",
       {{record, RTL_QUERY_REGISTRY_NOEXPAND, "Multi", nullptr, 0, nullptr, 0}}, STATUS_SUCCESS,
       {std::string("Multi=7:one\0two\0", 16)}},
      {"no name: every value", RTL_REGISTRY_SERVICES, "Velmo\\Pellwick\\Sub",
       {{record, 0, nullptr, nullptr, 0, nullptr, 0}}, STATUS_SUCCESS, {"Inner=4:77"}},
      {"control-relative", RTL_REGISTRY_CONTROL, "VelmoTest", {{record, 0, "C", nullptr, 0, nullptr, 0}},
       STATUS_SUCCESS, {"C=4:3"}},
      {"subkey then top key", RTL_REGISTRY_SERVICES, "Velmo\\Pellwick",
       {{nullptr, RTL_QUERY_REGISTRY_SUBKEY, "Sub", nullptr, 0, nullptr, 0},
        {record, 0, "Inner", nullptr, 0, nullptr, 0},
        {record, 0, "Dword", nullptr, 0, nullptr, 0},
        {nullptr, RTL_QUERY_REGISTRY_TOPKEY, "", nullptr, 0, nullptr, 0},
        {record, 0, "Dword", nullptr, 0, nullptr, 0}},
       STATUS_SUCCESS, {"Inner=4:77", "Dword=4:4660"}},
      {"missing subkey required", RTL_REGISTRY_SERVICES, "Velmo\\Pellwick",
       {{nullptr, RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_REQUIRED, "Gone", nullptr, 0, nullptr, 0}},
       STATUS_OBJECT_NAME_NOT_FOUND, {}},
      {"novalue calls once", RTL_REGISTRY_SERVICES, "Velmo\\Pellwick",
       {{record, RTL_QUERY_REGISTRY_NOVALUE, "Tick", nullptr, 0, nullptr, 0}}, STATUS_SUCCESS, {"Tick=0:#0"}},
      {"a routine's failure stops the table", RTL_REGISTRY_SERVICES, "Velmo\\Pellwick",
       {{refuse, 0, "Dword", nullptr, 0, nullptr, 0}, {record, 0, "Dword", nullptr, 0, nullptr, 0}},
       STATUS_INSUFFICIENT_RESOURCES, {}},
      {"missing key", RTL_REGISTRY_SERVICES, "Velmo\\Nobody", {{record, 0, "Dword", nullptr, 0, nullptr, 0}},
       STATUS_OBJECT_NAME_NOT_FOUND, {}},
      {"missing optional key: defaults only", RTL_REGISTRY_SERVICES | RTL_REGISTRY_OPTIONAL, "Velmo\\Nobody",
       {{record, 0, "Dword", nullptr, 0, nullptr, 0}}, STATUS_SUCCESS, {}},
      {"absolute path outside the registry", RTL_REGISTRY_ABSOLUTE, "System\\CurrentControlSet",
       {{record, 0, "Dword", nullptr, 0, nullptr, 0}}, STATUS_OBJECT_NAME_INVALID, {}},
      {"unknown relative-to", 9, "x", {{record, 0, "Dword", nullptr, 0, nullptr, 0}}, STATUS_INVALID_PARAMETER, {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_seen.clear();
    // Added before data() is called, since growing the vector may move its entries.
    c.entries.push_back(end);
    EXPECT_EQ(RtlQueryRegistryValues(c.relativeTo, c.path, c.entries.data(), nullptr, nullptr), c.status);
    EXPECT_EQ(g_seen, c.seen);
  }
}

TEST(RtlQueryRegistryValues, DeleteAfterReadAndOpenKeyHandle) {
  Seeded seeded;
  HANDLE key = nullptr;
  ASSERT_EQ(ZwOpenKey(&key, KEY_ALL_ACCESS, nullptr, kSvcAbs), STATUS_SUCCESS);
  ULONG v = 0;
  RTL_QUERY_REGISTRY_TABLE t[2] = {};
  t[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_DELETE, "Dword", &v, REG_DWORD, nullptr, 0};
  // With RTL_REGISTRY_HANDLE the path parameter carries an open key handle, hence the cast.
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<const char*>(key), t, nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(v, 0x1234u);
  // REQUIRED turns a missing value into an error; without it the deleted value would simply be
  // skipped. The entry still says REG_DWORD, but its default pointer is null, so no default steps
  // in.
  t[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED;
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<const char*>(key), t, nullptr, nullptr),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

TEST(RtlWriteRegistryValue, WritesWhatQueriesRead) {
  Seeded seeded;
  const ULONG dword = 0xBEEF;
  // The size includes the terminator: seven characters, 14 bytes, of which record drops the last
  // two.
  static const WCHAR text[] = u"Taiwan";
  struct Case {
    const char* what;
    ULONG relativeTo;
    const char* path;
    const char* name;
    ULONG type;
    const void* data;
    ULONG length;
    NTSTATUS status;
    // Empty when the write is refused and nothing may be found. 0xBEEF reads back as 48879.
    std::string seen;  // as a routine reads it back from kSvc\New
  } cases[] = {
      {"dword, key created", RTL_REGISTRY_ABSOLUTE, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Velmo"
                                                    "\\Pellwick\\New",
       "D", REG_DWORD, &dword, 4, STATUS_SUCCESS, "D=4:48879"},
      {"UTF-16 string", RTL_REGISTRY_SERVICES, "Velmo\\Pellwick\\New", "S", REG_SZ, text, sizeof text,
       STATUS_SUCCESS, "S=1:Taiwan"},
      {"odd string length", RTL_REGISTRY_SERVICES, "Velmo\\Pellwick\\New", "Odd", REG_SZ, text, 5,
       STATUS_INVALID_PARAMETER, ""},
      {"data without a pointer", RTL_REGISTRY_SERVICES, "Velmo\\Pellwick\\New", "Null", REG_BINARY, nullptr, 4,
       STATUS_INVALID_PARAMETER, ""},
      {"no value name", RTL_REGISTRY_SERVICES, "Velmo\\Pellwick\\New", nullptr, REG_DWORD, &dword, 4,
       STATUS_INVALID_PARAMETER, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RtlWriteRegistryValue(c.relativeTo, c.path, c.name, c.type, c.data, c.length), c.status);
    g_seen.clear();
    RTL_QUERY_REGISTRY_TABLE t[2] = {};
    // A null name would ask for every value in the key and pick up those written by earlier cases,
    // so a name that does not exist is used instead.
    t[0] = {record, 0, c.name ? c.name : "none", nullptr, 0, nullptr, 0};
    // OPTIONAL lets the read-back pass even if the New key is not there. The first case creates it
    // and the later ones share it.
    RtlQueryRegistryValues(RTL_REGISTRY_SERVICES | RTL_REGISTRY_OPTIONAL, "Velmo\\Pellwick\\New", t, nullptr,
                           nullptr);
    EXPECT_EQ(g_seen, c.seen.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.seen});
  }
}

TEST(RtlQueryRegistryValues, AbovePassiveIsReported) {
  Seeded seeded;
  // Must be in place before the calls below, as an unrecorded breach ends the process.
  ks::ViolationRecorder rec;
  ULONG v = 0;
  RTL_QUERY_REGISTRY_TABLE t[2] = {};
  t[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, "Dword", &v, REG_DWORD, nullptr, 0};
  // Both calls are made at DISPATCH. Only the reports are checked, not what the calls return or
  // leave in v.
  ks::run_at_irql(DISPATCH_LEVEL, [&] {
    RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kSvcAbs, t, nullptr, nullptr);
    RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kSvcAbs, "Dword", REG_DWORD, &v, 4);
  });
  EXPECT_TRUE(rec.any("RtlQueryRegistryValues above PASSIVE_LEVEL"));
  EXPECT_TRUE(rec.any("RtlWriteRegistryValue above PASSIVE_LEVEL"));
}

}  // namespace

/*
 * Exercises the registry calls with raw handles, then the RegKey and RegIniFile wrappers over
 * them, against a database in a temporary home. The raw tests check return codes, reported sizes
 * and untouched buffers, and close the handles they open. The wrapper tests check what callers get
 * instead of codes: an empty optional, a default or false. Several tests write through one handle
 * and read through another, so they also show that handles share the stored state and keep no copy
 * of their own.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "registry/reg_key.h"
#include "registry/registry.h"
#include "vantra/testing.h"

using vantra::registry::RegKey;

namespace {

class Registry : public ::testing::Test {
 protected:
  // A fixture member, so each test has its own database before its body runs, and it outlives the
  // RegKey objects made in that body.
  vantra::testing::TempHome home;

  static HKEY create(HKEY root, const char* path) {
    HKEY k = nullptr;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. After a failure the test goes on with whatever handle the call left.
    EXPECT_EQ(RegCreateKeyEx(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
    return k;
  }
  static std::vector<std::string> sub_keys(HKEY k) {
    std::vector<std::string> out;
    char name[256];
    for (DWORD i = 0;; ++i) {
      // Reset in each round: the call takes the buffer size in len and returns the name's length
      // in it.
      DWORD len = sizeof name;
      // Any failure ends the list, not just running out of keys, so a broken enumeration shows up
      // as a list that is too short.
      if (RegEnumKeyEx(k, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      out.emplace_back(name, len);
    }
    return out;
  }
};

TEST_F(Registry, NamesAreCaseInsensitiveAndKeepTheFirstSpelling) {
  DWORD disp = 0;
  HKEY a = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Velmo\\OskaHDTV\\Data", 0, nullptr, 0, KEY_ALL_ACCESS,
                           nullptr, &a, &disp),
            ERROR_SUCCESS);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  HKEY b = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "software\\velmo\\oskahdtv\\DATA", 0, nullptr, 0, KEY_ALL_ACCESS,
                           nullptr, &b, &disp),
            ERROR_SUCCESS);
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);

  DWORD one = 1, two = 2;
  ASSERT_EQ(RegSetValueEx(a, "AirRF", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), ERROR_SUCCESS);
  // The same value as "AirRF" above, so 2 replaces 1. The enumeration below finds a single entry,
  // still spelled as it was first written.
  ASSERT_EQ(RegSetValueEx(b, "AIRRF", 0, REG_DWORD, reinterpret_cast<BYTE*>(&two), 4), ERROR_SUCCESS);
  DWORD got = 0, size = 4, type = 0;
  ASSERT_EQ(RegQueryValueEx(a, "airrf", nullptr, &type, reinterpret_cast<BYTE*>(&got), &size), ERROR_SUCCESS);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(type, REG_DWORD);

  char name[64];
  DWORD len = sizeof name;
  ASSERT_EQ(RegEnumValue(b, 0, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "AirRF");
  EXPECT_EQ(RegEnumValue(b, 1, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  HKEY sw = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "SOFTWARE\\VELMO", 0, KEY_READ, &sw), ERROR_SUCCESS);
  EXPECT_EQ(sub_keys(sw), std::vector<std::string>{"OskaHDTV"});
  for (HKEY k : {a, b, sw}) EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
}

TEST_F(Registry, TypedValuesComeBackAsWritten) {
  struct Case {
    const char* name;
    DWORD type;
    // Bytes handed in and bytes expected back. They differ only where a terminator is missing:
    // 'x','y' gains one NUL, and 'a',0,'b' gains two, one to end "b" and one to end the list.
    std::vector<uint8_t> in, out;
  };
  const std::vector<Case> cases = {
      {"Dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}, {0x78, 0x56, 0x34, 0x12}},
      {"Qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"Text", REG_SZ, {'a', 'b', 0}, {'a', 'b', 0}},
      {"Unterminated", REG_SZ, {'x', 'y'}, {'x', 'y', 0}},
      {"Expand", REG_EXPAND_SZ, {'%', 'H', '%', 0}, {'%', 'H', '%', 0}},
      {"Binary", REG_BINARY, {0, 0xFF, 0, 7}, {0, 0xFF, 0, 7}},
      {"EmptyBinary", REG_BINARY, {}, {}},
      {"Multi", REG_MULTI_SZ, {'a', 0, 'b', 'c', 0, 0}, {'a', 0, 'b', 'c', 0, 0}},
      {"MultiUnterminated", REG_MULTI_SZ, {'a', 0, 'b'}, {'a', 0, 'b', 0, 0}},
      {"None", REG_NONE, {9, 9}, {9, 9}},
      {"", REG_SZ, {'d', 'e', 'f', 0}, {'d', 'e', 'f', 0}},  // the default value
  };
  HKEY k = create(HKEY_LOCAL_MACHINE, "Software\\Velmo\\VantraHDTV");
  // The whole set is written before the first read, so a value that disturbed its neighbours would
  // be noticed.
  for (const auto& c : cases)
    ASSERT_EQ(RegSetValueEx(k, c.name, 0, c.type, c.in.data(), static_cast<DWORD>(c.in.size())), ERROR_SUCCESS)
        << c.name;
  for (const auto& c : cases) {
    DWORD type = 0, size = 0;
    // With a null buffer the call reports only type and size, which sizes the buffer for the
    // second call. For "EmptyBinary" the size is 0, and data() of an empty vector may itself be
    // null, so the second call must succeed with that too.
    ASSERT_EQ(RegQueryValueEx(k, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS) << c.name;
    std::vector<uint8_t> got(size);
    ASSERT_EQ(RegQueryValueEx(k, c.name, nullptr, &type, got.data(), &size), ERROR_SUCCESS) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(got, c.out) << c.name;
  }
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueEx(k, nullptr, nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);  // null = default
  // 'd', 'e', 'f' and the NUL: the size of a string includes its terminator.
  EXPECT_EQ(size, 4u);
  RegCloseKey(k);
}

TEST_F(Registry, ReadsReportSizesAndLeaveTheBufferAloneOnFailure) {
  HKEY k = create(HKEY_CURRENT_USER, "Software\\Test");
  const uint8_t data[130] = {1, 2, 3};
  ASSERT_EQ(RegSetValueEx(k, "RF1", 0, REG_BINARY, data, sizeof data), ERROR_SUCCESS);

  uint8_t buf[64];
  // 0xAA does not occur in the stored data (1, 2, 3, then zeros), so even a partial copy into the
  // buffer would be seen.
  std::memset(buf, 0xAA, sizeof buf);
  DWORD size = sizeof buf, type = 0;
  EXPECT_EQ(RegQueryValueEx(k, "RF1", nullptr, &type, buf, &size), ERROR_MORE_DATA);
  // The size needed, not the 64 offered, so a caller can allocate that much and ask again.
  EXPECT_EQ(size, 130u);
  EXPECT_EQ(type, REG_BINARY);
  for (uint8_t b : buf) ASSERT_EQ(b, 0xAA);

  // The failed call left 130 here, more than buf holds, so the true capacity must be set again
  // before the next call.
  size = sizeof buf;
  EXPECT_EQ(RegQueryValueEx(k, "Missing", nullptr, &type, buf, &size), ERROR_FILE_NOT_FOUND);
  for (uint8_t b : buf) ASSERT_EQ(b, 0xAA);

  uint8_t big[130];
  size = sizeof big;
  EXPECT_EQ(RegQueryValueEx(k, "RF1", nullptr, nullptr, big, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::memcmp(big, data, sizeof data), 0);
  // A buffer without a size is refused, since the call could not tell how much fits.
  EXPECT_EQ(RegQueryValueEx(k, "RF1", nullptr, nullptr, big, nullptr), ERROR_INVALID_PARAMETER);
  RegCloseKey(k);
}

TEST_F(Registry, RefusesBadArgumentsAndWritesThroughReadOnlyHandles) {
  HKEY k = create(HKEY_CURRENT_USER, "Software\\Test");
  uint8_t three[3] = {};
  // Fixed-size types must have their exact length: three bytes are too few for a DWORD (4) and for
  // a QWORD (8).
  EXPECT_EQ(RegSetValueEx(k, "D", 0, REG_DWORD, three, 3), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegSetValueEx(k, "Q", 0, REG_QWORD, three, 3), ERROR_INVALID_PARAMETER);
  RegCloseKey(k);

  HKEY ro = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Test", 0, KEY_READ, &ro), ERROR_SUCCESS);
  DWORD v = 1;
  HKEY sub = nullptr;
  // The right to write belongs to the handle, not the key: the same key was opened with full
  // access above.
  EXPECT_EQ(RegSetValueEx(ro, "X", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCreateKeyEx(ro, "Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), ERROR_ACCESS_DENIED);
  // "X" was never stored, yet the answer is access denied and not file not found, so the handle's
  // rights are checked before the value is looked up.
  EXPECT_EQ(RegDeleteValue(ro, "X"), ERROR_ACCESS_DENIED);
  RegCloseKey(ro);

  // Starts as a non-null junk pointer, to prove that a failed open sets the result to null and
  // leaves no stale handle behind.
  HKEY missing = reinterpret_cast<HKEY>(&v);
  EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Nothing", 0, KEY_READ, &missing), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, std::string(300, 'x').c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                           &sub, nullptr),
            ERROR_INVALID_PARAMETER);
}

TEST_F(Registry, SubKeysEnumerateInCaseInsensitiveOrderValuesInCreationOrder) {
  HKEY k = create(HKEY_CURRENT_USER, "Software\\Order");
  for (const char* n : {"beta", "Alpha", "gamma", "ALPHA2", "_x"}) RegCloseKey(create(k, n));
  // '_' (0x5F) comes after 'Z' (0x5A) but before 'a' (0x61), so "_x" in last place means that
  // letters compare as upper case. In plain byte order "ALPHA2" would come before "Alpha".
  EXPECT_EQ(sub_keys(k), (std::vector<std::string>{"Alpha", "ALPHA2", "beta", "gamma", "_x"}));

  char small[4];
  DWORD len = sizeof small;
  // "Alpha" needs six bytes with its NUL and only four are offered.
  EXPECT_EQ(RegEnumKeyEx(k, 0, small, &len, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  len = sizeof small;
  // Five sub-keys take the indexes 0 to 4, so 5 is the first one past the end.
  EXPECT_EQ(RegEnumKeyEx(k, 5, small, &len, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  // The false only keeps a missing key from being created; the key still opens for writing, as the
  // next lines need.
  RegKey r(HKEY_CURRENT_USER, "Software\\Order", false);
  for (const char* n : {"zeta", "Alpha", "mid"}) r.WriteDword(n, 1);
  r.WriteDword("ZETA", 2);  // rewriting keeps the place and the spelling
  r.DeleteValue("Alpha");
  r.WriteString("alpha", "again");  // a new value goes last
  EXPECT_EQ(r.GetValueNames(), (std::vector<std::string>{"zeta", "mid", "alpha"}));

  DWORD subs = 0, vals = 0, longest = 0;
  ASSERT_EQ(RegQueryInfoKey(k, nullptr, nullptr, nullptr, &subs, &longest, nullptr, &vals, nullptr, nullptr, nullptr,
                            nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subs, 5u);
  EXPECT_EQ(vals, 3u);
  // The length of "ALPHA2" without its NUL; a caller has to add one when sizing a name buffer.
  EXPECT_EQ(longest, 6u);
  RegCloseKey(k);
}

TEST_F(Registry, DeletingKeysAndTrees) {
  HKEY data = create(HKEY_CURRENT_USER, "Software\\Velmo\\OskaHDTV\\Data");
  // Creates EncryptedInfo and RF1 in one call. The handle stays open on purpose, to be used after
  // its key has been deleted.
  HKEY info = create(data, "EncryptedInfo\\RF1");
  DWORD v = 7;
  ASSERT_EQ(RegSetValueEx(info, "x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_SUCCESS);

  EXPECT_EQ(RegDeleteKey(data, "EncryptedInfo"), ERROR_ACCESS_DENIED);  // has a sub-key
  EXPECT_EQ(RegDeleteKey(data, "Nothing"), ERROR_FILE_NOT_FOUND);
  // Given a name, the call removes that key along with what is below it, and the name matches in
  // any case. Given null, as further down, it only empties the key of the handle.
  EXPECT_EQ(RegDeleteTree(data, "encryptedinfo"), ERROR_SUCCESS);
  EXPECT_TRUE(sub_keys(data).empty());
  // A handle whose key is gone says so, and does not bring the key back.
  EXPECT_EQ(RegSetValueEx(info, "x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_KEY_DELETED);
  // Not file not found, which is what a missing value gives in a key that still exists, as "Top"
  // shows below.
  EXPECT_EQ(RegQueryValueEx(info, "x", nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  RegCloseKey(info);

  RegCloseKey(create(data, "Device1"));
  ASSERT_EQ(RegSetValueEx(data, "Top", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTree(data, nullptr), ERROR_SUCCESS);  // empties the key, which stays
  EXPECT_TRUE(sub_keys(data).empty());
  EXPECT_EQ(RegQueryValueEx(data, "Top", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  // The handle still works after the key was emptied, so the key was kept and not deleted and made
  // anew.
  EXPECT_EQ(RegSetValueEx(data, "Top", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_SUCCESS);
  RegCloseKey(data);

  RegCloseKey(create(HKEY_CURRENT_USER, "Software\\Leaf"));
  EXPECT_EQ(RegDeleteKey(HKEY_CURRENT_USER, "SOFTWARE\\leaf"), ERROR_SUCCESS);
  // An empty name would mean the root itself, which cannot be deleted this way.
  EXPECT_EQ(RegDeleteKey(HKEY_CURRENT_USER, ""), ERROR_INVALID_PARAMETER);
}

TEST_F(Registry, ClassesRootMergesMachineAndUserTrees) {
  RegKey lm(HKEY_LOCAL_MACHINE, "Software\\Classes\\CLSID\\{1}", true);
  lm.WriteString("", "machine");
  lm.WriteString("OnlyMachine", "m");
  RegKey cu(HKEY_CURRENT_USER, "Software\\Classes\\CLSID\\{1}", true);
  // The default value now exists in both trees while "OnlyMachine" is in one, so the reads below
  // show both the user's value winning and the machine's showing through.
  cu.WriteString("", "user");
  RegKey(HKEY_CURRENT_USER, "Software\\Classes\\CLSID\\{2}", true);

  RegKey cr(HKEY_CLASSES_ROOT, "CLSID\\{1}", false);
  ASSERT_TRUE(cr.IsOpen());
  EXPECT_EQ(cr.ReadString(""), "user");
  EXPECT_EQ(cr.ReadString("OnlyMachine"), "m");
  // The default value is listed once although both trees have it. The user's values come first,
  // then those that only the machine's tree has.
  EXPECT_EQ(cr.GetValueNames(), (std::vector<std::string>{"", "OnlyMachine"}));

  RegKey clsid(HKEY_CLASSES_ROOT, "CLSID", false);
  // "{1}" is in both trees and "{2}" only in the user's; the merged list names each once.
  EXPECT_EQ(clsid.GetKeyNames(), (std::vector<std::string>{"{1}", "{2}"}));

  // Writes go to the user's tree; the machine's stays as it was.
  ASSERT_TRUE(cr.WriteString("OnlyMachine", "changed"));
  EXPECT_EQ(lm.ReadString("OnlyMachine"), "m");
  // This handle was opened on the user's tree before the write through the merged view, and it
  // sees the result.
  EXPECT_EQ(cu.ReadString("OnlyMachine"), "changed");
  RegKey fresh(HKEY_CLASSES_ROOT, "CLSID\\{3}\\InprocServer32", true);
  ASSERT_TRUE(fresh.WriteString("ThreadingModel", "Both"));
  // The missing keys on the path were created in the user's tree; the next line checks that the
  // machine's tree got none of them.
  EXPECT_TRUE(RegKey(HKEY_CURRENT_USER).KeyExists("Software\\Classes\\CLSID\\{3}\\InprocServer32"));
  EXPECT_FALSE(RegKey(HKEY_LOCAL_MACHINE).KeyExists("Software\\Classes\\CLSID\\{3}"));

  // A delete takes the key out of the merged view: from both trees.
  EXPECT_TRUE(RegKey(HKEY_CLASSES_ROOT).DeleteKey("CLSID\\{1}"));
  // Were the machine's copy left in place, the key would still be visible in the merged view after
  // the delete.
  EXPECT_FALSE(RegKey(HKEY_LOCAL_MACHINE).KeyExists("Software\\Classes\\CLSID\\{1}"));
  EXPECT_FALSE(RegKey(HKEY_CLASSES_ROOT).KeyExists("CLSID\\{1}"));
}

TEST_F(Registry, UsersDefaultAndOneViewForBothWordSizes) {
  // Present in a new registry, without the test having created it.
  EXPECT_TRUE(RegKey(HKEY_USERS).KeyExists(".DEFAULT"));
  // The Wow6432Node part is dropped when the path is split, so this path and the shorter one below
  // name the same key, and 82 written through one is read through the other.
  RegKey a(HKEY_LOCAL_MACHINE, "Software\\Wow6432Node\\Velmo\\VantraHDTV", true);
  a.WriteDword("Country", 82);
  RegKey b(HKEY_LOCAL_MACHINE, "Software\\Velmo\\VantraHDTV", false);
  EXPECT_EQ(b.ReadDword("Country"), 82u);
}

TEST_F(Registry, RegKeyTreatsAnotherTypeAsMissing) {
  RegKey k(HKEY_CURRENT_USER);
  ASSERT_TRUE(k.OpenKey("\\Software\\Velmo\\OskaHDTV\\Data", true));
  ASSERT_TRUE(k.OpenKey("Device1", true));  // relative to the open key
  // A leading backslash starts again from the root. Without it the path would be looked up below
  // Device1, the key opened just before.
  ASSERT_TRUE(k.OpenKey("\\Software\\Velmo\\OskaHDTV\\Data", false));
  EXPECT_EQ(k.GetKeyNames(), std::vector<std::string>{"Device1"});

  k.WriteString("Text", "12");
  k.WriteDword("Number", 0xFFFFFFFF);
  k.WriteBinary("Blob", std::vector<uint8_t>(28, 5));
  k.WriteMultiString("List", {"one", "two"});
  k.WriteExpandString("Path", "%HOME%\\x");
  k.WriteQword("Big", 1ull << 40);

  // The stored 32 bits are read as signed, so 0xFFFFFFFF comes back as -1.
  EXPECT_EQ(k.ReadInteger("Number"), -1);
  // The text "12" is not converted to a number: for RegKey the type must match. RegIniFile, tested
  // below, does parse text.
  EXPECT_FALSE(k.ReadInteger("Text").has_value());
  EXPECT_FALSE(k.ReadString("Number").has_value());
  EXPECT_FALSE(k.ReadBinary("Text").has_value());
  // The default stands in for a value of the wrong type as well as for a missing one.
  EXPECT_EQ(k.ReadInteger("Text", 9), 9);
  // Returned as stored: reading does not replace %HOME%.
  EXPECT_EQ(k.ReadString("Path"), "%HOME%\\x");
  EXPECT_EQ(k.ReadMultiString("List"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(k.ReadQword("Big"), 1ull << 40);
  EXPECT_TRUE(k.ValueExists("number"));
  EXPECT_FALSE(k.ValueExists("Nope"));

  uint8_t small[16];
  std::memset(small, 0xCC, sizeof small);
  EXPECT_FALSE(k.ReadBinary("Blob", small, sizeof small));  // 28 bytes do not fit
  // A value that does not fit is not cut short: the call fails and the buffer keeps its filler.
  for (uint8_t b : small) ASSERT_EQ(b, 0xCC);
  uint8_t fits[28];
  size_t got = 0;
  EXPECT_TRUE(k.ReadBinary("Blob", fits, sizeof fits, &got));
  EXPECT_EQ(got, 28u);

  RegKey ro(HKEY_CURRENT_USER);
  ASSERT_TRUE(ro.OpenKeyReadOnly("Software\\Velmo\\OskaHDTV\\Data"));
  EXPECT_FALSE(ro.WriteDword("Number", 1));
  // The wrapper returns only false; the reason has to be fetched from LastError.
  EXPECT_EQ(ro.LastError(), ERROR_ACCESS_DENIED);

  EXPECT_TRUE(k.DeleteKey("Device1"));
  // Device1 was the only sub-key, so its removal leaves none.
  EXPECT_FALSE(k.HasSubKeys());
  EXPECT_FALSE(k.DeleteKey(""));
}

// The write generation moves with each committed write and with nothing else; a changed home
// folder is another database at once, though calls no longer resolve the folder each time.
TEST_F(Registry, WriteGenerationCountsCommittedWritesAndAnotherHomeIsAnotherDatabase) {
  using vantra::registry::write_generation;
  const char* path = "Software\\Vantra\\Generation";
  RegKey key(HKEY_CURRENT_USER, path, true);
  // Taken after the key was created, because that creation is a committed write and would move the
  // count too.
  const uint64_t start = write_generation();
  EXPECT_FALSE(key.ReadDword("A").has_value());
  EXPECT_FALSE(key.ValueExists("A"));
  EXPECT_EQ(write_generation(), start) << "reads";
  ASSERT_TRUE(key.WriteDword("A", 1));
  const uint64_t written = write_generation();
  EXPECT_GT(written, start);
  // Two bytes are the wrong size for a DWORD, so the write is refused and the generation must
  // stand still.
  EXPECT_FALSE(key.WriteValue("B", REG_DWORD, "xy", 2));
  EXPECT_EQ(write_generation(), written) << "a refused write";
  {
    // Switches the home folder for this block only. Its destructor brings the first home back,
    // which the read after the block relies on.
    vantra::testing::TempHome other;
    RegKey there(HKEY_CURRENT_USER, path, false);
    EXPECT_FALSE(there.IsOpen()) << "another home, another database";
  }
  RegKey again(HKEY_CURRENT_USER, path, false);
  EXPECT_EQ(again.ReadDword("A"), 1u) << "back home";
}

TEST_F(Registry, HandlesSeeAnotherHandlesWriteAtOnce) {
  // Opened first because it creates the key: the reader is opened with false and would not open on
  // a missing one.
  RegKey writer(HKEY_CURRENT_USER, "Software\\Velmo\\OskaHDTV\\Data", true);
  RegKey reader(HKEY_CURRENT_USER, "Software\\Velmo\\OskaHDTV\\Data", false);
  for (DWORD i = 0; i < 5; ++i) {
    writer.WriteDword("MdbCheckingState", i);
    // The reader is never opened again between the writes, so a handle that kept values from an
    // earlier read would fail from the second round on.
    EXPECT_EQ(reader.ReadDword("MdbCheckingState"), i);
  }
}

}  // namespace

namespace {

TEST_F(Registry, IniFileKeysHaveSectionsOfValues) {
  vantra::registry::RegIniFile ini("OskaChanseeker");
  EXPECT_TRUE(RegKey(HKEY_CURRENT_USER).KeyExists("OskaChanseeker"));
  // Neither section nor value exists yet, so the reads give back the defaults passed in.
  EXPECT_EQ(ini.ReadInteger("Data", "IsAirSignal", 1), 1);
  EXPECT_EQ(ini.ReadString("Data", "DtvAirChannels", "14,15"), "14,15");
  ASSERT_TRUE(ini.WriteInteger("Data", "DtvChannelIndex", -3));
  ASSERT_TRUE(ini.WriteBool("Data", "IsAirSignal", false));
  ASSERT_TRUE(ini.WriteString("Other", "Name", "x"));
  EXPECT_EQ(ini.ReadInteger("Data", "DtvChannelIndex", 0), -3);
  EXPECT_FALSE(ini.ReadBool("Data", "IsAirSignal", true));
  // Integers are stored as decimal text, not as a DWORD, so another reader of this key must expect
  // a string.
  EXPECT_EQ(RegKey(HKEY_CURRENT_USER, "OskaChanseeker\\Data", false).ReadString("DtvChannelIndex"), "-3");

  // Writes to the section's key directly, to store forms that WriteInteger does not produce.
  RegKey data(HKEY_CURRENT_USER, "OskaChanseeker\\Data", false);
  data.WriteDword("AsDword", 7);
  data.WriteString("Hex", "0x10");
  data.WriteString("Junk", "12abc");
  data.WriteString("TooBig", "99999999999");
  // A real DWORD is accepted as well as text.
  EXPECT_EQ(ini.ReadInteger("Data", "AsDword", 0), 7);
  EXPECT_EQ(ini.ReadInteger("Data", "Hex", 0), 16);
  // The whole text must be a number: "12abc" gives the default 5 and not 12.
  EXPECT_EQ(ini.ReadInteger("Data", "Junk", 5), 5);
  // 99999999999 is beyond the 32-bit limit of 2147483647, so the default is returned and not a
  // wrapped or clamped number.
  EXPECT_EQ(ini.ReadInteger("Data", "TooBig", 5), 5);

  // Sections are the sub-keys of the file's key, and the entries of a section are the values in
  // it.
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Data", "Other"}));
  EXPECT_EQ(ini.ReadSection("Other"), std::vector<std::string>{"Name"});
  // Here DeleteKey removes one value from a section, unlike RegKey::DeleteKey, which removes a
  // sub-key. The section itself is taken away by EraseSection on the next line.
  EXPECT_TRUE(ini.DeleteKey("Other", "Name"));
  EXPECT_TRUE(ini.EraseSection("Other"));
  EXPECT_EQ(ini.ReadSections(), std::vector<std::string>{"Data"});
}

}  // namespace

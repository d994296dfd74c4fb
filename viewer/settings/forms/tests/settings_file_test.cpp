// SAVE and LOAD: the Data branch to a REGEDIT4 file and back; a file naming other keys, or
// malformed, changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "optionform/settings_file.h"
#include "registry/registry.h"
#include "settings/pvr_registry.h"
#include "vantra/testing.h"
#include "win/files.h"

using namespace vantra::optionform;
using vantra::settings::kDataKey;
using vantra::settings::TPvrRegistry;

namespace {

// Binary mode keeps the "\r\n" of the test texts as given. Opening truncates an existing file, and
// the stream closes on return, so the content is complete on disk before a caller has it read.
void Write(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

}  // namespace

// Stores values in the branch and in a sub-key, exports them, overwrites them with different ones
// and imports the file. The last three checks therefore pass only if the import really wrote.
TEST(SettingsFile, SaveThenLoadRestoresEveryValueOfTheBranch) {
  // Declared first so that it is destroyed last, after the registry objects opened below.
  vantra::testing::TempHome home;
  {
    TPvrRegistry data(HKEY_CURRENT_USER, kDataKey);
    data.WriteInteger("AirSignal", 1);
    // The value is C:\Rec "new": the backslash and both quotes need escaping in the file and must
    // come back unescaped.
    data.WriteString("RecordPath", "C:\\Rec \"new\"");
    TPvrRegistry device(HKEY_CURRENT_USER, std::string(kDataKey) + "\\Device0");
    // The sub-key shows that the export descends below the branch itself, and -1 that a dword with
    // all bits set reads back as a signed number.
    device.WriteInteger("AudioMixerIndex", -1);
  }
  const auto file = home.path() / "config.reg";
  std::string why;
  ASSERT_TRUE(ExportSettings(file, &why)) << why;
  {
    TPvrRegistry data(HKEY_CURRENT_USER, kDataKey);
    // Without these overwrites the old values would still be there, and an import that did nothing
    // would pass.
    data.WriteInteger("AirSignal", 0);
    data.WriteString("RecordPath", "elsewhere");
    TPvrRegistry(HKEY_CURRENT_USER, std::string(kDataKey) + "\\Device0").WriteInteger("AudioMixerIndex", 3);
  }
  ASSERT_TRUE(ImportSettings(file, &why)) << why;
  TPvrRegistry data(HKEY_CURRENT_USER, kDataKey);
  // The default -5 is neither the saved 1 nor the overwritten 0, so a lost value and a stale one
  // can be told apart in the failure message.
  EXPECT_EQ(data.ReadInteger("AirSignal", -5), 1);
  EXPECT_EQ(data.ReadString("RecordPath", ""), "C:\\Rec \"new\"");
  EXPECT_EQ(TPvrRegistry(HKEY_CURRENT_USER, std::string(kDataKey) + "\\Device0").ReadInteger("AudioMixerIndex", 0), -1);
}

// The stored AirSignal is 1, while three of the four files begin with a valid entry setting it to
// 0 and turn bad after it. An import that wrote entries as it read them would leave 0 behind, so
// the whole file has to be checked before the first write.
TEST(SettingsFile, LoadRefusesOtherKeysMalformedAndMissingFilesWritingNothing) {
  vantra::testing::TempHome home;
  TPvrRegistry(HKEY_CURRENT_USER, kDataKey).WriteInteger("AirSignal", 1);
  // This path has to name the same branch as kDataKey, or a partial write would land where the
  // AirSignal check doesn't look.
  const std::string data = "[HKEY_CURRENT_USER\\Software\\Velmo\\OskaHDTV\\Data]\r\n\"AirSignal\"=dword:00000000\r\n";
  // Data2 starts with the same characters as Data, so comparing bare prefixes would let the
  // sibling key through; zz is not a hex number.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"a key outside the branch",
       "REGEDIT4\r\n\r\n" + data + "\r\n[HKEY_CURRENT_USER\\Software\\Other]\r\n\"X\"=dword:00000001\r\n"},
      {"a sibling named like the branch", "REGEDIT4\r\n\r\n" + data +
                                              "\r\n[HKEY_CURRENT_USER\\Software\\Velmo\\OskaHDTV\\Data2]\r\n\"X\"=\"y\"\r\n"},
      {"malformed data", "REGEDIT4\r\n\r\n" + data + "\"Broken\"=dword:zz\r\n"},
      {"not a registry file", "hello\r\n"},
  };
  for (const auto& c : cases) {
    const auto file = home.path() / "bad.reg";
    Write(file, c.text);
    // Fresh for each case, so a message left by an earlier one can't satisfy the check below.
    std::string why;
    EXPECT_FALSE(ImportSettings(file, &why)) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
    EXPECT_EQ(TPvrRegistry(HKEY_CURRENT_USER, kDataKey).ReadInteger("AirSignal", -5), 1) << c.what;
  }
  std::string why;
  EXPECT_FALSE(ImportSettings(home.path() / "missing.reg", &why));
  EXPECT_NE(why.find("does not exist"), std::string::npos);
}

// One Settings object is changed step by step, so the order matters: SetupDir still holds
// /opt/setup when VistaConfig is set, and the last check thus shows that VistaConfig wins over it.
TEST(SettingsFile, ConfigFolderFromTheSettingsNeverTheRoot) {
  vantra::testing::TempHome home;
  vantra::settings::Settings s;
  s.strings["SetupDir"] = "";
  EXPECT_EQ(ConfigFilePath(s), win::vantra_home() / "config.reg");
  s.strings["SetupDir"] = "/";
  EXPECT_EQ(ConfigFilePath(s), win::vantra_home() / "config.reg");
  s.strings["SetupDir"] = "/opt/setup";
  EXPECT_EQ(ConfigFilePath(s), std::filesystem::path("/opt/setup/config.reg"));
  s.VistaConfig = "/home/u/cfg";
  EXPECT_EQ(ConfigFilePath(s), std::filesystem::path("/home/u/cfg/config.reg"));
}

// The SAVE file as another program reads it: the REGEDIT4 text parsed line by line by Python
// gives the same keys, value names, types and data as the sqlite3 shell's dump of the registry
// rows of the Data branch (a whole stored profile, strings with quotes and backslashes, the
// binary tune spaces and a device sub-key).
TEST(SettingsFile, SavedTextEqualsTheRegistryRowsAsOtherToolsReadThem) {
  namespace vt = vantra::testing;
  for (const char* tool : {"sqlite3", "python3"})
    if (!vt::have_program(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
  vt::TempHome home;
  vantra::settings::SettingsEnvironment env;
  vantra::settings::Settings s;
  s.SetDefaults(env);
  // The closing backslash is the hard case: it is escaped as two right before the ending quote,
  // and the line still ends in a quote, so the script doesn't take it for a continued hex line.
  s.strings["RecordPath"] = "C:\\Rec \"new\"\\";
  s.WriteRegistry(env);
  TPvrRegistry(HKEY_CURRENT_USER, std::string(kDataKey) + "\\Device0").WriteInteger("AudioMixerIndex", -1);
  const auto file = home.path() / "config.reg";
  std::string why;
  ASSERT_TRUE(ExportSettings(file, &why)) << why;
  const auto script = home.path() / "read.py";
  // Prints one sorted row per value as key|name|type|data in hex, with the key in lower case.
  // Strings become type 1 with a closing zero byte, and dwords type 4 in little-endian order:
  // dword:00000001 gives 4|01000000. Being a separate parser, it also catches an escaping mistake
  // that export and import share and that a round trip would hide.
  Write(script,
        "import sys\n"
        "text = open(sys.argv[1], encoding='latin-1').read().replace('\\r\\n', '\\n')\n"
        "assert text.startswith('REGEDIT4')\n"
        "lines, joined = text.split('\\n'), []\n"
        "for l in lines:\n"
        "    if joined and joined[-1].endswith('\\\\'):  # a hex value continues\n"
        "        joined[-1] = joined[-1][:-1] + l.strip()\n"
        "    else:\n"
        "        joined.append(l)\n"
        "rows, key = [], None\n"
        "for l in joined:\n"
        "    if l.startswith('['):\n"
        "        key = l[1:-1]\n"
        "        continue\n"
        "    if not l.startswith('\"'):\n"
        "        continue\n"
        "    i, name = 1, ''\n"
        "    while l[i] != '\"':\n"
        "        if l[i] == '\\\\':\n"
        "            i += 1\n"
        "        name += l[i]\n"
        "        i += 1\n"
        "    v = l[i + 2:]\n"
        "    if v.startswith('\"'):\n"
        "        s = v[1:-1].replace('\\\\\"', '\"').replace('\\\\\\\\', '\\\\')\n"
        "        kind, data = 1, s.encode('latin-1') + b'\\0'\n"
        "    elif v.startswith('dword:'):\n"
        "        kind, data = 4, int(v[6:], 16).to_bytes(4, 'little')\n"
        "    elif v.startswith('hex:'):\n"
        "        kind, data = 3, bytes.fromhex(v[4:].replace(',', ''))\n"
        "    else:\n"
        "        head, hexs = v.split(':', 1)\n"
        "        kind, data = int(head[4:-1], 16), bytes.fromhex(hexs.replace(',', ''))\n"
        "    rows.append('%s|%s|%d|%s' % (key.lower(), name, kind, data.hex().upper()))\n"
        "print('\\n'.join(sorted(rows)))\n");
  std::string fromText, fromRows;
  ASSERT_EQ(vt::run("/usr/bin/env python3 " + vt::shell_quote(script.string()) + " " + vt::shell_quote(file.string()),
                    &fromText),
            0);
  // Builds each key's full path from the roots (parent 0) down, then keeps the branch and what
  // lies beneath it. The backslash before % keeps a sibling such as Data2 out. Paths are lowered
  // as in the script, so that the rows compare equal.
  const std::string sql =
      "WITH RECURSIVE p(id, path) AS (SELECT id, name FROM keys WHERE parent = 0 UNION ALL "
      "SELECT k.id, p.path || '\\' || k.name FROM keys k JOIN p ON k.parent = p.id) "
      "SELECT lower(p.path), v.name, v.type, hex(v.data) FROM vals v JOIN p ON v.key = p.id "
      "WHERE lower(p.path) = lower('HKEY_CURRENT_USER\\Software\\Velmo\\OskaHDTV\\Data') "
      "OR lower(p.path) LIKE lower('HKEY_CURRENT_USER\\Software\\Velmo\\OskaHDTV\\Data\\%');";
  ASSERT_EQ(vt::run("sqlite3 -separator '|' " + vt::shell_quote(vantra::registry::database_path()) + " " +
                        vt::shell_quote(sql) + " | LC_ALL=C sort",
                    &fromRows),
            0);
  // Python sorts by code point, as LC_ALL=C does.
  EXPECT_GT(std::count(fromRows.begin(), fromRows.end(), '\n'), 50);
  EXPECT_NE(fromRows.find("|3|"), std::string::npos);  // binary values (tune spaces) among them
  // Only the path is lowered; the value name keeps its case. The dword -1 is four FF bytes.
  // Together with the two checks above, this makes sure the comparison below isn't passed by two
  // empty or trivial lists.
  EXPECT_NE(fromRows.find("\\device0|AudioMixerIndex|4|FFFFFFFF"), std::string::npos);
  EXPECT_EQ(fromText, fromRows);
}

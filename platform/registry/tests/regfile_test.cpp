/*
 * Takes registry keys through the REGEDIT4 text form and back, and checks which files an import
 * accepts. The first test compares an export byte for byte with hand-written text, deletes the
 * key, imports the text and exports it again. The second feeds a loosely written file into a key
 * that already has values. The third puts a bad line after good sections, so that an import which
 * wrote as it went would leave traces. The temporary home in the fixture gives each test its own
 * registry.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registry/reg_key.h"
#include "registry/regfile.h"
#include "vantra/testing.h"

using namespace vantra::registry;

namespace {

constexpr const char* kData = "Software\\Velmo\\OskaHDTV\\Data";

std::string hex_pairs(int from, int to) {  // "XX,XX,...", bytes from..to-1
  std::string s;
  char buf[4];
  for (int i = from; i < to; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", i);
    s += buf;
    // No comma after the last pair: hex_pairs(26, 27) gives just "1A", so the expected text below
    // adds the comma and backslash of a continued line itself.
    if (i + 1 < to) s += ',';
  }
  return s;
}

// Each byte equals its offset, so a lost or moved byte shows up in the dump and after the round
// trip.
std::vector<uint8_t> bytes(int n) {
  std::vector<uint8_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  return v;
}

class RegFile : public ::testing::Test {
 protected:
  vantra::testing::TempHome home;
};

TEST_F(RegFile, ExportWritesTheBackupFormat) {
  RegKey k(HKEY_CURRENT_USER, kData, true);
  k.WriteDword("AirSignal", 1);
  // In memory this is C:\Rec\\Two; the export doubles each backslash, giving C:\\Rec\\\\Two in the
  // file.
  k.WriteString("RecDir", "C:\\Rec\\\\Two");
  k.WriteString("Odd\\Name", "say \"hi\"");
  k.WriteDword("Minus", 0xFFFFFFFF);
  // The three sizes sit on the line breaks: 26 bytes just fill the first line, 27 push one byte
  // onto a second, and 52 take 26, then 25, then one on a third.
  k.WriteBinary("B26", bytes(26));
  k.WriteBinary("B27", bytes(27));
  k.WriteBinary("B52", bytes(52));
  k.WriteBinary("Empty", nullptr, 0);
  k.WriteString("", "default");
  // Stored as 'a', NUL, 'b', NUL and a final NUL, hence 61,00,62,00,00 in the export.
  k.WriteMultiString("Multi", {"a", "b"});
  // Exported lowest byte first, so 08 leads and 01 ends the line.
  k.WriteQword("Big", 0x0102030405060708ull);
  k.WriteExpandString("Exp", "%A%");
  // The line feed makes the export fall back from quoted text to hex(1), the string's bytes with
  // their closing NUL.
  k.WriteString("Lines", "one\ntwo");
  RegKey(HKEY_CURRENT_USER, std::string(kData) + "\\Device1", true).WriteDword("Antenna", 2);
  // Creates A on the way to Inner. A has no values but still gets its own section, ahead of its
  // child and of Device1.
  RegKey(HKEY_CURRENT_USER, std::string(kData) + "\\A\\Inner", true);

  std::string text;
  // The backslashes around the path are ignored: the section names come out without them.
  ASSERT_EQ(ExportRegText(HKEY_CURRENT_USER, std::string("\\") + kData + "\\", text), ERROR_SUCCESS);
  const std::string expected =
      "REGEDIT4\r\n"
      "\r\n"
      "[HKEY_CURRENT_USER\\Software\\Velmo\\OskaHDTV\\Data]\r\n"
      "\"AirSignal\"=dword:00000001\r\n"
      "\"RecDir\"=\"C:\\\\Rec\\\\\\\\Two\"\r\n"
      "\"Odd\\\\Name\"=\"say \\\"hi\\\"\"\r\n"
      "\"Minus\"=dword:FFFFFFFF\r\n"
      "\"B26\"=hex:" + hex_pairs(0, 26) + "\r\n"
      "\"B27\"=hex:" + hex_pairs(0, 26) + ",\\\r\n" + hex_pairs(26, 27) + "\r\n"
      "\"B52\"=hex:" + hex_pairs(0, 26) + ",\\\r\n" + hex_pairs(26, 51) + ",\\\r\n" + hex_pairs(51, 52) + "\r\n"
      "\"Empty\"=hex:\r\n"
      "@=\"default\"\r\n"
      "\"Multi\"=hex(7):61,00,62,00,00\r\n"
      "\"Big\"=hex(b):08,07,06,05,04,03,02,01\r\n"
      "\"Exp\"=hex(2):25,41,25,00\r\n"
      "\"Lines\"=hex(1):6F,6E,65,0A,74,77,6F,00\r\n"
      "\r\n"
      "[HKEY_CURRENT_USER\\Software\\Velmo\\OskaHDTV\\Data\\A]\r\n"
      "\r\n"
      "[HKEY_CURRENT_USER\\Software\\Velmo\\OskaHDTV\\Data\\A\\Inner]\r\n"
      "\r\n"
      "[HKEY_CURRENT_USER\\Software\\Velmo\\OskaHDTV\\Data\\Device1]\r\n"
      "\"Antenna\"=dword:00000002\r\n";
  EXPECT_EQ(text, expected);

  // The round trip: everything comes back, and exports the same again.
  ASSERT_TRUE(RegKey(HKEY_CURRENT_USER).DeleteKey(kData));
  std::string error;
  // The key was deleted just above, so the values read back can only come from the text.
  ASSERT_EQ(ImportRegText(text, HKEY_CURRENT_USER, kData, &error), ERROR_SUCCESS) << error;
  std::string again;
  ASSERT_EQ(ExportRegText(HKEY_CURRENT_USER, kData, again), ERROR_SUCCESS);
  EXPECT_EQ(again, text);
  RegKey back(HKEY_CURRENT_USER, kData, false);
  EXPECT_EQ(back.ReadString("RecDir"), "C:\\Rec\\\\Two");
  EXPECT_EQ(back.ReadString("Lines"), "one\ntwo");
  EXPECT_EQ(back.ReadBinary("B52"), bytes(52));
  EXPECT_EQ(back.ReadQword("Big"), 0x0102030405060708ull);
  EXPECT_EQ(back.GetDataType("Exp"), REG_EXPAND_SZ);

  vantra::testing::TempDir dir;
  ASSERT_EQ(ExportRegFile(HKEY_CURRENT_USER, kData, dir / "config.reg"), ERROR_SUCCESS);
  auto file = vantra::testing::read_file(dir / "config.reg");
  EXPECT_EQ(std::string(file.begin(), file.end()), text);
  // Importing over the existing key succeeds too, and the error argument may be left out.
  EXPECT_EQ(ImportRegFile(dir / "config.reg", HKEY_CURRENT_USER, kData), ERROR_SUCCESS);
  EXPECT_EQ(ImportRegFile(dir / "none.reg", HKEY_CURRENT_USER, kData), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ExportRegText(HKEY_CURRENT_USER, "Software\\Missing", again), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegFile, ImportMergesAndReadsLooseFiles) {
  RegKey k(HKEY_CURRENT_USER, kData, true);
  k.WriteDword("Kept", 5);
  // Both values start at 5, but the file names only this one, as dword:a. It must read 10
  // afterwards while "Kept" stays 5.
  k.WriteDword("Replaced", 5);
  // LF line ends, a byte-order mark, comments, indented continuation lines, short digits,
  // an unescaped quote inside a string, and the short root name.
  const std::string text =
      "\xEF\xBB\xBFREGEDIT4\n"
      "; saved settings\n"
      "[HKCU\\software\\velmo\\oskahdtv\\data]\n"
      "\"Replaced\" = dword:a\n"
      "\"Title\"=\"say \"hi\"\"\n"
      "\"Blob\"=hex:01,2,\\\n"
      "    ff\n"
      "\n"
      "[HKEY_CURRENT_USER\\Software\\Velmo\\OskaHDTV\\Data\\SubCh\\1]\n"
      "@=\"x\"\n";
  std::string error;
  ASSERT_EQ(ImportRegText(text, HKEY_CURRENT_USER, kData, &error), ERROR_SUCCESS) << error;
  EXPECT_EQ(k.ReadDword("Kept"), 5u);
  EXPECT_EQ(k.ReadDword("Replaced"), 10u);
  EXPECT_EQ(k.ReadString("Title"), "say \"hi\"");
  // The continued line is joined before parsing: "01,2," and the indented "ff" make three bytes,
  // and a single digit counts as a whole byte.
  EXPECT_EQ(k.ReadBinary("Blob"), (std::vector<uint8_t>{1, 2, 0xFF}));
  EXPECT_EQ(RegKey(HKEY_CURRENT_USER, std::string(kData) + "\\SubCh\\1", false).ReadString(""), "x");
  // Creation order: the replaced value keeps its place, and the new ones follow in the order of
  // the file.
  EXPECT_EQ(k.GetValueNames(), (std::vector<std::string>{"Kept", "Replaced", "Title", "Blob"}));
}

TEST_F(RegFile, ImportRefusesMalformedFilesAndForeignKeysWritingNothing) {
  RegKey k(HKEY_CURRENT_USER, kData, true);
  k.WriteDword("Value", 1);
  // Valid by itself: it would create Probe and set "Value" to 2 there and to 3 in Data. The bad
  // line comes after it, so a refusal has to undo or hold back both sections.
  const std::string good =
      "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Velmo\\OskaHDTV\\Data\\Probe]\r\n\"Value\"=dword:2\r\n"
      "[HKEY_CURRENT_USER\\Software\\Velmo\\OskaHDTV\\Data]\r\n\"Value\"=dword:3\r\n";
  struct Case {
    // Appended after the Data section, so a value line here belongs to that key.
    std::string tail;
    LONG rc;
  };
  // The last four are well formed but name keys outside the branch. Data2 begins with the same
  // letters as Data, so comparing the paths as plain text prefixes would wrongly let it in; the
  // parent key and the bare root are refused as well.
  const std::vector<Case> cases = {
      {"\"a\"=dword:xyz", ERROR_INVALID_DATA},
      {"\"a\"=dword:123456789", ERROR_INVALID_DATA},
      {"\"a\"=dword:", ERROR_INVALID_DATA},
      {"\"a\"=hex:01,zz", ERROR_INVALID_DATA},
      {"\"a\"=hex:100", ERROR_INVALID_DATA},
      {"\"a\"=hex:01,", ERROR_INVALID_DATA},
      {"\"a\"=hex(4):01,02,03", ERROR_INVALID_DATA},
      {"\"a\"=hex(zz):01", ERROR_INVALID_DATA},
      {"\"a\"=\"abc", ERROR_INVALID_DATA},
      {"\"a\"=\"a\\qb\"", ERROR_INVALID_DATA},
      {"\"a\"=word:1", ERROR_INVALID_DATA},
      {"\"a\"=-", ERROR_INVALID_DATA},
      {"\"a", ERROR_INVALID_DATA},
      {"@dword:1", ERROR_INVALID_DATA},
      {"\"a\"=hex:01,\\", ERROR_INVALID_DATA},
      {"garbage", ERROR_INVALID_DATA},
      {"[HKEY_CURRENT_USER\\Software", ERROR_INVALID_DATA},
      {"[HKEY_NOWHERE\\Software]", ERROR_INVALID_DATA},
      {"[-HKEY_CURRENT_USER\\Software\\Velmo\\OskaHDTV\\Data]", ERROR_INVALID_DATA},
      {"[HKEY_CURRENT_USER\\Software\\Velmo\\OskaHDTV\\Data\\" + std::string(300, 'k') + "]", ERROR_INVALID_DATA},
      {"[HKEY_CURRENT_USER\\Software\\Velmo\\OskaHDTV\\Data2]", ERROR_ACCESS_DENIED},
      {"[HKEY_CURRENT_USER\\Software\\Velmo]", ERROR_ACCESS_DENIED},
      {"[HKEY_LOCAL_MACHINE\\Software\\Velmo\\OskaHDTV\\Data]", ERROR_ACCESS_DENIED},
      {"[HKEY_CURRENT_USER]", ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(ImportRegText(good + c.tail + "\r\n", HKEY_CURRENT_USER, kData, &error), c.rc) << c.tail;
    EXPECT_FALSE(error.empty()) << c.tail;
    // Still 1 after each case, so the cases can share one registry without a reset.
    EXPECT_EQ(k.ReadDword("Value"), 1u) << c.tail;
    EXPECT_FALSE(k.KeyExists("Probe")) << c.tail;
  }
  EXPECT_EQ(ImportRegText("[HKEY_CURRENT_USER\\Software\\Velmo\\OskaHDTV\\Data]\r\n", HKEY_CURRENT_USER, kData),
            ERROR_INVALID_DATA);  // no header
  // A value line before any section has no key to go to.
  EXPECT_EQ(ImportRegText("REGEDIT4\r\n\"a\"=dword:1\r\n", HKEY_CURRENT_USER, kData), ERROR_INVALID_DATA);
  EXPECT_EQ(ImportRegText("", HKEY_CURRENT_USER, kData), ERROR_INVALID_DATA);
  // Without a bad tail the same text is accepted, which shows that the refusals above came from
  // the tails.
  EXPECT_EQ(ImportRegText(good, HKEY_CURRENT_USER, kData), ERROR_SUCCESS);
  EXPECT_EQ(k.ReadDword("Value"), 3u);
}

}  // namespace

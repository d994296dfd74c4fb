// The installer's manifest as outside input: its text round-trips, and every malformed line,
// unknown root and name that would leave the program folder is refused with a reason.
#include <gtest/gtest.h>

#include <string>

#include "setup/setup.h"

namespace {

// Manifests are built and checked here purely as text in memory. One test takes a filled manifest
// through Serialize and Parse and compares the results. The other feeds Parse a table of broken
// texts and expects both a false return and a message.
const std::string kFolder = "/home/u/.local/share/vantra/program";

TEST(SetupManifest, RoundTripsThroughItsText) {
  setup::Manifest m;
  m.folder = kFolder;
  m.made_folder = true;
  m.drivers = true;
  m.store = "/home/u/.local/share/vantra/DriverStore";
  m.dirs = {"bin", "bin/boards"};
  m.files = {"bin/VantraHDTV", "bin/boards/default.board"};
  m.keys = {{HKEY_CURRENT_USER, "Software\\Velmo\\VantraRemote"}};
  // The two entries differ in their flag and old data: false with nothing, then true with binary
  // bytes. The 0 and 0xff bytes would expose handling that stops at a null.
  m.values = {{HKEY_CURRENT_USER, "Software\\Velmo\\VantraRemote", "RemoteSetupDir", false, {}},
              {HKEY_LOCAL_MACHINE, "Software\\Classes\\CLSID\\{X}", "", true, {REG_BINARY, {0, 0xff, 7}}}};
  setup::Manifest back;
  std::string error;
  // A failed parse must end the test here, since values[1] is indexed below.
  ASSERT_TRUE(setup::Manifest::Parse(m.Serialize(), &back, &error)) << error;
  EXPECT_EQ(back.Serialize(), m.Serialize());
  // Equal texts can't reveal a field that Serialize leaves out, so the old bytes are also checked
  // directly.
  EXPECT_EQ(back.values[1].old, (setup::RegValue{REG_BINARY, {0, 0xff, 7}}));
}

TEST(SetupManifest, MalformedTextIsRefused) {
  const std::string head = "vantra-setup manifest 1\nfolder\t" + kFolder + "\n";
  struct Case {
    const char* what;
    // In "bin/../../notes.txt" the first ".." only cancels "bin"; the second climbs out of the
    // folder.
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"another header", "setup 2\nfolder\t" + kFolder + "\n"},
      {"no folder", "vantra-setup manifest 1\nfile\tbin/a\n"},
      {"relative folder", "vantra-setup manifest 1\nfolder\tprogram\n"},
      {"folder with ..", "vantra-setup manifest 1\nfolder\t" + kFolder + "/../x\n"},
      {"file leaving by ..", head + "file\tbin/../../notes.txt\n"},
      {"absolute file", head + "file\t/etc/passwd\n"},
      {"folder leaving by ..", head + "dir\t..\n"},
      {"empty file name", head + "file\t\n"},
      {"unknown root", head + "key\tHKCR\tCLSID\n"},
      {"key without path", head + "key\tHKCU\t\n"},
      {"bad type", head + "old\tHKCU\tk\tn\tzz\t00\n"},
      {"odd data", head + "old\tHKCU\tk\tn\t3\t0\n"},
      {"short value line", head + "value\tHKCU\tk\n"},
      {"unknown entry", head + "link\tbin/a\n"},
      {"store elsewhere", head + "store\t/etc\n"},
      {"relative store", head + "store\tDriverStore\n"},
      {"drivers flag", head + "drivers\t2\n"},
  };
  for (const auto& c : cases) {
    setup::Manifest m;
    // Declared afresh for each case, so an earlier message can't satisfy the non-empty check.
    std::string error;
    EXPECT_FALSE(setup::Manifest::Parse(c.text, &m, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

}  // namespace

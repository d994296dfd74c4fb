/*
 * Follows board descriptions from text to running devices: valid and broken blocks are parsed,
 * parsed boards are started in a host inside the test process, and the finished host program is
 * run to read its listing. Parsing yields boards with their defaults filled in, which Host::start
 * turns into devices that list() names and stop() takes away. Parsing and starting both refuse bad
 * input with DescriptionError.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ks/host.h"
#include "ks/kernel.h"
#include "vantra/testing.h"

namespace ks::host {
void register_builtin();
}

namespace {

TEST(KsHostDescription, ReadsBoardsAndSeeds) {
  auto b = ks::host::parse_descriptions(R"(# two boards
[board]
name = First
model = testboard
driver = vantra-testdrv
bus = 0
device = 5
data.BdaTunerType = 0x115
data.Label = "abc"
[board]
model = testboard   # name and service default
driver = vantra-testdrv
device = 6
)");
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].name, "First");
  EXPECT_EQ(b[0].service, "vantra-testdrv");
  EXPECT_EQ(b[0].device, 5);
  ASSERT_EQ(b[0].driverData.size(), 2u);
  // A number is kept as a four-byte little-endian DWORD, so 0x115 is stored as 15 01 00 00.
  EXPECT_EQ(b[0].driverData[0].data, (std::vector<uint8_t>{0x15, 0x01, 0, 0}));
  EXPECT_EQ(b[0].driverData[1].type, 1u);  // REG_SZ
  EXPECT_EQ(b[1].name, "testboard");
}

TEST(KsHostDescription, ErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"model = x\n", "d:1: key outside a [board] block"},
      {"[board]\nmodel = testboard\n", "d:1: board without \"driver\""},
      {"[board]\nmodel = a b\n", "d:2: model must be a plain name"},
      {"[board]\ndevice = 32\n", "d:2: device must be 0 to 31"},
      {"[board]\nbus = -1\n", "d:2: bus must be 0 to 255"},
      {"[board]\ncolour = red\n", "d:2: unknown key \"colour\""},
      {"[boards]\n", "d:1: unknown section [boards]"},
      {"[board]\nmodel\n", "d:2: expected key = value"},
      {"[board]\ndata.X = 99999999999\n", "d:2: DriverData value X must be a DWORD"},
      {"[board]\nmodel=m\ndriver=d\n[board]\nmodel=m\ndriver=d\n", "d:4: slot 0:0 is taken"},
  };
  for (const auto& c : cases) {
    try {
      ks::host::parse_descriptions(c.text, "d");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ks::host::DescriptionError& e) {
      // Searching backwards from position 0 is a starts-with check, so a message may go on after
      // the expected part.
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
  }
}

TEST(KsHost, StartsListsAndRemovesTheTestBoard) {
  vantra::testing::TempHome home;
  ks::host::register_builtin();
  auto boards = ks::host::parse_descriptions(
      "[board]\nname = Test\nmodel = testboard\ndriver = vantra-testdrv\nservice = vantratest\ndevice = 5\n");
  {
    ks::host::Host host;
    host.start(boards, {false, 1767225600});
    auto l = host.list();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].friendlyName, "VantraHDTV, BDA Tuner1");
    EXPECT_EQ(l[1].friendlyName, "VantraHDTV, Transport Stream Capture1");
    EXPECT_EQ(l[0].board, "Test");
    EXPECT_TRUE(host.stop(/*surprise=*/true));
    EXPECT_TRUE(host.list().empty());
  }
  ks::host::Host other;
  // An unknown model gets through parsing, which checks only its form; it is start that looks the
  // name up and throws.
  auto bad = ks::host::parse_descriptions("[board]\nmodel = nothing\ndriver = vantra-testdrv\n");
  EXPECT_THROW(other.start(bad, {false, 0}), ks::host::DescriptionError);
}

TEST(KsHost, ProgramListsBoardsDevicesAndFriendlyNames) {
  vantra::testing::TempHome home;
  const std::string cmd = std::string(VANTRA_BINARY_DIR) + "/bin/vantra-devhost --list --no-pacing";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  // The loop above reads the pipe to its end before pclose collects the exit status, so the
  // program is not cut off while still writing.
  EXPECT_EQ(pclose(p), 0) << out;
  EXPECT_NE(out.find("Board: Vantra test board"), std::string::npos) << out;
  EXPECT_NE(out.find("\"VantraHDTV, BDA Tuner1\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"VantraHDTV, Transport Stream Capture1\""), std::string::npos) << out;
  EXPECT_NE(out.find("PCI\\VEN_5654&DEV_0001"), std::string::npos) << out;
}

}  // namespace

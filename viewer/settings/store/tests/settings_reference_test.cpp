// Binary settings as another tool reads them: the Data key exported as REGEDIT4, decoded by
// Python's struct module; country codes against python3-phonenumbers.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "registry/regfile.h"
#include "settings/countries.h"
#include "settings/pvr_registry.h"
#include "settings/settings.h"
#include "vantra/testing.h"

using namespace vantra::settings;
using vantra::testing::run;
using vantra::testing::shell_quote;

namespace {
// Debian's interpreter, where the python3-* packages the checks use are installed.
std::string Python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// Supplies one fixed block for code 5011, whatever the space, and returns false for other codes.
// The test checks only what is written, so the setters drop their input.
class Tables : public IChannelTables {
 public:
  VirtualChannelBlock block{};
  bool GetVirtualChannelInfo(int, int32_t code, VirtualChannelBlock& b) override {
    if (code != 5011) return false;
    b = block;
    return true;
  }
  void SetRfChannel(int, int32_t, const VirtualChannelBlock&) override {}
  void AddAnalogStation(int, const TTunedStation&) override {}
};
}  // namespace

// A round trip through Settings would hide a layout mistake made the same way on both sides, so
// the exported bytes go through a separate decoder and are compared as text.
TEST(SettingsReference, BinaryValuesDecodeWithPythonStruct) {
  vantra::testing::TempHome home;
  SettingsEnvironment env;
  env.guide_channel_count = 1;
  Settings s;
  s.SetDefaults(env);
  s.ReadRegistry(env);
  // The first four words hold a channel code in the upper 16 bits and a small number in the lower:
  // 5011 * 65536 + 3 = 328400899, the second number in the expected output.
  s.LastChannel = LastChannelRecord{{(9u << 16) | 1, (5011u << 16) | 3, (2009u << 16) | 1, (7011u << 16) | 5, 0, 0},
                                    1, 0, 2, 0};
  GuideChannelEntry e{};
  e.channel = 11;
  std::strcpy(e.name, "KXYZ-DT");
  s.GuideChannels[kAir].push_back(e);
  s.AirPidMappings.entries[0] = 0x00310034;
  // The top bit is set, so this prints as 3735928559 only if the decoder treats entries as
  // unsigned.
  s.AirPidMappings.entries[125] = 0xDEADBEEF;
  // Digital stations sit 136 places after the analog ones, so RF 11 is index 147. Its number 5004
  // is expected in the registry as 4, without the 5000 offset.
  auto& st = s.TuneSpaces[kAir].Stations[136 + 11];
  st.digital = true;
  st.code = 5011;
  st.number = 5004;
  st.name = "KXYZ";
  Tables t;
  // Filling the second entry and leaving the first zero checks the step between entries as well as
  // the field offsets.
  t.block.count = 2;
  std::strcpy(t.block.entries[1].name, "KXYZ-2");
  t.block.entries[1].major = 4;
  t.block.entries[1].minor = 2;
  t.block.entries[1].program_number = 3;
  t.block.transport_stream_id = 0x0815;
  s.WriteRegistry(env, &t);

  vantra::testing::TempDir dir;
  const auto reg = dir / "config.reg";
  ASSERT_EQ(vantra::registry::ExportRegFile(HKEY_CURRENT_USER, kDataKey, reg), 0);
  std::string out;
  const std::string cmd = Python() + " " + shell_quote(std::string(SETTINGS_TEST_DIR) + "/decode_settings.py") + " " +
                          shell_quote(reg.string());
  ASSERT_EQ(run(cmd, &out), 0) << out;
  EXPECT_EQ(out,
            "LastChannel 589825 328400899 131661825 459472901 0 0 1 0 2\n"
            "AirEpgCh000 11 KXYZ-DT\n"
            "AirPidMappings 3211316 3735928559\n"
            "AirRF011SubChannels 2 KXYZ-2 4 2 3 2069\n"
            "VirtualChannelForAir11D 4\n"
            "Volume 8\n");
}

TEST(SettingsReference, CountryCodesAreCallingCodes) {
  if (run(Python() + " -c 'import phonenumbers'") != 0) GTEST_SKIP() << "python3-phonenumbers missing";
  std::string rows;
  for (const auto& c : CountryTable()) rows += std::to_string(c.code) + "\n";
  vantra::testing::TempDir dir;
  // The temporary stream closes at the end of this statement, so the file is complete before
  // Python opens it.
  std::ofstream(dir / "codes.txt") << rows;
  std::string out;
  // The set collapses codes shared by several countries, so a bad code prints once. Region 001
  // marks codes that belong to no single country.
  ASSERT_EQ(run(Python() + " -c " +
                    shell_quote("import sys, phonenumbers as p\n"
                                "bad = sorted({int(l) for l in open(sys.argv[1]) if not p.region_codes_for_country_code(int(l))"
                                " or p.region_codes_for_country_code(int(l)) == ('001',)})\n"
                                "print(' '.join(map(str, bad)))") +
                    " " + shell_quote((dir / "codes.txt").string()),
                &out),
            0);
  // The entries that are no calling code today, kept as the stored format has them: Canada's 2
  // (Canada dials +1), Guam 671 and American Samoa 684 (both +1 since 1997-2004) and the
  // INMARSAT ocean regions 871-874 (replaced by 870).
  EXPECT_EQ(out, "2 671 684 871 872 873 874\n");
}

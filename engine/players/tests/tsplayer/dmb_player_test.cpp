// The T-DMB player: the channel table of the group mask, the ensemble's service table from the
// registry and the frequency value each service sends to the tuner, on a graph whose capture
// is a test source.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "dshow/testfilters.h"
#include "players/dmb_player.h"
#include "registry/registry.h"
#include "vantra/testing.h"

namespace {

namespace vt = vantra::testing;
using players::CDmbPlayer;

TEST(DmbChannelTable, GroupsAddThreeEnsemblesEach) {
  struct Case {
    uint32_t mask;
    int max;
    std::vector<uint32_t> kHz;  // channels 1..max
  };
  const Case cases[] = {
      {0x1, 3, {175280, 177008, 178736}},
      {0x5, 6, {175280, 177008, 178736, 187280, 189008, 190736}},
      {0x40, 3, {211280, 213008, 214736}},
      {0x80, 0, {}},  // bits above the seven groups select nothing
  };
  for (const Case& c : cases) {
    auto t = players::BuildDmbChannelTable(c.mask);
    EXPECT_EQ(t.maximum, c.max) << c.mask;
    EXPECT_EQ(t.minimum, c.max ? 1 : 0);
    for (int i = 0; i < c.max; ++i) EXPECT_EQ(t.kHz[i + 1], c.kHz[i]) << c.mask << " " << i;
  }
  EXPECT_EQ(players::BuildDmbChannelTable(0x7F).maximum, 21);
}

struct Tuned {
  std::vector<uint32_t> values;
  int32_t signal = (7 << 16) | 85;
  static int32_t Call(void* context, int32_t command, void* value) {
    auto* t = static_cast<Tuned*>(context);
    if (command == 0) t->values.push_back(*static_cast<uint32_t*>(value));
    if (command == 1) *static_cast<int32_t*>(value) = t->signal;
    return 0;
  }
};

void WriteServices(const char* name, std::initializer_list<std::array<int, 3>> services) {
  vantra::psi::VirtualChannelBlock b{};
  for (const auto& s : services) {
    auto& e = b.entries[b.count++];
    e.program_number = uint16_t(s[0]);
    e.service_type = uint8_t(s[1]);
    e.source_id = uint16_t(s[2]);  // the sub-channel id
  }
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Velmo\\OskaHDTV\\Data", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                           &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueEx(key, name, 0, REG_BINARY, reinterpret_cast<const BYTE*>(&b), sizeof b), ERROR_SUCCESS);
  RegCloseKey(key);
}

class DmbPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* plugins = std::getenv("VANTRA_PLUGIN_DIR");
    ASSERT_TRUE(plugins);
    ASSERT_EQ(vt::run(vt::shell_quote(VANTRA_REGISTER_PROGRAM) + " --all " + vt::shell_quote(plugins) +
                      " >/dev/null 2>&1"),
              0);
    players::DmbTunerCallback cb{&Tuned::Call, &tuned_};
    ASSERT_EQ(p_.SetInfo(players::kDmbTunerCallback, &cb), 0);
    uint32_t groups = 0x7F;
    p_.SetInfo(players::kDmbChannelGroups, &groups);
    p_.SetErrorSink([this](const char* t) { errors_.push_back(t); });
    p_.SetPlayMode(0);  // no preview, no recording: capture, tee, time shift and recorder only
    p_.SetSourceFilter(dshow::test::PushSource::Create().get());
  }
  void Set(uint32_t id, uint32_t v) { p_.SetInfo(id, &v); }
  vt::TempHome home_;
  Tuned tuned_;
  CDmbPlayer p_{0, 0};
  std::vector<std::string> errors_;
};

TEST_F(DmbPlayerTest, ServicesTuneBasePlusSubChannel) {
  WriteServices("DMBRf007SubChannels", {{{1, 2, 3}}, {{2, 3, 5}}, {{3, 2, 7}}, {{4, 3, 9}}});
  ASSERT_EQ(p_.Render(), 0) << (errors_.empty() ? "" : errors_.back());
  Set(0xA0000B0C, 0);  // the pending programme: the default
  Set(0xA0000B0F, 7);
  EXPECT_EQ(p_.BaseFrequency(), 187280000u);
  EXPECT_EQ(p_.Services().count, 4u);
  // Programme 0 is the last video service of the ensemble.
  EXPECT_EQ(p_.CurrentProgram(), 3u);
  ASSERT_EQ(tuned_.values.size(), 1u);
  EXPECT_EQ(tuned_.values.back(), 187280007u);
  EXPECT_EQ(p_.ServiceType(), 2);
  // An audio service: base + sub-channel + 500.
  Set(players::kPropProgramNumber, 2);
  EXPECT_EQ(tuned_.values.back(), 187280505u);
  EXPECT_EQ(p_.ServiceType(), 3);
  int32_t v = 0;
  p_.GetInfo(0xA000050C, &v);
  EXPECT_EQ(v, 187280505);
  // A programme the ensemble does not have changes nothing.
  Set(players::kPropProgramNumber, 9);
  EXPECT_EQ(tuned_.values.size(), 2u);
  // A service code: type << 16 | sub-channel id.
  Set(players::kDmbServiceCode, (2u << 16) | 11);
  EXPECT_EQ(tuned_.values.back(), 187280011u);
  // The tuner's answers.
  struct Get {
    uint32_t id;
    int32_t want;
  };
  for (const Get& g : {Get{0xA0000504, 4}, Get{0xA0000505, 1}, Get{0xA0000506, 21}, Get{0xA000050B, 1},
                       Get{0xA0000508, 85}, Get{0xA0000507, 7}}) {
    v = -1;
    EXPECT_EQ(p_.GetInfo(g.id, &v), 0);
    EXPECT_EQ(v, g.want) << std::hex << g.id;
  }
  EXPECT_EQ(p_.Stop(), 0);
}

TEST_F(DmbPlayerTest, AirTableFallbackAndChannelsOutsideTheTable) {
  WriteServices("AirRf008SubChannels", {{{5, 3, 2}}});
  ASSERT_EQ(p_.Render(), 0);
  Set(0xA0000B0C, 5);
  Set(0xA0000B0F, 8);
  EXPECT_EQ(p_.BaseFrequency(), 189008000u);
  ASSERT_EQ(tuned_.values.size(), 1u);
  EXPECT_EQ(tuned_.values.back(), 189008502u);
  // Channel 22 and above: no base, no table read, nothing tuned.
  Set(0xA0000B0F, 22);
  EXPECT_EQ(p_.BaseFrequency(), 0u);
  EXPECT_EQ(tuned_.values.size(), 1u);
  // A table of the wrong size is not taken.
  HKEY key = nullptr;
  RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Velmo\\OskaHDTV\\Data", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                 nullptr);
  const uint8_t junk[10] = {200};
  RegSetValueEx(key, "DmbRf009SubChannels", 0, REG_BINARY, junk, sizeof junk);
  RegCloseKey(key);
  Set(0xA0000B0F, 9);
  EXPECT_EQ(p_.Services().count, 1u);  // still channel 8's
  EXPECT_EQ(tuned_.values.size(), 1u);
  p_.Stop();
}

}  // namespace

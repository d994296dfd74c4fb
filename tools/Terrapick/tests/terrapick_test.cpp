// The country tool: the language's preselection, the values OK writes (read back the way the
// suite's readers look the country up), and the dialog itself offscreen.
#include <gtest/gtest.h>

#include "country_form.h"
#include "drvcommon/country.h"
#include "gui_fixture.h"
#include "registry/reg_key.h"
#include "settings/countries.h"
#include "terrapick/country.h"
#include "vantra/testing.h"
#include "win/language.h"

using namespace vantra::terrapick;
using vantra::registry::RegKey;

namespace {

// The cast would turn -1 into a huge index, so this takes only positions that exist in the table.
std::string Entry(int i) { return std::string(CountryList()[static_cast<size_t>(i)].list_entry); }

// 1049 and 0 have no case of their own and check the fallback to Argentina; 1042 with 2066, 3082
// with 1034 and 2057 with 1106 check pairs of ids that share a country.
TEST(Terrapick, LanguagePreselectsItsCountry) {
  const struct {
    WORD id;
    const char* entry;
  } cases[] = {{1042, "Korea"}, {2066, "Korea"}, {1028, "Taiwan"}, {3082, "Spain"}, {1034, "Spain"},
               {2057, "UK"},    {1106, "UK"},    {3081, "Australia"}, {2052, "China"}, {1033, "USA"},
               {1049, "Argentina"}, {0, "Argentina"}};
  for (const auto& c : cases) EXPECT_EQ(Entry(InitialEntry(c.id)), c.entry) << c.id;

  // Encoding and modifier suffixes such as .UTF-8 or @euro must not change the id, and both "C"
  // and an empty locale are expected to give 1033.
  const struct {
    const char* locale;
    WORD id;
  } locales[] = {{"ko_KR.UTF-8", 1042}, {"en_AU.UTF-8", 3081}, {"en_GB", 2057}, {"de_DE@euro", 1031},
                 {"zh_TW.Big5", 1028},  {"C", 1033},           {"", 1033}};
  for (const auto& l : locales) EXPECT_EQ(win::LanguageIdOfLocale(l.locale), l.id) << l.locale;
}

TEST(Terrapick, OkWritesTheThreeKeysAndEveryTextIsAKnownCountry) {
  vantra::testing::TempHome home;
  ASSERT_EQ(CountryList().size(), 37u);
  for (const auto& c : CountryList()) {
    SCOPED_TRACE(std::string(c.list_entry));
    // Every text written names its own country in the suite's table (Malaysia and Norway too).
    EXPECT_NE(vantra::settings::CountryNameToCode(c.written), vantra::settings::kUnknownCountryCode);
  }
  const struct {
    const char* entry;
    const char* written;
    DWORD format;
  } cases[] = {{"Korea", "KOREA", 0}, {"Norway", "NORWAY", 1}, {"Malaysia", "MALAYSIA", 1}, {"Australia", "AUSTRALIA", 1}};
  // The cases overwrite the same three keys in turn, so each must be written before it is read,
  // and the last one leaves AUSTRALIA behind for the check at the end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    ASSERT_TRUE(WriteCountry(c.entry));
    RegKey data(HKEY_CURRENT_USER, "Software\\Velmo\\OskaHDTV\\Data", false);
    EXPECT_EQ(data.ReadString("Country", ""), c.written);
    EXPECT_EQ(data.ReadDword("VideoFormat"), c.format);
    EXPECT_EQ(data.ReadDword("TvFormat"), c.format);
    EXPECT_EQ(RegKey(HKEY_LOCAL_MACHINE, "Software\\Velmo\\VantraHDTV", false).ReadString("Country", ""), c.written);
    EXPECT_EQ(RegKey(HKEY_USERS, ".DEFAULT\\Software\\Velmo\\VantraHDTV", false).ReadString("Country", ""), c.written);
  }
  std::string error;
  EXPECT_FALSE(WriteCountry("korea", &error));  // exact, case-sensitive match only
  EXPECT_FALSE(error.empty());
  // The refused name must leave the values of the last accepted one in place, because the lookup
  // fails before a key is opened.
  EXPECT_EQ(RegKey(HKEY_CURRENT_USER, "Software\\Velmo\\OskaHDTV\\Data", false).ReadString("Country", ""), "AUSTRALIA");
}

// The board driver reads the machine's "Country" (HKLM) and tunes by that country's rule:
// after Australia, 7 MHz channels and 530 MHz tuned at 529.5.
TEST(Terrapick, TheDriverTunesByTheCountryWritten) {
  vantra::testing::TempHome home;
  const struct {
    const char* entry;
    uint32_t bandwidth_mhz;
    uint32_t tuned_khz;
  } cases[] = {{"Australia", 7, 529500}, {"Germany", 8, 530000}};
  // The text is read back from the registry and not taken from the case, which ties the tool's
  // output to the driver's rule lookup.
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteCountry(c.entry));
    const std::string stored = RegKey(HKEY_LOCAL_MACHINE, "Software\\Velmo\\VantraHDTV", false).ReadString("Country", "");
    const auto rule = drvcommon::country_rule(stored);
    EXPECT_EQ(drvcommon::rule_bandwidth(rule, drvcommon::Network::Dvbt, 529500), c.bandwidth_mhz) << c.entry;
    // Only a rule marked as Australian shifts the frequency: 530000 kHz becomes 529500 there and
    // stays 530000 for Germany.
    EXPECT_EQ(rule.australia ? drvcommon::australian_uhf(530000) : 530000u, c.tuned_khz) << c.entry;
  }
}

class TerrapickForm : public gui::test::GuiTest {};

TEST_F(TerrapickForm, OkRecordsTheSelectionAndCloses) {
  CountryForm form(1042);
  form.show();
  ASSERT_NE(form.list()->currentItem(), nullptr);
  EXPECT_EQ(form.list()->currentItem()->text(), "Korea");
  EXPECT_EQ(form.list()->count(), 37);
  // The click runs the connected handler before it returns, so the form is already closed and the
  // key written when the next lines check them.
  form.ok()->click();
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(RegKey(HKEY_CURRENT_USER, "Software\\Velmo\\OskaHDTV\\Data", false).ReadString("Country", ""), "KOREA");
}

}  // namespace

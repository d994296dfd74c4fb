// Channel-code arithmetic, labels and the country table.
#include <gtest/gtest.h>

#include "settings/channel_codes.h"
#include "settings/countries.h"

using namespace vantra::settings;

// Codes carry the RF channel plus an offset for the kind: 2009 is cable analog 9, 5011 air digital
// 11, 7011 cable digital 11. Offsets 10000 and 12000 map to the same two digital kinds, and 0
// means no channel yet is still named ATV.
TEST(ChannelCodes, OffsetsAndKinds) {
  struct Case {
    int32_t code;
    bool digital, cable, none;
    int32_t rf;
    const char* kind;
  };
  const Case cases[] = {{9, false, false, false, 9, "ATV"},        {2009, false, true, false, 9, "CATV"},
                        {5011, true, false, false, 11, "DTV"},     {7011, true, true, false, 11, "CADTV"},
                        {12011, true, true, false, 11, "CADTV"},   {0, false, false, true, 0, "ATV"},
                        {10011, true, false, false, 11, "DTV"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(IsDigitalChannel(c.code), c.digital);
    EXPECT_EQ(IsCatvChannel(c.code), c.cable);
    EXPECT_EQ(IsNoChannel(c.code), c.none);
    EXPECT_EQ(IsAirChannel(c.code), !c.cable && !c.none);
    // ChannelToRf rewrites its argument and returns the cable flag, so it gets a copy.
    int32_t rf = c.code;
    EXPECT_EQ(ChannelToRf(rf), c.cable);
    EXPECT_EQ(rf, c.rf);
    EXPECT_EQ(GetChannelKindName(c.code), c.kind);
  }
  EXPECT_TRUE(IsNoChannel(9999));
  EXPECT_FALSE(IsDigitalChannel(9999));
  // These converters change v in place. Their result is no success flag: 11 becomes 7011 although
  // the call returns false.
  int32_t v = 11;
  EXPECT_FALSE(ToDigitalCatvChannel(v));
  EXPECT_EQ(v, 7011);
  v = 5011;
  EXPECT_TRUE(ToAnalogCatvChannel(v));
  EXPECT_EQ(v, 2011);
  v = 7011;
  EXPECT_TRUE(CatvToRfChannel(v));
  EXPECT_EQ(v, 11);
  v = 5011;
  EXPECT_FALSE(DigitalToCatvChannel(v));
  EXPECT_EQ(v, 7011);
  EXPECT_EQ(SafeStrToInt("12x"), 0);
  EXPECT_EQ(SafeStrToInt(" 42 "), 42);
}

TEST(ChannelCodes, AustralianLabelsRoundTrip) {
  EXPECT_EQ(RfChannelToLabel(7, 61), "5A");
  EXPECT_EQ(RfChannelToLabel(12, 61), "9A");
  EXPECT_EQ(RfChannelToLabel(7, 82), "7");
  // Two channels sharing a label would break the trip back, so the loops also prove the labels
  // distinct over these ranges.
  for (int n = 1; n <= 69; ++n) EXPECT_EQ(LabelToRfChannel(RfChannelToLabel(n, 61), 61), n) << n;
  for (int n = 1; n <= 53; ++n) EXPECT_EQ(LabelToAnalogChannel(AnalogChannelToLabel(n, 61), 61), n) << n;
  EXPECT_EQ(GetChannelDisplayName(5011, 2, 82), "11-2");
  EXPECT_EQ(GetChannelShortName(5007, true, 82), "D07");
  EXPECT_EQ(GetChannelShortName(7, true, 61), "5A");
}

// Lookup by name ignores case and accepts run-together spellings such as SOUTHAFRICA. A miss
// differs by direction: an unknown code gives the text Unknown, an unknown name gives
// kUnknownCountryCode.
TEST(Countries, TableLookupsAndAliases) {
  EXPECT_EQ(CountryTable().size(), 218u);
  EXPECT_EQ(CountryCodeToName(7), "RUSSIA");
  EXPECT_EQ(CountryNameToCode("korea"), 82);
  EXPECT_EQ(CountryCodeToName(12345), "Unknown");
  EXPECT_EQ(CountryNameToCode("Hongkong"), 852);
  EXPECT_EQ(CountryNameToCode("SOUTHAFRICA"), 27);
  EXPECT_EQ(CountryNameToCode("Newzealand"), 64);
  EXPECT_EQ(CountryNameToCode("WesternEurope"), 39);
  EXPECT_EQ(CountryNameToCode("Canada"), 2);  // the table's code wherever the name is read
  EXPECT_EQ(CountryNameToCode("Atlantis"), kUnknownCountryCode);
  EXPECT_EQ(CountryNameToCode("F.Y.R.O.M."), 389);
}

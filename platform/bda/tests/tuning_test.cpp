// The US channel plans of the ATSC locator against the scan tables' centre-frequency files
// (channels in ascending order from channel 2), and the network provider tuning an ATSC
// locator that names only its physical channel.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "bda/bda.h"

namespace {

// The FREQUENCY values (Hz) of a scan-table file, in file order; empty when it is missing.
std::vector<int64_t> PlanFile(const std::string& name) {
  std::ifstream f("/usr/share/dvb/atsc/" + name);
  std::stringstream text;
  text << f.rdbuf();
  const std::string s = text.str();
  static const std::regex kFrequency(R"(FREQUENCY\s*=\s*(\d+))");
  std::vector<int64_t> hz;
  for (std::sregex_iterator it(s.begin(), s.end(), kFrequency), end; it != end; ++it) hz.push_back(std::stoll((*it)[1]));
  return hz;
}

TEST(AtscChannelPlan, EveryChannelMatchesTheScanTablesAndNoOtherHasAFrequency) {
  struct Case {
    const char* file;
    bda::TunerInputType input;
    LONG last;  // the plan's last channel (the files begin at 2)
  } cases[] = {{"us-ATSC-center-frequencies-8VSB", bda::TunerInputType::Antenna, 69},
               {"us-Cable-Standard-center-frequencies-QAM256", bda::TunerInputType::Cable, 158}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto plan = PlanFile(c.file);
    if (plan.empty()) GTEST_SKIP() << "the scan tables (dtv-scan-tables) are not installed";
    ASSERT_EQ(plan.size(), size_t(c.last - 1));
    for (LONG ch = 2; ch <= c.last; ++ch) {
      const LONG khz = bda::AtscChannelFrequency(c.input, ch);
      EXPECT_LE(std::llabs(int64_t(khz) * 1000 - plan[size_t(ch - 2)]), 500) << "channel " << ch;
    }
    for (LONG ch : {LONG(-1), LONG(0), LONG(1), c.last + 1, LONG(0x7FFFFFFF)})
      EXPECT_EQ(bda::AtscChannelFrequency(c.input, ch), -1) << "channel " << ch;
  }
}

// A provider of its own (not joined to a tuner filter, so every request is reported not
// connected, but kept as it would have been sent).
struct Provider {
  ComPtr<IBaseFilter> filter;
  ComPtr<ITuner> tuner;
  Provider() {
    EXPECT_EQ(bda::CreateNetworkProvider(bda::CLSID_ATSCNetworkProvider, filter.put()), S_OK);
    tuner = filter.as<ITuner>();
  }
  HRESULT Put(LONG physical, LONG khz = -1, bda::ModulationType modulation = bda::BDA_MOD_NOT_SET) {
    bda::TuneRequest r;
    r.majorChannel = 7;
    r.minorChannel = 1;
    r.locator = std::make_shared<bda::Locator>();
    r.locator->physicalChannel = physical;
    r.locator->carrierFrequency = khz;
    r.locator->modulation = modulation;
    return tuner->put_TuneRequest(r);
  }
  bda::Locator Last() {
    bda::TuneRequest r;
    EXPECT_EQ(tuner->get_TuneRequest(&r), S_OK);
    return r.locator ? *r.locator : bda::Locator{};
  }
};

TEST(AtscNetworkProvider, TunesAPhysicalChannelByTheSpacesPlanAndRefusesOneOutsideIt) {
  const bda::SystemTuningSpaces spaces;
  struct Case {
    const char* space;  // none: the antenna plan
    LONG physical, khz;
    bda::ModulationType modulation, sent;
    LONG wantKhz;
  } cases[] = {
      {nullptr, 40, -1, bda::BDA_MOD_NOT_SET, bda::BDA_MOD_8VSB, 629029},
      {"ATSC", 2, -1, bda::BDA_MOD_NOT_SET, bda::BDA_MOD_8VSB, 57029},
      {"ATSC", 69, -1, bda::BDA_MOD_NOT_SET, bda::BDA_MOD_8VSB, 803029},
      {"Digital Cable", 42, -1, bda::BDA_MOD_NOT_SET, bda::BDA_MOD_256QAM, 333025},
      {"Digital Cable", 158, -1, bda::BDA_MOD_64QAM, bda::BDA_MOD_64QAM, 999000},
      {"ATSC", 40, 605000, bda::BDA_MOD_NOT_SET, bda::BDA_MOD_NOT_SET, 605000},  // a carrier given wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.space ? c.space : "no space") + ", channel " + std::to_string(c.physical));
    Provider p;
    ASSERT_TRUE(p.tuner);
    if (c.space) {
      ASSERT_EQ(p.tuner->put_TuningSpace(spaces.ByUniqueName(c.space)), S_OK);
    }
    EXPECT_EQ(p.Put(c.physical, c.khz, c.modulation), VFW_E_NOT_CONNECTED);
    const bda::Locator sent = p.Last();
    EXPECT_EQ(sent.carrierFrequency, c.wantKhz);
    EXPECT_EQ(sent.modulation, c.sent);
    EXPECT_EQ(sent.physicalChannel, c.physical);
  }
  // Channels outside the plan are refused and the last request stays.
  Provider p;
  ASSERT_TRUE(p.tuner);
  ASSERT_EQ(p.tuner->put_TuningSpace(spaces.ByUniqueName("ATSC")), S_OK);
  ASSERT_EQ(p.Put(40), VFW_E_NOT_CONNECTED);
  for (LONG ch : {1, 70, 158}) {
    EXPECT_EQ(p.Put(ch), E_INVALIDARG) << "channel " << ch;
    EXPECT_EQ(p.Last().physicalChannel, 40);
    EXPECT_EQ(p.Last().carrierFrequency, 629029);
  }
}

}  // namespace

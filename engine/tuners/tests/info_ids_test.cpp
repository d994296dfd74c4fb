// The tuner property ids of the analog tuner's get-info and set-info table against the tuner
// driver double: transfer blocks, the clock ids, owner flag, GPIO, T-DMB blocks, satellite
// and transponder lists, capability words.
#include <gtest/gtest.h>

#include <cstring>

#include "graph/dshow_helper.h"
#include "ks/kernel.h"
#include "ks/proxy.h"
#include "support/tuner_kdriver.h"
#include "tuners/analog_tuner.h"
#include "vantra/testing.h"

namespace tuners {
namespace {

// Drives CAnalogTuner's GetInfo and SetInfo against a tuner driver double and checks each property
// id by the value handed back or the state left in `logic`. SetUp registers the double's KS device
// before the graph and the tuner are built, as the tuner looks its filter up by name. Tests change
// fields of `logic` between calls to steer what the driver answers.
struct InfoIds : ::testing::Test {
  vantra::testing::TempHome home;
  ks::SteppingClock clock;
  testing::TunerDriverDouble logic;
  std::unique_ptr<testing::KernelTunerDouble> kdriver;
  ComPtr<IGraphBuilder> graph;
  std::unique_ptr<CAnalogTuner> tuner;
  void SetUp() override {
    win::set_clock(&clock);
    // Bit 14 comes back as bit 27 of the mapped capabilities; bits 22 and 31 come back as 4 + 8 =
    // 12 in the extended word.
    logic.capabilities = 0x80000000u | 0x4000 | (1u << 22);
    kdriver = std::make_unique<testing::KernelTunerDouble>(logic);
    ASSERT_TRUE(kdriver->ok());
    ks::proxy::RegisterKsDevices();
    ASSERT_EQ(graph::CDShowHelper::CreateFilterGraph(graph.put()), 1);
    tuner = std::make_unique<CAnalogTuner>(graph.get(), "Tuner Double", nullptr, 0, 1);
    ASSERT_NE(tuner->Filter(), nullptr);
  }
  void TearDown() override {
    // Teardown runs against the build order: the tuner and graph let go of the filter before its
    // driver goes, and the global clock pointer is cleared before the `clock` member dies.
    tuner.reset();
    graph = nullptr;
    kdriver.reset();
    win::set_clock(nullptr);
  }
};

// The header takes 2 + 2 + 4 = 8 bytes, so the data follows without padding. `first` is the start
// offset or register; `second` matters for I2C, where it is the device address.
struct Block {
  uint16_t first, second;
  uint32_t count;
  uint8_t data[32];
};

TEST_F(InfoIds, CapabilityWordsAndFixedAnswers) {
  uint32_t caps = 0, ext = 0;
  tuner->GetInfo(kPropCapabilities, &caps);
  EXPECT_EQ(caps, MapTunerCapabilities(0x80004000u | (1u << 22)));
  EXPECT_NE(caps & 0x8000000u, 0u) << "board clock present";
  tuner->GetInfo(kPropCapabilitiesExt, &ext);
  EXPECT_EQ(ext, 12u) << "bit 22 gives 4, bit 31 (always set by the capture driver) 8";
  int32_t v = 7;
  EXPECT_EQ(tuner->GetInfo(kPropDtvModulation, &v), 1);
  EXPECT_EQ(v, 7) << "value untouched";
  tuner->GetInfo(kPropTunerKind, &v);
  EXPECT_EQ(v, -1);
  IBaseFilter* f = nullptr;
  tuner->GetInfo(kPropTunerFilter, &f);
  EXPECT_EQ(f, tuner->Filter());
  v = 5;
  // An unknown id still returns 0, so only a preset value shows that nothing was written.
  EXPECT_EQ(tuner->GetInfo(0xA0000999, &v), 0);
  EXPECT_EQ(v, 5) << "other ids leave the value alone";
}

TEST_F(InfoIds, TransferBlocksReachEepromRegistersAndI2c) {
  Block b{0x20, 0, 6, {1, 2, 3, 4, 5, 6}};
  ASSERT_EQ(tuner->SetInfo(kPropEeprom, &b), 0);
  EXPECT_EQ(logic.eeprom[0x25], 6);
  // Starting two bytes into the block written at 0x20, the read yields 3, 4, 5.
  Block r{0x22, 0, 3, {}};
  ASSERT_EQ(tuner->GetInfo(kPropEeprom, &r), 0);
  EXPECT_EQ(r.data[2], 5);
  Block reg{0x10, 0, 2, {0xAA, 0xBB}};
  ASSERT_EQ(tuner->SetInfo(kPropRegisters, &reg), 0);
  EXPECT_EQ(logic.registers[0x11], 0xBB);
  // Five bytes from register 0x0C fill 0x0C to 0x10, so the last, 0x92, lands in 0x10.
  Block i2c{0x0C, 0xDE, 5, {0x80, 0x85, 0x87, 0xB1, 0x92}};  // register, device
  ASSERT_EQ(tuner->SetInfo(kPropI2cRegister, &i2c), 0);
  EXPECT_EQ(logic.rtc.reg(0x10), 0x92);
  // The device address has its low bit set for a read: 0xDF against 0xDE for the write.
  Block back{0x0C, 0xDF, 5, {}};
  ASSERT_EQ(tuner->GetInfo(kPropI2cRegister, &back), 0);
  EXPECT_EQ(back.data[4], 0x92);
  Block huge{0, 0, 1u << 20, {}};
  EXPECT_EQ(tuner->GetInfo(kPropEeprom, &huge), kRefused) << "counts are bounded";
  uint32_t chip = 0;
  ASSERT_EQ(tuner->GetInfo(kPropChipInfo, &chip), 0);
  EXPECT_EQ(chip, 0x88020005u);
  uint32_t low = 0x1234;
  ASSERT_EQ(tuner->SetInfo(kPropRegister257, &low), 0);
  EXPECT_EQ(logic.registers[0], 0x34);
}

TEST_F(InfoIds, ClockOwnerGpioAndFrequency) {
  // Setting the clock with bit 27 clear still returns 0; only the alarm call that follows shows
  // the clock is not ready.
  uint32_t clear = 0;
  ASSERT_EQ(tuner->SetInfo(kPropInitClock, &clear), 0);
  SYSTEMTIME alarm{2026, 12, 4, 31, 7, 5, 0, 0};
  EXPECT_EQ(tuner->SetInfo(kPropAlarm, &alarm), kNoFilter) << "bit 27 clear: the clock stays uninitialised";
  uint32_t init = 0x8000000;
  ASSERT_EQ(tuner->SetInfo(kPropInitClock, &init), 0);
  ASSERT_EQ(tuner->SetInfo(kPropAlarm, &alarm), 0);
  EXPECT_EQ(logic.rtc.reg(8), 0x40);
  ASSERT_EQ(tuner->SetInfo(kPropCancelAlarm, nullptr), 0);
  EXPECT_EQ(logic.rtc.reg(8), 0);
  int32_t off = 0;
  tuner->SetInfo(kPropOwnerFlag, &off);
  EXPECT_EQ(logic.ownerFlag, 0u);
  uint32_t gpio = 0x00120034;
  tuner->SetInfo(kPropGpio, &gpio);
  EXPECT_EQ(logic.gpioHigh, 0x12u);
  EXPECT_EQ(logic.gpioLow, 0x34u);
  // The final 8 is the bandwidth digit riding on 474 MHz, so the value must pass through
  // unrounded.
  uint32_t hz = 474000008;
  ASSERT_EQ(tuner->SetInfo(kPropFrequency, &hz), 0);
  EXPECT_EQ(logic.frequencyHz, 474000008u);
  uint32_t got = 0;
  tuner->GetInfo(kPropFrequency, &got);
  EXPECT_EQ(got, 474000008u);
}

TEST_F(InfoIds, DmbBlocksAndSatelliteLists) {
  logic.dmbData = {'E', 'n', 's', '1', 3};
  logic.dmbLength = 5;
  uint8_t block[kDmbBlockSize] = {};
  ASSERT_EQ(tuner->GetInfo(kPropDmb1, block), 0);
  uint32_t n;
  std::memcpy(&n, block, 4);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(block[4], 'E');
  uint8_t label[kDmbMaxData] = {};
  ASSERT_EQ(tuner->GetInfo(kPropDmb3, label), 0);
  EXPECT_EQ(label[4], 3) << "kind 3: the bytes alone";
  // 600 exceeds the 511 bytes a block may report, so the read fails although the driver answers.
  logic.dmbLength = 600;
  EXPECT_EQ(tuner->GetInfo(kPropDmb2, block), kNotServed);
  std::vector<uint8_t> sats(kSatelliteBlockSize);
  EXPECT_EQ(tuner->GetInfo(kPropSatelliteList, sats.data()), 1);
  EXPECT_EQ(sats[0], 51);
  std::vector<uint8_t> tps(kTransponderBlockSize);
  tps[10] = 4;
  EXPECT_EQ(tuner->GetInfo(kPropTransponderList, tps.data()), 1);
  EXPECT_GT(tps[0], 0);
}

}  // namespace
}  // namespace tuners

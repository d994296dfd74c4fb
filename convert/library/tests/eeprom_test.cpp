// The EEPROM read of the converter's info 0x107: the board's TV tuner filter is found by its
// friendly name in the TV tuner category and read through its own property set in 4-byte
// chunks, on the kernel layer's tuner driver double.
#include <gtest/gtest.h>

#include <cstring>

#include "converter/converter.h"
#include "dshow/guids.h"
#include "dshow/setup.h"
#include "support/tuner_kdriver.h"
#include "vantra/testing.h"
#include "win/debug.h"

using namespace converter;

namespace {

intptr_t Get(uint32_t id, void* value) {
  InfoRecord r{id, value};
  return Handler(kCmdGetInfo, &r);
}

// {uint16 address; 2 reserved; int32 count; bytes}
std::vector<uint8_t> Read(uint16_t address, int32_t count) {
  std::vector<uint8_t> block(8 + size_t(std::max(count, 0)) + 4, 0xEE);
  std::memcpy(block.data(), &address, 2);
  std::memcpy(block.data() + 4, &count, 4);
  Get(kInfoEeprom, block.data());
  return block;
}

}  // namespace

TEST(ConverterEeprom, ReadsTheTunerFiltersEepromInChunks) {
  vantra::testing::TempHome home;
  win::clear_recorded_message_boxes();
  tuners::testing::KernelDoubleRig rig;
  ASSERT_TRUE(rig.props);
  for (size_t i = 0; i < 32; ++i) rig.logic.eeprom[i] = uint8_t(0x40 + i);
  ASSERT_EQ(Handler(kCmdCreate, nullptr), 0);

  // No tuner filter yet: nothing is read, and the box names both filters looked for.
  auto none = Read(0, 4);
  EXPECT_EQ(none[8], 0xEE);
  const auto boxes = win::recorded_message_boxes();
  ASSERT_FALSE(boxes.empty());
  EXPECT_NE(boxes.back().text.find("Pellwick, WDM TvTuner"), std::string::npos) << boxes.back().text;

  IBaseFilter* filter = rig.filter.get();
  const int token = dshow::AddDeviceProvider([filter](REFCLSID category) {
    std::vector<dshow::DeviceEntry> out;
    if (category != KSCATEGORY_TVTUNER) return out;
    dshow::DeviceEntry e;
    e.friendlyName = "VantraHDTV, NTSC/ATSC WDM TvTuner";
    e.devicePath = "\\\\?\\sim#tuner";
    e.create = [filter](IBaseFilter** f) {
      filter->AddRef();
      *f = filter;
      return S_OK;
    };
    out.push_back(e);
    return out;
  });
  // Seven bytes from 3: two chunks (4 and 3); nothing past the count is written.
  const auto got = Read(3, 7);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(got[8 + size_t(i)], 0x43 + i) << i;
  EXPECT_EQ(got[15], 0xEE);
  EXPECT_EQ(rig.logic.mismatches, 0);
  // A count of 0 or below reads nothing.
  EXPECT_EQ(Read(0, 0)[8], 0xEE);
  EXPECT_EQ(Read(0, -5)[8], 0xEE);
  Handler(kCmdDestroy, nullptr);
  dshow::RemoveDeviceProvider(token);
}

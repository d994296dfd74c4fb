// The capture-chip register access against the CX2388x capture filter and its driver on the
// chip model: the audio volume register 0x320594 is write-only on the chip, so the driver
// answers and keeps the stored gain and writes it to the two de-emphasis gain registers; the
// attenuation read-modify-write changes only the low byte; raw reads (administrator switch)
// answer the chip's register file, and a refused read reaches the caller with a zero value.
#include <gtest/gtest.h>

#include "ks/io.h"
#include "players/register_access.h"
#include "support/cx88_rig.h"
#include "vantra/testing.h"

namespace {

constexpr uint32_t kVolume = 0x320594, kDeemph0 = 0x320448, kDeemph1 = 0x320464;

TEST(RegisterAccessOnCx88, VolumeGainAttenuationAndRawReads) {
  vantra::testing::TempHome home;
  tuners::testing::Cx88Rig rig;
  rig.Start(hw::Cx88Board::Kind::Dvbt, 267);
  ComPtr<IBaseFilter> cap;
  graph::CDShowHelper h(rig.graph.get());
  ASSERT_EQ(h.AddKsFilter(guid("65E8773D-8F56-11D0-A3B9-00A0C9223196"), "WDM Video Capture", cap.put(), 0, 0), 1);

  const uint32_t chipVolume = rig.board->reg(kVolume);
  uint32_t record[2] = {kVolume, 0};
  ASSERT_EQ(players::RegisterAccess(cap.get(), 0x30000003, record), S_OK);
  EXPECT_EQ(record[1], 6u) << "the stored gain 0x600 >> 8";
  // The analog player's attenuation step 3: low byte := 3 + 15.
  record[1] = (record[1] & ~0xFFu) | (3 + 15);
  ASSERT_EQ(players::RegisterAccess(cap.get(), 0x30000005, record), S_OK);
  EXPECT_EQ(rig.board->reg(kDeemph0), 18u << 8);
  EXPECT_EQ(rig.board->reg(kDeemph1), 18u << 8);
  EXPECT_EQ(rig.board->reg(kVolume), chipVolume) << "the volume register itself is not written";
  record[1] = 0;
  ASSERT_EQ(players::RegisterAccess(cap.get(), 0x30000003, record), S_OK);
  EXPECT_EQ(record[1], 18u);

  // Elsewhere only with the administrator switch; then the chip's own register file answers.
  uint32_t raw[2] = {kDeemph1, 5};
  EXPECT_NE(players::RegisterAccess(cap.get(), 0x30000003, raw), S_OK);
  EXPECT_EQ(raw[1], 0u) << "a refused read answers 0";
  ks::set_admin_switch(true);
  for (uint32_t address : {kDeemph0, kDeemph1, 0x310200u, 0x35C040u}) {
    raw[0] = address;
    raw[1] = 0xDEADBEEF;
    EXPECT_EQ(players::RegisterAccess(cap.get(), 0x30000002, raw), S_OK) << std::hex << address;
    EXPECT_EQ(raw[1], rig.board->reg(address)) << std::hex << address;
  }
  ks::set_admin_switch(false);
  rig.Stop([&] { cap.reset(); });
}

}  // namespace

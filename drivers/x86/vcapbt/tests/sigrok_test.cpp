// The Bt878 controller's bit-banged transfers as an outside decoder reads them: the wire's
// recording decoded by sigrok-cli's I2C decoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rig.h"
#include "vantra/testing.h"

namespace {

using namespace vcapbt_test;

TEST(BtI2cReference, SigrokDecodesTheBitBangedTransfers) {
  if (!vantra::testing::have_program("sigrok-cli")) GTEST_SKIP() << "sigrok-cli missing";
  Rig r;
  auto& card = r.card;
  auto& i2c = r.i2c;
  RegisterChip eeprom;
  card.i2c().attach8(0xA0, eeprom);
  ASSERT_EQ(i2c.SelectBitBanged(), 0);
  card.wire().start_recording();
  bool acked = false;
  ASSERT_EQ(i2c.Start(), 0);
  for (uint8_t b : {uint8_t(0xA0), uint8_t(0x10), uint8_t(0xDE)}) {
    ASSERT_EQ(i2c.WriteByte(b), 0);
    ASSERT_EQ(i2c.WaitAck(&acked), 0);
  }
  ASSERT_EQ(i2c.Stop(), 0);
  ASSERT_EQ(i2c.Start(), 0);
  for (uint8_t b : {uint8_t(0xA0), uint8_t(0x10)}) {
    ASSERT_EQ(i2c.WriteByte(b), 0);
    ASSERT_EQ(i2c.WaitAck(&acked), 0);
  }
  ASSERT_EQ(i2c.Start(), 0);
  ASSERT_EQ(i2c.WriteByte(0xA1), 0);
  ASSERT_EQ(i2c.WaitAck(&acked), 0);
  uint8_t v = 0;
  ASSERT_EQ(i2c.ReadByte(&v), 0);
  ASSERT_EQ(i2c.SendNack(), 0);
  ASSERT_EQ(i2c.Stop(), 0);
  EXPECT_EQ(v, 0xDE);
  std::string out;
  std::vector<std::string> got;
  ASSERT_TRUE(vantra::testing::sigrok_i2c_annotations(card.wire().vcd(), &got, &out)) << out;
  const std::vector<std::string> want{"Start", "Write", "Address write: 50", "ACK", "Data write: 10", "ACK",
                                      "Data write: DE", "ACK", "Stop",
                                      "Start", "Write", "Address write: 50", "ACK", "Data write: 10", "ACK",
                                      "Start repeat", "Read", "Address read: 50", "ACK", "Data read: DE", "NACK",
                                      "Stop"};
  EXPECT_EQ(got, want) << out;
}

}  // namespace

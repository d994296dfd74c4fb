/*
 * Checks the XC3028 and XC5000 tuner drivers: the firmware and channel tables, the loader that
 * plays a firmware image as bus writes and pauses, and the combinations of these tuners with
 * several demodulators. Loader and register arithmetic are tested on bare tuner objects given a
 * CTunerI2c; the combinations run through the tuner manager. There the first tune sends the
 * firmware, later tunes and mode changes keep it, and powerDown loses it, which the chip model
 * shows through downloads() and firmware_running(). Frequencies reach the chips as words in steps
 * of 15.625 kHz.
 */
#include <gtest/gtest.h>

#include "chiplib/xccombo.h"
#include "rig.h"

using namespace chiplib;

namespace {

// XC3028 model: accepts the base image once 5800 payload bytes have arrived since reset.
struct Xc3028Board : Rig {
  hw::XceiveTuner xc{3028, 5800, 1};
  Xc3028Board(uint32_t tuner_reset) {
    board.bus.attach8(0xC2, xc);
    board.gpio.wire_reset(tuner_reset, xc);
    // The tuner is linked to itself as well, since analog lock is read from the XC3028 and not
    // from a demodulator.
    xc.link(board.rf, xc);
  }
};

size_t CountPrefix(const Lines& l, const std::string& p) {
  size_t n = 0;
  for (const auto& s : l) n += s.rfind(p, 0) == 0;
  return n;
}

}  // namespace

TEST(ChipFirmware, CatalogueKeepsDocumentedSizesAndFraming) {
  EXPECT_EQ(Xc3028Firmware(Xc3028Set::Ntsc)->base->size, 8708u);
  EXPECT_EQ(Xc3028Firmware(Xc3028Set::PalBG)->base->size, 8720u);
  EXPECT_EQ(Xc3028Firmware(Xc3028Set::Ntsc)->standard->size, 163u);
  EXPECT_EQ(Xc3028Firmware(Xc3028Set::AtscA)->standard->size, 151u);
  // Pointers are compared here: the two ATSC sets share one standard image object and differ in
  // their scode.
  EXPECT_EQ(Xc3028Firmware(Xc3028Set::AtscA)->standard, Xc3028Firmware(Xc3028Set::AtscB)->standard);
  EXPECT_NE(Xc3028Firmware(Xc3028Set::AtscA)->scode, Xc3028Firmware(Xc3028Set::AtscB)->scode);
  EXPECT_EQ(Xc5000Firmware()->size, 12332u);
  auto* cable = Xc3028Channels(Xc3028Table::CableA);
  EXPECT_EQ(cable->count, 125u);
  EXPECT_EQ(cable->entries[1].divider, 3536);  // channel 2: 55.25 MHz / 15.625 kHz
  // Entries follow channel numbers, not frequency: channel 1 lies above channel 2, so its divider
  // is larger.
  EXPECT_EQ(cable->entries[0].divider, 4688);  // channel 1: 73.25 MHz
  EXPECT_EQ(Xc3028Channels(Xc3028Table::AirA)->count, 68u);
  EXPECT_EQ(Xc3028Channels(Xc3028Table::European)->count, 59u);
  // 3056 * 15.625 kHz = 47.75 MHz; the 7 MHz plan below starts at 2960, which is 46.25 MHz.
  EXPECT_EQ(Xc3028Channels(Xc3028Table::European)->entries[0].divider, 3056);
  EXPECT_EQ(Xc3028Channels(Xc3028Table::Plan7MHz)->count, 56u);
  EXPECT_EQ(Xc3028Channels(Xc3028Table::Plan7MHz)->entries[0].divider, 2960);
}

TEST(Xc3028Tuner, SequenceRecordsAndWordArithmetic) {
  Rig r;
  hw::XceiveTuner xc{3028, 5800, 1};
  r.board.bus.attach8(0xC2, xc);
  CTunerI2c access;
  access.Attach(&r.board.master, &r.board.gpio);
  Xc3028Tuner t(0xC2, 0);
  t.attach_i2c(&access);
  // 61-byte record: command + 59, then command + 1; a sequence that starts with the end word.
  std::vector<uint8_t> seq{0x00, 61, 0x42};
  // The length 61 counts the command byte 0x42 and the 60 bytes added here, whose last is 60 =
  // 0x3C. One write holds at most 60 bytes, so the loader sends that last byte alone, behind a
  // repeated command.
  for (int i = 1; i < 61; ++i) seq.push_back(uint8_t(i));
  // A length word with its top bit set is a pause: 0x8005 waits 5 ms, which the virtual clock
  // shows below. 0xFFFF has that bit as well but ends the sequence.
  seq.push_back(0x80);
  seq.push_back(5);
  seq.push_back(0xFF);
  seq.push_back(0xFF);
  FirmwareImage img{seq.data(), seq.size()};
  uint64_t t0 = r.ms();
  EXPECT_EQ(t.load_i2c_sequence(&img), 0);
  EXPECT_EQ(r.ms() - t0, 5u);
  Lines l = r.lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].size(), std::string("W C2").size() + 60 * 3);
  EXPECT_EQ(l[1], "W C2 42 3C");
  EXPECT_EQ(access.Clock(), 100000u);  // put back after the bit-banged transfers
  uint8_t end[2] = {0xFF, 0xFF};
  FirmwareImage empty{end, 2};
  r.clear();
  EXPECT_EQ(t.load_i2c_sequence(&empty), 0);
  EXPECT_TRUE(r.lines().empty());
  // The length word asks for 0x0020 = 32 bytes where 2 follow.
  std::vector<uint8_t> truncated{0x00, 0x20, 0x01, 0x02};
  FirmwareImage bad{truncated.data(), truncated.size()};
  EXPECT_EQ(t.load_i2c_sequence(&bad), kXcWriteFail);  // record runs past the image
  // Neither call can work before initialize() has given the tuner a channel table.
  EXPECT_EQ(t.set_rf_frequency(500000000, 0), kXcNoTable);
  EXPECT_EQ(t.tune_word(0), kXcNoTable);
}

TEST(Xc3028Lg3303, DownloadOncePerPowerCycleTuneAndLock) {
  Xc3028Board b(0x08);
  hw::Lgdt330x demod(3303);
  b.board.bus.attach8(0x1C, demod);
  b.board.gpio.wire_reset(0x01, demod);
  demod.link(b.board.rf, b.xc);
  auto& t = b.make(256 + 15);
  uint32_t flags = 0;
  t.getProperty(3, &flags, 4);
  EXPECT_EQ(flags & 0x20000, 0x20000u);  // firmware tuner
  t.setMode(1);
  t.setModulation(3);
  EXPECT_EQ(t.getLockWaitTime(), 636u);
  b.board.rf.add({569000000, hw::Standard::Vsb8, 2500});
  b.clear();
  ASSERT_EQ(t.setFrequency(569000000, 0, 0), 1u);
  EXPECT_EQ(b.xc.downloads(), 1);
  Lines l = b.lines();
  // line 1 high around the XC3028, tuner reset pulse, then the base image on the bus
  EXPECT_TRUE(InOrder(l, {"G 04=04", "G 08=00", "G 08=08", "G 04=00"}));
  // Writes that start with 0x2A mark the base image, so a count of 0 after a later tune means that
  // it was not sent again.
  EXPECT_GT(CountPrefix(l, "W C2 2A"), 950u);
  // frequency word 569 MHz / 15.625 kHz = 36416 = 0x8E40
  EXPECT_TRUE(InOrder(l, {"W C2 80 02 00 00", "W C2 00 00 8E 40"}));
  EXPECT_EQ(*b.xc.tuned_hz(), 569000000u);
  uint32_t q = 0;
  EXPECT_EQ(t.getSignalStatus(&q), 1u);
  b.clear();
  ASSERT_EQ(t.setFrequency(575000000, 0, 0), 1u);  // same mode: no download
  EXPECT_EQ(CountPrefix(b.lines(), "W C2 2A"), 0u);
  t.setMode(0);
  t.setFrequency(61250000, 0, 0);  // same base image: only the standard image again
  EXPECT_EQ(b.xc.downloads(), 1);
  t.powerDown();
  // powerDown stops the firmware in the chip; the driver has to drop its loaded state too, or the
  // next tune would address a chip without firmware.
  EXPECT_FALSE(b.xc.firmware_running());
  b.clear();
  t.setFrequency(61250000, 0, 0);
  EXPECT_EQ(b.xc.downloads(), 2);  // power cycle: downloaded again
}

TEST(Xc3028Zarlink, TunesParkingFrequencyFirstWithBandwidthShift) {
  Xc3028Board b(0x10);
  hw::Zl10353 demod(b.board.bus, 0x14);
  b.board.bus.attach8(0x1E, demod);
  b.board.gpio.wire_reset(0x01, demod);
  demod.link(b.board.rf, b.xc);
  auto& t = b.make(256 + 19);
  t.setMode(1);
  t.setBandwidth(8);
  // The carrier stands at 470.625 MHz because the model takes its frequency from the word alone:
  // 30120 * 15.625 kHz, without undoing the bandwidth shift.
  b.board.rf.add({470625000, hw::Standard::Dvbt, 2000});
  b.clear();
  ASSERT_EQ(t.setFrequency(474000000, 0, 0), 1u);
  // firmware version 2.7: word = (f - bw * 500 kHz + 625 kHz) / 15.625 kHz:
  // 55.5 MHz -> 3336 = 0x0D08, 474 MHz -> 30120 = 0x75A8
  EXPECT_TRUE(InOrder(b.lines(), {"W 1E 65 67", "W 1E 66 E5", "W C2 00 00 0D 08", "W C2 00 00 75 A8",
                                  "W 1E E5 30"}));
  uint32_t q = 0;
  EXPECT_EQ(t.getSignalStatus(&q), 1u);
  EXPECT_EQ(q >> 16, 2000u);
  t.setBandwidth(9);  // outside 6-8: ignored
  EXPECT_EQ(t.combination()->bandwidth(), 8u);
}

TEST(Xc3028Basic, AnalogLockFromTunerAndMissingChip) {
  Xc3028Board b(0x08);
  auto& t = b.make(256 + 28);
  t.setMode(0);
  b.board.rf.add({61250000, hw::Standard::Analog});
  EXPECT_EQ(t.setFrequency(61250000, 0, 0), 1u);
  uint32_t q = 0;
  EXPECT_EQ(t.getSignalStatus(&q), 1u);
  // Analog status has no quality in the high half, just 100 for a locked signal.
  EXPECT_EQ(q, 100u);
  uint32_t id = 0;
  EXPECT_EQ(t.getProperty(12, &id, 4), 1u);
  EXPECT_EQ(id, 3028u);
  Rig silent;
  auto& s = silent.make(256 + 28);
  EXPECT_EQ(s.setFrequency(61250000, 0, 0), 0u);
  EXPECT_EQ(s.getSignalStatus(&q), 0u);
}

TEST(Xc5000Sh14xx, DownloadStandardIfAndFrequencyRegisters) {
  Rig r;
  hw::XceiveTuner xc{5000, 12200, 2};
  hw::S5h14xx demod(false);
  r.board.bus.attach8(0xC2, xc);
  r.board.bus.attach8(0x32, demod);
  r.board.gpio.wire_reset(0x08, xc);
  r.board.gpio.wire_reset(0x01, demod);
  xc.link(r.board.rf, xc);
  demod.link(r.board.rf, xc);
  auto& t = r.make(256 + 31);
  t.setMode(1);
  t.setModulation(3);
  r.board.rf.add({569000000, hw::Standard::Vsb8, 2500});
  r.clear();
  ASSERT_EQ(t.setFrequency(569000000, 0, 0), 1u);
  EXPECT_EQ(xc.downloads(), 1);
  EXPECT_GE(r.board.master.bitbang_bytes(), 12298u);
  EXPECT_EQ(xc.reg(1), 0x8002);  // DTV6
  EXPECT_EQ(xc.reg(2), 0x00C0);
  // The fraction is cut off: 5509.12 becomes 5509.
  EXPECT_EQ(xc.reg(5), 5509);     // 5.38 MHz * 1024 / 1e6
  EXPECT_EQ(xc.reg(3), 36416);    // 569 MHz / 15.625 kHz
  EXPECT_EQ(xc.reg(13), 0);       // air for 8-VSB
  uint32_t q = 0;
  EXPECT_EQ(t.getSignalStatus(&q), 1u);
  t.setMode(0);
  r.board.rf.add({61250000, hw::Standard::Analog});
  ASSERT_EQ(t.setFrequency(61250000, 0, 0), 1u);
  EXPECT_EQ(xc.downloads(), 1);  // same power cycle: no download
  EXPECT_EQ(xc.reg(1), 0x8020);  // M/N-NTSC/PAL-A2
  EXPECT_EQ(xc.reg(2), 0x0600);
  EXPECT_EQ(xc.reg(5), 46848);   // 45.75 MHz * 1024 / 1e6
  EXPECT_EQ(xc.reg(3), 3920);
  EXPECT_EQ(t.getSignalStatus(&q), 1u);
  EXPECT_EQ(q, 100u);
  EXPECT_EQ(t.setFrequency(999999, 0, 0), 0u);  // outside 1-1023 MHz
  t.powerDown();
  EXPECT_FALSE(xc.firmware_running());
  t.setFrequency(61250000, 0, 0);
  EXPECT_EQ(xc.downloads(), 2);
}

TEST(Xc3028Sh14xx, S5h1411DigitalTuneLockAndPowerDownMessage) {
  Xc3028Board b(0x08);
  hw::S5h14xx demod(true);
  b.board.bus.attach8(0x32, demod);
  b.board.bus.attach8(0x34, demod.second());
  b.board.gpio.wire_reset(0x01, demod);
  demod.link(b.board.rf, b.xc);
  auto& t = b.make(256 + 27);
  uint32_t flag = 0;
  t.getProperty(13, &flag, 4);
  EXPECT_EQ(flag, 1u);  // no usable firmware yet
  t.setMode(1);
  t.setModulation(3);
  EXPECT_EQ(demod.reg(0xBD), 0x1101);  // serial transport stream
  b.board.rf.add({569000000, hw::Standard::Vsb8, 2500, 80, 880});
  b.clear();
  ASSERT_EQ(t.setFrequency(569000000, 0, 0), 1u);
  // The 0xF7 pulse has to come after the frequency word, so that the demodulator gets it with the
  // tuner already on the new channel.
  EXPECT_TRUE(InOrder(b.lines(), {"G 08=00", "G 08=08", "W C2 00 00 8E 40", "W 32 F7 00 00", "W 32 F7 00 01"}));
  t.getProperty(13, &flag, 4);
  EXPECT_EQ(flag, 0u);
  uint32_t q = 0;
  EXPECT_EQ(t.getSignalStatus(&q), 1u);
  // The carrier's fifth field fixes the raw count at 880, so the poll gives 22.05 dB and not the
  // 25.00 dB of its third field.
  EXPECT_EQ(q >> 16, 2205u);  // S5H1411 count 880: first key below is 874 -> 22.05 dB
  t.powerDown();
  EXPECT_EQ(demod.reg(0xF4), 1);  // demodulator powered down with the tuner
  EXPECT_FALSE(b.xc.firmware_running());
  t.getProperty(13, &flag, 4);
  EXPECT_EQ(flag, 1u);
}

TEST(XceiveTuners, RegisterScalesAndRecordSplitting) {
  Rig r;
  hw::XceiveTuner x5{5000, 0, 2}, x3{3028, 0, 1};  // firmware counted as loaded from the start
  r.board.bus.attach8(0xC2, x5);
  r.board.bus.attach8(0xC6, x3);
  CTunerI2c access;
  access.Attach(&r.board.master, &r.board.gpio);
  Xc5000Tuner t5(0xC2, 0);
  t5.attach_i2c(&access);
  // frequency / 15.625 kHz; IF * 1024 / 1e6
  EXPECT_EQ(t5.set_rf_frequency(1000000), 0);
  EXPECT_EQ(x5.reg(3), 64);
  EXPECT_EQ(t5.set_rf_frequency(57000000), 0);
  EXPECT_EQ(x5.reg(3), 3648);
  EXPECT_EQ(t5.set_rf_frequency(999999), kXcOutOfRange);
  EXPECT_EQ(t5.set_if_frequency(5380000), 0);
  EXPECT_EQ(x5.reg(5), 5509);
  EXPECT_EQ(t5.set_if_frequency(38900000), 0);
  // 39833.6 is cut to 39833, not rounded up.
  EXPECT_EQ(x5.reg(5), 39833);
  EXPECT_EQ(t5.set_catv_mode(2), 0);
  EXPECT_EQ(x5.reg(13), 1);
  // two-byte command: a 58-byte payload is one 60-byte write, 59 bytes a 60 and a 3
  for (int payload : {58, 59}) {
    // The length counts the two command bytes as well. A payload of 58 gives 58 + 2 = 60 bytes,
    // the most one write holds; with 59 the last byte, 58 = 0x3A, goes out behind a second copy of
    // the command.
    std::vector<uint8_t> seq{0x00, uint8_t(payload + 2), 0x20, 0x00};
    for (int i = 0; i < payload; ++i) seq.push_back(uint8_t(i));
    seq.push_back(0xFF);
    seq.push_back(0xFF);
    FirmwareImage img{seq.data(), seq.size()};
    r.clear();
    EXPECT_EQ(t5.load_i2c_sequence(&img), 0);
    Lines l = r.lines();
    ASSERT_EQ(l.size(), payload == 58 ? 1u : 2u);
    EXPECT_EQ(l[0].size(), 4 + 60 * 3u);
    if (payload == 59) {
      EXPECT_EQ(l[1], "W C2 20 00 3A");
    }
  }
  Xc3028Tuner t3(0xC6, 0);
  t3.attach_i2c(&access);
  ASSERT_EQ(t3.initialize(Xc3028Firmware(Xc3028Set::Ntsc), Xc3028Channels(Xc3028Table::CableA)), 0);
  EXPECT_EQ(t3.set_rf_frequency(999999, 0), kXcOutOfRange);
  EXPECT_EQ(t3.set_rf_frequency(1023000001, 0), kXcOutOfRange);
  EXPECT_EQ(t3.set_rf_frequency(1023000000, 0), 0);
  r.clear();
  EXPECT_EQ(t3.set_rf_frequency(61250000, 0), 0);  // channel 3: divider 3920 = 0x0F50
  EXPECT_EQ(r.lines().back(), "W C6 00 00 0F 50");
  x3.set_version(0x0227);  // firmware 2.39: newer shift rule
  // The driver works from the version it last read, so it has to read again before the new rule
  // applies. The old rule would give 30120 = 0x75A8 for the same 474 MHz and 8 MHz channel.
  t3.read_version();
  r.clear();
  EXPECT_EQ(t3.set_rf_frequency(474000000, 8), 0);  // (474 - 4 + 1.25) MHz / 15.625 kHz = 30160
  EXPECT_EQ(r.lines().back(), "W C6 00 00 75 D0");
}

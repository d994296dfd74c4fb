// The XC5000 family of the PCIe revision on chip models: the XC5000 model counts the firmware
// bytes it receives and answers its product id only once they have all arrived; what it is
// tuned to is judged through the board's view of its frequency word and standard.
#include <gtest/gtest.h>

#include <string>

#include "../../../chiplib/tests/rig.h"
#include "chiplib/firmware.h"
#include "frontend/combinations.h"
#include "frontend/xc5000.h"
#include "hw/cx23885.h"
#include "hw/dibcom.h"

using namespace frontend;

namespace {

// Payload of the firmware sequence as the model counts it (the two command bytes of every write
// are not payload): accepted only after the whole image.
size_t FirmwarePayload() {
  const chiplib::FirmwareImage* img = chiplib::Xc5000PcieFirmware();
  size_t payload = 0;
  for (size_t i = 0; i + 1 < img->size;) {
    const uint16_t w = uint16_t(img->data[i] << 8 | img->data[i + 1]);
    i += 2;
    if (w == 0xFFFF) break;
    if (w == 0 || (w & 0x8000)) continue;
    payload += w - 2;  // the record's own two command bytes go with every write
    i += w;
  }
  return payload;
}

int Writes(const Lines& lines, const std::string& prefix) {
  int n = 0;
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}

// An XC5000 (with its reception view) on a rig; `gate` puts it behind a demodulator's gate.
struct XcRig : Rig {
  hw::XceiveTuner xc{5000, FirmwarePayload(), 2};
  hw::Xc5000Reception view{xc};
  void attach_xc(uint8_t addr, hw::Gate* gate, uint32_t reset_line) {
    board.bus.attach8(addr, xc, gate);
    board.gpio.wire_reset(reset_line, xc);
    xc.link(board.rf, view);
  }
  chiplib::COskaTuner& make_type(uint32_t type, uint8_t demod = 0) {
    return make(256 + type, 0, demod, nullptr, 0, Pcie885Profile());
  }
};

struct S5Rig : XcRig {
  hw::S5h1432 demod;
  S5Rig() {
    board.bus.attach8(0x8C, demod);
    board.gpio.wire_reset(0x02, demod);
    attach_xc(0xC8, &demod, 0x01);
    demod.link(board.rf, view);
  }
  void add_dvbt(uint64_t hz, uint32_t bandwidth_hz, int snr_cdb) {
    hw::Carrier c{hz, hw::Standard::Dvbt, snr_cdb};
    c.bandwidth_hz = bandwidth_hz;
    board.rf.add(c);
  }
};

struct ShRig : XcRig {
  hw::S5h14xx demod{false};
  ShRig() {
    board.bus.attach8(0x32, demod);
    board.gpio.wire_reset(0x01, demod);
    attach_xc(0xC2, nullptr, 0x08);
    demod.link(board.rf, view);
  }
};

}  // namespace

TEST(Xc5000Tables, StandardIfAndDigitalRows) {
  struct {
    uint32_t key, audio, row;
  } rows[] = {{0x1, 512, 1},   {0x1, 2048, 3}, {0x1, 0, 3},     {0x1, 256, 0},  {0x1, 1024, 0}, {0x2, 2048, 7},
              {0x2, 512, 8},   {0x4, 0, 6},    {0x8, 512, 4},   {0x8, 2048, 5}, {0x10, 512, 9}, {0x10, 4096, 11},
              {0x10, 2048, 10}, {0x20, 0, 15}, {0x40, 2048, 16}, {0x80, 0, 0}};
  for (const auto& r : rows) EXPECT_EQ(XcvLookupStandard(r.key, r.audio), r.row) << r.key << "/" << r.audio;
  EXPECT_EQ(XcvLookupAnalogIf(0x40), 33950000u);
  EXPECT_EQ(XcvLookupAnalogIf(0x1), 45750000u);
  EXPECT_EQ(XcvLookupAnalogIf(0x10), 38900000u);
  EXPECT_EQ(XcvLookupAnalogIf(0x1000), 45750000u);
  for (auto [mhz, row] : {std::pair{5u, 17u}, {6u, 17u}, {7u, 20u}, {8u, 18u}, {9u, 17u}})
    EXPECT_EQ(XcvLookupDtvStandard(mhz), row) << mhz;
  EXPECT_EQ(chiplib::Xc5000PcieFirmware()->size, 12370u);
}

// Type 35: the S5H1432 with the XC5000 behind its tuner gate. The tune opens the gate for its
// XC5000 writes (a closed gate would leave the tuner unreached) and closes it after; the word
// places the channel by its lower edge for the bandwidth in force.
TEST(Xc5000S5h1432, DigitalTunesLockAndPlaceTheChannelByBandwidth) {
  S5Rig r;
  r.add_dvbt(474000000, 8000000, 2400);
  r.add_dvbt(177500000, 7000000, 2400);
  auto& t = r.make_type(35, 0x8C);
  EXPECT_EQ(t.capabilityFlags() & 0x80, 0x80u);  // DVB-T
  EXPECT_EQ(r.demod.reg(0x07) & 1, 0);           // the bring-up leaves the gate closed
  EXPECT_EQ(r.xc.reg(13), -1);                   // the air/cable write came before any firmware
  t.setMode(1);
  struct Case {
    uint32_t mhz, hz;
    int word, video;
    bool locks;
  } cases[] = {
      {8, 474000000, 30160, 0x800B, true},   // (474 - 2.75) MHz / 15.625 kHz
      {7, 474000000, 30192, 0x8007, false},  // the chip's 7 MHz filter on an 8 MHz carrier
      {7, 177500000, 11216, 0x8007, true},
      {7, 178500000, 11280, 0x8007, false},  // 1 MHz beside the carrier
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.hz) + " Hz at " + std::to_string(k.mhz) + " MHz");
    t.setBandwidth(k.mhz);
    ASSERT_EQ(t.setFrequency(k.hz, 0, 0), 1u);
    EXPECT_EQ(r.xc.reg(3), k.word);
    EXPECT_EQ(r.xc.reg(1), k.video);
    EXPECT_EQ(r.xc.reg(5), 6144);  // 6 MHz IF * 1024 / 1e6
    EXPECT_NEAR(r.demod.if_hz(), 6000000, 3);
    EXPECT_EQ(r.demod.reg(0x07) & 1, 0);
    uint32_t q = 0;
    EXPECT_EQ(t.getSignalStatus(&q) != 0, k.locks);
  }
  EXPECT_EQ(r.xc.downloads(), 1);
  uint32_t id = 0, down = 1;
  EXPECT_EQ(t.getProperty(12, &id, 4), 1u);
  EXPECT_EQ(id, 5000u);
  t.getProperty(13, &down, 4);
  EXPECT_EQ(down, 0u);
  EXPECT_EQ(r.demod.reg(0x07) & 1, 0);
  // Power-down shuts the XC5000 and forgets the download; the next tune loads it again.
  t.powerDown();
  EXPECT_FALSE(r.xc.firmware_running());
  t.getProperty(13, &down, 4);
  EXPECT_EQ(down, 1u);
  t.setBandwidth(8);
  ASSERT_EQ(t.setFrequency(474000000, 0, 0), 1u);
  EXPECT_EQ(r.xc.downloads(), 2);
  uint32_t q = 0;
  EXPECT_EQ(t.getSignalStatus(&q), 1u);
}

// Type 35 through the manager from bring-up to the corrected carrier: the S5H1432's own table
// and the XC5000 set after it in the chip, SNR and quality from its SNR register, and the
// carrier-offset correction once per carrier on the third locked poll, cancelling the chip's
// offset (a positive and a negative one, on two carriers of different widths).
TEST(Xc5000S5h1432, ManagerLocksAndCorrectsEachCarriersOffsetOnce) {
  S5Rig r;
  r.add_dvbt(474000000, 8000000, 2400);
  r.add_dvbt(177500000, 7000000, 1500);
  auto& t = r.make_type(35, 0x8C);
  EXPECT_TRUE(InOrder(r.lines_for(0x8C), {"W 8C 04 A8", "W 8C 2E 40", "W 8C F4 A1", "W 8C 09 1A", "W 8C 09 1B",
                                          "W 8C 1B 9D", "W 8C 5A D6", "W 8C F9 00"}));
  EXPECT_EQ(r.demod.reg(0x5A), 0xD6);  // the XC5000 set overrides the chip's own value
  EXPECT_EQ(r.demod.reg(0xB8), 0x3C);
  uint32_t v = 0;
  t.combination()->GetInfo(21, &v, 4);  // the revision's base answers through the combination
  EXPECT_EQ(v, 1000u);
  EXPECT_EQ(t.combination()->GetCapabilities() & 0x4000, 0u);
  t.setMode(1);
  int held = 0;  // the correction the chip holds
  struct Case {
    uint32_t hz, mhz;
    int offset;
    uint32_t quality;
  };
  for (const Case& k : {Case{474000000, 8, 200, 2400u << 16 | 96}, Case{177500000, 7, -150, 1500u << 16 | 60}}) {
    SCOPED_TRACE(k.hz);
    r.demod.set_offset(k.offset);
    t.setBandwidth(k.mhz);
    ASSERT_EQ(t.setFrequency(k.hz, 0, 0), 1u);
    // What the chip measures: its offset less the correction it still holds from before.
    const int measured = r.demod.residual_offset();
    EXPECT_EQ(measured, k.offset - held);
    held = k.offset;
    uint32_t q = 0;
    for (int poll = 1; poll <= 2; ++poll) {
      EXPECT_EQ(t.getSignalStatus(&q), 1u);
      EXPECT_EQ(q, k.quality);
      EXPECT_EQ(r.demod.residual_offset(), measured);
    }
    EXPECT_EQ(t.getSignalStatus(&q), 1u);  // the third locked poll corrects
    EXPECT_EQ(r.demod.residual_offset(), 0);
    r.clear();
    EXPECT_EQ(t.getSignalStatus(&q), 1u);  // and only the third
    for (const auto& l : r.lines_for(0x8C)) EXPECT_NE(l, "W 8C 44 45");
    EXPECT_EQ(r.demod.reg(0x07) & 1, 0);  // the gate stays closed while polling
  }
  // Off air: unlocked, quality 0.
  r.board.rf.set_on_air(177500000, false);
  uint32_t q = 7;
  EXPECT_EQ(t.getSignalStatus(&q), 0u);
  EXPECT_EQ(q, 0u);
}

// After a download the standard is applied again at the next tune, then only when it changes.
TEST(Xc5000S5h1432, OneDownloadAndTheStandardAppliedTwice) {
  S5Rig r;
  auto& t = r.make_type(35, 0x8C);
  t.setMode(1);
  r.clear();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(t.setFrequency(474000000, 0, 0), 1u);
  EXPECT_EQ(r.xc.downloads(), 1);
  EXPECT_EQ(Writes(r.lines(), "W C8 00 01 80 0B"), 2);
  EXPECT_EQ(Writes(r.lines(), "W C8 00 05 18 00"), 2);
  // Analog: the D/K mono standard and its IF; the picture carrier is the word.
  r.board.rf.add({175250000, hw::Standard::Analog});
  t.setMode(0);
  ASSERT_EQ(t.setFrequency(175250000, 0, 0), 1u);
  EXPECT_EQ(r.xc.downloads(), 1);
  EXPECT_EQ(r.xc.reg(1), 0x8009);
  EXPECT_EQ(r.xc.reg(2), 0x1478);
  EXPECT_EQ(r.xc.reg(5), 39833);  // 38.9 MHz
  EXPECT_EQ(r.xc.reg(3), 11216);
  uint32_t q = 0;
  EXPECT_EQ(t.getSignalStatus(&q), 1u);
  EXPECT_EQ(q, 100u);
}

// A silent tuner: no product id, the tune fails, nothing locks, and the next tune tries again.
TEST(Xc5000Family, SilentTunerFailsEveryTuneAndRetries) {
  for (uint32_t type : {31u, 35u, 36u, 37u}) {
    SCOPED_TRACE(type);
    Rig r;
    auto& t = r.make(256 + type, 0, 0, nullptr, 0, Pcie885Profile());
    t.setMode(type == 36 ? 0 : 1);
    r.clear();
    EXPECT_EQ(t.setFrequency(474000000, 0, 0), 0u);
    const size_t first = r.lines().size();
    EXPECT_EQ(t.setFrequency(474000000, 0, 0), 0u);
    EXPECT_GT(r.lines().size(), first);  // the download is tried again
    uint32_t q = 7, id = 7;
    EXPECT_EQ(t.getSignalStatus(&q), 0u);
    t.getProperty(12, &id, 4);
    EXPECT_EQ(id, 0u);
  }
}

// Type 31: the S5H1409 with the XC5000 for 8-VSB by air and QAM by cable. The engine tunes an
// ATSC channel 1.75 MHz below its centre, where the XC5000's 6 MHz word places it.
TEST(Xc5000Sh14xx, EachCarrierLocksOnlyWithItsModulation) {
  ShRig r;
  r.board.rf.add({629028615, hw::Standard::Vsb8, 2500});
  r.board.rf.add({561000000, hw::Standard::Qam256, 3300});
  auto& t = r.make_type(31);
  EXPECT_EQ(t.capabilityFlags() & 0x10, 0x10u);
  t.setMode(1);
  struct Case {
    uint16_t modulation;
    uint32_t hz;
    int cable;
    bool locks;
  } cases[] = {
      {3, 627221385, 0, true},
      {1, 559250000, 1, true},
      {3, 559250000, 0, false},
      {1, 627221385, 1, false},
      {0, 559250000, 1, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.hz) + " Hz, modulation " + std::to_string(k.modulation));
    t.setModulation(k.modulation);
    ASSERT_EQ(t.setFrequency(k.hz, 0, 0), 1u);
    EXPECT_EQ(r.xc.reg(3), int(k.hz / 15625));
    EXPECT_EQ(r.xc.reg(13), k.cable);
    EXPECT_EQ(r.xc.reg(1), 0x8002);
    EXPECT_EQ(r.xc.reg(5), 5509);  // 5.38 MHz
    uint32_t q = 0;
    EXPECT_EQ(t.getSignalStatus(&q) != 0, k.locks);
  }
  EXPECT_EQ(r.xc.downloads(), 1);
  // A modulation given in the analog mode is the one the digital mode receives with.
  t.setMode(0);
  t.setModulation(1);
  t.setMode(1);
  ASSERT_EQ(t.setFrequency(559250000, 0, 0), 1u);
  uint32_t q = 0;
  EXPECT_EQ(t.getSignalStatus(&q), 1u);
  t.powerDown();
  EXPECT_EQ(r.demod.reg(0xF2), 1);  // the demodulator sleeps with the tuner
  EXPECT_FALSE(r.xc.firmware_running());
  t.setModulation(3);
  ASSERT_EQ(t.setFrequency(627221385, 0, 0), 1u);
  EXPECT_EQ(r.demod.reg(0xF2), 0);
  EXPECT_EQ(t.getSignalStatus(&q), 1u);
}

// Type 37: the ZL10353 at 0x1C and the XC5000 on the bus beside it; type 36 the XC5000 alone.
TEST(Xc5000Zarlink, DvbtTuneAndTheBasicTunersAnalogTune) {
  {
    XcRig r;
    hw::Zl10353 zl(r.board.bus, 0x13);
    r.board.bus.attach8(0x1C, zl);
    r.board.gpio.wire_reset(0x02, zl);
    r.attach_xc(0xC2, nullptr, 0x01);
    zl.link(r.board.rf, r.view);
    hw::Carrier c{177500000, hw::Standard::Dvbt, 2400};
    c.bandwidth_hz = 7000000;
    r.board.rf.add(c);
    auto& t = r.make_type(37);
    t.setMode(1);
    t.setBandwidth(7);
    ASSERT_EQ(t.setFrequency(177500000, 0, 0), 1u);
    EXPECT_EQ(r.xc.reg(3), 11216);
    EXPECT_EQ(r.xc.reg(1), 0x8007);
    uint32_t q = 0;
    EXPECT_EQ(t.getSignalStatus(&q), 1u);
    t.powerDown();
    EXPECT_FALSE(r.xc.firmware_running());
  }
  {
    XcRig r;
    r.attach_xc(0xC8, nullptr, 0x01);
    r.board.rf.add({175250000, hw::Standard::Analog});
    auto& t = r.make_type(36);
    EXPECT_EQ(t.capabilityFlags() & 0x90, 0u);  // no digital reception
    t.setMode(1);                               // analog whatever asked
    ASSERT_EQ(t.setFrequency(175250000, 0, 0), 1u);
    EXPECT_EQ(r.xc.reg(3), 11216);
    EXPECT_EQ(r.xc.reg(1), 0x8009);
    EXPECT_EQ(r.xc.reg(5), 39833);
    uint32_t q = 0;
    EXPECT_EQ(t.getSignalStatus(&q), 1u);
    EXPECT_EQ(q, 100u);
    ASSERT_EQ(t.setFrequency(176250000, 0, 0), 1u);
    EXPECT_EQ(t.getSignalStatus(&q), 0u);
  }
}

// The XC3028-only board (type 28) of this revision opens the tuner gate, GPIO line 1, around
// its XC3028 accesses; the other revision leaves the line alone.
TEST(Xc3028Revision, BasicTunerDrivesLineOneAroundTheTunerAccess) {
  for (bool pcie : {true, false}) {
    SCOPED_TRACE(pcie ? "PCIe revision" : "PCI revision");
    Rig r;
    hw::XceiveTuner xc{3028, 5800, 1};
    r.board.bus.attach8(0xC2, xc);
    r.board.gpio.wire_reset(0x08, xc);
    xc.link(r.board.rf, xc);
    r.board.rf.add({61250000, hw::Standard::Analog});
    auto& t = r.make(256 + 28, 0, 0, nullptr, 0, pcie ? Pcie885Profile() : chiplib::ChipProfile{});
    r.clear();
    ASSERT_EQ(t.setFrequency(61250000, 0, 0), 1u);
    const Lines l = r.lines();
    if (pcie) {
      EXPECT_TRUE(InOrder(l, {"G 04=04", "W C2 80 02 00 00", "G 04=00"}));
      EXPECT_EQ(r.board.gpio.level(0x04), false);
    } else {
      EXPECT_EQ(Writes(l, "G 04="), 0);
    }
    uint32_t q = 0;
    EXPECT_EQ(t.getSignalStatus(&q), 1u);
  }
}

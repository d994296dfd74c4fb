// The stick's digital road on the stick model: digital mode loads the XC5000's firmware, a
// tune to a carrier of the plan locks the KQ4417 and the transport-stream engine hands the
// carrier's capture byte for byte to its consumer in 58,656-byte buffers (checked with cmp);
// a wrong frequency or modulation gives no lock and no data; statistics follow the scenario;
// the second I2C path reaches the tuner through the demodulator; a consumer that never takes
// a buffer leaves at most 28 queued; the consumer's call for buffers during an offer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "attach_driver.h"
#include "capture_check.h"
#include "stick_host.h"
#include "hw/broadcast.h"
#include "hw/usbstick.h"
#include "ks/hal.h"
#include "ks/pnp.h"
#include "usbstick/hardware.h"
#include "usbstick/serial_bus.h"
#include "vantra/testing.h"
#include "win/clock.h"

using namespace usbstick;

namespace {

// The plan: ATSC channel 14 (473,028,615 Hz), a weak one on channel 15 and a 256-QAM cable
// carrier; the tuner is given each channel's centre less 1.75 MHz.
const char* kPlan =
    "[carrier]\nfrequency = 473028615 Hz\nkind = 8vsb\ncapture = dvb-h264-mp2.ts\n"
    "[carrier]\nfrequency = 479028615 Hz\nkind = 8vsb\nsnr = 22 dB\ncapture = dvb-h264-mp2.ts\n"
    "[carrier]\nfrequency = 561 MHz\nkind = qam256\ncapture = dvb-mpeg2-sd-mp2.ts\n";

struct Sink {
  std::mutex m;
  std::vector<uint8_t> bytes;
  std::vector<ULONG> lengths;
  std::atomic<bool> refuse{false};
  // While `hold` is set a call waits inside (`inside` set) until it is cleared, and answers
  // as `refuse` stood when it came.
  std::atomic<bool> hold{false}, inside{false};
  std::condition_variable cv;
  static bool Take(void* context, const uint8_t* data, ULONG length) {
    auto* s = static_cast<Sink*>(context);
    const bool refused = s->refuse;
    if (s->hold) {
      std::unique_lock l(s->m);
      s->inside = true;
      s->cv.notify_all();
      s->cv.wait(l, [&] { return !s->hold; });
      s->inside = false;
    }
    if (refused) return false;
    std::lock_guard g(s->m);
    s->bytes.insert(s->bytes.end(), data, data + length);
    s->lengths.push_back(length);
    return true;
  }
  void release() {
    {
      std::lock_guard g(m);
      hold = false;
    }
    cv.notify_all();
  }
  size_t size() {
    std::lock_guard g(m);
    return bytes.size();
  }
};

struct Stick {
  vantra::testing::TempHome home;
  hw::RfScenario rf;
  std::unique_ptr<hw::UsbTvStick> model;
  stick_testing::StickOnBus bus;
  CUsbDevice& usb = bus.usb;
  CBoardConfig config;
  std::unique_ptr<CBridgeHardware> bridge;
  Sink sink;

  explicit Stick(bool behindDemod = false) {
    hw::load_scenario_text(rf, kPlan, "plan", 1767225600);
    hw::UsbTvStick::Options o;
    o.tunerBehindDemod = behindDemod;
    // Paced at the carrier's rate: the capture's first pass is what arrives (a later pass
    // carries the player's continued counters).
    o.paced = true;
    model = std::make_unique<hw::UsbTvStick>(rf, o);
    bus.plug(*model);
    config.isNeedI2C2 = behindDemod;
    bridge = std::make_unique<CBridgeHardware>(&usb, &config);
    bridge->TsEngine().SetDelivery(&Sink::Take, &sink);
  }
  ~Stick() {
    bridge->StopTsStream();
    bridge->CloseTsStream();
    bridge.reset();
    model->shut();
    bus.unplug();
  }
  // Open, tune and start as the BDA filters do it.
  void tune(ULONG hz, ULONG code, ULONG acquisition) {
    bridge->Demod().SetModulationCode(code);
    bridge->TsSettings().acquisition = acquisition;
    ASSERT_EQ(bridge->OpenTsStream(), STATUS_SUCCESS);
    ASSERT_EQ(bridge->TuneDigital(hz), STATUS_SUCCESS);
    ASSERT_EQ(bridge->StartTsStream(), STATUS_SUCCESS);
  }
};

bool wait_for(const std::function<bool()>& done) {
  const int64_t until = win::clock().now() + 60 * 10000000LL;
  while (!done()) {
    if (win::clock().now() > until) return false;
    win::clock().sleep_ms(2);
  }
  return true;
}

TEST(StickDigital, TunedCarrierArrivesByteForByte) {
  struct Case {
    const char* what;
    ULONG hz, code, acquisition;
    const char* capture;  // null: no lock, no data
    LONG snr;
  };
  const Case cases[] = {
      {"8-VSB, channel 14", 471250000, kCodeVsb8, 1, "dvb-h264-mp2.ts", -2000},
      {"256-QAM by automatic acquisition", 559250000, kCodeQam256, 0, "dvb-mpeg2-sd-mp2.ts", -3849},
      {"nothing on air there", 500000000, kCodeVsb8, 1, nullptr, 0},
      {"the QAM carrier taken for 8-VSB", 559250000, kCodeVsb8, 1, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stick s;
    s.tune(c.hz, c.code, c.acquisition);
    // The tuner took its firmware and sits on the frequency's word.
    EXPECT_TRUE(s.model->tuner().firmware_running());
    EXPECT_EQ(s.model->tuner().reg(3), int(c.hz / 15625));
    EXPECT_EQ(s.model->reg(0x601), kModeDigital);
    EXPECT_EQ(s.bridge->Demod().GetLock(), c.capture ? 1u : 0u);
    EXPECT_EQ(s.bridge->Demod().GetSnr(), c.snr);
    if (!c.capture) {
      // A few polls go by; nothing reaches the consumer.
      win::clock().sleep_ms(100);
      EXPECT_EQ(s.sink.size(), 0u);
      EXPECT_EQ(s.bridge->Demod().GetQuality(), 0u);
      continue;
    }
    EXPECT_EQ(s.bridge->Demod().GetQuality(), 90u);  // both error measures at 30 dB
    const size_t want_bytes = 8 * 58656;
    ASSERT_TRUE(wait_for([&] { return s.sink.size() >= want_bytes; }));
    s.bridge->StopTsStream();
    std::vector<uint8_t> got;
    {
      std::lock_guard g(s.sink.m);
      got = s.sink.bytes;
      for (ULONG l : s.sink.lengths) EXPECT_EQ(l, 58656u);
    }
    EXPECT_EQ(stick_testing::check_capture(got, c.capture, s.home.path(), 2 * 58656), "");
  }
}

// With LED control the running poll shows on the LED whether the carrier is locked and how
// good it is: dark without lock, pattern 4 (state 1) for a weak signal, 2 for a good one. The
// carriers are tuned one after the other while the stream runs, as a channel change does, so
// each state is reached from another one; closing the stream powers the LED down.
TEST(StickDigital, ThePollShowsLockAndSignalOnTheLed) {
  struct Case {
    const char* what;
    ULONG hz, code, acquisition;
    uint8_t state, pattern;
  };
  const Case cases[] = {
      {"8-VSB at 30 dB", 471250000, kCodeVsb8, 1, 2, 2},
      {"8-VSB at 22 dB", 477250000, kCodeVsb8, 1, 1, 4},
      {"nothing on air", 500000000, kCodeVsb8, 1, 0, 0},
      {"256-QAM at 30 dB by automatic acquisition", 559250000, kCodeQam256, 0, 2, 2},
  };
  Stick s;
  s.config.isNeedLEDCtrl = 1;
  s.tune(cases[0].hz, cases[0].code, cases[0].acquisition);
  hw::Kq4417& chip = s.model->demod();
  EXPECT_TRUE(chip.led().powered);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s.bridge->Demod().SetModulationCode(c.code);
    s.bridge->TsSettings().acquisition = c.acquisition;
    ASSERT_EQ(s.bridge->TuneDigital(c.hz), STATUS_SUCCESS);
    // The poll thread's next looks (every 25 ms for 8-VSB, 500 ms for QAM) show it.
    EXPECT_TRUE(wait_for([&] { return s.bridge->Demod().LedState() == c.state && chip.led().pattern == c.pattern; }))
        << "state " << int(s.bridge->Demod().LedState()) << ", pattern " << int(chip.led().pattern);
    EXPECT_TRUE(chip.led().powered);
  }
  s.bridge->StopTsStream();
  ASSERT_EQ(s.bridge->CloseTsStream(), STATUS_SUCCESS);
  EXPECT_FALSE(chip.led().powered);
}

TEST(StickDigital, SecondPathLoadsTheTunerThroughTheDemodulator) {
  Stick s(/*behindDemod=*/true);
  s.tune(471250000, kCodeVsb8, 1);
  EXPECT_TRUE(s.model->tuner().firmware_running());
  EXPECT_EQ(s.model->tuner().reg(3), int(471250000 / 15625));
  EXPECT_EQ(s.bridge->Demod().GetLock(), 1u);
  EXPECT_FALSE(s.model->demod().gate_open());  // closed again after the load
  const auto cmds = s.model->demod().second_master_commands();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), 0x84), cmds.end());  // register writes of four bytes
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), 0x42), cmds.end());  // two-byte reads
}

TEST(StickDigital, AConsumerThatNeverTakesLeavesAtMost28Queued) {
  Stick s;
  s.sink.refuse = true;
  s.bridge->TsSettings().transfers = 32;
  s.tune(471250000, kCodeVsb8, 1);
  ASSERT_TRUE(wait_for([&] { return s.bridge->TsEngine().DroppedBytes() > 0; }));
  EXPECT_LE(s.bridge->TsEngine().Queued(), CTsEngine::kMaxQueued);
  EXPECT_EQ(s.sink.size(), 0u);
  s.sink.refuse = false;
  ASSERT_TRUE(wait_for([&] { return s.sink.size() > 0; }));
}

// The pin's call for buffers while another thread offers one to it neither waits for that
// offer's copy nor gets lost: with every transfer held (no completion to come) and the pin
// refusing, an offer is held inside the pin; a second call meanwhile returns at once, and the
// refusal that ends the held offer is tried again, so the stream flows on without any further
// call, in order.
TEST(StickDigital, ThePinsCallDuringAnOfferReturnsAndIsNotLost) {
  Stick s;
  s.sink.refuse = true;
  s.bridge->TsSettings().transfers = 4;
  s.tune(471250000, kCodeVsb8, 1);
  CTsEngine& engine = s.bridge->TsEngine();
  ASSERT_TRUE(wait_for([&] { return engine.Queued() == 4; }));
  s.sink.hold = true;
  std::thread first([&] { engine.Drain(); });
  ASSERT_TRUE(wait_for([&] { return s.sink.inside.load(); }));
  std::atomic<bool> returned{false};
  std::thread second([&] {
    engine.Drain();
    returned = true;
  });
  EXPECT_TRUE(wait_for([&] { return returned.load(); }));
  s.sink.refuse = false;
  s.sink.release();
  first.join();
  second.join();
  ASSERT_TRUE(wait_for([&] { return s.sink.size() >= 8 * 58656; }));
  s.bridge->StopTsStream();
  std::vector<uint8_t> got;
  {
    std::lock_guard g(s.sink.m);
    got = s.sink.bytes;
  }
  EXPECT_EQ(stick_testing::check_capture(got, "dvb-h264-mp2.ts", s.home.path(), 2 * 58656), "");
}

// A firmware load keeps the bus: another thread's demodulator writes never land between the
// image's writes.
TEST(StickDigital, FirmwareLoadKeepsTheBusAgainstOtherThreads) {
  Stick s;
  ASSERT_EQ(s.bridge->EnterDigitalMode(), STATUS_SUCCESS);
  const size_t before = s.model->trace().lines().size();
  std::atomic<bool> loading{true};
  std::thread other([&] {
    while (loading) s.bridge->DemodWrite(0x0E5, 0x11);
  });
  s.bridge->Tuner().SetMode(CXc5000Tuner::kModeDigital);
  loading = false;
  other.join();
  EXPECT_TRUE(s.model->tuner().firmware_running());
  const auto lines = s.model->trace().lines();
  long first = -1, last = -1;
  for (size_t i = before; i < lines.size(); ++i)
    if (lines[i].rfind("W C2 00 28", 0) == 0) {
      if (first < 0) first = long(i);
      last = long(i);
    }
  ASSERT_GE(first, 0);
  size_t foreign = 0;
  for (long i = first; i <= last; ++i) foreign += lines[size_t(i)].rfind("W 8E", 0) == 0;
  EXPECT_EQ(foreign, 0u);
  EXPECT_GT(s.model->demod().writes_of(0x0E5), 0u);
}

// The 93C46 on GPIO 0-2: a word written at byte address 0x0A is word 5 (start 1, opcode 01,
// address 000101, 16 data bits) after the enable, waits out the write cycle and reads back
// high byte first; the lines end as the bus leaves them; a byte read of nothing touches none.
TEST(StickSerialBus, EepromWordsRoundTripAndTheLinesEndAsTheyShould) {
  Stick s;
  CSerialBus bus(&s.bridge->Registers());
  const uint8_t word[2] = {0x12, 0x34};
  ASSERT_TRUE(bus.SerialEepromWrite(0xA0, 0x0A, 2, word));
  EXPECT_EQ(s.model->serial_eeprom().word(5), 0x1234);
  EXPECT_EQ(s.model->serial_eeprom().log(), (std::vector<std::string>{"EWEN", "WRITE 05 1234"}));
  uint8_t back[2] = {};
  ASSERT_TRUE(bus.SerialEepromRead(0xC0, 0x0A, 2, back));
  EXPECT_EQ(back[0], 0x12);
  EXPECT_EQ(back[1], 0x34);
  EXPECT_EQ(s.model->serial_eeprom().log().back(), "READ 05");
  EXPECT_EQ(s.model->reg(0x000) & 0x07, 0);
  EXPECT_EQ(s.model->reg(0x002) & 0x07, 0x07);
  // sigrok's Microwire and 93xx decoders read the lines' recording as the same write.
  const auto vcd = std::filesystem::path(s.home.path()) / "serial.vcd", decoded = vcd.parent_path() / "decoded.txt";
  std::ofstream(vcd) << s.model->serial_eeprom().vcd();
  ASSERT_EQ(std::system(("sigrok-cli -I vcd -i '" + vcd.string() +
                         "' -P microwire:cs=cs:sk=sk:si=si:so=so,eeprom93xx:addresssize=6 -A eeprom93xx > '" +
                         decoded.string() + "' 2>&1")
                            .c_str()),
            0);
  std::ifstream in(decoded);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_NE(text.find("Write word"), std::string::npos) << text;
  EXPECT_NE(text.find("Address: 0x0005"), std::string::npos) << text;
  EXPECT_NE(text.find("Data: 0x1234"), std::string::npos) << text;
  // The read's disable came last; a write enables again. A part still in its write cycle
  // ignores commands, so this one lands only because the first write waited for ready.
  s.model->serial_eeprom().set_word(6, 0xBEEF);
  uint8_t w2[2] = {0xAA, 0x55};
  ASSERT_TRUE(bus.SerialEepromWrite(0xA0, 0x0C, 2, w2));
  EXPECT_EQ(s.model->serial_eeprom().word(6), 0xAA55);

  const uint64_t writes = s.model->register_writes();
  uint8_t none = 0;
  EXPECT_FALSE(bus.SerialRead(0x50, 0, &none));
  EXPECT_EQ(s.model->register_writes(), writes);
  uint8_t one = 0;
  EXPECT_TRUE(bus.SerialRead(0x50, 1, &one));
  EXPECT_EQ(s.model->reg(0x000) & 0x04, 0x04);  // select still high
}

}  // namespace

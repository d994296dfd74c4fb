// The Bt878 DVB-T card the device host builds by name: "bt878dvbt". Its bus holds the CX22702
// COFDM demodulator (0x8E) and the Thomson-style PLL tuner (0xC0, 166,666 Hz steps, the
// channel centre at 36.166667 MHz) behind the demodulator's gate, the combination the older
// chip library drives as tuner type 13, the EEPROM with the card's product number at 20 (no
// identity word of the other PCI kinds) and the infrared receiver (0xD6), which the tuner
// driver serves to user mode on this product. The demodulator's transport stream enters the
// card's digital input (function 1) as the carrier it locks plays.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "bt878board/models.h"
#include "hw/bt878.h"
#include "hw/chips.h"
#include "hw/cx22702.h"
#include "ks/host.h"

namespace bt878board {
namespace {

class DvbtCard final : public hw::Bt878Card {
 public:
  DvbtCard(hw::RfScenario& rf, bool paced) : hw::Bt878Card(kSubsystemVendor, kSubsystem), paced_(paced) {
    std::vector<uint8_t> rom(256, 0xFF);
    char text[13];
    std::snprintf(text, sizeof text, "%05u-BT878 ", unsigned(kProductNumber % 100000));
    std::copy(text, text + 12, rom.begin() + 20);
    const uint8_t id[4] = {0x00, 0x00, 0x00, 0x01};  // none of the identity words with a field of their own
    std::copy(id, id + 4, rom.begin() + 252);
    eeprom_.load(0, rom);
    auto& bus = i2c();
    bus.attach8(0xA0, eeprom_);
    bus.attach8(0x8E, demod_);
    bus.attach8(0xC0, pll_, &demod_);
    demod_.link(rf, pll_);
    fit_ir_receiver();
  }
  ~DvbtCard() override {
    // The card lets a burst it holds go (the demodulator's stream thread may wait in it)
    // before the demodulator stops sending.
    shut();
    demod_.detach_ts();
  }

  void attached() override {
    hw::Bt878Card::attached();
    demod_.attach_ts(ts_port(0), paced_);
  }

 private:
  bool paced_;
  hw::Cx22702 demod_;
  hw::PllTuner pll_{166666, 36166667};
  hw::Eeprom eeprom_;
};

}  // namespace

void register_models() {
  ks::host::register_model("bt878dvbt", [](hw::RfScenario& rf, bool paced) -> std::unique_ptr<hw::BoardModel> {
    return std::make_unique<DvbtCard>(rf, paced);
  });
}

}  // namespace bt878board

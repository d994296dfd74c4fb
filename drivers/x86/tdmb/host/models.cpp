// The T-DMB card the device host builds by name: "tdmbcard", a Bt878 card whose bus holds the
// PNP3030 demodulator (0xD0), the ITD3010 tuner behind its repeater (0xC2), the board
// controller with the FIC buffer (0xFF), the EEPROM with the T-DMB identity word and product
// 10551, and the infrared receiver (0xD6), which the tuner driver leaves unread on this
// product. The demodulator's chosen sub-channel enters the card's digital input (function 1)
// as it comes, one ETI frame's bytes per 24 ms when paced.
#include <cstdint>
#include <memory>

#include "hw/bt878.h"
#include "hw/chips.h"
#include "ks/host.h"
#include "tdmbboard/models.h"

namespace tdmbboard {
namespace {

class TdmbCard final : public hw::Bt878Card {
 public:
  TdmbCard(hw::RfScenario& rf, bool paced) : hw::Bt878Card(0x5654, 0x036E), paced_(paced) {
    for (int i = 0; i < 256; ++i) eeprom_.set_reg(uint8_t(i), 0xFF);
    const uint8_t id[4] = {0x00, 0x00, 0x12, 0x09};  // the T-DMB identity word, big-endian
    for (int i = 0; i < 4; ++i) eeprom_.set_reg(uint8_t(252 + i), id[i]);
    // The product number in the T-DMB field (68), which the card's tuner driver reads, and in
    // the field readers that do not know the T-DMB identity word fall back to (20).
    for (uint8_t at : {68, 20})
      for (int i = 0; i < 5; ++i) eeprom_.set_reg(uint8_t(at + i), uint8_t("10551"[i]));
    auto& bus = i2c();
    bus.attach8(0xA0, eeprom_);
    fit_ir_receiver();
    bus.attach8(0xD0, demod_);
    bus.attach8(0xC2, itd_, &demod_);
    bus.attach8(0xFF, ctl_);
    demod_.link(rf, itd_);
    ctl_.listen(demod_);
  }
  ~TdmbCard() override {
    // The card lets a burst it holds go (the demodulator's thread may wait in it) before the
    // demodulator stops sending.
    shut();
    demod_.detach_capture();
  }

  void attached() override {
    hw::Bt878Card::attached();
    demod_.attach_capture([this](const uint8_t* p, size_t n) { ts_data(0, p, n); }, paced_);
  }

 private:
  bool paced_;
  hw::Pnp3030 demod_;
  hw::Itd3010 itd_;
  hw::BoardController ctl_;
  hw::RegisterChip eeprom_;
};

}  // namespace

void register_models() {
  ks::host::register_model("tdmbcard", [](hw::RfScenario& rf, bool paced) -> std::unique_ptr<hw::BoardModel> {
    return std::make_unique<TdmbCard>(rf, paced);
  });
}

}  // namespace tdmbboard

// Arbitrary property records through the private tuner set's decoding and handlers on a bus
// with an EEPROM: no read or write outside the records, whatever the lengths say.
#include <cstdlib>
#include <vector>

#include "drvcommon/custom_set.h"
#include "hw/bus.h"
#include "hw/cx2388x.h"

namespace {
struct FuzzBoard : drvcommon::custom::Board {
  hw::Board hwb;
  hw::Eeprom24c02 eeprom;
  FuzzBoard() { hwb.bus.attach8(0xA0, eeprom); }
  ks::I2cImp* i2c() override { return &hwb.master; }
  uint32_t capabilities() override { return 0x10000; }
  uint32_t instance() override { return 0; }
  void set_owner(uint32_t) override {}
  void pause_ir(bool) override {}
  bool read_register(uint8_t, uint8_t* v) override {
    *v = 0;
    return true;
  }
  bool write_register(uint8_t, uint8_t) override { return true; }
  void set_modulation(uint8_t, int64_t) override {}
  int64_t modulation_time() override { return 0; }  // no wait in the fuzzer
  bool tuner_info(uint32_t, uint32_t* v) override {
    *v = 0;
    return true;
  }
  bool identity_writable() override { return false; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzBoard board;
  if (size < 2) return 0;
  std::vector<uint8_t> prop(data + 1, data + size);
  std::vector<uint8_t> out(size_t(data[0]) % 128);
  ULONG n = 0;
  drvcommon::custom::handle(board, data[0] & 0x80, prop, out, &n);
  if (n > out.size()) abort();
  return 0;
}

// XC3028 and XC5000 silicon tuners: firmware download from command sequences, 16-bit
// register access, frequency words in 15.625 kHz units.
#pragma once

#include <cstdint>

#include "chiplib/base.h"
#include "chiplib/firmware.h"

namespace chiplib {

// Result codes of the Xceive drivers.
enum : int { kXcOk = 0, kXcWriteFail = 2, kXcReadFail = 3, kXcOutOfRange = 5, kXcNoEntry = 6, kXcNoTable = 7 };

// Shares register access and firmware download between the two tuners; each derived class supplies
// its own reset and the command prefix length of its download records.
class XceiveBus {
 public:
  XceiveBus(uint8_t address, uint32_t reset_mask) : address_(address), reset_mask_(reset_mask) {}
  // The pointer is borrowed: the destructor does not delete it, so the access object must outlive
  // its use here.
  void attach_i2c(CTunerI2c* i2c) { i2c_ = i2c; }
  void set_address(uint8_t a) { address_ = a; }
  void set_reset_mask(uint32_t m) { reset_mask_ = m; }
  // Transfers run on the bit-banged engine (clock 0), the clock set back afterwards.
  int write_bytes(const uint8_t* buf, uint32_t len);
  int read_bytes(uint8_t* buf, uint32_t len);
  // Success is kXcOk, which is 0, so a result must not be tested as a true-on-success flag.
  int write_register(uint16_t reg, uint16_t value);
  int read_register(uint16_t reg, uint16_t* out);
  CTunerI2c* i2c() const { return i2c_; }

 protected:
  // Sends a data record as writes of `prefix` command bytes plus at most 60 - prefix payload.
  int send_record(const uint8_t* rec, uint32_t len, uint32_t prefix);
  // The prefix sets how records split: 120 payload bytes go out as 59 + 59 + 2 with the XC3028's
  // prefix of 1, and as 58 + 58 + 4 with the XC5000's prefix of 2.
  int walk(const FirmwareImage* seq, uint32_t prefix);
  virtual int reset() = 0;
  uint8_t address_;
  uint32_t reset_mask_;
  CTunerI2c* i2c_ = nullptr;

 public:
  virtual ~XceiveBus() = default;
};

class Xc3028Tuner : public XceiveBus {
 public:
  Xc3028Tuner(uint8_t address, uint32_t reset_mask) : XceiveBus(address, reset_mask) {}
  int reset() override;
  int load_i2c_sequence(const FirmwareImage* seq) { return walk(seq, 1); }
  int initialize(const Xc3028FirmwareSet* set, const Xc3028ChannelTable* table);
  // The set's table has 16 entries of 12 bytes, so valid indexes are 0 to 15; entry 3 starts at
  // byte 36.
  int load_scode(uint32_t index);
  int tune_word(uint64_t word);
  int set_rf_frequency(uint32_t hz, uint32_t bandwidth_mhz);
  int power_down();
  int read_lock(uint16_t* out) { return read_register(2, out); }
  int read_version();
  int read_product_id(uint16_t* out) { return read_register(8, out); }
  uint16_t version() const { return version_; }
  const FirmwareImage* loaded_base() const { return loaded_base_; }
  const FirmwareImage* loaded_standard() const { return loaded_std_; }
  uint64_t last_word() const { return last_word_; }

 private:
  uint16_t version_ = 0;
  // Loaded images are remembered by address, not by content; null means none is recorded.
  const FirmwareImage* loaded_base_ = nullptr;
  const FirmwareImage* loaded_std_ = nullptr;
  const uint8_t* loaded_scode_ = nullptr;
  const Xc3028ChannelTable* table_ = nullptr;
  uint64_t last_word_ = 0;
};

struct Xc5000Standard {
  const char* name;
  uint16_t audio_mode, video_mode;
};
extern const Xc5000Standard kXc5000Standards[23];

class Xc5000Tuner : public XceiveBus {
 public:
  Xc5000Tuner(uint8_t address, uint32_t reset_mask) : XceiveBus(address, reset_mask) {}
  int reset() override;
  int load_i2c_sequence(const FirmwareImage* seq) { return walk(seq, 2); }
  int initialize() { return write_register(0, 0); }
  // Video comes first here, but Xc5000Standard stores audio_mode first. Both are uint16_t, so the
  // compiler does not notice swapped arguments.
  int set_tv_standard(uint16_t video, uint16_t audio);
  int shutdown() { return write_register(10, 0); }
  int set_catv_mode(uint32_t cable) { return write_register(13, cable ? 1 : 0); }
  // In 15.625 kHz units 600 MHz becomes 38400; a 16-bit register value reaches at most 65535
  // units, about 1023.98 MHz.
  int set_rf_frequency(uint32_t hz);
  int set_if_frequency(uint32_t hz);
  // The lock register differs by chip, 4 here and 2 on the XC3028, so this read cannot move to the
  // base class unchanged; the product id is register 8 on both.
  int read_lock(uint16_t* out) { return read_register(4, out); }
  int read_quality(uint16_t* out) { return read_register(1, out); }
  int read_version(uint16_t* major, uint16_t* minor);
  int read_product_id(uint16_t* out) { return read_register(8, out); }
};

}  // namespace chiplib

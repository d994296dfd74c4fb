/*
 * Drives two TV tuner chips over I2C through one shared set of bus helpers. Firmware images are
 * walked as a stream of resets, delays and records, with long records split to fit a 60-byte
 * buffer. The XC3028 code remembers which images are loaded, so initialize sends what changed, and
 * it packs each tuning request into one 64-bit word. The XC5000 code keeps no such state and
 * writes plain registers.
 */
#include "chiplib/xceive.h"

#include <cstring>

#include "vantra/bits.h"

namespace chiplib {

int XceiveBus::write_bytes(const uint8_t* buf, uint32_t len) {
  if (!i2c_) return kXcWriteFail;
  i2c_->SetClock(0);
  int ok = i2c_->Write(address_, buf, len);
  // Restored before the result is looked at, so a failed transfer does not leave clock setting 0
  // behind.
  i2c_->SetClock(100000);
  return ok ? kXcOk : kXcWriteFail;
}

int XceiveBus::read_bytes(uint8_t* buf, uint32_t len) {
  if (!i2c_) return kXcWriteFail;
  i2c_->SetClock(0);
  int ok = i2c_->Read(address_, buf, len);
  i2c_->SetClock(100000);
  return ok ? kXcOk : kXcReadFail;
}

int XceiveBus::write_register(uint16_t reg, uint16_t value) {
  uint8_t b[4] = {uint8_t(reg >> 8), uint8_t(reg), uint8_t(value >> 8), uint8_t(value)};
  return write_bytes(b, 4);
}

int XceiveBus::read_register(uint16_t reg, uint16_t* out) {
  uint8_t w[2] = {uint8_t(reg >> 8), uint8_t(reg)}, r[2] = {0, 0};
  int rc = write_bytes(w, 2);
  if (rc) return rc;
  rc = read_bytes(r, 2);
  if (rc) return rc;
  if (out) *out = uint16_t(r[0] << 8 | r[1]);
  return kXcOk;
}

// Repeats the first prefix bytes ahead of each chunk: with prefix 1, a 130-byte record goes out as
// writes of 60, 60 and 12 bytes. prefix must stay below 60, or chunk becomes 0 or wraps.
int XceiveBus::send_record(const uint8_t* rec, uint32_t len, uint32_t prefix) {
  if (len <= prefix) return kXcOk;  // a command alone sends nothing
  uint8_t buf[60];
  std::memcpy(buf, rec, prefix);
  const uint32_t chunk = 60 - prefix;
  for (uint32_t pos = prefix; pos < len; pos += chunk) {
    uint32_t n = len - pos < chunk ? len - pos : chunk;
    std::memcpy(buf + prefix, rec + pos, n);
    int rc = write_bytes(buf, prefix + n);
    if (rc) return rc;
  }
  return kXcOk;
}

// Each step starts with a big-endian word: 0xFFFF ends the stream, 0x0000 resets, a set top bit is
// a delay in milliseconds (0x8014 waits 20), and any other value is the length of the record that
// follows. A missing image counts as success.
int XceiveBus::walk(const FirmwareImage* seq, uint32_t prefix) {
  if (!seq || !seq->data) return kXcOk;
  vantra::ByteReader r(seq->data, seq->size);
  while (!r.empty()) {
    uint16_t w = r.u16be();
    if (!r.ok() || w == 0xFFFF) break;
    if (w == 0x0000) {
      reset();
    } else if (w & 0x8000) {
      ks::delay_ms(w & 0x7FFF);
    } else {
      auto rec = r.bytes(w);
      if (rec.size() != w) return kXcWriteFail;  // a record running past the image: refuse it
      int rc = send_record(rec.data(), w, prefix);
      if (rc) return rc;
    }
  }
  return kXcOk;
}

// ---- XC3028 ----------------------------------------------------------------------------------

int Xc3028Tuner::reset() {
  loaded_base_ = loaded_std_ = nullptr;
  loaded_scode_ = nullptr;
  table_ = nullptr;
  last_word_ = 0;
  if (i2c_ && reset_mask_) {
    i2c_->GpioWrite(0, reset_mask_);
    ks::delay_ms(20);
    i2c_->GpioWrite(reset_mask_, reset_mask_);
  }
  return kXcOk;
}

int Xc3028Tuner::initialize(const Xc3028FirmwareSet* set, const Xc3028ChannelTable* table) {
  if (!set) return 1;
  bool loaded = false;
  // Kept because reset clears loaded_base_; the later comparison with the old value makes a base
  // change resend the standard image too.
  const FirmwareImage* had_base = loaded_base_;
  if (set->base != loaded_base_) {
    reset();
    int rc = load_i2c_sequence(set->base);
    if (rc) return rc;
    loaded = true;
  }
  if (set->base != had_base || set->standard != loaded_std_) {
    int rc = load_i2c_sequence(set->standard);
    if (rc) return rc;
    loaded = true;
  }
  // Recorded after both loads have succeeded, since reset clears these fields.
  loaded_base_ = set->base;
  loaded_std_ = set->standard;
  loaded_scode_ = set->scode;
  table_ = table;
  if (loaded) tune_word(last_word_);
  return kXcOk;
}

// An index of 3 sends the 12 bytes from offset 36. From 16 up the entry is skipped, but head and
// tail still go out.
int Xc3028Tuner::load_scode(uint32_t index) {
  if (!loaded_scode_) return kXcOk;
  static const uint8_t head[4] = {0xA0, 0x00, 0x00, 0x00}, tail[2] = {0x00, 0x8C};
  int rc = write_bytes(head, 4);
  if (!rc && index < 16) rc = write_bytes(loaded_scode_ + index * 12, 12);
  if (!rc) rc = write_bytes(tail, 2);
  return rc;
}

// Bits 0-31 hold a channel code, 32-47 the divider and 48-55 the SCODE index. A zero divider is
// looked up by code, and index 0xFF is chosen from the divider. The word is stored first, so
// initialize can replay it even if this call fails.
int Xc3028Tuner::tune_word(uint64_t word) {
  last_word_ = word;
  uint32_t d = uint32_t(word >> 32) & 0xFFFF;
  uint32_t code = uint32_t(word);
  if (!d) {
    if (!table_) return kXcNoTable;
    if (!table_->count) return kXcNoEntry;
    for (uint32_t i = 0; i < table_->count; ++i) {
      uint32_t c;
      std::memcpy(&c, table_->entries[i].code, 4);
      if (c == code) d = table_->entries[i].divider;
    }
    if (!d) return kXcNoEntry;
  }
  uint32_t s = uint32_t(word >> 48) & 0xFF;
  if (s == 0xFF) {
    if (!table_) return kXcNoTable;
    s = 0;
    for (uint32_t i = 0; i < table_->count; ++i) {
      int64_t e = table_->entries[i].divider;
      // 64 divider units of 15625 Hz make 1 MHz, so an entry matches when it is less than 1 MHz
      // away; the last match wins, and no match leaves 0.
      if (e - 64 < int64_t(d) && int64_t(d) < e + 64) s = table_->entries[i].scode;
    }
  }
  int rc = load_scode(s);
  if (rc) return rc;
  static const uint8_t go[4] = {0x80, 0x02, 0x00, 0x00};
  rc = write_bytes(go, 4);
  if (rc) return rc;
  uint8_t w[4] = {0x00, uint8_t(s & 0x0F), uint8_t(d >> 8), uint8_t(d)};
  return write_bytes(w, 4);
}

int Xc3028Tuner::set_rf_frequency(uint32_t hz, uint32_t bw) {
  if (!table_) return kXcNoTable;
  if (hz > 1023000000 || hz < 1000000) return kXcOutOfRange;
  // bw is in MHz, so bw * 500000 is half the channel in Hz. With a version byte above 36, 474 MHz
  // at bw 8 becomes 471.25 MHz, divider 30160.
  int64_t f = hz;
  if (bw) {
    if ((version_ & 0xFF) > 36)
      f = f - int64_t(bw) * 500000 + 1250000;
    else if (bw == 7)
      f = f - 7 * 500000 + 25000;
    else
      f = f - int64_t(bw) * 500000 + 625000;
  }
  uint64_t divider = uint64_t(f) / 15625;
  return tune_word((divider & 0xFFFF) << 32 | 0xFFull << 48);
}

int Xc3028Tuner::power_down() {
  write_register(0x8008, 0);
  // Makes the next initialize load the firmware again.
  loaded_base_ = loaded_std_ = nullptr;
  return kXcOk;
}

int Xc3028Tuner::read_version() {
  uint16_t v = 0;
  int rc = read_register(4, &v);
  // A failed read stores 0, which sends set_rf_frequency down its low-version branches.
  version_ = rc ? 0 : v;
  return rc;
}

// ---- XC5000 ----------------------------------------------------------------------------------

const Xc5000Standard kXc5000Standards[23] = {
    {"M/N-NTSC/PAL-BTSC", 0x0400, 0x8020}, {"M/N-NTSC/PAL-A2", 0x0600, 0x8020},
    {"M/N-NTSC/PAL-EIAJ", 0x0440, 0x8020}, {"M/N-NTSC/PAL-Mono", 0x0478, 0x8020},
    {"B/G-PAL-A2", 0x0A00, 0x8049},        {"B/G-PAL-NICAM", 0x0C04, 0x8049},
    {"B/G-PAL-MONO", 0x0878, 0x8059},      {"I-PAL-NICAM", 0x1080, 0x8009},
    {"I-PAL-NICAM-MONO", 0x0E78, 0x8009},  {"D/K-PAL-A2", 0x1600, 0x8009},
    {"D/K-PAL-NICAM", 0x0E80, 0x8009},     {"D/K-PAL-MONO", 0x1478, 0x8009},
    {"D/K-SECAM-A2 DK1", 0x1200, 0x8009},  {"D/K-SECAM-A2 L/DK3", 0x0E00, 0x8009},
    {"D/K-SECAM-A2 MONO", 0x1478, 0x8009}, {"L-SECAM-NICAM", 0x0009, 0x0009},
    {"L'-SECAM-NICAM", 0x8E82, 0x4009},    {"DTV6", 0x00C0, 0x8002},
    {"DTV8", 0x00C0, 0x800B},              {"DTV7/8", 0x00C0, 0x801B},
    {"DTV7", 0x00C0, 0x8007},              {"FM Radio-INPUT2", 0x9802, 0x9002},
    {"FM Radio-INPUT1", 0x0208, 0x9002},
};

int Xc5000Tuner::reset() {
  if (!i2c_ || !reset_mask_) return kXcOk;
  i2c_->GpioWrite(0, reset_mask_);
  ks::delay_ms(20);
  i2c_->GpioWrite(reset_mask_, reset_mask_);
  ks::delay_ms(20);
  return kXcOk;
}

int Xc5000Tuner::set_tv_standard(uint16_t video, uint16_t audio) {
  int rc = write_register(1, video);
  if (rc) return rc;
  return write_register(2, audio);
}

int Xc5000Tuner::set_rf_frequency(uint32_t hz) {
  if (hz > 1023000000 || hz < 1000000) return kXcOutOfRange;
  // The upper limit of 1023 MHz gives 65472, which still fits 16 bits.
  return write_register(3, uint16_t(hz / 15625));
}

// Converts Hz to units of 1/1024 MHz, so 5 MHz becomes 5120; the product needs 64 bits because it
// passes 32 bits above about 4.19 MHz.
int Xc5000Tuner::set_if_frequency(uint32_t hz) { return write_register(5, uint16_t(uint64_t(hz) * 1024 / 1000000)); }

int Xc5000Tuner::read_version(uint16_t* major, uint16_t* minor) {
  uint16_t v = 0;
  int rc = read_register(7, &v);
  if (major) *major = (v >> 8) & 0x0F;
  if (minor) *minor = v & 0x0F;
  return rc;
}

}  // namespace chiplib

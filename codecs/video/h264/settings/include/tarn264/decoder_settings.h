// The H.264 decoder filter's two settings, the decoding mode and the deblocking mode, and
// the 8-byte settings file "optdat.bin" (two little-endian 32-bit words) that carries them
// from one run to the next. The file lives in the user's VANTRA_HOME and is replaced
// atomically, so a crash never leaves it half written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>

namespace tarn264 {

constexpr uint32_t kDecodingMulticore = 0x2000000;
constexpr uint32_t kDecodingSinglecore = 0x4000000;
constexpr uint32_t kDeblockFull = 3, kDeblockSlight = 2, kDeblockNone = 1;

constexpr uint32_t NormaliseDecodingMode(uint32_t m) {
  return m == kDecodingMulticore || m == kDecodingSinglecore ? m : kDecodingMulticore;
}
constexpr uint32_t NormaliseDeblockMode(uint32_t m) { return m >= 1 && m <= 3 ? m : kDeblockSlight; }

class DecoderSettings {
 public:
  // Loads from the file (creating it with the defaults when missing).
  DecoderSettings();
  explicit DecoderSettings(std::filesystem::path file);

  static std::filesystem::path DefaultFile();

  // Defaults, then the file's values, normalised.
  void Load();
  // Normalises both settings, then replaces the file unless it already holds them; false
  // when it cannot be written (the settings stay in memory).
  bool Save();

  uint32_t DecodingMode() const;
  void SetDecodingMode(uint32_t m);  // stored as given until the next save
  uint32_t DeblockMode() const { return deblock_; }
  void SetDeblockMode(uint32_t m) { deblock_ = m; }

 private:
  std::filesystem::path file_;
  mutable std::mutex lock_;  // guards the decoding mode and the file
  uint32_t decoding_ = kDecodingMulticore;
  uint32_t deblock_ = kDeblockSlight;  // read by the streaming thread for each unit
};

}  // namespace tarn264

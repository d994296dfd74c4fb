// ADTS AAC decoding through FAAD2 for the audio filters: one decoder handle per owner, opened
// on the first frame, with the PCM laid out for the filter's speaker mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantra::audiofilt {

class AacDecoder {
 public:
  AacDecoder() = default;
  ~AacDecoder() { Close(); }
  AacDecoder(const AacDecoder&) = delete;
  AacDecoder& operator=(const AacDecoder&) = delete;

  // Opens a fresh decoder (an open one is closed first). False when FAAD2 gives no handle.
  bool Open();
  void Close();
  bool IsOpen() const { return handle_ != nullptr; }
  bool Ready() const { return ready_; }

  // Initialises the open decoder from the first ADTS frame for speaker mode `mode` (2: more
  // than two channels are downmixed by FAAD2; 7: all channels kept). Returns the header bytes
  // FAAD2 consumed (normally 0) or -1.
  long Init(const uint8_t* frame, size_t n, int mode);
  // Decodes one ADTS frame into out in the mode's layout (2: L R; 7: L R C LFE Ls Rs).
  // Returns the PCM bytes written; 0 when the frame gave nothing or failed (error() tells).
  size_t Decode(const uint8_t* frame, size_t n, int mode, int16_t* out, size_t out_capacity_bytes);

  int rate() const { return rate_; }
  int channels() const { return channels_; }
  const std::string& error() const { return error_; }

 private:
  void* handle_ = nullptr;
  bool ready_ = false;
  int rate_ = 0;
  int channels_ = 0;
  std::string error_;
};

}  // namespace vantra::audiofilt

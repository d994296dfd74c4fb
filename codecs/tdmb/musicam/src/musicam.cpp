#include "tdmb/musicam.h"

#include <cstring>

#include "vantra/mpa/mpeg_audio_decoder.h"
#include "win/debug.h"

namespace tdmb {

namespace {
constexpr uint16_t kRatesMpeg1[16] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0};
constexpr uint16_t kRatesLsf[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
constexpr uint32_t kFreqMpeg1[4] = {44100, 48000, 32000, 0};
constexpr uint32_t kFreqLsf[4] = {22050, 24000, 16000, 0};

struct Handle {
  vantra::mpa::CMpegAudioDecoder decoder;
};
}  // namespace

extern "C" {

void* MP2_decode_init() {
  auto* h = new (std::nothrow) Handle;
  if (!h) return nullptr;
  int32_t stereo = 2, lfe = 0;
  h->decoder.SetParam(vantra::mpa::kParamOutputMode, &stereo);
  h->decoder.SetParam(vantra::mpa::kParamLfeOut, &lfe);
  return h;
}

int MP2_decode_frame(void* handle, int16_t* pcm, int* outBytes, const uint8_t* frame, int length) {
  if (outBytes) *outBytes = 0;
  if (!handle || !pcm || !frame || length < 4) return 0;
  auto* h = static_cast<Handle*>(handle);
  int32_t r = h->decoder.Decode(frame, static_cast<size_t>(length), pcm);
  if (r != vantra::mpa::kDecodeOk && r != vantra::mpa::kDecodeCrcError) return 0;
  int32_t frames = h->decoder.GetLastSampleFrames(), channels = h->decoder.GetLastChannels();
  if (frames <= 0 || channels <= 0) return 0;
  size_t bytes = static_cast<size_t>(frames) * static_cast<size_t>(channels) * 2;
  if (bytes > kMusicamPcmBytes) return 0;
  if (outBytes) *outBytes = static_cast<int>(bytes);
  return 1;
}

void MP2_decode_close(void* handle) { delete static_cast<Handle*>(handle); }

int MP2_clear_synth_buffer(void* handle) {
  if (handle) static_cast<Handle*>(handle)->decoder.SetParam(vantra::mpa::kParamSynthReset, nullptr);
  return 0;
}

}  // extern "C"

bool ParseMusicamHeader(const uint8_t* h, MusicamHeader& out) {
  if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0 || ((h[1] >> 1) & 3) != 2) return false;
  bool lsf = !(h[1] & 0x08);
  uint32_t rate = (lsf ? kRatesLsf : kRatesMpeg1)[h[2] >> 4];
  uint32_t freq = (lsf ? kFreqLsf : kFreqMpeg1)[(h[2] >> 2) & 3];
  if (rate == 0 || freq == 0) return false;
  uint32_t pad = ((freq == 44100 || freq == 22050) && (h[2] & 2)) ? 1 : 0;
  out.lsf = lsf;
  out.bitRate = rate;
  out.sampleRate = freq;
  out.length = rate * 144000 / freq + pad;
  return true;
}

void CMusicamFrameBuffer::Compact() {
  if (read_ && filled_) std::memmove(storage_.data(), storage_.data() + read_, filled_);
  read_ = 0;
  write_ = filled_;
}

bool CMusicamFrameBuffer::Append(const uint8_t* data, size_t n) {
  if (storage_.size() - filled_ < n) {
    OutputDebugStringA("[DAB|DECODER] Buffer Full!!!\n");
    return false;
  }
  if (storage_.size() - write_ < n) Compact();
  std::memcpy(storage_.data() + write_, data, n);
  write_ += n;
  filled_ += n;
  return true;
}

size_t CMusicamFrameBuffer::FindFrame(MusicamHeader* header) {
  MusicamHeader h;
  for (size_t i = 0; i + 4 <= filled_; ++i) {
    if (!ParseMusicamHeader(storage_.data() + read_ + i, h)) continue;
    read_ += i;
    filled_ -= i;
    if (header) *header = h;
    return h.length;
  }
  return 0;
}

const uint8_t* CMusicamFrameBuffer::Take(size_t n) {
  if (filled_ >= n) {
    const uint8_t* p = storage_.data() + read_;
    read_ += n;
    filled_ -= n;
    return p;
  }
  Compact();
  return nullptr;
}

CMusicamDecoder::CMusicamDecoder() : handle_(MP2_decode_init()), pcm_(kMusicamPcmBytes / 2) {
  if (!handle_) OutputDebugStringA("[DAB:DECODER]: Musicam initialize failed!!!\n");
}

CMusicamDecoder::~CMusicamDecoder() { MP2_decode_close(handle_); }

void CMusicamDecoder::Receive(const uint8_t* data, size_t n, bool discontinuity, const Sink& sink) {
  if (!data) return;
  if (discontinuity) {
    buffer_.Reset();
    MP2_decode_close(handle_);
    handle_ = MP2_decode_init();
    return;
  }
  buffer_.Append(data, n);
  for (;;) {
    MusicamHeader h;
    size_t len = buffer_.FindFrame(&h);
    if (len == 0) break;
    const uint8_t* frame = buffer_.Take(len);
    if (!frame) break;
    int bytes = 0;
    if (handle_ && MP2_decode_frame(handle_, pcm_.data(), &bytes, frame, static_cast<int>(len)) && bytes > 0) {
      ++frames_;
      sink(pcm_.data(), static_cast<size_t>(bytes), h.sampleRate);
    }
  }
}

}  // namespace tdmb

// Layer III: a thin wrapper around libmpg123, fed one frame per call.
#include <mpg123.h>

#include <algorithm>
#include <cstring>

#include "state.h"
#include "vantra/mpa/mpeg_audio_decoder.h"

namespace vantra::mpa {

// Feeds single layer III frames to an mpg123 handle and copies its 16-bit output into the caller's
// interleaved block. Each MpegAudioState owns one Layer3State, made on first use by l3(), so
// whatever goes through l3() needs a live StateScope. A reset closes and reopens the feed on the
// same handle. After a start-up reset, frames are still fed and decoded, but their output is
// withheld until the bit reservoir can serve them.
struct Layer3State {
  mpg123_handle* mh = nullptr;
  int32_t output_mode = 2;
  int32_t lfe_out = 0;
  int32_t output_channels = 2;
  int32_t startup = 0;
  size_t reservoir = 0;  // main-data bytes fed since the last reset
  int32_t stream_channels = 2;
};

void layer3_free(Layer3State* s) {
  if (!s) return;
  if (s->mh) mpg123_delete(s->mh);
  delete s;
}

namespace {

Layer3State& l3() {
  MpegAudioState& st = state();
  if (!st.layer3) st.layer3 = new Layer3State;
  return *st.layer3;
}

void open_feed() {
  Layer3State& d = l3();
  if (d.mh) {
    mpg123_close(d.mh);
  } else {
    d.mh = mpg123_new(nullptr, nullptr);
    // mh stays null here, and layer3_decode then reports failure.
    if (!d.mh) return;
    mpg123_param(d.mh, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0.0);
    mpg123_param(d.mh, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_NO_READAHEAD, 0.0);
    // The format list is emptied first, so mpg123 can deliver only 16-bit samples, which the
    // int16_t cast in layer3_decode relies on.
    mpg123_format_none(d.mh);
    for (long rate : {8000L, 11025L, 12000L, 16000L, 22050L, 24000L, 32000L, 44100L, 48000L})
      mpg123_format(d.mh, rate, MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
  }
  mpg123_open_feed(d.mh);
  d.reservoir = 0;
}

// Frame length of a layer III header word; 0 when it has none.
size_t layer3_frame_bytes(uint32_t w) {
  int lsf = ((w >> 19) & 1) ? 0 : 1;
  int br = kBitrateKbps[lsf][2][(w >> 12) & 15];
  int sr = kSampleRateHz[lsf][(w >> 10) & 3];
  if (!br || !sr || (w & 0xFFF00000u) != 0xFFF00000u) return 0;
  // MPEG-1 at 128 kbit/s and 44100 Hz gives 144000 * 128 / 44100 = 417 bytes unpadded; LSF frames
  // carry half the samples, hence 72000.
  return static_cast<size_t>((lsf ? 72000 : 144000) * br / sr + ((w >> 9) & 1));
}

}  // namespace

void layer3_init() {
  mpg123_init();
  Layer3State& d = l3();
  open_feed();
  d.output_mode = 2;
  d.lfe_out = 0;
  d.output_channels = 2;
  d.startup = 0;
}

void layer3_reset(bool startup) {
  open_feed();
  if (startup) l3().startup = 10;
}

void layer3_reset_synthesis() { open_feed(); }

void layer3_set_output(int32_t mode, int32_t lfe) {
  Layer3State& d = l3();
  d.output_mode = mode;
  d.lfe_out = lfe;
  d.output_channels = kChannelsOfMode[mode] + lfe;
}

int32_t layer3_channels() { return l3().output_channels; }
int32_t layer3_output_mode() { return l3().output_mode; }
int32_t layer3_lfe_out() { return l3().lfe_out; }
int32_t layer3_stream_channels() { return l3().stream_channels; }

int32_t layer3_decode(const uint8_t* frame, size_t size, int16_t* pcm, int32_t* sample_frames) {
  Layer3State& d = l3();
  if (!d.mh || size < 4) return kDecodeFailed;
  uint32_t w = (uint32_t{frame[0]} << 24) | (uint32_t{frame[1]} << 16) | (uint32_t{frame[2]} << 8) | frame[3];
  size_t len = layer3_frame_bytes(w);
  if (!len || ((w >> 17) & 3) != 1) return kDecodeFailed;
  len = std::min(len, size);
  const int lsf = ((w >> 19) & 1) ? 0 : 1;
  const int nch = ((w >> 6) & 3) == 3 ? 1 : 2;
  const size_t crc = ((w >> 16) & 1) ? 0 : 2;
  const size_t side = lsf ? (nch == 1 ? 9 : 17) : (nch == 1 ? 17 : 32);
  size_t main_data_begin = 0;
  if (len >= 4 + crc + 2) {
    uint32_t v = (uint32_t{frame[4 + crc]} << 8) | frame[5 + crc];
    // The top 9 bits of the side information in MPEG-1, the top 8 in LSF: how many bytes back this
    // frame's main data starts.
    main_data_begin = lsf ? (v >> 8) : (v >> 7);
  }
  const size_t main_bytes = len > 4 + crc + side ? len - 4 - crc - side : 0;
  // Taken before this frame is added, because only bytes of earlier frames can satisfy
  // main_data_begin.
  const size_t reservoir_before = d.reservoir;
  d.reservoir = std::min<size_t>(d.reservoir + main_bytes, 4096);

  std::memset(pcm, 0, kPcmBufferBytes);
  if (mpg123_feed(d.mh, frame, len) != MPG123_OK) return kDecodeFailed;
  unsigned char* audio = nullptr;
  size_t bytes = 0;
  off_t num = 0;
  int rc = mpg123_decode_frame(d.mh, &num, &audio, &bytes);
  // mpg123 announces a new format before it hands out audio, so a second call fetches this frame's
  // samples.
  if (rc == MPG123_NEW_FORMAT) {
    long rate;
    int channels, enc;
    mpg123_getformat(d.mh, &rate, &channels, &enc);
    d.stream_channels = channels;
    rc = mpg123_decode_frame(d.mh, &num, &audio, &bytes);
  }
  // The frame that finds enough reservoir is itself dropped, and so is the first one after it that
  // decodes well; output begins with the next.
  if (d.startup > 1) {
    if (reservoir_before >= main_data_begin) d.startup = 1;
    return kDecodeFailed;
  }
  if (d.startup == 1) {
    if (rc == MPG123_OK) d.startup = 0;
    return kDecodeFailed;
  }
  if (rc != MPG123_OK || !audio) return kDecodeFailed;
  const int ch = d.stream_channels;
  size_t frames = bytes / (2 * static_cast<size_t>(ch));
  frames = std::min<size_t>(frames, 1152);
  const int16_t* in = reinterpret_cast<const int16_t*>(audio);
  const int oc = d.output_channels;
  for (size_t i = 0; i < frames; ++i) {
    int16_t a = in[i * ch];
    int16_t b = ch > 1 ? in[i * ch + 1] : a;
    if (oc == 1) {
      pcm[i] = static_cast<int16_t>((a + b) / 2);
    } else {
      // Slots past the second keep the zeros of the memset above.
      pcm[i * oc] = a;
      pcm[i * oc + 1] = b;
    }
  }
  *sample_frames = static_cast<int32_t>(frames);
  return kDecodeOk;
}

}  // namespace vantra::mpa

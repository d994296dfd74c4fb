/*
 * Turns one whole MPEG audio stream into PCM along independent paths: libmpg123 and libavcodec in
 * process, the mpg123 program through a shell, and CMpegAudioDecoder frame by frame. The library
 * paths find frames themselves, while decode_ours relies on frame_offsets to cut the stream.
 * compare then reduces two sample vectors to a largest difference and a share of equal samples.
 * Errors are not raised: a path that cannot start returns empty samples, and a library path that
 * stops midway keeps what it had decoded.
 */
#include "references.h"

#include <mpg123.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "vantra/mpa/mpeg_audio_decoder.h"
#include "vantra/testing.h"

namespace vantra::mpa::testkit {

namespace {

// The encoding must match the sample type of Out, because the decoded bytes are reinterpreted as
// that type without a check.
template <typename Out>
Out run_mpg123(const std::vector<uint8_t>& stream, int encoding) {
  Out out;
  mpg123_init();
  mpg123_handle* mh = mpg123_new(nullptr, nullptr);
  if (!mh) return out;
  mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
  // Dropping all formats and allowing just one encoding keeps libmpg123 from choosing another
  // sample type; the channel count stays as coded.
  mpg123_format_none(mh);
  for (long rate : {16000L, 22050L, 24000L, 32000L, 44100L, 48000L})
    mpg123_format(mh, rate, MPG123_MONO | MPG123_STEREO, encoding);
  mpg123_open_feed(mh);
  mpg123_feed(mh, stream.data(), stream.size());
  // The whole stream is already fed, so a request for more data means the end and leaves the loop
  // like an error does.
  for (;;) {
    unsigned char* audio;
    size_t bytes;
    off_t num;
    int rc = mpg123_decode_frame(mh, &num, &audio, &bytes);
    // A format change arrives without audio, so it must be handled before the audio pointer is
    // read.
    if (rc == MPG123_NEW_FORMAT) {
      long rate;
      int ch, enc;
      mpg123_getformat(mh, &rate, &ch, &enc);
      out.rate = static_cast<int>(rate);
      out.channels = ch;
      continue;
    }
    if (rc != MPG123_OK) break;
    using T = typename decltype(out.samples)::value_type;
    const T* p = reinterpret_cast<const T*>(audio);
    out.samples.insert(out.samples.end(), p, p + bytes / sizeof(T));
  }
  mpg123_delete(mh);
  return out;
}

}  // namespace

FloatPcm mpg123_float(const std::vector<uint8_t>& stream) {
  return run_mpg123<FloatPcm>(stream, MPG123_ENC_FLOAT_32);
}

Pcm mpg123_s16(const std::vector<uint8_t>& stream) { return run_mpg123<Pcm>(stream, MPG123_ENC_SIGNED_16); }

Pcm ffmpeg_s16(const std::vector<uint8_t>& stream, const std::string& codec) {
  Pcm out;
  const AVCodec* c = avcodec_find_decoder_by_name(codec.c_str());
  if (!c) return out;
  AVCodecContext* ctx = avcodec_alloc_context3(c);
  AVCodecParserContext* parser = av_parser_init(c->id);
  avcodec_open2(ctx, c, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<uint8_t> buf(stream);
  // libavcodec may read past the end of its input, hence the zeroed padding; the parse loop still
  // counts only the real stream bytes.
  buf.resize(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  auto drain = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      int ch = frame->ch_layout.nb_channels;
      out.channels = ch;
      out.rate = frame->sample_rate;
      for (int i = 0; i < frame->nb_samples; ++i)
        for (int k = 0; k < ch; ++k) {
          float v;
          // Planar formats hold one plane per channel; interleaved ones hold all channels in plane
          // 0. Both end up interleaved in the output.
          if (frame->format == AV_SAMPLE_FMT_S16P) {
            out.samples.push_back(reinterpret_cast<int16_t*>(frame->data[k])[i]);
            continue;
          } else if (frame->format == AV_SAMPLE_FMT_S16) {
            out.samples.push_back(reinterpret_cast<int16_t*>(frame->data[0])[i * ch + k]);
            continue;
          } else if (frame->format == AV_SAMPLE_FMT_FLTP) {
            v = reinterpret_cast<float*>(frame->data[k])[i];
          } else {
            v = reinterpret_cast<float*>(frame->data[0])[i * ch + k];
          }
          // Full scale is 32768, so 0.5 becomes 16384, while 1.0 becomes 32768 and is clamped to
          // 32767.
          double s = std::lrint(v * 32768.0);
          out.samples.push_back(static_cast<int16_t>(std::clamp(s, -32768.0, 32767.0)));
        }
    }
  };
  const uint8_t* p = buf.data();
  size_t left = stream.size();
  while (left > 0) {
    int used = av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, p, static_cast<int>(left),
                                AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (used < 0) break;
    p += used;
    left -= static_cast<size_t>(used);
    if (pkt->size > 0 && avcodec_send_packet(ctx, pkt) == 0) drain();
  }
  // The parser holds back the last frame until it sees what follows; empty input makes it hand
  // that frame over.
  av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
  if (pkt->size > 0 && avcodec_send_packet(ctx, pkt) == 0) drain();
  // A null packet puts the decoder into draining mode, so the final drain collects frames it still
  // holds.
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  av_parser_close(parser);
  avcodec_free_context(&ctx);
  return out;
}

std::vector<int16_t> mpg123_program(const std::vector<uint8_t>& stream) {
  vantra::testing::TempDir dir;
  auto in = dir / "in.mp2", out = dir / "out.raw";
  vantra::testing::write_file(in, stream);
  if (vantra::testing::run("mpg123 -q -s " + vantra::testing::shell_quote(in.string()) + " > " +
                           vantra::testing::shell_quote(out.string())) != 0)
    return {};
  auto bytes = vantra::testing::read_file(out);
  std::vector<int16_t> pcm(bytes.size() / 2);
  std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
  return pcm;
}

std::vector<size_t> frame_offsets(const std::vector<uint8_t>& stream) {
  std::vector<size_t> offs;
  size_t pos = 0;
  while (pos + 4 <= stream.size()) {
    uint32_t w = (uint32_t{stream[pos]} << 24) | (uint32_t{stream[pos + 1]} << 16) |
                 (uint32_t{stream[pos + 2]} << 8) | stream[pos + 3];
    MpegAudioFrameInfo info;
    // Anything that does not parse as a header with a known size moves the scan by one byte, which
    // resynchronises after junk.
    if (!ParseMpegAudioHeader(w, &info) || info.frame_bytes <= 0) {
      ++pos;
      continue;
    }
    offs.push_back(pos);
    pos += static_cast<size_t>(info.frame_bytes);
    // An extension frame is skipped as part of its base frame and gets no offset of its own. The
    // clamping keeps pointer and length valid when the last frame is cut short.
    pos += MpegExtensionFrameBytes(stream.data() + std::min(pos, stream.size()),
                                   pos < stream.size() ? stream.size() - pos : 0);
  }
  return offs;
}

Pcm decode_ours(const std::vector<uint8_t>& stream, int output_mode, int lfe_out) {
  Pcm out;
  CMpegAudioDecoder dec;
  dec.SetParam(kParamOutputMode, &output_mode);
  dec.SetParam(kParamLfeOut, &lfe_out);
  dec.SetParam(kParamSynthReset, nullptr);
  std::vector<int16_t> pcm(kPcmBufferBytes / 2);
  auto offs = frame_offsets(stream);
  for (size_t i = 0; i < offs.size(); ++i) {
    // The range runs to the next header, so it includes any extension frame after the base frame.
    size_t end = i + 1 < offs.size() ? offs[i + 1] : stream.size();
    int32_t r = dec.Decode(stream.data() + offs[i], end - offs[i], pcm.data());
    // Frames with a CRC error still contribute their PCM; other failures add nothing, which shifts
    // all later samples forward.
    if (r != kDecodeOk && r != kDecodeCrcError) continue;
    out.channels = dec.GetLastChannels();
    size_t n = static_cast<size_t>(dec.GetLastSampleFrames() * dec.GetLastChannels());
    out.samples.insert(out.samples.end(), pcm.begin(), pcm.begin() + static_cast<long>(n));
  }
  return out;
}

// Only the common length is compared, and skip counts single interleaved samples. With nothing to
// compare, exact is 0, not 1.
Diff compare(const std::vector<int16_t>& a, const std::vector<int16_t>& b, size_t skip) {
  Diff d;
  size_t n = std::min(a.size(), b.size());
  size_t same = 0;
  for (size_t i = skip; i < n; ++i) {
    int diff = std::abs(a[i] - b[i]);
    d.max_abs = std::max(d.max_abs, diff);
    same += diff == 0;
    ++d.compared;
  }
  d.exact = d.compared ? static_cast<double>(same) / static_cast<double>(d.compared) : 0;
  return d;
}

std::vector<uint8_t> make_with(const std::string& command, const std::string& path) {
  if (vantra::testing::run(command + " >/dev/null 2>&1") != 0) return {};
  if (!std::filesystem::exists(path)) return {};
  return vantra::testing::read_file(path);
}

}  // namespace vantra::mpa::testkit

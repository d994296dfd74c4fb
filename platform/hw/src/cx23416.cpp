/*
 * Models an MPEG encoder chip that a host drives through strobed byte cycles, and the card that
 * feeds it. Bytes collect in lanes until a trigger lane turns them into a register or memory
 * access. Releasing the processor from reset boots a checked image, after which a posted mailbox
 * word runs a command at once. The start command copies the settings into an Encoding, whose
 * thread pulls pictures and sound from the feed and hands muxed bytes back. One mutex guards the
 * chip's state; a running Encoding is destroyed only after it is released, since destruction joins
 * that thread.
 */
#include "hw/cx23416.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>

#include "hw/chips.h"
#include "win/clock.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace hw {

namespace {
// Host-port strobes (active low): write, read, chip select; the ready line.
constexpr uint32_t kWr = 0x8000, kRd = 0x4000, kCs = 0x2000, kReady = 0x1000;
// Register data sits in lanes 8 to 11, low byte first, and its address in lanes 12 and 13, low
// byte first. Memory data sits in lanes 0 to 3, low byte first, but its address runs high byte
// first through lanes 4 to 6.
constexpr uint32_t kLaneRegData = 8, kLaneRegAddr = 12, kLaneRegGo = 14, kLaneMemData = 0, kLaneMemAddr = 4;
// Shares lane 4 with the top six address bits, which is why the address is masked with 0x3F when
// it is put together.
constexpr uint32_t kMemWriteFlag = 0x40;
constexpr uint16_t kCpuControl = 0x9058;  // bit 0: the processor held in reset
// The host sets the posted bit to hand a command over; the firmware side adds the done bit once
// the results are in place.
constexpr uint32_t kFlagPosted = 2, kFlagDone = 4;
constexpr uint32_t kSignature[4] = {0x12345678, 0x34567812, 0x56781234, 0x78123456};
// Word 0 holds the flags, 1 the command, 2 the return code, and 4 to 19 the sixteen arguments,
// which the results overwrite.
constexpr uint32_t kMailboxWords = 20;
constexpr int kLayer2Kbps[15] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
constexpr int kAudioRates[3] = {44100, 48000, 32000};

// The container of a stream type (nullptr: not one the firmware makes).
const char* container_of(uint32_t type) {
  switch (type) {
    case 0: return "vob";      // MPEG-2 program stream
    case 1: return "mpegts";   // transport stream
    case 10:
    case 14: return "dvd";     // DVD-style program stream (navigation packs, 2048-byte packs)
    default: return nullptr;
  }
}

// Guards the table lookups made in open(): rate 3 is past the end of kAudioRates, index 15 past
// the end of kLayer2Kbps, and index 0 would give a zero bit rate. For example 0xE9 passes: rate 1
// (48000), layer 2, index 14 (384 kbit/s).
bool audio_word_ok(uint32_t w) {
  const uint32_t rate = w & 3, layer = (w >> 2) & 3, index = (w >> 4) & 15;
  return rate != 3 && layer == 2 && index >= 1 && index <= 14;
}
}  // namespace

std::vector<uint8_t> Cx23416::make_image(uint32_t version, uint32_t mailbox_at) {
  std::vector<uint32_t> w(kImageWords);
  w[0] = kImageSignature;
  w[1] = version;
  w[2] = mailbox_at;
  uint32_t x = 0x2545F491;  // filler the size of real code, not all zero
  // Stops one word short, because the last word is kept for the checksum.
  for (size_t i = 3; i + 1 < w.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    w[i] = x;
  }
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < w.size(); ++i) sum += w[i];
  // Makes the 32-bit sum of the whole image wrap to zero, which is the test boot_locked() applies.
  w.back() = 0u - sum;
  std::vector<uint8_t> out(kImageBytes);
  // Written low byte first whatever the machine's own order, the same order in which the memory
  // lanes build a word.
  for (size_t i = 0; i < w.size(); ++i)
    for (int b = 0; b < 4; ++b) out[4 * i + size_t(b)] = uint8_t(w[i] >> (8 * b));
  return out;
}

bool Cx23416::write_image(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::error_code ec;
  // An error here is not returned directly: if the directory is missing, the open below fails and
  // the stream tests false.
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(f);
}

// ---- the encoding: libavcodec's MPEG-2 video and layer II sound, muxed by libavformat ----

class Cx23416::Encoding {
 public:
  Encoding(EncoderFeed& feed, const Settings& s, bool paced) : feed_(feed), s_(s), paced_(paced) {}
  // The order matters: the thread must be joined before close() frees the coders it uses. close()
  // then writes the trailer, so the feed still receives bytes on the thread that destroys the
  // object.
  ~Encoding() {
    stop();
    close();
  }
  // Opens the coders and the muxer; false when the settings cannot be encoded.
  bool open();
  // Call only after open() has returned true, since run() uses the coder contexts without checking
  // them.
  void start() { thread_ = std::thread([this] { run(); }); }
  void stop() {
    {
      // The flag is set under the mutex so that run() cannot test it, miss the notify and then
      // sleep until its next due time.
      std::lock_guard g(m_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  uint64_t frames() const { return frames_.load(); }

 private:
  // Called by libavformat when its buffer fills or is flushed, on whichever thread is using the
  // muxer. It reports the full size as written, so the feed has no way to push back.
  static int write_out(void* opaque, uint8_t* buf, int size) {
    static_cast<Encoding*>(opaque)->feed_.encoder_output(buf, size_t(size));
    return size;
  }
  void run();
  bool picture(uint64_t n);
  void sound_until(uint64_t samples);
  void drain(AVCodecContext* c, AVStream* st);
  void close();

  EncoderFeed& feed_;
  Settings s_;
  bool paced_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
  // Atomic because the chip's status calls read it while the coder's thread counts.
  std::atomic<uint64_t> frames_{0};
  AVFormatContext* oc_ = nullptr;
  AVCodecContext* video_ = nullptr;
  AVCodecContext* audio_ = nullptr;
  AVStream *vst_ = nullptr, *ast_ = nullptr;
  AVFrame *vf_ = nullptr, *af_ = nullptr;
  AVPacket* pkt_ = nullptr;
  SwsContext* sws_ = nullptr;
  int swsW_ = 0, swsH_ = 0;
  bool headerWritten_ = false;
  uint64_t audioOut_ = 0;  // samples at the coder's rate sent so far
  EncoderFeed::Picture pic_;
};

// May return false at any step with only some objects made. close(), run by the destructor, copes
// with that: the pointers start out null and the trailer is written only if the header was.
bool Cx23416::Encoding::open() {
  const char* container = container_of(s_.stream_type);
  if (!container || !audio_word_ok(s_.audio)) return false;
  if (avformat_alloc_output_context2(&oc_, nullptr, container, nullptr) < 0 || !oc_) return false;
  constexpr int kIoBytes = 4096;
  auto* io_buf = static_cast<uint8_t*>(av_malloc(kIoBytes));
  if (!io_buf) return false;
  // On success the I/O context takes over the buffer; until then a failure has to free it here.
  oc_->pb = avio_alloc_context(io_buf, kIoBytes, 1, this, nullptr, &Encoding::write_out, nullptr);
  if (!oc_->pb) {
    av_free(io_buf);
    return false;
  }
  const AVRational rate = s_.rate == 0 ? AVRational{30000, 1001} : AVRational{25, 1};
  const AVCodec* vc = avcodec_find_encoder(AV_CODEC_ID_MPEG2VIDEO);
  const AVCodec* ac = avcodec_find_encoder(AV_CODEC_ID_MP2);
  if (!vc || !ac) return false;
  video_ = avcodec_alloc_context3(vc);
  audio_ = avcodec_alloc_context3(ac);
  if (!video_ || !audio_) return false;
  video_->width = int(s_.width);
  video_->height = int(s_.height);
  video_->time_base = av_inv_q(rate);
  video_->framerate = rate;
  video_->pix_fmt = AV_PIX_FMT_YUV420P;
  video_->gop_size = int(s_.gop);
  // The anchor distance counts from one reference picture to the next, so a distance of 3 leaves 2
  // B pictures between them and a distance of 1 leaves none.
  video_->max_b_frames = int(s_.b_distance) - 1;
  video_->bit_rate = s_.bit_rate;
  video_->rc_buffer_size = 1835008;  // the main profile's video buffer at main level
  // The peak arrives in units of 400 bits per second and is widened before multiplying: 20000
  // becomes 8000000.
  const int64_t peak = int64_t(s_.peak_400) * 400;
  if (s_.mode == 1) {  // constant
    video_->rc_min_rate = video_->rc_max_rate = s_.bit_rate;
    video_->rc_initial_buffer_occupancy = video_->rc_buffer_size * 3 / 4;
  } else {
    // A peak below the average rate would contradict it, so the average is the floor; a peak of
    // zero therefore means the average.
    video_->rc_max_rate = std::max<int64_t>(peak, s_.bit_rate);
  }
  if (s_.closed_gop) video_->flags |= AV_CODEC_FLAG_CLOSED_GOP;
  // Has to be set before avcodec_open2, as the coder decides while opening whether its headers go
  // to extradata or stay in the stream.
  if (oc_->oformat->flags & AVFMT_GLOBALHEADER) video_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  audio_->sample_fmt = AV_SAMPLE_FMT_S16;
  audio_->sample_rate = kAudioRates[s_.audio & 3];
  audio_->bit_rate = int64_t(kLayer2Kbps[(s_.audio >> 4) & 15]) * 1000;
  if (((s_.audio >> 8) & 3) == 3)
    av_channel_layout_default(&audio_->ch_layout, 1);
  else
    av_channel_layout_default(&audio_->ch_layout, 2);
  audio_->time_base = {1, audio_->sample_rate};
  if (oc_->oformat->flags & AVFMT_GLOBALHEADER) audio_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (avcodec_open2(video_, vc, nullptr) < 0 || avcodec_open2(audio_, ac, nullptr) < 0) return false;
  vst_ = avformat_new_stream(oc_, nullptr);
  ast_ = avformat_new_stream(oc_, nullptr);
  if (!vst_ || !ast_) return false;
  avcodec_parameters_from_context(vst_->codecpar, video_);
  avcodec_parameters_from_context(ast_->codecpar, audio_);
  // The coder's buffer size goes to the muxer with the stream (the program stream's pack
  // buffer bounds follow it).
  for (int i = 0; i < video_->nb_coded_side_data; ++i) {
    const AVPacketSideData& sd = video_->coded_side_data[i];
    if (uint8_t* dst = av_stream_new_side_data(vst_, sd.type, sd.size)) std::memcpy(dst, sd.data, sd.size);
  }
  vst_->time_base = video_->time_base;
  ast_->time_base = audio_->time_base;
  vf_ = av_frame_alloc();
  af_ = av_frame_alloc();
  pkt_ = av_packet_alloc();
  if (!vf_ || !af_ || !pkt_) return false;
  vf_->format = AV_PIX_FMT_YUV420P;
  vf_->width = video_->width;
  vf_->height = video_->height;
  af_->format = AV_SAMPLE_FMT_S16;
  // The coder fixes its frame size when it opens, so this can only be read after avcodec_open2.
  af_->nb_samples = audio_->frame_size;
  af_->sample_rate = audio_->sample_rate;
  if (av_channel_layout_copy(&af_->ch_layout, &audio_->ch_layout) < 0) return false;
  if (av_frame_get_buffer(vf_, 0) < 0 || av_frame_get_buffer(af_, 0) < 0) return false;
  if (avformat_write_header(oc_, nullptr) < 0) return false;
  headerWritten_ = true;
  return true;
}

void Cx23416::Encoding::close() {
  if (oc_ && headerWritten_) {
    av_write_trailer(oc_);
    avio_flush(oc_->pb);
  }
  sws_freeContext(sws_);
  av_packet_free(&pkt_);
  av_frame_free(&vf_);
  av_frame_free(&af_);
  avcodec_free_context(&video_);
  avcodec_free_context(&audio_);
  if (oc_) {
    if (oc_->pb) {
      // Frees the buffer through the context, not through the pointer first allocated, because
      // libavformat may have replaced it. avformat_free_context does not release a caller-made I/O
      // context, so both go first.
      av_freep(&oc_->pb->buffer);
      avio_context_free(&oc_->pb);
    }
    avformat_free_context(oc_);
    oc_ = nullptr;
  }
}

// One frame sent may yield no packet or several, as B pictures are held back until their later
// anchor arrives. The muxer may change a stream's time base when it writes the header, hence the
// rescaling. The interleaved write takes over the packet's data and leaves pkt_ blank for the next
// turn.
void Cx23416::Encoding::drain(AVCodecContext* c, AVStream* st) {
  while (avcodec_receive_packet(c, pkt_) == 0) {
    av_packet_rescale_ts(pkt_, c->time_base, st->time_base);
    pkt_->stream_index = st->index;
    av_interleaved_write_frame(oc_, pkt_);
  }
}

// Picture `n` of the feed at the coder's size; black while the feed has none.
bool Cx23416::Encoding::picture(uint64_t n) {
  // The coder may still hold a reference to the last picture's buffer, so drawing into it without
  // this could alter a picture not yet coded.
  if (av_frame_make_writable(vf_) < 0) return false;
  // The size test keeps the scaler from reading past the end of a feed buffer shorter than its
  // stated dimensions at two bytes per pixel.
  if (!feed_.encoder_picture(n, &pic_) || pic_.width <= 0 || pic_.height <= 0 ||
      pic_.yuy2.size() < size_t(pic_.width) * size_t(pic_.height) * 2) {
    for (int p = 0; p < 3; ++p) {
      const int h = p ? vf_->height / 2 : vf_->height;
      // Black is luma 16 with both chroma planes at 128; zero in the chroma planes would show as a
      // strong colour.
      for (int y = 0; y < h; ++y) std::memset(vf_->data[p] + y * vf_->linesize[p], p ? 128 : 16, size_t(vf_->linesize[p]));
    }
  } else {
    // The scaler is tied to its source size, so it is rebuilt only when the feed's picture changes
    // dimensions.
    if (!sws_ || swsW_ != pic_.width || swsH_ != pic_.height) {
      sws_freeContext(sws_);
      sws_ = sws_getContext(pic_.width, pic_.height, AV_PIX_FMT_YUYV422, vf_->width, vf_->height,
                            AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
      swsW_ = pic_.width;
      swsH_ = pic_.height;
    }
    if (!sws_) return false;
    const uint8_t* src[1] = {pic_.yuy2.data()};
    const int stride[1] = {pic_.width * 2};
    sws_scale(sws_, src, stride, 0, pic_.height, vf_->data, vf_->linesize);
  }
  vf_->pts = int64_t(n);
  if (avcodec_send_frame(video_, vf_) < 0) return false;
  drain(video_, vst_);
  return true;
}

// Sound up to `samples` at the coder's rate, taken from the feed's 48 kHz.
void Cx23416::Encoding::sound_until(uint64_t samples) {
  const int n = audio_->frame_size;
  const int channels = audio_->ch_layout.nb_channels;
  const uint64_t rate = uint64_t(audio_->sample_rate);
  std::vector<int16_t> in;
  // Sends whole coder frames only and leaves the remainder for a later call. With 1152-sample
  // frames at 48 kHz and 29.97 pictures per second, the first picture allows 1601 samples and so
  // one frame; the second allows 3203 and so one more.
  while (audioOut_ + uint64_t(n) <= samples) {
    if (av_frame_make_writable(af_) < 0) return;
    // Positions are worked out from the running total, not added up frame by frame, so rounding
    // does not build up. At 44100 the first frame spans feed samples 0 to 1253 and the second
    // starts at 1253.
    const uint64_t first = audioOut_ * 48000 / rate;
    const uint64_t last = (audioOut_ + uint64_t(n)) * 48000 / rate;
    in.assign(size_t(last - first + 1) * 2, 0);
    feed_.encoder_sound(first, in.data(), size_t(last - first + 1));
    auto* out = reinterpret_cast<int16_t*>(af_->data[0]);
    for (int i = 0; i < n; ++i) {
      // Takes the feed sample at or just before each output instant, without interpolation. At
      // 44100, output sample 1151 maps to feed sample 1252, inside the 1254 fetched. The factor 2
      // steps over left and right pairs.
      const size_t at = size_t((audioOut_ + uint64_t(i)) * 48000 / rate - first) * 2;
      if (channels == 1) {
        out[i] = int16_t((int(in[at]) + int(in[at + 1])) / 2);
      } else {
        out[2 * i] = in[at];
        out[2 * i + 1] = in[at + 1];
      }
    }
    af_->pts = int64_t(audioOut_);
    audioOut_ += uint64_t(n);
    if (avcodec_send_frame(audio_, af_) < 0) return;
    drain(audio_, ast_);
  }
}

// Codes one picture, then the sound up to that picture's end, so that the two streams stay close
// together for the muxer.
void Cx23416::Encoding::run() {
  const AVRational rate = video_->framerate;
  const int64_t t0 = win::clock().now();
  for (uint64_t n = 0;; ++n) {
    {
      std::unique_lock l(m_);
      // Clock units are 100 ns. Each due time comes from the start time and the picture number, so
      // waits do not drift: at 30000/1001, picture 30 is due 10010000 units (1.001 s) after the
      // start.
      const int64_t due = t0 + int64_t(n) * 10000000 * rate.den / rate.num;
      while (!stop_ && paced_ && win::clock().now() < due) win::clock().wait_until(cv_, l, due);
      if (stop_) break;
    }
    if (!picture(n)) break;
    sound_until((n + 1) * uint64_t(audio_->sample_rate) * uint64_t(rate.den) / uint64_t(rate.num));
    frames_.fetch_add(1);
  }
  // A null frame tells a coder to give up what it still holds. Both must be drained before close()
  // writes the trailer.
  avcodec_send_frame(video_, nullptr);
  drain(video_, vst_);
  avcodec_send_frame(audio_, nullptr);
  drain(audio_, ast_);
}

// ---- the chip ----

Cx23416::Cx23416(EncoderFeed& feed) : feed_(feed), low_(kImageWords, 0) {}

// Joins the coder's thread while the chip's members, which outlive this body, still exist.
Cx23416::~Cx23416() { shut(); }

// The pointer is declared outside the locked scope so that the join happens with the mutex free.
// Calling it again with nothing running does no harm.
void Cx23416::shut() {
  std::unique_ptr<Encoding> e;
  {
    std::lock_guard g(m_);
    e = stop_encoding_locked();
  }
}

// Call with m_ held, and let the returned object die only after m_ is released. The frame count is
// added to the total here because the object is no longer reachable through encoding_ afterwards.
std::unique_ptr<Cx23416::Encoding> Cx23416::stop_encoding_locked() {
  stopping_ = false;
  if (encoding_) framesDone_ += encoding_->frames();
  return std::move(encoding_);
}

// The mask wraps addresses and relies on kMemoryWords being a power of two. Words past the image
// area are kept sparsely, and one not yet written reads as zero without being added to the map.
uint32_t Cx23416::mem_locked(uint32_t addr) const {
  addr &= kMemoryWords - 1;
  if (addr < low_.size()) return low_[addr];
  auto it = high_.find(addr);
  return it == high_.end() ? 0u : it->second;
}

void Cx23416::mem_write_locked(uint32_t addr, uint32_t v) {
  addr &= kMemoryWords - 1;
  if (addr < low_.size())
    low_[addr] = v;
  else
    high_[addr] = v;
  // The flags word is what launches a command, so the host must store the code and arguments first
  // and this word last. A value that already carries the done bit starts nothing.
  if (up_ && !hung_ && addr == mailbox_ && (v & kFlagPosted) && !(v & kFlagDone)) mailbox_locked();
}

void Cx23416::reg_write_locked(uint16_t addr, uint32_t v) {
  // A register not yet written counts as zero, so the processor boots only on a change of bit 0
  // from 1 to 0; writing 0 first has no effect.
  const uint32_t old = regs_[addr];
  regs_[addr] = v;
  if (addr != kCpuControl) return;
  if (v & 1) {
    up_ = false;  // held in reset: the firmware stops
  } else if (old & 1) {
    boot_locked();
  }
}

// The processor leaves reset: a good image runs, anything else leaves it silent.
void Cx23416::boot_locked() {
  if (low_[0] != kImageSignature) return;
  uint32_t sum = 0;
  // Must run before the signature and mailbox are written, as they change the words being summed.
  // For the same reason the host should load the image afresh before another boot.
  for (uint32_t w : low_) sum += w;
  const uint32_t at = low_[2];
  if (sum != 0 || (at & 3) || at + 4 + kMailboxWords > kImageWords) return;
  for (uint32_t i = 0; i < 4; ++i) low_[at + i] = kSignature[i];
  mailbox_ = at + 4;
  for (uint32_t i = 0; i < kMailboxWords; ++i) low_[mailbox_ + i] = 0;
  version_ = low_[1];
  // Each successful boot returns the settings to their defaults, so the host has to configure the
  // encoder again.
  set_ = Settings{};
  up_ = true;
  hung_ = false;
  ++boots_;
}

// Runs the whole command inside the host's memory write. Results replace all sixteen arguments,
// with zeros where a command returns nothing. The words are stored directly, not through
// mem_write_locked(), so setting the done bit cannot start a command again.
void Cx23416::mailbox_locked() {
  const uint32_t code = low_[mailbox_ + 1];
  uint32_t args[16], results[16] = {};
  for (uint32_t i = 0; i < 16; ++i) args[i] = low_[mailbox_ + 4 + i];
  // Logged before it runs, so refused and unknown commands appear as well.
  log_.push_back({code, std::vector<uint32_t>(args, args + 16)});
  const uint32_t ret = execute_locked(code, args, results);
  for (uint32_t i = 0; i < 16; ++i) low_[mailbox_ + 4 + i] = results[i];
  low_[mailbox_ + 2] = ret;
  low_[mailbox_] |= kFlagDone;
}

uint32_t Cx23416::execute_locked(uint32_t code, const uint32_t* a, uint32_t* r) {
  if (code < 0x80 || code > 0xDC) return kErrorUnknown;
  switch (code) {
    case 0x81: {  // start the capture (argument 0: MPEG)
      if (encoding_) return kErrorState;
      if (a[0] != 0) return kErrorArgument;
      // The Encoding gets its own copy of the settings and pacing, so later commands affect the
      // next capture, not this one. It is stored only after it has opened, which leaves encoding_
      // empty when the settings are refused.
      auto e = std::make_unique<Encoding>(feed_, set_, paced_);
      if (!e->open()) return kErrorArgument;
      e->start();
      encoding_ = std::move(e);
      return 0;
    }
    case 0x82:  // stop the capture (the host-port write that posted it joins the coder's thread)
      if (!encoding_) return kErrorState;
      // Only a mark: joining here would hold the mutex. host_port_write() takes the Encoding out
      // before it releases the lock, so a start posted by the next cycle finds the chip idle.
      stopping_ = true;
      return 0;
    case 0x8F:  // frame rate: 0 the 525-line 29.97, 1 the 625-line 25
      if (a[0] > 1) return kErrorArgument;
      set_.rate = a[0];
      return 0;
    case 0x91:  // frame size: height, width
      // The last test refuses odd sizes, since 4:2:0 chroma has half the lines and half the
      // columns: 480 by 720 passes, 481 by 720 does not.
      if (a[0] < 16 || a[0] > 576 || a[1] < 16 || a[1] > 720 || (a[0] | a[1]) & 1) return kErrorArgument;
      set_.height = a[0];
      set_.width = a[1];
      return 0;
    case 0x95:  // bit rate: mode (0 variable, 1 constant), bits per second, peak / 400
      if (a[0] > 1 || a[1] < 100000 || a[1] > 27000000) return kErrorArgument;
      set_.mode = a[0];
      set_.bit_rate = a[1];
      set_.peak_400 = a[2];
      return 0;
    // An anchor distance longer than the group is refused, so 12 and 3 pass while 2 and 3 do not.
    case 0x97:  // GOP: pictures per group, anchor distance
      if (a[0] < 1 || a[0] > 255 || a[1] < 1 || a[1] > 8 || a[1] > a[0]) return kErrorArgument;
      set_.gop = a[0];
      set_.b_distance = a[1];
      return 0;
    case 0xC5:
      set_.closed_gop = a[0] != 0;
      return 0;
    case 0xBD:
      if (!audio_word_ok(a[0])) return kErrorArgument;
      set_.audio = a[0];
      return 0;
    case 0xB9:
      if (!container_of(a[0])) return kErrorArgument;
      set_.stream_type = a[0];
      return 0;
    case 0xC4:  // firmware version
      r[0] = version_;
      return 0;
    default:  // the rest take their arguments without a change the model shows
      return 0;
  }
}

// The byte is taken from the write that raises the strobe, not from the one that lowered it, so
// lane and data must still be present then. Lanes 14 and 6 trigger an access and must come last,
// after the other lanes of that access.
void Cx23416::host_port_write(uint32_t off, uint32_t v) {
  std::unique_ptr<Encoding> done;
  {
    std::lock_guard g(m_);
    if (off == HostPortDevice::kDirection) {
      direction_ = v;
      return;
    }
    if (off == HostPortDevice::kControl) {
      control_ = v;
      return;
    }
    const uint32_t lane = (v >> 8) & 0xF;
    const uint8_t byte = uint8_t(v);
    // A write cycle (write and chip select low) ends with the write strobe going high: the
    // lane takes the byte.
    const bool wasWrite = !(strobes_ & kWr) && !(strobes_ & kCs);
    // Updated only after the previous levels were examined above, as the end of a write cycle is
    // found by comparing the two.
    strobes_ = v & (kWr | kRd | kCs);
    if (!(v & kRd) && !(v & kCs)) data_lines_ = lanes_[lane];  // a read cycle drives the lane
    if (!(wasWrite && (v & kWr))) return;
    lanes_[lane] = byte;
    if (lane == kLaneRegGo) {
      const uint16_t addr = uint16_t(lanes_[kLaneRegAddr] | lanes_[kLaneRegAddr + 1] << 8);
      // To write 1 to 0x9058, lane 12 holds 0x58, lane 13 holds 0x90, lane 8 holds 1 and this byte
      // has bit 0 set. With bit 0 clear, the register's value is placed in lanes 8 to 11 for later
      // read cycles.
      if (byte & 1) {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value |= uint32_t(lanes_[kLaneRegData + i]) << (8 * i);
        reg_write_locked(addr, value);
      } else {
        const uint32_t value = regs_.count(addr) ? regs_[addr] : 0;
        for (int i = 0; i < 4; ++i) lanes_[kLaneRegData + i] = uint8_t(value >> (8 * i));
      }
    } else if (lane == kLaneMemAddr + 2) {
      // A write to 0x012345 uses 0x41, 0x23 and 0x45 in lanes 4 to 6; a read uses 0x01 in lane 4
      // instead.
      const uint32_t addr =
          uint32_t(lanes_[kLaneMemAddr] & 0x3F) << 16 | uint32_t(lanes_[kLaneMemAddr + 1]) << 8 | lanes_[kLaneMemAddr + 2];
      if (lanes_[kLaneMemAddr] & kMemWriteFlag) {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value |= uint32_t(lanes_[kLaneMemData + i]) << (8 * i);
        mem_write_locked(addr, value);
      } else {
        const uint32_t value = mem_locked(addr);
        for (int i = 0; i < 4; ++i) lanes_[kLaneMemData + i] = uint8_t(value >> (8 * i));
      }
    }
    // Covers the stop command and also a processor put back into reset during a capture.
    if (stopping_ || ((!up_ || hung_) && encoding_)) done = stop_encoding_locked();
  }
  // `done` joins the coder's thread here, the lock let go (its output goes through the bridge).
}

uint32_t Cx23416::host_port_read(uint32_t off) {
  std::lock_guard g(m_);
  if (off == HostPortDevice::kDirection) return direction_;
  if (off == HostPortDevice::kControl) return control_;
  // The ready bit is set on every data read because an access finishes within the write that
  // triggers it. The data is the lane latched when the read strobe went low.
  return strobes_ | kReady | data_lines_;
}

bool Cx23416::host_port_streaming() const {
  std::lock_guard g(m_);
  return encoding_ && encoding_->frames() > 0;
}

std::vector<Cx23416::Command> Cx23416::commands() const {
  std::lock_guard g(m_);
  return log_;
}

uint32_t Cx23416::memory(uint32_t addr) const {
  std::lock_guard g(m_);
  return mem_locked(addr);
}

uint32_t Cx23416::reg(uint16_t addr) const {
  std::lock_guard g(m_);
  auto it = regs_.find(addr);
  return it == regs_.end() ? 0u : it->second;
}

int Cx23416::boots() const {
  std::lock_guard g(m_);
  return boots_;
}

bool Cx23416::running() const {
  std::lock_guard g(m_);
  return up_ && !hung_;
}

bool Cx23416::encoding() const {
  std::lock_guard g(m_);
  return encoding_ != nullptr;
}

uint64_t Cx23416::frames_encoded() const {
  std::lock_guard g(m_);
  // Adds the running capture to those already ended, so the count carries on from one capture to
  // the next.
  return framesDone_ + (encoding_ ? encoding_->frames() : 0);
}

void Cx23416::hang() {
  // Declared before the guard so that it is destroyed after it: the mutex is released first, then
  // the thread is joined.
  std::unique_ptr<Encoding> e;
  std::lock_guard g(m_);
  hung_ = true;
  e = stop_encoding_locked();
}

void Cx23416::set_paced(bool paced) {
  std::lock_guard g(m_);
  paced_ = paced;
}

// ---- the encoder card ----

Cx23885EncoderBoard::Cx23885EncoderBoard(const RfScenario* rf, bool paced)
    : Cx23885Card(0x8852, kSubsystem, kProduct), encoder_(*this) {
  xc_ = add_xc5000(0xC2, 0x01, rf, view_);
  encoder_.set_paced(paced);
  attach_host_port(&encoder_);
}

Cx23885EncoderBoard::~Cx23885EncoderBoard() {
  // The coder's thread calls back into this card for pictures, sound and output, so it has to end
  // before the port is detached and the card shuts down.
  encoder_.shut();
  attach_host_port(nullptr);
  shut();
}

bool Cx23885EncoderBoard::encoder_picture(uint64_t n, EncoderFeed::Picture* out) {
  const auto p = programme();
  if (!p) return false;
  size_t line_bytes = 0;
  const auto top = video_field(n, 0, &line_bytes);
  const auto bottom = video_field(n, 1);
  // The fields must match in size, because the weave below reads as many bytes from the bottom one
  // as from the top. Returning false makes the coder draw black.
  if (top.empty() || line_bytes == 0 || bottom.size() != top.size()) return false;
  const size_t lines = top.size() / line_bytes;
  // YUY2 uses two bytes per pixel and a frame has twice a field's lines: 1440-byte lines in
  // 240-line fields give 720 by 480.
  out->width = int(line_bytes / 2);
  out->height = int(lines * 2);
  const VideoTiming& t = timing(p->standard);
  out->rate_num = t.frame_rate_num;
  out->rate_den = t.frame_rate_den;
  out->yuy2.resize(top.size() * 2);
  for (size_t y = 0; y < lines; ++y) {
    std::memcpy(out->yuy2.data() + (2 * y) * line_bytes, top.data() + y * line_bytes, line_bytes);
    std::memcpy(out->yuy2.data() + (2 * y + 1) * line_bytes, bottom.data() + y * line_bytes, line_bytes);
  }
  return true;
}

void Cx23885EncoderBoard::encoder_sound(uint64_t first, int16_t* out, size_t frames) {
  const auto p = programme();
  if (!p) {
    // Each frame is a left and right pair, so silence covers twice the frame count.
    std::fill(out, out + frames * 2, int16_t(0));
    return;
  }
  const bool stereo = p->sound != SoundMode::Mono;
  AnalogSource::pcm(*p, stereo ? AnalogSource::Listen::Stereo : AnalogSource::Listen::Mono, first, out, frames);
}

void Cx23885EncoderBoard::encoder_output(const uint8_t* data, size_t length) {
  // The tap sees the muxed bytes before they are passed on to the card's transport path.
  if (tap_) tap_(data, length);
  ts_data(0, data, length);
}

}  // namespace hw

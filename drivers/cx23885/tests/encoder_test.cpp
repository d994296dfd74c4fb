// The encoder boards' MPEG-2 encoder against the board model's CX23416 on the host port: the
// firmware download and mailbox search, the parameter record as the commands carry it, the
// program stream from port B (read back by ffprobe and libavformat, its pictures compared with
// the source's, its sound's tones), and the watchdog reloading a hung encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "hw/cx23416.h"
#include "hw/cx23885.h"
#include "ks/files.h"
#include "osk885avs/avcore.h"
#include "osk885avs/encoder.h"
#include "osk885avs/encoder_filter.h"
#include "osk885avs/i2c.h"
#include "osk885avs/ts.h"
#include "ring_buffers.h"
#include "vantra/testing.h"
#include "win/clock.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

using namespace osk885avs;

namespace {

// The firmware file lives under the home's system folder: this program gets a home of its
// own, so tests of other programs running at the same time never read an image written here
// (a damaged one among them) or replace the one a test here loads.
class OwnHome : public ::testing::Environment {
 public:
  void SetUp() override { home_ = std::make_unique<vantra::testing::TempHome>(); }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<vantra::testing::TempHome> home_;
};
[[maybe_unused]] ::testing::Environment* const kOwnHome = ::testing::AddGlobalTestEnvironment(new OwnHome);

void PutFirmware(const std::vector<uint8_t>& bytes) {
  ASSERT_TRUE(hw::Cx23416::write_image(MpegEncoder::FirmwarePath(), bytes));
}

// The encoder board in a machine, its interrupt line served by a dispatch list, the AV core's
// decoder set up for NTSC at 720 x 480 (as the encoder stream's start sets the scaler) with
// the composite jack carrying the pattern.
struct EncoderBench {
  hw::Machine m;
  std::unique_ptr<hw::Cx23885EncoderBoard> board;
  std::unique_ptr<MmioSpace> regs;
  DispatchList dispatch;
  hw::InterruptLine* line = nullptr;
  int handler = 0;
  std::unique_ptr<I2cBus> bus3;
  std::unique_ptr<AvCore> core;
  std::unique_ptr<Decoder> decoder;
  hw::AnalogProgramme programme;
  EncoderParams params;
  std::unique_ptr<MpegEncoder> encoder;

  EncoderBench() {
    board = std::make_unique<hw::Cx23885EncoderBoard>(/*paced=*/false);
    board->analog().set_jack(0, programme);
    board->set_field_clock_paced(false);
    m.plug(*board, 0, 5);
    m.assign_resources();
    m.set_access_cost(0, 0);
    regs = std::make_unique<MmioSpace>(m, board->function(0).bar_address(0));
    line = &m.irq(m.line_of(board->function(0)));
    handler = line->connect([this] { return dispatch.serve(); });
    line->start();
    regs->write32(reg::kPciIntMask, 0x0D);
    bus3 = std::make_unique<I2cBus>(*regs, dispatch, 3);
    core = std::make_unique<AvCore>(*bus3);
    core->initFrontEnd(0);
    decoder = std::make_unique<Decoder>(*core, 0x1, 0);
    decoder->reapply();
    decoder->setScaler(720, 480);
    encoder = std::make_unique<MpegEncoder>(*regs, params);
  }
  ~EncoderBench() {
    encoder.reset();
    decoder.reset();
    core.reset();
    bus3.reset();
    line->stop();
    line->disconnect(handler);
    board->encoder().shut();
    board->shut();
  }
  hw::Cx23416& chip() { return board->encoder(); }
  // The commands the chip took from `from` on: codes, and the posted arguments of each.
  std::vector<hw::Cx23416::Command> commandsFrom(size_t from) {
    auto all = chip().commands();
    return {all.begin() + long(std::min(from, all.size())), all.end()};
  }
};

std::vector<uint32_t> Args(const hw::Cx23416::Command& c, size_t n) { return {c.args.begin(), c.args.begin() + long(n)}; }

// What libavformat finds in a stream file: the video's decoded luma planes (display order) and
// its packets' bytes, the first audio stream's decoded left and right samples.
struct Decoded {
  int width = 0, height = 0;
  AVRational rate{0, 1};
  int sampleRate = 0;
  int64_t audioBitRate = 0;
  std::vector<std::vector<uint8_t>> luma;
  uint64_t videoBytes = 0;
  std::vector<float> left, right;
};

Decoded Decode(const std::string& path) {
  Decoded out;
  AVFormatContext* fc = nullptr;
  if (avformat_open_input(&fc, path.c_str(), nullptr, nullptr) < 0) return out;
  avformat_find_stream_info(fc, nullptr);
  AVCodecContext* dec[2] = {};
  int index[2] = {av_find_best_stream(fc, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0),
                  av_find_best_stream(fc, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0)};
  for (int k = 0; k < 2; ++k) {
    if (index[k] < 0) continue;
    const AVCodecParameters* par = fc->streams[index[k]]->codecpar;
    dec[k] = avcodec_alloc_context3(avcodec_find_decoder(par->codec_id));
    avcodec_parameters_to_context(dec[k], par);
    avcodec_open2(dec[k], avcodec_find_decoder(par->codec_id), nullptr);
  }
  if (index[0] >= 0) out.rate = fc->streams[index[0]]->r_frame_rate;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* f = av_frame_alloc();
  auto take = [&](int k) {
    while (avcodec_receive_frame(dec[k], f) == 0) {
      if (k == 0) {
        out.width = f->width;
        out.height = f->height;
        std::vector<uint8_t> y(size_t(f->width) * size_t(f->height));
        for (int r = 0; r < f->height; ++r)
          std::memcpy(y.data() + size_t(r) * size_t(f->width), f->data[0] + r * f->linesize[0], size_t(f->width));
        out.luma.push_back(std::move(y));
      } else {
        out.sampleRate = f->sample_rate;
        const int ch = f->ch_layout.nb_channels;
        for (int i = 0; i < f->nb_samples; ++i) {
          // mp2 decodes to planar 16-bit.
          const auto* l = reinterpret_cast<const int16_t*>(f->data[0]);
          const auto* r = reinterpret_cast<const int16_t*>(f->data[ch > 1 ? 1 : 0]);
          out.left.push_back(float(l[i]));
          out.right.push_back(float(r[i]));
        }
      }
    }
  };
  while (av_read_frame(fc, pkt) >= 0) {
    for (int k = 0; k < 2; ++k)
      if (dec[k] && pkt->stream_index == index[k]) {
        if (k == 0) out.videoBytes += uint64_t(pkt->size);
        if (avcodec_send_packet(dec[k], pkt) == 0) take(k);
      }
    av_packet_unref(pkt);
  }
  for (int k = 0; k < 2; ++k)
    if (dec[k]) {
      avcodec_send_packet(dec[k], nullptr);
      take(k);
    }
  if (dec[1]) out.audioBitRate = dec[1]->bit_rate;
  av_frame_free(&f);
  av_packet_free(&pkt);
  for (auto*& d : dec) avcodec_free_context(&d);
  avformat_close_input(&fc);
  return out;
}

double PsnrLuma(const std::vector<uint8_t>& a, const std::vector<uint8_t>& yuy2) {
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = double(a[i]) - double(yuy2[2 * i]);
    se += d * d;
  }
  const double mse = se / double(a.size());
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The strength of `hz` in `x` (Goertzel) against its neighbours a third of an octave away.
double ToneRatio(const std::vector<float>& x, double rate, double hz) {
  auto power = [&](double f) {
    const double w = 2 * M_PI * f / rate, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float v : x) {
      const double s = v + c * s1 - s2;
      s2 = s1;
      s1 = s;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
  };
  return power(hz) / std::max(power(hz * 1.26), power(hz / 1.26));
}

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

}  // namespace

TEST(EncoderRules, PeakAndSizeIndex) {
  struct Peak {
    uint32_t rate, peak;
  } peaks[] = {{6000000, 9000000}, {6000001, 6600001}, {9000000, 9000000}, {4000000, 6000000}, {1000000, 1500000}};
  for (const auto& c : peaks) EXPECT_EQ(DerivePeak(c.rate), c.peak) << c.rate;
  struct Size {
    int32_t w, h;
    int index;
  } sizes[] = {{720, 480, 0}, {480, 480, 1}, {352, 480, 2}, {720, 576, 3}, {480, 576, 4},
               {352, 576, 5}, {720, 240, -1}, {640, 480, -1}, {-720, 480, -1}};
  for (const auto& c : sizes) {
    EXPECT_EQ(SizeIndexOf(c.w, c.h), c.index) << c.w << "x" << c.h;
    if (c.index >= 0) {
      EXPECT_EQ(FrameSizeOf(uint32_t(c.index)).width, uint32_t(c.w));
      EXPECT_EQ(FrameSizeOf(uint32_t(c.index)).height, uint32_t(c.h));
    }
  }
  EXPECT_EQ(FrameSizeOf(99).width, 720u);
  EXPECT_EQ(FrameSizeOf(99).height, 480u);
}

// The encoder-feed intersection: no shared standard, a size query, a short buffer, the standard
// in force outside our range, and the format made of the caller's head and our header.
TEST(EncoderRules, FeedIntersection) {
  std::vector<uint8_t> ours(296, 0), caller(296, 0);
  const uint32_t ourStandards = 0x203, callerStandards = 0x201;
  std::memcpy(ours.data() + 96, &ourStandards, 4);
  std::memcpy(caller.data() + 96, &callerStandards, 4);
  for (size_t i = 0; i < 88; ++i) ours[208 + i] = uint8_t(i + 1);
  for (size_t i = 4; i < 64; ++i) caller[i] = uint8_t(0x80 + i);
  std::vector<uint8_t> out(296);
  ULONG needed = 0;
  struct Case {
    uint32_t callerMask, standard;
    size_t outBytes;
    NTSTATUS st;
    ULONG needed;
  } cases[] = {
      {0x10, 0x1, 296, STATUS_NO_MATCH, 0},       {0x201, 0x1, 0, STATUS_BUFFER_OVERFLOW, 296},
      {0x201, 0x1, 295, STATUS_BUFFER_TOO_SMALL, 296}, {0x201, 0x10, 296, STATUS_NO_MATCH, 296},
      {0x201, 0x1, 296, STATUS_SUCCESS, 296},
  };
  for (const auto& c : cases) {
    std::memcpy(caller.data() + 96, &c.callerMask, 4);
    std::fill(out.begin(), out.end(), 0xEE);
    EXPECT_EQ(IntersectEncoderFeed(caller, ours, c.standard, std::span(out).first(c.outBytes), &needed), c.st)
        << std::hex << c.callerMask;
    EXPECT_EQ(needed, c.needed);
  }
  uint32_t size;
  std::memcpy(&size, out.data(), 4);
  EXPECT_EQ(size, 296u);
  EXPECT_TRUE(std::equal(out.begin() + 4, out.begin() + 64, caller.begin() + 4));
  EXPECT_TRUE(std::equal(out.begin() + 64, out.begin() + 152, ours.begin() + 208));
  EXPECT_EQ(IntersectEncoderFeed(std::span(caller).first(99), ours, 1, out, &needed), STATUS_NO_MATCH);
}

// The encoder input's format: the video-info specifier, a height of the other line count
// refused, the size index of a size the encoder takes stored (a refused one leaves it).
TEST(EncoderRules, InputFormatCheck) {
  struct NoRegs : RegisterSpace {
    uint32_t read32(uint32_t) override { return 0; }
    void write32(uint32_t, uint32_t) override {}
  };
  struct Side : EncoderDevice {
    NoRegs regs;
    EncoderParams params;
    MpegEncoder encoder{regs, params};
    bool is525 = true;
    EncoderParams& encoderParams() override { return params; }
    MpegEncoder& mpegEncoder() override { return encoder; }
    bool standardIs525() override { return is525; }
    uint16_t microcodeRevision() override { return 0; }
    ULONG uiNumber() override { return 0; }
  } side;
  const GUID videoInfo = guid("05589F80-C356-11CE-BF01-00AA0055595A");
  struct Case {
    bool is525, videoInfoRange;
    int32_t w, h;
    size_t bytes;
    NTSTATUS st;
    uint32_t index;
  } cases[] = {
      {true, true, 480, 480, 152, STATUS_SUCCESS, 1},          {true, true, 480, 576, 152, STATUS_INVALID_PARAMETER, 1},
      {false, true, 480, 576, 152, STATUS_SUCCESS, 4},         {false, true, 720, 480, 152, STATUS_INVALID_PARAMETER, 4},
      {true, false, 720, 480, 152, STATUS_INVALID_PARAMETER, 4}, {true, true, 640, 480, 152, STATUS_INVALID_PARAMETER, 4},
      {true, true, 720, 480, 151, STATUS_INVALID_PARAMETER, 4},  {true, true, 352, 480, 152, STATUS_SUCCESS, 2},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> f(c.bytes, 0);
    if (c.bytes >= 124) {
      std::memcpy(f.data() + 116, &c.w, 4);
      std::memcpy(f.data() + 120, &c.h, 4);
    }
    side.is525 = c.is525;
    EXPECT_EQ(CheckEncoderInputFormat(side, c.videoInfoRange ? videoInfo : GUID{}, f), c.st) << c.w << "x" << c.h;
    EXPECT_EQ(side.params.sizeIndex, c.index) << c.w << "x" << c.h;
  }
}

// The image goes into encoder memory word by word; a booted image's signature names the
// mailbox, which then answers. A short file loads nothing (the mailbox stays where it was and
// commands fail), a long one loads its first 256,000 bytes, a damaged image does not start.
TEST(EncoderFirmware, DownloadMailboxSearchAndReloadCommands) {
  const auto image = hw::Cx23416::make_image(0x02060039, 0x80);
  auto longer = image;
  longer.resize(300000, 0xAB);
  auto damaged = image;
  damaged[1000] ^= 1;
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    bool boots;
    uint32_t mailbox;
  } cases[] = {
      {"image", image, true, 0x84},
      {"longer file", longer, true, 0x84},
      {"255999 bytes", std::vector<uint8_t>(image.begin(), image.end() - 1), false, 68},
      {"damaged", damaged, false, 68},
      {"default mailbox", hw::Cx23416::make_image(), true, 68},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PutFirmware(c.file);
    EncoderBench b;
    b.encoder->initialize();
    b.encoder->shutdown();  // the watchdog would reload a silent chip again meanwhile
    EXPECT_EQ(b.chip().boots(), c.boots ? 1 : 0);
    EXPECT_EQ(b.encoder->mailboxBase(), c.mailbox);
    if (c.file.size() >= image.size()) {
      // Every word arrived (the damaged one too), none past the image.
      for (uint32_t w : {3u, 1000u / 4, 40000u, 63999u}) {
        const uint8_t* p = c.file.data() + 4 * w;
        EXPECT_EQ(b.chip().memory(w), uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
      }
      EXPECT_EQ(b.chip().memory(64000), 0u);
      EXPECT_EQ(b.chip().reg(0x9058), 0xFFFFFFEDu & 0xFFFFFFE8u);
    } else {
      EXPECT_EQ(b.chip().memory(63999), 0u);
    }
    const auto cmds = b.chip().commands();  // the reload's, then the watchdog's first check
    if (c.boots) {
      ASSERT_GE(cmds.size(), 3u);
      EXPECT_EQ(cmds[0].code, 0xBBu);
      EXPECT_EQ(Args(cmds[0], 1), std::vector<uint32_t>({2}));
      EXPECT_EQ(cmds[1].code, 0xDCu);
      EXPECT_EQ(Args(cmds[1], 2), std::vector<uint32_t>({3, 1}));
      EXPECT_EQ(Args(cmds[2], 3), std::vector<uint32_t>({4, 1, 0}));
      EXPECT_EQ(b.encoder->firmwareVersion(), 0x02060039u);
    } else {
      EXPECT_TRUE(cmds.empty());
      EncoderCommand ping;
      ping.command = 0x80;
      EXPECT_EQ(b.encoder->sendCommand(ping), STATUS_UNSUCCESSFUL);
      EXPECT_EQ(b.encoder->firmwareVersion(), 0u);
    }
  }
  std::filesystem::remove(MpegEncoder::FirmwarePath());
  EncoderBench b;  // no file at all: nothing loads
  b.encoder->initialize();
  b.encoder->shutdown();
  EXPECT_EQ(b.chip().boots(), 0);
  EXPECT_EQ(b.encoder->mailboxBase(), 68u);
}

// Each start sends the record in its order; a bit-rate update sends 0x95 alone; a stopped
// encoder gets no stop command.
TEST(EncoderParameters, StartSendsTheRecordInOrder) {
  PutFirmware(hw::Cx23416::make_image());
  struct Case {
    const char* name;
    uint32_t mode, sizeIndex;
    std::vector<uint32_t> rate, size;
  } cases[] = {
      {"defaults", 1, 0, {1, 5000000, 17500, 0, 0}, {480, 720}},
      {"variable, 480 x 576", 0, 4, {0, 5000000, 17500, 0, 1}, {576, 480}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderBench b;
    b.encoder->initialize();
    b.encoder->shutdown();
    b.params.mode = c.mode;
    b.params.sizeIndex = c.sizeIndex;
    b.params.frameRate = c.sizeIndex >= 3 ? 1 : 0;
    const size_t from = b.chip().commands().size();
    ASSERT_EQ(b.encoder->start(), STATUS_SUCCESS);
    EXPECT_TRUE(b.encoder->running());
    EXPECT_TRUE(b.chip().encoding());
    EXPECT_EQ(b.chip().reg(0x2120), 0x80u);
    const auto cmds = b.commandsFrom(from);
    struct Want {
      uint32_t code;
      std::vector<uint32_t> args;
    } want[] = {{0x80, {}},          {0x97, {15, 3}},     {0xC5, {0}},   {0x95, c.rate},       {0xB1, {0}},
                {0xBD, {233}},       {0xB9, {14}},        {0x91, c.size}, {0x8F, {c.sizeIndex >= 3 ? 1u : 0u}},
                {0xA1, {1, 1}},      {0x9B, {1, 3}},      {0x9F, {0, 255, 0, 255}}, {0x9D, {0, 8}},
                {0xCD, {}},          {0x81, {0}}};
    ASSERT_EQ(cmds.size(), std::size(want));
    for (size_t i = 0; i < cmds.size(); ++i) {
      EXPECT_EQ(cmds[i].code, want[i].code) << i;
      EXPECT_EQ(Args(cmds[i], want[i].args.size()), want[i].args) << std::hex << want[i].code;
      for (size_t k = want[i].args.size(); k < 16; ++k) EXPECT_EQ(cmds[i].args[k], 0u) << std::hex << want[i].code;
    }
    b.params.bitRate = 8000000;
    b.params.peakBitRate = 8800000;
    ASSERT_EQ(b.encoder->updateBitRate(), STATUS_SUCCESS);
    auto last = b.chip().commands().back();
    EXPECT_EQ(last.code, 0x95u);
    EXPECT_EQ(Args(last, 3), std::vector<uint32_t>({c.mode, 8000000, 22000}));
    b.encoder->stop();
    last = b.chip().commands().back();
    EXPECT_EQ(last.code, 0x82u);
    EXPECT_EQ(Args(last, 3), std::vector<uint32_t>({1, 0, 0}));
    EXPECT_FALSE(b.chip().encoding());
    const size_t n = b.chip().commands().size();
    b.encoder->stop();
    EXPECT_EQ(b.chip().commands().size(), n);
    b.encoder->muteAudioOnce();
    b.encoder->muteAudioOnce();
    EXPECT_EQ(b.chip().commands().size(), n + 1);
    EXPECT_EQ(b.chip().commands().back().code, 0xDAu);
  }
}

// Port B's stream after a start is a program stream of MPEG-2 video at the set size, rate and
// bit rate with layer II sound at the audio word's rate and bit rate: ffprobe and libavformat
// read it alike; its pictures are the source's (PSNR), its sound the programme's tones.
TEST(EncoderStream, ProgramStreamOfTheSourcePictures) {
  PutFirmware(hw::Cx23416::make_image());
  std::vector<uint8_t> sent;  // what the encoder made, as it went to port B
  EncoderBench b;
  b.board->tap_output([&sent](const uint8_t* d, size_t n) { sent.insert(sent.end(), d, d + n); });
  auto& mem = b.m.memory();
  const uint32_t rid = b.board->function(0).requester_id();
  auto common = mem.allocate(TsEngine::kRingBytes, true, rid);
  ASSERT_TRUE(common.host);
  b.encoder->initialize();
  TsEngine engine(*b.regs, b.dispatch, 0, 0, common.host, common.bus);
  Buffers cap(mem, rid, 16, 80 * 768);
  engine.start(cap, 64);
  ASSERT_EQ(b.encoder->start(), STATUS_SUCCESS);
  // Ten seconds of pictures at 5 Mbit/s.
  const uint64_t frames = 300;
  const auto t0 = std::chrono::steady_clock::now();
  while (b.chip().frames_encoded() < frames + 30 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(120))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(b.regs->read32(0x130258) & 1, 0u);  // the port shows the encoder's data arriving
  b.encoder->stop();
  b.board->tap_output(nullptr);
  EXPECT_EQ(b.board->ts_bytes_dropped(0), 0u);  // nothing lost on the way (the last block stays in the ring)
  engine.stop();
  b.encoder->shutdown();
  mem.free(common.bus);
  std::vector<uint8_t> bytes;
  {
    std::lock_guard g(cap.m);
    bytes = cap.bytes;
  }
  ASSERT_GT(bytes.size(), 1000000u);
  // The buffers hold the encoder's stream from its first byte, unchanged; only its end stays
  // behind at the stop: a block whose interrupt the stop overtook, the block being filled and
  // the start of a line in the port's FIFO.
  ASSERT_LE(bytes.size(), sent.size());
  const auto changed = std::mismatch(bytes.begin(), bytes.end(), sent.begin()).first;
  EXPECT_TRUE(changed == bytes.end()) << "first changed byte at " << (changed - bytes.begin());
  EXPECT_LT(sent.size() - bytes.size(), 2 * size_t(engine.bufferBytes()) + engine.stride());
  // A program stream's pack header opens it.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), std::vector<uint8_t>({0x00, 0x00, 0x01, 0xBA}));
  const auto path = std::filesystem::temp_directory_path() / ("encoder_test_" + std::to_string(getpid()) + ".mpg");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));

  const std::string probe = Shell("ffprobe -v error -show_entries stream=codec_name,width,height,r_frame_rate,sample_rate,"
                                "bit_rate:format=format_name -of default=noprint_wrappers=1 '" + path.string() + "'");
  for (const char* want : {"codec_name=mpeg2video", "width=720", "height=480", "r_frame_rate=30000/1001",
                           "codec_name=mp2", "sample_rate=48000", "bit_rate=384000", "format_name=mpeg"})
    EXPECT_NE(probe.find(want), std::string::npos) << want << "\n" << probe;
  // Picture types in display order: an I picture every 15. The stop cuts the stream wherever
  // the ring's last block ended, so only the pictures it holds whole (the ten seconds asked
  // for; at least 30 more were encoded) are judged: a cut inside an I picture leaves it shown
  // in place of the B pictures that come before it.
  const std::string types = Shell("ffprobe -v error -select_streams v -show_entries frame=pict_type -of default=nw=1 '" +
                                  path.string() + "'");
  std::vector<size_t> intra;
  size_t pictures = 0;
  for (size_t at = 0; (at = types.find("pict_type=", at)) != std::string::npos; at += 10, ++pictures)
    if (types.compare(at + 10, 1, "I") == 0) intra.push_back(pictures);
  ASSERT_GE(intra.size(), 10u) << types.substr(0, 400);
  for (size_t i = 0; i < intra.size() && intra[i] < frames; ++i) EXPECT_EQ(intra[i], 15 * i) << i;
  const Decoded d = Decode(path.string());
  if (!getenv("KEEP_STREAM")) std::filesystem::remove(path);
  ASSERT_EQ(d.width, 720);
  ASSERT_EQ(d.height, 480);
  ASSERT_GE(d.luma.size(), frames);
  // Constant bit rate: the video's bytes over ten seconds within 10% of 5 Mbit/s.
  const double seconds = double(d.luma.size()) * 1001.0 / 30000.0;
  EXPECT_NEAR(double(d.videoBytes) * 8 / seconds, 5e6, 5e5);
  for (uint64_t n : {0ull, 1ull, 7ull, 100ull, 299ull}) {
    const auto src = hw::AnalogSource::render_frame(b.programme, n);
    EXPECT_GT(PsnrLuma(d.luma[n], src), 30.0) << "picture " << n;
  }
  EXPECT_EQ(d.sampleRate, 48000);
  EXPECT_EQ(d.audioBitRate, 384000);
  ASSERT_GT(d.left.size(), 48000u);
  const std::vector<float> left(d.left.begin() + 4800, d.left.begin() + 48000);
  const std::vector<float> right(d.right.begin() + 4800, d.right.begin() + 48000);
  EXPECT_GT(ToneRatio(left, 48000, b.programme.left_hz), 100.0);
  EXPECT_GT(ToneRatio(right, 48000, b.programme.right_hz), 100.0);
  EXPECT_LT(ToneRatio(left, 48000, b.programme.right_hz), 1.0);
}

// A hung encoder is reloaded by the watchdog and, as it was encoding, started again; after a
// power cycle (shutdown, initialize) the watchdog runs again.
TEST(EncoderWatchdog, HungEncoderIsReloadedAndRestarted) {
  PutFirmware(hw::Cx23416::make_image());
  EncoderBench b;
  b.encoder->initialize();
  ASSERT_EQ(b.encoder->start(), STATUS_SUCCESS);
  auto wait_for = [&](auto pred) {
    const auto t0 = std::chrono::steady_clock::now();
    while (!pred() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return pred();
  };
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    const int boots = b.chip().boots();
    const uint64_t reloads = b.encoder->reloads();
    const size_t from = b.chip().commands().size();
    b.chip().hang();
    EXPECT_FALSE(b.chip().encoding());
    ASSERT_TRUE(wait_for([&] { return b.chip().boots() == boots + 1 && b.chip().encoding() && b.encoder->running(); }));
    EXPECT_EQ(b.encoder->reloads(), reloads + 1);
    // The reload's commands, then the restart's ending in the start of encoding.
    std::vector<uint32_t> codes;
    for (const auto& c : b.commandsFrom(from)) codes.push_back(c.code);
    ASSERT_GE(codes.size(), 4u);
    EXPECT_EQ(codes[0], 0xBBu);
    EXPECT_NE(std::find(codes.begin(), codes.end(), 0x81u), codes.end());
    // Power down and up again: the watchdog goes and comes back with the reload.
    b.encoder->shutdown();
    b.encoder->initialize();
    ASSERT_EQ(b.encoder->start(), STATUS_SUCCESS);
  }
  b.encoder->stop();
}

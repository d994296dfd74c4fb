// The AVI conversion session: files start at IDR pictures, video lies on a 30 fps timeline,
// audio gaps become silence, files split at the size limit; real AAC from the writer's stream
// is decoded, resampled to 48 kHz and re-encoded as MP3 that ffmpeg and mpg123 read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tdmb/avi_converter.h"
#include "tdmb/ensemble_writer.h"
#include "tdmb/systems.h"
#include "vantra/testing.h"
#include "win/debug.h"

namespace {

using tdmb::CAviConverter;
using tdmb::ConvertSample;
using Bytes = std::vector<uint8_t>;
namespace vt = vantra::testing;

constexpr int64_t kSecond = 10'000'000;

Bytes Picture(bool idr, size_t size) {
  Bytes b{0, 0, 0, 1, static_cast<uint8_t>(idr ? 0x67 : 0x41)};
  b.resize(size, 0x33);
  return b;
}

// A 40-byte description followed by ER-BSAC frames of `frames` x 100 bytes (length headers).
Bytes BsacUnit(int frames, uint8_t srIndex = 3) {
  Bytes b(40, 0);
  b[0] = 22;
  b[1] = srIndex;
  b[8] = 2;
  for (int i = 0; i < frames; ++i) {
    Bytes f(100, 0x5A);
    f[0] = 100 / 8;
    f[1] = static_cast<uint8_t>((100 % 8) << 5);
    b.insert(b.end(), f.begin(), f.end());
  }
  return b;
}

ConvertSample Sample(const Bytes& b, int64_t start, bool disc = false) {
  ConvertSample s;
  s.start = start;
  s.discontinuity = disc;
  s.data = b.data();
  s.length = b.size();
  return s;
}

struct IndexEntry {
  std::string fcc;
  uint32_t flags, offset, length;
};

// The idx1 entries of a file the writer closed.
std::vector<IndexEntry> ReadIndex(const std::filesystem::path& p) {
  Bytes f = vt::read_file(p);
  auto le = [&](size_t at) {
    return uint32_t{f[at]} | uint32_t{f[at + 1]} << 8 | uint32_t{f[at + 2]} << 16 | uint32_t{f[at + 3]} << 24;
  };
  std::vector<IndexEntry> out;
  if (f.size() < 10252) return out;
  size_t idx = 10248 + le(10244);
  if (idx + 8 > f.size() || std::memcmp(&f[idx], "idx1", 4) != 0) return out;
  size_t n = le(idx + 4) / 16;
  for (size_t i = 0; i < n && idx + 8 + 16 * (i + 1) <= f.size(); ++i) {
    size_t e = idx + 8 + 16 * i;
    out.push_back({std::string(f.begin() + e, f.begin() + e + 4), le(e + 4), le(e + 8), le(e + 12)});
  }
  return out;
}

TEST(TdmbConvert, SizeLimitSetting) {
  struct Case {
    uint32_t mb;
    bool accepted;
    uint64_t limit;
  } cases[] = {{1024, true, 1073731584},
               {5, true, 5232640},
               {4, false, CAviConverter::kDefaultSizeLimit},
               {1025, false, CAviConverter::kDefaultSizeLimit}};
  for (const auto& c : cases) {
    CAviConverter conv;
    EXPECT_EQ(conv.SetConvertSize(c.mb), c.accepted) << c.mb;
    EXPECT_EQ(conv.SizeLimit(), c.limit) << c.mb;
  }
}

TEST(TdmbConvert, FileStartsAtIdrAndVideoFollowsTheTimeline) {
  vt::TempDir dir;
  CAviConverter conv;
  conv.EnableConvert((dir / "rec.avi").string());
  conv.CheckEnable();
  ASSERT_TRUE(conv.IsOpen());
  Bytes p = Picture(false, 500), idr = Picture(true, 800), audio = BsacUnit(2);
  win::DebugCapture trace;
  conv.OnVideoSample(Sample(p, 0));
  conv.OnAudioSample(Sample(audio, 0));
  EXPECT_FALSE(conv.FileOpen());
  EXPECT_FALSE(std::filesystem::exists(dir / "rec.avi"));
  conv.OnVideoSample(Sample(idr, kSecond));
  ASSERT_TRUE(conv.FileOpen());
  EXPECT_EQ(conv.FramesWritten(), 1);
  // 0.1 s later: two empty chunks and the picture.
  conv.OnVideoSample(Sample(p, kSecond + kSecond / 10));
  EXPECT_EQ(conv.FramesWritten(), 4);
  conv.OnVideoSample(Sample(p, kSecond + 2 * kSecond / 10));
  EXPECT_EQ(conv.FramesWritten(), 7);
  // ER-BSAC is not decoded: audio 0.5 s after the first picture gets 24,000 frames of
  // silence first, then the frames' own duration in silence; the limit is traced once.
  conv.OnAudioSample(Sample(audio, kSecond + kSecond / 2));
  EXPECT_EQ(conv.AudioFrames(), 24000 + 2 * 1024);
  conv.OnAudioSample(Sample(audio, kSecond + kSecond / 2 + 2 * 1024 * kSecond / 48000));
  EXPECT_EQ(conv.AudioFrames(), 24000 + 4 * 1024);
  auto lines = trace.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("is not decoded") != std::string::npos; }),
            1);
  conv.DisableConvert();
  conv.CheckEnable();
  EXPECT_FALSE(conv.IsOpen());
  EXPECT_FALSE(conv.Enabled());
  auto index = ReadIndex(dir / "rec.avi");
  EXPECT_EQ(std::count_if(index.begin(), index.end(), [](const IndexEntry& e) { return e.fcc == "00dc"; }), 7);
  EXPECT_GT(std::count_if(index.begin(), index.end(), [](const IndexEntry& e) { return e.fcc == "01wb"; }), 0);
  EXPECT_EQ(index.front().fcc, "00dc");
  EXPECT_EQ(index.front().flags, 0x10u);
  EXPECT_EQ(index.front().length, 800u);
}

// The MP3 track is 48 kHz whatever the stream's rate; the silence of undecoded ER-BSAC lasts
// its frames' time in 48 kHz frames.
TEST(TdmbConvert, TheTrackIs48kHzWhateverTheStreamsRate) {
  const struct {
    uint8_t srIndex;
    int64_t frames;  // after 0.5 s: two frames of 1,024 samples at the stream's rate
  } cases[] = {{3, 24000 + 2 * 1024}, {6, 24000 + 2 * 2048}, {8, 24000 + 2 * 3072}, {0, 24000 + 2 * 512}};
  for (const auto& c : cases) {
    vt::TempDir dir;
    CAviConverter conv;
    conv.EnableConvert((dir / "rec.avi").string());
    conv.CheckEnable();
    const Bytes idr = Picture(true, 800), audio = BsacUnit(2, c.srIndex);
    conv.OnVideoSample(Sample(idr, kSecond));
    conv.OnAudioSample(Sample(audio, kSecond + kSecond / 2));
    EXPECT_EQ(conv.AudioFrames(), c.frames) << int(c.srIndex);
    conv.Close();
    // The stream format's sample rate (the first stream list follows the main header).
    const Bytes f = vt::read_file(dir / "rec.avi");
    const std::string text(f.begin(), f.end());
    const size_t strf = text.find("strf", text.find("auds"));
    ASSERT_NE(strf, std::string::npos);
    EXPECT_EQ(uint32_t{f[strf + 12]} | uint32_t{f[strf + 13]} << 8 | uint32_t{f[strf + 14]} << 16, 48000u)
        << int(c.srIndex);
  }
}

TEST(TdmbConvert, SplitsAtTheSizeLimitAtTheNextIdr) {
  vt::TempDir dir;
  CAviConverter conv;
  ASSERT_TRUE(conv.SetConvertSize(5));
  conv.EnableConvert((dir / "rec.avi").string());
  Bytes idr = Picture(true, 100000), p = Picture(false, 100000);
  int64_t t = 0;
  int frames = 0;
  for (; frames < 125; ++frames, t += kSecond / 30) {
    conv.CheckEnable();
    conv.OnVideoSample(Sample(frames % 10 == 0 ? idr : p, t));
  }
  conv.Close();
  auto size0 = std::filesystem::file_size(dir / "rec.avi");
  EXPECT_GT(size0, 5232640u);
  EXPECT_LT(size0, 5232640u + 2 * 100016u + 20000u);
  ASSERT_TRUE(std::filesystem::exists(dir / "rec000.avi"));
  ASSERT_TRUE(std::filesystem::exists(dir / "rec001.avi"));
  EXPECT_FALSE(std::filesystem::exists(dir / "rec002.avi"));
  // Each file begins with an IDR picture (the pictures between the split and the next IDR
  // picture are not written).
  for (const char* name : {"rec.avi", "rec000.avi", "rec001.avi"}) {
    auto index = ReadIndex(dir / name);
    ASSERT_FALSE(index.empty()) << name;
    EXPECT_EQ(index.front().flags, 0x10u) << name;
    EXPECT_EQ(index.front().length, 100000u) << name;
  }
  EXPECT_EQ(ReadIndex(dir / "rec001.avi").size(), 5u);
}

// Stereo 16-bit PCM from a command's output.
std::vector<int16_t> Pcm(const std::string& command) {
  std::string raw;
  if (vt::run(command, &raw) != 0) return {};
  std::vector<int16_t> pcm(raw.size() / 2);
  std::memcpy(pcm.data(), raw.data(), pcm.size() * 2);
  return pcm;
}

// The signal-to-noise ratio (dB) of `got` against `want` at the best of the offsets up to
// `maxShift` frames (the MP3 encoder's delay moves the sound), over `want`'s middle.
double AlignedSnr(const std::vector<int16_t>& want, const std::vector<int16_t>& got, size_t maxShift) {
  const size_t frames = want.size() / 2, from = frames / 4, to = frames * 3 / 4;
  double best = -100;
  for (size_t shift = 0; shift <= maxShift; ++shift) {
    if ((to + shift) * 2 > got.size()) break;
    double signal = 0, noise = 0;
    for (size_t i = from * 2; i < to * 2; ++i) {
      const double d = double(got[i + shift * 2]) - want[i];
      signal += double(want[i]) * want[i];
      noise += d * d;
    }
    if (signal > 0) best = std::max(best, 10 * std::log10(signal / std::max(noise, 1.0)));
  }
  return best;
}

// The writer's service from real H.264 and AAC at 48 and 24 kHz, parsed and converted: the MP3
// track is 48 kHz, decodes to the video's duration and sounds as the source at its speed and
// pitch.
class TdmbConvertReference : public ::testing::TestWithParam<std::pair<uint32_t, uint8_t>> {};

TEST_P(TdmbConvertReference, RealServiceToAvi) {
  if (!vt::have_program("ffmpeg") || !vt::have_program("ffprobe") || !vt::have_program("mpg123"))
    GTEST_SKIP() << "reference tools missing";
  const auto [rate, rateIndex] = GetParam();
  vt::TempDir dir;
  tdmb::testing::EncodedMedia m;
  ASSERT_TRUE(tdmb::testing::EncodeMedia(dir.path(), 3, m, rate, 15));
  tdmb::testing::Description d;
  d.sps = m.sps;
  d.pps = m.pps;
  d.sampleRateIndex = rateIndex;
  tdmb::testing::EnsembleWriter w(d);
  const uint64_t t0 = 900000;
  Bytes ts = w.Mux(m, t0);
  Bytes flush(188, 0xFF);
  flush[0] = 0x47;
  flush[1] = 0x1F;
  flush[2] = 0xFF;
  flush[3] = 0x10;
  ts.insert(ts.end(), flush.begin(), flush.end());

  tdmb::CDmbParser parser;
  CAviConverter conv;
  auto path = dir / "svc.avi";
  conv.EnableConvert(path.string());
  bool complete = false;
  size_t videoSamples = 0;
  auto start = [&](uint64_t cts) { return static_cast<int64_t>(cts - t0) * 1000 / 9; };
  for (size_t pos = 0; pos < ts.size(); pos += 188 * 20) {
    size_t n = std::min<size_t>(188 * 20, ts.size() - pos);
    parser.PutBytes(ts.data() + pos, n);
    uint8_t packet[188];
    while (parser.NextPacket(packet)) {
      tdmb::TsHeader h;
      if (!tdmb::ParseTsHeader(packet, h)) continue;
      complete = parser.ParseStreamDescription(h) || complete;
      if (!complete) continue;
      parser.AddVideoPacket(h, false);
      parser.AddAudioPacket(h, false);
    }
    conv.SetPictureSize(parser.StreamInfo().width, parser.StreamInfo().height);
    tdmb::DmbFrame f;
    while (parser.Queues().PopVideoFile(f, true)) {
      conv.CheckEnable();
      conv.OnVideoSample(Sample(f.data, start(f.timeStamp)));
      ++videoSamples;
    }
    while (parser.Queues().PopAudioFile(f, true)) {
      conv.CheckEnable();
      conv.OnAudioSample(Sample(f.data, start(f.timeStamp), f.discontinuity));
    }
  }
  int64_t frames = conv.FramesWritten();
  double audioSeconds = static_cast<double>(conv.AudioFrames()) / 48000;
  conv.Close();
  EXPECT_EQ(videoSamples, m.videoUnits.size() - 1);
  EXPECT_EQ(frames, static_cast<int64_t>(2 * videoSamples - 1));  // 15 fps on the 30 fps timeline

  std::string errors;
  ASSERT_EQ(vt::run("ffmpeg -v error -i " + vt::shell_quote(path.string()) + " -f null - 2>&1", &errors), 0);
  EXPECT_EQ(errors, "");
  std::string stream;
  ASSERT_EQ(vt::run("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels -of "
                    "csv=p=0 " + vt::shell_quote(path.string()), &stream),
            0);
  EXPECT_EQ(stream, "mp3,48000,2\n");
  auto mp3 = dir / "track.mp3";
  ASSERT_EQ(vt::run("ffmpeg -v error -y -i " + vt::shell_quote(path.string()) + " -map 0:a -c copy -f mp3 " +
                    vt::shell_quote(mp3.string())),
            0);
  std::string pcm;
  ASSERT_EQ(vt::run("mpg123 -q -s " + vt::shell_quote(mp3.string()) + " | wc -c", &pcm), 0);
  double seconds = std::stod(pcm) / 4 / 48000;
  double video = static_cast<double>(frames) / 30;
  // The whole audio given to the encoder comes back, its end included; the encoder's delay
  // and the last frame's padding add at most two MP3 frames of 24 ms.
  EXPECT_GE(seconds, audioSeconds);
  EXPECT_LE(seconds, audioSeconds + 0.048);
  // Audio and video cover the same time: the AAC (with the encoder's priming frame) runs a
  // few frames past the last picture, which itself stays in the parser.
  EXPECT_NEAR(audioSeconds, video, 0.15);

  // The track sounds as the source: ffmpeg's decoding of the AAC resampled to 48 kHz, placed
  // where the file's audio starts (the first picture's time), against mpg123's decoding of the
  // MP3. A 24 kHz stream played as if it were 48 kHz would match nothing here.
  const auto source = Pcm("ffmpeg -v error -i " + vt::shell_quote((dir / "media.aac").string()) +
                          " -ar 48000 -f s16le -");
  const auto track = Pcm("mpg123 -q -s " + vt::shell_quote(mp3.string()));
  ASSERT_GT(source.size(), size_t{48000});
  ASSERT_GT(track.size(), size_t{48000});
  // The first picture is the second unit's (the parser keeps the first back), 1/15 s in.
  const size_t lead = 48000 / 15;
  const std::vector<int16_t> want(source.begin() + long(lead * 2), source.end());
  EXPECT_GT(AlignedSnr(want, track, 3000), 20.0) << "the MP3 track is not the source's sound";
}

INSTANTIATE_TEST_SUITE_P(Rates, TdmbConvertReference,
                         ::testing::Values(std::pair<uint32_t, uint8_t>{48000, 3}, std::pair<uint32_t, uint8_t>{24000, 6}),
                         [](const auto& info) { return std::to_string(info.param.first); });

}  // namespace

// dmbaudio's MUSICAM path: header table, framer, and PCM against ffmpeg's and mpg123's decode
// of layer II streams that ffmpeg encodes at 48 and 24 kHz.
#include "tdmb/musicam.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>

#include "vantra/testing.h"
#include "win/debug.h"

namespace {

namespace vt = vantra::testing;
using Bytes = std::vector<uint8_t>;

TEST(TdmbMusicam, HeaderTable) {
  struct Case {
    const char* name;
    uint8_t h1, h2;
    bool ok;
    uint32_t rate, length;
  } cases[] = {
      {"48 kHz 128 kbit/s", 0xFD, 0x84, true, 48000, 384},
      {"48 kHz 384 kbit/s", 0xFD, 0xE4, true, 48000, 1152},
      {"44.1 kHz 128 kbit/s padded", 0xFD, 0x82, true, 44100, 418},
      {"44.1 kHz 128 kbit/s", 0xFD, 0x80, true, 44100, 417},
      {"32 kHz padding bit ignored", 0xFD, 0x8A, true, 32000, 576},
      {"24 kHz 64 kbit/s", 0xF5, 0x84, true, 24000, 384},
      {"24 kHz 160 kbit/s", 0xF5, 0xE4, true, 24000, 960},
      {"22.05 kHz 64 kbit/s padded", 0xF5, 0x82, true, 22050, 418},
      {"free format", 0xFD, 0x04, false, 0, 0},
      {"forbidden bit rate", 0xFD, 0xF4, false, 0, 0},
      {"reserved sampling rate", 0xFD, 0x8C, false, 0, 0},
      {"layer III", 0xFB, 0x84, false, 0, 0},
      {"layer I", 0xFF, 0x84, false, 0, 0},
      {"MPEG 2.5 sync", 0xE5, 0x84, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t h[4] = {0xFF, c.h1, c.h2, 0xC4};
    tdmb::MusicamHeader out;
    ASSERT_EQ(tdmb::ParseMusicamHeader(h, out), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(out.sampleRate, c.rate);
    EXPECT_EQ(out.length, c.length);
  }
}

TEST(TdmbMusicam, FramerKeepsPartialFramesAndRefusesOverflow) {
  tdmb::CMusicamFrameBuffer b;
  Bytes frame(384, 0);
  frame[0] = 0xFF;
  frame[1] = 0xFD;
  frame[2] = 0x84;
  Bytes junk{0x12, 0xFF, 0x00, 0x34};
  ASSERT_TRUE(b.Append(junk.data(), junk.size()));
  ASSERT_TRUE(b.Append(frame.data(), 200));
  EXPECT_EQ(b.FindFrame(), 384u);
  EXPECT_EQ(b.Filled(), 200u);  // the junk before the header went
  EXPECT_EQ(b.Take(384), nullptr);
  ASSERT_TRUE(b.Append(frame.data() + 200, 184));
  EXPECT_EQ(b.FindFrame(), 384u);
  const uint8_t* p = b.Take(384);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[1], 0xFD);
  EXPECT_EQ(b.Filled(), 0u);

  win::DebugCapture trace;
  Bytes big(tdmb::kMusicamBufferSize - 10, 0);
  ASSERT_TRUE(b.Append(big.data(), big.size()));
  EXPECT_FALSE(b.Append(big.data(), 11));
  EXPECT_EQ(b.Filled(), big.size());
  EXPECT_EQ(trace.lines().back(), "[DAB|DECODER] Buffer Full!!!\n");
}

std::vector<int16_t> ToPcm(const std::string& raw) {
  std::vector<int16_t> out(raw.size() / 2);
  std::memcpy(out.data(), raw.data(), out.size() * 2);
  return out;
}

// Layer II from ffmpeg at 48 and 24 kHz (stereo and mono), decoded from pieces of random sizes
// with a discontinuity in the middle of nowhere; PCM within 1 LSB of both references.
TEST(TdmbMusicamReference, PcmMatchesFfmpegAndMpg123) {
  if (!vt::have_program("ffmpeg") || !vt::have_program("mpg123")) GTEST_SKIP() << "reference tools missing";
  struct Case {
    uint32_t rate;
    int channels;
    const char* bitrate;
  } cases[] = {{48000, 2, "192k"}, {24000, 2, "96k"}, {48000, 1, "128k"}, {24000, 1, "64k"}};
  vt::TempDir dir;
  for (const auto& c : cases) {
    std::string name = std::to_string(c.rate) + "-" + std::to_string(c.channels);
    SCOPED_TRACE(name);
    auto path = dir / (name + ".mp2");
    ASSERT_EQ(vt::run("ffmpeg -v error -y -f lavfi -i 'sine=frequency=523:sample_rate=" + std::to_string(c.rate) +
                      ",volume=4' -f lavfi -i 'sine=frequency=330:sample_rate=" + std::to_string(c.rate) +
                      "' -filter_complex amerge=inputs=2 -t 2 -ac " + std::to_string(c.channels) + " -c:a mp2 -b:a " +
                      c.bitrate + " -f mp2 " + vt::shell_quote(path.string())),
              0);
    Bytes stream = vt::read_file(path);

    tdmb::CMusicamDecoder dec;
    ASSERT_TRUE(dec.Ready());
    std::vector<int16_t> ours;
    std::vector<uint32_t> lengths;
    std::mt19937 rng(c.rate + c.channels);
    uint32_t rate = 0;
    for (size_t pos = 0; pos < stream.size();) {
      size_t n = std::min<size_t>(stream.size() - pos, 1 + rng() % 700);
      dec.Receive(stream.data() + pos, n, false, [&](const int16_t* pcm, size_t bytes, uint32_t r) {
        ours.insert(ours.end(), pcm, pcm + bytes / 2);
        rate = r;
      });
      pos += n;
    }
    EXPECT_EQ(rate, c.rate);

    std::string out;
    ASSERT_EQ(vt::run("ffprobe -v error -show_entries packet=size -of csv=p=0 " + vt::shell_quote(path.string()), &out),
              0);
    size_t packets = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) packets += !line.empty();
    EXPECT_EQ(dec.FramesDecoded(), packets);
    EXPECT_EQ(ours.size(), packets * 1152 * 2);

    for (const char* tool : {"ffmpeg", "mpg123"}) {
      SCOPED_TRACE(tool);
      // Both tools decode in the stream's own channel count; a mono stream comes out of ours
      // on both channels.
      std::string raw;
      std::string cmd = std::string(tool) == "ffmpeg"
                            ? "ffmpeg -v error -i " + vt::shell_quote(path.string()) + " -f s16le -"
                            : "mpg123 -q -s " + vt::shell_quote(path.string());
      ASSERT_EQ(vt::run(cmd, &raw), 0);
      auto ref = ToPcm(raw);
      ASSERT_EQ(ref.size() * (c.channels == 1 ? 2 : 1), ours.size());
      int worst = 0;
      for (size_t i = 0; i < ours.size(); ++i) {
        int16_t r = c.channels == 1 ? ref[i / 2] : ref[i];
        worst = std::max(worst, std::abs(int{r} - int{ours[i]}));
      }
      EXPECT_LE(worst, 1);
    }
  }
}

TEST(TdmbMusicam, DiscontinuityDropsBytesAndRestarts) {
  if (!vt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  vt::TempDir dir;
  auto path = dir / "a.mp2";
  ASSERT_EQ(vt::run("ffmpeg -v error -y -f lavfi -i sine=sample_rate=48000 -t 1 -ac 2 -c:a mp2 -b:a 128k -f mp2 " +
                    vt::shell_quote(path.string())),
            0);
  Bytes s = vt::read_file(path);
  tdmb::CMusicamDecoder dec;
  size_t blocks = 0;
  auto sink = [&](const int16_t*, size_t, uint32_t) { ++blocks; };
  dec.Receive(s.data(), 384 * 3 + 100, false, sink);
  EXPECT_EQ(blocks, 3u);
  dec.Receive(s.data() + 384 * 3 + 100, 384 * 2, true, sink);  // dropped with the partial frame
  EXPECT_EQ(blocks, 3u);
  dec.Receive(s.data() + 384 * 6, 384 * 2, false, sink);
  EXPECT_EQ(blocks, 5u);
}

}  // namespace

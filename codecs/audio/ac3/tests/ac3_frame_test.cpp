// Frame layer: argument and header checks, CRC protection, PCM layouts of both builds,
// parameters, reset, damaged input and resynchronisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "ac3_streams.h"

namespace {

using namespace vantra::ac3;
using namespace ac3test;

class Ac3FrameTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    frames_ = new std::vector<Frame>(Encode("5.1", 48000, 384, "-channel_coupling 1", 0.2));
    for (auto& f : *frames_) ClearDither(f);  // so that decoders with different histories agree
  }
  static void TearDownTestSuite() {
    delete frames_;
    frames_ = nullptr;
  }
  void SetUp() override {
    if (frames_->empty()) GTEST_SKIP() << "ffmpeg not available";
  }
  static const Frame& frame(size_t i = 2) { return (*frames_)[i]; }

  static int Decode(Ac3Decoder& d, const Frame& f, std::vector<int16_t>& pcm, size_t* produced) {
    pcm.assign(kAc3PcmBufferBytes / 2, 0x5555);
    return d.DecodeFrameBytes(f.data(), f.size(), pcm.data(), kAc3PcmBufferBytes, produced);
  }

  static std::vector<Frame>* frames_;
};
std::vector<Frame>* Ac3FrameTest::frames_ = nullptr;

TEST_F(Ac3FrameTest, RejectsBadArgumentsAndForeignData) {
  Ac3Decoder d;
  std::vector<uint16_t> words(frame().size() / 2);
  Ac3SwapBytes(frame().data(), words.data(), frame().size());
  std::vector<int16_t> pcm(kAc3PcmBufferBytes / 2, 7);
  size_t produced = 0;
  EXPECT_EQ(d.DecodeFrame(nullptr, 100, pcm.data(), kAc3PcmBufferBytes, &produced), kAc3BadArguments);
  EXPECT_EQ(d.DecodeFrame(words.data(), 15, pcm.data(), kAc3PcmBufferBytes, &produced), kAc3BadArguments);
  EXPECT_EQ(d.DecodeFrame(words.data(), frame().size(), pcm.data(), 3071, &produced), kAc3BadArguments);
  // The call writes up to 24576 bytes, so a smaller buffer is refused too.
  EXPECT_EQ(d.DecodeFrame(words.data(), frame().size(), pcm.data(), 6144, &produced), kAc3BadArguments);
  // A byte count short of the header's frame length is refused before any output.
  EXPECT_EQ(d.DecodeFrame(words.data(), frame().size() - 2, pcm.data(), kAc3PcmBufferBytes, &produced),
            kAc3BadArguments);
  EXPECT_EQ(pcm[0], 7);

  words[0] = 0x770B;
  EXPECT_EQ(d.DecodeFrame(words.data(), frame().size(), pcm.data(), kAc3PcmBufferBytes, &produced), kAc3BadHeader);
  EXPECT_EQ(pcm[0], 7);  // untouched
}

TEST_F(Ac3FrameTest, HeaderFieldsOutOfRange) {
  struct Case {
    int byte, mask, value, result;
  } cases[] = {
      {4, 0xC0, 0xC0, kAc3BadHeader},           // fscod 3
      {4, 0x3F, 38, kAc3BadHeader},             // frmsizecod 38
      {5, 0xF8, 9 << 3, kAc3UnsupportedVersion},  // bsid 9
      {5, 0xF8, 8 << 3, kAc3Ok},                // bsid 8 decodes
  };
  for (const auto& c : cases) {
    Frame f = frame();
    f[c.byte] = static_cast<uint8_t>((f[c.byte] & ~c.mask) | c.value);
    FixCrcs(f);
    Ac3Decoder d;
    std::vector<int16_t> pcm;
    size_t produced = 0;
    EXPECT_EQ(Decode(d, f, pcm, &produced), c.result) << c.byte << " " << c.value;
  }
}

TEST_F(Ac3FrameTest, EveryFlippedBitIsCaughtByACrc) {
  const Frame& good = frame();
  const size_t words = good.size() / 2;
  const size_t crc1End = ((words >> 3) + (words >> 1)) * 2;
  std::vector<int16_t> pcm;
  size_t produced = 0;
  Ac3Decoder ref;
  ASSERT_EQ(Decode(ref, good, pcm, &produced), kAc3Ok);
  for (size_t bit = 16; bit < good.size() * 8; bit += 13) {
    Frame f = good;
    f[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
    Ac3Decoder d;
    const int rc = Decode(d, f, pcm, &produced);
    if (bit / 8 == 4 || bit / 8 == 5) {
      EXPECT_NE(rc, kAc3Ok) << "bit " << bit;  // rate, size and version codes are checked first
      continue;
    }
    ASSERT_EQ(rc, kAc3CrcError) << "bit " << bit;
    if (bit / 8 < crc1End) {
      EXPECT_EQ(pcm[0], 0);  // refused before block 0: output only zeroed
      EXPECT_EQ(pcm[2 * 256 * 6], 0);
    }
  }
}

TEST_F(Ac3FrameTest, SpeakerLayoutsOfBothBuilds) {
  struct Case {
    Ac3Build build;
    int layout, config, lfe;
    size_t bytes;
  } cases[] = {
      {Ac3Build::kViva, 2, 7, 1, 6144},  {Ac3Build::kViva, 6, 7, 1, 18432}, {Ac3Build::kViva, 7, 7, 1, 18432},
      {Ac3Build::kNewer, 0, 2, 0, 6144}, {Ac3Build::kNewer, 0, 2, 1, 6144}, {Ac3Build::kNewer, 0, 7, 1, 18432},
      {Ac3Build::kNewer, 0, 6, 1, 18432},
  };
  for (const auto& c : cases) {
    Ac3Decoder d(c.build);
    d.SetSpeakerLayout(c.layout);
    const int32_t routing[6] = {0, 2, 1, 5, 3, 4};
    d.SetParam(kAc3ParamRouting, routing);
    d.SetParam(kAc3ParamOutputConfig, &c.config);
    d.SetParam(kAc3ParamLfeOutput, &c.lfe);
    std::vector<int16_t> pcm;
    size_t produced = 0;
    ASSERT_EQ(Decode(d, frame(), pcm, &produced), kAc3Ok);
    EXPECT_EQ(produced, c.bytes) << c.layout << " " << c.config;
    bool anyFront = false, slot2 = false, slot3 = false;
    const size_t per = c.bytes / 2 / 1536;
    for (size_t n = 0; n < 1536; ++n) {
      anyFront |= pcm[n * per] != 0;
      if (per == 6) {
        slot2 |= pcm[n * 6 + 2] != 0;
        slot3 |= pcm[n * 6 + 3] != 0;
      }
    }
    EXPECT_TRUE(anyFront);
    if (c.layout == 6) {
      EXPECT_FALSE(slot2 || slot3);  // four speakers: slots 2 and 3 silent
    }
    if (c.build == Ac3Build::kNewer && c.config == 6) {
      EXPECT_FALSE(slot2);  // 2/2 has no centre
      EXPECT_TRUE(slot3);
    }
    if (c.config == 7 && c.layout != 6 && per == 6) {
      EXPECT_TRUE(slot2 && slot3);
    }
  }
}

TEST(Ac3Params, RangesAndInverseRouting) {
  Ac3Decoder d;
  int32_t v = 8;
  EXPECT_EQ(d.SetParam(kAc3ParamOutputConfig, &v), 1);
  EXPECT_EQ(d.GetParam(kAc3ParamOutputConfig, &v), 0);
  EXPECT_EQ(v, 7);
  const struct {
    int32_t in, out;
  } factors[] = {{200, 128}, {-5, 0}, {64, 64}, {128, 128}};
  for (const auto& f : factors) {
    v = f.in;
    EXPECT_EQ(d.SetParam(kAc3ParamCutFactor, &v), 0);
    EXPECT_EQ(d.GetParam(kAc3ParamCutFactor, &v), 0);
    EXPECT_EQ(v, f.out);
  }
  const int32_t routing[6] = {0, 2, 1, 5, 3, 4};
  int32_t back[6];
  EXPECT_EQ(d.SetParam(kAc3ParamRouting, routing), 0);
  EXPECT_EQ(d.GetParam(kAc3ParamRouting, back), 0);
  EXPECT_EQ(std::memcmp(routing, back, sizeof back), 0);
  const int32_t bad[6] = {0, 2, 1, 6, 3, 4};
  EXPECT_EQ(d.SetParam(kAc3ParamRouting, bad), 1);
  EXPECT_EQ(d.SetParam(10, &v), 1);
  EXPECT_EQ(d.SetParam(kAc3ParamLfeOutput, nullptr), 1);
  v = 4;
  EXPECT_EQ(d.SetParam(kAc3ParamDualMono, &v), 1);
}

TEST_F(Ac3FrameTest, ResetRestartsTheDitherSequence) {
  Ac3Decoder d;
  std::vector<int16_t> a, b;
  size_t produced = 0;
  ASSERT_EQ(Decode(d, frame(), a, &produced), kAc3Ok);
  d.Reset();
  ASSERT_EQ(Decode(d, frame(), b, &produced), kAc3Ok);
  EXPECT_EQ(a, b);
}

// Damaged audio blocks that still pass both CRCs (as a broken encoder could make them):
// nothing reads or writes out of bounds and the decoder goes on with the next frame.
TEST_F(Ac3FrameTest, DamagedBlocksAreMutedAndDecodingGoesOn) {
  std::mt19937 rng(7);
  Ac3Decoder d;
  std::vector<int16_t> pcm;
  size_t produced = 0;
  for (int round = 0; round < 300; ++round) {
    Frame f = frame(round % frames_->size());
    const int flips = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < flips; ++i) {
      const size_t bit = 80 + rng() % (f.size() * 8 - 96);
      f[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
    }
    FixCrcs(f);
    EXPECT_EQ(Decode(d, f, pcm, &produced), kAc3Ok);
  }
  Ac3Decoder fresh;
  std::vector<int16_t> a, b;
  // After damage, whole good frames decode as from a fresh start once the tail has played out.
  for (int i = 0; i < 3; ++i) {
    Decode(d, frame(i), a, &produced);
    Decode(fresh, frame(i), b, &produced);
  }
  const Diff diff = [&] {
    Pcm pa, pb;
    pa.samples.assign(a.begin(), a.begin() + 1536 * 6);
    pb.samples.assign(b.begin(), b.begin() + 1536 * 6);
    for (bool& p : pa.present) p = true;
    for (bool& p : pb.present) p = true;
    return Compare(pa, pb);
  }();
  EXPECT_LE(diff.maxAbs, 1);
}

// A frame whose header claims fewer bytes than its blocks fill, in a buffer that goes on with
// the rest of the real frame: the output depends on the claimed bytes alone (the block that
// runs past them is muted, never decoded from the bytes behind), and the blocks inside the
// claimed length decode as in the whole frame.
TEST_F(Ac3FrameTest, BlockRunningPastTheClaimedLengthIsMuted) {
  const Frame& whole = frame();
  Ac3Decoder full;
  std::vector<int16_t> a, b, c;
  size_t produced = 0;
  ASSERT_EQ(Decode(full, whole, a, &produced), kAc3Ok);
  const unsigned fscod = whole[4] >> 6, code = whole[4] & 0x3F;
  const auto block = [](const std::vector<int16_t>& pcm, int k) { return pcm.begin() + k * 256 * 6; };
  for (unsigned shorter : {code - 2, code - 4, code - 8}) {
    const size_t len = Ac3FrameBytes(fscod, shorter);
    Frame cut = whole;
    cut[4] = static_cast<uint8_t>((fscod << 6) | shorter);
    Frame head(cut.begin(), cut.begin() + static_cast<long>(len));
    FixCrcs(head);
    std::copy(head.begin(), head.end(), cut.begin());
    Frame other = cut;  // the same claimed frame with other bytes behind it
    for (size_t i = len; i < other.size(); ++i) other[i] = static_cast<uint8_t>(~other[i]);
    Ac3Decoder d, e;
    ASSERT_EQ(Decode(d, cut, b, &produced), kAc3Ok) << shorter;
    ASSERT_EQ(Decode(e, other, c, &produced), kAc3Ok) << shorter;
    EXPECT_EQ(b, c) << "frmsizecod " << shorter << ": decoded from bytes past the claimed length";
    EXPECT_TRUE(std::equal(block(a, 0), block(a, 1), block(b, 0))) << "frmsizecod " << shorter;
    EXPECT_FALSE(std::equal(block(a, 0), block(a, 6), block(b, 0))) << "frmsizecod " << shorter;
  }
}

TEST_F(Ac3FrameTest, FindsTheNextSyncWordAfterGarbage) {
  std::vector<uint8_t> stream = {0x0B, 0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x0B};  // false sync first
  const size_t lead = stream.size();
  stream.insert(stream.end(), frame().begin(), frame().end());
  stream.insert(stream.end(), frame(3).begin(), frame(3).end());
  Ac3SyncResult s = Ac3FindSync(stream.data(), stream.size());
  ASSERT_TRUE(s.found);
  EXPECT_EQ(s.offset, lead);
  EXPECT_EQ(s.length, frame().size());
  EXPECT_EQ(SplitFrames(stream).size(), 2u);
  // Half a frame: not found yet, but the sync position is kept.
  s = Ac3FindSync(stream.data() + lead, frame().size() / 2);
  EXPECT_FALSE(s.found);
  EXPECT_EQ(s.offset, 0u);
}

TEST(Ac3Crc, SpanEndingWithItsCrcLeavesZero) {
  const uint8_t data[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
  const uint8_t padded[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0, 0};
  const uint16_t crc = Ac3Crc(0, padded, sizeof padded);
  uint8_t all[7];
  std::memcpy(all, data, 5);
  all[5] = static_cast<uint8_t>(crc >> 8);
  all[6] = static_cast<uint8_t>(crc);
  EXPECT_EQ(Ac3Crc(0, all, 7), 0);
}

}  // namespace

namespace {

using namespace vantra::ac3;
using namespace ac3test;

class Ac3CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto frames = Encode("stereo", 48000, 192, "", 0.1);
    if (frames.empty()) GTEST_SKIP() << "ffmpeg not available";
    frame_ = frames[1];
    ClearDither(frame_);
    words_.resize(frame_.size() / 2);
    Ac3SwapBytes(frame_.data(), words_.data(), frame_.size());
  }
  Frame frame_;
  std::vector<uint16_t> words_;
};

TEST_F(Ac3CommandTest, HeaderAndCrcCommands) {
  Ac3Decoder d;
  Ac3HeaderRequest h;
  h.frame = words_.data();
  h.byteCount = static_cast<uint32_t>(frame_.size());
  Ac3CommandResult r = d.Command(kAc3CmdParseHeader, &h);
  EXPECT_EQ(r.low, 1538u);
  ASSERT_NE(r.info, nullptr);
  EXPECT_EQ(r.info->words[0], 10);
  EXPECT_EQ(r.info->frame_words(), 384u);  // 192 kbit/s at 48 kHz
  EXPECT_EQ(r.info->crc1_words(), (384u >> 3) + (384u >> 1) - 1);
  EXPECT_EQ(r.info->acmod(), 2u);

  Ac3CrcRequest c;
  c.first = words_.data() + 1;
  c.wordCount = static_cast<uint16_t>(r.info->crc1_words());
  c.byteCount = static_cast<uint32_t>(frame_.size() - 2);
  EXPECT_EQ(d.Command(kAc3CmdCrc, &c).status(), 0u);
  c.first = words_.data() + 1 + c.wordCount;
  c.wordCount = static_cast<uint16_t>(384 - r.info->crc1_words() - 1);
  EXPECT_EQ(d.Command(kAc3CmdCrc, &c).status(), 0u);
  c.wordCount = 2000;  // past the bytes given: refused, never read
  EXPECT_NE(d.Command(kAc3CmdCrc, &c).status(), 0u);

  words_[0] = 0x0B78;
  EXPECT_EQ(d.Command(kAc3CmdParseHeader, &h).status(), 1u);
  EXPECT_EQ(d.Command(77, nullptr).low, 0xFFFFFFFFu);
  EXPECT_EQ(d.Command(kAc3CmdReset, nullptr).low, 0x0602u);
}

// Block decoding through the command entry: concealment states and a caller's matrix.
TEST_F(Ac3CommandTest, ConcealmentAndCallerMatrix) {
  Ac3Decoder d;
  double out[256 * 6] = {};
  double* channels[6] = {out + 0, out + 2, out + 1, out + 5, out + 3, out + 4};
  uint16_t strides[6] = {6, 6, 6, 6, 6, 6};
  Ac3BlockRequest b;
  b.frame = words_.data();
  b.byteCount = static_cast<uint32_t>(frame_.size());
  b.channels = channels;
  b.strides = strides;
  b.outputWord = 2;  // 2/0, LFE off, custom compression
  b.cut = b.boost = 0;
  auto block = [&](int n, int16_t arg) {
    b.block = static_cast<uint16_t>(n);
    return static_cast<int>(d.Command(kAc3CmdDecodeBlock | (static_cast<uint32_t>(static_cast<uint16_t>(arg)) << 16), &b)
                                .status());
  };
  auto peak = [&] {
    double m = 0;
    for (double v : out) m = std::max(m, std::fabs(v));
    return m;
  };
  EXPECT_EQ(block(0, 0), kAc3Decode);
  EXPECT_EQ(block(1, 0), kAc3Decode);
  const double normal = peak();
  EXPECT_GT(normal, 0.0);
  EXPECT_EQ(block(2, 1), kAc3Repeat);  // damaged: the previous block again
  EXPECT_EQ(block(3, 0), kAc3Repeat);  // the state holds for the rest of the frame
  EXPECT_EQ(block(0, -1), kAc3Mute);
  EXPECT_EQ(block(1, 0), kAc3Mute);  // tail played out: silence
  EXPECT_EQ(peak(), 0.0);

  // With a limit, repeats turn into muting once the counter reaches it.
  b.concealLimit = 1;
  EXPECT_EQ(block(0, 1), kAc3Repeat);
  EXPECT_EQ(block(1, 0), kAc3Mute);
  b.concealLimit = 0;

  // A caller's matrix replaces the built one: half of the left channel in both outputs.
  double m[6][6] = {};
  m[kAc3L][kAc3L] = 0.5;
  m[kAc3R][kAc3L] = 0.5;
  b.matrix = m;
  for (int n = 0; n < 6; ++n) EXPECT_EQ(block(n, 0), kAc3Decode);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(out[i * 6], out[i * 6 + 1]);
}

TEST_F(Ac3CommandTest, NewOutputConfigurationStartsWithoutTheOldTail) {
  Ac3Decoder a, fresh;
  const int32_t seven = 7, two = 2, routing[6] = {0, 2, 1, 5, 3, 4};
  for (Ac3Decoder* d : {&a, &fresh}) d->SetParam(kAc3ParamRouting, routing);
  std::vector<int16_t> pa(kAc3PcmBufferBytes / 2), pb(kAc3PcmBufferBytes / 2);
  size_t produced = 0;
  a.SetParam(kAc3ParamOutputConfig, &seven);
  ASSERT_EQ(a.DecodeFrameBytes(frame_.data(), frame_.size(), pa.data(), kAc3PcmBufferBytes, &produced), kAc3Ok);
  a.SetParam(kAc3ParamOutputConfig, &two);
  fresh.SetParam(kAc3ParamOutputConfig, &two);
  ASSERT_EQ(a.DecodeFrameBytes(frame_.data(), frame_.size(), pa.data(), kAc3PcmBufferBytes, &produced), kAc3Ok);
  ASSERT_EQ(fresh.DecodeFrameBytes(frame_.data(), frame_.size(), pb.data(), kAc3PcmBufferBytes, &produced), kAc3Ok);
  EXPECT_EQ(pa, pb);
}

TEST_F(Ac3CommandTest, ModuleFunctionsShareOneDecoder) {
  const int32_t cfg = 2, routing[6] = {0, 2, 1, 5, 3, 4};
  ASSERT_EQ(Ac3SetParam(kAc3ParamOutputConfig, &cfg), 0);
  ASSERT_EQ(Ac3SetParam(kAc3ParamRouting, routing), 0);
  int32_t back = 0;
  ASSERT_EQ(Ac3GetParam(kAc3ParamOutputConfig, &back), 0);
  EXPECT_EQ(back, 2);
  EXPECT_EQ(Ac3Reset(), 0);
  std::vector<int16_t> pcm(kAc3PcmBufferBytes / 2);
  size_t produced = 0;
  EXPECT_EQ(Ac3DecodeFrame(words_.data(), frame_.size(), pcm.data(), kAc3PcmBufferBytes, &produced), kAc3Ok);
  EXPECT_EQ(Ac3Close(), 0);
}

}  // namespace

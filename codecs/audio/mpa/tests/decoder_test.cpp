// Header parse, layer choice, parameters and bad input of the layer I/II decoder. No
// outside tools: every stream comes from the test-side writers.
#include <gtest/gtest.h>

#include <thread>

#include <algorithm>
#include <cstring>

#include "references.h"
#include "state.h"
#include "stream_writer.h"
#include "vantra/mpa/mpeg_audio_decoder.h"

namespace vantra::mpa {
namespace {

using testkit::frame_offsets;

// Packs the fields by shift alone, without a range check, so too large a value would spill into
// the field above it. Bit 16 is set, which means that no CRC follows. layer_bits is the raw code:
// 3 is layer I, 2 layer II, 1 layer III.
uint32_t word(int id, int layer_bits, int br, int sf, int pad, int mode, int ext) {
  return 0xFFF00000u | (static_cast<uint32_t>(id) << 19) | (static_cast<uint32_t>(layer_bits) << 17) | (1u << 16) |
         (static_cast<uint32_t>(br) << 12) | (static_cast<uint32_t>(sf) << 10) | (static_cast<uint32_t>(pad) << 9) |
         (static_cast<uint32_t>(mode) << 6) | (static_cast<uint32_t>(ext) << 4);
}

TEST(Header, RefusedWords) {
  FrameHeader h;
  // word() sets all twelve top bits, so bit 20 is cleared by hand; with id 0 that leaves the
  // MPEG-2.5 pattern.
  EXPECT_FALSE(parse_header(word(0, 2, 8, 0, 0, 0, 0) & ~(1u << 20), &h));  // MPEG-2.5
  EXPECT_FALSE(parse_header(word(1, 0, 8, 0, 0, 0, 0), &h));                 // layer bits 00
  EXPECT_FALSE(parse_header(word(1, 2, 15, 0, 0, 0, 0), &h));                // bitrate 15
  EXPECT_FALSE(parse_header(word(1, 2, 8, 3, 0, 0, 0), &h));                 // rate 3
  EXPECT_FALSE(parse_header(word(1, 2, 0, 0, 0, 0, 0), &h));                 // free format
  // Layer III is accepted but gets no length: frame_bytes is 0, so it cannot be used to step to
  // the next frame.
  EXPECT_TRUE(parse_header(word(1, 1, 9, 0, 0, 0, 0), &h));                  // layer III
  EXPECT_EQ(h.layer, 3);
  EXPECT_EQ(h.frame_bytes, 0);
}

struct TableCase {
  int id, layer_bits, br, sf, pad, mode, ext;
  int alloc_table, sblimit, jsbound, frame_bytes;
};

TEST(Header, TablesLimitsAndLengths) {
  const TableCase cases[] = {
      {1, 2, 10, 0, 0, 0, 0, 1, 30, 30, 626},   // 44.1 kHz stereo 192: table 1
      {1, 2, 10, 0, 1, 0, 0, 1, 30, 30, 627},   // with padding
      {1, 2, 10, 1, 1, 0, 0, 0, 27, 27, 577},   // 48 kHz: padding honoured too
      {1, 2, 7, 1, 0, 0, 0, 0, 27, 27, 336},    // 48 kHz stereo 112 (56 per channel): table 0
      {1, 2, 6, 1, 0, 0, 0, 2, 8, 8, 288},      // 48 kHz stereo 96 (48 per channel): table 2
      {1, 2, 2, 2, 0, 3, 0, 3, 12, 12, 216},    // 32 kHz mono 48: table 3
      {1, 2, 4, 0, 0, 1, 3, 2, 8, 8, 208},      // joint, bound 16 clamped to 8 subbands
      {1, 2, 10, 0, 0, 1, 2, 1, 30, 12, 626},   // joint, mode extension 2: bound 12
      {0, 2, 8, 1, 0, 0, 0, 4, 30, 30, 384},    // 24 kHz LSF: table 4
      {1, 3, 14, 0, 0, 0, 0, 0, 32, 32, 484},   // layer I 448 at 44.1 kHz: 121 slots
      {1, 3, 12, 0, 1, 0, 0, 0, 32, 32, 420},   // layer I 384 at 44.1 with padding
      {1, 3, 12, 1, 1, 1, 0, 0, 32, 4, 388},    // layer I 48 kHz padded, joint bound 4
  };
  for (const TableCase& c : cases) {
    FrameHeader h;
    ASSERT_TRUE(parse_header(word(c.id, c.layer_bits, c.br, c.sf, c.pad, c.mode, c.ext), &h));
    if (c.layer_bits == 2) {
      EXPECT_EQ(h.alloc_table, c.alloc_table) << c.br << " " << c.sf;
      EXPECT_EQ(h.sblimit, c.sblimit);
    }
    EXPECT_EQ(h.jsbound, c.jsbound);
    EXPECT_EQ(h.frame_bytes, c.frame_bytes);
  }
}

struct Decoded {
  int32_t result;
  int32_t frames;
  int32_t channels;
  std::vector<int16_t> pcm;
};

// The buffer goes in filled with 0x5555, so a zero found afterwards was written by Decode. Frames
// and channels are asked for after the call because they describe the last one.
Decoded decode(CMpegAudioDecoder& dec, const uint8_t* p, size_t n) {
  Decoded d;
  d.pcm.assign(kPcmBufferBytes / 2, 0x5555);
  d.result = dec.Decode(p, n, d.pcm.data());
  d.frames = dec.GetLastSampleFrames();
  d.channels = dec.GetLastChannels();
  return d;
}

// Looks only at the samples the decoder reported. With zero frames the range is empty and the
// answer is true, so a muted frame is told from no output by checking the frame count as well.
bool silent(const Decoded& d) {
  return std::all_of(d.pcm.begin(), d.pcm.begin() + d.frames * d.channels, [](int16_t v) { return v == 0; });
}

class Decoder : public ::testing::Test {
 protected:
  void SetUp() override {
    int32_t mode = 2, lfe = 0;
    dec.SetParam(kParamOutputMode, &mode);
    dec.SetParam(kParamLfeOut, &lfe);
    dec.SetParam(kParamSynthReset, nullptr);
  }
  CMpegAudioDecoder dec;
};

TEST_F(Decoder, NewLayerTakesOverAfterTheHoldAndIsMutedMeanwhile) {
  auto l2 = testkit::write_layer2_simple(false, false, 2, 1);
  testkit::Layer1Options o;
  o.frames = 5;
  auto l1 = testkit::write_layer1(o);
  auto l1_offs = frame_offsets(l1);
  ASSERT_EQ(decode(dec, l2.data(), 576).result, kDecodeOk);
  for (int i = 0; i < 3; ++i) {
    Decoded d = decode(dec, l1.data() + l1_offs[static_cast<size_t>(i)], l1.size() - l1_offs[static_cast<size_t>(i)]);
    EXPECT_EQ(d.result, kDecodeOk);
    EXPECT_EQ(d.frames, 384);
    EXPECT_TRUE(silent(d)) << i;
  }
  Decoded d = decode(dec, l1.data() + l1_offs[3], l1.size() - l1_offs[3]);
  EXPECT_EQ(d.frames, 384);
  EXPECT_FALSE(silent(d));
  // Alternating layers never switch: the other layer's frames stay muted.
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(silent(decode(dec, l2.data(), 576))) << i;
    EXPECT_FALSE(silent(decode(dec, l1.data(), l1.size()))) << i;
  }
}

TEST_F(Decoder, TwoDecodersKeepTheirOwnState) {
  // Interleaving two decoders on different streams gives what each gives alone: no state
  // (synthesis history, current layer, parameters) is shared between them.
  testkit::Layer1Options o;
  o.frames = 6;
  auto l1 = testkit::write_layer1(o);
  auto l1_offs = frame_offsets(l1);
  auto l2 = testkit::write_layer2_simple(false, false, 6, 9);
  auto run = [&](CMpegAudioDecoder& d, const std::vector<uint8_t>& s, const std::vector<size_t>& offs, size_t i) {
    return decode(d, s.data() + offs[i], s.size() - offs[i]).pcm;
  };
  auto l2_offs = frame_offsets(l2);
  ASSERT_GE(l1_offs.size(), 6u);
  ASSERT_GE(l2_offs.size(), 6u);
  CMpegAudioDecoder a1, b1, a2, b2;
  std::vector<std::vector<int16_t>> alone, mixed;
  for (size_t i = 0; i < 6; ++i) alone.push_back(run(a1, l1, l1_offs, i));
  for (size_t i = 0; i < 6; ++i) alone.push_back(run(b1, l2, l2_offs, i));
  for (size_t i = 0; i < 6; ++i) {
    mixed.push_back(run(a2, l1, l1_offs, i));
    mixed.push_back(run(b2, l2, l2_offs, i));
  }
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(mixed[2 * i], alone[i]) << i;
    EXPECT_EQ(mixed[2 * i + 1], alone[6 + i]) << i;
  }
}

TEST(DecoderThreads, DecodersOnTwoThreadsMatchTheirSingleThreadedOutput) {
  auto stream = testkit::write_layer2_simple(false, false, 8, 21);
  auto offs = frame_offsets(stream);
  auto decodeAll = [&] {
    CMpegAudioDecoder d;  // first construction may race with the other thread's
    std::vector<int16_t> out;
    for (size_t o : offs) {
      auto r = decode(d, stream.data() + o, stream.size() - o);
      out.insert(out.end(), r.pcm.begin(), r.pcm.begin() + r.frames * r.channels);
    }
    return out;
  };
  // The threads share only stream and offs, which they just read, and each fills its own vector.
  // Both run before the single-threaded decodeAll, because a decoder built earlier in this test
  // would take away the race on first construction.
  std::vector<int16_t> a, b;
  std::thread t1([&] { a = decodeAll(); });
  std::thread t2([&] { b = decodeAll(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, decodeAll());
  EXPECT_EQ(b, a);
}

TEST_F(Decoder, CrcMismatchIsSilentWithItsOwnResult) {
  auto s = testkit::write_layer2_simple(false, true, 2, 3);
  EXPECT_EQ(decode(dec, s.data(), 576).result, kDecodeOk);
  s[4] ^= 0x40;  // the CRC word of the first frame
  Decoded bad = decode(dec, s.data(), 576);
  EXPECT_EQ(bad.result, kDecodeCrcError);
  EXPECT_EQ(dec.GetLastResult(), kDecodeCrcError);
  EXPECT_TRUE(silent(bad));
  // The error belongs to one frame: the next one is heard at once, without the muted stretch that
  // follows a change of layer.
  Decoded next = decode(dec, s.data() + 576, 576);
  EXPECT_EQ(next.result, kDecodeOk);
  EXPECT_FALSE(silent(next));
}

TEST_F(Decoder, Parameters) {
  int32_t v = 10;
  EXPECT_EQ(dec.SetParam(kParamOutputMode, &v), kParamUnsupported);
  v = -1;
  EXPECT_EQ(dec.SetParam(kParamOutputMode, &v), kParamUnsupported);
  EXPECT_EQ(dec.SetParam(kParamOutputMode, nullptr), kParamUnsupported);
  int32_t bad_map[6] = {0, 1, 2, 3, 4, 6};
  EXPECT_EQ(dec.SetParam(kParamChannelMap, bad_map), kParamUnsupported);
  for (int32_t code : {10, 12, 13, 7}) EXPECT_EQ(dec.GetParam(code, &v), kParamUnsupported) << code;
  // The channel configuration can be read, as below, but not set.
  EXPECT_EQ(dec.SetParam(kParamChannelConfig, &v), kParamUnsupported);

  auto stereo = testkit::write_layer2_simple(false, false, 1, 4);
  auto mono = testkit::write_layer2_simple(true, false, 1, 4);
  decode(dec, stereo.data(), stereo.size());
  ASSERT_EQ(dec.GetParam(kParamChannelConfig, &v), kParamOk);
  EXPECT_EQ(v, 2);
  dec.SetParam(kParamSynthReset, nullptr);
  Decoded m = decode(dec, mono.data(), mono.size());
  dec.GetParam(kParamChannelConfig, &v);
  EXPECT_EQ(v, 1);
  // A single channel comes out identically in both stereo slots.
  for (int i = 0; i < 1152; ++i) ASSERT_EQ(m.pcm[static_cast<size_t>(2 * i)], m.pcm[static_cast<size_t>(2 * i + 1)]);
  // A muted frame would also have two equal slots, so the equality above proves something only
  // together with this check.
  EXPECT_FALSE(silent(m));

  v = 7;
  dec.SetParam(kParamOutputMode, &v);
  v = 1;
  dec.SetParam(kParamLfeOut, &v);
  // The layout follows the parameters and not the stream: a stereo frame still comes out in the
  // six slots of mode 7 with LFE.
  EXPECT_EQ(decode(dec, stereo.data(), stereo.size()).channels, 6);
  dec.GetParam(kParamOutputMode, &v);
  EXPECT_EQ(v, 7);
}

TEST_F(Decoder, StereoToOneSlotIsMixedInLayersOneAndTwo) {
  int32_t mode = 1;
  dec.SetParam(kParamOutputMode, &mode);
  testkit::Layer1Options o;
  o.frames = 2;
  auto l1 = testkit::write_layer1(o);
  Decoded d = decode(dec, l1.data(), l1.size());
  EXPECT_EQ(d.frames, 384);
  EXPECT_EQ(d.channels, 1);
  EXPECT_FALSE(silent(d));
  // Nothing is written beyond the 384 one-slot sample frames.
  EXPECT_TRUE(std::all_of(d.pcm.begin() + 384, d.pcm.end(), [](int16_t s) { return s == 0; }));

  auto l2 = testkit::write_layer2_simple(false, false, 4, 5);
  Decoded d2;
  for (int i = 0; i < 4; ++i) d2 = decode(dec, l2.data() + 576 * i, 576);
  EXPECT_EQ(d2.channels, 1);
  EXPECT_FALSE(silent(d2));
}

TEST_F(Decoder, BadAndShortInput) {
  std::vector<int16_t> pcm(kPcmBufferBytes / 2);
  const uint8_t junk[8] = {0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0};
  EXPECT_EQ(dec.Decode(junk, sizeof junk, pcm.data()), kDecodeFailed);
  EXPECT_EQ(dec.Decode(nullptr, 100, pcm.data()), kDecodeFailed);
  EXPECT_EQ(dec.Decode(junk, 3, pcm.data()), kDecodeFailed);
  // Valid sync and layer, but bitrate index 0. The length is not why it is refused, since four
  // bytes of a normal frame are accepted below.
  const uint8_t free_format[4] = {0xFF, 0xFD, 0x04, 0x00};
  EXPECT_EQ(dec.Decode(free_format, 4, pcm.data()), kDecodeFailed);

  // A frame cut short is read up to what the caller holds and no further (checked under
  // the address sanitizer: the copy ends exactly where the bytes end).
  auto s = testkit::write_layer2_simple(false, false, 1, 6);
  for (size_t n : {4u, 5u, 40u, 300u, 575u}) {
    std::vector<uint8_t> cut(s.begin(), s.begin() + static_cast<long>(n));
    EXPECT_EQ(dec.Decode(cut.data(), cut.size(), pcm.data()), kDecodeOk) << n;
  }
  testkit::Layer1Options o;
  o.frames = 1;
  auto l1 = testkit::write_layer1(o);
  for (size_t n : {size_t{4}, size_t{100}, l1.size() - 1}) {
    std::vector<uint8_t> cut(l1.begin(), l1.begin() + static_cast<long>(n));
    for (int i = 0; i < 4; ++i) dec.Decode(cut.data(), cut.size(), pcm.data());
  }
}

TEST_F(Decoder, ExtensionIsReadWithoutTouchingTheCallersBytes) {
  int32_t mode = 7, lfe = 1;
  dec.SetParam(kParamOutputMode, &mode);
  dec.SetParam(kParamLfeOut, &lfe);
  testkit::McOptions o;
  auto s = testkit::write_multichannel(o, 2, 9);
  const std::vector<uint8_t> before = s.mc;
  auto offs = frame_offsets(s.mc);
  // Two offsets for two frames show that frame_offsets passes over the extension frames, so
  // offs[1] is where the first frame ends together with its extension.
  ASSERT_EQ(offs.size(), 2u);
  EXPECT_EQ(decode(dec, s.mc.data(), offs[1]).result, kDecodeOk);
  int32_t config = 0;
  dec.GetParam(kParamChannelConfig, &config);
  EXPECT_EQ(config, 7);
  EXPECT_EQ(s.mc, before);
  // The extension frame cut short: only the base is decoded.
  for (size_t n = offs[1] - 1; n > offs[1] - 40; n -= 7) {
    std::vector<uint8_t> cut(s.mc.begin(), s.mc.begin() + static_cast<long>(n));
    EXPECT_EQ(decode(dec, cut.data(), cut.size()).result, kDecodeOk);
    dec.GetParam(kParamChannelConfig, &config);
    // The loop tries six lengths: 1, 8, 15, 22, 29 and 36 bytes short. The full frame left the
    // configuration at 7, so the first 2 shows that a cut frame sets it anew.
    EXPECT_EQ(config, 2) << n;
  }
}

}  // namespace
}  // namespace vantra::mpa

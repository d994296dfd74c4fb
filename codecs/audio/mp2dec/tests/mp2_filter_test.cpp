// The MP2 filter in a graph: PCM as the core decodes it, stamped on the stream's timeline,
// reporting its own class identifier.
#include <gtest/gtest.h>

#include <random>

#include "audio_graphkit.h"
#include "mp2dec/mp2_filter.h"
#include "vantra/mpa/mp2_decoder.h"

using namespace audiotest;
using mp2dec::Mp2Filter;

namespace {

TEST(Mp2Filter, DecodesThroughAGraph) {
  auto s = Mp2Stream(2, 48000, 256, 0.5);
  auto frames = CutFrames(FrameKind::kMpeg, s);
  auto f = AsFilter(Mp2Filter::Create(nullptr, nullptr));
  CLSID id{};
  f->GetClassID(&id);
  EXPECT_EQ(id, CLSID_VelmoMp2Decoder);
  std::mt19937 rng(12);
  // Frames of 256 kbit/s at 48 kHz take 768 bytes, so with cuts of at most 300 bytes each frame
  // spans several samples. The base of 777 shows that the times come from the input.
  auto r = RunThrough(f.get(), AudioInputType(MEDIATYPE_Audio, MEDIASUBTYPE_MPEG2_AUDIO, 2, 48000, WAVE_FORMAT_MPEG), s,
                      RandomCuts(s, frames, rng, 300, 777));
  ASSERT_EQ(r.connect, S_OK);
  // Room for four frames: 4 * 1152 sample frames * 4 bytes. Each delivered sample still holds one
  // frame, 4608 bytes.
  EXPECT_EQ(r.out_type.lSampleSize, 18432u);
  ASSERT_EQ(r.samples.size(), frames.size());  // the last one at the end of the stream
  std::vector<uint8_t> ref;
  auto* dec = vantra::mpa::mp2_create();
  vantra::mpa::Mp2Scope scope(dec);
  for (size_t i = 0; i < frames.size(); ++i) {
    auto d = vantra::mpa::mp2_decode_frame(s.data() + frames[i].offset, frames[i].h.length);
    auto* b = reinterpret_cast<const uint8_t*>(d.pcm);
    ref.insert(ref.end(), b, b + d.bytes);
  }
  vantra::mpa::mp2_destroy(dec);
  EXPECT_TRUE(r.bytes == ref);
  for (size_t i = 0; i < r.samples.size(); ++i) {
    // At 48000 Hz a frame lasts exactly 240000 units of 100 ns, so no rounding is allowed for:
    // frame 1 runs from 240777 to 480777.
    ASSERT_EQ(r.samples[i].start, 777 + TimeAt(i * 1152, 48000));
    ASSERT_EQ(r.samples[i].stop, 777 + TimeAt((i + 1) * 1152, 48000));
  }
}

TEST(Mp2Filter, InputTypesAndOnlySixteenBitOutput) {
  auto f = AsFilter(Mp2Filter::Create(nullptr, nullptr));
  auto* m = dynamic_cast<Mp2Filter*>(f.get());
  auto good = AudioInputType(MEDIATYPE_Audio, MEDIASUBTYPE_MPEG2_AUDIO, 2, 48000, WAVE_FORMAT_MPEG);
  EXPECT_EQ(m->CheckInputType(&good), S_OK);
  auto payload = AudioInputType(MEDIATYPE_Audio, MEDIASUBTYPE_MPEG1Payload, 2, 48000, WAVE_FORMAT_MPEG);
  auto mp3 = AudioInputType(MEDIATYPE_Audio, MEDIASUBTYPE_MPEG2_AUDIO, 2, 48000, WAVE_FORMAT_MPEGLAYER3);
  auto shortened = good;
  // Eight bytes cannot hold a WAVEFORMATEX, so reading the format must fail. Each bad type departs
  // from the good one in a single point: subtype, format tag or block length.
  shortened.AllocFormatBuffer(8);
  for (auto* t : {&payload, &mp3, &shortened}) EXPECT_EQ(m->CheckInputType(t), E_INVALIDARG);
}

}  // namespace

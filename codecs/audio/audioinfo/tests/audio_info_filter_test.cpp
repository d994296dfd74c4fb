// The audio information filter in a graph: frames through unchanged with their times, and
// the stream information it keeps.
#include <gtest/gtest.h>

#include <random>

#include "audio_graphkit.h"
#include "audioinfo/audio_info_filter.h"
#include "vantra/testing.h"

using namespace audiotest;
using audioinfo::AudioInfoFilter;

namespace {

// Runs one AC-3 and one MPEG layer II stream through the filter in randomly sized pieces, so
// frames straddle input samples and have to be put together again before they come out one per
// sample.
TEST(AudioInfoFilter, PassesFramesWithTheirTimes) {
  vantra::testing::TempHome home;
  struct Case {
    const GUID* sub;
    FrameKind kind;
    std::vector<uint8_t> s;
  } cases[] = {{&MEDIASUBTYPE_DOLBY_AC3, FrameKind::kAc3, Ac3Stream(6, 48000, 384, 0.3)},
               {&MEDIASUBTYPE_MPEG1AudioPayload, FrameKind::kMpeg, Mp2Stream(2, 44100, 192, 0.3)}};
  for (auto& c : cases) {
    auto frames = CutFrames(c.kind, c.s);
    // The fixed seed repeats the same cuts on each run, which makes a failure reproducible.
    std::mt19937 rng(6);
    auto f = AsFilter(AudioInfoFilter::Create(nullptr, nullptr));
    // The raw pointer reaches methods outside IBaseFilter and holds no reference; it is valid only
    // while f lives.
    auto* info = dynamic_cast<AudioInfoFilter*>(f.get());
    int rate = frames[0].h.rate;
    auto r = RunThrough(f.get(), AudioInputType(MEDIATYPE_Audio, *c.sub, 2, rate), c.s,
                        RandomCuts(c.s, frames, rng, 1500, 5000));
    ASSERT_EQ(r.connect, S_OK);
    EXPECT_EQ(r.out_type.subtype, c.kind == FrameKind::kAc3 ? MEDIASUBTYPE_DOLBY_AC3 : MEDIASUBTYPE_MPEG1AudioPayload);
    // This has to stop the test on a mismatch, because the loop below indexes both lists with the
    // same i.
    ASSERT_EQ(r.samples.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      ASSERT_EQ(r.samples[i].bytes.size(), frames[i].h.length);
      ASSERT_EQ(0, memcmp(r.samples[i].bytes.data(), c.s.data() + frames[i].offset, frames[i].h.length));
      // Times count from 5000 in 100 ns units. A 1536-sample AC-3 frame at 48000 Hz lasts 320000
      // units, but 1152 samples at 44100 Hz last 261224.49, so one unit of rounding is allowed.
      ASSERT_LE(std::llabs(r.samples[i].start - (5000 + TimeAt(i * frames[i].h.samples, rate))), 1) << i;
    }
    EXPECT_EQ(info->InputRate(), rate);
    EXPECT_EQ(info->FormatText(), c.kind == FrameKind::kAc3 ? "Dolby AC3" : "MPEG1 Audio");
  }
}

TEST(AudioInfoFilter, AacHasNoOutputTypeAndTheInterfaceHasFourMethods) {
  vantra::testing::TempHome home;
  auto f = AsFilter(AudioInfoFilter::Create(nullptr, nullptr));
  auto* info = dynamic_cast<AudioInfoFilter*>(f.get());
  // A PCM subtype is accepted as input and reported as "AAC", but the filter then has no output
  // type to offer.
  auto other = AudioInputType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, 2, 48000);
  EXPECT_EQ(info->CheckInputType(&other), S_OK);
  EXPECT_EQ(info->FormatText(), "AAC");
  CMediaType mt;
  EXPECT_EQ(info->GetMediaType(0, &mt), E_FAIL);
  auto dec = ComPtr<IBaseFilter>(f).as<IAudioDec>();
  ASSERT_TRUE(dec);
  int32_t v = 0;
  EXPECT_EQ(dec->GetStreamInfo(6, &v), E_NOTIMPL);
  EXPECT_EQ(dec->SetControl(0, &v), E_NOTIMPL);
  // Mode 6 is kModeFourSpeakers, for which no output type exists.
  EXPECT_EQ(dec->SetAudioOutMode(6), E_INVALIDARG);
  // It offers the decoder page that works through IAudioDec.
  auto pages = ComPtr<IBaseFilter>(f).as<ISpecifyPropertyPages>();
  ASSERT_TRUE(pages);
  CAUUID ids{};
  ASSERT_EQ(pages->GetPages(&ids), S_OK);
  ASSERT_EQ(ids.cElems, 1u);
  EXPECT_EQ(ids.pElems[0], guid("DD2FDFE9-C23A-43C5-9172-18399BA52E66"));
  // GetPages hands over an array the caller must free with the COM task allocator.
  CoTaskMemFree(ids.pElems);
  auto shortened = AudioInputType(MEDIATYPE_Audio, MEDIASUBTYPE_DOLBY_AC3, 2, 48000);
  // Four bytes are less than a WAVEFORMATEX, so the type must be refused rather than read past its
  // end.
  shortened.AllocFormatBuffer(4);
  EXPECT_EQ(info->CheckInputType(&shortened), E_INVALIDARG);
  EXPECT_EQ(info->InputRate(), 0);
}

}  // namespace

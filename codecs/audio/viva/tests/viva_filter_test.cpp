// The VIVA and older AC-3 filters in a graph: test push source -> filter -> capture sink.
#include <gtest/gtest.h>

#include <random>

#include "audio_graphkit.h"
#include "registry/reg_key.h"
#include "vantra/audiofilt/pcm_layout.h"
#include "vantra/audiofilt/settings.h"
#include "vantra/testing.h"
#include "viva/viva_filter.h"

using namespace audiotest;
using viva::VivaFilter;

namespace {

ComPtr<IBaseFilter> NewFilter(bool older) {
  return AsFilter(older ? VivaFilter::CreateOlder(nullptr, nullptr) : VivaFilter::CreateViva(nullptr, nullptr));
}

WAVEFORMATEX OutFormat(const CMediaType& mt) {
  WAVEFORMATEX w{};
  if (mt.Format() && mt.FormatLength() >= sizeof w) memcpy(&w, mt.Format(), sizeof w);
  return w;
}

TEST(VivaFilter, DecodesThroughAGraphLikeTheCoreWithStreamTimes) {
  vantra::testing::TempHome home;
  auto s = Ac3Stream(6, 48000, 384, 0.5);
  auto frames = CutFrames(FrameKind::kAc3, s);
  std::mt19937 rng(21);
  auto cuts = RandomCuts(s, frames, rng, 3000, 10'000'000);
  for (int mode : {kModeStereo, kModeSurround}) {
    WriteAudioOutMode(mode);
    auto f = NewFilter(false);
    auto r = RunThrough(f.get(), AudioInputType(MEDIATYPE_Audio, MEDIASUBTYPE_DOLBY_AC3, 6, 48000), s, cuts);
    ASSERT_EQ(r.connect, S_OK);
    auto w = OutFormat(r.out_type);
    EXPECT_EQ(w.nChannels, ModeChannels(mode));
    EXPECT_EQ(w.nSamplesPerSec, 48000u);
    EXPECT_TRUE(r.bytes == VivaAc3Reference(s, mode)) << mode;
    ASSERT_EQ(r.samples.size(), frames.size());
    for (size_t i = 0; i < r.samples.size(); ++i) {
      ASSERT_TRUE(r.samples[i].hasTime);
      ASSERT_EQ(r.samples[i].start, 10'000'000 + TimeAt(i * 1536, 48000)) << i;
      ASSERT_EQ(r.samples[i].stop, 10'000'000 + TimeAt((i + 1) * 1536, 48000)) << i;
    }
  }
}

TEST(VivaFilter, SettingsNeverLeaveTheFilterUnconnectable) {
  vantra::testing::TempHome home;
  vantra::registry::RegKey key(HKEY_CURRENT_USER, kSettingsKey, true);
  key.WriteInteger(kAudioOutModeValue, 6);  // stored by someone else: no output type for it
  auto s = Mp2Stream(2, 48000, 256, 0.2);
  auto f = NewFilter(false);
  auto control = ComPtr<IBaseFilter>(f).as<IHdtvAudioControl>();
  ASSERT_TRUE(control);
  EXPECT_EQ(control->SetAudioOutMode(3), E_INVALIDARG);
  EXPECT_EQ(key.ReadInteger(kAudioOutModeValue), 6);
  std::mt19937 rng(1);
  auto r = RunThrough(f.get(), AudioInputType(MEDIATYPE_Audio, MEDIASUBTYPE_MPEG1Payload, 2, 48000), s,
                      RandomCuts(s, CutFrames(FrameKind::kMpeg, s), rng, 500));
  ASSERT_EQ(r.connect, S_OK);
  EXPECT_EQ(OutFormat(r.out_type).nChannels, 2);
  EXPECT_TRUE(r.bytes == MpegReference(s, kModeStereo));
}

TEST(VivaFilter, InputTypesAndFormatBlocks) {
  vantra::testing::TempHome home;
  auto viva = NewFilter(false), older = NewFilter(true);
  auto* v = dynamic_cast<VivaFilter*>(viva.get());
  auto* o = dynamic_cast<VivaFilter*>(older.get());
  ASSERT_TRUE(v && o);
  auto pes_ac3 = AudioInputType(MEDIATYPE_MPEG2_PES, MEDIASUBTYPE_DOLBY_AC3, 2, 48000);
  EXPECT_EQ(v->CheckInputType(&pes_ac3), E_INVALIDARG);
  EXPECT_EQ(o->CheckInputType(&pes_ac3), S_OK);
  auto mp1 = AudioInputType(MEDIATYPE_Audio, MEDIASUBTYPE_MPEG1Audio, 2, 44100);
  EXPECT_EQ(v->CheckInputType(&mp1), S_OK);
  EXPECT_EQ(v->FormatText(), "MPEG1 Audio");
  EXPECT_EQ(v->InputRate(), 44100);
  auto other = AudioInputType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, 2, 48000);
  EXPECT_EQ(v->CheckInputType(&other), E_INVALIDARG);
  EXPECT_EQ(o->CheckInputType(&other), S_OK);  // the older build takes it as AAC
  EXPECT_EQ(o->FormatText(), "AAC");
  EXPECT_EQ(o->Path().stream_type(), kStreamAac);
  // A format block shorter than WAVEFORMATEX, or none, is refused rather than read past.
  auto shortened = AudioInputType(MEDIATYPE_Audio, MEDIASUBTYPE_DOLBY_AC3, 2, 48000);
  shortened.AllocFormatBuffer(10);
  EXPECT_EQ(v->CheckInputType(&shortened), E_INVALIDARG);
  shortened.ResetFormatBuffer();
  EXPECT_EQ(o->CheckInputType(&shortened), E_INVALIDARG);
  // Interfaces by build.
  EXPECT_TRUE(ComPtr<IBaseFilter>(viva).as<IHdtvAudioControl>());
  EXPECT_FALSE(ComPtr<IBaseFilter>(viva).as<IAudioDec>());
  EXPECT_TRUE(ComPtr<IBaseFilter>(older).as<IAudioDec>());
  CLSID id{};
  viva->GetClassID(&id);
  EXPECT_EQ(id, CLSID_OskaVivaAudioDecoder);
}

TEST(VivaFilter, SpdifOffersFortyEightKilohertzAndCarriesBursts) {
  vantra::testing::TempHome home;
  WriteAudioOutMode(kModeSpdif);
  auto s = Ac3Stream(2, 48000, 192, 0.2);
  auto f = NewFilter(false);
  std::mt19937 rng(2);
  auto r = RunThrough(f.get(), AudioInputType(MEDIATYPE_Audio, MEDIASUBTYPE_DOLBY_AC3, 2, 44100), s,
                      RandomCuts(s, CutFrames(FrameKind::kAc3, s), rng, 1000));
  ASSERT_EQ(r.connect, S_OK);
  auto w = OutFormat(r.out_type);
  EXPECT_EQ(w.wFormatTag, WAVE_FORMAT_DOLBY_AC3_SPDIF);
  EXPECT_EQ(w.nSamplesPerSec, 48000u);
  ASSERT_FALSE(r.samples.empty());
  EXPECT_EQ(r.samples[0].bytes.size(), 6144u);
  EXPECT_EQ(r.samples[0].bytes[0], 0x72);
}

}  // namespace

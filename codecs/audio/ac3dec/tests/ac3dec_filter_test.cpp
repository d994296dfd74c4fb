// The newer audio decoder filter in a graph: a sampling-rate change renegotiates the output
// and decoding goes on; both class entries make the same filter.
#include <gtest/gtest.h>

#include <random>

#include "ac3dec/ac3dec_filter.h"
#include "audio_graphkit.h"
#include "vantra/audiofilt/pcm_layout.h"
#include "vantra/audiofilt/settings.h"
#include "win/sync.h"

using namespace audiotest;
using ac3dec::Ac3DecoderFilter;

namespace {

// Both entries build the same class, so the flag picks only the creation function. Neither call
// passes an outer unknown or a place for an HRESULT.
ComPtr<IBaseFilter> NewFilter(bool mpeg2_entry) {
  return AsFilter(mpeg2_entry ? Ac3DecoderFilter::CreateMpeg2Audio(nullptr, nullptr)
                              : Ac3DecoderFilter::Create(nullptr, nullptr));
}

// Joins a stereo 48 kHz stream and a six-channel 44.1 kHz one, so the rate changes in mid stream
// while the filter is connected.
TEST(Ac3DecoderFilter, RateChangeRenegotiatesAndDecodingGoesOn) {
  auto a = Ac3Stream(2, 48000, 192, 0.3), b = Ac3Stream(6, 44100, 384, 0.3);
  std::vector<uint8_t> s = a;
  s.insert(s.end(), b.begin(), b.end());
  auto frames = CutFrames(FrameKind::kAc3, s);
  // The number of frames in the first stream is also the index, counted from zero, of the first
  // frame of the second one.
  size_t na = CutFrames(FrameKind::kAc3, a).size();
  auto f = NewFilter(true);
  auto dec = ComPtr<IBaseFilter>(f).as<IAudioDec>();
  ASSERT_TRUE(dec);
  // A manual-reset event stays signalled once set, so a signal raised during the run is still
  // there for the wait at the end.
  HANDLE e = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  // The control takes the address of the handle, not the handle itself.
  dec->SetControl(10, &e);
  EXPECT_EQ(dec->SetAudioOutMode(kModeSurround), S_OK);
  // The refused mode must leave surround in force: the reference below is made with kModeSurround.
  EXPECT_EQ(dec->SetAudioOutMode(6), E_INVALIDARG);
  std::mt19937 rng(8);
  auto r = RunThrough(f.get(), AudioInputType(MEDIATYPE_MPEG2_PES, MEDIASUBTYPE_DOLBY_AC3, 2, 48000), s,
                      RandomCuts(s, frames, rng, 2500, 0));
  ASSERT_EQ(r.connect, S_OK);
  ASSERT_EQ(r.samples.size(), frames.size());  // the last one at the end of the stream
  EXPECT_TRUE(r.bytes == NewerAc3Reference(s, kModeSurround, frames.size()));
  for (size_t i = 0; i < r.samples.size(); ++i) {
    // Only the sample where the format changes carries a media type; the first sample of the
    // stream has none.
    ASSERT_EQ(r.samples[i].type.has_value(), i == na) << i;
    ASSERT_TRUE(r.samples[i].hasTime);
  }
  WAVEFORMATEX w{};
  memcpy(&w, r.samples[na].type->Format(), sizeof w);
  EXPECT_EQ(w.nSamplesPerSec, 44100u);
  EXPECT_EQ(w.nChannels, 6);
  // An AC-3 frame holds 1536 samples per channel: about 34.8 ms at 44100 Hz but 32 ms at 48000, so
  // a time step still using the old rate would show here.
  EXPECT_EQ(r.samples[na + 1].start - r.samples[na].start, TimeAt(1536, 44100));
  int32_t rate = 0;
  dec->GetStreamInfo(IAUDIODEC_CHANGE_FSINFO, &rate);
  EXPECT_EQ(rate, 44100);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  CloseHandle(e);
}

TEST(Ac3DecoderFilter, BothClassEntriesAndInputTypes) {
  for (bool mpeg2 : {false, true}) {
    auto f = NewFilter(mpeg2);
    CLSID id{};
    f->GetClassID(&id);
    EXPECT_EQ(id, mpeg2 ? CLSID_Mpeg2AudioDecoder : CLSID_VelmoAc3Decoder);
    auto* filter = dynamic_cast<Ac3DecoderFilter*>(f.get());
    ASSERT_TRUE(filter);
    // An audio subtype with no decoder of its own, here PCM, is accepted and counts as AAC.
    auto other = AudioInputType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, 2, 48000);
    EXPECT_EQ(filter->CheckInputType(&other), S_OK);
    // Starts at a value that is no expected format, so a call that writes nothing cannot pass.
    int32_t format = -1;
    ComPtr<IBaseFilter>(f).as<IAudioDec>()->GetAudioFormat(&format);
    EXPECT_EQ(format, kStreamAac);
    // Layer I/II typed by its wave format tag (as an AVI carries it) is MPEG audio, not AAC.
    auto tagged = AudioInputType(MEDIATYPE_Audio, MEDIASUBTYPE_MPEG1AudioPayload, 2, 48000);
    EXPECT_EQ(filter->CheckInputType(&tagged), S_OK);
    ComPtr<IBaseFilter>(f).as<IAudioDec>()->GetAudioFormat(&format);
    EXPECT_EQ(format, kStreamMpeg1);
    // The AC-3 subtype alone is not enough; the major type must fit too.
    auto video = AudioInputType(MEDIATYPE_Video, MEDIASUBTYPE_DOLBY_AC3, 2, 48000);
    EXPECT_EQ(filter->CheckInputType(&video), VFW_E_TYPE_NOT_ACCEPTED);
    auto shortened = AudioInputType(MEDIATYPE_Audio, MEDIASUBTYPE_DOLBY_AC3, 2, 48000);
    // Twelve bytes cannot hold the 18-byte WAVEFORMATEX, so the type must be refused although its
    // subtype is known.
    shortened.AllocFormatBuffer(12);
    EXPECT_EQ(filter->CheckInputType(&shortened), VFW_E_TYPE_NOT_ACCEPTED);
  }
}

}  // namespace

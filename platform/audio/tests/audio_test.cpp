// The ALSA device against aplay writing into the same ALSA `file` PCM, the device clock, the
// mixer against amixer on snd-dummy (where loaded), and the null device without a card.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "audio/alsa.h"
#include "dshow/graph.h"
#include "dshow/offscreen_renderers.h"
#include "dshow/testfilters.h"
#include "win/clock.h"
#include "vantra/testing.h"
#include "win/seams.h"

namespace audio {
namespace {

using vantra::testing::read_file;
using vantra::testing::shell_quote;
using vantra::testing::write_file;

constexpr REFERENCE_TIME kMs = 10'000;

TEST(PlayClock, FollowsFramesAndBridgesUnderrunsWithoutAJump) {
  PlayClock c;
  c.SetRate(48000, 0, 0);
  EXPECT_EQ(c.Now(0, 0, 5 * kMs), 0);  // halted: stands
  c.Start(0, 0);
  EXPECT_EQ(c.Now(4800, 9600, 1 * kMs), 100 * kMs);  // frames, not the time source
  EXPECT_EQ(c.Now(9600, 19200, 2 * kMs), 200 * kMs);
  // Starved: every written frame played; time goes on with the source from there.
  EXPECT_EQ(c.Now(19200, 19200, 10 * kMs), 400 * kMs);
  EXPECT_EQ(c.Now(19200, 19200, 60 * kMs), 450 * kMs);
  // Frames again: no jump back to 400 ms, no jump ahead; frames count from here.
  EXPECT_EQ(c.Now(19200, 24000, 60 * kMs), 450 * kMs);
  EXPECT_EQ(c.Now(21600, 24000, 61 * kMs), 500 * kMs);
  // A device that reports fewer frames played (a restart) never moves the clock back.
  EXPECT_EQ(c.Now(20000, 24000, 62 * kMs), 500 * kMs);
  c.Halt(21600, 24000, 70 * kMs);
  EXPECT_EQ(c.Now(24000, 24000, 900 * kMs), 500 * kMs);
  c.Start(24000, 900 * kMs);
  EXPECT_EQ(c.Now(28800, 48000, 901 * kMs), 600 * kMs);
  // A rate change keeps the time reached.
  c.SetRate(44100, 28800, 901 * kMs);
  EXPECT_EQ(c.Now(28800 + 4410, 48000, 902 * kMs), 700 * kMs);
}

// A test ALSA configuration: "default" and "iec958" are `file` PCMs over a null slave.
class AlsaFile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vantra::testing::have_program("aplay")) GTEST_SKIP() << "aplay missing (alsa-utils)";
    conf_ours_ = Conf("ours");
    conf_aplay_ = Conf("aplay");
    setenv("ALSA_CONFIG_PATH", conf_ours_.c_str(), 1);
  }
  void TearDown() override { unsetenv("ALSA_CONFIG_PATH"); }

  std::string Conf(const std::string& who) {
    const auto path = home_.path() / (who + ".conf");
    std::ostringstream c;
    for (const char* pcm : {"default", "iec958"})
      c << "pcm.!" << pcm << " { type file; slave { pcm { type null } } file \""
        << (home_.path() / (who + "-" + pcm + ".raw")).string() << "\" format \"raw\" }\n";
    const std::string text = c.str();
    write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
    return path.string();
  }
  std::vector<uint8_t> Out(const std::string& who, const std::string& pcm) {
    return read_file(home_.path() / (who + "-" + pcm + ".raw"));
  }

  // A WAV file of 16-bit frames, and its sample bytes.
  std::vector<uint8_t> Wav(const std::string& name, int channels, int rate, int frames, std::vector<uint8_t>* pcm) {
    pcm->clear();
    for (int i = 0; i < frames; ++i)
      for (int ch = 0; ch < channels; ++ch) {
        const int16_t v = static_cast<int16_t>(12000 * std::sin(i * (0.01 + 0.013 * ch)) + ch * 7);
        pcm->push_back(static_cast<uint8_t>(v & 0xFF));
        pcm->push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
      }
    auto le = [](std::vector<uint8_t>& o, uint32_t v, int n) {
      for (int i = 0; i < n; ++i) o.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    std::vector<uint8_t> w = {'R', 'I', 'F', 'F'};
    le(w, static_cast<uint32_t>(36 + pcm->size()), 4);
    for (char ch : std::string("WAVEfmt ")) w.push_back(static_cast<uint8_t>(ch));
    le(w, 16, 4);
    le(w, 1, 2);
    le(w, static_cast<uint32_t>(channels), 2);
    le(w, static_cast<uint32_t>(rate), 4);
    le(w, static_cast<uint32_t>(rate * channels * 2), 4);
    le(w, static_cast<uint32_t>(channels * 2), 2);
    le(w, 16, 2);
    for (char ch : std::string("data")) w.push_back(static_cast<uint8_t>(ch));
    le(w, static_cast<uint32_t>(pcm->size()), 4);
    w.insert(w.end(), pcm->begin(), pcm->end());
    write_file(home_.path() / name, w);
    return w;
  }

  vantra::testing::TempHome home_;
  std::string conf_ours_, conf_aplay_;
};

WAVEFORMATEX Format(WORD tag, int channels, int rate) {
  WAVEFORMATEX w{};
  w.wFormatTag = tag;
  w.nChannels = static_cast<WORD>(channels);
  w.nSamplesPerSec = static_cast<DWORD>(rate);
  w.wBitsPerSample = 16;
  w.nBlockAlign = static_cast<WORD>(channels * 2);
  w.nAvgBytesPerSec = w.nSamplesPerSec * w.nBlockAlign;
  return w;
}

TEST_F(AlsaFile, PlaysWhatAplayWritesForTheSameWav) {
  struct Case {
    WORD tag;
    int channels, rate;
    const char* pcm;
  };
  const Case cases[] = {{WAVE_FORMAT_PCM, 2, 48000, "default"},
                        {WAVE_FORMAT_PCM, 6, 48000, "default"},
                        {WAVE_FORMAT_DOLBY_AC3_SPDIF, 2, 48000, "iec958"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels to " + c.pcm);
    std::vector<uint8_t> pcm;
    Wav("in.wav", c.channels, c.rate, 9000, &pcm);
    {
      auto dev = MakeAlsaDevice();
      dev->SetVolume(-600);  // bursts are never scaled; PCM is, so set it back for PCM
      if (c.tag == WAVE_FORMAT_PCM) dev->SetVolume(0);
      ASSERT_TRUE(dev->SetFormat(Format(c.tag, c.channels, c.rate)));
      dev->Start();
      const size_t chunk = 1000 * c.channels * 2;  // samples as the renderer gets them
      for (size_t at = 0; at < pcm.size(); at += chunk) dev->Play(pcm.data() + at, std::min(chunk, pcm.size() - at));
      EXPECT_EQ(dev->FramesWritten(), 9000u);
      EXPECT_EQ(dev->FramesPlayed(), 9000u);  // the null slave plays at once
    }
    ASSERT_EQ(vantra::testing::run("ALSA_CONFIG_PATH=" + shell_quote(conf_aplay_) + " aplay -q -D " + c.pcm + " " +
                                   shell_quote((home_.path() / "in.wav").string())),
              0);
    const auto ours = Out("ours", c.pcm);
    const auto theirs = Out("aplay", c.pcm);
    EXPECT_EQ(ours, pcm);
    // aplay pads its last period with silence.
    ASSERT_GE(theirs.size(), ours.size());
    EXPECT_TRUE(std::equal(ours.begin(), ours.end(), theirs.begin()));
    EXPECT_TRUE(std::all_of(theirs.begin() + static_cast<ptrdiff_t>(ours.size()), theirs.end(), [](uint8_t b) { return b == 0; }));
  }
}

TEST_F(AlsaFile, VolumeScalesPcmAndSilenceIsSilent) {
  std::vector<uint8_t> pcm;
  Wav("in.wav", 2, 48000, 4800, &pcm);
  auto dev = MakeAlsaDevice();
  ASSERT_TRUE(dev->SetFormat(Format(WAVE_FORMAT_PCM, 2, 48000)));
  dev->Start();
  dev->SetVolume(-600);  // -6 dB
  dev->Play(pcm.data(), pcm.size());
  dev->SetVolume(-10000);
  dev->Play(pcm.data(), pcm.size());
  dev.reset();
  const auto out = Out("ours", "default");
  ASSERT_EQ(out.size(), pcm.size() * 2);
  const double gain = std::pow(10.0, -0.3);
  for (size_t i = 0; i < pcm.size(); i += 2) {
    const int16_t in = static_cast<int16_t>(pcm[i] | (pcm[i + 1] << 8));
    const int16_t half = static_cast<int16_t>(out[i] | (out[i + 1] << 8));
    const int16_t muted = static_cast<int16_t>(out[pcm.size() + i] | (out[pcm.size() + i + 1] << 8));
    ASSERT_NEAR(half, in * gain, 0.51);
    ASSERT_EQ(muted, 0);
  }
}

TEST_F(AlsaFile, RefusesWhatItCannotPlay) {
  auto dev = MakeAlsaDevice("no-such-pcm");
  EXPECT_FALSE(dev->SetFormat(Format(WAVE_FORMAT_PCM, 2, 48000)));
  auto dev2 = MakeAlsaDevice();
  WAVEFORMATEX eight = Format(WAVE_FORMAT_PCM, 2, 48000);
  eight.wBitsPerSample = 8;
  eight.nBlockAlign = 2;
  EXPECT_FALSE(dev2->SetFormat(eight));
}

// A graph's audio renderer plays through ALSA once installed (and a card is present): the
// file PCM receives exactly the stream, and the graph ran on the device's clock.
TEST_F(AlsaFile, RendererPlaysThroughTheInstalledAlsaDevice) {
  win::Seam<bool()>::Scoped card(win::seams::sound_device(), [] { return true; });
  InstallAlsaAudio();
  dshow::SkipAheadTimeSource time;
  dshow::SetTimeSource(&time);
  std::vector<uint8_t> pcm;
  Wav("in.wav", 2, 48000, 48000, &pcm);
  {
    ComPtr<IGraphBuilder> g;
    ASSERT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void()), S_OK);
    dshow::test::PushSource* src = nullptr;
    auto fsrc = dshow::test::PushSource::Create(&src);
    WAVEFORMATEX w = Format(WAVE_FORMAT_PCM, 2, 48000);
    CMediaType mt(&MEDIATYPE_Audio);
    mt.SetSubtype(&MEDIASUBTYPE_PCM);
    mt.SetFormatType(&FORMAT_WaveFormatEx);
    mt.SetFormat(reinterpret_cast<BYTE*>(&w), sizeof w);
    src->SetMediaType(mt);
    src->SetData(pcm);
    src->SetSizes({LONG(4800 * 4)});
    src->SetTimes(0, 1'000'000);
    dshow::NullAudio* audio = nullptr;
    ComPtr<IBaseFilter> ar;
    ASSERT_EQ(dshow::CreateNullAudioRenderer(CLSID_DSoundRender, nullptr, IID_IBaseFilter, ar.put_void(), &audio), S_OK);
    g->AddFilter(fsrc.get(), u"src");
    g->AddFilter(ar.get(), u"Default DirectSound Device");
    ComPtr<IPin> out, in;
    fsrc->FindPin(u"Out", out.put());
    ar->FindPin(u"Audio Input pin (rendered)", in.put());
    ASSERT_EQ(g->ConnectDirect(out.get(), in.get(), nullptr), S_OK);
    auto mc = g.as<IMediaControl>();
    ASSERT_TRUE(SUCCEEDED(mc->Run()));
    LONG code = 0;
    auto ev = g.as<IMediaEventEx>();
    win::RealClock real;  // the graph runs on skipped-ahead time; this only paces the polling
    for (int i = 0; i < 20000 && ev->WaitForCompletion(0, &code) != S_OK; ++i) real.sleep_ms(1);
    EXPECT_EQ(code, EC_COMPLETE);
    EXPECT_EQ(audio->FramesWritten(), 48000u);
    mc->Stop();
  }
  dshow::SetTimeSource(nullptr);
  dshow::SetAudioDeviceFactory(nullptr);
  EXPECT_EQ(Out("ours", "default"), pcm);
}

TEST(NoSoundCard, NullDeviceNoMixerLinesNoSpdif) {
  win::Seam<bool()>::Scoped none(win::seams::sound_device(), [] { return false; });
  EXPECT_TRUE(MixerLines().empty());
  EXPECT_FALSE(CanOpenSpdifWaveOut());
  InstallAlsaAudio();
  // The factory gives nothing, so renderers keep the null device.
  const auto previous = dshow::SetAudioDeviceFactory(nullptr);
  ASSERT_TRUE(previous);
  EXPECT_EQ(previous(), nullptr);
}

TEST_F(AlsaFile, SpdifProbeOpensIec958) {
  win::Seam<bool()>::Scoped card(win::seams::sound_device(), [] { return true; });
  EXPECT_TRUE(CanOpenSpdifWaveOut());
  EXPECT_FALSE(CanOpenSpdifWaveOut("no-such-pcm"));
}

// With the snd-dummy module loaded, amixer reads back the levels we set.
TEST(DummyCard, AmixerReadsBackOurLevels) {
  std::ifstream cards("/proc/asound/cards");
  std::string line, index;
  while (std::getline(cards, line))
    if (line.find("Dummy") != std::string::npos) {
      std::istringstream(line) >> index;
      break;
    }
  if (index.empty() || !vantra::testing::have_program("amixer")) GTEST_SKIP() << "snd-dummy not loaded";
  win::Seam<bool()>::Scoped card(win::seams::sound_device(), [] { return true; });
  const std::string name = "hw:" + index;
  const auto lines = MixerLines(name);
  ASSERT_FALSE(lines.empty());
  const auto master = std::find_if(lines.begin(), lines.end(), [](const MixerLine& l) { return l.name == "Master"; });
  ASSERT_NE(master, lines.end());
  const long mid = (master->min + master->max) / 2;
  ASSERT_TRUE(SetMixerVolume(name, "Master", mid));
  EXPECT_EQ(GetMixerVolume(name, "Master"), mid);
  std::string out;
  ASSERT_EQ(vantra::testing::run("amixer -c " + index + " sget Master", &out), 0);
  EXPECT_NE(out.find("Playback " + std::to_string(mid) + " ["), std::string::npos) << out;
}

}  // namespace
}  // namespace audio

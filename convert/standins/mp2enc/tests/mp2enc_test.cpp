// The MPEG audio encoder stand-ins in a graph: 48 kHz stereo and mono PCM from ffmpeg become
// layer II or MP3 that ffprobe reads at the bit rate of the stored code, lasting as long as the
// PCM, at the PCM's level once ffmpeg has decoded it (the MP3 also decoded by mpg123); other
// PCM is refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "convert_testing.h"
#include "dshow/graph.h"
#include "dshow/guids.h"
#include "dshow/mediatype.h"
#include "dshow/testfilters.h"
#include "mp2enc/mp2enc.h"
#include "registry/reg_key.h"
#include "vantra/testing.h"

namespace vt = vantra::testing;
using dshow::test::CaptureSink;
using dshow::test::Pin;
using dshow::test::PushSource;

namespace {

CMediaType Pcm(WORD channels, DWORD rate, WORD bits = 16) {
  WAVEFORMATEX w{WAVE_FORMAT_PCM, channels, rate, rate * channels * bits / 8, WORD(channels * bits / 8), bits, 0};
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Audio);
  mt.SetSubtype(&MEDIASUBTYPE_PCM);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  mt.SetFormat(reinterpret_cast<const BYTE*>(&w), sizeof w);
  return mt;
}

using Creator = CUnknown* (*)(IUnknown*, HRESULT*);

ComPtr<IBaseFilter> Make(Creator create = CreateDmMp2Encoder) {
  HRESULT hr = S_OK;
  ComPtr<IBaseFilter> f;
  create(nullptr, &hr)->NonDelegatingQueryInterface(IID_IBaseFilter, f.put_void());
  return f;
}

std::string Probe(const std::string& what, const std::filesystem::path& f) {
  return convert_testing::ProbeValues(f, what);
}

// The RMS level in dB that ffmpeg's astats reports for a file.
double Level(const std::string& input) {
  std::string out;
  vt::run("ffmpeg -nostats " + input + " -af astats=measure_overall=RMS_level:measure_perchannel=none -f null - 2>&1",
          &out);
  const size_t at = out.find("RMS level dB:");
  return at == std::string::npos ? 0 : std::atof(out.c_str() + at + 13);
}

}  // namespace

TEST(Mp2Encoder, PcmBecomesLayerTwoAtTheStoredBitRate) {
  if (!vt::have_program("ffmpeg") || !vt::have_program("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
  vt::TempHome home;
  const struct {
    Creator create;
    const char* codec;
    WORD channels;
    int code;
    const char* bitRate;
  } cases[] = {{CreateDmMp2Encoder, "mp2", 2, 0, "128000"},    {CreateDmMp2Encoder, "mp2", 2, 4, "256000"},
               {CreateDmMp2Encoder, "mp2", 1, 9, "192000"},    {CreateVelmoMp3Encoder, "mp3", 2, 1, "160000"},
               {CreateVelmoMp3Encoder, "mp3", 1, 9, "192000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + " " + std::to_string(c.code));
    vantra::registry::RegKey(HKEY_CURRENT_USER, mp2enc::kSettingsKey, true).WriteDword("mp2 bit rate code", DWORD(c.code));
    vt::TempDir dir;
    const auto raw = dir / "in.pcm";
    ASSERT_EQ(vt::run("ffmpeg -v error -y -f lavfi -i sine=f=440:sample_rate=48000:duration=2 -ac " +
                      std::to_string(c.channels) + " -f s16le " + vt::shell_quote(raw.string())),
              0);
    dshow::test::FilterChain ch(Make(c.create), Pcm(c.channels, 48000));
    ch.src->SetData(vt::read_file(raw));
    ch.src->SetSizes({3000});  // not a whole number of frames or of layer II frames
    ASSERT_EQ(ch.Connect(), S_OK);
    LONG code = 0;
    EXPECT_EQ(ch.Run(30'000, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    CaptureSink* sink = ch.sink;
    const auto mp2 = dir / (std::string("out.") + c.codec);
    vt::write_file(mp2, sink->Bytes());
    EXPECT_EQ(Probe("-show_entries stream=codec_name,sample_rate,channels,bit_rate", mp2),
              std::string(c.codec) + ",48000," + std::to_string(c.channels) + "," + c.bitRate);
    // Every sample encoded (the flush included): 2 s within a frame and the encoder's delay.
    const double duration = std::stod(Probe("-show_entries format=duration", mp2));
    EXPECT_NEAR(duration, 2.0, 2 * 1152 / 48000.0);
    if (std::string(c.codec) == "mp3" && vt::have_program("mpg123")) {
      EXPECT_EQ(vt::run("mpg123 -q -s " + vt::shell_quote(mp2.string()) + " >/dev/null 2>&1"), 0);
    }
    const std::string pcm = "-f s16le -ar 48000 -ac " + std::to_string(c.channels) + " -i " + vt::shell_quote(raw.string());
    std::string reference = pcm;
    if (std::string(c.codec) == "mp3") {
      // MP3's delay and padding sit in the stream as silence: the level is ffmpeg's own
      // libmp3lame encoding's at the same bit rate.
      const auto ref = dir / "ref.mp3";
      ASSERT_EQ(vt::run("ffmpeg -v error -y " + pcm + " -c:a libmp3lame -b:a " + c.bitRate + " -write_xing 0 " +
                        vt::shell_quote(ref.string())),
                0);
      reference = "-i " + vt::shell_quote(ref.string());
    }
    EXPECT_NEAR(Level("-i " + vt::shell_quote(mp2.string())), Level(reference), 0.5);
  }
}

TEST(Mp2Encoder, RefusesOtherPcm) {
  CMediaType ac3 = Pcm(2, 48000);
  ac3.SetSubtype(&MEDIASUBTYPE_DOLBY_AC3);
  const struct {
    const char* what;
    CMediaType mt;
    bool accepted;
  } cases[] = {{"48 kHz stereo", Pcm(2, 48000), true}, {"32 kHz mono", Pcm(1, 32000), true},
               {"8-bit", Pcm(2, 48000, 8), false},     {"six channels", Pcm(6, 48000), false},
               {"96 kHz", Pcm(2, 96000), false},        {"AC-3", ac3, false}};
  for (Creator create : {Creator(CreateDmMp2Encoder), Creator(CreateVelmoMp3Encoder)}) {
    auto enc = Make(create);
    auto in = Pin(enc.get(), u"In");
    for (const auto& c : cases) EXPECT_EQ(in->QueryAccept(&c.mt) == S_OK, c.accepted) << c.what;
  }
}

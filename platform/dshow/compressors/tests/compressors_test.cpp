// The compressors: DV frames that ffprobe reads as DV video of the input's size, PCM passed
// on unchanged, the picture sizes DV refuses, and the plug-in listed in its categories.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "com/oleauto.h"
#include "com/persist.h"
#include "dshow/compressors.h"
#include "dshow/graph.h"
#include "dshow/guids.h"
#include "dshow/mediatype.h"
#include "dshow/setup.h"
#include "dshow/testfilters.h"
#include "vantra/testing.h"

namespace vt = vantra::testing;
using dshow::test::CaptureSink;
using dshow::test::Pin;
using dshow::test::PushSource;

namespace {

// A negative height stays in the header as the top-down mark, while the image size uses its
// absolute value: 720 x -576 gives 829,440 bytes.
CMediaType Yuy2Type(LONG w, LONG h) {
  VIDEOINFOHEADER v{};
  v.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  v.bmiHeader.biWidth = w;
  v.bmiHeader.biHeight = h;
  v.bmiHeader.biPlanes = 1;
  v.bmiHeader.biBitCount = 16;
  v.bmiHeader.biCompression = make_fourcc('Y', 'U', 'Y', '2');
  v.bmiHeader.biSizeImage = DWORD(w * (h < 0 ? -h : h) * 2);
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_YUY2);
  mt.SetFormatType(&FORMAT_VideoInfo);
  mt.SetFormat(reinterpret_cast<const BYTE*>(&v), sizeof v);
  return mt;
}

// Builds a filter with no outer object and returns its IBaseFilter. The returned pointer holds the
// reference that keeps the filter alive; it is empty if creation failed.
ComPtr<IBaseFilter> Make(CUnknown* (*make)(IUnknown*, HRESULT*)) {
  HRESULT hr = S_OK;
  ComPtr<IBaseFilter> f;
  CUnknown* obj = make(nullptr, &hr);
  EXPECT_EQ(hr, S_OK);
  if (obj) obj->NonDelegatingQueryInterface(IID_IBaseFilter, f.put_void());
  return f;
}

// The chain's run ends complete.
struct Chain : dshow::test::FilterChain {
  using FilterChain::FilterChain;
  // Checks the event code as well as the result, so a run that ends with an error event does not
  // pass for a complete one. The wait has no time limit.
  void Run() {
    LONG code = 0;
    EXPECT_EQ(FilterChain::Run(dshow::kInfinite, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
  }
};

class Compressors : public ::testing::Test {
 protected:
  // googletest constructs a new fixture for each test, so no two tests share this object.
  vt::TempHome home_;
};

}  // namespace

// Both line counts: ffprobe reads the frames as DV video of the picture's size, one frame
// for each input frame.
TEST_F(Compressors, DvFramesReadAsDvVideo) {
  if (!vt::have_program("ffmpeg") || !vt::have_program("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
  for (int h : {480, 576}) {
    SCOPED_TRACE(h);
    vt::TempDir dir;
    const auto raw = dir / "in.yuyv";
    // Writes three raw frames whose byte order, yuyv422, is that of YUY2. Raw video carries no
    // timing, so the rate of 25 does not matter for the 480-line case.
    ASSERT_EQ(vt::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=720x" + std::to_string(h) +
                      ":rate=25 -frames:v 3 -pix_fmt yuyv422 -f rawvideo " + vt::shell_quote(raw.string())),
              0);
    Chain ch(Make(CreateDvVideoEncoder), Yuy2Type(720, h));
    const LONG frame = 720 * h * 2;
    ch.src->SetData(vt::read_file(raw));
    // One frame to a sample, because Transform takes each sample as a whole picture. For 480 lines
    // the file is 3 x 691,200 bytes.
    ch.src->SetSizes({frame});
    ch.src->SetAllocator(2, frame);
    ASSERT_EQ(ch.Connect(), S_OK);
    ch.Run();
    const auto samples = ch.sink->Samples();
    // Three in and three out also shows that no frame stays behind in the encoder at the end of
    // the stream.
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples[0].bytes.size(), h == 480 ? 120'000u : 144'000u);
    const auto dv = dir / "out.dv";
    // A raw DV stream is just its frames one after another, so the joined sample bytes form a file
    // ffprobe can read.
    vt::write_file(dv, ch.sink->Bytes());
    std::string out;
    // With -count_frames ffprobe decodes the stream and counts, so the last field covers every
    // frame and not just the first one's header.
    ASSERT_EQ(vt::run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                      "stream=codec_name,width,height,nb_read_frames -of csv=p=0 " +
                          vt::shell_quote(dv.string()),
                      &out),
              0);
    // For 480 lines this is "dvvideo,720,480,3" and a newline.
    EXPECT_EQ(out, "dvvideo,720," + std::to_string(h) + ",3\n");
  }
}

TEST_F(Compressors, DvRefusesOtherPictures) {
  auto dv = Make(CreateDvVideoEncoder);
  auto in = Pin(dv.get(), u"In");
  CMediaType uyvy = Yuy2Type(720, 480);
  // Only the subtype differs from the accepted 720x480 type, so a refusal can come from nothing
  // else.
  uyvy.SetSubtype(&MEDIASUBTYPE_UYVY);
  const struct {
    const char* what;
    CMediaType mt;
    HRESULT want;
  } cases[] = {
      {"720x480", Yuy2Type(720, 480), S_OK},
      {"720x576 top-down", Yuy2Type(720, -576), S_OK},
      {"640x480", Yuy2Type(640, 480), S_FALSE},
      {"720x0", Yuy2Type(720, 0), S_FALSE},
      {"UYVY", uyvy, S_FALSE},
  };
  // QueryAccept answers S_FALSE for a refused type, not the error code CheckInputType returns, so
  // the table lists S_FALSE.
  for (const auto& c : cases) EXPECT_EQ(in->QueryAccept(&c.mt), c.want) << c.what;
}

TEST_F(Compressors, PcmPassesSamplesUnchanged) {
  // 16-bit stereo PCM at 48,000 Hz: a block is 2 x 2 = 4 bytes, and a second is 48,000 x 4 =
  // 192,000.
  WAVEFORMATEX w{1, 2, 48000, 192000, 4, 16, 0};
  CMediaType pcm;
  pcm.SetType(&MEDIATYPE_Audio);
  pcm.SetSubtype(&MEDIASUBTYPE_PCM);
  pcm.SetFormatType(&FORMAT_WaveFormatEx);
  pcm.SetFormat(reinterpret_cast<const BYTE*>(&w), sizeof w);
  // Not a multiple of the 4096-byte sample size: two full samples leave 1,808 bytes, so the test
  // also needs the remainder to arrive.
  std::vector<uint8_t> data(10'000);
  // Because 31 is odd, each byte value comes up once before the pattern repeats after 256 bytes:
  // 7, 38, 69 and so on.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31 + 7);
  Chain ch(Make(CreatePcmCompressor), pcm);
  ch.src->SetData(data);
  ch.src->SetSizes({4096});
  ASSERT_EQ(ch.Connect(), S_OK);
  ch.Run();
  // Compares the joined bytes, so it does not check where one sample ends and the next begins.
  EXPECT_EQ(ch.sink->Bytes(), data);
}

// Registered by vantra-register, each is listed by name in its category.
TEST_F(Compressors, PluginListedInCompressorCategories) {
  const char* plugins = std::getenv("VANTRA_PLUGIN_DIR");
  // A missing variable fails the test rather than skipping it.
  ASSERT_NE(plugins, nullptr);
  // Registration has to succeed before the categories are listed. Its output is discarded, so only
  // the exit status tells.
  ASSERT_EQ(vt::run(vt::shell_quote(VANTRA_REGISTER_PROGRAM) + " " +
                    vt::shell_quote(std::string(plugins) + "/VantraCompressors.so") + " >/dev/null 2>&1"),
            0);
  ComPtr<ICreateDevEnum> devices;
  ASSERT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                             devices.put_void()),
            S_OK);
  const struct {
    GUID category;
    const char* name;
  } cases[] = {{CLSID_VideoCompressorCategory, "DV Video Encoder"}, {CLSID_AudioCompressorCategory, "PCM"}};
  for (const auto& c : cases) {
    ComPtr<IEnumMoniker> e;
    // An empty category gives S_FALSE, which is a success code, so the test asks for S_OK exactly.
    ASSERT_EQ(devices->CreateClassEnumerator(c.category, e.put(), 0), S_OK) << c.name;
    std::vector<std::string> names;
    ComPtr<IMoniker> m;
    while (e->Next(1, m.put(), nullptr) == S_OK) {
      ComPtr<IPropertyBag> bag;
      ASSERT_EQ(m->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.put_void()), S_OK);
      com::Variant v;
      ASSERT_EQ(bag->Read(u"FriendlyName", v.get(), nullptr), S_OK);
      names.push_back(com::bstr_to_utf8(v->bstrVal));
      ComPtr<IBaseFilter> f;
      // Binding creates the filter itself, which shows that the registered entry leads to a
      // working plug-in and not just to a name.
      EXPECT_EQ(m->BindToObject(nullptr, nullptr, IID_IBaseFilter, f.put_void()), S_OK);
    }
    // The whole list is compared, so a second entry in the category fails as surely as a missing
    // one.
    EXPECT_EQ(names, std::vector<std::string>{c.name});
  }
}

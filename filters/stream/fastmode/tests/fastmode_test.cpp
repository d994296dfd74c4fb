// The fast-mode decoder gives the intra pictures of the video PID it is told, each equal to
// ffmpeg's decoding of the same picture, and nothing before it is started or for other PIDs.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "dshow/graph.h"
#include "dshow/testfilters.h"
#include "fastmode/fastmode.h"
#include "vantra/testing.h"

namespace {

namespace vt = vantra::testing;

ComPtr<IPin> PinOf(IBaseFilter* f, PIN_DIRECTION want) {
  ComPtr<IEnumPins> e;
  f->EnumPins(e.put());
  for (ComPtr<IPin> p; e && e->Next(1, p.put(), nullptr) == S_OK;) {
    PIN_DIRECTION d{};
    p->QueryDirection(&d);
    if (d == want) return p;
  }
  return {};
}

struct Decoded {
  std::vector<dshow::test::CapturedSample> samples;
  uint32_t delivered = 0;
};

// Pushes a capture (or the bytes given) through the decoder (PID and start as given) into a
// sink, in samples of `sample` bytes.
Decoded Decode(const std::string& capture, uint32_t pid, uint32_t start, std::vector<uint8_t> bytes = {},
               LONG sample = 188 * 41 + 17) {
  Decoded run;
  HRESULT hr = S_OK;
  CUnknown* u = fastmode::CreateFastModeDecoder(nullptr, &hr);
  EXPECT_TRUE(u);
  if (!u) return run;
  ComPtr<IBaseFilter> f;
  u->NonDelegatingQueryInterface(IID_IBaseFilter, f.put_void());
  auto control = f.as<IFastModeDecoder>();
  EXPECT_TRUE(control);
  EXPECT_EQ(control->SetInfo(0, &pid), S_OK);
  EXPECT_EQ(control->SetInfo(1, &start), S_OK);

  ComPtr<IGraphBuilder> g;
  EXPECT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void()), S_OK);
  dshow::test::PushSource* src = nullptr;
  auto fsrc = dshow::test::PushSource::Create(&src);
  CMediaType mt(&MEDIATYPE_Stream);
  mt.SetSubtype(&MEDIASUBTYPE_MPEG2_TRANSPORT);
  src->SetMediaType(mt);
  if (bytes.empty()) EXPECT_TRUE(src->SetFile(vt::testdata("broadcast/" + capture)));
  else src->SetData(std::move(bytes));
  src->SetSizes({sample});
  dshow::test::CaptureSink* sink = nullptr;
  auto fsink = dshow::test::CaptureSink::Create(&sink);
  g->AddFilter(fsrc.get(), u"src");
  g->AddFilter(f.get(), u"Velmo FastMode HD Decoder");
  g->AddFilter(fsink.get(), u"sink");
  EXPECT_EQ(g->ConnectDirect(PinOf(fsrc.get(), PINDIR_OUTPUT).get(), PinOf(f.get(), PINDIR_INPUT).get(), nullptr), S_OK);
  EXPECT_EQ(g->Connect(PinOf(f.get(), PINDIR_OUTPUT).get(), PinOf(fsink.get(), PINDIR_INPUT).get()), S_OK);
  auto mc = g.as<IMediaControl>();
  EXPECT_TRUE(SUCCEEDED(mc->Run()));
  EXPECT_TRUE(sink->WaitForEndOfStream(60000));
  mc->Stop();
  run.samples = sink->Samples();
  control->GetInfo(2, &run.delivered);
  return run;
}

struct Case {
  const char* capture;
  uint32_t pid;
  int width, height;
  size_t exact;  // pictures compared byte for byte
};

TEST(FastModeDecoder, IntraPicturesOfThePidEqualFfmpegs) {
  vt::TempHome home;
  ASSERT_TRUE(vt::have_program("ffmpeg") && vt::have_program("ffprobe"));
  const Case cases[] = {
      // The capture ends inside its last intra picture, whose lost part ffmpeg conceals from
      // the pictures before it, which a decoder of intra pictures alone does not have.
      {"dvb-mpeg2-sd-mp2.ts", 0x1000, 720, 576, 4},
      {"dvb-h264-mp2.ts", 0x100, 1920, 1080, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capture);
    const std::string file = vt::shell_quote(vt::testdata(std::string("broadcast/") + c.capture).string());
    std::string intra;
    ASSERT_EQ(vt::run("ffprobe -v error -select_streams v:0 -show_entries frame=pict_type -of csv=p=0 " + file +
                          " | grep -c '^I'",
                      &intra),
              0);
    vt::TempDir dir;
    const auto raw = dir / "intra.yuv";
    ASSERT_EQ(vt::run("ffmpeg -v error -skip_frame nokey -i " + file +
                      " -map 0:v:0 -vsync passthrough -f rawvideo -pix_fmt yuv420p -y " + vt::shell_quote(raw.string())),
              0);
    const std::vector<uint8_t> want = vt::read_file(raw);
    const size_t picture = size_t(c.width) * c.height * 3 / 2;
    ASSERT_GT(want.size(), 0u);
    ASSERT_EQ(want.size() % picture, 0u);

    Decoded run = Decode(c.capture, c.pid, 1);
    EXPECT_EQ(run.delivered, uint32_t(std::stoi(intra)));
    ASSERT_EQ(run.samples.size(), want.size() / picture);
    ASSERT_LE(c.exact, run.samples.size());
    for (size_t i = 0; i < c.exact; ++i) {
      SCOPED_TRACE(i);
      EXPECT_FALSE(run.samples[i].hasTime);  // shown as it comes
      ASSERT_EQ(run.samples[i].bytes.size(), picture);
      EXPECT_TRUE(std::equal(want.begin() + std::ptrdiff_t(i * picture), want.begin() + std::ptrdiff_t((i + 1) * picture),
                             run.samples[i].bytes.begin()));
    }
  }
}

// The time-shift ring read backwards: its blocks come latest first. Intra pictures cut by a
// block border are joined whole, and each is shown once.
TEST(FastModeDecoder, BlocksInReverseOrderShowEachIntraPictureOnce) {
  vt::TempHome home;
  ASSERT_TRUE(vt::have_program("ffmpeg"));
  const auto path = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts");
  vt::TempDir dir;
  const auto raw = dir / "intra.yuv";
  ASSERT_EQ(vt::run("ffmpeg -v error -skip_frame nokey -i " + vt::shell_quote(path.string()) +
                    " -map 0:v:0 -vsync passthrough -f rawvideo -pix_fmt yuv420p -y " + vt::shell_quote(raw.string())),
            0);
  const std::vector<uint8_t> want = vt::read_file(raw);
  const size_t picture = 720 * 576 * 3 / 2;
  const std::vector<uint8_t> file = vt::read_file(path);
  // The ring's blocks are the capture source's samples, and a seek leaves the play position
  // anywhere in a packet: the blocks start 100 bytes into one.
  const size_t blockSize = 188 * 348, skew = 100;
  std::vector<uint8_t> reversed;
  for (size_t n = (file.size() - skew) / blockSize; n-- > 0;)
    reversed.insert(reversed.end(), file.begin() + std::ptrdiff_t(skew + n * blockSize),
                    file.begin() + std::ptrdiff_t(skew + (n + 1) * blockSize));
  // The ring keeps the tables' packets too; the PMT of the first block names the stream type,
  // so the first (latest) blocks wait for it, as a reverse start at the live edge would.
  Decoded run = Decode("", 0x1000, 1, reversed, LONG(blockSize));
  std::set<size_t> seen;
  for (const auto& s : run.samples) {
    ASSERT_EQ(s.bytes.size(), picture);
    size_t match = want.size() / picture;
    for (size_t i = 0; i < want.size() / picture; ++i)
      if (std::equal(s.bytes.begin(), s.bytes.end(), want.begin() + std::ptrdiff_t(i * picture))) match = i;
    EXPECT_LT(match, want.size() / picture) << "a picture that is no intra picture of the capture";
    EXPECT_TRUE(seen.insert(match).second) << "picture " << match << " shown twice";
  }
  EXPECT_GE(seen.size(), 3u);
}

// Outside input: packets of the video PID with random headers, adaptation lengths and PES
// bytes, laced into the capture, and a capture cut inside a packet; the decoder gives no
// more pictures than there are and reads nothing outside its buffers.
TEST(FastModeDecoder, GarbageAndCutStreamsAreSurvived) {
  vt::TempHome home;
  std::vector<uint8_t> ts = vt::read_file(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts"));
  std::mt19937 rng(7);
  for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
    if (rng() % 9 != 0) continue;
    for (size_t k = 4; k < 188; ++k) ts[i + k] = uint8_t(rng());
    ts[i + 3] = uint8_t(rng() & 0x3F);  // not scrambled: every adaptation and payload form
  }
  ts.resize(ts.size() - 100);
  Decoded run = Decode("", 0x1000, 1, ts);
  EXPECT_LE(run.samples.size(), 5u);
  std::vector<uint8_t> noise(188 * 500);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = i % 188 == 0 ? 0x47 : uint8_t(rng());
  EXPECT_TRUE(Decode("", 0x1000, 1, noise).samples.empty());
}

TEST(FastModeDecoder, NothingBeforeStartOrForAnotherPidAndBadPidsRefused) {
  vt::TempHome home;
  EXPECT_TRUE(Decode("dvb-mpeg2-sd-mp2.ts", 0x1000, 0).samples.empty());  // held
  EXPECT_TRUE(Decode("dvb-mpeg2-sd-mp2.ts", 0x1001, 1).samples.empty());  // the audio PID

  HRESULT hr = S_OK;
  CUnknown* u = fastmode::CreateFastModeDecoder(nullptr, &hr);
  ASSERT_TRUE(u);
  ComPtr<IBaseFilter> f;
  u->NonDelegatingQueryInterface(IID_IBaseFilter, f.put_void());
  auto control = f.as<IFastModeDecoder>();
  for (uint32_t bad : {0u, 0x1FFFu, 0x2000u}) EXPECT_EQ(control->SetInfo(0, &bad), E_INVALIDARG) << bad;
  uint32_t v = 1;
  EXPECT_EQ(control->SetInfo(7, &v), E_INVALIDARG);
  EXPECT_EQ(control->SetInfo(0, nullptr), E_POINTER);
}

}  // namespace

// "Oska DTV Video Decoder" in graphs on a DVB capture: push source -> decoder -> renderer. Into
// the overlay mixer and the old renderer through the accelerator (connected on the first try,
// the picture size taken from the stream), into the enhanced renderer in software (YUY2 luma
// equal to ffmpeg's), the fallbacks at connection and while running, and the settings
// interface with its saved form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>

#include "com/persist.h"
#include "dshow/graph.h"
#include "dshow/testfilters.h"
#include "dshow/video_accelerator.h"
#include "dshow/video_renderers.h"
#include "dtv/filter.h"
#include "vantra/testing.h"
#include "win/debug.h"
#include "win/module.h"

namespace vt = vantra::testing;
using dshow::test::PushSource;
using Bytes = std::vector<uint8_t>;

namespace {

struct Folders {
  Folders() {
    win::seams::module_folders().set([] { return std::vector<std::filesystem::path>{KX_BIN_DIR}; });
    // kx_vcwrap looks its codec libraries up through its own copy of the folders: the plug-in
    // folder is pointed at the libraries' folder for it.
    setenv("VANTRA_PLUGIN_DIR", KX_BIN_DIR, 1);
    if (getenv("DTV_TRACE")) win::set_debug_sink([](std::string_view t) { fwrite(t.data(), 1, t.size(), stderr); });
  }
  ~Folders() { win::seams::module_folders().reset(); }
};

ComPtr<IPin> Pin(IBaseFilter* f, const char16_t* id) {
  ComPtr<IPin> p;
  f->FindPin(id, p.put());
  return p;
}

ComPtr<IVideoDec> Settings(IBaseFilter* f) {
  ComPtr<IVideoDec> d;
  f->QueryInterface(IID_IVideoDec, d.put_void());
  return d;
}

ComPtr<IBaseFilter> NewDecoder() {
  ComPtr<IBaseFilter> f;
  EXPECT_EQ(dtv::CreateDtvDecoder(IID_IBaseFilter, f.put_void()), S_OK);
  return f;
}

// The demultiplexer's type: MPEG-2 with no sequence header, so the size comes from the stream.
CMediaType Mpeg2Type() {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
  mt.SetFormatType(&FORMAT_MPEG2Video);
  BYTE* f = mt.AllocFormatBuffer(sizeof(MPEG2VIDEOINFO));
  std::memset(f, 0, sizeof(MPEG2VIDEOINFO));
  return mt;
}

const std::filesystem::path& Capture() {
  static const auto p = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts");
  return p;
}

const Bytes& Es() {
  static const Bytes es = [] {
    vt::TempDir dir;
    auto out = dir / "video.m2v";
    vt::run("ffmpeg -v fatal -y -i " + vt::shell_quote(Capture().string()) + " -map 0:v:0 -c copy -f mpeg2video " +
            vt::shell_quote(out.string()));
    return vt::read_file(out);
  }();
  return es;
}

// ffmpeg's luma planes of the capture (720 x 576).
const std::vector<Bytes>& ReferenceLuma() {
  static const std::vector<Bytes> frames = [] {
    vt::TempDir dir;
    auto raw = dir / "ref.yuv";
    vt::run("ffmpeg -v fatal -y -i " + vt::shell_quote(Capture().string()) +
            " -map 0:v:0 -vsync passthrough -f rawvideo -pix_fmt yuv420p " + vt::shell_quote(raw.string()));
    const Bytes all = vt::read_file(raw);
    const size_t luma = 720 * 576, frame = luma * 3 / 2;
    std::vector<Bytes> out;
    for (size_t at = 0; at + frame <= all.size(); at += frame) out.emplace_back(all.begin() + long(at), all.begin() + long(at + luma));
    return out;
  }();
  return frames;
}

struct Shown {
  GUID subtype;
  Bytes luma;
  int width = 0, height = 0;
};
struct Played {
  HRESULT connect = E_FAIL;
  std::vector<Shown> pictures;
  std::vector<std::tuple<LONG, LONG_PTR, LONG_PTR>> events;
  dtv::DtvDecoderState state{};
};

// Plays the capture's video (or `es` of type `type`) through the decoder into the renderer
// `renderer`, pin `pin`. `setup` runs on the decoder before connecting; `tap` sees each picture
// as it is shown.
Played Play(REFCLSID renderer, const char16_t* pin, const std::function<void(IVideoDec*)>& setup = {},
         const std::function<void(size_t, IVideoDec*)>& tap = {}, const Bytes* es = nullptr,
         const CMediaType* type = nullptr) {
  Played out;
  ComPtr<IGraphBuilder> g;
  EXPECT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void()), S_OK);
  PushSource* src = nullptr;
  auto fsrc = PushSource::Create(&src);
  auto dec = NewDecoder();
  if (!dec) return out;
  auto settings = Settings(dec.get());
  if (setup) setup(settings.get());
  ComPtr<IBaseFilter> ren;
  dshow::SoftwareVideo* video = nullptr;
  EXPECT_EQ(dshow::CreateSoftwareRenderer(renderer, nullptr, IID_IBaseFilter, ren.put_void(), &video), S_OK);
  std::mutex m;
  video->SetPictureTap([&](const dshow::RawPicture& p) {
    Shown s{p.subtype, {}, p.width, p.height};
    const bool yuy2 = p.subtype == MEDIASUBTYPE_YUY2;
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x) s.luma.push_back(p.data[size_t(y) * p.pitch + size_t(x) * (yuy2 ? 2 : 1)]);
    size_t n;
    {
      std::lock_guard l(m);
      out.pictures.push_back(std::move(s));
      n = out.pictures.size();
    }
    if (tap) tap(n, settings.get());
  });
  src->SetData(es ? *es : Es());
  src->SetSizes({4096});
  src->SetMediaType(type ? *type : Mpeg2Type());
  g->AddFilter(fsrc.get(), u"src");
  g->AddFilter(dec.get(), u"Oska DTV Video Decoder");
  g->AddFilter(ren.get(), u"renderer");
  EXPECT_EQ(g->ConnectDirect(Pin(fsrc.get(), u"Out").get(), Pin(dec.get(), u"In").get(), nullptr), S_OK);
  out.connect = g->ConnectDirect(Pin(dec.get(), u"Out").get(), Pin(ren.get(), pin).get(), nullptr);
  dtv::GetDtvDecoderState(dec.get(), &out.state);
  auto ev = g.as<IMediaEventEx>();
  if (SUCCEEDED(out.connect)) {
    auto mc = g.as<IMediaControl>();
    g.as<IMediaFilter>()->SetSyncSource(nullptr);
    const HRESULT run = mc->Run();
    EXPECT_TRUE(SUCCEEDED(run)) << std::hex << run;
    LONG code = 0;
    if (SUCCEEDED(run)) {
      EXPECT_EQ(ev->WaitForCompletion(LONG(dshow::kInfinite), &code), S_OK);
    }
    dtv::GetDtvDecoderState(dec.get(), &out.state);
    EXPECT_EQ(mc->Stop(), S_OK);
  }
  LONG code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  while (ev->GetEvent(&code, &p1, &p2, 0) == S_OK) {
    if (code >= 0x83E9 && code <= 0x83EB) out.events.emplace_back(code, p1, p2);
    ev->FreeEventParams(code, p1, p2);
  }
  return out;
}

size_t Count(const Played& r, LONG code) {
  return size_t(std::count_if(r.events.begin(), r.events.end(), [&](auto& e) { return std::get<0>(e) == code; }));
}

double Psnr(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += double(a[i] - b[i]) * double(a[i] - b[i]);
  return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

// The offset of the shown pictures in ffmpeg's: where the first one is found.
long Offset(const std::vector<Shown>& shown, bool exact) {
  const auto& ref = ReferenceLuma();
  for (size_t k = 0; k < std::min<size_t>(6, ref.size()) && !shown.empty(); ++k)
    if (exact ? shown[0].luma == ref[k] : Psnr(shown[0].luma, ref[k]) > 40) return long(k);
  return -1;
}

}  // namespace

// The viewer's defaults: accelerator mode into the overlay mixer, the renderer kind 2 found,
// no connection failure, the size the stream gives announced, pictures like ffmpeg's.
TEST(DtvDecoderFilter, AcceleratorModeIntoTheOverlayMixer) {
  Folders folders;
  const Played r = Play(CLSID_OverlayMixer2, u"Input0");
  ASSERT_EQ(r.connect, S_OK);
  EXPECT_EQ(r.state.output_kind, dtv::kOutputOverlayMixer);
  EXPECT_EQ(r.state.dxva, 1);
  EXPECT_EQ(Count(r, EC_VIDEO_CONNECTION_FAILED), 0u);
  ASSERT_GE(Count(r, EC_VIDEO_STREAM_CHANGED), 1u);
  const auto& first = *std::find_if(r.events.begin(), r.events.end(),
                                    [](auto& e) { return std::get<0>(e) == EC_VIDEO_STREAM_CHANGED; });
  EXPECT_EQ(std::get<1>(first), LONG_PTR(576 << 16 | 720));
  EXPECT_EQ(std::get<2>(first) & 0xFFFF, 0);  // interlaced
  EXPECT_GE(Count(r, EC_VIDEO_OUTPUT_CHANGED), 1u);
  const auto& ref = ReferenceLuma();
  ASSERT_GT(ref.size(), 20u);
  ASSERT_GE(r.pictures.size() + 6, ref.size());
  const long k = Offset(r.pictures, false);
  ASSERT_GE(k, 0);
  for (size_t i = 0; i < r.pictures.size() && i + size_t(k) < ref.size(); ++i) {
    EXPECT_EQ(r.pictures[i].subtype, MEDIASUBTYPE_NV12);
    EXPECT_GT(Psnr(r.pictures[i].luma, ref[i + size_t(k)]), 40) << "picture " << i;
  }
  // The end of stream drains the accelerator path too: the reference picture held for display
  // order comes out. The capture's last picture is cut short: ffmpeg shows it concealed, the
  // accelerator path drops it.
  EXPECT_EQ(r.pictures.size(), ref.size() - size_t(k) - 1);
}

// Software mode into the enhanced renderer: YUY2 whose luma is ffmpeg's, bit for bit; with
// DXVA asked for, the renderer's missing accelerator gives the same road and clears the choice.
TEST(DtvDecoderFilter, SoftwareModeAndFallbackAtConnection) {
  Folders folders;
  for (int32_t dxva : {0, 1}) {
    SCOPED_TRACE(dxva);
    int32_t after = -1;
    const Played r = Play(CLSID_EnhancedVideoRenderer, u"EVR Input0",
                       [&](IVideoDec* d) { d->SetValue(kVideoDecUseDxva, &dxva); },
                       [&](size_t n, IVideoDec* d) {
                         if (n == 1) d->GetValue(kVideoDecUseDxva, &after);
                       });
    ASSERT_EQ(r.connect, S_OK);
    EXPECT_EQ(r.state.output_kind, dtv::kOutputEvr);
    EXPECT_EQ(r.state.dxva, 0);
    EXPECT_EQ(after, 0);
    EXPECT_EQ(Count(r, EC_VIDEO_CONNECTION_FAILED), 0u);
    const auto& ref = ReferenceLuma();
    ASSERT_GE(r.pictures.size() + 6, ref.size());
    const long k = Offset(r.pictures, true);
    ASSERT_GE(k, 0);
    size_t equal = 0;
    for (size_t i = 0; i < r.pictures.size() && i + size_t(k) < ref.size(); ++i) {
      EXPECT_EQ(r.pictures[i].subtype, MEDIASUBTYPE_YUY2);
      equal += r.pictures[i].luma == ref[i + size_t(k)];
    }
    EXPECT_EQ(equal, std::min(r.pictures.size(), ref.size() - size_t(k)));
    // The end of stream drains: every picture from the first shown to ffmpeg's last.
    EXPECT_EQ(r.pictures.size(), ref.size() - size_t(k));
  }
}

// H.264 (the capture's first 60 access units) in software into the enhanced renderer, asked
// for with the accelerator off and on (the enhanced renderer takes no accelerator mode: software
// at connection): every picture's luma in YUY2 equal to ffmpeg's, in order.
TEST(DtvDecoderFilter, H264InSoftwareIntoTheEnhancedRenderer) {
  Folders folders;
  vt::TempDir dir;
  const auto h264 = dir / "video.h264", raw = dir / "ref.yuv";
  const std::string cap = vt::shell_quote(vt::testdata("broadcast/dvb-h264-mp2.ts").string());
  ASSERT_EQ(vt::run("ffmpeg -v fatal -y -i " + cap + " -map 0:v:0 -frames:v 60 -c copy -f h264 " +
                    vt::shell_quote(h264.string())),
            0);
  ASSERT_EQ(vt::run("ffmpeg -v fatal -y -i " + vt::shell_quote(h264.string()) +
                    " -vsync passthrough -f rawvideo -pix_fmt yuv420p " + vt::shell_quote(raw.string())),
            0);
  const Bytes es = vt::read_file(h264);
  std::vector<Bytes> ref;
  {
    const Bytes all = vt::read_file(raw);
    const size_t luma = 1920 * 1080, frame = luma * 3 / 2;
    for (size_t at = 0; at + frame <= all.size(); at += frame) ref.emplace_back(all.begin() + long(at), all.begin() + long(at + luma));
  }
  ASSERT_GE(ref.size(), 30u);
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  const GUID subtype = fourcc_guid(make_fourcc('H', '2', '6', '4'));
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&FORMAT_VideoInfo2);
  auto* v = reinterpret_cast<VIDEOINFOHEADER2*>(mt.AllocFormatBuffer(sizeof(VIDEOINFOHEADER2)));
  *v = VIDEOINFOHEADER2{};
  v->bmiHeader.biWidth = 1920;
  v->bmiHeader.biHeight = 1080;
  v->AvgTimePerFrame = 400000;
  for (int32_t dxva : {0, 1}) {
    SCOPED_TRACE(dxva);
    const Played r = Play(CLSID_EnhancedVideoRenderer, u"EVR Input0",
                          [&](IVideoDec* d) { d->SetValue(kVideoDecUseDxva, &dxva); }, {}, &es, &mt);
    ASSERT_EQ(r.connect, S_OK);
    EXPECT_EQ(r.state.output_kind, dtv::kOutputEvr);
    EXPECT_EQ(r.state.dxva, 0);
    EXPECT_EQ(Count(r, EC_VIDEO_CONNECTION_FAILED), 0u);
    ASSERT_FALSE(r.pictures.empty());
    size_t k = 0;
    while (k < ref.size() && r.pictures[0].luma != ref[k]) ++k;
    ASSERT_LT(k, ref.size()) << "the first picture shown is none of ffmpeg's";
    // The end of stream drains: the splitter's last unit and the codec's held pictures too.
    EXPECT_EQ(r.pictures.size(), ref.size() - k);
    for (size_t i = 0; i < r.pictures.size() && i + k < ref.size(); ++i) {
      EXPECT_EQ(r.pictures[i].subtype, MEDIASUBTYPE_YUY2);
      EXPECT_TRUE(r.pictures[i].luma == ref[i + k]) << "picture " << i;
    }
  }
}

// A stream of 720 x 480 pictures, then 1920 x 1080 ones (two encodes joined): each renderer
// kind is reconnected to the new size, in the accelerator or in software, and the viewer is
// told the new size. The accelerator's codec gives the size in whole macroblock rows (1088),
// the software codec the picture's own.
TEST(DtvDecoderFilter, SizeChangeReconnectsEveryRendererKind) {
  Folders folders;
  vt::TempDir dir;
  Bytes es;
  for (const char* size : {"720x480", "1920x1080"}) {
    const auto part = dir / (std::string(size) + ".m2v");
    ASSERT_EQ(vt::run(std::string("ffmpeg -v fatal -y -f lavfi -i testsrc=size=") + size +
                      ":rate=25 -frames:v 12 -c:v mpeg2video -g 6 -bf 2 -f mpeg2video " + vt::shell_quote(part.string())),
              0);
    const Bytes b = vt::read_file(part);
    es.insert(es.end(), b.begin(), b.end());
  }
  struct Case {
    const char* name;
    const CLSID* renderer;
    const char16_t* pin;
    int32_t kind, dxva, height;
  };
  const Case cases[] = {
      {"overlay mixer", &CLSID_OverlayMixer2, u"Input0", dtv::kOutputOverlayMixer, 1, 1088},
      {"old renderer", &CLSID_VideoRenderer, u"Input", dtv::kOutputVmr, 1, 1088},
      {"mixing renderer", &CLSID_VideoMixingRenderer, u"VMR Input0", dtv::kOutputVmr, 0, 1080},
      {"VMR-9", &CLSID_VideoMixingRenderer9, u"VMR Input0", dtv::kOutputVmr9, 0, 1080},
      {"enhanced renderer", &CLSID_EnhancedVideoRenderer, u"EVR Input0", dtv::kOutputEvr, 0, 1080},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Played r = Play(*c.renderer, c.pin, [&](IVideoDec* d) { d->SetValue(kVideoDecUseDxva, &c.dxva); }, {}, &es);
    ASSERT_EQ(r.connect, S_OK);
    EXPECT_EQ(r.state.output_kind, c.kind);
    EXPECT_EQ(r.state.dxva, c.dxva);
    EXPECT_EQ(Count(r, EC_VIDEO_CONNECTION_FAILED), 0u);
    std::vector<LONG_PTR> sizes;
    for (const auto& e : r.events)
      if (std::get<0>(e) == EC_VIDEO_STREAM_CHANGED) sizes.push_back(std::get<1>(e));
    ASSERT_EQ(sizes.size(), 2u);
    EXPECT_EQ(sizes[0], LONG_PTR(480 << 16 | 720));
    EXPECT_EQ(sizes[1], LONG_PTR(c.height << 16 | 1920));
    // The renderer takes the small pictures, then only large ones: reconnected once.
    size_t small = 0, large = 0, switches = 0;
    for (size_t i = 0; i < r.pictures.size(); ++i) {
      const Shown& p = r.pictures[i];
      small += p.width == 720 && p.height == 480;
      large += p.width == 1920 && p.height == c.height;
      switches += i > 0 && p.width != r.pictures[i - 1].width;
    }
    EXPECT_EQ(small + large, r.pictures.size());
    EXPECT_EQ(switches, 1u);
    EXPECT_GE(small, 6u);
    EXPECT_GE(large, 6u);
  }
}

// The overlay mixer takes only accelerator surfaces: a software connection fails and says so
// with the renderer kind.
TEST(DtvDecoderFilter, SoftwareIntoTheOverlayMixerIsRefused) {
  Folders folders;
  const Played r = Play(CLSID_OverlayMixer2, u"Input0", [](IVideoDec* d) {
    const int32_t zero = 0;
    d->SetValue(kVideoDecUseDxva, &zero);
  });
  EXPECT_TRUE(FAILED(r.connect));
  ASSERT_GE(Count(r, EC_VIDEO_CONNECTION_FAILED), 1u);
  for (const auto& e : r.events) {
    if (std::get<0>(e) == EC_VIDEO_CONNECTION_FAILED) {
      EXPECT_EQ(std::get<1>(e), dtv::kOutputOverlayMixer);
    }
  }
}

// DXVA turned off while running into the old renderer: the output changes to YUY2 on the fly,
// the pictures go on, and the viewer is told the output changed.
TEST(DtvDecoderFilter, AcceleratorToSoftwareWhileRunning) {
  Folders folders;
  const Played r = Play(CLSID_VideoRenderer, u"Input", {}, [](size_t n, IVideoDec* d) {
    const int32_t zero = 0;
    if (n == 10) d->SetValue(kVideoDecUseDxva, &zero);
  });
  ASSERT_EQ(r.connect, S_OK);
  EXPECT_EQ(r.state.dxva, 0);
  ASSERT_GT(r.pictures.size(), 20u);
  EXPECT_EQ(r.pictures[0].subtype, MEDIASUBTYPE_NV12);
  EXPECT_EQ(r.pictures.back().subtype, MEDIASUBTYPE_YUY2);
  EXPECT_GE(Count(r, EC_VIDEO_OUTPUT_CHANGED), 2u);
  EXPECT_EQ(Count(r, EC_VIDEO_CONNECTION_FAILED), 0u);
  // The software codec starts again at the next sequence header; into the old renderer its
  // interlaced pictures are deinterlaced, so they are only near ffmpeg's.
  const auto& ref = ReferenceLuma();
  const long k = Offset(r.pictures, false);
  ASSERT_GE(k, 0);
  for (size_t i = 0; i < 10; ++i) EXPECT_GT(Psnr(r.pictures[i].luma, ref[i + size_t(k)]), 40) << "picture " << i;
  size_t at = 10;
  for (size_t i = 10; i < r.pictures.size(); ++i) {
    EXPECT_EQ(r.pictures[i].subtype, MEDIASUBTYPE_YUY2);
    while (at < ref.size() && Psnr(r.pictures[i].luma, ref[at]) <= 25) ++at;
    ASSERT_LT(at, ref.size()) << "picture " << i << " is near none of ffmpeg's";
    ++at;
  }
}

// The settings: values clamped by kind, DXVA use locked to 0/1, the display mode remembered,
// the playback rate write-only, and the saved form of seven little-endian words.
TEST(DtvDecoderFilter, SettingsAndSavedForm) {
  Folders folders;
  auto dec = NewDecoder();
  ASSERT_TRUE(dec);
  auto d = Settings(dec.get());
  ASSERT_TRUE(d);
  struct Case {
    int32_t type, in, out;
  };
  const Case cases[] = {{0, 7, 0}, {0, 2, 2}, {1, 5, 1}, {1, -3, 0}, {2, 4, 0}, {2, 3, 3}, {3, -1, 0}, {3, 2, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(d->SetValue(c.type, &c.in), S_OK);
    int32_t v = -99;
    EXPECT_EQ(d->GetValue(c.type, &v), S_OK);
    EXPECT_EQ(v, c.out) << c.type << " " << c.in;
  }
  int32_t untouched = 42;
  const int32_t rate = 2;
  EXPECT_EQ(d->SetValue(kVideoDecPlaybackRate, &rate), S_OK);
  EXPECT_EQ(d->GetValue(kVideoDecPlaybackRate, &untouched), S_OK);
  EXPECT_EQ(untouched, 42);

  auto persist = dec.as<IPersistStream>();
  ASSERT_TRUE(persist);
  EXPECT_EQ(persist->IsDirty(), S_OK);
  ComPtr<IStream> st;
  ASSERT_EQ(com::CreateMemoryStream(st.put()), S_OK);
  ASSERT_EQ(persist->Save(st.get(), TRUE), S_OK);
  EXPECT_EQ(persist->IsDirty(), S_FALSE);
  Bytes saved;
  ASSERT_EQ(com::MemoryStreamData(st.get(), saved), S_OK);
  ASSERT_GE(saved.size(), 28u);
  const Bytes words(saved.end() - 28, saved.end());
  const Bytes expect = {2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 0xC0, 2, 0, 0, 0xE0, 1, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(words, expect);
  // A saved form with its own custom size and reserved word comes back as it was.
  Bytes other(saved.begin(), saved.end() - 28);
  const Bytes mine = {1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0x40, 1, 0, 0, 0xF0, 0, 0, 0, 7, 0, 0, 0};
  other.insert(other.end(), mine.begin(), mine.end());
  ComPtr<IStream> in;
  ASSERT_EQ(com::CreateMemoryStream(in.put(), other), S_OK);
  ASSERT_EQ(persist->Load(in.get()), S_OK);
  ComPtr<IStream> again;
  ASSERT_EQ(com::CreateMemoryStream(again.put()), S_OK);
  ASSERT_EQ(persist->Save(again.get(), TRUE), S_OK);
  Bytes round;
  ASSERT_EQ(com::MemoryStreamData(again.get(), round), S_OK);
  EXPECT_EQ(round, other);
  CLSID id{};
  persist->GetClassID(&id);
  EXPECT_EQ(id, CLSID_DtvVideoDecoder);
}

// The filter in graphs: push source -> "Oska VIVA DxVA Decoder(BDA)" -> the old renderer, whose
// input pin is the video accelerator; the pictures it shows against ffmpeg's decoding, with
// their times; pins, types, the accelerator handshake and the steering interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "com/persist.h"
#include "win/sync.h"
#include "dshow/filters.h"
#include "dshow/graph.h"
#include "dshow/mpeg2demux.h"
#include "dshow/testfilters.h"
#include "dshow/video_accelerator.h"
#include "dshow/video_renderers.h"
#include "dxvafilter/dxvafilter.h"
#include "vantra/testing.h"

namespace vt = vantra::testing;
using dshow::test::PushSource;
using Bytes = std::vector<uint8_t>;

namespace {

ComPtr<IPin> Pin(IBaseFilter* f, const char16_t* id) {
  ComPtr<IPin> p;
  f->FindPin(id, p.put());
  return p;
}

ComPtr<IBaseFilter> NewDecoder() {
  ComPtr<IBaseFilter> f;
  EXPECT_EQ(vantra::dxvafilter::CreateDxvaDecoder(nullptr, IID_IBaseFilter, f.put_void()), S_OK);
  return f;
}

CMediaType Mpeg2Type(int w, int h) {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
  mt.SetFormatType(&FORMAT_MPEG2Video);
  BYTE* f = mt.AllocFormatBuffer(sizeof(MPEG2VIDEOINFO));
  std::memset(f, 0, sizeof(MPEG2VIDEOINFO));
  auto* m2 = reinterpret_cast<MPEG2VIDEOINFO*>(f);
  m2->hdr.bmiHeader.biWidth = w;
  m2->hdr.bmiHeader.biHeight = h;
  m2->hdr.AvgTimePerFrame = 400000;
  return mt;
}

Bytes ElementaryStream(const std::filesystem::path& ts) {
  vt::TempDir dir;
  auto es = dir / "video.m2v";
  if (vt::run("ffmpeg -v fatal -y -i " + vt::shell_quote(ts.string()) + " -map 0:v:0 -c copy -f mpeg2video " +
              vt::shell_quote(es.string())) != 0)
    return {};
  return vt::read_file(es);
}

std::vector<Bytes> FfmpegFrames(const std::filesystem::path& input, int w, int h) {
  vt::TempDir dir;
  auto raw = dir / "ref.yuv";
  if (vt::run("ffmpeg -v fatal -y -i " + vt::shell_quote(input.string()) +
              " -map 0:v:0 -vsync passthrough -f rawvideo -pix_fmt yuv420p " + vt::shell_quote(raw.string())) != 0)
    return {};
  Bytes all = vt::read_file(raw);
  const size_t fs = size_t(w) * h * 3 / 2;
  std::vector<Bytes> frames;
  for (size_t at = 0; at + fs <= all.size(); at += fs) frames.emplace_back(all.begin() + long(at), all.begin() + long(at + fs));
  return frames;
}

double Psnr(const Bytes& a, const Bytes& b) {
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += double(a[i] - b[i]) * double(a[i] - b[i]);
  return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

constexpr GUID kRateChangeSet = guid("A503C5C0-1D1D-11D1-AD80-444553540000");

struct Shown {
  std::vector<Bytes> frames;  // planar 4:2:0
  std::vector<REFERENCE_TIME> times;
  std::vector<std::pair<int, int>> sizes;
  std::vector<LONG_PTR> sizeEvents;  // EC_VIDEO_SIZE_CHANGED parameters
  REFERENCE_TIME frameDuration = 0;  // of the renderer's connection at the end
};

// A software renderer whose tap collects the pictures it shows into `out` (under `m`); with
// `worker` its accelerator executes on a thread of its own.
ComPtr<IBaseFilter> TappedRenderer(REFCLSID renderer, Shown& out, std::mutex& m, bool worker = false) {
  ComPtr<IBaseFilter> ren;
  dshow::SoftwareVideo* video = nullptr;
  EXPECT_EQ(dshow::CreateSoftwareRenderer(renderer, nullptr, IID_IBaseFilter, ren.put_void(), &video), S_OK);
  if (!video) return ren;
  video->SetAcceleratorWorker(worker);
  video->SetPictureTap([&out, &m](const dshow::RawPicture& p) {
    EXPECT_EQ(p.subtype, MEDIASUBTYPE_NV12);
    // NV12 to planar 4:2:0.
    Bytes f(p.data, p.data + size_t(p.width) * size_t(p.height));
    const uint8_t* uv = p.data + size_t(p.width) * size_t(p.height);
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < p.width * p.height / 4; ++i) f.push_back(uv[2 * i + c]);
    std::lock_guard<std::mutex> l(m);
    out.sizes.push_back({p.width, p.height});
    out.frames.push_back(std::move(f));
    out.times.push_back(p.start);
  });
  return ren;
}

// Decodes through a graph; the renderer's tap collects the pictures shown. `late`: a quality
// message before the first sample; `runs`: the stream played that many times, stopping between;
// `mode`: the output connected with the decoder's type of that subtype (else its first);
// `prepare`: set-up of the source, with the decoder, before the run; `worker`: the renderer's
// accelerator on its worker thread.
struct RateChange {
  LONG rate;
  REFERENCE_TIME start;
};
using Prepare = std::function<void(PushSource*, IBaseFilter*)>;
Shown Play(const Bytes& es, int w, int h, LONG piece, ComPtr<IBaseFilter>* keep = nullptr, REFERENCE_TIME late = 0,
           int runs = 1, bool timed = false, std::optional<RateChange> rate = std::nullopt,
           const std::function<void(IDxvaVideoDecoder*)>& setup = {}, REFCLSID renderer = CLSID_VideoRenderer,
           const char16_t* renderer_pin = u"Input", const GUID* mode = nullptr, const Prepare& prepare = {},
           bool worker = false) {
  ComPtr<IGraphBuilder> g;
  EXPECT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void()), S_OK);
  PushSource* src = nullptr;
  auto fsrc = PushSource::Create(&src);
  auto dec = NewDecoder();
  if (setup) setup(dec.as<IDxvaVideoDecoder>().get());
  Shown out;
  std::mutex m;
  ComPtr<IBaseFilter> ren = TappedRenderer(renderer, out, m, worker);
  src->SetData(es);
  src->SetSizes({piece});
  src->SetMediaType(Mpeg2Type(w, h));
  if (timed)
    src->SetTimeFunction([](size_t i, uint64_t, size_t, REFERENCE_TIME* t0, REFERENCE_TIME* t1) {
      *t0 = 10000000 + REFERENCE_TIME(i) * 300000;
      *t1 = *t0 + 300000;
      return true;
    });
  g->AddFilter(fsrc.get(), u"src");
  g->AddFilter(dec.get(), u"Oska VIVA DxVA Decoder(BDA)");
  g->AddFilter(ren.get(), u"renderer");
  EXPECT_EQ(g->ConnectDirect(Pin(fsrc.get(), u"Out").get(), Pin(dec.get(), u"In").get(), nullptr), S_OK);
  std::optional<CMediaType> out_type;
  if (mode) {
    ComPtr<IEnumMediaTypes> types;
    Pin(dec.get(), u"Out")->EnumMediaTypes(types.put());
    AM_MEDIA_TYPE* t = nullptr;
    while (!out_type && types && types->Next(1, &t, nullptr) == S_OK) {
      if (t->subtype == *mode) out_type = CMediaType(*t);
      DeleteMediaType(t);
    }
    EXPECT_TRUE(out_type) << "no output type of the mode";
  }
  EXPECT_EQ(g->ConnectDirect(Pin(dec.get(), u"Out").get(), Pin(ren.get(), renderer_pin).get(),
                             out_type ? &*out_type : nullptr),
            S_OK);
  if (prepare) prepare(src, dec.get());
  auto mc = g.as<IMediaControl>();
  auto ev = g.as<IMediaEventEx>();
  g.as<IMediaFilter>()->SetSyncSource(nullptr);  // unclocked: each picture as it comes
  for (int run = 0; run < runs; ++run) {
    src->Rewind();
    src->Gate(true);
    EXPECT_TRUE(SUCCEEDED(mc->Run()));
    if (late) Pin(dec.get(), u"Out").as<IQualityControl>()->Notify(ren.get(), Quality{Famine, 500, late, 0});
    if (rate) {
      struct {
        REFERENCE_TIME start;
        LONG rate;
      } change{rate->start, rate->rate};
      // A rate of zero or below has no speed to divide by: refused, the times left alone.
      EXPECT_EQ(Pin(dec.get(), u"In").as<IKsPropertySet>()->Set(kRateChangeSet, 1, nullptr, 0, &change, sizeof change),
                rate->rate > 0 ? S_OK : E_INVALIDARG);
    }
    src->Gate(false);
    LONG code = 0;
    EXPECT_EQ(ev->WaitForCompletion(LONG(dshow::kInfinite), &code), S_OK);
    CMediaType connected;
    if (Pin(ren.get(), renderer_pin)->ConnectionMediaType(&connected) == S_OK &&
        connected.formattype == FORMAT_VideoInfo2 && connected.cbFormat >= sizeof(VIDEOINFOHEADER2))
      out.frameDuration = reinterpret_cast<const VIDEOINFOHEADER2*>(connected.pbFormat)->AvgTimePerFrame;
    EXPECT_EQ(mc->Stop(), S_OK);
    LONG_PTR p1 = 0, p2 = 0;
    while (ev->GetEvent(&code, &p1, &p2, 0) == S_OK) {
      if (code == EC_VIDEO_SIZE_CHANGED) out.sizeEvents.push_back(p1);
      ev->FreeEventParams(code, p1, p2);
    }
  }
  if (keep) *keep = dec;
  return out;
}

// A transport stream from a file through the demultiplexer (the video PID on its "Video Out"
// pin, whose format block names neither size nor rate) into the filter and a tapped renderer,
// unclocked. Also what the renderer was connected with at the end and the events seen.
struct TsPlayed {
  Shown shown;
  std::vector<LONG> events;
  LONG completion = 0;
  int width = 0, height = 0, aspect_x = 0, aspect_y = 0;
  REFERENCE_TIME frame_duration = 0;
  std::string resolution;
};
TsPlayed PlayTransportStream(const std::filesystem::path& ts, ULONG pid) {
  TsPlayed r;
  ComPtr<IGraphBuilder> g;
  EXPECT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void()), S_OK);
  ComPtr<IBaseFilter> src, demux;
  EXPECT_EQ(dshow::CreateAsyncFileSource(nullptr, IID_IBaseFilter, src.put_void()), S_OK);
  EXPECT_EQ(dshow::CreateMpeg2Demultiplexer(nullptr, IID_IBaseFilter, demux.put_void()), S_OK);
  if (!g || !src || !demux) return r;
  const std::u16string name = dshow::ToUtf16(ts.string());
  EXPECT_EQ(src.as<IFileSourceFilter>()->Load(name.c_str(), nullptr), S_OK);
  auto dec = NewDecoder();
  std::mutex m;
  ComPtr<IBaseFilter> ren = TappedRenderer(CLSID_VideoRenderer, r.shown, m);
  g->AddFilter(src.get(), u"src");
  g->AddFilter(demux.get(), u"demux");
  g->AddFilter(dec.get(), u"Oska VIVA DxVA Decoder(BDA)");
  g->AddFilter(ren.get(), u"renderer");
  EXPECT_EQ(g->ConnectDirect(Pin(src.get(), u"Output").get(), Pin(demux.get(), u"MPEG-2 Stream").get(), nullptr), S_OK);
  CMediaType mt = Mpeg2Type(0, 0);
  reinterpret_cast<MPEG2VIDEOINFO*>(mt.pbFormat)->hdr.AvgTimePerFrame = 0;
  ComPtr<IPin> out;
  EXPECT_EQ(demux.as<IMpeg2Demultiplexer>()->CreateOutputPin(&mt, const_cast<LPWSTR>(u"Video Out"), out.put()), S_OK);
  if (!out) return r;
  out.as<IMPEG2PIDMap>()->MapPID(1, &pid, MEDIA_ELEMENTARY_STREAM);
  EXPECT_EQ(g->ConnectDirect(out.get(), Pin(dec.get(), u"In").get(), nullptr), S_OK);
  EXPECT_EQ(g->ConnectDirect(Pin(dec.get(), u"Out").get(), Pin(ren.get(), u"Input").get(), nullptr), S_OK);
  g.as<IMediaFilter>()->SetSyncSource(nullptr);
  auto mc = g.as<IMediaControl>();
  auto ev = g.as<IMediaEventEx>();
  EXPECT_TRUE(SUCCEEDED(mc->Run()));
  EXPECT_EQ(ev->WaitForCompletion(60000, &r.completion), S_OK);
  EXPECT_EQ(mc->Stop(), S_OK);
  LONG code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  while (ev->GetEvent(&code, &p1, &p2, 0) == S_OK) {
    r.events.push_back(code);
    ev->FreeEventParams(code, p1, p2);
  }
  CMediaType connected;
  if (Pin(ren.get(), u"Input")->ConnectionMediaType(&connected) == S_OK && connected.pbFormat &&
      connected.cbFormat >= sizeof(VIDEOINFOHEADER2)) {
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER2*>(connected.pbFormat);
    r.width = vih->bmiHeader.biWidth;
    r.height = std::abs(vih->bmiHeader.biHeight);
    r.aspect_x = int(vih->dwPictAspectRatioX);
    r.aspect_y = int(vih->dwPictAspectRatioY);
    r.frame_duration = vih->AvgTimePerFrame;
  }
  char text[16] = {};
  dec.as<IDxvaVideoDecoder>()->GetInfo(0, text);
  r.resolution = text;
  return r;
}

// ffprobe's answer for one entry list, as key=value lines.
std::map<std::string, std::string> Probe(const std::filesystem::path& f, const std::string& entries) {
  std::string out;
  vt::run("ffprobe -v quiet -select_streams v:0 -show_entries " + entries + " -of default=nw=1 " +
              vt::shell_quote(f.string()),
          &out);
  std::map<std::string, std::string> kv;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (auto eq = line.find('='); eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  return kv;
}

}  // namespace

TEST(DxvaDecoderFilter, PinsTypesAndHandshake) {
  auto dec = NewDecoder();
  PIN_INFO info{};
  ASSERT_EQ(Pin(dec.get(), u"In")->QueryPinInfo(&info), S_OK);
  EXPECT_EQ(std::u16string(info.achName), u"MPEG Video");
  info.pFilter->Release();
  ASSERT_EQ(Pin(dec.get(), u"Out")->QueryPinInfo(&info), S_OK);
  EXPECT_EQ(std::u16string(info.achName), u"Video Out");
  info.pFilter->Release();
  CLSID id{};
  dec.as<IPersist>()->GetClassID(&id);
  EXPECT_EQ(id, CLSID_VivaDxvaDecoder);

  auto notify = Pin(dec.get(), u"Out").as<IAMVideoAcceleratorNotify>();
  ASSERT_TRUE(notify);
  for (auto [mode, restricted] : {std::pair{DXVA_ModeMPEG2_A, 0x0A}, std::pair{DXVA_ModeMPEG2_C, 0x0C}}) {
    DWORD size = 0;
    void* data = nullptr;
    ASSERT_EQ(notify->GetCreateVideoAcceleratorData(&mode, &size, &data), S_OK);
    ASSERT_EQ(size, 18u);
    const auto* b = static_cast<const uint8_t*>(data);
    EXPECT_EQ(std::memcmp(b, &mode, 16), 0);
    EXPECT_EQ(b[16] | b[17] << 8, restricted);
    CoTaskMemFree(data);
  }
  DWORD size = 0;
  void* data = nullptr;
  EXPECT_EQ(notify->GetCreateVideoAcceleratorData(&MEDIASUBTYPE_NV12, &size, &data), E_INVALIDARG);

  auto decoder = dec.as<IDxvaVideoDecoder>();
  char text[16] = "x";
  EXPECT_EQ(decoder->GetInfo(0, text), S_OK);
  EXPECT_STREQ(text, "");
  int word = 1;
  EXPECT_EQ(decoder->SetInfo(9, &word), S_OK);
  uint32_t back = 0;
  decoder->GetInfo(9, reinterpret_cast<char*>(&back));
  EXPECT_EQ(back, 1u);
  // Codes 10 to 12 are answered and change nothing.
  int other = 7;
  for (int code : {10, 11, 12}) EXPECT_EQ(decoder->SetInfo(code, &other), S_OK) << code;
  decoder->GetInfo(9, reinterpret_cast<char*>(&back));
  EXPECT_EQ(back, 1u);
  EXPECT_EQ(decoder->SetInfo(3, &word), S_OK);
  int progressive = 0;
  decoder->GetProgressive(&progressive);
  EXPECT_EQ(progressive, 1);
  decoder->ForceProgressive(0);
  decoder->GetProgressive(&progressive);
  EXPECT_EQ(progressive, 0);
}

TEST(DxvaDecoderFilter, BroadcastCaptureShowsEveryPictureAsFfmpegDecodesIt) {
  const auto ts = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts");
  const Bytes es = ElementaryStream(ts);
  ASSERT_FALSE(es.empty());
  const auto ref = FfmpegFrames(ts, 720, 576);
  ASSERT_FALSE(ref.empty());
  ComPtr<IBaseFilter> dec;
  const Shown shown = Play(es, 720, 576, 1500, &dec);
  ASSERT_GE(shown.frames.size(), 58u);
  // From the first clean I picture: ffmpeg's pictures in order; the capture's last picture is cut
  // short by its end and left out.
  size_t start = 0;
  double best = 0;
  for (size_t k = 0; k < ref.size(); ++k)
    if (double p = Psnr(shown.frames[0], ref[k]); p > best) best = p, start = k;
  for (size_t i = 0; i + 1 < shown.frames.size() && start + i < ref.size(); ++i)
    EXPECT_GE(Psnr(shown.frames[i], ref[start + i]), 48.0) << "picture " << i;
  // Untimed samples: one frame duration after the previous one.
  for (size_t i = 1; i < shown.times.size(); ++i) EXPECT_EQ(shown.times[i] - shown.times[i - 1], 400000) << i;
  char text[16] = {};
  dec.as<IDxvaVideoDecoder>()->GetInfo(0, text);
  EXPECT_STREQ(text, "576i");
}

// Every renderer input a decoder meets carries the accelerator: the old renderer's, both VMRs'
// and the overlay mixer's give the same surfaces.
TEST(DxvaDecoderFilter, EveryAcceleratedRendererInputShowsTheSamePictures) {
  const Bytes es = ElementaryStream(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts"));
  ASSERT_FALSE(es.empty());
  const Shown plain = Play(es, 720, 576, 1500);
  ASSERT_GE(plain.frames.size(), 58u);
  const struct {
    const CLSID* clsid;
    const char16_t* pin;
  } renderers[] = {{&CLSID_VideoMixingRenderer, u"VMR Input0"},
                   {&CLSID_VideoMixingRenderer9, u"VMR Input0"},
                   {&CLSID_OverlayMixer2, u"Input0"}};
  for (size_t k = 0; k < std::size(renderers); ++k) {
    const auto& r = renderers[k];
    ComPtr<IBaseFilter> ren;
    dshow::SoftwareVideo* video = nullptr;
    ASSERT_EQ(dshow::CreateSoftwareRenderer(*r.clsid, nullptr, IID_IBaseFilter, ren.put_void(), &video), S_OK);
    EXPECT_TRUE(Pin(ren.get(), r.pin).as<IAMVideoAccelerator>()) << "renderer " << k;
    const Shown shown = Play(es, 720, 576, 1500, nullptr, 0, 1, false, std::nullopt, {}, *r.clsid, r.pin);
    ASSERT_EQ(shown.frames.size(), plain.frames.size()) << "renderer " << k;
    for (size_t i = 0; i < shown.frames.size(); ++i) EXPECT_TRUE(shown.frames[i] == plain.frames[i]) << i;
    EXPECT_EQ(shown.times, plain.times);
  }
}

namespace {

const Bytes& CaptureStream() {
  static const Bytes es = ElementaryStream(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts"));
  return es;
}

}  // namespace

// Stop and restart play the stream again from its first sequence header; two decoders in one
// process decode at once, each into its own renderer, and show the same pictures.
TEST(DxvaDecoderFilter, RestartsAndDecodesBesideAnotherInstance) {
  const Bytes& es = CaptureStream();
  ASSERT_FALSE(es.empty());
  const Shown once = Play(es, 720, 576, 4096);
  ASSERT_GE(once.frames.size(), 58u);
  const Shown twice = Play(es, 720, 576, 4096, nullptr, 0, 2);
  ASSERT_EQ(twice.frames.size(), 2 * once.frames.size());
  for (size_t i = 0; i < once.frames.size(); ++i) {
    EXPECT_EQ(twice.frames[i], once.frames[i]) << i;
    EXPECT_EQ(twice.frames[once.frames.size() + i], once.frames[i]) << i;
  }
  Shown a, b;
  std::thread ta([&] { a = Play(es, 720, 576, 1000); });
  std::thread tb([&] { b = Play(es, 720, 576, 7000); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.frames, once.frames);
  EXPECT_EQ(b.frames, once.frames);
}

// Mode C (off-host coefficients the accelerator transforms) shows mode A's pictures (host
// residuals) bit for bit, at the same times; so do both with the accelerator on its worker.
TEST(DxvaDecoderFilter, EveryModeInlineOrOnTheWorkerShowsTheSamePictures) {
  const Bytes& es = CaptureStream();
  ASSERT_FALSE(es.empty());
  const Shown base = Play(es, 720, 576, 4096, nullptr, 0, 1, false, std::nullopt, {}, CLSID_VideoRenderer, u"Input",
                          &DXVA_ModeMPEG2_A);
  ASSERT_GE(base.frames.size(), 58u);
  const struct {
    const GUID* mode;
    bool worker;
  } cases[] = {{&DXVA_ModeMPEG2_C, false}, {&DXVA_ModeMPEG2_A, true}, {&DXVA_ModeMPEG2_C, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.mode == &DXVA_ModeMPEG2_C ? "mode C" : "mode A")
                                      << (c.worker ? " on the worker" : ""));
    GUID connected{};
    const Shown shown = Play(es, 720, 576, 4096, nullptr, 0, 1, false, std::nullopt, {}, CLSID_VideoRenderer, u"Input",
                             c.mode,
                             [&connected](PushSource*, IBaseFilter* dec) {
                               CMediaType mt;
                               if (Pin(dec, u"Out")->ConnectionMediaType(&mt) == S_OK) connected = mt.subtype;
                             },
                             c.worker);
    EXPECT_EQ(connected, *c.mode);
    ASSERT_EQ(shown.frames.size(), base.frames.size());
    for (size_t i = 0; i < base.frames.size(); ++i) EXPECT_TRUE(shown.frames[i] == base.frames[i]) << i;
    EXPECT_EQ(shown.times, base.times);
  }
}

// A discontinuity, or a flush between two samples, forgets the picture being collected and the
// references: the pictures after it are those of the stream from its next sequence header on,
// and those before it the first pictures of the whole stream.
TEST(DxvaDecoderFilter, DiscontinuityAndFlushStartAgainAtTheNextSequenceHeader) {
  const Bytes& es = CaptureStream();
  ASSERT_FALSE(es.empty());
  constexpr LONG kPiece = 4096;
  const size_t at = es.size() / 2 / kPiece;  // the sample that starts anew
  const uint8_t header[] = {0, 0, 1, 0xB3};
  const auto next = std::search(es.begin() + long(at * kPiece), es.end(), std::begin(header), std::end(header));
  ASSERT_NE(next, es.end());
  const Shown whole = Play(es, 720, 576, kPiece);
  const Shown tail = Play(Bytes(next, es.end()), 720, 576, kPiece);
  ASSERT_GE(tail.frames.size(), 10u);
  const Prepare discontinuity = [at](PushSource* src, IBaseFilter*) { src->SetDiscontinuities({at}); };
  const Prepare flush = [at](PushSource* src, IBaseFilter* dec) {
    // Called on the streaming thread before each sample is delivered, as a seek flushes.
    ComPtr<IPin> in = Pin(dec, u"In");
    src->SetTimeFunction([at, in](size_t i, uint64_t, size_t, REFERENCE_TIME*, REFERENCE_TIME*) {
      if (i == at) {
        EXPECT_EQ(in->BeginFlush(), S_OK);
        EXPECT_EQ(in->EndFlush(), S_OK);
      }
      return false;
    });
  };
  for (const auto& [name, prepare] : {std::pair{"discontinuity", discontinuity}, std::pair{"flush", flush}}) {
    SCOPED_TRACE(name);
    const Shown shown =
        Play(es, 720, 576, kPiece, nullptr, 0, 1, false, std::nullopt, {}, CLSID_VideoRenderer, u"Input", nullptr, prepare);
    // Pictures were forgotten: the one being collected, the anchor not yet shown, and the
    // pictures after the sequence header that predict from before it.
    EXPECT_LT(shown.frames.size(), whole.frames.size());
    ASSERT_GT(shown.frames.size(), tail.frames.size());
    const size_t before = shown.frames.size() - tail.frames.size();
    std::printf("%s: %zu pictures before, %zu after; %zu in the whole stream\n", name, before, tail.frames.size(),
                whole.frames.size());
    ASSERT_LT(before, whole.frames.size());
    for (size_t i = 0; i < before; ++i) EXPECT_TRUE(shown.frames[i] == whole.frames[i]) << "picture " << i;
    for (size_t i = 0; i < tail.frames.size(); ++i)
      EXPECT_TRUE(shown.frames[before + i] == tail.frames[i]) << "picture " << i << " after";
  }
}

// A quality message 20 frames late leaves only the intra pictures to decode.
TEST(DxvaDecoderFilter, LateQualityMessageDecodesIntraPicturesOnly) {
  const Bytes& es = CaptureStream();
  ASSERT_FALSE(es.empty());
  const Shown all = Play(es, 720, 576, 4096);
  const Shown intra = Play(es, 720, 576, 4096, nullptr, 20 * 400000);
  ASSERT_GE(intra.frames.size(), 3u);
  EXPECT_LE(intra.frames.size(), 6u);
  // Each one is one of the pictures of the full decoding (but the last, which the end of the
  // capture cuts short: what it leaves undecoded is whatever its surface held).
  for (size_t i = 0; i + 1 < intra.frames.size(); ++i)
    EXPECT_NE(std::find(all.frames.begin(), all.frames.end(), intra.frames[i]), all.frames.end()) << i;
}

// Times: a sample's time goes to the first picture starting in it, pictures without one follow
// the previous by a frame; double speed from S keeps S and halves the distance after it.
TEST(DxvaDecoderFilter, RateChangeMapsTheTimes) {
  const Bytes& es = CaptureStream();
  ASSERT_FALSE(es.empty());
  const Shown normal = Play(es, 720, 576, 20000, nullptr, 0, 1, true);
  ASSERT_GE(normal.times.size(), 58u);
  const REFERENCE_TIME s = normal.times[0];
  const Shown fast = Play(es, 720, 576, 20000, nullptr, 0, 1, true, RateChange{5000, s});
  ASSERT_EQ(fast.times.size(), normal.times.size());
  EXPECT_EQ(fast.times[0], s);
  for (size_t i = 0; i < normal.times.size(); ++i) EXPECT_EQ(fast.times[i], (normal.times[i] + s) / 2) << i;
  for (LONG refused : {0, -10000}) {
    const Shown same = Play(es, 720, 576, 20000, nullptr, 0, 1, true, RateChange{refused, s});
    EXPECT_EQ(same.times, normal.times) << refused;
  }
  // The stamps came from the samples, not from counting pictures alone.
  std::set<REFERENCE_TIME> steps;
  for (size_t i = 1; i < normal.times.size(); ++i) steps.insert(normal.times[i] - normal.times[i - 1]);
  EXPECT_GT(steps.size(), 1u);
}

// A stream whose size changes renegotiates with the renderer, whose accelerator takes surfaces
// of the new size; the pictures on both sides of the change are ffmpeg's.
TEST(DxvaDecoderFilter, SizeChangeRenegotiates) {
  vt::TempDir dir;
  const struct {
    int w, h;
  } parts[] = {{352, 288}, {320, 240}};
  Bytes es;
  std::vector<Bytes> ref;
  for (const auto& p : parts) {
    const auto m2v = dir / ("p" + std::to_string(p.w) + ".m2v");
    ASSERT_EQ(vt::run("ffmpeg -v fatal -y -f lavfi -i testsrc2=size=" + std::to_string(p.w) + "x" + std::to_string(p.h) +
                      ":rate=25 -frames:v 6 -pix_fmt yuv420p -c:v mpeg2video -bf 2 -q:v 4 -f mpeg2video " +
                      vt::shell_quote(m2v.string())),
              0);
    const Bytes part = vt::read_file(m2v);
    es.insert(es.end(), part.begin(), part.end());
    for (auto& f : FfmpegFrames(m2v, p.w, p.h)) ref.push_back(f);
  }
  const Shown shown = Play(es, 352, 288, 3000);
  ASSERT_EQ(shown.frames.size(), 12u);
  EXPECT_EQ(shown.sizeEvents, (std::vector<LONG_PTR>{240 * 65536 + 320}));
  for (size_t i = 0; i < 12; ++i) {
    const auto& p = parts[i / 6];
    EXPECT_EQ(shown.sizes[i], std::make_pair(p.w, p.h)) << i;
    ASSERT_EQ(shown.frames[i].size(), ref[i].size()) << i;
    EXPECT_GE(Psnr(shown.frames[i], ref[i]), 48.0) << i;
  }
}

namespace {

// ffmpeg's test pictures from each of `sources` (size and rate of the test source), `frames`
// of each, encoded one after the other into one elementary stream; empty when ffmpeg fails.
Bytes JoinedStream(std::initializer_list<const char*> sources, int frames) {
  vt::TempDir dir;
  Bytes es;
  for (const char* source : sources) {
    const auto m2v = dir / "part.m2v";
    if (vt::run(std::string("ffmpeg -v fatal -y -f lavfi -i testsrc2=") + source + " -frames:v " +
                std::to_string(frames) + " -pix_fmt yuv420p -c:v mpeg2video -bf 1 -q:v 4 -f mpeg2video " +
                vt::shell_quote(m2v.string())) != 0)
      return {};
    const Bytes part = vt::read_file(m2v);
    es.insert(es.end(), part.begin(), part.end());
  }
  return es;
}

}  // namespace

// A frame-rate change alone renegotiates as well: the renderer's type takes the new frame
// duration, the change is announced with the (same) size, and untimed pictures follow at the
// new rate.
TEST(DxvaDecoderFilter, RateChangeInTheStreamRenegotiates) {
  const Bytes es = JoinedStream({"size=352x288:rate=25", "size=352x288:rate=30000/1001"}, 5);
  ASSERT_FALSE(es.empty());
  const Shown shown = Play(es, 352, 288, 3000);
  ASSERT_EQ(shown.frames.size(), 10u);
  EXPECT_EQ(shown.sizeEvents, (std::vector<LONG_PTR>{288 * 65536 + 352}));
  EXPECT_EQ(shown.times[4] - shown.times[3], 400000);
  EXPECT_EQ(shown.times[9] - shown.times[8], 333667);
  EXPECT_EQ(shown.frameDuration, 333667);
}

// With an event set through SetInfo 1, a size change signals it instead of renegotiating.
TEST(DxvaDecoderFilter, SizeChangeSignalsTheEventSetThroughSetInfo) {
  const Bytes es = JoinedStream({"size=352x288:rate=25", "size=320x240:rate=25"}, 4);
  ASSERT_FALSE(es.empty());
  HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(event);
  const Shown shown = Play(es, 352, 288, 3000, nullptr, 0, 1, false, std::nullopt,
                           [event](IDxvaVideoDecoder* d) { EXPECT_EQ(d->SetInfo(1, const_cast<HANDLE*>(&event)), S_OK); });
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(shown.sizeEvents.empty());
  ASSERT_FALSE(shown.sizes.empty());
  EXPECT_EQ(shown.sizes.back(), std::make_pair(352, 288));  // the connection was kept
  CloseHandle(event);
}

// I-picture stepping with interval 2 shows the first, third, ... intra picture only.
TEST(DxvaDecoderFilter, IntraPictureSteppingShowsEveryIntervalthIntraPicture) {
  const Bytes& es = CaptureStream();
  ASSERT_FALSE(es.empty());
  const Shown intra = Play(es, 720, 576, 4096, nullptr, 0, 1, false, std::nullopt, [](IDxvaVideoDecoder* d) {
    int interval = 1;
    d->SetInfo(4, &interval);
  });
  const Shown stepped = Play(es, 720, 576, 4096, nullptr, 0, 1, false, std::nullopt, [](IDxvaVideoDecoder* d) {
    int interval = 2;
    d->SetInfo(4, &interval);
  });
  ASSERT_GE(intra.frames.size(), 4u);
  ASSERT_EQ(stepped.frames.size(), (intra.frames.size() + 1) / 2);
  // The last shown may be the capture's cut-short picture; the others are every second one.
  for (size_t i = 0; i + 1 < stepped.frames.size(); ++i) EXPECT_EQ(stepped.frames[i], intra.frames[2 * i]) << i;
}

// The saved settings: surface format code, surfaces allocated and mode index, as integer text
// after the version; the size reported is what is written. A new filter loads them back.
TEST(DxvaDecoderFilter, PersistsItsSurfaceSettingsAndLoadsThemBack) {
  auto fresh = NewDecoder();
  ULONGLONG max = 0;
  fresh.as<IPersistStream>()->GetSizeMax(&max);
  EXPECT_EQ(max, 96u);  // the version and three integers, 12 wide characters each
  auto save = [](IBaseFilter* f) {
    ComPtr<IStream> stream;
    EXPECT_EQ(com::CreateMemoryStream(stream.put()), S_OK);
    EXPECT_EQ(ComPtr<IBaseFilter>(f).as<IPersistStream>()->Save(stream.get(), TRUE), S_OK);
    Bytes bytes;
    com::MemoryStreamData(stream.get(), bytes);
    return bytes;
  };
  // The integers as the stream holds them: 11 digits and a space, in wide characters.
  auto ints = [](const Bytes& b) {
    std::vector<long> v;
    for (size_t at = 0; at + 24 <= b.size(); at += 24) {
      std::string text;
      for (size_t i = 0; i < 11; ++i) text += char(b[at + 2 * i]);
      v.push_back(std::stol(text));
    }
    return v;
  };
  EXPECT_EQ(ints(save(fresh.get())), (std::vector<long>{0, 0, 0, 0}));

  // After a connection to the old renderer (NV12 surfaces) in mode C.
  ComPtr<IBaseFilter> played;
  Play(CaptureStream(), 720, 576, 65536, &played, 0, 1, false, std::nullopt, {}, CLSID_VideoRenderer, u"Input",
       &DXVA_ModeMPEG2_C);
  ASSERT_TRUE(played);
  const Bytes saved = save(played.get());
  EXPECT_EQ(saved.size(), max);
  const auto values = ints(saved);
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[1], 3);  // NV12
  EXPECT_GE(values[2], 3);
  EXPECT_LE(values[2], 5);
  EXPECT_EQ(values[3], 2);  // DXVA_ModeMPEG2_C

  auto loaded = NewDecoder();
  ComPtr<IStream> in;
  ASSERT_EQ(com::CreateMemoryStream(in.put(), saved), S_OK);
  EXPECT_EQ(loaded.as<IPersistStream>()->Load(in.get()), S_OK);
  EXPECT_EQ(save(loaded.get()), saved);
  // A stream cut inside the integers is refused.
  ComPtr<IStream> cut;
  ASSERT_EQ(com::CreateMemoryStream(cut.put(), Bytes(saved.begin(), saved.begin() + 50)), S_OK);
  EXPECT_NE(NewDecoder().as<IPersistStream>()->Load(cut.get()), S_OK);
}

// ffmpeg-made transport streams through the demultiplexer: the times of the pictures shown are
// ffprobe's presentation times of the stream's frames (relative to the first), and the size,
// rate, aspect and resolution text the filter gives the renderer are ffprobe's.
TEST(DxvaDecoderFilter, TransportStreamTimesAndHeadersEqualFfprobes) {
  if (!vt::have_program("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
  const struct {
    const char* name;
    int w, h, frames;
    const char* rate;
    const char* options;
  } cases[] = {
      {"1080i 16:9", 1920, 1080, 9, "25", "-flags +ildct+ilme -top 1 -bf 2 -g 6 -b:v 15M -aspect 16:9"},
      {"576i 4:3", 720, 576, 14, "25", "-flags +ildct+ilme -top 0 -bf 2 -g 12 -q:v 4 -aspect 4:3"},
      {"480p 16:9", 720, 480, 14, "30000/1001", "-bf 1 -g 9 -q:v 4 -aspect 16:9"},
      {"480i 4:3", 720, 480, 8, "30000/1001", "-flags +ildct+ilme -bf 2 -q:v 4 -aspect 4:3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vt::TempDir dir;
    const auto ts = dir / "s.ts";
    ASSERT_EQ(vt::run("ffmpeg -v fatal -y -f lavfi -i testsrc2=size=" + std::to_string(c.w) + "x" + std::to_string(c.h) +
                      ":rate=" + c.rate + " -frames:v " + std::to_string(c.frames) +
                      " -pix_fmt yuv420p -c:v mpeg2video " + c.options + " -f mpegts -mpegts_start_pid 0x100 " +
                      vt::shell_quote(ts.string())),
              0);
    const TsPlayed r = PlayTransportStream(ts, 0x100);
    EXPECT_EQ(r.completion, EC_COMPLETE);
    EXPECT_EQ(std::count(r.events.begin(), r.events.end(), EC_ERRORABORT), 0);
    // Every picture, at ffprobe's time.
    std::string out;
    vt::run("ffprobe -v quiet -select_streams v:0 -show_frames -show_entries frame=pts -of csv=p=0 " +
                vt::shell_quote(ts.string()),
            &out);
    std::vector<int64_t> pts;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) pts.push_back(std::stoll(line));
    ASSERT_EQ(pts.size(), size_t(c.frames));
    ASSERT_EQ(r.shown.times.size(), pts.size());
    for (size_t i = 0; i < pts.size(); ++i)
      EXPECT_EQ((r.shown.times[i] - r.shown.times[0]) * 9 / 1000, pts[i] - pts[0]) << "picture " << i;
    // The headers.
    auto kv = Probe(ts, "stream=width,height,r_frame_rate,display_aspect_ratio,field_order");
    EXPECT_EQ(std::to_string(r.width), kv["width"]);
    EXPECT_EQ(std::to_string(r.height), kv["height"]);
    EXPECT_EQ(std::to_string(r.aspect_x) + ":" + std::to_string(r.aspect_y), kv["display_aspect_ratio"]);
    const std::string rate = kv["r_frame_rate"];
    const auto slash = rate.find('/');
    ASSERT_NE(slash, std::string::npos) << rate;
    const int64_t num = std::stoll(rate.substr(0, slash)), den = std::stoll(rate.substr(slash + 1));
    ASSERT_GT(num, 0);
    EXPECT_EQ(r.frame_duration, (10000000 * den + num / 2) / num);
    EXPECT_EQ(r.resolution, kv["height"] + (kv["field_order"] == "progressive" ? "p" : "i"));
    EXPECT_EQ(r.shown.sizes.back(), std::make_pair(c.w, c.h));
  }
}

// A capture that carries tables and no picture (its programmes' video PIDs have no packets):
// the graph completes with nothing shown and no error.
TEST(DxvaDecoderFilter, CaptureWithoutPicturesShowsNothingAndCompletes) {
  const auto ts = vt::testdata("broadcast/dvb-mpeg2-two-programmes.ts");
  for (ULONG pid : {0x21u, 0x22u}) {
    SCOPED_TRACE(pid);
    const TsPlayed r = PlayTransportStream(ts, pid);
    EXPECT_EQ(r.completion, EC_COMPLETE);
    EXPECT_TRUE(r.shown.frames.empty());
    EXPECT_EQ(std::count(r.events.begin(), r.events.end(), EC_ERRORABORT), 0);
    EXPECT_EQ(r.resolution, "");
  }
}

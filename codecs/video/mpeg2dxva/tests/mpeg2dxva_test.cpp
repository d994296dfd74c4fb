// kx_mpeg2dxva loaded by file name and driven through kx_dxvaconn over the platform's software
// accelerator: whole broadcast captures against ffmpeg's decoding, every configuration row the
// same pictures, the skip modes against ffmpeg's picture selection, the headers against
// ffprobe, bad input and the accelerator layer's surface bookkeeping.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <span>

#include "dshow/filter.h"
#include "dshow/graph.h"
#include "dshow/testfilters.h"
#include "dshow/video_accelerator.h"
#include "dshow/video_renderers.h"
#include "dxva/accelerator.h"
#include "dxvapin/pins.h"
#include "dxvafilter/assembler.h"
#include "dxvafilter/picture_decoder.h"
#include "dxva_api.h"
#include "headers.h"
#include "host_idct.h"
#include "mpeg2dec_reference.h"
#include "stream_set.h"
#include "mpeg2dxva/mpeg2dxva.h"
#include "vantra/testing.h"

namespace vt = vantra::testing;
using namespace vantra::mpeg2dxva;
using vantra::dxva::Accelerator;
using vantra::dxva::AcceleratorSettings;
using Bytes = std::vector<uint8_t>;

namespace {

// The two libraries as the decoder filter binds them.
struct Libraries {
  void* codec = nullptr;
  void* conn = nullptr;
  CreateIMpeg2DxvaFn create = nullptr;
  CloseIMpeg2DxvaFn close = nullptr;
  vantra::dxvaconn::CreateIDxvaConnectorFn create_conn = nullptr;
  vantra::dxvaconn::CloseIDxvaConnectorFn close_conn = nullptr;
  Libraries() {
    codec = dlopen(KX_MPEG2DXVA, RTLD_NOW | RTLD_LOCAL);
    conn = dlopen(KX_DXVACONN, RTLD_NOW | RTLD_LOCAL);
    if (!codec || !conn) return;
    create = reinterpret_cast<CreateIMpeg2DxvaFn>(dlsym(codec, "CreateIMpeg2Dxva"));
    close = reinterpret_cast<CloseIMpeg2DxvaFn>(dlsym(codec, "CloseIMpeg2Dxva"));
    create_conn = reinterpret_cast<vantra::dxvaconn::CreateIDxvaConnectorFn>(dlsym(conn, "CreateIDxvaConnector"));
    close_conn = reinterpret_cast<vantra::dxvaconn::CloseIDxvaConnectorFn>(dlsym(conn, "CloseIDxvaConnector"));
  }
  bool ok() const { return create && close && create_conn && close_conn; }
};
Libraries& Libs() {
  static Libraries l;
  return l;
}

// The capture's video elementary stream, as ffmpeg copies it out.
const Bytes& Elementary(const std::string& capture = "broadcast/dvb-mpeg2-sd-mp2.ts") {
  static std::map<std::string, Bytes> cache;
  auto it = cache.find(capture);
  if (it != cache.end()) return it->second;
  vt::TempDir dir;
  auto es = dir / "video.m2v";
  const std::string cmd = "ffmpeg -v fatal -y -i " + vt::shell_quote(vt::testdata(capture).string()) +
                          " -map 0:v:0 -c copy -f mpeg2video " + vt::shell_quote(es.string());
  Bytes b;
  if (vt::run(cmd) == 0) b = vt::read_file(es);
  return cache[capture] = b;
}

// Cuts an elementary stream into one unit per picture: its sequence and group headers, the
// picture header and extensions, and its slices.
std::vector<Bytes> CutPictures(const Bytes& es) {
  std::vector<Bytes> out;
  size_t start = 0;
  bool has_picture = false;
  for (size_t i = 0; i + 3 < es.size(); ++i) {
    if (es[i] || es[i + 1] || es[i + 2] != 1) continue;
    const uint8_t c = es[i + 3];
    if (c == 0x00 || c == 0xB3 || c == 0xB8) {
      if (has_picture) {
        out.emplace_back(es.begin() + static_cast<long>(start), es.begin() + static_cast<long>(i));
        start = i;
        has_picture = false;
      }
      if (c == 0x00) has_picture = true;
    }
  }
  if (has_picture) out.emplace_back(es.begin() + static_cast<long>(start), es.end());
  return out;
}

// ffmpeg's decoding of an elementary stream as planar 4:2:0 frames.
std::vector<Bytes> FfmpegFrames(const Bytes& es, int w, int h, const std::string& extra = "") {
  vt::TempDir dir;
  vt::write_file(dir / "in.m2v", es);
  const std::string cmd = "ffmpeg -v fatal -y " + extra + " -i " + vt::shell_quote((dir / "in.m2v").string()) +
                          " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " +
                          vt::shell_quote((dir / "out.yuv").string());
  std::vector<Bytes> frames;
  if (vt::run(cmd) != 0) return frames;
  Bytes all = vt::read_file(dir / "out.yuv");
  const size_t fs = static_cast<size_t>(w) * h * 3 / 2;
  for (size_t o = 0; o + fs <= all.size(); o += fs) frames.emplace_back(all.begin() + static_cast<long>(o), all.begin() + static_cast<long>(o + fs));
  return frames;
}

double Psnr(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * a.size() / se);
}

// The lowest PSNR of the Y, Cb and Cr planes of two planar 4:2:0 frames.
double PlanesPsnr(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size() || a.empty() || a.size() % 6) return 0;
  const size_t ys = a.size() * 2 / 3, cs = a.size() / 6;
  auto plane = [&](size_t from, size_t n) {
    return Psnr(Bytes(a.begin() + long(from), a.begin() + long(from + n)),
                Bytes(b.begin() + long(from), b.begin() + long(from + n)));
  };
  return std::min({plane(0, ys), plane(ys, cs), plane(ys + cs, cs)});
}

struct Decoded {
  std::vector<DecodedPicture> pictures;
  std::vector<Bytes> frames;  // the surface of each picture when it came out
  std::vector<int> results;
};

// Runs a stream through the library and the connector into an accelerator; `drain` ends it
// with an empty unit, which gives out the reference picture still held.
Decoded RunStream(const std::vector<Bytes>& units, AcceleratorSettings settings, uint32_t flags = 0, size_t limit = SIZE_MAX,
                  bool drain = false) {
  Decoded d;
  auto& L = Libs();
  Accelerator accel(settings);
  auto* conn = L.create_conn();
  auto* dec = L.create();
  EXPECT_TRUE(conn && dec);
  if (!conn || !dec) return d;
  conn->SetDxvaConfig(vantra::dxvaconn::kFamilyMpeg2, settings.surfaces);
  EXPECT_EQ(conn->Connect(&accel, settings.width, settings.height), S_OK);
  EXPECT_EQ(dec->Open(), 1);
  EXPECT_EQ(dec->Init(conn), 1);
  const uint8_t none = 0;
  for (size_t i = 0; i < units.size() + (drain ? 1 : 0) && i < limit; ++i) {
    d.results.push_back(i < units.size() ? dec->Decode(units[i].data(), static_cast<int32_t>(units[i].size()), 1,
                                                       static_cast<uint32_t>(i), 0, flags)
                                         : dec->Decode(&none, 0, 0, 0, 0, 0));
    DecodedPicture p{};
    while (dec->GetPicture(&p)) {
      d.pictures.push_back(p);
      d.frames.push_back(accel.surfaces()[static_cast<size_t>(p.surface_index)].to_yuv420p());
    }
  }
  dec->Close();
  L.close(dec);
  conn->Disconnect();
  L.close_conn(conn);
  return d;
}

AcceleratorSettings Sd(int row) {
  AcceleratorSettings s;
  s.width = 720;
  s.height = 576;
  s.surfaces = 5;
  s.accepted_rows = {row};
  return s;
}

TEST(Mpeg2Dxva, LibrariesLoadByName) { ASSERT_TRUE(Libs().ok()) << dlerror(); }

// A decoder's output pin as far as the accelerator handshake goes: it offers one accelerator
// mode, answers the renderer pin's questions through the connector as the DTV decoder does,
// and binds the connector to the accelerator behind that pin once connected.
class AcceleratorSource final : public CBaseFilter {
 public:
  static ComPtr<IBaseFilter> Create(vantra::dxvaconn::IDxvaConnector* c, const GUID& mode, int w, int h) {
    return ComPtr<IBaseFilter>(static_cast<IBaseFilter*>(new AcceleratorSource(c, mode, w, h)));
  }
  ~AcceleratorSource() override { delete pin_; }
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? pin_ : nullptr; }

 private:
  class OutPin final : public CBaseOutputPin, public IAMVideoAcceleratorNotify {
   public:
    OutPin(AcceleratorSource* f, HRESULT* phr) : CBaseOutputPin("accelerator source pin", f, &f->lock_, phr, u"Out"), f_(f) {}
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
      if (riid == IID_IAMVideoAcceleratorNotify) return GetInterface(static_cast<IAMVideoAcceleratorNotify*>(this), ppv);
      return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
    }
    HRESULT CheckMediaType(const CMediaType* mt) override { return mt && mt->subtype == f_->mode_ ? S_OK : S_FALSE; }
    HRESULT GetMediaType(int i, CMediaType* mt) override {
      if (i != 0) return VFW_S_NO_MORE_ITEMS;
      const vantra::dxvapin::OutputShape shape{f_->w_, f_->h_, 400000, 4, 3};
      return vantra::dxvapin::VideoInfo2Type(mt, f_->mode_, shape, 12, kFourccDxva, true) ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* p) override {
      return vantra::dxvapin::TimeOnlyBuffers(a, p);
    }
    HRESULT CompleteConnect(IPin* pin) override {
      HRESULT hr = CBaseOutputPin::CompleteConnect(pin);
      if (FAILED(hr)) return hr;
      ComPtr<IAcceleratorEngine> e;
      vantra::dxva::Accelerator* engine = nullptr;
      if (FAILED(pin->QueryInterface(IID_IAcceleratorEngine, e.put_void())) || !e || FAILED(e->GetEngine(&engine)))
        return E_NOINTERFACE;
      return f_->conn_->Connect(engine, f_->w_, f_->h_);
    }
    HRESULT GetUncompSurfacesInfo(const GUID* mode, AMVAUncompBufferInfo* info) override {
      vantra::dxvaconn::UncompSurfacesInfo u;
      const HRESULT hr = f_->conn_->GetUncompSurfacesInfo(nullptr, mode, &u);
      if (FAILED(hr)) return hr;
      info->dwMinNumSurfaces = u.min_surfaces;
      info->dwMaxNumSurfaces = u.max_surfaces;
      info->ddUncompPixelFormat = DDPIXELFORMAT{sizeof(DDPIXELFORMAT), DDPF_FOURCC, u.fourcc, 0, 0, 0, 0, 0};
      return S_OK;
    }
    HRESULT SetUncompSurfacesInfo(DWORD count) override { return f_->conn_->SetUncompSurfacesInfo(count); }
    HRESULT GetCreateVideoAcceleratorData(const GUID* mode, DWORD* size, void** data) override {
      uint32_t n = 0;
      void* d = nullptr;
      const HRESULT hr = f_->conn_->GetCreateVideoAcceleratorData(mode, &n, &d);
      if (FAILED(hr) || !d || n < sizeof(DXVA_ConnectMode)) return E_FAIL;
      DXVA_ConnectMode cm;
      std::memcpy(&cm, d, sizeof cm);
      return vantra::dxvapin::ConnectModeData(cm.guidMode, cm.wRestrictedMode, size, data);
    }

   private:
    AcceleratorSource* f_;
  };

  AcceleratorSource(vantra::dxvaconn::IDxvaConnector* c, const GUID& mode, int w, int h)
      : CBaseFilter("accelerator source", nullptr, &lock_, GUID_NULL), conn_(c), mode_(mode), w_(w), h_(h) {
    HRESULT hr = S_OK;
    pin_ = new OutPin(this, &hr);
  }

  CCritSec lock_;
  vantra::dxvaconn::IDxvaConnector* conn_;
  GUID mode_;
  int w_, h_;
  OutPin* pin_ = nullptr;
};

// What a cut unit's headers say of its picture, read with the library's own header reader.
struct UnitPicture {
  int type = 0, progressive = 0, top_field_first = 0, repeat_first_field = 0;
  int group = 0, temporal_reference = 0;  // display order: (group, temporal_reference) ascends
};
std::vector<UnitPicture> UnitPictures(const std::vector<Bytes>& units) {
  std::vector<UnitPicture> out;
  Mpeg2Headers h;
  int group = 0;
  for (const Bytes& u : units) {
    for (size_t i = 0; i + 3 < u.size(); ++i)
      if (!u[i] && !u[i + 1] && u[i + 2] == 1 && u[i + 3] == 0xB8) ++group;
    vantra::BitReader r(u.data(), u.size());
    UnitPicture p;
    // A sequence header of a new size stops the reader; it goes on after it.
    int got = h.GetHeader(r);
    for (; got == 0 && h.sequence_changed; got = h.GetHeader(r)) h.sequence_changed = false;
    if (got == 1) {
      p.type = h.picture_coding_type;
      p.progressive = h.progressive_sequence || h.progressive_frame ? 1 : 0;
      p.top_field_first = h.top_field_first;
      p.repeat_first_field = h.repeat_first_field;
      p.group = group;
      p.temporal_reference = h.temporal_reference;
    }
    out.push_back(p);
  }
  return out;
}

// The units through kx_mpeg2dxva loaded by name, Opened and Inited with a kx_dxvaconn connector
// bound to the accelerator behind `renderer`'s input pin `pin` (connected in accelerator mode
// `mode`); one unit per Decode, time = the unit's index. `row` gets the row the connector locked.
Decoded RunIntoRenderer(const std::vector<Bytes>& units, const CLSID& renderer, const char16_t* pin, const GUID& mode,
                        int w, int h, int* row) {
  Decoded d;
  *row = -1;
  auto& L = Libs();
  auto* conn = L.create_conn();
  auto* dec = L.create();
  EXPECT_TRUE(conn && dec);
  if (!conn || !dec) return d;
  {
    conn->SetDxvaConfig(vantra::dxvaconn::kFamilyMpeg2, 5);
    ComPtr<IGraphBuilder> g;
    EXPECT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void()), S_OK);
    auto src = AcceleratorSource::Create(conn, mode, w, h);
    ComPtr<IBaseFilter> ren;
    if (renderer == CLSID_VideoRenderer) {
      EXPECT_EQ(dshow::CreateOffscreenVideoRenderer(nullptr, IID_IBaseFilter, ren.put_void()), S_OK);
    } else {
      EXPECT_EQ(dshow::CreateSoftwareRenderer(renderer, nullptr, IID_IBaseFilter, ren.put_void()), S_OK);
    }
    g->AddFilter(src.get(), u"src");
    g->AddFilter(ren.get(), u"ren");
    CMediaType mt;
    static_cast<AcceleratorSource*>(src.get())->GetPin(0)->GetMediaType(0, &mt);
    const auto in = dshow::test::Pin(ren.get(), pin);
    EXPECT_TRUE(in);
    if (in && g->ConnectDirect(dshow::test::Pin(src.get(), u"Out").get(), in.get(), &mt) == S_OK) {
      vantra::dxvaconn::DxvaConnectorInfo info;
      EXPECT_EQ(conn->GetDxvaInfo(&info), S_OK);
      ComPtr<IAcceleratorEngine> e;
      vantra::dxva::Accelerator* engine = nullptr;
      EXPECT_EQ(in->QueryInterface(IID_IAcceleratorEngine, e.put_void()), S_OK);
      EXPECT_EQ(e->GetEngine(&engine), S_OK);
      EXPECT_EQ(info.accelerator, engine) << "the connector holds the renderer pin's accelerator";
      if (engine && engine->locked())
        for (int r = 0; r < 9; ++r)
          if (engine->locked()->flags == vantra::dxva::Mpeg2ConfigRow(r)) *row = r;
      EXPECT_EQ(dec->Open(), 1);
      EXPECT_EQ(dec->Init(conn), 1);
      for (size_t i = 0; engine && i < units.size(); ++i) {
        d.results.push_back(dec->Decode(units[i].data(), static_cast<int32_t>(units[i].size()), 1,
                                        static_cast<uint32_t>(i), 0, 0));
        DecodedPicture p{};
        while (dec->GetPicture(&p)) {
          d.pictures.push_back(p);
          EXPECT_GE(p.surface_index, 0);
          EXPECT_LT(p.surface_index, info.surfaces);
          d.frames.push_back(engine->surfaces()[static_cast<size_t>(p.surface_index)].to_yuv420p());
        }
      }
      dec->Close();
      g->Disconnect(in.get());
      g->Disconnect(dshow::test::Pin(src.get(), u"Out").get());
    } else {
      ADD_FAILURE() << "the accelerator connection failed";
    }
  }
  L.close(dec);
  conn->Disconnect();
  L.close_conn(conn);
  return d;
}

// The DXVA MPEG-2 filter's picture decoder (velmo_dxva_video's) on `row`: the same cut units,
// the pictures it shows with their surfaces' contents.
struct FilterShown {
  std::vector<vantra::dxvafilter::ShownPicture> pictures;
  std::vector<Bytes> frames;
};
FilterShown FilterDecoding(const std::vector<Bytes>& units, int row, const AcceleratorSettings& settings) {
  FilterShown out;
  Accelerator accel(settings);
  vantra::dxvafilter::DirectPort port(accel);
  const int rows[] = {row};
  EXPECT_EQ(vantra::dxvafilter::LockConfiguration(port, rows), row);
  vantra::dxvafilter::PictureDecoder dec(port, row);
  auto collect = [&] {
    while (auto shown = dec.TakeShown()) {
      out.pictures.push_back(*shown);
      out.frames.push_back(accel.surfaces()[shown->surface].to_yuv420p());
    }
  };
  for (size_t i = 0; i < units.size(); ++i) {
    dec.Decode(units[i], static_cast<int64_t>(i));
    collect();
  }
  dec.Drain();
  collect();
  return out;
}

// kx_mpeg2dxva behind "Overlay Mixer2" (the viewer's default overlay mode), behind the offscreen
// renderer and on a bare accelerator: every picture comes out once, in display order, with its
// type, progressive, top-field-first, repeat_first_field, surface and time, and its surface
// equals the DXVA MPEG-2 filter's decoder on the same locked row bit for bit (a host-residual
// and an off-host coefficient row).
TEST(Mpeg2Dxva, SurfacesEqualTheDxvaFiltersForTheSameRow) {
  ASSERT_TRUE(Libs().ok());
  const Bytes& es = Elementary();
  ASSERT_FALSE(es.empty());
  const auto units = CutPictures(es);
  const auto heads = UnitPictures(units);
  struct Case {
    const char* name;
    const CLSID* renderer;  // none: a bare accelerator accepting only `row`
    const char16_t* pin;
    GUID mode;
    int row;
  };
  const Case cases[] = {
      {"Overlay Mixer2", &CLSID_OverlayMixer2, u"Input0", DXVA_ModeMPEG2_A, 0},
      {"offscreen renderer", &CLSID_VideoRenderer, u"Input", DXVA_ModeMPEG2_A, 0},
      {"bare accelerator, host residuals", nullptr, nullptr, {}, 0},
      {"bare accelerator, coefficients", nullptr, nullptr, {}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int row = c.row;
    const Decoded ours = c.renderer ? RunIntoRenderer(units, *c.renderer, c.pin, c.mode, 720, 576, &row)
                                    : RunStream(units, Sd(c.row));
    ASSERT_EQ(row, c.row) << "the connector locks the first row the accelerator accepts";
    ASSERT_GT(ours.frames.size(), 20u);
    // Once each, in display order, with the unit's own values.
    std::vector<bool> seen(units.size());
    for (size_t i = 0; i < ours.pictures.size(); ++i) {
      const DecodedPicture& p = ours.pictures[i];
      SCOPED_TRACE("picture " + std::to_string(i));
      ASSERT_LT(static_cast<size_t>(p.timestamp), units.size());
      const auto t = static_cast<size_t>(p.timestamp);
      EXPECT_FALSE(seen[t]) << "out twice";
      seen[t] = true;
      EXPECT_EQ(p.syncpoint, 1);
      EXPECT_EQ(p.type, heads[t].type);
      EXPECT_EQ(p.progressive, heads[t].progressive);
      EXPECT_EQ(p.field_flag, heads[t].top_field_first);
      EXPECT_EQ(p.repeat_first_field, heads[t].repeat_first_field);
      if (i > 0) {
        const UnitPicture& b = heads[static_cast<size_t>(ours.pictures[i - 1].timestamp)];
        EXPECT_TRUE(std::pair(b.group, b.temporal_reference) < std::pair(heads[t].group, heads[t].temporal_reference))
            << "display order";
      }
    }
    const FilterShown theirs = FilterDecoding(units, row, Sd(row));
    // The two may start at different pictures of the damaged start; from there on they agree.
    size_t k = 0;
    while (k < theirs.frames.size() && theirs.frames[k] != ours.frames[0]) ++k;
    ASSERT_LT(k, theirs.frames.size()) << "our first picture is none of the filter's";
    EXPECT_LE(k, 2u);
    size_t equal = 0, n = 0;
    for (size_t i = 0; i < ours.frames.size() && i + k < theirs.frames.size(); ++i, ++n) {
      const auto& f = theirs.pictures[i + k];
      const DecodedPicture& p = ours.pictures[i];
      equal += ours.frames[i] == theirs.frames[i + k];
      EXPECT_EQ(f.time.value_or(-1), p.timestamp) << i;
      EXPECT_EQ(f.coding_type, p.type) << i;
      EXPECT_EQ(f.progressive ? 1 : 0, p.progressive) << i;
      EXPECT_EQ(f.top_field_first ? 1 : 0, p.field_flag) << i;
    }
    EXPECT_EQ(equal, n);
    EXPECT_GE(n + 2, ours.frames.size());
  }
}

// The whole capture through every accepted configuration row against ffmpeg: the same pictures
// in display order within the transform's rounding, and every row bit for bit the same.
TEST(Mpeg2Dxva, CaptureMatchesFfmpegInEveryRow) {
  if (!vt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  ASSERT_TRUE(Libs().ok());
  const Bytes& es = Elementary();
  ASSERT_FALSE(es.empty());
  const auto units = CutPictures(es);
  ASSERT_GT(units.size(), 20u);
  const auto ffmpeg = FfmpegFrames(es, 720, 576);
  ASSERT_FALSE(ffmpeg.empty());
  const auto libmpeg2 = vantra::testing::Mpeg2decFrames(es, 720, 576);
  ASSERT_FALSE(libmpeg2.empty()) << "mpeg2dec is not installed or failed";
  std::vector<Bytes> first;
  for (int row : {0, 1, 3, 6, 7, 8}) {
    SCOPED_TRACE("row " + std::to_string(row));
    Decoded d = RunStream(units, Sd(row));
    ASSERT_GT(d.frames.size(), ffmpeg.size() * 9 / 10);
    for (const auto* ref : {&ffmpeg, &libmpeg2}) {
      SCOPED_TRACE(ref == &ffmpeg ? "against ffmpeg" : "against mpeg2dec");
      // A reference may hold back or drop the leading pictures it cannot decode; find our first
      // picture among its first ones.
      size_t offset = 0;
      double best = 0;
      for (size_t k = 0; k < 8 && k < ref->size(); ++k) {
        const double p = PlanesPsnr(d.frames[0], (*ref)[k]);
        if (p > best) best = p, offset = k;
      }
      double worst = 99, sum = 0;
      size_t n = 0;
      for (size_t i = 0; i < d.frames.size() && i + offset < ref->size(); ++i, ++n) {
        const double p = PlanesPsnr(d.frames[i], (*ref)[i + offset]);
        EXPECT_GE(p, 48.0) << "picture " << i;
        worst = std::min(worst, p);
        sum += p;
      }
      ASSERT_GT(n + 2, d.frames.size());
      EXPECT_GE(sum / double(n), 50.0);
      if (row == 0)
        std::printf("capture %s: %zu pictures, worst %.2f dB, mean %.2f dB (lowest plane)\n",
                    ref == &ffmpeg ? "ffmpeg" : "mpeg2dec", n, worst, sum / double(n));
    }
    if (first.empty())
      first = d.frames;
    else
      EXPECT_TRUE(first == d.frames) << "row " << row << " differs from row 0";
  }
  // An accelerator that decodes on its own thread (buffers busy until done) and a single
  // buffer pair give the same pictures.
  AcceleratorSettings s = Sd(7);
  s.worker = true;
  EXPECT_TRUE(RunStream(units, s).frames == first) << "worker";
  s = Sd(8);
  s.pairs = 1;
  s.residual_bytes = 64 * 1024;
  EXPECT_TRUE(RunStream(units, s).frames == first) << "one pair";
}

// A short stream from ffmpeg's MPEG-2 encoder over its moving test picture.
Bytes Encode(const std::string& options, int w, int h, int frames, const std::string& vf = "") {
  vt::TempDir dir;
  auto es = dir / "enc.m2v";
  const std::string cmd = "ffmpeg -v fatal -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) +
                          ":rate=25 -frames:v " + std::to_string(frames) + (vf.empty() ? "" : " -vf " + vf) +
                          " -c:v mpeg2video " + options + " -f mpeg2video " + vt::shell_quote(es.string());
  if (vt::run(cmd) != 0) return {};
  return vt::read_file(es);
}

// The picture_coding_type of a cut unit (0 when it holds no picture header).
int PictureType(const Bytes& u) {
  for (size_t i = 0; i + 5 < u.size(); ++i)
    if (!u[i] && !u[i + 1] && u[i + 2] == 1 && u[i + 3] == 0) return (u[i + 5] >> 3) & 7;
  return 0;
}

// Pairs our pictures with a reference's in order: the worst and the mean PSNR (lowest plane).
std::pair<double, double> Compare(const std::vector<Bytes>& ours, const std::vector<Bytes>& ref, size_t offset = 0) {
  double worst = 99, sum = 0;
  size_t n = 0;
  for (size_t i = 0; i < ours.size() && i + offset < ref.size(); ++i, ++n) {
    const double p = PlanesPsnr(ours[i], ref[i + offset]);
    worst = std::min(worst, p);
    sum += p;
  }
  return {worst, n ? sum / double(n) : 0};
}

AcceleratorSettings Sized(int w, int h, int row, int surfaces = 5) {
  AcceleratorSettings s = Sd(row);
  s.width = w;
  s.height = h;
  s.surfaces = surfaces;
  return s;
}

// Streams of ffmpeg's encoder that reach the other code tables and prediction forms: field
// motion and field DCT with the alternate scan, the intra table B-15 with the non-linear
// quantiser and escapes, 10-bit DC precision; in a host-residual and an off-host row.
TEST(Mpeg2Dxva, EncodedStreamsMatchFfmpeg) {
  if (!vt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  ASSERT_TRUE(Libs().ok());
  struct Case {
    const char* name;
    std::string options;
  };
  const Case cases[] = {
      {"progressive", "-g 12 -bf 2 -q:v 4"},
      {"interlaced", "-g 12 -bf 2 -q:v 3 -flags +ildct+ilme -alternate_scan 1 -top 1"},
      {"intra table, non-linear, escapes", "-g 6 -bf 1 -qmin 1 -qmax 28 -q:v 1 -intra_vlc 1 -non_linear_quant 1"},
      {"dc precision 10", "-g 9 -bf 2 -q:v 2 -dc 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes es = Encode(c.options, 352, 288, 14);
    ASSERT_FALSE(es.empty());
    const auto ref = FfmpegFrames(es, 352, 288);
    ASSERT_EQ(ref.size(), 14u);
    const auto libmpeg2 = vantra::testing::Mpeg2decFrames(es, 352, 288);
    ASSERT_EQ(libmpeg2.size(), 14u);
    for (int row : {0, 7}) {
      SCOPED_TRACE(row);
      Decoded d = RunStream(CutPictures(es), Sized(352, 288, row));
      // The last reference picture waits for a next one that never comes.
      ASSERT_EQ(d.frames.size() + 1, ref.size());
      for (const auto* r : {&ref, &libmpeg2}) {
        auto [worst, mean] = Compare(d.frames, *r);
        EXPECT_GE(worst, 48.0) << (r == &ref ? "ffmpeg" : "mpeg2dec");
        EXPECT_GE(mean, 50.0) << (r == &ref ? "ffmpeg" : "mpeg2dec");
        std::printf("%s row %d %s: worst %.2f dB, mean %.2f dB\n", c.name, row, r == &ref ? "ffmpeg" : "mpeg2dec", worst,
                    mean);
      }
      for (size_t i = 0; i < d.pictures.size(); ++i) EXPECT_EQ(d.pictures[i].timestamp >= 0, true);
    }
  }
}

// The top-left w x h of a planar 4:2:0 frame fw samples wide.
Bytes CropFrame(const Bytes& f, int fw, int w, int h) {
  const int fh = static_cast<int>(f.size() * 2 / 3 / static_cast<size_t>(fw));
  Bytes out;
  auto plane = [&](size_t at, int pw, int rows, int cw) {
    for (int y = 0; y < rows; ++y)
      out.insert(out.end(), f.begin() + static_cast<long>(at + static_cast<size_t>(y) * static_cast<size_t>(pw)),
                 f.begin() + static_cast<long>(at + static_cast<size_t>(y) * static_cast<size_t>(pw) + static_cast<size_t>(cw)));
  };
  const size_t ys = static_cast<size_t>(fw) * static_cast<size_t>(fh);
  plane(0, fw, h, w);
  plane(ys, fw / 2, h / 2, w / 2);
  plane(ys + ys / 4, fw / 2, h / 2, w / 2);
  return out;
}

// The DXVA MPEG-2 filter's reference stream set decoded through IMpeg2Dxva (each stream's end
// drained with an empty unit): ffmpeg's encodings with the broadcasters' coding tools, the
// writer's field pictures and rare tools, mjpegtools' dual-prime stream. Every picture within
// the bounds against ffmpeg and libmpeg2 (48 dB each, 50 dB mean, per plane), every surface
// equal to the filter's decoder on the same row, in a host-residual and a coefficient row.
TEST(Mpeg2Dxva, TheFiltersStreamSetMatchesBothReferencesAndTheFilter) {
  if (!vt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  ASSERT_TRUE(Libs().ok());
  struct Stream {
    std::string name;
    Bytes es;
    int w, h, frames;
  };
  std::vector<Stream> set;
  for (const auto& c : vt::kEncodeCases) {
    vt::TempDir dir;
    ASSERT_EQ(vt::run(vt::EncodeCommand(c, dir / "s.m2v")), 0) << c.name;
    set.push_back({c.name, vt::read_file(dir / "s.m2v"), c.width, c.height, c.frames});
  }
  for (uint32_t seed : {1u, 2u, 3u}) {
    vt::StreamWriter w(vt::kRareToolsWidth, vt::kRareToolsHeight, seed);
    vt::WriteRareToolsStream(w);
    set.push_back({"writer seed " + std::to_string(seed), w.bytes(), vt::kRareToolsWidth, vt::kRareToolsHeight,
                   vt::kRareToolsFrames});
  }
  if (vt::have_program("mpeg2enc")) {
    vt::TempDir dir;
    ASSERT_EQ(vt::run(vt::DualPrimeCommand(12, dir / "dp.m2v")), 0);
    set.push_back({"mpeg2enc dual prime", vt::read_file(dir / "dp.m2v"), 352, 288, 12});
  }
  for (const Stream& st : set) {
    SCOPED_TRACE(st.name);
    ASSERT_FALSE(st.es.empty());
    const auto ref = FfmpegFrames(st.es, st.w, st.h);
    const auto libmpeg2 = vantra::testing::Mpeg2decFrames(st.es, st.w, st.h);
    ASSERT_EQ(ref.size(), static_cast<size_t>(st.frames));
    ASSERT_EQ(libmpeg2.size(), static_cast<size_t>(st.frames)) << "mpeg2dec is not installed or failed";
    const auto units = CutPictures(st.es);
    const int coded_h = (st.h + 31) / 32 * 32;  // whole macroblock rows of both fields
    for (int row : {0, 6}) {
      SCOPED_TRACE(row);
      const Decoded d = RunStream(units, Sized(st.w, coded_h, row), 0, SIZE_MAX, true);
      ASSERT_EQ(d.frames.size(), static_cast<size_t>(st.frames));
      std::vector<Bytes> shown;
      for (const Bytes& f : d.frames) shown.push_back(coded_h == st.h ? f : CropFrame(f, st.w, st.w, st.h));
      for (const auto* r : {&ref, &libmpeg2}) {
        const auto [worst, mean] = Compare(shown, *r);
        EXPECT_GE(worst, 48.0) << (r == &ref ? "ffmpeg" : "mpeg2dec");
        EXPECT_GE(mean, 50.0) << (r == &ref ? "ffmpeg" : "mpeg2dec");
      }
      const FilterShown theirs = FilterDecoding(units, row, Sized(st.w, coded_h, row));
      EXPECT_TRUE(theirs.frames == d.frames) << "the filter's decoder on the same row";
    }
  }
}

// Skip modes on the capture: the pictures each mode keeps, each equal to ffmpeg's decoding of
// that picture, in display order. (ffmpeg's own -skip_frame on an elementary stream still
// shows P pictures under "nointra", so its full decoding is the reference here.)
TEST(Mpeg2Dxva, SkipModesAgainstFfmpeg) {
  if (!vt::have_program("ffmpeg") || !vt::have_program("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
  ASSERT_TRUE(Libs().ok());
  const Bytes& es = Elementary();
  auto units = CutPictures(es);
  // The capture ends inside its last picture (an I picture), which cannot decode.
  ASSERT_EQ(PictureType(units.back()), 1);
  units.pop_back();
  const auto ref = FfmpegFrames(es, 720, 576);
  ASSERT_FALSE(ref.empty());
  int count[4] = {};
  for (const auto& u : units) ++count[PictureType(u) & 3];
  struct Case {
    uint32_t flags;
    int want;  // pictures out: the last reference waits for a next one
  };
  for (const Case& c : {Case{kSkipNonIntra, count[1] - 1}, Case{kSkipB, count[1] + count[2] - 1},
                        Case{kSkipNone | SkipLevelFlags(2), count[1] - 1}}) {
    SCOPED_TRACE(c.flags);
    Decoded d = RunStream(units, Sd(7), c.flags);
    EXPECT_EQ(static_cast<int>(d.frames.size()), c.want);
    size_t at = 0;
    for (size_t i = 0; i < d.frames.size(); ++i) {
      EXPECT_NE(d.pictures[i].type, 3);
      if (c.flags != kSkipB) {
        EXPECT_EQ(d.pictures[i].type, 1);
      }
      // The same picture further on in ffmpeg's display order.
      double best = 0;
      size_t where = at;
      for (size_t k = at; k < ref.size(); ++k) {
        const double p = Psnr(d.frames[i], ref[k]);
        if (p > best) best = p, where = k;
        if (best > 60) break;
      }
      EXPECT_GT(best, 38.0) << i;
      at = where + 1;
    }
  }
  // Mode 3: every second B picture of the stream's list, the first after a flush dropped.
  std::string list;
  vt::TempDir dir;
  vt::write_file(dir / "s.m2v", es);
  ASSERT_EQ(vt::run("ffprobe -v quiet -show_frames -show_entries frame=pict_type -of csv=p=0 " +
                        vt::shell_quote((dir / "s.m2v").string()),
                    &list),
            0);
  std::vector<int> types;
  std::istringstream lines(list);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || (line.size() > 1 && std::isalpha(static_cast<unsigned char>(line[1])))) continue;
    if (line[0] == 'I' || line[0] == 'P' || line[0] == 'B') types.push_back(line[0] == 'I' ? 1 : line[0] == 'P' ? 2 : 3);
  }
  // Our decoder meets the two leading B pictures too (counted, then skipped for want of
  // references), so the counting runs over the whole list.
  std::vector<int> want;
  int b = 0;
  for (int t : types)
    if (t != 3 || (++b % 2) == 0) want.push_back(t);
  Decoded d = RunStream(units, Sd(7), kSkipHalfB);
  std::vector<int> got;
  for (const auto& p : d.pictures) got.push_back(p.type);
  // The leading B pictures of the list cannot be decoded: compare from the first I picture.
  auto first_i = std::find(want.begin(), want.end(), 1);
  // The list ends with the cut-off I picture, and the reference before it waits for a next one.
  ASSERT_GE(want.end() - first_i, 2);
  EXPECT_EQ(got, std::vector<int>(first_i, want.end() - 2));
}

// Sequence header results against ffprobe: size (rounded to whole macroblocks, 32 lines for
// interlaced streams), rate, aspect and progressive.
TEST(Mpeg2Dxva, HeadersAgainstFfprobe) {
  if (!vt::have_program("ffmpeg") || !vt::have_program("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
  ASSERT_TRUE(Libs().ok());
  struct Case {
    int w, h;
    std::string options;
    int want_h, progressive;
    float rate;
    int ax, ay;
  };
  const Case cases[] = {
      {1280, 720, "-r 50 -aspect 16:9", 720, 1, 50.0f, 16, 9},
      {1280, 720, "-r 24000/1001 -aspect 16:9 -flags +ildct+ilme", 736, 0, 23.976f, 16, 9},
      {352, 288, "-r 25 -aspect 4:3", 288, 1, 25.0f, 4, 3},
      {704, 480, "-r 30000/1001 -aspect 2.21", 480, 1, 29.97f, 221, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const Bytes es = Encode(c.options + " -g 1", c.w, c.h, 1);
    ASSERT_FALSE(es.empty());
    vt::TempDir dir;
    vt::write_file(dir / "h.m2v", es);
    std::string probe;
    vt::run("ffprobe -v quiet -show_entries stream=width,height -of csv=p=0 " + vt::shell_quote((dir / "h.m2v").string()),
            &probe);
    int pw = 0, ph = 0;
    std::sscanf(probe.c_str(), "%d,%d", &pw, &ph);
    EXPECT_EQ(pw, c.w);
    EXPECT_EQ(ph, c.h);

    Accelerator accel(Sized(c.w, c.want_h, 0));
    auto& L = Libs();
    auto* conn = L.create_conn();
    auto* dec = L.create();
    ASSERT_EQ(conn->Connect(&accel, c.w, c.want_h), S_OK);
    ASSERT_EQ(dec->Init(conn), 1);
    const auto units = CutPictures(es);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(dec->Decode(units[0].data(), static_cast<int32_t>(units[0].size()), 0, 0, 0, 0), 1);
    const StreamInfo* si = dec->GetStreamInfo();
    EXPECT_EQ(si->width, (pw + 15) / 16 * 16);
    EXPECT_EQ(si->height, c.want_h);
    EXPECT_EQ(si->progressive, c.progressive);
    EXPECT_NEAR(si->frame_rate, c.rate, 0.001);
    EXPECT_EQ(si->aspect_x, c.ax);
    EXPECT_EQ(si->aspect_y, c.ay);
    DecodedPicture p{};
    EXPECT_EQ(dec->GetPicture(&p), 1);
    EXPECT_EQ(p.progressive, c.progressive);
    L.close(dec);
    L.close_conn(conn);
  }
}

// One decoder through its life: before the first sequence header, after a flush, after a
// broken P picture, across a size change, and with an Init size rounded up to 1088 lines.
TEST(Mpeg2Dxva, DecoderStates) {
  if (!vt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  ASSERT_TRUE(Libs().ok());
  auto& L = Libs();
  const Bytes es = Encode("-g 6 -bf 0 -q:v 4", 352, 288, 12);
  const auto units = CutPictures(es);
  ASSERT_EQ(units.size(), 12u);
  ASSERT_EQ(PictureType(units[0]), 1);
  ASSERT_EQ(PictureType(units[1]), 2);
  Accelerator accel(Sized(352, 288, 7));
  auto* conn = L.create_conn();
  auto* dec = L.create();
  ASSERT_EQ(conn->Connect(&accel, 352, 288), S_OK);
  ASSERT_EQ(dec->Init(nullptr), 0);
  ASSERT_EQ(dec->Init(conn), 1);
  auto decode = [&](const Bytes& u) { return dec->Decode(u.data(), static_cast<int32_t>(u.size()), 1, 7, 0, 0); };
  DecodedPicture p{};
  EXPECT_EQ(dec->Decode(nullptr, 10, 0, 0, 0, 0), 0);
  EXPECT_EQ(dec->Decode(units[0].data(), 0, 0, 0, 0, 0), 0);
  // A P picture without its headers: no sequence header seen.
  const Bytes& p1 = units[1];
  EXPECT_EQ(decode(p1), 0);
  EXPECT_EQ(decode(units[0]), 1);
  EXPECT_EQ(dec->GetPicture(&p), 1);
  EXPECT_EQ(p.type, 1);
  EXPECT_EQ(p.syncpoint, 1);
  EXPECT_EQ(p.timestamp, 7);
  EXPECT_EQ(decode(units[1]), 1);
  EXPECT_EQ(dec->Flush(), S_OK);
  EXPECT_EQ(dec->GetPicture(&p), 0);
  EXPECT_EQ(decode(units[2]), 0) << "after a flush nothing until a sequence header";
  // A P picture broken in its slices resets the decoder: nothing until a sequence header and
  // an I picture.
  EXPECT_EQ(decode(units[0]), 1);
  Bytes broken = units[1];
  for (size_t i = broken.size() / 2; i < broken.size(); ++i) broken[i] = 0xFF;
  EXPECT_EQ(decode(broken), 0);
  EXPECT_EQ(decode(units[2]), 0);
  EXPECT_EQ(decode(units[3]), 0);
  EXPECT_EQ(decode(units[6]), 1) << "the next group's I picture with its sequence header";
  EXPECT_EQ(decode(units[7]), 1);
  while (dec->GetPicture(&p)) {
  }
  // The end of the stream: an empty unit hands out the P picture held for the next reference,
  // once.
  EXPECT_EQ(dec->Decode(units[0].data(), 0, 0, 0, 0, 0), 1);
  EXPECT_EQ(dec->GetPicture(&p), 1);
  EXPECT_EQ(p.type, 2);
  EXPECT_EQ(dec->Decode(units[0].data(), 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(dec->GetPicture(&p), 0);
  // A broken P picture after a whole one: the whole one, held for display order, goes out
  // before the decoder resets at the next call.
  EXPECT_EQ(decode(units[8]), 1);
  EXPECT_EQ(dec->GetPicture(&p), 0) << "held until the next reference";
  Bytes broken9 = units[9];
  for (size_t i = broken9.size() / 2; i < broken9.size(); ++i) broken9[i] = 0xFF;
  EXPECT_EQ(decode(broken9), 1);
  EXPECT_EQ(dec->GetPicture(&p), 1);
  EXPECT_EQ(p.type, 2);
  EXPECT_EQ(dec->GetPicture(&p), 0);
  EXPECT_EQ(decode(units[10]), 0) << "reset: nothing until a sequence header";
  EXPECT_EQ(dec->Decode(units[0].data(), 0, 0, 0, 0, 0), 0);
  // Another size: 1 for every picture with a sequence header until Init runs again.
  const Bytes big = Encode("-g 1 -q:v 4", 480, 272, 2);
  const auto bu = CutPictures(big);
  ASSERT_EQ(bu.size(), 2u);
  EXPECT_EQ(decode(bu[0]), 1);
  EXPECT_EQ(dec->GetPicture(&p), 0);
  EXPECT_EQ(decode(bu[1]), 1);
  EXPECT_EQ(dec->GetPicture(&p), 0);
  EXPECT_EQ(dec->GetStreamInfo()->width, 480);
  L.close(dec);
  L.close_conn(conn);

  // 1920x1080 against an Init of 1920x1088 is no change; an Init of 1920x1080 is one, and the
  // rounded size becomes current.
  const Bytes hd = Encode("-g 1 -q:v 8", 1920, 1080, 1);
  const auto hu = CutPictures(hd);
  ASSERT_EQ(hu.size(), 1u);
  for (int init_h : {1088, 1080}) {
    AcceleratorSettings s = Sized(1920, init_h, 7, 3);
    Accelerator a(s);
    auto* c = L.create_conn();
    auto* d = L.create();
    ASSERT_EQ(c->Connect(&a, 1920, init_h), S_OK);
    ASSERT_EQ(d->Init(c), 1);
    EXPECT_EQ(d->Decode(hu[0].data(), static_cast<int32_t>(hu[0].size()), 0, 0, 0, 0), 1);
    EXPECT_EQ(d->GetPicture(&p), init_h == 1088 ? 1 : 0) << init_h;
    EXPECT_EQ(d->GetStreamInfo()->height, 1088);
    L.close(d);
    L.close_conn(c);
  }
}

// Damaged pictures (cut short, bits flipped, zeroed) never make the decoder read or write out of
// bounds, and clean pictures decode again afterwards.
TEST(Mpeg2Dxva, DamagedInputIsContained) {
  if (!vt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  ASSERT_TRUE(Libs().ok());
  auto units = CutPictures(Elementary());
  units.resize(std::min<size_t>(units.size(), 40));
  std::vector<Bytes> damaged;
  std::mt19937 rng(5);
  for (size_t i = 0; i < units.size(); ++i) {
    Bytes u = units[i];
    switch (i % 4) {
      case 0: u.resize(u.size() / 3); break;
      case 1:
        for (int k = 0; k < 20; ++k) u[rng() % u.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 2: std::fill(u.begin() + static_cast<long>(u.size() / 2), u.end(), 0); break;
      default: break;
    }
    damaged.push_back(std::move(u));
  }
  for (const auto& u : units) damaged.push_back(u);
  Decoded d = RunStream(damaged, Sd(0));
  size_t late = 0;
  for (size_t i = 40; i < d.results.size(); ++i) late += d.results[i] == 1;
  EXPECT_GT(late, 30u) << "the clean pictures after the damage decode again";
}

// Writes a small field-coded stream (ffmpeg's encoder makes frame pictures only): frames of
// two field pictures each, I/P, P/P, then two B frames and a P frame, with field vectors, field
// selects across frames and within a frame, coded and skipped macroblocks.
class FieldStreamWriter {
 public:
  static constexpr int kW = 64, kH = 64;

  Bytes Stream() {
    sequence();
    frame(1, 0, 2);
    frame(2, 3, 2);
    frame(3, 1, 3);
    frame(3, 2, 3);
    frame(2, 6, 2);
    start(0xB7);
    return out_;
  }

 private:
  void bits(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      acc_ = static_cast<uint8_t>(acc_ << 1 | ((v >> i) & 1));
      if (++nacc_ == 8) out_.push_back(acc_), nacc_ = 0, acc_ = 0;
    }
  }
  void code(const char* s) {
    for (; *s; ++s)
      if (*s == '0' || *s == '1') bits(static_cast<uint32_t>(*s - '0'), 1);
  }
  void start(uint8_t c) {
    while (nacc_) bits(0, 1);
    out_.insert(out_.end(), {0, 0, 1, c});
  }
  void sequence() {
    start(0xB3);
    bits(kW, 12), bits(kH, 12), bits(1, 4), bits(3, 4), bits(1000, 18), bits(1, 1), bits(20, 10), bits(0, 1);
    bits(0, 1), bits(0, 1);
    start(0xB5);
    bits(1, 4), bits(0x48, 8), bits(0, 1), bits(1, 2), bits(0, 2), bits(0, 2), bits(0, 12), bits(1, 1), bits(0, 8);
    bits(0, 1), bits(0, 2), bits(0, 5);
  }
  // A frame as two field pictures: the top field first; an I frame's bottom field is a P field.
  void frame(int type, int temporal, int second_type) {
    field(type, temporal, 1, false, false);
    field(type == 1 ? second_type : type, temporal, 2, true, type == 1);
  }
  // `own_first_only`: the P field of an I frame, which can predict only from its first field.
  void field(int type, int temporal, int structure, bool second, bool own_first_only) {
    start(0x00);
    bits(static_cast<uint32_t>(temporal), 10), bits(static_cast<uint32_t>(type), 3), bits(0xFFFF, 16);
    if (type >= 2) bits(0, 1), bits(7, 3);
    if (type == 3) bits(0, 1), bits(7, 3);
    bits(0, 1);
    start(0xB5);
    bits(8, 4);
    bits(type >= 2 ? 1 : 15, 4), bits(type >= 2 ? 1 : 15, 4), bits(type == 3 ? 1 : 15, 4), bits(type == 3 ? 1 : 15, 4);
    bits(0, 2), bits(static_cast<uint32_t>(structure), 2), bits(0, 1), bits(0, 1), bits(0, 1), bits(0, 1), bits(0, 1);
    bits(0, 1), bits(0, 1), bits(0, 1), bits(0, 1), bits(0, 1);
    const int mbw = kW / 16, rows = kH / 32;
    for (int r = 0; r < rows; ++r) {
      start(static_cast<uint8_t>(1 + r));
      bits(8, 5), bits(0, 1);
      int px = 0, py = 0;  // the vector predictors (reset at the slice and by skipped P macroblocks)
      auto delta = [&](int want, int& pred) {
        code(want == pred ? "1" : want > pred ? "010" : "011");
        pred = want;
      };
      for (int c = 0; c < mbw; ++c) {
        const int k = r * mbw + c + structure * 7 + temporal * 3;
        if (type == 1) {
          code("1"), code("1");  // increment 1, intra
          for (int b = 0; b < 6; ++b) {
            // DC differential of 3 bits: -7..-4 or 4..7.
            const int d = (k + b) % 2 ? 4 + (k + b) % 4 : -(4 + (k * 3 + b) % 4);
            code(b < 4 ? "101" : "110");
            bits(static_cast<uint32_t>(d > 0 ? d : d + 7), 3);
            code("10");  // end of block
          }
          continue;
        }
        // Every third macroblock after the first of a row is skipped (a skipped P macroblock
        // predicts from the field of its own parity, which the first frame does not have).
        const bool skips = !own_first_only;
        if (skips && c > 0 && c % 3 == 2) {
          if (type == 2) px = py = 0;
          continue;
        }
        code(skips && c > 0 && c % 3 == 0 ? "011" : "1");  // increment 2 over a skipped one, else 1
        code(type == 2 ? "1" : "0011");           // forward motion with a pattern
        code("01");                               // field prediction
        // The same parity or the other one, in this frame's first field when it is the second.
        bits(own_first_only ? 0 : static_cast<uint32_t>((k + (second ? 1 : 0)) % 2), 1);
        // Vectors stay inside the picture: half a sample right or down, never past the edge.
        delta(k % 2 && c < mbw - 1 ? 1 : 0, px);
        delta(r == rows - 1 || k % 3 ? 0 : 1, py);
        code("111");  // blocks 0-3
        for (int b = 0; b < 4; ++b) code((k + b) % 2 ? "10" : "11"), code("10");  // one +-1, end
      }
    }
  }

  Bytes out_;
  uint8_t acc_ = 0;
  int nacc_ = 0;
};

// Field pictures decode by field rules: both fields on one surface, the frame out once.
TEST(Mpeg2Dxva, FieldPicturesMatchFfmpeg) {
  if (!vt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  ASSERT_TRUE(Libs().ok());
  const Bytes es = FieldStreamWriter().Stream();
  const auto ref = FfmpegFrames(es, 64, 64);
  ASSERT_EQ(ref.size(), 5u);
  for (int row : {0, 7, 8}) {
    SCOPED_TRACE(row);
    // One field per Decode, as a cutter at every picture start gives them.
    Decoded d = RunStream(CutPictures(es), Sized(64, 64, row, 4));
    ASSERT_EQ(d.frames.size(), 4u);
    auto [worst, mean] = Compare(d.frames, ref);
    EXPECT_GT(worst, 40.0);
    const int types[] = {1, 3, 3, 2};
    for (size_t i = 0; i < d.pictures.size(); ++i) {
      EXPECT_EQ(d.pictures[i].type, types[i]);
    }
  }
  // Both fields of a frame in one Decode.
  std::vector<Bytes> frames;
  const auto fields = CutPictures(es);
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    Bytes f = fields[i];
    f.insert(f.end(), fields[i + 1].begin(), fields[i + 1].end());
    frames.push_back(f);
  }
  Decoded d = RunStream(frames, Sized(64, 64, 0, 4));
  ASSERT_EQ(d.frames.size(), 4u);
  EXPECT_GT(Compare(d.frames, ref).first, 40.0);
}

// Position of the first start code `code` at or after `from` in a unit.
size_t FindCode(const Bytes& u, uint8_t code, size_t from = 0) {
  for (size_t i = from; i + 3 < u.size(); ++i)
    if (!u[i] && !u[i + 1] && u[i + 2] == 1 && u[i + 3] == code) return i;
  return std::string::npos;
}

// Damaged headers and slices of an I-P stream, each in the P picture: the picture is dropped
// (or, for slice rows past the height, ends there), nothing escapes, and the decoder starts
// again at the next sequence header and I picture.
TEST(Mpeg2Dxva, BadHeadersAndSlices) {
  if (!vt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  ASSERT_TRUE(Libs().ok());
  const Bytes es = Encode("-g 3 -bf 0 -q:v 4", 352, 288, 6);
  const auto units = CutPictures(es);
  ASSERT_EQ(units.size(), 6u);
  ASSERT_EQ(PictureType(units[1]), 2);
  struct Case {
    const char* name;
    void (*damage)(Bytes&);
    int want;  // Decode's result for the damaged P picture
  };
  const Case cases[] = {
      {"quantiser_scale_code 0",
       [](Bytes& u) {
         const size_t at = FindCode(u, 0x01);
         u[at + 4] &= 0x07;
       },
       0},
      {"f_code 0",
       [](Bytes& u) {
         const size_t at = FindCode(u, 0xB5, FindCode(u, 0x00));
         u[at + 4] = static_cast<uint8_t>(u[at + 4] & 0xF0);
       },
       0},
      {"f_code 15",
       [](Bytes& u) {
         const size_t at = FindCode(u, 0xB5, FindCode(u, 0x00));
         u[at + 4] = static_cast<uint8_t>(u[at + 4] | 0x0F);
         u[at + 5] = 0xFF;
       },
       0},
      {"reserved picture_coding_type 4",
       [](Bytes& u) {
         const size_t at = FindCode(u, 0x00);
         u[at + 5] = static_cast<uint8_t>((u[at + 5] & ~0x38) | 4 << 3);
       },
       0},
      {"reserved picture_structure 0",
       [](Bytes& u) {
         const size_t at = FindCode(u, 0xB5, FindCode(u, 0x00));
         u[at + 6] &= 0xFC;
       },
       0},
      {"slice rows past the height",
       [](Bytes& u) {
         // Every slice from the second row on claims the last row code.
         for (size_t i = 0; i + 3 < u.size(); ++i)
           if (!u[i] && !u[i + 1] && u[i + 2] == 1 && u[i + 3] >= 0x02 && u[i + 3] <= 0xAF) u[i + 3] = 0xAF;
       },
       1},
      {"picture without slices",
       [](Bytes& u) { u.resize(FindCode(u, 0x01)); },
       1},
      // The data ends inside a macroblock: a broken picture.
      {"truncated slice",
       [](Bytes& u) { u.resize(FindCode(u, 0x01) + 9); },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes p = units[1];
    c.damage(p);
    Decoded d = RunStream({units[0], p, units[2], units[3], units[4], units[5]}, Sized(352, 288, 0));
    ASSERT_EQ(d.results.size(), 6u);
    EXPECT_EQ(d.results[0], 1);
    EXPECT_EQ(d.results[1], c.want);
    if (c.want == 0) {
      EXPECT_EQ(d.results[2], 0) << "no references after a failed P picture";
    }
    EXPECT_EQ(d.results[3], 1) << "the next group's I picture";
    EXPECT_EQ(d.results[4], 1);
  }
}

// Header parsing on its own: aspect codes, frame rates, reserved extensions, and a sequence
// header without matrices restoring the defaults after a quant matrix extension.
TEST(Mpeg2Headers, Values) {
  auto sequence = [](int w, int h, int aspect, int rate, bool progressive, bool matrix_ext, int ext_id) {
    Bytes b;
    uint64_t acc = 0;
    int n = 0;
    auto bits = [&](uint32_t v, int k) {
      for (int i = k - 1; i >= 0; --i) {
        acc = acc << 1 | ((v >> i) & 1);
        if (++n == 8) b.push_back(static_cast<uint8_t>(acc)), n = 0, acc = 0;
      }
    };
    auto start = [&](uint8_t c) {
      while (n) bits(0, 1);
      b.insert(b.end(), {0, 0, 1, c});
    };
    start(0xB3);
    bits(static_cast<uint32_t>(w), 12), bits(static_cast<uint32_t>(h), 12), bits(static_cast<uint32_t>(aspect), 4);
    bits(static_cast<uint32_t>(rate), 4), bits(1000, 18), bits(1, 1), bits(20, 10), bits(0, 1), bits(0, 1), bits(0, 1);
    start(0xB5);
    bits(1, 4), bits(0x48, 8), bits(progressive, 1), bits(1, 2), bits(0, 4), bits(0, 12), bits(1, 1), bits(0, 8);
    bits(0, 1), bits(0, 7);
    if (ext_id) start(0xB5), bits(static_cast<uint32_t>(ext_id), 4), bits(0, 4);
    if (matrix_ext) {
      start(0xB5);
      bits(3, 4), bits(1, 1);
      for (int i = 0; i < 64; ++i) bits(50, 8);
      bits(0, 3);
    }
    start(0xB7);
    return b;
  };
  struct Case {
    int w, h, aspect, rate;
    bool progressive;
    int want_w, want_h, ax, ay;
    float fps;
  };
  const Case cases[] = {
      {1920, 1080, 3, 3, true, 1920, 1088, 16, 9, 25.0f},   {1920, 1080, 3, 4, false, 1920, 1088, 16, 9, 29.97f},
      {1280, 720, 1, 1, true, 1280, 720, 1, 1, 23.976f},    {1280, 720, 4, 7, false, 1280, 736, 221, 100, 59.94f},
      {720, 576, 2, 0, false, 720, 576, 4, 3, 0.0f},        {700, 570, 9, 9, true, 704, 576, 4, 3, -1.0f},
  };
  for (const Case& c : cases) {
    Mpeg2Headers h;
    const Bytes b = sequence(c.w, c.h, c.aspect, c.rate, c.progressive, false, 0);
    vantra::BitReader r(b.data(), b.size());
    EXPECT_EQ(h.GetHeader(r), 0);
    EXPECT_EQ(h.info.width, c.want_w);
    EXPECT_EQ(h.info.height, c.want_h);
    EXPECT_EQ(h.info.progressive, c.progressive ? 1 : 0);
    EXPECT_EQ(h.info.aspect_x, c.ax);
    EXPECT_EQ(h.info.aspect_y, c.ay);
    EXPECT_NEAR(h.info.frame_rate, c.fps, 0.001);
    EXPECT_TRUE(h.sequence_seen);
  }
  Mpeg2Headers h;
  h.width = 720, h.height = 576;
  const Bytes loaded = sequence(720, 576, 2, 3, false, true, 6);
  vantra::BitReader r1(loaded.data(), loaded.size());
  ::testing::internal::CaptureStderr();
  h.GetHeader(r1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("reserved extension start code ID 6\n"), std::string::npos);
  EXPECT_EQ(h.matrix[0][5], 50);
  EXPECT_EQ(h.matrix[2][5], 50);
  EXPECT_FALSE(h.sequence_changed);
  const Bytes plain = sequence(720, 576, 2, 3, false, false, 0);
  vantra::BitReader r2(plain.data(), plain.size());
  h.GetHeader(r2);
  EXPECT_EQ(h.matrix[0][5], kDefaultIntraMatrix[5]);
  EXPECT_EQ(h.matrix[1][5], 16);
}

}  // namespace

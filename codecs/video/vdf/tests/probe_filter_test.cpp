// "Oska MPEG2 DXVA2(EVR) Decoder" (vdfprobe) in graphs: push source -> the filter -> the
// enhanced renderer, whose decoder service makes the surfaces the filter's samples stand for.
// The pictures shown against the first accelerator front's decoding of the same stream, and
// input that must be refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "dshow/graph.h"
#include "dshow/testfilters.h"
#include "dshow/video_renderers.h"
#include "decode_stream.h"
#include "vantra/testing.h"
#include "vdf/dxva2.h"
#include "vdf/vdf.h"

namespace vt = vantra::testing;
using namespace vantra;
using dshow::test::PushSource;
using Bytes = std::vector<uint8_t>;

namespace {

// Plays MPEG-2 elementary streams through a source, decoder and renderer graph and compares what
// the renderer receives with independent decodings. Play builds the graph, runs it to completion
// and returns a Shown, filled by a callback on the renderer; Mpeg2Type and SequenceHeader prepare
// the input type it connects with. FirstFront and ffmpeg supply the expected pictures, all reduced
// to the same planar 4:2:0 layout so that they can be compared byte by byte. The remaining tests
// ask the pins directly, or stop at a connection that has to fail. Most streams are made by
// running ffmpeg, so it has to be installed.
const GUID kMpeg2Video = guid("E06D8026-DB46-11CF-B4D1-00805F6CBBEA");

// The result of FindPin is dropped, so a wrong id shows only when the caller uses the returned
// pointer.
ComPtr<IPin> Pin(IBaseFilter* f, const char16_t* id) {
  ComPtr<IPin> p;
  f->FindPin(id, p.put());
  return p;
}

// MPEG-2 video with an MPEG2VIDEOINFO carrying `seq` as its sequence header.
CMediaType Mpeg2Type(int w, int h, const Bytes& seq, DWORD declared = 0) {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&kMpeg2Video);
  mt.SetFormatType(&FORMAT_MPEG2Video);
  // The sequence header bytes start at dwSequenceHeader itself, so the block is the fixed part
  // plus exactly seq.size() bytes. With an empty `seq` it is shorter than sizeof(MPEG2VIDEOINFO),
  // and nothing may be written at or past that member.
  const size_t head = offsetof(MPEG2VIDEOINFO, dwSequenceHeader);
  BYTE* f = mt.AllocFormatBuffer(ULONG(head + seq.size()));
  // Clears the whole block, so every header field not set below reads as zero.
  std::memset(f, 0, head + seq.size());
  auto* m = reinterpret_cast<MPEG2VIDEOINFO*>(f);
  m->hdr.bmiHeader.biWidth = w;
  m->hdr.bmiHeader.biHeight = h;
  // In units of 100 ns: 400000 is 40 ms, or 25 pictures a second.
  m->hdr.AvgTimePerFrame = 400000;
  // A nonzero `declared` changes only the stated length, not the allocation. With 12 bytes given
  // and 4000 declared, the type claims 3988 bytes beyond its block, which the refusal test relies
  // on.
  m->cbSequenceHeader = declared ? declared : DWORD(seq.size());
  if (!seq.empty()) std::memcpy(f + head, seq.data(), seq.size());
  return mt;
}

// What one Play run produced. The three vectors grow together, one entry per picture, so index i
// means the same picture in each. If the output does not connect, they stay empty, both connection
// sizes stay 0x0 and `connect` holds the error.
struct Shown {
  std::vector<Bytes> frames;  // planar 4:2:0 of the surface's whole size
  std::vector<REFERENCE_TIME> times;
  std::vector<std::pair<int, int>> sizes;  // of each picture
  HRESULT connect = E_FAIL;
  // The output connection's picture size when connected and after the run.
  std::pair<LONG, LONG> connected{}, ended{};
};

// Reads the size from a VIDEOINFOHEADER2 format only; an unconnected pin or another format gives
// 0x0, which matches no size expected by the tests.
std::pair<LONG, LONG> ConnectionSize(IPin* pin) {
  AM_MEDIA_TYPE mt{};
  if (FAILED(pin->ConnectionMediaType(&mt))) return {};
  std::pair<LONG, LONG> out{};
  if (mt.formattype == FORMAT_VideoInfo2 && mt.cbFormat >= sizeof(VIDEOINFOHEADER2)) {
    const auto* v = reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat);
    // A negative biHeight marks a top-down picture, so only its magnitude is the height.
    out = {v->bmiHeader.biWidth, std::abs(v->bmiHeader.biHeight)};
  }
  // ConnectionMediaType fills in a copy whose format block belongs to the caller, hence the
  // release after the last read through `v`.
  FreeMediaType(mt);
  return out;
}

// `lateness`, when not 0, is reported on the output before the run (a quality message).
Shown Play(const Bytes& es, const CMediaType& type, const CLSID& renderer, const char16_t* rendererPin,
           REFERENCE_TIME lateness = 0) {
  ComPtr<IGraphBuilder> g;
  EXPECT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void()), S_OK);
  PushSource* src = nullptr;
  auto fsrc = PushSource::Create(&src);
  ComPtr<IBaseFilter> dec;
  EXPECT_EQ(vdf::CreateVdf(nullptr, IID_IBaseFilter, dec.put_void()), S_OK);
  ComPtr<IBaseFilter> ren;
  dshow::SoftwareVideo* video = nullptr;
  EXPECT_EQ(dshow::CreateSoftwareRenderer(renderer, nullptr, IID_IBaseFilter, ren.put_void(), &video), S_OK);
  Shown out;
  std::mutex m;
  // The callback holds references to `out` and `m`, which are locals here, so the graph has to be
  // stopped before Play returns after a run.
  video->SetPictureTap([&](const dshow::RawPicture& p) {
    // NV12 or YUY2 (chroma read from the first of its two lines) to planar 4:2:0.
    const size_t w = size_t(p.width), h = size_t(p.height);
    Bytes f;
    if (p.subtype == MEDIASUBTYPE_NV12) {
      // This branch takes rows to be exactly w bytes apart and the chroma to follow the luma
      // directly; the YUY2 branch steps by the pitch instead.
      f.assign(p.data, p.data + w * h);
      const uint8_t* uv = p.data + w * h;
      // NV12 interleaves U and V, so the outer loop over c collects all of U before all of V. For
      // c = 1, y = 0, x = 1 it reads uv[3], the second V sample.
      for (size_t c = 0; c < 2; ++c)
        for (size_t y = 0; y < h / 2; ++y)
          for (size_t x = 0; x < w / 2; ++x) f.push_back(uv[y * w + 2 * x + c]);
    } else {
      for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x) f.push_back(p.data[y * p.pitch + 2 * x]);
      // YUY2 stores Y U Y V for two pixels, so the offset 1 + 2 * c is 1 for U and 3 for V.
      // Stepping by 2 * y rows halves the chroma vertically.
      for (size_t c = 0; c < 2; ++c)
        for (size_t y = 0; y < h / 2; ++y)
          for (size_t x = 0; x < w / 2; ++x) f.push_back(p.data[2 * y * p.pitch + 4 * x + 1 + 2 * c]);
    }
    // The conversion is done before the lock is taken; the three appends share one lock so that
    // their indexes stay aligned.
    std::lock_guard<std::mutex> l(m);
    out.frames.push_back(std::move(f));
    out.times.push_back(p.start);
    out.sizes.emplace_back(p.width, p.height);
  });
  src->SetData(es);
  std::vector<int> sizes;
  // Cuts the stream into 4096-byte samples with the remainder last: 10000 bytes become 4096, 4096
  // and 1808. The cuts ignore picture boundaries, so the decoder has to join data across samples.
  for (size_t at = 0; at < es.size(); at += 4096) sizes.push_back(int(std::min<size_t>(4096, es.size() - at)));
  src->SetSizes(sizes);
  src->SetMediaType(type);
  src->SetTimes(0, 400000);
  g->AddFilter(fsrc.get(), u"src");
  g->AddFilter(dec.get(), u"Oska MPEG2 DXVA2(EVR) Decoder");
  g->AddFilter(ren.get(), u"renderer");
  EXPECT_EQ(g->ConnectDirect(Pin(fsrc.get(), u"Out").get(), Pin(dec.get(), u"In").get(), nullptr), S_OK);
  // Kept rather than expected to be S_OK, because one test wants this connection to fail.
  // ConnectDirect inserts no filters in between, so no converter can hide the refusal.
  out.connect = g->ConnectDirect(Pin(dec.get(), u"Out").get(), Pin(ren.get(), rendererPin).get(), nullptr);
  if (FAILED(out.connect)) return out;
  out.connected = ConnectionSize(Pin(dec.get(), u"Out").get());
  // Sent to the decoder's output pin, where a renderer would send it. A proportion of 500 asks for
  // half the normal rate of 1000; `lateness` is in 100 ns units.
  if (lateness) Pin(dec.get(), u"Out").as<IQualityControl>()->Notify(dec.get(), Quality{Famine, 500, lateness, 0});
  auto mc = g.as<IMediaControl>();
  auto ev = g.as<IMediaEventEx>();
  // Without a reference clock, samples are not held back until their times, so the run is not
  // paced at 25 Hz and real lateness does not disturb the picture counts.
  g.as<IMediaFilter>()->SetSyncSource(nullptr);
  src->Rewind();
  EXPECT_TRUE(SUCCEEDED(mc->Run()));
  LONG code = 0;
  EXPECT_EQ(ev->WaitForCompletion(LONG(dshow::kInfinite), &code), S_OK);
  EXPECT_EQ(mc->Stop(), S_OK);
  // Stopping leaves the pins connected, so this reads the type last agreed during streaming, which
  // differs from `connected` after a size change.
  out.ended = ConnectionSize(Pin(dec.get(), u"Out").get());
  return out;
}

// The first front's pictures of the same stream and configuration, cut to w x h.
std::vector<Bytes> FirstFront(const Bytes& es, int sw, int sh, int w, int h) {
  std::vector<Bytes> out;
  for (const Bytes& full : vt::DecodeFirstFront(es, 6, sw, sh, vdf::Dxva2Config::kMaxSurfaces).frames) {
    Bytes pic;
    for (int p = 0; p < 3; ++p) {
      const int pw = p ? sw / 2 : sw, cw = p ? w / 2 : w, ch = p ? h / 2 : h;
      // Plane offsets use the surface size, not the picture size. For 1280x720 on a 1280x736
      // surface, U starts at 942080 and V at 1177600; 360 of the 368 chroma rows are then kept.
      const size_t base = p == 0 ? 0 : p == 1 ? size_t(sw) * sh : size_t(sw) * sh * 5 / 4;
      for (int y = 0; y < ch; ++y)
        pic.insert(pic.end(), full.begin() + long(base + size_t(y) * pw), full.begin() + long(base + size_t(y) * pw + cw));
    }
    out.push_back(std::move(pic));
  }
  return out;
}

// One figure over all three planes. Different sizes or empty input give 0, which fails any
// positive bound, and identical data gives 99 to avoid dividing by zero. The 48 dB bound used
// below allows a mean squared error of about 1.03.
double Psnr(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += double(a[i] - b[i]) * double(a[i] - b[i]);
  return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

// Returns the first sequence header as its 4-byte start code and the 8 bytes after it, leaving out
// any quantiser matrices. The bound i + 12 keeps both the search and the copy inside the stream;
// without a complete header the result is empty.
Bytes SequenceHeader(const Bytes& es) {
  for (size_t i = 0; i + 12 <= es.size(); ++i)
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] == 0xB3) return Bytes(es.begin() + long(i), es.begin() + long(i + 12));
  return {};
}

TEST(VdfProbeFilter, StreamsThroughTheEnhancedRendererMatchTheFirstFront) {
  vt::TempDir dir;
  struct Case {
    const char* name;
    int width, height;
    std::string command;
  };
  const Case cases[] = {
      {"broadcast capture", 720, 576,
       "ffmpeg -v fatal -y -i " + vt::shell_quote(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string()) +
           " -map 0:v:0 -c copy -f mpeg2video"},
      {"interlaced IBBP", 352, 288,
       "ffmpeg -v fatal -y -f lavfi -i testsrc2=size=352x288:rate=25 -frames:v 14 -pix_fmt yuv420p -c:v mpeg2video "
       "-flags +ildct+ilme -top 1 -bf 2 -g 12 -q:v 4 -f mpeg2video"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir / "s.m2v";
    // The file name is appended to the command, so each case's command has to end where ffmpeg
    // expects its output.
    ASSERT_EQ(vt::run(c.command + " " + vt::shell_quote(file.string())), 0);
    const Bytes es = vt::read_file(file);
    const Shown shown = Play(es, Mpeg2Type(c.width, c.height, SequenceHeader(es)), CLSID_EnhancedVideoRenderer, u"EVR Input0");
    ASSERT_EQ(shown.connect, S_OK);
    // Rounds the width up to 16 and the height up to 32, the surface size the reference decoder is
    // given. Both cases here are already aligned, while a height of 720 would become 736.
    const int sw = (c.width + 15) / 16 * 16, sh = (c.height + 31) / 32 * 32;
    const auto ref = FirstFront(es, sw, sh, c.width, c.height);
    // Guards against a reference that decoded little or nothing, with which the comparisons below
    // would prove nothing.
    ASSERT_GE(ref.size(), 10u);
    ASSERT_EQ(shown.frames.size(), ref.size());
    for (size_t i = 0; i < ref.size(); ++i) EXPECT_TRUE(shown.frames[i] == ref[i]) << "picture " << i;
  }
}

// Two encodes of different sizes joined: the filter chooses its configuration again for the
// second size and the renderer takes the new type while connected. Every picture of both parts
// is shown at its own size, with one size switch: bit for bit the first front's decoding of
// its part, and as close to ffmpeg's as the accelerator path's IDCT comes (48 dB, the bound of
// the accelerator's own reference test).
TEST(VdfProbeFilter, SizeChangeInMidStreamReconnectsTheRenderer) {
  vt::TempDir dir;
  Bytes es;
  std::vector<Bytes> ref, front;
  std::vector<std::pair<int, int>> refSizes;
  for (auto [w, h] : {std::pair{720, 480}, std::pair{1280, 720}}) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    const auto part = dir / (size + ".m2v"), raw = dir / (size + ".yuv");
    ASSERT_EQ(vt::run("ffmpeg -v fatal -y -f lavfi -i testsrc2=size=" + size +
                      ":rate=25 -frames:v 12 -pix_fmt yuv420p -c:v mpeg2video -g 6 -bf 2 -q:v 4 -f mpeg2video " +
                      vt::shell_quote(part.string())),
              0);
    ASSERT_EQ(vt::run("ffmpeg -v fatal -y -i " + vt::shell_quote(part.string()) + " -f rawvideo -pix_fmt yuv420p " +
                      vt::shell_quote(raw.string())),
              0);
    const Bytes b = vt::read_file(part), frames = vt::read_file(raw);
    es.insert(es.end(), b.begin(), b.end());
    // Each part is decoded separately because the reference decoder takes one surface size per
    // call.
    for (Bytes& f : FirstFront(b, (w + 15) / 16 * 16, (h + 31) / 32 * 32, w, h)) front.push_back(std::move(f));
    // A 4:2:0 picture takes one and a half bytes per pixel: 518400 bytes for 720x480. The loop
    // ignores an incomplete picture at the end.
    const size_t frame = size_t(w) * size_t(h) * 3 / 2;
    for (size_t at = 0; at + frame <= frames.size(); at += frame) {
      ref.emplace_back(frames.begin() + long(at), frames.begin() + long(at + frame));
      refSizes.emplace_back(w, h);
    }
  }
  ASSERT_EQ(ref.size(), 24u);
  ASSERT_EQ(front.size(), ref.size());
  // The input type describes only the first size, so the decoder can learn of 1280x720 only from
  // the stream.
  const Shown shown = Play(es, Mpeg2Type(720, 480, SequenceHeader(es)), CLSID_EnhancedVideoRenderer, u"EVR Input0");
  ASSERT_EQ(shown.connect, S_OK);
  EXPECT_EQ(shown.connected, (std::pair<LONG, LONG>{720, 480}));
  EXPECT_EQ(shown.ended, (std::pair<LONG, LONG>{1280, 720}));
  ASSERT_EQ(shown.frames.size(), ref.size());
  EXPECT_EQ(shown.sizes, refSizes);
  for (size_t i = 0; i < ref.size(); ++i) {
    EXPECT_TRUE(shown.frames[i] == front[i]) << "picture " << i;
    EXPECT_GE(Psnr(shown.frames[i], ref[i]), 48.0) << "picture " << i;
  }
}

// Far behind (20 frame durations late) only I pictures are decoded; on time again, everything.
TEST(VdfProbeFilter, LatenessDropsPicturesByType) {
  vt::TempDir dir;
  const auto file = dir / "s.m2v";
  ASSERT_EQ(vt::run("ffmpeg -v fatal -y -f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 14 -c:v mpeg2video -bf 2 -g 6 "
                    "-f mpeg2video " + vt::shell_quote(file.string())),
            0);
  const Bytes es = vt::read_file(file);
  const CMediaType type = Mpeg2Type(176, 144, SequenceHeader(es));
  // The picture types as ffprobe sees them.
  const auto types = dir / "types.txt";
  // Prints one type letter per picture, so counting letters in the output counts the pictures of
  // each type.
  ASSERT_EQ(vt::run("ffprobe -v fatal -select_streams v -show_entries frame=pict_type -of csv=p=0 " +
                    vt::shell_quote(file.string()) + " > " + vt::shell_quote(types.string())),
            0);
  const Bytes t = vt::read_file(types);
  const size_t intra = size_t(std::count(t.begin(), t.end(), 'I')), predicted = size_t(std::count(t.begin(), t.end(), 'P')),
               all = intra + predicted + size_t(std::count(t.begin(), t.end(), 'B'));
  ASSERT_EQ(all, 14u);
  const REFERENCE_TIME d = 400000;  // the sequence's 25 Hz
  struct Case {
    REFERENCE_TIME late;
    size_t shown;
  };
  for (const Case& c : {Case{0, all}, Case{20 * d, intra}, Case{10 * d, intra + predicted}}) {
    SCOPED_TRACE(c.late);
    const Shown shown = Play(es, type, CLSID_EnhancedVideoRenderer, u"EVR Input0", c.late);
    ASSERT_EQ(shown.connect, S_OK);
    EXPECT_EQ(shown.frames.size(), c.shown);
  }
}

TEST(VdfProbeFilter, RefusesWhatItCannotDecode) {
  ComPtr<IBaseFilter> dec;
  ASSERT_EQ(vdf::CreateVdf(nullptr, IID_IBaseFilter, dec.put_void()), S_OK);
  auto in = Pin(dec.get(), u"In");
  const Bytes seq720 = {0, 0, 1, 0xB3, 0x2D, 0x02, 0x40, 0x33, 0xFF, 0xFF, 0xE0, 0x00};  // 720x576, 16:9, 25 Hz
  struct Case {
    const char* name;
    CMediaType type;
    bool accepted;
  };
  // Starts from the accepted type and changes only the major type, so a refusal cannot come from
  // the format block. The H.264 case does the same with the subtype.
  CMediaType audio = Mpeg2Type(720, 576, seq720);
  audio.SetType(&MEDIATYPE_Audio);
  CMediaType h264 = Mpeg2Type(720, 576, seq720);
  const GUID sub = fourcc_guid(make_fourcc('H', '2', '6', '4'));
  h264.SetSubtype(&sub);
  const Case cases[] = {
      {"MPEG-2 with its sequence header", Mpeg2Type(720, 576, seq720), true},
      {"not video", audio, false},
      {"H.264", h264, false},
      {"sequence header past the format block", Mpeg2Type(720, 576, seq720, 4000), false},
      {"negative width", Mpeg2Type(-720, 576, {}), false},
      {"width past the largest", Mpeg2Type(8192, 576, {}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared with S_OK itself, because QueryAccept refuses with S_FALSE, which SUCCEEDED would
    // count as acceptance.
    EXPECT_EQ(in->QueryAccept(&c.type) == S_OK, c.accepted);
  }
  // A rate of zero or below has no speed factor.
  auto props = in.as<IKsPropertySet>();
  for (LONG rate : {0L, -10000L}) {
    struct {
      REFERENCE_TIME start;
      LONG rate;
    } change{0, rate};
    EXPECT_EQ(props->Set(guid("A503C5C0-1D1D-11D1-AD80-444553540000"), 1, nullptr, 0, &change, sizeof change), E_INVALIDARG);
  }
}

TEST(VdfProbeFilter, NeedsTheEnhancedRenderersDecoderService) {
  vt::TempDir dir;
  const auto file = dir / "s.m2v";
  ASSERT_EQ(vt::run("ffmpeg -v fatal -y -f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 3 -c:v mpeg2video -f mpeg2video " +
                    vt::shell_quote(file.string())),
            0);
  const Bytes es = vt::read_file(file);
  // The old renderer has no decoder service: the output does not connect.
  const Shown shown = Play(es, Mpeg2Type(176, 144, SequenceHeader(es)), CLSID_VideoRenderer, u"Input");
  // Shown starts with E_FAIL, so this exact code proves that the connection was tried and refused
  // for a missing interface. Play returned before running the graph.
  EXPECT_EQ(shown.connect, E_NOINTERFACE);
}

}  // namespace

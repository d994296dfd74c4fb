// "Oska H264 Dxva1 Decoder" in graphs: push source -> the filter -> the old renderer, whose
// input pin is the video accelerator. The pictures shown against ffmpeg's decoding of the
// same stream, byte-stream and AVC1 input, and input that must be refused or dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "dshow/graph.h"
#include "dshow/testfilters.h"
#include "dshow/video_accelerator.h"
#include "dshow/video_renderers.h"
#include "vantra/testing.h"
#include "vdf/vdf.h"

namespace vt = vantra::testing;
using dshow::test::PushSource;
using Bytes = std::vector<uint8_t>;

namespace {

ComPtr<IPin> Pin(IBaseFilter* f, const char16_t* id) {
  ComPtr<IPin> p;
  f->FindPin(id, p.put());
  return p;
}

// Byte-stream H.264 with a VIDEOINFOHEADER2, or AVC1 with the parameter sets in an
// MPEG2VIDEOINFO's sequence header.
CMediaType H264Type(int w, int h, const Bytes& avcHeader = {}) {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  const GUID sub = fourcc_guid(make_fourcc(avcHeader.empty() ? 'H' : 'A', avcHeader.empty() ? '2' : 'V',
                                           avcHeader.empty() ? '6' : 'C', avcHeader.empty() ? '4' : '1'));
  mt.SetSubtype(&sub);
  const size_t head = offsetof(MPEG2VIDEOINFO, dwSequenceHeader);
  mt.SetFormatType(avcHeader.empty() ? &FORMAT_VideoInfo2 : &FORMAT_MPEG2Video);
  const size_t size = avcHeader.empty() ? sizeof(VIDEOINFOHEADER2) : head + avcHeader.size();
  BYTE* f = mt.AllocFormatBuffer(ULONG(size));
  std::memset(f, 0, size);
  auto* v = reinterpret_cast<VIDEOINFOHEADER2*>(f);
  v->bmiHeader.biWidth = w;
  v->bmiHeader.biHeight = h;
  v->AvgTimePerFrame = 400000;
  if (!avcHeader.empty()) {
    auto* m = reinterpret_cast<MPEG2VIDEOINFO*>(f);
    m->cbSequenceHeader = DWORD(avcHeader.size());
    std::memcpy(f + head, avcHeader.data(), avcHeader.size());
  }
  return mt;
}

std::vector<Bytes> FfmpegFrames(const std::string& input, int w, int h) {
  vt::TempDir dir;
  auto raw = dir / "ref.yuv";
  if (vt::run("ffmpeg -v fatal -y -i " + vt::shell_quote(input) + " -f rawvideo -pix_fmt yuv420p " +
              vt::shell_quote(raw.string())) != 0)
    return {};
  Bytes all = vt::read_file(raw);
  const size_t fs = size_t(w) * size_t(h) * 3 / 2;
  std::vector<Bytes> frames;
  for (size_t at = 0; at + fs <= all.size(); at += fs) frames.emplace_back(all.begin() + long(at), all.begin() + long(at + fs));
  return frames;
}

struct Shown {
  std::vector<Bytes> frames;  // planar 4:2:0
  std::vector<REFERENCE_TIME> times;
  HRESULT connect = E_FAIL;
};

// Plays `samples` (one per push) through the filter into the old renderer (or another of the
// family, by class and pin). Pictures are cut to `w` x `h` from the top left.
struct RateChange {
  size_t sample;  // sent just before this sample goes out
  LONG rate;
  REFERENCE_TIME start;
};
struct Timing {
  REFERENCE_TIME first = 0, step = 0;  // sample times, none when step is 0
  LONG rate = 0;                       // a rate change before the run, none when 0
  REFERENCE_TIME rateStart = 0;
  std::vector<RateChange> later = {};  // rate changes while running
  std::map<size_t, REFERENCE_TIME> stamps = {};  // when given, the only samples with a time
};
HRESULT SendRate(IPin* in, LONG rate, REFERENCE_TIME start) {
  struct {
    REFERENCE_TIME start;
    LONG rate;
  } change{start, rate};
  ComPtr<IKsPropertySet> ks;
  if (FAILED(in->QueryInterface(IID_IKsPropertySet, ks.put_void())) || !ks) return E_NOINTERFACE;
  return ks->Set(guid("A503C5C0-1D1D-11D1-AD80-444553540000"), 1, nullptr, 0, &change, sizeof change);
}
Shown Play(const std::vector<Bytes>& samples, const CMediaType& type, const CLSID& renderer = CLSID_VideoRenderer,
           const char16_t* rendererPin = u"Input", int w = 0, int h = 0, Timing timing = {}) {
  ComPtr<IGraphBuilder> g;
  EXPECT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void()), S_OK);
  PushSource* src = nullptr;
  auto fsrc = PushSource::Create(&src);
  ComPtr<IBaseFilter> dec;
  EXPECT_EQ(vantra::vdf::CreateVdf(nullptr, IID_IBaseFilter, dec.put_void()), S_OK);
  ComPtr<IBaseFilter> ren;
  dshow::SoftwareVideo* video = nullptr;
  EXPECT_EQ(dshow::CreateSoftwareRenderer(renderer, nullptr, IID_IBaseFilter, ren.put_void(), &video), S_OK);
  Shown out;
  std::mutex m;
  video->SetPictureTap([&](const dshow::RawPicture& p) {
    const int cw = w ? std::min(w, p.width) : p.width, ch = h ? std::min(h, p.height) : p.height;
    Bytes f;
    for (int y = 0; y < ch; ++y) f.insert(f.end(), p.data + size_t(y) * size_t(p.width), p.data + size_t(y) * size_t(p.width) + cw);
    const uint8_t* uv = p.data + size_t(p.width) * size_t(p.height);
    for (int c = 0; c < 2; ++c)
      for (int y = 0; y < ch / 2; ++y)
        for (int x = 0; x < cw / 2; ++x) f.push_back(uv[size_t(y) * size_t(p.width) + 2 * size_t(x) + size_t(c)]);
    std::lock_guard<std::mutex> l(m);
    out.frames.push_back(std::move(f));
    out.times.push_back(p.start);
  });
  Bytes all;
  std::vector<int> sizes;
  for (const auto& s : samples) {
    all.insert(all.end(), s.begin(), s.end());
    sizes.push_back(int(s.size()));
  }
  src->SetData(all);
  src->SetSizes(sizes);
  src->SetMediaType(type);
  if (timing.step) src->SetTimes(timing.first, timing.step);
  if (!timing.later.empty() || !timing.stamps.empty()) {
    // The source's thread fills a sample only after the one before it went through the
    // decoder, so each change takes effect exactly from its sample on.
    IPin* in = Pin(dec.get(), u"In").get();
    src->SetTimeFunction([in, timing](size_t i, uint64_t, size_t, REFERENCE_TIME* a, REFERENCE_TIME* b) {
      for (const auto& c : timing.later)
        if (c.sample == i) {
          EXPECT_EQ(SendRate(in, c.rate, c.start), S_OK) << i;
        }
      const auto t = timing.stamps.find(i);
      if (t == timing.stamps.end()) return false;
      *a = t->second;
      *b = *a + timing.step;
      return true;
    });
  }
  g->AddFilter(fsrc.get(), u"src");
  g->AddFilter(dec.get(), u"Oska H264 Dxva1 Decoder");
  g->AddFilter(ren.get(), u"renderer");
  EXPECT_EQ(g->ConnectDirect(Pin(fsrc.get(), u"Out").get(), Pin(dec.get(), u"In").get(), nullptr), S_OK);
  out.connect = g->ConnectDirect(Pin(dec.get(), u"Out").get(), Pin(ren.get(), rendererPin).get(), nullptr);
  if (FAILED(out.connect)) return out;
  if (timing.rate) {
    EXPECT_EQ(SendRate(Pin(dec.get(), u"In").get(), timing.rate, timing.rateStart), S_OK);
  }
  auto mc = g.as<IMediaControl>();
  auto ev = g.as<IMediaEventEx>();
  g.as<IMediaFilter>()->SetSyncSource(nullptr);
  src->Rewind();
  EXPECT_TRUE(SUCCEEDED(mc->Run()));
  LONG code = 0;
  EXPECT_EQ(ev->WaitForCompletion(LONG(dshow::kInfinite), &code), S_OK);
  EXPECT_EQ(mc->Stop(), S_OK);
  return out;
}

Bytes MakeStream(const vt::TempDir& dir, const std::string& params, int frames = 30) {
  const auto file = dir / "s.h264";
  EXPECT_EQ(vt::run("ffmpeg -v error -f lavfi -i testsrc2=size=352x288:rate=25 -frames:v " + std::to_string(frames) +
                    " -pix_fmt yuv420p -c:v libx264 -x264-params " + vt::shell_quote(params) + " -f h264 -y " +
                    vt::shell_quote(file.string())),
            0);
  return vt::read_file(file);
}

// NAL units of a byte stream (without start codes).
std::vector<Bytes> Nals(const Bytes& es) {
  std::vector<Bytes> out;
  size_t start = SIZE_MAX;
  for (size_t i = 0; i + 3 <= es.size(); ++i) {
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
      if (start != SIZE_MAX) {
        size_t end = i;
        while (end > start && es[end - 1] == 0) --end;
        out.emplace_back(es.begin() + long(start), es.begin() + long(end));
      }
      start = i + 3;
      i += 2;
    }
  }
  if (start != SIZE_MAX) out.emplace_back(es.begin() + long(start), es.end());
  return out;
}

// The stream as AVC1: parameter sets in the header (2-byte lengths), then one sample per
// access unit with 4-byte lengths.
std::pair<Bytes, std::vector<Bytes>> ToAvc1(const Bytes& es) {
  Bytes header;
  std::vector<Bytes> samples;
  bool seenSps = false, seenPps = false;
  for (const auto& n : Nals(es)) {
    const int type = n[0] & 0x1F;
    if ((type == 7 && !seenSps) || (type == 8 && !seenPps)) {
      (type == 7 ? seenSps : seenPps) = true;
      header.push_back(uint8_t(n.size() >> 8));
      header.push_back(uint8_t(n.size()));
      header.insert(header.end(), n.begin(), n.end());
      continue;
    }
    if (type == 7 || type == 8) continue;
    if (type == 9 || samples.empty()) samples.emplace_back();
    const uint32_t len = uint32_t(n.size());
    const uint8_t l[4] = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
    samples.back().insert(samples.back().end(), l, l + 4);
    samples.back().insert(samples.back().end(), n.begin(), n.end());
  }
  return {header, samples};
}

// One sample per access unit, each from its delimiter (with the zero byte of a four-byte start
// code before it) to the next one.
std::vector<Bytes> AccessUnits(const Bytes& es) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 3 < es.size(); ++i)
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && (es[i + 3] & 0x1F) == 9) at.push_back(i > 0 && es[i - 1] == 0 ? i - 1 : i);
  at.push_back(es.size());
  std::vector<Bytes> units;
  for (size_t k = 0; k + 1 < at.size(); ++k) units.emplace_back(es.begin() + long(at[k]), es.begin() + long(at[k + 1]));
  return units;
}

// A stream joined at access unit `join` (counted by delimiters from 0): the parameter sets
// before it in one sample, then one sample an access unit from the join on.
std::vector<Bytes> JoinedAt(const Bytes& es, int join) {
  const uint8_t start[4] = {0, 0, 0, 1};
  std::vector<Bytes> units(1);
  int unit = -1;
  auto append = [&](Bytes& to, const Bytes& n) {
    to.insert(to.end(), start, start + 4);
    to.insert(to.end(), n.begin(), n.end());
  };
  for (const auto& n : Nals(es)) {
    const int type = n[0] & 0x1F;
    if (type == 7 || type == 8) {
      if (unit <= 0) append(units.front(), n);
    } else if (type == 9) {
      if (++unit >= join) units.emplace_back();
    } else if (unit >= join) {
      append(units.back(), n);
    }
  }
  return units;
}

// The broadcast capture's video as a byte-stream file in `dir`: its first `frames` pictures, or
// all of them.
std::string CaptureVideo(const vt::TempDir& dir, int frames = 0) {
  const auto file = (dir / "dvb.h264").string();
  EXPECT_EQ(vt::run("ffmpeg -v error -i " + vt::shell_quote(vt::testdata("broadcast/dvb-h264-mp2.ts").string()) +
                    " -map 0:v -c copy" + (frames ? " -frames:v " + std::to_string(frames) : std::string()) +
                    " -f h264 -y " + vt::shell_quote(file)),
            0);
  return file;
}

}  // namespace

TEST(VdfH264Filter, ByteStreamAndAvc1PicturesMatchFfmpeg) {
  vt::TempDir dir;
  const Bytes es = MakeStream(dir, "bframes=3:b-pyramid=normal:ref=3:aud=1:keyint=15");
  const auto expected = FfmpegFrames((dir / "s.h264").string(), 352, 288);
  ASSERT_EQ(expected.size(), 30u);
  // Byte stream in pieces that cut units anywhere.
  std::vector<Bytes> pieces;
  for (size_t at = 0; at < es.size(); at += 2999) pieces.emplace_back(es.begin() + long(at), es.begin() + long(std::min(es.size(), at + 2999)));
  const Shown bytes = Play(pieces, H264Type(352, 288));
  ASSERT_EQ(bytes.connect, S_OK);
  ASSERT_EQ(bytes.frames.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(bytes.frames[i] == expected[i]) << "picture " << i;
  // Without times, pictures are spaced by the format's frame duration.
  for (size_t i = 1; i < bytes.times.size(); ++i) EXPECT_EQ(bytes.times[i] - bytes.times[i - 1], 400000);

  const auto [header, samples] = ToAvc1(es);
  const Shown avc = Play(samples, H264Type(352, 288, header));
  ASSERT_EQ(avc.connect, S_OK);
  ASSERT_EQ(avc.frames.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(avc.frames[i] == expected[i]) << "picture " << i;
}

TEST(VdfH264Filter, BroadcastCapturePicturesMatchFfmpeg) {
  vt::TempDir dir;
  const auto file = CaptureVideo(dir, 60);
  const auto expected = FfmpegFrames(file, 1920, 1080);
  ASSERT_GE(expected.size(), 50u);
  const Bytes es = vt::read_file(file);
  std::vector<Bytes> pieces;
  for (size_t at = 0; at < es.size(); at += 65536) pieces.emplace_back(es.begin() + long(at), es.begin() + long(std::min(es.size(), at + 65536)));
  const Shown shown = Play(pieces, H264Type(1920, 1080));
  ASSERT_EQ(shown.connect, S_OK);
  ASSERT_EQ(shown.frames.size(), expected.size());
  size_t same = 0;
  for (size_t i = 0; i < expected.size(); ++i) same += shown.frames[i] == expected[i];
  EXPECT_EQ(same, expected.size());
}

// The transport-stream player's graph: the demultiplexer's H.264 type (an MPEG-2 video block of
// 1920 x 1088 without parameter sets) into "Overlay Mixer2" "Input0", which takes the
// accelerator connection in the old renderer's place.
TEST(VdfH264Filter, PlaysIntoTheOverlayMixerAsThePlayerConnectsIt) {
  vt::TempDir dir;
  const auto file = CaptureVideo(dir, 30);
  const auto expected = FfmpegFrames(file, 1920, 1080);
  ASSERT_GE(expected.size(), 25u);
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  const GUID demux = guid("8D2D71CB-243F-45E3-B2D8-5FD7967EC09B");
  mt.SetSubtype(&demux);
  mt.SetFormatType(&FORMAT_MPEG2Video);
  auto* m2 = reinterpret_cast<MPEG2VIDEOINFO*>(mt.AllocFormatBuffer(sizeof(MPEG2VIDEOINFO)));
  *m2 = MPEG2VIDEOINFO{};
  m2->hdr.bmiHeader.biWidth = 1920;
  m2->hdr.bmiHeader.biHeight = 1088;
  m2->hdr.AvgTimePerFrame = 333667;
  const Shown shown = Play({vt::read_file(file)}, mt, CLSID_OverlayMixer2, u"Input0", 1920, 1080);
  ASSERT_EQ(shown.connect, S_OK);
  ASSERT_EQ(shown.frames.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(shown.frames[i] == expected[i]) << "picture " << i;
}

// Sample times go with the pictures they start; a half-speed rate change at S keeps S on S
// and stretches later times by two.
TEST(VdfH264Filter, TimesAndHalfSpeed) {
  vt::TempDir dir;
  const Bytes es = MakeStream(dir, "bframes=0:aud=1:keyint=30", 10);
  const std::vector<Bytes> units = AccessUnits(es);  // one sample per access unit
  ASSERT_EQ(units.size(), 10u);
  const REFERENCE_TIME t0 = 10'000'000, step = 400'000, s = t0 + 4 * step;
  const Shown normal = Play(units, H264Type(352, 288), CLSID_VideoRenderer, u"Input", 0, 0, Timing{t0, step});
  ASSERT_EQ(normal.times.size(), 10u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(normal.times[i], t0 + REFERENCE_TIME(i) * step) << i;
  const Shown half = Play(units, H264Type(352, 288), CLSID_VideoRenderer, u"Input", 0, 0, Timing{t0, step, 20000, s});
  ASSERT_EQ(half.times.size(), 10u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(half.times[i], 2 * (t0 + REFERENCE_TIME(i) * step) - s) << i;
  EXPECT_EQ(half.times[4], s);
}

namespace {
// The slice type (mod 5) of a slice NAL unit: its header's second Exp-Golomb number.
uint32_t SliceType(const Bytes& nal) {
  size_t bit = 8;
  auto get = [&] {
    const size_t at = bit / 8;
    const int b = at < nal.size() ? (nal[at] >> (7 - bit % 8)) & 1 : 1;
    ++bit;
    return b;
  };
  auto ue = [&] {
    int zeros = 0;
    while (!get() && zeros < 31) ++zeros;
    uint32_t v = 0;
    for (int i = 0; i < zeros; ++i) v = v << 1 | uint32_t(get());
    return (1u << zeros) - 1 + v;
  };
  ue();  // first macroblock
  return ue() % 5;
}
}  // namespace

// Fast forward: above normal speed only the intra pictures are decoded and shown, the same as
// ffmpeg's with non-intra frames skipped, at times compressed by the speed. Back at normal
// speed decoding starts again at the next intra picture, an IDR or the intra picture of an
// open group (whose leading pictures, predicted from the group skipped, are left out), from
// which every picture equals ffmpeg's full decoding.
TEST(VdfH264Filter, FastForwardShowsTheIntraPicturesThenNormalSpeedFromTheNextIntraPicture) {
  for (const char* gop : {"", ":open-gop=1"}) {
    SCOPED_TRACE(*gop ? "open groups (no IDR after the first)" : "IDR groups");
    vt::TempDir dir;
    const Bytes es = MakeStream(dir, std::string("bframes=2:ref=3:aud=1:keyint=10:min-keyint=10:scenecut=0") + gop, 30);
    const auto file = (dir / "s.h264").string();
    const auto full = FfmpegFrames(file, 352, 288);
    ASSERT_EQ(full.size(), 30u);
    std::vector<Bytes> intra;
    {
      const auto raw = dir / "intra.yuv";
      ASSERT_EQ(vt::run("ffmpeg -v fatal -y -skip_frame nointra -i " + vt::shell_quote(file) +
                        " -vsync passthrough -f rawvideo -pix_fmt yuv420p " + vt::shell_quote(raw.string())),
                0);
      const Bytes all = vt::read_file(raw);
      const size_t fs = 352 * 288 * 3 / 2;
      for (size_t at = 0; at + fs <= all.size(); at += fs)
        intra.emplace_back(all.begin() + long(at), all.begin() + long(at + fs));
    }
    ASSERT_EQ(intra.size(), 3u);  // the intra pictures, shown 0, 10 and 20
    // One sample per access unit, each starting with its delimiter; where the intra pictures
    // are, and how many of them are IDRs.
    const std::vector<Bytes> units = AccessUnits(es);
    std::vector<size_t> intras;
    size_t idrs = 0;
    for (size_t k = 0; k < units.size(); ++k)
      for (const auto& n : Nals(units[k])) {
        const int type = n[0] & 0x1F;
        if (type != 1 && type != 5) continue;
        if (type == 5 || SliceType(n) == 2) intras.push_back(k);
        idrs += type == 5;
        break;
      }
    ASSERT_EQ(units.size(), 30u);
    ASSERT_EQ(intras.size(), 3u);
    EXPECT_EQ(idrs, *gop ? 1u : 3u);
    // Only the intra samples carry times (their pictures' own, each the first of its group);
    // the pictures between are spaced by the format's frame duration, which equals `step`.
    const REFERENCE_TIME t0 = 10'000'000, step = 400'000;
    std::map<size_t, REFERENCE_TIME> stamps;
    for (size_t k = 0; k < intras.size(); ++k) stamps[intras[k]] = t0 + REFERENCE_TIME(10 * k) * step;
    struct Case {
      LONG rate;  // 10,000 / speed
      REFERENCE_TIME speed;
    };
    for (const Case c : {Case{5000, 2}, Case{1250, 8}}) {
      // Fast from the start.
      Timing t{0, step, c.rate, 0, {}, stamps};
      const Shown fast = Play(units, H264Type(352, 288), CLSID_VideoRenderer, u"Input", 0, 0, t);
      ASSERT_EQ(fast.frames.size(), intra.size()) << c.speed;
      for (size_t i = 0; i < intra.size(); ++i) {
        EXPECT_TRUE(fast.frames[i] == intra[i]) << c.speed << " picture " << i;
        EXPECT_EQ(fast.times[i], (t0 + REFERENCE_TIME(10 * i) * step) / c.speed) << c.speed << " picture " << i;
      }

      // Normal speed again at S, two samples after the second intra picture, whose group is
      // then left out.
      const REFERENCE_TIME s = t0 + 12 * step;
      t.later = {{intras[1] + 2, 10000, s}};
      const Shown mixed = Play(units, H264Type(352, 288), CLSID_VideoRenderer, u"Input", 0, 0, t);
      std::vector<Bytes> expected = {intra[0], intra[1]};
      expected.insert(expected.end(), full.begin() + 20, full.end());
      ASSERT_EQ(mixed.frames.size(), expected.size()) << c.speed;
      for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(mixed.frames[i] == expected[i]) << c.speed << " picture " << i;
      // S stays on S / speed; from there time runs at normal speed.
      for (size_t i = 2; i < mixed.times.size(); ++i)
        EXPECT_EQ(mixed.times[i], t0 + REFERENCE_TIME(18 + i) * step - s + s / c.speed) << c.speed << " picture " << i;
    }
  }
}

TEST(VdfH264Filter, BadAvc1InputIsDroppedOrRefused) {
  vt::TempDir dir;
  const Bytes es = MakeStream(dir, "bframes=0:aud=1:keyint=10", 10);
  auto [header, samples] = ToAvc1(es);
  ASSERT_EQ(samples.size(), 10u);
  // A length running past its sample: that sample is dropped, the stream goes on (the
  // pictures before the next IDR lose their reference but nothing is written out of bounds).
  auto bad = samples;
  bad[3][3] = 0xFF;
  const Shown s = Play(bad, H264Type(352, 288, header));
  ASSERT_EQ(s.connect, S_OK);
  EXPECT_EQ(s.frames.size(), 9u);

  // Format blocks refused at connection: parameter sets past 520 bytes, an entry past the
  // block, a sequence header longer than the block.
  struct Case {
    const char* name;
    Bytes header;
  };
  Bytes longHeader;
  for (int i = 0; i < 6; ++i) {
    longHeader.push_back(0);
    longHeader.push_back(100);
    longHeader.insert(longHeader.end(), 100, 0x67);
  }
  Bytes pastBlock = header;
  pastBlock[1] = uint8_t(pastBlock[1] + 40);
  for (const auto& c : {Case{"over 520 bytes", longHeader}, Case{"entry past the block", pastBlock}}) {
    ComPtr<IBaseFilter> dec;
    ASSERT_EQ(vantra::vdf::CreateVdf(nullptr, IID_IBaseFilter, dec.put_void()), S_OK);
    CMediaType mt = H264Type(352, 288, c.header);
    EXPECT_EQ(Pin(dec.get(), u"In")->QueryAccept(&mt), S_FALSE) << c.name;
  }
  ComPtr<IBaseFilter> dec;
  ASSERT_EQ(vantra::vdf::CreateVdf(nullptr, IID_IBaseFilter, dec.put_void()), S_OK);
  CMediaType mt = H264Type(352, 288, header);
  reinterpret_cast<MPEG2VIDEOINFO*>(mt.pbFormat)->cbSequenceHeader += 1000;
  EXPECT_EQ(Pin(dec.get(), u"In")->QueryAccept(&mt), S_FALSE);
  // A rate of zero or below is refused.
  struct {
    REFERENCE_TIME start;
    LONG rate;
  } change{0, 0};
  EXPECT_EQ(Pin(dec.get(), u"In").as<IKsPropertySet>()->Set(guid("A503C5C0-1D1D-11D1-AD80-444553540000"), 1, nullptr, 0,
                                                            &change, sizeof change),
            E_INVALIDARG);
}

TEST(VdfH264Filter, TypesAndParameters) {
  ComPtr<IBaseFilter> dec;
  ASSERT_EQ(vantra::vdf::CreateVdf(nullptr, IID_IBaseFilter, dec.put_void()), S_OK);
  CLSID id{};
  dec.as<IPersist>()->GetClassID(&id);
  EXPECT_EQ(id, CLSID_OskaH264Dxva1);
  auto in = Pin(dec.get(), u"In");
  CMediaType mpeg2;
  mpeg2.SetType(&MEDIATYPE_Video);
  const GUID m2 = guid("E06D8026-DB46-11CF-B4D1-00805F6CBBEA");
  mpeg2.SetSubtype(&m2);
  EXPECT_EQ(in->QueryAccept(&mpeg2), S_FALSE);
  auto vdf = dec.as<IVDF>();
  ASSERT_TRUE(vdf);
  int v = -1;
  EXPECT_EQ(vdf->GetParameter(0, &v), S_OK);
  EXPECT_EQ(v, 1);
  const int off = 5;  // clamped to 1
  EXPECT_EQ(vdf->SetParameter(0, &off), S_OK);
  vdf->GetParameter(0, &v);
  EXPECT_EQ(v, 1);
  const int zero = 0;
  vdf->SetParameter(0, &zero);
  vdf->GetParameter(0, &v);
  EXPECT_EQ(v, 0);
}

// A stream refreshed gradually (no intra pictures after the first, recovery-point messages
// instead) joined between two refreshes: the decoder starts at the next recovery point and
// shows pictures from the one the message names, equal to ffmpeg's decoding of the whole
// stream; the refreshing pictures before it are decoded but not shown.
TEST(VdfH264Filter, JoinedGradualRefreshShowsPicturesFromTheRecoveryPoint) {
  vt::TempDir dir;
  constexpr int kFrames = 120, kJoin = 40;
  const Bytes es = MakeStream(dir, "intra-refresh=1:keyint=30:bframes=0:aud=1", kFrames);
  const auto expected = FfmpegFrames((dir / "s.h264").string(), 352, 288);
  ASSERT_EQ(expected.size(), size_t(kFrames));
  const std::vector<Bytes> units = JoinedAt(es, kJoin);
  const Shown shown = Play(units, H264Type(352, 288));
  ASSERT_EQ(shown.connect, S_OK);
  // Shown from a recovery point after the join, to the end.
  ASSERT_GT(shown.frames.size(), 0u) << "no picture from a recovery point";
  ASSERT_LE(shown.frames.size(), size_t(kFrames - kJoin - 20));
  const size_t first = expected.size() - shown.frames.size();
  for (size_t i = 0; i < shown.frames.size(); ++i) EXPECT_TRUE(shown.frames[i] == expected[first + i]) << "picture " << first + i;
}

// Joined before an intra picture that is not an IDR and carries no recovery point: decoding
// starts there, but the pictures after it may still be predicted from pictures before it,
// which were never decoded. None of those is shown: every picture shown equals ffmpeg's
// decoding of the whole stream, the intra picture itself is shown, and so is everything from
// the next IDR on. When the pictures after it refer to it alone (one reference), they are
// shown too.
TEST(VdfH264Filter, JoinedBeforeAPlainIntraPictureShowsNoPicturePredictedFromBeforeIt) {
  constexpr int kFrames = 60, kJoin = 10, kIntra = 20, kIdr = 45;
  struct Case {
    const char* params;
    bool all_from_intra;  // every picture from the intra one on is shown
  };
  for (const Case c : {Case{"--ref 3 --bframes 0", false}, Case{"--ref 1 --bframes 0", true},
                       Case{"--ref 3 --bframes 2 --b-pyramid none", false},
                       Case{"--ref 3 --bframes 2 --b-pyramid none --tff", false}}) {
    SCOPED_TRACE(c.params);
    vt::TempDir dir;
    const auto qp = dir / "types.txt", file = dir / "s.h264";
    const std::string types = std::to_string(kIntra) + " i\n" + std::to_string(kIdr) + " I\n";
    vt::write_file(qp, Bytes(types.begin(), types.end()));
    ASSERT_EQ(vt::run("ffmpeg -v error -f lavfi -i testsrc2=size=352x288:rate=25 -frames:v " + std::to_string(kFrames) +
                      " -pix_fmt yuv420p -f yuv4mpegpipe - | x264 --quiet --no-progress --demuxer y4m --aud --keyint 1000 --min-keyint 1000"
                      " --scenecut 0 " + c.params + " --qpfile " + vt::shell_quote(qp.string()) + " -o " +
                      vt::shell_quote(file.string()) + " -"),
              0);
    const Bytes es = vt::read_file(file);
    const auto expected = FfmpegFrames(file.string(), 352, 288);
    ASSERT_EQ(expected.size(), size_t(kFrames));
    // Samples in decoding order, which with B pictures differs from the display order
    // `expected` is in.
    const std::vector<Bytes> units = JoinedAt(es, kJoin);
    // The stream holds what the case is about: a non-IDR intra picture, and no recovery point
    // message (payload type 6) anywhere after the join.
    bool plainIntra = false, recoveryPoint = false;
    for (size_t k = 1; k < units.size(); ++k)
      for (const auto& n : Nals(units[k])) {
        const int type = n[0] & 0x1F;
        if (type == 1 && SliceType(n) == 2) plainIntra = true;
        if (type == 6 && n.size() > 1 && n[1] == 6) recoveryPoint = true;
      }
    ASSERT_TRUE(plainIntra);
    ASSERT_FALSE(recoveryPoint);
    const Shown shown = Play(units, H264Type(352, 288));
    ASSERT_EQ(shown.connect, S_OK);
    // Each picture shown is one of the whole stream's, in display order.
    std::vector<size_t> at;
    size_t next = 0;
    for (size_t i = 0; i < shown.frames.size(); ++i) {
      while (next < expected.size() && shown.frames[i] != expected[next]) ++next;
      ASSERT_LT(next, expected.size()) << "shown picture " << i << " is not one of the stream's";
      at.push_back(next++);
    }
    ASSERT_FALSE(at.empty());
    EXPECT_EQ(at.front(), size_t(kIntra));
    EXPECT_EQ(at.back(), size_t(kFrames - 1));
    for (size_t k = kIdr; k < size_t(kFrames); ++k) EXPECT_NE(std::find(at.begin(), at.end(), k), at.end()) << k;
    if (c.all_from_intra) EXPECT_EQ(at.size(), size_t(kFrames - kIntra));
    else EXPECT_LT(at.size(), size_t(kFrames - kIntra));
  }
}

// The broadcast capture fast forwarded from its start and back at normal speed in the middle
// of its long group (its only intra pictures are two IDRs about eight seconds apart, no
// recovery points): its first IDR is shown while fast, then nothing until the next IDR, from
// which every picture equals ffmpeg's decoding of the whole capture.
TEST(VdfH264Filter, BroadcastCaptureBackFromFastForwardResumesAtItsNextIdr) {
  vt::TempDir dir;
  const auto file = CaptureVideo(dir);
  const auto expected = FfmpegFrames(file, 1920, 1080);
  ASSERT_GE(expected.size(), 290u);
  // One sample per access unit; where the intra pictures are.
  const std::vector<Bytes> units = AccessUnits(vt::read_file(file));
  std::vector<size_t> intras;
  for (size_t k = 0; k < units.size(); ++k)
    for (const auto& n : Nals(units[k]))
      if ((n[0] & 0x1F) == 5 || ((n[0] & 0x1F) == 1 && SliceType(n) == 2)) {
        intras.push_back(k);
        break;
      }
  ASSERT_EQ(units.size(), expected.size());
  ASSERT_EQ(intras.size(), 2u);
  ASSERT_EQ(intras[0], 0u);
  const size_t idr = intras[1];
  ASSERT_GT(idr, 200u);
  Timing t{0, 333667, 5000, 0, {{idr / 2, 10000, 0}}};
  const Shown shown = Play(units, H264Type(1920, 1080), CLSID_VideoRenderer, u"Input", 1920, 1080, t);
  ASSERT_EQ(shown.connect, S_OK);
  ASSERT_EQ(shown.frames.size(), 1 + expected.size() - idr);
  EXPECT_TRUE(shown.frames[0] == expected[0]);
  for (size_t i = 1; i < shown.frames.size(); ++i) EXPECT_TRUE(shown.frames[i] == expected[idr - 1 + i]) << "picture " << idr - 1 + i;
}

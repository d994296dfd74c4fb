// DVB subtitles through the recorded-file player's properties, as the viewer drives them: a
// capture across the 33-bit clock wrap gets a subtitle stream (2-, 4- and 8-bit regions, one
// display set after the wrap), libavformat and libavcodec read and decode it, and each page
// the decoder renders (its output frames and the viewer's subtitle window) shows their
// regions, positions and colours, at their PTS times, and the window is cleared at time-out.
#include <stdlib.h>

#include <fstream>
#include <random>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "dshow/setup.h"
#include "gfx/dc_surface.h"
#include "graph/dshow_helper.h"
#include "graph/ks_informer.h"
#include "ks/proxy.h"
#include "overlay_capture.h"
#include "segment_writer.h"
#include "subtitlefilter/subtitle_decoder.h"
#include "ts_player_fixture.h"
#include "tuners/analog_tuner.h"
#include "vantra/devhost.h"
#include "vantra/subtitle_mux.h"
#include "wrap_capture.h"

using namespace tsplayer_test;
namespace sub = vantra::subtitle::testing;

namespace {

constexpr uint32_t kSubtitleWindow = 0xA0002020, kUpdateSubtitle = 0xA0002021, kSubtitleBackColor = 0xA0002022,
                   kSubtitleEnabled = 0xA0002023;
constexpr int kImageW = 704, kImageH = 576;

struct Rect {
  int x, y, w, h;
  std::vector<uint32_t> argb;  // alpha 0 where nothing shows
};
struct Decoded {
  int64_t pts;  // 33 bits
  std::vector<Rect> rects;
};

// The subtitle stream as ffmpeg reads it: its entry in the programme and every page it decodes.
struct Reference {
  std::string codec, language;
  std::vector<uint8_t> extradata;
  std::vector<Decoded> pages;
};

Reference FfmpegDecode(const std::string& file) {
  Reference ref;
  av_log_set_level(AV_LOG_FATAL);  // the video's start, cut mid-picture, is no concern here
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, file.c_str(), nullptr, nullptr) != 0) return ref;
  avformat_find_stream_info(fmt, nullptr);
  const int index = av_find_best_stream(fmt, AVMEDIA_TYPE_SUBTITLE, -1, -1, nullptr, 0);
  if (index >= 0) {
    AVStream* st = fmt->streams[index];
    ref.codec = avcodec_get_name(st->codecpar->codec_id);
    if (auto* lang = av_dict_get(st->metadata, "language", nullptr, 0)) ref.language = lang->value;
    ref.extradata.assign(st->codecpar->extradata, st->codecpar->extradata + st->codecpar->extradata_size);
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, st->codecpar);
    // The decoder takes the composition and ancillary pages of the stream's first entry.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "dvb_substream", "0", 0);
    avcodec_open2(ctx, codec, &options);
    av_dict_free(&options);
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) == 0) {
      if (pkt->stream_index == index) {
        AVSubtitle s{};
        int got = 0;
        if (avcodec_decode_subtitle2(ctx, &s, &got, pkt) >= 0 && got && s.num_rects > 0) {
          Decoded d{pkt->pts & ((int64_t{1} << 33) - 1), {}};
          for (unsigned i = 0; i < s.num_rects; ++i) {
            const AVSubtitleRect* r = s.rects[i];
            Rect rect{r->x, r->y, r->w, r->h, {}};
            const auto* pal = reinterpret_cast<const uint32_t*>(r->data[1]);
            for (int y = 0; y < r->h; ++y)
              for (int x = 0; x < r->w; ++x) rect.argb.push_back(pal[r->data[0][y * r->linesize[0] + x]]);
            d.rects.push_back(std::move(rect));
          }
          ref.pages.push_back(std::move(d));
        }
        if (got) avsubtitle_free(&s);
      }
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
  }
  avformat_close_input(&fmt);
  return ref;
}

bool Near(uint32_t a, uint32_t b) {
  for (int s = 0; s < 24; s += 8)
    if (std::abs(int((a >> s) & 0xFF) - int((b >> s) & 0xFF)) > 3) return false;
  return true;
}

// Pixels of `image` (ARGB, `stride` pixels a row, w x h shown) that differ from the reference
// page: its visible pixels in their colour within the colour conversion's rounding, every other
// pixel `blank` (0: transparent; otherwise the colour a pixel without subtitle shows).
int Differing(const Decoded& page, const uint32_t* image, int stride, int w, int h, uint32_t blank, bool opaque) {
  std::vector<int8_t> want(size_t(w) * h, 0);  // 1: a reference pixel shows there
  std::vector<uint32_t> colour(size_t(w) * h, 0);
  for (const Rect& r : page.rects)
    for (int y = 0; y < r.h; ++y)
      for (int x = 0; x < r.w; ++x)
        if (r.x + x < w && r.y + y < h && (r.argb[size_t(y) * r.w + x] >> 24)) {
          want[size_t(r.y + y) * w + r.x + x] = 1;
          colour[size_t(r.y + y) * w + r.x + x] = r.argb[size_t(y) * r.w + x];
        }
  int bad = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint32_t ours = image[size_t(y) * stride + x];
      const size_t i = size_t(y) * w + x;
      const bool same = want[i] ? (!opaque || (ours >> 24) == 0xFF) && Near(ours, colour[i])
                                : (opaque ? ours == blank : (ours & 0xFFFFFF) == (blank & 0xFFFFFF));
      bad += !same;
    }
  return bad;
}

std::vector<sub::Line> Lines(std::mt19937& rng, int count, int width, int depth) {
  std::vector<sub::Line> lines;
  for (int i = 0; i < count; ++i) {
    sub::Line line;
    while (int(line.size()) < width) line.insert(line.end(), 1 + rng() % (i % 2 ? 30 : 3), uint8_t(rng() % (1u << depth)));
    line.resize(size_t(width));
    lines.push_back(line);
  }
  return lines;
}

// Code 0 transparent, every other entry opaque and full range.
std::vector<sub::Entry> Clut(std::mt19937& rng, int entries, uint8_t flags) {
  std::vector<sub::Entry> out{{0, 0, 0, 0, 255, flags}};
  for (int i = 1; i < entries; ++i)
    out.push_back({uint8_t(i), uint8_t(40 + rng() % 190), uint8_t(40 + rng() % 180), uint8_t(40 + rng() % 180), 0, flags});
  return out;
}

struct SetPlan {
  int64_t due_ms;
  uint8_t time_out;
  int depth;  // pixel code bits
  uint16_t x, y;
};

// One display set: display definition, page composition, region, CLUT and object; the
// 8-bit set has two regions, the second with a top field only. Objects stay narrower than
// their regions: libavcodec draws only the first line of an object as wide as its region.
std::vector<uint8_t> DisplaySet(const SetPlan& plan, uint8_t version, std::mt19937& rng, uint16_t page = 1) {
  sub::SegmentWriter w(page);
  const uint8_t code = plan.depth == 2 ? 1 : plan.depth == 4 ? 2 : 3;
  const uint8_t flags = plan.depth == 2 ? 0x80 : plan.depth == 4 ? 0x40 : 0x20;
  w.display_definition(720, 576);
  std::vector<sub::RegionPlace> regions{{1, plan.x, plan.y}};
  if (plan.depth == 8) regions.push_back({2, uint16_t(plan.x + 20), uint16_t(plan.y + 70)});
  w.page_composition(plan.time_out, regions, version);
  w.region(1, 280, 50, code, 1, {{1, 8, 4}}, version);
  w.clut(1, Clut(rng, 1 << plan.depth, flags), version);
  w.object(1, plan.depth, Lines(rng, 21, 260, plan.depth), Lines(rng, 21, 260, plan.depth));
  if (plan.depth == 8) {
    w.region(2, 200, 30, code, 1, {{2, 4, 0}}, version);
    w.object(2, 8, Lines(rng, 15, 190, 6), {});
  }
  w.end_of_display_set();
  return w.payload();
}

// The display sets of page 1 a subtitled capture carries, in order.
const std::vector<SetPlan> kPlans = {
    {3000, 1, 2, 100, 420}, {5000, 2, 4, 300, 460}, {7500, 3, 8, 60, 380}, {10800, 2, 4, 200, 440}};

// 14 s of the MPEG-2 capture (its clock wraps 10 s in) with a subtitle stream: the sets of
// kPlans on page 1 and, 4.2 s in, one set of page 2; ffmpeg's decoding of page 1, and of the
// page-2 set on its own (libavcodec shows only the programme's page).
struct SubtitledCapture {
  std::string file;
  vt::SubtitleService svc;
  std::vector<vt::SubtitleSet> sets;  // page 1's, stamped
  Reference ref;                      // page 1
  Decoded otherPage;                  // the page-2 set
};

bool WriteBytes(const std::string& file, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

void MakeSubtitledCapture(const vt::TempDir& dir, SubtitledCapture& c) {
  const std::string plain = WrapCapture(dir, 14);
  ASSERT_FALSE(plain.empty());
  const auto bytes = vt::read_file(plain);
  std::mt19937 rng(24);
  for (size_t i = 0; i < kPlans.size(); ++i) c.sets.push_back({kPlans[i].due_ms, DisplaySet(kPlans[i], uint8_t(i), rng)});
  // A display set of another composition page, which neither decoder shows unless told; the
  // same set made for page 1 alone is ffmpeg's reference for it.
  const SetPlan other{4200, 2, 4, 100, 100};
  std::mt19937 same = rng;
  auto sets = c.sets;
  sets.insert(sets.begin() + 1, {other.due_ms, DisplaySet(other, 0, rng, 2)});
  c.file = (dir / "subtitled.ts").string();
  ASSERT_TRUE(WriteBytes(c.file, vt::MuxSubtitles(bytes, c.svc, sets)));
  std::vector<vt::SubtitleSet> alone{{other.due_ms, DisplaySet(other, 0, same)}};
  const std::string aloneFile = (dir / "other-page.ts").string();
  ASSERT_TRUE(WriteBytes(aloneFile, vt::MuxSubtitles(bytes, c.svc, alone)));
  const Reference otherRef = FfmpegDecode(aloneFile);
  ASSERT_EQ(otherRef.pages.size(), 1u);
  c.otherPage = otherRef.pages[0];
  sets.erase(sets.begin() + 1);
  c.sets = sets;
  c.ref = FfmpegDecode(c.file);
}

// VANTRA_BROADCAST names `folder` while the object lives.
class ScopedBroadcastFolder {
 public:
  explicit ScopedBroadcastFolder(const std::filesystem::path& folder) {
    if (const char* e = std::getenv("VANTRA_BROADCAST")) {
      old_ = e;
      had_ = true;
    }
    setenv("VANTRA_BROADCAST", folder.c_str(), 1);
  }
  ~ScopedBroadcastFolder() {
    if (had_) setenv("VANTRA_BROADCAST", old_.c_str(), 1);
    else unsetenv("VANTRA_BROADCAST");
  }

 private:
  std::string old_;
  bool had_ = false;
};

// The index of the reference page `image` (ARGB, `stride` pixels a row) shows, or -1.
int ShownPage(const std::vector<Decoded>& pages, const uint32_t* image, int stride, int w, int h, uint32_t blank,
              bool opaque) {
  for (size_t i = 0; i < pages.size(); ++i)
    if (Differing(pages[i], image, stride, w, h, blank, opaque) == 0) return int(i);
  return -1;
}

// The viewer's side of a player's subtitles: its window, whose client maps the decoder's
// 704 x 576 page one to one, over a back colour; each page the player renders is drawn into
// it on the viewer's update, and the reference page it then shows is noted.
class SubtitleView {
 public:
  static constexpr int W = kImageW - 1, H = kImageH - 1;
  SubtitleView() {
    window_ = CreateWindow("TsSubtitleTest", "subtitles", nullptr);
    MoveWindow(window_, 10, 10, W, H, FALSE);
  }
  ~SubtitleView() { DestroyWindow(window_); }
  // The window and its colour where no subtitle shows, through the player's properties.
  bool Attach(CTsPlayer& p) {
    return p.SetInfo(kSubtitleWindow, &window_) == 0 && p.SetInfo(kSubtitleBackColor, const_cast<uint32_t*>(&kBackRef)) == 0;
  }
  // The player's pending events: each rendered page (page id, time-out) drawn, and the index
  // of what the window shows among `pages` (-1: none of them).
  void Take(CTsPlayer& p, const std::vector<Decoded>& pages) {
    for (PlayerEvent e; p.GetEvent(&e) == 0 && e.code != -1;) {
      if (e.code != EC_SUBTITLE_PAGE_RENDERED) continue;
      rendered.push_back({e.param1, e.param2});
      const int32_t update = e.param1 << 16;
      p.SetInfo(kUpdateSubtitle, const_cast<int32_t*>(&update));
      shown.push_back(Showing(pages));
    }
  }
  // What the window shows now among `pages`, or -1.
  int Showing(const std::vector<Decoded>& pages) const {
    const vantra::gfx::Surface s = vantra::gfx::window_pixels(window_);
    return ShownPage(pages, reinterpret_cast<const uint32_t*>(s.bytes()), s.stride() / 4, W, H,
                     vantra::gfx::from_colorref(kBackRef), false);
  }

  std::vector<std::pair<int32_t, int32_t>> rendered;
  std::vector<int> shown;

 private:
  static constexpr uint32_t kBackRef = 0x402010;  // COLORREF: blue 0x40, green 0x20, red 0x10
  HWND window_ = nullptr;
};

// What a decoder frame shows among `pages` (opaque where a page shows, transparent elsewhere).
int FramePage(const std::vector<Decoded>& pages, const dshow::test::CapturedSample& frame) {
  if (frame.bytes.size() != size_t(kImageW) * kImageH * 4) return -2;
  return ShownPage(pages, reinterpret_cast<const uint32_t*>(frame.bytes.data()), kImageW, kImageW, kImageH, 0, true);
}

const Decoded kNothing{0, {}};

}  // namespace

TEST_F(TsPlayerTest, DvbSubtitlesThroughThePlayersPropertiesMatchTheReferenceDecoder) {
  vt::TempDir dir;
  SubtitledCapture c;
  ASSERT_NO_FATAL_FAILURE(MakeSubtitledCapture(dir, c));
  const auto& plans = kPlans;
  const auto& sets = c.sets;
  ASSERT_GE(sets.back().first_pcr + uint64_t(plans.back().due_ms) * 90, uint64_t{1} << 33) << "the last set past the wrap";
  ASSERT_LT(sets.back().pts, sets.front().pts) << "the last set's PTS wrapped";

  // ffmpeg's reading: the programme's subtitle entry and one decoded page per display set.
  const Reference& ref = c.ref;
  ASSERT_EQ(ref.codec, "dvb_subtitle");
  EXPECT_EQ(ref.language, "eng");
  EXPECT_EQ(ref.extradata, (std::vector<uint8_t>{0, 1, 0, 1, 0x10})) << "page ids and subtitling type";
  ASSERT_EQ(ref.pages.size(), sets.size());
  for (size_t i = 0; i < sets.size(); ++i) {
    EXPECT_EQ(uint64_t(ref.pages[i].pts), sets[i].pts) << i;
    EXPECT_EQ(ref.pages[i].rects.size(), plans[i].depth == 8 ? 2u : 1u) << i;
  }

  Notify n;
  CTsFilePlayer p;
  ASSERT_EQ(RenderCapture(p, c.file, n.window(), errors_), 0) << (errors_.empty() ? "" : errors_.back());
  // The decoder's frames go to a capture sink.
  OverlayCapture tap;
  ASSERT_TRUE(TapOverlayOutput(p, u"Oska SubtitleDecoder", tap));
  SubtitleView view;
  ASSERT_TRUE(view.Attach(p));
  ASSERT_EQ(p.Run(), 0);
  ASSERT_TRUE(Until(n, [&] { return p.CurrentPids().subtitle != 0; })) << "the programme's subtitle PID";
  EXPECT_EQ(p.CurrentPids().subtitle, c.svc.pid);
  int32_t on = 1;
  ASSERT_EQ(p.SetInfo(kSubtitleEnabled, &on), 0);

  // Each page as it is rendered is drawn into the window on the viewer's update.
  ASSERT_TRUE(Until(n, [&] { view.Take(p, ref.pages); return n.Count(kEvEndOfStream) > 0; }, 120)) << "the whole capture played";
  view.Take(p, ref.pages);
  ASSERT_TRUE(tap.sink->WaitForEndOfStream(60000));

  // One page per display set of page 1 (the programme's composition page), with its own
  // time-out; each drawn into the window as ffmpeg decodes it, over the back colour.
  ASSERT_EQ(view.rendered.size(), plans.size());
  for (size_t i = 0; i < plans.size(); ++i) {
    EXPECT_EQ(view.rendered[i], (std::pair<int32_t, int32_t>{1, plans[i].time_out})) << i;
    EXPECT_EQ(view.shown[i], int(i)) << "window, page " << i;
  }
  // The last page timed out before the capture ended: the window is cleared.
  EXPECT_EQ(view.Showing({kNothing}), 0);

  // The frames: the page's pixels, stamped at their PTS on one time line across the wrap and
  // lasting their time-out.
  const auto samples = tap.sink->Samples();
  ASSERT_EQ(samples.size(), plans.size());
  for (size_t i = 0; i < plans.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(FramePage({ref.pages[i]}, samples[i]), 0);
    ASSERT_TRUE(samples[i].hasTime);
    EXPECT_EQ(samples[i].start - samples[0].start, (plans[i].due_ms - plans[0].due_ms) * 10'000);
    EXPECT_EQ(samples[i].stop - samples[i].start, int64_t{plans[i].time_out} * 10'000'000);
  }
  p.Stop();
}

// The page and delay properties on the same capture: page 250 (composition page 2, an
// ancillary page the stream lacks) shows only page 2's set, as ffmpeg decodes it; the delay
// moves a page's time-out by itself (the last page, due 10.8 s for 2 s, goes 0.8 s later and
// is gone before the capture ends 14 s in; 2.5 s later it still shows at the end), not by the
// time a page waited.
TEST_F(TsPlayerTest, SubtitlePageAndDelayPropertiesChooseThePageAndMoveItsTimeOut) {
  vt::TempDir dir;
  SubtitledCapture c;
  ASSERT_NO_FATAL_FAILURE(MakeSubtitledCapture(dir, c));
  ASSERT_EQ(c.ref.pages.size(), kPlans.size());
  constexpr uint32_t kSubtitlePage = 0xA0002024, kSubtitleDelay = 0xA0002025;
  const struct Case {
    int32_t page, delayMs;
    bool lastShownAtEnd;
  } cases[] = {{250, 0, false}, {101, 800, false}, {101, 2500, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE("page " + std::to_string(k.page) + ", delay " + std::to_string(k.delayMs) + " ms");
    const bool other = k.page == 250;
    const std::vector<Decoded> want = other ? std::vector<Decoded>{c.otherPage} : c.ref.pages;
    Notify n;
    CTsFilePlayer p;
    ASSERT_EQ(RenderCapture(p, c.file, n.window(), errors_), 0) << (errors_.empty() ? "" : errors_.back());
    OverlayCapture tap;
    ASSERT_TRUE(TapOverlayOutput(p, u"Oska SubtitleDecoder", tap));
    SubtitleView view;
    ASSERT_TRUE(view.Attach(p));
    int32_t delay = k.delayMs;
    ASSERT_EQ(p.SetInfo(kSubtitleDelay, &delay), 0);
    ASSERT_EQ(p.Run(), 0);
    ASSERT_TRUE(Until(n, [&] { return p.CurrentPids().subtitle != 0; }));
    int32_t on = 1, page = k.page;
    ASSERT_EQ(p.SetInfo(kSubtitleEnabled, &on), 0);
    ASSERT_EQ(p.SetInfo(kSubtitlePage, &page), 0);
    ASSERT_TRUE(Until(n, [&] {
      view.Take(p, want);
      return n.Count(kEvEndOfStream) > 0 && view.rendered.size() >= want.size();
    }, 120));
    ASSERT_TRUE(tap.sink->WaitForEndOfStream(60000));
    view.Take(p, want);

    // Each page of the chosen composition page once, in order, in the window and the frames.
    ASSERT_EQ(view.rendered.size(), want.size());
    const auto samples = tap.sink->Samples();
    ASSERT_EQ(samples.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(view.rendered[i], (std::pair<int32_t, int32_t>{other ? 2 : 1, other ? 2 : kPlans[i].time_out}));
      EXPECT_EQ(view.shown[i], int(i));
      EXPECT_EQ(FramePage(want, samples[i]), int(i));
    }
    // At the end the window shows the last page while its moved time-out has not passed.
    EXPECT_EQ(view.Showing({kNothing, want.back()}), k.lastShownAtEnd ? 1 : 0)
        << "0: the window cleared, 1: the last page shown";
    p.Stop();
  }
}

// The live player on the simulated default card in the device host, which hears a channel
// plan of the test's own: the subtitled capture on channel 8. Tuned through the card's
// digital tuner, the capture filter's stream goes through the live graph, and every page the
// decoder renders from the air (the capture loops, its clocks carried on) shows in the
// window and in the decoder's frames as ffmpeg decodes it, in the capture's order, only
// pages of the programme's composition page.
TEST_F(TsPlayerTest, LiveDvbSubtitlesFromTheSimulatedBoardMatchTheReferenceDecoder) {
  vt::TempDir dir;
  SubtitledCapture c;
  ASSERT_NO_FATAL_FAILURE(MakeSubtitledCapture(dir, c));
  ASSERT_EQ(c.ref.pages.size(), kPlans.size());
  const std::string scenario = (dir / "subtitled.scenario").string();
  {
    std::ofstream s(scenario);
    s << "[carrier]\nfrequency = 191.625 MHz\nkind = dvb-t\nbandwidth = 7 MHz\ntransmission-mode = 8k\n"
         "guard-interval = 1/16\nconstellation = 64-qam\ncode-rate = 3/4\ncapture = subtitled.ts\n";
  }
  // The host reads its captures from the test's folder.
  ScopedBroadcastFolder broadcast(dir.path());
  vt::DeviceHost host;
  ASSERT_TRUE(host.Start({"--board", std::string(VANTRA_BINARY_DIR) + "/bin/boards/default.board", "--scenario", scenario}));
  dshow::RegisterSystemClasses();
  ks::proxy::RegisterKsDevices();

  auto adapters = std::make_unique<graph::AdapterArray>();
  graph::CKsInformer informer;
  ASSERT_EQ(informer.GetAdapterArray(0, adapters.get()), 1);
  graph::FilterRecord* tunerFilter = informer.FindFilter(&adapters->adapters[0], graph::kFilterTvTuner);
  graph::FilterRecord* captureFilter = informer.FindFilter(&adapters->adapters[0], graph::kFilterTsCapture);
  ASSERT_TRUE(tunerFilter && captureFilter);
  ComPtr<IGraphBuilder> tunerGraph;
  graph::CDShowHelper::CreateFilterGraph(tunerGraph.put());
  tuners::CDigitalTuner tuner(tunerGraph.get(), tunerFilter->friendlyName, tunerFilter->devicePath);
  ASSERT_EQ(tuner.SetSignalType(1), 0);
  ASSERT_EQ(tuner.SetCountry(61), 0);
  int32_t reading = 0;
  ASSERT_EQ(tuner.IsChannelLocked(8, &reading), 0);
  ASSERT_GT(reading & 0xFFFF, 40) << "channel 8 carries the subtitled capture";
  ComPtr<IBaseFilter> source;
  ASSERT_TRUE(SUCCEEDED(ks::proxy::CreateProxy(ks::CLSID_KsProxy, captureFilter->devicePath, source.put())));

  Notify n;
  CTsStreamPlayer p(0);
  uint32_t dvbT = 1u << 19;
  p.SetInfo(kPropSystemInfo, &dvbT);
  p.SetErrorSink([this](const char* t) { errors_.push_back(t); });
  p.SetSourceFilter(source.get());
  p.SetNotifyWindow(n.window());
  p.SetPlayMode(kModePreview);
  ASSERT_EQ(p.Render(), 0) << (errors_.empty() ? "" : errors_.back());
  OverlayCapture tap;
  ASSERT_TRUE(TapOverlayOutput(p, u"Oska SubtitleDecoder", tap));
  SubtitleView view;
  ASSERT_TRUE(view.Attach(p));
  ASSERT_EQ(p.Run(), 0);
  ASSERT_TRUE(Until(n, [&] { return p.CurrentPids().subtitle != 0; })) << "the programme's subtitle PID";
  EXPECT_EQ(p.CurrentPids().subtitle, c.svc.pid);
  int32_t on = 1;
  ASSERT_EQ(p.SetInfo(kSubtitleEnabled, &on), 0);

  // Pages until each of the capture's has shown once after the first (up to two loops).
  std::set<int> seen;
  EXPECT_TRUE(Until(n, [&] {
    view.Take(p, c.ref.pages);
    for (size_t i = 1; i < view.shown.size(); ++i) seen.insert(view.shown[i]);
    return seen.size() >= kPlans.size() || view.shown.size() > 3 * kPlans.size();
  }, 60)) << view.rendered.size() << " pages rendered";
  p.Stop();
  view.Take(p, c.ref.pages);

  ASSERT_GE(view.shown.size(), kPlans.size() + 1);
  const auto samples = tap.sink->Samples();
  ASSERT_EQ(samples.size(), view.shown.size());
  for (size_t i = 0; i < view.shown.size(); ++i) {
    SCOPED_TRACE(i);
    const int page = view.shown[i];
    ASSERT_GE(page, 0) << "the window shows one of ffmpeg's pages";
    EXPECT_EQ(view.rendered[i], (std::pair<int32_t, int32_t>{1, kPlans[size_t(page)].time_out}));
    if (i > 0) {
      EXPECT_EQ(size_t(page), (size_t(view.shown[i - 1]) + 1) % kPlans.size()) << "in the capture's order";
    }
    EXPECT_EQ(FramePage(c.ref.pages, samples[i]), page) << "the frame shows the window's page";
  }
}

// An analog capture graph built through the KS proxies of the CX2388x driver's filters on the
// board model: the TV tuner, TV audio and crossbar (filters without kernel pins, joined by
// medium) and the capture filter, whose capture pin feeds a sink. Frames are compared with
// the source's; the proxies' analog interfaces (crossbar, TV audio, video decoder, proc-amp,
// stream configuration, dropped frames) are driven as an application drives them.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "drvtesting/rig.h"
#include "dshow/filters.h"
#include "dshow/guids.h"
#include "dshow/testfilters.h"
#include "hw/analog.h"
#include "hw/broadcast.h"
#include "hw/cx2388x.h"
#include "ks/analog.h"
#include "ks/host.h"
#include "ks/pnp.h"
#include "ks/proxy.h"
#include "ks/tvtuner.h"
#include "osk88avs/osk88avs.h"
#include "vantra/testing.h"
#include "cx88/capture_formats.h"
#include "graph/dshow_helper.h"
#include "win/text.h"

// Last: it defines TRUE and FALSE as macros.
#include <libzvbi.h>

namespace {

inline constexpr GUID KSCATEGORY_VIDEO = guid("6994AD05-93EF-11D0-A3CC-00A0C9223196");

std::string name_of(IPin* p) {
  PIN_INFO info{};
  p->QueryPinInfo(&info);
  if (info.pFilter) info.pFilter->Release();
  return win::utf16_to_utf8(info.achName);
}

// The filter's pin whose name contains `text`, or null.
ComPtr<IPin> pin_named(IBaseFilter* f, const std::string& text) {
  ComPtr<IEnumPins> e;
  f->EnumPins(e.put());
  ComPtr<IPin> p;
  while (e->Next(1, p.put(), nullptr) == S_OK)
    if (name_of(p.get()).find(text) != std::string::npos) return p;
  return {};
}
std::vector<std::string> pin_names(IBaseFilter* f) {
  std::vector<std::string> out;
  ComPtr<IEnumPins> e;
  f->EnumPins(e.put());
  ComPtr<IPin> p;
  while (e->Next(1, p.put(), nullptr) == S_OK) out.push_back(name_of(p.get()));
  return out;
}

struct AnalogGraph : ::testing::Test, drvtesting::BoardRig {
  vantra::testing::TempHome home;
  std::unique_ptr<hw::Cx88Board> board;
  hw::AnalogProgramme programme;
  ComPtr<IBaseFilter> tv, tvAudio, xbar, cap, sinkF;
  dshow::test::CaptureSink* sinkP = nullptr;

  // The board (the DVB-T card's PLL tuner unless a test names another) with the crossbar and
  // media-category names of a shipped description (the hybrid card's unless named), the
  // decoder on the 27 MHz clock at `standard` (1 NTSC-M, 0x10 PAL-B).
  // `fixed`: the programme is the decoder's picture whatever its input; else the decoder sees
  // what the board's carriers and jacks carry.
  hw::Cx88Board::Kind kind = hw::Cx88Board::Kind::Dvbt;
  ULONG tunerType = 267;
  std::string description = "cx88-hybrid.board";
  void start(uint32_t standard, bool pll27 = true, bool fixed = true) {
    programme.standard = standard == 1 ? hw::TvStandard::NtscM : hw::TvStandard::PalBG;
    board = std::make_unique<hw::Cx88Board>(kind, rf, /*paced=*/true);
    if (fixed) board->set_picture(programme);
    auto desc = ks::host::read_descriptions(VANTRA_SOURCE_DIR "/drivers/cx2388x/boards/" + description);
    ASSERT_EQ(desc.size(), 1u);
    // The pin category names are the driver package's (the CX2388x cards' PCI id serves it).
    ASSERT_TRUE(ks::host::take_package_driver_half(desc[0], {"PCI\\VEN_14F1&DEV_8800&SUBSYS_88115654"}));
    ASSERT_TRUE(ks::install_media_categories(desc[0].mediaCategories));
    std::vector<ks::SeedValue> seeds = {ks::seed_dword("BdaTunerType", tunerType), ks::seed_dword("TunerType", tunerType),
                                        ks::seed_dword("VideoStandard", standard), ks::seed_dword("Pll27", pll27 ? 1 : 0),
                                        ks::seed_dword("VActiveOdd525", 480), ks::seed_dword("VActiveEven525", 480)};
    for (const auto& s : desc[0].driverData)
      if (s.name.rfind("XBarPin", 0) == 0) seeds.push_back(s);
    ASSERT_EQ(start_device(*board, "osk88avs", osk88avs::DriverEntry, seeds), "");
    auto open = [](const GUID& category, REFCLSID clsid, ComPtr<IBaseFilter>* f) {
      const auto found = ks::active_interfaces(category);
      ASSERT_EQ(found.size(), 1u);
      ASSERT_EQ(ks::proxy::CreateProxy(clsid, found[0].symbolicLink, f->put()), S_OK);
    };
    ASSERT_NO_FATAL_FAILURE(open(KSCATEGORY_TVTUNER, ks::CLSID_TVTunerProxy, &tv));
    ASSERT_NO_FATAL_FAILURE(open(KSCATEGORY_TVAUDIO, ks::CLSID_KsProxy, &tvAudio));
    ASSERT_NO_FATAL_FAILURE(open(KSCATEGORY_CROSSBAR, ks::CLSID_KsProxy, &xbar));
    ASSERT_NO_FATAL_FAILURE(open(KSCATEGORY_VIDEO, ks::CLSID_KsProxy, &cap));
    ASSERT_EQ(dshow::CreateInstance(CLSID_FilterGraph, nullptr, IID_IGraphBuilder, graph.put_void()), S_OK);
    ASSERT_EQ(graph->AddFilter(tv.get(), u"tuner"), S_OK);
    ASSERT_EQ(graph->AddFilter(tvAudio.get(), u"tv audio"), S_OK);
    ASSERT_EQ(graph->AddFilter(xbar.get(), u"crossbar"), S_OK);
    ASSERT_EQ(graph->AddFilter(cap.get(), u"capture"), S_OK);
    sinkF = dshow::test::CaptureSink::Create(&sinkP);
    ASSERT_EQ(graph->AddFilter(sinkF.get(), u"sink"), S_OK);
  }
  // Tuner -> crossbar -> capture by medium, the TV audio between the tuner's sound and the
  // crossbar's tuner audio input.
  void join() {
    auto link = [&](IBaseFilter* a, const char* out, IBaseFilter* b, const char* in) {
      ComPtr<IPin> o = pin_named(a, out), i = pin_named(b, in);
      ASSERT_TRUE(o && i) << out << " -> " << in;
      ASSERT_EQ(graph->ConnectDirect(o.get(), i.get(), nullptr), S_OK) << out << " -> " << in;
    };
    ASSERT_NO_FATAL_FAILURE(link(tv.get(), "Analog Video", xbar.get(), "Video Tuner In"));
    ASSERT_NO_FATAL_FAILURE(link(tv.get(), "Analog Audio", tvAudio.get(), "TVAudio In"));
    ASSERT_NO_FATAL_FAILURE(link(tvAudio.get(), "TVAudio Out", xbar.get(), "Audio Tuner In"));
    ASSERT_NO_FATAL_FAILURE(link(xbar.get(), "Video Decoder Out", cap.get(), "Analog Video In"));
    ASSERT_NO_FATAL_FAILURE(link(xbar.get(), "Audio Decoder Out", cap.get(), "Analog Audio In"));
  }
  HRESULT connect_capture(const char* pin = "Capture", IBaseFilter* sink = nullptr) {
    ComPtr<IPin> o = pin_named(cap.get(), pin), i = drvtesting::pin_of(sink ? sink : sinkF.get(), PINDIR_INPUT);
    if (!o || !i) return E_FAIL;
    return graph->ConnectDirect(o.get(), i.get(), nullptr);
  }
  ComPtr<IAMStreamConfig> config() {
    ComPtr<IAMStreamConfig> c;
    ComPtr<IPin> o = pin_named(cap.get(), "Capture");
    if (o) o->QueryInterface(iid_of<IAMStreamConfig>, c.put_void());
    return c;
  }
  HRESULT control(int what) {
    ComPtr<IMediaControl> mc;
    graph->QueryInterface(IID_IMediaControl, mc.put_void());
    if (!mc) return E_NOINTERFACE;
    return what == 1 ? mc->Run() : mc->Stop();
  }
  void TearDown() override {
    if (graph) control(0);
    tv.reset();
    tvAudio.reset();
    xbar.reset();
    cap.reset();
    sinkF.reset();
    if (board) {
      EXPECT_EQ(stop(*board, [this] { board->shut(); }), "");
    }
  }
};

// The video-info header of a media type (a copy), for its size checks.
struct VideoInfo {
  RECT source, target;
  DWORD bitRate, errorRate;
  REFERENCE_TIME timePerFrame;
  BITMAPINFOHEADER bmi;
};

AM_MEDIA_TYPE* yuy2_format(IAMStreamConfig* c, LONG w, LONG h, REFERENCE_TIME interval) {
  AM_MEDIA_TYPE* mt = nullptr;
  for (int i = 0;; ++i) {
    BYTE caps[128];
    if (c->GetStreamCaps(i, &mt, caps) != S_OK) return nullptr;
    if (mt->subtype == MEDIASUBTYPE_YUY2 && mt->cbFormat >= sizeof(VideoInfo)) break;
    DeleteMediaType(mt);
  }
  auto* v = reinterpret_cast<VideoInfo*>(mt->pbFormat);
  v->bmi.biWidth = w;
  v->bmi.biHeight = h;
  v->bmi.biSizeImage = DWORD(w * (h < 0 ? -h : h) * 2);
  v->timePerFrame = interval;
  mt->lSampleSize = v->bmi.biSizeImage;
  return mt;
}

// The pins carry the names the engine looks for, the sides are there, and a graph joined by
// medium captures the tuned NTSC-M channel at 720x480 YUY2, 29.97 fps, frame by frame equal to
// the source's; the dropped-frame counts follow the delivery.
TEST_F(AnalogGraph, CapturesNtscThroughTheProxiesJoinedByMedium) {
  ASSERT_NO_FATAL_FAILURE(start(1));
  // The capture filter is a video input device; the crossbar is not.
  ks::proxy::RegisterKsDevices();
  EXPECT_EQ(graph::CDShowHelper::CountKsFilters(CLSID_VideoInputDeviceCategory, "VantraHDTV, WDM Video Capture"), 1);
  EXPECT_EQ(graph::CDShowHelper::CountKsFilters(CLSID_VideoInputDeviceCategory, "VantraHDTV, WDM Crossbar"), 0);
  EXPECT_EQ(pin_names(tv.get()), (std::vector<std::string>{"Analog Video", "Analog Audio"}));
  EXPECT_EQ(pin_names(tvAudio.get()), (std::vector<std::string>{"TVAudio In", "TVAudio Out"}));
  EXPECT_EQ(pin_names(xbar.get()),
            (std::vector<std::string>{"0: Video Tuner In", "1: Video Composite In", "2: Video SVideo In",
                                      "3: Audio Tuner In", "4: Audio Line In", "0: Video Decoder Out",
                                      "1: Audio Decoder Out"}));
  EXPECT_EQ(pin_names(cap.get()),
            (std::vector<std::string>{"Analog Video In", "Analog Audio In", "Capture", "Audio Out", "VBI"}));
  // Pins of different boards' instances (or of the wrong kind) do not join.
  {
    ComPtr<IPin> o = pin_named(tv.get(), "Analog Video"), i = pin_named(cap.get(), "Analog Video In");
    EXPECT_NE(graph->ConnectDirect(o.get(), i.get(), nullptr), S_OK);
  }
  ASSERT_NO_FATAL_FAILURE(join());

  ComPtr<IAMStreamConfig> c = config();
  ASSERT_TRUE(c);
  int count = 0, size = 0;
  ASSERT_EQ(c->GetNumberOfCapabilities(&count, &size), S_OK);
  EXPECT_EQ(count, 6);
  EXPECT_EQ(size, 128);
  AM_MEDIA_TYPE* mt = yuy2_format(c.get(), 720, -480, 333667);
  ASSERT_TRUE(mt);
  ASSERT_EQ(c->SetFormat(mt), S_OK);
  DeleteMediaType(mt);
  ASSERT_EQ(connect_capture(), S_OK);
  AM_MEDIA_TYPE* now = nullptr;
  ASSERT_EQ(c->GetFormat(&now), S_OK);
  EXPECT_EQ(reinterpret_cast<VideoInfo*>(now->pbFormat)->bmi.biWidth, 720);
  EXPECT_EQ(reinterpret_cast<VideoInfo*>(now->pbFormat)->timePerFrame, 333667);  // 29.97 frames a second
  DeleteMediaType(now);

  ASSERT_EQ(control(1), S_OK);
  ASSERT_TRUE(sinkP->WaitForSamples(4, 60000));
  ComPtr<IAMDroppedFrames> dropped;
  ComPtr<IPin> o = pin_named(cap.get(), "Capture");
  o->QueryInterface(iid_of<IAMDroppedFrames>, dropped.put_void());
  ASSERT_TRUE(dropped);
  LONG delivered = -1, lost = -1, average = 0;
  EXPECT_EQ(dropped->GetNumNotDropped(&delivered), S_OK);
  EXPECT_EQ(dropped->GetAverageFrameSize(&average), S_OK);
  EXPECT_GE(delivered, 4);
  EXPECT_EQ(average, 691200);
  // The sink holds its samples: the kernel's queue runs dry, frames are dropped and the next
  // frame delivered after the gap says so.
  LONG lostBefore = -1;
  ASSERT_EQ(dropped->GetNumDropped(&lostBefore), S_OK);
  sinkP->Hold(true);
  ASSERT_TRUE(sinkP->WaitUntilHeld(60000));
  for (int i = 0; i < 600 && lost <= lostBefore; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(dropped->GetNumDropped(&lost), S_OK);
  }
  EXPECT_GT(lost, lostBefore);
  const size_t before = sinkP->SampleCount();
  sinkP->Hold(false);
  ASSERT_TRUE(sinkP->WaitForSamples(before + ks::proxy::kOutstandingReads + 6, 60000));
  ASSERT_EQ(control(0), S_OK);
  const auto samples = sinkP->Samples();
  // The frames after lost ones carry the discontinuity (the first one taken after the gap:
  // the one after a jump in the frame numbers, or the next), and no frame without a gap does.
  bool gapSeen = false;
  std::vector<bool> jump(samples.size(), false);
  for (size_t k = before + 1; k < samples.size(); ++k) {
    const auto a = hw::AnalogSource::read_marks(samples[k - 1].bytes.data(), 720);
    const auto b = hw::AnalogSource::read_marks(samples[k].bytes.data(), 720);
    ASSERT_TRUE(a && b);
    jump[k] = b->frame != a->frame + 1;
  }
  for (size_t k = before + 1; k < samples.size(); ++k) {
    if (jump[k]) {
      EXPECT_TRUE(samples[k].discontinuity || (k + 1 < samples.size() && samples[k + 1].discontinuity)) << k;
    }
    if (samples[k].discontinuity) {
      EXPECT_TRUE(jump[k] || jump[k - 1]) << k;
    }
    gapSeen = gapSeen || samples[k].discontinuity;
  }
  EXPECT_TRUE(gapSeen);
  // Every frame is the source's; before the hold, frames follow each other at the source's
  // rate with rising times.
  for (size_t k = 0; k < samples.size(); ++k) {
    const auto& s = samples[k];
    ASSERT_EQ(s.bytes.size(), 691200u);
    const auto m = hw::AnalogSource::read_marks(s.bytes.data(), 720);
    ASSERT_TRUE(m);
    EXPECT_EQ(s.bytes, hw::AnalogSource::render_frame(programme, m->frame)) << "frame " << m->frame;
    if (k && k < 4) {
      const auto last = hw::AnalogSource::read_marks(samples[k - 1].bytes.data(), 720);
      EXPECT_EQ(m->frame, last->frame + 1);
      EXPECT_TRUE(s.hasTime);
      EXPECT_GT(s.start, samples[k - 1].start);
    }
  }
}

// The whole analog graph runs: the capture pin's frames, the PCM pin's 48 kHz stereo with the
// programme's tones (10 ms a buffer) and the VBI pin's fields, whose line 21 slices back to the
// captions with libzvbi's raw decoder.
TEST_F(AnalogGraph, SoundAndVbiPinsBesideTheVideo) {
  ASSERT_NO_FATAL_FAILURE(start(1));
  ASSERT_NO_FATAL_FAILURE(join());
  dshow::test::CaptureSink *pcm = nullptr, *vbi = nullptr;
  ComPtr<IBaseFilter> pcmF = dshow::test::CaptureSink::Create(&pcm), vbiF = dshow::test::CaptureSink::Create(&vbi);
  ASSERT_EQ(graph->AddFilter(pcmF.get(), u"pcm"), S_OK);
  ASSERT_EQ(graph->AddFilter(vbiF.get(), u"vbi"), S_OK);
  ASSERT_EQ(connect_capture(), S_OK);
  ASSERT_EQ(connect_capture("Audio Out", pcmF.get()), S_OK);
  ASSERT_EQ(connect_capture("VBI", vbiF.get()), S_OK);
  {
    ComPtr<IAMStreamConfig> c;
    pin_named(cap.get(), "Audio Out")->QueryInterface(iid_of<IAMStreamConfig>, c.put_void());
    ASSERT_TRUE(c);
    AM_MEDIA_TYPE* mt = nullptr;
    ASSERT_EQ(c->GetFormat(&mt), S_OK);
    EXPECT_EQ(mt->formattype, FORMAT_WaveFormatEx);
    ASSERT_GE(mt->cbFormat, 16u);
    uint16_t channels, bits;
    uint32_t rate;
    std::memcpy(&channels, mt->pbFormat + 2, 2);
    std::memcpy(&rate, mt->pbFormat + 4, 4);
    std::memcpy(&bits, mt->pbFormat + 14, 2);
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(bits, 16);
    DeleteMediaType(mt);
  }
  ASSERT_EQ(control(1), S_OK);
  ASSERT_TRUE(sinkP->WaitForSamples(3, 60000));
  ASSERT_TRUE(pcm->WaitForSamples(30, 60000));
  ASSERT_TRUE(vbi->WaitForSamples(8, 60000));
  ASSERT_EQ(control(0), S_OK);

  for (const auto& f : sinkP->Samples()) {
    const auto m = hw::AnalogSource::read_marks(f.bytes.data(), 720);
    ASSERT_TRUE(m);
    EXPECT_EQ(f.bytes, hw::AnalogSource::render_frame(programme, m->frame));
  }
  constexpr int kPeriod = 96;  // both tones repeat after 96 samples
  int contiguous = 0, last = -1;
  for (const auto& b : pcm->Samples()) {
    ASSERT_EQ(b.bytes.size(), 1920u);
    std::vector<int16_t> want(960);
    int at = -1;
    for (int k = 0; k < kPeriod && at < 0; ++k) {
      hw::AnalogSource::pcm(programme, hw::AnalogSource::Listen::Stereo, uint64_t(k), want.data(), 480);
      if (std::memcmp(want.data(), b.bytes.data(), 1920) == 0) at = k;
    }
    ASSERT_GE(at, 0) << "a buffer is no stretch of the tones";
    if (last >= 0 && !b.discontinuity && at == (last + 480) % kPeriod) ++contiguous;
    last = at;
  }
  EXPECT_GE(contiguous, 20);

  const cx88::KsVbiInfoHeader h = cx88::VbiHeaderFor(1, true);
  vbi_raw_decoder rd;
  vbi_raw_decoder_init(&rd);
  rd.scanning = 525;
  rd.sampling_format = VBI_PIXFMT_YUV420;
  rd.sampling_rate = int(h.SamplingFrequency);
  rd.bytes_per_line = int(h.StrideInBytes);
  rd.offset = int(std::lround(8.2e-6 * h.SamplingFrequency));
  rd.start[0] = int(h.StartLine);
  rd.start[1] = int(h.StartLine) + 263;
  rd.count[0] = rd.count[1] = int(h.EndLine - h.StartLine + 1);
  rd.interlaced = FALSE;
  rd.synchronous = TRUE;
  ASSERT_TRUE(vbi_raw_decoder_add_services(&rd, VBI_SLICED_CAPTION_525, 0) & VBI_SLICED_CAPTION_525);
  std::string text;
  for (const auto& f : vbi->Samples()) {
    ASSERT_EQ(f.bytes.size(), h.BufferSize);
    std::vector<uint8_t> raw(f.bytes);
    raw.resize(raw.size() * 2, hw::AnalogSource::kVbiBlank);
    vbi_sliced sliced[48];
    if (vbi_raw_decode(&rd, raw.data(), sliced) == 1 && sliced[0].line == 21) {
      text += char(sliced[0].data[0] & 0x7F);
      text += char(sliced[0].data[1] & 0x7F);
    }
  }
  vbi_raw_decoder_destroy(&rd);
  EXPECT_GE(text.size(), 6u);
  std::string sent;
  while (sent.size() < 4 * text.size() + 32) sent += programme.captions + " ";
  EXPECT_NE(sent.find(text), std::string::npos) << text;
}

// Pictures nobody here drew: ffmpeg's colour bars fed through the source come back unchanged
// from an unscaled capture on the 27 MHz clock (ffmpeg's yuyv422 bytes, fields interleaved),
// on NTSC-M (smptebars, 720x480) and PAL-B (pal75bars, 720x576).
TEST_F(AnalogGraph, FfmpegBarsComeBackUnchanged) {
  if (!vantra::testing::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  struct Case {
    uint32_t standard;
    const char* source;
    int lines;
    REFERENCE_TIME interval;
  };
  for (const Case& c : {Case{1, "smptebars", 480, 333667}, Case{0x10, "pal75bars", 576, 400000}}) {
    SCOPED_TRACE(c.source);
    vantra::testing::TempDir dir;
    const auto out = dir / "bars.yuv";
    const std::string cmd = std::string("ffmpeg -loglevel error -y -f lavfi -i ") + c.source + "=size=720x" +
                            std::to_string(c.lines) + " -frames:v 1 -pix_fmt yuyv422 -f rawvideo " +
                            vantra::testing::shell_quote(out.string());
    ASSERT_EQ(vantra::testing::run(cmd), 0) << cmd;
    auto bars = std::make_shared<std::vector<std::vector<uint8_t>>>();
    bars->push_back(vantra::testing::read_file(out));
    ASSERT_EQ(bars->front().size(), size_t(1440) * size_t(c.lines));
    programme.pictures = bars;
    ASSERT_NO_FATAL_FAILURE(start(c.standard));
    ASSERT_NO_FATAL_FAILURE(join());
    ComPtr<IAMStreamConfig> cfg = config();
    AM_MEDIA_TYPE* mt = yuy2_format(cfg.get(), 720, -c.lines, c.interval);
    ASSERT_TRUE(mt);
    ASSERT_EQ(cfg->SetFormat(mt), S_OK);
    DeleteMediaType(mt);
    ASSERT_EQ(connect_capture(), S_OK);
    ASSERT_EQ(control(1), S_OK);
    ASSERT_TRUE(sinkP->WaitForSamples(2, 60000));
    ASSERT_EQ(control(0), S_OK);
    for (const auto& s : sinkP->Samples()) EXPECT_TRUE(s.bytes == bars->front());
    TearDown();
    graph.reset();
    board.reset();
  }
}

// The picture follows the tuner and the crossbar: two NTSC-M channels on the air (one of them
// the RF scenario's) and a programme on the composite jack; the TV tuner's channel and the crossbar's route pick which
// one the capture pin shows.
// The same on each board with an analog tuner: the DVB-T card's PLL and the NTSC/ATSC PLL card
// (its own crossbar description).
struct GraphBoard {
  const char* name;
  hw::Cx88Board::Kind kind;
  ULONG type;
  const char* description;
};
struct AnalogGraphBoards : AnalogGraph, ::testing::WithParamInterface<GraphBoard> {
  AnalogGraphBoards() {
    kind = GetParam().kind;
    tunerType = GetParam().type;
    description = GetParam().description;
  }
};

TEST_P(AnalogGraphBoards, TheTunedChannelAndTheRoutedJackReachTheCapture) {
  auto flat = [](uint8_t y) {
    auto p = std::make_shared<std::vector<std::vector<uint8_t>>>();
    p->emplace_back(size_t(1440) * 480, y);
    return p;
  };
  hw::AnalogProgramme ten = programme, jack = programme;
  ten.pictures = flat(0x60);
  jack.pictures = flat(0x30);
  // Channel 3 is the scenario's; channel 10 and the jack the board's own.
  for (const auto& e : hw::parse_scenario("[carrier]\nfrequency = 61.25 MHz\nkind = analog\ntv-standard = ntsc-m\n"))
    rf.add(e.carrier);
  ASSERT_NO_FATAL_FAILURE(start(1, /*pll27=*/true, /*fixed=*/false));
  board->analog().set_carrier(193250000, ten);  // channel 10
  board->analog().set_jack(0, jack);
  ASSERT_NO_FATAL_FAILURE(join());
  ComPtr<IAMStreamConfig> c = config();
  AM_MEDIA_TYPE* mt = yuy2_format(c.get(), 720, -480, 333667);
  ASSERT_TRUE(mt);
  ASSERT_EQ(c->SetFormat(mt), S_OK);
  DeleteMediaType(mt);
  ASSERT_EQ(connect_capture(), S_OK);
  ComPtr<IAMTVTuner> tuner;
  tv->QueryInterface(iid_of<IAMTVTuner>, tuner.put_void());
  ComPtr<IAMCrossbar> xb;
  xbar->QueryInterface(iid_of<IAMCrossbar>, xb.put_void());
  ASSERT_TRUE(tuner && xb);
  ASSERT_EQ(tuner->put_CountryCode(1), S_OK);
  ASSERT_EQ(tuner->put_InputType(0, TunerInputAntenna), S_OK);
  ASSERT_EQ(xb->Route(0, 0), S_OK);
  ASSERT_EQ(control(1), S_OK);
  // After a change the frames still queued may show the old input: the new one must come
  // within a second's frames, and stay.
  auto shows = [&](const std::function<bool(const std::vector<uint8_t>&)>& want) {
    for (int i = 0; i < 30; ++i) {
      sinkP->Clear();
      if (!sinkP->WaitForSamples(1, 60000)) return false;
      if (want(sinkP->Samples().back().bytes)) {
        sinkP->Clear();
        return sinkP->WaitForSamples(2, 60000) && want(sinkP->Samples().back().bytes);
      }
    }
    return false;
  };
  auto pattern = [&](const std::vector<uint8_t>& f) {
    const auto m = hw::AnalogSource::read_marks(f.data(), 720);
    return m && f == hw::AnalogSource::render_frame(programme, m->frame);
  };
  auto picture = [](const hw::AnalogProgramme& p) {
    return [&p](const std::vector<uint8_t>& f) { return f == p.pictures->front(); };
  };
  ASSERT_EQ(tuner->put_Channel(3, -1, -1), S_OK);
  EXPECT_TRUE(shows(pattern));
  ASSERT_EQ(tuner->put_Channel(10, -1, -1), S_OK);
  EXPECT_TRUE(shows(picture(ten)));
  ASSERT_EQ(xb->Route(0, 1), S_OK);  // the composite jack
  EXPECT_TRUE(shows(picture(jack)));
  ASSERT_EQ(xb->Route(0, 0), S_OK);
  EXPECT_TRUE(shows(picture(ten)));
  ASSERT_EQ(tuner->put_Channel(12, -1, -1), S_OK);  // nothing on the air there
  ComPtr<IAMAnalogVideoDecoder> dec;
  cap->QueryInterface(iid_of<IAMAnalogVideoDecoder>, dec.put_void());
  LONG locked = 1;
  for (int i = 0; i < 100 && locked; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(dec->get_HorizontalLocked(&locked), S_OK);
  }
  EXPECT_EQ(locked, 0);
  ASSERT_EQ(control(0), S_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, AnalogGraphBoards,
    ::testing::Values(GraphBoard{"DvbtPll", hw::Cx88Board::Kind::Dvbt, 267, "cx88-hybrid.board"},
                      GraphBoard{"NtscPll", hw::Cx88Board::Kind::Atsc, 268, "cx88-ntsc.board"}),
    [](const ::testing::TestParamInfo<GraphBoard>& i) { return std::string(i.param.name); });

// A 10 fps request on NTSC keeps every third frame (the decoder's own clock, scaled to 360
// wide).
TEST_F(AnalogGraph, TenFramesASecondKeepEveryThirdFrame) {
  ASSERT_NO_FATAL_FAILURE(start(1, /*pll27=*/false));
  ASSERT_NO_FATAL_FAILURE(join());
  {
    ComPtr<IAMStreamConfig> c = config();
    AM_MEDIA_TYPE* mt = yuy2_format(c.get(), 360, 240, 1000000);
    ASSERT_TRUE(mt);
    ASSERT_EQ(c->SetFormat(mt), S_OK);
    DeleteMediaType(mt);
    ASSERT_EQ(connect_capture(), S_OK);
    ASSERT_EQ(control(1), S_OK);
    ASSERT_TRUE(sinkP->WaitForSamples(5, 60000));
    ASSERT_EQ(control(0), S_OK);
    std::vector<uint32_t> numbers;
    for (const auto& s : sinkP->Samples()) {
      const auto m = hw::AnalogSource::read_marks(s.bytes.data(), 360);
      ASSERT_TRUE(m);
      numbers.push_back(m->frame);
    }
    for (size_t i = 1; i < numbers.size() && i < 5; ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 3) << i;
  }
}

// PAL-B at 25 fps through the same graph, set through the decoder's interface.
TEST_F(AnalogGraph, PalThroughTheDecoderAndTheRequestedRate) {
  ASSERT_NO_FATAL_FAILURE(start(1));
  ComPtr<IAMAnalogVideoDecoder> dec;
  cap->QueryInterface(iid_of<IAMAnalogVideoDecoder>, dec.put_void());
  ASSERT_TRUE(dec);
  LONG lines = 0, standard = 0, formats = 0;
  EXPECT_EQ(dec->get_AvailableTVFormats(&formats), S_OK);
  EXPECT_TRUE(formats & 0x10);
  EXPECT_EQ(dec->get_NumberOfLines(&lines), S_OK);
  EXPECT_EQ(lines, 525);
  ASSERT_NO_FATAL_FAILURE(join());
  // The standard changes while stopped; the capture pin then offers the 625-line ranges.
  programme.standard = hw::TvStandard::PalBG;
  board->set_picture(programme);
  ASSERT_EQ(dec->put_TVFormat(0x10), S_OK);
  EXPECT_EQ(dec->get_TVFormat(&standard), S_OK);
  EXPECT_EQ(standard, 0x10);
  EXPECT_NE(dec->put_TVFormat(0x3), S_OK);  // two standards at once
  ComPtr<IAMStreamConfig> c = config();
  AM_MEDIA_TYPE* mt = yuy2_format(c.get(), 720, -576, 400000);
  ASSERT_TRUE(mt);
  ASSERT_EQ(c->SetFormat(mt), S_OK);
  DeleteMediaType(mt);
  sinkP->Clear();
  ASSERT_EQ(connect_capture(), S_OK);
  ASSERT_EQ(control(1), S_OK);
  ASSERT_TRUE(sinkP->WaitForSamples(3, 60000));
  ASSERT_EQ(control(0), S_OK);
  EXPECT_EQ(dec->get_NumberOfLines(&lines), S_OK);
  EXPECT_EQ(lines, 625);
  LONG locked = 0;
  EXPECT_EQ(dec->get_HorizontalLocked(&locked), S_OK);
  EXPECT_EQ(locked, 1);
  for (const auto& s : sinkP->Samples()) {
    ASSERT_EQ(s.bytes.size(), 720u * 576 * 2);
    const auto m = hw::AnalogSource::read_marks(s.bytes.data(), 720);
    ASSERT_TRUE(m);
    EXPECT_EQ(s.bytes, hw::AnalogSource::render_frame(programme, m->frame));
  }
}

// The crossbar routes and refuses, the TV audio reports and sets, the proc-amp gives its
// ranges and refuses what it cannot take (hue on PAL among them), stream formats outside the
// ranges are refused.
TEST_F(AnalogGraph, CrossbarTvAudioProcAmpAndRefusals) {
  ASSERT_NO_FATAL_FAILURE(start(1));
  ComPtr<IAMCrossbar> xb;
  xbar->QueryInterface(iid_of<IAMCrossbar>, xb.put_void());
  ASSERT_TRUE(xb);
  LONG outs = 0, ins = 0, related = 0, type = 0, routed = -2;
  ASSERT_EQ(xb->get_PinCounts(&outs, &ins), S_OK);
  EXPECT_EQ(outs, 2);
  EXPECT_EQ(ins, 5);
  ASSERT_EQ(xb->get_CrossbarPinInfo(TRUE, 1, &related, &type), S_OK);
  EXPECT_EQ(type, ks::proxy::PhysConn_Video_Composite);
  EXPECT_EQ(related, 4);
  EXPECT_EQ(xb->CanRoute(0, 1), S_OK);
  EXPECT_EQ(xb->CanRoute(0, 3), S_FALSE);  // audio input to the video output
  EXPECT_EQ(xb->CanRoute(1, 3), S_OK);
  for (auto [o, i] : std::vector<std::pair<LONG, LONG>>{{2, 0}, {-1, 0}, {0, 5}, {0, 1000}, {0, -2}})
    EXPECT_EQ(xb->CanRoute(o, i), E_INVALIDARG) << o << " " << i;
  EXPECT_NE(xb->Route(0, 3), S_OK);
  EXPECT_EQ(xb->get_CrossbarPinInfo(TRUE, 5, &related, &type), E_INVALIDARG);
  ASSERT_EQ(xb->Route(0, 2), S_OK);
  ASSERT_EQ(xb->get_IsRoutedTo(0, &routed), S_OK);
  EXPECT_EQ(routed, 2);
  ASSERT_EQ(xb->Route(1, 4), S_OK);
  ASSERT_EQ(xb->get_IsRoutedTo(1, &routed), S_OK);
  EXPECT_EQ(routed, 4);
  ASSERT_EQ(xb->Route(1, -1), S_OK);  // no audio
  ASSERT_EQ(xb->get_IsRoutedTo(1, &routed), S_OK);
  EXPECT_EQ(routed, -1);

  ComPtr<IAMTVAudio> ta;
  tvAudio->QueryInterface(iid_of<IAMTVAudio>, ta.put_void());
  ASSERT_TRUE(ta);
  LONG hw = 0, mode = 0;
  ASSERT_EQ(ta->GetHardwareSupportedTVAudioModes(&hw), S_OK);
  EXPECT_TRUE(hw & 0x1);
  EXPECT_EQ(ta->get_TVAudioMode(&mode), S_OK);
  EXPECT_NE(ta->put_TVAudioMode(0), S_OK);
  EXPECT_NE(ta->put_TVAudioMode(0x4), S_OK);  // no such mode bit
  EXPECT_EQ(ta->put_TVAudioMode(0x1), S_OK);

  ComPtr<IAMVideoProcAmp> pa;
  cap->QueryInterface(iid_of<IAMVideoProcAmp>, pa.put_void());
  ASSERT_TRUE(pa);
  LONG mn, mx, st, df, caps, v, f;
  ASSERT_EQ(pa->GetRange(0, &mn, &mx, &st, &df, &caps), S_OK);
  EXPECT_EQ(mn, 0);
  EXPECT_EQ(mx, 10000);
  EXPECT_EQ(st, 1);
  EXPECT_EQ(caps, VideoProcAmp_Flags_Manual);
  ASSERT_EQ(pa->GetRange(4, &mn, &mx, &st, &df, &caps), S_OK);
  EXPECT_EQ(mx, 4);
  EXPECT_NE(pa->GetRange(7, &mn, &mx, &st, &df, &caps), S_OK);
  ASSERT_EQ(pa->Set(0, 7000, VideoProcAmp_Flags_Manual), S_OK);
  ASSERT_EQ(pa->Get(0, &v, &f), S_OK);
  EXPECT_NEAR(v, 7000, 60);  // the register's step
  EXPECT_NE(pa->Set(0, 10001, VideoProcAmp_Flags_Manual), S_OK);
  EXPECT_NE(pa->Set(4, -1, VideoProcAmp_Flags_Manual), S_OK);
  EXPECT_NE(pa->Set(0, 5000, VideoProcAmp_Flags_Auto), S_OK);
  EXPECT_EQ(pa->Set(2, 5000, VideoProcAmp_Flags_Manual), S_OK);  // hue on NTSC
  ComPtr<IAMAnalogVideoDecoder> dec;
  cap->QueryInterface(iid_of<IAMAnalogVideoDecoder>, dec.put_void());
  ASSERT_EQ(dec->put_TVFormat(0x10), S_OK);
  EXPECT_NE(pa->Set(2, 5000, VideoProcAmp_Flags_Manual), S_OK);  // no hue on PAL
  ASSERT_EQ(dec->put_TVFormat(0x1), S_OK);

  // Formats the ranges do not offer, or the kernel refuses, leave the pin's offer unchanged.
  ComPtr<IAMStreamConfig> c = config();
  struct Bad {
    LONG w, h;
    REFERENCE_TIME interval;
    DWORD image;  // 0: the picture's own size
  } bad[] = {{720, 0, 333667, 0}, {720, 480, 0, 0}, {722, 480, 333667, 0}, {720, 482, 333667, 0},
             {720, 480, 333667, 1000}, {4000, 480, 333667, 0}, {60, 60, 333667, 0}};
  for (const Bad& b : bad) {
    AM_MEDIA_TYPE* mt = yuy2_format(c.get(), b.w, b.h, b.interval);
    ASSERT_TRUE(mt);
    if (b.image) reinterpret_cast<VideoInfo*>(mt->pbFormat)->bmi.biSizeImage = b.image;
    EXPECT_EQ(c->SetFormat(mt), VFW_E_INVALIDMEDIATYPE) << b.w << "x" << b.h << " " << b.interval;
    DeleteMediaType(mt);
  }
  AM_MEDIA_TYPE* mt = yuy2_format(c.get(), 720, 480, 333667);
  mt->cbFormat = 8;  // a header cut short
  EXPECT_EQ(c->SetFormat(mt), VFW_E_INVALIDMEDIATYPE);
  mt->cbFormat = 88;
  mt->subtype = MEDIASUBTYPE_RGB32;  // not offered
  EXPECT_EQ(c->SetFormat(mt), VFW_E_INVALIDMEDIATYPE);
  DeleteMediaType(mt);
  EXPECT_EQ(c->SetFormat(nullptr), E_POINTER);
}

}  // namespace

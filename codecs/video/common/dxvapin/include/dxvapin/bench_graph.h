// What the accelerator-decoder benchmarks share: a test stream encoded by ffmpeg, frames per
// second of push source -> decoder -> counting renderer run unclocked, and of single-threaded
// ffmpeg decoding the same file to nothing, and the benchmark program's main.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "dshow/graph.h"
#include "dshow/mediatype.h"
#include "dshow/testfilters.h"
#include "dshow/video_renderers.h"

namespace vantra::dxvapin {

// ffmpeg's options for a 1080i MPEG-2 stream of about 20 Mbit/s (IBBP, GOP 12).
inline constexpr const char* kMpeg2Interlaced1080 =
    "-pix_fmt yuv420p -c:v mpeg2video -flags +ildct+ilme -top 1 -bf 2 -g 12 -b:v 20M -maxrate 20M -bufsize 9M "
    "-f mpeg2video";

// `frames` pictures of ffmpeg's 1080-line test source at 25 Hz encoded with `options`, in a
// folder of its own that goes with the object.
struct TestStream {
  int frames = 0;
  std::filesystem::path dir, file;
  std::vector<uint8_t> data;

  bool Make(const std::string& tag, const std::string& name, int count, const std::string& options) {
    frames = count;
    dir = std::filesystem::temp_directory_path() / ("vantra-" + tag + "-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    file = dir / name;
    const std::string cmd = "ffmpeg -v fatal -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v " +
                            std::to_string(frames) + " " + options + " '" + file.string() + "'";
    if (std::system(cmd.c_str()) != 0) return false;
    std::ifstream in(file, std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(in), {});
    return !data.empty();
  }
  ~TestStream() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// A compressed video input type with a VIDEOINFOHEADER2 of the given size at 25 frames a second.
inline CMediaType VideoInfo2Type(const GUID& subtype, LONG width, LONG height) {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&FORMAT_VideoInfo2);
  auto* v = reinterpret_cast<VIDEOINFOHEADER2*>(mt.AllocFormatBuffer(sizeof(VIDEOINFOHEADER2)));
  *v = VIDEOINFOHEADER2{};
  v->bmiHeader.biWidth = width;
  v->bmiHeader.biHeight = height;
  v->AvgTimePerFrame = 400000;
  return mt;
}

inline ComPtr<IPin> FindPin(IBaseFilter* f, const char16_t* id) {
  ComPtr<IPin> p;
  f->FindPin(id, p.put());
  return p;
}

inline double GraphFps(IGraphBuilder* g, dshow::test::PushSource* src, dshow::SoftwareVideo* video) {
  ComPtr<IGraphBuilder> graph(g);
  graph.as<IMediaFilter>()->SetSyncSource(nullptr);
  auto mc = graph.as<IMediaControl>();
  auto ev = graph.as<IMediaEventEx>();
  src->Gate(true);
  mc->Run();
  const auto t0 = std::chrono::steady_clock::now();
  src->Gate(false);
  LONG code = 0;
  ev->WaitForCompletion(LONG(dshow::kInfinite), &code);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  mc->Stop();
  return double(video->FramesRendered()) / s;
}

// The decoder's chosen output type; when `pick` is set, the first type it accepts.
using OutputPick = std::function<bool(const AM_MEDIA_TYPE&)>;

// Set-up of the renderer before the graph connects (an accelerator worker, say).
using RendererSetUp = std::function<void(dshow::SoftwareVideo&)>;

// Frames per second of `data` (64 KiB pushes of type `in`) through `decoder` ("In" to "Out")
// into a software renderer of class `renderer` on its pin `renderer_pin`, pictures counted
// without conversion; 0 when the decoder does not connect or offers no type `pick` accepts.
inline double DecoderFps(IBaseFilter* decoder, const CMediaType& in, const std::vector<uint8_t>& data,
                         const CLSID& renderer, const char16_t* renderer_pin, const OutputPick& pick = {},
                         const RendererSetUp& set_up = {}) {
  ComPtr<IGraphBuilder> g;
  dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void());
  dshow::test::PushSource* src = nullptr;
  auto fsrc = dshow::test::PushSource::Create(&src);
  ComPtr<IBaseFilter> ren;
  dshow::SoftwareVideo* video = nullptr;
  dshow::CreateSoftwareRenderer(renderer, nullptr, IID_IBaseFilter, ren.put_void(), &video);
  video->SetConvert(false);
  if (set_up) set_up(*video);
  src->SetData(data);
  src->SetSizes({65536});
  src->SetMediaType(in);
  g->AddFilter(fsrc.get(), u"src");
  g->AddFilter(decoder, u"dec");
  g->AddFilter(ren.get(), u"ren");
  g->ConnectDirect(FindPin(fsrc.get(), u"Out").get(), FindPin(decoder, u"In").get(), nullptr);
  CMediaType out;
  bool have_out = false;
  if (pick) {
    ComPtr<IEnumMediaTypes> types;
    FindPin(decoder, u"Out")->EnumMediaTypes(types.put());
    AM_MEDIA_TYPE* t = nullptr;
    while (!have_out && types->Next(1, &t, nullptr) == S_OK) {
      if (pick(*t)) {
        out = CMediaType(*t);
        have_out = true;
      }
      DeleteMediaType(t);
    }
  }
  if ((pick && !have_out) ||
      g->ConnectDirect(FindPin(decoder, u"Out").get(), FindPin(ren.get(), renderer_pin).get(),
                       have_out ? &out : nullptr) != S_OK)
    return 0;
  return GraphFps(g.get(), src, video);
}

inline double FfmpegFps(const std::string& file, int frames) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::string cmd = "ffmpeg -v fatal -threads 1 -i '" + file + "' -f null -";
  if (std::system(cmd.c_str()) != 0) return 0;
  return double(frames) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A benchmark program's main: the stream made first (a clear message when ffmpeg cannot make
// it), the registered benchmarks run, then the program's summary line.
inline int BenchMain(int argc, char** argv, bool made, const char* what, const std::function<void()>& summary) {
  if (!made) {
    std::fprintf(stderr, "could not make the %s stream with ffmpeg\n", what);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  summary();
  return 0;
}

}  // namespace vantra::dxvapin

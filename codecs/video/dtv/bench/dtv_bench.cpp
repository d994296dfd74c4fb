// Decoding speed of "Oska DTV Video Decoder", push source -> decoder -> renderer counting
// pictures (no conversion), unclocked, each against `ffmpeg -threads 1` decoding the same stream
// to nothing in the same run (the decoder's codecs decode on one thread):
// - 1080p H.264 (libx264, B pyramid) in software, YUY2 into the enhanced renderer;
// - 1080i IBBP MPEG-2 of about 20 Mbit/s in accelerator mode into the old renderer.
// Prints frames per second and the ratios.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>

#include "dshow/ivideodec.h"
#include "dtv/filter.h"
#include "dxvapin/bench_graph.h"
#include "win/module.h"

namespace {

using namespace vantra::dxvapin;

TestStream g_h264, g_mpeg2;
double g_fps[2] = {}, g_ffmpeg[2] = {};

ComPtr<IBaseFilter> NewDecoder(int32_t use_dxva) {
  ComPtr<IBaseFilter> dec;
  if (dtv::CreateDtvDecoder(IID_IBaseFilter, dec.put_void()) != S_OK) return {};
  ComPtr<IVideoDec> settings;
  dec->QueryInterface(IID_IVideoDec, settings.put_void());
  if (!settings || settings->SetValue(kVideoDecUseDxva, &use_dxva) != S_OK) return {};
  return dec;
}

double SoftwareH264() {
  auto dec = NewDecoder(0);
  if (!dec) return 0;
  const GUID h264 = fourcc_guid(make_fourcc('H', '2', '6', '4'));
  return DecoderFps(dec.get(), VideoInfo2Type(h264, 1920, 1080), g_h264.data, CLSID_EnhancedVideoRenderer,
                    u"EVR Input0", [](const AM_MEDIA_TYPE& t) { return t.subtype == MEDIASUBTYPE_YUY2; });
}

double AcceleratedMpeg2() {
  auto dec = NewDecoder(1);
  if (!dec) return 0;
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
  mt.SetFormatType(&FORMAT_MPEG2Video);
  auto* m2 = reinterpret_cast<MPEG2VIDEOINFO*>(mt.AllocFormatBuffer(sizeof(MPEG2VIDEOINFO)));
  *m2 = MPEG2VIDEOINFO{};
  m2->hdr.bmiHeader.biWidth = 1920;
  m2->hdr.bmiHeader.biHeight = 1080;
  m2->hdr.AvgTimePerFrame = 400000;
  return DecoderFps(dec.get(), mt, g_mpeg2.data, CLSID_VideoRenderer, u"Input");
}

void BM_SoftwareH264(benchmark::State& state) {
  for (auto _ : state) g_fps[0] = std::max(g_fps[0], SoftwareH264());
  state.counters["fps"] = g_fps[0];
}
void BM_FfmpegH264(benchmark::State& state) {
  for (auto _ : state) g_ffmpeg[0] = std::max(g_ffmpeg[0], FfmpegFps(g_h264.file.string(), g_h264.frames));
  state.counters["fps"] = g_ffmpeg[0];
}
void BM_AcceleratedMpeg2(benchmark::State& state) {
  for (auto _ : state) g_fps[1] = std::max(g_fps[1], AcceleratedMpeg2());
  state.counters["fps"] = g_fps[1];
}
void BM_FfmpegMpeg2(benchmark::State& state) {
  for (auto _ : state) g_ffmpeg[1] = std::max(g_ffmpeg[1], FfmpegFps(g_mpeg2.file.string(), g_mpeg2.frames));
  state.counters["fps"] = g_ffmpeg[1];
}
BENCHMARK(BM_SoftwareH264)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FfmpegH264)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AcceleratedMpeg2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FfmpegMpeg2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

double Ratio(double ours, double ref) { return ref > 0 ? ours / ref : 0; }

}  // namespace

int main(int argc, char** argv) {
  // The decoder loads kx_vcwrap from its folder, and kx_vcwrap its codec libraries from the
  // plug-in folder: both are the build's library folder here.
  win::seams::module_folders().set([] { return std::vector<std::filesystem::path>{KX_BIN_DIR}; });
  setenv("VANTRA_PLUGIN_DIR", KX_BIN_DIR, 1);
  const bool made =
      g_h264.Make("dtv264", "s.h264", 100, "-pix_fmt yuv420p -c:v libx264 -preset fast -b:v 8M -f h264") &&
      g_mpeg2.Make("dtvm2v", "s.m2v", 100, kMpeg2Interlaced1080);
  return BenchMain(argc, argv, made, "1080p H.264 or 1080i MPEG-2", [] {
    std::printf(
        "1080p H.264 in software (YUY2): %.1f fps (%.2f of ffmpeg -threads 1, target >= 0.9), ffmpeg %.1f fps\n"
        "1080i MPEG-2 in accelerator mode: %.1f fps (%.2f of ffmpeg -threads 1, target >= 0.5), ffmpeg %.1f fps\n",
        g_fps[0], Ratio(g_fps[0], g_ffmpeg[0]), g_ffmpeg[0], g_fps[1], Ratio(g_fps[1], g_ffmpeg[1]), g_ffmpeg[1]);
  });
}

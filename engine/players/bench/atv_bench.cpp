// The analog preview graph at 720x576: the PAL-B picture of the board model with its field
// clock unpaced, through the analog TV player's capture, deinterlacer (weave) and enhanced
// renderer, in frames a second against memcpy of the same frame bytes, the two measured in
// turns in the same run (the median ratio of the pairs; the graph held by pacing the board's
// field clock while the memcpy runs), with the real-time factor (25 frames a second) and the
// frames the capture pin dropped and delivered meanwhile (a graph that kept too many of its
// buffers would make it drop frames).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drvtesting/bench.h"
#include "drvtesting/paired_bench.h"
#include "drvtesting/rig.h"
#include "dshow/offscreen_renderers.h"
#include "dshow/setup.h"
#include "hw/analog.h"
#include "hw/cx2388x.h"
#include "ks/host.h"
#include "ks/pnp.h"
#include "ks/proxy.h"
#include "osk88avs/osk88avs.h"
#include "players/analog_xbar.h"
#include "players/atv_player.h"
#include "vantra/testing.h"

namespace {

constexpr size_t kPalFrame = 720 * 576 * 2;
constexpr uint64_t kFrameSlice = 1024 * kPalFrame;  // some tens of milliseconds of the graph

// The video capture pin's counts of frames dropped (the driver had no buffer for them) and
// delivered; -1 when there is no such pin.
void CaptureCounts(IGraphBuilder* graph, LONG* dropped, LONG* delivered) {
  *dropped = *delivered = -1;
  ComPtr<IEnumFilters> filters;
  if (!graph || graph->EnumFilters(filters.put()) != S_OK) return;
  for (ComPtr<IBaseFilter> f; filters->Next(1, f.put(), nullptr) == S_OK;) {
    ComPtr<IEnumPins> pins;
    if (f->EnumPins(pins.put()) != S_OK) continue;
    for (ComPtr<IPin> p; pins->Next(1, p.put(), nullptr) == S_OK;) {
      AM_MEDIA_TYPE mt{};
      if (p->ConnectionMediaType(&mt) != S_OK) continue;
      const bool video = mt.majortype == MEDIATYPE_Video;
      FreeMediaType(mt);
      ComPtr<IAMDroppedFrames> d;
      if (video && p->QueryInterface(iid_of<IAMDroppedFrames>, d.put_void()) == S_OK && d &&
          d->GetNumDropped(dropped) == S_OK && d->GetNumNotDropped(delivered) == S_OK)
        return;
    }
  }
}

void BM_FrameMemcpy(benchmark::State& state) { drvtesting::frame_memcpy_reference(state, kPalFrame); }
BENCHMARK(BM_FrameMemcpy)->UseRealTime();

void BM_AnalogPreview(benchmark::State& state) {
  char tmpl[] = "/tmp/vantra-atvbench-XXXXXX";
  const std::string home = mkdtemp(tmpl);
  setenv("VANTRA_HOME", home.c_str(), 1);
  namespace vt = vantra::testing;
  vt::run(vt::shell_quote(VANTRA_REGISTER_PROGRAM) + " --all " + vt::shell_quote(VANTRA_BUILD_DIR "/plugins") +
          " >/dev/null 2>&1");
  {
    drvtesting::BoardRig rig;
    rig.machine.set_access_cost(0, 0);
    // Writes into the frames past the caches as the device host makes them (argument 1) or not.
    rig.machine.memory().set_mapped_writes_past_caches(state.range(0) != 0);
    hw::Cx88Board board(hw::Cx88Board::Kind::Dvbt, rig.rf, /*paced=*/false);
    hw::AnalogProgramme programme;
    programme.standard = hw::TvStandard::PalBG;
    board.set_picture(programme);
    board.set_field_clock_paced(false);
    std::string failed;
    auto desc = ks::host::read_descriptions(VANTRA_SOURCE_DIR "/drivers/cx2388x/boards/cx88-hybrid.board");
    // The pin category names are the driver package's (the CX2388x cards' PCI id serves it).
    if (desc.size() == 1) ks::host::take_package_driver_half(desc[0], {"PCI\\VEN_14F1&DEV_8800&SUBSYS_88115654"});
    std::vector<ks::SeedValue> seeds = {ks::seed_dword("BdaTunerType", 267), ks::seed_dword("VideoStandard", 0x10),
                                        ks::seed_dword("Pll27", 1)};
    if (desc.size() == 1) {
      ks::install_media_categories(desc[0].mediaCategories);
      for (const auto& s : desc[0].driverData)
        if (s.name.rfind("XBarPin", 0) == 0) seeds.push_back(s);
    }
    if (!rig.start_device(board, "osk88avs", osk88avs::DriverEntry, seeds).empty()) failed = "the device did not start";
    dshow::RegisterSystemClasses();
    ks::proxy::RegisterKsDevices();
    auto player = std::make_unique<players::CAtvPlayer>(0, 0);
    std::unique_ptr<players::CAnalogXbar> xbar;
    dshow::OffscreenVideo* video = nullptr;
    if (failed.empty()) {
      IGraphBuilder* graph = nullptr;
      player->GetGraph(&graph);
      xbar = std::make_unique<players::CAnalogXbar>(graph, "VantraHDTV, WDM Crossbar");
      player->SetInfo(0xA000021D, xbar->CrossbarFilter());
      int32_t v = 1;
      player->SetInfo(0xA0000217, &v);
      player->SetVideoInfo(0xA0000403, &v);
      player->SetAudioInfo(0xA0000310, &v);
      player->SetPlayMode(1);
      if (player->Render() != 0 || player->Run() != 0) failed = "the preview graph did not run";
      video = dynamic_cast<dshow::OffscreenVideo*>(player->VideoRendererFilter());
      if (!video) failed = "no renderer";
    }
    if (!failed.empty()) {
      state.SkipWithError(failed.c_str());
    } else {
      for (int i = 0; i < 200 && video->FramesRendered() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      IGraphBuilder* graph = nullptr;
      player->GetGraph(&graph);
      LONG dropped0 = 0, delivered0 = 0, dropped1 = 0, delivered1 = 0;
      CaptureCounts(graph, &dropped0, &delivered0);
      const auto frames =
          drvtesting::paced_field_stream(board, [video] { return video->FramesRendered() * kPalFrame; });
      const double fps = drvtesting::measure_frames_paired(state, frames, kPalFrame, kFrameSlice, "ratio_to_memcpy");
      board.set_field_clock_paced(false);
      state.counters["frames_per_second"] = fps;
      state.counters["realtime_factor_25fps"] = fps / 25;
      CaptureCounts(graph, &dropped1, &delivered1);
      if (dropped0 >= 0 && dropped1 >= 0) {
        state.counters["capture_dropped"] = dropped1 - dropped0;
        state.counters["capture_delivered"] = delivered1 - delivered0;
      }
    }
    player->Stop();
    xbar.reset();
    player.reset();
    rig.stop(board, [&] { board.shut(); });
  }
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_AnalogPreview)
    ->ArgName("past_caches")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(21);

}  // namespace

BENCHMARK_MAIN();

// The multiviewer: its programme list, the window arithmetic of the mosaic and of the small
// picture, and the mosaic built on the tee of a graph that plays a multiplex of five video
// programmes ffmpeg makes, paged four at a time.
#include "players/multiview.h"

#include <mutex>

#include "graph/dshow_helper.h"
#include "ts_player_fixture.h"
#include "ts_player_ids.h"
#include "dshow/offscreen_renderers.h"
#include "pump/stream_ring.h"
#include "win/clock.h"

using namespace tsplayer_test;

namespace {

TEST(Multiview, WindowArithmetic) {
  struct Pip {
    int32_t position, size, w, h;
    ViewRect want;
  } pips[] = {
      {left_top, sizeVerySmall, 1000, 600, {19, 11, 210, 126}},  // 0.02 as single precision lies just below
      {right_bottom, sizeLarge, 1000, 600, {395, 237, 585, 351}},
      {left_bottom, sizeNormal, 800, 400, {15, 207, 367, 184}},
      {right_top, sizeSmall, 800, 400, {515, 7, 268, 133}},
  };
  for (const Pip& p : pips) EXPECT_EQ(PipRect(p.position, p.size, p.w, p.h), p.want) << p.position << "/" << p.size;
  EXPECT_EQ(MosaicCell(3, 2, 1001, 601), (ViewRect{500, 300, 500, 300}));
  EXPECT_EQ(MosaicCell(0, 2, 1001, 601), (ViewRect{0, 0, 500, 300}));
  EXPECT_EQ(MosaicCell(5, 3, 900, 600), (ViewRect{600, 200, 300, 200}));
  const std::pair<int32_t, int32_t> grids[] = {{0, 2}, {2, 2}, {4, 2}, {5, 3}, {9, 3}, {10, 4}, {16, 4}};
  for (auto [count, grid] : grids) EXPECT_EQ(MultiviewGrid(count), grid) << count;
}

TEST(Multiview, ProgramListLeavesOutMissingRepeatedAndExcludedVideo) {
  MultiviewProgramTable table{};
  const uint16_t video[] = {0x100, 0, 0x1FFF, 0x100, 0x200, 0x300, 0x400};
  for (int i = 0; i < 7; ++i) {
    table.program[i] = uint16_t(i + 1);
    table.videoPid[i] = video[i];
    table.audioPid[i] = uint16_t(0x800 + i);
    table.audioType[i] = uint16_t(i % 5);
  }
  table.count = 7;
  MultiviewExclusion exclusion{};
  exclusion.count = 1;
  exclusion.videoPid[0] = 0x300;
  CTsMultiviewer mv(nullptr);
  mv.BuildProgramList(&table, &exclusion);
  ASSERT_EQ(mv.ProgramCount(), 3);
  const auto& list = mv.ProgramList();
  EXPECT_EQ(std::vector<uint16_t>(list.program, list.program + 3), (std::vector<uint16_t>{1, 5, 7}));
  EXPECT_EQ(std::vector<uint16_t>(list.audioPid, list.audioPid + 3), (std::vector<uint16_t>{0x800, 0x804, 0x806}));
  int32_t index = -1;
  EXPECT_EQ(mv.FindVideoPid(0x400, &index), 1);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(mv.FindVideoPid(0x300, &index), 0);

  // Counts beyond the tables are taken as their size.
  for (int i = 0; i < kMultiviewPrograms; ++i) table.videoPid[i] = uint16_t(0x100 + i);
  table.count = 0xFFFF;
  exclusion.count = 0xFFFF;
  exclusion.videoPid[0] = 0;
  mv.BuildProgramList(&table, &exclusion);
  EXPECT_EQ(mv.ProgramCount(), kMultiviewPrograms);
  // Without a graph, or with fewer than two programmes, the mosaic is not built.
  EXPECT_EQ(mv.SetMultiviewOn(), 0);
  EXPECT_FALSE(mv.MultiviewOn());
  EXPECT_EQ(mv.SetPipProgramNumber(5), 0) << "the small picture is not on";
}

class MultiviewGraph : public TsPlayerTest {};

// A main graph: the pump plays `file` round and round into the tee (null tee on failure).
struct MainGraph {
  explicit MainGraph(const std::string& file) {
    if (!graph::CDShowHelper::CreateFilterGraph(graph.put())) return;
    pump = Pump(file, true);
    graph->AddFilter(pump.get(), u"Pump");
    graph::CDShowHelper h(graph.get());
    IBaseFilter* raw = nullptr;
    if (!h.AddFilterEx(CLSID_VelmoInfTee, "Velmo InfTee", &raw, 0)) return;
    tee = ComPtr<IBaseFilter>::attach(raw);
    if (!h.Connect(pump.get(), "", tee.get(), "Input", 0)) tee.reset();
  }
  ComPtr<IGraphBuilder> graph;
  ComPtr<IBaseFilter> pump, tee;
};

TEST_F(MultiviewGraph, MosaicOfFourPagesThroughFiveProgrammes) {
  vt::TempDir dir;
  const std::string file = (dir / "five.ts").string();
  std::string cmd = "ffmpeg -v error -y";
  for (int i = 0; i < 5; ++i) cmd += " -f lavfi -i testsrc2=size=176x144:rate=25:duration=2";
  for (int i = 0; i < 5; ++i) cmd += " -map " + std::to_string(i) + ":v";
  cmd += " -c:v mpeg2video";
  for (int i = 0; i < 5; ++i) cmd += " -program program_num=" + std::to_string(i + 1) + ":st=" + std::to_string(i);
  ASSERT_EQ(vt::run(cmd + " -f mpegts " + vt::shell_quote(file)), 0);
  const auto probed = ProbePrograms(file);
  ASSERT_EQ(probed.size(), 5u);

  MainGraph main(file);
  ASSERT_TRUE(main.tee);
  ComPtr<IGraphBuilder> graph = main.graph;
  ComPtr<IBaseFilter> tee = main.tee;

  MultiviewProgramTable table{};
  for (size_t i = 0; i < probed.size(); ++i) {
    table.program[i] = uint16_t(probed[i].program);
    table.videoPid[i] = uint16_t(probed[i].video);
  }
  table.count = uint16_t(probed.size());
  CTsMultiviewer mv(graph.get());
  mv.SetTee(tee.get());
  mv.SetType(windows4);
  mv.SetLayout(0, 0, 640, 480);
  mv.BuildProgramList(&table, nullptr);
  ASSERT_EQ(mv.SetMultiviewOn(), 1);
  EXPECT_TRUE(mv.MultiviewOn());
  EXPECT_EQ(mv.SetMultiviewOn(), 0) << "already on";
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(mv.ViewProgram(k), k);
    EXPECT_TRUE(mv.ViewDemux(k));
  }
  EXPECT_FALSE(mv.ViewDemux(4));
  EXPECT_EQ(mv.PageIndex(), 4);
  ASSERT_EQ(mv.SetMultiviewNextPage(), 1);
  EXPECT_EQ(mv.ViewProgram(0), 4);
  for (int k = 1; k < 4; ++k) EXPECT_EQ(mv.ViewProgram(k), -1) << k;
  EXPECT_EQ(mv.PageIndex(), 0);
  ASSERT_EQ(mv.SetMultiviewNextPage(), 1);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(mv.ViewProgram(k), k);
  graph.as<IMediaControl>()->Stop();
  mv.ReleaseViews();
  EXPECT_FALSE(mv.MultiviewOn());
  EXPECT_EQ(mv.ProgramCount(), 0);
  // Only the pump and the tee are left.
  ComPtr<IEnumFilters> filters;
  graph->EnumFilters(filters.put());
  int n = 0;
  for (ComPtr<IBaseFilter> f; filters->Next(1, f.put(), nullptr) == S_OK; f.reset()) ++n;
  EXPECT_EQ(n, 2);
}

}  // namespace

namespace {

// Picture in picture: the main graph's tee writes the multiplex into the stream ring, the
// sub-player's pump reads it and its renderer shows the second programme (luma within the DTV
// decoder's bound of ffmpeg's decoding of that programme); a programme with an
// excluded video PID is refused; the sub-player detaches from the ring when it stops.
TEST_F(MultiviewGraph, SubPlayerShowsTheSecondProgrammeFromTheRing) {
  vt::TempDir dir;
  const std::string file = (dir / "two.ts").string();
  ASSERT_EQ(vt::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=176x144:rate=25:duration=4"
                    " -f lavfi -i testsrc2=size=320x240:rate=25:duration=4 -map 0:v -map 1:v -c:v mpeg2video"
                    " -program program_num=1:st=0 -program program_num=2:st=1 -f mpegts " + vt::shell_quote(file)),
            0);
  const auto probed = ProbePrograms(file);
  ASSERT_EQ(probed.size(), 2u);

  MainGraph main(file);
  ASSERT_TRUE(main.tee);
  ComPtr<IGraphBuilder> graph = main.graph;
  ComPtr<IBaseFilter> tee = main.tee;
  // The tee's first output plays into a null renderer, as the main programme would.
  graph::CDShowHelper h(graph.get());
  IBaseFilter* raw = nullptr;
  ASSERT_TRUE(h.AddFilterEx(CLSID_NullRenderer, "Null Renderer", &raw, 0));
  ComPtr<IBaseFilter> null = ComPtr<IBaseFilter>::attach(raw);
  ASSERT_TRUE(h.Connect(tee.get(), "Output1", null.get(), "", 0));

  auto ring = std::make_unique<::pump::CStreamRing>();
  ::pump::StreamRingClear(*ring);
  CMultiviewPlayer sub(ring.get(), tee.get(), graph.get());
  MultiviewProgramTable table{};
  for (size_t i = 0; i < probed.size(); ++i) {
    table.program[i] = uint16_t(probed[i].program);
    table.videoPid[i] = uint16_t(probed[i].video);
    table.audioType[i] = 1;
  }
  table.count = 2;
  MultiviewExclusion exclusion{};
  exclusion.count = 1;
  exclusion.videoPid[0] = uint16_t(probed[0].video);
  sub.BuildProgramList(&table, &exclusion);
  sub.SetStreams(uint16_t(probed[1].program), uint16_t(probed[1].video), 0x1FFE, 1);
  ASSERT_EQ(sub.RenderFilters(), 1);
  EXPECT_EQ(sub.SetProgramNumber(uint16_t(probed[0].program)), 0) << "its video is excluded";
  EXPECT_EQ(sub.VideoPid(), probed[1].video) << "nothing changed";
  EXPECT_EQ(sub.SetProgramNumber(uint16_t(probed[1].program)), 1);

  // ffmpeg's luma planes of the second programme: the small picture's are within the DTV
  // decoder's bound of one of them.
  const auto reference = FfmpegPictures(dir, file, "0:p:2:v", 320, 240, true);
  ASSERT_FALSE(reference.empty());
  std::mutex m;
  size_t seen = 0;
  double worst = 99;
  auto* tap = dynamic_cast<dshow::SoftwareVideo*>(sub.VideoRendererFilter());
  ASSERT_TRUE(tap);
  tap->SetPictureTap([&](const dshow::RawPicture& pic) {
    if (pic.width != 320 || pic.height < 240) return;
    std::string bytes;
    for (int y = 0; y < 240; ++y) bytes.append(reinterpret_cast<const char*>(pic.data + size_t(y) * pic.pitch), 320);
    const double psnr = NearestPsnr(reference, bytes);
    std::lock_guard g(m);
    ++seen;
    worst = std::min(worst, psnr);
  });

  ASSERT_EQ(graph.as<IMediaControl>()->Run(), S_OK);
  ASSERT_EQ(sub.Run(), 1);
  EXPECT_EQ(ring->readerCount, 1u);
  auto* picture = dynamic_cast<dshow::OffscreenVideo*>(sub.VideoRendererFilter());
  ASSERT_TRUE(picture) << "the test renderer keeps its frames";
  for (int i = 0; i < 500 && picture->FramesRendered() < 5; ++i) win::clock().sleep_ms(10);
  EXPECT_GE(picture->FramesRendered(), 5u);
  const auto frame = picture->CurrentFrame();
  EXPECT_EQ(frame.width(), 320) << "the second programme's picture";
  {
    std::lock_guard g(m);
    EXPECT_GT(seen, 0u);
    EXPECT_GE(worst, 40.0) << "luma against ffmpeg's nearest picture, dB";
  }
  EXPECT_EQ(sub.Stop(), 1);
  EXPECT_EQ(ring->readerCount, 0u);
  graph.as<IMediaControl>()->Stop();
}

}  // namespace

namespace {

constexpr uint32_t kMvType = 0xA0003000, kMvOn = 0xA0003001, kMvNextPage = 0xA0003002, kMvPipProgram = 0xA0003003,
                   kMvPipToggle = 0xA0003007, kMvPointer = 0xA0003008, kMvUseable = 0xA0003009;

// Frames a renderer filter has shown (0 for another kind).
uint64_t Frames(IBaseFilter* f) {
  if (auto* v = dynamic_cast<dshow::OffscreenVideo*>(f)) return v->FramesRendered();
  if (auto* v = dynamic_cast<dshow::SoftwareVideo*>(f)) return v->FramesRendered();
  return 0;
}

// The live player reached through its multiview properties, on a multiplex of five video
// programmes ffmpeg makes: a 2x2 mosaic in the main graph whose views show pictures, paged
// onto the fifth programme and back; then picture in picture, whose sub-player shows another
// programme from the ring the tee writes, swapped with the main programme by the toggle; off
// again, nothing of either is left.
TEST_F(MultiviewGraph, PlayerReachesMosaicAndPictureInPictureThroughItsProperties) {
  vt::TempDir dir;
  const std::string file = (dir / "five.ts").string();
  std::string cmd = "ffmpeg -v error -y";
  for (int i = 0; i < 5; ++i) cmd += " -f lavfi -i testsrc2=size=176x144:rate=25:duration=4";
  for (int i = 0; i < 5; ++i) cmd += " -map " + std::to_string(i) + ":v";
  cmd += " -c:v mpeg2video";
  for (int i = 0; i < 5; ++i) cmd += " -program program_num=" + std::to_string(i + 1) + ":st=" + std::to_string(i);
  ASSERT_EQ(vt::run(cmd + " -f mpegts " + vt::shell_quote(file)), 0);

  Notify n;
  CTsStreamPlayer p;
  p.SetPreviewWindow(n.window());
  auto src = Pump(file, true);
  uint32_t program = 0;
  ASSERT_TRUE(Play(p, src, n, [&] {
    p.GetInfo(kPropProgramNumber, &program);
    int32_t useable = 0;
    p.GetInfo(kMvUseable, &useable);
    return program >= 1 && program <= 5 && useable == 1;
  }));
  auto get = [&](uint32_t id) {
    int32_t v = -1;
    p.GetInfo(id, &v);
    return v;
  };
  auto set = [&](uint32_t id, int32_t v) { return p.SetInfo(id, &v); };
  uintptr_t pointer = 1;
  p.GetInfo(kMvPointer, &pointer);

  // The mosaic.
  set(kMvType, windows4);
  set(kMvOn, 1);
  ASSERT_EQ(get(kMvOn), 1);
  p.GetInfo(kMvPointer, &pointer);
  ASSERT_NE(pointer, 0u);
  auto* mv = reinterpret_cast<CTsMultiviewer*>(pointer);
  EXPECT_EQ(mv->ProgramCount(), 5);
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    IBaseFilter* r = mv->ViewRenderer(k);
    ASSERT_TRUE(r);
    const uint64_t before = Frames(r);
    EXPECT_TRUE(Until(n, [&] { return Frames(r) > before + 2; })) << "every view shows its programme";
  }
  set(kMvNextPage, 1);
  EXPECT_EQ(mv->ViewProgram(0), 4) << "the fifth programme";
  set(kMvNextPage, 1);
  EXPECT_EQ(mv->ViewProgram(0), 0);
  set(kMvOn, 0);
  EXPECT_EQ(get(kMvOn), 0);
  p.GetInfo(kMvPointer, &pointer);
  EXPECT_EQ(pointer, 0u);
  const uint64_t main = Frames(p.VideoRendererFilter());
  EXPECT_TRUE(Until(n, [&] { return Frames(p.VideoRendererFilter()) > main + 2; })) << "the main picture plays on";

  // Picture in picture, and the swap.
  set(kMvType, pip);
  set(kMvOn, 1);
  ASSERT_EQ(get(kMvOn), 1);
  const int32_t sub = get(kMvPipProgram);
  EXPECT_GE(sub, 1);
  EXPECT_LE(sub, 5);
  EXPECT_NE(uint32_t(sub), program);
  p.GetInfo(kMvPointer, &pointer);
  auto* pipPlayer = reinterpret_cast<CMultiviewPlayer*>(pointer);
  ASSERT_TRUE(pipPlayer && pipPlayer->VideoRendererFilter());
  EXPECT_TRUE(Until(n, [&] { return Frames(pipPlayer->VideoRendererFilter()) > 2; })) << "the small picture plays";
  set(kMvPipToggle, 1);
  EXPECT_EQ(get(kMvPipProgram), int32_t(program));
  uint32_t now = 0;
  p.GetInfo(kPropProgramNumber, &now);
  EXPECT_EQ(now, uint32_t(sub)) << "the main player shows the small picture's programme";
  set(kMvOn, 0);
  EXPECT_EQ(get(kMvOn), 0);
  p.GetInfo(kMvPointer, &pointer);
  EXPECT_EQ(pointer, 0u);
  EXPECT_EQ(p.Stop(), 0);
  EXPECT_TRUE(errors_.empty()) << ::testing::PrintToString(errors_);
}

}  // namespace

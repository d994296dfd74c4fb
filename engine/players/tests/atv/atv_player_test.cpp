// The analog TV player and the crossbar object on the CX2388x driver and board model: the
// player builds capture, deinterlacer, renderer and sound through the KS proxies, the
// crossbar object picks the jack, and the pictures at the renderer are the source's frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "drvtesting/rig.h"
#include "graph/dshow_helper.h"
#include "graph/filter_lists.h"
#include "dshow/guids.h"
#include "dshow/offscreen_renderers.h"
#include "dshow/setup.h"
#include "dshow/video_renderers.h"
#include "hw/analog.h"
#include "hw/cx2388x.h"
#include "ks/host.h"
#include "ks/pnp.h"
#include "ks/proxy.h"
#include "osk88avs/osk88avs.h"
#include "players/analog_xbar.h"
#include "players/atv_player.h"
#include "players/ts_player.h"
#include "vantra/testing.h"
#include "win/window.h"
#include "win/debug.h"
#include "win/seams.h"
#include "win/text.h"
#include "dshow/controls.h"

namespace {

using players::CAnalogXbar;
using players::CAtvPlayer;
namespace vt = vantra::testing;

constexpr uint32_t kTvFormat = 0xA0000403, kRenderer = 0xA0000217, kChipAudio = 0xA0000310;
constexpr uint32_t kCaps = 0xA0000201, kDeinterlace = 0xA0000414, kTvAudioMode = 0xA000030A;

// Frames at the renderer as they came in (YUY2), kept with their size.
struct Shown {
  std::mutex lock;
  std::vector<std::vector<uint8_t>> frames;
  int width = 0, height = 0;
  void Clear() {
    std::lock_guard g(lock);
    frames.clear();
  }
  size_t Count() {
    std::lock_guard g(lock);
    return frames.size();
  }
  std::vector<uint8_t> Last() {
    std::lock_guard g(lock);
    return frames.empty() ? std::vector<uint8_t>{} : frames.back();
  }
};

class AtvPlayerOnCx88 : public ::testing::Test, protected drvtesting::BoardRig {
 protected:
  void SetUp() override {
    const char* plugins = std::getenv("VANTRA_PLUGIN_DIR");
    ASSERT_TRUE(plugins);
    ASSERT_EQ(vt::run(vt::shell_quote(VANTRA_REGISTER_PROGRAM) + " --all " + vt::shell_quote(plugins) + " >/dev/null 2>&1"),
              0);
    board_ = std::make_unique<hw::Cx88Board>(hw::Cx88Board::Kind::Dvbt, rf, /*paced=*/true);
    auto desc = ks::host::read_descriptions(VANTRA_SOURCE_DIR "/drivers/cx2388x/boards/cx88-hybrid.board");
    ASSERT_EQ(desc.size(), 1u);
    // The pin category names are the driver package's (the CX2388x cards' PCI id serves it).
    ASSERT_TRUE(ks::host::take_package_driver_half(desc[0], {"PCI\\VEN_14F1&DEV_8800&SUBSYS_88115654"}));
    ASSERT_TRUE(ks::install_media_categories(desc[0].mediaCategories));
    std::vector<ks::SeedValue> seeds = {ks::seed_dword("BdaTunerType", 267), ks::seed_dword("TunerType", 267),
                                        ks::seed_dword("VideoStandard", 1), ks::seed_dword("Pll27", 1),
                                        ks::seed_dword("VActiveOdd525", 480), ks::seed_dword("VActiveEven525", 480)};
    for (const auto& s : desc[0].driverData)
      if (s.name.rfind("XBarPin", 0) == 0) seeds.push_back(s);
    ASSERT_EQ(start_device(*board_, "osk88avs", osk88avs::DriverEntry, seeds), "");
    dshow::RegisterSystemClasses();
    ks::proxy::RegisterKsDevices();
    notify_ = CreateWindow("AtvPlayerTest", "notify", [this](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      if (m == players::WM_PVR_DLL_EVENT) events_.push_back({uint32_t(w), l});
      return DefWindowProc(h, m, w, l);
    });
  }
  void TearDown() override {
    if (player_) player_->Stop();
    xbar_.reset();
    player_.reset();
    if (notify_) DestroyWindow(notify_);
    if (board_) {
      EXPECT_EQ(stop(*board_, [this] { board_->shut(); }), "");
    }
  }

  // The player with its crossbar object on the board's crossbar, chip audio on, the
  // enhanced renderer (`useVmr` 1) or the overlay-mixer route (0), at `format`.
  void Make(int32_t useVmr, int32_t format, int32_t source) {
    player_ = std::make_unique<CAtvPlayer>(0, 0);
    IGraphBuilder* graph = nullptr;
    player_->GetGraph(&graph);
    ASSERT_TRUE(graph);
    xbar_ = std::make_unique<CAnalogXbar>(graph, "VantraHDTV, WDM Crossbar");
    ASSERT_TRUE(xbar_->CrossbarFilter());
    IBaseFilter* xf = nullptr;
    xbar_->GetInfo(0xA000021C, &xf);
    ASSERT_EQ(xf, xbar_->CrossbarFilter());
    player_->SetInfo(0xA000021D, xf);
    int32_t v = useVmr;
    player_->SetInfo(kRenderer, &v);
    v = format;
    player_->SetVideoInfo(kTvFormat, &v);
    v = 1;
    player_->SetAudioInfo(kChipAudio, &v);
    player_->SetPlayMode(players::kModePreview);
    player_->SetNotifyWindow(notify_);
    EXPECT_EQ(xbar_->Route(source), 0);
    v = source;
    player_->SetInfo(0xA0000202, &v);
  }

  // Renders and runs; the renderer's pictures go to `shown_`.
  void Play() {
    ASSERT_EQ(player_->Render(), 0);
    ASSERT_TRUE(player_->IsRendered());
    auto* video = dynamic_cast<dshow::SoftwareVideo*>(player_->VideoRendererFilter());
    ASSERT_TRUE(video);
    video->SetPictureTap([this](const dshow::RawPicture& p) {
      if (p.subtype != MEDIASUBTYPE_YUY2) return;
      std::lock_guard g(shown_.lock);
      shown_.width = p.width;
      shown_.height = p.height;
      std::vector<uint8_t> f(size_t(p.width) * 2 * size_t(p.height));
      for (int y = 0; y < p.height; ++y) std::memcpy(f.data() + size_t(y) * p.width * 2, p.data + size_t(y) * p.pitch, size_t(p.width) * 2);
      shown_.frames.push_back(std::move(f));
    });
    ASSERT_EQ(player_->Run(), 0);
  }

  // Waits until the renderer shows a frame `want` accepts, within 90 frames.
  bool Shows(const std::function<bool(const std::vector<uint8_t>&)>& want) {
    for (int i = 0; i < 900; ++i) {
      const auto f = shown_.Last();
      if (!f.empty() && want(f)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void Pump() {
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
  }
  int64_t LastEvent(uint32_t code) {
    Pump();
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
      if ((it->first & 0xFFFF) == code) return int64_t(it->second);
    return -1;
  }

  std::unique_ptr<hw::Cx88Board> board_;
  std::unique_ptr<CAtvPlayer> player_;
  std::unique_ptr<CAnalogXbar> xbar_;
  HWND notify_ = nullptr;
  std::vector<std::pair<uint32_t, LPARAM>> events_;
  Shown shown_;
};

hw::AnalogProgramme Programme(hw::TvStandard s) {
  hw::AnalogProgramme p;
  p.standard = s;
  return p;
}

// PAL-B on the composite jack at 720x576: the player posts the size, builds capture,
// deinterlacer and enhanced renderer with the board's own sound through the tee, and in weave
// mode every picture the renderer takes is the source's frame, byte for byte; volume, mute
// and the renderer switch act on the sound.
TEST_F(AtvPlayerOnCx88, CompositePalReachesTheRendererAsTheSourceFrames) {
  const hw::AnalogProgramme pal = Programme(hw::TvStandard::PalBG);
  board_->analog().set_jack(0, pal);
  ASSERT_NO_FATAL_FAILURE(Make(1, 1, 2));
  ASSERT_NO_FATAL_FAILURE(Play());
  EXPECT_EQ(LastEvent(0xBAD6), (720 << 16) | 576);
  EXPECT_TRUE(player_->DeinterlacerFilter());
  EXPECT_FALSE(player_->UyvyConverterFilter()) << "the capture offers YUY2";
  EXPECT_EQ(player_->AudioSourceKind(), 0) << "the capture filter's own sound";
  ASSERT_TRUE(Shows([](const std::vector<uint8_t>& f) { return !f.empty(); }));
  EXPECT_EQ(shown_.width, 720);
  EXPECT_EQ(shown_.height, 576);
  shown_.Clear();
  ASSERT_TRUE(Shows([&](const std::vector<uint8_t>&) { return shown_.Count() >= 5; }));
  {
    std::lock_guard g(shown_.lock);
    for (const auto& f : shown_.frames) {
      const auto m = hw::AnalogSource::read_marks(f.data(), 720);
      ASSERT_TRUE(m);
      EXPECT_EQ(f, hw::AnalogSource::render_frame(pal, m->frame)) << "frame " << m->frame;
    }
  }
  // The sound reaches the renderer through the tee.
  auto* audio = dynamic_cast<dshow::NullAudio*>(player_->AudioRendererFilter());
  ASSERT_TRUE(audio);
  for (int i = 0; i < 300 && audio->FramesWritten() < 4800; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(audio->FramesWritten(), 4800u);
  // Volume and mute on the board path reach the renderer: level x / 17 of the attenuation
  // step 16 (15 -> 256 / 17 = 15), and silence.
  int32_t v = 15;
  player_->SetAudioInfo(0xA0000300, &v);
  EXPECT_EQ(audio->Volume(), graph::CDShowHelper::VolumeOfLevel(15));
  v = 4;
  player_->SetAudioInfo(0xA0000300, &v);
  EXPECT_EQ(audio->Volume(), graph::CDShowHelper::VolumeOfLevel(5 * 16 / 17));
  v = 1;
  player_->SetAudioInfo(0xA0000308, &v);
  EXPECT_EQ(audio->Volume(), graph::CDShowHelper::VolumeOfLevel(0));
  v = 0;
  player_->SetAudioInfo(0xA0000308, &v);
  EXPECT_EQ(audio->Volume(), graph::CDShowHelper::VolumeOfLevel(5 * 16 / 17));
  // The waveOut renderer in place of the DirectSound one, fed by the same tee.
  const uint64_t written = audio->FramesWritten();
  v = 0;
  player_->SetAudioInfo(0xA000030F, &v);
  int32_t kind = -1;
  player_->GetAudioInfo(0xA000030F, &kind);
  EXPECT_EQ(kind, 0);
  auto* wave = dynamic_cast<dshow::NullAudio*>(player_->AudioRendererFilter());
  ASSERT_TRUE(wave);
  EXPECT_LT(wave->FramesWritten(), written) << "a new renderer counts from the switch";
  for (int i = 0; i < 300 && wave->FramesWritten() < 4800; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(wave->FramesWritten(), 4800u);

  // Bob on the first field: each picture's odd lines repeat the even line above them.
  int32_t bob = 1;
  player_->SetVideoInfo(kDeinterlace, &bob);
  EXPECT_TRUE(Shows([](const std::vector<uint8_t>& f) {
    for (size_t y = 0; y + 1 < 576; y += 2)
      if (!std::equal(f.begin() + y * 1440, f.begin() + (y + 1) * 1440, f.begin() + (y + 1) * 1440)) return false;
    return true;
  }));
  EXPECT_EQ(player_->Stop(), 0);
  EXPECT_FALSE(player_->IsRendered());
  EXPECT_FALSE(player_->VideoRendererFilter());
}

// The crossbar object routes the jacks: S-video (an NTSC programme) and composite (PAL) each
// reach the picture; the NTSC size posted is 640x480 and its pictures are the jack's;
// after the stop silencing, routing leaves video alone and the tuner's audio off until
// the next run joins the tuner again.
TEST_F(AtvPlayerOnCx88, CrossbarPicksTheJackAndStopSilencesTheTunerSound) {
  hw::AnalogProgramme ntsc = Programme(hw::TvStandard::NtscM);
  ntsc.pictures = std::make_shared<std::vector<std::vector<uint8_t>>>(1, std::vector<uint8_t>(size_t(1440) * 480, 0x50));
  board_->analog().set_jack(1, ntsc);
  board_->analog().set_jack(0, Programme(hw::TvStandard::PalBG));
  ASSERT_NO_FATAL_FAILURE(Make(1, 0, 1));
  ASSERT_NO_FATAL_FAILURE(Play());
  EXPECT_EQ(LastEvent(0xBAD6), (640 << 16) | 480);
  EXPECT_TRUE(Shows([](const std::vector<uint8_t>& f) { return f.size() == size_t(1280) * 480 && f[0] == 0x50; }));
  EXPECT_EQ(shown_.width, 640);

  ComPtr<IAMCrossbar> xb;
  ASSERT_EQ(xbar_->CrossbarFilter()->QueryInterface(iid_of<IAMCrossbar>, xb.put_void()), S_OK);
  using H = graph::CDShowHelper;
  IBaseFilter* xf = xbar_->CrossbarFilter();
  const int videoOut = H::GetPinIndexByName(xf, PINDIR_OUTPUT, "Video"), audioOut = H::GetPinIndexByName(xf, PINDIR_OUTPUT, "Audio");
  LONG routed = -2;
  ASSERT_EQ(xb->get_IsRoutedTo(videoOut, &routed), S_OK);
  EXPECT_EQ(routed, H::GetPinIndexByName(xf, PINDIR_INPUT, "SVideo"));
  ASSERT_EQ(xb->get_IsRoutedTo(audioOut, &routed), S_OK);
  EXPECT_EQ(routed, H::GetPinIndexByName(xf, PINDIR_INPUT, "Audio Line"));

  // Muting takes the audio output off and gives it back.
  EXPECT_EQ(xbar_->Mute(1), 0);
  ASSERT_EQ(xb->get_IsRoutedTo(audioOut, &routed), S_OK);
  EXPECT_EQ(routed, -1);
  EXPECT_EQ(xbar_->Mute(0), 0);
  ASSERT_EQ(xb->get_IsRoutedTo(audioOut, &routed), S_OK);
  EXPECT_EQ(routed, H::GetPinIndexByName(xf, PINDIR_INPUT, "Audio Line"));

  // Inputs 3 and 4 (files, tape) route nothing, and a mute then does nothing.
  EXPECT_EQ(xbar_->Route(3), 0);
  EXPECT_EQ(xbar_->Mute(1), 0);
  ASSERT_EQ(xb->get_IsRoutedTo(audioOut, &routed), S_OK);
  EXPECT_EQ(routed, H::GetPinIndexByName(xf, PINDIR_INPUT, "Audio Line"));

  // Stop: the silence latch; the tuner input then gets no sound and the video stays put.
  int32_t zero = 0;
  xbar_->SetInfo(0xA0000308, &zero);
  ASSERT_EQ(xb->get_IsRoutedTo(videoOut, &routed), S_OK);
  EXPECT_EQ(routed, H::GetPinIndexByName(xf, PINDIR_INPUT, "SVideo"));
  ASSERT_EQ(xb->get_IsRoutedTo(audioOut, &routed), S_OK);
  EXPECT_EQ(routed, -1);
  EXPECT_EQ(xbar_->Route(2), 0);
  ASSERT_EQ(xb->get_IsRoutedTo(videoOut, &routed), S_OK);
  EXPECT_EQ(routed, H::GetPinIndexByName(xf, PINDIR_INPUT, "SVideo")) << "no video route once silenced";
  ASSERT_EQ(xb->get_IsRoutedTo(audioOut, &routed), S_OK);
  EXPECT_EQ(routed, H::GetPinIndexByName(xf, PINDIR_INPUT, "Audio Line"));
  // The next run (the engine joins the tuner again) routes the selected source afresh.
  EXPECT_EQ(xbar_->ConnectTuner(nullptr), 0);
  ASSERT_EQ(xb->get_IsRoutedTo(videoOut, &routed), S_OK);
  EXPECT_EQ(routed, H::GetPinIndexByName(xf, PINDIR_INPUT, "Composite"));
  EXPECT_EQ(xbar_->Route(0), 0);
  ASSERT_EQ(xb->get_IsRoutedTo(audioOut, &routed), S_OK);
  EXPECT_EQ(routed, H::GetPinIndexByName(xf, PINDIR_INPUT, "Audio Tuner")) << "the tuner's sound is back";
}

// The overlay-mixer route: the deinterlacer's pictures reach the overlay mixer, which shows
// them.
TEST_F(AtvPlayerOnCx88, OverlayRouteShowsThePicture) {
  board_->analog().set_jack(0, Programme(hw::TvStandard::PalBG));
  ASSERT_NO_FATAL_FAILURE(Make(0, 1, 2));
  win::clear_recorded_message_boxes();
  ASSERT_EQ(player_->Render(), 0) << (win::recorded_message_boxes().empty() ? "" : win::recorded_message_boxes().back().text);
  ASSERT_TRUE(player_->IsRendered());
  IBaseFilter* shown = nullptr;
  player_->GetVideoRenderer(&shown);
  // This platform's overlay mixer takes the deinterlacer's pictures and draws them itself.
  EXPECT_EQ(player_->RendererChoice(), 0);
  ASSERT_TRUE(player_->OverlayMixerFilter());
  EXPECT_EQ(shown, player_->OverlayMixerFilter());
  ASSERT_EQ(player_->Run(), 0);
  auto* video = dynamic_cast<dshow::OffscreenVideo*>(player_->VideoRendererFilter());
  ASSERT_TRUE(video);
  for (int i = 0; i < 500 && video->FramesRendered() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(video->FramesRendered(), 3u);
}

// Tables of the sound and picture arithmetic: the attenuation steps, the board path's volume
// levels and the picture steps on a device range.
TEST(AtvPlayerArithmetic, AttenuationVolumeAndPictureSteps) {
  struct {
    int32_t a, d, step;
  } att[] = {{0, 8, 24 - 16}, {15, 8, 31 - 16}, {-15, 8, 1 - 16}, {40, 8, 15}, {-40, 8, -15}, {7, 4, 9}};
  for (const auto& c : att) EXPECT_EQ(CAtvPlayer::AttenuationOf(c.a, c.d), c.step) << c.a << "/" << c.d;
  const int32_t levels[] = {0, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224, 240, 256};
  for (int v = 0; v <= 15; ++v) EXPECT_EQ(CAtvPlayer::VolumeLevel(v, 16), levels[v]) << v;
  EXPECT_EQ(CAtvPlayer::VolumeLevel(40, 16), 256);
  // Range 0..10000, default 5000: steps of 156; +-32 and beyond at the ends.
  EXPECT_EQ(CAtvPlayer::ScaleStep(0, 0, 10000, 5000), 5000);
  EXPECT_EQ(CAtvPlayer::ScaleStep(1, 0, 10000, 5000), 5156);
  EXPECT_EQ(CAtvPlayer::ScaleStep(-40, 0, 10000, 5000), 0);
  EXPECT_EQ(CAtvPlayer::ScaleStep(40, 0, 10000, 5000), 10000);
  // Gamma on the overlay mixer (1..500, default 1): step 1 gives 16, -5 gives 1.
  EXPECT_EQ(CAtvPlayer::ScaleStep(1, 1, 500, 1), 16);
  EXPECT_EQ(CAtvPlayer::ScaleStep(-5, 1, 500, 1), 1);
  // TV sound modes as the device reports them.
  const std::pair<int32_t, int32_t> modes[] = {{0x1, 0}, {0x11, 0}, {0x12, 1}, {0x10, 2}, {0x21, 3}, {0x42, 4}, {0x4, -1}};
  for (auto [mode, index] : modes) EXPECT_EQ(players::TvAudioIndexOfMode(mode), index) << mode;
}

}  // namespace

namespace {

std::string Quote(const std::filesystem::path& p) { return vt::shell_quote(p.string()); }

// Stills from both routes (the enhanced renderer's current image and the overlay mixer's
// surface) in every format, read back by ffprobe at the picture's size.
TEST_F(AtvPlayerOnCx88, StillsFromBothRoutesInEveryFormat) {
  board_->analog().set_jack(0, Programme(hw::TvStandard::PalBG));
  vt::TempDir dir;
  for (int32_t useVmr : {1, 0}) {
    SCOPED_TRACE(useVmr);
    ASSERT_NO_FATAL_FAILURE(Make(useVmr, 1, 2));
    ASSERT_EQ(player_->Render(), 0);
    ASSERT_EQ(player_->Run(), 0);
    auto* video = dynamic_cast<dshow::OffscreenVideo*>(player_->VideoRendererFilter());
    ASSERT_TRUE(video);
    for (int i = 0; i < 500 && video->FramesRendered() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    struct Still {
      int32_t format;
      const char* ext;
      const char* codec;
    } stills[] = {{0, "bmp", "bmp"}, {1, "png", "png"}, {2, "jpg", "mjpeg"}, {3, "gif", "gif"}, {4, "tif", "tiff"}};
    for (const Still& c : stills) {
      SCOPED_TRACE(c.format);
      const std::filesystem::path asked = dir.path() / ("still" + std::to_string(useVmr) + std::to_string(c.format) + ".jpg");
      ASSERT_EQ(player_->StillCapture(c.format, asked.string().c_str()), 0);
      const std::filesystem::path written = std::filesystem::path(asked).replace_extension(c.ext);
      ASSERT_TRUE(std::filesystem::exists(written)) << written;
      std::string probe;
      vt::run("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " + Quote(written), &probe);
      EXPECT_EQ(probe, std::string(c.codec) + ",720,576\n");
    }
    EXPECT_EQ(player_->StillCapture(0, nullptr), 12);
    player_->Stop();
    xbar_.reset();
    player_.reset();
  }
}

// Picture steps reach the capture's processing amplifier as the device's range scales them
// (within the driver's resolution);
// with the chip-volume capability the attenuation's step lands in the chip's gain registers;
// the TV audio filter named by the adapter's record answers the sound modes through the
// crossbar object.
TEST_F(AtvPlayerOnCx88, PictureStepsAttenuationAndTvSoundModesReachTheDriver) {
  board_->analog().set_jack(0, Programme(hw::TvStandard::PalBG));
  ASSERT_NO_FATAL_FAILURE(Make(1, 1, 2));
  int32_t caps = 8;  // the chip's volume register is driven directly
  player_->SetInfo(kCaps, &caps);
  ASSERT_EQ(player_->Render(), 0);
  ComPtr<IAMVideoProcAmp> amp;
  ASSERT_EQ(player_->CaptureFilter()->QueryInterface(iid_of<IAMVideoProcAmp>, amp.put_void()), S_OK);
  // Brightness, contrast and saturation (hue does not apply to a PAL picture).
  for (int32_t k : {0, 1, 3}) {
    LONG mn = 0, mx = 0, st = 0, def = 0, fl = 0;
    ASSERT_EQ(amp->GetRange(k, &mn, &mx, &st, &def, &fl), S_OK);
    for (int32_t step : {0, 5, -7, 40, -40}) {
      player_->SetVideoInfo(0xA0000404 + uint32_t(k), &step);
      LONG now = -1, flags = 0;
      ASSERT_EQ(amp->Get(k, &now, &flags), S_OK);
      // The driver keeps the value at its 8-bit register's resolution; the default and the
      // range's ends exactly.
      const LONG tolerance = step == 0 || std::abs(step) >= 32 ? 0 : (mx - mn) / 128;
      EXPECT_NEAR(now, CAtvPlayer::ScaleStep(step, mn, mx, def), tolerance) << k << " step " << step;
      int32_t back = 99;
      player_->GetVideoInfo(0xA0000404 + uint32_t(k), &back);
      EXPECT_EQ(back, step);
    }
  }
  // Attenuation +15 on the DirectSound renderer: step 15, written as 30 into the low byte.
  int32_t a = 15;
  player_->SetAudioInfo(0xA0000307, &a);
  EXPECT_EQ(board_->reg(0x320448), 30u << 8);
  EXPECT_EQ(board_->reg(0x320464), 30u << 8);

  // TV sound modes: the adapter's TV audio record names the filter.
  graph::AdapterRecord adapter{};
  adapter.filterCount = 1;
  adapter.filters[0].type = graph::kFilterTvAudio;
  std::snprintf(adapter.filters[0].friendlyName, sizeof adapter.filters[0].friendlyName, "%s", "TvAudio");
  xbar_->SetInfo(0xA0000219, &adapter);
  ASSERT_TRUE(xbar_->TvAudioFilter());
  int32_t hw = 0, available = 0, index = -1;
  xbar_->GetInfo(0xA0000309, &hw);
  EXPECT_EQ(xbar_->GetLastResult(), 0);
  EXPECT_NE(hw & 0x1, 0) << "mono is always there";
  xbar_->GetInfo(0xA0000312, &available);
  EXPECT_EQ(available & 0xFF & ~hw, 0) << "only modes the hardware has";
  int32_t mono = 0;
  xbar_->SetInfo(kTvAudioMode, &mono);
  EXPECT_EQ(xbar_->GetLastResult(), 0);
  xbar_->GetInfo(kTvAudioMode, &index);
  EXPECT_EQ(index, 0);
  // An index outside the table changes nothing.
  int32_t bad = 9;
  xbar_->SetInfo(kTvAudioMode, &bad);
  index = -1;
  xbar_->GetInfo(kTvAudioMode, &index);
  EXPECT_EQ(index, 0);
}

}  // namespace

namespace {

// Recording to AVI with the default compressors ("DV Video Encoder", "PCM") while the preview
// goes on: the file ffprobe reads has the DV picture at 720x576 and the board's 48 kHz stereo,
// about as many frames as the recording's time at 25 a second, and decodes from byte 0 with
// no error; the preview kept showing pictures throughout.
TEST_F(AtvPlayerOnCx88, RecordsAviWithTheChosenCompressorsWhileThePreviewGoesOn) {
  if (!vt::have_program("ffprobe") || !vt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  board_->analog().set_jack(0, Programme(hw::TvStandard::PalBG));
  ASSERT_NO_FATAL_FAILURE(Make(1, 1, 2));
  vt::TempDir dir;
  const std::filesystem::path file = dir.path() / "analog.avi";
  int32_t profile = 14;
  player_->SetInfo(0xA0000A00, &profile);
  auto lists = std::make_unique<graph::FilterListBlock>();
  player_->GetInfo(0xA0000A0B, lists.get());
  ASSERT_GT(lists->count, 0);
  EXPECT_STREQ(lists->names[lists->current], "DV Video Encoder");
  player_->GetInfo(0xA0000A0C, lists.get());
  EXPECT_STREQ(lists->names[lists->current], "PCM");
  player_->SetPlayMode(players::kModePreview | players::kModeRecordFile);
  player_->SetRecordFile(players::kModeRecordFile, file.string().c_str());
  win::clear_recorded_message_boxes();
  ASSERT_NO_FATAL_FAILURE(Play());
  ASSERT_TRUE(win::recorded_message_boxes().empty()) << win::recorded_message_boxes().front().text;
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  shown_.Clear();
  EXPECT_TRUE(Shows([&](const std::vector<uint8_t>&) { return shown_.Count() >= 3; })) << "the preview goes on";
  EXPECT_TRUE(player_->Recording());
  // Housekeeping with room on the drive changes nothing.
  int32_t unused = 0;
  player_->GetInfo(0xA0000F01, &unused);
  EXPECT_TRUE(player_->Recording());
  // Recording off by the stop-record property; the preview stays.
  int32_t zero = 0;
  player_->SetInfo(0xA0000803, &zero);
  EXPECT_FALSE(player_->Recording());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  shown_.Clear();
  EXPECT_TRUE(Shows([&](const std::vector<uint8_t>&) { return shown_.Count() >= 3; }));
  ASSERT_TRUE(std::filesystem::exists(file));

  std::string probe;
  vt::run("ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate,channels -of csv=p=0 " + Quote(file),
          &probe);
  EXPECT_NE(probe.find("dvvideo,720,576"), std::string::npos) << probe;
  EXPECT_NE(probe.find("pcm_s16le,48000,2"), std::string::npos) << probe;
  std::string frames;
  vt::run("ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " + Quote(file),
          &frames);
  const int n = std::atoi(frames.c_str());
  EXPECT_GT(n, int(seconds * 25 * 0.5)) << frames;
  EXPECT_LE(n, int(seconds * 25 * 1.2) + 5) << frames;
  std::string errors;
  EXPECT_EQ(vt::run("ffmpeg -v error -i " + Quote(file) + " -f null - 2>&1", &errors), 0);
  EXPECT_EQ(errors, "");
}

}  // namespace

namespace {

// At 50 MiB free the housekeeping stops the recording; the file is complete and the preview
// goes on.
TEST_F(AtvPlayerOnCx88, RecordingStopsAtFiftyMebibytesFree) {
  if (!vt::have_program("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  board_->analog().set_jack(0, Programme(hw::TvStandard::PalBG));
  ASSERT_NO_FATAL_FAILURE(Make(1, 1, 2));
  vt::TempDir dir;
  const std::filesystem::path file = dir.path() / "low.avi";
  int32_t profile = 14;
  player_->SetInfo(0xA0000A00, &profile);
  player_->SetPlayMode(players::kModePreview | players::kModeRecordFile);
  player_->SetRecordFile(players::kModeRecordFile, file.string().c_str());
  ASSERT_NO_FATAL_FAILURE(Play());
  ASSERT_TRUE(player_->Recording());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  {
    win::Seam<std::optional<win::DiskSpace>(const std::string&)>::Scoped low(
        win::seams::disk_space(), [](const std::string&) { return win::DiskSpace{52'428'800, 1ull << 40, 52'428'800}; });
    int32_t unused = 0;
    player_->GetInfo(0xA0000F01, &unused);
  }
  EXPECT_FALSE(player_->Recording());
  shown_.Clear();
  EXPECT_TRUE(Shows([&](const std::vector<uint8_t>&) { return shown_.Count() >= 3; }));
  std::string probe;
  vt::run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + Quote(file), &probe);
  EXPECT_EQ(probe, "dvvideo\npcm_s16le\n");
}

}  // namespace

namespace {

// The crop margins reach the enhanced renderer as fractions of the picture itself (40 of 720
// pixels on the left, 36 of 576 at the top); the switch to the overlay-mixer route and back
// while playing keeps the picture coming, and the crop is applied again.
TEST_F(AtvPlayerOnCx88, CropAndRendererSwitchWhilePlaying) {
  board_->analog().set_jack(0, Programme(hw::TvStandard::PalBG));
  ASSERT_NO_FATAL_FAILURE(Make(1, 1, 2));
  ASSERT_NO_FATAL_FAILURE(Play());
  ASSERT_TRUE(Shows([](const std::vector<uint8_t>& f) { return !f.empty(); }));
  const int32_t crop[4] = {36, 18, 40, 20};  // top, bottom, left, right
  player_->SetVideoInfo(0xA000040D, const_cast<int32_t*>(crop));
  auto position = [&] {
    ComPtr<IMFGetService> gs;
    ComPtr<IMFVideoDisplayControl> d;
    MFVideoNormalizedRect src{};
    RECT dst{};
    if (player_->VideoRendererFilter()->QueryInterface(iid_of<IMFGetService>, gs.put_void()) == S_OK &&
        gs->GetService(MR_VIDEO_RENDER_SERVICE, iid_of<IMFVideoDisplayControl>, d.put_void()) == S_OK)
      d->GetVideoPosition(&src, &dst);
    return src;
  };
  MFVideoNormalizedRect src = position();
  EXPECT_FLOAT_EQ(src.left, 40.0f / 720);
  EXPECT_FLOAT_EQ(src.top, 36.0f / 576);
  EXPECT_FLOAT_EQ(src.right, 1 - 20.0f / 720);
  EXPECT_FLOAT_EQ(src.bottom, 1 - 18.0f / 576);

  int32_t useVmr = 0;
  player_->SetInfo(kRenderer, &useVmr);
  EXPECT_EQ(player_->RendererChoice(), 0);
  ASSERT_TRUE(player_->OverlayMixerFilter());
  auto* mixer = dynamic_cast<dshow::OffscreenVideo*>(player_->OverlayMixerFilter());
  ASSERT_TRUE(mixer);
  for (int i = 0; i < 500 && mixer->FramesRendered() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(mixer->FramesRendered(), 3u);

  useVmr = 1;
  player_->SetInfo(kRenderer, &useVmr);
  EXPECT_EQ(player_->RendererChoice(), 1);
  EXPECT_FALSE(player_->OverlayMixerFilter());
  auto* evr = dynamic_cast<dshow::OffscreenVideo*>(player_->VideoRendererFilter());
  ASSERT_TRUE(evr);
  for (int i = 0; i < 500 && evr->FramesRendered() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(evr->FramesRendered(), 3u);
  src = position();
  EXPECT_FLOAT_EQ(src.left, 40.0f / 720);
}

}  // namespace

namespace {

// Kinds whose outside encoders are not installed (MPEG, Windows Media here) fail the branch
// with a message and leave the player not recording; a profile past 14 builds nothing. (The
// DivX encoder is installed now, as the converter's: its branch is not this test's.)
TEST_F(AtvPlayerOnCx88, RecordingKindsWithoutTheirEncodersFailCleanly) {
  board_->analog().set_jack(0, Programme(hw::TvStandard::PalBG));
  ASSERT_NO_FATAL_FAILURE(Make(1, 1, 2));
  vt::TempDir dir;
  const std::string file = (dir.path() / "none.mpg").string();
  ASSERT_NO_FATAL_FAILURE(Play());
  for (int32_t profile : {0, 13, 15}) {
    SCOPED_TRACE(profile);
    player_->SetInfo(0xA0000A00, &profile);
    win::clear_recorded_message_boxes();
    player_->SetPlayMode(players::kModePreview | players::kModeRecordFile);
    player_->SetRecordFile(players::kModeRecordFile, file.c_str());
    player_->Run();
    EXPECT_FALSE(player_->Recording());
    EXPECT_EQ(win::recorded_message_boxes().empty(), profile == 15);
    player_->SetPlayMode(players::kModePreview);
    player_->Run();
  }
}

}  // namespace

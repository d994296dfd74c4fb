// The settings changed from an application thread while the decoder streams into the enhanced
// renderer in software: every change the streaming thread takes up (display size, output
// format, accelerator use, playback rate) races with its reads. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "dshow/graph.h"
#include "dshow/testfilters.h"
#include "dshow/video_renderers.h"
#include "dtv/filter.h"
#include "vantra/testing.h"
#include "win/module.h"

namespace vt = vantra::testing;

namespace {

ComPtr<IPin> Pin(IBaseFilter* f, const char16_t* id) {
  ComPtr<IPin> p;
  f->FindPin(id, p.put());
  return p;
}

TEST(DtvDecoderSettings, ChangedWhileStreaming) {
  win::seams::module_folders().set([] { return std::vector<std::filesystem::path>{KX_BIN_DIR}; });
  setenv("VANTRA_PLUGIN_DIR", KX_BIN_DIR, 1);
  vt::TempDir dir;
  const auto es = dir / "video.m2v";
  ASSERT_EQ(vt::run("ffmpeg -v fatal -y -f lavfi -i testsrc=size=352x288:rate=25 -frames:v 150 -c:v mpeg2video "
                    "-g 4 -bf 2 -f mpeg2video " + vt::shell_quote(es.string())),
            0);

  ComPtr<IGraphBuilder> g;
  ASSERT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void()), S_OK);
  dshow::test::PushSource* src = nullptr;
  auto fsrc = dshow::test::PushSource::Create(&src);
  ComPtr<IBaseFilter> dec;
  ASSERT_EQ(dtv::CreateDtvDecoder(IID_IBaseFilter, dec.put_void()), S_OK);
  ComPtr<IVideoDec> settings;
  ASSERT_EQ(dec->QueryInterface(IID_IVideoDec, settings.put_void()), S_OK);
  const int32_t off = 0;
  settings->SetValue(kVideoDecUseDxva, &off);
  ComPtr<IBaseFilter> ren;
  dshow::SoftwareVideo* video = nullptr;
  ASSERT_EQ(dshow::CreateSoftwareRenderer(CLSID_EnhancedVideoRenderer, nullptr, IID_IBaseFilter, ren.put_void(), &video),
            S_OK);
  std::atomic<size_t> shown{0};
  video->SetPictureTap([&](const dshow::RawPicture&) { ++shown; });
  src->SetData(vt::read_file(es));
  src->SetSizes({2048});
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
  mt.SetFormatType(&FORMAT_MPEG2Video);
  std::memset(mt.AllocFormatBuffer(sizeof(MPEG2VIDEOINFO)), 0, sizeof(MPEG2VIDEOINFO));
  src->SetMediaType(mt);
  g->AddFilter(fsrc.get(), u"src");
  g->AddFilter(dec.get(), u"Oska DTV Video Decoder");
  g->AddFilter(ren.get(), u"renderer");
  ASSERT_EQ(g->ConnectDirect(Pin(fsrc.get(), u"Out").get(), Pin(dec.get(), u"In").get(), nullptr), S_OK);
  ASSERT_EQ(g->ConnectDirect(Pin(dec.get(), u"Out").get(), Pin(ren.get(), u"EVR Input0").get(), nullptr), S_OK);
  g.as<IMediaFilter>()->SetSyncSource(nullptr);
  auto mc = g.as<IMediaControl>();

  std::atomic<bool> done{false};
  std::thread changer([&] {
    // Cycles through the settings the streaming thread takes up, reading them back as well. A
    // change reopens the codec, which starts again at a sequence header: changes come slower
    // than those (every fourth picture), so pictures still come out.
    for (int32_t n = 0; !done; ++n) {
      const int32_t display = n % 3, format = (n / 3) % 2, dxva = (n / 7) % 2, rate = 1 + (n / 5) % 2;
      settings->SetValue(kVideoDecDisplaySize, &display);
      settings->SetValue(kVideoDecOutputFormat, &format);
      settings->SetValue(kVideoDecUseDxva, &dxva);
      settings->SetValue(kVideoDecPlaybackRate, &rate);
      int32_t v = -1;
      settings->GetValue(kVideoDecDisplaySize, &v);
      EXPECT_TRUE(v >= 0 && v <= 3);
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  });
  ASSERT_TRUE(SUCCEEDED(mc->Run()));
  LONG code = 0;
  EXPECT_EQ(g.as<IMediaEventEx>()->WaitForCompletion(LONG(dshow::kInfinite), &code), S_OK);
  done = true;
  changer.join();
  EXPECT_EQ(mc->Stop(), S_OK);
  EXPECT_GT(shown.load(), 0u);
  win::seams::module_folders().reset();
}

}  // namespace

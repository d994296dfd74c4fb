// Offscreen video renderer (frames, current image, basic-video rectangles, window values,
// reached through the graph) and the null audio renderer (clocking a graph from played
// frames, advises, volume, accepted formats).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "dshow/graph.h"
#include "dshow/offscreen_renderers.h"
#include "dshow/testfilters.h"
#include "vantra/testing.h"

using dshow::test::PushSource;

namespace {

using dshow::test::Pin;
// Builds an uncompressed video type whose geometry sits in the bitmap header. A negative `h` marks
// rows stored top-down, a positive one bottom-up. `v2` picks the larger format block, the one that
// can carry an aspect ratio (16:9). The frame time of 400000 is in 100 ns units, so 40 ms a frame.
// SetFormat copies the block, so the local header may go out of scope.
CMediaType VideoType(const GUID& sub, LONG w, LONG h, WORD bits, bool v2) {
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(&sub);
  BITMAPINFOHEADER bih{};
  bih.biSize = sizeof bih;
  bih.biWidth = w;
  bih.biHeight = h;
  bih.biPlanes = 1;
  bih.biBitCount = bits;
  bih.biCompression = BI_RGB;
  if (v2) {
    VIDEOINFOHEADER2 vih{};
    vih.AvgTimePerFrame = 400000;
    vih.dwPictAspectRatioX = 16;
    vih.dwPictAspectRatioY = 9;
    vih.bmiHeader = bih;
    mt.SetFormatType(&FORMAT_VideoInfo2);
    mt.SetFormat(reinterpret_cast<BYTE*>(&vih), sizeof vih);
  } else {
    VIDEOINFOHEADER vih{};
    vih.AvgTimePerFrame = 400000;
    vih.bmiHeader = bih;
    mt.SetFormatType(&FORMAT_VideoInfo);
    mt.SetFormat(reinterpret_cast<BYTE*>(&vih), sizeof vih);
  }
  return mt;
}

// Fixture that builds small graphs around the renderers. The time source is process-wide state
// pointing into the fixture, so it is reset after each test, while `time_` still exists.
class Renderers : public ::testing::Test {
 protected:
  // Audio tests run on virtual time: every wait for a sample's time is skipped.
  void UseVirtualTime() { dshow::SetTimeSource(&time_); }
  void TearDown() override { dshow::SetTimeSource(nullptr); }
  ComPtr<IGraphBuilder> NewGraph() {
    ComPtr<IGraphBuilder> g;
    EXPECT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void()), S_OK);
    return g;
  }
  // A push source of `mt` connected to a new offscreen video renderer in `g`; the renderer.
  ComPtr<IBaseFilter> SourceAndRenderer(IGraphBuilder* g, const CMediaType& mt, PushSource** src,
                                        dshow::OffscreenVideo** video) {
    // `*src` and `*video` are plain pointers that own nothing. They stay valid because the graph
    // holds a reference to each filter added to it, so the caller must keep `g` alive while using
    // them.
    ComPtr<IBaseFilter> fsrc = PushSource::Create(src), vr;
    (*src)->SetMediaType(mt);
    EXPECT_EQ(dshow::CreateOffscreenVideoRenderer(nullptr, IID_IBaseFilter, vr.put_void(), video), S_OK);
    g->AddFilter(fsrc.get(), u"src");
    g->AddFilter(vr.get(), u"Video Renderer");
    // ConnectDirect puts no converter between the two pins, so the renderer gets the source's own
    // type or the connection fails.
    EXPECT_EQ(g->ConnectDirect(Pin(fsrc.get(), u"Out").get(), Pin(vr.get(), u"Input").get(), nullptr), S_OK);
    return vr;
  }
  void RunToCompletion(IGraphBuilder* g) {
    ComPtr<IGraphBuilder> graph(g);
    auto mc = graph.as<IMediaControl>();
    // Run may report S_FALSE while the change of state is still under way, so any success code
    // will do. A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(SUCCEEDED(mc->Run()));
    // Polled: on virtual time a waiting WaitForCompletion would time out at once.
    LONG code = 0;
    auto ev = graph.as<IMediaEventEx>();
    // Zero timeout and a real sleep: 200000 rounds of at least 100 us give the graph 20 s or more
    // before the check of `code` fails.
    for (int i = 0; i < 200000 && ev->WaitForCompletion(0, &code) != S_OK; ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    EXPECT_EQ(code, EC_COMPLETE);
    // Completion does not stop a graph by itself. What callers read after this helper is therefore
    // the state after a stop.
    mc->Stop();
  }
  vantra::testing::TempHome home;
  dshow::SkipAheadTimeSource time_;
};

// One source layout. `bottomUp` decides both the sign of the height in the type and the order in
// which the test writes rows; the two must agree or the picture comes out upside down.
struct FrameCase {
  const char* name;
  GUID sub;
  WORD bits;
  bool bottomUp, v2;
};

TEST_F(Renderers, VideoFramesAreKeptTopDownAndReadBackAsABitmap) {
  for (const FrameCase& c : {FrameCase{"rgb32 bottom-up", MEDIASUBTYPE_RGB32, 32, true, false},
                             FrameCase{"argb32 top-down v2", MEDIASUBTYPE_ARGB32, 32, false, true},
                             FrameCase{"rgb24 bottom-up (padded rows)", MEDIASUBTYPE_RGB24, 24, true, true}}) {
    SCOPED_TRACE(c.name);
    const LONG w = 5, h = 3;
    // Rows are padded to a multiple of 4 bytes. At 24 bits, 5 pixels take 15 bytes and (15 + 3) &
    // ~3 = 16; at 32 bits they take 20 and stay 20.
    const size_t stride = (size_t(w) * c.bits / 8 + 3) & ~size_t(3);
    // Two frames; the second (red = x, green = y) is the one to see.
    std::vector<uint8_t> data(stride * h * 2, 0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // `stride * h` skips the first frame, which stays all zero. For rgb24 bottom-up, pixel (4,
        // 0) is in the last stored row: 48 + 2 * 16 + 4 * 3 = byte 92 of 96.
        uint8_t* px = &data[stride * h + stride * size_t(c.bottomUp ? h - 1 - y : y) + size_t(x) * c.bits / 8];
        px[0] = 7;               // blue
        px[1] = uint8_t(y * 40);  // green
        px[2] = uint8_t(x * 50);  // red
      }
    auto g = NewGraph();
    PushSource* src = nullptr;
    dshow::OffscreenVideo* video = nullptr;
    SourceAndRenderer(g.get(), VideoType(c.sub, w, c.bottomUp ? h : -h, c.bits, c.v2), &src, &video);
    src->SetData(data);
    // One sample size of a whole frame, with data for two, gives the two frames counted below.
    src->SetSizes({LONG(stride * h)});
    RunToCompletion(g.get());

    EXPECT_EQ(video->FramesRendered(), 2u);
    auto frame = video->CurrentFrame();
    ASSERT_EQ(frame.width(), w);
    ASSERT_EQ(frame.height(), h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        EXPECT_EQ(frame.pixel(x, y), vantra::gfx::rgba(uint8_t(x * 50), uint8_t(y * 40), 7)) << x << "," << y;

    // The same frame through the graph's basic-video interface: header, then bottom-up rows.
    auto bv = g.as<IBasicVideo>();
    ASSERT_TRUE(bv);
    LONG size = 0;
    // A null buffer asks for the size only. The image is 32-bit whatever the source was, so the
    // rgb24 case also needs 40 + 5 * 3 * 4 = 100 bytes.
    ASSERT_EQ(bv->GetCurrentImage(&size, nullptr), S_OK);
    ASSERT_EQ(size, LONG(sizeof(BITMAPINFOHEADER) + w * h * 4));
    // LONG elements keep the buffer aligned for the header; the byte count is rounded up, here to
    // 25 elements.
    std::vector<LONG> dib(size_t(size + 3) / 4);
    // One byte short must be refused. A separate variable keeps `size` intact for the call that
    // should succeed.
    LONG small = size - 1;
    EXPECT_EQ(bv->GetCurrentImage(&small, dib.data()), E_OUTOFMEMORY);
    ASSERT_EQ(bv->GetCurrentImage(&size, dib.data()), S_OK);
    BITMAPINFOHEADER bih;
    std::memcpy(&bih, dib.data(), sizeof bih);
    EXPECT_EQ(bih.biWidth, w);
    // The height is positive even for the top-down source, since the image handed out is
    // bottom-up.
    EXPECT_EQ(bih.biHeight, h);
    EXPECT_EQ(bih.biBitCount, 32);
    uint32_t first;  // bottom row first: (0, h - 1)
    std::memcpy(&first, reinterpret_cast<uint8_t*>(dib.data()) + sizeof bih, 4);
    // The bottom row is y = 2, so green is 80, with red 0 at x = 0.
    EXPECT_EQ(first, vantra::gfx::rgba(0, uint8_t((h - 1) * 40), 7));
  }
}

TEST_F(Renderers, AttachedTypeResizesTheFrameAndTellsTheGraph) {
  auto g = NewGraph();
  PushSource* src = nullptr;
  dshow::OffscreenVideo* video = nullptr;
  auto vr = SourceAndRenderer(g.get(), VideoType(MEDIASUBTYPE_RGB32, 4, 4, 32, false), &src, &video);
  src->SetData(std::vector<uint8_t>(64, 0));
  src->Gate(true);  // the test delivers by hand
  // With no clock, samples are shown as they arrive. The sync source can be changed only while the
  // graph is stopped, so this comes before Run.
  g.as<IMediaFilter>()->SetSyncSource(nullptr);
  ASSERT_TRUE(SUCCEEDED(g.as<IMediaControl>()->Run()));

  auto in = Pin(vr.get(), u"Input").as<IMemInputPin>();
  ComPtr<IMemAllocator> alloc;
  ASSERT_EQ(CreateMemoryAllocator(alloc.put()), S_OK);
  // One buffer of 64 bytes, exactly as many as the connected 4x4 picture takes. The length
  // therefore cannot reveal the new shape; only the attached type can. Properties must be set
  // before Commit, and GetBuffer works only after it.
  ALLOCATOR_PROPERTIES want{1, 8 * 2 * 4, 1, 0}, got{};
  alloc->SetProperties(&want, &got);
  alloc->Commit();
  ComPtr<IMediaSample> s;
  ASSERT_EQ(alloc->GetBuffer(s.put(), nullptr, nullptr, 0), S_OK);
  CMediaType wide = VideoType(MEDIASUBTYPE_RGB32, 8, 2, 32, false);
  // The type travels on the sample itself, so the format changes in mid-stream without
  // reconnecting the pins.
  s->SetMediaType(&wide);
  BYTE* p = nullptr;
  s->GetPointer(&p);
  std::memset(p, 0x80, 8 * 2 * 4);
  s->SetActualDataLength(8 * 2 * 4);
  EXPECT_EQ(in->Receive(s.get()), S_OK);
  auto frame = video->CurrentFrame();
  EXPECT_EQ(frame.width(), 8);
  EXPECT_EQ(frame.height(), 2);
  LONG w = 0, h = 0;
  vr.as<IBasicVideo>()->GetVideoSize(&w, &h);
  EXPECT_EQ(w, 8);
  EXPECT_EQ(h, 2);
  LONG code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  bool sized = false;
  auto ev = g.as<IMediaEventEx>();
  // Drains the queue without waiting, as other events may precede the one sought. Each event's
  // parameters have to be freed once read.
  while (ev->GetEvent(&code, &p1, &p2, 0) == S_OK) {
    // The event packs the width into the low word and the height into the high word: 8 | (2 << 16)
    // = 0x20008.
    if (code == EC_VIDEO_SIZE_CHANGED) sized = p1 == LONG_PTR(8 | (2 << 16));
    ev->FreeEventParams(code, p1, p2);
  }
  EXPECT_TRUE(sized);
  // The source is let go before Stop, so it is not still held at the gate while the graph stops.
  src->Gate(false);
  g.as<IMediaControl>()->Stop();
  alloc->Decommit();
}

// Buffers of a pool that can be had at once now (each taken and given back).
int FreeBuffers(IMemAllocator* pool) {
  // Holding every sample until the return keeps the pool from handing out the same buffer twice;
  // leaving the function gives them all back.
  std::vector<ComPtr<IMediaSample>> taken;
  // AM_GBF_NOWAIT makes an empty pool fail at once, which ends the loop. Without it the call would
  // block for good on a buffer the renderer keeps.
  for (ComPtr<IMediaSample> s; pool->GetBuffer(s.put(), nullptr, nullptr, AM_GBF_NOWAIT) == S_OK;) taken.push_back(s);
  return int(taken.size());
}

// In a live graph (no reference clock) with no window, the renderer keeps a picture as the
// sample that brought it when the sample's pool has buffers to spare, and gives the sample
// back when the picture is read, at a flush and at a stop, the picture staying the same;
// from a smaller pool, or in a clocked graph (upstream fills ahead), it keeps a copy.
TEST_F(Renderers, LivePictureKeptAsItsSampleOnlyFromAPoolWithBuffersToSpare) {
  struct Case {
    LONG buffers;
    bool clocked, kept;
  };
  // The switch lies between 2 and 3 buffers: below it the renderer copies. The last case shows
  // that a clock forces a copy even with 10.
  for (const Case c : {Case{1, false, false}, Case{2, false, false}, Case{3, false, true}, Case{10, false, true},
                       Case{10, true, false}}) {
    SCOPED_TRACE(testing::Message() << c.buffers << (c.clocked ? " clocked" : ""));
    auto g = NewGraph();
    PushSource* src = nullptr;
    dshow::OffscreenVideo* video = nullptr;
    // A top-down 4x2 picture at 32 bits is 32 bytes, the buffer size of the pool below; the
    // source's 8-byte sample falls short of it.
    auto vr = SourceAndRenderer(g.get(), VideoType(MEDIASUBTYPE_RGB32, 4, -2, 32, false), &src, &video);
    // The test delivers by hand; the source's own frame, let go before the stop, is too short
    // to be shown.
    src->SetData(std::vector<uint8_t>(8, 0));
    src->SetSizes({8});
    src->Gate(true);
    // In the clocked case the graph is left to choose its default clock when it runs.
    if (!c.clocked) g.as<IMediaFilter>()->SetSyncSource(nullptr);
    ASSERT_TRUE(SUCCEEDED(g.as<IMediaControl>()->Run()));
    auto in = Pin(vr.get(), u"Input").as<IMemInputPin>();
    ComPtr<IMemAllocator> pool;
    ASSERT_EQ(CreateMemoryAllocator(pool.put()), S_OK);
    ALLOCATOR_PROPERTIES want{c.buffers, 32, 1, 0}, got{};
    pool->SetProperties(&want, &got);
    pool->Commit();
    // Frame k: every byte k; the picture read back tells which frame is shown.
    auto deliver = [&](uint8_t k) {
      // The test's own reference ends with this call, so a buffer missing from the pool afterwards
      // is one the renderer holds.
      ComPtr<IMediaSample> s;
      // Not waiting turns a renderer that wrongly holds the only buffer into a failure rather than
      // a hang.
      ASSERT_EQ(pool->GetBuffer(s.put(), nullptr, nullptr, AM_GBF_NOWAIT), S_OK);
      BYTE* p = nullptr;
      s->GetPointer(&p);
      std::memset(p, k, 32);
      s->SetActualDataLength(32);
      EXPECT_EQ(in->Receive(s.get()), S_OK);
    };
    // Looks at the last pixel and drops the alpha, so frame 3 reads as 0x030303. Reading also
    // makes the renderer give its sample back, so buffers must be counted before calling this.
    auto shown = [&] { return video->CurrentFrame().pixel(3, 1) & 0xFFFFFF; };
    const int kept = c.kept ? 1 : 0;
    for (uint8_t k = 1; k <= 3; ++k) deliver(k);  // more frames than the smallest pool has
    // At most one buffer is out after three frames: each new picture releases the one before it. A
    // pool of 3 has 2 free, a pool of 1 has its 1.
    EXPECT_EQ(FreeBuffers(pool.get()), c.buffers - kept);
    EXPECT_EQ(shown(), 0x030303u);
    EXPECT_EQ(FreeBuffers(pool.get()), c.buffers);  // read: the frame has the picture
    deliver(4);
    auto pin = Pin(vr.get(), u"Input");
    // The flush goes straight to the renderer's input pin, and frame 4 has not been read, so only
    // the flush can have returned its sample.
    pin->BeginFlush();
    pin->EndFlush();
    EXPECT_EQ(FreeBuffers(pool.get()), c.buffers);
    // Also shows that samples are accepted, and kept, again after a flush.
    deliver(5);
    EXPECT_EQ(FreeBuffers(pool.get()), c.buffers - kept);
    src->Gate(false);
    g.as<IMediaControl>()->Stop();
    EXPECT_EQ(FreeBuffers(pool.get()), c.buffers);
    // The buffer went back at the stop, yet the picture is still frame 5, so it was saved before
    // the sample was released.
    EXPECT_EQ(shown(), 0x050505u);
    // Only the five frames delivered by hand count, not the source's short one.
    EXPECT_EQ(video->FramesRendered(), 5u);
    pool->Decommit();
  }
}

TEST_F(Renderers, BasicVideoRectanglesAndWindowValues) {
  dshow::OffscreenVideo* video = nullptr;
  ComPtr<IBaseFilter> vr;
  // Checks only that the class id can be created. That instance is dropped, because the test needs
  // the `video` pointer that the direct factory returns.
  ASSERT_EQ(CoCreateInstance(CLSID_VideoRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, vr.put_void()), S_OK);
  vr = nullptr;
  ASSERT_EQ(dshow::CreateOffscreenVideoRenderer(nullptr, IID_IBaseFilter, vr.put_void(), &video), S_OK);
  auto bv = vr.as<IBasicVideo2>();
  LONG w = 0, h = 0;
  EXPECT_EQ(bv->GetVideoSize(&w, &h), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(bv->GetCurrentImage(&w, nullptr), E_UNEXPECTED);

  auto g = NewGraph();
  PushSource* src = nullptr;
  auto fsrc = PushSource::Create(&src);
  src->SetMediaType(VideoType(MEDIASUBTYPE_RGB32, 720, 480, 32, true));
  g->AddFilter(fsrc.get(), u"src");
  g->AddFilter(vr.get(), u"Video Renderer");
  ASSERT_EQ(g->ConnectDirect(Pin(fsrc.get(), u"Out").get(), Pin(vr.get(), u"Input").get(), nullptr), S_OK);
  // The graph has not run: the size, aspect ratio and frame time all come from the connected type.
  // 720x480 is itself 3:2, so 16:9 must have been read from the header.
  ASSERT_EQ(bv->GetVideoSize(&w, &h), S_OK);
  EXPECT_EQ(w, 720);
  EXPECT_EQ(h, 480);
  LONG ax = 0, ay = 0;
  EXPECT_EQ(bv->GetPreferredAspectRatio(&ax, &ay), S_OK);
  EXPECT_EQ(ax, 16);
  EXPECT_EQ(ay, 9);
  REFTIME frame = 0;
  EXPECT_EQ(bv->get_AvgTimePerFrame(&frame), S_OK);
  EXPECT_DOUBLE_EQ(frame, 0.04);

  EXPECT_EQ(bv->IsUsingDefaultSource(), S_OK);
  // 8 + 704 = 712 fits within the width of 720; starting at 100 would end at 804 and is refused.
  EXPECT_EQ(bv->SetSourcePosition(8, 0, 704, 480), S_OK);
  EXPECT_EQ(bv->IsUsingDefaultSource(), S_FALSE);
  EXPECT_EQ(bv->SetSourcePosition(100, 0, 704, 480), E_INVALIDARG);  // past the picture
  EXPECT_EQ(bv->put_SourceWidth(0), E_INVALIDARG);
  LONG l, t, ww, hh;
  bv->GetSourcePosition(&l, &t, &ww, &hh);
  // The two refused calls left the rectangle as it was.
  EXPECT_EQ(std::vector<LONG>({l, t, ww, hh}), std::vector<LONG>({8, 0, 704, 480}));
  // Unlike the source rectangle, the destination may exceed the picture. Setting its left edge
  // moves it and keeps the width.
  EXPECT_EQ(bv->SetDestinationPosition(0, 0, 1920, 1080), S_OK);
  EXPECT_EQ(bv->put_DestinationLeft(10), S_OK);
  bv->GetDestinationPosition(&l, &t, &ww, &hh);
  EXPECT_EQ(std::vector<LONG>({l, t, ww, hh}), std::vector<LONG>({10, 0, 1920, 1080}));
  EXPECT_EQ(bv->SetDefaultDestinationPosition(), S_OK);
  EXPECT_EQ(bv->IsUsingDefaultDestination(), S_OK);

  auto vw = g.as<IVideoWindow>();  // through the graph
  ASSERT_TRUE(vw);
  LONG style = 0;
  vw->get_WindowStyle(&style);
  EXPECT_EQ(style, 0x46000000);
  EXPECT_EQ(vw->put_Owner(OAHWND(0x1234)), S_OK);
  OAHWND owner = 0;
  vw->get_Owner(&owner);
  EXPECT_EQ(owner, OAHWND(0x1234));
  EXPECT_EQ(vw->SetWindowPosition(10, 20, 300, 200), S_OK);
  EXPECT_EQ(vw->put_Left(50), S_OK);
  vw->GetWindowPosition(&l, &t, &ww, &hh);
  EXPECT_EQ(std::vector<LONG>({l, t, ww, hh}), std::vector<LONG>({50, 20, 300, 200}));
  EXPECT_EQ(vw->put_Visible(1), S_OK);
  LONG visible = 0;
  vw->get_Visible(&visible);
  // Automation booleans use -1 for true, so the 1 put in does not come back as 1.
  EXPECT_EQ(visible, -1);
  BSTR caption = nullptr;
  vw->get_Caption(&caption);
  // The caller owns the returned string; it is copied for the comparison before being freed.
  EXPECT_EQ(std::u16string(caption), u"ActiveMovie Window");
  SysFreeString(caption);
}

// Derives block size and byte rate from the other fields: 2 channels of 16 bits give 4 bytes a
// frame and 192000 bytes/s at 48 kHz. The subtype is PCM whatever `tag` says, so types built here
// differ only in the format block.
CMediaType WaveType(WORD tag, WORD channels, DWORD rate, WORD bits) {
  WAVEFORMATEX w{};
  w.wFormatTag = tag;
  w.nChannels = channels;
  w.nSamplesPerSec = rate;
  w.wBitsPerSample = bits;
  w.nBlockAlign = WORD(channels * bits / 8);
  w.nAvgBytesPerSec = rate * w.nBlockAlign;
  CMediaType mt(&MEDIATYPE_Audio);
  mt.SetSubtype(&MEDIASUBTYPE_PCM);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  mt.SetFormat(reinterpret_cast<BYTE*>(&w), sizeof w);
  return mt;
}

TEST_F(Renderers, NullAudioDeviceClocksTheGraph) {
  UseVirtualTime();
  auto g = NewGraph();
  PushSource* src = nullptr;
  auto fsrc = PushSource::Create(&src);
  // 2 s of 48 kHz stereo 16-bit in 100 ms samples, stamped.
  const size_t sample = 48000 / 10 * 4;
  src->SetMediaType(WaveType(WAVE_FORMAT_PCM, 2, 48000, 16));
  // Each sample is 19200 bytes, or 4800 frames, so the 20 samples make 96000 frames.
  src->SetData(std::vector<uint8_t>(sample * 20, 0));
  src->SetSizes({LONG(sample)});
  src->SetTimes(0, 1'000'000);
  dshow::NullAudio* audio = nullptr;
  ComPtr<IBaseFilter> ar;
  ASSERT_EQ(dshow::CreateNullAudioRenderer(CLSID_DSoundRender, nullptr, IID_IBaseFilter, ar.put_void(), &audio), S_OK);
  g->AddFilter(fsrc.get(), u"src");
  g->AddFilter(ar.get(), u"Default DirectSound Device");
  ASSERT_EQ(g->ConnectDirect(Pin(fsrc.get(), u"Out").get(), Pin(ar.get(), u"Audio Input pin (rendered)").get(),
                             nullptr),
            S_OK);
  auto clock = ar.as<IReferenceClock>();
  ASSERT_TRUE(clock);
  REFERENCE_TIME t0 = 0;
  // The clock need not start at zero, so progress is measured from this reading.
  clock->GetTime(&t0);
  RunToCompletion(g.get());
  // The graph ran on the renderer's clock, which moved with the frames played.
  ComPtr<IReferenceClock> used;
  g.as<IMediaFilter>()->GetSyncSource(used.put());
  // No clock was set by the test; the graph chose the renderer's own.
  EXPECT_EQ(used.get(), clock.get());
  EXPECT_EQ(audio->FramesWritten(), 20u * 4800);
  REFERENCE_TIME t1 = 0;
  clock->GetTime(&t1);
  EXPECT_GE(t1 - t0, 19'000'000);  // the last sample starts at 1.9 s
  // Time may not run ahead of the audio: 1.9 s on the clock needs about 91200 frames played. The 1
  // allows for rounding.
  EXPECT_GE(audio->FramesPlayed(), uint64_t(t1 - t0) * 48000 / 10'000'000 - 1);
  // Stopped, the clock stands (and never goes back).
  REFERENCE_TIME t2 = 0;
  // Moves the time source on by 5 s, which a clock tied to played frames must ignore once stopped.
  time_.Advance(50'000'000);
  clock->GetTime(&t2);
  EXPECT_EQ(t2, t1);
}

TEST_F(Renderers, AudioClockAdvisesAndVolume) {
  UseVirtualTime();
  dshow::NullAudio* audio = nullptr;
  ComPtr<IBaseFilter> ar;
  ASSERT_EQ(CoCreateInstance(CLSID_AudioRender, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, ar.put_void()), S_OK);
  ar = nullptr;
  ASSERT_EQ(dshow::CreateNullAudioRenderer(CLSID_AudioRender, nullptr, IID_IBaseFilter, ar.put_void(), &audio), S_OK);
  auto clock = ar.as<IReferenceClock>();
  CAMEvent once, never;
  DWORD_PTR a = 0, b = 0;
  REFERENCE_TIME now = 0;
  clock->GetTime(&now);
  // The advise is due 0.5 s after `now` on the renderer's clock, the other after 5 s.
  ASSERT_EQ(clock->AdviseTime(now, 5'000'000, HEVENT(once.Handle()), &a), S_OK);
  ASSERT_EQ(clock->AdviseTime(now, 50'000'000, HEVENT(never.Handle()), &b), S_OK);
  EXPECT_EQ(clock->Unadvise(b), S_OK);
  // The first call removed the advise, so the same cookie is no longer known.
  EXPECT_EQ(clock->Unadvise(b), S_FALSE);
  // The device is not playing yet, so its clock stands and nothing can fall due.
  EXPECT_FALSE(once.Wait(0));
  // The filter is neither in a graph nor connected; its clock moves without any audio arriving.
  ASSERT_EQ(ar->Run(0), S_OK);  // the device plays: the clock moves
  EXPECT_TRUE(once.Wait(10000));
  ar->Stop();
  EXPECT_FALSE(never.Wait(0));

  auto ba = ar.as<IBasicAudio>();
  EXPECT_EQ(ba->put_Volume(-2500), S_OK);
  // Volume runs from -10000 to 0, in hundredths of a decibel. Both values just outside are refused
  // and leave -2500 in place.
  EXPECT_EQ(ba->put_Volume(1), E_INVALIDARG);
  EXPECT_EQ(ba->put_Volume(-10001), E_INVALIDARG);
  LONG v = 0;
  ba->get_Volume(&v);
  EXPECT_EQ(v, -2500);
  EXPECT_EQ(audio->Volume(), -2500);
  EXPECT_EQ(ba->put_Balance(10001), E_INVALIDARG);

  ComPtr<IPin> in;
  ar->FindPin(u"Audio Input pin (rendered)", in.put());
  struct Case {
    WORD tag, channels, bits;
    bool ok;
  };
  // Six channels and the S/PDIF tag pass; 12-bit samples, the MPEG tag and zero channels do not.
  // As the subtype is always PCM, the renderer has to look into the format block to tell them
  // apart.
  for (const Case& c : {Case{WAVE_FORMAT_PCM, 6, 16, true}, Case{WAVE_FORMAT_DOLBY_AC3_SPDIF, 2, 16, true},
                        Case{WAVE_FORMAT_PCM, 2, 12, false}, Case{WAVE_FORMAT_MPEG, 2, 16, false},
                        Case{WAVE_FORMAT_PCM, 0, 16, false}}) {
    CMediaType mt = WaveType(c.tag, c.channels, 48000, c.bits);
    EXPECT_EQ(in->QueryAccept(&mt) == S_OK, c.ok) << c.tag << " " << c.channels << " " << c.bits;
  }
}

}  // namespace

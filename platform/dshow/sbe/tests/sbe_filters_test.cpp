// The stream-buffer sink and source in two graphs: what the sink's inputs take, the source's
// outputs deliver again (bytes, order, the second input on the first output); the available
// range grows; a recording made through the sink's recorder loads into a new source and plays
// the recorded part; the settings go to the registry key handed over.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dshow/graph.h"
#include "dshow/sbe/sbe.h"
#include "dshow/testfilters.h"
#include "vantra/testing.h"
#include "win/clock.h"

namespace fs = std::filesystem;
namespace vt = vantra::testing;
using dshow::test::CaptureSink;
using dshow::test::PushSource;

namespace {

// FindPin's result is not checked here: an unknown name shows up as a failed connection in the
// calling test.
ComPtr<IPin> Pin(IBaseFilter* f, const char16_t* id) {
  ComPtr<IPin> p;
  f->FindPin(id, p.put());
  return p;
}

// EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and so cannot stand in
// a function that returns one. Make follows the same rule.
ComPtr<IGraphBuilder> NewGraph() {
  ComPtr<IGraphBuilder> g;
  EXPECT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void()), S_OK);
  return g;
}

template <class I>
ComPtr<I> Make(const CLSID& clsid) {
  ComPtr<I> out;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid_of<I>, out.put_void()), S_OK);
  return out;
}

// Widens byte by byte, which is right for ASCII paths alone; a UTF-8 sequence would come out as
// separate characters.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A push source together with the bytes it sends, kept for comparison at the far end. self must be
// declared before filter: members are initialized in that order, and Create fills self in while
// filter is being made. The other way round, self would be set back to null. filter holds the
// reference that keeps self valid.
struct Feed {
  PushSource* self = nullptr;
  ComPtr<IBaseFilter> filter = PushSource::Create(&self);
  std::vector<uint8_t> bytes;
  Feed(const GUID& major, std::vector<uint8_t> data, LONG size) : bytes(std::move(data)) {
    CMediaType mt(&major);
    self->SetMediaType(mt);
    self->SetData(bytes);
    self->SetSizes({size});
  }
};

// Gives each test a registry key that already holds a folder, file counts and a file duration.
// Tests hand key_ to the sinks they create, which take their settings from it.
class SbeGraphs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\VantraTest\\StreamBuffer", 0, nullptr, 0, KEY_ALL_ACCESS,
                             nullptr, &key_, nullptr),
              ERROR_SUCCESS);
    auto config = Make<IStreamBufferInitialize>(CLSID_StreamBufferConfig);
    ASSERT_EQ(config->SetHKEY(key_), S_OK);
    auto configure = config.as<IStreamBufferConfigure>();
    const std::u16string folder = Wide(dir_.path().string());
    ASSERT_EQ(configure->SetDirectory(folder.c_str()), S_OK);
    ASSERT_EQ(configure->SetBackingFileCount(6, 8), S_OK);
    ASSERT_EQ(configure->SetBackingFileDuration(15), S_OK);
    // Read back through the same interface to show that the values set above were stored.
    DWORD lo = 0, hi = 0, seconds = 0;
    ASSERT_EQ(configure->GetBackingFileCount(&lo, &hi), S_OK);
    ASSERT_EQ(configure->GetBackingFileDuration(&seconds), S_OK);
    EXPECT_EQ(lo, 6u);
    EXPECT_EQ(hi, 8u);
    EXPECT_EQ(seconds, 15u);
    // A minimum above the maximum is refused.
    EXPECT_EQ(configure->SetBackingFileCount(9, 8), E_INVALIDARG);
  }
  void TearDown() override { RegCloseKey(key_); }

  // The default-folder test expects the buffer under this directory, whereas the settings made in
  // SetUp point to dir_.
  vt::TempHome home_;
  vt::TempDir dir_;
  HKEY key_ = nullptr;
};

TEST_F(SbeGraphs, SourcePlaysWhatTheSinkTookAndARecordingLoadsAgain) {
  const std::vector<uint8_t> capture = vt::read_file(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts"));
  // The feeds below take the first 400,000 bytes, so a shorter capture must stop the test before
  // the iterators run past its end.
  ASSERT_GT(capture.size(), 400000u);
  // 300,000 bytes in samples of 3,000 make 100 samples, and the audio's 100,000 in samples of
  // 1,000 make 100 as well. Both feeds are plain slices of the capture: the test compares bytes
  // and needs no decodable picture or sound.
  Feed video(MEDIATYPE_Video, std::vector<uint8_t>(capture.begin(), capture.begin() + 300000), 3000);
  Feed audio(MEDIATYPE_Audio, std::vector<uint8_t>(capture.begin() + 300000, capture.begin() + 400000), 1000);

  auto sinkGraph = NewGraph();
  auto sink = Make<IBaseFilter>(CLSID_StreamBufferSink);
  ASSERT_EQ(sink.as<IStreamBufferInitialize>()->SetHKEY(key_), S_OK);
  sinkGraph->AddFilter(video.filter.get(), u"video");
  sinkGraph->AddFilter(audio.filter.get(), u"audio");
  sinkGraph->AddFilter(sink.get(), u"sink");
  ASSERT_EQ(sinkGraph->ConnectDirect(Pin(video.filter.get(), u"Out").get(), Pin(sink.get(), u"DVR In - 1").get(), nullptr), S_OK);
  ASSERT_EQ(sinkGraph->ConnectDirect(Pin(audio.filter.get(), u"Out").get(), Pin(sink.get(), u"DVR In - 2").get(), nullptr), S_OK);
  auto sbSink = sink.as<IStreamBufferSink>();
  ASSERT_EQ(sbSink->LockProfile(nullptr), S_OK);
  EXPECT_EQ(sbSink->IsProfileLocked(), S_OK);
  ComPtr<IUnknown> recorder;
  const fs::path recording = dir_.path() / "recording.dvr";
  ASSERT_EQ(sbSink->CreateRecorder(Wide(recording.string()).c_str(), 1, recorder.put()), S_OK);
  auto control = recorder.as<IStreamBufferRecordControl>();
  ASSERT_TRUE(control);
  // Started before the graph runs, because the recording is later expected to hold every byte of
  // both feeds.
  ASSERT_EQ(control->Start(nullptr), S_OK);
  ASSERT_EQ(sinkGraph.as<IMediaControl>()->Run(), S_OK);
  // Both feeds run to their end.
  for (int i = 0; i < 500 && (video.self->Delivered() < 100 || audio.self->Delivered() < 100); ++i)
    win::clock().sleep_ms(10);
  // The wait above gives up after 500 rounds of 10 ms; these checks turn a timeout into a failure
  // here instead of a puzzling byte mismatch later.
  ASSERT_EQ(video.self->Delivered(), 100u);
  ASSERT_EQ(audio.self->Delivered(), 100u);
  ASSERT_EQ(control->Stop(0), S_OK);
  BOOL started = FALSE, stopped = FALSE;
  HRESULT result = E_FAIL;
  // The return value is not checked, but result starts as E_FAIL and both flags as FALSE, so a
  // call that fills in nothing fails the next line.
  control->GetRecordingStatus(&result, &started, &stopped);
  EXPECT_TRUE(started && stopped && result == S_OK);
  EXPECT_TRUE(fs::exists(dir_.path() / "TempSBE")) << "the backing files are in the configured folder";

  // Played from the live buffer and from the recording: the same bytes come out.
  auto play = [&](const std::function<HRESULT(IBaseFilter*)>& bind) {
    auto g = NewGraph();
    auto source = Make<IBaseFilter>(CLSID_StreamBufferSource);
    g->AddFilter(source.get(), u"source");
    // bind gives the source its content, a live sink or a recorded file. It is the one thing in
    // which the two playbacks differ.
    EXPECT_EQ(bind(source.get()), S_OK);
    LONGLONG earliest = -1, latest = -1;
    auto seeking = source.as<IStreamBufferMediaSeeking>();
    EXPECT_EQ(seeking->GetAvailable(&earliest, &latest), S_OK);
    EXPECT_GE(latest, earliest);
    CaptureSink *soundSelf = nullptr, *pictureSelf = nullptr;
    auto sound = CaptureSink::Create(&soundSelf), picture = CaptureSink::Create(&pictureSelf);
    g->AddFilter(sound.get(), u"sound");
    g->AddFilter(picture.get(), u"picture");
    // The sound is taken from output 1 although the audio went into input 2. Wiring the outputs in
    // the order of the inputs would make both byte comparisons fail.
    EXPECT_EQ(g->ConnectDirect(Pin(source.get(), u"DVR Out - 1").get(), Pin(sound.get(), u"In").get(), nullptr), S_OK);
    EXPECT_EQ(g->ConnectDirect(Pin(source.get(), u"DVR Out - 2").get(), Pin(picture.get(), u"In").get(), nullptr), S_OK);
    EXPECT_EQ(g.as<IMediaControl>()->Run(), S_OK);
    // The results of the two waits are not looked at: if samples are missing when a wait ends, the
    // byte comparisons fail.
    pictureSelf->WaitForSamples(100, 20000);
    soundSelf->WaitForSamples(100, 20000);
    EXPECT_EQ(pictureSelf->Bytes(), video.bytes);
    EXPECT_EQ(soundSelf->Bytes(), audio.bytes);
    LONGLONG current = -1;
    EXPECT_EQ(seeking->GetCurrentPosition(&current), S_OK);
    // The position is read while the graph still runs, so it may lie anywhere in the range. The
    // range was fetched before playback began, when both feeds had already ended.
    EXPECT_GE(current, earliest);
    EXPECT_LE(current, latest) << "never beyond what is buffered";
    g.as<IMediaControl>()->Stop();
  };
  {
    SCOPED_TRACE("live buffer");
    play([&](IBaseFilter* s) {
      ComPtr<IStreamBufferSource> src;
      s->QueryInterface(IID_IStreamBufferSource, src.put_void());
      return src->SetStreamSink(sink.get());
    });
  }
  {
    SCOPED_TRACE("recording");
    play([&](IBaseFilter* s) {
      ComPtr<IFileSourceFilter> file;
      s->QueryInterface(IID_IFileSourceFilter, file.put_void());
      return file->Load(Wide(recording.string()).c_str(), nullptr);
    });
  }
  // The sink's graph has been running during both playbacks, so the live one read from a sink that
  // had not been stopped.
  sinkGraph.as<IMediaControl>()->Stop();

  // A damaged recording is refused.
  std::vector<uint8_t> bad = vt::read_file(recording);
  // One byte less leaves the last record's stated length larger than what remains of the file.
  // Loading checks the records right to the end, so the source refuses the file at once and not
  // when playback gets there.
  bad.resize(bad.size() - 1);
  vt::write_file(dir_.path() / "bad.dvr", bad);
  auto source = Make<IFileSourceFilter>(CLSID_StreamBufferSource);
  EXPECT_EQ(source->Load(Wide((dir_.path() / "bad.dvr").string()).c_str(), nullptr), E_FAIL);
}

// The buffer's times go on from where they were when the graph stops and runs again (the
// graph's stream time starts at 0 once more): a second run's samples are stamped later than
// the first run's by the time that run has lasted, so what is recorded then has its span.
TEST_F(SbeGraphs, TimesGoOnAcrossAStopAndARun) {
  win::VirtualClock clock;
  // Replaces the clock behind win::clock() for this scope, so stream time moves when the test says
  // so.
  win::ScopedClock use(clock);
  // 30,000 bytes in samples of 3,000 make 10 samples per run.
  Feed video(MEDIATYPE_Video, std::vector<uint8_t>(30000, 0x47), 3000);
  auto graph = NewGraph();
  auto sink = Make<IBaseFilter>(CLSID_StreamBufferSink);
  ASSERT_EQ(sink.as<IStreamBufferInitialize>()->SetHKEY(key_), S_OK);
  graph->AddFilter(video.filter.get(), u"video");
  graph->AddFilter(sink.get(), u"sink");
  ASSERT_EQ(graph->ConnectDirect(Pin(video.filter.get(), u"Out").get(), Pin(sink.get(), u"DVR In - 1").get(), nullptr), S_OK);
  ASSERT_EQ(sink.as<IStreamBufferSink>()->LockProfile(nullptr), S_OK);
  auto source = Make<IBaseFilter>(CLSID_StreamBufferSource);
  ComPtr<IStreamBufferSource> sbSource;
  source->QueryInterface(IID_IStreamBufferSource, sbSource.put_void());
  ASSERT_EQ(sbSource->SetStreamSink(sink.get()), S_OK);
  // Asks through a source bound to the sink, which also works between runs while the graph is
  // stopped.
  auto latest = [&] {
    LONGLONG e = 0, l = 0;
    source.as<IStreamBufferMediaSeeking>()->GetAvailable(&e, &l);
    return l;
  };
  // Each run: the samples held back while the clock moves `ms` on, then let through.
  auto run = [&](int64_t ms, size_t delivered) {
    // The gate closes before Run, so no sample can be stamped until the clock has been moved on.
    video.self->Gate(true);
    ASSERT_EQ(graph.as<IMediaControl>()->Run(), S_OK);
    clock.advance_ms(ms);
    video.self->Gate(false);
    // Sleeps in real time, since the virtual clock stands still here while the feed's thread needs
    // time to work. Delivered counts on across runs, so the callers pass 10 and then 20.
    for (int i = 0; i < 2000 && video.self->Delivered() < delivered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(video.self->Delivered(), delivered);
    ASSERT_EQ(graph.as<IMediaControl>()->Stop(), S_OK);
  };
  run(3000, 10);
  // Three seconds are 30,000,000 units of 100 ns; the check below allows a tenth of a second less.
  const LONGLONG first = latest();
  EXPECT_GE(first, 29'000'000) << first;  // the run starts a little after Run
  // Lets the feed send the same 10 samples again in the second run.
  video.self->Rewind();
  run(1000, 20);
  // One more second is 10,000,000 units, again with a tenth of a second to spare. Had the times
  // started again at 0, the second run's samples would lie near 10,000,000 and the latest time
  // would not have grown.
  EXPECT_GE(latest(), first + 9'000'000) << "the second run's samples come a second after the first run's";
}

}  // namespace

namespace {

// The sink and the configuration object keep handles of their own on the key handed over, so
// the caller may close its handle at once; a key deleted before it is handed over is refused
// (nothing written through it would stay).
TEST_F(SbeGraphs, ObjectsKeepAHandleOfTheirOwnAndRefuseADeletedKey) {
  HKEY caller = nullptr;
  // With a null subkey this opens a further handle on the key of key_, so closing it below leaves
  // the fixture's handle usable.
  ASSERT_EQ(RegOpenKeyEx(key_, nullptr, 0, KEY_ALL_ACCESS, &caller), ERROR_SUCCESS);
  auto config = Make<IStreamBufferInitialize>(CLSID_StreamBufferConfig);
  auto sink = Make<IBaseFilter>(CLSID_StreamBufferSink);
  ASSERT_EQ(config->SetHKEY(caller), S_OK);
  ASSERT_EQ(sink.as<IStreamBufferInitialize>()->SetHKEY(caller), S_OK);
  RegCloseKey(caller);
  const fs::path moved = dir_.path() / "moved";
  // Both calls come after the caller's handle was closed, so they work through the objects' own
  // handles. The sink was given the key before the folder changed, yet its file appears in the new
  // one: it takes the folder from the key no earlier than this change.
  ASSERT_EQ(config.as<IStreamBufferConfigure>()->SetDirectory(Wide(moved.string()).c_str()), S_OK);
  ASSERT_EQ(sink.as<IStreamBufferSink>()->LockProfile(nullptr), S_OK);
  EXPECT_TRUE(fs::exists(moved / "TempSBE" / "SBE00000001.tmp"));

  // key_ is still an open handle, but the key behind it is gone. New objects are made below so
  // that the refusal is tested on ones that hold no earlier key.
  ASSERT_EQ(RegDeleteTree(HKEY_CURRENT_USER, "Software\\VantraTest\\StreamBuffer"), ERROR_SUCCESS);
  EXPECT_EQ(Make<IStreamBufferInitialize>(CLSID_StreamBufferConfig)->SetHKEY(key_), E_INVALIDARG);
  EXPECT_EQ(Make<IBaseFilter>(CLSID_StreamBufferSink).as<IStreamBufferInitialize>()->SetHKEY(key_), E_INVALIDARG);
}

// Without a folder setting the buffer goes under the user's own home, never into a shared
// temporary path another user could prepare.
TEST_F(SbeGraphs, DefaultFolderIsUnderTheUsersHome) {
  // A key of its own, because SetUp has already stored a folder in the fixture's.
  HKEY bare = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\VantraTest\\StreamBufferDefault", 0, nullptr, 0,
                           KEY_ALL_ACCESS, nullptr, &bare, nullptr),
            ERROR_SUCCESS);
  auto config = Make<IStreamBufferInitialize>(CLSID_StreamBufferConfig);
  ASSERT_EQ(config->SetHKEY(bare), S_OK);
  LPWSTR folder = nullptr;
  // ASSERT keeps a failed call from reaching the string constructor below with a null pointer. The
  // string belongs to the caller, who copies it and frees it with CoTaskMemFree.
  ASSERT_EQ(config.as<IStreamBufferConfigure>()->GetDirectory(&folder), S_OK);
  const std::u16string got(folder);
  CoTaskMemFree(folder);
  EXPECT_EQ(got, Wide((home_.path() / "sbe").string()));

  // The configuration object has just reported the default folder; the sink must now really create
  // its first file there.
  auto sink = Make<IBaseFilter>(CLSID_StreamBufferSink);
  ASSERT_EQ(sink.as<IStreamBufferInitialize>()->SetHKEY(bare), S_OK);
  ASSERT_EQ(sink.as<IStreamBufferSink>()->LockProfile(nullptr), S_OK);
  EXPECT_TRUE(fs::exists(home_.path() / "sbe" / "TempSBE" / "SBE00000001.tmp"));
  RegCloseKey(bare);
}

// The picture type sits in bits 3 to 5: 0x0F >> 3 is 1, intra, while 0x17 >> 3 is 2 and gives no
// sync point. The header cut short ends before that byte. 0x65 appears under both codecs with
// different results, which shows that the h264 flag decides how it is read.
TEST(VideoAnalyzer, MarksSequenceHeadersIntraAndIdrPictures) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool h264, sync;
  } cases[] = {
      {"sequence header", {0xAA, 0, 0, 1, 0xB3, 0x14}, false, true},
      {"intra picture", {0, 0, 1, 0x00, 0x00, 0x0F, 0xFF}, false, true},
      {"predicted picture", {0, 0, 1, 0x00, 0x00, 0x17, 0xFF}, false, false},
      {"picture header cut short", {0, 0, 1, 0x00, 0x00}, false, false},
      {"MPEG-2 slice 0x65", {0, 0, 1, 0x65, 0x88}, false, false},
      {"H.264 IDR", {0, 0, 0, 1, 0x65, 0x88}, true, true},
      {"H.264 non-IDR", {0, 0, 1, 0x41, 0x9A}, true, false},
      {"H.264 sequence parameters only", {0, 0, 1, 0x67, 0x42}, true, false},
      {"empty", {}, false, false},
  };
  // The empty case may pass a null pointer, as data() of an empty vector is allowed to be null.
  for (const Case& c : cases)
    EXPECT_EQ(dshow::sbe::IsVideoSyncPoint(c.bytes.data(), c.bytes.size(), c.h264), c.sync) << c.name;
}

// In a graph the analyzer passes the bytes on unchanged and sets the sync flag per sample.
TEST(VideoAnalyzer, PassesTheStreamOnAndFlagsItsSamples) {
  vt::TempHome home;
  // Cut into 6 and 8 bytes below. The first sample holds a sequence header, the second a picture
  // header with 0x17, a predicted picture, so the flags must be true and then false.
  const std::vector<uint8_t> stream = {0, 0, 1, 0xB3, 1, 2, 0, 0, 1, 0x00, 0x00, 0x17, 9, 9};
  PushSource* src = nullptr;
  auto source = PushSource::Create(&src);
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
  src->SetMediaType(mt);
  src->SetData(stream);
  src->SetSizes({6, 8});
  auto g = NewGraph();
  auto analyzer = Make<IBaseFilter>(CLSID_VideoAnalyzer);
  CaptureSink* sinkSelf = nullptr;
  auto sink = CaptureSink::Create(&sinkSelf);
  g->AddFilter(source.get(), u"source");
  g->AddFilter(analyzer.get(), u"analyzer");
  g->AddFilter(sink.get(), u"sink");
  // The analyzer's pin names are lower case and matched exactly, unlike the "Out" and "In" of the
  // test filters.
  ASSERT_EQ(g->ConnectDirect(Pin(source.get(), u"Out").get(), Pin(analyzer.get(), u"in").get(), nullptr), S_OK);
  ASSERT_EQ(g->ConnectDirect(Pin(analyzer.get(), u"out").get(), Pin(sink.get(), u"In").get(), nullptr), S_OK);
  ASSERT_EQ(g.as<IMediaControl>()->Run(), S_OK);
  ASSERT_TRUE(sinkSelf->WaitForSamples(2, 10000));
  const auto samples = sinkSelf->Samples();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_TRUE(samples[0].sync);
  EXPECT_FALSE(samples[1].sync);
  // The bytes of both samples joined together must equal the input, so nothing was lost or added
  // at the cut.
  EXPECT_EQ(sinkSelf->Bytes(), stream);
  g.as<IMediaControl>()->Stop();
}

}  // namespace

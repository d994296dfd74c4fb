// "AVI Mux" with MPEG audio: an MP3 or MP2 byte stream arriving in pieces of any size is cut
// into its frames, one chunk each (the tag ffmpeg puts before the first is left out), so the
// AVI lasts as long as the sound and ffmpeg decodes every frame; the end of the inputs completes the file and reaches the file writer (the graph
// completes); the interleaving mode is kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "avmedia/avi_mux.h"
#include "com/com.h"
#include "dshow/graph.h"
#include "dshow/guids.h"
#include "dshow/mediatype.h"
#include "dshow/testfilters.h"
#include "vantra/testing.h"
#include "win/debug.h"

namespace vt = vantra::testing;
using dshow::test::Pin;
using dshow::test::CaptureSink;
using dshow::test::PushSource;

namespace {

CMediaType MpegAudio(WORD tag, DWORD rate, WORD channels, DWORD bytesPerSecond) {
  struct {
    WORD tag, channels;
    DWORD rate, bytes;
    WORD align, bits, extra;
  } w{tag, channels, rate, bytesPerSecond, 1, 0, 0};
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Audio);
  const GUID subtype = fourcc_guid(tag);  // a wave tag as its subtype
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  mt.SetFormat(reinterpret_cast<const BYTE*>(&w), 18);
  return mt;
}

std::string Probe(const std::string& what, const std::string& file) {
  std::string out;
  vt::run("ffprobe -v error " + what + " -of csv=p=0 " + vt::shell_quote(file) + " 2>/dev/null", &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
  return out;
}

}  // namespace

TEST(AviMux, MpegAudioInPiecesOfAnySizeBecomesOneChunkPerFrame) {
  if (!vt::have_program("ffmpeg") || !vt::have_program("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
  vt::TempDir dir;
  const struct {
    const char* codec;
    WORD tag;
    LONG piece;
  } cases[] = {{"mp3", 0x55, 1000}, {"mp3", 0x55, 7}, {"mp3", 0x55, 65536}, {"mp2", 0x50, 333}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + " in pieces of " + std::to_string(c.piece));
    const std::string source = (dir / (std::string("in.") + c.codec)).string(), avi = (dir / "out.avi").string();
    const std::string encoder = c.tag == 0x55 ? "libmp3lame -write_xing 0" : "mp2";
    ASSERT_EQ(vt::run("ffmpeg -v error -y -f lavfi -i sine=f=440:sample_rate=48000 -ac 2 -t 2 -c:a " + encoder +
                      " -b:a 128k -f " + c.codec + " " + vt::shell_quote(source)),
              0);
    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, graph.put_void()), S_OK);
    PushSource* src = nullptr;
    ComPtr<IBaseFilter> fsrc = PushSource::Create(&src), mux, writer;
    ASSERT_EQ(dshow::avmedia::CreateAviMux(nullptr, IID_IBaseFilter, mux.put_void()), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, writer.put_void()), S_OK);
    src->SetMediaType(MpegAudio(c.tag, 48000, 2, 16000));
    ASSERT_TRUE(src->SetFile(source));
    src->SetSizes({c.piece});
    auto sink = writer.as<IFileSinkFilter2>();
    ASSERT_TRUE(sink);
    const std::u16string name(avi.begin(), avi.end());
    ASSERT_EQ(sink->SetFileName(name.c_str(), nullptr), S_OK);
    ASSERT_EQ(sink->SetMode(AM_FILE_OVERWRITE), S_OK);
    graph->AddFilter(fsrc.get(), u"src");
    graph->AddFilter(mux.get(), u"AVI Mux");
    graph->AddFilter(writer.get(), u"File Writer");
    // Chunks as they come: the mode is taken and read back; a mode past the last is refused.
    auto interleaving = mux.as<IConfigInterleaving>();
    ASSERT_TRUE(interleaving);
    EXPECT_EQ(interleaving->put_Mode(static_cast<InterleavingMode>(4)), E_INVALIDARG);
    ASSERT_EQ(interleaving->put_Mode(INTERLEAVE_NONE), S_OK);
    InterleavingMode mode = INTERLEAVE_FULL;
    interleaving->get_Mode(&mode);
    EXPECT_EQ(mode, INTERLEAVE_NONE);
    ASSERT_EQ(graph->ConnectDirect(Pin(fsrc.get(), u"Out").get(), Pin(mux.get(), u"Input 01").get(), nullptr), S_OK);
    ASSERT_EQ(graph->ConnectDirect(Pin(mux.get(), u"AVI Out").get(), Pin(writer.get(), u"in").get(), nullptr), S_OK);
    auto control = graph.as<IMediaControl>();
    ASSERT_EQ(control->Run(), S_OK);
    LONG code = 0;
    EXPECT_EQ(graph.as<IMediaEventEx>()->WaitForCompletion(30'000, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    control->Stop();
    const std::string frames = "-select_streams a:0 -count_packets -show_entries stream=codec_name,nb_read_packets";
    EXPECT_EQ(Probe(frames, avi), Probe(frames, source));
    EXPECT_NEAR(std::stod(Probe("-show_entries format=duration", avi)), std::stod(Probe("-show_entries format=duration", source)),
                0.03);
    EXPECT_EQ(vt::run("ffmpeg -v error -xerror -i " + vt::shell_quote(avi) + " -f null - 2>/dev/null"), 0);
  }
}

// A write the mux itself cannot make ends the run with an error abort and its message; a stop
// while the filter below refuses the file's bytes raises nothing.
TEST(AviMux, ItsOwnFailureAbortsTheRunAndAStopDoesNot) {
  for (const bool failing : {true, false}) {
    SCOPED_TRACE(failing ? "mux failure" : "stop");
    win::DebugCapture debug;
    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, graph.put_void()), S_OK);
    PushSource* src = nullptr;
    CaptureSink* sink = nullptr;
    ComPtr<IBaseFilter> fsrc = PushSource::Create(&src), fsink = CaptureSink::Create(&sink), mux;
    ASSERT_EQ(dshow::avmedia::CreateAviMux(nullptr, IID_IBaseFilter, mux.put_void()), S_OK);
    // PCM sound: four bytes a block, 4 KB samples.
    CMediaType pcm = MpegAudio(1, 48000, 2, 192000);
    reinterpret_cast<WORD*>(pcm.Format())[6] = 4;
    reinterpret_cast<WORD*>(pcm.Format())[7] = 16;
    src->SetMediaType(pcm);
    src->SetData(std::vector<uint8_t>(4096 * 200, 0));
    src->SetSizes({4096});
    graph->AddFilter(fsrc.get(), u"src");
    graph->AddFilter(mux.get(), u"AVI Mux");
    graph->AddFilter(fsink.get(), u"sink");
    ASSERT_EQ(graph->ConnectDirect(Pin(fsrc.get(), u"Out").get(), Pin(mux.get(), u"Input 01").get(), nullptr), S_OK);
    ASSERT_EQ(graph->ConnectDirect(Pin(mux.get(), u"AVI Out").get(), Pin(fsink.get(), u"In").get(), nullptr), S_OK);
    auto control = graph.as<IMediaControl>();
    if (failing) {
      dshow::avmedia::FailNextAviMuxPacketForTesting(true);
    } else {
      sink->Hold(true);
    }
    ASSERT_EQ(control->Run(), S_OK);
    if (failing) {
      LONG code = 0;
      EXPECT_EQ(graph.as<IMediaEventEx>()->WaitForCompletion(30'000, &code), S_OK);
      EXPECT_EQ(code, EC_ERRORABORT);
    } else {
      ASSERT_TRUE(sink->WaitUntilHeld(10'000));
    }
    ASSERT_EQ(control->Stop(), S_OK);
    if (!failing) {
      LONG code = 0;
      LONG_PTR p1 = 0, p2 = 0;
      auto events = graph.as<IMediaEvent>();
      while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) EXPECT_NE(code, EC_ERRORABORT);
    }
    const std::vector<std::string> lines = debug.lines();
    const auto said = [](const std::string& l) { return l.find("AVI Mux: a chunk of input 1 could not be written") == 0; };
    EXPECT_EQ(std::any_of(lines.begin(), lines.end(), said), failing);
  }
}

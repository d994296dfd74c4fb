// Transport stream -> TS-to-PS filter -> PS recorder in a graph: the recording is the
// remultiplexer's program stream in parts; the run flag; flushes reach downstream.
#include <gtest/gtest.h>

#include <filesystem>

#include "dshow/graph.h"
#include "dshow/testfilters.h"
#include "psdump/oskapsdump.h"
#include "psdump/psdumpfilter.h"
#include "tsdump/recfiles.h"
#include "support/graph_helpers.h"
#include "support/tsrec_streams.h"
#include "ts2ps/ts2ps_core.h"
#include "ts2ps/ts2psfilter.h"
#include "ts2ps/velmots2ps.h"
#include "vantra/testing.h"

namespace fs = std::filesystem;
namespace vt = vantra::testing;
using dshow::test::CaptureSink;
using dshow::test::PushSource;

using tsrec_test::MakeFilter;
using tsrec_test::Pin;
using tsrec_test::RunToCompletion;

namespace {

// Hands the converter its PCR, video and audio PIDs first and the run flag second, then reads the
// PIDs back and compares the video one. A failed ASSERT leaves only this helper, so the calling
// test carries on after it.
void SetPids(IBaseFilter* f, uint32_t pcr, uint32_t video, uint32_t audio, uint32_t run) {
  auto i = ComPtr<IBaseFilter>(f).as<ITs2Ps>();
  uint32_t pids[3] = {pcr, video, audio};
  ASSERT_EQ(i->SetInfo(ITS2PS_PIDS, pids), S_OK);
  ASSERT_EQ(i->SetInfo(ITS2PS_RUN, &run), S_OK);
  uint32_t back[3] = {};
  i->GetInfo(ITS2PS_PIDS, back);
  EXPECT_EQ(back[1], video);
}

// Source -> TS-to-PS converter -> `last` (through its pin `lastPin`), the source playing `ts`.
struct ConverterGraph {
  decltype(tsrec_test::NewGraph()) g = tsrec_test::NewGraph();
  // Must stay declared before `src`: members are initialised in this order and Create writes the
  // pointer here, so a later `nullptr` initialiser would wipe it out.
  PushSource* push = nullptr;
  ComPtr<IBaseFilter> src = PushSource::Create(&push);
  ComPtr<IBaseFilter> conv = MakeFilter(ts2ps::CreateTs2PsFilter);
  // A constructor cannot use ASSERT macros, so the result is kept here and each test asserts it
  // before it touches the graph.
  bool connected = false;

  ConverterGraph(const std::vector<uint8_t>& ts, IBaseFilter* last, const char16_t* lastPin) {
    push->SetData(ts);
    g->AddFilter(src.get(), u"src");
    g->AddFilter(conv.get(), u"Velmo TS2PS Filter");
    g->AddFilter(last, u"last");
    // The second connection is tried only when the first succeeded, and `connected` is true only
    // when both returned S_OK.
    connected = g->Connect(Pin(src.get(), u"Out").get(), Pin(conv.get(), u"In").get()) == S_OK &&
                g->Connect(Pin(conv.get(), u"Out").get(), Pin(last, lastPin).get()) == S_OK;
  }
};

}  // namespace

TEST(PsGraph, RecordsTheRemultiplexedProgrammeInParts) {
  vt::TempDir dir;
  auto src = tsrec_test::TwoProgrammeStream(dir.path(), 8);
  if (src.empty()) GTEST_SKIP() << "ffmpeg missing";
  auto ts = vt::read_file(src);

  auto rec = MakeFilter(psdump::CreatePsDumpFilter);
  ConverterGraph cg(ts, rec.get(), u"Input");
  ASSERT_TRUE(cg.connected);
  // Sizes that ignore the 188-byte packet grid cut transport packets at arbitrary places, so the
  // comparison below holds only if the converter joins the pieces across samples.
  cg.push->SetRandomSizes(1, 100000, 11);
  // The PCR PID equals the video PID because this programme's clock travels in its video packets.
  SetPids(cg.conv.get(), 0x102, 0x102, 0x103, 1);
  std::u16string name = dshow::ToUtf16((dir / "News.mpg").string());
  ASSERT_EQ(rec.as<IFileSinkFilter>()->SetFileName(name.c_str(), nullptr), S_OK);
  auto ips = rec.as<IPsDump>();
  // One variable serves three settings: 1 switches the list on, sets the part size to 1 MB and
  // starts recording. Recording is switched on last, when the name, list and part size are already
  // in place.
  uint32_t v = 1;
  ASSERT_EQ(ips->SetInfo(IPSDUMP_LIST, &v), S_OK);
  ASSERT_EQ(ips->SetInfo(IPSDUMP_SPLIT_MB, &v), S_OK);  // parts of 1 MB
  ASSERT_EQ(ips->SetInfo(IPSDUMP_RECORD, &v), S_OK);
  RunToCompletion(cg.g.get());

  // The parts joined are the remultiplexer's program stream of the whole input.
  ts2ps::CTs2PsCore core;
  // The reference converter sees the same input in a single call, so equality also shows that the
  // cutting into samples leaves no trace in the output. Flush appends to the same vector, which
  // adds whatever Convert still held back.
  core.SetPids(0x102, 0x102, 0x103);
  std::vector<uint8_t> expected;
  core.Convert(ts.data(), ts.size(), expected);
  core.Flush(expected);
  auto listed = vt::read_file(dir / "News.mpgl");
  std::string list(listed.begin(), listed.end());
  // `rfind(..., 0) == 0` is a prefix test: the list must begin with these two CRLF-ended names,
  // and further parts may follow.
  ASSERT_EQ(list.rfind("News.mpg\r\nNews000.mpg\r\n", 0), 0u) << list;
  std::vector<fs::path> parts = {dir / "News.mpg"};
  // Numbering starts at 0 after the unnumbered first file, and the walk ends at the first number
  // that has no file.
  for (int i = 0; fs::exists(recfiles::PartName((dir / "News.mpg").string(), i)); ++i)
    parts.push_back(recfiles::PartName((dir / "News.mpg").string(), i));
  // Byte equality of the joined parts means that a split neither adds a header nor loses or
  // repeats data at the boundary.
  EXPECT_EQ(tsrec_test::Concat(parts), expected);
  uint64_t total = 0;
  ips->GetInfo(IPSDUMP_TOTAL_BYTES, &total);
  EXPECT_EQ(total, expected.size());
  std::string probe;
  // The second part starts in the middle of the recording, so finding both codecs there shows that
  // a part can be read without the one before it.
  vt::run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + vt::shell_quote(parts[1].string()), &probe);
  EXPECT_NE(probe.find("mpeg2video"), std::string::npos) << probe;
  EXPECT_NE(probe.find("ac3"), std::string::npos) << probe;
}

TEST(PsGraph, RunFlagAndFlushesReachDownstream) {
  vt::TempDir dir;
  auto src = tsrec_test::TwoProgrammeStream(dir.path(), 8);
  if (src.empty()) GTEST_SKIP() << "ffmpeg missing";
  auto ts = vt::read_file(src);
  // Each flag value gets a graph of its own, so no converter state carries over from the stopped
  // case to the running one.
  for (uint32_t run : {0u, 1u}) {
    CaptureSink* sink = nullptr;
    auto fsink = CaptureSink::Create(&sink);
    ConverterGraph cg(ts, fsink.get(), u"In");
    ASSERT_TRUE(cg.connected);
    auto& g = cg.g;
    auto& conv = cg.conv;
    SetPids(conv.get(), 0x100, 0x100, 0x101, run);
    RunToCompletion(g.get());
    // One check covers both passes: with the flag at 0 the stream still plays to its end but the
    // sink must stay empty, with 1 it must receive something.
    EXPECT_EQ(sink->SampleCount() > 0, run == 1);
    if (run) {
      for (const auto& s : sink->Samples()) {
        // Each output sample must be marked as a sync point and hold no more than 1 MiB (1024 *
        // 1024 = 1048576 bytes).
        EXPECT_TRUE(s.sync);
        EXPECT_LE(s.bytes.size(), 1'048'576u);
      }
      // A flush passes through to the next filter.
      auto mc = g.as<IMediaControl>();
      ASSERT_TRUE(SUCCEEDED(mc->Pause()));
      // The flush is called directly on the converter's input pin, as the filter before it would
      // do, so a flush seen at the sink can only have passed through the converter.
      ASSERT_EQ(Pin(conv.get(), u"In")->BeginFlush(), S_OK);
      ASSERT_EQ(Pin(conv.get(), u"In")->EndFlush(), S_OK);
      mc->Stop();
      auto calls = sink->Calls();
      bool begin = false, end = false;
      // Only the presence of both calls is checked, not their order or number.
      for (const auto& c : calls) {
        begin |= c.kind == dshow::test::CapturedCall::BeginFlush;
        end |= c.kind == dshow::test::CapturedCall::EndFlush;
      }
      EXPECT_TRUE(begin && end);
    }
  }
}

// Recording starts before the player has found the programme (it sets no PIDs, then the
// real ones once the stream has told it): what came in between is in the recording too, which
// is then the programme stream of the whole input.
TEST(PsGraph, StreamBeforeTheProgrammeIsKnownIsRecordedOnceItIs) {
  vt::TempDir dir;
  auto src = tsrec_test::TwoProgrammeStream(dir.path(), 8);
  if (src.empty()) GTEST_SKIP() << "ffmpeg missing";
  auto ts = vt::read_file(src);
  // The expectation is made with the real PIDs set from the first byte, so a match means that
  // nothing from before the switch was dropped.
  ts2ps::CTs2PsCore core;
  core.SetPids(0x102, 0x102, 0x103);
  std::vector<uint8_t> expected;
  core.Convert(ts.data(), ts.size(), expected);
  core.Flush(expected);

  // The PIDs come before the sample at `at` (0: before the stream; past the end: never).
  const size_t samples = (ts.size() + 18799) / 18800;
  for (size_t at : {size_t{0}, size_t{1}, samples / 2, samples + 1}) {
    SCOPED_TRACE(at);
    CaptureSink* sink = nullptr;
    auto fsink = CaptureSink::Create(&sink);
    ConverterGraph cg(ts, fsink.get(), u"In");
    ASSERT_TRUE(cg.connected);
    cg.push->SetSizes({18800});
    // Running with all PIDs at 0 is the state in which the programme is not yet known.
    SetPids(cg.conv.get(), 0, 0, 0, 1);
    auto control = cg.conv.as<ITs2Ps>();
    // The time callback serves as a hook that knows the index of the sample about to go out; it
    // writes no times and returns false. It captures `at` and `control` by reference, so the run
    // has to finish within this pass of the loop.
    cg.push->SetTimeFunction([&](size_t index, uint64_t, size_t, REFERENCE_TIME*, REFERENCE_TIME*) {
      if (index == at) {
        uint32_t pids[3] = {0x102, 0x102, 0x103};
        control->SetInfo(ITS2PS_PIDS, pids);
      }
      return false;
    });
    // For 0 the PIDs are set before the graph even starts; the callback then repeats the same
    // values at the first sample, which must not disturb the output.
    if (at == 0) {
      uint32_t pids[3] = {0x102, 0x102, 0x103};
      control->SetInfo(ITS2PS_PIDS, pids);
    }
    RunToCompletion(cg.g.get());
    // If the PIDs never arrive, nothing may come out, not even at the end of the stream.
    if (at > samples)
      EXPECT_EQ(sink->ByteCount(), 0u);
    else
      EXPECT_EQ(sink->Bytes(), expected);
  }
}

TEST(PsGraph, AFullDiskStopsTheRecordingWithAnErrorEvent) {
  // /dev/full is a Linux device on which writes fail with "no space left", so the error needs no
  // disk that is really full.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto g = tsrec_test::NewGraph();
  PushSource* push = nullptr;
  auto fsrc = PushSource::Create(&push);
  std::vector<uint8_t> data(300000, 0);
  push->SetData(data);
  auto rec = MakeFilter(psdump::CreatePsDumpFilter);
  g->AddFilter(fsrc.get(), u"src");
  g->AddFilter(rec.get(), u"rec");
  ASSERT_EQ(g->Connect(Pin(fsrc.get(), u"Out").get(), Pin(rec.get(), u"Input").get()), S_OK);
  std::u16string name = u"/dev/full";
  ASSERT_EQ(rec.as<IFileSinkFilter>()->SetFileName(name.c_str(), nullptr), S_OK);
  uint32_t on = 1;
  ASSERT_EQ(rec.as<IPsDump>()->SetInfo(IPSDUMP_RECORD, &on), S_OK);
  auto mc = g.as<IMediaControl>();
  // SUCCEEDED rather than S_OK, because Run may answer S_FALSE while filters are still changing
  // state.
  ASSERT_TRUE(SUCCEEDED(mc->Run()));
  LONG code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  auto ev = g.as<IMediaEventEx>();
  // Waits up to 10 seconds for the first event, which must already be the abort; a completion
  // event ahead of it would fail the test.
  ASSERT_EQ(ev->GetEvent(&code, &p1, &p2, 10000), S_OK);
  EXPECT_EQ(code, EC_ERRORABORT);
  // EC_ERRORABORT carries the failing HRESULT in its first parameter, here the Win32 disk-full
  // error wrapped as an HRESULT.
  EXPECT_EQ(static_cast<HRESULT>(p1), HRESULT_FROM_WIN32(ERROR_DISK_FULL));
  // Parameters of an event taken with GetEvent may own resources, so they are given back once they
  // have been read.
  ev->FreeEventParams(code, p1, p2);
  mc->Stop();
}

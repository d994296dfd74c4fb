// The stream analyzer in a graph: bytes pass unchanged and are counted in whole MiB, the
// count starts again after a stop, and each pin takes only the other side's type once
// that side is connected.
#include <gtest/gtest.h>

#include "analyzer/oskastreamanalyzer.h"
#include "dshow/graph.h"
#include "dshow/guids.h"
#include "dshow/testfilters.h"
#include "support/graph_helpers.h"

using dshow::test::CaptureSink;
using dshow::test::PushSource;

using tsrec_test::Pin;
using tsrec_test::RunToCompletion;

namespace {
ComPtr<IBaseFilter> NewAnalyzer() { return tsrec_test::MakeFilter(CreateStreamAnalyzer); }
}  // namespace

TEST(StreamAnalyzer, CountsWholeMebibytesAndPassesBytesUnchanged) {
  // One byte below 3 MiB and exactly 3 MiB: the pair shows that the count is rounded down, giving
  // 2 and 3.
  for (size_t size : {size_t{3'145'727}, size_t{3'145'728}}) {
    auto g = tsrec_test::NewGraph();
    PushSource* src = nullptr;
    CaptureSink* sink = nullptr;
    auto fsrc = PushSource::Create(&src);
    auto fsink = CaptureSink::Create(&sink);
    auto an = NewAnalyzer();
    std::vector<uint8_t> data(size);
    // i * 13 alone repeats every 256 bytes; the shifted term changes the pattern every 2,048
    // bytes, so blocks that were swapped or lost would show in the comparison.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 13 + (i >> 11));
    src->SetData(data);
    src->SetRandomSizes(1, 100000, 5);
    g->AddFilter(fsrc.get(), u"src");
    g->AddFilter(an.get(), u"an");
    g->AddFilter(fsink.get(), u"sink");
    ASSERT_EQ(g->Connect(Pin(fsrc.get(), u"Out").get(), Pin(an.get(), u"In").get()), S_OK);
    ASSERT_EQ(g->Connect(Pin(an.get(), u"Out").get(), Pin(fsink.get(), u"In").get()), S_OK);
    RunToCompletion(g.get(), false);
    // Starts at a value neither size can give, so a GetInfo that wrote nothing would fail the
    // check.
    DWORD mib = 99;
    auto ia = an.as<IStreamAnalyzer>();
    // Read while the graph has not yet been stopped, since Stop sets the count back to 0.
    ASSERT_EQ(ia->GetInfo(0, &mib), S_OK);
    EXPECT_EQ(mib, size == 3'145'727 ? 2u : 3u);
    // A code other than 0 still answers S_OK, so only the unchanged 7 shows that the result was
    // left alone.
    DWORD untouched = 7;
    EXPECT_EQ(ia->GetInfo(1, &untouched), S_OK);
    EXPECT_EQ(untouched, 7u);
    EXPECT_EQ(ia->SetInfo(0, 5), S_OK);
    EXPECT_EQ(sink->Bytes(), data);
    // Stopping and running again counts from 0.
    ASSERT_EQ(g.as<IMediaControl>()->Stop(), S_OK);
    ia->GetInfo(0, &mib);
    EXPECT_EQ(mib, 0u);
    // The source goes back to its start so the second run carries the same bytes; a count kept
    // from the first run would give about twice the MiB.
    src->Rewind();
    RunToCompletion(g.get(), false);
    ia->GetInfo(0, &mib);
    EXPECT_EQ(mib, size == 3'145'727 ? 2u : 3u);
    g.as<IMediaControl>()->Stop();
  }
}

TEST(StreamAnalyzer, EachSideTakesOnlyTheOtherSidesTypeOnceConnected) {
  auto an = NewAnalyzer();
  CMediaType ts, ps;
  ts.SetType(&MEDIATYPE_Stream);
  ts.SetSubtype(&MEDIASUBTYPE_MPEG2_TRANSPORT);
  ps.SetType(&MEDIATYPE_Stream);
  ps.SetSubtype(&MEDIASUBTYPE_MPEG2_PROGRAM);
  // With neither pin connected there is no type to match, so both stream types are accepted in
  // turn.
  EXPECT_EQ(Pin(an.get(), u"In")->QueryAccept(&ts), S_OK);
  EXPECT_EQ(Pin(an.get(), u"In")->QueryAccept(&ps), S_OK);

  auto g = tsrec_test::NewGraph();
  PushSource* src = nullptr;
  auto fsrc = PushSource::Create(&src);
  src->SetMediaType(ts);
  g->AddFilter(fsrc.get(), u"src");
  g->AddFilter(an.get(), u"an");
  // Only the input is connected, with the transport type; from here the output is held to that
  // type by CheckTransform.
  ASSERT_EQ(g->ConnectDirect(Pin(fsrc.get(), u"Out").get(), Pin(an.get(), u"In").get(), &ts), S_OK);
  // The pin answers a refused type with S_FALSE, not with the error code that CheckTransform
  // returns.
  EXPECT_EQ(Pin(an.get(), u"Out")->QueryAccept(&ps), S_FALSE);
  EXPECT_EQ(Pin(an.get(), u"Out")->QueryAccept(&ts), S_OK);
}

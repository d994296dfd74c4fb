// The BDA-only player: its failures before it has a graph to play (without a capture filter,
// and with a capture filter but no network tuner in the graph, which the engine's tuner object
// places), and time-shift through the stream buffer or, without one, through the ring.
#include <cstring>

#include "com/com.h"
#include "dshow/filters.h"
#include "dshow/sbe/sbe.h"
#include "graph/ks_informer.h"
#include "players/bda_player.h"
#include "ts_player_fixture.h"
#include "win/clock.h"

using namespace tsplayer_test;

namespace {

TEST_F(TsPlayerTest, BdaOnlyPlayerRefusesToRenderWithoutCaptureOrTuner) {
  struct Case {
    const char* name;
    bool capture;
    int32_t result;
  } cases[] = {{"no capture filter", false, kBdaNoCaptureFilter}, {"no network tuner", true, kBdaTunerChainFailed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CPlayer> made(MakePlayer(PlayerClass::BdaOnlyPlayer, {}));
    auto* p = dynamic_cast<CBdaOnlyPlayer*>(made.get());
    ASSERT_TRUE(p);
    SetTsSourceMaker(nullptr);
    ComPtr<IBaseFilter> src;
    if (c.capture) {
      src = Pump(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string());
      p->SetSourceFilter(src.get());
    }
    int32_t on = 1;
    EXPECT_EQ(p->SetInfo(kTsOn, &on), 0) << "kept until there is a graph";
    EXPECT_EQ(p->Render(), c.result);
    EXPECT_FALSE(p->IsRendered());
    EXPECT_FALSE(p->DemuxFilter()) << "nothing of the chain is left";
    EXPECT_FALSE(p->NetworkTunerFilter());
    EXPECT_FALSE(p->TransportInfoFilter());
    EXPECT_FALSE(p->EventThreadRunning());
    EXPECT_EQ(p->Run(), errDecoderRenderingFailed) << "nothing to run";
    EXPECT_EQ(p->Stop(), 0);
  }
}

}  // namespace

namespace {

// A BDA-only player whose "network tuner" is a pump named as the adapter's tuner record, in
// the player's graph, feeding a plain tee that stands in for the capture filter.
struct BdaRig {
  std::unique_ptr<CPlayer> made{MakePlayer(PlayerClass::BdaOnlyPlayer, {})};
  CBdaOnlyPlayer* p = dynamic_cast<CBdaOnlyPlayer*>(made.get());
  ComPtr<IBaseFilter> tuner, capture;
  explicit BdaRig(const std::string& file) {
    if (!p) return;
    ComPtr<IGraphBuilder> graph;
    p->GetGraph(graph.put());
    tuner = Pump(file, true);
    graph->AddFilter(tuner.get(), u"Stand-in Tuner");
    auto record = std::make_unique<graph::AdapterRecord>();
    *record = {};
    record->filterCount = 1;
    record->filters[0].type = graph::kFilterBdaTuner;
    std::strcpy(record->filters[0].friendlyName, "Stand-in Tuner");
    p->SetInfo(0xA0000219, record.get());
    dshow::CreateInfTee(nullptr, IID_IBaseFilter, capture.put_void());
    p->SetSourceFilter(capture.get());
    int32_t on = 1;
    p->SetInfo(kTsOn, &on);
  }
  int32_t Length() {
    int32_t ms = 0;
    p->GetPositionInfo(kPosStreamLength, &ms);
    return ms;
  }
};

// With the stream buffer the sink graph takes the stream; without its source class the ring
// filter takes over for good and the player still renders and fills its buffer.
TEST_F(TsPlayerTest, BdaOnlyPlayerTimeShiftsThroughTheStreamBufferOrElseTheRing) {
  const std::string file = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  for (bool sourceThere : {true, false}) {
    SCOPED_TRACE(sourceThere ? "stream buffer" : "no stream-buffer source");
    if (!sourceThere) com::UnregisterBuiltinClass(CLSID_StreamBufferSource);
    EXPECT_EQ(StreamBufferAvailable(), sourceThere);
    BdaRig rig(file);
    ASSERT_TRUE(rig.p);
    ASSERT_EQ(rig.p->Render(), 0);
    EXPECT_TRUE(rig.p->IsRendered());
    EXPECT_TRUE(rig.p->NetworkTunerFilter());
    EXPECT_TRUE(rig.p->TransportInfoFilter());
    EXPECT_EQ(rig.p->StreamBufferActive(), sourceThere);
    EXPECT_EQ(rig.p->TimeShiftFilterMode(), !sourceThere);
    ASSERT_EQ(rig.p->Run(), 0);
    if (!sourceThere) {
      int32_t length = 0;
      for (int i = 0; i < 500 && length <= 0; ++i) {
        length = rig.Length();
        if (length <= 0) win::clock().sleep_ms(20);
      }
      EXPECT_GT(length, 0) << "the ring keeps the stream";
    }
    EXPECT_EQ(rig.p->Stop(), 0);
    EXPECT_FALSE(rig.p->IsRendered());
  }
  dshow::sbe::RegisterStreamBufferClasses();
}

}  // namespace

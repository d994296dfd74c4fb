// The BDA-only player's failures before it has a graph to play: without a capture filter, and
// with a capture filter but no network tuner in the graph (the engine's tuner object places it).
#include "players/bda_player.h"
#include "ts_player_fixture.h"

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

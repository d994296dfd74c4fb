// The BDA-only player: its failures before it has a graph to play (without a capture filter,
// and with a capture filter but no network tuner in the graph, which the engine's tuner object
// places), and time-shift through the stream buffer or, without one, through the ring.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <set>

#include "bda/bda.h"
#include "com/com.h"
#include "dshow/filters.h"
#include "dshow/offscreen_renderers.h"
#include "dshow/sbe/sbe.h"
#include "dshow/mpeg2demux.h"
#include "mpeg2dec/mpeg2dec.h"
#include "dshow/testfilters.h"
#include "graph/dshow_helper.h"
#include "graph/ks_informer.h"
#include "players/bda_player.h"
#include "ts_player_fixture.h"
#include "win/clock.h"
#if VANTRA_HAVE_DVBV5
#include "dvbv5_reference.h"
#endif
#include "dvbpsi_reference.h"
#include "table_builders.h"

using namespace tsplayer_test;
using dshow::test::CaptureSink;

namespace {

// The MPEG-2 capture (3.3 s) repeated four times by ffmpeg into `dir`: the pump that stands
// for the board sleeps out its lag (about 3 s) each time it starts a file again, which shows
// as a gap in the stream buffer; "" when ffmpeg fails.
std::string RepeatedMpeg2(const std::filesystem::path& dir) {
  const std::string out = (dir / "mpeg2.ts").string();
  const int rc = vt::run("ffmpeg -v error -y -stream_loop 3 -i " +
                         vt::shell_quote(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string()) +
                         " -map 0 -c copy -f mpegts " + vt::shell_quote(out));
  return rc == 0 ? out : std::string();
}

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
// The adapter record naming the network tuner "Stand-in Tuner" (the filter a test placed).
void SetStandInTunerRecord(CPlayer& p) {
  auto record = std::make_unique<graph::AdapterRecord>();
  *record = {};
  record->filterCount = 1;
  record->filters[0].type = graph::kFilterBdaTuner;
  std::strcpy(record->filters[0].friendlyName, "Stand-in Tuner");
  p.SetInfo(0xA0000219, record.get());
}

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
    SetStandInTunerRecord(*p);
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

// The demultiplexer's output pins: name, connected, PIDs mapped.
struct DemuxPin {
  std::string name;
  bool connected;
  size_t pids;
};
std::vector<DemuxPin> DemuxPins(IBaseFilter* demux) {
  std::vector<DemuxPin> out;
  ForEachPin(demux, [&](const std::string& name, PIN_DIRECTION dir, const ComPtr<IPin>& p) {
    if (dir != PINDIR_OUTPUT) return;
    ComPtr<IPin> to;
    out.push_back({name, p->ConnectedTo(to.put()) == S_OK, MappedPids(p).size()});
  });
  return out;
}

// The board's graph as the engine's tuner object leaves it: network provider -> stand-in
// tuner (fed by a pump) -> capture, the tuner named in the adapter record; preview with
// time-shift on.
struct ProviderRig {
  std::unique_ptr<CPlayer> made;
  CBdaPlayer* p = nullptr;
  ComPtr<IBaseFilter> provider, pump, tuner, capture;
  Notify n;
  ProviderRig(PlayerClass kind, const std::string& file, const std::string& folder) : made(MakePlayer(kind, {})) {
    p = dynamic_cast<CBdaPlayer*>(made.get());
    if (!p) return;
    ComPtr<IGraphBuilder> graph;
    p->GetGraph(graph.put());
    pump = Pump(file, true);
    // A stand-in for the board's tuner: the provider on its antenna input, the pump's stream
    // out of "MPEG2 Transport".
    tuner = dshow::test::StreamRelay::Create({u"MPEG2 Transport", true, std::nullopt});
    EXPECT_EQ(bda::CreateNetworkProvider(bda::CLSID_DVBTNetworkProvider, provider.put()), S_OK);
    EXPECT_EQ(graph->AddFilter(provider.get(), u"Network Provider"), S_OK);
    EXPECT_EQ(graph->AddFilter(tuner.get(), u"Stand-in Tuner"), S_OK);
    EXPECT_EQ(graph->AddFilter(pump.get(), u"Pump"), S_OK);
    graph::CDShowHelper h(graph.get());
    EXPECT_TRUE(h.Connect(provider.get(), "Antenna Out", tuner.get(), "Input0", 0));
    EXPECT_TRUE(h.Connect(pump.get(), "", tuner.get(), "In", 0));
    SetStandInTunerRecord(*p);
    dshow::CreateInfTee(nullptr, IID_IBaseFilter, capture.put_void());
    p->SetSourceFilter(capture.get());
    p->SetVideoSettings(kDecoderPlatformMpeg2, 1, 0);
    p->SetTimeShiftFolder(folder);
    int32_t on = 1;
    p->SetInfo(kTsOn, &on);
    p->SetNotifyWindow(n.window());
    p->SetPlayMode(kModePreview);
  }
  std::optional<DemuxPin> Pin(const std::string& name) const {
    for (auto& d : DemuxPins(p->DemuxFilter()))
      if (d.name == name) return d;
    return std::nullopt;
  }
  // The programme's video and audio PIDs are mapped on the offered pins, which carry them to
  // a connected peer, and the player made no pins of its own for them.
  bool PlaysFromOfferedPins() const {
    uint32_t program = 0;
    p->GetInfo(kPropProgramNumber, &program);
    auto v = Pin("Video"), a = Pin("Audio");
    return program != 0 && program != 65535 && v && v->pids == 1 && v->connected && a && a->pids == 1 &&
           a->connected && !Pin("Video Out") && !Pin("Audio Out");
  }
};

// Behind the network provider the BDA-only player makes no video and audio pins of its own:
// the stream buffer, or else the ring filter's picture, is fed from the pins the
// demultiplexer offers, the programme's PIDs mapped on them and the transport-information
// filter on its sections pin.
TEST_F(TsPlayerTest, BdaOnlyPlayerBehindTheProviderPlaysFromTheDemultiplexersOwnPins) {
  vt::TempDir dir;
  const std::string file = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  for (bool sourceThere : {true, false}) {
    SCOPED_TRACE(sourceThere ? "stream buffer" : "no stream-buffer source");
    if (!sourceThere) com::UnregisterBuiltinClass(CLSID_StreamBufferSource);
    ProviderRig rig(PlayerClass::BdaOnlyPlayer, file, (dir / "shift").string());
    ASSERT_TRUE(dynamic_cast<CBdaOnlyPlayer*>(rig.p));
    CBdaPlayer* p = rig.p;
    ASSERT_EQ(p->Render(), 0);
    EXPECT_EQ(p->StreamBufferActive(), sourceThere);
    ASSERT_EQ(p->Run(), 0);
    EXPECT_TRUE(Until(rig.n, [&] { return rig.PlaysFromOfferedPins(); }));
    EXPECT_FALSE(rig.Pin("Video Out")) << "made by the player";
    auto sections = rig.Pin("Sections");
    EXPECT_TRUE(sections && sections->connected) << "the transport-information filter's pin";
    int32_t length = 0;
    EXPECT_TRUE(Until(rig.n, [&] {
      p->GetPositionInfo(kPosStreamLength, &length);
      return length > 0 && VideoOf(*p) && VideoOf(*p)->FramesRendered() > 0;
    })) << "buffered " << length << " ms";
    EXPECT_EQ(p->Stop(), 0);
  }
  dshow::sbe::RegisterStreamBufferClasses();
}

// The stream-buffer player switches time-shift off and on again in the same graph: the
// picture comes from the offered pins on the main graph, then through the stream buffer again.
TEST_F(TsPlayerTest, BdaPlayerBehindTheProviderSwitchesTimeShiftOnTheOfferedPins) {
  vt::TempDir dir;
  ProviderRig rig(PlayerClass::BdaPlayer, vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string(),
                  (dir / "shift").string());
  CBdaPlayer* p = rig.p;
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Render(), 0);
  ASSERT_TRUE(p->StreamBufferActive());
  ASSERT_EQ(p->Run(), 0);
  auto playing = [&] {
    return Until(rig.n, [&] {
      return rig.PlaysFromOfferedPins() && VideoOf(*p) && VideoOf(*p)->FramesRendered() > 0;
    });
  };
  EXPECT_TRUE(playing()) << "time-shift on";
  for (int32_t on : {0, 1}) {
    SCOPED_TRACE(on ? "on again" : "off");
    p->SetInfo(kTsOn, &on);
    EXPECT_EQ(p->StreamBufferActive(), on != 0);
    EXPECT_TRUE(playing());
  }
  EXPECT_EQ(p->Stop(), 0);
}

}  // namespace

namespace {

// The stream-buffer player on a two-programme multiplex ffmpeg makes: with time-shift on the picture comes
// from the source graph, the buffer fills, a pause falls behind live and a seek goes back
// within the buffer; another programme starts the buffer again (0xBADA told); time-shift
// cannot be switched while recording, and off it plays on the main graph alone, on again
// through the two graphs; a new folder starts the buffer again there.
TEST_F(TsPlayerTest, BdaPlayerTimeShiftsThroughTheStreamBufferAndSwitchesGraphs) {
  vt::TempDir dir;
  // Two MPEG-2 programmes (10 and 20) of the same capture: the sink's video input keeps its type.
  const std::string mux = (dir / "two.ts").string();
  const std::string a = vt::shell_quote(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string());
  ASSERT_EQ(vt::run("ffmpeg -v error -y -i " + a + " -i " + a +
                    " -map 0:v:0 -map 0:a:0 -map 1:v:0 -map 1:a:0 -c copy -program program_num=10:st=0:st=1"
                    " -program program_num=20:st=2:st=3 -f mpegts " + vt::shell_quote(mux)),
            0);
  Notify n;
  std::unique_ptr<CPlayer> made(MakePlayer(PlayerClass::BdaPlayer, {}));
  auto* p = dynamic_cast<CBdaPlayer*>(made.get());
  ASSERT_TRUE(p) << "the stream-buffer player has a class of its own";
  EXPECT_FALSE(dynamic_cast<CBdaOnlyPlayer*>(p));
  p->SetErrorSink([this](const char* t) { errors_.push_back(t); });
  p->SetVideoSettings(kDecoderPlatformMpeg2, 1, 0);
  p->SetTimeShiftFolder((dir / "shift").string());
  int32_t on = 1;
  p->SetInfo(kTsOn, &on);
  auto src = Pump(mux, true);
  p->SetSourceFilter(src.get());
  p->SetNotifyWindow(n.window());
  p->SetPlayMode(kModePreview);
  ASSERT_EQ(p->Render(), 0);
  EXPECT_TRUE(p->StreamBufferActive());
  ASSERT_TRUE(p->SourceGraph());
  EXPECT_FALSE(p->TimeShiftFilterMode());
  ASSERT_EQ(p->Run(), 0);
  auto get = [&](uint32_t id) {
    int32_t v = 0;
    p->GetPositionInfo(id, &v);
    return v;
  };
  auto frames = [&] {
    auto* v = VideoOf(*p);
    return v ? v->FramesRendered() : 0;
  };
  ASSERT_TRUE(Until(n, [&] { return get(kPosStreamLength) >= 2000 && frames() > 0; }));
  const int32_t live = get(kPosStreamPosition);
  EXPECT_LE(live, 0);
  EXPECT_GE(live, -3000);

  ASSERT_EQ(p->Pause(), 0);
  EXPECT_TRUE(Until(n, [&] { return get(kPosStreamPosition) <= -1000; })) << "a pause falls behind live";
  ASSERT_EQ(p->Pause(), 0);
  const int32_t length = get(kPosStreamLength);
  int32_t back = -length / 2;
  p->SetPositionInfo(kPosStreamPosition, &back);
  const int32_t sought = get(kPosStreamPosition);
  EXPECT_LT(sought, 0);
  EXPECT_GE(sought, -length - 1000) << "the seek stays within the buffer";

  uint32_t program = 0;
  ASSERT_TRUE(Until(n, [&] {
    p->GetInfo(kPropProgramNumber, &program);
    return program == 10 || program == 20;
  }));
  n.Clear();
  uint32_t other = program == 10 ? 20 : 10;
  p->SetInfo(kPropProgramNumber, &other);
  n.Pump();
  EXPECT_EQ(n.Last(kEvProgramNumber), int64_t(other));
  EXPECT_LT(get(kPosStreamLength), length) << "the buffer starts again with the programme";
  EXPECT_TRUE(Until(n, [&] { return get(kPosStreamLength) >= 2000; }));
  p->SetInfo(kPropProgramNumber, &program);

  int32_t off = 0;
  p->SetPlayMode(kModePreview | kModeRecordFile);
  EXPECT_EQ(p->SetInfo(kTsOn, &off), 0);
  EXPECT_TRUE(p->StreamBufferActive()) << "not while recording";
  p->SetPlayMode(kModePreview);
  on = 1;
  p->SetInfo(kTsOn, &on);
  EXPECT_EQ(p->SetInfo(kTsOn, &off), 0) << ::testing::PrintToString(errors_);
  EXPECT_FALSE(p->StreamBufferActive());
  EXPECT_FALSE(p->SourceGraph());
  ASSERT_TRUE(p->VideoRendererFilter());
  const auto before = frames();
  EXPECT_TRUE(Until(n, [&] { return frames() > before + 5; })) << "the main graph shows the picture";
  EXPECT_EQ(p->SetInfo(kTsOn, &on), 0);
  EXPECT_TRUE(p->StreamBufferActive());
  EXPECT_TRUE(Until(n, [&] { return get(kPosStreamLength) >= 1000 && frames() > 0; }));

  // Another folder while the buffer plays: it starts again there, and the folder left keeps
  // none of its files.
  auto backingFiles = [](const std::filesystem::path& folder) {
    int count = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder / "TempSBE", ec))
      count += e.path().filename().string().rfind("SBE", 0) == 0;
    return count;
  };
  EXPECT_GT(backingFiles(dir / "shift"), 0);
  std::string moved = (dir / "moved").string();
  EXPECT_EQ(p->SetInfo(kTsFolder, moved.data()), 0);
  EXPECT_TRUE(p->StreamBufferActive());
  EXPECT_EQ(backingFiles(dir / "shift"), 0);
  EXPECT_TRUE(Until(n, [&] { return get(kPosStreamLength) >= 1000 && backingFiles(dir / "moved") > 0; }));
  EXPECT_EQ(p->Stop(), 0);
  EXPECT_FALSE(p->IsRendered());
  EXPECT_TRUE(errors_.empty()) << ::testing::PrintToString(errors_);
}

}  // namespace

namespace {

// A programme of another video type while the stream buffer plays (MPEG-2 to H.264 and back):
// the sink's video input is typed when joined, so both graphs are built again for the new
// type; the buffer fills and the picture plays from the source graph each time.
TEST_F(TsPlayerTest, BdaPlayerBuildsTheStreamBufferAgainForANewVideoType) {
  vt::TempDir dir;
  const std::string mux = MuxTwoProgrammes(dir);
  ASSERT_FALSE(mux.empty());
  Notify n;
  CBdaPlayer p;
  p.SetErrorSink([this](const char* t) { errors_.push_back(t); });
  p.SetTimeShiftFolder((dir / "shift").string());
  int32_t on = 1;
  p.SetInfo(kTsOn, &on);
  auto src = Pump(mux, true);
  p.SetSourceFilter(src.get());
  p.SetNotifyWindow(n.window());
  p.SetPlayMode(kModePreview);
  ASSERT_EQ(p.Render(), 0);
  ASSERT_EQ(p.Run(), 0);
  auto length = [&] {
    int32_t v = 0;
    p.GetPositionInfo(kPosStreamLength, &v);
    return v;
  };
  auto frames = [&] {
    auto* v = VideoOf(p);
    return v ? v->FramesRendered() : 0;
  };
  uint32_t program = 0;
  ASSERT_TRUE(Until(n, [&] {
    p.GetInfo(kPropProgramNumber, &program);
    return (program == 10 || program == 20) && length() >= 1000 && frames() > 0;
  }));
  for (uint32_t next : {program == 10 ? 20u : 10u, program}) {
    SCOPED_TRACE(next);
    n.Clear();
    p.SetInfo(kPropProgramNumber, &next);
    EXPECT_TRUE(Until(n, [&] { return n.Count(kEvVideoStreamType) > 0; })) << "the new type is told";
    EXPECT_EQ(n.Last(kEvVideoStreamType), next == 20 ? 3 : 2);
    EXPECT_TRUE(p.StreamBufferActive());
    EXPECT_TRUE(Until(n, [&] { return length() >= 1000 && frames() > 0; }));
  }
  EXPECT_EQ(p.Stop(), 0);
  EXPECT_TRUE(errors_.empty()) << ::testing::PrintToString(errors_);
}

}  // namespace

namespace {

// DVR-MS recording (record kind 3) while the stream buffer plays: the sink's recorder writes
// the file from the switch on to the switch off, and a new stream-buffer source loads it with
// the span recorded; the TS recorder writes nothing.
TEST_F(TsPlayerTest, BdaPlayerRecordsDvrmsThroughTheSink) {
  vt::TempDir dir;
  // A recording that fell into the pump's gap at the end of the short capture got next to no
  // span: the repeated capture keeps the stream going through it.
  const std::string mpeg2 = RepeatedMpeg2(dir.path());
  ASSERT_FALSE(mpeg2.empty());
  Notify n;
  CBdaPlayer p;
  p.SetErrorSink([this](const char* t) { errors_.push_back(t); });
  p.SetTimeShiftFolder((dir / "shift").string());
  int32_t on = 1, dvrms = 3;
  p.SetInfo(kTsOn, &on);
  p.SetInfo(0xA0000210, &dvrms);
  auto src = Pump(mpeg2, true);
  p.SetSourceFilter(src.get());
  p.SetNotifyWindow(n.window());
  p.SetPlayMode(kModePreview);
  ASSERT_EQ(p.Render(), 0);
  ASSERT_TRUE(p.StreamBufferActive());
  ASSERT_EQ(p.Run(), 0);
  auto length = [&] {
    int32_t v = 0;
    p.GetPositionInfo(kPosStreamLength, &v);
    return v;
  };
  ASSERT_TRUE(Until(n, [&] { return length() >= 1000; }));
  const std::string file = (dir / "rec.dvr-ms").string();
  ASSERT_EQ(p.SetRecordFile(kModeRecordFile, file.c_str()), 0);
  p.SetPlayMode(kModePreview | kModeRecordFile);
  ASSERT_EQ(p.Run(), 0);
  const int32_t from = length();
  ASSERT_TRUE(Until(n, [&] { return length() >= from + 2500; }));
  p.SetPlayMode(kModePreview);
  ASSERT_EQ(p.Run(), 0);
  EXPECT_TRUE(p.StreamBufferActive()) << "time-shift goes on";
  int32_t kb = -1;
  p.GetPositionInfo(kPosStreamLengthKbytes, &kb);
  EXPECT_EQ(kb, 0) << "nothing through the TS recorder";
  EXPECT_EQ(p.Stop(), 0);

  ComPtr<IBaseFilter> source;
  ASSERT_EQ(CoCreateInstance(CLSID_StreamBufferSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, source.put_void()), S_OK);
  ASSERT_EQ(source.as<IFileSourceFilter>()->Load(dshow::ToUtf16(file).c_str(), nullptr), S_OK);
  LONGLONG earliest = 0, latest = 0;
  ASSERT_EQ(source.as<IStreamBufferMediaSeeking>()->GetAvailable(&earliest, &latest), S_OK);
  EXPECT_GE(latest - earliest, 20'000'000) << "the span recorded, in 100 ns";
  EXPECT_LE(latest - earliest, 200'000'000);
  EXPECT_TRUE(errors_.empty()) << ::testing::PrintToString(errors_);
}

}  // namespace

namespace {

// Time-shift switched on while live TV plays on one graph (as the viewer's play/pause key
// does), on an H.264 and an MPEG-2 programme: the audio renderer that clocked the main graph
// goes to the source graph, and the sink must still stamp its samples on a running clock, so
// the buffer fills, goes on filling through sound changes (which must leave the graph feeding
// the buffer running), and a pause falls behind live. The MPEG-2 capture lasts 3.3 s: the pump
// that stands for the board sleeps out its lag (about 3 s) each time it starts the file again,
// which would show as a gap in the buffer, so it plays the capture repeated by ffmpeg.
TEST_F(TsPlayerTest, BdaPlayerSwitchedOnWhilePlayingFillsAndPauses) {
  vt::TempDir dir;
  const std::string mpeg2 = RepeatedMpeg2(dir.path());
  ASSERT_FALSE(mpeg2.empty());
  for (const std::string& capture : {vt::testdata("broadcast/dvb-h264-mp2.ts").string(), mpeg2}) {
    SCOPED_TRACE(capture);
    Notify n;
    CBdaPlayer p;
    p.SetTimeShiftFolder((dir / "shift").string());
    auto src = Pump(capture, true);
    p.SetSourceFilter(src.get());
    p.SetNotifyWindow(n.window());
    p.SetPlayMode(kModePreview);
    ASSERT_EQ(p.Render(), 0);
    ASSERT_EQ(p.Run(), 0);
    ASSERT_TRUE(Until(n, [&] { return n.Count(kEvAvPids) > 0; }));
    EXPECT_FALSE(p.StreamBufferActive());
    int32_t on = 1;
    ASSERT_EQ(p.SetInfo(kTsOn, &on), 0);
    ASSERT_TRUE(p.StreamBufferActive());
    auto get = [&](uint32_t id) {
      int32_t v = 0;
      p.GetPositionInfo(id, &v);
      return v;
    };
    ASSERT_TRUE(Until(n, [&] { return get(kPosStreamLength) >= 1500; })) << "the buffer fills";
    // Sound changes (sampling rate, output mode, the decoder joined again: the audio chain is
    // in the source graph now) leave the graph that feeds the buffer running.
    int32_t rate = 44100, mode = 4;
    p.SetInfo(0xA000030E, &rate);
    p.SetInfo(0xA0000302, &mode);
    p.ChangeDecoder(1, 0);
    const int32_t length = get(kPosStreamLength);
    EXPECT_TRUE(Until(n, [&] { return get(kPosStreamLength) >= length + 1500; })) << "the buffer goes on filling";
    ASSERT_EQ(p.Pause(), 0);
    EXPECT_TRUE(Until(n, [&] { return get(kPosStreamPosition) <= -1500; })) << "a pause falls behind live";
    EXPECT_EQ(p.Stop(), 0);
  }
}

}  // namespace

namespace {

// The tune-request calls before there is anything to tune with, and their refusals: a null
// out, no tuning space, a request of the other network, and a DVB-T request while the carrier
// the tuner is on is unknown (it would tune nothing and report success). The last tune is
// kept even when no provider takes it.
TEST_F(TsPlayerTest, BdaPlayerTuneRequestsRefuseWhatCannotTune) {
  CBdaPlayer p;
  bda::TuneRequest r;
  EXPECT_EQ(p.CreateAtscTuneRequest(40, 7, 1, nullptr), E_POINTER);
  EXPECT_EQ(p.CreateDvbTuneRequest(1, 2, 3, nullptr), E_POINTER);
  EXPECT_EQ(p.CreateAtscTuneRequest(40, 7, 1, &r), E_FAIL) << "no tuning space yet";
  EXPECT_EQ(p.ChangeAtscProgram(40, 7, 1), E_FAIL) << "no network provider";
  EXPECT_EQ(p.ChangeDvbtProgram(8468, 4100, 4171), E_FAIL);
  LONG atsc[3], dvb[3];
  p.LastAtscTune(atsc);
  p.LastDvbTune(dvb);
  EXPECT_EQ(std::vector<LONG>(atsc, atsc + 3), (std::vector<LONG>{40, 7, 1}));
  EXPECT_EQ(std::vector<LONG>(dvb, dvb + 3), (std::vector<LONG>{8468, 4100, 4171}));

  struct Case {
    const char* name;
    uint32_t caps;  // bit 19: DVB-T
    HRESULT atsc, dvb;
  } cases[] = {{"ATSC space", 0, S_OK, E_NOINTERFACE}, {"DVB-T space, carrier unknown", 1u << 19, E_NOINTERFACE, E_FAIL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CBdaPlayer q;
    uint32_t caps = c.caps;
    q.SetInfo(kPropSystemInfo, &caps);
    ASSERT_EQ(q.LoadTuningSpace(), S_OK);
    EXPECT_EQ(q.CreateAtscTuneRequest(40, 7, 1, &r), c.atsc);
    EXPECT_EQ(q.CreateDvbTuneRequest(1, 2, 3, &r), c.dvb);
  }
}

// An ATSC request keeps the carrier the tuner is on only for that carrier's physical channel
// (or when it names none): a request for another physical channel carries no frequency, and
// the provider finds that channel's own (the old carrier would tune the old channel).
TEST_F(TsPlayerTest, BdaPlayerAtscRequestTakesTheTunedCarrierOnlyForItsChannel) {
  CBdaPlayer p;
  ASSERT_EQ(p.LoadTuningSpace(), S_OK);
  ASSERT_EQ(p.LoadNetworkProvider(), S_OK);
  auto tuner = ComPtr<IBaseFilter>(p.NetworkProvider()).as<ITuner>();
  ASSERT_TRUE(tuner);
  bda::TuneRequest tuned;
  tuned.locator = std::make_shared<bda::Locator>();
  tuned.locator->physicalChannel = 30;
  EXPECT_EQ(tuner->put_TuneRequest(tuned), VFW_E_NOT_CONNECTED);
  const LONG channel30 = bda::AtscChannelFrequency(bda::TunerInputType::Antenna, 30);
  const struct {
    LONG physical, khz;
  } cases[] = {{30, channel30}, {-1, channel30}, {40, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.physical);
    bda::TuneRequest r;
    ASSERT_EQ(p.CreateAtscTuneRequest(c.physical, 7, 1, &r), S_OK);
    ASSERT_TRUE(r.locator);
    EXPECT_EQ(r.locator->physicalChannel, c.physical);
    EXPECT_EQ(r.locator->carrierFrequency, c.khz);
  }
  EXPECT_EQ(p.ChangeAtscProgram(40, 7, 1), VFW_E_NOT_CONNECTED);
  bda::TuneRequest sent;
  ASSERT_EQ(tuner->get_TuneRequest(&sent), S_OK);
  EXPECT_EQ(sent.locator->carrierFrequency, bda::AtscChannelFrequency(bda::TunerInputType::Antenna, 40));
}

// With time-shift on the stream-buffer player places a network provider of its own before
// the chain; its request names the physical channel last told (0xA0000F05), and
// ChangeAtscProgram's major and minor reach it; the provider goes with the player's graph.
TEST_F(TsPlayerTest, BdaPlayerTunesThroughItsOwnNetworkProvider) {
  vt::TempDir dir;
  CBdaPlayer p;
  p.SetTimeShiftFolder((dir / "shift").string());
  int32_t on = 1, physical = 40;
  p.SetInfo(kTsOn, &on);
  p.SetInfo(kTsRestart, &physical);
  auto src = Pump(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string(), true);
  p.SetSourceFilter(src.get());
  p.SetPlayMode(kModePreview);
  ASSERT_EQ(p.Render(), 0);
  ASSERT_TRUE(p.NetworkProvider());
  ComPtr<IGraphBuilder> graph;
  p.GetGraph(graph.put());
  IBaseFilter* named = nullptr;
  ASSERT_EQ(graph->FindFilterByName(u"Network Provider", &named), S_OK);
  EXPECT_EQ(named, p.NetworkProvider());
  named->Release();
  auto tuner = ComPtr<IBaseFilter>(p.NetworkProvider()).as<ITuner>();
  ASSERT_TRUE(tuner);
  bda::TuneRequest r;
  ASSERT_EQ(tuner->get_TuneRequest(&r), S_OK);
  EXPECT_EQ(r.kind, bda::NetworkKind::Atsc);
  ASSERT_TRUE(r.locator);
  EXPECT_EQ(r.locator->physicalChannel, 40);
  // No tuner filter to reach: the request is kept by the provider and reported unconnected.
  EXPECT_EQ(p.ChangeAtscProgram(40, 7, 2), VFW_E_NOT_CONNECTED);
  ASSERT_EQ(tuner->get_TuneRequest(&r), S_OK);
  EXPECT_EQ(r.majorChannel, 7);
  EXPECT_EQ(r.minorChannel, 2);
  EXPECT_EQ(r.locator->physicalChannel, 40);
  EXPECT_EQ(p.Stop(), 0);
  EXPECT_FALSE(p.NetworkProvider());
}

// An ATSC multiplex made of a DVB one: its SDT left out, and a terrestrial virtual channel
// table built here (the two programmes as 41-1 and 41-2 on the stream's transport stream) on
// the PSIP PID after every 100 packets. Each copy has the next version number: the player's
// section reader forgets a table that came before the PAT and does not take the same version
// again.
std::vector<uint8_t> AtscMultiplex(const std::vector<uint8_t>& capture, uint16_t tsid, uint16_t first, uint16_t second) {
  namespace pt = vantra::psi::testing;
  pt::VctChannelSpec hd{u"KVTR-HD", 41, 1}, sd{u"KVTR-SD", 41, 2};
  hd.tsid = sd.tsid = tsid;
  hd.program = first;
  sd.program = second;
  sd.source_id = 2;
  std::vector<pt::Bytes> tables;
  for (size_t i = 0; i < capture.size() / 188 / 100 + 1; ++i)
    tables.push_back(pt::Vct(0xC8, tsid, uint8_t(i & 31), 0, 0, {hd, sd}));
  // One packet per copy, the continuity counter counting on.
  const std::vector<uint8_t> copies = pt::Packetize(0x1FFB, tables);
  std::vector<uint8_t> out;
  size_t next = 0;
  for (size_t at = 0, n = 0; at + 188 <= capture.size(); at += 188, ++n) {
    const uint16_t pid = uint16_t(((capture[at + 1] & 0x1F) << 8) | capture[at + 2]);
    if (pid != 0x11) out.insert(out.end(), capture.begin() + long(at), capture.begin() + long(at + 188));
    if (n % 100 == 0 && next + 188 <= copies.size()) {
      out.insert(out.end(), copies.begin() + long(next), copies.begin() + long(next + 188));
      next += 188;
    }
  }
  return out;
}

// An ATSC programme change on the stream-buffer player, on the two captures ffmpeg multiplexes
// with a channel table added: the request for each channel of the stream's table carries its
// major and minor channel as libdvbpsi's ATSC decoder reads the table, and the physical
// channel last told; the player's own provider finds the channel's centre frequency (8-VSB,
// off the antenna) and keeps the request it sent.
TEST_F(TsPlayerTest, BdaPlayerTunesTheAtscChannelsOfTheStreamsTable) {
  vt::TempDir dir;
  const std::string two = MuxTwoProgrammes(dir);
  ASSERT_FALSE(two.empty());
  const std::vector<uint8_t> capture = vt::read_file(two);
  const auto original = vantra::psi::testing::DecodeWithLibdvbpsi(capture);
  ASSERT_EQ(original.pat.size(), 2u);
  const std::vector<uint8_t> atsc =
      AtscMultiplex(capture, original.pat_tsid, original.pat[0].first, original.pat[1].first);
  const auto ref = vantra::psi::testing::DecodeWithLibdvbpsi(atsc);
  // libdvbpsi lists the channels of every version: the first two are those of the first table.
  ASSERT_GE(ref.vct.size(), 2u) << "libdvbpsi reads the channel table";
  const std::string file = (dir / "atsc.ts").string();
  vt::write_file(file, atsc);

  Notify n;
  CBdaPlayer p;
  p.SetErrorSink([this](const char* t) { errors_.push_back(t); });
  p.SetTimeShiftFolder((dir / "shift").string());
  int32_t on = 1, physical = 40;
  p.SetInfo(kTsOn, &on);
  p.SetInfo(kTsRestart, &physical);
  auto src = Pump(file, true);
  p.SetSourceFilter(src.get());
  p.SetNotifyWindow(n.window());
  p.SetPlayMode(kModePreview);
  ASSERT_EQ(p.Render(), 0);
  ASSERT_EQ(p.Run(), 0);
  auto block = std::make_unique<vantra::psi::VirtualChannelBlock>();
  uint32_t playing = 0;
  ASSERT_TRUE(Until(n, [&] {
    *block = {};
    p.GetInfo(kPropVirtualChannelInfo, block.get());
    p.GetInfo(kPropProgramNumber, &playing);
    return block->count >= 2 && playing != 0 && playing != 65535;
  })) << "the player reads the channel table and plays a programme";
  auto tuner = ComPtr<IBaseFilter>(p.NetworkProvider()).as<ITuner>();
  ASSERT_TRUE(tuner);
  // The other channel first: a change to the programme playing sends nothing.
  const size_t other = ref.vct[0].program == playing ? 1 : 0;
  for (size_t i : {other, 1 - other}) {
    const auto& want = ref.vct[i];
    SCOPED_TRACE(std::to_string(want.major) + "-" + std::to_string(want.minor));
    uint32_t program = want.program;
    p.SetInfo(kPropProgramNumber, &program);
    bda::TuneRequest r;
    ASSERT_EQ(tuner->get_TuneRequest(&r), S_OK);
    EXPECT_EQ(r.kind, bda::NetworkKind::Atsc);
    EXPECT_EQ(r.majorChannel, want.major);
    EXPECT_EQ(r.minorChannel, want.minor);
    ASSERT_TRUE(r.locator);
    EXPECT_EQ(r.locator->physicalChannel, 40);
    EXPECT_EQ(r.locator->carrierFrequency, bda::AtscChannelFrequency(bda::TunerInputType::Antenna, 40));
    EXPECT_EQ(r.locator->modulation, bda::BDA_MOD_8VSB);
  }
  EXPECT_EQ(p.Stop(), 0);
}

#if VANTRA_HAVE_DVBV5
// A programme change on the BDA-only DVB-T player goes through the provider the engine's tuner
// object placed: the request carries the stream's original network id and transport stream
// id as libdvbv5 reads them from the SDT, the new programme as service id, and the carrier the
// tuner is on (frequency and bandwidth), so it selects the service without tuning elsewhere.
TEST_F(TsPlayerTest, BdaOnlyPlayerChangesDvbtProgrammeByTuneRequest) {
  const std::string file = vt::testdata("broadcast/dvb-mpeg2-two-programmes.ts").string();
  const auto [onid, tsid] = Dvbv5StreamIds(file);
  ASSERT_GE(onid, 0) << "the capture has an SDT";
  BdaRig rig(file);
  ASSERT_TRUE(rig.p);
  int32_t off = 0;
  rig.p->SetInfo(kTsOn, &off);
  uint32_t caps = 1u << 19;
  rig.p->SetInfo(kPropSystemInfo, &caps);
  // The engine's tuner object: its provider, and the carrier it tuned (the tuner filter here is
  // a stand-in the provider cannot reach, so the request is kept but reported unconnected).
  ComPtr<IGraphBuilder> graph;
  rig.p->GetGraph(graph.put());
  ComPtr<IBaseFilter> provider;
  ASSERT_EQ(bda::CreateNetworkProvider(bda::CLSID_DVBTNetworkProvider, provider.put()), S_OK);
  ASSERT_EQ(graph->AddFilter(provider.get(), u"Network Provider"), S_OK);
  auto tuner = provider.as<ITuner>();
  bda::TuneRequest tuned;
  tuned.kind = bda::NetworkKind::DvbT;
  tuned.locator = std::make_shared<bda::Locator>();
  tuned.locator->carrierFrequency = 506000;
  tuned.locator->bandwidth = 8;
  tuner->put_TuneRequest(tuned);

  Notify n;
  rig.p->SetNotifyWindow(n.window());
  rig.p->SetPlayMode(kModePreview);
  ASSERT_EQ(rig.p->Render(), 0);
  EXPECT_EQ(rig.p->NetworkProvider(), provider.get()) << "the tuner object's provider is used";
  ASSERT_EQ(rig.p->Run(), 0);
  auto block = std::make_unique<vantra::psi::VirtualChannelBlock>();
  uint32_t program = 0;
  ASSERT_TRUE(Until(n, [&] {
    rig.p->GetInfo(kPropProgramNumber, &program);
    *block = {};
    rig.p->GetInfo(kPropVirtualChannelInfo, block.get());
    return program != 0 && program != 65535 && block->count >= 2;
  }));
  uint32_t other = 0;
  for (uint32_t i = 0; i < std::min<uint32_t>(block->count, 100); ++i)
    if (block->entries[i].program_number != program) other = block->entries[i].program_number;
  ASSERT_NE(other, 0u);
  rig.p->SetInfo(kPropProgramNumber, &other);
  bda::TuneRequest r;
  ASSERT_EQ(tuner->get_TuneRequest(&r), S_OK);
  EXPECT_EQ(r.networkId, onid);
  EXPECT_EQ(r.streamId, tsid);
  EXPECT_EQ(r.serviceId, LONG(other));
  ASSERT_TRUE(r.locator);
  EXPECT_EQ(r.locator->carrierFrequency, 506000);
  EXPECT_EQ(r.locator->bandwidth, 8);
  uint32_t now = 0;
  rig.p->GetInfo(kPropProgramNumber, &now);
  EXPECT_EQ(now, other);
  EXPECT_EQ(rig.p->Stop(), 0);
  EXPECT_EQ(rig.p->NetworkProvider(), nullptr);
  IBaseFilter* still = nullptr;
  EXPECT_EQ(graph->FindFilterByName(u"Network Provider", &still), S_OK) << "the tuner object keeps its provider";
  if (still) still->Release();
}
#endif

}  // namespace

namespace {

// A radio programme (sound only) while the stream buffer plays: its sound goes from the live
// demultiplexer to a decoder and renderer on the main graph, around the buffer, and the
// audio-only flag is set; back on a programme with video, both stream-buffer graphs are built
// again, the buffer fills and the picture plays from the source graph.
TEST_F(TsPlayerTest, BdaPlayerMovesRadioSoundAroundTheStreamBufferAndBack) {
  vt::TempDir dir;
  const std::string mux = (dir / "radio.ts").string();
  const std::string a = vt::shell_quote(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string());
  ASSERT_EQ(vt::run("ffmpeg -v error -y -stream_loop 3 -i " + a + " -stream_loop 3 -i " + a +
                    " -map 0:v:0 -map 0:a:0 -map 1:a:0 -c copy -program program_num=10:st=0:st=1"
                    " -program program_num=20:st=2 -f mpegts " + vt::shell_quote(mux)),
            0);
  Notify n;
  CBdaPlayer p;
  p.SetErrorSink([this](const char* t) { errors_.push_back(t); });
  p.SetTimeShiftFolder((dir / "shift").string());
  int32_t on = 1;
  p.SetInfo(kTsOn, &on);
  auto src = Pump(mux, true);
  p.SetSourceFilter(src.get());
  p.SetNotifyWindow(n.window());
  p.SetPlayMode(kModePreview);
  ASSERT_EQ(p.Render(), 0);
  ASSERT_EQ(p.Run(), 0);
  auto length = [&] {
    int32_t v = 0;
    p.GetPositionInfo(kPosStreamLength, &v);
    return v;
  };
  auto frames = [&] {
    auto* v = VideoOf(p);
    return v ? v->FramesRendered() : 0;
  };
  auto audioOnly = [&] {
    uint32_t v = 2;
    p.GetInfo(kPropAudioOnly, &v);
    return v;
  };
  auto program = [&] {
    uint32_t v = 0;
    p.GetInfo(kPropProgramNumber, &v);
    return v;
  };
  ASSERT_TRUE(Until(n, [&] { return program() == 10 || program() == 20; }));
  uint32_t tv = 10, radio = 20;
  p.SetInfo(kPropProgramNumber, &tv);
  ASSERT_TRUE(Until(n, [&] { return p.StreamBufferActive() && length() >= 1000 && frames() > 0; }));
  EXPECT_EQ(audioOnly(), 0u);

  p.SetInfo(kPropProgramNumber, &radio);
  ASSERT_TRUE(Until(n, [&] { return audioOnly() == 1; })) << "the radio programme has no video";
  EXPECT_TRUE(p.RadioAroundStreamBuffer());
  EXPECT_FALSE(p.StreamBufferActive());
  EXPECT_FALSE(p.SourceGraph());
  auto* sound = dynamic_cast<dshow::NullAudio*>(p.AudioRendererFilter());
  ASSERT_TRUE(sound) << "a renderer on the main graph";
  ComPtr<IGraphBuilder> main;
  p.GetGraph(main.put());
  FILTER_INFO info{};
  ASSERT_EQ(p.AudioRendererFilter()->QueryFilterInfo(&info), S_OK);
  EXPECT_EQ(info.pGraph, main.get());
  if (info.pGraph) info.pGraph->Release();
  const uint64_t written = sound->FramesWritten();
  EXPECT_TRUE(Until(n, [&] { return sound->FramesWritten() > written + 4800; })) << "the radio programme sounds";

  p.SetInfo(kPropProgramNumber, &tv);
  ASSERT_TRUE(Until(n, [&] { return audioOnly() == 0 && p.StreamBufferActive(); }));
  EXPECT_FALSE(p.RadioAroundStreamBuffer());
  ASSERT_TRUE(p.SourceGraph());
  EXPECT_TRUE(Until(n, [&] { return length() >= 1000 && frames() > 0; })) << "the buffer and the picture again";
  EXPECT_EQ(p.Stop(), 0);
  EXPECT_TRUE(errors_.empty()) << ::testing::PrintToString(errors_);
}

}  // namespace

namespace {

// `ffmpeg -map 0:#0xPID -c copy -f data` of a capture: the elementary stream of one PID
// (empty when ffmpeg fails).
std::vector<uint8_t> FfmpegElementary(const vt::TempDir& dir, const std::string& file, uint32_t pid) {
  const std::string out = (dir / ("es" + std::to_string(pid))).string();
  char map[32];
  std::snprintf(map, sizeof map, "0:#0x%x", pid);
  if (vt::run("ffmpeg -v error -y -i " + vt::shell_quote(file) + " -map " + map + " -c copy -f data " +
              vt::shell_quote(out)) != 0)
    return {};
  return vt::read_file(out);
}

// The stream buffer as the BDA players join it, on a pair of graphs of its own: the capture at
// its own pace into the demultiplexer, its video (through the video analyzer when `analyze`)
// and sound into the sink, the main graph running, and the source in the second graph
// following the sink (the caller joins its pins and runs it). "" when built, else what failed.
struct BufferPair {
  ComPtr<IGraphBuilder> main, second;
  ComPtr<IBaseFilter> pump, sink, source;
  static ComPtr<IBaseFilter> Make(const CLSID& clsid) {
    ComPtr<IBaseFilter> f;
    CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, f.put_void());
    return f;
  }
  std::string Build(const std::string& file, uint32_t video, uint32_t audio, bool analyze) {
    if (!graph::CDShowHelper::CreateFilterGraph(main.put()) || !graph::CDShowHelper::CreateFilterGraph(second.put()))
      return "no graphs";
    pump = Pump(file);
    auto demux = Make(CLSID_MPEG2Demultiplexer), analyzer = Make(CLSID_VideoAnalyzer);
    sink = Make(CLSID_StreamBufferSink);
    if (!pump || !demux || !analyzer || !sink) return "a filter is missing";
    main->AddFilter(pump.get(), u"Pump");
    main->AddFilter(demux.get(), u"Demux");
    if (analyze) main->AddFilter(analyzer.get(), u"MPEG-2 Video Stream Analyzer");
    main->AddFilter(sink.get(), u"StreamBufferSink");
    graph::CDShowHelper h(main.get());
    if (!h.Connect(pump.get(), "", demux.get(), "MPEG-2 Stream", 0)) return "pump and demultiplexer not joined";
    if (CTsMultiviewer::CreateVideoOutpin(demux.get(), uint16_t(video)) != 1 ||
        CTsMultiviewer::CreateAudioOutpin(demux.get(), uint16_t(audio)) != 1)
      return "no output pins";
    const bool picture = analyze ? h.Connect(demux.get(), "Video Out", analyzer.get(), "in", 0) &&
                                       h.Connect(analyzer.get(), "out", sink.get(), "DVR In - 1", 0)
                                 : h.Connect(demux.get(), "Video Out", sink.get(), "DVR In - 1", 0);
    if (!picture || !h.Connect(demux.get(), "Audio Out", sink.get(), "DVR In - 2", 0)) return "sink not joined";
    if (sink.as<IStreamBufferInitialize>()->SetHKEY(CStreamBufferTimeShift::SettingsKey().Handle()) != S_OK ||
        sink.as<IStreamBufferSink>()->LockProfile(u"TimeShift.dat") != S_OK)
      return "profile not locked";
    if (main.as<IMediaControl>()->Run() != S_OK) return "the main graph does not run";
    source = Make(CLSID_StreamBufferSource);
    if (!source) return "no source";
    second->AddFilter(source.get(), u"StreamBufferSource");
    return source.as<IStreamBufferSource>()->SetStreamSink(sink.get()) == S_OK ? "" : "the source takes no sink";
  }
};

// The capture's elementary streams through the stream buffer as the BDA players join it: the
// demultiplexer's video (through the video analyzer) and audio into the sink, the source in a
// second graph; what the source delivers on "DVR Out - 2" and "DVR Out - 1" equals
// `ffmpeg -map 0:#0xPID -c copy -f data` of the capture, byte for byte.
TEST_F(TsPlayerTest, StreamBufferCarriesTheCapturesElementaryStreamsAsFfmpegReadsThem) {
  vt::TempDir dir;
  const std::string file = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  const auto probed = ProbePrograms(file);
  ASSERT_FALSE(probed.empty());
  const uint32_t video = probed[0].video, audio = probed[0].audio;
  ASSERT_TRUE(video && audio);
  const std::vector<uint8_t> wantVideo = FfmpegElementary(dir, file, video), wantAudio = FfmpegElementary(dir, file, audio);
  ASSERT_FALSE(wantVideo.empty());
  ASSERT_FALSE(wantAudio.empty());

  CStreamBufferTimeShift::SetDirectory((dir / "shift").string());
  CStreamBufferTimeShift::SetDuration(60);
  BufferPair buffer;
  ASSERT_EQ(buffer.Build(file, video, audio, true), "");
  auto &main = buffer.main, &second = buffer.second;
  auto &source = buffer.source;
  // The source follows the sink from the buffer's start while the capture plays in.
  CaptureSink *pictureSelf = nullptr, *soundSelf = nullptr;
  auto picture = CaptureSink::Create(&pictureSelf), sound = CaptureSink::Create(&soundSelf);
  pictureSelf->KeepBytes(true);
  soundSelf->KeepBytes(true);
  second->AddFilter(picture.get(), u"picture");
  second->AddFilter(sound.get(), u"sound");
  graph::CDShowHelper s(second.get());
  ASSERT_TRUE(s.Connect(source.get(), "DVR Out - 2", picture.get(), "", 0));
  ASSERT_TRUE(s.Connect(source.get(), "DVR Out - 1", sound.get(), "", 0));
  ASSERT_EQ(second.as<IMediaControl>()->Run(), S_OK);
  // ffmpeg's copy of the video begins at the first sequence header; the capture begins in the
  // middle of a group of pictures, and the buffer keeps what came before that header too.
  auto fromSequenceHeader = [](const std::vector<uint8_t>& es) {
    static const uint8_t kHeader[] = {0x00, 0x00, 0x01, 0xB3};
    auto at = std::search(es.begin(), es.end(), std::begin(kHeader), std::end(kHeader));
    return std::vector<uint8_t>(at, es.end());
  };
  auto done = [&] {
    return fromSequenceHeader(pictureSelf->Bytes()).size() >= wantVideo.size() && soundSelf->ByteCount() >= wantAudio.size();
  };
  for (int i = 0; i < 1500 && !done(); ++i) win::clock().sleep_ms(20);
  // Nothing more comes after the capture's end.
  win::clock().sleep_ms(500);
  second.as<IMediaControl>()->Stop();
  main.as<IMediaControl>()->Stop();
  const std::vector<uint8_t> gotVideo = fromSequenceHeader(pictureSelf->Bytes()), gotAudio = soundSelf->Bytes();
  EXPECT_EQ(gotVideo.size(), wantVideo.size());
  EXPECT_TRUE(gotVideo == wantVideo) << "the video elementary stream";
  EXPECT_EQ(gotAudio.size(), wantAudio.size());
  EXPECT_TRUE(gotAudio == wantAudio) << "the audio elementary stream";
}

}  // namespace

namespace {

// ffprobe's packets of one stream of a capture (by PID): presentation time (s) and size, in
// stream order.
std::vector<std::pair<double, size_t>> ProbePackets(const std::string& file, uint32_t pid) {
  std::string out;
  char select[32];
  std::snprintf(select, sizeof select, "i:0x%x", pid);
  vt::run("ffprobe -v quiet -select_streams " + std::string(select) +
              " -show_entries packet=pts_time,size -of csv=p=0 " + vt::shell_quote(file),
          &out);
  std::vector<std::pair<double, size_t>> packets;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const auto comma = line.find(',');
    if (comma == std::string::npos || line.compare(0, 3, "N/A") == 0) continue;
    packets.emplace_back(std::stod(line.substr(0, comma)), size_t(std::stoul(line.substr(comma + 1))));
  }
  return packets;
}

// Positions in the stream buffer against ffprobe's packet times of the 10 s H.264 capture,
// played in at its own pace: the available range reaches as far as the packets played in,
// every sound sample the source delivers sits at the time ffprobe gives the packet its bytes
// belong to, and a seek to 6 s in delivers the sound of 6 s in, each within 1 s.
// The sink stamps a sample with its arrival on the graph's clock, so a play-in that a loaded
// machine holds up arrives late by as much, and its samples carry that lateness. The checks
// that compare arrival with the capture's times allow, on the side lateness moves them to
// only, the most the pump's reading fell behind the clock (its bytes read against its byte
// rate, sampled while it reads; about 0 on an idle machine); faults of the stamps themselves
// (units, origin, the wrong record's time) still show in full.
TEST_F(TsPlayerTest, StreamBufferPositionsFollowTheCapturesPacketTimes) {
  vt::TempDir dir;
  const std::string file = vt::testdata("broadcast/dvb-h264-mp2.ts").string();
  const auto probed = ProbePrograms(file);
  ASSERT_FALSE(probed.empty());
  const uint32_t video = probed[0].video, audio = probed[0].audio;
  ASSERT_TRUE(video && audio);
  const std::vector<uint8_t> es = FfmpegElementary(dir, file, audio);
  ASSERT_FALSE(es.empty());
  const auto sound = ProbePackets(file, audio), picture = ProbePackets(file, video);
  ASSERT_FALSE(sound.empty());
  ASSERT_FALSE(picture.empty());
  // The time of the packet holding byte `offset` of the sound's elementary stream.
  auto timeAt = [&](size_t offset) {
    size_t end = 0;
    for (const auto& [t, size] : sound)
      if ((end += size) > offset) return t;
    return sound.back().first;
  };
  double first = 1e9, last = -1e9;
  for (const auto* list : {&sound, &picture})
    for (const auto& pkt : *list) first = std::min(first, pkt.first), last = std::max(last, pkt.first);

  CStreamBufferTimeShift::SetDirectory((dir / "shift").string());
  CStreamBufferTimeShift::SetDuration(60);
  BufferPair buffer;
  ASSERT_EQ(buffer.Build(file, video, audio, false), "");
  const int64_t playInFrom = win::clock().now();  // the main graph runs
  auto &main = buffer.main, &second = buffer.second;
  auto &source = buffer.source;
  CaptureSink* heard = nullptr;
  auto ear = CaptureSink::Create(&heard);
  second->AddFilter(ear.get(), u"sound");
  ASSERT_TRUE(graph::CDShowHelper(second.get()).Connect(source.get(), "DVR Out - 1", ear.get(), "", 0));
  ASSERT_EQ(second.as<IMediaControl>()->Run(), S_OK);
  auto seeking = source.as<IStreamBufferMediaSeeking>();
  ASSERT_TRUE(seeking);
  // Half-way the range reaches as far as the sound heard (the source follows the sink closely).
  LONGLONG earliest = 0, latest = 0;
  bool ranged = false;
  double halfRange = 0, halfHeard = 0, lateness = 0;
  auto pump = buffer.pump.as<IPump>();
  ASSERT_TRUE(pump);
  for (int i = 0; i < 1500 && heard->ByteCount() < es.size(); ++i) {
    win::clock().sleep_ms(20);
    int32_t ended = 0;
    uint32_t byteRate = 0;
    uint64_t read = 0;
    pump->GetInfo(pump::kGetEndReached, &ended);
    pump->GetInfo(pump::kGetByteRate, &byteRate);
    pump->GetInfo(pump::kGetPosition, &read);
    if (!ended && byteRate)
      lateness = std::max(lateness, double(win::clock().now() - playInFrom) / 1e7 - double(read) / byteRate);
    const uint64_t bytes = heard->ByteCount();
    if (!ranged && bytes >= es.size() / 2) {
      ranged = true;
      ASSERT_EQ(seeking->GetAvailable(&earliest, &latest), S_OK);
      halfRange = double(latest - earliest) / 1e7;
      halfHeard = timeAt(size_t(bytes)) - first;
    }
  }
  ASSERT_TRUE(ranged);
  ASSERT_GE(heard->ByteCount(), es.size()) << "the whole sound passed";
  // A bound of 1 s, widened by that lateness on the side that lateness moves the value to.
  auto expectWithin = [lateness](double got, double want, double lateSide, const std::string& what) {
    const double low = want - 1.0 - (lateSide < 0 ? lateness : 0), high = want + 1.0 + (lateSide > 0 ? lateness : 0);
    EXPECT_TRUE(got >= low && got <= high) << what << ": " << got << " s, expected " << want << " s (" << low << " to "
                                           << high << "; the play-in was " << lateness << " s late)";
  };
  // Half-way the range reached as far as the sound heard then (the arrivals of a late play-in
  // span more time than the capture they brought).
  expectWithin(halfRange, halfHeard, +1, "the available range half-way");
  ASSERT_EQ(seeking->GetAvailable(&earliest, &latest), S_OK);
  EXPECT_GE(double(latest - earliest) / 1e7, last - first - 1.0) << "the whole capture is in the range";

  // Each sample's stream-buffer time (its time stamp counts from the range's start) against
  // its packet's time; the bytes are found in the elementary stream in order.
  // The last sound packet is not one: the demultiplexer hands it on only when the stream ends
  // (no packet after it says it is complete), which the pump signals long after.
  auto samples = heard->Samples();
  ASSERT_GT(samples.size(), 2u);
  samples.pop_back();
  size_t cursor = 0, placed = 0;
  for (const auto& sample : samples) {
    if (sample.bytes.empty() || !sample.hasTime) continue;
    const auto at = std::search(es.begin() + long(cursor), es.end(), sample.bytes.begin(), sample.bytes.end());
    if (at == es.end()) continue;  // a partial first packet
    cursor = size_t(at - es.begin());
    ++placed;
    expectWithin(double(sample.start) / 1e7, timeAt(cursor) - first, +1, "the sample at byte " + std::to_string(cursor));
    cursor += sample.bytes.size();
  }
  EXPECT_GE(placed, samples.size() - 2) << "the samples are the capture's sound";

  // A seek 6 s into the range: the first sample after it is the sound of 6 s in.
  const size_t before = heard->Calls().size();
  LONGLONG to = earliest + 60'000'000;
  ASSERT_EQ(seeking->SetPositions(&to, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
  std::optional<dshow::test::CapturedSample> after;
  for (int i = 0; i < 250 && !after; ++i) {
    win::clock().sleep_ms(20);
    const auto calls = heard->Calls();
    const auto now = heard->Samples();
    bool flushed = false;
    for (size_t k = before; k < calls.size() && !after; ++k) {
      flushed = flushed || calls[k].kind != dshow::test::CapturedCall::Sample;
      if (flushed && calls[k].kind == dshow::test::CapturedCall::Sample && !now[calls[k].sample].bytes.empty())
        after = now[calls[k].sample];
    }
  }
  ASSERT_TRUE(after) << "sound comes after the seek";
  const auto at = std::search(es.begin(), es.end(), after->bytes.begin(), after->bytes.end());
  ASSERT_NE(at, es.end());
  // Six seconds of arrival in, a late play-in had brought less than six of the capture's.
  expectWithin(timeAt(size_t(at - es.begin())) - first, 6.0, -1, "the sound after the seek");
  LONGLONG current = 0;
  ASSERT_EQ(seeking->GetCurrentPosition(&current), S_OK);
  EXPECT_NEAR(double(current - earliest) / 1e7, 6.0, 1.0) << "the position after the seek";
  second.as<IMediaControl>()->Stop();
  main.as<IMediaControl>()->Stop();
}

}  // namespace

namespace {

// The pictures behind the source graph under stream-buffer time-shift, through the platform's
// MPEG-2 decoder: every picture shown equals one of ffmpeg's decoded frames of the programme
// (`-f rawvideo`), byte for byte.
TEST_F(TsPlayerTest, BdaPlayerSourceGraphPicturesEqualFfmpegDecoding) {
  const std::string file = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  vt::TempDir dir;
  MatchingPictures pictures(dir, file, 720, 576);
  ASSERT_TRUE(pictures.HasReference());

  Notify n;
  CBdaPlayer p;
  p.SetErrorSink([this](const char* t) { errors_.push_back(t); });
  p.SetVideoSettings(kDecoderPlatformMpeg2, 1, 0);
  p.SetTimeShiftFolder((dir / "shift").string());
  int32_t on = 1;
  p.SetInfo(kTsOn, &on);
  auto src = Pump(file);
  p.SetSourceFilter(src.get());
  p.SetNotifyWindow(n.window());
  p.SetPlayMode(kModePreview);
  ASSERT_EQ(p.Render(), 0);
  ASSERT_TRUE(p.StreamBufferActive());
  auto* video = VideoOf(p);
  ASSERT_TRUE(video);
  pictures.Tap(video);
  ASSERT_EQ(p.Run(), 0);
  ASSERT_TRUE(Until(n, [&] { return pictures.Seen() >= 30; }));
  EXPECT_EQ(p.Stop(), 0);
  EXPECT_EQ(pictures.Matched(), pictures.Seen());
  EXPECT_TRUE(errors_.empty()) << ::testing::PrintToString(errors_);
}


}  // namespace

namespace {

// A seek while the source graph is paused shows the picture of the new position at once, as a
// paused graph does: the source flushes and delivers from there, the platform's MPEG-2 decoder
// starts again on the sync point, and the renderer holds the first picture as its paused
// image; the graph never runs. The picture equals ffmpeg's decoding of the capture about the
// time sought.
TEST_F(TsPlayerTest, StreamBufferSeekWhilePausedShowsThePictureThere) {
  vt::TempDir dir;
  const std::string file = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  const auto probed = ProbePrograms(file);
  ASSERT_FALSE(probed.empty());
  const auto reference = FfmpegPictures(dir, file, "0:v:0", 720, 576);
  ASSERT_GT(reference.size(), 60u);
  CStreamBufferTimeShift::SetDirectory((dir / "shift").string());
  CStreamBufferTimeShift::SetDuration(60);
  BufferPair buffer;
  ASSERT_EQ(buffer.Build(file, probed[0].video, probed[0].audio, true), "");
  auto seeking = buffer.source.as<IStreamBufferMediaSeeking>();
  ASSERT_TRUE(seeking);
  // The whole capture (3.3 s) in the buffer first.
  LONGLONG earliest = 0, latest = 0;
  for (int i = 0; i < 1500 && latest - earliest < 30'000'000; ++i) {
    win::clock().sleep_ms(20);
    seeking->GetAvailable(&earliest, &latest);
  }
  ASSERT_GE(latest - earliest, 30'000'000);

  auto decoder = BufferPair::Make(CLSID_CMPEG2VidDecoderDS);
  ComPtr<IBaseFilter> renderer;
  dshow::SoftwareVideo* video = nullptr;
  ASSERT_EQ(dshow::CreateSoftwareRenderer(CLSID_VideoMixingRenderer9, nullptr, IID_IBaseFilter, renderer.put_void(), &video),
            S_OK);
  ASSERT_TRUE(decoder);
  auto& second = buffer.second;
  second->AddFilter(decoder.get(), u"decoder");
  second->AddFilter(renderer.get(), u"renderer");
  graph::CDShowHelper s(second.get());
  ASSERT_TRUE(s.Connect(buffer.source.get(), "DVR Out - 2", decoder.get(), "", 0));
  ASSERT_TRUE(s.Connect(decoder.get(), "", renderer.get(), "", 0));
  std::mutex m;
  std::vector<std::string> shown;
  video->SetPictureTap([&](const dshow::RawPicture& pic) {
    if (pic.width != 720 || pic.height != 576 || pic.subtype != MEDIASUBTYPE_I420 || pic.pitch != 720) return;
    std::lock_guard g(m);
    shown.emplace_back(reinterpret_cast<const char*>(pic.data), size_t(720 * 576 * 3 / 2));
  });
  auto count = [&] {
    std::lock_guard g(m);
    return shown.size();
  };
  // The nearest of ffmpeg's frames to the last picture shown, and how near.
  auto nearest = [&](size_t* index) {
    std::lock_guard g(m);
    double best = 0;
    for (size_t i = 0; i < reference.size(); ++i) {
      const double psnr = NearestPsnr({reference[i]}, shown.back());
      if (psnr > best) best = psnr, *index = i;
    }
    return best;
  };
  auto pixels = [&] {
    const auto frame = video->CurrentFrame();
    return std::vector<uint8_t>(frame.bytes(), frame.bytes() + frame.stride() * size_t(frame.height()));
  };

  ASSERT_TRUE(SUCCEEDED(second.as<IMediaControl>()->Pause()));
  for (int i = 0; i < 500 && video->FramesRendered() == 0; ++i) win::clock().sleep_ms(20);
  ASSERT_GT(video->FramesRendered(), 0u) << "the paused graph shows its first picture";
  ASSERT_GT(count(), 0u);
  size_t first = 0;
  EXPECT_GE(nearest(&first), 40.0);
  EXPECT_LT(first, 13u) << "the paused picture is the buffer's start";
  const auto before = pixels();
  const uint64_t rendered = video->FramesRendered();

  // 2 s on, still paused.
  LONGLONG to = earliest + 20'000'000;
  const size_t seen = count();
  ASSERT_EQ(seeking->SetPositions(&to, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
  for (int i = 0; i < 500 && video->FramesRendered() == rendered; ++i) win::clock().sleep_ms(20);
  ASSERT_GT(video->FramesRendered(), rendered) << "the seek shows a picture while paused";
  ASSERT_GT(count(), seen);
  win::clock().sleep_ms(200);
  EXPECT_EQ(video->FramesRendered(), rendered + 1) << "one paused picture, the graph not running";
  EXPECT_NE(pixels(), before) << "the current image changed";
  size_t at = 0;
  EXPECT_GE(nearest(&at), 40.0) << "ffmpeg's decoding of the capture";
  EXPECT_GE(at, 25u) << "about 2 s in (25 pictures a second), within 1 s";
  EXPECT_LE(at, 75u);
  EXPECT_EQ(QueryGraphState(second.get()), kGraphPaused);
  second.as<IMediaControl>()->Stop();
  buffer.main.as<IMediaControl>()->Stop();
}

}  // namespace

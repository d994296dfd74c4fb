// D-VHS on the simulated tape deck: a tape (ffmpeg's 192-byte mux of a capture) plays into the
// D-VHS player's graph and copies to a file; the player's pause and rates reach the deck as
// its transport commands; the live player's branch records the stream to tape and is left out
// where it does not apply.
#include <filesystem>

#include "dshow/avc_tape_filter.h"
#include "dshow/extdevice.h"
#include "ts_player_fixture.h"
#include "players/dvhs_player.h"

namespace tsplayer_test {
namespace {

using hw::AvcTapeDeck;
using State = AvcTapeDeck::State;
namespace avc = hw::avc;

// ffmpeg's 192-byte mux of the first seconds of a capture; empty when ffmpeg fails.
std::vector<uint8_t> M2ts(const std::filesystem::path& out, const std::string& capture, int seconds) {
  // The streams are copied without re-encoding. In this mode each 188-byte transport packet gets a
  // 4-byte header in front, which makes 192 bytes.
  if (vt::run("ffmpeg -v error -y -i " + vt::shell_quote(vt::testdata("broadcast/" + capture).string()) + " -t " +
              std::to_string(seconds) + " -c copy -f mpegts -mpegts_m2ts_mode 1 " + vt::shell_quote(out.string())) != 0)
    return {};
  return vt::read_file(out);
}

// The transport packets of 192-byte source packets.
std::vector<uint8_t> Unwrapped(const std::vector<uint8_t>& tape) {
  std::vector<uint8_t> ts;
  // Skips the 4-byte header of each source packet and drops an incomplete one at the end. A tape
  // of 400 bytes has packets at 0 and 192, giving 2 * 188 = 376 bytes; the last 16 are left out.
  for (size_t i = 0; i + 192 <= tape.size(); i += 192) ts.insert(ts.end(), tape.begin() + long(i) + 4, tape.begin() + long(i) + 192);
  return ts;
}

// Adds a simulated deck and its tape file, kept in the test's home folder, to the player fixture.
// Plugging has to come before Render, because the graph is built with the deck that is present at
// that time.
class DvhsTest : public TsPlayerTest {
 protected:
  void SetUp() override {
    TsPlayerTest::SetUp();
    // A skip inside the base SetUp returns from that function alone, so it has to be checked again
    // here.
    if (IsSkipped()) return;
    tapePath_ = home_.path() / "tape.dvhs";
  }
  void TearDown() override {
    // Zero means that no deck is plugged in, either because the test plugged none or because it
    // has unplugged its own.
    if (token_) avctape::UnplugDeck(token_);
  }
  // Plugs a deck whose tape holds `image`.
  void Plug(const std::vector<uint8_t>& image) {
    // The image is written before the deck is created on its path. An empty image makes a blank
    // tape to record on.
    vt::write_file(tapePath_, image);
    deck_ = std::make_shared<AvcTapeDeck>(tapePath_.string());
    token_ = avctape::PlugDeck(deck_);
  }
  // False for a null filter, for a pin name the filter does not have and for a pin without a peer,
  // so callers can pass the result of a failed lookup.
  static bool Connected(IBaseFilter* f, const char16_t* pin) {
    ComPtr<IPin> p, peer;
    return f && f->FindPin(pin, p.put()) == S_OK && p->ConnectedTo(peer.put()) == S_OK;
  }
  std::filesystem::path tapePath_;
  std::shared_ptr<AvcTapeDeck> deck_;
  int token_ = 0;
};

TEST_F(DvhsTest, ATapePlaysIntoTheGraphAndCopiesToAFile) {
  const auto tape = M2ts(home_.path() / "mux.m2ts", "dvb-mpeg2-sd-mp2.ts", 3);
  // More than 1000 source packets, 192000 bytes, are required. A failed ffmpeg run gives an empty
  // vector and ends the test here.
  ASSERT_GT(tape.size(), 192u * 1000);
  Plug(tape);
  // The expected PIDs are read from the mux and not from the capture, since the mux is what the
  // tape holds.
  const Probe want = ProbePrograms((home_.path() / "mux.m2ts").string()).front();
  const std::string out = (home_.path() / "copy.tp").string();
  Notify n;
  CDvhsPlayer p;
  p.SetErrorSink([this](const char* t) { errors_.push_back(t); });
  p.SetNotifyWindow(n.window());
  // The record file and the mode are set before Render builds the graph.
  ASSERT_EQ(p.SetRecordFile(kModeRecordFile, out.c_str()), 0);
  p.SetPlayMode(kModeRecordFile);  // copying, no picture
  ASSERT_EQ(p.Render(), 0) << (errors_.empty() ? "" : errors_.back());
  int32_t source = -1;
  p.GetSourceType(&source);
  EXPECT_EQ(source, 4);
  ComPtr<IGraphBuilder> g;
  p.GetGraph(g.put());
  ComPtr<IBaseFilter> tapeFilter, unwrap;
  // The deck's 192-byte packets have to be unwrapped before the recorder and the demultiplexer, so
  // the converter must be in the graph and both of those inputs connected.
  ASSERT_EQ(g->FindFilterByName(u"DVHS Filter", tapeFilter.put()), S_OK);
  ASSERT_EQ(g->FindFilterByName(u"Velmo DVHS to Pure TS", unwrap.put()), S_OK);
  EXPECT_TRUE(Connected(p.TsRecorderFilter(), u"Input"));
  EXPECT_TRUE(Connected(p.DemuxFilter(), u"MPEG-2 Stream"));

  ASSERT_EQ(p.Run(), 0);
  // Run stops the deck first and then plays, so two commands are expected.
  EXPECT_EQ(deck_->Commands(), (std::vector<State>{{avc::kOpWind, avc::kWindStop}, {avc::kOpPlay, avc::kPlayForward}}));
  int32_t state = -1;
  p.GetState(&state);
  EXPECT_EQ(state, 1);
  // The tape plays to its end; the programme on it is found.
  ASSERT_TRUE(Until(n, [&] { return deck_->Transport() == State{avc::kOpWind, avc::kWindStop} && p.CurrentPids().video != 0; }));
  const PidRecord pids = p.CurrentPids();
  EXPECT_EQ(pids.pmt, want.pmt);
  EXPECT_EQ(pids.video, want.video);
  EXPECT_EQ(pids.audio, want.audio);
  // The byte counter has to reach the unwrapped size, 188/192 of the tape: 192000 bytes on tape
  // would give 188000 in the file.
  ASSERT_TRUE(Until(n, [&] {
    uint64_t bytes = 0;
    p.GetInfo(kPropRecordBytes, &bytes);
    return bytes == Unwrapped(tape).size();
  })) << "the whole tape copied";
  p.Stop();
  p.GetState(&state);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(deck_->Transport(), (State{avc::kOpWind, avc::kWindStop}));
  EXPECT_TRUE(vt::read_file(out) == Unwrapped(tape)) << "the copy is ffmpeg's 188-byte mux";
  EXPECT_TRUE(errors_.empty());
}

// With the picture: the tape's MPEG-2 pictures entering the renderer equal ffmpeg's decoding
// of the tape image.
TEST_F(DvhsTest, ATapePlaysWithItsPictures) {
  const auto m2ts = home_.path() / "mux.m2ts";
  Plug(M2ts(m2ts, "dvb-mpeg2-sd-mp2.ts", 3));
  vt::TempDir dir;
  MatchingPictures pictures(dir, m2ts.string(), 720, 576);
  ASSERT_TRUE(pictures.HasReference());
  Notify n;
  CDvhsPlayer p;
  p.SetErrorSink([this](const char* t) { errors_.push_back(t); });
  p.SetVideoSettings(kDecoderPlatformMpeg2, 1, 0);
  p.SetNotifyWindow(n.window());
  p.SetPlayMode(kModePreview);
  ASSERT_TRUE(RenderTappedAndRun(p, pictures)) << (errors_.empty() ? "" : errors_.back());
  // Thirty pictures are the minimum to wait for. The comparison after Stop covers every picture
  // counted by then, so one wrong picture fails the test.
  ASSERT_TRUE(Until(n, [&] { return pictures.Seen() >= 30; }));
  p.Stop();
  EXPECT_EQ(pictures.Matched(), pictures.Seen());
  // The streamed operand is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

// Each step: a player call and the deck commands it sends, with the play state and tape rate
// after it.
TEST_F(DvhsTest, PauseAndRatesReachTheDeckAsTransportCommands) {
  Plug(M2ts(home_.path() / "mux.m2ts", "dvb-mpeg2-sd-mp2.ts", 1));
  Notify n;
  CDvhsPlayer p;
  p.SetErrorSink([this](const char* t) { errors_.push_back(t); });
  p.SetNotifyWindow(n.window());
  p.SetPlayMode(0);
  ASSERT_EQ(p.Render(), 0);
  // A deck state is an operation code with its operand, the same pair that the command log and
  // Transport() use.
  const State stop{avc::kOpWind, avc::kWindStop}, play{avc::kOpPlay, avc::kPlayForward},
      freeze{avc::kOpPlay, avc::kPlayForwardPause}, fastest{avc::kOpPlay, avc::kPlayFastestForward},
      reverse{avc::kOpPlay, avc::kPlayReverse};
  // SetInfo takes the address of its value; zero switches recording off.
  int32_t stopRecord = 0;
  // The steps build on each other and must stay in this order. Pause toggles: the second call
  // returns to state 1 without a command and leaves the rate at 0, so the third has nothing to
  // send. Run from pause sends play alone, while Run during play sends stop and play. A rate
  // change keeps the play state, and a repeated rate sends nothing. Switching recording off sets
  // the state to 0 and leaves the rate at -1500.
  const struct {
    const char* what;
    std::function<void()> call;
    std::vector<State> sent;
    int32_t playState, tapeRate;
  } steps[] = {
      {"run", [&] { p.Run(); }, {stop, play}, 1, 1000},
      {"pause", [&] { p.Pause(); }, {freeze}, 2, 0},
      {"resume", [&] { p.Pause(); }, {}, 1, 0},
      {"pause again: the deck is frozen already", [&] { p.Pause(); }, {}, 2, 0},
      {"run from pause: resumed, then played", [&] { p.Run(); }, {play}, 1, 1000},
      {"run", [&] { p.Run(); }, {stop, play}, 1, 1000},
      {"pause after run freezes again", [&] { p.Pause(); }, {freeze}, 2, 0},
      {"rate 2000", [&] { p.SetPlaybackRate(2000); }, {fastest}, 2, 2000},
      {"rate 1000", [&] { p.SetPlaybackRate(1000); }, {play}, 2, 1000},
      {"rate 1000 again", [&] { p.SetPlaybackRate(1000); }, {}, 2, 1000},
      {"rate -1500", [&] { p.SetPlaybackRate(-1500); }, {reverse}, 2, -1500},
      {"stop recording while paused", [&] { p.SetInfo(0xA0000803, &stopRecord); }, {}, 0, -1500},
  };
  for (const auto& s : steps) {
    // The deck's log keeps growing, so its length before the call marks where this step's commands
    // begin. If it held 2 entries and the call added one, the comparison sees entry 2 alone.
    const size_t before = deck_->Commands().size();
    s.call();
    const auto all = deck_->Commands();
    EXPECT_EQ(std::vector<State>(all.begin() + long(before), all.end()), s.sent) << s.what;
    EXPECT_EQ(p.PlayState(), s.playState) << s.what;
    EXPECT_EQ(p.TapeRate(), s.tapeRate) << s.what;
  }
  const size_t before = deck_->Commands().size();
  p.Stop();
  const auto all = deck_->Commands();
  // Stop has to send at least one command. Without this check, a stop left over from an earlier
  // step could satisfy the next line.
  ASSERT_GT(all.size(), before);
  EXPECT_EQ(all.back(), stop);
}

TEST_F(DvhsTest, WithoutADeckTheBuildFailsAndLeavesTheGraphEmpty) {
  CDvhsPlayer p;
  p.SetErrorSink([this](const char* t) { errors_.push_back(t); });
  p.SetPlayMode(0);
  EXPECT_NE(p.Render(), 0);
  // Comparing the whole list also proves that the failure is reported once and not again by an
  // outer step.
  EXPECT_EQ(errors_, std::vector<std::string>{"Connect DVHS source to Dvhs InfTee filter failed"});
  ComPtr<IGraphBuilder> g;
  p.GetGraph(g.put());
  size_t filters = 0;
  // A player without a graph counts as empty too; otherwise the filters still in it are counted.
  if (g) {
    ComPtr<IEnumFilters> e;
    g->EnumFilters(e.put());
    for (ComPtr<IBaseFilter> f; e->Next(1, f.put(), nullptr) == S_OK; f.reset()) ++filters;
  }
  EXPECT_EQ(filters, 0u);
}

// The machine's own deck is connected while its tape image is there.
TEST_F(DvhsTest, TheMachinesDeckIsThereWhileItsTapeIs) {
  EXPECT_EQ(CDvhsDevice::Exists(), 0);
  const auto image = avctape::HomeTapeImage();
  // The image's folder may not exist yet in the test's home.
  std::filesystem::create_directories(image.parent_path());
  vt::write_file(image, M2ts(home_.path() / "mux.m2ts", "dvb-mpeg2-sd-mp2.ts", 1));
  EXPECT_EQ(CDvhsDevice::Exists(), 1);
  {
    // The inner scope destroys the player, and with it the graph's deck, before the tape image is
    // removed.
    CDvhsPlayer p;
    p.SetErrorSink([this](const char* t) { errors_.push_back(t); });
    p.SetPlayMode(0);
    ASSERT_EQ(p.Render(), 0);
    ASSERT_EQ(p.Run(), 0);
    ComPtr<IGraphBuilder> g;
    p.GetGraph(g.put());
    ComPtr<IBaseFilter> tapeFilter;
    ASSERT_EQ(g->FindFilterByName(u"DVHS Filter", tapeFilter.put()), S_OK);
    LONG mode = 0;
    // The one-second tape may have run out by the time the mode is read, so play and stop are both
    // accepted.
    ASSERT_EQ(tapeFilter.as<IAMExtTransport>()->get_Mode(&mode), S_OK);
    EXPECT_TRUE(mode == ED_MODE_PLAY || mode == ED_MODE_STOP) << mode;  // playing, or at the end already
    p.Stop();
  }
  std::filesystem::remove(image);
  EXPECT_EQ(CDvhsDevice::Exists(), 0);
  EXPECT_TRUE(errors_.empty());
}

// Live TV recorded to tape: the tee's "Output4" through the converter and the second tee into
// the deck, which records while the mode asks for it; the tape then holds the stream.
TEST_F(DvhsTest, TheLivePlayersBranchRecordsToTape) {
  const std::string file = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  // A blank tape, so whatever it holds afterwards was recorded by this test.
  Plug({});
  Notify n;
  CTsStreamPlayer p(0);
  int32_t caps = 0x4000;  // the adapter's D-VHS output
  // Set before the graph is built, because the adapter's capabilities decide whether the tape
  // branch is added.
  p.SetInfo(kPropSystemInfo, &caps);
  auto src = Pump(file);
  ASSERT_TRUE(Play(p, src, n, [&] { return n.Count(kEvEndOfStream) > 0; }, kModeRecordDvhs)) << "the capture played to its end";
  ComPtr<IGraphBuilder> g;
  p.GetGraph(g.put());
  ComPtr<IBaseFilter> tee, tapeFilter;
  ASSERT_EQ(g->FindFilterByName(u"Velmo InfTee", tee.put()), S_OK);
  EXPECT_TRUE(Connected(tee.get(), u"Output4"));
  ASSERT_EQ(g->FindFilterByName(u"DVHS Filter", tapeFilter.put()), S_OK);
  EXPECT_TRUE(Connected(tapeFilter.get(), u"MPEG2TS In"));
  ASSERT_TRUE(p.DvhsDevice());
  EXPECT_EQ(p.DvhsDevice()->IsTransmitting(), 1);
  // The source has already ended here and the deck still records; the end of the stream alone does
  // not stop it.
  EXPECT_EQ(deck_->Transport(), (State{avc::kOpRecord, avc::kRecord}));
  int32_t zero = 0;
  p.SetInfo(0xA0000803, &zero);  // recording off: the deck stops, playback goes on
  EXPECT_EQ(deck_->Transport(), (State{avc::kOpWind, avc::kWindStop}));
  p.Stop();
  const auto tape = vt::read_file(tapePath_);
  // The tape has to end on a whole source packet. Unwrapped would silently drop a partial one and
  // the comparison below would miss it.
  ASSERT_EQ(tape.size() % 192, 0u);
  // Unwrapping removes the 4-byte headers, so the comparison covers the transport packets and not
  // the headers in front of them.
  EXPECT_TRUE(Unwrapped(tape) == vt::read_file(file)) << "the tape holds the stream the source delivered";
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

// A deck that cannot record (its tape cannot be written) is reported when recording starts.
TEST_F(DvhsTest, ADeckThatDoesNotRecordIsReported) {
  // The tape's folder does not exist, so the file cannot be created and the deck counts as
  // write-protected. Plug is not used because it would write the image first.
  deck_ = std::make_shared<AvcTapeDeck>((home_.path() / "no-such-folder" / "tape.dvhs").string());
  ASSERT_TRUE(deck_->WriteProtected());
  token_ = avctape::PlugDeck(deck_);
  Notify n;
  CTsStreamPlayer p(0);
  int32_t caps = 0x4000;
  p.SetInfo(kPropSystemInfo, &caps);
  auto src = Pump(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string(), true);
  p.SetErrorSink([this](const char* t) { errors_.push_back(t); });
  p.SetSourceFilter(src.get());
  p.SetPlayMode(kModeRecordDvhs);
  // Building the graph succeeds with such a deck. The failure appears in Run, when recording is
  // asked for.
  ASSERT_EQ(p.Render(), 0);
  EXPECT_EQ(p.Run(), errEtc);
  EXPECT_EQ(errors_, std::vector<std::string>{"Recording to DVHS failed: the deck does not record"});
  // After the refusal the deck is left stopped.
  EXPECT_EQ(deck_->Transport(), (State{avc::kOpWind, avc::kWindStop}));
  p.Stop();
}

TEST_F(DvhsTest, TheBranchIsLeftOutWhereItDoesNotApply) {
  const std::string file = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  // The first row meets every condition and gets the branch. Each later row changes one value of
  // it, the deck, the capability or the modulation, so a failing row points to its own condition.
  const struct {
    const char* what;
    bool deck;
    int32_t caps, modulation;
    bool branch;
  } cases[] = {
      {"deck and D-VHS output", true, 0x4000, 4, true},
      {"no deck", false, 0x4000, 4, false},
      {"no D-VHS output on the adapter", true, 0, 4, false},
      {"256-QAM", true, 0x4000, 3, false},
  };
  for (const auto& c : cases) {
    if (c.deck) Plug({});
    Notify n;
    {
      // The player lives in an inner scope, so its graph is gone before the deck is unplugged
      // below.
      CTsStreamPlayer p(0);
      int32_t caps = c.caps, modulation = c.modulation;
      p.SetInfo(kPropSystemInfo, &caps);
      p.SetInfo(kPropModulation, &modulation);
      auto src = Pump(file, true);
      p.SetSourceFilter(src.get());
      p.SetPlayMode(0);
      // Leaving the branch out is not an error: Render has to succeed in each case, and the sink
      // has to stay empty to the end.
      ASSERT_EQ(p.Render(), 0) << c.what;
      ComPtr<IGraphBuilder> g;
      p.GetGraph(g.put());
      ComPtr<IBaseFilter> tee, tapeFilter;
      ASSERT_EQ(g->FindFilterByName(u"Velmo InfTee", tee.put()), S_OK);
      // Both ends are checked: the tee's output must be connected and the deck's filter present,
      // or neither, so a half-built branch fails.
      EXPECT_EQ(Connected(tee.get(), u"Output4"), c.branch) << c.what;
      EXPECT_EQ(g->FindFilterByName(u"DVHS Filter", tapeFilter.put()) == S_OK, c.branch) << c.what;
      p.Stop();
    }
    if (token_) avctape::UnplugDeck(token_);
    // Cleared so that neither a later case without a deck nor TearDown unplugs the same deck a
    // second time.
    token_ = 0;
  }
  EXPECT_TRUE(errors_.empty());
}

}  // namespace
}  // namespace tsplayer_test

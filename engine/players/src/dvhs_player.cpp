/*
 * Plays a D-VHS tape through a filter graph and keeps the deck in step with it. The tape's stream
 * enters a tee; one branch goes to the demultiplexer and the PSI parser, the other through the
 * unwrap filter to the dump filter. Render builds this and starts the event thread; Run, Pause,
 * SetPlaybackRate and Stop then act on both graph and deck. playState_ is 0 when stopped, 1 when
 * running and 2 when paused, and tapeRate_ holds the last rate the deck accepted.
 */
#include "players/dvhs_player.h"

#include "dshow/avc_tape_filter.h"
#include "dshow/guids.h"
#include "dshow/mpeg2demux.h"
#include "dvhs/dvhsunwrap.h"
#include "graph/dshow_helper.h"
#include "players/factory.h"
#include "psiparser/tablesift2.h"
#include "tsdump/oskadump.h"

namespace players {

CDvhsPlayer::CDvhsPlayer() : CTsPlayer(0) {
  sourceType_ = 4;
  playerKind_ = TP_DVHS;
}

// The deck is a separate machine and would go on playing after the player is gone. There is no
// device if nothing was ever rendered.
CDvhsPlayer::~CDvhsPlayer() {
  if (dvhs_) dvhs_->SendTransportCommand(0, 0);
}

int32_t CDvhsPlayer::GetState(int32_t* state) {
  if (!state) return errParam;
  std::lock_guard g(lock_);
  *state = graph_ ? playState_ : 0;
  return 0;
}

// Every failure is reported, takes all filters out of the graph and returns 0.
int32_t CDvhsPlayer::BuildDvhsGraph() {
  std::lock_guard g(lock_);
  auto fail = [&](const char* text) {
    RemoveFilter(unwrap_);
    return int32_t(Fail(text));
  };
  auto failed = [&] {  // already reported, the graph emptied
    RemoveFilter(unwrap_);
    return 0;
  };
  // The device is given the graph here, so Render creates the graph before it calls this method.
  // Later calls keep the same device.
  if (!dvhs_) dvhs_ = std::make_unique<CDvhsDevice>(graph_.get());
  if (!AddGraphFilter(CLSID_VelmoInfTee, "Velmo InfTee", tee_, "Adding InfTee failed") ||
      !AddGraphFilter(CLSID_DvhsUnwrap, "Velmo DVHS to Pure TS", unwrap_, "Adding Dvhsunwrap filter failed") ||
      !AddGraphFilter(CLSID_OskaDump, "Velmo Dump", tsDump_, "Adding Dump failed"))
    return failed();
  graph::CDShowHelper h(graph_.get());
  {
    // The helper works on a raw pointer in place, so the reference is handed over and taken back.
    // It is taken back before the result is tested, so that it is owned again on failure too.
    IBaseFilter* raw = demux_.detach();
    const int added = h.AddFilterEx(CLSID_MPEG2Demultiplexer, "Microsoft MPEG2 Demultiplexer", &raw, 0);
    demux_ = ComPtr<IBaseFilter>::attach(raw);
    if (!added) {  // no message of its own
      DeleteFilters();
      return failed();
    }
  }
  if (!AddGraphFilter(CLSID_VelmoPsiParser2, "Velmo PSI Parser", psiFilter_, "Adding PSI parser failed"))
    return failed();
  Restore2DefaultPsi();
  ComPtr<IPin> tape;
  dvhs_->Open(tape.put());  // a missing deck shows in the next step
  if (!tape || !h.ConnectDirect(tape.get(), tee_.get(), "Input", 0))
    return fail("Connect DVHS source to Dvhs InfTee filter failed");
  if (!h.Connect(tee_.get(), "Output1", demux_.get(), "MPEG-2 Stream", 0))
    return fail("Connect Sp InfTee filter to mpDemuxer failed");
  if (!h.Connect(tee_.get(), "Output2", unwrap_.get(), "Input", 0))
    return fail("Connect Sp InfTee filter to Dvhsunwrap filter failed");
  if (!h.Connect(unwrap_.get(), "Output", tsDump_.get(), "Input", 0)) return fail("Connect Dvhsunwrap filter to Dumper failed");
  // The pins must exist before the next step, which looks up the one called psi by name.
  if (!CreateDemuxPins()) return fail("Create Demuxer output pins failed");
  if (!h.Connect(demux_.get(), "psi", psiFilter_.get(), "Input", 0))
    return fail("Connect demuxer PSI outpin to PsiParser failed");
  return 1;
}

int32_t CDvhsPlayer::Render() {
  {
    std::lock_guard g(lock_);
    if (!graph_) graph::CDShowHelper::CreateFilterGraph(graph_.put());
  }
  int32_t ok = BuildDvhsGraph();
  if (ok && preview_) ok = Render4Preview();
  std::lock_guard g(lock_);
  rendered_ = ok;
  if (ok) {
    error_ = errNone;
    if (preview_) SetPreviewParams();
    StartEventThread();
  } else if (!error_) {
    // A step that already set its own error keeps it; this is only the fallback.
    error_ = errDecoderRenderingFailed;
  }
  return error_;
}

// The rate is remembered only if the deck took the command. After a failed change from 1000 to
// 2000 tapeRate_ is still 1000, so asking for 2000 again sends it again.
void CDvhsPlayer::SendTapeRate(int32_t rate) {
  if (dvhs_ && dvhs_->SendTransportCommand(1, rate) == 0) tapeRate_ = rate;
}

int32_t CDvhsPlayer::Run() {
  const int32_t rc = CTsPlayer::Run();  // a failed file recording is reported, not lost
  std::lock_guard g(lock_);
  // If the state is still 2 after the base call, the deck is left alone and the player stays
  // paused.
  if (playState_ != 2) {
    // The tape rate follows, so that a later pause freezes the deck again.
    SendTapeRate(1000);
    playState_ = 1;
  }
  return rc;
}

// A toggle. From normal play the first call pauses the graph, sends rate 0 and sets state 2; the
// second runs the graph and sets state 1, with tapeRate_ still 0. A third call then pauses only
// the graph, as the deck is already frozen.
int32_t CDvhsPlayer::Pause() {
  std::lock_guard g(lock_);
  if (playState_ == 2) {
    RunGraph();  // the deck stays frozen until a rate or Run moves it
    playState_ = 1;
  } else {
    PauseGraph();
    if (tapeRate_ != 0) SendTapeRate(0);
    playState_ = 2;
  }
  error_ = 0;
  return 0;
}

int32_t CDvhsPlayer::SetPlaybackRate(int32_t rate) {
  std::lock_guard g(lock_);
  // The graph runs only at normal speed; at other rates it is stopped while the deck moves by
  // itself. A rate the deck already has is not sent again.
  if (rate == 1000) RunGraph();
  else StopGraph();
  if (rate != tapeRate_) SendTapeRate(rate);
  return error_;
}

int32_t CDvhsPlayer::Stop() {
  {
    std::lock_guard g(lock_);
    // Taken out separately, before the base class stops the rest, as the failure paths of
    // BuildDvhsGraph do.
    RemoveFilter(unwrap_);
  }
  CTsPlayer::Stop();
  std::lock_guard g(lock_);
  if (dvhs_) dvhs_->SendTransportCommand(0, 0);
  playState_ = 0;
  return error_;
}

int32_t CDvhsPlayer::SetInfo(uint32_t id, void* value) {
  if (id == 0xA0000803) {
    std::lock_guard g(lock_);
    EnableFileRecord(false);
    // Ending the recording keeps a running player at 1 and turns a paused one (2) into 0. The
    // value is not read for this id, so it may be null.
    playState_ = playState_ == 1 ? 1 : 0;
    return error_;
  }
  // The base result is stored as well, so later calls that return error_ report it.
  error_ = CTsPlayer::SetInfo(id, value);
  return error_;
}

void RegisterDvhsPlayer() {
  avctape::OfferHomeDeck();  // the machine's deck joins the video input category while its tape is there
  SetPlayerMaker(PlayerClass::DvhsPlayer, [](const PlayerArgs&) -> CPlayer* { return new CDvhsPlayer; });
}

}  // namespace players

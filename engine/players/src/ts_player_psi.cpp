// The transport-stream player's event thread and PSI handling: the five filter events, the
// messages to the viewer, programme and PID changes, the channel table and the block queues,
// and the PSI, channel and tuner properties.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "ac3dec/oska_ac3dec.h"
#include "graph/dshow_helper.h"
#include "players/ts_player.h"
#include "psi/psi_client.h"
#include "psi/psi_util.h"
#include "psiparser/tablesift2.h"
#include "registry/registry.h"
#include "pump/ipump.h"
#include "tsdump/oskadump.h"
#include "ts_player_ids.h"
#include "win/clock.h"
#include "win/window.h"

namespace players {
namespace {

constexpr char kEncryptedInfoKey[] = "Software\\velmo\\OskaHDTV\\data\\EncryptedInfo";

constexpr int kEvPsi = 0, kEvVideo = 1, kEvPump = 2, kEvAudio = 3, kEvTee = 4, kEvQuit = 5;

bool ValidPid(uint32_t pid) { return pid > 0 && pid < 0x1FFF; }

// Channel number from RF channel and index.
uint32_t ChannelNumber(uint32_t rf, uint32_t i) {
  if (i < 10) return rf * 10 + i;
  if (rf < 100) return rf * 100 + i;
  return ((i / 10) * 100 + rf) * 10 + (i % 10);
}

}  // namespace

void CTsPlayer::PostNotifyMessage(uint32_t code, LPARAM value) {
  HWND w;
  {
    std::lock_guard g(lock_);
    w = notifyWindow_;
  }
  if (w) PostMessage(w, WM_PVR_DLL_EVENT, WPARAM((uint32_t(adapter_) << 16) | (code & 0xFFFF)), value);
}

// Each filter gets the address of its event: the PSI parser (through the client), the video
// decoder, the pump, the audio decoder and the tee. The handles are the process's, so the
// plug-ins signal them from their own modules.
void CTsPlayer::StartEventThread() {
  StopEventThread();
  std::lock_guard g(lock_);
  if (psi_) psi_->SetInfo(vantra::psi::kInfoChangeEvent, &events_[kEvPsi]);
  if (videoDecoder_) {
    if (auto hd = videoDecoder_.as<IHdMpeg2Decoder>()) hd->SetOption(1, &events_[kEvVideo]);
    else if (auto dx = videoDecoder_.as<IDxvaVideoDecoder>()) dx->SetOption(1, &events_[kEvVideo]);
  }
  if (source_)
    if (auto p = source_.as<IPump>()) p->SetInfo(pump::kSetEndEvent, &events_[kEvPump]);
  if (audioDecoder_)
    if (auto a = audioDecoder_.as<IAudioDec>()) a->SetControl(10, &events_[kEvAudio]);
  if (tee_)
    if (auto t = tee_.as<ITeeControl>()) t->SetInfo(0, &events_[kEvTee]);
  for (int i : {kEvPsi, kEvPump, kEvAudio, kEvTee, kEvQuit}) ResetEvent(events_[i]);
  quit_ = false;
  endOfStreamPosted_ = false;
  eventThread_ = std::thread([this] { CheckEventProc(); });
}

// Ends the thread and joins it: every wait of the thread also watches the quit event, so the
// join does not hang on a handler's pause and nothing is freed under a running handler.
void CTsPlayer::StopEventThread() {
  if (!eventThread_.joinable()) return;
  quit_ = true;
  SetEvent(events_[kEvQuit]);
  if (eventThread_.get_id() == std::this_thread::get_id()) {
    eventThread_.detach();  // a handler stopping its own player: the thread ends by itself
    return;
  }
  eventThread_.join();
}

bool CTsPlayer::InterruptibleWait(uint32_t ms) {
  return WaitForSingleObject(events_[kEvQuit], ms) == WAIT_TIMEOUT && !quit_;
}

void CTsPlayer::CheckEventProc() {
  // Events that fired before the thread started are caught up with first.
  OnPsiEvent();
  OnPumpEvent();
  ULONGLONG nextRetry = 0;
  while (!quit_) {
    // Waits without end; only a zap whose streams are not reported yet is asked again every
    // kPendingRoundMs, however busy the other events keep the thread.
    DWORD timeout = INFINITE;
    bool pending;
    {
      std::lock_guard g(lock_);
      pending = pendingProgram_ != 0;
    }
    if (pending) {
      const ULONGLONG now = GetTickCount64();
      if (!nextRetry) nextRetry = now + kPendingRoundMs;
      if (now >= nextRetry) {
        RetryPendingProgram();
        nextRetry = now + kPendingRoundMs;
      }
      timeout = DWORD(nextRetry - now);
    } else {
      nextRetry = 0;
    }
    const DWORD r = WaitForMultipleObjects(6, events_, FALSE, timeout);
    if (quit_ || r == WAIT_OBJECT_0 + kEvQuit || r == WAIT_FAILED) break;
    if (r == WAIT_TIMEOUT) continue;
    const DWORD i = r - WAIT_OBJECT_0;
    ResetEvent(events_[i]);
    switch (i) {
      case kEvPsi: OnPsiEvent(); break;
      case kEvVideo: ProcessVideoEvent(); break;
      case kEvPump: OnPumpEvent(); break;
      case kEvAudio: ProcessAudioEvent(); break;
      case kEvTee: OnTeeEvent(); break;
      default: break;
    }
  }
}

// A zap whose programme the tables did not hold complete at the time (they are read again
// after the graph stopped for a re-typed video pin) is asked again each round until its
// streams are reported, for a few seconds at most.
void CTsPlayer::RetryPendingProgram() {
  std::lock_guard g(lock_);
  if (!pendingProgram_ || !psi_) return;
  if (++pendingRounds_ > kPendingProgramRounds) {
    pendingProgram_ = 0;
    return;
  }
  psi_->SelectProgram(pendingProgram_);
}

void CTsPlayer::OnPsiEvent() {
  // The client reaches the parser filter (or the section reader) for every code.
  auto next = [this] {
    std::lock_guard g(lock_);
    uint32_t ev = 0;
    if (psi_) psi_->GetInfo(vantra::psi::kInfoNextEvent, &ev);
    return ev;
  };
  // Every pending event is handled, then the parser is told to deliver the next ones.
  for (int guard = 0; guard < 64 && !quit_; ++guard) {
    const uint32_t ev = next();
    if (!ev) break;
    switch (ev) {
      case 1: OnPsiProgramInfoChanged(); break;
      case 2: OnPsiStreamInfoChanged(); break;
      case 3: OnPsiChannelInfoChanged(); break;
      case 4: OnPsiDvbEvents(); break;
      case 6: OnPsiAtscEvents(); break;
      case 9: {
        {
          std::lock_guard g(lock_);
          auto block = std::make_unique<vantra::psi::SystemTimeBlock>();
          if (psi_) psi_->GetInfo(vantra::psi::kInfoSystemTime, block.get());
          std::memset(psiStatus_, 0, sizeof psiStatus_);
          std::memcpy(psiStatus_, block.get(), std::min(sizeof psiStatus_, sizeof *block));
        }
        PostNotifyMessage(kEvPsiStatus, 0);
        break;
      }
      case 10: OnPsiAllStreams(); break;
      default: break;
    }
  }
  std::lock_guard g(lock_);
  uint32_t zero = 0;
  if (psi_) psi_->SetInfo(vantra::psi::kInfoEventHandlingDone, &zero);
}

// End of a file source: told once after a pause (cut short when the player stops), and the
// thread ends.
void CTsPlayer::OnPumpEvent() {
  ComPtr<IPump> p;
  auto running = [this] {
    std::lock_guard g(lock_);
    return GraphState() == kGraphRunning;
  };
  {
    std::lock_guard g(lock_);
    if (source_) p = source_.as<IPump>();
  }
  if (!p) return;
  int32_t eof = 0;
  p->GetInfo(pump::kGetEndReached, &eof);
  endOfStream_ = eof;
  // A source stopped with its graph (a re-typed video pin is joined again) reads as ended
  // too: only a running graph's source that is still at its end after the pause has ended.
  if (!eof || endOfStreamPosted_ || !notifyWindow_ || !running()) return;
  endOfStreamPosted_ = true;
  if (!InterruptibleWait(1500)) return;
  p->GetInfo(pump::kGetEndReached, &eof);
  if (!eof || !running()) {
    endOfStreamPosted_ = false;
    return;
  }
  PostNotifyMessage(kEvEndOfStream, 0);
  quit_ = true;
}

// The scrambled PIDs the tee found: kept, and for a channel that is not 8-VSB remembered per
// RF channel in the registry, so that the channel table marks the channel's scrambled services
// from the start next time.
void CTsPlayer::OnTeeEvent() {
  ScrambledBlock block{};
  int32_t modulation;
  uint16_t rf;
  {
    std::lock_guard g(lock_);
    if (!tee_) return;
    auto t = tee_.as<ITeeControl>();
    if (!t) return;
    dshow::ScrambledPidBlock b{};
    t->GetInfo(1, &b);
    scrambled_.count = std::min<uint16_t>(b.count, 64);
    std::copy(b.pids, b.pids + 64, scrambled_.pids);
    block = scrambled_;
    modulation = modulation_;
    rf = rfChannel_;
  }
  if (modulation == 4) return;
  HKEY key = nullptr;
  if (RegCreateKeyEx(HKEY_CURRENT_USER, kEncryptedInfoKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return;
  const std::string name = "RF" + std::to_string(rf);
  RegSetValueEx(key, name.c_str(), 0, REG_BINARY, reinterpret_cast<const BYTE*>(&block), sizeof block);
  RegCloseKey(key);
}

// The scrambled PIDs remembered for an RF channel. A value of another kind or size, or with a
// count past the block, is not taken: the block stays as it was.
int32_t CTsPlayer::GetRegistryEncryptionInfo(uint16_t rf) {
  std::lock_guard g(lock_);
  if (modulation_ == 4) return 1;
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_CURRENT_USER, kEncryptedInfoKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  ScrambledBlock block{};
  DWORD type = 0, size = sizeof block;
  const std::string name = "RF" + std::to_string(rf);
  const LONG r = RegQueryValueEx(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&block), &size);
  RegCloseKey(key);
  if (r != ERROR_SUCCESS || type != REG_BINARY || size != sizeof block || block.count > 64) return 0;
  scrambled_ = block;
  return 1;
}

// The tee's search for scrambled PIDs: on only for the cable modulations.
void CTsPlayer::SetFindEncPidInfo(bool on) {
  std::lock_guard g(lock_);
  if (!tee_) return;
  if (auto tee = tee_.as<ITeeControl>()) {
    DWORD v = (on && (modulation_ == 2 || modulation_ == 3)) ? 1 : 0;
    tee->SetInfo(3, &v);
  }
}

void CTsPlayer::Restore2DefaultPsi() {
  std::lock_guard g(lock_);
  psi_.reset();
  dvbEvents_ = CListQueue(16);
  atscEvents_ = CListQueue(kAtscEventQueue);
  atscCrcCount_ = 0;  // blocks dropped unread with the queue are offered again
  if (psiFilter_)
    psi_ = std::make_unique<vantra::psi::CPsiParser>(psiFilter_.get(), country_, uint32_t(playerKind_),
                                                     uint32_t(tvFormat_ == 17 || tvFormat_ == 18));
}

int32_t CTsPlayer::SetProgramNumber(uint32_t program) {
  std::lock_guard g(lock_);
  if (!psi_) return 0;
  // Preferred first: a programme the tables do not hold yet (they are read again after the
  // graph stopped for a re-typed video pin) is taken when its PAT entry arrives.
  uint16_t preferred = uint16_t(program);
  psi_->SetInfo(vantra::psi::kInfoPreferredProgram, &preferred);
  psi_->SelectProgram(program);
  program_ = program & 0xFFFF;
  pendingProgram_ = program_;
  pendingRounds_ = 0;
  uint32_t pmt = 0;
  psi_->GetPmtPid(&pmt);
  PostNotifyMessage(kEvPmtPid, LPARAM(pmt));
  PostNotifyMessage(kEvProgramNumber, LPARAM(program_));
  return 0;
}

// Maps the programme's video and audio PIDs on the demultiplexer's pins. Invalid pairs are
// refused and the last good mapping stays.
int32_t CTsPlayer::ChangeAvPids(uint16_t video, uint16_t audio) {
  std::lock_guard g(lock_);
  if (audio >= 0x1FFF || video >= 0x1FFF || (!video && !audio)) return 0;
  if (!demux_ || !graph_) return 0;
  graph::CDShowHelper h(graph_.get());
  int32_t result = 1;
  const bool all = optimumMapping_ == 0;
  if (audio && (all || audio != mappedAudio_)) {
    h.UnmapDemuxerPid(demux_.get(), AudioPinName());
    result = h.MapDemuxerOnePid(demux_.get(), AudioPinName(), audio, 1);
  }
  if (video && (all || video != mappedVideo_)) {
    h.UnmapDemuxerPid(demux_.get(), VideoPinName());
    result = h.MapDemuxerOnePid(demux_.get(), VideoPinName(), video, 1);
  }
  // A programme without video (a radio programme): the pin no longer carries the last
  // programme's picture.
  if (!video && mappedVideo_) h.UnmapDemuxerPid(demux_.get(), VideoPinName());
  // A programme without sound (video only): likewise for the last programme's sound.
  if (!audio && mappedAudio_) h.UnmapDemuxerPid(demux_.get(), AudioPinName());
  mappedVideo_ = video;
  mappedAudio_ = audio;
  optimumMapping_ = optimumDefault_;
  // The video and the audio part follow a programme that lost or gained its video or sound.
  if (!video && !audioOnly_) ResetVideoFilters(false);
  else if (video && audioOnly_) ResetVideoFilters(true);
  if (!audio && !audioDisconnected_) ResetAudioFilters(false);
  else if (audio && audioDisconnected_) ResetAudioFilters(true);
  return result;
}

int32_t CTsPlayer::ResetVideoFilters(bool reconnect) {
  std::lock_guard g(lock_);
  if (!graph_) return 0;
  if (!demux_) {
    error_ = errDecoderRenderingFailed;
    return 0;
  }
  if (audioOnly_ && reconnect) {
    graph::DebugPrint("CTsPlayer::ResetVideoFilters(AUDIO_ONLY -> RECONNECT_VIDEO)\n");
    // The stream-buffer path back when the sound went around it, else the window again.
    const int32_t back = DisconnectAudio4SbeRadioCh();
    if (back < 0 && videoWindow_) ShowWindow(videoWindow_, SW_SHOW);
    audioOnly_ = 0;
    return back != 0 ? 1 : 0;
  }
  if (!audioOnly_ && !reconnect) {
    graph::DebugPrint("CTsPlayer::ResetVideoFilters(AUDIO_ONLY -> DISCONNECT_VIDEO)\n");
    if (StreamBufferPlaying()) return ConnectAudio4SbeRadioCh();
    videoWindow_ = previewWindow_ ? FindWindowEx(previewWindow_, nullptr, "VideoRenderer", "ActiveMovie Window") : nullptr;
    if (videoWindow_) ShowWindow(videoWindow_, SW_HIDE);
    audioOnly_ = 1;
  }
  return 1;
}

void CTsPlayer::OnPsiProgramInfoChanged() {
  {
    std::lock_guard g(lock_);
    if (!psi_) return;
    if (!directSource_ && demux_ && graph_) {
      graph::CDShowHelper h(graph_.get());
      h.UnmapDemuxerPid(demux_.get(), VideoPinName());
      h.UnmapDemuxerPid(demux_.get(), AudioPinName());
      mappedVideo_ = mappedAudio_ = 0;
    }
    psi_->RefreshPrograms();
    vantra::psi::ProgramList l{};
    psi_->GetProgramList(&l);
    l.count = std::min<uint32_t>(l.count, vantra::psi::kMaxListedPrograms);
    // Events queued from this transport stream stay: the parser does not announce them again
    // (the first PAT of a tune, or a new PAT version of the same stream). Another stream's PAT
    // starts the queues afresh.
    const bool sameStream = programInfo_.transport_stream_id == l.transport_stream_id;
    const bool first = programInfo_.count == 0;
    programInfo_ = l;
    if (!first && !sameStream) {
      dvbEvents_ = CListQueue(16);
      atscEvents_ = CListQueue(kAtscEventQueue);
      // The events the queue dropped unread are offered again when the broadcast repeats them.
      atscCrcCount_ = 0;
    }
  }
  // The block stays in the player; the viewer reads it through property 0xA0000B02.
  PostNotifyMessage(kEvProgramInfo, 0);
}

int32_t CTsPlayer::OnPsiStreamInfoChanged() {
  std::unique_lock g(lock_);
  if (!psi_) return 0;
  psi_->RefreshStreams();
  // Each new map plays the viewer's audio language where the programme has it.
  if (audioLanguage_) psi_->SetAudioIndex(audioLanguage_ - 1);
  uint32_t languages = 0;
  psi_->GetAudioCount(&languages);
  uint32_t kind = 0;
  if (psi_->GetAudioType(&kind) && kind <= 4 && int32_t(kind) != audioType_) {
    SetAudioDecoderType(int32_t(kind));
    PostNotifyMessage(kEvAudioType, LPARAM(kind));
  }
  uint32_t pmt = 0, program = 0;
  psi_->GetPmtPid(&pmt);
  psi_->GetProgramNumber(&program);
  program_ = program & 0xFFFF;
  if (program_ == pendingProgram_) pendingProgram_ = 0;
  PostNotifyMessage(kEvPmtPid, LPARAM(pmt));
  PostNotifyMessage(kEvProgramNumber, LPARAM(program_));
  uint32_t av = 0, pcr = 0;
  psi_->GetAvPids(&av);
  psi_->GetPcrPid(&pcr);
  const uint16_t video = uint16_t(av >> 16), audio = uint16_t(av & 0xFFFF);
  if ((!video && !audio) || video == 0x1FFF || audio == 0x1FFF || pcr == 0) return 0;
  PostNotifyMessage(kEvPcrPid, LPARAM(pcr));
  PostNotifyMessage(kEvAvPids, LPARAM(av));
  uint32_t vtype = 0;
  psi_->GetVideoType(&vtype);
  if (vtype == 1) vtype = 2;  // MPEG-1 video goes through the MPEG-2 decoders
  const bool typeChanged = vtype && vtype != videoEsSubtype_;
  const uint32_t newType = vtype;
  uint32_t ttx = 0, sub = 0;
  psi_->GetTeletextPid(&ttx);
  psi_->GetSubtitlePid(&sub);
  if (teletextEnabled_ && (ttx || sub || pids_.teletext || pids_.subtitle))
    PostNotifyMessage(kEvTeletextPids, LPARAM((sub << 16) | ttx));
  pids_.pmt = uint16_t(pmt);
  pids_.pcr = uint16_t(pcr);
  if (teletextEnabled_ && demux_ && graph_ && (ttx != pids_.teletext || sub != pids_.subtitle))
    ChangeTeletextPid((sub << 16) | (ValidPid(ttx) ? ttx : 0));
  pids_.video = video;
  pids_.audio = audio;
  pids_.teletext = uint16_t(ttx);
  pids_.subtitle = uint16_t(sub);
  SetPcrPidOnSources(uint16_t(pcr));
  GetRegistryEncryptionInfo(rfChannel_);
  if (recording_) SetProgramSaveInfo();
  if (typeChanged && VideoTypeChanged(newType, video, audio)) return 1;
  if (typeChanged) {
    const bool rebuild = playerKind_ != 7 && preview_ && videoDecoder_;
    videoEsSubtype_ = newType;
    if (rebuild) {
      // The video pin takes the new type and the decoder is chosen again; the graph keeps
      // running afterwards.
      const bool wasRunning = GraphState() == kGraphRunning;
      StopGraph();
      // The pin is made again with the new type once nothing hangs on it.
      RemoveFilter(videoRenderer_);
      RemoveFilter(videoDecoder_);
      SetDemuxVideoType(false);
      const bool keepRunning = preview_;
      preview_ = true;
      const int32_t ok = RecomposeVideoPart();
      preview_ = keepRunning;
      // Without a video chain the sound, the recording and the time-shift still go on: the
      // graph runs again either way, and the failure is reported.
      ChangeAvPids(video, audio);
      if (wasRunning) RunGraph();
      if (!ok) {
        Report("The video decoder for the new stream type could not be connected.");
        return 0;
      }
      PostNotifyMessage(kEvVideoStreamType, LPARAM(newType));
      return 1;
    }
  } else if (vtype) {
    videoEsSubtype_ = vtype;
  }
  if (playerKind_ != 7) ChangeAvPids(video, audio);
  return 1;
}

void CTsPlayer::SetPcrPidOnSources(uint16_t pcr) {
  if (source_)
    if (auto p = source_.as<IPump>()) {
      int32_t v = pcr;
      p->SetInfo(pump::kSetPcrPid, &v);
    }
  OnPcrPid(pcr);
}

void CTsPlayer::OnPsiChannelInfoChanged() {
  bool changed = false;
  {
    std::lock_guard g(lock_);
    auto block = std::make_unique<vantra::psi::VirtualChannelBlock>();
    if (!GetVirtualChannelInfo(block.get())) return;
    changed = block->count != channels_.count;
    for (uint32_t i = 0; !changed && i < std::min<uint32_t>(block->count, 100); ++i) {
      const auto &a = block->entries[i], &b = channels_.entries[i];
      changed = a.major != b.major || a.minor != b.minor || a.program_number != b.program_number ||
                a.access_controlled != b.access_controlled || std::memcmp(a.name, b.name, sizeof a.name) != 0;
    }
    if (changed) channels_ = *block;
    // After the 60 Hz switch the video window is made one pixel higher and back, once, so
    // that it is drawn again in the new mode.
    if (refreshRequest_ && videoRenderer_) {
      refreshRequest_ = false;
      if (auto vw = videoRenderer_.as<IVideoWindow>()) {
        LONG height = 0;
        if (SUCCEEDED(vw->get_Height(&height))) {
          vw->put_Height(height + 1);
          vw->put_Height(height);
        }
      }
    }
  }
  if (changed) PostNotifyMessage(kEvVirtualChannels, 0);
}

void CTsPlayer::OnPsiDvbEvents() {
  {
    std::lock_guard g(lock_);
    if (!psi_) return;
    auto block = std::make_unique<vantra::psi::DvbEventBlock>();
    psi_->GetInfo(vantra::psi::kInfoDvbEpg, block.get());
    // Bounded: the oldest goes first. The parser forgets the sections of a block dropped
    // unread, so that the broadcast's next repetition of them is announced again.
    std::vector<uint8_t> dropped;
    dvbEvents_.AddListQueue(block.get(), sizeof *block, &dropped);
    if (dropped.size() >= offsetof(vantra::psi::DvbEventBlock, service_id) + sizeof(uint32_t)) {
      uint32_t service = 0;
      std::memcpy(&service, dropped.data() + offsetof(vantra::psi::DvbEventBlock, service_id), sizeof service);
      psi_->SetInfo(vantra::psi::kInfoForgetEvents, &service);
    }
  }
  PostNotifyMessage(kEvDvbEvents, 0);
}

void CTsPlayer::OnPsiAtscEvents() {
  {
    std::lock_guard g(lock_);
    if (!psi_) return;
    // Every announced block is read, kept or not: the parser hands its blocks out in the order
    // it announced them, so one left unread would put every later code one block behind.
    // Blocks of a stream whose PAT has not come yet are kept too (a guide section can come
    // first, and the parser does not announce it again while its version stands).
    auto block = std::make_unique<vantra::psi::EventBlock>();
    psi_->GetInfo(vantra::psi::kInfoEventBlock, block.get());
    const auto* words = reinterpret_cast<const uint32_t*>(block.get());
    if (words[2] == 0 && words[3] == 0) return;
    // A block is known by what is kept of it: its header and events (what the reader leaves
    // behind them is not part of it).
    const uint32_t n = std::min<uint32_t>(block->num_events, uint32_t(std::size(block->events)));
    const uint32_t length = uint32_t(offsetof(vantra::psi::EventBlock, events) + n * sizeof(vantra::psi::EventEntry));
    const uint32_t crc = vantra::psi::Crc32Mpeg(reinterpret_cast<const uint8_t*>(block.get()), length);
    const auto known = atscCrcs_.begin() + atscCrcCount_;
    if (std::find(atscCrcs_.begin(), known, crc) != known) return;
    atscCrcs_[atscCrcCount_] = crc;
    atscCrcCount_ = (atscCrcCount_ + 1) & 0xFFF;
    std::vector<uint8_t> dropped;
    atscEvents_.AddListQueue(block.get(), length, &dropped);
    if (!dropped.empty()) ForgetDroppedAtscBlock(dropped);
  }
  PostNotifyMessage(kEvAtscEvents, 0);
}

// A full queue dropped its oldest block unread: neither the player nor the parser counts it as
// offered any more, so the broadcast's next repetition of its sections is offered again.
void CTsPlayer::ForgetDroppedAtscBlock(const std::vector<uint8_t>& block) {
  const uint32_t crc = vantra::psi::Crc32Mpeg(block.data(), block.size());
  const auto known = atscCrcs_.begin() + atscCrcCount_;
  const auto at = std::find(atscCrcs_.begin(), known, crc);
  if (at != known) {
    std::copy(at + 1, known, at);
    --atscCrcCount_;
  }
  uint32_t source = 0;
  if (block.size() >= offsetof(vantra::psi::EventBlock, source_id) + sizeof source) {
    std::memcpy(&source, block.data() + offsetof(vantra::psi::EventBlock, source_id), sizeof source);
    if (psi_) psi_->SetInfo(vantra::psi::kInfoForgetEvents, &source);
  }
}

void CTsPlayer::OnPsiAllStreams() {
  bool post = false;
  {
    std::lock_guard g(lock_);
    if (psi_) {
      psi_->GetElementaryPids(&programPids_);
      programPids_.count = std::min<uint16_t>(programPids_.count, 64);
    }
    if (tvFormat_ != 18) {
      const uint32_t programs = programInfo_.count;
      if (channels_.count == programs && scrambled_.count) {
        post = GetVirtualChannelInfo(&channels_);
      } else if (channels_.count != programs && (modulation_ == 2 || modulation_ == 3)) {
        post = MakeVirtualChannelInfo(&channels_);
      }
    }
  }
  if (post) PostNotifyMessage(kEvVirtualChannels, 0);
  PostNotifyMessage(kEvAllStreams, 0);
}

bool CTsPlayer::GetVirtualChannelInfo(vantra::psi::VirtualChannelBlock* block) {
  std::lock_guard g(lock_);
  std::memset(block, 0, sizeof *block);
  if (!psi_) return false;
  psi_->GetInfo(vantra::psi::kInfoVirtualChannels, block);
  block->count = std::min<uint32_t>(block->count, 100);
  block->network_name[sizeof block->network_name - 1] = 0;  // as the channel names below
  if (!block->count) {
    if (channels_.count && programInfo_.count) *block = channels_;
    return true;
  }
  // Only television and radio services stay.
  uint32_t kept = 0;
  for (uint32_t i = 0; i < block->count; ++i) {
    const uint8_t t = block->entries[i].service_type;
    if (t == 2 || t == 3 || t == 17 || t == 18 || t == 26) block->entries[kept++] = block->entries[i];
  }
  for (uint32_t i = kept; i < block->count; ++i) block->entries[i] = vantra::psi::VirtualChannelEntry{};
  block->count = kept;
  // A DVB table whose services carry no logical channel number is numbered by its RF
  // channel for country 49 and by the stand-in digital scanner (a scan must be able to store
  // such a multiplex; the minors from the service list tell its services apart).
  const bool dvb = kept && block->entries[0].service_type >= 16;
  const bool numberByRf = dvb && (country_ == 49 || playerKind_ == 7);
  for (uint32_t i = 0; i < kept; ++i) {
    auto& e = block->entries[i];
    e.name[sizeof e.name - 1] = 0;  // names are terminated whatever the parser gave
    if (!e.modulation) e.modulation = uint8_t(modulation_);
    if (e.num_elements > 16) e.num_elements = 16;
    if (numberByRf && e.major == 0) e.major = rfChannel_;
  }
  return true;
}

// A table from the PAT when the stream brings none: one entry per programme.
bool CTsPlayer::MakeVirtualChannelInfo(vantra::psi::VirtualChannelBlock* block) {
  if (!programPids_.count) return false;
  auto out = std::make_unique<vantra::psi::VirtualChannelBlock>();
  const uint32_t n = std::min<uint32_t>(programInfo_.count, vantra::psi::kMaxListedPrograms);
  for (uint32_t i = 0; i < n && out->count < 100; ++i) {
    const uint16_t program = programInfo_.program_number[i];
    if (!program || program >= 8191) continue;
    auto& e = out->entries[out->count++];
    uint16_t video = 0, audio = 0;
    for (uint16_t k = 0; k < programPids_.count; ++k)
      if (programPids_.program_number[k] == program) video = programPids_.video_pid[k], audio = programPids_.audio_pid[k];
    if (country_ == 49 || (country_ == 82 && modulation_ == 4)) {
      e.major = rfChannel_;
      e.minor = uint16_t(i + 1);
      std::snprintf(e.name, sizeof e.name, "D%d-%d", int(e.major), int(e.minor));
    } else {
      e.major = uint16_t(ChannelNumber(rfChannel_, i));
      e.minor = 1;
      std::snprintf(e.name, sizeof e.name, "D%d", int(e.major));
    }
    e.program_number = program;
    e.source_id = program;
    e.modulation = uint8_t(modulation_);
    e.service_type = (audio && !video) ? 3 : 2;
    bool scrambled = false;
    for (uint16_t k = 0; k < scrambled_.count; ++k)
      scrambled |= (video && scrambled_.pids[k] == video) || (audio && scrambled_.pids[k] == audio);
    e.access_controlled = scrambled;
  }
  out->transport_stream_id = programInfo_.transport_stream_id;
  std::snprintf(out->network_name, sizeof out->network_name, "D%d", int(rfChannel_));
  out->unused[0] = 1;  // origin flag: made from the PAT
  *block = *out;
  return true;
}

void CTsPlayer::ClearVirtualChannelInfo() {
  std::lock_guard g(lock_);
  programInfo_ = vantra::psi::ProgramList{};
  channels_ = vantra::psi::VirtualChannelBlock{};
  programPids_ = vantra::psi::ElementaryPidList{};
  if (psi_) {
    uint32_t zero = 0;
    psi_->SetInfo(vantra::psi::kInfoClearVct, &zero);
  }
}

int32_t CTsPlayer::GetPsiInfo(uint32_t id, void* value) {
  if (!value) return errParam;
  std::lock_guard g(lock_);
  auto* v = static_cast<uint32_t*>(value);
  switch (id) {
    case kPropAvPid: {
      const uint32_t sel = *v;
      uint32_t out = 0;
      if (sel == kPidAlternative) out = (uint32_t(altVideo_) << 16) | altAudio_;
      else if (sel == kPidPmt && psi_) psi_->GetPmtPid(&out);
      else if (sel == kPidAv && psi_) psi_->GetAvPids(&out);
      else if (sel == kPidTeletext) out = (uint32_t(pids_.subtitle) << 16) | pids_.teletext;
      *v = out;
      return 0;
    }
    case kPropProgramNumber: *v = program_; return 0;
    case kPropProgramInfo: std::memcpy(value, &programInfo_, sizeof programInfo_); return 0;
    case kPropNumOfAudioLanguages: *v = 0; if (psi_) psi_->GetAudioCount(v); return 0;
    case kPropAudioLanguage: *v = audioLanguage_; return 0;
    case 0xA0000B05: *v = 0; if (psi_) psi_->GetAudioLanguage(v); return 0;  // the client's language answer
    case kPropAudioType: {
      uint32_t t = 1;
      if (psi_ && !psi_->GetAudioType(&t)) t = 1;
      *v = t;
      return 0;
    }
    case kPropAudioOnly: *v = uint32_t(audioOnly_); return 0;
    case kPropDvbEventBlock:
      dvbEvents_.DeleteListQueue(value, sizeof(vantra::psi::DvbEventBlock));
      return 0;
    case kPropPcrPid: *v = pids_.pcr; return 0;
    case kPropVirtualChannelInfo: {
      auto* block = static_cast<vantra::psi::VirtualChannelBlock*>(value);
      if (directSource_ || !channels_.count) {
        if (!GetVirtualChannelInfo(block)) return errParam;
        if (!block->count && channels_.count) *block = channels_;
      } else {
        *block = channels_;
      }
      return 0;
    }
    case kPropAtscEventBlock: {
      const bool had = atscEvents_.Count() > 0;
      // Blocks are kept up to their last event: the rest of the caller's block reads as zeros.
      if (had) std::memset(value, 0, sizeof(vantra::psi::EventBlock));
      atscEvents_.DeleteListQueue(value, sizeof(vantra::psi::EventBlock));
      return had ? 1 : 0;
    }
    case kPropPsiStatusBlock: std::memcpy(value, psiStatus_, sizeof psiStatus_); return 0;
    case kPropModulation: *v = uint32_t(modulation_); return 0;
    case kPropRecordState: *v = uint32_t(recording_); return 0;
    case kPropRecordBytes: {
      uint64_t bytes = 0;
      if (tsDump_)
        if (auto d = tsDump_.as<IDump>()) d->GetInfo(IDUMP_GET_TOTAL_BYTES, &bytes);
      std::memcpy(value, &bytes, sizeof bytes);
      return 0;
    }
    default: return errParam;
  }
}

int32_t CTsPlayer::SetPsiInfo(uint32_t id, void* value) {
  if (!value) return errParam;
  const uint32_t v = *static_cast<const uint32_t*>(value);
  switch (id) {
    case kPropAvPid: {
      std::lock_guard g(lock_);
      const uint32_t sel = v, pids = static_cast<const uint32_t*>(value)[1];
      if (sel == kPidAv) {
        uint16_t video = uint16_t(pids >> 16), audio = uint16_t(pids & 0xFFFF);
        if (video && video < 16) video = mappedVideo_;
        if (audio && audio < 16) audio = mappedAudio_;
        return graph_ && ChangeAvPids(video, audio) ? 0 : errParam;
      }
      if (sel == kPidTeletext && (teletexter_ || subtitler_)) {
        ChangeTeletextPid(pids);
        return 0;
      }
      if (sel == kPidAlternative) {
        altVideo_ = uint16_t(pids >> 16);
        altAudio_ = uint16_t(pids & 0xFFFF);
      }
      return 0;
    }
    case kPropProgramNumber: {
      // The event thread writes the programme under the lock as the stream's tables change.
      bool change = false;
      {
        std::lock_guard g(lock_);
        change = v && (v & 0xFFFF) != program_;
      }
      if (change) SetProgramNumber(v & 0xFFFF);
      return 0;
    }
    case kPropAudioLanguage: {
      // The viewer's language (1 = the programme's first audio stream) goes to the reader and
      // picks the client's audio stream; a running graph hears it at once.
      std::lock_guard g(lock_);
      if (multiviewOn_) return 0;
      audioLanguage_ = v;
      if (!psi_) return 0;
      psi_->SetInfo(vantra::psi::kInfoUserAudio, &audioLanguage_);
      if (v) psi_->SetAudioIndex(v - 1);
      uint32_t av = 0;
      psi_->GetAvPids(&av);
      const uint16_t video = uint16_t(av >> 16), audio = uint16_t(av & 0xFFFF);
      if (!video && !audio) return 0;
      if (playerKind_ != 7) ChangeAvPids(video, audio);
      pids_.video = video;
      pids_.audio = audio;
      if (recording_) SetProgramSaveInfo();
      uint32_t kind = 0;
      if (psi_->GetAudioType(&kind) && kind && kind <= 4 && int32_t(kind) != audioType_) {
        SetAudioDecoderType(int32_t(kind));
        PostNotifyMessage(kEvAudioType, LPARAM(kind));
      }
      return 0;
    }
    case kPropOptimumPidMapping: optimumMapping_ = v ? 1 : 0; return 0;
    case kPropResetPsi: {
      std::lock_guard g(lock_);
      channels_ = vantra::psi::VirtualChannelBlock{};
      atscCrcCount_ = 0;
      if (psi_) psi_->ClearParserInfo();
      return 0;
    }
    case kPropPreProgramNumber: {
      std::lock_guard g(lock_);
      presetProgram_ = v;
      if (psi_) {
        uint16_t p = uint16_t(v);
        psi_->SetInfo(vantra::psi::kInfoPreferredProgram, &p);
        program_ = v & 0xFFFF;
      }
      return 0;
    }
    case kPropRfChannel: {
      std::lock_guard g(lock_);
      if (v != rfChannel_) {
        if (psi_) {
          uint32_t rf = v;
          psi_->SetInfo(vantra::psi::kInfoChannelNumber, &rf);
        }
        // The parser lets go of the DVB tables on a new channel and maps them again only
        // when the PAT names a network PID; many multiplexes do not, and without the service
        // table there are no channel names to scan.
        MapDvbTables();
        program_ = 1;
        rfChannel_ = uint16_t(v);
      }
      return 0;
    }
    case kPropSignalType: signalType_ = int32_t(v); return 0;
    case kPropModulation: {
      std::lock_guard g(lock_);
      const bool changed = modulation_ != int32_t(v);
      modulation_ = int32_t(v);
      if (psi_) {
        uint32_t m = v;
        psi_->SetInfo(vantra::psi::kInfoModulation, &m);
      }
      if (changed && rendered_) SetFindEncPidInfo(true);
      return 0;
    }
    case kPropScanModulations: {
      // The highest bit set wins; a cable scan forgets every channel's scrambled PIDs.
      int32_t scan = 0;
      for (int32_t bit = 0; bit < 3; ++bit)
        if (v & (1u << bit)) scan = bit + 1;
      if (scan) scanModulation_ = scan;
      if (scan == 2 || scan == 3) RegDeleteTree(HKEY_CURRENT_USER, kEncryptedInfoKey);
      return 0;
    }
    case 0xA0001007: videoWindow_ = *static_cast<HWND const*>(value); return 0;
    default: return errParam;
  }
}

}  // namespace players

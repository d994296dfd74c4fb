// Multiview and picture in picture reached through the player's multiview properties: a
// mosaic of up to four programmes built in the main graph behind the tee, paging through the
// programmes, or a sub-player in a graph of its own whose pump reads the stream ring the tee
// writes, swapped with the main programme on request.
#include <algorithm>
#include <cstring>

#include "graph/dshow_helper.h"
#include "graph/trace.h"
#include "players/multiview.h"
#include "players/ts_player.h"
#include "psi/psi_client.h"
#include "pump/stream_ring.h"
#include "win/clock.h"
#include "win/window.h"

namespace players {
namespace {

constexpr uint32_t kMvType = 0xA0003000, kMvOn = 0xA0003001, kMvNextPage = 0xA0003002, kMvPipProgram = 0xA0003003,
                   kMvPipPosition = 0xA0003004, kMvPipSize = 0xA0003005, kMvPipToggle = 0xA0003007,
                   kMvPointer = 0xA0003008, kMvUseable = 0xA0003009;

}  // namespace

CTsMultiviewer* CTsPlayer::Multiviewer() {
  std::lock_guard g(lock_);
  if (!multiviewer_) multiviewer_ = std::make_unique<CTsMultiviewer>(graph_.get());
  MultiviewProgramTable table{};
  if (psi_) {
    vantra::psi::ElementaryPidList list{};
    psi_->GetElementaryPids(&list);
    static_assert(sizeof list == sizeof table);
    std::memcpy(&table, &list, sizeof table);
  } else {
    std::memcpy(&table, &programPids_, sizeof table);
  }
  MultiviewExclusion exclusion{};
  static_assert(sizeof exclusion == sizeof scrambled_);
  std::memcpy(&exclusion, &scrambled_, sizeof exclusion);
  // The list clamps the counts itself (64 programmes, 64 exclusions).
  multiviewer_->BuildProgramList(&table, &exclusion);
  return multiviewer_.get();
}

int32_t CTsPlayer::GetMultiviewInfo(uint32_t id, void* value) {
  std::lock_guard g(lock_);
  auto* v = static_cast<int32_t*>(value);
  switch (id) {
    case kMvType: *v = multiviewType_; break;
    case kMvOn: *v = multiviewOn_ ? 1 : 0; break;
    case kMvPipProgram: *v = pipPlayer_ ? int32_t(pipPlayer_->Program()) : 0; break;
    case kMvPipPosition: *v = pipPosition_; break;
    case kMvPipSize: *v = pipSize_; break;
    case kMvPointer: {
      // The object's address in the caller's pointer-sized word (the viewer reads a uintptr_t):
      // the picture-in-picture player, else the mosaic's multiviewer; 0 when none.
      CTsMultiviewer* p = pipPlayer_ ? pipPlayer_.get() : multiviewer_.get();
      const uintptr_t bits = reinterpret_cast<uintptr_t>(p);
      std::memcpy(value, &bits, sizeof bits);
      break;
    }
    case kMvUseable: *v = Multiviewer()->ProgramCount() >= 2 ? 1 : 0; break;
    default: break;
  }
  return 0;
}

int32_t CTsPlayer::SetMultiviewInfo(uint32_t id, void* value) {
  std::lock_guard g(lock_);
  const int32_t v = *static_cast<const int32_t*>(value);
  switch (id) {
    case kMvType:
      if (v >= pip && v <= all_view) multiviewType_ = v;
      return 0;
    case kMvOn: return v ? SetMultiviewOn() : EndMultiview();
    case kMvNextPage: return multiviewer_ && multiviewOn_ ? multiviewer_->SetMultiviewNextPage() : 0;
    case kMvPipProgram:
      return pipPlayer_ && multiviewOn_ && v > 0 && v < 0x10000 ? pipPlayer_->SetProgramNumber(uint16_t(v)) : 0;
    case kMvPipPosition:
    case kMvPipSize:
      if (v < 0 || v > 3) return 0;
      (id == kMvPipPosition ? pipPosition_ : pipSize_) = v;
      UpdateMultiviewPosition(multiviewRect_, false);
      return 1;
    case kMvPipToggle: return SetPipToggle();
    default: return 0;
  }
}

int32_t CTsPlayer::SetMultiviewOn() {
  std::lock_guard g(lock_);
  if (!videoRenderer_ || !preview_ || !mappedVideo_ || TimeShifting() || multiviewOn_ || !graph_ || !tee_) return 0;
  CTsMultiviewer* mv = Multiviewer();
  if (mv->ProgramCount() < 2) return 1;  // nothing to show beside the main programme
  if (!multiviewRect_[2] && !multiviewRect_[3] && previewWindow_) {
    RECT r{};
    GetClientRect(previewWindow_, &r);
    multiviewRect_[2] = r.right - r.left;
    multiviewRect_[3] = r.bottom - r.top;
  }
  if (multiviewType_ != pip) {
    StopGraph();
    graph::CDShowHelper(graph_.get()).SetVolume(0);
    int32_t current = 0;
    mv->FindVideoPid(mappedVideo_, &current);
    mv->SetCurrentView(current, demux_.get(), videoRenderer_.get());
    mv->SetOwnerWindow(previewWindow_);
    mv->SetTee(tee_.get());
    mv->SetType(TMultiviewType(multiviewType_));
    mv->SetDecoderType(decoderIndex_, 0);
    mv->SetLayout(multiviewRect_[0], multiviewRect_[1], multiviewRect_[2], multiviewRect_[3]);
    const bool on = mv->SetMultiviewOn() == 1;
    RunGraph();
    if (!on) {
      graph::CDShowHelper(graph_.get()).SetVolume(muted_ ? 0 : volumeLevel_);
      multiviewer_.reset();
      return 0;
    }
    multiviewOn_ = true;
    // The views' renderers take their windows once their streams run.
    win::clock().sleep_ms(2000);
    UpdateMultiviewPosition(multiviewRect_, false);
    return 1;
  }
  // Picture in picture: a sub-player on the tee with the first programme that is not the
  // current one (scrambled ones are not in the list).
  const MultiviewProgramTable& list = mv->ProgramList();
  int32_t other = -1;
  for (int32_t i = 0; i < std::min<int32_t>(list.count, kMultiviewPrograms) && other < 0; ++i)
    if (list.videoPid[i] != mappedVideo_) other = i;
  if (other < 0) return 1;
  if (!streamRing_) streamRing_ = std::make_unique<pump::CStreamRing>();
  pump::StreamRingClear(*streamRing_);
  MultiviewProgramTable table{};
  std::memcpy(&table, &list, sizeof table);
  auto sub = std::make_unique<CMultiviewPlayer>(streamRing_.get(), tee_.get(), graph_.get());
  sub->SetIndex(0);
  sub->SetOwnerWindow(previewWindow_);
  sub->SetLayout(multiviewRect_[0], multiviewRect_[1], multiviewRect_[2], multiviewRect_[3]);
  sub->SetPipArrangement(pipPosition_, pipSize_);
  sub->BuildProgramList(&table, nullptr);
  // A programme without sound maps the null-packet PID, which carries nothing.
  const uint16_t audio = list.audioPid[other] ? list.audioPid[other] : 0x1FFF;
  sub->SetStreams(list.program[other], list.videoPid[other], audio, list.audioType[other]);
  if (sub->ProgramCount() < 2 || !sub->RenderFilters() || !sub->Run()) {
    graph::DebugPrint("%s - picture in picture failed\n", name_);
    return 0;
  }
  pipPlayer_ = std::move(sub);
  multiviewOn_ = true;
  UpdateMultiviewPosition(multiviewRect_, false);
  return 1;
}

int32_t CTsPlayer::EndMultiview() {
  std::lock_guard g(lock_);
  if (!graph_ || !multiviewOn_) return 1;
  multiviewOn_ = false;
  if (pipPlayer_) {
    pipPlayer_->Stop();
    pipPlayer_.reset();
  }
  if (multiviewer_ && multiviewType_ != pip) {
    StopGraph();
    const bool paged = multiviewer_->ProgramCount() > 4;
    multiviewer_->ReleaseViews();
    graph::CDShowHelper(graph_.get()).SetVolume(muted_ ? 0 : volumeLevel_);
    SetPreviewParams();
    // Paging may have put another programme on the main view's pin.
    if (paged && demux_ && mappedVideo_)
      graph::CDShowHelper(graph_.get()).ChangeDemuxerPid(demux_.get(), VideoPinName(), mappedVideo_, 1, 0, nullptr);
    RunGraph();
  }
  multiviewer_.reset();
  return 1;
}

int32_t CTsPlayer::SetPipToggle() {
  std::lock_guard g(lock_);
  if (!pipPlayer_ || !multiviewOn_) return 0;
  const uint32_t sub = pipPlayer_->Program(), main = program_;
  if (sub == main) {
    graph::DebugPrint("%s - same program\n", name_);
    return 1;
  }
  graph::DebugPrint("%s - Main(0x%x) <=> Sub(0x%x)\n", name_, main, sub);
  pipPlayer_->SetProgramNumber(uint16_t(main));
  SetProgramNumber(sub);
  return 1;
}

void CTsPlayer::UpdateMultiviewPosition(const int32_t rect[4], bool refresh) {
  std::lock_guard g(lock_);
  if (rect != multiviewRect_) std::copy(rect, rect + 4, multiviewRect_);
  if (!multiviewOn_) return;
  if (pipPlayer_) {
    pipPlayer_->SetLayout(rect[0], rect[1], rect[2], rect[3]);
    pipPlayer_->SetPipPosition(pipPosition_, pipSize_, 1);
    if (refresh) pipPlayer_->ReattachWindow();
    return;
  }
  if (!multiviewer_) return;
  multiviewer_->SetLayout(rect[0], rect[1], rect[2], rect[3]);
  for (int32_t k = 0; k < 4; ++k)
    if (multiviewer_->ViewProgram(k) >= 0) multiviewer_->PlaceViewInLayout(multiviewer_->ViewRenderer(k), k);
}

}  // namespace players

#include "psi/psi_tables.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <iterator>
#include <memory>
#include <vector>

#include "registry/reg_key.h"
#include "graph/trace.h"
#include "win/debug.h"
#include "win/sync.h"

namespace vantra::psi {

int32_t LocalUtcOffsetMinutes() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  return static_cast<int32_t>(local.tm_gmtoff / 60);
}

struct CPsiTables::Blocks {
  ProgramList list{};
  AvBlock av{};
  StreamTable st{};
  AvBlock perProgram[kMaxListedPrograms]{};
  VirtualChannelBlock vcb{};
  MasterGuideBlock mgt{};
  SystemTimeBlock stt{};
  DvbEventBlock dvbEpg{};
  EventBlock events{};
  // Event blocks announced and not yet read: a later block would overwrite the one slot before
  // the client comes to read it, and an unchanged table is not announced again. Each is kept
  // as its header and the events it holds (a whole block is 225 KiB, mostly empty entries).
  std::deque<std::vector<uint8_t>> pendingEvents;
  AllStreamTables all{};
  VirtualChannelBlock fresh{};
};

namespace {

bool HasAv(const AvBlock& av) { return av.video.count || av.audio.count; }
bool HasAny(const AvBlock& av) { return av.video.count || av.audio.count || av.teletext.count || av.subtitle.count; }
bool IsVideoType(uint32_t t) { return t == 1 || t == 2 || t == 0x80; }

template <class T>
void Clear(T& t) {
  std::memset(&t, 0, sizeof(T));
}

}  // namespace

CPsiTables::CPsiTables(Host host)
    : host_(host), b_(std::make_unique<Blocks>()) {
  HRESULT hr = S_OK;
  proc_ = std::make_unique<CPsiProcessor>(&hr);
  lastVideo_ = lastAudio_ = host == Host::kParserFilter ? 0x1FFF : 0;
}

CPsiTables::~CPsiTables() = default;

void CPsiTables::SetRequestSink(RequestFn fn) {
  std::lock_guard g(m_);
  request_ = std::move(fn);
}
void CPsiTables::SetGraphEventSink(GraphEventFn fn) {
  std::lock_guard g(m_);
  graphEvent_ = std::move(fn);
}
void CPsiTables::SetDemuxControl(std::unique_ptr<CDemuxControl> demux) {
  std::lock_guard g(m_);
  demux_ = std::move(demux);
}
bool CPsiTables::HasDemuxControl() const {
  std::lock_guard g(m_);
  return demux_ != nullptr;
}
void CPsiTables::SetRunState(int state) {
  std::lock_guard g(m_);
  runState_ = state;
}
int CPsiTables::RunState() const {
  std::lock_guard g(m_);
  return runState_;
}
void CPsiTables::EmptyQueue() {
  std::lock_guard g(m_);
  queueRead_ = queueCount_ = 0;
  // Their codes are gone: the kept blocks would be handed out for later codes.
  while (!b_->pendingEvents.empty()) DropOldestBlock();
}
bool CPsiTables::ScanMode() const {
  std::lock_guard g(m_);
  return scan_;
}
bool CPsiTables::Dvb() const {
  std::lock_guard g(m_);
  return dvb_ != 0;
}
uint32_t CPsiTables::Modulation() const {
  std::lock_guard g(m_);
  return modulation_;
}
void CPsiTables::SetKeepPidsMapped(bool keep) {
  std::lock_guard g(m_);
  keepPidsMapped_ = keep;
}

void CPsiTables::PrepareForRun() {
  std::lock_guard g(m_);
  proc_->SetSystemInfo(country_, playerKind_);
  proc_->SetDvb(dvb_);
  proc_->ResetAtsc();
}

void CPsiTables::ClearOnStop() {
  std::lock_guard g(m_);
  runState_ = 0;
  deliver_ = true;
  Clear(b_->av);
  Clear(b_->st);
}

void CPsiTables::EndScanCycle() {
  std::lock_guard g(m_);
  Deliver();
  pmtSeen_ = false;
}

void CPsiTables::Push(uint8_t code) {
  if (queueCount_ == 64) {
    // The oldest code goes, but not one that announces an event block while another code can
    // go: each such code hands out one kept block, so a block's code goes only with its block
    // (whose sections are then taken again on their repeat).
    uint32_t k = 0;
    while (k < queueCount_ && queue_[(queueRead_ + k) % 64] == kEventNewEventBlock) ++k;
    if (k == queueCount_) {
      k = 0;
      if (!b_->pendingEvents.empty()) DropOldestBlock();
    }
    for (uint32_t i = k; i > 0; --i) queue_[(queueRead_ + i) % 64] = queue_[(queueRead_ + i - 1) % 64];
    queueRead_ = (queueRead_ + 1) % 64;
    --queueCount_;
  }
  queue_[(queueRead_ + queueCount_) % 64] = code;
  ++queueCount_;
}

void CPsiTables::PushEventBlock() {
  const EventBlock& e = b_->events;
  const size_t n = std::min<size_t>(e.num_events, std::size(e.events));
  const auto* bytes = reinterpret_cast<const uint8_t*>(&e);
  b_->pendingEvents.emplace_back(bytes, bytes + offsetof(EventBlock, events) + n * sizeof(EventEntry));
  Push(kEventNewEventBlock);  // a full queue of announcements lets the oldest block go with its code
  while (b_->pendingEvents.size() > kPendingEventBlocks) DropOldestBlock();
}

void CPsiTables::DropOldestBlock() {
  // The sections of a block nobody read count as not taken: the processor takes them again
  // when the broadcast repeats them (it announces an unchanged table only once).
  const auto& kept = b_->pendingEvents.front();
  uint32_t source = 0;
  if (kept.size() >= offsetof(EventBlock, source_id) + sizeof source)
    std::memcpy(&source, kept.data() + offsetof(EventBlock, source_id), sizeof source);
  proc_->ForgetEvents(source);
  b_->pendingEvents.pop_front();
}

void CPsiTables::Deliver() {
  if (queueCount_ && deliver_ && notify_) {
    deliver_ = false;
    SetEvent(notify_);
  }
}

// ---- sections ----

int CPsiTables::Parse(const uint8_t* data, size_t length) {
  std::lock_guard g(m_);
  if (runState_ != 1 || !data || !length) return 0;
  if (proc_->Process(data, length) != 1) return 0;
  const bool filter = host_ == Host::kParserFilter;
  if (proc_->PatChanged()) {
    Clear(b_->vcb);
    // The player lets go of the programme's PIDs on a new PAT: the programme's next PMT is
    // told again even when its streams are the same, so that they are mapped again.
    Clear(b_->av);
    pmtSeen_ = false;
    RebuildProgramList();
    PmtRequests(false);
    Push(kEventPatChanged);
    // Services the processor kept from before the PAT (an SDT or a channel table that came
    // first) are listed: it announces an unchanged table only once, so waiting for the next
    // copy would leave them out for good.
    if (filter && RefreshServicesInfo())
      Push(kEventVctChanged);
    else if (MergeVirtualChannels() == 1 && b_->vcb.count && (filter || !scan_))
      Push(kEventVctChanged);
  } else if (proc_->PmtChanged()) {
    pmtSeen_ = true;
    AvBlock before = b_->av;
    SetAvPids(preferred_);
    RefreshStreamInfo(selected_, b_->av, b_->st);
    if (std::memcmp(&before, &b_->av, sizeof(AvBlock)) != 0 && HasAny(b_->av)) {
      Push(kEventStreamsChanged);
      if (filter) CheckCaptions();
    }
  } else if (proc_->VctChanged()) {
    if (MergeVirtualChannels() == 1 && (filter || !scan_)) Push(kEventVctChanged);
  } else if (proc_->SttChanged()) {
    proc_->GetSystemTimeBlock(&b_->stt);
    proc_->SetEitTimeOffset(static_cast<int32_t>(b_->stt.time_offset));
    Push(kEventNewSystemTime);
  } else if (proc_->MgtChanged()) {
    EitRequests(true);
    if (proc_->GetMasterGuideBlock(&b_->mgt)) EitRequests(false);
  } else if (proc_->EitChanged()) {
    proc_->GetEventBlock(&b_->events);
    if (b_->events.num_events) PushEventBlock();
    if (filter) CheckCaptions();
  } else if ((filter || dvb_) && (proc_->NitChanged() | proc_->SdtChanged())) {
    // A DVB multiplex's services come from its SDT and NIT, whichever host reads them.
    if (RefreshServicesInfo() && (filter || !scan_)) Push(kEventVctChanged);
  } else if (filter && proc_->DvbEitChanged()) {
    Clear(b_->events);
    proc_->ConvertDvbEvents(&b_->events);
    if (b_->events.num_events) PushEventBlock();
  }
  if (filter || !scan_) Deliver();
  return 0;
}

void CPsiTables::CheckCaptions() {
  if ((proc_->PmtCaptionFlag() || proc_->EitCaptions()) && graphEvent_) graphEvent_(kEventCaptions);
}

void CPsiTables::RebuildProgramList() {
  ProgramList& l = b_->list;
  Clear(l);
  bool nit = false;
  for (uint32_t i = 0; i < proc_->ProgramCount(); ++i) nit |= proc_->ProgramNumber(i) == 0 && proc_->PmtPid(i) == 16;
  for (uint32_t i = 0; i < proc_->ProgramCount(); ++i) {
    uint32_t number = proc_->ProgramNumber(i), pid = proc_->PmtPid(i);
    if (number == 0 || pid < 1 || pid > 8190) continue;
    // Room is kept for the NIT entry when the PAT has one: further programmes are dropped.
    if (l.count >= kMaxListedPrograms - (nit ? 1 : 0)) continue;
    l.program_number[l.count] = static_cast<uint16_t>(number);
    l.pmt_pid[l.count] = static_cast<uint16_t>(pid);
    ++l.count;
  }
  if (nit) {
    l.program_number[l.count] = 0;
    l.pmt_pid[l.count] = 16;
    ++l.count;
  }
  l.transport_stream_id = static_cast<uint16_t>(proc_->PatTransportStreamId());
  uint16_t lowest = 0;
  for (uint32_t i = 0; i < l.count; ++i)
    if (l.program_number[i] && (!lowest || l.program_number[i] < lowest)) lowest = l.program_number[i];
  selected_ = preferred_ && proc_->FindProgram(preferred_) >= 0 ? preferred_ : lowest;
}

int CPsiTables::RefreshStreamInfo(uint16_t program, AvBlock& av, StreamTable& st) {
  if (proc_->FindProgram(program) < 0) return 0;
  Clear(av);
  Clear(st);
  st.program_number = av.program_number = program;
  st.pcr_pid = av.pcr_pid = static_cast<uint16_t>(proc_->PcrPid(program));
  uint32_t n = proc_->EsCount(program);
  for (uint32_t k = 0; k < n; ++k) {
    EsRecord es;
    if (!proc_->GetEsRecord(program, k, es)) break;
    StreamGroup group{};
    proc_->ClassifyStream(es, group);
    if (group.kind < kKindVideo || group.kind > kKindSubtitle) continue;
    StreamTableGroup* tg = nullptr;
    for (uint32_t i = 0; i < st.group_count; ++i)
      if (st.groups[i].kind == group.kind) tg = &st.groups[i];
    if (!tg) {
      if (st.group_count == 8) continue;
      tg = &st.groups[st.group_count++];
      tg->kind = static_cast<uint16_t>(group.kind);
    }
    for (uint32_t e = 0; e < group.entry_count && tg->count < 16; ++e) {
      const StreamEntry& src = group.entries[e];
      tg->entries[tg->count++] = {src.pid, src.type, src.language, src.page};
    }
  }
  for (uint32_t i = 0; i < st.group_count; ++i) {
    const StreamTableGroup& tg = st.groups[i];
    AvSection* sec = tg.kind == kKindVideo      ? &av.video
                     : tg.kind == kKindAudio    ? &av.audio
                     : tg.kind == kKindTeletext ? &av.teletext
                                                : &av.subtitle;
    for (uint32_t e = 0; e < tg.count && sec->count < 16; ++e) {
      sec->pid[sec->count] = tg.entries[e].pid;
      sec->type[sec->count] = tg.entries[e].type;
      sec->language[sec->count] = tg.entries[e].language;
      ++sec->count;
    }
  }
  return n > 0 ? 1 : 0;
}

void CPsiTables::PmtRequests(bool unmap) {
  if (runState_ != 1 && !unmap) return;
  const bool filter = host_ == Host::kParserFilter;
  if (!unmap)
    for (auto& av : b_->perProgram) Clear(av);
  const ProgramList& l = b_->list;
  for (uint32_t i = 0; i < l.count && i < 47; ++i) {
    uint16_t pid = l.pmt_pid[i];
    if (l.program_number[i] == 0) {
      if (!demux_) continue;
      uint16_t nitPids[] = {0x11, 0x12, 0x14};
      for (uint16_t p : nitPids) {
        if (filter && scan_ && p != 0x11) continue;
        unmap ? demux_->UnmapPid(kPinPsi, p) : demux_->MapPid(kPinPsi, p);
      }
      continue;
    }
    if (!unmap && !filter && !scan_ && request_) request_(pid, 2, 100);
    if (demux_) unmap ? demux_->UnmapPid(kPinPsi, pid) : demux_->MapPid(kPinPsi, pid);
  }
}

void CPsiTables::EitRequests(bool unmap) {
  if (scan_ || (unmap && KeepsPidsMapped())) return;
  const MasterGuideBlock& m = b_->mgt;
  for (uint32_t i = 0; i < std::min<uint32_t>(m.tables_defined, 370); ++i) {
    const MasterGuideEntry& e = m.tables[i];
    if (e.table_type < 0x100 || e.table_type > 0x17F) continue;
    if (demux_) unmap ? demux_->UnmapPid(kPinPsi, e.table_type_pid) : demux_->MapPid(kPinPsi, e.table_type_pid);
    if (!unmap && host_ == Host::kSectionReader && request_) request_(e.table_type_pid, 0xCB, 300);
  }
}

void CPsiTables::SetAvPids(uint16_t requested) {
  const ProgramList& l = b_->list;
  uint32_t count = 0;
  int found = -1;
  for (uint32_t i = 0; i < l.count; ++i) {
    StreamTable scratch;
    if (l.program_number[i] == 0) {
      ++count;  // the NIT entry counts too
      continue;
    }
    RefreshStreamInfo(l.program_number[i], b_->perProgram[i], scratch);
    if (HasAv(b_->perProgram[i])) ++count;
    if (l.program_number[i] == requested) found = static_cast<int>(i);
  }
  if (found >= 0 && HasAv(b_->perProgram[found])) MapAv(b_->perProgram[found]);
  if (count != withStreams_) {
    withStreams_ = count;
    Push(kEventProgramsWithStreams);
  }
  if (found < 0 && l.count && l.program_number[0]) MapAv(b_->perProgram[0]);
}

bool CPsiTables::Scrambled(uint16_t video, uint16_t audio) const {
  if (rfChannel_ == 0) return false;
  registry::RegKey key(HKEY_CURRENT_USER, "Software\\velmo\\OskaHDTV\\data\\EncryptedInfo", false, KEY_QUERY_VALUE);
  if (!key.IsOpen()) return false;
  char name[16];
  std::snprintf(name, sizeof(name), "RF%u", rfChannel_);
  auto value = key.ReadBinary(name);
  if (!value || value->size() < 2) return false;
  const std::vector<uint8_t>& v = *value;
  size_t listed = std::min<size_t>({static_cast<size_t>(v[0] | (v[1] << 8)), (std::min<size_t>(v.size(), 130) - 2) / 2, 64});
  for (size_t i = 0; i < listed; ++i) {
    uint16_t pid = static_cast<uint16_t>(v[2 + 2 * i] | (v[3 + 2 * i] << 8));
    if (pid == video || pid == audio) return true;
  }
  return false;
}

int CPsiTables::MapAv(const AvBlock& av) {
  if (!demux_) return 0;
  const bool filter = host_ == Host::kParserFilter;
  if (KeepsPidsMapped()) return 0;
  if (scan_) {
    if (filter) demux_->MapPid(kPinPsi, 0x1FFB);
    return 0;
  }
  uint16_t video = av.video.count ? av.video.pid[0] : 0;
  uint16_t audio = av.audio.count ? av.audio.pid[0] : 0;
  if (userAudio_ && userAudio_ <= av.audio.count) audio = av.audio.pid[userAudio_ - 1];
  // A map naming no stream, a stream on the null PID or a PCR on PID 0 is a broken table: the
  // pins keep the last good programme's PIDs, as the player does.
  if ((!video && !audio) || video >= 0x1FFF || audio >= 0x1FFF || !av.pcr_pid) return 0;
  if (Scrambled(video, audio)) {
    demux_->MapPid(kPinVideo, 0x1FFF);
    demux_->MapPid(kPinAudio, 0x1FFF);
    lastVideo_ = lastAudio_ = 0x1FFF;
    graph::DebugPrint("   => Encrypted\n");
    return 0;
  }
  auto apply = [&](int kind, uint16_t pid, uint16_t& last, bool remapSame) {
    if (pid && pid != last) {
      demux_->MapPid(kind, pid);
      last = pid;
    } else if (pid && remapSame) {
      demux_->UnmapPid(kind, pid);
      demux_->MapPid(kind, pid);
    } else if (!pid && last) {
      demux_->UnmapPid(kind, last);
      last = 0;
    }
  };
  apply(kPinVideo, video, lastVideo_, true);
  apply(kPinAudio, audio, lastAudio_, forceAudioRemap_);
  forceAudioRemap_ = false;
  demux_->MapPid(kPinPsi, 0x1FFB);
  return 1;
}

int CPsiTables::MergeVirtualChannels() {
  VirtualChannelBlock& fresh = b_->fresh;
  Clear(fresh);
  uint32_t more = 0;
  VirtualChannelBlock& kept = b_->vcb;
  if (!proc_->GetVirtualChannelInfo(&fresh, &more)) return kept.count ? 1 : 0;
  kept.transport_stream_id = fresh.transport_stream_id;
  kept.original_network_id = fresh.original_network_id;
  std::memcpy(kept.network_name, fresh.network_name, sizeof(kept.network_name));
  for (uint32_t i = 0; i < std::min<uint32_t>(fresh.count, 100); ++i) {
    const VirtualChannelEntry& e = fresh.entries[i];
    bool known = false;
    for (uint32_t k = 0; k < kept.count && !known; ++k) {
      const VirtualChannelEntry& o = kept.entries[k];
      known = o.major == e.major && o.minor == e.minor && o.program_number == e.program_number &&
              std::memcmp(o.name, e.name, sizeof(o.name)) == 0;
    }
    // The block holds 100 channels: later ones are dropped.
    if (!known && kept.count < 100) kept.entries[kept.count++] = e;
  }
  return 1;
}

int CPsiTables::RefreshServicesInfo() {
  VirtualChannelBlock& fresh = b_->fresh;
  Clear(fresh);
  int result = proc_->GetServicesInfo(&fresh);
  if (std::memcmp(&fresh, &b_->vcb, sizeof(VirtualChannelBlock)) == 0) return 0;
  b_->vcb = fresh;
  return result;
}

void CPsiTables::SelectProgram(uint16_t program) {
  if (proc_->FindProgram(program) < 0) return;
  AvBlock av;
  StreamTable st;
  RefreshStreamInfo(program, av, st);
  MapAv(av);
  b_->av = av;
  b_->st = st;
  selected_ = preferred_ = program;
  if (HasAny(av)) {
    Push(kEventStreamsChanged);
    Deliver();
  }
}

void CPsiTables::ChangeChannel(uint32_t channel) {
  if (channel != rfChannel_ && demux_ && !KeepsPidsMapped()) {
    PmtRequests(true);
    if (!scan_)
      for (uint16_t p : {0x1FFB, 0x11, 0x12, 0x14}) demux_->UnmapPid(kPinPsi, p);
  }
  rfChannel_ = channel;
  pmtSeen_ = false;
}

void CPsiTables::FillVideoPids(uint32_t* array) {
  const ProgramList& l = b_->list;
  for (uint32_t i = 0; i < l.count; ++i) {
    uint16_t number = l.program_number[i];
    if (!number || proc_->FindProgram(number) < 0) continue;
    for (uint32_t k = 0; k < proc_->EsCount(number); ++k) {
      EsRecord es;
      if (proc_->GetEsRecord(number, k, es) && IsVideoType(es.stream_type)) {
        array[i] = (uint32_t{number} << 16) + es.pid;
        break;
      }
    }
  }
}

void CPsiTables::FillElementaryPids(ElementaryPidList& list) {
  Clear(list);
  Clear(b_->all);
  const ProgramList& l = b_->list;
  for (uint32_t i = 0; i < l.count && i < 64; ++i) {
    uint16_t number = l.program_number[i];
    if (proc_->FindProgram(number) < 0) continue;
    uint32_t slot = list.count++;
    list.program_number[slot] = number;
    StreamTable& t = b_->all.tables[i];
    t.program_number = number;
    t.pcr_pid = static_cast<uint16_t>(proc_->PcrPid(number));
    bool audioFound = false;
    for (uint32_t k = 0; k < proc_->EsCount(number); ++k) {
      EsRecord es;
      if (!proc_->GetEsRecord(number, k, es)) break;
      if (IsVideoType(es.stream_type)) list.video_pid[slot] = static_cast<uint16_t>(es.pid);
      uint32_t codec = 0;
      if (!audioFound && proc_->AudioCodecOf(es, codec)) {
        audioFound = true;
        list.audio_pid[slot] = static_cast<uint16_t>(es.pid);
        list.audio_codec[slot] = static_cast<uint16_t>(codec);
      }
      // Room for 8 streams a programme: further ones are dropped.
      if (t.group_count == 8) continue;
      StreamGroup group{};
      proc_->ClassifyStream(es, group);
      StreamTableGroup& tg = t.groups[t.group_count++];
      tg.kind = static_cast<uint16_t>(group.kind);
      if (group.entry_count) {
        tg.count = 1;
        const StreamEntry& e = group.entries[0];
        tg.entries[0] = {e.pid, e.type, e.language, e.page};
      }
    }
  }
}

void CPsiTables::ClearAll() {
  proc_->ResetAll();
  Clear(b_->av);
  Clear(b_->st);
  Clear(b_->dvbEpg);
  Clear(b_->vcb);
  Clear(b_->events);
  b_->pendingEvents.clear();
}

// ---- information codes ----

int CPsiTables::GetInfo(uint32_t code, void* p) {
  if (!p) return 0;
  std::lock_guard g(m_);
  *static_cast<uint32_t*>(p) = 0;
  auto copy = [&](const auto& block) { std::memcpy(p, &block, sizeof(block)); };
  switch (code) {
    case kInfoVideoPids: FillVideoPids(static_cast<uint32_t*>(p)); break;
    case kInfoElementaryPids: FillElementaryPids(*static_cast<ElementaryPidList*>(p)); break;
    case kInfoAllStreamTables: {
      ElementaryPidList scratch;
      FillElementaryPids(scratch);
      copy(b_->all);
      break;
    }
    case kInfoPreferredProgram: *static_cast<uint16_t*>(p) = preferred_; break;
    case kInfoNextEvent:
      if (queueCount_) {
        *static_cast<uint32_t*>(p) = queue_[queueRead_];
        queueRead_ = (queueRead_ + 1) % 64;
        --queueCount_;
      }
      break;
    case kInfoProgramList: copy(b_->list); break;
    case kInfoProgramNumber: *static_cast<uint16_t*>(p) = b_->av.program_number; break;
    case kInfoAvBlock: copy(b_->av); break;
    case kInfoVirtualChannels: copy(b_->vcb); break;
    case kInfoDvbEpg: copy(b_->dvbEpg); break;
    case kInfoStreamTable: copy(b_->st); break;
    case kInfoSystemTime: copy(b_->stt); break;
    case kInfoMasterGuide: copy(b_->mgt); break;
    case kInfoEventBlock:
      // The oldest block announced and not yet read, else the latest.
      if (!b_->pendingEvents.empty()) {
        const auto& kept = b_->pendingEvents.front();
        std::memset(p, 0, sizeof(EventBlock));
        std::memcpy(p, kept.data(), std::min(kept.size(), sizeof(EventBlock)));
        b_->pendingEvents.pop_front();
      } else {
        copy(b_->events);
      }
      break;
    default: break;
  }
  return 0;
}

int CPsiTables::SetInfo(uint32_t code, void* p) {
  if (code > kInfoLastCode) return 0;
  std::lock_guard g(m_);
  // The record's size depends on the code (programme numbers are 16 bits, the change event a
  // handle, some codes carry nothing): a 32-bit value is read only for the codes that carry one.
  bool carries32 = false;
  switch (code) {
    case kInfoCountry: case kInfoPlayerKind: case kInfoDvb: case kInfoUserAudio: case kInfoChannelNumber:
    case kInfoScanMode: case kInfoForceAudioRemap: case kInfoModulation: case kInfoTimeZone: case kInfoForgetEvents:
      carries32 = true;
      break;
    default: break;
  }
  const uint32_t v = p && carries32 ? *static_cast<const uint32_t*>(p) : 0;
  switch (code) {
    case kInfoClear: ClearAll(); break;
    case kInfoChangeEvent: notify_ = p ? *static_cast<HANDLE*>(p) : nullptr; break;
    case kInfoCountry:
      country_ = v;
      proc_->SetSystemInfo(country_, playerKind_);
      break;
    case kInfoPlayerKind:
      playerKind_ = v;
      proc_->SetSystemInfo(country_, playerKind_);
      break;
    case kInfoDvb:
      dvb_ = v;
      proc_->SetDvb(dvb_);
      if (v == 1) keepPidsMapped_ = false;
      break;
    case kInfoUserAudio:
      if (v != userAudio_) {
        userAudio_ = v;
        AvBlock av;
        StreamTable st;
        if (RefreshStreamInfo(selected_, av, st)) MapAv(av);
      }
      break;
    case kInfoPreferredProgram:
      if (p && *static_cast<uint16_t*>(p)) preferred_ = *static_cast<uint16_t*>(p);
      break;
    case kInfoChannelNumber: ChangeChannel(v); break;
    case kInfoScanMode: scan_ = v != 0; break;
    case kInfoForceAudioRemap: forceAudioRemap_ = v != 0; break;
    case kInfoModulation:
      modulation_ = v;
      proc_->SetModulation(v);
      break;
    case kInfoProgramNumber:
      if (p) SelectProgram(*static_cast<uint16_t*>(p));
      break;
    case kInfoClearVct:
      Clear(b_->vcb);
      proc_->ResetAtsc();
      break;
    case kInfoTimeZone: proc_->SetDvbLocalTimeOffset(static_cast<int32_t>(v)); break;
    case kInfoEventHandlingDone:
      deliver_ = true;
      Deliver();
      break;
    case kInfoClearSystemTime: Clear(b_->stt); break;
    case kInfoClearMasterGuide: Clear(b_->mgt); break;
    case kInfoClearEventBlock: Clear(b_->events); break;
    case kInfoForgetEvents:
      if (p) proc_->ForgetEvents(v);
      break;
    default: break;
  }
  return 0;
}

}  // namespace vantra::psi

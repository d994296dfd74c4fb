/*
 * Tunes a DMB receiver, reads the service list of the tuned ensemble and turns it into a virtual
 * channel table. SetInfo stores the tuner record that Render needs to add the tuner filter, and
 * later picks the channel. A signal query in GetInfo that finds quality wakes the worker thread,
 * which reads the list, stores it and posts a notification. lock_ guards tuner and channel,
 * dataLock_ the record, table and generation, eventLock_ the worker's flags. Where lock_ and
 * dataLock_ nest, lock_ is taken first.
 */
#include "players/dmb_scanner.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dshow/controls.h"
#include "dshow/guids.h"
#include "graph/dshow_helper.h"
#include "ks/tvtuner.h"
#include "players/factory.h"

namespace players {

namespace {
constexpr GUID kPropsetOskaTuner = guid("1AEB4FC5-6B60-4A33-944B-51ECF1CEB199");
constexpr int32_t errNoTuner = 13;
// A failed read is tried again after this pause, not at once.
constexpr auto kRetryPause = std::chrono::milliseconds(200);
}  // namespace

// Fixed layout: a 24-byte header, then ten service slots of 48 bytes, which fill the 504 bytes
// exactly (24 + 48 * 10). Each slot holds the component count at 0, the name at 2, up to twelve
// type codes from 20 and up to twelve ids from 32. Both counts come from the device, so they are
// clamped before they index anything.
void ConvertFicToChannels(const uint8_t (&r)[504], uint16_t rfChannel, vantra::psi::VirtualChannelBlock& t) {
  t = vantra::psi::VirtualChannelBlock{};
  uint16_t count = 0, ensemble = 0;
  std::memcpy(&count, r, 2);
  std::memcpy(&ensemble, r + 2, 2);
  t.transport_stream_id = ensemble;
  std::memcpy(t.network_name, r + 4, 18);
  t.original_network_id = 0;
  const int services = std::min<int>(count, 10);
  for (int s = 0; s < services; ++s) {
    const uint8_t* e = r + 24 + 48 * s;
    const uint8_t components = std::min<uint8_t>(e[0], 12);
    const uint8_t code = e[20];
    if (code > 1) continue;  // only video (1) and audio (0) services are channels
    // The count goes up here, so minor and program_number below start at 1 and stay consecutive
    // over skipped services. With first codes 1, 2, 0 the table gets two entries, numbered 1 and
    // 2.
    vantra::psi::VirtualChannelEntry& v = t.entries[t.count++];
    std::memcpy(v.name, e + 2, 18);
    v.major = rfChannel;
    v.minor = uint16_t(t.count);
    v.program_number = uint16_t(t.count);
    v.modulation = 4;
    v.service_type = code == 1 ? 2 : 3;
    v.channel_tsid = ensemble;
    v.source_id = e[32];  // the first component's sub-channel id
    v.num_elements = components;
    for (int c = 0; c < components; ++c) {
      const uint8_t type = e[20 + c];
      // Component code 0 becomes stream type 3, code 1 becomes 2 and the rest 6, in line with
      // service_type above, which is 2 for video and 3 for audio.
      v.stream_type[c] = type == 0 ? 3 : type == 1 ? 2 : 6;
      v.elementary_pid[c] = e[32 + c];
    }
  }
}

CDmbScanner::CDmbScanner(int32_t dependent, int32_t adapter) : CTsPlayer(adapter, 0), dependent_(dependent) {
  playerKind_ = 11;
  std::snprintf(name_, sizeof name_, "%s", "DmbScanner");
}

// The worker uses this object's members, and destroying a std::thread that is still joinable ends
// the process, so it is joined first.
CDmbScanner::~CDmbScanner() { StopWorker(); }

// Can be called again: an existing graph and tuner are kept. Without a device path from an earlier
// SetInfo no tuner is added, and the call ends with errNoTuner.
int32_t CDmbScanner::Render() {
  std::lock_guard g(lock_);
  if (!graph_) graph::CDShowHelper::CreateFilterGraph(graph_.put());
  if (!tuner_ && graph_) {
    graph::CDShowHelper h(graph_.get());
    // Forces a terminator, as the path was copied from a caller's record and is used as a C string
    // next.
    tvTuner_.devicePath[sizeof tvTuner_.devicePath - 1] = 0;
    if (tvTuner_.devicePath[0]) h.AddKsFilter2(KSCATEGORY_TVTUNER, tvTuner_.devicePath, tuner_.put(), 1, 0);
  }
  if (!tuner_) return error_ = errNoTuner;
  rendered_ = 1;
  return error_ = errNone;
}

int32_t CDmbScanner::SetFrequency(uint32_t hz) { return SetTunerFrequency(tuner_.get(), hz); }

// The flag is set under eventLock_, so a wake-up cannot slip between the worker's test and its
// wait. Several signals before a read merge into one.
void CDmbScanner::Signal() {
  std::lock_guard g(eventLock_);
  signalled_ = true;
  event_.notify_all();
}

// One read of the service list: the record and table are taken only when the channel has not
// changed while the tuner answered, so the posted table describes one ensemble.
bool CDmbScanner::ProcessFicInfo() {
  ComPtr<IKsPropertySet> props;
  uint32_t generation;
  uint16_t channel;
  {
    // The locks are held only to copy what the read needs. The driver call below runs without any,
    // so a slow tuner does not block SetInfo or GetInfo.
    std::lock_guard g(lock_);
    props = tuner_.as<IKsPropertySet>();
    channel = channel_;
  }
  {
    std::lock_guard d(dataLock_);
    generation = generation_;
  }
  if (!props) return false;
  uint8_t buffer[552] = {};
  const uint32_t sub = 254;
  const uint16_t kind = 3;
  std::memcpy(buffer + 24, &sub, 4);
  std::memcpy(buffer + 28, &kind, 2);
  DWORD returned = 0;
  // The request is the 528 bytes from offset 24 (24 + 528 = 552), and the answer is written over
  // the whole of the same buffer.
  if (FAILED(props->Get(kPropsetOskaTuner, 0xFAD6, buffer + 24, 528, buffer, sizeof buffer, &returned))) return false;
  uint16_t length = 0;
  std::memcpy(&length, buffer + 30, 2);
  uint8_t record[504] = {};
  // The length comes from the device and is cut to the record size. A length of 120 copies 120
  // bytes and leaves the rest zero; 600 copies 504.
  std::memcpy(record, buffer + 36, std::min<size_t>({length, sizeof record, sizeof buffer - 36}));
  vantra::psi::VirtualChannelBlock table{};
  ConvertFicToChannels(record, channel, table);
  {
    std::lock_guard d(dataLock_);
    if (generation != generation_) return true;  // the channel moved on: this list is stale
    std::memcpy(record_, record, sizeof record);
    table2_ = table;
  }
  PostNotifyMessage(kEvVirtualChannels, LPARAM(&table2_));
  return true;
}

// A failed read leaves signalled_ set, so after the pause the wait at the top passes at once and
// the read is repeated. The pause watches only stop_, so new signals do not shorten it. eventLock_
// is released before ProcessFicInfo, which takes the other locks.
void CDmbScanner::WorkerLoop() {
  for (;;) {
    {
      std::unique_lock l(eventLock_);
      event_.wait(l, [this] { return signalled_ || stop_; });
      if (stop_) return;
    }
    const bool ok = ProcessFicInfo();
    std::unique_lock l(eventLock_);
    if (ok) {
      signalled_ = false;  // the next locked signal query sets it again
    } else if (event_.wait_for(l, kRetryPause, [this] { return stop_; })) {
      return;
    }
  }
}

// Callers must not hold lock_, dataLock_ or eventLock_: the worker may need each of them before it
// can end, and the join would wait forever. Does nothing harmful when no worker runs.
void CDmbScanner::StopWorker() {
  {
    std::lock_guard g(eventLock_);
    stop_ = true;
    event_.notify_all();
  }
  // Joined, never abandoned: a read under way ends before the player goes.
  if (worker_.joinable()) worker_.join();
}

int32_t CDmbScanner::Run() {
  // Assigning to a std::thread that is still joinable ends the process, so an earlier worker is
  // joined before a new one is made. The flags are reset after that, or the old thread could miss
  // its stop.
  StopWorker();
  {
    std::lock_guard g(eventLock_);
    signalled_ = false;
    stop_ = false;
  }
  RunGraph();
  worker_ = std::thread([this] { WorkerLoop(); });
  return 0;
}

int32_t CDmbScanner::Stop() {
  StopWorker();
  return CTsPlayer::Stop();
}

int32_t CDmbScanner::SetInfo(uint32_t id, void* value) {
  if (!value) return errParam;
  std::lock_guard g(lock_);
  if (id == 0xA0000219) {
    const auto* a = static_cast<const graph::AdapterRecord*>(value);
    // The caller's count is clamped to the array bounds. If several filters are tuners, the last
    // one is kept.
    const int n = std::clamp<int32_t>(a->filterCount, 0, graph::kMaxAdapterFilters);
    for (int i = 0; i < n; ++i)
      if (a->filters[i].type == graph::kFilterTvTuner) tvTuner_ = a->filters[i];
    return CTsPlayer::SetInfo(id, value);
  }
  if (id == 0xA0000B0F) {
    channel_ = static_cast<uint16_t>(*static_cast<uint32_t*>(value));
    // Before Render, or with an index of 22 or more, only channel_ changes; frequency, record and
    // table stay as they were.
    if (rendered_ && channel_ < 22) {
      // The table is in kHz and the tuner takes Hz: 200000 becomes 200000000. A zero entry tunes
      // nothing and also turns off the signal query in GetInfo.
      frequency_ = table_.kHz[channel_] * 1000;
      if (frequency_) SetFrequency(frequency_);
      std::lock_guard d(dataLock_);
      // A read that started under the old generation now drops its result, and the cleared record
      // and table keep GetInfo from serving the previous channel's list.
      ++generation_;
      std::memset(record_, 0, sizeof record_);
      table2_ = vantra::psi::VirtualChannelBlock{};
    }
    return error_;
  }
  if ((id & 0xFFFFFF00) == 0xA0000B00) return error_;
  if ((id & 0xFFFFF000) == 0xA0004000) {
    // Only the table is replaced; the tuned frequency stays until the next channel is set.
    if (id == kDmbChannelGroups) table_ = BuildDmbChannelTable(*static_cast<uint32_t*>(value));
    return error_;
  }
  return CTsPlayer::SetInfo(id, value);
}

int32_t CDmbScanner::GetInfo(uint32_t id, void* value) {
  if (!value) return errParam;
  std::lock_guard g(lock_);
  if ((id & 0xFFFFFF00) == 0xA0000500) {
    auto* out = static_cast<int32_t*>(value);
    switch (id) {
      case 0xA0000504: *out = 4; break;
      case 0xA0000505: *out = table_.minimum; break;
      case 0xA0000506: *out = table_.maximum; break;
      case 0xA0000507: *out = quality_; break;
      case 0xA000050B: *out = 1; break;
      case 0xA0000508: {
        quality_ = 0;
        if (!frequency_) break;  // nothing tuned: no read, no signal to the worker
        auto tv = tuner_.as<IAMTVTuner>();
        // SignalPresent packs two values: the low 16 bits go to the caller, the high 16 are kept
        // as quality for 0xA0000507. So 0x00500001 gives 1 and a quality of 80. If the query
        // fails, the caller's value is left untouched and quality stays 0.
        LONG v = 0;
        if (tv && SUCCEEDED(tv->SignalPresent(&v))) {
          *out = v & 0xFFFF;
          quality_ = v >> 16;
        }
        // Only a channel with some quality is worth a list read, so it is the caller's polling
        // that drives the worker.
        if (quality_ != 0) Signal();
        break;
      }
      default: break;
    }
    return 0;
  }
  if (id == kPropVirtualChannelInfo) {
    std::lock_guard d(dataLock_);
    // Copied under dataLock_, so the caller gets one whole table and never half of a new one. The
    // buffer must hold the full block.
    std::memcpy(value, &table2_, sizeof table2_);
    return error_;
  }
  if ((id & 0xFFFFFF00) == 0xA0000C00) return error_;
  if (id == kDmbServiceList) {
    std::lock_guard d(dataLock_);
    std::memcpy(value, record_, sizeof record_);
    return error_;
  }
  if ((id & 0xFFFFF000) == 0xA0004000) return error_;
  return CTsPlayer::GetInfo(id, value);
}

void RegisterDmbScanner() {
  SetPlayerMaker(PlayerClass::DmbScanner,
                 [](const PlayerArgs& a) -> CPlayer* { return new CDmbScanner(a.dependent, 0); });
}

}  // namespace players

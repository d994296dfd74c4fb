/*
 * Keeps the channel tables in step: each RF channel owns its sub-channels, and a flat list points
 * at the same objects for zapping and the user's own order. Additions go through Append and
 * removals drop the flat pointer too, so both lists hold the same set. The loaders for engine
 * blocks take a recursive lock, since merging calls the replacing loader while holding it. Sorting
 * reorders either the RF list or the flat one, so an index holds only until the next sort or
 * change.
 */
#include "shell/ch_manager.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "settings/channel_codes.h"
#include "vantra/bits.h"

namespace vantra::shell {

using settings::IsDigitalChannel;

bool IsTvService(int t) { return t == 1 || t == 2 || t == 17; }
bool IsRadioService(int t) { return t == 3 || t == 18 || t == 26; }
bool IsDataService(int t) { return t == 4; }

namespace {
int32_t MadeDigital(int32_t code) {
  if (code > 0) settings::ToDigitalChannel(code);
  return code;
}
// A name that fills all 40 bytes has no terminator, so the length is bounded.
std::string Name40(const char* p) { return std::string(p, strnlen(p, 40)); }
// The count comes with the block, so loops over entries stop at 100 whatever it says.
size_t Count(const VirtualChannelBlock& b) { return std::min<size_t>(b.count, 100); }
int ModRank(int m) { return m == 4 ? 0 : (m == 2 || m == 3) ? 1 : 9; }
}  // namespace

// Leaves s.code alone; callers that store the result set it from the RF channel afterwards.
void TChManager::EntryToSubChannel(const VirtualChannelEntry& e, TSubChannel& s) {
  s.name = Name40(e.name);
  s.major = e.major;
  s.minor = e.minor;
  s.programNumber = e.program_number;
  s.modulation = e.modulation;
  s.serviceType = e.service_type;
  s.channelTsid = e.channel_tsid;
  s.sourceId = e.source_id;
  s.scrambled = e.access_controlled;
  s.reserved = e.pcr_pid;
  s.numElements = e.num_elements;
  std::memcpy(s.streamTypes.data(), e.stream_type, sizeof e.stream_type);
  std::memcpy(s.pids.data(), e.elementary_pid, sizeof e.elementary_pid);
}

void TChManager::SubChannelToEntry(const TSubChannel& s, VirtualChannelEntry& e) {
  std::memset(&e, 0, sizeof e);
  std::memcpy(e.name, s.name.data(), std::min<size_t>(s.name.size(), 39));
  e.major = static_cast<uint16_t>(s.major);
  e.minor = static_cast<uint16_t>(s.minor);
  e.program_number = static_cast<uint16_t>(s.programNumber);
  e.modulation = s.modulation;
  e.service_type = s.serviceType;
  e.channel_tsid = s.channelTsid;
  e.source_id = s.sourceId;
  e.access_controlled = s.scrambled;
  e.pcr_pid = s.reserved;
  e.num_elements = s.numElements;
  std::memcpy(e.stream_type, s.streamTypes.data(), sizeof e.stream_type);
  std::memcpy(e.elementary_pid, s.pids.data(), sizeof e.elementary_pid);
}

void TChManager::StationRecordToSubChannel(const TStationRecord& r, TSubChannel& s) {
  s = TSubChannel{};
  s.major = r.major;
  s.minor = r.minor;
  s.programNumber = r.programNumber;
  s.code = r.code;
  s.serviceType = r.serviceType;
  s.modulation = r.modulation;
  s.scrambled = r.scrambled;
  s.name = Name40(r.name);
}

void TChManager::SubChannelToStationRecord(const TSubChannel& s, TStationRecord& r) {
  std::memset(&r, 0, sizeof r);
  r.major = static_cast<uint16_t>(s.major);
  r.minor = static_cast<uint16_t>(s.minor);
  r.programNumber = static_cast<uint16_t>(s.programNumber);
  r.code = static_cast<uint16_t>(s.code);
  r.serviceType = s.serviceType;
  r.modulation = s.modulation;
  r.scrambled = s.scrambled;
  // At most 39 bytes go into the zeroed field, so the name keeps a terminator and a 40-byte name
  // loses its last byte.
  std::memcpy(r.name, s.name.data(), std::min<size_t>(s.name.size(), 39));
}

// MergeVirtualChannels copies entries into a known RF channel only from a block that passes here.
// Type 1 with major 0 passes, while a single type 17 entry with major 0 fails the whole block.
bool TChManager::IsChannelTableComplete(const VirtualChannelBlock& b) {
  if (b.network_name[0] == 0) return false;
  for (size_t i = 0; i < Count(b); ++i) {
    const auto& e = b.entries[i];
    if (e.service_type == 0 || e.service_type == 16 || (e.major == 0 && e.service_type > 16)) return false;
  }
  return true;
}

// ---- Lists ----

TRfChannel* TChManager::FindRf(int32_t code) const {
  for (const auto& r : rf_)
    if (r->code == code) return r.get();
  return nullptr;
}

void TChManager::RemoveFromFlat(const TSubChannel* s) { std::erase(flat_, s); }

void TChManager::DisposeSubs(TRfChannel& rf) {
  for (const auto& s : rf.subs) RemoveFromFlat(s.get());
  rf.subs.clear();
}

TSubChannel& TChManager::Append(TRfChannel& rf) {
  // Each sub-channel is its own heap object, so the flat list's pointers stay valid when subs
  // grows.
  rf.subs.push_back(std::make_unique<TSubChannel>());
  flat_.push_back(rf.subs.back().get());
  return *rf.subs.back();
}

void TChManager::Clear() {
  while (!rf_.empty()) rf_.pop_back();
  flat_.clear();
  codeCount_ = 0;
}

// The RF channel itself stays, with its name and stream id but no sub-channels.
void TChManager::ClearSubChannels(int32_t code) {
  if (TRfChannel* rf = FindRf(code)) DisposeSubs(*rf);
}

void TChManager::SetRfChannel(int32_t code, const VirtualChannelBlock& block) {
  code = MadeDigital(code);
  std::lock_guard g(lock_);
  TRfChannel* rf = FindRf(code);
  if (!rf) {
    rf_.push_back(std::make_unique<TRfChannel>());
    rf = rf_.back().get();
    rf->code = code;
    rf->flag = OriginFlag(block);
  } else {
    DisposeSubs(*rf);
  }
  rf->name = Name40(block.network_name);
  rf->tsid = block.transport_stream_id;
  // Three passes order the services TV, radio, data, each in block order: types 3, 1, 4, 2 are
  // stored as 1, 2, 3, 4. Other types are left out.
  for (auto pass : {IsTvService, IsRadioService, IsDataService}) {
    for (size_t i = 0; i < Count(block); ++i) {
      if (!pass(block.entries[i].service_type)) continue;
      TSubChannel& s = Append(*rf);
      EntryToSubChannel(block.entries[i], s);
      s.code = rf->code;
    }
  }
  if (SortOnChange) Sort(ListMode);
}

bool TChManager::MergeVirtualChannels(int32_t code, const VirtualChannelBlock& block) {
  code = MadeDigital(code);
  std::lock_guard g(lock_);
  bool changed = false;
  TRfChannel* rf = FindRf(code);
  if (!rf) {
    SetRfChannel(code, block);
  } else {
    // Services without a source id, such as those SetRfChannelFromPat makes, give way to the
    // block's. Going backwards keeps the indexes still to visit correct after an erase.
    for (size_t i = rf->subs.size(); i-- > 0;) {
      if (rf->subs[i]->sourceId != 0) continue;
      RemoveFromFlat(rf->subs[i].get());
      rf->subs.erase(rf->subs.begin() + static_cast<ptrdiff_t>(i));
    }
    VirtualChannelBlock current;
    GetVirtualChannelInfo(code, current);
    // The table is written out as a block and compared byte by byte, so a repeat of what is
    // already held needs no update.
    if (std::memcmp(&current, &block, sizeof block) != 0 && IsChannelTableComplete(block)) {
      for (size_t i = 0; i < Count(block); ++i) {
        const auto& e = block.entries[i];
        bool found = false;
        for (auto& s : rf->subs) {
          if (s->programNumber != e.program_number) continue;
          found = true;
          // A block with its flag set may not overwrite an RF channel whose flag is 0; the other
          // three combinations may.
          if (rf->flag || OriginFlag(block) == 0) {
            EntryToSubChannel(e, *s);
            s->code = rf->code;
            changed = true;
          }
        }
        if (!found) {
          TSubChannel& s = Append(*rf);
          EntryToSubChannel(e, s);
          s.code = rf->code;
        }
      }
      if (changed) {
        rf->name = Name40(block.network_name);
        rf->tsid = block.transport_stream_id;
        rf->flag = OriginFlag(block);
      }
    }
  }
  Sort(ListMode);
  return changed;
}

void TChManager::SetRfChannelFromPat(int32_t code, std::span<const uint8_t> block) {
  ByteReader r(block);
  const uint32_t count = r.u32le();
  ByteReader t(block);
  t.seek(258);
  const uint16_t tsid = t.u16le();
  if (block.size() < 260) return;  // a short block is not a programme list
  std::lock_guard g(lock_);
  // An id already held under another code means the multiplex is in the table, so this block is
  // dropped. Id 0 identifies nothing and skips the test.
  if (tsid >= 1) {
    const int other = IndexOfRfByTsid(tsid);
    if (other >= 0 && rf_[static_cast<size_t>(other)]->code != code) return;
  }
  TRfChannel* rf = FindRf(code);
  if (!rf) {
    rf_.push_back(std::make_unique<TRfChannel>());
    rf = rf_.back().get();
    rf->code = code;
    rf->flag = 1;
  } else if (rf->tsid != tsid) {
    // A different stream id replaces the old services; with the same id they stay and the loop
    // below adds only missing ones.
    DisposeSubs(*rf);
  }
  rf->name.clear();
  rf->tsid = tsid;
  int32_t rfNumber = code;
  settings::ChannelToRf(rfNumber);
  const std::string label = settings::RfChannelToLabel(rfNumber, Country);
  // Programme numbers sit at 4.., PMT PIDs at 132..: 63 programmes fit the block.
  for (uint32_t i = 0; i < std::min<uint32_t>(count, 63); ++i) {
    ByteReader p(block);
    p.seek(4 + 2 * i);
    const uint16_t program = p.u16le();
    // Row 62 reads its PID at 132 + 124 = 256, the last slot before the stream id at 258; a row 63
    // would take that id for a PID.
    p.seek(132 + 2 * i);
    const uint16_t pmt = p.u16le();
    // In MPEG, programme 0 points at network information and PID 8191 marks null packets, so
    // neither gives a service.
    if (program == 0 || pmt < 1 || pmt > 8190) continue;
    if (std::any_of(rf->subs.begin(), rf->subs.end(), [&](const auto& s) { return s->programNumber == program; }))
      continue;
    TSubChannel& s = Append(*rf);
    s.code = rf->code;
    // Numbers follow the row, skipped rows included: if row 0 holds programme 0, the service in
    // row 1 still gets minor 2.
    s.minor = static_cast<int32_t>(i + 1);
    s.programNumber = program;
    s.serviceType = 17;
    s.name = label == "-1" ? std::to_string(i + 1) : label + "-" + std::to_string(i + 1);
  }
  if (SortOnChange) Sort(ListMode);
}

// Overwrites the sub-channel with the same code and programme number, or appends one. The caller's
// sub.code may change too, since types other than 1 are made digital, so AssignTo and
// CopyRfChannelFrom pass a copy.
void TChManager::AddSubChannel(TSubChannel& sub) {
  if (sub.serviceType != 1) sub.code = MadeDigital(sub.code);
  TRfChannel* rf = FindRf(sub.code);
  if (!rf) {
    rf_.push_back(std::make_unique<TRfChannel>());
    rf = rf_.back().get();
    rf->code = sub.code;
    // The set flag lets a later engine block overwrite these entries in MergeVirtualChannels.
    rf->flag = 1;
  }
  TSubChannel* target = nullptr;
  for (auto& s : rf->subs)
    if (s->programNumber == sub.programNumber) target = s.get();
  if (!target) target = &Append(*rf);
  *target = sub;
}

// Fills in the values of a digital station first, then overrides them for an analog one. An empty
// name is built from the channel label: a label of 7 becomes D7 when digital, and 7 (AIR) or 7
// (CATV) when analog.
void TChManager::StationToSubChannel(const settings::TTunedStation& st, TSubChannel& s, int country) {
  s = TSubChannel{};
  s.code = st.code;
  s.name = st.name.substr(0, 40);
  s.major = st.number;
  s.minor = 1;
  s.serviceType = 2;
  s.modulation = 4;
  s.programNumber = IsDigitalChannel(st.code) ? 1 : 0;
  int32_t rf = st.code;
  const bool cable = settings::ChannelToRf(rf);
  if (st.analog) {
    if (s.name.empty()) s.name = settings::RfChannelToLabel(rf, country) + (cable ? " (CATV)" : " (AIR)");
    s.programNumber = 0;
    s.serviceType = 1;
    s.minor = 0;
    s.modulation = 0;
  } else if (s.name.empty()) {
    s.name = "D" + settings::RfChannelToLabel(rf, country);
  }
}

// Counts through the RF channels in order, except in ListMode 3, where the index is a place in the
// flat list. With RF channels of 3 and 2 sub-channels, index 4 becomes 4 - 3 = 1, the second one
// of the second RF channel.
TSubChannel* TChManager::SubAt(int index) const {
  if (index < 0) return nullptr;
  if (ListMode == 3) return static_cast<size_t>(index) < flat_.size() ? flat_[static_cast<size_t>(index)] : nullptr;
  for (const auto& rf : rf_) {
    if (static_cast<size_t>(index) < rf->subs.size()) return rf->subs[static_cast<size_t>(index)].get();
    index -= static_cast<int>(rf->subs.size());
  }
  return nullptr;
}

// The index counts within this RF channel, which stays in the table even when its last sub-channel
// goes.
void TChManager::DeleteSubChannel(int32_t code, int index) {
  TRfChannel* rf = FindRf(code);
  if (!rf || index < 0 || static_cast<size_t>(index) >= rf->subs.size()) return;
  RemoveFromFlat(rf->subs[static_cast<size_t>(index)].get());
  rf->subs.erase(rf->subs.begin() + index);
}

void TChManager::DeleteSubChannelAt(int index) {
  TSubChannel* s = SubAt(index);
  if (!s) return;
  // The flat list owns nothing, so the RF channel holding the sub-channel has to be found to free
  // it.
  for (auto& rf : rf_) {
    auto it = std::find_if(rf->subs.begin(), rf->subs.end(), [&](const auto& p) { return p.get() == s; });
    if (it == rf->subs.end()) continue;
    RemoveFromFlat(s);
    rf->subs.erase(it);
    return;
  }
}

void TChManager::MoveSubChannel(int from, int to) {
  const int n = static_cast<int>(flat_.size());
  if (from < 0 || from >= n || to < 0 || to >= n) return;
  TSubChannel* s = flat_[static_cast<size_t>(from)];
  flat_.erase(flat_.begin() + from);
  // The target is the place after the removal: in A B C D, moving 0 to 2 gives B C A D.
  flat_.insert(flat_.begin() + to, s);
}

void TChManager::AssignTo(TChManager& other) const {
  // The target must be another table, since it is emptied before the copying starts.
  other.Clear();
  other.SortOnChange = SortOnChange;
  other.ListMode = ListMode;
  other.Country = Country;
  other.codes_ = codes_;
  other.codeCount_ = std::min(rf_.size(), kMaxCodes);
  for (const auto& rf : rf_)
    for (const auto& s : rf->subs) {
      TSubChannel copy = *s;
      other.AddSubChannel(copy);
    }
  // AddSubChannel creates RF channels without id or name and with flag 1, so these are set
  // afterwards. It creates none for an RF channel without sub-channels, hence the check that both
  // places hold the same code.
  for (size_t i = 0; i < std::min(rf_.size(), other.rf_.size()); ++i) {
    if (other.rf_[i]->code != rf_[i]->code) continue;
    other.rf_[i]->tsid = rf_[i]->tsid;
    other.rf_[i]->name = rf_[i]->name;
    other.rf_[i]->flag = rf_[i]->flag;
  }
}

void TChManager::CopyRfChannelFrom(int32_t code, const TChManager& other) {
  const TRfChannel* src = other.FindRf(code);
  if (!FindRf(code) && src) {
    for (const auto& s : src->subs) {
      TSubChannel copy = *s;
      AddSubChannel(copy);
    }
    // Looked up again because a source without sub-channels creates nothing.
    if (TRfChannel* rf = FindRf(code)) {
      rf->tsid = src->tsid;
      rf->name = src->name;
      rf->flag = src->flag;
    }
  }
  codeCount_ = std::min(rf_.size(), kMaxCodes);
}

// Sort keys are total orders, so the sort never reads outside its range whatever the tables
// hold: RF channels without sub-channels go last, analog ones after digital ones.
void TChManager::Sort(int kind) {
  // Kinds 1 and 2 reorder the RF list and kind 4 the flat list; other kinds, such as 3 for the
  // user's order, change nothing.
  if (kind == 2) {
    std::sort(rf_.begin(), rf_.end(), [](const auto& a, const auto& b) { return a->code < b->code; });
  } else if (kind == 1) {
    // The first sub-channel speaks for its RF channel: a digital one with major 9 gives (0, 9) and
    // sorts before analog code 7, (1, 7).
    auto key = [](const TRfChannel& r) {
      if (r.subs.empty()) return std::tuple<int, int32_t>(2, 0);
      const TSubChannel& s = *r.subs.front();
      return s.serviceType == 1 ? std::tuple<int, int32_t>(1, r.code) : std::tuple<int, int32_t>(0, s.major);
    };
    std::sort(rf_.begin(), rf_.end(), [&](const auto& a, const auto& b) { return key(*a) < key(*b); });
  } else if (kind == 4) {
    // Fields compare left to right: a TV service with modulation 4 and major 9, (0, 0, 0, 9),
    // comes before one with modulation 2 and major 1, (0, 1, 0, 1). Radio follows the other
    // services of its modulation rank.
    auto key = [](const TSubChannel* s) {
      if (!IsDigitalChannel(s->code)) return std::tuple<int, int, int, int32_t, int32_t, int32_t>(1, 0, 0, s->code, 0, 0);
      return std::tuple<int, int, int, int32_t, int32_t, int32_t>(0, ModRank(s->modulation),
                                                                  IsRadioService(s->serviceType), s->major, s->minor,
                                                                  s->programNumber);
    };
    std::sort(flat_.begin(), flat_.end(), [&](const TSubChannel* a, const TSubChannel* b) { return key(a) < key(b); });
  }
}

// ---- Queries ----

int TChManager::GetSubChannelCount() const {
  size_t n = 0;
  for (const auto& rf : rf_) n += rf->subs.size();
  return static_cast<int>(n);
}

int TChManager::GetRfSubChannelCount(int32_t code) const {
  const TRfChannel* rf = FindRf(code);
  return rf ? static_cast<int>(rf->subs.size()) : 0;
}

bool TChManager::GetSubChannel(int index, TSubChannel& out) const {
  const TSubChannel* s = SubAt(index);
  if (s) out = *s;
  return s != nullptr;
}

bool TChManager::GetSortedSubChannel(int index, int kind, TSubChannel& out) {
  Sort(kind);
  if (index < 0 || static_cast<size_t>(index) >= flat_.size()) return false;
  out = *flat_[static_cast<size_t>(index)];
  return true;
}

bool TChManager::GetRfSubChannel(int32_t code, int index, TSubChannel& out) const {
  // On failure only the name and code are reset; the other fields keep what the caller had.
  out.name.clear();
  out.code = 0;
  const TRfChannel* rf = FindRf(code);
  if (!rf || index < 0 || static_cast<size_t>(index) >= rf->subs.size()) return false;
  out = *rf->subs[static_cast<size_t>(index)];
  return true;
}

const TSubChannel* TChManager::FindSub(int32_t code, int32_t program) const {
  const TRfChannel* rf = FindRf(code);
  if (!rf) return nullptr;
  for (const auto& s : rf->subs)
    if (s->programNumber == program) return s.get();
  return nullptr;
}

bool TChManager::FindSubChannel(int32_t code, int32_t program, TSubChannel& out) const {
  const TSubChannel* s = FindSub(code, program);
  if (s) out = *s;
  return s != nullptr;
}

int TChManager::IndexOfRfChannel(int32_t code) const {
  for (size_t i = 0; i < rf_.size(); ++i)
    if (rf_[i]->code == code) return static_cast<int>(i);
  return -1;
}

int TChManager::IndexOfSubChannel(int32_t code, int32_t program) const {
  for (size_t i = 0; i < flat_.size(); ++i)
    if (flat_[i]->code == code && flat_[i]->programNumber == program) return static_cast<int>(i);
  return -1;
}

int TChManager::IndexOfRfByTsid(uint32_t tsid) const {
  // A new RF channel starts with id 0, so 0 would match channels whose id is not known yet.
  if (tsid < 1 || tsid > 65535) return -1;
  for (size_t i = 0; i < rf_.size(); ++i)
    if (rf_[i]->tsid == tsid) return static_cast<int>(i);
  return -1;
}

// Major 0 never matches, which keeps out programmes from the association block. The first hit in
// RF list order wins, so Sort can change the answer.
int TChManager::IndexOfRfByMajor(int32_t major, int32_t program) const {
  for (size_t i = 0; i < rf_.size(); ++i)
    for (const auto& s : rf_[i]->subs)
      if (s->major > 0 && s->major == major && s->programNumber == program) return static_cast<int>(i);
  return -1;
}

bool TChManager::GetVirtualChannelInfo(int32_t code, VirtualChannelBlock& out) const {
  // Cleared even when the code is unknown. MergeVirtualChannels also needs the zeros, as it
  // compares the whole block by bytes.
  std::memset(&out, 0, sizeof out);
  const TRfChannel* rf = FindRf(code);
  if (!rf) return false;
  std::memcpy(out.network_name, rf->name.data(), std::min<size_t>(rf->name.size(), 39));
  out.transport_stream_id = static_cast<uint16_t>(rf->tsid);
  OriginFlag(out) = rf->flag;
  out.count = static_cast<uint32_t>(std::min<size_t>(rf->subs.size(), 100));
  for (size_t i = 0; i < out.count; ++i) SubChannelToEntry(*rf->subs[i], out.entries[i]);
  return true;
}

bool TChManager::GetRfStationRecords(int32_t code, std::vector<TStationRecord>& out) const {
  out.clear();
  const TRfChannel* rf = FindRf(code);
  if (!rf) return false;
  for (const auto& s : rf->subs) SubChannelToStationRecord(*s, out.emplace_back());
  return true;
}

void TChManager::SetChannelCodeList(std::span<const settings::TTunedStation> stations) {
  codeCount_ = 0;
  // Digital stations go in first, because NextChannelCode splits the list at that point. A station
  // marked as both kinds is entered twice, and codes past the 256th are dropped.
  for (bool digital : {true, false})
    for (const auto& st : stations) {
      if ((digital ? st.digital : st.analog) && codeCount_ < kMaxCodes) codes_[codeCount_++] = st.code;
    }
}

bool TChManager::NextChannelCode(bool backward, bool sameKind, int32_t& code) const {
  if (rf_.empty()) return false;
  size_t lo = 0, hi = codeCount_;
  if (sameKind) {
    // Relies on digital codes coming first: with 3 digital and 2 analog codes, digital steps stay
    // in places 0 to 2 and analog ones in 3 and 4.
    const size_t digital = static_cast<size_t>(
        std::count_if(codes_.begin(), codes_.begin() + static_cast<ptrdiff_t>(codeCount_), IsDigitalChannel));
    if (IsDigitalChannel(code)) hi = digital;
    else lo = digital;
  }
  if (lo >= hi) return false;
  const size_t n = hi - lo;
  for (size_t i = lo; i < hi; ++i) {
    if (codes_[i] != code) continue;
    // Adding n - 1 steps back without taking the unsigned index below zero. With lo 3 and n 2, a
    // step forward from place 4 gives 3 + (1 + 1) % 2 = 3.
    code = codes_[lo + (i - lo + (backward ? n - 1 : 1)) % n];
    return true;
  }
  // A code outside the list moves without wrapping. In an ascending list 10, 20, 30, code 25 goes
  // back to 20 or on to 30, code 5 goes back to 10 and code 40 on to 30.
  if (backward) {
    int32_t pick = codes_[lo];
    for (size_t i = lo; i < hi; ++i)
      if (codes_[i] < code) pick = codes_[i];
    code = pick;
  } else {
    int32_t pick = codes_[hi - 1];
    for (size_t i = lo; i < hi; ++i)
      if (codes_[i] > code) {
        pick = codes_[i];
        break;
      }
    code = pick;
  }
  return true;
}

// Steps past scrambled services, at most once round the list: when every one is scrambled
// the step fails instead of going round for ever.
bool TChManager::NextSubChannel(bool backward, int32_t code, int32_t program, TSubChannel& out) {
  // Sorted before the lookup, since the start place is an index into this order.
  Sort(4);
  const size_t n = flat_.size();
  if (n == 0) return false;
  const int found = IndexOfSubChannel(code, program);
  size_t i = found < 0 ? 0 : static_cast<size_t>(found);
  // The last step lands on the start again: from place 1 of 3 going forward the order is 2, 0, 1,
  // so a lone unscrambled service returns itself.
  for (size_t steps = 0; steps < n; ++steps) {
    i = (i + (backward ? n - 1 : 1)) % n;
    if (flat_[i]->scrambled == 0) {
      out = *flat_[i];
      return true;
    }
  }
  return false;
}

bool TChManager::ContainsSubChannel(const TSubChannel& s) const {
  // Major, minor and stream details are not compared, so a service that differs only there counts
  // as present.
  return std::any_of(flat_.begin(), flat_.end(), [&](const TSubChannel* p) {
    return p->name == s.name && p->code == s.code && p->programNumber == s.programNumber &&
           p->serviceType == s.serviceType;
  });
}

bool TChManager::Major2RfChannel(int32_t major, int32_t program, int32_t& code) const {
  // Without a match the caller gets the major back as the code, along with false.
  code = major;
  const int i = IndexOfRfByMajor(major, program);
  if (i < 0) return false;
  code = rf_[static_cast<size_t>(i)]->code;
  return true;
}

// Looks the RF channel up by its full code, as the tables store it (digital and cable
// channels included).
bool TChManager::RfChannel2Major(int32_t code, int32_t& major) const {
  major = code;
  bool ok = false;
  const TRfChannel* rf = FindRf(code);
  if (rf && !rf->subs.empty() && rf->subs.front()->major > 0) {
    major = rf->subs.front()->major;
    ok = true;
    // A digital code whose first sub-channel has major 7 yields 5007, an analog one 7.
    if (IsDigitalChannel(code)) major += 5000;
  }
  return ok;
}

bool TChManager::FindRfByMajor(int32_t& code, int32_t major) const {
  // Searches in flat list order; code keeps its old value when nothing matches.
  for (const TSubChannel* s : flat_)
    if (s->major == major) {
      code = s->code;
      return true;
    }
  return false;
}

int32_t TChManager::GetMinorNumber(int32_t code, int32_t program) const {
  const TSubChannel* s = FindSub(code, program);
  // For an unknown service the programme number stands in for the minor number.
  return s ? s->minor : program;
}

int TChManager::GetModulation(int32_t code, int32_t program) const {
  const TSubChannel* s = FindSub(code, program);
  // An unknown service gets 4, the value StationToSubChannel gives a digital station.
  return s ? s->modulation : 4;
}

bool TChManager::IsRadioSubChannel(int32_t code, int32_t program) const {
  const TSubChannel* s = FindSub(code, program);
  return s && IsRadioService(s->serviceType);
}

std::string TChManager::GetSubChannelName(int32_t code, int32_t program) const {
  const TSubChannel* s = FindSub(code, program);
  // An empty result can mean an unknown service or one without a name.
  return s ? s->name : std::string();
}

}  // namespace vantra::shell

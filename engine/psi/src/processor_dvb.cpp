// DVB SI: network and service tables into the service store, present/following events into
// the event block, TDT and TOT into the time store, and the conversions into the shared blocks.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "psi/processor.h"
#include "psi/psi_util.h"
#include "vantra/bits.h"

namespace vantra::psi {

namespace {
// Calls f(tag, body, body_length) for each whole descriptor of the first 1,024 bytes of a loop
// (the most a loop keeps); a descriptor running past them ends the walk. f returns false to stop.
template <class F>
void ForEachKeptDescriptor(const ByteReader& loop, F f) {
  const size_t kept = std::min<size_t>(loop.size(), 1024);
  for (size_t pos = 0; pos + 2 <= kept;) {
    const uint8_t* desc = loop.data() + pos;
    const size_t len = desc[1];
    // With 1,024 bytes kept, a descriptor at 1020 with a body of 5 would end at 1027, so it is not
    // passed on.
    if (pos + 2 + len > kept) break;
    pos += 2 + len;
    if (!f(desc[0], desc + 2, len)) break;
  }
}
}  // namespace

// Wipes transports, services and network name together. The NIT and SDT trackers are untouched, so
// sections they count as received stay skipped unless those trackers are reset too.
void CPsiProcessor::ClearDvbServices() { std::memset(&services_, 0, sizeof services_); }

// Setting the count to 0 is enough to drop the service records: lookups stop at the count, and a
// slot is cleared when it is next given out.
void CPsiProcessor::ResetDvbEitTable() {
  dvb_eit_.Init();
  dvb_eit_service_count_ = 0;
}

// Matches on the transport stream id alone, without the original network id, and returns -1 when
// there is none. The index is good until ProcessNit swaps records.
int CPsiProcessor::FindTransport(uint16_t tsid) const {
  for (uint32_t i = 0; i < services_.transport_count; ++i)
    if (services_.transports[i].transport_stream_id == tsid) return static_cast<int>(i);
  return -1;
}

void CPsiProcessor::ProcessNit(const uint8_t* s, size_t n) {
  nit_.changed = 0;
  // 16 bytes is an empty NIT: 8 of header, two 2-byte loop lengths and 4 of CRC.
  if (!nit_.ReadHeader(s, n) || n < 16) return;
  if (nit_.extension == nit_.last_id && nit_.Received(nit_.section_number) && nit_.version == nit_.last_version)
    return;
  nit_.changed = 1;
  nit_.Accept();
  ByteReader r(s + 8, n - 12);
  ByteReader nd = r.sub(r.u16be() & 0x0FFF);
  // The network name is picked up only when its descriptor comes first in the loop; otherwise the
  // stored name stays.
  if (nd.size() >= 2 && nd.data()[0] == 0x40) {
    size_t len = std::min<size_t>(nd.data()[1], nd.size() - 2);
    // Clearing first keeps the tail of a longer old name from showing. A name that fills the field
    // has no terminator, so readers must bound it by the field size, as GetServicesInfo does.
    std::memset(services_.network_name, 0, sizeof services_.network_name);
    std::memcpy(services_.network_name, nd.data() + 2, std::min<size_t>(len, sizeof services_.network_name));
  }
  nit_.last_id = nit_.extension;
  nit_.last_version = nit_.version;
  services_.network_id = nit_.extension;
  ByteReader ts = r.sub(r.u16be() & 0x0FFF);
  uint32_t i = 0;
  while (ts.remaining() >= 6 && i < 31) {
    const uint16_t tsid = ts.u16be();
    const uint16_t onid = ts.u16be();
    ByteReader d = ts.sub(ts.u16be() & 0x0FFF);
    int p = FindTransport(tsid);
    if (p < 0) {
      // With the table full, an unknown transport is passed over, but i still advances so that it
      // stays the position within the section.
      if (services_.transport_count >= 32) {
        ++i;
        continue;
      }
      p = static_cast<int>(services_.transport_count++);
      std::memset(&services_.transports[p], 0, sizeof(DvbTransport));
    }
    // If the store holds A, B and the section lists B, A, then B is found at 1 while i is 0, and
    // the swap gives B, A. The last condition keeps i inside the records in use.
    if (p > 0 && static_cast<uint32_t>(p) != i && i < services_.transport_count) {
      // The section's order wins; the record that stood there moves, nothing is lost.
      std::swap(services_.transports[p], services_.transports[i]);
      p = static_cast<int>(i);
    }
    DvbTransport& t = services_.transports[p];
    t.transport_stream_id = tsid;
    t.original_network_id = onid;
    // Tells ProcessSdt that a NIT has described this transport, so a provider name is not used as
    // the network name.
    t.from_nit = 1;
    ForEachKeptDescriptor(d, [&](uint8_t tag, const uint8_t* body, size_t len) {
      if (tag != 0x83) return true;
      const unsigned entries = static_cast<unsigned>(len / 4);
      // Reads entry k of four bytes: a service id, then a channel number in the low 10 bits. Bytes
      // 0x10 0x41 0xFC 0x05 give service 0x1041 and number 5.
      auto entry = [&](unsigned k, uint16_t& sid, uint16_t& lcn) {
        sid = static_cast<uint16_t>((body[4 * k] << 8) | body[1 + 4 * k]);
        lcn = static_cast<uint16_t>(((body[2 + 4 * k] << 8) | body[3 + 4 * k]) & 0x3FF);
      };
      // When services are already listed, only those without a number get one, matched by service
      // id, so numbers set earlier are not overwritten.
      if (t.service_count > 0) {
        for (uint32_t k = 0; k < t.service_count; ++k) {
          DvbService& sv = t.services[k];
          if (sv.lcn != 0) continue;
          for (unsigned e = 0; e < entries; ++e) {
            uint16_t sid, lcn;
            entry(e, sid, lcn);
            if (sv.service_id == 0 || sv.service_id == sid) {
              sv.service_id = sid;
              sv.lcn = lcn;
              break;
            }
          }
        }
      } else {
        // With no services yet, the entries become placeholders holding just id and number. When
        // the SDT arrives, ProcessSdt replaces them and carries the numbers over.
        for (unsigned e = 0; e < entries && e < 64; ++e) {
          DvbService& sv = t.services[e];
          std::memset(&sv, 0, sizeof sv);
          entry(e, sv.service_id, sv.lcn);
          t.service_count = e + 1;
        }
      }
      return true;
    });
    ++i;
  }
  // Transports already stored stay listed (another section of the NIT or the SDT named them).
  services_.transport_count = std::max(services_.transport_count, i);
}

void CPsiProcessor::ProcessSdt(const uint8_t* s, size_t n) {
  sdt_.changed = 0;
  if (!sdt_.ReadHeader(s, n) || n < 15) return;
  if (sdt_.extension == sdt_.last_id && sdt_.Received(sdt_.section_number) && sdt_.version == sdt_.last_version)
    return;
  sdt_.Accept();
  const uint16_t tsid = static_cast<uint16_t>(sdt_.extension);
  sdt_.last_id = tsid;
  sdt_.last_version = sdt_.version;
  int p = FindTransport(tsid);
  if (p < 0) {
    // The tracker is already updated at this point, so a section that finds no free slot leaves
    // changed at 0 and is treated as a repeat next time.
    if (services_.transport_count >= 32) return;
    p = static_cast<int>(services_.transport_count++);
    std::memset(&services_.transports[p], 0, sizeof(DvbTransport));
  }
  DvbTransport& t = services_.transports[p];
  ByteReader r(s + 8, n - 12);
  t.transport_stream_id = tsid;
  t.original_network_id = r.u16be();
  r.skip(1);
  // The copy must be made before the loop, which overwrites t.services in place. An SDT carries
  // the numbers nowhere in the fields read here, so without it those learned from the NIT would be
  // lost.
  transport_work_ = t;  // the old services, for their logical channel numbers
  // Section 0 starts the list afresh; later sections of the same table add to it.
  uint32_t count = sdt_.section_number == 0 ? 0 : t.service_count;
  while (r.remaining() >= 5) {
    const uint16_t sid = r.u16be();
    r.skip(1);
    ByteReader d = r.sub(r.u16be() & 0x0FFF);
    // The descriptors were already consumed through the sub-reader, so skipping a service past the
    // 64th leaves r at the next one.
    if (count >= 64) continue;
    DvbService& sv = t.services[count++];
    std::memset(&sv, 0, sizeof sv);
    sv.service_id = sid;
    for (uint32_t k = 0; k < transport_work_.service_count; ++k)
      if (transport_work_.services[k].service_id == sid) {
        sv.lcn = transport_work_.services[k].lcn;
        break;
      }
    ForEachKeptDescriptor(d, [&](uint8_t tag, const uint8_t* body, size_t len) {
      if (tag != 0x48) return true;
      ByteReader sd(body, len);
      const uint8_t type = sd.u8();
      auto provider = sd.bytes(sd.u8());
      auto name = sd.bytes(sd.u8());
      // A provider name stands in for the network name only while none is stored and no NIT has
      // described this transport.
      if (!t.from_nit && !provider.empty() && services_.network_name[0] == 0) {
        std::memset(services_.network_name, 0, sizeof services_.network_name);
        std::memcpy(services_.network_name, provider.data(), std::min<size_t>(provider.size(), 64));
      }
      // Type and name are stored together; a service without a name keeps type 0, which
      // GetServicesInfo does not pass on.
      if (!name.empty()) {
        sv.service_type = type;
        std::memcpy(sv.name, name.data(), std::min<size_t>(name.size(), sizeof sv.name));
      }
      return false;  // the first service descriptor counts
    });
  }
  t.service_count = count;
  sdt_.changed = 1;
}

void CPsiProcessor::ProcessDvbEit(const uint8_t* s, size_t n) {
  dvb_eit_.changed = 0;
  if (!dvb_eit_.ReadHeader(s, n) || dvb_eit_.section_length < 16 || n < 18) return;
  const uint32_t tsid = (uint32_t{s[8]} << 8) | s[9];
  // Service records belong to one transport stream, so a different id drops them all.
  if (tsid != dvb_eit_.last_id) {
    dvb_eit_.last_id = tsid;
    dvb_eit_service_count_ = 0;
  }
  const uint16_t sid = static_cast<uint16_t>(dvb_eit_.extension);
  const uint16_t first_event = n >= 20 ? static_cast<uint16_t>((s[14] << 8) | s[15]) : 0;
  auto find_service = [&](uint16_t id) -> int {
    for (uint32_t i = 0; i < dvb_eit_service_count_; ++i)
      if (dvb_eit_services_[i].service_id == id) return static_cast<int>(i);
    return -1;
  };
  int svc = find_service(sid);
  // Version and section number alone do not make a repeat: the first event id must also be among
  // those remembered. A section that starts with a new event is therefore taken even under an
  // unchanged version.
  if (svc >= 0 && dvb_eit_.Received(dvb_eit_.section_number) && dvb_eit_services_[svc].version == dvb_eit_.version) {
    const DvbEitService& e = dvb_eit_services_[svc];
    if (std::find(e.event_ids, e.event_ids + std::min<uint32_t>(e.event_count, 128), first_event) !=
        e.event_ids + std::min<uint32_t>(e.event_count, 128))
      return;
  }
  if (s[0] != 0x4E) return;  // only present/following of the actual stream is kept
  dvb_eit_.Accept();
  if (svc < 0) {
    svc = static_cast<int>(dvb_eit_service_count_);
    dvb_eit_services_[svc] = {};
    dvb_eit_services_[svc].service_id = sid;
    // After slot 63 the count wraps to 0, which keeps the index in range. The new record is still
    // reached through svc for this section, and later sections fill the list from slot 0.
    dvb_eit_service_count_ = (dvb_eit_service_count_ + 1) % 64;
  }
  DvbEitService& bk = dvb_eit_services_[svc];
  bk.version = dvb_eit_.version;

  // The block holds one section's events at a time; a section taken for another service replaces
  // them.
  DvbEventBlock& b = dvb_events_;
  b.transport_stream_id = tsid;
  b.original_network_id = (uint32_t{s[10]} << 8) | s[11];
  b.service_id = sid;
  ByteReader r(s + 14, n - 18);
  uint32_t count = 0;
  for (unsigned k = 0; k < 32 && r.remaining() >= 12; ++k) {
    const uint16_t event_id = r.u16be();
    const uint32_t mjd = r.u16be();
    const uint32_t start = r.u24be();
    const uint32_t duration = r.u24be();
    ByteReader d = r.sub(r.u16be() & 0x0FFF);
    uint32_t limit = std::min<uint32_t>(bk.event_count, 128);
    // Event ids fill a ring of 128. At count 127, slot 127 is written and the count becomes 128;
    // at 128, slot 0 is overwritten and it becomes 129; at 255 it returns to 128. Once full, the
    // count stays at 128 or more, so limit covers the whole ring.
    if (std::find(bk.event_ids, bk.event_ids + limit, event_id) == bk.event_ids + limit) {
      bk.event_ids[bk.event_count % 128] = event_id;
      bk.event_count = (bk.event_count + 1) % 128 == 0 ? 128 : bk.event_count + 1;
    }
    dvb_parser_.Parse(d.data(), std::min<size_t>(d.size(), 1024));
    const auto* se = dvb_parser_.Has(0x4D) ? dvb_parser_.Get<ShortEventDescriptor>(0x4D) : nullptr;
    // The id has been remembered by now, so a section that opens with a nameless event is still
    // recognised as a repeat. Since count has not moved, the stored events stay contiguous.
    if (!se || se->name_length == 0) continue;  // an event without a name is left out
    DvbEventRecord& e = b.events[count++];
    std::memset(&e, 0, sizeof e);
    e.event_id = event_id;
    // Local start: whole seconds of the day plus the offset, carrying into the date.
    int h, m, sec;
    BcdTimeToValues(start, h, m, sec);
    // Start 23:30:00 with an offset of 120 minutes gives (1380 + 120 + 30) * 60 = 91800; less one
    // day that is 5400, or 01:30 on the next date. Start 00:30 with -60 gives -1800, which becomes
    // 84600, or 23:30 the day before.
    int64_t total = ((int64_t{h} * 60 + dvb_local_offset_minutes_) + m) * 60 + sec;
    int64_t day = mjd;
    while (total < 0) {
      total += 86400;
      --day;
    }
    while (total >= 86400) {
      total -= 86400;
      ++day;
    }
    e.start_date = MjdToBcdDate(day);
    e.start_time = ToBcd3(static_cast<uint32_t>(total / 3600), static_cast<uint32_t>(total / 60 % 60),
                          static_cast<uint32_t>(total % 60));
    // Kept in BCD as received; ConvertDvbEvents turns it into seconds.
    e.duration = duration;
    // The name may fill its whole field and then has no terminator, while the text leaves its last
    // byte zero. Readers of name need a length limit.
    std::memcpy(e.name, se->name, std::min<size_t>(se->name_length, sizeof e.name));
    if (se->text_length) std::memcpy(e.text, se->text, std::min<size_t>(se->text_length, sizeof e.text - 1));
    if (dvb_parser_.Has(0x55)) {
      const auto* pr = dvb_parser_.Get<ParentalRatingDescriptor>(0x55);
      if (pr->count) e.parental_rating = pr->entries[0].rating;
    }
  }
  b.num_events = count;
  dvb_eit_.changed = 1;
}

// Makes later sections of one service count as new again, in both the DVB and the ATSC records.
// The events already stored are not removed.
void CPsiProcessor::ForgetEvents(uint32_t source) {
  for (uint32_t i = 0; i < dvb_eit_service_count_; ++i) {
    DvbEitService& e = dvb_eit_services_[i];
    if (e.service_id != source) continue;
    e.version = 0xFFFFFFFF;  // matches no section's version
    e.event_count = 0;
  }
  // An empty bitmap is enough here, because ProcessAtscEit skips a section only when its bit is
  // set.
  for (auto& e : eit_seen_)
    if (e.used && e.source_id == source) std::memset(e.sections, 0, sizeof e.sections);
}

void CPsiProcessor::ProcessTdt(const uint8_t* s, size_t n, bool tot) {
  SectionTracker& t = tot ? tot_ : tdt_;
  // Both tables carry the time in the five bytes after a 3-byte header, with no extension or
  // version, so ReadHeader is not used and each section of sufficient size is taken.
  if (n < 8) return;
  time_.utc_mjd = (uint32_t{s[3]} << 8) | s[4];
  time_.utc_time = (uint32_t{s[5]} << 16) | (uint32_t{s[6]} << 8) | s[7];
  t.changed = 1;
  // A TOT needs 14 bytes: the 8 above, a 2-byte loop length and 4 of CRC. A shorter one still sets
  // the time but leaves the old offsets in place.
  if (!tot || n < 14) return;
  ByteReader r(s + 8, n - 12);
  ByteReader d = r.sub(r.u16be() & 0x0FFF);
  time_.offset_count = 0;
  while (d.remaining() >= 2) {
    const uint8_t tag = d.u8();
    ByteReader one = d.sub(d.u8());
    if (tag != 0x58) continue;
    // An offset entry is 13 bytes: 3 country, 1 region and sign, 2 offset, 5 date and time of
    // change, 2 next offset. Up to 32 are kept across all descriptors.
    while (one.remaining() >= 13 && time_.offset_count < 32) {
      auto& o = time_.offsets[time_.offset_count++];
      o.country = one.u24be();
      const uint8_t b = one.u8();
      o.region_id = b >> 2;
      // Offsets come as four BCD digits, hours then minutes: 0x0530 gives 5 * 60 + 30 = 330.
      auto minutes = [](uint16_t bcd) {
        return static_cast<int32_t>(FromBcd(bcd >> 8) * 60 + FromBcd(bcd & 0xFF));
      };
      o.offset_minutes = minutes(one.u16be());
      o.change_mjd = one.u16be();
      o.change_time = one.u24be();
      o.next_offset_minutes = minutes(one.u16be());
      // The lowest bit is the sign for both the current and the next offset, so the two are
      // negated together.
      if (b & 1) {
        o.offset_minutes = -o.offset_minutes;
        o.next_offset_minutes = -o.next_offset_minutes;
      }
    }
  }
}

// Shows the transport named by the last SDT, else the first one stored, else an empty one, so a
// non-null block yields 1 even with no services.
int CPsiProcessor::GetServicesInfo(VirtualChannelBlock* block) const {
  if (!block) return 0;
  const DvbTransport* t = nullptr;
  int p = FindTransport(static_cast<uint16_t>(sdt_.last_id));
  if (p >= 0) t = &services_.transports[p];
  else if (services_.transport_count > 0) t = &services_.transports[0];
  static const DvbTransport kEmpty{};
  if (!t) t = &kEmpty;
  const uint32_t count = std::min<uint32_t>(t->service_count, 64);
  block->count = count;
  block->original_network_id = t->original_network_id;
  block->transport_stream_id = t->transport_stream_id;
  DvbTextToUtf8(reinterpret_cast<const uint8_t*>(services_.network_name),
                DvbFieldLength(services_.network_name, sizeof services_.network_name), block->network_name,
                sizeof block->network_name);
  for (uint32_t i = 0; i < count; ++i) {
    const DvbService& sv = t->services[i];
    VirtualChannelEntry& e = block->entries[i];
    DvbTextToUtf8(reinterpret_cast<const uint8_t*>(sv.name), DvbFieldLength(sv.name, sizeof sv.name), e.name,
                  sizeof e.name);
    // Number 0 means none is known, and the field then keeps what the caller's block held. The
    // same goes for service_type below.
    if (sv.lcn != 0) e.major = sv.lcn;
    // Services sharing a number are told apart by the minor, counted over the entries already
    // written: two services with number 5 become 5-1 and 5-2. Entries must therefore be filled in
    // order.
    uint16_t minor = 1;
    for (uint32_t k = 0; k < i; ++k)
      if (block->entries[k].major == sv.lcn) ++minor;
    e.minor = minor;
    e.program_number = sv.service_id;
    e.modulation = 0;
    if (sv.service_type != 0) e.service_type = static_cast<uint8_t>(sv.service_type + 16);
    e.channel_tsid = t->transport_stream_id;
    e.source_id = sv.service_id;
    e.access_controlled = 0;
    e.pcr_pid = 0;
    e.num_elements = 0;
    std::memset(e.stream_type, 0, sizeof e.stream_type);
    std::memset(e.elementary_pid, 0, sizeof e.elementary_pid);
  }
  return 1;
}

// Turns the raw BCD records left by ProcessDvbEit into the event block that GetEventBlock fills
// for ATSC. Start times already include the local offset, so none is added here. Unlike
// GetEventBlock, it returns 1 when there are no events.
int CPsiProcessor::ConvertDvbEvents(EventBlock* block) const {
  if (!block) return 0;
  const DvbEventBlock& d = dvb_events_;
  block->transport_stream_id = d.transport_stream_id;
  block->original_network_id = d.original_network_id;
  block->source_id = d.service_id;
  block->version = 0;
  block->num_events = std::min<uint32_t>(d.num_events, 32);
  for (uint32_t i = 0; i < block->num_events; ++i) {
    const DvbEventRecord& s = d.events[i];
    EventEntry& e = block->events[i];
    std::memset(&e, 0, sizeof e);
    e.event_id = static_cast<uint16_t>(s.event_id);
    // The date is packed as BCD year, month, day: 0x20240315 gives 2024, 3 and 15.
    e.start.wYear = static_cast<WORD>(FromBcd(s.start_date >> 16));
    e.start.wMonth = static_cast<WORD>(FromBcd((s.start_date >> 8) & 0xFF));
    e.start.wDay = static_cast<WORD>(FromBcd(s.start_date & 0xFF));
    int h, m, sec;
    BcdTimeToValues(s.start_time, h, m, sec);
    e.start.wHour = static_cast<WORD>(h);
    e.start.wMinute = static_cast<WORD>(m);
    e.start.wSecond = static_cast<WORD>(sec);
    // Reuses h, m and sec, so the start fields must be filled before this. A duration of 0x013000
    // gives 3600 + 1800 = 5400 seconds.
    BcdTimeToValues(s.duration, h, m, sec);
    e.length_seconds = static_cast<uint32_t>(h * 3600 + m * 60 + sec);
    e.num_title_strings = 1;
    e.title_segment_bytes[0] = 256;
    DvbTextToUtf8(reinterpret_cast<const uint8_t*>(s.name), DvbFieldLength(s.name, sizeof s.name), e.title, sizeof e.title);
    e.num_description_strings = 1;
    e.description_segment_bytes[0] = 256;
    DvbTextToUtf8(reinterpret_cast<const uint8_t*>(s.text), DvbFieldLength(s.text, sizeof s.text), e.description,
                  sizeof e.description);
    // The stored byte is printed as it is, so an event without a rating descriptor reads "0+".
    std::snprintf(e.rating, sizeof e.rating, "%u+", s.parental_rating);
  }
  return 1;
}

// Copies the records unconverted, with dates, times and durations in BCD and names in their DVB
// encoding.
int CPsiProcessor::GetDvbEventBlock(DvbEventBlock* block) const {
  if (!block) return 0;
  std::memcpy(block, &dvb_events_, sizeof *block);
  return 1;
}

}  // namespace vantra::psi

// ATSC PSIP: virtual channels, master guide, system time and events.
#include <algorithm>
#include <cstring>

#include "psi/processor.h"
#include "psi/psi_util.h"
#include "vantra/bits.h"

namespace vantra::psi {

// The next VCT section is taken whatever its id and version, since 255 lies outside the 5-bit
// version range and cannot equal a received version. last_vct_section_ starts at 31 so that
// GetVirtualChannelInfo sees section 0 of a multi-section table as new.
void CPsiProcessor::ResetVct() {
  vct_.Init();
  vct_.last_id = 0;
  vct_.last_version = 255;
  vct_.last_extra = 0;
  last_vct_section_ = 31;
}

// With no record marked used, ProcessAtscEit finds no match for a source and takes its next
// section as new.
void CPsiProcessor::ResetAtscEitTable() {
  eit_.Init();
  std::memset(eit_seen_, 0, sizeof eit_seen_);
  eit_seen_next_ = 0;
}

void CPsiProcessor::ProcessVct(const uint8_t* s, size_t n) {
  vct_.changed = 0;
  if (!vct_.ReadHeader(s, n)) return;
  // A channel record has its TSID at byte 22, after 14 name, 3 number, 1 modulation and 4
  // frequency bytes, so the first channel's value sits at s[32] and s[33]. It joins the duplicate
  // test below: a section with the same id and version but another first TSID is still taken.
  const uint32_t first_tsid = (n >= 10 + 24 && s[9] > 0) ? (uint32_t{s[10 + 22]} << 8) | s[10 + 23] : 0;
  if (vct_.extension == vct_.last_id && vct_.Received(vct_.section_number) && vct_.version == vct_.last_version &&
      first_tsid == vct_.last_extra)
    return;
  vct_.changed = 1;
  if (s[0] != 0xC8 && s[0] != 0xC9) return;
  vct_.Accept();
  if (n < 14 || s[9] >= 100) return;  // not taken: the store keeps the previous section

  VctStore& v = vct_store_;
  v.header = {};
  v.header.table_id = s[0];
  v.header.syntax = s[1] >> 7;
  v.header.section_length = vct_.section_length;
  v.header.extension = vct_.extension;
  v.header.version = vct_.version;
  v.header.current_next = s[5] & 1;
  v.header.section_number = s[6];
  v.header.last_section_number = s[7];
  v.cable = s[0] == 0xC9;
  v.transport_stream_id = vct_.extension;
  v.protocol_version = s[8];
  // Ten bytes precede the channel loop and four bytes of CRC follow it, hence n - 14; the size
  // check above keeps this from wrapping.
  ByteReader r(s + 10, n - 14);  // channels, up to the CRC
  const unsigned wanted = s[9];
  unsigned count = 0;
  // 32 is the fixed part of a channel record, including its two-byte descriptor length. A section
  // shorter than its announced count ends the loop early, and channel_count then holds what was
  // read.
  for (; count < wanted && r.remaining() >= 32; ++count) {
    VctChannel& c = v.channels[count];
    std::memset(&c, 0, sizeof c);
    auto name = r.bytes(14);
    Utf16BeToUtf8(name.data(), 14, c.short_name, sizeof c.short_name);
    uint8_t b14 = r.u8(), b15 = r.u8(), b16 = r.u8();
    // Major and minor are 10 bits each, packed across three bytes. For 0xF0, 0x1C, 0x03 the major
    // is (0 << 6) | 7 = 7 and the minor is (0 << 8) | 3 = 3, so channel 7-3.
    c.major = static_cast<uint16_t>(((b14 & 0x0F) << 6) | (b15 >> 2));
    c.minor = static_cast<uint16_t>(((b15 & 0x03) << 8) | b16);
    uint8_t mod = r.u8();
    c.modulation = mod > 5 ? 0 : mod;
    c.carrier_frequency = r.u32be();
    c.channel_tsid = r.u16be();
    c.program_number = r.u16be();
    uint8_t flags = r.u8();
    c.etm_location = flags >> 6;
    c.access_controlled = (flags >> 5) & 1;
    c.hidden = (flags >> 4) & 1;
    c.path_select = (flags >> 3) & 1;
    c.out_of_band = (flags >> 2) & 1;
    c.hide_guide = (flags >> 1) & 1;
    c.service_type = r.u8() & 0x3F;
    c.source_id = r.u16be();
    // The sub-reader confines the descriptor walk to this channel, and r moves on to the next
    // record whatever the descriptors hold.
    ByteReader d = r.sub(r.u16be() & 0x03FF);
    while (d.remaining() >= 2) {
      uint8_t tag = d.u8();
      ByteReader one = d.sub(d.u8());
      if (tag != 0xA1 || !one.ok()) continue;
      c.pcr_pid = one.u16be() & 0x1FFF;
      unsigned elements = one.u8();
      uint16_t kept = 0;
      // An element takes six bytes: type, PID and a three-byte language code that is skipped.
      // Elements past the sixteenth are read but dropped, so num_elements matches the filled
      // slots, not the announced number.
      for (unsigned e = 0; e < elements && one.remaining() >= 6; ++e) {
        uint8_t type = one.u8();
        uint16_t pid = one.u16be() & 0x1FFF;
        one.skip(3);
        if (kept < 16) {
          c.stream_type[kept] = type;
          c.elementary_pid[kept] = pid;
          ++kept;
        }
      }
      c.num_elements = kept;
    }
  }
  v.channel_count = count;
  vct_.last_id = vct_.extension;
  vct_.last_version = vct_.version;
  vct_.last_extra = first_tsid;
}

// Hands out the one section the store holds and records its number, so a call changes state. A
// caller gathers a multi-section table by calling again after ProcessVct has stored another
// section.
int CPsiProcessor::GetVirtualChannelInfo(VirtualChannelBlock* block, uint32_t* more) {
  if (!block) return 0;
  const VctStore& v = vct_store_;
  // The store itself is not cleared here, so calls keep returning 0 until ProcessVct stores a
  // section whose first channel carries the TSID of the current PAT.
  if ((modulation_ == 2 || modulation_ == 3) && v.channel_count > 0 &&
      v.channels[0].channel_tsid != pat_.last_id) {
    // A VCT of another multiplex on the cable: take the next one afresh.
    vct_.ClearReceived();
    vct_.last_id = 0;
    vct_.last_version = 255;
    vct_.last_extra = 0;
    return 0;
  }
  block->count = v.channel_count;
  block->transport_stream_id = static_cast<uint16_t>(v.transport_stream_id);
  block->original_network_id = 0;
  // A table of one section gives 0, and a section other than the last one handed out gives 1. When
  // the same section is asked for twice, *more is left as it was, so the caller must initialise
  // it.
  if (more) {
    if (v.header.section_number == 0 && v.header.last_section_number == 0)
      *more = 0;
    else if (v.header.section_number != last_vct_section_)
      *more = 1;
  }
  for (uint32_t i = 0; i < v.channel_count && i < 100; ++i) {
    const VctChannel& c = v.channels[i];
    VirtualChannelEntry& e = block->entries[i];
    std::memset(&e, 0, sizeof e);
    CopyUtf8(c.short_name, e.name, sizeof e.name);
    e.major = c.major;
    e.minor = c.minor;
    e.program_number = c.program_number;
    e.modulation = c.modulation;
    e.service_type = c.service_type;
    e.channel_tsid = c.channel_tsid;
    e.source_id = c.source_id;
    e.access_controlled = static_cast<uint16_t>(c.access_controlled);
    e.pcr_pid = c.pcr_pid;
    e.num_elements = c.num_elements;
    std::memcpy(e.stream_type, c.stream_type, sizeof e.stream_type);
    std::memcpy(e.elementary_pid, c.elementary_pid, sizeof e.elementary_pid);
  }
  if (v.channel_count > 0)
    CopyUtf8(block->entries[0].name, block->network_name, sizeof block->network_name);
  else
    std::memset(block->network_name, 0, sizeof block->network_name);
  // Set after the comparison above, which needs the number from the previous call.
  last_vct_section_ = v.header.section_number;
  return 1;
}

void CPsiProcessor::ProcessMgt(const uint8_t* s, size_t n) {
  mgt_.changed = 0;
  if (!mgt_.ReadHeader(s, n) || n < 15) return;
  // The announced table count serves as a second key beside the version: a repeat is skipped when
  // both match the last MGT taken.
  const uint32_t tables = (uint32_t{s[9]} << 8) | s[10];
  if (mgt_.version == mgt_.last_version && tables == mgt_.last_extra) return;
  mgt_.changed = 1;
  if (s[0] != 0xC7) return;
  mgt_.Accept();
  if (tables > 370) return;
  MasterGuideBlock& m = mgt_store_;
  m.version = mgt_.version;
  m.protocol_version = s[8];
  ByteReader r(s + 11, n - 15);
  uint32_t count = 0;
  // 11 bytes is a table entry without descriptors: type 2, PID 2, version 1, size 4 and descriptor
  // length 2. The descriptors themselves are skipped.
  for (; count < tables && r.remaining() >= 11; ++count) {
    MasterGuideEntry& e = m.tables[count];
    e = {};
    e.table_type = r.u16be();
    e.table_type_pid = r.u16be() & 0x1FFF;
    e.table_type_version = r.u8() & 0x1F;
    e.number_bytes = r.u32be();
    r.skip(r.u16be() & 0x0FFF);
  }
  // The block gets the entries actually read, while last_extra below keeps the announced number,
  // because that is what the next section is compared with. If 12 are announced and 10 fit, the
  // values are 10 and 12.
  m.tables_defined = count;
  mgt_.last_version = mgt_.version;
  mgt_.last_extra = tables;
}

// Returns 1 even for a null block or before an MGT has been stored, so the result does not tell
// whether the data is filled.
int CPsiProcessor::GetMasterGuideBlock(MasterGuideBlock* block) const {
  if (block) std::memcpy(block, &mgt_store_, sizeof *block);
  return 1;
}

void CPsiProcessor::ProcessStt(const uint8_t* s, size_t n) {
  stt_.changed = 0;
  if (!stt_.ReadHeader(s, n) || n < 20 || s[0] != 0xCD) return;
  // Every STT is taken, so the stream clock never goes stale; the readers are told when the
  // mapping onto the PC's clock (or the daylight-saving state) moves.
  stt_.Accept();
  ByteReader r(s + 8, n - 12);
  const uint32_t protocol = r.u8();
  const uint32_t system_time = r.u32be();
  const uint32_t gps_utc = r.u8();
  const uint16_t ds = r.u16be();
  SystemTimeBlock b{};
  b.protocol_version = static_cast<uint16_t>(protocol);
  // system_time counts GPS seconds, which run ahead of UTC by the leap seconds in gps_utc. The
  // 64-bit subtraction cannot wrap.
  b.time = GpsToSystemTime(int64_t{system_time} - gps_utc);
  // Stream time minus the PC's local time, in whole seconds across any date distance.
  const int64_t correction = SystemTimeToSeconds(b.time) - SystemTimeToSeconds(local_time_());
  // Adding gps_utc back gives one number that turns GPS seconds straight into the PC's clock. With
  // gps_utc 18 and a PC five hours behind the stream, the offset is 18 + 18000 = 18018. A negative
  // result is stored in two's complement.
  b.time_offset = static_cast<uint32_t>(static_cast<int32_t>(gps_utc + correction));
  // For ds = 0x8B02 the state is 1, the day of the month 0x0B = 11 and the hour 2.
  b.daylight_saving = ds >> 15;
  b.ds_day_of_month = (ds >> 8) & 0x1F;
  b.ds_hour = ds & 0xFF;
  // The unsigned difference read as signed gives the right small step even when the offset passes
  // through zero.
  const int32_t moved = static_cast<int32_t>(b.time_offset - stt_store_.time_offset);
  // For the STT, last_version holds the protocol version, not the section's version. Because the
  // kept offset is not updated by small moves, slow drift adds up: from 18018, a reading of 18019
  // is ignored and 18020 is announced.
  if (!stt_taken_ || protocol != stt_.last_version || moved > 1 || moved < -1 ||
      b.daylight_saving != stt_store_.daylight_saving || b.ds_day_of_month != stt_store_.ds_day_of_month ||
      b.ds_hour != stt_store_.ds_hour) {
    stt_.changed = 1;
    stt_store_ = b;
  } else {
    b.time_offset = stt_store_.time_offset;  // keep the announced mapping through jitter
    stt_store_ = b;
  }
  stt_taken_ = 1;
  stt_.last_version = protocol;
}

int CPsiProcessor::GetSystemTimeBlock(SystemTimeBlock* block) const {
  if (block) std::memcpy(block, &stt_store_, sizeof *block);
  return 1;
}

void CPsiProcessor::ProcessAtscEit(const uint8_t* s, size_t n) {
  eit_.changed = 0;
  if (!eit_.ReadHeader(s, n) || eit_.section_length < 12 || n < 14) return;
  const uint16_t source = static_cast<uint16_t>(eit_.extension);
  const uint8_t sn = static_cast<uint8_t>(eit_.section_number);
  // Skip only a section already taken for this source and version (by section number).
  EitSeen* seen = nullptr;
  for (auto& e : eit_seen_)
    if (e.used && e.source_id == source) {
      seen = &e;
      break;
    }
  // The bitmap has one bit per section number: section 10 is bit 2 of byte 1.
  if (seen && seen->version == eit_.version && (seen->sections[sn >> 3] & (1u << (sn & 7)))) return;
  eit_.changed = 1;
  if (s[0] != 0xCB) return;
  eit_.Accept();
  // Records are reused in turn, so a 129th source overwrites the oldest one, whose sections then
  // count as new again.
  if (!seen) {
    seen = &eit_seen_[eit_seen_next_];
    eit_seen_next_ = (eit_seen_next_ + 1) % 128;
    *seen = {};
    seen->used = 1;
    seen->source_id = source;
    seen->version = static_cast<uint8_t>(eit_.version);
  }
  // A new version makes the old section bits meaningless; keeping them would skip sections of the
  // new version.
  if (seen->version != eit_.version) {
    std::memset(seen->sections, 0, sizeof seen->sections);
    seen->version = static_cast<uint8_t>(eit_.version);
  }
  seen->sections[sn >> 3] |= static_cast<uint8_t>(1u << (sn & 7));

  AtscEitStore& st = eit_store_;
  st.header = {s[0], static_cast<uint32_t>(s[1] >> 7), eit_.section_length, eit_.extension, eit_.version,
               static_cast<uint32_t>(s[5] & 1), s[6], s[7]};
  st.source_id = source;
  st.version = eit_.version;
  eit_captions_ = 0;
  ByteReader r(s + 10, n - 14);
  const unsigned wanted = std::min<unsigned>(s[9], 32);
  unsigned count = 0;
  // 12 bytes is an event with an empty title and no descriptors: 2 id, 4 start, 3 flags and
  // length, 1 title length, 2 descriptor length. The cap of 32 above also bounds the loop in
  // GetEventBlock.
  for (; count < wanted && r.remaining() >= 12; ++count) {
    AtscEvent& ev = st.events[count];
    ev.event_id = r.u16be() & 0x3FFF;
    const uint32_t start = r.u32be();
    const uint32_t b = r.u24be();
    // For b = 0xD00708 the location is 0xD & 3 = 1 and the length 0x00708 = 1800 seconds.
    ev.etm_location = static_cast<uint8_t>((b >> 20) & 3);
    ev.length_seconds = b & 0xFFFFF;
    ByteReader title = r.sub(r.u8());
    ev.start = GpsToSystemTime(int64_t{start} - eit_time_offset_);
    MultipleStringToUtf8(title.data(), title.size(), ev.title, sizeof ev.title, ms_work_);
    // ms_work_ is shared scratch that the next title overwrites, so its counts are copied out
    // right away.
    ev.num_title_strings = ms_work_.num_strings;
    std::memcpy(ev.title_segment_bytes, ms_work_.segment_bytes, sizeof ev.title_segment_bytes);
    ByteReader d = r.sub(r.u16be() & 0x0FFF);
    while (d.remaining() >= 2) {
      uint8_t tag = d.u8();
      ByteReader one = d.sub(d.u8());
      if (tag != 0x86) continue;  // content advisory (0x87) is not kept
      unsigned services = one.u8() & 0x1F;
      for (unsigned i = 0; i < services && one.remaining() >= 6; ++i) {
        one.skip(3);
        // One service with the top bit set marks the whole section as captioned; the flag is not
        // kept per event.
        if (one.u8() & 0x80) eit_captions_ = 1;
        one.skip(2);
      }
    }
  }
  st.num_events = static_cast<uint16_t>(count);
  eit_.last_id = source;
  eit_.last_version = eit_.version;
  eit_.last_extra = s[9];
}

// The EIT names a source but no transport stream, so the id comes from the last stored VCT.
// Returns 0 when the last section taken held no events.
int CPsiProcessor::GetEventBlock(EventBlock* block) const {
  if (!block || eit_store_.num_events == 0) return 0;
  block->transport_stream_id = vct_store_.transport_stream_id;
  block->original_network_id = 0;
  block->source_id = eit_store_.source_id;
  block->version = eit_store_.version;
  block->num_events = eit_store_.num_events;
  for (uint32_t i = 0; i < eit_store_.num_events; ++i) {
    const AtscEvent& ev = eit_store_.events[i];
    EventEntry& e = block->events[i];
    std::memset(&e, 0, sizeof e);
    e.event_id = ev.event_id;
    e.start = ev.start;
    e.length_seconds = ev.length_seconds;
    e.etm_location = ev.etm_location;
    e.num_title_strings = ev.num_title_strings;
    std::memcpy(e.title_segment_bytes, ev.title_segment_bytes, sizeof e.title_segment_bytes);
    // A title longer than its field goes on in the rating field, both cut at a character.
    std::string_view title(ev.title, strnlen(ev.title, sizeof ev.title));
    size_t head = CopyUtf8(title, e.title, sizeof e.title);
    if (head < title.size()) CopyUtf8(title.substr(head), e.rating, sizeof e.rating);
  }
  return 1;
}

}  // namespace vantra::psi

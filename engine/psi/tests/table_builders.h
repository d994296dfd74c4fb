// Builders of table sections for the tests (ATSC PSIP, DVB SI, PAT and PMT).
#pragma once

#include <string>
#include <vector>

#include "psi_test_support.h"

namespace vantra::psi::testing {

using Bytes = std::vector<uint8_t>;

// The length is a single byte, so body may hold at most 255 bytes; longer descriptor loops are
// joined from several descriptors.
inline Bytes Desc(uint8_t tag, const Bytes& body) {
  Bytes d{tag, static_cast<uint8_t>(body.size())};
  d.insert(d.end(), body.begin(), body.end());
  return d;
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes v;
  for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}
inline Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The PID has 13 bits and 0xE000 sets the three reserved bits above it: programme 1 on PID 0x100
// becomes 00 01 E1 00. It is always section 0 of 0, so a PAT in several sections has to be put
// together with BuildSection.
inline Bytes Pat(uint16_t tsid, uint8_t version, const std::vector<std::pair<uint16_t, uint16_t>>& programs,
                 bool current_next = true) {
  Bytes b;
  for (auto [n, pid] : programs) {
    Put(b, n, 2);
    Put(b, 0xE000 | pid, 2);
  }
  return BuildSection(0x00, tsid, version, 0, 0, b, current_next);
}

// The descriptors are a finished loop, tags and lengths included, as Desc or Cat returns it.
struct Es {
  uint8_t type;
  uint16_t pid;
  Bytes descriptors = {};
};
// Both info and each stream's descriptors are preceded by their byte count in 12 bits under four
// set reserved bits. A stream of type 0x02 on PID 0x101 without descriptors becomes 02 E1 01 F0
// 00.
inline Bytes Pmt(uint16_t program, uint8_t version, uint16_t pcr, const std::vector<Es>& streams,
                 const Bytes& info = {}) {
  Bytes b;
  Put(b, 0xE000 | pcr, 2);
  Put(b, 0xF000 | info.size(), 2);
  b.insert(b.end(), info.begin(), info.end());
  for (auto& e : streams) {
    b.push_back(e.type);
    Put(b, 0xE000 | e.pid, 2);
    Put(b, 0xF000 | e.descriptors.size(), 2);
    b.insert(b.end(), e.descriptors.begin(), e.descriptors.end());
  }
  return BuildSection(0x02, program, version, 0, 0, b);
}

// ATSC multiple string structure with one uncompressed string.
inline Bytes AtscText(const std::string& text, const std::string& lang = "eng") {
  // One string, then a 3-byte language, one segment, compression type 0 and mode 0. The segment's
  // byte count is a single byte, so text may hold at most 255 bytes, and lang must be exactly
  // three characters or the fields behind it shift.
  Bytes b{1};
  PutText(b, lang);
  b.push_back(1);
  b.push_back(0);
  b.push_back(0);
  b.push_back(static_cast<uint8_t>(text.size()));
  PutText(b, text);
  return b;
}

struct VctChannelSpec {
  std::u16string name;
  uint16_t major, minor;
  uint8_t modulation = 4;
  uint16_t tsid = 0x0815, program = 1;
  bool access_controlled = false, hidden = false;
  uint8_t service_type = 2;
  uint16_t source_id = 1;
  Bytes descriptors = {};
};
// Each element takes six bytes behind three fixed ones, so 42 elements (3 + 252 = 255) are the
// most one descriptor can hold.
inline Bytes ServiceLocation(uint16_t pcr, const std::vector<std::pair<uint8_t, uint16_t>>& elements) {
  Bytes b;
  Put(b, 0xE000 | pcr, 2);
  b.push_back(static_cast<uint8_t>(elements.size()));
  for (auto [type, pid] : elements) {
    b.push_back(type);
    Put(b, 0xE000 | pid, 2);
    PutText(b, "eng");
  }
  return Desc(0xA1, b);
}
// A num_channels of 0 or more is written as the channel count in place of the real one, so a test
// can make the count disagree with the channels that follow; a negative value writes the real one.
inline Bytes Vct(uint8_t table_id, uint16_t tsid, uint8_t version, uint8_t sn, uint8_t lsn,
                 const std::vector<VctChannelSpec>& channels, int num_channels = -1) {
  Bytes b{0, static_cast<uint8_t>(num_channels < 0 ? channels.size() : num_channels)};
  for (auto& c : channels) {
    // The name field is always seven UTF-16 units: shorter names are filled with zeros, longer
    // ones cut.
    for (int i = 0; i < 7; ++i) Put(b, i < static_cast<int>(c.name.size()) ? c.name[i] : 0, 2);
    // Major and minor are 10 bits each, packed behind four set bits: 7 and 1 become F0 1C 01. A
    // minor above 1023 would run into the bits of major.
    b.push_back(static_cast<uint8_t>(0xF0 | (c.major >> 6)));
    b.push_back(static_cast<uint8_t>(((c.major & 0x3F) << 2) | (c.minor >> 8)));
    b.push_back(static_cast<uint8_t>(c.minor));
    b.push_back(c.modulation);
    Put(b, 0, 4);
    Put(b, c.tsid, 2);
    Put(b, c.program, 2);
    b.push_back(static_cast<uint8_t>(0x0D | (c.access_controlled << 5) | (c.hidden << 4)));
    b.push_back(static_cast<uint8_t>(0xC0 | c.service_type));
    Put(b, c.source_id, 2);
    Put(b, 0xFC00 | c.descriptors.size(), 2);
    b.insert(b.end(), c.descriptors.begin(), c.descriptors.end());
  }
  // An empty loop of additional descriptors closes the table, behind the last channel.
  Put(b, 0xFC00, 2);
  return BuildSection(table_id, tsid, version, sn, lsn, b);
}

struct AtscEventSpec {
  uint16_t id;
  uint32_t start;  // GPS seconds
  uint32_t length;
  Bytes title;     // multiple string structure
  Bytes descriptors = {};
};
// As in Vct, num_events can make the count differ from the events written. A negative last_section
// makes this section the last of its table.
inline Bytes AtscEit(uint16_t source, uint8_t version, uint8_t sn, const std::vector<AtscEventSpec>& events,
                     int num_events = -1, int last_section = -1) {
  Bytes b{0, static_cast<uint8_t>(num_events < 0 ? events.size() : num_events)};
  for (auto& e : events) {
    Put(b, 0xC000 | e.id, 2);
    Put(b, e.start, 4);
    // The length has the low 20 bits, with the ETM location 1 above them and two reserved bits on
    // top: 60 seconds become D0 00 3C.
    Put(b, 0xC00000 | (1u << 20) | e.length, 3);
    b.push_back(static_cast<uint8_t>(e.title.size()));
    b.insert(b.end(), e.title.begin(), e.title.end());
    Put(b, 0xF000 | e.descriptors.size(), 2);
    b.insert(b.end(), e.descriptors.begin(), e.descriptors.end());
  }
  return BuildSection(0xCB, source, version, sn, static_cast<uint8_t>(last_section < 0 ? sn : last_section), b);
}

inline Bytes Stt(uint32_t system_time, uint8_t gps_utc, uint16_t ds = 0xE000, uint8_t protocol = 0) {
  Bytes b{protocol};
  Put(b, system_time, 4);
  b.push_back(gps_utc);
  Put(b, ds, 2);
  return BuildSection(0xCD, 0, 0, 0, 0, b);
}

// Each tuple is table type, PID, version and size in bytes, in that order; every entry and the
// table itself end with an empty descriptor loop.
inline Bytes Mgt(uint8_t version, const std::vector<std::tuple<uint16_t, uint16_t, uint8_t, uint32_t>>& tables) {
  Bytes b{0};
  Put(b, tables.size(), 2);
  for (auto [type, pid, ver, bytes] : tables) {
    Put(b, type, 2);
    Put(b, 0xE000 | pid, 2);
    b.push_back(static_cast<uint8_t>(0xE0 | ver));
    Put(b, bytes, 4);
    Put(b, 0xF000, 2);
  }
  Put(b, 0xF000, 2);
  return BuildSection(0xC7, 0, version, 0, 0, b);
}

// Provider and name are taken as raw bytes, so a test can put a character-table prefix in front.
// With the three bytes for type and lengths they must fit in 255.
inline Bytes ServiceDesc(uint8_t type, const Bytes& provider, const Bytes& name) {
  Bytes b{type, static_cast<uint8_t>(provider.size())};
  b.insert(b.end(), provider.begin(), provider.end());
  b.push_back(static_cast<uint8_t>(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  return Desc(0x48, b);
}
struct SdtService {
  uint16_t id;
  Bytes descriptors = {};
};
inline Bytes Sdt(uint16_t tsid, uint16_t onid, uint8_t version, const std::vector<SdtService>& services,
                 uint8_t sn = 0, uint8_t lsn = 0) {
  Bytes b;
  Put(b, onid, 2);
  b.push_back(0xFF);
  for (auto& s : services) {
    Put(b, s.id, 2);
    b.push_back(0xFC);
    // Running status 4 fills the top three bits and the scrambling bit stays 0, leaving 12 bits
    // for the length: a service without descriptors gets 80 00.
    Put(b, (4u << 13) | s.descriptors.size(), 2);
    b.insert(b.end(), s.descriptors.begin(), s.descriptors.end());
  }
  return BuildSection(0x42, tsid, version, sn, lsn, b);
}
// Pairs are service id and channel number; the number has the low ten bits under six set ones, so
// 7 is written as FC 07.
inline Bytes Lcn(const std::vector<std::pair<uint16_t, uint16_t>>& entries) {
  Bytes b;
  for (auto [sid, lcn] : entries) {
    Put(b, sid, 2);
    Put(b, 0xFC00 | lcn, 2);
  }
  return Desc(0x83, b);
}
struct NitTransport {
  uint16_t tsid, onid;
  Bytes descriptors = {};
};
inline Bytes Nit(uint16_t network_id, uint8_t version, const Bytes& network_descriptors,
                 const std::vector<NitTransport>& transports) {
  Bytes b;
  Put(b, 0xF000 | network_descriptors.size(), 2);
  b.insert(b.end(), network_descriptors.begin(), network_descriptors.end());
  // The transport loop is built apart because its byte length has to be written in front of it.
  Bytes loop;
  for (auto& t : transports) {
    Put(loop, t.tsid, 2);
    Put(loop, t.onid, 2);
    Put(loop, 0xF000 | t.descriptors.size(), 2);
    loop.insert(loop.end(), t.descriptors.begin(), t.descriptors.end());
  }
  Put(b, 0xF000 | loop.size(), 2);
  b.insert(b.end(), loop.begin(), loop.end());
  return BuildSection(0x40, network_id, version, 0, 0, b);
}
inline Bytes ShortEvent(const std::string& name, const std::string& text, const std::string& lang = "eng") {
  Bytes b = Str(lang);
  b.push_back(static_cast<uint8_t>(name.size()));
  PutText(b, name);
  b.push_back(static_cast<uint8_t>(text.size()));
  PutText(b, text);
  return Desc(0x4D, b);
}
// Start and duration are BCD digits hhmmss, so 0x233000 means 23:30:00; mjd is a plain binary day
// number.
struct DvbEventSpec {
  uint16_t id;
  uint16_t mjd;
  uint32_t start_bcd, duration_bcd;
  Bytes descriptors = {};
};
// The last section number is fixed at 1, so a section built with sn 0 announces another one behind
// it. The segment's last section is sn itself, and the last table id is the table's own.
inline Bytes DvbEit(uint8_t table_id, uint16_t sid, uint16_t tsid, uint16_t onid, uint8_t version, uint8_t sn,
                    const std::vector<DvbEventSpec>& events) {
  Bytes b;
  Put(b, tsid, 2);
  Put(b, onid, 2);
  b.push_back(sn);
  b.push_back(table_id);
  for (auto& e : events) {
    Put(b, e.id, 2);
    Put(b, e.mjd, 2);
    Put(b, e.start_bcd, 3);
    Put(b, e.duration_bcd, 3);
    Put(b, (4u << 13) | e.descriptors.size(), 2);
    b.insert(b.end(), e.descriptors.begin(), e.descriptors.end());
  }
  return BuildSection(table_id, sid, version, sn, 1, b);
}

}  // namespace vantra::psi::testing

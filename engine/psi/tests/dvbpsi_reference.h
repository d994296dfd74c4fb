// What the reference decoder (libdvbpsi) reads from a transport stream, in plain records.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vantra::psi::testing {

struct RefEs {
  uint8_t type;
  uint16_t pid;
  std::string language;  // first ISO 639 descriptor, empty when none
};
struct RefPmt {
  uint16_t program, pcr_pid;
  std::vector<RefEs> streams;
};
struct RefService {
  uint16_t id;
  uint8_t type = 0;
  std::string name = {};  // bytes as broadcast
};
struct RefEvent {
  uint8_t table_id;
  uint16_t service_id, event_id;
  uint64_t start;  // MJD << 24 | BCD time
  uint32_t duration;
  std::string name, text;
};
struct RefVctChannel {
  std::vector<uint8_t> short_name;  // UTF-16BE, 14 bytes
  uint16_t major, minor, tsid, program, source_id;
  uint8_t modulation, service_type;
  bool access_controlled;
  uint16_t pcr_pid = 0;
  std::vector<std::pair<uint8_t, uint16_t>> elements = {};
};
struct RefAtscEvent {
  uint16_t source_id, event_id;
  uint32_t start, length;
  uint8_t etm_location;
  std::vector<uint8_t> title;  // multiple string structure
};
struct RefMgtTable {
  uint16_t type, pid;
  uint8_t version;
  uint32_t number_bytes;
};

struct Reference {
  std::vector<std::pair<uint16_t, uint16_t>> pat;  // program number, PMT PID
  uint16_t pat_tsid = 0;
  std::map<uint16_t, RefPmt> pmts;
  std::map<uint16_t, std::vector<RefService>> sdt;  // by transport_stream_id
  std::map<uint16_t, uint16_t> sdt_onid;
  std::map<std::pair<uint16_t, uint16_t>, RefEvent> events;  // by service and event id
  uint64_t last_utc = 0;
  bool have_utc = false;
  std::vector<RefVctChannel> vct;
  uint16_t vct_tsid = 0;
  std::vector<RefAtscEvent> atsc_events;
  std::vector<RefMgtTable> mgt;
  uint32_t stt_time = 0;
  uint8_t stt_gps_utc = 0;
  uint16_t stt_ds = 0;
  bool have_stt = false;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> etts;  // ETM id, text structure
};

// Decodes every table libdvbpsi knows from the packets of a transport stream.
Reference DecodeWithLibdvbpsi(const std::vector<uint8_t>& ts);

}  // namespace vantra::psi::testing

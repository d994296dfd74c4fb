// Fixed blocks that the PSI/SI library hands to the rest of the system (players, viewer,
// registry). Their byte layouts are exchanged as they stand, so every one is packed and its
// size checked. Integers are little-endian; text is UTF-8, cut at a character boundary and
// always NUL-terminated.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win/types.h"

namespace vantra::psi {

#pragma pack(push, 1)

// One virtual channel (ATSC) or service (DVB) of a multiplex.
struct VirtualChannelEntry {
  char name[40];
  uint16_t major;           // DVB: logical channel number
  uint16_t minor;
  uint16_t program_number;  // DVB: service_id
  uint8_t modulation;       // ATSC modulation_mode 0..5
  uint8_t service_type;     // DVB: service_type + 16
  uint16_t channel_tsid;
  uint16_t source_id;       // DVB: service_id
  uint16_t access_controlled;
  uint16_t pcr_pid;
  uint16_t num_elements;
  uint16_t stream_type[16];
  uint16_t elementary_pid[16];
};
static_assert(sizeof(VirtualChannelEntry) == 122);
static_assert(offsetof(VirtualChannelEntry, stream_type) == 58);
static_assert(offsetof(VirtualChannelEntry, elementary_pid) == 90);

// The channel list of one RF channel.
struct VirtualChannelBlock {
  uint32_t count;  // 0..100
  VirtualChannelEntry entries[100];
  uint16_t transport_stream_id;
  char network_name[40];
  uint16_t original_network_id;  // 0 for ATSC
  uint8_t unused[4];
};
static_assert(sizeof(VirtualChannelBlock) == 12252);
static_assert(offsetof(VirtualChannelBlock, transport_stream_id) == 12204);
static_assert(offsetof(VirtualChannelBlock, network_name) == 12206);
static_assert(offsetof(VirtualChannelBlock, original_network_id) == 12246);

struct MasterGuideEntry {
  uint16_t table_type;
  uint16_t table_type_pid;
  uint8_t table_type_version;
  uint8_t unused[3];
  uint32_t number_bytes;
};
static_assert(sizeof(MasterGuideEntry) == 12);

struct MasterGuideBlock {
  uint32_t version;
  uint32_t protocol_version;
  uint32_t tables_defined;  // 0..370
  MasterGuideEntry tables[370];
};
static_assert(sizeof(MasterGuideBlock) == 4452);

struct SystemTimeBlock {
  uint16_t protocol_version;
  SYSTEMTIME time;  // stream time, day of week and milliseconds 0
  uint8_t unused1[2];
  uint32_t time_offset;  // seconds (two's complement): GPS_UTC_offset + correction to the PC clock
  uint16_t daylight_saving;
  uint16_t ds_day_of_month;
  uint16_t ds_hour;
  uint8_t unused2[2];
};
static_assert(sizeof(SystemTimeBlock) == 32);
static_assert(offsetof(SystemTimeBlock, time_offset) == 20);
static_assert(offsetof(SystemTimeBlock, daylight_saving) == 24);

// One programme-guide event; ATSC and converted DVB events share it.
struct EventEntry {
  uint16_t event_id;
  SYSTEMTIME start;  // on the PC's clock
  uint8_t unused1[2];
  uint32_t length_seconds;
  uint8_t etm_location;
  uint8_t unused2;
  uint16_t num_title_strings;
  uint16_t title_segment_bytes[256];
  char title[256];
  uint16_t num_description_strings;
  uint16_t description_segment_bytes[256];
  char description[256];
  uint8_t unused3[2];
  uint32_t reserved1;
  uint32_t reserved2;
  char rating[256];  // DVB: "%d+"; ATSC: continuation of a title longer than the title field
};
static_assert(sizeof(EventEntry) == 1832);
static_assert(offsetof(EventEntry, title) == 540);
static_assert(offsetof(EventEntry, num_description_strings) == 796);
static_assert(offsetof(EventEntry, description) == 1310);
static_assert(offsetof(EventEntry, reserved1) == 1568);
static_assert(offsetof(EventEntry, rating) == 1576);

struct EventBlock {
  uint32_t transport_stream_id;
  uint32_t original_network_id;  // ATSC: 0
  uint32_t source_id;            // DVB: service_id
  uint32_t version;              // DVB conversion: 0
  uint32_t num_events;           // 0..32
  EventEntry events[126];
};
static_assert(sizeof(EventBlock) == 230852);

// DVB present/following events of one service, text as broadcast.
struct DvbEventRecord {
  uint32_t event_id;
  uint32_t start_date;  // local, BCD 0xYYYYMMDD
  uint32_t start_time;  // local, BCD 0x00HHMMSS
  uint32_t duration;    // BCD 0x00HHMMSS
  uint32_t reserved1;
  uint32_t reserved2;
  uint32_t parental_rating;
  char name[64];
  char text[256];
};
static_assert(sizeof(DvbEventRecord) == 348);

struct DvbEventBlock {
  uint32_t transport_stream_id;
  uint32_t original_network_id;
  uint32_t service_id;
  uint32_t num_events;  // 0..32
  DvbEventRecord events[32];
};
static_assert(sizeof(DvbEventBlock) == 11152);

#pragma pack(pop)

}  // namespace vantra::psi

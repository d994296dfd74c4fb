// The blocks the section readers hand to the players (programme list, stream table, AV block,
// elementary PID list, all-programme stream tables), the information codes of GetInfo and
// SetInfo shared by the readers and the PSI parser filter, and the event codes they raise.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantra::psi {

#pragma pack(push, 1)
// Programmes in PAT order; the NIT entry {0, 16} last. The transport_stream_id sits where a
// 64th PMT PID would, so at most 63 entries.
struct ProgramList {
  uint32_t count;
  uint16_t program_number[64];
  uint16_t pmt_pid[63];
  uint16_t transport_stream_id;
};
static_assert(sizeof(ProgramList) == 260);
static_assert(offsetof(ProgramList, pmt_pid) == 132);
static_assert(offsetof(ProgramList, transport_stream_id) == 258);
constexpr uint32_t kMaxListedPrograms = 63;

struct StreamTableEntry {
  uint16_t pid;
  uint16_t type;
  uint32_t language;
  uint32_t page;
};
struct StreamTableGroup {
  uint16_t count;  // 0..16
  uint16_t kind;   // 2 video, 3 audio, 4 teletext, 5 subtitles
  StreamTableEntry entries[16];
};
static_assert(sizeof(StreamTableGroup) == 196);
struct StreamTable {
  uint16_t program_number;
  uint16_t pcr_pid;
  uint32_t group_count;  // 0..8
  StreamTableGroup groups[8];
};
static_assert(sizeof(StreamTable) == 1576);

struct AvSection {
  uint16_t count;  // 0..16
  uint16_t pid[16];
  uint16_t type[16];
  uint16_t reserved;
  uint32_t language[16];
};
static_assert(sizeof(AvSection) == 132);
struct AvBlock {
  uint16_t program_number;
  uint16_t pcr_pid;
  AvSection video, audio, teletext, subtitle;
};
static_assert(sizeof(AvBlock) == 532);

struct ElementaryPidList {
  uint16_t program_number[64];
  uint16_t video_pid[64];
  uint16_t audio_pid[64];
  uint16_t audio_codec[64];
  uint16_t count;
};
static_assert(sizeof(ElementaryPidList) == 514);

struct AllStreamTables {
  StreamTable tables[64];
};
static_assert(sizeof(AllStreamTables) == 100864);
#pragma pack(pop)

// Information codes of GetInfo / SetInfo.
enum InfoCode : uint32_t {
  kInfoClear = 0,
  kInfoChangeEvent = 3,
  kInfoVideoPids = 6,
  kInfoElementaryPids = 7,
  kInfoCountry = 8,
  kInfoPlayerKind = 9,
  kInfoAllStreamTables = 10,
  kInfoDvb = 11,
  kInfoUserAudio = 12,
  kInfoPreferredProgram = 13,
  kInfoChannelNumber = 14,
  kInfoScanMode = 15,
  kInfoForceAudioRemap = 16,
  kInfoModulation = 17,
  kInfoNextEvent = 32,
  kInfoProgramList = 33,
  kInfoProgramNumber = 34,
  kInfoAvBlock = 35,
  kInfoVirtualChannels = 36,
  kInfoClearVct = 37,
  kInfoDvbEpg = 38,
  kInfoTimeZone = 40,
  kInfoStreamTable = 41,
  kInfoEventHandlingDone = 47,
  kInfoSystemTime = 65,
  kInfoClearSystemTime = 66,
  kInfoMasterGuide = 67,
  kInfoClearMasterGuide = 68,
  kInfoEventBlock = 71,
  kInfoClearEventBlock = 72,
  // A 32-bit source (ATSC source or DVB service) whose guide block the host dropped unread:
  // its sections are taken and announced again when the broadcast repeats them.
  kInfoForgetEvents = 73,
  kInfoLastCode = 73,
};

// Events raised to the player.
enum PsiEvent : uint8_t {
  kEventPatChanged = 1,
  kEventStreamsChanged = 2,
  kEventVctChanged = 3,
  kEventNewEventBlock = 6,
  kEventNewSystemTime = 9,
  kEventProgramsWithStreams = 10,
};

// Graph event the PSI parser filter raises when captions are signalled.
constexpr long kEventCaptions = 0xD003;

}  // namespace vantra::psi

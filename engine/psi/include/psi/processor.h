// The table engine of the PSI/SI library: takes one complete MPEG-2 section at a time, checks
// it, keeps what is new in fixed stores (programmes, ATSC channels, guide and time, DVB services
// and events) and raises a changed flag per table that the section readers turn into events.
//
// Single-threaded: the owner feeds Process and calls the readers from one thread at a time.
// The object is a few megabytes of fixed arrays; allocate it on the heap. Nothing is allocated
// per section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "psi/blocks.h"
#include "psi/descriptors.h"
#include "psi/multiple_string.h"
#include "win/types.h"

namespace vantra::psi {

// Kinds of elementary stream for the readers.
enum StreamKind : uint32_t {
  kKindNone = 0,
  kKindNone1 = 1,
  kKindVideo = 2,
  kKindAudio = 3,
  kKindTeletext = 4,
  kKindSubtitle = 5,
  kKindUnknown = 6,
};
enum VideoCodec : uint32_t { kVideoNone = 0, kVideoMpeg1 = 1, kVideoMpeg2 = 2, kVideoH264 = 3 };
enum AudioCodec : uint32_t { kAudioNone = 0, kAudioAc3 = 1, kAudioAac = 2, kAudioMpeg1 = 3, kAudioMpeg2 = 4 };

struct EsRecord {
  uint32_t stream_type;
  uint32_t pid;
  uint32_t info_length;  // bytes kept, at most 128
  uint8_t descriptors[128];
  uint32_t length_copy;
  uint32_t language;  // ISO 639 when the first ES descriptor is a language descriptor
};

struct SectionHeader {
  uint32_t table_id, syntax, section_length, extension, version, current_next, section_number,
      last_section_number;
};

struct ProgramRecord {
  uint32_t program_number;
  uint32_t pmt_pid;
  SectionHeader pat;
  uint32_t pcr_pid;
  uint32_t es_count;
  EsRecord es[202];
};

#pragma pack(push, 1)
struct StreamEntry {
  uint16_t pid;
  uint16_t type;      // codec minor code, teletext_type or subtitling_type
  uint32_t language;  // three bytes as in the descriptor
  uint32_t page;      // teletext magazine << 16 | page; subtitles composition << 16 | ancillary
};
#pragma pack(pop)
static_assert(sizeof(StreamEntry) == 12);

struct StreamGroup {
  uint32_t count = 0;  // streams classified into this group
  uint32_t kind = 0;
  uint32_t entry_count = 0;
  StreamEntry entries[32] = {};
};

// Bookkeeping common to every table.
struct SectionTracker {
  uint32_t extension, version, section_length, stored_extension, stored_version, section_number;
  uint32_t received_count;
  uint8_t received[64];
  uint32_t changed;
  uint32_t last_id, last_version, last_extra;  // table-specific "last" values

  void Init();
  void ClearReceived() { received_count = 0; }
  bool ReadHeader(const uint8_t* s, size_t size);  // false when current_next_indicator is 0
  bool Received(uint32_t section_number) const;
  void Accept();
  uint32_t TakeChanged() {
    uint32_t c = changed;
    changed = 0;
    return c;
  }
};

struct VctChannel {
  char short_name[24];  // UTF-8
  uint16_t major, minor;
  uint8_t modulation;
  uint32_t carrier_frequency;
  uint16_t channel_tsid, program_number;
  uint8_t etm_location;
  uint32_t access_controlled, hidden, path_select, out_of_band, hide_guide;
  uint8_t service_type;
  uint16_t source_id, pcr_pid, num_elements;
  uint16_t stream_type[16], elementary_pid[16];
};

struct VctStore {
  SectionHeader header;
  uint32_t cable, transport_stream_id, protocol_version, channel_count;
  VctChannel channels[99];
};

struct AtscEvent {
  uint16_t event_id;
  SYSTEMTIME start;
  uint32_t length_seconds;
  uint8_t etm_location;
  uint16_t num_title_strings;
  uint16_t title_segment_bytes[256];
  char title[512];  // UTF-8
};

struct AtscEitStore {
  SectionHeader header;
  uint16_t source_id;
  uint32_t version;
  uint16_t num_events;
  AtscEvent events[32];
};

struct DvbService {
  uint16_t service_id, lcn, service_type;
  char name[40];  // as broadcast, character-table bytes included
};
struct DvbTransport {
  uint32_t service_count;
  uint16_t transport_stream_id, original_network_id;
  uint32_t from_nit;  // a NIT described this transport
  DvbService services[64];
};
struct DvbServiceStore {
  uint32_t transport_count;
  uint32_t network_id;
  DvbTransport transports[32];
  char network_name[64];
};

struct DvbTimeStore {
  uint32_t utc_mjd, utc_time;  // BCD time
  uint32_t offset_count;
  struct {
    uint32_t country, region_id;
    int32_t offset_minutes, next_offset_minutes;
    uint32_t change_mjd, change_time;
  } offsets[32];
};

class CPsiProcessor {
 public:
  explicit CPsiProcessor(HRESULT* result = nullptr);
  CPsiProcessor(const CPsiProcessor&) = delete;
  CPsiProcessor& operator=(const CPsiProcessor&) = delete;

  // The only intake: 1 when the section was taken or ignored, 0 on a CRC failure or a table
  // dropped for the configured country.
  int Process(const uint8_t* section, size_t length);
  int IsCorrectTable(uint32_t table_id) const;

  void SetSystemInfo(uint32_t country, uint32_t player_kind) {
    country_ = country;
    player_kind_ = player_kind;
  }
  void SetDvb(uint32_t dvb) { dvb_ = dvb; }
  void SetModulation(uint32_t modulation) { modulation_ = modulation; }
  void SetDvbLocalTimeOffset(int32_t minutes) { dvb_local_offset_minutes_ = minutes; }
  // Source of the PC's local time (tests replace it).
  void SetLocalTimeSource(std::function<SYSTEMTIME()> fn) { local_time_ = std::move(fn); }

  void ResetAll();
  void ResetAtsc();
  void Release() {}

  // Programme store.
  uint32_t PatChanged() { return pat_.TakeChanged(); }
  uint32_t PmtChanged() { return pmt_.TakeChanged(); }
  uint32_t PmtCaptionFlag() const { return pmt_caption_; }
  uint32_t PatTransportStreamId() const { return pat_.last_id; }
  uint32_t ProgramCount() const { return program_count_; }
  uint32_t ProgramNumber(uint32_t i) const { return i < program_count_ ? programs_[i].program_number : 0; }
  uint32_t PmtPid(uint32_t i) const { return i < program_count_ ? programs_[i].pmt_pid : 0; }
  int FindProgram(uint32_t program_number) const;
  uint32_t PcrPid(uint32_t program_number) const;
  uint32_t EsCount(uint32_t program_number) const;
  bool GetEsRecord(uint32_t program_number, uint32_t k, EsRecord& out) const;

  // Stream classification.
  uint32_t ClassifyStream(const EsRecord& es, StreamGroup& group);
  int AudioCodecOf(EsRecord& es, uint32_t& codec);
  static uint32_t VideoCodecOf(uint32_t stream_type);

  // ATSC.
  uint32_t VctChanged() { return vct_.TakeChanged(); }
  uint32_t MgtChanged() { return mgt_.TakeChanged(); }
  uint32_t EitChanged() { return eit_.TakeChanged(); }
  uint32_t SttChanged() { return stt_.TakeChanged(); }
  uint32_t EitCaptions() const { return eit_captions_; }
  int GetVirtualChannelInfo(VirtualChannelBlock* block, uint32_t* more_sections);
  int GetMasterGuideBlock(MasterGuideBlock* block) const;
  int GetEventBlock(EventBlock* block) const;
  int GetSystemTimeBlock(SystemTimeBlock* block) const;
  void SetEitTimeOffset(int32_t seconds) { eit_time_offset_ = seconds; }

  // DVB.
  uint32_t NitChanged() { return nit_.TakeChanged(); }
  uint32_t SdtChanged() { return sdt_.TakeChanged(); }
  uint32_t DvbEitChanged() { return dvb_eit_.TakeChanged(); }
  uint32_t TdtChanged() { return tdt_.TakeChanged(); }
  uint32_t TotChanged() { return tot_.TakeChanged(); }
  int GetServicesInfo(VirtualChannelBlock* block) const;
  int ConvertDvbEvents(EventBlock* block) const;
  int GetDvbEventBlock(DvbEventBlock* block) const;
  // Forgets the guide sections taken for `source` (ATSC source or DVB service), so that their
  // next repetition is taken again: for a block its host dropped before anyone read it.
  void ForgetEvents(uint32_t source);
  const DvbServiceStore& DvbServices() const { return services_; }
  const DvbTimeStore& DvbTime() const { return time_; }

 private:
  void ProcessPat(const uint8_t* s, size_t n);
  void ProcessCat(const uint8_t* s, size_t n);
  void ProcessPmt(const uint8_t* s, size_t n);
  void AddProgram(uint32_t number, uint32_t pmt_pid, const SectionHeader& h);
  void ResetPmt();
  void ProcessVct(const uint8_t* s, size_t n);
  void ProcessMgt(const uint8_t* s, size_t n);
  void ProcessStt(const uint8_t* s, size_t n);
  void ProcessAtscEit(const uint8_t* s, size_t n);
  void ProcessNit(const uint8_t* s, size_t n);
  void ProcessSdt(const uint8_t* s, size_t n);
  void ProcessDvbEit(const uint8_t* s, size_t n);
  void ProcessTdt(const uint8_t* s, size_t n, bool tot);
  void ClearDvbServices();
  void ResetDvbEitTable();
  void ResetVct();
  void ResetAtscEitTable();
  int FindTransport(uint16_t tsid) const;

  // Settings.
  uint32_t country_ = 0, player_kind_ = 3, dvb_ = 0, modulation_ = 4;
  int32_t dvb_local_offset_minutes_ = 0;
  int32_t eit_time_offset_ = 0;
  std::function<SYSTEMTIME()> local_time_;

  SectionTracker pat_, cat_, pmt_, vct_, mgt_, eit_, stt_, nit_, sdt_, dvb_eit_, tdt_, tot_;

  // Programme store.
  uint32_t program_count_ = 0;
  bool pat_known_ = false;  // a PAT has been taken since the start or the last ResetAll
  ProgramRecord programs_[64];
  struct {
    uint32_t program_number, version;
  } pmt_list_[64];
  uint32_t pmt_list_count_ = 0;
  uint32_t pmt_caption_ = 0;
  ProgramRecord pmt_work_;

  CDescriptorParser cat_parser_;
  CDescriptorParser classify_parser_;
  CDescriptorParser dvb_parser_;

  // ATSC stores.
  VctStore vct_store_;
  VctStore vct_work_;
  uint32_t last_vct_section_ = 31;
  MasterGuideBlock mgt_store_;
  SystemTimeBlock stt_store_;
  uint32_t stt_taken_ = 0;
  AtscEitStore eit_store_;
  AtscEitStore eit_work_;
  uint32_t eit_captions_ = 0;
  MultipleStringResult ms_work_;
  // Sections of the ATSC EIT already taken: per source, its version and a bit per section.
  struct EitSeen {
    uint16_t source_id;
    uint8_t version;
    uint8_t used;
    uint8_t sections[32];
  } eit_seen_[128];
  uint32_t eit_seen_next_ = 0;

  // DVB stores.
  DvbServiceStore services_;
  DvbTransport transport_work_;
  struct DvbEitService {
    uint16_t service_id;
    uint32_t version;
    uint32_t event_count;
    uint16_t event_ids[128];
  } dvb_eit_services_[64];
  uint32_t dvb_eit_service_count_ = 0;
  DvbEventBlock dvb_events_;
  DvbTimeStore time_;
};

}  // namespace vantra::psi

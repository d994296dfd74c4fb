// CPsipParser: reads the programme tables at the start of a recorded transport-stream file,
// without a graph, so that playback knows the programmes, PCR PID, byte rate and duration of
// a recording beforehand, tells T-DMB recordings apart, collects the channel table (ATSC VCT
// or DVB SDT) into a virtual channel block, and finds the video resolution of a recording.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "psi/blocks.h"
#include "win/types.h"

namespace pump {

#pragma pack(push, 1)
// Programme list: count, programme numbers at 4, PMT PIDs at 132; the word at 258 holds the
// transport_stream_id, so at most 63 programmes are kept.
struct PatRecord {
  uint32_t count;
  uint16_t program_number[64];
  uint16_t pmt_pid[64];
};
static_assert(sizeof(PatRecord) == 260);

// One group of streams of a programme: count, PIDs, kinds, languages.
struct StreamSection {
  uint16_t count;
  uint16_t pid[16];
  uint16_t kind[16];
  uint16_t pad;
  uint32_t language[16];
};
static_assert(sizeof(StreamSection) == 132);

// The streams of one programme: video at 4, audio at 136, teletext at 268, subtitles at 400.
struct PmtRecord {
  uint16_t program_number;
  uint16_t pcr_pid;
  StreamSection video;
  StreamSection audio;
  StreamSection teletext;
  StreamSection subtitle;
};
static_assert(sizeof(PmtRecord) == 532);
#pragma pack(pop)

// Stream kinds kept in a PmtRecord.
enum : uint16_t { kVideoMpeg1 = 1, kVideoMpeg2 = 2 };
enum : uint16_t { kAudioAc3 = 1, kAudioAac = 2, kAudioMpeg1 = 3, kAudioMpeg2 = 4 };

// Resolution codes of GetVideoResolution.
enum VideoResolutionCode : int {
  kRes1080i = 5,
  kRes720p = 6,
  kRes720i = 7,
  kRes480p = 8,
  kRes480i = 9,
  kRes576p = 11,
  kRes576i = 12,
};

struct VideoResolution {
  uint32_t width = 0;
  uint32_t height = 0;          // as published: 1088 for the HD heights
  uint32_t frame_rate_code = 0;
  uint32_t display_time = 0;    // picture duration, 100 ns
  std::string info;             // "1080i", "720p", ...
  int code = kRes1080i;
};

void PublishVideoResolution(const VideoResolution& v);

class CPsipParser {
 public:
  CPsipParser();

  // S_OK once the PAT and all its PMTs (or a complete channel table) were read; E_FAIL when
  // the file cannot be read, holds no packets, is T-DMB, or the tables did not complete in
  // the first 100 MiB.
  HRESULT Parse(const std::string& fileName);

  const PatRecord& Pat() const { return pat_; }
  // The record of `programNumber`; for 0, 0xFFFF or an unknown number the first record with a
  // PCR PID other than 0x1FFF, else the first record. Null before any PMT.
  const PmtRecord* Pmt(uint32_t programNumber) const;
  const vantra::psi::VirtualChannelBlock& ChannelBlock() const { return vcb_; }
  bool IsTdmb() const { return tdmb_; }
  // Keep reading after the PMTs until a channel table is complete (off by default).
  void SetContinueUntilChannelTable(bool on) { untilChannelTable_ = on; }
  bool PatParsed() const { return patParsed_; }
  bool AllPmtsParsed() const { return allPmts_; }

  // Byte rate (bytes/s) and duration (s) of the parsed file; false when no estimate could be
  // made this time (the outputs then keep their values).
  bool GetByteRateValue(int pcrPid, uint32_t* byteRate, uint32_t* durationSeconds);
  uint32_t FirstPcrMs() const { return firstPcrMs_; }
  uint32_t LastPcrMs() const { return lastPcrMs_; }

  // Finds the first MPEG-2 sequence header on `videoPid` and publishes the resolution; 1 when
  // found (code set), else 0 with code 5.
  int GetVideoResolution(int videoPid, int* code);
  const VideoResolution& LastResolution() const { return resolution_; }
  // Where a found resolution goes; by default into the user's settings in the registry.
  void SetResolutionSink(std::function<void(const VideoResolution&)> sink) { sink_ = std::move(sink); }

 private:
  struct Assembly {
    std::vector<uint8_t> data;  // up to 4,096 bytes
    size_t expected = 0;        // section_length + 3
  };
  void Clear();  // every record; the continue flag is a setting and stays
  // Feeds one 188-byte packet; returns true when parsing can stop.
  bool OnPacket(const uint8_t* p);
  // Adds the bytes of `d` that belong to the section being assembled (all of them when its
  // header is bad); hands a finished section on. Returns true when parsing can stop.
  bool Assemble(Assembly& a, const uint8_t* d, size_t n, uint16_t pid, size_t& used);
  bool OnSection(const uint8_t* s, size_t len, uint16_t pid);
  void OnPat(const uint8_t* s, size_t len);
  void OnPmt(const uint8_t* s, size_t len);
  bool OnVct(const uint8_t* s, size_t len);
  bool OnSdt(const uint8_t* s, size_t len);
  Assembly* AssemblyFor(uint16_t pid);

  std::string file_;
  Assembly pat_asm_, psip_asm_, sdt_asm_, nit_asm_;
  std::vector<Assembly> pmt_asm_;  // by place in the PAT
  PatRecord pat_{};
  std::vector<PmtRecord> pmts_;
  vantra::psi::VirtualChannelBlock vcb_{};
  bool patParsed_ = false, allPmts_ = false, tdmb_ = false, patChanged_ = false;
  bool untilChannelTable_ = false;
  uint32_t lastPatCrc_ = 0;
  bool havePatCrc_ = false;
  uint32_t pmtsParsed_ = 0;
  uint32_t vctSections_ = 0;
  std::vector<bool> pmtSeen_;
  uint32_t firstPcrMs_ = 0, lastPcrMs_ = 0;
  VideoResolution resolution_;
  std::function<void(const VideoResolution&)> sink_;
};

}  // namespace pump

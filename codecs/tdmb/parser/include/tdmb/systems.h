// T-DMB systems layer: turns the transport stream that reaches the parser into 188-byte packets,
// reads the stream description (PAT, PMT with its initial object descriptor, object
// descriptor sections), picks the H.264 video and MPEG-4 audio streams with their decoder
// configuration, and reads the SL and PES headers the access-unit assembly needs. Every length
// read from the stream is checked against the structure that holds it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "tdmb/frame_queue.h"
#include "vantra/mp4_descriptors.h"

namespace tdmb {

constexpr size_t kTsPacket = 188;
constexpr size_t kInputRingSize = 4 * 1024 * 1024;
constexpr size_t kPmtBufferSize = 1024;
constexpr size_t kMaxPmtStreams = 128;
constexpr size_t kMaxIodEs = 10;
constexpr size_t kOdSlots = 10;
constexpr size_t kMaxEsPerSlot = 10;
constexpr size_t kMaxParamSets = 8;
// Parameter sets longer than this are refused (counted): DMB pictures are small and their
// SPS and PPS are a few dozen bytes; the bound keeps the records fixed-size.
constexpr size_t kMaxParamSetBytes = 256;
constexpr size_t kMaxAudioStreams = 8;
// Arrival marks the input ring keeps at most.
constexpr size_t kMaxArrivalMarks = 4096;

// Sampling rate of an MPEG-4 samplingFrequencyIndex (0 for the reserved ones).
uint32_t SampleRateFromIndex(unsigned index);

using SlConfig = vantra::mp4::SlConfig;

struct ParamSet {
  uint16_t length = 0;
  std::array<uint8_t, kMaxParamSetBytes> bytes{};
};

struct AvcConfig {
  uint8_t configurationVersion = 0;
  uint8_t AVCProfileIndication = 0;
  uint8_t profile_compatibility = 0;
  uint8_t AVCLevelIndication = 0;
  uint8_t lengthSizeMinusOne = 0;
  uint8_t numSps = 0;
  uint8_t numPps = 0;
  std::array<ParamSet, kMaxParamSets> sps{};
  std::array<ParamSet, kMaxParamSets> pps{};
};

struct AudioSpecificConfig {
  uint8_t audioObjectType = 0;
  uint8_t samplingFrequencyIndex = 0;
  uint32_t samplingFrequency = 0;
  uint8_t channelConfiguration = 0;
  uint8_t frameLengthFlag = 0;
  uint8_t dependsOnCoreCoder = 0;
  uint16_t coreCoderDelay = 0;
  uint8_t extensionFlag = 0;
};

// The ES_Descriptor's own fields (ES_ID, flags, dependence, URL, OCR stream) come first.
struct EsDescriptor : vantra::mp4::EsHeader {
  uint16_t pid = 0;  // elementary PID, once matched with the PMT's SL descriptor
  bool pidKnown = false;
  // DecoderConfigDescriptor
  uint8_t objectTypeIndication = 0;
  uint8_t streamType = 0;
  bool upStream = false;
  uint32_t bufferSizeDB = 0;
  uint32_t maxBitrate = 0;
  uint32_t avgBitrate = 0;
  uint8_t decoderSpecificInfoCount = 0;
  AvcConfig avc;
  AudioSpecificConfig asc;
  SlConfig sl;

  bool IsObjectDescriptorStream() const {
    return (objectTypeIndication == 1 || objectTypeIndication == 2) && streamType == 1;
  }
};

// The audio configuration put in front of every audio access unit (40 bytes as laid out).
#pragma pack(push, 1)
struct DmbAudioConfig {
  uint8_t audioObjectType;
  uint8_t samplingFrequencyIndex;
  uint8_t pad0[2];
  uint32_t samplingFrequency;
  uint8_t channelConfiguration;
  uint8_t pad1[3];
  uint32_t frameLengthFlag;
  uint8_t zero[24];
};
static_assert(sizeof(DmbAudioConfig) == 40);

struct DmbAudioEntry {
  uint32_t pid;
  uint32_t channelConfiguration;
  uint32_t sampleRate;
  uint32_t avgBitrate;
};

// The stream record the engine reads through the parser filter (1,096 bytes, little-endian).
struct DmbStreamInfo {
  uint32_t valid;
  uint32_t audioCount;
  uint32_t videoCount;
  DmbAudioEntry audio[2];
  uint32_t videoPid;
  uint32_t width;
  uint32_t height;
  uint32_t videoAvgBitrate;
  uint32_t zero;
  uint32_t convertEnabled;
  uint32_t convertSizeMb;
  char fileName[1024];
};
static_assert(sizeof(DmbStreamInfo) == 1096);
#pragma pack(pop)

struct TsHeader {
  const uint8_t* packet = nullptr;
  bool payload_unit_start_indicator = false;
  bool transport_priority = false;
  uint16_t pid = 0;
  uint8_t scrambling = 0;
  uint8_t adaptation_field_control = 0;
  uint8_t continuity_counter = 0;
  size_t payloadStart = 0;
  size_t payloadLength = 0;
  const uint8_t* payload() const { return packet + payloadStart; }
};

struct SlHeader {
  bool accessUnitStartFlag = false;
  bool accessUnitEndFlag = false;
  bool OCRflag = false;
  bool idleFlag = false;
  bool paddingFlag = false;
  uint8_t paddingBits = 0;
  uint32_t packetSequenceNumber = 0;
  bool DegPrioflag = false;
  uint32_t degradationPriority = 0;
  uint64_t objectClockReference = 0;
  bool randomAccessPointFlag = false;
  uint32_t AU_sequenceNumber = 0;
  bool decodingTimeStampFlag = false;
  bool compositionTimeStampFlag = false;
  bool instantBitrateFlag = false;
  uint64_t decodingTimeStamp = 0;
  uint64_t compositionTimeStamp = 0;
  uint32_t accessUnitLength = 0;
  uint32_t instantBitrate = 0;
  size_t payloadStart = 0;
  size_t payloadLength = 0;
};

struct PesHeader {
  uint32_t packet_start_code_prefix = 0;
  uint8_t stream_id = 0;
  uint16_t PES_packet_length = 0;
  uint8_t PES_scrambling_control = 0;
  uint8_t PTS_DTS_flags = 0;
  uint8_t PES_header_data_length = 0;
  bool hasPts = false;
  uint64_t pts = 0;
  size_t payloadStart = 0;
  size_t payloadLength = 0;
};

struct PatRecord {
  uint16_t transport_stream_id = 0;
  uint8_t version = 0;
  uint16_t programme_number = 0;
  uint16_t pmtPid = 0;
};

struct PmtStream {
  uint8_t stream_type = 0;
  uint16_t elementary_PID = 0;
  uint16_t ES_info_length = 0;
  bool hasEsId = false;
  uint16_t ES_ID = 0;  // from the SL descriptor of its ES_info
};

struct IodRecord {
  uint16_t ObjectDescriptorID = 0;
  bool URL_Flag = false;
  bool includeInlineProfileLevelFlag = false;
  std::array<uint8_t, 5> profileLevels{};
  uint8_t esCount = 0;
  uint8_t odStreamCount = 0;
  std::array<EsDescriptor, kMaxIodEs> es{};
};

struct OdSlot {
  uint16_t ObjectDescriptorID = 0;
  uint8_t esCount = 0;
  std::array<EsDescriptor, kMaxEsPerSlot> es{};
};

// What the parser met that its records have no room for, or refused as damaged.
struct ParserCounters {
  uint32_t badSections = 0;       // wrong table_id, CRC or length
  uint32_t oversizePmt = 0;       // PMT sections over the assembly buffer
  uint32_t droppedEs = 0;         // ES descriptors beyond the record's capacity
  uint32_t odSlotWraps = 0;       // OD updates beyond the slots before the next PMT
  uint32_t refusedParamSets = 0;  // too many or too long SPS/PPS
  uint32_t droppedAudio = 0;      // audio streams beyond the audio list
  uint32_t oversizeUnits = 0;     // access units beyond the unit limit
};

// Reads one 188-byte packet's header; false when it carries no usable payload.
bool ParseTsHeader(const uint8_t* packet, TsHeader& out);
// Reads an SL packet header driven by `cfg`; false when it does not fit `length`.
bool ParseSlHeader(const uint8_t* data, size_t length, const SlConfig& cfg, SlHeader& out);
// Reads a PES header; false when it is refused (length rules) or does not fit.
bool ParsePesHeader(const uint8_t* data, size_t length, PesHeader& out);

// Picture size from an H.264 byte stream holding a sequence parameter set (cropping and field
// coding applied); false when no SPS could be read.
bool PictureSizeFromSps(const uint8_t* data, size_t length, uint32_t& width, uint32_t& height);

class CDmbParser {
 public:
  CDmbParser();

  // Input ring. `arrivalMs` is the tick count at which the bytes reached the parser; each
  // packet taken out carries the arrival of the input that completed it, and each unit that
  // of the packet that began it (live timing opens its base from there).
  void PutBytes(const uint8_t* data, size_t length, uint32_t arrivalMs = 0);
  bool NextPacket(uint8_t* out);
  // Arrival of the packet NextPacket last returned.
  uint32_t PacketArrival() const { return packetArrival_; }
  size_t RingFill() const { return ringEnd_ - ringStart_; }
  void ClearRing() {
    ringStart_ = ringEnd_ = 0;
    arrivals_.clear();
  }

  // Runs the PAT, PMT and OD stages for one packet; true once all three completed.
  bool ParseStreamDescription(const TsHeader& h);

  // Access-unit assembly (one packet of the active video PID / the selected audio PID).
  // Returns 1 when the packet was used.
  int AddVideoPacket(const TsHeader& h, bool live);
  int AddAudioPacket(const TsHeader& h, bool live);

  void FullReset();
  void PartialReset();

  // Selects the audio stream to assemble; false (no change) when out of range.
  bool SelectAudio(uint32_t index);
  uint32_t SelectedAudioIndex() const { return audioIndex_; }

  uint16_t VideoPid() const { return videoPid_; }
  // The selected audio stream's PID, 0 when there is none.
  uint16_t AudioPid() const;
  const std::vector<uint8_t>& SpsPpsPrefix() const { return prefix_; }
  const DmbAudioConfig& FirstAudioConfig() const { return audioConfig_[0]; }
  // SLConfig of the video stream and of the selected audio stream (nullptr while unknown).
  const SlConfig* VideoSlConfig() const { return haveVideoSl_ ? &videoSl_ : nullptr; }
  const SlConfig* AudioSlConfig() const;
  // The stream record, for the input thread that builds it.
  const DmbStreamInfo& StreamInfo() const { return info_; }
  // A copy for other threads (the engine's queries while the input thread parses).
  DmbStreamInfo StreamInfoCopy() const {
    std::lock_guard lock(infoLock_);
    return info_;
  }
  bool StreamChanged() const { return streamChanged_; }
  size_t OdSlotIndex() const { return odSlot_; }
  bool PatSeen() const { return patSeen_; }
  bool PmtParsed() const { return pmtParsed_; }
  bool OdParsed() const { return odParsed_; }
  const PatRecord& Pat() const { return pat_; }
  const IodRecord& Iod() const { return iod_; }
  size_t PmtStreamCount() const { return pmtCount_; }
  const PmtStream& PmtEntry(size_t i) const { return pmt_[i]; }
  // The service's clock PID from its programme map (0 until one was read). A time-shift ring
  // upstream paces its reads by it; the listener hears each new PID from the input thread.
  uint16_t PcrPid() const { return pcrPid_; }
  struct PcrListener {
    void (*function)(void* context, uint16_t pid) = nullptr;
    void* context = nullptr;
  };
  // Replaces the listener; one given while a PID is known hears it at once.
  void SetPcrListener(const PcrListener& listener);

  CFrameQueue& Queues() { return queues_; }
  const ParserCounters& Counters() const { return counters_; }
  // Continuity errors met by the live assembly, per stream.
  std::atomic<uint32_t> videoCcErrors{0};
  std::atomic<uint32_t> audioCcErrors{0};

  // Largest access unit kept; longer ones are dropped and counted.
  static constexpr size_t kMaxUnitBytes = 4 * 1024 * 1024;

 private:
  bool ParsePat(const TsHeader& h);
  void AssemblePmt(const TsHeader& h);
  bool ParsePmt();
  bool ParseOdSection(const TsHeader& h);
  bool ClassifyOdSlot(OdSlot& slot);
  void BuildPrefix(const EsDescriptor& es);
  void CompareStreamInfo(const DmbStreamInfo& fresh);
  void ClearDescription();
  const EsDescriptor* OdStreamFor(uint16_t pid) const;
  void CheckContinuity(const TsHeader& h, int& last, DmbFrame& frame, bool live, std::atomic<uint32_t>& errors);
  bool QueueUnit(DmbFrame& frame, bool video, bool live);
  bool AppendUnit(DmbFrame& frame, const uint8_t* data, size_t length);
  void NalLengthsToStartCodes(DmbFrame& frame);
  uint64_t TimeDiff(uint64_t later, uint64_t earlier, bool video) const;

  std::vector<uint8_t> ring_;
  size_t ringStart_ = 0;
  size_t ringEnd_ = 0;
  // Arrival of the ring's bytes: each mark holds the ring offset just past the bytes that
  // arrived at its time, oldest first.
  struct ArrivalMark {
    size_t end;
    uint32_t ms;
  };
  std::deque<ArrivalMark> arrivals_;
  uint32_t packetArrival_ = 0;

  bool patSeen_ = false;
  bool pmtParsed_ = false;
  bool odParsed_ = false;
  PatRecord pat_;
  std::array<uint8_t, kPmtBufferSize> pmtBuf_{};
  size_t pmtHave_ = 0;
  size_t pmtExpected_ = 0;
  bool pmtAssembling_ = false;
  std::array<PmtStream, kMaxPmtStreams> pmt_{};
  size_t pmtCount_ = 0;
  IodRecord iod_;
  std::array<OdSlot, kOdSlots> slots_{};
  size_t odSlot_ = 0;
  uint16_t odPid_ = 0;

  uint16_t videoPid_ = 0;
  SlConfig videoSl_;
  bool haveVideoSl_ = false;
  std::array<uint16_t, kMaxAudioStreams> audioPids_{};
  std::array<SlConfig, kMaxAudioStreams> audioSl_{};
  size_t audioCount_ = 0;
  uint32_t audioIndex_ = 0;
  std::array<DmbAudioConfig, kMaxAudioStreams> audioConfig_{};
  std::vector<uint8_t> prefix_;
  std::atomic<uint16_t> pcrPid_{0};
  std::mutex listenerLock_;  // the listener against the input thread's calls
  PcrListener pcrListener_;
  mutable std::mutex infoLock_;  // guards writes of info_ against StreamInfoCopy
  DmbStreamInfo info_{};
  DmbStreamInfo previous_{};
  bool streamChanged_ = false;
  bool anyDescription_ = false;

  CFrameQueue queues_;
  DmbFrame video_;
  DmbFrame audio_;
  size_t videoNalStart_ = 0;    // offset of the first NAL unit's bytes in the video unit
  uint32_t videoFirstNal_ = 0;  // its length from the SL payload's length field
  int videoCc_ = -1;
  int audioCc_ = -1;
  uint64_t lastVideoTime_ = 0;
  uint64_t lastAudioTime_ = 0;
  bool haveLastVideo_ = false;
  bool haveLastAudio_ = false;
  ParserCounters counters_;
};

}  // namespace tdmb

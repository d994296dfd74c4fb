/*
 * Turns transport packets into a description of the video and audio streams they carry. Bytes
 * enter through PutBytes and leave as packets through NextPacket; parsed headers then drive
 * ParseStreamDescription, which needs the PAT, then the PMT with its IOD, then the object
 * descriptors. ClassifyOdSlot joins the descriptors to PIDs through the ES_ID and publishes the
 * result in info_ under infoLock_. The functions outside the class keep no state of their own.
 */
#include "tdmb/systems.h"

#include <algorithm>
#include <cstring>

#include "tsutil/tsutil.h"
#include "vantra/bits.h"
#include "vantra/mp4_descriptors.h"
#include "win/debug.h"

namespace tdmb {

using vantra::BitReader;
using vantra::ByteReader;

namespace {

using vantra::mp4::kTagDecoderConfig;
using vantra::mp4::kTagDecoderSpecificInfo;
using vantra::mp4::kTagEsDescriptor;
using vantra::mp4::kTagInitialObjectDescriptor;
using vantra::mp4::kTagObjectDescriptor;
using vantra::mp4::kTagOdUpdate;
using vantra::mp4::kTagSlConfig;
using vantra::mp4::OnlyObjectDescriptors;
using vantra::mp4::ReadDescriptor;
constexpr uint8_t kTagIodDescriptor = 0x1D;  // MPEG-2 descriptor carrying the IOD
constexpr uint8_t kTagSlDescriptor = 0x1E;   // MPEG-2 descriptor carrying the ES_ID

bool ParseAvcConfig(ByteReader r, AvcConfig& avc, ParserCounters& counters) {
  avc = AvcConfig{};
  avc.configurationVersion = r.u8();
  avc.AVCProfileIndication = r.u8();
  avc.profile_compatibility = r.u8();
  avc.AVCLevelIndication = r.u8();
  avc.lengthSizeMinusOne = r.u8() & 3;
  auto readSets = [&](unsigned count, std::array<ParamSet, kMaxParamSets>& sets, uint8_t& kept) {
    for (unsigned i = 0; i < count && r.ok(); ++i) {
      uint16_t len = r.u16be();
      auto bytes = r.bytes(len);
      if (!r.ok()) return;
      // The bytes of the set are already consumed here, so an empty, oversized or surplus set can
      // be counted and passed over without losing the start of the next one.
      if (kept >= kMaxParamSets || len > kMaxParamSetBytes || len == 0) {
        ++counters.refusedParamSets;
        continue;
      }
      sets[kept].length = len;
      std::memcpy(sets[kept].bytes.data(), bytes.data(), len);
      ++kept;
    }
  };
  // The SPS count has five bits, the upper three being reserved, while the PPS count below uses
  // its whole byte.
  unsigned numSps = r.u8() & 0x1F;
  readSets(numSps, avc.sps, avc.numSps);
  unsigned numPps = r.u8();
  readSets(numPps, avc.pps, avc.numPps);
  return r.ok();
}

bool ParseAudioSpecificConfig(ByteReader r, AudioSpecificConfig& asc) {
  asc = AudioSpecificConfig{};
  BitReader b(r.cur(), r.remaining());
  unsigned aot = b.bits(5);
  // Type 31 is an escape with six more bits behind it: 31 followed by 5 gives type 37.
  if (aot == 31) aot = 32 + b.bits(6);
  asc.audioObjectType = static_cast<uint8_t>(aot);
  asc.samplingFrequencyIndex = static_cast<uint8_t>(b.bits(4));
  if (asc.samplingFrequencyIndex == 15) asc.samplingFrequency = b.bits(24);
  asc.channelConfiguration = static_cast<uint8_t>(b.bits(4));
  auto gaSpecific = [&] {
    asc.frameLengthFlag = static_cast<uint8_t>(b.bits(1));
    asc.dependsOnCoreCoder = static_cast<uint8_t>(b.bits(1));
    if (asc.dependsOnCoreCoder) asc.coreCoderDelay = static_cast<uint16_t>(b.bits(14));
    asc.extensionFlag = static_cast<uint8_t>(b.bits(1));
  };
  if ((aot >= 1 && aot <= 4) || aot == 6 || aot == 7) {
    gaSpecific();
  } else if (aot >= 17 && aot <= 23) {
    gaSpecific();
    if (asc.extensionFlag) {
      if (aot == 22) {
        b.skip(5 + 11);  // numOfSubFrame, layer_length
      } else if (aot == 17 || aot == 19 || aot == 20 || aot == 23) {
        b.skip(3);  // section, scale-factor and spectral data resilience flags
      }
      b.skip(1);  // extensionFlag3
    }
  } else if (aot == 8 || aot == 9 || (aot >= 12 && aot <= 16) || (aot >= 24 && aot <= 27)) {
    // These types are refused, as their own configuration is not read here. Types named in none of
    // the branches, such as 5, pass with the common fields alone.
    return false;
  }
  return b.ok();
}

bool ParseDecoderConfig(ByteReader r, EsDescriptor& es, ParserCounters& counters) {
  es.objectTypeIndication = r.u8();
  uint8_t b = r.u8();
  // One byte packs three fields: 0x11 gives stream type 4 with upStream 0, and 0x15 gives stream
  // type 5.
  es.streamType = b >> 2;
  es.upStream = (b >> 1) & 1;
  es.bufferSizeDB = r.u24be();
  es.maxBitrate = r.u32be();
  es.avgBitrate = r.u32be();
  if (!r.ok()) return false;
  if ((es.objectTypeIndication == 2 && es.streamType == 3) || (es.objectTypeIndication == 0x6C && es.streamType == 4))
    return false;
  es.decoderSpecificInfoCount = 0;
  while (r.remaining() > 1) {
    uint8_t tag = 0;
    ByteReader body;
    // The position is remembered so that a descriptor of another kind can be put back; the loop
    // then ends and the configuration still counts as read.
    size_t at = r.pos();
    if (r.peek() != kTagDecoderSpecificInfo || !ReadDescriptor(r, tag, body)) {
      r.seek(at);
      break;
    }
    if (es.decoderSpecificInfoCount < 255) ++es.decoderSpecificInfoCount;
    // The stream type decides how the body is read: 4 as an AVC configuration, 5 as an audio one.
    // For other types it is just counted.
    if (es.streamType == 4 && !ParseAvcConfig(body, es.avc, counters)) return false;
    if (es.streamType == 5 && !ParseAudioSpecificConfig(body, es.asc)) return false;
  }
  return true;
}

// Succeeds only if both a decoder and an SL configuration were read, since without the latter the
// stream's SL headers could not be parsed. Unknown descriptors are stepped over, but an ES
// descriptor nested in this one fails the whole.
bool ParseEsDescriptor(ByteReader r, EsDescriptor& es, ParserCounters& counters) {
  es = EsDescriptor{};
  if (!vantra::mp4::ReadEsHeader(r, es)) return false;
  bool haveDecoder = false, haveSl = false;
  while (r.remaining() > 1) {
    uint8_t tag = 0;
    ByteReader body;
    if (!ReadDescriptor(r, tag, body)) return false;
    if (tag == kTagEsDescriptor) return false;
    if (tag == kTagDecoderConfig) {
      if (!ParseDecoderConfig(body, es, counters)) return false;
      haveDecoder = true;
    } else if (tag == kTagSlConfig) {
      if (!vantra::mp4::ReadSlConfig(body, es.sl)) return false;
      haveSl = true;
    }
  }
  return haveDecoder && haveSl;
}

// Section header checks shared by the PAT, PMT and OD sections: the whole section must be in
// `section` and its CRC must hold.
bool SectionComplete(const uint8_t* section, size_t have, size_t& total) {
  if (have < 3) return false;
  // The 12-bit length counts the bytes after itself, hence the 3: B0 0D gives 3 + 13 = 16. The
  // minimum of 12 is eight header bytes plus the four of the CRC.
  total = 3 + (static_cast<size_t>(section[1] & 0x0F) << 8 | section[2]);
  return total <= have && total >= 12 && tsutil::SectionCrcValid(section, total);
}

// Undoes the byte stuffing of a NAL unit, without which the bit positions in the SPS would shift:
// 00 00 03 01 becomes 00 00 01. The zero count restarts after each dropped 3.
void RemoveEmulationPrevention(const uint8_t* in, size_t n, std::vector<uint8_t>& out) {
  out.clear();
  int zeros = 0;
  for (size_t i = 0; i < n; ++i) {
    if (zeros >= 2 && in[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = in[i] == 0 ? zeros + 1 : 0;
    out.push_back(in[i]);
  }
}

void SkipScalingList(BitReader& b, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && b.ok(); ++j) {
    // The values are not kept; the aim is to move the reader past the list. Once next is 0 the
    // remaining entries repeat the last value and take no bits: a first delta of -8 gives (8 - 8 +
    // 256) % 256 = 0, and nothing more is read.
    if (next != 0) next = (last + b.se() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

}  // namespace

// Reserved indices give 0, and so does 15, which means that the rate is written out in the stream;
// callers must handle that case themselves.
uint32_t SampleRateFromIndex(unsigned index) {
  static constexpr uint32_t kRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                          16000, 12000, 11025, 8000,  0,     0,     0,     0};
  return index < 16 ? kRates[index] : 0;
}

// Expects NAL units with start codes, as BuildPrefix writes them, and uses the first one of type
// 7. When it returns false, width and height are both 0.
bool PictureSizeFromSps(const uint8_t* data, size_t length, uint32_t& width, uint32_t& height) {
  width = height = 0;
  size_t start = length;
  for (size_t i = 0; i + 3 < length; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1F) == 7) {
      start = i + 3;
      break;
    }
  }
  if (start >= length) return false;
  size_t end = start + 1;
  while (end + 2 < length && !(data[end] == 0 && data[end + 1] == 0 && data[end + 2] <= 1)) ++end;
  // No further start code was found, so the SPS takes in the last two bytes as well.
  if (end + 2 >= length) end = length;
  std::vector<uint8_t> rbsp;
  RemoveEmulationPrevention(data + start, end - start, rbsp);
  BitReader b(rbsp.data(), rbsp.size());
  b.skip(8);  // NAL header
  unsigned profile = b.bits(8);
  b.skip(8);
  b.skip(8);  // level_idc
  b.ue();     // seq_parameter_set_id
  // Profiles outside the list below carry no chroma format; they imply 1, which is 4:2:0.
  unsigned chroma = 1;
  bool separate = false;
  if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
      profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134 ||
      profile == 135) {
    chroma = b.ue();
    if (chroma == 3) separate = b.bit();
    b.ue();
    b.ue();
    b.skip(1);
    if (b.bit()) {
      // There are eight scaling lists, or twelve for 4:4:4; the first six have 16 entries and the
      // others 64. They must be walked because their length in bits depends on their content.
      for (int i = 0; i < (chroma == 3 ? 12 : 8) && b.ok(); ++i)
        if (b.bit()) SkipScalingList(b, i < 6 ? 16 : 64);
    }
  }
  b.ue();  // log2_max_frame_num_minus4
  unsigned pocType = b.ue();
  if (pocType == 0) {
    b.ue();
  } else if (pocType == 1) {
    b.skip(1);
    b.se();
    b.se();
    unsigned cycle = b.ue();
    if (cycle > 255) return false;
    for (unsigned i = 0; i < cycle && b.ok(); ++i) b.se();
  } else if (pocType > 2) {
    return false;
  }
  b.ue();     // num_ref_frames
  b.skip(1);  // gaps_in_frame_num_value_allowed_flag
  uint32_t wMbs = b.ue() + 1;
  uint32_t hMaps = b.ue() + 1;
  bool frameMbsOnly = b.bit();
  if (!frameMbsOnly) b.skip(1);
  b.skip(1);  // direct_8x8_inference_flag
  uint32_t crop[4] = {0, 0, 0, 0};
  if (b.bit())
    for (auto& c : crop) c = b.ue();
  // The bound of 1,024 keeps the products below small: at most 16,384 across and 32,768 down.
  if (!b.ok() || wMbs > 1024 || hMaps > 1024) return false;
  width = wMbs * 16;
  // Without the frame-only flag a map unit covers two macroblock rows, so the height doubles. With
  // it, 20 by 15 units give 320 by 240.
  height = hMaps * 16 * (frameMbsOnly ? 1 : 2);
  unsigned arrayType = separate ? 0 : chroma;
  uint32_t unitX = (arrayType == 1 || arrayType == 2) ? 2 : 1;
  uint32_t unitY = (arrayType == 1 ? 2 : 1) * (frameMbsOnly ? 1 : 2);
  // Crop values count in units that depend on the chroma format: for frame-coded 4:2:0 each is two
  // pixels, so a bottom crop of 4 turns 1088 lines into 1080. The sums use 64 bits because crop
  // values are not bounded before this.
  uint64_t cropW = uint64_t{unitX} * (uint64_t{crop[0]} + crop[1]);
  uint64_t cropH = uint64_t{unitY} * (uint64_t{crop[2]} + crop[3]);
  // A crop that would leave nothing is ignored and the full size stands.
  if (cropW < width && cropH < height) {
    width -= static_cast<uint32_t>(cropW);
    height -= static_cast<uint32_t>(cropH);
  }
  return true;
}

// Needs a whole packet at p, as no length is passed. Besides packets without a sync byte, it turns
// away those with the transport error bit set, null packets and those that carry no payload.
bool ParseTsHeader(const uint8_t* p, TsHeader& h) {
  h = TsHeader{};
  h.packet = p;
  if (p[0] != 0x47 || (p[1] & 0x80)) return false;
  h.payload_unit_start_indicator = p[1] & 0x40;
  h.transport_priority = p[1] & 0x20;
  h.pid = static_cast<uint16_t>((p[1] & 0x1F) << 8 | p[2]);
  h.scrambling = p[3] >> 6;
  h.adaptation_field_control = (p[3] >> 4) & 3;
  h.continuity_counter = p[3] & 0x0F;
  if (h.pid == 0x1FFF) return false;
  if (h.adaptation_field_control == 0 || h.adaptation_field_control == 2) return false;
  size_t start = 4;
  if (h.adaptation_field_control == 3) {
    // The adaptation length does not count its own byte: a value of 7 puts the payload at 5 + 7 =
    // 12.
    start = 5 + size_t{p[4]};
    if (start > kTsPacket) return false;
  }
  h.payloadStart = start;
  h.payloadLength = kTsPacket - start;
  return h.payloadLength > 0;
}

// The fields carry no tags: the SL configuration alone decides which are present and how wide they
// are. It must therefore come from the descriptor of the same stream, and the reads must keep this
// order.
bool ParseSlHeader(const uint8_t* data, size_t length, const SlConfig& c, SlHeader& s) {
  s = SlHeader{};
  BitReader b(data, length);
  if (c.useAccessUnitStartFlag) s.accessUnitStartFlag = b.bit();
  if (c.useAccessUnitEndFlag) s.accessUnitEndFlag = b.bit();
  // Without either flag every SL packet holds one whole access unit.
  if (!c.useAccessUnitStartFlag && !c.useAccessUnitEndFlag) s.accessUnitStartFlag = s.accessUnitEndFlag = true;
  if (c.OCRLength > 0) s.OCRflag = b.bit();
  if (c.useIdleFlag) s.idleFlag = b.bit();
  if (c.usePaddingFlag) s.paddingFlag = b.bit();
  if (s.paddingFlag) s.paddingBits = static_cast<uint8_t>(b.bits(3));
  // An idle packet, or one with the padding flag set and zero padding bits, has no further header
  // fields.
  if (!s.idleFlag && (!s.paddingFlag || s.paddingBits != 0)) {
    if (c.packetSeqNumLength > 0) s.packetSequenceNumber = b.bits(c.packetSeqNumLength);
    if (c.degradationPriorityLength > 0) {
      s.DegPrioflag = b.bit();
      if (s.DegPrioflag) s.degradationPriority = b.bits(c.degradationPriorityLength);
    }
    if (s.OCRflag) s.objectClockReference = b.bits64(c.OCRLength);
    if (s.accessUnitStartFlag) {
      if (c.useRandomAccessPointFlag) s.randomAccessPointFlag = b.bit();
      if (c.AU_seqNumLength > 0) s.AU_sequenceNumber = b.bits(c.AU_seqNumLength);
      if (c.useTimeStampsFlag) {
        s.decodingTimeStampFlag = b.bit();
        s.compositionTimeStampFlag = b.bit();
      }
      // All three flags precede the values they announce, so a value cannot be read right after
      // its own flag.
      if (c.instantBitrateLength > 0) s.instantBitrateFlag = b.bit();
      if (s.decodingTimeStampFlag) s.decodingTimeStamp = b.bits64(c.timeStampLength);
      if (s.compositionTimeStampFlag) s.compositionTimeStamp = b.bits64(c.timeStampLength);
      if (c.AU_Length > 0) s.accessUnitLength = b.bits(c.AU_Length);
      if (s.instantBitrateFlag) s.instantBitrate = b.bits(c.instantBitrateLength);
    }
  }
  if (!b.ok()) return false;
  // The payload begins on the next whole byte: a header of 13 bits puts it at byte 2.
  b.align();
  s.payloadStart = b.byte_pos();
  s.payloadLength = length - s.payloadStart;
  return true;
}

bool ParsePesHeader(const uint8_t* data, size_t length, PesHeader& p) {
  p = PesHeader{};
  ByteReader r(data, length);
  p.packet_start_code_prefix = r.u24be();
  p.stream_id = r.u8();
  p.PES_packet_length = r.u16be();
  uint8_t b1 = r.u8();
  p.PES_scrambling_control = (b1 >> 4) & 3;
  uint8_t b2 = r.u8();
  p.PTS_DTS_flags = b2 >> 6;
  p.PES_header_data_length = r.u8();
  if (!r.ok()) return false;
  if (p.PES_header_data_length > 16) {
    OutputDebugStringA("pes->PES_header_data_length : strange...\n");
    return false;
  }
  // Both 2 (PTS alone) and 3 (PTS and DTS) have this bit set, and the PTS comes first in either
  // case; the DTS is not read.
  if (p.PTS_DTS_flags & 2) {
    auto t = r.bytes(5);
    if (!r.ok()) return false;
    p.hasPts = true;
    // The 33 bits lie in groups of 3, 15 and 15, each followed by a marker bit. Bytes 21 00 05 BF
    // 21 give 65,536 + 24,448 + 16 = 90,000, one second.
    p.pts = (uint64_t{t[0]} >> 1 & 7) << 30 | uint64_t{t[1]} << 22 | (uint64_t{t[2]} >> 1) << 15 | uint64_t{t[3]} << 7 |
            t[4] >> 1;
  }
  // Nine fixed bytes come before the optional header data, so a header length of 5 puts the
  // payload at 14.
  p.payloadStart = 9 + size_t{p.PES_header_data_length};
  if (p.payloadStart > length) return false;
  p.payloadLength = length - p.payloadStart;
  return p.payloadLength < 185;
}

CDmbParser::CDmbParser() : ring_(kInputRingSize) { FullReset(); }

// The live bytes lie in one piece between ringStart_ and ringEnd_ and do not wrap, which lets
// NextPacket read a packet straight through. Each arrival mark stores the end offset of the bytes
// that came at its time.
void CDmbParser::PutBytes(const uint8_t* data, size_t length, uint32_t arrivalMs) {
  if (length == 0) return;
  if (RingFill() + length > kInputRingSize) {
    // A full ring starts afresh with the new bytes (the newest 4 MB of them at most).
    ClearRing();
    if (length > kInputRingSize) {
      data += length - kInputRingSize;
      length = kInputRingSize;
    }
  }
  if (ringEnd_ + length > kInputRingSize) {
    std::memmove(ring_.data(), ring_.data() + ringStart_, RingFill());
    while (!arrivals_.empty() && arrivals_.front().end <= ringStart_) arrivals_.pop_front();
    // The marks hold offsets into the buffer, so they must move by the same distance as the bytes,
    // or packets would get the wrong arrival time.
    for (ArrivalMark& m : arrivals_) m.end -= ringStart_;
    ringEnd_ -= ringStart_;
    ringStart_ = 0;
  }
  std::memcpy(ring_.data() + ringEnd_, data, length);
  ringEnd_ += length;
  // Inputs of one tick share a mark; a ring fed in tiny pieces keeps a bounded list, its
  // oldest bytes then taking the next mark's time.
  if (!arrivals_.empty() && arrivals_.back().ms == arrivalMs)
    arrivals_.back().end = ringEnd_;
  else
    arrivals_.push_back({ringEnd_, arrivalMs});
  if (arrivals_.size() > kMaxArrivalMarks) arrivals_.pop_front();
}

bool CDmbParser::NextPacket(uint8_t* out) {
  const uint8_t* r = ring_.data();
  // More than one packet is needed because a packet is accepted only if a sync byte follows it; a
  // lone 0x47 inside a payload would otherwise pass for a start.
  while (RingFill() > kTsPacket) {
    if (r[ringStart_] == 0x47 && r[ringStart_ + kTsPacket] == 0x47) {
      std::memcpy(out, r + ringStart_, kTsPacket);
      ringStart_ += kTsPacket;
      while (!arrivals_.empty() && arrivals_.front().end < ringStart_) arrivals_.pop_front();
      // Marks that end before the packet's end are gone by now, so the front one covers its last
      // byte: a packet that came in two inputs gets the time of the second.
      if (!arrivals_.empty()) packetArrival_ = arrivals_.front().ms;
      if (ringStart_ == ringEnd_) ClearRing();
      return true;
    }
    ++ringStart_;
  }
  // Too little left to confirm a pair: keep what may begin a packet (from its first sync
  // byte), so that a packet whose successor has not arrived yet is not lost.
  while (ringStart_ < ringEnd_ && r[ringStart_] != 0x47) ++ringStart_;
  if (ringStart_ == ringEnd_) ClearRing();
  return false;
}

// Forgets the streams and drops the queued units with them. The input ring, pcrPid_ and the error
// counters stay. With anyDescription_ false, the next description counts as a change even if it
// equals the old one.
void CDmbParser::ClearDescription() {
  patSeen_ = pmtParsed_ = odParsed_ = false;
  pat_ = PatRecord{};
  pmtHave_ = pmtExpected_ = 0;
  pmtAssembling_ = false;
  pmtCount_ = 0;
  iod_ = IodRecord{};
  for (auto& s : slots_) s.esCount = 0;
  odSlot_ = 0;
  odPid_ = 0;
  videoPid_ = 0;
  haveVideoSl_ = false;
  audioCount_ = 0;
  audioIndex_ = 0;
  std::memset(audioConfig_.data(), 0, sizeof(DmbAudioConfig) * audioConfig_.size());
  {
    std::lock_guard lock(infoLock_);
    std::memset(&info_, 0, sizeof info_);
  }
  std::memset(&previous_, 0, sizeof previous_);
  streamChanged_ = false;
  anyDescription_ = false;
  video_.Clear();
  audio_.Clear();
  queues_.ResetQueues();
}

void CDmbParser::PartialReset() { ClearDescription(); }

// Goes further than PartialReset by also clearing the parameter set prefix, the queue timing and
// the last times. The continuity counters become -1, a value that a 4-bit counter cannot have, so
// it stands for no packet yet.
void CDmbParser::FullReset() {
  ClearDescription();
  prefix_.clear();
  queues_.ClearTiming(true);
  queues_.ClearTiming(false);
  lastVideoTime_ = lastAudioTime_ = 0;
  haveLastVideo_ = haveLastAudio_ = false;
  videoCc_ = audioCc_ = -1;
}

bool CDmbParser::SelectAudio(uint32_t index) {
  if (index >= audioCount_) return false;
  audioIndex_ = index;
  return true;
}

uint16_t CDmbParser::AudioPid() const { return audioIndex_ < audioCount_ ? audioPids_[audioIndex_] : 0; }

const SlConfig* CDmbParser::AudioSlConfig() const {
  return audioIndex_ < audioCount_ ? &audioSl_[audioIndex_] : nullptr;
}

bool CDmbParser::ParseStreamDescription(const TsHeader& h) {
  // Each table gives the PID of the next: the PAT that of the PMT, and the PMT's IOD that of the
  // object descriptors. The flags stay set until ClearDescription, while repeated tables are still
  // parsed, so that changes are picked up.
  if (h.pid == 0 && ParsePat(h)) patSeen_ = true;
  if (!patSeen_) return false;
  if (h.pid == pat_.pmtPid) AssemblePmt(h);
  if (pmtParsed_ && OdStreamFor(h.pid) && ParseOdSection(h)) odParsed_ = true;
  return patSeen_ && pmtParsed_ && odParsed_;
}

bool CDmbParser::ParsePat(const TsHeader& h) {
  if (!h.payload_unit_start_indicator) return false;
  ByteReader r(h.payload(), h.payloadLength);
  // The first payload byte is the pointer field, the number of bytes to skip before the section
  // starts. The section must end within this packet, as continuation packets are not gathered
  // here.
  r.skip(r.u8());
  if (!r.ok()) return false;
  const uint8_t* section = r.cur();
  size_t total = 0;
  if (section[0] != 0x00 || !SectionComplete(section, r.remaining(), total)) {
    ++counters_.badSections;
    return false;
  }
  ByteReader s(section, total - 4);
  s.skip(3);
  PatRecord pat;
  pat.transport_stream_id = s.u16be();
  pat.version = (s.u8() >> 1) & 0x1F;
  s.skip(2);
  // The first programme (programme 0 names the network PID, not a programme).
  while (s.remaining() >= 4) {
    uint16_t number = s.u16be();
    uint16_t pid = s.u16be() & 0x1FFF;
    if (number != 0) {
      pat.programme_number = number;
      pat.pmtPid = pid;
      break;
    }
  }
  // The checks run on a local record, so a section that names no programme leaves the earlier PMT
  // PID in force.
  if (!s.ok() || pat.programme_number == 0 || pat.pmtPid == 0) return false;
  pat_ = pat;
  return true;
}

// Gathers a PMT that may span packets, as the PAT and OD parsers do not. A packet with the start
// indicator begins afresh, and later ones append until the expected length is reached; packets
// that come before a first start are ignored.
void CDmbParser::AssemblePmt(const TsHeader& h) {
  ByteReader r(h.payload(), h.payloadLength);
  if (h.payload_unit_start_indicator) {
    r.skip(r.u8());
    if (!r.ok()) return;
    pmtAssembling_ = true;
    pmtHave_ = pmtExpected_ = 0;
  }
  if (!pmtAssembling_) return;
  size_t n = std::min(r.remaining(), kPmtBufferSize - pmtHave_);
  std::memcpy(pmtBuf_.data() + pmtHave_, r.cur(), n);
  pmtHave_ += n;
  if (pmtExpected_ == 0 && pmtHave_ >= 3) {
    if (pmtBuf_[0] != 0x02) {
      ++counters_.badSections;
      pmtAssembling_ = false;
      return;
    }
    // The length is known once three bytes are in, which can take a second packet: 02 B0 5D gives
    // 3 + 93 = 96.
    pmtExpected_ = 3 + (static_cast<size_t>(pmtBuf_[1] & 0x0F) << 8 | pmtBuf_[2]);
    if (pmtExpected_ > kPmtBufferSize) {
      ++counters_.oversizePmt;
      pmtAssembling_ = false;
      return;
    }
  }
  // Stuffing behind the section may be in the buffer too; ParsePmt works out the section's own
  // length again and ignores the rest.
  if (pmtExpected_ != 0 && pmtHave_ >= pmtExpected_) {
    pmtAssembling_ = false;
    if (!ParsePmt()) ++counters_.badSections;
  }
}

// Fills local records and commits them together at the end, so a PMT that fails halfway leaves the
// previous one in use. A PMT without any stream or without an IOD counts as failed.
bool CDmbParser::ParsePmt() {
  size_t total = 0;
  if (!SectionComplete(pmtBuf_.data(), pmtHave_, total)) return false;
  ByteReader r(pmtBuf_.data(), total - 4);
  r.skip(3);
  r.skip(2);  // programme_number
  r.skip(3);  // version, section numbers
  const uint16_t pcrPid = r.u16be() & 0x1FFF;
  size_t infoLength = r.u16be() & 0x0FFF;
  ByteReader info = r.sub(infoLength);
  if (!r.ok()) return false;
  std::array<PmtStream, kMaxPmtStreams> streams{};
  size_t count = 0;
  while (r.remaining() >= 5) {
    PmtStream st;
    st.stream_type = r.u8();
    st.elementary_PID = r.u16be() & 0x1FFF;
    st.ES_info_length = r.u16be() & 0x0FFF;
    ByteReader es = r.sub(st.ES_info_length);
    if (!r.ok()) return false;
    while (es.remaining() >= 2) {
      uint8_t tag = es.u8();
      ByteReader body = es.sub(es.u8());
      if (!es.ok()) break;
      // This ES_ID is the link between a PID and the MPEG-4 descriptors; a stream without it
      // cannot be matched later.
      if (tag == kTagSlDescriptor && body.remaining() >= 2) {
        st.hasEsId = true;
        st.ES_ID = body.u16be();
        break;
      }
    }
    if (count == kMaxPmtStreams) {
      ++counters_.droppedEs;
      continue;
    }
    streams[count++] = st;
  }
  if (count == 0) return false;

  // The IOD descriptor among the programme descriptors.
  IodRecord iod;
  bool found = false;
  while (info.remaining() >= 2 && !found) {
    uint8_t tag = info.u8();
    ByteReader body = info.sub(info.u8());
    if (!info.ok()) return false;
    if (tag != kTagIodDescriptor) continue;
    found = true;
    body.skip(2);  // Scope_of_IOD_label, IOD_label
    uint8_t odTag = 0;
    ByteReader od;
    if (!ReadDescriptor(body, odTag, od) || odTag != kTagInitialObjectDescriptor) return false;
    // Ten bits of ID are followed by the URL flag, the inline profile flag and four reserved bits:
    // 0x004F gives ID 1 with both flags clear.
    uint16_t w = od.u16be();
    iod.ObjectDescriptorID = w >> 6;
    iod.URL_Flag = w & 0x20;
    iod.includeInlineProfileLevelFlag = w & 0x10;
    if (!od.ok()) return false;
    if (iod.URL_Flag) {
      od.skip(od.u8());
      if (!od.ok()) return false;
    } else {
      od.copy(iod.profileLevels.data(), 5);
      if (!od.ok()) return false;
      while (od.remaining() >= 2) {
        uint8_t tag2 = 0;
        ByteReader body2;
        if (!ReadDescriptor(od, tag2, body2)) return false;
        if (tag2 != kTagEsDescriptor) continue;
        if (iod.esCount == kMaxIodEs) {
          ++counters_.droppedEs;
          continue;
        }
        EsDescriptor& es = iod.es[iod.esCount];
        if (!ParseEsDescriptor(body2, es, counters_)) return false;
        if (es.IsObjectDescriptorStream()) ++iod.odStreamCount;
        ++iod.esCount;
      }
    }
  }
  if (!found) return false;
  // The IOD names its streams by ES_ID while packets carry PIDs, so the two are joined here.
  // OdStreamFor passes over entries whose PID is not known.
  for (size_t i = 0; i < iod.esCount; ++i) {
    for (size_t k = 0; k < count; ++k) {
      if (streams[k].hasEsId && streams[k].ES_ID == iod.es[i].ES_ID) {
        iod.es[i].pid = streams[k].elementary_PID;
        iod.es[i].pidKnown = true;
        break;
      }
    }
  }
  pmt_ = streams;
  pmtCount_ = count;
  iod_ = iod;
  pmtParsed_ = true;
  odSlot_ = 0;
  // 0x1FFF is the map's "no clock"; a new PID reaches the listener.
  if (pcrPid != 0x1FFF && pcrPid_.exchange(pcrPid) != pcrPid) {
    std::lock_guard lock(listenerLock_);
    if (pcrListener_.function) pcrListener_.function(pcrListener_.context, pcrPid);
  }
  return true;
}

void CDmbParser::SetPcrListener(const PcrListener& listener) {
  std::lock_guard lock(listenerLock_);
  pcrListener_ = listener;
  // A listener that registers after the PMT has arrived is told the current PID at once; 0 means
  // that none is known yet.
  if (const uint16_t pid = pcrPid_; pid && listener.function) listener.function(listener.context, pid);
}

// Gives the object descriptor stream on this PID, leaving out those that depend on another stream.
// The result points into iod_, whose contents the next accepted PMT replaces.
const EsDescriptor* CDmbParser::OdStreamFor(uint16_t pid) const {
  for (size_t i = 0; i < iod_.esCount; ++i) {
    const EsDescriptor& es = iod_.es[i];
    if (es.pidKnown && es.pid == pid && es.IsObjectDescriptorStream() && !es.streamDependenceFlag) return &es;
  }
  return nullptr;
}

bool CDmbParser::ParseOdSection(const TsHeader& h) {
  const EsDescriptor* odEs = OdStreamFor(h.pid);
  if (!odEs || !h.payload_unit_start_indicator) return false;
  ByteReader r(h.payload(), h.payloadLength);
  r.skip(r.u8());
  if (!r.ok()) return false;
  size_t total = 0;
  if (!SectionComplete(r.cur(), r.remaining(), total)) {
    ++counters_.badSections;
    return false;
  }
  const uint8_t* body = r.cur() + 8;
  // Takes off the eight header bytes and the four of the CRC: a section of 60 bytes has a body of
  // 48.
  size_t bodyLength = total - 8 - 4;
  SlHeader sl;
  if (!ParseSlHeader(body, bodyLength, odEs->sl, sl)) return false;
  ByteReader u(body + sl.payloadStart, sl.payloadLength);

  // An ObjectDescriptorUpdate command holding ObjectDescriptors, or (as some multiplexers write
  // it) the ObjectDescriptors alone; both begin with tag 1.
  if (u.peek() != kTagOdUpdate) return false;
  ByteReader list = u;
  {
    ByteReader probe = u;
    uint8_t tag = 0;
    ByteReader cmd;
    // The shared tag does not tell the two forms apart, so a copy of the reader looks inside. If
    // the content is made up of object descriptors, it becomes the list; otherwise the list still
    // begins at the first descriptor.
    if (ReadDescriptor(probe, tag, cmd) && OnlyObjectDescriptors(cmd)) list = cmd;
  }
  OdSlot& slot = slots_[odSlot_];
  slot.esCount = 0;
  while (list.remaining() > 2) {
    uint8_t odTag = 0;
    ByteReader od;
    if (!ReadDescriptor(list, odTag, od) || odTag != kTagObjectDescriptor) break;
    uint16_t w = od.u16be();
    slot.ObjectDescriptorID = w >> 6;
    if (w & 0x20) continue;  // URL: the streams are elsewhere
    while (od.remaining() > 2) {
      uint8_t t = 0;
      ByteReader d;
      if (!ReadDescriptor(od, t, d)) break;
      if (t != kTagEsDescriptor) continue;
      if (slot.esCount == kMaxEsPerSlot) {
        ++counters_.droppedEs;
        continue;
      }
      // The count moves on only after success, so the entry of a failed descriptor is reused by
      // the next one.
      if (ParseEsDescriptor(d, slot.es[slot.esCount], counters_)) ++slot.esCount;
    }
  }
  if (slot.esCount == 0 || !ClassifyOdSlot(slot)) return false;
  odPid_ = h.pid;
  return true;
}

// Writes the SPS and then the PPS, each behind a four-byte start code, replacing the former
// prefix. ClassifyOdSlot runs PictureSizeFromSps over the result, which relies on these start
// codes.
void CDmbParser::BuildPrefix(const EsDescriptor& es) {
  static constexpr uint8_t kStart[4] = {0, 0, 0, 1};
  prefix_.clear();
  for (unsigned i = 0; i < es.avc.numSps; ++i) {
    prefix_.insert(prefix_.end(), kStart, kStart + 4);
    prefix_.insert(prefix_.end(), es.avc.sps[i].bytes.begin(), es.avc.sps[i].bytes.begin() + es.avc.sps[i].length);
  }
  for (unsigned i = 0; i < es.avc.numPps; ++i) {
    prefix_.insert(prefix_.end(), kStart, kStart + 4);
    prefix_.insert(prefix_.end(), es.avc.pps[i].bytes.begin(), es.avc.pps[i].bytes.begin() + es.avc.pps[i].length);
  }
}

bool CDmbParser::ClassifyOdSlot(OdSlot& slot) {
  DmbStreamInfo fresh;
  std::memset(&fresh, 0, sizeof fresh);
  size_t audioCount = 0;
  std::array<uint16_t, kMaxAudioStreams> pids{};
  std::array<SlConfig, kMaxAudioStreams> sls{};
  std::array<DmbAudioConfig, kMaxAudioStreams> configs{};
  bool video = false;
  for (size_t i = 0; i < slot.esCount; ++i) {
    EsDescriptor& es = slot.es[i];
    // Type 4 with 0x21 is AVC video, and type 5 with 0x40 further down is MPEG-4 audio; other
    // pairs are passed over.
    if (es.streamType == 4 && es.objectTypeIndication == 0x21) {
      const PmtStream* match = nullptr;
      for (size_t k = 0; k < pmtCount_ && !match; ++k)
        if (pmt_[k].hasEsId && pmt_[k].ES_ID == es.ES_ID) match = &pmt_[k];
      if (!match) continue;
      es.pid = match->elementary_PID;
      es.pidKnown = true;
      videoPid_ = es.pid;
      videoSl_ = es.sl;
      haveVideoSl_ = true;
      BuildPrefix(es);
      uint32_t w = 0, hgt = 0;
      PictureSizeFromSps(prefix_.data(), prefix_.size(), w, hgt);
      fresh.videoPid = es.pid;
      // If the SPS yields no size, both values are still 0 and 320 by 240 is reported.
      fresh.width = w ? w : 320;
      fresh.height = hgt ? hgt : 240;
      fresh.videoAvgBitrate = es.avgBitrate;
      ++fresh.videoCount;
      video = true;
    } else if (es.streamType == 5 && es.objectTypeIndication == 0x40) {
      for (size_t k = 0; k < pmtCount_; ++k) {
        if (!pmt_[k].hasEsId || pmt_[k].ES_ID != es.ES_ID) continue;
        if (audioCount == kMaxAudioStreams) {
          ++counters_.droppedAudio;
          continue;
        }
        es.pid = pmt_[k].elementary_PID;
        es.pidKnown = true;
        pids[audioCount] = es.pid;
        sls[audioCount] = es.sl;
        DmbAudioConfig& c = configs[audioCount];
        std::memset(&c, 0, sizeof c);
        c.audioObjectType = es.asc.audioObjectType;
        c.samplingFrequencyIndex = es.asc.samplingFrequencyIndex;
        // The rate is given here only when the stream writes it out (index 15); the public entry
        // below holds the looked-up rate instead.
        c.samplingFrequency = es.asc.samplingFrequencyIndex == 15 ? es.asc.samplingFrequency : 0;
        c.channelConfiguration = es.asc.channelConfiguration;
        c.frameLengthFlag = es.asc.frameLengthFlag;
        // The public record has room for two audio streams; further ones up to kMaxAudioStreams
        // can still be chosen through SelectAudio.
        if (audioCount < 2) {
          DmbAudioEntry& e = fresh.audio[audioCount];
          e.pid = es.pid;
          e.channelConfiguration = es.asc.channelConfiguration;
          e.sampleRate = es.asc.samplingFrequencyIndex == 15 ? es.asc.samplingFrequency
                                                             : SampleRateFromIndex(es.asc.samplingFrequencyIndex);
          e.avgBitrate = es.avgBitrate;
        }
        ++audioCount;
      }
    }
  }
  if (!video && audioCount == 0) return false;
  audioCount_ = audioCount;
  audioPids_ = pids;
  audioSl_ = sls;
  audioConfig_ = configs;
  // The selection is kept by position and falls back to the first stream when the new description
  // has fewer.
  if (audioIndex_ >= audioCount_) audioIndex_ = 0;
  fresh.valid = 1;
  fresh.audioCount = static_cast<uint32_t>(std::min<size_t>(audioCount, 2));
  if (!video) {
    // An update without video keeps the video stream already known.
    fresh.videoCount = info_.videoCount;
    fresh.videoPid = info_.videoPid;
    fresh.width = info_.width;
    fresh.height = info_.height;
    fresh.videoAvgBitrate = info_.videoAvgBitrate;
  }
  // The record is rebuilt from zero, so the converter fields must be carried over or each update
  // would wipe them.
  std::memcpy(fresh.fileName, info_.fileName, sizeof fresh.fileName);
  fresh.convertEnabled = info_.convertEnabled;
  fresh.convertSizeMb = info_.convertSizeMb;
  {
    std::lock_guard lock(infoLock_);
    info_ = fresh;
  }
  // The slot moves on only after a usable description, so one that failed is filled again by the
  // next section.
  odSlot_ = (odSlot_ + 1) % kOdSlots;
  if (odSlot_ == 0) ++counters_.odSlotWraps;
  CompareStreamInfo(fresh);
  return true;
}

// Compares with the last description that counted as a change, and the first one after a reset
// counts as such. Bit rates are not compared, so a new bit rate alone does not set streamChanged_.
void CDmbParser::CompareStreamInfo(const DmbStreamInfo& n) {
  const DmbStreamInfo& o = previous_;
  bool changed = !anyDescription_ || n.audioCount != o.audioCount || n.videoCount != o.videoCount ||
                 n.videoPid != o.videoPid || n.width != o.width || n.height != o.height;
  for (unsigned i = 0; i < 2 && !changed; ++i) {
    changed = n.audio[i].pid != o.audio[i].pid || n.audio[i].channelConfiguration != o.audio[i].channelConfiguration ||
              n.audio[i].sampleRate != o.audio[i].sampleRate;
  }
  anyDescription_ = true;
  if (!changed) return;
  OutputDebugStringA("---- !! DMB stream changed ----\n");
  streamChanged_ = true;
  previous_ = n;
}

}  // namespace tdmb

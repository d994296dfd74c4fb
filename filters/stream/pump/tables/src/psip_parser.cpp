/*
 * Walks a recording packet by packet and gathers its programme tables without a graph. Packets on
 * the table PIDs are joined into whole sections, checked by CRC and handed to one handler per
 * table. The PAT comes first, because it gives the PMT PIDs to listen on, then the PMTs, and only
 * then a channel table. Each step returns true up the chain once reading can stop. The byte rate
 * and the video resolution are found in separate passes over the file named in the last parse, so
 * the parse has to come first.
 */
#include "pump/psip_parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "psi/psi_util.h"
#include "registry/reg_key.h"
#include "tsutil/tsutil.h"
#include "vantra/bits.h"

namespace pump {

namespace {

// Compared with the offset in the file, so bytes skipped while resynchronising count too. It
// bounds both the table parse and the search for a sequence header.
constexpr uint64_t kParseLimit = 104'857'600;  // 100 MiB
constexpr uint16_t kPidPat = 0, kPidNit = 0x10, kPidSdt = 0x11, kPidPsip = 0x1FFB;

// Reads a file in 188-byte packets from its first sync byte, resynchronising on 0x47.
class PacketReader {
 public:
  explicit PacketReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~PacketReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  PacketReader(const PacketReader&) = delete;
  PacketReader& operator=(const PacketReader&) = delete;
  bool ok() const { return fd_ >= 0; }

  // Positions at the first sync byte of the first 1,880 bytes; false when there is none.
  bool Start() {
    // Resets the buffer but does not seek, so it belongs once at the start of a fresh reader.
    fill_ = pos_ = 0;
    consumed_ = 0;
    if (!Refill()) return false;
    size_t s = tsutil::NextSync(buf_, fill_ < tsutil::kReadChunk ? fill_ : tsutil::kReadChunk, 0);
    if (s >= fill_) return false;
    pos_ = s;
    return true;
  }
  // The next packet starting with the sync byte, or null at the end or past `limit` bytes.
  const uint8_t* Next(uint64_t limit) {
    // The pointer returned points into the buffer and holds only until the next call, which may
    // move the bytes.
    for (;;) {
      // The two together are the file offset of the next unread byte.
      if (consumed_ + pos_ > limit) return nullptr;
      if (fill_ - pos_ < tsutil::kPacketSize && !Refill()) return nullptr;
      if (fill_ - pos_ < tsutil::kPacketSize) return nullptr;
      if (buf_[pos_] == tsutil::kSyncByte) {
        const uint8_t* p = buf_ + pos_;
        pos_ += tsutil::kPacketSize;
        return p;
      }
      // With no sync byte left, the position goes to the end of the buffer, and the next round
      // refills it from empty.
      size_t s = tsutil::NextSync(buf_, fill_, pos_ + 1);
      pos_ = s < fill_ ? s : fill_;
    }
  }

 private:
  // Moves the unread tail to the front before reading more. 65,536 bytes hold 348 packets and 112
  // bytes of the next, so a packet is regularly split across two reads. It is called with less
  // than one packet left, which leaves room to read into.
  bool Refill() {
    if (pos_ > 0) {
      std::memmove(buf_, buf_ + pos_, fill_ - pos_);
      consumed_ += pos_;
      fill_ -= pos_;
      pos_ = 0;
    }
    ssize_t r = ::read(fd_, buf_ + fill_, sizeof buf_ - fill_);
    // End of file and a read error both end the packets in the same way.
    if (r <= 0) return false;
    fill_ += static_cast<size_t>(r);
    return true;
  }

  int fd_;
  uint8_t buf_[65536];
  size_t fill_ = 0, pos_ = 0;
  uint64_t consumed_ = 0;
};

// Where a packet's payload starts (after header and adaptation field); -1 when none.
int PayloadStart(const uint8_t* p) {
  int afc = tsutil::AdaptationFieldControl(p);
  if (afc == 1) return 4;
  // The length byte at 4 does not count itself: length 7 puts the payload at 12, and length 183
  // gives 188, which leaves no payload.
  if (afc == 3) return 5 + p[4] < static_cast<int>(tsutil::kPacketSize) ? 5 + p[4] : -1;
  return -1;
}

// Returns 0 for a stream that is not kept as audio. Type 0x06 is private data and says nothing by
// itself, so the tag of the stream's first descriptor decides.
uint16_t AudioKind(uint8_t type, int firstTag) {
  switch (type) {
    case 0x03: return kAudioMpeg1;
    case 0x04: return kAudioMpeg2;
    case 0x81: return kAudioAc3;
    case 0x0F: return kAudioAac;
    case 0x06: return (firstTag == 0x6A || firstTag == 0x0A) ? kAudioAc3 : 0;
    default: return 0;
  }
}

}  // namespace

// Publishes a recording's video resolution in the user's settings, where the converter reads
// it: picture duration, size and the "1080i"-style text, and the encoder's frame rate code.
void PublishVideoResolution(const VideoResolution& v) {
  using vantra::registry::RegKey;
  RegKey data(HKEY_CURRENT_USER, "Software\\velmo\\OskaHDTV\\data", true);
  if (data.IsOpen()) {
    data.WriteDword("MpegDisplayTime", v.display_time);
    data.WriteDword("MpegVideoWidth", v.width);
    data.WriteDword("MpegVideoHeight", v.height);
    data.WriteString("MpegVideoInfo", v.info);
  }
  RegKey encoder(HKEY_CURRENT_USER, "Software\\velmo\\MPEG Encoder", true);
  if (encoder.IsOpen()) encoder.WriteDword("frame_rate", v.frame_rate_code);
}

CPsipParser::CPsipParser() : sink_(PublishVideoResolution) { Clear(); }

// The file name, the PCR times and the last resolution are not reset here.
void CPsipParser::Clear() {
  for (Assembly* a : {&pat_asm_, &psip_asm_, &sdt_asm_, &nit_asm_}) *a = Assembly{};
  pmt_asm_.clear();
  pat_ = PatRecord{};
  pmts_.clear();
  pmtSeen_.clear();
  std::memset(&vcb_, 0, sizeof vcb_);
  patParsed_ = allPmts_ = tdmb_ = patChanged_ = false;
  havePatCrc_ = false;
  lastPatCrc_ = 0;
  pmtsParsed_ = vctSections_ = 0;
}

HRESULT CPsipParser::Parse(const std::string& fileName) {
  Clear();
  // Kept even when the parse fails, since the byte rate and resolution calls reopen the file by
  // this name.
  file_ = fileName;
  PacketReader r(fileName);
  if (!r.ok() || !r.Start()) return E_FAIL;
  while (const uint8_t* p = r.Next(kParseLimit)) {
    // A stop means either that the tables are complete or that the recording is T-DMB, which is
    // reported as a failure.
    if (OnPacket(p)) return tdmb_ ? E_FAIL : S_OK;
  }
  // Reached at the end of the file or at the limit. A channel table that was asked for but never
  // completed does not fail the parse if the PAT and PMTs are there.
  return patParsed_ && allPmts_ && !tdmb_ ? S_OK : E_FAIL;
}

CPsipParser::Assembly* CPsipParser::AssemblyFor(uint16_t pid) {
  switch (pid) {
    case kPidPat: return &pat_asm_;
    case kPidNit: return &nit_asm_;
    case kPidSdt: return &sdt_asm_;
    case kPidPsip: return &psip_asm_;
    default: break;
  }
  if (!patParsed_) return nullptr;
  // Programmes sharing a PMT PID all use the buffer of the first one; OnPmt then files each
  // section by its programme number.
  for (uint32_t i = 0; i < pat_.count && i < pmt_asm_.size(); ++i)
    if (pat_.pmt_pid[i] == pid) return &pmt_asm_[i];
  return nullptr;
}

bool CPsipParser::OnPacket(const uint8_t* p) {
  uint16_t pid = tsutil::Pid(p);
  Assembly* a = AssemblyFor(pid);
  if (!a) return false;
  int start = PayloadStart(p);
  if (start < 0) return false;
  const uint8_t* payload = p + start;
  size_t n = tsutil::kPacketSize - static_cast<size_t>(start);

  size_t used = 0;
  // Without a section start, the packet matters only if it continues a section already begun.
  if (!tsutil::PayloadUnitStart(p)) return !a->data.empty() && Assemble(*a, payload, n, pid, used);
  // The pointer field says where the first new section starts; the bytes before it end the
  // section being assembled. More sections may follow in the packet, and the packet's end
  // may cut one anywhere, its header too.
  size_t pointer = payload[0];
  // The pointer leads past the payload, so no section starts here and the unfinished one is
  // dropped as well.
  if (pointer + 1 >= n) {
    a->data.clear();
    return false;
  }
  if (!a->data.empty() && Assemble(*a, payload + 1, pointer, pid, used)) return true;
  // A section still incomplete after its last bytes cannot be finished, because a new one starts
  // here.
  a->data.clear();
  // 0xFF where a table id would stand marks stuffing up to the end of the packet. Assemble takes
  // at least one byte each time, so the loop moves on.
  for (size_t pos = 1 + pointer; pos < n && payload[pos] != 0xFF; pos += used) {
    if (Assemble(*a, payload + pos, n - pos, pid, used)) return true;
    if (!a->data.empty()) break;  // it goes on in the next packet
  }
  return false;
}

// The header may arrive in pieces, so its three bytes are collected before the length is read. For
// a PAT with one programme, B0 0D gives length 13 and a section of 16 bytes: 3 are taken for the
// header, then 13, and `used` is 16.
bool CPsipParser::Assemble(Assembly& a, const uint8_t* d, size_t n, uint16_t pid, size_t& used) {
  used = 0;
  if (a.data.size() < 3) {
    used = std::min(n, 3 - a.data.size());
    a.data.insert(a.data.end(), d, d + used);
    if (a.data.size() < 3) return false;
    size_t sectionLength = ((a.data[1] & 0x0F) << 8) | a.data[2];
    // The lower bound makes a section at least 8 bytes long, so the section numbers read below at
    // 6 and 7 exist.
    if (sectionLength < 5 || sectionLength > 1021 || !(a.data[1] & 0x80)) {
      a.data.clear();
      used = n;  // where it would end is not to be trusted
      return false;
    }
    a.expected = sectionLength + 3;
  }
  size_t take = std::min(n - used, a.expected - a.data.size());
  a.data.insert(a.data.end(), d + used, d + used + take);
  used += take;
  if (a.data.size() < a.expected) return false;
  std::vector<uint8_t> section;
  // Leaves the buffer empty, which is how OnPacket tells a finished section from one that goes on
  // in the next packet.
  section.swap(a.data);
  // last_section_number below section_number: not a section to trust.
  return section[7] >= section[6] && OnSection(section.data(), section.size(), pid);
}

// True ends the whole parse. A PAT never does so itself, since its PMTs are still to come.
bool CPsipParser::OnSection(const uint8_t* s, size_t len, uint16_t pid) {
  if (!tsutil::SectionCrcValid(s, len)) return false;
  uint8_t table = s[0];
  if (table == 0x00 && pid == kPidPat) {
    OnPat(s, len);
    return false;
  }
  if (table == 0x02) {
    OnPmt(s, len);
    if (tdmb_) return true;
    return allPmts_ && !untilChannelTable_;
  }
  // A channel table seen before the last PMT is passed over and a later repeat is used. With the
  // continue flag off, the last PMT has already ended the parse, unless the PAT listed no
  // programmes.
  if (!(patParsed_ && allPmts_)) return false;
  if (table == 0x42 && pid == kPidSdt) return OnSdt(s, len);
  if ((table == 0xC8 || table == 0xC9) && pid == kPidPsip) return OnVct(s, len);
  return false;
}

void CPsipParser::OnPat(const uint8_t* s, size_t len) {
  uint32_t crc = uint32_t{s[len - 4]} << 24 | uint32_t{s[len - 3]} << 16 | uint32_t{s[len - 2]} << 8 | s[len - 1];
  // The PAT repeats throughout a recording; taking the same one again would wipe the PMTs gathered
  // so far.
  if (havePatCrc_ && crc == lastPatCrc_) return;
  havePatCrc_ = true;
  lastPatCrc_ = crc;
  patChanged_ = true;
  pat_ = PatRecord{};
  vantra::ByteReader r(s + 8, len - 12);
  uint32_t count = 0;
  while (r.remaining() >= 4 && count < 63) {
    uint16_t program = r.u16be();
    uint16_t pid = r.u16be() & 0x1FFF;
    // Programme 0 points to the network table, not to a PMT, and 8191 is the null packet PID.
    if (program == 0 || pid < 1 || pid > 8190) continue;
    pat_.program_number[count] = program;
    pat_.pmt_pid[count] = pid;
    ++count;
  }
  pat_.count = count;
  pat_.pmt_pid[63] = static_cast<uint16_t>((s[3] << 8) | s[4]);  // transport_stream_id
  // Empty records hold the places until the PMTs arrive; their programme number 0 tells Pmt they
  // are unfilled.
  pmts_.assign(count, PmtRecord{});
  pmtSeen_.assign(count, false);
  pmt_asm_.assign(count, Assembly{});
  pmtsParsed_ = 0;
  allPmts_ = count == 0;
  patParsed_ = true;
}

void CPsipParser::OnPmt(const uint8_t* s, size_t len) {
  uint16_t program = static_cast<uint16_t>((s[3] << 8) | s[4]);
  // The count itself stands for "not in the PAT".
  uint32_t place = pat_.count;
  for (uint32_t i = 0; i < pat_.count; ++i)
    if (pat_.program_number[i] == program) place = i;
  if (place >= pat_.count) return;
  PmtRecord rec{};
  rec.program_number = program;
  vantra::ByteReader r(s + 8, len - 12);
  rec.pcr_pid = r.u16be() & 0x1FFF;
  uint16_t infoLength = r.u16be() & 0x0FFF;
  vantra::ByteReader info = r.sub(infoLength);
  int firstProgramTag = info.remaining() >= 2 ? info.peek(0) : -1;
  bool sl = false;
  while (r.remaining() >= 5 && r.ok()) {
    uint8_t type = r.u8();
    uint16_t pid = r.u16be() & 0x1FFF;
    uint16_t esInfo = r.u16be() & 0x0FFF;
    vantra::ByteReader d = r.sub(esInfo);
    int firstTag = d.remaining() >= 2 ? d.peek(0) : -1;
    if (firstTag == 0x1E) sl = true;
    // Types named neither here nor in AudioKind, such as H.264 (0x1B), leave no entry, so a record
    // can have no streams at all.
    if (type == 0x01 || type == 0x02 || type == 0x80) {
      if (rec.video.count < 16) {
        rec.video.pid[rec.video.count] = pid;
        rec.video.kind[rec.video.count++] = type == 0x01 ? kVideoMpeg1 : kVideoMpeg2;
      }
    } else if (type == 0x06 && firstTag == 0x56) {
      // teletext: not kept
    } else if (uint16_t kind = AudioKind(type, firstTag)) {
      if (rec.audio.count < 16) {
        rec.audio.pid[rec.audio.count] = pid;
        rec.audio.kind[rec.audio.count++] = kind;
      }
    }
  }
  // Both signs are needed: an IOD descriptor (0x1D) first in the programme loop and an SL
  // descriptor (0x1E) first on some stream. The record is still stored, so Pmt can return it
  // although the parse fails.
  if (firstProgramTag == 0x1D && sl) tdmb_ = true;
  pmts_[place] = rec;
  // Count each programme once, so a repeated PMT does not stand in for a missing one.
  if (!pmtSeen_[place]) {
    pmtSeen_[place] = true;
    ++pmtsParsed_;
  }
  if (pmtsParsed_ >= pat_.count) allPmts_ = true;
}

bool CPsipParser::OnVct(const uint8_t* s, size_t len) {
  uint8_t sectionNumber = s[6], lastSection = s[7];
  // Section 0 starts the list, so later sections are ignored until it has given a channel.
  if (sectionNumber > 0 && vcb_.count == 0) return false;
  if (sectionNumber == 0) vcb_.count = 0;
  vantra::ByteReader r(s + 8, len - 12);
  r.u8();  // protocol_version
  uint8_t channels = r.u8();
  for (uint8_t c = 0; c < channels && r.ok(); ++c) {
    auto name = r.bytes(14);
    uint32_t w = r.u24be();
    uint8_t modulation = r.u8();
    r.u32be();  // carrier_frequency
    r.u16be();  // channel_TSID
    uint16_t program = r.u16be();
    uint16_t flags = r.u16be();
    r.u16be();  // source_id
    uint16_t descLength = r.u16be() & 0x03FF;
    if (!r.skip(descLength) || name.empty()) break;
    if (vcb_.count >= 100) continue;  // the block holds 100 channels
    auto& e = vcb_.entries[vcb_.count++];
    std::memset(&e, 0, sizeof e);
    vantra::psi::Utf16BeToUtf8(name.data(), name.size(), e.name, sizeof e.name);
    // The 24 bits are 4 reserved, 10 major and 10 minor: F0 1C 01 is channel 7.1.
    e.major = static_cast<uint16_t>((w >> 10) & 0x3FF);
    e.minor = static_cast<uint16_t>(w & 0x3FF);
    e.modulation = modulation > 5 ? 0 : modulation;
    e.program_number = program;
    e.service_type = static_cast<uint8_t>(flags & 0x3F);
  }
  vcb_.transport_stream_id = static_cast<uint16_t>((s[3] << 8) | s[4]);
  // This table carries no network name, so the first channel's name stands in. The name field must
  // be at least as large as the network name for this copy.
  if (vcb_.count > 0) std::memcpy(vcb_.network_name, vcb_.entries[0].name, sizeof vcb_.network_name);
  ++vctSections_;
  return lastSection == 0 || vctSections_ >= uint32_t{lastSection} + 1;
}

// The first valid section ends the parse, so the list holds the services of that section only.
bool CPsipParser::OnSdt(const uint8_t* s, size_t len) {
  vcb_.transport_stream_id = static_cast<uint16_t>((s[3] << 8) | s[4]);
  vcb_.count = 0;
  // The services start after the 8-byte header, the original network id and a reserved byte; 15
  // also takes off the CRC.
  vantra::ByteReader r(s + 11, len - 15);
  while (r.remaining() >= 5 && r.ok()) {
    uint16_t serviceId = r.u16be();
    r.u8();
    uint16_t loop = r.u16be() & 0x0FFF;
    vantra::ByteReader d = r.sub(loop);
    // Only a service descriptor (0x48) in first place is read. The loop's bytes are already taken
    // from `r`, so skipping leads to the next service.
    if (d.remaining() < 2 || d.peek(0) != 0x48) continue;
    d.u8();
    vantra::ByteReader sd = d.sub(d.u8());
    uint8_t type = sd.u8();
    auto provider = sd.bytes(sd.u8());
    auto name = sd.bytes(sd.u8());
    if (!sd.ok() || vcb_.count >= 100) continue;
    auto& e = vcb_.entries[vcb_.count];
    std::memset(&e, 0, sizeof e);
    // DVB has no minor number here, so the services are numbered from 1 in table order.
    e.minor = static_cast<uint16_t>(vcb_.count + 1);
    e.program_number = serviceId;
    // Types below 16 move up by 16, so 1 becomes 17; all others become 16.
    e.service_type = static_cast<uint8_t>(type < 16 ? type + 16 : 16);
    vantra::psi::DvbTextToUtf8(name.data(), name.size(), e.name, sizeof e.name);
    vantra::psi::DvbTextToUtf8(provider.data(), provider.size(), vcb_.network_name, sizeof vcb_.network_name);
    ++vcb_.count;
  }
  return true;
}

// The pointer is into the parser's own list and holds only until the next parse.
const PmtRecord* CPsipParser::Pmt(uint32_t programNumber) const {
  if (pmts_.empty()) return nullptr;
  if (programNumber != 0 && programNumber != 0xFFFF)
    for (const auto& p : pmts_)
      if (p.program_number == programNumber) return &p;
  // Programme number 0 marks a PMT that never arrived. Its PCR PID is 0, which would otherwise
  // pass as a real one.
  for (const auto& p : pmts_)
    if (p.pcr_pid != 0x1FFF && p.program_number != 0) return &p;
  return &pmts_[0];
}

bool CPsipParser::GetByteRateValue(int pcrPid, uint32_t* byteRate, uint32_t* durationSeconds) {
  auto r = tsutil::GetByteRateValueTable(file_, pcrPid);
  if (!r) return false;
  if (byteRate) *byteRate = r->rate;
  // Caps a longer duration instead of letting it wrap.
  if (durationSeconds) *durationSeconds = static_cast<uint32_t>(std::min<uint64_t>(r->durationSeconds, UINT32_MAX));
  firstPcrMs_ = r->firstPcrMs;
  lastPcrMs_ = r->lastPcrMs;
  return true;
}

int CPsipParser::GetVideoResolution(int videoPid, int* code) {
  if (code) *code = kRes1080i;
  PacketReader r(file_);
  if (!r.ok() || !r.Start()) return 0;
  // Picture durations in 100 ns by frame rate code: code 3, 25 pictures a second, gives 400,000.
  static constexpr uint32_t kDisplayTime[9] = {0, 417083, 416666, 400000, 333667, 333333, 200000, 166833, 166666};
  // Kept across packets, as the sequence header and its extension may lie in different ones.
  bool haveSeq = false;
  VideoResolution v;
  while (const uint8_t* p = r.Next(kParseLimit)) {
    if (tsutil::Pid(p) != videoPid) continue;
    int start = PayloadStart(p);
    if (start < 0) continue;
    const uint8_t* d = p + start;
    size_t n = tsutil::kPacketSize - static_cast<size_t>(start);
    // Start codes are sought within one payload; a header split across packets is not joined.
    for (size_t i = 0; i + 4 <= n; ++i) {
      if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) continue;
      if (d[i + 3] == 0xB3 && i + 8 <= n) {
        // Width and height are 12 bits each: 78 04 38 gives 0x780 = 1920 and 0x438 = 1080.
        v.width = (uint32_t{d[i + 4]} << 4) | (d[i + 5] >> 4);
        v.height = ((uint32_t{d[i + 5]} & 0x0F) << 8) | d[i + 6];
        v.frame_rate_code = d[i + 7] & 0x0F;
        haveSeq = true;
      } else if (haveSeq && d[i + 3] == 0xB5 && i + 6 <= n && (d[i + 4] >> 4) == 1) {
        // The result waits for the sequence extension, which holds this flag. A stream without
        // one, such as MPEG-1, ends with 0.
        bool progressive = d[i + 5] & 0x08;
        uint32_t h = v.height;
        // Heights above 720 count as interlaced whatever the flag says.
        if (h > 720) {
          v.code = kRes1080i;
          v.info = "1080i";
        } else if (h == 720) {
          v.code = progressive ? kRes720p : kRes720i;
          v.info = progressive ? "720p" : "720i";
        } else if (h == 480) {
          v.code = progressive ? kRes480p : kRes480i;
          v.info = progressive ? "480p" : "480i";
        } else if (h == 576) {
          v.code = progressive ? kRes576p : kRes576i;
          v.info = progressive ? "576p" : "576i";
        } else {
          v.code = kRes1080i;
          v.info = "1080i";
        }
        if (h != 720 && h != 480 && h != 576) v.height = 1088;
        // Codes 9 to 15 are outside the table and give 0.
        v.display_time = v.frame_rate_code <= 8 ? kDisplayTime[v.frame_rate_code] : 0;
        resolution_ = v;
        if (sink_) sink_(resolution_);
        if (code) *code = v.code;
        return 1;
      }
    }
  }
  return 0;
}

}  // namespace pump

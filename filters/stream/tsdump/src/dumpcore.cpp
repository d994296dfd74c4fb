/*
 * Splits an incoming transport stream into recordings: a main one, written whole or cut to a PID
 * list, and separate programme files holding a rewritten PAT and the packets of the PIDs found in
 * the PMT. Receive is the entry for data. It passes samples through the shared aligner_, whose
 * packets ProgramsPacket and KeepPacket only gather in buffers; the buffers are then written once
 * per call. Nothing here takes a lock, so the caller must serialise data, settings and open or
 * close calls.
 */
#include "tsdump/dumpcore.h"

#include <algorithm>
#include <cstring>

#include "tsutil/tsutil.h"
#include "vantra/bits.h"
#include "win/error.h"
#include "win/files.h"

namespace tsdump {

using tsutil::kPacketSize;
using tsutil::kSyncByte;

namespace {

// Offset of the section in a PSI packet: after the header, the adaptation field when there
// is one, and a pointer field taken to be 0. -1 when the packet has no room for one.
int PsiSectionOffset(const uint8_t* p) {
  // The three bytes asked for are the table id and the two length bytes, so callers may read them
  // unchecked; anything further needs its own length check.
  int s = tsutil::SectionStart(p);
  return s >= 0 && s + 3 <= static_cast<int>(kPacketSize) ? s : -1;
}

// The PCR base runs at 90 kHz in 33 bits, so 900000 gives 10 and the largest base gives 95443,
// well within 32 bits.
uint32_t PcrSeconds(uint64_t base) { return static_cast<uint32_t>(base / 90000); }

}  // namespace

// Works in place. All checks come before the first write to the packet, so on E_FAIL it is
// unchanged and can still be used as it came.
HRESULT SynthesizeSinglePat(uint8_t* p, uint16_t pmtPid) {
  int off = PsiSectionOffset(p);
  if (off < 0) return E_FAIL;
  uint8_t* sec = p + off;
  size_t sectionLength = ((sec[1] & 0x0F) << 8) | sec[2];
  // 9 is the five header bytes after the length plus the four CRC bytes. A smaller length would
  // wrap the subtraction below; 17 gives (17 - 9) / 4 = 2 entries.
  if (sectionLength < 9 || sectionLength > 188 || off + 3 + sectionLength > kPacketSize) return E_FAIL;
  if (!tsutil::SectionCrcValid(sec, sectionLength + 3)) return E_FAIL;
  size_t entries = (sectionLength - 9) / 4;
  for (size_t i = 0; i < entries; ++i) {
    const uint8_t* e = sec + 8 + 4 * i;
    uint16_t program = static_cast<uint16_t>((e[0] << 8) | e[1]);
    uint16_t pid = static_cast<uint16_t>(((e[2] & 0x1F) << 8) | e[3]);
    // Program number 0 points to the network PID, not to a PMT, so it never matches.
    if (program == 0 || pid != pmtPid) continue;
    // Copied out first: for the first entry, source and destination are the same bytes, which
    // memcpy does not allow.
    uint8_t entry[4];
    std::memcpy(entry, e, 4);
    sec[1] = static_cast<uint8_t>(sec[1] & 0xF0);
    // 5 header bytes, one 4-byte entry and the 4-byte CRC. The section is then 16 bytes long, the
    // first 12 of them covered by the CRC.
    sec[2] = 13;
    std::memcpy(sec + 8, entry, 4);
    uint32_t crc = tsutil::Crc32(sec, 12);
    sec[12] = static_cast<uint8_t>(crc >> 24);
    sec[13] = static_cast<uint8_t>(crc >> 16);
    sec[14] = static_cast<uint8_t>(crc >> 8);
    sec[15] = static_cast<uint8_t>(crc);
    // Stuffing over the old entries. A matching entry means a length of at least 13, so off + 16
    // cannot pass the packet's end.
    std::memset(sec + 16, 0xFF, kPacketSize - (off + 16));
    return S_OK;
  }
  return E_FAIL;
}

// One programme recorded into a file of its own.
struct CDumpCore::Program {
  uint16_t number = 0;
  std::string fileName;
  HANDLE file = INVALID_HANDLE_VALUE;
  bool active = false;
  bool pmtSeen = false;
  // -1 until a PAT lists the programme; no PID equals it, so no packet is parsed as a PMT before
  // then.
  int pmtPid = -1;
  int pcrPid = -1;
  std::bitset<8192> pids;  // PMT, PCR, video and audio PIDs
  // The first PCR goes to firstPcr and later ones to lastPcr, so lastPcr stays 0 while only one
  // has been seen.
  bool pcrSeen = false;
  uint32_t firstPcr = 0;
  uint32_t lastPcr = 0;
  std::vector<uint8_t> out;  // packets of one sample, written at once
  recfiles::SpaceWatch space;

  ~Program() {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
  // Leaves the PCR values in place, since RemoveProgram reads them afterwards, and clears the
  // handle so the destructor does not close it twice.
  void Stop() {
    active = false;
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
  }
  // The programme's PMT (section after a pointer field of 0, whole and valid within the packet):
  // its PCR, video (stream type 0x01, 0x02, 0x80) and audio (0x03, 0x04, 0x0F, 0x81, and 0x06
  // unless teletext) PIDs.
  void ParsePmtInfo(const uint8_t* p) {
    if (tsutil::Pid(p) != pmtPid) return;
    int off = PsiSectionOffset(p);
    if (off < 0) return;
    vantra::ByteReader r(p + off, kPacketSize - off);
    if (r.u8() != 2) return;
    size_t sectionLength = r.u16be() & 0x0FFF;
    // 13 is nine fixed bytes after the length plus the CRC.
    if (sectionLength < 13 || !r.has(sectionLength)) return;
    if (!tsutil::SectionCrcValid(p + off, sectionLength + 3)) return;
    // Leaving the CRC out keeps the loop from reading it as a stream entry.
    vantra::ByteReader s = r.sub(sectionLength - 4);
    s.skip(5);
    int pcr = s.u16be() & 0x1FFF;
    s.skip(s.u16be() & 0x0FFF);
    int video = -1;
    std::vector<uint16_t> audio;
    while (s.ok() && s.remaining() >= 5) {
      uint8_t type = s.u8();
      uint16_t pid = s.u16be() & 0x1FFF;
      size_t infoLength = s.u16be() & 0x0FFF;
      // 0 when the stream has no descriptors, so such a stream of type 0x06 counts as audio.
      uint8_t firstTag = infoLength ? s.peek() : 0;
      if (!s.skip(infoLength)) return;
      if (type == 0x01 || type == 0x02 || type == 0x80) {
        // With several video streams the last one listed is kept.
        video = pid;
      } else if (type == 0x03 || type == 0x04 || type == 0x0F || type == 0x81 || (type == 0x06 && firstTag != 0x56)) {
        if (audio.size() < kMaxListedPids - 4) audio.push_back(pid);
      }
    }
    // Nothing is stored before the whole table has been read. After a broken one pmtSeen stays
    // false and the next PMT is tried.
    if (!s.ok()) return;
    pids.reset();
    pids.set(static_cast<size_t>(pmtPid));
    pcrPid = pcr;
    pids.set(static_cast<size_t>(pcr));
    if (video >= 0) pids.set(static_cast<size_t>(video));
    for (uint16_t a : audio) pids.set(a);
    pids.reset(0);  // PAT packets are rewritten, never passed through
    pmtSeen = true;
  }
};

CDumpCore::CDumpCore() { out_.reserve(256 * kPacketSize); }

CDumpCore::~CDumpCore() {
  CloseRecording();
  RemoveAllPrograms();
}

// The aligner also serves the programme recordings, so it is cleared only when there are none;
// otherwise their stream would be disturbed. The PCR values start afresh once the file is open.
HRESULT CDumpCore::OpenRecording() {
  HRESULT hr = mgr_.Open();
  if (FAILED(hr)) return hr;
  if (programs_.empty()) aligner_.Clear();
  pcrSeen_ = false;
  firstPcr_ = lastPcr_ = 0;
  return S_OK;
}

void CDumpCore::CloseRecording() {
  if (programs_.empty()) aligner_.Clear();
  mgr_.Close();
}

// The order of the list matters: KeepPacket takes slot 0 as the PAT and slot 1 as the PMT PID.
// Masking to 13 bits keeps each index within the 8192-bit set.
void CDumpCore::SetProgramPids(const IDUMP_PROGRAM_PID& rec) {
  pidCount_ = std::min<uint32_t>(rec.count, kMaxListedPids);
  keep_.reset();
  for (uint32_t i = 0; i < pidCount_; ++i) {
    pids_[i] = rec.Pids2Save[i] & 0x1FFF;
    keep_.set(pids_[i]);
  }
  scramble_.fill(0);
}

void CDumpCore::CheckScrambling(const uint8_t* p) {
  uint16_t pid = tsutil::Pid(p);
  // The top two bits of the fourth header byte are the scrambling control: 0x80 gives 2. The loop
  // runs on after a match, so a PID listed twice is updated in both slots.
  for (uint32_t i = 0; i < pidCount_; ++i)
    if (pids_[i] == pid) scramble_[i] = static_cast<uint8_t>(p[3] >> 6);
}

void CDumpCore::KeepPacket(const uint8_t* p) {
  uint16_t pid = tsutil::Pid(p);
  // Read before the keep test, so the PCR PID need not be among the kept ones.
  if (static_cast<int>(pid) == pcrPid_) {
    if (auto base = tsutil::PcrBase(p, pcrPid_)) {
      if (!pcrSeen_) {
        firstPcr_ = PcrSeconds(*base);
        pcrSeen_ = true;
      } else {
        lastPcr_ = PcrSeconds(*base);
      }
    }
  }
  if (!keep_.test(pid)) return;
  // Copied first and then rewritten inside out_, as the packet passed in is read-only.
  out_.insert(out_.end(), p, p + kPacketSize);
  // The PAT is cut down to the recorded programme; one that cannot be is kept as it came.
  if (pidCount_ >= 2 && pid == pids_[0]) SynthesizeSinglePat(out_.data() + out_.size() - kPacketSize, pids_[1]);
}

// A write dropped for low space or because writing has stopped comes back from mgr_ as S_FALSE and
// is turned into S_OK here; only real failures are reported and returned.
HRESULT CDumpCore::WriteSingle(const uint8_t* data, size_t len) {
  WriteResult r = mgr_.Write(data, len);
  if (r.lowSpace) Notify(EC_RECORD_DISK_LOW, S_OK);
  if (FAILED(r.hr)) {
    Notify(kErrorEvent, r.hr);
    return r.hr;
  }
  return S_OK;
}

HRESULT CDumpCore::AddProgram(const IDUMP_PROGRAM_RECORD& rec) {
  if (rec.programNumber > 0xFFFF || programs_.size() >= kMaxPrograms) return E_FAIL;
  auto prog = std::make_unique<Program>();
  prog->number = static_cast<uint16_t>(rec.programNumber);
  // strnlen keeps the read inside the array when the name has no terminator.
  prog->fileName.assign(rec.fileName, strnlen(rec.fileName, sizeof rec.fileName));
  if (prog->fileName.empty()) return E_INVALIDARG;
  // A fresh file: appending would mix this recording into an earlier one of the same name.
  prog->file = CreateFile(prog->fileName, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (prog->file == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    // Error code 0 would convert to S_OK, so a failure without a code gets a substitute.
    return HRESULT_FROM_WIN32(static_cast<LONG>(err ? err : ERROR_CANTWRITE));
  }
  prog->active = true;
  prog->out.reserve(64 * kPacketSize);
  programs_.push_back(std::move(prog));
  return S_OK;
}

// Removes the first programme with this number; an unknown number changes nothing. Its PCR values
// are saved before erase destroys it.
void CDumpCore::RemoveProgram(uint32_t programNumber) {
  for (auto it = programs_.begin(); it != programs_.end(); ++it) {
    if ((*it)->number != programNumber) continue;
    (*it)->Stop();
    removedFirst_ = (*it)->firstPcr;
    removedLast_ = (*it)->lastPcr;
    programs_.erase(it);
    return;
  }
}

void CDumpCore::RemoveAllPrograms() {
  for (auto& prog : programs_) prog->Stop();
  programs_.clear();
}

// Clears both values, so the first PCR has to be read before this call.
uint32_t CDumpCore::TakeRemovedLastPcr() {
  uint32_t v = removedLast_;
  removedFirst_ = removedLast_ = 0;
  return v;
}

void CDumpCore::ProgramPat(const uint8_t* p) {
  int off = PsiSectionOffset(p);
  if (off < 0 || p[off] != 0) return;
  size_t sectionLength = ((p[off + 1] & 0x0F) << 8) | p[off + 2];
  if (sectionLength < 9 || off + 3 + sectionLength > kPacketSize) return;
  size_t entries = (sectionLength - 9) / 4;
  for (size_t i = 0; i < entries; ++i) {
    const uint8_t* e = p + off + 8 + 4 * i;
    uint16_t number = static_cast<uint16_t>((e[0] << 8) | e[1]);
    uint16_t pid = static_cast<uint16_t>(((e[2] & 0x1F) << 8) | e[3]);
    if (number == 0) continue;
    for (auto& prog : programs_) {
      if (!prog->active || prog->number != number) continue;
      // On a new PMT PID the old one is dropped and the PMT is parsed again; the other PIDs stay
      // in use until that succeeds.
      if (prog->pmtPid != pid) {
        if (prog->pmtPid >= 0) prog->pids.reset(static_cast<size_t>(prog->pmtPid));
        prog->pmtPid = pid;
        prog->pmtSeen = false;
        prog->pids.set(pid);
      }
      // Each programme needs its own copy, because the rewrite is in place and p is shared.
      uint8_t copy[kPacketSize];
      std::memcpy(copy, p, kPacketSize);
      if (SUCCEEDED(SynthesizeSinglePat(copy, pid))) prog->out.insert(prog->out.end(), copy, copy + kPacketSize);
    }
  }
}

void CDumpCore::ProgramPacket(Program& prog, const uint8_t* p) {
  // Parsed before the PID tests below, so the packet that brings the PMT is already judged by the
  // new PIDs.
  if (!prog.pmtSeen) prog.ParsePmtInfo(p);
  uint16_t pid = tsutil::Pid(p);
  if (static_cast<int>(pid) == prog.pcrPid) {
    if (auto base = tsutil::PcrBase(p, prog.pcrPid)) {
      if (!prog.pcrSeen) {
        prog.firstPcr = PcrSeconds(*base);
        prog.pcrSeen = true;
      } else {
        prog.lastPcr = PcrSeconds(*base);
      }
    }
  }
  if (prog.pids.test(pid)) prog.out.insert(prog.out.end(), p, p + kPacketSize);
}

void CDumpCore::FlushProgram(Program& prog) {
  if (prog.out.empty()) return;
  size_t len = prog.out.size();
  // While space is low the gathered packets are dropped, but the file stays open and writing
  // resumes once space is back.
  if (prog.space.Gate(prog.fileName)) {
    prog.out.clear();
    Notify(EC_RECORD_DISK_LOW, S_OK);
    return;
  }
  DWORD written = 0;
  BOOL ok = WriteFile(prog.file, prog.out.data(), static_cast<DWORD>(len), &written, nullptr);
  prog.out.clear();
  // Counted before the result is checked, so bytes that reached the file before an error are in
  // the total.
  mgr_.Files().AddToTotal(written);
  if (!ok) {
    DWORD err = GetLastError();
    prog.Stop();
    Notify(kErrorEvent, HRESULT_FROM_WIN32(static_cast<LONG>(err ? err : ERROR_WRITE_FAULT)));
    return;
  }
  if (prog.space.Account(prog.fileName, len)) Notify(EC_RECORD_DISK_LOW, S_OK);
}

void CDumpCore::ProgramsPacket(const uint8_t* p) {
  if (tsutil::Pid(p) == 0) {
    ProgramPat(p);
    return;
  }
  for (auto& prog : programs_)
    if (prog->active) ProgramPacket(*prog, p);
}

HRESULT CDumpCore::Receive(const uint8_t* data, size_t len) {
  if (!data || !len) return S_OK;
  // The scrambling check replaces recording: while it is on, samples are only inspected and
  // nothing is written.
  if (scrambleCheck_) {
    aligner_.Feed(data, len, [this](const uint8_t* p) { CheckScrambling(p); });
    return S_OK;
  }
  bool single = recording_ && mgr_.Files().Writing();
  // The whole stream is written as it came; every mode that picks packets takes them, whatever
  // the sample size, from the one aligner.
  bool filtered = single && pidFilter_;
  if (programs_.empty() && !filtered) return single ? WriteSingle(data, len) : S_OK;
  out_.clear();
  aligner_.Feed(data, len, [this, filtered](const uint8_t* p) {
    if (!programs_.empty()) ProgramsPacket(p);
    if (filtered) KeepPacket(p);
  });
  // A failed flush marks its programme inactive but does not erase it, so the loop stays valid.
  for (auto& prog : programs_)
    if (prog->active) FlushProgram(*prog);
  // Without the PID filter the aligner served only the programmes, and the main recording still
  // gets the untouched sample.
  if (single && !pidFilter_) return WriteSingle(data, len);
  if (out_.empty()) return S_OK;
  return WriteSingle(out_.data(), out_.size());
}

}  // namespace tsdump

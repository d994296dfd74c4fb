/*
 * Decodes transport-stream headers and PCRs, computes the section CRC and estimates a recording's
 * byte rate from the PCRs in its file. PcrBase makes the packet checks for the PCR readers, and
 * FindFirstPcr applies it across a buffer. The two scanners feed that search with 1880-byte reads
 * and turn its hit into a file position. Both estimators pair a first hit with a later one, and
 * RateOf divides the bytes between them by the PCR time elapsed.
 */
#include "tsutil/tsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace tsutil {

int SectionStart(const uint8_t* p) {
  switch (AdaptationFieldControl(p)) {
    case 1:
      return 5;
    case 3: {
      // Four header bytes, the length byte, p[4] field bytes and the pointer field come first: a
      // length of 10 gives 16, while 182 gives 188, past the packet.
      int start = 6 + p[4];
      return start < static_cast<int>(kPacketSize) ? start : -1;
    }
    default:
      return -1;
  }
}

std::optional<uint64_t> PcrBase(const uint8_t* p, int pcrPid) {
  if (p[0] != kSyncByte) return std::nullopt;
  if (pcrPid != kAnyPid && Pid(p) != pcrPid) return std::nullopt;
  int afc = AdaptationFieldControl(p);
  if (afc != 2 && afc != 3) return std::nullopt;
  // The PCR needs the flags byte and six PCR bytes inside the adaptation field.
  if (p[4] < 7 || p[4] > 183) return std::nullopt;
  if (!(p[5] & 0x10)) return std::nullopt;
  // Four bytes give 8 bits each and p[10] the lowest one. For a base of 90,000, p[8] = 175 adds
  // 89,600 and p[9] = 200 adds 400.
  return (uint64_t{p[6]} << 25) | (uint64_t{p[7]} << 17) | (uint64_t{p[8]} << 9) | (uint64_t{p[9]} << 1) |
         (p[10] >> 7);
}

uint32_t GetPcrValue(const uint8_t* p, int pcrPid) {
  auto b = PcrBase(p, pcrPid);
  return b ? static_cast<uint32_t>(*b / 90) : 0;
}

uint32_t GetPcrValueAnyPid(const uint8_t* p) {
  auto b = PcrBase(p, kAnyPid);
  // The largest base, 2^33 - 1, gives 95,443,717 ms, so a real PCR never equals kNoPcr.
  return b ? static_cast<uint32_t>(*b / 90) : kNoPcr;
}

uint64_t GetPcrValue64(const uint8_t* p, int pcrPid) {
  auto b = PcrBase(p, pcrPid);
  return b ? *b / 90 : 0;
}

size_t NextSync(const uint8_t* buf, size_t len, size_t pos) {
  if (pos >= len) return len;
  const void* hit = std::memchr(buf + pos, kSyncByte, len - pos);
  return hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - buf) : len;
}

std::optional<PcrHit> FindFirstPcr(const uint8_t* buf, size_t len, int pcrPid) {
  size_t first = NextSync(buf, len < kPacketSize ? len : kPacketSize, 0);
  if (first >= len || first >= kPacketSize) return std::nullopt;
  size_t packets = len / kPacketSize;
  std::optional<PcrHit> found;
  for (size_t i = 0; i < packets; ++i) {
    size_t off = first + i * kPacketSize;
    // Junk before the first sync byte can cut off the last packet: with 1880 bytes and first = 3,
    // the tenth would end at 1883.
    if (off + kPacketSize > len) break;
    // Checking goes on after a PCR is found, so a later packet out of step discards the hit.
    if (buf[off] != kSyncByte) return std::nullopt;
    if (!found) {
      if (auto b = PcrBase(buf + off, pcrPid)) found = PcrHit{static_cast<uint32_t>(*b / 90), off};
    }
  }
  return found;
}

namespace {

// Entry i is what eight shifts make of byte i in the register's top byte, which lets Crc32 take a
// whole byte per step.
struct CrcTable {
  std::array<uint32_t, 256> t{};
  CrcTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      t[i] = c;
    }
  }
};
const CrcTable kCrc;

// A read-only file read in chunks at 64-bit offsets.
class ChunkFile {
 public:
  explicit ChunkFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st{};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = static_cast<uint64_t>(st.st_size);
  }
  ~ChunkFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ChunkFile(const ChunkFile&) = delete;
  ChunkFile& operator=(const ChunkFile&) = delete;
  bool ok() const { return fd_ >= 0; }
  uint64_t size() const { return size_; }
  // Short reads are continued, so a result below n means end of file or an error. pread takes its
  // own offset, so no file position is shared.
  size_t read(uint64_t pos, uint8_t* buf, size_t n) const {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd_, buf + got, n - got, static_cast<off_t>(pos + got));
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }

 private:
  int fd_;
  uint64_t size_ = 0;
};

struct FilePcr {
  uint32_t ms;
  uint64_t pos;
};

// Forward search in chunks from `start`; gives up when the chunk start passes `limit`.
std::optional<FilePcr> ScanForward(const ChunkFile& f, uint64_t start, uint64_t limit, int pcrPid) {
  uint8_t buf[kReadChunk];
  for (uint64_t pos = start; pos < f.size() && pos <= limit; pos += kReadChunk) {
    size_t n = f.read(pos, buf, kReadChunk);
    if (n == 0) break;
    if (auto hit = FindFirstPcr(buf, n, pcrPid)) return FilePcr{hit->ms, pos + hit->offset};
  }
  return std::nullopt;
}

// Backward search in chunks from `start`, at most `maxBack` bytes back, not before `floor`.
std::optional<FilePcr> ScanBackward(const ChunkFile& f, uint64_t start, uint64_t maxBack, uint64_t floor,
                                    int pcrPid) {
  uint8_t buf[kReadChunk];
  uint64_t pos = start;
  for (;;) {
    size_t n = f.read(pos, buf, kReadChunk);
    if (n > 0) {
      if (auto hit = FindFirstPcr(buf, n, pcrPid)) return FilePcr{hit->ms, pos + hit->offset};
    }
    // The chunk at floor is read before giving up. From 4000 with floor 0 the reads start at 4000,
    // 2120, 240 and 0.
    if (pos <= floor || start - pos >= maxBack) return std::nullopt;
    pos = pos - floor >= kReadChunk ? pos - kReadChunk : floor;
  }
}

uint32_t RateOf(const FilePcr& first, const FilePcr& last) {
  uint32_t ms = PcrDiffMs(last.ms, first.ms);
  // Zero stands for no estimate. Otherwise 18,800 bytes in 8 ms, for example, give 2,350,000 bytes
  // per second.
  if (ms == 0 || last.pos <= first.pos) return 0;
  uint64_t rate = (last.pos - first.pos) * 1000 / ms;
  return rate > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(rate);
}

}  // namespace

uint32_t Crc32(const uint8_t* data, size_t len, uint32_t crc) {
  for (size_t i = 0; i < len; ++i) crc = (crc << 8) ^ kCrc.t[((crc >> 24) ^ data[i]) & 0xFF];
  return crc;
}

uint32_t GetByteRateValueRing(const std::string& path, int pcrPid) {
  if (pcrPid < 0) return kDefaultByteRate;
  ChunkFile f(path);
  if (!f.ok() || f.size() < kPacketSize) return kDefaultByteRate;
  auto first = ScanForward(f, 0, 3'008'000, pcrPid);
  if (!first) return kDefaultByteRate;
  uint64_t lastChunk = f.size() > kReadChunk ? f.size() - kReadChunk : 0;
  auto last = ScanBackward(f, lastChunk, UINT64_MAX, 0, pcrPid);
  if (!last || last->pos <= first->pos) return kDefaultByteRate;
  uint32_t rate = RateOf(*first, *last);
  return rate ? rate : kDefaultByteRate;
}

std::optional<ByteRateResult> GetByteRateValueTable(const std::string& path, int pcrPid) {
  ByteRateResult r;
  ChunkFile f(path);
  // Here the duration stays 0, unlike in defaultDuration, which derives it from the file size.
  // kAnyPid is negative, so it ends here too.
  if (pcrPid < 0 || !f.ok()) return r;
  auto defaultDuration = [&] {
    r.rate = kDefaultByteRate;
    r.durationSeconds = f.size() / kDefaultByteRate;
    return r;
  };

  // The first sync byte of the file.
  uint8_t head[kReadChunk];
  size_t n = f.read(0, head, kReadChunk);
  size_t sync = NextSync(head, n, 0);
  if (sync >= n) return defaultDuration();

  constexpr uint64_t k100MiB = 104'857'600;
  // A chunk is exactly 10 packets, so starting on the sync byte keeps unbroken packets from
  // straddling two reads.
  auto first = ScanForward(f, sync, k100MiB, pcrPid);
  if (!first) return defaultDuration();
  r.firstPcrMs = first->ms;

  uint32_t best = 0;
  // The higher of the two rates wins, and lastPcrMs stays paired with it. A file shorter than the
  // forward scan's start yields no hit there, leaving the backward scan to decide.
  auto consider = [&](const std::optional<FilePcr>& later) {
    if (!later || later->pos <= first->pos) return;
    uint32_t rate = RateOf(*first, *later);
    if (rate > best) {
      best = rate;
      r.lastPcrMs = later->ms;
    }
  };
  // Measurement 1: some 12 MB in, the first PCR before 200 MiB.
  consider(ScanForward(f, 12'582'840, 209'715'200, pcrPid));
  // Measurement 2: back from the last whole packet, at most 100 MiB.
  uint64_t lastPacket = f.size() >= kPacketSize ? f.size() - kPacketSize : 0;
  uint64_t backStart = lastPacket > kReadChunk ? f.size() - kReadChunk : 0;
  consider(ScanBackward(f, backStart, k100MiB, 0, pcrPid));

  // No later PCR that came after the first (or no time passed): no estimate this time.
  if (best == 0) return std::nullopt;
  r.rate = best;
  r.measured = true;
  r.durationSeconds = f.size() / best;
  return r;
}

}  // namespace tsutil

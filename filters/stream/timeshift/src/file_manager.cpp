/*
 * Stores a byte stream in a circle of files and serves it forwards or backwards. Write appends at
 * newest_, moves oldest_ and play_ ahead of what it overwrites, and publishes the new end only
 * once the bytes are stored; reads and seeks stay between those bounds. RingIo turns stream
 * positions into file offsets for both sides. writeLock_ is taken before readLock_ wherever both
 * are needed, and whatever moves play_ or oldest_ holds readLock_. In mode 1 the byte rate is
 * first measured from PCRs, then estimated once from the ring, which may be resized.
 */
#include "timeshift/file_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "tsutil/tsutil.h"
#include "win/files.h"

namespace timeshift {

namespace {

// x / 10, one more when the last digit of x is 6 or more.
uint32_t TenthsRoundedUp(uint32_t x) { return x / 10 + (x % 10 > 5 ? 1 : 0); }

LONG Win32FromErrno(int e) {
  switch (e) {
    case ENOSPC:
      return ERROR_DISK_FULL;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    default:
      return ERROR_WRITE_FAULT;
  }
}

// Creates (or empties) ring file `i` of `folder`, open for reading and writing.
bool OpenRingFile(const std::string& folder, size_t i, std::string& name, int& fd) {
  // The longest leaf, with a 20-digit index, takes 35 bytes including the terminator.
  char leaf[40];
  std::snprintf(leaf, sizeof leaf, "/TimeShift_%zu.tp", i);
  name = folder + leaf;
  // Truncation matters because an earlier filter object leaves its ring files on disk under the
  // same names.
  fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  return fd >= 0;
}

}  // namespace

uint32_t ReadPacingMs(int rate, uint32_t byteRate, uint32_t blocksPerHalfSecond, int bufferMode) {
  if (bufferMode == 3 || byteRate == 0) return 0;
  // Integer division: at 1,000,000 bytes per second s is 23, which gives 18 ms at rate 2000, 7 ms
  // at 4000 and 2 ms at 8000. Byte rates above 23,600,000 make s zero, so those forward rates do
  // not sleep at all.
  const uint32_t s = 23'600'000 / byteRate;
  const uint32_t perHalf = std::max<uint32_t>(blocksPerHalfSecond, 1);
  switch (rate) {
    case 2000:
      return TenthsRoundedUp(s * 8);
    case 4000:
      return TenthsRoundedUp(s * 3);
    case 8000:
      return TenthsRoundedUp(s);
    case -1000:
      return 800 / perHalf;
    case -2000:
      return 145 / perHalf;
    case -4000:
      return 60 / perHalf;
    default:
      return 0;
  }
}

CFileManager::CFileManager() = default;

CFileManager::~CFileManager() {
  // The ring files stay on disk when the filter goes; only a delete or a new ring removes them.
  CloseFiles();
}

void CFileManager::CloseFiles() {
  for (auto& f : files_)
    if (f.fd >= 0) ::close(f.fd);
  files_.clear();
}

HRESULT CFileManager::SetBufferPath(const std::string& folder) {
  DeleteRing();
  // OpenRingFile puts its own slash before the leaf name, so trailing separators are dropped; a
  // path of one character is left alone.
  folder_ = folder;
  while (folder_.size() > 1 && (folder_.back() == '/' || folder_.back() == '\\')) folder_.pop_back();
  maxFileSize_ = kDefaultMaxFileSize;
  if (auto fs = win::volume_file_system(folder_); fs && fs->name == "NTFS") maxFileSize_ = kLargeMaxFileSize;
  return S_OK;
}

void CFileManager::SetByteRate(uint32_t bytesPerSecond) {
  // Zero is ignored because the time calculations divide by the byte rate.
  if (bytesPerSecond) byteRate_ = bytesPerSecond;
}

uint32_t CFileManager::BlocksPerHalfSecond() const {
  uint32_t b = blockLen_.load();
  // At 2,500,000 bytes per second and blocks of 65,424 bytes this is 38 / 2 = 19. It is 0 until a
  // block length is known, which ReadPacingMs takes as 1.
  return b ? byteRate_.load() / b / 2 : 0;
}

void CFileManager::DeleteRing() {
  std::lock_guard w(writeLock_);
  std::lock_guard r(readLock_);
  for (auto& f : files_) {
    if (f.fd >= 0) ::close(f.fd);
    ::unlink(f.name.c_str());
  }
  files_.clear();
  ringSize_ = 0;
  oldest_ = newest_ = play_ = 0;
  sized_ = false;
  measuring_ = false;
}

HRESULT CFileManager::CreateRing(uint64_t seconds) {
  // Must come before the locks below: DeleteRing takes both itself, and these mutexes are not
  // recursive.
  DeleteRing();
  std::lock_guard w(writeLock_);
  std::lock_guard r(readLock_);
  ringSeconds_ = std::max(seconds, kMinRingSeconds);
  ringSize_ = uint64_t{byteRate_.load()} * ringSeconds_;
  // Rounded up, so a remainder gets a file of its own: 5,000,000,000 bytes with a limit of
  // 4,294,967,294 make two files, ending at ring offsets 4,294,967,294 and 5,000,000,000.
  const uint64_t count = ringSize_ / maxFileSize_ + (ringSize_ % maxFileSize_ ? 1 : 0);
  for (uint64_t i = 0; i < count; ++i) {
    RingFile f;
    const bool ok = OpenRingFile(folder_, static_cast<size_t>(i), f.name, f.fd);
    f.end = i + 1 == count ? ringSize_ : (i + 1) * maxFileSize_;
    // Stored before the result is checked, so that the clean-up below sees each file opened so
    // far; the one that failed has a negative descriptor and is passed over.
    files_.push_back(std::move(f));
    if (!ok) {
      for (auto& g : files_) {
        if (g.fd >= 0) {
          ::close(g.fd);
          ::unlink(g.name.c_str());
        }
      }
      files_.clear();
      ringSize_ = 0;
      return E_FAIL;
    }
  }
  oldest_ = newest_ = play_ = 0;
  reverseBlocks_ = 0;
  sized_ = false;
  measuring_ = false;
  return S_OK;
}

size_t CFileManager::FileAt(uint64_t off) const {
  // Finds the first file whose end lies beyond the offset, so an offset equal to a file's end
  // belongs to the next file. The ring must have at least one file.
  auto it = std::upper_bound(files_.begin(), files_.end(), off,
                             [](uint64_t v, const RingFile& f) { return v < f.end; });
  return std::min<size_t>(static_cast<size_t>(it - files_.begin()), files_.size() - 1);
}

// Splits the transfer wherever a file or the ring ends. In a ring of 150,000,000 bytes, 4,000
// bytes at position 149,999,000 go as 1,000 at the end and 3,000 from offset 0. A false return may
// follow a partial transfer, so callers move their positions only after success.
bool CFileManager::RingIo(uint64_t pos, uint8_t* buf, size_t len, bool write) {
  uint64_t off = pos % ringSize_;
  size_t done = 0;
  while (done < len) {
    const size_t i = FileAt(off);
    const uint64_t start = FileStart(i);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(len - done, files_[i].end - off));
    size_t moved = 0;
    while (moved < n) {
      const off_t at = static_cast<off_t>(off - start + moved);
      ssize_t r = write ? ::pwrite(files_[i].fd, buf + done + moved, n - moved, at)
                        : ::pread(files_[i].fd, buf + done + moved, n - moved, at);
      if (r < 0 && errno == EINTR) continue;
      // A read that meets the end of a file returns 0 and counts as a failure; otherwise this loop
      // would never finish.
      if (r <= 0) return false;
      moved += static_cast<size_t>(r);
    }
    done += n;
    off += n;
    if (off >= ringSize_) off = 0;
  }
  return true;
}

bool CFileManager::DiskLow() const {
  ULARGE_INTEGER avail{}, total{}, freeBytes{};
  // A failed query counts as enough space, so it does not stop recording.
  if (!GetDiskFreeSpaceEx(folder_.empty() ? "." : folder_, &avail, &total, &freeBytes)) return false;
  return avail.QuadPart <= kLowDiskBytes;
}

// Runs with both locks held by Write, since it changes the files and the ring size under the
// reader as well.
void CFileManager::Reinitialize(size_t blockLen) {
  const uint64_t b = std::max<size_t>(blockLen, 1);
  uint32_t rate = tsutil::GetByteRateValueRing(files_[0].name, pcrPid_);
  if (!rate) rate = kFallbackByteRate;
  byteRate_ = rate;
  blockLen_ = static_cast<uint32_t>(b);
  // Set before the early returns below, so the estimate is made once per ring even when the size
  // then stays as it was. The new byte rate is kept in those cases too.
  sized_ = true;
  const uint64_t written = newest_.load();
  // Stream positions map to ring offsets modulo the ring size: once the writer has wrapped,
  // the ring keeps its geometry.
  if (written >= ringSize_) return;
  // Whole blocks, so that block-sized reads meet the ring's end exactly.
  const uint64_t ring = (ringSeconds_ * rate + b) / b * b;
  if (ring <= written) return;  // the estimate would not hold what is written
  // Files filled with data keep their place; the rest end on block multiples no larger
  // than the file-system limit, as many as the new size needs.
  const uint64_t perFile = maxFileSize_ >= b ? maxFileSize_ / b * b : maxFileSize_;
  std::vector<uint64_t> ends;
  for (uint64_t end = 0; end < ring;) {
    const size_t i = ends.size();
    uint64_t e = i < files_.size() && files_[i].end <= written ? files_[i].end : end + std::min(perFile, ring - end);
    end = std::max(e, std::min(written, ring));
    ends.push_back(end);
  }
  // New files are opened before old ones are removed or any end changes, so a failure can still
  // back out. Indexes start past the present files, so opening with truncation cannot empty one
  // that holds data.
  std::vector<RingFile> added;
  for (size_t i = files_.size(); i < ends.size(); ++i) {
    RingFile f;
    const bool ok = OpenRingFile(folder_, i, f.name, f.fd);
    added.push_back(std::move(f));
    if (!ok) {  // cannot grow: keep the ring as it is
      for (auto& g : added) {
        if (g.fd >= 0) ::close(g.fd);
        ::unlink(g.name.c_str());
      }
      return;
    }
  }
  for (size_t i = ends.size(); i < files_.size(); ++i) {  // no longer needed
    if (files_[i].fd >= 0) ::close(files_[i].fd);
    ::unlink(files_[i].name.c_str());
  }
  files_.resize(std::min(files_.size(), ends.size()));
  for (auto& f : added) files_.push_back(std::move(f));
  for (size_t i = 0; i < ends.size(); ++i) files_[i].end = ends[i];
  ringSize_ = ring;
}

void CFileManager::MeasureRate(const uint8_t* data, size_t len, uint64_t pos) {
  constexpr uint32_t kMinSpanMs = 1000;  // shorter spans give rates too coarse to use
  constexpr uint32_t kMaxStepMs = 1000;  // PCRs come far more often: a longer step is a break
  const uint16_t pcrPid = pcrPid_;
  // Without a usable PCR PID the byte rate stays as it was set.
  if (pcrPid == 0 || pcrPid >= 0x1FFF) return;
  const size_t head = std::min(len, tsutil::kPacketSize);
  for (size_t off = tsutil::NextSync(data, head, 0); off + tsutil::kPacketSize <= len; off += tsutil::kPacketSize) {
    if (data[off] != tsutil::kSyncByte) return;
    const auto base = tsutil::PcrBase(data + off, pcrPid);
    if (!base) continue;
    // The PCR base counts at 90 kHz, so dividing by 90 gives milliseconds; a 33-bit base then fits
    // easily in 32 bits.
    const auto ms = static_cast<uint32_t>(*base / 90);
    if (!measuring_ || tsutil::PcrDiffMs(ms, measureLastMs_) > kMaxStepMs) {
      // The first PCR, or the stream's clock jumped or went back: measure from here.
      measuring_ = true;
      measureStartMs_ = measureLastMs_ = ms;
      measureStartPos_ = pos + off;
      continue;
    }
    // Breaks are judged between neighbouring PCRs, but the rate is taken over the whole stretch,
    // so it grows steadier as the stretch gets longer.
    measureLastMs_ = ms;
    const uint32_t span = tsutil::PcrDiffMs(ms, measureStartMs_);
    const uint64_t bytes = pos + off - measureStartPos_;
    // For example, 5,000,000 bytes between PCRs 2,000 ms apart give 2,500,000 bytes per second. A
    // span under a second gives 0, which leaves the current rate in place.
    const uint64_t rate = span >= kMinSpanMs ? bytes * 1000 / span : 0;
    if (rate > 0) byteRate_ = static_cast<uint32_t>(std::min<uint64_t>(rate, UINT32_MAX));
  }
}

HRESULT CFileManager::Write(const uint8_t* data, size_t len) {
  std::lock_guard w(writeLock_);
  if (files_.empty()) return E_FAIL;
  if (DiskLow()) return E_FAIL;
  if (mode_ == 1 && !sized_ && newest_.load() > kSizingThreshold) {
    std::lock_guard r(readLock_);
    Reinitialize(len);
  }
  // The loop below advances data and len, so the whole block and its first position are kept for
  // MeasureRate.
  const uint8_t* const block = data;
  const size_t blockLen = len;
  const uint64_t blockPos = newest_.load();
  while (len > 0) {
    // RingIo handles at most one lap at a time, so a block longer than the ring is written in
    // several chunks.
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(len, ringSize_));
    const uint64_t end = newest_.load() + chunk;
    if (end > ringSize_) {
      // The block overwrites the oldest bytes: they leave the ring, and a reader still on
      // them skips ahead first.
      std::lock_guard r(readLock_);
      // In a ring of 150,000,000 bytes, a chunk ending at position 150,003,000 makes 3,000 the
      // oldest position still held. Taking readLock_ waits for a read in progress, and later reads
      // start at or after the new floor, so the bytes can be overwritten outside the lock.
      const uint64_t floor = end - ringSize_;
      if (oldest_.load() < floor) oldest_ = floor;
      if (play_.load() < floor) play_ = floor;
    }
    if (!RingIo(newest_.load(), const_cast<uint8_t*>(data), chunk, true)) {
      return HRESULT_FROM_WIN32(Win32FromErrno(errno));
    }
    // Published only after the write succeeded, because readers take everything below newest_ as
    // present on disk.
    newest_ = end;
    data += chunk;
    len -= chunk;
  }
  if (mode_ == 1 && !sized_) MeasureRate(block, blockLen, blockPos);
  return S_OK;
}

uint64_t CFileManager::Unread() const { return newest_.load() - play_.load(); }

size_t CFileManager::Read(uint8_t* buf, size_t len) {
  std::lock_guard r(readLock_);
  if (files_.empty() || len == 0) return 0;
  const uint64_t play = play_.load();
  if (rate_.load() >= kNormalRate) {
    // The writer may advance newest_ meanwhile without readLock_, but it only grows there, so the
    // count stays valid.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(len, newest_.load() - play));
    if (n == 0 || !RingIo(play, buf, n, false)) return 0;
    play_ = play + n;
    return n;
  }
  const uint64_t oldest = oldest_.load();
  // With play at 10,000, oldest at 4,000 and a request for 8,192 bytes, this reads the 6,000 bytes
  // from 4,000 onwards and leaves play at 4,000.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(len, play - oldest));
  if (n > 0 && !RingIo(play - n, buf, n, false)) return 0;
  uint64_t next = play - n;
  // With 19 blocks per half second, every 20th read makes the jump.
  if (rate_.load() < -8000 && ++reverseBlocks_ >= BlocksPerHalfSecond() + 1) {
    // Very fast reverse: jump a further second back every half second's worth of blocks.
    reverseBlocks_ = 0;
    const uint64_t second = byteRate_.load();
    // Compared as a distance from the oldest byte, so the unsigned subtraction cannot wrap; with a
    // second or less left, the reader lands on the oldest byte.
    next = next - oldest > second ? next - second : oldest;
  }
  play_ = next;
  return n;
}

size_t CFileManager::Peek(uint8_t* buf, size_t len) {
  std::lock_guard r(readLock_);
  if (files_.empty() || len == 0) return 0;
  const uint64_t play = play_.load();
  const size_t n = static_cast<size_t>(std::min<uint64_t>(len, newest_.load() - play));
  // A failed read reports 0 bytes, the same as having nothing unread.
  return n > 0 && RingIo(play, buf, n, false) ? n : 0;
}

size_t CFileManager::Skip(size_t len) {
  std::lock_guard r(readLock_);
  const uint64_t play = play_.load();
  const size_t n = static_cast<size_t>(std::min<uint64_t>(len, newest_.load() - play));
  play_ = play + n;
  return n;
}

void CFileManager::SkipToLive() {
  std::lock_guard r(readLock_);
  play_ = newest_.load();
}

void CFileManager::Seek(int ms) {
  std::lock_guard r(readLock_);
  const uint64_t newest = newest_.load();
  const uint64_t held = newest - oldest_.load();
  uint64_t back = 0;
  // Part seconds are dropped: -2500 at 2,500,000 bytes per second goes back 5,000,000 bytes, and
  // -999 means live. Widening before the negation keeps the lowest int from overflowing.
  if (ms < 0) back = static_cast<uint64_t>(-static_cast<int64_t>(ms) / 1000) * byteRate_.load();
  play_ = newest - std::min(back, held);
  reverseBlocks_ = 0;
}

void CFileManager::SeekAbsolute(uint64_t pos) {
  std::lock_guard r(readLock_);
  play_ = std::clamp(pos, oldest_.load(), newest_.load());
}

int CFileManager::BufferedMs() const {
  // Write moves oldest_ under this lock, so it cannot change between the two loads.
  std::lock_guard r(readLock_);
  return static_cast<int>((newest_.load() - oldest_.load()) * 1000 / byteRate_.load());
}

int CFileManager::PlayPositionMs() const {
  const int64_t behind = static_cast<int64_t>(newest_.load() - play_.load());
  return static_cast<int>(-(behind * 1000 / byteRate_.load()));
}

// In a ring of 150,000,000 bytes, position 310,000,000 is offset 10,000,000 on lap 2. Without a
// ring the size is 0, so the test avoids dividing by it.
uint64_t CFileManager::ReadOffset() const { return ringSize_ ? play_.load() % ringSize_ : 0; }
uint64_t CFileManager::ReadLap() const { return ringSize_ ? play_.load() / ringSize_ : 0; }
uint64_t CFileManager::WriteOffset() const { return ringSize_ ? newest_.load() % ringSize_ : 0; }
uint64_t CFileManager::WriteLap() const { return ringSize_ ? newest_.load() / ringSize_ : 0; }

}  // namespace timeshift

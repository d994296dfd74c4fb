// CFileManager: the time-shift ring on disk. Live transport-stream bytes are written into a
// ring of files "TimeShift_%d.tp" that holds a fixed number of seconds; a reader takes them
// back forwards or backwards from a play position that can be paused, sought back and caught
// up to live. Positions are 64-bit byte counts since the ring was made (oldest <= play <=
// newest); stream position p lives at ring offset p mod T, so the ring offsets and laps of the
// reader and writer follow from them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "win/types.h"

namespace timeshift {

constexpr uint32_t kDefaultByteRate = 2'500'000;
constexpr uint32_t kFallbackByteRate = 2'360'000;  // when an estimate from the ring fails
constexpr uint64_t kMinRingSeconds = 60;
constexpr uint64_t kDefaultMaxFileSize = 0xFFFFFFFEull;  // FAT volumes and unknown ones
constexpr uint64_t kLargeMaxFileSize = 0xFFFFFFFFFFFFFFFFull;
constexpr uint64_t kLowDiskBytes = 52'428'800;  // 50 MiB
constexpr uint64_t kSizingThreshold = 5'242'880;  // estimate the byte rate after 5 MiB
constexpr int kNormalRate = 1000;

// Sleep before one ring read at `rate` (milliseconds); blocksPerHalfSecond 0 is taken as 1.
uint32_t ReadPacingMs(int rate, uint32_t byteRate, uint32_t blocksPerHalfSecond, int bufferMode);

class CFileManager {
 public:
  CFileManager();
  ~CFileManager();
  CFileManager(const CFileManager&) = delete;
  CFileManager& operator=(const CFileManager&) = delete;

  // Deletes the ring, keeps the folder and takes the largest file size from its volume's file
  // system: "NTFS" gives no limit, "FAT"/"FAT32", any other name or a failed query 0xFFFFFFFE.
  HRESULT SetBufferPath(const std::string& folder);
  const std::string& Folder() const { return folder_; }
  uint64_t MaxFileSize() const { return maxFileSize_; }
  // The file-system limit without a volume query (tests exercise many-file rings with it).
  void SetMaxFileSize(uint64_t bytes) { maxFileSize_ = bytes ? bytes : 1; }

  // Makes an empty ring of `seconds` (60 at least) at the byte rate; E_FAIL (and no ring) when
  // a file cannot be created.
  HRESULT CreateRing(uint64_t seconds);
  void DeleteRing();
  bool HasRing() const { return !files_.empty(); }

  void SetByteRate(uint32_t bytesPerSecond);
  uint32_t ByteRate() const { return byteRate_.load(); }
  void SetPcrPid(uint16_t pid) { pcrPid_ = pid; }
  uint16_t PcrPid() const { return pcrPid_; }
  void SetVideoPid(uint16_t pid) { videoPid_ = pid; }
  void SetRate(int rate) { rate_ = rate; }
  int Rate() const { return rate_.load(); }
  void SetBufferMode(int mode) { mode_ = mode; }
  int BufferMode() const { return mode_.load(); }
  // Length of the blocks written and read (the last sample queued).
  void SetBlockLength(uint32_t len) { blockLen_ = len; }
  uint32_t BlockLength() const { return blockLen_.load(); }
  uint32_t BlocksPerHalfSecond() const;

  // Appends a block at the write position; a block that would overwrite unread data first
  // moves the reader past it. E_FAIL when the drive has 50 MiB or less free (nothing written),
  // the file error when a write fails.
  HRESULT Write(const uint8_t* data, size_t len);
  bool DiskLow() const;

  // Reads up to `len` bytes at the play position: forwards at rates of 1000 and above (never
  // past what is written), backwards below (the bytes just before the play position, in
  // stream order; short at the oldest data). Returns the bytes read.
  size_t Read(uint8_t* buf, size_t len);
  // Copies up to `len` bytes forwards from the play position without moving it (what the
  // next forward read will deliver); returns the bytes copied.
  size_t Peek(uint8_t* buf, size_t len);
  // Moves the play position forwards without copying (at most to live); returns the bytes.
  size_t Skip(size_t len);
  void SkipToLive();
  // Moves the play position `ms` milliseconds relative to live (whole seconds, kept within
  // the ring; 0 or positive = live).
  void Seek(int ms);
  // Moves the play position to `pos` bytes since the ring was made (kept within the ring).
  void SeekAbsolute(uint64_t pos);

  uint64_t Oldest() const { return oldest_.load(); }
  uint64_t Newest() const { return newest_.load(); }
  uint64_t Play() const { return play_.load(); }
  uint64_t Unread() const;  // bytes between the play position and live (forwards)
  int BufferedMs() const;   // (newest - oldest) in ms
  int PlayPositionMs() const;  // (play - newest) in ms, 0 or negative

  uint64_t RingSize() const { return ringSize_; }
  uint64_t RingSeconds() const { return ringSeconds_; }
  bool Sized() const { return sized_; }
  size_t FileCount() const { return files_.size(); }
  uint64_t FileEnd(size_t i) const { return files_[i].end; }
  const std::string& FileName(size_t i) const { return files_[i].name; }
  // Ring offsets and laps of the reader (play) and writer (newest).
  uint64_t ReadOffset() const;
  uint64_t ReadLap() const;
  uint64_t WriteOffset() const;
  uint64_t WriteLap() const;

 private:
  struct RingFile {
    std::string name;
    int fd = -1;
    uint64_t end = 0;  // ring offset one past the file's last byte
  };
  size_t FileAt(uint64_t off) const;
  uint64_t FileStart(size_t i) const { return i == 0 ? 0 : files_[i - 1].end; }
  // Copies ring bytes of stream positions [pos, pos + len) (within one lap of the ring).
  bool RingIo(uint64_t pos, uint8_t* buf, size_t len, bool write);
  void Reinitialize(size_t blockLen);
  // Buffer mode 1 before the ring is sized: the byte rate follows the PCRs of what is written
  // (stream position `pos` onwards), so that times and the one-second rules around live hold
  // from the start rather than at the nominal rate of the format.
  void MeasureRate(const uint8_t* data, size_t len, uint64_t pos);
  void CloseFiles();

  std::string folder_;
  uint64_t maxFileSize_ = kDefaultMaxFileSize;
  std::atomic<uint32_t> byteRate_{kDefaultByteRate};
  uint64_t ringSize_ = 0;
  uint64_t ringSeconds_ = kMinRingSeconds;
  std::vector<RingFile> files_;
  std::atomic<uint64_t> oldest_{0}, newest_{0}, play_{0};
  // Set by the player's threads while the writer and reader read them.
  std::atomic<uint16_t> pcrPid_{0};
  std::atomic<uint16_t> videoPid_{0};
  std::atomic<int> rate_{kNormalRate};
  std::atomic<int> mode_{0};
  std::atomic<uint32_t> blockLen_{0};
  uint32_t reverseBlocks_ = 0;  // blocks read backwards since the last one-second jump
  bool sized_ = false;
  // The running measurement (writer only): first PCR of the stretch and the last one seen.
  bool measuring_ = false;
  uint32_t measureStartMs_ = 0, measureLastMs_ = 0;
  uint64_t measureStartPos_ = 0;
  mutable std::mutex readLock_;
  std::mutex writeLock_;
};

}  // namespace timeshift

// CMultiFilePumper: plays a recording split into parts, a list of recordings, or a ".tpl"
// list as one continuous byte stream: forwards and backwards reads across file boundaries,
// seeking by byte and by PCR time, PCR-second tracking, and restriction to marked segments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "win/types.h"

namespace pump {

constexpr size_t kMaxFiles = 256;
constexpr size_t kNameBytes = 256;
constexpr size_t kMaxSegments = 256;

// Record layouts exchanged with the push source's caller.
constexpr size_t FileListRecordSize(uint32_t count) { return 4 + kNameBytes * count; }
constexpr size_t kByteSegmentsRecordSize = 6152;  // count, pad, 256 x {start, end, length}
constexpr size_t kTimeSegmentsRecordSize = 4104;  // count, pad, 256 x {start ms, end ms}

struct Segment {
  uint64_t start = 0;
  uint64_t end = 0;  // inclusive
  uint64_t length = 0;
};

class CMultiFilePumper {
 public:
  CMultiFilePumper();
  ~CMultiFilePumper();
  CMultiFilePumper(const CMultiFilePumper&) = delete;
  CMultiFilePumper& operator=(const CMultiFilePumper&) = delete;

  // File-list record: 32-bit count, then `count` zero-terminated names of 256 bytes. Names
  // ending in ".tpl" are expanded into the files they list; the expanded list is written back
  // into the record when `capacity` allows. E_INVALIDARG when the record is malformed.
  HRESULT SetFileList(uint8_t* record, size_t size, size_t capacity);
  HRESULT SetFileList(const std::vector<std::string>& names);
  // Reads a ".tpl" list: one name a line; names without a folder are taken beside the list.
  HRESULT LoadPlayList(const std::string& tplPath);
  // Whether every listed file can be opened for reading: a recording missing one of its parts
  // is refused when it is given, not found out part-way through playing it.
  bool AllFilesReadable() const;

  HRESULT Open();
  void Close();
  bool IsOpen() const { return open_; }

  HRESULT SeekToByte(uint64_t pos);
  // Forwards at rates above 0, backwards at 0 and below. `got` receives the bytes read.
  HRESULT Read(uint8_t* buf, size_t len, size_t* got);
  // Seeks to `seconds` after the start reference by searching PCRs, starting from
  // seconds x byteRate.
  HRESULT SetAbsPosition(uint32_t seconds, uint32_t byteRate);

  // Segments: only these byte ranges are played, as one logical stream.
  HRESULT SetByteSegments(const uint8_t* record, size_t size);
  HRESULT SetByteSegments(const std::vector<Segment>& segments);
  HRESULT SetTimeSegments(const uint8_t* record, size_t size);
  HRESULT ReadSegments(uint8_t* buf, size_t len, size_t* got);
  HRESULT SeekSegments(uint64_t logicalPos);
  void ClearSegments();
  bool SegmentsActive() const { return segmentsOn_; }
  uint64_t SegmentPosition() const { return segPos_; }
  uint64_t SegmentTotal() const { return segTotal_; }
  uint32_t SegmentPerMille() const;

  uint64_t Position() const { return pos_; }
  uint64_t TotalSize() const { return total_; }
  size_t FileCount() const { return files_.size(); }
  std::string CurrentFileName() const;
  const std::vector<std::string>& FileNames() const { return names_; }
  bool FileChanged() const { return fileChanged_; }
  uint32_t GetStartReference() const { return startRefMs_ / 1000; }
  void SetStartReference(uint32_t ms) { startRefMs_ = ms; }
  uint32_t GetEndReference() const { return endRefMs_ / 1000; }
  void SetEndReference(uint32_t ms) { endRefMs_ = ms; }
  uint32_t CurrentPcrSecond() const { return pcrSecond_; }

  void SetRate(int32_t rate) { rate_ = rate; }
  int32_t Rate() const { return rate_; }
  void SetVideoPid(int pid) { videoPid_ = pid; }
  void SetPcrPid(int pid) { pcrPid_ = pid; }
  void SetByteRate(uint32_t bytesPerSecond) { byteRate_ = bytesPerSecond ? bytesPerSecond : byteRate_; }
  uint32_t ByteRate() const { return byteRate_; }

 private:
  struct File {
    int fd = -1;
    uint64_t size = 0;
    uint64_t end = 0;  // cumulative logical end
  };
  size_t FileAt(uint64_t pos) const;
  uint64_t FileStart(size_t i) const { return i == 0 ? 0 : files_[i - 1].end; }
  size_t ReadAt(uint64_t pos, uint8_t* buf, size_t len, size_t* lastFile) const;
  HRESULT ReadForward(uint8_t* buf, size_t len, size_t* got);
  HRESULT ReadBackward(uint8_t* buf, size_t len, size_t* got);
  void TrackPcr(const uint8_t* buf, size_t len);
  uint32_t PcrSecondsFromStart(uint32_t pcrMs) const;

  std::vector<std::string> names_;
  std::vector<File> files_;
  uint64_t total_ = 0;
  uint64_t pos_ = 0;
  size_t cur_ = 0;
  size_t lastRead_ = 0;
  bool open_ = false;
  bool fileChanged_ = false;
  bool fromTpl_ = false;

  int32_t rate_ = 1;
  int videoPid_ = -1;
  int pcrPid_ = -1;
  uint32_t byteRate_ = 2'360'000;
  uint32_t startRefMs_ = 0;
  uint32_t endRefMs_ = 0;
  uint32_t pcrSecond_ = 0;
  uint64_t lastRefresh_ = UINT64_MAX;

  std::vector<Segment> segs_;
  std::vector<uint64_t> segEnds_;  // cumulative logical end of each segment
  uint64_t segTotal_ = 0;
  uint64_t segPos_ = 0;
  size_t segIdx_ = 0;
  bool segmentsOn_ = false;
};

}  // namespace pump

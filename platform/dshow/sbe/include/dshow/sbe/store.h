// The stream buffer's store: the elementary-stream samples the stream-buffer sink takes in,
// kept in a ring of backing files that the stream-buffer source reads back from any position
// of the range they hold, and the recordings made from them.
//
// File format (ours; all numbers little-endian). A backing file and a recording are the same:
//
//   header   magic      8 bytes "VSBEFIL1"
//            headerSize u32  bytes of the whole header, 48..65536
//            streams    u32  1..kMaxStreams
//            reserved   u64  0
//            per stream: major type, subtype, format type (16-byte GUIDs),
//                        format length u32 (at most kMaxFormat), format block
//   records  magic      u32  'SBER' (0x52454253)
//            pin        u8   stream index, below `streams`
//            flags      u8   bit 0 sync point, bit 1 discontinuity, others 0
//            reserved   u16  0
//            start      i64  stream-buffer time of the sample (100 ns)
//            stop       i64  at or after start
//            length     u32  at most kMaxSample
//            data       `length` bytes
//
// Stream-buffer time grows from 0 while the sink runs; the backing files hold the range
// [earliest, latest] of it. Every field read from a file is checked before it is used: a
// damaged or foreign file is refused, never read beyond.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "com/unknown.h"

namespace dshow::sbe {

constexpr uint32_t kMaxStreams = 8;
constexpr uint32_t kMaxFormat = 4096;
constexpr uint32_t kMaxSample = 16u << 20;
constexpr uint32_t kRecordMagic = 0x52454253;
constexpr size_t kRecordHeaderSize = 28;
constexpr uint8_t kFlagSyncPoint = 1, kFlagDiscontinuity = 2;

struct StreamType {
  GUID major{}, subtype{}, formatType{};
  std::vector<uint8_t> format;
};

struct Record {
  uint8_t pin = 0;
  uint8_t flags = 0;
  int64_t start = 0, stop = 0;
  std::vector<uint8_t> data;
  bool sync() const { return flags & kFlagSyncPoint; }
};

// The header of `streams` as it is written.
std::vector<uint8_t> EncodeHeader(const std::vector<StreamType>& streams);
// Reads a header from the first `size` bytes: its size in bytes, or 0 when the bytes are no
// whole header of this format (also when more bytes are needed).
size_t DecodeHeader(const uint8_t* bytes, size_t size, std::vector<StreamType>* streams);

std::vector<uint8_t> EncodeRecord(const Record& r);
enum class Parse { Ok, NeedMore, Bad };
// One record at `bytes` (of which `size` are available) for a file of `streams` streams; on Ok
// `used` is its size.
Parse DecodeRecord(const uint8_t* bytes, size_t size, uint32_t streams, Record* out, size_t* used);

// Settings of the backing files.
struct StoreConfig {
  std::filesystem::path folder;  // the user's folder; the files go to its "TempSBE"
  uint32_t minFiles = 6, maxFiles = 8;
  uint32_t fileSeconds = 300;
};

// Deletes the backing files ("SBE*.tmp", regular files only, no link followed) in
// folder/"TempSBE"; nothing else is touched. The number deleted.
int DeleteBackingFiles(const std::filesystem::path& folder);

// The writer's side: samples go into the newest backing file; a file that spans its duration
// is closed and a new one begun; beyond the maximum count the oldest is deleted. Readers of
// the same store see the range grow and slide. Thread-safe.
class Store {
 public:
  Store() = default;
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Starts a new ring for `streams` (the old files of the folder are deleted). False when the
  // folder cannot be made or written.
  bool Open(const StoreConfig& config, const std::vector<StreamType>& streams);
  // A recording or a backing file loaded for reading only; false when it is refused.
  bool Load(const std::filesystem::path& file);
  void Close();

  bool Write(const Record& r);
  // The range held (100 ns); false when it holds nothing.
  bool Available(int64_t* earliest, int64_t* latest) const;
  std::vector<StreamType> Streams() const;
  size_t FileCount() const;

  // Recording: from now on every record is also written to `file` (a store of its own).
  bool StartRecording(const std::filesystem::path& file);
  void StopRecording();

  // A reader positioned at the first record at or after a time.
  class Reader {
   public:
    explicit Reader(std::shared_ptr<Store> store) : store_(std::move(store)) {}
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    // The next record at or after `time` (with `syncPin` >= 0: the first sync point of that
    // pin there, its other records before it skipped).
    void Seek(int64_t time, int syncPin = -1);
    // The next record in write order: Ok, NeedMore (nothing new yet) or Bad (a damaged file:
    // reading ends).
    Parse Next(Record* out);

   private:
    void CloseFile();
    std::shared_ptr<Store> store_;
    int fd_ = -1;
    uint64_t fdSerial_ = 0;
    uint64_t file_ = 0;   // serial of the file read
    uint64_t offset_ = 0;
    int64_t seekTime_ = 0;
    int syncPin_ = -1;
    bool seeking_ = true;
  };

 private:
  struct File {
    uint64_t serial = 0;
    std::filesystem::path path;
    uint64_t size = 0;  // bytes written (header included)
    size_t headerSize = 0;
    int64_t first = 0, last = 0;
    bool hasRecords = false;
  };
  bool BeginFile();

  mutable std::mutex lock_;
  StoreConfig config_;
  std::filesystem::path dir_;
  std::vector<StreamType> streams_;
  std::vector<uint8_t> header_;
  std::vector<File> files_;
  uint64_t nextSerial_ = 1;
  int fd_ = -1;
  bool readOnly_ = false;
  int recordFd_ = -1;
};

}  // namespace dshow::sbe

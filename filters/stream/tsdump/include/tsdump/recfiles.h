// The numbered part files of one recording, shared by the TS and PS recorders: the first file
// has the name that was set, each further part has "%03d" of its index before the last "."
// (News.tp, News000.tp, News001.tp...), and a recording of several files gets a list of the
// part names ("News.tpl", "News.mpgl") when it is closed. Also the file-system size limit of
// the recording's volume and the free-space watch (at most 50 MiB free counts as low).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "win/types.h"

namespace recfiles {

constexpr uint64_t kSplitMargin = 10'485'760;       // parts end this far below the file-system limit
constexpr uint64_t kLowSpace = 52'428'800;          // free bytes at or below which space is low
constexpr uint64_t kFreeCheckInterval = 10'485'760;  // bytes written between free-space checks
constexpr uint64_t kNtfsMaxFileSize = 0x7FFF'FFFFFFFFull;
constexpr uint64_t kFat32MaxFileSize = 0xFFFF'FFFFull;
constexpr uint64_t kOtherMaxFileSize = 0x7FFF'FFFFull;

// File-system kind of a volume, by its file-system name.
enum class FsKind { Other = 0, Fat32 = 1, Ntfs = 2 };
struct FsLimit {
  FsKind kind;
  uint64_t maxFileSize;
};
// The limit of the real file system holding `path` (its folder when the file does not exist
// yet); Other with 2 GiB - 1 when it cannot be told.
FsLimit FileSystemLimit(const std::string& path);

// Name of part `index` (-1: the first file, the path itself).
std::string PartName(const std::string& path, int index);

// True when the free space of the volume holding `path` is known and at most 50 MiB.
bool SpaceIsLowAt(const std::string& path);

// Free-space watch of one set of files. Gate: while space is low, asks again; true when it
// still is (the caller drops its write), else clears the low state. Account: counts written
// bytes and checks every 10 MiB; true when that check found space low.
struct SpaceWatch {
  uint64_t sinceCheck = 0;
  bool low = false;
  bool Gate(const std::string& path);
  bool Account(const std::string& path, uint64_t bytes);
  void Reset() { *this = SpaceWatch{}; }
};

// What a recorder's write did.
struct WriteResult {
  HRESULT hr = S_OK;      // a failure stops the recording (every part so far stays readable)
  bool lowSpace = false;  // the drive is short of space: the graph is to be warned
};

class CRecordingFiles {
 public:
  // `listExtension`: "tpl" or "mpgl".
  explicit CRecordingFiles(std::string listExtension);
  ~CRecordingFiles();
  CRecordingFiles(const CRecordingFiles&) = delete;
  CRecordingFiles& operator=(const CRecordingFiles&) = delete;

  // Closes any recording, keeps the path and reads the file-system limit of its volume.
  void SetPath(const std::string& path);
  bool PathSet() const { return pathSet_; }
  const std::string& Path() const { return path_; }

  // Starts a recording: a fresh first file (an older file of that name is replaced, and an
  // older list of that name removed, so no part of an earlier recording is taken into this
  // one). E_FAIL when already open or no path is set; the file error as an HRESULT otherwise.
  HRESULT Open();
  // Writes the list (list flag set, more than one file) and closes every file.
  void Close();
  bool IsOpen() const { return open_; }
  // Open and still writing: a failed write or part stops writing until Close.
  bool Writing() const { return open_ && writing_; }

  // Writes to the current file. On failure the bytes that did reach the file are counted,
  // writing stops, and the error comes back as an HRESULT.
  HRESULT Write(const uint8_t* data, size_t len);
  // Closes the current file and starts the next part. On failure writing stops.
  HRESULT NextPart();

  uint64_t CurrentSize() const;
  uint64_t TotalBytes() const { return total_; }
  int FileCount() const { return static_cast<int>(files_.size()); }
  std::vector<std::string> FileNames() const;

  // Split limit: the file-system maximum less 10 MiB, or the split size when that is set
  // and smaller.
  uint64_t SplitLimit() const;
  uint64_t MaxFileSize() const { return limit_.maxFileSize; }
  FsKind Kind() const { return limit_.kind; }
  void SetSplitSize(uint64_t bytes) { splitSize_ = bytes; }
  uint64_t SplitSize() const { return splitSize_; }
  void SetListFlag(bool on) { listFlag_ = on; }
  bool ListFlag() const { return listFlag_; }
  // Replaces the file-system maximum read from the volume (tests of the limits, which no
  // test can reach by writing gigabytes).
  void OverrideMaxFileSize(uint64_t bytes) { limit_.maxFileSize = bytes; }

  // Free-space watch of the recording's volume (see SpaceWatch).
  bool LowSpaceGate() { return space_.Gate(path_); }
  bool AccountForSpace(uint64_t bytes) { return space_.Account(path_, bytes); }
  bool LowSpace() const { return space_.low; }
  // Bytes written by the owner into other files (programme recordings) that count in the total.
  void AddToTotal(uint64_t bytes) { total_ += bytes; }

 private:
  struct Node {
    int index;
    uint64_t size = 0;
    HANDLE handle;
    std::string name;
  };
  HRESULT CreateNode(int index);
  void WriteList() const;
  void CloseFiles();

  std::string listExtension_;
  std::string path_;
  bool pathSet_ = false;
  FsLimit limit_{FsKind::Other, kOtherMaxFileSize};
  uint64_t splitSize_ = 0;
  bool listFlag_ = true;
  bool open_ = false;
  bool writing_ = false;
  int partIndex_ = -1;
  std::vector<Node> files_;
  uint64_t total_ = 0;
  SpaceWatch space_;
};

}  // namespace recfiles

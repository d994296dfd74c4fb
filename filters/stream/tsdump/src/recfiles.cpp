/*
 * Writes one recording as a series of files. The calls run SetPath, Open, Write and Close, with
 * NextPart whenever the caller finds CurrentSize above SplitLimit. files_ keeps a node for each
 * part until Close, the last being the one written, so that the names are there for the list. A
 * failed write or part clears writing_ but leaves the recording open, and Close still finishes it.
 * The free-space watch only reports; dropping data is up to the caller.
 */
#include "tsdump/recfiles.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "win/error.h"
#include "win/files.h"

namespace recfiles {

namespace {

// The folder of a path, or "." for a bare name: what statvfs/statfs are asked about when the
// file itself does not exist yet.
std::string FolderOf(const std::string& path) {
  std::string_view dir = win::path::directory(path);
  // A bare "News.tp" gives ".", while a path with a leading separator and no folder gives the
  // root.
  if (dir.empty()) return path.size() && (path[0] == '/' || path[0] == '\\') ? "/" : ".";
  return std::string(dir);
}

}  // namespace

FsLimit FileSystemLimit(const std::string& path) {
  char name[32] = {};
  if (!GetVolumeInformation(FolderOf(path), nullptr, 0, nullptr, nullptr, nullptr, name, sizeof name))
    return {FsKind::Other, kOtherMaxFileSize};
  std::string_view n(name);
  if (n == "NTFS") return {FsKind::Ntfs, kNtfsMaxFileSize};
  if (n == "FAT32") return {FsKind::Fat32, kFat32MaxFileSize};
  return {FsKind::Other, kOtherMaxFileSize};
}

std::string PartName(const std::string& path, int index) {
  if (index < 0) return path;
  char digits[16];
  // Three digits are a minimum: 7 gives 007 and 1000 gives 1000.
  std::snprintf(digits, sizeof digits, "%03d", index);
  if (auto named = win::path::insert_before_extension(path, digits)) return *named;
  return path + digits;
}

CRecordingFiles::CRecordingFiles(std::string listExtension) : listExtension_(std::move(listExtension)) {}

CRecordingFiles::~CRecordingFiles() { Close(); }

// Close comes first because the old recording's list takes its name from path_.
void CRecordingFiles::SetPath(const std::string& path) {
  Close();
  pathSet_ = false;
  path_ = path;
  limit_ = FileSystemLimit(path);
  pathSet_ = true;
}

HRESULT CRecordingFiles::CreateNode(int index) {
  Node n{index, 0, INVALID_HANDLE_VALUE, PartName(path_, index)};
  // A part is always a fresh file: appending to a file left by an earlier recording would
  // mix two recordings in one.
  n.handle = CreateFile(n.name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
  // Nothing has been added to files_ yet, so a failed part leaves the earlier ones as they were.
  if (n.handle == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    return HRESULT_FROM_WIN32(static_cast<LONG>(err ? err : ERROR_CANTWRITE));
  }
  files_.push_back(std::move(n));
  return S_OK;
}

HRESULT CRecordingFiles::Open() {
  if (open_ || !pathSet_) return E_FAIL;
  partIndex_ = -1;
  // Reset here and not in Close, so the total can still be read after a recording has ended.
  total_ = 0;
  space_.Reset();
  // A list left by an earlier recording of the same name would name its parts.
  if (auto list = win::path::replace_extension(path_, listExtension_)) {
    // With an error code remove does not throw, and a list that is not there is no failure.
    std::error_code ec;
    std::filesystem::remove(*list, ec);
  }
  HRESULT hr = CreateNode(-1);
  if (FAILED(hr)) return hr;
  open_ = true;
  writing_ = true;
  return S_OK;
}

void CRecordingFiles::WriteList() const {
  auto list = win::path::replace_extension(path_, listExtension_);
  if (!list) return;
  // Binary mode keeps the CR LF from being translated. If the list cannot be created it is left
  // out, and the parts are unaffected.
  std::FILE* f = std::fopen(list->c_str(), "wb");
  if (!f) return;
  // One bare file name a line, CR LF as the lists have always been written.
  for (const Node& n : files_) {
    std::string line(win::path::file_name(n.name));
    line += "\r\n";
    std::fwrite(line.data(), 1, line.size(), f);
  }
  std::fclose(f);
}

void CRecordingFiles::CloseFiles() {
  for (Node& n : files_) {
    if (n.handle != INVALID_HANDLE_VALUE) CloseHandle(n.handle);
    n.handle = INVALID_HANDLE_VALUE;
  }
}

void CRecordingFiles::Close() {
  writing_ = false;
  // Must run before files_ is cleared, as it reads the names there. A second Close finds open_
  // false and writes no list.
  if (open_ && listFlag_ && files_.size() > 1) WriteList();
  CloseFiles();
  files_.clear();
  partIndex_ = -1;
  open_ = false;
  space_.Reset();
}

HRESULT CRecordingFiles::Write(const uint8_t* data, size_t len) {
  if (!Writing() || files_.empty()) return E_FAIL;
  Node& cur = files_.back();
  if (cur.handle == INVALID_HANDLE_VALUE) return E_FAIL;
  size_t done = 0;
  while (done < len) {
    // WriteFile takes a 32-bit length, so large buffers go in steps of 1 GiB: 2.5 GiB takes three.
    DWORD step = static_cast<DWORD>(std::min<size_t>(len - done, 0x40000000));
    DWORD written = 0;
    BOOL ok = WriteFile(cur.handle, data + done, step, &written, nullptr);
    // Counted before the result is checked, so a partly failed write still shows what reached the
    // file.
    cur.size += written;
    total_ += written;
    done += written;
    if (!ok) {
      DWORD err = GetLastError();
      writing_ = false;
      return HRESULT_FROM_WIN32(static_cast<LONG>(err ? err : ERROR_WRITE_FAULT));
    }
  }
  return S_OK;
}

HRESULT CRecordingFiles::NextPart() {
  if (!Writing()) return E_FAIL;
  Node& cur = files_.back();
  // cur must not be used after CreateNode, whose push_back may move the nodes.
  CloseHandle(cur.handle);
  cur.handle = INVALID_HANDLE_VALUE;
  // Goes from -1 to 0, so the second file is the one with 000.
  ++partIndex_;
  HRESULT hr = CreateNode(partIndex_);
  if (FAILED(hr)) writing_ = false;
  return hr;
}

uint64_t CRecordingFiles::CurrentSize() const { return files_.empty() ? 0 : files_.back().size; }

std::vector<std::string> CRecordingFiles::FileNames() const {
  std::vector<std::string> names;
  for (const Node& n : files_) names.push_back(n.name);
  return names;
}

uint64_t CRecordingFiles::SplitLimit() const {
  // FAT32 gives 4294967295 - 10485760 = 4284481535. A maximum no larger than the margin is used
  // whole, which avoids wrapping below zero.
  uint64_t limit = limit_.maxFileSize > kSplitMargin ? limit_.maxFileSize - kSplitMargin : limit_.maxFileSize;
  if (splitSize_ > 0 && splitSize_ < limit) limit = splitSize_;
  return limit;
}

bool SpaceIsLowAt(const std::string& path) {
  ULARGE_INTEGER avail{}, total{}, free{};
  // Unknown free space counts as enough, so a failed query never holds up a recording.
  if (!GetDiskFreeSpaceEx(FolderOf(path), &avail, &total, &free)) return false;
  return avail.QuadPart <= kLowSpace;
}

bool SpaceWatch::Gate(const std::string& path) {
  // The system is asked only in the low state, so normal writes cost no query here.
  if (!low) return false;
  if (SpaceIsLowAt(path)) return true;
  low = false;
  return false;
}

bool SpaceWatch::Account(const std::string& path, uint64_t bytes) {
  sinceCheck += bytes;
  if (sinceCheck < kFreeCheckInterval) return false;
  // Starts again from 0 without carrying the excess: two writes of 6 MiB trigger a check at 12
  // MiB, and the next needs a full 10 MiB more.
  sinceCheck = 0;
  low = SpaceIsLowAt(path);
  return low;
}

}  // namespace recfiles

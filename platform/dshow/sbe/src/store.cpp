// The stream buffer's backing files: the format's encoder and checked decoder, the ring of
// files the sink writes and the readers that play it back.
#include "dshow/sbe/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace dshow::sbe {
namespace {

// A file is a header of 24 fixed bytes and one entry per stream, then records end to end with
// nothing between them. Ring files and recordings share this layout, so one reader serves both.
// Integers are little-endian whatever the host. The fixed bytes are this mark at 0, the whole
// header's size at 8, the stream count at 12 and eight zero bytes at 16.
constexpr char kFileMagic[8] = {'V', 'S', 'B', 'E', 'F', 'I', 'L', '1'};
constexpr size_t kFixedHeader = 24;
// Three GUIDs of 16 bytes and the 32-bit length of the format block, 3 * 16 + 4 = 52; the block
// itself follows.
constexpr size_t kStreamFixed = 52;
constexpr size_t kMaxHeader = 65536;

// Appends the low byte first. The cast to uint64_t lets signed times through as their two's
// complement bits, which Get turns back into the same value.
template <class T>
void Put(std::vector<uint8_t>& out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(uint8_t(uint64_t(v) >> (8 * i)));
}
// Has no bounds check, so callers must have tested the size first.
template <class T>
T Get(const uint8_t* p) {
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= uint64_t(p[i]) << (8 * i);
  return T(v);
}
void PutGuid(std::vector<uint8_t>& out, const GUID& g) {
  Put<uint32_t>(out, g.Data1);
  Put<uint16_t>(out, g.Data2);
  Put<uint16_t>(out, g.Data3);
  out.insert(out.end(), g.Data4, g.Data4 + 8);
}
GUID GetGuid(const uint8_t* p) {
  GUID g{};
  g.Data1 = Get<uint32_t>(p);
  g.Data2 = Get<uint16_t>(p + 4);
  g.Data3 = Get<uint16_t>(p + 6);
  std::memcpy(g.Data4, p + 8, 8);
  return g;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}
bool ReadAll(int fd, uint64_t at, uint8_t* p, size_t n) {
  while (n) {
    const ssize_t r = ::pread(fd, p, n, off_t(at));
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
    at += uint64_t(r);
  }
  return true;
}

// "SBE" and ".tmp" take 7 characters, so a match needs at least one more between them:
// SBE00000001.tmp passes, SBE.tmp does not.
bool IsBackingFileName(const std::string& name) {
  return name.size() > 7 && name.compare(0, 3, "SBE") == 0 && name.compare(name.size() - 4, 4, ".tmp") == 0;
}

}  // namespace

// A format block above kMaxFormat is cut, and its length field states what was really written. One
// stream with 10 format bytes gives 24 + 52 + 10 = 86 bytes.
std::vector<uint8_t> EncodeHeader(const std::vector<StreamType>& streams) {
  std::vector<uint8_t> out(kFileMagic, kFileMagic + 8);
  Put<uint32_t>(out, 0);  // the size, filled below
  Put<uint32_t>(out, uint32_t(streams.size()));
  Put<uint64_t>(out, 0);
  for (const StreamType& s : streams) {
    PutGuid(out, s.major);
    PutGuid(out, s.subtype);
    PutGuid(out, s.formatType);
    const uint32_t n = uint32_t(std::min<size_t>(s.format.size(), kMaxFormat));
    Put<uint32_t>(out, n);
    out.insert(out.end(), s.format.begin(), s.format.begin() + n);
  }
  const uint32_t size = uint32_t(out.size());
  for (size_t i = 0; i < 4; ++i) out[8 + i] = uint8_t(size >> (8 * i));
  return out;
}

// Returns the header's size, which is where the first record starts, or 0 when a check fails. A
// refused header leaves the caller's list as it was.
size_t DecodeHeader(const uint8_t* bytes, size_t size, std::vector<StreamType>* streams) {
  if (!bytes || size < kFixedHeader || std::memcmp(bytes, kFileMagic, 8) != 0) return 0;
  const uint32_t headerSize = Get<uint32_t>(bytes + 8), count = Get<uint32_t>(bytes + 12);
  if (headerSize < kFixedHeader + kStreamFixed || headerSize > kMaxHeader || headerSize > size) return 0;
  if (count == 0 || count > kMaxStreams || Get<uint64_t>(bytes + 16) != 0) return 0;
  std::vector<StreamType> found;
  size_t at = kFixedHeader;
  for (uint32_t i = 0; i < count; ++i) {
    // at never passes headerSize, so this unsigned subtraction cannot wrap; the same holds for the
    // format length tested below.
    if (headerSize - at < kStreamFixed) return 0;
    StreamType s;
    s.major = GetGuid(bytes + at);
    s.subtype = GetGuid(bytes + at + 16);
    s.formatType = GetGuid(bytes + at + 32);
    const uint32_t n = Get<uint32_t>(bytes + at + 48);
    at += kStreamFixed;
    if (n > kMaxFormat || headerSize - at < n) return 0;
    s.format.assign(bytes + at, bytes + at + n);
    at += n;
    found.push_back(std::move(s));
  }
  if (at != headerSize) return 0;
  if (streams) *streams = std::move(found);
  return headerSize;
}

// Lays out magic at 0, pin at 4, flags at 5, two zero bytes at 6, start at 8, stop at 16, length
// at 24 and the data from 28. Other flag bits are dropped and a stop before the start is raised to
// it, since DecodeRecord refuses both.
std::vector<uint8_t> EncodeRecord(const Record& r) {
  std::vector<uint8_t> out;
  out.reserve(kRecordHeaderSize + r.data.size());
  Put<uint32_t>(out, kRecordMagic);
  Put<uint8_t>(out, r.pin);
  Put<uint8_t>(out, uint8_t(r.flags & (kFlagSyncPoint | kFlagDiscontinuity)));
  Put<uint16_t>(out, 0);
  Put<int64_t>(out, r.start);
  Put<int64_t>(out, std::max(r.stop, r.start));
  Put<uint32_t>(out, uint32_t(r.data.size()));
  out.insert(out.end(), r.data.begin(), r.data.end());
  return out;
}

// NeedMore means that the bytes are too few, Bad that more of them would not help. The header's
// fields are judged before the payload has to be there. out and used may be null and are written
// on Ok alone.
Parse DecodeRecord(const uint8_t* bytes, size_t size, uint32_t streams, Record* out, size_t* used) {
  if (!bytes || size < kRecordHeaderSize) return Parse::NeedMore;
  if (Get<uint32_t>(bytes) != kRecordMagic) return Parse::Bad;
  const uint8_t pin = bytes[4], flags = bytes[5];
  const int64_t start = Get<int64_t>(bytes + 8), stop = Get<int64_t>(bytes + 16);
  const uint32_t length = Get<uint32_t>(bytes + 24);
  if (pin >= streams || (flags & ~(kFlagSyncPoint | kFlagDiscontinuity)) || Get<uint16_t>(bytes + 6) != 0 ||
      start < 0 || stop < start || length > kMaxSample)
    return Parse::Bad;
  if (size - kRecordHeaderSize < length) return Parse::NeedMore;
  if (out) {
    out->pin = pin;
    out->flags = flags;
    out->start = start;
    out->stop = stop;
    out->data.assign(bytes + kRecordHeaderSize, bytes + kRecordHeaderSize + length);
  }
  if (used) *used = kRecordHeaderSize + length;
  return Parse::Ok;
}

// Returns how many files went. Open calls it before the first BeginFile, whose O_EXCL would fail
// on a leftover of the same name.
int DeleteBackingFiles(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path dir = folder / "TempSBE";
  // symlink_status looks at the entry itself, so a TempSBE that is a link is left alone with all
  // that lies behind it.
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return 0;
  int n = 0;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!IsBackingFileName(entry.path().filename().string())) continue;
    if (!fs::is_regular_file(entry.symlink_status(ec))) continue;  // links and others stay
    if (fs::remove(entry.path(), ec)) ++n;
  }
  return n;
}

// ---- Store ----

Store::~Store() { Close(); }

// Ring files are unlinked, while a file opened through Load and a finished recording stay on disk.
// nextSerial_ is not reset here, so a reader left from before finds higher serials after the next
// Open and moves on to them.
void Store::Close() {
  std::lock_guard g(lock_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (recordFd_ >= 0) ::close(recordFd_);
  recordFd_ = -1;
  if (!readOnly_)
    for (const File& f : files_) ::unlink(f.path.c_str());
  files_.clear();
}

bool Store::Open(const StoreConfig& config, const std::vector<StreamType>& streams) {
  namespace fs = std::filesystem;
  Close();
  if (streams.empty() || streams.size() > kMaxStreams || config.folder.empty()) return false;
  std::error_code ec;
  const fs::path dir = config.folder / "TempSBE";
  fs::create_directories(dir, ec);
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return false;  // a link in its place is not ours
  DeleteBackingFiles(config.folder);
  std::lock_guard g(lock_);
  config_ = config;
  // Zeros become 1 and maxFiles is raised to minFiles: 6 and 2 become 6 and 6. With maxFiles at 0
  // BeginFile would drop the file it has just made.
  config_.minFiles = std::max<uint32_t>(config_.minFiles, 1);
  config_.maxFiles = std::max(config_.maxFiles, config_.minFiles);
  config_.fileSeconds = std::max<uint32_t>(config_.fileSeconds, 1);
  dir_ = dir;
  streams_ = streams;
  header_ = EncodeHeader(streams_);
  readOnly_ = false;
  return BeginFile();
}

// Moves the ring on by one file; the caller holds lock_. The serial is used up even when opening
// fails, so the next try has a new name.
bool Store::BeginFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  char name[32];
  std::snprintf(name, sizeof name, "SBE%08llu.tmp", static_cast<unsigned long long>(nextSerial_));
  File f;
  f.serial = nextSerial_++;
  f.path = dir_ / name;
  // O_EXCL makes the call fail when a file or link already has the name, so the ring writes to
  // files it created itself.
  fd_ = ::open(f.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) return false;
  if (!WriteAll(fd_, header_.data(), header_.size())) {
    ::close(fd_);
    fd_ = -1;
    ::unlink(f.path.c_str());
    return false;
  }
  f.size = f.headerSize = header_.size();
  files_.push_back(f);
  while (files_.size() > config_.maxFiles) {
    ::unlink(files_.front().path.c_str());
    files_.erase(files_.begin());
  }
  return true;
}

bool Store::Write(const Record& r) {
  if (r.data.size() > kMaxSample) return false;
  const std::vector<uint8_t> bytes = EncodeRecord(r);
  std::lock_guard g(lock_);
  if (readOnly_ || fd_ < 0 || files_.empty() || r.pin >= streams_.size()) return false;
  File* f = &files_.back();
  // Times are in units of 100 ns. With fileSeconds 15, a record starting 150,000,000 or more after
  // the file's first one opens the next file.
  if (f->hasRecords && r.start - f->first >= int64_t(config_.fileSeconds) * 10000000) {
    if (!BeginFile()) return false;
    f = &files_.back();
  }
  if (!WriteAll(fd_, bytes.data(), bytes.size())) return false;
  // Grows after the whole record is written and under lock_, so a reader cannot pick up a size
  // that ends inside a record.
  f->size += bytes.size();
  if (!f->hasRecords) f->first = r.start;
  f->hasRecords = true;
  f->last = std::max(f->last, r.start);
  // A failed write here ends the recording but not the buffering, and Write still returns true.
  if (recordFd_ >= 0 && !WriteAll(recordFd_, bytes.data(), bytes.size())) {
    ::close(recordFd_);
    recordFd_ = -1;
  }
  return true;
}

// Opens a finished file as a ring of one. The former content is closed first, so after a failure
// the store is empty.
bool Store::Load(const std::filesystem::path& file) {
  Close();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  const uint64_t size = uint64_t(st.st_size);
  std::vector<uint8_t> head(std::min<uint64_t>(size, kMaxHeader));
  std::vector<StreamType> streams;
  const size_t headerSize =
      (!head.empty() && ReadAll(fd, 0, head.data(), head.size())) ? DecodeHeader(head.data(), head.size(), &streams) : 0;
  File f;
  f.path = file;
  f.size = size;
  f.headerSize = headerSize;
  // Every record is checked once here, so that playback meets no surprise.
  bool ok = headerSize != 0;
  uint64_t at = headerSize;
  std::vector<uint8_t> buf;
  // The records must end exactly at size: one cut short fails the load, while a header without
  // records passes.
  while (ok && at < size) {
    uint8_t rh[kRecordHeaderSize];
    if (size - at < kRecordHeaderSize || !ReadAll(fd, at, rh, sizeof rh)) {
      ok = false;
      break;
    }
    const uint32_t length = Get<uint32_t>(rh + 24);
    // The length comes straight from the file, so it is bounded before buf grows to it.
    if (length > kMaxSample || size - at - kRecordHeaderSize < length) {
      ok = false;
      break;
    }
    buf.resize(kRecordHeaderSize + length);
    Record r;
    size_t used = 0;
    if (!ReadAll(fd, at, buf.data(), buf.size()) ||
        DecodeRecord(buf.data(), buf.size(), uint32_t(streams.size()), &r, &used) != Parse::Ok) {
      ok = false;
      break;
    }
    if (!f.hasRecords) f.first = r.start;
    f.hasRecords = true;
    f.last = std::max(f.last, r.start);
    at += used;
  }
  ::close(fd);
  if (!ok) return false;
  std::lock_guard g(lock_);
  // Makes Write and StartRecording refuse, and keeps Close from unlinking the file.
  readOnly_ = true;
  streams_ = std::move(streams);
  f.serial = nextSerial_++;
  files_.push_back(f);
  return true;
}

// The latest time is the highest start in the ring, not a stop time. Files without records are
// skipped; if none has records, both times are 0 and the result is false.
bool Store::Available(int64_t* earliest, int64_t* latest) const {
  std::lock_guard g(lock_);
  bool any = false;
  int64_t e = 0, l = 0;
  for (const File& f : files_) {
    if (!f.hasRecords) continue;
    if (!any) e = f.first;
    l = std::max(l, f.last);
    any = true;
  }
  if (earliest) *earliest = any ? e : 0;
  if (latest) *latest = any ? l : 0;
  return any;
}

std::vector<StreamType> Store::Streams() const {
  std::lock_guard g(lock_);
  return streams_;
}

size_t Store::FileCount() const {
  std::lock_guard g(lock_);
  return files_.size();
}

// Begins a file with the ring's header, so that Load can open it later. The lock keeps records out
// until the header is written. An existing file is emptied, and a recording under way is closed
// first.
bool Store::StartRecording(const std::filesystem::path& file) {
  std::lock_guard g(lock_);
  if (readOnly_ || streams_.empty()) return false;
  if (recordFd_ >= 0) ::close(recordFd_);
  recordFd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (recordFd_ < 0) return false;
  if (!WriteAll(recordFd_, header_.data(), header_.size())) {
    ::close(recordFd_);
    recordFd_ = -1;
    return false;
  }
  return true;
}

void Store::StopRecording() {
  std::lock_guard g(lock_);
  if (recordFd_ >= 0) ::close(recordFd_);
  recordFd_ = -1;
}

// ---- Reader ----

Store::Reader::~Reader() { CloseFile(); }

void Store::Reader::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  fdSerial_ = 0;
}

// Sets the target; Next does the reading. A negative syncPin asks for no sync point. With files
// starting at 0, 150,000,000 and 300,000,000, a time of 200,000,000 selects the second.
void Store::Reader::Seek(int64_t time, int syncPin) {
  seekTime_ = time;
  syncPin_ = syncPin;
  seeking_ = true;
  std::lock_guard g(store_->lock_);
  // The newest file that begins at or before the time (else the oldest one).
  file_ = store_->files_.empty() ? 0 : store_->files_.front().serial;
  for (const File& f : store_->files_)
    if (f.hasRecords && f.first <= time) file_ = f.serial;
  offset_ = 0;
}

// NeedMore leaves the position as it is, so a later call goes on once more has been written. Calls
// on one reader must not overlap, because its own fields are not locked. The store's lock is let
// go before the file is read, so the sink does not wait for that.
Parse Store::Reader::Next(Record* out) {
  for (;;) {
    std::filesystem::path path;
    uint64_t size = 0;
    uint32_t streams = 0;
    bool last = false;
    {
      std::lock_guard g(store_->lock_);
      const auto& files = store_->files_;
      auto it = std::find_if(files.begin(), files.end(), [&](const File& f) { return f.serial >= file_; });
      if (it == files.end()) return Parse::NeedMore;
      if (it->serial != file_ || offset_ == 0) {
        // The file read has gone (the ring slid past it): on from the oldest one kept.
        file_ = it->serial;
        offset_ = it->headerSize;
      }
      path = it->path;
      size = it->size;
      // Taken under the same lock as size. Write appends to the newest file alone, so a file that
      // is not last has its final size.
      last = std::next(it) == files.end();
      streams = uint32_t(store_->streams_.size());
    }
    if (offset_ >= size) {
      if (last) return Parse::NeedMore;
      ++file_;
      offset_ = 0;
      continue;
    }
    if (fdSerial_ != file_) {
      CloseFile();
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      fdSerial_ = file_;
    }
    const int fd = fd_;
    if (fd < 0) {
      ++file_;  // deleted under us
      offset_ = 0;
      continue;
    }
    uint8_t rh[kRecordHeaderSize];
    // UINT32_MAX stands for a header that could not be read and fails the length check that
    // follows.
    const uint32_t length = size - offset_ >= kRecordHeaderSize && ReadAll(fd, offset_, rh, sizeof rh)
                                ? Get<uint32_t>(rh + 24)
                                : UINT32_MAX;
    if (length > kMaxSample || size - offset_ - kRecordHeaderSize < length) return Parse::Bad;
    std::vector<uint8_t> buf(kRecordHeaderSize + length);
    const bool read = ReadAll(fd, offset_, buf.data(), buf.size());
    Record r;
    size_t used = 0;
    if (!read || DecodeRecord(buf.data(), buf.size(), streams, &r, &used) != Parse::Ok) return Parse::Bad;
    offset_ += used;
    // After a seek, records before the time are dropped, then those up to the first sync point on
    // syncPin_, other pins' records included. seeking_ outlasts a NeedMore, so the search goes on
    // in the next call.
    if (seeking_) {
      if (r.start < seekTime_) continue;
      if (syncPin_ >= 0 && !(r.pin == syncPin_ && r.sync())) continue;
      seeking_ = false;
    }
    if (out) *out = std::move(r);
    return Parse::Ok;
  }
}

}  // namespace dshow::sbe

#include "pump/multi_file_pumper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "tsutil/tsutil.h"
#include "vantra/bits.h"

namespace pump {

namespace {

constexpr uint64_t kPacket = tsutil::kPacketSize;
constexpr uint32_t kWrapSeconds = tsutil::kPcrWrapMs / 1000;  // 95,443

std::string Extension(const std::string& name) {
  size_t dot = name.rfind('.');
  size_t slash = name.find_last_of("/\\");
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Reads the names a ".tpl" list holds: one a line, CR and LF stripped (lists are written with
// CR LF), names without a folder taken beside the list.
bool ReadTpl(const std::string& path, std::vector<std::string>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  size_t slash = path.find_last_of("/\\");
  std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty()) continue;
    if (line.find_first_of("/\\") == std::string::npos) line = folder + line;
    out.push_back(line);
  }
  return true;
}

}  // namespace

CMultiFilePumper::CMultiFilePumper() = default;
CMultiFilePumper::~CMultiFilePumper() { Close(); }

HRESULT CMultiFilePumper::SetFileList(const std::vector<std::string>& names) {
  Close();
  std::vector<std::string> expanded;
  for (const auto& n : names) {
    if (Extension(n) == "tpl") {
      if (!ReadTpl(n, expanded)) return E_FAIL;
    } else {
      expanded.push_back(n);
    }
  }
  if (expanded.size() > kMaxFiles) return E_INVALIDARG;
  names_ = std::move(expanded);
  fromTpl_ = false;
  pos_ = 0;
  cur_ = 0;
  lastRead_ = 0;
  return S_OK;
}

HRESULT CMultiFilePumper::SetFileList(uint8_t* record, size_t size, size_t capacity) {
  if (!record || size < 4) return E_INVALIDARG;
  vantra::ByteReader r(record, size);
  uint32_t count = r.u32le();
  if (count > kMaxFiles || FileListRecordSize(count) > size) return E_INVALIDARG;
  std::vector<std::string> names;
  for (uint32_t i = 0; i < count; ++i) {
    auto field = r.bytes(kNameBytes);
    const char* s = reinterpret_cast<const char*>(field.data());
    names.emplace_back(s, strnlen(s, kNameBytes));
  }
  HRESULT hr = SetFileList(names);
  if (FAILED(hr)) return hr;
  // Write the expansion back when it fits in the caller's record.
  if (FileListRecordSize(static_cast<uint32_t>(names_.size())) <= capacity) {
    uint32_t n = static_cast<uint32_t>(names_.size());
    std::memcpy(record, &n, 4);
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t* field = record + 4 + kNameBytes * i;
      std::memset(field, 0, kNameBytes);
      std::memcpy(field, names_[i].data(), std::min(names_[i].size(), kNameBytes - 1));
    }
  }
  return S_OK;
}

HRESULT CMultiFilePumper::LoadPlayList(const std::string& tplPath) {
  std::vector<std::string> names;
  if (!ReadTpl(tplPath, names) || names.empty()) return E_FAIL;
  HRESULT hr = SetFileList(names);
  if (SUCCEEDED(hr)) fromTpl_ = true;
  return hr;
}

bool CMultiFilePumper::AllFilesReadable() const {
  return std::all_of(names_.begin(), names_.end(), [](const std::string& n) {
    const int fd = ::open(n.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  });
}

HRESULT CMultiFilePumper::Open() {
  if (open_) return S_OK;
  if (names_.empty()) return E_FAIL;
  files_.clear();
  uint64_t end = 0;
  for (const auto& n : names_) {
    File f;
    f.fd = ::open(n.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0) {
      if (f.fd >= 0) ::close(f.fd);
      for (auto& g : files_) ::close(g.fd);
      files_.clear();
      return E_FAIL;
    }
    f.size = static_cast<uint64_t>(st.st_size);
    end += f.size;
    f.end = end;
    files_.push_back(f);
  }
  total_ = end;
  open_ = true;
  if (FAILED(SeekToByte(pos_))) SeekToByte(0);
  return S_OK;
}

void CMultiFilePumper::Close() {
  for (auto& f : files_)
    if (f.fd >= 0) ::close(f.fd);
  files_.clear();
  open_ = false;
  if (pos_ >= total_) pos_ = 0;
}

size_t CMultiFilePumper::FileAt(uint64_t pos) const {
  auto it = std::upper_bound(files_.begin(), files_.end(), pos, [](uint64_t p, const File& f) { return p < f.end; });
  return static_cast<size_t>(it - files_.begin());
}

std::string CMultiFilePumper::CurrentFileName() const { return cur_ < names_.size() ? names_[cur_] : std::string(); }

HRESULT CMultiFilePumper::SeekToByte(uint64_t pos) {
  pos -= pos % kPacket;
  if (!open_) {
    // Closed (a stopped graph): the place is where the next open reads from, checked then
    // against the files as they are (past their end: from the start). Refused here, the next
    // run would go on from wherever the last one stopped reading.
    pos_ = pos;
    return S_OK;
  }
  if (pos >= total_ && total_ > 0) return E_FAIL;
  pos_ = pos;
  cur_ = FileAt(pos);
  return S_OK;
}

// Reads `len` bytes of the logical stream at `pos`, across file boundaries. Returns the bytes
// read; `lastFile` receives the index of the file the read ended in.
size_t CMultiFilePumper::ReadAt(uint64_t pos, uint8_t* buf, size_t len, size_t* lastFile) const {
  size_t got = 0;
  size_t i = FileAt(pos);
  while (got < len && i < files_.size()) {
    uint64_t off = pos + got - FileStart(i);
    uint64_t avail = files_[i].size - off;
    size_t want = static_cast<size_t>(std::min<uint64_t>(avail, len - got));
    size_t done = 0;
    while (done < want) {
      ssize_t r = ::pread(files_[i].fd, buf + got + done, want - done, static_cast<off_t>(off + done));
      if (r <= 0) break;
      done += static_cast<size_t>(r);
    }
    got += done;
    if (lastFile) *lastFile = i;
    if (done < want) break;  // short file: stop here
    if (got < len) ++i;
  }
  return got;
}

HRESULT CMultiFilePumper::Read(uint8_t* buf, size_t len, size_t* got) {
  if (got) *got = 0;
  if (!open_ || !buf) return E_FAIL;
  return rate_ > 0 ? ReadForward(buf, len, got) : ReadBackward(buf, len, got);
}

HRESULT CMultiFilePumper::ReadForward(uint8_t* buf, size_t len, size_t* got) {
  if (pos_ >= total_ || cur_ >= files_.size()) return E_FAIL;
  size_t last = cur_;
  size_t n = ReadAt(pos_, buf, len, &last);
  bool moved = last != cur_;
  pos_ += n;
  if (got) *got = n;
  if (!fromTpl_) fileChanged_ = moved || last != lastRead_;
  lastRead_ = last;
  cur_ = FileAt(pos_);
  TrackPcr(buf, n);
  return n == len ? S_OK : E_FAIL;
}

HRESULT CMultiFilePumper::ReadBackward(uint8_t* buf, size_t len, size_t* got) {
  // At -8x and faster one block is skipped for every block read.
  uint64_t step = rate_ <= -8000 ? 2 * static_cast<uint64_t>(len) : len;
  if (pos_ < step) {
    uint64_t avail = pos_ >= len ? len : pos_;
    uint64_t from = pos_ - avail;
    size_t n = ReadAt(from, buf, static_cast<size_t>(avail), nullptr);
    if (got) *got = n;
    pos_ = 0;
    cur_ = 0;
    return E_FAIL;
  }
  uint64_t from = pos_ - step;
  size_t last = 0;
  size_t n = ReadAt(from, buf, len, &last);
  pos_ = from;
  cur_ = FileAt(pos_);
  if (!fromTpl_) fileChanged_ = last != lastRead_;
  lastRead_ = last;
  if (got) *got = n;
  TrackPcr(buf, n);
  return n == len ? S_OK : E_FAIL;
}

uint32_t CMultiFilePumper::PcrSecondsFromStart(uint32_t pcrMs) const {
  uint32_t t = pcrMs / 1000;
  uint32_t start = startRefMs_ / 1000;
  if (t < start) t += kWrapSeconds;
  return t - start;
}

void CMultiFilePumper::TrackPcr(const uint8_t* buf, size_t len) {
  if (pcrPid_ < 0 || byteRate_ == 0) return;
  uint64_t second = pos_ / byteRate_;
  if (second == lastRefresh_) return;
  if (auto hit = tsutil::FindFirstPcr(buf, len, pcrPid_)) {
    pcrSecond_ = PcrSecondsFromStart(hit->ms);
    lastRefresh_ = second;
  }
}

HRESULT CMultiFilePumper::SetAbsPosition(uint32_t seconds, uint32_t byteRate) {
  if (!open_ || byteRate == 0 || total_ == 0) return E_FAIL;
  const int64_t target = int64_t{seconds} + startRefMs_ / 1000;
  const int64_t rate = byteRate;
  const int64_t maxGuess = static_cast<int64_t>(total_ - 1);
  int64_t guess = std::min<int64_t>(int64_t{seconds} * rate, maxGuess);
  uint8_t buf[tsutil::kReadChunk];
  for (int i = 0; i < 500; ++i) {
    if (FAILED(SeekToByte(static_cast<uint64_t>(guess)))) break;
    size_t n = ReadAt(pos_, buf, sizeof buf, nullptr);
    auto hit = tsutil::FindFirstPcr(buf, n, pcrPid_);
    int64_t next;
    if (hit) {
      int64_t t = hit->ms / 1000;
      if (t < startRefMs_ / 1000) t += kWrapSeconds;
      if (t == target) break;
      int64_t diff = target - t;
      next = (diff > -2 && diff < 2) ? guess + (diff > 0 ? rate : -rate) : guess + rate * (diff > 0 ? diff - 1 : diff + 1);
    } else {
      next = guess + static_cast<int64_t>(tsutil::kReadChunk);
    }
    next = std::clamp<int64_t>(next, 0, maxGuess);
    if (next == guess) break;
    guess = next;
  }
  return SeekToByte(static_cast<uint64_t>(guess));
}

HRESULT CMultiFilePumper::SetByteSegments(const std::vector<Segment>& segments) {
  ClearSegments();
  if (segments.empty() || segments.size() > kMaxSegments || !open_) return E_FAIL;
  std::vector<Segment> segs;
  std::vector<uint64_t> ends;
  uint64_t logical = 0;
  for (const auto& s : segments) {
    if (s.start >= total_ || s.end >= total_ || s.start >= s.end) return E_FAIL;
    Segment g;
    g.start = s.start - s.start % kPacket;
    uint64_t endAligned = (s.end + 1) - (s.end + 1) % kPacket;  // next lower multiple of 188
    if (endAligned <= g.start) return E_FAIL;
    g.end = endAligned - 1;
    g.length = g.end - g.start + 1;
    logical += g.length;
    segs.push_back(g);
    ends.push_back(logical);
  }
  segs_ = std::move(segs);
  segEnds_ = std::move(ends);
  segTotal_ = logical;
  segPos_ = 0;
  segIdx_ = 0;
  segmentsOn_ = true;
  return SeekToByte(segs_[0].start);
}

HRESULT CMultiFilePumper::SetByteSegments(const uint8_t* record, size_t size) {
  if (!record || size < 8) return E_INVALIDARG;
  vantra::ByteReader r(record, size);
  uint32_t count = r.u32le();
  r.u32le();
  if (count == 0 || count > kMaxSegments || size < 8 + 24 * size_t{count}) return E_INVALIDARG;
  std::vector<Segment> segs(count);
  for (auto& s : segs) {
    s.start = r.u64le();
    s.end = r.u64le();
    s.length = r.u64le();
  }
  return SetByteSegments(segs);
}

HRESULT CMultiFilePumper::SetTimeSegments(const uint8_t* record, size_t size) {
  if (!record || size < 8) return E_INVALIDARG;
  vantra::ByteReader r(record, size);
  uint32_t count = r.u32le();
  r.u32le();
  if (count == 0 || count > kMaxSegments || size < 8 + 16 * size_t{count}) return E_INVALIDARG;
  // Milliseconds to bytes at the recording's own byte rate.
  auto toBytes = [&](uint64_t ms) {
    uint64_t b = ms * byteRate_ / 1000;
    return b - b % kPacket;
  };
  std::vector<Segment> segs(count);
  for (auto& s : segs) {
    s.start = toBytes(r.u64le());
    s.end = toBytes(r.u64le());
  }
  return SetByteSegments(segs);
}

void CMultiFilePumper::ClearSegments() {
  segs_.clear();
  segEnds_.clear();
  segTotal_ = 0;
  segPos_ = 0;
  segIdx_ = 0;
  segmentsOn_ = false;
}

uint32_t CMultiFilePumper::SegmentPerMille() const {
  return segTotal_ ? static_cast<uint32_t>(segPos_ * 1000 / segTotal_) : 0;
}

HRESULT CMultiFilePumper::ReadSegments(uint8_t* buf, size_t len, size_t* got) {
  if (got) *got = 0;
  if (!segmentsOn_) return Read(buf, len, got);
  size_t done = 0;
  while (done < len) {
    if (segIdx_ >= segs_.size()) break;
    uint64_t leftInSeg = segEnds_[segIdx_] - segPos_;
    size_t want = static_cast<size_t>(std::min<uint64_t>(leftInSeg, len - done));
    size_t n = 0;
    if (want > 0) {
      n = ReadAt(pos_, buf + done, want, nullptr);
      pos_ += n;
      segPos_ += n;
      done += n;
      if (n < want) break;
    }
    if (segPos_ >= segEnds_[segIdx_]) {
      ++segIdx_;
      if (segIdx_ < segs_.size()) SeekToByte(segs_[segIdx_].start);
    }
  }
  cur_ = FileAt(pos_);
  if (got) *got = done;
  TrackPcr(buf, done);
  return done == len ? S_OK : E_FAIL;
}

HRESULT CMultiFilePumper::SeekSegments(uint64_t logicalPos) {
  if (!segmentsOn_ || logicalPos >= segTotal_) return E_FAIL;
  size_t i = static_cast<size_t>(std::upper_bound(segEnds_.begin(), segEnds_.end(), logicalPos) - segEnds_.begin());
  uint64_t segStart = i == 0 ? 0 : segEnds_[i - 1];
  segIdx_ = i;
  segPos_ = logicalPos;
  HRESULT hr = SeekToByte(segs_[i].start + (logicalPos - segStart));
  // SeekToByte rounds to a packet; keep the logical position in step with it.
  segPos_ = segStart + (pos_ - segs_[i].start);
  return hr;
}

}  // namespace pump

#include "tdmb/avi_writer.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "tdmb/memfile.h"

namespace tdmb {

namespace {

constexpr uint32_t kHdrlEnd = 8192;
constexpr uint32_t kMoviData = kAviHeaderArea + 8;  // index offsets count from the "movi" FOURCC
// RIFF sizes are 32-bit: data stops short of 4 GiB with room for the index and closing chunk.
constexpr uint64_t kMaxFile = 0xFFFFFFFFull - 0x100000;

struct Out {
  std::vector<uint8_t> b;
  void fcc(const char* s) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(s[i]));
  }
  void u16(uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  }
  void u32(uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  }
  void zeros(size_t n) { b.insert(b.end(), n, 0); }
};

uint32_t Clamp32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

void PutFcc(uint8_t* p, const char* s) { std::memcpy(p, s, 4); }
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

CAviWriter::~CAviWriter() { Close(); }

bool CAviWriter::WriteAt(uint64_t pos, const void* data, size_t n) {
  ::iovec piece{const_cast<void*>(data), n};
  return WriteAtv(pos, &piece, 1);
}

bool CAviWriter::WriteAtv(uint64_t pos, ::iovec* pieces, int count) {
  for (;;) {
    // Pieces written whole (or empty) are dropped; a short write goes on inside its piece.
    while (count > 0 && pieces->iov_len == 0) {
      ++pieces;
      --count;
    }
    if (count == 0) return true;
    ssize_t w = pwritev(fd_, pieces, count, static_cast<off_t>(pos));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      failed_ = true;
      return false;
    }
    pos += static_cast<uint64_t>(w);
    for (size_t done = static_cast<size_t>(w); done > 0;) {
      const size_t n = std::min(done, pieces->iov_len);
      pieces->iov_base = static_cast<uint8_t*>(pieces->iov_base) + n;
      pieces->iov_len -= n;
      done -= n;
      if (pieces->iov_len == 0) {
        ++pieces;
        --count;
      }
    }
  }
}

HRESULT CAviWriter::Open(const std::string& path) {
  std::lock_guard lock(lock_);
  if (fd_ >= 0) return E_FAIL;
  unlink(path.c_str());
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) return E_FAIL;
  failed_ = false;
  hasVideo_ = hasAudio_ = false;
  videoChunks_ = videoLargest_ = audioChunks_ = audioLargest_ = 0;
  audioBytes_ = 0;
  std::vector<uint8_t> zeros(kAviHeaderArea, 0);
  MemFileInit();
  if (!WriteAt(0, zeros.data(), zeros.size()) || (slot_ = MemFileAlloc()) == 0) {
    Abandon();
    return E_FAIL;
  }
  end_ = kAviHeaderArea;
  // Provisional "movi" list header; its size is written at close.
  Out o;
  o.fcc("LIST");
  o.u32(static_cast<uint32_t>(end_ - kMoviData));
  o.fcc("movi");
  if (!WriteAt(end_, o.b.data(), o.b.size())) {
    Abandon();
    return E_FAIL;
  }
  end_ += o.b.size();
  return S_OK;
}

void CAviWriter::Abandon() {
  if (slot_) MemFileFree(slot_);
  slot_ = 0;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool CAviWriter::SetVideoFormat(double frameRate, uint32_t width, uint32_t height) {
  std::lock_guard lock(lock_);
  if (hasVideo_ || !(frameRate > 0) || frameRate > 1000) return false;
  frameRate_ = frameRate;
  videoScale_ = 1000;
  videoRate_ = static_cast<uint32_t>(frameRate * 1000);
  width_ = width;
  height_ = height;
  hasVideo_ = true;
  return true;
}

bool CAviWriter::SetAudioFormat(uint32_t sampleRate, uint32_t channels, uint32_t bitRate) {
  std::lock_guard lock(lock_);
  if (hasAudio_) return false;
  sampleRate_ = sampleRate;
  channels_ = channels;
  bitRate_ = bitRate;
  hasAudio_ = true;
  return true;
}

void CAviWriter::SetFrameRate(double frameRate) {
  std::lock_guard lock(lock_);
  if (!(frameRate > 0) || frameRate > 1000) return;
  frameRate_ = frameRate;
  videoScale_ = 1000;
  videoRate_ = static_cast<uint32_t>(frameRate * 1000);
}

HRESULT CAviWriter::WriteChunk(const void* data, uint32_t length, bool key, uint32_t type) {
  std::lock_guard lock(lock_);
  if (type != kAviChunkAudio && type != kAviChunkVideo) return S_OK;
  if (fd_ < 0 || failed_) return E_FAIL;
  uint64_t padded = length + (length & 1);
  uint64_t indexAfter = uint64_t{MemFileSize(slot_)} + 16 * 2;
  if (end_ + 8 + padded + indexAfter > kMaxFile) return E_FAIL;
  const char* fcc = type == kAviChunkVideo ? "00dc" : "01wb";
  // The chunk's header, its data and the pad byte of an odd length go out in one write.
  uint8_t header[8];
  PutFcc(header, fcc);
  PutU32(header + 4, length);
  const uint64_t at = end_;
  static const uint8_t kPad = 0;
  ::iovec pieces[3] = {{header, sizeof header},
                            {const_cast<void*>(data), length},
                            {const_cast<uint8_t*>(&kPad), length & 1}};
  const bool ok = (length == 0 || data) && WriteAtv(at, pieces, length & 1 ? 3 : 2);
  uint8_t entry[16];
  PutFcc(entry, fcc);
  PutU32(entry + 4, key ? 0x10 : 0);
  PutU32(entry + 8, static_cast<uint32_t>(at - kMoviData));
  PutU32(entry + 12, length);
  if (!ok || MemFileWrite(entry, sizeof entry, slot_) != sizeof entry) {
    failed_ = true;
    return E_FAIL;
  }
  end_ = at + 8 + padded;
  if (type == kAviChunkVideo) {
    ++videoChunks_;
    videoLargest_ = std::max(videoLargest_, length);
  } else {
    ++audioChunks_;
    audioLargest_ = std::max(audioLargest_, length);
    audioBytes_ += length;
  }
  return S_OK;
}

int64_t CAviWriter::GetSize() {
  std::lock_guard lock(lock_);
  if (fd_ < 0) return -1;
  return static_cast<int64_t>(end_ + MemFileSize(slot_));
}

HRESULT CAviWriter::Close() {
  std::lock_guard lock(lock_);
  if (fd_ < 0) return S_OK;
  HRESULT hr = Finalise();
  if (fsync(fd_) != 0) hr = E_FAIL;
  if (close(fd_) != 0) hr = E_FAIL;
  fd_ = -1;
  MemFileFree(slot_);
  slot_ = 0;
  return failed_ ? E_FAIL : hr;
}

HRESULT CAviWriter::Finalise() {
  // The movi list's size, then the index, then the closing JUNK that rounds the file to 16.
  Out m;
  m.u32(static_cast<uint32_t>(end_ - kMoviData));
  WriteAt(kAviHeaderArea + 4, m.b.data(), 4);
  uint64_t pos = end_;
  uint32_t indexSize = MemFileSize(slot_);
  if (videoChunks_ + audioChunks_ > 0) {
    Out ih;
    ih.fcc("idx1");
    ih.u32(indexSize);
    WriteAt(pos, ih.b.data(), 8);
    pos += 8;
    MemFileSeek(slot_, 0, 0);
    // In large pieces: the index of an hour's recording is several megabytes.
    std::vector<uint8_t> piece(65536);
    for (uint32_t n; (n = MemFileRead(piece.data(), static_cast<uint32_t>(piece.size()), slot_)) > 0; pos += n)
      WriteAt(pos, piece.data(), n);
  }
  uint64_t riffEnd = pos;
  Out j;
  j.fcc("JUNK");
  uint32_t junk = 524 - static_cast<uint32_t>((pos + 4) % 16);
  j.u32(junk);
  j.zeros(junk);
  WriteAt(pos, j.b.data(), j.b.size());

  // The header area with the final counts.
  bool both = hasVideo_ && hasAudio_;
  Out o;
  o.fcc("RIFF");
  o.u32(Clamp32(riffEnd - 8));
  o.fcc("AVI ");
  o.fcc("LIST");
  o.u32(kHdrlEnd - 20);
  o.fcc("hdrl");
  o.fcc("avih");
  o.u32(56);
  uint32_t rateMilli = static_cast<uint32_t>(frameRate_ * 1000);
  o.u32(both && rateMilli ? static_cast<uint32_t>(std::llround(1e6 * 1000.0 / rateMilli)) : 0);
  o.u32(0);
  o.u32(0);
  o.u32(both ? 0x110 : 0);
  o.u32(both ? videoChunks_ : 0);
  o.u32(0);
  o.u32((hasVideo_ ? 1 : 0) + (hasAudio_ ? 1 : 0));
  o.u32(0);
  o.u32(both ? width_ : 0);
  o.u32(both ? height_ : 0);
  o.zeros(16);
  if (hasVideo_) {
    o.fcc("LIST");
    o.u32(116);
    o.fcc("strl");
    o.fcc("strh");
    o.u32(56);
    o.fcc("vids");
    o.fcc("x264");
    o.u32(0);
    o.u16(0);
    o.u16(0);
    o.u32(0);
    o.u32(videoScale_);
    o.u32(videoRate_);
    o.u32(0);
    o.u32(videoChunks_);
    o.u32(videoLargest_);
    o.u32(0);
    o.u32(0);
    o.zeros(8);
    o.fcc("strf");
    o.u32(40);
    o.u32(40);
    o.u32(width_);
    o.u32(height_);
    o.u16(1);
    o.u16(12);
    o.fcc("H264");
    o.u32(width_ * height_ * 3 / 2);
    o.zeros(16);
  }
  if (hasAudio_) {
    o.fcc("LIST");
    o.u32(30 + 76);
    o.fcc("strl");
    o.fcc("strh");
    o.u32(56);
    o.fcc("auds");
    o.u32(0);
    o.u32(0);
    o.u16(0);
    o.u16(0);
    o.u32(0);
    o.u32(1);
    o.u32(bitRate_ / 8);
    o.u32(0);
    o.u32(Clamp32(audioBytes_));
    o.u32(audioLargest_);
    o.u32(0);
    o.u32(1);
    o.zeros(8);
    o.fcc("strf");
    o.u32(30);
    o.u16(0x55);
    o.u16(channels_);
    o.u32(sampleRate_);
    o.u32(bitRate_ / 8);
    o.u16(1);
    o.u16(0);
    o.u16(12);
    o.u16(1);
    o.u32(0);
    o.u16(576);
    o.u16(1);
    o.u16(1393);
  }
  o.fcc("JUNK");
  o.u32(static_cast<uint32_t>(kHdrlEnd - (o.b.size() + 4)));
  o.zeros(kHdrlEnd - o.b.size());
  o.fcc("LIST");
  o.u32(120);
  o.fcc("INFO");
  o.fcc("ISFT");
  o.u32(108);
  static const char kSoftware[] = "Quillondrave's AVI Writer (ver0.1) ";
  o.b.insert(o.b.end(), kSoftware, kSoftware + sizeof kSoftware - 1);
  o.zeros(108 - (sizeof kSoftware - 1));
  o.fcc("JUNK");
  o.u32(kAviHeaderArea - (o.b.size() + 4));
  o.zeros(kAviHeaderArea - o.b.size());
  WriteAt(0, o.b.data(), o.b.size());
  return failed_ ? E_FAIL : S_OK;
}

}  // namespace tdmb

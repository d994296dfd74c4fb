/*
 * Loading starts from the defaults, overlays each whole word the file holds and normalises the
 * result. Saving normalises, compares with the file and, if they differ, writes a temporary file
 * and renames it into place. Loading calls saving when the file cannot be opened, so constructing
 * an object may create it.
 */
#include "tarn264/decoder_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "win/files.h"

namespace tarn264 {

namespace {
// A short read returns false and leaves *v alone: a five-byte file sets the decoding mode and
// keeps the default deblocking mode.
bool ReadWord(int fd, uint32_t* v) {
  uint8_t b[4];
  if (::read(fd, b, 4) != 4) return false;
  *v = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  return true;
}
void PutWord(uint8_t* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

std::filesystem::path DecoderSettings::DefaultFile() { return win::vantra_home() / "optdat.bin"; }

DecoderSettings::DecoderSettings() : DecoderSettings(DefaultFile()) {}

DecoderSettings::DecoderSettings(std::filesystem::path file) : file_(std::move(file)) { Load(); }

void DecoderSettings::Load() {
  std::lock_guard lk(lock_);
  decoding_ = kDecodingMulticore;
  deblock_ = kDeblockSlight;
  int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Save takes this same non-recursive mutex, so it is released here and retaken for the guard
    // to unlock at the end.
    lock_.unlock();
    Save();  // write the defaults for next time
    lock_.lock();
    fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
  }
  uint32_t v;
  if (ReadWord(fd, &v)) decoding_ = v;
  if (ReadWord(fd, &v)) deblock_ = v;
  ::close(fd);
  decoding_ = NormaliseDecodingMode(decoding_);
  deblock_ = NormaliseDeblockMode(deblock_);
}

bool DecoderSettings::Save() {
  std::lock_guard lk(lock_);
  decoding_ = NormaliseDecodingMode(decoding_);
  deblock_ = NormaliseDeblockMode(deblock_);
  uint8_t b[8];
  PutWord(b, decoding_);
  PutWord(b + 4, deblock_);
  // A file that already holds these settings is left as it is: the filter saves at every
  // stop, and replacing the file waits for the disk.
  if (int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    // The spare byte exposes a longer file: nine bytes read back as 9, not 8, and count as
    // different.
    uint8_t have[sizeof b + 1];
    const ssize_t n = ::read(fd, have, sizeof have);
    ::close(fd);
    if (n == static_cast<ssize_t>(sizeof b) && std::memcmp(have, b, sizeof b) == 0) return true;
  }
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  std::string tmp = file_.string() + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // The data is flushed before the rename, so the final name does not come to stand for unwritten
  // contents.
  bool ok = ::write(fd, b, sizeof b) == static_cast<ssize_t>(sizeof b) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), file_.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

uint32_t DecoderSettings::DecodingMode() const {
  std::lock_guard lk(lock_);
  return decoding_;
}

void DecoderSettings::SetDecodingMode(uint32_t m) {
  std::lock_guard lk(lock_);
  decoding_ = m;
}

}  // namespace tarn264

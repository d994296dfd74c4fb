// Writes the AVI recordings of T-DMB services: H.264 video (stream 0) and MP3 audio (stream 1)
// in a RIFF AVI file with a fixed 10,240-byte header area, an interleaved "movi" list and an
// "idx1" index. Chunks are appended as they come; index entries wait in a memory file and
// are appended when the file is closed, when the header area gets its final counts.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "win/types.h"

struct iovec;

namespace tdmb {

constexpr uint32_t kAviHeaderArea = 10240;
constexpr uint32_t kAviChunkAudio = 1;
constexpr uint32_t kAviChunkVideo = 2;

class CAviWriter {
 public:
  CAviWriter() = default;
  ~CAviWriter();
  CAviWriter(const CAviWriter&) = delete;
  CAviWriter& operator=(const CAviWriter&) = delete;

  // Replaces any file of that name; E_FAIL when it cannot be created or written, or no index
  // slot is free (the writer stays closed).
  HRESULT Open(const std::string& path);
  // False once the stream is present.
  bool SetVideoFormat(double frameRate, uint32_t width, uint32_t height);
  bool SetAudioFormat(uint32_t sampleRate, uint32_t channels, uint32_t bitRate);
  void SetFrameRate(double frameRate);
  // type kAviChunkAudio or kAviChunkVideo (others are ignored with S_OK). E_FAIL when the file
  // cannot be written or would pass the 4 GiB the format's sizes can describe; the file is
  // then closed cleanly with what it holds.
  HRESULT WriteChunk(const void* data, uint32_t length, bool key, uint32_t type);
  // Current file position plus the index waiting in memory; -1 when closed.
  int64_t GetSize();
  // Finalises the file; E_FAIL when a write failed on the way (the file is closed anyway).
  HRESULT Close();
  bool IsOpen() const { return fd_ >= 0; }

 private:
  bool WriteAt(uint64_t pos, const void* data, size_t n);
  // The pieces one after the other from `pos`, in as few system calls as the kernel takes.
  bool WriteAtv(uint64_t pos, ::iovec* pieces, int count);
  HRESULT Finalise();
  void Abandon();

  std::mutex lock_;
  int fd_ = -1;
  int slot_ = 0;
  bool failed_ = false;
  bool hasVideo_ = false, hasAudio_ = false;
  double frameRate_ = 30.0;
  uint32_t videoRate_ = 30000, videoScale_ = 1000;
  uint32_t width_ = 0, height_ = 0;
  uint32_t sampleRate_ = 48000, channels_ = 2, bitRate_ = 128000;
  uint32_t videoChunks_ = 0, videoLargest_ = 0;
  uint32_t audioChunks_ = 0, audioLargest_ = 0;
  uint64_t audioBytes_ = 0;
  uint64_t end_ = 0;  // end of data written
};

}  // namespace tdmb

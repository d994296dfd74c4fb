#include "pump/pump_core.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pump/ipump.h"
#include "pump/psip_parser.h"
#include "win/clock.h"
#include "win/seams.h"
#include "win/sync.h"

namespace pump {

namespace {

constexpr DWORD kOsXp = 0x2002;

// x / 10, one more when the last digit of x is 6 or more.
uint32_t TenthsRoundedUp(uint32_t x) { return x / 10 + (x % 10 > 5 ? 1 : 0); }

void CopyName(const std::string& s, void* out) {
  char* dst = static_cast<char*>(out);
  const size_t n = std::min(s.size(), kNameBuffer - 1);
  std::memcpy(dst, s.data(), n);
  dst[n] = 0;
}

template <class T>
T Read(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
void Write(void* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

}  // namespace

uint32_t RatePacingMs(int rate, uint32_t byteRate) {
  switch (rate) {
    case -8000:
    case -4000:
      return 50;
    case -2000:
      return 145;
    case -1000:
      return 800;
    default:
      break;
  }
  if (rate < -999 || byteRate == 0) return 0;
  const uint32_t b = 23'600'000 / byteRate;
  switch (rate) {
    case 2000:
      return TenthsRoundedUp(8 * b);
    case 4000:
      return TenthsRoundedUp(4 * b);
    case 8000:
      return TenthsRoundedUp(b);
    default:
      return 0;
  }
}

CPumpCore::CPumpCore(StreamRestarter* restarter)
    : restarter_(restarter), lag_(win::seams::os_version()() == kOsXp ? kLagXp : kLagOther) {}

CPumpCore::~CPumpCore() { Close(); }

std::string CPumpCore::FileName() const {
  std::lock_guard g(lock_);
  return name_;
}

bool CPumpCore::ParseFile(const std::string& name) {
  CPsipParser parser;
  parser.SetResolutionSink([](const VideoResolution&) {});
  const bool parsed = SUCCEEDED(parser.Parse(name));
  if (parser.IsTdmb()) kind_ = kKindTdmb;
  // The parse reports a T-DMB recording as a failure, with its tables read all the same: its
  // clock still gives the byte rate every position and length of the file is measured in.
  if (!parsed && kind_ != kKindTdmb) return false;
  const PmtRecord* pmt = parser.Pmt(parser.Pat().count ? parser.Pat().program_number[0] : 0);
  if (pmt) pcrPid_ = pmt->pcr_pid;
  uint32_t rate = byteRate_, seconds = duration_;
  if (parser.GetByteRateValue(pcrPid_, &rate, &seconds) && rate) {
    byteRate_ = rate;
    duration_ = seconds;
  }
  return true;
}

HRESULT CPumpCore::Load(const std::string& name) {
  std::lock_guard g(lock_);
  name_ = name;
  multi_ = false;
  kind_ = kKindNormal;
  byteRate_ = kDefaultPumpByteRate;
  struct stat st{};
  duration_ = ::stat(name.c_str(), &st) == 0 ? static_cast<uint32_t>(st.st_size / kDefaultPumpByteRate) : 0;
  ParseFile(name);
  return S_OK;
}

void CPumpCore::ApplyByteRate(uint32_t rate) {
  if (!rate) return;  // every position and time divides by it
  byteRate_ = rate;
  if (rate < lag_) lag_ = 0;
  if (multi_) reader_.SetByteRate(rate);
}

HRESULT CPumpCore::Open() {
  std::lock_guard g(lock_);
  eosDelivered_ = false;
  endNext_ = false;
  if (multi_) {
    HRESULT hr = reader_.Open();
    if (SUCCEEDED(hr)) lastTotal_ = reader_.TotalSize();
    return hr;
  }
  if (fd_ >= 0) return S_OK;
  fd_ = ::open(name_.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return E_FAIL;
  }
  fileSize_ = static_cast<uint64_t>(st.st_size);
  bytesRead_ = 0;
  return S_OK;
}

void CPumpCore::Close() {
  std::lock_guard g(lock_);
  reader_.Close();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  endReached_ = true;
  eosDelivered_ = false;
}

void CPumpCore::Abort(bool on) {
  {
    std::lock_guard g(waitLock_);
    abort_ = on;
  }
  waitCv_.notify_all();
}

bool CPumpCore::Sleep(uint32_t ms) {
  if (ms == 0) return true;
  std::unique_lock l(waitLock_);
  return !win::clock().wait_for_ms(waitCv_, l, ms, [&] { return abort_; });
}

HRESULT CPumpCore::SetFilePosition(uint64_t pos) {
  std::lock_guard g(lock_);
  if (multi_) return reader_.SegmentsActive() ? reader_.SeekSegments(pos) : reader_.SeekToByte(pos);
  if (fd_ < 0) return VFW_E_WRONG_STATE;
  bytesRead_ = pos;  // 64-bit: recordings pass 4 GiB
  return S_OK;
}

HRESULT CPumpCore::SeekToTime(REFERENCE_TIME t) {
  if (t < 0) t = 0;
  const uint64_t seconds = static_cast<uint64_t>(t / UNITS);
  return SetFilePosition(seconds * byteRate_);
}

uint64_t CPumpCore::Position() const {
  if (multi_) return reader_.SegmentsActive() ? reader_.SegmentPosition() : reader_.Position();
  return bytesRead_;
}

uint64_t CPumpCore::DisplayPosition(bool count) {
  if (!multi_) return bytesRead_;
  const uint64_t pos = reader_.Position();
  if (pos < lastTotal_) {
    if (count) endCounter_ = 0;
    return pos > lag_ ? pos - lag_ : 0;
  }
  // Past the end the position keeps moving a second a call, so that a player watching it
  // sees time run out while the queued data plays.
  if (count) ++endCounter_;
  const uint64_t ahead = pos + uint64_t{byteRate_} * endCounter_;
  return ahead > lag_ ? ahead - lag_ : 0;
}

// A list given by names or by a ".tpl" file: its first file's tables give the stream kind, the
// clock and the byte rate every position and length of the list is measured in.
HRESULT CPumpCore::UseFileList() {
  multi_ = true;
  kind_ = kKindNormal;
  if (!reader_.FileNames().empty()) {
    name_ = reader_.FileNames()[0];
    ParseFile(name_);
  }
  if (byteRate_ < kMinParsedByteRate && kind_ != kKindTdmb) byteRate_ = kDefaultPumpByteRate;
  if (pcrPid_) reader_.SetPcrPid(pcrPid_);
  ApplyByteRate(byteRate_);
  return S_OK;
}

HRESULT CPumpCore::GetInfo(int code, void* result) {
  if (!result) return E_POINTER;
  std::lock_guard g(lock_);
  switch (code) {
    case kGetFileName:
      CopyName(name_, result);
      break;
    case kGetDisplayPosition:
      Write<uint64_t>(result, DisplayPosition(true));
      break;
    case kGetTotalSize:
      if (multi_) lastTotal_ = reader_.TotalSize();
      Write<uint64_t>(result, multi_ ? lastTotal_ : fileSize_);
      break;
    case kGetStreamKind:
      Write<int32_t>(result, kind_);
      break;
    case kGetCurrentFileName:
      CopyName(multi_ && reader_.IsOpen() ? reader_.CurrentFileName() : name_, result);
      break;
    case kGetEndReached:
      Write<int32_t>(result, endReached_ ? 1 : 0);
      break;
    case kGetSegmentPosition:
      if (reader_.SegmentsActive()) Write<uint64_t>(result, reader_.SegmentPosition());
      break;
    case kGetSegmentZero:
      if (reader_.SegmentsActive()) Write<uint64_t>(result, 0);
      break;
    case kGetSegmentPerMille:
      if (reader_.SegmentsActive()) Write<uint32_t>(result, reader_.SegmentPerMille());
      break;
    case kGetSegmentTotal:
      if (reader_.SegmentsActive()) Write<uint64_t>(result, reader_.SegmentTotal());
      break;
    case kGetBytesToSeconds:
      Write<uint64_t>(result, multi_ ? Read<uint64_t>(result) / kDisplayByteRate : 0);
      break;
    case kGetSecondsToBytes:
      Write<uint64_t>(result, multi_ ? Read<uint64_t>(result) * kDisplayByteRate : 0);
      break;
    case kGetByteRate:
      Write<uint32_t>(result, byteRate_);
      break;
    case kGetAbsoluteStart:
      Write<uint32_t>(result, multi_ ? reader_.GetStartReference() : 0);
      break;
    case kGetAbsoluteEnd:
      Write<uint32_t>(result, multi_ ? reader_.GetEndReference() : 0);
      break;
    case kGetPosition:
      Write<uint64_t>(result, Position());
      break;
    case kGetAbsolutePosition:
      Write<uint32_t>(result, multi_ ? reader_.CurrentPcrSecond() : 0);
      break;
    default:
      break;
  }
  return S_OK;
}

HRESULT CPumpCore::SetInfo(int code, void* value) {
  if (!value && code != kSetStreamRing) return E_POINTER;
  auto restart = [&](const std::function<void()>& fn) {
    if (restarter_)
      restarter_->Restart(fn);
    else
      fn();
  };
  switch (code) {
    case kSetFileName: {
      std::lock_guard g(lock_);
      name_.assign(static_cast<const char*>(value), strnlen(static_cast<const char*>(value), kNameBuffer));
      multi_ = false;
      break;
    }
    case kSetPosition: {
      const uint64_t pos = Read<uint64_t>(value);
      HRESULT hr = S_OK;
      restart([&] { hr = SetFilePosition(pos); });
      return hr;
    }
    case kSetFileList: {
      std::lock_guard g(lock_);
      const uint32_t count = std::min<uint32_t>(Read<uint32_t>(value), kMaxFiles);
      const size_t size = FileListRecordSize(count);
      HRESULT hr = reader_.SetFileList(static_cast<uint8_t*>(value), size, size);
      if (FAILED(hr)) return hr;
      return UseFileList();
    }
    case kSetPlayList: {
      std::lock_guard g(lock_);
      const HRESULT hr = reader_.LoadPlayList(std::string(static_cast<const char*>(value)));
      if (FAILED(hr)) return hr;
      return UseFileList();
    }
    case kSetTimeSegments:
    case kSetByteSegments: {
      std::lock_guard g(lock_);
      if (!multi_) return E_FAIL;
      reader_.ClearSegments();
      HRESULT hr = reader_.Open();
      if (FAILED(hr)) return hr;
      lastTotal_ = reader_.TotalSize();
      const auto* rec = static_cast<const uint8_t*>(value);
      return code == kSetTimeSegments ? reader_.SetTimeSegments(rec, kTimeSegmentsRecordSize)
                                      : reader_.SetByteSegments(rec, kByteSegmentsRecordSize);
    }
    case kSetEndEvent: {
      std::lock_guard g(lock_);
      endEvent_ = Read<HANDLE>(value);
      break;
    }
    case kSetRate: {
      const int32_t rate = Read<int32_t>(value);
      if (!multi_) break;
      rate_ = rate;
      {
        std::lock_guard g(lock_);
        reader_.SetRate(rate);
      }
      if (rate == 1000) {
        Sleep(100);
        restart([] {});
        Sleep(10);
      }
      break;
    }
    case kSetVideoPid: {
      std::lock_guard g(lock_);
      if (multi_) reader_.SetVideoPid(Read<int32_t>(value));
      break;
    }
    case kSetPcrPid: {
      std::lock_guard g(lock_);
      pcrPid_ = static_cast<uint16_t>(Read<int32_t>(value));
      if (multi_) reader_.SetPcrPid(pcrPid_);
      break;
    }
    case kSetByteRate: {
      std::lock_guard g(lock_);
      ApplyByteRate(Read<uint32_t>(value));
      break;
    }
    case kSetLoop:
      loop_ = Read<int32_t>(value) != 0;
      break;
    case kSetStartReference: {
      std::lock_guard g(lock_);
      if (multi_) reader_.SetStartReference(Read<uint32_t>(value) * 1000);
      break;
    }
    case kSetAbsolutePosition: {
      const uint32_t seconds = Read<uint32_t>(value);
      restart([&] {
        std::lock_guard g(lock_);
        if (!multi_ || !byteRate_) return;
        const uint32_t lagSeconds = lag_ / byteRate_;
        reader_.SetAbsPosition(seconds > lagSeconds ? seconds - lagSeconds : 0, byteRate_);
      });
      break;
    }
    case kSetDiscontinuity:
      discontinuityRequest_ = Read<int32_t>(value) != 0;
      break;
    case kSetStreamRing: {
      std::lock_guard g(lock_);
      ring_ = static_cast<CStreamRing*>(value);
      break;
    }
    case kSetQueueMode:
      queueMode_ = Read<uint32_t>(value) != 0;
      break;
    case kSetRealTime:
      realTime_ = Read<int32_t>(value) != 0;
      break;
    case kSetFileToFile:
      fileToFile_ = Read<int32_t>(value) != 0;
      break;
    default:
      break;
  }
  return S_OK;
}

size_t CPumpCore::BufferSize() const {
  std::lock_guard g(lock_);
  if (rate_ < 0) return std::min<size_t>(byteRate_ / 376 * 188, kMaxReverseBuffer);
  if (kind_ == kKindTdmb) return kTdmbBuffer;
  return fileToFile_ ? kFileToFileBuffer : kNormalBuffer;
}

void CPumpCore::StartPlay(double seekingRate) {
  std::lock_guard g(lock_);
  seekingRate_ = seekingRate > 0 ? seekingRate : 1.0;
  startOfPlay_ = true;
  eosDelivered_ = false;  // a restart after the end plays again from where the data stands
  positionTime_ = static_cast<REFERENCE_TIME>(DisplayPosition(false) / byteRate_) * UNITS;
  running_ = 0;
  limit_ = positionTime_;
  endReached_ = false;
  lastBlockAt_ = 0;
  Abort(false);
}

size_t CPumpCore::ReadData(uint8_t* buf, size_t cap, bool* fileChanged) {
  size_t got = 0;
  *fileChanged = false;
  if (multi_) {
    if (!reader_.IsOpen()) return 0;
    if (reader_.SegmentsActive())
      reader_.ReadSegments(buf, cap, &got);
    else
      reader_.Read(buf, cap, &got);
    *fileChanged = reader_.FileChanged();
    return got;
  }
  if (fd_ < 0) return 0;
  while (got < cap) {
    ssize_t r = ::pread(fd_, buf + got, cap - got, static_cast<off_t>(bytesRead_));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // a failed read counts as the end of the data
    got += static_cast<size_t>(r);
    bytesRead_ += static_cast<uint64_t>(r);
  }
  return got;
}

size_t CPumpCore::ReadQueue(CStreamRing& ring, uint8_t* buf, size_t cap) {
  for (;;) {
    size_t len = 0;
    if (StreamRingPop(ring, buf, cap, &len)) {
      if (len) return len;
      continue;  // longer than the sample: skipped
    }
    if (!Sleep(5)) return 0;
  }
}

void CPumpCore::SleepLag() {
  if (kind_ == kKindTdmb || rate_ != 1000) return;
  Sleep(byteRate_ ? static_cast<uint32_t>(uint64_t{lag_} * 1000 / byteRate_) : 2000);
}

void CPumpCore::Pace(size_t bytes) {
  const int rate = rate_;
  if (rate == 1000 && realTime_) {
    const int64_t now = win::clock().now();
    const int64_t play = static_cast<int64_t>(bytes) * 1000 / byteRate_;  // ms
    if (lastBlockAt_ && (now - lastBlockAt_) / MILLISECONDS < play / 2) Sleep(static_cast<uint32_t>(play));
    lastBlockAt_ = win::clock().now();
    return;
  }
  Sleep(RatePacingMs(rate, byteRate_));
}

void CPumpCore::Rewind() {
  if (multi_)
    reader_.SegmentsActive() ? reader_.SeekSegments(0) : reader_.SeekToByte(0);
  else
    bytesRead_ = 0;
}

HRESULT CPumpCore::FillBlock(uint8_t* buf, size_t cap, Block* out) {
  // Sleeps (pacing, the lag, the queue) run without the lock, so that IPump calls answer
  // while the stream waits.
  std::unique_lock l(lock_);
  auto unlocked = [&](auto&& fn) {
    l.unlock();
    fn();
    l.lock();
  };
  *out = Block{};
  if (eosDelivered_) return S_FALSE;
  if (queueMode_ && ring_) {
    CStreamRing* ring = ring_;
    unlocked([&] { out->bytes = ReadQueue(*ring, buf, cap); });
    if (out->bytes == 0) return S_FALSE;  // stopping
  } else {
    bool fileChanged = false;
    if (wrapped_) discontinuityRequest_ = true;
    wrapped_ = false;
    size_t got = endNext_ ? 0 : ReadData(buf, cap, &fileChanged);
    endNext_ = false;
    positionTime_ = static_cast<REFERENCE_TIME>(DisplayPosition(false) / byteRate_) * UNITS;
    if (fileChanged) discontinuityRequest_ = true;
    unlocked([&] { Pace(got); });
    if (got < cap) {
      if (loop_) {
        unlocked([&] { SleepLag(); });
        Rewind();
        if (got == 0) {
          got = ReadData(buf, cap, &fileChanged);
          discontinuityRequest_ = true;
        } else {
          wrapped_ = true;  // the first sample from the start is the discontinuity
        }
      } else if (got > 0) {
        endNext_ = true;  // what was read still goes downstream; the end comes next
      } else {
        endReached_ = true;
        eosDelivered_ = true;
        const bool player = !fileToFile_;
        if (player) unlocked([&] { SleepLag(); });
        if (endEvent_) SetEvent(endEvent_);
        if (player) unlocked([&] { Sleep(20); });
        Rewind();
        return S_FALSE;
      }
    }
    out->bytes = got;
    if (got == 0) return S_FALSE;
  }
  const bool timed = kind_ != kKindTdmb && !queueMode_ && rate_ >= 0;
  if (timed) {
    // The playing time of the bytes actually read.
    const REFERENCE_TIME duration = static_cast<REFERENCE_TIME>(out->bytes) * UNITS / byteRate_;
    const auto s = static_cast<REFERENCE_TIME>(running_ / seekingRate_);
    const auto e = s + static_cast<REFERENCE_TIME>(duration / seekingRate_);
    if (e > limit_) {
      out->hasTimes = out->syncPoint = true;
      out->start = s;
      out->stop = e;
      running_ += duration;
      limit_ += duration;
    } else {
      running_ = limit_;
    }
  }
  if (discontinuityRequest_ || startOfPlay_) {
    if (kind_ == kKindTdmb) {
      const REFERENCE_TIME duration = static_cast<REFERENCE_TIME>(out->bytes) * UNITS / byteRate_;
      out->hasTimes = true;
      out->start = static_cast<REFERENCE_TIME>(positionTime_ / seekingRate_);
      out->stop = out->start + duration;
    }
    out->discontinuity = true;
    discontinuityRequest_ = false;
    startOfPlay_ = false;
  }
  return S_OK;
}

}  // namespace pump

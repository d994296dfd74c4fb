#include "psdump/psfilemgr.h"

#include <algorithm>

namespace psdump {

namespace {

bool StartCode(const uint8_t* p, uint8_t code) { return p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == code; }

// The last pack start (00 00 01 BA) that begins before `end`; npos when none.
size_t LastPackBefore(const uint8_t* data, size_t end) {
  for (size_t i = end; i >= 4; --i)
    if (StartCode(data + i - 4, 0xBA)) return i - 4;
  return std::string::npos;
}

}  // namespace

size_t FindSequenceCut(const uint8_t* data, size_t len) {
  size_t seq = std::string::npos;
  for (size_t i = 0; i + 4 <= len; ++i)
    if (StartCode(data + i, 0xB3)) {
      seq = i;
      break;
    }
  if (seq == std::string::npos) return seq;
  size_t pes = std::string::npos;
  for (size_t i = seq; i >= 4; --i) {
    const uint8_t* p = data + i - 4;
    if (p[0] == 0 && p[1] == 0 && p[2] == 1 && (p[3] & 0xF0) == 0xE0) {
      pes = i - 4;
      break;
    }
  }
  if (pes == std::string::npos) return pes;
  // The pack header, and a system header when there is one, stand before the PES.
  return LastPackBefore(data, pes);
}

HRESULT CPsFileManager::WriteCut(const uint8_t* data, size_t len, size_t cut) {
  HRESULT hr = files_.Write(data, cut);
  if (SUCCEEDED(hr)) hr = files_.NextPart();
  if (SUCCEEDED(hr)) hr = files_.Write(data + cut, len - cut);
  return hr;
}

recfiles::WriteResult CPsFileManager::Write(const uint8_t* data, size_t len) {
  recfiles::WriteResult r;
  if (files_.LowSpaceGate()) {
    r.lowSpace = true;
    r.hr = S_FALSE;
    return r;
  }
  if (!files_.Writing()) {
    r.hr = S_FALSE;
    return r;
  }
  uint64_t size = files_.CurrentSize();
  uint64_t max = files_.MaxFileSize();
  uint64_t hardLimit = max > kHardSplitMargin ? max - kHardSplitMargin : max;
  size_t cut = std::string::npos;
  if (size + len > files_.SplitLimit()) cut = FindSequenceCut(data, len);
  if (cut == std::string::npos && size > 0 && size + len > hardLimit) {
    // No sequence header in time: a part of a file system's full size cannot grow, so the
    // part ends at the last pack that still fits (or before this buffer).
    size_t room = hardLimit > size ? static_cast<size_t>(std::min<uint64_t>(hardLimit - size, len)) : 0;
    cut = LastPackBefore(data, room);
    if (cut == std::string::npos) cut = 0;
  }
  if (cut == 0 && size == 0) cut = std::string::npos;  // nothing to end yet
  r.hr = cut == std::string::npos ? files_.Write(data, len) : WriteCut(data, len, cut);
  if (FAILED(r.hr)) return r;
  r.lowSpace = files_.AccountForSpace(len);
  return r;
}

}  // namespace psdump

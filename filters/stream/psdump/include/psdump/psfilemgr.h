// Recording files of the PS recorder: the program stream it is given goes to numbered ".mpg"
// part files with an ".mpgl" list of the parts. A part ends only at the pack of a video PES
// that starts with a sequence header, so that every part starts decodable; near the
// file-system maximum, when no such pack comes, the part ends at any pack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tsdump/recfiles.h"

namespace psdump {

// A part is cut at any pack once a write would take it within this much of the file-system
// maximum.
constexpr uint64_t kHardSplitMargin = 1'048'576;

// Where a buffer may be cut for a new part: the pack that holds the last video PES start
// before the buffer's first sequence header. npos when there is none.
size_t FindSequenceCut(const uint8_t* data, size_t len);

class CPsFileManager {
 public:
  CPsFileManager() : files_("mpgl") {}

  void SetPath(const std::string& path) { files_.SetPath(path); }
  HRESULT Open() { return files_.Open(); }
  void Close() { files_.Close(); }

  // Writes one buffer, cutting it for a new part when it would take the current part past
  // the split limit. While space is low nothing is written (lowSpace set, hr S_FALSE).
  recfiles::WriteResult Write(const uint8_t* data, size_t len);

  recfiles::CRecordingFiles& Files() { return files_; }
  const recfiles::CRecordingFiles& Files() const { return files_; }

 private:
  HRESULT WriteCut(const uint8_t* data, size_t len, size_t cut);

  recfiles::CRecordingFiles files_;
};

}  // namespace psdump

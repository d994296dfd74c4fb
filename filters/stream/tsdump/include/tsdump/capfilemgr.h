// Recording files of the TS recorder: the bytes it is given go to numbered ".tp" part files,
// a new part starting once a write takes the current one past the split limit (the volume's
// file-system maximum less 10 MiB, or the chosen split size), with the ".tpl" list of the
// parts written at close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tsdump/recfiles.h"

namespace tsdump {

using recfiles::WriteResult;

class CCapFileMgr {
 public:
  CCapFileMgr() : files_("tpl") {}

  void SetPath(const std::string& path) { files_.SetPath(path); }
  HRESULT Open() { return files_.Open(); }
  void Close() { files_.Close(); }
  // Sync alignment: a fresh file starts at the first sync byte of its first buffer.
  void SetSyncAlignment(bool on) { syncAlign_ = on; }
  bool SyncAlignment() const { return syncAlign_; }

  // Writes one buffer to the current part and starts the next part when the current one
  // has passed the split limit. While space is low nothing is written (lowSpace set, hr S_FALSE).
  WriteResult Write(const uint8_t* data, size_t len);

  recfiles::CRecordingFiles& Files() { return files_; }
  const recfiles::CRecordingFiles& Files() const { return files_; }

 private:
  recfiles::CRecordingFiles files_;
  bool syncAlign_ = false;
};

}  // namespace tsdump

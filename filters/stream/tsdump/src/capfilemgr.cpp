#include "tsdump/capfilemgr.h"

#include "tsutil/tsutil.h"

namespace tsdump {

WriteResult CCapFileMgr::Write(const uint8_t* data, size_t len) {
  WriteResult r;
  if (files_.LowSpaceGate()) {
    r.lowSpace = true;
    r.hr = S_FALSE;
    return r;
  }
  if (!files_.Writing()) {
    r.hr = S_FALSE;
    return r;
  }
  // Only the recording's first bytes are aligned: a later part goes on where the last ended,
  // so that the parts joined are the recording.
  if (syncAlign_ && files_.FileCount() == 1 && files_.CurrentSize() == 0) {
    size_t first = tsutil::NextSync(data, len, 0);
    if (first < len) {
      data += first;
      len -= first;
    }
  }
  r.hr = files_.Write(data, len);
  if (FAILED(r.hr)) return r;
  // The check follows each whole write, so a part ends a little above the limit.
  if (files_.CurrentSize() > files_.SplitLimit()) {
    r.hr = files_.NextPart();
    if (FAILED(r.hr)) return r;
  }
  r.lowSpace = files_.AccountForSpace(len);
  return r;
}

}  // namespace tsdump

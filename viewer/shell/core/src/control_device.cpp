#include "shell/control_device.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace vantra::shell {

namespace {
// A zero-terminated 256-byte name area; false when the name does not fit.
bool NameArea(const std::string& name, char* out) {
  if (name.size() > TPvr::kMaxFileName || name.find('\0') != std::string::npos) return false;
  std::memset(out, 0, 256);
  std::memcpy(out, name.data(), name.size());
  return true;
}
}  // namespace

bool TPvrControlDevice::IsLivePlaying() {
  const TMotion m = pvr_.Motion();
  return pvr_.IsLive() && (m == motionPlaying || m == motionPlayingAndRecording);
}

void TPvrControlDevice::SetStreamPosition(int32_t s) {
  int64_t area[2] = {int64_t{s} * 1000, 0};
  pvr_.SetInfo(prop::StreamPosition, area);
  if (pvr_.Rate() != 1000) pvr_.SetRate(1000);
  pvr_.RefreshMotion();
}

int32_t TPvrControlDevice::AbsStreamPosition() {
  const int32_t v = pvr_.GetValue<int32_t>(prop::AbsStreamPosition, 0);
  const bool liveOnly = IsLivePlaying() && !pvr_.IsRecording();
  return liveOnly ? v : std::min(v, pvr_.StreamLength());
}

void TPvrControlDevice::SetAbsStreamPosition(int32_t s) {
  const int32_t len = pvr_.StreamLength();
  int32_t area[3] = {s, std::min(s, len), len};
  pvr_.SetInfo(prop::AbsStreamPosition, area);
  pvr_.RefreshMotion();
}

void TPvrControlDevice::SetPausedStreamPosition(int32_t s) {
  int64_t area[2] = {int64_t{s} * 1000, 0};
  pvr_.SetInfo(prop::StreamPosition, area);
  if (pvr_.Motion() != motionPause) pvr_.Pause();
}

void TPvrControlDevice::StopLiveRecord() {
  // Stopping the recording of a play-and-record run keeps the live picture: the engine ends
  // the recording on the running graph. Stopping the graph and playing again would flush the
  // video decoder, and live TV would show nothing until the next intra picture (seconds apart
  // on a long group of pictures), besides building the whole graph anew. A recording-only
  // run is stopped.
  pvr_.StopRecord();
}

// Through the binding's own calls, which keep the played name, report a failure and announce
// the file (event 267), so that the indicators show what the file holds.
bool TPvrControlDevice::PlayTypedFile(FileKind kind, const std::string& f) {
  const bool taken = kind == FileKind::Mpeg ? pvr_.PlayMpegFile(f)
                     : kind == FileKind::Avi ? pvr_.PlayAviFile(f)
                                             : pvr_.PlayWmvFile(f);
  return taken && pvr_.LastResult() == 0;
}

bool TPvrControlDevice::PlaybackMultiFiles(const std::vector<std::string>& files) {
  const size_t n = std::min(files.size(), TPvr::kMaxFiles);
  return pvr_.PlaybackMultiFiles(std::vector<std::string>(files.begin(), files.begin() + static_cast<ptrdiff_t>(n))) &&
         pvr_.LastResult() == 0;
}

bool TPvrControlDevice::StillCapture(const std::string& f) {
  std::array<char, 260> area{};
  const int32_t format = stillBmp;
  std::memcpy(area.data(), &format, 4);
  if (!NameArea(f, area.data() + 4)) return false;
  pvr_.SetInfo(prop::StillCapture, area.data());
  return pvr_.LastResult() == 0;
}

}  // namespace vantra::shell

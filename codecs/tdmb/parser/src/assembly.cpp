// Access-unit assembly: transport packets of the active video PID and of the selected audio PID
// become whole H.264 pictures (byte-stream form, parameter sets in front of every IDR picture)
// and MPEG-4 audio frames (the stream's audio configuration in front), queued with their
// composition time stamps.
#include <cstring>

#include "tdmb/systems.h"
#include "win/debug.h"

namespace tdmb {

namespace {
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
// A unit must follow the last one queued by less than one second (90 kHz).
constexpr uint64_t kMaxStep = 90000;
}  // namespace

void CDmbParser::CheckContinuity(const TsHeader& h, int& last, DmbFrame& frame, bool live,
                                 std::atomic<uint32_t>& errors) {
  if (last >= 0 && h.continuity_counter != ((last + 1) & 0x0F)) {
    frame.assembling = 0;
    frame.data.clear();
    if (live) ++errors;
  }
  last = h.continuity_counter;
}

bool CDmbParser::AppendUnit(DmbFrame& frame, const uint8_t* data, size_t length) {
  if (frame.data.size() + length > kMaxUnitBytes) {
    // No decoder wants a unit this large: drop it and wait for the next start.
    ++counters_.oversizeUnits;
    frame.data.clear();
    frame.assembling = 0;
    return false;
  }
  frame.data.insert(frame.data.end(), data, data + length);
  return true;
}

// Time-stamp distance across the wrap of the SL time stamps.
uint64_t CDmbParser::TimeDiff(uint64_t later, uint64_t earlier, bool video) const {
  const SlConfig* sl = video ? VideoSlConfig() : AudioSlConfig();
  unsigned bits = sl ? sl->timeStampLength : 0;
  if (bits == 0 || bits >= 64) return later - earlier;
  return (later - earlier) & ((uint64_t{1} << bits) - 1);
}

// The SL payload of a picture holds NAL units with 4-byte length fields; the first was
// replaced by a start code when the unit began. The others get theirs here, in place, so that
// pictures of several slices reach the decoder whole.
void CDmbParser::NalLengthsToStartCodes(DmbFrame& frame) {
  size_t next = videoNalStart_ + videoFirstNal_;
  auto& d = frame.data;
  if (videoFirstNal_ == 0 || next > d.size()) return;
  while (next + 4 < d.size()) {
    uint32_t len = uint32_t{d[next]} << 24 | uint32_t{d[next + 1]} << 16 | uint32_t{d[next + 2]} << 8 | d[next + 3];
    if (len == 0 || len > d.size() - next - 4) return;
    std::memcpy(d.data() + next, kStartCode, 4);
    next += 4 + len;
  }
}

// Checks a finished unit's time against the last one queued and queues it. False when a live
// ring refused it (the caller has then restarted what the refusal asks for).
bool CDmbParser::QueueUnit(DmbFrame& frame, bool video, bool live) {
  uint64_t& lastTime = video ? lastVideoTime_ : lastAudioTime_;
  bool& haveLast = video ? haveLastVideo_ : haveLastAudio_;
  uint64_t step = haveLast ? TimeDiff(frame.timeStamp, lastTime, video) : 0;
  if (step == 0 || step >= kMaxStep) {
    if (!frame.key) {
      frame.data.clear();
      return true;
    }
    frame.discontinuity = 1;
    if (live) OutputDebugStringA("");
  }
  if (video) NalLengthsToStartCodes(frame);
  lastTime = frame.timeStamp;
  haveLast = true;
  frame.complete = 1;
  bool ok = true;
  if (live) {
    ok = video ? queues_.PushVideo(frame) : queues_.PushAudio(frame);
    if (!ok) {
      if (video) {
        PartialReset();
      } else {
        queues_.ResetAudio();
      }
    }
  } else if (video) {
    queues_.PushVideoFile(frame);
  } else {
    queues_.PushAudioFile(frame);
  }
  frame.data.clear();
  frame.complete = 0;
  return ok;
}

int CDmbParser::AddVideoPacket(const TsHeader& h, bool live) {
  if (videoPid_ == 0 || h.pid != videoPid_ || !haveVideoSl_) return 0;
  CheckContinuity(h, videoCc_, video_, live, videoCcErrors);
  if (!h.payload_unit_start_indicator) {
    if (!video_.assembling) return 0;
    AppendUnit(video_, h.payload(), h.payloadLength);
    return 1;
  }
  if (!video_.data.empty() && !QueueUnit(video_, true, live)) return 1;

  PesHeader pes;
  SlHeader sl;
  bool headers =
      ParsePesHeader(h.payload(), h.payloadLength, pes) && pes.packet_start_code_prefix == 1 && pes.stream_id == 0xFA;
  const uint8_t* slData = h.payload() + pes.payloadStart;
  headers = headers && ParseSlHeader(slData, pes.payloadLength, videoSl_, sl);
  if (!headers || sl.payloadLength < 5) {
    // Without its headers the picture cannot be placed: wait for the next IDR picture.
    video_.assembling = 0;
    video_.data.clear();
    return 0;
  }
  if (sl.compositionTimeStampFlag) video_.timeStamp = sl.compositionTimeStamp;
  const uint8_t* p = slData + sl.payloadStart;
  size_t n = sl.payloadLength;
  videoFirstNal_ = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  p += 4;
  n -= 4;
  video_.key = 0;
  video_.discontinuity = 0;
  video_.arrival = packetArrival_;
  video_.data.clear();
  if ((p[0] & 0x1F) == 5) {
    video_.data.assign(prefix_.begin(), prefix_.end());
    video_.key = 1;
    if (!video_.assembling) {
      video_.discontinuity = 1;
      video_.assembling = 1;
    }
  } else if (!video_.assembling) {
    return 0;
  }
  video_.data.insert(video_.data.end(), kStartCode, kStartCode + 4);
  videoNalStart_ = video_.data.size();
  AppendUnit(video_, p, n);
  return 1;
}

int CDmbParser::AddAudioPacket(const TsHeader& h, bool live) {
  uint16_t pid = AudioPid();
  const SlConfig* slc = AudioSlConfig();
  if (pid == 0 || h.pid != pid || !slc) return 0;
  CheckContinuity(h, audioCc_, audio_, live, audioCcErrors);
  if (!h.payload_unit_start_indicator) {
    if (audio_.assembling) {
      AppendUnit(audio_, h.payload(), h.payloadLength);
      return 1;
    }
    if (live) audio_.discontinuity = 1;
    return 0;
  }
  if (!audio_.data.empty()) QueueUnit(audio_, false, live);

  PesHeader pes;
  SlHeader sl;
  const uint8_t* slData = h.payload();
  bool headers = ParsePesHeader(h.payload(), h.payloadLength, pes) && pes.packet_start_code_prefix == 1;
  slData += pes.payloadStart;
  headers = headers && ParseSlHeader(slData, pes.payloadLength, *slc, sl);
  if (!headers) {
    audio_.assembling = 0;
    audio_.data.clear();
    return 0;
  }
  if (sl.compositionTimeStampFlag) audio_.timeStamp = sl.compositionTimeStamp;
  const DmbAudioConfig& cfg = audioConfig_[audioIndex_];
  const uint8_t* c = reinterpret_cast<const uint8_t*>(&cfg);
  audio_.data.assign(c, c + sizeof cfg);
  audio_.key = 1;
  audio_.assembling = 1;
  audio_.discontinuity = 0;
  audio_.arrival = packetArrival_;
  AppendUnit(audio_, slData + sl.payloadStart, sl.payloadLength);
  return 1;
}

}  // namespace tdmb

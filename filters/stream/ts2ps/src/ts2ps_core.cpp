#include "ts2ps/ts2ps_core.h"

#include <algorithm>

#include "tsutil/tsutil.h"

namespace ts2ps {

namespace {

constexpr int64_t kWrap27 = (int64_t{1} << 33) * 300;  // the 27 MHz clock's period

// `later - earlier` on the wrapping 27 MHz clock, as the nearest signed step.
int64_t WrapDiff(int64_t later, int64_t earlier) {
  int64_t d = (later - earlier) % kWrap27;
  if (d < 0) d += kWrap27;
  if (d >= kWrap27 / 2) d -= kWrap27;
  return d;
}

uint64_t ReadTimeStamp(const uint8_t* b) {
  return (uint64_t{static_cast<uint8_t>((b[0] >> 1) & 7)} << 30) | (uint64_t{b[1]} << 22) |
         (uint64_t{static_cast<uint8_t>(b[2] >> 1)} << 15) | (uint64_t{b[3]} << 7) | (b[4] >> 1);
}

void PutTimeStamp(std::vector<uint8_t>& out, int prefix, int64_t t27) {
  uint64_t t = static_cast<uint64_t>(std::max<int64_t>(t27, 0) / 300) & 0x1FFFFFFFFull;
  out.push_back(static_cast<uint8_t>((prefix << 4) | ((t >> 29) & 0x0E) | 1));
  out.push_back(static_cast<uint8_t>(t >> 22));
  out.push_back(static_cast<uint8_t>(((t >> 14) & 0xFE) | 1));
  out.push_back(static_cast<uint8_t>(t >> 7));
  out.push_back(static_cast<uint8_t>(((t << 1) & 0xFE) | 1));
}

bool StartsSequenceHeader(const std::vector<uint8_t>& b) {
  return b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] == 0xB3;
}

struct PesHeader {
  uint8_t streamId;
  int flags;  // PTS_DTS_flags: 0, 2 (PTS) or 3 (PTS and DTS)
  uint64_t pts, dts;
};

// The PES header at the first 00 00 01 of a payload; moves the payload past it. False when
// there is none or it does not fit in the packet.
bool ParsePesHeader(const uint8_t*& payload, size_t& len, PesHeader& h) {
  size_t k = 0;
  while (k + 3 <= len && !(payload[k] == 0 && payload[k + 1] == 0 && payload[k + 2] == 1)) ++k;
  if (k + 9 > len) return false;
  const uint8_t* p = payload + k;
  size_t headerLength = p[8];
  if (k + 9 + headerLength > len) return false;
  h.streamId = p[3];
  h.flags = p[7] >> 6;
  if (h.flags == 1) h.flags = 0;
  if (h.flags == 3 && headerLength < 10) h.flags = headerLength >= 5 ? 2 : 0;
  if (h.flags == 2 && headerLength < 5) h.flags = 0;
  h.pts = h.flags ? ReadTimeStamp(p + 9) : 0;
  h.dts = h.flags == 3 ? ReadTimeStamp(p + 14) : h.pts;
  payload = p + 9 + headerLength;
  len -= k + 9 + headerLength;
  return true;
}

// ISO/IEC 11172-3 bit rates, kbit/s, by layer (1 to 3) and bitrate_index.
constexpr uint16_t kMpegBitRates[3][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
};
constexpr uint32_t kMpegSampleRates[3] = {44100, 48000, 32000};
// ATSC A/52 bit rates, kbit/s, by frmsizecod / 2.
constexpr uint16_t kAc3BitRates[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160,
                                       192, 224, 256, 320, 384, 448, 512, 576, 640};

// Bytes of an MPEG audio frame (padding not counted) from its header, 0 when not usable.
size_t MpegFrameLength(const uint8_t* h) {
  int layerBits = (h[1] >> 1) & 3;
  int bitrateIndex = h[2] >> 4, rateIndex = (h[2] >> 2) & 3;
  if (layerBits == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) return 0;
  int layer = 4 - layerBits;
  uint32_t bitRate = kMpegBitRates[layer - 1][bitrateIndex] * 1000u;
  uint32_t rate = kMpegSampleRates[rateIndex];
  return layer == 1 ? 4 * (12 * bitRate / rate) : 144 * bitRate / rate;
}

// Bytes of an AC-3 sync frame from its header, 0 when not usable.
size_t Ac3FrameLength(const uint8_t* h) {
  int fscod = h[4] >> 6, frmsizecod = h[4] & 0x3F;
  if (fscod == 3 || frmsizecod > 37) return 0;
  uint32_t kbps = kAc3BitRates[frmsizecod >> 1];
  size_t words = fscod == 0 ? kbps * 2 : fscod == 2 ? kbps * 3 : kbps * 96000 / 44100 + (frmsizecod & 1);
  return words * 2;
}

constexpr double kFrameRates[16] = {0, 24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001, 60};

}  // namespace

CTs2PsCore::CTs2PsCore() { Reset(); }

void CTs2PsCore::SetPids(uint32_t pcrPid, uint32_t videoPid, uint32_t audioPid) {
  auto pid = [](uint32_t v) { return v < 0x1FFF ? static_cast<int>(v) : -1; };
  pcrPid_ = pid(pcrPid);
  videoPid_ = pid(videoPid);
  audioPid_ = pid(audioPid);
}

void CTs2PsCore::Reset() {
  aligner_.Clear();
  pcrSeen_ = false;
  lastPcrRaw_ = 0;
  pcrRebased_ = 0;
  lastScr_ = 0;
  systemHeaderDone_ = false;
  video_ = Es{};
  audio_ = Es{};
  video_.buf.reserve(kStreamBufferSize);
  audio_.buf.reserve(kStreamBufferSize);
  frameRate_ = 0;
  userDataDone_ = false;
  userDataSearch_ = 0;
  audioMpeg_ = true;
  audioPesSize_ = 0;
}

void CTs2PsCore::Convert(const uint8_t* data, size_t len, std::vector<uint8_t>& out) {
  aligner_.Feed(data, len, [&](const uint8_t* p) { Packet(p, out); });
}

void CTs2PsCore::Flush(std::vector<uint8_t>& out) {
  FlushVideo(out);
  FlushAudio(out);
}

int64_t CTs2PsCore::Rebase(uint64_t ts90k) const {
  return pcrRebased_ + WrapDiff(static_cast<int64_t>(ts90k) * 300, static_cast<int64_t>(lastPcrRaw_));
}

void CTs2PsCore::OnPcr(const uint8_t* p) {
  auto base = tsutil::PcrBase(p, pcrPid_);
  if (!base) return;
  int64_t raw = static_cast<int64_t>(*base * 300 + (((p[10] & 1) << 8) | p[11]));
  if (!pcrSeen_) {
    pcrSeen_ = true;
    pcrRebased_ = 0;
  } else {
    pcrRebased_ += WrapDiff(raw, static_cast<int64_t>(lastPcrRaw_));
  }
  lastPcrRaw_ = static_cast<uint64_t>(raw);
}

void CTs2PsCore::Packet(const uint8_t* p, std::vector<uint8_t>& out) {
  if (p[1] & 0x80) return;  // transport_error_indicator
  int pid = tsutil::Pid(p);
  if (pid == pcrPid_) OnPcr(p);
  if (!pcrSeen_ || (pid != videoPid_ && pid != audioPid_)) return;
  int afc = tsutil::AdaptationFieldControl(p);
  if (!(afc & 1)) return;
  size_t off = (afc & 2) ? 5u + p[4] : 4u;
  if (off >= tsutil::kPacketSize) return;
  bool start = tsutil::PayloadUnitStart(p);
  if (pid == videoPid_)
    VideoPayload(p + off, tsutil::kPacketSize - off, start, out);
  else
    AudioPayload(p + off, tsutil::kPacketSize - off, start, out);
  Interleave(out);
}

void CTs2PsCore::VideoPayload(const uint8_t* payload, size_t len, bool start, std::vector<uint8_t>& out) {
  Es& v = video_;
  if (start) {
    // The video buffer only ever holds one PES: it goes out before the next one begins.
    FlushVideo(out);
    PesHeader h;
    v.skipPes = !ParsePesHeader(payload, len, h) || (!v.started && !h.flags);
    if (v.skipPes) return;
    v.started = true;
    v.pendingFlags = h.flags;
    v.pts = Rebase(h.pts);
    v.dts = Rebase(h.dts);
    v.pictureInPes = false;
    v.tailLen = 0;
  } else if (!v.started || v.skipPes) {
    return;
  }
  if (!v.found) {
    FindVideoStart(payload, len);
    return;
  }
  Append(v, payload, len, true, out);
}

void CTs2PsCore::AudioPayload(const uint8_t* payload, size_t len, bool start, std::vector<uint8_t>& out) {
  Es& a = audio_;
  if (start) {
    // As for video, a PES's bytes go out before the next PES begins, so a PTS always goes
    // with the bytes it belongs to.
    FlushAudio(out);
    PesHeader h;
    bool ok = ParsePesHeader(payload, len, h);
    bool audioId = ok && ((h.streamId >= 0xC0 && h.streamId <= 0xDF) || h.streamId == 0xBD);
    a.skipPes = !audioId || (!a.started && !h.flags);
    if (a.skipPes) return;
    if (!a.started) {
      a.started = true;
      a.streamId = h.streamId;
      audioMpeg_ = h.streamId != 0xBD;
    }
    a.pendingFlags = h.flags ? 2 : 0;
    a.pts = Rebase(h.pts);
    a.tailLen = 0;
  } else if (!a.started || a.skipPes) {
    return;
  }
  if (!a.found) {
    FindAudioStart(payload, len);
    return;
  }
  Append(a, payload, len, false, out);
}

bool CTs2PsCore::FindVideoStart(const uint8_t* payload, size_t len) {
  Es& v = video_;
  std::vector<uint8_t> b(v.tail, v.tail + v.tailLen);
  b.insert(b.end(), payload, payload + len);
  for (size_t i = 0; i + 12 <= b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == 0) v.pictureInPes = true;
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == 0xB3) {
      frameRate_ = kFrameRates[b[i + 7] & 0x0F];
      v.found = true;
      // A PTS belongs to the first picture that starts in its PES: when one came before the
      // sequence header the PTS is not the next picture's. The header may begin in any of
      // the PES's packets (its PES header can fill the first).
      if (v.pictureInPes) v.pendingFlags = 0;
      v.buf.assign(b.begin() + static_cast<std::ptrdiff_t>(i), b.end());
      v.tailLen = 0;
      InsertUserData();
      return true;
    }
  }
  // A PES header may fill its whole packet, leaving nothing to search or keep.
  v.tailLen = std::min<size_t>(b.size(), 15);
  std::copy(b.end() - static_cast<std::ptrdiff_t>(v.tailLen), b.end(), v.tail);
  return false;
}

bool CTs2PsCore::FindAudioStart(const uint8_t* payload, size_t len) {
  Es& a = audio_;
  std::vector<uint8_t> b(a.tail, a.tail + a.tailLen);
  b.insert(b.end(), payload, payload + len);
  for (size_t i = 0; i + 5 <= b.size(); ++i) {
    size_t size = 0;
    if (audioMpeg_ && b[i] == 0xFF && (b[i + 1] & 0xF8) == 0xF8)
      size = 2 * MpegFrameLength(&b[i]);
    else if (!audioMpeg_ && b[i] == 0x0B && b[i + 1] == 0x77)
      size = Ac3FrameLength(&b[i]);
    if (!size) continue;
    audioPesSize_ = size;
    a.found = true;
    a.buf.assign(b.begin() + static_cast<std::ptrdiff_t>(i), b.end());
    a.tailLen = 0;
    return true;
  }
  a.tailLen = std::min<size_t>(b.size(), 4);
  std::copy(b.end() - static_cast<std::ptrdiff_t>(a.tailLen), b.end(), a.tail);
  return false;
}

void CTs2PsCore::Append(Es& es, const uint8_t* data, size_t len, bool video, std::vector<uint8_t>& out) {
  // A full buffer goes out as packs rather than losing what comes next.
  if (es.buf.size() + len > kStreamBufferSize) {
    if (video)
      FlushVideo(out);
    else
      FlushAudio(out);
  }
  es.buf.insert(es.buf.end(), data, data + len);
  if (video && !userDataDone_) InsertUserData();
}

void CTs2PsCore::InsertUserData() {
  std::vector<uint8_t>& b = video_.buf;
  for (size_t i = userDataSearch_; i + 10 <= b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == 0xB5 && (b[i + 4] >> 4) == 1) {
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(i + 10), std::begin(kUserData), std::end(kUserData));
      userDataDone_ = true;
      return;
    }
  }
  userDataSearch_ = b.size() >= 9 ? b.size() - 9 : 0;
}

void CTs2PsCore::Interleave(std::vector<uint8_t>& out) {
  bool videoReady = video_.buf.size() >= kVideoPackPayload;
  bool pal = frameRate_ == 25 || frameRate_ == 50;
  if ((videoReady || pal) && audio_.found && audio_.buf.size() >= audioPesSize_)
    WritePack(audio_, audio_.streamId, audioPesSize_, false, out);
  if (video_.buf.size() >= kVideoPackPayload) WritePack(video_, 0xE0, kVideoPackPayload, true, out);
}

void CTs2PsCore::FlushVideo(std::vector<uint8_t>& out) {
  while (!video_.buf.empty())
    WritePack(video_, 0xE0, std::min(video_.buf.size(), kVideoPackPayload), true, out);
}

void CTs2PsCore::FlushAudio(std::vector<uint8_t>& out) {
  while (!audio_.buf.empty())
    WritePack(audio_, audio_.streamId, std::min(audio_.buf.size(), audioPesSize_), false, out);
}

void CTs2PsCore::WritePack(Es& es, uint8_t streamId, size_t n, bool video, std::vector<uint8_t>& out) {
  // Pack header: the SCR follows the PCR (never backwards), then the mux rate.
  int64_t scr = std::max({lastScr_, pcrRebased_, int64_t{0}});
  lastScr_ = scr;
  uint64_t base = static_cast<uint64_t>(scr / 300) & 0x1FFFFFFFFull;
  uint32_t ext = static_cast<uint32_t>(scr % 300);
  const uint8_t pack[14] = {
      0x00, 0x00, 0x01, 0xBA,
      static_cast<uint8_t>(0x44 | ((base >> 27) & 0x38) | ((base >> 28) & 0x03)),
      static_cast<uint8_t>(base >> 20),
      static_cast<uint8_t>(((base >> 12) & 0xF8) | 0x04 | ((base >> 13) & 0x03)),
      static_cast<uint8_t>(base >> 5),
      static_cast<uint8_t>(((base << 3) & 0xF8) | 0x04 | ((ext >> 7) & 0x03)),
      static_cast<uint8_t>(((ext << 1) & 0xFE) | 1),
      static_cast<uint8_t>(kProgramMuxRate >> 14),
      static_cast<uint8_t>(kProgramMuxRate >> 6),
      static_cast<uint8_t>(((kProgramMuxRate << 2) & 0xFC) | 0x03),
      0xF8,
  };
  out.insert(out.end(), pack, pack + 14);
  // System header at the start and before every sequence header, so that every part a
  // recorder cuts there starts with one. Wildcard stream ids (all audio, all video) keep it
  // the same throughout.
  if (!systemHeaderDone_ || (video && es.pendingFlags && StartsSequenceHeader(es.buf))) {
    systemHeaderDone_ = true;
    const uint8_t sys[18] = {
        0x00, 0x00, 0x01, 0xBB, 0x00, 12,
        static_cast<uint8_t>(0x80 | (kProgramMuxRate >> 15)),
        static_cast<uint8_t>(kProgramMuxRate >> 7),
        static_cast<uint8_t>(((kProgramMuxRate << 1) & 0xFE) | 1),
        0x04,  // audio_bound 1, not fixed, not constrained
        0xE1,  // audio and video locked, video_bound 1
        0x7F,
        0xB8, 0xC0, 0x20,  // all audio: buffer 32 x 128 bytes
        0xB9, 0xE0 | (1200 >> 8), 1200 & 0xFF,  // all video: buffer 1200 x 1024 bytes
    };
    out.insert(out.end(), sys, sys + 18);
  }
  int flags = video ? es.pendingFlags : (es.pendingFlags & 2);
  size_t headerData = flags == 3 ? 10 : flags == 2 ? 5 : 0;
  size_t pesLength = 3 + headerData + n;
  out.insert(out.end(), {0x00, 0x00, 0x01, streamId, static_cast<uint8_t>(pesLength >> 8),
                         static_cast<uint8_t>(pesLength), 0x80, static_cast<uint8_t>(flags << 6),
                         static_cast<uint8_t>(headerData)});
  if (flags == 3) {
    PutTimeStamp(out, 3, es.pts);
    PutTimeStamp(out, 1, es.dts);
  } else if (flags == 2) {
    PutTimeStamp(out, 2, es.pts);
  }
  out.insert(out.end(), es.buf.begin(), es.buf.begin() + static_cast<std::ptrdiff_t>(n));
  es.buf.erase(es.buf.begin(), es.buf.begin() + static_cast<std::ptrdiff_t>(n));
  es.pendingFlags = 0;
  if (video) userDataDone_ = true;  // only the first sequence extension gets it
}

}  // namespace ts2ps

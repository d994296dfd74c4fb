// Remultiplexing of one programme of an MPEG-2 transport stream (its PCR, one video and one
// audio PID) into an MPEG-2 program stream: packs of one PES each, a system header at the
// start and before every sequence header, video from its first sequence header, audio from
// its first frame, time stamps rebased so that the programme's first PCR is time 0, and every
// pack's system clock reference taken from the PCR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tsdump/packetaligner.h"

namespace ts2ps {

constexpr size_t kStreamBufferSize = 1'048'576;  // per elementary stream
constexpr size_t kVideoPackPayload = 8192;
constexpr uint32_t kProgramMuxRate = 12866;      // units of 50 bytes per second
constexpr uint8_t kUserData[9] = {0x00, 0x00, 0x01, 0xB2, 'V', 'E', 'L', 'M', 'O'};

class CTs2PsCore {
 public:
  CTs2PsCore();
  void SetPids(uint32_t pcrPid, uint32_t videoPid, uint32_t audioPid);
  // Forgets everything of the stream so far (start of streaming).
  void Reset();
  // Converts transport-stream bytes (any cut); appends the packs made to `out`.
  void Convert(const uint8_t* data, size_t len, std::vector<uint8_t>& out);
  // End of the stream: what the buffers still hold goes out as packs.
  void Flush(std::vector<uint8_t>& out);

  // Frames per second of the video (0 until its sequence header), for the interleaving rule.
  double FrameRate() const { return frameRate_; }

 private:
  struct Es {
    bool started = false;  // a PES with a PTS was seen
    bool found = false;    // sequence header / first audio frame found
    bool skipPes = false;  // the current PES is not taken (bad header, other stream)
    bool pictureInPes = false;  // a picture starts in the current PES before the sequence header
    uint8_t streamId = 0;
    int pendingFlags = 0;  // PTS_DTS_flags still to be written
    int64_t pts = 0, dts = 0;  // 27 MHz, rebased
    std::vector<uint8_t> buf;
    uint8_t tail[16];
    size_t tailLen = 0;
  };

  void Packet(const uint8_t* p, std::vector<uint8_t>& out);
  void OnPcr(const uint8_t* p);
  bool ReadPesHeader(Es& es, const uint8_t*& payload, size_t& len);
  void VideoPayload(const uint8_t* payload, size_t len, bool start, std::vector<uint8_t>& out);
  void AudioPayload(const uint8_t* payload, size_t len, bool start, std::vector<uint8_t>& out);
  // Searches tail + payload for the stream's first unit; true when found (the bytes from it on
  // are then in the buffer).
  bool FindVideoStart(const uint8_t* payload, size_t len);
  bool FindAudioStart(const uint8_t* payload, size_t len);
  void Append(Es& es, const uint8_t* data, size_t len, bool video, std::vector<uint8_t>& out);
  void InsertUserData();
  void Interleave(std::vector<uint8_t>& out);
  void FlushVideo(std::vector<uint8_t>& out);
  void FlushAudio(std::vector<uint8_t>& out);
  void WritePack(Es& es, uint8_t streamId, size_t payloadLen, bool video, std::vector<uint8_t>& out);
  int64_t Rebase(uint64_t ts90k) const;

  int pcrPid_ = -1, videoPid_ = -1, audioPid_ = -1;
  tsdump::PacketAligner aligner_;
  bool pcrSeen_ = false;
  uint64_t lastPcrRaw_ = 0;   // 27 MHz, as sent (33-bit base)
  int64_t pcrRebased_ = 0;    // latest PCR minus the first, across wraps
  int64_t lastScr_ = 0;
  bool systemHeaderDone_ = false;
  Es video_, audio_;
  double frameRate_ = 0;
  bool userDataDone_ = false;
  size_t userDataSearch_ = 0;
  bool audioMpeg_ = true;
  size_t audioPesSize_ = 0;
};

}  // namespace ts2ps

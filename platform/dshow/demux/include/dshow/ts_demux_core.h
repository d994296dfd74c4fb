// The transport-stream side of the MPEG-2 demultiplexer without the filter around it: packet
// intake with resynchronisation, the routing of PIDs to outputs, continuity checks, and the
// three ways an output receives a PID (whole packets, PES payload, complete sections).
// The filter feeds it input samples; the fuzz target and the tests feed it bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "win/types.h"

namespace dshow::demux {

// What an output receives of a PID (the values of MEDIA_SAMPLE_CONTENT).
enum Content : int {
  kTransportPacket = 0,   // whole 188-byte packets, one PID per sample
  kElementaryStream = 1,  // PES payload; samples start at PES starts
  kPsi = 2,               // one complete section per sample
};

constexpr size_t kPacket = 188;
constexpr size_t kMaxSection = 4096;  // longest private section, header included

// Finds 188-byte packets in a byte stream cut anywhere: a packet is taken when it starts with
// the sync byte and the next packet starts a packet later. When it does not, the packet was
// either cut short (a confirmed packet starts inside it: it is dropped) or garbage follows it
// (it is taken, and the stream is looked for again). A packet is held back until the bytes
// that decide this are there, so the result does not depend on how the input is cut; Drain
// gives out what is held at the end of the stream.
class PacketIntake {
 public:
  template <class F>
  void Feed(const uint8_t* d, size_t n, F&& onPacket);
  template <class F>
  void Drain(F&& onPacket) {
    Process(stage_.data(), stage_.size(), true, onPacket);
    stage_.clear();
  }
  void Reset() {
    stage_.clear();
    locked_ = false;
  }
  uint64_t SkippedBytes() const { return skipped_; }
  uint64_t DroppedPackets() const { return dropped_; }

 private:
  // Takes the packets of d[0, n) that can be decided; returns how many bytes are done with.
  template <class F>
  size_t Process(const uint8_t* d, size_t n, bool final, F& onPacket);

  std::vector<uint8_t> stage_;  // bytes held back (at most a few packets)
  bool locked_ = false;
  uint64_t skipped_ = 0;
  uint64_t dropped_ = 0;
};

// One routed PID of an output.
struct Route {
  int output = 0;
  uint16_t pid = 0;
  int content = kTransportPacket;
  friend bool operator==(const Route&, const Route&) = default;
};

struct SampleInfo {
  uint16_t pid = 0;
  bool sync = false;           // a PES start with a PTS
  bool discontinuity = false;  // first after start, flush, remap or a continuity error
  bool hasTime = false;
  REFERENCE_TIME time = 0;     // stream time from the PTS (100 ns)
};

// Receives what the core makes; `data` is valid only during the call.
class Sink {
 public:
  virtual ~Sink() = default;
  // Called before each packet: the place to apply routing changes made meanwhile.
  virtual void BeforePacket() {}
  virtual void Deliver(int output, int content, std::span<const uint8_t> data, const SampleInfo& info) = 0;
};

struct CoreStats {
  uint64_t packets = 0;
  uint64_t continuityErrors = 0;
  uint64_t badCrc = 0;
  uint64_t oversizeSections = 0;
  uint64_t badPes = 0;
  uint64_t errorPackets = 0;  // transport_error_indicator set
};

class DemuxCore {
 public:
  explicit DemuxCore(Sink* sink) : sink_(sink) {}

  // Replaces the routing. Routes that stay keep their state; new ones start afresh and mark
  // their first sample as a discontinuity.
  void SetRoutes(const std::vector<Route>& routes);
  // Largest sample an output takes (elementary streams are cut there; packets batch up to it).
  void SetMaxSample(int output, size_t bytes);

  // Takes input bytes (any cut) and delivers what completes; batched packets go out at the end.
  void Feed(const uint8_t* data, size_t size);
  // Processes one aligned packet (delivery of batched packets waits for Flush).
  void Packet(const uint8_t* p);
  // Delivers batched transport packets.
  void Flush();
  // End of input: delivers batched packets and the last, open PES of each stream.
  void EndOfStream();
  // Start, stop or flush: drops partial PES and sections, forgets the clock base, and marks
  // every stream's next sample as a discontinuity.
  void Reset();

  const CoreStats& Stats() const { return stats_; }
  const PacketIntake& Intake() const { return intake_; }

  // Stream time of a 33-bit PTS, unwrapped against the last time stamp seen, relative to
  // the first PCR (or PTS) since Reset, plus the time origin; exposed for tests.
  REFERENCE_TIME MapPts(uint64_t pts33);
  // The stream time the first PCR after the next Reset stands for: a running graph that is
  // flushed in mid-stream (a time-shift seek) goes on from where its clock is, rather than
  // from 0, so its pictures keep the stream's own pace.
  void SetTimeOrigin(REFERENCE_TIME t) { origin_ = t; }

 private:
  struct Stream {
    Route route;
    int lastCc = -1;
    bool discontinuity = true;
    // Elementary stream.
    bool pesActive = false;
    bool pesHeaderDone = false;
    bool pesSync = false;
    bool pesHasTime = false;
    REFERENCE_TIME pesTime = 0;
    size_t pesRemaining = 0;  // payload bytes still due (bounded PES), 0: unbounded
    bool pesBounded = false;
    std::vector<uint8_t> buf;  // PES header while incomplete, then payload
    // Sections.
    std::vector<uint8_t> sec;
    bool secActive = false;
    size_t lastUsed = 0;  // bytes the last AppendSection took
  };
  struct Batch {
    std::vector<uint8_t> bytes;
    uint16_t pid = 0;
    bool discontinuity = false;
  };

  // 0: in order, 1: duplicate (ignore), 2: lost packets.
  int Continuity(Stream& s, const uint8_t* p, bool hasPayload, bool discontinuityIndicator);
  void OnTransportPacket(Stream& s, const uint8_t* p);
  void OnPes(Stream& s, const uint8_t* payload, size_t len, bool start);
  bool ParsePesHeader(Stream& s);
  void DeliverPes(Stream& s, bool last);
  void DropPes(Stream& s);
  void OnSections(Stream& s, const uint8_t* payload, size_t len, bool start);
  void AppendSection(Stream& s, const uint8_t* d, size_t n);
  void EmitSection(Stream& s);
  size_t MaxSample(int output) const;
  void NotePcr(uint64_t pcr33);
  uint64_t Unwrap(uint64_t ts33);

  Sink* sink_;
  PacketIntake intake_;
  std::vector<Stream> streams_;
  std::vector<std::vector<uint16_t>> byPid_ = std::vector<std::vector<uint16_t>>(8192);
  std::vector<Batch> batches_;  // by output
  std::vector<size_t> maxSample_;
  bool haveLast_ = false;
  uint64_t last_ = 0;  // last time stamp seen, unwrapped (90 kHz)
  std::optional<uint64_t> base_;
  REFERENCE_TIME origin_ = 0;
  CoreStats stats_;
};

template <class F>
void PacketIntake::Feed(const uint8_t* d, size_t n, F&& onPacket) {
  size_t off = 0;
  if (!stage_.empty()) {
    // Join the held bytes with enough new ones to decide them, then go on in place.
    size_t held = stage_.size();
    size_t take = std::min(n, 3 * kPacket);
    stage_.insert(stage_.end(), d, d + take);
    size_t done = Process(stage_.data(), stage_.size(), false, onPacket);
    if (take == n || done < held) {
      stage_.erase(stage_.begin(), stage_.begin() + std::ptrdiff_t(done));
      if (take < n) stage_.insert(stage_.end(), d + take, d + n);
      return;
    }
    off = done - held;
  }
  size_t done = Process(d + off, n - off, false, onPacket);
  stage_.assign(d + off + done, d + n);
}

template <class F>
size_t PacketIntake::Process(const uint8_t* d, size_t n, bool final, F& onPacket) {
  size_t i = 0;
  while (i < n) {
    if (!locked_) {
      size_t start = i;
      for (; i < n; ++i) {
        if (d[i] != 0x47) continue;
        if (i + kPacket < n) {
          if (d[i + kPacket] == 0x47) break;
        } else if (!final || i + kPacket == n) {
          break;  // undecided until more bytes come (or the last packet of the stream)
        }
      }
      skipped_ += i - start;
      if (i >= n) return n;
      if (i + kPacket > n || (i + kPacket == n && !final)) return i;
      locked_ = true;
    }
    if (d[i] != 0x47) {
      locked_ = false;
      continue;
    }
    if (i + kPacket > n) {
      if (!final) return i;
      skipped_ += n - i;
      return n;
    }
    if (i + kPacket == n) {
      if (!final) return i;
      onPacket(d + i);
      return n;
    }
    if (d[i + kPacket] != 0x47) {
      size_t j = i + 1;
      bool wait = false;
      for (; j < i + kPacket; ++j) {
        if (d[j] != 0x47) continue;
        if (j + kPacket < n) {
          if (d[j + kPacket] == 0x47) break;
        } else if (!final) {
          wait = true;
          break;
        }
      }
      if (wait) return i;
      if (j < i + kPacket) {
        ++dropped_;  // the next packet starts inside this one: this one was cut short
        skipped_ += j - i;
        i = j;
        continue;
      }
      onPacket(d + i);  // whole, with garbage after it
      i += kPacket;
      locked_ = false;
      continue;
    }
    onPacket(d + i);
    i += kPacket;
  }
  return n;
}

}  // namespace dshow::demux

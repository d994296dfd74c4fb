// The time line of a T-DMB sub-channel that an ensemble carrier plays in a loop. The carrier's
// frames repeat, and so would the transport stream the demodulator recovers from them: its
// PCRs, PES time stamps, the sync-layer (SL) packets' clock references and time stamps and
// the continuity counters would jump back at every pass. The chip moves them on instead, as
// a transmitter that kept sending would: each pass adds the loop's length (its frames times
// 24 ms, longer where a stream's last unit would otherwise overlap the next pass's first) to
// every time, and each PID's counters go on from where the pass before left them.
//
// The SL header layouts come from the stream itself, read as a receiver reads them: the PAT
// names the programme map, whose initial object descriptor gives the object descriptor
// stream's SLConfig, and the object descriptor sections give the media streams' SLConfigs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "vantra/mp4_descriptors.h"

namespace hw {

// An SLConfigDescriptor: the header layout of one SL-packetised stream.
using SlLayout = vantra::mp4::SlConfig;

class DmbLoopStamps {
 public:
  // Learns the stream from the packets a receiver gets in one pass, given in order: its
  // description (from the first few MiB) and how far each PID's counter moves in a pass.
  class Learner {
   public:
    // `frames`: the loop's length in ETI frames.
    explicit Learner(uint64_t frames) : frames_(frames) {}
    // Whole 188-byte packets, `n` bytes (a partial packet at the end is left out).
    void Add(const uint8_t* ts, size_t n);
    std::shared_ptr<const DmbLoopStamps> Finish() const;

   private:
    uint64_t frames_;
    std::vector<uint8_t> head_;              // the first packets: the description, first times
    std::vector<uint8_t> tail_;              // the last packets after those (last times)
    std::map<int, std::pair<int, int>> cc_;  // PID -> first and last counter of the pass
  };

  // Moves the whole packets in `ts` (`n` bytes), all decoded during pass `pass` (0: as they
  // are), on by `pass` loops: times wrapped at their field's width, counters in 4 bits.
  // Bytes that are not whole packets and fields that do not fit their packet are left as
  // they are.
  void Apply(uint8_t* ts, size_t n, uint64_t pass) const;

  // The loop's length in 90 kHz ticks: its frames' 24 ms each, or as long as it takes for
  // every stream's decode times to go on rising across the seam by their last step when the
  // stream runs longer than its frames.
  uint64_t loop90() const { return loop90_; }
  // What was learned: false when the stream's SL-packetised streams could not be described
  // (the stream is then passed unchanged).
  bool usable() const { return usable_; }

 private:
  void Describe(const uint8_t* buf, size_t packets);
  // The decode times (DTS, else the presentation or composition time) a packet carries, each
  // with its clock: `key` tells a PID's PES and SL times apart. (PCRs come at no fixed step;
  // a loop as long as its frames holds them rising.)
  struct Time {
    int key = 0;
    uint64_t value = 0;
    unsigned width = 0;
    uint32_t resolution = 0;
  };
  void Times(const uint8_t* p, std::vector<Time>& out) const;
  void MoveSlHeader(uint8_t* p, size_t at, size_t end, const SlLayout& l, uint64_t pass) const;
  void MoveOdSection(uint8_t* p, const SlLayout& l, uint64_t pass) const;

  uint64_t loop90_ = 0;
  bool usable_ = false;
  std::map<int, uint8_t> cc_step_;  // PID -> counter advance per pass
  std::map<int, SlLayout> sl_;      // media PIDs: SL packets in PES packets
  std::map<int, SlLayout> od_;      // object descriptor PIDs: SL packets in sections
};

}  // namespace hw

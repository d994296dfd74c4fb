// The broadcast source: what is on air for every simulated tuner, read from a scenario file,
// and the transport streams the carriers send, played from real captures.
//
// Scenario format (text, '#' starts a comment, one "[carrier]" block per carrier):
//   [carrier]
//   frequency = 177.5 MHz            # Hz, kHz, MHz or GHz
//   kind = dvb-t                     # 8vsb, qam64, qam256, dvb-t, dvb-s, t-dmb
//   bandwidth = 7 MHz                # dvb-t: 6, 7 or 8 MHz
//   transmission-mode = 8k           # dvb-t: 2k, 8k, 4k (default 8k)
//   guard-interval = 1/16            # dvb-t: 1/32, 1/16, 1/8, 1/4 (default 1/16)
//   constellation = 64-qam           # dvb-t: qpsk, 16-qam, 64-qam (default 64-qam)
//   code-rate = 3/4                  # dvb-t: 1/2, 2/3, 3/4, 5/6, 7/8 (default 3/4)
//   symbol-rate = 27500              # dvb-s: ksymbol/s
//   fec = 3/4                        # dvb-s: 1/2 2/3 3/4 5/6 7/8 auto
//   polarisation = vertical          # dvb-s: vertical, horizontal
//   lnb-band = low                   # dvb-s: low, high
//   diseqc-port = 1                  # dvb-s: 1..4
//   snr = 30 dB                      # default 30 dB
//   strength = 100                   # percent, default 100
//   capture-range = 300 kHz          # lock range of the demodulator; default the chip's own
//   capture = dvb-h264-mp2.ts        # in the broadcast folder
//   rate = 1000000                   # bit/s, for a capture without PCR
//   pcr-start = 8589034592           # 90 kHz ticks the first PCR is moved to
//   redate = yes                     # TDT, TOT and EIT moved to the run's start
//   graft = dvb-eit-present-following.ts   # EIT p/f of one service of a second capture
//   graft-service = 8801
//   graft-rate = 500000              # bit/s the second capture is read at
//   kind = analog                    # an analog programme; frequency is its vision carrier
//   tv-standard = ntsc-m             # analog: ntsc-m, ntsc-j, pal-bg, pal-dk, pal-i, pal-m, pal-n,
//                                    # secam-l, secam-dk
//   sound = stereo                   # analog: mono, stereo, dual, stereo-sap (default stereo)
//   captions = VANTRA NEWS           # analog: the caption text (printable ASCII, at most 256)
//   kind = t-dmb                     # a DAB / T-DMB ensemble carrier
//   ensemble = ensemble.eti          # t-dmb: its ETI-NI frames (6,144 bytes each, played in a
//                                    # loop whose DMB streams' times and counters run on pass
//                                    # after pass), in the broadcast folder
// Captures are looked up in VANTRA_BROADCAST, else in the shared test data's broadcast folder.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hw/bus.h"

namespace hw {

class TsPort;

// A scenario that cannot be used: the message names the file and line, or the capture.
class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One carrier's playback settings as the scenario gives them.
struct FeedPlan {
  std::string capture;
  uint64_t rate_bps = 0;
  std::optional<uint64_t> pcr_start;  // 90 kHz
  bool redate = false;
  std::string graft;
  uint16_t graft_service = 0;
  uint64_t graft_rate_bps = 500000;
  std::string ensemble;  // a t-dmb carrier's file of ETI-NI frames
};

// The folder captures are read from.
std::filesystem::path broadcast_folder();
// The scenario shipped beside the programs (or in the source tree for tests).
std::filesystem::path default_scenario_path();
// An ensemble file: in the broadcast folder, else among the ensembles written at build time
// beside the programs (bin/broadcast; tests find the build's).
std::filesystem::path ensemble_path(const std::string& name);

// Parses a scenario; throws ScenarioError ("<name>:<line>: <problem>"). Does not load captures.
struct ScenarioEntry {
  Carrier carrier;
  FeedPlan feed;
  int line = 0;
};
std::vector<ScenarioEntry> parse_scenario(const std::string& text, const std::string& name = "scenario");

// A capture loaded into memory: the 188-byte packets it holds (bytes between lost sync
// dropped), their times on its own timeline and everything needed to loop it without a seam.
class Capture {
 public:
  // Throws ScenarioError naming the file when it cannot be read or holds no packets.
  static std::shared_ptr<const Capture> load(const std::filesystem::path& p, uint64_t rate_bps);
  static std::shared_ptr<const Capture> from_bytes(std::vector<uint8_t> bytes, uint64_t rate_bps,
                                                   const std::string& name = "capture");
  size_t packets() const { return offsets_.size(); }
  const uint8_t* packet(size_t i) const { return bytes_.data() + offsets_[i]; }
  // Time of packet i from the first packet, 27 MHz; the loop length is the time of the
  // packet after the last.
  int64_t time27(size_t i) const;
  int64_t loop27() const { return loop27_; }
  // Null packets that end each pass where the loop outlasts the capture's own time, so that
  // the stream keeps its packet rate up to the next pass; their times follow the last packet's
  // spacing.
  size_t seam_fill() const { return seam_fill_; }
  // Time of index i of a pass, its filling included (i from packets() on is a null packet).
  int64_t carrier_time27(size_t i) const;
  bool has_pcr() const { return pcr_pid_ >= 0; }
  const std::string& name() const { return name_; }
  // First PCR (27 MHz) when there is one.
  std::optional<int64_t> first_pcr() const { return first_pcr_; }

 private:
  friend class TsGenerator;
  std::string name_;
  std::vector<uint8_t> bytes_;
  std::vector<size_t> offsets_;
  int pcr_pid_ = -1;
  std::vector<std::pair<size_t, int64_t>> pcrs_;  // packet index, unwrapped PCR
  std::optional<int64_t> first_pcr_;
  double ticks_per_packet_ = 0;  // without PCR
  int64_t loop27_ = 0;
  int64_t end27_ = 0;  // time27(packets())
  size_t seam_fill_ = 0;
  int64_t fill_step27_ = 0;
};

// What a carrier plays: the loaded captures and settings, shared by every player of it.
struct Feed {
  FeedPlan plan;
  std::shared_ptr<const Capture> capture, graft;
  int64_t run_start_unix = 0;  // the run's start the re-dating aims at
};

// Loads an ensemble carrier's ETI-NI frames: a whole number of 6,144-byte frames, each one
// that passes its checks (ScenarioError naming the file and, for a bad frame, its number).
std::shared_ptr<const Ensemble> load_ensemble(const std::filesystem::path& file);

// Builds a feed: loads the captures (ScenarioError naming a missing one).
std::shared_ptr<Feed> load_feed(const FeedPlan& plan, int64_t run_start_unix);

// The endless packet stream of one feed: the capture looped without a seam (timestamps and
// continuity counters moved on each pass, first pass byte for byte unless moved or re-dated,
// null packets up to the next pass where its stamps need it), re-dated tables, grafted EIT.
// Single-threaded; packets come with their due time.
class TsGenerator {
 public:
  explicit TsGenerator(std::shared_ptr<const Feed> feed);
  // Next packet and its due time (27 MHz from the start of play).
  void next(uint8_t out[188], int64_t* due27);
  // Up to `max` (>= 1) packets that follow each other in the current pass, in place: valid
  // until the next call. `due27` is the first one's due time. Returns the count.
  size_t next_run(const uint8_t** out, size_t max, int64_t* due27);
  uint64_t pass() const { return pass_; }

 private:
  void build_pass();
  // Writes the pass's counters and timestamp fields of the packets before `packets`.
  void patch_to(size_t packets);
  void build_graft();
  std::shared_ptr<const Feed> feed_;
  std::vector<uint8_t> cur_;  // the current pass, packets back to back
  size_t index_ = 0;
  uint64_t pass_ = 0;
  // What a pass changes: continuity counters (byte offset, advance per pass of their PID) and
  // timestamp fields (offset; PCR or PTS/DTS), found once in the capture with their bytes there,
  // so a pass is written without reading the capture again.
  struct Counter {
    uint32_t at;
    uint8_t step, original;
  };
  struct Stamp {
    uint32_t at;
    bool pcr;
    uint8_t original[6];  // the capture's bytes of the field (5 for PTS/DTS)
  };
  std::vector<Counter> counters_;  // in packet order, as are the stamps
  std::vector<Stamp> stamps_;
  // The current pass's timestamp shift (27 MHz) and the first counter and stamp not written
  // for it yet.
  int64_t pass_shift_ = 0;
  size_t next_counter_ = 0, next_stamp_ = 0;
  // The re-dating, worked out once from the capture (null when it is not re-dated).
  struct Dating;
  std::shared_ptr<const Dating> dating_;
  // Grafted section packets with their times on the graft's timeline.
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> graft_;  // time27, whole packets
  size_t graft_index_ = 0;
  uint64_t graft_pass_ = 0;
  uint8_t graft_cc_ = 0;
};

// Plays a feed into a TS port on a thread, paced on win::clock() (or as fast as the port
// takes it when pacing is off), until stopped or the carrier leaves the air.
class TsStreamer {
 public:
  TsStreamer() = default;
  ~TsStreamer() { stop(); }
  TsStreamer(const TsStreamer&) = delete;
  TsStreamer& operator=(const TsStreamer&) = delete;
  // Starts playing `feed` into `port` (stopping what played before). `on_air`: asked before
  // each packet; while it returns false the broadcast goes on undelivered (unpaced, it looks
  // again every 10 ms of the clock instead).
  void play(std::shared_ptr<const Feed> feed, TsPort& port, std::function<bool()> on_air, bool paced = true);
  void stop();
  bool playing() const;
  uint64_t packets() const { return packets_.load(); }
  // Blocks until the player waits for a packet due later than the clock's now (or plays no
  // more): after moving a virtual clock, everything due has been delivered. For tests.
  void settle();

 private:
  void run(std::shared_ptr<const Feed> feed, TsPort* port, std::function<bool()> on_air, bool paced, int64_t start);
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int64_t waiting_due_ = -1;
  std::condition_variable idle_cv_;
  std::thread thread_;
  std::atomic<uint64_t> packets_{0};
};

// The clock's calendar time in seconds since 1970 (a run's start for re-dating).
int64_t clock_unix_now();

// Loads a scenario file into `rf` (carriers with their feeds). Throws ScenarioError.
void load_scenario(RfScenario& rf, const std::filesystem::path& file, int64_t run_start_unix);
void load_scenario_text(RfScenario& rf, const std::string& text, const std::string& name, int64_t run_start_unix);

}  // namespace hw

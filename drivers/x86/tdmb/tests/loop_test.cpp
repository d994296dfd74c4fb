// The T-DMB demodulator's sub-channel across the ensemble's loop: every pass after the first
// carries the stream's times on by the loop's length and its counters on from the pass
// before, so that what a receiver records over several loops has its real length.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hw/broadcast.h"
#include "hw/bus.h"
#include "hw/chips.h"
#include "hw/eti.h"
#include "tdmb/dab_writer.h"
#include "tdmb/ensemble_writer.h"
#include "vantra/testing.h"
#include "vantra/ts_packets.h"

namespace vt = vantra::testing;
namespace tt = tdmb::testing;

namespace {

constexpr uint64_t kFreq = 181280000;
constexpr int64_t kWrap = int64_t(1) << 33;

struct FixedTuner : hw::TunedSource {
  std::optional<uint64_t> tuned_hz() const override { return kFreq; }
};

// The demodulator locked on one ensemble carrier with the DMB path to `sub` chosen, as the
// driver chooses it (bank 2: 0x57 = 0x10, 0x67 = sub-channel with bit 7).
struct Rig {
  hw::Board board;
  FixedTuner tuner;
  hw::Pnp3030 demod;
  explicit Rig(std::shared_ptr<const hw::Ensemble> e, uint8_t sub = 1) {
    hw::Carrier c{kFreq, hw::Standard::Tdmb, 1500};
    c.ensemble = std::move(e);
    board.rf.add(c);
    board.bus.attach8(0xD0, demod);
    demod.link(board.rf, tuner);
    for (std::vector<uint8_t> w : {std::vector<uint8_t>{0x04, 0x02}, {0x57, 0x10}, {0x67, uint8_t(0x80 | sub)}})
      board.master.Write(0xD0, uint32_t(w.size()), w.data());
  }
};

// The times and counters a receiver reads from the writer's streams: PCRs, and the 33-bit
// composition time stamp of each SL packet (right after the writer's PES header, which has no
// optional fields).
struct Reading {
  std::map<int, std::vector<int64_t>> times;  // PID -> in order (PCR in 27 MHz)
  std::map<int, int> discontinuities;         // PID -> counter jumps
  size_t packets = 0;
};

Reading Read(const std::vector<uint8_t>& ts, int pcrPid) {
  Reading r;
  std::map<int, int> last;
  for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
    const uint8_t* p = ts.data() + at;
    EXPECT_EQ(p[0], 0x47);
    ++r.packets;
    const int pid = (p[1] & 0x1F) << 8 | p[2];
    if (pid == 0x1FFF) continue;
    const bool payload = p[3] & 0x10;
    if (payload) {
      auto it = last.find(pid);
      if (it != last.end() && ((it->second + 1) & 15) != (p[3] & 15)) ++r.discontinuities[pid];
      last[pid] = p[3] & 15;
    }
    if (pid == pcrPid && (p[3] & 0x20) && p[4] >= 7 && (p[5] & 0x10)) {
      int64_t base = int64_t(p[6]) << 25 | int64_t(p[7]) << 17 | int64_t(p[8]) << 9 | int64_t(p[9]) << 1 | p[10] >> 7;
      r.times[pid].push_back(base * 300 + ((p[10] & 1) << 8 | p[11]));
    }
    const size_t off = (p[3] & 0x20) ? 5u + p[4] : 4u;
    if (payload && (p[1] & 0x40) && off + 14 <= 188 && p[off] == 0 && p[off + 1] == 0 && p[off + 2] == 1 &&
        p[off + 3] == 0xFA && off + 14 + p[off + 8] <= 188) {
      const uint8_t* sl = p + off + 9 + p[off + 8];
      uint64_t v = 0;
      for (int i = 0; i < 5; ++i) v = v << 8 | sl[i];
      EXPECT_TRUE(v >> 35 & 1) << "the composition time stamp flag";
      r.times[pid].push_back(int64_t(v >> 2) & (kWrap - 1));
    }
  }
  return r;
}

// A service of `pictures` small pictures at 15 fps and AAC-sized frames at 48 kHz from `t0`
// (90 kHz), muxed by the test writer: tables and PCR every 100 ms, SL-packetised units.
tt::Bytes Service(uint64_t t0, size_t pictures, size_t audioFrames) {
  tt::EncodedMedia m;
  m.sps = tt::SampleSps();
  m.pps = tt::SamplePps();
  for (size_t i = 0; i < pictures; ++i) {
    m.videoUnits.push_back({tt::Bytes(300, uint8_t(0x41 + i))});
    m.videoUnits.back()[0][0] = i % 15 ? 0x41 : 0x65;
    m.videoKey.push_back(i % 15 == 0);
  }
  for (size_t i = 0; i < audioFrames; ++i) m.audioFrames.push_back(tt::Bytes(120, uint8_t(i)));
  tt::Description d;
  d.sps = m.sps;
  d.pps = m.pps;
  tt::EnsembleWriter w(d);
  return w.Mux(m, t0);
}

std::shared_ptr<const hw::Ensemble> EnsembleOf(const tt::Bytes& ts, size_t frames) {
  tt::DabEnsemble e;
  e.label = "LOOP ENSEMBLE";
  e.subchannels = {{1, 544, true, ts}};
  e.services = {{0xC111, "VIDEO ONE", 1, true}};
  auto ens = std::make_shared<hw::Ensemble>();
  ens->frames = tt::WriteEnsemble(e, frames);
  return ens;
}

}  // namespace

// Five passes of a 1.2 s loop (50 frames): PCRs and every SL time stamp rise strictly (read
// modulo 2^33 across the wrap), each pass's values are the first pass's moved on by exactly the
// loop's length (longer where the sound would overlap the next pass), and no PID's counter
// jumps at the seams. A stream whose SL streams have no
// object descriptors cannot be described and goes out as it is, pass after pass.
TEST(TdmbLoop, TimesAndCountersRunOnAcrossPasses) {
  constexpr size_t kFrames = 50, kPasses = 5;
  constexpr int64_t kLoop90 = int64_t(kFrames) * 2160;
  struct Case {
    const char* name;
    uint64_t t0;
    size_t soundFrames;
    bool describable;
    int64_t loop90;
  };
  const Case cases[] = {
      // 18 pictures (15 fps) and 56 sound frames (1,920 ticks each) end within the loop.
      {"from 10 s", 900000, 56, true, kLoop90},
      {"across the 33-bit wrap", uint64_t(kWrap) - 3 * 90000 / 2, 56, true, kLoop90},  // in the second pass
      // The 57th sound frame ends 16 ms past the frames: the loop lasts until it has ended.
      {"sound running past its frames", 900000, 57, true, 57 * 1920},
      {"without object descriptors", 900000, 56, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tt::Bytes ts = Service(c.t0, 18, c.soundFrames);
    if (!c.describable)
      for (size_t at = 0; at + 188 <= ts.size(); at += 188)
        if (((ts[at + 1] & 0x1F) << 8 | ts[at + 2]) == 0x101) ts[at + 1] = 0x1F, ts[at + 2] = 0xFF;
    Rig rig(EnsembleOf(ts, kFrames));
    hw::EtiBytes out;
    ASSERT_EQ(rig.demod.read_subchannel(kFrames * kPasses, out), kFrames * kPasses);
    Reading r = Read(out, 0x1FE);
    for (int pid : {0x1FE, 0x102, 0x103}) {
      SCOPED_TRACE(pid);
      const auto& t = r.times[pid];
      ASSERT_EQ(t.size() % kPasses, 0u);
      const size_t per = t.size() / kPasses;
      ASSERT_GT(per, 10u);
      const int64_t mod = pid == 0x1FE ? kWrap * 300 : kWrap;
      const int64_t loop = pid == 0x1FE ? c.loop90 * 300 : c.loop90;
      for (size_t i = 1; i < t.size(); ++i) {
        const int64_t step = ((t[i] - t[i - 1]) % mod + mod) % mod;
        if (c.describable) {
          EXPECT_TRUE(step > 0 && step < mod / 2) << i << ": " << t[i - 1] << " -> " << t[i];
        }
        const int64_t pass = int64_t(i / per);
        const int64_t want = c.describable ? (t[i % per] + pass * loop) % mod : t[i % per];
        EXPECT_EQ(t[i], want) << i;
      }
    }
    if (c.describable) {
      EXPECT_TRUE(r.discontinuities.empty()) << r.discontinuities.size() << " PIDs";
    }
  }
}

// A sub-channel without a PAT is taken as a plain transport stream: its PCRs and PES time
// stamps (PTS here) move on by the loop's length each pass, across the 33-bit wrap, and its
// counters run on.
TEST(TdmbLoop, APlainTransportStreamMovesItsPcrAndPesTimes) {
  constexpr size_t kFrames = 50, kPasses = 4, kUnits = 12;
  constexpr int64_t kLoop90 = int64_t(kFrames) * 2160, t0 = kWrap - 2 * 90000;
  tt::Bytes ts;
  uint8_t cc = 0;
  for (size_t i = 0; i < kUnits; ++i) {
    const uint64_t t = uint64_t(t0 + int64_t(i) * 9000) % uint64_t(kWrap);
    auto pcr = vt::PcrPacket(0x1FE, t);
    ts.insert(ts.end(), pcr.begin(), pcr.end());
    for (auto& p : vt::Packetise(0x200, vt::PesPacket(tt::Bytes(200, uint8_t(i)), true, t))) {
      p[3] = uint8_t((p[3] & 0xF0) | (cc++ & 15));
      ts.insert(ts.end(), p.begin(), p.end());
    }
  }
  Rig rig(EnsembleOf(ts, kFrames));
  hw::EtiBytes out;
  ASSERT_EQ(rig.demod.read_subchannel(kFrames * kPasses, out), kFrames * kPasses);
  std::vector<int64_t> pcrs, ptss;
  int last = -1, jumps = 0;
  for (size_t at = 0; at + 188 <= out.size(); at += 188) {
    const uint8_t* p = out.data() + at;
    const int pid = (p[1] & 0x1F) << 8 | p[2];
    if (pid == 0x1FE)
      pcrs.push_back(int64_t(p[6]) << 25 | int64_t(p[7]) << 17 | int64_t(p[8]) << 9 | int64_t(p[9]) << 1 | p[10] >> 7);
    if (pid != 0x200) continue;
    if (last >= 0 && ((last + 1) & 15) != (p[3] & 15)) ++jumps;
    last = p[3] & 15;
    if (!(p[1] & 0x40)) continue;
    const uint8_t* h = p + 4;
    ptss.push_back(int64_t(h[9] >> 1 & 7) << 30 | int64_t(h[10]) << 22 | int64_t(h[11] >> 1) << 15 |
                   int64_t(h[12]) << 7 | h[13] >> 1);
  }
  EXPECT_EQ(jumps, 0);
  for (const auto* t : {&pcrs, &ptss}) {
    ASSERT_EQ(t->size(), kUnits * kPasses);
    for (size_t i = 0; i < t->size(); ++i)
      EXPECT_EQ((*t)[i], (t0 + int64_t(i % kUnits) * 9000 + int64_t(i / kUnits) * kLoop90) % kWrap) << i;
  }
}

// The shipped ensemble recorded over five loops: ffprobe finds the streams' times running on
// (every packet's time after the one before) and the recording as long as it played.
TEST(TdmbLoop, ARecordingOverSeveralLoopsHasItsLength) {
  if (!vt::have_program("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  auto ens = hw::load_ensemble(hw::ensemble_path("tdmb-ensemble.eti"));
  const size_t frames = ens->frames.size(), passes = 5;
  Rig rig(ens);
  hw::EtiBytes out;
  ASSERT_EQ(rig.demod.read_subchannel(frames * passes, out), frames * passes);
  vt::TempDir dir;
  const auto file = dir / "recording.ts";
  vt::write_file(file, out);
  std::string text;
  ASSERT_EQ(vt::run("ffprobe -v error -show_entries packet=stream_index,pts_time -of csv=p=0 " +
                        vt::shell_quote(file.string()),
                    &text),
            0);
  std::map<int, double> last, first;
  std::istringstream lines(text);
  std::string line;
  size_t packets = 0;
  while (std::getline(lines, line)) {
    int stream = 0;
    double pts = 0;
    if (std::sscanf(line.c_str(), "%d,%lf", &stream, &pts) != 2) continue;
    ++packets;
    if (last.count(stream)) {
      EXPECT_GT(pts, last[stream]) << "stream " << stream << " packet " << packets;
    }
    if (!first.count(stream)) first[stream] = pts;
    last[stream] = pts;
  }
  ASSERT_EQ(last.size(), 2u);
  const double played = double(frames * passes) * 0.024;
  for (auto [stream, end] : last) EXPECT_NEAR(end - first[stream], played, 0.3) << stream;
  text.clear();
  ASSERT_EQ(vt::run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + vt::shell_quote(file.string()),
                    &text),
            0);
  EXPECT_NEAR(std::atof(text.c_str()), played, 0.3);
}

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "hw/analog.h"
#include "hw/broadcast.h"
#include "hw/chips.h"
#include "hw/eti.h"
#include "hw/machine.h"
#include "hw/si.h"
#include "vantra/testing.h"
#include "win/clock.h"

extern "C" {
#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/demux.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/eit.h>
#include <dvbpsi/psi.h>
#include <dvbpsi/tot.h>
#include <libavutil/crc.h>
}

using namespace hw;
using vantra::testing::have_program;
using vantra::testing::read_file;
using vantra::testing::run;
using vantra::testing::shell_quote;
using vantra::testing::TempDir;
using vantra::testing::testdata;

namespace {

constexpr int64_t kRunStart = 1767225600;  // 2026-01-01 00:00 UTC, the virtual clock's calendar

std::shared_ptr<const Feed> feed_of(const std::string& capture, FeedPlan plan = {}) {
  plan.capture = capture;
  return load_feed(plan, kRunStart);
}

// `passes` whole passes of a feed's carrier packets (grafted ones and the null packets that end
// a pass included), with due times.
std::vector<uint8_t> play(const std::shared_ptr<const Feed>& feed, double passes, std::vector<int64_t>* due = nullptr) {
  TsGenerator g(feed);
  size_t n = size_t(double(feed->capture->packets() + feed->capture->seam_fill()) * passes);
  std::vector<uint8_t> out(188);
  std::vector<uint8_t> all;
  all.reserve(n * 188);
  int64_t t = 0;
  while (g.pass() < uint64_t(passes) || (all.size() / 188) < n) {
    g.next(out.data(), &t);
    all.insert(all.end(), out.begin(), out.end());
    if (due) due->push_back(t);
    if (all.size() / 188 >= n && g.pass() >= uint64_t(passes)) break;
  }
  return all;
}

struct Stamp {
  size_t packet;
  int64_t value;
};
// Timestamps of a stream by PID: PCRs (27 MHz), PTS and DTS (90 kHz); and continuity errors.
struct Report {
  std::map<int, std::vector<Stamp>> pcr, pts, dts;
  int cc_errors = 0;
};

Report analyse(const std::vector<uint8_t>& ts) {
  Report r;
  std::map<int, int> cc;
  for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
    const uint8_t* p = &ts[i];
    int pid = (p[1] & 0x1F) << 8 | p[2];
    int afc = (p[3] >> 4) & 3;
    if (pid != 0x1FFF && (afc & 1)) {
      auto it = cc.find(pid);
      if (it != cc.end() && ((it->second + 1) & 15) != (p[3] & 15)) ++r.cc_errors;
      cc[pid] = p[3] & 15;
    }
    int off = 4;
    if (afc & 2) {
      EXPECT_FALSE(p[4] && (p[5] & 0x80)) << "discontinuity flagged at packet " << i / 188;
      if (p[4] >= 7 && (p[5] & 0x10)) {
        int64_t b = int64_t(p[6]) << 25 | int64_t(p[7]) << 17 | int64_t(p[8]) << 9 | int64_t(p[9]) << 1 | p[10] >> 7;
        r.pcr[pid].push_back({i / 188, b * 300 + ((p[10] & 1) << 8 | p[11])});
      }
      off = 5 + p[4];
    }
    if ((afc & 1) && (p[1] & 0x40) && off + 19 <= 188 && p[off] == 0 && p[off + 1] == 0 && p[off + 2] == 1 &&
        (p[off + 3] & 0xE0) >= 0xC0) {
      auto ts33 = [](const uint8_t* t) {
        return (int64_t(t[0]) >> 1 & 7) << 30 | int64_t(t[1]) << 22 | (int64_t(t[2]) >> 1) << 15 | int64_t(t[3]) << 7 |
               t[4] >> 1;
      };
      int flags = p[off + 7] >> 6;
      if (flags & 2) r.pts[pid].push_back({i / 188, ts33(p + off + 9)});
      if (flags == 3) r.dts[pid].push_back({i / 188, ts33(p + off + 14)});
    }
  }
  return r;
}

// Unwraps a list of wrapping values; fails on a step back or a jump.
void expect_monotonic(const std::vector<Stamp>& v, int64_t modulus, int64_t max_step, const char* what) {
  for (size_t i = 1; i < v.size(); ++i) {
    int64_t d = ((v[i].value - v[i - 1].value) % modulus + modulus) % modulus;
    EXPECT_LT(d, max_step) << what << " goes back or jumps at packet " << v[i].packet;
  }
}

// Sections decoded by libdvbpsi: time tables and EIT present/following.
struct Decoded {
  std::vector<std::pair<uint8_t, uint64_t>> times;  // table id, 40-bit UTC field
  std::vector<std::pair<uint16_t, uint64_t>> present;  // service, present event start
};

void on_tot(void* d, dvbpsi_tot_t* t) {
  uint8_t table = t->i_table_id;
  uint64_t utc = t->i_utc_time;
  static_cast<Decoded*>(d)->times.emplace_back(table, utc);
  dvbpsi_tot_delete(t);
}
void on_eit(void* d, dvbpsi_eit_t* e) {
  if (e->i_table_id == 0x4E && e->p_first_event && e->i_extension)
    static_cast<Decoded*>(d)->present.emplace_back(e->i_extension, e->p_first_event->i_start_time);
  dvbpsi_eit_delete(e);
}
void on_subtable(dvbpsi_t* h, uint8_t table, uint16_t ext, void* d) {
  if (table == 0x70 || table == 0x73) dvbpsi_tot_attach(h, table, ext, on_tot, d);
  if (table == 0x4E) dvbpsi_eit_attach(h, table, ext, on_eit, d);
}

Decoded decode_tables(const std::vector<uint8_t>& ts) {
  Decoded out;
  dvbpsi_t* tdt = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
  dvbpsi_t* eit = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
  dvbpsi_AttachDemux(tdt, on_subtable, &out);
  dvbpsi_AttachDemux(eit, on_subtable, &out);
  std::vector<uint8_t> pkt(188);
  for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
    int pid = (ts[i + 1] & 0x1F) << 8 | ts[i + 2];
    if (pid != 0x14 && pid != 0x12) continue;
    std::memcpy(pkt.data(), &ts[i], 188);
    dvbpsi_packet_push(pid == 0x14 ? tdt : eit, pkt.data());
  }
  dvbpsi_DetachDemux(tdt);
  dvbpsi_DetachDemux(eit);
  dvbpsi_delete(tdt);
  dvbpsi_delete(eit);
  return out;
}

int64_t utc40(uint64_t v) {
  uint8_t b[5];
  for (int i = 0; i < 5; ++i) b[i] = uint8_t(v >> (8 * (4 - i)));
  return *si::decode_utc(b);
}

// Whole sections of one PID for CRC checks (each section starting a packet, as the time
// tables and the grafted guide do).
std::vector<std::vector<uint8_t>> short_sections(const std::vector<uint8_t>& ts, int want_pid) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> cur;
  for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
    const uint8_t* p = &ts[i];
    if (((p[1] & 0x1F) << 8 | p[2]) != want_pid) continue;
    size_t at = (p[3] & 0x20) ? 5 + p[4] : 4;
    if (p[1] & 0x40) {
      cur.clear();
      at += 1 + p[at];
    } else if (cur.empty()) {
      continue;
    }
    if (at < 188) cur.insert(cur.end(), p + at, p + 188);
    if (cur.size() >= 3) {
      size_t len = 3 + ((size_t(cur[1]) << 8 | cur[2]) & 0xFFF);
      if (cur.size() >= len) {
        out.emplace_back(cur.begin(), cur.begin() + std::ptrdiff_t(len));
        cur.clear();
      }
    }
  }
  return out;
}

}  // namespace

TEST(Scenario, ErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"frequency = 1 MHz\n", "t:1: 'frequency' before the first [carrier]"},
      {"[carrier]\nkind = dvb-t\n", "t:1: carrier without frequency"},
      {"[carrier]\n\nfrequency = 177.5 Mhz\nkind = dvb-x\n", "t:4: unknown kind 'dvb-x'"},
      {"[carrier]\nfrequency = 177.5 MHz\nkind = dvb-t\n", "t:1: dvb-t carrier without bandwidth"},
      {"[carrier]\nfrequency = 177.5 MHz\nkind = dvb-t\nbandwidth = 5 MHz\n", "t:4: bandwidth must be 6, 7 or 8 MHz"},
      {"[carrier]\nfrequency = 561 MHz\nkind = qam256\nbandwidth = 8 MHz\n", "t:4: bandwidth is for dvb-t"},
      {"[carrier]\nfrequency = 177.5 furlongs\n", "t:2: bad frequency"},
      {"[carrier]\nfrequency = 10719 MHz\nkind = dvb-s\npolarisation = vertical\n", "t:1: carrier without symbol-rate"},
      {"[carrier]\nfrequency = 10719 MHz\nkind = dvb-s\nsymbol-rate = 27500\npolarisation = left\n",
       "t:5: polarisation is vertical or horizontal"},
      {"[carrier]\nfrequency = 1 MHz\nkind = 8vsb\nfrequency = 2 MHz\n", "t:4: 'frequency' given twice"},
      {"[carrier]\ncolour = blue\n", "t:2: unknown key 'colour'"},
      {"[transponder]\n", "t:1: unknown block"},
      {"[carrier]\nfrequency\n", "t:2: expected key = value"},
      {"[carrier]\nfrequency = 1 MHz\nkind = 8vsb\ncapture = ../../etc/passwd\n", "t:4: capture names a file"},
      {"[carrier]\nfrequency = 1 MHz\nkind = 8vsb\ngraft = x.ts\ncapture = a.ts\n", "t:1: carrier without graft-service"},
      {"[carrier]\nfrequency = 1 MHz\nkind = 8vsb\nredate = yes\n", "t:4: redate without capture"},
      {"[carrier]\nfrequency = 1 MHz\nkind = 8vsb\npcr-start = 8589934592\ncapture = a.ts\n", "t:4: pcr-start"},
      {"[carrier]\nfrequency = 1 MHz\nkind = 8vsb\nsnr = loud\n", "t:4: snr in dB"},
      {"[carrier]\nfrequency = 1 MHz\nkind = 8vsb\nguard-interval = 1/16\n", "t:4: guard-interval is for dvb-t"},
      {"[carrier]\nfrequency = 1 MHz\nkind = dvb-t\nbandwidth = 8 MHz\ntransmission-mode = 16k\n",
       "t:5: transmission-mode is one of 2k, 8k, 4k"},
      {"[carrier]\nfrequency = 183 MHz\nkind = t-dmb\n", "t:1: carrier without ensemble"},
      {"[carrier]\nfrequency = 183 MHz\nkind = t-dmb\nensemble = ../x.eti\n", "t:4: ensemble names a file"},
      {"[carrier]\nfrequency = 183 MHz\nkind = t-dmb\nensemble = e.eti\ncapture = a.ts\n",
       "t:5: a t-dmb carrier carries an ensemble, no capture"},
      {"[carrier]\nfrequency = 1 MHz\nkind = 8vsb\nensemble = e.eti\n", "t:4: ensemble is for t-dmb carriers"},
  };
  for (const auto& c : cases) {
    try {
      parse_scenario(c.text, "t");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ScenarioError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
  }
}

TEST(Scenario, DefaultChannelPlan) {
  RfScenario rf;
  load_scenario(rf, default_scenario_path(), kRunStart);
  ASSERT_EQ(rf.size(), 8u);
  struct Want {
    uint64_t hz;
    Standard s;
    uint32_t bw;
    const char* capture;
  } want[] = {{177500000, Standard::Dvbt, 7000000, "dvb-h264-mp2.ts"},
              {191625000, Standard::Dvbt, 7000000, "dvb-mpeg2-sd-mp2.ts"},
              {226500000, Standard::Dvbt, 7000000, "dvb-mpeg2-two-programmes.ts"},
              {629028615, Standard::Vsb8, 0, "dvb-h264-mp2.ts"},
              {561000000, Standard::Qam256, 0, "dvb-mpeg2-sd-mp2.ts"},
              {10719000000ULL, Standard::Dvbs, 0, "dvb-h264-mp2.ts"}};
  for (const auto& w : want) {
    const Carrier* c = rf.find(w.hz, 0);
    ASSERT_TRUE(c) << w.hz;
    EXPECT_EQ(c->standard, w.s);
    EXPECT_EQ(c->bandwidth_hz, w.bw);
    EXPECT_EQ(c->strength_pct, 100);
    EXPECT_EQ(c->snr_cdb, 3000);
    ASSERT_TRUE(c->feed);
    EXPECT_EQ(c->feed->capture->name(), w.capture);
  }
  const Carrier* s = rf.find(10719000000ULL, 0);
  EXPECT_EQ(s->symbol_rate, 27500000u);
  EXPECT_EQ(s->polarisation, 'V');
  EXPECT_EQ(s->fec, "3/4");
  EXPECT_EQ(s->lnb_band, 0);
  EXPECT_EQ(s->diseqc_port, 1);
  EXPECT_EQ(rf.find(177500000, 0)->feed->plan.graft_service, 8801);
  // The analog programmes: NTSC-M with SAP and captions, PAL-B/G stereo, at full strength.
  const struct {
    uint64_t hz;
    TvStandard standard;
    SoundMode sound;
    std::string captions;
  } analog[] = {{61250000, TvStandard::NtscM, SoundMode::StereoSap, "VANTRA NEWS"},
                {471250000, TvStandard::PalBG, SoundMode::Stereo, AnalogProgramme{}.captions}};
  for (const auto& a : analog) {
    const Carrier* c = rf.find(a.hz, 0);
    ASSERT_TRUE(c && c->analog) << a.hz;
    EXPECT_EQ(c->standard, Standard::Analog);
    EXPECT_EQ(c->strength_pct, 100);
    EXPECT_FALSE(c->feed);
    EXPECT_EQ(c->analog->standard, a.standard);
    EXPECT_EQ(c->analog->sound, a.sound);
    EXPECT_EQ(c->analog->captions, a.captions);
  }
  // The Australian carriers' transmission parameters: 8K, guard 1/16, 64-QAM, code rate 3/4.
  for (uint64_t hz : {177500000ULL, 191625000ULL, 226500000ULL}) {
    const auto& p = rf.find(hz, 0)->dvbt;
    EXPECT_EQ(p.mode, 1);
    EXPECT_EQ(p.guard, 1);
    EXPECT_EQ(p.constellation, 2);
    EXPECT_EQ(p.hp_rate, 2);
  }
}

TEST(Scenario, MissingCaptureIsNamed) {
  TempDir dir;
  setenv("VANTRA_BROADCAST", dir.path().c_str(), 1);
  RfScenario rf;
  try {
    load_scenario_text(rf, "[carrier]\nfrequency = 1 MHz\nkind = 8vsb\ncapture = dvb-h264-mp2.ts\n", "s", kRunStart);
    ADD_FAILURE();
  } catch (const ScenarioError& e) {
    EXPECT_NE(std::string(e.what()).find("s:1: capture 'dvb-h264-mp2.ts' not found in " + dir.path().string()),
              std::string::npos)
        << e.what();
  }
  unsetenv("VANTRA_BROADCAST");
  EXPECT_EQ(rf.size(), 0u);
}

// An ensemble carrier plays the ETI-NI frames of its file; a file that is no whole number of
// frames, or holds a frame failing its checks, is refused with its name.
TEST(Scenario, EnsembleCarrierPlaysItsEtiFrames) {
  TempDir dir;
  setenv("VANTRA_BROADCAST", dir.path().c_str(), 1);
  std::vector<uint8_t> fic(96, 0xFF), msc(64);
  std::vector<uint8_t> good;
  for (uint32_t n = 0; n < 3; ++n) {
    for (size_t i = 0; i < msc.size(); ++i) msc[i] = uint8_t(n * 64 + i);
    EtiStreamIn s;
    s.id = 5;
    s.data = msc.data();
    s.size = msc.size();
    const EtiBytes f = BuildEtiFrame(n, fic.data(), fic.size(), {s});
    ASSERT_EQ(f.size(), kEtiFrameBytes);
    good.insert(good.end(), f.begin(), f.end());
  }
  auto write = [&](const char* name, const std::vector<uint8_t>& bytes) {
    std::ofstream(dir.path() / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                             std::streamsize(bytes.size()));
  };
  write("good.eti", good);
  std::vector<uint8_t> cut(good.begin(), good.end() - 100);
  write("cut.eti", cut);
  std::vector<uint8_t> damaged = good;
  damaged[kEtiFrameBytes + 150] ^= 0x55;  // in the second frame's sub-channel bytes
  write("damaged.eti", damaged);
  const char* carrier = "[carrier]\nfrequency = 183.008 MHz\nkind = t-dmb\nensemble = ";

  RfScenario rf;
  load_scenario_text(rf, std::string(carrier) + "good.eti\n", "s", kRunStart);
  ASSERT_EQ(rf.size(), 1u);
  const Carrier* c = rf.find(183008000, 0);
  ASSERT_TRUE(c && c->ensemble);
  EXPECT_EQ(c->standard, Standard::Tdmb);
  ASSERT_EQ(c->ensemble->frames.size(), 3u);
  for (size_t n = 0; n < 3; ++n) {
    EtiFrame f;
    ASSERT_EQ(ReadEtiFrame(c->ensemble->frames[n].data(), kEtiFrameBytes, f), EtiError::None);
    EXPECT_EQ(f.count, n);
    const EtiSubchannel* sc = f.find(5);
    ASSERT_TRUE(sc && sc->size == 64);
    EXPECT_EQ(sc->data[0], uint8_t(n * 64));
  }
  struct Case {
    const char* file;
    const char* error;
  } cases[] = {{"cut.eti", "is not a whole number of 6144-byte ETI frames"},
               {"damaged.eti", "frame 1 fails its checks"},
               {"none.eti", "ensemble 'none.eti' not found"}};
  for (const auto& k : cases) {
    RfScenario bad;
    try {
      load_scenario_text(bad, std::string(carrier) + k.file + "\n", "s", kRunStart);
      ADD_FAILURE() << "accepted " << k.file;
    } catch (const ScenarioError& e) {
      EXPECT_NE(std::string(e.what()).find(k.error), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("s:1: ", 0), 0u) << e.what();
    }
    EXPECT_EQ(bad.size(), 0u);
  }
  unsetenv("VANTRA_BROADCAST");
}

// The first pass is the file; ffprobe reads it as it reads the file.
TEST(Playback, FirstPassIsTheFile) {
  for (const char* name : {"dvb-mpeg2-sd-mp2.ts", "dvb-h264-mp2.ts"}) {
    auto feed = feed_of(name);
    auto out = play(feed, 1);
    // The null packets that carry the stream to the next pass come after the file.
    const size_t file_bytes = 188 * feed->capture->packets();
    ASSERT_EQ(out.size(), file_bytes + 188 * feed->capture->seam_fill());
    for (size_t i = file_bytes; i < out.size(); i += 188) ASSERT_EQ((out[i + 1] & 0x1F) << 8 | out[i + 2], 0x1FFF);
    out.resize(file_bytes);
    TempDir dir;
    vantra::testing::write_file(dir / "out.ts", out);
    std::string file = testdata(std::string("broadcast/") + name).string();
    EXPECT_EQ(run("cmp " + shell_quote(file) + " " + shell_quote((dir / "out.ts").string())), 0) << name;
    if (!have_program("ffprobe")) continue;
    std::string a, b;
    std::string cmd = "ffprobe -v error -show_entries stream=codec_name,codec_type -of csv ";
    ASSERT_EQ(run(cmd + shell_quote(file), &a), 0);
    ASSERT_EQ(run(cmd + shell_quote((dir / "out.ts").string()), &b), 0);
    EXPECT_EQ(a, b);
    EXPECT_FALSE(b.empty());
  }
}

// Three passes: PCR, DTS (PTS without DTS) rise through the seams, each pass's PTS are the
// first pass's plus the loop length, continuity counters run on, nothing is flagged.
TEST(Playback, LoopsWithoutSeam) {
  for (const char* name : {"dvb-mpeg2-sd-mp2.ts", "dvb-h264-mp2.ts"}) {
    SCOPED_TRACE(name);
    auto feed = feed_of(name);
    std::vector<int64_t> due;
    auto out = play(feed, 3, &due);
    size_t n = feed->capture->packets() + feed->capture->seam_fill();
    ASSERT_EQ(out.size(), 3 * n * 188);
    Report r = analyse(out);
    EXPECT_EQ(r.cc_errors, 0);
    int64_t loop = feed->capture->loop27();
    for (auto& [pid, v] : r.pcr) expect_monotonic(v, int64_t(300) << 33, 27000000, "PCR");
    for (auto& [pid, v] : r.dts) expect_monotonic(v, int64_t(1) << 33, 90000 * 2, "DTS");
    for (auto& [pid, v] : r.pts) {
      if (!r.dts.count(pid)) expect_monotonic(v, int64_t(1) << 33, 90000 * 2, "PTS");
      size_t per = v.size() / 3;
      ASSERT_EQ(per * 3, v.size());
      for (size_t i = 0; i < per; ++i) {
        EXPECT_EQ(v[i + per].value, (v[i].value + loop / 300) % (int64_t(1) << 33));
        EXPECT_EQ(v[i + 2 * per].value, (v[i].value + 2 * loop / 300) % (int64_t(1) << 33));
      }
    }
    // Due times follow the PCR: packet times at the PCRs match the PCR steps.
    auto& pcrs = r.pcr.begin()->second;
    for (size_t i = 1; i < pcrs.size(); ++i)
      EXPECT_NEAR(double(due[pcrs[i].packet] - due[pcrs[0].packet]),
                  double(((pcrs[i].value - pcrs[0].value) % (int64_t(300) << 33) + (int64_t(300) << 33)) %
                         (int64_t(300) << 33)),
                  1.0);
    // tstools as a reference: the PCR timeline has no discontinuity, and no PID's counters
    // or decode times break.
    if (have_program("tsreport")) {
      TempDir dir;
      vantra::testing::write_file(dir / "three.ts", out);
      std::string cd = "cd " + shell_quote(dir.path().string()) + " && ";
      std::string rep;
      ASSERT_EQ(run(cd + "tsreport -t three.ts 2>&1", &rep), 0) << rep;
      EXPECT_EQ(rep.find("Discontinuity"), std::string::npos) << rep.substr(0, 3000);
      for (auto& [pid, v] : r.pts) {
        ASSERT_EQ(run(cd + "tsreport -cnt " + std::to_string(pid) + " three.ts 2>&1", &rep), 0) << rep;
        EXPECT_NE(rep.find("CC: first"), std::string::npos) << rep;
        EXPECT_EQ(rep.find("###"), std::string::npos) << "PID " << pid << "\n" << rep;
      }
    }
  }
}

// Started 10 s before the 33-bit wrap, the timestamps wrap as broadcast ones do.
TEST(Playback, PcrWrapCrossing) {
  FeedPlan plan;
  plan.pcr_start = (uint64_t(1) << 33) - 900000;
  auto feed = feed_of("dvb-h264-mp2.ts", plan);
  auto out = play(feed, 2);
  Report r = analyse(out);
  auto& pcrs = r.pcr.begin()->second;
  EXPECT_EQ(pcrs.front().value / 300, int64_t((uint64_t(1) << 33) - 900000));
  expect_monotonic(pcrs, int64_t(300) << 33, 27000000, "PCR");
  bool wrapped = false;
  for (size_t i = 1; i < pcrs.size(); ++i) wrapped |= pcrs[i].value < pcrs[i - 1].value;
  EXPECT_TRUE(wrapped);
  for (auto& [pid, v] : r.dts) expect_monotonic(v, int64_t(1) << 33, 90000 * 2, "DTS");
  EXPECT_EQ(r.cc_errors, 0);
}

// Short captures looped: their decode times need a loop a little longer than their packets
// last, and the stream goes on through that time in null packets at the capture's own packet
// spacing, so no send time waits more than two packets' time; each pass starts at its loop
// time, where its stamps have moved to.
TEST(Playback, SeamKeepsThePacketRate) {
  const auto mpeg2 = read_file(testdata("broadcast/dvb-mpeg2-sd-mp2.ts"));
  struct Case {
    const char* name;
    size_t packets;  // of the file's start; 0: the whole file
  } cases[] = {{"dvb-mpeg2-sd-mp2.ts", 0}, {"dvb-mpeg2-sd-mp2.ts", 3000}, {"dvb-h264-mp2.ts", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.packets));
    auto bytes = read_file(testdata(std::string("broadcast/") + c.name));
    if (c.packets) bytes.resize(188 * c.packets);
    auto feed = std::make_shared<Feed>();
    feed->capture = Capture::from_bytes(bytes, 0, c.name);
    const Capture& cap = *feed->capture;
    const size_t n = cap.packets(), per_pass = n + cap.seam_fill();
    EXPECT_GT(cap.seam_fill(), 0u) << "the decode times outlast these captures' packets";
    std::vector<int64_t> due;
    auto out = play(feed, 3, &due);
    ASSERT_EQ(due.size(), 3 * per_pass);
    const int64_t spacing = cap.time27(n) - cap.time27(n - 1);
    for (size_t i = 1; i < due.size(); ++i) ASSERT_GE(due[i], due[i - 1]) << i;
    for (size_t pass = 0; pass < 3; ++pass) {
      EXPECT_EQ(due[pass * per_pass], int64_t(pass) * cap.loop27());
      // From the pass's last packet to the next pass's first.
      for (size_t i = pass * per_pass + n; i <= (pass + 1) * per_pass && i < due.size(); ++i)
        ASSERT_LT(due[i] - due[i - 1], 2 * spacing) << "a hole before packet " << i;
      for (size_t i = pass * per_pass + n; i < (pass + 1) * per_pass; ++i)
        ASSERT_EQ((out[188 * i + 1] & 0x1F) << 8 | out[188 * i + 2], 0x1FFF) << i;
    }
  }
}

// A capture whose own PCR crosses the 33-bit wrap (the MPEG-2 capture restamped to wrap 1.5 s
// in) is paced exactly as the capture it was made of, through the wrap and the seams.
TEST(Playback, PacingThroughTheCapturesOwnWrap) {
  FeedPlan plan;
  plan.pcr_start = (uint64_t(1) << 33) - 135000;
  auto restamped = feed_of("dvb-mpeg2-sd-mp2.ts", plan);
  auto bytes = play(restamped, 1);
  bytes.resize(188 * restamped->capture->packets());
  const Report first = analyse(bytes);
  const auto& pcrs = first.pcr.begin()->second;
  ASSERT_GT(pcrs.front().value, pcrs.back().value) << "the PCR wraps inside the capture";
  auto wrapping = std::make_shared<Feed>();
  wrapping->capture = Capture::from_bytes(bytes, 0, "wrapping");
  auto original = feed_of("dvb-mpeg2-sd-mp2.ts");
  EXPECT_EQ(wrapping->capture->loop27(), original->capture->loop27());
  EXPECT_EQ(wrapping->capture->seam_fill(), original->capture->seam_fill());
  std::vector<int64_t> want, got;
  play(original, 2, &want);
  auto out = play(wrapping, 2, &got);
  EXPECT_EQ(got, want);
  Report r = analyse(out);
  for (auto& [pid, v] : r.pcr) expect_monotonic(v, int64_t(300) << 33, 27000000, "PCR");
  for (auto& [pid, v] : r.dts) expect_monotonic(v, int64_t(1) << 33, 90000 * 2, "DTS");
  EXPECT_EQ(r.cc_errors, 0);
}

// A capture re-dated at 1 Mbit/s and two passes of it.
static std::pair<std::shared_ptr<const Feed>, std::vector<uint8_t>> redated_two_passes(const char* capture) {
  FeedPlan plan;
  plan.rate_bps = 1000000;
  plan.redate = true;
  auto feed = feed_of(capture, plan);
  return {feed, play(feed, 2)};
}

// Re-dated: the capture's first TDT falls at the run's start; TDT and TOT follow the loops;
// libdvbpsi decodes them and their CRCs pass libavutil's check.
TEST(Playback, RedatedTimeTables) {
  const auto [feed, out] = redated_two_passes("dvb-mpeg2-two-programmes.ts");
  Decoded d = decode_tables(out);
  ASSERT_GE(d.times.size(), 4u);
  EXPECT_EQ(d.times[0].first, 0x70);
  EXPECT_EQ(utc40(d.times[0].second), kRunStart);
  int64_t loop_s = (feed->capture->loop27() + 13500000) / 27000000;
  size_t half = d.times.size() / 2;
  for (size_t i = 0; i < half; ++i)
    EXPECT_EQ(utc40(d.times[i + half].second), utc40(d.times[i].second) + loop_s) << i;
  const AVCRC* crc = av_crc_get_table(AV_CRC_32_IEEE);
  int tots = 0;
  for (const auto& s : short_sections(out, 0x14))
    if (s[0] == 0x73) {
      ++tots;
      EXPECT_EQ(av_crc(crc, UINT32_MAX, s.data(), s.size()), 0u);
    }
  EXPECT_GE(tots, 2);
}

// The guide keeps the one offset in every pass: the second pass's EIT packets are the first
// pass's re-dated ones (but for the counter), not the capture's.
TEST(Playback, RedatedGuideHoldsInEveryPass) {
  const auto [feed, out] = redated_two_passes("dvb-eit-present-following.ts");
  const size_t pass = feed->capture->packets() * 188;
  ASSERT_GE(out.size(), 2 * pass);
  size_t eit = 0, redated = 0;
  for (size_t i = 0; i < pass; i += 188)
    if (((out[i + 1] & 0x1F) << 8 | out[i + 2]) == 0x12) {
      ++eit;
      EXPECT_EQ(0, std::memcmp(&out[i + 4], &out[pass + i + 4], 184)) << i;
      redated += std::memcmp(&out[i + 4], feed->capture->packet(i / 188) + 4, 184) != 0;
    }
  EXPECT_GT(eit, 0u);
  EXPECT_GT(redated, 0u);
}

// The default 177.5 MHz carrier: service 8801's EIT p/f grafted, re-dated so its present
// event starts at the run's start, under the carrier's own service id.
TEST(Playback, GraftedGuide) {
  RfScenario rf;
  load_scenario(rf, default_scenario_path(), kRunStart);
  auto feed = rf.find(177500000, 0)->feed;
  auto out = play(feed, 2);
  // The carrier's programme number from its PAT.
  uint16_t programme = 0;
  for (size_t i = 0; i + 188 <= out.size() && !programme; i += 188)
    if (((out[i + 1] & 0x1F) << 8 | out[i + 2]) == 0 && (out[i + 1] & 0x40)) {
      const uint8_t* s = &out[i + 5 + out[i + 4]];
      programme = uint16_t(s[8] << 8 | s[9]);
      if (!programme) programme = uint16_t(s[12] << 8 | s[13]);
    }
  ASSERT_NE(programme, 0);
  Decoded d = decode_tables(out);
  ASSERT_FALSE(d.present.empty());
  for (auto& [service, start] : d.present) {
    EXPECT_EQ(service, programme);
    EXPECT_EQ(utc40(start), kRunStart);
  }
  const AVCRC* crc = av_crc_get_table(AV_CRC_32_IEEE);
  int eits = 0;
  for (const auto& s : short_sections(out, 0x12)) {
    ++eits;
    EXPECT_EQ(s[0], 0x4E);
    EXPECT_EQ(av_crc(crc, UINT32_MAX, s.data(), s.size()), 0u);
  }
  EXPECT_GT(eits, 0);
  // The carrier's own packets are still there, in order and unchanged on the first pass.
  auto file = read_file(testdata("broadcast/dvb-h264-mp2.ts"));
  std::vector<uint8_t> carrier;
  for (size_t i = 0; i + 188 <= out.size() && carrier.size() < file.size(); i += 188)
    if (((out[i + 1] & 0x1F) << 8 | out[i + 2]) != 0x12) carrier.insert(carrier.end(), out.begin() + std::ptrdiff_t(i), out.begin() + std::ptrdiff_t(i + 188));
  EXPECT_TRUE(carrier == file);
  EXPECT_EQ(analyse(out).cc_errors, 0);
}

// Runs of packets (the unpaced source's way) are the packets one by one, with the grafted
// ones between them and the seams of passes, whatever the run length asked for.
TEST(Playback, RunsEqualSinglePackets) {
  RfScenario rf;
  load_scenario(rf, default_scenario_path(), kRunStart);
  auto feed = rf.find(177500000, 0)->feed;
  std::vector<int64_t> due;
  auto want = play(feed, 2.5, &due);
  for (size_t max : {size_t(1), size_t(7), size_t(256)}) {
    SCOPED_TRACE(max);
    TsGenerator g(feed);
    std::vector<uint8_t> got;
    got.reserve(want.size() + 256 * 188);
    size_t packets = 0;
    while (got.size() < want.size()) {
      const uint8_t* run = nullptr;
      int64_t t = -1;
      const size_t k = g.next_run(&run, max, &t);
      ASSERT_GE(k, 1u);
      ASSERT_LE(k, max);
      EXPECT_EQ(t, due[packets]) << packets;
      got.insert(got.end(), run, run + 188 * k);
      packets += k;
    }
    got.resize(want.size());
    EXPECT_TRUE(got == want);
  }
}

// Damage: garbage between packets, a cut packet, a flipped sync: the source skips to the next
// packet and keeps playing.
TEST(Playback, DamagedCaptureKeepsPlaying) {
  auto file = read_file(testdata("broadcast/dvb-h264-mp2.ts"));
  file.resize(188 * 2000);
  // Packet 100 cut short and followed by noise.
  std::vector<uint8_t> bad(file.size() - 188 + 77 + 4);
  std::copy(file.begin(), file.begin() + 188 * 100 + 77, bad.begin());
  const uint8_t noise[4] = {0x47, 0x00, 0x47, 0x13};
  std::copy(noise, noise + 4, bad.begin() + 188 * 100 + 77);
  std::copy(file.begin() + 188 * 101, file.end(), bad.begin() + 188 * 100 + 81);
  bad[188 * 500] = 0x00;  // a packet with its sync byte lost
  auto cap = Capture::from_bytes(bad, 0, "bad");
  EXPECT_GE(cap->packets(), 1990u);
  auto feed = std::make_shared<Feed>();
  feed->capture = cap;
  feed->plan.redate = true;
  TsGenerator g(feed);
  uint8_t p[188];
  int64_t due = 0, last = -1;
  for (size_t i = 0; i < 3 * cap->packets(); ++i) {
    g.next(p, &due);
    ASSERT_EQ(p[0], 0x47);
    ASSERT_GE(due, last);
    last = due;
  }
  EXPECT_THROW(Capture::from_bytes(std::vector<uint8_t>(1000, 0x47), 0, "nosync"), ScenarioError);
  EXPECT_THROW(Capture::from_bytes(std::vector<uint8_t>(100, 0), 0, "short"), ScenarioError);
}

namespace {

struct FixedTuner : TunedSource {
  std::optional<uint64_t> hz;
  std::optional<uint64_t> tuned_hz() const override { return hz; }
};

struct Demod : DemodModel {
  using DemodModel::locked;
};

struct Counter {
  std::atomic<uint64_t> bytes{0};
  std::atomic<int> size{0};
};

}  // namespace

// A demodulator locks only on the right frequency (within its range), kind and bandwidth;
// then its TS port gets the capture at the PCR's pace on the virtual clock. Off air: nothing;
// back on air: the stream goes on.
TEST(Demodulator, LocksOnlyWhereSetAndStreamsPaced) {
  win::VirtualClock clock;
  win::ScopedClock use(clock);
  RfScenario rf;
  load_scenario(rf, default_scenario_path(), kRunStart);
  FixedTuner tuner;
  Demod demod;
  demod.link(rf, tuner);
  TsPort port;
  Counter got;
  port.connect([&](const uint8_t*, size_t n) {
    got.bytes += n;
    got.size = int(n);
  });
  demod.attach_ts(port);
  struct Case {
    uint64_t hz;
    Reception rx;
    bool lock;
  } cases[] = {
      {191625000, {Standard::Dvbt, 7000000}, true},
      {191625000 + 250000, {Standard::Dvbt, 7000000}, true},   // inside 300 kHz
      {191625000 + 400000, {Standard::Dvbt, 7000000}, false},  // outside
      {191625000, {Standard::Dvbt, 8000000}, false},           // wrong bandwidth
      {191625000, {Standard::Qam256}, false},                  // wrong modulation
      {561000000, {Standard::Qam256}, true},
      {561000000, {Standard::Qam64}, false},
      {629028615, {Standard::Vsb8}, true},
      {969000000, {Standard::Dvbs, 0, 'V', 0, 1}, true},  // 10719 MHz through the low band LO
      {969000000, {Standard::Dvbs, 0, 'H', 0, 1}, false},
      {969000000, {Standard::Dvbs, 0, 'V', 1, 1}, false},
      {969000000, {Standard::Dvbs, 0, 'V', 0, 2}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hz);
    tuner.hz = c.hz;
    demod.set_reception(c.rx);
    demod.update_stream();
    EXPECT_EQ(demod.locked() != nullptr, c.lock);
    EXPECT_EQ(demod.streaming(), c.lock);
  }
  // No lock: time passes, no bytes.
  uint64_t before = got.bytes;
  clock.advance_ms(1000);
  EXPECT_EQ(got.bytes, before);
  // Locked on dvb-mpeg2-sd-mp2.ts: one second of virtual time brings about a second of it.
  tuner.hz = 191625000;
  demod.set_reception({Standard::Dvbt, 7000000});
  demod.update_stream();
  auto cap = rf.find(191625000, 0)->feed->capture;
  double per_second = double(cap->packets()) * 188 * 27e6 / double(cap->loop27());
  demod.settle_stream();
  for (int i = 0; i < 10; ++i) {
    clock.advance_ms(100);
    demod.settle_stream();
  }
  EXPECT_NEAR(double(got.bytes), per_second, per_second * 0.02);
  EXPECT_EQ(got.size, 188);
  // Off air: the stream stops reaching the port; restored, it resumes.
  rf.set_on_air(191625000, false);
  EXPECT_EQ(demod.locked(), nullptr);
  uint64_t off = got.bytes;
  clock.advance_ms(500);
  demod.settle_stream();
  EXPECT_LE(got.bytes - off, 188u * 2);
  rf.set_on_air(191625000, true);
  uint64_t on = got.bytes;
  clock.advance_ms(500);
  demod.settle_stream();
  EXPECT_GT(got.bytes - on, uint64_t(per_second * 0.4));
  // A fade changes what the chips report.
  EXPECT_TRUE(rf.fade(191625000, 40, 1200));
  EXPECT_EQ(demod.locked()->strength_pct, 40);
  EXPECT_EQ(demod.locked()->snr_cdb, 1200);
  // 204-byte mode, as the demodulator is set.
  demod.set_ts_packet_size(204);
  clock.advance_ms(100);
  demod.settle_stream();
  EXPECT_EQ(got.size, 204);
  demod.detach_ts();
  EXPECT_FALSE(demod.streaming());
}

// The LGDT3302 streams the carrier its mode register receives as soon as it is written, not
// only once its status is read: a live graph reads no status, and the tune that follows the
// PLL's (at its own address) is a write of the mode or a soft reset.
TEST(Demodulator, LgdtStreamsWhatItsModeReceivesWithoutAStatusRead) {
  win::VirtualClock clock;
  win::ScopedClock use(clock);
  RfScenario rf;
  load_scenario(rf, default_scenario_path(), kRunStart);
  FixedTuner tuner;
  Lgdt330x lg(3302);
  lg.link(rf, tuner);
  TsPort port;
  port.connect([](const uint8_t*, size_t) {});
  lg.attach_ts(port);
  struct Case {
    uint64_t hz;
    uint8_t mode;  // register 0's low bits: 3 8-VSB, 0 64-QAM, 1 256-QAM
    bool streams;
  } cases[] = {
      {629028615, 3, true},  {629028615, 1, false}, {561000000, 1, true},
      {561000000, 0, false}, {561000000, 3, false}, {605000000, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.hz) + " mode " + std::to_string(c.mode));
    tuner.hz = c.hz;
    lg.start(false);
    lg.write(0x00);
    lg.write(c.mode);
    lg.stop();
    EXPECT_EQ(lg.streaming(), c.streams);
  }
  lg.detach_ts();
}

// A narrowed capture range (the carrier's own) overrides the chip's.
TEST(Demodulator, CarrierCaptureRange) {
  RfScenario rf;
  load_scenario_text(rf, "[carrier]\nfrequency = 191.625 MHz\nkind = dvb-t\nbandwidth = 7 MHz\ncapture-range = 100 kHz\n",
                     "s", kRunStart);
  FixedTuner tuner;
  Demod demod;
  demod.link(rf, tuner);
  tuner.hz = 191500000;  // the channel's centre, 125 kHz off
  EXPECT_EQ(demod.locked(), nullptr);
  tuner.hz = 191625000 - 90000;
  EXPECT_NE(demod.locked(), nullptr);
}

namespace {

// A deliberately simple TS DMA board: a ring in host memory (bus address and size in
// registers 0x00 and 0x04), a run bit in 0x0C, and an interrupt (status 0x10, write one to
// clear; mask 0x14) each time a half of the ring has been filled.
class TsDmaBoard : public BoardModel {
 public:
  TsDmaBoard() {
    auto& f = add_function(PciIds{0x1AF4, 0x7A01, 0x1AF4, 0x0001, 0x048000, 0x01, 1});
    f.set_bar(0, {PciBar::Kind::Memory32, 0x1000});
  }
  uint32_t read(const RegisterAccess& a) override {
    std::lock_guard<std::mutex> g(m_);
    switch (a.offset) {
      case 0x08:
        return wp_;
      case 0x10:
        return status_;
      default:
        return a.offset < 0x20 ? regs_[a.offset / 4] : 0;
    }
  }
  void write(const RegisterAccess& a, uint32_t v) override {
    std::lock_guard<std::mutex> g(m_);
    if (a.offset == 0x10)
      status_ &= ~v;
    else if (a.offset < 0x20)
      regs_[a.offset / 4] = v;
    if (a.offset == 0x0C) wp_ = 0;
    set_interrupt(0, (status_ & regs_[0x14 / 4]) != 0);
  }
  void ts_data(int, const uint8_t* d, size_t n) override {
    std::lock_guard<std::mutex> g(m_);
    uint32_t size = regs_[1];
    if (!(regs_[3] & 1) || size < 2 * n) return;
    if (!dma_write(0, regs_[0] + wp_, d, n)) ++faults;
    uint32_t half = size / 2;
    uint32_t before = wp_ / half;
    wp_ = (wp_ + uint32_t(n)) % size;
    if (wp_ / half != before) status_ |= 1;
    set_interrupt(0, (status_ & regs_[0x14 / 4]) != 0);
  }
  int faults = 0;

 private:
  std::mutex m_;
  uint32_t regs_[8] = {};
  uint32_t wp_ = 0, status_ = 0;
};

}  // namespace

// The whole road a driver sees: a demodulator locked on a carrier feeds the board's TS port,
// the board writes the packets by DMA into the driver's common buffer and interrupts at each
// half; the driver's handler collects the halves. What arrives is the capture from its start.
TEST(Demodulator, StreamThroughBoardDmaAndInterrupts) {
  win::VirtualClock clock;
  win::ScopedClock use(clock);
  Machine m;
  m.set_access_cost(0, 0);
  TsDmaBoard board;
  m.plug(board, 0, 6);
  m.assign_resources();
  const uint32_t ring = 188 * 64;
  auto buf = m.memory().allocate(ring, true, board.function(0).requester_id());
  uint64_t regs = board.function(0).bar_address(0);
  m.mmio_write(regs + 0x00, 4, uint32_t(buf.bus));
  m.mmio_write(regs + 0x04, 4, ring);
  m.mmio_write(regs + 0x14, 4, 1);
  std::vector<uint8_t> got;
  size_t next_half = 0;
  InterruptLine& line = m.irq(board.function(0).interrupt_line());
  line.connect([&] {
    if (!(m.mmio_read(regs + 0x10, 4) & 1)) return false;
    m.mmio_write(regs + 0x10, 4, 1);
    got.insert(got.end(), buf.host + next_half * ring / 2, buf.host + (next_half + 1) * ring / 2);
    next_half ^= 1;
    return true;
  });
  line.start();
  m.mmio_write(regs + 0x0C, 4, 1);

  RfScenario rf;
  load_scenario(rf, default_scenario_path(), kRunStart);
  FixedTuner tuner;
  tuner.hz = 191625000;
  Demod demod;
  demod.link(rf, tuner);
  demod.set_reception({Standard::Dvbt, 7000000});
  demod.attach_ts(board.ts_port(0));
  for (int i = 0; i < 200; ++i) {
    clock.advance_ms(5);
    demod.settle_stream();
    line.wait_idle();
  }
  demod.detach_ts();
  line.stop();
  auto file = read_file(testdata("broadcast/dvb-mpeg2-sd-mp2.ts"));
  ASSERT_GT(got.size(), 188u * 1000);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), file.begin()));
  EXPECT_EQ(board.faults, 0);
  EXPECT_TRUE(m.memory().faults().empty());
  m.memory().free(buf.bus);
}

// Pacing off (benchmarks): the port gets packets as fast as it takes them, no clock needed.
TEST(Demodulator, UnpacedSourceRunsWithoutTime) {
  win::VirtualClock clock;
  win::ScopedClock use(clock);
  RfScenario rf;
  load_scenario(rf, default_scenario_path(), kRunStart);
  FixedTuner tuner;
  tuner.hz = 561000000;
  Demod demod;
  demod.link(rf, tuner);
  demod.set_reception({Standard::Qam256});
  const int64_t t0 = clock.now();
  TsPort port;
  std::atomic<uint64_t> bytes{0};
  port.connect([&](const uint8_t*, size_t n) { bytes += n; });
  demod.attach_ts(port, false);
  auto cap = rf.find(561000000, 0)->feed->capture;
  while (bytes < 3 * cap->packets() * 188) std::this_thread::yield();
  demod.detach_ts();
  EXPECT_EQ(clock.now(), t0);
}

// A chip model over I2C: the ZL10353 with a PLL behind it streams once its tuner lands on a
// carrier of the plan, and stops when retuned off it.
TEST(Demodulator, ChipModelStreamsWhereItLocks) {
  win::VirtualClock clock;
  win::ScopedClock use(clock);
  Board b;
  load_scenario(b.rf, default_scenario_path(), kRunStart);
  Zl10353 demod(b.bus, 0x14);
  PllTuner pll(166666, 36166667);
  b.bus.attach8(0x1E, demod);
  b.bus.attach8(0xC2, pll, &demod);
  demod.link(b.rf, pll);
  TsPort port;
  std::atomic<uint64_t> bytes{0};
  port.connect([&](const uint8_t*, size_t n) { bytes += n; });
  demod.attach_ts(port);
  auto tune = [&](uint16_t n) {
    uint8_t data[] = {0x67, 0xC2, uint8_t(n >> 8), uint8_t(n), 0xBC, 0x08};
    ASSERT_TRUE(b.master.Write(0x1E, sizeof data, data));
    uint8_t go[] = {0x70, 0x01};
    ASSERT_TRUE(b.master.Write(0x1E, 2, go));
  };
  auto rate = [&](uint16_t w) {
    uint8_t data[] = {0x65, uint8_t(w >> 8), uint8_t(w)};
    ASSERT_TRUE(b.master.Write(0x1E, sizeof data, data));
  };
  // Nominal rate words (45.056 MHz clock): only the carrier's own 7 MHz locks on it.
  const struct {
    uint16_t word;
    uint32_t hz;
  } words[] = {{0x67E5, 8000000}, {0x4DEC, 6000000}, {0x1234, 1}};
  for (const auto& w : words) {
    rate(w.word);
    tune(1282);  // 1282 x 166.666 kHz - 36.17 MHz = 177.499 MHz
    EXPECT_EQ(demod.bandwidth_hz(), w.hz) << w.word;
    EXPECT_FALSE(demod.streaming()) << w.word;
  }
  rate(0x5AE9);  // 7 MHz
  tune(1282);
  EXPECT_TRUE(demod.streaming());
  clock.advance_ms(200);
  demod.settle_stream();
  EXPECT_GT(bytes, 188u * 100);
  uint8_t st = 0x06, v = 0;
  ASSERT_TRUE(b.master.WriteThenRead(0x1E, 1, &st, 1, &v));
  EXPECT_EQ(v & 0x26, 0x26);
  tune(1300);  // 180.5 MHz: nothing there
  EXPECT_FALSE(demod.streaming());
  ASSERT_TRUE(b.master.WriteThenRead(0x1E, 1, &st, 1, &v));
  EXPECT_EQ(v & 0x26, 0);
  uint64_t before = bytes;
  clock.advance_ms(200);
  EXPECT_EQ(bytes, before);
  demod.detach_ts();
}

// The STV0299 on the plan's DVB-S transponder: locked in the low band (tone off) on the
// first DiSEqC port, not with the tone on or another port selected.
TEST(Demodulator, SatelliteBandAndPort) {
  Board b;
  load_scenario(b.rf, default_scenario_path(), kRunStart);
  Stv0299 demod;
  FixedTuner tuner;
  tuner.hz = 969000000;  // 10,719 MHz - 9,750 MHz
  b.bus.attach8(0xD0, demod);
  demod.link(b.rf, tuner);
  auto write = [&](std::vector<uint8_t> bytes) { ASSERT_TRUE(b.master.Write(0xD0, uint32_t(bytes.size()), bytes.data())); };
  auto locked = [&] {
    uint8_t r = 0x1B, v = 0;
    EXPECT_TRUE(b.master.WriteThenRead(0xD0, 1, &r, 1, &v));
    return v == 0x98;
  };
  auto port = [&](uint8_t last) {
    write({0x08, 0x06});
    for (uint8_t x : {uint8_t(0xE0), uint8_t(0x10), uint8_t(0x38), last}) write({0x09, x});
    write({0x08, 0x02});
  };
  port(0xF0);
  EXPECT_TRUE(locked());
  write({0x08, 0x03});  // 22 kHz tone: the high band
  EXPECT_FALSE(locked());
  write({0x08, 0x02});
  port(0xF4);  // port 2
  EXPECT_FALSE(locked());
  port(0xF1);  // port 1 again (horizontal bit set, polarisation not checked)
  EXPECT_TRUE(locked());
}

TEST(Scenario, DvbtTransmissionParameters) {
  auto e = parse_scenario(
      "[carrier]\nfrequency = 474 MHz\nkind = dvb-t\nbandwidth = 8 MHz\ntransmission-mode = 2K\n"
      "guard-interval = 1/4\nconstellation = QPSK\ncode-rate = 7/8\n"
      "[carrier]\nfrequency = 482 MHz\nkind = dvb-t\nbandwidth = 8 MHz\ntransmission-mode = 4k\n"
      "constellation = 16-qam\n",
      "t");
  ASSERT_EQ(e.size(), 2u);
  const auto& a = e[0].carrier.dvbt;
  EXPECT_EQ(a.mode, 0);
  EXPECT_EQ(a.guard, 3);
  EXPECT_EQ(a.constellation, 0);
  EXPECT_EQ(a.hp_rate, 4);
  const auto& b = e[1].carrier.dvbt;  // unnamed fields keep the common Australian set
  EXPECT_EQ(b.mode, 2);
  EXPECT_EQ(b.guard, 1);
  EXPECT_EQ(b.constellation, 1);
  EXPECT_EQ(b.hp_rate, 2);
}

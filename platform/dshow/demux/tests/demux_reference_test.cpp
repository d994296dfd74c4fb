// The demultiplexer against work done elsewhere: elementary streams against ffmpeg's copy of
// the same PID, transport packets against the input and ffmpeg's reading of them, sections
// against libdvbpsi; on real captures and on ffmpeg-made two-programme streams, clean and with
// lost packets and broken CRCs.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "demux_graph.h"
#include "dvbpsi_sections.h"
#include "ts_builder.h"
#include "vantra/testing.h"

using namespace demuxtest;
using dshow::test::CaptureSink;
namespace vt = vantra::testing;

namespace {

std::string Hex(uint16_t pid) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%x", pid);
  return b;
}

// What ffmpeg copies out of `in` for one PID, as raw data (nothing when ffmpeg cannot copy
// it, as for a stream listed in a PMT that never carries a packet).
Bytes FfmpegData(const std::filesystem::path& in, uint16_t pid, const vt::TempDir& dir) {
  auto out = dir / ("ff_" + Hex(pid) + ".bin");
  std::filesystem::remove(out);
  std::string cmd = "ffmpeg -v quiet -y -i " + vt::shell_quote(in.string()) + " -map 0:i:" + Hex(pid) +
                    " -c copy -f data " + vt::shell_quote(out.string());
  if (vt::run(cmd) != 0) return {};
  return vt::read_file(out);
}

// ffmpeg's copy is our elementary stream, or its tail from a start code on (ffmpeg drops video
// before the first picture it can size).
::testing::AssertionResult SameStream(const Bytes& ours, const Bytes& ref) {
  if (ref.size() > ours.size() || !std::equal(ref.begin(), ref.end(), ours.end() - long(ref.size())))
    return ::testing::AssertionFailure() << ours.size() << " bytes, ffmpeg " << ref.size();
  // ffmpeg starts at a start code of ours (where its parser could first begin).
  size_t skipped = ours.size() - ref.size();
  if (skipped > 0 && (ref.size() < 3 || ref[0] != 0 || ref[1] != 0 || ref[2] != 1))
    return ::testing::AssertionFailure() << "ffmpeg starts " << skipped << " bytes in, not at a start code";
  return ::testing::AssertionSuccess();
}

struct Probe {
  std::vector<uint16_t> av;    // video and audio PIDs
  std::vector<uint16_t> pmts;  // PMT PIDs
};

Probe ProbeStreams(const std::filesystem::path& in) {
  Probe p;
  std::string out;
  vt::run("ffprobe -v error -show_entries stream=id,codec_type -of csv=p=0 " + vt::shell_quote(in.string()), &out);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    std::string type = line.substr(0, comma), id = line.substr(comma + 1);
    if (type != "video" && type != "audio") continue;
    uint16_t pid = uint16_t(std::stoul(id, nullptr, 16));
    if (std::find(p.av.begin(), p.av.end(), pid) == p.av.end()) p.av.push_back(pid);
  }
  out.clear();
  vt::run("ffprobe -v error -show_entries program=pmt_pid -of csv=p=0 " + vt::shell_quote(in.string()), &out);
  std::istringstream pl(out);
  for (std::string line; std::getline(pl, line);)
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) p.pmts.push_back(uint16_t(std::stoul(line)));
  return p;
}

struct Outputs {
  std::map<uint16_t, CaptureSink*> es, psi;
  CaptureSink* tp = nullptr;
};

// Runs `ts` through the demultiplexer in random cuts: an ES pin per `es` PID, a section pin
// per `psi` PID, and one transport pin carrying `tp`.
Outputs Demux(DemuxGraph& g, const Bytes& ts, const std::vector<uint16_t>& es, const std::vector<uint16_t>& psi,
              const std::vector<uint16_t>& tp) {
  Outputs o;
  g.src->SetData(ts);
  g.src->SetRandomSizes(1000, 70000, 11);
  std::vector<CaptureSink*> all;
  for (uint16_t pid : es) {
    CaptureSink* s = nullptr;
    ULONG p = pid;
    g.AddOutput(u"es " + dshow::ToUtf16(Hex(pid)), TypeOf(MEDIATYPE_Video, GUID_NULL), &s)->MapPID(1, &p, MEDIA_ELEMENTARY_STREAM);
    o.es[pid] = s;
    all.push_back(s);
  }
  for (uint16_t pid : psi) {
    CaptureSink* s = nullptr;
    ULONG p = pid;
    g.AddOutput(u"psi " + dshow::ToUtf16(Hex(pid)), TypeOf(MEDIATYPE_MPEG2_SECTIONS, MEDIASUBTYPE_MPEG2DATA), &s)
        ->MapPID(1, &p, MEDIA_MPEG2_PSI);
    o.psi[pid] = s;
    all.push_back(s);
  }
  if (!tp.empty()) {
    std::vector<ULONG> pids(tp.begin(), tp.end());
    g.AddOutput(u"tp", TypeOf(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_TRANSPORT), &o.tp)
        ->MapPID(ULONG(pids.size()), pids.data(), MEDIA_TRANSPORT_PACKET);
    all.push_back(o.tp);
  }
  g.RunToEnd(all);
  return o;
}

std::vector<Bytes> Sections(CaptureSink* s) {
  std::vector<Bytes> out;
  for (auto& x : s->Samples()) out.push_back(x.bytes);
  return out;
}

class DemuxReference : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vt::have_program("ffmpeg") || !vt::have_program("ffprobe")) GTEST_SKIP() << "ffmpeg not installed";
  }
  // Two programmes (MPEG-2 video + MPEG audio each), PCR on the video PIDs.
  std::filesystem::path MakeTwoProgrammes() {
    auto out = dir / "two.ts";
    std::string cmd =
        "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=f=440:r=48000 "
        "-f lavfi -i testsrc2=size=352x288:rate=25 -f lavfi -i sine=f=880:r=44100 -t 3 "
        "-map 0 -map 1 -map 2 -map 3 -c:v mpeg2video -b:v 2M -c:a mp2 "
        "-program title=A:st=0:st=1 -program title=B:st=2:st=3 -f mpegts " +
        vt::shell_quote(out.string());
    EXPECT_EQ(vt::run(cmd), 0);
    return out;
  }

  vt::TempHome home;
  vt::TempDir dir;
};

TEST_F(DemuxReference, TwoProgrammeStreamAgainstFfmpegAndLibdvbpsi) {
  auto file = MakeTwoProgrammes();
  Bytes ts = vt::read_file(file);
  Probe p = ProbeStreams(file);
  ASSERT_EQ(p.av.size(), 4u);
  ASSERT_EQ(p.pmts.size(), 2u);
  std::vector<uint16_t> psi = {0x0000, 0x0011};
  psi.insert(psi.end(), p.pmts.begin(), p.pmts.end());
  const uint16_t video = p.av[0];
  std::vector<uint16_t> tp = {0x0000, p.pmts[0], video};
  DemuxGraph g;
  Outputs o = Demux(g, ts, p.av, psi, tp);

  for (uint16_t pid : p.av) {
    Bytes ref = FfmpegData(file, pid, dir);
    ASSERT_FALSE(ref.empty());
    EXPECT_TRUE(SameStream(o.es[pid]->Bytes(), ref)) << Hex(pid);
  }
  for (uint16_t pid : psi) {
    auto ref = DvbpsiSections(ts, pid);
    ASSERT_FALSE(ref.empty()) << Hex(pid);
    EXPECT_TRUE(Sections(o.psi[pid]) == ref) << Hex(pid) << ": " << o.psi[pid]->SampleCount() << " vs " << ref.size();
  }
  // Whole packets: exactly the input's packets of those PIDs, in order, one PID a sample...
  Bytes want;
  for (size_t i = 0; i + 188 <= ts.size(); i += 188)
    if (std::find(tp.begin(), tp.end(), tsutil::Pid(&ts[i])) != tp.end()) want.insert(want.end(), &ts[i], &ts[i + 188]);
  Bytes got = o.tp->Bytes();
  EXPECT_TRUE(got == want) << got.size() << " vs " << want.size();
  for (auto& s : o.tp->Samples())
    for (size_t i = 188; i < s.bytes.size(); i += 188) EXPECT_EQ(tsutil::Pid(&s.bytes[i]), tsutil::Pid(&s.bytes[0]));
  // ...and ffmpeg reads the same payload from them as from the whole stream.
  auto sub = dir / "tp.ts";
  vt::write_file(sub, got);
  Bytes fromSub = FfmpegData(sub, video, dir);
  EXPECT_FALSE(fromSub.empty());
  EXPECT_TRUE(fromSub == FfmpegData(file, video, dir));
}

TEST_F(DemuxReference, BroadcastCapturesAgainstFfmpegAndLibdvbpsi) {
  for (const char* name : {"dvb-mpeg2-sd-mp2.ts", "dvb-h264-mp2.ts", "dvb-mpeg2-two-programmes.ts",
                           "dvb-h264-teletext.ts", "dvb-eit-present-following.ts"}) {
    SCOPED_TRACE(name);
    auto file = vt::testdata(std::string("broadcast/") + name);
    Bytes ts = vt::read_file(file);
    ASSERT_FALSE(ts.empty());
    Probe p = ProbeStreams(file);
    std::vector<uint16_t> psi = {0x0000, 0x0011, 0x0012};
    psi.insert(psi.end(), p.pmts.begin(), p.pmts.end());
    DemuxGraph g;
    Outputs o = Demux(g, ts, p.av, psi, {});
    for (uint16_t pid : p.av) {
      if (PacketsOf(ts, pid).empty()) continue;  // listed, never sent
      Bytes ref = FfmpegData(file, pid, dir);
      EXPECT_FALSE(ref.empty()) << Hex(pid);
      EXPECT_TRUE(SameStream(o.es[pid]->Bytes(), ref)) << Hex(pid);
    }
    for (uint16_t pid : psi) {
      auto ref = DvbpsiSections(ts, pid);
      EXPECT_TRUE(Sections(o.psi[pid]) == ref) << Hex(pid) << ": " << o.psi[pid]->SampleCount() << " vs " << ref.size();
    }
  }
}

TEST_F(DemuxReference, LostPacketsAndBrokenCrcs) {
  auto file = MakeTwoProgrammes();
  Bytes clean = vt::read_file(file);
  Probe p = ProbeStreams(file);
  const uint16_t audio = p.av[1];
  // Drop the 20th packet of the audio PID, break the CRC of the 5th PAT section.
  Bytes ts;
  int audioSeen = 0, patSeen = 0;
  size_t lostAt = 0;
  for (size_t i = 0; i + 188 <= clean.size(); i += 188) {
    uint16_t pid = tsutil::Pid(&clean[i]);
    if (pid == audio && ++audioSeen == 20) {
      lostAt = i;
      continue;
    }
    ts.insert(ts.end(), &clean[i], &clean[i + 188]);
    if (pid == 0 && ++patSeen == 5) ts[ts.size() - 188 + 5 + 10] ^= 0x55;  // inside the CRC
  }
  ASSERT_GT(lostAt, 0u);

  DemuxGraph cg;
  Outputs co = Demux(cg, clean, {audio}, {0}, {});
  DemuxGraph g;
  Outputs o = Demux(g, ts, {audio}, {0}, {});

  // The PES that lost a packet is missing; the one after it is marked.
  auto before = co.es[audio]->Samples();
  auto after = o.es[audio]->Samples();
  ASSERT_EQ(after.size() + 1, before.size());
  size_t k = 0;
  while (k < after.size() && after[k].bytes == before[k].bytes) ++k;
  ASSERT_LT(k, after.size());
  EXPECT_TRUE(after[k].discontinuity);
  for (size_t i = k; i < after.size(); ++i) EXPECT_TRUE(after[i].bytes == before[i + 1].bytes) << i;
  EXPECT_TRUE(SameStream(co.es[audio]->Bytes(), FfmpegData(file, audio, dir)));

  // The broken section is dropped, as libdvbpsi drops it.
  auto sections = Sections(o.psi[0]);
  EXPECT_EQ(sections.size() + 1, Sections(co.psi[0]).size());
  EXPECT_TRUE(sections == DvbpsiSections(ts, 0));
}

}  // namespace

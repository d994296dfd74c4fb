// The TS-to-PS core against ffmpeg and ffprobe: the elementary streams of our program stream
// are those of the source transport stream, time stamps are the source's less the first PCR,
// SCR and DTS never go back; plus pack layout, the user data element, the interleaving rule,
// samples cut anywhere, a clock that wraps, and broken input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>

#include "support/tsrec_streams.h"
#include "ts2ps/ts2ps_core.h"
#include "tsutil/tsutil.h"
#include "vantra/testing.h"

namespace fs = std::filesystem;
namespace vt = vantra::testing;
using ts2ps::CTs2PsCore;

namespace {

std::vector<uint8_t> Convert(const std::vector<uint8_t>& ts, uint32_t pcr, uint32_t video, uint32_t audio,
                             const std::vector<size_t>& sizes = {25600}) {
  CTs2PsCore core;
  core.SetPids(pcr, video, audio);
  std::vector<uint8_t> out;
  size_t pos = 0, i = 0;
  while (pos < ts.size()) {
    size_t n = std::min(sizes[i++ % sizes.size()], ts.size() - pos);
    core.Convert(ts.data() + pos, n, out);
    pos += n;
  }
  core.Flush(out);
  return out;
}

struct Pack {
  size_t offset;
  int64_t scr;  // 27 MHz
  bool systemHeader;
  uint8_t streamId;
  int flags;
  int64_t pts, dts;  // 90 kHz
  size_t payload;
};

int64_t TimeStamp(const uint8_t* b) {
  return (int64_t{(b[0] >> 1) & 7} << 30) | (int64_t{b[1]} << 22) | (int64_t{b[2] >> 1} << 15) |
         (int64_t{b[3]} << 7) | (b[4] >> 1);
}

// Our program stream, pack by pack (each pack: header, optional system header, one PES).
std::vector<Pack> ParsePacks(const std::vector<uint8_t>& ps) {
  std::vector<Pack> packs;
  size_t pos = 0;
  while (pos + 14 <= ps.size()) {
    const uint8_t* p = &ps[pos];
    EXPECT_TRUE(p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xBA) << pos;
    if (!(p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xBA)) break;
    Pack k{};
    k.offset = pos;
    int64_t base = (int64_t{(p[4] >> 3) & 7} << 30) | (int64_t{p[4] & 3} << 28) | (int64_t{p[5]} << 20) |
                   (int64_t{p[6] >> 3} << 15) | (int64_t{p[6] & 3} << 13) | (int64_t{p[7]} << 5) | (p[8] >> 3);
    int64_t ext = ((p[8] & 3) << 7) | (p[9] >> 1);
    k.scr = base * 300 + ext;
    EXPECT_EQ(((p[10] << 14) | (p[11] << 6) | (p[12] >> 2)), static_cast<int>(ts2ps::kProgramMuxRate));
    pos += 14;
    if (ps[pos + 3] == 0xBB) {
      k.systemHeader = true;
      pos += 6 + ((ps[pos + 4] << 8) | ps[pos + 5]);
    }
    const uint8_t* e = &ps[pos];
    k.streamId = e[3];
    size_t length = (e[4] << 8) | e[5];
    k.flags = e[7] >> 6;
    if (k.flags & 2) k.pts = TimeStamp(e + 9);
    k.dts = k.flags == 3 ? TimeStamp(e + 14) : k.pts;
    k.payload = length - 3 - e[8];
    packs.push_back(k);
    pos += 6 + length;
  }
  EXPECT_EQ(pos, ps.size());
  return packs;
}

std::vector<uint8_t> Extract(const fs::path& file, const std::string& map, const std::string& format,
                             const fs::path& out) {
  vt::run("ffmpeg -v error -y -i " + vt::shell_quote(file.string()) + " -map " + map + " -c copy -f " + format + " " +
          vt::shell_quote(out.string()));
  return vt::read_file(out);
}

// ffprobe's packet time stamps (90 kHz) of one stream kind ("v" or "a") of a file.
std::vector<std::pair<int64_t, int64_t>> PacketTimes(const fs::path& file, const std::string& select) {
  std::string out;
  vt::run("ffprobe -v error -select_streams " + vt::shell_quote(select) + " -show_entries packet=pts,dts -of csv=p=0 " +
              vt::shell_quote(file.string()),
          &out);
  std::vector<std::pair<int64_t, int64_t>> times;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    long long pts = 0, dts = 0;
    if (std::sscanf(line.c_str(), "%lld,%lld", &pts, &dts) == 2) times.emplace_back(pts, dts);
  }
  return times;
}

void RemoveUserData(std::vector<uint8_t>& es) {
  auto it = std::search(es.begin(), es.end(), std::begin(ts2ps::kUserData), std::end(ts2ps::kUserData));
  ASSERT_NE(it, es.end());
  es.erase(it, it + 9);
  EXPECT_EQ(std::search(es.begin(), es.end(), std::begin(ts2ps::kUserData), std::end(ts2ps::kUserData)), es.end());
}

bool EndsWith(const std::vector<uint8_t>& whole, const std::vector<uint8_t>& tail) {
  return tail.size() <= whole.size() && std::equal(tail.begin(), tail.end(), whole.end() - static_cast<std::ptrdiff_t>(tail.size()));
}

// Checks one programme of a source transport stream against our program stream of it.
void CheckAgainstSource(const fs::path& src, int program, uint32_t pcr, uint32_t video, uint32_t audio,
                        const std::string& audioFormat, const fs::path& dir) {
  SCOPED_TRACE(src.string() + " programme " + std::to_string(program));
  auto ts = vt::read_file(src);
  auto ps = Convert(ts, pcr, video, audio);
  auto mpg = dir / ("p" + std::to_string(program) + ".mpg");
  vt::write_file(mpg, ps);

  // Structure: SCR never goes back; the first pack has the system header; the first video
  // pack starts with a sequence header, with the user data after the first sequence extension.
  auto packs = ParsePacks(ps);
  ASSERT_GT(packs.size(), 10u);
  EXPECT_TRUE(packs[0].systemHeader);
  for (size_t i = 1; i < packs.size(); ++i) ASSERT_GE(packs[i].scr, packs[i - 1].scr) << i;
  int64_t lastAudioPts = -1, lastVideoDts = -1;
  for (const Pack& k : packs) {
    if (k.streamId == 0xE0 && k.flags) {
      EXPECT_GE(k.dts, lastVideoDts);
      lastVideoDts = k.dts;
      EXPECT_LE(k.scr / 300, k.dts);  // data arrives before it is decoded
    } else if (k.streamId != 0xE0 && k.flags) {
      EXPECT_GT(k.pts, lastAudioPts);
      lastAudioPts = k.pts;
    }
  }

  std::string probe;
  vt::run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + vt::shell_quote(mpg.string()), &probe);
  EXPECT_NE(probe.find("mpeg2video"), std::string::npos) << probe;
  EXPECT_NE(probe.find(audioFormat), std::string::npos) << probe;

  // Elementary streams: ours are the source's from where recording began to the end.
  auto srcVideo = Extract(src, "0:p:" + std::to_string(program) + ":v", "mpeg2video", dir / "src.m2v");
  auto ourVideo = Extract(mpg, "0:v", "mpeg2video", dir / "our.m2v");
  auto srcAudio = Extract(src, "0:p:" + std::to_string(program) + ":a", audioFormat, dir / "src.a");
  auto ourAudio = Extract(mpg, "0:a", audioFormat, dir / "our.a");
  RemoveUserData(ourVideo);
  ASSERT_GT(ourVideo.size(), srcVideo.size() / 2);
  EXPECT_TRUE(EndsWith(srcVideo, ourVideo));
  ASSERT_GT(ourAudio.size(), srcAudio.size() / 2);
  EXPECT_TRUE(EndsWith(srcAudio, ourAudio));

  // Time stamps: the source's less the first PCR, frame for frame.
  for (const char* kind : {"v", "a"}) {
    auto srcTimes = PacketTimes(src, "#" + std::to_string(kind[0] == 'v' ? video : audio));
    auto ourTimes = PacketTimes(mpg, kind);
    ASSERT_GT(ourTimes.size(), 10u) << kind;
    ASSERT_GE(srcTimes.size(), ourTimes.size()) << kind;
    size_t skip = srcTimes.size() - ourTimes.size();
    int64_t offset = srcTimes[skip].first - ourTimes[0].first;
    EXPECT_GT(offset, 0) << kind;
    for (size_t i = 0; i < ourTimes.size(); ++i) {
      ASSERT_EQ(ourTimes[i].first + offset, srcTimes[skip + i].first) << kind << " " << i;
      ASSERT_EQ(ourTimes[i].second + offset, srcTimes[skip + i].second) << kind << " " << i;
    }
  }
}

}  // namespace

TEST(Ts2Ps, ProgrammesOfAnFfmpegStreamMatchTheSource) {
  vt::TempDir dir;
  auto src = tsrec_test::TwoProgrammeStream(dir.path());
  if (src.empty()) GTEST_SKIP() << "ffmpeg missing";
  CheckAgainstSource(src, 1, 0x100, 0x100, 0x101, "mp2", dir.path());
  CheckAgainstSource(src, 2, 0x102, 0x102, 0x103, "ac3", dir.path());
}

TEST(Ts2Ps, RealCaptureMatchesTheSource) {
  vt::TempDir dir;
  auto src = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts");
  CheckAgainstSource(src, 2064, 0x100, 0x1000, 0x1001, "mp2", dir.path());
}

TEST(Ts2Ps, SamplesCutAnywhereGiveTheSameProgramStream) {
  vt::TempDir dir;
  auto src = tsrec_test::TwoProgrammeStream(dir.path());
  if (src.empty()) GTEST_SKIP() << "ffmpeg missing";
  auto ts = vt::read_file(src);
  auto whole = Convert(ts, 0x100, 0x100, 0x101);
  EXPECT_EQ(Convert(ts, 0x100, 0x100, 0x101, {1, 187, 189, 5000, 188 * 3}), whole);
}

TEST(Ts2Ps, PackLayoutAndInterleaving) {
  vt::TempDir dir;
  auto src = tsrec_test::TwoProgrammeStream(dir.path());
  if (src.empty()) GTEST_SKIP() << "ffmpeg missing";
  auto ts = vt::read_file(src);
  for (int program : {1, 2}) {
    uint32_t pcr = program == 1 ? 0x100 : 0x102;
    auto ps = Convert(ts, pcr, pcr, pcr + 1);
    auto packs = ParsePacks(ps);
    // The first video pack starts with a sequence header and carries PTS and DTS; the user
    // data element follows the first sequence extension, once.
    auto firstVideo = std::find_if(packs.begin(), packs.end(), [](const Pack& k) { return k.streamId == 0xE0; });
    ASSERT_NE(firstVideo, packs.end());
    size_t payloadAt = firstVideo->offset + (firstVideo->systemHeader ? 32 : 14) + 9 + 10;
    ASSERT_EQ(ps[payloadAt + 3], 0xB3);
    EXPECT_EQ(firstVideo->flags, 3);
    auto ext = std::search(ps.begin(), ps.end(), std::begin(ts2ps::kUserData), std::end(ts2ps::kUserData)) - 10;
    EXPECT_EQ(ext[3], 0xB5);
    EXPECT_EQ(ext[4] >> 4, 1);
    // Every pack holding a sequence header carries a system header; video packs hold 8192
    // bytes except the last of each picture.
    for (const Pack& k : packs) {
      size_t at = k.offset + (k.systemHeader ? 32 : 14);
      size_t payload = at + 9 + ps[at + 8];
      bool seq = k.streamId == 0xE0 && ps[payload] == 0 && ps[payload + 1] == 0 && ps[payload + 2] == 1 &&
                 ps[payload + 3] == 0xB3;
      if (seq) {
        EXPECT_TRUE(k.systemHeader);
      }
      if (k.streamId == 0xE0) {
        EXPECT_LE(k.payload, ts2ps::kVideoPackPayload);
      }
    }
    // Audio ids: MPEG audio keeps its 0xC0 id, AC-3 goes as private stream 1.
    uint8_t audioId = program == 1 ? 0xC0 : 0xBD;
    EXPECT_TRUE(std::any_of(packs.begin(), packs.end(), [&](const Pack& k) { return k.streamId == audioId; }));
  }
}

TEST(Ts2Ps, TimeStampsFollowTheClockAcrossItsWrap) {
  vt::TempDir dir;
  auto src = tsrec_test::TwoProgrammeStream(dir.path());
  if (src.empty()) GTEST_SKIP() << "ffmpeg missing";
  auto ts = vt::read_file(src);
  auto plain = Convert(ts, 0x100, 0x100, 0x101);
  // The same stream with every PCR, PTS and DTS moved 2 s before the 33-bit wrap: the
  // program stream is the same, its clock starting at the first PCR either way.
  const uint64_t shift = (uint64_t{1} << 33) - 2 * 90000 - 126000;
  auto moved = ts;
  for (size_t pos = 0; pos + 188 <= moved.size(); pos += 188) {
    uint8_t* p = &moved[pos];
    if (auto base = tsutil::PcrBase(p, tsutil::kAnyPid)) {
      uint64_t b = (*base + shift) & 0x1FFFFFFFFull;
      p[6] = static_cast<uint8_t>(b >> 25);
      p[7] = static_cast<uint8_t>(b >> 17);
      p[8] = static_cast<uint8_t>(b >> 9);
      p[9] = static_cast<uint8_t>(b >> 1);
      p[10] = static_cast<uint8_t>((p[10] & 0x7F) | ((b & 1) << 7));
    }
    if (!tsutil::PayloadUnitStart(p) || tsutil::Pid(p) == 0 || tsutil::Pid(p) >= 0x1000) continue;
    size_t off = (tsutil::AdaptationFieldControl(p) & 2) ? 5 + p[4] : 4;
    uint8_t* e = p + off;
    if (off + 19 > 188 || e[0] || e[1] || e[2] != 1) continue;
    int flags = e[7] >> 6;
    for (int k = 0; k < (flags == 3 ? 2 : flags == 2 ? 1 : 0); ++k) {
      uint8_t* t = e + 9 + 5 * k;
      uint64_t v = (static_cast<uint64_t>(TimeStamp(t)) + shift) & 0x1FFFFFFFFull;
      t[0] = static_cast<uint8_t>((t[0] & 0xF1) | ((v >> 29) & 0x0E));
      t[1] = static_cast<uint8_t>(v >> 22);
      t[2] = static_cast<uint8_t>(((v >> 14) & 0xFE) | 1);
      t[3] = static_cast<uint8_t>(v >> 7);
      t[4] = static_cast<uint8_t>(((v << 1) & 0xFE) | 1);
    }
  }
  EXPECT_EQ(Convert(moved, 0x100, 0x100, 0x101), plain);
}

TEST(Ts2Ps, NothingBeforeThePcrAndBrokenInputIsSafe) {
  vt::TempDir dir;
  auto src = tsrec_test::TwoProgrammeStream(dir.path());
  if (src.empty()) GTEST_SKIP() << "ffmpeg missing";
  auto ts = vt::read_file(src);
  // No PCR on the PCR PID: nothing comes out.
  EXPECT_TRUE(Convert(ts, 0x1FF0, 0x100, 0x101).empty());
  // Damaged copies: flipped bytes, cut packets, adaptation lengths past the packet, PES
  // headers longer than their packet. Whatever comes out is still packs.
  std::mt19937 rng(3);
  for (int round = 0; round < 4; ++round) {
    auto bad = ts;
    for (int i = 0; i < 3000; ++i) {
      size_t at = rng() % bad.size();
      switch (rng() % 4) {
        case 0: bad[at] = static_cast<uint8_t>(rng()); break;
        case 1: bad.erase(bad.begin() + static_cast<std::ptrdiff_t>(at), bad.begin() + static_cast<std::ptrdiff_t>(std::min(bad.size(), at + rng() % 200))); break;
        case 2: if (at % 188 == 0 && at + 5 < bad.size()) { bad[at + 3] |= 0x20; bad[at + 4] = 0xFF; } break;
        case 3: if (at + 14 < bad.size()) { bad[at] = 0; bad[at + 1] = 0; bad[at + 2] = 1; bad[at + 8] = 0xF0; } break;
      }
    }
    auto ps = Convert(bad, 0x100, 0x100, 0x101, {1000 + rng() % 30000});
    ParsePacks(ps);
  }
}

TEST(Ts2Ps, PesHeaderFillingItsPacketGivesTheSameProgramStream) {
  // Each video and audio PES of the capture is split so that its header fills the first
  // packet alone (stuffing before it) and its first bytes follow in a packet of their own:
  // the program stream must be the same as that of the capture as it stands (the first
  // picture keeps its PTS though its sequence header comes in the PES's second packet).
  auto ts = vt::read_file(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts"));
  std::vector<uint8_t> split;
  // The continuity counters run on across the added packets.
  std::map<int, uint8_t> counter;
  auto put = [&](const uint8_t* packet) {
    split.insert(split.end(), packet, packet + 188);
    if (!(tsutil::AdaptationFieldControl(packet) & 1)) return;
    uint8_t& flags = split[split.size() - 188 + 3];
    auto [at, first] = counter.try_emplace(tsutil::Pid(packet), flags & 0x0F);
    if (!first) at->second = (at->second + 1) & 0x0F;
    flags = static_cast<uint8_t>((flags & 0xF0) | at->second);
  };
  size_t splits = 0;
  for (size_t pos = 0; pos + 188 <= ts.size(); pos += 188) {
    const uint8_t* p = &ts[pos];
    const int pid = tsutil::Pid(p);
    const size_t header = 9 + size_t{p[12]};
    const bool pes = p[4] == 0 && p[5] == 0 && p[6] == 1;
    if ((pid != 0x1000 && pid != 0x1001) || !tsutil::PayloadUnitStart(p) || tsutil::AdaptationFieldControl(p) != 1 ||
        !pes || 4 + header >= 188) {
      put(p);
      continue;
    }
    ++splits;
    // Packet one: adaptation field of stuffing, then the PES header up to the packet's end.
    uint8_t first[188];
    std::memset(first, 0xFF, sizeof first);
    std::memcpy(first, p, 4);
    first[3] = static_cast<uint8_t>((p[3] & 0xCF) | 0x30);
    first[4] = static_cast<uint8_t>(188 - 5 - header);
    first[5] = 0;
    std::memcpy(first + 188 - header, p + 4, header);
    // Packet two: the rest of the payload, stuffed to the packet's size, without the start flag.
    const size_t rest = 184 - header;
    uint8_t second[188];
    std::memset(second, 0xFF, sizeof second);
    std::memcpy(second, p, 4);
    second[1] = static_cast<uint8_t>(p[1] & ~0x40);
    second[3] = first[3];
    second[4] = static_cast<uint8_t>(183 - rest);
    second[5] = 0;
    std::memcpy(second + 188 - rest, p + 4 + header, rest);
    put(first);
    put(second);
  }
  ASSERT_GT(splits, 50u);
  const auto plain = Convert(ts, 0x100, 0x1000, 0x1001);
  ASSERT_GT(plain.size(), 100'000u);
  EXPECT_EQ(Convert(split, 0x100, 0x1000, 0x1001), plain);
}

// Streams and probes shared by the recording filters' tests: a two-programme transport
// stream made with ffmpeg at test time, and ffprobe's view of a file's programmes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vantra/testing.h"

namespace tsrec_test {

// Two programmes (MPEG-2 video with B-frames): 1 = 25 fps + MP2 on PIDs 0x100/0x101 (PMT
// 0x1000, PCR 0x100), 2 = 29.97 fps + AC-3 on 0x102/0x103 (PMT 0x1001, PCR 0x102).
// Made once per test program in `dir`; empty path when ffmpeg is missing.
inline std::filesystem::path TwoProgrammeStream(const std::filesystem::path& dir, double seconds = 4) {
  namespace vt = vantra::testing;
  if (!vt::have_program("ffmpeg")) return {};
  auto out = dir / "two.ts";
  if (std::filesystem::exists(out)) return out;
  std::string cmd =
      "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=f=440:sample_rate=48000 "
      "-f lavfi -i testsrc2=size=320x240:rate=30000/1001 -f lavfi -i sine=f=660:sample_rate=48000 -t " +
      std::to_string(seconds) +
      " -map 0:v -map 1:a -map 2:v -map 3:a -c:v mpeg2video -bf 2 -g 12 -b:v 1M -c:a:0 mp2 -c:a:1 ac3 "
      "-program title=A:st=0:st=1 -program title=B:st=2:st=3 -f mpegts " +
      vt::shell_quote(out.string());
  if (vt::run(cmd) != 0) return {};
  return out;
}

// ffprobe's programmes and streams of a file, in its compact form
// ("program|program_num=2|pmt_pid=4097|pcr_pid=258|stream|codec_name=...|id=0x102...").
inline std::string ProbePrograms(const std::filesystem::path& file) {
  namespace vt = vantra::testing;
  std::string out;
  vt::run("ffprobe -v error -show_entries program=program_num,pmt_pid,pcr_pid:program_stream=id,codec_name "
          "-of compact=nk=0 " + vt::shell_quote(file.string()), &out);
  return out;
}

inline std::vector<uint8_t> Concat(const std::vector<std::filesystem::path>& files) {
  std::vector<uint8_t> all;
  for (const auto& f : files) {
    auto b = vantra::testing::read_file(f);
    all.insert(all.end(), b.begin(), b.end());
  }
  return all;
}

}  // namespace tsrec_test

// The stream set both accelerator decoders (the DXVA MPEG-2 filter and kx_mpeg2dxva) are checked
// on against ffmpeg and libmpeg2: ffmpeg encodings with the coding tools broadcasters use, the
// test writer's field pictures and rare tools, and a dual-prime stream of mjpegtools' encoder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "stream_writer.h"
#include "vantra/testing.h"

namespace vantra::testing {

struct EncodeCase {
  const char* name;
  int width, height, frames;
  const char* options;
};

// Streams of moving test pictures with the coding tools broadcasters use.
inline constexpr EncodeCase kEncodeCases[] = {
    {"progressive IBBP", 352, 288, 14, "-bf 2 -g 12 -q:v 5"},
    {"interlaced, top field first", 352, 288, 14, "-flags +ildct+ilme -top 1 -bf 2 -g 12 -q:v 4"},
    {"interlaced, bottom field first", 352, 288, 10, "-flags +ildct+ilme -top 0 -bf 2 -g 9 -q:v 4"},
    {"intra only", 352, 288, 6, "-g 1 -q:v 3"},
    {"alternate scan, intra VLC, non-linear quantiser", 352, 288, 10,
     "-flags +ildct+ilme -alternate_scan 1 -intra_vlc 1 -non_linear_quant 1 -qmax 28 -bf 2 -q:v 6"},
    {"DC precision 8", 352, 288, 6, "-dc 8 -bf 2 -q:v 3"},
    {"DC precision 9", 352, 288, 6, "-dc 9 -bf 2 -q:v 3"},
    {"DC precision 10", 352, 288, 8, "-dc 10 -bf 1 -q:v 4"},
    {"DC precision 11, quantiser 1", 352, 288, 6, "-dc 11 -qscale:v 1 -bf 2"},
    {"loaded matrices", 352, 288, 8,
     "-bf 2 -q:v 4 -intra_matrix 8,16,19,22,26,27,29,34,16,16,22,24,27,29,34,37,19,22,26,27,29,34,34,38,22,22,26,27,"
     "29,34,37,40,22,26,27,29,32,35,40,48,26,27,29,32,35,40,48,58,26,27,29,34,38,46,56,69,27,29,35,38,46,56,69,90 "
     "-inter_matrix 16,17,18,19,20,21,22,23,17,18,19,20,21,22,23,24,18,19,20,21,22,23,24,25,19,20,21,22,23,24,26,27,"
     "20,21,22,23,25,26,27,28,21,22,23,24,26,27,28,30,22,23,24,26,27,28,30,31,23,24,25,27,28,30,31,33"},
    {"720x480 interlaced", 720, 480, 6, "-flags +ildct+ilme -top 0 -bf 2 -q:v 5"},
    {"1920x1080 interlaced", 1920, 1080, 4, "-flags +ildct+ilme -top 1 -bf 1 -b:v 20M"},
};

// The ffmpeg command that writes case `c` as an elementary stream to `out`.
inline std::string EncodeCommand(const EncodeCase& c, const std::filesystem::path& out) {
  const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
  return "ffmpeg -v fatal -y -f lavfi -i testsrc2=size=" + size + ":rate=25 -frames:v " + std::to_string(c.frames) +
         " -pix_fmt yuv420p -c:v mpeg2video " + c.options + " -f mpeg2video " + shell_quote(out.string());
}

// Field pictures (both fields on one surface, an I field followed by a P field, the second field
// of a P frame predicting from its first), 16x8 and dual-prime prediction in fields and frames,
// concealment vectors and coefficients that saturate: seven frames of the writer's.
constexpr int kRareToolsWidth = 96, kRareToolsHeight = 64, kRareToolsFrames = 7;
inline void WriteRareToolsStream(StreamWriter& w) {
  w.Sequence();
  w.Picture(WriterPicture{1, 1, false, false, true, true, false});
  w.Picture(WriterPicture{2, 2, true, false, false, true, true});
  w.Picture(WriterPicture{2, 3, false, false, false, true, false});
  w.Picture(WriterPicture{2, 2, false, false, false, false, false});
  w.Picture(WriterPicture{2, 1, true, false, false, false, false});
  w.Picture(WriterPicture{1, 1, false, false, true, true, false});
  w.Picture(WriterPicture{2, 2, true, false, false, true, false});
  w.Picture(WriterPicture{3, 1, false, false, false, true, false});
  w.Picture(WriterPicture{3, 2, true, false, false, true, false});
  w.Picture(WriterPicture{3, 3, false, false, false, false, false});
  w.Picture(WriterPicture{3, 3, false, true, false, true, false});
  w.End();
}

// mjpegtools' encoder with dual prime and no B pictures, 352x288, `frames` pictures to `out`.
inline std::string DualPrimeCommand(int frames, const std::filesystem::path& out) {
  return "ffmpeg -v fatal -f lavfi -i testsrc2=size=352x288:rate=25 -frames:v " + std::to_string(frames) +
         " -vf setfield=tff -pix_fmt yuv420p -f yuv4mpegpipe - |"
         " mpeg2enc -v 0 -f 3 -b 4000 -R 0 -I 1 --dualprime-mpeg2 -o " +
         shell_quote(out.string());
}

}  // namespace vantra::testing

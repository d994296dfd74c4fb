/*
 * Supplies both sides of a decode comparison. The ffmpeg command line cuts an elementary stream
 * out of a capture and decodes one to raw reference frames, while Decode pushes such a stream
 * through the video buffer and the container and collects what the container writes. Failed
 * commands and calls are recorded as expectations that do not stop the helper, so a caller should
 * check picture counts before indexing. Decode replaces the shared module folder list for its run,
 * so two runs must not overlap.
 */
#include "vcwrap_testing.h"

#include <gtest/gtest.h>

#include "win/module.h"

namespace vcwrap_test {

using vantra::testing::run;
using vantra::testing::shell_quote;

std::vector<uint8_t> ExtractEs(const vantra::testing::TempDir& dir, const std::string& capture,
                               const std::string& format) {
  const auto out = dir / ("es." + format);
  const std::string cmd = "ffmpeg -nostdin -hide_banner -v error -y -i " +
                          shell_quote(vantra::testing::testdata("broadcast/" + capture).string()) +
                          " -map 0:v:0 -c copy -f " + format + " " + shell_quote(out.string());
  EXPECT_EQ(run(cmd), 0) << cmd;
  return vantra::testing::read_file(out);
}

std::vector<std::vector<uint8_t>> FfmpegFrames(const vantra::testing::TempDir& dir, const std::vector<uint8_t>& es,
                                               const std::string& pix_fmt, int frames, int width, int height,
                                               const std::string& input_options, const std::string& output_options) {
  // The names are fixed: a later call with the same dir overwrites both files, which does no harm
  // to earlier results because frames are returned in memory.
  const auto in = dir / "ref.es", out = dir / "ref.raw";
  vantra::testing::write_file(in, es);
  const std::string cmd = "ffmpeg -nostdin -hide_banner -v error -y " + input_options + " -i " +
                          shell_quote(in.string()) + " -frames:v " + std::to_string(frames) +
                          " " + output_options + " -fps_mode passthrough -f rawvideo -pix_fmt " + pix_fmt + " " + shell_quote(out.string());
  EXPECT_EQ(run(cmd), 0) << cmd;
  const std::vector<uint8_t> raw = vantra::testing::read_file(out);
  // The default fits 8-bit 4:2:0, 518400 bytes at 720 x 480; another pixel layout needs its own
  // line below, or the frames are cut at wrong offsets.
  size_t frame_bytes = static_cast<size_t>(width) * height * 3 / 2;
  if (pix_fmt == "bgr24") frame_bytes = static_cast<size_t>(width) * height * 3;
  if (pix_fmt == "bgra") frame_bytes = static_cast<size_t>(width) * height * 4;
  std::vector<std::vector<uint8_t>> v;
  for (size_t at = 0; at + frame_bytes <= raw.size(); at += frame_bytes)
    v.emplace_back(raw.begin() + static_cast<ptrdiff_t>(at), raw.begin() + static_cast<ptrdiff_t>(at + frame_bytes));
  return v;
}

std::string CodecFolder() { return std::string(KX_BIN_DIR) + "/"; }

Output Decode(const std::vector<uint8_t>& es, const DecodeRun& r) {
  namespace vc = vantra::vcwrap;
  win::seams::module_folders().set([] { return std::vector<std::filesystem::path>{KX_BIN_DIR}; });
  Output out;
  auto* buffer = static_cast<vc::CVideoBuffer*>(CreateIVideoBuffer());
  auto* container = CreateIVCContainer();
  EXPECT_EQ(buffer->SetCodecType(r.codec), 1);
  buffer->Reset();
  EXPECT_EQ(container->Open(CodecFolder().c_str(), r.codec, 0, 0, r.mode), 1);
  container->SetOutputFormat(r.format, r.display, 0, r.out_width, r.out_height);
  size_t at = 0;
  int64_t time = 10'000'000;
  uint32_t piece = 1;
  while (at < es.size() && static_cast<int>(out.pictures.size()) < r.frames) {
    piece = piece * 1103515245u + 12345u;
    // The fixed generator gives the same cuts on each run, from 1000 to 30999 bytes until the
    // stream runs out; the first piece is 21654 bytes if the stream is that long.
    const size_t n = std::min<size_t>(es.size() - at, 1000 + (piece >> 8) % 30000);
    buffer->PutData(es.data() + at, static_cast<int32_t>(n), 1, static_cast<uint32_t>(time),
                    static_cast<uint32_t>(time >> 32));
    at += n;
    time += 400'000;
    while (static_cast<int>(out.pictures.size()) < r.frames) {
      vc::AccessUnit* unit = buffer->GetAccessUnit();
      if (!unit) break;
      container->Decode(unit, r.flags);
      vc::DecodedPicture pic{};
      // A unit may yield no picture; the loop then goes on to the next unit already buffered.
      if (!container->GetPicture(&pic)) continue;
      const vc::StreamInfo* info = container->GetStreamInfo();
      out.width = info->width;
      out.height = info->height;
      // The caller must set both pitch and size: an empty std::function throws when called.
      const int pitch = r.pitch(info->width, info->height);
      std::vector<uint8_t> sample(static_cast<size_t>(r.size(info->width, info->height, pitch)), 0xEE);
      EXPECT_EQ(container->CopyPicture(sample.data(), pitch, static_cast<int32_t>(sample.size())), 1);
      out.pictures.push_back(std::move(sample));
      // -1 marks a picture without a sync point, whatever its timestamp holds.
      out.times.push_back(pic.syncpoint ? pic.timestamp : -1);
    }
  }
  container->Close();
  CloseIVCContainer(container);
  CloseIVideoBuffer(buffer);
  win::seams::module_folders().reset();
  return out;
}

}  // namespace vcwrap_test

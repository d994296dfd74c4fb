// Writes the T-DMB ensemble the T-DMB board's scenario plays: one video service (a T-DMB
// transport stream of test picture and tone, sub-channel 1 at 544 kbit/s, a loop of whole
// pictures and sound frames) and one radio
// service (MUSICAM tone, sub-channel 5 at 128 kbit/s), as ETI-NI frames, and beside them the
// video service's pictures as encoded (OUTPUT with ".h264").
// Usage: tdmb-make-ensemble OUTPUT.eti
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "tdmb/dab_writer.h"
#include "tdmb/ensemble_writer.h"
#include "vantra/testing.h"

namespace vt = vantra::testing;

constexpr double kSeconds = 4.0;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.eti\n", argv[0]);
    return 2;
  }
  try {
    vt::TempDir dir;
    tdmb::testing::EncodedMedia media;
    if (!tdmb::testing::EncodeMedia(dir.path(), kSeconds, media)) {
      std::fprintf(stderr, "the video service could not be encoded (ffmpeg)\n");
      return 1;
    }
    tdmb::testing::Description desc;
    desc.sps = media.sps;
    desc.pps = media.pps;
    const auto ts = tdmb::testing::EnsembleWriter(desc).Mux(media, 900000);
    // The carrier plays the frames in a loop and a receiver sees the service's times run on
    // by the loop's length each pass: the loop lasts until the last picture and the last
    // sound frame have ended (so that every stream goes on rising across the seam), or as
    // many 24 ms frames as its packets take (null packets fill the rest of each frame's
    // eight in the 544 kbit/s sub-channel). The sound lasts as long.
    const double end = std::max(double(media.videoUnits.size()) / media.fps,
                                double(media.audioFrames.size()) * 1024.0 / double(media.audioRate));
    const size_t frames = std::max((ts.size() / 188 + 7) / 8, size_t(std::ceil(end / 0.024 - 1e-9)));
    const auto mp2 = dir / "radio.mp2";
    if (vt::run("ffmpeg -v error -y -f lavfi -i 'sine=frequency=440:sample_rate=48000' -t " +
                std::to_string(double(frames) * 0.024 + 0.1) + " -ac 2 -c:a mp2 -b:a 128k -f mp2 " +
                vt::shell_quote(mp2.string())) != 0) {
      std::fprintf(stderr, "the radio service could not be encoded (ffmpeg)\n");
      return 1;
    }
    tdmb::testing::DabEnsemble e;
    e.label = "VANTRA ENSEMBLE";
    e.subchannels = {{1, 544, true, ts}, {5, 128, false, vt::read_file(mp2)}};
    e.services = {{0xC111, "VIDEO ONE", 1, true}, {0xC221, "RADIO ONE", 5, false}};
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out.parent_path());
    vt::write_file(out, tdmb::testing::JoinFrames(tdmb::testing::WriteEnsemble(e, frames)));
    // The video service's pictures as encoded, beside the ensemble: what a check of the
    // received picture compares with.
    std::filesystem::copy_file(dir / "media.h264", std::filesystem::path(out).replace_extension(".h264"),
                               std::filesystem::copy_options::overwrite_existing);
    return 0;
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "%s\n", ex.what());
    return 1;
  }
}

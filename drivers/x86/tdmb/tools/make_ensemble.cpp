// Writes the T-DMB ensemble the T-DMB board's scenario plays: one video service (a T-DMB
// transport stream of test picture and tone, sub-channel 1 at 544 kbit/s) and one radio
// service (MUSICAM tone, sub-channel 5 at 128 kbit/s), as ETI-NI frames, and beside them the
// video service's pictures as encoded (OUTPUT with ".h264").
// Usage: tdmb-make-ensemble OUTPUT.eti
#include <algorithm>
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
    const std::string tsPath = tdmb::testing::WriteServiceFile(dir.path(), kSeconds, "video.ts");
    if (tsPath.empty()) {
      std::fprintf(stderr, "the video service could not be encoded (ffmpeg)\n");
      return 1;
    }
    const auto ts = vt::read_file(tsPath);
    // The service's seconds in 24 ms frames (null packets fill the rest of each frame's eight
    // in the 544 kbit/s sub-channel), or more when it needs them; the sound lasts as long.
    const size_t frames = std::max((ts.size() / 188 + 7) / 8, size_t(kSeconds / 0.024));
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

// The ensemble writer's ETI-NI read by an outside receiver (dablin): sub-channel organisation,
// ensemble and service labels and identifiers as written, and its audio of each MUSICAM
// sub-channel (DAB audio frames: header CRC, scale-factor CRC, F-PAD) equal to our decoder's
// within one step of 16-bit PCM; our ETI reader gives each MUSICAM
// sub-channel's bytes back and the DMB sub-channel's transport stream through the outer decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "hw/eti.h"
#include "tdmb/dab_writer.h"
#include "tdmb/ensemble_writer.h"
#include "tdmb/musicam.h"
#include "vantra/testing.h"

namespace {

namespace vt = vantra::testing;
using Bytes = std::vector<uint8_t>;
using namespace tdmb::testing;

Bytes Mp2(const vt::TempDir& dir, uint32_t rate, const char* bitrate, double seconds) {
  auto path = dir / ("tone" + std::to_string(rate) + ".mp2");
  EXPECT_EQ(vt::run("ffmpeg -v error -y -f lavfi -i 'sine=frequency=440:sample_rate=" + std::to_string(rate) +
                    ",volume=4' -f lavfi -i 'sine=frequency=660:sample_rate=" + std::to_string(rate) +
                    "' -filter_complex amerge=inputs=2 -t " + std::to_string(seconds) + " -ac 2 -c:a mp2 -b:a " +
                    bitrate + " -f mp2 " + vt::shell_quote(path.string())),
            0);
  return vt::read_file(path);
}

std::vector<int16_t> Decode(const Bytes& mp2) {
  tdmb::CMusicamDecoder dec;
  std::vector<int16_t> pcm;
  dec.Receive(mp2.data(), mp2.size(), false,
              [&](const int16_t* p, size_t bytes, uint32_t) { pcm.insert(pcm.end(), p, p + bytes / 2); });
  return pcm;
}

// The outside receiver's PCM of one service (interleaved 32-bit float) and its log with the
// colour codes taken out.
struct ReceiverRun {
  std::vector<float> pcm;
  std::string log;
};

ReceiverRun RunReceiver(const vt::TempDir& dir, const std::filesystem::path& eti, const char* sid) {
  ReceiverRun r;
  std::string out;
  const auto logPath = dir / (std::string("dablin") + sid + ".log");
  EXPECT_EQ(vt::run(std::string("dablin -s ") + sid + " -p " + vt::shell_quote(eti.string()) + " 2>" +
                        vt::shell_quote(logPath.string()),
                    &out),
            0);
  r.pcm.resize(out.size() / sizeof(float));
  std::memcpy(r.pcm.data(), out.data(), r.pcm.size() * sizeof(float));
  const Bytes raw = vt::read_file(logPath);
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == 0x1B) {  // a colour code up to its 'm', a window title up to its bell
      const char end = i + 1 < raw.size() && raw[i + 1] == ']' ? '\a' : 'm';
      while (i < raw.size() && raw[i] != end) ++i;
      continue;
    }
    r.log += char(raw[i]);
  }
  return r;
}

// Ours against the receiver's, sample by sample: the largest difference in 16-bit steps. The
// receiver gives no PCM for the first frame (1,152 stereo samples) and all of every other;
// it starts decoding at the second, so its first frame out lacks the synthesis history ours
// has and is left out.
double MaxStepDifference(const std::vector<int16_t>& ours, const std::vector<float>& theirs) {
  constexpr size_t kFirst = 1152 * 2;
  EXPECT_EQ(theirs.size() + kFirst, ours.size());
  double worst = 0;
  for (size_t i = kFirst; i < theirs.size() && i + kFirst < ours.size(); ++i)
    worst = std::max(worst, std::abs(double(theirs[i]) * 32768.0 - ours[i + kFirst]));
  return worst;
}

TEST(DabEnsembleReference, OutsideReceiverReadsLabelsAndAudio) {
  if (!vt::have_program("dablin") || !vt::have_program("ffmpeg")) GTEST_SKIP() << "dablin or ffmpeg missing";
  vt::TempDir dir;
  // Encoded a step below the sub-channel rate (same allocation table), so each frame has room
  // for the DAB tail.
  const Bytes a48 = DabAudioFrames(Mp2(dir, 48000, "112k", 2.0), 128);
  const Bytes a24 = DabAudioFrames(Mp2(dir, 24000, "56k", 2.0), 64);
  const std::string tsPath = WriteServiceFile(dir.path(), 1.0, "dmb.ts");
  ASSERT_FALSE(tsPath.empty());
  const Bytes ts = vt::read_file(tsPath);
  ASSERT_FALSE(a48.empty());
  ASSERT_FALSE(a24.empty());

  DabEnsemble e;
  e.label = "VANTRA ENSEMBLE";
  e.subchannels = {{1, 544, true, ts}, {5, 128, false, a48}, {6, 64, false, a24}};
  e.services = {{0xC111, "VIDEO ONE", 1, true}, {0xC221, "RADIO 48", 5, false}, {0xC222, "RADIO 24", 6, false}};
  const size_t frames = a48.size() / 384;  // one 48 kHz frame every 24 ms
  const auto eti = WriteEnsemble(e, frames);
  const auto file = dir / "ensemble.eti";
  vt::write_file(file, JoinFrames(eti));

  // The outside receiver's view of the FIC: sub-channel organisation, services and labels
  // as written.
  const ReceiverRun r48 = RunReceiver(dir, file, "0xC221"), r24 = RunReceiver(dir, file, "0xC222");
  const std::string& log = r48.log;
  for (const char* line : {"SubChId  1: start   0 CUs, size 408 CUs, PL EEP 3-A = 544 kBit/s",
                           "SubChId  5: start 408 CUs, size  96 CUs, PL EEP 3-A = 128 kBit/s",
                           "SubChId  6: start 504 CUs, size  48 CUs, PL EEP 3-A =  64 kBit/s",
                           "SId 0xC221: audio service (SubChId  5, DAB , primary)",
                           "SId 0xC222: audio service (SubChId  6, DAB , primary)",
                           "EId 0xCE15: ensemble label 'VANTRA ENSEMBLE'",
                           "SId 0xC111: programme service label 'VIDEO ONE'",
                           "SId 0xC221: programme service label 'RADIO 48'",
                           "SId 0xC222: programme service label 'RADIO 24'",
                           "format: MPEG 1.0 Layer II, 48 kHz Stereo @ 128 kBit/s"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_NE(r24.log.find("format: MPEG 2.0 Layer II, 24 kHz Stereo @ 64 kBit/s"), std::string::npos) << r24.log;
  // Every frame passes the receiver's checks (a failed header CRC is logged as "(CRC)" and
  // its frame dropped) and its audio is ours.
  EXPECT_EQ(r48.log.find("(CRC)"), std::string::npos);
  EXPECT_EQ(r24.log.find("(CRC)"), std::string::npos);
  EXPECT_LE(MaxStepDifference(Decode(a48), r48.pcm), 1.0);
  EXPECT_LE(MaxStepDifference(Decode(a24), r24.pcm), 1.0);

  // Our own reader: each MUSICAM sub-channel carries the encoder's bytes (decoded to the same
  // PCM), the DMB sub-channel the transport stream once the outer code is undone (its first
  // eleven blocks fill the de-interleaver).
  Bytes got5, got6, gotTs;
  hw::OuterDecoder outer;
  for (const auto& f : eti) {
    hw::EtiFrame frame;
    ASSERT_EQ(hw::ReadEtiFrame(f.data(), f.size(), frame), hw::EtiError::None);
    const auto* s1 = frame.find(1);
    const auto* s5 = frame.find(5);
    const auto* s6 = frame.find(6);
    ASSERT_TRUE(s1 && s5 && s6);
    EXPECT_EQ(s5->startAddress, 408);
    got5.insert(got5.end(), s5->data, s5->data + s5->size);
    got6.insert(got6.end(), s6->data, s6->data + s6->size);
    outer.Feed(s1->data, s1->size, gotTs);
  }
  EXPECT_EQ(Decode(got5), Decode(a48));
  EXPECT_EQ(Decode(Bytes(got6.begin(), got6.begin() + long(std::min(got6.size(), a24.size())))),
            Decode(Bytes(a24.begin(), a24.begin() + long(std::min(got6.size(), a24.size())))));
  EXPECT_EQ(outer.dropped_packets(), 0u);
  ASSERT_GT(gotTs.size(), 188u * 100);
  size_t n = std::min(gotTs.size(), ts.size());
  EXPECT_TRUE(std::equal(gotTs.begin(), gotTs.begin() + long(n), ts.begin()));
}

}  // namespace

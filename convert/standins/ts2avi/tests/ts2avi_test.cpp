// The TS-to-AVI library loaded as the converter loads it: the broadcast capture and an
// ffmpeg-made programme with AC-3 turned into AVI files that ffprobe reads with the XVID (or
// DX50) tag, the asked size, every picture and the audio kept or made MP3, and that ffmpeg
// decodes without an error; the input's description; a stop while it runs; inputs, outputs
// and parameters it must refuse.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "convert_testing.h"
#include "ts2avi/ts2avi.h"
#include "vantra/testing.h"

namespace vt = vantra::testing;
namespace ct = convert_testing;
namespace fs = std::filesystem;
using namespace ts2avi;

namespace {

// Each test gets a fresh fixture from GoogleTest: SetUp loads the shared library and looks up its
// three entry points by name, so the test bodies call it through plain function pointers. Inputs
// that Made generates go into the fixture's own directory and are not shared between tests.
class Ts2AviLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp at once and the test body is not run, but TearDown still is,
    // with lib_ null.
    if (!vt::have_program("ffmpeg") || !vt::have_program("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    // RTLD_NOW resolves every undefined function here, so a missing dependency fails the load
    // instead of surfacing in the middle of a conversion.
    lib_ = dlopen(TS2AVI_LIBRARY, RTLD_NOW);
    ASSERT_NE(lib_, nullptr) << dlerror();
    info_ = reinterpret_cast<GetAvInfoFn>(dlsym(lib_, "GetAvInfo"));
    convert_ = reinterpret_cast<Ts2AviFn>(dlsym(lib_, "Ts2Avi"));
    status_ = reinterpret_cast<StatusProcessFn>(dlsym(lib_, "StatusProcess"));
    // A fatal failure in SetUp keeps the test body from running, which is why the bodies use the
    // three pointers without checking them.
    ASSERT_TRUE(info_ && convert_ && status_);
  }
  void TearDown() override {
    if (lib_) dlclose(lib_);
  }
  // A programme of MPEG-2 video at 0x100 and AC-3 at 0x101, `seconds` long.
  std::string Made(int seconds) {
    // The length is part of the name, so programmes of different lengths do not collide and a
    // second call for the same length reuses the file.
    const std::string made = (dir_ / ("made" + std::to_string(seconds) + ".ts")).string();
    if (!fs::exists(made)) {
      // A fatal assertion needs a function returning void, so a failed ffmpeg run is only recorded
      // here and the path is still returned.
      EXPECT_EQ(vt::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=720x480:rate=30000/1001 -f lavfi "
                        "-i sine=f=440:sample_rate=48000 -ac 2 -t " + std::to_string(seconds) +
                        " -c:v mpeg2video -b:v 5M -aspect 4:3 -c:a ac3 -f mpegts " + vt::shell_quote(made)),
                0);
    }
    return made;
  }
  static Ts2AviParams Params(int32_t mode, int32_t w, int32_t h, int32_t audioMode) {
    // The braces zero whatever fields are not set below.
    Ts2AviParams p{};
    p.mode = mode;
    p.width = w;
    p.height = h;
    p.keyInterval = 300;
    p.bitRate = 2'000'000;
    p.quality = 2;
    p.audioMode = audioMode;
    p.mp3Kbps = 128;
    return p;
  }
  int32_t Convert(const std::string& in, const std::string& out, int32_t vpid, int32_t apid, int32_t kind,
                  const Ts2AviParams& p) {
    return convert_(in.c_str(), 0, 0, 0, 0, out.c_str(), vpid, apid, kind, &p);
  }

  vt::TempDir dir_;
  void* lib_ = nullptr;
  GetAvInfoFn info_ = nullptr;
  Ts2AviFn convert_ = nullptr;
  StatusProcessFn status_ = nullptr;
};

std::string Capture() { return vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string(); }

}  // namespace

TEST_F(Ts2AviLibrary, DescribesTheProgramme) {
  AvInfo info{};
  ASSERT_EQ(info_(Capture().c_str(), 0x1000, 0x1001, kKindMpeg, &info), kOk);
  EXPECT_EQ(info.width, 720);
  EXPECT_EQ(info.height, 576);
  // Multiplying by 1.0 avoids integer division and compares the rate by value, so 25/1 and 50/2
  // would both pass.
  EXPECT_EQ(info.frameRateNum * 1.0 / info.frameRateDen, 25.0);
  EXPECT_EQ(info.sampleRate, 48000);
  EXPECT_EQ(info.channels, 2);
  // The tolerance of 40 ms is one picture at 25 pictures a second.
  EXPECT_NEAR(info.durationMs, 3336, 40);
  // The words the converter passes on sit at offsets 24 and 28.
  int32_t words[9];
  // Copies 36 bytes, so AvInfo must be at least that large. Word 6 then starts at byte 24 and word
  // 7 at byte 28.
  std::memcpy(words, &info, sizeof words);
  EXPECT_EQ(words[6], 48000);
  EXPECT_EQ(words[7], 2);
  // No audio PID: the video alone.
  ASSERT_EQ(info_(Capture().c_str(), 0x1000, 0, kKindMpeg, &info), kOk);
  // The record still held 48000 from the first call, so a zero shows that the call cleared the
  // field and did not just leave it alone.
  EXPECT_EQ(info.sampleRate, 0);
}

TEST_F(Ts2AviLibrary, MakesAviFilesOfTheProgramme) {
  const std::string made = Made(3);
  // Mode 1 is paired with the XVID tag and mode 2 with DX50. The first case scales to 352x288,
  // whose own shape is 11:9, yet expects 16:9: the display aspect has to be written to the file
  // and cannot follow from the picture size.
  const struct {
    std::string input;
    int32_t vpid, apid, kind, mode, width, height, audioMode;
    const char *tag, *audio, *aspect;
  } cases[] = {
      {Capture(), 0x1000, 0x1001, kKindMpeg, 1, 352, 288, kMp3, "XVID", "mp3", "16:9"},
      {made, 0x100, 0x101, kKindAc3, 1, 640, 480, kKeepAc3, "XVID", "ac3", "4:3"},
      {made, 0x100, 0x101, kKindAc3, 2, 320, 240, kMp3, "DX50", "mp3", "4:3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " " + c.tag + " " + c.audio);
    const std::string out = (dir_ / "out.avi").string();
    // Fatal, because the probes below have nothing to read when the conversion failed.
    ASSERT_EQ(Convert(c.input, out, c.vpid, c.apid, c.kind, Params(c.mode, c.width, c.height, c.audioMode)), kOk);
    EXPECT_EQ(ct::Probe("-show_entries format=format_name -of csv=p=0", out), "avi");
    EXPECT_EQ(ct::Probe("-select_streams v:0 -show_entries stream=codec_name,codec_tag_string,width,height,"
                        "display_aspect_ratio -of csv=p=0", out),
              std::string("mpeg4,") + c.tag + "," + std::to_string(c.width) + "," + std::to_string(c.height) + "," +
                  c.aspect);
    EXPECT_EQ(ct::Probe("-select_streams a:0 -show_entries stream=codec_name -of csv=p=0", out), c.audio);
    // Every picture of the programme, at its rate.
    const std::string frames = "-select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0";
    // Counting frames makes ffprobe decode the stream, so this compares pictures that really
    // decode and not a count taken from a header.
    EXPECT_EQ(ct::ProbeFirst(frames, out), ct::ProbeFirst(frames, c.input));
    EXPECT_EQ(ct::ProbeFirst("-select_streams v:0 -show_entries stream=r_frame_rate -of csv=p=0", out),
              ct::ProbeFirst("-select_streams v:0 -show_entries stream=r_frame_rate -of csv=p=0", c.input));
    // The audio lasts as long as the source's (within an MP3 frame and the encoder's delay).
    const std::string audioLength = "-select_streams a:0 -show_entries stream=duration -of csv=p=0";
    // An MP3 frame of 1152 samples at 48000 Hz lasts 24 ms, so 0.08 s leaves room for about three
    // of them.
    EXPECT_NEAR(std::stod(ct::ProbeFirst(audioLength, out)), std::stod(ct::ProbeFirst(audioLength, c.input)), 0.08);
    if (c.audioMode == kKeepAc3) {
      // Kept AC-3 is the source's, frame for frame.
      const std::string packets = "-select_streams a:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0";
      EXPECT_EQ(ct::ProbeFirst(packets, out), ct::ProbeFirst(packets, c.input));
    }
    // With -xerror ffmpeg exits with a failure on an error, and the null output discards what it
    // decodes.
    EXPECT_EQ(vt::run("ffmpeg -v error -xerror -i " + vt::shell_quote(out) + " -f null - 2>/dev/null"), 0);
    // The cases share one output name; removing the file keeps a later case from being judged by
    // an earlier one's result.
    fs::remove(out);
  }
}

TEST_F(Ts2AviLibrary, StopsWhileRunningWithACompleteFileOfWhatWasConverted) {
  const std::string made = Made(12);
  const std::string out = (dir_ / "stopped.avi").string();
  // Written by the conversion thread and polled by this one. The value -1 means that Convert has
  // not returned yet.
  std::atomic<int32_t> result{-1};
  std::thread run([&] { result = Convert(made, out, 0x100, 0x101, kKindAc3, Params(1, 720, 480, kMp3)); });
  StatusInfo st{};
  // Waits, bounded, until a tenth is done, then stops.
  for (int i = 0; i < 3000 && result < 0; ++i) {
    ASSERT_EQ(status_(kStatusQuery, &st), kOk);
    if (st.running && st.percentage >= 10) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // These checks use the last polled snapshot, taken before the stop is asked for.
  EXPECT_EQ(st.running, 1);
  EXPECT_GT(st.elapsed_time, 0.0f);
  EXPECT_LE(st.elapsedDone, st.elapsed_time);
  EXPECT_EQ(status_(kStatusStop, nullptr), kOk);
  // Joining first makes the result final and ensures Convert has returned before the file is
  // probed.
  run.join();
  EXPECT_EQ(result, kStopped);
  ASSERT_EQ(status_(kStatusQuery, &st), kOk);
  EXPECT_EQ(st.running, 0);
  const int frames = std::stoi(ct::ProbeFirst("-select_streams v:0 -count_frames -show_entries stream=nb_read_frames "
                                              "-of csv=p=0", out));
  EXPECT_GT(frames, 0);
  // Twelve seconds at 30000/1001 pictures a second come to about 359.6, so a lower count shows
  // that the conversion was cut short.
  EXPECT_LT(frames, 359);
  EXPECT_EQ(vt::run("ffmpeg -v error -xerror -i " + vt::shell_quote(out) + " -f null - 2>/dev/null"), 0);
  // A stop with nothing running is not kept for the next conversion.
  EXPECT_EQ(status_(kStatusStop, nullptr), kOk);
  EXPECT_EQ(Convert(Capture(), out, 0x1000, 0x1001, kKindMpeg, Params(1, 176, 144, kMp3)), kOk);
}

TEST_F(Ts2AviLibrary, RefusesWhatItCannotConvertAndLeavesNoFile) {
  const std::string garbage = (dir_ / "garbage.ts").string();
  // 0x47 is the transport stream sync byte, so every packet position looks valid and a check of
  // sync bytes alone would accept this file.
  vt::write_file(garbage, std::vector<uint8_t>(200'000, 0x47));
  const std::string out = (dir_ / "out.avi").string();
  const Ts2AviParams good = Params(1, 352, 288, kMp3);
  // Each copy differs from the good set in one field, so a refusal can be traced to that field.
  Ts2AviParams huge = good, badMode = good, negative = good;
  huge.width = 100'000;
  badMode.mode = 3;
  negative.height = -2;
  const struct {
    std::string input, output;
    int32_t vpid;
    // A pointer, so that a case can pass null.
    const Ts2AviParams* params;
    int32_t result;
  } cases[] = {
      {vt::testdata("broadcast/dvb-h264-mp2.ts").string(), out, 0x100, &good, kBadInput},  // no MPEG-2 video
      {vt::testdata("broadcast/dvb-mpeg2-two-programmes.ts").string(), out, 0x100, &good, kBadInput},  // tables only
      {garbage, out, 0x1000, &good, kBadInput},
      {(dir_ / "missing.ts").string(), out, 0x1000, &good, kBadInput},
      {Capture(), out, 0x1234, &good, kBadInput},  // no such PID
      {Capture(), (dir_ / "no" / "folder.avi").string(), 0x1000, &good, kBadOutput},
      {Capture(), out, 0x1000, &huge, kBadParams},
      {Capture(), out, 0x1000, &badMode, kBadParams},
      {Capture(), out, 0x1000, &negative, kBadParams},
      {Capture(), out, 0x1000, nullptr, kBadParams},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " -> " + c.output);
    // Calls the library directly because Convert takes its parameters by reference and could not
    // pass null.
    EXPECT_EQ(convert_(c.input.c_str(), 0, 0, 0, 0, c.output.c_str(), c.vpid, 0x1001, kKindMpeg, c.params), c.result);
    // Most cases share one output path and nothing deletes it in between, so a file left by one
    // case would fail the following ones too.
    EXPECT_FALSE(fs::exists(c.output));
  }
  AvInfo info{};
  EXPECT_EQ(info_(garbage.c_str(), 0x1000, 0x1001, kKindMpeg, &info), kBadInput);
  EXPECT_EQ(info_(Capture().c_str(), 0x1000, 0x1001, kKindMpeg, nullptr), kBadParams);
  EXPECT_EQ(status_(kStatusQuery, nullptr), kBadParams);
  // The pointer is not null here, so the refusal has to come from the unknown code 7.
  EXPECT_EQ(status_(7, &info), kBadParams);
}

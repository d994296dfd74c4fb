// The multiplexer library loaded as the converter loads it: an MPEG-2 elementary stream and
// an AC-3 or MP2 stream joined into a program stream (and a DVD one) that ffprobe reads with
// both streams, their codecs and the video's picture count and duration; the phases it
// reports; inputs it cannot read and a release while it runs.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include "convert_testing.h"
#include "mpeg2mux/mpeg2mux.h"
#include "vantra/testing.h"

namespace vt = vantra::testing;
using namespace mpeg2mux;

namespace {

class Mpeg2MuxLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vt::have_program("ffmpeg") || !vt::have_program("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    lib_ = dlopen(MPEG2MUX_LIBRARY, RTLD_NOW);
    ASSERT_NE(lib_, nullptr) << dlerror();
    create_ = reinterpret_cast<CreateMpeg2MuxClassFn>(dlsym(lib_, "CreateMpeg2MuxClass"));
    ASSERT_NE(create_, nullptr);
    ASSERT_EQ(vt::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=720x480:rate=30000/1001 -t 4 -c:v mpeg2video "
                      "-b:v 6M -f mpeg2video " + vt::shell_quote(video_.string())),
              0);
  }
  void TearDown() override {
    if (lib_) dlclose(lib_);
  }
  std::string Audio(const char* codec) {
    const auto a = dir_ / (std::string("audio.") + codec);
    vt::run("ffmpeg -v error -y -f lavfi -i sine=f=440:sample_rate=48000 -ac 2 -t 4 -c:a " + std::string(codec) +
            " -f " + codec + " " + vt::shell_quote(a.string()));
    return a.string();
  }
  std::string Probe(const std::filesystem::path& f, const std::string& what) {
    return convert_testing::ProbeValues(f, what);
  }

  vt::TempDir dir_;
  std::filesystem::path video_ = dir_ / "video.mpv";
  void* lib_ = nullptr;
  CreateMpeg2MuxClassFn create_ = nullptr;
};

}  // namespace

TEST_F(Mpeg2MuxLibrary, JoinsVideoAndAudioIntoAProgramStream) {
  for (const char* codec : {"ac3", "mp2"}) {
    for (uint8_t dvd : {0, 1}) {
      SCOPED_TRACE(std::string(codec) + (dvd ? " dvd" : ""));
      const auto out = dir_ / "out.mpg";
      Mpeg2Mux* m = create_();
      ASSERT_NE(m, nullptr);
      int32_t phase = -1, percent = -1;
      m->GetStatus(&phase, &percent);
      EXPECT_EQ(phase, kOpening);
      EXPECT_EQ(m->Mux(video_.c_str(), Audio(codec).c_str(), out.c_str(), dvd), 0);
      m->GetStatus(&phase, &percent);
      EXPECT_EQ(phase, kDone);
      EXPECT_EQ(percent, 100);
      m->Release();
      EXPECT_EQ(Probe(out, "-show_entries format=format_name"), "mpeg");
      EXPECT_EQ(Probe(out, "-show_entries stream=codec_type,codec_name"),
                std::string(dvd ? "dvd_nav_packet,data," : "") + "mpeg2video,video," +
                    (std::string(codec) == "ac3" ? "ac3" : "mp2") + ",audio");
      // Every picture of the elementary stream, in its 4 s.
      EXPECT_EQ(Probe(out, "-select_streams v -count_packets -show_entries stream=nb_read_packets"), "120");
      const double duration = std::stod(Probe(out, "-show_entries format=duration"));
      EXPECT_NEAR(duration, 4.0, 0.1);
    }
  }
}

TEST_F(Mpeg2MuxLibrary, FailsOnInputsItCannotReadAndLeavesNoOutput) {
  const auto out = dir_ / "out.mpg";
  const std::string audio = Audio("ac3");
  vt::write_file(dir_ / "garbage.mpv", std::vector<uint8_t>(5000, 0x47));
  const struct {
    const char* what;
    std::string video, audio, output;
  } cases[] = {
      {"no video file", (dir_ / "none.mpv").string(), audio, out.string()},
      {"video that is not MPEG-2", audio, audio, out.string()},
      {"no audio file", video_.string(), (dir_ / "none.ac3").string(), out.string()},
      {"output folder missing", video_.string(), audio, (dir_ / "no" / "out.mpg").string()},
  };
  for (const auto& c : cases) {
    Mpeg2Mux* m = create_();
    EXPECT_NE(m->Mux(c.video.c_str(), c.audio.c_str(), c.output.c_str(), 0), 0) << c.what;
    int32_t phase = 0, percent = 0;
    m->GetStatus(&phase, &percent);
    EXPECT_EQ(phase, kDone) << c.what;
    EXPECT_LT(percent, 100) << c.what;
    m->Release();
    EXPECT_FALSE(std::filesystem::exists(out)) << c.what;
  }
}

// An abort while Mux runs on another thread ends it with a failure and no output; one
// before Mux makes it fail at once.
TEST_F(Mpeg2MuxLibrary, AbortEndsARunningMux) {
  const auto out = dir_ / "out.mpg";
  const std::string audio = Audio("ac3");
  for (bool before : {false, true}) {
    Mpeg2Mux* m = create_();
    if (before) m->Abort();
    std::atomic<int32_t> result{-1};
    std::thread t([&] { result = m->Mux(video_.c_str(), audio.c_str(), out.c_str(), 0); });
    m->Abort();
    t.join();
    m->Release();
    // A Mux that had finished before the abort came is a success; otherwise nothing is left.
    if (result != 0 || before) {
      EXPECT_NE(result.load(), 0);
      EXPECT_FALSE(std::filesystem::exists(out));
    }
  }
}

// The converter library through its handler: the command contract, info records, the input's
// programmes, and whole TS-to-PS conversions of real captures checked with ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "avmedia/avi_mux.h"
#include "convert_testing.h"
#include "graph_events.h"
#include "converter/converter.h"
#include "pump/psip_parser.h"
#include "win/debug.h"
#include "win/module.h"

namespace vt = vantra::testing;
namespace fs = std::filesystem;
namespace ct = convert_testing;
using namespace converter;

namespace {

intptr_t Get(uint32_t id, void* value) {
  InfoRecord r{id, value};
  return Handler(kCmdGetInfo, &r);
}
intptr_t Set(uint32_t id, void* value) {
  InfoRecord r{id, value};
  return Handler(kCmdSetInfo, &r);
}
intptr_t SetName(uint32_t id, const std::string& name) {
  const char* p = name.c_str();
  return Set(id, &p);
}
int32_t Set32(uint32_t id, int32_t v) { return static_cast<int32_t>(Set(id, &v)); }
uint32_t Get32(uint32_t id) {
  uint32_t v = 0xDEADBEEF;
  Get(id, &v);
  return v;
}

// A handler object for one test; destroyed at the end.
struct Session {
  Session() {
    win::set_message_box_handler(nullptr);
    win::clear_recorded_message_boxes();
    EXPECT_EQ(Handler(kCmdCreate, nullptr), 0);
  }
  ~Session() { EXPECT_EQ(Handler(kCmdDestroy, nullptr), 0); }
};

struct Poll {
  uint32_t status = 0;
  int32_t percent = 0, speed = 0, remaining = 0;
};

// Polls as the program does (every 100 ms here) until the status leaves the running states.
std::vector<Poll> PollToEnd(int limitSeconds = 60) {
  std::vector<Poll> polls;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
  while (std::chrono::steady_clock::now() < end) {
    Poll p;
    p.percent = static_cast<int32_t>(Get32(kInfoPercent));
    p.status = Get32(kInfoStatus);
    p.speed = static_cast<int32_t>(Get32(kInfoSpeed));
    p.remaining = static_cast<int32_t>(Get32(kInfoRemaining));
    polls.push_back(p);
    if ((p.status & 0xFFFFF000) == STATUS_ALL_DONE || p.status == STATUS_FAILED) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return polls;
}

std::string Capture(const char* name) { return vt::testdata(std::string("broadcast/") + name).string(); }

}  // namespace

TEST(ConverterHandler, CommandContract) {
  vt::TempHome home;
  int32_t event = 0;
  // Without an object every command but create answers 5.
  for (uint32_t cmd : {uint32_t{kCmdDestroy}, uint32_t{kCmdStart}, uint32_t{kCmdStop}, uint32_t{kCmdGetInfo},
                       uint32_t{kCmdSetInfo}, uint32_t{kCmdGetEvent}, 2100u})
    EXPECT_EQ(Handler(cmd, &event), 5) << cmd;
  ASSERT_EQ(Handler(kCmdCreate, nullptr), 0);
  EXPECT_EQ(Handler(kCmdCreate, nullptr), 0);  // the first object stays
  void* second = nullptr;
  EXPECT_EQ(Create(&second, nullptr), 1);
  int foreign = 0;
  EXPECT_EQ(Destroy(&foreign), 5);
  EXPECT_EQ(Destroy(nullptr), 5);
  EXPECT_EQ(Handler(kCmdGetEvent, &event), 0);
  EXPECT_EQ(event, -1);
  EXPECT_EQ(Handler(2100, nullptr), 0);
  EXPECT_EQ(Get32(kInfoStatus), STATUS_IDLE);
  EXPECT_EQ(Get32(kInfoBoardModel), 0u);
  // Start before any settings: no output name.
  EXPECT_EQ(Handler(kCmdStart, nullptr), kStartNoOutput);
  EXPECT_EQ(Get32(kInfoStatus), STATUS_IDLE);
  EXPECT_EQ(Handler(kCmdDestroy, nullptr), 0);
  EXPECT_EQ(Handler(kCmdStart, nullptr), 5);
}

TEST(ConverterHandler, SettingsRoundTripThroughInfoRecords) {
  vt::TempHome home;
  Session s;
  for (uint32_t id = 0x203; id <= 0x20F; ++id) {
    EXPECT_EQ(Set32(id, static_cast<int32_t>(id * 3)), 0);
    EXPECT_EQ(Get32(id), id * 3) << std::hex << id;
  }
  EXPECT_EQ(Set32(kInfoStored, 77), 0);
  EXPECT_EQ(Get32(kInfoStored), 77u);
  // Unknown ids write nothing.
  EXPECT_EQ(Get32(0x210), 0xDEADBEEFu);
  EXPECT_EQ(Get32(0x600), 0xDEADBEEFu);

  // Names fit a 256-byte field with their terminator; longer ones are refused, never cut.
  ASSERT_EQ(SetName(kInfoOutputName, "/tmp/out.mpg"), 0);
  EXPECT_EQ(SetName(kInfoOutputName, std::string(256, 'x')), kErrBadName);
  char buffer[256] = {};
  char* p = buffer;
  Get(kInfoOutputName, &p);
  EXPECT_STREQ(buffer, "/tmp/out.mpg");
  const std::string longest(255, 'y');
  EXPECT_EQ(SetName(kInfoOutputName, longest), 0);
  Get(kInfoOutputName, &p);
  EXPECT_EQ(std::string(buffer), longest);
}

TEST(ConverterHandler, ProgrammesOfTheInput) {
  vt::TempHome home;
  vt::TempDir dir;
  Session s;
  const std::string garbage = (dir / "garbage.ts").string();
  vt::write_file(garbage, std::vector<uint8_t>(100'000, 0x47));
  struct Case {
    std::string input;
    int32_t error;
    uint32_t programmes;
  } cases[] = {
      {Capture("dvb-mpeg2-sd-mp2.ts"), kErrNone, 1},
      {Capture("dvb-mpeg2-two-programmes.ts"), kErrNone, 2},
      {Capture("dvb-h264-mp2.ts"), kErrInput, 1},  // no MPEG video in the programme
      {garbage, kErrInput, 0},
      {(dir / "missing.ts").string(), kErrInput, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(SetName(kInfoInputName, c.input), c.error);
    EXPECT_EQ(Get32(kInfoError), uint32_t(c.error));
    // Every later record answers the error too.
    EXPECT_EQ(Set32(kInfoQuality, 1), c.error);
    pump::PatRecord pat{};
    Get(kInfoProgramList, &pat);
    EXPECT_EQ(pat.count, c.programmes);
  }
  // The second programme of the two can be chosen; the resolution of the first is known.
  ASSERT_EQ(SetName(kInfoInputName, Capture("dvb-mpeg2-two-programmes.ts")), kErrNone);
  pump::PatRecord pat{};
  Get(kInfoProgramList, &pat);
  ASSERT_EQ(pat.count, 2u);
  EXPECT_EQ(Set32(kInfoProgramList, pat.program_number[1]), kErrNone);
  ASSERT_EQ(SetName(kInfoInputName, Capture("dvb-mpeg2-sd-mp2.ts")), kErrNone);
  EXPECT_EQ(Get32(kInfoResolution), uint32_t(pump::kRes576i));
}

class ConverterRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vt::have_program("ffprobe") || !vt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    ASSERT_TRUE(ct::RegisterPlugins());
  }
  vt::TempHome home_;
  vt::TempDir dir_;
};

TEST_F(ConverterRun, TsToPsKeepsVideoAndAudioUnchanged) {
  Session s;
  const std::string input = Capture("dvb-mpeg2-sd-mp2.ts");
  const std::string output = (dir_ / "out.mpg").string();
  ASSERT_EQ(SetName(kInfoInputName, input), 0);
  ASSERT_EQ(SetName(kInfoOutputName, output), 0);
  Set32(kInfoTsToPs, 1);
  ASSERT_EQ(Handler(kCmdStart, nullptr), 0);
  // A second start while it runs changes nothing.
  EXPECT_EQ(Handler(kCmdStart, nullptr), kStartWrongState);
  EXPECT_EQ(Get32(kInfoError), 0u);
  const std::vector<Poll> polls = PollToEnd();
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls.back().status & 0xFFFFF000, STATUS_ALL_DONE);
  EXPECT_EQ(polls.back().percent, 100);
  int last = 0;
  for (const Poll& p : polls) {
    EXPECT_GE(p.percent, last);
    EXPECT_LE(p.percent, 100);
    EXPECT_GE(p.speed, 0);
    EXPECT_GE(p.remaining, 0);
    if ((p.status & 0xFFFFF000) == STATUS_CONVERTING) {
      EXPECT_EQ(uint32_t(p.percent), p.status & 0xFFF);
    }
    last = p.percent;
  }
  int32_t del = 1;
  EXPECT_EQ(Handler(kCmdStop, &del), 0);
  EXPECT_EQ(Get32(kInfoStatus), STATUS_IDLE);
  EXPECT_TRUE(fs::exists(output));  // the output is no temporary file

  // A program stream with the programme's MPEG-2 video and MP2 audio, lasting as long.
  EXPECT_EQ(ct::Probe("-show_entries format=format_name -of csv=p=0", output), "mpeg");
  const std::string codecs = ct::Probe("-show_entries stream=codec_name -of csv=p=0", output);
  EXPECT_TRUE(codecs == "mpeg2video\nmp2" || codecs == "mp2\nmpeg2video") << codecs;
  EXPECT_EQ(ct::Probe("-select_streams v:0 -show_entries stream=width,height,display_aspect_ratio -of csv=p=0", output),
            "720,576,16:9");
  const double inDur = std::stod(ct::Probe("-show_entries format=duration -of csv=p=0", input));
  const double outDur = std::stod(ct::Probe("-show_entries format=duration -of csv=p=0", output));
  EXPECT_NEAR(outDur, inDur, 0.08);
  // The elementary streams are the source's: the video byte for byte but for the remultiplexer's
  // one user-data mark, the audio from the first frame the remultiplexer keeps.
  auto elementary = [&](const std::string& file, const char* kind, const std::string& name) {
    const std::string path = (dir_ / name).string();
    const std::string fmt = kind[0] == 'v' ? "mpeg2video" : "mp2";
    EXPECT_EQ(vt::run("ffmpeg -v quiet -y -i " + vt::shell_quote(file) + " -map 0:" + kind + ":0 -c copy -f " + fmt +
                      " " + vt::shell_quote(path)), 0);
    return vt::read_file(path);
  };
  const std::vector<uint8_t> inVideo = elementary(input, "v", "in.v");
  std::vector<uint8_t> outVideo = elementary(output, "v", "out.v");
  const std::vector<uint8_t> mark = {0x00, 0x00, 0x01, 0xB2, 'V', 'E', 'L', 'M', 'O'};
  auto at = std::search(outVideo.begin(), outVideo.end(), mark.begin(), mark.end());
  ASSERT_NE(at, outVideo.end());
  outVideo.erase(at, at + static_cast<std::ptrdiff_t>(mark.size()));
  EXPECT_TRUE(inVideo == outVideo) << inVideo.size() << " / " << outVideo.size();
  const std::vector<uint8_t> inAudio = elementary(input, "a", "in.a");
  const std::vector<uint8_t> outAudio = elementary(output, "a", "out.a");
  ASSERT_LE(outAudio.size(), inAudio.size());
  EXPECT_GE(outAudio.size() + 2 * 576, inAudio.size());
  EXPECT_TRUE(std::equal(outAudio.rbegin(), outAudio.rend(), inAudio.rbegin()));
  EXPECT_EQ(ct::Probe("-select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0", output),
            "61");
}

// Two programmes made with ffmpeg (MPEG-2 with MP2, MPEG-2 with AC-3) whose time stamps pass
// the 33-bit wrap half-way: the second programme converts whole.
TEST_F(ConverterRun, SecondProgrammeWithAc3AcrossTheTimeStampWrap) {
  Session s;
  const std::string input = (dir_ / "two.ts").string();
  // 2^33 / 90 kHz = 95443.7 s: the stamps wrap about 2.7 s into the 6 s.
  ASSERT_EQ(vt::run("ffmpeg -v error -y -f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i sine=f=440:sample_rate=48000 "
                    "-f lavfi -i testsrc2=size=720x480:rate=30000/1001 -f lavfi -i sine=f=660:sample_rate=48000 -t 6 "
                    "-map 0:v -map 1:a -map 2:v -map 3:a -c:v mpeg2video -bf 2 -g 12 -b:v 3M -c:a:0 mp2 -c:a:1 ac3 "
                    "-program title=A:st=0:st=1 -program title=B:st=2:st=3 -output_ts_offset 95441 -f mpegts " +
                    vt::shell_quote(input)),
            0);
  ASSERT_EQ(SetName(kInfoInputName, input), 0);
  pump::PatRecord pat{};
  Get(kInfoProgramList, &pat);
  ASSERT_EQ(pat.count, 2u);
  ASSERT_EQ(Set32(kInfoProgramList, pat.program_number[1]), 0);
  const std::string output = (dir_ / "two.mpg").string();
  SetName(kInfoOutputName, output);
  Set32(kInfoTsToPs, 1);
  ASSERT_EQ(Handler(kCmdStart, nullptr), 0);
  EXPECT_EQ(PollToEnd().back().status & 0xFFFFF000, STATUS_ALL_DONE);
  int32_t del = 1;
  Handler(kCmdStop, &del);
  EXPECT_EQ(ct::ProbeFirst("-select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0", output),
            "mpeg2video,720,480");
  EXPECT_EQ(ct::ProbeFirst("-select_streams a:0 -show_entries stream=codec_name -of csv=p=0", output), "ac3");
  // Every picture and every AC-3 frame of the programme, and its length within a frame.
  EXPECT_EQ(ct::ProbeFirst("-select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0", output),
            "180");
  EXPECT_EQ(ct::ProbeFirst("-select_streams a:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0", output),
            "188");
  EXPECT_NEAR(std::stod(ct::ProbeFirst("-show_entries format=duration -of csv=p=0", output)), 6.0, 0.04);
}

TEST_F(ConverterRun, InputsWithoutMpeg2VideoEndWithError6AndNoOutput) {
  Session s;
  // The program stream and the graph's conversions (MPEG-2, DVD, DivX AVI, MP3).
  const struct {
    int32_t tsToPs, type;
  } kinds[] = {{1, kTypeMpeg2}, {0, kTypeMpeg2}, {0, kTypeDvd}, {0, kTypeDivx}, {0, kTypeMp3}};
  for (const char* name : {"dvb-mpeg2-two-programmes.ts", "dvb-h264-mp2.ts"}) {
    for (const auto& k : kinds) {
      SCOPED_TRACE(std::string(name) + " type " + std::to_string(k.type) + (k.tsToPs ? " as a program stream" : ""));
      win::clear_recorded_message_boxes();
      const std::string output = (dir_ / (std::string(name) + ".out")).string();
      SetName(kInfoInputName, Capture(name));
      ASSERT_EQ(SetName(kInfoOutputName, output), Get32(kInfoError));
      Set32(kInfoTsToPs, k.tsToPs);
      Set32(kInfoType, k.type);
      EXPECT_EQ(Handler(kCmdStart, nullptr), kErrInput);
      EXPECT_EQ(Get32(kInfoError), uint32_t(kErrInput));
      EXPECT_EQ(Get32(kInfoStatus), STATUS_IDLE);
      for (const auto& e : fs::directory_iterator(dir_.path())) ADD_FAILURE() << "left behind: " << e.path();
    }
  }
}

TEST_F(ConverterRun, StopMidwayEndsTheConversionAndKeepsNoTemporaryFile) {
  Session s;
  const std::string output = (dir_ / "stopped.mpg").string();
  SetName(kInfoInputName, Capture("dvb-mpeg2-sd-mp2.ts"));
  SetName(kInfoOutputName, output);
  Set32(kInfoTsToPs, 1);
  ASSERT_EQ(Handler(kCmdStart, nullptr), 0);
  int32_t del = 1;
  EXPECT_EQ(Handler(kCmdStop, &del), 0);
  EXPECT_EQ(Get32(kInfoStatus), STATUS_IDLE);
  for (const auto& e : fs::directory_iterator(dir_.path()))
    EXPECT_EQ(e.path().filename(), "stopped.mpg") << "left behind: " << e.path();
  // The object is ready for the next conversion.
  ASSERT_EQ(Handler(kCmdStart, nullptr), 0);
  EXPECT_EQ(PollToEnd().back().status & 0xFFFFF000, STATUS_ALL_DONE);
  Handler(kCmdStop, &del);
}

// An output that cannot take the data (a full device) fails the conversion: it never reads as
// done.
TEST_F(ConverterRun, FailedWritesEndTheConversionAsFailed) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  Session s;
  SetName(kInfoInputName, Capture("dvb-mpeg2-sd-mp2.ts"));
  SetName(kInfoOutputName, "/dev/full");
  Set32(kInfoTsToPs, 1);
  ASSERT_EQ(Handler(kCmdStart, nullptr), 0);
  EXPECT_EQ(PollToEnd().back().status, STATUS_FAILED);
  int32_t keep = 0;
  Handler(kCmdStop, &keep);
  EXPECT_TRUE(fs::exists("/dev/full"));
}

namespace {

// An output's pictures against ffmpeg's own decode of the source scaled to the output's size,
// picture for picture from the first of each (both raw, so no time stamps pair them); dB, 0
// when ffmpeg could not compare them.
// `crop` (an ffmpeg filter with its comma) is the part of the picture a fixed decimation keeps.
double OutputPsnr(const std::string& avi, const std::string& source, int width, int height, int sourceVideo = 0,
                  const std::string& crop = "") {
  const fs::path folder = fs::path(avi).parent_path();
  const std::string decoded = (folder / "decoded.yuv").string(), ref = (folder / "ref.yuv").string();
  const std::string decode = "ffmpeg -v error -y -i ";
  const std::string out = " -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt yuv420p ";
  if (vt::run(decode + vt::shell_quote(avi) + out + vt::shell_quote(decoded)) != 0 ||
      vt::run(decode + vt::shell_quote(source) + " -map 0:v:" + std::to_string(sourceVideo) + " -vf " + crop + "scale=" +
              std::to_string(width) + ":" + std::to_string(height) + ":flags=bicubic" +
              out.substr(out.find(" -fps_mode")) + vt::shell_quote(ref)) != 0)
    return 0;
  const double psnr = ct::RawPsnr(decoded, ref, width, height);
  fs::remove(decoded);
  fs::remove(ref);
  return psnr;
}

// Two 6 s programmes made by ffmpeg into `file`, with B pictures and stamps that wrap 1.3 s
// in: 720 x 576 at 25 pictures a second with MP2, and 720 x 480 at 29.97 with AC-3.
bool MakeTwoProgrammes(const std::string& file) {
  return vt::run("ffmpeg -v error -y -f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i sine=f=440:sample_rate=48000 "
                 "-f lavfi -i testsrc2=size=720x480:rate=30000/1001 -f lavfi -i sine=f=660:sample_rate=48000 -t 6 "
                 "-map 0:v -map 1:a -map 2:v -map 3:a -c:v mpeg2video -bf 2 -g 12 -b:v 3M -c:a:0 mp2 -c:a:1 ac3 "
                 "-program title=A:st=0:st=1 -program title=B:st=2:st=3 -output_ts_offset 95441 -f mpegts " +
                 vt::shell_quote(file)) == 0;
}

// How far below ffmpeg's own encode an AVI output may score.
constexpr double kAviPsnrMargin = 1.5;

// ffmpeg's own MPEG-4 part 2 encode of the source's programme `sourceVideo` at the same size,
// bit rate and key distance, scored as OutputPsnr scores an AVI output: the figure the AVI
// outputs are held against, beside their fixed floors. 0 when ffmpeg could not make it.
double ReferenceAviPsnr(const std::string& source, int width, int height, int bitRate, int sourceVideo = 0) {
  vt::TempDir folder;
  const std::string avi = (folder / "reference.avi").string();
  double psnr = 0;
  if (vt::run("ffmpeg -v error -y -i " + vt::shell_quote(source) + " -map 0:v:" + std::to_string(sourceVideo) +
              " -an -fps_mode passthrough -vf scale=" + std::to_string(width) + ":" + std::to_string(height) +
              ":flags=bicubic -c:v mpeg4 -g 300 -b:v " + std::to_string(bitRate) + " " + vt::shell_quote(avi)) == 0)
    psnr = OutputPsnr(avi, source, width, height, sourceVideo);
  return psnr;
}

// How long the source's audio stream `index` sounds, as ffmpeg decodes it into `folder`.
double DecodedAudioSeconds(const std::string& source, int index, const fs::path& folder) {
  const std::string wav = (folder / "audio.wav").string();
  if (vt::run("ffmpeg -v error -y -i " + vt::shell_quote(source) + " -map 0:a:" + std::to_string(index) +
              " -c:a pcm_s16le -f wav " + vt::shell_quote(wav)) != 0)
    return 0;
  const double seconds = std::stod(ct::Probe("-show_entries format=duration -of csv=p=0", wav));
  fs::remove(wav);
  return seconds;
}

}  // namespace

// MPEG-2 and DVD re-encodes of the broadcast capture (MPEG-2 with MP2) and of ffmpeg-made
// programmes with AC-3 and MP2: a program stream with the configured picture size, every
// picture of the programme, its audio unchanged and its length within a frame, the pictures
// within a PSNR floor of ffmpeg's scaled decode; the temporary elementary streams gone. (Both
// streams start at the start of the file: the elementary-stream files carry no times, so audio
// sent before the first picture leads.)
TEST_F(ConverterRun, MpegAndDvdReencodesEndDoneWithTheProgrammeInAProgramStream) {
#if defined(__SANITIZE_THREAD__)
  // The MPEG-2 decoder's libavcodec frame threads are not instrumented (their own
  // hand-offs read as races); the encoder's and the converter's threads run under the
  // thread sanitizer in their own tests.
  GTEST_SKIP() << "libavcodec frame threads under the thread sanitizer";
#endif
  // Made by ffmpeg with stamps that wrap at the start.
  const std::string made = (dir_ / "made.ts").string();
  ASSERT_EQ(vt::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=720x480:rate=30000/1001 -f lavfi "
                    "-i sine=f=440:sample_rate=48000 -t 3 -c:v mpeg2video -b:v 5M -c:a ac3 -output_ts_offset 95442.3 "
                    "-f mpegts " +
                    vt::shell_quote(made)),
            0);
  const struct {
    std::string input;
    int32_t type, width, height, audioFormat;
    const char* audio;
    double floor;  // dB at 4 Mbit/s
  } cases[] = {
      {Capture("dvb-mpeg2-sd-mp2.ts"), kTypeMpeg2, 720, 576, 0, "mp2", 35},
      {made, kTypeDvd, 352, 240, 0, "ac3", 30},
      {made, kTypeMpeg2, 720, 480, 1, "mp2", 40},  // AC-3 turned into MPEG audio
  };
  // The multiplexer library is found in the build's program folder, as beside the programs.
  win::Seam<std::vector<fs::path>()>::Scoped folders(win::seams::module_folders(), [] {
    return std::vector<fs::path>{fs::path(OSKA_MPEG2MUX_LIBRARY).parent_path()};
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " type " + std::to_string(c.type));
    Session s;
    const std::string output = (dir_ / "re.mpg").string();
    ASSERT_EQ(SetName(kInfoInputName, c.input), 0);
    ASSERT_EQ(SetName(kInfoOutputName, output), 0);
    Set32(kInfoType, c.type);
    Set32(kInfoWidth, c.width);
    Set32(kInfoHeight, c.height);
    Set32(kInfoBitRate, 4'000'000);
    Set32(kInfoAspect, 2);
    Set32(kInfoAudioFormat, c.audioFormat);
    ASSERT_EQ(Handler(kCmdStart, nullptr), 0);
    const std::vector<Poll> polls = PollToEnd(120);
    ASSERT_FALSE(polls.empty());
    EXPECT_EQ(polls.back().status, STATUS_ALL_DONE | 100);
    for (const auto& box : win::recorded_message_boxes()) ADD_FAILURE() << box.text;
    for (const Poll& p : polls) EXPECT_TRUE(p.percent >= 0 && p.percent <= 100 && p.speed >= 0 && p.remaining >= 0);
    int32_t del = 1;
    EXPECT_EQ(Handler(kCmdStop, &del), 0);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir_.path())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"made.ts", "re.mpg"}));
    EXPECT_EQ(ct::Probe("-show_entries format=format_name -of csv=p=0", output), "mpeg");
    EXPECT_EQ(ct::ProbeFirst("-select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0", output),
              "mpeg2video," + std::to_string(c.width) + "," + std::to_string(c.height));
    EXPECT_EQ(ct::ProbeFirst("-select_streams a:0 -show_entries stream=codec_name -of csv=p=0", output), c.audio);
    const std::string frames = "-select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0";
    EXPECT_EQ(ct::ProbeFirst(frames, output), ct::ProbeFirst(frames, c.input));
    // The audio lasts as long as the programme's own, remultiplexed by ffmpeg, but for at most
    // the two frames before the first picture the remultiplexer also leaves.
    const std::string ref = (dir_ / "ref.vob").string();
    ASSERT_EQ(vt::run("ffmpeg -v error -y -i " + vt::shell_quote(c.input) + " -map 0:v:0 -map 0:a:0 -c copy -f vob " +
                      vt::shell_quote(ref)),
              0);
    const std::string audioDuration = "-select_streams a:0 -show_entries stream=duration -of csv=p=0";
    EXPECT_NEAR(std::stod(ct::ProbeFirst(audioDuration, output)), std::stod(ct::ProbeFirst(audioDuration, ref)), 0.065);
    fs::remove(ref);
    EXPECT_EQ(vt::run("ffmpeg -v error -xerror -i " + vt::shell_quote(output) + " -f null -"), 0);
    // 720 x 480 to 352 x 240 is the fixed decimation of the middle 704 columns.
    const double psnr = OutputPsnr(output, c.input, c.width, c.height, 0, c.width == 352 ? "crop=704:480:8:0," : "");
    EXPECT_GT(psnr, c.floor);
    std::printf("MPEG-2 type %d %dx%d: %.1f dB\n", c.type, c.width, c.height, psnr);
    fs::remove(output);
  }
}

// A re-encode stopped while it runs ends failed, with neither its temporary files nor an
// output left.
TEST_F(ConverterRun, ReencodeStoppedMidwayLeavesNothing) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "libavcodec frame threads under the thread sanitizer";
#endif
  Session s;
  SetName(kInfoInputName, Capture("dvb-mpeg2-sd-mp2.ts"));
  SetName(kInfoOutputName, (dir_ / "re.mpg").string());
  Set32(kInfoType, kTypeMpeg2);
  Set32(kInfoWidth, 352);
  Set32(kInfoHeight, 288);
  Set32(kInfoBitRate, 2'000'000);
  ASSERT_EQ(Handler(kCmdStart, nullptr), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Get32(kInfoStatus) & 0xFFFFF000, STATUS_CONVERTING);
  int32_t del = 1;
  EXPECT_EQ(Handler(kCmdStop, &del), 0);
  EXPECT_EQ(Get32(kInfoStatus), STATUS_IDLE);
  for (const auto& e : fs::directory_iterator(dir_.path())) ADD_FAILURE() << "left behind: " << e.path();
}

// A filter of the graph whose own work fails part-way (the DivX encoder, the AVI multiplexer,
// the MPEG-2 re-encoder on its own thread) ends the conversion failed, never done, with the
// filter's message; a stop then leaves nothing behind.
TEST_F(ConverterRun, AFilterFailingMidStreamEndsTheConversionFailed) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "libavcodec frame threads under the thread sanitizer";
#endif
  using Arm = void (*)(bool);
  // The plug-in as the converter loaded it (the same module: loaded once per process).
  auto plugin = [](const char* name, const char* symbol) -> Arm {
    const char* dir = std::getenv("VANTRA_PLUGIN_DIR");
    void* h = dir ? dlopen((std::string(dir) + "/" + name + ".so").c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
    return h ? reinterpret_cast<Arm>(dlsym(h, symbol)) : nullptr;
  };
  const struct {
    const char* filter;
    int32_t type;
    Arm arm;
    const char* message;
  } cases[] = {
      {"DivX encoder", kTypeDivx, plugin("velmo_divxenc", "velmo_divxenc_fail_next_picture"),
       "velmo_divxenc: the encoder failed on picture"},
      {"AVI Mux", kTypeDivx, dshow::avmedia::FailNextAviMuxPacketForTesting, "AVI Mux: a chunk of input"},
      {"MPEG-2 encoder", kTypeMpeg2, plugin("velmo_mpeg2enc", "velmo_mpeg2enc_fail_next_picture"),
       "velmo_mpeg2enc: the encoder failed on a picture"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    ASSERT_TRUE(c.arm);
    win::DebugCapture debug;
    Session s;
    SetName(kInfoInputName, Capture("dvb-mpeg2-sd-mp2.ts"));
    SetName(kInfoOutputName, (dir_ / "failed.out").string());
    Set32(kInfoType, c.type);
    Set32(kInfoWidth, 352);
    Set32(kInfoHeight, 288);
    Set32(kInfoBitRate, 2'000'000);
    ASSERT_EQ(Handler(kCmdStart, nullptr), 0);
    // Armed once the trial run is over: the failure falls in the conversion itself.
    c.arm(true);
    const std::vector<Poll> polls = PollToEnd(120);
    c.arm(false);
    ASSERT_FALSE(polls.empty());
    EXPECT_EQ(polls.back().status, STATUS_FAILED);
    EXPECT_TRUE(ct::Said(debug.lines(), c.message));
    int32_t del = 1;
    EXPECT_EQ(Handler(kCmdStop, &del), 0);
    EXPECT_EQ(Get32(kInfoStatus), STATUS_IDLE);
    for (const auto& e : fs::directory_iterator(dir_.path())) ADD_FAILURE() << "left behind: " << e.path();
  }
}


// DivX AVIs through the graph: the capture (MP2) and an ffmpeg-made programme (AC-3) end done
// with the progress at each poll; the AVI holds DIVX video at the asked size with every
// picture of the source, lasting as long within a frame, MP3 sound, decodes without error and
// is the source's picture within a PSNR floor and within a margin of ffmpeg's own MPEG-4
// encode at the same size and bit rate. A finished DivX conversion is stopped without
// deleting; one stopped while it runs leaves nothing.
TEST_F(ConverterRun, DivxAviConversionsEndDoneWithTheProgramme) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "libavcodec frame threads under the thread sanitizer";
#endif
  // Made by ffmpeg with stamps that wrap at the start.
  const std::string made = (dir_ / "made.ts").string();
  ASSERT_EQ(vt::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=720x480:rate=30000/1001 -f lavfi "
                    "-i sine=f=440:sample_rate=48000 -ac 2 -t 3 -c:v mpeg2video -b:v 5M -c:a ac3 -output_ts_offset 95442.3 "
                    "-f mpegts " +
                    vt::shell_quote(made)),
            0);
  // Two programmes with B pictures whose stamps wrap 1.3 s in; the second is converted.
  const std::string two = (dir_ / "two.ts").string();
  ASSERT_TRUE(MakeTwoProgrammes(two));
  const std::string output = (dir_ / "out.avi").string();
  const struct {
    std::string input;
    int programme;
    int32_t width, height, bitRate;
    const char* rate;
    double floor;
  } cases[] = {
      {Capture("dvb-mpeg2-sd-mp2.ts"), 0, 352, 288, 1'500'000, "25/1", 37},
      {made, 0, 640, 480, 3'000'000, "30000/1001", 43},
      {two, 1, 720, 480, 4'000'000, "30000/1001", 43},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Session s;
    ASSERT_EQ(SetName(kInfoInputName, c.input), 0);
    if (c.programme > 0) {
      pump::PatRecord pat{};
      Get(kInfoProgramList, &pat);
      ASSERT_GT(pat.count, uint32_t(c.programme));
      ASSERT_EQ(Set32(kInfoProgramList, pat.program_number[c.programme]), 0);
    }
    ASSERT_EQ(SetName(kInfoOutputName, output), 0);
    Set32(kInfoType, kTypeDivx);
    Set32(kInfoWidth, c.width);
    Set32(kInfoHeight, c.height);
    Set32(kInfoBitRate, c.bitRate);
    Set32(kInfoAspect, 2);
    Set32(kInfoQuality, 1);
    ASSERT_EQ(Handler(kCmdStart, nullptr), 0);
    const std::vector<Poll> polls = PollToEnd(120);
    ASSERT_FALSE(polls.empty());
    EXPECT_EQ(polls.back().status, STATUS_ALL_DONE);
    for (const Poll& p : polls) EXPECT_TRUE(p.percent >= 0 && p.percent <= 100 && p.speed >= 0 && p.remaining >= 0);
    for (const auto& box : win::recorded_message_boxes()) ADD_FAILURE() << box.text;
    EXPECT_EQ(Get32(kInfoAudioOutKind), 4u);
    int32_t keep = 0;
    EXPECT_EQ(Handler(kCmdStop, &keep), 0);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir_.path())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"made.ts", "out.avi", "two.ts"}));
    EXPECT_EQ(ct::Probe("-select_streams v:0 -show_entries stream=codec_tag_string,width,height,r_frame_rate -of csv=p=0",
                        output),
              "DIVX," + std::to_string(c.width) + "," + std::to_string(c.height) + "," + c.rate);
    EXPECT_EQ(ct::Probe("-select_streams a:0 -show_entries stream=codec_name -of csv=p=0", output), "mp3");
    const std::string frames = "-count_frames -show_entries stream=nb_read_frames -of csv=p=0";
    const std::string programme = "-select_streams v:" + std::to_string(c.programme) + " ";
    EXPECT_EQ(ct::ProbeFirst("-select_streams v:0 " + frames, output), ct::ProbeFirst(programme + frames, c.input));
    EXPECT_NEAR(std::stod(ct::ProbeFirst("-select_streams a:0 -show_entries stream=duration -of csv=p=0", output)),
                DecodedAudioSeconds(c.input, c.programme, dir_.path()), 0.1);
    EXPECT_EQ(vt::run("ffmpeg -v error -xerror -i " + vt::shell_quote(output) + " -f null - 2>/dev/null"), 0);
    const double psnr = OutputPsnr(output, c.input, c.width, c.height, c.programme);
    EXPECT_GT(psnr, c.floor);
    const double reference = ReferenceAviPsnr(c.input, c.width, c.height, c.bitRate, c.programme);
    EXPECT_GT(psnr, reference - kAviPsnrMargin);
    std::printf("DivX %dx%d at %d bit/s: %.1f dB (ffmpeg's own encode %.1f dB)\n", c.width, c.height, c.bitRate, psnr,
                reference);
    fs::remove(output);
  }
  // Stopped while it runs: failed never reported, idle, and neither the AVI nor anything else
  // is left.
  Session s;
  SetName(kInfoInputName, Capture("dvb-mpeg2-sd-mp2.ts"));
  SetName(kInfoOutputName, output);
  Set32(kInfoType, kTypeDivx);
  Set32(kInfoWidth, 352);
  Set32(kInfoHeight, 288);
  ASSERT_EQ(Handler(kCmdStart, nullptr), 0);
  EXPECT_EQ(Get32(kInfoStatus) & 0xFFFFF000, STATUS_CONVERTING);
  int32_t del = 1;
  EXPECT_EQ(Handler(kCmdStop, &del), 0);
  EXPECT_EQ(Get32(kInfoStatus), STATUS_IDLE);
  EXPECT_FALSE(fs::exists(output));
}

// A programme longer than the trial run before a DivX conversion (the renderer's clock paces
// the graph, so the trial stops part-way through the input): the conversion still begins at
// the first picture and holds every picture and the whole sound.
TEST_F(ConverterRun, DivxAviOfAProgrammeLongerThanTheTrialRunBeginsAtTheStart) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "libavcodec frame threads under the thread sanitizer";
#endif
  const std::string input = (dir_ / "long.ts").string(), output = (dir_ / "long.avi").string();
  ASSERT_EQ(vt::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i sine=f=440:sample_rate=48000 "
                    "-ac 2 -t 12 -c:v mpeg2video -b:v 6M -minrate 6M -maxrate 6M -bufsize 1835k -c:a ac3 -f mpegts " +
                    vt::shell_quote(input)),
            0);
  Session s;
  ASSERT_EQ(SetName(kInfoInputName, input), 0);
  ASSERT_EQ(SetName(kInfoOutputName, output), 0);
  Set32(kInfoType, kTypeDivx);
  Set32(kInfoWidth, 352);
  Set32(kInfoHeight, 288);
  Set32(kInfoBitRate, 1'500'000);
  ASSERT_EQ(Handler(kCmdStart, nullptr), 0);
  const std::vector<Poll> polls = PollToEnd(120);
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls.back().status, STATUS_ALL_DONE);
  // The progress follows the conversion to its end: the percent of every running poll is the
  // status word's, never falls, and passes through many values (not the first one held).
  std::set<int32_t> seen;
  int32_t last = 0;
  for (const Poll& p : polls) {
    if ((p.status & 0xFFFFF000) != STATUS_CONVERTING) continue;
    EXPECT_EQ(uint32_t(p.percent), p.status & 0xFFF);
    EXPECT_GE(p.percent, last);
    last = p.percent;
    seen.insert(p.percent);
  }
  EXPECT_GE(seen.size(), 5u);
  int32_t keep = 0;
  EXPECT_EQ(Handler(kCmdStop, &keep), 0);
  const std::string frames = "-select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0";
  EXPECT_EQ(ct::ProbeFirst(frames, output), ct::ProbeFirst(frames, input));
  EXPECT_NEAR(std::stod(ct::ProbeFirst("-select_streams a:0 -show_entries stream=duration -of csv=p=0", output)),
              DecodedAudioSeconds(input, 0, dir_.path()), 0.1);
  EXPECT_GT(OutputPsnr(output, input, 352, 288, 0), 35);
}

// A conversion type the converter does not know is refused at the start with its message and
// writes nothing.
TEST_F(ConverterRun, UnknownConversionTypesAreRefused) {
  for (int32_t type : {-1, 6, 99}) {
    SCOPED_TRACE(type);
    Session s;
    SetName(kInfoInputName, Capture("dvb-mpeg2-sd-mp2.ts"));
    SetName(kInfoOutputName, (dir_ / "out.avi").string());
    Set32(kInfoType, type);
    EXPECT_EQ(Handler(kCmdStart, nullptr), kErrInput);
    EXPECT_EQ(Get32(kInfoStatus), STATUS_IDLE);
    EXPECT_FALSE(win::recorded_message_boxes().empty());
    for (const auto& e : fs::directory_iterator(dir_.path())) ADD_FAILURE() << "left behind: " << e.path();
  }
}

// MP3 conversions: the programme's MP2 (the capture) or AC-3 (made by ffmpeg) audio alone as
// MP3 that ffprobe reads lasting as long as the source's audio and mpg123 decodes; done, with
// the progress at each poll and the audio output kind 4.
TEST_F(ConverterRun, Mp3ConversionsEndDoneWithTheProgrammesAudio) {
  // Made by ffmpeg with stamps that wrap at the start.
  const std::string made = (dir_ / "made.ts").string();
  ASSERT_EQ(vt::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=720x480:rate=30000/1001 -f lavfi "
                    "-i sine=f=440:sample_rate=48000 -ac 2 -t 3 -c:v mpeg2video -b:v 5M -c:a ac3 -output_ts_offset 95442.3 "
                    "-f mpegts " +
                    vt::shell_quote(made)),
            0);
  const std::string output = (dir_ / "out.mp3").string();
  for (const std::string& input : {Capture("dvb-mpeg2-sd-mp2.ts"), made}) {
    SCOPED_TRACE(input);
    Session s;
    ASSERT_EQ(SetName(kInfoInputName, input), 0);
    ASSERT_EQ(SetName(kInfoOutputName, output), 0);
    Set32(kInfoType, kTypeMp3);
    Set32(kInfoMp2Index, 1);
    ASSERT_EQ(Handler(kCmdStart, nullptr), 0);
    const std::vector<Poll> polls = PollToEnd(60);
    ASSERT_FALSE(polls.empty());
    EXPECT_EQ(polls.back().status, STATUS_ALL_DONE);
    for (const Poll& p : polls) EXPECT_TRUE(p.percent >= 0 && p.percent <= 100 && p.speed >= 0 && p.remaining >= 0);
    for (const auto& box : win::recorded_message_boxes()) ADD_FAILURE() << box.text;
    EXPECT_EQ(Get32(kInfoAudioOutKind), 4u);
    int32_t del = 1;
    EXPECT_EQ(Handler(kCmdStop, &del), 0);
    EXPECT_EQ(ct::Probe("-show_entries stream=codec_name,sample_rate,bit_rate -of csv=p=0", output), "mp3,48000,160000");
    const std::string audioLength = "-select_streams a:0 -show_entries stream=duration -of csv=p=0";
    EXPECT_NEAR(std::stod(ct::Probe("-show_entries format=duration -of csv=p=0", output)),
                std::stod(ct::ProbeFirst(audioLength, input)), 0.1);
    if (vt::have_program("mpg123")) {
      EXPECT_EQ(vt::run("mpg123 -q -s " + vt::shell_quote(output) + " >/dev/null 2>&1"), 0);
    }
    fs::remove(output);
  }
}

// Xvid-style AVI conversions through the TS-to-AVI library, found in the program folder: the
// broadcast capture (MP2 made MP3) and an ffmpeg-made programme with AC-3 (kept, or MP3 when
// MPEG audio is asked for) end done with the progress at every poll; ffprobe reads the file
// with its tag, size and every picture, scored against a floor and ffmpeg's own encode.
// Without the library the start is refused with its message; inputs without MPEG-2 video end
// with error 6.
TEST_F(ConverterRun, AviConversionsThroughTheTsToAviLibrary) {
  // Made by ffmpeg with stamps that wrap at the start.
  const std::string made = (dir_ / "made.ts").string();
  ASSERT_EQ(vt::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=720x480:rate=30000/1001 -f lavfi "
                    "-i sine=f=440:sample_rate=48000 -ac 2 -t 4 -c:v mpeg2video -b:v 5M -c:a ac3 -output_ts_offset 95442.3 "
                    "-f mpegts " +
                    vt::shell_quote(made)),
            0);
  const std::string output = (dir_ / "out.avi").string();
  {
    Session s;
    SetName(kInfoInputName, made);
    SetName(kInfoOutputName, output);
    Set32(kInfoType, kTypeAvi4);
    EXPECT_EQ(Handler(kCmdStart, nullptr), kErrInput);
    EXPECT_EQ(Get32(kInfoStatus), STATUS_IDLE);
    ASSERT_EQ(win::recorded_message_boxes().size(), 1u);
    EXPECT_NE(win::recorded_message_boxes()[0].text.find("ts2avi"), std::string::npos);
  }
  win::Seam<std::vector<fs::path>()>::Scoped folders(win::seams::module_folders(), [] {
    return std::vector<fs::path>{fs::path(TS2AVI_LIBRARY).parent_path()};
  });
  const struct {
    std::string input;
    int32_t type, width, height, audioFormat;
    const char *tag, *audio;
    double floor;  // dB at 2 Mbit/s
  } cases[] = {
      {Capture("dvb-mpeg2-sd-mp2.ts"), kTypeAvi4, 352, 288, 0, "XVID", "mp3", 39},
      {made, kTypeAvi4, 640, 480, 0, "XVID", "ac3", 40},
      {made, kTypeAvi5, 320, 240, 1, "DX50", "mp3", 44},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " type " + std::to_string(c.type));
    Session s;
    ASSERT_EQ(SetName(kInfoInputName, c.input), 0);
    ASSERT_EQ(SetName(kInfoOutputName, output), 0);
    Set32(kInfoType, c.type);
    Set32(kInfoWidth, c.width);
    Set32(kInfoHeight, c.height);
    Set32(kInfoBitRate, 2'000'000);
    Set32(kInfoAudioFormat, c.audioFormat);
    ASSERT_EQ(Handler(kCmdStart, nullptr), 0);
    EXPECT_EQ(Handler(kCmdStart, nullptr), kStartWrongState);
    const std::vector<Poll> polls = PollToEnd(120);
    ASSERT_FALSE(polls.empty());
    EXPECT_EQ(polls.back().status, STATUS_ALL_DONE);
    EXPECT_EQ(polls.back().percent, 100);
    for (const Poll& p : polls) EXPECT_TRUE(p.percent >= 0 && p.percent <= 100 && p.speed >= 0 && p.remaining >= 0);
    for (const auto& box : win::recorded_message_boxes()) ADD_FAILURE() << box.text;
    int32_t del = 1;
    EXPECT_EQ(Handler(kCmdStop, &del), 0);
    EXPECT_EQ(Get32(kInfoStatus), STATUS_IDLE);
    EXPECT_EQ(ct::Probe("-select_streams v:0 -show_entries stream=codec_tag_string,width,height -of csv=p=0", output),
              std::string(c.tag) + "," + std::to_string(c.width) + "," + std::to_string(c.height));
    EXPECT_EQ(ct::Probe("-select_streams a:0 -show_entries stream=codec_name -of csv=p=0", output), c.audio);
    const std::string frames = "-select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0";
    EXPECT_EQ(ct::ProbeFirst(frames, output), ct::ProbeFirst(frames, c.input));
    const double psnr = OutputPsnr(output, c.input, c.width, c.height);
    EXPECT_GT(psnr, c.floor);
    const double reference = ReferenceAviPsnr(c.input, c.width, c.height, 2'000'000);
    EXPECT_GT(psnr, reference - kAviPsnrMargin);
    std::printf("%s %dx%d: %.1f dB (ffmpeg's own encode %.1f dB)\n", c.tag, c.width, c.height, psnr, reference);
    fs::remove(output);
  }
  // A file the library cannot write ends failed, never done.
  {
    Session s;
    SetName(kInfoInputName, made);
    SetName(kInfoOutputName, (dir_ / "no" / "folder.avi").string());
    Set32(kInfoType, kTypeAvi4);
    ASSERT_EQ(Handler(kCmdStart, nullptr), 0);
    EXPECT_EQ(PollToEnd().back().status, STATUS_FAILED);
    int32_t del = 1;
    Handler(kCmdStop, &del);
    EXPECT_FALSE(fs::exists(dir_ / "no"));
  }
  // No MPEG-2 video (H.264; tables only): error 6 with its message, nothing written.
  for (const char* name : {"dvb-h264-mp2.ts", "dvb-mpeg2-two-programmes.ts"}) {
    SCOPED_TRACE(name);
    Session s;
    SetName(kInfoInputName, Capture(name));
    SetName(kInfoOutputName, output);
    Set32(kInfoType, kTypeAvi4);
    EXPECT_EQ(Handler(kCmdStart, nullptr), kErrInput);
    EXPECT_EQ(Get32(kInfoError), uint32_t(kErrInput));
    EXPECT_FALSE(win::recorded_message_boxes().empty());
    EXPECT_FALSE(fs::exists(output));
  }
}

// A running AVI conversion: finish-now keeps what was converted as a finished file; a stop
// ends it, and the object converts again afterwards.
TEST_F(ConverterRun, AviConversionFinishedEarlyOrStopped) {
  win::Seam<std::vector<fs::path>()>::Scoped folders(win::seams::module_folders(), [] {
    return std::vector<fs::path>{fs::path(TS2AVI_LIBRARY).parent_path()};
  });
  const std::string made = (dir_ / "long.ts").string();
  ASSERT_EQ(vt::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi "
                    "-i sine=f=440:sample_rate=48000 -t 12 -c:v mpeg2video -b:v 5M -c:a mp2 -f mpegts " +
                    vt::shell_quote(made)),
            0);
  const std::string output = (dir_ / "early.avi").string();
  Session s;
  SetName(kInfoInputName, made);
  SetName(kInfoOutputName, output);
  Set32(kInfoType, kTypeAvi4);
  Set32(kInfoWidth, 720);
  Set32(kInfoHeight, 576);
  Set32(kInfoBitRate, 4'000'000);
  // Stopped at once, and stopped once it runs: idle, and never reported done.
  for (int waitMs : {0, 300}) {
    ASSERT_EQ(Handler(kCmdStart, nullptr), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    EXPECT_EQ(Get32(kInfoStatus) & 0xFFFFF000, STATUS_CONVERTING);
    int32_t del = 1;
    EXPECT_EQ(Handler(kCmdStop, &del), 0);
    EXPECT_EQ(Get32(kInfoStatus), STATUS_IDLE);
  }
  ASSERT_EQ(Handler(kCmdStart, nullptr), 0);
  for (int i = 0; i < 600 && Get32(kInfoPercent) < 25; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The progress so far: programme time per time taken, and the time still to go.
  EXPECT_GT(static_cast<int32_t>(Get32(kInfoSpeed)), 0);
  EXPECT_GE(static_cast<int32_t>(Get32(kInfoRemaining)), 0);
  int32_t on = 1;
  Set(kInfoFinishNow, &on);
  EXPECT_EQ(Get32(kInfoStatus), STATUS_ALL_DONE);
  int32_t del = 1;
  Handler(kCmdStop, &del);
  const int frames = std::stoi(ct::ProbeFirst("-select_streams v:0 -count_frames -show_entries stream=nb_read_frames "
                                              "-of csv=p=0", output));
  EXPECT_GT(frames, 0);
  EXPECT_LT(frames, 300);
  EXPECT_EQ(vt::run("ffmpeg -v error -xerror -i " + vt::shell_quote(output) + " -f null - 2>/dev/null"), 0);
}

// Re-encodes of the capture, whole and cut mid-packet at both ends: every picture, and every
// whole audio frame of the programme from the first one on (the trial run before the
// conversion once left the dumps closed while the pump delivered, losing the first frames).
// The capture and the piece end inside an audio frame, which ffmpeg decodes and the
// conversion leaves out: at most one frame less.
TEST_F(ConverterRun, ReencodesOfCutPiecesKeepEveryAudioFrame) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "libavcodec frame threads under the thread sanitizer";
#endif
  const std::string whole = Capture("dvb-mpeg2-sd-mp2.ts");
  std::vector<char> bytes;
  {
    std::ifstream in(whole, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const size_t n = bytes.size();
  ASSERT_GT(n, 188u * 4000);
  const struct {
    size_t from, to;
    int32_t type;
  } cases[] = {{0, n, kTypeMpeg2}, {188 * 3001 + 101, n / 2 + 77, kTypeDvd}};
  win::Seam<std::vector<fs::path>()>::Scoped folders(win::seams::module_folders(), [] {
    return std::vector<fs::path>{fs::path(OSKA_MPEG2MUX_LIBRARY).parent_path()};
  });
  const std::string frames = "-select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0";
  constexpr double kFrameSeconds = 1152.0 / 48000;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + "-" + std::to_string(c.to));
    const std::string piece = (dir_ / "piece.ts").string(), output = (dir_ / "re.mpg").string();
    {
      std::ofstream out(piece, std::ios::binary);
      out.write(bytes.data() + c.from, static_cast<std::streamsize>(c.to - c.from));
    }
    Session s;
    ASSERT_EQ(SetName(kInfoInputName, piece), 0);
    ASSERT_EQ(SetName(kInfoOutputName, output), 0);
    Set32(kInfoType, c.type);
    Set32(kInfoWidth, 720);
    Set32(kInfoHeight, 576);
    Set32(kInfoBitRate, 4'000'000);
    ASSERT_EQ(Handler(kCmdStart, nullptr), 0);
    const std::vector<Poll> polls = PollToEnd(120);
    ASSERT_FALSE(polls.empty());
    EXPECT_EQ(polls.back().status, STATUS_ALL_DONE | 100);
    for (const auto& box : win::recorded_message_boxes()) ADD_FAILURE() << box.text;
    int32_t keep = 0;
    EXPECT_EQ(Handler(kCmdStop, &keep), 0);
    EXPECT_EQ(ct::ProbeFirst(frames, output), ct::ProbeFirst(frames, piece));
    const double source = DecodedAudioSeconds(piece, 0, dir_.path()), made = DecodedAudioSeconds(output, 0, dir_.path());
    EXPECT_GE(made, source - kFrameSeconds - 0.0005);
    EXPECT_LE(made, source + kFrameSeconds + 0.0005);
    fs::remove(output);
    fs::remove(piece);
  }
}

// A DivX conversion of a programme longer than the trial run before it: the trial stops the
// pump part-way, and the conversion reads the input from its start again, never carrying on
// from where the trial stopped (that once ended "done" with the last dozen of 180 pictures).
TEST_F(ConverterRun, DivxOfAnInputLongerThanTheTrialRunIsNeverDoneWithItsTailOnly) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "libavcodec frame threads under the thread sanitizer";
#endif
  const std::string two = (dir_ / "two.ts").string();
  ASSERT_TRUE(MakeTwoProgrammes(two));
  const std::string output = (dir_ / "out.avi").string();
  Session s;
  ASSERT_EQ(SetName(kInfoInputName, two), 0);
  pump::PatRecord pat{};
  Get(kInfoProgramList, &pat);
  ASSERT_EQ(Set32(kInfoProgramList, pat.program_number[1]), 0);
  ASSERT_EQ(SetName(kInfoOutputName, output), 0);
  Set32(kInfoType, kTypeDivx);
  Set32(kInfoWidth, 720);
  Set32(kInfoHeight, 480);
  Set32(kInfoBitRate, 4'000'000);
  ASSERT_EQ(Handler(kCmdStart, nullptr), 0);
  const std::vector<Poll> polls = PollToEnd(120);
  ASSERT_FALSE(polls.empty());
  // Right after the start the conversion stands at the input's beginning.
  ASSERT_GE(polls.size(), 2u);
  EXPECT_LT(polls[1].percent, 90);
  const uint32_t status = polls.back().status & 0xFFFFF000;
  int32_t keep = 0;
  EXPECT_EQ(Handler(kCmdStop, &keep), 0);
  if (status == STATUS_ALL_DONE) {
    const std::string frames = "-count_frames -show_entries stream=nb_read_frames -of csv=p=0";
    EXPECT_EQ(ct::ProbeFirst("-select_streams v:0 " + frames, output), ct::ProbeFirst("-select_streams v:1 " + frames, two));
  } else {
    // A graph that does not end is reported as failed, never as done.
    EXPECT_EQ(polls.back().status, STATUS_FAILED);
    std::printf("the DivX conversion ended failed\n");
  }
}

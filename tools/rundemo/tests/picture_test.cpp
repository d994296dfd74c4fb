// The live picture check against ffmpeg: a frame of the capture as the panel's grab reaches
// the bound, the same frame with red and blue swapped or squeezed to 4:3 stays far below it,
// and the driver passes its live step on the stand-in viewer's grab.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "rundemo/picture.h"
#include "vantra/testing.h"

namespace fs = std::filesystem;
using namespace vantra::rundemo;
using vantra::testing::shell_quote;

namespace {

class PictureCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = vantra::testing::testdata("broadcast/dvb-h264-mp2.ts");
    ASSERT_TRUE(fs::exists(capture_)) << capture_;
  }
  // Frame 40 of the capture at 640 x 360 with `filter` after it, placed at (16, 8) in a
  // 700 x 400 grab.
  fs::path Grab(const std::string& name, const std::string& filter) {
    const fs::path p = dir_ / (name + ".png");
    const std::string vf = "select=eq(n\\,40),scale=640:360" + (filter.empty() ? "" : "," + filter) +
                           ",pad=700:400:16:8:black";
    EXPECT_EQ(vantra::testing::run("ffmpeg -nostdin -v error -y -i " + shell_quote(capture_.string()) + " -vf " +
                                   shell_quote(vf) + " -frames:v 1 " + shell_quote(p.string())),
              0);
    return p;
  }
  ShotInfo Panel() const {
    ShotInfo s;
    s.desktopWidth = 700, s.desktopHeight = 400;
    s.panelLeft = 16, s.panelTop = 8, s.panelWidth = 640, s.panelHeight = 360, s.picture = true;
    return s;
  }
  fs::path capture_;
  vantra::testing::TempDir dir_;
};

TEST_F(PictureCheck, TheRightFrameReachesTheBoundAndSpoiltGrabsStayBelow) {
  std::string why;
  const auto good = BestPsnr(Grab("good", ""), Panel(), capture_, 320, 180, &why);
  ASSERT_TRUE(good) << why;
  EXPECT_GE(*good, 30.0);
  for (const auto& [name, filter] : {std::pair<std::string, std::string>{"swapped", "colorchannelmixer=rr=0:rb=1:bb=0:br=1"},
                                     {"squeezed", "scale=480:360,pad=640:360:80:0:black"}}) {
    const auto bad = BestPsnr(Grab(name, filter), Panel(), capture_, 320, 180, &why);
    ASSERT_TRUE(bad) << name << ": " << why;
    EXPECT_LT(*bad, 20.0) << name;
  }
  ShotInfo outside = Panel();
  outside.panelLeft = 600;  // beyond the grab's right edge
  EXPECT_FALSE(BestPsnr(dir_ / "good.png", outside, capture_, 320, 180, &why));
  EXPECT_FALSE(why.empty());
}

// A renderer that shows the decoded picture cut by the crop margins (5 pixels a side of the
// 720 x 576 MPEG-2 picture, odd offsets): the check cuts the frames the same way, and still
// tells a grab of the whole picture apart.
TEST_F(PictureCheck, TheFramesAreCutAsTheRendererCutThePicture) {
  const fs::path sd = vantra::testing::testdata("broadcast/dvb-mpeg2-sd-mp2.ts");
  auto grab = [&](const std::string& name, const std::string& cut) {
    const fs::path p = dir_ / (name + ".png");
    EXPECT_EQ(vantra::testing::run("ffmpeg -nostdin -v error -y -i " + shell_quote(sd.string()) + " -vf " +
                                   shell_quote("select=eq(n\\,40),format=rgb24," + cut +
                                               "scale=640:360,pad=700:400:16:8:black") +
                                   " -frames:v 1 " + shell_quote(p.string())),
              0);
    return p;
  };
  ShotInfo cropped = Panel();
  cropped.sourceLeft = 5, cropped.sourceTop = 5, cropped.sourceWidth = 710, cropped.sourceHeight = 566;
  std::string why;
  const auto whole = grab("whole", ""), cut = grab("cut", "crop=710:566:5:5,");
  const auto same = BestPsnr(cut, cropped, sd, 320, 256, &why);
  ASSERT_TRUE(same) << why;
  EXPECT_GE(*same, 30.0);
  for (const auto& [name, shot, with] : {std::tuple{"cut grab, uncut frames", cut, Panel()},
                                         std::tuple{"whole grab, cut frames", whole, cropped}}) {
    const auto db = BestPsnr(shot, with, sd, 320, 256, &why);
    ASSERT_TRUE(db) << name << ": " << why;
    EXPECT_LT(*db, 30.0) << name;
  }
  ShotInfo outside = cropped;
  outside.sourceLeft = -1;
  EXPECT_FALSE(BestPsnr(cut, outside, sd, 320, 256, &why));
}

// The live step on the stand-in viewer's good grab: passed on the default picture path, failed
// when the engine left it (a fallback or a failed decoder connection), however good the picture.
TEST_F(PictureCheck, TheDriverPassesLiveTvOnAGoodGrabOfTheDefaultPathOnly) {
  const fs::path shot = dir_ / "panel.png";
  ASSERT_EQ(vantra::testing::run("ffmpeg -nostdin -v error -y -i " + shell_quote(capture_.string()) +
                                 " -vf 'select=eq(n\\,60),scale=640:360' -frames:v 1 " + shell_quote(shot.string())),
            0);
  const struct {
    const char* failures;
    const char* live;
  } cases[] = {{"", "live TV                            passed ("},
               {"\"0xBAE5\"", "live TV                            FAILED (the engine left the default picture path (0xBAE5)"},
               {"\"0x83EB\", \"0xBAE5\"",
                "live TV                            FAILED (the engine left the default picture path (0x83EB, 0xBAE5)"}};
  for (const auto& c : cases) {
    vantra::testing::TempHome home;
    std::string lines;
    const int rc = vantra::testing::run("FAKE_VIEWER_FAILURES=" + shell_quote(c.failures) + " FAKE_VIEWER_SHOT=" +
                                            shell_quote(shot.string()) + " FAKE_VIEWER_SHOT_SIZE=640x360 " + DEMO_PROGRAM +
                                            " --out " + shell_quote((home.path() / "out").string()) + " --viewer " +
                                            FAKE_VIEWER + " --capture " + shell_quote(capture_.string()) +
                                            " --patience 3 --picture-timeout 5 2>&1",
                                        &lines);
    EXPECT_NE(lines.find(c.live), std::string::npos) << lines;
    EXPECT_NE(lines.find("decoder fake decoder, renderer fake renderer)"), std::string::npos) << lines;
    if (*c.failures) {
      EXPECT_NE(rc, 0) << lines;
    } else {
      EXPECT_EQ(rc, 0) << lines;
      EXPECT_NE(lines.find("against dvb-h264-mp2.ts; decoder fake decoder"), std::string::npos) << lines;
      EXPECT_EQ(lines.find("FAILED"), std::string::npos) << lines;
    }
  }
}

}  // namespace

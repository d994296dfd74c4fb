// The controls against work nobody here wrote: skin strips decoded by libjpeg-turbo's djpeg
// (BMP by ImageMagick) and cut with ImageMagick equal the frames the controls paint; the
// on-screen box's and the percentage text's widths match Pillow's for the font fontconfig
// picks for Arial; the clock display matches Python's strftime("%I:%M %p"); the cutter's
// segment block reads back with Python's struct.
#include <gtest/gtest.h>

#include <QFontInfo>
#include <QFontMetrics>
#include <QPainter>
#include <ctime>
#include <sstream>

#include "controls/bm_button.h"
#include "controls/osd.h"
#include "controls/progress.h"
#include "controls/strip_kit.h"
#include "test_support.h"
#include "vantra/testing.h"
#include "win/clock.h"

namespace controls {
namespace {

namespace kit = strip_kit;
namespace vt = vantra::testing;
using vt::shell_quote;

constexpr const char* kPython = "/usr/bin/python3";  // the system's, with Pillow
constexpr const char* kConvert = "/usr/bin/convert";

class Reference : public ::testing::Test {
 protected:
  void SetUp() override {
    test::App();
    // GTEST_SKIP returns from SetUp and GoogleTest then leaves out the test body, so a missing
    // tool gives a skipped test, not a failed one.
    for (const char* tool : {"djpeg", kConvert, kPython, "fc-match"})
      if (!vt::have_program(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
  }
  void Write(const std::string& name, const QByteArray& data) {
    vt::write_file(dir_ / name, std::vector<uint8_t>(data.begin(), data.end()));
  }
  // The frame cut by ImageMagick from the decoded strip, read back as a picture.
  QImage Crop(const std::string& decoded, QRect r) {
    // One file name serves for each crop: QImage reads it into memory before Crop returns, so the
    // next call may overwrite it.
    const auto out = dir_ / "crop.ppm";
    std::ostringstream cmd;
    // -crop keeps the piece's offset in the larger canvas; +repage drops it, so that the piece
    // stands alone at 0,0.
    cmd << kConvert << " " << shell_quote((dir_ / decoded).string()) << " -crop " << r.width() << "x" << r.height()
        << "+" << r.x() << "+" << r.y() << " +repage " << shell_quote(out.string());
    // EXPECT and not ASSERT: the ASSERT macros return without a value, which a function returning
    // a picture does not allow.
    EXPECT_EQ(vt::run(cmd.str()), 0) << cmd.str();
    return QImage(QString::fromStdString(out.string())).convertToFormat(QImage::Format_RGB32);
  }
  // Runs the program from a file, so its quotes and line breaks need no shell quoting, and returns
  // its output.
  std::string Python(const std::string& program) {
    vt::write_file(dir_ / "check.py", std::vector<uint8_t>(program.begin(), program.end()));
    std::string out;
    EXPECT_EQ(vt::run(std::string(kPython) + " " + shell_quote((dir_ / "check.py").string()), &out), 0);
    return out;
  }
  vt::TempHome home_;
  vt::TempDir dir_;
};

// Only a view: the array must outlive the span.
std::span<const uint8_t> Bytes(const QByteArray& a) {
  return {reinterpret_cast<const uint8_t*>(a.data()), static_cast<size_t>(a.size())};
}

TEST_F(Reference, StripFramesAsDjpegAndConvertCutThem) {
  struct Case { TDirection dir; bool jpeg; };
  for (const Case c : {Case{TDirection::_Vertical, true}, Case{TDirection::_Horizontal, true}, Case{TDirection::_Vertical, false}}) {
    kit::ButtonArt art;
    art.width = 36;
    art.height = 22;
    // Two sets of five frames make the ten set below, so the vertical strip is 36 x 220 and the
    // horizontal one 360 x 22.
    art.frames_per_set = 5;
    art.columns = 2;
    art.direction = c.dir;
    art.caption = "REC";
    const QImage strip = kit::ButtonStrip(art);
    TBmButton b;
    b.SetDirection(c.dir);
    b.SetTotalFrames(10);
    std::string decoded;
    if (c.jpeg) {
      // JPEG loses detail, so the frames cannot be held against strip itself. The button and djpeg
      // decode the same bytes, and their pixels must be equal.
      const QByteArray data = kit::ToJpeg(strip);
      Write("strip.jpg", data);
      ASSERT_EQ(vt::run("djpeg -outfile " + shell_quote((dir_ / "strip.ppm").string()) + " " +
                        shell_quote((dir_ / "strip.jpg").string())), 0);
      decoded = "strip.ppm";
      b.LoadJpegData(Bytes(data), "MAIN_BTN_REC");
    } else {
      const QByteArray data = kit::ToBmp(strip);
      Write("strip.bmp", data);
      decoded = "strip.bmp";
      b.LoadBitmapData(Bytes(data), "MAIN_BTN_REC");
      // Only the BMP case asks for the fit; after LoadJpegData the button must already have the
      // size of one frame, which the check below holds both to.
      b.FitSize();
    }
    ASSERT_EQ(b.size(), QSize(36, 22));
    for (int d = 0; d < 10; ++d) {
      b.SetCurrentFrame(d);
      // Frame 7 starts at y 154 in a vertical strip and at x 252 in a horizontal one.
      const QRect r = c.dir == TDirection::_Vertical ? QRect(0, d * 22, 36, 22) : QRect(d * 36, 0, 36, 22);
      EXPECT_EQ(test::Shot(&b), Crop(decoded, r)) << "frame " << d << (c.jpeg ? " jpeg" : " bmp");
    }
  }
  // The digit strip as the time display draws it.
  const QImage digits = kit::DigitStrip(9, 14);
  Write("digits.jpg", kit::ToJpeg(digits));
  ASSERT_EQ(vt::run("djpeg -outfile " + shell_quote((dir_ / "digits.ppm").string()) + " " +
                    shell_quote((dir_ / "digits.jpg").string())), 0);
  TProgressTime t;
  // Just wide enough for one pair: two digits of 9 pixels and the gap of 1.
  QImage bg(19, 14, QImage::Format_RGB32);
  bg.fill(Qt::black);
  t.SetBackgroundImage(bg);
  t.SetDigitImage(QImage((dir_ / "digits.jpg").c_str()));
  // A stopped display shows zeros whatever its position, so this must be off for the hours to
  // appear.
  t.SetIsStop(false);
  t.DigitGap = 1;
  t.MinPosition = t.SecPosition = 100;  // out of sight: only the hour pair shows
  // These hours cover a leading zero, two different digits and a trailing zero. For 38 the tens
  // come from y 42 of the strip and the units from y 112, painted at x 0 and x 10.
  for (int h : {7, 38, 90}) {
    t.SetStreamPosition(h * 3600);
    const QImage shot = test::Shot(&t);
    EXPECT_EQ(shot.copy(0, 0, 9, 14), Crop("digits.ppm", QRect(0, h / 10 * 14, 9, 14))) << h;
    EXPECT_EQ(shot.copy(10, 0, 9, 14), Crop("digits.ppm", QRect(0, h % 10 * 14, 9, 14))) << h;
  }
}

TEST_F(Reference, TextWidthsAsPillowMeasuresThem) {
  std::string font_file;
  // The format has no line break, so the output is the bare path and can go straight into the
  // script.
  ASSERT_EQ(vt::run("fc-match -f '%{file}' Arial", &font_file), 0);
  TOsd osd;
  const std::vector<std::string> texts = {"Press again", "Vantra Remote", "CH 12-1 KBS1", "Profile: Living room",
                                          "WAVE 88.1"};
  std::ostringstream py;
  // Pillow takes pixels where the controls take points, so sizes are turned at the 96 dots an inch
  // that test::App sets: 25 points give round(33.3) = 33 pixels. For each size the script prints
  // five text widths and then two percentages, 35 lines in all, and the loops below must read them
  // in the same order.
  py << "from PIL import ImageFont\n"
     << "for size in (25, 35, 45, 9, 12):\n"
     << "  f = ImageFont.truetype(" << shell_quote(font_file) << ", round(size * 96 / 72), layout_engine=ImageFont.Layout.BASIC)\n"
     << "  for t in (";
  for (const std::string& t : texts) py << "'" << t << "', ";
  py << "'57 %', '100 %'):\n    print(int(round(f.getlength(t))))\n";
  std::istringstream pil(Python(py.str()));
  for (int size : {25, 35, 45, 9, 12}) {
    osd.FontSize = size;
    TProgressCtrl pc;
    pc.SetBkgndImage(kit::ProgressBackground(400, 80, 70, 10, 300, 8));
    pc.SetBodyImage(kit::ProgressBody(1, 8));
    pc.ProgressTop = 70;
    pc.SetFontSize(size);
    const QFont qfont = pc.TextFont();
    const QFontMetrics fm(qfont);
    for (const std::string& t : texts) {
      // If the script printed too few lines, -1 stays here and the comparison fails.
      int expect = -1;
      pil >> expect;
      EXPECT_NEAR(osd.TextWidth(t), expect, 1) << size << " pt \"" << t << "\"";
    }
    for (const char* percent : {"57 %", "100 %"}) {
      int expect = -1;
      pil >> expect;
      EXPECT_NEAR(fm.horizontalAdvance(percent), expect, 1) << size << " pt \"" << percent << "\" (" << QFontInfo(qfont).family().toStdString() << ")";
    }
  }
}

TEST_F(Reference, ClockModeAsStrftime) {
  // The expected times come from gmtime, so the local zone has to be UTC for the display to agree.
  setenv("TZ", "UTC", 1);
  tzset();
  win::VirtualClock clock;
  win::ScopedClock scoped(clock);
  TProgressTime t;
  t.SetIsShowAsHMS(false);
  t.SetIsStop(false);
  std::ostringstream py;
  // Prints 72 lines in the order of the loops below. The extra 30 seconds show that a started
  // minute is dropped, not rounded up.
  py << "import time\nfor h in range(24):\n  for m in (0, 7, 59):\n"
     << "    print(time.strftime('%I:%M %p', time.gmtime(1767225600 + h * 3600 + m * 60 + 30)))\n";
  std::istringstream expect(Python(py.str()));
  int position = 0;
  for (int h = 0; h < 24; ++h) {
    for (int m : {0, 7, 59}) {
      // System time counts units of 100 ns, ten million to the second; the int64_t start keeps the
      // sum from overflowing an int.
      clock.set_system_time(win::kFiletimeUnixEpoch + (int64_t{1767225600} + h * 3600 + m * 60 + 30) * 10000000);
      t.SetStreamPosition(++position);  // no length: no delay
      char shown[16];
      std::snprintf(shown, sizeof shown, "%02d:%02d %s", t.Model().Hours(), t.Model().Minutes(),
                    t.Model().Morning() ? "AM" : "PM");
      std::string line;
      std::getline(expect, line);
      // Only midnight differs: "12:07 AM" becomes "00:07 AM", while noon must still read 12 PM.
      if (h == 0) line.replace(0, 2, "00");  // hour 0 shows 00 where strftime says 12
      EXPECT_EQ(shown, line);
    }
  }
}

TEST_F(Reference, SegmentBlockAsStructReadsIt) {
  TimeShiftModel m;
  m.SetMarkIn(10, 1000);
  // Values past 32 bits show that both halves of each number reach the block: 6 << 32 is
  // 25769803776. The first arguments, 10 to 50, do not appear in it.
  m.SetMarkOut(20, int64_t{6} << 32);
  m.SetMarkIn(30, (int64_t{7} << 32));
  m.SetMarkOut(40, (int64_t{7} << 32) + 188);
  // Marks count from 0, so this names the second. An entry has 256 bytes and its name starts at
  // byte 17, which leaves 238 characters and the closing zero.
  m.SetMarkName(1, std::string(300, 'x'));
  m.SetMarkIn(50, int64_t{9} << 32);  // incomplete: left out
  std::vector<uint8_t> block(kSegmentBlockSize, 0);
  m.GetCompleteMarks(block);
  vt::write_file(dir_ / "block.bin", block);
  std::ostringstream py;
  // The '<' formats read little-endian without padding: a 32-bit count at 0, then entries of 256
  // bytes from byte 8, each with two 64-bit numbers first. Entry 1 starts at 264 and its name at
  // 281.
  py << "import struct\nb = open(" << shell_quote((dir_ / "block.bin").string()) << ", 'rb').read()\n"
     << "n, = struct.unpack_from('<I', b, 0)\nprint(n)\n"
     << "for i in range(n):\n  e = 8 + 256 * i\n  a, z = struct.unpack_from('<qq', b, e)\n"
     << "  name = b[e + 17:b.index(0, e + 17)].decode()\n  print(a, z, name, len(name))\n";
  EXPECT_EQ(Python(py.str()), "2\n1000 25769803776 Cut_00 6\n30064771072 30064771260 " + std::string(238, 'x') + " 238\n");
}

}  // namespace
}  // namespace controls

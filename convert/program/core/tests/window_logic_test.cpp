// The converter window's logic against the real converter library: choosing files, starting,
// the poll through to the done box and the after-conversion action.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "convert_testing.h"
#include "converter/converter.h"
#include "cvtprogram/window_logic.h"

namespace vt = vantra::testing;
namespace fs = std::filesystem;
using namespace cvtprogram;

namespace {

struct Host : WindowHost {
  std::vector<int> messages;
  int terminated = 0, poweredOff = 0;
  std::set<std::string> extra;  // names that count as existing besides real files
  void ShowMessage(int id) override { messages.push_back(id); }
  void Terminate() override { ++terminated; }
  void PowerOff() override { ++poweredOff; }
  bool FileExists(const std::string& p) override { return extra.count(p) || fs::exists(p); }
};

class WindowLogic : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(convert_testing::RegisterPlugins());
    ASSERT_EQ(cvt_.Activate(CONVERTER_FOLDER), 0);
  }
  // A recording as the program expects it: a ".tp" file.
  std::string Recording(const char* capture) {
    const fs::path p = dir_ / (std::string(capture) + ".tp");
    fs::create_symlink(vt::testdata(std::string("broadcast/") + capture), p);
    return p.string();
  }
  // Ticks until a box opens.
  void TickToMessage(ConverterWindowLogic& w) {
    for (int i = 0; i < 300 && host_.messages.empty(); ++i) {
      w.Tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  vt::TempHome home_;
  vt::TempDir dir_;
  ICvt cvt_;
  Host host_;
};

}  // namespace

TEST_F(WindowLogic, ChoosingFiles) {
  ConverterWindowLogic w(cvt_, host_);
  // Only an existing ".tp" file is taken.
  EXPECT_FALSE(w.ChooseInput((dir_ / "missing.tp").string()));
  EXPECT_FALSE(w.ChooseInput(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string()));
  const std::string rec = Recording("dvb-mpeg2-sd-mp2.ts");
  const std::string stem = (dir_ / "dvb-mpeg2-sd-mp2.ts").string();
  host_.extra = {stem + ".mpg", stem + "0.mpg"};
  ASSERT_TRUE(w.ChooseInput(rec));
  EXPECT_EQ(w.OutputName(), stem + "1.mpg");
  // The save dialog: no extension gets the format's, another is replaced; DivX gives ".avi".
  w.SetFormatIndex(3);
  w.ChooseOutput((dir_ / "clip").string());
  EXPECT_EQ(w.OutputName(), (dir_ / "clip.avi").string());
  w.ChooseOutput((dir_ / "clip.ts").string());
  EXPECT_EQ(w.OutputName(), (dir_ / "clip.avi").string());
  w.SetFormatIndex(1);
  w.ApplyOutputExtension();
  EXPECT_EQ(w.OutputName(), (dir_ / "clip.mpg").string());
  // Cancelled: the box empties, the name stays.
  w.ChooseOutput("");
  EXPECT_TRUE(w.Display().outputBox.empty());
  EXPECT_EQ(w.OutputName(), (dir_ / "clip.mpg").string());
  w.StartButton();
  EXPECT_EQ(host_.messages, std::vector<int>{705});
}

TEST_F(WindowLogic, ConversionEndsWithTheDoneBoxAndTheAction) {
  struct Case {
    int terminateMode;
    bool finishByUser;
    int terminated, poweredOff;
  } cases[] = {{1, false, 1, 0}, {2, false, 0, 1}, {1, true, 0, 0}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    host_ = Host{};
    ConverterWindowLogic w(cvt_, host_);
    w.SetNativeCapture(true);
    w.SetTerminateMode(c.terminateMode);
    const fs::path sub = dir_ / std::to_string(n++);
    fs::create_directory(sub);
    const fs::path rec = sub / "news.tp";
    fs::create_symlink(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts"), rec);
    ASSERT_TRUE(w.ChooseInput(rec.string()));
    w.StartButton();
    ASSERT_TRUE(host_.messages.empty()) << host_.messages.front();
    ASSERT_TRUE(w.Display().timerOn);
    if (c.finishByUser) {
      w.Tick();
      if (w.LastStatus() == converter::STATUS_CONVERTING) {
        EXPECT_FALSE(w.Display().percentText.empty());
        w.StartButton();  // finish now
      }
    }
    TickToMessage(w);
    EXPECT_EQ(host_.messages, std::vector<int>{714});
    EXPECT_FALSE(w.Display().timerOn);
    if (!c.finishByUser) {
      EXPECT_EQ(host_.terminated, c.terminated);
      EXPECT_EQ(host_.poweredOff, c.poweredOff);
    }
    // Finished early by the user, the program stream holds what was converted by then.
    EXPECT_TRUE(fs::exists(sub / "news.mpg"));
    if (!c.finishByUser) {
      EXPECT_EQ(convert_testing::ProbeFirst("-show_entries format=format_name -of csv=p=0", (sub / "news.mpg").string()),
                "mpeg");
    }
  }
}

TEST_F(WindowLogic, RefusedStartsShowTheirMessage) {
  ConverterWindowLogic w(cvt_, host_);
  w.StartButton();
  EXPECT_EQ(host_.messages, std::vector<int>{704});
  host_.messages.clear();
  // H.264 video: the converter refuses with 6, which shows the general failure.
  w.SetNativeCapture(true);
  ASSERT_TRUE(w.ChooseInput(Recording("dvb-h264-mp2.ts")));
  w.StartButton();
  EXPECT_EQ(host_.messages, std::vector<int>{718});
  EXPECT_FALSE(w.Display().timerOn);
}

// The input's programmes come from the library after the choice; both of a two-programme
// capture are offered and either can be selected; the records never land in a word.
TEST_F(WindowLogic, ProgrammesOfTheChosenInput) {
  ConverterWindowLogic w(cvt_, host_);
  ASSERT_TRUE(w.ChooseInput(Recording("dvb-mpeg2-two-programmes.ts")));
  ASSERT_EQ(w.Programs().Count(), 2u);
  EXPECT_TRUE(w.Programs().WantsWindow());
  EXPECT_NE(w.Programs().ProgramNumber(0), w.Programs().ProgramNumber(1));
  EXPECT_TRUE(w.ProgramClick({false, true}));
  EXPECT_EQ(w.Programs().Selected(), 1u);
  uint32_t error = 0xFFFF;
  cvt_.GetInfo(converter::kInfoError, &error);
  EXPECT_EQ(error, 0u);
  EXPECT_FALSE(w.SelectProgram(2));

  uint32_t count = 0;
  cvt_.GetInfo(converter::kInfoProgramList, &count);
  EXPECT_EQ(count, 2u);
  std::vector<uint8_t> small(100, 0xAB);
  EXPECT_EQ(cvt_.GetRecord(converter::kInfoChannelBlock, small.data(), small.size()), 5);
  EXPECT_EQ(small, std::vector<uint8_t>(100, 0xAB));

  ASSERT_TRUE(w.ChooseInput(Recording("dvb-mpeg2-sd-mp2.ts")));
  EXPECT_EQ(w.Programs().Count(), 1u);
  EXPECT_FALSE(w.Programs().WantsWindow());
}

// The front end's windows offscreen: the highlight follows the mouse over the painted
// pictures (the stretch restored before the next is drawn), clicks play their sounds and run
// their entries' actions, the uninstall dialog's third choice runs the driver installer's
// removal and reports its "Welcome"; the pictures and sounds painted for the build, and the
// sound reader's refusals.
#include <QImage>
#include <filesystem>
#include <fstream>

#include "drivinst/drivinst.h"
#include "gui_fixture.h"
#include "install/install_form.h"
#include "install/wave.h"
#include "registry/reg_key.h"

using namespace install;
using vantra::registry::RegKey;
namespace fs = std::filesystem;

namespace {

// A temporary disc with actions that record instead of act. The lambdas capture the fixture, so
// copies of actions_ handed to a form still write to these vectors.
class InstallWindow : public gui::test::GuiTest {
 protected:
  InstallWindow() {
    // A disc: plain-coloured pictures in both languages, the installer and the driver
    // installer beside their list file.
    for (auto [folder, back, fore] : {std::array<const char*, 3>{"English", "VlBack_Eng.bmp", "VlFore_Eng.bmp"},
                                      {"Korean", "VlBack_Kor.bmp", "VlFore_Kor.bmp"}}) {
      fs::create_directories(disc_ / "Autorun" / folder);
      const bool korean = std::string(folder) == "Korean";
      // The background colour tells the languages apart, blue for English and dark green for
      // Korean; red marks a highlighted pixel in both.
      Solid(korean ? Qt::darkGreen : Qt::blue).save(QString::fromStdString((disc_ / "Autorun" / folder / back).string()));
      Solid(Qt::red).save(QString::fromStdString((disc_ / "Autorun" / folder / fore).string()));
    }
    fs::create_directories(disc_ / "Setup");
    fs::create_directories(disc_ / "Driver");
    // These are never executed, because `run` is replaced; they need only exist as regular files
    // to be found.
    std::ofstream(disc_ / "Setup" / "vantra-setup") << "#!/bin/sh\n";
    std::ofstream(disc_ / "Driver" / "Drivinst") << "#!/bin/sh\n";
    // NUMBER0 has to name the same subkey that the replaced `run` writes to, or "Welcome" would
    // not be found.
    std::ofstream(disc_ / "Driver" / drivinst::kListFileName) << "[DEVICE]\nNUMBER=1\nNUMBER0=VantraHDTV\n";
    actions_.play = [this](const fs::path& s) { sounds_.push_back(s.lexically_relative(disc_).generic_string()); };
    actions_.run = [this](const fs::path& p, const std::vector<std::string>& args, bool wait) {
      // Paths are recorded relative to the disc, so the expected strings do not depend on the
      // temporary folder.
      std::string line = p.lexically_relative(disc_).generic_string();
      for (const auto& a : args) line += " " + a;
      runs_.push_back(line + (wait ? " (waited)" : ""));
      // Plays the driver installer's part. The write happens inside the run, after
      // UninstallDrivers has deleted the setup key, so the value is still there when it is read.
      if (args == std::vector<std::string>{"/r"})
        RegKey(HKEY_CURRENT_USER, std::string(drivinst::kSetupKey) + "\\VantraHDTV", true).WriteDword("Welcome", welcome_);
      return true;
    };
    actions_.explore = [this](const fs::path& f) { runs_.push_back("explore " + f.string()); };
    actions_.message = [this](const std::string& text, const std::string& caption) {
      messages_.push_back(caption + ": " + text);
    };
  }
  static QImage Solid(Qt::GlobalColor c) {
    QImage i(600, 400, QImage::Format_RGB32);
    i.fill(c);
    return i;
  }
  // The colour of the canvas inside and just outside a rectangle.
  static QRgb At(const InstallForm& f, int x, int y) { return f.canvas().pixel(x, y); }

  // The order matters: members are built as declared, and disc_ takes its path from dir_.
  vantra::testing::TempDir dir_;
  fs::path disc_ = dir_.path();
  Actions actions_;
  std::vector<std::string> sounds_, runs_, messages_;
  DWORD welcome_ = 1;
};

}  // namespace

TEST_F(InstallWindow, HoverHighlightsAndRestoresThePicturesStretches) {
  InstallForm form(disc_, 1033, actions_);
  form.show();
  const QRgb blue = QColor(Qt::blue).rgb(), red = QColor(Qt::red).rgb();
  EXPECT_EQ(form.size(), QSize(607, 425));
  EXPECT_EQ(At(form, 30, 60), blue);
  form.SetupImageMouseMove(30, 60);
  EXPECT_EQ(At(form, 20, 52), red);
  // The last highlighted pixel: 20 + 200 - 1 = 219 across and 52 + 25 - 1 = 76 down.
  EXPECT_EQ(At(form, 219, 76), red);
  EXPECT_EQ(At(form, 220, 77), blue);  // right and bottom edges stay outside the stretch
  EXPECT_EQ(At(form, 30, 95), blue);
  form.SetupImageMouseMove(30, 100);  // into the uninstall entry
  EXPECT_EQ(At(form, 30, 60), blue);
  EXPECT_EQ(At(form, 30, 100), red);
  // This point lies outside the entries, so the move restores the uninstall stretch and highlights
  // nothing. Comparing the whole canvas shows that no red pixel is left from either entry.
  form.SetupImageMouseMove(400, 300);
  EXPECT_EQ(form.canvas(), Solid(Qt::blue));
  // The Korean pictures for language 2066.
  InstallForm korean(disc_, 2066, actions_);
  EXPECT_EQ(At(korean, 5, 5), QColor(Qt::darkGreen).rgb());
}

// Each row moves to its point and clicks there, then compares what the replaced actions recorded.
// The first row is one pixel left of the setup entry's edge at 20, so it gets the miss sound and
// starts nothing.
TEST_F(InstallWindow, ClicksPlayTheirSoundsAndRunTheirEntries) {
  InstallForm form(disc_, 1033, actions_);
  form.show();
  const struct {
    int x, y;
    const char* sound;
    std::vector<std::string> runs;
  } clicks[] = {
      {19, 60, "Autorun/Sound/NoDOWN.WAV", {}},
      {30, 60, "Autorun/Sound/DOWN.WAV", {"Setup/vantra-setup install"}},
      {30, 130, "Autorun/Sound/DOWN.WAV", {"explore " + disc_.string()}},
  };
  for (const auto& c : clicks) {
    sounds_.clear(), runs_.clear();
    // The move comes first because the click's sound depends on the entry the last move made hot.
    form.SetupImageMouseMove(c.x, c.y);
    form.SetupImageMouseDown(c.x, c.y);
    EXPECT_EQ(sounds_, std::vector<std::string>{c.sound}) << c.x << "," << c.y;
    EXPECT_EQ(runs_, c.runs) << c.x << "," << c.y;
  }
  // Without an installer on the disc the setup entry does nothing.
  fs::remove(disc_ / "Setup" / "vantra-setup");
  runs_.clear();
  // No move precedes this click, so the explore entry is still hot from the last row. The entry is
  // taken from the click's position, so setup would be started here if its file were found.
  form.SetupImageMouseDown(30, 60);
  EXPECT_TRUE(runs_.empty());
  form.SetupImageMouseMove(30, 100);
  form.SetupImageMouseDown(30, 100);
  EXPECT_TRUE(form.uninstall()->isVisible());
  form.SetupImageMouseMove(30, 170);
  // The exit entry closes the main window.
  form.SetupImageMouseDown(30, 170);
  EXPECT_FALSE(form.isVisible());
}

// Follows the third choice from the click on the picture to the message, once with the status that
// means success and once with another value.
TEST_F(InstallWindow, ThirdUninstallChoiceRunsTheRemovalAndReportsIt) {
  for (DWORD welcome : {1u, 2u}) {
    SCOPED_TRACE(welcome);
    // Read by the replaced `run` at the moment it is called, so it must be set before the choice
    // is clicked.
    welcome_ = welcome;
    runs_.clear(), messages_.clear();
    InstallForm form(disc_, 1033, actions_);
    form.SetupImageMouseMove(30, 100);
    form.SetupImageMouseDown(30, 100);
    ASSERT_TRUE(form.uninstall()->isVisible());
    // The button's signal runs RadioButtonClick(2) before click() returns, so the records can be
    // checked straight away.
    form.uninstall()->choice(2)->click();
    // "(waited)" shows that the removal was run with `wait`; its result could not be read before
    // it ended.
    EXPECT_EQ(runs_, std::vector<std::string>{"Driver/Drivinst /r (waited)"});
    EXPECT_EQ(messages_, std::vector<std::string>{welcome == 1 ? "Uninstallation.: The driver was uninstalled."
                                                                : "Uninstallation.: Uninstall of driver is failed"});
    EXPECT_FALSE(form.uninstall()->isVisible());
  }
  // The first choice runs the outside uninstaller only when the disc has it.
  runs_.clear();
  InstallForm form(disc_, 1033, actions_);
  // The handler runs although the dialog was not shown. With no file found it starts nothing and
  // reports nothing.
  form.uninstall()->choice(0)->click();
  EXPECT_TRUE(runs_.empty());
  std::ofstream(disc_ / "Driver" / "UninstallDriver") << "#!/bin/sh\n";
  // The button is already selected from the click before, yet it sends `clicked` again and the
  // program is looked up afresh. The record has neither arguments nor "(waited)".
  form.uninstall()->choice(0)->click();
  EXPECT_EQ(runs_, std::vector<std::string>{"Driver/UninstallDriver"});
}

// The build's own pictures have the menu's size and differ inside each entry; its sounds
// read as 16-bit PCM.
TEST(InstallArt, PicturesAndSoundsOfTheBuild) {
  const fs::path art = VANTRA_AUTORUN_DIR;
  for (auto [back, fore] : {std::pair{"English/VlBack_Eng.bmp", "English/VlFore_Eng.bmp"},
                            {"Korean/VlBack_Kor.bmp", "Korean/VlFore_Kor.bmp"}}) {
    const QImage b(QString::fromStdString((art / back).string())), f(QString::fromStdString((art / fore).string()));
    // The size has to be 600 by 400 because the entry rectangles are fixed pixel positions in the
    // picture. These are ASSERTs, so a picture that failed to load stops the test before its
    // pixels are read.
    ASSERT_EQ(b.size(), QSize(600, 400)) << back;
    ASSERT_EQ(f.size(), QSize(600, 400)) << fore;
    for (Entry e : {Entry::Setup, Entry::Uninstall, Entry::Explore, Entry::Exit}) {
      const Rect r = HotRect(e);
      // Sampled two pixels inside the corner, for setup at (22, 54). Equal pixels would leave the
      // highlight unseen at that point.
      EXPECT_NE(b.pixel(r.left + 2, r.top + 2), f.pixel(r.left + 2, r.top + 2)) << back;
    }
    EXPECT_EQ(b.pixel(400, 20), f.pixel(400, 20));  // outside the entries they are alike
  }
  for (const char* s : {"Sound/DOWN.WAV", "Sound/NoDOWN.WAV"}) {
    std::ifstream in(art / s, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    const auto w = ReadWave(bytes);
    // An ASSERT, because `w` is dereferenced next.
    ASSERT_TRUE(w) << s;
    EXPECT_EQ(w->channels, 1);
    EXPECT_GT(w->samples.size(), 1000u);
  }
}

TEST(InstallArt, SoundReaderRefusesDamagedFiles) {
  // Builds a small mono file with one format chunk and one data chunk. The sizes written in the
  // headers are separate from the bytes really present, so one field can be made wrong while the
  // others stay right.
  auto wave = [](uint16_t format, uint16_t bits, uint32_t fmt_size, uint32_t data_size, size_t data_bytes) {
    std::vector<uint8_t> b;
    // Low byte first, the order in which the reader puts numbers together.
    auto put32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> 8 * i)); };
    auto put16 = [&](uint16_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); };
    b.insert(b.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size stays 0, as ReadWave does not look at it.
    put32(0);
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(fmt_size);
    // These fields take 2 + 2 + 4 + 4 + 2 + 2 = 16 bytes, the least ReadWave accepts for the
    // format chunk.
    put16(format), put16(1), put32(22050), put32(44100), put16(2), put16(bits);
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    put32(data_size);
    // The added sample bytes are zeros; their number need not match data_size.
    b.resize(b.size() + data_bytes);
    return b;
  };
  // The sound version of the same file must be accepted, so that each altered row below is refused
  // for its own change and not for a mistake in the builder.
  EXPECT_TRUE(ReadWave(wave(1, 16, 16, 100, 100)));
  // The two 0xFFFFFFF0 rows would wrap a 32-bit sum of position and size; the reader compares with
  // the bytes left instead. The 12-byte format row still carries 16 bytes, so it is the declared
  // size that gets it refused.
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } bad[] = {
      {"empty", {}},
      {"not PCM", wave(3, 16, 16, 100, 100)},
      {"8-bit", wave(1, 8, 16, 100, 100)},
      {"data longer than the file", wave(1, 16, 16, 0xFFFFFFF0u, 100)},
      {"format chunk longer than the file", wave(1, 16, 0xFFFFFFF0u, 100, 100)},
      {"format chunk too short", wave(1, 16, 12, 100, 100)},
  };
  for (const auto& c : bad) EXPECT_FALSE(ReadWave(c.bytes)) << c.what;
}

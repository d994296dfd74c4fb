// The skin contract's rules: layout numbers read through three characters, the libraries by
// index, the controller's heights and outline.
#include "shell/skin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantra/testing.h"
#include "win/module.h"
#include "win/pack.h"

using namespace vantra::shell;

namespace {

// At most three characters count, the sign included: \"1234\" gives 123 and \"-123\" gives -12. A
// character that is no digit spoils the whole number, so \"1a\" is 0 and not 1, and a leading
// space is not skipped.
TEST(Skin, LayoutNumbersAreReadThroughThreeCharacters) {
  const struct {
    const char* text;
    int value;
  } cases[] = {{"1234", 123}, {"574", 574}, {"12", 12}, {"7", 7}, {"-5", -5}, {"-123", -12}, {"", 0},
               {"abc", 0},    {"1a", 0},    {" 12", 0}, {"-", 0}};
  for (const auto& c : cases) EXPECT_EQ(skin::ParseLayoutNumber(c.text), c.value) << '"' << c.text << '"';
  EXPECT_EQ(skin::ParseLayoutNumber(nullptr), 0);
}

TEST(Skin, NumbersFromASkinPacksStringTable) {
  // A skin of our own with a four-digit number, a word and a missing id, through LoadString.
  vantra::testing::TempDir dir;
  std::vector<win::pack::Entry> entries;
  auto add = [&](uint32_t id, const std::string& text) {
    entries.push_back({win::pack::kString, win::pack::kEnglish, id, {}, {text.begin(), text.end()}});
  };
  add(40000, "1234");
  add(40001, "wide");
  add(40012, "24");
  add(40013, "62");
  add(40014, "20");
  add(40015, "18");
  vantra::testing::write_file(dir / "TestSkin.pack", win::pack::write(entries));
  // Points module loading at the temporary folder until the test ends, so asking for TestSkin.dll
  // finds TestSkin.pack. It is declared after dir, whose path it uses, and is therefore undone
  // first.
  win::Seam<std::vector<std::filesystem::path>()>::Scoped folders(
      win::seams::module_folders(), [&] { return std::vector<std::filesystem::path>{dir.path()}; });
  HMODULE lib = LoadLibrary("TestSkin.dll");
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(skin::GetSkinNumber(lib, 40000), 123);
  // A word, a missing id and a null library give 0, the same as a stored 0, so callers cannot tell
  // these cases apart.
  EXPECT_EQ(skin::GetSkinNumber(lib, 40001), 0);
  EXPECT_EQ(skin::GetSkinNumber(lib, 40002), 0);
  // Reads four consecutive ids from the one given: 40012 to 40015 become left, top, width and
  // height.
  EXPECT_EQ(skin::ReadRect(lib, 40012), (skin::Rect{24, 62, 20, 18}));
  EXPECT_EQ(skin::GetSkinNumber(nullptr, 40000), 0);
  FreeLibrary(lib);
}

TEST(Skin, LibrariesHeightsAndOutline) {
  EXPECT_STREQ(skin::LibraryName(0), "DefaultSkin.dll");
  EXPECT_STREQ(skin::LibraryName(2), "SummerSkin.dll");
  EXPECT_STREQ(skin::LibraryName(3), "AutumnSkin.dll");
  EXPECT_EQ(skin::LibraryName(-1), nullptr);
  EXPECT_EQ(skin::LibraryName(4), nullptr);
  // The second argument picks the form of the controller: 1 is the lower one, drawn on
  // MAIN_BACKGROUND, and 0 the taller one on MAIN_BACKGROUND_HIDE.
  EXPECT_EQ(skin::ShapeHeight(0, 1), 91);
  EXPECT_EQ(skin::ShapeHeight(0, 0), 129);
  EXPECT_EQ(skin::ShapeHeight(1, 1), 97);
  EXPECT_EQ(skin::ShapeHeight(3, 0), 130);
  EXPECT_STREQ(skin::BackgroundName(1), "MAIN_BACKGROUND");
  EXPECT_STREQ(skin::BackgroundName(0), "MAIN_BACKGROUND_HIDE");

  const skin::Outline round = skin::ControllerOutline(0, 574, 91);
  ASSERT_TRUE(round.rounded);
  const std::vector<std::array<int, 2>> octagon = {{0, 13},   {0, 80},   {13, 91}, {560, 91},
                                                   {573, 76}, {573, 13}, {559, 0}, {13, 0}};
  EXPECT_EQ(round.polygon, octagon);
  EXPECT_EQ(round.ellipses[0], (skin::Rect{0, 0, 30, 30}));
  // The ellipses are given as left, top, width and height and reach the outline's edges: 65 + 26
  // is the height 91, and 548 + 25 is 573, the polygon's right edge.
  EXPECT_EQ(round.ellipses[1], (skin::Rect{0, 65, 24, 26}));
  EXPECT_EQ(round.ellipses[2], (skin::Rect{548, 0, 25, 24}));
  EXPECT_EQ(round.ellipses[3], (skin::Rect{551, 69, 22, 22}));
  for (int index : {1, 2, 3}) {
    const skin::Outline plain = skin::ControllerOutline(index, 574, 97);
    EXPECT_FALSE(plain.rounded);
    EXPECT_TRUE(plain.polygon.empty());
    EXPECT_EQ(plain.bounds, (skin::Rect{0, 0, 574, 97}));
  }
}

TEST(Skin, EveryButtonHasItsOwnPictureAndNumbers) {
  // Five numbers per button: no two buttons may share a picture or a number range, but the
  // teletext button takes the D-VHS button's left.
  for (size_t i = 0; i < skin::kButtonCount; ++i)
    for (size_t k = i + 1; k < skin::kButtonCount; ++k) {
      EXPECT_STRNE(skin::kButtons[i].image, skin::kButtons[k].image);
      EXPECT_GE(std::abs(skin::kButtons[i].base - skin::kButtons[k].base), 5)
          << skin::kButtons[i].control << " " << skin::kButtons[k].control;
    }
  EXPECT_EQ(skin::id::kTeletextLeft, skin::kButtons[skin::ButtonIndex("DvhsButton")].base);
  EXPECT_EQ(skin::ButtonIndex("NoSuchButton"), -1);
}

}  // namespace

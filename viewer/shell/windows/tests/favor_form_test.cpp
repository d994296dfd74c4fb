// The favourites editor window offscreen with the project's image pack: the skin pictures
// load, insert and delete act on the selected rows, OK writes the table and asks for the menus,
// Cancel after deleting all writes back the table as it was shown.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "gui/application.h"
#include "registry/reg_key.h"
#include "shell/favor_form.h"
#include "vantra/testing.h"
#include "win/seams.h"

using namespace vantra::shell;
namespace fs = std::filesystem;

namespace {
// Kept at file scope because Qt needs argc and argv to stay valid for as long as the application
// object lives.
int g_argc = 1;
char g_name[] = "shell_windows_test";
char* g_argv[] = {g_name, nullptr};

// Adds three stations with majors 6 to 8, minor 1 and codes 5006 to 5008, then passes the same
// codes as the tuned list. The first one is what the test later expects to read as "D6-1".
void FillMainTable(TChManager& main) {
  std::vector<vantra::settings::TTunedStation> tuned;
  for (int i = 0; i < 3; ++i) {
    TSubChannel s;
    s.major = 6 + i;
    s.minor = 1;
    s.code = 5006 + i;
    s.programNumber = 1;
    s.serviceType = 1;
    s.modulation = 4;
    s.name = "Station " + std::to_string(i);
    main.AddSubChannel(s);
    tuned.push_back({s.code, s.major, s.name, false, true});
  }
  main.SetChannelCodeList(tuned);
}

// True only if the key opens and holds a binary value of that name; the && keeps ReadBinary from
// running on a key that didn't open.
bool Stored(const std::string& name) {
  vantra::registry::RegKey k(HKEY_CURRENT_USER);
  return k.OpenKey(kFavouritesKey, false) && k.ReadBinary(name).has_value();
}

void Click(controls::TBmButton* b) { QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(5, 5)); }

}  // namespace

TEST(FavorChForm, InsertDeleteOkAndCancel) {
  vantra::testing::TempHome home;
  gui::Application app{g_argc, g_argv, gui::Platform::Offscreen};
  // Has to be in place before LoadLibrary below, so that the module search looks in the skin pack
  // folder.
  win::Seam<std::vector<fs::path>()>::Scoped folders{win::seams::module_folders(),
                                                       [] { return std::vector<fs::path>{SKIN_PACK_DIR}; }};
  HMODULE images = LoadLibrary("ImageEng.dll");
  ASSERT_NE(images, nullptr);
  TChManager main;
  FillMainTable(main);
  TFavourites table;
  table.Read(true);
  TFavorChForm form(table, main, {});
  form.LoadSkin(images);
  EXPECT_EQ(form.size(), QSize(600, 380));  // the background's size
  EXPECT_EQ(form.Button("InsertButton")->TotalFrames(), 2);
  EXPECT_EQ(form.Button("DeleteAllButton")->toolTip(), "Delete All Channel");
  int refreshed = 0;
  form.OnRefreshMenus = [&] { ++refreshed; };

  form.ShowEditor();
  ASSERT_EQ(form.TotalList()->topLevelItemCount(), 3);
  EXPECT_EQ(form.TotalList()->topLevelItem(0)->text(1), "D6-1");
  // Rows 0 and 2 leave a gap, which shows that insert takes the selected rows and not a range;
  // "Station 2" must land second.
  form.TotalList()->topLevelItem(0)->setSelected(true);
  form.TotalList()->topLevelItem(2)->setSelected(true);
  Click(form.Button("InsertButton"));
  ASSERT_EQ(form.FavouriteList()->topLevelItemCount(), 2);
  EXPECT_EQ(form.FavouriteList()->topLevelItem(1)->text(2), "Station 2");
  form.FavouriteList()->setCurrentItem(form.FavouriteList()->topLevelItem(1));
  Click(form.Button("FavorListUpButton"));
  // Moving the row up already changes the table, before OK is clicked.
  EXPECT_EQ(table.Table()[0].name, "Station 2");
  Click(form.Button("OkButton"));
  EXPECT_EQ(form.LastResult(), TFavorChForm::Result::Ok);
  EXPECT_EQ(refreshed, 1);
  EXPECT_TRUE(Stored("AirFavoritesCh001"));

  // This second showing is the state Cancel must return to: two favourites, as saved by OK.
  form.ShowEditor();
  Click(form.Button("DeleteAllButton"));
  EXPECT_EQ(form.FavouriteList()->topLevelItemCount(), 0);
  Click(form.Button("CancelButton"));
  EXPECT_EQ(form.LastResult(), TFavorChForm::Result::Cancel);
  // The visible list was emptied, yet both entries are back in the table and the stored value is
  // still there.
  ASSERT_EQ(table.Table().size(), 2u);
  EXPECT_TRUE(Stored("AirFavoritesCh001"));
  FreeLibrary(images);
}

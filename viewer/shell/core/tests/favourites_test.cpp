// The favourites table: its 52-byte values, reading up to the first gap, writing back for the
// signal read, names cut at 40 bytes on a character boundary, the editor's operations.
#include <gtest/gtest.h>

#include "registry/reg_key.h"
#include "shell/favourites.h"
#include "shell/favourites_editor.h"
#include "settings/channel_codes.h"
#include "vantra/testing.h"

using namespace vantra::shell;
using vantra::registry::RegKey;

namespace {

TSubChannel Fav(int major, int code, int program, std::string name, uint8_t type = 1) {
  TSubChannel s;
  s.major = major;
  s.minor = 1;
  s.code = code;
  s.programNumber = program;
  s.serviceType = type;
  s.modulation = 4;
  s.name = std::move(name);
  return s;
}

void Store(const std::string& name, const std::vector<uint8_t>& bytes) {
  RegKey k(HKEY_CURRENT_USER);
  ASSERT_TRUE(k.OpenKey(kFavouritesKey, true));
  ASSERT_TRUE(k.WriteBinary(name, bytes));
}

std::optional<std::vector<uint8_t>> Stored(const std::string& name) {
  RegKey k(HKEY_CURRENT_USER);
  if (!k.OpenKey(kFavouritesKey, true)) return std::nullopt;
  return k.ReadBinary(name);
}

std::vector<uint8_t> Value(const TSubChannel& s) {
  const auto v = EncodeFavourite(s);
  return {v.begin(), v.end()};
}

}  // namespace

TEST(Favourites, ValueLayoutAndNames) {
  EXPECT_EQ(FavouriteValueName(true, 0), "AirFavoritesCh000");
  EXPECT_EQ(FavouriteValueName(false, 12), "CatvFavoritesCh012");
  EXPECT_EQ(FavouriteValueName(true, 1000), "AirFavoritesCh1000");
  auto s = Fav(8, 5008, 0x1234, "ABC");
  s.scrambled = 0x0102;
  const auto v = EncodeFavourite(s);
  const uint8_t head[12] = {8, 0, 1, 0, 0x34, 0x12, 0x90, 0x13, 1, 4, 0x02, 0x01};
  EXPECT_TRUE(std::equal(std::begin(head), std::end(head), v.begin()));
  EXPECT_EQ(v[12], 'A');
  EXPECT_EQ(v[15], 0);
  const auto back = DecodeFavourite(v);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->code, 5008);
  EXPECT_EQ(back->programNumber, 0x1234);
  EXPECT_EQ(back->scrambled, 0x0102);
  EXPECT_EQ(back->name, "ABC");
  EXPECT_FALSE(DecodeFavourite(std::vector<uint8_t>(51)));
  EXPECT_FALSE(DecodeFavourite(std::vector<uint8_t>(53)));

  // A 45-character name keeps 40 bytes, no terminator; a character is never cut in two.
  const std::string long45(45, 'x');
  const auto cut = EncodeFavourite(Fav(1, 5001, 1, long45));
  EXPECT_EQ(cut[51], 'x');
  EXPECT_EQ(DecodeFavourite(cut)->name, std::string(40, 'x'));
  const std::string wide = std::string(39, 'y') + "\xC3\xA9";  // 41 bytes, the last character two
  EXPECT_EQ(DecodeFavourite(EncodeFavourite(Fav(1, 5001, 1, wide)))->name, std::string(39, 'y'));
}

TEST(Favourites, ReadToTheFirstGapAndWriteForTheSignalRead) {
  vantra::testing::TempHome home;
  Store(FavouriteValueName(true, 0), Value(Fav(6, 5006, 1, "Six")));
  Store(FavouriteValueName(true, 1), Value(Fav(8, 5008, 2, "Eight")));
  Store(FavouriteValueName(true, 3), Value(Fav(9, 5009, 3, "Nine")));
  Store(FavouriteValueName(false, 0), Value(Fav(2, 7002, 1, "Cable")));
  TFavourites f;
  EXPECT_EQ(f.Read(true), 2);
  EXPECT_EQ(f.Table()[1].name, "Eight");
  ASSERT_TRUE(f.RemoveFavorite(6, 5006));
  ASSERT_TRUE(f.Write());
  // 000 rewritten, 001 gone, 003 left in place; the cable table untouched.
  EXPECT_EQ(DecodeFavourite(*Stored(FavouriteValueName(true, 0)))->name, "Eight");
  EXPECT_FALSE(Stored(FavouriteValueName(true, 1)));
  EXPECT_TRUE(Stored(FavouriteValueName(true, 3)));
  EXPECT_EQ(DecodeFavourite(*Stored(FavouriteValueName(false, 0)))->name, "Cable");

  // A value of the wrong size is skipped, the rest still read.
  Store(FavouriteValueName(false, 1), std::vector<uint8_t>(20, 1));
  Store(FavouriteValueName(false, 2), Value(Fav(3, 7003, 1, "Three")));
  std::vector<std::string> notes;
  f.Log = [&](const std::string& t) { notes.push_back(t); };
  EXPECT_EQ(f.Read(false), 2);
  EXPECT_EQ(notes.size(), 1u);
  EXPECT_FALSE(f.ReadFor());
}

TEST(Favourites, EditingOperations) {
  TFavourites f;
  const auto a = Fav(6, 5006, 1, "A"), b = Fav(8, 5008, 1, "B"), c = Fav(9, 5009, 1, "C");
  EXPECT_TRUE(f.AddFavorite(a));
  EXPECT_TRUE(f.AddFavorite(b));
  EXPECT_FALSE(f.AddFavorite(a));  // already a favourite
  EXPECT_TRUE(f.AddFavorite(c));
  f.Backup();
  EXPECT_FALSE(f.MoveUp(0));
  EXPECT_FALSE(f.MoveDown(2));
  EXPECT_TRUE(f.MoveDown(0));
  EXPECT_EQ(f.Table()[0].name, "B");
  EXPECT_TRUE(f.MoveUp(2));
  EXPECT_EQ(f.Table()[1].name, "C");
  EXPECT_FALSE(f.RemoveFavorite(6, 5009));
  f.Clear();
  f.Restore();  // Cancel: the table as it was when the editor was shown
  ASSERT_EQ(f.Table().size(), 3u);
  EXPECT_EQ(f.Table()[0].name, "A");
  TChManager table;
  f.FillTable(table);
  EXPECT_EQ(table.GetSubChannelCount(), 3);
  EXPECT_EQ(table.ListMode, 3);
}

// After a scan or a channel-list edit: favourites on channels no longer tuned go, the others
// keep their order (two programmes of one kept channel both stay).
TEST(Favourites, PruneKeepsOnlyTunedChannels) {
  struct Case {
    std::vector<int32_t> tuned;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {{5006, 5008, 5009, 7}, {"A", "B", "B2", "C", "Analog"}},
      {{5008}, {"B", "B2"}},
      {{5009, 7}, {"C", "Analog"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    TFavourites f;
    for (const auto& s : {Fav(6, 5006, 1, "A"), Fav(8, 5008, 1, "B"), Fav(8, 5008, 2, "B2"), Fav(9, 5009, 1, "C"),
                          Fav(0, 7, 0, "Analog")})
      f.AddFavorite(s);
    EXPECT_EQ(f.Prune(c.tuned), static_cast<int>(5 - c.kept.size()));
    std::vector<std::string> names;
    for (const auto& s : f.Table()) names.push_back(s.name);
    EXPECT_EQ(names, c.kept);
  }
}

// The editor's lists: tuned, unscrambled channels sorted digital first (by modulation, then
// major) with their row texts; favourites in table order; insert refuses a favourite twice;
// moves at the ends do nothing; Cancel after deleting all brings the shown table back.
TEST(FavouritesEditor, ListsRowsAndOperations) {
  TChManager main;
  auto add = [&](int major, int minor, int code, int program, std::string name, uint8_t modulation,
                 uint16_t scrambled = 0) {
    TSubChannel s = Fav(major, code, program, std::move(name));
    s.minor = minor;
    s.modulation = modulation;
    s.scrambled = scrambled;
    main.AddSubChannel(s);
  };
  add(7, 1, 5007, 1, "QAM7", 3);      // 256-QAM
  add(9, 1, 5009, 1, "VSB9", 4);      // 8-VSB
  add(6, 2, 5006, 2, "VSB6", 4);
  add(0, 0, 3, 0, "Analog3", 0);
  add(11, 1, 5011, 1, "Pay11", 4, 1);  // scrambled: never listed
  add(12, 1, 5012, 1, "Untuned", 4);
  std::vector<vantra::settings::TTunedStation> tuned;
  for (int32_t c : {5007, 5009, 5006, 3, 5011})
    tuned.push_back({c, c % 1000, "", c < 5000, c >= 5000});
  main.SetChannelCodeList(tuned);

  TFavourites table;
  TFavouritesEditor::Context ctx;
  ctx.modulationDigit = [](int rf) { return rf == 7 ? 3 : 4; };
  TFavouritesEditor editor(table, main, ctx);
  editor.Show();
  const auto& total = editor.TotalRows();
  ASSERT_EQ(total.size(), 4u);
  EXPECT_EQ(total[0], (TFavouriteRow{"D7", "QAM7", "256Q", vantra::settings::RfChannelToLabel(7, 82), 7, 5007, 1, 3}));
  EXPECT_EQ(total[1].channel, "D6-2");  // 8-VSB shows the minor number
  EXPECT_EQ(total[1].type, "8VSB");
  EXPECT_EQ(total[2].station, "VSB9");
  EXPECT_EQ(total[3].type, "ANALOG");
  EXPECT_EQ(total[3].modulation, 0);

  EXPECT_TRUE(editor.InsertRow(2));
  EXPECT_TRUE(editor.InsertRow(0));
  EXPECT_FALSE(editor.InsertRow(0));  // already a favourite
  EXPECT_TRUE(editor.InsertRow(3));
  ASSERT_EQ(table.Table().size(), 3u);
  EXPECT_EQ(editor.FavouriteRows()[1].station, "QAM7");
  EXPECT_FALSE(editor.MoveUp(0));
  EXPECT_FALSE(editor.MoveDown(2));
  EXPECT_TRUE(editor.MoveUp(1));
  EXPECT_EQ(table.Table()[0].name, "QAM7");
  EXPECT_EQ(editor.FavouriteRows()[0].station, "QAM7");
  EXPECT_TRUE(editor.DeleteRow(2));
  EXPECT_EQ(table.Table().size(), 2u);

  editor.Show();  // shown again: this is the table Cancel restores
  editor.DeleteAll();
  EXPECT_TRUE(table.Table().empty());
  editor.Cancel();
  ASSERT_EQ(table.Table().size(), 2u);
  EXPECT_EQ(table.Table()[1].name, "VSB9");
  editor.InsertAll();
  EXPECT_EQ(table.Table().size(), 4u);
  EXPECT_EQ(table.Table()[3].name, "Analog3");
}

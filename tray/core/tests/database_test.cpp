// The tray's reads and writes through the schedule library, and the hand-over of a tray
// reservation to the viewer's store.
#include <gtest/gtest.h>

#include "schedule/codes.h"
#include "schedule/recorded.h"
#include "schedule_test_support.h"
#include "settings/shared_values.h"
#include "tray/database.h"
#include "tray_test_support.h"

namespace vantra::tray::test {
namespace {

using schedule::kOneSecond;
using schedule::NowLocal;

// Plays the maintenance program. When running, it counts the request and sets the shared checking
// state to 1, but it does not set it back; when not running, it refuses and changes nothing.
class FakeMaintenance : public IMaintenanceLink {
 public:
  bool running = true;
  int checks = 0;
  bool RequestCheck() override {
    if (!running) return false;
    ++checks;
    settings::shared::SetMdbCheckingState(1);
    return true;
  }
  void Quit() override {}
};

class DatabaseTest : public TrayTest {
 protected:
  // The tests count their start times from this fixed moment, 20:00:00, so the limits in seconds
  // come out the same on each run.
  DatabaseTest() { SetNow(2026, 5, 1, 20, 0, 0); }
  FakeMaintenance maintenance_;
  TrayDatabase tray_{db(), &maintenance_, 82};
};

TEST_F(DatabaseTest, TrayCodesCarryChannelProgrammeAndTimes) {
  // The end is passed before the start. The code reads T, country 082, channel 5007, programme 10
  // as hexadecimal 000a, the start date, the start 213000 and the length 013000, which is 23:00
  // minus 21:30.
  EXPECT_EQ(tray_.MakeTrayGCode(5007, 10, At(2026, 5, 1, 23, 0), At(2026, 5, 1, 21, 30)),
            "T08250070" "00a" "20260501" "213000" "013000");
}

TEST_F(DatabaseTest, ImportReservationNeedsThirtySecondsAndAFreeDevice) {
  const TDateTime now = NowLocal();
  // Twenty seconds ahead is under the limit of thirty and is refused; the same entry at forty
  // seconds is taken.
  EXPECT_EQ(tray_.AddTrayReservation(1, 5007, "D7-1", "News", 1, now + 3600 * kOneSecond, now + 20 * kOneSecond),
            Refusal::kTooLate);
  EXPECT_EQ(tray_.AddTrayReservation(1, 5007, "D7-1", "News", 1, now + 3600 * kOneSecond, now + 40 * kOneSecond),
            Refusal::kNone);
  // The count is 1 although two entries were tried, so the refused one did not get as far as a
  // reload.
  EXPECT_EQ(maintenance_.checks, 1);  // the reload after the insert asked for the check first
  ASSERT_EQ(tray_.model().rows().size(), 1u);
  const auto& row = tray_.model().rows()[0];
  EXPECT_EQ(row.Attribute, kTrayAttribute);
  EXPECT_EQ(row.ChId, -1);
  EXPECT_TRUE(row.IsRecord);
  EXPECT_EQ(row.ReserveChName, "D7-1");
  EXPECT_EQ(row.etcStr, "////");
  // The same hour on the same device overlaps; another device is free.
  EXPECT_EQ(tray_.AddTrayReservation(1, 5009, "D9-1", "Film", 1, now + 1800 * kOneSecond, now + 600 * kOneSecond),
            Refusal::kOverlap);
  EXPECT_EQ(tray_.AddTrayReservation(2, 5009, "D9-1", "Film", 1, now + 1800 * kOneSecond, now + 600 * kOneSecond),
            Refusal::kNone);
  EXPECT_EQ(tray_.model().rows().size(), 2u);
}

TEST_F(DatabaseTest, AnInsertTheDatabaseDropsIsNotReportedAsStored) {
  // RAISE(IGNORE) makes SQLite skip the row without reporting an error, so the insert looks
  // successful. Only a check that a row really arrived can tell the difference.
  db().connection().Exec("CREATE TRIGGER drop_rows BEFORE INSERT ON ReserveList BEGIN SELECT RAISE(IGNORE); END");
  const TDateTime now = NowLocal();
  // Sixty seconds ahead clears the thirty-second rule, so the refusal can only come from the lost
  // row.
  const Refusal r = tray_.AddTrayReservation(1, 5007, "D7-1", "News", 1, now + 3600 * kOneSecond, now + 60 * kOneSecond);
  EXPECT_EQ(r, Refusal::kNotStored);
  EXPECT_STREQ(RefusalText(r), kMsgNotStored);
  EXPECT_TRUE(tray_.model().rows().empty());
}

TEST_F(DatabaseTest, TheViewerHandsOverWhatTheTrayWrote) {
  // Two minutes after the fixture's clock, early enough for the tray to accept it.
  const TDateTime start = At(2026, 5, 1, 20, 2, 0), end = At(2026, 5, 1, 20, 32, 0);
  ASSERT_EQ(tray_.AddTrayReservation(1, 5007, "D7-1", "News", 1, end, start), Refusal::kNone);
  schedule::schedtest::FakeMainWindow viewer;
  // The viewer has its own clock, set ten seconds before the start, when the reservation is due to
  // be handed over.
  viewer.now = At(2026, 5, 1, 20, 1, 50);
  schedule::ReservationStore store(db(), viewer, "G082");
  store.LoadReservations();
  ASSERT_EQ(store.GetLatestReserved(), 0);
  ASSERT_FALSE(viewer.handed.empty());
  const auto& h = viewer.handed.back();
  // Built again from the same values: the code has to pass through the table and the viewer's
  // store unchanged.
  EXPECT_EQ(h.GCode, tray_.MakeTrayGCode(5007, 1, end, start));
  EXPECT_EQ(h.ReservePgName, "News");
  EXPECT_EQ(h.Start_Time, start);
  EXPECT_EQ(h.DevId, 1);
}

TEST_F(DatabaseTest, LoadShowsOnlyTheKnownKindsAndDeletesOnlyTheExactName) {
  const TDateTime s = At(2026, 5, 2, 10, 0), e = At(2026, 5, 2, 11, 0);
  const std::string code = tray_.MakeTrayGCode(5007, 1, e, s);
  // This row and the next share code, device and times and differ only in the title, so a delete
  // by code alone, or by the beginning of the name, would remove both.
  ASSERT_GT(tray_.InsertReservation(1, code, -1, true, "D7-1", "News", kTrayAttribute, e, s), 0);
  ASSERT_GT(tray_.InsertReservation(1, code, -1, true, "D7-1", "News & more", kTrayAttribute, e, s), 0);
  // Only the first letter is changed, from T to X. That is enough for LoadReservations to leave
  // the row out, hence two rows in the model from three inserts.
  ASSERT_GT(tray_.InsertReservation(1, "X" + code.substr(1), -1, true, "D7-1", "Hidden", kTrayAttribute, e, s), 0);
  tray_.LoadReservations();
  ASSERT_EQ(tray_.model().rows().size(), 2u);
  EXPECT_EQ(tray_.DeleteReservation(tray_.model().rows()[0]), 1);
  ASSERT_EQ(tray_.model().rows().size(), 1u);
  EXPECT_EQ(tray_.model().rows()[0].ReservePgName, "News & more");
  // The "X" row stays in the table.
  auto all = schedule::ReadReserveList(db().connection(), nullptr);
  // Three were inserted and one deleted; reading the table directly also shows the row the model
  // hides.
  EXPECT_EQ(all.size(), 2u);
}

TEST_F(DatabaseTest, UpdateRewritesTheRowWithTypedValues) {
  const TDateTime s = At(2026, 5, 2, 10, 0), e = At(2026, 5, 2, 11, 0);
  const std::string code = tray_.MakeTrayGCode(5007, 1, e, s);
  tray_.InsertReservation(1, code, -1, true, "D7-1", "News", kTrayAttribute, e, s);
  tray_.LoadReservations();
  // A copy, not a reference: the reload further down refills the model's rows, and a reference
  // into the old ones could dangle.
  const auto row = tray_.model().rows().at(0);
  const TDateTime ns = At(2026, 5, 3, 9, 0), ne = At(2026, 5, 3, 9, 45);
  const std::string nc = tray_.MakeTrayGCode(5007, 1, ne, ns);
  // The old row says which entry to change, because the code itself is replaced along with the
  // times. The result is the number of rows changed.
  EXPECT_EQ(tray_.UpdateReservation(row, nc, "Morning news", ns, ne, kTrayAttribute + 1), 1);
  tray_.LoadReservations();
  const auto& r = tray_.model().rows().at(0);
  EXPECT_EQ(r.GCode, nc);
  EXPECT_EQ(r.ReservePgName, "Morning news");
  // The update was given one title, and ReserveFName follows it as well as ReservePgName.
  EXPECT_EQ(r.ReserveFName, "Morning news");
  EXPECT_EQ(r.Start_Time, ns);
  EXPECT_EQ(r.Attribute, kTrayAttribute + 1);
}

TEST_F(DatabaseTest, HandshakeOnlyWithARunningMaintenanceProgram) {
  maintenance_.running = false;
  // RequestCheck returns false here, so the load has nothing to wait for and no check is counted.
  tray_.LoadReservations();  // goes on at once
  EXPECT_EQ(maintenance_.checks, 0);
  maintenance_.running = true;
  EXPECT_TRUE(tray_.SyncWithMaintenance());
  // Still 1 because the fake leaves it so; SyncWithMaintenance reported success all the same.
  EXPECT_EQ(settings::shared::MdbCheckingState(), 1);
}

TEST_F(DatabaseTest, DevicesAndChannelsComeFromTheirTables) {
  schedule::RecordedStore rec(db());
  std::vector<schedule::DeviceRow> devices;
  // Device numbers start at 1, so the last one is 17 while its position in the list is 16.
  // DeviceName(17) below therefore shows a lookup by number, not by position.
  for (int i = 0; i < 17; ++i) devices.push_back({i + 1, "Dev" + std::to_string(i + 1), i == 0, false, i == 0, false});
  std::vector<schedule::ChannelRow> channels;
  // Only channels 0 to 9 get Anal_Ch.
  for (int i = 0; i < 450; ++i) channels.push_back({i, 1, "CH " + std::to_string(i), i, 0, false, i < 10, "AIR"});
  rec.WriteDeviceAndChannelLists(devices, channels);
  tray_.ReadDeviceList();
  tray_.ReadChannelList();
  EXPECT_EQ(tray_.model().devices().size(), 17u);  // no fixed table to overflow
  EXPECT_EQ(tray_.model().channels().size(), 450u);
  EXPECT_EQ(tray_.model().DeviceName(17), "Dev17");
  // The name has to match as a whole, since "CH 50" to "CH 59" are in the list too.
  ASSERT_NE(tray_.model().ChannelByName(1, "CH 5"), nullptr);
  EXPECT_TRUE(tray_.model().ChannelByName(1, "CH 5")->Anal_Ch);
}

}  // namespace
}  // namespace vantra::tray::test

// The multi-device scheduler on a fresh schedule database and a virtual clock: two devices
// recording at once, a device that cannot be tuned, missed ticks and full slots.
#include <gtest/gtest.h>

#include <map>

#include "fake_devices.h"
#include "reserve/reserve_rec.h"
#include "schedule_test_support.h"
#include "vantra/testing.h"

using namespace vantra::reserve;
namespace sch = vantra::schedule;
using sch::schedtest::At;
using vantra::reserve::testing::FakeDevices;

namespace {

struct Fixture {
  vantra::testing::TempHome home;
  sch::ScheduleDb db;
  sch::schedtest::FakeMainWindow main;
  sch::ReservationStore store{db, main};
  sch::RecordedStore recorded{db};
  FakeDevices devices;
  ReserveRecScheduler sched{store, recorded, devices};
  Fixture() {
    main.caps = {0x06, 0x06};
    devices.folder = home.path();
  }
  void Add(int dev, const char* name, sch::TDateTime start, sch::TDateTime end, int repeat = 0) {
    main.now = start - 10 * sch::kOneMinute;
    store.AddManualReservation('M', true, dev, 1, 5011 + dev, std::floor(start), start - std::floor(start),
                               end - std::floor(start), {6, 0, repeat}, name, "KXYZ", "-1", "-1");
  }
  // Runs the clock second by second, the 10-second tick on every tenth.
  void Run(sch::TDateTime from, int seconds) {
    for (int s = 0; s < seconds; ++s) {
      const sch::TDateTime t = from + s * sch::kOneSecond;
      main.now = t;
      if (s % 10 == 0) sched.AlarmTick(t);
      sched.SecondTick(t);
    }
  }
};

}  // namespace

TEST(ReserveRec, TwoDevicesRecordTogetherAndFileTheirRecordings) {
  Fixture f;
  const sch::TDateTime start = At(2030, 5, 6, 20), end = start + 2 * sch::kOneMinute;
  f.Add(1, "News", start, end);
  f.Add(2, "Film", start, end);
  EXPECT_EQ(f.sched.GetNextStartToday(start - sch::kOneMinute), start);
  // Only 35 s before the start: both armed in one tick, started at the start in two slots.
  f.Run(start - 35 * sch::kOneSecond, 36);
  EXPECT_EQ(f.sched.UsedSlots(), 2);
  EXPECT_TRUE(f.sched.visible());
  EXPECT_EQ(f.sched.height(), 165 + 95);
  EXPECT_EQ(f.sched.slot_list()[1].panel.top, 137);
  // A second tick does not arm them twice.
  f.Run(start + sch::kOneSecond, 30);
  EXPECT_EQ(f.sched.UsedSlots(), 2);
  f.Run(start + 31 * sch::kOneSecond, 120);
  EXPECT_EQ(f.sched.UsedSlots(), 0);
  EXPECT_FALSE(f.sched.visible());
  std::vector<std::string> starts, stops;
  for (auto& l : f.devices.log) {
    if (l.rfind("start", 0) == 0) starts.push_back(l);
    if (l.rfind("stop", 0) == 0) stops.push_back(l);
  }
  EXPECT_EQ(starts, (std::vector<std::string>{"start 0 News.tp", "start 1 Film.tp"}));
  EXPECT_EQ(stops, (std::vector<std::string>{"stop 0 store News.tp", "stop 1 store last Film.tp"}));
  f.recorded.LoadRecordedList();
  ASSERT_EQ(f.recorded.list().size(), 2u);
  EXPECT_EQ(f.store.GetReservationCount(), 0);  // once-only reservations are used up
  // The rows as the sqlite3 shell reads them from the file.
  if (vantra::testing::have_program("sqlite3")) {
    std::string out;
    vantra::testing::run("sqlite3 " + f.db.path().string() +
                             " \"SELECT RecordPgName, RecordFName FROM RecordedList ORDER BY RecordPgName\"",
                         &out);
    EXPECT_EQ(out, "Film|" + (f.home.path() / "dev1" / "Film.tp").string() + "\nNews|" +
                       (f.home.path() / "dev0" / "News.tp").string() + "\n");
  }
}

TEST(ReserveRec, UntunableDeviceIsReportedAndItsReservationKept) {
  Fixture f;
  const sch::TDateTime start = At(2030, 5, 6, 20);
  f.Add(2, "Film", start, start + sch::kOneMinute);
  f.devices.untunable = {1};
  f.Run(start - 20 * sch::kOneSecond, 60);
  EXPECT_EQ(f.sched.UsedSlots(), 0);
  EXPECT_EQ(f.store.GetReservationCount(), 1);
  int boxes = 0;
  for (auto& l : f.devices.log) boxes += l.rfind("box", 0) == 0;
  EXPECT_EQ(boxes, 1);  // reported once, not on every tick

  // A recording that cannot start is reported, its files removed, the reservation kept.
  Fixture g;
  g.Add(1, "News", start, start + sch::kOneMinute);
  g.devices.unstartable = {0};
  g.Run(start - 20 * sch::kOneSecond, 60);
  EXPECT_EQ(g.sched.UsedSlots(), 0);
  EXPECT_EQ(g.store.GetReservationCount(), 1);
  EXPECT_EQ(g.devices.log.back(), "stop 0 delete News.tp");
}

TEST(ReserveRec, MissedTicksSameDeviceQueueAndOneDevice) {
  Fixture f;
  const sch::TDateTime start = At(2030, 5, 6, 20);
  // The first tick comes 40 s after the start (a blocked loop): still armed and recorded.
  f.Add(1, "Late", start, start + 2 * sch::kOneMinute);
  // Same device, starting while the first records: waits until the device is free.
  f.Add(1, "Next", start + sch::kOneMinute, start + 3 * sch::kOneMinute);
  f.Run(start + 40 * sch::kOneSecond, 30);
  ASSERT_EQ(f.sched.UsedSlots(), 2);
  EXPECT_TRUE(f.sched.slot_list()[0].started);
  EXPECT_FALSE(f.sched.slot_list()[1].started);
  f.Run(start + 70 * sch::kOneSecond, 60);
  EXPECT_TRUE(f.sched.slot_list()[1].started);
  // CANCEL on a panel deletes the recording one second later and files nothing.
  f.sched.CancelButtonClick(1, start + 130 * sch::kOneSecond);
  f.Run(start + 131 * sch::kOneSecond, 2);
  EXPECT_EQ(f.devices.log.back(), "stop 0 delete Next.tp");
  f.recorded.LoadRecordedList();
  EXPECT_EQ(f.recorded.list().size(), 1u);

  // With one device the alarm tick does nothing.
  Fixture g;
  g.devices.count = 1;
  g.Add(1, "Solo", start, start + sch::kOneMinute);
  g.Run(start - 20 * sch::kOneSecond, 40);
  EXPECT_EQ(g.sched.UsedSlots(), 0);
}

TEST(ReserveRec, SeventeenthDueReservationIsRefusedAndReported) {
  Fixture f;
  f.devices.count = 17;
  f.main.caps.assign(17, 0x06);
  const sch::TDateTime start = At(2030, 5, 6, 20);
  for (int d = 1; d <= 17; ++d) f.Add(d, ("P" + std::to_string(d)).c_str(), start, start + sch::kOneMinute);
  f.Run(start - 25 * sch::kOneSecond, 30);
  EXPECT_EQ(f.sched.UsedSlots(), kSlotCount);
  EXPECT_EQ(f.sched.refused().size(), 1u);
}

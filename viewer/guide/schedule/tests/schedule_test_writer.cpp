// Writes to the schedule database from its own process: `count` tray reservations, each also
// bumping a shared counter row with a read, change and write in one transaction; count 0
// writes until killed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "schedule/reservations.h"

using namespace vantra::schedule;

namespace {
class NoWindow : public IMainWindow {
 public:
  void SetNextReservation(const TReserveItem&) override {}
  bool IsAlarmIdle() override { return false; }
  std::string RunningCode() override { return ""; }
  int DeviceCount() override { return 1; }
  std::vector<uint32_t> DeviceCapabilities() override { return {6}; }
  int StationChannelOfCode(const std::string&) override { return 0; }
};
}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string path = argv[1], tag = argv[3];
  const long count = std::strtol(argv[2], nullptr, 10);
  try {
    ScheduleDb db(path, 30000);
    NoWindow w;
    ReservationStore store(db, w);
    for (long i = 0; count == 0 || i < count; ++i) {
      std::string code = MakeGCode("T082", 'T', 5007, 45000 + i, 45000 + i + 0.04, static_cast<int>(i));
      store.InsertReservation(1, code, -1, true, "CH", tag + " " + std::to_string(i) + std::string(200, 'x'), 1536,
                              45000.04 + i, 45000 + i);
      auto& c = db.connection();
      vantra::db::Transaction tx(c);
      auto st = c.Prepare("SELECT Attribute FROM ReserveList WHERE ReservePgName = :n");
      st.Bind(":n", "counter");
      if (!st.Step()) return 3;
      const int64_t v = st.Int(0);
      c.Prepare("UPDATE ReserveList SET Attribute = :v WHERE ReservePgName = :n").Bind(":v", v + 1).Bind(":n", "counter").Execute();
      tx.Commit();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}

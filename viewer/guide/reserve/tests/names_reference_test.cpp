// Automatic recording names and list dates against Python's strftime under glibc locales, and
// the folder dialog's recordable time against df of the same folder.
#include <gtest/gtest.h>

#include <clocale>
#include <sstream>

#include "reserve/lists.h"
#include "reserve/names.h"
#include "schedule_test_support.h"
#include "vantra/testing.h"

using namespace vantra::reserve;
namespace sch = vantra::schedule;
namespace vt = vantra::testing;
using sch::schedtest::At;

namespace {
std::string PythonStrftime(const std::string& locale, const std::string& format, const sch::CivilTime& c, int wday) {
  std::ostringstream py;
  // time.struct_time weekdays count from Monday = 0.
  py << "import locale,time,sys; locale.setlocale(locale.LC_TIME, '" << locale << "'); "
     << "sys.stdout.write(time.strftime('" << format << "', (" << c.year << "," << c.month << "," << c.day << ","
     << c.hour << "," << c.minute << "," << c.second << "," << (wday + 5) % 7 << ",1,-1)))";
  std::string out;
  EXPECT_EQ(vt::run(sch::schedtest::Python() + " -c " + vt::shell_quote(py.str()), &out), 0);
  return out;
}
}  // namespace

TEST(NamesReference, AutoNamesAndDatesMatchStrftimeInThreeLocales) {
  const sch::TDateTime times[] = {At(2005, 10, 14, 14, 57, 12), At(2024, 2, 29, 0, 5, 9), At(2030, 12, 31, 12, 0, 0)};
  for (const char* loc : {"en_US.utf8", "de_DE.utf8", "ko_KR.utf8"}) {
    if (!setlocale(LC_TIME, loc)) {
      ADD_FAILURE() << loc << " is not installed";
      continue;
    }
    for (sch::TDateTime t : times) {
      const sch::CivilTime c = sch::DecodeDateTime(t);
      const int wday = sch::DayOfWeek(t);  // 1 Sunday
      EXPECT_EQ(AutoNamePrefix(t), PythonStrftime(loc, "%Y-%m-%d(%a)%p%I%M%S-", c, wday)) << loc;
      EXPECT_EQ(ShortDate(t), PythonStrftime(loc, "%x", c, wday)) << loc;
    }
  }
  setlocale(LC_TIME, "C");
}

TEST(NamesReference, RecordableTimeMatchesDf) {
  vt::TempDir dir;
  std::string out;
  ASSERT_EQ(vt::run("df -B1 --output=avail " + vt::shell_quote(dir.path().string()) + " | tail -1", &out), 0);
  const uint64_t avail = std::stoull(out);
  std::error_code ec;
  const auto space = std::filesystem::space(dir.path(), ec);
  ASSERT_FALSE(ec);
  // At 1 GB a second a minute is 60 GB: other writers on the disk meanwhile do not show.
  const uint64_t rate = 1000000000;
  auto minutes = [](const std::string& text) { return text.substr(text.find("up to")); };
  EXPECT_EQ(minutes(FreeSpaceText("/", space.available, rate)), minutes(FreeSpaceText("/", avail, rate)));
}

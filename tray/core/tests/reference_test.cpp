// The tray's dates and listing files against work nobody here wrote: python3-dateutil's rrule
// for the next occurrence the scheduler acts on, xmllint for every field of a listing file
// (and for an external entity that it expands and we leave alone), and Python's zoneinfo for
// the listing's UTC times across daylight-saving changes.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "schedule/codes.h"
#include "schedule/datetime.h"
#include "tray/listing.h"
#include "tray/model.h"
#include "vantra/testing.h"

namespace vantra::tray::test {
namespace {

using schedule::EncodeDateTime;
using schedule::TDateTime;
using vantra::testing::run;
using vantra::testing::shell_quote;

// A missing interpreter fails a test's import probe just as a missing module does, so the test is
// skipped instead of failing.
const std::string kPython = "/usr/bin/python3";

// The text has to match Python's isoformat() for whole seconds character for character, since
// Mismatches compares strings and not times.
std::string Iso(TDateTime t) {
  const auto c = schedule::DecodeDateTime(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

// Lines of "fields... ours" checked by a Python function `reference(*fields)` that gives the
// expected last field; the mismatches Python counted and printed.
std::string Mismatches(const std::string& reference, const std::string& input) {
  vantra::testing::TempDir dir;
  // The reference text is pasted at the top level ahead of the loop, so it can use the alias d for
  // datetime and bring its own imports. Each input line is split at whitespace and its last piece
  // is taken as our answer, so no field may be empty or contain a space; callers write "none"
  // where there is no result.
  const std::string script = "import sys, datetime as d\n" + reference + R"py(
bad = 0
for line in open(sys.argv[1]):
    *fields, ours = line.split()
    theirs = reference(*fields)
    if theirs != ours:
        bad += 1
        print(line.strip(), 'reference:', theirs)
print('mismatches', bad)
)py";
  // Both streams are temporaries that close at the end of their statement, so the files are
  // complete on disk before Python opens them.
  std::ofstream(dir.path() / "check.py") << script;
  std::ofstream(dir.path() / "input.txt") << input;
  std::string out;
  // An exception in the script shows up here as a non-zero exit. The check does not end the
  // function, so the output still goes back to the caller, whose search for "mismatches 0" then
  // fails too because the final count was never printed.
  EXPECT_EQ(run(kPython + " " + shell_quote((dir.path() / "check.py").string()) + " " +
                    shell_quote((dir.path() / "input.txt").string()),
                &out),
            0)
      << out;
  return out;
}

TEST(TrayReference, NextOccurrencesFollowRrule) {
  if (run(kPython + " -c 'import dateutil.rrule' 2>/dev/null") != 0) GTEST_SKIP() << "python3-dateutil missing";
  // Each repeat kind stored on its first day from Wednesday 4 March 2026 20:00 (as the editor
  // stores it), asked at times 5 h 13 min apart over three weeks.
  std::ostringstream ours;
  // 4 March 2026 is a Wednesday, so kinds that leave out Wednesday start later: kind 3 (Monday and
  // Tuesday in the reference) has its first day on Monday 9 March.
  const TDateTime base = EncodeDateTime({2026, 3, 4, 20, 0, 0});
  for (int kind = 0; kind <= 6; ++kind) {
    schedule::TReserveItem row;
    row.Start_Time = base + schedule::CycleDayOffset(kind, base);
    row.End_Time = row.Start_Time + 1.0 / 24;
    row.Attribute = 1536 + kind;
    // The step is 313 minutes, which shares no factor with the 1440 of a day, so the time of day
    // asked about differs at every step. Starting a day before base also covers times before the
    // row's first occurrence.
    for (TDateTime now = base - 1; now < base + 21; now += (5 * 60 + 13) * schedule::kOneMinute) {
      auto next = ReservationModel::NextStart(row, now);
      ours << kind << " " << Iso(row.Start_Time) << " " << Iso(now) << " " << (next ? Iso(*next) : "none") << "\n";
    }
  }
  // Kind 0 happens once, so its answer is the start itself or none once that has passed. Kinds 1
  // and 2 have no entry in days; rrule then takes every day for DAILY and the weekday of dtstart
  // for WEEKLY. With inc=True an occurrence exactly at now still counts as the next one.
  const char* reference = R"py(
from dateutil.rrule import rrule, DAILY, WEEKLY, MO, TU, WE, TH, FR, SA, SU
days = {3: (MO, TU), 4: (WE, TH), 5: (MO, TU, WE, TH, FR), 6: (SA, SU)}
def reference(kind, start, now):
    kind, start, now = int(kind), d.datetime.fromisoformat(start), d.datetime.fromisoformat(now)
    if kind == 0:
        theirs = start if start >= now else None
    else:
        theirs = rrule(DAILY if kind == 1 else WEEKLY, dtstart=start, byweekday=days.get(kind)).after(now, inc=True)
    return theirs.isoformat() if theirs else 'none'
)py";
  const std::string out = Mismatches(reference, ours.str());
  EXPECT_NE(out.find("mismatches 0"), std::string::npos) << out;
}

TEST(TrayReference, ListingFieldsAgreeWithXmllint) {
  if (run("command -v xmllint >/dev/null") != 0) GTEST_SKIP() << "xmllint missing";
  vantra::testing::TempDir dir;
  // These are the elements written to each document. All but version are compared with a
  // ProgramInfo member further down.
  const char* names[] = {"version",  "station",    "tv-mode",       "program-title", "program-description",
                         "start-date", "start-time", "end-date",     "end-time",      "duration",
                         "rf-channel", "stream-number", "psip-major", "psip-minor"};
  // The fixed seed repeats the same numbers on every run, but the order std::shuffle makes of them
  // may differ between standard libraries.
  std::mt19937 rng(11);
  // The samples go into the XML as they stand, so markup characters must already be escaped here.
  // The padded and the empty one test trimming and fields without text.
  const std::string texts[] = {"Evening News", "  padded  ", "Tom &amp; Jerry", "&lt;b&gt;", "7", "",
                               "Ünïcödé 한국어", "21:00", "20260329"};
  for (int doc = 0; doc < 12; ++doc) {
    // Fields in a shuffled order, some wrapped in extra elements, the last child of the root
    // and of the document on the closing line (a one-line file for every third document).
    std::vector<std::string> order(std::begin(names), std::end(names));
    std::shuffle(order.begin(), order.end(), rng);
    const std::string sep = doc % 3 == 0 ? "" : "\n  ";
    // The remainders of doc combine the variants: document 9 has an XML declaration, no separators
    // between its fields and the tv-viewer-info root, which must parse with record false.
    std::string xml = std::string(doc % 2 ? "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" : "") +
                      (doc % 4 == 1 ? "<tv-viewer-info>" : "<tv-program-info version=\"2\">");
    for (const auto& n : order) xml += sep + "<" + n + ">" + texts[rng() % std::size(texts)] + "</" + n + ">";
    xml += doc % 4 == 1 ? "</tv-viewer-info>" : "</tv-program-info>";
    const auto file = dir.path() / ("doc" + std::to_string(doc) + ".xml");
    std::ofstream(file) << xml;
    std::string error;
    auto info = ParseProgramInfo(xml, &error);
    ASSERT_TRUE(info) << error << "\n" << xml;
    EXPECT_EQ(info->record, doc % 4 != 1);
    const std::pair<const char*, std::string ProgramInfo::*> fields[] = {
        {"station", &ProgramInfo::station},       {"tv-mode", &ProgramInfo::tv_mode},
        {"program-title", &ProgramInfo::title},   {"program-description", &ProgramInfo::description},
        {"start-date", &ProgramInfo::start_date}, {"start-time", &ProgramInfo::start_time},
        {"end-date", &ProgramInfo::end_date},     {"end-time", &ProgramInfo::end_time},
        {"duration", &ProgramInfo::duration},     {"rf-channel", &ProgramInfo::rf_channel},
        {"stream-number", &ProgramInfo::stream_number}, {"psip-major", &ProgramInfo::psip_major},
        {"psip-minor", &ProgramInfo::psip_minor}};
    for (const auto& [name, member] : fields) {
      std::string theirs;
      ASSERT_EQ(run("xmllint --xpath " + shell_quote(std::string("normalize-space(/*/") + name + ")") + " " +
                        shell_quote(file.string()) + " 2>/dev/null",
                    &theirs),
                0);
      // xmllint ends its answer with a line break that is not part of the field.
      if (!theirs.empty() && theirs.back() == '\n') theirs.pop_back();
      EXPECT_EQ((*info).*member, theirs) << name << " in\n" << xml;
    }
  }
}

TEST(TrayReference, AnExternalEntityXmllintExpandsStaysUnread) {
  if (run("command -v xmllint >/dev/null") != 0) GTEST_SKIP() << "xmllint missing";
  vantra::testing::TempDir dir;
  std::ofstream(dir.path() / "secret.txt") << "SECRET-FROM-DISK";
  const std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE tv-program-info [<!ENTITY x SYSTEM \"" +
                          (dir.path() / "secret.txt").string() +
                          "\">]>\n<tv-program-info><program-title>&x;</program-title>"
                          "<tv-mode>digital</tv-mode></tv-program-info>\n";
  std::ofstream(dir.path() / "entity.xml") << xml;
  std::string theirs;
  // With --noent xmllint replaces the entity by the file's text. This is the control: it shows
  // that the document really can pull in the file, so the parser's refusal below means something.
  ASSERT_EQ(run("xmllint --noent --xpath 'string(//program-title)' " +
                    shell_quote((dir.path() / "entity.xml").string()) + " 2>/dev/null",
                &theirs),
            0);
  EXPECT_NE(theirs.find("SECRET-FROM-DISK"), std::string::npos) << "the file is not an entity test";
  std::string error;
  auto info = ParseProgramInfo(xml, &error);
  // The parser must reject the whole document and give a reason, not just drop the entity. This
  // first check is implied by the next one, but its failure tells a leaked file text apart from a
  // document that was merely accepted.
  EXPECT_FALSE(info && info->title.find("SECRET") != std::string::npos);
  EXPECT_FALSE(info);
  EXPECT_FALSE(error.empty());
}

TEST(TrayReference, UtcToLocalAgreesWithZoneinfoAcrossDaylightSaving) {
  if (run(kPython + " -c 'import zoneinfo' 2>/dev/null") != 0) GTEST_SKIP() << "zoneinfo missing";
  const char* zones[] = {"Europe/Berlin", "America/New_York", "Australia/Sydney", "Asia/Seoul"};
  const char* old_tz = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer from getenv; afterwards old_tz
  // only tells whether TZ was set at all.
  const std::string saved = old_tz ? old_tz : "";
  std::ostringstream ours;
  for (const char* zone : zones) {
    setenv("TZ", zone, 1);
    // The C library takes up the changed TZ here, before the conversions for this zone.
    tzset();
    // Every 20 minutes through the days around the 2026 changes of each hemisphere.
    for (const auto& [y, m, d0] : {std::tuple{2026, 3, 7}, std::tuple{2026, 3, 28}, std::tuple{2026, 4, 4},
                                   std::tuple{2026, 10, 3}, std::tuple{2026, 10, 24}, std::tuple{2026, 10, 30}})
      for (int day = d0; day <= d0 + 1; ++day)
        for (int minutes = 0; minutes < 1440; minutes += 20) {
          char date[16], time[8];
          // The day never runs past the end of its month (30 October plus one is the 31st), so the
          // numbers can be printed without any carry.
          std::snprintf(date, sizeof date, "%04d%02d%02d", y, m, day);
          std::snprintf(time, sizeof time, "%02d:%02d", minutes / 60, minutes % 60);
          // A refused conversion is written as "none", which counts as a mismatch because the
          // reference has a time for every input.
          auto local = UtcToLocal(date, time);
          ours << zone << " " << date << " " << time << " " << (local ? Iso(*local) : "none") << "\n";
        }
  }
  // Later tests in this process must find the zone as it was. An unset TZ is removed again rather
  // than set to empty, which would mean something else.
  if (old_tz) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
  // The zone is named on each line, so Python's answer does not depend on TZ. For Berlin on 29
  // March, 00:40 UTC is 01:40 and 01:00 UTC is already 03:00; on 25 October both 00:20 and 01:20
  // UTC give 02:20.
  const char* reference = R"py(
import zoneinfo
def reference(zone, date, time):
    t = d.datetime.strptime(date + time, '%Y%m%d%H:%M').replace(tzinfo=d.timezone.utc)
    return t.astimezone(zoneinfo.ZoneInfo(zone)).replace(tzinfo=None).isoformat()
)py";
  const std::string out = Mismatches(reference, ours.str());
  EXPECT_NE(out.find("mismatches 0"), std::string::npos) << out;
}

}  // namespace
}  // namespace vantra::tray::test

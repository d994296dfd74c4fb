// The options dialog's repeat entries and triples, and the recording windows on a virtual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reserve/alarm.h"
#include "reserve/record_options.h"
#include "schedule_test_support.h"

using namespace vantra::reserve;
using vantra::schedule::schedtest::At;
namespace sch = vantra::schedule;

namespace {
// Reduces the entries to their kinds. A kind is not its position in the list, because which kinds
// are offered depends on the start.
std::vector<int> Kinds(const RecordOptions& o) {
  std::vector<int> k;
  for (auto& e : o.repeat_entries()) k.push_back(e.kind);
  return k;
}
}  // namespace

// The weekday of the start decides which day groups are offered, and a start already past loses
// kind 0, since a single recording could no longer run.
TEST(RecordOptions, RepeatEntriesByWeekdayAndPastStart) {
  const sch::TDateTime now = At(2024, 3, 6, 12);  // a Wednesday
  struct Case {
    sch::TDateTime start;
    std::vector<int> kinds;
  } cases[] = {
      {At(2024, 3, 11, 20), {0, 1, 2, 3, 5}},  // future Monday
      {At(2024, 3, 8, 20), {0, 1, 2, 5}},      // future Friday
      {At(2024, 3, 2, 20), {1, 2, 6}},         // past Saturday
      {At(2024, 3, 7, 20), {0, 1, 2, 4, 5}},   // Thursday
      {At(2024, 3, 10, 20), {0, 1, 2, 6}},     // Sunday
  };
  // One object serves all cases, so each call has to rebuild the entries and put the selection
  // back to the first.
  RecordOptions o;
  for (auto& c : cases) {
    // 0.04 of a day is just under 58 minutes; the length plays no part in these checks.
    o.SetRecReserveInfo("t", 5011, c.start, c.start + 0.04, now);
    EXPECT_EQ(Kinds(o), c.kinds);
    EXPECT_EQ(o.repeat_index, 0);
  }
  // Stored kind 5 on a future Monday selects the fifth entry; kind 0 on a past start the first.
  o.SetRecReserveInfo("t", 5011, At(2024, 3, 11, 20), At(2024, 3, 11, 21), now);
  o.SetRecAttrCombos(MakeTriple(7, 2, 5));
  // The Monday list is 0, 1, 2, 3, 5, so kind 5 sits at index 4. Using the kind as an index would
  // run past the end.
  EXPECT_EQ(o.repeat_index, 4);
  // The stored quality is shown and comes back (not the current setting).
  EXPECT_EQ(o.quality_index, 7);
  EXPECT_EQ(o.GetRecAttrFromCombos(), MakeTriple(7, 2, 5));
  o.SetRecReserveInfo("t", 5011, At(2024, 3, 2, 20), At(2024, 3, 2, 21), now);
  o.SetRecAttrCombos(MakeTriple(6, 0, 0));
  EXPECT_EQ(o.repeat_entries()[o.repeat_index].kind, 1);

  std::string keep, repeat, quality;
  RecordOptions::GetRecAttrString(MakeTriple(0, 1, 6), keep, repeat, quality);
  // The texts come back as keep, repeat, quality, while the triple is given as quality, keep,
  // repeat. The quality text ends in a space.
  EXPECT_EQ(keep + "|" + repeat + "|" + quality, "1 Week|Every Weekend|VCD ");
  EXPECT_EQ(TripleToAttribute(MakeTriple(5, 2, 3)), (sch::Attribute{5, 2, 3}));

  // Channel entries: label with or without the station name, external inputs, look-ups.
  o.AddTunedChannel({5007, 5007, "KXYZ", false, true}, 61);
  o.AddTunedChannel({2009, 2009, "", true, false}, 61);
  o.AddExternalVideo(true);
  ASSERT_EQ(o.channels().size(), 3u);
  EXPECT_EQ(o.channels()[0].second.rfind("CH ", 0), 0u);
  EXPECT_NE(o.channels()[0].second.find(" [KXYZ]"), std::string::npos);
  EXPECT_EQ(o.channels()[1].second.find('['), std::string::npos);
  EXPECT_EQ(o.channels()[2].second, "S-VHS");
  // The external input has its own code, 9999. An index outside the list gives 0, so having no
  // selection needs no check by the caller.
  EXPECT_EQ(o.GetVirtualChannel(2), 9999);
  EXPECT_EQ(o.GetVirtualChannel(-1), 0);
  EXPECT_EQ(o.GetIndexFromVirtualChannel(9, false), 1);  // air 9 read as cable 2009
  EXPECT_EQ(o.GetIndexFromVirtualChannel(9, true), 0);   // none: the first entry
  o.ClearChannels();
  EXPECT_EQ(o.GetVirtualChannel(0), 0);

  o.SetRecTimeCombos(20, 37);
  // Minutes are offered in steps of five and rounded down: 37 / 5 gives index 7.
  EXPECT_EQ(o.minute_index, 7);  // ": 35"
  sch::TDateTime s, e;
  // 3 minutes is too short and falls back to 60, just as too large, non-numeric and empty texts
  // do.
  for (auto [text, minutes] : {std::pair{"3", 60}, {"20000", 60}, {"abc", 60}, {"90", 90}, {"", 60}}) {
    o.GetRecTime(text, s, e);
    EXPECT_EQ(std::llround((e - s) * 1440), minutes) << text;
  }
  // The start comes from the chosen entry, so it is 20:35 and not the 20:37 passed in.
  EXPECT_EQ(std::llround(s * 1440), 20 * 60 + 35);
}

namespace {
// Calls are logged as short words in order, so a test can check both what was asked of the host
// and in which sequence. The answer and the running end are set beforehand.
struct FakeHost : IRecordingHost {
  std::vector<std::string> log;
  bool answer = false;
  sch::TDateTime end = 0;
  void FinishCurrentReservation() override { log.push_back("finish"); }
  void ReloadNextReservation() override { log.push_back("reload"); }
  void StopMainRecording(bool store, bool by_time) override {
    log.push_back(std::string("stop ") + (store ? "store" : "delete") + (by_time ? " main" : ""));
  }
  void SetAlarmTimerMode(int mode, bool) override { log.push_back("mode " + std::to_string(mode)); }
  // The span is a fraction of a day; rounding keeps 15 minutes from being logged as 14.
  void ExtendRecording(sch::TDateTime span) override { log.push_back("extend " + std::to_string(std::llround(span * 1440))); }
  void StopSubRecording(bool store) override { log.push_back(std::string("sub ") + (store ? "store" : "delete")); }
  sch::TDateTime RunningEnd() override { return end; }
  bool AskYesNo(const std::string& text, const std::string&, int seconds) override {
    log.push_back("ask " + text + " " + std::to_string(seconds));
    return answer;
  }
  void TimedMessageBox(const std::string& text, const std::string&, int) override { log.push_back("box " + text); }
};
}  // namespace

TEST(RecordingWindows, TextsAndPercent) {
  // A part that is zero is left out, so 60 has no minutes and 0 gives an empty text.
  EXPECT_EQ(DurationText(90), "1Hr30Min");
  EXPECT_EQ(DurationText(60), "1Hr");
  EXPECT_EQ(DurationText(5), "5Min");
  EXPECT_EQ(DurationText(0), "");
  // A long path keeps its root and file name with the folders between replaced by two dots, using
  // the path's own separator. A short path stays as it is.
  EXPECT_EQ(ShortenFileName("C:\\Recordings\\Long folder\\show.tp"), "C:\\..\\show.tp");
  EXPECT_EQ(ShortenFileName("/home/user/down/a-long-programme-name.tp"), "/../a-long-programme-name.tp");
  EXPECT_EQ(ShortenFileName("C:\\short.tp"), "C:\\short.tp");
  EXPECT_EQ(ProgressPercent(1, 8), 12);   // 12.5 to even
  EXPECT_EQ(ProgressPercent(3, 8), 38);   // 37.5 to even
  // A total of zero gives 0 percent instead of a division by zero, and negative progress is held
  // at 0.
  EXPECT_EQ(ProgressPercent(5, 0), 0);
  EXPECT_EQ(ProgressPercent(-1, 8), 0);
  EXPECT_EQ(FormatLabelText("Recording progress x.tp"), "REC Format : Transport Stream (.TP)");
  EXPECT_EQ(ExtensionMinutes("abc"), 0);
  const WindowRect full = PlaceRecordingWindow(true, 1080, {100, 100, 800, 600}, 330, 125);
  // Left and top are joined into one number so that one check covers both; top stays below 10000.
  // In full screen the window sits at the lower left, 4 above the edge.
  EXPECT_EQ(full.left * 10000 + full.top, 0 * 10000 + 1080 - 125 - 4);
  const WindowRect beside = PlaceRecordingWindow(false, 1080, {100, 100, 800, 600}, 330, 125);
  // The rectangle is left, top, width, height: 100 + 800 + 4 puts the window beside it, and 100 +
  // 600 - 125 lines up the bottoms.
  EXPECT_EQ(beside.left * 10000 + beside.top, 904 * 10000 + 575);
  EXPECT_EQ(ExtensionMinutes("99999"), 0);
}

TEST(RecordingWindows, AlarmCountdownProgressCancelAndClose) {
  FakeHost h;
  AlarmLogic a(h);
  const sch::TDateTime start = At(2024, 3, 4, 20), end = At(2024, 3, 4, 21);
  h.end = end;
  a.ShowCountdown(true, start, start - 75 * sch::kOneSecond);
  EXPECT_EQ(a.digits, "01:15");
  a.ShowCountdown(false, start, start + sch::kOneSecond);
  // Once the start has passed the countdown stays at zero and does not go negative.
  EXPECT_EQ(a.digits, "00:00");
  a.SetScheduledInfo("/rec/news.tp", start, end);
  EXPECT_EQ(a.duration_label, "(Duration: 20:00~21:00)");
  a.UpdateProgress(true, 30 * sch::kOneMinute, end - start);
  EXPECT_EQ(a.digits, "00:30:00");
  EXPECT_EQ(a.percent, 50);

  // CANCEL well before the end asks (No keeps recording); 5 s before the end it cancels at once.
  EXPECT_FALSE(a.CancelButtonClick(end - 60 * sch::kOneSecond));
  EXPECT_EQ(h.log, (std::vector<std::string>{"ask Really want to cancel recording? 5"}));
  h.log.clear();
  EXPECT_TRUE(a.CancelButtonClick(end - 5 * sch::kOneSecond));
  // The next reservation is reloaded and the timer mode set before the recording is stopped; the
  // comparison fixes this order. Cancelling deletes the file.
  EXPECT_EQ(h.log, (std::vector<std::string>{"reload", "mode 666", "stop delete main"}));

  // Closing the window another way: asks first; in the last seconds it finishes and stores.
  a.SetScheduledInfo("/rec/news.tp", start, end);
  h.log.clear();
  EXPECT_FALSE(a.CloseQuery(end - 60 * sch::kOneSecond));
  EXPECT_EQ(h.log.size(), 1u);
  h.log.clear();
  EXPECT_TRUE(a.CloseQuery(end - 3 * sch::kOneSecond));
  // Unlike CANCEL, closing in the last seconds keeps the recording, and no question is logged.
  EXPECT_EQ(h.log, (std::vector<std::string>{"stop store"}));

  // Instant recording: FINISH ends the reservation; cancel tells "Recording canceled".
  a.SetRecordingInfo("/rec/now.tp", 90);
  EXPECT_EQ(a.duration_label, "(Duration:1Hr30Min)");
  h.log.clear();
  h.answer = true;
  a.CancelButtonClick(end - 60 * sch::kOneSecond);
  // Entry 0 is the question, answered yes this time, so the notice comes straight after it.
  EXPECT_EQ(h.log[1], "box Recording canceled");
  a.SetRecordingInfo("/rec/now.tp", 5);
  h.log.clear();
  a.OkButtonClick(false);
  a.ExtendButtonClick("15");
  EXPECT_EQ(h.log, (std::vector<std::string>{"finish", "extend 15"}));
}

TEST(RecordingWindows, AlarmKeysMoveFocusAndChooseMinutes) {
  using F = AlarmFocus;
  using K = AlarmKey;
  // The combo index is carried along when the focus moves to a button, so returning to the combo
  // finds the same choice.
  struct Case {
    F from;
    int index;
    K key;
    F to;
    int to_index;
  } cases[] = {
      {F::Ok, 0, K::Right, F::Cancel, 0},    {F::Combo, 2, K::Right, F::Ok, 2},   {F::Extend, 0, K::Down, F::Combo, 0},
      {F::Combo, 5, K::Down, F::Combo, 6},   {F::Combo, 6, K::Down, F::Combo, 6}, {F::Ok, 0, K::Left, F::Combo, 0},
      {F::Combo, 1, K::Left, F::Extend, 1},  {F::Ok, 0, K::Up, F::Combo, 0},      {F::Combo, 0, K::Up, F::Combo, 0},
      {F::Extend, 0, K::Up, F::Cancel, 0},
  };
  for (const Case& c : cases) {
    // The combo has 7 entries, so Down at index 6 stays there.
    const AlarmKeyState s = AlarmKeyMove({c.from, c.index}, c.key, 7);
    EXPECT_EQ(s.focus, c.to) << static_cast<int>(c.from) << " " << static_cast<int>(c.key);
    EXPECT_EQ(s.combo_index, c.to_index);
  }
  F pressed = F::Ok;
  AlarmKeyMove({F::Extend, 0}, K::Enter, 7, &pressed);
  EXPECT_EQ(pressed, F::Extend);
  // Enter on the combo overwrites the earlier Extend with Combo, which stands for no button, so an
  // old press cannot be acted on twice.
  AlarmKeyMove({F::Combo, 0}, K::Enter, 7, &pressed);
  EXPECT_EQ(pressed, F::Combo);  // nothing pressed
}

TEST(RecordingWindows, SecondDeviceWindowFinishesAtFullLengthAndExtends) {
  FakeHost h;
  MultiRecLogic m(h);
  const sch::TDateTime start = At(2024, 3, 4, 20);
  m.SetRecordInfo("/rec/pip.tp", 2, true, false);
  EXPECT_EQ(m.format_label, "(PIP)REC Format : Transport Stream (.TP)");
  m.StartProgress(start, 2 * sch::kOneMinute);
  // The extension lengthens the running time inside this object, 2 + 1 minutes, and unlike the
  // alarm window sends no extend call to the host.
  m.ExtendButtonClick("1");
  EXPECT_EQ(m.duration_label, "(Duration:3Min)");
  // The recording should end at 180 s; the limit of 200 keeps a window that never finishes from
  // looping for ever.
  for (int s = 1; s <= 200 && m.running; ++s) m.Tick(start + s * sch::kOneSecond);
  // One entry shows that it stopped by itself, stored the file, and did so once.
  EXPECT_EQ(h.log, (std::vector<std::string>{"sub store"}));
  EXPECT_EQ(m.digits, "00:03:00");
}

/*
 * Stands in for the main window in tests: events come from a real event store, and actions are
 * written to calls as text, so a test can compare what was asked for and in which order.
 */
#include "fake_main_window.h"

#include <cstring>
#include <memory>

namespace vantra::guide::testing {

bool FakeMainWindow::GetNowNextEvents(TDvbEpgEvent& n, TDvbEpgEvent& x) {
  if (epg.GetEventCount(service) < 2) return false;
  // Falls back to the last two stored events when none fits the present time.
  return epg.GetNowNext(service, n, x, now) || epg.GetLastTwoEvents(service, n, x);
}

bool FakeMainWindow::GetNowEvent(TDvbEpgEvent& n) {
  TDvbEpgEvent x;
  return GetNowNextEvents(n, x);
}

bool FakeMainWindow::GetNextEvent(TDvbEpgEvent& x) {
  TDvbEpgEvent n;
  return GetNowNextEvents(n, x);
}

void FakeMainWindow::SetUpEvening() {
  service = 7;
  // The event fields hold dates and times as decimal digits in hex, so the first event runs from
  // 20:00 for one hour, and 20:15 leaves 45 minutes of it.
  now = schedule::EncodeDateTime({2026, 3, 14, 20, 15, 0});
  auto b = std::make_unique<psi::DvbEventBlock>();
  std::memset(b.get(), 0, sizeof *b);
  b->transport_stream_id = 1;
  b->service_id = 7;
  b->num_events = 2;
  b->events[0] = {1, 0x20260314, 0x200000, 0x010000, 0, 0, 0, "Evening News", "Today's news."};
  b->events[1] = {2, 0x20260314, 0x210000, 0x013000, 0, 0, 0, "Late Film", "A film."};
  epg.AddEvents(*b);
}

void FakeMainWindow::TuneTo(int key, int program) {
  calls.push_back("tune " + std::to_string(key) + "/" + std::to_string(program));
}

void FakeMainWindow::StartManualRecording(int mode, const std::string& title, int minutes) {
  calls.push_back("record " + std::to_string(mode) + " " + title + " " + std::to_string(minutes));
}

void FakeMainWindow::TimedMessageBox(const std::string& text, const std::string& caption, int seconds) {
  calls.push_back("box " + caption + " " + std::to_string(seconds) + " " + text);
}

void FakeMainWindow::ShowController(bool shown) { calls.push_back(shown ? "controller shown" : "controller hidden"); }

}  // namespace vantra::guide::testing

// Test fixture of the tray's plain classes: a fresh VANTRA_HOME, local time = UTC, the
// virtual clock set by local fields, a schedule database, and fakes of the viewer and the
// maintenance program that record what they were asked.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "schedule/database.h"
#include "tray/links.h"
#include "tray/power.h"
#include "vantra/testing.h"
#include "win/clock.h"

namespace vantra::tray::test {

schedule::TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0);

struct Sent {
  UINT msg;
  WPARAM wparam;
  LPARAM lparam;
  bool operator==(const Sent&) const = default;
};

class FakeViewer : public IViewerLink {
 public:
  bool running = false;
  bool start_makes_running = false;
  std::vector<std::vector<std::string>> starts;
  std::vector<Sent> posted, sent;
  std::vector<std::pair<ULONG_PTR, std::string>> copies;
  bool ViewerRunning() override { return running; }
  bool StartViewer(const std::vector<std::string>& args) override {
    starts.push_back(args);
    if (start_makes_running) running = true;
    return true;
  }
  bool PostToViewer(UINT m, WPARAM w, LPARAM l) override {
    if (!running) return false;
    posted.push_back({m, w, l});
    return true;
  }
  bool SendToViewer(UINT m, WPARAM w, LPARAM l) override {
    if (!running) return false;
    sent.push_back({m, w, l});
    return true;
  }
  bool CopyDataToViewer(ULONG_PTR code, const std::string& text) override {
    if (!running) return false;
    copies.emplace_back(code, text);
    return true;
  }
};

struct FakePower : IPowerBackend {
  std::vector<std::string> calls;
  bool PowerOff() override { return calls.push_back("PowerOff"), true; }
  bool Suspend() override { return calls.push_back("Suspend"), true; }
  bool Hibernate() override { return calls.push_back("Hibernate"), true; }
};

class TrayTest : public ::testing::Test {
 protected:
  TrayTest();
  ~TrayTest() override;
  // Sets the virtual clock's calendar to a local (UTC) time.
  void SetNow(int y, int mo, int d, int h = 0, int mi = 0, int s = 0);
  void AdvanceSeconds(int s) { clock_.advance_ms(int64_t{s} * 1000); }
  // Runs `f` on a thread and moves the virtual clock through its one-second pause.
  void ThroughPause(const std::function<void()>& f);
  schedule::ScheduleDb& db();

  vantra::testing::TempHome home_;
  win::VirtualClock clock_;
  win::ScopedClock scoped_{clock_};
  std::unique_ptr<schedule::ScheduleDb> db_;
  std::string old_tz_;
  bool had_tz_ = false;
};

}  // namespace vantra::tray::test

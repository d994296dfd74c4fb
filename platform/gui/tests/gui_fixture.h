// A Qt application on the offscreen platform over a virtual clock, made fresh for each test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "gui/application.h"
#include "vantra/testing.h"
#include "win/clock.h"

namespace gui::test {

class GuiTest : public ::testing::Test {
 protected:
  GuiTest();
  ~GuiTest() override;

  // Handles Qt events (and so the window queue) until `pred` holds; false after many turns.
  static bool SpinUntil(const std::function<bool()>& pred, int turns = 5000);
  // Runs `fn` from the event loop as soon as it runs (inside whatever loop is nested then).
  static void Soon(std::function<void()> fn);
  // Runs `fn` from inside the box captioned `caption` once it shows (boxes run nested loops,
  // so a test answers them from in there).
  static void WhenBoxShows(const std::string& caption, std::function<void()> fn);

  vantra::testing::TempHome home_;
  win::VirtualClock clock_;
  win::ScopedClock scoped_{clock_};
  std::unique_ptr<Application> app_;
};

}  // namespace gui::test

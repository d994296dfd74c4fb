// A test fixture around the stand-in engine: the library is looked up in its own folder only,
// its state is reset for each test, the platform clock is virtual and VANTRA_HOME is fresh.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "fake_engine.h"
#include "vantra/testing.h"
#include "win/clock.h"
#include "win/module.h"

class FakeEngineFixture : public ::testing::Test {
 protected:
  explicit FakeEngineFixture(const char* dir = FAKE_ENGINE_DIR)
      : folders_(win::seams::module_folders(), [dir] { return std::vector<std::filesystem::path>{dir}; }),
        clock_scope_(clock_) {}
  void SetUp() override {
    module_ = LoadLibrary("OskaHdtv2.Dll");
    ASSERT_NE(module_, nullptr);
    auto fn = reinterpret_cast<FakeEngineStateFn>(GetProcAddress(module_, "FakeEngineState"));
    ASSERT_NE(fn, nullptr);
    e_ = fn();
    e_->Reset();
  }
  void TearDown() override {
    if (module_) FreeLibrary(module_);
  }

  win::Seam<std::vector<std::filesystem::path>()>::Scoped folders_;
  win::VirtualClock clock_;
  win::ScopedClock clock_scope_;
  vantra::testing::TempHome home_;
  HMODULE module_ = nullptr;
  FakeEngine* e_ = nullptr;
};

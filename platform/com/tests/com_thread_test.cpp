/*
 * Checks that COM initialisation is counted for each thread on its own and that one registered
 * class can be created from several threads at once. The second test runs the register program on
 * the test plug-in before it starts a thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "com/com.h"
#include "testplugin/test_object.h"
#include "vantra/testing.h"

using vantra::testing::run;
using vantra::testing::shell_quote;

namespace {

TEST(ComInit, CountsPerThread) {
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  HRESULT other = E_FAIL;
  std::thread([&] {
    other = CoInitialize(nullptr);
    CoUninitialize();
  }).join();
  EXPECT_EQ(other, S_OK);
  CoUninitialize();
  CoUninitialize();
  // Two calls were balanced by two CoUninitialize calls, so this thread's count is back at zero
  // and the next call counts as a first one: S_OK, not S_FALSE.
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  CoUninitialize();
}

TEST(ComThreads, ThreadsCreateAtOnce) {
  vantra::testing::TempHome home;
  ASSERT_EQ(run(shell_quote(VANTRA_REGISTER_PROGRAM) + " " + shell_quote(VANTRA_TEST_PLUGIN) + " >/dev/null"), 0);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      for (int i = 0; i < 20; ++i) {
        ComPtr<ITestObject> obj;
        if (CoCreateInstance(CLSID_VantraTestObject, nullptr, CLSCTX_ALL, obj) != S_OK || obj->Add(1) != S_OK)
          ++failures;
      }
      CoUninitialize();
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace

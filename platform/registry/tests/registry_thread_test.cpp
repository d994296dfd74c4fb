/*
 * Runs six threads against one registry key under a temporary home, then counts and re-reads what
 * they left. Each thread tallies failures in its own slot, so the slots need no lock, and the main
 * thread looks at them only after the joins.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "registry/reg_key.h"
#include "vantra/testing.h"

using vantra::registry::RegKey;

// Threads of one process writing at once, through their own handles and one shared handle,
// while others read: every write lands, and every read sees a whole value.
TEST(RegistryThreads, ConcurrentWritersLoseNothing) {
  vantra::testing::TempHome home;
  constexpr int kThreads = 6, kWrites = 60;
  RegKey shared(HKEY_CURRENT_USER, "Software\\Threads", true);
  ASSERT_TRUE(shared.IsOpen());
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      RegKey own(HKEY_CURRENT_USER, "Software\\Threads\\T" + std::to_string(t), true);
      for (int i = 0; i < kWrites; ++i) {
        std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
        if (!shared.WriteDword(name, static_cast<DWORD>(i))) ++failures[t];
        if (!own.WriteString(name, name)) ++failures[t];
        // Common is absent until some thread first writes it, so an empty result is no failure.
        // Each writer stores 100 characters, so a present value of another length is one.
        auto back = shared.ReadString("Common");
        if (back && back->size() != 100) ++failures[t];
        if (!shared.WriteString("Common", std::string(100, static_cast<char>('a' + t)))) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0) << t;
    RegKey own(HKEY_CURRENT_USER, "Software\\Threads\\T" + std::to_string(t), false);
    EXPECT_EQ(own.GetValueNames().size(), static_cast<size_t>(kWrites));
    for (int i = 0; i < kWrites; ++i)
      EXPECT_EQ(shared.ReadDword("t" + std::to_string(t) + "_" + std::to_string(i)), static_cast<DWORD>(i));
  }
  // 6 * 60 = 360 numbered values plus Common make 361.
  EXPECT_EQ(shared.GetValueNames().size(), static_cast<size_t>(kThreads * kWrites + 1));
}

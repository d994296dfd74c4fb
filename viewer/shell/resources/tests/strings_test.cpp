// The built-in English texts by number.
#include <gtest/gtest.h>

#include "shell/strings.h"

using namespace vantra::shell;

TEST(ShellStrings, BuiltInEnglishAndMissingNumbers) {
  const std::pair<uint32_t, const char*> cases[] = {
      {str::kAlreadyRunning, "Application is already running!"},
      {str::kInfoCaption, "VantraHDTV Info"},
      {str::kImageLibrary, "ImageEng.Dll"},
      {50146, "EP46: Invalid DirectX version."},
      {1, ""},
      {99999, ""},
  };
  // The number is streamed so that a failure shows which text was wrong; 1 and 99999 check that
  // unknown numbers give an empty string.
  for (auto [id, text] : cases) EXPECT_EQ(Text(id), text) << id;
}

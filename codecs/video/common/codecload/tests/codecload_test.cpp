// The operating-system probe through the version seam, and the loader's results for a missing
// library (nothing stays loaded, the close function is cleared).
#include "codecload/codecload.h"

#include <gtest/gtest.h>

#include "win/seams.h"

namespace {

TEST(CodecLoad, VistaOrLaterByVersionCode) {
  struct Case {
    DWORD code;
    int32_t want;
  };
  for (Case c : {Case{0x50100, 0}, Case{0x50200, 0}, Case{0x200500, 1}, Case{0x200600, 1}}) {
    win::Seam<DWORD()>::Scoped version(win::seams::os_version(), [c] { return c.code; });
    EXPECT_EQ(vantra::codecload::IsWindowsVistaOrLater(), c.want) << std::hex << c.code;
  }
  EXPECT_EQ(vantra::codecload::IsWindowsVistaOrLater(), 1);  // the default: the newest system
}

TEST(CodecLoad, MissingLibraryLeavesNothing) {
  HMODULE module = reinterpret_cast<HMODULE>(0x1);
  struct Codec;
  void (*close)(Codec*) = reinterpret_cast<void (*)(Codec*)>(0x2);
  EXPECT_EQ(vantra::codecload::LoadCodecLibrary<Codec>(&module, "./no_such_codec.dll", &close, "Create", "Close"), nullptr);
  EXPECT_EQ(module, nullptr);
  EXPECT_EQ(close, nullptr);
  vantra::codecload::UnloadCodecLibrary<Codec>(&module, nullptr, nullptr);  // harmless
  EXPECT_EQ(vantra::codecload::LoadCodecLibrary<Codec>(nullptr, "x.dll", nullptr, "Create", "Close"), nullptr);
}

}  // namespace

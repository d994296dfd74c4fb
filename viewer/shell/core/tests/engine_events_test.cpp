// Engine errors, stream events and channel blocks as the viewer reads them.
#include <gtest/gtest.h>

#include <cstring>

#include "shell/engine_events.h"
#include "vantra/testing.h"

using namespace vantra::shell;

TEST(EngineEvents, ErrorTexts) {
  EXPECT_EQ(ComposeEngineError(18, 7, false).text, "EP18: Decoder rendering failed.CODE-07: MPEG video decoder not found");
  EXPECT_EQ(ComposeEngineError(25, 0, true).text,
            "EP25: Hardware error - Query filter interface failed.\n\nReset the VantraHDTV, or reboot the PC.");
  EXPECT_EQ(ComposeEngineError(25, 0, false).text,
            "EP25: Hardware error - Query filter interface failed.\n\nPlease reboot the PC.");
  EXPECT_TRUE(ComposeEngineError(7, 0, false).terminate);
  const ErrorReport overlay = ComposeEngineError(41, 0, false);
  EXPECT_TRUE(overlay.text.empty());
  EXPECT_TRUE(overlay.overlayFailed);
  EXPECT_EQ(EngineErrorText(45), "");
  EXPECT_EQ(EngineErrorText(200), "");
  EXPECT_EQ(DecoderDetailText(17), "");
  EXPECT_EQ(DecoderDetailText(-1), "");
}

TEST(EngineEvents, VideoStreamResolutions) {
  const struct {
    int height, progressive;
    std::optional<TResolution> r;
  } cases[] = {{480, 1, res480p}, {480, 0, res480i}, {576, 0, res576i}, {720, 1, res720p},
               {1080, 0, res1080i}, {1088, 1, res1080i}, {540, 0, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ResolutionForVideoStream(c.height << 16, c.progressive), c.r) << c.height;
}

TEST(EngineEvents, UsableChannelBlocksAndVolumes) {
  VirtualChannelBlock b;
  std::memset(&b, 0, sizeof b);
  EXPECT_FALSE(HasUsableVirtualChannel(b));
  b.count = 1;
  std::strcpy(b.entries[0].name, "One");
  b.entries[0].service_type = 16;
  EXPECT_FALSE(HasUsableVirtualChannel(b));
  b.entries[0].service_type = 17;
  EXPECT_TRUE(HasUsableVirtualChannel(b));
  b.count = 1000;  // a count past the block
  EXPECT_FALSE(HasUsableVirtualChannel(b));
  vantra::testing::TempHome home;
  EXPECT_TRUE(SameVolume(home.path().string(), (home.path() / ".").string()));
  EXPECT_FALSE(SameVolume(home.path().string(), "/no/such/folder"));
}

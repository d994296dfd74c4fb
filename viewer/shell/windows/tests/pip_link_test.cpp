// Picture in picture against the stand-in engine: a dependent second binding on the other
// device renders into a panel at its corner, the swap runs over its watchdog steps, one device
// switches the engine's multiview instead (and gives up when the engine refuses).
#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>
#include <cstring>

#include "fake_engine_fixture.h"
#include "gui/application.h"
#include "shell/pip_link.h"

using namespace vantra::shell;

namespace {
int g_argc = 1;
char g_name[] = "shell_pip_test";
char* g_argv[] = {g_name, nullptr};

class PipLinkTest : public FakeEngineFixture {
 protected:
  gui::Application app{g_argc, g_argv, gui::Platform::Offscreen};
  TPvr main;
  TChManager tv;
  IShellHost host;
  std::unique_ptr<TShellCore> core;
  QWidget video;
  std::vector<uint32_t> createWords;

  void SetUp() override {
    FakeEngineFixture::SetUp();
    int32_t instances = 0;
    e_->script = [this, instances](int32_t, int32_t command, intptr_t param) mutable -> std::optional<int32_t> {
      if (command == pvr::PVR_CREATE) createWords.push_back(reinterpret_cast<const pvr::PvrCreateRecord*>(param)->createWord);
      if (command == pvr::PVR_GET_INSTANCE) {
        *reinterpret_cast<int32_t*>(param) = instances++;
        return 0;
      }
      return std::nullopt;
    };
    ASSERT_EQ(main.Activate(), 0);
    core = std::make_unique<TShellCore>(main, tv, host);
    video.resize(720, 405);
    video.show();
  }
  // The last value written to a property (4 bytes), by the binding of `index`.
  std::optional<int32_t> Written(uint32_t id, int32_t index = -1) const {
    std::optional<int32_t> v;
    for (const auto& c : e_->calls)
      if (c.command == pvr::PVR_SET_INFO && c.id == id && (index < 0 || c.index == index) && c.payload.size() >= 4) {
        int32_t x = 0;
        std::memcpy(&x, c.payload.data(), 4);
        v = x;
      }
    return v;
  }
};

}  // namespace

TEST_F(PipLinkTest, SecondDeviceRendersIntoTheCornerPanelAndStops) {
  TPipLink pip(main, *core, tv, &video);
  EXPECT_FALSE(pip.StartPip());  // one device: no second binding
  EXPECT_EQ(pip.Sub(), nullptr);
  pip.Devices = 2;
  // The PIP starts on the last channel of the main signal.
  core->SetStartChannel(5008, 3);
  core->RememberLastChannel(5006, 1);
  ASSERT_TRUE(pip.StartPip());
  ASSERT_NE(pip.Sub(), nullptr);
  EXPECT_EQ(pip.SubDeviceIndex, 1);
  // The second binding is dependent (bit 28 of its create word).
  ASSERT_EQ(createWords.size(), 2u);
  EXPECT_EQ(createWords[0] >> 28, 0u);
  EXPECT_EQ(createWords[1] >> 28, 1u);
  // Normal size, 16:9, bottom-right: 255 x 135 with 10-pixel margins.
  EXPECT_EQ(pip.Panel()->geometry(), QRect(455, 260, 255, 135));
  EXPECT_TRUE(pip.Panel()->isVisible());
  EXPECT_EQ(pip.PipChannel(), (TPipToggle::Channel{5006, 1}));
  EXPECT_EQ(Written(prop::AudioMixerMute, 1), 1);  // the PIP is silent

  // A resized video window lays the panel out again.
  video.resize(1280, 720);
  pip.Pump();
  EXPECT_EQ(pip.Panel()->geometry(), QRect(1280 - 454 - 10, 720 - 252 - 10, 454, 252));
  // The strip's buttons: another corner at the same size, then the next size; four steps of
  // the position come back to the corner.
  pip.NextPosition();
  EXPECT_NE(pip.Panel()->geometry().topLeft(), QPoint(1280 - 454 - 10, 720 - 252 - 10));
  EXPECT_EQ(pip.Panel()->geometry().size(), QSize(454, 252));
  for (int i = 0; i < 3; ++i) pip.NextPosition();
  EXPECT_EQ(pip.Panel()->geometry(), QRect(1280 - 454 - 10, 720 - 252 - 10, 454, 252));
  const int size = pip.Size;
  pip.NextSize();
  EXPECT_EQ(pip.Size, NextPipSize(size));
  EXPECT_NE(pip.Panel()->geometry().size(), QSize(454, 252));

  pip.StopPip();
  EXPECT_EQ(pip.Sub(), nullptr);
  EXPECT_FALSE(pip.IsPipOn());
  EXPECT_FALSE(pip.Panel()->isVisible());
}

TEST_F(PipLinkTest, ToggleSwapsTheChannelsOverItsSteps) {
  TPipLink pip(main, *core, tv, &video);
  pip.Devices = 2;
  core->SetStartChannel(5006, 1);
  ASSERT_TRUE(pip.StartPip());
  pip.SetPipChannel(5008, 3);
  ASSERT_EQ(pip.PipChannel(), (TPipToggle::Channel{5008, 3}));
  pip.Toggle();
  // Step 1 on the next tick: the main device takes the PIP channel.
  clock_.advance_ms(200);
  pip.Pump();
  EXPECT_EQ(core->RfChannel2Go(), 5008);
  EXPECT_EQ(core->PreProgramNumber2Go(), 3);
  EXPECT_EQ(pip.PipChannel(), (TPipToggle::Channel{5008, 3}));
  // Three ticks later the PIP takes the main channel saved.
  for (int i = 0; i < 3; ++i) {
    clock_.advance_ms(200);
    pip.Pump();
  }
  EXPECT_EQ(pip.PipChannel(), (TPipToggle::Channel{5006, 1}));
}

TEST_F(PipLinkTest, OneDeviceSwitchesMultiviewOrGivesUp) {
  e_->Prop<int32_t>(0xA0003009, 1);  // multiview usable
  e_->Prop<uint8_t>(prop::IsDigitalMode, 1);
  TPipLink pip(main, *core, tv, &video);
  pip.ItemPipClick();  // the engine does not turn multiview on
  EXPECT_FALSE(pip.IsMultiviewPip());
  EXPECT_FALSE(pip.IsPipOn());
  e_->Prop<int32_t>(0xA0003001, 1);
  pip.ItemPipClick();
  EXPECT_TRUE(pip.IsMultiviewPip());
  EXPECT_TRUE(pip.IsPipOn());
  EXPECT_EQ(Written(0xA0003000), 0);  // MultiviewType pip
  EXPECT_EQ(Written(0xA0003004), 0);  // bottom-right is the engine's right_bottom
  EXPECT_EQ(Written(0xA0003005), 2);  // small
  EXPECT_EQ(pip.Sub(), nullptr);
  pip.ItemPipClick();
  EXPECT_FALSE(pip.IsMultiviewPip());
  EXPECT_EQ(Written(0xA0003001), 0);
}

// The signal checker's window offscreen over the stand-in engine: the first-start combo, and
// the strength button starting the once-a-second timer on the platform clock, whose runs
// show the SNR text, the gauge and the status line.
#include <gtest/gtest.h>

#include "control_form.h"
#include "fake_engine.h"
#include "gui_fixture.h"
#include "win/module.h"

namespace {

class ChanseekerForm : public gui::test::GuiTest {
 protected:
  ChanseekerForm()
      : folders_(win::seams::module_folders(), [] { return std::vector<std::filesystem::path>{FAKE_ENGINE_DIR}; }) {}
  void SetUp() override {
    module_ = LoadLibrary("OskaHdtv2.Dll");
    ASSERT_NE(module_, nullptr);
    e_ = reinterpret_cast<FakeEngineStateFn>(GetProcAddress(module_, "FakeEngineState"))();
    e_->Reset();
  }
  void TearDown() override {
    if (module_) FreeLibrary(module_);
  }
  win::Seam<std::vector<std::filesystem::path>()>::Scoped folders_;
  HMODULE module_ = nullptr;
  FakeEngine* e_ = nullptr;
};

TEST_F(ChanseekerForm, StrengthButtonRunsTheTimer) {
  vantra::shell::TPvr pvr;
  vantra::chanseeker::ControlForm form(pvr);
  ASSERT_TRUE(form.Start());
  form.show();
  EXPECT_EQ(form.channel_combo->count(), 13);
  EXPECT_EQ(form.channel_combo->currentText(), "14");
  EXPECT_TRUE(form.air->isChecked());
  EXPECT_EQ(form.strength_button->text(), "Check Signal Strength");

  e_->Prop<int32_t>(vantra::shell::prop::SignalStrength, 92);
  e_->Prop<int32_t>(0xE0000008, 2345);
  form.strength_button->click();
  EXPECT_EQ(form.strength_button->text(), "Stop Checking Strength");
  EXPECT_FALSE(form.scan_button->isEnabled());
  clock_.advance_ms(1000);
  ASSERT_TRUE(SpinUntil([&] { return form.snr_edit->text() == "23.4"; }));
  EXPECT_EQ(form.gauge->value(), 92);
  EXPECT_EQ(form.status_bar->text(), "  1 runs (Low signals=0)");
  form.strength_button->click();
  EXPECT_EQ(form.gauge->value(), 0);
  EXPECT_TRUE(form.scan_button->isEnabled());
}

}  // namespace

// The controller's widgets on Qt's offscreen platform against the stand-in engine: the
// application, the engine binding and the panel, made in that order and released in reverse.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <memory>

#include "fake_engine_fixture.h"
#include "gui/application.h"
#include "shell/controller.h"

class PanelFixture : public FakeEngineFixture {
 protected:
  // Runs before the binding activates: the place to give the engine its script.
  virtual void Script() {}
  void SetUp() override {
    FakeEngineFixture::SetUp();
    static int argc = 1;
    static char name[] = "shell_controller_test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<gui::Application>(argc, argv, gui::Platform::Offscreen);
    Script();
    ASSERT_EQ(pvr_.Activate(), 0);
    panel_ = std::make_unique<vantra::shell::TControllerPanel>(pvr_);
  }
  void TearDown() override {
    panel_.reset();
    app_.reset();
    FakeEngineFixture::TearDown();
  }
  void Show() {
    panel_->show();
    QCoreApplication::processEvents();
  }

  std::unique_ptr<gui::Application> app_;
  vantra::shell::TPvr pvr_;
  std::unique_ptr<vantra::shell::TControllerPanel> panel_;
};

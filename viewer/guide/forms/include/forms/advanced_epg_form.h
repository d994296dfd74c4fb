// The now/next strip's window ("TAdvancedEpgForm", "AdvancedEpg"): a borderless strip over the
// bottom of the video that draws what `TNowNextStrip` holds, passes keys to it and ticks it
// once a second on a form timer. Skin pictures come from the main window's skin library; a
// missing one draws a plain fallback.
#pragma once

#include <QLabel>
#include <array>
#include <memory>

#include "controls/bm_button.h"
#include "gui/form.h"
#include "guide/now_next.h"

namespace vantra::guide {

class TAdvancedEpgForm : public gui::Form {
 public:
  TAdvancedEpgForm(TNowNextStrip& strip, HMODULE skin, QWidget* owner = nullptr);
  ~TAdvancedEpgForm() override;

  // Lays the strip over the video panel and shows it.
  void ShowStrip(const NowNextLayout& layout);
  void HandleKey(int vk);

  QLabel* PresentLabel;
  QLabel* FollowLabel;
  QLabel* PresentDetailLabel;
  QLabel* FollowDetailLabel;
  controls::TBmButton* Button(TNowNextStrip::Button b) const { return buttons_[static_cast<size_t>(b)]; }

 private:
  void Sync();
  void SkinButton(controls::TBmButton* button, const char* name);

  TNowNextStrip& strip_;
  HMODULE skin_;
  NowNextLayout layout_;
  QLabel* back_;
  std::array<controls::TBmButton*, 7> buttons_{};
  gui::FormTimer osd_timer_;
};

}  // namespace vantra::guide

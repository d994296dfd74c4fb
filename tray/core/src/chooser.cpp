/*
 * Holds the devices offered for a choice, ids and captions sharing one index, until Ok or the
 * countdown closes it. Ok takes the marked entry as the selection once; later calls change
 * nothing.
 */
#include "tray/chooser.h"

namespace vantra::tray {

void DeviceChooser::AddDevice(int32_t id, std::string caption) {
  ids_.push_back(id);
  captions_.push_back(std::move(caption));
}

int32_t DeviceChooser::GetDeviceId(int index) const {
  return index >= 0 && static_cast<size_t>(index) < ids_.size() ? ids_[static_cast<size_t>(index)] : -1;
}

bool DeviceChooser::Tick() {
  if (closed_) return true;
  --seconds_left_;
  // Closes below zero, not at it: with 2 seconds left, the third tick calls Ok.
  if (seconds_left_ < 0) Ok();
  return closed_;
}

void DeviceChooser::Ok() {
  if (closed_) return;
  selected_ = marked_;
  closed_ = true;
}

DeviceChooser::Layout DeviceChooser::FitLayout(int group_top, int group_left, int group_width,
                                               int button_height) const {
  Layout l{};
  l.group_height = static_cast<int>(ids_.size()) * 30;
  l.button_top = group_top + l.group_height + 10;
  l.window_height = l.button_top + button_height + 40;
  l.window_width = group_left + group_width + 12;
  return l;
}

}  // namespace vantra::tray

// The recording device chooser's logic: one choice per device, a countdown of one tick a
// second from 10 that closes the chooser with the marked choice once it has shown -1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantra::tray {

class DeviceChooser {
 public:
  inline static const char* const kCaption = "Select recording device";  // 312
  inline static const char* const kButtonText = "Select.....";           // 313

  // Any number of devices (the view lists them all).
  void AddDevice(int32_t id, std::string caption);
  size_t count() const { return ids_.size(); }
  const std::vector<std::string>& captions() const { return captions_; }
  // The id of a choice, -1 outside the list.
  int32_t GetDeviceId(int index) const;
  void Mark(int index) { marked_ = index >= 0 && static_cast<size_t>(index) < ids_.size() ? index : -1; }
  int marked() const { return marked_; }

  // One second of the countdown; true when it closes the chooser.
  bool Tick();
  void Ok();
  bool closed() const { return closed_; }
  int seconds_left() const { return seconds_left_; }
  int SelectedIndex() const { return selected_; }
  std::string ButtonCaption() const { return kButtonText + std::to_string(seconds_left_); }

  // Layout of the choices: group height, button top and the window's size.
  struct Layout {
    int group_height, button_top, window_height, window_width;
  };
  Layout FitLayout(int group_top, int group_left, int group_width, int button_height) const;

 private:
  std::vector<int32_t> ids_;
  std::vector<std::string> captions_;
  int marked_ = -1;
  int seconds_left_ = 10;
  int selected_ = -1;
  bool closed_ = false;
};

}  // namespace vantra::tray

// The converter's programme choice apart from its form: the selectable programmes of the input
// (from the channel table, or from the programme list when there is no channel table), the
// radio buttons' layout and captions, the panel's picture and size, and the programme number a
// choice selects in the converter library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cvtprogram {

struct ProgramButton {
  std::string caption;
  int left = 0, top = 0, width = 152, height = 16;
  bool enabled = true;
};

struct ProgramPanel {
  std::string picture;
  int width = 187;
  int heightFactor = 1;  // times the main window's height
};

class ProgramChoice {
 public:
  // The library's 260-byte programme list and its channel block, as returned (shorter buffers
  // count as empty). Choosing anew selects index 0.
  void Fill(const uint8_t* programList, size_t listSize, const uint8_t* channelBlock, size_t blockSize);

  bool ShowsChannels() const { return channels_; }
  size_t Count() const { return numbers_.size(); }
  // More than one programme: the window is offered.
  bool WantsWindow() const { return Count() > 1; }
  // The programme number of a choice; 0 outside the list.
  uint32_t ProgramNumber(size_t index) const { return index < Count() ? numbers_[index] : 0; }

  std::vector<ProgramButton> Buttons() const;
  ProgramPanel Panel() const;

  // A click: the first checked button's index becomes the choice (none checked: nothing).
  bool Click(const std::vector<bool>& checked);
  size_t Selected() const { return selected_; }

 private:
  bool channels_ = true;
  std::vector<uint32_t> numbers_;
  std::vector<std::string> names_;
  std::vector<bool> enabled_;
  size_t selected_ = 0;
};

}  // namespace cvtprogram

/*
 * Turns two raw byte records, a programme list and a channel block, into the programme buttons a
 * user picks from. Fill decides which record counts and rebuilds three parallel vectors, in which
 * one index stands for one programme throughout. Buttons and Panel lay out what Fill left, and
 * Click moves the selection within it. A new input needs a new Fill, which also puts the selection
 * back to the first entry.
 */
#include "cvtprogram/programs.h"

#include <algorithm>
#include <cstring>

namespace cvtprogram {

namespace {

// The programme list: count, then up to 64 programme numbers.
constexpr size_t kListSize = 260;
constexpr uint32_t kMaxListed = 64;
// The channel block: count, then up to 100 entries of 122 bytes.
constexpr size_t kEntrySize = 122;
constexpr uint32_t kMaxEntries = 100;
constexpr size_t kNameBytes = 40, kMajorAt = 40, kMinorAt = 42, kProgramAt = 44, kServiceTypeAt = 47;

// Copies through memcpy because a field inside a byte buffer need not be aligned for T. The bytes
// are taken in host order.
template <class T>
T At(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

void ProgramChoice::Fill(const uint8_t* list, size_t listSize, const uint8_t* block, size_t blockSize) {
  numbers_.clear();
  names_.clear();
  enabled_.clear();
  selected_ = 0;
  const uint32_t listCount =
      list && listSize >= kListSize ? std::min(At<uint32_t>(list), kMaxListed) : 0;
  uint32_t blockCount = block && blockSize >= 4 ? std::min(At<uint32_t>(block), kMaxEntries) : 0;
  blockCount = std::min<uint32_t>(blockCount, blockSize >= 4 ? static_cast<uint32_t>((blockSize - 4) / kEntrySize) : 0);
  // Uses the count from before the filter below, so a block whose entries are all rejected still
  // wins over the list and leaves nothing to offer.
  channels_ = !(blockCount == 0 && listCount > 1);
  if (!channels_) {
    for (uint32_t i = 0; i < listCount; ++i) {
      const uint16_t number = At<uint16_t>(list + 4 + 2 * i);
      if (number == 0) continue;
      numbers_.push_back(number);
      // Numbered after the push, so skipped zeros leave no gap: 10, 0, 20 gives program-1 and
      // program-2.
      names_.push_back("program-" + std::to_string(numbers_.size()));
      enabled_.push_back(true);
    }
    return;
  }
  for (uint32_t i = 0; i < blockCount; ++i) {
    const uint8_t* e = block + 4 + kEntrySize * i;
    const uint16_t major = At<uint16_t>(e + kMajorAt), minor = At<uint16_t>(e + kMinorAt);
    const uint16_t number = At<uint16_t>(e + kProgramAt);
    if (minor == 0 || major >= 999 || number == 0xFFFF) continue;
    numbers_.push_back(number);
    // A name may fill all 40 bytes without a terminator, hence the bounded length.
    names_.emplace_back(reinterpret_cast<const char*>(e), strnlen(reinterpret_cast<const char*>(e), kNameBytes));
    const uint8_t type = e[kServiceTypeAt];
    enabled_.push_back(type != 3 && type != 18 && type != 26);
  }
}

std::vector<ProgramButton> ProgramChoice::Buttons() const {
  const int n = static_cast<int>(Count());
  std::vector<ProgramButton> buttons;
  if (n == 0) return buttons;
  // Integer division: 5 buttons give 135 / 6 = 22, 7 give 270 / 8 = 33, and from 12 on it stays at
  // 270 / 13 = 20. The limit of 6 has to agree with Panel, which doubles the height factor above
  // it.
  const int spacing = (n <= 6 ? 135 : 270) / (std::min(n, 12) + 1);
  for (int i = 0; i < n; ++i) {
    ProgramButton b;
    b.caption = names_[static_cast<size_t>(i)];
    b.enabled = enabled_[static_cast<size_t>(i)];
    b.left = i < 12 ? 20 : 172;
    b.top = (i < 12 ? spacing * (i + 1) : spacing * (i - 11)) - 8;
    buttons.push_back(std::move(b));
  }
  return buttons;
}

ProgramPanel ProgramChoice::Panel() const {
  const size_t n = Count();
  if (n <= 6) return {"img_program_option_back1", 187, 1};
  if (n <= 12) return {"img_program_option_back2", 187, 2};
  return {"img_program_option_back4", 364, 2};
}

bool ProgramChoice::Click(const std::vector<bool>& checked) {
  const auto it = std::find(checked.begin(), checked.end(), true);
  if (it == checked.end() || static_cast<size_t>(it - checked.begin()) >= Count()) return false;
  selected_ = static_cast<size_t>(it - checked.begin());
  return true;
}

}  // namespace cvtprogram

/*
 * Buffers a video byte stream and cuts it into pictures at start codes. Append adds bytes once a
 * sequence header has been found; the caller then takes cuts with Next until it gives nothing, and
 * with Finish at the end. The scan position, picture offset and slice flag persist between calls,
 * so a picture may arrive in many pieces. Time stamps use stream offsets, which stay right when
 * bytes leave the front of the buffer.
 */
#include "dxvafilter/assembler.h"

#include <algorithm>

namespace vantra::dxvafilter {

std::optional<size_t> FindSequenceHeader(std::span<const uint8_t> data) {
  for (size_t i = 0; i + 4 <= data.size(); ++i)
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB3) return i;
  return std::nullopt;
}

void PictureAssembler::Clear(bool wait_for_sequence) {
  base_ += buf_.size();
  buf_.clear();
  scan_ = 0;
  picture_ = -1;
  slices_ = false;
  stamps_.clear();
  tail_.clear();
  if (wait_for_sequence) waiting_ = true;
}

bool PictureAssembler::Append(std::span<const uint8_t> data, std::optional<int64_t> time) {
  std::vector<uint8_t> joined;
  if (waiting_) {
    // A header may straddle two samples: the last bytes of the previous one are kept.
    joined = tail_;
    joined.insert(joined.end(), data.begin(), data.end());
    const auto at = FindSequenceHeader(joined);
    if (!at) {
      tail_.assign(joined.end() - static_cast<long>(std::min<size_t>(3, joined.size())), joined.end());
      return true;
    }
    data = std::span<const uint8_t>(joined).subspan(*at);
    tail_.clear();
    waiting_ = false;
  }
  // The subtraction cannot wrap, because this check keeps the buffered size at or below the
  // capacity.
  if (data.size() > capacity_ - buf_.size()) {
    // A picture larger than the buffer, or data without pictures: start again at a sequence.
    Clear(true);
    return false;
  }
  if (time) {
    stamps_.push_back(Stamp{base_ + buf_.size(), *time});
    if (stamps_.size() > 4096) stamps_.pop_front();
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
  return true;
}

// When several stamps lie at or before the picture, the last one wins and the earlier ones are
// discarded.
std::optional<int64_t> PictureAssembler::time_at(uint64_t picture_offset) {
  std::optional<int64_t> t;
  while (!stamps_.empty() && stamps_.front().offset <= picture_offset) {
    t = stamps_.front().time;
    stamps_.pop_front();
  }
  return t;
}

PictureAssembler::Cut PictureAssembler::take(size_t end) {
  const uint64_t start = base_ + static_cast<uint64_t>(picture_);
  out_.assign(buf_.begin(), buf_.begin() + static_cast<long>(end));
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(end));
  base_ += end;
  scan_ = 0;
  picture_ = -1;
  slices_ = false;
  return Cut{out_, time_at(start)};
}

std::optional<PictureAssembler::Cut> PictureAssembler::Next() {
  for (; scan_ + 4 <= buf_.size(); ++scan_) {
    if (buf_[scan_] != 0 || buf_[scan_ + 1] != 0 || buf_[scan_ + 2] != 1) continue;
    const uint8_t code = buf_[scan_ + 3];
    if (picture_ < 0) {
      if (code == 0) picture_ = static_cast<long>(scan_);
    } else if (code >= 0x01 && code <= 0xAF) {
      slices_ = true;
    } else if (slices_ && (code == 0 || code >= 0xB0)) {
      // The start code that ends the picture stays in the buffer and is scanned again from offset
      // 0, so a picture start code here also opens the next picture.
      return take(scan_);
    }
  }
  return std::nullopt;
}

std::optional<PictureAssembler::Cut> PictureAssembler::Finish() {
  Next();
  if (picture_ < 0 || !slices_) return std::nullopt;
  return take(buf_.size());
}

}  // namespace vantra::dxvafilter

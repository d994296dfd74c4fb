#include "splitter/es_splitter.h"

#include <algorithm>
#include <cstring>

namespace vantra::splitter {
namespace {

constexpr size_t npos = static_cast<size_t>(-1);

// First p in [from, last) with 00 00 01 at p (reads up to p + 2 < last + 2), or `last`.
size_t FindPrefix(const uint8_t* b, size_t from, size_t last) {
  while (from < last) {
    const void* z = std::memchr(b + from, 0, last - from);
    if (!z) return last;
    const size_t p = static_cast<size_t>(static_cast<const uint8_t*>(z) - b);
    if (b[p + 1] != 0)
      from = p + 2;
    else if (b[p + 2] == 1)
      return p;
    else
      from = b[p + 2] == 0 ? p + 1 : p + 3;
  }
  return last;
}

}  // namespace

EsSplitter::EsSplitter() : data_(kCapacity + 1) {}

void EsSplitter::ClearScan() {
  scan_ = 0;
  found_ = 0;
  slice_seen_ = false;
  pending_has_time_ = false;
  pending_time_ = 0;
}

void EsSplitter::Reset() {
  base_ += fill_;
  fill_ = 0;
  head_ = 0;
  ClearScan();
  times_.clear();
}

bool EsSplitter::Put(const uint8_t* data, size_t length, bool has_time, int64_t time) {
  if (!data || length == 0) return false;
  if (fill_ + length >= kCapacity) {
    // The buffered bytes cannot become a unit any more: they go with their times, and the
    // newest bytes start a fresh buffer.
    ++overflows_;
    Reset();
    const size_t keep = std::min(length, kCapacity);
    base_ += length - keep;
    data += length - keep;
    length = keep;
  }
  if (has_time) {
    if (times_.size() == kMaxTimes) times_.pop_front();
    times_.push_back({base_ + fill_, base_ + fill_ + length, time});
  }
  if (head_ + fill_ + length > kCapacity) {
    // Units are taken from the front by moving a read offset; the rest moves down only when
    // the end of the buffer is reached, so a stream of many small units costs no copy each.
    std::memmove(data_.data(), data_.data() + head_, fill_);
    head_ = 0;
  }
  std::memcpy(data_.data() + head_ + fill_, data, length);
  fill_ += length;
  return true;
}

void EsSplitter::TakeTime(size_t at) {
  const uint64_t unit_start = base_, pos = base_ + at;
  while (!times_.empty() && times_.front().end <= unit_start) times_.pop_front();
  if (!times_.empty() && times_.front().start <= pos) {
    pending_has_time_ = true;
    pending_time_ = times_.front().time;
    times_.pop_front();
  } else {
    pending_has_time_ = false;
    pending_time_ = 0;
  }
}

size_t EsSplitter::ScanMpeg2() {
  const uint8_t* b = data_.data() + head_;
  const size_t last = fill_ - 4;
  size_t p = scan_;
  if (found_ == 0) {
    for (;;) {
      p = FindPrefix(b, p, last);
      if (p >= last) {
        scan_ = p;
        return npos;
      }
      if (b[p + 3] == 0x00) break;
      p += 3;
    }
    found_ = 1;
    TakeTime(p);
    p += 1;
  }
  for (;;) {
    p = FindPrefix(b, p, last);
    if (p >= last) {
      scan_ = p;
      return npos;
    }
    const uint8_t code = b[p + 3];
    // Any slice row counts: a picture whose first row was lost still ends.
    if (code >= 0x01 && code <= 0xAF)
      slice_seen_ = true;
    else if (slice_seen_ && (code == 0x00 || code >= 0xB0))
      return p;
    p += 3;
  }
}

size_t EsSplitter::ScanH264() {
  const uint8_t* b = data_.data() + head_;
  const size_t last = fill_ - 4;
  size_t p = scan_;
  // A unit ends before the zero_byte of a four-byte start code: it belongs to the next one.
  auto cut = [b](size_t at) { return at > 0 && b[at - 1] == 0 ? at - 1 : at; };
  for (;;) {
    p = FindPrefix(b, p, last);
    if (p >= last) {
      scan_ = p;
      return npos;
    }
    const int type = b[p + 3] & 0x1F;
    if (type == 1 || type == 2 || type == 5) {
      if (found_ == 0) {
        TakeTime(p);
        ++found_;
      } else if (b[p + 4] & 0x80) {
        return cut(p);  // first_mb_in_slice 0: a new picture
      } else {
        ++found_;
      }
    } else if ((type == 7 || type == 8 || type == 9) && found_ > 0) {
      return cut(p);
    }
    p += 3;
  }
}

bool EsSplitter::Next(uint8_t* out, Unit& unit) {
  while (fill_ > 4) {
    const size_t end = codec_ == Codec::kMpeg2 ? ScanMpeg2() : ScanH264();
    if (end == npos) return false;
    const bool has_time = pending_has_time_;
    const int64_t time = pending_time_;
    const bool fits = end > 0 && end <= kMaxUnit;
    if (fits) std::memcpy(out, data_.data() + head_, end);
    fill_ -= end;
    head_ = fill_ == 0 ? 0 : head_ + end;
    base_ += end;
    ClearScan();
    if (fits) {
      unit.length = end;
      unit.has_time = has_time;
      unit.time = time;
      return true;
    }
    if (end > 0) ++dropped_units_;
  }
  return false;
}

bool EsSplitter::Drain(uint8_t* out, Unit& unit) {
  if (Next(out, unit)) return true;
  // Next left the scan state at the end of what it could read: the rest has no end code but
  // the stream's end.
  const bool picture = codec_ == Codec::kMpeg2 ? found_ > 0 && slice_seen_ : found_ > 0;
  const size_t length = fill_;
  const bool has_time = pending_has_time_;
  const int64_t time = pending_time_;
  const bool fits = picture && length <= kMaxUnit;
  if (fits) std::memcpy(out, data_.data() + head_, length);
  if (picture && !fits) ++dropped_units_;
  Reset();
  if (!fits) return false;
  unit.length = length;
  unit.has_time = has_time;
  unit.time = time;
  return true;
}

}  // namespace vantra::splitter

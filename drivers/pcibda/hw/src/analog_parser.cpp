// The analog stream parser's field state machine, ancillary packets and caption packets.
#include "pcibda/analog_parser.h"

#include <algorithm>
#include <cstring>

namespace pcibda {

namespace {
// Cuts the chip's byte stream into lines, frames, caption pairs and audio blocks. Run takes bytes
// from the ring and passes each one to consume, which matches packet markers and hands timing
// codes to on_code. on_code follows field and line through last_ and the counters, then sets
// copyTo_ or skip_, so that Run moves the next line whole without scanning it. Results leave
// through AnalogOutputs while Run is still working. Init comes before Run, and Reset after a gap
// in the bytes.
bool timing_code(uint8_t xy) {
  switch (xy) {
    case kField1Start:
    case kField1End:
    case kBlank1Start:
    case kBlank1End:
    case kField2Start:
    case kField2End:
    case kBlank2Start:
    case kBlank2End: return true;
    default: return false;
  }
}
constexpr uint32_t kCaptionPacket = 0x00FFFF94, kCaptionMarker = 0x80411508, kAudioOpen = 0x00FFFF99,
                   kAudioClose = 0x00FFFF93;
}  // namespace

void AnalogParser::Init(const AnalogParserSettings& s, uint8_t* frame, uint8_t* vbi, uint8_t* audio,
                        AnalogOutputs* out) {
  s_ = s;
  frame_ = frame;
  vbi_ = vbi;
  audio_ = audio;
  out_ = out;
  Reset();
  audioFill_ = 0;
}

// Clears shift_ too, so bytes from before a gap cannot complete a code or marker with bytes after
// it. audioFill_ stays: the next packet continues the block begun.
void AnalogParser::Reset() {
  shift_ = 0;
  reset_sequence();
}

void AnalogParser::reset_sequence() {
  last_ = 0;
  f1_ = f2_ = blank1_ = blank2_ = 0;
  copyTo_ = nullptr;
  skip_ = 0;
  toggle_ = false;
  cc_ = 0;
  ccCount_ = 0;
  collecting_ = false;
  stored_ = 0;
}

void AnalogParser::skip_line() {
  copyTo_ = nullptr;
  skip_ = LineLength();
}

void AnalogParser::copy_line(int field, ULONG index) {
  if (index >= kAnalogFieldLines || !frame_) {
    skip_line();
    return;
  }
  const ULONG l = LineLength();
  skip_ = 0;
  copyTo_ = frame_ + (field == 1 ? 0 : l) + size_t(index) * 2 * l;
}

// The caption line goes to the VBI buffer's slot while the VBI pin runs, else it is skipped (or,
// at a field's first line, left to the byte scan).
void AnalogParser::vbi_slot(bool noActionWithoutVbi) {
  if (s_.vbiRunning && vbi_) {
    skip_ = 0;
    copyTo_ = vbi_ + kCaptionSlotOffset;
  } else if (!noActionWithoutVbi) {
    skip_line();
  }
}

// The line after a start code: `afterMissed` when the start code followed a missed start.
void AnalogParser::start_line(int field, ULONG index, bool afterMissed) {
  const bool model1 = s_.chipModel == 1;
  if (afterMissed) {
    if (index == 0)
      model1 ? copy_line(field, 0) : vbi_slot(false);
    else if (index == 1)
      model1 ? vbi_slot(false) : skip_line();
    else if (index == 2)
      model1 ? skip_line() : copy_line(field, 2);
    else
      copy_line(field, index);
    return;
  }
  if (index == 1)
    model1 ? vbi_slot(false) : copy_line(field, 1);
  else if (index == 2)
    skip_line();
  else
    copy_line(field, index);
}

// Reached by a second end code with no start code between. The line is still counted, so later
// lines keep their rows, and last_ holds the end code until a start code returns.
void AnalogParser::missed_start(int field, uint8_t endCode) {
  last_ = endCode;
  ULONG& counter = field == 1 ? f1_ : f2_;
  const ULONG c = ++counter;
  copyTo_ = nullptr;
  skip_ = 0;
  const bool model1 = s_.chipModel == 1;
  if (field == 1 && s_.captionsRunning && c == 1 && s_.sVideo) cc_ = 1;
  if (s_.vbiRunning && c == (model1 ? 2u : 1u)) {
    const ULONG blanking = field == 1 ? blank1_ : blank2_;
    if (blanking >= (model1 ? 19u : 18u)) {
      if (out_ && vbi_) out_->VbiFrame(field, vbi_ + kCaptionSlotOffset);
    } else if (out_) {
      out_->VbiDropped();
    }
  }
}

void AnalogParser::on_code(uint8_t xy) {
  auto broken = [&] {
    reset_sequence();
    if (out_) out_->ClockStep();
  };
  switch (last_) {
    case 0:
      // Only field 2 ends the hunt, because a frame is built from field 2 and the field 1 after
      // it.
      if (xy == kField2Start) {
        f2_ = 0;
        last_ = kField2Start;
        // The field's first line from its blanking state.
        if (s_.chipModel == 1) skip_line(); else vbi_slot(true);
      } else if (xy == kField1Start || xy == kBlank1Start || xy == kBlank2Start) {
        skip_line();
      }
      return;
    case 1:
      if (xy == kBlank1Start || xy == kBlank2Start) {
        ++blank2_;
        skip_line();
      } else if (xy == kField2Start) {
        f2_ = 0;
        last_ = kField2Start;
        skip_line();
      } else if (xy != kBlank1End && xy != kField2End && xy != kBlank2End) {
        broken();
      }
      return;
    case 2:
      if (xy == kField1Start) {
        f1_ = 0;
        last_ = kField1Start;
        if (s_.chipModel == 1) skip_line(); else vbi_slot(true);
      } else if (xy == kBlank1Start || xy == kBlank2Start) {
        ++blank1_;
        if (xy == kBlank1Start) copyTo_ = nullptr;
        skip_line();
      } else if (xy == kBlank1End) {
        // Arms the caption scan after the 19th blanking line; for S-Video missed_start arms it
        // instead.
        if (s_.captionsRunning && blank1_ == 19 && !s_.sVideo) cc_ = 1;
      } else if (xy != kField1End && xy != kBlank2End) {
        broken();
      }
      return;
    case kField1Start:
    case kField2Start: {
      const int field = last_ == kField1Start ? 1 : 2;
      const uint8_t start = field == 1 ? kField1Start : kField2Start;
      const uint8_t end = field == 1 ? kField1End : kField2End;
      const uint8_t blankEnd = field == 1 ? kBlank1End : kBlank2End;
      ULONG& counter = field == 1 ? f1_ : f2_;
      if (xy == start) {
        toggle_ = false;
        const ULONG i = ++counter;
        if (i < kAnalogFieldLines)
          start_line(field, i, false);
        else
          skip_line();
      } else if (xy == end) {
        if (!toggle_)
          toggle_ = true;
        else
          missed_start(field, end);
      } else if (xy == blankEnd) {
        toggle_ = false;
        // Lines count from 0, so this step turns the last index into the number of lines; two full
        // fields then add up to exactly 2 * kAnalogFieldLines.
        ++counter;
        copyTo_ = nullptr;
        skip_ = 0;
        if (field == 1) {
          last_ = 1;
          if (f1_ + f2_ >= 2 * kAnalogFieldLines) {
            if (out_ && frame_) out_->VideoFrame(frame_);
          } else if (out_) {
            out_->ClockStep();
          }
          blank2_ = 0;
        } else {
          last_ = 2;
          blank1_ = 0;
        }
      } else {
        broken();
      }
      return;
    }
    case kField1End:
    case kField2End: {
      const int field = last_ == kField1End ? 1 : 2;
      const uint8_t start = field == 1 ? kField1Start : kField2Start;
      const uint8_t end = field == 1 ? kField1End : kField2End;
      if (xy == start) {
        start_line(field, field == 1 ? f1_ : f2_, true);
        last_ = start;
        toggle_ = false;
      } else if (xy == end) {
        missed_start(field, end);
      } else {
        broken();
      }
      return;
    }
    default: broken(); return;
  }
}

void AnalogParser::end_audio_packet() {
  collecting_ = false;
  if (stored_ & 1) return;  // an odd packet is dropped
  // A block size made smaller meanwhile (another rate): the partial block goes.
  if (audioFill_ >= s_.audioBlock) audioFill_ = 0;
  // Cannot wrap: up to three bytes after the opening marker shift_ still begins with FF or 99, not
  // 00, so the closing marker needs four stored bytes of its own.
  const ULONG n = stored_ - 4;  // without the closing marker
  ULONG at = 0;
  while (at < n && audio_ && s_.audioBlock) {
    // audioFill_ is below audioBlock here, so take is at least 1 and the loop ends. With 1,900 of
    // 1,920 bytes filled and 40 to come, 20 complete the block and 20 start the next.
    const ULONG take = std::min(n - at, s_.audioBlock - audioFill_);
    std::memcpy(audio_ + audioFill_, packet_ + at, take);
    audioFill_ += take;
    at += take;
    if (audioFill_ == s_.audioBlock) {
      if (out_) out_->AudioBlock(audio_, audioFill_);
      audioFill_ = 0;
    }
  }
}

void AnalogParser::consume(uint8_t b) {
  shift_ = shift_ << 8 | b;
  if (s_.captionsRunning) {
    if (cc_ == 1) {
      if (shift_ == kCaptionPacket) {
        cc_ = 2;
        ccCount_ = 0;
      }
    } else if (cc_ == 2) {
      if (shift_ == kCaptionMarker) {
        cc_ = 3;
        ccCount_ = 0;
      } else if (++ccCount_ > 3) {
        cc_ = 1;
      }
    } else if (cc_ == 3) {
      if (ccCount_ < 2) {
        ccBytes_[ccCount_++] = b;
      } else {
        // The pair goes out when the byte after it arrives; cc_ 0 then ends the scan until it is
        // armed again.
        if (out_) out_->Captions(ccBytes_[0], ccBytes_[1]);
        cc_ = 0;
      }
    }
  }
  if (s_.halfWidth) {
    if (collecting_) {
      packet_[stored_++] = b;
      if (stored_ > kAncillaryMax) {
        collecting_ = false;
        stored_ = 0;
        audioFill_ = 0;
        if (audio_) std::memset(audio_, 0, s_.audioBlock);
      } else if (shift_ == kAudioClose) {
        end_audio_packet();
      }
    } else if (shift_ == kAudioOpen) {
      collecting_ = true;
      stored_ = 0;
    }
  }
  const uint8_t xy = uint8_t(shift_);
  const bool code = s_.halfWidth ? (shift_ & 0xFF00) == 0xFF00 : (shift_ & 0xFFFFFF00) == 0xFF000000;
  if (code && timing_code(xy)) on_code(xy);
}

ULONG AnalogParser::Run(const uint8_t* ring, ULONG ringLength, ULONG* readPos, ULONG unread) {
  if (!ring || !readPos || !ringLength) return 0;
  ULONG used = 0;
  ULONG pos = *readPos % ringLength;
  const ULONG l = LineLength();
  while (used < unread) {
    const ULONG left = unread - used;
    if (skip_) {
      // A skip or copy is done whole or not at all; what is pending stays in the members until a
      // later call brings enough bytes.
      if (left < skip_) break;
      pos = ULONG((uint64_t(pos) + skip_) % ringLength);
      used += skip_;
      skip_ = 0;
      continue;
    }
    if (copyTo_) {
      if (left < l) break;
      // A line starting 100 bytes before the ring's end is copied as those 100 and then l - 100
      // from the start, so the ring has to hold at least one line.
      const ULONG first = std::min(l, ringLength - pos);
      std::memcpy(copyTo_, ring + pos, first);
      if (first < l) std::memcpy(copyTo_ + first, ring, l - first);
      pos = ULONG((uint64_t(pos) + l) % ringLength);
      used += l;
      copyTo_ = nullptr;
      continue;
    }
    consume(ring[pos]);
    pos = pos + 1 == ringLength ? 0 : pos + 1;
    ++used;
  }
  *readPos = pos;
  return used;
}

void CaptionSlotFromLine(const uint8_t* line, bool halfWidth, uint8_t* slot) {
  if (halfWidth) {
    for (ULONG i = 0; i < kAnalogHalfLine / 2; ++i) std::memset(slot + 4 * i, line[2 * i + 1], 4);
    return;
  }
  uint8_t smoothed[kAnalogLine];
  std::memcpy(smoothed, line, kAnalogLine);
  // Chroma bytes become the mean of the luma on both sides, then the line moves down one byte:
  // luma 16 and 20 at bytes 1 and 3 give 16, 18, 20. The last sample is repeated to fill the slot.
  for (ULONG j = 2; j + 1 < kAnalogLine; j += 2) smoothed[j] = uint8_t((line[j - 1] + line[j + 1]) / 2);
  std::memcpy(slot, smoothed + 1, kAnalogLine - 1);
  slot[kAnalogLine - 1] = smoothed[kAnalogLine - 1];
}

// The buffers must not overlap, as the first store would destroy a byte still to be read. 12 34 56
// becomes 34 12 56.
void SwapSampleBytes(const uint8_t* in, uint8_t* out, ULONG length) {
  for (ULONG i = 0; i + 1 < length; i += 2) {
    out[i] = in[i + 1];
    out[i + 1] = in[i];
  }
  if (length & 1) out[length - 1] = in[length - 1];
}

// Runs on its own period and is pulled gently towards the reference: a difference of 131,072
// within the window moves time by 512 and step by 2. Beyond two periods either way time jumps to
// the reference and step stays.
int64_t FrameClock::Tick(int64_t clock) {
  time += step + period;
  const int32_t d = int32_t(clock - time);
  if (d > 2 * period || d < -2 * period) {
    time = clock;
  } else {
    time += d >> 8;
    step += d >> 16;
  }
  return time;
}

}  // namespace pcibda

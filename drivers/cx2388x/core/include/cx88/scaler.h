// The CX2388x capture paths (VBI, first-field video, second-field video): each with its
// enable bits, colour-format control and scaler, and the arithmetic that turns a capture
// window into delay, active, scale and filter words for the current standard and clock.
// Capture paths are leased by the pins that stream through them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "cx88/decoder.h"
#include "cx88/regs.h"
#include "cx88/risc.h"

namespace cx88 {

constexpr uint32_t fourcc(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}

// The chip's colour-format index of a bitmap compression code and bit count; -1 for one the
// chip cannot produce.
int FormatIndex(uint32_t compression, uint32_t bits);

struct Window {
  int32_t left = 0, top = 0, right = 320, bottom = 240;
};

// True for the input-format classes of 525-line standards.
constexpr bool Is525Class(uint32_t c) { return c == 1 || c == 2 || c == 3 || c == 5; }

// One field's scaler (first field: the chip's odd-field registers; second: even).
class FieldScaler {
 public:
  FieldScaler(FieldBank& bank, bool first);
  void setInput(uint32_t input) { input_ = input; }
  void setFormatClass(uint32_t c) { class_ = c; }
  void setPll27(bool on) { pll27_ = on; }
  void setVDelay525(uint32_t v) { vdelay525_ = v; }
  void setVDelay625(uint32_t v) { vdelay625_ = v; }
  void apply(const Window& w);
  void reapply() { apply(window_); }

 private:
  FieldBank& bank_;
  uint32_t hdelay_, vdelay_, hactive_, hscale_, vscale_, filter_;
  Window window_{};
  uint32_t input_ = 2, class_ = 1, vdelay525_ = 0, vdelay625_ = 0;
  bool pll27_ = false;
};

// The one scaler both video paths use when the video port shares the decoder's output.
class SharedScaler {
 public:
  explicit SharedScaler(FieldBank& bank) : bank_(bank) {}
  void setFormatClass(uint32_t c) { class_ = c; }
  void apply(const Window& w);
  void reapply() { apply(window_); }

 private:
  FieldBank& bank_;
  Window window_{};
  uint32_t class_ = 1;
};

class VideoScaler;

// One or two capture paths held by a pin: start enables them, stop disables them, the
// destructor gives them back.
class ScalerLease {
 public:
  ~ScalerLease();
  void start();
  void stop();

 private:
  friend class VideoScaler;
  VideoScaler* owner_ = nullptr;
  int paths_[2] = {-1, -1};
};

class VideoScaler {
 public:
  enum Path { Vbi = 0, FirstField = 1, SecondField = 2 };
  explicit VideoScaler(RegisterSpace* space);

  void setInput(uint32_t input);
  void setFormatClass(uint32_t c);
  // Only while no path is in use; returns false when refused.
  bool setPll27(bool on);
  void setVDelay525(uint32_t v);
  void setVDelay625(uint32_t v);
  void setShared(bool on);
  bool shared() const { return shared_; }
  // mode 0 first field, 1 second field, 2 both (ignored for VBI); returns 0 and the lease, 1
  // when a path is busy, 2 out of memory, 3 for a bad mode.
  int lease(uint32_t mode, int32_t lines, int32_t width, uint32_t bits, uint32_t compression,
            std::unique_ptr<ScalerLease>* out);
  bool inUse(Path p) const;
  bool enabled(Path p) const;

 private:
  friend class ScalerLease;
  struct CapturePath {
    Window window;
    int format = -1;
    bool enabled = false, inUse = false;
  };
  bool acquire(int p, const Window& w, int format);
  void release(int p);
  void enable(int p, bool on);
  void wire(int p);
  void applyColour(int p);
  void applyWindow(int p);
  HwRegisterField& enableField(int p);

  FieldBank bank_;
  mutable std::mutex m_;
  FieldScaler first_, second_;
  SharedScaler sharedScaler_;
  CapturePath paths_[3];
  bool shared_ = false, pll27_ = false;
};

}  // namespace cx88

// The analog capture side of video port A: the line programs that put a field or a frame of
// the AV core's output into a capture buffer (12-byte writes over the buffer's scatter/gather
// list), the two channels' RISC engines (video, VBI) with their four program slots in the
// common buffer, their SRAM channels, and the frame-rate decimation of a capture stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "osk885avs/regs.h"
#include "osk885avs/ts.h"

namespace osk885avs {

constexpr uint32_t kFourccYuy2 = 0x32595559;  // 'YUY2'
constexpr uint32_t kVbiTag = 0xF72A76E0;      // the VBI pin's format tag

// How a capture buffer holds a picture: a negative height means top-down; the width is that of
// the target rectangle; bits per pixel, the buffer's stride and the format tag (a FOURCC, or
// kVbiTag for raw VBI).
struct CaptureGeometry {
  int32_t height = 0;
  uint32_t width = 0, stride = 0, bits = 16, tag = kFourccYuy2;

  uint32_t lines() const { return uint32_t(height < 0 ? -int64_t(height) : height); }
  uint32_t lineBytes() const { return width * bits / 8; }
  // YUY2, VBI and negative heights run top-down, the others from the last buffer line up.
  bool topDown() const { return height < 0 || tag == kFourccYuy2 || tag == kVbiTag; }
  // From a video info header's fields: the target rectangle's width when it has one, the
  // stride from biWidth rounded to 4 bytes.
  static CaptureGeometry FromVideoInfo(int32_t biHeight, int32_t biWidth, uint16_t biBitCount, uint32_t biCompression,
                                       int32_t rcLeft, int32_t rcRight);
};

// The program of one capture buffer: a frame program (VBI, or a picture no taller than a
// field) or a field program (two parts, field 1 over the even picture lines and field 2 over
// the odd ones). The skip program of a stream (no buffer) stands for one line.
class RiscProgram {
 public:
  static constexpr uint32_t kVideoBytes = 6924, kVbiBytes = 468;
  // Field lines of the line standard: 240 (525 lines) or 288.
  static constexpr uint32_t FieldLines(bool is525) { return is525 ? 240 : 288; }

  // Null when the buffer is too short for the geometry or its lines need more instruction
  // memory than a program has (the frame is refused).
  static std::unique_ptr<RiscProgram> Build(const CaptureGeometry& g, const std::vector<SgEntry>& sg, bool is525,
                                            void* token);
  static std::unique_ptr<RiscProgram> Skip(uint32_t line_bytes);

  bool isSkip() const { return skip_; }
  bool fields() const { return parts_ == 2; }
  // Instruction words of part k (0 or 1), without the closing jump.
  const std::vector<uint32_t>& part(int k) const { return words_[k]; }
  void* token() const { return token_; }

 private:
  std::vector<uint32_t> words_[2];
  int parts_ = 1;
  bool skip_ = false;
  void* token_ = nullptr;
};

// Appends `lines` consecutive lines of `bytes` from byte `offset` of the buffer `sg` lists, as
// instructions of `opcode` (0x10000000 writes into memory, 0x90000000 reads from it; start of
// line on a line's first piece, end of line on its last, a line split where an entry ends).
// False when the buffer is too short.
bool EmitLines(std::vector<uint32_t>& w, const std::vector<SgEntry>& sg, uint64_t offset, uint32_t lines,
               uint32_t bytes, uint32_t opcode);

// What feeds an engine: the stream's queued buffers. `next` never returns null (the skip
// program when no buffer waits or the frame is decimated away); `complete` gets a filled
// program with its field information (0 field 1, 1 field 2, 2 both); `giveBack` a program the
// engine took but did not fill (it is handed out again first).
class FrameSource {
 public:
  virtual RiscProgram* next() = 0;
  virtual void complete(RiscProgram* p, int field_info) = 0;
  virtual void giveBack(RiscProgram* p) = 0;

 protected:
  ~FrameSource() = default;
};

// One channel's engine. Program memory (memoryBytes of the common buffer): four slots, a head
// per field (its field synchronization, five fillers, a jump) and a data slot per field with
// the buffer's part; the data slots' jumps raise the interrupt and count.
class RiscEngine final : public DeferredWork {
 public:
  enum Channel { kVideo = 0, kVbi = 1 };
  static constexpr uint32_t kHeadBytes = 36;
  static constexpr uint32_t ProgramBytes(Channel c) { return c == kVideo ? RiscProgram::kVideoBytes : RiscProgram::kVbiBytes; }
  static constexpr uint32_t MemoryBytes(Channel c) { return 2 * (kHeadBytes + ProgramBytes(c)); }
  // Field modes.
  enum : int { kField1 = 0, kField2 = 1, kBothFields = 2 };

  RiscEngine(RegisterSpace& regs, DispatchList& irq, Channel c, uint16_t chip, uint8_t* memory, uint64_t bus);
  ~RiscEngine();
  RiscEngine(const RiscEngine&) = delete;
  RiscEngine& operator=(const RiscEngine&) = delete;

  // The channel's SRAM: command block, line count, CDT entries, queue.
  void setupSram();
  // The field synchronization values of the head slots (video 0 and 0x200).
  void setSync(uint32_t field1, uint32_t field2);
  // Starts with `source`: `mode` (kField1, kField2, kBothFields), `single_field` when each
  // buffer is one field. False when already running.
  bool start(FrameSource& source, int mode, bool single_field);
  void stop();
  bool running() const;
  uint32_t interruptBits() const { return c_ == kVideo ? 0x11101u : 0x22202u; }

 private:
  struct Slot {
    uint32_t offset = 0;
    RiscProgram* program = nullptr;
    uint32_t next = 0;  // slot index the jump goes to
    bool field2 = false, enabled = false, data = false;
  };
  uint64_t slotBus(int k) const { return bus_ + slots_[k].offset; }
  void writeSlot(int k, RiscProgram* p);
  void writeHead(int k);
  bool onInterrupt();
  void deferredWork() override;

  RegisterSpace& regs_;
  DispatchList& irq_;
  const Channel c_;
  const uint16_t chip_;
  uint8_t* mem_;
  const uint64_t bus_;
  Slot slots_[4];
  mutable std::mutex m_;
  FrameSource* source_ = nullptr;
  bool running_ = false;
  int perFrame_ = 1, current_ = 1;
  bool single_ = true;
  uint32_t last_ = 0;
  uint32_t sync_[2] = {0, 0x200};
  int callback_ = 0;
};

// Which frames of the native rate a stream keeps: `keep` of every `native` (30 at 525 lines,
// 25 otherwise) from the requested frame duration (100 ns units), evenly spread.
class Decimation {
 public:
  Decimation(int64_t avg_time_per_frame, bool is525);
  // Whether the next frame of the native rate is kept.
  bool take();
  uint32_t mask() const { return keep_; }

 private:
  uint32_t end_, bit_ = 1, keep_ = 0;
};

}  // namespace osk885avs

namespace osk885avs {

// The audio channel's ring: a head word, then eight slots of 15 lines of 128 bytes (10 ms of
// 48 kHz 16-bit stereo) each filling one buffer of the queue, or skipping without one; each
// slot's jump interrupts and counts (slot 0's resets the counter). The deferred routine
// completes the slots the counter passed and refills them.
class AudioDma final : public DeferredWork {
 public:
  static constexpr uint32_t kSlots = 8, kLines = 15, kLineBytes = 128, kSlotBytes = 376;
  static constexpr uint32_t kPacketBytes = kLines * kLineBytes;  // 1920
  static constexpr uint32_t kRingBytes = 4 + kSlots * kSlotBytes;  // 3012
  static constexpr uint32_t kHead = 0x80038004;

  AudioDma(RegisterSpace& regs, DispatchList& irq, uint16_t chip, uint8_t* ring, uint64_t ring_bus);
  ~AudioDma();
  AudioDma(const AudioDma&) = delete;
  AudioDma& operator=(const AudioDma&) = delete;

  // Takes the ring over for `queue` (the first packet completed is flagged discontinuous).
  void start(BufferQueue& queue);
  void stop();
  bool running() const;
  uint64_t delivered() const;

 private:
  void setupSram();
  void fillSlot(uint32_t k);
  bool onInterrupt();
  void deferredWork() override;

  RegisterSpace& regs_;
  DispatchList& irq_;
  const uint16_t chip_;
  uint8_t* ring_;
  const uint64_t bus_;
  mutable std::mutex m_;
  BufferQueue* queue_ = nullptr;
  void* tokens_[kSlots] = {};
  uint32_t pos_ = kSlots - 1;
  bool discontinuity_ = true;
  uint64_t delivered_ = 0;
  int callback_ = 0;
};

}  // namespace osk885avs

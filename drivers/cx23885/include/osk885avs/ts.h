// The transport-stream engine of one of the chip's ports (B serves tuner 1, C tuner 2): a
// three-block RISC ring in the common buffer whose writes carry 64-bit addresses, each block
// 80 lines of one stride filling one capture buffer; the port's interrupt at each block end,
// and the deferred routine that completes the filled buffer and rebuilds the block with the
// next one (skips when no buffer waits, so the stream is dropped rather than overwritten: the
// engine never waits for user mode, so a tune that stops the stream at the demodulator is
// never held up by a late consumer).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "osk885avs/regs.h"

namespace osk885avs {

struct SgEntry {
  uint64_t bus = 0;
  uint32_t length = 0;
};

// Where the engine's buffers come from: the pin's queue of clones.
class BufferQueue {
 public:
  // The next buffer waiting for data: its scatter/gather list and a token naming it; false
  // when none waits.
  virtual bool take(std::vector<SgEntry>* sg, void** token) = 0;
  // The buffer `token` is full: `bytes` of stream; `discontinuity` on the first after a start.
  virtual void complete(void* token, uint32_t bytes, bool discontinuity) = 0;

 protected:
  ~BufferQueue() = default;
};

// Switches a ring off for good: its interrupt mask cleared in step with the service routine,
// its DMA enables cleared and its callback taken off the dispatch list (*callback 0 after);
// then the buffers it still holds (`tokens`, `n` of them) go back to `queue` empty.
void SwitchOffRing(RegisterSpace& regs, DispatchList& irq, uint32_t mask, uint32_t dma, uint32_t dma_bits, int* callback);
void GiveBackEmpty(BufferQueue* queue, void** tokens, size_t n);

class TsEngine final : public DeferredWork {
 public:
  static constexpr uint32_t kLines = 80;
  static constexpr uint32_t kBlockBytes = 1936;
  static constexpr uint32_t kRingBytes = 4 + 3 * kBlockBytes;  // head instruction, three blocks
  static constexpr uint32_t kHead = 0x80038000;

  struct PortRegs {
    uint32_t mask, stat, dma, cnt_ctrl, length, cnt, cmds;
  };
  static constexpr PortRegs kPorts[2] = {
      {0x40030, 0x40034, 0x130140, 0x130130, 0x130150, 0x130120, 0x100A0},
      {0x40040, 0x40044, 0x130240, 0x130230, 0x130250, 0x130220, 0x10140},
  };

  // `port`: 0 B, 1 C; `chip`: the chip index (0 or 1); `ring`, `ring_bus`: kRingBytes of the
  // common buffer and their bus address.
  TsEngine(RegisterSpace& regs, DispatchList& irq, int port, uint16_t chip, uint8_t* ring, uint64_t ring_bus);
  ~TsEngine();
  TsEngine(const TsEngine&) = delete;
  TsEngine& operator=(const TsEngine&) = delete;

  // Packet size for a registry value: 188 when 0 or above 768.
  static uint32_t PacketSize(uint32_t value);
  static uint32_t Stride(uint32_t packet_size) { return packet_size * (768 / packet_size); }

  void start(BufferQueue& queue, uint32_t packet_size);
  void stop();
  bool running() const;
  uint32_t stride() const { return stride_; }
  uint32_t bufferBytes() const { return kLines * stride_; }
  // Buffers completed and blocks that had no buffer since the start.
  uint64_t completed() const;
  uint64_t skipped() const;

 private:
  void setupSram();
  void buildBlock(uint32_t k);
  bool onInterrupt();
  void deferredWork() override;
  uint32_t* blockWords(uint32_t k) { return reinterpret_cast<uint32_t*>(ring_ + 4 + kBlockBytes * k); }

  RegisterSpace& regs_;
  DispatchList& irq_;
  const int port_;
  const uint16_t chip_;
  uint8_t* ring_;
  const uint64_t ring_bus_;
  const PortRegs& r_;
  mutable std::mutex m_;  // the deferred routine's lock
  BufferQueue* queue_ = nullptr;
  uint32_t stride_ = 752;
  uint32_t pos_ = 2;
  void* tokens_[3] = {};
  // The buffer being laid out (under m_); kept so that its room serves the next one.
  std::vector<SgEntry> sg_;
  bool discontinuity_ = false;
  int callback_ = 0;
  uint64_t completed_ = 0, skipped_ = 0;
};

}  // namespace osk885avs

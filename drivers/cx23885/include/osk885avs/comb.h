// The 0x8880's 3D comb filter keeps its previous frames in host memory: a frame store reached
// through three DMA channels of the chip, A writing the decoder's current frame into it, B and
// C reading delayed frames back. Their programs loop over the store line by line; a start
// waits (bounded) until both read channels run.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "osk885avs/avcore.h"
#include "osk885avs/regs.h"
#include "osk885avs/ts.h"

namespace osk885avs {

class CombFrameStore final : public DeferredWork {
 public:
  static constexpr uint32_t kStoreBytes = 1442304;
  static constexpr uint32_t kChannels = 3;  // A (write), B and C (read)
  static constexpr uint32_t kWriteOp = 0x10000000, kReadOp = 0x90000000;
  // Line geometry of the store: bytes a line, lines a pass, the channels' line count register.
  struct Geometry {
    uint32_t lineBytes, lines, lineCount;
  };
  static constexpr Geometry GeometryFor(bool is525) { return is525 ? Geometry{1144, 1052, 142} : Geometry{1152, 1252, 143}; }

  CombFrameStore(RegisterSpace& regs, DispatchList& irq, AvCore& core);
  ~CombFrameStore();
  CombFrameStore(const CombFrameStore&) = delete;
  CombFrameStore& operator=(const CombFrameStore&) = delete;

  // Program k's words over `store` for geometry g (without the closing jump; empty when the
  // store is too short); `irq`: the fourth end of line of a read channel interrupts.
  static std::vector<uint32_t> Program(int k, const std::vector<SgEntry>& store, const Geometry& g, bool irq);
  // The program memory the three channels' programs need for the store's pages `store` (at
  // either line standard), each area a sync word, the program and its closing jump.
  static uint32_t ProgramBytes(const std::vector<SgEntry>& store);
  // The store's pages and the program memory (ProgramBytes of them, 32-bit bus addresses).
  // False, nothing kept, for a store shorter than kStoreBytes or too little memory.
  bool initialize(std::vector<SgEntry> store, uint8_t* risc, uint64_t risc_bus, uint32_t risc_bytes);
  bool initialized() const { return initialized_; }
  void setIs525(bool is525) { is525_ = is525; }
  bool is525() const { return is525_; }
  // The start sequence: SRAM channels, programs, the read channels' first interrupts, then the
  // comb on in the AV core. False when the channels did not report within `wait_ms` (the comb
  // is left off, video runs without it) or the store is not initialised.
  bool start(uint32_t wait_ms = 1000);
  // Off in the chip and in the AV core.
  void stop();
  // Program k's offset in the program memory (its sync word).
  uint32_t programOffset(int k) const { return offsets_[k]; }

 private:
  void setupSram(const Geometry& g);
  void writePrograms(const Geometry& g, bool irq);
  bool onInterrupt();
  void deferredWork() override;

  RegisterSpace& regs_;
  DispatchList& irq_;
  AvCore& core_;
  std::vector<SgEntry> store_;
  uint8_t* risc_ = nullptr;
  uint64_t bus_ = 0;
  uint32_t offsets_[kChannels] = {};
  bool initialized_ = false, is525_ = true;
  std::mutex m_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

}  // namespace osk885avs

// osk88vcap started on the CX2388x model in a machine of its own with the chip's DMA engine
// played one field at a time (the streams' tests and the capture bench).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "drvtesting/pci_capture_rig.h"
#include "hw/analog.h"
#include "rig.h"
#include "vcap88/adapter.h"
#include "vcap88/streams.h"

namespace vcap88_test {

// osk88vcap on the IrqChip in a machine of its own, its capture filter open. The rig plays
// the chip's DMA engine (the model runs the x64 driver's programs, not this driver's chain):
// `run_field` runs one field of a channel's chain from where its engine waits up to the next
// field synchronisation, with the bytes the model's capture path puts out, and raises the
// channel's interrupt where a jump of the chain asks for it.
struct CaptureRig : drvtesting::PciCaptureRig {
  hw::Trace trace;
  hw::I2cBus bus{trace};
  hw::Gpio gpio{trace};
  IrqChip chip{bus, gpio, 0x14F1, 0x8800};
  uint32_t requester = 0;
  // The DMA engine's state per channel.
  struct Engine {
    uint32_t pc = 0, counter = 0, initial = 0;
  } video, vbi;

  ~CaptureRig() { unplug(); }
  // The chip in the machine and described to the kernel layer; the driver not yet started.
  void plug() {
    PciCaptureRig::plug(chip, 5);
    requester = chip.function(0).requester_id();
  }
  // The driver installed with `standard` (and more settings), started, the picture of that
  // standard at the decoder and the capture filter opened; what failed, "" when all went.
  std::string start(uint32_t standard, std::vector<ks::SeedValue> more = {}) {
    more.push_back(ks::seed_dword("VideoStandard", standard));
    if (auto failed = start_driver("osk88vcap", vcap88::DriverEntry, more); !failed.empty()) return failed;
    hw::AnalogProgramme p;
    p.standard = standard == 1 ? hw::TvStandard::NtscM : hw::TvStandard::PalBG;
    chip.set_picture(p);
    return open_filter(vcap88::KSCATEGORY_CAPTURE);
  }
  // The interrupt vector the driver was started with.
  ULONG vector() const {
    for (const auto& r : dev.translated.descriptors)
      if (r.Type == CmResourceTypeInterrupt) return r.u.Interrupt.Vector;
    return 0;
  }
  // One field (0 first, 1 second) of `data` through a channel's chain. A chain waiting for the
  // other field lets this one pass, a stopped channel takes nothing. What went wrong, "" when
  // the field ran.
  std::string run_field(Engine& e, uint32_t initialReg, uint32_t counterReg, uint32_t irqBit, int field,
                        const std::vector<uint8_t>& data) {
    bool irq = false;
    std::string failed = run_chain(e, initialReg, irqBit, field, data.data(), data.size(), &irq);
    return failed.empty() && irq ? interrupt(e, counterReg, irqBit) : failed;
  }
  // The chain's part of a field over `data` (`size` bytes); `irq`: whether a jump asked for
  // the interrupt.
  std::string run_chain(Engine& e, uint32_t initialReg, uint32_t irqBit, int field, const uint8_t* data, size_t size,
                        bool* irq) {
    const uint32_t initial = chip.reg(initialReg);
    if (initial != e.initial) e = Engine{initial, 0, initial};  // the channel was (re)started
    if (!(chip.reg(vcap88::dmareg::kControl) & irqBit)) return "";
    hw::PhysicalMemory& memory = machine.memory();
    // The chain is fetched as the chip fetches it: in bursts of words, read afresh after a
    // jump and at every field (the driver changes the chain between fields).
    uint32_t burst[64];
    uint32_t burstAt = 0;
    size_t burstBytes = 0;
    const auto word = [&](uint32_t at, uint32_t* w) {
      if (at < burstAt || at - burstAt + 4 > burstBytes) {
        burstAt = at;
        burstBytes = memory.dma_read_some(requester, at, burst, sizeof burst) / 4 * 4;
        if (burstBytes < 4) return false;
      }
      std::memcpy(w, reinterpret_cast<const uint8_t*>(burst) + (at - burstAt), 4);
      return true;
    };
    // The field's writes are fenced once, when the chain's part ends, before the interrupt
    // tells the driver of them; the buffers they reach stay in use until then.
    hw::PastCachesBatch batch;
    size_t pos = 0;
    bool began = false;
    for (int steps = 0; steps < 100000; ++steps) {
      uint32_t w = 0, target = 0;
      if (!word(e.pc, &w)) return "the chain's word at " + std::to_string(e.pc) + " is not in memory";
      const uint32_t op = w >> 28, n = w & 0xFFF;
      if (op == 8) {
        if (began) break;
        if (bool(w & 0x200) != (field == 1)) return "";  // waits for the other field
        began = true;
        e.pc += 4;
      } else if (op == 0xD) {
        e.pc += 16;
      } else if (op == 7) {
        if ((w & 0x30000) == 0x30000) e.counter = 0;
        else if (w & 0x10000) e.counter = (e.counter + 1) & 0xFFFF;
        *irq |= bool(w & 0x01000000);
        if (!word(e.pc + 4, &target)) return "a jump's target is not in memory";
        e.pc = target;
        burstBytes = 0;
      } else if (op == 1) {
        if (pos + n > size) return "the program writes more than the field has";
        if (!word(e.pc + 4, &target)) return "a write's target is not in memory";
        // This write and those that follow it within the field go as one run of writes, as
        // the engine's bursts land in a frame's pages one after another; what that does not
        // take goes alone, which judges it.
        hw::PhysicalMemory::Run runs[512];  // not cleared: a write at a time would clear it all
        runs[0] = {target, n};
        size_t count = 1, total = n;
        for (uint32_t next = 0, at = e.pc + 8; count < std::size(runs) && word(at, &next) && next >> 28 == 1; at += 8) {
          const uint32_t m = next & 0xFFF;
          uint32_t to = 0;
          if (pos + total + m > size || !word(at + 4, &to)) break;
          runs[count++] = {to, m};
          total += m;
        }
        if (const size_t done = count > 1 ? write_runs(runs, count, data + pos) : 0) {
          for (size_t i = 0; i < done; ++i) pos += runs[i].length;
          e.pc += 8 * uint32_t(done);
          continue;
        }
        if (!memory.dma_write(requester, target, data + pos, n)) return "a write's target is not in memory";
        pos += n;
        e.pc += 8;
      } else if (op == 2) {
        pos += n;
        e.pc += 4;
      } else {
        return "unknown instruction " + std::to_string(w);
      }
    }
    return "";
  }
  // A run of writes (see run_chain) copied from `data`; returns how many runs were written.
  // Cached writes into a buffer's pages go to the host pieces found for the same runs before
  // (a frame's lines land in the same pages each time its buffer comes round), not looked up
  // again run by run; writes past the caches go as the memory writes runs.
  size_t write_runs(const hw::PhysicalMemory::Run* runs, size_t count, const uint8_t* data) {
    hw::PhysicalMemory& memory = machine.memory();
    if (memory.mapped_writes_past_caches()) return memory.dma_write_runs(requester, runs, count, data);
    const hw::PhysicalMemory::Fill fill{const_cast<uint8_t*>(data),
                                        [](void* c, uint8_t* to, size_t offset, size_t n) {
                                          std::memcpy(to, static_cast<const uint8_t*>(c) + offset, n);
                                        },
                                        [](void* c, const hw::PhysicalMemory::Piece* pieces, size_t n) {
                                          const auto* from = static_cast<const uint8_t*>(c);
                                          for (size_t i = 0; i < n; ++i)
                                            std::memcpy(pieces[i].to, from + pieces[i].offset, pieces[i].length);
                                        }};
    return memory.dma_fill_runs(requester, runs, count, fill, keptRuns.for_runs(runs, count));
  }
  // The pieces of the runs written last, by their first run's place and count: a field's
  // groups of runs into each of the buffers that come round.
  hw::PhysicalMemory::KeptRunsRing<64> keptRuns;
  // The channel's interrupt with its field counter.
  std::string interrupt(const Engine& e, uint32_t counterReg, uint32_t irqBit) {
    chip.write({0, 0, counterReg, 4}, e.counter);
    chip.status |= irqBit & 0x0F;
    // Taken as the line would be: the service routine at its IRQL on this thread, its DPC
    // here as the IRQL drops (or on the DPC thread, which the flush waits for).
    if (!ks::deliver_interrupt(vector())) return "the interrupt was not claimed";
    KeFlushQueuedDpcs();
    return "";
  }
  // Both fields of a frame of the model's source through the video chain.
  std::string video_frame(uint64_t frame) {
    for (int f = 0; f < 2; ++f) {
      std::string failed;
      bool irq = false;
      chip.use_video_field(frame, f, fieldBytes, [&](const uint8_t* bytes, size_t n) {
        failed = run_chain(video, vcap88::dmareg::kVideoInitial, 0x11, f, bytes, n, &irq);
      });
      if (failed.empty() && irq) failed = interrupt(video, vcap88::dmareg::kVideoCounter, 0x11);
      if (!failed.empty()) return failed;
    }
    return "";
  }
  std::vector<uint8_t> fieldBytes;  // a field the chip does not keep, its storage kept here
};

}  // namespace vcap88_test

// The CX2388x board model reached through a register space whose every access costs a
// microsecond of its own time base, so the engines' bounded waits run out without a clock;
// a small register chip on the bus; the control words the chip was given; and the driver
// started on the chip model with the chip's DMA engine played one field at a time (the
// streams' tests and the capture bench).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cx88/regs.h"
#include "hw/analog.h"
#include "hw/cx2388x.h"
#include "hw/machine.h"
#include "hw/memory.h"
#include "ks/hal.h"
#include "ks/io.h"
#include "ks/pnp.h"
#include "ks/streamclass.h"
#include "ks/user.h"
#include "vcap88/adapter.h"
#include "vcap88/i2c_engine.h"
#include "vcap88/streams.h"

namespace vcap88_test {

struct ModelSpace : cx88::RegisterSpace {
  hw::Cx2388x& chip;
  int64_t t = 0;
  std::vector<uint32_t> words;  // hardware-engine control words
  explicit ModelSpace(hw::Cx2388x& c) : chip(c) {}
  uint32_t read32(uint32_t off) override {
    t += 10;
    return chip.read({0, 0, off, 4});
  }
  void write32(uint32_t off, uint32_t v) override {
    t += 10;
    if (off == vcap88::i2creg::kControl && (v & vcap88::i2creg::kHardware)) words.push_back(v);
    chip.write({0, 0, off, 4}, v);
  }
  void stall_us(uint32_t us) override { t += int64_t(us) * 10; }
  int64_t now_100ns() override { return t; }
};

// A chip with 256 registers: a write's first byte is the register, further bytes fill it and
// the next; reads go on from the register last set.
struct RegisterChip : hw::I2cDevice {
  uint8_t regs[256] = {};
  uint8_t ptr = 0;
  bool first = true;
  bool start(bool) override {
    first = true;
    return true;
  }
  bool write(uint8_t b) override {
    if (first)
      ptr = b;
    else
      regs[ptr++] = b;
    first = false;
    return true;
  }
  uint8_t read() override { return regs[ptr++]; }
};

// The chip with its video interrupt status under the test's control.
struct IrqChip : hw::Cx2388x {
  using Cx2388x::Cx2388x;
  std::atomic<uint32_t> status{0};
  uint32_t read(const hw::RegisterAccess& a) override {
    return a.offset == 0x200054 ? status.load() : Cx2388x::read(a);
  }
  void write(const hw::RegisterAccess& a, uint32_t v) override {
    if (a.offset == 0x200050) {
      std::lock_guard g(m);
      masks.push_back(v);
    }
    if (a.offset == 0x200054)
      status &= ~v;  // write 1 to clear
    else
      Cx2388x::write(a, v);
  }
  std::vector<uint32_t> mask_writes() {
    std::lock_guard g(m);
    return masks;
  }
  std::mutex m;
  std::vector<uint32_t> masks;  // writes of the interrupt mask, in order
};

struct Rig {
  hw::Trace trace;
  hw::I2cBus bus{trace};
  hw::Gpio gpio{trace};
  RegisterChip chip88;  // at 0x88
  hw::Cx2388x chip{bus, gpio, 0x14F1, 0x8800};
  ModelSpace space{chip};
  vcap88::I2C engine{&space};
  Rig() { bus.attach8(0x88, chip88); }
};

// osk88vcap on the IrqChip in a machine of its own, its capture filter open. The rig plays
// the chip's DMA engine (the model runs the x64 driver's programs, not this driver's chain):
// `run_field` runs one field of a channel's chain from where its engine waits up to the next
// field synchronisation, with the bytes the model's capture path puts out, and raises the
// channel's interrupt where a jump of the chain asks for it.
struct CaptureRig {
  hw::Trace trace;
  hw::I2cBus bus{trace};
  hw::Gpio gpio{trace};
  IrqChip chip{bus, gpio, 0x14F1, 0x8800};
  hw::Machine machine;
  ks::PhysicalDevice dev;
  std::unique_ptr<ks::DriverInstance> drv;
  HANDLE filter = nullptr;
  uint32_t requester = 0;
  // The DMA engine's state per channel.
  struct Engine {
    uint32_t pc = 0, counter = 0, initial = 0;
  } video, vbi;

  // The chip in the machine and described to the kernel layer; the driver not yet started.
  void plug() {
    ks::sc::set_automatic_timeouts(false);
    machine.plug(chip, 0, 5);
    machine.assign_resources();
    requester = chip.function(0).requester_id();
    ks::attach_machine(&machine);
    ks::describe_pci_device(machine, chip.function(0), &dev);
    dev.uiNumber = 1;
  }
  // The driver installed with `standard` (and more settings), started, the picture of that
  // standard at the decoder and the capture filter opened; what failed, "" when all went.
  std::string start(uint32_t standard, std::vector<ks::SeedValue> more = {}) {
    more.push_back(ks::seed_dword("VideoStandard", standard));
    if (!ks::install_device(dev, "osk88vcap", more)) return "the install role failed";
    drv = std::make_unique<ks::DriverInstance>("osk88vcap", vcap88::DriverEntry);
    if (drv->add(dev) != STATUS_SUCCESS || drv->start(dev) != STATUS_SUCCESS) return "the device did not start";
    hw::AnalogProgramme p;
    p.standard = standard == 1 ? hw::TvStandard::NtscM : hw::TvStandard::PalBG;
    chip.set_picture(p);
    const auto found = ks::active_interfaces(vcap88::KSCATEGORY_CAPTURE);
    if (!found.empty()) filter = ks::user::OpenDevice(found[0].symbolicLink);
    return filter ? "" : "no capture filter";
  }
  // Closes the filter, removes and unloads the driver and takes the chip out, leaving the rig
  // as before `plug`; false when the driver's removal or unloading failed.
  bool unplug() {
    bool clean = true;
    if (filter) ks::user::CloseHandle(filter);
    filter = nullptr;
    if (drv) {
      if (dev.pdo) clean = drv->remove(dev) == STATUS_SUCCESS;
      clean = drv->unload() && clean;
    }
    drv.reset();
    dev = ks::PhysicalDevice{};
    ks::attach_machine(nullptr);
    machine.unplug(chip);
    ks::sc::set_automatic_timeouts(true);
    return clean;
  }
  // The interrupt vector the driver was started with.
  ULONG vector() const {
    for (const auto& r : dev.translated.descriptors)
      if (r.Type == CmResourceTypeInterrupt) return r.u.Interrupt.Vector;
    return 0;
  }
  HANDLE pin(ULONG id, const std::vector<uint8_t>& format, DWORD* error = nullptr) {
    KSPIN_CONNECT c{};
    c.Interface = {KSINTERFACESETID_Standard, 0, 0};
    c.Medium = {KSMEDIUMSETID_Standard, 0, 0};
    c.PinId = id;
    return ks::user::CreatePin(filter, c, reinterpret_cast<const KSDATAFORMAT*>(format.data()), error);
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
        if (!word(e.pc + 4, &target) || !memory.dma_write(requester, target, data + pos, n))
          return "a write's target is not in memory";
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

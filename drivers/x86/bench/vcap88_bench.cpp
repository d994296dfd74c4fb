// osk88vcap's capture stream: 640x480 YUY2 frames (both NTSC fields interleaved) from the
// CX2388x model's analog source through the driver's field-slot chain, its stream-request
// completion and the KS view to user-mode buffers, against memcpy of the same bytes per frame.
// The bench plays the chip's DMA engine as the driver's tests do (the model runs the x64
// driver's programs, not this chain): each field from where its slot waits up to the next
// field synchronisation, the field interrupt raised where the chain asks for it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "cx88/capture_formats.h"
#include "drvtesting/bench.h"
#include "hw/analog.h"
#include "hw/cx2388x.h"
#include "hw/machine.h"
#include "ks/hal.h"
#include "ks/pnp.h"
#include "ks/streamclass.h"
#include "ks/user.h"
#include "rig.h"
#include "stream_buffer.h"
#include "vantra/testing.h"
#include "vcap88/adapter.h"
#include "vcap88/streams.h"

namespace {

constexpr int32_t kWidth = 640, kHeight = 480;
constexpr size_t kFrame = size_t(kWidth) * kHeight * 2;
double g_reference = 0;

void BM_FrameMemcpy(benchmark::State& state) { g_reference = drvtesting::frame_memcpy_reference(state, kFrame); }
BENCHMARK(BM_FrameMemcpy)->UseRealTime();

struct Board {
  hw::Trace trace;
  hw::I2cBus bus{trace};
  hw::Gpio gpio{trace};
  vcap88_test::IrqChip chip{bus, gpio, 0x14F1, 0x8800};
  hw::Machine machine;
  ks::PhysicalDevice dev;
  std::unique_ptr<ks::DriverInstance> drv;
  HANDLE filter = nullptr;
  uint32_t requester = 0, pc = 0, initial = 0, counter = 0;  // the engine's state

  bool start() {
    ks::sc::set_automatic_timeouts(false);
    machine.plug(chip, 0, 5);
    machine.assign_resources();
    requester = chip.function(0).requester_id();
    ks::attach_machine(&machine);
    ks::describe_pci_device(machine, chip.function(0), &dev);
    dev.uiNumber = 1;
    if (!ks::install_device(dev, "osk88vcap", {ks::seed_dword("VideoStandard", 1)})) return false;
    drv = std::make_unique<ks::DriverInstance>("osk88vcap", vcap88::DriverEntry);
    if (drv->add(dev) != STATUS_SUCCESS || drv->start(dev) != STATUS_SUCCESS) return false;
    hw::AnalogProgramme p;
    p.standard = hw::TvStandard::NtscM;
    chip.set_picture(p);
    const auto found = ks::active_interfaces(KSCATEGORY_CAPTURE);
    if (!found.empty()) filter = ks::user::OpenDevice(found[0].symbolicLink);
    return filter != nullptr;
  }
  ~Board() {
    if (filter) ks::user::CloseHandle(filter);
    if (drv) {
      if (dev.pdo) drv->remove(dev);
      drv->unload();
    }
    ks::attach_machine(nullptr);
    machine.unplug(chip);
    ks::sc::set_automatic_timeouts(true);
  }
  uint32_t word(uint32_t at) {
    uint32_t w = 0;
    machine.memory().dma_read(requester, at, &w, 4);
    return w;
  }
  // One field of the video chain; false when the chain holds an instruction the engine does
  // not know or writes past the field's bytes.
  bool run_field(int field, const std::vector<uint8_t>& data) {
    const uint32_t start = chip.reg(vcap88::dmareg::kVideoInitial);
    if (start != initial) {  // (re)started
      pc = initial = start;
      counter = 0;
    }
    if (!(chip.reg(vcap88::dmareg::kControl) & 0x11)) return true;  // stopped
    size_t pos = 0;
    bool began = false, irq = false;
    for (int steps = 0; steps < 100000; ++steps) {
      const uint32_t w = word(pc), op = w >> 28, n = w & 0xFFF;
      if (op == 8) {
        if (began) break;
        if (bool(w & 0x200) != (field == 1)) return true;  // waits for the other field
        began = true;
        pc += 4;
      } else if (op == 0xD) {
        pc += 16;
      } else if (op == 7) {
        if ((w & 0x30000) == 0x30000) counter = 0;
        else if (w & 0x10000) counter = (counter + 1) & 0xFFFF;
        irq |= bool(w & 0x01000000);
        pc = word(pc + 4);
      } else if (op == 1) {
        if (pos + n > data.size() || !machine.memory().dma_write(requester, word(pc + 4), data.data() + pos, n))
          return false;
        pos += n;
        pc += 8;
      } else if (op == 2) {
        pos += n;
        pc += 4;
      } else {
        return false;
      }
    }
    if (!irq) return true;
    chip.write({0, 0, vcap88::dmareg::kVideoCounter, 4}, counter);
    chip.status |= 0x01;
    vcap88::AdapterInterrupt(ks::sc::device_extension(dev.fdo));
    KeFlushQueuedDpcs();
    return true;
  }
};

// Argument: the writes into the frames past the caches (as the device host makes them) or not.
void BM_Vcap88Capture(benchmark::State& state) {
  vantra::testing::TempHome home;
  {
    Board board;
    board.machine.memory().set_mapped_writes_past_caches(state.range(0) != 0);
    HANDLE pin = nullptr;
    if (board.start()) {
      const auto format = cx88::VideoFormatBytes(cx88::KSDATAFORMAT_SUBTYPE_YUY2, kWidth, kHeight, 16, 0x32595559, 333667);
      KSPIN_CONNECT c{};
      c.Interface = {KSINTERFACESETID_Standard, 0, 0};
      c.Medium = {KSMEDIUMSETID_Standard, 0, 0};
      c.PinId = 0;
      pin = ks::user::CreatePin(board.filter, c, reinterpret_cast<const KSDATAFORMAT*>(format.data()));
    }
    if (!pin || ks::user::SetPinState(pin, KSSTATE_RUN) != STATUS_SUCCESS) {
      state.SkipWithError("the capture pin did not run");
    } else {
      std::vector<std::unique_ptr<drvtesting::Buffer>> buffers;
      for (int i = 0; i < 4; ++i) {
        buffers.push_back(std::make_unique<drvtesting::Buffer>(kFrame));
        buffers.back()->req.Submit(pin, true, &buffers.back()->head.h);
      }
      // The chain takes its first buffer after its first field slot ran once: buffer i holds
      // frame i + 1, so frame n completes buffer (n - 1) % 4.
      uint64_t frame = 0, frames = 0;
      std::chrono::steady_clock::time_point t0;
      for (auto _ : state) {
        bool ok = true;
        for (int f = 0; f < 2 && ok; ++f) ok = board.run_field(f, board.chip.video_field(frame, f));
        if (frame >= 1 && ok) {
          drvtesting::Buffer& b = *buffers[(frame - 1) % buffers.size()];
          const NTSTATUS st = b.req.Wait(30000);
          ok = st == STATUS_SUCCESS && b.head.h.DataUsed == kFrame;
          b.head.h.DataUsed = 0;
          b.head.h.OptionsFlags = 0;
          ok = ok && b.req.Submit(pin, true, &b.head.h);
          if (frames++ == 0) t0 = std::chrono::steady_clock::now();
        }
        if (!ok) {
          state.SkipWithError("a frame did not arrive");
          break;
        }
        ++frame;
      }
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const double fps = frames > 1 ? double(frames - 1) / secs : 0;
      state.counters["frames_per_second"] = fps;
      state.counters["realtime_factor_30fps"] = fps / 29.97;
      state.counters["MB_per_second"] = fps * double(kFrame) / 1e6;
      if (g_reference > 0) state.counters["ratio_to_memcpy"] = fps / g_reference;
      ks::user::SetPinState(pin, KSSTATE_STOP);
      for (auto& b : buffers) b->req.Wait(30000);
    }
    if (pin) ks::user::CloseHandle(pin);
  }
}
BENCHMARK(BM_Vcap88Capture)->ArgName("past_caches")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

// OskaVcap's adapter layer on the stream class: registration, the device-request queue (the
// class's serialisation is off), board initialisation with its slot in the driver-wide board
// table and its UI number, the register save over power changes, paging out, the pinless
// filter registrations, the query-interface server that lends the board's I2C bus and GPIO
// pins to the tuner drivers, and the TV-audio, proc-amp and video-decoder property sets; the
// interrupt routine and DPC of the streams' DMA engine, and the stream table with the
// streams' opening and closing (streams.h).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "cx88/regs.h"
#include "ks/streamclass.h"
#include "vcapbt/access_server.h"
#include "vcapbt/decoder.h"
#include "vcapbt/i2c_gpio.h"
#include "vcapbt/streams.h"
#include "x86common/request_queue.h"

namespace vcapbt {

constexpr uint32_t kPoolTag = ks::pool_tag("Vezo");
constexpr ULONG kDmaBufferSize = 18656;
constexpr ULONG kMaxBoards = 16;
constexpr size_t kSavedRegisters = 61;

inline constexpr GUID KSCATEGORY_TVAUDIO = guid("A799A802-A46D-11D0-A18C-00A02401DCD4");
inline constexpr GUID KSCATEGORY_CAPTURE = guid("65E8773D-8F56-11D0-A3B9-00A0C9223196");

// The chip objects of an initialised board.
struct Board {
  cx88::MmioSpace regs;
  I2cController i2c{&regs};
  GpioPort gpio{&regs};
  AccessServer access{&i2c, &gpio};
  VideoDecoder decoder{&regs};
  Board(void* base, uint32_t size) : regs(base, size) {}
};

// The device extension (handed over zeroed; built on the first request).
struct CaptureAdapter {
  x86common::DeviceRequestQueue requests;
  Board* board;
  PDEVICE_OBJECT pdo, realPdo;
  ULONG interruptLevel;
  DEVICE_POWER_STATE power;
  ULONG location;
  int slot;
  ULONG uiNumber;
  ULONG instance;
  ULONG tvAudioMode;
  std::array<uint32_t, kSavedRegisters> saved;
  bool haveSaved;
  std::atomic<bool> interruptsAccepted;
  ULONG registryStandard;  // the "VideoStandard" value at start-up
  bool bobMode;            // "BobMode" 1 at start-up: the preview pin offers the fields ranges
  // The streams' DMA engine in the common buffer, under dmaLock; its DPC and the pending mark
  // the interrupt routine and the DPC share.
  DmaEngine* engine;
  KSPIN_LOCK dmaLock;
  KDPC dpc;
  std::atomic<bool> dpcPending;
  StreamExt* streams[kStreams];
  KSPIN_MEDIUM analogIn;
  uint8_t tunerChange[16];  // the last tuner change record the analog input was given
};

// Driver-wide: the WDM level decides between one board per driver and the slot table.
struct DriverState {
  bool multiBoard = false;
  std::atomic<ULONG> boards{0};
  std::atomic<ULONG> instances{0};
};
DriverState& driver_state();

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, const char* registryPath);

// The register offsets of the power-down save, in save order, and in restore order.
const std::array<uint32_t, kSavedRegisters>& saved_register_order();
const std::array<uint32_t, kSavedRegisters>& restored_register_order();

}  // namespace vcapbt

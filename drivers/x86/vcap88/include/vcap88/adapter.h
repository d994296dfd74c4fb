// osk88vcap's adapter layer on the stream class: registration, the device-request queue that
// serialises what the class hands over (its own serialisation is off), board initialisation
// with the settings of DriverData and the hardware set-up, power changes with the saved
// decoder registers, the interrupt routine with its video and VBI DPCs, stream opening and
// closing, the interfaces lent to the tuner drivers and the pinless TV-audio and capture
// filters. The streams' formats come with the video streams; until then no stream offers one.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>

#include "cx88/decoder.h"
#include "cx88/regs.h"
#include "ks/streamclass.h"
#include "vcap88/access_server.h"
#include "vcap88/i2c_engine.h"

namespace vcap88 {

constexpr uint32_t kPoolTag = ks::pool_tag("Vezo");
constexpr ULONG kDmaBufferSize = 54136;
constexpr ULONG kStreams = 4;
constexpr ULONG kMaxBoards = 16;
constexpr ULONG kSavedRegisters = 44;

inline constexpr GUID kAnalogVideoInMedium = guid("A19DC0E4-3B39-11D1-905F-0000C0CC16BA");
inline constexpr GUID kTvAudioInMedium = guid("A19DC0E1-3B39-11D1-905F-0000C0CC16BA");
inline constexpr GUID kTvAudioOutMedium = guid("A19DC0E3-3B39-11D1-905F-0000C0CC16BA");
inline constexpr GUID KSCATEGORY_VIDEO = guid("6994AD05-93EF-11D0-A3CC-00A0C9223196");
inline constexpr GUID KSCATEGORY_CAPTURE = guid("65E8773D-8F56-11D0-A3B9-00A0C9223196");
inline constexpr GUID KSCATEGORY_TVAUDIO = guid("A799A802-A46D-11D0-A18C-00A02401DCD4");

// What the board keeps while it is initialised.
struct Board {
  cx88::MmioSpace regs;
  I2C i2c{&regs};
  AccessServer access{&regs, &i2c};
  cx88::Decoder* decoder = nullptr;
  std::array<uint32_t, kSavedRegisters>* saved = nullptr;  // while powered down
  explicit Board(void* base, uint32_t size) : regs(base, size) {}
};

struct StreamSlot {
  ULONG openCount = 0;
  PHW_STREAM_OBJECT stream = nullptr;
  KSPIN_LOCK dataLock;
  std::deque<PHW_STREAM_REQUEST_BLOCK>* data = nullptr;  // the stream's queued data requests
};

// The device extension the class allocates (zeroed); the queue and the board are made in it
// on first use.
struct VcapDevice {
  // Device-request serialisation.
  KSPIN_LOCK queueLock;
  std::deque<PHW_STREAM_REQUEST_BLOCK>* queue;
  bool busy;
  bool queueReady;

  Board* board;
  void* base;
  ULONG windowLength;
  ULONG interruptLevel;
  PDEVICE_OBJECT pdo;      // the next lower device: settings, configuration space
  PDEVICE_OBJECT realPdo;  // the bus's device: properties
  DEVICE_POWER_STATE power;
  ULONG revision;
  ULONG location;
  int slot;
  std::atomic<bool> ready;
  KDPC videoDpc, vbiDpc;
  std::atomic<LONG> videoPending, vbiPending;
  StreamSlot streams[kStreams];

  // Settings.
  ULONG uiNumber;
  ULONG videoStandard;
  ULONG bobMode, demodSerial, externalVpres, i2sClock, fullMonty, pll27, colorKill;
  ULONG xtal[2];
  ULONG input;
  KSPIN_MEDIUM analogIn;
};

// Per stream: its state, number, format object, master clock and frame counters.
struct VcapStream {
  KSSTATE state;
  ULONG number;
  void* format;
  HANDLE masterClock;
  LONGLONG pictureNumber, dropCount;
};

// Per request: list links and the request, for the queues that serialise requests.
struct VcapRequestLinks {
  void* next;
  void* previous;
  PHW_STREAM_REQUEST_BLOCK srb;
};

// Driver-wide: the WDM level decides between one board per driver and the slot table.
struct DriverState {
  ULONG wdmLevel = 0;
  bool multiBoard = false;
  std::atomic<ULONG> boards{0};
  std::atomic<VcapDevice*> single{nullptr};
  ULONG vendor = 0, device = 0, revision = 0, subsystem = 0;
};
DriverState& driver_state();

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, const char* registryPath);

// The entries registered with the class (exposed for the tests of dispatch).
void ReceiveDevicePacket(PHW_STREAM_REQUEST_BLOCK srb);
BOOLEAN AdapterInterrupt(void* deviceExtension);

// Register offsets of the power-down save block, in save and restore order.
std::array<uint32_t, kSavedRegisters> saved_register_offsets();

}  // namespace vcap88

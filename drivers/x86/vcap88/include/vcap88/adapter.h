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
#include <vector>

#include "cx88/decoder.h"
#include "cx88/regs.h"
#include "cx88/scaler.h"
#include "ks/streamclass.h"
#include "vcap88/access_server.h"
#include "vcap88/board_service.h"
#include "vcap88/formats.h"
#include "vcap88/i2c_engine.h"
#include "x86common/request_queue.h"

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
  cx88::VideoScaler* scaler = nullptr;  // the capture paths the streams lease
  std::array<uint32_t, kSavedRegisters>* saved = nullptr;  // while powered down
  VCAP_Audio* audio = nullptr;  // TV sound; none while powered down
  ServiceHandle kernelService;   // the service set's state for requests without a handle
  explicit Board(void* base, uint32_t size) : regs(base, size) {}
};

// A field slot of a channel's chain in the DMA common buffer: its synchronisation head jumps to
// the body, which holds the line program of the buffer the slot writes next (or skips the
// field's lines), and the body's end jumps to the tail, which goes on to the next slot.
struct FieldSlot {
  ULONG owner = ~0u;  // the stream using the slot (~0: free)
  int field = 0;      // 0 first field, 1 second field
  PHW_STREAM_REQUEST_BLOCK srb = nullptr;  // the buffer the slot writes when it runs next
};

// The slots of one DMA channel: the video channel's field-1 and field-2 slots, or the VBI
// channel's slot; the order they run in and the field counter last seen.
struct Channel {
  ULONG first = 0, count = 0;  // slot range of the channel
  ULONG active[2] = {};
  ULONG activeCount = 0;
  ULONG next = 0;  // index into `active` of the slot to service next
  uint32_t lastCounter = 0;
};

struct BufferProgram;

struct StreamSlot {
  ULONG openCount = 0;
  PHW_STREAM_OBJECT stream = nullptr;
  KSPIN_LOCK dataLock;
  std::deque<PHW_STREAM_REQUEST_BLOCK>* data = nullptr;  // the stream's queued data requests
  // The programs of buffers completed, oldest first (under the data lock): a client hands the
  // same buffers round again, and a buffer whose pages and layout are those of a kept program
  // takes it back instead of having its program built anew. The proxy keeps up to 16 reads
  // queued, so as many are kept.
  static constexpr ULONG kKeptPrograms = 16;
  BufferProgram* kept[kKeptPrograms];
  ULONG keptCount;
};

// The device extension the class allocates (zeroed); the queue and the board are made in it
// on first use.
struct VcapDevice {
  // Device-request serialisation.
  x86common::DeviceRequestQueue requests;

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

  // The DMA machinery of the output streams (guarded by dmaLock; a stream's data lock is taken
  // inside it, never around it).
  KSPIN_LOCK dmaLock;
  uint8_t* dmaVirt;  // the common buffer and its bus address
  uint32_t dmaBus;
  FieldSlot slots[3];
  Channel video, vbi;
  ULONG frameCounter;        // capture frames within the second, for decimation
  uint32_t decimationMask;   // bit (31 - n): frame n of the second is captured
  uint8_t tunerChange[16];   // the last tuner change of the analog input
  bool tunerChangePending;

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
  // Set by the state requests; read without the driver's locks by a buffer's arrival (the
  // stream class does not serialise this driver's requests) and by the field's completion.
  std::atomic<KSSTATE> state{KSSTATE_STOP};
  ULONG number;
  bool hasFormat;
  FormatRecord format;
  FieldMode mode;
  HANDLE masterClock;
  LONGLONG pictureNumber, dropCount;
  LONGLONG streamTime, systemTime;  // of the last clock query
  bool discontinuity;
  ULONG sequence;
  cx88::ScalerLease* lease;  // the capture paths of the format object
};

// What a buffer's line programs are built from besides its pages: the stream's picture
// layout and the lines of a field of the decoder's standard.
struct ProgramLayout {
  int32_t height = 0;
  uint32_t width = 0, stride = 0, bits = 0, compression = 0, fieldLines = 0;
  bool operator==(const ProgramLayout&) const = default;
};

// A buffer's line programs (one per field, or one for both when the picture is one field
// high), built when the buffer arrives and copied into the slot that writes it, with the
// pages and layout they were built for.
struct BufferProgram {
  std::vector<uint32_t> field[2];
  bool interlaced = false;
  std::vector<KSSCATTER_GATHER> pages;
  ProgramLayout layout;
};

// Per request: list links and the request, for the queues that serialise requests, and the
// data request's program and sequence number.
struct VcapRequestLinks {
  void* next;
  void* previous;
  PHW_STREAM_REQUEST_BLOCK srb;
  BufferProgram* program;
  ULONG sequence;
};

// Where the chains live in the common buffer: one region per slot, then the channels' heads.
constexpr ULONG kSlotRegion = 16384;
constexpr ULONG kChainHeads = 3 * kSlotRegion;
// DMA registers of the two channels.
namespace dmareg {
constexpr uint32_t kControl = 0x31C040;
constexpr uint32_t kVideoCounter = 0x31C020, kVbiCounter = 0x31C02C;
constexpr uint32_t kVideoInitial = 0x180040, kVbiInitial = 0x180100;
constexpr uint32_t kIntStatus = 0x200054, kIntMask = 0x200050;
}  // namespace dmareg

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

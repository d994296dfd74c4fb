// oskatcap: the transport-stream capture driver of Bt878 boards on the stream class. The
// board's demodulator sends the stream as serial data into the chip's digital input; the
// chip's audio/data DMA processor runs a ring of four RISC programs over the DMA common buffer
// (eight 4,080-byte lines each), and the driver hands whole packets to user mode on its
// transport output. One filter per board with three streams: the transport input that only
// anchors the connection to the BDA filter by medium, the transport output and a statistics
// output. Tuner drivers reach it through the private tuner-access interface to identify the
// board and to pause delivery around channel changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "cx88/regs.h"
#include "ks/streamclass.h"
#include "tcapbt/packetizer.h"
#include "x86common/request_queue.h"

namespace tcapbt {

constexpr uint32_t kPoolTag = ks::pool_tag("Wdm ");
constexpr ULONG kDmaBufferSize = 0x24000;
constexpr ULONG kStreams = 3;
constexpr ULONG kMaxBoards = 8;
constexpr ULONG kPrograms = 4;
constexpr ULONG kProgramWords = 29;
constexpr ULONG kLineRegion = 16384;  // the lines follow the four programs
constexpr ULONG kOutputFrame = 33016;  // frame size of the transport output's framing
constexpr ULONG kSavedValues = 53;

inline constexpr GUID KSPROPSETID_OskaTsCapture = guid("9693C761-1024-11D2-A94A-006097923D05");
inline constexpr GUID OskaTransportMedium = guid("94F52A57-CAA9-432D-8A31-CE3D51EE5884");
inline constexpr GUID KSCATEGORY_BDA_RECEIVER_COMPONENT = guid("FD0A5AF4-B41D-11D2-9C95-00C04F7971E0");
inline constexpr GUID PINNAME_BDA_TRANSPORT = guid("78216A81-CFA8-493E-9711-36A61C08BD9D");
inline constexpr GUID PINNAME_VIDEO_CAPTURE = guid("FB6C4281-0353-11D1-905F-0000C0CC16BA");
inline constexpr GUID kStatisticsPinName = guid("1649D2C4-435E-11D3-A94B-00A0C9D8B34E");
inline constexpr GUID KSDATAFORMAT_SUBTYPE_MPEG2_TRANSPORT = guid("E06D8023-DB46-11CF-B4D1-00805F6CBBEA");
inline constexpr GUID KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT = guid("F4AEB342-0329-4FDD-A8FD-4AFF4926C978");
inline constexpr GUID KSDATAFORMAT_SPECIFIER_BDA_TRANSPORT = guid("8DEDA6FD-AC5F-4334-8ECF-A4BA8FA7D0F0");
constexpr ULONG kFramingProperty = 3;  // the connection set's allocator framing

// The statistics record of stream 2.
struct TsCaptureStatistics {
  ULONG busOverruns;      // interrupt status bit 12
  ULONG resyncs;          // bit 14
  ULONG targetOverruns;   // bit 13
  ULONG riscInterrupts;   // bit 11
  ULONG lostBuffers;      // no request was queued
  ULONG skippedPrograms;  // missed interrupts
  ULONG lateInterrupts;
  ULONG bytesDelivered;
  ULONG queuedRequests;   // on stream 1 at the report
};
static_assert(sizeof(TsCaptureStatistics) == 36);
// The counters in the record's order.
enum Counter : size_t {
  kBusOverruns, kResyncs, kTargetOverruns, kRiscInterrupts, kLostBuffers, kSkippedPrograms, kLateInterrupts,
  kBytesDelivered, kQueuedRequests, kCounters
};

// The allocator framing the output streams answer (24 bytes).
struct KSALLOCATOR_FRAMING {
  ULONG RequirementsFlags;
  ULONG PoolType;
  ULONG Frames;
  ULONG FrameSize;
  ULONG FileAlignment;
  ULONG Reserved;
};
static_assert(sizeof(KSALLOCATOR_FRAMING) == 24);

// The BDA transport range of stream 0 (88 bytes).
struct KS_DATARANGE_BDA_TRANSPORT {
  KSDATARANGE DataRange;
  ULONG ulcbPhyiscalPacket;
  ULONG ulcbPhyiscalFrame;
  ULONG ulcbPhyiscalFrameAlignment;
  LONGLONG AvgTimePerFrame;
};
static_assert(sizeof(KS_DATARANGE_BDA_TRANSPORT) == 88);

// The registry settings of DriverData.
struct TsSettings {
  ULONG clockEdge = 0, msbLsb = 0, useI2sPort = 1, packetMode = 1, eightBit = 1;
  ULONG disablePacketizer = 0;
  ULONG timePerInterrupt = 0;  // 100-ns units; 0: no late test
  ULONG doMissedInterrupts = 0;
  ULONG dataSrbFrames = 25;
  ULONG completeAtDispatch = 0;
};

// The DMA processor's ring: four programs in the common buffer, each writing eight lines and
// jumping with an interrupt to the next program's re-entry point.
struct TsDmaEngine {
  explicit TsDmaEngine(cx88::RegisterSpace* space);
  cx88::HwRegister packetLength, riscCount, riscStart, dmaControl;
  cx88::HwRegisterField linesPerBlock, bytesPerLine, riscEnable, fifoEnable;
  // The I2S settings.
  ULONG clockEdge = 0, msbLsb = 0, useI2sPort = 1, packetMode = 1, eightBit = 1;
  ULONG state = 1;  // 1 built, 3 initialised
  uint32_t* program[kPrograms] = {};
  uint32_t programBus[kPrograms] = {};
  uint8_t* line[kPrograms][kLines] = {};
  uint32_t lineBus[kPrograms][kLines] = {};
};

// The adapter's register block with the fields the driver touches.
struct RegisterBlock {
  explicit RegisterBlock(cx88::RegisterSpace* space);
  cx88::HwRegister intStatus, intMask, dmaControl, riscCount;
  cx88::HwRegisterField dmaFields[17];
  cx88::HwRegisterField statusFields[12], maskFields[12];
  cx88::HwRegisterField& maskBit(unsigned bit);  // a single-bit mask field (3, 11..19, 27)
};

struct TsCaptureAdapter;

struct TsStream {
  TsCaptureAdapter* adapter;
  PHW_STREAM_OBJECT object;
  std::atomic<KSSTATE> state;
  HANDLE masterClock;
  std::atomic<bool> discontinuity;
  ULONG frameSize;
};

// One stream's control requests, one at a time: a request that finds another being handled
// waits (linked through its NextSRB) and is handled by that thread after it.
struct ControlQueue {
  KSPIN_LOCK lock;
  PHW_STREAM_REQUEST_BLOCK head, tail;
  bool busy;
};

struct StreamQueue {
  ULONG openCount;
  TsStream* stream;
  KSPIN_LOCK dataLock;
  std::deque<PHW_STREAM_REQUEST_BLOCK>* data;
  ULONG count;
  ControlQueue control;
};

// The channel-change gate's bits: delivery paused by a before-change command, its resume
// requested by the after-change command, delivery stopped until the next channel change.
constexpr uint32_t kGatePaused = 1, kGateResume = 2, kGateStopped = 4;

// The device extension (the class hands it over zeroed; it is built on the first request).
struct TsCaptureAdapter {
  x86common::DeviceRequestQueue requests;
  cx88::MmioSpace* space;
  RegisterBlock* regs;
  TsDmaEngine* engine;
  StreamQueue streams[kStreams];
  // Interrupt state.
  std::atomic<uint32_t> savedStatus, savedMask;
  std::atomic<ULONG> interruptCount;
  KDPC dpc;
  std::atomic<bool> dpcPending;
  ULONG expected;  // the DPC's and the stop path's (after the DPCs are flushed)
  bool firstInterrupt;
  LONGLONG previousTime;
  std::atomic<ULONG> counters[kCounters];
  Packetizer packetizer;
  std::atomic<bool> interruptsAccepted;
  // Settings and the device-property values.
  TsSettings settings;
  ULONG frames, secondFrames, spare;
  void* event;
  // Channel-change gate: the kGate bits in one word, so that a command and the DPC never
  // undo each other's change.
  std::atomic<uint32_t> gate;
  ULONG currentOutput;
  uint32_t saved[kSavedValues];
  bool haveSaved;
  ULONG uiNumber, boardIndex;
  DEVICE_POWER_STATE power;
  PDEVICE_OBJECT pdo, realPdo;
  KSPIN_MEDIUM inputMedium;
  uint8_t* dmaVirt;
  uint32_t dmaBus;
  uint8_t* packetBuffer;  // where a program's packets are put together (kMaxDelivery bytes)
};

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, const char* registryPath);

// The routines registered with the class (exposed for the tests of the interrupt path).
BOOLEAN AdapterInterrupt(void* deviceExtension);
// Runs the deferred routine now, as the queued DPC would.
void RunDpc(TsCaptureAdapter* adapter);
// Builds program `index`'s words for line addresses `lines` and the program's own bus
// address (its jump first points at its own re-entry point).
void BuildProgram(uint32_t* words, uint32_t programBus, const uint32_t lines[kLines], ULONG lineSize);
// Boards initialised so far (board index of the next one).
ULONG boards_initialised();

}  // namespace tcapbt

// The PCI BDA card's hardware side: the per-device context `HwDevice`, the port registers,
// the chip's byte registers behind the command window and its I2C master, the device start
// with its two buffer strategies, the DMA channels with their descriptor rings, the interrupt
// handler and the deferred work it queues.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "drvcommon/frame_info.h"
#include "ks/avstream.h"
#include "pcibda/analog_parser.h"
#include "ks/hal.h"
#include "ks/kernel.h"

namespace pcibda {

class AnalogParser;
struct AnalogOutputs;

// Pool tag "Roro".
constexpr ULONG kTag = ULONG('R') | ULONG('o') << 8 | ULONG('r') << 16 | ULONG('o') << 24;

// Port registers (offsets in the I/O port range; 32-bit accesses).
constexpr ULONG PORT_CHIP_WINDOW = 0x04, PORT_DMA_TABLE = 0x1C, PORT_DMA_COUNT = 0x20, PORT_DMA_BLOCK = 0x24,
                PORT_DMA_CONTROL = 0x28, PORT_INT_CONTROL = 0x2C, PORT_INT_STATUS = 0x30;
// The chip's registers are numbered in 16 bits of the command word.
constexpr ULONG kMaxChipRegister = 0xFFFF;
// I2C transfers carry at most this many data bytes per command.
constexpr ULONG kI2cChunk = 7;
constexpr uint8_t kTunerAddress = 0xC2;
// Results of the tuner transfers.
constexpr int kI2cOk = 0, kI2cBadRequest = 1, kI2cTimeout = 4;

// Channel sizes and ring layouts.
constexpr ULONG kChannel0Buffer = 9011200, kChannel1Buffer = 0x3000;
constexpr ULONG kCommonTable = 4096, kScatterTable = 32768;
constexpr ULONG kMaxDescriptors = kScatterTable / 8;
constexpr ULONG kTsBlock = 58656, kTsRing = 5 * kTsBlock;
constexpr ULONG kVideoBlock = 450456, kVideoRing = 20 * kVideoBlock;
constexpr ULONG kControlLowBits = 64;
constexpr ULONG kDmaStartDigital = 0xD1000000, kDmaStartAnalog = 0xD0000000;
constexpr ULONG kDmaRunBit = 1u << 28, kDmaStopMask = 0x6FFFFFFF;

enum class ChannelUse { TransportStream, AnalogVideo, Audio };
enum ReceptionKind : ULONG { kReceptionNone = 0, kReceptionDigital = 1, kReceptionAnalog = 2 };
// Video inputs (the crossbar's order) and the KS analog video standards used here.
constexpr ULONG kInputTuner = 0, kInputComposite = 1, kInputSVideo = 2;
constexpr ULONG kAnalogNtscM = 1, kAnalogPalM = 0x200;

// A spin lock with the level it was taken at. Taken only at or below dispatch level (the
// interrupt handler, at device level, does without).
struct RegisterLock {
  KSPIN_LOCK lock;
  KIRQL old = PASSIVE_LEVEL;
  void Acquire();
  void Release();
};

struct HwDevice;

// What happens with a finished block of a channel (the pins' deliveries); none: the block is
// only counted.
using BlockSink = void (*)(HwDevice* dev, int channel, const uint8_t* block, ULONG length, void* context);

// The interrupt object through which reads synchronise with the interrupt handler.
struct InterruptSync {
  PKINTERRUPT interrupt = nullptr;
};

struct Channel {
  void* tableVa = nullptr;
  LARGE_INTEGER tableLa{};
  ULONG tableSize = 0;
  void* dataVa = nullptr;  // common-buffer strategy
  LARGE_INTEGER dataLa{};
  ULONG dataSize = 0;
  uint8_t* ring = nullptr;
  ULONG ringLength = 0;
  ULONG blockLength = 0;
  std::atomic<ULONG> position{0};
  ULONG descriptors = 0;
  ULONG controlLow = 0;
  std::atomic<LONG> interrupts{0};
  uint8_t* sgRing = nullptr;  // scatter/gather strategy: the ring from pool, mapped for the card
  SCATTER_GATHER_LIST* sg = nullptr;
  NTSTATUS sgStatus = STATUS_SUCCESS;
  std::atomic<LONG> blocksDone{0};  // blocks the deferred work took
  bool running = false;          // started and not stopped
};

// Pin kinds: the transport stream, the two video pins, VBI, audio, remote-control data,
// closed captions and the audio-routing pin.
enum PinKind : int { kPinTs = 0, kPinVideo = 1, kPinPreview = 2, kPinVbi = 3, kPinAudio = 4, kPinRemote = 5,
                     kPinCaptions = 6, kPinRouting = 7, kPinKinds = 8 };
// Frame durations of the kinds (100 ns).
constexpr LONGLONG kTsFrameDuration = 242000, kVideoFrameDuration = 333667, kVbiFrameDuration = 166833,
                   kAudioFrameDuration = 100000;
// A video pin's format: its size, compression, stride and frame size.
struct VideoPinFormat {
  ULONG width = 720, height = 480, compression = 0, stride = 1440, frameSize = 691200;
  bool ownStride = false;
};

// One queued stream-pointer clone (pool, "Roro").
struct QueueEntry {
  QueueEntry* next;
  QueueEntry* prev;
  PKSSTREAM_POINTER clone;
};
struct FrameQueue {
  QueueEntry* head = nullptr;
  QueueEntry* tail = nullptr;
  // Entries of frames already taken, kept for the next frames queued: the pool's allocator
  // takes a lock every pool user shares, where the queue's own lock is taken anyway.
  QueueEntry* spare = nullptr;
  FrameQueue() = default;
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;
  ~FrameQueue();
};
// The remote-control data: the receiver's 40-byte records go to the attached remote pin's
// frames. Up to two remote filters may be open; one pin is attached at a time. The spin lock
// guards all of it.
constexpr ULONG kRemoteRecord = 40;
struct RemoteBuffer {
  KSPIN_LOCK lock;
  LONG openFilters = 0;
  std::atomic<PKSPIN> pin{nullptr};
  bool running = false;
  uint8_t data[kRemoteRecord] = {};
  ULONG fill = 0;
  FrameQueue queue;
};

// The extended headers behind a frame's stream header (the video pins' and the VBI pin's).
using drvcommon::FrameInfo;
using drvcommon::VbiFrameInfo;
// A KS VBI information header: the lines, sampling and buffer geometry of the VBI frames.
struct VbiInfoHeader {
  uint32_t StartLine, EndLine, SamplingFrequency, MinLineStartTime, MaxLineStartTime, ActualLineStartTime,
      ActualLineEndTime, VideoStandard, SamplesPerLine, StrideInBytes, BufferSize;
};
// A tuner change as the analog input pin reports it: flags, country, standard, channel.
struct TunerChangeInfo {
  uint32_t dwFlags, dwCountryCode, dwAnalogVideoStandard, dwChannel;
};
static_assert(sizeof(VbiInfoHeader) == sizeof(VbiFrameInfo::VBIInfoHeader) &&
              sizeof(TunerChangeInfo) == sizeof(VbiFrameInfo::TvTunerChangeInfo));
constexpr ULONG kVbiFlagTunerChange = drvcommon::KS_VBI_FLAG_TVTUNER_CHANGE,
                kVbiFlagInfoHeaderChange = drvcommon::KS_VBI_FLAG_VBIINFOHEADER_CHANGE;
constexpr ULONG kTuneBegin = 1, kTuneEnd = 2;
// The VBI pin's header: lines 10 to 21 of NTSC-M, 1,440 samples a line in 1,600-byte strides.
constexpr VbiInfoHeader kDefaultVbiInfo = {10, 21, 27000000, 900, 900, 900, 5902, kAnalogNtscM, 1440, 1600,
                                           kVbiBufferBytes};

// Queues: kinds 0 and 1 share one (they never run at once), then 2, 3, 4 and 6.
constexpr int kQueues = 5;

struct HwDevice {
  // Set at AddDevice (driver entry's settings).
  ULONG mode = 2;
  ULONG TunerType = 0;
  ULONG CardType = 0;
  ULONG instance = 0;
  bool downScaling = false;  // the driver-wide half-width setting
  ULONG tunerScanTimes = 20;  // the driver-wide number of lock polls
  ULONG vcrReg1 = 89;         // the driver-wide gain setting after an analog lock on the tuner input
  ULONG vcrReg2 = 160;        // the driver-wide chip model 1 setting of register 0x64 on the tuner input
  ULONG audioVolume = 2047;   // the driver-wide volume (12 bits), restored on unmute
  // The sound is muted by request (the custom tuner set), by the monitor while the chosen
  // second programme is off the air, and while the analog input pin reports a tune under way;
  // the volume registers hold 0 while any holds.
  std::atomic<bool> userMuted{false}, monitorMuted{false}, tuning{false};
  // The picture values: brightness, contrast, hue, saturation, sharpness (as the chip takes them).
  int8_t picture[5] = {-14, int8_t(128 - 256), 3, 121, 1};
  // From DriverData at start.
  ULONG SupportQAM = 0, VideoQuality = 0;

  PKSDEVICE ks = nullptr;
  bool started = false;
  // Port range.
  uintptr_t portBase = 0;
  ULONG portLength = 0;
  // Chip identity.
  ULONG ChipModel = 0, ChipVariant = 0;
  bool halfWidth = false;
  bool busInterface = false;
  std::atomic<LONG> i2cInUse{0};

  // Register locks: 0 chip reads, 1 the parser's unread count, 2-7 the stream-pointer queues.
  static constexpr int kLocks = 8;
  RegisterLock* locks[kLocks] = {};
  InterruptSync* sync = nullptr;
  PKINTERRUPT interrupt = nullptr;
  DMA_ADAPTER* adapter = nullptr;
  ULONG mapRegisters = 0;
  bool commonBuffer = false;
  Channel ch[2];
  KDPC dpc[3];  // channel 0, channel 1, remote-control data
  KDPC monitorDpc;
  KTIMER monitorTimer;
  KEVENT parserData, parserStop;
  KSPIN_LOCK ownerLock;
  bool objectsMade = false;
  // Read by the parser's thread while the crossbar sets them.
  std::atomic<ULONG> videoInput{0}, audioInput{0};
  std::atomic<ULONG> reception{kReceptionNone};
  std::atomic<ULONG> powerState{1};  // D0 = 1 .. D3 = 4
  std::atomic<LONG> remoteDataPending{0};
  std::atomic<LONG> monitorTicks{0};
  // The monitor's work runs at passive level, one tick at a time.
  PIO_WORKITEM monitorWork = nullptr;
  std::atomic<LONG> monitorBusy{0};
  KEVENT monitorIdle;
  ULONG vsbMisses = 0, holdCounter = 0;
  ULONG parserUnread = 0;
  // The analog parser's state byte the register-access set reports (0 before it runs).
  uint8_t analogStatus = 0;
  // The analog parser: its buffers (five frame buffers, the first current; the VBI buffer; in
  // half-width mode one audio block), its read side of channel 0's ring and its thread.
  AnalogParser* parser = nullptr;
  uint8_t* frameBuffers = nullptr;
  ULONG frameSize = 0;
  uint8_t* vbiBuffer = nullptr;
  uint8_t* audioBuffer = nullptr;
  std::atomic<ULONG> audioBlock{0};  // read by the parser's thread while the audio pin sets its rate
  ULONG parserRead = 0;
  ULONG vbiDrops = 0;
  AnalogOutputs* analogOut = nullptr;
  HANDLE parserHandle = nullptr;
  PKTHREAD parserThread = nullptr;
  std::atomic<bool> parserStopping{false}, parserWaiting{false}, parserEnabled{false};
  // Held while the parser runs its outputs (a frame taken from a pin is delivered under it), so
  // a pin that lets go waits for a delivery to it in flight before kernel streaming frees it.
  std::mutex parserDelivery;
  BlockSink sink = nullptr;
  void* sinkContext = nullptr;
  // Reception (chip programming and tuner control).
  bool radio = false;
  // Read by the monitor while a tune sets it.
  std::atomic<ULONG> demodulation{2};  // 0 QAM-64, 1 QAM-256, 2 8-VSB
  ULONG antenna = 1;       // 1 antenna, 0 cable
  ULONG modulation = 23;   // of the last digital tune: 3 QAM-64, 11 QAM-256, 23 8-VSB
  ULONG digitalFrequency = 193250000;
  ULONG analogFrequency = 61250000;
  ULONG countryCode = 1;
  ULONG analogStandard = kAnalogNtscM;
  ULONG analogChannel = 3, tuningFlags = 1;  // as the TV tuner's frequency request gave them
  // Family A: the firmware set loaded (-1 none, else its mode) and the standard last sent.
  int familyASet = -1;
  ULONG familyAStandard = 0;
  ULONG audioMode = 1;         // 0 or 2 mono, 1 or 4 stereo, 3 second audio programme
  ULONG requestedAudioMode = 2;  // the TV audio filter's last mode word
  ULONG sampleRate = 44100;    // of the analog sound
  ULONG inputChanged = 0;      // 1 composite, 2 S-video was selected last
  std::atomic<LONG> signalPresent{0};
  // Pins: one slot per kind, the acquisition counters, the running flags and the running pins
  // that keep the monitor timer.
  // Read by the process callbacks and the deferred work, written by the state changes.
  std::atomic<PKSPIN> pins[kPinKinds] = {};
  ULONG tsAcquired = 0, analogAcquired = 0;
  // Analog pins: those that need the parser (video, VBI, captions), the running ones among
  // them, each kind's running flag and clock, the audio routing state.
  ULONG parserPins = 0;
  std::atomic<LONG> runningVideo{0};
  std::atomic<bool> kindRunning[kPinKinds] = {};
  std::atomic<bool> kindClock[kPinKinds] = {};
  ULONG audioRouting = 0;
  // Video formats: per video pin, and the device's established one with its source lines.
  VideoPinFormat videoFormats[2];
  ULONG videoPins = 0;
  bool formatSet = false;
  ULONG formatCompression = 0, formatWidth = 720;
  std::atomic<ULONG> sourceLines{480};  // read by the parser's thread while a second pin comes
  // The analog deliveries: picture numbers and clock smoothing of the video pins, the VBI
  // pin's picture number and the drop count at its last frame; the parser's outputs.
  ULONG pictures[2] = {};
  FrameClock clocks[2];
  ULONG vbiPicture = 0, vbiDropsSeen = 0;
  // What the next VBI frame reports besides its own counts: the VBI header (changed when the
  // VBI pin came while analog capture ran) and the last tuner change; under noteLock.
  KSPIN_LOCK noteLock;
  VbiInfoHeader vbiInfo = kDefaultVbiInfo;
  bool vbiInfoChanged = false;
  TunerChangeInfo tunerChange{};
  bool tunerChanged = false;
  AnalogOutputs* pinOutputs = nullptr;
  std::atomic<bool> tsRunning{false};
  std::atomic<LONG> runningPins{0};
  bool tsClock = false;  // the transport-stream pin has a reference clock
  FrameQueue queues[kQueues];
  RemoteBuffer remote;
  // The process that owns the device's streams (0: none), under ownerLock.
  uint32_t owner = 0;
  // The BDA tuner's frequency as set (in units of the multiplier) and the multiplier.
  ULONG frequencyValue = 193250000;
  ULONG frequencyMultiplier = 1;
  // The filters' descriptors of this device (in the device's object bag).
  void* descriptors = nullptr;
  // Saved around power changes.
  ULONG savedReception = kReceptionNone;
  bool savedRunning[2] = {};
  ULONG savedPorts[64] = {};
  uint8_t savedChip[256] = {};
};

// ---- port registers, chip registers, I2C ----
// Offsets outside the port range (or without a range) read all ones and write nothing.
ULONG ReadPortRegister(HwDevice* dev, ULONG offset);
void WritePortRegister(HwDevice* dev, ULONG offset, ULONG value);
bool PortOffsetValid(const HwDevice* dev, ULONG offset);
uint8_t ReadChipRegister(HwDevice* dev, ULONG reg);
void WriteChipRegister(HwDevice* dev, ULONG reg, uint8_t value);
// Mode 1: inside the interrupt's synchronisation (0 without an interrupt object).
uint8_t ReadChipRegisterSynchronized(HwDevice* dev, ULONG mode, ULONG reg);
void ReadChipRegisterRepeated(HwDevice* dev, ULONG reg, uint8_t* buffer, ULONG count);
void ChipReset(HwDevice* dev);
int I2cRead(HwDevice* dev, uint8_t address, uint8_t* buffer, ULONG length);
int I2cWrite(HwDevice* dev, uint8_t address, const uint8_t* data, ULONG length);
int TunerI2cWrite(HwDevice* dev, const uint8_t* data, ULONG length);
int TunerI2cReadPair(HwDevice* dev, uint8_t pair[2]);
bool I2cIsBusy(HwDevice* dev);
// True when the master went idle within the bounded wait.
bool I2cWaitIdle(HwDevice* dev, ULONG rounds = 1001);
// The decoder lock test on video status register 0.
bool VideoStatusLocked(HwDevice* dev);
// Chip model and variant from configuration dword 0 (the bus interface's read).
NTSTATUS IdentifyChip(HwDevice* dev);

// ---- device start, channels, interrupt ----
NTSTATUS StartHardware(HwDevice* dev, PKSDEVICE ks, PCM_RESOURCE_LIST translated);
void StopHardware(HwDevice* dev);
NTSTATUS SetupChannel(HwDevice* dev, int channel, ChannelUse use, ULONG sampleRate = 0);
void ReleaseChannel(HwDevice* dev, int channel);
void StartChannel(HwDevice* dev, int channel);
void StopChannel(HwDevice* dev, int channel);
void PauseChannel(HwDevice* dev, int channel);
void ContinueChannel(HwDevice* dev, int channel);
bool QueueDeferredWork(HwDevice* dev, int kind);
void StartMonitorTimer(HwDevice* dev);
void StopMonitorTimer(HwDevice* dev);
// The interrupt handler (device level): true when the card raised the interrupt.
bool HandleInterrupt(HwDevice* dev);
// The deferred work of a channel (0, 1) or the remote-control data (2).
void DeferredWork(HwDevice* dev, int kind);
// Register save before leaving D0 and restore on return.
void PowerDownSave(HwDevice* dev);
void PowerUpRestore(HwDevice* dev);

// ---- pin data paths ----
// Claims the device's streams for `process` (nonzero), or gives them back (0 from the owner).
NTSTATUS ClaimOwner(HwDevice* dev, uint32_t process);
// The per-kind steps of a pin's life (the transport stream and the remote-control data are
// served so far; other kinds are refused with STATUS_NOT_SUPPORTED).
NTSTATUS AcquirePin(HwDevice* dev, int kind, PKSPIN pin);
NTSTATUS StartPin(HwDevice* dev, int kind, PKSPIN pin);
NTSTATUS StopPin(HwDevice* dev, int kind, PKSPIN pin);
NTSTATUS ReleasePin(HwDevice* dev, int kind, PKSPIN pin);
// The minimum frame of a kind (0: none is queued).
ULONG MinimumFrame(const HwDevice* dev, int kind);
// Queues a clone of the pin's leading edge when its frame holds the kind's minimum.
NTSTATUS QueueFrame(HwDevice* dev, int kind);
void FlushQueue(HwDevice* dev, int kind);
// The oldest queued clone (null when none); its entry is freed here.
PKSSTREAM_POINTER TakeFrame(HwDevice* dev, int kind);
// Stamps `used` bytes and `duration`, completes the frame and asks for more. The time is the
// pin's clock (when it has one) or `time` when given; `options` are added to the flags.
void DeliverFrame(HwDevice* dev, int kind, PKSSTREAM_POINTER clone, ULONG used, LONGLONG duration,
                  const LONGLONG* time = nullptr, ULONG options = 0);
// A video pin's format (kinds 1 and 2) from a VideoInfo or VideoInfo2 connection format: the
// first establishes the device's compression and width; a second pin must match them (else
// STATUS_UNSUCCESSFUL) and halves the source lines.
NTSTATUS SetVideoFormat(HwDevice* dev, int kind, const KSDATAFORMAT* format);
// The video stride of a pin: refused (false) below the line width; ResetVideoStride goes back.
bool SetVideoStride(HwDevice* dev, int kind, ULONG width);
void ResetVideoStride(HwDevice* dev, int kind);
void ResetVideoGeometry(HwDevice* dev);
// The remote-control filter's count (STATUS_UNSUCCESSFUL for a third) and its pin's
// attachment (one pin, while a remote filter is open).
NTSTATUS RemoteFilterOpen(HwDevice* dev);
void RemoteFilterClose(HwDevice* dev);
NTSTATUS RemoteAttach(HwDevice* dev, PKSPIN pin);
void RemoteDetach(HwDevice* dev, PKSPIN pin);
// The remote-control data's deferred work: collects the receiver's bytes and, once a record is
// whole, delivers it into the oldest queued frame.
void RemoteData(HwDevice* dev);
// Device stop with pins present: every pin stopped and released.
void StopAndReleaseAll(HwDevice* dev);
// A tuner change from the analog input pin: kept for the next VBI frame; a tune's begin mutes
// the sound until its end.
void NoteTunerChange(HwDevice* dev, const TunerChangeInfo& change);
// The VBI pin's header (its connection format's), unchanged as a note.
void SetVbiInfo(HwDevice* dev, const VbiInfoHeader& info);

// ---- the analog parser's buffers and thread ----
// The buffers for the current width (`sampleRate` picks the audio block in half-width mode);
// a failed allocation frees the others (STATUS_INSUFFICIENT_RESOURCES).
NTSTATUS AllocateAnalogBuffers(HwDevice* dev, ULONG sampleRate = 48000);
void FreeAnalogBuffers(HwDevice* dev);
// Read side at the ring's start, nothing unread, parser state cleared, frame buffers black.
void InitAnalogBuffers(HwDevice* dev);
// The parser's thread (priority 16) handing on to `out`; stopped and joined by the stop.
NTSTATUS StartParserThread(HwDevice* dev, AnalogOutputs* out);
void StopParserThread(HwDevice* dev);
// The parser's outputs into the analog pins' queues (pool; null when none is left).
AnalogOutputs* MakePinOutputs(HwDevice* dev);
void FreePinOutputs(AnalogOutputs* out);
// One pass over what channel 0 has delivered (the thread's work; for tests at passive level).
void RunAnalogParser(HwDevice* dev);

// ---- chip programming and tuner control (digital reception) ----
// Tuner results: 0, 4 (I2C time-out or a tuner that stays busy), 5 (frequency out of range),
// 7 (family A: no firmware set loaded).
constexpr int kTunerOutOfRange = 5, kTunerNoTable = 7;
// Family A: the firmware set of `mode` (1 digital and analog type 1, 0 analog type 2) loaded
// after a reset; a tune sends the standard block the channel table picks, then the frequency.
int FamilyALoad(HwDevice* dev, ULONG mode);
int FamilyATune(HwDevice* dev, ULONG hz);
bool TunerIsXc5000(const HwDevice* dev);
// The tuner's reset line (chip register 0xE2 bit 2) low for 100 microseconds.
void TunerReset(HwDevice* dev);
// One write entry in transfers of at most seven bytes, its first `prefix` bytes (the tuner
// register the entry writes) leading every piece.
int WriteTunerEntry(HwDevice* dev, const uint8_t* entry, size_t n, size_t prefix);
// A tuner firmware sequence: big-endian length words; 0xFFFF ends, 0 resets the tuner, the
// top bit waits that many milliseconds, any other word is followed by an entry of that many
// bytes to write. An entry past the end is refused (1); an I2C time-out ends it (4).
int RunTunerSequence(HwDevice* dev, const uint8_t* seq, size_t size, size_t prefix);
// The XC5000 standard table's entry for the reception kind, standard and country.
size_t Xc5000StandardIndex(const HwDevice* dev);
int Xc5000WriteRegister(HwDevice* dev, uint16_t reg, uint16_t value);
int Xc5000ReadRegister(HwDevice* dev, uint16_t reg, uint16_t* value);
int LoadTuner(HwDevice* dev, ULONG mode);
int InitTuner(HwDevice* dev);
int SetTunerFrequency(HwDevice* dev, ULONG hz);
void PowerDownTuner(HwDevice* dev);
void StartDigital(HwDevice* dev);
void SleepFrontEnd(HwDevice* dev);
void SetDemodulation(HwDevice* dev, ULONG type);
bool SearchModulation(HwDevice* dev);
// Tunes the digital frequency and waits for lock; true when locked.
bool TuneAndWait(HwDevice* dev);
bool TestLock(HwDevice* dev);
ULONG ReadSignalQuality(HwDevice* dev);
// One 25-millisecond monitor tick (passive level): in analog reception once a second the sound
// output following the broadcast's audio mode; the 8-VSB lock watch with its restart and
// equaliser cycling, the QAM lock watch.
void MonitorTick(HwDevice* dev);
LONG ReadSignalStrength(HwDevice* dev);

// ---- analog reception ----
// The decoder for the selected input (the tuner's settings only after another input was
// selected), then the tuner loaded and tuned to the analog frequency.
void StartAnalog(HwDevice* dev);
void SelectVideoInput(HwDevice* dev);
bool TuneAnalog(HwDevice* dev);
void ApplyAudioMode(HwDevice* dev);
// The volume registers for 12-bit left and right values (0 mutes); the picture register pair
// of picture value `index` (0 brightness .. 4 sharpness).
void SetVolume(HwDevice* dev, ULONG left, ULONG right);
// The requested mute on or off; ApplyVolume writes `audioVolume` to both channels, or 0 while
// the sound is muted for either reason.
void MuteAudio(HwDevice* dev, bool on);
void ApplyVolume(HwDevice* dev);
// The audio routing register 0xA5 on the tuner input: 9 while the routing state is 1 and a
// video pin runs, else 1.
void ApplyAudioRouting(HwDevice* dev);
// Radio: the tune 4.5 MHz below the set frequency with the signal test that sets the
// signal-present flag (true: a station there).
bool RadioSignalTest(HwDevice* dev);
void WritePictureValue(HwDevice* dev, ULONG index);

}  // namespace pcibda

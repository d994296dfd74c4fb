// The CX2388x capture driver's digital road: device start-up (register window, shared
// interrupt, DMA adapter and common buffer, I2C master, GPIO, the BDA front end through the
// chip library), the transport-stream capture filter with its three-block RISC ring, the
// analog capture filter (video, PCM and VBI pins on the video, audio and VBI channels), the BDA
// tuner filter with its tuning object and the infrared poller.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "chiplib/dvbs.h"
#include "chiplib/tuner.h"
#include "cx88/capture_formats.h"
#include "cx88/chip_init.h"
#include "cx88/decoder.h"
#include "cx88/geometry.h"
#include "cx88/gpio.h"
#include "cx88/i2c.h"
#include "cx88/procamp.h"
#include "cx88/risc.h"
#include "cx88/scaler.h"
#include "drvcommon/bda_tuner.h"
#include "drvcommon/country.h"
#include "drvcommon/crossbar.h"
#include "drvcommon/custom_set.h"
#include "drvcommon/device.h"
#include "drvcommon/ks_ranges.h"
#include "drvcommon/packetizer.h"
#include "drvcommon/tv_audio.h"
#include "ks/bda.h"
#include "ks/hal.h"
#include "osk88avs/osk88avs.h"
#include "osk88avs/vcap_audio.h"
#include "registry/registry.h"
#include "win/clock.h"

namespace osk88avs {

ULONG ts_stride(ULONG packet_size) {
  const ULONG p = ULONG(drvcommon::Packetizer::checked_packet_size(packet_size));
  return p * (768 / p);
}

namespace {

constexpr ULONG kTag = ks::pool_tag("Vlmo");
constexpr ULONG kCommonSize = 16384;
constexpr ULONG kTsRingOffset = 11092;
constexpr ULONG kTsBlockBytes = 1344;
constexpr ULONG kTsBlocks = 3;
// The TS output's framing: its frame count, the tag of its private copy, and the memory flags
// the copy carries.
constexpr ULONG kTsFrames = 8, kTsFramingTag = ks::pool_tag("Vezo"), kTsMemoryFlags = 8;
constexpr ULONG kMaxInstances = 8;

inline constexpr GUID KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT = guid("F4AEB342-0329-4FDD-A8FD-4AFF4926C978");
using drvcommon::KSDATAFORMAT_SPECIFIER_BDA_TRANSPORT;
using drvcommon::KSDATAFORMAT_TYPE_MPEG2_TRANSPORT;
using drvcommon::PINNAME_BDA_TRANSPORT;

namespace reg {
constexpr uint32_t kDevCntrl2 = 0x200034, kPciIntMask = 0x200040;
constexpr uint32_t kTsIntMask = 0x200070, kTsIntStat = 0x200074, kTsIntMStat = 0x200078;
constexpr uint32_t kTsCmds = 0x180200, kTsGpCnt = 0x33C020, kTsGpCntrl = 0x33C030, kTsDmaCntrl = 0x33C040;
constexpr uint32_t kTsLength = 0x33C048, kTsSopCntrl = 0x33C04C, kTsGenCntrl = 0x33C050;
constexpr uint32_t kTsIntBits = 0x001F1101;
}  // namespace reg

// ---- instance table (driver-wide) ----

std::mutex g_instances_m;
ULONG g_instance_keys[kMaxInstances];
bool g_instance_used[kMaxInstances];

// The slot of `key`, or the first free one; -1 when all eight are taken (the board is refused
// rather than sharing another board's filter names and mediums).
int take_instance(ULONG key) {
  std::lock_guard g(g_instances_m);
  for (ULONG i = 0; i < kMaxInstances; ++i)
    if (g_instance_used[i] && g_instance_keys[i] == key) return int(i);
  for (ULONG i = 0; i < kMaxInstances; ++i) {
    if (!g_instance_used[i]) {
      g_instance_used[i] = true;
      g_instance_keys[i] = key;
      return int(i);
    }
  }
  return -1;
}

void free_instance(int i) {
  std::lock_guard g(g_instances_m);
  if (i >= 0 && ULONG(i) < kMaxInstances) g_instance_used[i] = false;
}

// ---- device ----

struct Device;

// One ring block: the program area and the buffer (stream pointer clone) it writes.
struct TsBlock {
  PKSSTREAM_POINTER clone = nullptr;
};

using drvcommon::SystemThread;

constexpr ULONG kHeadBytes = 92, kVideoText = 4616;
// The VBI data slot: a 625-line field (19 lines of 2000 bytes) crosses up to ten page
// boundaries, more than 232 bytes of program hold, so the slot is larger.
constexpr ULONG kVbiText = 700;
constexpr ULONG kVideoEngineOffset = 0, kVbiEngineOffset = 2 * (kHeadBytes + kVideoText);
static_assert(kVbiEngineOffset + 2 * (kHeadBytes + kVbiText) <= kTsRingOffset);
constexpr uint32_t kVidIntMask = 0x200050, kVidIntStat = 0x200054, kVidIntMStat = 0x200058, kVidDmaCntrl = 0x31C040;
constexpr uint32_t kAudIntMask = 0x200060, kAudIntStat = 0x200064, kAudIntMStat = 0x200068, kAudIntBits = 0x000F1101;
// The PCM ring: a head word, then 8 blocks of 128 bytes, each writing 1920 bytes (10 ms).
constexpr ULONG kAudioRingOffset = 15232, kAudioBlocks = 8, kAudioBlockBytes = 128, kAudioFrame = 1920;
static_assert(kAudioRingOffset >= kTsRingOffset + 4 + kTsBlocks * kTsBlockBytes);
static_assert(kAudioRingOffset + 4 + kAudioBlocks * kAudioBlockBytes <= kCommonSize);

// A queued buffer: its line program and the stream pointer clone it fills.
struct Queued {
  cx88::LineProgram program;
  PKSSTREAM_POINTER clone = nullptr;
  bool afterGap = false;  // frames were lost for want of a buffer just before this one
  Queued* nextSpare = nullptr;  // in its pin's spares once its buffer completed
};

// The pin side of an engine: the program of the next buffer (or the pin's buffer-less one),
// a filled buffer (field 0 or 1, or 2 for both fields of a frame), a buffer given back, and
// buffers whose fields were written over before the deferred routine could swap them.
class EngineOwner {
 public:
  virtual ~EngineOwner() = default;
  virtual const cx88::LineProgram* next() = 0;
  virtual void complete(const cx88::LineProgram* p, int field) = 0;
  virtual void give_back(const cx88::LineProgram* p) = 0;
  virtual void lost(uint32_t buffers) = 0;
};

struct RiscEngine {
  Device* d = nullptr;
  uint32_t offset = 0, text = 0;                 // slots in the common buffer
  uint32_t cmds = 0, counter = 0, counterCtl = 0;  // registers
  uint32_t lowBit = 0, highBit = 0, intBit = 0;
  KSPIN_LOCK lock;
  KDPC dpc;
  EngineOwner* owner = nullptr;  // under `lock`
  uint32_t mode = 0;
  bool separate = true;
  int fieldsPerFrame = 1;
  int current = 1;
  uint32_t last = 0;
  bool running = false;
  bool used[4] = {};
  const cx88::LineProgram* slot[4] = {};

  // Where its slots are, its registers (initial address, counter, counter control), its
  // enable bits in the DMA control and its interrupt bit.
  void setup(Device* dev, uint32_t at, uint32_t textBytes, uint32_t cmdsReg, uint32_t counterReg, uint32_t ctlReg,
             uint32_t low, uint32_t high, uint32_t irq);
  uint32_t slot_offset(int k) const {
    switch (k) {
      case 0: return offset;
      case 1: return offset + kHeadBytes;
      case 2: return offset + kHeadBytes + text;
      default: return offset + 2 * kHeadBytes + text;
    }
  }
};

// What the analog capture side gives the tuner: the video decoder's standard and colour, the
// TV audio's notices of channel changes, tuner mode and country, the input in use. Until the
// analog capture filters come these keep their state and touch no register.
struct AnalogSide {
  ULONG videoStandard = 1;  // NTSC-M
  bool colour = true;
  bool changingChannel = false;
  ULONG tunerMode = 0;
  LONG audioCountry = -1;
};

struct Device {
  PKSDEVICE ks = nullptr;
  cx88::MmioSpace* regs = nullptr;
  drvcommon::DeviceMemory memory;  // DMA adapter, common buffer, register window
  PKINTERRUPT interrupt = nullptr;
  KDPC dpc;
  KSPIN_LOCK lock;  // TS ring and pin
  cx88::I2cImp* i2c = nullptr;
  cx88::GpioAccessor* gpio = nullptr;
  cx88::Decoder* decoder = nullptr;      // the analog video decoder (under tuneLock)
  cx88::VideoScaler* scaler = nullptr;   // the capture paths
  drvcommon::xbar::Crossbar* crossbar = nullptr;  // inputs onto the decoders (under tuneLock)
  ULONG audioInput = 6;                  // the crossbar's audio input type (6: none)
  chiplib::COskaTuner* tuner = nullptr;  // the BDA front end
  chiplib::COskaTuner* tvTuner = nullptr;  // the TV tuner object's front end (TunerType)
  chiplib::COskaTuner* tvTuner2 = nullptr;  // a second one for the modes the first lacks (Tuner2Type)
  ULONG tvType = 0;
  // TV tuner object state (under tuneLock).
  ULONG tvMode = 0x10, tvStandard = 0, tvInput = 0, tvFrequency = 0, tvFlags = 0, tvBandwidth = 0;
  LONG tvCountry = -1;
  bool tvUsePll = true;     // DriverData TunerUsePllTuningStrategy
  int64_t lastTuneTime = 0;  // platform clock of the last frequency request or modulation change
  AnalogSide analog;         // under tuneLock
  osk88avs::VCAP_Audio* audio = nullptr;  // the board's TV sound (its own locks)
  bool audioTrackingBeforeD3 = false;     // the sound tracked when a low-power state came
  uint32_t capFlags = 0;
  uint32_t owner = 0;
  int64_t modulationTime = 0;  // platform clock of the last modulation change (0: none)
  ks::Mutex tuneLock;                     // every front-end sequence of this board
  int instance = -1;
  ULONG locationKey = 0;  // (PCI bus << 16) | device number
  ULONG bdaType = 0;
  drvcommon::Network network = drvcommon::Network::None;
  drvcommon::TunerResource resource;  // the BDA tuner, one filter instance at a time
  drvcommon::CountryRule countryRule;  // under tuneLock
  int countryReads = 4;                // the setting is read again at most this often
  // The last terrestrial tune that locked (under tuneLock), tuned again after a low-power state.
  struct {
    uint32_t khz = 0, bandwidth = 0;
    LONG modulation = -1;
  } lastTune;
  bool started = false;
  // TS capture (under `lock`).
  PKSPIN tsPin = nullptr;
  bool tsRunning = false;
  bool discontinuity = false;
  bool starved = false;  // a block waits for a buffer (TS interrupt held masked)
  ULONG packetSize = 188, stride = 752, genCntrl = 12;
  LONG sopCntrl = -1;
  bool isTsStream = false;  // dwIsTSStream: completed buffers pass through the packetizer
  drvcommon::Packetizer* packetizer = nullptr;
  TsBlock blocks[kTsBlocks];
  std::vector<cx88::SgElement> tsList;  // build_block's scatter/gather list, kept for its storage
  cx88::Program tsProgram;              // build_block's program text, kept for its storage
  cx88::RingBlockTexts tsTexts;         // the blocks' data texts of the buffers' layouts
  // Analog capture: the video and VBI channels' engines and the PCM ring (under audioLock).
  RiscEngine videoEngine, vbiEngine;
  KSPIN_LOCK audioLock;
  KDPC audioDpc;
  PKSPIN audioPin = nullptr;
  bool audioDiscontinuity = true;
  ULONG audioPosition = 7;
  PKSSTREAM_POINTER audioBlocks[8] = {};
  std::vector<cx88::SgElement> audioList;  // build_audio_block's scatter/gather list, kept for its storage
  cx88::Program audioProgram;              // build_audio_block's program text, kept for its storage
  KSPIN_LOCK dmaControlLock;  // the DMA control register both engines share
  ULONG position = 2;
  std::deque<PKSSTREAM_POINTER> completed;  // blocks done, in order
  // Infrared polling.
  drvcommon::PollerThread irPoller;
  SystemThread powerThread;  // brings the front ends back after a low-power state
  std::atomic<bool> irPaused{false};  // set around every front-end bus sequence
  bool irEnabled = false;
};

Device* device_of(PKSDEVICE ks) { return drvcommon::device_context<Device>(ks); }
Device* device_of_irp(PIRP irp) { return drvcommon::device_context_of_irp<Device>(irp); }

uint32_t rd(Device* d, uint32_t off) { return d->regs->read32(off); }
void wr(Device* d, uint32_t off, uint32_t v) { d->regs->write32(off, v); }

// ---- TS RISC ring (lock held) ----

uint32_t block_bus(Device* d, ULONG k) { return uint32_t(d->memory.commonBus.QuadPart) + kTsRingOffset + 4 + kTsBlockBytes * k; }

// Builds block k with the pin's next buffer, if any: 80 lines of the stride from the
// buffer's scatter/gather entries, or skips.
void build_block(Device* d, ULONG k, bool take_buffer) {
  TsBlock& b = d->blocks[k];
  b.clone = nullptr;
  std::vector<cx88::SgElement>& list = d->tsList;
  list.clear();
  PKSSTREAM_POINTER clone = nullptr;
  if (d->tsPin && take_buffer) {
    PKSSTREAM_POINTER lead = KsPinGetLeadingEdgeStreamPointer(d->tsPin, KSSTREAM_POINTER_STATE_LOCKED);
    if (lead) {
      if (lead->StreamHeader->FrameExtent >= kLinesPerBlock * d->stride &&
          NT_SUCCESS(KsStreamPointerClone(lead, nullptr, 0, &clone))) {
        for (ULONG i = 0; i < clone->OffsetOut.Count; ++i) {
          const KSMAPPING& m = clone->OffsetOut.Mappings[i];
          list.push_back({uint32_t(m.PhysicalAddress.QuadPart), m.ByteCount});
        }
        KsStreamPointerAdvance(lead);
      }
      KsStreamPointerUnlock(lead, FALSE);
    }
  }
  cx88::Program& p = d->tsProgram;
  if (clone)
    d->tsTexts.build(p, list, kLinesPerBlock, d->stride, block_bus(d, (k + 1) % kTsBlocks), k == 0);
  else
    cx88::RingBlock(p, nullptr, kLinesPerBlock, d->stride, block_bus(d, (k + 1) % kTsBlocks), k == 0);
  if (p.bytes() > kTsBlockBytes) {
    // A buffer scattered into more pieces than a block's program holds: skip it.
    if (clone) {
      clone->StreamHeader->DataUsed = 0;
      KsStreamPointerDelete(clone);
      clone = nullptr;
    }
    cx88::RingBlock(p, nullptr, kLinesPerBlock, d->stride, block_bus(d, (k + 1) % kTsBlocks), k == 0);
  }
  std::memcpy(d->memory.common + kTsRingOffset + 4 + kTsBlockBytes * k, p.words.data(), p.bytes());
  b.clone = clone;
}

void complete_block(Device* d, PKSSTREAM_POINTER c) {
  KSSTREAM_HEADER* h = c->StreamHeader;
  ULONG used = kLinesPerBlock * d->stride;
  if (d->isTsStream && d->packetizer) used = ULONG(d->packetizer->process(static_cast<uint8_t*>(h->Data), used));
  h->DataUsed = used;
  h->Duration = 0;
  h->PresentationTime = {0, 1, 1};
  if (d->discontinuity) {
    h->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY;
    d->discontinuity = false;
  }
  KsStreamPointerDelete(c);
}

void cancel_blocks(Device* d) {
  for (auto& b : d->blocks) {
    if (b.clone) {
      b.clone->StreamHeader->DataUsed = 0;
      KsStreamPointerDelete(b.clone);
      b.clone = nullptr;
    }
  }
}

void refill_starved_locked(Device* d);

void ts_stop_locked(Device* d) {
  wr(d, reg::kTsDmaCntrl, 0);
  wr(d, reg::kTsIntMask, 0);
  d->tsRunning = false;
  cancel_blocks(d);
}

void ts_start_locked(Device* d) {
  ts_stop_locked(d);
  d->discontinuity = true;
  d->starved = false;
  d->position = 2;
  uint32_t head = 0x80038000;
  std::memcpy(d->memory.common + kTsRingOffset, &head, 4);
  for (ULONG k = 0; k < kTsBlocks; ++k) build_block(d, k, k == 0 || d->blocks[k - 1].clone);
  d->discontinuity = true;  // the first buffer after a start
  wr(d, reg::kTsGenCntrl, d->genCntrl | 0x40);
  // TS channel SRAM: cluster table of three 776-byte buffers.
  cx88::SetUpSramChannel(*d->regs, cx88::kTsSram);
  wr(d, reg::kDevCntrl2, 0x20);
  wr(d, reg::kPciIntMask, rd(d, reg::kPciIntMask) | 4);
  wr(d, reg::kTsLength, d->stride);
  wr(d, reg::kTsCmds, uint32_t(d->memory.commonBus.QuadPart) + kTsRingOffset);
  wr(d, reg::kTsIntMask, 0);
  wr(d, reg::kTsIntStat, reg::kTsIntBits);
  wr(d, reg::kTsIntMask, reg::kTsIntBits);
  wr(d, reg::kTsGpCntrl, 3);
  if (d->sopCntrl != -1) wr(d, reg::kTsSopCntrl, uint32_t(d->sopCntrl));
  wr(d, reg::kTsDmaCntrl, 0x11);
  wr(d, reg::kTsGenCntrl, d->genCntrl);
  d->tsRunning = true;
  for (const auto& b : d->blocks) d->starved = d->starved || !b.clone;
  if (d->starved) {
    wr(d, reg::kTsIntMask, 0);
    refill_starved_locked(d);
  }
}

void ts_dpc(PKDPC, void* context, void*, void*) {
  auto* d = static_cast<Device*>(context);
  KeAcquireSpinLockAtDpcLevel(&d->lock);
  if (d->tsRunning) {
    const ULONG count = rd(d, reg::kTsGpCnt) % kTsBlocks;
    while (d->position != count) {
      d->position = (d->position + 1) % kTsBlocks;
      // The block just finished: hand its buffer on, then give the block the next one.
      TsBlock& b = d->blocks[d->position];
      PKSSTREAM_POINTER done = b.clone;
      b.clone = nullptr;
      if (done) {
        complete_block(d, done);
      } else {
        d->discontinuity = true;  // the block skipped its data
      }
      // The block runs after the one following the engine's: it may take a buffer only when
      // that one has one (buffers complete in queue order).
      build_block(d, d->position, d->blocks[(d->position + 2) % kTsBlocks].clone != nullptr);
      if (!b.clone) d->starved = true;
    }
    if (d->starved) {
      refill_starved_locked(d);
    } else {
      wr(d, reg::kTsIntMask, reg::kTsIntBits);
    }
  }
  KeReleaseSpinLockFromDpcLevel(&d->lock);
}

void engine_dpc(PKDPC, void* context, void*, void*);
void audio_dpc(PKDPC, void* context, void*, void*);

void RiscEngine::setup(Device* dev, uint32_t at, uint32_t textBytes, uint32_t cmdsReg, uint32_t counterReg,
                       uint32_t ctlReg, uint32_t low, uint32_t high, uint32_t irq) {
  d = dev;
  offset = at;
  text = textBytes;
  cmds = cmdsReg;
  counter = counterReg;
  counterCtl = ctlReg;
  lowBit = low;
  highBit = high;
  intBit = irq;
  KeInitializeSpinLock(&lock);
  KeInitializeDpc(&dpc, engine_dpc, this);
}

BOOLEAN isr(PKINTERRUPT, void* context) {
  auto* d = static_cast<Device*>(context);
  // The transport stream first: a running capture interrupts at every block, the other
  // sources far less often, and a source left pending keeps the line up for another call.
  // Each source's status is read as the chip masks it (one read, not the status and the mask).
  const uint32_t status = rd(d, reg::kTsIntMStat);
  if (status & 1) {
    wr(d, reg::kTsIntMask, 0);
    wr(d, reg::kTsIntStat, reg::kTsIntBits);
    KeInsertQueueDpc(&d->dpc, nullptr, nullptr);
    return TRUE;
  }
  if (status & 0x1F1100) {
    wr(d, reg::kTsIntStat, reg::kTsIntBits);
    return TRUE;
  }
  // The PCM ring: block done (RISC interrupt 1) goes to the DPC with the interrupt masked;
  // FIFO and error bits are only acknowledged.
  if (const uint32_t audio = rd(d, kAudIntMStat)) {
    if (audio & 1) {
      wr(d, kAudIntMask, 0);
      wr(d, kAudIntStat, rd(d, kAudIntStat));
      KeInsertQueueDpc(&d->audioDpc, nullptr, nullptr);
      return TRUE;
    }
    if (audio & 0xF1100) {
      wr(d, kAudIntStat, rd(d, kAudIntStat));
      return TRUE;
    }
  }
  // The video and VBI engines: mask and acknowledge the engine's bit, the rest in its DPC.
  if (const uint32_t video = rd(d, kVidIntMStat) & (d->videoEngine.intBit | d->vbiEngine.intBit)) {
    wr(d, kVidIntMask, rd(d, kVidIntMask) & ~video);
    wr(d, kVidIntStat, video);
    for (RiscEngine* e : {&d->videoEngine, &d->vbiEngine})
      if (video & e->intBit) KeInsertQueueDpc(&e->dpc, nullptr, nullptr);
    return TRUE;
  }
  return FALSE;  // another device on the shared line
}

// Pauses the TS DMA around a tune (the ring restarts with a discontinuity afterwards).
void pause_ts(Device* d) {
  KIRQL old;
  KeAcquireSpinLock(&d->lock, &old);
  if (d->tsRunning) {
    wr(d, reg::kTsDmaCntrl, 0);
    wr(d, reg::kTsIntMask, 0);
  }
  KeReleaseSpinLock(&d->lock, old);
  KeRemoveQueueDpc(&d->dpc);
  KeFlushQueuedDpcs();
}

void resume_ts(Device* d) {
  KIRQL old;
  KeAcquireSpinLock(&d->lock, &old);
  if (d->tsRunning) ts_start_locked(d);
  KeReleaseSpinLock(&d->lock, old);
}

// ---- TS capture filter ----

void read_ts_settings(Device* d) {
  HANDLE key = nullptr, data = nullptr;
  if (!NT_SUCCESS(IoOpenDeviceRegistryKey(d->ks->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key))) return;
  if (NT_SUCCESS(ZwOpenKey(&data, KEY_READ, key, "DriverData"))) {
    ULONG v = 0;
    if (NT_SUCCESS(ks_read_dword(data, "dwTP_PACKET_SIZE", &v))) d->packetSize = ULONG(drvcommon::Packetizer::checked_packet_size(v));
    if (NT_SUCCESS(ks_read_dword(data, "dwTS_GEN_CNTRL", &v))) d->genCntrl = v;
    if (NT_SUCCESS(ks_read_dword(data, "dwTS_HW_SOP_CNTRL", &v))) d->sopCntrl = LONG(v);
    if (NT_SUCCESS(ks_read_dword(data, "dwIsTSStream", &v))) d->isTsStream = v != 0;
    ZwClose(data);
  }
  ZwClose(key);
  d->stride = ts_stride(d->packetSize);
}

NTSTATUS ts_pin_create(PKSPIN pin, PIRP) {
  Device* d = device_of(KsGetDevice(pin));
  if (!d) return STATUS_DEVICE_NOT_CONNECTED;
  auto* pk = ks::pool_new<drvcommon::Packetizer>(kTag, d->packetSize);
  if (!pk) return STATUS_INSUFFICIENT_RESOURCES;
  KIRQL old;
  KeAcquireSpinLock(&d->lock, &old);
  const bool taken = d->tsPin != nullptr;
  if (!taken) {
    d->tsPin = pin;
    d->packetizer = pk;
  }
  KeReleaseSpinLock(&d->lock, old);
  if (taken) {
    ks::pool_delete(pk, kTag);
    return STATUS_DEVICE_BUSY;
  }
  // Buffers of 80 lines of the port's stride, in the memory the engine's pages come from.
  return drvcommon::ksrange::private_framing(pin, kTsFrames, 80 * d->stride, kTsFramingTag, kTsMemoryFlags);
}

NTSTATUS ts_pin_close(PKSPIN pin, PIRP) {
  Device* d = device_of(KsGetDevice(pin));
  if (!d) return STATUS_SUCCESS;
  drvcommon::Packetizer* pk = nullptr;
  KIRQL old;
  KeAcquireSpinLock(&d->lock, &old);
  if (d->tsPin == pin) {
    ts_stop_locked(d);
    d->tsPin = nullptr;
    pk = d->packetizer;
    d->packetizer = nullptr;
  }
  KeReleaseSpinLock(&d->lock, old);
  KeRemoveQueueDpc(&d->dpc);
  KeFlushQueuedDpcs();
  ks::pool_delete(pk, kTag);
  return STATUS_SUCCESS;
}

// Blocks the deferred routine left without a buffer take one as soon as user mode queues
// it; until then the TS interrupt stays masked, which holds a board that waits for it.
void refill_starved_locked(Device* d) {
  if (!d->tsRunning || !d->starved) return;
  // In the order the engine reaches them (it is in block position + 1), so that buffers
  // fill in the order user mode queued them; never the block the engine is in.
  for (ULONG i : {2u, 0u}) {
    const ULONG k = (d->position + i) % kTsBlocks;
    if (!d->blocks[k].clone) build_block(d, k, true);
    if (!d->blocks[k].clone) return;
  }
  d->starved = false;
  wr(d, reg::kTsIntMask, reg::kTsIntBits);
}

NTSTATUS ts_pin_process(PKSPIN pin) {
  Device* d = device_of(KsGetDevice(pin));
  KIRQL old;
  KeAcquireSpinLock(&d->lock, &old);
  refill_starved_locked(d);
  KeReleaseSpinLock(&d->lock, old);
  return STATUS_SUCCESS;
}

NTSTATUS ts_pin_state(PKSPIN pin, KSSTATE to, KSSTATE from) {
  Device* d = device_of(KsGetDevice(pin));
  if (!d) return STATUS_DEVICE_NOT_CONNECTED;
  KIRQL old;
  if (to == KSSTATE_RUN) {
    KeAcquireSpinLock(&d->lock, &old);
    ts_start_locked(d);
    KeReleaseSpinLock(&d->lock, old);
  } else if (from == KSSTATE_RUN) {
    KeAcquireSpinLock(&d->lock, &old);
    ts_stop_locked(d);
    KeReleaseSpinLock(&d->lock, old);
    KeRemoveQueueDpc(&d->dpc);
    KeFlushQueuedDpcs();
  }
  return STATUS_SUCCESS;
}

const KSPIN_DISPATCH kTsOutDispatch = {ts_pin_create, ts_pin_close, ts_pin_process, nullptr, nullptr, ts_pin_state,
                                       nullptr, nullptr, nullptr, nullptr};
const KSDATARANGE kTsOutRange = {sizeof(KSDATARANGE), 0, kLinesPerBlock * 752, 0, KSDATAFORMAT_TYPE_STREAM,
                                 KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT, KSDATAFORMAT_SPECIFIER_NONE};
const KSDATARANGE* const kTsOutRanges[] = {&kTsOutRange};
// The TS output asks for eight buffers, sized at pin creation to what the port fills.
const KSALLOCATOR_FRAMING_EX kTsOutFraming = drvcommon::ksrange::framing_anywhere(
    kTsFrames, 4096, 4096, drvcommon::ksrange::kFramingInPlaceModifier);

// Per instance index: the transport medium carries the index.
struct InstanceDescriptors {
  KSPIN_MEDIUM medium[1];
  KSPIN_DESCRIPTOR_EX tsPins[2];
  KSFILTER_DESCRIPTOR tsFilter;
  KSPIN_DESCRIPTOR_EX tunerPins[2];
  // Per network type (DVB-T, DVB-S, ATSC): the demodulator node differs.
  KSFILTER_DESCRIPTOR tunerInitial, tunerFull[3];
  BDA_FILTER_TEMPLATE tunerTemplate[3];
};
InstanceDescriptors g_desc[kMaxInstances];

const KSTOPOLOGY_CONNECTION kTsConnections[] = {{KSFILTER_NODE, 0, KSFILTER_NODE, 1}};
const GUID kTsCategories[] = {KSCATEGORY_BDA_RECEIVER_COMPONENT_ID};

// ---- BDA tuner filter and tuning object ----

NTSTATUS tuner_filter_create(PKSFILTER filter, PIRP);

// Strength from the SNR word, clamped to 0-100 and monotonic in the quality.
LONG strength_of(uint32_t q) {
  const uint32_t pct = q & 0xFFFF;
  return LONG(pct > 100 ? 100 : pct);
}

bool tuner_signal(PIRP irp, uint32_t* word) {
  Device* d = device_of_irp(irp);
  std::lock_guard g(d->tuneLock);
  d->irPaused = true;
  const bool locked = d->tuner->getSignalStatus(word) != 0;
  d->irPaused = false;
  return locked;
}

// The machine's "Country" setting (a name), or the default when it cannot be read.
std::string read_country() {
  HANDLE key = nullptr;
  std::string name(drvcommon::kDefaultCountry);
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, nullptr, kSettingsKey))) return name;
  alignas(8) uint8_t buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 64] = {};
  auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
  ULONG got = 0;
  if (NT_SUCCESS(ZwQueryValueKey(key, "Country", KeyValuePartialInformation, buffer, sizeof buffer, &got)) &&
      info->Type == REG_SZ) {
    const ULONG n = std::min<ULONG>(info->DataLength, sizeof buffer - offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data));
    name.assign(reinterpret_cast<const char*>(info->Data), strnlen(reinterpret_cast<const char*>(info->Data), n));
  }
  ZwClose(key);
  return name;
}

// The country rule of a terrestrial board (tuneLock held); the setting is read again while
// reads are left, so that a changed setting is seen by the first tunes after start.
void look_up_country(Device* d) {
  if (d->network != drvcommon::Network::Dvbt || d->countryReads <= 0) return;
  --d->countryReads;
  d->countryRule = drvcommon::country_rule(read_country());
}

// Tunes under the board's tuner lock with the TS DMA paused and IR polling held off: the
// modulation, the country's centre and bandwidth (the request's bandwidth when it names a
// channel bandwidth), and the offset retry of a channel that does not lock. Returns the
// frequency locked on (Hz), 0 when the tune failed.
uint32_t tune(Device* d, uint32_t khz, uint32_t bw, LONG modulation) {
  std::lock_guard g(d->tuneLock);
  d->irPaused = true;
  pause_ts(d);
  look_up_country(d);
  const drvcommon::TunePlan plan = drvcommon::plan_tune(d->countryRule, d->network, khz, bw);
  if (modulation != -1) d->tuner->setModulation(drvcommon::library_modulation(modulation));
  d->tuner->setMode(1);  // digital
  if (plan.bandwidth_mhz) d->tuner->setBandwidth(plan.bandwidth_mhz);
  uint32_t got = d->tuner->setFrequency(plan.khz * 1000, 0, 0) ? plan.khz * 1000 : 0;
  uint32_t q = 0;
  if (got && !d->tuner->getSignalStatus(&q) && plan.retry_khz)
    got = d->tuner->setFrequency(plan.retry_khz * 1000, 0, 0) ? plan.retry_khz * 1000 : 0;
  if (got) {
    d->lastTune.khz = khz;
    d->lastTune.bandwidth = bw;
    d->lastTune.modulation = modulation;
  }
  resume_ts(d);
  d->irPaused = false;
  return got;
}

// A satellite tune: the LNB's oscillators, its supply for the polarisation (18 V horizontal,
// 13 V vertical), the DiSEqC 1.0 committed switch for the range (input 1-4) with the band and
// polarisation bits, then the transponder in kHz (the library picks the band and the tone).
// Returns the frequency locked on (kHz), 0 when the tune failed.
uint32_t tune_satellite(Device* d, uint32_t khz, const drvcommon::BdaTuning& n) {
  std::lock_guard g(d->tuneLock);
  d->irPaused = true;
  pause_ts(d);
  const uint32_t lnb[3] = {n.lnbLow, n.lnbHigh, n.lnbSwitch};
  const uint32_t volts = n.polarity == 1 ? 1 : 0;
  const bool high = n.lnbSwitch && khz > n.lnbSwitch;
  bool ok = d->tuner->setDvbsInfo(chiplib::kSatLnb, lnb, sizeof lnb) && d->tuner->setDvbsInfo(chiplib::kSatVoltage, &volts, 4);
  if (ok && n.range) {
    chiplib::DiseqcRecord r{};
    r.length = 4;
    const uint8_t cmd[4] = {0xE0, 0x10, 0x38,
                            uint8_t(0xF0 | ((n.range - 1) << 2) | (volts ? 2 : 0) | (high ? 1 : 0))};
    std::memcpy(r.bytes, cmd, 4);
    ok = d->tuner->setDvbsInfo(chiplib::kSatDiseqc, &r, sizeof r) != 0;
  }
  uint32_t got = ok && d->tuner->setFrequency(khz, 0, 0) ? khz : 0;
  uint32_t q = 0;
  if (got && !d->tuner->getSignalStatus(&q)) got = 0;
  resume_ts(d);
  d->irPaused = false;
  return got;
}

NTSTATUS tuner_commit(PIRP irp, drvcommon::BdaTunerFilter* t) {
  Device* d = device_of_irp(irp);
  const drvcommon::BdaTuning& n = t->pending;
  chiplib::SatRecord sat{};
  if (d->tuner->getDvbsInfo(chiplib::kSatRecord, &sat, sizeof sat)) {  // a satellite front end
    const uint64_t khz = uint64_t(n.frequency) * (n.multiplier ? n.multiplier : 1000) / 1000;
    if (khz == 0 || khz > 0xFFFFFFFFull || n.range > 4 || n.polarity > 2 || !n.lnbLow) return STATUS_INVALID_PARAMETER;
    const uint32_t got = tune_satellite(d, uint32_t(khz), n);
    if (got) t->committedFrequency = got;
    return STATUS_SUCCESS;
  }
  const uint64_t khz = uint64_t(n.frequency) * (n.multiplier ? n.multiplier : 1000) / 1000;
  // A COFDM front end takes the DVB-T modulations only; others take what the network sets.
  const bool cofdm = (d->tuner->capabilityFlags() & 0x80) != 0;
  if ((cofdm && !drvcommon::cofdm_modulation(n.modulation)) || khz == 0 || khz > 0xFFFFFFFFull / 1000)
    return STATUS_INVALID_PARAMETER;
  const uint32_t got = tune(d, uint32_t(khz), n.bandwidth, n.modulation);
  // The tune's outcome does not fail the commit (a graph may tune to an empty channel),
  // but only a frequency really tuned becomes the committed one.
  if (got) t->committedFrequency = got;
  return STATUS_SUCCESS;
}

const drvcommon::BdaTunerOps kTunerOps = {tuner_commit, tuner_signal, strength_of};
const KSFILTER_DISPATCH kTunerDispatch = {tuner_filter_create, drvcommon::bda_tuner_close, nullptr, nullptr};
const GUID kTunerCategories[] = {KSCATEGORY_BDA_NETWORK_TUNER_ID};

void build_descriptors() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (ULONG i = 0; i < kMaxInstances; ++i) {
      InstanceDescriptors& s = g_desc[i];
      s.medium[0] = {kMediumTransport, i, 0};
      s.tsPins[0] = {nullptr, nullptr,
                     {0, nullptr, 1, s.medium, 1, drvcommon::kBdaTransportRanges, KSPIN_DATAFLOW_IN,
                      KSPIN_COMMUNICATION_BOTH, &PINNAME_BDA_TRANSPORT, &PINNAME_BDA_TRANSPORT, 0, nullptr},
                     KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING | KSPIN_FLAG_DO_NOT_USE_STANDARD_TRANSPORT |
                         KSPIN_FLAG_FIXED_FORMAT,
                     1, 0, nullptr, nullptr};
      s.tsPins[1] = {&kTsOutDispatch, nullptr,
                     {0, nullptr, 0, nullptr, 1, kTsOutRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BOTH,
                      &PINNAME_BDA_TRANSPORT, &PINNAME_BDA_TRANSPORT, 0, nullptr},
                     KSPIN_FLAG_GENERATE_MAPPINGS, 1, 0, &kTsOutFraming, nullptr};
      s.tsFilter = {nullptr, nullptr, KSFILTER_DESCRIPTOR_VERSION, 0, &kTsFilterReference, 2,
                    sizeof(KSPIN_DESCRIPTOR_EX), s.tsPins, 1, kTsCategories, 0, 0, nullptr, 1, kTsConnections,
                    nullptr};
      s.tunerPins[0] = {&drvcommon::kBdaAntennaDispatch, nullptr,
                        {0, nullptr, 0, nullptr, 1, drvcommon::kBdaAntennaRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_BOTH,
                         nullptr, nullptr, 0, nullptr},
                        0x00180040, 1, 1, nullptr, nullptr};
      s.tunerPins[1] = {nullptr, nullptr,
                        {0, nullptr, 1, s.medium, 1, drvcommon::kBdaTransportRanges, KSPIN_DATAFLOW_OUT,
                         KSPIN_COMMUNICATION_BOTH, &PINNAME_BDA_TRANSPORT, &PINNAME_BDA_TRANSPORT, 0, nullptr},
                        0x00180040, 1, 0, nullptr, nullptr};
      s.tunerInitial = {&kTunerDispatch, &drvcommon::kBdaTunerAutomation, KSFILTER_DESCRIPTOR_VERSION, 0, &kTunerFilterReference,
                        1, sizeof(KSPIN_DESCRIPTOR_EX), s.tunerPins, 1, kTunerCategories, 0, 0, nullptr, 0,
                        nullptr, nullptr};
      const KSNODE_DESCRIPTOR* nodes[3] = {drvcommon::bda_tuner_nodes(drvcommon::Network::Dvbt),
                                           drvcommon::bda_tuner_nodes(drvcommon::Network::Dvbs),
                                           drvcommon::bda_tuner_nodes(drvcommon::Network::Atsc)};
      for (int n = 0; n < 3; ++n) {
        s.tunerFull[n] = {&kTunerDispatch, &drvcommon::kBdaTunerAutomation, KSFILTER_DESCRIPTOR_VERSION, 0,
                          &kTunerFilterReference, 2, sizeof(KSPIN_DESCRIPTOR_EX), s.tunerPins, 1, kTunerCategories, 2,
                          sizeof(KSNODE_DESCRIPTOR), nodes[n], 3, drvcommon::kBdaTunerConnections, nullptr};
        s.tunerTemplate[n] = {&s.tunerFull[n], 1, drvcommon::kBdaTunerPairs};
      }
    }
  });
}

const BDA_FILTER_TEMPLATE* tuner_template(Device* d) {
  const int n = d->network == drvcommon::Network::Dvbs ? 1 : d->network == drvcommon::Network::Atsc ? 2 : 0;
  return &g_desc[d->instance].tunerTemplate[n];
}

NTSTATUS tuner_filter_create(PKSFILTER filter, PIRP) {
  Device* d = device_of(KsGetDevice(filter));
  if (!d || !d->tuner) return STATUS_DEVICE_NOT_CONNECTED;
  const NTSTATUS st = drvcommon::bda_tuner_create(filter, &kTunerOps, tuner_template(d), &d->resource,
                                                  d->network == drvcommon::Network::Dvbs);
  // With its antenna pin stopped the filter reports no signal and a fixed strength per
  // network instead of asking the front end.
  if (NT_SUCCESS(st))
    static_cast<drvcommon::BdaTunerFilter*>(filter->Context)->stoppedStrength =
        d->network == drvcommon::Network::Dvbs ? 10000 : d->network == drvcommon::Network::Atsc ? 11000 : 41000;
  return st;
}

// ---- TV tuner filter: the standard tuner set and the private set ----

inline constexpr GUID PROPSETID_TUNER = guid("6A2E0605-28E4-11D0-A18C-00A0C9118956");
inline constexpr GUID kTvTunerReference = guid("5618011C-A4DA-455B-A448-EC2AF3DCCB02");
inline constexpr GUID KSCATEGORY_TVTUNER = guid("A799A800-A46D-11D0-A18C-00A02401DCD4");
inline constexpr GUID kVideoMedium = guid("A19DC0E0-3B39-11D1-905F-0000C0CC16BA");
inline constexpr GUID kTvAudioMedium = guid("A19DC0E1-3B39-11D1-905F-0000C0CC16BA");
constexpr ULONG kModeTv = 0x1, kModeRadio = 0x2, kModeAtsc = 0x10;
constexpr ULONG kParkFrequency = 67250001;  // a request for it powers the tuner down

Device* tv_device(PIRP irp) {
  Device* d = device_of_irp(irp);
  return d && d->tvTuner ? d : nullptr;
}
// The TV tuner that serves `mode` (0: the current one): the first when it has the mode, else
// the second when it has it, else the first.
chiplib::COskaTuner* select_tuner(Device* d, ULONG mode) {
  if (mode == 0) mode = d->tvMode;
  if (d->tvTuner->getModeCaps() & mode) return d->tvTuner;
  if (d->tvTuner2 && (d->tvTuner2->getModeCaps() & mode)) return d->tvTuner2;
  return d->tvTuner;
}

using drvcommon::get_u32;
using drvcommon::put_u32;

NTSTATUS tv_caps(PIRP irp, KSIDENTIFIER*, void* data) {
  Device* d = tv_device(irp);
  if (!d) return STATUS_UNSUCCESSFUL;
  std::lock_guard g(d->tuneLock);
  std::memset(static_cast<uint8_t*>(data) + 24, 0, 104 - 24);
  put_u32(data, 24, d->tvTuner->getModeCaps() | (d->tvTuner2 ? d->tvTuner2->getModeCaps() : 0));
  KSPIN_MEDIUM video{kVideoMedium, ULONG(d->instance), 0}, audio{kTvAudioMedium, ULONG(d->instance), 0};
  std::memcpy(static_cast<uint8_t*>(data) + 28, &video, sizeof video);
  std::memcpy(static_cast<uint8_t*>(data) + 52, &audio, sizeof audio);
  irp->IoStatus.Information = 104;
  return STATUS_SUCCESS;
}

NTSTATUS tv_mode_caps(PIRP irp, KSIDENTIFIER* p, void* data) {
  Device* d = tv_device(irp);
  if (!d) return STATUS_UNSUCCESSFUL;
  std::lock_guard g(d->tuneLock);
  const ULONG mode = get_u32(p, 24);
  chiplib::COskaTuner* t = select_tuner(d, mode);
  put_u32(data, 24, mode);
  put_u32(data, 28, t->getStandardsSupported());
  put_u32(data, 32, t->getMinFrequency());
  put_u32(data, 36, t->getMaxFrequency());
  put_u32(data, 40, 62500);
  put_u32(data, 44, t->getNumberOfInputs());
  put_u32(data, 48, 200);
  put_u32(data, 52, d->tvType > 256 || !d->tvUsePll ? 4 : 1);  // driver tunes, or PLL
  irp->IoStatus.Information = 56;
  return STATUS_SUCCESS;
}

NTSTATUS tv_get_simple(PIRP irp, KSIDENTIFIER* p, void* data) {
  Device* d = tv_device(irp);
  if (!d) return STATUS_UNSUCCESSFUL;
  std::lock_guard g(d->tuneLock);
  put_u32(data, 24, p->Id == 2 ? d->tvMode : p->Id == 3 ? d->tvStandard : d->tvInput);
  put_u32(data, 28, 0);
  irp->IoStatus.Information = 32;
  return STATUS_SUCCESS;
}

NTSTATUS tv_set_mode(PIRP irp, KSIDENTIFIER*, void* data) {
  Device* d = tv_device(irp);
  if (!d) return STATUS_UNSUCCESSFUL;
  const ULONG mode = get_u32(data, 24);
  std::lock_guard g(d->tuneLock);
  chiplib::COskaTuner* t = select_tuner(d, mode);
  if (!mode || !(t->getModeCaps() & mode)) return STATUS_INVALID_PARAMETER;
  d->irPaused = true;
  d->tvMode = mode;
  t->setMode(d->tvType > 256 ? (mode == kModeRadio ? 2 : mode == kModeAtsc ? 1 : 0) : mode);
  d->analog.tunerMode = mode;
  if (d->audio) d->audio->SetTunerMode(mode);  // TV audio builds the object of the mode
  wr(d, 0x350010, mode == kModeTv ? 0x00040400 : 0x00040404);
  d->tvFrequency = 0;  // the next request always reaches the tuner
  d->irPaused = false;
  return STATUS_SUCCESS;
}

NTSTATUS tv_set_standard(PIRP irp, KSIDENTIFIER*, void* data) {
  Device* d = tv_device(irp);
  if (!d) return STATUS_UNSUCCESSFUL;
  std::lock_guard g(d->tuneLock);
  d->tvStandard = get_u32(data, 24);
  return STATUS_SUCCESS;
}

NTSTATUS tv_set_input(PIRP irp, KSIDENTIFIER*, void* data) {
  Device* d = tv_device(irp);
  if (!d) return STATUS_UNSUCCESSFUL;
  std::lock_guard g(d->tuneLock);
  d->tvInput = get_u32(data, 24);
  d->tvTuner->setInputPort(d->tvInput);
  return STATUS_SUCCESS;
}

NTSTATUS tv_get_frequency(PIRP irp, KSIDENTIFIER*, void* data) {
  Device* d = tv_device(irp);
  if (!d) return STATUS_UNSUCCESSFUL;
  std::lock_guard g(d->tuneLock);
  std::memset(static_cast<uint8_t*>(data) + 24, 0, 32);
  put_u32(data, 24, d->tvFrequency);
  put_u32(data, 32, d->tvFlags);
  put_u32(data, 48, uint32_t(d->tvCountry));
  irp->IoStatus.Information = 56;
  return STATUS_SUCCESS;
}

void write_driver_dword(Device* d, const char* name, ULONG v);

// A video standard for the decoder and the capture paths' timing (tuneLock held); false for a
// mask that names no single standard.
bool set_video_standard(Device* d, ULONG mask) {
  if (!d->decoder || d->decoder->SetVideoStandard(mask)) return false;
  d->scaler->setFormatClass(d->decoder->GetInputFormat());
  d->analog.videoStandard = mask;
  if (d->audio) d->audio->Restart();
  return true;
}

// The country by dialling code (tuneLock held): a code the table knows, whose standard the
// tuner receives, becomes the one in force (and is kept in DriverData); others change nothing.
void set_tv_country(Device* d, LONG country) {
  const uint32_t standard = drvcommon::analog_standard(country);
  if (!standard) return;
  chiplib::COskaTuner* t = select_tuner(d, kModeTv);
  t->setCountry(uint32_t(country));
  if (!(t->getStandardsSupported() & standard)) return;
  d->irPaused = true;
  if (d->tvMode == kModeTv) {
    d->analog.audioCountry = country;
    if (d->audio) d->audio->SetCountryInfo(uint32_t(country));
    set_video_standard(d, standard);
  }
  t->setStandard(standard);
  write_driver_dword(d, "TunerCountryCode", ULONG(country));
  d->tvCountry = country;
  d->irPaused = false;
}

// Parks the TV tuner, and with it the BDA front end on the same chips, which must tune again
// on its next commit.
void power_down_tv(Device* d) {
  if (d->tuner) {
    d->tuner->powerDown();
    d->resource.invalidate();
  }
  d->tvTuner->powerDown();
  d->tvFrequency = kParkFrequency;
}

// A tune of the TV tuner (tuneLock held): the ATSC mode pauses the TS capture around it, the
// other modes hold the infrared polling. Only a frequency really tuned is kept (a failed tune
// is tried again on the next request).
NTSTATUS tune_tv(Device* d, ULONG hz, LONG country, ULONG flags) {
  if (country != -1 && country != d->tvCountry) set_tv_country(d, country);
  if (hz == kParkFrequency) {
    power_down_tv(d);
    return STATUS_SUCCESS;
  }
  if (hz == d->tvFrequency || hz == 0xFFFFFFFF) return STATUS_SUCCESS;
  // Around the change: the TS capture paused in ATSC mode, else colour off and TV audio told
  // of the change; IR polling held in both.
  d->irPaused = true;
  const bool atsc = d->tvMode == kModeAtsc;
  if (atsc) {
    pause_ts(d);
  } else {
    d->analog.colour = false;
    d->analog.changingChannel = true;
    if (d->decoder) d->decoder->HoldColour(true);
    if (d->audio) d->audio->NotifyPreChannelChange();
  }
  uint32_t ok;
  if (d->tvUsePll) {
    ok = select_tuner(d, 0)->setFrequency(hz, d->tvStandard, 0);
  } else {
    const uint32_t want = hz;
    ok = select_tuner(d, 0)->setFrequencyFrom(&want, d->tvStandard, flags);
  }
  if (atsc) {
    resume_ts(d);
  } else {
    d->analog.colour = true;
    d->analog.changingChannel = false;
    if (d->decoder) d->decoder->HoldColour(false);
    if (d->audio) {
      d->audio->NotifyPostChannelChange();
      d->audio->Restart();
    }
  }
  d->irPaused = false;
  if (ok) {
    d->tvFrequency = hz;
    d->tvFlags = flags;
    if (d->tuner) d->resource.invalidate();  // the BDA front end shares the chips
  }
  return STATUS_SUCCESS;
}

// A frequency ending in 6, 7 or 8 Hz carries the channel bandwidth in MHz.
NTSTATUS tv_set_frequency(PIRP irp, KSIDENTIFIER*, void* data) {
  Device* d = tv_device(irp);
  if (!d) return STATUS_UNSUCCESSFUL;
  ULONG hz = get_u32(data, 24);
  const ULONG flags = get_u32(data, 32);
  const LONG country = LONG(get_u32(data, 48));
  std::lock_guard g(d->tuneLock);
  d->lastTuneTime = win::clock().now();
  const ULONG digit = hz % 10;
  if (digit >= 6 && digit <= 8) {
    if (digit != d->tvBandwidth) {
      d->tvBandwidth = digit;
      d->irPaused = true;
      select_tuner(d, 0)->setBandwidth(digit);
      d->irPaused = false;
    }
    hz -= digit;
  }
  return tune_tv(d, hz, country, flags);
}

NTSTATUS tv_status(PIRP irp, KSIDENTIFIER*, void* data) {
  Device* d = tv_device(irp);
  if (!d) return STATUS_UNSUCCESSFUL;
  std::lock_guard g(d->tuneLock);
  if (d->tvType > 256 && d->tvMode == kModeAtsc) {
    // The demodulator's lock is worth reading once its lock time has passed since the tune.
    const int64_t left = d->lastTuneTime + int64_t(select_tuner(d, 0)->getLockWaitTime()) * 10000 - win::clock().now();
    if (left > 0) win::clock().sleep_ms(uint32_t((left + 9999) / 10000));
  }
  d->irPaused = true;
  uint32_t q = 0;
  bool locked;
  LONG strength;
  if (d->tvType > 256) {
    // The whole quality word: SNR above, percent below (the engine's digital lock test
    // reads the upper half).
    locked = select_tuner(d, 0)->getSignalStatus(&q) != 0;
    strength = locked ? LONG(q) : 0;
  } else {
    uint32_t off = 0;
    locked = select_tuner(d, 0)->getPllOffset(&off) == 0;
    strength = locked ? 100 : 0;
  }
  d->irPaused = false;
  put_u32(data, 24, d->tvFrequency);
  put_u32(data, 28, locked ? 0 : 2);
  put_u32(data, 32, uint32_t(strength));
  put_u32(data, 36, 0);
  irp->IoStatus.Information = 40;
  return STATUS_SUCCESS;
}

// The private set over the device.
class CustomBoard final : public drvcommon::custom::Board {
 public:
  explicit CustomBoard(Device* d) : d_(d) {}
  ks::I2cImp* i2c() override { return d_->i2c; }
  uint32_t capabilities() override { return d_->capFlags; }
  uint32_t instance() override { return uint32_t(d_->instance); }
  void set_owner(uint32_t v) override { d_->owner = v; }
  void pause_ir(bool p) override { d_->irPaused = p; }
  bool read_register(uint8_t reg, uint8_t* value) override {
    chiplib::RegisterRecord r{reg, 0, 1};
    std::lock_guard g(d_->tuneLock);
    if (!d_->tvTuner->getProperty(2, &r, sizeof r)) return false;
    *value = uint8_t(r.value);
    return true;
  }
  bool write_register(uint8_t reg, uint8_t value) override {
    chiplib::RegisterRecord r{reg, value, 1};
    std::lock_guard g(d_->tuneLock);
    return d_->tvTuner->setProperty(2, &r, sizeof r) != 0;
  }
  void set_modulation(uint8_t code, int64_t when) override {
    std::lock_guard g(d_->tuneLock);
    d_->modulationTime = when;
    d_->lastTuneTime = when;
    d_->tvTuner->setModulation(code);
  }
  int64_t modulation_time() override {
    std::lock_guard g(d_->tuneLock);
    return d_->modulationTime;
  }
  bool tuner_info(uint32_t item, uint32_t* value) override {
    std::lock_guard g(d_->tuneLock);
    return d_->tvTuner->getProperty(item, value, 4) != 0;
  }
  bool identity_writable() override { return false; }

 private:
  Device* d_;
};

NTSTATUS custom_handler(PIRP irp, KSIDENTIFIER* p, void* data, bool set) {
  Device* d = tv_device(irp);
  if (!d) return STATUS_UNSUCCESSFUL;
  CustomBoard b(d);
  return drvcommon::custom::serve(irp, p, data, set, b);
}
NTSTATUS custom_get(PIRP irp, KSIDENTIFIER* p, void* data) { return custom_handler(irp, p, data, false); }
NTSTATUS custom_set(PIRP irp, KSIDENTIFIER* p, void* data) { return custom_handler(irp, p, data, true); }

const KSPROPERTY_ITEM kTvItems[] = {
    {0, tv_caps, 104, 104, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {1, tv_mode_caps, 56, 56, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {2, tv_get_simple, 32, 32, tv_set_mode, nullptr, 0, nullptr, nullptr, 0},
    {3, tv_get_simple, 32, 32, tv_set_standard, nullptr, 0, nullptr, nullptr, 0},
    {4, tv_get_frequency, 56, 56, tv_set_frequency, nullptr, 0, nullptr, nullptr, 0},
    {5, tv_get_simple, 32, 32, tv_set_input, nullptr, 0, nullptr, nullptr, 0},
    {6, tv_status, 40, 40, nullptr, nullptr, 0, nullptr, nullptr, 0},
};
constexpr auto kCustomItems = drvcommon::custom::items<custom_get, custom_set>();
const KSPROPERTY_SET kTvSets[] = {{&PROPSETID_TUNER, 7, kTvItems, 0, nullptr},
                                  {&drvcommon::custom::kSetId, ULONG(kCustomItems.size()), kCustomItems.data(), 0, nullptr}};
const KSAUTOMATION_TABLE kTvAutomation = {2, sizeof(KSPROPERTY_ITEM), kTvSets, 0, 0, nullptr, 0, 0, nullptr};
const GUID kTvCategories[] = {KSCATEGORY_TVTUNER};
const KSFILTER_DESCRIPTOR kTvFilter = {nullptr, &kTvAutomation, KSFILTER_DESCRIPTOR_VERSION, 0, &kTvTunerReference,
                                      0, sizeof(KSPIN_DESCRIPTOR_EX), nullptr, 1, kTvCategories, 0, 0, nullptr,
                                      0, nullptr, nullptr};

// ---- capture filter: register access ----
//
// The analog capture filter's register-access item, through which the engine reads and writes
// the chip's audio volume.

inline constexpr GUID KSPROPSETID_VelmoAudioAtten = guid("C44A1A10-0A37-11D2-8328-006097BA83AB");
inline constexpr GUID kCaptureReference = guid("0C8C7A62-5B3E-4C87-9D0B-6F1B4E8E2A19");
inline constexpr GUID KSCATEGORY_CAPTURE = guid("65E8773D-8F56-11D0-A3B9-00A0C9223196");
constexpr uint32_t kSelect = 0x30000001, kRead = 0x30000003, kWrite = 0x30000005;
constexpr uint32_t kVolume = 0x320594;  // the stored system-M audio gain, not a register
constexpr uint32_t kVolumeOut[] = {0x320448, 0x320464};

// The system-M audio gain, driver-wide (TV audio programs it).
std::atomic<uint32_t> g_audioGain{0x600};

// Per handle: the register a {0x30000001, address} set selected, for the offset-less reads.
struct CaptureFilter {
  uint32_t selected = 0;
  bool hasSelection = false;
};

NTSTATUS capture_filter_create(PKSFILTER filter, PIRP) {
  auto* c = ks::pool_new<CaptureFilter>(kTag);
  if (!c) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS st = KsAddItemToObjectBag(filter->Bag, c, [](void* p) { ks::pool_delete(static_cast<CaptureFilter*>(p), kTag); });
  if (!NT_SUCCESS(st)) {
    ks::pool_delete(c, kTag);
    return st;
  }
  filter->Context = c;
  return STATUS_SUCCESS;
}

// Raw register access goes only to privileged requesters (kernel callers, or any caller while
// the host's administrator switch is on); the audio volume is open to every caller. Offsets
// outside the register window or not a multiple of 4 are refused.
NTSTATUS register_access(PIRP irp, KSIDENTIFIER* p, void* data, bool set) {
  Device* d = device_of_irp(irp);
  PKSFILTER f = KsGetFilterFromIrp(irp);
  if (!d || !d->regs || !f || !f->Context) return STATUS_UNSUCCESSFUL;
  auto* c = static_cast<CaptureFilter*>(f->Context);
  const auto* in = reinterpret_cast<const uint8_t*>(p);
  uint32_t command, offset, value;
  std::memcpy(&command, in + 24, 4);
  std::memcpy(&offset, in + 28, 4);
  std::memcpy(&value, in + 32, 4);
  if (set && command == kSelect) {
    c->selected = offset;
    c->hasSelection = true;
    return STATUS_SUCCESS;
  }
  if (set && command != kWrite) return STATUS_SUCCESS;  // other commands: no effect
  if (!set && offset == 0 && c->hasSelection) offset = c->selected;
  if (offset == kVolume && (set || command == kRead)) {
    if (set) {
      g_audioGain = value << 8;
      for (uint32_t r : kVolumeOut) wr(d, r, value << 8);
    } else {
      value = g_audioGain.load() >> 8;
    }
  } else {
    if (offset % 4 != 0 || uint64_t(offset) + 4 > d->memory.windowLength) return STATUS_INVALID_PARAMETER;
    if (!ks::requester_privileged(irp)) return STATUS_ACCESS_DENIED;
    if (set) {
      wr(d, offset, value);
    } else {
      value = rd(d, offset);
    }
  }
  if (!set) {
    auto* out = static_cast<uint8_t*>(data);
    std::memcpy(out + 24, &command, 4);
    std::memcpy(out + 28, &offset, 4);
    std::memcpy(out + 32, &value, 4);
    irp->IoStatus.Information = 40;
  }
  return STATUS_SUCCESS;
}
NTSTATUS register_get(PIRP irp, KSIDENTIFIER* p, void* data) { return register_access(irp, p, data, false); }
NTSTATUS register_set(PIRP irp, KSIDENTIFIER* p, void* data) { return register_access(irp, p, data, true); }

// ---- capture filter: picture controls and video decoder ----

inline constexpr GUID PROPSETID_VIDCAP_VIDEOPROCAMP = guid("C6E13360-30AC-11D0-A18C-00A0C9118956");
inline constexpr GUID PROPSETID_VIDCAP_VIDEODECODER = guid("C6E13350-30AC-11D0-A18C-00A0C9118956");

// The item's value, flags and capabilities after the 24-byte property head.
NTSTATUS procamp(PIRP irp, KSIDENTIFIER* p, void* data, bool set) {
  Device* d = device_of_irp(irp);
  if (!d || !d->decoder) return STATUS_UNSUCCESSFUL;
  auto* b = static_cast<uint8_t*>(data);
  LONG value = 0;
  std::lock_guard g(d->tuneLock);
  cx88::Decoder& dec = *d->decoder;
  if (p->Id >= cx88::kProcAmpItems) return STATUS_NOT_FOUND;
  if (set) {
    std::memcpy(&value, static_cast<const uint8_t*>(static_cast<void*>(p)) + 24, 4);
    return cx88::ProcAmpSet(dec, p->Id, value) ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
  }
  value = cx88::ProcAmpGet(dec, p->Id);
  const ULONG manual = 2;
  std::memcpy(b + 24, &value, 4);
  std::memcpy(b + 28, &manual, 4);
  std::memcpy(b + 32, &manual, 4);
  irp->IoStatus.Information = 40;
  return STATUS_SUCCESS;
}
NTSTATUS procamp_get(PIRP irp, KSIDENTIFIER* p, void* data) { return procamp(irp, p, data, false); }
NTSTATUS procamp_set(PIRP irp, KSIDENTIFIER* p, void* data) { return procamp(irp, p, data, true); }

// Capabilities (standards, lock indication, settling time, syncs), the standard in use and
// the decoder's status (lines of the standard, lock).
NTSTATUS decoder_get(PIRP irp, KSIDENTIFIER* p, void* data) {
  Device* d = device_of_irp(irp);
  if (!d || !d->decoder) return STATUS_UNSUCCESSFUL;
  auto* b = static_cast<uint8_t*>(data);
  std::lock_guard g(d->tuneLock);
  switch (p->Id) {
    case 0: {
      const ULONG caps[4] = {0xFF7F3, 4, 10, 6};
      std::memcpy(b + 24, caps, sizeof caps);
      irp->IoStatus.Information = 40;
      return STATUS_SUCCESS;
    }
    case 1: {
      const ULONG standard = d->decoder->CurrentStandard();
      std::memcpy(b + 24, &standard, 4);
      irp->IoStatus.Information = 32;
      return STATUS_SUCCESS;
    }
    case 2: {
      const ULONG status[2] = {d->decoder->Lines(), d->decoder->Locked() ? 1u : 0u};
      std::memcpy(b + 24, status, sizeof status);
      irp->IoStatus.Information = 32;
      return STATUS_SUCCESS;
    }
    default:
      return STATUS_NOT_FOUND;
  }
}
NTSTATUS decoder_set(PIRP irp, KSIDENTIFIER* p, void*) {
  Device* d = device_of_irp(irp);
  if (!d || !d->decoder) return STATUS_UNSUCCESSFUL;
  if (p->Id != 1) return STATUS_INVALID_DEVICE_REQUEST;
  ULONG standard = 0;
  std::memcpy(&standard, static_cast<const uint8_t*>(static_cast<void*>(p)) + 24, 4);
  std::lock_guard g(d->tuneLock);
  return set_video_standard(d, standard) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// Basic support of a picture control: the description, a stepping range and the default
// (92 bytes; a 4-byte buffer learns the access alone).
NTSTATUS procamp_support(PIRP irp, KSIDENTIFIER* p, void* data) {
  Device* d = device_of_irp(irp);
  if (!d || !d->decoder) return STATUS_UNSUCCESSFUL;
  const ULONG outLen = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
  cx88::ProcAmpRange r{};
  {
    std::lock_guard g(d->tuneLock);
    if (!cx88::ProcAmpRangeOf(*d->decoder, p->Id, &r)) return STATUS_NOT_FOUND;
  }
  constexpr ULONG kAccess = KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET;
  constexpr ULONG kWhole = 92;
  if (outLen == 0) {
    irp->IoStatus.Information = kWhole;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (!data || (outLen < kWhole && outLen != 4)) return STATUS_BUFFER_TOO_SMALL;
  auto* b = static_cast<uint8_t*>(data);
  put_u32(b, 0, kAccess);
  if (outLen == 4) {
    irp->IoStatus.Information = 4;
    return STATUS_SUCCESS;
  }
  std::memset(b, 0, kWhole);
  put_u32(b, 0, kAccess);
  put_u32(b, 4, kWhole);
  put_u32(b, 32, 2);  // two member lists: the range and the default
  // Range: members flags 2 (stepped range), size 16, count 1; stepping, reserved, bounds.
  put_u32(b, 40, 2);
  put_u32(b, 44, 16);
  put_u32(b, 48, 1);
  put_u32(b, 56, ULONG(r.step));
  put_u32(b, 64, ULONG(r.minimum));
  put_u32(b, 68, ULONG(r.maximum));
  // Default: members flags 1 (values), size 4, count 1, flags 1 (the default).
  put_u32(b, 72, 1);
  put_u32(b, 76, 4);
  put_u32(b, 80, 1);
  put_u32(b, 84, 1);
  put_u32(b, 88, ULONG(r.defaultValue));
  irp->IoStatus.Information = kWhole;
  return STATUS_SUCCESS;
}

#define VANTRA_PROCAMP_ITEM(id) {id, procamp_get, 40, 40, procamp_set, nullptr, 0, nullptr, procamp_support, 0}
const KSPROPERTY_ITEM kProcAmpItems[] = {VANTRA_PROCAMP_ITEM(0), VANTRA_PROCAMP_ITEM(1), VANTRA_PROCAMP_ITEM(2),
                                         VANTRA_PROCAMP_ITEM(3), VANTRA_PROCAMP_ITEM(4), VANTRA_PROCAMP_ITEM(5),
                                         VANTRA_PROCAMP_ITEM(6)};
#undef VANTRA_PROCAMP_ITEM
const KSPROPERTY_ITEM kDecoderItems[] = {{0, decoder_get, 40, 40, nullptr, nullptr, 0, nullptr, nullptr, 0},
                                         {1, decoder_get, 32, 32, decoder_set, nullptr, 0, nullptr, nullptr, 0},
                                         {2, decoder_get, 32, 32, nullptr, nullptr, 0, nullptr, nullptr, 0}};
const KSPROPERTY_ITEM kRegisterItems[] = {{6, register_get, 40, 40, register_set, nullptr, 0, nullptr, nullptr, 0}};
NTSTATUS capture_intersect(PIRP irp, KSIDENTIFIER* request, void* data);
const KSPROPERTY_ITEM kCapturePinItems[] = {
    {KSPROPERTY_PIN_DATAINTERSECTION, capture_intersect, sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM), 0, nullptr,
     nullptr, 0, nullptr, nullptr, 0}};
const KSPROPERTY_SET kCaptureSets[] = {{&KSPROPSETID_VelmoAudioAtten, 1, kRegisterItems, 0, nullptr},
                                       {&PROPSETID_VIDCAP_VIDEOPROCAMP, 7, kProcAmpItems, 0, nullptr},
                                       {&PROPSETID_VIDCAP_VIDEODECODER, 3, kDecoderItems, 0, nullptr},
                                       {&KSPROPSETID_Pin, 1, kCapturePinItems, 0, nullptr}};
const KSAUTOMATION_TABLE kCaptureAutomation = {4, sizeof(KSPROPERTY_ITEM), kCaptureSets, 0, 0, nullptr, 0, 0, nullptr};
const KSFILTER_DISPATCH kCaptureDispatch = {capture_filter_create, nullptr, nullptr, nullptr};

// ---- analog capture: the video and VBI channels' RISC engines ----
//
// Each engine runs four program slots in the common buffer: a head per field (the field's
// synchronization, delays, a jump) and a data slot per field holding the line program of the
// buffer being filled. The data slots' jumps raise the engine's interrupt and count fields;
// the deferred routine swaps in the next buffer's program and completes the one just filled.

struct MaskChange {
  Device* d;
  uint32_t bit;
  bool on;
};

BOOLEAN change_video_mask(void* context) {
  auto* m = static_cast<MaskChange*>(context);
  const uint32_t v = rd(m->d, kVidIntMask);
  wr(m->d, kVidIntMask, m->on ? v | m->bit : v & ~m->bit);
  if (m->on) {  // the video interrupt line (mostly on already: a field's DPC unmasks its engine)
    const uint32_t pci = rd(m->d, reg::kPciIntMask);
    if (!(pci & 1)) wr(m->d, reg::kPciIntMask, pci | 1);
  }
  return TRUE;
}

void set_video_mask(Device* d, uint32_t bit, bool on) {
  MaskChange m{d, bit, on};
  if (d->interrupt)
    KeSynchronizeExecution(d->interrupt, change_video_mask, &m);
  else
    change_video_mask(&m);
}

// The DMA control register is shared by both engines.
void set_dma_bit(Device* d, uint32_t bit, bool on) {
  KIRQL old;
  KeAcquireSpinLock(&d->dmaControlLock, &old);
  const uint32_t v = rd(d, kVidDmaCntrl);
  wr(d, kVidDmaCntrl, on ? v | bit : v & ~bit);
  KeReleaseSpinLock(&d->dmaControlLock, old);
}

bool engine_write_slot(RiscEngine& e, int k, const cx88::LineProgram* p, unsigned jumpMode) {
  const int nextUsed = [&] {
    for (int i = 1; i <= 4; ++i)
      if (e.used[(k + i) % 4]) return (k + i) % 4;
    return k;
  }();
  const uint32_t target = uint32_t(e.d->memory.commonBus.QuadPart) + e.slot_offset(nextUsed);
  uint8_t* slot = e.d->memory.common + e.slot_offset(k);
  if (k & 1) {
    // The buffer's field text and the jump, written in place (a data slot is written at every
    // field's interrupt).
    const cx88::Program& body = p->field(k == 3 ? 1 : 0);
    const uint32_t jump[2] = {drvcommon::risc::kJump | drvcommon::risc::jump_flags(jumpMode), target};
    if (body.bytes() + sizeof jump > e.text) return false;
    std::memcpy(slot, body.words.data(), body.bytes());
    std::memcpy(slot + body.bytes(), jump, sizeof jump);
    return true;
  }
  const cx88::Program head = cx88::SyncHeadProgram(k / 2, target);
  if (head.bytes() > kHeadBytes) return false;
  std::memcpy(slot, head.words.data(), head.bytes());
  return true;
}

bool engine_acquire(RiscEngine& e, EngineOwner* owner, uint32_t mode, bool halved) {
  KIRQL old;
  KeAcquireSpinLock(&e.lock, &old);
  const bool free = !e.owner;
  if (free) {
    e.owner = owner;
    e.mode = mode;
    e.separate = !halved;
  }
  KeReleaseSpinLock(&e.lock, old);
  return free;
}

void engine_stop(RiscEngine& e) {
  KIRQL old;
  KeAcquireSpinLock(&e.lock, &old);
  if (e.running) {
    set_dma_bit(e.d, e.highBit, false);
    set_dma_bit(e.d, e.lowBit, false);
    set_video_mask(e.d, e.intBit, false);
    // The buffers the data slots hold go back to the pin, the one filled first last.
    const int other = e.current == 1 ? 3 : 1;
    if ((e.separate && e.fieldsPerFrame == 2) || (!e.separate && e.current == 3)) {
      if (e.slot[other] && e.slot[other] != e.slot[e.current]) e.owner->give_back(e.slot[other]);
    }
    if (e.slot[e.current]) e.owner->give_back(e.slot[e.current]);
    e.slot[1] = e.slot[3] = nullptr;
    e.running = false;
  }
  KeReleaseSpinLock(&e.lock, old);
  KeRemoveQueueDpc(&e.dpc);
  KeFlushQueuedDpcs();
}

void engine_release(RiscEngine& e, EngineOwner* owner) {
  bool mine;
  {
    KIRQL old;
    KeAcquireSpinLock(&e.lock, &old);
    mine = e.owner == owner;
    KeReleaseSpinLock(&e.lock, old);
  }
  if (!mine) return;
  engine_stop(e);
  KIRQL old;
  KeAcquireSpinLock(&e.lock, &old);
  e.owner = nullptr;
  KeReleaseSpinLock(&e.lock, old);
}

void engine_start(RiscEngine& e) {
  KIRQL old;
  KeAcquireSpinLock(&e.lock, &old);
  if (e.owner && !e.running) {
    std::memset(e.d->memory.common + e.offset, 0, 2 * (kHeadBytes + e.text));
    for (int k = 0; k < 4; ++k) {
      e.used[k] = (k < 2) ? (e.mode == 0 || e.mode == 2) : (e.mode == 1 || e.mode == 2);
      e.slot[k] = nullptr;
    }
    e.fieldsPerFrame = e.mode == 2 ? 2 : 1;
    e.current = e.mode == 1 ? 3 : 1;
    const int first = e.used[0] ? 0 : 2;
    wr(e.d, e.cmds, uint32_t(e.d->memory.commonBus.QuadPart) + e.slot_offset(first));
    for (int k = 0; k < 4; ++k) {
      if (!e.used[k]) continue;
      if (k & 1) {
        // Both fields of a frame go to one buffer: the second field's slot starts with the
        // first one's buffer (a buffer of its own would get only a second field and the first
        // buffer never complete).
        e.slot[k] = (k == 3 && !e.separate && e.used[1]) ? e.slot[1] : e.owner->next();
        engine_write_slot(e, k, e.slot[k], 3);
      } else {
        engine_write_slot(e, k, nullptr, 0);
      }
    }
    e.last = 0;
    wr(e.d, e.counterCtl, 3);
    wr(e.d, kVidIntStat, e.intBit);
    set_video_mask(e.d, e.intBit, true);
    wr(e.d, reg::kDevCntrl2, 0x20);
    set_dma_bit(e.d, e.lowBit, true);
    set_dma_bit(e.d, e.highBit, true);
    e.running = true;
  }
  KeReleaseSpinLock(&e.lock, old);
}

void engine_dpc(PKDPC, void* context, void*, void*) {
  auto& e = *static_cast<RiscEngine*>(context);
  KeAcquireSpinLockAtDpcLevel(&e.lock);
  if (e.running) {
    const uint32_t count = rd(e.d, e.counter) & 0xFFFF;
    const uint32_t delta = drvcommon::risc::counter_delta(count, e.last);
    e.last = count;
    // Fields that ran after the one this routine is for wrote over the buffers in their slots:
    // those frames are lost, and the next buffer says so.
    const uint32_t overwritten =
        !delta ? 0 : e.fieldsPerFrame == 2 ? (e.separate ? delta / 2 * 2 : delta / 2) : delta - 1;
    if (overwritten) e.owner->lost(overwritten);
    // Both fields of a frame finished before this routine ran: nothing is swapped.
    if (delta && !(e.fieldsPerFrame == 2 && delta % 2 == 0)) {
      // The filled buffer completes before the next one is taken: a frame lost for want of a
      // buffer marks the buffer after the gap, not the one before it.
      const cx88::LineProgram* old = e.slot[e.current];
      if (e.separate)
        e.owner->complete(old, e.current == 3 ? 1 : 0);
      else if (e.current == 3)
        e.owner->complete(old, 2);
      const cx88::LineProgram* fresh = (!e.separate && e.current == 3) ? e.slot[1] : e.owner->next();
      e.slot[e.current] = fresh;
      engine_write_slot(e, e.current, fresh, 3);
      if (e.fieldsPerFrame == 2) e.current = e.current == 1 ? 3 : 1;
    }
    set_video_mask(e.d, e.intBit, true);
  }
  KeReleaseSpinLockFromDpcLevel(&e.lock);
}

// ---- analog capture: video and VBI pins ----

inline constexpr GUID KSCATEGORY_VIDEO = guid("6994AD05-93EF-11D0-A3CC-00A0C9223196");
inline constexpr GUID PINNAME_VIDEO_CAPTURE = guid("FB6C4281-0353-11D1-905F-0000C0CC16BA");
inline constexpr GUID PINNAME_VIDEO_VBI = guid("FB6C4284-0353-11D1-905F-0000C0CC16BA");
inline constexpr GUID PINNAME_VIDEO_ANALOGVIDEOIN = guid("FB6C4283-0353-11D1-905F-0000C0CC16BA");
inline constexpr GUID PINNAME_ANALOG_AUDIO_IN = guid("04394D28-52A7-4C46-AED0-65D62CC64DA6");
inline constexpr GUID KSDATAFORMAT_TYPE_ANALOGVIDEO = guid("0482DDE1-7817-11CF-8A03-00AA006ECB65");
inline constexpr GUID KSDATAFORMAT_SPECIFIER_ANALOGVIDEO = guid("0482DDE0-7817-11CF-8A03-00AA006ECB65");
inline constexpr GUID KSDATAFORMAT_TYPE_ANALOGAUDIO = guid("0482DEE1-7817-11CF-8A03-00AA006ECB65");

// The capture filter's streaming pins (the analog inputs are 0 and 1).
constexpr ULONG kPinVideoCaptureId = 2, kPinAudioCaptureId = 3, kPinVbiId = 4;

class CapturePin final : public EngineOwner {
 public:
  CapturePin(PKSPIN pin, Device* d, bool vbi) : pin_(pin), d_(d), vbi_(vbi) { KeInitializeSpinLock(&lock_); }
  ~CapturePin() override {
    cancel_all();
    while (Queued* q = spare_) {
      spare_ = q->nextSpare;
      ks::pool_delete(q, kTag);
    }
  }

  // Takes the connection format: the geometry, the decimator, the frame size and rate.
  NTSTATUS configure() {
    const auto* f = reinterpret_cast<const uint8_t*>(pin_->ConnectionFormat);
    const ULONG size = pin_->ConnectionFormat->FormatSize;
    std::lock_guard g(d_->tuneLock);
    const uint32_t standard = d_->decoder->CurrentStandard();
    is525_ = d_->decoder->Lines() == 525;
    if (vbi_) {
      if (size < 64 + sizeof(cx88::KsVbiInfoHeader)) return STATUS_INVALID_PARAMETER;
      std::memcpy(&vbih_, f + 64, sizeof vbih_);
      NTSTATUS st = cx88::CheckVbiFormat(pin_->ConnectionFormat->Specifier, vbih_, standard, d_->decoder->Pll27());
      if (!NT_SUCCESS(st)) return st;
      // A header whose stride and buffer size disagree with its lines would let the program
      // write past the buffer: the stride covers the samples and the buffer every line.
      const uint64_t lines = uint64_t(vbih_.EndLine) - vbih_.StartLine + 1;
      if (vbih_.StrideInBytes < vbih_.SamplesPerLine || uint64_t(vbih_.StrideInBytes) * lines > vbih_.BufferSize)
        return STATUS_INVALID_PARAMETER;
      g_ = cx88::GeometryFromVbi(vbih_);
      frameSize_ = vbih_.BufferSize;
      timePerFrame_ = (vbih_.VideoStandard & 0xA07) ? 166833 : 200000;
    } else {
      NTSTATUS st = STATUS_NO_MATCH;
      for (const auto& r : cx88::kVideoRanges) {
        // The ranges of the line standard the decoder is set to.
        if (r.subtype != pin_->ConnectionFormat->SubFormat || !(r.standards & standard)) continue;
        st = cx88::CheckVideoFormat(f, size, r, nullptr, false);
        if (NT_SUCCESS(st)) break;
      }
      if (!NT_SUCCESS(st)) return st;
      std::memcpy(&vih_, f + 64, sizeof vih_);
      if (!decimator_.Create(is525_, vih_.AvgTimePerFrame)) return STATUS_INVALID_PARAMETER;
      g_ = cx88::GeometryFromVideo(vih_);
      frameSize_ = vih_.bmiHeader.biSizeImage;
      timePerFrame_ = vih_.AvgTimePerFrame;
    }
    noBuffer_ = std::make_unique<cx88::LineProgram>(g_.width * g_.bits / 8);
    return STATUS_SUCCESS;
  }

  // ACQUIRE from STOP: the engine and the capture paths.
  NTSTATUS acquire() {
    RiscEngine& e = vbi_ ? d_->vbiEngine : d_->videoEngine;
    const cx88::CapturePlan plan = cx88::PlanCapture(g_, is525_);
    if (!engine_acquire(e, this, plan.mode, !vbi_ && plan.mode == 2)) return STATUS_INSUFFICIENT_RESOURCES;
    const int r = d_->scaler->lease(plan.mode, plan.fieldLines, int32_t(vbi_ ? g_.stride : g_.width), g_.bits,
                                    g_.compression, &lease_);
    if (r != 0) {
      engine_release(e, this);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    engine_ = &e;
    return STATUS_SUCCESS;
  }
  void release() {
    streaming_ = false;
    halt();
    if (engine_) engine_release(*engine_, this);
    engine_ = nullptr;
    lease_.reset();
    cancel_all();
  }
  void pause() {
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    delivered_ = dropped_ = 0;
    discontinuity_ = false;
    KeReleaseSpinLock(&lock_, old);
    streaming_ = true;
  }
  // Down to acquire or stop: buffers that arrive from now on go back empty.
  void leave_streaming() { streaming_ = false; }
  // The TV sound counts running video streams (no picture stream: its sound stays muted).
  void run() {
    if (!engine_) return;
    if (lease_) lease_->start();
    engine_start(*engine_);
    if (!vbi_ && d_->audio && !counted_) {
      ++d_->audio->runningStreams;
      counted_ = true;
    }
  }
  void halt() {
    if (!engine_) return;
    if (counted_) {
      --d_->audio->runningStreams;
      counted_ = false;
    }
    engine_stop(*engine_);
    if (lease_) lease_->stop();
  }

  // Every new buffer at the leading edge gets its program and a clone that waits for the engine.
  NTSTATUS process() {
    for (;;) {
      PKSSTREAM_POINTER lead = KsPinGetLeadingEdgeStreamPointer(pin_, KSSTREAM_POINTER_STATE_LOCKED);
      if (!lead) break;
      KSSTREAM_HEADER* h = lead->StreamHeader;
      if (h->FrameExtent < frameSize_) {
        // Too small for a frame of the format: given back empty rather than overrun.
        h->DataUsed = 0;
        KsStreamPointerAdvance(lead);
        KsStreamPointerUnlock(lead, FALSE);
        continue;
      }
      std::vector<cx88::SgElement> list;
      for (ULONG i = 0; i < lead->OffsetOut.Count; ++i) {
        const KSMAPPING& m = lead->OffsetOut.Mappings[i];
        list.push_back({uint32_t(m.PhysicalAddress.QuadPart), m.ByteCount});
      }
      bool shortField = false;
      if (!vbi_) {
        uint32_t standard, odd, even;
        {
          std::lock_guard g(d_->tuneLock);
          standard = d_->decoder->CurrentStandard();
          odd = d_->decoder->VActiveOdd525();
          even = d_->decoder->VActiveEven525();
        }
        shortField = cx88::BlankMissingLines(static_cast<uint8_t*>(h->Data), frameSize_, g_, standard, odd, even);
      }
      Queued* q = take_spare();
      if (q)
        *q = Queued{programs_.make(g_, list, is525_ ? 240 : 288, shortField), nullptr};
      else
        q = ks::pool_new<Queued>(kTag, Queued{programs_.make(g_, list, is525_ ? 240 : 288, shortField), nullptr});
      // A buffer scattered into more pieces than a data slot's program holds goes back empty.
      const uint32_t room = (vbi_ ? kVbiText : kVideoText) - 8;  // the jump follows the text
      if (q && (q->program.field(0).bytes() > room || q->program.field(1).bytes() > room)) {
        ks::pool_delete(q, kTag);
        h->DataUsed = 0;
        KsStreamPointerAdvance(lead);
        KsStreamPointerUnlock(lead, FALSE);
        continue;
      }
      PKSSTREAM_POINTER clone = nullptr;
      if (!q || !NT_SUCCESS(KsStreamPointerClone(lead, nullptr, 0, &clone))) {
        ks::pool_delete(q, kTag);
        KsStreamPointerUnlock(lead, FALSE);
        return STATUS_INSUFFICIENT_RESOURCES;
      }
      q->clone = clone;
      clone->Context = q;
      KIRQL old;
      KeAcquireSpinLock(&lock_, &old);
      waiting_.push_back(q);
      KeReleaseSpinLock(&lock_, old);
      KsStreamPointerAdvance(lead);
      KsStreamPointerUnlock(lead, FALSE);
    }
    if (!streaming_) cancel_all();
    return STATUS_SUCCESS;
  }

  // Frames of the requested rate so far (taken or dropped) and those dropped for want of a
  // buffer, since the pin last paused from acquire.
  void counts(uint64_t* pictures, uint64_t* dropped) {
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    *pictures = delivered_;
    *dropped = dropped_;
    KeReleaseSpinLock(&lock_, old);
  }
  ULONG frameSize() const { return frameSize_; }

  const cx88::LineProgram* next() override {
    if (!vbi_ && !decimator_.Next()) return noBuffer_.get();  // a frame the requested rate skips
    KeAcquireSpinLockAtDpcLevel(&lock_);
    const cx88::LineProgram* p = noBuffer_.get();
    if (!waiting_.empty()) {
      Queued* q = waiting_.front();
      waiting_.pop_front();
      // The gap belongs to the first buffer taken after it: with both fields in one buffer the
      // buffer before the gap completes only after this call.
      q->afterGap = q->afterGap || discontinuity_;
      discontinuity_ = false;
      p = &q->program;
    } else {
      ++delivered_;
      ++dropped_;
      discontinuity_ = true;
    }
    KeReleaseSpinLockFromDpcLevel(&lock_);
    return p;
  }

  void lost(uint32_t buffers) override {
    KeAcquireSpinLockAtDpcLevel(&lock_);
    delivered_ += buffers;
    dropped_ += buffers;
    discontinuity_ = true;
    KeReleaseSpinLockFromDpcLevel(&lock_);
  }

  void give_back(const cx88::LineProgram* p) override {
    if (!p || p == noBuffer_.get()) return;
    KeAcquireSpinLockAtDpcLevel(&lock_);
    waiting_.push_front(queued_of(p));
    KeReleaseSpinLockFromDpcLevel(&lock_);
  }

  void complete(const cx88::LineProgram* p, int field) override {
    if (!p || p == noBuffer_.get()) return;
    Queued* q = queued_of(p);
    PKSSTREAM_POINTER clone = q->clone;
    const bool afterGap = q->afterGap;
    clone->Context = nullptr;
    KSSTREAM_HEADER* h = clone->StreamHeader;
    h->DataUsed = frameSize_;
    h->Duration = timePerFrame_;
    h->PresentationTime = {KsPinGetReferenceTime(pin_), 1, 1};
    h->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID |
                      KSSTREAM_HEADER_OPTIONSF_TIMEVALID;
    KeAcquireSpinLockAtDpcLevel(&lock_);
    // Kept for the next buffer process() queues: its program's storage is let go, or reused,
    // there rather than on the thread completing frames.
    q->nextSpare = spare_;
    spare_ = q;
    if (afterGap) h->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY;
    ++delivered_;
    // Which field a VBI buffer holds: 1 first, 2 second, in the type-specific flags.
    h->TypeSpecificFlags = field == 2 ? 0 : ULONG(field + 1);
    KeReleaseSpinLockFromDpcLevel(&lock_);
    KsStreamPointerDelete(clone);
  }

 private:
  Queued* take_spare() {
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    Queued* q = spare_;
    if (q) spare_ = q->nextSpare;
    KeReleaseSpinLock(&lock_, old);
    return q;
  }
  static Queued* queued_of(const cx88::LineProgram* p) {
    return reinterpret_cast<Queued*>(reinterpret_cast<uintptr_t>(p) - offsetof(Queued, program));
  }
  // Buffers not with the engine go back empty.
  void cancel_all() {
    std::deque<Queued*> all;
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    all.swap(waiting_);
    KeReleaseSpinLock(&lock_, old);
    for (Queued* q : all) {
      q->clone->StreamHeader->DataUsed = 0;
      q->clone->Context = nullptr;
      KsStreamPointerDelete(q->clone);
      ks::pool_delete(q, kTag);
    }
  }

  PKSPIN pin_;
  Device* d_;
  bool vbi_;
  bool is525_ = true;
  cx88::Geometry g_;
  cx88::KsVideoInfoHeader vih_{};
  cx88::KsVbiInfoHeader vbih_{};
  cx88::FrameDecimator decimator_;
  cx88::LinePrograms programs_;  // of the buffers seen lately (made by process, one call at a time)
  std::unique_ptr<cx88::LineProgram> noBuffer_;
  ULONG frameSize_ = 0;
  int64_t timePerFrame_ = 0;
  KSPIN_LOCK lock_;
  std::deque<Queued*> waiting_;  // under lock_, oldest first
  Queued* spare_ = nullptr;      // under lock_: queued buffers' records whose buffers completed
  uint64_t delivered_ = 0, dropped_ = 0;
  bool discontinuity_ = false;
  bool counted_ = false;  // in the TV sound's running streams
  // In pause or run (the pin's client state is the framework's, changed under its own lock
  // while buffers arrive on other threads).
  std::atomic<bool> streaming_{false};
  RiscEngine* engine_ = nullptr;
  std::unique_ptr<cx88::ScalerLease> lease_;
};

CapturePin* capture_pin(PKSPIN pin) { return static_cast<CapturePin*>(pin->Context); }

constexpr ULONG kCaptureFramingTag = ks::pool_tag("VEZO");

NTSTATUS capture_pin_create(PKSPIN pin, bool vbi) {
  Device* d = device_of(KsGetDevice(pin));
  if (!d || !d->decoder || !d->scaler) return STATUS_UNSUCCESSFUL;
  auto* c = ks::pool_new<CapturePin>(kTag, pin, d, vbi);
  if (!c) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS st = c->configure();
  // The pin asks for eight buffers of exactly the frame its format makes.
  if (NT_SUCCESS(st)) st = drvcommon::ksrange::private_framing(pin, 8, c->frameSize(), kCaptureFramingTag);
  if (NT_SUCCESS(st)) st = KsAddItemToObjectBag(pin->Bag, c, [](void* p) { ks::pool_delete(static_cast<CapturePin*>(p), kTag); });
  if (!NT_SUCCESS(st)) {
    ks::pool_delete(c, kTag);
    return st;
  }
  pin->Context = c;
  return STATUS_SUCCESS;
}
NTSTATUS video_pin_create(PKSPIN pin, PIRP) { return capture_pin_create(pin, false); }
NTSTATUS vbi_pin_create(PKSPIN pin, PIRP) { return capture_pin_create(pin, true); }

NTSTATUS capture_pin_process(PKSPIN pin) { return capture_pin(pin)->process(); }

NTSTATUS capture_pin_state(PKSPIN pin, KSSTATE to, KSSTATE from) {
  CapturePin* c = capture_pin(pin);
  switch (to) {
    case KSSTATE_STOP:
      c->release();
      return STATUS_SUCCESS;
    case KSSTATE_ACQUIRE:
      if (from == KSSTATE_STOP) return c->acquire();
      c->leave_streaming();
      return STATUS_SUCCESS;
    case KSSTATE_PAUSE:
      if (from == KSSTATE_ACQUIRE) c->pause();
      if (from == KSSTATE_RUN) c->halt();
      return STATUS_SUCCESS;
    case KSSTATE_RUN:
      c->run();
      return STATUS_SUCCESS;
  }
  return STATUS_SUCCESS;
}

// Closing a pin that still runs stops its engine before the context goes with the bag.
NTSTATUS capture_pin_close(PKSPIN pin, PIRP) {
  if (CapturePin* c = capture_pin(pin)) c->release();
  return STATUS_SUCCESS;
}


// ---- analog capture: the PCM ring and its pin ----

using cx88::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
using cx88::KSDATAFORMAT_SUBTYPE_PCM;
using cx88::KSDATAFORMAT_TYPE_AUDIO;
inline constexpr GUID kAudioCapturePinName = guid("9DA02733-7910-40F2-95DD-0441676C9A9B");

uint32_t audio_block_bus(Device* d, ULONG k) {
  return uint32_t(d->memory.commonBus.QuadPart) + kAudioRingOffset + 4 + kAudioBlockBytes * k;
}

// A clone of the pin's next buffer (leading edge), or null; buffers too small for a block's
// 1920 bytes go back empty.
PKSSTREAM_POINTER take_audio_buffer(Device* d) {
  if (!d->audioPin) return nullptr;
  for (;;) {
    PKSSTREAM_POINTER lead = KsPinGetLeadingEdgeStreamPointer(d->audioPin, KSSTREAM_POINTER_STATE_LOCKED);
    if (!lead) return nullptr;
    PKSSTREAM_POINTER clone = nullptr;
    const bool fits = lead->StreamHeader->FrameExtent >= kAudioFrame;
    if (fits && !NT_SUCCESS(KsStreamPointerClone(lead, nullptr, 0, &clone))) {
      KsStreamPointerUnlock(lead, FALSE);
      return nullptr;
    }
    lead->StreamHeader->DataUsed = 0;
    KsStreamPointerAdvance(lead);
    KsStreamPointerUnlock(lead, FALSE);
    if (fits) return clone;
  }
}

// Block k (audioLock held): four lines of 480 bytes into `clone`'s buffer, or skips without one.
void build_audio_block(Device* d, ULONG k, PKSSTREAM_POINTER clone) {
  std::vector<cx88::SgElement>& list = d->audioList;
  list.clear();
  if (clone) {
    for (ULONG i = 0; i < clone->OffsetOut.Count; ++i) {
      const KSMAPPING& m = clone->OffsetOut.Mappings[i];
      list.push_back({uint32_t(m.PhysicalAddress.QuadPart), m.ByteCount});
    }
  }
  cx88::SgCursor cursor(&list);
  const uint32_t next = audio_block_bus(d, (k + 1) % kAudioBlocks);
  cx88::Program& p = d->audioProgram;
  cx88::RingBlock(p, clone ? &cursor : nullptr, 4, kAudioFrame / 4, next, k == 0);
  if (p.bytes() > kAudioBlockBytes) {  // scattered beyond what a block holds: skipped
    clone->StreamHeader->DataUsed = 0;
    KsStreamPointerDelete(clone);
    clone = nullptr;
    cx88::RingBlock(p, nullptr, 4, kAudioFrame / 4, next, k == 0);
  }
  std::memcpy(d->memory.common + kAudioRingOffset + 4 + kAudioBlockBytes * k, p.words.data(), p.bytes());
  d->audioBlocks[k] = clone;
}

void complete_audio_block(Device* d, PKSSTREAM_POINTER c) {
  KSSTREAM_HEADER* h = c->StreamHeader;
  h->DataUsed = kAudioFrame;
  h->Duration = 100000;
  h->PresentationTime = {KsPinGetReferenceTime(d->audioPin), 1, 1};
  h->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
  if (d->audioDiscontinuity) {
    h->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY;
    d->audioDiscontinuity = false;
  }
  KsStreamPointerDelete(c);
}

// The ring from block 0 with the buffers the blocks hold, oldest first, then new ones
// (audioLock held).
void rebuild_audio_ring(Device* d) {
  std::vector<PKSSTREAM_POINTER> held;
  for (ULONG i = 1; i <= kAudioBlocks; ++i) {
    const ULONG k = (d->audioPosition + i) % kAudioBlocks;
    if (d->audioBlocks[k]) held.push_back(d->audioBlocks[k]);
    d->audioBlocks[k] = nullptr;
  }
  d->audioPosition = kAudioBlocks - 1;
  for (ULONG k = 0; k < kAudioBlocks; ++k)
    build_audio_block(d, k, k < held.size() ? held[k] : take_audio_buffer(d));
}

void cancel_audio_blocks(Device* d) {
  for (PKSSTREAM_POINTER& c : d->audioBlocks) {
    if (!c) continue;
    c->StreamHeader->DataUsed = 0;
    KsStreamPointerDelete(c);
    c = nullptr;
  }
}

void audio_dpc(PKDPC, void* context, void*, void*) {
  auto* d = static_cast<Device*>(context);
  KeAcquireSpinLockAtDpcLevel(&d->audioLock);
  if (d->audioPin) {
    const ULONG count = rd(d, 0x32C020) % kAudioBlocks;
    while (d->audioPosition != count) {
      d->audioPosition = (d->audioPosition + 1) % kAudioBlocks;
      PKSSTREAM_POINTER done = d->audioBlocks[d->audioPosition];
      d->audioBlocks[d->audioPosition] = nullptr;
      if (done)
        complete_audio_block(d, done);
      else
        d->audioDiscontinuity = true;  // the block had no buffer: 10 ms lost
      build_audio_block(d, d->audioPosition, take_audio_buffer(d));
    }
    wr(d, kAudIntMask, kAudIntBits);
  }
  KeReleaseSpinLockFromDpcLevel(&d->audioLock);
}

void audio_capture_flag(Device* d, bool on) {
  if (!d->audio) return;
  d->audio->audioCapture = on;
  d->audio->Restart();  // the sound object programs the sample DMA for the capture
}

void audio_start(Device* d, PKSPIN pin) {
  rd(d, 0x32C040);
  wr(d, kAudIntMask, 0);
  KeRemoveQueueDpc(&d->audioDpc);
  KIRQL old;
  KeAcquireSpinLock(&d->audioLock, &old);
  cancel_audio_blocks(d);
  d->audioPin = pin;
  d->audioDiscontinuity = true;
  d->audioPosition = kAudioBlocks - 1;
  const uint32_t head = 0x80038004;
  std::memcpy(d->memory.common + kAudioRingOffset, &head, 4);
  for (ULONG k = 0; k < kAudioBlocks; ++k) build_audio_block(d, k, take_audio_buffer(d));
  wr(d, 0x180140, uint32_t(d->memory.commonBus.QuadPart) + kAudioRingOffset);
  wr(d, 0x32C030, 3);
  wr(d, kAudIntMask, 0);
  wr(d, kAudIntStat, rd(d, kAudIntStat));
  wr(d, reg::kPciIntMask, rd(d, reg::kPciIntMask) | 2);  // the audio interrupt line
  KeReleaseSpinLock(&d->audioLock, old);
  audio_capture_flag(d, true);
  wr(d, kAudIntMask, kAudIntBits);
  // Without a sound object to program it, the DMA of the capture is started here.
  if (!d->audio) wr(d, 0x32C040, rd(d, 0x32C040) | 0x11);
}

void audio_stop(Device* d) {
  wr(d, kAudIntMask, 0);
  wr(d, 0x32C040, rd(d, 0x32C040) & ~0x10u);
  audio_capture_flag(d, false);
  KeRemoveQueueDpc(&d->audioDpc);
  KeFlushQueuedDpcs();
  KIRQL old;
  KeAcquireSpinLock(&d->audioLock, &old);
  cancel_audio_blocks(d);
  d->audioPin = nullptr;
  KeReleaseSpinLock(&d->audioLock, old);
}

// The sound's thread stopped the sample DMA: it restarts from the head, so the ring does too,
// keeping the buffers in order, and the next buffer tells of the gap.
void audio_resync(Device* d) {
  KeRemoveQueueDpc(&d->audioDpc);
  KIRQL old;
  KeAcquireSpinLock(&d->audioLock, &old);
  if (d->audioPin) {
    if (d->audioPosition != kAudioBlocks - 1) rebuild_audio_ring(d);
    d->audioDiscontinuity = true;
  }
  KeReleaseSpinLock(&d->audioLock, old);
}

// The one PCM format: 2 channels of 16 bits at 48000 Hz.
NTSTATUS audio_pin_create(PKSPIN pin, PIRP) {
  Device* d = device_of(KsGetDevice(pin));
  if (!d) return STATUS_UNSUCCESSFUL;
  const KSDATAFORMAT* f = pin->ConnectionFormat;
  if (f->Specifier != KSDATAFORMAT_SPECIFIER_WAVEFORMATEX || f->FormatSize < 82) return STATUS_NO_MATCH;
  const auto* w = reinterpret_cast<const uint8_t*>(f) + 64;
  uint16_t tag, channels, align, bits;
  uint32_t rate, bytesPerSecond;
  std::memcpy(&tag, w, 2);
  std::memcpy(&channels, w + 2, 2);
  std::memcpy(&rate, w + 4, 4);
  std::memcpy(&bytesPerSecond, w + 8, 4);
  std::memcpy(&align, w + 12, 2);
  std::memcpy(&bits, w + 14, 2);
  if (tag != 1 || channels != 2 || rate != 48000 || bits != 16 || align != 4 || bytesPerSecond != 192000)
    return STATUS_NO_MATCH;
  KIRQL old;
  KeAcquireSpinLock(&d->audioLock, &old);
  const bool taken = d->audioPin != nullptr;
  KeReleaseSpinLock(&d->audioLock, old);
  return taken ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
}

NTSTATUS audio_pin_state(PKSPIN pin, KSSTATE to, KSSTATE from) {
  Device* d = device_of(KsGetDevice(pin));
  if (!d) return STATUS_UNSUCCESSFUL;
  if (to == KSSTATE_RUN)
    audio_start(d, pin);
  else if (from == KSSTATE_RUN || to == KSSTATE_STOP)
    audio_stop(d);
  return STATUS_SUCCESS;
}

NTSTATUS audio_pin_close(PKSPIN pin, PIRP) {
  Device* d = device_of(KsGetDevice(pin));
  bool mine = false;
  if (d) {
    KIRQL old;
    KeAcquireSpinLock(&d->audioLock, &old);
    mine = d->audioPin == pin;
    KeReleaseSpinLock(&d->audioLock, old);
  }
  if (mine) audio_stop(d);
  return STATUS_SUCCESS;
}

// Buffers wait at the leading edge until the ring's deferred routine takes them.
NTSTATUS audio_pin_process(PKSPIN) { return STATUS_PENDING; }

// ---- analog capture: dropped frames and data intersection ----

inline constexpr GUID PROPSETID_VIDCAP_DROPPEDFRAMES = guid("C6E13344-30AC-11D0-A18C-00A0C9118956");

// The video pin's frame counts: picture number, drop count, average frame size after the
// 24-byte property head (48 bytes in all).
NTSTATUS dropped_frames_get(PIRP irp, KSIDENTIFIER*, void* data) {
  PKSPIN pin = KsGetPinFromIrp(irp);
  CapturePin* c = pin ? capture_pin(pin) : nullptr;
  if (!c) return STATUS_UNSUCCESSFUL;
  uint64_t pictures = 0, dropped = 0;
  c->counts(&pictures, &dropped);
  auto* b = static_cast<uint8_t*>(data);
  std::memset(b + 24, 0, 24);
  const int64_t number = int64_t(pictures), drops = int64_t(dropped);
  const ULONG average = c->frameSize();
  std::memcpy(b + 24, &number, 8);
  std::memcpy(b + 32, &drops, 8);
  std::memcpy(b + 40, &average, 4);
  irp->IoStatus.Information = 48;
  return STATUS_SUCCESS;
}
const KSPROPERTY_ITEM kDroppedItems[] = {{0, dropped_frames_get, 24, 48, nullptr, nullptr, 0, nullptr, nullptr, 0}};
const KSPROPERTY_SET kVideoPinSets[] = {{&PROPSETID_VIDCAP_DROPPEDFRAMES, 1, kDroppedItems, 0, nullptr}};
const KSAUTOMATION_TABLE kVideoPinAutomation = {1, sizeof(KSPROPERTY_ITEM), kVideoPinSets, 0, 0, nullptr, 0, 0, nullptr};

// KSPROPERTY_PIN_DATAINTERSECTION on the capture filter, for the standard and clock in force.
NTSTATUS capture_intersect(PIRP irp, KSIDENTIFIER* request, void* data) {
  Device* d = device_of_irp(irp);
  if (!d || !d->decoder) return STATUS_UNSUCCESSFUL;
  const ULONG inLen = KsGetRequestInputLength(irp);
  const ULONG outLen = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
  if (inLen < sizeof(KSP_PIN)) return STATUS_INVALID_BUFFER_SIZE;
  cx88::CapturePinKind kind;
  switch (reinterpret_cast<KSP_PIN*>(request)->PinId) {
    case kPinVideoCaptureId: kind = cx88::CapturePinKind::Video; break;
    case kPinVbiId: kind = cx88::CapturePinKind::Vbi; break;
    case kPinAudioCaptureId: kind = cx88::CapturePinKind::Pcm; break;
    default: return STATUS_NO_MATCH;
  }
  uint32_t standard;
  bool pll27;
  {
    std::lock_guard g(d->tuneLock);
    standard = d->decoder->CurrentStandard();
    pll27 = d->decoder->Pll27();
  }
  size_t size = 0;
  const NTSTATUS st = cx88::IntersectRequest(kind, standard, pll27, reinterpret_cast<const uint8_t*>(request), inLen,
                                             static_cast<uint8_t*>(data), data ? outLen : 0, &size);
  if (st == STATUS_SUCCESS || st == STATUS_BUFFER_OVERFLOW) irp->IoStatus.Information = size;
  return st;
}

const KSPIN_DISPATCH kVideoPinDispatch = {video_pin_create, capture_pin_close, capture_pin_process, nullptr, nullptr,
                                          capture_pin_state, nullptr, nullptr, nullptr, nullptr};
const KSPIN_DISPATCH kVbiPinDispatch = {vbi_pin_create, capture_pin_close, capture_pin_process, nullptr, nullptr,
                                        capture_pin_state, nullptr, nullptr, nullptr, nullptr};
const KSPIN_DISPATCH kAudioPinDispatch = {audio_pin_create, audio_pin_close, audio_pin_process, nullptr, nullptr,
                                          audio_pin_state, nullptr, nullptr, nullptr, nullptr};
const KSDATARANGE kPcmRange = {sizeof(KSDATARANGE), 0, 4, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                               KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
const KSDATARANGE* const kPcmRanges[] = {&kPcmRange};

// The six video ranges as bytes, the VBI and the analog input ranges.
struct CaptureRanges {
  std::array<std::array<uint8_t, cx88::vlayout::kRangeMin>, 6> video;
  const KSDATARANGE* videoList[6];
  CaptureRanges() {
    for (size_t i = 0; i < video.size(); ++i) {
      video[i] = cx88::BuildVideoRange(cx88::kVideoRanges[i]);
      videoList[i] = reinterpret_cast<const KSDATARANGE*>(video[i].data());
    }
  }
};
const CaptureRanges& capture_ranges() {
  static const CaptureRanges r;
  return r;
}
const KSDATARANGE kVbiRange = {sizeof(KSDATARANGE), 0, 0, 0, cx88::KSDATAFORMAT_TYPE_VBI, cx88::KSDATAFORMAT_SUBTYPE_RAW8,
                               cx88::KSDATAFORMAT_SPECIFIER_VBI};
const KSDATARANGE kAnalogVideoRange = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_ANALOGVIDEO,
                                       KSDATAFORMAT_SUBTYPE_NONE, KSDATAFORMAT_SPECIFIER_ANALOGVIDEO};
const KSDATARANGE kAnalogAudioRange = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_ANALOGAUDIO,
                                       KSDATAFORMAT_SUBTYPE_NONE, KSDATAFORMAT_SPECIFIER_NONE};
const KSDATARANGE* const kVbiRanges[] = {&kVbiRange};
const KSDATARANGE* const kAnalogVideoRanges[] = {&kAnalogVideoRange};
const KSDATARANGE* const kAnalogAudioRanges[] = {&kAnalogAudioRange};
const GUID kCaptureCategories[] = {KSCATEGORY_VIDEO, KSCATEGORY_CAPTURE};

// The capture filter of each instance: the analog inputs (mediums numbered by the instance),
// the video capture, PCM audio and VBI pins.
enum CapturePinId : ULONG {
  kPinAnalogVideoIn = 0, kPinAnalogAudioIn = 1, kPinVideoCapture = 2, kPinAudioCapture = 3, kPinVbi = 4
};
struct CaptureDescriptors {
  KSPIN_MEDIUM mediums[2];
  KSPIN_DESCRIPTOR_EX pins[5];
  KSFILTER_DESCRIPTOR filter;
};
CaptureDescriptors g_capture[kMaxInstances];

// The capture pins' declared framing; the video and VBI pins replace theirs at creation.
const KSALLOCATOR_FRAMING_EX kFrameFraming = drvcommon::ksrange::framing_anywhere(
    2, 8192, 8192, drvcommon::ksrange::kFramingPreferencesOnly | drvcommon::ksrange::kFramingInPlaceModifier);
const KSALLOCATOR_FRAMING_EX kPcmFraming = drvcommon::ksrange::framing_anywhere(
    25, kAudioFrame, kAudioFrame,
    drvcommon::ksrange::kFramingPreferencesOnly | drvcommon::ksrange::kFramingInPlaceModifier);

const KSFILTER_DESCRIPTOR* capture_descriptor(ULONG instance) {
  static std::once_flag once;
  std::call_once(once, [] {
    const CaptureRanges& r = capture_ranges();
    for (ULONG i = 0; i < kMaxInstances; ++i) {
      CaptureDescriptors& c = g_capture[i];
      c.mediums[0] = {drvcommon::xbar::kDecoderVideoMedium, i, 0};
      c.mediums[1] = {drvcommon::xbar::kDecoderAudioMedium, i, 0};
      c.pins[kPinAnalogVideoIn] = {nullptr, nullptr,
                                   {0, nullptr, 1, &c.mediums[0], 1, kAnalogVideoRanges, KSPIN_DATAFLOW_IN,
                                    KSPIN_COMMUNICATION_BOTH, &PINNAME_VIDEO_ANALOGVIDEOIN,
                                    &PINNAME_VIDEO_ANALOGVIDEOIN, 0, nullptr},
                                   KSPIN_FLAG_USE_STANDARD_TRANSPORT, 1, 1, nullptr, nullptr};
      c.pins[kPinAnalogAudioIn] = {nullptr, nullptr,
                                   {0, nullptr, 1, &c.mediums[1], 1, kAnalogAudioRanges, KSPIN_DATAFLOW_IN,
                                    KSPIN_COMMUNICATION_BOTH, &PINNAME_ANALOG_AUDIO_IN, &PINNAME_ANALOG_AUDIO_IN, 0,
                                    nullptr},
                                   0, 1, 0, nullptr, nullptr};
      c.pins[kPinVideoCapture] = {&kVideoPinDispatch, &kVideoPinAutomation,
                                  {0, nullptr, 0, nullptr, 6, r.videoList, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BOTH,
                                   &PINNAME_VIDEO_CAPTURE, &PINNAME_VIDEO_CAPTURE, 0, nullptr},
                                  KSPIN_FLAG_GENERATE_MAPPINGS | KSPIN_FLAG_INITIATE_PROCESSING_ON_EVERY_ARRIVAL, 1, 0,
                                  &kFrameFraming, nullptr};
      c.pins[kPinAudioCapture] = {&kAudioPinDispatch, nullptr,
                                  {0, nullptr, 0, nullptr, 1, kPcmRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BOTH,
                                   &KSCATEGORY_CAPTURE, &kAudioCapturePinName, 0, nullptr},
                                  KSPIN_FLAG_FIXED_FORMAT | KSPIN_FLAG_GENERATE_MAPPINGS |
                                      KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING,
                                  1, 0, &kPcmFraming, nullptr};
      c.pins[kPinVbi] = {&kVbiPinDispatch, nullptr,
                         {0, nullptr, 0, nullptr, 1, kVbiRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BOTH,
                          &PINNAME_VIDEO_VBI, &PINNAME_VIDEO_VBI, 0, nullptr},
                         KSPIN_FLAG_GENERATE_MAPPINGS | KSPIN_FLAG_INITIATE_PROCESSING_ON_EVERY_ARRIVAL, 1, 0,
                         &kFrameFraming, nullptr};
      c.filter = {&kCaptureDispatch, &kCaptureAutomation, KSFILTER_DESCRIPTOR_VERSION, 0, &kCaptureReference, 5,
                  sizeof(KSPIN_DESCRIPTOR_EX), c.pins, 2, kCaptureCategories, 0, 0, nullptr, 0, nullptr, nullptr};
    }
  });
  return &g_capture[instance].filter;
}

// ---- crossbar ----

inline constexpr GUID kCrossbarReference = guid("5B2E4C1A-6F3D-4E8B-9A71-2C4D8E0F1A36");

// A crossbar command on the board (tuneLock held): input types 0-3 select the video decoder's
// input 1-4 (S-video, tuner, composite, video port), 4 and 5 the tuner or line audio, 6 no
// audio input (GPIO bits 1-3 outputs, bits 2 and 3 low); GPIO bits by the write-mask form;
// the input multiplexer of the video decoder. A route that leaves the decoder on the video
// port shares one scaler between both fields.
void route_input(Device* d, const drvcommon::xbar::Command& c) {
  using namespace drvcommon::xbar;
  switch (c.code) {
    case kSelectInput:
      if (c.p1 <= 3) {
        d->decoder->SetInputType(c.p1 + 1);
        d->scaler->setInput(c.p1 + 1);
      } else if (c.p1 <= 6) {
        d->audioInput = c.p1;
        if (c.p1 == kNoAudioInput) {
          const uint32_t bit1 = rd(d, cx88::reg::kGpio0) & 0x2;
          wr(d, cx88::reg::kGpio0, 0x0C * 0x010100u);
          wr(d, cx88::reg::kGpio0, 0x020200u | bit1);
        }
      }
      break;
    case kSetGpio:
      if (c.p2 < 8) wr(d, cx88::reg::kGpio0, (1u << c.p2) * 0x010101u);
      break;
    case kClearGpio:
      if (c.p2 < 8) wr(d, cx88::reg::kGpio0, (1u << c.p2) * 0x010100u);
      break;
    case kInputMux:
      d->decoder->SetInputMux(c.p3);
      break;
    default:
      return;
  }
  d->scaler->setShared((rd(d, 0x310104) >> 17 & 1) && (rd(d, 0x310194) & 1));
}

NTSTATUS start_crossbar(Device* d) {
  ULONG videoRoute = 0, force = 0;
  std::vector<drvcommon::xbar::PinRecord> pins;
  HANDLE key = nullptr, data = nullptr;
  if (NT_SUCCESS(IoOpenDeviceRegistryKey(d->ks->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key))) {
    pins = drvcommon::xbar::ReadPins(key);
    if (NT_SUCCESS(ZwOpenKey(&data, KEY_READ, key, "DriverData"))) {
      ks_read_dword(data, "VideoInputPin", &videoRoute);
      ks_read_dword(data, "ForceAudioWithVideoPin", &force);
      ZwClose(data);
    }
    ZwClose(key);
  }
  std::lock_guard g(d->tuneLock);
  d->crossbar = ks::pool_new<drvcommon::xbar::Crossbar>(kTag, std::move(pins), LONG(videoRoute), force != 0,
                                                         [d](const drvcommon::xbar::Command& c) { route_input(d, c); });
  return d->crossbar ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// The crossbar set: the request's fields come with the property; the answer goes to `data`.
NTSTATUS crossbar_property(PIRP irp, KSIDENTIFIER* p, void* data, bool set) {
  Device* d = device_of_irp(irp);
  if (!d || !d->crossbar) return STATUS_UNSUCCESSFUL;
  ULONG got = 0;
  std::lock_guard g(d->tuneLock);
  const NTSTATUS st = drvcommon::xbar::CrossbarRequest(*d->crossbar, p, data, set, ULONG(d->instance), &got);
  if (NT_SUCCESS(st) && !set) irp->IoStatus.Information = got;
  return st;
}
NTSTATUS crossbar_get(PIRP irp, KSIDENTIFIER* p, void* data) { return crossbar_property(irp, p, data, false); }
NTSTATUS crossbar_set(PIRP irp, KSIDENTIFIER* p, void* data) { return crossbar_property(irp, p, data, true); }

const KSPROPERTY_ITEM kCrossbarItems[] = {{0, crossbar_get, 32, 32, nullptr, nullptr, 0, nullptr, nullptr, 0},
                                          {1, crossbar_get, 64, 64, nullptr, nullptr, 0, nullptr, nullptr, 0},
                                          {2, crossbar_get, 40, 40, nullptr, nullptr, 0, nullptr, nullptr, 0},
                                          {3, crossbar_get, 40, 40, crossbar_set, nullptr, 0, nullptr, nullptr, 0}};
const KSPROPERTY_SET kCrossbarSets[] = {{&drvcommon::xbar::PROPSETID_VIDCAP_CROSSBAR, 4, kCrossbarItems, 0, nullptr}};
const KSAUTOMATION_TABLE kCrossbarAutomation = {1, sizeof(KSPROPERTY_ITEM), kCrossbarSets, 0, 0, nullptr, 0, 0, nullptr};
const GUID kCrossbarCategories[] = {drvcommon::xbar::KSCATEGORY_CROSSBAR};
const KSFILTER_DESCRIPTOR kCrossbarFilter = {nullptr, &kCrossbarAutomation, KSFILTER_DESCRIPTOR_VERSION, 0,
                                             &kCrossbarReference, 0, sizeof(KSPIN_DESCRIPTOR_EX), nullptr, 1,
                                             kCrossbarCategories, 0, 0, nullptr, 0, nullptr, nullptr};

// The crossbar's pins for the graph builder: its inputs, then the two decoder outputs, each
// with its medium numbered by the board's instance.
NTSTATUS register_crossbar_pins(Device* d) {
  return drvcommon::xbar::RegisterCrossbar(d->ks->FunctionalDeviceObject, *d->crossbar, ULONG(d->instance));
}

// ---- TV audio filter ----

inline constexpr GUID kTvAudioOutMedium = guid("A19DC0E3-3B39-11D1-905F-0000C0CC16BA");
inline constexpr GUID kTvAudioReference = guid("F63040ED-C11A-406D-B133-D79288D829FD");
// The mode bits a request may carry: mono, stereo and the three languages.
constexpr ULONG kTvAudioModeBits = 0x73;

// The TV audio set: capabilities with the filter's two mediums, the mode (get and set) and the
// modes the signal offers now, all through the board's TV sound.
NTSTATUS tvaudio_get(PIRP irp, KSIDENTIFIER* p, void* data) {
  Device* d = device_of_irp(irp);
  if (!d || !d->audio) return STATUS_UNSUCCESSFUL;
  uint8_t* out = static_cast<uint8_t*>(data);
  switch (p->Id) {
    case 0:
      drvcommon::tvaudio::put_caps(data, d->audio->Capabilities(), {kTvAudioMedium, ULONG(d->instance), 0},
                                   {kTvAudioOutMedium, ULONG(d->instance), 0});
      irp->IoStatus.Information = 80;
      return STATUS_SUCCESS;
    case 1:
    case 2:
      std::memset(out + 24, 0, 8);
      put_u32(data, 24, p->Id == 1 ? d->audio->GetCurrentMode() : d->audio->GetAvailableModes());
      irp->IoStatus.Information = 32;
      return STATUS_SUCCESS;
    default:
      return STATUS_NOT_FOUND;
  }
}

// A mode of no known bit, or none at all, is refused before it reaches the sound objects.
NTSTATUS tvaudio_set(PIRP irp, KSIDENTIFIER* p, void* data) {
  Device* d = device_of_irp(irp);
  if (!d || !d->audio) return STATUS_UNSUCCESSFUL;
  if (p->Id != 1) return STATUS_NOT_FOUND;
  const ULONG mode = get_u32(data, 24);
  if (!mode || (mode & ~kTvAudioModeBits)) return STATUS_INVALID_PARAMETER;
  d->audio->SetTVAudioMode(mode);
  return STATUS_SUCCESS;
}

using TvAudioFilter = drvcommon::tvaudio::Filter<tvaudio_get, tvaudio_set, kTvAudioReference>;

// The TV audio filter's pins for the graph builder: the input from the tuner, the output to the
// crossbar, by medium numbered with the board's instance.
NTSTATUS register_tvaudio_pins(Device* d) {
  return drvcommon::tvaudio::register_pins(d->ks->FunctionalDeviceObject, {kTvAudioMedium, ULONG(d->instance), 0},
                                           {kTvAudioOutMedium, ULONG(d->instance), 0});
}

// ---- infrared polling ----

void write_driver_dword(Device* d, const char* name, ULONG v) { drvcommon::write_driver_dword(d->ks, name, v); }

void write_ir_code(Device* d, ULONG v) { write_driver_dword(d, "OskaIrCode", v); }

// The mute partner: a driver of another maker that plays the board's analogue sound. It
// registers an interface of this class and answers query-interface requests of the command
// type: 1 mute, 2 identify (writes its board id), 3 unmute.
inline constexpr GUID kMutePartnerClass = guid("19689BF6-C384-48FD-AD51-90E58C79F70B");
inline constexpr GUID kMutePartnerCommand = guid("DD24F816-715B-4AFC-8A1B-FB1580CEB951");

NTSTATUS partner_done(PDEVICE_OBJECT, PIRP, void* event) {
  KeSetEvent(static_cast<PKEVENT>(event), 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;  // the IRP is ours to free
}

// One command to the driver stack at `top`: the query's status, the block's result word in
// *result (0 when the partner did it). Identify passes `id` for the partner's board id.
NTSTATUS partner_send(PDEVICE_OBJECT top, uint32_t command, uint32_t* id, uint32_t* result) {
  alignas(8) uint8_t block[24] = {};
  const uint32_t unsuccessful = 0xC0000001;
  std::memcpy(block, &command, 4);
  std::memcpy(block + 4, &unsuccessful, 4);
  if (command == 2) std::memcpy(block + 8, &id, sizeof id);
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = IRP_MJ_PNP;
  sl->MinorFunction = IRP_MN_QUERY_INTERFACE;
  sl->Parameters.QueryInterface.InterfaceType = &kMutePartnerCommand;
  sl->Parameters.QueryInterface.Size = sizeof block;
  sl->Parameters.QueryInterface.Version = 1;
  sl->Parameters.QueryInterface.Interface = reinterpret_cast<INTERFACE*>(block);
  sl->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, partner_done, &done, TRUE, TRUE, TRUE);
  if (IoCallDriver(top, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  const NTSTATUS st = irp->IoStatus.Status;
  IoFreeIrp(irp);
  std::memcpy(result, block + 4, 4);
  return st;
}

// The TV sound of the device, its settings in the device's DriverData.
class DeviceAudio final : public osk88avs::VCAP_Audio {
 public:
  DeviceAudio(Device* d, uint32_t revision)
      : VCAP_Audio(d->regs, revision, d->locationKey, d->gpio), d_(d) {}
  ~DeviceAudio() override { StopTrackingThread(); }
  bool ReadDword(const char* name, uint32_t* v) override {
    ULONG value = 0;
    if (!drvcommon::read_driver_dword(d_->ks, name, &value)) return false;
    *v = value;
    return true;
  }
  void WriteDword(const char* name, uint32_t v) override { write_driver_dword(d_, name, v); }
  void SampleDmaStopped() override { audio_resync(d_); }
  // The partner of this board is the one that identifies with our board id; the others are
  // left alone. Each command looks the partner up again (it may come and go).
  bool PartnerCommand(uint32_t command) override {
    std::vector<std::string> links;
    if (!NT_SUCCESS(IoGetDeviceInterfaces(kMutePartnerClass, nullptr, 0, &links))) return false;
    for (const std::string& link : links) {
      ks::ActiveInterface found;
      if (!ks::find_interface(link, &found) || !found.pdo) continue;
      PDEVICE_OBJECT top = IoGetAttachedDeviceReference(found.pdo);
      if (!top) continue;
      uint32_t id = 0xFFFFFFFF, result = 0;
      const bool mine = NT_SUCCESS(partner_send(top, 2, &id, &result)) && id == BoardId();
      const bool done = mine && NT_SUCCESS(partner_send(top, command, nullptr, &result)) && result == 0;
      ObDereferenceObject(top);
      if (mine) return done;
    }
    return false;
  }

 private:
  Device* d_;
};

// The TV sound of the device: settings read, started unless the board has no audio output.
NTSTATUS start_tv_audio(Device* d) {
  const uint32_t revision = rd(d, 0x2F0008) & 0xFF;
  DeviceAudio* a = ks::pool_new<DeviceAudio>(kTag, d, revision);
  if (!a) return STATUS_INSUFFICIENT_RESOURCES;
  a->Init();
  d->audio = a;
  uint32_t disable = 0;
  a->ReadDword("DisableAudioOutPin", &disable);
  if (!disable && a->StartTrackingThread() != 0) return STATUS_INSUFFICIENT_RESOURCES;
  return STATUS_SUCCESS;
}

void stop_tv_audio(Device* d) {
  if (!d->audio) return;
  d->audio->StopTrackingThread();
  ks::pool_delete(static_cast<DeviceAudio*>(d->audio), kTag);
  d->audio = nullptr;
}

uint32_t read_ir(Device* d) {
  uint8_t b[4] = {};
  d->i2c->SetClockRate(cx88::I2cImp::kDefaultRate);
  if (!d->i2c->Read(0xD6, 4, b)) return 0;
  uint32_t v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return v == 0xFFFFFFFF || v == 0 ? 0 : v << 8;
}

void ir_thread(void* context) {
  auto* d = static_cast<Device*>(context);
  write_ir_code(d, 0);
  drvcommon::IrReporter reporter;
  for (;;) {
    const uint32_t code = d->irPaused ? 0 : read_ir(d);
    if (!d->irPoller.wait_ms(reporter.report(d->ks, code, 333))) break;
  }
  write_ir_code(d, 0);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

NTSTATUS ir_start(Device* d) { return d->irPoller.start(ir_thread, d); }

// Stops the poller and joins its thread before anything it uses goes.
void ir_stop(Device* d) { d->irPoller.stop(); }

// ---- device dispatch ----

NTSTATUS dev_add(PKSDEVICE ks) {
  auto* d = ks::pool_new<Device>(kTag);
  if (!d) return STATUS_INSUFFICIENT_RESOURCES;
  d->ks = ks;
  KeInitializeSpinLock(&d->lock);
  KeInitializeDpc(&d->dpc, ts_dpc, d);
  KeInitializeSpinLock(&d->audioLock);
  KeInitializeSpinLock(&d->dmaControlLock);
  KeInitializeDpc(&d->audioDpc, audio_dpc, d);
  d->videoEngine.setup(d, kVideoEngineOffset, kVideoText, 0x180040, 0x31C020, 0x31C030, 1u << 0, 1u << 4, 0x01);
  d->vbiEngine.setup(d, kVbiEngineOffset, kVbiText, 0x180100, 0x31C02C, 0x31C03C, 1u << 3, 1u << 7, 0x08);
  ks->Context = d;
  return STATUS_SUCCESS;
}

void write_friendly_name(Device* d, PKSFILTERFACTORY f, const char* name, bool numbered = true) {
  char text[96];
  if (numbered) {
    std::snprintf(text, sizeof text, "VantraHDTV, %s%u", name, unsigned(d->instance + 1));
  } else {
    std::snprintf(text, sizeof text, "VantraHDTV, %s", name);
  }
  drvcommon::write_friendly_name(f, text);
}

// Board configuration from the EEPROM: the signature at 252 tells where the product number
// lies; the product number selects the board's configuration index.
constexpr uint16_t kMakerSignatures[] = {0x4D56, 0x5654, 0x4F53};
struct BoardConfig {
  uint32_t product;
  ULONG index;
};
constexpr BoardConfig kBoardConfigs[] = {{88011, 12}, {88012, 12}, {88019, 28}, {88021, 29}, {88031, 31}};

ULONG config_index(Device* d, ULONG type) {
  auto read = [&](uint8_t off, uint8_t* out, uint32_t n) {
    d->i2c->SetClockRate(cx88::I2cImp::kDefaultRate);
    return d->i2c->WriteThenRead(0xA0, 1, &off, n, out);
  };
  uint8_t b[5] = {};
  uint16_t signature = 0;
  if (read(252, b, 4)) signature = uint16_t(b[2] << 8 | b[3]);
  const uint8_t at = signature == kMakerSignatures[0] ? 68
                     : signature == kMakerSignatures[1] || signature == kMakerSignatures[2] ? 4
                                                                                            : 20;
  uint32_t product = 0;
  if (read(at, b, 5)) {
    for (uint8_t c : b) {
      if (c < '0' || c > '9') {
        product = 0;
        break;
      }
      product = product * 10 + uint32_t(c - '0');
    }
  }
  for (const auto& c : kBoardConfigs)
    if (product && c.product == product) return c.index;
  if ((type <= 256 ? type + 256 : type) == 283) return 47;
  return signature == kMakerSignatures[0] ? 16 : 21;
}

void dev_stop(PKSDEVICE ks, PIRP);

// A front end of the chip library for `type`; it holds a reference of the I2C master of its own.
chiplib::COskaTuner* make_tuner(Device* d, ULONG type) {
  d->i2c->AddRef();
  auto* t = ks::pool_new<chiplib::COskaTuner>(kTag, d->i2c, d->gpio, type, uint8_t(0), uint8_t(0), nullptr, 1u,
                                              chiplib::ChipProfile{});
  if (!t) d->i2c->Release();
  return t;
}

drvcommon::Network network_of(ULONG bdaType) {
  if (bdaType <= 256) return drvcommon::Network::None;
  const uint32_t mask = chiplib::COskaTuner::GetTunerStandardMask(bdaType);
  if (mask & 0x10000) return drvcommon::Network::Atsc;
  if (mask & 0x20000) return drvcommon::Network::Dvbt;
  if (mask & 0x80000) return drvcommon::Network::Dvbs;
  return drvcommon::Network::None;
}

// The analog video decoder and the capture paths, configured from DriverData: the clock
// (`Pll27`), the VActive and 656-output settings and the starting video standard.
NTSTATUS start_analog_video(Device* d) {
  const uint32_t revision = rd(d, 0x2F0008) & 0xFF;
  ULONG pll27 = 0, standard = cx88::vstd::NtscM, colourKill = 1;
  const ULONG vactive525 = revision < 5 ? 478 : 480;
  ULONG v[4] = {vactive525, vactive525, 576, 576}, delays[4] = {46, 46, 32, 32}, pinMux = 0, vbos = 0x40A00;
  HANDLE key = nullptr, data = nullptr;
  if (NT_SUCCESS(IoOpenDeviceRegistryKey(d->ks->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key))) {
    if (NT_SUCCESS(ZwOpenKey(&data, KEY_READ, key, "DriverData"))) {
      ks_read_dword(data, "Pll27", &pll27);
      ks_read_dword(data, "VideoStandard", &standard);
      ks_read_dword(data, "ColorKillEnable", &colourKill);
      const char* const vnames[4] = {"VActiveOdd525", "VActiveEven525", "VActiveOdd625", "VActiveEven625"};
      const char* const dnames[4] = {"Out656VDelayOdd625", "Out656VDelayEven625", "Out656VDelayOdd525",
                                     "Out656VDelayEven525"};
      for (int i = 0; i < 4; ++i) {
        ks_read_dword(data, vnames[i], &v[i]);
        ks_read_dword(data, dnames[i], &delays[i]);
      }
      ks_read_dword(data, "PinMuxIO", &pinMux);
      ks_read_dword(data, "VBOSControl", &vbos);
      ZwClose(data);
    }
    ZwClose(key);
  }
  d->decoder = ks::pool_new<cx88::Decoder>(kTag, d->regs, revision, pll27 != 0, true);
  d->scaler = ks::pool_new<cx88::VideoScaler>(kTag, d->regs);
  if (!d->decoder || !d->scaler) return STATUS_INSUFFICIENT_RESOURCES;
  d->decoder->SetVActive(v[0], v[1], v[2], v[3]);
  d->decoder->Set656Delays(delays[0], delays[1], delays[2], delays[3]);
  d->decoder->SetPinMux(pinMux);
  d->decoder->SetVbosControl(vbos);
  d->decoder->SetColorKill(colourKill == 1);
  d->scaler->setPll27(pll27 != 0);
  std::lock_guard g(d->tuneLock);
  set_video_standard(d, standard);
  return STATUS_SUCCESS;
}

NTSTATUS dev_start(PKSDEVICE ks, PIRP irp, PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST) {
  Device* d = device_of(ks);
  if (d->started) dev_stop(ks, irp);
  build_descriptors();
  const CM_PARTIAL_RESOURCE_DESCRIPTOR *mem = nullptr, *intr = nullptr;
  for (const auto& r : translated->descriptors) {
    if (r.Type == CmResourceTypeMemory && !mem) mem = &r;
    if (r.Type == CmResourceTypeInterrupt && !intr) intr = &r;
  }
  if (!mem || !intr) return STATUS_INSUFFICIENT_RESOURCES;

  // Location key: bus number and device number.
  ULONG bus = 0, address = 0, got = 0;
  IoGetDeviceProperty(ks->PhysicalDeviceObject, DevicePropertyBusNumber, 4, &bus, &got);
  IoGetDeviceProperty(ks->PhysicalDeviceObject, DevicePropertyAddress, 4, &address, &got);
  const ULONG key = (bus == 0xFFFFFFFF ? 0 : bus << 16) | ((address >> 16) & 0xFFFF);
  d->instance = take_instance(key);
  if (d->instance < 0) return STATUS_INSUFFICIENT_RESOURCES;
  d->locationKey = key;

  NTSTATUS st = d->memory.open(ks, *mem, kCommonSize);
  if (NT_SUCCESS(st)) {
    st = STATUS_INSUFFICIENT_RESOURCES;
    d->regs = ks::pool_new<cx88::MmioSpace>(kTag, d->memory.window, d->memory.windowLength);
    if (d->regs) {
      wr(d, reg::kTsIntMask, 0);
      cx88::InitializeChip(*d->regs, rd(d, 0x2F0008) & 0xFF);
      st = IoConnectInterrupt(&d->interrupt, isr, d, nullptr, intr->u.Interrupt.Vector, KIRQL(DEVICE_LEVEL_BASE + 1),
                              KIRQL(DEVICE_LEVEL_BASE + 1),
                              intr->Flags == CM_RESOURCE_INTERRUPT_LATCHED ? Latched : LevelSensitive,
                              intr->ShareDisposition == CmResourceShareShared, intr->u.Interrupt.Affinity, FALSE);
    }
  }
  if (NT_SUCCESS(st)) {
    d->i2c = cx88::I2cImp::create(d->regs, d);
    d->gpio = ks::pool_new<cx88::GpioAccessor>(kTag, d->regs);
    if (!d->i2c || !d->gpio) st = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (NT_SUCCESS(st)) st = start_analog_video(d);
  if (NT_SUCCESS(st)) st = start_tv_audio(d);
  if (NT_SUCCESS(st)) st = start_crossbar(d);
  if (NT_SUCCESS(st)) {
    HANDLE dkey = nullptr, data = nullptr;
    ULONG tv2Type = 0;
    if (NT_SUCCESS(IoOpenDeviceRegistryKey(ks->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &dkey))) {
      if (NT_SUCCESS(ZwCreateKey(&data, KEY_ALL_ACCESS, dkey, "DriverData"))) {
        const ULONG ui = key & 0xFFFF;
        ZwSetValueKey(data, "OskaUiNumber", 0, REG_DWORD, &ui, 4);
        ks_read_dword(data, "BdaTunerType", &d->bdaType);
        ks_read_dword(data, "TunerType", &d->tvType);
        ks_read_dword(data, "Tuner2Type", &tv2Type);
        ULONG v = 0;
        if (NT_SUCCESS(ks_read_dword(data, "TunerCountryCode", &v))) d->tvCountry = LONG(v);
        v = 1;
        ks_read_dword(data, "TunerUsePllTuningStrategy", &v);
        d->tvUsePll = v != 0;
        ZwClose(data);
      }
      ZwClose(dkey);
    }
    read_ts_settings(d);
    // Only a library type (above 256) of a known network makes the BDA front end; types 1-6
    // name networks without one, so the board starts without BDA filters.
    d->network = network_of(d->bdaType);
    if (d->network != drvcommon::Network::None) {
      d->tuner = make_tuner(d, d->bdaType);
      if (!d->tuner) {
        st = STATUS_INSUFFICIENT_RESOURCES;
      } else {
        std::lock_guard g(d->tuneLock);
        d->tuner->setMode(1);  // digital
        d->countryReads = 4;
        look_up_country(d);
      }
    }
    // The TV tuner object's own front end(s), when the board names a TV tuner type.
    if (NT_SUCCESS(st) && d->tvType) {
      d->tvTuner = make_tuner(d, d->tvType);
      if (d->tvTuner && tv2Type) d->tvTuner2 = make_tuner(d, tv2Type);
      if (!d->tvTuner || (tv2Type && !d->tvTuner2)) {
        st = STATUS_INSUFFICIENT_RESOURCES;
      } else {
        std::lock_guard g(d->tuneLock);
        d->tvMode = d->tvType > 256 ? kModeAtsc : kModeTv;
        d->tvTuner->setMode(d->tvType > 256 ? 1 : d->tvMode);
      }
    }
    if (NT_SUCCESS(st)) {
      const ULONG index = config_index(d, d->bdaType ? d->bdaType : d->tvType);
      d->irEnabled = index == 12 || index == 28 || index == 29 || index == 31 || index == 47 || index == 51;
      if (d->irEnabled) d->gpio->setBits(0x20, 0);
      d->capFlags = (d->irEnabled ? 0x10000u | (index != 47 ? 0x4000u : 0u) : 0u) |
                    (d->tvTuner ? d->tvTuner->capabilityFlags() : 0u);
      if (d->tvTuner && (d->capFlags & 0x20000)) {
        // A firmware-loaded tuner is tuned once and parked until the first request.
        std::lock_guard g(d->tuneLock);
        tune_tv(d, 67250000, d->tvCountry, 0);
        power_down_tv(d);
      }
      write_driver_dword(d, "TunerIrEnabled", d->irEnabled ? 2 : 0);
    }
  }
  if (NT_SUCCESS(st)) {
    PKSFILTERFACTORY cap = nullptr;
    st = KsCreateFilterFactory(ks->FunctionalDeviceObject, capture_descriptor(ULONG(d->instance)), nullptr, nullptr, 0, nullptr, nullptr, &cap);
    if (NT_SUCCESS(st)) write_friendly_name(d, cap, "WDM Video Capture");
  }
  if (NT_SUCCESS(st)) {
    PKSFILTERFACTORY xbar = nullptr;
    st = KsCreateFilterFactory(ks->FunctionalDeviceObject, &kCrossbarFilter, nullptr, nullptr, 0, nullptr, nullptr, &xbar);
    if (NT_SUCCESS(st)) st = register_crossbar_pins(d);
    if (NT_SUCCESS(st)) write_friendly_name(d, xbar, "WDM Crossbar");
  }
  if (NT_SUCCESS(st) && d->tuner) {
    PKSFILTERFACTORY ts = nullptr, tuner = nullptr;
    InstanceDescriptors& s = g_desc[d->instance];
    st = KsCreateFilterFactory(ks->FunctionalDeviceObject, &s.tsFilter, nullptr, nullptr, 0, nullptr, nullptr, &ts);
    if (NT_SUCCESS(st)) st = BdaCreateFilterFactoryEx(ks, &s.tunerInitial, tuner_template(d), &tuner);
    if (NT_SUCCESS(st)) {
      write_friendly_name(d, ts, "Transport Stream Capture");
      write_friendly_name(d, tuner, "BDA Tuner");
    }
  }
  if (NT_SUCCESS(st) && d->tvTuner) {
    PKSFILTERFACTORY tv = nullptr;
    st = KsCreateFilterFactory(ks->FunctionalDeviceObject, &kTvFilter, nullptr, nullptr, 0, nullptr, nullptr, &tv);
    if (NT_SUCCESS(st)) write_friendly_name(d, tv, "NTSC/ATSC WDM TvTuner", false);
    PKSFILTERFACTORY tva = nullptr;
    if (NT_SUCCESS(st))
      st = KsCreateFilterFactory(ks->FunctionalDeviceObject, &TvAudioFilter::kDescriptor, nullptr, nullptr, 0, nullptr, nullptr, &tva);
    if (NT_SUCCESS(st)) st = register_tvaudio_pins(d);
    if (NT_SUCCESS(st)) write_friendly_name(d, tva, "TvAudio");
  }
  if (NT_SUCCESS(st) && d->irEnabled) st = ir_start(d);
  if (!NT_SUCCESS(st)) {
    dev_stop(ks, irp);
    return st;
  }
  d->started = true;
  return STATUS_SUCCESS;
}

void dev_stop(PKSDEVICE ks, PIRP) {
  Device* d = device_of(ks);
  if (!d) return;
  d->powerThread.join();
  ir_stop(d);
  stop_tv_audio(d);
  if (d->interrupt) {
    KIRQL old;
    KeAcquireSpinLock(&d->lock, &old);
    ts_stop_locked(d);
    KeReleaseSpinLock(&d->lock, old);
    IoDisconnectInterrupt(d->interrupt);
    d->interrupt = nullptr;
  }
  KeRemoveQueueDpc(&d->dpc);
  for (RiscEngine* e : {&d->videoEngine, &d->vbiEngine}) KeRemoveQueueDpc(&e->dpc);
  KeRemoveQueueDpc(&d->audioDpc);
  KeFlushQueuedDpcs();
  if (d->tuner) {
    std::lock_guard g(d->tuneLock);
    d->tuner->powerDown();
  }
  ks::pool_delete(d->tuner, kTag);
  d->tuner = nullptr;
  ks::pool_delete(d->tvTuner, kTag);
  d->tvTuner = nullptr;
  ks::pool_delete(d->tvTuner2, kTag);
  d->tvTuner2 = nullptr;
  if (d->i2c) d->i2c->Release();
  d->i2c = nullptr;
  ks::pool_delete(d->gpio, kTag);
  d->gpio = nullptr;
  if (d->crossbar) write_driver_dword(d, "VideoInputPin", ULONG(d->crossbar->videoRoute()));
  ks::pool_delete(d->crossbar, kTag);
  d->crossbar = nullptr;
  ks::pool_delete(d->scaler, kTag);
  d->scaler = nullptr;
  ks::pool_delete(d->decoder, kTag);
  d->decoder = nullptr;
  ks::pool_delete(d->regs, kTag);
  d->regs = nullptr;
  d->memory.close(ks);
  free_instance(d->instance);
  d->instance = -1;
  d->started = false;
}

void dev_remove(PKSDEVICE ks, PIRP irp) {
  Device* d = device_of(ks);
  if (!d) return;
  if (d->started) dev_stop(ks, irp);
  ks::pool_delete(d, kTag);
  ks->Context = nullptr;
}

// A low-power state while the TS capture runs would leave the stream stopped for good: it is
// refused until the capture stops.
NTSTATUS dev_query_power(PKSDEVICE ks, PIRP, DEVICE_POWER_STATE to, DEVICE_POWER_STATE, SYSTEM_POWER_STATE,
                         SYSTEM_POWER_STATE, ULONG) {
  Device* d = device_of(ks);
  if (!d || to == PowerDeviceD0) return STATUS_SUCCESS;
  KIRQL old;
  KeAcquireSpinLock(&d->lock, &old);
  const bool busy = d->tsRunning;
  KeReleaseSpinLock(&d->lock, old);
  return busy ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
}

// Front ends lose their state in a low-power state: both are powered down on the way there.
void power_down_front_ends(Device* d) {
  std::lock_guard g(d->tuneLock);
  if (d->tuner) d->tuner->powerDown();
  if (d->tvTuner) d->tvTuner->powerDown();  // its frequency is kept for the way back
}

// On the way back: the TV tuner gets its country, is initialised and tuned to its frequency
// again; the BDA front end is initialised and tuned to the last carrier it locked on, so a
// stream that ran goes on.
void power_up_thread(void* context) {
  auto* d = static_cast<Device*>(context);
  {
    std::lock_guard g(d->tuneLock);
    if (d->tvTuner) {
      if (d->tvCountry != -1) set_tv_country(d, d->tvCountry);
      d->tvTuner->initialize(1);
      // The channel bandwidth a request set is lost with the tuner's state: sent again before
      // the tune, or the frequency comes back on the wrong oscillator offset.
      if (d->tvBandwidth) {
        d->irPaused = true;
        select_tuner(d, 0)->setBandwidth(d->tvBandwidth);
        d->irPaused = false;
      }
      const ULONG hz = d->tvFrequency;
      d->tvFrequency = 0;
      if (hz && hz != kParkFrequency) {
        tune_tv(d, hz, -1, 1);
      } else {
        d->tvFrequency = hz;
      }
      if (d->tvType == 277) {
        const uint32_t level = 64;
        d->tvTuner->setProperty(10, &level, sizeof level);
      }
    }
    if (d->tuner) {
      d->tuner->initialize(0);
      d->tuner->setMode(1);
      d->resource.invalidate();
    }
  }
  if (d->tuner && d->network != drvcommon::Network::Dvbs) {
    uint32_t khz, bandwidth;
    LONG modulation;
    {
      std::lock_guard g(d->tuneLock);
      khz = d->lastTune.khz;
      bandwidth = d->lastTune.bandwidth;
      modulation = d->lastTune.modulation;
    }
    if (khz) tune(d, khz, bandwidth, modulation);
  }
  PsTerminateSystemThread(STATUS_SUCCESS);
}

// A low-power state granted while the capture runs stops its DMA and powers the front ends
// down; the TV sound stops tracking and the video decoder's registers, which the chip loses
// there, are saved last. Back in D0 they are written back first, the ring restarts (with a
// discontinuity), the sound tracks again and a joined thread brings the front ends back, so
// the stream resumes rather than staying stopped.
void dev_set_power(PKSDEVICE ks, PIRP, DEVICE_POWER_STATE to, DEVICE_POWER_STATE from) {
  Device* d = device_of(ks);
  if (!d || !d->started) return;
  if (to != PowerDeviceD0 && from == PowerDeviceD0) {
    pause_ts(d);
    d->powerThread.join();
    power_down_front_ends(d);
    if (d->audio) {
      d->audioTrackingBeforeD3 = d->audio->Tracking();
      d->audio->StopTrackingThread();
    }
    std::lock_guard g(d->tuneLock);
    d->decoder->SaveRegisters();
  } else if (to == PowerDeviceD0 && from != PowerDeviceD0) {
    {
      // The chip comes back without its set-up and SRAM channels: both again first, then the
      // decoder's saved registers over the set-up's defaults.
      std::lock_guard g(d->tuneLock);
      cx88::InitializeChip(*d->regs, rd(d, 0x2F0008) & 0xFF);
      d->decoder->RestoreRegisters();
    }
    d->powerThread.join();
    d->powerThread.start(power_up_thread, d);
    resume_ts(d);
    if (d->audio && d->audioTrackingBeforeD3) d->audio->StartTrackingThread();
  }
}

// Interfaces for sibling drivers: the board's I2C master (a reference the caller releases)
// and the board's location key. Requests come from kernel callers only (checked), with an
// interface buffer of at least 8 bytes and version 1 for the master; others keep the status.
inline constexpr GUID kI2cMasterInterface = guid("03B67EA5-742A-475A-A7A6-DCEE5E22D221");

NTSTATUS dev_query_interface(PKSDEVICE ks, PIRP irp) {
  Device* d = device_of(ks);
  const bool ready = d && d->started && d->i2c;
  return drvcommon::query_board_interface(irp, kI2cMasterInterface, 1, ready ? d->i2c : nullptr,
                                          ready ? d->locationKey : 0);
}

const KSDEVICE_DISPATCH kDeviceDispatch = {dev_add, dev_start, nullptr, nullptr, nullptr, dev_stop, nullptr,
                                           nullptr, dev_remove, nullptr, nullptr, dev_query_power, dev_set_power,
                                           dev_query_interface};
const KSDEVICE_DESCRIPTOR kDeviceDescriptor = {&kDeviceDispatch, 0, nullptr, 0x100};

}  // namespace

ULONG instances_in_use() {
  std::lock_guard g(g_instances_m);
  ULONG n = 0;
  for (bool u : g_instance_used) n += u ? 1 : 0;
  return n;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, const char* registryPath) {
  return KsInitializeDriver(driver, registryPath, &kDeviceDescriptor);
}

}  // namespace osk88avs

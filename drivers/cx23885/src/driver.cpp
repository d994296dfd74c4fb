// The CX23885 capture driver's device and digital road: start-up (register window, shared
// interrupt served by the dispatch list, DMA adapter and common buffer, the three I2C buses,
// GPIO, chip and board detection, UI number), the tuners' library objects and their
// ownership, one transport-stream capture filter per tuner over its port's RISC ring, one BDA
// tuner filter per digital tuner, the infrared poller, power states and the interfaces for
// sibling drivers.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "chiplib/tuner.h"
#include "cx88/capture_formats.h"
#include "drvcommon/crossbar.h"
#include "drvcommon/bda_tuner.h"
#include "drvcommon/country.h"
#include "drvcommon/custom_set.h"
#include "drvcommon/device.h"
#include "drvcommon/frame_info.h"
#include "drvcommon/ks_ranges.h"
#include "drvcommon/packetizer.h"
#include "drvcommon/tv_audio.h"
#include "frontend/combinations.h"
#include "ks/bda.h"
#include "ks/hal.h"
#include "osk885avs/avcore.h"
#include "osk885avs/bda.h"
#include "osk885avs/board.h"
#include "osk885avs/comb.h"
#include "osk885avs/diagnostics.h"
#include "osk885avs/encoder.h"
#include "osk885avs/encoder_filter.h"
#include "osk885avs/gpio.h"
#include "osk885avs/i2c.h"
#include "osk885avs/osk885avs.h"
#include "osk885avs/ownership.h"
#include "osk885avs/startup.h"
#include "osk885avs/ts.h"
#include "osk885avs/video.h"
#include "registry/registry.h"
#include "win/clock.h"

namespace osk885avs {

namespace {

constexpr ULONG kTag = ks::pool_tag("Vezo");
constexpr ULONG kCommonSize = 29564;
constexpr ULONG kTsRingOffset[2] = {17940, 23752};
// The video and VBI engines' program memory ahead of the rings.
constexpr ULONG kEngineOffset[2] = {0, RiscEngine::MemoryBytes(RiscEngine::kVideo)};
constexpr ULONG kAudioRingOffset = kEngineOffset[1] + RiscEngine::MemoryBytes(RiscEngine::kVbi);
static_assert(kAudioRingOffset + AudioDma::kRingBytes <= kTsRingOffset[0]);
constexpr ULONG kMaxUi = UiNumbers::kSlots;
constexpr ULONG kIrPollMs = 400;

inline constexpr GUID KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT = guid("F4AEB342-0329-4FDD-A8FD-4AFF4926C978");
inline constexpr GUID KSCATEGORY_BDA_RECEIVER_COMPONENT_ID = guid("FD0A5AF4-B41D-11D2-9C95-00C04F7971E0");
inline constexpr GUID KSCATEGORY_BDA_NETWORK_TUNER_ID = guid("71985F48-1CA1-11D3-9CC8-00C04F7971E0");
using drvcommon::KSDATAFORMAT_SPECIFIER_BDA_TRANSPORT;
using drvcommon::KSDATAFORMAT_TYPE_MPEG2_TRANSPORT;
using drvcommon::PINNAME_BDA_TRANSPORT;

// Driver-wide: the UI numbers by location and the devices that exist.
UiNumbers g_ui;
std::atomic<ULONG> g_devices{0};

// The mapped register window (bounds-checked: outside it reads all ones, writes are dropped).
class Mmio final : public RegisterSpace {
 public:
  Mmio(void* base, ULONG size) : base_(static_cast<uint8_t*>(base)), size_(size) {}
  uint32_t read32(uint32_t off) override {
    if (size_ < 4 || off > size_ - 4 || (off & 3)) return 0xFFFFFFFF;
    return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base_ + off));
  }
  void write32(uint32_t off, uint32_t v) override {
    if (size_ < 4 || off > size_ - 4 || (off & 3)) return;
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base_ + off), v);
  }
  ULONG size() const { return size_; }

 private:
  uint8_t* base_;
  ULONG size_;
};

struct Device;

// The scatter/gather list of a stream pointer's buffer.
void mappings_of(const KSSTREAM_POINTER* p, std::vector<SgEntry>* sg) {
  sg->clear();
  sg->reserve(p->OffsetOut.Count);
  for (ULONG i = 0; i < p->OffsetOut.Count; ++i) {
    const KSMAPPING& m = p->OffsetOut.Mappings[i];
    sg->push_back({uint64_t(m.PhysicalAddress.QuadPart), m.ByteCount});
  }
}
std::vector<SgEntry> mappings_of(const KSSTREAM_POINTER* p) {
  std::vector<SgEntry> sg;
  mappings_of(p, &sg);
  return sg;
}

// A clone of the pin's next buffer at the leading edge, which moves on past it; none when no
// buffer waits, it holds fewer than `min_extent` bytes or the clone fails.
bool take_clone(PKSPIN pin, ULONG min_extent, std::vector<SgEntry>* sg, void** token) {
  if (!pin) return false;
  PKSSTREAM_POINTER lead = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
  if (!lead) return false;
  PKSSTREAM_POINTER clone = nullptr;
  if (lead->StreamHeader->FrameExtent >= min_extent && NT_SUCCESS(KsStreamPointerClone(lead, nullptr, 0, &clone))) {
    mappings_of(clone, sg);  // into the caller's list, whose room it keeps
    KsStreamPointerAdvance(lead);
  }
  KsStreamPointerUnlock(lead, FALSE);
  *token = clone;
  return clone != nullptr;
}

// One transport-stream object: its port's engine, the pin that owns the stream and the
// buffers the engine fills (the pin's stream pointer clones).
struct TsStream final : BufferQueue {
  Device* d = nullptr;
  int index = 0;  // 0: port B, tuner 1; 1: port C, tuner 2
  TsEngine* engine = nullptr;
  KDPC dpc;
  std::mutex pinLock;  // the pin and its settings
  PKSPIN pin = nullptr;
  drvcommon::Packetizer* packetizer = nullptr;
  bool isTsStream = false;
  bool encoderOutput = false;  // the encoder filter's capture pin: the encoder's stream on port B
  uint32_t packetSize = 188;
  bool holdsTuner = false;

  bool take(std::vector<SgEntry>* sg, void** token) override {
    return take_clone(pin, engine->bufferBytes(), sg, token);
  }

  void complete(void* token, uint32_t bytes, bool discontinuity) override {
    auto* c = static_cast<PKSSTREAM_POINTER>(token);
    KSSTREAM_HEADER* h = c->StreamHeader;
    ULONG used = bytes;
    // The encoder's program stream has no transport packets to align.
    if (used && isTsStream && packetizer && !encoderOutput)
      used = ULONG(packetizer->process(static_cast<uint8_t*>(h->Data), used));
    h->DataUsed = used;
    h->Duration = 0;
    h->PresentationTime = {0, 1, 1};
    if (bytes && discontinuity) h->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY;
    KsStreamPointerDelete(c);
  }
};

// Whether the pin has a reference clock (the graph's master clock); the pins ask as they leave
// STOP and stamp their buffers with its time only then.
bool has_reference_clock(PKSPIN pin) {
  void* clock = nullptr;
  return NT_SUCCESS(KsPinGetReferenceClockInterface(pin, &clock)) && clock;
}

// The audio pin's buffers as the ring takes them: clones of the leading edge, completed as
// 10 ms packets; with a reference clock they carry its time and their duration, without one
// time 0 and duration 0.
struct AudioStream final : BufferQueue {
  PKSPIN pin = nullptr;
  std::atomic<bool> clocked{false};  // the pin got a reference clock when it left STOP
  bool take(std::vector<SgEntry>* sg, void** token) override { return take_clone(pin, 0, sg, token); }
  void complete(void* token, uint32_t bytes, bool discontinuity) override {
    auto* c = static_cast<PKSSTREAM_POINTER>(token);
    KSSTREAM_HEADER* h = c->StreamHeader;
    const bool timed = bytes && clocked.load();
    h->DataUsed = bytes;
    h->Duration = timed ? 100000 : 0;
    h->PresentationTime = {timed ? KsPinGetReferenceTime(pin) : 0, 1, 1};
    h->OptionsFlags = timed ? KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID : 0;
    if (bytes && discontinuity) h->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY;
    KsStreamPointerDelete(c);
  }
};

struct Device {
  PKSDEVICE ks = nullptr;
  drvcommon::DeviceMemory memory;  // DMA adapter, common buffer, register window
  Mmio* regs = nullptr;
  PKINTERRUPT interrupt = nullptr;
  std::atomic<bool> interruptsEnabled{false};  // off in D3: the service routine claims nothing
  DispatchList* dispatch = nullptr;
  I2cBus* i2c[3] = {};
  GpioPins* gpio = nullptr;
  // The AV core on bus 3: its access object, the video decoder and the audio core; the video
  // decoder's standard is kept in DriverData.
  AvCore* avcore = nullptr;
  Decoder* decoder = nullptr;
  AudioCore* audio = nullptr;
  bool enable3dComb = false;
  // The 0x8880's 3D comb frame store ("Use3DComb"): the store, its pages as the DMA adapter
  // mapped them and the channels' program memory; run with every video stream while
  // "Enable3DComb" (or the colour-enable proc-amp value) is set.
  CombFrameStore* comb = nullptr;
  void* combBuffer = nullptr;
  SCATTER_GATHER_LIST* combList = nullptr;
  uint8_t* combRisc = nullptr;
  LARGE_INTEGER combRiscBus{};
  ULONG combRiscBytes = 0;
  // Video port A's engines (video, VBI) in the common buffer, their deferred routines and the
  // capture pins' streams attached to them (under tuner 1's lock).
  RiscEngine* engines[2] = {};
  KDPC engineDpc[2];
  struct CapturePinContext* videoStream[2] = {};
  // The audio ring after the VBI engine's memory, its deferred routine and the pin it serves.
  AudioDma* audioDma = nullptr;
  KDPC audioDpc;
  std::mutex audioLock;
  AudioStream audioStream;
  // The crossbar over the AV core's inputs, and the sound input routed (0 none).
  drvcommon::xbar::Crossbar* crossbar = nullptr;
  std::mutex crossbarLock;
  ULONG audioInput = 0;
  TsStream ts[2];
  Detected board;
  bool transportPort = false, dual = false, started = false, lowPower = false;
  ULONG ui = 0, locationKey = 0;
  ULONG tunerType[2] = {};
  chiplib::COskaTuner* tuner[2] = {};
  uint32_t caps[2] = {};  // the capability flags handed to each BDA filter factory
  TunerOwnership own[2];
  // The BDA filters' tuning objects, by filter context.
  std::mutex filtersLock;
  std::map<const drvcommon::BdaTunerFilter*, BdaTuning*> tunings;
  uint32_t owner[2] = {};  // the custom set's owner flag per tuner
  // The TV tuner filters' state per tuner (under the tuner's lock): KS mode, standard, input.
  ULONG tvMode[2] = {}, tvStandard[2] = {}, tvInput[2] = {};
  // What the TV tuner filters tuned (under the tuner's lock): the frequency (0: the next request
  // tunes), its tuning flags, the bandwidth digit last passed, the country, the PLL strategy
  // and when the last frequency or modulation was set (100-ns clock units).
  ULONG tvFrequency[2] = {}, tvFlags[2] = {}, tvDigit[2] = {};
  LONG tvCountry[2] = {1, 1};
  bool tvUsePll = false;
  int64_t tvModulationTime[2] = {};
  // The diagnostic set of the video capture filter, and the register-window and AV core values
  // kept across a low-power state (`savedAvRead`: the AV core values that could be read).
  Diagnostics* diagnostics = nullptr;
  DiagnosticTarget* diagTarget = nullptr;
  uint32_t savedRegs[8] = {};
  uint32_t savedAv[25] = {};
  uint32_t savedAvRead = 0;
  bool saved = false;
  // Infrared polling.
  bool irEnabled = false, irWasRunning = false;
  drvcommon::PollerThread irPoller;
  // The MPEG-2 encoder of the encoder boards, its parameter record (kept from construction to
  // removal) and what its filter reaches of the device.
  EncoderParams encoderParams;
  MpegEncoder* encoder = nullptr;
  EncoderDevice* encoderSide = nullptr;
};

class EncoderSide final : public EncoderDevice {
 public:
  explicit EncoderSide(Device* d) : d_(d) {}
  EncoderParams& encoderParams() override { return d_->encoderParams; }
  MpegEncoder& mpegEncoder() override { return *d_->encoder; }
  bool standardIs525() override {
    std::lock_guard g(d_->avcore->lock());
    return d_->decoder->family() == kFamily525;
  }
  uint16_t microcodeRevision() override { return d_->audio ? d_->audio->microcodeId() : 0; }
  ULONG uiNumber() override { return d_->ui; }

 private:
  Device* d_;
};

Device* device_of(PKSDEVICE ks) { return drvcommon::device_context<Device>(ks); }
Device* device_of_irp(PIRP irp) { return drvcommon::device_context_of_irp<Device>(irp); }

// ---- registry ----

bool read_driver_dword(Device* d, const char* name, ULONG* v) { return drvcommon::read_driver_dword(d->ks, name, v); }
void write_driver_dword(Device* d, const char* name, ULONG v) { drvcommon::write_driver_dword(d->ks, name, v); }
using drvcommon::write_friendly_name;

// ---- interrupt ----

BOOLEAN isr(PKINTERRUPT, void* context) {
  auto* d = static_cast<Device*>(context);
  if (!d->interruptsEnabled.load()) return FALSE;
  return d->dispatch->serve() ? TRUE : FALSE;
}

void ts_dpc(PKDPC, void* context, void*, void*) {
  auto* s = static_cast<TsStream*>(context);
  if (s->engine) s->engine->runDeferred();
}

// Stops the port's engine and waits until its deferred routine has finished.
void stop_engine(TsStream& s) {
  if (!s.engine) return;
  s.engine->stop();
  KeRemoveQueueDpc(&s.dpc);
  KeFlushQueuedDpcs();
}

// ---- TS capture filter ----

TsStream* stream_of(PKSPIN pin) {
  Device* d = device_of(KsGetDevice(pin));
  PKSFILTER f = KsPinGetParentFilter(pin);
  if (!d || !f) return nullptr;
  // The encoder filter's capture pin takes port B's stream, as tuner 1's TS capture does.
  const int index = *f->Descriptor->ReferenceGuid == kTsFilterReference[1] ? 1 : 0;
  return d->ts[index].engine ? &d->ts[index] : nullptr;
}

// `encoder`: the encoder filter's capture pin, whose packets are "dwPS_PACKET_SIZE" bytes (64
// by default); the TS capture pin's are "dwTP_PACKET_SIZE" (188).
NTSTATUS open_stream_pin(PKSPIN pin, bool encoder) {
  TsStream* s = stream_of(pin);
  if (!s) return STATUS_DEVICE_NOT_CONNECTED;
  ULONG isTs = 0, size = encoder ? 64 : 188;
  read_driver_dword(s->d, "dwIsTSStream", &isTs);
  read_driver_dword(s->d, encoder ? "dwPS_PACKET_SIZE" : "dwTP_PACKET_SIZE", &size);
  const uint32_t packet = TsEngine::PacketSize(size);
  auto* pk = ks::pool_new<drvcommon::Packetizer>(kTag, packet);
  if (!pk) return STATUS_INSUFFICIENT_RESOURCES;
  std::lock_guard g(s->pinLock);
  if (s->pin) {
    ks::pool_delete(pk, kTag);
    return STATUS_DEVICE_BUSY;
  }
  s->pin = pin;
  s->packetizer = pk;
  s->packetSize = packet;
  s->isTsStream = isTs != 0;
  s->encoderOutput = encoder;
  return STATUS_SUCCESS;
}

// The TS capture pin asks for sixty buffers of what the port's 80 lines fill.
NTSTATUS ts_pin_create(PKSPIN pin, PIRP) {
  const TsStream* s = stream_of(pin);
  if (!s) return STATUS_DEVICE_NOT_CONNECTED;
  const NTSTATUS st = drvcommon::ksrange::private_framing(pin, 60, s->engine->bufferBytes(), kTag);
  return NT_SUCCESS(st) ? open_stream_pin(pin, false) : st;
}
NTSTATUS encoder_pin_create(PKSPIN pin, PIRP) { return open_stream_pin(pin, true); }

// The stream stops; the encoder's stops with its engine.
void stop_stream(TsStream& s) {
  stop_engine(s);
  if (s.encoderOutput && s.d->encoder) s.d->encoder->stop();
}

// The encoder's stream on port B: the encoder path set up, the scaler at the standard's full
// size, the engine and the encoder started; while the port shows no data, both are started
// again (at most six times).
void start_encoder_stream(TsStream& s) {
  Device* d = s.d;
  d->regs->write32(0x11004C, d->regs->read32(0x11004C) | 7);
  d->regs->write32(0x130258, 0x10E);
  d->regs->write32(0x130254, d->regs->read32(0x130254) | 0xC);
  d->regs->write32(0x130268, 0x2000);
  d->regs->write32(0x13026C, 1);
  {
    std::lock_guard g(d->avcore->lock());
    d->avcore->write32(0x164, 2);
    d->decoder->setScaler(720, d->decoder->family() == kFamily525 ? 480 : 576);
  }
  s.engine->start(s, s.packetSize);
  d->encoder->start();
  win::clock().sleep_ms(500);
  for (int tries = 0; tries < 6 && !(d->regs->read32(0x130258) & 1); ++tries) {
    stop_stream(s);
    s.engine->start(s, s.packetSize);
    d->encoder->start();
    win::clock().sleep_ms(500);
  }
}

void release_tuner(TsStream* s) {
  if (!s->holdsTuner) return;
  s->d->own[s->index].release(s);
  s->holdsTuner = false;
}

NTSTATUS ts_pin_close(PKSPIN pin, PIRP) {
  TsStream* s = stream_of(pin);
  if (!s) return STATUS_SUCCESS;
  std::lock_guard g(s->pinLock);
  if (s->pin != pin) return STATUS_SUCCESS;
  stop_engine(*s);
  release_tuner(s);
  s->pin = nullptr;
  ks::pool_delete(s->packetizer, kTag);
  s->packetizer = nullptr;
  return STATUS_SUCCESS;
}

// Buffers are taken by the engine's deferred routine as blocks come round.
NTSTATUS ts_pin_process(PKSPIN) { return STATUS_SUCCESS; }

// STOP: the stream stops and gives the tuner back; ACQUIRE takes the tuner for this stream
// (a tuner another stream holds, or analog capture owns, refuses); RUN starts the engine.
NTSTATUS ts_pin_state(PKSPIN pin, KSSTATE to, KSSTATE from) {
  TsStream* s = stream_of(pin);
  if (!s) return STATUS_DEVICE_NOT_CONNECTED;
  std::lock_guard g(s->pinLock);
  switch (to) {
    case KSSTATE_STOP:
      stop_stream(*s);
      release_tuner(s);
      return STATUS_SUCCESS;
    case KSSTATE_ACQUIRE:
      if (from == KSSTATE_STOP) {
        if (!s->d->own[s->index].acquire(s, s->encoderOutput)) return STATUS_INSUFFICIENT_RESOURCES;
        s->holdsTuner = true;
      } else {
        stop_stream(*s);
      }
      return STATUS_SUCCESS;
    case KSSTATE_PAUSE:
      if (from == KSSTATE_RUN) stop_stream(*s);
      return STATUS_SUCCESS;
    case KSSTATE_RUN:
      if (s->d->lowPower) return STATUS_DEVICE_NOT_READY;
      if (s->encoderOutput && s->d->encoder)
        start_encoder_stream(*s);
      else
        s->engine->start(*s, s->packetSize);
      return STATUS_SUCCESS;
  }
  return STATUS_INVALID_PARAMETER;
}

const KSPIN_DISPATCH kTsOutDispatch = {ts_pin_create, ts_pin_close, ts_pin_process, nullptr, nullptr, ts_pin_state,
                                       nullptr, nullptr, nullptr, nullptr};
const KSPIN_DISPATCH kEncoderOutDispatch = {encoder_pin_create, ts_pin_close, ts_pin_process, nullptr, nullptr,
                                            ts_pin_state, nullptr, nullptr, nullptr, nullptr};

EncoderDevice* encoder_side(PKSDEVICE ks) {
  Device* d = device_of(ks);
  return d && d->encoder ? d->encoderSide : nullptr;
}

NTSTATUS create_encoder_filter(Device* d) {
  PKSFILTERFACTORY f = nullptr;
  NTSTATUS st = KsCreateFilterFactory(d->ks->FunctionalDeviceObject,
                                      EncoderFilterDescriptor(&kEncoderOutDispatch, encoder_side), nullptr, nullptr, 0,
                                      nullptr, nullptr, &f);
  if (NT_SUCCESS(st)) write_friendly_name(f, "VantraHDTV, MPEG Encoder");
  return st;
}
const KSDATARANGE kTsOutRange = {sizeof(KSDATARANGE), 0, TsEngine::kLines * 752, 0, KSDATAFORMAT_TYPE_STREAM,
                                 KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT, KSDATAFORMAT_SPECIFIER_NONE};
const KSDATARANGE* const kTsOutRanges[] = {&kTsOutRange};
const KSALLOCATOR_FRAMING_EX kTsOutFraming = drvcommon::ksrange::framing_anywhere(
    8, 4096, 4096, drvcommon::ksrange::kFramingPreferencesOnly | drvcommon::ksrange::kFramingInPlaceModifier);
const KSTOPOLOGY_CONNECTION kTsConnections[] = {{KSFILTER_NODE, 0, KSFILTER_NODE, 1}};
const GUID kTsCategories[] = {KSCATEGORY_BDA_RECEIVER_COMPONENT_ID};

// ---- TV tuner filter: the standard tuner set and the custom set ----

inline constexpr GUID PROPSETID_TUNER = guid("6A2E0605-28E4-11D0-A18C-00A0C9118956");
inline constexpr GUID KSCATEGORY_TVTUNER = guid("A799A800-A46D-11D0-A18C-00A02401DCD4");
inline constexpr GUID kTvTunerReference[2] = {guid("5618011C-A4DA-455B-A448-EC2AF3DCCB02"),
                                              guid("4E5099E9-6AE9-4CAE-B573-0ACA8B1F131C")};
inline constexpr GUID kTvVideoMedium = guid("0F8ED062-F820-4A1F-9822-EAAE043A19AB");
inline constexpr GUID kTvAudioMedium = guid("0F8ED063-F820-4A1F-9822-EAAE043A19AB");

// The tuner of a TV tuner filter (its reference names it), with its device; null without one.
int tv_tuner_of(PIRP irp, Device** out) {
  PKSFILTER f = KsGetFilterFromIrp(irp);
  Device* d = f ? device_of(KsGetDevice(f)) : nullptr;
  const int t = f && *f->Descriptor->ReferenceGuid == kTvTunerReference[1] ? 1 : 0;
  *out = d && d->tuner[t] ? d : nullptr;
  return t;
}

using drvcommon::get_u32;
using drvcommon::put_u32;

// Modes and the pins' mediums (the UI number, plus 16 for tuner 2).
NTSTATUS tv_caps(PIRP irp, KSIDENTIFIER*, void* data) {
  Device* d = nullptr;
  const int t = tv_tuner_of(irp, &d);
  if (!d) return STATUS_UNSUCCESSFUL;
  std::lock_guard g(d->own[t].m);
  std::memset(static_cast<uint8_t*>(data) + 24, 0, 104 - 24);
  put_u32(data, 24, d->tuner[t]->getModeCaps());
  const ULONG id = d->ui + 16 * ULONG(t);
  KSPIN_MEDIUM video{kTvVideoMedium, id, 0}, audio{kTvAudioMedium, id, 0};
  std::memcpy(static_cast<uint8_t*>(data) + 28, &video, sizeof video);
  std::memcpy(static_cast<uint8_t*>(data) + 52, &audio, sizeof audio);
  irp->IoStatus.Information = 104;
  return STATUS_SUCCESS;
}

NTSTATUS tv_mode_caps(PIRP irp, KSIDENTIFIER* p, void* data) {
  Device* d = nullptr;
  const int t = tv_tuner_of(irp, &d);
  if (!d) return STATUS_UNSUCCESSFUL;
  std::lock_guard g(d->own[t].m);
  chiplib::COskaTuner* tu = d->tuner[t];
  put_u32(data, 24, get_u32(p, 24));
  put_u32(data, 28, tu->getStandardsSupported());
  put_u32(data, 32, tu->getMinFrequency());
  put_u32(data, 36, tu->getMaxFrequency());
  put_u32(data, 40, 62500);
  put_u32(data, 44, tu->getNumberOfInputs());
  put_u32(data, 48, 200);
  put_u32(data, 52, 4);  // the driver tunes
  irp->IoStatus.Information = 56;
  return STATUS_SUCCESS;
}

NTSTATUS tv_get_simple(PIRP irp, KSIDENTIFIER* p, void* data) {
  Device* d = nullptr;
  const int t = tv_tuner_of(irp, &d);
  if (!d) return STATUS_UNSUCCESSFUL;
  std::lock_guard g(d->own[t].m);
  put_u32(data, 24, p->Id == 2 ? d->tvMode[t] : p->Id == 3 ? d->tvStandard[t] : d->tvInput[t]);
  put_u32(data, 28, 0);
  irp->IoStatus.Information = 32;
  return STATUS_SUCCESS;
}

constexpr ULONG kModeTv = 0x1, kModeRadio = 0x2, kModeAtsc = 0x10;
constexpr ULONG kParkFrequency = 67250001;  // a request for it powers the tuner down

// A mode the tuner has: the front end is switched (2 FM radio, 1 digital, 0 analog TV) and the
// next frequency request tunes again. The standard and the input are kept as given.
NTSTATUS tv_set_simple(PIRP irp, KSIDENTIFIER* p, void* data) {
  Device* d = nullptr;
  const int t = tv_tuner_of(irp, &d);
  if (!d) return STATUS_UNSUCCESSFUL;
  const ULONG v = get_u32(data, 24);
  std::lock_guard g(d->own[t].m);
  if (p->Id == 2) {
    if (!v || !(d->tuner[t]->getModeCaps() & v)) return STATUS_INVALID_PARAMETER;
    d->tuner[t]->setMode(v == kModeRadio ? 2 : v == kModeAtsc ? 1 : 0);
    d->tvMode[t] = v;
    d->tvFrequency[t] = 0;
  } else if (p->Id == 3) {
    d->tvStandard[t] = v;
  } else {
    // The input is kept as given and has no other effect: the engine names the cable input
    // (1) on boards whose tuner has one RF input only.
    d->tvInput[t] = v;
  }
  return STATUS_SUCCESS;
}

NTSTATUS tv_get_frequency(PIRP irp, KSIDENTIFIER*, void* data) {
  Device* d = nullptr;
  const int t = tv_tuner_of(irp, &d);
  if (!d) return STATUS_UNSUCCESSFUL;
  std::lock_guard g(d->own[t].m);
  std::memset(static_cast<uint8_t*>(data) + 24, 0, 32);
  put_u32(data, 24, d->tvFrequency[t]);
  put_u32(data, 32, d->tvFlags[t]);
  put_u32(data, 48, uint32_t(d->tvCountry[t]));
  irp->IoStatus.Information = 56;
  return STATUS_SUCCESS;
}

bool pause_stream(Device* d, int t);
void resume_stream(Device* d, int t);

// A country by dialling code (tuner lock held): one the table knows and the tuner receives
// becomes the one in force, with its standard, and is kept in DriverData.
void set_tv_country(Device* d, int t, LONG country) {
  const uint32_t standard = country == -1 ? 0 : drvcommon::analog_standard(country);
  if (!standard || !(d->tuner[t]->getModeCaps() & kModeTv)) return;
  d->tuner[t]->setCountry(uint32_t(country));
  if (!(d->tuner[t]->getStandardsSupported() & standard)) return;
  d->tuner[t]->setStandard(standard);
  d->tvStandard[t] = standard;
  d->tvCountry[t] = country;
  write_driver_dword(d, "TunerCountryCode", ULONG(country));
}

// A tune of the TV tuner filter's tuner. In the digital mode the tuner's transport stream
// stops around it (the ring and the port's FIFO hold the old carrier's packets) and starts
// again after, its next buffer marked discontinuous; the same frequency tunes again there.
// Only a frequency really tuned is kept.
NTSTATUS tv_set_frequency(PIRP irp, KSIDENTIFIER*, void* data) {
  Device* d = nullptr;
  const int t = tv_tuner_of(irp, &d);
  if (!d) return STATUS_UNSUCCESSFUL;
  ULONG hz = get_u32(data, 24);
  const ULONG flags = get_u32(data, 32);
  const LONG country = LONG(get_u32(data, 48));
  std::unique_lock g(d->own[t].m);
  chiplib::COskaTuner* tu = d->tuner[t];
  const ULONG digit = hz % 10;
  if (digit >= 6 && digit <= 8) {
    hz -= digit;
    if (digit != d->tvDigit[t]) {
      d->tvDigit[t] = digit;
      tu->setBandwidth(digit);
    }
  }
  d->tvModulationTime[t] = win::clock().now();
  if (country != -1 && country != 0 && country != d->tvCountry[t]) set_tv_country(d, t, country);
  if (hz == kParkFrequency) {
    tu->powerDown();
    d->tvFrequency[t] = kParkFrequency;
    return STATUS_SUCCESS;
  }
  const bool digital = d->tvMode[t] == kModeAtsc;
  if (!digital) {
    if (!drvcommon::analog_standard(d->tvCountry[t])) return STATUS_UNSUCCESSFUL;
    if (hz == d->tvFrequency[t] || hz == 0xFFFFFFFF) return STATUS_SUCCESS;
  }
  if (!(tu->getModeCaps() & d->tvMode[t])) return STATUS_UNSUCCESSFUL;
  g.unlock();  // the stream's lock is taken before the tuner's
  if (d->encoder) {
    // The encoder's sound is muted once before the first tune, unless tuner 1 carries a
    // digital stream (the encoder is not its user then).
    bool digitalOnTuner1;
    {
      std::lock_guard g1(d->own[0].m);
      digitalOnTuner1 = d->own[0].owner == Owner::Digital;
    }
    if (!digitalOnTuner1) d->encoder->muteAudioOnce();
  }
  const bool paused = digital && pause_stream(d, t);
  g.lock();
  const uint32_t ok = d->tvUsePll ? tu->setFrequency(hz, d->tvStandard[t], 0)
                                  : tu->setFrequencyFrom(&hz, d->tvStandard[t], flags);
  if (ok) {
    d->tvFrequency[t] = hz;
    d->tvFlags[t] = flags;
  }
  g.unlock();
  if (paused) resume_stream(d, t);
  return STATUS_SUCCESS;
}

// After a low-power state (tuner lock held): the TV tuner filter's last frequency is tuned
// again in its mode and bandwidth, so that a stream that starts again finds its carrier.
void retune_tv(Device* d, int t) {
  chiplib::COskaTuner* tu = d->tuner[t];
  const uint32_t hz = d->tvFrequency[t];
  if (!hz || hz == kParkFrequency) return;
  tu->setMode(d->tvMode[t] == kModeRadio ? 2 : d->tvMode[t] == kModeAtsc ? 1 : 0);
  if (d->tvDigit[t]) tu->setBandwidth(d->tvDigit[t]);
  d->tvModulationTime[t] = win::clock().now();
  if (d->tvUsePll ? tu->setFrequency(hz, d->tvStandard[t], 0) : tu->setFrequencyFrom(&hz, d->tvStandard[t], 1)) return;
  d->tvFrequency[t] = 0;  // not tuned: the next request tunes
}

// The tuner's lock and quality word (SNR above, percent below) as the signal strength; in the
// digital mode the demodulator is read once its lock time has passed since the last tune.
NTSTATUS tv_status(PIRP irp, KSIDENTIFIER*, void* data) {
  Device* d = nullptr;
  const int t = tv_tuner_of(irp, &d);
  if (!d) return STATUS_UNSUCCESSFUL;
  uint32_t q = 0;
  bool locked = false;
  ULONG frequency = 0;
  {
    std::lock_guard g(d->own[t].m);
    if (d->tvMode[t] == kModeAtsc) {
      const int64_t left =
          d->tvModulationTime[t] + int64_t(d->tuner[t]->getLockWaitTime()) * 10000 - win::clock().now();
      if (left > 0) win::clock().sleep_ms(uint32_t((left + 9999) / 10000));
    }
    locked = d->tuner[t]->getSignalStatus(&q) != 0;
    frequency = d->tvFrequency[t];
  }
  std::memset(static_cast<uint8_t*>(data) + 24, 0, 16);
  put_u32(data, 24, frequency);
  put_u32(data, 28, locked ? 0 : 2);
  put_u32(data, 32, locked ? q : 0);
  irp->IoStatus.Information = 40;
  return STATUS_SUCCESS;
}

const KSPROPERTY_ITEM kTvItems[] = {
    {0, tv_caps, 104, 104, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {1, tv_mode_caps, 56, 56, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {2, tv_get_simple, 32, 32, tv_set_simple, nullptr, 0, nullptr, nullptr, 0},
    {3, tv_get_simple, 32, 32, tv_set_simple, nullptr, 0, nullptr, nullptr, 0},
    {4, tv_get_frequency, 56, 56, tv_set_frequency, nullptr, 0, nullptr, nullptr, 0},
    {5, tv_get_simple, 32, 32, tv_set_simple, nullptr, 0, nullptr, nullptr, 0},
    {6, tv_status, 40, 40, nullptr, nullptr, 0, nullptr, nullptr, 0},
};

// ---- BDA tuner filter ----

NTSTATUS tuner_filter_create(PKSFILTER filter, PIRP);
NTSTATUS tuner_filter_close(PKSFILTER filter, PIRP irp);

BdaTuning* tuning_of(Device* d, const drvcommon::BdaTunerFilter* t) {
  std::lock_guard g(d->filtersLock);
  auto it = d->tunings.find(t);
  return it == d->tunings.end() ? nullptr : it->second;
}

// Around a tune to a new carrier the tuner's running stream stops (the ring's buffers in
// flight and the port's FIFO would hold the old carrier's packets) and starts again after it,
// its next buffer marked discontinuous. True when the stream ran.
bool pause_stream(Device* d, int t) {
  TsStream& s = d->ts[t];
  std::lock_guard g(s.pinLock);
  if (!s.engine || !s.engine->running()) return false;
  stop_engine(s);
  return true;
}

void resume_stream(Device* d, int t) {
  TsStream& s = d->ts[t];
  std::lock_guard g(s.pinLock);
  if (s.engine && s.pin && !d->lowPower) s.engine->start(s, s.packetSize);
}

// The pending values go to the filter's tuning object, which tunes the front end under the
// tuner's ownership lock (nothing reaches the chips while analog capture owns tuner 1).
NTSTATUS tuner_commit(PIRP irp, drvcommon::BdaTunerFilter* t) {
  Device* d = device_of_irp(irp);
  BdaTuning* b = d ? tuning_of(d, t) : nullptr;
  if (!b) return STATUS_UNSUCCESSFUL;
  PKSFILTER f = KsGetFilterFromIrp(irp);
  const int index = *f->Descriptor->ReferenceGuid == kTunerFilterReference[1] ? 1 : 0;
  const drvcommon::BdaTuning& n = t->pending;
  b->startChanges();
  b->setFrequency(n.frequency);
  b->setMultiplier(int32_t(n.multiplier));
  b->setBandwidth(int32_t(n.bandwidth));
  if (n.modulation != -1) b->setModulation(n.modulation);
  const bool paused = (b->pending() != b->current() || !b->tunes()) && pause_stream(d, index);
  b->commit();
  if (paused) resume_stream(d, index);
  // Every commit reaches the tuning object, which decides whether the chips are tuned again.
  t->committedFrequency = 0;
  return STATUS_SUCCESS;
}

// Lock and the signal level (dB), carried as level << 16 | quality percent.
bool tuner_signal(PIRP irp, uint32_t* word) {
  Device* d = device_of_irp(irp);
  BdaTuning* b = nullptr;
  if (d) {
    PKSFILTER f = KsGetFilterFromIrp(irp);
    b = tuning_of(d, static_cast<const drvcommon::BdaTunerFilter*>(f->Context));
  }
  if (!b) return false;
  const bool locked = b->isLocked();
  const uint32_t level = std::min<uint32_t>(b->signalLevel(), 0xFFFF);
  *word = level << 16 | BdaTuning::Quality(level);
  return locked;
}

LONG strength_of(uint32_t word) { return BdaTuning::Strength(word >> 16); }

const drvcommon::BdaTunerOps kTunerOps = {tuner_commit, tuner_signal, strength_of};
const KSFILTER_DISPATCH kTunerDispatch = {tuner_filter_create, tuner_filter_close, nullptr, nullptr};

// ---- custom tuner set (on the tuner's BDA filter) ----

// The private set over tuner `t`: the board's EEPROM and devices on bus 1, the front end's
// registers through the library, every call under the tuner's lock.
class CustomBoard final : public drvcommon::custom::Board {
 public:
  CustomBoard(Device* d, int t) : d_(d), t_(t) {}
  ks::I2cImp* i2c() override { return d_->i2c[0]; }
  // The library's flags; tuner 1 adds the infrared receiver's, tuner 2 has no analog TV or FM.
  uint32_t capabilities() override {
    return t_ ? d_->caps[t_] & ~0x3u : d_->caps[t_] | (d_->irEnabled ? 0x14000u : 0u);
  }
  uint32_t instance() override { return d_->ui + 16 * uint32_t(t_); }
  void set_owner(uint32_t v) override { d_->owner[t_] = v; }
  void pause_ir(bool) override {}  // polls go on: the bus serialises the transfers
  bool read_register(uint8_t reg, uint8_t* value) override {
    chiplib::RegisterRecord r{reg, 0, 1};
    std::lock_guard g(d_->own[t_].m);
    if (!d_->tuner[t_]->getProperty(2, &r, sizeof r)) return false;
    *value = uint8_t(r.value);
    return true;
  }
  bool write_register(uint8_t reg, uint8_t value) override {
    chiplib::RegisterRecord r{reg, value, 1};
    std::lock_guard g(d_->own[t_].m);
    return d_->tuner[t_]->setProperty(2, &r, sizeof r) != 0;
  }
  void set_modulation(uint8_t code, int64_t when) override {
    std::lock_guard g(d_->own[t_].m);
    modulationTime_ = when;
    d_->tuner[t_]->setModulation(code);
  }
  int64_t modulation_time() override { return modulationTime_; }
  bool tuner_info(uint32_t item, uint32_t* value) override {
    std::lock_guard g(d_->own[t_].m);
    return d_->tuner[t_]->getProperty(item, value, 4) != 0;
  }
  bool identity_writable() override { return false; }

 private:
  Device* d_;
  int t_;
  int64_t modulationTime_ = 0;
};

// On a BDA tuner filter or a TV tuner filter: the filter's tuner.
NTSTATUS custom_handler(PIRP irp, KSIDENTIFIER* p, void* data, bool set) {
  PKSFILTER f = KsGetFilterFromIrp(irp);
  Device* d = f ? device_of(KsGetDevice(f)) : nullptr;
  const GUID& ref = f ? *f->Descriptor->ReferenceGuid : GUID{};
  const int t = ref == kTunerFilterReference[1] || ref == kTvTunerReference[1] ? 1 : 0;
  if (!d || !d->tuner[t]) return STATUS_UNSUCCESSFUL;
  CustomBoard b(d, t);
  return drvcommon::custom::serve(irp, p, data, set, b);
}
NTSTATUS custom_get(PIRP irp, KSIDENTIFIER* p, void* data) { return custom_handler(irp, p, data, false); }
NTSTATUS custom_set(PIRP irp, KSIDENTIFIER* p, void* data) { return custom_handler(irp, p, data, true); }
constexpr auto kCustomItems = drvcommon::custom::items<custom_get, custom_set>();
const KSPROPERTY_SET kTunerFilterSets[] = {
    {&drvcommon::custom::kSetId, ULONG(kCustomItems.size()), kCustomItems.data(), 0, nullptr}};
const KSPROPERTY_SET kTvSets[] = {{&PROPSETID_TUNER, ULONG(std::size(kTvItems)), kTvItems, 0, nullptr},
                                  {&drvcommon::custom::kSetId, ULONG(kCustomItems.size()), kCustomItems.data(), 0, nullptr}};
const KSAUTOMATION_TABLE kTvAutomation = {2, sizeof(KSPROPERTY_ITEM), kTvSets, 0, 0, nullptr, 0, 0, nullptr};
const GUID kTvCategories[] = {KSCATEGORY_TVTUNER};
const KSFILTER_DESCRIPTOR kTvFilter[2] = {
    {nullptr, &kTvAutomation, KSFILTER_DESCRIPTOR_VERSION, 0, &kTvTunerReference[0], 0, sizeof(KSPIN_DESCRIPTOR_EX),
     nullptr, 1, kTvCategories, 0, 0, nullptr, 0, nullptr, nullptr},
    {nullptr, &kTvAutomation, KSFILTER_DESCRIPTOR_VERSION, 0, &kTvTunerReference[1], 0, sizeof(KSPIN_DESCRIPTOR_EX),
     nullptr, 1, kTvCategories, 0, 0, nullptr, 0, nullptr, nullptr}};

// The BDA filter's methods with the custom set beside them.
const KSAUTOMATION_TABLE kTunerAutomation = {1,
                                             sizeof(KSPROPERTY_ITEM),
                                             kTunerFilterSets,
                                             drvcommon::kBdaTunerAutomation.MethodSetsCount,
                                             drvcommon::kBdaTunerAutomation.MethodItemSize,
                                             drvcommon::kBdaTunerAutomation.MethodSets,
                                             0,
                                             0,
                                             nullptr};
const GUID kTunerCategories[] = {KSCATEGORY_BDA_NETWORK_TUNER_ID};

// Per UI number and tuner: the mediums carry the UI number (plus 16 for tuner 2).
struct Descriptors {
  KSPIN_MEDIUM medium[1];
  KSPIN_DESCRIPTOR_EX tsPins[2];
  KSFILTER_DESCRIPTOR tsFilter;
  KSPIN_DESCRIPTOR_EX tunerPins[2];
  // DVB-T (COFDM) and ATSC (8-VSB).
  KSFILTER_DESCRIPTOR tunerFull[2];
  BDA_FILTER_TEMPLATE tunerTemplate[2];
};
Descriptors g_desc[kMaxUi][2];

void build_descriptors() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (ULONG ui = 0; ui < kMaxUi; ++ui)
      for (int t = 0; t < 2; ++t) {
        Descriptors& s = g_desc[ui][t];
        s.medium[0] = {kMediumTransport[t], ui + 16 * ULONG(t), 0};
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
        s.tsFilter = {nullptr, nullptr, KSFILTER_DESCRIPTOR_VERSION, 0, &kTsFilterReference[t], 2,
                      sizeof(KSPIN_DESCRIPTOR_EX), s.tsPins, 1, kTsCategories, 0, 0, nullptr, 1, kTsConnections,
                      nullptr};
        s.tunerPins[0] = {nullptr, nullptr,
                          {0, nullptr, 0, nullptr, 1, drvcommon::kBdaAntennaRanges, KSPIN_DATAFLOW_IN,
                           KSPIN_COMMUNICATION_BOTH, nullptr, nullptr, 0, nullptr},
                          0x00180040, 1, 1, nullptr, nullptr};
        s.tunerPins[1] = {nullptr, nullptr,
                          {0, nullptr, 1, s.medium, 1, drvcommon::kBdaTransportRanges, KSPIN_DATAFLOW_OUT,
                           KSPIN_COMMUNICATION_BOTH, &PINNAME_BDA_TRANSPORT, &PINNAME_BDA_TRANSPORT, 0, nullptr},
                          0x00180040, 1, 0, nullptr, nullptr};
        const KSNODE_DESCRIPTOR* nodes[2] = {drvcommon::bda_tuner_nodes(drvcommon::Network::Dvbt),
                                             drvcommon::bda_tuner_nodes(drvcommon::Network::Atsc)};
        for (int n = 0; n < 2; ++n) {
          s.tunerFull[n] = {&kTunerDispatch, &kTunerAutomation, KSFILTER_DESCRIPTOR_VERSION, 0,
                            &kTunerFilterReference[t], 2, sizeof(KSPIN_DESCRIPTOR_EX), s.tunerPins, 1,
                            kTunerCategories, 2, sizeof(KSNODE_DESCRIPTOR), nodes[n], 3,
                            drvcommon::kBdaTunerConnections, nullptr};
          s.tunerTemplate[n] = {&s.tunerFull[n], 1, drvcommon::kBdaTunerPairs};
        }
      }
  });
}

// The template family of a tuner's capability flags: DVB-T, else ATSC; none otherwise.
int family_of(uint32_t caps) { return caps & kCapDvbt ? 0 : caps & kCapAtsc ? 1 : -1; }

NTSTATUS tuner_filter_create(PKSFILTER filter, PIRP) {
  Device* d = device_of(KsGetDevice(filter));
  if (!d) return STATUS_DEVICE_NOT_CONNECTED;
  const int index = *filter->Descriptor->ReferenceGuid == kTunerFilterReference[1] ? 1 : 0;
  const int family = family_of(d->caps[index]);
  const auto modulation = BdaTuning::InitialModulation(d->caps[index]);
  if (family < 0 || !modulation) return STATUS_UNSUCCESSFUL;
  auto* b = ks::pool_new<BdaTuning>(kTag, d->own[index], d->own[0], *modulation);
  if (!b) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS st = drvcommon::bda_tuner_create(filter, &kTunerOps, &g_desc[d->ui][index].tunerTemplate[family]);
  if (!NT_SUCCESS(st) || !filter->Context) {
    ks::pool_delete(b, kTag);
    return NT_SUCCESS(st) ? STATUS_UNSUCCESSFUL : st;
  }
  std::lock_guard g(d->filtersLock);
  d->tunings[static_cast<const drvcommon::BdaTunerFilter*>(filter->Context)] = b;
  return STATUS_SUCCESS;
}

// The filter's tuning object goes with it (the tuner sleeps unless analog capture owns it).
NTSTATUS tuner_filter_close(PKSFILTER filter, PIRP irp) {
  Device* d = device_of(KsGetDevice(filter));
  BdaTuning* b = nullptr;
  if (d && filter->Context) {
    std::lock_guard g(d->filtersLock);
    auto it = d->tunings.find(static_cast<const drvcommon::BdaTunerFilter*>(filter->Context));
    if (it != d->tunings.end()) {
      b = it->second;
      d->tunings.erase(it);
    }
  }
  ks::pool_delete(b, kTag);
  return drvcommon::bda_tuner_close(filter, irp);
}

// ---- state save and the video capture filter's diagnostic set ----

// The register-window values kept across a low-power state (the video and VBI channels'
// DMA and counter set-up).
constexpr uint32_t kSavedRegs[8] = {0x130080, 0x130084, 0x130088, 0x130180, 0x130184, 0x130144, 0x130154, 0x130158};
// The AV core's values kept with them (front end, decoder and audio set-up that a power cut
// loses and the start-up sequence does not write again).
constexpr uint16_t kSavedAvRegs[25] = {0x000, 0x100, 0x104, 0x114, 0x110, 0x124, 0x400, 0x414, 0x418,
                                       0x41C, 0x420, 0x470, 0x474, 0x808, 0x810, 0x8D4, 0x8DC, 0x8F8,
                                       0x8FC, 0x900, 0x904, 0x908, 0x90C, 0x910, 0x91C};
static_assert(std::size(kSavedAvRegs) == sizeof(Device::savedAv) / sizeof(uint32_t));

// Once until the next restore. An AV core value that cannot be read is not written back (a
// made-up value would be worse than what the start-up sequence left).
void save_state(Device* d) {
  if (d->saved || !d->regs) return;
  for (size_t i = 0; i < std::size(kSavedRegs); ++i) d->savedRegs[i] = d->regs->read32(kSavedRegs[i]);
  d->savedAvRead = 0;
  if (d->avcore) {
    std::lock_guard g(d->avcore->lock());
    for (size_t i = 0; i < std::size(kSavedAvRegs); ++i)
      if (d->avcore->read32(kSavedAvRegs[i], &d->savedAv[i])) d->savedAvRead |= 1u << i;
  }
  d->saved = true;
}

// In the order of the tables, after everything else of the power-up.
void restore_state(Device* d) {
  if (!d->saved || !d->regs) return;
  for (size_t i = 0; i < std::size(kSavedRegs); ++i) d->regs->write32(kSavedRegs[i], d->savedRegs[i]);
  if (d->avcore) {
    std::lock_guard g(d->avcore->lock());
    for (size_t i = 0; i < std::size(kSavedAvRegs); ++i)
      if (d->savedAvRead & (1u << i)) d->avcore->write32(kSavedAvRegs[i], d->savedAv[i]);
  }
  d->savedAvRead = 0;
  d->saved = false;
}

// What the diagnostic set reaches: the buses, the mapped register window, common-buffer memory
// of the device's DMA adapter, the state save.
class DiagnosticDevice final : public DiagnosticTarget {
 public:
  explicit DiagnosticDevice(Device* d) : d_(d) {}
  ks::I2cImp* bus(int n) override { return n >= 1 && n <= 3 ? d_->i2c[n - 1] : nullptr; }
  uint32_t windowLength() override { return d_->regs ? d_->regs->size() : 0; }
  uint32_t read32(uint32_t off) override { return d_->regs->read32(off); }
  void write32(uint32_t off, uint32_t v) override { d_->regs->write32(off, v); }
  void* allocate(uint32_t size, uint64_t* bus) override {
    DMA_ADAPTER* a = d_->memory.adapter;
    if (!a) return nullptr;
    LARGE_INTEGER pa{};
    void* va = a->DmaOperations->AllocateCommonBuffer(a, size, &pa, FALSE);
    *bus = uint64_t(pa.QuadPart);
    return va;
  }
  void free(void* va, uint32_t size, uint64_t bus) override {
    DMA_ADAPTER* a = d_->memory.adapter;
    LARGE_INTEGER pa{};
    pa.QuadPart = int64_t(bus);
    if (a) a->DmaOperations->FreeCommonBuffer(a, size, pa, va, FALSE);
  }
  void saveState() override { save_state(d_); }
  void restoreState() override { restore_state(d_); }

 private:
  Device* d_;
};

// Every item is for privileged requesters only; the records are decoded by the set itself.
// An allocation belongs to the handle that made it.
NTSTATUS diagnostic(PIRP irp, KSIDENTIFIER* p, void* data, bool set) {
  Device* d = device_of_irp(irp);
  if (!d || !d->diagnostics || !d->regs) return STATUS_UNSUCCESSFUL;
  if (!ks::requester_privileged(irp)) return STATUS_ACCESS_DENIED;
  const PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  const auto* in = reinterpret_cast<const uint8_t*>(p) + 24;
  auto* out = static_cast<uint8_t*>(data) + 24;
  const NTSTATUS st = d->diagnostics->serve(p->Id, set, in, out, sl ? sl->FileObject : nullptr);
  if (NT_SUCCESS(st) && !set) irp->IoStatus.Information = ULONG(24 + DiagnosticSizes::of(p->Id));
  return st;
}
NTSTATUS diagnostic_get(PIRP irp, KSIDENTIFIER* p, void* data) { return diagnostic(irp, p, data, false); }
NTSTATUS diagnostic_set(PIRP irp, KSIDENTIFIER* p, void* data) { return diagnostic(irp, p, data, true); }

// The handle's allocations go with it.
NTSTATUS video_filter_close(PKSFILTER filter, PIRP irp) {
  Device* d = device_of(KsGetDevice(filter));
  const PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  if (d && d->diagnostics && sl) d->diagnostics->release(sl->FileObject);
  return STATUS_SUCCESS;
}

// ---- the video capture filter's decoder, proc-amp and microcode sets ----

inline constexpr GUID PROPSETID_VIDCAP_VIDEODECODER = guid("C6E13350-30AC-11D0-A18C-00A0C9118956");
inline constexpr GUID PROPSETID_VIDCAP_VIDEOPROCAMP = guid("C6E13360-30AC-11D0-A18C-00A0C9118956");
inline constexpr GUID kMicrocodeSet = guid("461C2E4C-FC98-44C4-A735-21A9FA837A02");
constexpr ULONG kDecoderStandards = 0xFF7F3;
// The 525-line standards and the others.
constexpr uint32_t k525Standards = 0x203, k625Standards = 0xFF5F0;

Device* decoder_device(PIRP irp) {
  Device* d = device_of_irp(irp);
  return d && d->decoder && d->avcore ? d : nullptr;
}

NTSTATUS decoder_get(PIRP irp, KSIDENTIFIER* p, void* data) {
  Device* d = decoder_device(irp);
  if (!d) return STATUS_UNSUCCESSFUL;
  std::lock_guard g(d->avcore->lock());
  switch (p->Id) {
    case 0:
      put_u32(data, 24, kDecoderStandards);
      put_u32(data, 28, 4);  // can indicate lock
      put_u32(data, 32, 10);
      put_u32(data, 36, 6);
      irp->IoStatus.Information = 40;
      return STATUS_SUCCESS;
    case 1:
      put_u32(data, 24, d->decoder->standard());
      irp->IoStatus.Information = 28;
      return STATUS_SUCCESS;
    case 2:
      put_u32(data, 24, d->decoder->family() == kFamily525 ? 525 : 625);
      put_u32(data, 28, d->decoder->locked() ? 1 : 0);
      irp->IoStatus.Information = 32;
      return STATUS_SUCCESS;
  }
  return STATUS_NOT_SUPPORTED;
}

// A standard the decoder lists becomes the decoder's, and the one DriverData keeps.
NTSTATUS decoder_set(PIRP irp, KSIDENTIFIER* p, void* data) {
  Device* d = decoder_device(irp);
  if (!d) return STATUS_UNSUCCESSFUL;
  if (p->Id != 1) return STATUS_NOT_SUPPORTED;
  const ULONG standard = get_u32(data, 24);
  if (!standard || (standard & ~kDecoderStandards)) return STATUS_INVALID_PARAMETER;
  {
    // A running capture's buffers have the line count of its standard's family.
    std::lock_guard own(d->own[0].m);
    const bool to525 = (standard & k525Standards) != 0, is525 = (d->decoder->standard() & k525Standards) != 0;
    if ((d->videoStream[0] || d->videoStream[1]) && to525 != is525) return STATUS_INVALID_DEVICE_REQUEST;
    std::lock_guard g(d->avcore->lock());
    d->decoder->setKsStandard(standard);
    d->decoder->setStandard(StandardFamily(standard));
    if (d->comb) d->comb->setIs525(to525);
  }
  write_driver_dword(d, "VideoStandard", standard);
  return STATUS_SUCCESS;
}

NTSTATUS procamp_get(PIRP irp, KSIDENTIFIER* p, void* data) {
  Device* d = decoder_device(irp);
  if (!d) return STATUS_UNSUCCESSFUL;
  Decoder& dec = *d->decoder;
  ULONG v;
  switch (p->Id) {
    case 0: v = dec.brightness(); break;
    case 1: v = dec.contrast(); break;
    case 2: v = dec.hue(); break;
    case 3: v = dec.saturation(); break;
    case 4: v = dec.sharpness(); break;
    case 6: v = d->enable3dComb ? 1 : 0; break;
    default: return STATUS_NOT_SUPPORTED;
  }
  put_u32(data, 24, v);
  put_u32(data, 28, 2);
  put_u32(data, 32, 2);
  irp->IoStatus.Information = 36;
  return STATUS_SUCCESS;
}

NTSTATUS procamp_set(PIRP irp, KSIDENTIFIER* p, void* data) {
  Device* d = decoder_device(irp);
  if (!d) return STATUS_UNSUCCESSFUL;
  Decoder& dec = *d->decoder;
  const ULONG v = get_u32(data, 24);
  bool ok;
  switch (p->Id) {
    case 0: ok = dec.setBrightness(v); break;
    case 1: ok = dec.setContrast(v); break;
    case 2: ok = dec.setHue(v); break;
    case 3: ok = dec.setSaturation(v); break;
    case 4: ok = dec.setSharpness(v); break;
    case 6:
      d->enable3dComb = (v & 0xFF) != 0;
      ok = true;
      break;
    default: return STATUS_NOT_SUPPORTED;
  }
  return ok ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS microcode_id(PIRP irp, KSIDENTIFIER*, void* data) {
  Device* d = device_of_irp(irp);
  if (!d || !d->audio) return STATUS_UNSUCCESSFUL;
  const uint16_t id = d->audio->microcodeId();
  std::memcpy(data, &id, 2);
  irp->IoStatus.Information = 2;
  return STATUS_SUCCESS;
}

const KSPROPERTY_ITEM kDecoderItems[] = {
    {0, decoder_get, 40, 40, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {1, decoder_get, 28, 28, decoder_set, nullptr, 0, nullptr, nullptr, 0},
    {2, decoder_get, 32, 32, nullptr, nullptr, 0, nullptr, nullptr, 0},
};
#define VANTRA_PROCAMP_ITEM(id) {id, procamp_get, 36, 36, procamp_set, nullptr, 0, nullptr, nullptr, 0}
const KSPROPERTY_ITEM kProcAmpItems[] = {VANTRA_PROCAMP_ITEM(0), VANTRA_PROCAMP_ITEM(1), VANTRA_PROCAMP_ITEM(2),
                                         VANTRA_PROCAMP_ITEM(3), VANTRA_PROCAMP_ITEM(4), VANTRA_PROCAMP_ITEM(6)};
#undef VANTRA_PROCAMP_ITEM
const KSPROPERTY_ITEM kMicrocodeItems[] = {{0, microcode_id, 24, 2, nullptr, nullptr, 0, nullptr, nullptr, 0}};

#define VANTRA_DIAG_ITEM(id, size, get, set) {id, get, 24 + size, 24 + size, set, nullptr, 0, nullptr, nullptr, 0}
const KSPROPERTY_ITEM kDiagnosticItems[] = {
    VANTRA_DIAG_ITEM(0, DiagnosticSizes::kI2c, nullptr, diagnostic_set),
    VANTRA_DIAG_ITEM(1, DiagnosticSizes::kI2c, diagnostic_get, nullptr),
    VANTRA_DIAG_ITEM(2, DiagnosticSizes::kCombined, diagnostic_get, nullptr),
    VANTRA_DIAG_ITEM(3, DiagnosticSizes::kBlock, diagnostic_get, nullptr),
    VANTRA_DIAG_ITEM(4, DiagnosticSizes::kBlock, nullptr, diagnostic_set),
    VANTRA_DIAG_ITEM(5, DiagnosticSizes::kRegister, diagnostic_get, nullptr),
    VANTRA_DIAG_ITEM(6, DiagnosticSizes::kRegister, nullptr, diagnostic_set),
    VANTRA_DIAG_ITEM(7, DiagnosticSizes::kMemory, diagnostic_get, nullptr),
    VANTRA_DIAG_ITEM(8, DiagnosticSizes::kMemory, nullptr, diagnostic_set),
    VANTRA_DIAG_ITEM(9, DiagnosticSizes::kControl, nullptr, diagnostic_set),
};
#undef VANTRA_DIAG_ITEM
NTSTATUS capture_intersect(PIRP irp, KSIDENTIFIER* request, void* data);
const KSPROPERTY_ITEM kPinItems[] = {
    {KSPROPERTY_PIN_DATAINTERSECTION, capture_intersect, sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM), 0, nullptr,
     nullptr, 0, nullptr, nullptr, 0}};
const KSPROPERTY_SET kVideoSets[] = {
    {&KSPROPSETID_Pin, ULONG(std::size(kPinItems)), kPinItems, 0, nullptr},
    {&kDiagnosticSet, ULONG(std::size(kDiagnosticItems)), kDiagnosticItems, 0, nullptr},
    {&PROPSETID_VIDCAP_VIDEODECODER, ULONG(std::size(kDecoderItems)), kDecoderItems, 0, nullptr},
    {&PROPSETID_VIDCAP_VIDEOPROCAMP, ULONG(std::size(kProcAmpItems)), kProcAmpItems, 0, nullptr},
    {&kMicrocodeSet, ULONG(std::size(kMicrocodeItems)), kMicrocodeItems, 0, nullptr}};
const KSAUTOMATION_TABLE kVideoAutomation = {ULONG(std::size(kVideoSets)), sizeof(KSPROPERTY_ITEM), kVideoSets, 0, 0, nullptr, 0, 0, nullptr};
// ---- analog capture: the video and VBI pins over video port A's engines ----

// The crossbar's outputs, which the capture filter's analog inputs take.
inline constexpr GUID kXbarVideoOut = guid("0F8ED061-F820-4A1F-9822-EAAE043A19AB");
inline constexpr GUID kXbarAudioOut = guid("F8ED06F0-F820-4A1F-9822-EAAE043A19AB");

inline constexpr GUID PINNAME_VIDEO_CAPTURE = guid("FB6C4281-0353-11D1-905F-0000C0CC16BA");
inline constexpr GUID PINNAME_VIDEO_VBI = guid("FB6C4284-0353-11D1-905F-0000C0CC16BA");
inline constexpr GUID PINNAME_VIDEO_ANALOGVIDEOIN = guid("FB6C4283-0353-11D1-905F-0000C0CC16BA");
inline constexpr GUID PINNAME_ANALOG_AUDIO_IN = guid("04394D28-52A7-4C46-AED0-65D62CC64DA6");
inline constexpr GUID KSDATAFORMAT_TYPE_ANALOGVIDEO = guid("0482DDE1-7817-11CF-8A03-00AA006ECB65");
inline constexpr GUID KSDATAFORMAT_SPECIFIER_ANALOGVIDEO = guid("0482DDE0-7817-11CF-8A03-00AA006ECB65");
inline constexpr GUID KSDATAFORMAT_TYPE_ANALOGAUDIO = guid("0482DEE1-7817-11CF-8A03-00AA006ECB65");
inline constexpr GUID PROPSETID_VIDCAP_DROPPEDFRAMES = guid("C6E13344-30AC-11D0-A18C-00A0C9118956");

// The capture filter's pins: the analog inputs, the video capture pin, the audio capture pin
// and the VBI pin.
enum VideoPinId : ULONG {
  kPinVideoIn = 0,
  kPinAudioIn = 1,
  kPinCapture = 2,
  kPinAudioCapture = 3,
  kPinVbi = 4,
  kPinEncoderFeed = 5  // encoder boards only
};
// The audio capture filter's PCM pin (pin 0 bridges from the crossbar).
constexpr ULONG kAudioFilterCapture = 1;
// The video and VBI pins' buffers: how many they ask for, and the tag of their framing's copy.
constexpr ULONG kCaptureFrames = 10;
constexpr ULONG kCaptureFramingTag = ks::pool_tag("VEZO");

// The capture pin's ranges: 720 x 480 at 525 lines, 720 to 768 x 576 at 625 lines, YUY2.
const cx88::VideoRange kCaptureRanges[2] = {
    {cx88::KSDATAFORMAT_SUBTYPE_YUY2, k525Standards, 720, 480, 720, 480, 720, 480, 4, 2, 2, 333667, 720, 480, 16,
     kFourccYuy2},
    {cx88::KSDATAFORMAT_SUBTYPE_YUY2, k625Standards, 768, 576, 720, 576, 768, 576, 4, 2, 2, 400000, 720, 576, 16,
     kFourccYuy2},
};
const cx88::VideoRange& capture_range(uint32_t standard) {
  return kCaptureRanges[standard & k525Standards ? 0 : 1];
}

// A queued buffer: its line program and the stream pointer clone it fills.
struct Queued {
  std::unique_ptr<RiscProgram> program;
  PKSSTREAM_POINTER clone = nullptr;
};

// The stream object of a capture or VBI pin: the format's geometry, the frame-rate decimation,
// the buffers waiting for the engine (oldest first), the counts of the dropped-frames
// property, and the flags the next buffer carries.
class CaptureStream final : public FrameSource {
 public:
  CaptureStream(PKSPIN pin, Device* d, bool vbi) : pin_(pin), d_(d), vbi_(vbi) { KeInitializeSpinLock(&lock_); }
  ~CaptureStream() { cancelAll(); }

  // The connection format against the current standard: the geometry, decimation, frame size
  // and duration.
  NTSTATUS configure() {
    const auto* f = reinterpret_cast<const uint8_t*>(pin_->ConnectionFormat);
    const ULONG size = pin_->ConnectionFormat->FormatSize;
    uint32_t standard;
    {
      std::lock_guard g(d_->avcore->lock());  // the standard property changes it
      standard = d_->decoder->standard();
      is525_ = d_->decoder->family() == kFamily525;
    }
    if (vbi_) {
      if (size < 64 + sizeof(cx88::KsVbiInfoHeader)) return STATUS_INVALID_PARAMETER;
      std::memcpy(&vbih_, f + 64, sizeof vbih_);
      NTSTATUS st = cx88::CheckVbiFormat(pin_->ConnectionFormat->Specifier, vbih_, standard, /*pll27=*/true);
      if (!NT_SUCCESS(st)) return st;
      g_ = {int32_t(vbih_.EndLine - vbih_.StartLine + 1), vbih_.StrideInBytes, vbih_.StrideInBytes, 8, kVbiTag};
      frameSize_ = vbih_.BufferSize;
      duration_ = (vbih_.VideoStandard & 0xA07) ? 166833 : 200000;
      vbiChanged_ = true;
    } else {
      NTSTATUS st = cx88::CheckVideoFormat(f, size, capture_range(standard), nullptr, false);
      if (!NT_SUCCESS(st)) return st;
      std::memcpy(&vih_, f + 64, sizeof vih_);
      const auto& b = vih_.bmiHeader;
      g_ = CaptureGeometry::FromVideoInfo(b.biHeight, b.biWidth, b.biBitCount, b.biCompression, vih_.rcTarget.left,
                                          vih_.rcTarget.right);
      frameSize_ = b.biSizeImage;
      duration_ = vih_.AvgTimePerFrame;
      decimation_ = Decimation(vih_.AvgTimePerFrame, is525_);
    }
    skip_ = RiscProgram::Skip(g_.lineBytes());
    return skip_ ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
  }

  bool vbi() const { return vbi_; }
  bool is525() const { return is525_; }
  const CaptureGeometry& geometry() const { return g_; }
  ULONG frameSize() const { return frameSize_; }
  // Whether the stream takes both fields into one buffer.
  bool bothFields() const { return !vbi_ && g_.lines() > RiscProgram::FieldLines(is525_); }

  void resetCounts() {
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    pictures_ = drops_ = 0;
    discontinuity_ = false;
    KeReleaseSpinLock(&lock_, old);
  }
  void counts(int64_t* pictures, int64_t* drops) {
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    *pictures = pictures_;
    *drops = drops_;
    KeReleaseSpinLock(&lock_, old);
  }

  // Every new buffer at the leading edge gets its program and a clone that waits for the
  // engine; a buffer too small for a frame goes back empty.
  NTSTATUS process(bool streaming) {
    for (;;) {
      PKSSTREAM_POINTER lead = KsPinGetLeadingEdgeStreamPointer(pin_, KSSTREAM_POINTER_STATE_LOCKED);
      if (!lead) break;
      KSSTREAM_HEADER* h = lead->StreamHeader;
      if (h->FrameExtent < frameSize_) {
        h->DataUsed = 0;
        KsStreamPointerAdvance(lead);
        KsStreamPointerUnlock(lead, FALSE);
        continue;
      }
      auto* q = ks::pool_new<Queued>(kTag);
      if (q) q->program = RiscProgram::Build(g_, mappings_of(lead), is525_, q);
      PKSSTREAM_POINTER clone = nullptr;
      if (!q || !q->program || !NT_SUCCESS(KsStreamPointerClone(lead, nullptr, 0, &clone))) {
        ks::pool_delete(q, kTag);
        KsStreamPointerUnlock(lead, FALSE);
        return STATUS_INSUFFICIENT_RESOURCES;
      }
      q->clone = clone;
      KIRQL old;
      KeAcquireSpinLock(&lock_, &old);
      waiting_.push_back(q);
      KeReleaseSpinLock(&lock_, old);
      KsStreamPointerAdvance(lead);
      KsStreamPointerUnlock(lead, FALSE);
    }
    if (!streaming) cancelAll();
    return STATUS_SUCCESS;
  }

  // Buffers not with the engine go back empty.
  void cancelAll() {
    std::deque<Queued*> all;
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    all.swap(waiting_);
    KeReleaseSpinLock(&lock_, old);
    for (Queued* q : all) {
      q->clone->StreamHeader->DataUsed = 0;
      KsStreamPointerDelete(q->clone);
      ks::pool_delete(q, kTag);
    }
  }

  RiscProgram* next() override {
    if (!vbi_ && !decimation_.take()) return skip_.get();
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    RiscProgram* p = skip_.get();
    if (!waiting_.empty()) {
      p = waiting_.front()->program.get();
      waiting_.pop_front();
    } else {
      ++pictures_;
      ++drops_;
      discontinuity_ = true;
    }
    KeReleaseSpinLock(&lock_, old);
    return p;
  }

  void giveBack(RiscProgram* p) override {
    if (!p || p->isSkip()) return;
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    waiting_.push_front(static_cast<Queued*>(p->token()));
    KeReleaseSpinLock(&lock_, old);
  }

  void complete(RiscProgram* p, int field) override {
    if (!p || p->isSkip()) return;
    Queued* q = static_cast<Queued*>(p->token());
    PKSSTREAM_POINTER clone = q->clone;
    ks::pool_delete(q, kTag);
    KSSTREAM_HEADER* h = clone->StreamHeader;
    h->DataUsed = frameSize_;
    h->Duration = duration_;
    // The reference clock's time when the pin has one, else time 0 and no time flag.
    const bool timed = clocked_.load();
    h->PresentationTime = {timed ? KsPinGetReferenceTime(pin_) : 0, 1, 1};
    h->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID |
                      (timed ? KSSTREAM_HEADER_OPTIONSF_TIMEVALID : 0);
    // Which field the buffer holds (1 first, 2 second, 0 both), in the type-specific flags
    // and the frame information after the header.
    const ULONG flags = field == 2 ? 0 : ULONG(field + 1);
    h->TypeSpecificFlags = flags;
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    if (discontinuity_) h->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY;
    discontinuity_ = false;
    const int64_t picture = ++pictures_, drops = drops_;
    const bool vbiChanged = vbiChanged_, tunerChanged = tunerChanged_;
    uint8_t change[16];
    std::memcpy(change, tunerChange_, sizeof change);
    vbiChanged_ = tunerChanged_ = false;
    KeReleaseSpinLock(&lock_, old);
    auto* info = reinterpret_cast<uint8_t*>(h) + sizeof(KSSTREAM_HEADER);
    if (vbi_ && h->Size >= sizeof(KSSTREAM_HEADER) + sizeof(drvcommon::VbiFrameInfo)) {
      // A tune since the last buffer goes with its record and the VBI header in force.
      drvcommon::VbiFrameInfo vi{};
      vi.ExtendedHeaderSize = sizeof vi;
      vi.dwFrameFlags = field == 0 ? 1 : 2;
      vi.PictureNumber = picture;
      vi.DropCount = drops;
      vi.dwSamplingFrequency = vbih_.SamplingFrequency;
      if (vbiChanged || tunerChanged) {
        vi.dwFrameFlags |= drvcommon::KS_VBI_FLAG_VBIINFOHEADER_CHANGE;
        std::memcpy(vi.VBIInfoHeader, &vbih_, sizeof vbih_);
      }
      if (tunerChanged) {
        vi.dwFrameFlags |= drvcommon::KS_VBI_FLAG_TVTUNER_CHANGE;
        std::memcpy(vi.TvTunerChangeInfo, change, sizeof change);
      }
      std::memcpy(info, &vi, sizeof vi);
    } else if (!vbi_ && h->Size >= sizeof(KSSTREAM_HEADER) + sizeof(drvcommon::FrameInfo)) {
      drvcommon::FrameInfo fi{};
      fi.ExtendedHeaderSize = sizeof fi;
      fi.dwFrameFlags = flags;
      fi.PictureNumber = picture;
      fi.DropCount = drops;
      std::memcpy(info, &fi, sizeof fi);
    }
    KsStreamPointerDelete(clone);
  }

  // Taken as the pin leaves STOP, let go at STOP.
  void setClocked(bool on) { clocked_ = on; }

  // The tuner's change record (flags, country, standard, channel) the analog video input
  // passed on; the VBI stream's next buffer carries it.
  void noteTunerChange(const uint8_t* record) {
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    std::memcpy(tunerChange_, record, sizeof tunerChange_);
    tunerChanged_ = true;
    KeReleaseSpinLock(&lock_, old);
  }

 private:
  PKSPIN pin_;
  Device* d_;
  bool vbi_;
  bool is525_ = true;
  CaptureGeometry g_;
  cx88::KsVideoInfoHeader vih_{};
  cx88::KsVbiInfoHeader vbih_{};
  Decimation decimation_{333667, true};
  std::unique_ptr<RiscProgram> skip_;
  ULONG frameSize_ = 0;
  int64_t duration_ = 0;
  std::atomic<bool> clocked_{false};  // the pin has a reference clock
  KSPIN_LOCK lock_;
  std::deque<Queued*> waiting_;  // under lock_
  int64_t pictures_ = 0, drops_ = 0;
  bool discontinuity_ = false, vbiChanged_ = false, tunerChanged_ = false;
  uint8_t tunerChange_[16] = {};
};

// A pin's context: its stream object, whether it holds its engine, and whether it is in
// pause or run.
struct CapturePinContext {
  CaptureStream stream;
  bool attached = false;
  std::atomic<bool> streaming{false};
  CapturePinContext(PKSPIN pin, Device* d, bool vbi) : stream(pin, d, vbi) {}
};
CapturePinContext* capture_context(PKSPIN pin) { return static_cast<CapturePinContext*>(pin->Context); }

void engine_dpc(PKDPC, void* context, void*, void*) {
  auto* e = static_cast<RiscEngine*>(context);
  e->runDeferred();
}

// ---- the 3D comb frame store ----

// The list of the store's pages arrives through the adapter's callback.
struct CombListWait {
  KEVENT done;
  SCATTER_GATHER_LIST* list = nullptr;
};
void comb_list_ready(PDEVICE_OBJECT, PIRP, SCATTER_GATHER_LIST* list, void* context) {
  auto* w = static_cast<CombListWait*>(context);
  w->list = list;
  KeSetEvent(&w->done, 0, FALSE);
}

// On the 0x8880 with "Use3DComb": the store's buffer mapped for the chip (the list waited for
// at most 10 s) and program memory sized from its pages. A store that cannot be made stays
// uninitialised; video then runs without the comb.
NTSTATUS create_comb(Device* d) {
  d->comb = ks::pool_new<CombFrameStore>(kTag, *d->regs, *d->dispatch, *d->avcore);
  if (!d->comb) return STATUS_INSUFFICIENT_RESOURCES;
  d->comb->setIs525((d->decoder->standard() & 0x203) != 0);
  DMA_ADAPTER* adapter = d->memory.adapter;
  d->combBuffer = ExAllocatePoolWithTag(NonPagedPool, CombFrameStore::kStoreBytes, kTag);
  if (!d->combBuffer) return STATUS_SUCCESS;
  CombListWait w;
  KeInitializeEvent(&w.done, NotificationEvent, FALSE);
  if (NT_SUCCESS(adapter->DmaOperations->GetScatterGatherList(adapter, d->ks->FunctionalDeviceObject, nullptr,
                                                               d->combBuffer, CombFrameStore::kStoreBytes,
                                                               comb_list_ready, &w, FALSE))) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -10LL * 10000000;
    KeWaitForSingleObject(&w.done, Executive, KernelMode, FALSE, &timeout);
  }
  d->combList = w.list;
  if (!d->combList) return STATUS_SUCCESS;
  std::vector<SgEntry> pages;
  for (ULONG i = 0; i < d->combList->NumberOfElements; ++i)
    pages.push_back({uint64_t(d->combList->Elements[i].Address.QuadPart), d->combList->Elements[i].Length});
  d->combRiscBytes = CombFrameStore::ProgramBytes(pages);
  if (d->combRiscBytes)
    d->combRisc = static_cast<uint8_t*>(
        adapter->DmaOperations->AllocateCommonBuffer(adapter, d->combRiscBytes, &d->combRiscBus, FALSE));
  if (d->combRisc)
    d->comb->initialize(std::move(pages), d->combRisc, uint64_t(d->combRiscBus.QuadPart), d->combRiscBytes);
  return STATUS_SUCCESS;
}

void stop_comb(Device* d) {
  if (d->comb && d->comb->initialized()) d->comb->stop();
}

void release_comb(Device* d) {
  DMA_ADAPTER* adapter = d->memory.adapter;
  stop_comb(d);
  ks::pool_delete(d->comb, kTag);
  d->comb = nullptr;
  if (d->combList) adapter->DmaOperations->PutScatterGatherList(adapter, d->combList, FALSE);
  d->combList = nullptr;
  if (d->combBuffer) ExFreePoolWithTag(d->combBuffer, kTag);
  d->combBuffer = nullptr;
  if (d->combRisc)
    adapter->DmaOperations->FreeCommonBuffer(adapter, d->combRiscBytes, d->combRiscBus, d->combRisc, FALSE);
  d->combRisc = nullptr;
}

// The stream's engine taken for it (tuner 1's lock held): a video stream only while digital
// does not own tuner 1, one stream per engine; the decoder's standard again, the VBI timing,
// the GPIO lines of the video port, the channel's SRAM and for video the scaler.
NTSTATUS start_video_stream(Device* d, CapturePinContext* c) {
  CaptureStream& s = c->stream;
  const int ch = s.vbi() ? 1 : 0;
  std::lock_guard g(d->own[0].m);
  if (d->videoStream[ch]) return STATUS_INSUFFICIENT_RESOURCES;
  if (!s.vbi() && d->own[0].owner == Owner::Digital) return STATUS_INSUFFICIENT_RESOURCES;
  if (!s.vbi()) {
    d->own[0].owner = Owner::Analog;
    d->own[0].videoRunning = true;
  }
  d->decoder->setStandard(d->decoder->family());
  RiscEngine& e = *d->engines[ch];
  if (s.vbi()) {
    const uint32_t v = d->regs->read32(0x130088);
    d->regs->write32(0x130088, s.is525() ? v | 3 : v & ~3u);
    e.setSync(s.is525() ? 6 : 5, s.is525() ? 0x207 : 0x206);
  }
  d->videoStream[ch] = c;
  c->attached = true;
  d->regs->write32(0x130084, (d->regs->read32(0x130084) & ~0xFu) | 4);
  d->regs->write32(0x130080, d->regs->read32(0x130080) | 1);
  e.setupSram();
  if (!s.vbi()) {
    const uint32_t lines = s.geometry().lines();
    d->decoder->setScaler(s.geometry().width, s.bothFields() ? lines : 2 * lines);
  }
  return STATUS_SUCCESS;
}

// Stops the stream's engine, waits for its deferred routine and gives the engine (and for
// video tuner 1) back.
void stop_video_stream(Device* d, CapturePinContext* c) {
  if (!c->attached) return;
  const int ch = c->stream.vbi() ? 1 : 0;
  d->engines[ch]->stop();
  if (!c->stream.vbi()) stop_comb(d);
  KeRemoveQueueDpc(&d->engineDpc[ch]);
  KeFlushQueuedDpcs();
  std::lock_guard g(d->own[0].m);
  d->videoStream[ch] = nullptr;
  c->attached = false;
  if (!c->stream.vbi()) {
    d->own[0].videoRunning = false;
    if (!d->own[0].holder && d->own[0].owner == Owner::Analog) d->own[0].owner = Owner::Free;
  }
}

NTSTATUS capture_pin_create(PKSPIN pin, bool vbi) {
  Device* d = device_of(KsGetDevice(pin));
  if (!d || !d->decoder || !d->engines[vbi ? 1 : 0]) return STATUS_UNSUCCESSFUL;
  auto* c = ks::pool_new<CapturePinContext>(kTag, pin, d, vbi);
  if (!c) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS st = c->stream.configure();
  if (NT_SUCCESS(st))
    st = KsAddItemToObjectBag(pin->Bag, c, [](void* p) { ks::pool_delete(static_cast<CapturePinContext*>(p), kTag); });
  if (!NT_SUCCESS(st)) {
    ks::pool_delete(c, kTag);
    return st;
  }
  // Ten buffers of exactly the frame the format makes (the image, or the VBI buffer).
  st = drvcommon::ksrange::private_framing(pin, kCaptureFrames, c->stream.frameSize(), kCaptureFramingTag);
  if (!NT_SUCCESS(st)) return st;
  // Under the filter's control: the analog video input looks the VBI pin's context up there.
  PKSFILTER filter = KsPinGetParentFilter(pin);
  KsAcquireControl(filter);
  pin->Context = c;
  KsReleaseControl(filter);
  return STATUS_SUCCESS;
}
NTSTATUS video_pin_create(PKSPIN pin, PIRP) { return capture_pin_create(pin, false); }
NTSTATUS vbi_pin_create(PKSPIN pin, PIRP) { return capture_pin_create(pin, true); }

NTSTATUS capture_pin_process(PKSPIN pin) {
  CapturePinContext* c = capture_context(pin);
  return c->stream.process(c->streaming.load());
}

// STOP: buffers back, the engine stopped and given back; ACQUIRE from STOP takes the engine;
// PAUSE from ACQUIRE clears the counts, from RUN stops the engine; RUN starts it.
NTSTATUS capture_pin_state(PKSPIN pin, KSSTATE to, KSSTATE from) {
  Device* d = device_of(KsGetDevice(pin));
  CapturePinContext* c = capture_context(pin);
  if (!d || !c) return STATUS_DEVICE_NOT_CONNECTED;
  switch (to) {
    case KSSTATE_STOP:
      c->streaming = false;
      stop_video_stream(d, c);
      c->stream.cancelAll();
      c->stream.setClocked(false);
      return STATUS_SUCCESS;
    case KSSTATE_ACQUIRE:
      if (from == KSSTATE_STOP) {
        const NTSTATUS st = start_video_stream(d, c);
        if (NT_SUCCESS(st)) c->stream.setClocked(has_reference_clock(pin));
        return st;
      }
      c->streaming = false;
      return STATUS_SUCCESS;
    case KSSTATE_PAUSE:
      if (from == KSSTATE_ACQUIRE) {
        c->stream.resetCounts();
        c->streaming = true;
      }
      if (from == KSSTATE_RUN) {
        d->engines[c->stream.vbi() ? 1 : 0]->stop();
        if (!c->stream.vbi()) stop_comb(d);
      }
      return STATUS_SUCCESS;
    case KSSTATE_RUN: {
      if (d->lowPower) return STATUS_DEVICE_NOT_READY;
      CaptureStream& s = c->stream;
      const int mode = s.vbi() || s.bothFields() ? RiscEngine::kBothFields : RiscEngine::kField1;
      // The comb's start failing (its channels silent) leaves the pictures without it.
      if (!s.vbi() && d->comb && d->enable3dComb) d->comb->start();
      d->engines[s.vbi() ? 1 : 0]->start(s, mode, s.vbi() || !s.bothFields());
      return STATUS_SUCCESS;
    }
  }
  return STATUS_INVALID_PARAMETER;
}

// Closing a pin that still runs stops its engine before the context goes with the bag.
NTSTATUS capture_pin_close(PKSPIN pin, PIRP) {
  Device* d = device_of(KsGetDevice(pin));
  if (CapturePinContext* c = capture_context(pin); c && d) {
    c->streaming = false;
    stop_video_stream(d, c);
    c->stream.cancelAll();
  }
  return STATUS_SUCCESS;
}

// The capture pin's frame counts: picture number, drop count, average frame size after the
// 24-byte property head (48 bytes in all).
NTSTATUS dropped_frames_get(PIRP irp, KSIDENTIFIER*, void* data) {
  PKSPIN pin = KsGetPinFromIrp(irp);
  CapturePinContext* c = pin ? capture_context(pin) : nullptr;
  if (!c) return STATUS_UNSUCCESSFUL;
  int64_t pictures = 0, drops = 0;
  c->stream.counts(&pictures, &drops);
  auto* b = static_cast<uint8_t*>(data);
  std::memset(b + 24, 0, 24);
  const ULONG average = c->stream.frameSize();
  std::memcpy(b + 24, &pictures, 8);
  std::memcpy(b + 32, &drops, 8);
  std::memcpy(b + 40, &average, 4);
  irp->IoStatus.Information = 48;
  return STATUS_SUCCESS;
}
const KSPROPERTY_ITEM kDroppedItems[] = {{0, dropped_frames_get, 24, 48, nullptr, nullptr, 0, nullptr, nullptr, 0}};
const KSPROPERTY_SET kCapturePinSets[] = {{&PROPSETID_VIDCAP_DROPPEDFRAMES, 1, kDroppedItems, 0, nullptr}};
const KSAUTOMATION_TABLE kCapturePinAutomation = {1, sizeof(KSPROPERTY_ITEM), kCapturePinSets, 0, 0, nullptr, 0, 0, nullptr};

// The analog video input: the TV tuner filter sends a 16-byte change record (flags, country,
// standard, channel) down the analog video connection at each tune. The filter's first pin
// named VBI that has an instance takes it for its next buffer; without one the record is
// dropped. Every frame is consumed; one of another size is refused.
NTSTATUS analog_video_in_process(PKSPIN pin) {
  PKSSTREAM_POINTER lead = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
  if (!lead) return STATUS_UNSUCCESSFUL;
  NTSTATUS result = STATUS_SUCCESS;
  for (; lead; lead = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED)) {
    const KSSTREAM_HEADER* h = lead->StreamHeader;
    constexpr ULONG kRecord = 16;
    if (h && h->DataUsed == kRecord && lead->OffsetIn.Data && lead->OffsetIn.Remaining == kRecord) {
      PKSFILTER filter = KsPinGetParentFilter(pin);
      const KSFILTER_DESCRIPTOR* fd = filter->Descriptor;
      bool handed = false;
      for (ULONG id = 0; id < fd->PinDescriptorsCount && !handed; ++id) {
        KsAcquireControl(filter);
        PKSPIN other = KsFilterGetFirstChildPin(filter, id);
        const GUID* name = other ? other->Descriptor->PinDescriptor.Name : nullptr;
        if (name && *name == PINNAME_VIDEO_VBI) {
          if (CapturePinContext* c = capture_context(other)) c->stream.noteTunerChange(lead->OffsetIn.Data);
          handed = true;
        }
        KsReleaseControl(filter);
      }
    } else {
      result = STATUS_UNSUCCESSFUL;
    }
    // The last frame leaves no leading edge: not ready counts as done.
    if (!NT_SUCCESS(KsStreamPointerAdvance(lead))) break;
  }
  return result;
}
const KSPIN_DISPATCH kAnalogVideoInDispatch = {nullptr, nullptr, analog_video_in_process, nullptr, nullptr,
                                               nullptr, nullptr, nullptr,                 nullptr, nullptr};

// The video and VBI pins' declared framing, replaced by each pin's own copy at creation.
const KSALLOCATOR_FRAMING_EX kCaptureFraming = drvcommon::ksrange::framing_anywhere(
    kCaptureFrames, 4096, 4096,
    drvcommon::ksrange::kFramingPreferencesOnly | drvcommon::ksrange::kFramingInPlaceModifier);

const KSPIN_DISPATCH kCapturePinDispatch = {video_pin_create, capture_pin_close, capture_pin_process, nullptr, nullptr,
                                            capture_pin_state, nullptr, nullptr, nullptr, nullptr};
const KSPIN_DISPATCH kVbiPinDispatch = {vbi_pin_create, capture_pin_close, capture_pin_process, nullptr, nullptr,
                                        capture_pin_state, nullptr, nullptr, nullptr, nullptr};

// A pin's two video ranges as bytes, and the list of them its descriptor hands out.
struct VideoRangeBytes {
  std::array<std::array<uint8_t, cx88::vlayout::kRangeMin>, 2> video;
  const KSDATARANGE* list[2];
  explicit VideoRangeBytes(const cx88::VideoRange (&ranges)[2]) {
    for (size_t i = 0; i < video.size(); ++i) {
      video[i] = cx88::BuildVideoRange(ranges[i]);
      list[i] = reinterpret_cast<const KSDATARANGE*>(video[i].data());
    }
  }
};
// The capture pin's two ranges, the VBI and the analog input ranges.
const VideoRangeBytes& capture_range_bytes() {
  static const VideoRangeBytes r(kCaptureRanges);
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

// ---- analog capture: the audio capture pin over the audio ring ----

inline constexpr GUID kAudioCapturePinName = guid("9DA02733-7910-40F2-95DD-0441676C9A9B");

void audio_dpc(PKDPC, void* context, void*, void*) { static_cast<AudioDma*>(context)->runDeferred(); }

// Stops the ring and waits for its deferred routine.
void stop_audio(Device* d) {
  if (!d->audioDma) return;
  d->audioDma->stop();
  KeRemoveQueueDpc(&d->audioDpc);
  KeFlushQueuedDpcs();
}

// The one PCM format: 2 channels of 16 bits at 48000 Hz; one audio pin at a time.
NTSTATUS audio_pin_create(PKSPIN pin, PIRP) {
  Device* d = device_of(KsGetDevice(pin));
  if (!d || !d->audioDma) return STATUS_UNSUCCESSFUL;
  const KSDATAFORMAT* f = pin->ConnectionFormat;
  if (f->Specifier != cx88::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX || f->FormatSize < 82) return STATUS_NO_MATCH;
  const auto want = cx88::PcmFormatBytes();
  if (std::memcmp(reinterpret_cast<const uint8_t*>(f) + 64, want.data() + 64, 16) != 0) return STATUS_NO_MATCH;
  std::lock_guard g(d->audioLock);
  if (d->audioStream.pin) return STATUS_DEVICE_BUSY;
  d->audioStream.pin = pin;
  return STATUS_SUCCESS;
}

NTSTATUS audio_pin_close(PKSPIN pin, PIRP) {
  Device* d = device_of(KsGetDevice(pin));
  if (!d) return STATUS_SUCCESS;
  std::lock_guard g(d->audioLock);
  if (d->audioStream.pin != pin) return STATUS_SUCCESS;
  stop_audio(d);
  d->audioStream.pin = nullptr;
  return STATUS_SUCCESS;
}

// Buffers wait at the leading edge until the ring's deferred routine takes them.
NTSTATUS audio_pin_process(PKSPIN) { return STATUS_PENDING; }

// RUN takes the ring over; any other state stops it (the slots' buffers go back empty).
// Leaving STOP the pin takes its reference clock (none when the graph gave it none); STOP lets
// it go.
NTSTATUS audio_pin_state(PKSPIN pin, KSSTATE to, KSSTATE from) {
  Device* d = device_of(KsGetDevice(pin));
  if (!d) return STATUS_DEVICE_NOT_CONNECTED;
  std::lock_guard g(d->audioLock);
  if (d->audioStream.pin != pin) return STATUS_SUCCESS;
  if (to == KSSTATE_ACQUIRE && from == KSSTATE_STOP) {
    d->audioStream.clocked = has_reference_clock(pin);
  } else if (to == KSSTATE_STOP) {
    d->audioStream.clocked = false;
  }
  if (to == KSSTATE_RUN) {
    if (d->lowPower) return STATUS_DEVICE_NOT_READY;
    KeRemoveQueueDpc(&d->audioDpc);
    d->audioDma->start(d->audioStream);
  } else {
    stop_audio(d);
  }
  return STATUS_SUCCESS;
}

const KSPIN_DISPATCH kAudioPinDispatch = {audio_pin_create, audio_pin_close, audio_pin_process, nullptr, nullptr,
                                          audio_pin_state, nullptr, nullptr, nullptr, nullptr};
const KSDATARANGE kPcmRange = {sizeof(KSDATARANGE), 0, 4, 0, cx88::KSDATAFORMAT_TYPE_AUDIO, cx88::KSDATAFORMAT_SUBTYPE_PCM,
                               cx88::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
const KSDATARANGE* const kPcmRanges[] = {&kPcmRange};

// The encoder-feed pin's two ranges (IYUV at the full size of each line count, 25 pictures a
// second's frame time, output sizes 320 x 240 to 720 x 576).
constexpr GUID kIyuv = guid("56555949-0000-0010-8000-00AA00389B71");
const cx88::VideoRange kFeedRanges[2] = {
    {kIyuv, 0x203, 720, 480, 320, 240, 720, 576, 1, 1, 1, 400000, 720, 480, 12, 0x56555949},
    {kIyuv, 0xFF5F0, 720, 576, 320, 240, 720, 576, 1, 1, 1, 400000, 720, 576, 12, 0x56555949}};
const VideoRangeBytes& feed_range_bytes() {
  static const VideoRangeBytes r(kFeedRanges);
  return r;
}

// The encoder-feed pin's intersection: each of the caller's ranges (after the pin request and
// its item header, each at an 8-byte boundary) against each of ours, the first that meets.
NTSTATUS feed_intersect(PIRP irp, KSIDENTIFIER* request, ULONG inLen, uint32_t standard, void* data, ULONG outLen) {
  const auto* in = reinterpret_cast<const uint8_t*>(request);
  KSMULTIPLE_ITEM items;
  std::memcpy(&items, in + sizeof(KSP_PIN), sizeof items);
  if (items.Size < sizeof items || items.Size > inLen - sizeof(KSP_PIN)) return STATUS_INVALID_PARAMETER;
  const std::span<const uint8_t> all(in + sizeof(KSP_PIN) + sizeof items, items.Size - sizeof items);
  const std::span<uint8_t> out(static_cast<uint8_t*>(data), data ? outLen : 0);
  size_t at = 0;
  for (ULONG k = 0; k < items.Count && at + sizeof(KSDATARANGE) <= all.size(); ++k) {
    ULONG size;
    std::memcpy(&size, all.data() + at, 4);
    if (size < sizeof(KSDATARANGE) || size > all.size() - at) return STATUS_INVALID_PARAMETER;
    for (const auto& ours : feed_range_bytes().video) {
      ULONG needed = 0;
      const NTSTATUS st = IntersectEncoderFeed(all.subspan(at, size), ours, standard, out, &needed);
      if (st != STATUS_NO_MATCH) {
        irp->IoStatus.Information = needed;
        return st;
      }
    }
    at += (size + 7) & ~size_t(7);
  }
  return STATUS_NO_MATCH;
}

// KSPROPERTY_PIN_DATAINTERSECTION on the capture filter for the standard in force: the
// capture pin's range of that standard against each of the caller's ranges in turn, the VBI
// pin's one header.
NTSTATUS intersect_pin(PIRP irp, KSIDENTIFIER* request, void* data, bool audioFilter);

NTSTATUS capture_intersect(PIRP irp, KSIDENTIFIER* request, void* data) {
  return intersect_pin(irp, request, data, false);
}

// `audioFilter`: the request is for the audio capture filter, whose capture pin is the PCM one.
NTSTATUS intersect_pin(PIRP irp, KSIDENTIFIER* request, void* data, bool audioFilter) {
  Device* d = device_of_irp(irp);
  if (!d || !d->decoder) return STATUS_UNSUCCESSFUL;
  const ULONG inLen = KsGetRequestInputLength(irp);
  const ULONG outLen = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
  if (inLen < sizeof(KSP_PIN)) return STATUS_INVALID_BUFFER_SIZE;
  const ULONG id = reinterpret_cast<KSP_PIN*>(request)->PinId;
  uint32_t standard;
  {
    std::lock_guard g(d->avcore->lock());
    standard = d->decoder->standard();
  }
  if (!audioFilter && id == kPinEncoderFeed && d->encoder)
    return feed_intersect(irp, request, inLen, standard, data, outLen);
  if (audioFilter ? id != kAudioFilterCapture : id != kPinCapture && id != kPinVbi && id != kPinAudioCapture)
    return STATUS_NO_MATCH;
  size_t size = 0;
  const cx88::VideoRange& ours = capture_range(standard);
  const auto kind = audioFilter ? cx88::CapturePinKind::Pcm
                    : id == kPinVbi ? cx88::CapturePinKind::Vbi
                    : id == kPinAudioCapture ? cx88::CapturePinKind::Pcm
                                             : cx88::CapturePinKind::Video;
  const NTSTATUS st = cx88::IntersectRequest(kind,
                                             standard, /*pll27=*/true, reinterpret_cast<const uint8_t*>(request), inLen,
                                             static_cast<uint8_t*>(data), data ? outLen : 0, &size, &ours, 1);
  if (st == STATUS_SUCCESS || st == STATUS_BUFFER_OVERFLOW) irp->IoStatus.Information = size;
  return st;
}

// Per UI number: the analog inputs' mediums carry it.
struct VideoDescriptors {
  KSPIN_MEDIUM mediums[3];
  KSPIN_DESCRIPTOR_EX pins[6];
  KSFILTER_DESCRIPTOR filter, withFeed;  // withFeed: the encoder boards' (the encoder-feed pin last)
};
VideoDescriptors g_video[kMaxUi];

const KSFILTER_DISPATCH kVideoDispatch = {nullptr, video_filter_close, nullptr, nullptr};
inline constexpr GUID KSCATEGORY_CAPTURE = guid("65E8773D-8F56-11D0-A3B9-00A0C9223196");
inline constexpr GUID KSCATEGORY_VIDEO = guid("6994AD05-93EF-11D0-A3CC-00A0C9223196");
const GUID kVideoCategories[] = {KSCATEGORY_VIDEO, KSCATEGORY_CAPTURE};
// The video capture filter of a UI number: the analog video and audio inputs (mediums with
// the UI number), the video capture pin, the audio capture pin and the VBI pin; on encoder
// boards the encoder-feed pin (its medium with the UI number) after them.
const KSFILTER_DESCRIPTOR* video_descriptor(ULONG ui, bool encoder) {
  static std::once_flag once;
  std::call_once(once, [] {
    const VideoRangeBytes& r = capture_range_bytes();
    for (ULONG i = 0; i < kMaxUi; ++i) {
      VideoDescriptors& v = g_video[i];
      v.mediums[0] = {kXbarVideoOut, i, 0};
      v.mediums[1] = {kXbarAudioOut, i, 0};
      v.mediums[2] = {kEncoderFeedMedium, i, 0};
      v.pins[kPinVideoIn] = {&kAnalogVideoInDispatch, nullptr,
                             {0, nullptr, 1, &v.mediums[0], 1, kAnalogVideoRanges, KSPIN_DATAFLOW_IN,
                              KSPIN_COMMUNICATION_BOTH, &PINNAME_VIDEO_ANALOGVIDEOIN, &PINNAME_VIDEO_ANALOGVIDEOIN, 0,
                              nullptr},
                             KSPIN_FLAG_USE_STANDARD_TRANSPORT, 1, 1, nullptr, nullptr};
      v.pins[kPinAudioIn] = {nullptr, nullptr,
                             {0, nullptr, 1, &v.mediums[1], 1, kAnalogAudioRanges, KSPIN_DATAFLOW_IN,
                              KSPIN_COMMUNICATION_BOTH, &PINNAME_ANALOG_AUDIO_IN, &PINNAME_ANALOG_AUDIO_IN, 0, nullptr},
                             0, 1, 0, nullptr, nullptr};
      v.pins[kPinCapture] = {&kCapturePinDispatch, &kCapturePinAutomation,
                             {0, nullptr, 0, nullptr, 2, r.list, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BOTH,
                              &PINNAME_VIDEO_CAPTURE, &PINNAME_VIDEO_CAPTURE, 0, nullptr},
                             KSPIN_FLAG_GENERATE_MAPPINGS | KSPIN_FLAG_INITIATE_PROCESSING_ON_EVERY_ARRIVAL, 1, 0,
                             &kCaptureFraming, nullptr};
      v.pins[kPinAudioCapture] = {&kAudioPinDispatch, nullptr,
                                  {0, nullptr, 0, nullptr, 1, kPcmRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BOTH,
                                   &KSCATEGORY_CAPTURE, &kAudioCapturePinName, 0, nullptr},
                                  KSPIN_FLAG_FIXED_FORMAT | KSPIN_FLAG_GENERATE_MAPPINGS |
                                      KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING,
                                  1, 0, nullptr, nullptr};
      v.pins[kPinVbi] = {&kVbiPinDispatch, nullptr,
                         {0, nullptr, 0, nullptr, 1, kVbiRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BOTH,
                          &PINNAME_VIDEO_VBI, &PINNAME_VIDEO_VBI, 0, nullptr},
                         KSPIN_FLAG_GENERATE_MAPPINGS | KSPIN_FLAG_INITIATE_PROCESSING_ON_EVERY_ARRIVAL, 1, 0,
                         &kCaptureFraming, nullptr};
      v.pins[kPinEncoderFeed] = {nullptr, nullptr,
                                 {0, nullptr, 1, &v.mediums[2], 2, feed_range_bytes().list, KSPIN_DATAFLOW_OUT,
                                  KSPIN_COMMUNICATION_BOTH, &PINNAME_VIDEO_CAPTURE, nullptr, 0, nullptr},
                                 0, 1, 0, nullptr, nullptr};
      v.filter = {&kVideoDispatch, &kVideoAutomation, KSFILTER_DESCRIPTOR_VERSION, 0, &kVideoCaptureReference, 5,
                  sizeof(KSPIN_DESCRIPTOR_EX), v.pins, 2, kVideoCategories, 0, 0, nullptr, 0, nullptr, nullptr};
      v.withFeed = v.filter;
      v.withFeed.PinDescriptorsCount = 6;
    }
  });
  return encoder ? &g_video[ui].withFeed : &g_video[ui].filter;
}

NTSTATUS create_video_filter(Device* d) {
  PKSFILTERFACTORY f = nullptr;
  NTSTATUS st = KsCreateFilterFactory(d->ks->FunctionalDeviceObject, video_descriptor(d->ui, d->encoder != nullptr), nullptr, nullptr, 0,
                                      nullptr, nullptr, &f);
  if (NT_SUCCESS(st)) write_friendly_name(f, "VantraHDTV, WDM Video Capture");
  return st;
}

// ---- crossbar ----

inline constexpr GUID kCrossbarReference = guid("7C41B0E2-95D3-4A6F-8E21-3B5D09F6C4A8");
inline constexpr GUID kXbarTunerAudioMedium = guid("0F8ED064-F820-4A1F-9822-EAAE043A19AB");

// The board's inputs as its install data lists them: the physical type and medium of each
// pin type (6 to 9 are the sound inputs).
std::vector<drvcommon::xbar::PinRecord> crossbar_pins(HANDLE deviceKey) {
  using namespace drvcommon::xbar;
  std::vector<PinRecord> pins = ReadPins(deviceKey);
  for (PinRecord& p : pins) {
    p.medium = {};
    switch (p.inputType) {
      case 1: case 4: p.physicalType = PhysConn_Video_Composite; break;
      case 2: case 5: p.physicalType = PhysConn_Video_SVideo; break;
      case 3: p.physicalType = 5; break;  // component
      case 6:
        p.physicalType = PhysConn_Audio_Tuner;
        p.medium = kXbarTunerAudioMedium;
        break;
      case 7: case 8: p.physicalType = PhysConn_Audio_Line; break;
      case 9: p.physicalType = 0x1004; break;  // S/PDIF
      default:
        p.physicalType = PhysConn_Video_Tuner;
        p.medium = kTvVideoMedium;
    }
  }
  return pins;
}

// A route on the AV core (its lock held across the sequence): the pin's type, input mux (a pin
// without one keeps the decoder's channel value) and input channel; no sound input selects
// the AV core's sound input 0.
void apply_crossbar_pin(Device* d, const drvcommon::xbar::PinRecord* pin) {
  std::lock_guard g(d->avcore->lock());
  if (!pin) {
    d->audioInput = 0;
    return;
  }
  const ULONG channel = pin->inputMux == -1 ? d->decoder->inputChannel() : ULONG(pin->inputMux);
  RouteInput(*d->decoder, *d->audio, *d->i2c[2], pin->inputType, channel, pin->inputChannel, d->tvMode[0] == 2);
  if (pin->inputType >= 6 && pin->inputType <= 9) d->audioInput = pin->inputType;
}

NTSTATUS start_crossbar(Device* d) {
  ULONG videoRoute = 0, force = 0;
  std::vector<drvcommon::xbar::PinRecord> pins;
  HANDLE key = nullptr;
  if (NT_SUCCESS(IoOpenDeviceRegistryKey(d->ks->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key))) {
    pins = crossbar_pins(key);
    ZwClose(key);
  }
  read_driver_dword(d, "VideoInputPin", &videoRoute);
  read_driver_dword(d, "ForceAudioWithVideoPin", &force);
  drvcommon::xbar::Flavour flavour;
  flavour.isAudio = [](const drvcommon::xbar::PinRecord& p) { return p.inputType >= 6 && p.inputType <= 9; };
  flavour.apply = [d](const drvcommon::xbar::PinRecord* p) { apply_crossbar_pin(d, p); };
  flavour.videoOutMedium = kXbarVideoOut;
  flavour.audioOutMedium = kXbarAudioOut;
  d->crossbar = ks::pool_new<drvcommon::xbar::Crossbar>(kTag, std::move(pins), LONG(videoRoute), force != 0, nullptr,
                                                         std::move(flavour));
  return d->crossbar ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS crossbar_property(PIRP irp, KSIDENTIFIER* p, void* data, bool set) {
  Device* d = device_of_irp(irp);
  if (!d || !d->crossbar) return STATUS_UNSUCCESSFUL;
  ULONG got = 0;
  std::lock_guard g(d->crossbarLock);
  const NTSTATUS st = drvcommon::xbar::CrossbarRequest(*d->crossbar, p, data, set, d->ui, &got);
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

NTSTATUS create_crossbar_filter(Device* d) {
  NTSTATUS st = start_crossbar(d);
  PKSFILTERFACTORY f = nullptr;
  if (NT_SUCCESS(st))
    st = KsCreateFilterFactory(d->ks->FunctionalDeviceObject, &kCrossbarFilter, nullptr, nullptr, 0, nullptr, nullptr, &f);
  if (NT_SUCCESS(st)) st = drvcommon::xbar::RegisterCrossbar(d->ks->FunctionalDeviceObject, *d->crossbar, d->ui);
  if (NT_SUCCESS(st)) write_friendly_name(f, "VantraHDTV, WDM Crossbar");
  return st;
}

// ---- TV audio filter: the sound decoder of the AV core ----

inline constexpr GUID kTvAudioReference = guid("D41F6A3B-8C27-4E95-B0D6-71A3E5C92F48");

// Caps (the five mode bits and the two mediums with the UI number), the mode the decoder gives
// of the request, and the modes on the carrier; each under the AV core's lock.
NTSTATUS tvaudio_get(PIRP irp, KSIDENTIFIER* p, void* data) {
  Device* d = device_of_irp(irp);
  if (!d || !d->audio) return STATUS_UNSUCCESSFUL;
  auto* out = static_cast<uint8_t*>(data);
  std::lock_guard g(d->avcore->lock());
  switch (p->Id) {
    case 0:
      drvcommon::tvaudio::put_caps(data, AudioCore::kTvAudioModes, {kTvAudioMedium, d->ui, 0},
                                   {kXbarTunerAudioMedium, d->ui, 0});
      irp->IoStatus.Information = 80;
      return STATUS_SUCCESS;
    case 1:
    case 2: {
      std::memset(out + 24, 0, 8);
      const ULONG mode = p->Id == 1 ? d->audio->tvAudioMode() : d->audio->getStatus();
      std::memcpy(out + 24, &mode, 4);
      irp->IoStatus.Information = 32;
      return STATUS_SUCCESS;
    }
    default:
      return STATUS_NOT_SUPPORTED;
  }
}

// A mode of no known bit, or none, is refused.
NTSTATUS tvaudio_set(PIRP irp, KSIDENTIFIER* p, void* data) {
  Device* d = device_of_irp(irp);
  if (!d || !d->audio) return STATUS_UNSUCCESSFUL;
  if (p->Id != 1) return STATUS_NOT_SUPPORTED;
  ULONG mode = 0;
  std::memcpy(&mode, static_cast<const uint8_t*>(data) + 24, 4);
  return d->audio->setTvAudioMode(mode) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

using TvAudioFilter = drvcommon::tvaudio::Filter<tvaudio_get, tvaudio_set, kTvAudioReference>;

// The filter, and its two pins for the graph builder (from the tuner's sound, to the
// crossbar's tuner sound input) by medium with the UI number.
NTSTATUS create_tvaudio_filter(Device* d) {
  PKSFILTERFACTORY f = nullptr;
  NTSTATUS st = KsCreateFilterFactory(d->ks->FunctionalDeviceObject, &TvAudioFilter::kDescriptor, nullptr, nullptr, 0,
                                      nullptr, nullptr, &f);
  if (!NT_SUCCESS(st)) return st;
  write_friendly_name(f, "VantraHDTV, WDM TvAudio");
  return drvcommon::tvaudio::register_pins(d->ks->FunctionalDeviceObject, {kTvAudioMedium, d->ui, 0},
                                           {kXbarTunerAudioMedium, d->ui, 0});
}

// ---- the audio capture filter (the driver's initial filter) ----

inline constexpr GUID kAudioFilterReference = guid("AB766B70-AFB3-4461-A4DE-22E9C516B7FE");
inline constexpr GUID KSCATEGORY_AUDIO = guid("6994AD04-93EF-11D0-A3CC-00A0C9223196");
inline constexpr GUID KSNODETYPE_ADC = guid("4D837FE0-C555-11D0-8A2B-00A0C9255AC1");
inline constexpr GUID PINNAME_CAPTURE = guid("FB6C4281-0353-11D1-905F-0000C0CC16BA");

NTSTATUS audio_filter_intersect(PIRP irp, KSIDENTIFIER* request, void* data) {
  return intersect_pin(irp, request, data, true);
}
const KSPROPERTY_ITEM kAudioFilterPinItems[] = {
    {KSPROPERTY_PIN_DATAINTERSECTION, audio_filter_intersect, sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM), 0, nullptr,
     nullptr, 0, nullptr, nullptr, 0}};
const KSPROPERTY_SET kAudioFilterSets[] = {
    {&KSPROPSETID_Pin, ULONG(std::size(kAudioFilterPinItems)), kAudioFilterPinItems, 0, nullptr}};
const KSAUTOMATION_TABLE kAudioFilterAutomation = {1, sizeof(KSPROPERTY_ITEM), kAudioFilterSets, 0, 0, nullptr, 0, 0, nullptr};
// Pin 0 bridges from the crossbar's sound output, pin 1 is the PCM capture pin the video
// capture filter's audio pin shares its ring with; both go through the ADC node.
const KSPIN_DESCRIPTOR_EX kAudioFilterPins[] = {
    {nullptr, nullptr,
     {0, nullptr, 0, nullptr, 0, nullptr, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_BRIDGE, &PINNAME_ANALOG_AUDIO_IN,
      &PINNAME_ANALOG_AUDIO_IN, 0, nullptr},
     0, 0, 0, nullptr, nullptr},
    {&kAudioPinDispatch, nullptr,
     {0, nullptr, 0, nullptr, 1, kPcmRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BOTH, &PINNAME_CAPTURE,
      &kAudioCapturePinName, 0, nullptr},
     KSPIN_FLAG_FIXED_FORMAT | KSPIN_FLAG_GENERATE_MAPPINGS | KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING, 1, 0, nullptr,
     nullptr}};
static_assert(std::size(kAudioFilterPins) == kAudioFilterCapture + 1);
const KSNODE_DESCRIPTOR kAudioFilterNodes[] = {{nullptr, &KSNODETYPE_ADC, &KSNODETYPE_ADC}};
const KSTOPOLOGY_CONNECTION kAudioFilterConnections[] = {{KSFILTER_NODE, 0, 0, 1}, {0, 0, KSFILTER_NODE, 1}};
const GUID kAudioFilterCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_CAPTURE};
const KSFILTER_DESCRIPTOR kAudioFilter = {nullptr, &kAudioFilterAutomation, KSFILTER_DESCRIPTOR_VERSION, 0,
                                          &kAudioFilterReference, ULONG(std::size(kAudioFilterPins)),
                                          sizeof(KSPIN_DESCRIPTOR_EX), kAudioFilterPins, 2, kAudioFilterCategories,
                                          1, sizeof(KSNODE_DESCRIPTOR), kAudioFilterNodes, 2, kAudioFilterConnections,
                                          nullptr};

// Made at start ahead of the others (the device's filters all come from its start).
NTSTATUS create_audio_filter(Device* d) {
  PKSFILTERFACTORY f = nullptr;
  NTSTATUS st =
      KsCreateFilterFactory(d->ks->FunctionalDeviceObject, &kAudioFilter, nullptr, nullptr, 0, nullptr, nullptr, &f);
  if (NT_SUCCESS(st)) write_friendly_name(f, "VantraHDTV, WDM Audio Capture");
  return st;
}

// ---- infrared polling ----

// One poll of the receiver at 0xD6 on bus 1 (a reference on the bus for its length): the
// code shifted left by 8, 0 for none.
uint32_t read_ir(Device* d) {
  I2cBus* bus = d->i2c[0];
  bus->AddRef();
  uint8_t b[4] = {};
  const bool ok = bus->WriteThenRead(0xD6, 0, nullptr, 4, b);
  bus->Release();
  if (!ok) return 0;
  const uint32_t v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return v == 0xFFFFFFFF ? 0 : v << 8;
}

void ir_thread(void* context) {
  auto* d = static_cast<Device*>(context);
  write_driver_dword(d, "OskaIrCode", 0);
  drvcommon::IrReporter reporter;
  for (;;)
    if (!d->irPoller.wait_ms(reporter.report(d->ks, read_ir(d), kIrPollMs))) break;
  write_driver_dword(d, "OskaIrCode", 0);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

NTSTATUS ir_start(Device* d) { return d->irPoller.start(ir_thread, d); }
void ir_stop(Device* d) { d->irPoller.stop(); }

// ---- device dispatch ----

NTSTATUS dev_add(PKSDEVICE ks) {
  auto* d = ks::pool_new<Device>(kTag);
  if (!d) return STATUS_INSUFFICIENT_RESOURCES;
  d->ks = ks;
  for (int i = 0; i < 2; ++i) {
    d->ts[i].d = d;
    d->ts[i].index = i;
    KeInitializeDpc(&d->ts[i].dpc, ts_dpc, &d->ts[i]);
  }
  ks->Context = d;
  g_devices.fetch_add(1);
  return STATUS_SUCCESS;
}

void dev_stop(PKSDEVICE ks, PIRP);

// The library object of a tuner of `type` on `bus` (it keeps a reference on the bus), at the
// board's "TunerI2CAddress" (0xC2) with its "DemodI2CAddress" (0: the combination's own).
chiplib::COskaTuner* make_tuner(Device* d, ULONG type, I2cBus* bus) {
  ULONG tunerAddress = 0xC2, demodAddress = 0;
  read_driver_dword(d, "TunerI2CAddress", &tunerAddress);
  read_driver_dword(d, "DemodI2CAddress", &demodAddress);
  bus->AddRef();
  auto* t = ks::pool_new<chiplib::COskaTuner>(kTag, bus, d->gpio, type, uint8_t(tunerAddress), uint8_t(demodAddress),
                                              nullptr, 0u, frontend::Pcie885Profile());
  if (!t) bus->Release();
  return t;
}

// The location key from the device's properties; unreadable ones count as absent.
ULONG location_key(PKSDEVICE ks) {
  auto prop = [&](DEVICE_REGISTRY_PROPERTY p) -> std::optional<uint32_t> {
    ULONG v = 0, got = 0;
    if (!NT_SUCCESS(IoGetDeviceProperty(ks->PhysicalDeviceObject, p, 4, &v, &got)) || got != 4) return std::nullopt;
    return v;
  };
  return LocationKey(prop(DevicePropertyBusNumber), prop(DevicePropertyUINumber), prop(DevicePropertyAddress));
}

std::string filter_name(const char* what, int tuner, bool numbered) {
  std::string s = std::string("VantraHDTV, ") + what;
  if (numbered) s += std::to_string(tuner + 1);
  return s;
}

// The TV tuner filter of tuner `t` (named with its number on a dual-tuner board).
NTSTATUS create_tv_filter(Device* d, int t) {
  PKSFILTERFACTORY tv = nullptr;
  NTSTATUS st =
      KsCreateFilterFactory(d->ks->FunctionalDeviceObject, &kTvFilter[t], nullptr, nullptr, 0, nullptr, nullptr, &tv);
  if (NT_SUCCESS(st)) write_friendly_name(tv, filter_name("NTSC/ATSC WDM TvTuner", t, d->dual));
  return st;
}

// The TS capture filter and the BDA tuner filter of tuner `t`.
NTSTATUS create_tuner_filters(Device* d, int t) {
  Descriptors& s = g_desc[d->ui][t];
  PKSFILTERFACTORY ts = nullptr;
  NTSTATUS st = KsCreateFilterFactory(d->ks->FunctionalDeviceObject, &s.tsFilter, nullptr, nullptr, 0, nullptr,
                                      nullptr, &ts);
  if (!NT_SUCCESS(st)) return st;
  write_friendly_name(ts, filter_name("Transport Stream Capture", t, d->dual));
  const int family = family_of(d->caps[t]);
  if (!d->tuner[t] || family < 0) return STATUS_SUCCESS;  // no digital front end: no BDA filter
  PKSFILTERFACTORY tuner = nullptr;
  st = BdaCreateFilterFactoryEx(d->ks, &s.tunerFull[family], &s.tunerTemplate[family], &tuner);
  if (!NT_SUCCESS(st)) return st;
  write_friendly_name(tuner, filter_name("BDA Tuner", t, (d->caps[t] & kCapBothDigital) != 0));
  return STATUS_SUCCESS;
}

// Reads the settings, creates the buses, engines and tuners in the order the device uses them.
NTSTATUS init_objects(Device* d, const CM_PARTIAL_RESOURCE_DESCRIPTOR* intr) {
  ULONG dualValue = 0, irValue = 0, boardType = kBoardTypeDetect;
  read_driver_dword(d, "HasDualTuner", &dualValue);
  read_driver_dword(d, "TunerIrEnabled", &irValue);
  read_driver_dword(d, "BoardType", &boardType);
  d->board = detectBoard(*d->regs, boardType);
  d->transportPort = hasTransportPort(d->board.board);
  d->dual = dualValue != 0;
  d->locationKey = location_key(d->ks);
  const auto ui = g_ui.assign(d->locationKey);
  if (!ui) return STATUS_INSUFFICIENT_RESOURCES;  // a seventeenth board gets no number of its own
  d->ui = *ui;
  write_driver_dword(d, "OskaUiNumber", d->ui + 0x10000);

  // Base registers and the board's interrupt mask.
  d->regs->write32(0x40000, 0x20);
  d->regs->write32(reg::kPciIntMask, interruptMask(d->board.board));
  if (d->board.board >= 8 && d->board.board <= 11)
    d->regs->write32(0x110048, d->regs->read32(0x110048) | 0x80000000u);
  else if (d->board.board < kUnknownBoard)
    d->regs->write32(0x50318, d->regs->read32(0x50318) & ~0x10u);

  d->gpio = ks::pool_new<GpioPins>(kTag, *d->regs);
  d->dispatch = ks::pool_new<DispatchList>(kTag);
  if (!d->gpio || !d->dispatch) return STATUS_INSUFFICIENT_RESOURCES;
  d->interruptsEnabled = true;
  NTSTATUS st = IoConnectInterrupt(&d->interrupt, isr, d, nullptr, intr->u.Interrupt.Vector,
                                   KIRQL(DEVICE_LEVEL_BASE + 1), KIRQL(DEVICE_LEVEL_BASE + 1),
                                   intr->Flags == CM_RESOURCE_INTERRUPT_LATCHED ? Latched : LevelSensitive,
                                   intr->ShareDisposition == CmResourceShareShared, intr->u.Interrupt.Affinity, FALSE);
  if (!NT_SUCCESS(st)) return st;
  for (int k = 0; k < 3; ++k) {
    d->i2c[k] = ks::pool_new<I2cBus>(kTag, *d->regs, *d->dispatch, k + 1);
    if (!d->i2c[k]) return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The AV core on bus 3, the decoder with the standard DriverData keeps, the audio core.
  ULONG standard = 1;
  read_driver_dword(d, "VideoStandard", &standard);
  d->avcore = ks::pool_new<AvCore>(kTag, *d->i2c[2]);
  if (!d->avcore) return STATUS_INSUFFICIENT_RESOURCES;
  d->decoder = ks::pool_new<Decoder>(kTag, *d->avcore, standard, int(d->board.chip));
  d->audio = ks::pool_new<AudioCore>(kTag, *d->avcore);
  if (!d->decoder || !d->audio) return STATUS_INSUFFICIENT_RESOURCES;
  d->diagTarget = ks::pool_new<DiagnosticDevice>(kTag, d);
  d->diagnostics = d->diagTarget ? ks::pool_new<Diagnostics>(kTag, *d->diagTarget) : nullptr;
  if (!d->diagnostics) return STATUS_INSUFFICIENT_RESOURCES;
  for (int c = 0; c < 2; ++c) {
    RiscEngine*& e = d->engines[c];
    e = ks::pool_new<RiscEngine>(kTag, *d->regs, *d->dispatch, RiscEngine::Channel(c), d->board.chip,
                                 d->memory.common + kEngineOffset[c],
                                 uint64_t(d->memory.commonBus.QuadPart) + kEngineOffset[c]);
    if (!e) return STATUS_INSUFFICIENT_RESOURCES;
    KeInitializeDpc(&d->engineDpc[c], engine_dpc, e);
    e->setDeferred([d, c] { KeInsertQueueDpc(&d->engineDpc[c], nullptr, nullptr); });
  }
  d->audioDma = ks::pool_new<AudioDma>(kTag, *d->regs, *d->dispatch, d->board.chip, d->memory.common + kAudioRingOffset,
                                       uint64_t(d->memory.commonBus.QuadPart) + kAudioRingOffset);
  if (!d->audioDma) return STATUS_INSUFFICIENT_RESOURCES;
  KeInitializeDpc(&d->audioDpc, audio_dpc, d->audioDma);
  d->audioDma->setDeferred([d] { KeInsertQueueDpc(&d->audioDpc, nullptr, nullptr); });
  if (d->transportPort && isEncoderBoard(d->board.board)) {
    d->encoder = ks::pool_new<MpegEncoder>(kTag, *d->regs, d->encoderParams);
    d->encoderSide = ks::pool_new<EncoderSide>(kTag, d);
    if (!d->encoder || !d->encoderSide) return STATUS_INSUFFICIENT_RESOURCES;
  }
  ULONG useComb = 0, enableComb = 0;
  read_driver_dword(d, "Use3DComb", &useComb);
  read_driver_dword(d, "Enable3DComb", &enableComb);
  d->enable3dComb = enableComb != 0;
  if (d->board.chip == 1 && useComb) {
    st = create_comb(d);
    if (!NT_SUCCESS(st)) return st;
  }
  if (d->transportPort) {
    for (int t = 0; t < (d->dual ? 2 : 1); ++t) {
      TsStream& s = d->ts[t];
      s.engine = ks::pool_new<TsEngine>(kTag, *d->regs, *d->dispatch, t, d->board.chip, d->memory.common + kTsRingOffset[t],
                                        uint64_t(d->memory.commonBus.QuadPart) + kTsRingOffset[t]);
      if (!s.engine) return STATUS_INSUFFICIENT_RESOURCES;
      s.engine->setDeferred([&s] { KeInsertQueueDpc(&s.dpc, nullptr, nullptr); });
    }
  }

  // Tuners: tuner 1 of "TunerType" on bus 1; with a dual tuner, tuner 2 of "Tuner2Type" (by
  // default tuner 1's) on bus 2. Types above 256 have a digital front end.
  ULONG type = 0;
  if (read_driver_dword(d, "TunerType", &type)) {
    d->tunerType[0] = type;
    if (d->dual) {
      d->tunerType[1] = type;
      read_driver_dword(d, "Tuner2Type", &d->tunerType[1]);
      write_driver_dword(d, "OskaUiNumber2", d->ui + 0x10010);
    }
  }
  for (int t = 0; t < 2; ++t) {
    if (d->tunerType[t] <= 256) continue;
    d->tuner[t] = make_tuner(d, d->tunerType[t], d->i2c[t]);
    if (!d->tuner[t]) return STATUS_INSUFFICIENT_RESOURCES;
    d->tuner[t]->initialize(0);
    if (d->transportPort) d->own[t].tuner = d->tuner[t];
    const uint32_t modes = d->tuner[t]->getModeCaps();
    d->tvMode[t] = modes & 1 ? 1 : modes & 0x10 ? 0x10 : modes;
    d->tvStandard[t] = 1;
  }
  // The country the TV tuner filters start with (-1: none given, taken as 1) and the strategy.
  ULONG country = ULONG(-1), pll = 0;
  read_driver_dword(d, "TunerCountryCode", &country);
  read_driver_dword(d, "TunerUsePllTuningStrategy", &pll);
  d->tvCountry[0] = d->tvCountry[1] = LONG(country) == -1 ? 1 : LONG(country);
  d->tvUsePll = pll != 0;
  for (int t = 0; t < 2; ++t)
    if (d->own[t].tuner) d->caps[t] = d->tuner[t]->capabilityFlags();
  if (d->own[0].tuner && d->own[1].tuner) {
    d->caps[0] |= kCapBothDigital;
    d->caps[1] |= kCapBothDigital;
  }
  d->irEnabled = irValue == 2;
  if (d->irEnabled) return ir_start(d);
  return STATUS_SUCCESS;
}

// At start and every power-up: the AV core's front end, the decoder's settings and the audio
// microcode with the sound mode.
void start_av_core(Device* d) {
  d->avcore->initFrontEnd(int(d->board.chip));
  d->decoder->reapply();
  d->audio->initialize();
}

NTSTATUS dev_start(PKSDEVICE ks, PIRP irp, PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST) {
  Device* d = device_of(ks);
  if (!d) return STATUS_INSUFFICIENT_RESOURCES;
  if (d->started) dev_stop(ks, irp);
  build_descriptors();
  // Exactly one memory range and one interrupt.
  const CM_PARTIAL_RESOURCE_DESCRIPTOR *mem = nullptr, *intr = nullptr;
  int mems = 0, intrs = 0;
  for (const auto& r : translated->descriptors) {
    if (r.Type == CmResourceTypeMemory && !mems++) mem = &r;
    if (r.Type == CmResourceTypeInterrupt && !intrs++) intr = &r;
  }
  if (mems != 1 || intrs != 1) return STATUS_INSUFFICIENT_RESOURCES;

  NTSTATUS st = d->memory.open(ks, *mem, kCommonSize);
  if (NT_SUCCESS(st)) {
    d->regs = ks::pool_new<Mmio>(kTag, d->memory.window, d->memory.windowLength);
    st = d->regs ? init_objects(d, intr) : STATUS_INSUFFICIENT_RESOURCES;
  }
  if (NT_SUCCESS(st)) start_av_core(d);
  if (NT_SUCCESS(st)) st = create_audio_filter(d);
  if (NT_SUCCESS(st)) st = create_video_filter(d);
  if (NT_SUCCESS(st)) st = create_tvaudio_filter(d);
  if (NT_SUCCESS(st)) st = create_crossbar_filter(d);
  for (int t = 0; t < 2 && NT_SUCCESS(st); ++t)
    if (d->tuner[t]) st = create_tv_filter(d, t);
  if (NT_SUCCESS(st) && d->encoder) {
    st = create_encoder_filter(d);
  } else if (NT_SUCCESS(st) && d->transportPort) {
    st = create_tuner_filters(d, 0);
    if (NT_SUCCESS(st) && d->ts[1].engine) st = create_tuner_filters(d, 1);
  }
  if (!NT_SUCCESS(st)) {
    dev_stop(ks, irp);
    return st;
  }
  if (d->encoder) d->encoder->initialize();
  d->started = true;
  return STATUS_SUCCESS;
}

// Releases everything the start made, in the reverse of its order; the threads are joined
// first and the engines stopped before the buses and the interrupt go.
void dev_stop(PKSDEVICE ks, PIRP) {
  Device* d = device_of(ks);
  if (!d) return;
  ir_stop(d);
  for (int c = 0; c < 2; ++c) {
    if (!d->engines[c]) continue;
    d->engines[c]->stop();
    KeRemoveQueueDpc(&d->engineDpc[c]);
    KeFlushQueuedDpcs();
    ks::pool_delete(d->engines[c], kTag);
    d->engines[c] = nullptr;
    d->videoStream[c] = nullptr;
  }
  {
    std::lock_guard g(d->audioLock);
    stop_audio(d);
    ks::pool_delete(d->audioDma, kTag);
    d->audioDma = nullptr;
    d->audioStream.pin = nullptr;
  }
  release_comb(d);
  for (auto& s : d->ts) {
    std::lock_guard g(s.pinLock);
    stop_stream(s);
    release_tuner(&s);
    ks::pool_delete(s.engine, kTag);
    s.engine = nullptr;
  }
  if (d->encoder) d->encoder->shutdown();
  ks::pool_delete(d->encoder, kTag);
  d->encoder = nullptr;
  ks::pool_delete(static_cast<EncoderSide*>(d->encoderSide), kTag);
  d->encoderSide = nullptr;
  for (int t = 0; t < 2; ++t) {
    if (d->tuner[t]) {
      std::lock_guard g(d->own[t].m);
      d->tuner[t]->powerDown();
      d->own[t].tuner = nullptr;
    }
    ks::pool_delete(d->tuner[t], kTag);
    d->tuner[t] = nullptr;
    d->caps[t] = 0;
  }
  ks::pool_delete(d->crossbar, kTag);
  d->crossbar = nullptr;
  ks::pool_delete(d->audio, kTag);
  d->audio = nullptr;
  ks::pool_delete(d->decoder, kTag);
  d->decoder = nullptr;
  ks::pool_delete(d->avcore, kTag);  // its bus reference goes with it
  d->avcore = nullptr;
  ks::pool_delete(d->diagnostics, kTag);  // frees every allocation left
  d->diagnostics = nullptr;
  ks::pool_delete(static_cast<DiagnosticDevice*>(d->diagTarget), kTag);
  d->diagTarget = nullptr;
  d->saved = false;
  for (int k : {2, 0, 1}) {
    if (d->i2c[k]) d->i2c[k]->Release();
    ks::pool_delete(d->i2c[k], kTag);
    d->i2c[k] = nullptr;
  }
  if (d->interrupt) {
    if (d->regs) d->regs->write32(reg::kPciIntMask, 0);
    IoDisconnectInterrupt(d->interrupt);
    d->interrupt = nullptr;
  }
  d->interruptsEnabled = false;
  ks::pool_delete(d->dispatch, kTag);
  d->dispatch = nullptr;
  ks::pool_delete(d->gpio, kTag);
  d->gpio = nullptr;
  ks::pool_delete(d->regs, kTag);
  d->regs = nullptr;
  d->memory.close(ks);
  d->started = false;
  d->lowPower = false;
}

void dev_remove(PKSDEVICE ks, PIRP irp) {
  Device* d = device_of(ks);
  if (!d) return;
  if (d->started || d->regs) dev_stop(ks, irp);
  ks::pool_delete(d, kTag);
  ks->Context = nullptr;
  if (g_devices.fetch_sub(1) == 1) g_ui.reset();
}

bool streaming(Device* d) {
  for (auto& s : d->ts)
    if (s.engine && s.engine->running()) return true;
  for (auto* e : d->engines)
    if (e && e->running()) return true;
  return d->audioDma && d->audioDma->running();
}

// D0 and D3 only; D3 is refused while a transport, video, VBI or audio stream runs (its
// engine would write into buffers of a chip without power).
NTSTATUS dev_query_power(PKSDEVICE ks, PIRP, DEVICE_POWER_STATE to, DEVICE_POWER_STATE, SYSTEM_POWER_STATE,
                         SYSTEM_POWER_STATE, ULONG) {
  Device* d = device_of(ks);
  if (to == PowerDeviceD0) return STATUS_SUCCESS;
  if (to != PowerDeviceD3) return STATUS_NOT_SUPPORTED;
  return d && streaming(d) ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
}

// Down (the streams' pins have stopped): the poller stops, the engines (transport, video, VBI,
// audio) stop, the tuners sleep,
// every interrupt is masked and the service routine claims nothing. Up: the mask and base
// registers again, the tuners initialised and tuned to what their BDA filters committed, so a
// graph that runs again on the same channel streams at once; the poller again when it ran.
void dev_set_power(PKSDEVICE ks, PIRP, DEVICE_POWER_STATE to, DEVICE_POWER_STATE from) {
  Device* d = device_of(ks);
  if (!d || !d->started || to == from) return;
  if (to != PowerDeviceD0 && !d->lowPower) {
    d->irWasRunning = d->irPoller.running();
    ir_stop(d);
    for (auto& s : d->ts) {
      std::lock_guard g(s.pinLock);
      stop_stream(s);
    }
    if (d->encoder) d->encoder->shutdown();
    // The analog engines and the audio ring stop too (their buffers go back to the pins); a
    // pin runs again from its next RUN.
    for (int c = 0; c < 2; ++c) {
      d->engines[c]->stop();
      KeRemoveQueueDpc(&d->engineDpc[c]);
    }
    stop_comb(d);
    {
      std::lock_guard g(d->audioLock);
      stop_audio(d);
    }
    KeFlushQueuedDpcs();
    for (int t = 0; t < 2; ++t)
      if (d->tuner[t]) {
        std::lock_guard g(d->own[t].m);
        d->tuner[t]->powerDown();
      }
    save_state(d);
    d->regs->write32(reg::kPciIntMask, 0);
    d->interruptsEnabled = false;
    d->lowPower = true;
  } else if (to == PowerDeviceD0 && d->lowPower) {
    d->interruptsEnabled = true;
    d->regs->write32(0x40000, 0x20);
    d->regs->write32(reg::kPciIntMask, interruptMask(d->board.board));
    start_av_core(d);
    for (int t = 0; t < 2; ++t)
      if (d->tuner[t]) {
        std::lock_guard g(d->own[t].m);
        d->tuner[t]->initialize(0);
        if (d->own[t].owner == Owner::Digital) d->tuner[t]->setMode(1);
        retune_tv(d, t);
      }
    {
      std::lock_guard g(d->filtersLock);
      for (auto& [filter, tuning] : d->tunings) tuning->retune();
    }
    restore_state(d);
    if (d->encoder) d->encoder->initialize();  // the firmware is gone with the power
    d->lowPower = false;
    if (d->irWasRunning) ir_start(d);
  }
}

// Interfaces for sibling drivers: I2C bus 1 and the board's location key.
NTSTATUS dev_query_interface(PKSDEVICE ks, PIRP irp) {
  Device* d = device_of(ks);
  const bool ready = d && d->started;
  return drvcommon::query_board_interface(irp, kI2cBusInterface, 0, ready ? d->i2c[0] : nullptr,
                                          ready ? d->locationKey : 0);
}

const KSDEVICE_DISPATCH kDeviceDispatch = {dev_add, dev_start, nullptr, nullptr, nullptr, dev_stop, nullptr,
                                           nullptr, dev_remove, nullptr, nullptr, dev_query_power, dev_set_power,
                                           dev_query_interface};
const KSDEVICE_DESCRIPTOR kDeviceDescriptor = {&kDeviceDispatch, 0, nullptr, 0x100};

}  // namespace

ULONG devices_in_use() { return g_devices.load(); }

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, const char* registryPath) {
  return KsInitializeDriver(driver, registryPath, &kDeviceDescriptor);
}

}  // namespace osk885avs

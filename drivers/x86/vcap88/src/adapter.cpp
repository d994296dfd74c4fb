#include "vcap88/adapter.h"

#include <cstring>
#include <new>

#include "cx88/procamp.h"
#include "registry/registry.h"
#include "vcap88/formats.h"
#include "vcap88/streams.h"
#include "x86common/access.h"
#include "x86common/pci.h"
#include "x86common/registry.h"
#include "x86common/vidcap.h"

namespace vcap88 {

using namespace x86common;

namespace {

constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = hr_from_u32(0xC000000E);
constexpr ULONG kStreamInfoSize = sizeof(HW_STREAM_HEADER) + kStreams * sizeof(HW_STREAM_INFORMATION);
constexpr ULONG kOutputStreams = 3;  // capture, preview, VBI; stream 3 is the analog input

// ---- the register writes of the hardware set-up, in order ----
struct Write {
  uint32_t reg, value;
  enum Op { Set, Or, Stall } op = Set;
};

void clear16(cx88::RegisterSpace& r, uint32_t base) {
  for (uint32_t i = 0; i < 16; ++i) r.write32(base + 4 * i, 0);
}

void run(cx88::RegisterSpace& r, std::initializer_list<Write> list) {
  for (const Write& w : list) {
    if (w.op == Write::Stall)
      ks::stall_us(w.value);
    else if (w.op == Write::Or)
      r.write32(w.reg, r.read32(w.reg) | w.value);
    else
      r.write32(w.reg, w.value);
  }
}

void hardware_setup(Board& b) {
  auto& r = b.regs;
  b.i2c.selectHardware(400000);
  r.write32(0x35C008, 0x19BEFBF);
  clear16(r, 0x180040);
  clear16(r, 0x180080);
  clear16(r, 0x1800C0);
  run(r, {{0x310304, 1}, {0x310304, 0}, {0, 50, Write::Stall}, {0x300100, 0x180}, {0x180380, 0x1803B0},
          {0x180390, 0x180FB8}, {0x1803A0, 0x181BC0}, {0x300104, 48}, {0x182808, 0x182838}, {0x182818, 0x1829C0},
          {0x182828, 0x182B48}, {0x300108, 48}, {0x182D10, 0x182D40}, {0x182D20, 0x182EC8}, {0x182D30, 0x183050},
          {0x180040, 0}, {0x18004C, 0x180340}, {0x180050, 16}, {0x180044, 0x180380}, {0x180048, 6},
          {0x3000C0, 0x180380}, {0x300140, 6}, {0x180080, 0}, {0x18008C, 0x1827C8}, {0x180090, 16},
          {0x180084, 0x182808}, {0x180088, 6}, {0x3000C4, 0x182808}, {0x300144, 6}, {0x1800C0, 0},
          {0x1800CC, 0x182CD0}, {0x1800D0, 16}, {0x1800C4, 0x182D10}, {0x1800C8, 6}, {0x3000C8, 0x182D10},
          {0x300148, 6}, {0x200034, 32}, {0x200040, 3, Write::Or}});
  clear16(r, 0x180100);
  run(r, {{0x30010C, 256}, {0x183218, 0x183248}, {0x183228, 0x183A50}, {0x183238, 0x184258}, {0x180100, 0},
          {0x18010C, 0x1831D8}, {0x180110, 16}, {0x180104, 0x183218}, {0x180108, 6}, {0x3000CC, 0x183218},
          {0x30014C, 6}, {0x200034, 32}, {0x200040, 1, Write::Or}});
  run(r, {{0x31016C, 0x2000000, Write::Or}, {0x310200, 0xCE00555}, {0x310208, 0x601C}, {0x31020C, 0x13F},
          {0x310214, 0x1C07}, {0x310218, 8}, {0x31012C, 26}, {0x310130, 26}, {0x310144, 487}, {0x310148, 487}});
  run(r, {{0x320600, 2}, {0x320608, 31}, {0x320408, 2}});
}

// ---- configuration space ----

NTSTATUS ReadPciConfig(PDEVICE_OBJECT lower, bool write, void* buffer, ULONG offset, ULONG length) {
  return PciConfig(lower, write, buffer, offset, length);
}
void SetPciPowerState(VcapDevice* d, DEVICE_POWER_STATE state) { x86common::SetPciPowerState(d->pdo, state); }

// ---- settings ----

ULONG setting(VcapDevice* d, const char* name, ULONG width, ULONG fallback) {
  ULONG v = fallback;
  ReadDriverDataValue(d->pdo, name, &v, width);
  return v;
}

void ApplyCountrySettings(VcapDevice* d) {
  HANDLE country = nullptr;
  if (!NT_SUCCESS(ZwOpenKey(&country, KEY_QUERY_VALUE,
                            nullptr, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\CX23880\\Country")))
    return;
  ULONG fourInOne = 0, setInstance = 0, stored = 0, code = 0;
  const bool tuner = ReadDriverDataValue(d->pdo, "4in1Tuner", &fourInOne, 4) && fourInOne;
  const bool haveSet = QueryValueData(country, "SetInstance", &setInstance, 4) == STATUS_SUCCESS;
  ReadDriverDataValue(d->pdo, "SetInstance", &stored, 4);
  if (tuner && haveSet && setInstance != stored) {
    WriteDriverDataDword(d->pdo, "SetInstance", setInstance);
    if (QueryValueData(country, "Country", &code, 4) == STATUS_SUCCESS) {
      WriteDriverDataDword(d->pdo, "WWAudioCountryCode", code);
      // A country the table does not list keeps the video standard the board had.
      cx88::CountrySound sound;
      if (cx88::SoundOfCountry(code, &sound)) WriteDriverDataDword(d->pdo, "VideoStandard", sound.videoStandard);
    }
  }
  ZwClose(country);
}

// The vertical timing and output settings of DriverData, given to the decoder.
void ApplyDecoderSettings(VcapDevice* d) {
  cx88::Decoder& dec = *d->board->decoder;
  const ULONG active525 = d->revision < 5 ? 478 : 480;
  dec.SetVActive(setting(d, "VActiveOdd525", 4, active525), setting(d, "VActiveEven525", 4, active525),
                 setting(d, "VActiveOdd625", 4, 576), setting(d, "VActiveEven625", 4, 576));
  dec.Set656Delays(setting(d, "Out656VDelayOdd625", 4, 46), setting(d, "Out656VDelayEven625", 4, 46),
                   setting(d, "Out656VDelayOdd525", 4, 32), setting(d, "Out656VDelayEven525", 4, 32));
  dec.SetPinMux(setting(d, "PinMuxIO", 4, 0));
  dec.SetVbosControl(setting(d, "VBOSControl", 4, 0x40A00));
}

// The audio clock of an input on chips before revision 4: the decoder's or the external
// VPRES signal, and the DAC's clock from the I2S input when the board says so.
void RouteInputAudioClock(VcapDevice* d, ULONG input) {
  if (d->revision >= 4) return;
  auto& r = d->board->regs;
  d->externalVpres = setting(d, "UseExternalVPRES", 1, 0);
  d->i2sClock = setting(d, "UseI2SAsClock", 1, 0);
  if (input <= 3) {
    r.write32(0x310104, r.read32(0x310104) | 0x80);
  } else if (d->externalVpres) {
    r.write32(0x310104, (r.read32(0x310104) & ~0x80u) | 0xC000);
  }
  if (d->i2sClock) {
    r.write32(0x320108, 1);
    const uint32_t v = r.read32(0x32058C);
    r.write32(0x32058C, input <= 3 ? v & ~0x2000u : v | 0x2000u);
    r.write32(0x320108, 0);
  }
}

// ---- video properties ----

constexpr ULONG kProcAmpSize = 40, kDecoderCapsSize = 40, kDecoderValueSize = 32;
constexpr ULONG kValueAt = kPropertyValueAt;

// The minidriver's marks of "supported"; the class puts its own handlers in their place.
const PFNKSHANDLER kSupported = reinterpret_cast<PFNKSHANDLER>(1);
#define VCAP_PROCAMP_ITEM(id) {id, kSupported, kProcAmpSize, kProcAmpSize, kSupported, nullptr, 0, nullptr, nullptr, 0}
const KSPROPERTY_ITEM kProcAmpItems[] = {VCAP_PROCAMP_ITEM(0), VCAP_PROCAMP_ITEM(1), VCAP_PROCAMP_ITEM(2),
                                         VCAP_PROCAMP_ITEM(3), VCAP_PROCAMP_ITEM(4), VCAP_PROCAMP_ITEM(5),
                                         VCAP_PROCAMP_ITEM(6)};
#undef VCAP_PROCAMP_ITEM
const KSPROPERTY_ITEM kDecoderItems[] = {
    {0, kSupported, kDecoderCapsSize, kDecoderCapsSize, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {1, kSupported, kDecoderValueSize, kDecoderValueSize, kSupported, nullptr, 0, nullptr, nullptr, 0},
    {2, kSupported, kDecoderValueSize, kDecoderValueSize, nullptr, nullptr, 0, nullptr, nullptr, 0}};
constexpr ULONG kTvAudioCapsSize = 80, kTvAudioModeSize = 32;
static_assert(sizeof(KSPIN_MEDIUM) == 24, "the capabilities' two mediums follow at 32 and 56");
const KSPROPERTY_ITEM kTvAudioItems[] = {
    {0, kSupported, kTvAudioCapsSize, kTvAudioCapsSize, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {1, kSupported, kTvAudioModeSize, kTvAudioModeSize, kSupported, nullptr, 0, nullptr, nullptr, 0},
    {2, kSupported, kTvAudioModeSize, kTvAudioModeSize, nullptr, nullptr, 0, nullptr, nullptr, 0}};
#define VCAP_SERVICE_ITEM(id, get, set) \
  {service::id, get, service::id##Size, service::id##Size, set, nullptr, 0, nullptr, nullptr, 0}
const KSPROPERTY_ITEM kServiceItems[] = {
    VCAP_SERVICE_ITEM(kGpio, kSupported, kSupported),          VCAP_SERVICE_ITEM(kI2c, kSupported, kSupported),
    VCAP_SERVICE_ITEM(kSignal, kSupported, kSupported),        VCAP_SERVICE_ITEM(kRegister, kSupported, kSupported),
    VCAP_SERVICE_ITEM(kCountry, kSupported, kSupported),       VCAP_SERVICE_ITEM(kPassThrough, kSupported, kSupported),
    VCAP_SERVICE_ITEM(kSerialMode, kSupported, kSupported),    VCAP_SERVICE_ITEM(kDecoder, kSupported, kSupported),
    VCAP_SERVICE_ITEM(kOutputMode, kSupported, kSupported),    VCAP_SERVICE_ITEM(kSampleRate, kSupported, kSupported),
    VCAP_SERVICE_ITEM(kVersion, kSupported, nullptr)};
#undef VCAP_SERVICE_ITEM
const KSPROPERTY_SET kDeviceSets[] = {{&PROPSETID_VIDCAP_VIDEOPROCAMP, 7, kProcAmpItems, 0, nullptr},
                                      {&PROPSETID_VIDCAP_VIDEODECODER, 3, kDecoderItems, 0, nullptr},
                                      {&PROPSETID_VIDCAP_TVAUDIO, 3, kTvAudioItems, 0, nullptr},
                                      {&KSPROPSETID_VelmoAudioAtten, ULONG(std::size(kServiceItems)), kServiceItems, 0,
                                       nullptr}};

void put(STREAM_PROPERTY_DESCRIPTOR* pd, ULONG at, ULONG value) { put_property_word(pd, at, value); }
ULONG input_value(STREAM_PROPERTY_DESCRIPTOR* pd) { return property_input_value(pd); }

// Brightness, contrast, hue, saturation (0..10000), sharpness, gamma, colour enable.
void ProcAmp(VcapDevice* d, PHW_STREAM_REQUEST_BLOCK srb, bool set) {
  STREAM_PROPERTY_DESCRIPTOR* pd = srb->CommandData.PropertyInfo;
  cx88::Decoder& dec = *d->board->decoder;
  const ULONG id = pd->Property->Id;
  if (id >= cx88::kProcAmpItems) {
    srb->Status = STATUS_NOT_IMPLEMENTED;
    return;
  }
  if (set) {
    srb->Status = cx88::ProcAmpSet(dec, id, int32_t(input_value(pd))) ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
    return;
  }
  put(pd, kValueAt, ULONG(cx88::ProcAmpGet(dec, id)));
  put(pd, kValueAt + 4, 2);  // manual
  put(pd, kValueAt + 8, 2);
  srb->ActualBytesTransferred = kProcAmpSize;
}

// Capabilities, the standard (and its change), the status of lines and lock.
void VideoDecoder(VcapDevice* d, PHW_STREAM_REQUEST_BLOCK srb, bool set) {
  STREAM_PROPERTY_DESCRIPTOR* pd = srb->CommandData.PropertyInfo;
  cx88::Decoder& dec = *d->board->decoder;
  const ULONG id = pd->Property->Id;
  if (set) {
    if (id != 1) {
      srb->Status = STATUS_NOT_IMPLEMENTED;
      return;
    }
    const ULONG standard = input_value(pd);
    if (dec.SetVideoStandard(standard)) {
      srb->Status = STATUS_INVALID_PARAMETER;
      return;
    }
    // GPIO pin 7 tells the board's sound path the NTSC family from the others.
    auto& r = d->board->regs;
    const uint32_t old = r.read32(kGpioRegister);
    const uint32_t high = standard < 5 ? 0x80u : 0u;
    r.write32(kGpioRegister, (old & 0xFF00) | 0x8000 | 0x80u << 16 | high);
    d->videoStandard = standard;
    WriteDriverDataDword(d->pdo, "VideoStandard", standard);
    if (d->board->audio) d->board->audio->Restart();  // the sound is re-programmed for the new lines
    return;
  }
  switch (id) {
    case 0:
      put(pd, kValueAt, 0xFF7F3);  // every NTSC, PAL and SECAM standard but NTSC 4.43, PAL 60, PAL N combination
      put(pd, kValueAt + 4, 4);    // can tell lock
      put(pd, kValueAt + 8, 10);   // settling time
      put(pd, kValueAt + 12, 6);   // horizontal syncs per vertical sync
      srb->ActualBytesTransferred = kDecoderCapsSize;
      break;
    case 1:
      put(pd, kValueAt, dec.CurrentStandard());
      srb->ActualBytesTransferred = kDecoderValueSize;
      break;
    case 2:
      put(pd, kValueAt, dec.Lines());
      put(pd, kValueAt + 4, dec.Locked() ? 1 : 0);
      srb->ActualBytesTransferred = kDecoderValueSize;
      break;
    default: srb->Status = STATUS_NOT_IMPLEMENTED;
  }
}

// Capabilities with the board's TV-audio mediums, the mode and the modes available now.
void TvAudio(VcapDevice* d, PHW_STREAM_REQUEST_BLOCK srb, bool set) {
  STREAM_PROPERTY_DESCRIPTOR* pd = srb->CommandData.PropertyInfo;
  VCAP_Audio* audio = d->board->audio;
  const ULONG id = pd->Property->Id;
  const ULONG size = id == 0 ? kTvAudioCapsSize : kTvAudioModeSize;
  if (id > 2 || (set && id != 1)) {
    srb->Status = STATUS_NOT_IMPLEMENTED;
    return;
  }
  if (pd->PropertyInputSize < size || (!set && (!pd->PropertyInfo || pd->PropertyOutputSize < size))) {
    srb->Status = STATUS_INVALID_BUFFER_SIZE;
    return;
  }
  if (set) {
    if (!audio) {
      srb->Status = STATUS_INVALID_DEVICE_STATE;
      return;
    }
    audio->SetMode(input_value(pd));
    return;
  }
  auto* out = static_cast<uint8_t*>(pd->PropertyInfo);
  std::memcpy(out, pd->Property, sizeof(KSPROPERTY));
  if (id == 0) {
    put(pd, kValueAt, audio ? audio->Capabilities() : 0x11);
    const KSPIN_MEDIUM mediums[] = {{kTvAudioInMedium, 0, 0}, {kTvAudioOutMedium, 0, 0}};
    std::memcpy(out + kValueAt + 8, mediums, sizeof mediums);
  } else {
    put(pd, kValueAt, !audio ? 0x11 : id == 1 ? audio->GetCurrentMode() : audio->GetAvailableModes());
  }
  srb->ActualBytesTransferred = size;
}

// The board service state of the handle a request came through; the board's own one for
// requests without a handle. A handle's state goes with the handle.
ServiceHandle* service_handle(VcapDevice* d, PIRP irp) {
  PKSFILTER filter = irp ? KsGetFilterFromIrp(irp) : nullptr;
  if (!filter) return &d->board->kernelService;
  if (filter->Context) return static_cast<ServiceHandle*>(filter->Context);
  auto* h = ks::pool_new<ServiceHandle>(kPoolTag);
  if (!h) return nullptr;
  if (!NT_SUCCESS(KsAddItemToObjectBag(filter->Bag, h,
                                       [](void* p) { ks::pool_delete(static_cast<ServiceHandle*>(p), kPoolTag); }))) {
    ks::pool_delete(h, kPoolTag);
    return nullptr;
  }
  filter->Context = h;
  return h;
}

void BoardService(VcapDevice* d, PHW_STREAM_REQUEST_BLOCK srb, bool set) {
  STREAM_PROPERTY_DESCRIPTOR* pd = srb->CommandData.PropertyInfo;
  ServiceHandle* h = service_handle(d, srb->Irp);
  if (!h) {
    srb->Status = STATUS_INSUFFICIENT_RESOURCES;
    return;
  }
  Board& b = *d->board;
  ServiceBoard sb{&b.regs, d->windowLength, &b.i2c, b.audio, d->revision, &d->demodSerial};
  // The parameters are in the data buffer (the request's own bytes may be a caller's
  // instance data placed after the property head, at other offsets).
  ServiceRequest r{pd->Property->Id, set, static_cast<uint8_t*>(pd->PropertyInfo), pd->PropertyOutputSize,
                   !srb->Irp || ks::requester_privileged(srb->Irp)};
  ULONG written = 0;
  srb->Status = ServeBoardService(sb, *h, r, &written);
  srb->ActualBytesTransferred = written;
}

void DeviceProperty(VcapDevice* d, PHW_STREAM_REQUEST_BLOCK srb, bool set) {
  STREAM_PROPERTY_DESCRIPTOR* pd = srb->CommandData.PropertyInfo;
  if (!d->board || !d->board->decoder || !pd || !pd->Property) {
    srb->Status = STATUS_NOT_IMPLEMENTED;
    return;
  }
  const GUID& set_id = pd->Property->Set;
  if (set_id == PROPSETID_VIDCAP_VIDEOPROCAMP)
    ProcAmp(d, srb, set);
  else if (set_id == PROPSETID_VIDCAP_VIDEODECODER)
    VideoDecoder(d, srb, set);
  else if (set_id == PROPSETID_VIDCAP_TVAUDIO)
    TvAudio(d, srb, set);
  else if (set_id == KSPROPSETID_VelmoAudioAtten)
    BoardService(d, srb, set);
  else
    srb->Status = STATUS_NOT_IMPLEMENTED;
}

// ---- streams ----

// The stream table: four streams, their formats left to the video streams.
void GetStreamInfo(VcapDevice* d, PHW_STREAM_REQUEST_BLOCK srb) {
  if (srb->NumberOfBytesToTransfer < kStreamInfoSize) {
    srb->Status = STATUS_BUFFER_TOO_SMALL;
    return;
  }
  static const GUID kCategories[] = {KSCATEGORY_VIDEO, KSCATEGORY_CAPTURE, KSCATEGORY_TVAUDIO};
  static const KSTOPOLOGY kTopology = {3, kCategories, 0, nullptr, 0, nullptr, nullptr, 0};
  static const KSPIN_MEDIUM kStandard = {KSMEDIUMSETID_Standard, 0, 0};
  static_assert(kStreams == std::size(x86common::kAnalogPinNames));
  auto* desc = srb->CommandData.StreamBuffer;
  std::memset(desc, 0, kStreamInfoSize);
  desc->StreamHeader.NumberOfStreams = kStreams;
  desc->StreamHeader.SizeOfHwStreamInformation = sizeof(HW_STREAM_INFORMATION);
  desc->StreamHeader.Topology = &kTopology;
  desc->StreamHeader.NumDevPropArrayEntries = ULONG(std::size(kDeviceSets));
  desc->StreamHeader.DevicePropertiesArray = kDeviceSets;
  for (ULONG i = 0; i < kStreams; ++i) {
    HW_STREAM_INFORMATION& s = desc->StreamInfo[i];
    x86common::describe_analog_stream(s, i);
    const FormatList formats = stream_formats(i, d->videoStandard, d->bobMode);
    s.NumberOfFormatArrayEntries = formats.count;
    s.StreamFormatsArray = formats.ranges;
    if (i < 2) {
      s.MediumsCount = 1;
      s.Mediums = &kStandard;
    }
  }
  desc->StreamInfo[3].MediumsCount = 1;
  desc->StreamInfo[3].Mediums = &d->analogIn;
  desc->StreamInfo[3].BridgeStream = TRUE;
  srb->ActualBytesTransferred = kStreamInfoSize;
  srb->Status = STATUS_SUCCESS;
}

// Output streams (capture, preview, VBI) open now.
int open_outputs(VcapDevice* d) {
  int n = 0;
  for (ULONG i = 0; i < kOutputStreams; ++i) n += d->streams[i].openCount ? 1 : 0;
  return n;
}

void OpenStream(VcapDevice* d, PHW_STREAM_REQUEST_BLOCK srb) {
  PHW_STREAM_OBJECT s = srb->StreamObject;
  if (!s || s->StreamNumber >= kStreams || d->streams[s->StreamNumber].openCount >= 1) {
    srb->Status = STATUS_INVALID_PARAMETER;
    return;
  }
  OpenStreamWithFormat(d, srb);
  if (srb->Status == STATUS_SUCCESS && s->StreamNumber < kOutputStreams) {
    if (VCAP_Audio* a = d->board ? d->board->audio : nullptr) {
      a->runningStreams = open_outputs(d);
      a->StartTrackingThread();
    }
  }
}


void CloseStream(VcapDevice* d, PHW_STREAM_REQUEST_BLOCK srb) {
  PHW_STREAM_OBJECT s = srb->StreamObject;
  if (!s || s->StreamNumber >= kStreams || !d->streams[s->StreamNumber].openCount) {
    srb->Status = STATUS_INVALID_PARAMETER;
    return;
  }
  StreamSlot& slot = d->streams[s->StreamNumber];
  CloseStreamData(d, s->StreamNumber);
  --slot.openCount;
  slot.stream = nullptr;
  // The sound is tracked while any output stream is open: the last one to close stops it.
  VCAP_Audio* a = d->board ? d->board->audio : nullptr;
  if (a && s->StreamNumber < kOutputStreams) {
    a->runningStreams = open_outputs(d);
    if (!open_outputs(d)) a->StopTrackingThread();
  }
  srb->Status = STATUS_SUCCESS;
}

void RegisterPinlessFilters(VcapDevice* d) {
  const BOOL audioDirections[] = {FALSE, TRUE};
  const KSPIN_MEDIUM audioMediums[] = {{kTvAudioInMedium, 0, 0}, {kTvAudioOutMedium, 0, 0}};
  StreamClassRegisterFilterWithNoKSPins(d->realPdo, KSCATEGORY_TVAUDIO, 2, audioDirections, audioMediums, nullptr);
  const BOOL captureDirections[] = {TRUE, TRUE, TRUE, FALSE};
  const KSPIN_MEDIUM captureMediums[] = {{KSMEDIUMSETID_Standard, 0, 0},
                                         {KSMEDIUMSETID_Standard, 0, 0},
                                         {KSMEDIUMSETID_Standard, 0, 0},
                                         {kAnalogVideoInMedium, 0, 0}};
  StreamClassRegisterFilterWithNoKSPins(d->realPdo, KSCATEGORY_CAPTURE, 4, captureDirections, captureMediums, nullptr);
}

// ---- lending the bus ----

void HandleQueryInterface(VcapDevice* d, PHW_STREAM_REQUEST_BLOCK srb) {
  srb->Status = STATUS_NOT_IMPLEMENTED;
  PIO_STACK_LOCATION sl = query_interface_location(srb->Irp);
  if (!sl || !d->board) return;
  auto* record = sl->Parameters.QueryInterface.Interface;
  if (grant_bus_interface(sl, board_entries(driver_state().multiBoard, d->slot))) {
    srb->Status = STATUS_SUCCESS;
  } else if (grant_interface(sl, GUID_OskaInputNotify, sizeof(OskaNotifyCommand), sizeof(OskaNotifyCommand))) {
    auto* c = reinterpret_cast<OskaNotifyCommand*>(record);
    // Commands for the TV sound while the board is powered down (no manager) change nothing.
    VCAP_Audio* audio = d->board->audio;
    if (c->Command == 0x40000001 && c->Value >= 1 && c->Value <= 4) {
      if (audio) audio->SetInputFlag(c->Value == 2);
      RouteInputAudioClock(d, c->Value);
      d->input = c->Value;
      if (d->board->decoder) d->board->decoder->SetInputMux(c->Value - 1);
      srb->Status = STATUS_SUCCESS;
    } else if (c->Command == 0x80000000) {
      if (audio) audio->Mute(true);
      srb->Status = STATUS_SUCCESS;
    } else if (c->Command == 0x80000001 || c->Command == 0x80000003) {
      if (audio) {
        audio->SetPassThrough(c->Command == 0x80000003);
        audio->Mute(false);
      }
      if (d->revision <= 3 && d->input) {
        RouteInputAudioClock(d, d->input);
        if (d->board->decoder) d->board->decoder->SetInputMux(d->input - 1);
      }
      srb->Status = STATUS_SUCCESS;
    }
  } else if (grant_interface(sl, GUID_OskaChannelControl, sizeof(OskaAccessCommand), sizeof(OskaAccessCommand))) {
    auto* c = reinterpret_cast<OskaAccessCommand*>(record);
    VCAP_Audio* audio = d->board->audio;
    srb->Status = STATUS_SUCCESS;
    switch (c->Command) {
      case 0x80000005:
        d->demodSerial = c->Value1;
        if (audio) audio->SetDemodSerial(c->Value1);
        break;
      case 0x80000006: c->Value1 = d->demodSerial; break;
      case 0x80000007: c->Value2 = d->board->decoder ? d->board->decoder->CurrentStandard() : 0; break;
      case 0x80000001:
        if (audio) audio->Mute(true);
        break;
      case 0x80000002:
        if (audio) {
          audio->Mute(false);
          audio->Restart();
        }
        break;
      case 0x80000003:
      case 0x80000004:
      case 0x80000008:
        if (audio)
          audio->SetAudioSource(c->Command == 0x80000003   ? asource::Fm
                                : c->Command == 0x80000004 ? asource::Tv
                                                           : asource::I2s);
        break;
      default: srb->Status = STATUS_NOT_IMPLEMENTED;
    }
  } else if (auto& q = sl->Parameters.QueryInterface;
             q.InterfaceType && *q.InterfaceType == GUID_OskaI2sControl && q.Size >= sizeof(OskaNotifyCommand) &&
             q.Interface) {
    // The stack location stays as the requester filled it.
    auto* c = reinterpret_cast<OskaNotifyCommand*>(record);
    VCAP_Audio* audio = d->board->audio;
    srb->Status = STATUS_SUCCESS;
    switch (c->Command) {
      case 1: c->Value = 0x04448DDC; break;  // the server's mark (the record carries it, not a pointer)
      case 2:
        if (audio) audio->SetI2sOutput(true);
        break;
      case 3:
        d->board->regs.write32(0x32C040, d->board->regs.read32(0x32C040) & ~0x10u);
        if (audio) audio->SetI2sOutput(false);
        break;
      case 4: c->Value = audio && audio->SampleRateFlag() ? 44100 : 48000; break;
      default: srb->Status = STATUS_NOT_IMPLEMENTED;
    }
  } else if (grant_interface(sl, GUID_OskaTunerAccess, sizeof(OskaAccessCommand), sizeof(OskaAccessCommand))) {
    auto* c = reinterpret_cast<OskaAccessCommand*>(record);
    if (c->Command == kOskaUiNumber) {
      c->Value2 = d->uiNumber;
      srb->Status = STATUS_SUCCESS;
    }
  }
}

// ---- initialisation, tear-down, power ----

void destroy_audio(Board* b) {
  if (!b->audio) return;
  b->audio->StopTrackingThread();
  ks::pool_delete(b->audio, kPoolTag);
  b->audio = nullptr;
}

// A new TV sound manager with fresh settings; false when it cannot be made.
bool create_audio(VcapDevice* d) {
  Board* b = d->board;
  b->audio = ks::pool_new<VCAP_Audio>(kPoolTag, &b->regs, d->revision, d->pdo, d->demodSerial);
  if (!b->audio) return false;
  if (d->input) b->audio->SetInputFlag(d->input == 2);
  b->audio->runningStreams = open_outputs(d);
  if (open_outputs(d)) b->audio->StartTrackingThread();
  return true;
}

void destroy_board(VcapDevice* d) {
  Board* b = d->board;
  if (!b) return;
  b->access.reset_ownership();
  destroy_audio(b);
  ks::pool_delete(b->scaler, kPoolTag);
  ks::pool_delete(b->decoder, kPoolTag);
  if (b->saved) ks::pool_delete(b->saved, kPoolTag);
  ks::pool_delete(b, kPoolTag);
  d->board = nullptr;
}

void AdapterInitialize(VcapDevice* d, PHW_STREAM_REQUEST_BLOCK srb) {
  PORT_CONFIGURATION_INFORMATION* c = srb->CommandData.ConfigInfo;
  DriverState& ds = driver_state();
  if (!c->NumberOfAccessRanges || !c->AccessRanges[0].RangeInMemory) {
    srb->Status = STATUS_NO_SUCH_DEVICE;
    return;
  }
  d->base = reinterpret_cast<void*>(uintptr_t(c->AccessRanges[0].RangeStart.QuadPart));
  d->windowLength = c->AccessRanges[0].RangeLength;
  d->interruptLevel = c->BusInterruptLevel;
  d->pdo = c->PhysicalDeviceObject;
  d->realPdo = c->RealPhysicalDeviceObject;
  c->StreamDescriptorSize = kStreamInfoSize;
  d->slot = -1;

  Board* b = ks::pool_new<Board>(kPoolTag, d->base, d->windowLength);
  if (!b) {
    srb->Status = STATUS_INSUFFICIENT_RESOURCES;
    return;
  }
  d->board = b;
  if (ds.multiBoard) {
    d->location = GetPciLocation(d->realPdo);
    d->slot = board_slots().assign(d->location, &b->access);
    if (d->slot < 0) {
      // Sixteen boards are all the table and its entries serve.
      destroy_board(d);
      srb->Status = STATUS_INSUFFICIENT_RESOURCES;
      return;
    }
    d->uiNumber = GetUiNumber(d->realPdo);
    WriteDriverDataDword(d->pdo, "OskaUINumber", d->uiNumber);
  } else {
    set_single_board_server(&b->access);
  }
  ds.single = d;
  ApplyCountrySettings(d);
  d->bobMode = setting(d, "BobMode", 1, 0);
  d->xtal[0] = setting(d, "XTal0", 4, 0);
  d->xtal[1] = setting(d, "XTal1", 4, 0);
  d->demodSerial = setting(d, "DemodInSerialMode", 1, 1);
  d->pll27 = setting(d, "Pll27", 4, 0);
  d->fullMonty = setting(d, "IsFullMonty", 4, 0) != 0;
  d->externalVpres = setting(d, "UseExternalVPRES", 1, 0);
  d->i2sClock = setting(d, "UseI2SAsClock", 1, 0);
  ULONG id = 0, rev = 0, sub = 0;
  ReadPciConfig(d->pdo, false, &id, 0, 4);
  ReadPciConfig(d->pdo, false, &rev, 8, 4);
  ReadPciConfig(d->pdo, false, &sub, 44, 4);
  d->revision = rev & 0xFF;
  ds.vendor = id & 0xFFFF;
  ds.device = id >> 16;
  ds.revision = d->revision;
  ds.subsystem = sub;

  b->decoder = ks::pool_new<cx88::Decoder>(kPoolTag, &b->regs, d->revision, d->pll27 != 0);
  b->scaler = ks::pool_new<cx88::VideoScaler>(kPoolTag, &b->regs);
  if (!b->decoder || !b->scaler || !create_audio(d)) {
    if (d->slot >= 0) board_slots().free(d->location);
    destroy_board(d);
    srb->Status = STATUS_INSUFFICIENT_RESOURCES;
    return;
  }
  if (d->revision < 4) {
    b->regs.write32(0x320100, 1);
    b->regs.write32(0x320104, 1);
  }
  ApplyDecoderSettings(d);
  hardware_setup(*b);
  d->videoStandard = setting(d, "VideoStandard", 4, 1);
  b->decoder->SetVideoStandard(d->videoStandard);
  ULONG kill = 1;
  d->colorKill = !(ReadDriverDataValue(d->pdo, "ColorKillEnable", &kill, 4) && kill == 0);
  b->decoder->SetColorKill(d->colorKill);
  b->scaler->setPll27(d->pll27 != 0);
  b->access.reset_ownership();
  for (auto& s : d->streams) {
    KeInitializeSpinLock(&s.dataLock);
    s.openCount = 0;
    s.stream = nullptr;
  }
  InitStreams(d);
  d->analogIn = KSPIN_MEDIUM{kAnalogVideoInMedium, 0, 0};
  d->videoPending = 0;
  d->vbiPending = 0;
  d->power = PowerDeviceD0;
  d->ready = true;
  if (ds.boards < kMaxBoards) ++ds.boards;
  srb->Status = STATUS_SUCCESS;
}

void AdapterUninitialize(VcapDevice* d, PHW_STREAM_REQUEST_BLOCK srb) {
  d->ready = false;
  KeFlushQueuedDpcs();
  DriverState& ds = driver_state();
  if (ds.multiBoard && d->slot >= 0) board_slots().free(d->location);
  if (!ds.multiBoard && d->board && single_board_server() == &d->board->access) set_single_board_server(nullptr);
  if (ds.single == d) ds.single = nullptr;
  destroy_board(d);
  if (ds.boards > 0) --ds.boards;
  srb->Status = STATUS_SUCCESS;
}

void AdapterPowerState(VcapDevice* d, PHW_STREAM_REQUEST_BLOCK srb) {
  const DEVICE_POWER_STATE to = srb->CommandData.DeviceState;
  Board* b = d->board;
  if (!b || (to != PowerDeviceD0 && to != PowerDeviceD3)) {
    srb->Status = STATUS_NOT_IMPLEMENTED;  // the board keeps running
    return;
  }
  const auto offsets = saved_register_offsets();
  if (to == PowerDeviceD3) {
    d->ready = false;
    destroy_audio(b);
    if (!b->saved) b->saved = ks::pool_new<std::array<uint32_t, kSavedRegisters>>(kPoolTag);
    if (b->saved)
      for (ULONG i = 0; i < kSavedRegisters; ++i) (*b->saved)[i] = b->regs.read32(offsets[i]);
    SetPciPowerState(d, PowerDeviceD3);
  } else {
    SetPciPowerState(d, PowerDeviceD0);
    hardware_setup(*b);
    if (b->saved) {
      for (ULONG i = 0; i < kSavedRegisters; ++i) b->regs.write32(offsets[i], (*b->saved)[i]);
      ks::pool_delete(b->saved, kPoolTag);
      b->saved = nullptr;
    }
    if (!b->audio) create_audio(d);  // without it the board runs silent, as while powered down
    d->ready = true;
  }
  d->power = to;
  srb->Status = STATUS_SUCCESS;
}

// ---- the DPCs ----

void video_dpc(PKDPC, void* context, void*, void*) {
  auto* d = static_cast<VcapDevice*>(context);
  d->videoPending = 0;
  if (!d->board) return;
  ServiceChannel(d, false);
  d->board->regs.write32(0x200050, d->board->regs.read32(0x200050) | 0x11);
}
void vbi_dpc(PKDPC, void* context, void*, void*) {
  auto* d = static_cast<VcapDevice*>(context);
  d->vbiPending = 0;
  if (!d->board) return;
  ServiceChannel(d, true);
  d->board->regs.write32(0x200050, d->board->regs.read32(0x200050) | 0x88);
}

// Handles one device request and completes it; returns its status (the request itself may be
// gone once completed).
NTSTATUS Dispatch(VcapDevice* d, PHW_STREAM_REQUEST_BLOCK srb) {
  srb->Status = STATUS_SUCCESS;
  switch (srb->Command) {
    case SRB_GET_STREAM_INFO: GetStreamInfo(d, srb); break;
    case SRB_OPEN_STREAM: OpenStream(d, srb); break;
    case SRB_CLOSE_STREAM: CloseStream(d, srb); break;
    case SRB_GET_DEVICE_PROPERTY: DeviceProperty(d, srb, false); break;
    case SRB_SET_DEVICE_PROPERTY: DeviceProperty(d, srb, true); break;
    case SRB_INITIALIZE_DEVICE: AdapterInitialize(d, srb); break;
    case SRB_CHANGE_POWER_STATE: AdapterPowerState(d, srb); break;
    case SRB_UNINITIALIZE_DEVICE: AdapterUninitialize(d, srb); break;
    case SRB_UNKNOWN_DEVICE_COMMAND: HandleQueryInterface(d, srb); break;
    case SRB_PAGING_OUT_DRIVER: break;
    case SRB_GET_DATA_INTERSECTION: {
      const ULONG stream = srb->CommandData.IntersectInfo->StreamNumber;
      if (stream >= kStreams) {
        srb->Status = STATUS_NOT_IMPLEMENTED;
        break;
      }
      intersect_formats(stream_formats(stream, d->videoStandard, d->bobMode), srb);
      break;
    }
    case SRB_INITIALIZATION_COMPLETE: RegisterPinlessFilters(d); break;
    default: srb->Status = STATUS_NOT_IMPLEMENTED;
  }
  const NTSTATUS st = srb->Status;
  StreamClassDeviceNotification(DeviceRequestComplete, d, srb);
  return st;
}

void CancelPacket(PHW_STREAM_REQUEST_BLOCK srb) {
  CancelStreamRequest(static_cast<VcapDevice*>(srb->HwDeviceExtension), srb);
}

void TimeoutPacket(PHW_STREAM_REQUEST_BLOCK srb) { srb->TimeoutCounter = srb->TimeoutOriginal; }

}  // namespace

DriverState& driver_state() {
  static DriverState s;
  return s;
}

std::array<uint32_t, kSavedRegisters> saved_register_offsets() {
  std::array<uint32_t, kSavedRegisters> out{};
  size_t n = 0;
  for (uint32_t r = 0x310104; r <= 0x310170; r += 4) out[n++] = r;
  for (uint32_t r = 0x310178; r <= 0x31018C; r += 4) out[n++] = r;
  for (uint32_t r = 0x310194; r <= 0x3101A8; r += 4) out[n++] = r;
  for (uint32_t r : {0x310208u, 0x31072Cu, 0x35C044u, 0x35C04Cu}) out[n++] = r;
  return out;
}

// One device request at a time (the class's synchronisation is off).
void ReceiveDevicePacket(PHW_STREAM_REQUEST_BLOCK srb) {
  auto* d = static_cast<VcapDevice*>(srb->HwDeviceExtension);
  if (!d->requests.ready()) {
    new (d) VcapDevice();  // the class hands the extension over zeroed, not constructed
    KeInitializeDpc(&d->videoDpc, video_dpc, d);
    KeInitializeDpc(&d->vbiDpc, vbi_dpc, d);
  }
  d->requests.Serve(srb, kPoolTag, [d](PHW_STREAM_REQUEST_BLOCK r) { return Dispatch(d, r); });
}

BOOLEAN AdapterInterrupt(void* ext) {
  auto* d = static_cast<VcapDevice*>(ext);
  if (d->power == PowerDeviceD3 || !d->board) return FALSE;
  bool expected = true;
  if (!d->ready.compare_exchange_strong(expected, false)) return FALSE;
  auto& r = d->board->regs;
  const uint32_t status = r.read32(0x200054) & r.read32(0x200050);
  const uint32_t ours = status & 0x99;
  if (ours) r.write32(0x200054, ours);
  if (status & ~0x99u) r.write32(0x200054, 0xFFFFFFFF);
  if (!ours) {
    d->ready = true;
    return FALSE;
  }
  if ((status & 0x08) && !d->vbiPending.exchange(1)) {
    r.write32(0x200050, r.read32(0x200050) & ~0x88u);
    KeInsertQueueDpc(&d->vbiDpc, nullptr, nullptr);
  }
  if ((status & 0x01) && !d->videoPending.exchange(1)) {
    r.write32(0x200050, r.read32(0x200050) & ~0x11u);
    KeInsertQueueDpc(&d->videoDpc, nullptr, nullptr);
  }
  d->ready = true;
  return TRUE;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, const char* registryPath) {
  DriverState& ds = driver_state();
  ds.wdmLevel = GetWdmLevel(driver);
  ds.multiBoard = ds.wdmLevel >= 3;
  HW_INITIALIZATION_DATA init{};
  init.HwInitializationDataSize = sizeof init;
  init.HwInterrupt = AdapterInterrupt;
  init.HwReceivePacket = ReceiveDevicePacket;
  init.HwCancelPacket = CancelPacket;
  init.HwRequestTimeoutHandler = TimeoutPacket;
  init.DeviceExtensionSize = sizeof(VcapDevice);
  init.PerRequestExtensionSize = sizeof(VcapRequestLinks);
  init.PerStreamExtensionSize = sizeof(VcapStream);
  init.FilterInstanceExtensionSize = 0;
  init.BusMasterDMA = TRUE;
  init.Dma24BitAddresses = FALSE;
  init.BufferAlignment = 3;
  init.TurnOffSynchronization = TRUE;
  init.DmaBufferSize = kDmaBufferSize;
  return StreamClassRegisterAdapter(driver, registryPath, &init);
}

}  // namespace vcap88

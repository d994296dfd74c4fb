/*
 * Models an analog crossbar whose inputs come from the registry and whose two outputs are video
 * (0) and audio (1). ReadPins builds the pin list, the Crossbar keeps it together with the current
 * video and audio routes, and route turns a choice into GPIO, input and mux operations for the
 * sink, or hands the pin to the flavour's own callback. CrossbarRequest carries a property request
 * into Crossbar::property through a local buffer. RegisterCrossbar publishes the same pins to
 * kernel streaming.
 */
#include "drvcommon/crossbar.h"

#include <cstdio>
#include <cstring>

#include "ks/pnp.h"
#include "registry/registry.h"

namespace drvcommon::xbar {

namespace {

constexpr ULONG kRegDword = 4;

bool is_audio_type(ULONG inputType) { return inputType == 4 || inputType == 5; }

// Property layouts: the 24-byte property head, then the item's fields.
struct Caps {
  KSPROPERTY p;
  ULONG inputs, outputs;
};
struct PinInfo {
  KSPROPERTY p;
  ULONG direction, index, type, related;
  KSPIN_MEDIUM medium;
};
struct Route {
  KSPROPERTY p;
  ULONG input, output, canRoute, pad;
};
// These sizes are the wire format and must stay equal to kSizes in CrossbarRequest, which copies
// by them.
static_assert(sizeof(Caps) == 32 && sizeof(PinInfo) == 64 && sizeof(Route) == 40);

constexpr ULONG kDataflowIn = 1, kDataflowOut = 2;

}  // namespace

// Pins are numbered without gaps: the first number lacking a PinType ends the list. A record's
// position therefore equals its registry number, which relatedPin and the route indexes rely on.
std::vector<PinRecord> ReadPins(const PinValue& value) {
  std::vector<PinRecord> pins;
  for (int n = 0; n < kMaxPins; ++n) {
    ULONG type = 0;
    if (!value(n, "PinType", &type)) break;
    PinRecord r;
    r.inputType = type;
    switch (type) {
      case 0: r.physicalType = PhysConn_Video_SVideo; break;
      case 2: r.physicalType = PhysConn_Video_Composite; break;
      case 3: r.physicalType = PhysConn_Video_ParallelDigital; break;
      case 4:
        r.physicalType = PhysConn_Audio_Tuner;
        r.medium = kTunerAudioMedium;
        break;
      case 5: r.physicalType = PhysConn_Audio_Line; break;
      // Types not listed above, such as 1, are treated as the video tuner.
      default:
        r.physicalType = PhysConn_Video_Tuner;
        r.medium = kTunerVideoMedium;
    }
    // Each optional value is stored only when found, so a missing one keeps the default of
    // PinRecord.
    ULONG v = 0;
    if (value(n, "InputMux", &v)) r.inputMux = LONG(v);
    if (value(n, "GPIOMask", &v)) r.gpioMask = v;
    if (value(n, "GPIOSettings", &v)) r.gpioSettings = v;
    if (value(n, "RelatedPinIndex", &v)) r.relatedPin = v;
    if (value(n, "InputChannel", &v)) r.inputChannel = v;
    pins.push_back(r);
  }
  return pins;
}

std::vector<PinRecord> ReadPins(HANDLE deviceKey) {
  int open = -1;
  HANDLE key = nullptr;
  // Keeps one pin key open across calls, which suits ReadPins because it asks for all values of a
  // pin before the next. A failed open is remembered too: open already equals n, so later queries
  // for that pin return false without another attempt.
  auto value = [&](int n, const char* name, ULONG* out) {
    if (n != open) {
      if (key) ZwClose(key);
      key = nullptr;
      open = n;
      char path[48];
      std::snprintf(path, sizeof path, "%s%d", "DriverData\\XBarPin", n);
      if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, deviceKey, path))) key = nullptr;
    }
    if (!key) return false;
    // A DWORD of exactly four bytes; a value of any other type or length counts as missing.
    uint8_t buffer[offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) + 4];
    ULONG got = 0;
    // A value longer than four bytes ends here, since the query then returns
    // STATUS_BUFFER_OVERFLOW, which is not a success code.
    if (!NT_SUCCESS(ZwQueryValueKey(key, name, KeyValuePartialInformation, buffer, sizeof buffer, &got))) return false;
    KEY_VALUE_PARTIAL_INFORMATION info;
    // Copied out because the byte buffer has no guaranteed alignment for the structure.
    std::memcpy(&info, buffer, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data));
    if (info.Type != kRegDword || info.DataLength != 4) return false;
    std::memcpy(out, buffer + offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data), 4);
    return true;
  };
  auto pins = ReadPins(value);
  // The last key is still open when the list ended at kMaxPins rather than at a missing pin.
  if (key) ZwClose(key);
  return pins;
}

Crossbar::Crossbar(std::vector<PinRecord> pins, LONG videoRoute, bool forceAudioWithVideo, Sink sink, Flavour flavour)
    : pins_(std::move(pins)),
      videoRoute_(videoRoute),
      forceAudioWithVideo_(forceAudioWithVideo),
      sink_(std::move(sink)),
      flavour_(std::move(flavour)) {
  route(videoRoute_, 0);
  // Reads audioRoute_ after the video route, which may just have replaced it with the related
  // audio pin. Both calls already reach the sink or flavour callback, so these must be usable
  // during construction.
  route(audioRoute_, 1);
}

bool Crossbar::audioPin(const PinRecord& p) const {
  return flavour_.isAudio ? flavour_.isAudio(p) : is_audio_type(p.inputType);
}

// Index -1 stands for no audio and is accepted for audio alone; isVideoInput refuses it.
bool Crossbar::isAudioInput(LONG i) const {
  if (i == -1) return true;
  return i >= 0 && ULONG(i) < pins_.size() && audioPin(pins_[size_t(i)]);
}

bool Crossbar::isVideoInput(LONG i) const {
  return i >= 0 && ULONG(i) < pins_.size() && !audioPin(pins_[size_t(i)]);
}

// A flavour callback receives a null pointer for silence, so it has to handle one.
void Crossbar::noAudio() {
  if (flavour_.apply)
    flavour_.apply(nullptr);
  else
    sink_({kSelectInput, kNoAudioInput, 0, 0});
}

bool Crossbar::canRoute(LONG input, LONG output) const {
  if (output == 1) return isAudioInput(input);
  if (output == 0) return isVideoInput(input);
  return false;
}

// Only the eight lowest GPIO bits count, and bits outside the mask are left alone. With mask 0x05
// and settings 0x04, bit 0 is cleared, bit 2 is set, and then the input is selected.
void Crossbar::apply(const PinRecord& pin) {
  if (flavour_.apply) {
    flavour_.apply(&pin);
    return;
  }
  for (ULONG b = 0; b < 8; ++b) {
    if (!(pin.gpioMask >> b & 1)) continue;
    sink_({pin.gpioSettings >> b & 1 ? kSetGpio : kClearGpio, 0, b, 0});
  }
  sink_({kSelectInput, pin.inputType, 0, 0});
  // An inputMux of -1 means the pin has no mux setting to send.
  if (pin.inputMux != -1) sink_({kInputMux, 0, 0, ULONG(pin.inputMux)});
}

// Checks the ranges but not whether the pin's kind suits the output; property asks canRoute first
// for that. Invalid arguments return before a route is changed or hardware is touched.
NTSTATUS Crossbar::route(LONG input, LONG output) {
  if (input == -1 && output == 1) {
    audioRoute_ = -1;
    noAudio();
    return STATUS_SUCCESS;
  }
  if (input < 0 || ULONG(input) >= pins_.size()) return STATUS_INVALID_PARAMETER;
  const PinRecord& pin = pins_[size_t(input)];
  if (output == 1) {
    audioRoute_ = input;
    apply(pin);
    return STATUS_SUCCESS;
  }
  if (output != 0) return STATUS_INVALID_PARAMETER;
  videoRoute_ = input;
  if (!forceAudioWithVideo_) {
    apply(pin);
    return STATUS_SUCCESS;
  }
  // A relatedPin at or beyond the pin count means no companion, and the audio route then stays as
  // it was.
  const bool related = pin.relatedPin < pins_.size();
  // Audio is silenced before the video switch and comes back with the related pin after it.
  if (related) noAudio();
  apply(pin);
  if (related) {
    audioRoute_ = LONG(pin.relatedPin);
    apply(pins_[pin.relatedPin]);
  }
  return STATUS_SUCCESS;
}

NTSTATUS Crossbar::pinInfo(bool input, LONG i, ULONG instance, ULONG* type, ULONG* related, KSPIN_MEDIUM* medium) const {
  if (input) {
    if (i < 0 || ULONG(i) >= pins_.size()) return STATUS_INVALID_PARAMETER;
    const PinRecord& p = pins_[size_t(i)];
    *type = p.physicalType;
    *related = p.relatedPin;
    *medium = {p.medium, instance, 0};
    return STATUS_SUCCESS;
  }
  // The outputs are fixed and name each other as related: 0 is video, 1 is audio.
  if (i == 0) {
    *type = PhysConn_Video_VideoDecoder;
    *related = 1;
    *medium = {flavour_.videoOutMedium, instance, 0};
  } else if (i == 1) {
    *type = PhysConn_Audio_AudioDecoder;
    *related = 0;
    *medium = {flavour_.audioOutMedium, instance, 0};
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

// Works on local copies of the item, as the buffer may not be aligned for it. The returned size
// stays zero on failure and after a set.
NTSTATUS Crossbar::property(ULONG id, bool set, void* data, ULONG size, ULONG instance, ULONG* returned) {
  *returned = 0;
  auto* bytes = static_cast<uint8_t*>(data);
  switch (id) {
    case 0: {  // capabilities
      if (set || size < sizeof(Caps)) return set ? STATUS_INVALID_PARAMETER : STATUS_BUFFER_TOO_SMALL;
      Caps c;
      std::memcpy(&c, bytes, sizeof c);
      c.inputs = inputCount();
      c.outputs = 2;
      std::memcpy(bytes, &c, sizeof c);
      *returned = sizeof c;
      return STATUS_SUCCESS;
    }
    case 1: {  // pin information
      if (set || size < sizeof(PinInfo)) return set ? STATUS_INVALID_PARAMETER : STATUS_BUFFER_TOO_SMALL;
      PinInfo p;
      std::memcpy(&p, bytes, sizeof p);
      if (p.direction != kDataflowIn && p.direction != kDataflowOut) return STATUS_INVALID_PARAMETER;
      NTSTATUS st = pinInfo(p.direction == kDataflowIn, LONG(p.index), instance, &p.type, &p.related, &p.medium);
      if (!NT_SUCCESS(st)) return st;
      std::memcpy(bytes, &p, sizeof p);
      *returned = sizeof p;
      return STATUS_SUCCESS;
    }
    case 2:    // can route
    case 3: {  // route
      if (size < sizeof(Route)) return STATUS_BUFFER_TOO_SMALL;
      Route r;
      std::memcpy(&r, bytes, sizeof r);
      if (id == 2) {
        if (set) return STATUS_INVALID_PARAMETER;
        r.canRoute = canRoute(LONG(r.input), LONG(r.output)) ? 1 : 0;
      } else if (set) {
        // An input of 0xFFFFFFFF becomes -1 through the cast, which is how a client selects no
        // audio.
        if (!canRoute(LONG(r.input), LONG(r.output))) return STATUS_UNSUCCESSFUL;
        return route(LONG(r.input), LONG(r.output));
      } else if (r.output == 0) {
        r.input = ULONG(videoRoute_);
      } else if (r.output == 1) {
        r.input = ULONG(audioRoute_);
      } else {
        return STATUS_INVALID_PARAMETER;
      }
      std::memcpy(bytes, &r, sizeof r);
      *returned = sizeof r;
      return STATUS_SUCCESS;
    }
    default:
      return STATUS_NOT_FOUND;
  }
}

// The caller must supply at least kSizes[p->Id] readable bytes at p and, for a get, as much room
// at data. The 64-byte buffer fits the largest item, and data is written only after a successful
// get.
NTSTATUS CrossbarRequest(Crossbar& c, const KSIDENTIFIER* p, void* data, bool set, ULONG instance, ULONG* info) {
  static constexpr ULONG kSizes[4] = {32, 64, 40, 40};
  *info = 0;
  if (p->Id >= 4) return STATUS_NOT_FOUND;
  uint8_t buf[64];
  std::memcpy(buf, p, kSizes[p->Id]);
  ULONG got = 0;
  const NTSTATUS st = c.property(p->Id, set, buf, kSizes[p->Id], instance, &got);
  if (NT_SUCCESS(st) && !set) {
    std::memcpy(data, buf, got);
    *info = got;
  }
  return st;
}

NTSTATUS RegisterCrossbar(PDEVICE_OBJECT fdo, const Crossbar& c, ULONG instance) {
  const ULONG inputs = c.inputCount(), count = inputs + 2;
  std::vector<BOOL> directions(count);
  std::vector<KSPIN_MEDIUM> mediums(count);
  for (ULONG i = 0; i < count; ++i) {
    ULONG type = 0, related = 0;
    // Inputs come first, then the two outputs. With three inputs, i = 3 describes output 0 and i =
    // 4 output 1.
    c.pinInfo(i < inputs, LONG(i < inputs ? i : i - inputs), instance, &type, &related, &mediums[i]);
    directions[i] = i < inputs ? FALSE : TRUE;
  }
  return KsRegisterFilterWithNoKSPins(fdo, &KSCATEGORY_CROSSBAR, count, directions.data(), mediums.data(), nullptr);
}

}  // namespace drvcommon::xbar

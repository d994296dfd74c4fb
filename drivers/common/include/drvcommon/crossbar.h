// The analog crossbar of the CX2388x-family boards: the physical inputs a board's install data
// lists as "DriverData\XBarPin<n>" subkeys (tuner, composite, S-video, digital video, tuner
// audio, line audio), routed onto the video decoder (output 0) and the audio decoder (output
// 1). A route becomes device commands: GPIO bits, an input-type selection and the video
// decoder's input multiplexer.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ks/avstream.h"
#include "ks/kernel.h"
#include "ks/ks.h"

namespace drvcommon::xbar {

inline constexpr GUID PROPSETID_VIDCAP_CROSSBAR = guid("6A2E0640-28E4-11D0-A18C-00A0C9118956");
inline constexpr GUID KSCATEGORY_CROSSBAR = guid("A799A801-A46D-11D0-A18C-00A02401DCD4");
inline constexpr GUID kTunerVideoMedium = guid("A19DC0E0-3B39-11D1-905F-0000C0CC16BA");
inline constexpr GUID kTunerAudioMedium = guid("A19DC0E3-3B39-11D1-905F-0000C0CC16BA");
inline constexpr GUID kDecoderVideoMedium = guid("A19DC0E4-3B39-11D1-905F-0000C0CC16BA");
inline constexpr GUID kDecoderAudioMedium = guid("A19DC0E6-3B39-11D1-905F-0000C0CC16BA");

// Physical connector types.
enum : ULONG {
  PhysConn_Video_Tuner = 1,
  PhysConn_Video_Composite = 2,
  PhysConn_Video_SVideo = 3,
  PhysConn_Video_ParallelDigital = 7,
  PhysConn_Video_VideoDecoder = 12,
  PhysConn_Audio_Tuner = 0x1000,
  PhysConn_Audio_Line = 0x1001,
  PhysConn_Audio_AudioDecoder = 0x1009,
};

constexpr int kMaxPins = 1000;

struct PinRecord {
  ULONG physicalType = PhysConn_Video_Tuner;
  ULONG relatedPin = 0;
  GUID medium{};
  ULONG gpioMask = 0, gpioSettings = 0;
  ULONG inputType = 1;
  LONG inputMux = -1;  // none
  ULONG inputChannel = 1;  // "InputChannel": the decoder channel value of boards that route by it
};

// Where the pin values come from: the DWORD `name` of pin `n`'s subkey, or nothing (missing,
// or not a 4-byte DWORD).
using PinValue = std::function<bool(int n, const char* name, ULONG* value)>;

// The records of pins 0, 1, 2... up to the first without a `PinType` (at most kMaxPins).
std::vector<PinRecord> ReadPins(const PinValue& value);
// The same from a device key: "DriverData\XBarPin<n>" subkeys, REG_DWORD values only.
std::vector<PinRecord> ReadPins(HANDLE deviceKey);

// A device command: the code and three parameter words.
struct Command {
  ULONG code = 0, p1 = 0, p2 = 0, p3 = 0;
  bool operator==(const Command&) const = default;
};
enum : ULONG { kSelectInput = 0x40000001, kSetGpio = 0x80000001, kClearGpio = 0x80000002, kInputMux = 0x80000003 };
constexpr ULONG kNoAudioInput = 6;

// How a board family's crossbar differs from the one above: which pins are audio inputs
// (default input types 4 and 5), what routing a pin (or, with null, no audio input) does in
// place of the device commands, and the mediums of the two outputs.
struct Flavour {
  std::function<bool(const PinRecord&)> isAudio;
  std::function<void(const PinRecord*)> apply;
  GUID videoOutMedium = kDecoderVideoMedium, audioOutMedium = kDecoderAudioMedium;
};

class Crossbar {
 public:
  using Sink = std::function<void(const Command&)>;
  // Routes `videoRoute` to output 0 and no audio input to output 1 at once.
  Crossbar(std::vector<PinRecord> pins, LONG videoRoute, bool forceAudioWithVideo, Sink sink, Flavour flavour = {});

  ULONG inputCount() const { return ULONG(pins_.size()); }
  bool isAudioInput(LONG i) const;
  bool isVideoInput(LONG i) const;
  bool canRoute(LONG input, LONG output) const;
  NTSTATUS route(LONG input, LONG output);
  LONG videoRoute() const { return videoRoute_; }
  LONG audioRoute() const { return audioRoute_; }
  // Type, related index and medium (Id = `instance`) of input `i` or output `i`.
  NTSTATUS pinInfo(bool input, LONG i, ULONG instance, ULONG* type, ULONG* related, KSPIN_MEDIUM* medium) const;

  // The crossbar property set on a filter: `data` of `size` bytes (the property head
  // included), `set` for a set request; *returned = bytes of a get's answer.
  NTSTATUS property(ULONG id, bool set, void* data, ULONG size, ULONG instance, ULONG* returned);

 private:
  void apply(const PinRecord& pin);

  void noAudio();
  bool audioPin(const PinRecord& p) const;

  std::vector<PinRecord> pins_;
  LONG videoRoute_ = 0, audioRoute_ = -1;
  bool forceAudioWithVideo_ = false;
  Sink sink_;
  Flavour flavour_;
};

// The crossbar set on a filter (ids 0 caps, 1 pin info, 2 can route, 3 route): the request's
// fields come with the property `p`, a get's answer goes to `data` with its size in *info.
NTSTATUS CrossbarRequest(Crossbar& c, const KSIDENTIFIER* p, void* data, bool set, ULONG instance, ULONG* info);
// The crossbar registered as a filter without KS pins for the graph builder: its inputs, then
// the two decoder outputs, each with its medium numbered by `instance`.
NTSTATUS RegisterCrossbar(PDEVICE_OBJECT fdo, const Crossbar& c, ULONG instance);

}  // namespace drvcommon::xbar

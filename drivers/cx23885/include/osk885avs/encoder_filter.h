// The MPEG encoder filter of the encoder boards: the private encoder parameter set and the
// encoder-API bit-rate sets over the device's parameter record (with raw encoder memory and
// register access for privileged requesters), the video input pin's format check, and the
// filter's descriptor: pin 0 the program or transport stream the device's encoder-output
// stream delivers, pin 1 the video input fed by the capture filter's encoder-feed pin (its
// medium numbered by the board's UI number).
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "ks/avstream.h"
#include "osk885avs/encoder.h"

namespace osk885avs {

inline constexpr GUID kEncoderFilterReference = guid("1C10193D-7DCA-4F55-99D8-B017AAD3921D");
inline constexpr GUID kEncoderFeedMedium = guid("0F8ED065-F820-4A1F-9822-EAAE043A19AB");
inline constexpr GUID KSPROPSETID_OskaEncoderParams = guid("87489F71-B890-4BA2-A88B-03E0B1A4EC1D");
inline constexpr GUID ENCAPIPARAM_BITRATE = guid("49CC4C43-CA83-4AD4-A9AF-F3696AF666DF");
inline constexpr GUID ENCAPIPARAM_BITRATE_MODE = guid("EE5FB25C-C713-40D1-9D58-C0D7241E250F");
inline constexpr GUID ENCAPIPARAM_PEAK_BITRATE = guid("703F16A9-3D48-44A1-B077-018DFF915D19");
inline constexpr GUID KSDATAFORMAT_SUBTYPE_MPEG2_PROGRAM = guid("E06D8022-DB46-11CF-B4D1-00805F6CBBEA");
inline constexpr GUID KSDATAFORMAT_SUBTYPE_MPEG2_TRANSPORT = guid("E06D8023-DB46-11CF-B4D1-00805F6CBBEA");

// The capture pin's program-stream format as a client asks for it.
inline std::vector<uint8_t> ProgramStreamFormatBytes() {
  KSDATAFORMAT f{};
  f.FormatSize = sizeof f;
  f.MajorFormat = KSDATAFORMAT_TYPE_STREAM;
  f.SubFormat = KSDATAFORMAT_SUBTYPE_MPEG2_PROGRAM;
  f.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
  std::vector<uint8_t> bytes(sizeof f);
  std::memcpy(bytes.data(), &f, sizeof f);
  return bytes;
}

// What the encoder filter reaches of its device.
class EncoderDevice {
 public:
  virtual EncoderParams& encoderParams() = 0;
  virtual MpegEncoder& mpegEncoder() = 0;
  // The analog standard in force is a 525-line one.
  virtual bool standardIs525() = 0;
  virtual uint16_t microcodeRevision() = 0;
  virtual ULONG uiNumber() = 0;

 protected:
  ~EncoderDevice() = default;
};

// The value sizes of the private set's items (0: no such item).
ULONG EncoderParamsSize(ULONG id);
// One request of the private set: `property` the whole property buffer (the 24-byte header,
// then a set's value), `data` the data buffer; `written` the bytes a get returns. Raw memory and
// register items only with `privileged`.
NTSTATUS ServeEncoderParams(EncoderDevice& d, ULONG id, bool set, bool privileged, std::span<const uint8_t> property,
                            std::span<uint8_t> data, ULONG* written);
// One request of an encoder-API set (`set`: one of the three ENCAPIPARAM sets).
NTSTATUS ServeEncoderApi(EncoderDevice& d, const GUID& which, bool set, std::span<uint8_t> data, ULONG* written);
// The video input's new format (the data format with its video info header) against the
// standard in force; a taken size's index goes into the record.
NTSTATUS CheckEncoderInputFormat(EncoderDevice& d, const GUID& rangeSpecifier, std::span<const uint8_t> format);

// The capture filter's encoder-feed intersection: `caller` and `ours` video data ranges (their
// stream configuration's standards mask at byte 96, our video info header at 208), `standard`
// the analog standard in force; on success `out` holds the caller's format header (its size
// 296) and our video info header. `needed` is 296 whenever the masks meet.
constexpr ULONG kEncoderFeedFormatBytes = 296;
NTSTATUS IntersectEncoderFeed(std::span<const uint8_t> caller, std::span<const uint8_t> ours, uint32_t standard,
                              std::span<uint8_t> out, ULONG* needed);

// How the filter's routines find the encoder side of their KS device (null: none).
using EncoderDeviceLookup = EncoderDevice* (*)(PKSDEVICE);
// The filter's descriptor, its capture pin served by `capture`.
const KSFILTER_DESCRIPTOR* EncoderFilterDescriptor(const KSPIN_DISPATCH* capture, EncoderDeviceLookup lookup);

}  // namespace osk885avs

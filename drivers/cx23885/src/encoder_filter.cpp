/*
 * Exposes the encoder as a kernel streaming filter with a capture pin and a video input pin, and
 * serves its property requests. A request passes through a thin get or set handler, which finds
 * the device from the IRP and calls ServeEncoderParams or ServeEncoderApi with bounded spans.
 * Those read or change the device's EncoderParams; rate and filter changes are also sent to the
 * encoder at once, while the other stored settings are not sent from here. Connecting the input
 * pin checks the offered picture size and records its index. EncoderFilterDescriptor has to be
 * called first, since it stores the lookup that the handlers use to find their device.
 */
#include "osk885avs/encoder_filter.h"

#include <cstring>
#include <iterator>

#include "ks/io.h"

namespace osk885avs {

namespace {

constexpr ULONG kEditTag = 0x54584E43;  // "VEZO"
// Limits for the average and the peak rate alike, in both property interfaces.
constexpr uint32_t kMinRate = 1000000, kMaxRate = 9000000;
// These match what HostPort can address: 22 address bits for memory words and a 16-bit register
// number. A larger address would be cut down to a different, valid one.
constexpr uint32_t kMemoryWords = 1u << 22, kRegisterSpace = 1u << 16;

inline constexpr GUID KSDATAFORMAT_TYPE_VIDEO = guid("73646976-0000-0010-8000-00AA00389B71");
inline constexpr GUID MEDIASUBTYPE_IYUV = guid("56555949-0000-0010-8000-00AA00389B71");
inline constexpr GUID FORMAT_VideoInfo = guid("05589F80-C356-11CE-BF01-00AA0055595A");
inline constexpr GUID KSCATEGORY_ENCODER = guid("19689BF6-C384-48FD-AD51-90E58C79F70B");
inline constexpr GUID PINNAME_VIDEO_CAPTURE = guid("FB6C4281-0353-11D1-905F-0000C0CC16BA");

// Copies the bytes, so the offset needs no alignment. Neither this nor put32 checks bounds; the
// caller has to compare sizes first.
uint32_t u32(std::span<const uint8_t> b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void put32(std::span<uint8_t> b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Bits `mask` of the audio word replaced by `value` (kept within the field: a wider value would
// change the neighbouring fields, the sound mode or the rate).
void audio_field(EncoderParams& p, uint32_t mask, unsigned shift, uint32_t value) {
  // With mask 0xF0 and shift 4, value 5 turns 0xE9 into 0x59. A value of 0x1F is trimmed to 0xF
  // and leaves the bits above alone.
  p.audio = (p.audio & ~mask) | ((value << shift) & mask);
}

}  // namespace

ULONG EncoderParamsSize(ULONG id) {
  // Value size in bytes by property id. 0 marks an unknown id, which ServeEncoderParams answers
  // with STATUS_NOT_FOUND.
  constexpr ULONG kSizes[] = {12, 4, 1, 4, 1, 4, 4, 4, 4, 4, 8, 8, 8, 8, 4, 20, 24};
  return id < std::size(kSizes) ? kSizes[id] : 0;
}

NTSTATUS ServeEncoderParams(EncoderDevice& d, ULONG id, bool set, bool privileged, std::span<const uint8_t> property,
                            std::span<uint8_t> data, ULONG* written) {
  *written = 0;
  const ULONG size = EncoderParamsSize(id);
  if (!size) return STATUS_NOT_FOUND;
  // Ids 10 to 13 reach encoder memory (10, 11) and registers (12, 13) directly, so they are
  // refused to unprivileged requesters before anything else about the request is looked at.
  const bool raw = id >= 10 && id <= 13;
  if (raw && !privileged) return STATUS_ACCESS_DENIED;
  // Must agree with the get and set flags given to ParamsItem in kParamsItems.
  const bool getOnly = id == 10 || id == 12 || id == 16, setOnly = id == 11 || id == 13;
  if ((set && getOnly) || (!set && setOnly)) return STATUS_INVALID_DEVICE_REQUEST;
  // A set's value follows the property header; the raw reads name their address there too.
  const size_t need = set ? 24 + size : (id == 10 || id == 12) ? 28 : 24;
  // Setting id 0 needs 24 + 12 = 36 bytes, a raw read 24 + 4 = 28 and any other get just the
  // 24-byte header. The reads through v below depend on this check.
  if (property.size() < need) return STATUS_BUFFER_TOO_SMALL;
  if (!set && data.size() < size) return STATUS_BUFFER_TOO_SMALL;
  const auto v = property.subspan(24);
  EncoderParams& p = d.encoderParams();
  MpegEncoder& enc = d.mpegEncoder();
  if (set) {
    switch (id) {
      case 0: {
        // The value is laid out as mode, rate, peak, as in the get. The caller's peak is not read;
        // it is derived from the rate.
        const uint32_t rate = u32(v, 4);
        if (rate < kMinRate || rate > kMaxRate) return STATUS_INVALID_PARAMETER;
        p.bitRate = rate;
        p.mode = u32(v, 0);
        p.peakBitRate = DerivePeak(rate);
        // The request succeeds whatever the encoder answers, and the new values stay stored.
        enc.updateBitRate();
        return STATUS_SUCCESS;
      }
      case 1: p.gopClosure = v[0]; return STATUS_SUCCESS;
      case 2: p.gopLength = v[0]; return STATUS_SUCCESS;
      case 3: p.pulldown = v[0]; return STATUS_SUCCESS;
      // Only one byte is read, since the size table gives this id a one-byte value. Ids 4 to 7 are
      // separate fields of the same audio word.
      case 4: audio_field(p, 0xF0, 4, v[0]); return STATUS_SUCCESS;
      case 5: audio_field(p, 1u << 14, 14, u32(v, 0)); return STATUS_SUCCESS;
      case 6: audio_field(p, 0x300, 8, u32(v, 0)); return STATUS_SUCCESS;
      case 7: audio_field(p, 0x3, 0, u32(v, 0)); return STATUS_SUCCESS;
      case 8: p.sizeIndex = u32(v, 0); return STATUS_SUCCESS;
      case 9: p.streamType = u32(v, 0); return STATUS_SUCCESS;
      case 11:
      case 13: {
        const uint32_t addr = u32(v, 0), value = u32(v, 4);
        if (addr >= (id == 11 ? kMemoryWords : kRegisterSpace)) return STATUS_INVALID_PARAMETER;
        // One access is a long run of port writes, and a mailbox command is many accesses, so a
        // raw access has to hold the encoder's lock to keep from landing in the middle of one.
        std::lock_guard g(enc.lock());
        if (id == 11)
          enc.port().memoryWrite(addr, value);
        else
          enc.port().registerWrite(uint16_t(addr), value);
        return STATUS_SUCCESS;
      }
      case 14: p.frameRate = u32(v, 0); return STATUS_SUCCESS;
      case 15: {
        EncoderFilterBlock block;
        // The size table gives this id 20 bytes while the copy takes sizeof block, so a change to
        // the structure needs a change to the table.
        std::memcpy(&block, v.data(), sizeof block);
        // Sent from the local copy, since programFilterBlock takes the encoder's lock itself.
        enc.programFilterBlock(block);
        p.filter = block;
        return STATUS_SUCCESS;
      }
    }
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  switch (id) {
    case 0:
      put32(data, 0, p.mode);
      put32(data, 4, p.bitRate);
      put32(data, 8, p.peakBitRate);
      break;
    case 1: put32(data, 0, p.gopClosure); break;
    case 2: data[0] = p.gopLength; break;
    case 3: put32(data, 0, p.pulldown); break;
    case 4: data[0] = uint8_t((p.audio >> 4) & 0xF); break;
    case 5: put32(data, 0, (p.audio >> 14) & 1); break;
    case 6: put32(data, 0, (p.audio >> 8) & 3); break;
    case 7: put32(data, 0, p.audio & 3); break;
    case 8: put32(data, 0, p.sizeIndex); break;
    case 9: put32(data, 0, p.streamType); break;
    case 10:
    case 12: {
      // For raw reads the address comes from the property buffer, in the four bytes behind the
      // header, not from the data buffer.
      const uint32_t addr = u32(v, 0);
      if (addr >= (id == 10 ? kMemoryWords : kRegisterSpace)) return STATUS_INVALID_PARAMETER;
      uint32_t value = 0;
      {
        std::lock_guard g(enc.lock());
        if (id == 10)
          enc.port().memoryRead(addr, &value);
        else
          enc.port().registerRead(uint16_t(addr), &value);
      }
      // The value goes to offset 4, the same place where a raw set carries it behind the address.
      put32(data, 4, value);
      break;
    }
    case 14: put32(data, 0, p.frameRate); break;
    case 15: std::memcpy(data.data(), &p.filter, sizeof p.filter); break;
    case 16: {
      // Takes the encoder's lock and sends a command, so this get can wait on a busy or silent
      // encoder; a version of 0 means it did not answer. The fixed words follow at offset 4 and
      // the microcode revision at offset 20.
      put32(data, 0, enc.firmwareVersion());
      const uint32_t version[4] = {5, 3, 80, 1};
      std::memcpy(data.data() + 4, version, sizeof version);
      const uint16_t rev = d.microcodeRevision();
      std::memcpy(data.data() + 20, &rev, 2);
      break;
    }
    default: return STATUS_INVALID_DEVICE_REQUEST;
  }
  *written = size;
  return STATUS_SUCCESS;
}

NTSTATUS ServeEncoderApi(EncoderDevice& d, const GUID& which, bool set, std::span<uint8_t> data, ULONG* written) {
  *written = 0;
  // Here the value of a set arrives in the data buffer, unlike ServeEncoderParams, where it
  // follows the header. Gets and sets both need four bytes.
  if (data.size() < 4) return STATUS_BUFFER_TOO_SMALL;
  EncoderParams& p = d.encoderParams();
  const uint32_t value = u32(data, 0);
  if (which == ENCAPIPARAM_BITRATE_MODE) {
    if (!set) {
      // The stored mode is the reverse of the interface's: 1 is constant rate, reported as 0. Both
      // variable modes are stored as 0, so after setting 2 a get returns 1.
      put32(data, 0, p.mode == 1 ? 0u : 1u);
      *written = 4;
      return STATUS_SUCCESS;
    }
    const auto mode = int32_t(value);
    if (mode == 0) {
      p.mode = 1;
    } else if (mode == 1 || mode == 2) {
      p.mode = 0;
      // Moving to a variable mode replaces an earlier peak with the derived one, so a caller who
      // wants its own peak sets it after the mode.
      p.peakBitRate = DerivePeak(p.bitRate);
    } else {
      return STATUS_INVALID_PARAMETER;
    }
    d.mpegEncoder().updateBitRate();
    // Keeps the exact request, because p.mode cannot tell the two variable modes apart and a later
    // rate change needs to.
    p.apiMode = value;
    return STATUS_SUCCESS;
  }
  const bool peak = which == ENCAPIPARAM_PEAK_BITRATE;
  if (!peak && which != ENCAPIPARAM_BITRATE) return STATUS_NOT_FOUND;
  if (!set) {
    put32(data, 0, peak ? p.peakBitRate : p.bitRate);
    *written = 4;
    return STATUS_SUCCESS;
  }
  if (value < kMinRate || value > kMaxRate) return STATUS_INVALID_PARAMETER;
  if (peak) {
    p.peakBitRate = value;
  } else {
    p.bitRate = value;
    // Only variable average mode lets the peak follow the rate: setting 4,000,000 then makes the
    // peak 6,000,000. In the other modes the peak stays as it was.
    if (p.apiMode == 1) p.peakBitRate = DerivePeak(value);
  }
  d.mpegEncoder().updateBitRate();
  return STATUS_SUCCESS;
}

NTSTATUS CheckEncoderInputFormat(EncoderDevice& d, const GUID& rangeSpecifier, std::span<const uint8_t> format) {
  // The 64-byte KSDATAFORMAT comes first. In the VIDEOINFOHEADER behind it, 48 bytes precede the
  // bitmap header, whose width and height sit 4 and 8 bytes in.
  constexpr size_t kWidthAt = 64 + 52, kHeightAt = 64 + 56;  // biWidth, biHeight of the video info header
  if (rangeSpecifier != FORMAT_VideoInfo || format.size() < 64 + 88) return STATUS_INVALID_PARAMETER;
  int32_t width, height;
  std::memcpy(&width, format.data() + kWidthAt, 4);
  std::memcpy(&height, format.data() + kHeightAt, 4);
  // The size table holds the heights of both standards, so the one that does not belong to the
  // current standard is turned away here: 576 on 525 lines, 480 otherwise.
  if (height == (d.standardIs525() ? 576 : 480)) return STATUS_INVALID_PARAMETER;
  const int index = SizeIndexOf(width, height);
  // Sizes must match exactly, so a negative height, which marks a top-down bitmap, is refused as
  // well.
  if (index < 0) return STATUS_INVALID_PARAMETER;
  // Accepting a format also selects the encoder's frame size; a refused one leaves the earlier
  // index in place.
  d.encoderParams().sizeIndex = uint32_t(index);
  return STATUS_SUCCESS;
}

NTSTATUS IntersectEncoderFeed(std::span<const uint8_t> caller, std::span<const uint8_t> ours, uint32_t standard,
                              std::span<uint8_t> out, ULONG* needed) {
  // Offsets into a KS_DATARANGE_VIDEO: the VideoStandard mask in its capabilities, and the 88-byte
  // video info header behind them. The caller's range only has to reach the end of the mask, while
  // ours must hold the header too.
  constexpr size_t kStandardsAt = 96, kHeaderAt = 208, kHeaderBytes = 88;
  *needed = 0;
  if (caller.size() < kStandardsAt + 4 || ours.size() < kHeaderAt + kHeaderBytes) return STATUS_NO_MATCH;
  const uint32_t ourStandards = u32(ours, kStandardsAt);
  if (!(u32(caller, kStandardsAt) & ourStandards)) return STATUS_NO_MATCH;
  *needed = kEncoderFeedFormatBytes;
  // An empty buffer is a size query: the caller reads the needed size and calls again. The current
  // standard is checked only after this, so the query gets its answer even when the real call
  // would find no match.
  if (out.empty()) return STATUS_BUFFER_OVERFLOW;
  if (out.size() < kEncoderFeedFormatBytes) return STATUS_BUFFER_TOO_SMALL;
  if (!(ourStandards & standard)) return STATUS_NO_MATCH;
  std::memset(out.data(), 0, kEncoderFeedFormatBytes);
  std::memcpy(out.data(), caller.data(), 64);
  // Has to follow the copy above, which brings in the caller's own size field. The two copies
  // together fill the first 64 + 88 = 152 bytes, and anything beyond stays zero.
  put32(out, 0, kEncoderFeedFormatBytes);
  std::memcpy(out.data() + 64, ours.data() + kHeaderAt, kHeaderBytes);
  return STATUS_SUCCESS;
}

// ---- the filter ----

namespace {

// Null until EncoderFilterDescriptor stores the lookup; until then property requests fail and
// filters keep the declared medium.
EncoderDeviceLookup g_lookup = nullptr;

EncoderDevice* device_of_irp(PIRP irp) {
  PKSFILTER f = KsGetFilterFromIrp(irp);
  return f && g_lookup ? g_lookup(KsGetDevice(f)) : nullptr;
}

std::span<uint8_t> data_of(PIRP irp, void* data) {
  const PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  // The length is the caller's output buffer length, for sets as well. Without a data pointer the
  // span is empty, and the size checks in the handlers reject it.
  const ULONG n = sl ? sl->Parameters.DeviceIoControl.OutputBufferLength : 0;
  return {static_cast<uint8_t*>(data), data ? n : 0};
}

NTSTATUS params(PIRP irp, KSIDENTIFIER* p, void* data, bool set) {
  EncoderDevice* d = device_of_irp(irp);
  if (!d) return STATUS_UNSUCCESSFUL;
  ULONG written = 0;
  // Spans the whole input buffer and not just the identifier, because a set's value and a raw
  // read's address lie behind the header.
  const std::span<const uint8_t> property(reinterpret_cast<const uint8_t*>(p), KsGetRequestInputLength(irp));
  const NTSTATUS st = ServeEncoderParams(*d, p->Id, set, ks::requester_privileged(irp), property, data_of(irp, data),
                                         &written);
  // The byte count is reported on success only; a set leaves it at 0.
  if (NT_SUCCESS(st)) irp->IoStatus.Information = written;
  return st;
}
NTSTATUS params_get(PIRP irp, KSIDENTIFIER* p, void* data) { return params(irp, p, data, false); }
NTSTATUS params_set(PIRP irp, KSIDENTIFIER* p, void* data) { return params(irp, p, data, true); }

NTSTATUS api(PIRP irp, KSIDENTIFIER* p, void* data, bool set) {
  EncoderDevice* d = device_of_irp(irp);
  if (!d) return STATUS_UNSUCCESSFUL;
  ULONG written = 0;
  // The set GUID tells rate, mode and peak apart, which is why one item with id 0 can serve all
  // three sets.
  const NTSTATUS st = ServeEncoderApi(*d, p->Set, set, data_of(irp, data), &written);
  if (NT_SUCCESS(st)) irp->IoStatus.Information = written;
  return st;
}
NTSTATUS api_get(PIRP irp, KSIDENTIFIER* p, void* data) { return api(irp, p, data, false); }
NTSTATUS api_set(PIRP irp, KSIDENTIFIER* p, void* data) { return api(irp, p, data, true); }

// Every item takes at least the property header; the handler checks a set's value behind it.
constexpr KSPROPERTY_ITEM ParamsItem(ULONG id, bool get, bool set) {
  // Get-only ids declare a minimum data size of 0, which leaves the check of their buffer to
  // ServeEncoderParams.
  return {id, get ? params_get : nullptr, 24, set ? EncoderParamsSize(id) : 0, set ? params_set : nullptr,
          nullptr, 0, nullptr, nullptr, 0};
}
const KSPROPERTY_ITEM kParamsItems[] = {
    ParamsItem(0, true, true),   ParamsItem(1, true, true),   ParamsItem(2, true, true),   ParamsItem(3, true, true),
    ParamsItem(4, true, true),   ParamsItem(5, true, true),   ParamsItem(6, true, true),   ParamsItem(7, true, true),
    ParamsItem(8, true, true),   ParamsItem(9, true, true),   ParamsItem(10, true, false), ParamsItem(11, false, true),
    ParamsItem(12, true, false), ParamsItem(13, false, true), ParamsItem(14, true, true),  ParamsItem(15, true, true),
    ParamsItem(16, true, false)};
const KSPROPERTY_ITEM kApiItems[] = {{0, api_get, 24, 4, api_set, nullptr, 0, nullptr, nullptr, 0}};
const KSPROPERTY_SET kSets[] = {
    {&KSPROPSETID_OskaEncoderParams, ULONG(std::size(kParamsItems)), kParamsItems, 0, nullptr},
    {&ENCAPIPARAM_BITRATE, 1, kApiItems, 0, nullptr},
    {&ENCAPIPARAM_BITRATE_MODE, 1, kApiItems, 0, nullptr},
    {&ENCAPIPARAM_PEAK_BITRATE, 1, kApiItems, 0, nullptr},
};
const KSAUTOMATION_TABLE kAutomation = {ULONG(std::size(kSets)), sizeof(KSPROPERTY_ITEM), kSets, 0, 0, nullptr, 0, 0,
                                        nullptr};

// The filter's descriptor, pin table and input medium become the instance's own, the medium
// numbered by the board; a failed edit leaves the declared medium.
NTSTATUS filter_create(PKSFILTER filter, PIRP) {
  EncoderDevice* d = g_lookup ? g_lookup(KsGetDevice(filter)) : nullptr;
  // KsEdit swaps in a copy owned by this filter, so the writes below do not reach the static
  // descriptor shared by other instances. A failure still returns success: the filter opens with
  // what it has.
  if (!d || !NT_SUCCESS(KsEdit(filter, &filter->Descriptor, kEditTag))) return STATUS_SUCCESS;
  auto* desc = const_cast<KSFILTER_DESCRIPTOR*>(filter->Descriptor);
  const ULONG bytes = desc->PinDescriptorsCount * desc->PinDescriptorSize;
  // The edits go from the outside in: the pin table pointer can only be replaced in a descriptor
  // that is already private, and the medium pointer only in a private pin table.
  if (!NT_SUCCESS(KsEditSizedBag(filter, reinterpret_cast<void**>(const_cast<KSPIN_DESCRIPTOR_EX**>(&desc->PinDescriptors)),
                                 bytes, bytes, kEditTag)))
    return STATUS_SUCCESS;
  auto* pins = const_cast<KSPIN_DESCRIPTOR_EX*>(desc->PinDescriptors);
  if (!NT_SUCCESS(KsEdit(filter, &pins[1].PinDescriptor.Mediums, kEditTag))) return STATUS_SUCCESS;
  // Mediums connect only when their ids agree as well, so the board number keeps this input from
  // being joined to another board's output. Index 1 is the input pin in EncoderFilterDescriptor.
  const_cast<KSPIN_MEDIUM*>(pins[1].PinDescriptor.Mediums)->Id = d->uiNumber();
  return STATUS_SUCCESS;
}

NTSTATUS input_set_format(PKSPIN pin, KSDATAFORMAT*, KSMULTIPLE_ITEM*, const KSDATARANGE* range,
                          const KSATTRIBUTE_LIST*) {
  EncoderDevice* d = g_lookup ? g_lookup(KsGetDevice(pin)) : nullptr;
  if (!d || !range || !pin->ConnectionFormat) return STATUS_INVALID_PARAMETER;
  // The span ends at the format's own FormatSize, so a format too short to hold a video info
  // header is refused before its fields are read.
  const std::span<const uint8_t> format(reinterpret_cast<const uint8_t*>(pin->ConnectionFormat),
                                        pin->ConnectionFormat->FormatSize);
  return CheckEncoderInputFormat(*d, range->Specifier, format);
}

const KSFILTER_DISPATCH kFilterDispatch = {filter_create, nullptr, nullptr, nullptr};
// The only entry filled in is the SetDataFormat callback: this pin checks the format and processes
// no data of its own.
const KSPIN_DISPATCH kInputDispatch = {nullptr, nullptr, nullptr, nullptr, input_set_format, nullptr,
                                       nullptr, nullptr, nullptr, nullptr};
const KSDATARANGE kProgramRange = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_STREAM,
                                   KSDATAFORMAT_SUBTYPE_MPEG2_PROGRAM, KSDATAFORMAT_SPECIFIER_NONE};
const KSDATARANGE kTransportRange = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_STREAM,
                                     KSDATAFORMAT_SUBTYPE_MPEG2_TRANSPORT, KSDATAFORMAT_SPECIFIER_NONE};
const KSDATARANGE* const kCaptureRanges[] = {&kProgramRange, &kTransportRange};
const KSDATARANGE kFeedRange = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_VIDEO, MEDIASUBTYPE_IYUV,
                                FORMAT_VideoInfo};
const KSDATARANGE* const kInputRanges[] = {&kFeedRange};
// The id stays 0 until filter_create writes the board number into the instance's copy.
const KSPIN_MEDIUM kFeedMedium[] = {{kEncoderFeedMedium, 0, 0}};
const GUID kCategories[] = {KSCATEGORY_ENCODER};

}  // namespace

// Returns static storage that is filled on the first call, so the pointer stays valid afterwards.
// The lookup is replaced on each call, but the capture dispatch of the first call is the one that
// stays.
const KSFILTER_DESCRIPTOR* EncoderFilterDescriptor(const KSPIN_DISPATCH* capture, EncoderDeviceLookup lookup) {
  static KSPIN_DESCRIPTOR_EX pins[2];
  static KSFILTER_DESCRIPTOR filter;
  static std::once_flag once;
  g_lookup = lookup;
  std::call_once(once, [&] {
    // The order matters: pin 0 is the capture output and pin 1 the input, and filter_create edits
    // pin 1 by its index. Each pin allows one instance and requires none.
    pins[0] = {capture, nullptr,
               {0, nullptr, 0, nullptr, ULONG(std::size(kCaptureRanges)), kCaptureRanges, KSPIN_DATAFLOW_OUT,
                KSPIN_COMMUNICATION_BOTH, &PINNAME_VIDEO_CAPTURE, &PINNAME_VIDEO_CAPTURE, 0, nullptr},
               KSPIN_FLAG_GENERATE_MAPPINGS, 1, 0, nullptr, nullptr};
    pins[1] = {&kInputDispatch, nullptr,
               {0, nullptr, 1, kFeedMedium, 1, kInputRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_BOTH, nullptr,
                nullptr, 0, nullptr},
               0, 1, 0, nullptr, nullptr};
    // The pin count of 2 must match the array, since filter_create multiplies it by the descriptor
    // size to learn how many bytes to copy.
    filter = {&kFilterDispatch, &kAutomation, KSFILTER_DESCRIPTOR_VERSION, 0, &kEncoderFilterReference, 2,
              sizeof(KSPIN_DESCRIPTOR_EX), pins, 1, kCategories, 0, 0, nullptr, 0, nullptr, nullptr};
  });
  return &filter;
}

}  // namespace osk885avs

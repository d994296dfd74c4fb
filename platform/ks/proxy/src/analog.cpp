/*
 * Turns calls on the analog capture interfaces (crossbar, TV audio, video decoder, picture
 * controls, dropped frames) into fixed-layout property records sent to a kernel filter or pin. A
 * method checks its arguments where needed, fills a Record, sends it through call() and KsCall(),
 * and reads the answer from the same buffer at fixed byte offsets. These methods cache no driver
 * answers, so counts and settings are asked for again on each call. The same records describe the
 * bridge pins, which carry a medium and a major type but no kernel pin. The last functions convert
 * between kernel data formats and media types and have a pin factory intersect a data range.
 */
#include "ks/analog.h"

#include <algorithm>
#include <cstring>

#include "ks/proxy.h"
#include "ks/tvtuner.h"
#include "ks/user.h"

namespace ks::proxy {
namespace {

// Copies the bytes instead of casting the pointer, so the offset needs no alignment for T and no
// aliasing rule is broken. T must be trivially copyable, and the caller must make sure sizeof(T)
// bytes are there.
template <typename T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// The writing half of load(), with the same conditions on T and on the room at p.
template <typename T>
void store(uint8_t* p, const T& v) {
  std::memcpy(p, &v, sizeof v);
}

// A property record: the 24-byte head and the item's fields (at most 104 bytes in these sets).
struct Record {
  // Zero-filled, so fields a caller does not set go to the driver as 0. The item's own fields
  // start at offset 24, right after the set GUID (16 bytes), the id (4) and the flags (4).
  alignas(8) uint8_t b[128] = {};
  Record(const GUID& set, ULONG id, ULONG flags) {
    const KSPROPERTY p{set, id, flags};
    std::memcpy(b, &p, sizeof p);
  }
  // Offsets count from the start of the record, head included, and are not checked: at + 4 must
  // stay within the 128 bytes.
  void put(size_t at, ULONG v) { store(b + at, v); }
  ULONG get(size_t at) const { return load<ULONG>(b + at); }
};

// Gets or sets a record whose request and answer are the same structure, as these sets use.
HRESULT call(HANDLE h, Record& r, ULONG size) { return KsCall(h, r.b, size, r.b, size); }

// Values of the direction field at offset 24 of the crossbar's pin-info record. Pin indexes count
// separately within each direction.
constexpr ULONG kDataflowIn = 1, kDataflowOut = 2;

}  // namespace

// The one path for property requests made through Record, and for the picture controls' range
// query. A null handle yields VFW_E_NOT_CONNECTED without a device call, which is what callers see
// when there is no kernel object to ask.
HRESULT KsCall(HANDLE h, void* head, ULONG size, void* data, ULONG dataSize, ULONG* returned) {
  if (!h) return VFW_E_NOT_CONNECTED;
  ULONG got = 0;
  DWORD err = 0;
  const BOOL ok = ks::user::DeviceIoControl(h, IOCTL_KS_PROPERTY, head, size, data, dataSize, &got, &err);
  // Written on failure too, so a caller can see how many bytes came back with an error. With a
  // null handle it is left untouched.
  if (returned) *returned = got;
  return ok ? S_OK : HRESULT_FROM_WIN32(LONG(err));
}

// The text becomes part of crossbar pin names in BridgePins(), so changing a string here changes
// the names of those pins.
const char* PhysicalTypeName(LONG type) {
  switch (type) {
    case PhysConn_Video_Tuner: return "Video Tuner";
    case PhysConn_Video_Composite: return "Video Composite";
    case PhysConn_Video_SVideo: return "Video SVideo";
    case PhysConn_Video_RGB: return "Video RGB";
    case PhysConn_Video_YRYBY: return "Video YRYBY";
    case PhysConn_Video_SerialDigital: return "Video SerialDigital";
    case PhysConn_Video_ParallelDigital: return "Video ParallelDigital";
    case PhysConn_Video_SCSI: return "Video SCSI";
    case PhysConn_Video_AUX: return "Video AUX";
    case PhysConn_Video_1394: return "Video 1394";
    case PhysConn_Video_USB: return "Video USB";
    case PhysConn_Video_VideoDecoder: return "Video Decoder";
    case PhysConn_Video_VideoEncoder: return "Video Encoder";
    case PhysConn_Video_SCART: return "Video SCART";
    case PhysConn_Audio_Tuner: return "Audio Tuner";
    case PhysConn_Audio_Line: return "Audio Line";
    case PhysConn_Audio_Mic: return "Audio Microphone";
    case PhysConn_Audio_AESDigital: return "Audio AESDigital";
    case PhysConn_Audio_SPDIFDigital: return "Audio SPDIFDigital";
    case PhysConn_Audio_SCSI: return "Audio SCSI";
    case PhysConn_Audio_AUX: return "Audio AUX";
    case PhysConn_Audio_1394: return "Audio 1394";
    case PhysConn_Audio_USB: return "Audio USB";
    case PhysConn_Audio_AudioDecoder: return "Audio Decoder";
    default: return "Unknown";
  }
}

// ---- pins of filters without kernel pins ----

std::vector<BridgePinInfo> BridgePins(HANDLE filter) {
  // The three property sets are tried in order and the first one that answers decides the whole
  // list. A filter that answers none of them gets an empty list.
  std::vector<BridgePinInfo> out;
  // Crossbar: its inputs, then its outputs, named "<index>: <connector> In/Out".
  {
    Record caps(PROPSETID_VIDCAP_CROSSBAR, 0, KSPROPERTY_TYPE_GET);
    if (SUCCEEDED(call(filter, caps, 32))) {
      const ULONG inputs = caps.get(24), outputs = caps.get(28);
      // The counts come from the driver. The limit bounds the number of device calls below and
      // keeps inputs + outputs from wrapping.
      if (inputs > 1024 || outputs > 1024) return out;
      for (ULONG k = 0; k < inputs + outputs; ++k) {
        const bool input = k < inputs;
        // With 3 inputs and 2 outputs, k = 0..2 are inputs 0..2 and k = 3..4 are outputs 0..1,
        // since the driver numbers each direction from 0.
        const ULONG index = input ? k : k - inputs;
        Record info(PROPSETID_VIDCAP_CROSSBAR, 1, KSPROPERTY_TYPE_GET);
        info.put(24, input ? kDataflowIn : kDataflowOut);
        info.put(28, index);
        // One failed pin drops the whole list, so a partial list never shifts the positions of the
        // pins after it.
        if (FAILED(call(filter, info, 64))) return {};
        BridgePinInfo p;
        p.output = !input;
        const LONG type = LONG(info.get(32));
        // Relies on the connector numbering, in which every audio type lies above every video
        // type, with the audio tuner as the first audio value.
        p.majorType = type >= PhysConn_Audio_Tuner ? MEDIATYPE_AnalogAudio : MEDIATYPE_AnalogVideo;
        // Pin-info layout after the head: direction 24, index 28, type 32, related pin 36, medium
        // 40. The 24-byte medium ends the record at 64, the size sent above.
        std::memcpy(&p.medium, info.b + 40, sizeof p.medium);
        p.name = std::to_string(index) + ": " + PhysicalTypeName(type) + (input ? " In" : " Out");
        out.push_back(std::move(p));
      }
      return out;
    }
  }
  // TV tuner: the video and TV-audio outputs.
  {
    Record caps(KSPROPSETID_Tuner, KSPROPERTY_TUNER_CAPS, KSPROPERTY_TYPE_GET);
    if (SUCCEEDED(call(filter, caps, 104))) {
      BridgePinInfo video{true, {}, MEDIATYPE_AnalogVideo, "Analog Video"};
      BridgePinInfo audio{true, {}, MEDIATYPE_AnalogAudio, "Analog Audio"};
      // The mediums follow the 4-byte mode mask at 24: video at 28, TV audio at 52, radio audio at
      // 76. The radio medium gets no pin here.
      std::memcpy(&video.medium, caps.b + 28, sizeof video.medium);
      std::memcpy(&audio.medium, caps.b + 52, sizeof audio.medium);
      out.push_back(video);
      // A null medium set means the tuner has no separate TV-audio output, so no pin is made for
      // it.
      if (audio.medium.Set != GUID_NULL) out.push_back(audio);
      return out;
    }
  }
  // TV audio: its input from the tuner and its output to the crossbar.
  {
    Record caps(PROPSETID_VIDCAP_TVAUDIO, 0, KSPROPERTY_TYPE_GET);
    if (SUCCEEDED(call(filter, caps, 80))) {
      BridgePinInfo in{false, {}, MEDIATYPE_AnalogAudio, "TVAudio In"};
      BridgePinInfo o{true, {}, MEDIATYPE_AnalogAudio, "TVAudio Out"};
      std::memcpy(&in.medium, caps.b + 28, sizeof in.medium);
      // The capability mask is at 24, the input medium at 28 and the output medium 24 bytes later
      // at 52. They end at 76, which pads to the 80 bytes sent.
      std::memcpy(&o.medium, caps.b + 28 + sizeof(KSPIN_MEDIUM), sizeof o.medium);
      out.push_back(in);
      out.push_back(o);
    }
  }
  return out;
}

namespace {

// A pin that stands for board wiring: it takes part in graph connections by medium and major type,
// but moves no samples itself. It keeps its own copy of the BridgePinInfo, so the list it came
// from may go away.
class CBridgePin final : public CBasePin, public IKsPinMediums {
 public:
  CBridgePin(CBaseFilter* f, CCritSec* lock, const BridgePinInfo& info, const std::u16string& name, HRESULT* phr)
      : CBasePin("KS bridge pin", f, lock, phr, name.c_str(), info.output ? PINDIR_OUTPUT : PINDIR_INPUT),
        info_(info) {}
  // Both bases bring in the IUnknown methods, so these three overrides give the object one
  // identity and one reference count, whichever interface the caller holds.
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return CBasePin::QueryInterface(riid, ppv); }
  ULONG AddRef() override { return CBasePin::AddRef(); }
  ULONG Release() override { return CBasePin::Release(); }
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == iid_of<IKsPinMediums>) return CUnknown::GetInterface(static_cast<IKsPinMediums*>(this), ppv);
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT GetMediums(std::vector<KSPIN_MEDIUM>* m) override {
    *m = {info_.medium};
    return S_OK;
  }
  // Stays null even when connected, because no kernel pin is behind this one.
  HANDLE KsGetPinHandle() override { return nullptr; }

  // Only the major type counts. Subtype and format are ignored, since the wiring has no sample
  // layout to agree on.
  HRESULT CheckMediaType(const CMediaType* mt) override {
    return mt->majortype == info_.majorType ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  // Offers exactly one type, at index 0. The GUID_NULL subtype and format leave the details open.
  HRESULT GetMediaType(int i, CMediaType* mt) override {
    if (i < 0) return E_INVALIDARG;
    if (i > 0) return VFW_S_NO_MORE_ITEMS;
    *mt = CMediaType(&info_.majorType);
    mt->SetSubtype(&GUID_NULL);
    mt->SetFormatType(&GUID_NULL);
    return S_OK;
  }
  // Pins of a board's wiring join on equal mediums only.
  HRESULT CheckConnect(IPin* peer) override {
    // The base class's own checks come first, and their failure code is passed on. The medium is
    // compared only after they succeed.
    HRESULT hr = CBasePin::CheckConnect(peer);
    if (FAILED(hr)) return hr;
    ComPtr<IKsPinMediums> other;
    peer->QueryInterface(iid_of<IKsPinMediums>, other.put_void());
    // A peer without IKsPinMediums cannot name its medium, so it is accepted only if this pin's
    // medium is the standard one or unset. A pin with a board-specific medium refuses it, as the
    // wiring could not be verified.
    const bool standard = info_.medium.Set == KSMEDIUMSETID_Standard || info_.medium.Set == GUID_NULL;
    if (!other) return standard ? S_OK : dshow::VFW_E_NO_TRANSPORT;
    std::vector<KSPIN_MEDIUM> theirs;
    other->GetMediums(&theirs);
    // One match among the peer's mediums is enough. Set and Id must both be equal, and a peer that
    // does report mediums must match even when this pin's medium is the standard one.
    for (const auto& m : theirs)
      if (m.Set == info_.medium.Set && m.Id == info_.medium.Id) return S_OK;
    return dshow::VFW_E_NO_TRANSPORT;
  }
  // No samples are queued in this pin, so there is nothing to discard or restart on a flush.
  HRESULT BeginFlush() override { return S_OK; }
  HRESULT EndFlush() override { return S_OK; }

 private:
  BridgePinInfo info_;
};

}  // namespace

CBasePin* MakeBridgePin(CBaseFilter* f, CCritSec* lock, const BridgePinInfo& info, HRESULT* phr) {
  // Widens character by character, which is right for ASCII only. The names made by BridgePins()
  // are ASCII.
  const std::u16string name(info.name.begin(), info.name.end());
  return new CBridgePin(f, lock, info, name, phr);
}

// ---- IAMCrossbar ----

bool CCrossbarSide::Present(HANDLE filter) {
  // Support is probed by asking for the capabilities: a driver without the property set fails the
  // call, and so does a null handle.
  Record caps(PROPSETID_VIDCAP_CROSSBAR, 0, KSPROPERTY_TYPE_GET);
  return SUCCEEDED(call(filter, caps, 32));
}

HRESULT CCrossbarSide::Counts(LONG* outputs, LONG* inputs) {
  // The driver reports inputs at 24 and outputs at 28, the reverse of this method's parameter
  // order. Neither result is written on failure.
  Record caps(PROPSETID_VIDCAP_CROSSBAR, 0, KSPROPERTY_TYPE_GET);
  HRESULT hr = call(filter_, caps, 32);
  if (FAILED(hr)) return hr;
  *inputs = LONG(caps.get(24));
  *outputs = LONG(caps.get(28));
  return S_OK;
}

HRESULT CCrossbarSide::get_PinCounts(LONG* outputs, LONG* inputs) {
  if (!outputs || !inputs) return E_POINTER;
  return Counts(outputs, inputs);
}

// Indexes outside the crossbar's pins are refused here, before the driver sees them.
HRESULT CCrossbarSide::CanRoute(LONG output, LONG input) {
  LONG outs = 0, ins = 0;
  HRESULT hr = Counts(&outs, &ins);
  if (FAILED(hr)) return hr;
  // Input -1 is let through and reaches the driver as 0xFFFFFFFF; outputs have no such value. With
  // 3 inputs, -1 to 2 pass and 3 is refused.
  if (output < 0 || output >= outs || input < -1 || input >= ins) return E_INVALIDARG;
  Record r(PROPSETID_VIDCAP_CROSSBAR, 2, KSPROPERTY_TYPE_GET);
  r.put(24, ULONG(input));
  r.put(28, ULONG(output));
  hr = call(filter_, r, 40);
  if (FAILED(hr)) return hr;
  // S_FALSE is a success code that means the route is impossible. Callers must compare with S_OK,
  // as Route() does, not merely test SUCCEEDED.
  return r.get(32) ? S_OK : S_FALSE;
}

HRESULT CCrossbarSide::Route(LONG output, LONG input) {
  HRESULT hr = CanRoute(output, input);
  // S_FALSE from CanRoute() has to become a real failure here, or a caller testing SUCCEEDED would
  // believe the route was made.
  if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  Record r(PROPSETID_VIDCAP_CROSSBAR, 3, KSPROPERTY_TYPE_SET);
  r.put(24, ULONG(input));
  r.put(28, ULONG(output));
  return call(filter_, r, 40);
}

HRESULT CCrossbarSide::get_IsRoutedTo(LONG output, LONG* input) {
  if (!input) return E_POINTER;
  LONG outs = 0, ins = 0;
  HRESULT hr = Counts(&outs, &ins);
  if (FAILED(hr)) return hr;
  if (output < 0 || output >= outs) return E_INVALIDARG;
  Record r(PROPSETID_VIDCAP_CROSSBAR, 3, KSPROPERTY_TYPE_GET);
  // Only the output is named in the request. The driver fills in the input at 24, which was sent
  // as 0.
  r.put(28, ULONG(output));
  hr = call(filter_, r, 40);
  if (FAILED(hr)) return hr;
  *input = LONG(r.get(24));
  return S_OK;
}

HRESULT CCrossbarSide::get_CrossbarPinInfo(BOOL isInput, LONG index, LONG* related, LONG* physicalType) {
  if (!related || !physicalType) return E_POINTER;
  LONG outs = 0, ins = 0;
  HRESULT hr = Counts(&outs, &ins);
  if (FAILED(hr)) return hr;
  // The limit depends on the direction: with 5 inputs and 2 outputs, index 3 is valid for an input
  // and refused for an output.
  if (index < 0 || index >= (isInput ? ins : outs)) return E_INVALIDARG;
  Record r(PROPSETID_VIDCAP_CROSSBAR, 1, KSPROPERTY_TYPE_GET);
  r.put(24, isInput ? kDataflowIn : kDataflowOut);
  r.put(28, ULONG(index));
  hr = call(filter_, r, 64);
  if (FAILED(hr)) return hr;
  *physicalType = LONG(r.get(32));
  *related = LONG(r.get(36));
  return S_OK;
}

// ---- IAMTVAudio ----

bool CTvAudioSide::Present(HANDLE filter) {
  Record caps(PROPSETID_VIDCAP_TVAUDIO, 0, KSPROPERTY_TYPE_GET);
  return SUCCEEDED(call(filter, caps, 80));
}

// Works for all three items because each has its value at offset 24. Only the capabilities record
// (item 0) also holds the two mediums and needs 80 bytes; the others end at 28 and are padded to
// 32.
HRESULT CTvAudioSide::Item(ULONG id, LONG* value) {
  if (!value) return E_POINTER;
  Record r(PROPSETID_VIDCAP_TVAUDIO, id, KSPROPERTY_TYPE_GET);
  HRESULT hr = call(filter_, r, id == 0 ? 80 : 32);
  if (SUCCEEDED(hr)) *value = LONG(r.get(24));
  return hr;
}
HRESULT CTvAudioSide::GetHardwareSupportedTVAudioModes(LONG* modes) { return Item(0, modes); }
HRESULT CTvAudioSide::GetAvailableTVAudioModes(LONG* modes) { return Item(2, modes); }
HRESULT CTvAudioSide::get_TVAudioMode(LONG* mode) { return Item(1, mode); }
HRESULT CTvAudioSide::put_TVAudioMode(LONG mode) {
  Record r(PROPSETID_VIDCAP_TVAUDIO, 1, KSPROPERTY_TYPE_SET);
  r.put(24, ULONG(mode));
  return call(filter_, r, 32);
}

// ---- IAMAnalogVideoDecoder ----

bool CVideoDecoderSide::Present(HANDLE filter) {
  Record caps(PROPSETID_VIDCAP_VIDEODECODER, 0, KSPROPERTY_TYPE_GET);
  return SUCCEEDED(call(filter, caps, 40));
}

// `at` picks the field within the answer, because the status record (item 2) holds two: the line
// count at 24 and the lock state at 28. Item 0 is the longer capabilities record. The value is
// written only on success.
HRESULT CVideoDecoderSide::Get(ULONG id, ULONG at, LONG* value) {
  if (!value) return E_POINTER;
  Record r(PROPSETID_VIDCAP_VIDEODECODER, id, KSPROPERTY_TYPE_GET);
  HRESULT hr = call(filter_, r, id == 0 ? 40 : 32);
  if (SUCCEEDED(hr)) *value = LONG(r.get(at));
  return hr;
}
// Fits the items whose single setting is at 24: standard (1), output enable (3) and VCR locking
// (4).
HRESULT CVideoDecoderSide::Put(ULONG id, LONG value) {
  Record r(PROPSETID_VIDCAP_VIDEODECODER, id, KSPROPERTY_TYPE_SET);
  r.put(24, ULONG(value));
  return call(filter_, r, 32);
}
HRESULT CVideoDecoderSide::get_AvailableTVFormats(LONG* standards) { return Get(0, 24, standards); }
HRESULT CVideoDecoderSide::put_TVFormat(LONG standard) { return Put(1, standard); }
HRESULT CVideoDecoderSide::get_TVFormat(LONG* standard) { return Get(1, 24, standard); }
HRESULT CVideoDecoderSide::get_HorizontalLocked(LONG* locked) { return Get(2, 28, locked); }
HRESULT CVideoDecoderSide::put_VCRHorizontalLocking(LONG vcr) { return Put(4, vcr); }
HRESULT CVideoDecoderSide::get_VCRHorizontalLocking(LONG* vcr) { return Get(4, 24, vcr); }
HRESULT CVideoDecoderSide::get_NumberOfLines(LONG* lines) { return Get(2, 24, lines); }
HRESULT CVideoDecoderSide::put_OutputEnable(LONG enable) { return Put(3, enable); }
HRESULT CVideoDecoderSide::get_OutputEnable(LONG* enable) { return Get(3, 24, enable); }

// ---- IAMVideoProcAmp ----

bool CProcAmpSide::Present(HANDLE filter) {
  // Presence is judged by reading property 0 alone. The record has the value at 24, flags at 28
  // and capabilities at 32, padded from 36 to 40 bytes.
  Record r(PROPSETID_VIDCAP_VIDEOPROCAMP, 0, KSPROPERTY_TYPE_GET);
  return SUCCEEDED(call(filter, r, 40));
}

// The basic-support answer: description (40 bytes, its member-list count at 32), then lists
// of a 16-byte header (flags, size, count, flags) and their members: a stepped range
// (stepping, reserved, minimum, maximum) and a default value.
HRESULT CProcAmpSide::GetRange(LONG property, LONG* minimum, LONG* maximum, LONG* step, LONG* defaultValue,
                               LONG* capsFlags) {
  if (!minimum || !maximum || !step || !defaultValue || !capsFlags) return E_POINTER;
  if (property < 0) return E_INVALIDARG;
  // A basic-support request asks the driver to describe the property instead of returning its
  // value. The answer is longer than the request and goes to a buffer of its own.
  Record req(PROPSETID_VIDCAP_VIDEOPROCAMP, ULONG(property), KSPROPERTY_TYPE_BASICSUPPORT);
  alignas(8) uint8_t answer[256] = {};
  ULONG got = 0;
  HRESULT hr = KsCall(filter_, req.b, 40, answer, sizeof answer, &got);
  if (FAILED(hr)) return hr;
  if (got < 40) return E_PROP_ID_UNSUPPORTED;
  const ULONG lists = load<ULONG>(answer + 32);
  bool haveRange = false, haveDefault = false;
  size_t at = 40;
  // The list count comes from the driver, so the walk is capped at 8 lists as well as by the bytes
  // returned. For a first list with one stepped range, the header is at 40, the members at 56 and
  // the next header at 72.
  for (ULONG l = 0; l < lists && l < 8; ++l) {
    if (at + 16 > got) break;
    const ULONG flags = load<ULONG>(answer + at), size = load<ULONG>(answer + at + 4),
                count = load<ULONG>(answer + at + 8), memberFlags = load<ULONG>(answer + at + 12);
    at += 16;
    // The product is taken in 64 bits: a size and count of 65536 each would wrap to 0 in 32 bits
    // and pass. The header check above guarantees at <= got, so the subtraction cannot go below
    // zero.
    if (uint64_t(size) * count > got - at) break;
    if (flags == 2 && size >= 16 && count >= 1) {  // stepped range
      *step = LONG(load<ULONG>(answer + at));
      *minimum = load<LONG>(answer + at + 8);
      *maximum = load<LONG>(answer + at + 12);
      haveRange = true;
    } else if (flags == 1 && (memberFlags & 1) && size >= 4 && count >= 1) {  // default value
      *defaultValue = load<LONG>(answer + at);
      haveDefault = true;
    }
    at += size_t(size) * count;
  }
  // Without a stepped range there are no limits to report, so the property counts as unsupported
  // even though the driver answered.
  if (!haveRange) return E_PROP_ID_UNSUPPORTED;
  // A driver that reports no default still gives callers a value inside the range: its minimum.
  if (!haveDefault) *defaultValue = *minimum;
  *capsFlags = VideoProcAmp_Flags_Manual;
  return S_OK;
}

HRESULT CProcAmpSide::Set(LONG property, LONG value, LONG flags) {
  if (property < 0) return E_INVALIDARG;
  if (flags != VideoProcAmp_Flags_Manual) return E_INVALIDARG;  // the controls have no automatic mode
  Record r(PROPSETID_VIDCAP_VIDEOPROCAMP, ULONG(property), KSPROPERTY_TYPE_SET);
  r.put(24, ULONG(value));
  // The mode goes at 28 and the capabilities at 32. Both say manual, in line with the only mode
  // GetRange() reports.
  r.put(28, ULONG(flags));
  r.put(32, ULONG(VideoProcAmp_Flags_Manual));
  return call(filter_, r, 40);
}

HRESULT CProcAmpSide::Get(LONG property, LONG* value, LONG* flags) {
  if (!value || !flags) return E_POINTER;
  if (property < 0) return E_INVALIDARG;
  Record r(PROPSETID_VIDCAP_VIDEOPROCAMP, ULONG(property), KSPROPERTY_TYPE_GET);
  HRESULT hr = call(filter_, r, 40);
  if (FAILED(hr)) return hr;
  *value = LONG(r.get(24));
  *flags = LONG(r.get(28));
  return S_OK;
}

// ---- IAMDroppedFrames ----

HRESULT CDroppedFramesSide::Current(int64_t* pictures, int64_t* dropped, ULONG* average) {
  // The handle is asked for on every call, not stored. If it is null, KsCall() answers
  // VFW_E_NOT_CONNECTED.
  Record r(PROPSETID_VIDCAP_DROPPEDFRAMES, 0, KSPROPERTY_TYPE_GET);
  HRESULT hr = call(pin_(context_), r, 48);
  if (FAILED(hr)) return hr;
  *pictures = load<int64_t>(r.b + 24);
  *dropped = load<int64_t>(r.b + 32);
  *average = r.get(40);
  // The picture count includes the dropped ones, so a larger drop count would make the delivered
  // count in Count() negative. Such an answer is refused.
  if (*pictures < 0 || *dropped < 0 || *dropped > *pictures) return E_UNEXPECTED;
  return S_OK;
}

// One of the counts: 0 dropped, 1 delivered, 2 average frame size.
HRESULT CDroppedFramesSide::Count(int which, LONG* out) {
  if (!out) return E_POINTER;
  int64_t p, d;
  ULONG a;
  HRESULT hr = Current(&p, &d, &a);
  // The counts are 64-bit but the interface returns a LONG, so larger values stop at 2147483647
  // instead of wrapping negative. With 100 pictures and 3 dropped, the delivered count is 97.
  if (SUCCEEDED(hr)) *out = LONG(std::min<int64_t>(which == 0 ? d : which == 1 ? p - d : int64_t(a), INT32_MAX));
  return hr;
}
HRESULT CDroppedFramesSide::GetNumDropped(LONG* dropped) { return Count(0, dropped); }
HRESULT CDroppedFramesSide::GetNumNotDropped(LONG* delivered) { return Count(1, delivered); }
HRESULT CDroppedFramesSide::GetAverageFrameSize(LONG* bytes) { return Count(2, bytes); }
// The kernel keeps counts only, not the numbers of the frames it dropped.
HRESULT CDroppedFramesSide::GetDroppedInfo(LONG size, LONG* frames, LONG* copied) {
  if (!frames || !copied) return E_POINTER;
  if (size <= 0) return E_INVALIDARG;
  *copied = 0;
  return E_NOTIMPL;
}
// ---- formats ----

bool MediaTypeOfFormat(const uint8_t* format, size_t size, CMediaType* mt) {
  // Returns false, with *mt untouched, unless the buffer holds a whole 64-byte head and the
  // FormatSize in it fits the buffer. Bytes beyond FormatSize are ignored.
  if (!format || size < sizeof(KSDATAFORMAT)) return false;
  KSDATAFORMAT head;
  std::memcpy(&head, format, sizeof head);
  if (head.FormatSize < sizeof(KSDATAFORMAT) || head.FormatSize > size) return false;
  *mt = CMediaType(&head.MajorFormat);
  mt->SetSubtype(&head.SubFormat);
  mt->SetFormatType(&head.Specifier);
  // A sample size of 0 in a kernel format means that samples vary in size.
  if (head.SampleSize)
    mt->SetSampleSize(head.SampleSize);
  else
    mt->SetVariableSize();
  mt->SetTemporalCompression((head.Flags & 1) != 0);
  // Whatever follows the head is the format block: a FormatSize of 152 leaves 88 bytes. The check
  // above keeps this subtraction from wrapping.
  const ULONG block = head.FormatSize - ULONG(sizeof(KSDATAFORMAT));
  if (block) mt->SetFormat(format + sizeof(KSDATAFORMAT), block);
  return true;
}

// The reverse of MediaTypeOfFormat(): head first, then the format block, with FormatSize covering
// both. Samples of variable size are written as sample size 0.
std::vector<uint8_t> FormatOfMediaType(const AM_MEDIA_TYPE& mt) {
  // A null pointer makes the block empty whatever cbFormat says, so nothing is read through it.
  const ULONG block = mt.pbFormat ? mt.cbFormat : 0;
  std::vector<uint8_t> out(sizeof(KSDATAFORMAT) + block);
  const KSDATAFORMAT head{ULONG(out.size()), mt.bTemporalCompression ? 1u : 0u, mt.bFixedSizeSamples ? mt.lSampleSize : 0,
                          0, mt.majortype, mt.subtype, mt.formattype};
  std::memcpy(out.data(), &head, sizeof head);
  if (block) std::memcpy(out.data() + sizeof head, mt.pbFormat, block);
  return out;
}

// Asks the pin factory for one concrete format within the given range. Every failure gives an
// empty vector; otherwise the result is a complete KSDATAFORMAT with its block, fit for
// MediaTypeOfFormat().
std::vector<uint8_t> IntersectRange(HANDLE filter, ULONG pinId, const std::vector<uint8_t>& range) {
  if (range.size() < sizeof(KSDATARANGE) || range.size() > 4096) return {};
  // The request is the pin head (32 bytes), the list header (8) and the range padded to 8 bytes. A
  // 100-byte range takes 104, so 144 in all, while the list header gives the unpadded size, 108.
  std::vector<uint8_t> req(sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM) + ((range.size() + 7) & ~size_t(7)), 0);
  const KSP_PIN p{{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET}, pinId, 0};
  const KSMULTIPLE_ITEM items{ULONG(sizeof(KSMULTIPLE_ITEM) + range.size()), 1};
  std::memcpy(req.data(), &p, sizeof p);
  std::memcpy(req.data() + sizeof p, &items, sizeof items);
  std::memcpy(req.data() + sizeof p + sizeof items, range.data(), range.size());
  ULONG got = 0;
  DWORD err = 0;
  // The size first, then the format.
  ks::user::DeviceIoControl(filter, IOCTL_KS_PROPERTY, req.data(), ULONG(req.size()), nullptr, 0, &got, &err);
  // With no output buffer, ERROR_MORE_DATA is the expected answer and `got` is the size needed.
  // The bounds keep a bad size from reaching the allocation below.
  if ((err != ERROR_MORE_DATA && err != ERROR_SUCCESS) || got < sizeof(KSDATAFORMAT) || got > 65536) return {};
  std::vector<uint8_t> out(got);
  if (!ks::user::DeviceIoControl(filter, IOCTL_KS_PROPERTY, req.data(), ULONG(req.size()), out.data(), got, &got, &err))
    return {};
  if (got < sizeof(KSDATAFORMAT)) return {};
  // The second call may return fewer bytes than the first announced, so the vector is cut to what
  // was really written.
  out.resize(got);
  KSDATAFORMAT head;
  std::memcpy(&head, out.data(), sizeof head);
  // The format's own size must match the bytes returned exactly, so callers can rely on either
  // one.
  if (head.FormatSize != got) return {};
  return out;
}

}  // namespace ks::proxy

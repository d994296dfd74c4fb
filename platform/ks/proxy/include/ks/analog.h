// The analog sides of the KS proxy: the interfaces a capture graph drives an analog board
// through, each over a kernel property set on the filter's (or a pin's) handle: IAMCrossbar
// (crossbar set), IAMTVAudio (TV audio set), IAMAnalogVideoDecoder (video decoder set),
// IAMVideoProcAmp (proc-amp set with its basic-support ranges), IAMDroppedFrames (a capture
// pin's dropped-frames set); and the pins of filters that have no kernel pins (TV tuner,
// crossbar, TV audio), made from the mediums and connector types their property sets report.
// Such pins carry no data: they join by medium so that the graph shows the board's wiring.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "dshow/controls.h"
#include "dshow/filter.h"
#include "ks/avstream.h"

namespace ks::proxy {

inline constexpr GUID PROPSETID_VIDCAP_CROSSBAR = guid("6A2E0640-28E4-11D0-A18C-00A0C9118956");
inline constexpr GUID PROPSETID_VIDCAP_TVAUDIO = guid("6A2E0650-28E4-11D0-A18C-00A0C9118956");
inline constexpr GUID PROPSETID_VIDCAP_VIDEODECODER = guid("C6E13350-30AC-11D0-A18C-00A0C9118956");
inline constexpr GUID PROPSETID_VIDCAP_VIDEOPROCAMP = guid("C6E13360-30AC-11D0-A18C-00A0C9118956");
inline constexpr GUID PROPSETID_VIDCAP_DROPPEDFRAMES = guid("C6E13344-30AC-11D0-A18C-00A0C9118956");
inline constexpr GUID MEDIATYPE_AnalogVideo = guid("0482DDE1-7817-11CF-8A03-00AA006ECB65");
inline constexpr GUID MEDIATYPE_AnalogAudio = guid("0482DEE1-7817-11CF-8A03-00AA006ECB65");

// Crossbar pins' connector types (physical types).
enum : LONG {
  PhysConn_Video_Tuner = 1, PhysConn_Video_Composite = 2, PhysConn_Video_SVideo = 3, PhysConn_Video_RGB = 4,
  PhysConn_Video_YRYBY = 5, PhysConn_Video_SerialDigital = 6, PhysConn_Video_ParallelDigital = 7,
  PhysConn_Video_SCSI = 8, PhysConn_Video_AUX = 9, PhysConn_Video_1394 = 10, PhysConn_Video_USB = 11,
  PhysConn_Video_VideoDecoder = 12, PhysConn_Video_VideoEncoder = 13, PhysConn_Video_SCART = 14,
  PhysConn_Audio_Tuner = 0x1000, PhysConn_Audio_Line = 0x1001, PhysConn_Audio_Mic = 0x1002,
  PhysConn_Audio_AESDigital = 0x1003, PhysConn_Audio_SPDIFDigital = 0x1004, PhysConn_Audio_SCSI = 0x1005,
  PhysConn_Audio_AUX = 0x1006, PhysConn_Audio_1394 = 0x1007, PhysConn_Audio_USB = 0x1008,
  PhysConn_Audio_AudioDecoder = 0x1009,
};
// The text a connector type is shown by ("Video Tuner", "Audio Line"...); "Unknown" else.
const char* PhysicalTypeName(LONG type);

// A pin of a filter without kernel pins: direction, medium, what it carries, its name.
struct BridgePinInfo {
  bool output = false;
  KSPIN_MEDIUM medium{};
  GUID majorType = MEDIATYPE_AnalogVideo;
  std::string name;
};
// The pins a filter without kernel pins shows, from the first of its sets that answers:
// crossbar (inputs "<n>: Video Tuner In"..., then "<n>: Video Decoder Out", "<n>: Audio
// Decoder Out"), TV tuner ("Analog Video", "Analog Audio"), TV audio ("TVAudio In",
// "TVAudio Out"). Empty when none answers. At most 1024 crossbar pins.
std::vector<BridgePinInfo> BridgePins(HANDLE filter);
// A pin of such a filter on `f`: no kernel pin, no data; it connects to a pin whose medium is
// the same (or to a pin of another kind when its medium is the standard one).
CBasePin* MakeBridgePin(CBaseFilter* f, CCritSec* lock, const BridgePinInfo& info, HRESULT* phr);

// A property call on `h`: the request `head` (its set, id and flags already in place) of
// `size` bytes, the answer into `data`; *returned the bytes answered.
HRESULT KsCall(HANDLE h, void* head, ULONG size, void* data, ULONG dataSize, ULONG* returned = nullptr);

// The sides over a filter handle; reference counts go to `owner` (the proxy).
class CAnalogSide {
 public:
  CAnalogSide(IUnknown* owner, HANDLE filter) : owner_(owner), filter_(filter) {}

 protected:
  IUnknown* owner_;
  HANDLE filter_;
};

#define VANTRA_ANALOG_SIDE_UNKNOWN                                                                       \
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return owner_->QueryInterface(riid, ppv); } \
  ULONG AddRef() override { return owner_->AddRef(); }                                                   \
  ULONG Release() override { return owner_->Release(); }

class CCrossbarSide final : public IAMCrossbar, CAnalogSide {
 public:
  using CAnalogSide::CAnalogSide;
  VANTRA_ANALOG_SIDE_UNKNOWN
  HRESULT get_PinCounts(LONG* outputs, LONG* inputs) override;
  HRESULT CanRoute(LONG output, LONG input) override;
  HRESULT Route(LONG output, LONG input) override;
  HRESULT get_IsRoutedTo(LONG output, LONG* input) override;
  HRESULT get_CrossbarPinInfo(BOOL isInput, LONG index, LONG* related, LONG* physicalType) override;
  // Whether the filter answers the crossbar set.
  static bool Present(HANDLE filter);

 private:
  HRESULT Counts(LONG* outputs, LONG* inputs);
};

class CTvAudioSide final : public IAMTVAudio, CAnalogSide {
 public:
  using CAnalogSide::CAnalogSide;
  VANTRA_ANALOG_SIDE_UNKNOWN
  HRESULT GetHardwareSupportedTVAudioModes(LONG* modes) override;
  HRESULT GetAvailableTVAudioModes(LONG* modes) override;
  HRESULT get_TVAudioMode(LONG* mode) override;
  HRESULT put_TVAudioMode(LONG mode) override;
  HRESULT RegisterNotificationCallBack(IUnknown*, LONG) override { return E_NOTIMPL; }
  HRESULT UnRegisterNotificationCallBack(IUnknown*) override { return E_NOTIMPL; }
  static bool Present(HANDLE filter);

 private:
  HRESULT Item(ULONG id, LONG* value);
};

class CVideoDecoderSide final : public IAMAnalogVideoDecoder, CAnalogSide {
 public:
  using CAnalogSide::CAnalogSide;
  VANTRA_ANALOG_SIDE_UNKNOWN
  HRESULT get_AvailableTVFormats(LONG* standards) override;
  HRESULT put_TVFormat(LONG standard) override;
  HRESULT get_TVFormat(LONG* standard) override;
  HRESULT get_HorizontalLocked(LONG* locked) override;
  HRESULT put_VCRHorizontalLocking(LONG vcr) override;
  HRESULT get_VCRHorizontalLocking(LONG* vcr) override;
  HRESULT get_NumberOfLines(LONG* lines) override;
  HRESULT put_OutputEnable(LONG enable) override;
  HRESULT get_OutputEnable(LONG* enable) override;
  static bool Present(HANDLE filter);

 private:
  HRESULT Get(ULONG id, ULONG at, LONG* value);
  HRESULT Put(ULONG id, LONG value);
};

class CProcAmpSide final : public IAMVideoProcAmp, CAnalogSide {
 public:
  using CAnalogSide::CAnalogSide;
  VANTRA_ANALOG_SIDE_UNKNOWN
  HRESULT GetRange(LONG property, LONG* minimum, LONG* maximum, LONG* step, LONG* defaultValue,
                   LONG* capsFlags) override;
  HRESULT Set(LONG property, LONG value, LONG flags) override;
  HRESULT Get(LONG property, LONG* value, LONG* flags) override;
  static bool Present(HANDLE filter);
};

// IAMDroppedFrames over a capture pin; `pin` gives the kernel pin's handle (null before the
// pin connects: the calls then fail with VFW_E_NOT_CONNECTED).
class CDroppedFramesSide final : public IAMDroppedFrames {
 public:
  using PinHandle = HANDLE (*)(void* context);
  CDroppedFramesSide(IUnknown* owner, PinHandle pin, void* context) : owner_(owner), pin_(pin), context_(context) {}
  VANTRA_ANALOG_SIDE_UNKNOWN
  HRESULT GetNumDropped(LONG* dropped) override;
  HRESULT GetNumNotDropped(LONG* delivered) override;
  HRESULT GetDroppedInfo(LONG size, LONG* frames, LONG* copied) override;
  HRESULT GetAverageFrameSize(LONG* bytes) override;

 private:
  HRESULT Current(int64_t* pictures, int64_t* dropped, ULONG* average);
  HRESULT Count(int which, LONG* out);
  IUnknown* owner_;
  PinHandle pin_;
  void* context_;
};

#undef VANTRA_ANALOG_SIDE_UNKNOWN

// Media types from kernel formats and back: a KS data format (head and format block) as a
// media type, and a media type as the bytes a kernel pin is created with.
bool MediaTypeOfFormat(const uint8_t* format, size_t size, CMediaType* mt);
std::vector<uint8_t> FormatOfMediaType(const AM_MEDIA_TYPE& mt);
// The format the kernel makes of one of a pin's ranges (data intersection); empty when none.
std::vector<uint8_t> IntersectRange(HANDLE filter, ULONG pinId, const std::vector<uint8_t>& range);

}  // namespace ks::proxy

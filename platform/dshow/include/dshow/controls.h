// Control interfaces of capture devices, tuners, mixers and renderers that filters and the
// graph utilities talk to: kernel-streaming property sets, TV audio, stream formats, and the
// renderers' aspect-ratio controls.
#pragma once

#include "dshow/interfaces.h"

// Bits of the mask that QuerySupported fills in. A property that can be read and written reports 1
// | 2 = 3, so test with & and not with ==.
constexpr DWORD KSPROPERTY_SUPPORT_GET = 1;
constexpr DWORD KSPROPERTY_SUPPORT_SET = 2;

// A property is named by its set GUID and an id within that set. Data and instance are untyped, so
// caller and device must agree on their layout and size for each property.
struct IKsPropertySet : IUnknown {
  virtual HRESULT Set(REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize, LPVOID data, DWORD dataSize) = 0;
  // dataSize is the room in data, while returned receives the number of bytes the property filled.
  virtual HRESULT Get(REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize, LPVOID data, DWORD dataSize,
                      DWORD* returned) = 0;
  virtual HRESULT QuerySupported(REFGUID set, DWORD id, DWORD* support) = 0;
};
VANTRA_DEFINE_IID(IKsPropertySet, "31EFAC30-515C-11D0-A9AA-00AA0061BE93");

// A pin's latency and its push-source capabilities.
struct IAMLatency : IUnknown {
  // In 100-ns units, so 40 ms is 400000.
  virtual HRESULT GetLatency(REFERENCE_TIME* latency) = 0;
};
VANTRA_DEFINE_IID(IAMLatency, "62EA93BA-EC62-11D2-B770-00C04FB6BD3D");

// Independent bits that may be combined, for example 0x1 | 0x4 = 0x5. NOT_LIVE is a negative: a
// source that leaves it clear counts as live.
constexpr ULONG AM_PUSHSOURCECAPS_INTERNAL_RM = 0x1, AM_PUSHSOURCECAPS_NOT_LIVE = 0x2,
                AM_PUSHSOURCECAPS_PRIVATE_CLOCK = 0x4;
// Extends IAMLatency, so GetLatency takes the slot ahead of these methods and a change to the base
// shifts them all. The two IDs differ, so an object has to answer QueryInterface for both.
struct IAMPushSource : IAMLatency {
  virtual HRESULT GetPushSourceFlags(ULONG* flags) = 0;
  virtual HRESULT SetPushSourceFlags(ULONG flags) = 0;
  virtual HRESULT SetStreamOffset(REFERENCE_TIME offset) = 0;
  virtual HRESULT GetStreamOffset(REFERENCE_TIME* offset) = 0;
  virtual HRESULT GetMaxStreamOffset(REFERENCE_TIME* offset) = 0;
  virtual HRESULT SetMaxStreamOffset(REFERENCE_TIME offset) = 0;
};
VANTRA_DEFINE_IID(IAMPushSource, "F185FE76-E64E-11D2-B76E-00C04FB6BD3D");

struct IAMTVAudio : IUnknown {
  // Both mode queries return a mask of mode bits, whereas put_TVAudioMode selects from them.
  virtual HRESULT GetHardwareSupportedTVAudioModes(LONG* plModes) = 0;
  virtual HRESULT GetAvailableTVAudioModes(LONG* plModes) = 0;
  virtual HRESULT get_TVAudioMode(LONG* plMode) = 0;
  virtual HRESULT put_TVAudioMode(LONG lMode) = 0;
  // lEvents is a mask of the events wanted. Unregister with the same pNotify pointer.
  virtual HRESULT RegisterNotificationCallBack(IUnknown* pNotify, LONG lEvents) = 0;
  virtual HRESULT UnRegisterNotificationCallBack(IUnknown* pNotify) = 0;
};
VANTRA_DEFINE_IID(IAMTVAudio, "83EC1C30-23D1-11D1-99E6-00A0C9560266");

struct IAMStreamConfig : IUnknown {
  virtual HRESULT SetFormat(AM_MEDIA_TYPE* pmt) = 0;
  // The callee allocates the media type, and the caller must free it along with its format block.
  virtual HRESULT GetFormat(AM_MEDIA_TYPE** ppmt) = 0;
  virtual HRESULT GetNumberOfCapabilities(int* piCount, int* piSize) = 0;
  // iIndex runs from 0 to piCount - 1. pSCC must have room for the piSize bytes that
  // GetNumberOfCapabilities reports, so call that first.
  virtual HRESULT GetStreamCaps(int iIndex, AM_MEDIA_TYPE** ppmt, BYTE* pSCC) = 0;
};
VANTRA_DEFINE_IID(IAMStreamConfig, "C6E13340-30AC-11D0-A18C-00A0C9118956");

// An analog capture device's crossbar: which physical input reaches each decoder output.
struct IAMCrossbar : IUnknown {
  virtual HRESULT get_PinCounts(LONG* outputs, LONG* inputs) = 0;
  // A refusal comes back as S_FALSE, which SUCCEEDED accepts, so compare with S_OK. The output
  // index precedes the input index here and in Route.
  virtual HRESULT CanRoute(LONG output, LONG input) = 0;
  virtual HRESULT Route(LONG output, LONG input) = 0;
  virtual HRESULT get_IsRoutedTo(LONG output, LONG* input) = 0;
  // Inputs and outputs are numbered separately from 0, so isInput decides which pin an index
  // means. related is a pin on the same side, such as the audio input that goes with a video
  // input.
  virtual HRESULT get_CrossbarPinInfo(BOOL isInput, LONG index, LONG* related, LONG* physicalType) = 0;
};
VANTRA_DEFINE_IID(IAMCrossbar, "C6E13380-30AC-11D0-A18C-00A0C9118956");

// The analog video decoder: line standard, horizontal lock, lines, output enable.
struct IAMAnalogVideoDecoder : IUnknown {
  // Returns a mask of line standards, while put_TVFormat takes one of its bits.
  virtual HRESULT get_AvailableTVFormats(LONG* standards) = 0;
  virtual HRESULT put_TVFormat(LONG standard) = 0;
  virtual HRESULT get_TVFormat(LONG* standard) = 0;
  // Reports whether the decoder is locked to a signal now. The VCR pair below is a setting for
  // unstable tape timing, not a status.
  virtual HRESULT get_HorizontalLocked(LONG* locked) = 0;
  virtual HRESULT put_VCRHorizontalLocking(LONG vcr) = 0;
  virtual HRESULT get_VCRHorizontalLocking(LONG* vcr) = 0;
  virtual HRESULT get_NumberOfLines(LONG* lines) = 0;
  virtual HRESULT put_OutputEnable(LONG enable) = 0;
  virtual HRESULT get_OutputEnable(LONG* enable) = 0;
};
VANTRA_DEFINE_IID(IAMAnalogVideoDecoder, "C6E13350-30AC-11D0-A18C-00A0C9118956");

// Picture controls by property: 0 brightness, 1 contrast, 2 hue, 3 saturation, 4 sharpness,
// 5 gamma, 6 colour enable, 7 white balance, 8 backlight compensation, 9 gain.
enum : LONG { VideoProcAmp_Flags_Auto = 1, VideoProcAmp_Flags_Manual = 2 };
struct IAMVideoProcAmp : IUnknown {
  // Usable values are minimum plus whole steps: with 0, 100 and 10, 50 fits and 55 doesn't.
  // capsFlags combines the Auto and Manual bits, so 3 means both are offered.
  virtual HRESULT GetRange(LONG property, LONG* minimum, LONG* maximum, LONG* step, LONG* defaultValue,
                           LONG* capsFlags) = 0;
  virtual HRESULT Set(LONG property, LONG value, LONG flags) = 0;
  virtual HRESULT Get(LONG property, LONG* value, LONG* flags) = 0;
};
VANTRA_DEFINE_IID(IAMVideoProcAmp, "C6E13360-30AC-11D0-A18C-00A0C9118956");

// A capture pin's frame counts: dropped, delivered, the numbers of the last dropped frames.
struct IAMDroppedFrames : IUnknown {
  virtual HRESULT GetNumDropped(LONG* dropped) = 0;
  virtual HRESULT GetNumNotDropped(LONG* delivered) = 0;
  // size is the room in frames, counted in entries, and copied tells how many were filled.
  virtual HRESULT GetDroppedInfo(LONG size, LONG* frames, LONG* copied) = 0;
  virtual HRESULT GetAverageFrameSize(LONG* bytes) = 0;
};
VANTRA_DEFINE_IID(IAMDroppedFrames, "C6E13344-30AC-11D0-A18C-00A0C9118956");

// Aspect-ratio control of the overlay mixer's input pins (only the slots used are relied on).
struct IMixerPinConfig : IUnknown {
  virtual HRESULT SetRelativePosition(DWORD l, DWORD t, DWORD r, DWORD b) = 0;
  virtual HRESULT GetRelativePosition(DWORD* l, DWORD* t, DWORD* r, DWORD* b) = 0;
  virtual HRESULT SetZOrder(DWORD z) = 0;
  virtual HRESULT GetZOrder(DWORD* z) = 0;
  virtual HRESULT SetColorKey(void* key) = 0;
  virtual HRESULT GetColorKey(void* key, DWORD* color) = 0;
  virtual HRESULT SetBlendingParameter(DWORD p) = 0;
  virtual HRESULT GetBlendingParameter(DWORD* p) = 0;
  // Modes 0 (stretch) and 1 (letterbox) have the same meaning in IVMRAspectRatioControl, but the
  // further modes of this interface have no counterpart there.
  virtual HRESULT SetAspectRatioMode(LONG mode) = 0;
  virtual HRESULT GetAspectRatioMode(LONG* mode) = 0;
  virtual HRESULT SetStreamTransparent(BOOL t) = 0;
  virtual HRESULT GetStreamTransparent(BOOL* t) = 0;
};
VANTRA_DEFINE_IID(IMixerPinConfig, "593CDDE1-0759-11D1-9E69-00C04FD7C15B");

// Declares the getter before the setter, the reverse of IMixerPinConfig, and passes the mode as
// DWORD instead of LONG.
struct IVMRAspectRatioControl : IUnknown {
  virtual HRESULT GetAspectRatioMode(DWORD* mode) = 0;
  virtual HRESULT SetAspectRatioMode(DWORD mode) = 0;
};
VANTRA_DEFINE_IID(IVMRAspectRatioControl, "EDE80B5C-BAD6-4623-B537-65586C9F8DFD");

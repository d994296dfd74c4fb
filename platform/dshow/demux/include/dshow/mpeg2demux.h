// The MPEG-2 demultiplexer system filter: a transport stream in on "MPEG-2 Stream", output
// pins made and deleted by name, each with a PID map that says which PIDs it carries and as
// what (whole packets, PES payload or sections). Players create it by class identifier and
// find its pins by name or major type. Section and packet samples carry their PID as media
// time (start = stop = PID), since one pin may carry several PIDs.
//
// In a digital TV graph, where a network provider sits upstream of its input, the filter
// offers three pins of its own as soon as a caller looks at its pins: "Sections"
// (MPEG-2 sections), "Video" (MPEG-2 video) and "Audio" (AC-3), listed after the pins callers
// made and carrying nothing until PIDs are mapped on them.
#pragma once

#include "dshow/interfaces.h"

inline constexpr CLSID CLSID_MPEG2Demultiplexer = guid("AFB6C280-2C41-11D3-8A60-0000F81E0E4A");

enum MEDIA_SAMPLE_CONTENT {
  MEDIA_TRANSPORT_PACKET = 0,
  MEDIA_ELEMENTARY_STREAM = 1,
  MEDIA_MPEG2_PSI = 2,
  MEDIA_TRANSPORT_PAYLOAD = 3,
};

// What marks a network provider upstream: the filter answers its tuning control. The
// providers' source checks that the two identifiers agree, so this library need not depend on
// the providers' one.
inline constexpr IID kNetworkProviderMarkerIid = guid("28C52640-018A-11D3-9D8E-00C04F72D980");

// The names of the pins offered behind a network provider.
inline constexpr char16_t kOfferedSectionsPin[] = u"Sections";
inline constexpr char16_t kOfferedVideoPin[] = u"Video";
inline constexpr char16_t kOfferedAudioPin[] = u"Audio";

struct PID_MAP {
  ULONG ulPID;
  MEDIA_SAMPLE_CONTENT MediaSampleContent;
};

struct IMpeg2Demultiplexer : IUnknown {
  // A new output pin offering exactly *pMediaType; names are unique (E_INVALIDARG otherwise).
  virtual HRESULT CreateOutputPin(AM_MEDIA_TYPE* pMediaType, LPWSTR pszPinName, IPin** ppIPin) = 0;
  // Changes the type a pin offers; a connected pin keeps its connection until reconnected.
  virtual HRESULT SetOutputPinMediaType(LPWSTR pszPinName, AM_MEDIA_TYPE* pMediaType) = 0;
  virtual HRESULT DeleteOutputPin(LPWSTR pszPinName) = 0;
};
VANTRA_DEFINE_IID(IMpeg2Demultiplexer, "436EEE9C-264F-4242-90E1-4E330C107512");

// A snapshot of a pin's map, taken when the enumerator is made.
struct IEnumPIDMap : IUnknown {
  virtual HRESULT Next(ULONG cRequest, PID_MAP* pPIDMap, ULONG* pcReceived) = 0;
  virtual HRESULT Skip(ULONG cRecords) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumPIDMap** ppIEnumPIDMap) = 0;
};
VANTRA_DEFINE_IID(IEnumPIDMap, "AFB6C2A2-2C41-11D3-8A60-0000F81E0E4A");

// On each transport output pin. Changes while running apply from the next packet; mapping a
// PID again with another content replaces its content on this pin.
struct IMPEG2PIDMap : IUnknown {
  virtual HRESULT MapPID(ULONG culPID, ULONG* pulPID, MEDIA_SAMPLE_CONTENT MediaSampleContent) = 0;
  virtual HRESULT UnmapPID(ULONG culPID, ULONG* pulPID) = 0;
  virtual HRESULT EnumPIDMap(IEnumPIDMap** pIEnumPIDMap) = 0;
};
VANTRA_DEFINE_IID(IMPEG2PIDMap, "AFB6C2A1-2C41-11D3-8A60-0000F81E0E4A");

namespace dshow {

HRESULT CreateMpeg2Demultiplexer(IUnknown* outer, REFIID riid, void** ppv);

// Registers the demultiplexer for CoCreateInstance in this process (done at start-up by
// every program that links it; safe to call again).
void RegisterMpeg2Demultiplexer();

}  // namespace dshow

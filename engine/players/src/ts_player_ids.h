// Class identifiers and control interfaces of the filters the transport-stream player builds
// its graph from (created by class identifier; nothing of them is linked here).
#pragma once

#include "dshow/filters.h"
#include "dshow/guids.h"
#include "dshow/mpeg2demux.h"
#include "dshow/ivideodec.h"  // the DTV decoders' settings
#include "mpeg2dec/mpeg2dec.h"

namespace players {

inline constexpr CLSID kClsidPsDump = guid("F9E8EBE5-0223-48E7-AD4B-1D0654CC4866");
inline constexpr CLSID kClsidTs2Ps = guid("C9CE14AB-9396-464E-BE1C-DAF696C5EC31");
inline constexpr CLSID kClsidDescrambler = guid("8BFBFFE9-F5C6-4746-8228-333AD74494CF");
inline constexpr CLSID kClsidTimeShift = guid("359C6354-E030-41FC-9450-F47D93ED8019");
inline constexpr CLSID kClsidTeletext = guid("97B86203-A4A1-47EB-9991-8FF9C2E304BC");
inline constexpr CLSID kClsidSubtitle = guid("93BAA857-22A4-4F08-A12F-BA13AF08379C");
// The property set of simple rate changes on a decoder's input pin.
inline constexpr GUID kTsRateChangeSet = guid("A503C5C0-1D1D-11D1-AD80-444553540000");
inline constexpr CLSID kClsidFastModeDecoder = guid("22DBCBB7-3306-40DF-B407-718D845E7318");
inline constexpr CLSID kClsidAudioDecoder = guid("FA245396-72FC-43F9-BB91-BB3544490C2D");
inline constexpr CLSID kClsidTarn264 = guid("E558FB1D-E66C-4E71-A386-1B129F36EBA2");
inline constexpr CLSID kClsidH264Dxva1 = guid("7A759482-18F2-49FB-80D8-4CBA3EB90D50");
inline constexpr CLSID kClsidDsoundRender = guid("79376820-07D0-11CF-A24D-0020AFD79767");
inline constexpr CLSID kClsidAudioRender = guid("E30629D1-27E5-11CE-875D-00608CB78066");
inline constexpr CLSID kClsidOverlayMixer2 = guid("A0025E90-E45B-11D1-ABE9-00A0C905F375");
inline constexpr CLSID kClsidOldRenderer = guid("70E102B0-5556-11CE-97C0-00AA0055595A");
inline constexpr CLSID kClsidVmr7 = guid("B87BEB7B-8D29-423F-AE4D-6582C10175AC");
inline constexpr CLSID kClsidEvr = guid("FA10746C-9B63-4B6C-BC49-FC300EA5F256");
inline constexpr GUID kSubtypeH264Demux = guid("8D2D71CB-243F-45E3-B2D8-5FD7967EC09B");
// The descrambler's control: set codes 0 programme, 1 PMT PID, 2 video PID, 3 audio PID.
inline constexpr GUID kIidDescrambleControl = guid("9C51EDE6-C7BD-44C9-B5E5-7B23B40B3681");

}  // namespace players

// The video decoders' settings interfaces, in the shape the player calls them.
// The DXVA decoder's, in its slot order: the deinterlace switch (0 bob, 1 weave) is its
// progressive forcing; options 1 (sequence-change event), 4 and 5 (I-picture stepping), 9 (speed
// word), 11 and 12 (taken, nothing to change); information 0 is a text naming the picture format.
struct IDxvaVideoDecoder : IUnknown {
  virtual HRESULT GetProgressive(int32_t* out) = 0;
  virtual HRESULT SetDeinterlace(int32_t value) = 0;
  virtual HRESULT Reserved1(int32_t a, int32_t b) = 0;
  virtual HRESULT Reserved2(int32_t a, int32_t b) = 0;
  virtual HRESULT SetOption(int32_t code, void* value) = 0;
  virtual HRESULT GetInformation(int32_t code, void* value) = 0;
  virtual HRESULT SetStepping(int32_t mode, int32_t interval, int32_t enable) = 0;
};
// The HD-MPEG2 decoder's: code 3 quality; information 0 is the picture height and a
// progressive flag.
struct HdMpeg2DecoderInfo {
  int32_t height;
  int32_t progressive;
};
struct IHdMpeg2Decoder : IUnknown {
  virtual HRESULT SetOption(int32_t code, void* value) = 0;
  virtual HRESULT GetInformation(int32_t code, void* value) = 0;
};

VANTRA_DEFINE_IID(IDxvaVideoDecoder, "3881364A-D6E8-4E5A-A7C5-B1349D907D91");
VANTRA_DEFINE_IID(IHdMpeg2Decoder, "86B13AF5-B72F-4F27-98E8-DC9661D9895D");

// Class identifiers and control interfaces of the filters the transport-stream player builds
// its graph from (created by class identifier; nothing of them is linked here).
#pragma once

#include "dshow/filters.h"
#include "dshow/guids.h"
#include "dshow/mpeg2demux.h"

namespace players {

inline constexpr CLSID kClsidPsDump = guid("F9E8EBE5-0223-48E7-AD4B-1D0654CC4866");
inline constexpr CLSID kClsidTs2Ps = guid("C9CE14AB-9396-464E-BE1C-DAF696C5EC31");
inline constexpr CLSID kClsidDescrambler = guid("8BFBFFE9-F5C6-4746-8228-333AD74494CF");
inline constexpr CLSID kClsidTimeShift = guid("359C6354-E030-41FC-9450-F47D93ED8019");
inline constexpr CLSID kClsidTeletext = guid("97B86203-A4A1-47EB-9991-8FF9C2E304BC");
inline constexpr CLSID kClsidSubtitle = guid("93BAA857-22A4-4F08-A12F-BA13AF08379C");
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

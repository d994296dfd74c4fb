// The MP2 encoder re-encodes use when the programme's audio must become MPEG audio (AAC, or
// AC-3 with MPEG audio chosen): "D&M MP2 Encoder(48KHz)", an outside component, here a
// stand-in on libtwolame. 16-bit PCM (one or two channels, 48, 44.1 or 32 kHz) on "Wave In",
// MPEG-1 layer II frames on "MP2 Out"; the bit rate comes from HKCU "D&M MPEG Encoder"
// "mp2 bit rate code" (0..4: 128, 160, 192, 224, 256 kbit/s; anything else 192) and the mode
// from "mp2 mode" (0 stereo, 1 joint stereo, 2 dual channel; mono input is always mono).
#pragma once

#include "com/com.h"

inline constexpr CLSID CLSID_DmMp2Encoder = guid("4D6FE3E0-8603-11D5-840F-00C0CA306EAA");

namespace mp2enc {
inline constexpr const char* kSettingsKey = "D&M MPEG Encoder";
int BitRateOfCode(int code);
}  // namespace mp2enc

class CUnknown;
CUnknown* CreateDmMp2Encoder(IUnknown* outer, HRESULT* phr);

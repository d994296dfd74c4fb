// PellwickProp: the property page of the USB stick's audio capture pin, which picks the
// capture sampling rate (48, 44.1 or 32 kHz) and applies it to the pin's audio format
// through IAMStreamConfig. The device's setup names the page by its class identifier.
#pragma once

#include "com/com.h"

// "Audio Sampling Rate".
inline constexpr CLSID CLSID_AudioSamplingRatePage = guid("05EA6F6B-3B1E-4958-A68D-A37F0B6A2995");

namespace pellwick {

// Control identifiers of the page's form.
inline constexpr int kIdRateCombo = 1000;

// The entry of the rate list that shows `samplesPerSec` (0 "48 kHz", 1 "44.1 kHz", 2 "32 kHz";
// any other rate shows as 48 kHz), and the rate an entry applies.
int EntryOfRate(unsigned long samplesPerSec);
unsigned long RateOfEntry(int entry);

}  // namespace pellwick

class CUnknown;
CUnknown* CreateAudioSamplingRatePage(IUnknown* outer, HRESULT* phr);

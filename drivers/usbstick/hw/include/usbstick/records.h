// The records the stick's chip objects share: the board configuration (read from the device
// key at start), the video state of the analog side and the digital request of the
// transport-stream side.
#pragma once

#include <atomic>

#include "ks/kernel.h"

namespace usbstick {

struct CBoardConfig {
  ULONG tunerType = 1;
  ULONG isAutoMode = 0;
  ULONG hasDemod = 1;  // set by DemoType: the demodulator and its remote receiver are there
  ULONG isSupportFM = 0, isSupportAnlg = 1, isSupportQAM = 1;
  ULONG isNeedI2C2 = 0;
  ULONG isNeedLEDCtrl = 0;
  ULONG useClockSpeed = 2;
  ULONG vsbFallback = 0;
  ULONG reg101 = 0;
  // How the EEPROM is reached ("EepromMode", 8-bit): 2 the 16-bit indexed part at 0xA0, 1 an
  // 8-bit indexed one there, 0 the serial EEPROM on the GPIO lines.
  ULONG eepromMode = 0;
};

struct CVideoState {
  ULONG tvStandard = 0;   // 0 M/N, 1 B/G, 2 D/K, 3 I
  ULONG radio = 0;        // 1: FM radio
  ULONG countryCode = 1;  // telephone code
  ULONG input = 0;        // 0 tuner, 1 composite, 2 S-video
  ULONG audioMode = 0;
  ULONG paused = 0;
};

// Modulations of the digital request (the demodulator sets them).
enum : ULONG { kModQam64 = 0, kModQam256 = 1, kModVsb8 = 2 };

// Acquisition and modulation are read by the polling thread and the property handlers while
// a tune sets them.
struct CTsSettings {
  std::atomic<ULONG> acquisition{1};  // 0 automatic QAM acquisition, 1 8-VSB
  std::atomic<ULONG> modulation{kModVsb8};
  ULONG transfers = 8;
  ULONG transferSize = 58656;
};

}  // namespace usbstick

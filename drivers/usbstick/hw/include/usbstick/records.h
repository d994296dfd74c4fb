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
  // "UseAudioPin": nonzero gives the capture filter its audio pin.
  ULONG useAudioPin = 1;
};

// The analog side's shared record: channel and picture settings, the capture options, which
// pins run, the error counts the pins report, and the frame and VBI geometry the video engine
// assembles by.
struct CVideoState {
  static constexpr ULONG kVbiOffsets = 16, kLineOffsets = 300, kVbiFallbackBytes = 25600, kVbiStride = 1600;

  ULONG tvStandard = 0;   // 0 M/N, 1 B/G, 2 D/K, 3 I
  // Read by the demodulator's polling thread and the sound's delivery while the property
  // handlers set them.
  std::atomic<ULONG> radio{0};        // 1: FM radio
  std::atomic<ULONG> countryCode{1};  // telephone code
  ULONG input = 0;                    // 0 tuner, 1 composite, 2 S-video
  std::atomic<ULONG> audioMode{1};    // 0 and 2 mono, 1 stereo, 3 second language
  ULONG audioOutput = 0;  // 0 tuner, 1 line A, 2 line B, 3 muted
  std::atomic<ULONG> paused{0};  // isochronous data thrown away, no polling

  // From the capture mode: option A allows frame skipping, option B is for the pins.
  ULONG optionA = 0, optionB = 0, frameBuffers = 3;
  // 1 while a pin of that kind runs (video, second video, VBI).
  std::atomic<ULONG> runningVideo{0}, runningVideo2{0}, runningVbi{0};
  // Dropped frames count 2, field-order errors 1, frames rejected by the worker 2; the second
  // word counts VBI fields no buffer took. Both are cleared at every start.
  std::atomic<ULONG> errorCount{0}, errorCount2{0};

  // Geometry (SetVideoGeometry).
  ULONG halfWidth = 0, width = 0, height = 0, bytesPerLine = 0, frameBytes = 0, heightMinus1 = 0,
        linesPerField = 0, heightMinus16 = 0;
  ULONG vbiLines = 0, vbiBytesPerField = 0, vbiOutputOffset = 0, vbiOutputLength = 0, sampleRepeat = 0;
  ULONG vbiOffset[kVbiOffsets] = {}, evenOffset[kLineOffsets] = {}, oddOffset[kLineOffsets] = {};

  // Where the next VBI field is written: the VBI pin's held buffer (with its stream pointer)
  // or the engine's fallback area, plus the output offset.
  uint8_t* vbiOutput = nullptr;
  void* vbiHeld = nullptr;
  ULONG vbiField = 2;
};

// Sets the geometry for a picture of width x height (720 x 480 without a format; a width
// of 360 is half-width capture). Heights beyond the line tables (600) are refused.
NTSTATUS SetVideoGeometry(CVideoState* state, ULONG width, ULONG height);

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

// The analog capture filter's output pins: the UYVY video capture pin (eight formats, 720, 640
// and 360 wide, 480 or 576 lines), the VBI pin (raw 27 MHz samples, 1,440 a line at a stride of
// 1,600) and their formats, intersections and buffer queues; the video engine fills their
// buffers through the device's pin link. The analog video input pin takes the tuner-change
// notices of the graph and hands them to the VBI pin's next frame.
#pragma once

#include "drvcommon/ks_ranges.h"
#include "ks/avstream.h"
#include "usbstick/bda_driver.h"

namespace usbstick {

// The capture filter's pins; with the audio pin (the "UseAudioPin" variant) the analog audio
// input follows it as pin 4, else it is pin 3.
enum : ULONG { kCaptureVideoPin = 0, kCaptureAnalogInPin = 1, kCaptureVbiPin = 2, kCaptureAudioPin = 3 };
constexpr ULONG kAudioBuffer = CAudioStaging::kBuffer;
constexpr LONGLONG kAudioDuration = 300000;
constexpr ULONG kVideoFrameInfoBytes = 72, kVbiFrameInfoBytes = 88, kTunerChangeBytes = 16;
constexpr ULONG kVbiFrameBytes = 25600;
// The black frame a running video pin gets in FM reception (no picture is captured).
constexpr ULONG kPlaceholderBytes = 256;
constexpr LONGLONG kFrame525 = 333667, kFrame625 = 400000, kField525 = 166833, kField625 = 200000;
// KS_VBI_FRAME_INFO flags: a tuner change and a new VBI header in this frame.
constexpr ULONG KS_VBI_FLAG_TVTUNER_CHANGE = 0x10, KS_VBI_FLAG_VBIINFOHEADER_CHANGE = 0x20;
using drvcommon::ksrange::KSDATAFORMAT_SPECIFIER_VBI;
using drvcommon::ksrange::KSDATAFORMAT_SPECIFIER_VIDEOINFO;
using drvcommon::ksrange::KSDATAFORMAT_SPECIFIER_VIDEOINFO2;
using drvcommon::ksrange::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
inline constexpr GUID PINNAME_VIDEO_VBI = guid("FB6C4284-0353-11D1-905F-0000C0CC16BA");

// The video pin's presentation times: each frame's predicted from the last by the interval
// estimate and a slowly learnt correction, pulled 1/256 of the way to the clock; a clock more
// than two intervals away is taken as it is.
struct CTimeSmoothing {
  LONGLONG time = 0, correction = 0, interval = 330000;
  LONGLONG Next(LONGLONG clock);
};

// The capture filter's output pin descriptors (no medium) and the analog input's dispatch.
KSPIN_DESCRIPTOR_EX VideoCapturePinDescriptor();
KSPIN_DESCRIPTOR_EX VbiCapturePinDescriptor();
KSPIN_DESCRIPTOR_EX AudioCapturePinDescriptor();
extern const KSPIN_DISPATCH kAnalogVideoInDispatch;

// At every device start of the analog build (the bridge is new): the capture control on the
// bridge and the video engine's pin link; at every stop the link goes first.
NTSTATUS BindCapturePins(CStickDevice* d);
void UnbindCapturePins(CStickDevice* d);

}  // namespace usbstick

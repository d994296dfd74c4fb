// The stick's BDA builds: driver entry, the device context (USB device, bridge hardware,
// instance number) and two kernel-streaming filters: the BDA network tuner (RF tuner and
// 8-VSB demodulator nodes, tuned on commit) and the transport-stream capture filter whose
// output pin receives the transport-stream engine's buffers. Both filters carry the stick's
// instance number in their mediums, so that they join only with each other. A third filter
// carries the remote receiver's property set.
#pragma once

#include <atomic>

#include "ks/avstream.h"
#include "usbstick/audio_link.h"
#include "usbstick/capture_control.h"
#include "usbstick/hardware.h"

namespace usbstick {

inline constexpr GUID KSCATEGORY_BDA_NETWORK_TUNER = guid("71985F48-1CA1-11D3-9CC8-00C04F7971E0");
inline constexpr GUID KSCATEGORY_BDA_RECEIVER_COMPONENT = guid("FD0A5AF4-B41D-11D2-9C95-00C04F7971E0");
inline constexpr GUID KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT = guid("F4AEB342-0329-4FDD-A8FD-4AFF4926C978");
inline constexpr GUID kStickTransportMedium = guid("1CBC7412-8D1B-4C0A-A257-8687F93C9B41");
inline constexpr GUID kCaptureInMedium2 = guid("F3954424-34F6-11D1-821D-0000F8300212");
inline constexpr GUID kStickTunerReference = guid("7F547DCD-CADA-451E-AF10-EEADC94AE3A7");
inline constexpr GUID kStickCaptureReference = guid("AAB15B57-EF8D-40B2-A10C-7694C96598D0");
inline constexpr GUID KSPROPSETID_OskaTunerCustom = guid("1AEB4FC5-6B60-4A33-944B-51ECF1CEB199");
inline constexpr GUID KSPROPSETID_PellwickTuner = guid("F1808D25-F4A9-44FF-B577-6A52E8A13CCD");
// Register items of both sets: 0 bridge, 1 demodulator (from 0xFF00 on: the EEPROM, the
// count in the first data byte, the bytes after it), 2 the bridge's indirect registers
// (16-bit, low byte first), 3 tuner (XC5000, 16-bit, high byte first); the stick's own set
// adds 4, the USB device descriptor. Reads are open; writes only for privileged requesters.
enum : ULONG {
  kItemBridgeRegister = 0,
  kItemDemodRegister = 1,
  kItemIndirectRegister = 2,
  kItemTunerRegister = 3,
  kItemDeviceDescriptor = 4
};
// The remote-control filter: the receiver's property set for user mode's remote DLL (ids 0
// idle, 1 samples, 2 mode, 3 receiver on, 4 receiver off; gets of at least 72 bytes both ways).
inline constexpr GUID KSCATEGORY_OskaRemote = guid("CFA78EFD-6938-4322-854C-1C4C6B5EBB3C");
inline constexpr GUID KSPROPSETID_OskaRemote = guid("F59B573C-867E-4EC5-B3E2-73AC0C7F6244");
inline constexpr GUID kStickRemoteReference = guid("44DF32A4-F353-48A4-B3FE-E9094BAD7155");
enum : ULONG { kRemoteIdle = 0, kRemoteSamples = 1, kRemoteMode = 2, kRemoteOn = 3, kRemoteOff = 4 };
constexpr ULONG kRemoteRequestBytes = 72;
// Item 0x20 of both register sets: get the modulation code (3, 11 or 23); set writes a tuner
// register as item 3 does.
constexpr ULONG kCustomModulationItem = 0x20;
// One transport-stream buffer: 312 packets, 24.2 ms of a 19.39 Mbit/s carrier.
constexpr ULONG kTsBuffer = 58656;
constexpr LONGLONG kTsDuration = 242000;

// The analog filters' settings (one set per stick): the TV tuner's, the TV audio mode, the
// crossbar's routes and the capture filter's stored values.
struct CAnalogRecords {
  ULONG tunerMode = 1;  // KSPROPERTY_TUNER_MODE_TV
  ULONG frequency = 61250000, tuningFlags = 1, channel = 3, countryCode = 82;
  ULONG standard = 1;  // NTSC M
  ULONG minHz = 48000000, maxHz = 1000000000;
  ULONG standardsMask = 0x1FFFF7;
  ULONG tvAudioMode = 2;  // stereo
  ULONG videoInputPin = 0, audioInputPin = 3;
  ULONG quality = 10000, videoControlMode = 0, decoderStandard = 1;
};

struct CStickDevice {
  PKSDEVICE ks = nullptr;
  ULONG instance = 64;
  CUsbDevice usb;
  CBoardConfig config;
  CBridgeHardware* bridge = nullptr;
  KSPIN_LOCK lock;  // the capture pin and its state
  PKSPIN tsPin = nullptr;
  bool tsOpen = false, tsRunning = false;
  bool started = false;
  void* descriptors = nullptr;  // the filters' descriptors, in the device's bag
  uint64_t frames = 0;
  ULONG shutdowns = 0;  // leaving D0
  // The process whose capture pin left the stop state (0: none): only it changes the
  // reception settings and writes the chips besides privileged requesters.
  KSPIN_LOCK ownerLock;
  uint32_t owner = 0;
  // The network tuner's output pin is past STOP: it tuned and holds the claim too, so the
  // claim goes only when neither pin holds it.
  std::atomic<bool> tunerAcquired{false};
  // The analog build (RavoUATV64): its video state and filter settings.
  bool analogBuild = false;
  CVideoState video;
  CAnalogRecords analog;
  // The capture pins' side: the capture control, and the running video and VBI pins the video
  // engine delivers to (under `pinLink`, held while a delivery uses them).
  CCaptureControl captureControl;
  KSPIN_LOCK pinLink;
  class CVideoPinObject* videoPin = nullptr;
  class CVbiPinObject* vbiPin = nullptr;
  CVideoPins* enginePins = nullptr;  // in the device's bag
  // The audio pin's source: the audio filter's stream of this stick.
  CAudioLink audioLink;
};

// Kernel-side requesters count as one process of their own.
constexpr uint32_t kKernelProcess = 4;

CStickDevice* StickDevice(PKSDEVICE ks);
// Claims (`claim`) or gives back the stick for `process`: a claim succeeds while nobody or
// the same process owns it; a release by a process that does not own it fails and changes
// nothing. STATUS_UNSUCCESSFUL on refusal.
NTSTATUS SetOwnerProcess(CStickDevice* d, uint32_t process, bool claim);
// True when the request's process may change the stick: nobody owns it or the caller does.
bool CallerMayChange(CStickDevice* d, PIRP irp);
// The stick's own register set (items 0-4 and 0x20), on the network tuner and the TV tuner.
extern const KSPROPERTY_SET kStickPellwickSet;
// The remote-control filter both builds offer.
const KSFILTER_DESCRIPTOR* RemoteFilterDescriptor();
// The BDA builds' entry (RavoUDTV64, OskaUDTV) and the analog build's (RavoUATV64).
NTSTATUS DriverEntry(PDRIVER_OBJECT driver, const char* registryPath);
NTSTATUS AnalogDriverEntry(PDRIVER_OBJECT driver, const char* registryPath);

}  // namespace usbstick

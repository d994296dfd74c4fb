// The analog build's audio link: the stick's sound comes through its USB Audio function, whose
// lower filter ("\DosDevices\RavoUADFilter") can take the function over. The link finds the
// filter's stream of the same stick with the find-device request, drives it (open, start,
// stop, close) as the audio pin changes state, and receives every completed isochronous
// transfer through its sink, which it hands to the bound audio stream's data path; the data
// path makes 5,760-byte buffers (30 ms of 48 kHz 16-bit stereo) of the packets' bytes.
#pragma once

#include <cstdint>
#include <string>

#include "ks/io.h"
#include "ks/usb.h"
#include "usbaudio/uad.h"
#include "usbstick/hardware.h"

namespace usbstick {

using uad::CUadStream;
using uad::IUadSink;
using uad::kUadFilterLink;
using uad::UadBinding;
using uad::IOCTL_UADFILTER_FIND_DEVICE;
using uad::UAD_SINK_DATA;
using uad::UAD_SINK_DETACH;
using uad::UAD_STREAM_OPEN;
using uad::UAD_STREAM_START;
using uad::UAD_STREAM_STOP;
using uad::UAD_STREAM_CLOSE;

// The audio pin's data path: packets' bytes gathered into 5,760-byte buffers, each handed on.
class CAudioStaging {
 public:
  static constexpr ULONG kBuffer = 5760;
  using Emit = void (*)(void* context, const uint8_t* data, ULONG length);
  CAudioStaging(Emit emit, void* context) : emit_(emit), context_(context) {}
  // The packets without an error status of a completed isochronous URB, in order (packets
  // that reach past the transfer's buffer are skipped).
  void Deliver(PURB urb);
  void Reset() { fill_ = 0; }

 private:
  Emit emit_;
  void* context_;
  uint8_t staging_[kBuffer] = {};
  ULONG fill_ = 0;
};

// The audio pin's stream record as the link binds it (stream kind 4).
struct CAudioStreamRecord {
  ULONG type = 2;
  ULONG kind = 4;
  CAudioStaging* data = nullptr;
};

// An instance path's longest length in characters (the terminating null not counted).
constexpr size_t kMaxInstancePath = 259;

class CAudioLink : public IUadSink {
 public:
  // `instancePath`: this stick's own device instance path (at most 259 characters).
  NTSTATUS Initialize(CBridgeHardware* hardware, const std::string& instancePath);
  // Lets go of the hardware and the filter's stream (the stick stopped or went away): the
  // pin's later calls find nothing bound.
  void Reset();
  NTSTATUS Open(CAudioStreamRecord* record);
  NTSTATUS Close(CAudioStreamRecord* record);
  NTSTATUS Start(CAudioStreamRecord* record);
  NTSTATUS Stop(CAudioStreamRecord* record);
  NTSTATUS Notify(PURB urb, ULONG event, ULONG reserved) override;
  bool Linked() const { return linked_ != 0; }

 private:
  bool FindDevice();
  NTSTATUS Command(ULONG command);

  CBridgeHardware* hardware_ = nullptr;
  std::u16string instance_;
  UadBinding binding_;
  CUadStream* stream_ = nullptr;
  std::atomic<CAudioStreamRecord*> bound_{nullptr};
  ULONG running_ = 0, open_ = 0;
  std::atomic<ULONG> linked_{0};
};

}  // namespace usbstick

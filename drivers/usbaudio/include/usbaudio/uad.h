// What the stick's capture driver and the audio filter under the stick's USB Audio function
// share: the filter's control device, its controls, the stream object the find-device control
// hands out and the sink the client gives it.
#pragma once

#include <cstdint>

#include "ks/io.h"
#include "ks/usb.h"

namespace uad {

inline constexpr char kUadFilterDevice[] = "\\Device\\RavoUADFilter";
inline constexpr char kUadFilterLink[] = "\\DosDevices\\RavoUADFilter";
// The find-device control is internal (kernel to kernel); the byte writes share its code as a
// user-mode device control (told apart by the request's major function).
constexpr ULONG IOCTL_UADFILTER_FIND_DEVICE = 0x222000;
constexpr ULONG IOCTL_UADFILTER_WRITE_BYTE = 0x222000;
constexpr ULONG IOCTL_UADFILTER_READ_BYTE = 0x222004;
enum : ULONG { UAD_SINK_DATA = 1, UAD_SINK_DETACH = 2 };
enum : ULONG { UAD_STREAM_OPEN = 1, UAD_STREAM_START = 2, UAD_STREAM_STOP = 3, UAD_STREAM_CLOSE = 4 };

// The client's sink the filter calls: with each completed transfer (dispatch level) and when
// it lets go of the stream (no URB).
class IUadSink {
 public:
  virtual NTSTATUS Notify(PURB urb, ULONG event, ULONG reserved) = 0;
  virtual ~IUadSink() = default;
};
// The filter's stream object: one stream command (open, start, stop, close) at a time.
class CUadStream {
 public:
  virtual NTSTATUS Control(ULONG reserved, ULONG command) = 0;
  virtual ~CUadStream() = default;
};
// The find-device request's input: the instance path's length in bytes (terminating null
// included), the wide path and the sink.
struct UadBinding {
  ULONG length = 0;
  ULONG unused = 0;
  const char16_t* instance = nullptr;
  IUadSink* sink = nullptr;
};
static_assert(sizeof(UadBinding) == 24);

// The byte controls' record: register number, value (the read's answer lands here), then the
// device's lower-case instance name of `length` bytes (terminating null included) from
// offset 8.
struct UadByteRecord {
  uint16_t reg = 0;
  uint8_t value = 0;
  uint8_t unused = 0;
  ULONG length = 0;
};
static_assert(sizeof(UadByteRecord) == 8);

// The filter's transfers as the sink reads them: 30 packets laid 256 bytes apart in a buffer
// of 7,680 bytes. A completed transfer's TransferBufferLength is the bytes it read (its packets'
// lengths added up), not its buffer's size.
constexpr ULONG kUadPacketsPerTransfer = 30, kUadPacketStride = 256;
constexpr ULONG kUadTransferBuffer = kUadPacketsPerTransfer * kUadPacketStride;

// An instance path's longest length in characters, its terminating null included.
constexpr ULONG kMaxInstanceChars = 260;

}  // namespace uad

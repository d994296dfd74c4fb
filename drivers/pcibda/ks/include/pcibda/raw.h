// Raw mode of the PCI BDA driver ("DriverMode" 0): no kernel-streaming filters; a program on
// the raw interface drives the KQ4406 chip through private device controls (port and chip
// registers, DMA into its own buffers, remote-control data, a shared status buffer, channel
// dumps into a file). Every opener must be a privileged requester (kernel side, or user mode
// with the host's administrator switch on).
#pragma once

#include <atomic>

#include "ks/avstream.h"
#include "ks/hal.h"
#include "pcibda/hw_device.h"

namespace pcibda {

// The raw interface's class.
inline constexpr GUID GUID_PciBdaRawInterface = {0x7377DB61, 0xE3CD, 0x11D2,
                                                  {0x8A, 0x3F, 0x00, 0x00, 0xF8, 0x78, 0x44, 0x22}};

constexpr ULONG IOCTL_PCIBDA_CAPTURE = CTL_CODE(FILE_DEVICE_UNKNOWN, 0xB00, METHOD_IN_DIRECT, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_PCIBDA_OUTPUT = CTL_CODE(FILE_DEVICE_UNKNOWN, 0xB01, METHOD_IN_DIRECT, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_PCIBDA_READ_PORT = CTL_CODE(FILE_DEVICE_UNKNOWN, 0xB02, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_PCIBDA_WRITE_PORT = CTL_CODE(FILE_DEVICE_UNKNOWN, 0xB03, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_PCIBDA_STOP = CTL_CODE(FILE_DEVICE_UNKNOWN, 0xB04, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_PCIBDA_SET_TRANSFER = CTL_CODE(FILE_DEVICE_UNKNOWN, 0xB05, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_PCIBDA_READ_REMOTE_DATA = CTL_CODE(FILE_DEVICE_UNKNOWN, 0xB06, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_PCIBDA_SET_REMOTE_EVENT = CTL_CODE(FILE_DEVICE_UNKNOWN, 0xB07, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_PCIBDA_CLEAR_REMOTE_EVENT = CTL_CODE(FILE_DEVICE_UNKNOWN, 0xB08, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_PCIBDA_SET_CHANNEL_EVENT = CTL_CODE(FILE_DEVICE_UNKNOWN, 0xB0A, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_PCIBDA_SET_OPTION = CTL_CODE(FILE_DEVICE_UNKNOWN, 0xB0B, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_PCIBDA_MAP_SHARED = CTL_CODE(FILE_DEVICE_UNKNOWN, 0xB10, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_PCIBDA_UNMAP_SHARED = CTL_CODE(FILE_DEVICE_UNKNOWN, 0xB11, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_PCIBDA_ENABLE_REMOTE = CTL_CODE(FILE_DEVICE_UNKNOWN, 0xB12, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_PCIBDA_DISABLE_REMOTE = CTL_CODE(FILE_DEVICE_UNKNOWN, 0xB13, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_PCIBDA_READ_CHIP_REGISTER =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0xB14, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_PCIBDA_DUMP = CTL_CODE(FILE_DEVICE_UNKNOWN, 0xB20, METHOD_BUFFERED, FILE_ANY_ACCESS);

// The write-port offset that runs the stop sequence instead of a write.
constexpr ULONG kRawStopSequenceOffset = 102;
// The first dword of a shared buffer until the first block interrupt.
constexpr ULONG kSharedMarker = 0x55AABEEF;
// Limits of what a caller may have the driver allocate.
constexpr ULONG kMaxSharedBuffer = 1u << 20;
constexpr ULONG kMaxDumpLength = 64u << 20;
constexpr ULONG kDumpRing = 0x300000, kDumpBlockDwords = 0x40000;
// The remote-control data record.
constexpr ULONG kRawRemoteRecord = 40;

// SET_TRANSFER's input.
struct RawTransfer {
  ULONG byteCount;
  ULONG blockDwords;
  ULONG controlLow;
  ULONG mode;
  ULONG oneShot;
  ULONG channel;
};
// SET_CHANNEL_EVENT's input (handles are pointer-sized).
struct RawChannelEvent {
  ULONG channel;
  HANDLE event;
};
// MAP_SHARED's input and output.
struct RawSharedMap {
  ULONG channel;
  ULONG size;
  void* address;
};

struct RawChannel {
  bool output = false;
  std::atomic<bool> done{false};
  void* tableVa = nullptr;
  LARGE_INTEGER tableLa{};
  ULONG mode = 0, byteCount = 0, transferLength = 0, blockDwords = 0, controlLow = 0;
  bool oneShot = false;
  std::atomic<ULONG> position{0};
  std::atomic<LONG> interrupts{0};
  SCATTER_GATHER_LIST* sg = nullptr;
  PIRP current = nullptr;  // under the device lock
  bool completeWhenDone = false;
  NTSTATUS status = STATUS_SUCCESS;
  PKEVENT blockEvent = nullptr;
  std::atomic<ULONG*> shared{nullptr};
  ULONG sharedSize = 0;
  // Dump mode: a thread owns the channel and copies its ring into a file.
  std::atomic<bool> dumpMode{false};
  uint8_t* dumpRing = nullptr;
  SCATTER_GATHER_LIST* dumpSg = nullptr;
  ULONG dumpLength = 0, ringLength = 0;
  KEVENT dataEvent, stopEvent;
  PKTHREAD dumpThread = nullptr;
  HANDLE dumpHandle = nullptr;
};

struct RawDevice {
  // Port access and chip identity through the hardware side's register routines (no locks).
  HwDevice hw;
  PKINTERRUPT interrupt = nullptr;
  DMA_ADAPTER* adapter = nullptr;
  ULONG mapRegisters = 0;
  std::string link;  // the raw interface's symbolic link
  ULONG optionA = 0, optionB = 0;
  RawChannel ch[2];
  KDPC dpc[2];
  KDPC src4Dpc;
  // Remote-control data, filled by the interrupt handler.
  uint8_t remote[kRawRemoteRecord] = {};
  std::atomic<ULONG> remoteSlot{0};  // written by the interrupt routine; read by callers watching a record fill
  std::atomic<PKEVENT> remoteEvent{nullptr};
  // Guards the request queue and the channels' current requests, and the remote enable.
  KSPIN_LOCK lock;
  // Requests waiting for their channel.
  std::vector<PIRP> queue;
  bool started = false;
};

// Raw mode's steps of the device's life (the outer layer calls them in raw mode).
NTSTATUS RawAddDevice(PKSDEVICE ks);
NTSTATUS RawStartDevice(PKSDEVICE ks, PCM_RESOURCE_LIST translated);
void RawStopDevice(PKSDEVICE ks);
void RawRemoveDevice(PKSDEVICE ks);
// Puts raw mode's create, close, cleanup and device-control routines in place of the
// kernel-streaming ones.
void RawInstallDispatch(PDRIVER_OBJECT driver);
// The control decoder (for the fuzz target and the dispatcher): completes or queues `irp`.
NTSTATUS RawDeviceControl(RawDevice* dev, PIRP irp);

}  // namespace pcibda

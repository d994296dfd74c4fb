// The USB side of the transport-stream driver: `IUsbComponent`, the interface every part of
// the USB core is driven through; `CUsbInterface`, the only code that sends requests to the
// device (descriptors, configuration, synchronous vendor requests and pipe transfers,
// asynchronous bulk and isochronous transfers with completion callbacks); and `CUsbCore`,
// which creates the interface, the FX2 firmware and I2C bridge components and the channel
// manager, starts them in that order and stops them in reverse.
#pragma once

#include <cstdint>
#include <memory>

#include "ks/usb.h"
#include "tsusb/framework.h"

namespace tsusb {

using UsbNotify = void (*)(void* context, ULONG event);

class IUsbComponent {
 public:
  virtual ~IUsbComponent() = default;
  // Nothing (success) when already active; a successful start saves the callback and context.
  virtual NTSTATUS InitDevice(UsbNotify callback, void* context, const void* configuration) = 0;
  virtual void UninitDevice() = 0;
  virtual ULONG GetTypeId() const = 0;
};

class CUsbInterface;

// One asynchronous transfer, owned by the caller (who allocates the IRP with the target's
// stack size and the URB, and keeps both until the callback ran).
struct UsbTransferContext {
  using Callback = void (*)(UsbTransferContext* context, NTSTATUS status, ULONG length);
  CUsbInterface* iface = nullptr;
  ULONG pipe = 0;
  PIRP irp = nullptr;
  PURB urb = nullptr;
  size_t urbSize = 0;  // bytes of the URB block (isochronous: room for the packets)
  Callback callback = nullptr;
  void* argument = nullptr;
  ULONG length = 0;
};

class CUsbInterface : public CKernelObject, public IUsbComponent {
 public:
  static constexpr ULONG kConfigFirstRead = 265;
  static constexpr LONGLONG kSyncTimeout = 5LL * 10000000;  // 5 s in 100-ns units
  static constexpr ULONG kMaxIsoPackets = 1024;

  CUsbInterface(CKernelObject* owner, PDEVICE_OBJECT target);
  ~CUsbInterface() override;

  NTSTATUS InitDevice(UsbNotify callback, void* context, const void* configuration) override;
  void UninitDevice() override;
  ULONG GetTypeId() const override { return kTypeInterface; }

  // Synchronous submission through the one IRP: at most APC_LEVEL, 5 s before the request is
  // cancelled and the device taken as gone.
  NTSTATUS SubmitUrb(PURB urb);
  // A vendor request to the device: `data` (length bytes) goes out, or is filled for IN.
  NTSTATUS VendorRequest(uint8_t request, uint16_t value, uint16_t index, void* data, ULONG length, bool in);
  // A synchronous bulk or interrupt transfer on pipe `index`; `*length` in: the buffer's
  // size, out: the bytes moved.
  NTSTATUS PipeTransfer(ULONG index, void* buffer, ULONG* length);
  NTSTATUS UsbResetPipe(ULONG index);
  NTSTATUS AbortPipe(ULONG index);
  // Asynchronous transfer by the pipe's type; the callback runs at dispatch level. (The
  // kernel layer has no memory descriptor lists: the buffer pointer always goes.)
  NTSTATUS StartTransfer(ULONG index, void* buffer, ULONG length, UsbTransferContext* context);

  ULONG PipeCount() const;
  // The pipe's type; bulk when the index is out of range or nothing is configured.
  USBD_PIPE_TYPE GetPipeType(ULONG index) const;
  const USBD_PIPE_INFORMATION* Pipe(ULONG index) const;
  const USB_DEVICE_DESCRIPTOR& DeviceDescriptor() const { return device_; }
  ULONG ConfigurationLength() const { return configLength_; }
  // Set by completions on any thread: read atomically.
  bool DeviceFailed() const { return __atomic_load_n(&failed_, __ATOMIC_ACQUIRE) != 0; }
  int8_t StackSize() const { return stackSize_; }
  // Requests sent to the configuration descriptor (tests: one or two reads).
  ULONG ConfigurationReads() const { return configReads_; }

 private:
  NTSTATUS GetDeviceDescriptor();
  NTSTATUS GetConfigurationDescriptor();
  NTSTATUS SelectConfiguration();
  NTSTATUS PipeRequest(ULONG index, uint16_t function);
  NTSTATUS StartIsoTransfer(ULONG index, void* buffer, ULONG length, UsbTransferContext* context);
  NTSTATUS StartBulkTransfer(ULONG index, void* buffer, ULONG length, UsbTransferContext* context);
  NTSTATUS SyncTransferWithCallback(ULONG index, void* buffer, ULONG length, UsbTransferContext* context);
  NTSTATUS CallAsync(UsbTransferContext* context, PIO_COMPLETION_ROUTINE routine);
  static NTSTATUS IsoDone(PDEVICE_OBJECT, PIRP irp, void* context);
  static NTSTATUS BulkDone(PDEVICE_OBJECT, PIRP irp, void* context);
  static NTSTATUS SyncDone(PDEVICE_OBJECT, PIRP irp, void* context);

  PDEVICE_OBJECT target_;
  int8_t stackSize_;
  USBD_CONFIGURATION_HANDLE configuration_ = nullptr;
  ULONG initIrp_ = 1, allowMinorOffence_ = 0;
  USB_DEVICE_DESCRIPTOR device_{};
  USB_CONFIGURATION_DESCRIPTOR* config_ = nullptr;
  ULONG configLength_ = 0;
  USBD_INTERFACE_INFORMATION* interface_ = nullptr;
  volatile LONG failed_ = 0;
  static constexpr ULONG kMaxPipes = 16;
  volatile LONG resetMarks_[kMaxPipes] = {};
  PIRP irp_ = nullptr;
  KEVENT done_;
  ULONG configReads_ = 0;
  UsbNotify callback_ = nullptr;
  void* context_ = nullptr;
};

class CFx2Firmware;
class CFx2I2cBridge;
class CChannelManager;

class CUsbCore : public CKernelObject, public IUsbComponent {
 public:
  CUsbCore(PDEVICE_OBJECT target);
  ~CUsbCore() override;

  // Creates the components and starts the interface, the firmware and the bridge; false on
  // any failure.
  bool Init();
  NTSTATUS InitDevice(UsbNotify callback, void* context, const void* configuration) override;
  void UninitDevice() override;
  ULONG GetTypeId() const override { return kTypeCore; }
  void PowerDown();
  NTSTATUS Reinit();
  // 1 idVendor, 2 idProduct, 3 bcdDevice; other selectors leave `value` alone.
  void GetDeviceIds(ULONG selector, ULONG* value) const;

  CUsbInterface* Interface() const { return interface_.get(); }
  CFx2Firmware* Firmware() const { return firmware_.get(); }
  CFx2I2cBridge* I2cBridge() const { return bridge_.get(); }
  CChannelManager* ChannelManager() const { return channels_.get(); }

 private:
  PDEVICE_OBJECT target_;
  UsbNotify callback_ = nullptr;
  void* context_ = nullptr;
  std::unique_ptr<CUsbInterface> interface_;
  std::unique_ptr<CFx2Firmware> firmware_;
  std::unique_ptr<CFx2I2cBridge> bridge_;
  std::unique_ptr<CChannelManager> channels_;
  uint16_t bcdDevice_ = 0, idVendor_ = 0, idProduct_ = 0;
};

}  // namespace tsusb

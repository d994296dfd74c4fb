// Raw-mode controls from arbitrary bytes: code, the caller's mode, input and output lengths
// and the input's bytes, sent through the device-control path to a raw-mode device without a
// card (its ports read all ones and take nothing). No read outside the input, no write
// outside the output, every request completed, nothing left allocated.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ks/io.h"
#include "pcibda/raw.h"

namespace {

pcibda::RawDevice* g_dev = nullptr;

NTSTATUS dispatch(PDEVICE_OBJECT, PIRP irp) { return pcibda::RawDeviceControl(g_dev, irp); }

constexpr ULONG kCodes[] = {pcibda::IOCTL_PCIBDA_CAPTURE,           pcibda::IOCTL_PCIBDA_OUTPUT,
                            pcibda::IOCTL_PCIBDA_READ_PORT,         pcibda::IOCTL_PCIBDA_WRITE_PORT,
                            pcibda::IOCTL_PCIBDA_STOP,              pcibda::IOCTL_PCIBDA_SET_TRANSFER,
                            pcibda::IOCTL_PCIBDA_READ_REMOTE_DATA,  pcibda::IOCTL_PCIBDA_SET_REMOTE_EVENT,
                            pcibda::IOCTL_PCIBDA_CLEAR_REMOTE_EVENT, pcibda::IOCTL_PCIBDA_SET_CHANNEL_EVENT,
                            pcibda::IOCTL_PCIBDA_SET_OPTION,        pcibda::IOCTL_PCIBDA_MAP_SHARED,
                            pcibda::IOCTL_PCIBDA_UNMAP_SHARED,      pcibda::IOCTL_PCIBDA_ENABLE_REMOTE,
                            pcibda::IOCTL_PCIBDA_DISABLE_REMOTE,    pcibda::IOCTL_PCIBDA_READ_CHIP_REGISTER,
                            pcibda::IOCTL_PCIBDA_DUMP};

void send(PDEVICE_OBJECT device, ULONG code, KPROCESSOR_MODE mode, std::vector<uint8_t>& buffer, ULONG in, ULONG out) {
  PIRP irp = IoAllocateIrp(1, FALSE);
  auto* sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  sl->Parameters.DeviceIoControl.IoControlCode = code;
  sl->Parameters.DeviceIoControl.InputBufferLength = in;
  sl->Parameters.DeviceIoControl.OutputBufferLength = out;
  irp->AssociatedIrp.SystemBuffer = buffer.empty() ? nullptr : buffer.data();
  irp->UserBuffer = irp->AssociatedIrp.SystemBuffer;
  irp->MdlAddress = irp->UserBuffer;
  irp->RequestorMode = mode;
  const NTSTATUS st = IoCallDriver(device, irp);
  // Without a started card nothing may stay pending.
  if (st == STATUS_PENDING) std::abort();
  if (irp->IoStatus.Information > out) std::abort();
  IoFreeIrp(irp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DRIVER_OBJECT driver;
  static DEVICE_OBJECT device;
  driver.MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch;
  device.DriverObject = &driver;
  pcibda::RawDevice dev;
  KeInitializeSpinLock(&dev.lock);
  dev.mapRegisters = 32;
  g_dev = &dev;
  size_t at = 0;
  while (at + 4 <= size) {
    const ULONG code = data[at] & 0x80 ? 0x220000u | uint32_t(data[at + 1]) << 2 | (data[at] & 3)
                                       : kCodes[data[at + 1] % std::size(kCodes)];
    const KPROCESSOR_MODE mode = data[at] & 0x40 ? UserMode : KernelMode;
    const ULONG in = data[at + 2] % 48, out = data[at + 3] % 48;
    at += 4;
    // The buffer is as large as the larger length, so a stray access lands outside it.
    std::vector<uint8_t> buffer(std::max(in, out));
    const size_t n = std::min<size_t>(in, size - at);
    if (n) std::memcpy(buffer.data(), data + at, n);
    at += n;
    send(&device, code, mode, buffer, in, out);
  }
  for (ULONG c = 0; c < 2; ++c) {
    std::vector<uint8_t> buffer(4);
    std::memcpy(buffer.data(), &c, 4);
    send(&device, pcibda::IOCTL_PCIBDA_UNMAP_SHARED, KernelMode, buffer, 4, 0);
  }
  return 0;
}

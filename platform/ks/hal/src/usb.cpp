// The USB bus driver's side of a simulated device: URBs that reach the physical device object
// become control requests and bulk (IN and OUT) or isochronous transfers of the hw device; transfers pend
// until the device ends them, cancel through the IRP, and complete at dispatch level.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "hw/usb.h"
#include "ks/hal.h"
#include "ks/usb.h"

namespace {

struct PipeRecord {
  uint8_t endpoint = 0;
  USBD_PIPE_TYPE type = UsbdPipeTypeControl;
};

struct VersionInformation {
  ULONG USBDI_Version;
  ULONG Supported_USB_Version;
};

struct UsbBus;

// One transfer of the bus: the device's record and the request it ends. A stream driver sends
// the same few requests again from each one's completion, so records are kept and reused
// (their device record included, its completion bound once): a transfer costs no allocation.
struct TransferRecord {
  std::shared_ptr<hw::UsbTransfer> t;
  std::shared_ptr<UsbBus> bus;  // while in flight: the bus outlives the transfer's completion
  PIRP irp = nullptr;
  PURB urb = nullptr;
  bool iso = false;
  uint64_t id = 0;   // the device's id while queued (under the bus's lock), 0 once it ended
  uint64_t use = 0;  // counts the record's transfers: a late look at it knows its own
};

struct UsbBus : std::enable_shared_from_this<UsbBus> {
  hw::UsbDevice* device = nullptr;
  std::mutex m;
  std::map<uint8_t, PipeRecord> pipes;  // by endpoint; records live as long as the bus side
  // Every transfer record made, and those free for the next transfer (under `m`). A record
  // lives as long as the bus: a cancel routine may still look at one it names.
  std::vector<std::unique_ptr<TransferRecord>> records;
  std::vector<TransferRecord*> spare;

  // The endpoint behind a pipe handle this bus gave out; false for anything else.
  bool endpoint_of(USBD_PIPE_HANDLE h, PipeRecord* out) {
    std::lock_guard g(m);
    for (auto& [ep, rec] : pipes)
      if (&rec == h) {
        *out = rec;
        return true;
      }
    return false;
  }
  USBD_PIPE_HANDLE handle_for(uint8_t endpoint, USBD_PIPE_TYPE type) {
    std::lock_guard g(m);
    auto& rec = pipes[endpoint];
    rec.endpoint = endpoint;
    rec.type = type;
    return &rec;
  }
  ULONG bus_frame() const {
    const uint64_t f = device->frame_number();
    return static_cast<ULONG>(device->speed() == hw::UsbSpeed::High ? f / 8 : f);
  }
};

struct Outcome {
  USBD_STATUS usbd;
  NTSTATUS status;
};
Outcome outcome(hw::UsbResult r) {
  switch (r) {
    case hw::UsbResult::Ok: return {USBD_STATUS_SUCCESS, STATUS_SUCCESS};
    case hw::UsbResult::Stall: return {USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL};
    case hw::UsbResult::NotConnected: return {USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED};
    case hw::UsbResult::Cancelled: return {USBD_STATUS_CANCELED, STATUS_CANCELLED};
    case hw::UsbResult::NoBandwidth: return {USBD_STATUS_NO_BANDWIDTH, STATUS_UNSUCCESSFUL};
    case hw::UsbResult::BadPipe: return {USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER};
    case hw::UsbResult::Underrun: return {USBD_STATUS_DATA_UNDERRUN, STATUS_UNSUCCESSFUL};
  }
  return {USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER};
}

NTSTATUS complete(PIRP irp, PURB urb, USBD_STATUS usbd, NTSTATUS st) {
  if (urb) urb->UrbHeader.Status = usbd;
  irp->IoStatus.Status = st;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}

// Fills one interface record of a select request for the device's setting; the record must
// hold `Length` bytes inside the URB and room for every pipe.
NTSTATUS fill_interface(UsbBus& bus, USBD_INTERFACE_INFORMATION* rec, size_t room) {
  constexpr size_t head = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
  if (room < head || rec->Length < head || rec->Length > room) return STATUS_INVALID_PARAMETER;
  const hw::UsbInterfaceInfo* info = nullptr;
  for (const auto& i : bus.device->interfaces())
    if (i.number == rec->InterfaceNumber && i.alternate == rec->AlternateSetting) info = &i;
  if (!info) return STATUS_INVALID_PARAMETER;
  if (head + info->endpoints.size() * sizeof(USBD_PIPE_INFORMATION) > rec->Length) return STATUS_BUFFER_TOO_SMALL;
  rec->Class = info->cls;
  rec->SubClass = info->subClass;
  rec->Protocol = info->protocol;
  rec->InterfaceHandle = const_cast<hw::UsbInterfaceInfo*>(info);
  rec->NumberOfPipes = static_cast<ULONG>(info->endpoints.size());
  auto* pipe = reinterpret_cast<USBD_PIPE_INFORMATION*>(reinterpret_cast<uint8_t*>(rec) + head);
  for (size_t p = 0; p < info->endpoints.size(); ++p) {
    const auto& e = info->endpoints[p];
    auto type = static_cast<USBD_PIPE_TYPE>(e.attributes & 3);
    pipe[p].MaximumPacketSize = e.maxPacket;
    pipe[p].EndpointAddress = e.address;
    pipe[p].Interval = e.interval;
    pipe[p].PipeType = type;
    pipe[p].PipeHandle = bus.handle_for(e.address, type);
    if (!pipe[p].MaximumTransferSize) pipe[p].MaximumTransferSize = 0x10000;
  }
  return STATUS_SUCCESS;
}

hw::UsbResult set_interface(UsbBus& bus, uint8_t number, uint8_t alternate) {
  hw::UsbSetup s;
  s.bmRequestType = 0x01;
  s.bRequest = hw::USB_REQ_SET_INTERFACE;
  s.wValue = alternate;
  s.wIndex = number;
  return bus.device->control(s, nullptr, nullptr);
}

// `function`: the request of one function of a composite device, which sets the configuration
// only when the device has another one (as the composite parent does, so that the other
// functions' settings stay).
NTSTATUS select_configuration(UsbBus& bus, PIRP irp, PURB urb, bool function) {
  auto& r = urb->UrbSelectConfiguration;
  const size_t total = urb->UrbHeader.Length;
  hw::UsbSetup s;
  s.bRequest = hw::USB_REQ_SET_CONFIGURATION;
  if (!r.ConfigurationDescriptor) {
    auto res = outcome(bus.device->control(s, nullptr, nullptr));
    return complete(irp, urb, res.usbd, res.status);
  }
  constexpr size_t first = offsetof(_URB_SELECT_CONFIGURATION, Interface);
  if (total < first + offsetof(USBD_INTERFACE_INFORMATION, Pipes))
    return complete(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
  s.wValue = r.ConfigurationDescriptor->bConfigurationValue;
  const bool already = function && bus.device->configuration_value() == int(s.wValue);
  auto res = already ? Outcome{USBD_STATUS_SUCCESS, STATUS_SUCCESS} : outcome(bus.device->control(s, nullptr, nullptr));
  if (!NT_SUCCESS(res.status)) return complete(irp, urb, res.usbd, res.status);
  auto* base = reinterpret_cast<uint8_t*>(urb);
  size_t pos = first;
  const uint8_t interfaces = r.ConfigurationDescriptor->bNumInterfaces;
  for (uint8_t n = 0; n < interfaces && pos < total; ++n) {
    auto* rec = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(base + pos);
    NTSTATUS st = fill_interface(bus, rec, total - pos);
    if (NT_SUCCESS(st) && rec->AlternateSetting &&
        set_interface(bus, rec->InterfaceNumber, rec->AlternateSetting) != hw::UsbResult::Ok)
      st = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(st)) return complete(irp, urb, USBD_STATUS_INVALID_PARAMETER, st);
    pos += rec->Length;
  }
  r.ConfigurationHandle = &bus;
  return complete(irp, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
}

NTSTATUS select_interface(UsbBus& bus, PIRP irp, PURB urb) {
  auto& r = urb->UrbSelectInterface;
  constexpr size_t first = offsetof(_URB_SELECT_INTERFACE, Interface);
  if (urb->UrbHeader.Length < first || r.ConfigurationHandle != &bus)
    return complete(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
  NTSTATUS st = fill_interface(bus, &r.Interface, urb->UrbHeader.Length - first);
  if (!NT_SUCCESS(st)) return complete(irp, urb, USBD_STATUS_INVALID_PARAMETER, st);
  auto res = outcome(set_interface(bus, r.Interface.InterfaceNumber, r.Interface.AlternateSetting));
  return complete(irp, urb, res.usbd, res.status);
}

NTSTATUS control_request(UsbBus& bus, PIRP irp, PURB urb) {
  hw::UsbSetup s;
  void* buffer = nullptr;
  ULONG* length = nullptr;
  const uint16_t fn = urb->UrbHeader.Function;
  if (fn == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
    auto& r = urb->UrbControlDescriptorRequest;
    s.bmRequestType = 0x80;
    s.bRequest = hw::USB_REQ_GET_DESCRIPTOR;
    s.wValue = static_cast<uint16_t>(r.DescriptorType << 8 | r.Index);
    s.wIndex = r.LanguageId;
    buffer = r.TransferBuffer;
    length = &r.TransferBufferLength;
  } else {
    auto& r = urb->UrbControlVendorClassRequest;
    const uint8_t recipient = fn == URB_FUNCTION_VENDOR_DEVICE ? 0 : 1;
    const uint8_t type = fn == URB_FUNCTION_CLASS_INTERFACE ? 0x20 : 0x40;
    s.bmRequestType = static_cast<uint8_t>(r.RequestTypeReservedBits | type | recipient |
                                           ((r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? 0x80 : 0));
    s.bRequest = r.Request;
    s.wValue = r.Value;
    s.wIndex = r.Index;
    buffer = r.TransferBuffer;
    length = &r.TransferBufferLength;
  }
  if (*length > 0xFFFF || (*length && !buffer)) {
    *length = 0;
    return complete(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
  }
  s.wLength = static_cast<uint16_t>(*length);
  uint32_t moved = *length;
  auto res = outcome(bus.device->control(s, static_cast<uint8_t*>(buffer), &moved));
  *length = NT_SUCCESS(res.status) ? moved : 0;
  return complete(irp, urb, res.usbd, res.status);
}

NTSTATUS pipe_request(UsbBus& bus, PIRP irp, PURB urb) {
  PipeRecord pipe;
  if (urb->UrbHeader.Length < sizeof(_URB_PIPE_REQUEST) || !bus.endpoint_of(urb->UrbPipeRequest.PipeHandle, &pipe))
    return complete(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
  if (urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE)
    bus.device->abort_endpoint(pipe.endpoint);
  else
    bus.device->clear_halt(pipe.endpoint);
  return complete(irp, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
}

void cancel_transfer(PDEVICE_OBJECT pdo, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  // The transfer's own completion completes the IRP; here the device only ends it.
  auto* bus = static_cast<UsbBus*>(irp->Tail.Overlay.DriverContext[0]);
  auto* rec = static_cast<TransferRecord*>(irp->Tail.Overlay.DriverContext[1]);
  (void)pdo;
  uint64_t id = 0;
  {
    // The record may have ended this request and gone on to another since: only its own.
    std::lock_guard g(bus->m);
    if (rec && rec->irp == irp) id = rec->id;
  }
  if (id) bus->device->cancel(id);
}

// The device ended a transfer (on its thread, or the canceller's).
void transfer_done(TransferRecord* rec, hw::UsbTransfer& done) {
  std::shared_ptr<UsbBus> bus;
  PIRP irp;
  PURB urb;
  {
    std::lock_guard g(rec->bus->m);
    rec->id = 0;
    irp = rec->irp;
    urb = rec->urb;
    bus = std::move(rec->bus);
  }
  const bool iso = rec->iso;
  IoSetCancelRoutine(irp, nullptr);
  Outcome res = outcome(done.result);
  if (iso) {
    auto& r = urb->UrbIsochronousTransfer;
    USBD_ISO_PACKET_DESCRIPTOR* packets = r.IsoPacket;
    r.ErrorCount = 0;
    r.StartFrame = static_cast<ULONG>(bus->device->speed() == hw::UsbSpeed::High ? done.startFrame / 8
                                                                                 : done.startFrame);
    for (size_t i = 0; i < done.packets.size(); ++i) {
      const Outcome p = outcome(done.packets[i].result);
      packets[i].Length = done.packets[i].actual;
      packets[i].Status = p.usbd;
      if (!USBD_SUCCESS(p.usbd)) ++r.ErrorCount;
    }
  }
  urb->UrbBulkOrInterruptTransfer.TransferBufferLength = done.actual;
  irp->IoStatus.Information = 0;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  complete(irp, urb, res.usbd, res.status);
  KeLowerIrql(old);
  // Free again only now: the completion above usually sends the request again, and that
  // submission must not take the record whose completion is still running.
  std::lock_guard g(bus->m);
  rec->irp = nullptr;
  rec->urb = nullptr;
  bus->spare.push_back(rec);
}

// A free record whose device record nobody else holds (the device lets a finished transfer's
// record go after its completion returns), else a new one; under the bus's lock.
TransferRecord* take_record(UsbBus& bus) {
  for (size_t i = bus.spare.size(); i-- > 0;) {
    TransferRecord* rec = bus.spare[i];
    if (rec->t.use_count() != 1) continue;
    bus.spare.erase(bus.spare.begin() + long(i));
    ++rec->use;
    hw::UsbTransfer& t = *rec->t;
    t.packets.clear();
    t.startFrame = 0;
    t.actual = 0;
    t.result = hw::UsbResult::Ok;
    return rec;
  }
  bus.records.push_back(std::make_unique<TransferRecord>());
  TransferRecord* rec = bus.records.back().get();
  rec->t = std::make_shared<hw::UsbTransfer>();
  rec->t->done = [rec](hw::UsbTransfer& done) { transfer_done(rec, done); };
  return rec;
}

NTSTATUS transfer(UsbBus& bus, PIRP irp, PURB urb) {
  const bool iso = urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER;
  PipeRecord pipe;
  // The bulk and isochronous records share their leading fields.
  auto& b = urb->UrbBulkOrInterruptTransfer;
  const size_t least = iso ? GET_ISO_URB_SIZE(1) : sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
  if (urb->UrbHeader.Length < least || !bus.endpoint_of(b.PipeHandle, &pipe) ||
      (pipe.type == UsbdPipeTypeIsochronous) != iso)
    return complete(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
  // The direction must be the endpoint's; OUT only on bulk pipes (no isochronous OUT here).
  const bool in = (b.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
  if ((b.TransferBufferLength && !b.TransferBuffer) || in != ((pipe.endpoint & 0x80) != 0) || (!in && iso))
    return complete(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
  const auto length = b.TransferBufferLength;
  ULONG packetCount = 0;
  if (iso) {
    auto& r = urb->UrbIsochronousTransfer;
    packetCount = r.NumberOfPackets;
    if (packetCount == 0 || packetCount > 1024 || GET_ISO_URB_SIZE(packetCount) > urb->UrbHeader.Length ||
        !(r.TransferFlags & USBD_START_ISO_TRANSFER_ASAP))
      return complete(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    USBD_ISO_PACKET_DESCRIPTOR* packets = r.IsoPacket;
    for (ULONG i = 0; i < packetCount; ++i) {
      const ULONG off = packets[i].Offset;
      const ULONG end = i + 1 < packetCount ? packets[i + 1].Offset : r.TransferBufferLength;
      if (off > end || end > r.TransferBufferLength)
        return complete(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    }
  }
  TransferRecord* rec;
  uint64_t use;
  {
    std::lock_guard g(bus.m);
    rec = take_record(bus);
    use = rec->use;
    rec->bus = bus.shared_from_this();
    rec->irp = irp;
    rec->urb = urb;
    rec->iso = iso;
  }
  hw::UsbTransfer& t = *rec->t;
  t.endpoint = pipe.endpoint;
  t.buffer = static_cast<uint8_t*>(b.TransferBuffer);
  t.length = length;
  t.shortOk = (b.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0;
  if (iso) {
    USBD_ISO_PACKET_DESCRIPTOR* packets = urb->UrbIsochronousTransfer.IsoPacket;
    t.packets.resize(packetCount);
    for (ULONG i = 0; i < packetCount; ++i) {
      t.packets[i].offset = packets[i].Offset;
      t.packets[i].length = (i + 1 < packetCount ? packets[i + 1].Offset : length) - packets[i].Offset;
    }
  }
  urb->UrbHeader.Status = USBD_STATUS_PENDING;
  irp->Tail.Overlay.DriverContext[0] = &bus;
  irp->Tail.Overlay.DriverContext[1] = rec;
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, cancel_transfer);
  const uint64_t id = bus.device->submit(rec->t);
  bool cancelNow = false;
  if (id) {
    std::lock_guard g(bus.m);
    // Only while the transfer is still queued: once its completion ran, the IRP is the
    // sender's again and may be gone.
    if (rec->use == use && rec->bus) {
      rec->id = id;
      cancelNow = irp->Cancel;
    }
  }
  if (cancelNow) bus.device->cancel(id);
  return STATUS_PENDING;
}

NTSTATUS submit_urb(const std::shared_ptr<UsbBus>& bus, PIRP irp, bool function) {
  auto* sl = IoGetCurrentIrpStackLocation(irp);
  if (sl->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB)
    return complete(irp, nullptr, 0, STATUS_INVALID_DEVICE_REQUEST);
  auto* urb = static_cast<PURB>(sl->Parameters.Others.Argument1);
  if (!urb || urb->UrbHeader.Length < sizeof(_URB_HEADER))
    return complete(irp, nullptr, 0, STATUS_INVALID_PARAMETER);
  if (!bus->device->connected()) return complete(irp, urb, USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED);
  switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_SELECT_CONFIGURATION: return select_configuration(*bus, irp, urb, function);
    case URB_FUNCTION_SELECT_INTERFACE: return select_interface(*bus, irp, urb);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
      if (urb->UrbHeader.Length < sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST)) break;
      return control_request(*bus, irp, urb);
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_CLASS_INTERFACE:
      if (urb->UrbHeader.Length < sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST)) break;
      return control_request(*bus, irp, urb);
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: return pipe_request(*bus, irp, urb);
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
      if (urb->UrbHeader.Length < sizeof(_URB_GET_CURRENT_FRAME_NUMBER)) break;
      urb->UrbGetCurrentFrameNumber.FrameNumber = bus->bus_frame();
      return complete(irp, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
    case URB_FUNCTION_ISOCH_TRANSFER: return transfer(*bus, irp, urb);
    default: return complete(irp, urb, USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_PARAMETER);
  }
  return complete(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
}

// The USBDI interface's routines; the bus context is the UsbBus.
void usbdi_reference(void*) {}
void usbdi_get_version(void*, void* info, ULONG* capabilities) {
  if (info) *static_cast<VersionInformation*>(info) = {0x600, 0x200};
  if (capabilities) *capabilities = 0;
}
NTSTATUS usbdi_query_bus_time(void* context, ULONG* frame) {
  if (!frame) return STATUS_INVALID_PARAMETER;
  *frame = static_cast<UsbBus*>(context)->bus_frame();
  return STATUS_SUCCESS;
}
NTSTATUS usbdi_submit_iso_out(void*, PURB) { return STATUS_NOT_SUPPORTED; }
NTSTATUS usbdi_query_bus_information(void*, ULONG, void*, ULONG*, ULONG*) { return STATUS_NOT_SUPPORTED; }
BOOLEAN usbdi_high_speed(void* context) {
  return static_cast<UsbBus*>(context)->device->speed() == hw::UsbSpeed::High ? TRUE : FALSE;
}

}  // namespace

namespace ks {

namespace {

void describe_on_bus(const std::shared_ptr<UsbBus>& bus, PhysicalDevice* dev, ULONG hubAddress, bool function) {
  dev->bus = "USB";
  dev->classGuid = "{4d36e96c-e325-11ce-bfc1-08002be10318}";
  dev->address = hubAddress;
  dev->uiNumber = hubAddress;
  dev->internalControl = [bus, function](PIRP irp) { return submit_urb(bus, irp, function); };
  dev->busInterfaces[USB_BUS_INTERFACE_USBDI_GUID] = [bus](IO_STACK_LOCATION* sl) -> NTSTATUS {
    auto* i = bus_interface_record<USB_BUS_INTERFACE_USBDI_V1>(sl, USB_BUSIF_USBDI_VERSION_1);
    if (!i) return STATUS_NOT_SUPPORTED;
    i->Size = sizeof(USB_BUS_INTERFACE_USBDI_V1);
    i->Version = USB_BUSIF_USBDI_VERSION_1;
    i->BusContext = bus.get();
    i->InterfaceReference = usbdi_reference;
    i->InterfaceDereference = usbdi_reference;
    i->GetUSBDIVersion = usbdi_get_version;
    i->QueryBusTime = usbdi_query_bus_time;
    i->SubmitIsoOutUrb = usbdi_submit_iso_out;
    i->QueryBusInformation = usbdi_query_bus_information;
    i->IsDeviceHighSpeed = usbdi_high_speed;
    return STATUS_SUCCESS;
  };
}

// "VID_xxxx&PID_xxxx" of the device descriptor.
std::string device_ids(const hw::UsbDevice& device, unsigned* vid, unsigned* pid) {
  const auto& d = device.device_descriptor();
  *vid = d.size() >= 12 ? static_cast<unsigned>(d[8] | d[9] << 8) : 0;
  *pid = d.size() >= 12 ? static_cast<unsigned>(d[10] | d[11] << 8) : 0;
  char ids[32];
  std::snprintf(ids, sizeof ids, "VID_%04X&PID_%04X", *vid, *pid);
  return ids;
}

}  // namespace

void describe_usb_device(hw::UsbDevice& device, PhysicalDevice* dev, ULONG hubAddress) {
  auto bus = std::make_shared<UsbBus>();
  bus->device = &device;
  unsigned vid = 0, pid = 0;
  dev->hardwareId = device_ids(device, &vid, &pid);
  describe_on_bus(bus, dev, hubAddress, false);
}

void describe_usb_functions(hw::UsbDevice& device, ULONG hubAddress,
                            const std::vector<std::pair<uint8_t, PhysicalDevice*>>& functions) {
  auto bus = std::make_shared<UsbBus>();
  bus->device = &device;
  unsigned vid = 0, pid = 0;
  const std::string ids = device_ids(device, &vid, &pid);
  // The parent's id: one per device and hub port.
  const unsigned parent = (vid << 16 | pid) ^ (hubAddress * 0x9E3779B1u);
  for (const auto& [number, dev] : functions) {
    char mi[16], name[48];
    std::snprintf(mi, sizeof mi, "&MI_%02X", number);
    std::snprintf(name, sizeof name, "6&%08X&0&%04X", parent, number);
    dev->hardwareId = ids + mi;
    dev->instanceName = name;
    describe_on_bus(bus, dev, hubAddress, true);
  }
}

}  // namespace ks

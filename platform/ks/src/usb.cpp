// The USBD request builders and parse routines that function drivers link.
#include "ks/usb.h"

#include <cstring>

#include "ks/kernel.h"

// Fills in USB request blocks that the caller supplies, finds descriptors inside a configuration
// block, and allocates the variable-length request that selects a configuration. The builders only
// store fields: they neither allocate nor clear, so members they don't set keep what the caller
// left there. Both parse routines rest on walk_end for their bound, and the Ex form calls
// USBD_ParseDescriptors repeatedly, resuming after each interface it rejects.
// USBD_CreateConfigurationRequestEx walks its list twice, first to size the block and then to fill
// it, so the list must not change during the call.
void UsbBuildGetDescriptorRequest(PURB urb, uint16_t length, uint8_t descriptorType, uint8_t index,
                                  uint16_t languageId, void* buffer, void* mdl, ULONG bufferLength, PURB link) {
  auto& r = urb->UrbControlDescriptorRequest;
  r.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
  r.Hdr.Length = length;
  r.TransferBufferLength = bufferLength;
  r.TransferBufferMDL = mdl;
  r.TransferBuffer = buffer;
  r.DescriptorType = descriptorType;
  r.Index = index;
  r.LanguageId = languageId;
  r.UrbLink = link;
}

void UsbBuildVendorRequest(PURB urb, uint16_t function, uint16_t length, ULONG transferFlags, uint8_t reservedBits,
                           uint8_t request, uint16_t value, uint16_t index, void* buffer, void* mdl,
                           ULONG bufferLength, PURB link) {
  auto& r = urb->UrbControlVendorClassRequest;
  r.Hdr.Function = function;
  r.Hdr.Length = length;
  r.TransferBufferLength = bufferLength;
  r.TransferBufferMDL = mdl;
  r.TransferBuffer = buffer;
  r.RequestTypeReservedBits = reservedBits;
  r.Request = request;
  r.Value = value;
  r.Index = index;
  r.TransferFlags = transferFlags;
  r.UrbLink = link;
}

void UsbBuildInterruptOrBulkTransferRequest(PURB urb, uint16_t length, USBD_PIPE_HANDLE pipe, void* buffer,
                                            void* mdl, ULONG bufferLength, ULONG flags, PURB link) {
  auto& r = urb->UrbBulkOrInterruptTransfer;
  r.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  r.Hdr.Length = length;
  r.PipeHandle = pipe;
  r.TransferBufferLength = bufferLength;
  r.TransferBufferMDL = mdl;
  r.TransferBuffer = buffer;
  r.TransferFlags = flags;
  r.UrbLink = link;
}

void UsbBuildSelectInterfaceRequest(PURB urb, uint16_t length, USBD_CONFIGURATION_HANDLE config,
                                    uint8_t interfaceNumber, uint8_t alternate) {
  auto& r = urb->UrbSelectInterface;
  r.Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
  r.Hdr.Length = length;
  r.ConfigurationHandle = config;
  r.Interface.AlternateSetting = alternate;
  r.Interface.InterfaceNumber = interfaceNumber;
  // The interface record gets what is left of the block after the fields before it, so length must
  // be at least that offset or the 16-bit result wraps.
  r.Interface.Length = static_cast<uint16_t>(length - offsetof(_URB_SELECT_INTERFACE, Interface));
}

namespace {

// The walkable extent of a configuration block: wTotalLength, never past what the caller
// says the buffer holds.
ULONG walk_end(const uint8_t* base, ULONG totalLength) {
  // Zero means there is nothing to walk. The size test also makes bytes 2 and 3 readable below.
  if (!base || totalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return 0;
  // Little-endian, read by bytes: 0x20, 0x01 gives 288, and with a totalLength of 256 the result
  // is 256.
  const ULONG declared = static_cast<ULONG>(base[2] | (base[3] << 8));
  return declared < totalLength ? declared : totalLength;
}

}  // namespace

USB_COMMON_DESCRIPTOR* USBD_ParseDescriptors(void* descriptorBuffer, ULONG totalLength, void* start, LONG type) {
  auto* base = static_cast<uint8_t*>(descriptorBuffer);
  auto* at = static_cast<uint8_t*>(start);
  if (!base || !at || at < base) return nullptr;
  // Here the caller's length is the block's; wTotalLength may only shorten it when the block
  // is a configuration descriptor.
  ULONG end = totalLength;
  // Four bytes cover the type and both bytes of wTotalLength. A configuration block shorter than
  // its own descriptor gets an end of zero, so the search finds nothing.
  if (totalLength >= 4 && base[1] == USB_CONFIGURATION_DESCRIPTOR_TYPE) end = walk_end(base, totalLength);
  size_t pos = static_cast<size_t>(at - base);
  while (pos + 2 <= end) {
    const uint8_t len = base[pos];
    // A length of zero would never advance pos, and one past the end is a cut-off descriptor. With
    // an end of 18, a 9-byte descriptor at 9 just fits; with 17 the search gives up.
    if (len < 2 || pos + len > end) return nullptr;
    if (base[pos + 1] == type) return reinterpret_cast<USB_COMMON_DESCRIPTOR*>(base + pos);
    pos += len;
  }
  return nullptr;
}

// A criterion of -1 matches any value. The limit is the descriptor's own wTotalLength, so the
// caller must hold that many readable bytes.
USB_INTERFACE_DESCRIPTOR* USBD_ParseConfigurationDescriptorEx(USB_CONFIGURATION_DESCRIPTOR* config, void* start,
                                                              LONG interfaceNumber, LONG alternate, LONG cls,
                                                              LONG subClass, LONG protocol) {
  if (!config) return nullptr;
  auto* base = reinterpret_cast<uint8_t*>(config);
  const ULONG end = walk_end(base, config->wTotalLength);
  if (!end) return nullptr;
  auto* at = static_cast<uint8_t*>(start);
  // The search starts past the configuration descriptor itself.
  if (at < base + config->bLength) at = base + config->bLength;
  while (auto* d = USBD_ParseDescriptors(base, end, at, USB_INTERFACE_DESCRIPTOR_TYPE)) {
    auto* i = reinterpret_cast<USB_INTERFACE_DESCRIPTOR*>(d);
    // The parser proves only that bLength bytes are in bounds, so a short interface descriptor is
    // skipped before its later fields are read.
    if (d->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR) &&
        (interfaceNumber == -1 || i->bInterfaceNumber == interfaceNumber) &&
        (alternate == -1 || i->bAlternateSetting == alternate) && (cls == -1 || i->bInterfaceClass == cls) &&
        (subClass == -1 || i->bInterfaceSubClass == subClass) && (protocol == -1 || i->bInterfaceProtocol == protocol))
      return i;
    // Without this step the same rejected descriptor would be found again forever.
    at = reinterpret_cast<uint8_t*>(d) + d->bLength;
  }
  return nullptr;
}

// The list ends at the first entry with a null InterfaceDescriptor. The caller owns the returned
// pool block, which keeps the config pointer rather than a copy of the descriptor.
PURB USBD_CreateConfigurationRequestEx(USB_CONFIGURATION_DESCRIPTOR* config, USBD_INTERFACE_LIST_ENTRY* list) {
  if (!config || !list || !list[0].InterfaceDescriptor) return nullptr;
  size_t size = offsetof(_URB_SELECT_CONFIGURATION, Interface);
  for (auto* e = list; e->InterfaceDescriptor; ++e) size += interface_information_size(e->InterfaceDescriptor->bNumEndpoints);
  // The header's Length has 16 bits. This bound also keeps each interface record's Length from
  // truncating.
  if (size > 0xFFFF) return nullptr;
  // Never smaller than the union, so that any of its records may be named through it.
  const size_t block = size < sizeof(URB) ? sizeof(URB) : size;
  auto* mem = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, block, 0x44425355u));
  if (!mem) return nullptr;
  std::memset(mem, 0, block);
  auto* urb = reinterpret_cast<PURB>(mem);
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  // Records the computed size, not the possibly larger allocation.
  urb->UrbHeader.Length = static_cast<uint16_t>(size);
  urb->UrbSelectConfiguration.ConfigurationDescriptor = config;
  size_t pos = offsetof(_URB_SELECT_CONFIGURATION, Interface);
  for (auto* e = list; e->InterfaceDescriptor; ++e) {
    auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(mem + pos);
    const ULONG pipes = e->InterfaceDescriptor->bNumEndpoints;
    info->Length = static_cast<uint16_t>(interface_information_size(pipes));
    info->InterfaceNumber = e->InterfaceDescriptor->bInterfaceNumber;
    info->AlternateSetting = e->InterfaceDescriptor->bAlternateSetting;
    info->NumberOfPipes = pipes;
    USBD_PIPE_INFORMATION* pipe = info->Pipes;
    for (ULONG p = 0; p < pipes; ++p) pipe[p].MaximumTransferSize = 0x10000;
    // Points into the request itself, so the entry is good only as long as the block is.
    e->Interface = info;
    pos += info->Length;
  }
  return urb;
}

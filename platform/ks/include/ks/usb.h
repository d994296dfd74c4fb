// USB for drivers on the I/O manager: descriptor records, URBs that a function driver sends
// down its stack with IOCTL_INTERNAL_USB_SUBMIT_URB, the USBD parse and request-building
// routines, and the USBDI bus interface. The bus side that serves these URBs against a
// simulated device is in the hal (ks/hal.h: describe_usb_device).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ks/io.h"

// ---- descriptors (USB 2.0 chapter 9, packed as on the wire) ----
#pragma pack(push, 1)
struct USB_DEVICE_DESCRIPTOR {
  uint8_t bLength, bDescriptorType;
  uint16_t bcdUSB;
  uint8_t bDeviceClass, bDeviceSubClass, bDeviceProtocol, bMaxPacketSize0;
  uint16_t idVendor, idProduct, bcdDevice;
  uint8_t iManufacturer, iProduct, iSerialNumber, bNumConfigurations;
};
struct USB_CONFIGURATION_DESCRIPTOR {
  // Packing matters here: with natural alignment this record would grow from 9 to 10 bytes, and
  // the descriptor behind it would be read one byte off.
  uint8_t bLength, bDescriptorType;
  // Covers this descriptor and the interface, endpoint and other descriptors that follow it, not
  // just these 9 bytes; it bounds a parse of the whole block.
  uint16_t wTotalLength;
  uint8_t bNumInterfaces, bConfigurationValue, iConfiguration, bmAttributes, MaxPower;
};
struct USB_INTERFACE_DESCRIPTOR {
  uint8_t bLength, bDescriptorType, bInterfaceNumber, bAlternateSetting, bNumEndpoints, bInterfaceClass,
      bInterfaceSubClass, bInterfaceProtocol, iInterface;
};
struct USB_ENDPOINT_DESCRIPTOR {
  // Bit 7 of the address is the direction (set: IN) and the low four bits the endpoint number, so
  // 0x81 is IN endpoint 1. The low two bits of bmAttributes are the transfer type, numbered as in
  // USBD_PIPE_TYPE.
  uint8_t bLength, bDescriptorType, bEndpointAddress, bmAttributes;
  // More than a byte count on high-speed periodic endpoints: bits 0-10 are the size and bits 11-12
  // the extra transactions per microframe. 0x1400 means 1024 bytes three times, not 5120.
  uint16_t wMaxPacketSize;
  uint8_t bInterval;
};
// The two bytes that begin each descriptor, enough to step over kinds a driver doesn't know.
// bLength is the distance to the next one, so a walk that trusted a zero length would never
// advance.
struct USB_COMMON_DESCRIPTOR {
  uint8_t bLength, bDescriptorType;
};
#pragma pack(pop)
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18 && sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9 && sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);
constexpr uint8_t USB_DEVICE_DESCRIPTOR_TYPE = 1, USB_CONFIGURATION_DESCRIPTOR_TYPE = 2,
                  USB_STRING_DESCRIPTOR_TYPE = 3, USB_INTERFACE_DESCRIPTOR_TYPE = 4, USB_ENDPOINT_DESCRIPTOR_TYPE = 5;

// ---- URBs ----
constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_URB = 0x220003;

// Function codes choose which member of the URB union applies. Since this one is 0, a zero-filled
// URB reads as a select-configuration request with a null descriptor, which means unconfigure.
constexpr uint16_t URB_FUNCTION_SELECT_CONFIGURATION = 0x0000;
constexpr uint16_t URB_FUNCTION_SELECT_INTERFACE = 0x0001;
constexpr uint16_t URB_FUNCTION_ABORT_PIPE = 0x0002;
constexpr uint16_t URB_FUNCTION_GET_CURRENT_FRAME_NUMBER = 0x0007;
constexpr uint16_t URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
constexpr uint16_t URB_FUNCTION_ISOCH_TRANSFER = 0x000A;
constexpr uint16_t URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
constexpr uint16_t URB_FUNCTION_VENDOR_DEVICE = 0x0017;
constexpr uint16_t URB_FUNCTION_VENDOR_INTERFACE = 0x0018;
constexpr uint16_t URB_FUNCTION_CLASS_INTERFACE = 0x001B;
constexpr uint16_t URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL = 0x001E;

constexpr ULONG USBD_TRANSFER_DIRECTION_IN = 0x01;
constexpr ULONG USBD_SHORT_TRANSFER_OK = 0x02;
// The bus chooses the first frame itself, so the caller need not work out StartFrame.
constexpr ULONG USBD_START_ISO_TRANSFER_ASAP = 0x04;

using USBD_STATUS = LONG;
constexpr USBD_STATUS USBD_STATUS_SUCCESS = 0;
// Positive, so USBD_SUCCESS accepts it: that test alone does not tell a finished request from one
// still under way.
constexpr USBD_STATUS USBD_STATUS_PENDING = 0x40000000;
constexpr USBD_STATUS USBD_STATUS_STALL_PID = static_cast<LONG>(0xC0000004);
constexpr USBD_STATUS USBD_STATUS_DATA_UNDERRUN = static_cast<LONG>(0xC0000009);
constexpr USBD_STATUS USBD_STATUS_CANCELED = static_cast<LONG>(0xC0010000);
constexpr USBD_STATUS USBD_STATUS_DEVICE_GONE = static_cast<LONG>(0xC0007000);
constexpr USBD_STATUS USBD_STATUS_INVALID_URB_FUNCTION = static_cast<LONG>(0x80000200);
constexpr USBD_STATUS USBD_STATUS_INVALID_PARAMETER = static_cast<LONG>(0x80000300);
constexpr USBD_STATUS USBD_STATUS_INVALID_PIPE_HANDLE = static_cast<LONG>(0x80000600);
constexpr USBD_STATUS USBD_STATUS_NO_BANDWIDTH = static_cast<LONG>(0x80000700);
// Tests the sign bit only. This is not the opposite of USBD_ERROR: 0x80000300 is negative and so
// no success, but its top two bits are 2, so it is no error either. Code that must catch every
// failure tests for !USBD_SUCCESS.
constexpr bool USBD_SUCCESS(USBD_STATUS s) { return s >= 0; }
// Both top bits must be set: 0xC0000004 >> 30 is 3. The cast to unsigned keeps the shift from
// copying the sign bit, which would give -1 instead.
constexpr bool USBD_ERROR(USBD_STATUS s) { return static_cast<ULONG>(s) >> 30 == 3; }

using USBD_PIPE_HANDLE = void*;
using USBD_CONFIGURATION_HANDLE = void*;
using USBD_INTERFACE_HANDLE = void*;
enum USBD_PIPE_TYPE { UsbdPipeTypeControl = 0, UsbdPipeTypeIsochronous = 1, UsbdPipeTypeBulk = 2,
                      UsbdPipeTypeInterrupt = 3 };

struct USBD_PIPE_INFORMATION {
  uint16_t MaximumPacketSize;
  uint8_t EndpointAddress;
  uint8_t Interval;
  USBD_PIPE_TYPE PipeType;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG MaximumTransferSize;
  ULONG PipeFlags;
};
struct USBD_INTERFACE_INFORMATION {
  uint16_t Length;  // of this record with all its pipes
  uint8_t InterfaceNumber;
  uint8_t AlternateSetting;
  uint8_t Class, SubClass, Protocol, Reserved;
  USBD_INTERFACE_HANDLE InterfaceHandle;
  // Four bytes of padding follow, because the pipe records hold pointers and start at offset 24.
  ULONG NumberOfPipes;
  USBD_PIPE_INFORMATION Pipes[1];
};
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24 && sizeof(USBD_INTERFACE_INFORMATION) == 48);
// The record already holds one pipe, so 0 and 1 pipes both give 48 bytes and 3 give 48 + 2 * 24 =
// 96. Without the test for zero, `pipes - 1` would wrap to 4294967295.
constexpr size_t interface_information_size(ULONG pipes) {
  return sizeof(USBD_INTERFACE_INFORMATION) + (pipes ? pipes - 1 : 0) * sizeof(USBD_PIPE_INFORMATION);
}

// Begins every member of the URB union, so Function can be read before the request's kind is
// known.
struct _URB_HEADER {
  uint16_t Length;
  uint16_t Function;
  USBD_STATUS Status;
  void* UsbdDeviceHandle;
  ULONG UsbdFlags;
};
struct _URB_HCD_AREA {
  void* Reserved8[8];
};
struct _URB_SELECT_CONFIGURATION {
  _URB_HEADER Hdr;
  USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor;  // null: unconfigure
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  // Records vary in size, so the next one is found by adding this one's Length, not sizeof: after
  // an interface with 3 pipes it starts 96 bytes on.
  USBD_INTERFACE_INFORMATION Interface;  // one record per interface follows
};
struct _URB_SELECT_INTERFACE {
  _URB_HEADER Hdr;
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  USBD_INTERFACE_INFORMATION Interface;
};
struct _URB_PIPE_REQUEST {
  _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG Reserved;
};
struct _URB_GET_CURRENT_FRAME_NUMBER {
  _URB_HEADER Hdr;
  ULONG FrameNumber;
};
// The buffer length, buffer and MDL lie at offsets 36, 40 and 48, as in the vendor, bulk and
// isochronous records; Reserved0 fills the place where those keep TransferFlags.
struct _URB_CONTROL_DESCRIPTOR_REQUEST {
  _URB_HEADER Hdr;
  void* Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;
  void* TransferBuffer;
  void* TransferBufferMDL;
  void* UrbLink;
  _URB_HCD_AREA hca;
  uint16_t Reserved1;
  uint8_t Index;
  uint8_t DescriptorType;
  uint16_t LanguageId;
  uint16_t Reserved2;
};
struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
  _URB_HEADER Hdr;
  void* Reserved;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  void* TransferBuffer;
  void* TransferBufferMDL;
  void* UrbLink;
  _URB_HCD_AREA hca;
  uint8_t RequestTypeReservedBits;
  uint8_t Request;
  uint16_t Value;
  uint16_t Index;
  uint16_t Reserved1;
};
struct _URB_BULK_OR_INTERRUPT_TRANSFER {
  _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  void* TransferBuffer;
  void* TransferBufferMDL;
  void* UrbLink;
  _URB_HCD_AREA hca;
};
struct USBD_ISO_PACKET_DESCRIPTOR {
  // Counted from the start of the transfer buffer. Three packets of 1024 bytes have offsets 0,
  // 1024 and 2048, and a short one leaves a gap, since the next packet's data does not move up.
  ULONG Offset;
  ULONG Length;
  USBD_STATUS Status;
};
struct _URB_ISOCH_TRANSFER {
  _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  void* TransferBuffer;
  void* TransferBufferMDL;
  void* UrbLink;
  _URB_HCD_AREA hca;
  ULONG StartFrame;
  ULONG NumberOfPackets;
  ULONG ErrorCount;
  USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};
// As large as its largest member, the isochronous record with one packet: 152 bytes. Requests with
// more packets, or more than 4 pipes in an interface, need memory sized by the functions below.
struct URB {
  union {
    _URB_HEADER UrbHeader;
    _URB_SELECT_INTERFACE UrbSelectInterface;
    _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
    _URB_PIPE_REQUEST UrbPipeRequest;
    _URB_GET_CURRENT_FRAME_NUMBER UrbGetCurrentFrameNumber;
    _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
    _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
    _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
  };
};
using PURB = URB*;
static_assert(sizeof(_URB_HEADER) == 24 && sizeof(_URB_PIPE_REQUEST) == 40);
static_assert(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) == 128 && sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST) == 136);
// 56 is where the first pipe starts: 24 bytes of header, 8 of configuration handle and 24 of
// interface fields.
static_assert(sizeof(_URB_SELECT_INTERFACE) == 56 + sizeof(USBD_PIPE_INFORMATION));
static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12);
constexpr size_t GET_SELECT_INTERFACE_REQUEST_SIZE(ULONG pipes) {
  return sizeof(_URB_SELECT_INTERFACE) + (pipes ? pipes - 1 : 0) * sizeof(USBD_PIPE_INFORMATION);
}
// Gives 152 bytes for 0 or 1 packet and 152 + 7 * 12 = 236 for 8. The header's Length has 16 bits,
// so a URB of more than 5449 packets can't state its size there.
constexpr size_t GET_ISO_URB_SIZE(ULONG packets) {
  return sizeof(_URB_ISOCH_TRANSFER) + (packets ? packets - 1 : 0) * sizeof(USBD_ISO_PACKET_DESCRIPTOR);
}

// ---- request builders (the kit's macros as functions) ----
void UsbBuildGetDescriptorRequest(PURB urb, uint16_t length, uint8_t descriptorType, uint8_t index,
                                  uint16_t languageId, void* buffer, void* mdl, ULONG bufferLength, PURB link);
// `function` selects vendor or class and device or interface, as these requests share one record.
// `length` is the size of the URB, `bufferLength` that of the data.
void UsbBuildVendorRequest(PURB urb, uint16_t function, uint16_t length, ULONG transferFlags,
                           uint8_t reservedBits, uint8_t request, uint16_t value, uint16_t index, void* buffer,
                           void* mdl, ULONG bufferLength, PURB link);
void UsbBuildInterruptOrBulkTransferRequest(PURB urb, uint16_t length, USBD_PIPE_HANDLE pipe, void* buffer,
                                            void* mdl, ULONG bufferLength, ULONG flags, PURB link);
void UsbBuildSelectInterfaceRequest(PURB urb, uint16_t length, USBD_CONFIGURATION_HANDLE config,
                                    uint8_t interfaceNumber, uint8_t alternate);

// ---- USBD parse routines (bounds-checked against wTotalLength and the block) ----
// The first descriptor of `type` at or after `start` inside the configuration; null when none.
USB_COMMON_DESCRIPTOR* USBD_ParseDescriptors(void* descriptorBuffer, ULONG totalLength, void* start, LONG type);
// The interface descriptor matching the given fields (-1: any) at or after `start`; null when none.
USB_INTERFACE_DESCRIPTOR* USBD_ParseConfigurationDescriptorEx(USB_CONFIGURATION_DESCRIPTOR* config, void* start,
                                                              LONG interfaceNumber, LONG alternate, LONG cls,
                                                              LONG subClass, LONG protocol);
// The list is passed without a count: an entry with a null InterfaceDescriptor ends it, so n
// interfaces take n + 1 entries.
struct USBD_INTERFACE_LIST_ENTRY {
  USB_INTERFACE_DESCRIPTOR* InterfaceDescriptor;
  USBD_INTERFACE_INFORMATION* Interface;  // filled by the builder, points into the URB
};
// A select-configuration URB (pool memory, ExFreePool) sized for the listed interfaces and
// their endpoints; null when the list is empty or the memory is short.
PURB USBD_CreateConfigurationRequestEx(USB_CONFIGURATION_DESCRIPTOR* config, USBD_INTERFACE_LIST_ENTRY* list);

// ---- the USBDI bus interface ----
// {B1A96A13-3DE0-4574-9B01-C08FEAB318D6}
constexpr GUID USB_BUS_INTERFACE_USBDI_GUID = {0xb1a96a13, 0x3de0, 0x4574,
                                               {0x9b, 0x01, 0xc0, 0x8f, 0xea, 0xb3, 0x18, 0xd6}};
constexpr uint16_t USB_BUSIF_USBDI_VERSION_1 = 1;
// Direct calls into the bus driver, made without sending a URB down the stack. BusContext goes
// back as the first argument of each call, and each reference taken is paired with one
// InterfaceDereference.
struct USB_BUS_INTERFACE_USBDI_V1 {
  uint16_t Size;
  uint16_t Version;
  void* BusContext;
  void (*InterfaceReference)(void* context);
  void (*InterfaceDereference)(void* context);
  void (*GetUSBDIVersion)(void* context, void* versionInformation, ULONG* hcdCapabilities);
  NTSTATUS (*QueryBusTime)(void* context, ULONG* currentUsbFrame);
  NTSTATUS (*SubmitIsoOutUrb)(void* context, PURB urb);
  NTSTATUS (*QueryBusInformation)(void* context, ULONG level, void* buffer, ULONG* length, ULONG* actualLength);
  BOOLEAN (*IsDeviceHighSpeed)(void* context);
};
static_assert(sizeof(USB_BUS_INTERFACE_USBDI_V1) == 72);

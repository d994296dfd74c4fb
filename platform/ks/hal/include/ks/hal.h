// The kernel layer on a simulated machine: register and port windows mapped from translated
// resources (accessed only through the READ_/WRITE_ calls, which reach the board model), the
// machine's interrupt lines behind connected vectors, DMA adapters with common buffers and
// the mapping of streamed frames, checked by the machine's bus-master rules. A host or a test
// attaches one machine before starting drivers.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "hw/machine.h"
#include "hw/usb.h"
#include "ks/avstream.h"
#include "ks/pnp.h"

namespace ks {

// Attaches the machine (null: none). Only while no driver runs.
void attach_machine(hw::Machine* machine);
hw::Machine* attached_machine();

// A physical device for a plugged PCI function: ids, bus position, requester, configuration
// space, and raw and translated resources (memory and port BARs, its interrupt line).
void describe_pci_device(hw::Machine& machine, hw::PciFunction& f, PhysicalDevice* dev);

// A physical device for a USB device on a hub port: bus "USB", "VID_xxxx&PID_xxxx" from its
// device descriptor, the hub address as address and UI number, URBs served against `device`
// and the USBDI bus interface (version 1). `device` outlives the physical device.
void describe_usb_device(hw::UsbDevice& device, PhysicalDevice* dev, ULONG hubAddress);
// The functions of a composite USB device, each a physical device of its own as the system's
// composite parent makes them: "VID_xxxx&PID_xxxx&MI_nn" for interface nn and the instance
// name the parent gives ("6&<parent>&0&00nn", so that two functions of one device differ in
// the two places of their interface number), the hub address as address and UI number, the
// USBDI bus interface. They share the device's URB service; a function's configuration
// selection leaves a device already in that configuration as it is (the other functions keep
// their settings) and sets up the interfaces it lists.
void describe_usb_functions(hw::UsbDevice& device, ULONG hubAddress,
                            const std::vector<std::pair<uint8_t, PhysicalDevice*>>& functions);

// The largest common buffer an adapter hands out (0: no limit beyond the bus space), for tests
// of drivers that fall back to scatter/gather when a large buffer is refused.
void set_common_buffer_limit(size_t bytes);

// Register windows mapped now (the unload check wants none).
size_t live_io_mappings();

}  // namespace ks

enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };
// The returned address is a token of the window: only the READ_/WRITE_REGISTER calls use it.
void* MmMapIoSpace(LARGE_INTEGER physical, SIZE_T length, MEMORY_CACHING_TYPE cache);
void MmUnmapIoSpace(void* base, SIZE_T length);

uint8_t READ_REGISTER_UCHAR(volatile uint8_t* r);
uint16_t READ_REGISTER_USHORT(volatile uint16_t* r);
ULONG READ_REGISTER_ULONG(volatile ULONG* r);
void WRITE_REGISTER_UCHAR(volatile uint8_t* r, uint8_t v);
void WRITE_REGISTER_USHORT(volatile uint16_t* r, uint16_t v);
void WRITE_REGISTER_ULONG(volatile ULONG* r, ULONG v);
// Ports: the address is the translated port number.
uint8_t READ_PORT_UCHAR(volatile uint8_t* port);
uint16_t READ_PORT_USHORT(volatile uint16_t* port);
ULONG READ_PORT_ULONG(volatile ULONG* port);
void WRITE_PORT_UCHAR(volatile uint8_t* port, uint8_t v);
void WRITE_PORT_USHORT(volatile uint16_t* port, uint16_t v);
void WRITE_PORT_ULONG(volatile ULONG* port, ULONG v);
// Orders register accesses: each access already goes through the machine's lock, so this
// only keeps the compiler from moving memory accesses across it.
void KeMemoryBarrier();

// ---- DMA ----
struct DMA_ADAPTER;
struct DEVICE_DESCRIPTION {
  ULONG Version;
  BOOLEAN Master;
  BOOLEAN ScatterGather;
  BOOLEAN DemandMode;
  BOOLEAN AutoInitialize;
  BOOLEAN Dma32BitAddresses;
  BOOLEAN IgnoreCount;
  BOOLEAN Reserved1;
  BOOLEAN Dma64BitAddresses;
  ULONG BusNumber;
  ULONG DmaChannel;
  ULONG InterfaceType;
  ULONG DmaWidth;
  ULONG DmaSpeed;
  ULONG MaximumLength;
  ULONG DmaPort;
};
constexpr ULONG PCIBus = 5;
struct SCATTER_GATHER_ELEMENT {
  LARGE_INTEGER Address;
  ULONG Length;
  ULONG_PTR Reserved;
};
struct SCATTER_GATHER_LIST {
  ULONG NumberOfElements;
  ULONG_PTR Reserved;
  SCATTER_GATHER_ELEMENT Elements[1];
};
using PDRIVER_LIST_CONTROL = void (*)(PDEVICE_OBJECT device, PIRP irp, SCATTER_GATHER_LIST* list, void* context);
struct DMA_OPERATIONS {
  ULONG Size;
  void (*PutDmaAdapter)(DMA_ADAPTER* adapter);
  void* (*AllocateCommonBuffer)(DMA_ADAPTER* adapter, ULONG length, LARGE_INTEGER* logical, BOOLEAN cacheEnabled);
  void (*FreeCommonBuffer)(DMA_ADAPTER* adapter, ULONG length, LARGE_INTEGER logical, void* virtualAddress,
                           BOOLEAN cacheEnabled);
  // Maps [virtualAddress, +length) for the device and calls `routine` with the list (split at
  // pages); the list stays valid until PutScatterGatherList.
  NTSTATUS (*GetScatterGatherList)(DMA_ADAPTER* adapter, PDEVICE_OBJECT device, void* mdl, void* virtualAddress,
                                   ULONG length, PDRIVER_LIST_CONTROL routine, void* context, BOOLEAN writeToDevice);
  void (*PutScatterGatherList)(DMA_ADAPTER* adapter, SCATTER_GATHER_LIST* list, BOOLEAN writeToDevice);
};
struct DMA_ADAPTER {
  USHORT Version;
  USHORT Size;
  DMA_OPERATIONS* DmaOperations;
};
DMA_ADAPTER* IoGetDmaAdapter(PDEVICE_OBJECT pdo, DEVICE_DESCRIPTION* description, ULONG* mapRegisters);
// Contiguous memory below `highest` with its bus address.
void* MmAllocateContiguousMemory(SIZE_T length, LARGE_INTEGER highest);
void MmFreeContiguousMemory(void* base);
LARGE_INTEGER MmGetPhysicalAddress(void* base);

// ---- PCI bus interface ----
// The standard bus interface a PCI bus driver answers to IRP_MN_QUERY_INTERFACE: configuration
// space reads and writes through the function's bus (data type PCI_WHICHSPACE_CONFIG).
inline constexpr GUID GUID_BUS_INTERFACE_STANDARD = {0x496B8280, 0x6F25, 0x11D0,
                                                     {0xBE, 0xAF, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}};
constexpr ULONG PCI_WHICHSPACE_CONFIG = 0;
constexpr uint16_t PCI_BUS_INTERFACE_STANDARD_VERSION = 1;
struct BUS_INTERFACE_STANDARD {
  uint16_t Size;
  uint16_t Version;
  void* Context;
  void (*InterfaceReference)(void* context);
  void (*InterfaceDereference)(void* context);
  void* TranslateBusAddress;  // not offered
  void* GetDmaAdapter;        // not offered (IoGetDmaAdapter serves drivers)
  // Bytes copied, clipped at the end of the space.
  ULONG (*SetBusData)(void* context, ULONG dataType, void* buffer, ULONG offset, ULONG length);
  ULONG (*GetBusData)(void* context, ULONG dataType, void* buffer, ULONG offset, ULONG length);
};

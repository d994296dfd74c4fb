// The stream class for minidrivers in user space: a minidriver registers its adapter (interrupt,
// request, cancel and time-out routines, extension sizes, DMA needs) and receives every device
// and stream request as a stream request block (SRB). The class runs on the AVStream layer:
// each adapter's streams become the pins of one filter that user mode finds and opens through
// the KS view and proxy like any other, its property sets are checked against their items'
// sizes before the minidriver sees them, and the frames user mode queues reach the streams
// as data SRBs. One LP64 layout: pointers in the records are 8 bytes.
#pragma once

#include <cstdint>
#include <functional>

#include "ks/avstream.h"
#include "ks/hal.h"

// ---- request codes ----
enum SRB_COMMAND : ULONG {
  // Stream requests.
  SRB_READ_DATA = 1,
  SRB_WRITE_DATA = 2,
  SRB_GET_STREAM_STATE = 3,
  SRB_SET_STREAM_STATE = 4,
  SRB_SET_STREAM_PROPERTY = 5,
  SRB_GET_STREAM_PROPERTY = 6,
  SRB_OPEN_MASTER_CLOCK = 7,
  SRB_INDICATE_MASTER_CLOCK = 8,
  SRB_UNKNOWN_STREAM_COMMAND = 9,
  SRB_SET_STREAM_RATE = 10,
  SRB_PROPOSE_DATA_FORMAT = 11,
  SRB_CLOSE_MASTER_CLOCK = 12,
  SRB_PROPOSE_STREAM_RATE = 13,
  SRB_SET_DATA_FORMAT = 14,
  SRB_GET_DATA_FORMAT = 15,
  SRB_BEGIN_FLUSH = 16,
  SRB_END_FLUSH = 17,
  // Device requests.
  SRB_GET_STREAM_INFO = 0x100,
  SRB_OPEN_STREAM = 0x101,
  SRB_CLOSE_STREAM = 0x102,
  SRB_OPEN_DEVICE_INSTANCE = 0x103,
  SRB_CLOSE_DEVICE_INSTANCE = 0x104,
  SRB_GET_DEVICE_PROPERTY = 0x105,
  SRB_SET_DEVICE_PROPERTY = 0x106,
  SRB_INITIALIZE_DEVICE = 0x107,
  SRB_CHANGE_POWER_STATE = 0x108,
  SRB_UNINITIALIZE_DEVICE = 0x109,
  SRB_UNKNOWN_DEVICE_COMMAND = 0x10A,
  SRB_PAGING_OUT_DRIVER = 0x10B,
  SRB_GET_DATA_INTERSECTION = 0x10C,
  SRB_INITIALIZATION_COMPLETE = 0x10D,
  SRB_SURPRISE_REMOVAL = 0x10E,
};

constexpr ULONG SRB_HW_FLAGS_DATA_TRANSFER = 0x01;
constexpr ULONG SRB_HW_FLAGS_STREAM_REQUEST = 0x02;

struct HW_STREAM_REQUEST_BLOCK;
struct HW_STREAM_OBJECT;
using PHW_STREAM_REQUEST_BLOCK = HW_STREAM_REQUEST_BLOCK*;
using PHW_STREAM_OBJECT = HW_STREAM_OBJECT*;

using PHW_RECEIVE_DEVICE_SRB = void (*)(PHW_STREAM_REQUEST_BLOCK srb);
using PHW_RECEIVE_STREAM_DATA_SRB = void (*)(PHW_STREAM_REQUEST_BLOCK srb);
using PHW_RECEIVE_STREAM_CONTROL_SRB = void (*)(PHW_STREAM_REQUEST_BLOCK srb);
using PHW_CANCEL_SRB = void (*)(PHW_STREAM_REQUEST_BLOCK srb);
using PHW_REQUEST_TIMEOUT_HANDLER = void (*)(PHW_STREAM_REQUEST_BLOCK srb);
using PHW_INTERRUPT = BOOLEAN (*)(void* deviceExtension);
using PHW_TIMER_ROUTINE = void (*)(void* context);
using PHW_PRIORITY_ROUTINE = void (*)(void* context);

// ---- records ----
struct HW_TIME_CONTEXT {
  void* HwDeviceExtension;
  PHW_STREAM_OBJECT HwStreamObject;
  ULONG Function;
  ULONGLONG Time;
  ULONGLONG SystemTime;
};
using PHW_CLOCK_FUNCTION = void (*)(HW_TIME_CONTEXT* context);
struct HW_CLOCK_OBJECT {
  PHW_CLOCK_FUNCTION HwClockFunction;
  ULONG ClockSupportFlags;
  ULONG Reserved[2];
};

struct HW_STREAM_OBJECT {
  ULONG SizeOfThisPacket;
  ULONG StreamNumber;
  void* HwStreamExtension;
  PHW_RECEIVE_STREAM_DATA_SRB ReceiveDataPacket;
  PHW_RECEIVE_STREAM_CONTROL_SRB ReceiveControlPacket;
  HW_CLOCK_OBJECT HwClockObject;
  BOOLEAN Dma;
  BOOLEAN Pio;
  void* HwDeviceExtension;
  ULONG StreamHeaderMediaSpecific;  // bytes after each stream header that the stream uses
  ULONG StreamHeaderWorkspace;
  BOOLEAN Allocator;
  void* HwEventRoutine;
  ULONG Reserved[2];
};

// The categories (and, unused here, nodes and connections) of the adapter's filter.
struct KSTOPOLOGY {
  ULONG CategoriesCount;
  const GUID* Categories;
  ULONG TopologyNodesCount;
  const GUID* TopologyNodes;
  ULONG TopologyConnectionsCount;
  const KSTOPOLOGY_CONNECTION* TopologyConnections;
  const GUID* TopologyNodesNames;
  ULONG Reserved;
};

struct HW_STREAM_HEADER {
  ULONG NumberOfStreams;
  ULONG SizeOfHwStreamInformation;
  ULONG NumDevPropArrayEntries;
  const KSPROPERTY_SET* DevicePropertiesArray;
  ULONG NumDevEventArrayEntries;
  const KSEVENT_SET* DeviceEventsArray;
  const KSTOPOLOGY* Topology;
  void* DeviceEventRoutine;
  LONG NumDevMethodArrayEntries;
  const KSMETHOD_SET* DeviceMethodsArray;
};

struct HW_STREAM_INFORMATION {
  ULONG NumberOfPossibleInstances;
  KSPIN_DATAFLOW DataFlow;
  BOOLEAN DataAccessible;
  ULONG NumberOfFormatArrayEntries;
  const KSDATARANGE* const* StreamFormatsArray;
  void* ClassReserved[4];
  ULONG NumStreamPropArrayEntries;
  const KSPROPERTY_SET* StreamPropertiesArray;
  ULONG NumStreamEventArrayEntries;
  const KSEVENT_SET* StreamEventsArray;
  const GUID* Category;
  const GUID* Name;
  ULONG MediumsCount;
  const KSPIN_MEDIUM* Mediums;
  BOOLEAN BridgeStream;
  ULONG Reserved[2];
};

struct HW_STREAM_DESCRIPTOR {
  HW_STREAM_HEADER StreamHeader;
  HW_STREAM_INFORMATION StreamInfo[1];
};

struct STREAM_PROPERTY_DESCRIPTOR {
  KSPROPERTY* Property;
  ULONG PropertySetID;  // index of the set in the array the request matched
  void* PropertyInfo;
  ULONG PropertyInputSize;
  ULONG PropertyOutputSize;
};

struct STREAM_DATA_INTERSECT_INFO {
  ULONG StreamNumber;
  KSDATARANGE* DataRange;
  void* DataFormatBuffer;
  ULONG SizeOfDataFormatBuffer;
};

struct STREAM_TIME_REFERENCE {
  KSTIME CurrentOnboardClockValue;
  LARGE_INTEGER OnboardClockFrequency;
  LARGE_INTEGER CurrentSystemTime;
  ULONG Reserved[2];
};

// Memory ranges arrive mapped: RangeStart holds the window's address for the READ_/WRITE_
// register calls. Port ranges hold the port number.
struct ACCESS_RANGE {
  LARGE_INTEGER RangeStart;
  ULONG RangeLength;
  BOOLEAN RangeInMemory;
};

struct PORT_CONFIGURATION_INFORMATION {
  ULONG SizeOfThisPacket;
  void* HwDeviceExtension;
  PDEVICE_OBJECT ClassDeviceObject;
  PDEVICE_OBJECT PhysicalDeviceObject;  // the device below the class's (where requests go on)
  ULONG SystemIoBusNumber;
  ULONG AdapterInterfaceType;
  ULONG BusInterruptLevel;
  ULONG BusInterruptVector;
  KINTERRUPT_MODE InterruptMode;
  ULONG DmaChannel;
  ULONG NumberOfAccessRanges;
  ACCESS_RANGE* AccessRanges;
  ULONG StreamDescriptorSize;  // the minidriver sets it during initialisation
  PIRP Irp;
  PKINTERRUPT InterruptObject;
  DMA_ADAPTER* DmaAdapterObject;
  PDEVICE_OBJECT RealPhysicalDeviceObject;  // the bus's device at the bottom of the stack
  ULONG Reserved[1];
};

// Scatter/gather element of a data request on a DMA stream.
struct KSSCATTER_GATHER {
  LARGE_INTEGER PhysicalAddress;
  ULONG Length;
};

struct HW_STREAM_REQUEST_BLOCK {
  ULONG SizeOfThisPacket;
  SRB_COMMAND Command;
  NTSTATUS Status;
  PHW_STREAM_OBJECT StreamObject;
  void* HwDeviceExtension;
  void* SRBExtension;
  union {
    KSSTREAM_HEADER* DataBufferArray;
    HW_STREAM_DESCRIPTOR* StreamBuffer;
    KSSTATE StreamState;
    STREAM_TIME_REFERENCE* TimeReference;
    STREAM_PROPERTY_DESCRIPTOR* PropertyInfo;
    KSDATAFORMAT* OpenFormat;
    PORT_CONFIGURATION_INFORMATION* ConfigInfo;
    HANDLE MasterClockHandle;
    DEVICE_POWER_STATE DeviceState;
    STREAM_DATA_INTERSECT_INFO* IntersectInfo;
    void* FilterTypeIndex;
  } CommandData;
  ULONG NumberOfBuffers;
  ULONG TimeoutCounter;   // seconds left; the class counts it down while the request is out
  ULONG TimeoutOriginal;  // 0: no time-out
  PHW_STREAM_REQUEST_BLOCK NextSRB;
  PIRP Irp;
  ULONG Flags;
  void* HwInstanceExtension;
  union {
    ULONG NumberOfBytesToTransfer;
    ULONG ActualBytesTransferred;
  };
  KSSCATTER_GATHER* ScatterGatherBuffer;
  ULONG NumberOfPhysicalPages;
  ULONG NumberOfScatterGatherElements;
  ULONG_PTR Reserved[2];
};

struct HW_INITIALIZATION_DATA {
  ULONG HwInitializationDataSize;
  PHW_INTERRUPT HwInterrupt;
  PHW_RECEIVE_DEVICE_SRB HwReceivePacket;
  PHW_CANCEL_SRB HwCancelPacket;
  PHW_REQUEST_TIMEOUT_HANDLER HwRequestTimeoutHandler;
  ULONG DeviceExtensionSize;
  ULONG PerRequestExtensionSize;
  ULONG PerStreamExtensionSize;
  ULONG FilterInstanceExtensionSize;
  BOOLEAN BusMasterDMA;
  BOOLEAN Dma24BitAddresses;
  ULONG BufferAlignment;
  BOOLEAN TurnOffSynchronization;
  ULONG DmaBufferSize;
  ULONG NumNameExtensions;
  const char* const* NameExtensionArray;
};

constexpr NTSTATUS STATUS_REVISION_MISMATCH = hr_from_u32(0xC0000059);

// ---- calls ----
enum STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE {
  ReadyForNextDeviceRequest = 0,
  DeviceRequestComplete = 1,
  SignalMultipleDeviceEvents = 2,
  SignalDeviceEvent = 3,
  DeleteDeviceEvent = 4,
};
enum STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE {
  ReadyForNextStreamDataRequest = 0,
  ReadyForNextStreamControlRequest = 1,
  HardwareStarved = 2,
  StreamRequestComplete = 3,
  SignalMultipleStreamEvents = 4,
  SignalStreamEvent = 5,
  DeleteStreamEvent = 6,
};
enum STREAM_PRIORITY { High = 0, Dispatch = 1, Low = 2, LowToHigh = 3 };
enum STREAM_BUFFER_TYPE { PerRequestExtension = 0, DmaBuffer = 1, SRBDataBuffer = 2 };
using STREAM_PHYSICAL_ADDRESS = LARGE_INTEGER;

// Registers the adapter's routines; the driver's plug-and-play, power, create, close and
// device-control entries become the class's. Refuses an initialisation record whose size or
// request entry is missing.
NTSTATUS StreamClassRegisterAdapter(PDRIVER_OBJECT driver, const char* registryPath,
                                    const HW_INITIALIZATION_DATA* hwInitializationData);
// A device request is done (DeviceRequestComplete) or the minidriver takes the next one.
void StreamClassDeviceNotification(STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE type, void* hwDeviceExtension,
                                   PHW_STREAM_REQUEST_BLOCK srb = nullptr);
// A stream request is done (StreamRequestComplete) or the stream takes the next one.
void StreamClassStreamNotification(STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE type, PHW_STREAM_OBJECT stream,
                                   PHW_STREAM_REQUEST_BLOCK srb = nullptr);
// One timer per stream (null: the device's): `routine` runs at DISPATCH after `microseconds`;
// 0 cancels the one set.
void StreamClassScheduleTimer(PHW_STREAM_OBJECT stream, void* hwDeviceExtension, ULONG microseconds,
                              PHW_TIMER_ROUTINE routine, void* context);
// Runs `routine` at another priority: Low on a worker thread at passive level, Dispatch at
// DISPATCH, High synchronised with the interrupt routine.
void StreamClassCallAtNewPriority(PHW_STREAM_OBJECT stream, void* hwDeviceExtension, STREAM_PRIORITY priority,
                                  PHW_PRIORITY_ROUTINE routine, void* context);
// The master clock's time (100-ns units) and the system time with it, for the handle a stream
// received with SRB_INDICATE_MASTER_CLOCK; FALSE for a handle that is no (more) clock.
BOOLEAN StreamClassQueryMasterClockSync(HANDLE masterClock, HW_TIME_CONTEXT* context);
// Bus address of a place in the adapter's DMA buffer or in a request's extension; `length`
// receives the bytes contiguous from there. Zero for anything else.
STREAM_PHYSICAL_ADDRESS StreamClassGetPhysicalAddress(void* hwDeviceExtension, PHW_STREAM_REQUEST_BLOCK srb,
                                                      void* virtualAddress, STREAM_BUFFER_TYPE type, ULONG* length);
// The adapter's DMA common buffer (DmaBufferSize bytes; null when none was asked for).
void* StreamClassGetDmaBuffer(void* hwDeviceExtension);
// Filters of the device that have no pins of their own (a TV-audio filter, a crossbar).
NTSTATUS StreamClassRegisterFilterWithNoKSPins(PDEVICE_OBJECT pdo, const GUID& category, ULONG pinCount,
                                               const BOOL* pinDirection, const KSPIN_MEDIUM* mediums,
                                               const GUID* pinCategories);
// Asks the minidriver for its streams again (SRB_GET_STREAM_INFO) and publishes them.
void StreamClassReenumerateStreams(void* hwDeviceExtension, ULONG streamDescriptorSize);

namespace ks::sc {
// Walks the data ranges of a data-intersection request (KSP_PIN, KSMULTIPLE_ITEM, ranges each
// 8-byte aligned), calling `each` until it returns false. STATUS_INVALID_BUFFER_SIZE when the
// list claims more than `length` holds or a range's size does not fit the list.
NTSTATUS walk_data_ranges(uint8_t* request, ULONG length, const std::function<bool(KSDATARANGE*)>& each);
// Whether a stream descriptor's header describes streams that fit in `size` bytes.
bool descriptor_fits(const HW_STREAM_HEADER& header, ULONG size);
// Counts every outstanding request of the device down by one second and calls the
// minidriver's time-out routine for those that ran out (a once-a-second timer does this).
void tick_timeouts(PDEVICE_OBJECT fdo);
// Outstanding requests of the device (device, control and data).
size_t outstanding(PDEVICE_OBJECT fdo);
// Hands the minidriver one device request built by `fill` and waits for its completion; the
// request's status (what a diagnostic or a test of a minidriver needs).
NTSTATUS send_device_request(PDEVICE_OBJECT fdo, SRB_COMMAND command,
                             const std::function<void(PHW_STREAM_REQUEST_BLOCK)>& fill = {});
// The minidriver's device extension of a device (null before it was added).
void* device_extension(PDEVICE_OBJECT fdo);
// Whether the once-a-second timer counts time-outs down (on unless a test drives them).
void set_automatic_timeouts(bool on);
}  // namespace ks::sc

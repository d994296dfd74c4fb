// Kernel streaming for minidrivers in user space: the records user mode and drivers exchange
// (identifiers, data formats and ranges, mediums, stream headers, pin connections), automation
// tables whose handlers see only requests that pass the items' minimum sizes, and the AVStream
// framework (device, filter factories, filters, pins, object bags, stream pointers over the
// frames user mode queues, processing and control mutexes). One LP64 layout: pointers in the
// records are 8 bytes; records that cross to user mode keep their sizes (static_assert).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ks/io.h"

// ---- records ----
struct KSIDENTIFIER {
  GUID Set;
  ULONG Id;
  ULONG Flags;
};
static_assert(sizeof(KSIDENTIFIER) == 24);
using KSPROPERTY = KSIDENTIFIER;
using KSMETHOD = KSIDENTIFIER;
using KSEVENT = KSIDENTIFIER;
using KSPIN_INTERFACE = KSIDENTIFIER;
using KSPIN_MEDIUM = KSIDENTIFIER;
using PKSPROPERTY = KSPROPERTY*;
using PKSMETHOD = KSMETHOD*;

struct KSP_NODE {
  KSPROPERTY Property;
  ULONG NodeId;
  ULONG Reserved;
};
static_assert(sizeof(KSP_NODE) == 32);
struct KSP_PIN {
  KSPROPERTY Property;
  ULONG PinId;
  ULONG Reserved;
};
static_assert(sizeof(KSP_PIN) == 32);
struct KSM_NODE {
  KSMETHOD Method;
  ULONG NodeId;
  ULONG Reserved;
};

constexpr ULONG KSPROPERTY_TYPE_GET = 0x00000001;
constexpr ULONG KSPROPERTY_TYPE_SET = 0x00000002;
constexpr ULONG KSPROPERTY_TYPE_BASICSUPPORT = 0x00000200;
constexpr ULONG KSPROPERTY_TYPE_TOPOLOGY = 0x10000000;
constexpr ULONG KSMETHOD_TYPE_NONE = 0x00000000;
constexpr ULONG KSMETHOD_TYPE_READ = 0x00000001;
constexpr ULONG KSMETHOD_TYPE_SEND = 0x00000001;
constexpr ULONG KSMETHOD_TYPE_WRITE = 0x00000002;
constexpr ULONG KSMETHOD_TYPE_MODIFY = 0x00000003;
constexpr ULONG KSMETHOD_TYPE_SOURCE = 0x00000004;
constexpr ULONG KSMETHOD_TYPE_TOPOLOGY = 0x10000000;

struct KSDATAFORMAT {
  ULONG FormatSize;
  ULONG Flags;
  ULONG SampleSize;
  ULONG Reserved;
  GUID MajorFormat;
  GUID SubFormat;
  GUID Specifier;
};
static_assert(sizeof(KSDATAFORMAT) == 64);
using KSDATARANGE = KSDATAFORMAT;
using PKSDATARANGE = KSDATARANGE*;
constexpr ULONG KSDATAFORMAT_ATTRIBUTES = 0x2;

struct KSMULTIPLE_ITEM {
  ULONG Size;
  ULONG Count;
};

enum KSPIN_DATAFLOW : ULONG { KSPIN_DATAFLOW_IN = 1, KSPIN_DATAFLOW_OUT = 2 };
enum KSPIN_COMMUNICATION : ULONG { KSPIN_COMMUNICATION_NONE = 0, KSPIN_COMMUNICATION_SINK = 1,
                                   KSPIN_COMMUNICATION_SOURCE = 2, KSPIN_COMMUNICATION_BOTH = 3,
                                   KSPIN_COMMUNICATION_BRIDGE = 4 };
enum KSSTATE : ULONG { KSSTATE_STOP = 0, KSSTATE_ACQUIRE = 1, KSSTATE_PAUSE = 2, KSSTATE_RUN = 3 };
enum KSRESET : ULONG { KSRESET_BEGIN = 0, KSRESET_END = 1 };

struct KSPRIORITY {
  ULONG PriorityClass;
  ULONG PrioritySubClass;
};
// Pin creation request (followed by the KSDATAFORMAT of the connection).
struct KSPIN_CONNECT {
  KSPIN_INTERFACE Interface;
  KSPIN_MEDIUM Medium;
  ULONG PinId;
  HANDLE PinToHandle;
  KSPRIORITY Priority;
};
static_assert(sizeof(KSPIN_CONNECT) == 72);

struct KSTIME {
  LONGLONG Time;
  ULONG Numerator;
  ULONG Denominator;
};
struct KSSTREAM_HEADER {
  ULONG Size;
  ULONG TypeSpecificFlags;
  KSTIME PresentationTime;
  LONGLONG Duration;
  ULONG FrameExtent;
  ULONG DataUsed;
  void* Data;
  ULONG OptionsFlags;
  ULONG Reserved;
};
static_assert(sizeof(KSSTREAM_HEADER) == 56);
constexpr ULONG KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT = 0x00000001;
constexpr ULONG KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY = 0x00000004;
constexpr ULONG KSSTREAM_HEADER_OPTIONSF_TIMEVALID = 0x00000010;
constexpr ULONG KSSTREAM_HEADER_OPTIONSF_TIMEDISCONTINUITY = 0x00000040;
constexpr ULONG KSSTREAM_HEADER_OPTIONSF_DURATIONVALID = 0x00000100;
constexpr ULONG KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM = 0x00000200;

// ---- control codes ----
constexpr ULONG FILE_READ_ACCESS = 1;
constexpr ULONG FILE_WRITE_ACCESS = 2;
constexpr ULONG IOCTL_KS_PROPERTY = CTL_CODE(FILE_DEVICE_KS, 0x000, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_KS_ENABLE_EVENT = CTL_CODE(FILE_DEVICE_KS, 0x001, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_KS_DISABLE_EVENT = CTL_CODE(FILE_DEVICE_KS, 0x002, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_KS_METHOD = CTL_CODE(FILE_DEVICE_KS, 0x003, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_KS_WRITE_STREAM = CTL_CODE(FILE_DEVICE_KS, 0x004, METHOD_NEITHER, FILE_WRITE_ACCESS);
constexpr ULONG IOCTL_KS_READ_STREAM = CTL_CODE(FILE_DEVICE_KS, 0x005, METHOD_NEITHER, FILE_READ_ACCESS);
constexpr ULONG IOCTL_KS_RESET_STATE = CTL_CODE(FILE_DEVICE_KS, 0x006, METHOD_NEITHER, FILE_ANY_ACCESS);
static_assert(IOCTL_KS_PROPERTY == 0x2F0003);

// ---- well-known sets ----
inline constexpr GUID KSPROPSETID_Pin = guid("8C134960-51AD-11CF-878A-94F801C10000");
inline constexpr GUID KSPROPSETID_Connection = guid("1D58C920-AC9B-11CF-A5D6-28DB04C10000");
inline constexpr GUID KSPROPSETID_Topology = guid("720D4AC0-7533-11D0-A5D6-28DB04C10000");
inline constexpr GUID KSMEDIUMSETID_Standard = guid("4747B320-62CE-11CF-A5D6-28DB04C10000");
inline constexpr GUID KSINTERFACESETID_Standard = guid("1A8766A0-62CE-11CF-A5D6-28DB04C10000");
inline constexpr GUID KSDATAFORMAT_TYPE_STREAM = guid("E436EB83-524F-11CE-9F53-0020AF0BA770");
inline constexpr GUID KSDATAFORMAT_SUBTYPE_NONE = guid("E436EB8E-524F-11CE-9F53-0020AF0BA770");
inline constexpr GUID KSDATAFORMAT_SPECIFIER_NONE = guid("0F6417D6-C318-11D0-A43F-00A0C9223196");
inline constexpr GUID KSDATAFORMAT_TYPE_WILDCARD = guid("00000000-0000-0000-0000-000000000000");
enum : ULONG {
  KSPROPERTY_PIN_CINSTANCES = 0, KSPROPERTY_PIN_CTYPES = 1, KSPROPERTY_PIN_DATAFLOW = 2,
  KSPROPERTY_PIN_DATARANGES = 3, KSPROPERTY_PIN_DATAINTERSECTION = 4, KSPROPERTY_PIN_INTERFACES = 5,
  KSPROPERTY_PIN_MEDIUMS = 6, KSPROPERTY_PIN_COMMUNICATION = 7, KSPROPERTY_PIN_CATEGORY = 11,
  KSPROPERTY_PIN_NAME = 12,
};
enum : ULONG { KSPROPERTY_CONNECTION_STATE = 0, KSPROPERTY_CONNECTION_DATAFORMAT = 2,
               KSPROPERTY_CONNECTION_ALLOCATORFRAMING = 3, KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX = 6 };
// A pin's master clock (a clock handle; null: none), set while the pin is stopped. This layer
// has one clock, the system's (win::clock), and `KS_SYSTEM_CLOCK` is its handle: a pin given it
// has a reference clock, which `KsPinGetReferenceClockInterface` then answers.
inline constexpr GUID KSPROPSETID_Stream = guid("65AABA60-98AE-11CF-A10D-0020AFD156E4");
enum : ULONG { KSPROPERTY_STREAM_MASTERCLOCK = 3 };
inline const HANDLE KS_SYSTEM_CLOCK = reinterpret_cast<HANDLE>(uintptr_t(0xC10C));
enum : ULONG { KSPROPERTY_TOPOLOGY_CATEGORIES = 0, KSPROPERTY_TOPOLOGY_NODES = 1,
               KSPROPERTY_TOPOLOGY_CONNECTIONS = 2, KSPROPERTY_TOPOLOGY_NAME = 3 };
struct KSPIN_CINSTANCES {
  ULONG PossibleCount;
  ULONG CurrentCount;
};

// ---- automation ----
using PFNKSHANDLER = NTSTATUS (*)(PIRP irp, KSIDENTIFIER* request, void* data);
struct KSPROPERTY_ITEM {
  ULONG PropertyId;
  PFNKSHANDLER GetPropertyHandler;
  ULONG MinProperty;
  ULONG MinData;
  PFNKSHANDLER SetPropertyHandler;
  const void* Values;
  ULONG RelationsCount;
  const KSPROPERTY* Relations;
  PFNKSHANDLER SupportHandler;
  ULONG SerializedSize;
};
struct KSPROPERTY_SET {
  const GUID* Set;
  ULONG PropertiesCount;
  const KSPROPERTY_ITEM* PropertyItem;
  ULONG FastIoCount;
  const void* FastIoTable;
};
struct KSMETHOD_ITEM {
  ULONG MethodId;
  PFNKSHANDLER MethodHandler;
  ULONG MinMethod;
  ULONG MinData;
  PFNKSHANDLER SupportHandler;
  ULONG Flags;
};
struct KSMETHOD_SET {
  const GUID* Set;
  ULONG MethodsCount;
  const KSMETHOD_ITEM* MethodItem;
  ULONG FastIoCount;
  const void* FastIoTable;
};
struct KSEVENT_ITEM {
  ULONG EventId;
  ULONG DataInput;
  ULONG ExtraEntryData;
  void* AddHandler;
  void* RemoveHandler;
  void* SupportHandler;
};
struct KSEVENT_SET {
  const GUID* Set;
  ULONG EventsCount;
  const KSEVENT_ITEM* EventItem;
};
struct KSAUTOMATION_TABLE {
  ULONG PropertySetsCount;
  ULONG PropertyItemSize;
  const KSPROPERTY_SET* PropertySets;
  ULONG MethodSetsCount;
  ULONG MethodItemSize;
  const KSMETHOD_SET* MethodSets;
  ULONG EventSetsCount;
  ULONG EventItemSize;
  const KSEVENT_SET* EventSets;
};

// Runs a property request (IOCTL_KS_PROPERTY) against `sets`: the identifier must fit the
// input, the set and item be known (STATUS_NOT_FOUND), the item's MinProperty and MinData be
// met (an empty output asks for the size: STATUS_BUFFER_OVERFLOW with Information = MinData;
// a short one gives STATUS_BUFFER_TOO_SMALL); only then does the handler run. Basic support
// answers the access flags (4 bytes).
NTSTATUS KsPropertyHandler(PIRP irp, ULONG setsCount, const KSPROPERTY_SET* sets);
NTSTATUS KsMethodHandler(PIRP irp, ULONG setsCount, const KSMETHOD_SET* sets);
// The request's input as the handler sees it (the identifier and what follows).
ULONG KsGetRequestInputLength(PIRP irp);

// ---- descriptors ----
struct KSDEVICE;
struct KSFILTER;
struct KSPIN;
struct KSFILTERFACTORY;
struct KSSTREAM_POINTER;
using PKSDEVICE = KSDEVICE*;
using PKSFILTER = KSFILTER*;
using PKSPIN = KSPIN*;
using PKSFILTERFACTORY = KSFILTERFACTORY*;
using PKSSTREAM_POINTER = KSSTREAM_POINTER*;
using KSOBJECT_BAG = void*;
struct KSPROCESSPIN_INDEXENTRY;
struct KSATTRIBUTE_LIST;

struct KSPIN_DESCRIPTOR {
  ULONG InterfacesCount;
  const KSPIN_INTERFACE* Interfaces;
  ULONG MediumsCount;
  const KSPIN_MEDIUM* Mediums;
  ULONG DataRangesCount;
  const KSDATARANGE* const* DataRanges;
  KSPIN_DATAFLOW DataFlow;
  KSPIN_COMMUNICATION Communication;
  const GUID* Category;
  const GUID* Name;
  ULONG ConstrainedDataRangesCount;
  const KSDATARANGE* const* ConstrainedDataRanges;
};

// Allocator framing: what a pin asks of the buffers user mode queues on it.
struct KS_FRAMING_RANGE {
  ULONG MinFrameSize;
  ULONG MaxFrameSize;
  ULONG Stepping;
};
struct KS_FRAMING_RANGE_WEIGHTED {
  KS_FRAMING_RANGE Range;
  ULONG InPlaceWeight;
  ULONG NotInPlaceWeight;
};
struct KS_FRAMING_ITEM {
  GUID MemoryType;
  GUID BusType;
  ULONG MemoryFlags;
  ULONG BusFlags;
  ULONG Flags;
  ULONG Frames;
  ULONG FileAlignment;
  ULONG MemoryTypeWeight;
  KS_FRAMING_RANGE PhysicalRange;
  KS_FRAMING_RANGE_WEIGHTED FramingRange;
};
struct KS_COMPRESSION {
  ULONG RatioNumerator;
  ULONG RatioDenominator;
  ULONG RatioConstantMargin;
};
struct KSALLOCATOR_FRAMING_EX {
  ULONG CountItems;
  ULONG PinFlags;
  KS_COMPRESSION OutputCompression;
  ULONG PinWeight;
  KS_FRAMING_ITEM FramingItem[1];
};
static_assert(sizeof(KSALLOCATOR_FRAMING_EX) == 112);
using PFNKSINTERSECTHANDLEREX = NTSTATUS (*)(void* context, PIRP irp, KSP_PIN* pin, KSDATARANGE* callerRange,
                                              KSDATARANGE* descriptorRange, ULONG bufferSize, void* data,
                                              ULONG* dataSize);

struct KSPIN_DISPATCH {
  NTSTATUS (*Create)(PKSPIN pin, PIRP irp);
  NTSTATUS (*Close)(PKSPIN pin, PIRP irp);
  NTSTATUS (*Process)(PKSPIN pin);
  void (*Reset)(PKSPIN pin);
  NTSTATUS (*SetDataFormat)(PKSPIN pin, KSDATAFORMAT* oldFormat, KSMULTIPLE_ITEM* oldAttributes,
                            const KSDATARANGE* range, const KSATTRIBUTE_LIST* attributeRange);
  NTSTATUS (*SetDeviceState)(PKSPIN pin, KSSTATE to, KSSTATE from);
  void* Connect;
  void* Disconnect;
  const void* Clock;
  const void* Allocator;
};

constexpr ULONG KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING = 0x00000001;
constexpr ULONG KSPIN_FLAG_CRITICAL_PROCESSING = 0x00000002;
constexpr ULONG KSPIN_FLAG_HYPERCRITICAL_PROCESSING = 0x00000004;
constexpr ULONG KSPIN_FLAG_ASYNCHRONOUS_PROCESSING = 0x00000008;
constexpr ULONG KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING = 0x00000010;
constexpr ULONG KSPIN_FLAG_INITIATE_PROCESSING_ON_EVERY_ARRIVAL = 0x00000020;
constexpr ULONG KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING = 0x00000040;
constexpr ULONG KSPIN_FLAG_ENFORCE_FIFO = 0x00000080;
constexpr ULONG KSPIN_FLAG_GENERATE_MAPPINGS = 0x00000100;
constexpr ULONG KSPIN_FLAG_DISTINCT_TRAILING_EDGE = 0x00000200;
constexpr ULONG KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY = 0x00010000;
constexpr ULONG KSPIN_FLAG_SPLITTER = 0x00020000;
constexpr ULONG KSPIN_FLAG_USE_STANDARD_TRANSPORT = 0x00040000;
constexpr ULONG KSPIN_FLAG_DO_NOT_USE_STANDARD_TRANSPORT = 0x00080000;
constexpr ULONG KSPIN_FLAG_FIXED_FORMAT = 0x00100000;
constexpr ULONG KSPIN_FLAG_GENERATE_EOS_EVENTS = 0x00200000;

struct KSPIN_DESCRIPTOR_EX {
  const KSPIN_DISPATCH* Dispatch;
  const KSAUTOMATION_TABLE* AutomationTable;
  KSPIN_DESCRIPTOR PinDescriptor;
  ULONG Flags;
  ULONG InstancesPossible;
  ULONG InstancesNecessary;
  const KSALLOCATOR_FRAMING_EX* AllocatorFraming;
  PFNKSINTERSECTHANDLEREX IntersectHandler;
};

struct KSNODE_DESCRIPTOR {
  const KSAUTOMATION_TABLE* AutomationTable;
  const GUID* Type;
  const GUID* Name;
};
constexpr ULONG KSFILTER_NODE = 0xFFFFFFFF;
struct KSTOPOLOGY_CONNECTION {
  ULONG FromNode;
  ULONG FromNodePin;
  ULONG ToNode;
  ULONG ToNodePin;
};

struct KSFILTER_DISPATCH {
  NTSTATUS (*Create)(PKSFILTER filter, PIRP irp);
  NTSTATUS (*Close)(PKSFILTER filter, PIRP irp);
  NTSTATUS (*Process)(PKSFILTER filter, KSPROCESSPIN_INDEXENTRY* index);
  void (*Reset)(PKSFILTER filter);
};

struct KSFILTER_DESCRIPTOR {
  const KSFILTER_DISPATCH* Dispatch;
  const KSAUTOMATION_TABLE* AutomationTable;
  ULONG Version;
  ULONG Flags;
  const GUID* ReferenceGuid;
  ULONG PinDescriptorsCount;
  ULONG PinDescriptorSize;
  const KSPIN_DESCRIPTOR_EX* PinDescriptors;
  ULONG CategoriesCount;
  const GUID* Categories;
  ULONG NodeDescriptorsCount;
  ULONG NodeDescriptorSize;
  const KSNODE_DESCRIPTOR* NodeDescriptors;
  ULONG ConnectionsCount;
  const KSTOPOLOGY_CONNECTION* Connections;
  const void* ComponentId;
};
constexpr ULONG KSFILTER_DESCRIPTOR_VERSION = 0xFFFFFFFF;

struct KSDEVICE_DISPATCH {
  NTSTATUS (*Add)(PKSDEVICE device);
  NTSTATUS (*Start)(PKSDEVICE device, PIRP irp, PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST untranslated);
  NTSTATUS (*PostStart)(PKSDEVICE device);
  NTSTATUS (*QueryStop)(PKSDEVICE device, PIRP irp);
  void (*CancelStop)(PKSDEVICE device, PIRP irp);
  void (*Stop)(PKSDEVICE device, PIRP irp);
  NTSTATUS (*QueryRemove)(PKSDEVICE device, PIRP irp);
  void (*CancelRemove)(PKSDEVICE device, PIRP irp);
  void (*Remove)(PKSDEVICE device, PIRP irp);
  NTSTATUS (*QueryCapabilities)(PKSDEVICE device, PIRP irp, void* capabilities);
  void (*SurpriseRemoval)(PKSDEVICE device, PIRP irp);
  NTSTATUS (*QueryPower)(PKSDEVICE device, PIRP irp, DEVICE_POWER_STATE to, DEVICE_POWER_STATE from,
                         SYSTEM_POWER_STATE systemTo, SYSTEM_POWER_STATE systemFrom, ULONG action);
  void (*SetPower)(PKSDEVICE device, PIRP irp, DEVICE_POWER_STATE to, DEVICE_POWER_STATE from);
  NTSTATUS (*QueryInterface)(PKSDEVICE device, PIRP irp);
};
struct KSDEVICE_DESCRIPTOR {
  const KSDEVICE_DISPATCH* Dispatch;
  ULONG FilterDescriptorsCount;
  const KSFILTER_DESCRIPTOR* const* FilterDescriptors;
  ULONG Version;
};

// ---- objects ----
struct KSDEVICE {
  const KSDEVICE_DESCRIPTOR* Descriptor;
  KSOBJECT_BAG Bag;
  void* Context;
  PDEVICE_OBJECT FunctionalDeviceObject;
  PDEVICE_OBJECT PhysicalDeviceObject;
  PDEVICE_OBJECT NextDeviceObject;
  BOOLEAN Started;
  SYSTEM_POWER_STATE SystemPowerState;
  DEVICE_POWER_STATE DevicePowerState;
};
struct KSFILTER {
  const KSFILTER_DESCRIPTOR* Descriptor;
  KSOBJECT_BAG Bag;
  void* Context;
};
struct KSPIN {
  const KSPIN_DESCRIPTOR_EX* Descriptor;
  KSOBJECT_BAG Bag;
  void* Context;
  ULONG Id;
  KSPIN_COMMUNICATION Communication;
  BOOLEAN ConnectionIsExternal;
  KSPIN_INTERFACE ConnectionInterface;
  KSPIN_MEDIUM ConnectionMedium;
  KSPRIORITY ConnectionPriority;
  KSDATAFORMAT* ConnectionFormat;
  KSMULTIPLE_ITEM* AttributeList;
  ULONG StreamHeaderSize;
  KSPIN_DATAFLOW DataFlow;
  KSSTATE DeviceState;
  KSRESET ResetState;
  KSSTATE ClientState;
};

// ---- stream pointers ----
struct KSMAPPING {
  LARGE_INTEGER PhysicalAddress;
  ULONG ByteCount;
  ULONG Alignment;
};
static_assert(sizeof(KSMAPPING) == 16);
struct KSSTREAM_POINTER_OFFSET {
  union {
    uint8_t* Data;
    KSMAPPING* Mappings;
  };
  ULONG Count;
  ULONG Remaining;
};
struct KSSTREAM_POINTER {
  void* Context;
  PKSPIN Pin;
  KSSTREAM_HEADER* StreamHeader;
  KSSTREAM_POINTER_OFFSET* Offset;
  KSSTREAM_POINTER_OFFSET OffsetIn;
  KSSTREAM_POINTER_OFFSET OffsetOut;
};
enum KSSTREAM_POINTER_STATE { KSSTREAM_POINTER_STATE_UNLOCKED = 0, KSSTREAM_POINTER_STATE_LOCKED = 1 };

// ---- framework calls ----
NTSTATUS KsInitializeDriver(PDRIVER_OBJECT driver, const char* registryPath, const KSDEVICE_DESCRIPTOR* descriptor);
PKSDEVICE KsGetDevice(void* object);
PKSDEVICE KsGetDeviceForDeviceObject(PDEVICE_OBJECT fdo);
PKSFILTER KsGetFilterFromIrp(PIRP irp);
PKSPIN KsGetPinFromIrp(PIRP irp);
PKSFILTER KsPinGetParentFilter(PKSPIN pin);
// Pins of a filter by pin id (each once, in no set order).
ULONG KsFilterGetChildPinCount(PKSFILTER filter, ULONG pinId);
PKSPIN KsFilterGetFirstChildPin(PKSFILTER filter, ULONG pinId);
PKSPIN KsPinGetNextSiblingPin(PKSPIN pin);
PKSFILTERFACTORY KsFilterGetParentFilterFactory(PKSFILTER filter);
// Interfaces go in for every category of the descriptor, reference = `refString` or the
// descriptor's reference GUID; enabled at once unless the flag 1 (initially disabled) is set.
NTSTATUS KsCreateFilterFactory(PDEVICE_OBJECT fdo, const KSFILTER_DESCRIPTOR* descriptor, const char* refString,
                               void* securityDescriptor, ULONG createItemFlags, void* sleepCallback,
                               void* wakeCallback, PKSFILTERFACTORY* factory);
NTSTATUS KsFilterFactorySetDeviceClassesState(PKSFILTERFACTORY factory, BOOLEAN enable);
NTSTATUS KsFilterFactoryUpdateCacheData(PKSFILTERFACTORY factory, const KSFILTER_DESCRIPTOR* descriptor);
// The interfaces (device paths) a factory registered.
const std::vector<std::string>& KsFilterFactoryGetSymbolicLinks(PKSFILTERFACTORY factory);
NTSTATUS KsDeleteFilterFactory(PKSFILTERFACTORY factory);
NTSTATUS KsRegisterFilterWithNoKSPins(PDEVICE_OBJECT fdo, const GUID* category, ULONG pinCount, const BOOL* pinDirection,
                                      const KSPIN_MEDIUM* mediums, const GUID* pinCategories);

using PFNKSFREE = void (*)(void* item);
NTSTATUS KsAddItemToObjectBag(KSOBJECT_BAG bag, void* item, PFNKSFREE free);
ULONG KsRemoveItemFromObjectBag(KSOBJECT_BAG bag, void* item, BOOLEAN free);
// Replaces *pointer by a copy owned by the object's bag (newSize bytes, the first oldSize
// copied), so a descriptor shared by all instances can be changed for one.
NTSTATUS KsEditSizedBag(void* object, void** pointer, ULONG newSize, ULONG oldSize, ULONG tag);
template <class T>
NTSTATUS KsEdit(void* object, const T** pointer, ULONG tag) {
  return KsEditSizedBag(object, reinterpret_cast<void**>(const_cast<T**>(pointer)), sizeof(T), sizeof(T), tag);
}
template <class T>
NTSTATUS KsEdit(void* object, T** pointer, ULONG tag) {
  return KsEditSizedBag(object, reinterpret_cast<void**>(pointer), sizeof(T), sizeof(T), tag);
}

void KsAcquireControl(void* object);
void KsReleaseControl(void* object);
void KsPinAcquireProcessingMutex(PKSPIN pin);
void KsPinReleaseProcessingMutex(PKSPIN pin);
void KsFilterAcquireProcessingMutex(PKSFILTER filter);
void KsFilterReleaseProcessingMutex(PKSFILTER filter);
void KsPinAttemptProcessing(PKSPIN pin, BOOLEAN asynchronous);
// The pin's reference clock: STATUS_UNSUCCESSFUL (and null) while the pin has no master clock.
NTSTATUS KsPinGetReferenceClockInterface(PKSPIN pin, void** clock);
// The time of the system's clock, the one a pin's master clock stands for: 100 ns.
LONGLONG KsPinGetReferenceTime(PKSPIN pin);

PKSSTREAM_POINTER KsPinGetLeadingEdgeStreamPointer(PKSPIN pin, KSSTREAM_POINTER_STATE state);
PKSSTREAM_POINTER KsPinGetTrailingEdgeStreamPointer(PKSPIN pin, KSSTREAM_POINTER_STATE state);
NTSTATUS KsStreamPointerLock(PKSSTREAM_POINTER sp);
void KsStreamPointerUnlock(PKSSTREAM_POINTER sp, BOOLEAN eject);
NTSTATUS KsStreamPointerAdvance(PKSSTREAM_POINTER sp);
NTSTATUS KsStreamPointerAdvanceOffsets(PKSSTREAM_POINTER sp, ULONG inEaten, ULONG outEaten, BOOLEAN eject);
void KsStreamPointerAdvanceOffsetsAndUnlock(PKSSTREAM_POINTER sp, ULONG inEaten, ULONG outEaten, BOOLEAN eject);
NTSTATUS KsStreamPointerClone(PKSSTREAM_POINTER sp, void (*cancel)(PKSSTREAM_POINTER), ULONG contextSize,
                              PKSSTREAM_POINTER* clone);
// Deleting the last pointer to a frame that the leading edge has left completes the frame.
void KsStreamPointerDelete(PKSSTREAM_POINTER sp);
PKSSTREAM_POINTER KsPinGetFirstCloneStreamPointer(PKSPIN pin);
PKSSTREAM_POINTER KsStreamPointerGetNextClone(PKSSTREAM_POINTER sp);
void KsStreamPointerScheduleTimeout(PKSSTREAM_POINTER sp, void (*callback)(PKSSTREAM_POINTER), ULONGLONG interval);
void KsStreamPointerCancelTimeout(PKSSTREAM_POINTER sp);
ULONG KsPinGetAvailableByteCount(PKSPIN pin, LONG* inputDataBytes, LONG* outputBufferBytes);

// DMA adapter the framework maps frames with (GENERATE_MAPPINGS pins).
struct DMA_ADAPTER;
void KsDeviceRegisterAdapterObject(PKSDEVICE device, DMA_ADAPTER* adapter, ULONG maxMappingByteCount,
                                   ULONG mappingTableStride);


namespace ks {

// The user-mode classes that stand for kernel-streaming filters (the interface keys' "CLSID").
inline constexpr GUID CLSID_KsProxy = guid("17CCA71B-ECD7-11D0-B908-00A0C9223196");
inline constexpr GUID CLSID_TVTunerProxy = guid("266EEE40-6C63-11CF-8A03-00AA006ECB65");
inline constexpr GUID KSCATEGORY_TVTUNER_ID = guid("A799A800-A46D-11D0-A18C-00A02401DCD4");

// How frames of pins with generated mappings reach the bus: with a DMA adapter registered,
// `map` gives the frame's pages as the device sees them (returning a handle for `unmap`, 0
// when it could not); without a mapper (or adapter) addresses map one to one, split at 4 KiB.
struct DmaMapper {
  std::function<uint64_t(DMA_ADAPTER* adapter, const void* host, size_t length, std::vector<KSMAPPING>* out)> map;
  std::function<void(DMA_ADAPTER* adapter, uint64_t handle)> unmap;
};
void set_dma_mapper(DmaMapper mapper);

// Marks the frame under a stream pointer as cancelled: it completes with STATUS_CANCELLED when
// its last pointer goes without data in it (a layer that gave its request up).
void mark_frame_cancelled(PKSSTREAM_POINTER sp);

// The process that opened the pin (0 for a kernel-side opener): whose request moves it.
uint32_t pin_requester(PKSPIN pin);

// Counts of frames and stream pointers alive (tests and the unload check).
size_t live_frames();
size_t live_clones();

}  // namespace ks

// The I/O manager for drivers in user space: driver and device objects, device stacks, IRPs
// with stack locations and completion routines, cancellation, work items, plug and play and
// power requests, device interfaces and the kernel's registry calls (over platform/registry),
// interrupts with their service routines at device IRQL, and the unload checks.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ks/kernel.h"

namespace ks {
struct PhysicalDevice;
}
struct DEVICE_OBJECT;
struct DRIVER_OBJECT;
struct IRP;
struct FILE_OBJECT;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
using PIRP = IRP*;
using PFILE_OBJECT = FILE_OBJECT*;

// ---- major and minor functions ----
constexpr uint8_t IRP_MJ_CREATE = 0x00;
constexpr uint8_t IRP_MJ_CLOSE = 0x02;
constexpr uint8_t IRP_MJ_READ = 0x03;
constexpr uint8_t IRP_MJ_WRITE = 0x04;
constexpr uint8_t IRP_MJ_DEVICE_CONTROL = 0x0E;
constexpr uint8_t IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
constexpr uint8_t IRP_MJ_CLEANUP = 0x12;
constexpr uint8_t IRP_MJ_POWER = 0x16;
constexpr uint8_t IRP_MJ_SYSTEM_CONTROL = 0x17;
constexpr uint8_t IRP_MJ_PNP = 0x1B;
constexpr uint8_t IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

constexpr uint8_t IRP_MN_START_DEVICE = 0x00;
constexpr uint8_t IRP_MN_QUERY_REMOVE_DEVICE = 0x01;
constexpr uint8_t IRP_MN_REMOVE_DEVICE = 0x02;
constexpr uint8_t IRP_MN_CANCEL_REMOVE_DEVICE = 0x03;
constexpr uint8_t IRP_MN_STOP_DEVICE = 0x04;
constexpr uint8_t IRP_MN_QUERY_STOP_DEVICE = 0x05;
constexpr uint8_t IRP_MN_CANCEL_STOP_DEVICE = 0x06;
constexpr uint8_t IRP_MN_QUERY_INTERFACE = 0x08;
constexpr uint8_t IRP_MN_READ_CONFIG = 0x0F;
constexpr uint8_t IRP_MN_WRITE_CONFIG = 0x10;
constexpr uint8_t IRP_MN_SURPRISE_REMOVAL = 0x17;
constexpr uint8_t IRP_MN_DEVICE_USAGE_NOTIFICATION = 0x16;
constexpr uint8_t IRP_MN_SET_POWER = 0x02;
constexpr uint8_t IRP_MN_QUERY_POWER = 0x03;

constexpr uint8_t SL_PENDING_RETURNED = 0x01;
constexpr uint8_t SL_INVOKE_ON_CANCEL = 0x20;
constexpr uint8_t SL_INVOKE_ON_SUCCESS = 0x40;
constexpr uint8_t SL_INVOKE_ON_ERROR = 0x80;

constexpr ULONG DO_BUFFERED_IO = 0x04;
constexpr ULONG DO_DIRECT_IO = 0x10;
constexpr ULONG DO_DEVICE_INITIALIZING = 0x80;
constexpr ULONG DO_POWER_PAGABLE = 0x2000;
constexpr ULONG FILE_DEVICE_KS = 0x2F;
constexpr ULONG FILE_DEVICE_UNKNOWN = 0x22;

// Control codes: device type << 16 | access << 14 | function << 2 | method.
constexpr ULONG METHOD_BUFFERED = 0;
constexpr ULONG METHOD_IN_DIRECT = 1;
constexpr ULONG METHOD_OUT_DIRECT = 2;
constexpr ULONG METHOD_NEITHER = 3;
constexpr ULONG FILE_ANY_ACCESS = 0;
constexpr ULONG CTL_CODE(ULONG type, ULONG function, ULONG method, ULONG access) {
  return (type << 16) | (access << 14) | (function << 2) | method;
}

struct IO_STATUS_BLOCK {
  NTSTATUS Status = STATUS_SUCCESS;
  ULONG_PTR Information = 0;
};

enum DEVICE_POWER_STATE { PowerDeviceUnspecified = 0, PowerDeviceD0 = 1, PowerDeviceD1, PowerDeviceD2, PowerDeviceD3 };
enum SYSTEM_POWER_STATE { PowerSystemUnspecified = 0, PowerSystemWorking = 1, PowerSystemSleeping1 = 2,
                          PowerSystemHibernate = 5, PowerSystemShutdown = 6 };
enum POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState = 1 };
union POWER_STATE {
  SYSTEM_POWER_STATE SystemState;
  DEVICE_POWER_STATE DeviceState;
};

// ---- resources ----
enum : uint8_t { CmResourceTypePort = 1, CmResourceTypeInterrupt = 2, CmResourceTypeMemory = 3 };
enum : uint8_t { CmResourceShareDeviceExclusive = 1, CmResourceShareShared = 3 };
constexpr uint16_t CM_RESOURCE_INTERRUPT_LATCHED = 1;
struct CM_PARTIAL_RESOURCE_DESCRIPTOR {
  uint8_t Type = 0;
  uint8_t ShareDisposition = 0;
  uint16_t Flags = 0;
  union {
    struct {
      LARGE_INTEGER Start;
      ULONG Length;
    } Memory;
    struct {
      LARGE_INTEGER Start;
      ULONG Length;
    } Port;
    struct {
      ULONG Level;
      ULONG Vector;
      ULONG_PTR Affinity;
    } Interrupt;
  } u{};
};
// The start request's resources as one flat list (full and partial lists of the original
// fold into this: one bus, one list per device here).
struct CM_RESOURCE_LIST {
  std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> descriptors;
};
using PCM_RESOURCE_LIST = CM_RESOURCE_LIST*;

// The interface record of a query-interface request: size, version, then the interface's
// own fields.
struct INTERFACE {
  uint16_t Size;
  uint16_t Version;
  void* Context;
  void (*InterfaceReference)(void* context);
  void (*InterfaceDereference)(void* context);
};

// ---- stack locations and IRPs ----
using PIO_COMPLETION_ROUTINE = NTSTATUS (*)(PDEVICE_OBJECT device, PIRP irp, void* context);
using PDRIVER_CANCEL = void (*)(PDEVICE_OBJECT device, PIRP irp);
using PDRIVER_DISPATCH = NTSTATUS (*)(PDEVICE_OBJECT device, PIRP irp);

struct IO_STACK_LOCATION {
  uint8_t MajorFunction = 0;
  uint8_t MinorFunction = 0;
  uint8_t Flags = 0;
  uint8_t Control = 0;
  struct {
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG IoControlCode;
      void* Type3InputBuffer;
    } DeviceIoControl;
    struct {
      ULONG Length;
      LARGE_INTEGER ByteOffset;
    } Read, Write;
    struct {
      PCM_RESOURCE_LIST AllocatedResources;
      PCM_RESOURCE_LIST AllocatedResourcesTranslated;
    } StartDevice;
    struct {
      const GUID* InterfaceType;
      uint16_t Size;
      uint16_t Version;
      INTERFACE* Interface;
      void* InterfaceSpecificData;
    } QueryInterface;
    struct {
      ULONG SystemContext;
      POWER_STATE_TYPE Type;
      POWER_STATE State;
    } Power;
    struct {
      ULONG WhichSpace;
      void* Buffer;
      ULONG Offset;
      ULONG Length;
    } ReadWriteConfig;
    struct {
      const char* FileName;  // reference string or create parameters' name (may be null)
      const void* CreateData;
      ULONG CreateDataLength;
    } Create;
    struct {
      void* Argument1;  // internal device control: the URB of a USB request
      void* Argument2;
      void* Argument3;
      void* Argument4;
    } Others;
  } Parameters{};
  PDEVICE_OBJECT DeviceObject = nullptr;
  PFILE_OBJECT FileObject = nullptr;
  PIO_COMPLETION_ROUTINE CompletionRoutine = nullptr;
  void* Context = nullptr;
};
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;

struct IRP {
  // Buffered I/O: input copied in, output copied back (DeviceIoControl's one system buffer).
  struct {
    void* SystemBuffer = nullptr;
  } AssociatedIrp;
  void* UserBuffer = nullptr;  // METHOD_NEITHER output / direct I/O buffer
  void* MdlAddress = nullptr;  // direct I/O: the caller's buffer described as pages
  IO_STATUS_BLOCK IoStatus;
  KPROCESSOR_MODE RequestorMode = KernelMode;
  BOOLEAN PendingReturned = FALSE;
  BOOLEAN Cancel = FALSE;
  KIRQL CancelIrql = 0;
  std::atomic<PDRIVER_CANCEL> CancelRoutine{nullptr};
  int8_t StackCount = 0;
  int8_t CurrentLocation = 0;
  struct {
    struct {
      void* DriverContext[4];
      PIO_STACK_LOCATION CurrentStackLocation;
    } Overlay;
  } Tail{};
  // Layer bookkeeping: the IRP is in flight between the first IoCallDriver and completion.
  std::atomic<bool> inFlight{false};
  bool skipped = false;  // the sender skipped its location: the next call passes the IRP on
  PDRIVER_OBJECT owner = nullptr;  // the first driver whose dispatch took it
  PKEVENT UserEvent = nullptr;
  IO_STATUS_BLOCK* UserIosb = nullptr;
  std::vector<IO_STACK_LOCATION> stack;
};

PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp);
PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp);
void IoSetNextIrpStackLocation(PIRP irp);
void IoSkipCurrentIrpStackLocation(PIRP irp);
void IoCopyCurrentIrpStackLocationToNext(PIRP irp);
void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, void* context, BOOLEAN onSuccess,
                            BOOLEAN onError, BOOLEAN onCancel);
void IoMarkIrpPending(PIRP irp);
PIRP IoAllocateIrp(int8_t stackSize, BOOLEAN chargeQuota);
void IoFreeIrp(PIRP irp);
void IoReuseIrp(PIRP irp, NTSTATUS status);
NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp);
void IoCompleteRequest(PIRP irp, int8_t priorityBoost);
constexpr int8_t IO_NO_INCREMENT = 0;
PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine);
BOOLEAN IoCancelIrp(PIRP irp);
void IoAcquireCancelSpinLock(PKIRQL irql);
void IoReleaseCancelSpinLock(KIRQL irql);
// Device-control request sent down a stack; completion signals `event` and fills `iosb`. The
// request stays the sender's: it frees it (IoFreeIrp) once completed, or may reuse it.
PIRP IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device, void* input, ULONG inputLength, void* output,
                                   ULONG outputLength, BOOLEAN internal, PKEVENT event, IO_STATUS_BLOCK* iosb);
NTSTATUS PoCallDriver(PDEVICE_OBJECT device, PIRP irp);
void PoStartNextPowerIrp(PIRP irp);
POWER_STATE PoSetPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state);

// ---- file, device and driver objects ----
struct FILE_OBJECT {
  PDEVICE_OBJECT DeviceObject = nullptr;
  PFILE_OBJECT RelatedFileObject = nullptr;  // the filter of a pin, for example
  void* FsContext = nullptr;
  void* FsContext2 = nullptr;
  std::string FileName;
  KPROCESSOR_MODE mode = UserMode;
  uint32_t requester = 0;  // process id of a user-mode opener
};

struct DEVICE_OBJECT {
  PDRIVER_OBJECT DriverObject = nullptr;
  PDEVICE_OBJECT NextDevice = nullptr;
  PDEVICE_OBJECT AttachedDevice = nullptr;
  void* DeviceExtension = nullptr;
  ULONG DeviceType = 0;
  ULONG Flags = 0;
  ULONG Characteristics = 0;
  int8_t StackSize = 1;
  std::string Name;
  // Layer bookkeeping.
  PDEVICE_OBJECT lower = nullptr;     // the device this one is attached on
  ks::PhysicalDevice* pdo = nullptr;  // bus-side record of the device stack's bottom
  std::atomic<int> irpsOutstanding{0};
  std::atomic<int> refs{1};  // the creator's, dropped by IoDeleteDevice; user handles hold one
  std::atomic<bool> deleted{false};
  // Who may open it (ks::kOpen... bits): a kernel-side opener always may.
  uint8_t openers = 0xFF;
};

struct DRIVER_EXTENSION {
  NTSTATUS (*AddDevice)(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) = nullptr;
};
struct DRIVER_OBJECT {
  PDEVICE_OBJECT DeviceObject = nullptr;
  DRIVER_EXTENSION* DriverExtension = nullptr;
  void (*DriverUnload)(PDRIVER_OBJECT driver) = nullptr;
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
  std::string DriverName;
  DRIVER_EXTENSION extension;
  void* ksDriver = nullptr;  // kernel-streaming framework state
  std::atomic<size_t> irpsHeld{0};  // IRPs its dispatch took that are not completed
  std::atomic<size_t> irpsInDispatch{0};  // dispatch calls running now
};
struct UNICODE_STRING;
using DRIVER_INITIALIZE = NTSTATUS (*)(PDRIVER_OBJECT driver, const char* registryPath);

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, const char* name, ULONG type,
                        ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT* device);
void IoDeleteDevice(PDEVICE_OBJECT device);
// A device whose opens from user mode `sddl` restricts: "D:P" and then access entries
// "(A;;<rights>;;;<who>)", who being SY (the system: kernel-side callers), BA (administrators:
// user-mode requests while the host's administrator switch is on) or WD, AU, BU, IU
// (everyone). A user-mode create request nobody listed covers completes with
// STATUS_ACCESS_DENIED before any driver sees it. Anything else in `sddl` (at most 256
// characters) gives STATUS_INVALID_PARAMETER. `classGuid` may be null.
NTSTATUS IoCreateDeviceSecure(PDRIVER_OBJECT driver, ULONG extensionSize, const char* name, ULONG type,
                              ULONG characteristics, BOOLEAN exclusive, const char* sddl, const GUID* classGuid,
                              PDEVICE_OBJECT* device);
inline constexpr char SDDL_DEVOBJ_SYS_ALL_ADM_ALL[] = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";
// Names: device names ("\Device\X", set by IoCreateDevice; a name taken gives
// STATUS_OBJECT_NAME_COLLISION) and symbolic links to them ("\DosDevices\X", the same as
// "\??\X"), compared without regard to case, at most 512 characters.
NTSTATUS IoCreateSymbolicLink(const char* link, const char* deviceName);
NTSTATUS IoDeleteSymbolicLink(const char* link);
// Opens the device named `name` (or a link's device) from the kernel side (passive level): a
// create request goes to the top of its stack; that top comes back in `device` and the file
// object of the open in `file`, which the caller releases with ObDereferenceObject (cleanup
// and close requests follow). STATUS_OBJECT_NAME_NOT_FOUND when no device has the name;
// the driver's status when it refuses the open.
NTSTATUS IoGetDeviceObjectPointer(const char* name, ULONG access, PFILE_OBJECT* file, PDEVICE_OBJECT* device);
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target);
void IoDetachDevice(PDEVICE_OBJECT target);
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT device);

// ---- remove locks ----
// Counts requests inside a driver so that removal can wait for them: acquire fails with
// STATUS_DELETE_PENDING once the release-and-wait has begun.
struct IO_REMOVE_LOCK {
  KEVENT drained;
  LONG count = 1;
  bool removed = false;
  std::mutex m;
};
void IoInitializeRemoveLock(IO_REMOVE_LOCK* lock, ULONG tag, ULONG maxMinutes, ULONG highWater);
NTSTATUS IoAcquireRemoveLock(IO_REMOVE_LOCK* lock, void* tag);
void IoReleaseRemoveLock(IO_REMOVE_LOCK* lock, void* tag);
// Passive level: drops the lock's own count and waits until every acquirer has released.
void IoReleaseRemoveLockAndWait(IO_REMOVE_LOCK* lock, void* tag);

// ---- work items ----
struct IO_WORKITEM;
using PIO_WORKITEM = IO_WORKITEM*;
using PIO_WORKITEM_ROUTINE = void (*)(PDEVICE_OBJECT device, void* context);
enum WORK_QUEUE_TYPE { CriticalWorkQueue = 0, DelayedWorkQueue = 1 };
PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT device);
void IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE queue, void* context);
void IoFreeWorkItem(PIO_WORKITEM item);

// ---- interrupts ----
struct KINTERRUPT;
using PKINTERRUPT = KINTERRUPT*;
using PKSERVICE_ROUTINE = BOOLEAN (*)(PKINTERRUPT interrupt, void* context);
using PKSYNCHRONIZE_ROUTINE = BOOLEAN (*)(void* context);
enum KINTERRUPT_MODE { LevelSensitive = 0, Latched = 1 };
NTSTATUS IoConnectInterrupt(PKINTERRUPT* interrupt, PKSERVICE_ROUTINE routine, void* context, PKSPIN_LOCK spinLock,
                            ULONG vector, KIRQL irql, KIRQL synchronizeIrql, KINTERRUPT_MODE mode, BOOLEAN shared,
                            ULONG_PTR affinity, BOOLEAN floatingSave);
void IoDisconnectInterrupt(PKINTERRUPT interrupt);
BOOLEAN KeSynchronizeExecution(PKINTERRUPT interrupt, PKSYNCHRONIZE_ROUTINE routine, void* context);

namespace ks {

// The line behind an interrupt vector, as a board model drives it: while asserted the
// service routines connected to the vector run (at their IRQL, serialised with
// KeSynchronizeExecution) until one claims it and the line drops, like a level-triggered
// shared line. Returns true when some routine claimed it.
bool deliver_interrupt(ULONG vector);
// Where vectors lead when a machine is simulated: connect returns a token for disconnect; the
// handler runs the service routines and answers whether one claimed the interrupt.
struct InterruptRouter {
  std::function<int(ULONG vector, std::function<bool()> handler)> connect;
  std::function<void(ULONG vector, int token)> disconnect;
};
void set_interrupt_router(InterruptRouter router);
// The number of routines connected to `vector`.
size_t interrupts_connected(ULONG vector);

// Openers of a device object (DEVICE_OBJECT::openers).
constexpr uint8_t kOpenAdministrators = 0x02;
constexpr uint8_t kOpenEveryone = 0x04;

// Keeps a device object's memory (not its driver) while a user handle refers to it: requests
// to a deleted device fail with STATUS_DEVICE_NOT_CONNECTED.
void reference_device(PDEVICE_OBJECT device);
void dereference_device(PDEVICE_OBJECT device);

// Raw register, I2C, EEPROM and GPIO access is for privileged requesters only: a kernel-side
// caller, or a user-mode request while the host's administrator switch is on (off unless
// set). Drivers ask this of the request before serving such a property.
bool requester_privileged(PIRP irp);
void set_admin_switch(bool on);
bool admin_switch();

// Runs a request through a device stack on the calling thread and waits for its completion
// (passive level). For the user-mode side and the host.
NTSTATUS call_and_wait(PDEVICE_OBJECT device, PIRP irp);

// Removal and unload checks of one driver: devices deleted, nothing of the execution
// services alive, no pool left. Reports violations; true when clean.
// `alone`: no other driver is loaded, so what is counted process-wide (DPCs, timers, work
// items, threads, pool) is this driver's too.
bool check_driver_unloaded(PDRIVER_OBJECT driver, bool alone = true);

}  // namespace ks

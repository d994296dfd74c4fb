#include "ks/io.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "internal.h"

namespace {

std::atomic<size_t> g_irps_in_flight{0};
std::atomic<size_t> g_work_items{0};
KSPIN_LOCK g_cancel_lock;

PIO_STACK_LOCATION location(PIRP irp, int index1) {
  if (index1 < 1 || index1 > irp->StackCount) return nullptr;
  return &irp->stack[size_t(index1 - 1)];
}

void set_current(PIRP irp) { irp->Tail.Overlay.CurrentStackLocation = location(irp, irp->CurrentLocation); }
void free_device(PDEVICE_OBJECT device);

}  // namespace

namespace ks {
size_t live_irps() { return g_irps_in_flight.load(); }
size_t irps_held(DRIVER_OBJECT* driver) {
  // A request another thread is handing in right now (refused at once by a stopped or removed
  // device) is not one the driver holds: its dispatch is let finish first (a bounded number
  // of yields, no wait). One that went pending stays counted.
  for (int i = 0; i < 1000000 && driver->irpsInDispatch.load() != 0; ++i) std::this_thread::yield();
  return driver->irpsHeld.load();
}
size_t live_work_items() { return g_work_items.load(); }
}  // namespace ks

PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) { return location(irp, irp->CurrentLocation); }
PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) { return location(irp, irp->CurrentLocation - 1); }
void IoSetNextIrpStackLocation(PIRP irp) {
  --irp->CurrentLocation;
  set_current(irp);
}
void IoSkipCurrentIrpStackLocation(PIRP irp) {
  ++irp->CurrentLocation;
  set_current(irp);
  irp->skipped = true;
}
void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
  PIO_STACK_LOCATION cur = IoGetCurrentIrpStackLocation(irp), next = IoGetNextIrpStackLocation(irp);
  if (!cur || !next) {
    ks::report_violation("IRP has no next stack location");
    return;
  }
  *next = *cur;
  next->CompletionRoutine = nullptr;
  next->Context = nullptr;
  next->Control = 0;
}
void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, void* context, BOOLEAN onSuccess,
                            BOOLEAN onError, BOOLEAN onCancel) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  if (!next) {
    ks::report_violation("completion routine set without a next stack location");
    return;
  }
  next->CompletionRoutine = routine;
  next->Context = context;
  next->Control = uint8_t((onSuccess ? SL_INVOKE_ON_SUCCESS : 0) | (onError ? SL_INVOKE_ON_ERROR : 0) |
                          (onCancel ? SL_INVOKE_ON_CANCEL : 0));
}
void IoMarkIrpPending(PIRP irp) {
  if (auto* sl = IoGetCurrentIrpStackLocation(irp)) sl->Control |= SL_PENDING_RETURNED;
}

PIRP IoAllocateIrp(int8_t stackSize, BOOLEAN) {
  if (stackSize < 1) return nullptr;
  auto* irp = new IRP;
  irp->StackCount = stackSize;
  irp->stack.resize(size_t(stackSize));
  irp->CurrentLocation = int8_t(stackSize + 1);
  set_current(irp);
  return irp;
}
void IoFreeIrp(PIRP irp) {
  if (!irp) return;
  if (irp->inFlight) {
    ks::report_violation("IRP freed before its completion");
    return;
  }
  delete irp;
}
void IoReuseIrp(PIRP irp, NTSTATUS status) {
  if (irp->inFlight) {
    ks::report_violation("IRP reused before its completion");
    return;
  }
  for (auto& sl : irp->stack) sl = IO_STACK_LOCATION{};
  irp->CurrentLocation = int8_t(irp->StackCount + 1);
  set_current(irp);
  irp->IoStatus = IO_STATUS_BLOCK{status, 0};
  irp->Cancel = FALSE;
  irp->PendingReturned = FALSE;
  irp->CancelRoutine = nullptr;
  irp->AssociatedIrp.SystemBuffer = nullptr;
  irp->UserBuffer = nullptr;
  irp->MdlAddress = nullptr;
  irp->skipped = false;
  irp->owner = nullptr;
}

namespace {
// Whether a user-mode requester may open `device`: every device of the stack below it agrees.
bool user_may_open(PDEVICE_OBJECT device) {
  for (PDEVICE_OBJECT d = device; d; d = d->lower) {
    if (d->openers & ks::kOpenEveryone) continue;
    if ((d->openers & ks::kOpenAdministrators) && ks::admin_switch()) continue;
    return false;
  }
  return true;
}
}  // namespace

NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp) {
  if (!device || !irp) return STATUS_INVALID_PARAMETER;
  const bool passedOn = std::exchange(irp->skipped, false);
  if (irp->CurrentLocation == irp->StackCount + 1 && !passedOn) {
    if (irp->inFlight.exchange(true)) {
      ks::report_violation("IRP sent again before its completion");
      return STATUS_INVALID_DEVICE_STATE;
    }
    ++g_irps_in_flight;
    // A user-mode open of a device that its creator kept from user mode ends here.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    if (irp->RequestorMode == UserMode && next && next->MajorFunction == IRP_MJ_CREATE &&
        !user_may_open(device)) {
      irp->IoStatus = {STATUS_ACCESS_DENIED, 0};
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return STATUS_ACCESS_DENIED;
    }
  }
  if (irp->CurrentLocation <= 1) {
    ks::report_violation("IRP has no stack location left for " + device->Name);
    irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_PARAMETER;
  }
  IoSetNextIrpStackLocation(irp);
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  sl->DeviceObject = device;
  // The call holds a reference, taken before the deleted flag is read: a device deleted
  // meanwhile (also by this very request, a removal) keeps its memory, extension included,
  // until the last call is out. Whoever drops the last reference frees it, so no call looks
  // at the device after another may have freed it.
  ++device->refs;
  ++device->irpsOutstanding;
  PDRIVER_DISPATCH fn = device->DriverObject ? device->DriverObject->MajorFunction[sl->MajorFunction] : nullptr;
  NTSTATUS st;
  if (device->deleted || !fn) {
    st = device->deleted ? STATUS_DEVICE_NOT_CONNECTED : STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Status = st;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  } else {
    PDRIVER_OBJECT driver = device->DriverObject;
    if (!irp->owner) {
      irp->owner = driver;
      ++irp->owner->irpsHeld;
    }
    ++driver->irpsInDispatch;
    st = fn(device, irp);
    --driver->irpsInDispatch;
  }
  --device->irpsOutstanding;
  ks::dereference_device(device);
  return st;
}

void IoCompleteRequest(PIRP irp, int8_t) {
  if (!irp->inFlight) {
    ks::report_violation("IRP completed that is not in flight");
    return;
  }
  if (irp->IoStatus.Status == STATUS_PENDING) ks::report_violation("IRP completed with STATUS_PENDING");
  if (irp->CancelRoutine.load()) ks::report_violation("IRP completed with its cancel routine still set");
  while (irp->CurrentLocation <= irp->StackCount) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    irp->PendingReturned = (sl->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
    PIO_COMPLETION_ROUTINE routine = sl->CompletionRoutine;
    void* context = sl->Context;
    const uint8_t control = sl->Control;
    ++irp->CurrentLocation;
    set_current(irp);
    PIO_STACK_LOCATION up = IoGetCurrentIrpStackLocation(irp);
    PDEVICE_OBJECT device = up ? up->DeviceObject : nullptr;
    const NTSTATUS st = irp->IoStatus.Status;
    const bool call = routine && ((NT_SUCCESS(st) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                  (!NT_SUCCESS(st) && (control & SL_INVOKE_ON_ERROR)) ||
                                  (irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
    if (call) {
      // At the top of the stack the sender's routine may take the IRP back: its flight ends
      // before the routine runs, because a routine that only signals an event lets the
      // sender's thread free the IRP at once. Resumed when the routine lets completion go on.
      const bool top = irp->CurrentLocation > irp->StackCount;
      PDRIVER_OBJECT owner = nullptr;
      const bool landed = top && irp->inFlight.exchange(false);
      if (landed) {
        owner = std::exchange(irp->owner, nullptr);
        if (owner) --owner->irpsHeld;
        --g_irps_in_flight;
      }
      if (routine(device, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
      if (landed) {
        irp->inFlight = true;
        ++g_irps_in_flight;
        irp->owner = owner;
        if (owner) ++owner->irpsHeld;
      }
    } else if (irp->PendingReturned && up) {
      up->Control |= SL_PENDING_RETURNED;
    }
  }
  // Fully completed: the initiator hears of it.
  IO_STATUS_BLOCK* iosb = irp->UserIosb;
  PKEVENT event = irp->UserEvent;
  if (iosb) *iosb = irp->IoStatus;
  if (PDRIVER_OBJECT owner = std::exchange(irp->owner, nullptr)) --owner->irpsHeld;
  --g_irps_in_flight;
  irp->inFlight = false;
  if (event) KeSetEvent(event, 0, FALSE);
}

PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine) { return irp->CancelRoutine.exchange(routine); }

void IoAcquireCancelSpinLock(PKIRQL irql) { KeAcquireSpinLock(&g_cancel_lock, irql); }
void IoReleaseCancelSpinLock(KIRQL irql) { KeReleaseSpinLock(&g_cancel_lock, irql); }

BOOLEAN IoCancelIrp(PIRP irp) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  irp->Cancel = TRUE;
  PDRIVER_CANCEL routine = irp->CancelRoutine.exchange(nullptr);
  if (!routine) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  irp->CancelIrql = irql;
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  routine(sl ? sl->DeviceObject : nullptr, irp);  // releases the cancel spin lock
  return TRUE;
}

PIRP IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device, void* input, ULONG inputLength, void* output,
                                   ULONG outputLength, BOOLEAN internal, PKEVENT event, IO_STATUS_BLOCK* iosb) {
  PDEVICE_OBJECT top = device;
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (!irp) return nullptr;
  PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  sl->Parameters.DeviceIoControl.IoControlCode = code;
  sl->Parameters.DeviceIoControl.InputBufferLength = inputLength;
  sl->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
  sl->Parameters.DeviceIoControl.Type3InputBuffer = input;
  irp->UserBuffer = output;
  // Kernel callers hand their own buffers; buffered I/O uses the larger of the two in place.
  irp->AssociatedIrp.SystemBuffer = inputLength >= outputLength ? input : output;
  if (input && output && input != output && inputLength && outputLength && (code & 3) == METHOD_BUFFERED) {
    std::memmove(output, input, std::min(inputLength, outputLength));
    irp->AssociatedIrp.SystemBuffer = output;
  }
  irp->UserEvent = event;
  irp->UserIosb = iosb;
  irp->RequestorMode = KernelMode;
  return irp;
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT device, PIRP irp) { return IoCallDriver(device, irp); }
void PoStartNextPowerIrp(PIRP) {}
POWER_STATE PoSetPowerState(PDEVICE_OBJECT, POWER_STATE_TYPE, POWER_STATE state) { return state; }

// ---- devices ----
namespace {
constexpr size_t kMaxObjectName = 512;
// Device names and symbolic links, by their lower-case spelling ("\DosDevices\" and
// "\Global??\" as "\??\").
std::mutex g_names_m;
std::map<std::string, PDEVICE_OBJECT> g_devices;
std::map<std::string, std::string> g_links;
bool name_key(const std::string& name, std::string* key) {
  if (name.empty() || name.size() > kMaxObjectName) return false;
  std::string k = name;
  for (char& c : k) c = char(std::tolower(uint8_t(c)));
  for (const char* alias : {"\\dosdevices\\", "\\global??\\"}) {
    const std::string a = alias;
    if (k.rfind(a, 0) == 0) k = "\\??\\" + k.substr(a.size());
  }
  *key = k;
  return true;
}
bool name_key(const char* name, std::string* key) {
  if (!name) return false;
  const size_t n = strnlen(name, kMaxObjectName + 1);
  return n <= kMaxObjectName && name_key(std::string(name, n), key);
}

void free_device(PDEVICE_OBJECT device) {
  ::operator delete(device->DeviceExtension);
  delete device;
}
}  // namespace

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, const char* name, ULONG type, ULONG characteristics,
                        BOOLEAN, PDEVICE_OBJECT* device) {
  if (!driver || !device) return STATUS_INVALID_PARAMETER;
  std::string key;
  if (name && *name) {
    if (!name_key(name, &key)) return STATUS_OBJECT_NAME_INVALID;
  }
  std::lock_guard names(g_names_m);
  if (!key.empty() && g_devices.count(key)) return STATUS_OBJECT_NAME_COLLISION;
  auto* d = new DEVICE_OBJECT;
  if (!key.empty()) g_devices[key] = d;
  d->DriverObject = driver;
  d->DeviceType = type;
  d->Characteristics = characteristics;
  d->Flags = DO_DEVICE_INITIALIZING;
  d->Name = name ? name : "";
  if (extensionSize) d->DeviceExtension = ::operator new(extensionSize);
  if (extensionSize) std::memset(d->DeviceExtension, 0, extensionSize);
  d->NextDevice = driver->DeviceObject;
  driver->DeviceObject = d;
  *device = d;
  return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT device) {
  if (!device || device->deleted) return;
  if (device->AttachedDevice) ks::report_violation("device deleted with a device still attached on it");
  {
    std::lock_guard names(g_names_m);
    std::string key;
    if (!device->Name.empty() && name_key(device->Name, &key)) {
      auto it = g_devices.find(key);
      if (it != g_devices.end() && it->second == device) g_devices.erase(it);
    }
  }
  PDRIVER_OBJECT driver = device->DriverObject;
  for (PDEVICE_OBJECT* p = &driver->DeviceObject; *p; p = &(*p)->NextDevice) {
    if (*p == device) {
      *p = device->NextDevice;
      break;
    }
  }
  device->deleted = true;
  ks::dereference_device(device);
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target) {
  PDEVICE_OBJECT top = target;
  while (top->AttachedDevice) top = top->AttachedDevice;
  top->AttachedDevice = source;
  source->lower = top;
  source->StackSize = int8_t(top->StackSize + 1);
  source->pdo = target->pdo;
  return top;
}
void IoDetachDevice(PDEVICE_OBJECT target) {
  if (target->AttachedDevice) target->AttachedDevice->lower = nullptr;
  target->AttachedDevice = nullptr;
}
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT device) {
  while (device->AttachedDevice) device = device->AttachedDevice;
  return device;
}

// ---- remove locks ----
void IoInitializeRemoveLock(IO_REMOVE_LOCK* lock, ULONG, ULONG, ULONG) {
  std::lock_guard g(lock->m);
  lock->count = 1;
  lock->removed = false;
  KeInitializeEvent(&lock->drained, NotificationEvent, FALSE);
}
NTSTATUS IoAcquireRemoveLock(IO_REMOVE_LOCK* lock, void*) {
  std::lock_guard g(lock->m);
  if (lock->removed) return STATUS_DELETE_PENDING;
  ++lock->count;
  return STATUS_SUCCESS;
}
void IoReleaseRemoveLock(IO_REMOVE_LOCK* lock, void*) {
  std::lock_guard g(lock->m);
  if (lock->count <= 0) {
    ks::report_violation("remove lock released more often than acquired");
    return;
  }
  if (--lock->count == 0) KeSetEvent(&lock->drained, 0, FALSE);
}
void IoReleaseRemoveLockAndWait(IO_REMOVE_LOCK* lock, void* tag) {
  {
    std::lock_guard g(lock->m);
    lock->removed = true;
  }
  IoReleaseRemoveLock(lock, tag);  // the lock's own count
  KeWaitForSingleObject(&lock->drained, Executive, KernelMode, FALSE, nullptr);
}

// ---- work items ----
struct IO_WORKITEM {
  PDEVICE_OBJECT device;
  bool queued = false;
};

namespace {
ks::Worker& work_queue() {
  static ks::Worker w(PASSIVE_LEVEL);
  return w;
}
std::mutex g_work_m;
}  // namespace

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT device) {
  ++g_work_items;
  return new IO_WORKITEM{device};
}
void IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE, void* context) {
  {
    std::lock_guard g(g_work_m);
    if (item->queued) {
      ks::report_violation("work item queued again before it ran");
      return;
    }
    item->queued = true;
  }
  work_queue().post([item, routine, context] {
    {
      std::lock_guard g(g_work_m);
      item->queued = false;
    }
    routine(item->device, context);
    if (ks::spinlocks_held()) ks::report_violation("work item returned holding a spin lock");
    if (ks::current_irql() != PASSIVE_LEVEL) ks::report_violation("work item returned above PASSIVE_LEVEL");
  });
}
void IoFreeWorkItem(PIO_WORKITEM item) {
  if (!item) return;
  {
    std::lock_guard g(g_work_m);
    if (item->queued) {
      ks::report_violation("work item freed while queued");
      return;
    }
  }
  --g_work_items;
  delete item;
}

// ---- interrupts ----
struct KINTERRUPT {
  int token = 0;  // the router's, when the vector leads to a simulated line
  PKSERVICE_ROUTINE routine;
  void* context;
  PKSPIN_LOCK lock;
  KSPIN_LOCK own;
  ULONG vector;
  KIRQL irql;
  KIRQL synchronizeIrql;
  bool shared;
};

namespace {
std::mutex g_int_m;
ks::InterruptRouter& router() {
  static ks::InterruptRouter r;
  return r;
}
std::map<ULONG, std::vector<KINTERRUPT*>> g_lines;

BOOLEAN run_locked(KINTERRUPT* in, const std::function<BOOLEAN()>& fn) {
  KIRQL old = ks::current_irql();
  if (old > in->synchronizeIrql) ks::report_violation("interrupt synchronisation from above its IRQL");
  ks::set_irql(std::max(old, in->synchronizeIrql));
  KeAcquireSpinLockAtDpcLevel(in->lock);
  BOOLEAN r = fn();
  KeReleaseSpinLockFromDpcLevel(in->lock);
  ks::set_irql(old);
  return r;
}
}  // namespace

NTSTATUS IoConnectInterrupt(PKINTERRUPT* interrupt, PKSERVICE_ROUTINE routine, void* context, PKSPIN_LOCK spinLock,
                            ULONG vector, KIRQL irql, KIRQL synchronizeIrql, KINTERRUPT_MODE, BOOLEAN shared,
                            ULONG_PTR, BOOLEAN) {
  if (!interrupt || !routine) return STATUS_INVALID_PARAMETER;
  if (irql <= DISPATCH_LEVEL || synchronizeIrql < irql) return STATUS_INVALID_PARAMETER;
  std::lock_guard g(g_int_m);
  auto& line = g_lines[vector];
  for (KINTERRUPT* other : line)
    if (!other->shared || !shared) return STATUS_INVALID_PARAMETER;  // an exclusive line is taken
  auto* in = new KINTERRUPT{0, routine, context, spinLock, {}, vector, irql, synchronizeIrql, shared != 0};
  if (!in->lock) in->lock = &in->own;
  line.push_back(in);
  *interrupt = in;
  if (router().connect)
    in->token = router().connect(vector, [in] {
      const BOOLEAN served = run_locked(in, [&] { return in->routine(in, in->context); });
      ks::run_deferred_dpcs();  // the routine's DPCs, now the IRQL is down (`in` may be gone)
      return served != 0;
    });
  return STATUS_SUCCESS;
}

void IoDisconnectInterrupt(PKINTERRUPT interrupt) {
  if (!interrupt) return;
  {
    std::lock_guard g(g_int_m);
    auto& line = g_lines[interrupt->vector];
    line.erase(std::remove(line.begin(), line.end(), interrupt), line.end());
  }
  if (interrupt->token && router().disconnect) router().disconnect(interrupt->vector, interrupt->token);
  // A service routine running now holds the lock: wait for it before the object goes.
  KeAcquireSpinLockAtDpcLevel(interrupt->lock);
  KeReleaseSpinLockFromDpcLevel(interrupt->lock);
  delete interrupt;
}

BOOLEAN KeSynchronizeExecution(PKINTERRUPT interrupt, PKSYNCHRONIZE_ROUTINE routine, void* context) {
  const BOOLEAN r = run_locked(interrupt, [&] { return routine(context); });
  ks::run_deferred_dpcs();
  return r;
}

namespace ks {

void set_interrupt_router(InterruptRouter r) { router() = std::move(r); }

namespace {
std::atomic<bool> g_admin{false};
}
void set_admin_switch(bool on) { g_admin = on; }
bool admin_switch() { return g_admin.load(); }
bool requester_privileged(PIRP irp) { return irp && (irp->RequestorMode == KernelMode || g_admin.load()); }

void reference_device(PDEVICE_OBJECT device) { ++device->refs; }
void dereference_device(PDEVICE_OBJECT device) {
  if (--device->refs == 0 && device->irpsOutstanding.load() == 0) free_device(device);
}

bool deliver_interrupt(ULONG vector) {
  bool served = false;
  {
    // The list lock is held while the routines run, so a disconnect waits for a delivery.
    std::lock_guard g(g_int_m);
    auto it = g_lines.find(vector);
    if (it == g_lines.end()) return false;
    for (KINTERRUPT* in : it->second)
      if (run_locked(in, [&] { return in->routine(in, in->context); })) {
        served = true;
        break;
      }
  }
  run_deferred_dpcs();  // outside the list lock: a DPC may disconnect its interrupt
  return served;
}

size_t interrupts_connected(ULONG vector) {
  std::lock_guard g(g_int_m);
  auto it = g_lines.find(vector);
  return it == g_lines.end() ? 0 : it->second.size();
}

NTSTATUS call_and_wait(PDEVICE_OBJECT device, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb;
  irp->UserEvent = &done;
  irp->UserIosb = &iosb;
  NTSTATUS st = IoCallDriver(device, irp);
  if (st == STATUS_PENDING || irp->inFlight) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    st = iosb.Status;
  } else {
    st = iosb.Status;
  }
  irp->UserEvent = nullptr;
  irp->UserIosb = nullptr;
  return st;
}

bool check_driver_unloaded(PDRIVER_OBJECT driver, bool alone) {
  bool ok = true;
  for (PDEVICE_OBJECT d = driver->DeviceObject; d; d = d->NextDevice) {
    report_violation("device object " + d->Name + " not deleted at unload");
    ok = false;
  }
  ok &= check_quiescent("unload", driver, alone);
  size_t left = alone ? pool_outstanding_total() : 0;
  if (left) {
    report_violation(std::to_string(left) + " pool allocation(s) left at unload");
    ok = false;
  }
  return ok;
}

}  // namespace ks

// ---- secure devices, names and kernel-side opens ----
namespace {

// Who the access entries of `sddl` let open a device; false when it is not of the form taken.
bool parse_sddl(const char* sddl, uint8_t* openers) {
  constexpr size_t kMaxSddl = 256;
  if (!sddl) return false;
  const size_t n = strnlen(sddl, kMaxSddl + 1);
  if (n > kMaxSddl) return false;
  const std::string s(sddl, n);
  if (s.rfind("D:P", 0) != 0) return false;
  uint8_t who = 0;
  size_t i = 3;
  while (i < s.size()) {
    // "(A;;<rights>;;;<sid>)"
    if (s.compare(i, 4, "(A;;") != 0) return false;
    const size_t close = s.find(')', i);
    if (close == std::string::npos) return false;
    const std::string ace = s.substr(i + 4, close - i - 4);
    const size_t sep = ace.find(";;;");
    if (sep == std::string::npos || sep == 0) return false;
    const std::string rights = ace.substr(0, sep), sid = ace.substr(sep + 3);
    for (char c : rights)
      if (c < 'A' || c > 'Z') return false;
    if (sid == "SY") {
      // kernel-side openers need no entry
    } else if (sid == "BA") {
      who |= ks::kOpenAdministrators;
    } else if (sid == "WD" || sid == "AU" || sid == "BU" || sid == "IU") {
      who |= ks::kOpenEveryone | ks::kOpenAdministrators;
    } else {
      return false;
    }
    i = close + 1;
  }
  *openers = who;
  return true;
}

// Kernel-side file objects: the device they hold and their reference count.
struct KernelFile {
  PDEVICE_OBJECT top;
  int refs;
};
std::mutex g_kfiles_m;
std::map<PFILE_OBJECT, KernelFile> g_kfiles;

NTSTATUS send_file_request(PDEVICE_OBJECT top, PFILE_OBJECT file, uint8_t major) {
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  auto* sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = major;
  sl->FileObject = file;
  if (major == IRP_MJ_CREATE) sl->Parameters.Create.FileName = file->FileName.c_str();
  irp->RequestorMode = KernelMode;
  const NTSTATUS st = ks::call_and_wait(top, irp);
  IoFreeIrp(irp);
  return st;
}

}  // namespace

NTSTATUS IoCreateDeviceSecure(PDRIVER_OBJECT driver, ULONG extensionSize, const char* name, ULONG type,
                              ULONG characteristics, BOOLEAN exclusive, const char* sddl, const GUID*,
                              PDEVICE_OBJECT* device) {
  uint8_t openers = 0;
  if (!parse_sddl(sddl, &openers)) return STATUS_INVALID_PARAMETER;
  const NTSTATUS st = IoCreateDevice(driver, extensionSize, name, type, characteristics, exclusive, device);
  if (NT_SUCCESS(st)) (*device)->openers = openers;
  return st;
}

NTSTATUS IoCreateSymbolicLink(const char* link, const char* deviceName) {
  std::string from, to;
  if (!name_key(link, &from) || !name_key(deviceName, &to)) return STATUS_OBJECT_NAME_INVALID;
  std::lock_guard g(g_names_m);
  if (g_links.count(from) || g_devices.count(from)) return STATUS_OBJECT_NAME_COLLISION;
  g_links[from] = to;
  return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(const char* link) {
  std::string from;
  if (!name_key(link, &from)) return STATUS_OBJECT_NAME_INVALID;
  std::lock_guard g(g_names_m);
  return g_links.erase(from) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS IoGetDeviceObjectPointer(const char* name, ULONG, PFILE_OBJECT* file, PDEVICE_OBJECT* device) {
  if (ks::current_irql() > PASSIVE_LEVEL) ks::report_violation("IoGetDeviceObjectPointer above PASSIVE_LEVEL");
  if (!file || !device) return STATUS_INVALID_PARAMETER;
  *file = nullptr;
  *device = nullptr;
  std::string key;
  if (!name_key(name, &key)) return STATUS_OBJECT_NAME_INVALID;
  PDEVICE_OBJECT target = nullptr, top = nullptr;
  {
    std::lock_guard g(g_names_m);
    auto link = g_links.find(key);
    if (link != g_links.end()) key = link->second;
    auto it = g_devices.find(key);
    if (it == g_devices.end() || it->second->deleted) return STATUS_OBJECT_NAME_NOT_FOUND;
    target = it->second;
    top = IoGetAttachedDeviceReference(target);
    // Held while the open lasts: a device deleted meanwhile keeps its memory.
    ks::reference_device(top);
  }
  auto* f = new FILE_OBJECT;
  f->DeviceObject = target;
  f->mode = KernelMode;
  const NTSTATUS st = send_file_request(top, f, IRP_MJ_CREATE);
  if (!NT_SUCCESS(st)) {
    delete f;
    ks::dereference_device(top);
    return st;
  }
  {
    std::lock_guard g(g_kfiles_m);
    g_kfiles[f] = {top, 1};
  }
  *file = f;
  *device = top;
  return STATUS_SUCCESS;
}

namespace ks {

bool reference_file_object(void* object) {
  std::lock_guard g(g_kfiles_m);
  auto it = g_kfiles.find(static_cast<PFILE_OBJECT>(object));
  if (it == g_kfiles.end()) return false;
  ++it->second.refs;
  return true;
}

bool release_file_object(void* object) {
  auto* f = static_cast<PFILE_OBJECT>(object);
  PDEVICE_OBJECT top = nullptr;
  {
    std::lock_guard g(g_kfiles_m);
    auto it = g_kfiles.find(f);
    if (it == g_kfiles.end()) return false;
    if (--it->second.refs > 0) return true;
    top = it->second.top;
    g_kfiles.erase(it);
  }
  send_file_request(top, f, IRP_MJ_CLEANUP);
  send_file_request(top, f, IRP_MJ_CLOSE);
  delete f;
  dereference_device(top);
  return true;
}

}  // namespace ks

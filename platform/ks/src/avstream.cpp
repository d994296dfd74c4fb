/*
 * Implements the class-driver side of kernel streaming: it takes a driver's descriptors and
 * answers plug and play, power, create, close and device control requests for it. Initialization
 * hooks the driver object, adding a device builds its Device, and starting it publishes filter
 * factories that creates look up by reference string. An open file's FsContext points to its
 * filter or pin, and control requests are routed from there to built-in handlers or the driver's
 * automation tables. Create, close and control requests are counted into the Device, and removal
 * closes that gate before tearing anything down.
 */
#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "avstream_internal.h"
#include "internal.h"
#include "ks/pnp.h"
#include "registry/reg_key.h"

using namespace ks::av;

namespace {

PIO_STACK_LOCATION cur(PIRP irp) { return IoGetCurrentIrpStackLocation(irp); }

// The status is returned from the argument because the request may no longer exist once it has
// been completed.
NTSTATUS complete(PIRP irp, NTSTATUS st, ULONG_PTR info = 0) {
  irp->IoStatus.Status = st;
  irp->IoStatus.Information = info;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}

// Sends the request down and waits for it to come back (plug and play at passive level).
NTSTATUS back_again(PDEVICE_OBJECT, PIRP, void* ctx) {
  KeSetEvent(static_cast<PKEVENT>(ctx), 0, FALSE);
  // Stops completion here, so the request still belongs to forward_and_wait, whose caller must
  // complete it.
  return STATUS_MORE_PROCESSING_REQUIRED;
}
NTSTATUS forward_and_wait(Device* d, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // Copied rather than skipped: a completion routine needs a stack location of its own below this
  // one.
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, back_again, &done, TRUE, TRUE, TRUE);
  NTSTATUS st = IoCallDriver(d->pub.NextDeviceObject, irp);
  // When the call does not return pending, the lower drivers have already finished and the status
  // can be read at once. The event lives on this stack, so a pending request must be waited for
  // before returning.
  if (st == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  return irp->IoStatus.Status;
}
// Hands the request on for good. The lower driver completes it, so set its status before the call
// and do not touch it afterwards.
NTSTATUS pass_down(Device* d, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(d->pub.NextDeviceObject, irp);
}

// A device object's extension holds its Device, set when the device is added and cleared at
// removal while request threads may be entering it. The removal lock makes reading the slot and
// entering the device one step, so no thread enters a Device that removal is about to free.
std::shared_mutex g_removal;
// The extension is just one pointer wide, as ks_add_device allocates it. Hold g_removal while
// using the reference.
Device*& slot_of(PDEVICE_OBJECT fdo) { return *static_cast<Device**>(fdo->DeviceExtension); }
// Counts no request in, unlike enter_device, so the pointer is not kept alive after the lock is
// released. Plug and play and power requests use it.
Device* device_of(PDEVICE_OBJECT fdo) {
  if (!fdo) return nullptr;
  std::shared_lock l(g_removal);
  return slot_of(fdo);
}
// The device with a request counted in, or null when it is gone or being removed.
Device* enter_device(PDEVICE_OBJECT fdo) {
  if (!fdo) return nullptr;
  std::shared_lock l(g_removal);
  Device* d = slot_of(fdo);
  return d && d->enter() ? d : nullptr;
}
// The exclusive lock waits until every thread reading the slot has either entered the device or
// given up.
void set_device(PDEVICE_OBJECT fdo, Device* d) {
  std::unique_lock l(g_removal);
  slot_of(fdo) = d;
}

// Reached through the driver object's ksDriver, from which ks_add_device takes the descriptor for
// each new device.
struct DriverState {
  const KSDEVICE_DESCRIPTOR* descriptor;
};

}  // namespace

namespace ks::av {

Object::~Object() {
  std::vector<std::pair<void*, PFNKSFREE>> items;
  {
    std::lock_guard g(bagLock);
    // Emptied under the lock but freed outside it, so a free function may itself take the bag's
    // lock.
    items.swap(bag);
  }
  // Newest first, so an item that refers to an earlier one goes before it. A null free function
  // marks pool memory.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (it->second)
      it->second(it->first);
    else
      ExFreePool(it->first);
  }
}

}  // namespace ks::av

// ---- automation ----

ULONG KsGetRequestInputLength(PIRP irp) { return cur(irp)->Parameters.DeviceIoControl.InputBufferLength; }

// Finds the set by GUID and the item by id, checks both buffer sizes against the item, then calls
// the driver's handler. STATUS_NOT_FOUND has a special meaning to ks_device_control_in: it lets a
// node request fall through to the filter's table, so keep it for properties that are not offered.
NTSTATUS KsPropertyHandler(PIRP irp, ULONG setsCount, const KSPROPERTY_SET* sets) {
  auto* sl = cur(irp);
  const ULONG inLen = sl->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG outLen = sl->Parameters.DeviceIoControl.OutputBufferLength;
  auto* req = static_cast<KSPROPERTY*>(sl->Parameters.DeviceIoControl.Type3InputBuffer);
  void* data = irp->UserBuffer;
  irp->IoStatus.Information = 0;
  if (!req || inLen < sizeof(KSPROPERTY)) return STATUS_INVALID_BUFFER_SIZE;
  const KSPROPERTY_SET* set = nullptr;
  for (ULONG i = 0; i < setsCount && !set; ++i)
    if (sets[i].Set && *sets[i].Set == req->Set) set = &sets[i];
  if (!set) return STATUS_NOT_FOUND;
  const KSPROPERTY_ITEM* item = nullptr;
  for (ULONG i = 0; i < set->PropertiesCount && !item; ++i)
    if (set->PropertyItem[i].PropertyId == req->Id) item = &set->PropertyItem[i];
  if (!item) return STATUS_NOT_FOUND;
  // The topology bit marks a node request and says nothing about the operation, so it is removed
  // before the comparisons.
  const ULONG kind = req->Flags & ~KSPROPERTY_TYPE_TOPOLOGY;
  if (kind == KSPROPERTY_TYPE_BASICSUPPORT) {
    if (item->SupportHandler) {
      if (inLen < std::max<ULONG>(item->MinProperty, sizeof(KSPROPERTY))) return STATUS_INVALID_BUFFER_SIZE;
      return item->SupportHandler(irp, req, data);
    }
    // An empty output buffer asks for the size needed.
    if (outLen == 0) {
      irp->IoStatus.Information = sizeof(ULONG);
      return STATUS_BUFFER_OVERFLOW;
    }
    if (outLen < sizeof(ULONG) || !data) return STATUS_BUFFER_TOO_SMALL;
    // Without a support handler the answer is derived from the table: an item with just a get
    // handler reports KSPROPERTY_TYPE_GET.
    ULONG access = (item->GetPropertyHandler ? KSPROPERTY_TYPE_GET : 0) |
                   (item->SetPropertyHandler ? KSPROPERTY_TYPE_SET : 0);
    std::memcpy(data, &access, sizeof access);
    irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
  }
  PFNKSHANDLER handler = kind == KSPROPERTY_TYPE_GET ? item->GetPropertyHandler
                         : kind == KSPROPERTY_TYPE_SET ? item->SetPropertyHandler
                                                       : nullptr;
  // An unknown operation is an invalid parameter, while a known one without a handler counts as
  // not found.
  if (kind != KSPROPERTY_TYPE_GET && kind != KSPROPERTY_TYPE_SET) return STATUS_INVALID_PARAMETER;
  if (!handler) return STATUS_NOT_FOUND;
  if (inLen < item->MinProperty) return STATUS_INVALID_BUFFER_SIZE;
  if (outLen < item->MinData) {
    // With a MinData of 16, a GET with no output buffer learns the size 16 through
    // STATUS_BUFFER_OVERFLOW, and one with 8 bytes gets STATUS_BUFFER_TOO_SMALL. A SET gets the
    // latter in both cases.
    if (outLen == 0 && kind == KSPROPERTY_TYPE_GET) {
      irp->IoStatus.Information = item->MinData;
      return STATUS_BUFFER_OVERFLOW;
    }
    return STATUS_BUFFER_TOO_SMALL;
  }
  if (item->MinData && !data) return STATUS_INVALID_PARAMETER;
  // Preset so that a handler with fixed-size data need not report it; one returning another length
  // must overwrite Information.
  irp->IoStatus.Information = kind == KSPROPERTY_TYPE_GET ? item->MinData : 0;
  return handler(irp, req, data);
}

// Looks up and checks sizes as KsPropertyHandler does, but Information stays 0 on the way to the
// handler, so a method that returns data must set its own length.
NTSTATUS KsMethodHandler(PIRP irp, ULONG setsCount, const KSMETHOD_SET* sets) {
  auto* sl = cur(irp);
  const ULONG inLen = sl->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG outLen = sl->Parameters.DeviceIoControl.OutputBufferLength;
  auto* req = static_cast<KSMETHOD*>(sl->Parameters.DeviceIoControl.Type3InputBuffer);
  irp->IoStatus.Information = 0;
  if (!req || inLen < sizeof(KSMETHOD)) return STATUS_INVALID_BUFFER_SIZE;
  const KSMETHOD_SET* set = nullptr;
  for (ULONG i = 0; i < setsCount && !set; ++i)
    if (sets[i].Set && *sets[i].Set == req->Set) set = &sets[i];
  if (!set) return STATUS_NOT_FOUND;
  const KSMETHOD_ITEM* item = nullptr;
  for (ULONG i = 0; i < set->MethodsCount && !item; ++i)
    if (set->MethodItem[i].MethodId == req->Id) item = &set->MethodItem[i];
  if (!item || !item->MethodHandler) return STATUS_NOT_FOUND;
  if (inLen < item->MinMethod) return STATUS_INVALID_BUFFER_SIZE;
  if (outLen < item->MinData) {
    if (outLen == 0 && item->MinData) {
      irp->IoStatus.Information = item->MinData;
      return STATUS_BUFFER_OVERFLOW;
    }
    return STATUS_BUFFER_TOO_SMALL;
  }
  if (item->MinData && !irp->UserBuffer) return STATUS_INVALID_PARAMETER;
  return item->MethodHandler(irp, req, irp->UserBuffer);
}

// ---- objects ----

PKSDEVICE KsGetDevice(void* object) {
  if (!object) return nullptr;
  // For a Device this works too, because ks_add_device points its device field at itself.
  Object* o = object_of(object);
  return o && o->device ? &o->device->pub : nullptr;
}
PKSDEVICE KsGetDeviceForDeviceObject(PDEVICE_OBJECT fdo) {
  Device* d = device_of(fdo);
  return d ? &d->pub : nullptr;
}
PKSFILTER KsGetFilterFromIrp(PIRP irp) {
  auto* sl = cur(irp);
  if (!sl || !sl->FileObject) return nullptr;
  auto* o = static_cast<Object*>(sl->FileObject->FsContext);
  if (!o) return nullptr;
  if (o->kind == Object::kFilter) return &static_cast<Filter*>(o)->pub;
  // A request on a pin's file yields the filter that owns the pin, so filter code can serve both.
  if (o->kind == Object::kPin) return &static_cast<Pin*>(o)->filter->pub;
  return nullptr;
}
PKSPIN KsGetPinFromIrp(PIRP irp) {
  auto* sl = cur(irp);
  if (!sl || !sl->FileObject) return nullptr;
  auto* o = static_cast<Object*>(sl->FileObject->FsContext);
  return o && o->kind == Object::kPin ? &static_cast<Pin*>(o)->pub : nullptr;
}
PKSFILTER KsPinGetParentFilter(PKSPIN pin) { return pin ? &pin_of(pin)->filter->pub : nullptr; }

namespace ks {
// Gives the requester recorded on the pin's file when that file was opened from user mode, and 0
// for a null pin, a pin without a file or a kernel-mode open.
uint32_t pin_requester(PKSPIN pin) {
  if (!pin) return 0;
  const PFILE_OBJECT f = pin_of(pin)->file;
  return f && f->mode == UserMode ? f->requester : 0;
}
}  // namespace ks
PKSFILTERFACTORY KsFilterGetParentFilterFactory(PKSFILTER filter) {
  return filter ? reinterpret_cast<PKSFILTERFACTORY>(filter_of(filter)->factory) : nullptr;
}

// The bag takes ownership: the item is freed when the object is destroyed unless it is removed
// first. Adding an item twice stores two entries, and both would be freed.
NTSTATUS KsAddItemToObjectBag(KSOBJECT_BAG bag, void* item, PFNKSFREE free) {
  if (!bag || !item) return STATUS_INVALID_PARAMETER;
  auto* o = static_cast<Object*>(bag);
  std::lock_guard g(o->bagLock);
  o->bag.emplace_back(item, free);
  return STATUS_SUCCESS;
}
// Takes out the first matching entry and returns 1, or 0 when there is none. With free false,
// ownership passes to the caller.
ULONG KsRemoveItemFromObjectBag(KSOBJECT_BAG bag, void* item, BOOLEAN free) {
  auto* o = static_cast<Object*>(bag);
  PFNKSFREE fn = nullptr;
  bool found = false;
  {
    std::lock_guard g(o->bagLock);
    for (auto it = o->bag.begin(); it != o->bag.end(); ++it) {
      if (it->first == item) {
        fn = it->second;
        found = true;
        o->bag.erase(it);
        break;
      }
    }
  }
  // The free function runs after the lock is released, so it may use the bag itself.
  if (found && free) {
    if (fn)
      fn(item);
    else
      ExFreePool(item);
  }
  return found ? 1 : 0;
}

// Gives the object a private, writable copy of a block, such as a shared descriptor, and redirects
// the caller's pointer to it. A block already in the bag is kept when it need not grow. Growing
// from 32 to 48 bytes copies 32 and leaves the last 16 zero. The earlier block is not freed here:
// if it was in the bag, it stays there.
NTSTATUS KsEditSizedBag(void* object, void** pointer, ULONG newSize, ULONG oldSize, ULONG tag) {
  if (!object || !pointer || !*pointer) return STATUS_INVALID_PARAMETER;
  Object* o = object_of(object);
  std::lock_guard g(o->bagLock);
  // Already this object's own copy: edited in place.
  for (auto& [item, free] : o->bag)
    if (item == *pointer && newSize <= oldSize) return STATUS_SUCCESS;
  void* copy = ExAllocatePoolWithTag(NonPagedPool, newSize, tag);
  if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(copy, 0, newSize);
  std::memcpy(copy, *pointer, std::min(newSize, oldSize));
  o->bag.emplace_back(copy, nullptr);
  *pointer = copy;
  return STATUS_SUCCESS;
}

// Locks the object's own control mutex; each acquire needs a release on the same object.
void KsAcquireControl(void* object) { object_of(object)->control.lock(); }
void KsReleaseControl(void* object) { object_of(object)->control.unlock(); }
void KsFilterAcquireProcessingMutex(PKSFILTER filter) { filter_of(filter)->processing.lock(); }
void KsFilterReleaseProcessingMutex(PKSFILTER filter) { filter_of(filter)->processing.unlock(); }

void KsDeviceRegisterAdapterObject(PKSDEVICE device, DMA_ADAPTER* adapter, ULONG, ULONG) {
  static_cast<Device*>(object_of(device))->adapter = adapter;
}

// ---- filter factories ----

NTSTATUS KsCreateFilterFactory(PDEVICE_OBJECT fdo, const KSFILTER_DESCRIPTOR* descriptor, const char* refString,
                               void*, ULONG createItemFlags, void*, void*, PKSFILTERFACTORY* out) {
  Device* d = device_of(fdo);
  if (!d || !descriptor) return STATUS_INVALID_PARAMETER;
  auto f = std::make_unique<Factory>();
  f->device = d;
  f->descriptor = descriptor;
  // An explicit string wins over the descriptor's GUID, and "GLOBAL" is the last resort. This name
  // is what ks_create_in compares with the file name being opened.
  if (refString && *refString)
    f->reference = refString;
  else if (descriptor->ReferenceGuid)
    f->reference = guid_to_string(*descriptor->ReferenceGuid);
  else
    f->reference = "GLOBAL";
  // Checked before any interface is registered. Names compare without regard to case, so at most
  // one factory of the device can match an open.
  for (auto& other : d->factories)
    if (ks::av::lower_equal(other->reference, f->reference)) return STATUS_OBJECT_NAME_COLLISION;
  for (ULONG i = 0; i < descriptor->CategoriesCount; ++i) {
    std::string link;
    NTSTATUS st = IoRegisterDeviceInterface(d->pub.PhysicalDeviceObject, descriptor->Categories[i],
                                            f->reference.c_str(), &link);
    if (!NT_SUCCESS(st)) return st;
    // What the install files write: the proxy that stands for the filter in user mode.
    vantra::registry::RegKey k(HKEY_LOCAL_MACHINE, ks::interface_parameters_key(link), true);
    // An existing CLSID value is kept, so what an installation chose is not overwritten.
    if (!k.ValueExists("CLSID"))
      k.WriteString("CLSID", guid_to_string(descriptor->Categories[i] == ks::KSCATEGORY_TVTUNER_ID
                                                ? ks::CLSID_TVTunerProxy
                                                : ks::CLSID_KsProxy));
    f->links.push_back(link);
  }
  // Taken before the move. The list owns the factory through a unique_ptr, so this address holds
  // while the list grows, and it doubles as the public handle.
  Factory* raw = f.get();
  d->factories.push_back(std::move(f));
  // Bit 0 of the flags leaves the interfaces registered but disabled until
  // KsFilterFactorySetDeviceClassesState is called.
  if (!(createItemFlags & 1)) KsFilterFactorySetDeviceClassesState(reinterpret_cast<PKSFILTERFACTORY>(raw), TRUE);
  if (out) *out = reinterpret_cast<PKSFILTERFACTORY>(raw);
  return STATUS_SUCCESS;
}

NTSTATUS KsFilterFactorySetDeviceClassesState(PKSFILTERFACTORY factory, BOOLEAN enable) {
  auto* f = reinterpret_cast<Factory*>(factory);
  for (auto& link : f->links) IoSetDeviceInterfaceState(link, enable);
  return STATUS_SUCCESS;
}
NTSTATUS KsFilterFactoryUpdateCacheData(PKSFILTERFACTORY, const KSFILTER_DESCRIPTOR*) { return STATUS_SUCCESS; }
const std::vector<std::string>& KsFilterFactoryGetSymbolicLinks(PKSFILTERFACTORY factory) {
  return reinterpret_cast<Factory*>(factory)->links;
}
NTSTATUS KsDeleteFilterFactory(PKSFILTERFACTORY factory) {
  auto* f = reinterpret_cast<Factory*>(factory);
  // Interfaces are disabled while the factory still exists, since its links are needed for that;
  // the erase then destroys it and the handle is dead.
  KsFilterFactorySetDeviceClassesState(factory, FALSE);
  auto& list = f->device->factories;
  list.erase(std::remove_if(list.begin(), list.end(), [&](auto& p) { return p.get() == f; }), list.end());
  return STATUS_SUCCESS;
}
NTSTATUS KsRegisterFilterWithNoKSPins(PDEVICE_OBJECT, const GUID*, ULONG, const BOOL*, const KSPIN_MEDIUM*,
                                      const GUID*) {
  return STATUS_SUCCESS;
}

// ---- the device's dispatch ----

namespace {

// Builds the functional device and its Device, attaches them above the physical device, and lets
// the driver's Add callback refuse. No filter factory is created from the descriptors yet; that
// waits for the start request.
NTSTATUS ks_add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  auto* state = static_cast<DriverState*>(driver->ksDriver);
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS st = IoCreateDevice(driver, sizeof(Device*), nullptr, FILE_DEVICE_KS, 0, FALSE, &fdo);
  if (!NT_SUCCESS(st)) return st;
  auto* d = new Device;
  // Lets KsGetDevice treat a Device like any other object.
  d->device = d;
  set_device(fdo, d);
  d->pub.Descriptor = state->descriptor;
  d->pub.FunctionalDeviceObject = fdo;
  d->pub.PhysicalDeviceObject = pdo;
  d->pub.NextDeviceObject = IoAttachDeviceToDeviceStack(fdo, pdo);
  d->pub.DevicePowerState = PowerDeviceD0;
  d->pub.SystemPowerState = PowerSystemWorking;
  fdo->Name = "\\Device\\ks-" + (pdo->pdo ? pdo->pdo->enumPath() : std::string("?"));
  const KSDEVICE_DISPATCH* dispatch = state->descriptor ? state->descriptor->Dispatch : nullptr;
  if (dispatch && dispatch->Add) {
    st = dispatch->Add(&d->pub);
    if (!NT_SUCCESS(st)) {
      // Undone in an order that matters: the slot is cleared before the Device is deleted, so no
      // lookup can return a freed pointer.
      IoDetachDevice(d->pub.NextDeviceObject);
      set_device(fdo, nullptr);
      delete d;
      IoDeleteDevice(fdo);
      return st;
    }
  }
  // Until this flag is cleared, the I/O manager refuses opens of the device.
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

// Every open filter and pin of the device ends (removal, surprise removal).
void close_everything(Device* d, PIRP irp) {
  std::vector<Filter*> filters;
  {
    // A copy is taken so that close_filter runs without the control mutex held and without the
    // loop walking the live set.
    std::lock_guard g(d->control);
    filters.assign(d->filters.begin(), d->filters.end());
  }
  for (Filter* f : filters) close_filter(f, irp);
}

// Runs under the device's control mutex so the set of filters cannot change meanwhile. Used before
// a stop and before power is lowered.
void stop_all_pins(Device* d) {
  std::lock_guard g(d->control);
  for (Filter* f : d->filters)
    for (auto& set : f->pins)
      for (Pin* p : set) set_pin_state(p, KSSTATE_STOP);
}

// Start and cancel requests go to the lower drivers first and are completed here. The others are
// handled first and then passed down, because this device depends on the ones below it while it
// shuts down.
NTSTATUS ks_pnp(PDEVICE_OBJECT fdo, PIRP irp) {
  Device* d = device_of(fdo);
  auto* sl = cur(irp);
  const KSDEVICE_DISPATCH* dispatch = d->pub.Descriptor ? d->pub.Descriptor->Dispatch : nullptr;
  switch (sl->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      PCM_RESOURCE_LIST translated = sl->Parameters.StartDevice.AllocatedResourcesTranslated;
      PCM_RESOURCE_LIST raw = sl->Parameters.StartDevice.AllocatedResources;
      // The lower drivers must have started before the Start callback touches the hardware.
      NTSTATUS st = forward_and_wait(d, irp);
      if (NT_SUCCESS(st) && dispatch && dispatch->Start) st = dispatch->Start(&d->pub, irp, translated, raw);
      // Factories survive a stop, so a restart finds them and does not create them again. The
      // descriptor's filters are also skipped if Start has already made a factory.
      if (NT_SUCCESS(st) && d->factories.empty() && d->pub.Descriptor) {
        for (ULONG i = 0; i < d->pub.Descriptor->FilterDescriptorsCount && NT_SUCCESS(st); ++i)
          st = KsCreateFilterFactory(fdo, d->pub.Descriptor->FilterDescriptors[i], nullptr, nullptr, 0, nullptr,
                                     nullptr, nullptr);
      }
      if (NT_SUCCESS(st) && dispatch && dispatch->PostStart) st = dispatch->PostStart(&d->pub);
      d->pub.Started = NT_SUCCESS(st) ? TRUE : FALSE;
      return complete(irp, st);
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE: {
      NTSTATUS st = STATUS_SUCCESS;
      if (sl->MinorFunction == IRP_MN_QUERY_STOP_DEVICE && dispatch && dispatch->QueryStop)
        st = dispatch->QueryStop(&d->pub, irp);
      if (sl->MinorFunction == IRP_MN_QUERY_REMOVE_DEVICE && dispatch && dispatch->QueryRemove)
        st = dispatch->QueryRemove(&d->pub, irp);
      // A refusal is completed here and never reaches the lower drivers.
      if (!NT_SUCCESS(st)) return complete(irp, st);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return pass_down(d, irp);
    }
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE: {
      // The lower drivers are back in service before the driver's cancel callback runs.
      NTSTATUS st = forward_and_wait(d, irp);
      if (sl->MinorFunction == IRP_MN_CANCEL_STOP_DEVICE && dispatch && dispatch->CancelStop)
        dispatch->CancelStop(&d->pub, irp);
      if (sl->MinorFunction == IRP_MN_CANCEL_REMOVE_DEVICE && dispatch && dispatch->CancelRemove)
        dispatch->CancelRemove(&d->pub, irp);
      return complete(irp, NT_SUCCESS(st) ? STATUS_SUCCESS : st);
    }
    case IRP_MN_STOP_DEVICE: {
      stop_all_pins(d);  // pins stop before the device does
      // Started keeps the Stop callback from running twice, for instance when a removal follows a
      // stop.
      if (d->pub.Started && dispatch && dispatch->Stop) dispatch->Stop(&d->pub, irp);
      d->pub.Started = FALSE;
      irp->IoStatus.Status = STATUS_SUCCESS;
      return pass_down(d, irp);
    }
    case IRP_MN_SURPRISE_REMOVAL: {
      // The gate closes first so that no new request enters while files are being ended. The
      // Device itself stays until IRP_MN_REMOVE_DEVICE frees it.
      d->close_gate();
      for (auto& f : d->factories) KsFilterFactorySetDeviceClassesState(reinterpret_cast<PKSFILTERFACTORY>(f.get()), FALSE);
      close_everything(d, irp);
      if (dispatch && dispatch->SurpriseRemoval) dispatch->SurpriseRemoval(&d->pub, irp);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return pass_down(d, irp);
    }
    case IRP_MN_REMOVE_DEVICE: {
      // Repeats the steps of a surprise removal because an ordinary removal arrives without one.
      // Open filters end before Stop and Remove run, and the factories go after those callbacks.
      d->close_gate();
      for (auto& f : d->factories) KsFilterFactorySetDeviceClassesState(reinterpret_cast<PKSFILTERFACTORY>(f.get()), FALSE);
      close_everything(d, irp);
      if (d->pub.Started && dispatch && dispatch->Stop) dispatch->Stop(&d->pub, irp);
      d->pub.Started = FALSE;
      if (dispatch && dispatch->Remove) dispatch->Remove(&d->pub, irp);
      d->factories.clear();
      irp->IoStatus.Status = STATUS_SUCCESS;
      PDEVICE_OBJECT lower = d->pub.NextDeviceObject;
      IoSkipCurrentIrpStackLocation(irp);
      // Sent down while still attached; detaching and freeing come after the lower drivers have
      // seen the removal.
      NTSTATUS st = IoCallDriver(lower, irp);
      IoDetachDevice(lower);
      // Cleared before the delete: a file closed later finds no device, and ks_close completes it
      // with success.
      set_device(fdo, nullptr);
      delete d;
      IoDeleteDevice(fdo);
      return st;
    }
    case IRP_MN_QUERY_INTERFACE: {
      if (dispatch && dispatch->QueryInterface) {
        NTSTATUS st = dispatch->QueryInterface(&d->pub, irp);
        // STATUS_NOT_SUPPORTED means the driver does not know the interface, so the status already
        // in the request is kept for the drivers below.
        if (st != STATUS_NOT_SUPPORTED) irp->IoStatus.Status = st;
      }
      return pass_down(d, irp);
    }
    default: return pass_down(d, irp);
  }
}

// Acts on device power only; system power requests are just passed down. A set request also
// records the new state, which the next request hands to the callbacks as the old one.
NTSTATUS ks_power(PDEVICE_OBJECT fdo, PIRP irp) {
  Device* d = device_of(fdo);
  auto* sl = cur(irp);
  const KSDEVICE_DISPATCH* dispatch = d->pub.Descriptor ? d->pub.Descriptor->Dispatch : nullptr;
  if (sl->Parameters.Power.Type == DevicePowerState) {
    DEVICE_POWER_STATE to = sl->Parameters.Power.State.DeviceState, from = d->pub.DevicePowerState;
    if (sl->MinorFunction == IRP_MN_QUERY_POWER && dispatch && dispatch->QueryPower) {
      NTSTATUS st = dispatch->QueryPower(&d->pub, irp, to, from, d->pub.SystemPowerState, d->pub.SystemPowerState, 0);
      if (!NT_SUCCESS(st)) {
        // The next power request has to be released on this path too, before the refused one is
        // completed.
        PoStartNextPowerIrp(irp);
        return complete(irp, st);
      }
    }
    if (sl->MinorFunction == IRP_MN_SET_POWER) {
      // Larger values mean less power, so this covers D1 to D3. Pins stop while the device still
      // has the power to do so.
      if (to > PowerDeviceD0) stop_all_pins(d);
      if (dispatch && dispatch->SetPower) dispatch->SetPower(&d->pub, irp, to, from);
      d->pub.DevicePowerState = to;
    }
  }
  PoStartNextPowerIrp(irp);
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(d->pub.NextDeviceObject, irp);
}

// Filter or pin creation. A create without a related file opens a filter by reference
// string; one related to a filter's file makes a pin of it.
NTSTATUS ks_create_in(Device* d, PIRP irp);
// The count taken by enter_device spans the whole create, so every path through ks_create_in has
// to return here for leave.
NTSTATUS ks_create(PDEVICE_OBJECT fdo, PIRP irp) {
  Device* d = enter_device(fdo);
  if (!d) return complete(irp, STATUS_DEVICE_NOT_CONNECTED);
  NTSTATUS st = ks_create_in(d, irp);
  d->leave();
  return st;
}
NTSTATUS ks_create_in(Device* d, PIRP irp) {
  auto* sl = cur(irp);
  PFILE_OBJECT file = sl->FileObject;
  if (!d || !file) return complete(irp, STATUS_INVALID_PARAMETER);
  if (!d->pub.Started) return complete(irp, STATUS_DEVICE_NOT_READY);
  if (file->RelatedFileObject) {
    auto* o = static_cast<Object*>(file->RelatedFileObject->FsContext);
    // Only a filter can be the parent; a create related to a pin's file is refused.
    if (!o || o->kind != Object::kFilter) return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    return complete(irp, ks::av::create_pin(static_cast<Filter*>(o), irp));
  }
  std::string ref = file->FileName;
  // One leading backslash is dropped, so "\GLOBAL" finds the factory named "GLOBAL".
  if (!ref.empty() && ref[0] == '\\') ref.erase(0, 1);
  Factory* factory = nullptr;
  for (auto& f : d->factories)
    if (ks::av::lower_equal(f->reference, ref)) factory = f.get();
  if (!factory) return complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
  auto* f = new Filter;
  f->device = d;
  f->factory = factory;
  f->file = file;
  f->pub.Descriptor = factory->descriptor;
  // One list of open pins for each pin descriptor, indexed by pin id.
  f->pins.resize(factory->descriptor->PinDescriptorsCount);
  // Set before the Create callback so that KsGetFilterFromIrp already works inside it.
  file->FsContext = f;
  {
    std::lock_guard g(d->control);
    d->filters.insert(f);
  }
  NTSTATUS st = STATUS_SUCCESS;
  if (factory->descriptor->Dispatch && factory->descriptor->Dispatch->Create)
    st = factory->descriptor->Dispatch->Create(&f->pub, irp);
  // A refused filter leaves the device's set and the file before it is deleted, so neither keeps a
  // pointer to it.
  if (!NT_SUCCESS(st)) {
    {
      std::lock_guard g(d->control);
      d->filters.erase(f);
    }
    file->FsContext = nullptr;
    delete f;
    return complete(irp, st);
  }
  ++factory->instances;
  return complete(irp, STATUS_SUCCESS);
}

// A file whose FsContext is null has nothing to close. The request succeeds in every case, and the
// device is not used after leave.
NTSTATUS ks_close(PDEVICE_OBJECT fdo, PIRP irp) {
  Device* d = enter_device(fdo);
  if (!d) return complete(irp, STATUS_SUCCESS);  // ended with the device
  auto* sl = cur(irp);
  auto* o = sl->FileObject ? static_cast<Object*>(sl->FileObject->FsContext) : nullptr;
  if (o && o->kind == Object::kPin)
    close_pin(static_cast<Pin*>(o), irp);
  else if (o && o->kind == Object::kFilter)
    close_filter(static_cast<Filter*>(o), irp);
  d->leave();
  return complete(irp, STATUS_SUCCESS);
}

NTSTATUS ks_device_control_in(PIRP irp);
NTSTATUS ks_device_control(PDEVICE_OBJECT fdo, PIRP irp) {
  Device* d = enter_device(fdo);
  if (!d) return complete(irp, STATUS_DEVICE_NOT_CONNECTED);
  NTSTATUS st = ks_device_control_in(irp);
  d->leave();
  return st;
}
// Routes one control request by the kind of object behind the file. Property requests try the
// built-in handlers, then a node's table, then the object's own table, and stop at the first that
// handles them.
NTSTATUS ks_device_control_in(PIRP irp) {
  auto* sl = cur(irp);
  auto* o = sl->FileObject ? static_cast<Object*>(sl->FileObject->FsContext) : nullptr;
  if (!o) return complete(irp, STATUS_DEVICE_NOT_CONNECTED);
  const ULONG code = sl->Parameters.DeviceIoControl.IoControlCode;
  const KSAUTOMATION_TABLE* table = nullptr;
  Filter* filter = o->kind == Object::kFilter ? static_cast<Filter*>(o) : nullptr;
  Pin* pin = o->kind == Object::kPin ? static_cast<Pin*>(o) : nullptr;
  if (filter) table = filter->pub.Descriptor->AutomationTable;
  if (pin) table = pin->pub.Descriptor->AutomationTable;
  NTSTATUS st = STATUS_INVALID_DEVICE_REQUEST;
  switch (code) {
    case IOCTL_KS_PROPERTY: {
      bool handled = false;
      auto* req = static_cast<KSPROPERTY*>(sl->Parameters.DeviceIoControl.Type3InputBuffer);
      // The length check ensures that NodeId lies within the input before it is read; a shorter
      // request is treated as an ordinary property.
      const bool node = sl->Parameters.DeviceIoControl.InputBufferLength >= sizeof(KSP_NODE) && req &&
                        (req->Flags & KSPROPERTY_TYPE_TOPOLOGY);
      if (filter) st = serve_filter_property(filter, irp, &handled);
      if (pin) st = serve_pin_property(pin, irp, &handled);
      if (!handled && filter) st = serve_bda_property(filter, irp, &handled);
      if (!handled && node && filter) {
        // Node properties: the node's own table, else the filter's.
        ULONG id = reinterpret_cast<KSP_NODE*>(req)->NodeId;
        const KSFILTER_DESCRIPTOR* fd = filter->pub.Descriptor;
        if (id < fd->NodeDescriptorsCount) {
          // Steps by the size the descriptor declares, since drivers may extend the node
          // structure, but by no less than the base structure.
          auto* nd = reinterpret_cast<const KSNODE_DESCRIPTOR*>(reinterpret_cast<const uint8_t*>(fd->NodeDescriptors) +
                                                                 size_t(id) * std::max<ULONG>(fd->NodeDescriptorSize, sizeof(KSNODE_DESCRIPTOR)));
          if (nd->AutomationTable) {
            st = KsPropertyHandler(irp, nd->AutomationTable->PropertySetsCount, nd->AutomationTable->PropertySets);
            // Any result other than not found is final, so an error from the node's handler is not
            // hidden by trying the filter's table.
            handled = st != STATUS_NOT_FOUND;
          }
        }
      }
      if (!handled)
        st = table ? KsPropertyHandler(irp, table->PropertySetsCount, table->PropertySets) : STATUS_NOT_FOUND;
      break;
    }
    case IOCTL_KS_METHOD:
      st = table ? KsMethodHandler(irp, table->MethodSetsCount, table->MethodSets) : STATUS_NOT_FOUND;
      break;
    case IOCTL_KS_ENABLE_EVENT:
    case IOCTL_KS_DISABLE_EVENT: st = STATUS_NOT_FOUND; break;
    case IOCTL_KS_READ_STREAM:
    case IOCTL_KS_WRITE_STREAM:
      // Streaming needs a pin; on a filter the request ends as STATUS_INVALID_DEVICE_REQUEST.
      if (!pin) break;
      st = queue_stream(pin, irp);
      if (st == STATUS_PENDING) return st;  // the frame completes it
      break;
    case IOCTL_KS_RESET_STATE:
      if (pin) {
        // The pin's driver gives up its work on frames first (a layer that hands them on).
        if (pin->pub.Descriptor->Dispatch && pin->pub.Descriptor->Dispatch->Reset)
          pin->pub.Descriptor->Dispatch->Reset(&pin->pub);
        cancel_all_frames(pin);
        st = STATUS_SUCCESS;
      }
      break;
    default: break;
  }
  if (st == STATUS_PENDING) return st;  // a handler keeps the request
  // complete() is not used here because it would reset Information, which the handlers have set to
  // the data length.
  irp->IoStatus.Status = st;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}

}  // namespace

// Called once for each driver object, before devices are added, so that ks_add_device finds the
// descriptor.
NTSTATUS KsInitializeDriver(PDRIVER_OBJECT driver, const char*, const KSDEVICE_DESCRIPTOR* descriptor) {
  if (!driver) return STATUS_INVALID_PARAMETER;
  static std::mutex m;
  // A list, because ksDriver points into it and its elements do not move when another driver is
  // added.
  static std::list<DriverState> states;  // one per driver object, for the life of the process
  {
    std::lock_guard g(m);
    states.push_back(DriverState{descriptor});
    driver->ksDriver = &states.back();
  }
  if (!driver->DriverExtension) driver->DriverExtension = &driver->extension;
  driver->DriverExtension->AddDevice = ks_add_device;
  driver->MajorFunction[IRP_MJ_CREATE] = ks_create;
  driver->MajorFunction[IRP_MJ_CLOSE] = ks_close;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = ks_device_control;
  driver->MajorFunction[IRP_MJ_PNP] = ks_pnp;
  driver->MajorFunction[IRP_MJ_POWER] = ks_power;
  return STATUS_SUCCESS;
}

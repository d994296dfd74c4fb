/*
 * Plays the plug-and-play manager and the bus beneath a driver under test. install_device stores a
 * device's identity in the registry and fills in its instance and driver key, which the later
 * registry and interface calls rely on. DriverInstance then runs the driver's entry, builds the
 * device stack in add, and sends PnP and power IRPs to the top of that stack; those passed all the
 * way down end in the bus driver here. Device interfaces live in one table under g_if_m, filled by
 * the Io calls and read by the user-mode lookups.
 */
#include "ks/pnp.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

#include "internal.h"
#include "registry/reg_key.h"
#include "registry/registry.h"
#include "win/text.h"

using vantra::registry::RegKey;

namespace {

// These paths end in a backslash, so a device path or class key is appended directly.
constexpr const char* kEnum = "System\\CurrentControlSet\\Enum\\";
constexpr const char* kClass = "System\\CurrentControlSet\\Control\\Class\\";
constexpr const char* kDeviceClasses = "System\\CurrentControlSet\\Control\\DeviceClasses\\";

std::string lower(std::string s) {
  // The cast to uint8_t matters: tolower is undefined for negative values, which a plain char
  // above 127 can be.
  for (char& c : s) c = char(std::tolower(uint8_t(c)));
  return s;
}

// ---- handles on registry keys ----
HANDLE key_handle(HKEY k) {
  // The HANDLE given out is the HKEY value itself, which is why hkey() can simply cast it back.
  // The registered closure holds the RegCloseKey that ends the key's life.
  ks::register_handle(k, ObjectType::Key, [k] { RegCloseKey(k); });
  return reinterpret_cast<HANDLE>(k);
}
HKEY hkey(HANDLE h) { return reinterpret_cast<HKEY>(h); }

// Shared by the Zw and Io calls that open keys. An access of 0 means full access when creating and
// read access when opening. Whatever the registry's reason for failing, the caller sees
// STATUS_OBJECT_NAME_NOT_FOUND and *out stays untouched.
NTSTATUS open_key(HKEY parent, const std::string& path, bool create, ULONG access, HANDLE* out) {
  if (!out) return STATUS_INVALID_PARAMETER;
  HKEY k = nullptr;
  LONG r = create ? RegCreateKeyEx(parent, path.c_str(), 0, nullptr, 0, access ? access : KEY_ALL_ACCESS, nullptr, &k,
                                   nullptr)
                  : RegOpenKeyEx(parent, path.c_str(), 0, access ? access : KEY_READ, &k);
  if (r != ERROR_SUCCESS) return STATUS_OBJECT_NAME_NOT_FOUND;
  *out = key_handle(k);
  return STATUS_SUCCESS;
}

// ---- the bus driver that owns the physical device objects ----
NTSTATUS bus_pnp(PDEVICE_OBJECT pdo, PIRP irp) {
  auto* sl = IoGetCurrentIrpStackLocation(irp);
  ks::PhysicalDevice* dev = pdo->pdo;
  // Minor codes without a case below keep the status the IRP arrived with, so an answer set by a
  // driver higher up survives completion here.
  NTSTATUS st = irp->IoStatus.Status;
  switch (sl->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_DEVICE_USAGE_NOTIFICATION: st = STATUS_SUCCESS; break;
    case IRP_MN_QUERY_INTERFACE: {
      const GUID* type = sl->Parameters.QueryInterface.InterfaceType;
      // A driver above that answered the request keeps its answer.
      if (dev && type && !NT_SUCCESS(st)) {
        // A type missing from the map leaves the status as it came. A handler that is found writes
        // its answer straight into this stack location, where the requester reads it.
        auto it = dev->busInterfaces.find(*type);
        if (it != dev->busInterfaces.end()) st = it->second(sl);
      }
      break;
    }
    case IRP_MN_READ_CONFIG:
    case IRP_MN_WRITE_CONFIG: {
      auto& p = sl->Parameters.ReadWriteConfig;
      if (!dev || !p.Buffer) {
        st = STATUS_INVALID_PARAMETER;
        break;
      }
      // Stays 0 when the device has no callback, so a request for 4 bytes then fails. A callback
      // that moves 2 of 4 bytes also fails, but Information still reports the 2.
      ULONG done = 0;
      if (sl->MinorFunction == IRP_MN_READ_CONFIG && dev->readConfig)
        done = dev->readConfig(p.Offset, p.Buffer, p.Length);
      else if (sl->MinorFunction == IRP_MN_WRITE_CONFIG && dev->writeConfig)
        done = dev->writeConfig(p.Offset, p.Buffer, p.Length);
      irp->IoStatus.Information = done;
      st = done == p.Length ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
      break;
    }
    default: break;
  }
  irp->IoStatus.Status = st;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}
NTSTATUS bus_power(PDEVICE_OBJECT pdo, PIRP irp) {
  auto* sl = IoGetCurrentIrpStackLocation(irp);
  ks::PhysicalDevice* dev = pdo->pdo;
  // Only device power states reach the callback; system power IRPs and queries are completed with
  // success and otherwise ignored.
  if (dev && dev->setPower && sl->MinorFunction == IRP_MN_SET_POWER && sl->Parameters.Power.Type == DevicePowerState)
    dev->setPower(sl->Parameters.Power.State.DeviceState);
  // Has to come before completion, after which the IRP no longer belongs to this driver.
  PoStartNextPowerIrp(irp);
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}
NTSTATUS bus_internal(PDEVICE_OBJECT pdo, PIRP irp) {
  ks::PhysicalDevice* dev = pdo->pdo;
  // The callback takes over the IRP, completion included, since nothing here touches it
  // afterwards.
  if (dev && dev->internalControl) return dev->internalControl(irp);
  NTSTATUS st = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}
NTSTATUS bus_other(PDEVICE_OBJECT, PIRP irp) {
  // Read before completing, because the IRP may be gone once IoCompleteRequest returns.
  NTSTATUS st = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}
// One driver object serves all physical devices. The table is first filled with bus_other and then
// overridden for three major codes; the other way round the fill would wipe those handlers.
DRIVER_OBJECT& bus_driver() {
  static DRIVER_OBJECT d;
  static std::once_flag once;
  std::call_once(once, [] {
    d.DriverName = "\\Driver\\vbus";
    for (auto& f : d.MajorFunction) f = bus_other;
    d.MajorFunction[IRP_MJ_PNP] = bus_pnp;
    d.MajorFunction[IRP_MJ_POWER] = bus_power;
    d.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = bus_internal;
  });
  return d;
}

// ---- interfaces ----
struct InterfaceRecord {
  GUID category;
  std::string reference;
  PDEVICE_OBJECT pdo;
  // Registering an interface does not expose it. The user-mode lookups skip the record until
  // IoSetDeviceInterfaceState turns it on.
  bool active = false;
};
// Guards g_interfaces. It is not held while an IRP is sent, because a driver handling the IRP may
// call the interface routines, which take this same lock.
std::mutex g_if_m;
std::map<std::string, InterfaceRecord> g_interfaces;  // by lower-case symbolic link

}  // namespace

namespace ks {

// Gives a child device its parent's bus location and lets it answer the listed interface types by
// asking the parent's stack. The closures keep a pointer to the parent, so the parent must outlive
// the child's use of them.
void describe_child_device(const PhysicalDevice& parent, const std::vector<GUID>& forwarded, PhysicalDevice* child) {
  child->bus = parent.bus;
  child->busNumber = parent.busNumber;
  child->address = parent.address;
  child->uiNumber = parent.uiNumber;
  const PhysicalDevice* up = &parent;
  for (const GUID& type : forwarded) {
    child->busInterfaces[type] = [up](IO_STACK_LOCATION* sl) -> NTSTATUS {
      // The parent's device object is looked up at each query, so the parent may be added after
      // the child is described, and a query after its removal fails cleanly.
      if (!up->pdo) return STATUS_DEVICE_NOT_CONNECTED;
      PDEVICE_OBJECT top = IoGetAttachedDeviceReference(up->pdo);
      if (!top) return STATUS_DEVICE_NOT_CONNECTED;
      PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
      if (!irp) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
      }
      auto* next = IoGetNextIrpStackLocation(irp);
      next->MajorFunction = IRP_MJ_PNP;
      next->MinorFunction = IRP_MN_QUERY_INTERFACE;
      next->Parameters.QueryInterface = sl->Parameters.QueryInterface;
      // This starting value lets bus_pnp answer: it consults its interfaces only while the status
      // is not a success.
      irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
      const NTSTATUS st = call_and_wait(top, irp);
      // What the parent granted (type, size, version) is what the child's requester sees.
      sl->Parameters.QueryInterface = next->Parameters.QueryInterface;
      IoFreeIrp(irp);
      ObDereferenceObject(top);
      return st;
    };
  }
}

SeedValue seed_dword(const std::string& name, DWORD v) {
  SeedValue s{name, REG_DWORD, std::vector<uint8_t>(4)};
  std::memcpy(s.data.data(), &v, 4);
  return s;
}
// The data holds the characters alone, without a terminating zero: "abc" becomes three bytes.
SeedValue seed_string(const std::string& name, const std::string& v) {
  return SeedValue{name, REG_SZ, std::vector<uint8_t>(v.begin(), v.end())};
}

// Writes the built-in category names first and the driver's after them, so a driver entry with the
// same GUID replaces the built-in name.
bool install_media_categories(const std::vector<MediaCategory>& driverNames) {
  static const MediaCategory kSystem[] = {
      {guid("FB6C4281-0353-11D1-905F-0000C0CC16BA"), "Capture"},
      {guid("FB6C4282-0353-11D1-905F-0000C0CC16BA"), "Preview"},
      {guid("FB6C4283-0353-11D1-905F-0000C0CC16BA"), "Analog Video In"},
      {guid("FB6C4284-0353-11D1-905F-0000C0CC16BA"), "VBI"},
      {guid("FB6C4285-0353-11D1-905F-0000C0CC16BA"), "VideoPort"},
      {guid("FB6C4286-0353-11D1-905F-0000C0CC16BA"), "NABTS"},
      {guid("FB6C4287-0353-11D1-905F-0000C0CC16BA"), "EDS"},
      {guid("FB6C4288-0353-11D1-905F-0000C0CC16BA"), "Teletext"},
      {guid("FB6C4289-0353-11D1-905F-0000C0CC16BA"), "CC"},
      {guid("FB6C428A-0353-11D1-905F-0000C0CC16BA"), "Still"},
  };
  bool ok = true;
  auto put = [&](const MediaCategory& c) {
    // A bad name makes the whole call return false, but the remaining categories are still
    // written.
    if (c.name.empty() || c.name.size() > 256) {
      ok = false;
      return;
    }
    RegKey k(HKEY_LOCAL_MACHINE, std::string(kMediaCategories) + "\\" + guid_to_string(c.id), true);
    // The earlier result is tested last on purpose: with ok in front, one failure would stop all
    // later writes.
    ok = k.IsOpen() && k.WriteString("Name", c.name) && ok;
  };
  for (const MediaCategory& c : kSystem) put(c);
  for (const MediaCategory& c : driverNames) put(c);
  return ok;
}

// Lists the full id first and then the same id without its revision. For example
// "PCI\VEN_1234&DEV_5678&REV_01" is followed by "PCI\VEN_1234&DEV_5678"; an id without "&REV_"
// gives a single entry.
std::vector<std::string> hardware_ids(const PhysicalDevice& dev) {
  std::vector<std::string> ids{dev.bus + "\\" + dev.hardwareId};
  const size_t rev = ids.front().rfind("&REV_");
  if (rev != std::string::npos) ids.push_back(ids.front().substr(0, rev));
  return ids;
}

// Creates or refreshes the device's keys under Enum and Class, and sets dev.instance and
// dev.driverKey on the way. Running it again for the same device finds the earlier instance and
// driver key instead of making new ones. A false return does not undo the values already written.
bool install_device(PhysicalDevice& dev, const std::string& service, const std::vector<SeedValue>& driverData) {
  const std::string base = std::string(kEnum) + dev.bus + "\\" + dev.hardwareId;
  if (!install_media_categories()) return false;
  RegKey ids(HKEY_LOCAL_MACHINE, base, true);
  if (!ids.IsOpen()) return false;
  // The device at the same bus position keeps its instance; another takes the lowest free.
  std::string instance = dev.instanceName;
  std::vector<std::string> names = ids.GetKeyNames();
  for (const auto& n : names) {
    // An instance name set by the caller wins, and the search by bus position is skipped.
    if (!instance.empty()) break;
    RegKey k(HKEY_LOCAL_MACHINE, base + "\\" + n, false, KEY_READ);
    if (k.ReadDword("BusNumber") == dev.busNumber && k.ReadDword("Address") == dev.address) instance = n;
  }
  // Counts up from 0 until a number is not among the existing keys: with "0" and "1" present, the
  // device becomes "2".
  for (int n = 0; instance.empty(); ++n) {
    std::string candidate = std::to_string(n);
    if (std::none_of(names.begin(), names.end(), [&](const std::string& x) { return lower(x) == candidate; }))
      instance = candidate;
  }
  dev.instance = instance;
  RegKey inst(HKEY_LOCAL_MACHINE, base + "\\" + instance, true);
  std::string driver = inst.ReadString("Driver", "");
  // The first install of this instance claims a class subkey; later ones reuse the key stored in
  // "Driver", so settings kept there carry over.
  if (driver.empty()) {
    RegKey cls(HKEY_LOCAL_MACHINE, std::string(kClass) + dev.classGuid, true);
    std::vector<std::string> used = cls.GetKeyNames();
    for (int n = 0; driver.empty(); ++n) {
      char num[16];
      std::snprintf(num, sizeof num, "%04d", n);
      // Class subkeys are four-digit numbers, and the first unused one is taken: after 0000 and
      // 0001 comes 0002.
      if (std::none_of(used.begin(), used.end(), [&](const std::string& x) { return x == num; }))
        driver = dev.classGuid + "\\" + num;
    }
  }
  // Set before the writes below, so that uninstall_device can find the class key even if one of
  // them fails.
  dev.driverKey = driver;
  bool ok = inst.WriteString("Driver", driver) && inst.WriteDword("BusNumber", dev.busNumber) &&
            inst.WriteDword("Address", dev.address) && inst.WriteMultiString("HardwareID", hardware_ids(dev));
  RegKey drv(HKEY_LOCAL_MACHINE, std::string(kClass) + driver, true);
  // Without a service the device waits for a driver package: what one bound before stays.
  if (!service.empty())
    ok = ok && inst.WriteString("Service", service) &&
         drv.WriteString("MatchingDeviceId", lower(dev.bus + "\\" + dev.hardwareId)) && drv.WriteString("Service", service);
  RegKey data(HKEY_LOCAL_MACHINE, std::string(kClass) + driver + "\\DriverData", true);
  for (const auto& v : driverData) {
    // "Sub\\Name" seeds a value of one subkey of DriverData (a crossbar pin's settings).
    const size_t cut = v.name.find('\\');
    if (cut == std::string::npos) {
      ok = ok && data.WriteValue(v.name, v.type, v.data.data(), v.data.size());
      continue;
    }
    const std::string sub = v.name.substr(0, cut), name = v.name.substr(cut + 1);
    // Only one level of subkey is accepted. "Pin\Gain" splits into "Pin" and "Gain", while
    // "\Gain", "Pin\" and "A\B\C" end the install with false.
    if (sub.empty() || name.empty() || name.find('\\') != std::string::npos) return false;
    RegKey k(HKEY_LOCAL_MACHINE, std::string(kClass) + driver + "\\DriverData\\" + sub, true);
    ok = ok && k.WriteValue(name, v.type, v.data.data(), v.data.size());
  }
  return ok;
}

// Adds a service to the device's LowerFilters and lists the device under that service's Enum key.
// install_device must have run first, as it provides the instance and the key opened here. Calling
// it again for the same pair adds no duplicate to either list.
bool install_lower_filter(const PhysicalDevice& dev, const std::string& service) {
  if (dev.instance.empty() || service.empty() || service.find('\\') != std::string::npos) return false;
  RegKey inst(HKEY_LOCAL_MACHINE, std::string(kEnum) + dev.enumPath(), false);
  if (!inst.IsOpen()) return false;
  std::vector<std::string> filters = inst.ReadMultiString("LowerFilters").value_or(std::vector<std::string>{});
  // Compared without case, so "Filter" and "filter" count as the same service.
  if (std::none_of(filters.begin(), filters.end(), [&](const std::string& f) { return lower(f) == lower(service); }))
    filters.push_back(service);
  if (!inst.WriteMultiString("LowerFilters", filters)) return false;
  RegKey e(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\" + service + "\\Enum", true);
  if (!e.IsOpen()) return false;
  const DWORD count = e.ReadDword("Count", 0);
  const std::string path = dev.enumPath();
  // Entries are values named by their index in hex, so the eleventh is "A". If the device is
  // already listed, nothing more needs writing.
  for (DWORD n = 0; n < count; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "%X", n);
    if (lower(e.ReadString(name, "")) == lower(path)) return true;
  }
  char name[16];
  std::snprintf(name, sizeof name, "%X", count);
  // The path is written before Count is raised, so a failure between the two leaves no index below
  // Count without its entry.
  return e.WriteString(name, path) && e.WriteDword("Count", count + 1) && e.WriteDword("NextInstance", count + 1);
}

void uninstall_device(const PhysicalDevice& dev) {
  RegKey root(HKEY_LOCAL_MACHINE);
  // The check for an empty key is essential: with nothing appended, the path would name the Class
  // key itself and take every device class with it.
  if (!dev.driverKey.empty()) root.DeleteKey(std::string(kClass) + dev.driverKey);
  if (!dev.instance.empty()) root.DeleteKey(std::string(kEnum) + dev.enumPath());
}

// ---- driver instance ----

namespace {
// Loaded drivers: the process-wide checks run only for the one that is alone.
std::mutex g_drivers_m;
std::set<DriverInstance*> g_drivers;
// A driver counts as having devices as long as its DeviceObject list is not empty.
bool others_have_devices(DriverInstance* self) {
  std::lock_guard g(g_drivers_m);
  for (DriverInstance* d : g_drivers)
    if (d != self && d->driver()->DeviceObject) return true;
  return false;
}
bool others_loaded(DriverInstance* self) {
  std::lock_guard g(g_drivers_m);
  // Works whether or not self is still in the set: {self, other} gives 2 > 1, {self} gives 1 > 1,
  // and an empty set gives 0 > 0.
  return g_drivers.size() > (g_drivers.count(self) ? 1u : 0u);
}
}  // namespace

DriverInstance::DriverInstance(std::string name, DRIVER_INITIALIZE entry) : name_(std::move(name)) {
  driver_.DriverExtension = &driver_.extension;
  driver_.DriverName = "\\Driver\\" + name_;
  const std::string path = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + name_;
  {
    // Joins the set before its entry routine runs, so another driver unloading meanwhile no longer
    // counts as alone. The lock is released before driver code is called.
    std::lock_guard g(g_drivers_m);
    g_drivers.insert(this);
  }
  // A failed entry does not throw. The status is kept, add() returns it for each device, and the
  // destructor then skips the unload routine.
  status_ = entry ? entry(&driver_, path.c_str()) : STATUS_INVALID_PARAMETER;
}

DriverInstance::~DriverInstance() {
  if (!unloaded_ && NT_SUCCESS(status_)) unload();
  // Taken only after unload(), which locks the same non-recursive mutex. The erase does real work
  // for a driver whose entry failed and is a no-op after an unload.
  std::lock_guard g(g_drivers_m);
  g_drivers.erase(this);
}

// Builds or extends the device stack. The first driver added for a device creates its physical
// device object, and a later one attaches above what is already there. Callers must add a device
// before sending it any request.
NTSTATUS DriverInstance::add(PhysicalDevice& dev) {
  if (!NT_SUCCESS(status_)) return status_;
  if (!driver_.DriverExtension->AddDevice) return STATUS_INVALID_DEVICE_REQUEST;
  PDEVICE_OBJECT pdo = dev.pdo;
  // Remembers who created the object, so a failing AddDevice deletes it only if this call made it
  // and leaves a stack built by earlier drivers alone.
  const bool made = !pdo;
  NTSTATUS st = STATUS_SUCCESS;
  if (made) {
    // Physical device objects take generated names, one per object made, so that two devices
    // with the same ids (and no instance yet) never contend for one.
    static std::atomic<unsigned> serial{0};
    char name[64];
    std::snprintf(name, sizeof name, "\\Device\\NTPNP_%.16s%04u", dev.bus.c_str(), ++serial);
    st = IoCreateDevice(&bus_driver(), 0, name, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo);
    if (!NT_SUCCESS(st)) return st;
    // The link back to the device must be in place before AddDevice runs, since the driver may
    // already ask for properties or registry keys, and those calls reject an object without it.
    pdo->pdo = &dev;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    dev.pdo = pdo;
  }
  st = driver_.DriverExtension->AddDevice(&driver_, pdo);
  if (!NT_SUCCESS(st)) {
    if (made) {
      dev.pdo = nullptr;
      IoDeleteDevice(pdo);
    }
    return st;
  }
  // This is the top of the stack, which is not necessarily the object this driver created. It
  // equals pdo when AddDevice attached nothing, and the flag check is then skipped.
  dev.fdo = IoGetAttachedDeviceReference(pdo);
  if (dev.fdo != pdo && (dev.fdo->Flags & DO_DEVICE_INITIALIZING))
    report_violation("device object still initializing after AddDevice");
  return STATUS_SUCCESS;
}

// Sends one PnP request to the top of the device's stack and waits for the result. The optional
// fill sets the parameters of the minor code after both function codes are in place.
NTSTATUS DriverInstance::send_pnp(PhysicalDevice& dev, uint8_t minor,
                                  const std::function<void(IO_STACK_LOCATION*)>& fill) {
  if (!dev.pdo) return STATUS_DEVICE_NOT_CONNECTED;
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(dev.pdo);
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  auto* sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = IRP_MJ_PNP;
  sl->MinorFunction = minor;
  if (fill) fill(sl);
  // PnP IRPs start out as not supported, so a request that no driver handles comes back as such
  // and not as a success.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  NTSTATUS st = call_and_wait(top, irp);
  IoFreeIrp(irp);
  return st;
}

NTSTATUS DriverInstance::start(PhysicalDevice& dev) {
  // The stack location gets pointers into dev, not copies, so the resource lists must stay
  // unchanged until the request is finished.
  return send_pnp(dev, IRP_MN_START_DEVICE, [&](IO_STACK_LOCATION* sl) {
    sl->Parameters.StartDevice.AllocatedResources = &dev.resources;
    sl->Parameters.StartDevice.AllocatedResourcesTranslated = &dev.translated;
  });
}

// Asks first and stops only if the stack agrees. On a refusal the cancel request tells drivers
// that had already agreed to resume, and the caller gets the refusal's status.
NTSTATUS DriverInstance::stop(PhysicalDevice& dev) {
  NTSTATUS st = send_pnp(dev, IRP_MN_QUERY_STOP_DEVICE);
  if (!NT_SUCCESS(st)) {
    send_pnp(dev, IRP_MN_CANCEL_STOP_DEVICE);
    return st;
  }
  return send_pnp(dev, IRP_MN_STOP_DEVICE);
}

NTSTATUS DriverInstance::surprise_remove(PhysicalDevice& dev) {
  // Interfaces go first: nobody opens the device any more.
  {
    std::lock_guard g(g_if_m);
    // Records are switched off but kept, so the driver can still name its interfaces while it
    // cleans up. remove() erases them later.
    for (auto& [link, rec] : g_interfaces)
      if (rec.pdo == dev.pdo) rec.active = false;
  }
  return send_pnp(dev, IRP_MN_SURPRISE_REMOVAL);
}

// Ends the device's stay: the drivers see the remove request first, then the interface records go,
// then the physical device object. dev can be added again afterwards, as both of its object
// pointers are cleared.
NTSTATUS DriverInstance::remove(PhysicalDevice& dev) {
  if (!dev.pdo) return STATUS_DEVICE_NOT_CONNECTED;
  NTSTATUS st = send_pnp(dev, IRP_MN_REMOVE_DEVICE);
  {
    // Done after the request, because a driver handling it may still disable its interfaces, and
    // that call needs the records. Done before the object is deleted, so no record points at a
    // dead one.
    std::lock_guard g(g_if_m);
    for (auto it = g_interfaces.begin(); it != g_interfaces.end();) {
      if (it->second.pdo == dev.pdo)
        it = g_interfaces.erase(it);
      else
        ++it;
    }
  }
  // Each driver above must have detached by now; one that is still attached is reported.
  if (dev.pdo->AttachedDevice) {
    report_violation("device object still attached after removal of " + dev.enumPath());
    dev.pdo->AttachedDevice = nullptr;
  }
  IoDeleteDevice(dev.pdo);
  dev.pdo = nullptr;
  dev.fdo = nullptr;
  // Checked only when this driver's last device is gone: with two devices, removing the first
  // checks nothing. The last argument is true when no other loaded driver has devices.
  if (!driver_.DeviceObject)
    check_quiescent(("removal of " + dev.enumPath()).c_str(), &driver_, !others_have_devices(this));
  return st;
}

// Sends a device power state down the stack. If the drivers pass it on, bus_power hands the state
// to the device's setPower callback.
NTSTATUS DriverInstance::set_power(PhysicalDevice& dev, DEVICE_POWER_STATE state) {
  if (!dev.pdo) return STATUS_DEVICE_NOT_CONNECTED;
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(dev.pdo);
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  auto* sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = IRP_MJ_POWER;
  sl->MinorFunction = IRP_MN_SET_POWER;
  sl->Parameters.Power.Type = DevicePowerState;
  sl->Parameters.Power.State.DeviceState = state;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  NTSTATUS st = call_and_wait(top, irp);
  IoFreeIrp(irp);
  return st;
}

bool DriverInstance::unload() {
  if (unloaded_) return true;
  // Set before the driver's routine runs, so the destructor does not unload a second time. A
  // repeated call returns true whatever the first one found.
  unloaded_ = true;
  if (driver_.DriverUnload) driver_.DriverUnload(&driver_);
  // Worked out before the lock below is taken, since others_loaded takes it too. This driver stays
  // in the set until its own check is over.
  const bool alone = !others_loaded(this);
  bool ok = check_driver_unloaded(&driver_, alone);
  std::lock_guard g(g_drivers_m);
  g_drivers.erase(this);
  return ok;
}

// ---- interfaces, user-mode view ----

std::vector<ActiveInterface> active_interfaces(const GUID& category) {
  // Returns copies, so the caller works on the list without the lock. The device object pointers
  // in it are valid only until the device is removed.
  std::lock_guard g(g_if_m);
  std::vector<ActiveInterface> out;
  for (auto& [link, rec] : g_interfaces)
    if (rec.active && rec.category == category) out.push_back({rec.category, link, rec.reference, rec.pdo});
  return out;
}

// A disabled interface is reported as not found, like an unknown one. The path may be in any case,
// and out may be null when only the existence matters.
bool find_interface(const std::string& path, ActiveInterface* out) {
  std::lock_guard g(g_if_m);
  auto it = g_interfaces.find(lower(path));
  if (it == g_interfaces.end() || !it->second.active) return false;
  if (out) *out = {it->second.category, it->first, it->second.reference, it->second.pdo};
  return true;
}

std::string interface_parameters_key(const std::string& symbolicLink) {
  // "\\?\a#b#c#{cat}\ref" -> DeviceClasses\{cat}\##?#a#b#c#{cat}\#ref\Device Parameters
  std::string link = lower(symbolicLink);
  // Starts behind the four characters of "\\?\", so the first backslash found is the one before
  // the reference string, if there is one.
  size_t slash = link.find('\\', 4);
  std::string head = slash == std::string::npos ? link : link.substr(0, slash);
  std::string ref = slash == std::string::npos ? "" : link.substr(slash + 1);
  // The last brace is used because the category GUID closes the head of the link.
  size_t brace = head.rfind('{');
  std::string cat = brace == std::string::npos ? "" : head.substr(brace);
  std::string name = head;
  for (char& c : name)
    if (c == '\\') c = '#';
  // An interface without a reference string still gets a subkey, named just "#".
  return std::string(kDeviceClasses) + cat + "\\" + name + "\\#" + ref + "\\Device Parameters";
}

}  // namespace ks

// ---- registry calls ----

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT pdo, ULONG which, ULONG access, HANDLE* key) {
  if (!pdo || !pdo->pdo || !key) return STATUS_INVALID_PARAMETER;
  ks::PhysicalDevice* dev = pdo->pdo;
  if (which == PLUGPLAY_REGKEY_DRIVER) {
    // With an empty driver key the path would be that of the Class key itself, so the call stops
    // here until install_device has assigned one.
    if (dev->driverKey.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
    return open_key(HKEY_LOCAL_MACHINE, std::string(kClass) + dev->driverKey, true, access, key);
  }
  if (which == PLUGPLAY_REGKEY_DEVICE)
    return open_key(HKEY_LOCAL_MACHINE, std::string(kEnum) + dev->enumPath() + "\\Device Parameters", true, access,
                    key);
  return STATUS_INVALID_PARAMETER;
}

namespace {
// Turns a kernel path into one relative to HKEY_LOCAL_MACHINE: "\Registry\Machine\System\X"
// becomes "System\X". The prefix matches in any case, a path without it passes through unchanged,
// and null becomes an empty path.
std::string strip_machine(const char* path) {
  std::string p = path ? path : "";
  const std::string prefix = "\\registry\\machine\\";
  if (lower(p.substr(0, prefix.size())) == prefix) p = p.substr(prefix.size());
  return p;
}
}  // namespace

// A null parent stands for the machine root, so this takes both absolute kernel paths and names
// relative to an open key.
NTSTATUS ZwOpenKey(HANDLE* key, ULONG access, HANDLE parent, const char* path) {
  return open_key(parent ? hkey(parent) : HKEY_LOCAL_MACHINE, strip_machine(path), false, access, key);
}
// Also succeeds when the key already exists, and the caller is not told which of the two happened.
NTSTATUS ZwCreateKey(HANDLE* key, ULONG access, HANDLE parent, const char* path) {
  return open_key(parent ? hkey(parent) : HKEY_LOCAL_MACHINE, strip_machine(path), true, access, key);
}

NTSTATUS ZwQueryValueKey(HANDLE key, const char* name, KEY_VALUE_INFORMATION_CLASS cls, void* info, ULONG length,
                         ULONG* resultLength) {
  if (!resultLength) return STATUS_INVALID_PARAMETER;
  DWORD type = 0, size = 0;
  // The first call fetches only type and size, so that the buffer can be made to fit before the
  // second reads the data.
  if (RegQueryValueEx(hkey(key), name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
    return STATUS_OBJECT_NAME_NOT_FOUND;
  std::vector<uint8_t> data(size);
  if (size && RegQueryValueEx(hkey(key), name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS)
    return STATUS_OBJECT_NAME_NOT_FOUND;
  if (cls == KeyValuePartialInformation) {
    const ULONG header = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    *resultLength = header + size;
    // There are two kinds of short buffer. Below the header nothing is written; with room for the
    // header but not the data, the fields are filled in and STATUS_BUFFER_OVERFLOW is returned. In
    // both cases *resultLength already holds the size to retry with.
    if (length < header) return STATUS_BUFFER_TOO_SMALL;
    auto* p = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(info);
    p->TitleIndex = 0;
    p->Type = type;
    p->DataLength = size;
    if (length < header + size) return STATUS_BUFFER_OVERFLOW;
    std::memcpy(p->Data, data.data(), size);
    return STATUS_SUCCESS;
  }
  if (cls == KeyValueFullInformation) {
    std::u16string wname = win::utf8_to_utf16(name ? name : "");
    const ULONG header = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
    const ULONG nameBytes = ULONG(wname.size() * 2);
    // Rounds the data up to an 8-byte boundary behind the name: a header and name of 28 bytes put
    // the data at offset 32. The gap is left unwritten.
    const ULONG dataOffset = (header + nameBytes + 7) & ~7u;
    *resultLength = dataOffset + size;
    if (length < header) return STATUS_BUFFER_TOO_SMALL;
    auto* p = static_cast<KEY_VALUE_FULL_INFORMATION*>(info);
    p->TitleIndex = 0;
    p->Type = type;
    p->DataOffset = dataOffset;
    p->DataLength = size;
    // In bytes, not characters, and without a terminating zero, so readers must use this length.
    p->NameLength = nameBytes;
    if (length < dataOffset + size) return STATUS_BUFFER_OVERFLOW;
    std::memcpy(p->Name, wname.data(), nameBytes);
    std::memcpy(static_cast<uint8_t*>(info) + dataOffset, data.data(), size);
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS ZwSetValueKey(HANDLE key, const char* name, ULONG, ULONG type, const void* data, ULONG size) {
  // Any registry failure is reported as STATUS_INVALID_PARAMETER, whatever its cause.
  return RegSetValueEx(hkey(key), name, 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS
             ? STATUS_SUCCESS
             : STATUS_INVALID_PARAMETER;
}

// Reads a value of up to four bytes through ZwQueryValueKey. *value is written only on success, so
// a caller can preset a default. The registry type is not checked.
NTSTATUS ks_read_dword(HANDLE key, const char* name, ULONG* value) {
  uint8_t buffer[offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) + 4];
  ULONG got = 0;
  NTSTATUS st = ZwQueryValueKey(key, name, KeyValuePartialInformation, buffer, sizeof buffer, &got);
  // The buffer has room for exactly four data bytes, so an overflow means that the value is longer
  // than a ULONG.
  if (st == STATUS_BUFFER_OVERFLOW) return STATUS_BUFFER_TOO_SMALL;
  if (!NT_SUCCESS(st)) return st;
  auto* p = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
  // Starts at zero because fewer bytes may be copied: a single byte 05 reads as 5 on a
  // little-endian machine.
  ULONG v = 0;
  std::memcpy(&v, p->Data, std::min<ULONG>(p->DataLength, 4));
  *value = v;
  return STATUS_SUCCESS;
}

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, ULONG length, void* buffer,
                             ULONG* resultLength) {
  if (!pdo || !pdo->pdo || !resultLength) return STATUS_INVALID_PARAMETER;
  ks::PhysicalDevice* dev = pdo->pdo;
  // Reports the needed size before checking the buffer, so a call with length 0 serves to ask for
  // it.
  auto put_ulong = [&](ULONG v) {
    *resultLength = 4;
    if (length < 4 || !buffer) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(buffer, &v, 4);
    return STATUS_SUCCESS;
  };
  switch (property) {
    case DevicePropertyBusNumber: return put_ulong(dev->busNumber);
    case DevicePropertyAddress: return put_ulong(dev->address);
    case DevicePropertyUINumber:
      // This value marks a device without a UI number, which is reported as a missing property and
      // not as a number.
      if (dev->uiNumber == 0xFFFFFFFF) return STATUS_OBJECT_NAME_NOT_FOUND;
      return put_ulong(dev->uiNumber);
    case DevicePropertyDriverKeyName:
    case DevicePropertyInstanceId: {
      std::u16string w = win::utf8_to_utf16(property == DevicePropertyInstanceId ? dev->enumPath() : dev->driverKey);
      *resultLength = ULONG((w.size() + 1) * 2);
      if (length < *resultLength || !buffer) return STATUS_BUFFER_TOO_SMALL;
      // The length counts the terminating zero, which c_str() provides: "AB" takes 6 bytes.
      std::memcpy(buffer, w.c_str(), *resultLength);
      return STATUS_SUCCESS;
    }
  }
  return STATUS_INVALID_PARAMETER;
}

namespace {
std::atomic<uint32_t> g_wdm_version{0x0600};  // major << 8 | minor
}  // namespace

void ks::set_wdm_version(uint8_t major, uint8_t minor) { g_wdm_version = uint32_t(major) << 8 | minor; }

// Major sits above minor, so one comparison orders the versions. With the initial 0x0600, asking
// for 5.1 (0x0501) gives TRUE and 6.1 (0x0601) gives FALSE.
BOOLEAN IoIsWdmVersionAvailable(uint8_t major, uint8_t minor) {
  return (uint32_t(major) << 8 | minor) <= g_wdm_version.load() ? TRUE : FALSE;
}

// ---- device interfaces ----

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT pdo, const GUID& category, const char* reference,
                                   std::string* symbolicLink) {
  if (!pdo || !pdo->pdo || !symbolicLink) return STATUS_INVALID_PARAMETER;
  ks::PhysicalDevice* dev = pdo->pdo;
  std::string ref = reference ? reference : "";
  // The link is built from the device's identity, category and reference, so registering the same
  // interface again yields the same link. The instance must already be set by install_device, or
  // it would be missing from the link.
  std::string link = lower("\\\\?\\" + dev->bus + "#" + dev->hardwareId + "#" + dev->instance + "#" +
                           guid_to_string(category) + (ref.empty() ? "" : "\\" + ref));
  {
    std::lock_guard g(g_if_m);
    // An existing record is updated in place and keeps its active flag; a new one starts out
    // disabled.
    auto& rec = g_interfaces[link];
    rec.category = category;
    rec.reference = lower(ref);
    rec.pdo = pdo;
  }
  RegKey k(HKEY_LOCAL_MACHINE, ks::interface_parameters_key(link), true);
  std::string parent = ks::interface_parameters_key(link);
  // Cutting off the last component gives the key of the interface itself, where the link and the
  // device path are stored beside the driver's own parameters.
  parent.resize(parent.size() - std::string("\\Device Parameters").size());
  RegKey p(HKEY_LOCAL_MACHINE, parent, true);
  p.WriteString("SymbolicLink", link);
  p.WriteString("DeviceInstance", dev->enumPath());
  *symbolicLink = link;
  return STATUS_SUCCESS;
}

// Flips only the flag. Setting the state it already has succeeds, while a link that was never
// registered, or was erased by remove(), is not found.
NTSTATUS IoSetDeviceInterfaceState(const std::string& symbolicLink, BOOLEAN enable) {
  std::lock_guard g(g_if_m);
  auto it = g_interfaces.find(lower(symbolicLink));
  if (it == g_interfaces.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  it->second.active = enable != 0;
  return STATUS_SUCCESS;
}

NTSTATUS IoOpenDeviceInterfaceRegistryKey(const std::string& symbolicLink, ULONG access, HANDLE* key) {
  {
    std::lock_guard g(g_if_m);
    // The interface has to be registered but need not be enabled, so a driver can store parameters
    // before exposing it.
    if (!g_interfaces.count(lower(symbolicLink))) return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  return open_key(HKEY_LOCAL_MACHINE, ks::interface_parameters_key(symbolicLink), true, access, key);
}

// Lists links in the table's sorted order. A null pdo matches all devices, and disabled interfaces
// appear only with the flag. Finding none is still a success with an empty list.
NTSTATUS IoGetDeviceInterfaces(const GUID& category, PDEVICE_OBJECT pdo, ULONG flags, std::vector<std::string>* links) {
  if (!links) return STATUS_INVALID_PARAMETER;
  links->clear();
  std::lock_guard g(g_if_m);
  for (auto& [link, rec] : g_interfaces)
    if (rec.category == category && (!pdo || rec.pdo == pdo) &&
        (rec.active || (flags & DEVICE_INTERFACE_INCLUDE_NONACTIVE)))
      links->push_back(link);
  return STATUS_SUCCESS;
}

// Plug and play for drivers in user space: the bus side of a device (its physical device
// object, instance path, bus number and address, resources and configuration space), the
// install role that writes its Enum and driver keys, the kernel's registry calls on
// platform/registry, device interfaces with their registry keys, and the steps a device goes
// through (add, start, stop, surprise removal, removal) and a driver (load, unload).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ks/io.h"

// ---- the bus side ----
namespace ks {

struct PhysicalDevice {
  std::string bus = "PCI";               // Enum's first level
  std::string hardwareId;                // "VEN_xxxx&DEV_xxxx&SUBSYS_xxxxxxxx&REV_xx"
  std::string instance;                  // set by the install role
  std::string instanceName;              // the bus's own instance name (else the role numbers it)
  std::string classGuid = "{4d36e96c-e325-11ce-bfc1-08002be10318}";
  std::string driverKey;                 // "{class}\NNNN", set by the install role
  ULONG busNumber = 0;
  ULONG address = 0;                     // device << 16 | function
  ULONG uiNumber = 0xFFFFFFFF;           // none unless the description gives one
  uint32_t requester = 0;                // PCI requester id: whose bus-master accesses its DMA is
  CM_RESOURCE_LIST resources;            // raw
  CM_RESOURCE_LIST translated;
  // Configuration space (bus interface and read/write-config requests); null: none.
  std::function<ULONG(ULONG offset, void* buffer, ULONG length)> readConfig;
  std::function<ULONG(ULONG offset, const void* buffer, ULONG length)> writeConfig;
  // Interfaces the bus answers to query-interface requests, by GUID: fills the caller's record.
  std::map<GUID, std::function<NTSTATUS(IO_STACK_LOCATION*)>> busInterfaces;
  // Internal device-control requests that reach the bus (USB request blocks, for example):
  // the handler completes the IRP, at once or later, and returns what the call returns.
  // Null: the request completes with the status it came with.
  std::function<NTSTATUS(PIRP irp)> internalControl;
  // The bus's part of a device power change, after the drivers above had theirs (the PCI bus
  // writes the function's power management register). Null: nothing.
  std::function<void(DEVICE_POWER_STATE state)> setPower;

  PDEVICE_OBJECT pdo = nullptr;
  PDEVICE_OBJECT fdo = nullptr;  // the top of the stack once added

  // "PCI\<ids>\<instance>"
  std::string enumPath() const { return bus + "\\" + hardwareId + "\\" + instance; }
};

// The caller's record of a query-interface request when it can take a T of at least
// `version`; null otherwise (the bus handler then answers STATUS_NOT_SUPPORTED).
template <class T>
T* bus_interface_record(IO_STACK_LOCATION* sl, uint16_t version) {
  auto& q = sl->Parameters.QueryInterface;
  if (!q.Interface || q.Size < sizeof(T) || q.Version < version) return nullptr;
  return reinterpret_cast<T*>(q.Interface);
}

// Install role: writes HKLM "System\CurrentControlSet\Enum\<bus>\<ids>\<instance>" with the
// lowest free instance number and "Driver" = "<class>\NNNN" with the lowest free NNNN under
// "...\Control\Class\<class>", and seeds "...\<driver>\DriverData" with `driverData`
// (REG_DWORD values). Fills `dev.instance` and `dev.driverKey`.
struct SeedValue {
  std::string name;
  DWORD type;
  std::vector<uint8_t> data;
};
// The instance also gets its "HardwareID" list (the full id, then without the revision) by
// which a driver package finds it. An empty `service` leaves the instance's and the driver
// key's "Service" as they are: the device waits for a package to be bound to it (or keeps
// the one bound before).
bool install_device(PhysicalDevice& dev, const std::string& service, const std::vector<SeedValue>& driverData);
// "PCI\VEN_..&DEV_..&SUBSYS_..&REV_..", then the same without "&REV_..".
std::vector<std::string> hardware_ids(const PhysicalDevice& dev);
// The names of pin categories and pin names that user mode shows ("...\Control\MediaCategories
// \{guid}", value "Name"): the system's own video pin names ("Capture", "Preview", "Analog
// Video In", "VBI"...), which the install role writes with every device, and those a driver's
// install data adds. A name is at most 256 characters.
inline constexpr char kMediaCategories[] = "System\\CurrentControlSet\\Control\\MediaCategories";
struct MediaCategory {
  GUID id;
  std::string name;
};
bool install_media_categories(const std::vector<MediaCategory>& driverNames = {});
// Installs `service` as a lower filter of the device's function driver (after install_device):
// the instance's "LowerFilters" lists it (once), and the service's "Enum" key counts the
// device as the system keeps it for the devices that load a service: "Count" and
// "NextInstance" one past the device's number, the value of that number (upper-case hex)
// the device's instance path. A device already counted keeps its number.
bool install_lower_filter(const PhysicalDevice& dev, const std::string& service);
// Removes the device's Enum and driver keys (an uninstall).
void uninstall_device(const PhysicalDevice& dev);

// A device that a capture driver's board carries beside it (its tuner device): on the parent's
// bus and with its UI number; the query-interface requests for the `forwarded` types that
// reach the child's physical device object go on to the top of the parent's stack and come
// back with the parent's answer. `parent` must outlive the child.
void describe_child_device(const PhysicalDevice& parent, const std::vector<GUID>& forwarded, PhysicalDevice* child);

SeedValue seed_dword(const std::string& name, DWORD v);
SeedValue seed_string(const std::string& name, const std::string& v);

// A loaded driver and the devices it serves, driven as the plug-and-play manager does.
class DriverInstance {
 public:
  // Runs `entry` on a fresh driver object.
  DriverInstance(std::string name, DRIVER_INITIALIZE entry);
  ~DriverInstance();
  NTSTATUS status() const { return status_; }
  PDRIVER_OBJECT driver() { return &driver_; }

  // Creates the physical device object and calls AddDevice. A device that has its physical
  // device object already (a lower filter's driver was added to it first: stacks are built
  // from the bottom up) keeps it; a failing AddDevice then leaves the object to the others.
  NTSTATUS add(PhysicalDevice& dev);
  NTSTATUS start(PhysicalDevice& dev);
  NTSTATUS stop(PhysicalDevice& dev);  // query-stop, then stop
  NTSTATUS surprise_remove(PhysicalDevice& dev);
  // Query-remove (unless surprise-removed), remove; the physical device object goes.
  NTSTATUS remove(PhysicalDevice& dev);
  NTSTATUS set_power(PhysicalDevice& dev, DEVICE_POWER_STATE state);
  // A plug-and-play request with its minor code, sent to the top of the device's stack.
  NTSTATUS send_pnp(PhysicalDevice& dev, uint8_t minor, const std::function<void(IO_STACK_LOCATION*)>& fill = {});
  // Unload: the driver's unload routine, then the unload checks (violations when anything
  // is left). True when clean.
  bool unload();

 private:
  std::string name_;
  DRIVER_OBJECT driver_;
  NTSTATUS status_ = STATUS_UNSUCCESSFUL;
  bool unloaded_ = false;
};

}  // namespace ks

// ---- registry calls ----
constexpr ULONG PLUGPLAY_REGKEY_DEVICE = 1;
constexpr ULONG PLUGPLAY_REGKEY_DRIVER = 2;
enum KEY_VALUE_INFORMATION_CLASS { KeyValueBasicInformation = 0, KeyValueFullInformation = 1,
                                   KeyValuePartialInformation = 2 };
struct KEY_VALUE_PARTIAL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataLength;
  uint8_t Data[1];
};
static_assert(sizeof(KEY_VALUE_PARTIAL_INFORMATION) == 16);
struct KEY_VALUE_FULL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataOffset;
  ULONG DataLength;
  ULONG NameLength;  // bytes of the UTF-16 name that follows
  WCHAR Name[1];
};

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT pdo, ULONG which, ULONG access, HANDLE* key);
// Opens (ZwOpenKey) or creates (ZwCreateKey) `path` below `parent` (null: HKLM, with the
// "\Registry\Machine\" prefix accepted).
NTSTATUS ZwOpenKey(HANDLE* key, ULONG access, HANDLE parent, const char* path);
NTSTATUS ZwCreateKey(HANDLE* key, ULONG access, HANDLE parent, const char* path);
// STATUS_BUFFER_TOO_SMALL / STATUS_BUFFER_OVERFLOW with the needed size in `resultLength` when
// the buffer does not hold the record; STATUS_OBJECT_NAME_NOT_FOUND for a missing value.
NTSTATUS ZwQueryValueKey(HANDLE key, const char* name, KEY_VALUE_INFORMATION_CLASS cls, void* info, ULONG length,
                         ULONG* resultLength);
NTSTATUS ZwSetValueKey(HANDLE key, const char* name, ULONG titleIndex, ULONG type, const void* data, ULONG size);
// Reads a REG_DWORD of at most 4 data bytes into `value`; anything else leaves it unchanged
// and fails (a longer value gives STATUS_BUFFER_TOO_SMALL).
NTSTATUS ks_read_dword(HANDLE key, const char* name, ULONG* value);

// ---- table-driven registry queries and writes ----
// A counted UTF-16 string (lengths in bytes; Length leaves out the terminator). Direct
// string reads of RtlQueryRegistryValues fill the caller's Buffer.
struct UNICODE_STRING {
  USHORT Length;
  USHORT MaximumLength;
  WCHAR* Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;

// Where the path of RtlQueryRegistryValues / RtlWriteRegistryValue starts.
constexpr ULONG RTL_REGISTRY_ABSOLUTE = 0;  // "\Registry\Machine\..." or "\Registry\User\..."
constexpr ULONG RTL_REGISTRY_SERVICES = 1;  // HKLM "System\CurrentControlSet\Services\..."
constexpr ULONG RTL_REGISTRY_CONTROL = 2;   // HKLM "System\CurrentControlSet\Control\..."
constexpr ULONG RTL_REGISTRY_DEVICEMAP = 4;  // HKLM "Hardware\DeviceMap\..."
constexpr ULONG RTL_REGISTRY_USER = 5;       // the current user's key
constexpr ULONG RTL_REGISTRY_HANDLE = 0x40000000;    // the path is an open key's handle
constexpr ULONG RTL_REGISTRY_OPTIONAL = 0x80000000;  // a missing key is no error

// Entry flags.
constexpr ULONG RTL_QUERY_REGISTRY_SUBKEY = 0x01;  // Name is a subkey: the entries after it read there
constexpr ULONG RTL_QUERY_REGISTRY_TOPKEY = 0x02;  // back to the key of the path
constexpr ULONG RTL_QUERY_REGISTRY_REQUIRED = 0x04;  // a missing value without default fails the call
constexpr ULONG RTL_QUERY_REGISTRY_NOVALUE = 0x08;   // the routine is called once, with no value
constexpr ULONG RTL_QUERY_REGISTRY_NOEXPAND = 0x10;  // a REG_MULTI_SZ reaches the routine whole
constexpr ULONG RTL_QUERY_REGISTRY_DIRECT = 0x20;    // no routine: the value goes to EntryContext
constexpr ULONG RTL_QUERY_REGISTRY_DELETE = 0x40;    // the value is deleted once read
constexpr ULONG RTL_QUERY_REGISTRY_TYPECHECK = 0x100;  // DefaultType's top byte is the type required
constexpr ULONG RTL_QUERY_REGISTRY_TYPECHECK_SHIFT = 24;

// Called with the value's name, type and data: strings as UTF-16 with their terminator (a
// REG_MULTI_SZ once per string unless NOEXPAND). A failure stops the query and is returned.
using PRTL_QUERY_REGISTRY_ROUTINE = NTSTATUS (*)(const char* valueName, ULONG valueType, void* valueData,
                                                 ULONG valueLength, void* context, void* entryContext);
struct RTL_QUERY_REGISTRY_TABLE {
  PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
  ULONG Flags;
  const char* Name;  // null (and no routine): the end of the table
  void* EntryContext;
  ULONG DefaultType;  // REG_NONE: no default
  const void* DefaultData;
  ULONG DefaultLength;  // 0 for a string default: its length up to the terminator
};
using PRTL_QUERY_REGISTRY_TABLE = RTL_QUERY_REGISTRY_TABLE*;

// Runs the table's entries in order on the key of (`relativeTo`, `path`) at passive level.
// A direct entry stores a string value into the UNICODE_STRING at EntryContext
// (STATUS_BUFFER_TOO_SMALL when Buffer cannot take it and its terminator) and a value of any
// other type of at most 4 bytes into the ULONG there; a longer one fails with
// STATUS_BUFFER_TOO_SMALL. A direct entry whose expected type (TYPECHECK, else its default
// type) is a string where the value is not, or the other way round, fails with
// STATUS_OBJECT_TYPE_MISMATCH. On any failure the target keeps what it held. A missing value
// takes the entry's default (type not REG_NONE, data not null), else is skipped (REQUIRED:
// STATUS_OBJECT_NAME_NOT_FOUND).
NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, const char* path, PRTL_QUERY_REGISTRY_TABLE table, void* context,
                                void* environment);
// Writes one value, creating the key when missing. String data is UTF-16 (stored as the
// registry keeps text); `length` in bytes.
NTSTATUS RtlWriteRegistryValue(ULONG relativeTo, const char* path, const char* valueName, ULONG valueType,
                               const void* valueData, ULONG valueLength);

enum DEVICE_REGISTRY_PROPERTY { DevicePropertyBusNumber = 14, DevicePropertyAddress = 16,
                                DevicePropertyUINumber = 18, DevicePropertyDriverKeyName = 11,
                                // The device's own instance path ("<bus>\<ids>\<instance>", wide).
                                DevicePropertyInstanceId = 0x100 };
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, ULONG length, void* buffer,
                             ULONG* resultLength);
BOOLEAN IoIsWdmVersionAvailable(uint8_t major, uint8_t minor);
namespace ks {
// The WDM version the simulated system offers (6.0 unless set), for drivers' branches for
// older systems.
void set_wdm_version(uint8_t major, uint8_t minor);
}  // namespace ks

// ---- device interfaces ----
// The symbolic link is the user-mode device path: "\\?\<bus>#<ids>#<instance>#{category}\<ref>".
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT pdo, const GUID& category, const char* reference,
                                   std::string* symbolicLink);
NTSTATUS IoSetDeviceInterfaceState(const std::string& symbolicLink, BOOLEAN enable);
// The interface's "Device Parameters" key ("FriendlyName", "CLSID", drivers' own values).
NTSTATUS IoOpenDeviceInterfaceRegistryKey(const std::string& symbolicLink, ULONG access, HANDLE* key);
constexpr ULONG DEVICE_INTERFACE_INCLUDE_NONACTIVE = 1;
NTSTATUS IoGetDeviceInterfaces(const GUID& category, PDEVICE_OBJECT pdo, ULONG flags, std::vector<std::string>* links);

namespace ks {

// What user mode sees of an enabled interface in this process.
struct ActiveInterface {
  GUID category;
  std::string symbolicLink;
  std::string reference;
  PDEVICE_OBJECT pdo;
};
std::vector<ActiveInterface> active_interfaces(const GUID& category);
// The enabled interface behind a device path (case-insensitive); false when none.
bool find_interface(const std::string& path, ActiveInterface* out);
// Registry path (below HKLM) of an interface's "Device Parameters" key.
std::string interface_parameters_key(const std::string& symbolicLink);

}  // namespace ks

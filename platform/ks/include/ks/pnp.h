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
bool install_device(PhysicalDevice& dev, const std::string& service, const std::vector<SeedValue>& driverData);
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

  // Creates the physical device object and calls AddDevice.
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

enum DEVICE_REGISTRY_PROPERTY { DevicePropertyBusNumber = 14, DevicePropertyAddress = 16,
                                DevicePropertyUINumber = 18, DevicePropertyDriverKeyName = 11 };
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

/*
 * Wraps a TunerDriverDouble in a small AVStream driver, so tests reach it through the KS proxy and
 * real property requests. KernelTunerDouble installs, adds and starts the device and keeps its
 * interface path, which OpenPropertySet can turn into a proxy filter. Requests then pass through
 * own_item or tuner_item into the double. The handlers get no context of their own, so the double
 * is found through g_logic, which limits the process to one KernelTunerDouble at a time.
 */
#include "support/tuner_kdriver.h"

#include <cstring>

#include "ks/avstream.h"
#include "ks/proxy.h"
#include "ks/tvtuner.h"
#include "registry/registry.h"
#include "tuners/tuner_set.h"

namespace tuners::testing {
namespace {

// Borrowed: the double must outlive the KernelTunerDouble that was built on it.
TunerDriverDouble* g_logic = nullptr;
std::vector<ReceivedProperty>* g_record = nullptr;

// Called before the double answers, so the output copy shows the data as the client sent it. The
// input copy still includes the KSPROPERTY header.
void Keep(PIRP irp, KSIDENTIFIER* request, void* data) {
  if (!g_record) return;
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  const auto* in = reinterpret_cast<const uint8_t*>(request);
  const auto* out = static_cast<const uint8_t*>(data);
  g_record->push_back({std::vector<uint8_t>(in, in + KsGetRequestInputLength(irp)),
                       std::vector<uint8_t>(out, out + sl->Parameters.DeviceIoControl.OutputBufferLength)});
}
constexpr GUID kReference = guid("3D0E5E55-7A0B-4C52-9D1F-6C1B8E7A2F10");

NTSTATUS own_item(PIRP irp, KSIDENTIFIER* request, void* data, bool set) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  ULONG inLength = KsGetRequestInputLength(irp);
  ULONG outLength = sl->Parameters.DeviceIoControl.OutputBufferLength;
  // The length test also keeps the subtraction below from wrapping around.
  if (inLength < sizeof(KSPROPERTY) || !g_logic) return STATUS_INVALID_PARAMETER;
  Keep(irp, request, data);
  auto* instance = reinterpret_cast<const uint8_t*>(request) + sizeof(KSPROPERTY);
  if (!g_logic->Serve(request->Id, set, instance, inLength - sizeof(KSPROPERTY), static_cast<uint8_t*>(data),
                      outLength))
    return STATUS_INVALID_DEVICE_REQUEST;
  // Information is the number of bytes handed back: a get returns the whole record, a set returns
  // nothing.
  irp->IoStatus.Information = set ? 0 : outLength;
  return STATUS_SUCCESS;
}
NTSTATUS own_get(PIRP irp, KSIDENTIFIER* request, void* data) { return own_item(irp, request, data, false); }
NTSTATUS own_set(PIRP irp, KSIDENTIFIER* request, void* data) { return own_item(irp, request, data, true); }

// Both sizes are minimums that KS checks before it calls a handler. Longer buffers pass, which the
// 64k EEPROM requests rely on, as their data follows kEepromRecord.
#define OWN_ITEM(id, size) {id, own_get, sizeof(KSPROPERTY), size, own_set, nullptr, 0, nullptr, nullptr, 0}
const KSPROPERTY_ITEM kOwnItems[] = {
    OWN_ITEM(kItemModulation, 4),          OWN_ITEM(kItemEeprom, kEepromRecord),
    OWN_ITEM(kItemPower, kPowerRecord),    OWN_ITEM(kItemRegisters, kRegisterRecord),
    OWN_ITEM(kItemCapabilities, kCapabilityRecord), OWN_ITEM(kItemI2c, kI2cRecord),
    OWN_ITEM(kItemGpio, kGpioRecord),      OWN_ITEM(kItemDvbs, kDvbsRecord),
    OWN_ITEM(kItemOwner, kOwnerRecord),    OWN_ITEM(kItemDmb, kDmbRecord),
};
#undef OWN_ITEM

// Takes no instance bytes: the standard tuner structures begin with their own KSPROPERTY, so the
// data buffer holds the whole item.
NTSTATUS tuner_item(PIRP irp, KSIDENTIFIER* request, void* data, bool set) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  ULONG outLength = sl->Parameters.DeviceIoControl.OutputBufferLength;
  Keep(irp, request, data);
  if (!g_logic || !g_logic->ServeTuner(request->Id, set, static_cast<uint8_t*>(data), outLength))
    return STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = set ? 0 : outLength;
  return STATUS_SUCCESS;
}
NTSTATUS tuner_get(PIRP irp, KSIDENTIFIER* request, void* data) { return tuner_item(irp, request, data, false); }
NTSTATUS tuner_set(PIRP irp, KSIDENTIFIER* request, void* data) { return tuner_item(irp, request, data, true); }
#define TUNER_ITEM(id, type) {id, tuner_get, sizeof(KSPROPERTY), sizeof(type), tuner_set, nullptr, 0, nullptr, nullptr, 0}
const KSPROPERTY_ITEM kTunerItems[] = {
    TUNER_ITEM(KSPROPERTY_TUNER_CAPS, KSPROPERTY_TUNER_CAPS_S),
    TUNER_ITEM(KSPROPERTY_TUNER_MODE_CAPS, KSPROPERTY_TUNER_MODE_CAPS_S),
    TUNER_ITEM(KSPROPERTY_TUNER_MODE, KSPROPERTY_TUNER_MODE_S),
    TUNER_ITEM(KSPROPERTY_TUNER_FREQUENCY, KSPROPERTY_TUNER_FREQUENCY_S),
    TUNER_ITEM(KSPROPERTY_TUNER_INPUT, KSPROPERTY_TUNER_INPUT_S),
    TUNER_ITEM(KSPROPERTY_TUNER_STATUS, KSPROPERTY_TUNER_STATUS_S),
};
#undef TUNER_ITEM
// The counts 10 and 6 are written by hand and must follow the two item tables; an item beyond the
// count would not be found.
const KSPROPERTY_SET kSets[] = {{&KSPROPSETID_OskaTunerCustom, 10, kOwnItems, 0, nullptr},
                                 {&KSPROPSETID_Tuner, 6, kTunerItems, 0, nullptr}};
const KSAUTOMATION_TABLE kAutomation = {2, sizeof(KSPROPERTY_ITEM), kSets, 0, 0, nullptr, 0, 0, nullptr};
// A TV tuner, and a network tuner for the BDA tuner's modulation item.
constexpr GUID kBdaNetworkTuner = guid("71985F48-1CA1-11D3-9CC8-00C04F7971E0");
// The filter gets a device interface in each category, so one device can be opened as either kind
// of tuner.
const GUID kCategories[] = {ks::KSCATEGORY_TVTUNER_ID, kBdaNetworkTuner};
// It has no pins: the filter exists only to carry the property sets.
const KSFILTER_DESCRIPTOR kFilter = {nullptr, &kAutomation, KSFILTER_DESCRIPTOR_VERSION, 0, &kReference, 0,
                                     sizeof(KSPIN_DESCRIPTOR_EX), nullptr, 2, kCategories, 0, 0, nullptr, 0, nullptr,
                                     nullptr};
const KSFILTER_DESCRIPTOR* const kFilters[] = {&kFilter};

// Runs once the device has started, when its interfaces can be looked up, and gives those of both
// categories the same friendly name. A link whose key does not open is skipped without failing the
// start.
NTSTATUS dev_post_start(PKSDEVICE device) {
  std::vector<std::string> links, bdaLinks;
  IoGetDeviceInterfaces(ks::KSCATEGORY_TVTUNER_ID, device->PhysicalDeviceObject, 0, &links);
  IoGetDeviceInterfaces(kBdaNetworkTuner, device->PhysicalDeviceObject, 0, &bdaLinks);
  links.insert(links.end(), bdaLinks.begin(), bdaLinks.end());
  for (auto& link : links) {
    HANDLE key = nullptr;
    if (!NT_SUCCESS(IoOpenDeviceInterfaceRegistryKey(link, KEY_ALL_ACCESS, &key))) continue;
    const char name[] = "VantraHDTV, Tuner Double1";
    // sizeof counts the terminating zero, which REG_SZ data should include.
    ZwSetValueKey(key, "FriendlyName", 0, REG_SZ, name, sizeof name);
    ZwClose(key);
  }
  return STATUS_SUCCESS;
}
NTSTATUS dev_start(PKSDEVICE, PIRP, PCM_RESOURCE_LIST, PCM_RESOURCE_LIST) { return STATUS_SUCCESS; }
const KSDEVICE_DISPATCH kDeviceDispatch = {nullptr, dev_start, dev_post_start, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr,   nullptr,   nullptr,        nullptr, nullptr, nullptr};
const KSDEVICE_DESCRIPTOR kDevice = {&kDeviceDispatch, 1, kFilters, 0x100};

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, const char* path) { return KsInitializeDriver(driver, path, &kDevice); }

}  // namespace

KernelTunerDouble::KernelTunerDouble(TunerDriverDouble& logic) {
  // Set before the driver starts, so no request can arrive ahead of it.
  g_logic = &logic;
  dev_.hardwareId = "VEN_14F1&DEV_8800&SUBSYS_00000000&REV_05";
  dev_.busNumber = 5;
  dev_.address = 1 << 16;
  // A failure at this or a later step returns with ok_ not set to true; the destructor takes down
  // whatever had been built.
  if (!ks::install_device(dev_, "tunerdouble", {})) return;
  drv_ = std::make_unique<ks::DriverInstance>("tunerdouble", DriverEntry);
  if (drv_->status() != STATUS_SUCCESS || drv_->add(dev_) != STATUS_SUCCESS || drv_->start(dev_) != STATUS_SUCCESS)
    return;
  auto list = ks::active_interfaces(ks::KSCATEGORY_TVTUNER_ID);
  // Exactly one active TV tuner is accepted, since with a second one the path could belong to
  // another device.
  if (list.size() != 1) return;
  path_ = list[0].symbolicLink;
  ok_ = true;
}

// Hands the filter back through `filter` as well; the result is empty if the proxy cannot be
// created or lacks the interface.
ComPtr<IKsPropertySet> OpenPropertySet(const GUID& proxy, const std::string& path, ComPtr<IBaseFilter>& filter) {
  ComPtr<IKsPropertySet> props;
  if (SUCCEEDED(ks::proxy::CreateProxy(proxy, path, filter.put())))
    filter->QueryInterface(iid_of<IKsPropertySet>, props.put_void());
  return props;
}

// The vector stays the caller's and must live as long as recording goes on; passing null ends it.
void KernelTunerDouble::Record(std::vector<ReceivedProperty>* into) { g_record = into; }

KernelTunerDouble::~KernelTunerDouble() {
  if (drv_) {
    if (dev_.pdo) drv_->remove(dev_);
    drv_->unload();
  }
  // Cleared after the unload, so a handler running during removal still finds the double.
  g_logic = nullptr;
}

}  // namespace tuners::testing

/*
 * Runs a small kernel-style driver whose query-interface handler stands for one MutePartner object
 * per device. The constructor installs and starts the device, puts the object in a shared list and
 * then enables its device interface. A query finds its object through that list by physical device
 * object, and passes the command to answer(), which records it. The list has its own lock, and
 * each object guards its commands and mute state with another.
 */
#include "mute_partner.h"

#include <algorithm>
#include <cstring>

#include "ks/avstream.h"

namespace osk88avs::testing {

namespace {

const GUID kPartnerClass = guid("19689BF6-C384-48FD-AD51-90E58C79F70B");
const GUID kPartnerCommand = guid("DD24F816-715B-4AFC-8A1B-FB1580CEB951");

std::mutex g_m;
std::vector<MutePartner*> g_partners;

MutePartner* partner_of(PDEVICE_OBJECT pdo) {
  std::lock_guard g(g_m);
  auto it = std::find_if(g_partners.begin(), g_partners.end(), [&](MutePartner* p) { return p->pdo() == pdo; });
  return it == g_partners.end() ? nullptr : *it;
}

// The command block: command, result, then (identify) where the board id goes. A block of the
// wrong size or version is refused.
NTSTATUS query_interface(PKSDEVICE ks, PIRP irp) {
  const auto& q = IoGetCurrentIrpStackLocation(irp)->Parameters.QueryInterface;
  if (!q.InterfaceType || *q.InterfaceType != kPartnerCommand) return STATUS_NOT_SUPPORTED;
  // The handler reads and writes the caller's block in place: command at byte 0, result at 4, a
  // pointer at 8.
  if (q.Size < 24 || q.Version != 1 || !q.Interface) return STATUS_INVALID_PARAMETER;
  MutePartner* p = partner_of(ks->PhysicalDeviceObject);
  if (!p) return STATUS_DEVICE_NOT_READY;
  auto* block = reinterpret_cast<uint8_t*>(q.Interface);
  uint32_t command = 0, result = 0;
  std::memcpy(&command, block, 4);
  if (command == 2) {
    uint32_t* id = nullptr;
    std::memcpy(&id, block + 8, sizeof id);
    if (!id) return STATUS_INVALID_PARAMETER;
    *id = p->boardId();
  } else if (command != 1 && command != 3) {
    // An unknown command fails only in the block's result field; the query itself still returns
    // success, and the command is still recorded.
    result = 0xC0000001;
  }
  bool muted = false;
  p->answer(command, &muted);
  std::memcpy(block + 4, &result, 4);
  return STATUS_SUCCESS;
}

NTSTATUS start(PKSDEVICE, PIRP, PCM_RESOURCE_LIST, PCM_RESOURCE_LIST) { return STATUS_SUCCESS; }
const KSDEVICE_DISPATCH kDispatch = {nullptr, start,   nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, query_interface};
const KSDEVICE_DESCRIPTOR kDevice = {&kDispatch, 0, nullptr, 0x100};

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, const char* path) { return KsInitializeDriver(driver, path, &kDevice); }

}  // namespace

MutePartner::MutePartner(uint32_t boardId, int index) : boardId_(boardId) {
  dev_.hardwareId = "VEN_1AF4&DEV_10F0&SUBSYS_00000000&REV_01";
  dev_.busNumber = 7;
  // Index 0 gives 0x10000 and index 1 gives 0x20000, so each index has its own address on the bus.
  dev_.address = uint32_t(index + 1) << 16;
  const std::string service = "mutepartner" + std::to_string(index);
  if (!ks::install_device(dev_, service, {})) return;
  drv_ = std::make_unique<ks::DriverInstance>(service, DriverEntry);
  if (drv_->status() != STATUS_SUCCESS || drv_->add(dev_) != STATUS_SUCCESS || drv_->start(dev_) != STATUS_SUCCESS)
    return;
  {
    std::lock_guard g(g_m);
    // Listed before the interface is enabled, because a query that finds no entry is answered with
    // STATUS_DEVICE_NOT_READY.
    g_partners.push_back(this);
  }
  ok_ = NT_SUCCESS(IoRegisterDeviceInterface(dev_.pdo, kPartnerClass, nullptr, &link_)) &&
        NT_SUCCESS(IoSetDeviceInterfaceState(link_, TRUE));
}

MutePartner::~MutePartner() {
  // Teardown runs in reverse: interface off, then off the list, then device removal and driver
  // unload.
  if (!link_.empty()) IoSetDeviceInterfaceState(link_, FALSE);
  {
    std::lock_guard g(g_m);
    std::erase(g_partners, this);
  }
  if (drv_) {
    if (dev_.pdo) drv_->remove(dev_);
    drv_->unload();
  }
  ks::uninstall_device(dev_);
}

void MutePartner::answer(uint32_t command, bool* muted) {
  std::lock_guard g(m_);
  commands_.push_back(command);
  // 1 mutes and 3 unmutes; other commands leave the state alone.
  if (command == 1 || command == 3) muted_ = command == 1;
  *muted = muted_;
}

std::vector<uint32_t> MutePartner::commands() const {
  std::lock_guard g(m_);
  return commands_;
}

bool MutePartner::muted() const {
  std::lock_guard g(m_);
  return muted_;
}

}  // namespace osk88avs::testing

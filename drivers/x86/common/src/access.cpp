/*
 * Gives one requester at a time the use of a bus and hands out the function tables through which
 * it calls the board's server. An interface query is answered by filling the requester's record
 * with static functions, which look their server up when called, by slot or through the
 * single-board pointer. Opening the bus yields a nonzero cookie from BusOwner; later accesses
 * present it, and a release or clear makes it worthless. BusOwner's fields are guarded by its
 * mutex, slot changes by the table's.
 */
#include "x86common/access.h"

#include <bit>
#include <random>
#include <utility>

namespace x86common {

// A refusal writes nothing, so the caller may try another type on the same request. A larger size
// is accepted and lowered to grantedSize; the record behind Interface is left for the caller to
// fill.
bool grant_interface(IO_STACK_LOCATION* sl, const GUID& type, uint16_t minSize, uint16_t grantedSize,
                     uint16_t version) {
  auto& q = sl->Parameters.QueryInterface;
  if (!q.InterfaceType || *q.InterfaceType != type || q.Size < minSize || !q.Interface) return false;
  static constexpr GUID kTypes[] = {GUID_I2C_INTERFACE, GUID_GPIO_INTERFACE, GUID_OskaInputNotify,
                                    GUID_OskaChannelControl, GUID_OskaI2sControl, GUID_OskaTunerAccess};
  // Static storage stays valid however long the requester's GUID lives. A type missing from the
  // table keeps the requester's pointer.
  for (const GUID& g : kTypes)
    if (g == type) q.InterfaceType = &g;  // the server's own copy
  q.Size = grantedSize;
  q.Version = version;
  q.InterfaceSpecificData = nullptr;
  return true;
}

// One generator serves all callers, and std::mt19937 has no locking of its own, so draws go
// through the mutex. Zero is drawn again because it stands for "no grant".
uint32_t new_cookie() {
  static std::mutex m;
  static std::mt19937 gen{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937(seq);
  }()};
  std::lock_guard g(m);
  uint32_t v;
  do v = uint32_t(gen());
  while (v == 0);
  return v;
}

BusOwner::~BusOwner() { clear(); }

// The caller holds m_. Gives back the reference acquire took; a grant without a device has none.
void BusOwner::drop_locked() {
  if (device_) ks::dereference_device(device_);
  device_ = nullptr;
  cookie_ = 0;
  granted_ = 0;
}

// Returns 0 while the bus is held. A grant made for a null requester cannot be found deleted, so
// it lasts until released or cleared.
uint32_t BusOwner::acquire(PDEVICE_OBJECT requester) {
  std::lock_guard g(m_);
  if (cookie_ != 0) {
    // A grant outlives its owner only until someone else asks.
    if (!device_ || !device_->deleted.load()) return 0;
    drop_locked();
  }
  uint32_t c;
  do c = new_cookie();
  while (c == 0);
  cookie_ = c;
  device_ = requester;
  // A later acquire reads this device's deleted flag, perhaps after its removal, hence the
  // reference.
  if (device_) ks::reference_device(device_);
  granted_ = ks::now_us();
  return c;
}

bool BusOwner::release(uint32_t cookie) {
  std::lock_guard g(m_);
  // An idle bus holds cookie 0, so without the first test a zero cookie would match it.
  if (cookie == 0 || cookie != cookie_) return false;
  drop_locked();
  return true;
}

bool BusOwner::check(uint32_t cookie) {
  std::lock_guard g(m_);
  if (cookie == 0 || cookie != cookie_) return false;
  // Moves the time forward, so grant_time tells the last successful check, not just the acquire.
  granted_ = ks::now_us();
  return true;
}

void BusOwner::clear() {
  std::lock_guard g(m_);
  drop_locked();
}

void BusOwner::release_device(PDEVICE_OBJECT requester) {
  std::lock_guard g(m_);
  if (cookie_ && requester && device_ == requester) drop_locked();
}

uint32_t BusOwner::owner() const {
  std::lock_guard g(m_);
  return cookie_;
}

NTSTATUS release_grant(BusOwner& owner, ULONG* cookie, ULONG* status) {
  // The caller's cookie is zeroed below even when the release is refused.
  const bool mine = owner.release(*cookie);
  *cookie = 0;
  *status = mine ? 0 : 2;
  return mine ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

int64_t BusOwner::grant_time() const {
  std::lock_guard g(m_);
  return granted_;
}

// ---- slots ----

namespace {

// Entries that forward to the server `Get` names at the time of the call.
template <AccessServer* (*Get)()>
struct Forward {
  // A table entry has no parameter for the server, so the template argument supplies it. With a
  // lookup per call, an entry still held after the server was withdrawn answers
  // STATUS_DEVICE_NOT_CONNECTED.
  static NTSTATUS i2c_open(PDEVICE_OBJECT d, ULONG acquire, I2CControl* c) {
    AccessServer* s = Get();
    return s ? s->I2cOpen(d, acquire, c) : STATUS_DEVICE_NOT_CONNECTED;
  }
  static NTSTATUS i2c_access(PDEVICE_OBJECT d, I2CControl* c) {
    AccessServer* s = Get();
    return s ? s->I2cAccess(d, c) : STATUS_DEVICE_NOT_CONNECTED;
  }
  static NTSTATUS gpio_open(PDEVICE_OBJECT d, ULONG acquire, GPIOControl* c) {
    AccessServer* s = Get();
    return s ? s->GpioOpen(d, acquire, c) : STATUS_DEVICE_NOT_CONNECTED;
  }
  static NTSTATUS gpio_access(PDEVICE_OBJECT d, GPIOControl* c) {
    AccessServer* s = Get();
    return s ? s->GpioAccess(d, c) : STATUS_DEVICE_NOT_CONNECTED;
  }
  static constexpr BoardSlotTable::Entries kEntries = {i2c_open, i2c_access, gpio_open, gpio_access};
};

template <int N>
AccessServer* slot_server() {
  // Each N makes a separate function, and so a separate set of entry addresses per slot.
  return board_slots().server(N);
}

template <int... N>
constexpr std::array<BoardSlotTable::Entries, sizeof...(N)> make_entries(std::integer_sequence<int, N...>) {
  return {Forward<slot_server<N>>::kEntries...};
}
constexpr auto kSlotEntries = make_entries(std::make_integer_sequence<int, BoardSlotTable::kSlots>{});

std::atomic<AccessServer*> g_single{nullptr};
AccessServer* single_server() { return g_single.load(); }

}  // namespace

BoardSlotTable::BoardSlotTable() = default;

int BoardSlotTable::assign(ULONG location, AccessServer* server) {
  std::lock_guard g(m_);
  int chosen = -1;
  // A known location wins over a free slot, so a restarted board gets back the slot whose entries
  // requesters may still hold.
  for (int i = 0; i < kSlots && chosen < 0; ++i)
    if (slots_[i].location == location) chosen = i;
  for (int i = 0; i < kSlots && chosen < 0; ++i)
    if (slots_[i].location == kFree) chosen = i;
  if (chosen < 0) return -1;
  slots_[chosen].location = location;
  slots_[chosen].server = server;
  return chosen;
}

int BoardSlotTable::find(ULONG location) const {
  std::lock_guard g(m_);
  // Without the kFree test, a search for that value would match an empty slot.
  for (int i = 0; i < kSlots; ++i)
    if (slots_[i].location == location && location != kFree) return i;
  return -1;
}

void BoardSlotTable::free(ULONG location) {
  std::lock_guard g(m_);
  for (auto& s : slots_)
    if (s.location == location && location != kFree) {
      s.location = kFree;
      s.server = nullptr;
    }
}

AccessServer* BoardSlotTable::server(int slot) const {
  if (slot < 0 || slot >= kSlots) return nullptr;
  return slots_[slot].server.load();
}

const BoardSlotTable::Entries& BoardSlotTable::entries(int slot) { return kSlotEntries.at(size_t(slot)); }

BoardSlotTable& board_slots() {
  static BoardSlotTable table;
  return table;
}

void set_single_board_server(AccessServer* server) { g_single = server; }
AccessServer* single_board_server() { return g_single.load(); }
const BoardSlotTable::Entries& single_board_entries() { return Forward<single_server>::kEntries; }

// A bus in use still returns STATUS_SUCCESS; the caller learns of it from GPIO_STATUS_INUSE and
// the zero cookie.
NTSTATUS open_gpio_grant(BusOwner& owner, PDEVICE_OBJECT requester, ULONG acquire, GPIOControl* c) {
  if (!c) return STATUS_INVALID_PARAMETER;
  if (!acquire) return release_grant(owner, &c->dwCookie, &c->Status);
  if (c->AsynchCompleteCallback) {
    c->Status = GPIO_STATUS_NO_ASYNCH;
    return STATUS_SUCCESS;
  }
  const uint32_t cookie = owner.acquire(requester);
  c->dwCookie = cookie;
  c->Status = cookie ? GPIO_STATUS_NOERROR : GPIO_STATUS_INUSE;
  return STATUS_SUCCESS;
}

bool grant_bus_interface(IO_STACK_LOCATION* sl, const BoardSlotTable::Entries* entries) {
  auto* record = sl->Parameters.QueryInterface.Interface;
  if (grant_interface(sl, GUID_I2C_INTERFACE, kI2cInterfaceSize, kI2cInterfaceSize)) {
    auto* rec = reinterpret_cast<I2CINTERFACE*>(record);
    // Without entries the interface is still granted, with null functions.
    rec->i2cOpen = entries ? entries->i2cOpen : nullptr;
    rec->i2cAccess = entries ? entries->i2cAccess : nullptr;
    return true;
  }
  if (grant_interface(sl, GUID_GPIO_INTERFACE, kGpioInterfaceSize, kGpioInterfaceSize)) {
    auto* rec = reinterpret_cast<GPIOINTERFACE*>(record);
    rec->gpioOpen = entries ? entries->gpioOpen : nullptr;
    rec->gpioAccess = entries ? entries->gpioAccess : nullptr;
    return true;
  }
  return false;
}

// True means the caller goes on with *mask. False ends the request, either with an error or, for a
// query, with success. For example, *c->Pins 0x0F and pins 0x06 give mask 0x06 and nPins 2.
bool begin_gpio_access(BusOwner& owner, GPIOControl* c, ULONG pins, ULONG* mask, NTSTATUS* status) {
  *status = STATUS_SUCCESS;
  if (!c) {
    *status = STATUS_INVALID_PARAMETER;
    return false;
  }
  if (!owner.check(c->dwCookie)) {
    c->Status = GPIO_STATUS_ERROR;
    *status = STATUS_INVALID_HANDLE;
    return false;
  }
  c->Status = GPIO_STATUS_NOERROR;
  if (c->Command == GPIO_COMMAND_QUERY) {
    c->nPins = 24;
    c->nBufferSize = 4;
    return false;
  }
  if (!c->Pins) {
    *status = STATUS_INVALID_PARAMETER;
    return false;
  }
  *mask = *c->Pins & pins;
  c->nPins = ULONG(std::popcount(*mask));
  return true;
}

IO_STACK_LOCATION* query_interface_location(PIRP irp) {
  if (!irp) return nullptr;
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  return sl->MajorFunction == IRP_MJ_PNP && sl->MinorFunction == IRP_MN_QUERY_INTERFACE ? sl : nullptr;
}

const BoardSlotTable::Entries* board_entries(bool multiBoard, int slot) {
  if (!multiBoard) return &single_board_entries();
  return slot >= 0 ? &BoardSlotTable::entries(slot) : nullptr;
}

}  // namespace x86common

// What x86 capture drivers lend to the tuner and BDA drivers of their board through
// query-interface requests: the platform's video-capture I2C and GPIO interfaces, the
// private command records, bus ownership by cookie, and the table that binds each board's
// forwarding entries to its own server. One LP64 layout: records that carry pointers are
// laid out with 8-byte pointers on both sides (the sizes below are what requesters ask for).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "ks/io.h"

namespace x86common {

// ---- interface identities ----
inline constexpr GUID GUID_I2C_INTERFACE = guid("02295E86-BB3F-11D0-80CE-0020AFF7491E");
inline constexpr GUID GUID_GPIO_INTERFACE = guid("02295E87-BB3F-11D0-80CE-0020AFF7491E");
inline constexpr GUID GUID_OskaInputNotify = guid("04495E89-BB3F-11D0-80CE-0020AFF7491E");
inline constexpr GUID GUID_OskaChannelControl = guid("F7850C81-A2E5-11D5-AFD4-0001032B6C31");
inline constexpr GUID GUID_OskaI2sControl = guid("04448DDC-F04C-4F65-B551-6B511E969D30");
inline constexpr GUID GUID_OskaTunerAccess = guid("5BF9EC82-AD0C-40E9-85A6-85384139E783");

// ---- I2C ----
constexpr ULONG I2C_COMMAND_NONE = 0, I2C_COMMAND_READ = 1, I2C_COMMAND_WRITE = 2, I2C_COMMAND_STATUS = 4,
                I2C_COMMAND_RESET = 8;
constexpr ULONG I2C_FLAGS_START = 0x1, I2C_FLAGS_STOP = 0x2, I2C_FLAGS_DATACHAINING = 0x4, I2C_FLAGS_ACK = 0x10;
// Private: issue what was collected without a stop, so that the next start is a repeated start.
constexpr ULONG I2C_FLAGS_NOSTOP_ISSUE = 0x100;
constexpr ULONG I2C_STATUS_NOERROR = 0, I2C_STATUS_INUSE = 1, I2C_STATUS_ERROR = 2, I2C_STATUS_BUSY = 3;

struct I2CControl {
  ULONG Command;
  ULONG dwCookie;
  uint8_t Data;
  uint8_t Reserved[3];
  ULONG Flags;
  ULONG Status;
  ULONG ClockRate;
};
static_assert(sizeof(I2CControl) == 24);

// The block read of servers that run whole transfers (the USB stick's bridge): a read with
// the block flag and a stop takes its byte count from ClockRate and its data land in
// `buffer`. The control record heads this larger one, which the requester passes in its
// place (the buffer's address as a whole pointer, not in the record's 32-bit fields).
constexpr ULONG I2C_FLAGS_BLOCK = 0x200;
struct I2CBlockControl {
  I2CControl control;
  uint8_t* buffer;
};

using I2COPEN = NTSTATUS (*)(PDEVICE_OBJECT requester, ULONG acquire, I2CControl* control);
using I2CACCESS = NTSTATUS (*)(PDEVICE_OBJECT requester, I2CControl* control);

struct I2CINTERFACE {
  INTERFACE _interface;
  I2COPEN i2cOpen;
  I2CACCESS i2cAccess;
};
static_assert(sizeof(I2CINTERFACE) == 48 && offsetof(I2CINTERFACE, i2cOpen) == 32);

// ---- GPIO ----
constexpr ULONG GPIO_COMMAND_QUERY = 1, GPIO_COMMAND_OPEN_PINS = 2, GPIO_COMMAND_CLOSE_PINS = 4,
                GPIO_COMMAND_READ_BUFFER = 8, GPIO_COMMAND_WRITE_BUFFER = 16;
constexpr ULONG GPIO_STATUS_NOERROR = 0, GPIO_STATUS_INUSE = 1, GPIO_STATUS_ERROR = 2, GPIO_STATUS_BUSY = 3,
                GPIO_STATUS_NO_ASYNCH = 4;

struct GPIOControl {
  ULONG Command;
  ULONG Flags;
  ULONG dwCookie;
  ULONG Status;
  ULONG nBytes;
  ULONG nBufferSize;
  ULONG nPins;
  ULONG* Pins;
  ULONG* Buffer;
  void (*AsynchCompleteCallback)(uint8_t* buffer);
};
static_assert(sizeof(GPIOControl) == 56 && offsetof(GPIOControl, Pins) == 32);

using GPIOOPEN = NTSTATUS (*)(PDEVICE_OBJECT requester, ULONG acquire, GPIOControl* control);
using GPIOACCESS = NTSTATUS (*)(PDEVICE_OBJECT requester, GPIOControl* control);

struct GPIOINTERFACE {
  INTERFACE _interface;
  GPIOOPEN gpioOpen;
  GPIOACCESS gpioAccess;
};
static_assert(sizeof(GPIOINTERFACE) == 48);

// ---- private commands ----
struct OskaAccessCommand {
  ULONG Command;
  ULONG Value1;
  ULONG Value2;
  ULONG Value3;
};
static_assert(sizeof(OskaAccessCommand) == 16);

struct OskaNotifyCommand {
  ULONG Command;
  ULONG Value;
};
static_assert(sizeof(OskaNotifyCommand) == 8);

constexpr ULONG kOskaIdentity = 0x11100001, kOskaBeforeChannelChange = 0x11100002,
                kOskaAfterChannelChange = 0x11100003, kOskaUiNumber = 0x11100006, kOskaOwnerCheck = 0x11100007,
                kOskaStreamingOn = 0x1110000A, kOskaStreamingOff = 0x1110000B;
// Delivery stays stopped until the next before/after channel-change pair (TS capture drivers).
constexpr ULONG kOskaStopDelivery = 0x11100004;
// Added by every requester to the answer of the identity command; every server subtracts it
// from its UI number, so that a device that merely echoes Value2 does not pass as a match.
constexpr ULONG kIdentityOffset = 0x0A5C0000;

// Granted sizes: what the requester must ask for at least and what the server writes back.
constexpr uint16_t kI2cInterfaceSize = sizeof(I2CINTERFACE);
constexpr uint16_t kGpioInterfaceSize = sizeof(GPIOINTERFACE);

// When the stack location asks for `type` with at least `minSize`, rewrites its type, size
// and version as granted (the caller's record itself is not touched) and returns true. A
// matching GUID with too small a Size counts as a different interface.
bool grant_interface(IO_STACK_LOCATION* sl, const GUID& type, uint16_t minSize, uint16_t grantedSize,
                     uint16_t version = 1);

// ---- bus ownership ----
// One owner at a time for a board's I2C bus or GPIO pins. Taking and giving back are atomic;
// cookies are unpredictable non-zero numbers, so another requester cannot guess its way in;
// a grant whose owner's device has been removed is given up at the next request for it.
class BusOwner {
 public:
  ~BusOwner();
  // A cookie when granted, 0 when another live owner holds it.
  uint32_t acquire(PDEVICE_OBJECT requester);
  // True when `cookie` was the owner's (then the grant ends).
  bool release(uint32_t cookie);
  // True when `cookie` is the owner's; the grant time is refreshed.
  bool check(uint32_t cookie);
  // Ends any grant (device initialisation and tear-down).
  void clear();
  // Ends the grant held by `requester`, when it holds one (its device goes away).
  void release_device(PDEVICE_OBJECT requester);
  uint32_t owner() const;
  int64_t grant_time() const;

 private:
  void drop_locked();
  mutable std::mutex m_;
  uint32_t cookie_ = 0;
  PDEVICE_OBJECT device_ = nullptr;  // referenced while it owns
  int64_t granted_ = 0;
};

// The release half of an open entry: ends the grant when `cookie` is the owner's, clears the
// caller's cookie and sets its status (0, or 2 for someone else's cookie). STATUS_SUCCESS or
// STATUS_INVALID_HANDLE.
NTSTATUS release_grant(BusOwner& owner, ULONG* cookie, ULONG* status);

// An unpredictable non-zero 32-bit value.
uint32_t new_cookie();

// The open entry of the GPIO interface: a grant (none when asynchronous completion is asked
// for, which no server offers) or its release.
NTSTATUS open_gpio_grant(BusOwner& owner, PDEVICE_OBJECT requester, ULONG acquire, GPIOControl* control);

// ---- the servers of the boards ----
// What one board lends; the forwarding entries handed to requesters call these.
class AccessServer {
 public:
  virtual NTSTATUS I2cOpen(PDEVICE_OBJECT requester, ULONG acquire, I2CControl* control) = 0;
  virtual NTSTATUS I2cAccess(PDEVICE_OBJECT requester, I2CControl* control) = 0;
  virtual NTSTATUS GpioOpen(PDEVICE_OBJECT requester, ULONG acquire, GPIOControl* control) = 0;
  virtual NTSTATUS GpioAccess(PDEVICE_OBJECT requester, GPIOControl* control) = 0;

 protected:
  ~AccessServer() = default;
};

// Sixteen slots, one per board, each with its own forwarding entries bound to the slot
// index. A board takes the slot that already has its PCI location, else the first free one;
// a seventeenth board gets none.
class BoardSlotTable {
 public:
  static constexpr int kSlots = 16;
  static constexpr ULONG kFree = 0xFFFFFFFF;
  struct Entries {
    I2COPEN i2cOpen;
    I2CACCESS i2cAccess;
    GPIOOPEN gpioOpen;
    GPIOACCESS gpioAccess;
  };

  BoardSlotTable();
  // The slot taken, or -1 when all are in use.
  int assign(ULONG location, AccessServer* server);
  // The slot of a board, or -1.
  int find(ULONG location) const;
  void free(ULONG location);
  AccessServer* server(int slot) const;
  static const Entries& entries(int slot);

 private:
  struct Slot {
    std::atomic<AccessServer*> server{nullptr};
    ULONG location = kFree;
  };
  mutable std::mutex m_;
  std::array<Slot, kSlots> slots_;
};

// The driver-wide table the slot entries forward through.
BoardSlotTable& board_slots();

// The start every GPIO access entry shares: the cookie checked, a query answered (24 pins, a
// 4-byte buffer), the caller's pin mask (limited to `pins`) required and counted. True when
// the caller goes on with *mask; otherwise *status is the answer.
bool begin_gpio_access(BusOwner& owner, GPIOControl* c, ULONG pins, ULONG* mask, NTSTATUS* status);

// The stack location of a plug-and-play query-interface request passed down in `irp`; null
// for any other request.
IO_STACK_LOCATION* query_interface_location(PIRP irp);
// The forwarding entries a board hands out: its slot's when the driver serves several boards
// (none without a slot), else the single-board entries.
const BoardSlotTable::Entries* board_entries(bool multiBoard, int slot);

// Answers a query for the I2C or GPIO interface with `entries` (null entries when the board
// has none); false for a request for any other interface.
bool grant_bus_interface(IO_STACK_LOCATION* sl, const BoardSlotTable::Entries* entries);

// Entries forwarding to the single-board server (the board initialised last), for systems
// that run one board per driver.
void set_single_board_server(AccessServer* server);
AccessServer* single_board_server();
const BoardSlotTable::Entries& single_board_entries();

}  // namespace x86common

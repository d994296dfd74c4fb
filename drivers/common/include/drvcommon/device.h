// Device-level pieces the capture drivers share: a system thread joined before what it uses
// goes, the 32-bit values of the device's DriverData key, the friendly name of a filter
// factory's interfaces, the DMA adapter with its common buffer and the mapped register
// window of a start, and the infrared poller's reporting of codes in "OskaIrCode".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "ks/avstream.h"
#include "ks/hal.h"
#include "ks/i2c.h"

namespace drvcommon {

struct SystemThread {
  HANDLE handle = nullptr;
  void* object = nullptr;

  NTSTATUS start(void (*routine)(void*), void* context);
  bool running() const { return handle != nullptr; }
  // Waits for the thread to end (nothing when none runs).
  void join();
};

// The driver's record of a device, kept in the KS device's context (null for none), and the
// one of the device whose filter an IRP is for.
template <class D>
D* device_context(PKSDEVICE ks) {
  return ks ? static_cast<D*>(ks->Context) : nullptr;
}
template <class D>
D* device_context_of_irp(PIRP irp) {
  PKSFILTER f = KsGetFilterFromIrp(irp);
  return f ? device_context<D>(KsGetDevice(f)) : nullptr;
}

// A poller's system thread with its stop event. The routine polls, then waits with wait_ms()
// and ends when that answers false; stop() wakes it and joins it (nothing when none runs).
struct PollerThread {
  SystemThread thread;
  KEVENT stopEvent;

  NTSTATUS start(void (*routine)(void*), void* context);
  bool running() const { return thread.running(); }
  // Waits `ms` milliseconds; false when stop() asked the routine to end.
  bool wait_ms(ULONG ms);
  void stop();
};

// 32-bit fields of a property request's data at a byte offset (no alignment assumed; the
// caller has checked the data's size).
inline void put_u32(void* data, size_t at, uint32_t v) { std::memcpy(static_cast<uint8_t*>(data) + at, &v, 4); }
inline uint32_t get_u32(const void* data, size_t at) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(data) + at, 4);
  return v;
}

// A DriverData value; false (and *v unchanged) when absent or unreadable.
bool read_driver_dword(PKSDEVICE ks, const char* name, ULONG* v);
void write_driver_dword(PKSDEVICE ks, const char* name, ULONG v);
// "FriendlyName" of every interface of the factory.
void write_friendly_name(PKSFILTERFACTORY factory, const std::string& name);

// The DMA adapter (bus master, scatter/gather, 32-bit addresses) with a zeroed common buffer
// registered with KS, and the register window mapped uncached.
struct DeviceMemory {
  DMA_ADAPTER* adapter = nullptr;
  uint8_t* common = nullptr;
  LARGE_INTEGER commonBus{};
  ULONG commonSize = 0;
  void* window = nullptr;
  ULONG windowLength = 0;

  // STATUS_INSUFFICIENT_RESOURCES when a piece is missing (what was made stays for close).
  NTSTATUS open(PKSDEVICE ks, const CM_PARTIAL_RESOURCE_DESCRIPTOR& memory, ULONG common_size);
  void close(PKSDEVICE ks);
};

// The board's interfaces for sibling drivers, answering a query-interface request (a buffer
// of at least 8 bytes): `bus_type` gives `bus` (a reference the caller releases; privileged
// requesters only; `bus_version` 0 takes any version), GUID_OskaTunerAccess the location key
// (the request's first word must be 0x11100001). Other types: STATUS_NOT_SUPPORTED (the
// request keeps its status); a device not started: STATUS_DEVICE_NOT_READY (`bus` null).
inline constexpr GUID GUID_OskaTunerAccess = guid("5BF9EC82-AD0C-40E9-85A6-85384139E783");
NTSTATUS query_board_interface(PIRP irp, const GUID& bus_type, uint16_t bus_version, ks::I2cImp* bus,
                               ULONG location_key);

// What the infrared poller reports: a code (shifted left by 8, 0 for none) read from the
// receiver goes to "OskaIrCode" with a counter in the low byte when it changed or a key is
// held; the receiver's idle pattern writes nothing. Returns the wait before the next poll
// (the idle pattern: 5 s).
class IrReporter {
 public:
  ULONG report(PKSDEVICE ks, uint32_t code, ULONG normal_wait_ms);
  // The same for drivers that write their DriverData values themselves: `write` receives
  // the value for "OskaIrCode".
  ULONG report(const std::function<void(ULONG)>& write, uint32_t code, ULONG normal_wait_ms);

 private:
  uint8_t counter_ = 0;
  uint32_t last_ = 0;
};

}  // namespace drvcommon

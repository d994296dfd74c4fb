// User mode's way to kernel-streaming devices: device paths opened as handles, pins made on a
// filter's handle, bounded device I/O controls (KS property, method, stream read and write,
// drivers' own codes) and asynchronous stream requests. What user mode hands over is copied
// into requests of exactly the stated sizes (at most kMaxIoBuffer bytes each), so a driver
// never sees the caller's memory move under it; stream buffers are passed without a copy.
#pragma once

#include <memory>
#include <string>

#include "ks/avstream.h"

namespace ks::remote {
class Client;
}

namespace ks::user {

constexpr ULONG kMaxIoBuffer = 1u << 20;   // control buffers
constexpr ULONG kMaxFrame = 64u << 20;     // one stream buffer

// Win32 error for a completion status (ERROR_MORE_DATA for a size answer...).
DWORD error_from_status(NTSTATUS status);

// The process a device host's connection serves on this thread (0: this process): the
// filters opened and pins made on the thread are that process's requests, as the drivers'
// owner rules see them.
void set_acting_process(uint32_t pid);

// Opens the filter behind a device path ("\\?\...#{category}\reference"); null with *error set
// (ERROR_FILE_NOT_FOUND when no enabled interface has that path). A path that is no device of
// this process goes to the user's device host when one runs: controls travel over the host's
// socket, stream requests over a connection of their own with the frame in shared memory.
HANDLE OpenDevice(const std::string& path, DWORD* error = nullptr);
// Makes pin `connect->PinId` on a filter handle with `format` (FormatSize bytes).
HANDLE CreatePin(HANDLE filter, const KSPIN_CONNECT& connect, const KSDATAFORMAT* format, DWORD* error = nullptr);
BOOL CloseHandle(HANDLE handle);
bool IsHandle(HANDLE handle);

// Synchronous control request. `returned` gets the bytes written (or, with ERROR_MORE_DATA,
// the size needed). An unbuffered data buffer (METHOD_NEITHER, direct I/O) comes back whole,
// as the driver left it, also past that count. FALSE with *error on failure.
BOOL DeviceIoControl(HANDLE handle, ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength,
                     ULONG* returned, DWORD* error = nullptr);

// A stream read or write in flight: the caller's header and buffer stay the caller's until
// wait() returns; the header comes back with DataUsed, times and flags, and an extended header
// behind it (its Size larger than the stream header's, in steps of 8 bytes) with what the
// driver wrote there.
constexpr size_t kMaxExtendedHeader = 256;
class StreamRequest {
 public:
  StreamRequest();
  ~StreamRequest();  // cancels and waits when still in flight
  StreamRequest(const StreamRequest&) = delete;
  StreamRequest& operator=(const StreamRequest&) = delete;
  // FALSE when the request failed at once (error set).
  BOOL Submit(HANDLE pin, bool read, KSSTREAM_HEADER* header, DWORD* error = nullptr);
  // Waits for completion (`ms` INFINITE: no limit; on the platform clock); returns the status.
  NTSTATUS Wait(DWORD ms = INFINITE);
  bool InFlight() const;
  // Cancels a request in this process; one at the host ends when the pin there stops.
  void Cancel();

 private:
  BOOL SubmitRemote(uint64_t pin, bool read, KSSTREAM_HEADER* header, DWORD* error);
  void FinishRemote();
  struct State;
  static void take_remote_slot(uint32_t size, const std::string& folder, State* st);
  static void give_remote_slot(State* st);
  std::unique_ptr<State> s_;
};

// The connection to this user's device host, made on first use. When no host answers, one is
// started from this program's folder (vantra-devhost beside it); null when none can be had.
std::shared_ptr<remote::Client> host_client();
// Marks this process as the device host (it never connects to itself).
void set_host_process(bool on);

// A pin's state through KSPROPSETID_Connection.
NTSTATUS SetPinState(HANDLE pin, KSSTATE state);
// A stopped pin's master clock through KSPROPSETID_Stream (KS_SYSTEM_CLOCK, or null for none).
NTSTATUS SetPinClock(HANDLE pin, HANDLE clock);

}  // namespace ks::user

// The synchronous form the engine uses on a proxy's handle: HRESULT of the Win32 error.
HRESULT KsSynchronousDeviceControl(HANDLE handle, ULONG code, void* in, ULONG inLength, void* out, ULONG outLength,
                                   ULONG* returned);

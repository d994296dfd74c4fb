// CUsbRemote: the USB infrared receiver, a HID device of the receiver's vendor (0x1209 unless
// HKCU "Software\Vantra\Remote" "UsbVendor" says otherwise), read through Linux hidraw. Devices
// are listed under a settable sysfs root (hidrawN/device/uevent, "HID_ID=bus:vendor:product")
// and opened as <dev root>/hidrawN. A report r0 r1 r2 r3 whose r1 * 256 + r2 is 0x0F9, 0x0FC or
// 0x1FE is key r3 of code set r2, sent to the host window as WM_REMOTE_KEY; the receiver is
// switched on (output report 00 01) while it is read and off (00 00) afterwards. Without the
// receiver plugged in, keys come from the board's infrared through COskaRemote (kind 0), polled
// by a thread of its own.
//
// A receiver the kernel binds as an input device instead (no hidraw node of the vendor, an
// input event node eventN whose device/id/vendor is the vendor) is read through evdev. Its
// scan codes map to the same report bytes: the MSC_SCAN value v stands for the report
// 00, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF, decoded as above. One key per event frame
// (the events up to SYN_REPORT) carrying a scan code, unless the frame releases a key (the
// kernel repeats the scan code on release); a frame the kernel dropped (SYN_DROPPED) gives
// none. An input node has no output report: it is not switched on or off.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "oska_remote.h"
#include "receivers/remokey.h"

namespace remokey {

inline constexpr uint16_t kDefaultUsbVendor = 0x1209;
inline constexpr uint16_t kAnyProduct = 0xFFFF;

struct HidKey {
  uint8_t code;
  uint8_t set;
};
// The key a report carries; nullopt for any other report (short ones included).
std::optional<HidKey> DecodeHidReport(std::span<const uint8_t> report);
// The key a board code word (b0 least significant .. b3) carries on the USB receiver's
// fallback: b1 * 256 + b2 of 0x0F9, 0x0FC or 0x1FE is key b3 of code set b2.
std::optional<HidKey> DecodeBoardWord(uint32_t word);

// The evdev reading of one receiver: events in, a key at the end of each frame that carries
// one (the mapping above).
class EvdevKeys {
 public:
  // One event (type, code, value as in struct input_event).
  std::optional<HidKey> Feed(uint16_t type, uint16_t code, int32_t value);
  // Whole events in a read (24 bytes each on this machine); a partial tail is dropped.
  std::vector<HidKey> FeedBytes(std::span<const uint8_t> bytes);

 private:
  std::optional<uint32_t> scan_;
  bool released_ = false, dropped_ = false;
};

// Sends WM_REMOTE_KEY to the host once and waits until the host took it, so keys are handled
// one at a time, for at most kKeySendLimitMs (a host stopping the receiver may itself be
// waiting for the sending thread); false when `stopping` says so after a send that timed out.
inline constexpr UINT kKeySendLimitMs = 1000;
bool SendKeyToHost(HWND host, HidKey key, const std::function<bool()>& stopping);

// One poll of a board's front object: a key that `decode` finds goes to the host. The pause
// before the next poll in ms (250 after a key, else 300), or -1 when told to stop meanwhile.
int PollOnce(COskaRemote& front, std::optional<HidKey> (*decode)(uint32_t), HWND host,
             const std::function<bool()>& stopping);

// Where the HID devices are found and how a node is opened (tests put fakes here).
struct HidPlaces {
  std::string sysfs = "/sys/class/hidraw";
  std::string dev = "/dev";
  // Input event devices (the evdev path).
  std::string inputSysfs = "/sys/class/input";
  std::string inputDev = "/dev/input";
  // Opens a device node for reading and writing; a file descriptor or -1.
  std::function<int(const std::string& path)> open;
};
HidPlaces SetHidPlaces(HidPlaces places);

class HidDevices {
 public:
  static constexpr int kMaxDevices = 128;
  struct Entry {
    std::string path;  // device node
    uint16_t vendor = 0, product = 0;
    bool evdev = false;  // an input event node
  };
  void Enumerate();
  // The first device of `vendor` whose product matches (kAnyProduct: any); hidraw nodes come
  // before input event nodes.
  std::optional<Entry> FindEntry(uint16_t vendor, uint16_t product) const;
  std::optional<std::string> Find(uint16_t vendor, uint16_t product) const {
    const auto e = FindEntry(vendor, product);
    return e ? std::optional<std::string>(e->path) : std::nullopt;
  }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

class CUsbRemote final : public IRemoteReceiver {
 public:
  CUsbRemote();
  ~CUsbRemote() override;
  int32_t InitPort(HWND window, int32_t parameter) override;
  int32_t StartMonitoring() override;
  int32_t StopMonitoring() override;
  int32_t DeviceChangeEvent() override;

 private:
  bool Attached();
  void StartReader();
  void StopReader();
  void Reader(HidDevices::Entry device);
  // Board fallback.
  int32_t FindOskaRemote();
  int32_t StopOskaMonitoring();
  bool StartOskaMonitoring();
  void BoardPoller();
  // Sleeps on the platform clock until `ms` pass or the poller is told to stop; false then.
  bool PollerSleep(uint32_t ms);

  HWND window_ = nullptr;
  uint16_t vendor_ = kDefaultUsbVendor;
  HidDevices devices_;
  bool attached_ = false;
  int wake_ = -1;  // eventfd: the reader's stop
  std::thread reader_;

  std::unique_ptr<COskaRemote> board_;
  bool boardExists_ = false;
  std::mutex pollerLock_;
  std::condition_variable pollerWake_;
  bool pollerStop_ = true;
  std::thread poller_;
};

}  // namespace remokey

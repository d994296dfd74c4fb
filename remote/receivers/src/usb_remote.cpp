/*
 * Finds a receiver by its vendor id among the hidraw and input event nodes, reads its keys on one
 * thread and sends them to the host window; without such a receiver a second thread polls a TV
 * board instead. Enumerate lists the nodes, Attached tests the match, and StartReader or
 * StartOskaMonitoring starts the matching thread. Reports, scan codes and board words all pass
 * through DecodeHidReport. Each thread has its own stop signal, an eventfd for the reader and a
 * flag with a condition variable for the poller, and is joined before what it uses is released.
 */
#include "usb_remote.h"

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "registry/reg_key.h"
#include "win/clock.h"
#include "win/debug.h"
#include "win/messages.h"
#include "win/window.h"

namespace remokey {
namespace {

std::mutex g_places_lock;
HidPlaces& Places() {
  static HidPlaces p;
  return p;
}
// Returns a copy, so the lock is not held while directories are read or a node is opened.
HidPlaces CurrentPlaces() {
  std::lock_guard g(g_places_lock);
  return Places();
}

int OpenNode(const std::string& path) {
  const HidPlaces p = CurrentPlaces();
  if (p.open) return p.open(path);
  // Read and write, because Switch writes its report to the same descriptor. Non-blocking, because
  // the reader waits in poll, where it can also be woken to stop.
  return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// "HID_ID=0003:00001209:0000ABCD" in a device's uevent: vendor and product.
bool ReadIds(const std::filesystem::path& uevent, uint16_t* vendor, uint16_t* product) {
  std::ifstream in(uevent);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("HID_ID=", 0) != 0) continue;
    const std::string_view v(line.c_str() + 7, line.size() - 7);
    // For "0003:00001209:0000ABCD" a is 4 and b is 13, which gives vendor 0x1209 and product
    // 0xABCD. The outputs are written only once both numbers are valid, so a failure leaves the
    // caller's values as they were.
    const size_t a = v.find(':'), b = a == v.npos ? v.npos : v.find(':', a + 1);
    if (b == v.npos) return false;
    uint32_t ven = 0, pro = 0;
    const auto r1 = std::from_chars(v.data() + a + 1, v.data() + b, ven, 16);
    const auto r2 = std::from_chars(v.data() + b + 1, v.data() + v.size(), pro, 16);
    if (r1.ec != std::errc() || r2.ec != std::errc() || ven > 0xFFFF || pro > 0xFFFF) return false;
    *vendor = uint16_t(ven);
    *product = uint16_t(pro);
    return true;
  }
  return false;
}

// A hexadecimal id file of an input device (device/id/vendor: "1209").
bool ReadHexId(const std::filesystem::path& file, uint16_t* out) {
  std::ifstream in(file);
  std::string text;
  if (!std::getline(in, text)) return false;
  uint32_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (r.ec != std::errc() || r.ptr == text.data() || v > 0xFFFF) return false;
  *out = uint16_t(v);
  return true;
}

// The numbered nodes `prefix`N under `dir`, in number order.
std::vector<std::pair<int, std::filesystem::path>> Numbered(const std::string& dir, std::string_view prefix) {
  namespace fs = std::filesystem;
  std::vector<std::pair<int, fs::path>> found;
  // With the error code, a directory that cannot be opened gives an empty list instead of an
  // exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    int n = -1;
    if (name.rfind(prefix, 0) != 0 ||
        std::from_chars(name.data() + prefix.size(), name.data() + name.size(), n).ec != std::errc() || n < 0)
      continue;
    found.emplace_back(n, e.path());
  }
  // Sorted by number, since by name event10 would come before event2. The cut comes after the
  // sort, so the lowest numbers are the ones kept.
  std::sort(found.begin(), found.end());
  if (found.size() > size_t(HidDevices::kMaxDevices)) found.resize(HidDevices::kMaxDevices);
  return found;
}

// The receiver's on/off switch: report id 0, then 1 (on) or 0 (off).
void Switch(int fd, bool on) {
  const uint8_t report[2] = {0, uint8_t(on ? 1 : 0)};
  // A failed write is only logged; the reader carries on either way.
  if (write(fd, report, sizeof report) < 0) OutputDebugStringA("1WriteFile() - numOfByteReturned = 0\n");
}

}  // namespace

std::optional<HidKey> DecodeHidReport(std::span<const uint8_t> r) {
  if (r.size() < 4) return std::nullopt;
  // Bytes 1 and 2 are tested together: {0, 0x01, 0xFE, 0x12} gives 0x1FE and so key 0x12 of set
  // 0xFE, while 0x01 with 0xF9 gives 0x1F9 and is refused. Byte 0 is ignored.
  const unsigned kind = unsigned(r[1]) * 256 + r[2];
  if (kind != 0x0F9 && kind != 0x0FC && kind != 0x1FE) return std::nullopt;
  return HidKey{r[3], r[2]};
}

std::optional<HidKey> DecodeBoardWord(uint32_t word) {
  if (word == 0 || word == kNoCode) return std::nullopt;
  // Unlike DecodePciWord, this takes the sets 0xF9 and 0xFC only with b1 = 0, and 0xFE only with
  // b1 = 1.
  const uint8_t b[4] = {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)};
  return DecodeHidReport(b);  // b1 * 256 + b2, key b3: the same rule as a report
}

HidPlaces SetHidPlaces(HidPlaces places) {
  std::lock_guard g(g_places_lock);
  // After the swap `places` holds the former settings, so the caller can put them back with a
  // second call.
  std::swap(Places(), places);
  return places;
}

void HidDevices::Enumerate() {
  namespace fs = std::filesystem;
  const HidPlaces places = CurrentPlaces();
  std::vector<Entry> entries;
  // A device whose ids cannot be read keeps the ones it had.
  const auto keepOld = [this](Entry& entry) {
    // This searches the previous list, which is why the new one is built apart and moved into
    // entries_ only at the end.
    for (const Entry& old : entries_)
      if (old.path == entry.path) entry = old;
  };
  // The hidraw nodes go in first. FindEntry returns the first match, so a receiver that shows up
  // both ways is read through hidraw.
  for (const auto& [n, dir] : Numbered(places.sysfs, "hidraw")) {
    Entry entry;
    entry.path = (fs::path(places.dev) / ("hidraw" + std::to_string(n))).string();
    if (!ReadIds(dir / "device" / "uevent", &entry.vendor, &entry.product)) keepOld(entry);
    entries.push_back(entry);
  }
  for (const auto& [n, dir] : Numbered(places.inputSysfs, "event")) {
    if (entries.size() >= size_t(kMaxDevices) * 2) break;
    Entry entry;
    entry.path = (fs::path(places.inputDev) / ("event" + std::to_string(n))).string();
    entry.evdev = true;
    if (!ReadHexId(dir / "device" / "id" / "vendor", &entry.vendor) ||
        !ReadHexId(dir / "device" / "id" / "product", &entry.product))
      keepOld(entry);
    entries.push_back(entry);
  }
  entries_ = std::move(entries);
}

std::optional<HidDevices::Entry> HidDevices::FindEntry(uint16_t vendor, uint16_t product) const {
  for (const Entry& e : entries_)
    if (e.vendor == vendor && (product == kAnyProduct || e.product == product)) return e;
  return std::nullopt;
}

// Collects the events of one frame and decides at its SYN_REPORT. Only a frame with a scan code,
// no key release and no loss yields a key; a release frame may repeat the scan code and would
// otherwise count as a second press.
std::optional<HidKey> EvdevKeys::Feed(uint16_t type, uint16_t code, int32_t value) {
  if (type == EV_MSC && code == MSC_SCAN) {
    scan_ = uint32_t(value);
  } else if (type == EV_KEY && value == 0) {
    released_ = true;
  } else if (type == EV_SYN && code == SYN_DROPPED) {
    dropped_ = true;
  } else if (type == EV_SYN && code == SYN_REPORT) {
    std::optional<HidKey> key;
    if (scan_ && !released_ && !dropped_) {
      const uint32_t v = *scan_;
      // The scan code's low three bytes take the places of report bytes 1 to 3: 0x01FE12 becomes
      // {0, 0x01, 0xFE, 0x12}, key 0x12 of set 0xFE.
      const uint8_t report[4] = {0, uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
      key = DecodeHidReport(report);
    }
    // A dropped frame ends at the next report; the frame after it starts clean.
    scan_.reset();
    released_ = dropped_ = false;
    return key;
  }
  return std::nullopt;
}

std::vector<HidKey> EvdevKeys::FeedBytes(std::span<const uint8_t> bytes) {
  std::vector<HidKey> keys;
  // An incomplete event at the end is left out. The frame state lives in the object, so a frame
  // may be spread over two calls.
  for (size_t at = 0; at + sizeof(input_event) <= bytes.size(); at += sizeof(input_event)) {
    input_event e;
    // Copied out, because the byte buffer need not be aligned for an input_event.
    std::memcpy(&e, bytes.data() + at, sizeof e);
    if (auto k = Feed(e.type, e.code, e.value)) keys.push_back(*k);
  }
  return keys;
}

CUsbRemote::CUsbRemote() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  vantra::registry::RegKey key;
  if (key.OpenKeyReadOnly("Software\\Vantra\\Remote"))
    if (auto v = key.ReadDword("UsbVendor"); v && *v <= 0xFFFF) vendor_ = uint16_t(*v);
}

CUsbRemote::~CUsbRemote() {
  StopReader();
  StopOskaMonitoring();
  if (wake_ >= 0) close(wake_);
}

// Present and openable.
bool CUsbRemote::Attached() {
  const auto path = devices_.Find(vendor_, kAnyProduct);
  if (!path) return false;
  // Being listed is not enough: a node that this process cannot open counts as not attached.
  const int probe = OpenNode(*path);
  if (probe < 0) return false;
  close(probe);
  return true;
}

int32_t CUsbRemote::InitPort(HWND window, int32_t) {
  window_ = window;
  devices_.Enumerate();
  attached_ = Attached();
  if (attached_) StartReader();
  // Success even without a receiver, since one plugged in later is picked up by DeviceChangeEvent.
  return 1;
}

int32_t CUsbRemote::StartMonitoring() {
  attached_ = Attached();
  if (attached_) {
    StartReader();
    return reader_.joinable() ? 1 : 0;
  }
  const bool exists = FindOskaRemote() != 0;
  // Ends an earlier poller and also drops the board object just used for the search. The new one
  // made by StartOskaMonitoring still finds the board, because its device path is kept
  // library-wide.
  StopOskaMonitoring();
  if (exists) StartOskaMonitoring();
  boardExists_ = exists;
  return 1;
}

int32_t CUsbRemote::StopMonitoring() {
  attached_ = Attached();
  StopReader();
  return 1;
}

int32_t CUsbRemote::DeviceChangeEvent() {
  devices_.Enumerate();
  const bool now = Attached();
  // The reader is started or stopped only when the state has changed, so an unrelated device event
  // does not interrupt it.
  if (now != attached_) {
    OutputDebugStringA("OskaRemote attach status changed\n");
    if (now)
      StartMonitoring();
    else
      StopMonitoring();
  }
  attached_ = now;
  if (!now) {
    ForgetAdapters();  // a board may have come or gone too
    const bool exists = FindOskaRemote() != 0;
    if (exists != boardExists_) {
      if (exists) {
        StartOskaMonitoring();
      } else {
        StopOskaMonitoring();
      }
    }
    boardExists_ = exists;
  } else {
    // The USB receiver takes precedence: the board is not polled while one is attached.
    StopOskaMonitoring();
  }
  return 1;
}

void CUsbRemote::StartReader() {
  if (reader_.joinable() || wake_ < 0) return;
  const auto device = devices_.FindEntry(vendor_, kAnyProduct);
  if (!device) return;
  uint64_t drain = 0;
  // The reader polls wake_ but does not read it, so the count of an earlier stop is still there.
  // Without this drain a new reader would end at once.
  while (read(wake_, &drain, sizeof drain) > 0) {
  }
  // The thread gets its own copy of the entry, so a later Enumerate can replace the list while it
  // runs.
  reader_ = std::thread([this, d = *device] { Reader(d); });
}

void CUsbRemote::StopReader() {
  if (!reader_.joinable()) return;
  const uint64_t one = 1;
  while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  reader_.join();
}

void CUsbRemote::Reader(HidDevices::Entry device) {
  const int fd = OpenNode(device.path);
  if (fd < 0) {
    MessageBox(window_, "OpenHidRemote Failed.-1\n", "ERROR", MB_ICONERROR);
    return;
  }
  if (!device.evdev) Switch(fd, true);
  EvdevKeys evdev;
  const auto stopAsked = [this] {
    pollfd stop = {wake_, POLLIN, 0};
    // A zero timeout makes this a mere look. The eventfd stays readable, so the main loop sees the
    // same stop request.
    return poll(&stop, 1, 0) > 0;
  };
  pollfd fds[2] = {{wake_, POLLIN, 0}, {fd, POLLIN, 0}};
  bool stopping = false;
  while (!stopping) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Tested before the device, so a stop wins over input that is already waiting.
    if (fds[0].revents) break;
    if (!fds[1].revents) continue;
    // One report per hidraw read (a longer one is cut, never overrun); whole events from an
    // input node.
    uint8_t buffer[sizeof(input_event) * 16];
    const ssize_t got = read(fd, buffer, device.evdev ? sizeof buffer : 64);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) break;  // unplugged: the device change brings the receiver back
    std::vector<HidKey> keys;
    if (device.evdev) {
      keys = evdev.FeedBytes({buffer, size_t(got)});
    } else if (const auto key = DecodeHidReport({buffer, size_t(got)})) {
      keys.push_back(*key);
    }
    // Once a send reports a stop, the remaining keys of this read are dropped.
    for (const HidKey& key : keys)
      if (!stopping) stopping = !SendKeyToHost(window_, key, stopAsked);
  }
  if (!device.evdev) Switch(fd, false);
  close(fd);
}

bool SendKeyToHost(HWND host, HidKey key, const std::function<bool()>& stopping) {
  // Sent once: a send that timed out may be in the host's hands already (its handler may wait,
  // as when it brings the viewer forward), and a second send would press the key twice. A host
  // that stays busy for longer loses the key.
  DWORD_PTR result = 0;
  // The time limit also bounds a stop: a host thread waiting in the join may be the one that
  // should handle this message. A window that no longer exists counts as done, so false comes back
  // only when the send failed, the host is still there and a stop was asked for.
  if (SendMessageTimeout(host, WM_REMOTE_KEY, key.code, key.set, 0, kKeySendLimitMs, &result) || !IsWindow(host))
    return true;
  return !stopping();
}

int32_t CUsbRemote::FindOskaRemote() {
  if (!board_) board_ = std::make_unique<COskaRemote>();
  return board_->Exists(nullptr);
}

int32_t CUsbRemote::StopOskaMonitoring() {
  {
    std::lock_guard g(pollerLock_);
    pollerStop_ = true;
  }
  pollerWake_.notify_all();
  // The poller uses *board_ without a lock, so it must have ended before the board is stopped and
  // released.
  if (poller_.joinable()) poller_.join();
  if (board_) board_->Stop();
  board_.reset();
  return 1;
}

bool CUsbRemote::StartOskaMonitoring() {
  if (poller_.joinable()) StopOskaMonitoring();
  if (!board_) board_ = std::make_unique<COskaRemote>();
  {
    std::lock_guard g(pollerLock_);
    // An earlier stop leaves the flag set; it has to be cleared before the thread starts, or the
    // first PollerSleep would return false.
    pollerStop_ = false;
  }
  poller_ = std::thread([this] { BoardPoller(); });
  return true;
}

bool CUsbRemote::PollerSleep(uint32_t ms) {
  std::unique_lock g(pollerLock_);
  // The flag is checked under the lock before waiting, so a stop that came just before the sleep
  // is not missed.
  return !win::clock().wait_for_ms(pollerWake_, g, ms, [this] { return pollerStop_; });
}

void CUsbRemote::BoardPoller() {
  // The board's driver needs a moment after a device change before its values settle.
  if (!PollerSleep(3000) || board_->Run() != 0) return;
  const auto stopping = [this] {
    std::lock_guard g(pollerLock_);
    return pollerStop_;
  };
  // The result is the pause before the next poll; a negative one means a stop was asked for during
  // a send.
  for (int ms; (ms = PollOnce(*board_, DecodeBoardWord, window_, stopping)) >= 0;)
    if (!PollerSleep(uint32_t(ms))) return;
}

int PollOnce(COskaRemote& front, std::optional<HidKey> (*decode)(uint32_t), HWND host,
             const std::function<bool()>& stopping) {
  // Preset to the "nothing waiting" value, which both decoders refuse. The pause is then 300 ms,
  // against 250 ms after a key.
  uint32_t word = kNoCode;
  front.GetCode(&word);
  const auto key = decode(word);
  if (!key) return 300;
  OutputDebugStringA("SendMessage2App\n");
  return SendKeyToHost(host, *key, stopping) ? 250 : -1;
}

}  // namespace remokey

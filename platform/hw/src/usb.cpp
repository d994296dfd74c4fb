#include "hw/usb.h"

#include <cstdio>

#include <algorithm>
#include <climits>
#include <cstring>

#include "hw/memory.h"
#include "win/clock.h"
#include "win/spin.h"

namespace hw {

namespace {
// The device's lock is held for moments by the threads that hand transfers and bytes to each
// other: a contender polls it briefly, then sleeps. It never yields (see `IdlePoll`).
void lock_soon(std::unique_lock<std::mutex>& l) {
  for (int i = 0; i < 256; ++i) {
    if (l.try_lock()) return;
    win::cpu_relax();
  }
  l.lock();
}
}  // namespace

bool parse_usb_configuration(const uint8_t* data, size_t length, std::vector<UsbInterfaceInfo>* out) {
  out->clear();
  if (!data || length < 9 || data[0] < 9 || data[1] != USB_DT_CONFIG) return false;
  const size_t total = std::min<size_t>(length, static_cast<size_t>(data[2] | (data[3] << 8)));
  size_t pos = data[0];
  while (pos + 2 <= total) {
    const size_t len = data[pos];
    if (len < 2 || pos + len > total) break;
    const uint8_t* d = data + pos;
    if (d[1] == USB_DT_INTERFACE && len >= 9) {
      UsbInterfaceInfo i;
      i.number = d[2];
      i.alternate = d[3];
      i.cls = d[5];
      i.subClass = d[6];
      i.protocol = d[7];
      out->push_back(i);
    } else if (d[1] == USB_DT_ENDPOINT && len >= 7 && !out->empty()) {
      UsbEndpointInfo e;
      e.address = d[2];
      e.attributes = d[3];
      e.maxPacket = static_cast<uint16_t>(d[4] | (d[5] << 8));
      e.interval = d[6];
      out->back().endpoints.push_back(e);
    }
    pos += len;
  }
  return true;
}

UsbDevice::UsbDevice(UsbSpeed speed, std::vector<uint8_t> deviceDescriptor, std::vector<uint8_t> configuration,
                     std::vector<std::vector<uint8_t>> strings)
    : speed_(speed),
      device_(std::move(deviceDescriptor)),
      config_(std::move(configuration)),
      strings_(std::move(strings)),
      origin_(win::clock().now()) {
  parse_usb_configuration(config_.data(), config_.size(), &interfaces_);
  thread_ = std::thread([this] { run(); });
}

UsbDevice::~UsbDevice() {
  {
    std::lock_guard g(m_);
    stopping_ = true;
    changed();
  }
  cv_.notify_all();
  thread_.join();
  // Whatever is still queued ends as if the device went away.
  std::deque<Pending> left;
  std::deque<std::shared_ptr<UsbTransfer>> cancelled;
  {
    std::unique_lock l(m_);
    wait_quiet(l);
    left.swap(pending_);
    cancelled.swap(cancelled_);
  }
  for (auto& t : cancelled) finish(t, UsbResult::Cancelled);
  for (auto& p : left) finish(p.t, UsbResult::NotConnected);
}

uint64_t UsbDevice::frame_number() const {
  const int64_t t = win::clock().now() - origin_;
  return t <= 0 ? 0 : static_cast<uint64_t>(t / frame_interval());
}

bool UsbDevice::connected() const { return connected_; }
int UsbDevice::configuration_value() const {
  std::lock_guard g(m_);
  return configuration_;
}
int UsbDevice::alternate_setting(int interfaceNumber) const {
  std::lock_guard g(m_);
  auto it = alternates_.find(interfaceNumber);
  return it == alternates_.end() ? -1 : it->second;
}

std::map<uint8_t, UsbEndpointInfo> UsbDevice::active_endpoints() const {
  std::lock_guard g(m_);
  std::map<uint8_t, UsbEndpointInfo> r;
  if (!configuration_) return r;
  for (const auto& i : interfaces_) {
    auto it = alternates_.find(i.number);
    if (it == alternates_.end() || it->second != i.alternate) continue;
    for (const auto& e : i.endpoints) r[e.address] = e;
  }
  return r;
}

bool UsbDevice::endpoint_active(uint8_t ep, UsbEndpointInfo* info) const {
  if (!configuration_) return false;
  for (const auto& i : interfaces_) {
    auto it = alternates_.find(i.number);
    if (it == alternates_.end() || it->second != i.alternate) continue;
    for (const auto& e : i.endpoints)
      if (e.address == ep) {
        *info = e;
        return true;
      }
  }
  return false;
}

UsbResult UsbDevice::vendor_request(const UsbSetup&, uint8_t*, uint32_t*) { return UsbResult::Stall; }
uint32_t UsbDevice::iso_packet(uint8_t, uint64_t, uint8_t*, uint32_t) { return 0; }
UsbResult UsbDevice::bulk_out(uint8_t, const uint8_t*, uint32_t) { return UsbResult::Stall; }
void UsbDevice::setting_changed(int, int) {}
void UsbDevice::bulk_taken(uint8_t) {}
void UsbDevice::bulk_queued(uint8_t) {}

// ---- usbmon capture ----

// One pcap file of usbmon records: the 64-byte header of the Linux binary interface, the
// isochronous descriptors, then the data captured.
class UsbDevice::UsbMon {
 public:
  UsbMon(std::FILE* f, uint32_t snap, uint8_t devnum) : f_(f), snap_(snap), devnum_(devnum) {
    const uint32_t magic = 0xA1B2C3D4, snaplen = 0x40000, linktype = 220;  // LINKTYPE_USB_LINUX_MMAPPED
    const uint16_t major = 2, minor = 4;
    const int32_t zone = 0;
    const uint32_t sigfigs = 0;
    std::fwrite(&magic, 4, 1, f_);
    std::fwrite(&major, 2, 1, f_);
    std::fwrite(&minor, 2, 1, f_);
    std::fwrite(&zone, 4, 1, f_);
    std::fwrite(&sigfigs, 4, 1, f_);
    std::fwrite(&snaplen, 4, 1, f_);
    std::fwrite(&linktype, 4, 1, f_);
  }
  ~UsbMon() { std::fclose(f_); }
  uint64_t next_id() { return ++ids_; }

  struct Record {
    uint64_t id = 0;
    char type = 'S';
    uint8_t xferType = 2, endpoint = 0;
    bool setup = false;
    uint8_t setupBytes[8] = {};
    int32_t status = 0;
    uint32_t length = 0;
    const uint8_t* data = nullptr;
    uint32_t dataLength = 0;
    int32_t interval = 0, startFrame = 0;
    const std::vector<UsbIsoPacket>* packets = nullptr;
    bool complete = false;
  };

  void write(const Record& r) {
    const uint32_t cap = r.data ? std::min(r.dataLength, snap_) : 0;
    const uint32_t ndesc = r.packets ? uint32_t(r.packets->size()) : 0;
    uint8_t h[64] = {};
    auto put = [&](size_t at, const void* v, size_t n) { std::memcpy(h + at, v, n); };
    put(0, &r.id, 8);
    h[8] = uint8_t(r.type);
    h[9] = r.xferType;
    h[10] = r.endpoint;
    h[11] = devnum_;
    const uint16_t bus = 1;
    put(12, &bus, 2);
    h[14] = r.setup ? 0 : '-';
    h[15] = cap ? 0 : (r.endpoint & 0x80 ? '<' : '>');
    const int64_t now = win::clock().now();
    const int64_t sec = now / 10000000;
    const int32_t usec = int32_t(now % 10000000 / 10);
    put(16, &sec, 8);
    put(24, &usec, 4);
    put(28, &r.status, 4);
    put(32, &r.length, 4);
    put(36, &cap, 4);
    if (r.setup) {
      put(40, r.setupBytes, 8);
    } else if (r.packets) {
      int32_t errors = 0;
      for (const auto& p : *r.packets) errors += r.complete && p.result != UsbResult::Ok;
      const int32_t n = int32_t(ndesc);
      put(40, &errors, 4);
      put(44, &n, 4);
    }
    put(48, &r.interval, 4);
    put(52, &r.startFrame, 4);
    const uint32_t flags = 0;
    put(56, &flags, 4);
    put(60, &ndesc, 4);
    const uint32_t total = 64 + 16 * ndesc + cap;
    const uint32_t tsSec = uint32_t(sec), tsUsec = uint32_t(usec);
    std::lock_guard g(m_);
    std::fwrite(&tsSec, 4, 1, f_);
    std::fwrite(&tsUsec, 4, 1, f_);
    std::fwrite(&total, 4, 1, f_);
    std::fwrite(&total, 4, 1, f_);
    std::fwrite(h, 64, 1, f_);
    for (uint32_t i = 0; i < ndesc; ++i) {
      const UsbIsoPacket& p = (*r.packets)[i];
      const int32_t st = r.complete ? status_of(p.result) : -18;  // -EXDEV until done
      const uint32_t d[3] = {p.offset, r.complete ? p.actual : p.length, 0};
      std::fwrite(&st, 4, 1, f_);
      std::fwrite(d, 4, 3, f_);
    }
    if (cap) std::fwrite(r.data, 1, cap, f_);
    std::fflush(f_);
  }

  // Linux's completion statuses.
  static int32_t status_of(UsbResult r) {
    switch (r) {
      case UsbResult::Ok: return 0;
      case UsbResult::Stall: return -32;         // -EPIPE
      case UsbResult::Cancelled: return -2;      // -ENOENT
      case UsbResult::NotConnected: return -19;  // -ENODEV
      case UsbResult::NoBandwidth: return -28;   // -ENOSPC
      case UsbResult::BadPipe: return -22;       // -EINVAL
      case UsbResult::Underrun: return -121;     // -EREMOTEIO
    }
    return -5;
  }

 private:
  std::mutex m_;
  std::FILE* f_;
  uint32_t snap_;
  uint8_t devnum_;
  std::atomic<uint64_t> ids_{0};
};

bool UsbDevice::capture_usbmon(const std::string& path, uint32_t snapBytes, uint8_t devnum) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::lock_guard g(monM_);
  monOwned_ = std::make_unique<UsbMon>(f, snapBytes, devnum);
  mon_ = monOwned_.get();
  return true;
}

void UsbDevice::stop_capture() {
  std::lock_guard g(monM_);
  mon_ = nullptr;
  monOwned_.reset();
}

// A transfer's record; `done`: its completion (else its submission).
void UsbDevice::record_transfer(const UsbTransfer& t, bool done, UsbResult r) {
  if (!mon_) return;
  std::lock_guard g(monM_);
  if (!monOwned_) return;
  UsbMon::Record rec;
  rec.id = reinterpret_cast<uintptr_t>(&t);
  rec.type = done ? 'C' : 'S';
  rec.complete = done;
  rec.endpoint = t.endpoint;
  rec.xferType = t.packets.empty() ? 3 : 0;
  rec.status = done ? UsbMon::status_of(r) : -115;  // -EINPROGRESS
  rec.length = done ? t.actual : t.length;
  const bool in = t.endpoint & 0x80;
  if (done == in) {
    rec.data = t.buffer;
    rec.dataLength = done ? (t.packets.empty() ? t.actual : t.length) : t.length;
  }
  if (!t.packets.empty()) {
    rec.packets = &t.packets;
    rec.interval = 1;
    rec.startFrame = int32_t(t.startFrame);
  }
  monOwned_->write(rec);
}

UsbResult UsbDevice::control(const UsbSetup& s, uint8_t* data, uint32_t* length) {
  if (!mon_) return serve_control(s, data, length);
  const uint32_t asked = length ? *length : 0;
  const bool in = s.bmRequestType & 0x80;
  uint64_t id = 0;
  {
    std::lock_guard g(monM_);
    if (monOwned_) {
      id = monOwned_->next_id();
      UsbMon::Record rec;
      rec.id = id;
      rec.setup = true;
      rec.endpoint = in ? 0x80 : 0x00;
      const uint8_t setup[8] = {s.bmRequestType, s.bRequest, uint8_t(s.wValue), uint8_t(s.wValue >> 8),
                                uint8_t(s.wIndex), uint8_t(s.wIndex >> 8), uint8_t(s.wLength), uint8_t(s.wLength >> 8)};
      std::memcpy(rec.setupBytes, setup, 8);
      rec.status = -115;
      rec.length = asked;
      if (!in) rec.data = data, rec.dataLength = asked;
      monOwned_->write(rec);
    }
  }
  const UsbResult r = serve_control(s, data, length);
  std::lock_guard g(monM_);
  if (monOwned_ && id) {
    UsbMon::Record rec;
    rec.id = id;
    rec.type = 'C';
    rec.endpoint = in ? 0x80 : 0x00;
    rec.status = UsbMon::status_of(r);
    rec.length = length ? *length : 0;
    if (in) rec.data = data, rec.dataLength = rec.length;
    monOwned_->write(rec);
  }
  return r;
}

UsbResult UsbDevice::serve_control(const UsbSetup& s, uint8_t* data, uint32_t* length) {
  const uint32_t room = length ? *length : 0;
  if (length) *length = 0;
  if (!data && room) return UsbResult::Stall;
  if (!connected()) return UsbResult::NotConnected;
  if ((s.bmRequestType & 0x60) != 0) {
    // The model sees the room the host gave (never more than the setup packet asks for).
    uint32_t n = std::min<uint32_t>(room, s.wLength);
    const UsbResult r = vendor_request(s, data, &n);
    if (length) *length = r == UsbResult::Ok ? std::min<uint32_t>(n, room) : 0;
    return r;
  }

  auto answer = [&](const uint8_t* p, size_t n) {
    const uint32_t k = static_cast<uint32_t>(std::min<size_t>({n, room, s.wLength}));
    if (k) std::memcpy(data, p, k);
    if (length) *length = k;
    return UsbResult::Ok;
  };
  std::vector<int> changed;  // interfaces whose setting changed, told to the model unlocked
  UsbResult r = UsbResult::Stall;
  {
    std::unique_lock l(m_);
    switch (s.bRequest) {
      case USB_REQ_GET_DESCRIPTOR: {
        if (s.bmRequestType != 0x80) break;
        const uint8_t type = static_cast<uint8_t>(s.wValue >> 8), index = static_cast<uint8_t>(s.wValue);
        if (type == USB_DT_DEVICE) r = answer(device_.data(), device_.size());
        else if (type == USB_DT_CONFIG && index == 0) r = answer(config_.data(), config_.size());
        else if (type == USB_DT_STRING && index < strings_.size()) r = answer(strings_[index].data(), strings_[index].size());
        break;
      }
      case USB_REQ_GET_STATUS: {
        const uint8_t zero[2] = {0, 0};
        if (s.bmRequestType & 0x80) r = answer(zero, 2);
        break;
      }
      case USB_REQ_GET_CONFIGURATION: {
        const uint8_t v = static_cast<uint8_t>(configuration_);
        if (s.bmRequestType == 0x80) r = answer(&v, 1);
        break;
      }
      case USB_REQ_SET_CONFIGURATION: {
        if (s.bmRequestType != 0x00 || config_.size() < 9) break;
        if (s.wValue != 0 && s.wValue != config_[5]) break;
        configuration_ = s.wValue;
        alternates_.clear();
        if (configuration_)
          for (const auto& i : interfaces_)
            if (!alternates_.count(i.number)) {
              alternates_[i.number] = 0;
              changed.push_back(i.number);
            }
        r = UsbResult::Ok;
        break;
      }
      case USB_REQ_GET_INTERFACE: {
        auto it = alternates_.find(s.wIndex);
        if (s.bmRequestType != 0x81 || it == alternates_.end()) break;
        const uint8_t v = static_cast<uint8_t>(it->second);
        r = answer(&v, 1);
        break;
      }
      case USB_REQ_SET_INTERFACE: {
        if (s.bmRequestType != 0x01 || !configuration_) break;
        const bool exists = std::any_of(interfaces_.begin(), interfaces_.end(), [&](const UsbInterfaceInfo& i) {
          return i.number == s.wIndex && i.alternate == s.wValue;
        });
        if (!exists) break;
        alternates_[s.wIndex] = s.wValue;
        changed.push_back(s.wIndex);
        r = UsbResult::Ok;
        break;
      }
      case USB_REQ_CLEAR_FEATURE:
        if (s.bmRequestType == 0x02 && s.wValue == 0) r = UsbResult::Ok;  // endpoint halt: none kept
        break;
      default: break;
    }
  }
  if (!changed.empty()) {
    // Transfers queued on endpoints the new setting no longer has end now.
    const auto active = active_endpoints();
    std::vector<Pending> gone;
    {
      std::unique_lock l(m_);
      wait_quiet(l);
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (!active.count(it->t->endpoint)) {
          gone.push_back(*it);
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
      give_back(gone);
    }
    for (auto& p : gone) finish(p.t, UsbResult::Cancelled);
    for (int i : changed) setting_changed(i, alternate_setting(i));
  }
  return r;
}

void UsbDevice::finish(std::shared_ptr<UsbTransfer> t, UsbResult r) {
  t->result = r;
  if (r != UsbResult::Ok && r != UsbResult::Underrun)
    for (auto& p : t->packets) p.result = r;
  record_transfer(*t, true, r);
  if (t->done) t->done(*t);
}

uint64_t UsbDevice::submit(std::shared_ptr<UsbTransfer> t) {
  record_transfer(*t, false, UsbResult::Ok);
  UsbResult refuse = UsbResult::Ok;
  uint64_t id = 0;
  // A transfer sent again from a completion, on the device's own thread: that thread looks at
  // the queue again before it waits, so neither a wake-up nor a change mark is owed (each
  // would touch what the other threads write, for nothing).
  const bool own = std::this_thread::get_id() == runner_.load(std::memory_order_relaxed);
  bool poke = !own;
  {
    std::unique_lock g(m_, std::defer_lock);
    lock_soon(g);
    UsbEndpointInfo ep;
    if (!connected_ || stopping_) {
      refuse = UsbResult::NotConnected;
    } else if (!endpoint_active(t->endpoint, &ep) || (ep.attributes & 3) == 0 || (ep.attributes & 3) == 3 ||
               (!(t->endpoint & 0x80) && (ep.attributes & 3) != 2)) {
      refuse = UsbResult::BadPipe;
    } else if ((ep.attributes & 3) == 1) {
      const uint32_t perFrame = ep.bytes_per_interval();
      bool fits = !t->packets.empty();
      for (const auto& p : t->packets)
        fits = fits && p.offset <= t->length && p.length <= t->length - p.offset;
      if (!perFrame) {
        refuse = UsbResult::NoBandwidth;
      } else if (!fits || !t->buffer) {
        refuse = UsbResult::BadPipe;
      } else {
        // As soon as possible: after what the endpoint already has queued, never in the past.
        const uint64_t now = frame_number();
        uint64_t& next = nextIsoFrame_[t->endpoint];
        t->startFrame = std::max(next, now + 1);
        next = t->startFrame + t->packets.size() * ep.frames_per_packet();
        id = nextId_++;
        pending_.push_back({id, t, origin_ + static_cast<int64_t>(next) * frame_interval()});
        if (!own) changed();
      }
    } else if (!t->buffer && t->length) {
      refuse = UsbResult::BadPipe;
    } else {
      id = nextId_++;
      pending_.push_back({id, t, 0});
      // The device's thread looks again at once only when the read can complete now; the
      // data that make it ready later announce themselves.
      poke = !own && bulk_ready(pending_.back());
      if (poke) changed();
    }
  }
  if (!id) {
    finish(t, refuse);
    return 0;
  }
  if (poke) cv_.notify_all();
  if ((t->endpoint & 0x80) && t->packets.empty()) bulk_queued(t->endpoint);
  return id;
}

bool UsbDevice::cancel(uint64_t id) {
  {
    std::unique_lock l(m_);
    wait_quiet(l);
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.id == id; });
    if (it == pending_.end()) return false;
    // A read the source filled whole has its data: it completes, as one the controller
    // already finished.
    if (it->filled && it->filled == it->t->length) return false;
    // Ended on the device's thread, as a host controller reports a cancel later: the
    // canceller may hold locks that the completion takes. Bytes it was partly filled with
    // are the pipe's again (the reads after it hold none).
    give_back({*it});
    cancelled_.push_back(it->t);
    pending_.erase(it);
    changed();
  }
  cv_.notify_all();
  return true;
}

void UsbDevice::abort_endpoint(uint8_t endpoint) {
  std::vector<Pending> gone;
  {
    std::unique_lock l(m_);
    wait_quiet(l);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->t->endpoint == endpoint) {
        gone.push_back(*it);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    give_back(gone);
    nextIsoFrame_.erase(endpoint);
  }
  for (auto& p : gone) finish(p.t, UsbResult::Cancelled);
}

void UsbDevice::clear_halt(uint8_t endpoint) {
  std::lock_guard g(m_);
  nextIsoFrame_.erase(endpoint);
}

void UsbDevice::wait_quiet(std::unique_lock<std::mutex>& l) {
  quietCv_.wait(l, [&] { return !writing_ && !reading_; });
}

void UsbDevice::give_back(const std::vector<Pending>& gone) {
  for (auto it = gone.rbegin(); it != gone.rend(); ++it)
    if (it->filled) bulk_[it->t->endpoint].unread(it->t->buffer, it->filled);
}

void UsbDevice::discard_bulk(uint8_t endpoint) {
  std::unique_lock l(m_);
  wait_quiet(l);
  count_gone(endpoint, held_locked(endpoint));
  auto it = bulk_.find(endpoint);
  if (it != bulk_.end()) it->second.clear();
  // What the queued reads were filled with goes too: the device held it.
  for (auto& p : pending_)
    if (!p.due && p.t->endpoint == endpoint) p.filled = 0;
}

void UsbDevice::unplug() {
  std::deque<Pending> gone;
  {
    std::unique_lock l(m_);
    connected_ = false;
    wait_quiet(l);
    for (auto& [ep, q] : bulk_) {
      count_gone(ep, held_locked(ep));
      q.clear();
    }
    gone.swap(pending_);
    changed();
  }
  cv_.notify_all();
  for (auto& p : gone) finish(p.t, UsbResult::NotConnected);
  bulk_taken(0);
}

void BulkRing::Span::copy_from(const uint8_t* p) const {
  if (firstLength) std::memcpy(first, p, firstLength);
  if (secondLength) std::memcpy(second, p + firstLength, secondLength);
}

void BulkRing::Span::copy_to(uint8_t* out) const {
  if (firstLength) std::memcpy(out, first, firstLength);
  if (secondLength) std::memcpy(out + firstLength, second, secondLength);
}

void BulkRing::reserve(size_t n) {
  if (size_ + n <= buf_.size()) return;
  // Grown in one piece, the held bytes first.
  std::vector<uint8_t> bigger(std::max({buf_.size() * 2, size_ + n, size_t(64) << 10}));
  if (size_) held(size_).copy_to(bigger.data());
  buf_.swap(bigger);
  head_ = 0;
}

BulkRing::Span BulkRing::at(size_t offset, size_t n) {
  Span s;
  if (!n || buf_.empty()) return s;
  const size_t start = (head_ + offset) % buf_.size();
  s.first = buf_.data() + start;
  s.firstLength = std::min(n, buf_.size() - start);
  s.second = buf_.data();
  s.secondLength = n - s.firstLength;
  return s;
}

BulkRing::Span BulkRing::free_space(size_t n) { return at(size_, n); }

BulkRing::Span BulkRing::held(size_t n, size_t from) {
  if (from >= size_) return {};
  return at(from, std::min(n, size_ - from));
}

// The head is never moved back to the start when the ring empties: a source may be copying
// into the free space right after it.
void BulkRing::drop(size_t n) {
  n = std::min(n, size_);
  if (!n) return;
  head_ = (head_ + n) % buf_.size();
  size_ -= n;
}

void BulkRing::unread(const uint8_t* p, size_t n) {
  if (!n) return;
  reserve(n);
  head_ = (head_ + buf_.size() - n) % buf_.size();
  size_ += n;
  held(n).copy_from(p);
}

void BulkRing::push(const uint8_t* p, size_t n) {
  if (n == 0) return;
  reserve(n);
  free_space(n).copy_from(p);
  commit(n);
}

void BulkRing::pop_into(uint8_t* out, size_t n) {
  n = std::min(n, size_);
  held(n).copy_to(out);
  drop(n);
}

void UsbDevice::push_bulk(uint8_t endpoint, const uint8_t* data, size_t length) {
  std::lock_guard one(pushM_);
  slices_.clear();
  BulkRing* q = nullptr;
  BulkRing::Span span;
  size_t direct = 0, take = 0, fromRing = 0;
  {
    std::unique_lock l(m_, std::defer_lock);
    lock_soon(l);
    if (!connected_) return;
    q = &bulk_[endpoint];
    const size_t held = held_locked(endpoint);
    const size_t room = held >= bulkLimit_ ? 0 : bulkLimit_ - held;
    take = std::min(room, length);
    dropped_ += length - take;
    if (!take) return;
    // Growing moves the held bytes: not while the device's thread copies them out.
    if (!q->fits(take)) quietCv_.wait(l, [&] { return !reading_; });
    q->reserve(take);
    // The queued reads of a stream pipe take what the ring holds, then the new bytes, oldest
    // read first; the rest waits in the ring. Not while the device's thread reads the ring:
    // then everything joins the ring behind what it reads.
    auto mm = messages_.find(endpoint);
    if ((endpoint & 0x80) && !reading_ && (mm == messages_.end() || !mm->second)) {
      size_t ringLeft = q->size();
      for (auto& p : pending_) {
        if (!ringLeft && direct == take) break;
        if (p.due || p.t->endpoint != endpoint || !p.t->buffer || p.filled >= p.t->length) continue;
        size_t at = p.filled;
        const size_t fromQ = std::min<size_t>(ringLeft, p.t->length - at);
        if (fromQ) {
          slices_.push_back({p.id, p.t->buffer + at, fromQ, q->held(fromQ, fromRing)});
          fromRing += fromQ;
          ringLeft -= fromQ;
          at += fromQ;
        }
        if (ringLeft) continue;
        const size_t n = std::min<size_t>(take - direct, p.t->length - at);
        if (n) {
          BulkRing::Span fresh;
          fresh.first = const_cast<uint8_t*>(data + direct);
          fresh.firstLength = n;
          slices_.push_back({p.id, p.t->buffer + at, n, fresh});
          direct += n;
        }
      }
    }
    span = q->free_space(take - direct);
    draining_ = fromRing > 0;
    writing_ = true;
  }
  // Plain stores, as a controller's writes land in the shared cache: the read's owner copies
  // the buffer out as soon as it completes, and a stream driver cycles through a few buffers
  // that stay cached; stored past the caches, each byte would go to memory and back.
  for (const Slice& s : slices_) s.from.copy_to(s.to);
  span.copy_from(data + direct);
  bool ready = false;
  {
    std::unique_lock g(m_, std::defer_lock);
    lock_soon(g);
    writing_ = false;
    draining_ = false;
    for (const Slice& s : slices_)
      for (auto& p : pending_)
        if (p.id == s.id) {
          p.filled += static_cast<uint32_t>(s.length);
          break;
        }
    q->drop(fromRing);
    q->commit(take - direct);
    held_count(endpoint).in.fetch_add(take, std::memory_order_release);
    // The device's thread is woken only when a queued read of the pipe can now complete.
    for (const auto& p : pending_)
      if (!p.due && p.t->endpoint == endpoint && bulk_ready(p)) {
        ready = true;
        changed();
        break;
      }
  }
  quietCv_.notify_all();
  if (ready) cv_.notify_all();
}
void UsbDevice::set_bulk_messages(uint8_t endpoint, bool on) {
  std::lock_guard g(m_);
  messages_[endpoint] = on;
}
// Called with the lock held: an OUT transfer is ready at once, an IN one when the pipe holds
// its length (or, on a message endpoint with short transfers allowed, anything).
bool UsbDevice::bulk_ready(const Pending& p) const {
  const UsbTransfer& t = *p.t;
  if (!(t.endpoint & 0x80)) return true;
  // Filled straight from the source: ready when whole (the rest comes the same way).
  if (p.filled) return p.filled == t.length;
  auto q = bulk_.find(t.endpoint);
  if (q == bulk_.end() || draining_) return false;
  auto mm = messages_.find(t.endpoint);
  if (t.shortOk && mm != messages_.end() && mm->second) return q->second.size() > 0 || t.length == 0;
  return q->second.size() >= std::max<uint32_t>(t.length, 1);
}
void UsbDevice::set_bulk_limit(size_t bytes) {
  std::lock_guard g(m_);
  bulkLimit_ = bytes;
}
uint64_t UsbDevice::bulk_dropped() const {
  std::lock_guard g(m_);
  return dropped_;
}
size_t UsbDevice::held_locked(uint8_t endpoint) const {
  auto it = bulk_.find(endpoint);
  size_t n = it == bulk_.end() ? 0 : it->second.size();
  for (const auto& p : pending_)
    if (!p.due && p.t->endpoint == endpoint) n += p.filled;
  return n;
}
size_t UsbDevice::bulk_held_bound(uint8_t endpoint) const {
  // What went is read first: the count taken in later can only be higher.
  const HeldCount& c = held_count(endpoint);
  const uint64_t out = c.out.load(std::memory_order_acquire);
  return static_cast<size_t>(c.in.load(std::memory_order_acquire) - out);
}
bool UsbDevice::bulk_wanted(uint8_t endpoint) const {
  std::unique_lock g(m_, std::defer_lock);
  lock_soon(g);
  uint64_t room = 0;
  for (const auto& p : pending_)
    if (!p.due && p.t->endpoint == endpoint && p.t->buffer) room += p.t->length - p.filled;
  auto it = bulk_.find(endpoint);
  return room > (it == bulk_.end() ? 0 : it->second.size());
}
bool UsbDevice::bulk_held_falls_under(uint8_t endpoint, size_t limit, int rounds) const {
  for (int i = 0;; ++i) {
    if (bulk_held_bound(endpoint) < limit) return true;
    if (i >= rounds) return false;
    win::cpu_relax();
  }
}
size_t UsbDevice::bulk_held(uint8_t endpoint) const {
  // Asked by a source before each push: a short wait for the lock costs no sleep.
  std::unique_lock g(m_, std::defer_lock);
  lock_soon(g);
  return held_locked(endpoint);
}

void UsbDevice::fill_iso(UsbTransfer& t, uint32_t perFrame, uint32_t period) {
  t.actual = 0;
  for (size_t i = 0; i < t.packets.size(); ++i) {
    auto& p = t.packets[i];
    const uint32_t max = std::min(p.length, perFrame);
    p.actual = max ? std::min(iso_packet(t.endpoint, t.startFrame + i * period, t.buffer + p.offset, max), max) : 0;
    p.result = UsbResult::Ok;
    t.actual += p.actual;
  }
}

void UsbDevice::run() {
  runner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  win::Clock& clock = win::clock();
  std::unique_lock l(m_);
  while (!stopping_) {
    if (!cancelled_.empty()) {
      auto t = cancelled_.front();
      cancelled_.pop_front();
      l.unlock();
      finish(t, UsbResult::Cancelled);
      lock_soon(l);
      continue;
    }
    // One ready transfer per round, completed without the lock.
    const int64_t now = clock.now();
    int64_t wake = INT64_MAX;
    auto ready = pending_.end();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->due) {
        if (it->due <= now) {
          ready = it;
          break;
        }
        wake = std::min(wake, it->due);
      } else if (bulk_ready(*it)) {
        ready = it;
        break;
      }
    }
    if (ready == pending_.end()) {
      // A busy pipe's next read is usually ready within microseconds: polled a while before
      // the sleep, which costs tens of microseconds to wake from.
      const uint64_t seen = changes_.load(std::memory_order_relaxed);
      l.unlock();
      const bool moved = spin_.spin([&] { return changes_.load(std::memory_order_acquire) != seen; });
      lock_soon(l);
      if (!moved && changes_.load(std::memory_order_relaxed) == seen) clock.wait_until(cv_, l, wake);
      continue;
    }
    Pending p = *ready;
    pending_.erase(ready);
    UsbTransfer& t = *p.t;
    if (p.due) {
      UsbEndpointInfo ep;
      const bool active = endpoint_active(t.endpoint, &ep);
      l.unlock();
      if (active) {
        fill_iso(t, ep.bytes_per_interval(), ep.frames_per_packet());
        finish(p.t, UsbResult::Ok);
      } else {
        finish(p.t, UsbResult::Cancelled);
      }
    } else if (!(t.endpoint & 0x80)) {
      l.unlock();
      const UsbResult r = bulk_out(t.endpoint, t.buffer, t.length);
      t.actual = r == UsbResult::Ok ? t.length : 0;
      finish(p.t, r);
    } else if (p.filled) {
      // The source filled it whole.
      t.actual = p.filled;
      count_gone(t.endpoint, p.filled);
      l.unlock();
      // The source's flow is told first: once the read completes its owner may let the device
      // go, and this thread must not call into the device after that.
      bulk_taken(t.endpoint);
      finish(p.t, UsbResult::Ok);
    } else {
      // Copied out without the lock; the ring is neither grown nor emptied meanwhile.
      auto& q = bulk_[t.endpoint];
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(t.length, q.size()));
      const BulkRing::Span span = q.held(n);
      reading_ = &q;
      l.unlock();
      // Plain stores, as a source's bytes go straight into reads (see `push_bulk`).
      span.copy_to(t.buffer);
      lock_soon(l);
      reading_ = nullptr;
      q.drop(n);
      count_gone(t.endpoint, n);
      l.unlock();
      quietCv_.notify_all();
      t.actual = n;
      // As above: the flow before the completion.
      bulk_taken(t.endpoint);
      finish(p.t, UsbResult::Ok);
    }
    // Mostly a source's push holds it, for moments: a sleep here would cost a wake-up each
    // transfer.
    lock_soon(l);
  }
}

}  // namespace hw

// A simulated USB device as a bus sees it: its descriptors, the standard control requests
// (descriptors, configuration, alternate settings, endpoint halt) with vendor and class
// requests left to the model, bulk and isochronous IN endpoints and bulk OUT endpoints whose
// transfers complete on the device's own thread, isochronous ones paced by (micro)frames on
// the platform clock. Pushed bulk IN data go straight into the buffers of the queued reads,
// oldest read first and after what the pipe's ring already held, as a device's DMA fills the
// host's buffers; what no queued read has room for waits in the ring.
// A device runs at high or full speed and can be unplugged, which fails everything at once.
//
// Models derive from `UsbDevice`:
//   class MyStick : public hw::UsbDevice {
//    public:
//     MyStick() : UsbDevice(UsbSpeed::High, device_descriptor(), configuration()) {}
//     UsbResult vendor_request(const UsbSetup& s, uint8_t* data, uint32_t* length) override;
//     uint32_t iso_packet(uint8_t ep, uint64_t frame, uint8_t* p, uint32_t max) override;
//   };
// and push bulk data with `push_bulk` as their source produces it.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win/spin.h"

namespace hw {

class AnalogSource;

// A bulk IN pipe's bytes in arrival order: a ring that grows as needed, so bytes taken from
// the front are never moved to make room at the back.
//
// Besides the plain push and pop, the ring hands out the places to copy to and from, so that
// an owner can copy without its lock: `free_space` (after `reserve`) names where the next
// bytes go, `commit` makes them part of the ring; `held` names the oldest bytes, `drop` lets
// them go. Neither the held bytes nor the free space move until the ring grows (`reserve`).
class BulkRing {
 public:
  // At most two pieces of the ring's storage, in order.
  struct Span {
    uint8_t* first = nullptr;
    size_t firstLength = 0;
    uint8_t* second = nullptr;
    size_t secondLength = 0;
    void copy_from(const uint8_t* p) const;
    void copy_to(uint8_t* out) const;
  };

  size_t size() const { return size_; }
  void clear() {
    head_ = 0;
    size_ = 0;
  }
  void push(const uint8_t* p, size_t n);
  // Copies the first n bytes (at most size()) to `out` and drops them.
  void pop_into(uint8_t* out, size_t n);

  // Whether n more bytes fit without growing.
  bool fits(size_t n) const { return size_ + n <= buf_.size(); }
  // Room for n more bytes (the ring grows when it has less, moving what it holds).
  void reserve(size_t n);
  // The n bytes of free space right after the held ones (n within what `reserve` made room for).
  Span free_space(size_t n);
  // The n bytes written to the free space join the ring.
  void commit(size_t n) { size_ += n; }
  // n held bytes from the `from`th oldest on (at most what is held past it).
  Span held(size_t n, size_t from = 0);
  // Drops the oldest n bytes (at most size()).
  void drop(size_t n);
  // Puts n bytes back in front of the held ones (they become the oldest).
  void unread(const uint8_t* p, size_t n);

 private:
  // n bytes of storage from `offset` past the head, wrapping.
  Span at(size_t offset, size_t n);

  std::vector<uint8_t> buf_;
  size_t head_ = 0, size_ = 0;
};

enum class UsbSpeed { Full, High };

// Outcome of one transaction as a host controller reports it.
enum class UsbResult { Ok, Stall, NotConnected, Cancelled, NoBandwidth, BadPipe, Underrun };

struct UsbSetup {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;
};

// Descriptor types and standard requests of USB 2.0 chapter 9.
constexpr uint8_t USB_DT_DEVICE = 1, USB_DT_CONFIG = 2, USB_DT_STRING = 3, USB_DT_INTERFACE = 4,
                  USB_DT_ENDPOINT = 5;
constexpr uint8_t USB_REQ_GET_STATUS = 0, USB_REQ_CLEAR_FEATURE = 1, USB_REQ_GET_DESCRIPTOR = 6,
                  USB_REQ_GET_CONFIGURATION = 8, USB_REQ_SET_CONFIGURATION = 9, USB_REQ_GET_INTERFACE = 10,
                  USB_REQ_SET_INTERFACE = 11;

// One endpoint of an interface setting, read from the configuration descriptor.
struct UsbEndpointInfo {
  uint8_t address = 0;     // bit 7: IN
  uint8_t attributes = 0;  // bits 0-1: 0 control, 1 isochronous, 2 bulk, 3 interrupt
  uint16_t maxPacket = 0;  // wMaxPacketSize as sent (bits 11-12: extra transactions)
  uint8_t interval = 0;
  // Bytes one (micro)frame may carry: size times (1 + extra transactions).
  uint32_t bytes_per_interval() const { return (maxPacket & 0x7FFu) * (1u + ((maxPacket >> 11) & 3u)); }
  // Isochronous: the (micro)frames from one packet to the next, 2^(bInterval - 1).
  uint32_t frames_per_packet() const { return 1u << (std::clamp<unsigned>(interval, 1, 16) - 1); }
};
struct UsbInterfaceInfo {
  uint8_t number = 0, alternate = 0, cls = 0, subClass = 0, protocol = 0;
  std::vector<UsbEndpointInfo> endpoints;
};
// Walks a configuration descriptor (bounds-checked: a descriptor whose length is below 2 or
// runs past the block ends the walk). False when the block is no configuration descriptor.
bool parse_usb_configuration(const uint8_t* data, size_t length, std::vector<UsbInterfaceInfo>* out);

// One transfer handed to the device. Isochronous transfers carry their packets: each gets up
// to `length` bytes at `offset` of the buffer and reports what it received.
struct UsbIsoPacket {
  uint32_t offset = 0;
  uint32_t length = 0;
  uint32_t actual = 0;
  UsbResult result = UsbResult::Ok;
};
struct UsbTransfer {
  uint8_t endpoint = 0;
  uint8_t* buffer = nullptr;
  uint32_t length = 0;
  bool shortOk = true;                  // bulk: a short read completes at once
  std::vector<UsbIsoPacket> packets;    // isochronous only
  uint64_t startFrame = 0;              // isochronous: the (micro)frame of packet 0, set by the device
  uint32_t actual = 0;
  UsbResult result = UsbResult::Ok;
  // Called once on the device's thread (or the canceller's) when the transfer ends.
  std::function<void(UsbTransfer&)> done;
};

class UsbDevice {
 public:
  UsbDevice(UsbSpeed speed, std::vector<uint8_t> deviceDescriptor, std::vector<uint8_t> configuration,
            std::vector<std::vector<uint8_t>> strings = {});
  virtual ~UsbDevice();
  UsbDevice(const UsbDevice&) = delete;
  UsbDevice& operator=(const UsbDevice&) = delete;

  UsbSpeed speed() const { return speed_; }
  // 125 us at high speed, 1 ms at full speed, in 100-ns units.
  int64_t frame_interval() const { return speed_ == UsbSpeed::High ? 1250 : 10000; }
  // The bus's (micro)frame counter, from the platform clock.
  uint64_t frame_number() const;
  const std::vector<uint8_t>& device_descriptor() const { return device_; }
  const std::vector<uint8_t>& configuration_descriptor() const { return config_; }
  const std::vector<UsbInterfaceInfo>& interfaces() const { return interfaces_; }

  // A control transfer on endpoint 0: `length` in the buffer's size (IN) or the data's
  // (OUT), out the bytes moved. Standard requests are served here, the rest by the model.
  UsbResult control(const UsbSetup& setup, uint8_t* data, uint32_t* length);
  // Queues a bulk or isochronous IN transfer; it completes through its `done`. Returns an id
  // for `cancel`, 0 when it was refused (and completed) at once.
  uint64_t submit(std::shared_ptr<UsbTransfer> t);
  // Ends a queued transfer with Cancelled, on the device's thread; false when it already ended
  // (a read filled whole has: it completes with its data).
  bool cancel(uint64_t id);
  // Ends every queued transfer of an endpoint with Cancelled.
  void abort_endpoint(uint8_t endpoint);
  // Clears an endpoint's halt (reset pipe).
  void clear_halt(uint8_t endpoint);
  // Drops the bulk data held for an IN endpoint (a device that resets its FIFO).
  void discard_bulk(uint8_t endpoint);

  // Writes every control request and every bulk and isochronous transfer from now on, submit
  // and completion, into `path` as a pcap file of Linux usbmon records (link type 220, as
  // tcpdump and Wireshark read them), with at most `snapBytes` of each transfer's data (the
  // isochronous packet descriptors always whole). Device `devnum` on bus 1. False when the
  // file cannot be made.
  bool capture_usbmon(const std::string& path, uint32_t snapBytes = 4096, uint8_t devnum = 2);
  void stop_capture();

  // Pulls the plug: every transfer ends with NotConnected, and so does each later request.
  void unplug();
  // What the device's analog jacks carry, for a device that has them (a board description
  // sets them); none by default.
  virtual AnalogSource* analog_source() { return nullptr; }
  bool connected() const;
  int configuration_value() const;
  int alternate_setting(int interfaceNumber) const;
  // The endpoints of the current setting of every interface, by address.
  std::map<uint8_t, UsbEndpointInfo> active_endpoints() const;

  // Bulk data the device has for the host on `endpoint` (dropped and counted past `limit`
  // bytes held, as a device FIFO overflows when nobody reads).
  void push_bulk(uint8_t endpoint, const uint8_t* data, size_t length);
  void set_bulk_limit(size_t bytes);
  // Marks an IN endpoint whose data are messages (answers): a read that accepts a short
  // transfer then ends with what is held, as a short packet ends it on the wire.
  void set_bulk_messages(uint8_t endpoint, bool on);
  uint64_t bulk_dropped() const;
  size_t bulk_held(uint8_t endpoint) const;
  // At least what `bulk_held` would answer now, read without the device's lock (exact while
  // no push is under way): a source below its limit pushes without asking the device, whose
  // lock the device's thread and the driver's submissions share.
  size_t bulk_held_bound(uint8_t endpoint) const;
  // Whether the queued reads of an IN endpoint have room for more than its ring holds: bytes
  // pushed now go into a read's buffer (or the ring's bytes ahead of them do), not past it.
  bool bulk_wanted(uint8_t endpoint) const;
  // Whether `bulk_held_bound` of `endpoint` falls under `limit` within `rounds` polls: a
  // streaming host takes its next read within microseconds, so a source at its limit polls a
  // while before it flags itself and sleeps, which would cost a wake-up at the host's take.
  bool bulk_held_falls_under(uint8_t endpoint, size_t limit, int rounds) const;

 protected:
  // Vendor and class requests; Stall unless the model serves them.
  virtual UsbResult vendor_request(const UsbSetup& setup, uint8_t* data, uint32_t* length);
  // The content of one isochronous packet of `endpoint` in (micro)frame `frame`: at most
  // `max` bytes; returns the count. Called without the device's lock.
  virtual uint32_t iso_packet(uint8_t endpoint, uint64_t frame, uint8_t* packet, uint32_t max);
  // The data of a bulk OUT transfer, on the device's thread without its lock; the transfer
  // ends with the result (Stall unless the model takes OUT data).
  virtual UsbResult bulk_out(uint8_t endpoint, const uint8_t* data, uint32_t length);
  // After a configuration or alternate setting took effect.
  virtual void setting_changed(int interfaceNumber, int alternate);
  // After the host took bulk data of `endpoint` (or the device was unplugged, endpoint 0):
  // room for a model that holds its source back. Called without the device's lock.
  virtual void bulk_taken(uint8_t endpoint);
  // After a bulk IN read of `endpoint` was queued: room for a model that holds its source back
  // while no read has any. Called without the device's lock.
  virtual void bulk_queued(uint8_t endpoint);

 private:
  struct Pending {
    uint64_t id;
    std::shared_ptr<UsbTransfer> t;
    int64_t due;  // isochronous: when the last packet's frame has passed
    uint32_t filled = 0;  // bulk IN: bytes a source wrote straight into the buffer
  };
  // A piece of a push bound for a queued read's buffer: new bytes or bytes the ring held.
  struct Slice {
    uint64_t id;
    uint8_t* to;
    size_t length;
    BulkRing::Span from;
  };
  void run();
  UsbResult serve_control(const UsbSetup& setup, uint8_t* data, uint32_t* length);
  void record_transfer(const UsbTransfer& t, bool done, UsbResult r);
  // Marks a change the device's thread waits for (with `m_` held; the caller notifies `cv_`).
  void changed() { changes_.fetch_add(1, std::memory_order_release); }
  void finish(std::shared_ptr<UsbTransfer> t, UsbResult r);
  bool endpoint_active(uint8_t ep, UsbEndpointInfo* info) const;
  // Packet i of an isochronous transfer goes in (micro)frame startFrame + i x `period`.
  void fill_iso(UsbTransfer& t, uint32_t perFrame, uint32_t period);
  bool bulk_ready(const Pending& p) const;
  // Bytes held for an IN endpoint: its ring and what its queued reads were filled with.
  size_t held_locked(uint8_t endpoint) const;
  // Bytes an endpoint's pipe took in and let go (taken by the host or discarded), raised with
  // `m_` held; their difference is what `held_locked` counts.
  struct HeldCount {
    std::atomic<uint64_t> in{0}, out{0};
  };
  HeldCount& held_count(uint8_t endpoint) { return heldCount_[(endpoint & 0x0F) | ((endpoint & 0x80) >> 3)]; }
  const HeldCount& held_count(uint8_t endpoint) const {
    return heldCount_[(endpoint & 0x0F) | ((endpoint & 0x80) >> 3)];
  }
  void count_gone(uint8_t endpoint, uint64_t n) {
    if (n) held_count(endpoint).out.fetch_add(n, std::memory_order_release);
  }
  // Waits (with `m_` held) until no bulk bytes are being copied outside the lock.
  void wait_quiet(std::unique_lock<std::mutex>& l);
  // Puts the bytes written straight into reads now taken off the queue back in front of
  // their pipes' rings, in queue order (quiet, with `m_` held).
  void give_back(const std::vector<Pending>& gone);

  const UsbSpeed speed_;
  const std::vector<uint8_t> device_;
  const std::vector<uint8_t> config_;
  const std::vector<std::vector<uint8_t>> strings_;
  std::vector<UsbInterfaceInfo> interfaces_;
  int64_t origin_;

  mutable std::mutex m_;
  std::condition_variable cv_;
  // Bulk bytes are copied into and out of the rings and the reads' buffers without `m_`, so
  // that a source's copy never holds up a submission, a cancel or the device's thread: one
  // source copies at a time (`pushM_`, `writing_`), the device's thread is the one reader
  // (`reading_`), and nothing is emptied, grown, given back or taken off the queue while a
  // copy is under way (`quietCv_`).
  std::mutex pushM_;
  std::vector<Slice> slices_;  // under pushM_
  std::condition_variable quietCv_;
  const BulkRing* reading_ = nullptr;
  bool writing_ = false;
  bool draining_ = false;  // a source moves the ring's bytes into reads: the ring is its
  std::atomic<bool> connected_{true};
  std::atomic<uint64_t> changes_{0};
  // The device's thread polls for work a while before it sleeps, as `win::SpinWait` does, but
  // never yields: on a loaded machine a yield hands the processor to another program's thread
  // for a whole time slice (milliseconds), where the work it waits for comes within
  // microseconds; a sleep's wake-up gets the processor back at once.
  class IdlePoll {
   public:
    static constexpr int kMaxRounds = 2048, kMinRounds = 32;
    template <typename Ready>
    bool spin(Ready&& ready) {
      const int rounds = budget_;
      for (int i = 0; i < rounds; ++i) {
        if (ready()) {
          budget_ = kMaxRounds;
          return true;
        }
        win::cpu_relax();
      }
      budget_ = std::max(rounds / 2, kMinRounds);
      return ready();
    }

   private:
    int budget_ = kMaxRounds;  // the device's thread's alone
  };
  IdlePoll spin_;
  bool stopping_ = false;
  int configuration_ = 0;
  std::map<int, int> alternates_;
  std::deque<Pending> pending_;
  std::deque<std::shared_ptr<UsbTransfer>> cancelled_;  // to end on the device's thread
  std::map<uint8_t, uint64_t> nextIsoFrame_;
  std::map<uint8_t, BulkRing> bulk_;
  std::array<HeldCount, 32> heldCount_;
  std::map<uint8_t, bool> messages_;
  size_t bulkLimit_ = 4u << 20;
  uint64_t dropped_ = 0;
  uint64_t nextId_ = 1;
  std::thread thread_;
  std::atomic<std::thread::id> runner_{};  // the device's thread, once it runs
  class UsbMon;
  std::atomic<UsbMon*> mon_{nullptr};
  std::unique_ptr<UsbMon> monOwned_;
  std::mutex monM_;
};

}  // namespace hw

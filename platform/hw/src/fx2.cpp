#include "hw/fx2.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace hw {

namespace {

void put(std::vector<uint8_t>& v, std::initializer_list<uint8_t> b) { v.insert(v.end(), b); }
uint8_t lo(uint16_t v) { return static_cast<uint8_t>(v); }
uint8_t hi(uint16_t v) { return static_cast<uint8_t>(v >> 8); }

std::vector<uint8_t> cold_device(const Fx2Stick::Options& o) {
  return {18, USB_DT_DEVICE, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 64, lo(o.vendor), hi(o.vendor), lo(o.coldProduct),
          hi(o.coldProduct), lo(o.release), hi(o.release), 0, 0, 0, 1};
}
// Cold: one interface and no endpoints, so a driver sees no pipes until the firmware runs.
std::vector<uint8_t> cold_configuration() {
  std::vector<uint8_t> c = {9, USB_DT_CONFIG, 18, 0, 1, 1, 0, 0x80, 50};
  put(c, {9, USB_DT_INTERFACE, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0});
  return c;
}

}  // namespace

namespace fx2 {

std::optional<ImageDescriptors> find_descriptors(const uint8_t* image, size_t length) {
  if (!image) return std::nullopt;
  for (size_t at = 0; at + 18 + 9 <= length; ++at) {
    const uint8_t* d = image + at;
    if (d[0] != 18 || d[1] != USB_DT_DEVICE || d[3] != 0x02 || d[7] != 64) continue;
    const uint8_t* c = d + 18;
    if (c[0] != 9 || c[1] != USB_DT_CONFIG) continue;
    const size_t total = static_cast<size_t>(c[2] | c[3] << 8);
    const size_t configAt = at + 18;
    if (total < 9 || total > length - configAt) continue;
    // The configuration must walk cleanly to its total.
    size_t pos = 9;
    while (pos + 2 <= total && c[pos] >= 2 && pos + c[pos] <= total) pos += c[pos];
    if (pos != total) continue;
    ImageDescriptors out;
    out.device.assign(d, d + 18);
    out.configuration.assign(c, c + total);
    size_t s = configAt + total;
    int pads = 0;
    static const uint8_t kEnd[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    while (true) {
      if (s + 8 <= length && std::memcmp(image + s, kEnd, 8) == 0) return out;
      if (s + 2 > length) return std::nullopt;
      const size_t n = image[s];
      if (n == 0 && pads < 8) {  // alignment bytes between descriptors
        ++pads;
        ++s;
        continue;
      }
      if (n < 2 || image[s + 1] != USB_DT_STRING || n > length - s || out.strings.size() >= 16) return std::nullopt;
      out.strings.emplace_back(image + s, image + s + n);
      s += n;
    }
  }
  return std::nullopt;
}

}  // namespace fx2

// One enumeration of the stick: the cold controller or the device its firmware made.
class Fx2Device : public UsbDevice {
 public:
  Fx2Device(Fx2Stick& stick, UsbSpeed speed, std::vector<uint8_t> device, std::vector<uint8_t> config,
            std::vector<std::vector<uint8_t>> strings, bool warm)
      : UsbDevice(speed, std::move(device), std::move(config), std::move(strings)), stick_(stick), warm_(warm) {
    set_bulk_messages(fx2::kAnswerPipe, true);
  }
  ~Fx2Device() override = default;
  bool warm() const { return warm_; }

 protected:
  UsbResult vendor_request(const UsbSetup& s, uint8_t* data, uint32_t* length) override {
    if (s.bRequest == fx2::kRamRequest) return stick_.ram_request(s, data, length);
    return UsbResult::Stall;
  }
  UsbResult bulk_out(uint8_t endpoint, const uint8_t* data, uint32_t length) override {
    if (!warm_ || endpoint != fx2::kCommandPipe) return UsbResult::Stall;
    return stick_.command(data, length);
  }
  void bulk_taken(uint8_t endpoint) override {
    stick_.taken_from(*this, endpoint, endpoint == fx2::kTsPipe ? bulk_held_bound(fx2::kTsPipe) : 0);
  }
  void bulk_queued(uint8_t endpoint) override {
    if (endpoint == fx2::kTsPipe) stick_.queued();
  }

 private:
  Fx2Stick& stick_;
  const bool warm_;
};

Fx2Stick::Fx2Stick(const Options& o) : options_(o) {
  device_ = std::make_shared<Fx2Device>(*this, o.speed, cold_device(o), cold_configuration(),
                                        std::vector<std::vector<uint8_t>>{}, false);
  port_.connect([this](const uint8_t* d, size_t n) { ts_input(d, n); });
}

Fx2Stick::~Fx2Stick() {
  port_.connect(nullptr);
  release_ts(true);
  std::shared_ptr<Fx2Device> d;
  std::vector<std::shared_ptr<Fx2Device>> gone;
  {
    std::lock_guard g(m_);
    d.swap(device_);
    gone.swap(gone_);
  }
  // Their threads end here, while the stick they call into is whole.
  if (d) d->unplug();
}

std::shared_ptr<UsbDevice> Fx2Stick::device() const {
  std::lock_guard g(m_);
  return device_;
}

void Fx2Stick::on_reenumerate(std::function<void(std::shared_ptr<UsbDevice>)> f) {
  std::lock_guard g(m_);
  arrival_ = std::move(f);
}

void Fx2Stick::unplug() {
  tsOn_ = false;
  auto d = device();
  d->unplug();
  {
    std::lock_guard g(flowM_);
    ++flowGen_;
  }
  flowCv_.notify_all();
}

UsbResult Fx2Stick::ram_request(const UsbSetup& s, uint8_t* data, uint32_t* length) {
  const bool in = (s.bmRequestType & 0x80) != 0;
  const uint32_t n = length ? *length : 0;
  if ((s.bmRequestType & 0x60) != 0x40 || (n && !data)) return UsbResult::Stall;
  bool release = false;
  {
    std::lock_guard g(m_);
    if (s.wValue == fx2::kCpucs) {
      if (n != 1) return UsbResult::Stall;
      if (in) {
        data[0] = reset_ ? 1 : 0;
        return UsbResult::Ok;
      }
      const bool hold = (data[0] & 1) != 0;
      release = reset_ && !hold;
      reset_ = hold;
      if (hold) {
        // A held 8051 stops its stream; its device stays on the bus until it runs again.
        tsOn_ = false;
      }
    } else {
      if (s.wValue >= fx2::kRamSize || n > fx2::kRamSize - s.wValue) return UsbResult::Stall;
      if (in) {
        std::memcpy(data, ram_.data() + s.wValue, n);
        return UsbResult::Ok;
      }
      if (!reset_) ++runningLoads_;
      std::memcpy(ram_.data() + s.wValue, data, n);
      return UsbResult::Ok;
    }
  }
  if (release) start_image();
  return UsbResult::Ok;
}

void Fx2Stick::start_image() {
  std::optional<fx2::ImageDescriptors> found;
  std::function<void(std::shared_ptr<UsbDevice>)> arrival;
  std::shared_ptr<Fx2Device> old, fresh;
  {
    std::lock_guard g(m_);
    found = fx2::find_descriptors(ram_.data(), ram_.size());
    if (!found) return;  // the program runs but never comes back as a new device
    auto strings = found->strings;
    fresh = std::make_shared<Fx2Device>(*this, options_.speed, found->device, found->configuration,
                                        std::move(strings), true);
    old = device_;
    device_ = fresh;
    gone_.push_back(old);  // the bus side may still hold it
    warm_ = true;
    poweredOff_ = false;
    ++reenumerations_;
    arrival = arrival_;
  }
  // The old device leaves the bus first; its requests in flight end as a pulled plug does.
  old->unplug();
  if (arrival) arrival(fresh);
}

std::vector<uint8_t> Fx2Stick::i2c(uint8_t addr7, const uint8_t* w, size_t nw, size_t nr, bool* ok) {
  std::vector<I2cMessage> msgs;
  if (nw) msgs.push_back(I2cMessage{static_cast<uint8_t>(addr7 << 1), false, std::vector<uint8_t>(w, w + nw), false});
  if (nr || !nw) {
    I2cMessage r{static_cast<uint8_t>(addr7 << 1), true, std::vector<uint8_t>(nr, 0), false};
    msgs.push_back(r);
  }
  *ok = bus_.transfer(msgs);
  if (!nr) return {};
  std::vector<uint8_t> data = msgs.back().data;
  data.resize(nr, 0);
  if (!*ok) std::fill(data.begin(), data.end(), 0);
  return data;
}

UsbResult Fx2Stick::command(const uint8_t* data, uint32_t length) {
  auto dev = device();
  {
    std::lock_guard g(m_);
    commands_.emplace_back(data, data + length);
    if (reset_) return UsbResult::Ok;  // a held 8051 reads nothing
  }
  if (!length) return UsbResult::Ok;
  std::vector<uint8_t> answer;
  bool answered = true;
  const uint8_t op = data[0];
  auto need = [&](uint32_t n) { return length >= n; };
  switch (op) {
    case 0x01: {
      const uint32_t v = fx2::kFirmwareVersion;
      answer = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
      break;
    }
    case 0x05: {
      if (!need(3)) return UsbResult::Ok;
      std::lock_guard g(m_);
      const uint8_t mask = static_cast<uint8_t>(~data[1]);
      gpio_ = static_cast<uint8_t>((gpio_ & ~mask) | (data[2] & mask));
      answer = {gpio_};
      break;
    }
    case 0x0B: answer = {static_cast<uint8_t>(options_.speed == UsbSpeed::High ? 0x80 : 0x00)}; break;
    case 0x36: case 0x40:
      // The firmware empties the stream's FIFO as it starts: what a stopped capture left
      // unread never reaches the next one.
      dev->discard_bulk(fx2::kTsPipe);
      tsOn_ = true;
      taken();  // room again for a source held back
      answered = false;
      break;
    case 0x37: case 0x41:
      tsOn_ = false;
      answered = false;
      break;
    case 0x50: case 0x51: {
      std::lock_guard g(m_);
      mode_ = op & 1;
      answered = false;
      break;
    }
    case 0xDC: {
      if (!need(2) || data[1] != 0) return UsbResult::Ok;
      std::lock_guard g(m_);
      poweredOff_ = true;
      tsOn_ = false;
      answered = false;
      break;
    }
    case 0x08: {
      // 08 a n d..: exactly n data bytes, n at most 64.
      if (!need(3) || data[2] > 64 || length != 3u + data[2]) return UsbResult::Ok;
      bool ok = false;
      if (data[2]) i2c(data[1], data + 3, data[2], 0, &ok);
      else ok = true;  // nothing to send: the bus stays idle
      answer = {static_cast<uint8_t>(ok ? 1 : 0)};
      break;
    }
    case 0x09: {
      // 09 s n a [r]: with s = 1 a sub-address is written first.
      if (!need(4) || data[1] > 1 || (data[1] == 1 && !need(5)) || data[2] == 0) return UsbResult::Ok;
      bool ok = false;
      const uint8_t sub = data[1] == 1 ? data[4] : 0;
      auto got = i2c(data[3], &sub, data[1] == 1 ? 1 : 0, data[2], &ok);
      answer.push_back(static_cast<uint8_t>(ok ? 1 : 0));
      answer.insert(answer.end(), got.begin(), got.end());
      break;
    }
    case 0x4A: {
      if (!need(4) || data[1] != 0 || data[2] == 0) return UsbResult::Ok;
      bool ok = false;
      auto got = i2c(data[3], nullptr, 0, data[2], &ok);
      std::lock_guard g(m_);
      longBuffer_.fill(0);
      std::copy(got.begin(), got.end(), longBuffer_.begin());
      answer = {static_cast<uint8_t>(ok ? 1 : 0)};
      break;
    }
    case 0x4B: case 0x5B: {
      if (!need(2)) return UsbResult::Ok;
      std::lock_guard g(m_);
      const size_t from = size_t(data[1]) * 64;
      answer.assign(64, 0);
      if (op == 0x4B) {
        if (from < longBuffer_.size()) std::copy_n(longBuffer_.begin() + from, 64, answer.begin());
      } else if (from < pseudoBlock_.size()) {
        std::copy_n(pseudoBlock_.begin() + from, std::min<size_t>(64, pseudoBlock_.size() - from), answer.begin());
      }
      break;
    }
    case 0x47: {
      std::lock_guard g(m_);
      const uint32_t v = pseudoValue_;
      answer = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
      break;
    }
    case 0x5A: {
      std::lock_guard g(m_);
      answer.assign(pseudoBlock_.begin(), pseudoBlock_.begin() + std::min<size_t>(64, pseudoBlock_.size()));
      break;
    }
    case 0x58: case 0x59: {
      std::lock_guard g(m_);
      ++(op == 0x58 ? pseudo58_ : pseudo59_);
      answered = false;
      break;
    }
    default: return UsbResult::Ok;  // unknown: taken, no answer
  }
  if (answered) dev->push_bulk(fx2::kAnswerPipe, answer.data(), answer.size());
  if (!tsOn_) {
    std::lock_guard g(flowM_);
    ++flowGen_;
  }
  flowCv_.notify_all();
  return UsbResult::Ok;
}

void Fx2Stick::ts_input(const uint8_t* data, size_t length) {
  while (true) {
    if (!tsOn_) {
      tsDropped_ += length;
      return;
    }
    std::shared_ptr<Fx2Device> dev;
    {
      std::lock_guard g(m_);
      dev = device_;
    }
    const auto push = [&] { dev->push_bulk(fx2::kTsPipe, data, length); };
    // Well below the limit the flow is not looked at: the bound is never under the true count.
    if (dev->bulk_held_bound(fx2::kTsPipe) < kTsHeld) return push();
    // At the limit the bytes still go where the host's queued reads have room for them: a
    // read longer than the limit fills, and nothing waits in the ring meanwhile.
    if (dev->bulk_wanted(fx2::kTsPipe)) return push();
    // Else the bound is polled a while before the source flags itself and sleeps.
    if (dev->bulk_held_falls_under(fx2::kTsPipe, kTsHeld, kTsPolls)) return push();
    uint64_t gen;
    {
      // Flagged before the pipe is looked at: a take that brings it down to the resume mark,
      // or a read queued, after this look sees the flag and wakes the source.
      std::lock_guard g(flowM_);
      if (released_) return push();
      gen = flowGen_;
      flowWaiting_ = true;
    }
    if (!dev->connected() || dev->bulk_held(fx2::kTsPipe) < kTsHeld || dev->bulk_wanted(fx2::kTsPipe)) {
      {
        std::lock_guard g(flowM_);
        flowWaiting_ = false;
      }
      return push();
    }
    std::unique_lock l(flowM_);
    flowCv_.wait(l, [&] { return flowGen_ != gen || released_; });
    flowWaiting_ = false;
  }
}

void Fx2Stick::taken_from(const UsbDevice&, uint8_t endpoint, size_t held) {
  if (endpoint == fx2::kTsPipe) {
    // The source sets its flag before it looks at the pipe, and this take changed the pipe
    // before the flag is read here: a source that did not see the take is seen waiting.
    if (!flowWaiting_.load()) return;
    std::lock_guard g(flowM_);
    if (!flowWaiting_ || held > kTsResume) return;
  }
  taken();
}

void Fx2Stick::queued() {
  // The source sets its flag before it looks at the reads, and this read was queued before
  // the flag is read here: a source that did not see the read is seen waiting.
  if (flowWaiting_.load()) taken();
}

void Fx2Stick::taken() {
  {
    std::lock_guard g(flowM_);
    ++flowGen_;
  }
  flowCv_.notify_all();
}

void Fx2Stick::release_ts(bool on) {
  {
    std::lock_guard g(flowM_);
    released_ += on ? 1 : -1;
    ++flowGen_;
  }
  flowCv_.notify_all();
}

bool Fx2Stick::cpu_running() const {
  std::lock_guard g(m_);
  return !reset_;
}
uint64_t Fx2Stick::loads_while_running() const {
  std::lock_guard g(m_);
  return runningLoads_;
}
uint64_t Fx2Stick::reenumerations() const {
  std::lock_guard g(m_);
  return reenumerations_;
}
bool Fx2Stick::streaming() const { return tsOn_; }
uint8_t Fx2Stick::gpio() const {
  std::lock_guard g(m_);
  return gpio_;
}
int Fx2Stick::mode() const {
  std::lock_guard g(m_);
  return mode_;
}
bool Fx2Stick::powered_off() const {
  std::lock_guard g(m_);
  return poweredOff_;
}
std::vector<uint8_t> Fx2Stick::ram() const {
  std::lock_guard g(m_);
  return {ram_.begin(), ram_.end()};
}
std::vector<std::vector<uint8_t>> Fx2Stick::commands() const {
  std::lock_guard g(m_);
  return commands_;
}
uint32_t Fx2Stick::pseudo_commands(uint8_t which) const {
  std::lock_guard g(m_);
  return which == 0x58 ? pseudo58_ : which == 0x59 ? pseudo59_ : 0;
}
void Fx2Stick::set_pseudo(uint32_t value, const std::vector<uint8_t>& block) {
  std::lock_guard g(m_);
  pseudoValue_ = value;
  pseudoBlock_ = block;
  pseudoBlock_.resize(std::max<size_t>(64, (block.size() + 63) / 64 * 64), 0);
}
uint64_t Fx2Stick::ts_dropped() const { return tsDropped_; }

Fx2TvStick::Fx2TvStick(RfScenario& rf, const Options& o, const Edition& edition, bool paced)
    : Fx2Stick(o), edition_(edition), demod_(bus(), 0x14) {
  bus().attach8(0x1E, demod_);
  bus().attach8(0xC0, tuner_, &demod_);
  char text[13];
  std::snprintf(text, sizeof text, "%05u-FX2   ", unsigned(edition.product % 100000));
  eeprom_.load(20, std::vector<uint8_t>(text, text + 12));
  eeprom_.load(252, {0x00, 0x00, 0x00, 0x00});
  bus().attach8(0xA0, eeprom_);
  if (edition.remote) bus().attach8(IrReceiver::kAddr8, ir_);
  demod_.link(rf, tuner_);
  demod_.attach_ts(ts_port(), paced);
}

Fx2TvStick::~Fx2TvStick() { shut(); }

void Fx2TvStick::shut() {
  release_ts(true);
  demod_.detach_ts();
  release_ts(false);
}

}  // namespace hw

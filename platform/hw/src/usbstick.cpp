#include "hw/usbstick.h"

#include "hw/cx23885.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace hw {

namespace {

// Bridge registers the model gives meaning to.
constexpr uint16_t kGpioOutLow = 0x000, kGpioOutHigh = 0x001, kGpioDirLow = 0x002, kGpioDirHigh = 0x003;
constexpr uint16_t kI2cCommand = 0x200, kI2cStatus = 0x201, kI2cAddress = 0x203, kI2cWriteIndex = 0x204,
                   kI2cFifo = 0x205, kI2cReadIndex = 0x208, kI2cReadData = 0x209, kI2cEnable = 0x2FF;
constexpr uint16_t kTsEnable = 0x60B;
constexpr uint16_t kCaptureControl = 0x100, kFormatFull = 0x103, kFormatHalf = 0x104, kHStart = 0x110, kVStart = 0x112,
                   kHEnd = 0x114, kVEnd = 0x116;
constexpr uint8_t kCaptureRuns = 0xB3;
constexpr int kSourceLineBytes = 1440, kMaxWindowLines = 320;
constexpr size_t kRegisters = 0x1000;

constexpr uint8_t kStatusReadReady = 0x01, kStatusWriteDone = 0x04;

void put(std::vector<uint8_t>& v, std::initializer_list<uint8_t> bytes) { v.insert(v.end(), bytes); }
void put_endpoint(std::vector<uint8_t>& v, uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval) {
  put(v, {7, USB_DT_ENDPOINT, address, attributes, static_cast<uint8_t>(maxPacket),
          static_cast<uint8_t>(maxPacket >> 8), interval});
}

}  // namespace

std::vector<uint8_t> UsbStick::stick_device_descriptor() {
  // Stand-in vendor and product ids; composite device (class 0, the interfaces say).
  return {18, USB_DT_DEVICE, 0x00, 0x02, 0, 0, 0, 64, 0x69, 0x7A, 0x01, 0x0C, 0x00, 0x01, 1, 2, 0, 1};
}

std::vector<uint8_t> UsbStick::stick_configuration() {
  std::vector<uint8_t> c = {9, USB_DT_CONFIG, 0, 0, 3, 1, 0, 0xA0, 250};
  // Interface 0, the bridge: bandwidth of the video pipe per setting (bytes per microframe:
  // 0, 512, 1024, 2 x 768, 2 x 1024, 3 x 1024).
  const uint16_t video[6] = {0x0000, 0x0200, 0x0400, 0x0B00, 0x0C00, 0x1400};
  for (uint8_t alt = 0; alt < 6; ++alt) {
    put(c, {9, USB_DT_INTERFACE, 0, alt, 3, 0xFF, 0xFF, 0xFF, 0});
    put_endpoint(c, kBulkTs, 2, 512, 0);
    put_endpoint(c, kIsoVideo, 1, video[alt], 1);
    put_endpoint(c, kInterrupt, 3, 4, 8);
  }
  // Interface 1: USB Audio 1.0 control with its header, input terminal, feature unit and
  // output terminal.
  put(c, {9, USB_DT_INTERFACE, 1, 0, 0, 1, 1, 0, 0});
  put(c, {9, 0x24, 0x01, 0x00, 0x01, 40, 0, 1, 2});                // header, total 40, streaming interface 2
  put(c, {12, 0x24, 0x02, 1, 0x01, 0x02, 0, 2, 0x03, 0x00, 0, 0});  // input terminal 1: line connector, stereo
  put(c, {10, 0x24, 0x06, 2, 1, 1, 0x01, 0x00, 0x00, 0});          // feature unit 2 on terminal 1: mute
  put(c, {9, 0x24, 0x03, 3, 0x01, 0x01, 0, 2, 0});                 // output terminal 3: USB streaming
  // Interface 2: audio streaming, setting 0 without bandwidth, setting 1 at 48 kHz 16-bit stereo.
  put(c, {9, USB_DT_INTERFACE, 2, 0, 0, 1, 2, 0, 0});
  put(c, {9, USB_DT_INTERFACE, 2, 1, 1, 1, 2, 0, 0});
  put(c, {7, 0x24, 0x01, 3, 1, 0x01, 0x00});                  // general: terminal 3, PCM
  put(c, {11, 0x24, 0x02, 0x01, 2, 2, 16, 1, 0x80, 0xBB, 0x00});  // type I, 2 channels, 2 bytes, 48,000 Hz
  put(c, {9, USB_DT_ENDPOINT, kIsoAudio, 0x05, 192, 0, 4, 0, 0});  // 192 bytes every millisecond
  put(c, {7, 0x25, 0x01, 0x00, 0x00, 0x00, 0x00});
  c[2] = static_cast<uint8_t>(c.size());
  c[3] = static_cast<uint8_t>(c.size() >> 8);
  return c;
}

UsbStick::UsbStick(UsbSpeed speed)
    : UsbDevice(speed, stick_device_descriptor(), stick_configuration()), regs_(kRegisters, 0) {}

UsbStick::~UsbStick() {
  release_ts(true);
  std::lock_guard g(m_);
  session_.reset();
}

void UsbStick::wire_active_low(uint16_t lines, I2cDevice& chip) {
  std::lock_guard g(m_);
  wires_.push_back({lines, &chip});
  update_wires();
}

uint16_t UsbStick::gpio_out() const {
  std::lock_guard g(m_);
  return static_cast<uint16_t>(regs_[kGpioOutLow] | regs_[kGpioOutHigh] << 8);
}
uint16_t UsbStick::gpio_dir() const {
  std::lock_guard g(m_);
  return static_cast<uint16_t>(regs_[kGpioDirLow] | regs_[kGpioDirHigh] << 8);
}
uint8_t UsbStick::reg(uint16_t r) const {
  std::lock_guard g(m_);
  return r < kRegisters ? regs_[r] : 0;
}
uint64_t UsbStick::register_reads() const {
  std::lock_guard g(m_);
  return reads_;
}
std::vector<uint8_t> UsbStick::i2c_commands() const {
  std::lock_guard g(m_);
  return commands_;
}
uint64_t UsbStick::register_writes() const {
  std::lock_guard g(m_);
  return writes_;
}

void UsbStick::wire_serial_eeprom(Eeprom93c46* eeprom) {
  std::lock_guard g(m_);
  serial_ = eeprom;
}

void UsbStick::update_wires() {
  if (serial_) {
    const uint8_t out = regs_[kGpioOutLow];
    serial_->lines(out & 1, (out & 2) && (regs_[kGpioDirLow] & 2), out & 4);
  }
  const uint16_t out = static_cast<uint16_t>(regs_[kGpioOutLow] | regs_[kGpioOutHigh] << 8);
  const uint16_t dir = static_cast<uint16_t>(regs_[kGpioDirLow] | regs_[kGpioDirHigh] << 8);
  const uint16_t low = static_cast<uint16_t>(dir & ~out);
  for (auto& w : wires_) {
    const bool held = (low & w.lines) != 0;
    if (held != w.chip->in_reset()) w.chip->set_reset(held);
  }
}

void UsbStick::ts_input(const uint8_t* data, size_t length) {
  // Well below the limit the flow is not looked at: the bound is never under the true count.
  // At the limit it is polled a while before the source flags itself and sleeps.
  if (bulk_held_falls_under(kBulkTs, kTsHeld, kTsPolls)) {
    if (tsOn_) push_bulk(kBulkTs, data, length);
    return;
  }
  for (;;) {
    uint64_t gen;
    {
      // Flagged before the pipe is looked at: a take that brings it down to the resume mark
      // after this look sees the flag and wakes the source.
      std::lock_guard g(flowM_);
      if (!tsOn_ || released_) break;
      gen = flowGen_;
      flowWaiting_ = true;
    }
    if (!connected() || bulk_held(kBulkTs) < kTsHeld) break;
    std::unique_lock l(flowM_);
    flowCv_.wait(l, [&] { return flowGen_ != gen || released_; });
  }
  {
    std::lock_guard g(flowM_);
    flowWaiting_ = false;
  }
  if (tsOn_) push_bulk(kBulkTs, data, length);
}

void UsbStick::release_ts(bool on) {
  {
    std::lock_guard g(flowM_);
    released_ += on ? 1 : -1;
    ++flowGen_;
  }
  flowCv_.notify_all();
}

void UsbStick::bulk_taken(uint8_t) {
  // The source sets its flag before it looks at the pipe, and this take changed the pipe
  // before it reads the flag: a source that did not see the take is seen waiting here.
  if (!flowWaiting_.load()) return;
  // Exact while the source waits: it pushes nothing then.
  const size_t held = bulk_held_bound(kBulkTs);
  {
    std::lock_guard g(flowM_);
    if (!flowWaiting_ || held > kTsResume) return;
    ++flowGen_;
  }
  flowCv_.notify_all();
}

UsbResult UsbStick::vendor_request(const UsbSetup& s, uint8_t* data, uint32_t* length) {
  if (s.bmRequestType == 0xC0 && s.bRequest == 0x00) {
    if (!length || *length < 1 || !data) return UsbResult::Stall;
    if (s.wIndex >= kRegisters) return UsbResult::Stall;
    data[0] = read_register(s.wIndex);
    *length = 1;
    after_request();
    return UsbResult::Ok;
  }
  if (s.bmRequestType == 0x40 && s.bRequest == 0x01) {
    if (s.wIndex >= kRegisters || s.wValue > 0xFF) return UsbResult::Stall;
    write_register(s.wIndex, static_cast<uint8_t>(s.wValue));
    if (s.wIndex == kTsEnable) {
      {
        std::lock_guard g(flowM_);
        tsOn_ = s.wValue == 1;
        ++flowGen_;
      }
      flowCv_.notify_all();
    }
    if (length) *length = 0;
    after_request();
    return UsbResult::Ok;
  }
  return UsbResult::Stall;
}

// ---- Isochronous video ---------------------------------------------------------------------------

int UsbStick::CaptureWindow::line_bytes() const {
  const int start = std::clamp(hStart, 0, kSourceLineBytes), end = std::clamp(hEnd, 0, kSourceLineBytes);
  const int n = std::max(0, end - start) & ~3;
  return halfWidth ? (n / 2) & ~3 : n;
}
int UsbStick::CaptureWindow::lines() const { return std::clamp(vEnd - vStart, 0, kMaxWindowLines); }

UsbStick::CaptureWindow UsbStick::capture_window() const {
  std::lock_guard g(m_);
  auto word = [&](uint16_t r) { return int(regs_[r] | regs_[r + 1] << 8); };
  CaptureWindow w;
  w.running = regs_[kCaptureControl] == kCaptureRuns;
  w.halfWidth = regs_[kFormatHalf] == 1 && regs_[kFormatFull] == 0;
  w.hStart = word(kHStart);
  w.hEnd = word(kHEnd);
  w.vStart = word(kVStart);
  w.vEnd = word(kVEnd);
  return w;
}

void UsbStick::video_line(const CaptureWindow& w, int line, uint8_t* out) {
  const VideoField& f = field_;
  const bool is525 = !f.programme || timing(f.programme->standard).is525();
  const int firstPicture = is525 ? kFirstPictureLine525 : kFirstPictureLine625;
  const int fieldLine = w.halfWidth ? w.vStart + line + firstPicture - 1 : w.vStart + line + 1;
  // The whole 720-sample line as UYVY first, then the window of it.
  uint8_t full[kSourceLineBytes];
  for (int i = 0; i < kSourceLineBytes; i += 4) full[i] = full[i + 2] = 0x80, full[i + 1] = full[i + 3] = 16;
  if (fieldLine >= firstPicture) {
    const int picture = fieldLine - firstPicture;
    if (f.programme && picture < timing(f.programme->standard).active_lines / 2) {
      uint8_t yuy2[kSourceLineBytes];
      AnalogSource::render_line(*f.programme, f.frame, 2 * picture + (f.evenLines ? 0 : 1), yuy2);
      for (int i = 0; i < kSourceLineBytes; i += 2) full[i] = yuy2[i + 1], full[i + 1] = yuy2[i];
    }
  } else {
    const int firstVbi = is525 ? 10 : 6;
    const size_t row = size_t(fieldLine - firstVbi);
    const uint8_t* luma = fieldLine >= firstVbi && (row + 1) * 720 <= f.vbi.size() ? f.vbi.data() + row * 720 : nullptr;
    for (int i = 0; i < 720; ++i) full[2 * i + 1] = luma ? luma[i] : AnalogSource::kVbiBlank;
  }
  const int start = std::clamp(w.hStart, 0, kSourceLineBytes) & ~3;
  const int n = w.line_bytes();
  if (!w.halfWidth) {
    std::memcpy(out, full + start, size_t(n));
    return;
  }
  for (int o = 0; o < n; o += 4) {
    const uint8_t* a = full + start + 2 * o;
    out[o] = a[0], out[o + 1] = a[1], out[o + 2] = a[2], out[o + 3] = a[5];
  }
}

// ---- Isochronous sound ---------------------------------------------------------------------------

uint32_t UsbStick::audio_packet(uint64_t frame, uint8_t* packet, uint32_t max) {
  // One packet a millisecond (the endpoint's interval): the 48 stereo samples of that
  // millisecond of the programme's time line, silence without a programme.
  const uint64_t perMs = speed() == UsbSpeed::High ? 8 : 1;
  const uint32_t frames = std::min<uint32_t>(kAudioFramesPerMs, max / 4);
  int16_t pcm[kAudioFramesPerMs * 2] = {};
  if (const std::optional<AnalogProgramme> p = picture())
    AnalogSource::pcm(*p, AnalogSource::Listen::Stereo, frame / perMs * kAudioFramesPerMs, pcm, frames);
  std::memcpy(packet, pcm, frames * 4u);
  return frames * 4u;
}

uint32_t UsbStick::iso_packet(uint8_t endpoint, uint64_t frame, uint8_t* packet, uint32_t max) {
  if (endpoint == kIsoAudio) return audio_packet(frame, packet, max);
  if (endpoint != kIsoVideo || max < 9) return 0;
  const CaptureWindow w = capture_window();
  if (!w.running) return 0;
  // Which field the microframe falls in, and how far into it: fields begin at the first
  // microframe at or after their start time.
  const VideoTiming& t = timing(field_.programme ? field_.programme->standard : TvStandard::NtscM);
  const uint64_t a = 2ull * t.frame_rate_num * uint64_t(frame_interval()), b = uint64_t(t.frame_rate_den) * 10000000ull;
  const uint64_t index = frame * a / b;
  const uint64_t first = (index * b + a - 1) / a;
  if (index != field_.index) {
    field_.index = index;
    field_.programme = picture();
    field_.evenLines = index & 1;  // field 2 (the odd lines) first in each frame
    field_.frame = index / 2;
    field_.vbi = field_.programme ? AnalogSource::render_vbi(*field_.programme, field_.frame, field_.evenLines ? 0 : 1,
                                                             13500000, 720, kVbiStart10ns)
                                  : std::vector<uint8_t>();
    field_.cachedLine = -1;
  }
  const uint64_t j = frame - first;
  const uint32_t header = j == 0 ? 8 : 4;
  const uint64_t offset = j == 0 ? 0 : (max - 8) + (j - 1) * (max - 4);
  const int lineBytes = w.line_bytes();
  const uint64_t total = uint64_t(lineBytes) * uint64_t(w.lines());
  if (offset >= total) return 0;
  const uint32_t n = uint32_t(std::min<uint64_t>(max - header, total - offset));
  std::memset(packet, 0, header);
  packet[0] = uint8_t((j == 0 ? 0x80 : 0) | (field_.evenLines ? 0x40 : 0));
  field_.line.resize(size_t(lineBytes));
  for (uint32_t done = 0; done < n;) {
    const uint64_t at = offset + done;
    const int line = int(at / uint64_t(lineBytes));
    const uint32_t in = uint32_t(at % uint64_t(lineBytes));
    if (line != field_.cachedLine) {
      video_line(w, line, field_.line.data());
      field_.cachedLine = line;
    }
    const uint32_t take = std::min<uint32_t>(n - done, uint32_t(lineBytes) - in);
    std::memcpy(packet + header + done, field_.line.data() + in, take);
    done += take;
  }
  return header + n;
}

// ---- 93C46 ---------------------------------------------------------------------------------------

void Eeprom93c46::record() {
  const bool so = phase_ == Phase::ReadOut ? out_ : busy_ == 0;
  const uint8_t v = uint8_t((select_ ? 1 : 0) | (clock_ ? 2 : 0) | (si_ ? 4 : 0) | (so ? 8 : 0));
  if (trace_.empty() || trace_.back() != v) trace_.push_back(v);
}

std::string Eeprom93c46::vcd() const {
  std::string out = "$timescale 1 us $end\n$scope module stick $end\n$var wire 1 a cs $end\n$var wire 1 b sk $end\n"
                    "$var wire 1 c si $end\n$var wire 1 d so $end\n$upscope $end\n$enddefinitions $end\n";
  for (size_t i = 0; i < trace_.size(); ++i) {
    out += "#" + std::to_string(i * 10) + "\n";
    const char ids[4] = {'a', 'b', 'c', 'd'};
    for (int k = 0; k < 4; ++k) {
      const bool now = trace_[i] >> k & 1, before = i ? (trace_[i - 1] >> k & 1) : !now;
      if (now != before) out += std::string(1, now ? '1' : '0') + ids[k] + "\n";
    }
  }
  out += "#" + std::to_string(trace_.size() * 10) + "\n";
  return out;
}

void Eeprom93c46::lines(bool clock, bool data, bool select) {
  si_ = data;
  struct Record {
    Eeprom93c46* e;
    ~Record() { e->record(); }
  } rec{this};
  if (!select) {
    if (select_ && phase_ == Phase::Done && (shift_ & 0x80000000u)) {
      // A write or erase runs once select falls.
      busy_ = busyPolls_;
    }
    select_ = false;
    clock_ = clock;
    phase_ = Phase::Idle;
    shift_ = 0;
    bits_ = 0;
    out_ = true;
    return;
  }
  select_ = true;
  const bool rising = clock && !clock_;
  clock_ = clock;
  if (rising) bit(data);
}

bool Eeprom93c46::data_out() {
  if (phase_ == Phase::ReadOut) return out_;
  if (busy_ > 0) {
    --busy_;
    return false;
  }
  return true;
}

void Eeprom93c46::bit(bool b) {
  char text[32];
  switch (phase_) {
    case Phase::Idle:
      if (b && busy_ == 0) {
        phase_ = Phase::Command;
        shift_ = 0;
        bits_ = 0;
      }
      return;
    case Phase::Command: {
      shift_ = shift_ << 1 | (b ? 1 : 0);
      if (++bits_ < 8) return;
      const int op = int(shift_ >> 6) & 3;
      address_ = int(shift_ & 63);
      bits_ = 0;
      if (op == 2) {
        phase_ = Phase::ReadOut;
        data_ = words_[size_t(address_)];
        out_ = false;  // the dummy zero
        std::snprintf(text, sizeof text, "READ %02X", address_);
        log_.push_back(text);
      } else if (op == 1) {
        phase_ = Phase::WriteIn;
        data_ = 0;
      } else if (op == 3) {
        if (enabled_) words_[size_t(address_)] = 0xFFFF;
        std::snprintf(text, sizeof text, "ERASE %02X", address_);
        log_.push_back(text);
        phase_ = Phase::Done;
        shift_ = enabled_ ? 0x80000000u : 0;
      } else {
        const int sub = address_ >> 4;
        if (sub == 3) enabled_ = true, log_.push_back("EWEN");
        if (sub == 0) enabled_ = false, log_.push_back("EWDS");
        if (sub == 2 && enabled_) words_.fill(0xFFFF), log_.push_back("ERAL");
        phase_ = Phase::Done;
        shift_ = 0;
      }
      return;
    }
    case Phase::ReadOut:
      // Each rising edge puts the next bit out, most significant first; then the next word.
      out_ = (data_ & 0x8000) != 0;
      data_ = uint16_t(data_ << 1);
      if (++bits_ == 16) {
        address_ = (address_ + 1) & 63;
        bits_ = 0;
        data_ = words_[size_t(address_)];
      }
      return;
    case Phase::WriteIn:
      data_ = uint16_t(data_ << 1 | (b ? 1 : 0));
      if (++bits_ == 16) {
        if (enabled_) words_[size_t(address_)] = data_;
        std::snprintf(text, sizeof text, "WRITE %02X %04X", address_, data_);
        log_.push_back(text);
        phase_ = Phase::Done;
        shift_ = enabled_ ? 0x80000000u : 0;
      }
      return;
    case Phase::Done: return;
  }
}

// ---- The stick on its board bus ----------------------------------------------------------------

UsbTvStick::UsbTvStick(RfScenario& rf, const Options& o)
    : UsbStick(o.speed), tuner_(5000, o.tunerFirmwareBytes, 2),
      reception_(std::make_unique<Xc5000Reception>(tuner_)),
      demod_(bus()) {
  bus().attach8(kq4417::kAddress, demod_);
  bus().attach8(0xC2, tuner_, o.tunerBehindDemod ? &demod_ : nullptr);
  bus().attach8(0xA0, eeprom_);
  // The stick's identity block as the EEPROM's first bytes.
  eeprom_.load(0, {'K', 'Q', '4', '4', '1', '7', 0x01, 0x00});
  tuner_.link(rf, tuner_);
  demod_.link(rf, *reception_);
  demod_.set_reception(Reception{Standard::Analog});
  wire_active_low(kTunerLines, tuner_);
  wire_serial_eeprom(&serial_eeprom_);
  port_.connect([this](const uint8_t* d, size_t n) { ts_input(d, n); });
  demod_.attach_ts(port_, o.paced);
}

UsbTvStick::~UsbTvStick() { shut(); }

void UsbTvStick::set_analog(const AnalogSource* source) { analog_ = source; }

std::optional<AnalogProgramme> UsbTvStick::picture() {
  const AnalogSource* source = analog_;
  if (!source) return std::nullopt;
  const uint8_t input = demod_.reg(kDecoderInput);
  if (input == kInputTv) {
    const std::optional<uint64_t> hz = tuner_.tuned_hz();
    return hz ? source->at_frequency(*hz) : std::nullopt;
  }
  return source->at_jack(input == 0x20 || input == 0x28 || input == 0x2B ? 0 : 1);
}

void UsbTvStick::after_request() {
  if (!demod_.lock_changed()) return;
  release_ts(true);  // a player held back by a full pipe must see its stop
  demod_.apply_lock();
  release_ts(false);
}

void UsbTvStick::shut() {
  release_ts(true);
  demod_.detach_ts();
  release_ts(false);
}

uint8_t UsbStick::read_register(uint16_t r) {
  std::lock_guard g(m_);
  ++reads_;
  switch (r) {
    case kI2cStatus: return status_;  // never busy: every command runs whole when written
    case kI2cReadData: return readData_;
    case kGpioOutLow:
      // Line 1 as an input while the serial EEPROM is selected reads its data out.
      if (serial_ && !(regs_[kGpioDirLow] & 2) && (regs_[kGpioOutLow] & 4))
        return uint8_t((regs_[r] & ~2) | (serial_->data_out() ? 2 : 0));
      return regs_[r];
    default: return regs_[r];
  }
}

void UsbStick::write_register(uint16_t r, uint8_t v) {
  std::lock_guard g(m_);
  ++writes_;
  if (r == kI2cFifo && regs_[kI2cEnable]) {
    // The FIFO holds four bytes; more before a send command are lost, as on the chip.
    if (fifo_.size() < 4) fifo_.push_back(v);
    regs_[r] = v;
    return;
  }
  regs_[r] = v;
  if (r == kI2cCommand) {
    commands_.push_back(v);
    i2c_command(v);
  }
  if (r <= kGpioDirHigh) update_wires();
}

// One command of the I2C master. FIFO mode (enable 1): 0x41/0x01 send the FIFO (continue /
// stop), 0x60/0x20 read a byte (continue / stop), a read after writes being a repeated start.
// Indexed mode (enable 0): 0x01 writes index 0x204 and the FIFO byte, 0x20 reads at index 0x208.
// 0x80 resets the controller.
void UsbStick::i2c_command(uint8_t cmd) {
  const uint8_t addr = regs_[kI2cAddress] & 0xFE;
  if (cmd == 0x80) {
    session_.reset();
    fifo_.clear();
    status_ = 0;
    return;
  }
  if (cmd == 0x00) return;
  const bool stop = !(cmd & 0x40);
  if (!regs_[kI2cEnable]) {
    // Indexed single-byte transactions, each whole.
    session_.reset();
    I2cBus::Session s(bus_);
    if ((cmd & 0x3F) == 0x01) {
      if (s.start(addr)) {
        s.write(regs_[kI2cWriteIndex]);
        s.write(regs_[kI2cFifo]);
      }
      status_ = kStatusWriteDone;
    } else if ((cmd & 0x3F) == 0x20) {
      readData_ = 0xFF;
      if (s.start(addr) && s.write(regs_[kI2cReadIndex]) && s.start(addr | 1)) readData_ = s.read();
      status_ = kStatusReadReady;
    }
    fifo_.clear();
    return;
  }
  if ((cmd & 0x3F) == 0x01) {
    if (!session_ || sessionReads_) {
      if (!session_) session_ = std::make_unique<I2cBus::Session>(bus_);
      session_->start(addr);
      sessionReads_ = false;
    }
    for (uint8_t b : fifo_) session_->write(b);
    fifo_.clear();
    status_ = kStatusWriteDone;
  } else if ((cmd & 0x3F) == 0x20) {
    if (!session_ || !sessionReads_) {
      if (!session_) session_ = std::make_unique<I2cBus::Session>(bus_);
      session_->start(addr | 1);
      sessionReads_ = true;
    }
    readData_ = session_->read();
    status_ = kStatusReadReady;
  } else {
    return;
  }
  if (stop) session_.reset();
}

}  // namespace hw

// Simulated board buses: an I2C bus with pluggable chip models, GPIO lines wired to chip
// reset pins, an RF scenario saying what is on air, and a trace of the exact bytes moved.
// Addresses in the trace and in the master are 8-bit (write address, read bit set on reads);
// chips attach by their 7-bit address.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ks/i2c.h"

namespace hw {

// ---- trace ---------------------------------------------------------------------------------

struct I2cMessage {
  uint8_t addr8 = 0;  // write address; the read bit is implied by `read`
  bool read = false;
  std::vector<uint8_t> data;
  bool nack = false;  // the address or the last data byte was not acknowledged
};

struct TraceEntry {
  enum class Kind { Transfer, Forwarded, Gpio };
  Kind kind = Kind::Transfer;
  std::vector<I2cMessage> msgs;  // one transaction: repeated starts between messages
  uint32_t mask = 0, value = 0;  // GPIO
  // "W C2 06 B0 8E 02", "W 1E 06 ; R 1F 26" (repeated start), "> W C0 .." (sent by a chip
  // on its far side), "G 01=00" (GPIO mask=value), " NACK" appended where refused.
  std::string text() const;
};

// The board's log of bus and GPIO activity. Its lock is the board lock: a bus transaction
// (with whatever a chip forwards while handling it) and a GPIO change each run whole under
// it, as the capture driver's I2C master and GPIO accessor serialise their users.
class Trace {
 public:
  void add(TraceEntry e) {
    std::lock_guard<std::recursive_mutex> g(m_);
    entries_.push_back(std::move(e));
  }
  void set(size_t i, TraceEntry e) {
    std::lock_guard<std::recursive_mutex> g(m_);
    entries_.at(i) = std::move(e);
  }
  std::vector<TraceEntry> entries() const {
    std::lock_guard<std::recursive_mutex> g(m_);
    return entries_;
  }
  std::vector<std::string> lines() const;
  // Lines of the transactions that address `addr8` (either direction).
  std::vector<std::string> lines_for(uint8_t addr8) const;
  void clear() {
    std::lock_guard<std::recursive_mutex> g(m_);
    entries_.clear();
  }
  size_t size() const {
    std::lock_guard<std::recursive_mutex> g(m_);
    return entries_.size();
  }
  std::recursive_mutex& board_lock() const { return m_; }

 private:
  mutable std::recursive_mutex m_;
  std::vector<TraceEntry> entries_;
};

std::string hex_bytes(const std::vector<uint8_t>& v);

// ---- devices -------------------------------------------------------------------------------

class I2cDevice {
 public:
  virtual ~I2cDevice() = default;
  // Addressed after a start or repeated start; false = address not acknowledged.
  virtual bool start(bool read) {
    (void)read;
    return true;
  }
  // One byte from the master; false = not acknowledged.
  virtual bool write(uint8_t b) = 0;
  virtual uint8_t read() = 0;
  virtual void stop() {}
  // The chip's reset pin (active low). While held the chip does not answer; releasing it
  // brings the chip to its power-on state.
  void set_reset(bool held);
  bool in_reset() const { return reset_held_; }
  virtual void power_on_reset() {}

 private:
  bool reset_held_ = false;
};

// A chip that passes bus traffic to devices behind it (tuner gate, I2C repeater).
class Gate {
 public:
  virtual ~Gate() = default;
  virtual bool gate_open() const = 0;
  // A transaction went through the gate (repeaters that close after one use).
  virtual void gate_used() {}
};

class I2cBus {
 public:
  explicit I2cBus(Trace& trace) : trace_(trace) {}
  void attach(uint8_t addr7, I2cDevice& dev, Gate* behind = nullptr);
  void attach8(uint8_t addr8, I2cDevice& dev, Gate* behind = nullptr) { attach(addr8 >> 1, dev, behind); }
  void detach(uint8_t addr7) { devices_.erase(addr7); }
  // One transaction (start, messages separated by repeated starts, stop). True when every
  // address and written byte was acknowledged; read data lands in the messages.
  bool transfer(std::vector<I2cMessage>& msgs);
  // A write that chip `from` makes on its far side (a demodulator writing its tuner).
  bool forward_write(const Gate* from, uint8_t addr8, const std::vector<uint8_t>& data);
  // A whole transaction a chip's own I2C master runs on its far side (writes and reads).
  bool forward(const Gate* from, std::vector<I2cMessage>& msgs) { return run(msgs, from); }
  Trace& trace() { return trace_; }

  // One transaction taken a step at a time, for masters that work byte by byte (the wire-level
  // front end). Each call takes the board lock for its own step; stop() (or the destructor)
  // ends the transaction and logs it like transfer() does.
  class Session {
   public:
    explicit Session(I2cBus& bus) : bus_(bus) {}
    ~Session() { stop(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // Start or repeated start with an 8-bit address (read bit included); true when acknowledged.
    bool start(uint8_t addr8);
    bool write(uint8_t b);  // true when acknowledged
    uint8_t read();
    void stop();
    bool active() const { return slot_ != kNone; }

   private:
    static constexpr size_t kNone = ~size_t(0);
    I2cBus& bus_;
    std::vector<I2cMessage> msgs_;
    I2cDevice* dev_ = nullptr;
    std::vector<I2cDevice*> addressed_;
    std::set<Gate*> passed_;
    size_t slot_ = kNone;
  };

 private:
  struct Slot {
    I2cDevice* dev;
    Gate* behind;
  };
  bool run(std::vector<I2cMessage>& msgs, const Gate* forwarder);
  Trace& trace_;
  std::map<uint8_t, Slot> devices_;
};

// The capture driver's I2C master over a simulated bus.
class I2cMaster : public ks::I2cImp {
 public:
  explicit I2cMaster(I2cBus& bus) : bus_(bus) {}
  void AddRef() override { ++refs_; }
  void Release() override { --refs_; }
  void SetClockRate(uint32_t hz) override { clock_ = hz; }
  bool Read(uint8_t addr8, uint32_t length, uint8_t* buffer) override;
  bool Write(uint8_t addr8, uint32_t length, const uint8_t* buffer) override;
  bool WriteThenRead(uint8_t addr8, uint32_t wlength, const uint8_t* wbuffer, uint32_t rlength,
                     uint8_t* rbuffer) override;
  int refs() const { return refs_; }
  uint32_t clock_rate() const { return clock_; }
  // Bytes written while the bit-banged engine (clock 0) was selected.
  uint64_t bitbang_bytes() const { return bitbang_bytes_; }

 private:
  I2cBus& bus_;
  std::atomic<int> refs_{0};
  std::atomic<uint32_t> clock_{100000};
  std::atomic<uint64_t> bitbang_bytes_{0};
};

// Board GPIO lines; lines can be wired to chip reset pins (active low).
class Gpio : public ks::GpioAccessor {
 public:
  explicit Gpio(Trace& trace) : trace_(trace) {}
  void setBits(uint32_t mask, uint32_t value) override;
  uint32_t getInputs() override { return inputs_; }
  void wire_reset(uint32_t line_mask, I2cDevice& dev) { wires_.push_back({line_mask, &dev}); }
  uint32_t outputs() const { return state_; }
  uint32_t directions() const { return outputs_; }
  bool level(uint32_t line_mask) const { return (state_ & line_mask) != 0; }
  void set_inputs(uint32_t v) { inputs_ = v; }

 private:
  struct Wire {
    uint32_t mask;
    I2cDevice* dev;
  };
  Trace& trace_;
  uint32_t state_ = 0xFFFFFFFF;  // pulled up until driven
  uint32_t outputs_ = 0;
  uint32_t inputs_ = 0;
  std::vector<Wire> wires_;
};

// ---- RF ------------------------------------------------------------------------------------

enum class Standard { Analog, Vsb8, Qam64, Qam256, Dvbt, Dvbs, Tdmb };

struct Feed;

struct AnalogProgramme;  // hw/analog.h
struct Ensemble;         // hw/eti.h

struct Carrier {
  uint64_t freq_hz = 0;  // centre the tuner has to land on
  Standard standard = Standard::Analog;
  int snr_cdb = 2500;      // hundredths of a dB
  int strength_pct = 80;
  int raw_quality = -1;    // when >= 0: raw quality register value a chip reports as is
  uint32_t bandwidth_hz = 0;  // DVB-T channel bandwidth (0: any)
  // DVB-S transponder: symbol rate (symbols/s), FEC ("3/4"), polarisation ('V' or 'H'),
  // universal LNB band (0 low, 1 high), DiSEqC port (1-4, 0: none).
  uint32_t symbol_rate = 0;
  std::string fec = {};
  char polarisation = 0;
  int lnb_band = 0;
  int diseqc_port = 0;
  uint64_t capture_range_hz = 0;  // lock range a demodulator has on it (0: the chip's own)
  std::shared_ptr<const Feed> feed = {};  // the transport stream it carries (none: no packets)
  std::shared_ptr<const AnalogProgramme> analog = {};  // what an analog carrier sends
  std::shared_ptr<const Ensemble> ensemble = {};  // a DAB / T-DMB carrier's ETI-NI frames
  // DVB-T transmission parameters (EN 300 744): mode 0 2K, 1 8K, 2 4K; guard 0-3 = 1/32, 1/16,
  // 1/8, 1/4; constellation 0 QPSK, 1 16-QAM, 2 64-QAM; code rates 0-4 = 1/2, 2/3, 3/4, 5/6,
  // 7/8. The defaults are the most common Australian set.
  struct DvbtParams {
    int mode = 1, guard = 1, constellation = 2, hp_rate = 2, lp_rate = 2, hierarchy = 0, alpha = 1;
  } dvbt = {};
};

// What is on air. Demodulator models ask it about the frequency their tuner landed on.
// Carriers keep their place once added (pointers stay valid until clear()); tests take them
// off air, bring them back and fade them while demodulators listen.
class RfScenario {
 public:
  void add(const Carrier& c) {
    std::lock_guard<std::mutex> g(m_);
    carriers_.push_back(Entry{c, true});
  }
  void clear() {
    std::lock_guard<std::mutex> g(m_);
    carriers_.clear();
  }
  const Carrier* find(uint64_t hz, uint64_t tolerance_hz) const;
  size_t size() const {
    std::lock_guard<std::mutex> g(m_);
    return carriers_.size();
  }
  // The carrier nearest `hz` (on air or not).
  Carrier* at(uint64_t hz);
  bool set_on_air(uint64_t hz, bool on);
  bool on_air(const Carrier* c) const;
  // New strength and SNR of the carrier at `hz` (a fade); false when there is none.
  bool fade(uint64_t hz, int strength_pct, int snr_cdb);

 private:
  struct Entry {
    Carrier c;
    bool on;
  };
  mutable std::mutex m_;
  std::deque<Entry> carriers_;
};

// Implemented by tuner models: where the tuner is tuned now.
class TunedSource {
 public:
  virtual ~TunedSource() = default;
  virtual std::optional<uint64_t> tuned_hz() const = 0;
  // The vision carrier of an analog channel the tuner puts on its analog IF (where that IF
  // differs from the channel centre's, as 45.75 MHz beside 44 MHz on NTSC tuners).
  virtual std::optional<uint64_t> vision_hz() const { return tuned_hz(); }
};

// A simulated board: bus, master, GPIO and RF, sharing one trace.
struct Board {
  Trace trace;
  I2cBus bus{trace};
  I2cMaster master{bus};
  Gpio gpio{trace};
  RfScenario rf;
};

}  // namespace hw

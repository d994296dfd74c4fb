// The DiBcom front-end layer of the PCIe chip library: the DiB7070P front end built from the
// DiB7000P COFDM demodulator and the DiB0070 silicon tuner, with its own objects, operation
// tables (any entry may be absent) and I2C layers: the board adapter over `CTunerI2c`, routed
// transfers, and the demodulator's on-chip I2C master with its tuner gate. Operations answer
// 0 for success and non-zero for failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chiplib/base.h"
#include "ks/ks.h"

namespace frontend::dibcom {

constexpr uint32_t kPoolTag = ks::pool_tag("Vlmo");

struct I2cInterface;

struct I2cMsg {
  uint8_t addr = 0;  // 8-bit write address
  const uint8_t* wbuf = nullptr;
  uint8_t wlen = 0;
  uint8_t* rbuf = nullptr;
  uint8_t rlen = 0;
  uint32_t routed = 0;              // non-zero: open `iface` first
  I2cInterface* iface = nullptr;
};

// A road for messages: the board adapter or an interface of the on-chip master.
class I2cPort {
 public:
  virtual ~I2cPort() = default;
  virtual int Xfer(const I2cMsg& m) = 0;
};

// Something a routed message opens first (the tuner gate).
struct I2cInterface {
  virtual ~I2cInterface() = default;
  virtual int Select(uint8_t addr, int on) = 0;
};

// "DiBcom I2C over SPP": the board adapter.
class Adapter : public I2cPort {
 public:
  // Null when the pool refuses.
  static Adapter* Create(chiplib::CTunerI2c* board);
  void Release();
  // Routed transfer: closes or switches the open interface as the message asks, then sends.
  int Xfer(const I2cMsg& m) override;
  // The board transfer alone (0 when the board call succeeded).
  int Transfer(const I2cMsg& m);
  const char* name() const { return name_; }
  I2cInterface* open_interface() const { return open_; }

 private:
  Adapter() = default;
  char name_[64] = {};
  chiplib::CTunerI2c* board_ = nullptr;
  I2cInterface* open_ = nullptr;
  uint8_t open_addr_ = 0;
};

// Bandwidth codes: 0 = 8 MHz, 1 = 7, 2 = 6, 3 = 5, 4 = 4.5, 5 = 3.5, 6 = 3, 7 = 1.75, 8 = 1.5.
uint32_t BandwidthKhz(uint32_t code);

// Channel record shared with the binding; -1 in a transmission field asks for a search.
struct Channel {
  uint32_t freq_khz = 0;
  uint8_t bw = 0;
  int16_t mode = -1, guard = -1, inversion = -1, constellation = -1, native = -1, hierarchy = -1,
          priority = -1, alpha = -1, hp_rate = -1, lp_rate = -1;
  uint8_t spare[2] = {};
};
static_assert(sizeof(Channel) == 28 && offsetof(Channel, mode) == 6 && offsetof(Channel, lp_rate) == 24);

struct Status {
  uint32_t errors = 0;
  uint8_t bit3 = 0;
  uint8_t lock = 0;
  uint8_t strength = 0;
};

struct Monitor {
  uint32_t agc1 = 0, agc2 = 0;
  uint16_t agc_global = 0;
  uint8_t flags[15] = {};  // bits 15..3, 1, 0 of 509; flags[9] is the lock
  uint16_t v400 = 0;
  int16_t v399 = 0;
  uint16_t noise_m = 0;
  int16_t noise_e = 0;
  uint16_t signal_m = 0;
  int16_t signal_e = 0;
  uint16_t v481m = 0;
  int16_t v481e = 0;
  uint32_t errors = 0;
  uint16_t v506 = 0, v508 = 0;
  int32_t v429 = 0;
  uint32_t v427 = 0;
  uint32_t internal_khz = 0;
  uint8_t bw = 0;
  int32_t v425 = 0;
  uint8_t inverted = 0;
  uint32_t v21 = 0;
  uint16_t v488 = 0;
  Channel channel;
  uint8_t f485a = 0, f485b = 0;
  uint16_t v484a = 0, v484b = 0;
  uint16_t v392 = 0, v393 = 0, v397 = 0;
  uint8_t baseband = 0;
  int32_t cfg[3] = {};
  uint32_t sampling_khz = 0;
  uint8_t lock() const { return flags[9]; }
};

struct BandwidthConfig {
  uint32_t internal_khz, sampling_khz;
  uint8_t p[10];
  uint16_t converter;
  uint32_t if_word, timing, crystal_hz;
};
// The row for a board crystal (kHz): 12,000, 13,000, or the 30 MHz row for anything else.
const BandwidthConfig& BandwidthFor(uint32_t crystal_khz);

struct AgcRecord {
  uint16_t caps, r75, r76, r77;
  uint8_t alpha;
  uint16_t lock_threshold, wbd_sel, wbd_ref;
  uint8_t u, v;
  uint16_t r107, r108, r109, r110;
  uint8_t b[9];
  uint8_t m1, e1, m2, e2, x;
};
extern const AgcRecord kBoardAgc;

class Dib7000p;
class Dib0070;
struct FrontEnd;

struct Dib7000pConfig {
  uint8_t output_188 = 1;
  uint8_t hostbus_diversity = 0;
  uint8_t tuner_is_baseband = 1;
  int (*lna_update)(FrontEnd*, uint16_t agc) = nullptr;
  const AgcRecord* agc = &kBoardAgc;
  const BandwidthConfig* bw = nullptr;
  uint16_t gpio_dir = 0xFFEF, gpio_val = 0x0010, gpio_pwm = 0xFFFF, pwm_div = 0;
  int (*agc_control)(FrontEnd*, int flag) = nullptr;
  uint8_t spur_protect = 1;
  int32_t monitor_words[3] = {0, 60, -14};
};

struct Dib0070Config {
  uint8_t i2c_addr = 0xC0;
  int (*reset)(FrontEnd*, int flag) = nullptr;
  int (*sleep)(FrontEnd*, int flag) = nullptr;
  int32_t uhf_offset_khz = 0, vhf_offset_khz = 0;
  uint8_t osc_buffer = 0;
  uint32_t clock_khz = 12000;
  uint8_t clock_pad = 0;
  uint8_t inverted = 0;
};

// The one board record that uses this front end (48 bytes on the original).
struct BoardRecord {
  uint8_t output_188 = 1, hostbus_diversity = 0;
  int (*lna_update)(FrontEnd*, uint16_t) = nullptr;
  uint16_t gpio_dir = 0xFFEF, gpio_val = 0x0010, gpio_pwm = 0xFFFF;
  int32_t uhf_offset_khz = 0, vhf_offset_khz = 0;
  uint8_t osc_buffer = 0;
  uint32_t crystal_khz = 12000;
  uint8_t clock_pad = 0, tuner_route = 1, inverted = 0;
};
extern const BoardRecord kBoard;

// Operation tables (slot order of the originals; a null entry is absent).
struct DemodOps {
  uint64_t caps;
  int (*Init)(Dib7000p*);
  int (*Sleep)(Dib7000p*);
  int (*SetBandwidth)(Dib7000p*, uint8_t code);
  int (*Tune)(Dib7000p*, const Channel*);
  int (*StartSearch)(Dib7000p*, const Channel*);
  int (*PollSearch)(Dib7000p*);
  int (*GetChannel)(Dib7000p*, Channel*);
  int (*SetDiversityIn)(Dib7000p*, int on);
  int (*SetOutputMode)(Dib7000p*, int mode);
  int (*EnablePidFilter)(Dib7000p*, int on);
  int (*SetPidFilter)(Dib7000p*, int index, uint16_t pid, int on);
  int (*SetWbdRef)(Dib7000p*, uint16_t value);
  uint16_t (*GetWbdRef)(Dib7000p*);
  int (*GetStatus)(Dib7000p*, Status*);
  uint32_t (*ControlTimf)(Dib7000p*, int action, uint32_t value);
  int (*GetMonitor)(Dib7000p*, Monitor*);
  void* empty[4];
  void (*Release)(Dib7000p*);
};

struct TunerOps {
  int (*Init)(Dib0070*);
  int (*Sleep)(Dib0070*);
  int (*Tune)(Dib0070*, const Channel*);
  int (*SetBandwidth)(Dib0070*, const Channel*);
  int (*TuneOffset)(Dib0070*, const Channel*);
  void (*Release)(Dib0070*);
};

// The DiB7000P's on-chip I2C master (type 11, base register 1024) and its six interfaces.
class OnChipMaster {
 public:
  void Setup(Dib7000p* owner, Adapter* parent, uint16_t base = 1024, uint8_t type = 11);
  I2cPort* Interface(int i) { return i >= 0 && i < 6 ? &ifaces_[i] : nullptr; }
  I2cInterface* Gate() { return &gate_; }
  int Write(const I2cMsg& m, bool stop);
  int Read(const I2cMsg& m);
  int WaitDone();
  int SelectInterface(uint8_t n);
  uint8_t current_interface() const { return current_; }

 private:
  struct Iface : I2cPort {
    OnChipMaster* m = nullptr;
    uint8_t n = 0;
    int Xfer(const I2cMsg& msg) override;
  };
  struct GateIf : I2cInterface {
    OnChipMaster* m = nullptr;
    uint8_t addr = 0;
    int Select(uint8_t a, int on) override;
  };
  int WriteReg(uint16_t reg, uint16_t v);
  int ReadReg(uint16_t reg, uint16_t* v);
  Dib7000p* owner_ = nullptr;
  Adapter* parent_ = nullptr;
  uint16_t base_ = 1024;
  uint8_t type_ = 11;
  uint8_t current_ = 0xFF;
  Iface ifaces_[6];
  GateIf gate_;
};

class Dib7000p {
 public:
  char name[64] = {};
  DemodOps ops = {};

  // Register access: 12-bit address, 16-bit value; 0 on success.
  int Write(uint16_t reg, uint16_t v);
  int Read(uint16_t reg, uint16_t* v);
  uint16_t Rd(uint16_t reg);  // 0 when the read fails

  int Reset();
  int SetPowerMode(int mode);
  int SetAdcState(int state);
  int SetOutputMode(int mode);
  int SetGpio(int n, int value);
  int Restart();
  int UpdateTiming();
  int SpurProtect(uint32_t freq_khz, uint8_t bw);
  int SetChannel(const Channel& ch, int sequence);
  int IdentityCheck();
  void ProgramPll();

  uint8_t addr = 0x12;
  Adapter* adapter = nullptr;
  Dib7000pConfig cfg;
  OnChipMaster master;
  uint8_t bw = 0;
  uint32_t timing = 0;
  uint16_t wbd_ref = 0;
  uint16_t gpio_dir = 0, gpio_val = 0;
  Channel current;
  FrontEnd* fe = nullptr;
};

class Dib0070 {
 public:
  char name[60] = {};
  uint32_t header_word = 3;
  TunerOps ops = {};

  int Write(uint8_t reg, uint16_t v);
  uint16_t Rd(uint8_t reg);

  FrontEnd* fe = nullptr;
  Dib0070Config cfg;
  I2cPort* port = nullptr;
  uint16_t wbd_offset = 0;
  uint8_t revision = 0;
};

struct FrontEnd {
  char name[64] = {};
  void (*release)(FrontEnd*) = nullptr;
  Dib7000p* demod = nullptr;
  Dib0070* tuner = nullptr;
  FrontEnd* self = nullptr;
  Dib0070Config tuner_cfg;
};

// Demodulator attach: `count` objects at `default_addr` (address assignment when `assign`);
// 0 or 5. Everything made is freed on failure.
int AttachDib7000p(Adapter* adapter, int count, uint8_t default_addr, int assign, const Dib7000pConfig* cfgs,
                   Dib7000p** out);
Dib0070* AttachDib0070(FrontEnd* fe, I2cPort* port, const Dib0070Config& cfg);
// The front ends: 0 and `out` filled, or 1 with everything released.
int AttachDib7070(Adapter* adapter, int count, uint8_t demod_addr, FrontEnd** out,
                  const BoardRecord& board = kBoard);
void ReleaseFrontEnd(FrontEnd* fe);

// Quarter-wave sine table of the notch programming: min(255, nearest(256 sin(pi k / 512))).
const uint8_t* QuarterSine();
// Notch coefficients (re, im) the spur protection writes for notch i at `phase` (0..1023).
void NotchCoefficients(int i, int phase, int* re, int* im);
// WBD offset from the ADC reading of the attach calibration (at most 4095).
uint16_t WbdOffset(uint16_t adc);

}  // namespace frontend::dibcom

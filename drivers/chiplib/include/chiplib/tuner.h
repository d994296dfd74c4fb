// `COskaTuner`: the one object through which a capture driver drives a board's RF front
// end. It makes the tuner-and-demodulator combination for the board's tuner type, owns the
// bus access object, reads the board identity from the EEPROM and translates the driver's
// vocabulary (KS standards, tuner modes, property kinds) into combination operations.
#pragma once

#include <cstdint>
#include <span>

#include "chiplib/base.h"
#include "ks/i2c.h"
#include "ks/ks.h"

namespace chiplib {

// Which driver build the library serves; only behaviour that really differs hangs on it.
// A board recognised by its chips on tuner 1's bus (PCIe revision): one or two chips, each
// after a pulse of its GPIO reset mask (0: none), answering one identity register or two.
struct BoardProbe {
  static constexpr uint16_t kNone = 0xFFFF;
  uint32_t product;            // reported when every chip answers
  uint8_t reset_mask[2];
  uint8_t address[2];          // 8-bit addresses; a second of 0 means one chip
  uint16_t id_reg1, value1;    // kNone: no first register
  uint16_t id_reg2, value2;    // kNone: none; equal to id_reg1: value2 is another answer of it
  uint32_t reg16;              // registers sent as two bytes, two value bytes read
  uint32_t two_byte;           // 8-bit registers with two value bytes (high first)
  uint32_t combined;           // register write and read in one transaction
  char model[16];
};

// What the maker records of a board: the record of property kinds 19 and 20 (80 bytes).
struct BoardRecord {
  struct Tuner {
    uint32_t type;  // as "TunerType" holds it
    uint8_t tuner_address, demod_address, gpio_mask, zero;
    uint32_t board_word, spare;
  };
  static constexpr uint32_t kDualTuner = 0x100000;
  uint32_t product, country, bandwidth_mhz, flags;
  Tuner tuner[2];  // the second is zero on single-tuner boards
  char caption[32];
};
static_assert(sizeof(BoardRecord) == 80);

struct ChipProfile {
  enum class Build {
    Pci88,    // the PCI capture driver (x64)
    Pcie885,  // the PCIe dual-tuner driver's revision
    X86New,   // x86 tuner/BDA drivers, library 5.3.50
    X86Old,   // x86 tuner/BDA drivers, library 5.3.40
  };
  Build build = Build::Pci88;
  // Product number of the board that carries the second (T-DMB) front end; board-table
  // configuration, 0 = no such board.
  uint32_t dmb_dual_product = 0;
  // A build's own combinations (the PCIe revision's XC5000 family and DVB-T front ends, with
  // their firmware state kept in their tuner objects), tried before the library's table.
  // Objects come from the pool with kPoolTag; null falls back to the library's choice.
  CVelmoTunerDemod* (*factory)(uint32_t type, uint8_t tuner_address) = nullptr;
  // The board table of the PCIe revision (property kinds 19 and 20): probe entries tried in
  // order, and the records by product number (the first, product 0, for boards without one).
  std::span<const BoardProbe> probes;
  std::span<const BoardRecord> records;
};

// Register record of property kind 2: register, value, width code (2 = 16-bit).
struct RegisterRecord {
  uint8_t reg;
  uint32_t value;
  uint8_t width;
};

// The combination a tuner type makes (null when none can be allocated).
CVelmoTunerDemod* CreateCombination(uint32_t type, uint8_t tuner_address, const ChipProfile& profile);

class COskaTuner {
 public:
  COskaTuner(ks::I2cImp* i2c, ks::GpioAccessor* gpio, uint32_t tuner_type, uint8_t tuner_address,
             uint8_t demod_address, const uint8_t* gpio_config, uint32_t read_board_info,
             const ChipProfile& profile = {});
  virtual ~COskaTuner();
  COskaTuner(const COskaTuner&) = delete;
  COskaTuner& operator=(const COskaTuner&) = delete;

  // Operations in dispatch order. Every operation runs under the manager's lock, so a tune,
  // a firmware download or a lock poll stays whole against other callers.
  virtual void releaseFrontEnd();
  virtual uint32_t setFrequencyFrom(const uint32_t* hz, uint32_t a, uint32_t b);
  // Tunes; the combination's result (nonzero on success).
  virtual uint32_t setFrequency(uint32_t hz, uint32_t a, uint32_t b);
  virtual int32_t getPllOffset(uint32_t* out);
  virtual uint32_t setMode(uint32_t mode);
  virtual uint32_t getModeCaps();
  virtual uint32_t getStandardsSupported();
  virtual uint32_t getMinFrequency();
  virtual uint32_t getMaxFrequency();
  virtual uint32_t getNumberOfInputs();
  virtual uint32_t notImplemented() { return 0; }
  // A KS analog video standard; the newer x86 revision passes its library standard code.
  virtual uint32_t setStandard(uint32_t ks_standard);
  virtual uint32_t getStandardKey(uint32_t mode);
  virtual uint32_t setCountry(uint32_t dialling_code);
  virtual uint32_t initialize(uint32_t clear);
  virtual uint32_t getSignalStatus(uint32_t* out);
  virtual uint32_t setBandwidth(uint32_t mhz);
  virtual uint32_t getModulation();
  virtual void setModulation(uint32_t code);
  virtual uint32_t setInputPort(uint32_t port);
  virtual uint32_t setSwitches(uint32_t value, uint32_t which);
  virtual void powerDown();
  virtual void callReservedOperation(uint32_t a, uint32_t b, uint32_t c);
  virtual uint32_t getTunerType();
  virtual uint32_t getLockWaitTime();
  // Records come with their size; a record too small for its kind is refused (0).
  virtual uint32_t getProperty(uint32_t kind, void* data, uint32_t size);
  virtual uint32_t setProperty(uint32_t kind, const void* data, uint32_t size);
  // Satellite information codes 0xA0000000..0xA000000C: 1 when done, 0 when refused or failed.
  virtual uint32_t getDvbsInfo(uint32_t code, void* data, uint32_t size);
  virtual uint32_t setDvbsInfo(uint32_t code, const void* data, uint32_t size);

  static uint32_t GetTunerStandardMask(uint32_t type);
  // The x86 drivers' library standard code (1 NTSC-M, 2 PAL-I, 4 PAL-B, 8 PAL-G, 16 PAL-D,
  // 32 SECAM-L, 64 SECAM-L1) as the KS analog video standard bit; 0 for any other code.
  static uint32_t KsStandardOfLibraryCode(uint32_t code);

  // The older x86 revision's standby: the combination's low-power step as at power-down, and
  // its tune state cleared so that the next initialize brings the chips up again.
  void standby();

  // Non-dispatched.
  void allocateTuner(uint32_t type, uint8_t tuner_address, uint8_t demod_address);
  void buildCapabilities();
  void switchGpio4Dmb(bool dmb_on, bool digital);
  // The product number of the first probe entry whose chips answer on the bus, 0 when none.
  uint32_t probeBoard();
  // The record of `product`, or null.
  const BoardRecord* lookupBoardRecord(uint32_t product) const;

  CVelmoTunerDemod* combination() { return tuner_; }
  uint32_t capabilityFlags() const { return flags_; }
  uint64_t boardId() const { return board_id_; }
  uint32_t productNumber() const { return product_; }
  uint32_t mode() const { return mode_; }

 private:
  uint32_t routeCheck(uint32_t old_mode, uint32_t new_mode, uint32_t old_mod, uint32_t new_mod, bool* switched);
  void readBoardInfo();
  uint32_t setPropertyLocked(uint32_t kind, const void* data, uint32_t size);
  uint32_t initializeLocked(uint32_t clear);
  bool readProbeRegister(const BoardProbe& e, uint8_t address, uint16_t reg, uint16_t* value);
  bool newBuild() const { return profile_.build == ChipProfile::Build::Pcie885; }

  ks::Mutex lock_;
  ks::I2cImp* i2c_;
  ks::GpioAccessor* gpio_;
  CVelmoTunerDemod* tuner_ = nullptr;
  CTunerI2c* access_ = nullptr;
  uint32_t type_ = 0;
  uint32_t alt_type_ = 0;
  uint8_t tuner_address_;
  uint8_t demod_address_;
  uint8_t alt_address_ = 0;
  uint16_t modulation_ = kVsb8;
  uint32_t mode_ = 0;
  uint32_t flags_ = 0;
  uint32_t lock_wait_ = 386;
  uint32_t read_board_info_;
  uint64_t board_id_ = 0;
  uint32_t product_ = 0;
  uint32_t country_ = 0;
  ChipProfile profile_;
};

}  // namespace chiplib

// The tuner filter's own property set: one record per item (a 24-byte header in the place of
// the kernel-streaming property header, then the payload), sent with the payload as instance
// data and the whole record as property data, so the driver sees the payload twice and
// answers in the record. Chunked EEPROM, register and I2C access, GPIO, power, the owner
// flag, capabilities, T-DMB data and the board clock go through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dshow/controls.h"
#include "win/types.h"

namespace tuners {

inline constexpr GUID KSPROPSETID_OskaTunerCustom = guid("1AEB4FC5-6B60-4A33-944B-51ECF1CEB199");

enum TunerItem : ULONG {
  kItemModulation = 0x20,
  kItemEeprom = 0xFACE,
  kItemPower = 0xFACF,
  kItemRegisters = 0xFAD0,
  kItemCapabilities = 0xFAD1,
  kItemI2c = 0xFAD2,
  kItemGpio = 0xFAD3,
  kItemDvbs = 0xFAD4,
  kItemOwner = 0xFAD5,
  kItemDmb = 0xFAD6,
};

// Whole-record sizes by item (header included).
inline constexpr size_t kRecordHeader = 24;
inline constexpr size_t kEepromRecord = 48, kPowerRecord = 48, kRegisterRecord = 48, kCapabilityRecord = 48;
inline constexpr size_t kI2cRecord = 56, kGpioRecord = 56, kOwnerRecord = 56, kDvbsRecord = 104;
inline constexpr size_t kDmbRecord = 552, kModulationRecord = 32;

// The word a driver writes at payload +4 when it served an item.
inline constexpr uint32_t kServed = 0x0BADFACE;

// Sub-codes.
enum : uint32_t {
  kEepromRead = 240, kEepromWrite = 241,
  kRegisterRead = 244, kRegisterWrite = 245, kDemodMode = 246, kRegister247 = 247,
  kI2cRead = 248, kI2cWrite = 249, kI2cReadRegister = 250, kI2cWriteRegister = 251,
  kOwnerFlag = 253, kDmbData = 254, kRegisterRead255 = 255, kLockStatus = 256, kRegisterWrite257 = 257,
  kEeprom64kRead = 258, kEeprom64kWrite = 259,
};

// Results: 0 done, 2 the driver refused the call, 3 the driver did not serve the item (or its
// answer was out of bounds), 15 no filter or no property-set interface.
enum : int32_t { kOk = 0, kRefused = 2, kNotServed = 3, kNoFilter = 15 };

// Longest DiSEqC message sent.
inline constexpr size_t kDiseqcMax = 16;
// Largest T-DMB answer and the caller's block for it ({32-bit length, bytes}).
inline constexpr size_t kDmbMaxData = 512;
inline constexpr size_t kEeprom64kMax = 0x10000;

// Maps the driver's capability word to the engine's.
uint32_t MapTunerCapabilities(uint32_t driver);
// The extended word: 2 for driver bit 21, 4 for bit 22, 8 for bit 31.
uint32_t MapTunerCapabilitiesExt(uint32_t driver);

// BCD of value mod 100.
inline uint8_t ToBcd(int value) { return uint8_t(((value % 100) / 10) << 4 | (value % 10)); }

// The makers' signatures in the board EEPROM's identity bytes, in the order that places the
// product number (68, 4, 4; any other signature: 20).
inline constexpr uint16_t kMakerSignatures[3] = {0x4D56, 0x5654, 0x4F53};

// Makes the adapter enumeration take each board's product number from its EEPROM, read
// through the own set of the adapter's TV tuner filter (else its BDA tuner filter).
void UseBoardProductNumbers();

// Board clock registers and address.
inline constexpr uint8_t kRtcWrite = 0xDE, kRtcRead = 0xDF;

// The own set of one tuner filter, reached through its IKsPropertySet (borrowed; may be null).
class CTunerPropertySet {
 public:
  explicit CTunerPropertySet(IKsPropertySet* set = nullptr) : set_(set) {}
  void Attach(IKsPropertySet* set) { set_ = set; }
  IKsPropertySet* Interface() const { return set_; }

  // Sends one record (Get, or Set for the three Set items); checks the call and, for Get,
  // the served word. The record is `size` bytes, header included.
  int32_t Call(ULONG item, std::span<uint8_t> record, bool set = false);

  int32_t AccessEeprom(bool read, uint16_t address, uint32_t count, uint8_t* buffer);
  // Large EEPROM: the data travels in the record behind its 48 bytes (no pointers to the
  // caller's memory go to the driver); at most 64 KiB.
  int32_t AccessEeprom64k(bool read, uint16_t address, uint32_t length, uint8_t* buffer);
  int32_t AccessRegister(uint32_t subCode, uint16_t address, uint32_t count, uint8_t* buffer);
  // I2C with register (`withRegister`) or plain; with a register the register advances per
  // chunk, without one the device address stays.
  int32_t AccessI2c(bool read, uint8_t device, uint32_t reg, uint32_t count, uint8_t* buffer, bool withRegister);
  int32_t SetGpio(uint32_t high, uint32_t low);
  int32_t SetPowerDown(int32_t down);
  int32_t InformWdmActive(int32_t value);
  // DVB-S: the eight words of the satellite block (command 0), passed as the viewer gives them
  // (the oscillators and switch frequency in kHz, as the tuner drivers and the satellite front
  // end read them and as satellite frequencies are tuned), or a DiSEqC message (at most 16
  // bytes are sent) with its command.
  int32_t SetSatelliteParam(const uint32_t words[8]);
  int32_t SendDiseqc(uint32_t command, const uint8_t* message, uint32_t length);
  // T-DMB data of `kind` into {32-bit length, bytes}; `blockSize` bounds what is written.
  int32_t AccessDmb(uint16_t kind, uint8_t* block, size_t blockSize);
  // Driver capability word (item 0xFAD1 +12); 3 when the driver does not serve the item.
  int32_t ReadDriverCapabilities(uint32_t* word);
  // The board's product number from its EEPROM: the maker signature (the last two of the
  // four bytes at 252) places it at 68 (first maker), 4 (the other two) or 20, as five
  // decimal digits; 0 when unread or not all digits.
  uint32_t ReadProductNumber();

  // Board clock. InitRtc sets the clock-ready flag when its last write succeeds.
  int32_t InitRtc(const SYSTEMTIME& local);
  int32_t InitRtc();  // from the platform clock's local time
  int32_t SetAlarmTime(const SYSTEMTIME& when);
  int32_t CancelAlarm();
  bool ClockReady() const { return clockReady_; }

  // Round trips made (for the benchmark).
  uint64_t Calls() const { return calls_; }

 private:
  int32_t RtcWrite(uint8_t reg, uint8_t value);
  int32_t RtcRead(uint8_t reg, uint8_t* value);
  IKsPropertySet* set_;
  bool clockReady_ = false;
  uint64_t calls_ = 0;
};

}  // namespace tuners

// The tuner and BDA drivers' side of what the capture driver of their board lends: the I2C and
// GPIO interfaces and the private command channel, obtained through query-interface requests;
// every I2C transaction of this driver image between one bus open and close under one lock;
// the board EEPROM; and CBdaInformer, which finds the board's transport-stream capture device
// and switches its streaming.
#pragma once

#include <atomic>
#include <cstdint>

#include "ks/io.h"
#include "x86common/access.h"

namespace x86tuner {

constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = hr_from_u32(0xC000000E);

using x86common::kIdentityOffset;

inline constexpr GUID KSCATEGORY_BDA_RECEIVER_COMPONENT_ID = guid("FD0A5AF4-B41D-11D2-9C95-00C04F7971E0");

// One synchronous IRP_MN_QUERY_INTERFACE to the top of `target`'s stack, or with `direct` to
// `target` itself (a child device's physical device object, whose bus passes it on to the
// capture driver). The request starts as STATUS_NOT_SUPPORTED; its final status is returned.
// STATUS_NO_SUCH_DEVICE without a target.
NTSTATUS QueryInterface(PDEVICE_OBJECT target, const GUID& type, uint16_t size, uint16_t version, void* record,
                        bool direct = false);

// A private command of the tuner access channel; the record is updated with the answer.
NTSTATUS SendAccessCommand(PDEVICE_OBJECT target, x86common::OskaAccessCommand* command, bool direct = false);

// What one tuner or BDA device borrows from its capture driver.
class CaptureAccess {
 public:
  static constexpr int kAttempts = 32;
  static constexpr ULONG kClock100k = 100000;
  static constexpr ULONG kClock400k = 400000;
  static constexpr uint8_t kEepromAddress = 0xA0;
  // The longest block the USB stick's bridge reads in one transfer (its count is one byte):
  // longer reads are refused at once, not tried again.
  static constexpr uint32_t kBridgeLongestRead = 255;

  // How the capture driver below interprets the control records.
  // kFx2: the USB stick's bridge, which runs whole transfers: reads are block reads (the
  // address, an optional register, then one block of bytes), writes end with a stop.
  enum class Family { kCx2388x, kBt878, kFx2 };

  // `direct`: requests go to `target` itself, not to the top of its stack (a tuner device's
  // own physical device object).
  explicit CaptureAccess(PDEVICE_OBJECT target, Family family = Family::kCx2388x, bool direct = false)
      : target_(target), family_(family), direct_(direct) {}

  // Obtains the I2C and GPIO interfaces once at the device's start; false without an I2C
  // interface that has both entries (the caller fails its start).
  bool Start();
  bool HasI2c() const { return i2c_.i2cOpen && i2c_.i2cAccess; }
  bool HasGpio() const { return gpio_.gpioOpen && gpio_.gpioAccess; }

  // Acquires the driver-wide bus lock and the capture driver's bus; 0 (lock released) when
  // the bus is not granted.
  ULONG OpenBus(ULONG clockRate);
  void CloseBus(ULONG cookie);

  // Transactions; `addr` is the 8-bit bus address. Each returns true only when every step
  // went through: a read that fails after the address byte has no data to give. Writes are
  // tried up to 32 times 2 ms apart with the bus released in between. CX2388x family: a
  // refused address byte ends a read at once, other read failures are tried again; Bt878
  // family: reads are opened at 100 kHz and tried once.
  bool Read(uint8_t addr, uint8_t* data, uint32_t length, ULONG clockRate = kClock100k);
  bool Write(uint8_t addr, const uint8_t* data, uint32_t length, ULONG clockRate = kClock100k);
  // Register reads. CX2388x family: per byte with a fresh address each (`chained` false), or
  // the register sent once and the bytes read after a repeated start. Bt878 family: with
  // explicit start and stop conditions, once (`chained` false), or combined with the address
  // phase at 400 kHz and the data at 100 kHz, up to 32 times.
  bool ReadRegisters(uint8_t addr, uint8_t reg, uint8_t* data, uint32_t length, bool chained,
                     ULONG clockRate = kClock100k);

  bool ReadEeprom(uint8_t offset, uint8_t* data, uint32_t length);
  // One bus opening, one attempt (on the bridge: again on any failure, up to 32), then the
  // EEPROM's 30 ms write time.
  bool WriteEeprom(uint8_t offset, const uint8_t* data, uint32_t length);

  bool GpioWrite(ULONG value, ULONG mask);
  bool GpioRead(ULONG* mask, ULONG* value);

  NTSTATUS Command(x86common::OskaAccessCommand* command) { return SendAccessCommand(target_, command, direct_); }

  // Bus openings and attempts made so far (what the callers' pacing shows in tests).
  int attempts() const { return attempts_; }

 private:
  enum class Step { kOk, kAddress, kData, kNoBus };
  // The bridge's transfers: the address (and register) steps, then one block read.
  Step BlockReadOnce(uint8_t addr, const uint8_t* reg, uint8_t* data, uint32_t length, ULONG clockRate);
  bool BlockRead(ULONG cookie, uint8_t* data, uint32_t length, ULONG clockRate);
  bool ReadSub(uint8_t addr, uint8_t reg, uint8_t* data, uint32_t length, ULONG clockRate);
  bool Access(ULONG cookie, ULONG command, uint8_t* data, ULONG flags, ULONG clockRate);
  bool ReadRegistersOnce(ULONG cookie, uint8_t addr, uint8_t reg, uint8_t* data, uint32_t length, bool chained,
                         ULONG clockRate);
  Step ReadOnce(uint8_t addr, uint8_t* data, uint32_t length, ULONG clockRate);
  bool GpioOpenPins(x86common::GPIOControl* c);
  void GpioClosePins(x86common::GPIOControl* c);
  static void Pause();

  PDEVICE_OBJECT target_;
  Family family_;
  bool direct_;
  x86common::I2CINTERFACE i2c_{};
  x86common::GPIOINTERFACE gpio_{};
  std::atomic<int> attempts_{0};
};

// Finds the transport-stream capture device of the board by its UI number and keeps it
// referenced until deleted.
class CBdaInformer {
 public:
  explicit CBdaInformer(ULONG uiNumber) : uiNumber_(uiNumber) {}
  ~CBdaInformer();
  CBdaInformer(const CBdaInformer&) = delete;
  CBdaInformer& operator=(const CBdaInformer&) = delete;

  // True when `device` answers the identity command with this board's UI number.
  bool match(PDEVICE_OBJECT device) const;
  // The first present device of `category` that matches, referenced; every other released.
  NTSTATUS createDeviceInterface(const GUID& category, PDEVICE_OBJECT* device);
  NTSTATUS createTsCaptureInterface(const GUID& category);
  // Streaming on or off at the board's receiver component; STATUS_UNSUCCESSFUL without one.
  NTSTATUS enableStreaming(bool on);
  PDEVICE_OBJECT device() const { return device_; }

 private:
  ULONG uiNumber_;
  PDEVICE_OBJECT device_ = nullptr;
};

}  // namespace x86tuner

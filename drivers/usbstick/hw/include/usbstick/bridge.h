// The stick's bridge chip as the driver drives it: byte registers by vendor requests, the
// operating mode, and its I2C master (four-byte write FIFO, single-byte reads, indexed
// single-byte accesses) with the bus lock that serialises whole transactions across the
// property, polling and streaming threads.
#pragma once

#include <cstdint>

#include "ks/kernel.h"
#include "usbstick/usb_device.h"

namespace usbstick {

// Modes of register 0x601 (0 off, 1 idle, 2 analog tuning, 3 analog capture, 5 digital);
// 6 stands for a failed read or a value outside 0-5.
constexpr ULONG kModeUnknown = 6;

// I2C clock dividers the bridge's users pick.
constexpr uint8_t kClockDemod = 0x08, kClockRead = 0x90, kClockTunerWord = 0x20;

class CBridgeRegisters {
 public:
  // `usb` may be null (no device: register operations do nothing and succeed). `i2cModes`:
  // bit n set when mode n admits I2C transactions (the build decides).
  CBridgeRegisters(CUsbDevice* usb, uint32_t i2cModes);
  CBridgeRegisters(const CBridgeRegisters&) = delete;
  CBridgeRegisters& operator=(const CBridgeRegisters&) = delete;

  NTSTATUS ReadRegister(uint16_t reg, uint8_t* value);
  NTSTATUS WriteRegister(uint16_t reg, uint8_t value);
  ULONG GetMode();

  // Plain and sub-addressed transactions; each takes the bus for its whole length.
  NTSTATUS I2cWrite(ULONG count, uint8_t address, const uint8_t* buffer, uint8_t clock);
  NTSTATUS I2cRead(ULONG count, uint8_t address, uint8_t* buffer);
  NTSTATUS I2cWriteSub8(ULONG count, uint8_t address, uint8_t index, const uint8_t* buffer, uint8_t clock);
  NTSTATUS I2cReadSub8(ULONG count, uint8_t address, uint8_t firstIndex, uint8_t* buffer);
  // The two index bytes (0, index), then the bytes: the EEPROM at 0xA0.
  NTSTATUS I2cWriteSub16(ULONG count, uint8_t address, uint8_t index, const uint8_t* buffer, uint8_t clock);
  // Byte by byte, each with the two index bytes (0, index): the EEPROM at 0xA0.
  NTSTATUS I2cReadSub16(ULONG count, uint8_t address, uint8_t firstIndex, uint8_t* buffer, uint8_t clock);
  // Single bytes through the index registers (0x204 write, 0x208 read).
  NTSTATUS I2cWriteIndexed(uint8_t address, uint8_t index, uint8_t value, uint8_t clock);
  NTSTATUS I2cReadIndexed(uint8_t address, uint8_t index, uint8_t* value, uint8_t clock);

  // The demodulator's 12-bit registers at 0x8E.
  NTSTATUS DemodWrite(uint16_t reg, uint8_t value);
  NTSTATUS DemodRead(uint16_t reg, uint8_t* value);
  // `count` bytes from one register in a single read run (the receiver's sample FIFO).
  NTSTATUS DemodReadBlock(uint16_t reg, uint8_t* buffer, ULONG count, uint8_t clock);

  // The bridge's 16-bit indirect registers (number 0-255) behind 0x500-0x504.
  NTSTATUS ReadIndirect(uint16_t reg, uint16_t* value);
  NTSTATUS WriteIndirect(uint16_t reg, uint16_t value);

  // Resets the I2C controller (0x80, 10 ms, 0x00).
  NTSTATUS ResetI2c();

  // Keeps the bus for a run of transactions of this thread (a firmware load): other threads'
  // transactions wait until the matching release; this thread's own go through.
  NTSTATUS HoldBus() { return AcquireBus(); }
  void ReleaseHold() { ReleaseBus(); }

 private:
  NTSTATUS AcquireBus();
  void ReleaseBus();
  NTSTATUS Begin(uint8_t address, uint8_t clock);
  NTSTATUS PollStatus(uint8_t setMask, uint8_t clearMask);
  NTSTATUS WaitIdle();
  NTSTATUS WriteCore(uint8_t address, const uint8_t* prefix, ULONG prefixCount, const uint8_t* data, ULONG count,
                     uint8_t clock);
  NTSTATUS ReadCore(uint8_t address, uint8_t* buffer, ULONG count);

  CUsbDevice* usb_;
  uint32_t i2cModes_;
  KSPIN_LOCK lock_;
  ULONG busy_ = 0;          // nesting of the holder's acquisitions
  const void* holder_ = nullptr;  // the holding thread
};

}  // namespace usbstick

// The three-wire serial bus on the bridge's GPIO lines 0-2 (clock, data, select): a 93C46
// serial EEPROM of 16-bit words (start bit, two-bit opcode, six-bit word address) and plain
// byte-serial reads and writes, bit by bit through register 0x000 (directions in 0x002).
// The bridge is passed in, not kept driver-wide, so that two sticks never share it.
#pragma once

#include <cstdint>

#include "usbstick/bridge.h"

namespace usbstick {

class CSerialBus {
 public:
  explicit CSerialBus(CBridgeRegisters* bridge) : bridge_(bridge) {}

  // Write enable, then a write of `length` bytes at the word of `byteAddress` (opcode byte
  // 0xA0: start 1, opcode 01); waits for the part to finish its write cycle. False when it
  // stays busy.
  bool SerialEepromWrite(uint8_t opcode, uint8_t byteAddress, ULONG length, const uint8_t* data);
  // Write disable, then a read (opcode byte 0xC0) of `length` bytes from the word of
  // `byteAddress`. All lines end as outputs, low.
  bool SerialEepromRead(uint8_t opcode, uint8_t byteAddress, ULONG length, uint8_t* buffer);
  bool SerialWrite(uint8_t address, ULONG length, const uint8_t* data);
  // False (and no line touched) for a count of 0. The select line stays high afterwards.
  bool SerialRead(uint8_t address, ULONG count, uint8_t* buffer);

 private:
  void Drive(bool clock, bool data, bool select);
  void AllOutputs();
  void DataInput();
  bool Sample();
  void BeginHigh();
  void BeginLow();
  void SendBits(uint8_t value, int count, int shift);
  uint8_t ReceiveByte(bool last);
  void EndOfWrite();
  void EndOfReadType();
  void Command(bool enable);
  bool WaitReady();

  CBridgeRegisters* bridge_;
};

}  // namespace usbstick

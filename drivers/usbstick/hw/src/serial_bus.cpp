/*
 * Bit-bangs a three-wire serial link (clock, data, select) through the low three bits of a
 * bridge's GPIO register, with at least one register access for each level change. The four Serial
 * transfers share the same steps: set the pin directions, run a start sequence, shift out the
 * opcode or address with SendBits, move the data, then run an end sequence. The EEPROM transfers
 * first send an enable or disable command. No lock is taken here, so callers must keep transfers
 * from overlapping.
 */
#include "usbstick/serial_bus.h"

#include "usbstick/system_thread.h"

namespace usbstick {

namespace {
constexpr uint16_t kGpioOut = 0x000, kGpioDir = 0x002, kGpioDirHigh = 0x003;
constexpr uint8_t kClock = 0x01, kData = 0x02, kSelect = 0x04;
// Samples of the data line a write cycle may take (the part's few milliseconds).
constexpr int kReadyPolls = 1000;
}  // namespace

// Each change reads the register and writes the new levels with bits 3-7 kept.
void CSerialBus::Drive(bool clock, bool data, bool select) {
  uint8_t v = 0;
  bridge_->ReadRegister(kGpioOut, &v);
  v = uint8_t((v & 0xF8) | (clock ? kClock : 0) | (data ? kData : 0) | (select ? kSelect : 0));
  bridge_->WriteRegister(kGpioOut, v);
}

void CSerialBus::AllOutputs() {
  uint8_t v = 0;
  bridge_->ReadRegister(kGpioDir, &v);
  bridge_->WriteRegister(kGpioDir, uint8_t(v | 0x07));
}

// Turns only the data pin round; clock and select stay outputs, so 0x07 becomes 0x05.
void CSerialBus::DataInput() {
  uint8_t v = 0;
  bridge_->ReadRegister(kGpioDir, &v);
  bridge_->WriteRegister(kGpioDir, uint8_t((v & 0xFD) | 0x05));
}

bool CSerialBus::Sample() {
  uint8_t v = 0;
  bridge_->ReadRegister(kGpioOut, &v);
  return (v & kData) != 0;
}

void CSerialBus::BeginHigh() {
  Drive(false, true, true);
  Drive(false, true, true);
}

void CSerialBus::BeginLow() {
  Drive(false, false, true);
  Drive(false, false, true);
  Drive(true, false, true);
  Drive(false, false, true);
}

// Bits leave from bit 7 downwards, so shift moves a short field to the top. Byte address 0x0A is
// word 5, and 5 << 2 = 0x14 sends 000101 in six clocks.
void CSerialBus::SendBits(uint8_t value, int count, int shift) {
  uint8_t v = uint8_t(value << shift);
  for (int i = 0; i < count; ++i) {
    const bool b = (v & 0x80) != 0;
    Drive(false, b, true);
    Drive(true, b, true);
    uint8_t now = 0;
    bridge_->ReadRegister(kGpioOut, &now);
    // The clock falls with data and select rewritten as just read back.
    Drive(false, now & kData, now & kSelect);
    v = uint8_t(v << 1);
  }
}

// Each bit is sampled before the clock is toggled, high bit first. When the last byte ends in a 0
// bit, all three lines drop instead of the clock rising again.
uint8_t CSerialBus::ReceiveByte(bool last) {
  uint8_t byte = 0;
  for (int i = 0; i < 8; ++i) {
    const bool b = Sample();
    byte = uint8_t(byte << 1 | (b ? 1 : 0));
    Drive(false, b, true);
    if (last && i == 7 && !b)
      Drive(false, false, false);
    else
      Drive(true, b, true);
  }
  return byte;
}

void CSerialBus::EndOfWrite() {
  Drive(false, false, false);
  Drive(false, false, true);
  Drive(false, false, false);
}

void CSerialBus::EndOfReadType() {
  Drive(false, false, true);
  Drive(true, false, true);
  Drive(false, false, true);
}

void CSerialBus::Command(bool enable) {
  bridge_->WriteRegister(kGpioDirHigh, 0x80);
  AllOutputs();
  BeginLow();
  SendBits(0x80, 3, 0);
  // After the bits 100, enable sends 110000 (0x30 << 2 = 0xC0) and disable sends 000000.
  SendBits(enable ? 0x30 : 0x00, 6, 2);
  Drive(false, false, false);
}

// The part signals the end of its write cycle by raising its data line while selected.
bool CSerialBus::WaitReady() {
  // The pin becomes an input before select rises, so the bridge is not driving the line on which
  // the part answers.
  DataInput();
  Drive(false, false, true);
  bool ready = false;
  for (int i = 0; i < kReadyPolls && !ready; ++i) ready = Sample();
  AllOutputs();
  Drive(false, false, false);
  return ready;
}

bool CSerialBus::SerialEepromWrite(uint8_t opcode, uint8_t byteAddress, ULONG length, const uint8_t* data) {
  if (!bridge_ || (length && !data)) return false;
  Command(true);
  AllOutputs();
  BeginHigh();
  SendBits(opcode, 3, 0);
  SendBits(uint8_t((byteAddress >> 1) & 0x7F), 6, 2);
  for (ULONG i = 0; i < length; ++i) SendBits(data[i], 8, 0);
  EndOfWrite();
  return WaitReady();
}

bool CSerialBus::SerialEepromRead(uint8_t opcode, uint8_t byteAddress, ULONG length, uint8_t* buffer) {
  if (!bridge_ || (length && !buffer)) return false;
  Command(false);
  AllOutputs();
  BeginLow();
  SendBits(opcode, 3, 0);
  SendBits(uint8_t((byteAddress >> 1) & 0x7F), 6, 2);
  DataInput();
  Drive(true, false, true);  // the dummy clock
  for (ULONG i = 0; i < length; ++i) buffer[i] = ReceiveByte(i == 1);
  DelayMs(1);
  AllOutputs();
  Drive(false, false, false);
  return true;
}

bool CSerialBus::SerialWrite(uint8_t address, ULONG length, const uint8_t* data) {
  if (!bridge_ || (length && !data)) return false;
  Command(true);
  AllOutputs();
  BeginHigh();
  SendBits(address, 8, 0);
  for (ULONG i = 0; i < length; ++i) SendBits(data[i], 8, 0);
  EndOfReadType();
  return true;
}

bool CSerialBus::SerialRead(uint8_t address, ULONG count, uint8_t* buffer) {
  if (!bridge_ || count < 1 || !buffer) return false;
  AllOutputs();
  BeginLow();
  // Bit 0 marks a read: address 0xA0 goes out as 0xA1, while SerialWrite sends its address
  // unchanged.
  SendBits(uint8_t(address | 1), 8, 0);
  for (ULONG i = 0; i < count; ++i) buffer[i] = ReceiveByte(i + 1 == count);
  EndOfReadType();
  return true;
}

}  // namespace usbstick

// Port registers, the chip's byte registers behind the command window, and its I2C master.
#include <cstring>

#include "pcibda/hw_device.h"
#include "pcibda/services.h"

namespace pcibda {

namespace {
constexpr ULONG kCmdWrite = 0x80000000, kCmdRead = 0x40000000, kCmdReset = 0x20000000;
// Transmit registers fill upward from kI2cTx, while received bytes are read downward from kI2cRx,
// the first byte in the highest register.
constexpr ULONG kI2cCommand = 0x90, kI2cControl = 0x91, kI2cStatus = 0x92, kI2cAddress = 0x93, kI2cTx = 0x94,
                kI2cRx = 0xA2;

struct SyncRead {
  HwDevice* dev;
  ULONG op;
  ULONG reg;
  uint8_t result;
};

// The command write and the port read that fetches its answer form one unit: another chip read in
// between would replace the command. Callers therefore hold the register lock where there is one,
// or run under the interrupt's lock.
uint8_t read_chip_unlocked(HwDevice* dev, ULONG reg) {
  const ULONG cmd = kCmdRead | (reg & kMaxChipRegister) << 8;
  WritePortRegister(dev, PORT_CHIP_WINDOW, cmd);
  ULONG v = ReadPortRegister(dev, PORT_CHIP_WINDOW);
  if (dev->ChipModel == 2 && reg < 0x80) {
    // The model-2 chip answers a low register one command late: the repeated pair is right.
    WritePortRegister(dev, PORT_CHIP_WINDOW, cmd);
    v = ReadPortRegister(dev, PORT_CHIP_WINDOW);
  }
  return uint8_t(v);
}

BOOLEAN sync_read(void* context) {
  auto* r = static_cast<SyncRead*>(context);
  if (r->op == 0x80000001) r->result = read_chip_unlocked(r->dev, r->reg);
  return TRUE;
}

void put_bytes(HwDevice* dev, ULONG first, const uint8_t* data, ULONG n) {
  for (ULONG i = 0; i < n; ++i) WriteChipRegister(dev, first + i, data[i]);
}
}  // namespace

void RegisterLock::Acquire() {
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) return;
  KIRQL o;
  KeAcquireSpinLock(&lock, &o);
  // The level is copied into the shared field only once the lock is owned; handing the field
  // itself to KeAcquireSpinLock could let a waiter overwrite the level the present holder still
  // has to restore.
  old = o;
}

// Taken, the lock holds the caller at dispatch level; above it (device level) nothing was taken.
void RegisterLock::Release() {
  if (KeGetCurrentIrql() != DISPATCH_LEVEL) return;
  KeReleaseSpinLock(&lock, old);
}

// Tests the offset against the length first, so the unsigned subtraction cannot wrap. With a
// portLength of 256, offset 252 is the last one accepted and 253 is refused, since a whole dword
// must fit.
bool PortOffsetValid(const HwDevice* dev, ULONG offset) {
  return dev && dev->portBase && offset <= dev->portLength && dev->portLength - offset >= 4;
}

ULONG ReadPortRegister(HwDevice* dev, ULONG offset) {
  // Cut to a chip byte this is 0xFF, so with no port range mapped I2cIsBusy stays true and the I2C
  // waits run out instead of succeeding.
  if (!PortOffsetValid(dev, offset)) return 0xFFFFFFFF;
  return READ_PORT_ULONG(reinterpret_cast<volatile ULONG*>(dev->portBase + offset));
}

void WritePortRegister(HwDevice* dev, ULONG offset, ULONG value) {
  if (!PortOffsetValid(dev, offset)) return;
  WRITE_PORT_ULONG(reinterpret_cast<volatile ULONG*>(dev->portBase + offset), value);
}

uint8_t ReadChipRegister(HwDevice* dev, ULONG reg) {
  if (reg > kMaxChipRegister) return 0;
  RegisterLock* lock = dev->locks[0];
  if (lock) lock->Acquire();
  const uint8_t v = read_chip_unlocked(dev, reg);
  if (lock) lock->Release();
  return v;
}

void WriteChipRegister(HwDevice* dev, ULONG reg, uint8_t value) {
  if (reg > kMaxChipRegister) return;
  WritePortRegister(dev, PORT_CHIP_WINDOW, kCmdWrite | reg << 8 | value);
}

// Mode 1 reads under the interrupt's own lock, which keeps the interrupt routine out between
// command and answer; it does not take the register lock. Without a connected interrupt the result
// is 0.
uint8_t ReadChipRegisterSynchronized(HwDevice* dev, ULONG mode, ULONG reg) {
  if (mode != 1) return ReadChipRegister(dev, reg);
  if (!dev->sync || !dev->sync->interrupt || reg > kMaxChipRegister) return 0;
  SyncRead r{dev, 0x80000001, reg, 0};
  KeSynchronizeExecution(dev->sync->interrupt, sync_read, &r);
  return r.result;
}

void ReadChipRegisterRepeated(HwDevice* dev, ULONG reg, uint8_t* buffer, ULONG count) {
  if (!buffer) count = 8;
  for (ULONG i = 0; i < count; ++i) {
    const uint8_t v = ReadChipRegister(dev, reg);
    if (buffer) buffer[i] = v;
  }
}

void ChipReset(HwDevice* dev) {
  WritePortRegister(dev, PORT_CHIP_WINDOW, kCmdReset);
  WritePortRegister(dev, PORT_CHIP_WINDOW, 0);
}

bool I2cIsBusy(HwDevice* dev) { return (ReadChipRegister(dev, kI2cStatus) & 0x80) != 0; }

// Each round delays before it polls, so zero rounds return false without a look at the status. At
// passive level the delay is a thread sleep, which the system timer rounds up, so 1000 rounds can
// take far longer than a millisecond.
bool I2cWaitIdle(HwDevice* dev, ULONG rounds) {
  for (ULONG i = 0; i < rounds; ++i) {
    DelayMicroseconds(1);
    if (!I2cIsBusy(dev)) return true;
  }
  return false;
}

int I2cRead(HwDevice* dev, uint8_t address, uint8_t* buffer, ULONG length) {
  if (!length) return kI2cOk;
  if (!buffer || length > kI2cChunk) return kI2cBadRequest;
  WriteChipRegister(dev, kI2cAddress, uint8_t(address | 1));
  WriteChipRegister(dev, kI2cCommand, uint8_t(0x58 + length));
  DelayMicroseconds(2);
  // The bytes are there once the master is idle; a master that stays busy is reported.
  if (!I2cWaitIdle(dev)) return kI2cTimeout;
  for (ULONG i = 0; i < length; ++i) buffer[i] = ReadChipRegister(dev, kI2cRx - i);
  return kI2cOk;
}

int I2cWrite(HwDevice* dev, uint8_t address, const uint8_t* data, ULONG length) {
  if (address == kTunerAddress) return TunerI2cWrite(dev, data, length);
  if (length && !data) return kI2cBadRequest;
  const ULONG full = length / kI2cChunk, rest = length % kI2cChunk;
  for (ULONG c = 0; c < full; ++c) {
    WriteChipRegister(dev, kI2cControl, 0x80);
    WriteChipRegister(dev, kI2cAddress, address);
    put_bytes(dev, kI2cTx, data + c * kI2cChunk, kI2cChunk);
    WriteChipRegister(dev, kI2cCommand, 0x9F);
    I2cWaitIdle(dev);
  }
  if (rest) {
    WriteChipRegister(dev, kI2cAddress, address);
    put_bytes(dev, kI2cTx, data + full * kI2cChunk, rest);
    // The base depends on how many full chunks went before: a rest of 3 is sent as 0x9B after none
    // or one, and as 0xAB after two or more.
    WriteChipRegister(dev, kI2cCommand, uint8_t((full >= 2 ? 0xA8 : 0x98) + rest));
    I2cWaitIdle(dev);
  }
  return kI2cOk;
}

int TunerI2cWrite(HwDevice* dev, const uint8_t* data, ULONG length) {
  if (length && !data) return kI2cBadRequest;
  // Decided once from the whole length, so in a long transfer even a short last piece carries the
  // 0x2A prefix. The prefix takes the first transmit register, moves the data up by one and is
  // counted in the command: 3 data bytes give 0xA4 instead of 0xA3.
  const bool longForm = length > kI2cChunk;
  ULONG done = 0;
  while (done < length) {
    WriteChipRegister(dev, kI2cControl, 0x80);
    WriteChipRegister(dev, kI2cAddress, kTunerAddress);
    const ULONG n = length - done < kI2cChunk ? length - done : kI2cChunk;
    ULONG first = kI2cTx;
    uint8_t base = 0xA0;
    if (longForm) {
      WriteChipRegister(dev, kI2cTx, 0x2A);
      first = kI2cTx + 1;
      base = 0xA1;
    }
    if (!I2cWaitIdle(dev, 1000)) return kI2cTimeout;
    put_bytes(dev, first, data + done, n);
    if (!I2cWaitIdle(dev, 1000)) return kI2cTimeout;
    WriteChipRegister(dev, kI2cCommand, uint8_t(base + n));
    done += n;
  }
  return kI2cOk;
}

// The pair is both request and answer: its two bytes are sent first, then overwritten with the two
// received. On a timeout in either phase it keeps the request.
int TunerI2cReadPair(HwDevice* dev, uint8_t pair[2]) {
  WriteChipRegister(dev, kI2cAddress, kTunerAddress);
  WriteChipRegister(dev, kI2cTx, pair[0]);
  WriteChipRegister(dev, kI2cTx + 1, pair[1]);
  WriteChipRegister(dev, kI2cCommand, 0x82);
  if (!I2cWaitIdle(dev, 1000)) return kI2cTimeout;
  WriteChipRegister(dev, kI2cAddress, kTunerAddress | 1);
  WriteChipRegister(dev, kI2cCommand, 0x42);
  if (!I2cWaitIdle(dev, 1000)) return kI2cTimeout;
  pair[0] = ReadChipRegister(dev, kI2cRx);
  pair[1] = ReadChipRegister(dev, kI2cRx - 1);
  return kI2cOk;
}

bool VideoStatusLocked(HwDevice* dev) {
  if (dev->ChipModel != 1 && !(dev->ChipModel == 2 && dev->ChipVariant == 3)) return false;
  const uint8_t r = ReadChipRegister(dev, 0);
  return r == 0xA0 || r == 0xA2;
}

}  // namespace pcibda

/*
 * Answers the custom property requests of a USB stick: each request is a fixed header followed by
 * a record whose first word picks a sub-command. The property table leads to a handler instance,
 * which finds the device behind the IRP and passes both records to CustomRequest; that function
 * dispatches on the property id. EEPROM and raw I2C requests then go through RawDeviceAccess,
 * which holds GPIO 1 up around the transfer and picks the wire format from the configured EEPROM
 * mode. Register requests talk to the bridge and demodulator directly. Results go back into the
 * output record, with a status word at offset 4 beside the NTSTATUS.
 */
#include "usbstick/custom_set.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "usbstick/serial_bus.h"
#include "usbstick/system_thread.h"

namespace usbstick {
namespace {

// Size of the KSPROPERTY that starts each record: a 16-byte GUID and two 32-bit words. Offsets
// given to get and put count from its end, so offset 12 is byte 36 of the buffer.
constexpr ULONG kHeader = 24;
constexpr uint8_t kEepromAddress = 0xA0, kSerialEepromAddress = 0xC0, kVirtualAddress = 0xFF;
constexpr uint8_t kSerialRead = 0xC0, kSerialWrite = 0xA0;
constexpr uint8_t kWriteClock = 0x10;
constexpr ULONG kWriteWaitMs = 50;
constexpr uint16_t kGpioOut = 0x000, kGpioDir = 0x002;
constexpr uint8_t kWriteProtect = 0x08;  // GPIO 3

// The first 16-bit indexed EEPROM read after load is sent twice (the part answers the second).
std::atomic<bool> g_firstReadDone{false};
// The last flag word given by id 0xFAD5 (kept for whoever looks; nothing acts on it).
std::atomic<uint32_t> g_ownerFlags{0};

// Copies through memcpy because a field may sit at an unaligned address. Nothing checks the length
// here, so the caller must supply a full record.
template <class T>
T get(const uint8_t* record, ULONG at) {
  T v;
  std::memcpy(&v, record + kHeader + at, sizeof v);
  return v;
}
template <class T>
void put(uint8_t* record, ULONG at, T v) {
  std::memcpy(record + kHeader + at, &v, sizeof v);
}

// Exchanges the bytes of each 16-bit word in place. With an odd count the last byte stays where it
// is.
void swap_pairs(uint8_t* data, ULONG count) {
  for (ULONG i = 0; i + 1 < count; i += 2) std::swap(data[i], data[i + 1]);
}

// Reads from the EEPROM in the way its mode demands. Mode 0 answers at 0xC0 over the serial bus,
// other modes at 0xA0 over I2C; a mismatched pair leaves data untouched, so callers must pick the
// address by mode.
void read_sub(CStickDevice* d, uint8_t address, uint8_t sub, ULONG count, uint8_t* data) {
  CBridgeRegisters& regs = d->bridge->Registers();
  const ULONG mode = d->config.eepromMode;
  if (address == kVirtualAddress) {
    // The virtual address causes no bus traffic: index 254 answers 2, and other indexes leave the
    // buffer as it was.
    if (sub == 254) data[0] = 2;
    return;
  }
  if (mode != 0 && address == kEepromAddress) {
    if (mode == 2) {
      regs.I2cReadSub16(count, address, sub, data, 2);
      // exchange returns the old value, so a single caller sends the repeat even if two threads
      // race. The flag is shared by all devices in the module, not kept per stick.
      if (!g_firstReadDone.exchange(true)) regs.I2cReadSub16(count, address, sub, data, 2);
    } else {
      regs.I2cReadSub8(count, address, sub, data);
    }
    // Even-length reads are returned with each pair swapped; write_sub swaps again on the way out,
    // so data read here can be written back unchanged.
    if (count % 2 == 0) swap_pairs(data, count);
    return;
  }
  if (mode == 0 && address == kSerialEepromAddress) {
    CSerialBus bus(&regs);
    if (count % 2 == 0) {
      // One word per transfer. The index is cut to 8 bits, so sub 0xFE with count 4 reads 0xFE and
      // then 0x00.
      for (ULONG i = 0; i < count; i += 2) bus.SerialEepromRead(kSerialRead, uint8_t(sub + i), 2, data + i);
      return;
    }
    // An odd count is rounded up to whole words, hence the spare room: count 5 fetches 6 bytes and
    // hands back 5.
    uint8_t word[kEepromArea + 2] = {};
    bus.SerialEepromRead(kSerialRead, sub, count + 1, word);
    // A single byte is the word's second byte at an even offset, its first at an odd one.
    if (count == 1)
      data[0] = word[sub % 2 == 0 ? 1 : 0];
    else
      std::memcpy(data, word, count);
  }
}

// Takes 0xA0 in every mode, unlike read_sub, and ignores other addresses.
void write_sub(CStickDevice* d, uint8_t address, uint8_t sub, ULONG count, const uint8_t* data) {
  if (address != kEepromAddress) return;
  CBridgeRegisters& regs = d->bridge->Registers();
  const ULONG mode = d->config.eepromMode;
  if (mode == 0) {
    CSerialBus bus(&regs);
    if (count % 2 == 0) {
      for (ULONG i = 0; i < count; i += 2) bus.SerialEepromWrite(kSerialWrite, uint8_t(sub + i), 2, data + i);
      return;
    }
    // Read, change the one byte (the same byte a single-byte read answers), write back.
    uint8_t word[64] = {};
    bus.SerialEepromRead(kSerialRead, sub, count + 1, word);
    word[sub % 2 == 0 ? 1 : 0] = data[0];
    bus.SerialEepromWrite(kSerialWrite, sub, count + 1, word);
    return;
  }
  if (count % 2 == 0) {
    for (ULONG i = 0; i < count; i += 2) {
      // Undoes the swap of read_sub. Data {1, 2, 3, 4} at sub 0x10 goes out as {2, 1} at 0x10 and
      // {4, 3} at 0x12.
      const uint8_t pair[2] = {data[i + 1], data[i]};
      if (mode == 2)
        regs.I2cWriteSub16(2, address, uint8_t(sub + i), pair, kWriteClock);
      else
        regs.I2cWriteSub8(2, address, uint8_t(sub + i), pair, kWriteClock);
      // An EEPROM is busy while it stores a write, so each pair is given 50 ms before the next. A
      // 64-byte write therefore blocks the caller for at least 1.6 seconds.
      DelayMs(kWriteWaitMs);
    }
    return;
  }
  for (ULONG i = 0; i < count; ++i) {
    if (mode == 2) {
      regs.I2cWriteSub16(1, address, uint8_t(sub + i), data + i, kWriteClock);
      DelayMs(kWriteWaitMs);
    } else {
      regs.I2cWriteIndexed(address, uint8_t(sub + i), data[i], kWriteClock);
    }
  }
}

// Bridge register 0x000 with GPIO 3 (the EEPROM's write protection) as an output at `high`.
void write_protect(CBridgeRegisters& regs, bool on) {
  uint8_t v = 0;
  regs.WriteRegister(kGpioDir, kWriteProtect);
  regs.ReadRegister(kGpioOut, &v);
  regs.WriteRegister(kGpioOut, on ? uint8_t(v | kWriteProtect) : uint8_t(v & ~kWriteProtect));
  // When protection goes back on, the pin is first driven high and only then released to input.
  // When it is turned off, the pin stays a driven output so that it holds low during the write.
  if (on) regs.WriteRegister(kGpioDir, 0x00);
}

NTSTATUS eeprom(CStickDevice* d, const uint8_t* in, uint8_t* out) {
  const ULONG sub = get<uint32_t>(in, 0);
  const uint8_t offset = in[kHeader + 8];
  const ULONG count = get<uint16_t>(in, 10);
  // Checked before anything is copied, since count bounds the memcpy into the fixed buffer below.
  if ((sub == 240 || sub == 241) && (count == 0 || count > kEepromArea)) return STATUS_INVALID_PARAMETER;
  put<uint32_t>(out, 4, custom::kStatusRan);
  if (sub == 240) {
    // Must match the address and mode pairs that read_sub accepts.
    const uint8_t address = d->config.eepromMode ? kEepromAddress : kSerialEepromAddress;
    uint8_t data[kEepromArea + 2] = {};
    // Seeded from the output record because the whole area is copied back: bytes past count return
    // with the caller's own contents.
    std::memcpy(data, out + kHeader + 12, kEepromArea);
    RawDeviceAccess(d, kRawReadSub, address, offset, count, data);
    std::memcpy(out + kHeader + 12, data, kEepromArea);
    return STATUS_SUCCESS;
  }
  if (sub == 241) {
    uint8_t data[kEepromArea + 2] = {};
    std::memcpy(data, in + kHeader + 12, count);
    CBridgeRegisters& regs = d->bridge->Registers();
    // Protection is lifted just for the transfer and restored whatever its outcome; keep early
    // returns out of this stretch.
    write_protect(regs, false);
    RawDeviceAccess(d, kRawWriteSub, kEepromAddress, offset, count, data);
    write_protect(regs, true);
    return STATUS_SUCCESS;
  }
  return STATUS_UNSUCCESSFUL;
}

// Single-byte access: the register number is at offset 8 and the value at offset 12, in the input
// for writes and in the output for reads. An unknown sub-command changes nothing but the status
// word and still succeeds.
NTSTATUS registers(CStickDevice* d, const uint8_t* in, uint8_t* out) {
  const ULONG sub = get<uint32_t>(in, 0);
  const uint16_t reg = get<uint16_t>(in, 8);
  CBridgeHardware* b = d->bridge;
  uint8_t* value = out + kHeader + 12;
  switch (sub) {
    case 244: b->ReadDemodOrEeprom(reg, value, 1); break;
    case 245: b->DemodWrite(reg, in[kHeader + 12]); break;
    case 248: b->Registers().ReadRegister(reg, value); break;
    case 249: b->Registers().WriteRegister(reg, in[kHeader + 12]); break;
    case 255:
      put<uint32_t>(out, 12, 0x2937);
      put<uint16_t>(out, 10, 4);
      break;
    case 256: {
      // The analog decoder's lock in the analog modes, the digital demodulator's in the others.
      const ULONG mode = b->GetMode();
      // Without a video state the standard is passed as 0. In modes outside 2 to 5 the value byte
      // is left alone.
      if (mode == 2 || mode == 3) *value = b->Demod().IsLocked(b->VideoState() ? b->VideoState()->tvStandard : 0) ? 1 : 0;
      if (mode == 4 || mode == 5) *value = b->Demod().GetLock() ? 1 : 0;
      put<uint16_t>(out, 10, 4);
      break;
    }
    default: break;
  }
  put<uint32_t>(out, 4, custom::kStatusRan);
  return STATUS_SUCCESS;
}

NTSTATUS raw_i2c(CStickDevice* d, const uint8_t* in, uint8_t* out) {
  const ULONG sub = get<uint32_t>(in, 0);
  if (sub < 248 || sub > 251) {
    put<uint32_t>(out, 4, 0);
    return STATUS_UNSUCCESSFUL;
  }
  const uint8_t address = in[kHeader + 8], subAddress = in[kHeader + 12];
  // Clamped rather than refused, so a longer request is cut to kI2cMaxCount.
  const ULONG count = std::min<ULONG>(get<uint16_t>(in, 16), kI2cMaxCount);
  // Sub-commands 248 to 251 map onto transfer types 0 to 3, so the kRaw constants must keep that
  // numbering.
  const ULONG type = sub - 248;
  uint8_t data[kI2cArea] = {};
  const bool writes = type == kRawWrite || type == kRawWriteSub;
  std::memcpy(data, (writes ? in : out) + kHeader + 20, kI2cArea);
  // RawDeviceAccess refuses a zero count, so an empty transfer is answered here as a success
  // without touching the bus.
  const NTSTATUS st = count ? RawDeviceAccess(d, type, address, subAddress, count, data) : STATUS_SUCCESS;
  if (!writes) std::memcpy(out + kHeader + 20, data, kI2cArea);
  // A failed transfer shows up as 0 in the status word, while the request itself still returns
  // STATUS_SUCCESS.
  put<uint32_t>(out, 4, NT_SUCCESS(st) ? custom::kStatusRan : 0);
  return STATUS_SUCCESS;
}

CStickDevice* device_of(PIRP irp) {
  PKSFILTER f = KsGetFilterFromIrp(irp);
  return f ? StickDevice(KsGetDevice(f)) : nullptr;
}

// The id and direction are template arguments because the KS handler signature has no room for
// them. The identifier pointer doubles as the start of the whole input record.
template <ULONG Id, bool Set>
NTSTATUS handler(PIRP irp, KSIDENTIFIER* p, void* data) {
  CStickDevice* d = device_of(irp);
  if (!d || !p || !data) return STATUS_UNSUCCESSFUL;
  return CustomRequest(d, Id, Set, reinterpret_cast<const uint8_t*>(p), static_cast<uint8_t*>(data));
}

// The record size is given as the minimum for both the property and the data buffer, which the
// fixed offsets in the handlers rely on. EEPROM and register writes also arrive through the get
// handler, as those ids have no set handler.
KSPROPERTY_ITEM item(ULONG id, PFNKSHANDLER get, PFNKSHANDLER set) {
  const ULONG size = ULONG(custom::record_size(id));
  return {id, get, size, size, set, nullptr, 0, nullptr, nullptr, 0};
}

}  // namespace

// Shared entry for raw transfers. GPIO 1 is raised before the bus is used and lowered on every
// path after that, including an unknown type.
NTSTATUS RawDeviceAccess(CStickDevice* d, ULONG type, uint8_t address, uint8_t subAddress, ULONG count,
                         uint8_t* data) {
  if (!d || !d->bridge || !data || count == 0) return STATUS_UNSUCCESSFUL;
  CBridgeHardware* b = d->bridge;
  b->SetGpio1(true);
  CSerialBus bus(&b->Registers());
  bool ok = true;
  switch (type) {
    case kRawRead: ok = bus.SerialRead(address, count, data); break;
    case kRawWrite: ok = bus.SerialWrite(address, count, data); break;
    case kRawReadSub: read_sub(d, address, subAddress, count, data); break;
    case kRawWriteSub: write_sub(d, address, subAddress, count, data); break;
    default: ok = false; break;
  }
  b->SetGpio1(false);
  return ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CustomRequest(CStickDevice* d, ULONG id, bool set, const uint8_t* in, uint8_t* out) {
  if (!d || !d->bridge || !in || !out) return STATUS_UNSUCCESSFUL;
  switch (id) {
    case custom::kEeprom: return eeprom(d, in, out);
    case custom::kRegister: return registers(d, in, out);
    case custom::kCapabilities:
      if (!set) {
        put<uint32_t>(out, 12, kStickCapabilities);
        put<uint32_t>(out, 4, custom::kStatusRan);
      }
      return STATUS_SUCCESS;
    case custom::kI2c: return raw_i2c(d, in, out);
    case custom::kGpio: {
      const ULONG sub = get<uint32_t>(in, 0);
      if (sub != 248 && sub != 249) return STATUS_UNSUCCESSFUL;
      put<uint32_t>(out, 4, custom::kStatusRan);
      return STATUS_SUCCESS;
    }
    case custom::kOwner: {
      const ULONG sub = get<uint32_t>(in, 0);
      if (!set && sub == 252) put<uint32_t>(out, 4, d->instance);
      if (set && sub == 253) {
        // Kept module-wide, so the last writer wins across devices, and echoed in the status slot
        // in place of kStatusRan.
        const uint32_t flags = get<uint32_t>(in, 8);
        g_ownerFlags = flags;
        put<uint32_t>(out, 4, flags);
      }
      return STATUS_SUCCESS;
    }
    case custom::kAck:
    case custom::kDvbs: return STATUS_SUCCESS;
    default: return STATUS_NOT_FOUND;
  }
}

const KSPROPERTY_ITEM kStickCustomItems[8] = {
    item(custom::kEeprom, handler<custom::kEeprom, false>, nullptr),
    item(custom::kAck, nullptr, handler<custom::kAck, true>),
    item(custom::kRegister, handler<custom::kRegister, false>, nullptr),
    item(custom::kCapabilities, handler<custom::kCapabilities, false>, handler<custom::kCapabilities, true>),
    item(custom::kI2c, handler<custom::kI2c, false>, nullptr),
    item(custom::kGpio, handler<custom::kGpio, false>, nullptr),
    item(custom::kDvbs, handler<custom::kDvbs, false>, handler<custom::kDvbs, true>),
    item(custom::kOwner, handler<custom::kOwner, false>, handler<custom::kOwner, true>),
};

}  // namespace usbstick

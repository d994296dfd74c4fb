/*
 * Serves a private property set that gives a client access to a board's EEPROM, registers, I2C
 * bus, capabilities and owner value. serve checks the buffer lengths of the IRP and calls handle,
 * which has decode parse the record into a Request and then runs the item chosen by id and sub
 * code. An answer has the layout of the request: a 32-byte head with the status at 28, then the
 * item's fields. Payload lengths are cut to the record's data area.
 */
#include "drvcommon/custom_set.h"

#include <algorithm>
#include <cstring>

#include "ks/io.h"
#include "vantra/bits.h"
#include "win/clock.h"

namespace drvcommon::custom {

namespace {

constexpr uint32_t kRate = 100000;

// Stores little-endian byte by byte, so the offset needs no alignment.
void put32(std::span<uint8_t> d, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) d[at + size_t(i)] = uint8_t(v >> (8 * i));
}
void put16(std::span<uint8_t> d, size_t at, uint16_t v) {
  d[at] = uint8_t(v);
  d[at + 1] = uint8_t(v >> 8);
}

// One transfer; a failure reaches the caller as a status.
NTSTATUS bus(bool ok) { return ok ? STATUS_SUCCESS : kStatusBusError; }

// The EEPROM takes at most a page per write and is busy for its write cycle: each piece is
// written once the chip acknowledges its address again (bounded by the platform clock).
NTSTATUS eeprom_write(ks::I2cImp* i2c, uint8_t offset, const uint8_t* p, size_t n) {
  while (n) {
    // A write running past a page end would wrap to the start of that page, so the first piece
    // stops at the boundary. With an 8-byte page, 12 bytes at offset 6 would go out as 2, 8 and 2.
    size_t room = kEepromPage - (offset % kEepromPage);
    size_t piece = std::min(n, room);
    uint8_t frame[1 + kEepromPage];
    frame[0] = offset;
    std::memcpy(frame + 1, p, piece);
    const int64_t until = win::clock().now() + 20 * 10000;  // 20 ms: four write cycles
    bool ok = false;
    for (;;) {
      i2c->SetClockRate(kRate);
      // The write itself serves as the acknowledge poll and is tried at least once. If it still
      // fails at the deadline, pieces written earlier remain in the chip.
      if ((ok = i2c->Write(kEepromAddr8, uint32_t(piece + 1), frame))) break;
      if (win::clock().now() >= until) break;
      win::clock().sleep_ms(1);
    }
    if (!ok) return kStatusBusError;
    offset = uint8_t(offset + piece);
    p += piece;
    n -= piece;
  }
  return STATUS_SUCCESS;
}

}  // namespace

// Zero marks an unknown id; decode and serve both reject on it, so a new item needs its size here.
size_t record_size(uint32_t id) {
  switch (id) {
    case kEeprom:
    case kAck:
    case kRegister:
    case kCapabilities:
      return 48;
    case kI2c:
    case kGpio:
    case kOwner:
      return 56;
    case kDvbs:
      return 104;
    default:
      return 0;
  }
}

// Accepts a property longer than its record but not a shorter one, and fills out only on success.
// The head takes 32 bytes, so item fields start there; the offsets handle writes to must match the
// reads below.
bool decode(std::span<const uint8_t> property, Request* out) {
  vantra::ByteReader r(property);
  Request q;
  if (!r.skip(16)) return false;
  q.id = r.u32le();
  q.flags = r.u32le();
  q.sub = r.u32le();
  r.u32le();  // status
  const size_t size = record_size(q.id);
  if (!r.ok() || !size || property.size() < size) return false;
  switch (q.id) {
    case kEeprom: {
      q.offset = r.u8();
      r.u8();
      q.length = r.u16le();
      auto d = r.bytes(12);
      std::copy(d.begin(), d.end(), q.data);
      break;
    }
    case kRegister:
      q.offset = r.u8();
      r.u8();
      q.length = r.u16le();
      q.value = r.u8();
      break;
    case kI2c: {
      q.address = r.u8();
      r.skip(3);
      q.first = r.u8();
      r.skip(3);
      q.length = r.u16le();
      r.skip(2);
      auto d = r.bytes(8);
      std::copy(d.begin(), d.end(), q.data);
      break;
    }
    case kOwner:
      q.word = r.u32le();
      break;
    default:
      break;
  }
  if (!r.ok()) return false;
  *out = q;
  return true;
}

NTSTATUS handle(Board& board, bool set, std::span<const uint8_t> property, std::span<uint8_t> data, ULONG* written) {
  *written = 0;
  Request q;
  if (!decode(property, &q)) return STATUS_INVALID_PARAMETER;
  const size_t size = record_size(q.id);
  if (data.size() < size) return STATUS_BUFFER_TOO_SMALL;
  // The request is already held in q, and the answer is prepared before the item runs. A failing
  // item therefore still reports the full record size, with its fields zero unless filled before
  // the failure.
  std::memset(data.data() + 32, 0, size - 32);
  std::memcpy(data.data(), property.data(), 28);
  put32(data, 28, kStatusRan);
  *written = ULONG(size);
  ks::I2cImp* i2c = board.i2c();
  switch (q.id) {
    case kEeprom: {
      if (set || !i2c) return STATUS_INVALID_PARAMETER;
      // Lengths never pass the record's 12-byte data area.
      const size_t n = std::min<size_t>(q.length, sizeof q.data);
      if (q.sub == 240) {
        i2c->SetClockRate(kRate);
        NTSTATUS st = bus(i2c->WriteThenRead(kEepromAddr8, 1, &q.offset, uint32_t(n), data.data() + 36));
        // The length is stored only after a successful read, so a failed one leaves it zero.
        if (NT_SUCCESS(st)) put16(data, 34, uint16_t(n));
        return st;
      }
      if (q.sub == 241) {
        // True when the range touches the bytes from kIdentityFirst on or overlaps kProductFirst
        // up to, but not including, kProductEnd. The test of n below lets an empty write through.
        const bool identity = q.offset + n > kIdentityFirst || (q.offset < kProductEnd && q.offset + n > kProductFirst);
        if (n && identity && !board.identity_writable()) return STATUS_ACCESS_DENIED;
        // The chip offset is one byte: 12 bytes at 244 end exactly at 256 and pass, at 245 they
        // are refused.
        if (q.offset + n > 256) return STATUS_INVALID_PARAMETER;
        board.pause_ir(true);
        NTSTATUS st = eeprom_write(i2c, q.offset, q.data, n);
        board.pause_ir(false);
        return st;
      }
      return STATUS_INVALID_PARAMETER;
    }
    case kAck:
      return set ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    case kRegister: {
      if (set) return STATUS_INVALID_PARAMETER;
      NTSTATUS st = STATUS_SUCCESS;
      // Each branch below records its result in st instead of returning, so that the matching
      // pause_ir(false) is reached.
      board.pause_ir(true);
      if (q.sub == 244) {
        const size_t n = std::min<size_t>(q.length, 12);
        for (size_t i = 0; i < n && NT_SUCCESS(st); ++i) {
          if (!board.read_register(uint8_t(q.offset + i), &data[36 + i])) st = kStatusBusError;
        }
        if (NT_SUCCESS(st)) put16(data, 34, uint16_t(n));
      } else if (q.sub == 245) {
        st = bus(board.write_register(q.offset, q.value));
      } else if (q.sub == 246) {
        board.set_modulation(q.offset, win::clock().now());
      } else if (q.sub == 255 || q.sub == 256) {
        // A modulation time of zero skips the wait.
        if (q.sub == 256 && board.modulation_time()) {
          // The lock item is read at least 50 ms after the last modulation change.
          const int64_t left = board.modulation_time() + 50 * 10000 - win::clock().now();
          // Clock units are 100 ns, and the division rounds up so the wait is never short: 123456
          // units left become 13 ms.
          if (left > 0) ks::delay_ms(uint32_t((left + 9999) / 10000));
        }
        uint32_t v = 0;
        st = bus(board.tuner_info(q.sub == 255 ? 12 : 15, &v));
        if (NT_SUCCESS(st)) {
          put32(data, 36, v);
          put16(data, 34, 4);
        }
      } else {
        st = STATUS_INVALID_PARAMETER;
      }
      board.pause_ir(false);
      return st;
    }
    case kCapabilities:
      if (set) return STATUS_INVALID_PARAMETER;
      // The top bit is set in every answer, even for a board without capabilities.
      put32(data, 36, board.capabilities() | 0x80000000u);
      return STATUS_SUCCESS;
    case kI2c: {
      if (set || !i2c) return STATUS_INVALID_PARAMETER;
      const uint32_t n = std::min<uint32_t>(q.length, 8);
      uint8_t* out = data.data() + 44;
      i2c->SetClockRate(kRate);
      NTSTATUS st;
      switch (q.sub) {
        case 248: st = bus(i2c->Read(q.address, n, out)); break;
        case 249: st = bus(i2c->Write(q.address, n, q.data)); break;
        case 250:
          // This address pair is a special request rather than a plain transfer. Without
          // capability bit 0x10000 it succeeds with zeroed fields.
          if (q.address == 0xFF && q.first == 0xF0) {
            if (!(board.capabilities() & 0x10000)) return STATUS_SUCCESS;
            uint8_t b[4] = {};
            st = bus(i2c->Read(0xD6, 4, b));
            uint32_t raw = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
            // All-zero and all-one readings are reported as 0. Otherwise the top byte drops out:
            // bytes 11 22 33 44 (hex) form 0x44332211 and give 0x33221100.
            put32(data, 44, raw == 0 || raw == 0xFFFFFFFF ? 0 : raw << 8);
          } else {
            st = bus(i2c->WriteThenRead(q.address, 1, &q.first, n, out));
          }
          break;
        case 251: {
          // Room for the leading byte plus the largest payload of 8.
          uint8_t frame[9];
          frame[0] = q.first;
          std::memcpy(frame + 1, q.data, n);
          st = bus(i2c->Write(q.address, n + 1, frame));
          break;
        }
        default: return STATUS_INVALID_PARAMETER;
      }
      if (NT_SUCCESS(st)) put16(data, 40, uint16_t(n));
      return st;
    }
    // These ids have a record size and decode normally, so the client gets a prepared record along
    // with the refusal.
    case kGpio:
    case kDvbs:
      return STATUS_NOT_SUPPORTED;
    case kOwner:
      if (!set && q.sub == 252) {
        put32(data, 32, board.instance());
        return STATUS_SUCCESS;
      }
      if (set && q.sub == 253) {
        board.set_owner(q.word);
        return STATUS_SUCCESS;
      }
      return STATUS_INVALID_PARAMETER;
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

// Both buffers must hold the whole record, for a set as well, because handle writes an answer in
// either direction.
NTSTATUS serve(PIRP irp, KSIDENTIFIER* p, void* data, bool set, Board& board) {
  const size_t size = record_size(p->Id);
  auto* sl = IoGetCurrentIrpStackLocation(irp);
  const size_t in = sl->Parameters.DeviceIoControl.InputBufferLength;
  const size_t out = sl->Parameters.DeviceIoControl.OutputBufferLength;
  if (!size || in < size || out < size) return STATUS_INVALID_PARAMETER;
  ULONG written = 0;
  NTSTATUS st = handle(board, set, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p), in),
                       std::span<uint8_t>(static_cast<uint8_t*>(data), out), &written);
  // Set on failure too, from the size handle reported.
  irp->IoStatus.Information = written;
  return st;
}

}  // namespace drvcommon::custom

/*
 * Plays the driver's side of two property sets over plain fields that a test presets and inspects.
 * Serve answers the own set: it takes the request from the instance and puts most answers into the
 * record behind its first kRecordHeader bytes. ServeTuner answers the standard tuner set inside
 * one structure that is both request and answer. Both hold lock_ for the whole request, and both
 * return false to refuse it. DoublePropertySet puts Serve behind IKsPropertySet within the process
 * and turns that bool into S_OK or E_FAIL.
 */
#include "tuner_double.h"

#include <cstdlib>
#include <cstring>

#include "ks/tvtuner.h"
#include "tuners/tuner_set.h"

namespace tuners::testing {
namespace {

// Copies byte by byte because payload fields may lie at any alignment; the caller has to know that
// off + sizeof(T) is inside the buffer.
template <class T>
T At(const uint8_t* p, size_t off) {
  T v;
  std::memcpy(&v, p + off, sizeof v);
  return v;
}
template <class T>
void PutAt(uint8_t* p, size_t off, T v) {
  std::memcpy(p + off, &v, sizeof v);
}

}  // namespace

// The clock sits on the simulated bus, so kItemI2c reaches it by address like any other chip.
TunerDriverDouble::TunerDriverDouble() { bus.attach8(hw::Isl1208Clock::kAddr8, rtc); }

bool TunerDriverDouble::Serve(ULONG item, bool set, const uint8_t* in, size_t inSize, uint8_t* record,
                              size_t recordSize) {
  std::lock_guard g(lock_);
  // The payload has to fit behind the record header, which keeps the comparison below in bounds. A
  // request turned away here is neither counted nor logged.
  if (recordSize < kRecordHeader || inSize + kRecordHeader > recordSize) return false;
  uint8_t* p = record + kRecordHeader;
  ++requests;
  // Only gets are compared; a set never raises the count.
  if (std::memcmp(in, p, inSize) != 0 && !set) ++mismatches;
  log.emplace_back(item, std::vector<uint8_t>(in, in + inSize));
  // Tested after logging, so a refused item still shows up in log and requests.
  if (refused.count(item)) return false;
  // Requests are read from the instance; answers are written into the record.
  const uint32_t sub = inSize >= 4 ? At<uint32_t>(in, 0) : 0;
  // Writes the status word at payload offset 4. For an item in unserved the call still succeeds,
  // but the word keeps what the caller had put there.
  auto served = [&] {
    if (!unserved.count(item) && recordSize >= kRecordHeader + 8) PutAt<uint32_t>(p, 4, kServed);
  };
  switch (item) {
    case kItemModulation:
      // Goes to the very start of the record, not behind the header.
      PutAt<uint32_t>(record, 0, modulation);
      return true;
    case kItemEeprom: {
      if (inSize < 16) return false;
      if (sub == kEepromRead || sub == kEepromWrite) {
        uint8_t addr = in[8];
        uint16_t count = At<uint16_t>(in, 10);
        // The data bytes sit at payload offsets 12 to 15, so one request carries at most four; a
        // six-byte access needs at least two.
        if (count > 4) return false;
        for (uint16_t i = 0; i < count; ++i) {
          // The cast wraps the address at 256: address 0xFE with count 4 touches 0xFE, 0xFF, 0x00
          // and 0x01.
          if (sub == kEepromRead) p[12 + i] = eeprom[uint8_t(addr + i)];
          else eeprom[uint8_t(addr + i)] = in[12 + i];
        }
        served();
        return true;
      }
      if (sub == kEeprom64kRead || sub == kEeprom64kWrite) {
        served();
        if (!serve64k) return false;  // the capture driver writes the status word, then refuses
        uint16_t addr = At<uint16_t>(in, 12), length = At<uint16_t>(in, 14);
        // Bulk data follows the first kEepromRecord bytes of the record in both directions, so a
        // write takes its bytes from there and not from the instance. Addresses wrap at 64 KiB.
        if (recordSize < kEepromRecord + length) return false;
        for (uint32_t i = 0; i < length; ++i) {
          if (sub == kEeprom64kRead) record[kEepromRecord + i] = bigEeprom[uint16_t(addr + i)];
          else bigEeprom[uint16_t(addr + i)] = record[kEepromRecord + i];
        }
        return true;
      }
      return false;
    }
    case kItemPower:
      power = int(sub);
      return true;
    case kItemRegisters: {
      uint8_t addr = in[8];
      uint16_t count = At<uint16_t>(in, 10);
      // Checked before the sub-command is looked at, so the 16 bits at offset 10 must be 4 or less
      // even for those that use no count.
      if (count > 4) return false;
      switch (sub) {
        case kRegisterRead:
          for (uint16_t i = 0; i < count; ++i) p[12 + i] = registers[uint8_t(addr + i)];
          break;
        case kRegisterWrite:
          for (uint16_t i = 0; i < count; ++i) registers[uint8_t(addr + i)] = in[12 + i];
          break;
        // Takes its value from offset 8, where reads and writes carry the register address.
        case kDemodMode: demodMode = At<uint16_t>(in, 8); break;
        case kRegister247: registers[0xF7] = in[8]; break;
        case kRegisterRead255: PutAt<uint32_t>(p, 12, 0x88020005); PutAt<uint16_t>(p, 10, 4); break;
        case kLockStatus: PutAt<uint32_t>(p, 12, lock); PutAt<uint16_t>(p, 10, 4); break;
        case kRegisterWrite257: registers[0] = in[12]; break;
        default: return false;
      }
      served();
      return true;
    }
    case kItemCapabilities:
      PutAt<uint32_t>(p, 12, capabilities);
      served();
      return true;
    // Turns one request into bus messages. A register read with count 2 becomes a write of the
    // register number followed by a two-byte read; a register write is a single message with the
    // number ahead of the data. The low address bit is cleared because the direction travels in
    // the read flag.
    case kItemI2c: {
      uint8_t device = in[8], reg = in[12];
      uint32_t count = At<uint32_t>(in, 16);
      if (count > 8) return false;
      std::vector<hw::I2cMessage> msgs;
      const bool withRegister = sub == kI2cReadRegister || sub == kI2cWriteRegister;
      const bool read = sub == kI2cRead || sub == kI2cReadRegister;
      hw::I2cMessage m;
      m.addr8 = uint8_t(device & 0xFE);
      if (withRegister) m.data.push_back(reg);
      if (!read)
        for (uint32_t i = 0; i < count; ++i) m.data.push_back(in[20 + i]);
      if (!m.data.empty()) msgs.push_back(m);
      if (read) {
        hw::I2cMessage r;
        r.addr8 = uint8_t(device & 0xFE);
        r.read = true;
        r.data.resize(count);
        msgs.push_back(r);
      }
      // A transfer the bus does not complete refuses the request before the status word is
      // written.
      if (!bus.transfer(msgs)) return false;
      if (read)
        for (uint32_t i = 0; i < count && i < msgs.back().data.size(); ++i) p[20 + i] = msgs.back().data[i];
      served();
      return true;
    }
    case kItemGpio:
      gpioHigh = At<uint32_t>(in, 8);
      gpioLow = At<uint32_t>(in, 12);
      return true;  // served without the status word, as the capture driver does
    case kItemDvbs:
      dvbs.emplace_back(in, in + inSize);
      return true;
    case kItemOwner:
      // Other owner sub-commands succeed too but leave ownerFlag alone.
      if (sub == kOwnerFlag) ownerFlag = At<uint32_t>(in, 8);
      return true;
    case kItemDmb: {
      if (sub != kDmbData || recordSize < kDmbRecord) return false;
      served();  // the length goes over the status word's high half
      // dmbLength is independent of dmbData.size(), so a test can report a length that differs
      // from the bytes delivered.
      PutAt<uint16_t>(p, 6, dmbLength);
      std::memcpy(p + 12, dmbData.data(), std::min<size_t>(dmbData.size(), kDmbMaxData));
      return true;
    }
  }
  return false;
}

bool TunerDriverDouble::ServeTuner(ULONG id, bool set, uint8_t* record, size_t size) {
  std::lock_guard g(lock_);
  ++requests;
  // Finds the station closest to hz, strictly within 1 MHz. diff is station minus hz and is set
  // only when a station is found; on a tie the lower carrier stays, since the map runs upwards.
  auto nearest = [&](ULONG hz, LONG* diff) -> const std::pair<const ULONG, LONG>* {
    const std::pair<const ULONG, LONG>* best = nullptr;
    for (auto& s : stations) {
      LONG d = LONG(s.first) - LONG(hz);
      if (d > -1000000 && d < 1000000 && (!best || std::labs(d) < std::labs(*diff))) {
        best = &s;
        *diff = d;
      }
    }
    return best;
  };
  switch (id) {
    case KSPROPERTY_TUNER_CAPS: {
      if (size < sizeof(KSPROPERTY_TUNER_CAPS_S) || set) return false;
      reinterpret_cast<KSPROPERTY_TUNER_CAPS_S*>(record)->ModesSupported = modes;
      return true;
    }
    case KSPROPERTY_TUNER_MODE_CAPS: {
      if (size < sizeof(KSPROPERTY_TUNER_MODE_CAPS_S) || set) return false;
      auto* c = reinterpret_cast<KSPROPERTY_TUNER_MODE_CAPS_S*>(record);
      c->StandardsSupported = standards;
      c->MinFrequency = 44000000;
      c->MaxFrequency = 958000000;
      c->TuningGranularity = granularity;
      c->NumberOfInputs = inputs;
      c->SettlingTime = settling;
      c->Strategy = strategy;
      return true;
    }
    case KSPROPERTY_TUNER_MODE: {
      if (size < sizeof(KSPROPERTY_TUNER_MODE_S)) return false;
      auto* m = reinterpret_cast<KSPROPERTY_TUNER_MODE_S*>(record);
      if (set) {
        // One shared bit is enough: with the default modes of 1 | 16, mode 16 is taken and mode 2
        // refused.
        if (!(m->Mode & modes)) return false;
        tunerMode = m->Mode;
      } else {
        m->Mode = tunerMode;
      }
      return true;
    }
    case KSPROPERTY_TUNER_FREQUENCY: {
      if (size < sizeof(KSPROPERTY_TUNER_FREQUENCY_S)) return false;
      auto* f = reinterpret_cast<KSPROPERTY_TUNER_FREQUENCY_S*>(record);
      if (set) {
        frequencyHz = f->Frequency;
        frequencies.push_back(f->Frequency);
      } else {
        f->Frequency = frequencyHz;
      }
      return true;
    }
    case KSPROPERTY_TUNER_INPUT: {
      if (size < sizeof(KSPROPERTY_TUNER_INPUT_S)) return false;
      auto* in = reinterpret_cast<KSPROPERTY_TUNER_INPUT_S*>(record);
      if (set) {
        if (in->InputIndex >= inputs) return false;
        tunerInput = in->InputIndex;
      } else {
        in->InputIndex = tunerInput;
      }
      return true;
    }
    case KSPROPERTY_TUNER_STATUS: {
      if (size < sizeof(KSPROPERTY_TUNER_STATUS_S) || set) return false;
      auto* st = reinterpret_cast<KSPROPERTY_TUNER_STATUS_S*>(record);
      st->CurrentFrequency = frequencyHz;
      LONG diff = 0;
      auto* s = nearest(frequencyHz, &diff);
      // With the default granularity of 62500, half is 31250. A carrier 31,250 Hz above the tuned
      // frequency gives offset 0 and its strength; at 31,251 Hz the offset is 1 and the strength
      // 0. A carrier too far below gives -1 stored as a ULONG. With no station near, both are 0,
      // so offset 0 alone does not mean a signal.
      const LONG half = LONG(granularity / 2);
      st->PLLOffset = !s || (diff >= -half && diff <= half) ? 0 : ULONG(diff > 0 ? 1 : -1);
      st->SignalStrength = s && diff >= -half && diff <= half ? ULONG(s->second) : 0;
      st->Busy = 0;
      return true;
    }
  }
  return false;
}

HRESULT DoublePropertySet::Set(REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize, LPVOID data,
                               DWORD dataSize) {
  if (set != KSPROPSETID_OskaTunerCustom) return E_PROP_SET_UNSUPPORTED;
  // A set's data travels to the driver only: answers do not come back.
  std::vector<uint8_t> copy(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + dataSize);
  // Serve writes its status word into the copy, which is then dropped; the caller learns only
  // success or failure.
  return d_.Serve(id, true, static_cast<uint8_t*>(instance), instanceSize, copy.data(), dataSize) ? S_OK : E_FAIL;
}

HRESULT DoublePropertySet::Get(REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize, LPVOID data,
                               DWORD dataSize, DWORD* returned) {
  if (set != KSPROPSETID_OskaTunerCustom) return E_PROP_SET_UNSUPPORTED;
  // The caller's buffer is answered in place, so it must hold the request payload on entry.
  if (!d_.Serve(id, false, static_cast<uint8_t*>(instance), instanceSize, static_cast<uint8_t*>(data), dataSize))
    return E_FAIL;
  if (returned) *returned = dataSize;
  return S_OK;
}

}  // namespace tuners::testing

/*
 * Talks to the tuner driver through its custom property set. Each request is a byte record, a
 * header of kRecordHeader bytes and then a payload, which Call sends and whose outcome it turns
 * into kOk, kNoFilter, kRefused or kNotServed. AccessEeprom, AccessRegister and AccessI2c split
 * long transfers into small records, and the clock methods write their registers over I2C one byte
 * at a time. SetAlarmTime works only once InitRtc has set clockReady_ on the same object.
 */
#include "tuners/tuner_set.h"

#include <algorithm>
#include <array>
#include <span>
#include <cstring>
#include <string>

#include "com/unknown.h"
#include "graph/ks_informer.h"
#include "ks/avstream.h"
#include "ks/proxy.h"
#include "win/clock.h"

namespace tuners {
namespace {

// Offsets count from behind the header. T fixes how many bytes are written, so callers name it;
// memcpy is needed because the place need not be aligned for T.
template <class T>
void Put(std::span<uint8_t> r, size_t payloadOffset, T v) {
  std::memcpy(r.data() + kRecordHeader + payloadOffset, &v, sizeof v);
}
template <class T>
T Get(std::span<const uint8_t> r, size_t payloadOffset) {
  T v;
  std::memcpy(&v, r.data() + kRecordHeader + payloadOffset, sizeof v);
  return v;
}

// EEPROM chunks are followed by this pause.
constexpr uint32_t kEepromPauseMs = 20;

bool ValidTime(const SYSTEMTIME& t) {
  return t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 && t.wDay <= 31 && t.wHour < 24 && t.wMinute < 60 &&
         t.wSecond < 60 && t.wDayOfWeek < 7;
}

}  // namespace

// Starts from one of three non-zero bases and then only adds bits, so the result is never zero.
// Driver bits 0x8100 give 0x4A5, plus 0x100000 for 0x100 and 0x2000000 for 0x8000: 0x21004A5.
uint32_t MapTunerCapabilities(uint32_t d) {
  uint32_t e = (d & 0x10) ? 0x10000000u : (d & 0x180) ? 0x4A5u : 0x204A5u;
  if (d & 0x80) e |= 0x80000;
  if (d & 0x100) e |= 0x100000;
  if (d & 0x40) e |= 0x10000;
  if (d & 0x8000) e |= 0x2000000;
  if (d & 0x4000) e |= 0x8000000;
  if (d & 0x600) e |= 0x40000000;
  if (d & 0x10000) e |= 0x80000000u;
  if (d & 0x20000) e |= 0x2000;
  // Changes the result only with the 0x10000000 base; the other two already contain 0xA5.
  if (d & 0x3) e |= 0xA5;
  return e;
}

// Bits 21, 22 and 31 become the values 2, 4 and 8: 0x80200000 gives 10.
uint32_t MapTunerCapabilitiesExt(uint32_t d) {
  return ((d >> 21) & 1 ? 2u : 0u) + ((d >> 22) & 1 ? 4u : 0u) + ((d >> 31) & 1 ? 8u : 0u);
}

// The record must be at least kRecordHeader long, or the payload size would wrap. A set is judged
// by its HRESULT alone, a get also by the status the driver leaves in the record. Writes to
// EEPROM, registers and I2C use the get form as well, with the direction in the sub code, so they
// too can report kNotServed.
int32_t CTunerPropertySet::Call(ULONG item, std::span<uint8_t> record, bool set) {
  if (!set_) return kNoFilter;
  ++calls_;
  auto* payload = record.data() + kRecordHeader;
  DWORD payloadSize = DWORD(record.size() - kRecordHeader);
  if (set) {
    return SUCCEEDED(set_->Set(KSPROPSETID_OskaTunerCustom, item, payload, payloadSize, record.data(),
                               DWORD(record.size())))
               ? kOk
               : kRefused;
  }
  // The payload goes as instance data from a copy (on the stack for every record but the
  // T-DMB one): the answer lands in the record.
  uint8_t small[kDvbsRecord];
  std::vector<uint8_t> large;
  uint8_t* instance = small;
  if (payloadSize > sizeof small) {
    large.resize(payloadSize);
    instance = large.data();
  }
  std::memcpy(instance, payload, payloadSize);
  DWORD returned = 0;
  HRESULT hr = set_->Get(KSPROPSETID_OskaTunerCustom, item, instance, payloadSize, record.data(),
                         DWORD(record.size()), &returned);
  if (FAILED(hr)) return kRefused;
  // T-DMB answers put their length over the high half of the status word.
  if (item == kItemDmb) return Get<uint16_t>(record, 4) == (kServed & 0xFFFF) ? kOk : kNotServed;
  return Get<uint32_t>(record, 4) == kServed ? kOk : kNotServed;
}

// Moves at most 4 bytes per record: 5 bytes at 20 go as 4 at 20 and 1 at 24. A failure ends the
// loop with the earlier chunks already moved. A count of 0 makes no call and returns kOk.
int32_t CTunerPropertySet::AccessEeprom(bool read, uint16_t address, uint32_t count, uint8_t* buffer) {
  if (!set_) return kNoFilter;
  while (count) {
    uint16_t chunk = uint16_t(std::min<uint32_t>(count, 4));
    std::array<uint8_t, kEepromRecord> r{};
    Put<uint32_t>(r, 0, read ? kEepromRead : kEepromWrite);
    Put<uint16_t>(r, 8, address);
    Put<uint16_t>(r, 10, chunk);
    if (!read) std::memcpy(r.data() + kRecordHeader + 12, buffer, chunk);
    int32_t rc = Call(kItemEeprom, r);
    win::clock().sleep_ms(kEepromPauseMs);
    if (rc) return rc;
    if (read) std::memcpy(buffer, r.data() + kRecordHeader + 12, chunk);
    buffer += chunk;
    address = uint16_t(address + chunk);
    count -= chunk;
  }
  return kOk;
}

// Sends the whole transfer as one record, with the data behind the fixed kEepromRecord part. A
// null buffer is accepted only for length 0, which, unlike in AccessEeprom, still makes a call.
int32_t CTunerPropertySet::AccessEeprom64k(bool read, uint16_t address, uint32_t length, uint8_t* buffer) {
  if (!set_) return kNoFilter;
  if (length > kEeprom64kMax || (length && !buffer)) return kRefused;
  std::vector<uint8_t> r(kEepromRecord + length, 0);
  Put<uint32_t>(r, 0, read ? kEeprom64kRead : kEeprom64kWrite);
  r[kRecordHeader + 10] = 8;
  r[kRecordHeader + 11] = 0;
  Put<uint16_t>(r, 12, address);
  Put<uint16_t>(r, 14, uint16_t(length));
  if (!read && length) std::memcpy(r.data() + kEepromRecord, buffer, length);
  int32_t rc = Call(kItemEeprom, r);
  if (rc == kOk && read && length) std::memcpy(buffer, r.data() + kEepromRecord, length);
  return rc;
}

int32_t CTunerPropertySet::AccessRegister(uint32_t subCode, uint16_t address, uint32_t count, uint8_t* buffer) {
  if (!set_) return kNoFilter;
  const bool write = subCode == kRegisterWrite || subCode == kRegisterWrite257;
  // Runs at least once, so a count of 0 still sends the sub code and address. A null buffer is
  // allowed too: SetDtvModulation puts its value in the address and has no data.
  do {
    uint16_t chunk = uint16_t(std::min<uint32_t>(count, 4));
    std::array<uint8_t, kRegisterRecord> r{};
    Put<uint32_t>(r, 0, subCode);
    Put<uint16_t>(r, 8, address);
    Put<uint16_t>(r, 10, chunk);
    if (write && buffer) std::memcpy(r.data() + kRecordHeader + 12, buffer, chunk);
    int32_t rc = Call(kItemRegisters, r);
    if (rc) return rc;
    if (!write && buffer) std::memcpy(buffer, r.data() + kRecordHeader + 12, chunk);
    if (buffer) buffer += chunk;
    address = uint16_t(address + chunk);
    count -= chunk;
  } while (count);
  return kOk;
}

// Moves at most 8 bytes per record; with registers, 10 bytes from register 0 go as 8 at 0 and 2 at
// 8.
int32_t CTunerPropertySet::AccessI2c(bool read, uint8_t device, uint32_t reg, uint32_t count, uint8_t* buffer,
                                     bool withRegister) {
  if (!set_) return kNoFilter;
  while (count) {
    uint32_t chunk = std::min<uint32_t>(count, 8);
    std::array<uint8_t, kI2cRecord> r{};
    uint32_t sub = withRegister ? (read ? kI2cReadRegister : kI2cWriteRegister) : (read ? kI2cRead : kI2cWrite);
    Put<uint32_t>(r, 0, sub);
    Put<uint32_t>(r, 8, device);
    Put<uint32_t>(r, 12, reg);
    Put<uint32_t>(r, 16, chunk);
    if (!read) std::memcpy(r.data() + kRecordHeader + 20, buffer, chunk);
    int32_t rc = Call(kItemI2c, r);
    if (rc) return rc;
    if (read) std::memcpy(buffer, r.data() + kRecordHeader + 20, chunk);
    buffer += chunk;
    if (withRegister) reg += chunk;  // the device address stays for plain transfers
    count -= chunk;
  }
  return kOk;
}

int32_t CTunerPropertySet::SetGpio(uint32_t high, uint32_t low) {
  std::array<uint8_t, kGpioRecord> r{};
  Put<uint32_t>(r, 0, 249);
  Put<uint32_t>(r, 8, high);
  Put<uint32_t>(r, 12, low);
  Put<uint32_t>(r, 16, 10);
  return Call(kItemGpio, r);
}

int32_t CTunerPropertySet::SetPowerDown(int32_t down) {
  std::array<uint8_t, kPowerRecord> r{};
  Put<uint32_t>(r, 0, down ? 1 : 0);
  return Call(kItemPower, r, true);
}

int32_t CTunerPropertySet::InformWdmActive(int32_t value) {
  std::array<uint8_t, kOwnerRecord> r{};
  Put<uint32_t>(r, 0, kOwnerFlag);
  Put<uint32_t>(r, 8, value > 0 ? kServed : 0);
  return Call(kItemOwner, r, true);
}

// Shares the item and record size with SendDiseqc but fills other places: the eight words start at
// payload offset 12, and offset 0, where SendDiseqc has its command, stays 0.
int32_t CTunerPropertySet::SetSatelliteParam(const uint32_t words[8]) {
  if (!words) return kNoFilter;
  std::array<uint8_t, kDvbsRecord> r{};
  std::memcpy(r.data() + kRecordHeader + 12, words, 8 * sizeof(uint32_t));
  return Call(kItemDvbs, r, true);
}

int32_t CTunerPropertySet::SendDiseqc(uint32_t command, const uint8_t* message, uint32_t length) {
  if (!message) return kNoFilter;
  // A longer message is cut without an error, and the length field carries the cut value.
  length = std::min<uint32_t>(length, kDiseqcMax);
  std::array<uint8_t, kDvbsRecord> r{};
  Put<uint32_t>(r, 0, command);
  Put<uint32_t>(r, 16, length);
  std::memcpy(r.data() + kRecordHeader + 20, message, length);
  return Call(kItemDvbs, r, true);
}

// Fills block with a 4-byte length and then the data, so 516 bytes have room for 512. Turning away
// blocks under 4 bytes keeps blockSize - 4 from wrapping further down. kind sits at payload offset
// 4, where the status comes back.
int32_t CTunerPropertySet::AccessDmb(uint16_t kind, uint8_t* block, size_t blockSize) {
  if (!set_) return kNoFilter;
  if (!block || blockSize < 4) return kRefused;
  std::array<uint8_t, kDmbRecord> r{};
  Put<uint32_t>(r, 0, kDmbData);
  Put<uint16_t>(r, 4, kind);
  int32_t rc = Call(kItemDmb, r);
  if (rc) return rc;
  uint16_t length = Get<uint16_t>(r, 6);
  // The driver's length is outside input: within its 512 bytes and the caller's block.
  if (length > kDmbMaxData || length > blockSize - 4) return kNotServed;
  uint32_t n = length;
  std::memcpy(block, &n, 4);
  std::memcpy(block + 4, r.data() + kRecordHeader + 12, length);
  return kOk;
}

int32_t CTunerPropertySet::ReadDriverCapabilities(uint32_t* word) {
  std::array<uint8_t, kCapabilityRecord> r{};
  int32_t rc = Call(kItemCapabilities, r);
  *word = rc == kOk ? Get<uint32_t>(r, 12) : 0;
  return rc;
}

// Returns 0 for no number. The last two of the four bytes at 252, high byte first, choose where
// the five digits stand: 68, 4 or 20. The digits are ASCII, so "04217" gives 4217, and a single
// other character makes the result 0.
uint32_t CTunerPropertySet::ReadProductNumber() {
  uint8_t id[4] = {};
  if (AccessEeprom(true, 252, 4, id) != kOk) return 0;
  const uint16_t signature = uint16_t(id[2] << 8 | id[3]);
  const uint16_t at = signature == kMakerSignatures[0]                                         ? 68
                      : signature == kMakerSignatures[1] || signature == kMakerSignatures[2] ? 4
                                                                                             : 20;
  uint8_t digits[5] = {};
  if (AccessEeprom(true, at, 5, digits) != kOk) return 0;
  uint32_t product = 0;
  for (uint8_t c : digits) {
    if (c < '0' || c > '9') return 0;
    product = product * 10 + uint32_t(c - '0');
  }
  return product;
}

void UseBoardProductNumbers() {
  graph::CKsInformer::SetProductNumberReader([](const graph::AdapterRecord& adapter) -> uint32_t {
    struct Way {
      int32_t type;
      const GUID* proxy;
    } ways[] = {{graph::kFilterTvTuner, &ks::CLSID_TVTunerProxy}, {graph::kFilterBdaTuner, &ks::CLSID_KsProxy}};
    // TV tuner filters are tried before BDA ones, and the first non-zero number wins.
    for (const Way& w : ways) {
      // The clamp keeps i inside filters whatever count the adapter record holds.
      const int n = std::clamp(adapter.filterCount, 0, graph::kMaxAdapterFilters);
      for (int i = 0; i < n; ++i) {
        const graph::FilterRecord& f = adapter.filters[i];
        if (f.type != w.type) continue;
        // strnlen, because a path that fills its whole field has no terminating zero.
        const std::string path(f.devicePath, strnlen(f.devicePath, sizeof f.devicePath));
        ComPtr<IBaseFilter> filter;
        ComPtr<IKsPropertySet> props;
        if (FAILED(ks::proxy::CreateProxy(*w.proxy, path, filter.put())) ||
            FAILED(filter->QueryInterface(iid_of<IKsPropertySet>, props.put_void())))
          continue;
        if (uint32_t product = CTunerPropertySet(props.get()).ReadProductNumber()) return product;
      }
    }
    return 0;
  });
}

int32_t CTunerPropertySet::RtcWrite(uint8_t reg, uint8_t value) {
  return AccessI2c(false, kRtcWrite, reg, 1, &value, true);
}

int32_t CTunerPropertySet::RtcRead(uint8_t reg, uint8_t* value) {
  return AccessI2c(true, kRtcRead, reg, 1, value, true);
}

// Registers 0 to 5 take second to year in BCD; the weekday goes to register 6 last, and its write
// decides the result and clockReady_. The hour also carries bit 0x80: 13 becomes 0x93.
int32_t CTunerPropertySet::InitRtc(const SYSTEMTIME& t) {
  if (!set_) return kNoFilter;
  if (!ValidTime(t)) return kRefused;
  const uint8_t regs[6] = {ToBcd(t.wSecond), ToBcd(t.wMinute), uint8_t(ToBcd(t.wHour) | 0x80),
                           ToBcd(t.wDay),    ToBcd(t.wMonth),  ToBcd(t.wYear)};
  RtcWrite(7, 0x10);
  for (uint8_t i = 0; i < 6; ++i) RtcWrite(i, regs[i]);
  uint8_t back;
  for (uint8_t i = 0; i < 6; ++i) RtcRead(i, &back);
  int32_t rc = RtcWrite(6, ToBcd(t.wDayOfWeek));
  if (rc == kOk) clockReady_ = true;
  return rc;
}

int32_t CTunerPropertySet::InitRtc() {
  SYSTEMTIME t{};
  ::GetLocalTime(&t);
  return InitRtc(t);
}

// Registers 12 to 16 take second to month, each with bit 0x80 added, so minute 30 is sent as 0xB0.
// Register 8 is written after them; CancelAlarm puts 0 there.
int32_t CTunerPropertySet::SetAlarmTime(const SYSTEMTIME& t) {
  if (!clockReady_) return kNoFilter;
  if (!ValidTime(t)) return kRefused;
  const uint8_t regs[5] = {ToBcd(t.wSecond), ToBcd(t.wMinute), ToBcd(t.wHour), ToBcd(t.wDay), ToBcd(t.wMonth)};
  for (uint8_t i = 0; i < 5; ++i) RtcWrite(uint8_t(12 + i), uint8_t(regs[i] | 0x80));
  uint8_t back;
  for (uint8_t i = 0; i < 5; ++i) RtcRead(uint8_t(12 + i), &back);
  return RtcWrite(8, 0x40);
}

// Needs only the property set, so an alarm can be cancelled through an object whose InitRtc never
// ran.
int32_t CTunerPropertySet::CancelAlarm() {
  if (!set_) return kNoFilter;
  int32_t rc = RtcWrite(8, 0);
  uint8_t back;
  RtcRead(8, &back);
  return rc;
}

}  // namespace tuners

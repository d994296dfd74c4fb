// A tuner driver double: answers the own tuner property set as the capture driver does
// (status word, chunked EEPROM, registers, I2C over a simulated bus with the board clock,
// capabilities, owner flag, power) plus the items of the stick, PCI BDA and x86 drivers
// (modulation 0x20, power acknowledgement, DVB-S and DiSEqC, T-DMB data). One logic serves an
// in-process IKsPropertySet and a kernel-layer tuner filter reached through the KS proxy.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "dshow/controls.h"
#include "hw/bus.h"
#include "hw/rtc.h"
#include "win/types.h"

namespace tuners::testing {

class TunerDriverDouble {
 public:
  TunerDriverDouble();

  // One request: `instance` is what followed the property header, `record` the property
  // data (answered in place). False = the request is refused.
  bool Serve(ULONG item, bool set, const uint8_t* instance, size_t instanceSize, uint8_t* record, size_t recordSize);

  // What the double holds and saw.
  std::array<uint8_t, 256> eeprom{};
  std::array<uint8_t, 256> registers{};
  uint32_t capabilities = 0x80000000u;
  uint32_t ownerFlag = 0xFFFFFFFF;
  int power = -1;
  uint32_t demodMode = 0;
  uint32_t lock = 0;
  uint32_t modulation = 23;
  uint32_t gpioHigh = 0, gpioLow = 0;
  uint16_t dmbLength = 4;
  std::vector<uint8_t> dmbData{1, 2, 3, 4};
  std::vector<std::vector<uint8_t>> dvbs;  // DVB-S and DiSEqC payloads as sent
  std::set<ULONG> unserved;                // items answered without the status word
  std::set<ULONG> refused;                 // items whose call fails
  bool serve64k = false;
  std::array<uint8_t, 0x10000> bigEeprom{};
  // Every request: item and the payload as the instance carried it.
  std::vector<std::pair<ULONG, std::vector<uint8_t>>> log;
  // Requests served (own set and standard tuner set).
  uint64_t requests = 0;
  // Instance and record payload differed on a request (the rule: the payload travels twice).
  int mismatches = 0;

  // The standard tuner set (KSPROPSETID_Tuner): `record` is the whole item structure.
  bool ServeTuner(ULONG id, bool set, uint8_t* record, size_t recordSize);
  ULONG modes = 1 | 16, standards = 1, granularity = 62500, inputs = 2, settling = 0, strategy = 4;
  ULONG tunerMode = 1, tunerInput = 0, frequencyHz = 0;
  std::vector<ULONG> frequencies;  // every frequency set, in order
  // What the antenna carries: carrier Hz to strength; a carrier is heard within a granularity
  // step and pulls the PLL offset within 1 MHz.
  std::map<ULONG, LONG> stations;

  hw::Trace trace;
  hw::I2cBus bus{trace};
  hw::Isl1208Clock rtc;
  std::mutex lock_;
};

// An in-process IKsPropertySet over a double (not reference counted: lives on the stack).
class DoublePropertySet : public IKsPropertySet {
 public:
  explicit DoublePropertySet(TunerDriverDouble& d) : d_(d) {}
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT Set(REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize, LPVOID data, DWORD dataSize) override;
  HRESULT Get(REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize, LPVOID data, DWORD dataSize,
              DWORD* returned) override;
  HRESULT QuerySupported(REFGUID, DWORD, DWORD* support) override {
    if (support) *support = 3;
    return S_OK;
  }

 private:
  TunerDriverDouble& d_;
};

}  // namespace tuners::testing

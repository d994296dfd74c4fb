// Driver answers of the own tuner set are outside input: every record the tuner decodes is
// filled from the fuzz data (status words, lengths, counts, data), and the decoders must keep
// to their records and the caller's blocks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ks/kernel.h"
#include "tuners/tuner_set.h"

namespace {

class AnswerSet : public IKsPropertySet {
 public:
  AnswerSet(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT Set(REFGUID, DWORD, LPVOID, DWORD, LPVOID, DWORD) override { return Next() & 1 ? S_OK : E_FAIL; }
  HRESULT Get(REFGUID, DWORD, LPVOID, DWORD, LPVOID data, DWORD dataSize, DWORD* returned) override {
    if (!(Next() & 1)) return E_FAIL;
    auto* out = static_cast<uint8_t*>(data);
    for (DWORD i = 0; i < dataSize; ++i) out[i] = Next();
    // Often answer with the served word so that the decoders go on to the data.
    if (dataSize >= tuners::kRecordHeader + 8 && (Next() & 1)) {
      uint32_t served = tuners::kServed;
      std::memcpy(out + tuners::kRecordHeader + 4, &served, 2);
      if (Next() & 1) std::memcpy(out + tuners::kRecordHeader + 4, &served, 4);
    }
    if (returned) *returned = dataSize;
    return S_OK;
  }
  HRESULT QuerySupported(REFGUID, DWORD, DWORD*) override { return E_NOTIMPL; }

 private:
  uint8_t Next() { return size_ ? data_[pos_++ % size_] : 0; }
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // EEPROM pauses run on a clock that steps instead of sleeping.
  static ks::SteppingClock clock;
  static const bool installed = (win::set_clock(&clock), true);
  (void)installed;
  AnswerSet answers(data, size);
  tuners::CTunerPropertySet set(&answers);
  uint32_t word = 0;
  set.ReadDriverCapabilities(&word);
  for (size_t blockSize : {size_t(4), size_t(40), tuners::kDmbMaxData + 4}) {
    std::vector<uint8_t> block(blockSize);
    set.AccessDmb(uint16_t(1 + blockSize % 3), block.data(), block.size());
  }
  uint8_t buf[24];
  set.AccessEeprom(true, 0, sizeof buf, buf);
  set.AccessRegister(tuners::kRegisterRead, 0, 9, buf);
  set.AccessRegister(tuners::kLockStatus, 0, 4, buf);
  set.AccessI2c(true, 0xDF, 0, 17, buf, true);
  set.AccessI2c(true, 0xC1, 0, 13, buf, false);
  std::vector<uint8_t> big(300);
  set.AccessEeprom64k(true, 0, uint32_t(big.size()), big.data());
  return 0;
}

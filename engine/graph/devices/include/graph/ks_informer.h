// CKsInformer: finds the boards' kernel-streaming filters by friendly name in the device
// categories, reads each filter's board UI number from its device's DriverData key, and
// groups the filters into adapters (one per board, or per tuner of a dual-tuner board), each
// UI number once. Each adapter also carries its capability words and product id, taken from
// the model row its product number selects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "win/types.h"

namespace graph {

// Filter types.
enum KsFilterType : int32_t {
  kFilterVideoCapture = 1,
  kFilterAudioCapture = 2,
  kFilterTvTuner = 3,
  kFilterCrossbar = 4,
  kFilterTsCapture = 5,
  kFilterBdaTuner = 6,
  kFilterTvAudio = 7,
  kFilterDabCapture = 8,
};

struct FilterRecord {
  int32_t type;
  int32_t category;  // index of the filter type's device category
  int32_t uiNumber;
  char friendlyName[64];
  char devicePath[1024];
};
static_assert(sizeof(FilterRecord) == 1100);

constexpr int kMaxAdapterFilters = 8;
constexpr int kMaxAdapters = 16;

struct AdapterRecord {
  int32_t family;        // 0 PCI boards, 1 USB sticks, 2 the other PCI family
  int32_t uiNumber;
  uint8_t reserved8[8];
  uint32_t marker;       // set by the T-DMB parser; zero here
  uint32_t capabilities;
  uint32_t capabilities2;
  uint8_t reserved28[40];
  uint32_t productId;
  int32_t filterCount;   // non-zero: the record holds an adapter
  FilterRecord filters[kMaxAdapterFilters];
};
static_assert(sizeof(AdapterRecord) == 8876);
static_assert(offsetof(AdapterRecord, capabilities) == 20 && offsetof(AdapterRecord, capabilities2) == 24);
static_assert(offsetof(AdapterRecord, productId) == 68 && offsetof(AdapterRecord, filterCount) == 72);

struct AdapterArray {
  int32_t count;
  AdapterRecord adapters[kMaxAdapters];
};
static_assert(sizeof(AdapterArray) == 142020);

// Model row: capability word, second capability word, product code, model number, name.
struct ModelRow {
  uint32_t capabilities;
  uint32_t capabilities2;
  uint32_t productCode;
  int32_t model;
  char name[16];
};
static_assert(sizeof(ModelRow) == 32);

// Capability bits the engine reads.
constexpr uint32_t kCapAnalogCapture = 1u << 0;
constexpr uint32_t kCapDigital = 1u << 1;
constexpr uint32_t kCapAnalogTv = 1u << 2;
constexpr uint32_t kCapCrossbar = 1u << 3;
constexpr uint32_t kCapFiles = 1u << 6;
constexpr uint32_t kCapMpegFiles = 1u << 7;
constexpr uint32_t kCapKeepsChannelTable = 1u << 13;
constexpr uint32_t kCapQam = 1u << 16;
constexpr uint32_t kCapMts = 1u << 18;
constexpr uint32_t kCapTuneSpace = 1u << 19;
constexpr uint32_t kCapChannelKept = 1u << 20;
constexpr uint32_t kCapHighSpeedUsb = 1u << 22;
constexpr uint32_t kCapTdmb = 1u << 30;
constexpr uint32_t kCap2OwnSound = 1u << 1;  // the board's own sound on every analog input
constexpr uint32_t kCap2BdaOnly = 1u << 2;

class CKsInformer {
 public:
  CKsInformer() = default;
  virtual int32_t GetStatus() { return status_; }
  // Templates of `family` (3: all families) whose type matches into {count, records}.
  virtual int32_t GetFilterTemplates(int32_t family, int32_t type, void* block);
  virtual int32_t CountAdapters(int32_t family, int32_t* count, AdapterArray* array);
  virtual int32_t GetAdapterArray(int32_t family, AdapterArray* array);
  virtual int32_t Reserved4() { return 0; }
  virtual int32_t GetCurrentModel(int32_t boardKind, const char* productCode, int32_t* model);
  virtual FilterRecord* FindFilter(AdapterRecord* adapter, int32_t type);
  virtual const char* GetFilterPath(AdapterRecord* adapter, int32_t type);
  virtual int32_t Reserved8() { return 0; }
  virtual int32_t Reserved9() { return 0; }
  virtual ~CKsInformer() = default;

  // UI number from the device's DriverData: "OskaUINumber", or for the second tuner of a
  // board "OskaUINumber2" (falling back to the first). 0 when absent.
  static uint32_t ReadUiNumber(const char* devicePath, int second);

  // The board's product number (the five digits of its EEPROM), read through the adapter's
  // filters; 0 when unknown. A seam until the kernel-streaming view reads the EEPROM.
  using ProductNumberReader = std::function<uint32_t(const AdapterRecord&)>;
  static ProductNumberReader SetProductNumberReader(ProductNumberReader reader);

  // The model table: own rows for the boards this suite knows.
  static const ModelRow* Models(int* count);

 private:
  int32_t status_ = 0;
};

// The DirectX version as major << 16 | minor << 8 | letter (a = 1) and its text; 9.0c unless a
// test sets another. E_FAIL with 0 and an empty text when it cannot be found.
HRESULT GetDirectXVersion(DWORD* version, char* text, int textSize);
using DirectXVersionFn = std::function<HRESULT(DWORD* version, char* text, int textSize)>;
DirectXVersionFn SetDirectXVersionSource(DirectXVersionFn fn);

}  // namespace graph

// The T-DMB / DAB fast information channel parser of the x86 tuner driver: it gathers the
// ensemble identifier and label and, per service, its identifier, label and components from
// the 30-byte data fields of the fast information blocks the demodulator delivers, and writes
// them as the fixed ensemble report user mode reads through the tuner's custom item 0xFAD6.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace x86tuner {

constexpr size_t kFibDataSize = 30;  // a fast information block without its CRC
constexpr size_t kFicMaxServices = 10;
constexpr size_t kFicMaxComponents = 12;
constexpr size_t kFicLabelSize = 16;

// One service of the report (48 bytes).
struct FicServiceEntry {
  uint8_t componentCount;
  uint8_t zero0;
  char label[kFicLabelSize];
  uint16_t zero1;
  uint8_t tmId[kFicMaxComponents];
  // SubChId of each component: from the service definition for stream-mode components
  // (TMId 0 and 1), from the packet-mode definition for TMId 3; 0 otherwise.
  uint8_t subChId[kFicMaxComponents];
  uint32_t sId;
};
static_assert(sizeof(FicServiceEntry) == 48);

// The ensemble report (504 bytes, little-endian, zero where not written).
struct FicEnsembleReport {
  uint16_t serviceCount;
  uint16_t eId;
  char label[kFicLabelSize];
  uint32_t zero;
  FicServiceEntry services[kFicMaxServices];
};
static_assert(sizeof(FicEnsembleReport) == 504);
// The report crosses to user mode as its bytes, which are little-endian.
static_assert(std::endian::native == std::endian::little);
static_assert(offsetof(FicEnsembleReport, services) == 24);
static_assert(offsetof(FicServiceEntry, sId) == 44);

struct FicComponent {
  uint8_t tmId = 0;     // 2 bits
  uint8_t sCTy = 0;     // ASCTy or DSCTy, 6 bits
  uint8_t subChId = 0;  // 6 bits
  uint8_t fidcId = 0;   // 6 bits
  uint16_t scId = 0;    // 12 bits
  bool primary = false;
  bool ca = false;
  uint16_t packetAddress = 0;  // 10 bits
  bool dataGroups = false;
};

struct FicService {
  // Programme services: the 16-bit SId; data services: the 32-bit SId.
  uint32_t sId = 0;
  uint8_t componentCount = 0;  // components kept (at most 12)
  bool labelled = false;
  uint8_t charset = 0;
  char label[kFicLabelSize] = {};
  uint16_t charFlags = 0;
  FicComponent components[kFicMaxComponents];
};

class CFicParser {
 public:
  CFicParser() { Reset(); }
  virtual ~CFicParser() = default;

  void Reset();
  // Feeds `length / 30` whole data fields (a remainder is ignored). Returns 1, with `out`
  // written, as soon as the ensemble is complete after a field (the rest is not read); else 0.
  int GetEnsembleInfo(const uint8_t* data, size_t length, FicEnsembleReport* out);
  // Writes the report from what is known now, complete or not; returns 1.
  int ReportEnsembleInfo(FicEnsembleReport* out) const;

  // One 30-byte data field.
  void ParseFib(const uint8_t* field);
  // At least one service, a non-empty ensemble label and every service labelled.
  bool IsComplete() const;

  uint16_t eId() const { return eId_; }
  size_t serviceCount() const { return serviceCount_; }
  const FicService& service(size_t i) const { return services_[i]; }
  const char* ensembleLabel() const { return label_; }
  uint32_t labelsReceived() const { return labelsReceived_; }

 private:
  void ParseFig0(const uint8_t* d, size_t len);
  void ParseFig1(const uint8_t* d, size_t len);
  void Fig0Ensemble(const uint8_t* p, size_t len);
  void Fig0Services(const uint8_t* p, size_t len, bool data);
  void Fig0PacketComponents(const uint8_t* p, size_t len);
  FicService* Find(uint32_t sId);

  uint16_t eId_ = 0;
  size_t serviceCount_ = 0;
  char label_[kFicLabelSize + 1] = {};
  uint32_t labelsReceived_ = 0;
  FicService services_[kFicMaxServices];
};

}  // namespace x86tuner

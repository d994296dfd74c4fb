#include "bda/bda.h"

namespace bda {

std::string TuningSpace::NetworkType() const { return guid_to_string(networkType_); }

std::shared_ptr<Locator> TuningSpace::CreateLocator() const { return std::make_shared<Locator>(); }

std::shared_ptr<TuneRequest> TuningSpace::CreateTuneRequest() const {
  auto r = std::make_shared<TuneRequest>();
  r->kind = kind_;
  return r;
}

SystemTuningSpaces::SystemTuningSpaces() {
  // The order is the system's: players take ATSC at index 3 and DVB-T at index 7.
  const struct {
    const char* name;
    NetworkKind kind;
    GUID provider;
  } spaces[] = {
      {"Antenna", NetworkKind::Atsc, CLSID_ATSCNetworkProvider},
      {"Cable", NetworkKind::Atsc, CLSID_ATSCNetworkProvider},
      {"Digital Cable", NetworkKind::Atsc, CLSID_ATSCNetworkProvider},
      {"ATSC", NetworkKind::Atsc, CLSID_ATSCNetworkProvider},
      {"ATSC Digital Antenna TV", NetworkKind::Atsc, CLSID_ATSCNetworkProvider},
      {"DVB-C", NetworkKind::DvbT, CLSID_DVBTNetworkProvider},
      {"DVB-S", NetworkKind::DvbT, CLSID_DVBTNetworkProvider},
      {"DVB-T", NetworkKind::DvbT, CLSID_DVBTNetworkProvider},
  };
  for (const auto& s : spaces) items_.push_back(std::make_shared<TuningSpace>(s.name, s.kind, s.provider));
}

std::shared_ptr<TuningSpace> SystemTuningSpaces::Item(LONG index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return items_[size_t(index)];
}

std::shared_ptr<TuningSpace> SystemTuningSpaces::ByUniqueName(const std::string& name) const {
  for (const auto& s : items_)
    if (s->UniqueName() == name) return s;
  return nullptr;
}

}  // namespace bda

/*
 * Holds the channel arithmetic and the fixed list of tuning spaces. A space's input type selects
 * the plan when the provider calls AtscChannelFrequency, while its kind is stamped on the requests
 * it creates. The list is built once in the constructor, and lookups hand out shared pointers to
 * the same objects.
 */
#include <cstdint>

#include "bda/bda.h"

namespace bda {

LONG AtscChannelFrequency(TunerInputType input, LONG ch) {
  // Centre frequencies in Hz: the 6 MHz channels run in bands with gaps between them.
  int64_t hz = -1;
  if (input == TunerInputType::Antenna) {
    // Each band starts from the centre of its first channel. Channel 40 gives 473 + 6 * 26 = 629
    // MHz, and with the carrier offset 629,028,615 Hz, returned as 629029 kHz.
    if (ch >= 2 && ch <= 4) hz = 57'000'000 + 6'000'000LL * (ch - 2);
    else if (ch >= 5 && ch <= 6) hz = 79'000'000 + 6'000'000LL * (ch - 5);
    else if (ch >= 7 && ch <= 13) hz = 177'000'000 + 6'000'000LL * (ch - 7);
    else if (ch >= 14 && ch <= 69) hz = 473'000'000 + 6'000'000LL * (ch - 14);
    // The plan names the carrier 28.615 kHz above the channel's middle.
    if (hz > 0) hz += 28'615;
  } else {
    // Cable numbers do not rise with frequency: channel 14 lies at 123 MHz, below channel 7, and
    // channel 95 at 93 MHz, below both.
    if (ch >= 2 && ch <= 4) hz = 57'000'000 + 6'000'000LL * (ch - 2);
    else if (ch >= 5 && ch <= 6) hz = 79'000'000 + 6'000'000LL * (ch - 5);
    else if (ch >= 7 && ch <= 13) hz = 177'000'000 + 6'000'000LL * (ch - 7);
    else if (ch >= 14 && ch <= 22) hz = 123'000'000 + 6'000'000LL * (ch - 14);
    else if (ch >= 23 && ch <= 94) hz = 219'000'000 + 6'000'000LL * (ch - 23);
    else if (ch >= 95 && ch <= 99) hz = 93'000'000 + 6'000'000LL * (ch - 95);
    else if (ch >= 100 && ch <= 158) hz = 651'000'000 + 6'000'000LL * (ch - 100);
    // The channels in the aeronautical bands are offset from the 6 MHz grid.
    if ((ch >= 14 && ch <= 16) || (ch >= 25 && ch <= 53)) hz += 12'500;
    // Channel 42 already got 12.5 kHz above, so this makes 25 kHz in total: 333 MHz becomes 333025
    // kHz.
    if (ch == 42) hz += 12'500;
    // Offsets may only name channels inside the plan, since adding to the -1 marker would make it
    // look like a frequency.
    if (ch == 98 || ch == 99) hz += 25'000;
  }
  // Adding 500 before the division rounds to the nearest kHz instead of cutting off.
  return hz < 0 ? -1 : LONG((hz + 500) / 1000);
}

std::string TuningSpace::NetworkType() const { return guid_to_string(networkType_); }

// Every field starts unset, whatever the space.
std::shared_ptr<Locator> TuningSpace::CreateLocator() const { return std::make_shared<Locator>(); }

std::shared_ptr<TuneRequest> TuningSpace::CreateTuneRequest() const {
  // The request has no locator yet; put as it is to a connected provider, it returns S_OK without
  // touching the filter.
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
    TunerInputType input;
  } spaces[] = {
      {"Antenna", NetworkKind::Atsc, CLSID_ATSCNetworkProvider, TunerInputType::Antenna},
      {"Cable", NetworkKind::Atsc, CLSID_ATSCNetworkProvider, TunerInputType::Cable},
      {"Digital Cable", NetworkKind::Atsc, CLSID_ATSCNetworkProvider, TunerInputType::Cable},
      {"ATSC", NetworkKind::Atsc, CLSID_ATSCNetworkProvider, TunerInputType::Antenna},
      {"ATSC Digital Antenna TV", NetworkKind::Atsc, CLSID_ATSCNetworkProvider, TunerInputType::Antenna},
      {"DVB-C", NetworkKind::DvbT, CLSID_DVBTNetworkProvider, TunerInputType::Cable},
      {"DVB-S", NetworkKind::DvbT, CLSID_DVBTNetworkProvider, TunerInputType::Antenna},
      {"DVB-T", NetworkKind::DvbT, CLSID_DVBTNetworkProvider, TunerInputType::Antenna},
  };
  for (const auto& s : spaces)
    items_.push_back(std::make_shared<TuningSpace>(s.name, s.kind, s.provider, s.input));
}

std::shared_ptr<TuningSpace> SystemTuningSpaces::Item(LONG index) const {
  // The sign is tested before the cast, which would turn a negative index into a huge one.
  if (index < 0 || index >= Count()) return nullptr;
  return items_[size_t(index)];
}

std::shared_ptr<TuningSpace> SystemTuningSpaces::ByUniqueName(const std::string& name) const {
  // The match is exact and case-sensitive: "Cable" does not find "Digital Cable".
  for (const auto& s : items_)
    if (s->UniqueName() == name) return s;
  return nullptr;
}

}  // namespace bda

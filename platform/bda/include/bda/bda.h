// The user side of digital TV tuning: system tuning spaces (found by index or unique name),
// tune requests with their locators, the ATSC and DVB-T network providers (filters with an
// "Antenna Out" pin and the ITuner control) that turn requests into BDA node properties of
// the tuner filter they feed (frequency in kHz with multiplier 1000, bandwidth, modulation)
// committed through the change-sync methods; the tuner filter's topology, demodulator and
// signal-statistics nodes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dshow/interfaces.h"
#include "ks/avstream.h"

namespace bda {

enum ModulationType : LONG {
  BDA_MOD_NOT_SET = -1,
  BDA_MOD_NOT_DEFINED = 0,
  BDA_MOD_16QAM = 1,
  BDA_MOD_64QAM = 3,
  BDA_MOD_256QAM = 11,
  BDA_MOD_QPSK = 20,
  BDA_MOD_BPSK = 21,
  BDA_MOD_8VSB = 23,
  BDA_MOD_16VSB = 24,
  BDA_MOD_ANALOG_FREQUENCY = 26,
};

inline constexpr GUID CLSID_SystemTuningSpaces = guid("D02AAC50-027E-11D3-9D8E-00C04F72D980");
inline constexpr GUID CLSID_ATSCNetworkProvider = guid("0DAD2FDD-5FD7-11D3-8F50-00C04F7971E2");
inline constexpr GUID CLSID_DVBTNetworkProvider = guid("216C62DF-6D7F-4E9A-8571-05F14EDB766A");
inline constexpr GUID KSDATAFORMAT_TYPE_BDA_ANTENNA = guid("71985F41-1CA1-11D3-9CC8-00C04F7971E0");
inline constexpr GUID KSNODE_BDA_RF_TUNER = guid("71985F4C-1CA1-11D3-9CC8-00C04F7971E0");

// What a receiver is told to find: a carrier and how it is modulated (-1 = not set).
struct Locator {
  LONG carrierFrequency = -1;  // kHz
  LONG symbolRate = -1;
  LONG physicalChannel = -1;   // ATSC
  LONG bandwidth = -1;         // MHz, DVB-T
  ModulationType modulation = BDA_MOD_NOT_SET;
};

enum class NetworkKind { Atsc, DvbT };

// Where an ATSC tuning space's signal comes from: it picks the channel plan of the physical
// channel numbers.
enum class TunerInputType { Cable, Antenna };

// The centre frequency (kHz, rounded) of a US physical channel: broadcast 8-VSB channels 2 to
// 69 off the antenna, EIA-542 standard cable channels 2 to 158 (with the plan's 12.5 and
// 25 kHz offsets) off the cable; -1 for a channel outside the plan.
LONG AtscChannelFrequency(TunerInputType input, LONG physicalChannel);

struct TuneRequest {
  NetworkKind kind = NetworkKind::Atsc;
  LONG majorChannel = -1, minorChannel = -1;          // ATSC channel request
  LONG networkId = -1, streamId = -1, serviceId = -1;  // DVB request
  std::shared_ptr<Locator> locator;
};

class TuningSpace {
 public:
  TuningSpace(std::string uniqueName, NetworkKind kind, GUID networkType,
              TunerInputType input = TunerInputType::Antenna)
      : name_(std::move(uniqueName)), kind_(kind), networkType_(networkType), input_(input) {}
  const std::string& UniqueName() const { return name_; }
  NetworkKind Kind() const { return kind_; }
  TunerInputType InputType() const { return input_; }
  // The network provider class as its string form ("{...}").
  std::string NetworkType() const;
  std::shared_ptr<TuneRequest> CreateTuneRequest() const;
  std::shared_ptr<Locator> CreateLocator() const;  // the space's default locator

 private:
  std::string name_;
  NetworkKind kind_;
  GUID networkType_;
  TunerInputType input_;
};

// The system's tuning spaces: "ATSC" at index 3, "DVB-T" at index 7.
class SystemTuningSpaces {
 public:
  SystemTuningSpaces();
  LONG Count() const { return LONG(items_.size()); }
  // Null beyond the list.
  std::shared_ptr<TuningSpace> Item(LONG index) const;
  std::shared_ptr<TuningSpace> ByUniqueName(const std::string& name) const;

 private:
  std::vector<std::shared_ptr<TuningSpace>> items_;
};

}  // namespace bda

// The network provider's control.
struct ITuner : IUnknown {
  virtual HRESULT put_TuningSpace(std::shared_ptr<bda::TuningSpace> space) = 0;
  virtual HRESULT get_TuningSpace(std::shared_ptr<bda::TuningSpace>* space) = 0;
  // Sends the request's locator to the connected tuner filter and commits it; a request the
  // filter refuses is reported. An ATSC locator without a carrier frequency is tuned to its
  // physical channel's centre frequency in the plan of the tuning space's input (antenna when
  // no space was put), 8-VSB off the antenna and 256-QAM off the cable unless it names a
  // modulation; a physical channel outside the plan is refused (E_INVALIDARG) and the last
  // request stays. The request kept (and handed out by get_TuneRequest) carries the frequency
  // sent.
  virtual HRESULT put_TuneRequest(const bda::TuneRequest& request) = 0;
  // A copy of the last request put (S_FALSE and an empty request before the first).
  virtual HRESULT get_TuneRequest(bda::TuneRequest* request) = 0;
};
VANTRA_DEFINE_IID(ITuner, "28C52640-018A-11D3-9D8E-00C04F72D980");

namespace bda {

// Creates the ATSC or DVB-T network provider filter.
HRESULT CreateNetworkProvider(REFCLSID clsid, IBaseFilter** filter);

// ---- the tuner filter's nodes -------------------------------------------------------------------

struct Node {
  ULONG type;     // node type index
  GUID function;  // KSNODE_BDA_RF_TUNER, a demodulator...
};

struct SignalStatistics {
  LONG strength = 0, quality = 0;
  BOOL present = FALSE, locked = FALSE;
};

// The topology of a BDA filter through its handle.
class Topology {
 public:
  explicit Topology(HANDLE filter) : filter_(filter) {}
  HRESULT GetNodeTypes(std::vector<Node>* nodes) const;
  // The tuner node and the demodulator node (the first node after the tuner); -1 when absent.
  LONG TunerNode() const;
  LONG DemodulatorNode() const;
  HRESULT NodeSet(const GUID& set, ULONG id, ULONG node, LONG value) const;
  HRESULT NodeGet(const GUID& set, ULONG id, ULONG node, LONG* value) const;
  HRESULT Statistics(ULONG node, SignalStatistics* stats) const;
  HRESULT PutModulation(ModulationType modulation) const;
  HRESULT ChangeSync(ULONG method) const;

 private:
  HANDLE filter_;
};

}  // namespace bda

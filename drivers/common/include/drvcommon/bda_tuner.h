// The BDA tuner filter the capture drivers share: an RF tuner node and a COFDM demodulator
// node, frequency/bandwidth/multiplier and modulation properties that collect pending values,
// signal statistics, and change sync that hands the pending values to the driver's tune on
// commit. A driver gives its tune and its signal reading (BdaTunerOps) and its own filter
// descriptor around these tables.
#pragma once

#include <atomic>
#include <mutex>

#include "drvcommon/country.h"
#include "ks/bda.h"

namespace drvcommon {

// Identifiers of the BDA transport and tuner topology.
inline constexpr GUID KSDATAFORMAT_TYPE_BDA_ANTENNA = guid("71985F41-1CA1-11D3-9CC8-00C04F7971E0");
inline constexpr GUID KSDATAFORMAT_TYPE_MPEG2_TRANSPORT = guid("E06D8023-DB46-11CF-B4D1-00805F6CBBEA");
inline constexpr GUID KSDATAFORMAT_SPECIFIER_BDA_TRANSPORT = guid("8DEDA6FD-AC5F-4334-8ECF-A4BA8FA7D0F0");
inline constexpr GUID KSNODE_BDA_RF_TUNER = guid("71985F4C-1CA1-11D3-9CC8-00C04F7971E0");
inline constexpr GUID KSNODE_BDA_COFDM_DEMODULATOR = guid("2DAC6E05-EDBE-4B9C-B387-1B6FAD7D6495");
inline constexpr GUID KSNODE_BDA_QPSK_DEMODULATOR = guid("6390C905-27C1-4D67-BDB7-77C50D079300");
inline constexpr GUID KSNODE_BDA_8VSB_DEMODULATOR = guid("71985F4F-1CA1-11D3-9CC8-00C04F7971E0");
inline constexpr GUID PINNAME_BDA_TRANSPORT = guid("78216A81-CFA8-493E-9711-36A61C08BD9D");
// The tuner node's satellite set (DiSEqC message, scan frequency, channel change, effective
// frequency).
inline constexpr GUID KSPROPSETID_BdaSatellite = guid("FAA8F3E5-31D4-4E41-88EF-D9EB716F6EC9");
// The demodulator's code rates (a reserved value and the Viterbi rate).
inline constexpr GUID KSPROPSETID_BdaCodeRate = guid("0FE4E87A-8E44-4E27-BE4A-4F03FC7D852B");
// The LNB's oscillators and band switch (kHz) on the tuner node of a satellite front end.
inline constexpr GUID KSPROPSETID_BdaLNBInfo = guid("992CF102-49F9-4719-A664-C4F23E2408F4");

struct BdaTuning {
  ULONG frequency = 0;  // in units of the multiplier
  ULONG multiplier = 1000;
  ULONG bandwidth = 0;  // MHz
  LONG modulation = -1;  // BDA modulation type
  // Satellite: polarisation (1 linear horizontal, 2 linear vertical; 0 not set), range (the
  // DiSEqC input, 1-4; 0 none) and the LNB (universal by default).
  ULONG polarity = 0, range = 0;
  ULONG lnbLow = 9750000, lnbHigh = 10600000, lnbSwitch = 11700000;
  // Demodulator: inner FEC method (Viterbi), inner FEC rate, symbol rate and spectral
  // inversion (satellite only); -1 not set.
  ULONG innerFecMethod = 1, innerFecRate = ULONG(-1), symbolRate = ULONG(-1), spectralInversion = ULONG(-1);
  bool operator==(const BdaTuning&) const = default;
};

struct BdaTunerFilter;

// A board's one tuner: a BDA filter instance holds it while its antenna pin is past STOP,
// and for the length of a commit otherwise; another instance is refused meanwhile (its pin
// stays in STOP, its commit fails). Each acquire gives a new identifier (25 more than the
// last). It also remembers which instance tuned last, so that a commit of unchanged values
// tunes again when another instance, or a power change, moved the tuner meanwhile.
class TunerResource {
 public:
  NTSTATUS acquire(ULONG* id);  // STATUS_DEVICE_BUSY while held
  NTSTATUS update(ULONG id);    // STATUS_INVALID_DEVICE_REQUEST unless `id` holds it
  NTSTATUS release(ULONG id);   // the same
  void tuned_by(const void* tuner);
  bool last_tuned_by(const void* tuner);
  void invalidate();  // whatever was tuned is lost (power-up): the next commit tunes again

 private:
  std::mutex m_;
  ULONG id_ = 0;
  bool held_ = false;
  const void* last_ = nullptr;
};

struct BdaTunerOps {
  // Tunes to filter->pending; an error status fails the commit (the pending values stay).
  NTSTATUS (*commit)(PIRP irp, BdaTunerFilter* filter);
  // Whether the front end is locked, with the chip library's signal word (quality in the low
  // 16 bits).
  bool (*signal)(PIRP irp, uint32_t* word);
  // The strength statistic from the signal word.
  LONG (*strength)(uint32_t word);
  // Optional: a front end whose demodulator takes a modulation set at once, outside the
  // change sync (called after the set has been stored in filter->pending).
  void (*modulation)(PIRP irp, BdaTunerFilter* filter) = nullptr;
};

// The filter's context.
struct BdaTunerFilter {
  BdaTuning current, pending;
  bool pendingChanges = false;
  // Actually tuned, set by the driver's commit on success (Hz; kHz on a satellite); cleared
  // before every commit.
  ULONG committedFrequency = 0;
  const BdaTunerOps* ops = nullptr;
  bool satellite = false;  // polarisation, range and LNB properties (else not supported)
  // The board's tuner (none: every instance tunes) and this instance's hold on it (taken
  // while the antenna pin is past STOP).
  TunerResource* resource = nullptr;
  std::mutex resourceLock;
  bool held = false;
  ULONG resourceId = 0;
  // The values of the last successful commit: the same values again do not tune again while
  // the tuner stays where this instance put it.
  BdaTuning tuned;
  bool hasTuned = false;
  // Whether the antenna pin is past STOP (set by its state changes).
  std::atomic<bool> antennaRunning{false};
  // Set by a driver whose stopped filter answers fixed statistics: this strength, quality 0
  // and no signal present, instead of the front end's (-1: the front end's, pin or not).
  LONG stoppedStrength = -1;
};

BdaTunerFilter* bda_tuner_of(PIRP irp);

// A filter's create: its context (freed with the filter) and BDA on it with `tmpl`.
NTSTATUS bda_tuner_create(PKSFILTER filter, const BdaTunerOps* ops, const BDA_FILTER_TEMPLATE* tmpl,
                          TunerResource* resource = nullptr, bool satellite = false);
// A filter's close: gives its hold on the tuner back.
NTSTATUS bda_tuner_close(PKSFILTER filter, PIRP irp);
// The antenna pin's dispatch: the hold follows the pin (taken leaving STOP, given back on
// STOP; a busy tuner keeps the pin in STOP).
extern const KSPIN_DISPATCH kBdaAntennaDispatch;

// The modulations a COFDM demodulator takes: QPSK, 16-QAM, 64-QAM (or not set).
bool cofdm_modulation(LONG m);

// Tables of the filter: its methods (change sync, topology), the nodes with their property
// sets, the connections antenna -> tuner -> demodulator -> transport, the antenna input's
// data range and the one pin pairing (input 0 with output 1, joined at the demodulator).
extern const KSAUTOMATION_TABLE kBdaTunerAutomation;
// The two nodes of a network's front end: the RF tuner and its demodulator (COFDM for DVB-T,
// QPSK for DVB-S, 8-VSB for ATSC; COFDM when none is named).
const KSNODE_DESCRIPTOR* bda_tuner_nodes(Network network);
extern const KSTOPOLOGY_CONNECTION kBdaTunerConnections[3];
extern const KSDATARANGE* const kBdaAntennaRanges[1];
// The transport stream of 188-byte packets between the tuner filter's output and the capture
// filter's input, on the board's medium.
extern const KSDATARANGE* const kBdaTransportRanges[1];
extern const BDA_PIN_PAIRING kBdaTunerPairs[1];

}  // namespace drvcommon

/*
 * Answers the property and method requests of a digital tuner filter made of an RF tuner node and
 * a demodulator node. Property sets collect in the filter record's pending values; a commit passes
 * them to the driver's ops and, on success, copies them to the current values that the field gets
 * read. A TunerResource lets one filter instance at a time hold the board's tuner, from the
 * antenna pin leaving stop until it returns there, or just for one commit. The tables bind the
 * handlers to nodes and methods, and bda_tuner_create attaches the record the handlers look up.
 */
#include "drvcommon/bda_tuner.h"

#include <array>
#include <cstring>
#include <iterator>

namespace drvcommon {
namespace {

constexpr ULONG kTag = ks::pool_tag("BdaT");
// Both the size the DiSEqC item declares and the length satellite_access clears, so the two cannot
// drift apart.
constexpr ULONG kDiseqcArea = 188;

// Node properties that are one ULONG of the tuning values each; polarisation, range, the LNB
// and spectral inversion belong to a satellite front end.
struct Field {
  ULONG id;
  ULONG BdaTuning::*member;
  // Other front ends refuse the property with STATUS_NOT_SUPPORTED.
  bool satelliteOnly;
};
// The ids have a gap at 3, so rows are found by id and not by position.
constexpr Field kFrequencyFields[] = {{0, &BdaTuning::frequency, false},
                                      {1, &BdaTuning::polarity, true},
                                      {2, &BdaTuning::range, true},
                                      {4, &BdaTuning::bandwidth, false},
                                      {5, &BdaTuning::multiplier, false}};
// Id 0, the modulation, has handlers of its own. kDemodItems picks the items made from these rows
// one by one, so a row added here must be added there too.
constexpr Field kDemodFields[] = {{1, &BdaTuning::innerFecMethod, false},
                                  {2, &BdaTuning::innerFecRate, false},
                                  {5, &BdaTuning::symbolRate, false},
                                  {6, &BdaTuning::spectralInversion, true}};
constexpr Field kLnbFields[] = {
    {0, &BdaTuning::lnbLow, true}, {1, &BdaTuning::lnbHigh, true}, {2, &BdaTuning::lnbSwitch, true}};

// The table is a template argument, so each property set gets its own handler instance and an id
// is looked up only among that set's rows.
template <const auto& Fields>
const Field* field_of(ULONG id) {
  for (const Field& f : Fields)
    if (f.id == id) return &f;
  return nullptr;
}
// Gets answer the committed values (the modulation aside, below).
template <const auto& Fields>
NTSTATUS field_get(PIRP irp, KSIDENTIFIER* p, void* data) {
  NTSTATUS st = BdaValidateNodeProperty(irp, p);
  if (!NT_SUCCESS(st)) return st;
  BdaTunerFilter* t = bda_tuner_of(irp);
  const Field* f = field_of<Fields>(p->Id);
  if (!f) return STATUS_NOT_FOUND;
  if (!t->satellite && f->satelliteOnly) return STATUS_NOT_SUPPORTED;
  std::memcpy(data, &(t->current.*f->member), 4);
  return STATUS_SUCCESS;
}
template <const auto& Fields>
NTSTATUS field_set(PIRP irp, KSIDENTIFIER* p, void* data) {
  NTSTATUS st = BdaValidateNodeProperty(irp, p);
  if (!NT_SUCCESS(st)) return st;
  BdaTunerFilter* t = bda_tuner_of(irp);
  const Field* f = field_of<Fields>(p->Id);
  if (!f) return STATUS_NOT_FOUND;
  ULONG value;
  std::memcpy(&value, data, 4);
  // Marked before the checks below, so a refused or ignored set also makes the change state answer
  // 1 until the next start or successful commit.
  t->pendingChanges = true;
  if (!t->satellite && f->satelliteOnly) return STATUS_NOT_SUPPORTED;
  // The inner FEC method is always Viterbi.
  if (f->member == &BdaTuning::innerFecMethod) return STATUS_NOT_SUPPORTED;
  // A multiplier is 1 or at least 10; others (0, 2-9, -1) leave the one in force.
  if (f->member == &BdaTuning::multiplier && value != 1 && (value < 10 || value == 0xFFFFFFFF)) return STATUS_SUCCESS;
  // Only the record changes here; the tuner sees the value when commit() runs.
  t->pending.*f->member = value;
  return STATUS_SUCCESS;
}
// The code-rate set of the demodulator: a reserved value of 0; the Viterbi rate answers on a
// satellite front end (without data).
NTSTATUS code_rate_get(PIRP irp, KSIDENTIFIER* p, void* data) {
  NTSTATUS st = BdaValidateNodeProperty(irp, p);
  if (!NT_SUCCESS(st)) return st;
  if (p->Id == 0) {
    const ULONG zero = 0;
    std::memcpy(data, &zero, 4);
    return STATUS_SUCCESS;
  }
  if (!bda_tuner_of(irp)->satellite) return STATUS_NOT_SUPPORTED;
  // The item of this id declares a data size of 0, so nothing may be written to data and the
  // answer reports no bytes.
  irp->IoStatus.Information = 0;
  return STATUS_SUCCESS;
}
// The satellite set of the tuner node: DiSEqC message (188 bytes), scan frequency (20),
// channel change (36, set only), effective frequency (get only). A satellite front end takes
// the sets without keeping them (its DiSEqC commands come from the range at commit) and
// answers the DiSEqC message with an empty area, the others without data.
NTSTATUS satellite_access(PIRP irp, KSIDENTIFIER* p, void* data, bool set) {
  NTSTATUS st = BdaValidateNodeProperty(irp, p);
  if (!NT_SUCCESS(st)) return st;
  BdaTunerFilter* t = bda_tuner_of(irp);
  if (set) t->pendingChanges = true;
  if (!t->satellite) return STATUS_NOT_SUPPORTED;
  // Holds for the sets and for the gets without data; the DiSEqC get below replaces it with its
  // own length.
  irp->IoStatus.Information = 0;
  if (!set && p->Id == 0) {
    std::memset(data, 0, kDiseqcArea);
    irp->IoStatus.Information = kDiseqcArea;
  }
  return STATUS_SUCCESS;
}
NTSTATUS satellite_get(PIRP irp, KSIDENTIFIER* p, void* data) { return satellite_access(irp, p, data, false); }
NTSTATUS satellite_set(PIRP irp, KSIDENTIFIER* p, void* data) { return satellite_access(irp, p, data, true); }
NTSTATUS modulation_get(PIRP irp, KSIDENTIFIER* p, void* data) {
  NTSTATUS st = BdaValidateNodeProperty(irp, p);
  // The modulation reaches the demodulator as it is set: a get answers the value set.
  if (NT_SUCCESS(st)) std::memcpy(data, &bda_tuner_of(irp)->pending.modulation, 4);
  return st;
}
NTSTATUS modulation_set(PIRP irp, KSIDENTIFIER* p, void* data) {
  NTSTATUS st = BdaValidateNodeProperty(irp, p);
  if (!NT_SUCCESS(st)) return st;
  BdaTunerFilter* t = bda_tuner_of(irp);
  std::memcpy(&t->pending.modulation, data, 4);
  t->pendingChanges = true;
  // Runs after the value is stored, so the callback finds it in the pending values. The callback
  // is optional, and the set succeeds whether or not there is one.
  if (t->ops && t->ops->modulation) t->ops->modulation(irp, t);
  return STATUS_SUCCESS;
}
NTSTATUS signal_get(PIRP irp, KSIDENTIFIER* p, void* data) {
  NTSTATUS st = BdaValidateNodeProperty(irp, p);
  if (!NT_SUCCESS(st)) return st;
  BdaTunerFilter* t = bda_tuner_of(irp);
  // A negative stoppedStrength turns this shortcut off. With 30 and the pin stopped, id 0 answers
  // 30 and ids 1 and 2 answer 0, while id 3 (locked) still asks the driver.
  if (t->stoppedStrength >= 0 && !t->antennaRunning.load() && p->Id <= 2) {
    const LONG v = p->Id == 0 ? t->stoppedStrength : 0;  // strength; quality and presence 0
    std::memcpy(data, &v, 4);
    return STATUS_SUCCESS;
  }
  uint32_t word = 0;
  // Without lock the word is not interpreted and each value reads 0.
  const bool locked = t->ops->signal(irp, &word);
  LONG v = 0;
  switch (p->Id) {
    case 0: v = locked ? t->ops->strength(word) : 0; break;  // strength
    // Quality is the low half of the word: 0x00120050 gives 0x50, that is 80. Strength gets the
    // whole word, as its layout is the driver's matter.
    case 1: v = locked ? LONG(word & 0xFFFF) : 0; break;     // quality, percent
    case 2:
    case 3: v = locked ? 1 : 0; break;                        // present, locked
    default: return STATUS_NOT_FOUND;
  }
  std::memcpy(data, &v, 4);
  return STATUS_SUCCESS;
}

// Takes the board's tuner for this instance's antenna pin unless it holds it already.
NTSTATUS hold(BdaTunerFilter* t) {
  std::lock_guard g(t->resourceLock);
  // A board without a shared resource has nothing to take, so the pin may start with held still
  // false.
  if (!t->resource || t->held) return STATUS_SUCCESS;
  NTSTATUS st = t->resource->acquire(&t->resourceId);
  // Set only on success, so that let_go() never gives back a hold another instance owns.
  t->held = NT_SUCCESS(st);
  return st;
}

// Gives the tuner back if this instance holds it. Both the pin's stop and the filter's close call
// it; the second call finds held false and releases nothing.
void let_go(BdaTunerFilter* t) {
  std::lock_guard g(t->resourceLock);
  if (t->resource && t->held) t->resource->release(t->resourceId);
  t->held = false;
}

NTSTATUS antenna_state(PKSPIN pin, KSSTATE to, KSSTATE from) {
  PKSFILTER f = KsPinGetParentFilter(pin);
  auto* t = f ? static_cast<BdaTunerFilter*>(f->Context) : nullptr;
  if (!t) return STATUS_SUCCESS;
  if (to > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
  // Any state may drop to stop, so the release depends only on the target state.
  if (to == KSSTATE_STOP && from != KSSTATE_STOP) {
    let_go(t);
    t->antennaRunning = false;
  }
  // Only the step from stop to acquire takes the tuner; pause and run keep that hold. When another
  // instance has it, STATUS_DEVICE_BUSY fails the transition and the pin does not count as
  // running.
  if (to == KSSTATE_ACQUIRE && from == KSSTATE_STOP) {
    const NTSTATUS st = hold(t);
    t->antennaRunning = NT_SUCCESS(st);
    return st;
  }
  return STATUS_SUCCESS;
}

// A commit tunes under the instance's hold, or under a hold of its own length when the pin
// is stopped; unchanged values that this instance tuned last are not tuned again.
NTSTATUS commit(PIRP irp, BdaTunerFilter* t) {
  // Kept for the whole tuning, so a pin being stopped waits in let_go() and cannot give the tuner
  // away halfway. The resource's own lock is taken inside this one, never the other way round.
  std::lock_guard g(t->resourceLock);
  ULONG id = t->resourceId;
  NTSTATUS st = STATUS_SUCCESS;
  // A held tuner only has its id confirmed. Otherwise the new id goes to the local variable, which
  // leaves the record's resourceId alone and serves the release at the end.
  if (t->resource) st = t->held ? t->resource->update(id) : t->resource->acquire(&id);
  if (!NT_SUCCESS(st)) return st;
  // Equal values are not enough: if A tunes, B tunes elsewhere and A commits its old values again,
  // the resource names B as last and A must tune anew.
  const bool same = t->hasTuned && t->tuned == t->pending && (!t->resource || t->resource->last_tuned_by(t));
  if (!same) {
    // Cleared before the attempt, so a failed one leaves nothing to compare with and the next
    // commit tunes again.
    t->hasTuned = false;
    t->committedFrequency = 0;
    st = t->ops->commit(irp, t);
    // The driver's commit must leave a nonzero committedFrequency to count as tuned. Success with
    // 0 is still returned as success, but the same values will be tuned again next time.
    if (NT_SUCCESS(st) && t->committedFrequency) {
      t->tuned = t->pending;
      t->hasTuned = true;
    }
    // After a failure no instance is named, because the tuner may no longer be where the previous
    // one left it.
    if (t->resource) t->resource->tuned_by(t->hasTuned ? t : nullptr);
  }
  // Ends the temporary hold, also when tuning failed; a hold of the antenna pin stays.
  if (t->resource && !t->held) t->resource->release(id);
  return st;
}

NTSTATUS change_sync(PIRP irp, KSIDENTIFIER* m, void* data) {
  BdaTunerFilter* t = bda_tuner_of(irp);
  switch (m->Id) {
    case KSMETHOD_BDA_START_CHANGES:
      // Starting a change set drops whatever was set but not committed, the modulation included.
      t->pending = t->current;
      t->pendingChanges = false;
      return BdaStartChanges(irp);
    case KSMETHOD_BDA_CHECK_CHANGES: return BdaCheckChanges(irp);
    case KSMETHOD_BDA_COMMIT_CHANGES: {
      // The driver tunes first. If that fails, the current values stay, the pending ones remain
      // for another commit, and the BDA layer is not told to commit.
      NTSTATUS st = commit(irp, t);
      if (NT_SUCCESS(st)) {
        t->current = t->pending;
        t->pendingChanges = false;
        st = BdaCommitChanges(irp);
      }
      return st;
    }
    case KSMETHOD_BDA_GET_CHANGE_STATE: {
      // No output buffer asks for the size; otherwise 1 while changes are pending (here or
      // in the BDA layer's change state), else 0.
      const ULONG outLen = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
      if (outLen == 0) {
        irp->IoStatus.Information = 4;
        // Together with the length of 4 this tells the caller how large a buffer to bring.
        return STATUS_MORE_ENTRIES;
      }
      if (outLen < 4) return STATUS_BUFFER_TOO_SMALL;
      if (!data) return STATUS_INVALID_PARAMETER;
      BDA_CHANGE_STATE s;
      NTSTATUS st = BdaGetChangeState(irp, &s);
      if (NT_SUCCESS(st)) {
        const ULONG pending = s == BDA_CHANGES_PENDING || t->pendingChanges ? 1 : 0;
        std::memcpy(data, &pending, 4);
        irp->IoStatus.Information = 4;
      }
      return st;
    }
  }
  return STATUS_NOT_FOUND;
}

// A property of a node: its identifier, handlers and data size.
constexpr KSPROPERTY_ITEM node_item(ULONG id, PFNKSHANDLER get, PFNKSHANDLER set, ULONG size = 4) {
  // The request must be at least a KSP_NODE, since it names the node behind the property. A null
  // handler leaves that direction unsupported.
  return {id, get, sizeof(KSP_NODE), size, set, nullptr, 0, nullptr, nullptr, 0};
}
// The items of a set of ULONG fields, in the order of the fields.
template <const auto& Fields, size_t N = std::size(Fields)>
constexpr std::array<KSPROPERTY_ITEM, N> field_items() {
  std::array<KSPROPERTY_ITEM, N> items{};
  for (size_t i = 0; i < N; ++i) items[i] = node_item(Fields[i].id, field_get<Fields>, field_set<Fields>);
  return items;
}

constexpr auto kFrequencyItems = field_items<kFrequencyFields>();
constexpr auto kLnbItems = field_items<kLnbFields>();
const KSPROPERTY_ITEM kSignalItems[] = {node_item(0, signal_get, nullptr), node_item(1, signal_get, nullptr),
                                        node_item(2, signal_get, nullptr), node_item(3, signal_get, nullptr)};
constexpr auto kDemodFieldItems = field_items<kDemodFields>();
// The modulation comes first, then all four field items in the order of kDemodFields.
const KSPROPERTY_ITEM kDemodItems[] = {node_item(0, modulation_get, modulation_set), kDemodFieldItems[0],
                                       kDemodFieldItems[1], kDemodFieldItems[2], kDemodFieldItems[3]};
const KSPROPERTY_ITEM kSatelliteItems[] = {
    node_item(0, satellite_get, satellite_set, kDiseqcArea), node_item(1, satellite_get, satellite_set, 20),
    node_item(2, nullptr, satellite_set, 36), node_item(3, satellite_get, nullptr, 0)};
// A property set from its items.
template <class Items>
constexpr KSPROPERTY_SET property_set(const GUID* set, const Items& items) {
  return {set, ULONG(std::size(items)), std::data(items), 0, nullptr};
}

const KSPROPERTY_SET kTunerNodeSets[] = {property_set(&KSPROPSETID_BdaFrequencyFilter, kFrequencyItems),
                                         property_set(&KSPROPSETID_BdaLNBInfo, kLnbItems),
                                         property_set(&KSPROPSETID_BdaSignalStats, kSignalItems),
                                         property_set(&KSPROPSETID_BdaSatellite, kSatelliteItems)};
const KSPROPERTY_ITEM kCodeRateItems[] = {node_item(0, code_rate_get, nullptr), node_item(1, code_rate_get, nullptr, 0)};
const KSPROPERTY_SET kDemodNodeSets[] = {property_set(&KSPROPSETID_BdaDigitalDemodulator, kDemodItems),
                                         property_set(&KSPROPSETID_BdaCodeRate, kCodeRateItems),
                                         property_set(&KSPROPSETID_BdaSignalStats, kSignalItems)};
// The set counts in these two tables are written by hand, 4 here and 3 for the demodulator, and
// must follow the arrays above.
const KSAUTOMATION_TABLE kTunerNodeAutomation = {4, sizeof(KSPROPERTY_ITEM), kTunerNodeSets, 0, 0, nullptr, 0, 0,
                                                 nullptr};
const KSAUTOMATION_TABLE kDemodNodeAutomation = {3, sizeof(KSPROPERTY_ITEM), kDemodNodeSets, 0, 0, nullptr, 0, 0,
                                                 nullptr};
const KSMETHOD_ITEM kChangeItems[] = {
    {KSMETHOD_BDA_START_CHANGES, change_sync, sizeof(KSMETHOD), 0, nullptr, 0},
    {KSMETHOD_BDA_CHECK_CHANGES, change_sync, sizeof(KSMETHOD), 0, nullptr, 0},
    {KSMETHOD_BDA_COMMIT_CHANGES, change_sync, sizeof(KSMETHOD), 0, nullptr, 0},
    {KSMETHOD_BDA_GET_CHANGE_STATE, change_sync, sizeof(KSMETHOD), 0, nullptr, 0},  // sizes checked there
};
// Creating a pin answers with the new pin's id, hence the 4 bytes of data; creating a topology
// returns none.
const KSMETHOD_ITEM kConfigItems[] = {
    {KSMETHOD_BDA_CREATE_TOPOLOGY, BdaMethodCreateTopology, sizeof(KSM_BDA_PIN_PAIR), 0, nullptr, 0},
    {KSMETHOD_BDA_CREATE_PIN_FACTORY, BdaMethodCreatePin, sizeof(KSM_BDA_PIN), 4, nullptr, 0},
};
const KSMETHOD_SET kTunerMethods[] = {{&KSMETHODSETID_BdaChangeSync, 4, kChangeItems, 0, nullptr},
                                      {&KSMETHODSETID_BdaDeviceConfiguration, 2, kConfigItems, 0, nullptr}};
const KSDATARANGE kAntennaRange = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_BDA_ANTENNA,
                                   KSDATAFORMAT_SUBTYPE_NONE, KSDATAFORMAT_SPECIFIER_NONE};
// The sample size of 188 is one MPEG-2 transport packet.
const KSDATARANGE kTransportRange = {sizeof(KSDATARANGE), 0, 188, 0, KSDATAFORMAT_TYPE_STREAM,
                                     KSDATAFORMAT_TYPE_MPEG2_TRANSPORT, KSDATAFORMAT_SPECIFIER_BDA_TRANSPORT};
// Index into kBdaTunerConnections: entry 1 links the tuner node to the demodulator node, which is
// where the input pin's side of the topology meets the output pin's.
const ULONG kJoints[] = {1};

}  // namespace

const KSAUTOMATION_TABLE kBdaTunerAutomation = {0, sizeof(KSPROPERTY_ITEM), nullptr, 2, sizeof(KSMETHOD_ITEM),
                                                kTunerMethods, 0, 0, nullptr};
namespace {
// The RF tuner node and the network's demodulator node.
constexpr std::array<KSNODE_DESCRIPTOR, 2> tuner_nodes(const GUID* demodulator) {
  return {{{&kTunerNodeAutomation, &KSNODE_BDA_RF_TUNER, nullptr}, {&kDemodNodeAutomation, demodulator, nullptr}}};
}
// Indexed by the Network value, so the rows must keep the order of that enumeration.
constexpr std::array<KSNODE_DESCRIPTOR, 2> kNetworkNodes[] = {
    tuner_nodes(&KSNODE_BDA_COFDM_DEMODULATOR), tuner_nodes(&KSNODE_BDA_COFDM_DEMODULATOR),
    tuner_nodes(&KSNODE_BDA_QPSK_DEMODULATOR), tuner_nodes(&KSNODE_BDA_8VSB_DEMODULATOR)};
// Breaks the build when the table and the enumeration up to Atsc differ in length.
static_assert(std::size(kNetworkNodes) == size_t(Network::Atsc) + 1);
}  // namespace

const KSNODE_DESCRIPTOR* bda_tuner_nodes(Network network) {
  const auto n = size_t(network);
  // A value outside the table gets the DVB-T nodes; a negative one becomes a huge size_t and ends
  // there as well.
  return kNetworkNodes[n < std::size(kNetworkNodes) ? n : size_t(Network::Dvbt)].data();
}
const KSPIN_DISPATCH kBdaAntennaDispatch = {nullptr, nullptr, nullptr, nullptr, nullptr, antenna_state,
                                            nullptr, nullptr, nullptr, nullptr};
// The signal path: filter pin 0 into the tuner node, on to the demodulator node, and out at filter
// pin 1.
const KSTOPOLOGY_CONNECTION kBdaTunerConnections[3] = {
    {KSFILTER_NODE, 0, 0, 0}, {0, 1, 1, 0}, {1, 1, KSFILTER_NODE, 1}};
const KSDATARANGE* const kBdaAntennaRanges[1] = {&kAntennaRange};
const KSDATARANGE* const kBdaTransportRanges[1] = {&kTransportRange};
// Pairs antenna pin 0 with transport pin 1, exactly one to one, with the single joint of kJoints.
const BDA_PIN_PAIRING kBdaTunerPairs[1] = {{0, 1, 1, 1, 1, 1, 1, kJoints}};

BdaTunerFilter* bda_tuner_of(PIRP irp) {
  PKSFILTER f = KsGetFilterFromIrp(irp);
  return f ? static_cast<BdaTunerFilter*>(f->Context) : nullptr;
}

NTSTATUS bda_tuner_create(PKSFILTER filter, const BdaTunerOps* ops, const BDA_FILTER_TEMPLATE* tmpl,
                          TunerResource* resource, bool satellite) {
  auto* t = ks::pool_new<BdaTunerFilter>(kTag);
  if (!t) return STATUS_INSUFFICIENT_RESOURCES;
  t->ops = ops;
  t->resource = resource;
  t->satellite = satellite;
  // From here the filter's bag owns the record and frees it with the filter. Only when the bag
  // refuses it must it be deleted here; a later failure of BdaInitFilter leaves it to the bag.
  NTSTATUS st =
      KsAddItemToObjectBag(filter->Bag, t, [](void* p) { ks::pool_delete(static_cast<BdaTunerFilter*>(p), kTag); });
  if (!NT_SUCCESS(st)) {
    ks::pool_delete(t, kTag);
    return st;
  }
  filter->Context = t;
  return BdaInitFilter(filter, tmpl);
}

NTSTATUS bda_tuner_close(PKSFILTER filter, PIRP) {
  if (auto* t = static_cast<BdaTunerFilter*>(filter->Context)) {
    let_go(t);
    // Drops the resource's pointer to a record about to go. If another instance tuned last, its
    // next commit simply tunes again.
    if (t->resource) t->resource->tuned_by(nullptr);
  }
  return STATUS_SUCCESS;
}

NTSTATUS TunerResource::acquire(ULONG* id) {
  std::lock_guard g(m_);
  if (held_) return STATUS_DEVICE_BUSY;
  held_ = true;
  // Every hold gets a new id: after a holder with 25 the next one gets 50. An id kept from an
  // earlier hold therefore fails in update() and release().
  id_ += 25;
  *id = id_;
  return STATUS_SUCCESS;
}

// Changes nothing; it only confirms that the caller's hold is still the one in force.
NTSTATUS TunerResource::update(ULONG id) {
  std::lock_guard g(m_);
  return held_ && id == id_ ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS TunerResource::release(ULONG id) {
  std::lock_guard g(m_);
  if (!held_ || id != id_) return STATUS_INVALID_DEVICE_REQUEST;
  held_ = false;
  return STATUS_SUCCESS;
}

void TunerResource::tuned_by(const void* tuner) {
  std::lock_guard g(m_);
  // Kept as an identity to compare, never dereferenced.
  last_ = tuner;
}

bool TunerResource::last_tuned_by(const void* tuner) {
  std::lock_guard g(m_);
  // A null tuner never matches, even when no instance is recorded.
  return tuner && last_ == tuner;
}

// Makes the next commit of any instance sharing this resource tune, even with unchanged values.
void TunerResource::invalidate() { tuned_by(nullptr); }

// Accepts exactly these five values. They are not a range: 2 lies between accepted ones and is
// refused.
bool cofdm_modulation(LONG m) { return m == -1 || m == 0 || m == 1 || m == 3 || m == 20; }

}  // namespace drvcommon

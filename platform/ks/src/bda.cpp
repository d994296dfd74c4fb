/*
 * Gives a filter the pins, nodes and connections of a BDA template and answers requests about
 * them. BdaInitFilter must come first: it hangs a BdaState on the filter and points the filter's
 * descriptor at a merged copy. The topology, change and property calls read that state and fail or
 * decline without it. The method handlers unpack a request and pass it to the plain Bda calls,
 * while serve_bda_property builds its lists straight from the template. Pins and topologies are
 * only checked against the template here, and nothing is built or torn down.
 */
#include "ks/bda.h"

#include <algorithm>
#include <cstring>

#include "avstream_internal.h"

using namespace ks::av;

namespace {

// Owned by the filter through its bda and freeBda fields. The filter's public descriptor points
// into merged, so this must live as long as the filter does. tmpl is borrowed, so the driver's
// template has to outlive the filter too. The mutex guards changes alone.
struct BdaState {
  const BDA_FILTER_TEMPLATE* tmpl = nullptr;
  KSFILTER_DESCRIPTOR merged{};
  BDA_CHANGE_STATE changes = BDA_CHANGES_COMPLETE;
  std::mutex m;
};

BdaState* state_of(Filter* f) { return static_cast<BdaState*>(f->bda); }
Filter* filter_from(PIRP irp) {
  PKSFILTER f = KsGetFilterFromIrp(irp);
  return f ? filter_of(f) : nullptr;
}

}  // namespace

// The template is not used at this stage: the factory starts with the initial descriptor, and the
// template takes effect on each filter that BdaInitFilter is called for.
NTSTATUS BdaCreateFilterFactoryEx(PKSDEVICE device, const KSFILTER_DESCRIPTOR* initial, const BDA_FILTER_TEMPLATE*,
                                  PKSFILTERFACTORY* factory) {
  if (!device || !initial) return STATUS_INVALID_PARAMETER;
  return KsCreateFilterFactory(device->FunctionalDeviceObject, initial, nullptr, nullptr, 0, nullptr, nullptr,
                               factory);
}
NTSTATUS BdaCreateFilterFactory(PKSDEVICE device, const KSFILTER_DESCRIPTOR* initial,
                                const BDA_FILTER_TEMPLATE* filterTemplate) {
  return BdaCreateFilterFactoryEx(device, initial, filterTemplate, nullptr);
}
NTSTATUS BdaFilterFactoryUpdateCacheData(PKSFILTERFACTORY, const KSFILTER_DESCRIPTOR*) { return STATUS_SUCCESS; }

NTSTATUS BdaInitFilter(PKSFILTER filter, const BDA_FILTER_TEMPLATE* filterTemplate) {
  if (!filter || !filterTemplate || !filterTemplate->pFilterDescriptor) return STATUS_INVALID_PARAMETER;
  Filter* f = filter_of(filter);
  // A repeated call succeeds and keeps the first template, even when it is given another one.
  if (f->bda) return STATUS_SUCCESS;
  auto* s = new BdaState;
  s->tmpl = filterTemplate;
  const KSFILTER_DESCRIPTOR* t = filterTemplate->pFilterDescriptor;
  // Starts from the filter's current descriptor, so whatever is not overwritten below stays as the
  // driver set it. The pin, node and connection tables are shared with the template, not copied.
  s->merged = *filter->Descriptor;
  s->merged.PinDescriptorsCount = t->PinDescriptorsCount;
  s->merged.PinDescriptorSize = t->PinDescriptorSize;
  s->merged.PinDescriptors = t->PinDescriptors;
  s->merged.NodeDescriptorsCount = t->NodeDescriptorsCount;
  s->merged.NodeDescriptorSize = t->NodeDescriptorSize;
  s->merged.NodeDescriptors = t->NodeDescriptors;
  s->merged.ConnectionsCount = t->ConnectionsCount;
  s->merged.Connections = t->Connections;
  f->bda = s;
  f->freeBda = [](void* p) { delete static_cast<BdaState*>(p); };
  // The control mutex is recursive, so a thread that already holds it can call this.
  std::lock_guard g(f->control);
  filter->Descriptor = &s->merged;
  // pins is indexed by pin id, so each template pin needs a slot: a filter with 1 slot and a
  // template of 2 pins grows to 2. It is never shrunk, as the sets may hold open pins.
  if (f->pins.size() < t->PinDescriptorsCount) f->pins.resize(t->PinDescriptorsCount);
  return STATUS_SUCCESS;
}

// The state stays until the filter is freed, because filter->Descriptor still points into it.
NTSTATUS BdaUninitFilter(PKSFILTER) { return STATUS_SUCCESS; }

NTSTATUS BdaCreatePin(PKSFILTER filter, ULONG pinType, ULONG* pinId) {
  if (!filter || !pinId) return STATUS_INVALID_PARAMETER;
  if (pinType >= filter->Descriptor->PinDescriptorsCount) return STATUS_INVALID_PARAMETER;
  *pinId = pinType;  // template pin types are the filter's pin ids
  return STATUS_SUCCESS;
}
NTSTATUS BdaDeletePin(PKSFILTER, ULONG*) { return STATUS_SUCCESS; }

// Looks the pair up in the template and creates nothing. Direction counts: if the template lists
// input 0 with output 1, then (0, 1) succeeds and (1, 0) is refused.
NTSTATUS BdaCreateTopology(PKSFILTER filter, ULONG inputPinId, ULONG outputPinId) {
  if (!filter) return STATUS_INVALID_PARAMETER;
  BdaState* s = state_of(filter_of(filter));
  if (!s) return STATUS_INVALID_DEVICE_STATE;
  for (ULONG i = 0; i < s->tmpl->ulcPinPairs; ++i)
    if (s->tmpl->pPinPairs[i].ulInputPin == inputPinId && s->tmpl->pPinPairs[i].ulOutputPin == outputPinId)
      return STATUS_SUCCESS;
  return STATUS_INVALID_DEVICE_REQUEST;
}

// Start and commit only flip the change state, which BdaGetChangeState reports. No settings are
// held back in between, and a second start before the commit leaves it pending.
NTSTATUS BdaStartChanges(PIRP irp) {
  Filter* f = filter_from(irp);
  if (!f || !state_of(f)) return STATUS_INVALID_DEVICE_STATE;
  std::lock_guard g(state_of(f)->m);
  state_of(f)->changes = BDA_CHANGES_PENDING;
  return STATUS_SUCCESS;
}
NTSTATUS BdaCheckChanges(PIRP irp) {
  Filter* f = filter_from(irp);
  return f && state_of(f) ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
}
NTSTATUS BdaCommitChanges(PIRP irp) {
  Filter* f = filter_from(irp);
  if (!f || !state_of(f)) return STATUS_INVALID_DEVICE_STATE;
  std::lock_guard g(state_of(f)->m);
  state_of(f)->changes = BDA_CHANGES_COMPLETE;
  return STATUS_SUCCESS;
}
NTSTATUS BdaGetChangeState(PIRP irp, BDA_CHANGE_STATE* state) {
  Filter* f = filter_from(irp);
  if (!f || !state_of(f) || !state) return STATUS_INVALID_DEVICE_STATE;
  std::lock_guard g(state_of(f)->m);
  *state = state_of(f)->changes;
  return STATUS_SUCCESS;
}

NTSTATUS BdaMethodCreatePin(PIRP irp, KSMETHOD* method, void* data) {
  if (KsGetRequestInputLength(irp) < sizeof(KSM_BDA_PIN) || !data) return STATUS_INVALID_BUFFER_SIZE;
  PKSFILTER filter = KsGetFilterFromIrp(irp);
  ULONG id = 0;
  NTSTATUS st = BdaCreatePin(filter, reinterpret_cast<KSM_BDA_PIN*>(method)->PinType, &id);
  if (NT_SUCCESS(st)) {
    // Copied bytewise, so the caller's buffer need not be aligned for a ULONG.
    std::memcpy(data, &id, sizeof id);
    irp->IoStatus.Information = sizeof id;
  }
  return st;
}
NTSTATUS BdaMethodDeletePin(PIRP, KSMETHOD*, void*) { return STATUS_SUCCESS; }
NTSTATUS BdaMethodCreateTopology(PIRP irp, KSMETHOD* method, void*) {
  if (KsGetRequestInputLength(irp) < sizeof(KSM_BDA_PIN_PAIR)) return STATUS_INVALID_BUFFER_SIZE;
  auto* pair = reinterpret_cast<KSM_BDA_PIN_PAIR*>(method);
  return BdaCreateTopology(KsGetFilterFromIrp(irp), pair->InputPinId, pair->OutputPinId);
}

// Node ids are indexes into the filter's current descriptor, which is the merged one after
// BdaInitFilter: with 3 nodes, ids 0 to 2 pass and 3 fails.
NTSTATUS BdaValidateNodeProperty(PIRP irp, KSPROPERTY* property) {
  if (KsGetRequestInputLength(irp) < sizeof(KSP_NODE) || !(property->Flags & KSPROPERTY_TYPE_TOPOLOGY))
    return STATUS_INVALID_PARAMETER;
  PKSFILTER filter = KsGetFilterFromIrp(irp);
  if (!filter) return STATUS_INVALID_PARAMETER;
  return reinterpret_cast<KSP_NODE*>(property)->NodeId < filter->Descriptor->NodeDescriptorsCount
             ? STATUS_SUCCESS
             : STATUS_INVALID_PARAMETER;
}

namespace ks::av {

NTSTATUS serve_bda_property(Filter* f, PIRP irp, bool* handled) {
  auto* sl = IoGetCurrentIrpStackLocation(irp);
  auto* req = static_cast<KSPROPERTY*>(sl->Parameters.DeviceIoControl.Type3InputBuffer);
  *handled = false;
  BdaState* s = state_of(f);
  // Flags must be exactly a get, so a get combined with another flag is declined as well.
  // Declining leaves handled false, which tells the caller the request was not answered here.
  if (!s || !req || sl->Parameters.DeviceIoControl.InputBufferLength < sizeof(KSPROPERTY) ||
      req->Set != KSPROPSETID_BdaTopology || req->Flags != KSPROPERTY_TYPE_GET)
    return STATUS_NOT_FOUND;
  const KSFILTER_DESCRIPTOR* t = s->tmpl->pFilterDescriptor;
  std::vector<uint8_t> out;
  auto add = [&](const void* p, size_t n) {
    out.insert(out.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  };
  switch (req->Id) {
    case KSPROPERTY_BDA_NODE_TYPES:
      for (ULONG i = 0; i < t->NodeDescriptorsCount; ++i) add(&i, 4);
      break;
    case KSPROPERTY_BDA_PIN_TYPES:
      for (ULONG i = 0; i < t->PinDescriptorsCount; ++i) add(&i, 4);
      break;
    case KSPROPERTY_BDA_TEMPLATE_CONNECTIONS:
      for (ULONG i = 0; i < t->ConnectionsCount; ++i) add(&t->Connections[i], sizeof(KSTOPOLOGY_CONNECTION));
      break;
    case KSPROPERTY_BDA_NODE_DESCRIPTORS: {
      // The driver may use a larger node structure, so the table is stepped by its declared size.
      // A size of 0, or one below the basic structure, falls back to the basic one.
      const size_t size = std::max<size_t>(t->NodeDescriptorSize, sizeof(KSNODE_DESCRIPTOR));
      for (ULONG i = 0; i < t->NodeDescriptorsCount; ++i) {
        auto* nd = reinterpret_cast<const KSNODE_DESCRIPTOR*>(reinterpret_cast<const uint8_t*>(t->NodeDescriptors) +
                                                               i * size);
        BDANODE_DESCRIPTOR d{i, nd->Type ? *nd->Type : GUID{}, nd->Name ? *nd->Name : GUID{}};
        add(&d, sizeof d);
      }
      break;
    }
    default: return STATUS_NOT_FOUND;
  }
  *handled = true;
  // With 3 node types the answer is 12 bytes. An output length of 0 is a size query and gets
  // STATUS_BUFFER_OVERFLOW with Information 12; a length of 8 gets STATUS_BUFFER_TOO_SMALL with
  // Information 0; 12 or more gets the data. An empty list succeeds at any length.
  const ULONG outLen = sl->Parameters.DeviceIoControl.OutputBufferLength;
  irp->IoStatus.Information = out.size();
  if (outLen == 0 && !out.empty()) return STATUS_BUFFER_OVERFLOW;
  if (outLen < out.size() || (!out.empty() && !irp->UserBuffer)) {
    irp->IoStatus.Information = 0;
    return STATUS_BUFFER_TOO_SMALL;
  }
  if (!out.empty()) std::memcpy(irp->UserBuffer, out.data(), out.size());
  return STATUS_SUCCESS;
}

}  // namespace ks::av

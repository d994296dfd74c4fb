/*
 * Reads and writes a BDA filter's nodes through synchronous property and method requests on its
 * handle. Node lookups fetch the descriptor list afresh on each call and yield a node type, which
 * NodeSet and NodeGet then use as the address. The object keeps nothing but the handle, which it
 * neither opens nor closes, so the owner must keep it open.
 */
#include <cstring>

#include "bda/bda.h"
#include "ks/bda.h"
#include "ks/user.h"

namespace bda {

HRESULT Topology::GetNodeTypes(std::vector<Node>* nodes) const {
  nodes->clear();
  KSPROPERTY p{KSPROPSETID_BdaTopology, KSPROPERTY_BDA_NODE_DESCRIPTORS, KSPROPERTY_TYPE_GET};
  ULONG needed = 0;
  // This first call has no buffer and only asks for the size. It may report an error and still
  // deliver one, so the size decides and hr is used only when the size is unusable.
  HRESULT hr = KsSynchronousDeviceControl(filter_, IOCTL_KS_PROPERTY, &p, sizeof p, nullptr, 0, &needed);
  // The size answer is outside input: whole descriptors, and a sane number of them.
  if (needed == 0 || needed % sizeof(BDANODE_DESCRIPTOR) || needed > 64 * sizeof(BDANODE_DESCRIPTOR))
    return FAILED(hr) ? hr : E_FAIL;
  std::vector<BDANODE_DESCRIPTOR> d(needed / sizeof(BDANODE_DESCRIPTOR));
  ULONG got = 0;
  hr = KsSynchronousDeviceControl(filter_, IOCTL_KS_PROPERTY, &p, sizeof p, d.data(), needed, &got);
  if (FAILED(hr)) return hr;
  // The second answer can be shorter than the first promised; only whole descriptors actually
  // received are taken.
  for (size_t i = 0; i < got / sizeof(BDANODE_DESCRIPTOR); ++i) nodes->push_back({d[i].ulBdaNodeType, d[i].guidFunction});
  return S_OK;
}

LONG Topology::TunerNode() const {
  std::vector<Node> nodes;
  if (FAILED(GetNodeTypes(&nodes))) return -1;
  // The result is the node's type, not its position in the list.
  for (const auto& n : nodes)
    if (n.function == KSNODE_BDA_RF_TUNER) return LONG(n.type);
  return -1;
}

LONG Topology::DemodulatorNode() const {
  std::vector<Node> nodes;
  if (FAILED(GetNodeTypes(&nodes))) return -1;
  for (const auto& n : nodes)
    if (n.function != KSNODE_BDA_RF_TUNER) return LONG(n.type);
  return -1;
}

HRESULT Topology::NodeSet(const GUID& set, ULONG id, ULONG node, LONG value) const {
  // The topology flag marks the request as meant for the node named after the property header.
  KSP_NODE p{{set, id, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY}, node, 0};
  ULONG got = 0;
  return KsSynchronousDeviceControl(filter_, IOCTL_KS_PROPERTY, &p, sizeof p, &value, sizeof value, &got);
}

HRESULT Topology::NodeGet(const GUID& set, ULONG id, ULONG node, LONG* value) const {
  KSP_NODE p{{set, id, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY}, node, 0};
  ULONG got = 0;
  LONG v = 0;
  HRESULT hr = KsSynchronousDeviceControl(filter_, IOCTL_KS_PROPERTY, &p, sizeof p, &v, sizeof v, &got);
  // A success with a short answer would leave v partly filled, so it counts as a failure and
  // *value stays untouched.
  if (SUCCEEDED(hr) && got != sizeof v) hr = E_FAIL;
  if (SUCCEEDED(hr)) *value = v;
  return hr;
}

HRESULT Topology::Statistics(ULONG node, SignalStatistics* s) const {
  LONG strength = 0, quality = 0, present = 0, locked = 0;
  HRESULT hr = NodeGet(KSPROPSETID_BdaSignalStats, 0, node, &strength);
  if (SUCCEEDED(hr)) hr = NodeGet(KSPROPSETID_BdaSignalStats, 1, node, &quality);
  if (SUCCEEDED(hr)) hr = NodeGet(KSPROPSETID_BdaSignalStats, 2, node, &present);
  if (SUCCEEDED(hr)) hr = NodeGet(KSPROPSETID_BdaSignalStats, 3, node, &locked);
  // The caller's struct is written only after all four reads succeed, so it never mixes old and
  // new values.
  if (FAILED(hr)) return hr;
  *s = SignalStatistics{strength, quality, present ? TRUE : FALSE, locked ? TRUE : FALSE};
  return S_OK;
}

HRESULT Topology::PutModulation(ModulationType modulation) const {
  // The demodulator is looked up here, so callers need no node; a filter listing only an RF tuner
  // gives E_NOINTERFACE.
  LONG node = DemodulatorNode();
  if (node < 0) return E_NOINTERFACE;
  return NodeSet(KSPROPSETID_BdaDigitalDemodulator, 0, ULONG(node), modulation);
}

HRESULT Topology::ChangeSync(ULONG method) const {
  KSMETHOD m{KSMETHODSETID_BdaChangeSync, method, KSMETHOD_TYPE_SEND};
  ULONG got = 0;
  return KsSynchronousDeviceControl(filter_, IOCTL_KS_METHOD, &m, sizeof m, nullptr, 0, &got);
}

}  // namespace bda

// BDA support for minidrivers: filter templates (the full set of pins, nodes and connections a
// filter may grow to), factories and filters made from them, pins made from template pin
// types, topology between pin pairs, node-property validation and the change commit
// protocol (start, check, commit, state) that tuning goes through.
#pragma once

#include "ks/avstream.h"

struct BDA_PIN_PAIRING {
  ULONG ulInputPin;
  ULONG ulOutputPin;
  ULONG ulcMaxInputsPerOutput;
  ULONG ulcMinInputsPerOutput;
  ULONG ulcMaxOutputsPerInput;
  ULONG ulcMinOutputsPerInput;
  ULONG ulcTopologyJoints;
  const ULONG* pTopologyJoints;
};
struct BDA_FILTER_TEMPLATE {
  const KSFILTER_DESCRIPTOR* pFilterDescriptor;
  ULONG ulcPinPairs;
  const BDA_PIN_PAIRING* pPinPairs;
};
enum BDA_CHANGE_STATE : ULONG { BDA_CHANGES_COMPLETE = 0, BDA_CHANGES_PENDING = 1 };

struct KSM_BDA_PIN {
  KSMETHOD Method;
  ULONG PinType;  // or PinId for a delete
  ULONG Reserved;
};
struct KSM_BDA_PIN_PAIR {
  KSMETHOD Method;
  ULONG InputPinId;
  ULONG OutputPinId;
};
struct BDANODE_DESCRIPTOR {
  ULONG ulBdaNodeType;
  GUID guidFunction;
  GUID guidName;
};
static_assert(sizeof(BDANODE_DESCRIPTOR) == 36);

inline constexpr GUID KSPROPSETID_BdaFrequencyFilter = guid("71985F47-1CA1-11D3-9CC8-00C04F7971E0");
inline constexpr GUID KSPROPSETID_BdaSignalStats = guid("1347D106-CF3A-428A-A5CB-AC0D9A2A4338");
inline constexpr GUID KSPROPSETID_BdaDigitalDemodulator = guid("EF30F379-985B-4D10-B640-A79D5E04E1E0");
inline constexpr GUID KSPROPSETID_BdaTopology = guid("A14EE835-0A23-11D3-9CC7-00C04F7971E0");
inline constexpr GUID KSMETHODSETID_BdaChangeSync = guid("FD0A5AF3-B41D-11D2-9C95-00C04F7971E0");
inline constexpr GUID KSMETHODSETID_BdaDeviceConfiguration = guid("71985F45-1CA1-11D3-9CC8-00C04F7971E0");
enum : ULONG { KSPROPERTY_BDA_NODE_TYPES = 0, KSPROPERTY_BDA_PIN_TYPES = 1, KSPROPERTY_BDA_TEMPLATE_CONNECTIONS = 2,
               KSPROPERTY_BDA_NODE_DESCRIPTORS = 7 };
enum : ULONG { KSMETHOD_BDA_START_CHANGES = 0, KSMETHOD_BDA_CHECK_CHANGES = 1, KSMETHOD_BDA_COMMIT_CHANGES = 2,
               KSMETHOD_BDA_GET_CHANGE_STATE = 3 };
enum : ULONG { KSMETHOD_BDA_CREATE_PIN_FACTORY = 0, KSMETHOD_BDA_DELETE_PIN_FACTORY = 1,
               KSMETHOD_BDA_CREATE_TOPOLOGY = 2 };

NTSTATUS BdaCreateFilterFactoryEx(PKSDEVICE device, const KSFILTER_DESCRIPTOR* initial,
                                  const BDA_FILTER_TEMPLATE* filterTemplate, PKSFILTERFACTORY* factory);
NTSTATUS BdaCreateFilterFactory(PKSDEVICE device, const KSFILTER_DESCRIPTOR* initial,
                                const BDA_FILTER_TEMPLATE* filterTemplate);
NTSTATUS BdaFilterFactoryUpdateCacheData(PKSFILTERFACTORY factory, const KSFILTER_DESCRIPTOR* descriptor);
// The filter takes the template's pins, nodes and connections (its own dispatch and
// automation stay), and starts with no pending changes.
NTSTATUS BdaInitFilter(PKSFILTER filter, const BDA_FILTER_TEMPLATE* filterTemplate);
NTSTATUS BdaUninitFilter(PKSFILTER filter);
NTSTATUS BdaCreatePin(PKSFILTER filter, ULONG pinType, ULONG* pinId);
NTSTATUS BdaDeletePin(PKSFILTER filter, ULONG* pinId);
// STATUS_INVALID_DEVICE_REQUEST unless the template pairs the two pins.
NTSTATUS BdaCreateTopology(PKSFILTER filter, ULONG inputPinId, ULONG outputPinId);
NTSTATUS BdaStartChanges(PIRP irp);
NTSTATUS BdaCheckChanges(PIRP irp);
NTSTATUS BdaCommitChanges(PIRP irp);
NTSTATUS BdaGetChangeState(PIRP irp, BDA_CHANGE_STATE* state);
NTSTATUS BdaMethodCreatePin(PIRP irp, KSMETHOD* method, void* data);
NTSTATUS BdaMethodDeletePin(PIRP irp, KSMETHOD* method, void* data);
NTSTATUS BdaMethodCreateTopology(PIRP irp, KSMETHOD* method, void* data);
// A node property's request must name a node of the filter.
NTSTATUS BdaValidateNodeProperty(PIRP irp, KSPROPERTY* property);

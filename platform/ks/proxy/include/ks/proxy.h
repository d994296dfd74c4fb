// The user-mode filters that stand for kernel-streaming filters in a graph: the KS proxy and
// the TV tuner proxy. A proxy opens its device path, makes one pin per kernel pin factory
// (direction, mediums and media types from the kernel descriptors), answers IKsPropertySet
// and IKsObject on the filter's handle, turns stream reads into media samples on output pins
// (the kernel fills the sample's own buffer: no copy in-process), and joins kernel pins of
// two proxies only when their mediums are equal. RegisterKsDevices() makes enabled device
// interfaces visible to the system device enumerator.
#pragma once

#include <string>
#include <vector>

#include "dshow/controls.h"
#include "dshow/filter.h"
#include "ks/avstream.h"

struct IKsObject : IUnknown {
  virtual HANDLE KsGetObjectHandle() = 0;
};
VANTRA_DEFINE_IID(IKsObject, "423C13A2-2070-11D0-9EF7-00AA00A216A1");

// A proxy pin's mediums (the first is the one its kernel pin connects on).
struct IKsPinMediums : IUnknown {
  virtual HRESULT GetMediums(std::vector<KSPIN_MEDIUM>* mediums) = 0;
  // The kernel pin behind it, once connected (null before).
  virtual HANDLE KsGetPinHandle() = 0;
};
VANTRA_DEFINE_IID(IKsPinMediums, "5C3A6C52-2E0F-4F6B-9D59-2A7E7C9B1D01");

namespace ks::proxy {

// Creates the proxy `clsid` (KS proxy or TV tuner proxy) on `devicePath`.
HRESULT CreateProxy(REFCLSID clsid, const std::string& devicePath, IBaseFilter** filter);

// Adds the enabled kernel-streaming interfaces of this process to the device enumerator
// ("FriendlyName", "DevicePath", "CLSID" from the interface keys). Idempotent.
void RegisterKsDevices();

// Buffers an output pin keeps queued in the kernel: as many as hold kBytesInFlight, at least
// kOutstandingReads and at most kMaxOutstandingReads, so a stream keeps flowing through a while
// in which the pin's thread gets no processor (a transport stream's small samples: about 2 MiB,
// half a second of a multiplex; full-size video frames: 3, an eighth of a second at 25 frames
// a second). More queued only spread the device's writes over buffers that have left the
// caches: every frame queued is one more the device writes before it comes round again.
constexpr int kOutstandingReads = 3;
constexpr int kMaxOutstandingReads = 48;
constexpr size_t kBytesInFlight = 2 << 20;
constexpr int outstanding_reads(size_t sampleSize) {
  const size_t n = sampleSize ? kBytesInFlight / sampleSize : 0;
  return n < size_t(kOutstandingReads) ? kOutstandingReads : n > size_t(kMaxOutstandingReads) ? kMaxOutstandingReads : int(n);
}

}  // namespace ks::proxy

// The tuner driver double as a driver on the kernel layer: one device with a tuner filter
// (KSCATEGORY_TVTUNER, friendly name "VantraHDTV, Tuner Double1") whose own property set items
// are answered by a TunerDriverDouble; user mode reaches it through the TV tuner proxy.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "com/unknown.h"
#include "dshow/controls.h"
#include "ks/ks.h"
#include "ks/pnp.h"
#include "ks/proxy.h"
#include "support/tuner_double.h"

namespace tuners::testing {

// A property request as the tuner filter received it: the request (property identifier and
// instance data) and the data buffer as the caller sent it.
struct ReceivedProperty {
  std::vector<uint8_t> request, data;
};

class KernelTunerDouble {
 public:
  // Installs and starts the device; `ok()` says whether it came up.
  explicit KernelTunerDouble(TunerDriverDouble& logic);
  ~KernelTunerDouble();
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }
  // Keeps a copy of every property request the filter receives in `into` (null: stop), so that
  // the same requests can be sent again straight to the filter.
  static void Record(std::vector<ReceivedProperty>* into);

 private:
  ks::PhysicalDevice dev_;
  std::unique_ptr<ks::DriverInstance> drv_;
  std::string path_;
  bool ok_ = false;
};

// A stepping clock in place of the platform's while the scope lives.
struct SteppingClockScope {
  ks::SteppingClock clock;
  SteppingClockScope() { win::set_clock(&clock); }
  ~SteppingClockScope() { win::set_clock(nullptr); }
};

// The property set of the kernel filter at `path` through the proxy class `proxy` (the TV
// tuner proxy or the KS proxy); `filter` keeps the proxy. Null when either fails.
ComPtr<IKsPropertySet> OpenPropertySet(const GUID& proxy, const std::string& path, ComPtr<IBaseFilter>& filter);

// The double on the kernel layer under a stepping clock, with the property set of its TV tuner
// filter opened through the TV tuner proxy (null when the device did not come up).
struct KernelDoubleRig {
  SteppingClockScope clock;
  TunerDriverDouble logic;
  KernelTunerDouble kdriver{logic};
  ComPtr<IBaseFilter> filter;
  ComPtr<IKsPropertySet> props =
      kdriver.ok() ? OpenPropertySet(ks::CLSID_TVTunerProxy, kdriver.path(), filter) : ComPtr<IKsPropertySet>();
};

}  // namespace tuners::testing

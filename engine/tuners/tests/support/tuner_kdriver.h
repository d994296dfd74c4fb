// The tuner driver double as a driver on the kernel layer: one device with a tuner filter
// (KSCATEGORY_TVTUNER, friendly name "VantraHDTV, Tuner Double1") whose own property set items
// are answered by a TunerDriverDouble; user mode reaches it through the TV tuner proxy.
#pragma once

#include <memory>
#include <string>

#include "ks/pnp.h"
#include "support/tuner_double.h"

namespace tuners::testing {

class KernelTunerDouble {
 public:
  // Installs and starts the device; `ok()` says whether it came up.
  explicit KernelTunerDouble(TunerDriverDouble& logic);
  ~KernelTunerDouble();
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

 private:
  ks::PhysicalDevice dev_;
  std::unique_ptr<ks::DriverInstance> drv_;
  std::string path_;
  bool ok_ = false;
};

}  // namespace tuners::testing

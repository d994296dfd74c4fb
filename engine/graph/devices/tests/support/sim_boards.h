// Simulated boards for tests: the kernel-streaming filters each board shows in the device
// categories (by friendly name and device path) and the DriverData values its driver wrote
// (OskaUINumber, and OskaUINumber2 on a dual-tuner board).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dshow/filters.h"
#include "dshow/guids.h"
#include "dshow/setup.h"
#include "registry/reg_key.h"

namespace simboards {

struct Board {
  int family = 0;            // 0 PCI, 1 USB stick, 2 the other PCI family
  std::string instance;      // device instance, e.g. "3&1" (one per board)
  uint32_t ui = 0;
  uint32_t ui2 = 0;          // non-zero: a dual-tuner board with a second UI number
  bool analog = true;        // TV tuner and crossbar filters
};

inline const char* const kTs[3] = {"VantraHDTV, Transport Stream Capture", "Pellwick, WDM TsCapture",
                                   "CorvaneHDTV, Transport Stream Capture"};
inline const char* const kBda[3] = {"VantraHDTV, BDA Tuner", "Pellwick, BDA Tuner", "CorvaneHDTV, BDA Tuner"};
inline const char* const kTuner[3] = {"VantraHDTV, NTSC/ATSC WDM TvTuner", "Pellwick, WDM TvTuner",
                                      "CorvaneHDTV, NTSC/ATSC WDM TvTuner"};
inline const char* const kXbar[3] = {"VantraHDTV, Crossbar", "Pellwick, AvStream Crossbar", "CorvaneHDTV, Crossbar"};

inline std::string DevicePath(const Board& b, const char* filter) {
  return "\\\\?\\pci#ven_14f1&dev_88" + std::to_string(b.family) + "0#" + b.instance + "#" + filter;
}

// Writes the boards' DriverData; the registry must be under the test's VANTRA_HOME.
inline void WriteDriverData(const std::vector<Board>& boards) {
  int n = 0;
  for (const Board& b : boards) {
    std::string driver = "{4d36e96c-e325-11ce-bfc1-08002be10318}\\00" + std::to_string(10 + n++);
    vantra::registry::RegKey inst(HKEY_LOCAL_MACHINE,
                                  "System\\CurrentControlSet\\Enum\\pci\\ven_14f1&dev_88" + std::to_string(b.family) +
                                      "0\\" + b.instance,
                                  true);
    inst.WriteString("Driver", driver);
    vantra::registry::RegKey data(HKEY_LOCAL_MACHINE,
                                  "SYSTEM\\CurrentControlSet\\Control\\Class\\" + driver + "\\DriverData", true);
    data.WriteDword("OskaUINumber", b.ui);
    if (b.ui2) data.WriteDword("OskaUINumber2", b.ui2);
  }
}

// The devices the boards show in a category.
inline std::vector<dshow::DeviceEntry> Devices(const std::vector<Board>& boards, REFCLSID category) {
  std::vector<dshow::DeviceEntry> out;
  auto add = [&](const std::string& name, const std::string& path) {
    dshow::DeviceEntry e;
    e.friendlyName = name;
    e.devicePath = path;
    e.create = [](IBaseFilter** f) { return dshow::CreateNullRenderer(nullptr, iid_of<IBaseFilter>, reinterpret_cast<void**>(f)); };
    out.push_back(e);
  };
  for (const Board& b : boards) {
    const int tuners = b.ui2 ? 2 : 1;
    for (int t = 0; t < tuners; ++t) {
      std::string suffix = t ? "2" : "";
      if (category == KSCATEGORY_BDA_RECEIVER_COMPONENT) add(kTs[b.family] + suffix, DevicePath(b, ("ts" + suffix).c_str()));
      if (category == KSCATEGORY_BDA_NETWORK_TUNER) add(kBda[b.family] + suffix, DevicePath(b, ("bda" + suffix).c_str()));
      if (b.analog && t == 0 && category == KSCATEGORY_TVTUNER) add(kTuner[b.family], DevicePath(b, "tuner"));
      if (b.analog && t == 0 && category == KSCATEGORY_CROSSBAR) add(kXbar[b.family], DevicePath(b, "xbar"));
    }
  }
  return out;
}

}  // namespace simboards

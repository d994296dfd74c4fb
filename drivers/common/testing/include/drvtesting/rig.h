// What the capture drivers' end-to-end tests and benchmarks share: a board in a simulated
// machine with its driver started in-process through plug and play, the KS proxies of its BDA
// tuner and TS capture filters (found by the graph utilities) joined by medium in a graph that
// ends in a counting sink, and the BDA tuner driven through its KS handle.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dshow/filters.h"
#include "dshow/testfilters.h"
#include "hw/broadcast.h"
#include "hw/machine.h"
#include "ks/bda.h"
#include "ks/hal.h"
#include "ks/pnp.h"

namespace drvtesting {

IPin* pin_of(IBaseFilter* f, PIN_DIRECTION dir);  // a reference, or null
std::vector<uint8_t> file_bytes(const std::filesystem::path& p);

// A BDA tuner filter through its KS handle: start, frequency (kHz, multiplier 1000),
// bandwidth, modulation, check, commit. Returns the first failure.
HRESULT bda_tune(HANDLE tuner, ULONG khz, ULONG mhz, LONG modulation);

// One tuner's chain in a graph: a network provider, the BDA tuner and TS capture filters found
// by their exact friendly names and joined by medium, and a counting sink (keeping the bytes
// when `keepBytes`). `tag` tells the chain's filters from other chains' in the graph.
struct TunerChain {
  ComPtr<IBaseFilter> provider, tuner, capture, sinkFilter;
  dshow::test::CaptureSink* sink = nullptr;

  std::string build(IGraphBuilder* graph, const std::string& tunerName, const std::string& captureName,
                    bool keepBytes, const std::string& tag);
  HANDLE tuner_handle();
};

struct BoardRig {
  hw::Machine machine;
  hw::RfScenario rf;
  ks::PhysicalDevice dev;
  std::unique_ptr<ks::DriverInstance> drv;
  ComPtr<IGraphBuilder> graph;
  ComPtr<IBaseFilter> provider, tuner, capture, sinkFilter;
  dshow::test::CaptureSink* sink = nullptr;

  // Plugs `board` at 0:5, installs the device as `service` with its DriverData `seeds` and
  // starts the driver `entry`. Returns what failed ("" when up).
  std::string start_device(hw::BoardModel& board, const std::string& service, DRIVER_INITIALIZE entry,
                           const std::vector<ks::SeedValue>& seeds);
  // A network provider feeding the tuner's antenna input (so the tuner's antenna pin follows
  // the graph's state), the tuner joined to the capture filter by medium; with `withSink`, a
  // counting sink after the capture filter (keeping the bytes when `keepBytes`).
  std::string build_graph(bool withSink, bool keepBytes);
  HRESULT run();
  // Stops and releases the graph, removes the device, unloads the driver, `shut`s the board
  // and unplugs it. Returns what was left behind ("" when clean).
  std::string stop(hw::BoardModel& board, const std::function<void()>& shut);

  HANDLE tuner_handle();
  HRESULT node_set(const GUID& set, ULONG id, ULONG node, ULONG value);
  LONG node_get(const GUID& set, ULONG id, ULONG node);  // -7 when the call failed
  HRESULT method(ULONG id);                               // BDA change sync
  // Start, frequency (kHz, multiplier 1000), bandwidth, modulation, check, commit: the first
  // failure.
  HRESULT tune(ULONG khz, ULONG mhz, LONG modulation);
  // Waits on the platform clock until the sink has `n` bytes.
  bool wait_bytes(uint64_t n, int seconds);
};

}  // namespace drvtesting

// A CX2388x card in a simulated machine with its capture driver started through plug and play,
// the way the device host runs it, for the tuner objects to work against the real driver: the
// BDA tuner and transport-stream capture filters, the TV tuner filter and the own tuner set.
// A test may give its own scenario (and broadcast folder) before Start.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dshow/filters.h"
#include "dshow/guids.h"
#include "dshow/setup.h"
#include "dshow/testfilters.h"
#include "graph/dshow_helper.h"
#include "hw/broadcast.h"
#include "hw/cx2388x.h"
#include "ks/hal.h"
#include "ks/proxy.h"
#include "osk88avs/osk88avs.h"
#include "support/capture_helpers.h"
#include "registry/registry.h"
#include "win/clock.h"

namespace tuners::testing {

struct Cx88Rig {
  hw::Machine machine;
  hw::RfScenario rf;
  std::unique_ptr<hw::Cx88Board> board;
  ks::PhysicalDevice dev;
  std::unique_ptr<ks::DriverInstance> drv;
  ComPtr<IGraphBuilder> graph;
  ComPtr<IBaseFilter> capture, sinkFilter;
  dshow::test::CaptureSink* sink = nullptr;

  // `type`: the board's tuner type (267 DVB-T, 268 ATSC); `country`: the driver's setting.
  // The broadcast is paced: it goes on while nothing is tuned, as on air, so what arrives
  // after a tune is still the first pass of a looping capture.
  void Start(hw::Cx88Board::Kind kind, ULONG type, ULONG country = 0,
             const std::filesystem::path& scenario = hw::default_scenario_path()) {
    hw::load_scenario(rf, scenario, 1767225600);
    board = std::make_unique<hw::Cx88Board>(kind, rf, /*paced=*/true);
    machine.plug(*board, 0, 5);
    machine.assign_resources();
    ks::attach_machine(&machine);
    if (country) {
      HANDLE key = nullptr;
      ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, nullptr, osk88avs::kSettingsKey), STATUS_SUCCESS);
      ZwSetValueKey(key, "Country", 0, REG_DWORD, &country, 4);
      ZwClose(key);
    }
    ks::describe_pci_device(machine, board->function(0), &dev);
    ASSERT_TRUE(ks::install_device(dev, "osk88avs",
                                   {ks::seed_dword("BdaTunerType", type), ks::seed_dword("TunerType", type),
                                    ks::seed_dword("dwIsTSStream", 1)}));
    drv = std::make_unique<ks::DriverInstance>("osk88avs", osk88avs::DriverEntry);
    ASSERT_EQ(drv->add(dev), STATUS_SUCCESS);
    ASSERT_EQ(drv->start(dev), STATUS_SUCCESS);
    dshow::RegisterSystemClasses();
    ks::proxy::RegisterKsDevices();
    ASSERT_EQ(dshow::CreateInstance(CLSID_FilterGraph, nullptr, IID_IGraphBuilder, graph.put_void()), S_OK);
  }

  // The transport-stream capture behind `tuner` (the BDA tuner filter, paired by medium) and
  // a sink keeping the bytes.
  void AddCapture(IBaseFilter* tuner) {
    graph::CDShowHelper h(graph.get());
    ASSERT_EQ(h.AddKsFilter(KSCATEGORY_BDA_RECEIVER_COMPONENT, "Transport Stream Capture", capture.put(), 0, 0), 1);
    ASSERT_EQ(graph->ConnectDirect(PinOf(tuner, PINDIR_OUTPUT).get(), PinOf(capture.get(), PINDIR_INPUT).get(), nullptr),
              S_OK);
    sinkFilter = dshow::test::CaptureSink::Create(&sink);
    sink->KeepBytes(true);
    ASSERT_EQ(graph->AddFilter(sinkFilter.get(), u"sink"), S_OK);
    ASSERT_EQ(graph->ConnectDirect(PinOf(capture.get(), PINDIR_OUTPUT).get(), PinOf(sinkFilter.get(), PINDIR_INPUT).get(),
                                   nullptr),
              S_OK);
  }

  void Run() { ASSERT_TRUE(RunGraph(graph.get())); }
  bool WaitBytes(uint64_t n, int seconds) { return testing::WaitBytes(*sink, n, seconds); }

  // Stops the graph and takes everything down; `release` drops the test's own references to
  // filters (tuner objects) before the graph goes.
  template <class F>
  void Stop(F&& release) {
    if (graph) StopGraph(graph.get());
    release();
    capture.reset();
    sinkFilter.reset();
    graph.reset();
    if (drv) {
      if (dev.pdo) {
        EXPECT_EQ(drv->remove(dev), STATUS_SUCCESS);
      }
      EXPECT_TRUE(drv->unload());
    }
    if (board) {
      board->shut();
      ks::attach_machine(nullptr);
      machine.unplug(*board);
      EXPECT_TRUE(machine.memory().faults().empty());
    }
  }
};

}  // namespace tuners::testing

// What a host program may hand the engine library when it loads it: the makers of the players,
// tuner, crossbar and mute object it provides, the desktop model, and the facts the engine
// branches on (clock, message boxes, system version, DirectX version, free disk space, S/PDIF,
// window test, devices). The library keeps its own copies of the platform layers, so these
// reach its copies. Members left empty keep the library's defaults.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dshow/setup.h"
#include "graph/ks_informer.h"
#include "players/factory.h"
#include "players/video_wallpaper.h"
#include "win/clock.h"
#include "win/debug.h"
#include "win/seams.h"

namespace pvr {

constexpr uint32_t kEngineHostVersion = 1;

struct EngineHost {
  uint32_t version = kEngineHostVersion;
  win::Clock* clock = nullptr;
  win::MessageBoxHandler messageBox;
  std::function<DWORD()> osVersion;
  graph::DirectXVersionFn directXVersion;
  std::function<std::optional<win::DiskSpace>(const std::string& path)> diskSpace;
  std::function<int32_t()> spdifExists;
  std::function<BOOL(HWND)> isWindow;
  dshow::DeviceProvider devices;
  graph::CKsInformer::ProductNumberReader productNumber;
  players::PlayerMaker players[static_cast<int>(players::PlayerClass::Count)];
  players::TunerMaker tuner;
  players::XbarMaker xbar;
  players::MixerMaker mixer;
  players::IDesktopModel* desktop = nullptr;
};

// Exported as "OskaHdtv2_AttachHost"; a null host puts every default back.
using AttachHostFn = int32_t (*)(const EngineHost* host);

}  // namespace pvr

// kx_dxvaconn: the connection between a DXVA codec and the video accelerator of the renderer.
// The decoder filter binds it to the accelerator behind its output pin; a codec library then
// asks it for the accelerator, the locked configuration, the buffer sizes and the surfaces.
//
// Loaded by file name; exports CreateIDxvaConnector and CloseIDxvaConnector. The operations
// are called in their declaration order (a binary contract with the callers).
#pragma once

#include <cstdint>

#include "win/types.h"

namespace vantra::dxva {
class Accelerator;
}

namespace vantra::dxvaconn {

// One type of compressed buffer as the accelerator allocates it.
struct CompBufferInfo {
  uint32_t num_buffers = 0;
  uint32_t bytes_to_allocate = 0;
};

// What GetDxvaInfo reports, valid while the connector stays connected. `buffer_info` is indexed
// by buffer type (1 picture parameters, 2 macroblock control, 3 residual difference).
struct DxvaConnectorInfo {
  dxva::Accelerator* accelerator = nullptr;
  const GUID* mode = nullptr;
  const uint8_t* config = nullptr;  // the 76-byte picture-decoding configuration locked
  const CompBufferInfo* buffer_info = nullptr;
  intptr_t reserved = 0;
  int32_t surfaces = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// The surfaces a mode wants, as the renderer asks for them before it allocates.
struct UncompSurfacesInfo {
  uint32_t min_surfaces = 0;
  uint32_t max_surfaces = 0;
  uint32_t fourcc = 0;
};

// The connection record handed to the renderer when it creates the accelerator: the mode and
// whether restricted operation is asked for (never).
struct ConnectModeData {
  GUID mode{};
  uint16_t restricted_mode = 0;
};

// Mode identifiers.
inline constexpr GUID kModeMpeg2A = {0x1b81be0a, 0xa0c7, 0x11d3, {0xb9, 0x84, 0x00, 0xc0, 0x4f, 0x2e, 0x73, 0xc5}};
inline constexpr GUID kModeMpeg2C = {0x1b81be0c, 0xa0c7, 0x11d3, {0xb9, 0x84, 0x00, 0xc0, 0x4f, 0x2e, 0x73, 0xc5}};
// H.264 modes A to F share this identifier apart from the first byte (0x64 to 0x69).
inline constexpr GUID ModeH264(int k) {
  return GUID{0x1b81be64u + static_cast<uint32_t>(k), 0xa0c7, 0x11d3, {0xb9, 0x84, 0x00, 0xc0, 0x4f, 0x2e, 0x73, 0xc5}};
}

// Configuration pairs the filter passes to SetDxvaConfig: the mode family and the number of
// uncompressed surfaces it wants.
constexpr int32_t kFamilyMpeg2 = 3, kFamilyH264 = 8;

class IDxvaConnector {
 public:
  virtual HRESULT SetDxvaConfig(int32_t family, int32_t surfaces) = 0;
  virtual HRESULT GetUncompSurfacesInfo(dxva::Accelerator* accelerator, const GUID* mode, UncompSurfacesInfo* info) = 0;
  virtual HRESULT SetUncompSurfacesInfo(uint32_t count) = 0;
  virtual HRESULT GetCreateVideoAcceleratorData(const GUID* mode, uint32_t* size, void** data) = 0;
  virtual HRESULT Connect(dxva::Accelerator* accelerator, int32_t width, int32_t height) = 0;
  virtual HRESULT Disconnect() = 0;
  virtual BOOL IsConnected() = 0;
  virtual HRESULT GetDxvaInfo(DxvaConnectorInfo* info) = 0;

 protected:
  ~IDxvaConnector() = default;
};

using CreateIDxvaConnectorFn = IDxvaConnector* (*)();
using CloseIDxvaConnectorFn = void (*)(IDxvaConnector*);

}  // namespace vantra::dxvaconn

extern "C" {
vantra::dxvaconn::IDxvaConnector* CreateIDxvaConnector();
void CloseIDxvaConnector(vantra::dxvaconn::IDxvaConnector* connector);
}

/*
 * Reaches picture features through the renderer's own interfaces. The display control comes from
 * the enhanced renderer's service, colour goes to the overlay mixer's first input pin, and stills
 * go through the capture helper. Missing interfaces are reported as an empty pointer, false or a
 * result code.
 */
#include "picture_controls.h"

#include "com/com.h"
#include "dshow/video_renderers.h"
#include "graph/still_cap.h"
#include "players/ts_picture.h"
#include "win/seams.h"

namespace players::picture {

ComPtr<IMFVideoDisplayControl> EvrDisplay(IBaseFilter* renderer) {
  ComPtr<IMFVideoDisplayControl> display;
  ComPtr<IMFGetService> service;
  if (!renderer || FAILED(renderer->QueryInterface(iid_of<IMFGetService>, service.put_void())) || !service)
    return display;
  void* p = nullptr;
  // GetService returns a counted reference, so it is attached and not counted again.
  if (SUCCEEDED(service->GetService(MR_VIDEO_RENDER_SERVICE, IID_IMFVideoDisplayControl, &p)))
    display = ComPtr<IMFVideoDisplayControl>::attach(static_cast<IMFVideoDisplayControl*>(p));
  return display;
}

bool SetOverlayColour(IBaseFilter* mixer, int32_t k, int32_t step) {
  if (!mixer || k < 0 || k > 5) return false;
  ComPtr<IPin> pin;
  if (FAILED(mixer->FindPin(u"Input0", pin.put())) || !pin) return false;
  auto config = pin.as<IMixerPinConfig2>();
  if (!config) return false;
  DDCOLORCONTROL c{};
  c.dwSize = sizeof c;
  c.dwFlags = ColourFlag(k);
  // The order has to follow the control numbers: k = 3 writes lSaturation. The range check at the
  // top keeps the index within these six.
  LONG* fields[] = {&c.lBrightness, &c.lContrast, &c.lHue, &c.lSaturation, &c.lSharpness, &c.lGamma};
  *fields[k] = ColourLevel(k, step);
  c.lColorEnable = 1;
  config->SetOverlaySurfaceColorControls(&c);
  return true;
}

int32_t StillWriterFormat(int32_t format) {
  static constexpr int32_t kWriterFormat[5] = {graph::kStillBmp, graph::kStillPng, graph::kStillJpg, graph::kStillGif,
                                               graph::kStillTif};
  return format >= 0 && format <= 4 ? kWriterFormat[format] : graph::kStillBmp;
}

StillResult SaveStill(IGraphBuilder* graph, IBaseFilter* renderer, bool fromOverlay, int32_t format, const char* path) {
  graph::CStillCap still;
  const int32_t osMajor = win::seams::os_version()() >= 0x200501 ? 6 : 5;
  HRESULT hr = E_FAIL;
  if (!fromOverlay) {
    still.SetRenderer(graph::kStillEvr, osMajor, 0);
    hr = still.SaveImage(path, StillWriterFormat(format), renderer);
  } else {
    still.SetRenderer(graph::kStillOverlay, osMajor, 0);
    // The overlay path must attach to the graph before it can save, and releases its surfaces
    // afterwards.
    if (still.Attach(graph, renderer) != S_OK) return StillResult::AttachFailed;
    hr = still.SaveBitmap(path, StillWriterFormat(format));
    still.ReleaseSurfaces();
  }
  // Only S_OK counts as saved; other success codes do not.
  return hr == S_OK ? StillResult::Saved : StillResult::NotSaved;
}

}  // namespace players::picture

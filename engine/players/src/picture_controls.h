// Picture controls the transport-stream player and the recorded-file players share on the
// renderers themselves: the overlay mixer's colour controls and the still capture through
// the snapshot writer.
#pragma once

#include <cstdint>

#include "com/com.h"
#include "dshow/interfaces.h"
#include "dshow/video_renderers.h"

namespace players::picture {

// The enhanced renderer's display control (empty for another renderer).
ComPtr<IMFVideoDisplayControl> EvrDisplay(IBaseFilter* renderer);

// Colour control k (0 brightness, 1 contrast, 2 hue, 3 saturation, 4 sharpness, 5 gamma) at
// the viewer's step on the overlay mixer's "Input0" pin. False when k is out of range or the
// mixer has no such pin or no colour controls.
bool SetOverlayColour(IBaseFilter* mixer, int32_t k, int32_t step);

// The snapshot writer's format of the viewer's still format codes: bitmap (0 and any value
// outside 0..4), PNG (1), JPEG (2), GIF (3), TIFF (4).
int32_t StillWriterFormat(int32_t format);

enum class StillResult { Saved, AttachFailed, NotSaved };
// The picture on show saved to `path` (its extension becomes the format's): from the overlay
// mixer's display surface when `fromOverlay`, else the renderer's current image.
StillResult SaveStill(IGraphBuilder* graph, IBaseFilter* renderer, bool fromOverlay, int32_t format, const char* path);

}  // namespace players::picture

// Renderers that need no screen and no sound card: a video renderer that keeps the last
// frame as a surface (tests and snapshots read it; IBasicVideo and IVideoWindow answer as a
// hidden window would), and an audio renderer whose null device "plays" in real time and
// clocks the graph from the frames it has played.
#pragma once

#include <cstdint>

#include "dshow/interfaces.h"
#include "gfx/surface.h"

inline constexpr CLSID CLSID_VideoRenderer = guid("70E102B0-5556-11CE-97C0-00AA0055595A");
inline constexpr CLSID CLSID_DSoundRender = guid("79376820-07D0-11CF-A24D-0020AFD79767");
inline constexpr CLSID CLSID_AudioRender = guid("E30629D1-27E5-11CE-875D-00608CB78066");

namespace dshow {

// What tests and snapshot code read from the video renderer.
class OffscreenVideo {
 public:
  virtual ~OffscreenVideo() = default;
  // The last frame rendered, top-down (empty before the first).
  virtual vantra::gfx::Surface CurrentFrame() = 0;
  virtual uint64_t FramesRendered() = 0;
};

// What tests read from the audio renderer's null device.
class NullAudio {
 public:
  virtual ~NullAudio() = default;
  virtual uint64_t FramesWritten() = 0;  // frames of the samples rendered
  virtual uint64_t FramesPlayed() = 0;   // frames the device has played (silence included)
  virtual LONG Volume() = 0;             // -10,000 .. 0
};

// Video renderer (RGB32, ARGB32 and RGB24 in VIDEOINFOHEADER or VIDEOINFOHEADER2); input pin
// "Input". `self` receives the frame access while the filter lives.
HRESULT CreateOffscreenVideoRenderer(IUnknown* outer, REFIID riid, void** ppv, OffscreenVideo** self = nullptr);
// Audio renderer (PCM, extensible PCM, AC-3 over S/PDIF) with the null device; input pin
// "Audio Input pin (rendered)"; offers IBasicAudio and IReferenceClock.
HRESULT CreateNullAudioRenderer(REFCLSID clsid, IUnknown* outer, REFIID riid, void** ppv, NullAudio** self = nullptr);

}  // namespace dshow

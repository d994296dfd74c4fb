// CDemuxControl: maps and unmaps PIDs on the demultiplexer of a graph, on its "psi" pin and
// its first video and audio pins, remembering the video and audio PIDs so that a new one
// replaces the old. Callers serialise their PID changes.
#pragma once

#include <cstdint>

#include "dshow/interfaces.h"

namespace vantra::psi {

enum DemuxPinKind : int { kPinPsi = 0, kPinVideo = 2, kPinAudio = 3 };

class CDemuxControl {
 public:
  explicit CDemuxControl(IFilterGraph* graph);
  ~CDemuxControl();
  CDemuxControl(const CDemuxControl&) = delete;
  CDemuxControl& operator=(const CDemuxControl&) = delete;

  int MapPid(int kind, uint16_t pid);
  int UnmapPid(int kind, uint16_t pid);
  bool HasDemux() const { return demux_ != nullptr; }
  uint16_t LastVideoPid() const { return lastVideo_; }
  uint16_t LastAudioPid() const { return lastAudio_; }

  // S_OK and a referenced pin of `direction` whose name equals (or, partial, contains) `name`.
  static HRESULT FindPinByName(IBaseFilter* filter, PIN_DIRECTION direction, const char* name, IPin** pin,
                               bool partial);
  // S_OK and the first output pin offering `major`; E_POINTER without a filter.
  static HRESULT FindPinByMajorType(IBaseFilter* filter, const GUID& major, IPin** pin);

 private:
  IPin* PinOf(int kind) const;

  IBaseFilter* demux_ = nullptr;
  IPin* psi_ = nullptr;
  IPin* video_ = nullptr;
  IPin* audio_ = nullptr;
  uint16_t lastVideo_ = 0;
  uint16_t lastAudio_ = 0;
};

}  // namespace vantra::psi

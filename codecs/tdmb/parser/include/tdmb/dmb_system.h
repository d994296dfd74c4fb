// IDMBSystem of the T-DMB parser filter: the codes the engine sets and reads (stream record,
// counters, audio choice, AVI conversion on/off, name and size, verbosity, pause marks), over
// the parser context and the conversion session. The filter forwards its interface here.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "tdmb/avi_converter.h"
#include "tdmb/systems.h"
#include "win/types.h"

namespace tdmb {

enum : uint32_t {
  IDMB_SET_EVENT_HANDLE = 1,
  IDMB_GET_STREAM_INFO = 32,
  IDMB_SWITCH_AUDIO = 48,
  IDMB_ENABLE_CONVERT = 64,
  IDMB_DISABLE_CONVERT = 65,
  IDMB_SET_CONVERT_SIZE = 66,
  IDMB_TOGGLE_VERBOSITY = 80,
  IDMB_SET_PAUSE_EVENT = 96,
  IDMB_RELEASE_PAUSE_EVENT = 97,
  // The engine's listener for the service's clock PID (a CDmbParser::PcrListener; a null
  // function removes it).
  IDMB_SET_PCR_LISTENER = 112,
  // A recorder beside the live input (a 32-bit 0 or 1): its waits for the pins are bounded.
  IDMB_SET_RECORDING = 113,
  IDMB_GET_COUNTERS = 256,
  IDMB_RESET_COUNTERS = 257,
  IDMB_RESET_CC_COUNTERS = 258,
};

class CDmbSystem {
 public:
  CDmbSystem(CDmbParser& parser, CAviConverter& converter) : parser_(parser), converter_(converter) {}

  // Unknown codes are accepted and ignored (S_OK), as callers of the interface expect; an
  // audio index outside the streams of the description is refused with E_INVALIDARG.
  HRESULT SetInfo(uint32_t code, const void* value);
  // Fills `result` only once a stream description was parsed; nothing for a null pointer.
  HRESULT GetInfo(uint32_t code, void* result);

  bool Verbose() const { return verbose_; }
  bool PauseRequested() const { return pause_; }
  uint32_t InputDiscontinuities() const { return discontinuities_; }
  void CountDiscontinuity() { ++discontinuities_; }
  int32_t EventHandle() const { return eventHandle_; }
  bool RecordingBeside() const { return recording_; }

 private:
  void Trace(bool always, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

  CDmbParser& parser_;
  CAviConverter& converter_;
  std::mutex lock_;
  bool verbose_ = false;
  bool pause_ = false;
  bool convertEnabled_ = false;
  uint32_t convertMb_ = 0;
  char fileName_[1024] = {};
  int32_t eventHandle_ = 0;
  std::atomic<uint32_t> discontinuities_{0};
  std::atomic<bool> recording_{false};
};

}  // namespace tdmb

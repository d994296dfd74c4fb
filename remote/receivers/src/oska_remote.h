// COskaRemote: where a TV board's remote-control codes come from, hidden from the receivers.
// It finds the first installed adapter whose tuner device carries remote settings in its
// DriverData ("TunerIrEnabled" for the receivers of kind 0, "RMC" for the board receiver of
// kind 6) and then reads codes from that board: for kind 6 the codes the hidden "RemoteProc"
// window decodes from the board's remote filters (a repeat frame standing for the previous
// key); otherwise four bytes over the tuner's I2C bus ("TunerIrEnabled" 1), or the
// "OskaIrCode" value the driver's infrared poller keeps (2 or 3), reported once per change of
// its counter byte.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "com/unknown.h"
#include "dshow/controls.h"
#include "dshow/filters.h"
#include "remote_window.h"

namespace remokey {

inline constexpr uint32_t kNoCode = 0xDEADBEEF;

class COskaRemote {
 public:
  COskaRemote();
  virtual ~COskaRemote();
  COskaRemote(const COskaRemote&) = delete;
  COskaRemote& operator=(const COskaRemote&) = delete;

  virtual int32_t GetStatus() { return 0; }
  // 0 once a source runs; 7 when the board offers no usable remote.
  virtual int32_t Run();
  virtual int32_t Stop();
  // *out = the code word (b0 least significant .. b3), kNoCode when none is waiting.
  virtual int32_t GetCode(uint32_t* out);
  // 1 when an adapter with remote settings was found (its device path is kept).
  virtual int32_t Exists(int32_t* out);
  virtual int32_t Reserved(int32_t, int32_t) { return 0; }
  // 1: probe for the kind in *value; 2: probe without the capture graph; 3: *value = RMC and
  // the adapter list is read again on the next probe. 0 on success, 3 on failure.
  virtual int32_t SetInfo(int32_t code, int32_t* value);

 private:
  // DriverData value of the found board; 0 when absent.
  static uint32_t BoardValue(const std::string& devicePath, const char* name);
  std::string BoardPath();
  // The filter graph the remote filters go into, made on first use; null when it cannot be.
  IGraphBuilder* Graph();

  std::mutex m_;
  int32_t rmc_ = 0;
  int32_t kind_ = 0;
  bool tunerIr_ = false;
  int32_t lastSequence_ = 0;
  ComPtr<IBaseFilter> tuner_;  // the tuner filter read over I2C ("TunerIrEnabled" 1)
  ComPtr<IKsPropertySet> tunerSet_;
  ComPtr<IGraphBuilder> graph_;
  std::unique_ptr<RemoteWindowThread> window_;  // kind 6
  uint32_t previous_ = 0;                        // the last real code, for repeat frames
};

// Forgets the adapters listed so far: the next Exists lists them again.
void ForgetAdapters();

}  // namespace remokey

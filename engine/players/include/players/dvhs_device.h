// The D-VHS tape deck in a graph: finds the "AV/C Tape" device filter in the video input
// category, adds it as "DVHS Filter" and connects it as the target of a transport stream
// (recording to tape, into "MPEG2TS In") or as a source (its output pin), holds its external
// device, transport and time-code interfaces, and sends transport commands.
#pragma once

#include <cstdint>

#include "com/unknown.h"
#include "dshow/extdevice.h"
#include "dshow/interfaces.h"

namespace players {

class CDvhsDevice {
 public:
  explicit CDvhsDevice(IGraphBuilder* graph);
  virtual ~CDvhsDevice();
  CDvhsDevice(const CDvhsDevice&) = delete;
  CDvhsDevice& operator=(const CDvhsDevice&) = delete;

  // 1 when an AV/C tape device is present.
  static int32_t Exists();
  // The upstream filter's pin of that name (or its first output) into the deck: 0, 4 or 5.
  int32_t AttachTransmit(IBaseFilter* upstream, const char* pinName);
  int32_t DetachTransmit(IPin* upstream);
  // The deck as a source: its output pin (one reference) into `out`: 0, 4 or 5.
  int32_t AttachReceive(IPin** out);
  int32_t DetachReceive(IPin* downstream);
  // Command 0 stop, 1 play at a rate (1000 normal, 0 freeze, negative reverse), 2 step, 3 wind,
  // 4 rewind, 5 record, 6 record pause: 0, 7 (refused or no transport) or 8 (no such command).
  int32_t SetMode(int32_t command, int32_t rate);
  // The D-VHS player's names for the source side and the transport.
  int32_t Open(IPin** out) { return AttachReceive(out); }
  int32_t Close(IPin* downstream) { return DetachReceive(downstream); }
  int32_t SendTransportCommand(int32_t command, int32_t rate) { return SetMode(command, rate); }
  // The mode value a command and rate give (-1 for none).
  static LONG ModeOf(int32_t command, int32_t rate);
  // 1 while the deck is connected as a recording target.
  int32_t IsTransmitting() const { return transmit_; }
  int32_t LastError() const { return error_; }
  IBaseFilter* TapeFilter() const { return tape_.get(); }

 private:
  bool CreateTapeFilter();
  int32_t TakeInterfaces();
  void ReleaseInterfaces();
  void RemoveTapeFilter();

  IGraphBuilder* graph_;
  ComPtr<IBaseFilter> tape_;
  ComPtr<IAMExtDevice> device_;
  ComPtr<IAMExtTransport> transport_;
  ComPtr<IAMTimecodeReader> timecode_;
  int32_t timeout_ = 1000;
  int32_t receive_ = 0, transmit_ = 0;
  int32_t error_ = 0;
};

}  // namespace players

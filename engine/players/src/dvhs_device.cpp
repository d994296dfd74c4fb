/*
 * Puts the AV/C tape filter into a filter graph and drives the deck through its external device
 * interfaces. In the transmit direction an upstream filter is connected to the tape's input; in
 * the receive direction the tape's output pin is handed to the caller. Both directions share one
 * tape filter and one set of interfaces, so attaching first ends a receive connection. SetMode
 * works only while an attachment holds the transport interface.
 */
#include "players/dvhs_device.h"

#include "com/com.h"
#include "dshow/guids.h"
#include "graph/dshow_helper.h"
#include "graph/trace.h"
#include "win/debug.h"

namespace players {
namespace {

constexpr const char* kTapeName = "AV/C Tape";
constexpr const char16_t* kFilterName = u"DVHS Filter";
constexpr int32_t kErrConnect = 4, kErrDevice = 5, kErrTransport = 7, kErrCommand = 8;

}  // namespace

CDvhsDevice::CDvhsDevice(IGraphBuilder* graph) : graph_(graph) {}

CDvhsDevice::~CDvhsDevice() {
  if (receive_) DetachReceive(nullptr);
  if (transmit_) DetachTransmit(nullptr);
}

int32_t CDvhsDevice::Exists() {
  CoInitialize(nullptr);
  ComPtr<IBaseFilter> f;
  const int found = graph::CDShowHelper::CreateKsFilter(CLSID_VideoInputDeviceCategory, kTapeName, f.put(), 1);
  // The filter must be released while COM is still initialised on this thread.
  f.reset();
  CoUninitialize();
  return found ? 1 : 0;
}

bool CDvhsDevice::CreateTapeFilter() {
  tape_.reset();
  return graph::CDShowHelper::CreateKsFilter(CLSID_VideoInputDeviceCategory, kTapeName, tape_.put(), 1) && tape_;
}

// All or nothing: if one of the three interfaces is absent the others are dropped too, so a set
// transport_ implies the whole set.
int32_t CDvhsDevice::TakeInterfaces() {
  if (!tape_) return kErrDevice;
  device_ = tape_.as<IAMExtDevice>();
  transport_ = tape_.as<IAMExtTransport>();
  timecode_ = tape_.as<IAMTimecodeReader>();
  if (!device_ || !transport_ || !timecode_) {
    ReleaseInterfaces();
    return kErrDevice;
  }
  return 0;
}

void CDvhsDevice::ReleaseInterfaces() {
  device_.reset();
  transport_.reset();
  timecode_.reset();
}

void CDvhsDevice::RemoveTapeFilter() {
  if (!tape_) return;
  if (graph_) graph_->RemoveFilter(tape_.get());  // the graph breaks its connections
  tape_.reset();
}

int32_t CDvhsDevice::AttachTransmit(IBaseFilter* upstream, const char* pinName) {
  if (receive_) DetachReceive(nullptr);
  transmit_ = 0;
  if (!upstream || !graph_) return error_ = kErrConnect;
  if (!CreateTapeFilter()) {
    MessageBox(nullptr, "Cannot find DVHS device", "WARNING", MB_OK);
    return error_ = kErrDevice;
  }
  if (FAILED(graph_->AddFilter(tape_.get(), kFilterName))) {
    tape_.reset();
    return error_ = kErrConnect;
  }
  if (const int32_t rc = TakeInterfaces(); rc != 0) {
    RemoveTapeFilter();
    return error_ = rc;
  }
  graph::CDShowHelper h(graph_);
  bool connected = false;
  // Without a pin name the first output pin of the upstream filter is used; otherwise the pin is
  // looked up by name.
  if (!pinName) {
    ComPtr<IPin> out;
    if (h.GetPin(upstream, PINDIR_OUTPUT, 0, out.put()) && out)
      connected = h.ConnectDirect(out.get(), tape_.get(), "MPEG2TS In", 0) != 0;
  } else {
    connected = h.Connect(upstream, pinName, tape_.get(), "MPEG2TS In", 0) != 0;
  }
  if (!connected) return error_ = kErrConnect;
  transmit_ = 1;
  return error_ = 0;
}

int32_t CDvhsDevice::DetachTransmit(IPin* upstream) {
  ReleaseInterfaces();
  RemoveTapeFilter();
  // The pin is optional; the destructor passes null and relies on the removal of the filter.
  if (upstream && graph_) graph_->Disconnect(upstream);
  transmit_ = 0;
  return 0;
}

// On success the caller owns the reference in *out and must release it. On failure *out is null,
// since it is cleared before the first step that can fail. A null out is accepted and the pin is
// then just released.
int32_t CDvhsDevice::AttachReceive(IPin** out) {
  if (receive_) DetachReceive(nullptr);
  if (out) *out = nullptr;
  if (!graph_) return error_ = kErrConnect;
  if (!CreateTapeFilter()) return error_ = kErrDevice;  // no box: the player says what it lacks
  if (FAILED(graph_->AddFilter(tape_.get(), kFilterName))) {
    tape_.reset();
    return error_ = kErrConnect;
  }
  int32_t rc = TakeInterfaces();
  ComPtr<IPin> pin;
  graph::CDShowHelper h(graph_);
  // A missing output pin is folded into rc, so that it shares one cleanup path with missing
  // interfaces.
  if (rc == 0 && !(h.GetPin(tape_.get(), PINDIR_OUTPUT, 0, pin.put()) && pin)) rc = kErrDevice;
  if (rc != 0) {
    ReleaseInterfaces();
    RemoveTapeFilter();
    return error_ = rc;
  }
  if (out) *out = pin.detach();
  receive_ = 1;
  return error_ = 0;
}

int32_t CDvhsDevice::DetachReceive(IPin* downstream) {
  // Without this test a call in the transmit direction would take away the tape filter that
  // direction is using.
  if (!receive_) return 0;
  ReleaseInterfaces();
  if (downstream && graph_) graph_->Disconnect(downstream);
  RemoveTapeFilter();
  receive_ = 0;
  return 0;
}

// Rates are in thousandths, 1000 being normal speed, and the tests run from high to low, so their
// order matters. 1500 gives PLAY, 2000 PLAY_FASTEST_FWD, 500 PLAY_SLOWEST_FWD, -500
// PLAY_SLOWEST_REV, -1000 REV_PLAY and -2000 PLAY_FASTEST_REV. The rate counts only for commands 1
// and 2; an unknown command gives -1.
LONG CDvhsDevice::ModeOf(int32_t command, int32_t rate) {
  switch (command) {
    case 0: return ED_MODE_STOP;
    case 1:
      if (rate == 0) return ED_MODE_FREEZE;
      if (rate >= 2000) return ED_MODE_PLAY_FASTEST_FWD;
      if (rate >= 1000) return ED_MODE_PLAY;
      if (rate > 0) return ED_MODE_PLAY_SLOWEST_FWD;
      if (rate > -1000) return ED_MODE_PLAY_SLOWEST_REV;
      if (rate > -2000) return ED_MODE_REV_PLAY;
      return ED_MODE_PLAY_FASTEST_REV;
    case 2: return rate == 0 ? ED_MODE_FREEZE : rate > 0 ? ED_MODE_STEP_FWD : ED_MODE_STEP_REV;
    case 3: return ED_MODE_FF;
    case 4: return ED_MODE_REW;
    case 5: return ED_MODE_RECORD;
    case 6: return ED_MODE_RECORD_FREEZE;
    default: return -1;
  }
}

int32_t CDvhsDevice::SetMode(int32_t command, int32_t rate) {
  if (!transport_) return error_ = kErrTransport;
  const LONG mode = ModeOf(command, rate);
  // A bad command is only returned, not stored in error_, so the last device error is kept.
  if (command < 0 || mode < 0) return kErrCommand;
  graph::DebugPrint("CDvhsDevice::SetMode(%d, %d) -> %ld\n", command, rate, long(mode));
  if (FAILED(transport_->put_Mode(mode))) return error_ = kErrTransport;
  return error_ = 0;
}

}  // namespace players

// CRemoteCaptureGraph: the boards' remote filters in a small filter graph, turned into 32-bit
// infrared codes. RMC 1 (the PCI BDA board): one filter of KSCATEGORY_OskaPciRemote, polled
// every 500 ms when its driver answers the remote property set's stop request, otherwise its
// remote-data pin feeds Keycatch, which posts every sample to the hidden window (capture
// mode). RMC 2 (the USB stick): the analog and digital remote filters of
// KSCATEGORY_OskaRemote, always polled, the stick's status byte choosing the receiver.
// Everything here runs on the hidden window's thread.
#pragma once

#include <cstdint>
#include <span>

#include "com/unknown.h"
#include "dshow/controls.h"
#include "dshow/interfaces.h"

namespace remokey {

inline constexpr GUID KSCATEGORY_OskaPciRemote = guid("96D17EC1-161C-4760-B5A2-3A2EB22D61A5");
inline constexpr GUID KSCATEGORY_OskaRemote = guid("CFA78EFD-6938-4322-854C-1C4C6B5EBB3C");
inline constexpr GUID KSPROPSETID_OskaRemote = guid("F59B573C-867E-4EC5-B3E2-73AC0C7F6244");
inline constexpr GUID KSPROPSETID_OskaRegisterAccess = guid("A58FEE80-48F7-4CF1-A05F-869D1FAF763D");

inline constexpr const char* kAnalogRemoteName = "Oska Analog Remote Control";
inline constexpr const char* kDigitalRemoteName = "Oska Digital Remote Control";

// Remote property set ids (all gets).
enum RemoteProperty : DWORD { kRemoteSamples = 1, kRemoteStatus = 2, kRemoteStart = 3, kRemoteStop = 4 };

inline constexpr UINT_PTR kRemotePollTimer = 0xBADFACE;
inline constexpr UINT kRemotePollMs = 500;

// Where the graph finds the boards' remote filters and the capture filter; tests put their
// own in place. Each returns a new reference or null.
struct RemoteFilterSource {
  virtual ~RemoteFilterSource() = default;
  virtual ComPtr<IBaseFilter> First(const GUID& category) = 0;
  virtual ComPtr<IBaseFilter> Named(const GUID& category, const char* friendlyName) = 0;
  virtual ComPtr<IBaseFilter> Capture() = 0;
};
// The source in use (null: the system's device filters and Keycatch by class identifier).
void SetRemoteFilterSource(RemoteFilterSource* source);

class CRemoteCaptureGraph {
 public:
  explicit CRemoteCaptureGraph(IGraphBuilder* graph) : graph_(graph) {}
  virtual ~CRemoteCaptureGraph() = default;
  CRemoteCaptureGraph(const CRemoteCaptureGraph&) = delete;
  CRemoteCaptureGraph& operator=(const CRemoteCaptureGraph&) = delete;

  // Whether the message is this graph's: its poll timer (then one poll is made) or, in
  // capture mode, the capture filter's registered message.
  virtual bool HandleMessage(UINT message, WPARAM wparam);
  virtual void TearDown();
  // Finds and adds the filters of board kind 1 or 2; 1 when the graph can deliver codes.
  virtual int32_t Build(int32_t kind);
  // Polling: starts the timer and the receiver (returns 0). Capture: hands Keycatch the
  // window; 0 when it took it, else 1.
  virtual int32_t SetWindow(HWND window);
  // *out = the code of this message: the last poll's, or the posted sample's decoded (and the
  // board's receiver re-armed). Returns 1.
  virtual int32_t GetCode(const uint8_t* data, int32_t length, uint32_t* out);

  bool Polling() const { return polling_; }
  int32_t Kind() const { return kind_; }

 private:
  void Poll(IBaseFilter* target);
  void Rearm();

  UINT id_ = 0;  // poll timer or registered message
  IGraphBuilder* graph_;
  ComPtr<IBaseFilter> board_, capture_, digital_, analog_;
  int32_t kind_ = 0;
  bool polling_ = false;
  uint32_t polled_ = 0;
  HWND window_ = nullptr;
};

// Remote property requests and the PCI BDA driver's register requests on a remote filter;
// false when the filter does not answer them.
bool RemoteRequest(IBaseFilter* filter, DWORD id, std::span<uint8_t> data = {});
bool ReadBoardRegister(IBaseFilter* filter, int32_t bank, int32_t reg, uint32_t* value);
bool WriteBoardRegister(IBaseFilter* filter, int32_t bank, int32_t reg, uint32_t value);

// The USB stick's remembered status byte (library-wide; 0 at start).
void ResetStickStatus();

}  // namespace remokey

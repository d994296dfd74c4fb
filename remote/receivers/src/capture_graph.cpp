/*
 * Finds a board's remote filters, puts them in the caller's filter graph and turns what they
 * deliver into infrared codes. Build comes first, as it settles the board kind and whether codes
 * are polled or posted, and the other methods branch on both. SetWindow then starts delivery, and
 * for each window message HandleMessage decides whether it belongs to the graph before GetCode
 * hands out the code. When polling, the code waits in a member between those two calls; in capture
 * mode it is decoded from the message's data. TearDown undoes it all and clears the state. The
 * stick's last status is shared by all graphs in the process.
 */
#include "capture_graph.h"

#include <atomic>
#include <cstring>

#include "com/com.h"
#include "graph/dshow_helper.h"
#include "ir_decoder.h"
#include "keycatch/keycatch.h"
#include "win/clock.h"
#include "win/window.h"

namespace remokey {
namespace {

// 16 bytes of GUID, 4 of id and 4 of flags, as PutHeader lays them out.
constexpr size_t kHeaderBytes = 24;     // property set, id, flags
constexpr size_t kInstanceBytes = 48;   // remote requests' instance data, all 0
constexpr size_t kSampleBuffer = 80;    // samples and status
constexpr size_t kControlBuffer = 72;   // start and stop
constexpr DWORD kPropertyGet = 1;

// The USB stick's status byte as last read (above 3: the digital receiver is active).
std::atomic<uint8_t> g_stickStatus{0};

class SystemFilters final : public RemoteFilterSource {
 public:
  ComPtr<IBaseFilter> First(const GUID& category) override {
    ComPtr<IBaseFilter> f;
    // A failed creation leaves the pointer null, so callers have only one thing to test.
    if (!graph::CDShowHelper::CreateKsFilter2(category, "", f.put(), 1)) f.reset();
    return f;
  }
  ComPtr<IBaseFilter> Named(const GUID& category, const char* friendlyName) override {
    ComPtr<IBaseFilter> f;
    if (!graph::CDShowHelper::CreateKsFilter(category, friendlyName, f.put(), 1)) f.reset();
    return f;
  }
  ComPtr<IBaseFilter> Capture() override {
    ComPtr<IBaseFilter> f;
    if (FAILED(CoCreateInstance(CLSID_VelmoRemokeyCapture, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER,
                                iid_of<IBaseFilter>, f.put_void())))
      f.reset();
    return f;
  }
};

// The pointer is not owned: whoever sets a source must keep it alive until it is replaced and no
// graph is still using it.
std::atomic<RemoteFilterSource*> g_source{nullptr};

RemoteFilterSource& Source() {
  static SystemFilters system;
  RemoteFilterSource* s = g_source.load();
  return s ? *s : system;
}

// A null filter gives a null set, and the request functions then return false. Callers rely on
// this and pass filters that may be absent, such as the stick's analog one, without checking.
ComPtr<IKsPropertySet> PropertySet(IBaseFilter* filter) {
  ComPtr<IKsPropertySet> set;
  if (!filter || FAILED(filter->QueryInterface(iid_of<IKsPropertySet>, set.put_void()))) set.reset();
  return set;
}

// Writes kHeaderBytes at `at`, which must have room for them.
void PutHeader(uint8_t* at, const GUID& set, DWORD id) {
  std::memcpy(at, &set, sizeof set);
  std::memcpy(at + 16, &id, 4);
  std::memcpy(at + 20, &kPropertyGet, 4);
}

// The first data byte of the remote status request; 0 when it fails.
uint8_t StatusByte(IBaseFilter* filter) {
  uint8_t status[kSampleBuffer] = {};
  return RemoteRequest(filter, kRemoteStatus, status) ? status[0] : 0;
}

// Start and stop are sent as property gets: the request itself is the command, and only its
// success is looked at.
bool Control(IBaseFilter* filter, DWORD id) {
  uint8_t buffer[kControlBuffer] = {};
  PutHeader(buffer, KSPROPSETID_OskaRemote, id);
  return RemoteRequest(filter, id, buffer);
}

// The filter leaves the graph before this reference to it is dropped. With a null filter nothing
// happens, so clean-up code may call this for filters that were never made.
void Remove(IGraphBuilder* graph, ComPtr<IBaseFilter>& f) {
  if (graph && f) graph->RemoveFilter(f.get());
  f.reset();
}

// Connects the first unconnected output pin of `out` to the first input pin of `in` that
// takes it; false only when the pins cannot be listed.
bool ConnectFirst(IGraphBuilder* graph, IBaseFilter* out, IBaseFilter* in) {
  ComPtr<IEnumPins> outs;
  if (FAILED(out->EnumPins(outs.put())) || !outs) return false;
  for (ComPtr<IPin> o; outs->Next(1, o.put(), nullptr) == S_OK; o.reset()) {
    PIN_DIRECTION dir{};
    if (FAILED(o->QueryDirection(&dir))) return false;
    ComPtr<IPin> peer;
    // ConnectedTo succeeds only for a pin that has a peer, so S_OK here means the pin is already
    // in use.
    if (dir != PINDIR_OUTPUT || o->ConnectedTo(peer.put()) == S_OK) continue;
    ComPtr<IEnumPins> ins;
    if (FAILED(in->EnumPins(ins.put())) || !ins) return false;
    for (ComPtr<IPin> i; ins->Next(1, i.put(), nullptr) == S_OK; i.reset()) {
      PIN_DIRECTION idir{};
      if (FAILED(i->QueryDirection(&idir))) return false;
      ComPtr<IPin> ipeer;
      if (idir != PINDIR_INPUT || i->ConnectedTo(ipeer.put()) == S_OK) continue;
      if (SUCCEEDED(graph->Connect(o.get(), i.get()))) return true;
    }
    return true;  // the first free output pin tried every input: done, connected or not
  }
  return true;
}

}  // namespace

void SetRemoteFilterSource(RemoteFilterSource* source) { g_source.store(source); }
void ResetStickStatus() { g_stickStatus.store(0); }

// The returned length is not passed on, so a short answer looks like a full one. Callers zero
// their buffers first, and bytes the driver did not fill then read as 0.
bool RemoteRequest(IBaseFilter* filter, DWORD id, std::span<uint8_t> data) {
  auto set = PropertySet(filter);
  if (!set) return false;
  uint8_t instance[kInstanceBytes] = {};
  DWORD returned = 0;
  return SUCCEEDED(set->Get(KSPROPSETID_OskaRemote, id, instance, sizeof instance, data.data(), DWORD(data.size()),
                            &returned));
}

namespace {
// The register request's buffer: the property header, then {bank, register, value, spare};
// its instance data begins with the same four words.
struct RegisterRequest {
  // The 24 header bytes and four 32-bit words fill the 40 bytes exactly. In the instance data the
  // words take the first 16 bytes and the rest stays 0.
  uint8_t buffer[40] = {};
  uint8_t instance[40] = {};
  RegisterRequest(int32_t bank, int32_t reg, uint32_t value) {
    PutHeader(buffer, KSPROPSETID_OskaRegisterAccess, 0);
    const uint32_t words[4] = {uint32_t(bank), uint32_t(reg), value, 0};
    std::memcpy(buffer + kHeaderBytes, words, sizeof words);
    std::memcpy(instance, words, sizeof words);
  }
};
}  // namespace

bool ReadBoardRegister(IBaseFilter* filter, int32_t bank, int32_t reg, uint32_t* value) {
  auto set = PropertySet(filter);
  if (!set) return false;
  RegisterRequest r(bank, reg, 0);
  DWORD returned = 0;
  if (FAILED(set->Get(KSPROPSETID_OskaRegisterAccess, 0, r.instance, sizeof r.instance, r.buffer, sizeof r.buffer,
                      &returned)))
    return false;
  // The value is read from the start of the buffer, where the request had its header. On failure
  // *value is left as it was.
  std::memcpy(value, r.buffer, 4);
  return true;
}

bool WriteBoardRegister(IBaseFilter* filter, int32_t bank, int32_t reg, uint32_t value) {
  auto set = PropertySet(filter);
  if (!set) return false;
  RegisterRequest r(bank, reg, value);
  return SUCCEEDED(set->Set(KSPROPSETID_OskaRegisterAccess, 0, r.instance, sizeof r.instance, r.buffer, sizeof r.buffer));
}

int32_t CRemoteCaptureGraph::Build(int32_t kind) {
  kind_ = kind;
  RemoteFilterSource& source = Source();
  bool found = false;
  if (kind == 2) {
    polling_ = true;
    analog_ = source.Named(KSCATEGORY_OskaRemote, kAnalogRemoteName);
    digital_ = source.Named(KSCATEGORY_OskaRemote, kDigitalRemoteName);
    // The stick needs its digital filter; the analog one may be missing.
    found = bool(digital_);
  } else {
    board_ = source.First(KSCATEGORY_OskaPciRemote);
    // A driver that answers the remote property set is polled; otherwise its data pin is read.
    polling_ = board_ && Control(board_.get(), kRemoteStop);
    found = bool(board_);
  }
  if (!found || !graph_) {
    analog_.reset();
    board_.reset();
    return 0;
  }
  // The capture filter is made only for a board that cannot be polled.
  if (!polling_ && !(capture_ = Source().Capture())) {
    board_.reset();
    return 0;
  }
  if (kind == 2) {
    if (analog_ && FAILED(graph_->AddFilter(analog_.get(), u"Oska Analog Remote Control"))) analog_.reset();
    if (FAILED(graph_->AddFilter(digital_.get(), u"Oska Digital Remote Control"))) {
      // The digital filter never got into the graph, so dropping the reference is enough; the
      // analog one may have been added and has to be removed.
      digital_.reset();
      Remove(graph_, analog_);
      return 0;
    }
    return 1;
  }
  if (FAILED(graph_->AddFilter(board_.get(), u"VantraHDTV, Remote Contrl Capture"))) {
    board_.reset();
    capture_.reset();
    return 0;
  }
  if (polling_) return 1;
  if (FAILED(graph_->AddFilter(capture_.get(), nullptr))) {
    capture_.reset();
    Remove(graph_, board_);
    return 0;
  }
  // From here both filters are in the graph, so a failure must take both out again.
  if (!ConnectFirst(graph_, board_.get(), capture_.get())) {
    Remove(graph_, capture_);
    Remove(graph_, board_);
    return 0;
  }
  return 1;
}

int32_t CRemoteCaptureGraph::SetWindow(HWND window) {
  if (polling_) {
    polled_ = 0;
    window_ = window;
    // A timer that is already running is kept. Without a window or a timer id_ stays 0, and
    // HandleMessage then claims no message.
    if (window && !id_) id_ = UINT(SetTimer(window, kRemotePollTimer, kRemotePollMs, nullptr));
    // The stick starts with its analog receiver, which fits a remembered status of 0.
    // HandleMessage switches receivers only when the status changes.
    Control(kind_ == 2 ? analog_.get() : board_.get(), kRemoteStart);
    return 0;
  }
  if (!window || !IsWindow(window) || !capture_) return 1;
  ComPtr<IRemoteCapture> capture;
  if (FAILED(capture_->QueryInterface(iid_of<IRemoteCapture>, capture.put_void()))) return 1;
  window_ = window;
  // The capture filter answers with the number of the message it will post; 0 means it did not
  // take the window.
  id_ = capture->SetWindow(window);
  return id_ ? 0 : 1;
}

bool CRemoteCaptureGraph::HandleMessage(UINT message, WPARAM wparam) {
  // id_ is 0 until SetWindow succeeds and again after TearDown, so stray messages are not claimed
  // then.
  if (!id_) return false;
  if (!polling_) return message == id_;
  if (message != WM_TIMER || wparam != id_) return false;
  IBaseFilter* target = board_.get();
  if (kind_ == 2) {
    const uint8_t status = StatusByte(analog_.get());
    // The exchange stores the new status and compares the old one in a single step, so start and
    // stop are sent only on a change. Going from 0 to 5, for example, stops the analog receiver,
    // starts the digital one and polls that one in the same tick.
    if (status != g_stickStatus.exchange(status)) {
      // The stick names its active receiver: start that one, stop the other.
      if (status > 3) {
        Control(analog_.get(), kRemoteStop);
        Control(digital_.get(), kRemoteStart);
      } else {
        Control(digital_.get(), kRemoteStop);
        Control(analog_.get(), kRemoteStart);
      }
    }
    // Below 4 must stay the exact opposite of the test above 3, or the poll would go to the
    // receiver just stopped.
    target = g_stickStatus.load() < 4 ? analog_.get() : digital_.get();
  } else if (StatusByte(board_.get()) == 0) {
    return false;  // nothing waits: no poll this tick
  }
  Poll(target);
  // A claimed tick need not carry a key: Poll sets the code to 0 when the target has nothing to
  // give.
  return true;
}

void CRemoteCaptureGraph::Poll(IBaseFilter* target) {
  uint32_t code = 0;
  if (StatusByte(target) != 0) {
    uint8_t samples[kSampleBuffer] = {};
    // A flag byte, then the 40 bytes of samples.
    if (RemoteRequest(target, kRemoteSamples, samples) && (samples[0] == 1 || kind_ != 2))
      code = DecodeIrSamples(std::span<const uint8_t>(samples + 1, kIrSampleBytes));
  }
  polled_ = code;
}

int32_t CRemoteCaptureGraph::GetCode(const uint8_t* data, int32_t length, uint32_t* out) {
  if (!out) return 1;
  // When polling, the data arguments are ignored and the result of the last poll is handed out, so
  // call this only after HandleMessage returned true.
  if (polling_) {
    *out = polled_;
    return 1;
  }
  *out = data && length > 0 ? DecodeIrSamples(std::span<const uint8_t>(data, size_t(length))) : 0;
  // This runs after each posted sample, even one that decoded to 0, and holds up the window's
  // thread for the 100 ms pause inside.
  Rearm();
  return 1;
}

void CRemoteCaptureGraph::Rearm() {
  // Only the PCI BDA board's receiver in capture mode is re-armed; a register that cannot be
  // read is not written.
  if (polling_ || !board_) return;
  uint32_t v = 0;
  if (!ReadBoardRegister(board_.get(), 1, 0xE0, &v)) return;
  // Bit 4 is cleared, held low for 100 ms and set again. Both writes start from the value read
  // once above, so the other bits are kept: 0x35 becomes 0x25 and then 0x35.
  WriteBoardRegister(board_.get(), 1, 0xE0, v & ~0x10u);
  ::Sleep(100);
  WriteBoardRegister(board_.get(), 1, 0xE0, v | 0x10u);
  // Sets bit 2 of this second register and leaves its other bits alone.
  if (ReadBoardRegister(board_.get(), 0, 0x2C, &v)) WriteBoardRegister(board_.get(), 0, 0x2C, v | 0x04u);
}

void CRemoteCaptureGraph::TearDown() {
  if (polling_) {
    // Without a timer SetWindow never got delivery going, so there is nothing to stop.
    if (id_) {
      if (kind_ == 2) {
        Control(digital_.get(), kRemoteStop);
        Control(analog_.get(), kRemoteStop);
      } else {
        Control(board_.get(), kRemoteStop);
      }
      if (window_) KillTimer(window_, id_);
    }
  } else if (graph_) {
    ComPtr<IMediaControl> control;
    // The graph is stopped before its filters are taken out below.
    if (SUCCEEDED(graph_->QueryInterface(iid_of<IMediaControl>, control.put_void()))) control->Stop();
  }
  id_ = 0;
  Remove(graph_, capture_);
  // Rearm needs the board filter and the polling flag as they were, so it has to come before the
  // board is removed and the flag cleared.
  Rearm();
  Remove(graph_, board_);
  Remove(graph_, analog_);
  Remove(graph_, digital_);
  kind_ = 0;
  polling_ = false;
  window_ = nullptr;
}

}  // namespace remokey

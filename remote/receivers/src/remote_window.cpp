/*
 * Runs the board's capture graph on a thread of its own and turns what the graph delivers to the
 * window into codes. Start hands the graph over and blocks until Run reports a state; after that
 * Proc stores each decoded code in one shared slot. Stop posts WM_CLOSE, whose default handling
 * destroys the window, so WM_DESTROY tears the graph down and ends the message loop before the
 * join.
 */
#include "remote_window.h"

#include "ir_decoder.h"
#include "keycatch/keycatch.h"
#include "win/debug.h"
#include "win/messages.h"
#include "win/window.h"

namespace remokey {
namespace {
std::atomic<uint32_t> g_latest{0};
}  // namespace

// Reading and clearing are one atomic step, so a code stored meanwhile is not wiped unseen. A
// second code before a take replaces the first.
uint32_t TakeLatestCode() { return g_latest.exchange(0); }
void PutLatestCode(uint32_t code) { g_latest.store(code); }

uint32_t BoardWordFromCode(uint32_t code, uint32_t* previous) {
  // 0x0012FC00 gives 0x12FC01F9, and a 0x40000000 after it gives the same word again. With no key
  // before the repeat, *previous is 0 and the word is 0x000001F9, which DecodePciWord refuses.
  const uint32_t c = code == kIrRepeat ? *previous : code;
  if (code != kIrRepeat) *previous = code;
  return 0xF9u | 0x01u << 8 | ((c >> 8) & 0xFF) << 16 | ((c >> 16) & 0xFF) << 24;
}

bool RemoteWindowThread::Start(IGraphBuilder* graph, int32_t rmc) {
  // A thread that has ended by itself is still joinable: Stop must join it before another Start.
  if (thread_.joinable()) return false;
  {
    std::lock_guard g(m_);
    state_ = 0;
  }
  thread_ = std::thread([this, graph, rmc] { Run(graph, rmc); });
  std::unique_lock g(m_);
  started_.wait(g, [this] { return state_ != 0; });
  if (state_ > 0) return true;
  g.unlock();
  thread_.join();
  return false;
}

void RemoteWindowThread::Stop() {
  if (!thread_.joinable()) return;
  if (HWND w = window_.load()) PostMessage(w, WM_CLOSE, 0, 0);
  thread_.join();
}

LRESULT RemoteWindowThread::Proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (graph_ && graph_->HandleMessage(message, wparam)) {
    uint32_t code = 0;
    graph_->GetCode(reinterpret_cast<const uint8_t*>(wparam), int32_t(lparam), &code);
    // A sample's copy is this window's to free once decoded.
    if (!graph_->Polling()) FreeRemoteSample(wparam);
    // A tick without a key leaves a code not yet fetched where it is.
    if (code) PutLatestCode(code);
    return 0;
  }
  if (message == WM_DESTROY) {
    if (graph_) {
      graph_->TearDown();
      graph_.reset();
    }
    window_.store(nullptr);
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProc(window, message, wparam, lparam);
}

void RemoteWindowThread::Run(IGraphBuilder* graph, int32_t rmc) {
  const auto finish = [this](int state) {
    std::lock_guard g(m_);
    state_ = state;
    started_.notify_all();
  };
  HWND w = CreateWindow(kRemoteWorkerWindow.class_name, kRemoteWorkerWindow.caption,
                        [this](HWND h, UINT m, WPARAM wp, LPARAM lp) { return Proc(h, m, wp, lp); });
  if (!w) return finish(-1);
  window_.store(w);
  auto built = std::make_unique<CRemoteCaptureGraph>(graph);
  if (!graph || !built->Build(rmc)) {
    // graph_ is still empty here, so WM_DESTROY would not tear this graph down.
    built->TearDown();
    window_.store(nullptr);
    DestroyWindow(w);
    return finish(-1);
  }
  graph_ = std::move(built);
  graph_->SetWindow(w);
  ComPtr<IMediaControl> control;
  if (FAILED(graph->QueryInterface(iid_of<IMediaControl>, control.put_void())) || FAILED(control->Run())) {
    DestroyWindow(w);  // tears the graph down
    return finish(-1);
  }
  control.reset();
  // Set before finish(1), so Running() is already true when Start returns.
  running_.store(true);
  finish(1);
  MSG msg{};
  while (GetMessage(&msg, nullptr, 0, 0) > 0) DispatchMessage(&msg);
  if (HWND still = window_.load()) DestroyWindow(still);
  running_.store(false);
}

}  // namespace remokey

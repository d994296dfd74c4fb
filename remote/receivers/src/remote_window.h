// The board receiver's hidden "RemoteProc" window and the thread it lives on. The thread
// builds the capture graph for the board's RMC value on the front object's filter graph, runs
// it and then serves the window: poll-timer ticks and posted samples become the library-wide
// latest code, which the front object's GetCode takes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "capture_graph.h"

namespace remokey {

// The latest code the window decoded, 0 when none waits; taking it clears it.
uint32_t TakeLatestCode();
void PutLatestCode(uint32_t code);

// The front object's word for a decoded code: from b0 up 0xF9, 0x01, the code's byte 1 (its
// code set) and byte 2 (its key). A repeat frame stands for `previous`; any other code becomes
// the new `previous`.
uint32_t BoardWordFromCode(uint32_t code, uint32_t* previous);

class RemoteWindowThread {
 public:
  RemoteWindowThread() = default;
  ~RemoteWindowThread() { Stop(); }
  RemoteWindowThread(const RemoteWindowThread&) = delete;
  RemoteWindowThread& operator=(const RemoteWindowThread&) = delete;

  // Starts the thread and waits until its graph runs; false (and no thread) when the window,
  // the graph for `rmc` or its start fails.
  bool Start(IGraphBuilder* graph, int32_t rmc);
  // Closes the window (the graph is torn down on its thread) and joins the thread.
  void Stop();
  bool Running() const { return running_.load(); }
  HWND Window() const { return window_.load(); }

 private:
  void Run(IGraphBuilder* graph, int32_t rmc);
  LRESULT Proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  std::thread thread_;
  std::atomic<HWND> window_{nullptr};
  std::atomic<bool> running_{false};
  std::unique_ptr<CRemoteCaptureGraph> graph_;  // the window thread's own
  std::mutex m_;
  std::condition_variable started_;
  int state_ = 0;  // 0 starting, 1 running, -1 failed
};

}  // namespace remokey

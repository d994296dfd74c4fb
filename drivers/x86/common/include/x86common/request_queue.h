// The device-request queue of the x86 stream-class drivers. They switch the class driver's
// synchronisation off and handle device requests one at a time themselves: a request that
// arrives while another is being handled waits in a FIFO under a spin lock and is taken by the
// thread that handles the current one, which keeps going until the queue is empty. Handlers
// therefore run one at a time and may block.
#pragma once

#include <deque>

#include "ks/streamclass.h"

namespace x86common {

// Lives in the device extension, which the class hands over zeroed: all-zero is the state
// "not set up", and the first request of a device (again after it went) sets it up.
class DeviceRequestQueue {
 public:
  // False until the first request set the queue up, and again after the device went.
  bool ready() const { return ready_; }

  // Handles `srb` and every request that arrives meanwhile with `handle`, which carries one
  // out and completes it, returning its status. A request that finds another being handled is
  // queued and the call returns at once. After an uninitialisation, or an initialisation that
  // failed, the queue is let go once it is empty; the next request sets it up again. Without
  // memory for the queue the request completes with STATUS_INSUFFICIENT_RESOURCES.
  template <class Handle>
  void Serve(PHW_STREAM_REQUEST_BLOCK srb, uint32_t poolTag, Handle&& handle) {
    if (!Enter(srb, poolTag)) return;
    bool gone = false;
    do {
      const SRB_COMMAND command = srb->Command;
      const NTSTATUS status = handle(srb);
      gone = gone || command == SRB_UNINITIALIZE_DEVICE || (command == SRB_INITIALIZE_DEVICE && !NT_SUCCESS(status));
      srb = Next();
    } while (srb);
    if (gone) Retire(poolTag);
  }

 private:
  // Sets the queue up when needed; true when the caller is to handle `srb` now.
  bool Enter(PHW_STREAM_REQUEST_BLOCK srb, uint32_t poolTag);
  // The next waiting request, or null with the queue marked idle.
  PHW_STREAM_REQUEST_BLOCK Next();
  // Lets the queue go unless another thread took it up meanwhile.
  void Retire(uint32_t poolTag);

  KSPIN_LOCK lock_;
  std::deque<PHW_STREAM_REQUEST_BLOCK>* pending_;
  bool busy_;
  bool ready_;
};

}  // namespace x86common

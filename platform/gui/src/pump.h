// The GUI thread's platform window queue inside Qt's loop: the queue's wake-up and the
// nearest due timer (on the platform clock, watched by a helper thread) post an event to
// this object, whose handler drains the queue. Posted events reach it in nested loops too
// (modal dialogs, message boxes), so messages and timers keep running there.
#pragma once

#include <QObject>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "win/sync.h"

namespace gui {

class MessagePump : public QObject {
 public:
  MessagePump();  // on the GUI thread
  ~MessagePump() override;

 protected:
  void customEvent(QEvent* e) override;

 private:
  void Wake();  // any thread
  DWORD WaitForTimers();

  std::atomic<bool> pending_{false};
  std::mutex m_;
  std::condition_variable cv_;
  int64_t due_ = INT64_MAX;
  bool stop_ = false;
  win::Thread timer_thread_;  // last: started once the fields above exist
};

// Answers every box still waiting for the GUI thread with its default (the application
// is going away).
void release_waiting_boxes();

}  // namespace gui

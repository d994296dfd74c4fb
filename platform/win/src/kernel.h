// Inside the layer: the handle table and the waitable-object base that WaitFor* work on.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "win/types.h"

namespace win::detail {

// Everything a HANDLE can name.
class Object {
 public:
  virtual ~Object() = default;
  // The object waits answer to, or null when the object cannot be waited on.
  virtual class Waitable* waitable() { return nullptr; }
};

// Guards the state of every waitable object, so wait-all can test and take several objects
// in one step.
std::mutex& sync_mutex();

struct Waiter {
  std::condition_variable cv;
};

class Waitable {
 public:
  virtual ~Waitable() = default;
  // Both called with sync_mutex() held.
  virtual bool signalled() const = 0;
  virtual void take() {}  // a satisfied wait takes the object (auto reset, semaphore count)

  void add(Waiter* w) { waiters_.push_back(w); }
  void remove(Waiter* w);
  // With sync_mutex() held, after the object became signalled.
  void wake_all() {
    for (Waiter* w : waiters_) w->cv.notify_one();
  }

 private:
  std::vector<Waiter*> waiters_;
};

HANDLE add_handle(std::shared_ptr<Object> obj);
std::shared_ptr<Object> find_handle(HANDLE h);
std::shared_ptr<Object> remove_handle(HANDLE h);

template <class T>
std::shared_ptr<T> find_as(HANDLE h) {
  return std::dynamic_pointer_cast<T>(find_handle(h));
}

}  // namespace win::detail

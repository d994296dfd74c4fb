// Inside the layer: the handle table and the waitable-object base that WaitFor* work on.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "win/types.h"

namespace win::detail {

// What a HANDLE names. The table is the process's (a shared library of its own), so a handle
// made in one module is used in another, like an event a plug-in filter signals for the
// engine; each module has its own copy of the object classes, whose RTTI does not match
// across modules, so lookups go by this kind.
enum class ObjectKind { kEvent, kSemaphore, kThread, kFile, kFind, kMutex, kMapping, kTimer, kProcess };

// Everything a HANDLE can name.
class Object {
 public:
  virtual ~Object() = default;
  // The object waits answer to, or null when the object cannot be waited on.
  virtual class Waitable* waitable() { return nullptr; }
  virtual ObjectKind kind() const = 0;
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

// The object of a handle when it is of T's kind (T::kKind), else null.
template <class T>
std::shared_ptr<T> find_as(HANDLE h) {
  std::shared_ptr<Object> obj = find_handle(h);
  if (!obj || obj->kind() != T::kKind) return nullptr;
  return std::static_pointer_cast<T>(std::move(obj));
}

}  // namespace win::detail

// The process's table of kernel objects and the lock of every waitable object's state, in a
// shared library of their own: every module that links the layer (programs, the engine
// library, plug-in filters, drivers) reaches the same table, so a handle made in one module
// names the same object in all of them.
#include <unordered_map>

#include "kernel.h"

namespace win::detail {

std::mutex& sync_mutex() {
  static auto* m = new std::mutex;  // never destroyed: threads may still wait at exit
  return *m;
}

namespace {
struct HandleTable {
  std::mutex m;
  uintptr_t next = 0x100;
  std::unordered_map<uintptr_t, std::shared_ptr<Object>> objects;
};
HandleTable& table() {
  static auto* t = new HandleTable;
  return *t;
}
}  // namespace

HANDLE add_handle(std::shared_ptr<Object> obj) {
  HandleTable& t = table();
  std::lock_guard g(t.m);
  const uintptr_t h = t.next;
  t.next += 4;  // never reused: a stale handle finds nothing
  t.objects.emplace(h, std::move(obj));
  return reinterpret_cast<HANDLE>(h);
}

std::shared_ptr<Object> find_handle(HANDLE h) {
  HandleTable& t = table();
  std::lock_guard g(t.m);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
  return it == t.objects.end() ? nullptr : it->second;
}

std::shared_ptr<Object> remove_handle(HANDLE h) {
  HandleTable& t = table();
  std::lock_guard g(t.m);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
  if (it == t.objects.end()) return nullptr;
  auto obj = std::move(it->second);
  t.objects.erase(it);
  return obj;
}

}  // namespace win::detail

// The framework's own objects behind the records drivers see. Every KSDEVICE, KSFILTER and
// KSPIN carries its Object (bag, control mutex, kind) in its Bag field.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ks/avstream.h"
#include "win/spin.h"

namespace ks::av {

struct Device;
struct Filter;
struct Pin;

struct Object {
  enum Kind { kDevice, kFilter, kPin } kind;
  Device* device = nullptr;
  std::mutex bagLock;
  std::vector<std::pair<void*, PFNKSFREE>> bag;
  std::recursive_mutex control;
  explicit Object(Kind k) : kind(k) {}
  ~Object();
};

struct Factory {
  Device* device = nullptr;
  const KSFILTER_DESCRIPTOR* descriptor = nullptr;
  std::string reference;
  std::vector<std::string> links;
  int instances = 0;
};

struct Device : Object {
  KSDEVICE pub{};
  std::vector<std::unique_ptr<Factory>> factories;
  std::set<Filter*> filters;  // open instances (under control)
  // Requests inside the framework's dispatch (a remove lock): removal waits for them to leave
  // and lets no new one in.
  std::mutex gate;
  std::condition_variable drained;
  int busy = 0;
  bool removed = false;
  bool enter() {
    std::lock_guard g(gate);
    if (removed) return false;
    ++busy;
    return true;
  }
  void leave() {
    std::lock_guard g(gate);
    if (--busy == 0) drained.notify_all();
  }
  void close_gate() {
    std::unique_lock l(gate);
    removed = true;
    drained.wait(l, [&] { return busy == 0; });
  }
  DMA_ADAPTER* adapter = nullptr;
  Device() : Object(kDevice) { pub.Bag = this; }
};

// What the proxy hands down: a time source for pins' presentation times.
struct Filter : Object {
  KSFILTER pub{};
  Factory* factory = nullptr;
  PFILE_OBJECT file = nullptr;
  std::vector<std::set<Pin*>> pins;  // by pin id
  std::mutex processing;
  void* bda = nullptr;  // BDA state, freed with the filter
  void (*freeBda)(void*) = nullptr;
  Filter() : Object(kFilter) { pub.Bag = this; }
};

struct Frame {
  std::list<Frame*>::iterator self;
  bool left = false;  // the leading edge has moved past it
  PIRP irp = nullptr;
  KSSTREAM_HEADER* header = nullptr;
  std::vector<KSMAPPING> mappings;
  DMA_ADAPTER* adapter = nullptr;  // the device's, when the mappings came from its mapper
  uint64_t mapping = 0;
  int refs = 0;          // stream pointers on it (the locked leading edge counts)
  bool cancelled = false;
};

struct StreamPointer {
  KSSTREAM_POINTER pub;
  Frame* frame;
  Pin* pin;
  bool clone;
  bool locked;
  uint8_t* context;
  void (*cancel)(PKSSTREAM_POINTER);
  std::list<StreamPointer*>::iterator self{};  // a clone's place in its pin's list
};

// Appends `value` to `list` in a node of `spare` when there is one.
template <typename T>
typename std::list<T>::iterator push_back_reusing(std::list<T>& list, std::list<T>& spare, T value) {
  if (spare.empty()) return list.insert(list.end(), value);
  auto it = spare.begin();
  *it = value;
  list.splice(list.end(), spare, it);
  return it;
}
// Takes `it` out of `list`, keeping its node in `spare`.
template <typename T>
void erase_keeping(std::list<T>& list, std::list<T>& spare, typename std::list<T>::iterator it) {
  spare.splice(spare.end(), list, it);
}

struct Pin : Object {
  KSPIN pub{};
  Filter* filter = nullptr;
  PFILE_OBJECT file = nullptr;
  KSDATAFORMAT* format = nullptr;  // owned copy (FormatSize bytes)
  // Taken by the thread queueing frames and the one completing them, back to back.
  win::SpinFirst<> queueLock;
  std::list<Frame*> frames;                 // arrival order, frames not yet completed
  std::list<Frame*>::iterator lead;         // first frame the leading edge has not left
  StreamPointer leading{};
  std::list<StreamPointer*> clones;
  // Nodes of frames and clones gone, kept for the next ones (under the queue lock): frames
  // and clones are made on the thread queueing requests and go on the one completing them.
  std::list<Frame*> spareFrameNodes;
  std::list<StreamPointer*> spareCloneNodes;
  std::mutex processLock;                   // held while Process runs (the processing mutex)
  win::SpinFirst<> attemptLock;
  bool processing = false;
  bool again = false;
  // An attempt handed to the processing worker and not started yet: it serves every attempt
  // asked for meanwhile (it looks at the pin as it is when it runs).
  std::atomic<bool> attemptQueued{false};
  std::atomic<HANDLE> masterClock{nullptr};  // KSPROPSETID_Stream's master clock
  Pin() : Object(kPin) {
    pub.Bag = this;
    lead = frames.end();
  }
};

inline Object* object_of(void* ksObject) {
  // KSDEVICE, KSFILTER and KSPIN all start with Descriptor, then Bag.
  return static_cast<Object*>(static_cast<KSFILTER*>(ksObject)->Bag);
}
inline Filter* filter_of(PKSFILTER f) { return static_cast<Filter*>(static_cast<Object*>(f->Bag)); }
inline Pin* pin_of(PKSPIN p) { return static_cast<Pin*>(static_cast<Object*>(p->Bag)); }

// Pins and filters end on removal: pins are stopped, queued frames cancelled, close
// dispatches run, and the file objects user mode holds lose their object.
void close_pin(Pin* pin, PIRP irp);
void close_filter(Filter* filter, PIRP irp);
NTSTATUS set_pin_state(Pin* pin, KSSTATE to);

// Layer-served property sets of filters and pins (pin descriptions, connection state,
// topology) and the BDA topology set.
NTSTATUS serve_filter_property(Filter* f, PIRP irp, bool* handled);
NTSTATUS serve_pin_property(Pin* p, PIRP irp, bool* handled);
NTSTATUS serve_bda_property(Filter* f, PIRP irp, bool* handled);

NTSTATUS create_pin(Filter* filter, PIRP irp);
bool lower_equal(const std::string& a, const std::string& b);

// Stream reads and writes queued on a pin.
NTSTATUS queue_stream(Pin* pin, PIRP irp);
void cancel_all_frames(Pin* pin);

}  // namespace ks::av

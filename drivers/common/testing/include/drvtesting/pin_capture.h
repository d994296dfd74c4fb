// A capture pin driven from user mode the way the analog capture tests do it: a pin made on a
// filter handle with a given format, its buffers queued a few at a time while it runs, the
// frames it fills taken in order with their stream headers; properties set and read on a
// filter's handle.
#pragma once

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "ks/pnp.h"
#include "ks/user.h"

namespace drvtesting {

// The receiver category the TS capture filters are listed in, and the format of their
// output pin (a transport stream of `sampleSize`-byte buffers).
inline constexpr GUID kTsCaptureCategory = guid("FD0A5AF4-B41D-11D2-9C95-00C04F7971E0");
inline std::vector<uint8_t> ts_format(ULONG sampleSize) {
  std::vector<uint8_t> f(sizeof(KSDATAFORMAT));
  const KSDATAFORMAT head{sizeof(KSDATAFORMAT), 0, sampleSize, 0, KSDATAFORMAT_TYPE_STREAM,
                          guid("F4AEB342-0329-4FDD-A8FD-4AFF4926C978"), KSDATAFORMAT_SPECIFIER_NONE};
  std::memcpy(f.data(), &head, sizeof head);
  return f;
}

// A pin's allocator framing, whole (the KS view's answer; false when it gives none).
inline bool pin_framing(HANDLE pin, KSALLOCATOR_FRAMING_EX* f) {
  KSPROPERTY get{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX, KSPROPERTY_TYPE_GET};
  ULONG got = 0;
  return KsSynchronousDeviceControl(pin, IOCTL_KS_PROPERTY, &get, sizeof get, f, sizeof *f, &got) == S_OK &&
         got == sizeof *f && f->CountItems == 1;
}
// A framing range as {minimum, maximum, stepping}, to compare whole.
inline std::vector<ULONG> range_of(const KS_FRAMING_RANGE& r) { return {r.MinFrameSize, r.MaxFrameSize, r.Stepping}; }

// Pin `id` of the filter behind `filter` with `format` (a KS data format's bytes), the
// standard interface and medium; null on failure (`error` says why).
inline HANDLE create_pin(HANDLE filter, ULONG id, const std::vector<uint8_t>& format, DWORD* error = nullptr) {
  KSPIN_CONNECT c{};
  c.Interface = {KSINTERFACESETID_Standard, 0, 0};
  c.Medium = {KSMEDIUMSETID_Standard, 0, 0};
  c.PinId = id;
  return ks::user::CreatePin(filter, c, reinterpret_cast<const KSDATAFORMAT*>(format.data()), error);
}

// One property of `set` on a kernel handle: the request's values follow the 24-byte header;
// a get's answer (the words after the header) goes to `out`.
inline HRESULT ks_property(HANDLE h, const GUID& set, ULONG id, bool get, ULONG size, const std::vector<ULONG>& values,
                           std::vector<ULONG>* out) {
  std::vector<uint8_t> rec(size), reply(size);
  std::memcpy(rec.data(), &set, 16);
  const ULONG flags = get ? KSPROPERTY_TYPE_GET : KSPROPERTY_TYPE_SET;
  std::memcpy(rec.data() + 16, &id, 4);
  std::memcpy(rec.data() + 20, &flags, 4);
  if (!values.empty()) std::memcpy(rec.data() + 24, values.data(), values.size() * 4);
  ULONG got = 0;
  HRESULT hr =
      KsSynchronousDeviceControl(h, IOCTL_KS_PROPERTY, rec.data(), size, get ? reply.data() : rec.data(), size, &got);
  if (out) {
    out->assign((size - 24) / 4, 0);
    std::memcpy(out->data(), reply.data() + 24, size - 24);
  }
  return hr;
}

// The one filter of `category` a test's device registered, opened, and the pins made on it
// (closed with it).
struct FilterHandles {
  HANDLE filter = nullptr;
  std::vector<HANDLE> pins;

  // False unless exactly one filter of the category is there and it opens.
  bool open(const GUID& category) {
    const auto found = ks::active_interfaces(category);
    if (found.size() != 1) return false;
    filter = ks::user::OpenDevice(found[0].symbolicLink);
    return filter != nullptr;
  }
  HANDLE pin(ULONG id, const std::vector<uint8_t>& format, DWORD* error = nullptr) {
    HANDLE h = create_pin(filter, id, format, error);
    if (h) pins.push_back(h);
    return h;
  }
  void close(HANDLE h) {
    ks::user::CloseHandle(h);
    std::erase(pins, h);
  }
  void closeAll() {
    for (HANDLE p : pins) ks::user::CloseHandle(p);
    pins.clear();
    if (filter) ks::user::CloseHandle(filter);
    filter = nullptr;
  }
};

// A buffer of `n` bytes (0xEE until filled) with the stream header and request that queue it
// on a pin.
struct QueuedBuffer {
  KSSTREAM_HEADER head{};
  std::vector<uint8_t> data;
  ks::user::StreamRequest req;
  explicit QueuedBuffer(size_t n) : data(n, 0xEE) {
    head.Size = sizeof(KSSTREAM_HEADER);
    head.FrameExtent = ULONG(n);
    head.Data = data.data();
  }
};

struct CapturedFrame {
  std::vector<uint8_t> data;
  KSSTREAM_HEADER head;
};

// Runs pin `p` with `queued` buffers of `size` bytes in flight and returns the first `count`
// frames; a frame that does not complete within a minute ends the capture early. The pin is
// stopped afterwards and every buffer still queued must come back (cancelled, or filled by a
// field that ended meanwhile). `ok` is false when a step failed.
inline std::vector<CapturedFrame> capture_frames(HANDLE p, size_t size, size_t count, bool* ok, size_t queued = 3) {
  *ok = true;
  std::vector<CapturedFrame> out;
  std::deque<std::unique_ptr<QueuedBuffer>> q;
  auto submit = [&] {
    q.push_back(std::make_unique<QueuedBuffer>(size));
    if (!q.back()->req.Submit(p, true, &q.back()->head)) *ok = false;
  };
  if (ks::user::SetPinState(p, KSSTATE_PAUSE) != STATUS_SUCCESS) *ok = false;
  for (size_t i = 0; i < queued; ++i) submit();
  if (ks::user::SetPinState(p, KSSTATE_RUN) != STATUS_SUCCESS) *ok = false;
  while (*ok && out.size() < count) {
    if (q.front()->req.Wait(60000) != STATUS_SUCCESS) {
      *ok = false;
      break;
    }
    out.push_back({q.front()->data, q.front()->head});
    q.pop_front();
    submit();
  }
  if (ks::user::SetPinState(p, KSSTATE_STOP) != STATUS_SUCCESS) *ok = false;
  for (auto& b : q) {
    const NTSTATUS st = b->req.Wait(60000);
    if (st != STATUS_CANCELLED && st != STATUS_SUCCESS) *ok = false;
  }
  return out;
}

// A buffer of `n` bytes whose stream header carries `ext` bytes of extended header behind it
// (the frame information a capture pin fills in).
struct ExtendedBuffer {
  std::vector<uint64_t> block;  // the header and its extension, 8-byte aligned
  std::vector<uint8_t> data;
  ks::user::StreamRequest req;
  size_t ext;
  ExtendedBuffer(size_t n, size_t extBytes)
      : block((sizeof(KSSTREAM_HEADER) + extBytes + 7) / 8), data(n, 0xEE), ext(extBytes) {
    KSSTREAM_HEADER* h = head();
    h->Size = ULONG(sizeof(KSSTREAM_HEADER) + extBytes);
    h->FrameExtent = ULONG(n);
    h->Data = data.data();
  }
  KSSTREAM_HEADER* head() { return reinterpret_cast<KSSTREAM_HEADER*>(block.data()); }
  const uint8_t* extension() const { return reinterpret_cast<const uint8_t*>(block.data()) + sizeof(KSSTREAM_HEADER); }
};

// The extended headers of the next `count` frames of running pin `p`, read in buffers of
// `size` bytes with `ext` bytes of extension, three in flight; the buffers still queued are
// cancelled at the end. `ok` is false when a frame did not complete within a minute.
inline std::vector<std::vector<uint8_t>> capture_extended(HANDLE p, size_t size, size_t ext, size_t count, bool* ok) {
  *ok = true;
  std::vector<std::vector<uint8_t>> out;
  std::deque<std::unique_ptr<ExtendedBuffer>> q;
  auto submit = [&] {
    q.push_back(std::make_unique<ExtendedBuffer>(size, ext));
    if (!q.back()->req.Submit(p, true, q.back()->head())) *ok = false;
  };
  for (int i = 0; i < 3; ++i) submit();
  while (*ok && out.size() < count) {
    if (q.front()->req.Wait(60000) != STATUS_SUCCESS) {
      *ok = false;
      break;
    }
    out.emplace_back(q.front()->extension(), q.front()->extension() + ext);
    q.pop_front();
    submit();
  }
  for (auto& b : q) b->req.Cancel();
  for (auto& b : q) b->req.Wait(60000);
  return out;
}

}  // namespace drvtesting

/*
 * Holds the base services of the layer: a replaceable time source, signalling through handles,
 * UTF-8 and UTF-16 conversion, names in fixed buffers, events and worker threads. Timed waits go
 * through the WaitUntil of the current source, so a test can replace the passing of time. A worker
 * thread and its callers share a request slot and a reply slot under one mutex: CallWorker fills
 * the first, GetRequest reads it, and Reply fills the second, which lets the caller go on.
 */
#include "dshow/base.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "dshow/interfaces.h"
#include "win/clock.h"
#include "win/error.h"
#include "win/sync.h"

namespace dshow {

namespace {
// The platform clock: the real one in programs, a virtual one where a test installs it.
class PlatformTimeSource final : public TimeSource {
 public:
  REFERENCE_TIME Now() override { return win::clock().now(); }
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, REFERENCE_TIME deadline,
                 const std::function<bool()>& pred) override {
    while (!pred())
      if (!win::clock().wait_until(cv, lk, deadline == kForever ? INT64_MAX : deadline)) return pred();
    return true;
  }
};

PlatformTimeSource g_platform;
std::atomic<TimeSource*> g_source{&g_platform};

}  // namespace

TimeSource& Time() { return *g_source.load(); }
// The source is not owned and must outlive its use; null brings back the platform clock.
void SetTimeSource(TimeSource* source) { g_source = source ? source : &g_platform; }

REFERENCE_TIME SkipAheadTimeSource::Now() {
  std::lock_guard<std::mutex> g(m_);
  return now_;
}
void SkipAheadTimeSource::Advance(REFERENCE_TIME dt) {
  std::lock_guard<std::mutex> g(m_);
  now_ += dt;
}
// A finite deadline is reached at once by moving now_ forward to it: with now_ at 100, a deadline
// of 250 sets it to 250 and reports a timeout. Without a deadline this is a real wait for another
// thread to make pred true.
bool SkipAheadTimeSource::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                                    REFERENCE_TIME deadline, const std::function<bool()>& pred) {
  if (pred()) return true;
  if (deadline == kForever) {
    cv.wait(lk, pred);
    return true;
  }
  std::lock_guard<std::mutex> g(m_);
  if (now_ < deadline) now_ = deadline;
  return false;
}

REFERENCE_TIME DeadlineAfterMs(DWORD ms) {
  if (ms == kInfinite) return kForever;
  return Time().Now() + REFERENCE_TIME(ms) * MILLISECONDS;
}

void SignalHandle(HANDLE h) {
  // SetEvent fails on a semaphore, which is then released by one, so callers need not know the
  // kind of handle.
  if (h && !SetEvent(h)) ReleaseSemaphore(h, 1, nullptr);
}

std::u16string ToUtf16(std::string_view s) {
  std::u16string out;
  size_t i = 0;
  while (i < s.size()) {
    uint32_t c = uint8_t(s[i]);
    // The lead byte tells how many bytes follow, and 9 marks one that cannot start a character:
    // 0xE2 >> 4 is 14, so two follow.
    size_t extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
    bool ok = extra != 9 && i + extra < s.size();
    for (size_t k = 1; ok && k <= extra; ++k) ok = (uint8_t(s[i + k]) & 0xC0) == 0x80;
    if (!ok) {
      out += u'\uFFFD';
      // Moving on by a single byte lets a good character right after a broken one still be read.
      ++i;
      continue;
    }
    // Strips the length bits from the lead byte. E2 82 AC gives 2, then 0x82, then 0x20AC.
    if (extra) c &= 0x3Fu >> extra;
    for (size_t k = 1; k <= extra; ++k) c = (c << 6) | (uint8_t(s[i + k]) & 0x3F);
    i += extra + 1;
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600, which splits into D83D and DE00.
      c -= 0x10000;
      out += char16_t(0xD800 + (c >> 10));
      out += char16_t(0xDC00 + (c & 0x3FF));
    } else {
      out += char16_t(c);
    }
  }
  return out;
}

std::string ToUtf8(std::u16string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

size_t WideLen(const WCHAR* s) {
  size_t n = 0;
  if (s)
    while (s[n]) ++n;
  return n;
}

void CopyName(WCHAR* dst, size_t capacity, std::u16string_view src) {
  if (!dst || capacity == 0) return;
  size_t n = std::min(src.size(), capacity - 1);
  // Never split a surrogate pair.
  if (n > 0 && n < src.size() && src[n - 1] >= 0xD800 && src[n - 1] < 0xDC00) --n;
  for (size_t i = 0; i < n; ++i) dst[i] = src[i];
  dst[n] = 0;
}

WCHAR* TaskStrDup(std::u16string_view s) {
  auto* p = static_cast<WCHAR*>(TaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
  for (size_t i = 0; i < s.size(); ++i) p[i] = s[i];
  p[s.size()] = 0;
  return p;
}

}  // namespace dshow

using dshow::DeadlineAfterMs;
using dshow::Time;

CAMEvent::CAMEvent(bool manualReset) : h_(CreateEvent(nullptr, manualReset ? TRUE : FALSE, FALSE, nullptr)) {}
CAMEvent::~CAMEvent() { CloseHandle(h_); }
void CAMEvent::Set() { SetEvent(h_); }
void CAMEvent::Reset() { ResetEvent(h_); }
bool CAMEvent::Wait(DWORD ms) { return WaitForSingleObject(h_, ms) == WAIT_OBJECT_0; }

CAMThread::~CAMThread() {
  // A derived class must have ended and closed its thread; joining here is the last guard.
  if (thread_.joinable()) thread_.join();
}
bool CAMThread::Create() {
  // A thread that has already returned from ThreadProc still counts as existing until Close joins
  // it.
  if (thread_.joinable()) return false;
  {
    std::lock_guard<std::mutex> g(m_);
    has_request_ = has_reply_ = false;
  }
  thread_ = std::thread([this] { ThreadProc(); });
  return true;
}
void CAMThread::Close() {
  if (thread_.joinable()) thread_.join();
}
DWORD CAMThread::CallWorker(DWORD param) {
  if (!ThreadExists()) return DWORD(E_FAIL);
  // There is one request slot, so callers take turns. ThreadProc must answer with Reply, or the
  // caller waits for ever.
  CAutoLock lock(&m_AccessLock);
  std::unique_lock<std::mutex> lk(m_);
  request_ = param;
  has_request_ = true;
  has_reply_ = false;
  cv_.notify_all();
  cv_.wait(lk, [&] { return has_reply_; });
  has_reply_ = false;
  return reply_;
}
DWORD CAMThread::GetRequest() {
  // The request stays pending until Reply, so CheckRequest in a work loop can see it and
  // the outer loop's GetRequest picks it up again.
  std::unique_lock<std::mutex> lk(m_);
  cv_.wait(lk, [&] { return has_request_; });
  return request_;
}
bool CAMThread::CheckRequest(DWORD* param) {
  std::lock_guard<std::mutex> g(m_);
  if (!has_request_) return false;
  if (param) *param = request_;
  return true;
}
void CAMThread::Reply(DWORD result) {
  {
    std::lock_guard<std::mutex> g(m_);
    reply_ = result;
    has_request_ = false;
    has_reply_ = true;
  }
  // Callers and worker wait on the same variable, so all are woken and each tests its own flag.
  cv_.notify_all();
}


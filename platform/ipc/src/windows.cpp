// Windows across processes: publishing (a listening socket and a record per window), finding
// (the records of live processes), and the connections that carry frames both ways, served
// by one I/O thread per process.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "ipc/frame.h"
#include "ipc/ipc.h"
#include "vantra/bits.h"
#include "win/clock.h"
#include "win/debug.h"
#include "win/messages.h"
#include "win/named.h"
#include "win/sync.h"
#include "win/window_remote.h"

// Linking the library pulls this object in (see CMakeLists.txt), which installs the provider.
extern "C" {
extern int vantra_ipc_anchor;
int vantra_ipc_anchor = 0;
}

namespace ipc {
namespace {

namespace fs = std::filesystem;
using win::remote::WindowInfo;

constexpr uintptr_t kRemoteBase = uintptr_t{0x7E} << 40;  // far from local window handles
constexpr uintptr_t kRemoteSpan = uintptr_t{1} << 40;
constexpr uint32_t kRecordMagic = 0x31574956;  // "VIW1"
constexpr size_t kMaxRecord = 16 + 2 * 65535;
constexpr int kReplyWriteMs = 5000;  // a peer that reads nothing for this long loses its answer
constexpr int kPostWriteMs = 5000;   // a receiver that reads nothing for this long fails posts

void debug(const std::string& s) { OutputDebugStringA(("ipc: " + s).c_str()); }

uint64_t fnv1a(std::string_view s, uint64_t h = 0xcbf29ce484222325ull) {
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

// Writes all of it; waits (bounded by `timeout_ms`, real time) while the peer's buffer is full.
bool write_all(int fd, const iovec* parts, int count, int timeout_ms) {
  std::vector<iovec> v(parts, parts + count);
  size_t i = 0;
  while (i < v.size()) {
    msghdr mh{};
    mh.msg_iov = v.data() + i;
    mh.msg_iovlen = v.size() - i;
    const ssize_t n = ::sendmsg(fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return false;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return false;  // an I/O wait on the peer, not a timer
      continue;
    }
    size_t left = static_cast<size_t>(n);
    while (i < v.size() && left >= v[i].iov_len) left -= v[i++].iov_len;
    if (i < v.size()) {
      v[i].iov_base = static_cast<uint8_t*>(v[i].iov_base) + left;
      v[i].iov_len -= left;
    }
  }
  return true;
}

bool write_frame(int fd, const Frame& f, const void* payload, uint32_t size, int timeout_ms) {
  uint8_t header[kFrameHeaderSize];
  encode_header(f, size, header);
  iovec parts[2] = {{header, sizeof header}, {const_cast<void*>(payload), size}};
  return write_all(fd, parts, size ? 2 : 1, timeout_ms);
}

// A record in the run folder: who owns the window behind a socket.
struct Record {
  DWORD pid = 0;
  DWORD tid = 0;
  std::string class_name, caption;
};

std::vector<uint8_t> encode_record(const Record& r) {
  std::vector<uint8_t> out;
  auto put = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(kRecordMagic, 4);
  put(r.pid, 4);
  put(r.tid, 4);
  for (const std::string* s : {&r.class_name, &r.caption}) {
    const size_t n = std::min<size_t>(s->size(), 65535);
    put(n, 2);
    out.insert(out.end(), s->begin(), s->begin() + static_cast<ptrdiff_t>(n));
  }
  return out;
}

bool decode_record(const std::vector<uint8_t>& bytes, Record* r) {
  vantra::ByteReader in(bytes.data(), bytes.size());
  if (in.u32le() != kRecordMagic) return false;
  r->pid = in.u32le();
  r->tid = in.u32le();
  for (std::string* s : {&r->class_name, &r->caption}) {
    const size_t n = in.u16le();
    if (!in.has(n)) return false;
    s->assign(reinterpret_cast<const char*>(in.cur()), n);
    in.skip(n);
  }
  return in.ok() && r->pid != 0;
}

// Reads the record at `info` when its owner lives; a dead owner's record and socket are removed.
// The owner holds a shared lock on the record for its life, so a free exclusive lock means it
// is gone, whatever became of its process number.
bool read_live_record(const fs::path& info, Record* r) {
  const int fd = ::open(info.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            static_cast<size_t>(st.st_size) <= kMaxRecord;
  if (ok && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    std::error_code ec;
    fs::remove(fs::path(info).replace_extension(".sock"), ec);
    fs::remove(info, ec);
    ::close(fd);
    return false;
  }
  std::vector<uint8_t> bytes(ok ? static_cast<size_t>(st.st_size) : 0);
  ok = ok && ::pread(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) && decode_record(bytes, r);
  ::close(fd);
  if (!ok) debug("window record " + info.filename().string() + " is unreadable");
  return ok;
}

// A published window's listening socket, or a peer's connection to it (the peer sends, we
// answer), served by the window's thread or by the I/O thread. The descriptor closes when
// the last user lets go.
struct Conn {
  int fd = -1;
  HWND target = nullptr;  // the local window
  bool listener = false;
  // Served by the window's thread: the I/O thread only rings its bell (once, until the
  // thread has read and re-armed it) for loops that do not wait in the thread's own poll.
  bool served = false;
  std::atomic<bool> armed{false};
  FrameDecoder decoder;   // the serving thread only
  std::mutex m;           // answers' writes and `closed`
  bool closed = false;
  ~Conn() { close_fd(fd); }
};

// The sockets a window's own thread serves while it waits (in its message loop or for an
// answer), so a message reaches the handler without a hand-over between threads.
struct Served {
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // the thread's wake-up, for good
  std::mutex m;
  std::vector<std::shared_ptr<Conn>> conns;  // closed ones are dropped by the thread
  ~Served() { close_fd(wake_fd); }
};

// A thread's own connection to a remote window: only that thread writes to it and reads its
// answers, while it waits, so an answer wakes the sender directly.
struct Outgoing {
  int fd = -1;
  FrameDecoder decoder;
  bool dead = false;                 // the peer ended: every wait on it fails
  std::map<uint64_t, bool> waiting;  // ids of this thread's sends waiting here (nested ones too)
  std::map<uint64_t, Frame> early;   // answers read by a nested wait for an outer one
  ~Outgoing() { close_fd(fd); }
};

// The thread's wake-up descriptor, written by the window layer when a message is sent to
// one of the thread's windows while it waits for an answer.
struct ThreadWake {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~ThreadWake() { close_fd(fd); }
};

// The copy-data record and bytes a receiving handler sees; alive until it has answered.
struct CopyData {
  COPYDATASTRUCT cds{};
  Payload bytes;
};

struct Published {
  std::string key;
  int listen_fd = -1;                // served by the I/O thread (a copy), else
  std::shared_ptr<Conn> listener;    // served by the window's thread in `served`
  std::shared_ptr<Served> served;
  int record_fd = -1;  // holds the shared lock that says "alive"
  fs::path sock, info;
};

struct Remote {
  std::string key;
  fs::path dir;
};

thread_local std::map<HWND, std::shared_ptr<Outgoing>> t_outgoing;
thread_local ThreadWake t_wake;            // for threads that do not serve their windows
thread_local std::shared_ptr<Served> t_served;

bool real_clock() { return dynamic_cast<win::RealClock*>(&win::clock()) != nullptr; }

void drain(int fd) {
  uint64_t v;
  [[maybe_unused]] const ssize_t r = ::read(fd, &v, sizeof v);
}

enum class Ready { kSocket, kWoken, kTimeout };
class Net final : public win::remote::Provider {
 public:
  Net() { win::remote::install(this); }
  ~Net() override {
    win::remote::install(nullptr);
    std::map<HWND, Published> pubs;
    {
      std::lock_guard g(m_);
      pubs.swap(published_);
    }
    for (auto& [h, p] : pubs) drop(p);
    stop_io();
  }

  // ---- Provider ----
  bool owns(HWND hwnd) override {
    const auto v = reinterpret_cast<uintptr_t>(hwnd);
    return v >= kRemoteBase && v < kRemoteBase + kRemoteSpan;
  }

  bool find(HWND hwnd, WindowInfo* info) override {
    std::string key;
    fs::path dir;
    {
      std::lock_guard g(m_);
      auto it = remotes_.find(hwnd);
      if (it == remotes_.end()) return false;
      key = it->second.key;
      dir = it->second.dir;
    }
    Record r;
    if (!read_live_record(dir / (key + ".info"), &r)) return false;
    if (info) *info = WindowInfo{hwnd, r.class_name, r.caption, r.pid, r.tid};
    return true;
  }

  void enumerate(const std::function<bool(const WindowInfo&)>& fn) override {
    const fs::path dir = win::run_folder();
    if (dir.empty()) return;
    const DWORD self = GetCurrentProcessId();
    const auto records = scan(dir);  // held: the loop's range is the listing it points to
    for (auto& [key, r] : *records) {
      if (r.pid == self) continue;  // this process's windows come from the local table
      const WindowInfo info{handle_for(key, dir), r.class_name, r.caption, r.pid, r.tid};
      if (!fn(info)) return;
    }
  }

  BOOL post(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) override {
    if (msg == WM_COPYDATA || !CrossesProcesses(msg, lparam)) {
      SetLastError(ERROR_MESSAGE_SYNC_ONLY);
      return FALSE;
    }
    Frame f;
    f.kind = FrameKind::kPost;
    f.msg = msg;
    f.wparam = wparam;
    f.lparam = static_cast<uint64_t>(lparam);
    std::shared_ptr<Outgoing> c = connection(hwnd);
    if (!c) return FALSE;
    if (!write_frame(c->fd, f, nullptr, 0, kPostWriteMs)) {
      // A peer that has read nothing for this long is treated as gone; its queue is full.
      drop_connection(hwnd);
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    return TRUE;
  }

  LRESULT send(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, DWORD timeout_ms, bool notify, bool* ok) override {
    *ok = false;
    if (!CrossesProcesses(msg, lparam)) {
      SetLastError(ERROR_MESSAGE_SYNC_ONLY);
      return 0;
    }
    Frame f;
    f.kind = notify ? FrameKind::kNotify : FrameKind::kSend;
    f.msg = msg;
    f.wparam = wparam;
    f.lparam = static_cast<uint64_t>(lparam);
    const void* payload = nullptr;
    uint32_t size = 0;
    if (msg == WM_COPYDATA) {
      const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
      if (!cds || (cds->cbData && !cds->lpData) || cds->cbData > kMaxPayload) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
      }
      f.flags = kFlagCopyData;
      f.extra = cds->dwData;
      f.lparam = 0;
      payload = cds->lpData;
      size = cds->cbData;
    }
    std::shared_ptr<Outgoing> c = connection(hwnd);
    if (!c) return 0;
    f.id = ++next_id_;
    if (!write_frame(c->fd, f, payload, size, -1)) {
      c->dead = true;  // also for an outer send waiting on it
      drop_connection(hwnd);
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    if (notify) {
      *ok = true;
      return 0;
    }
    // Wait for the answer on our own connection, handling what is sent to our windows
    // meanwhile (the peer's handler may send back to us before it answers).
    const int64_t deadline = win::clock().deadline_after_ms(timeout_ms);
    const bool serving = t_served != nullptr;  // its wake-up is set for good
    if (!serving) win::remote::set_wake_fd(t_wake.fd);
    struct Unset {
      bool serving;
      ~Unset() {
        if (!serving) win::remote::set_wake_fd(-1);
      }
    } unset{serving};
    c->waiting[f.id] = true;
    struct Leave {
      Outgoing& c;
      uint64_t id;
      ~Leave() {
        c.waiting.erase(id);
        c.early.erase(id);
      }
    } leave{*c, f.id};
    for (;;) {
      if (auto it = c->early.find(f.id); it != c->early.end()) return answer_of(it->second, ok);
      if (c->dead) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
      }
      win::remote::handle_sent();  // may run a nested send on this same connection
      if (c->early.count(f.id) || c->dead) continue;
      const Ready r = wait_thread(deadline, c->fd);
      if (r == Ready::kTimeout) {
        SetLastError(ERROR_TIMEOUT);
        return 0;  // a late answer is read and dropped by a later send
      }
      if (r == Ready::kWoken) continue;
      auto want = c->decoder.want();
      ssize_t n;
      do n = ::recv(c->fd, want.data(), want.size(), MSG_DONTWAIT);
      while (n < 0 && errno == EINTR);
      if (n < 0 && errno == EAGAIN) continue;
      const auto got = n > 0 ? c->decoder.advance(static_cast<size_t>(n)) : FrameDecoder::Result::kError;
      if (got == FrameDecoder::Result::kError) {  // the peer ended (or spoke nonsense)
        if (n > 0) debug("dropped a connection: " + c->decoder.error());
        c->dead = true;
        drop_connection(hwnd);
        continue;
      }
      if (got != FrameDecoder::Result::kFrame) continue;
      Frame answer = c->decoder.take();
      if (answer.kind != FrameKind::kReply) continue;
      if (answer.id == f.id) return answer_of(answer, ok);
      if (c->waiting.count(answer.id)) c->early.emplace(answer.id, std::move(answer));  // an outer send's
      // else: the answer to a send that gave up
    }
  }

  static LRESULT answer_of(const Frame& answer, bool* ok) {
    if (answer.flags & kFlagFailed) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    *ok = true;
    return static_cast<LRESULT>(answer.lparam);
  }

  void withdrawn(HWND hwnd) override {
    Published p;
    {
      std::lock_guard g(m_);
      auto it = published_.find(hwnd);
      if (it == published_.end()) return;
      p = std::move(it->second);
      published_.erase(it);
    }
    drop(p);
  }

  // ---- Publishing ----
  BOOL publish(HWND hwnd) {
    std::string class_name, caption;
    DWORD tid = 0;
    if (!win::remote::local_identity(hwnd, &class_name, &caption, &tid)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    {
      std::lock_guard g(m_);
      if (published_.count(hwnd)) return TRUE;
    }
    const fs::path dir = win::run_folder();
    if (dir.empty()) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return FALSE;
    }
    const Record rec{GetCurrentProcessId(), tid, class_name, caption};
    uint64_t h = fnv1a(lower(class_name) + '\0' + lower(caption));
    h = fnv1a(std::to_string(rec.pid) + ':' + std::to_string(reinterpret_cast<uintptr_t>(hwnd)) + ':' +
                  std::to_string(win::clock().now()),
              h);
    char key[24];
    std::snprintf(key, sizeof key, "w%016llx", static_cast<unsigned long long>(h));
    Published p;
    p.key = key;
    p.sock = dir / (p.key + ".sock");
    p.info = dir / (p.key + ".info");

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.sock.c_str());
    p.listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(p.sock.c_str());
    bool ok = p.listen_fd >= 0 && ::bind(p.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::chmod(p.sock.c_str(), 0600) == 0 && ::listen(p.listen_fd, 64) == 0;
    // The record appears (by rename) already locked, so a reader never sees it unowned.
    const fs::path tmp = dir / (p.key + ".tmp");
    if (ok) {
      p.record_fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
      const auto bytes = encode_record(rec);
      ok = p.record_fd >= 0 && ::write(p.record_fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
           ::flock(p.record_fd, LOCK_SH) == 0 && ::rename(tmp.c_str(), p.info.c_str()) == 0;
    }
    if (!ok) {
      debug("cannot publish window (" + class_name + ", " + caption + "): " + std::strerror(errno));
      ::unlink(tmp.c_str());
      drop(p);
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    auto listener = std::make_shared<Conn>();
    listener->target = hwnd;
    listener->listener = true;
    if (tid == GetCurrentThreadId() && real_clock()) {
      // The window's own thread serves it: installed once per thread.
      if (!t_served) {
        t_served = std::make_shared<Served>();
        win::remote::set_wake_fd(t_served->wake_fd);
        win::remote::set_idle_wait([this, sv = t_served](int64_t deadline) { serve(*sv, deadline, -1); });
      }
      listener->fd = p.listen_fd;
      p.listen_fd = -1;
      p.listener = listener;
      p.served = t_served;
      listener->served = true;
      {
        std::lock_guard g(t_served->m);
        t_served->conns.push_back(listener);
      }
      {
        std::lock_guard g(m_);
        published_[hwnd] = p;
      }
      watch(listener, false);
      return TRUE;
    }
    listener->fd = ::dup(p.listen_fd);  // the I/O thread's own descriptor
    {
      std::lock_guard g(m_);
      published_[hwnd] = p;
    }
    watch(listener, true);
    return TRUE;
  }

  // Every live record in `dir`, by key. Listing the folder and reading every record costs a
  // few system calls per window, and programs look windows up for every message they send
  // (the remote program several times per key), so the last listing is kept while the
  // folder is unchanged: every publish and withdrawal, and the removal of a dead owner's
  // record, changes its modification time. A listing is taken again when the folder changed,
  // when its time is too close to the listing's to tell later changes apart, and at least
  // every kRescanMs, so the records of a program that died without withdrawing go soon.
  using Records = std::map<std::string, Record>;
  std::shared_ptr<const Records> scan(const fs::path& dir) {
    struct stat st {};
    const bool statted = ::stat(dir.c_str(), &st) == 0;
    const int64_t now = monotonic_ms();
    {
      std::lock_guard g(scan_m_);
      if (statted && scanned_ && scanned_dir_ == dir && scanned_dev_ == st.st_dev && scanned_ino_ == st.st_ino &&
          scanned_mtime_ == mtime_ns(st) && now - scanned_at_ < kRescanMs)
        return scanned_;
    }
    auto records = std::make_shared<const Records>(list(dir));
    timespec real{};
    ::clock_gettime(CLOCK_REALTIME, &real);
    const int64_t listed = int64_t(real.tv_sec) * 1000000000 + real.tv_nsec;
    std::lock_guard g(scan_m_);
    // File times move in coarse steps: a folder changed within the last steps may change again
    // with the same time, so such a listing is not kept.
    if (statted && listed - mtime_ns(st) > kCoarseTimeNs) {
      scanned_ = records;
      scanned_dir_ = dir;
      scanned_dev_ = st.st_dev;
      scanned_ino_ = st.st_ino;
      scanned_mtime_ = mtime_ns(st);
      scanned_at_ = now;
    } else {
      scanned_.reset();
    }
    return records;
  }

 private:
  static constexpr int64_t kRescanMs = 250;
  static constexpr int64_t kCoarseTimeNs = 50'000'000;
  static int64_t mtime_ns(const struct stat& st) { return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec; }
  static int64_t monotonic_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
  }

  std::mutex scan_m_;
  std::shared_ptr<const Records> scanned_;
  fs::path scanned_dir_;
  dev_t scanned_dev_ = 0;
  ino_t scanned_ino_ = 0;
  int64_t scanned_mtime_ = 0;
  int64_t scanned_at_ = 0;

  Records list(const fs::path& dir) {
    Records out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      const std::string name = p.filename().string();
      if (name.size() != 22 || name[0] != 'w' || p.extension() != ".info") continue;
      Record r;
      if (read_live_record(p, &r)) out.emplace(p.stem().string(), std::move(r));
    }
    return out;
  }

 private:
  void drop(Published& p) {
    if (!p.sock.empty()) ::unlink(p.sock.c_str());
    if (!p.info.empty() && p.record_fd >= 0) ::unlink(p.info.c_str());
    close_fd(p.listen_fd);
    close_fd(p.record_fd);
    if (p.listener) {
      // The listener and the connections to it leave the thread's set and the bell.
      std::vector<std::shared_ptr<Conn>> gone;
      {
        std::lock_guard g(p.served->m);
        std::erase_if(p.served->conns, [&](const std::shared_ptr<Conn>& c) {
          if (c->target != p.listener->target) return false;
          gone.push_back(c);
          return true;
        });
      }
      for (auto& c : gone) {
        {
          std::lock_guard cg(c->m);
          c->closed = true;
        }
        unwatch(c);
      }
      return;
    }
    std::lock_guard g(m_);
    unlisten_.push_back(p.key);  // the I/O thread closes its own listening descriptor
    wake();
  }

  HWND handle_for(const std::string& key, const fs::path& dir) {
    std::lock_guard g(m_);
    auto it = by_key_.find(key);
    if (it != by_key_.end()) return it->second;
    HWND h = reinterpret_cast<HWND>(kRemoteBase + 2 * ++next_remote_);
    by_key_[key] = h;
    remotes_[h] = Remote{key, dir};
    return h;
  }

  // The calling thread's connection to a remote window, made when needed.
  std::shared_ptr<Outgoing> connection(HWND hwnd) {
    if (auto it = t_outgoing.find(hwnd); it != t_outgoing.end()) return it->second;
    fs::path sock;
    {
      std::lock_guard g(m_);
      auto it = remotes_.find(hwnd);
      if (it == remotes_.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
      }
      sock = it->second.dir / (it->second.key + ".sock");
    }
    auto c = std::make_shared<Outgoing>();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    c->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int r;
    do r = c->fd < 0 ? -1 : ::connect(c->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    while (r != 0 && errno == EINTR);
    if (r != 0 || !same_user(c->fd)) {
      if (r == 0) debug("window socket " + sock.filename().string() + " belongs to another user");
      find(hwnd, nullptr);  // removes the records of a dead owner
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    return t_outgoing.emplace(hwnd, std::move(c)).first->second;
  }

  void drop_connection(HWND hwnd) { t_outgoing.erase(hwnd); }

  // ---- The I/O thread ----
  void start_io_locked() {
    if (io_.joinable()) return;
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    ev_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = ev_;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, ev_, &e);
    io_ = std::thread([this] { run(); });
  }

  void watch(const std::shared_ptr<Conn>& c, bool listener) {
    std::lock_guard g(m_);
    start_io_locked();
    conns_[c->fd] = c;
    if (listener) listeners_[c->fd] = published_[c->target].key;
    epoll_event e{};
    e.events = EPOLLIN | EPOLLRDHUP | (c->served ? uint32_t{EPOLLONESHOT} : 0u);
    e.data.fd = c->fd;
    c->armed = true;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, c->fd, &e);
  }

  void unwatch(const std::shared_ptr<Conn>& c) {
    std::lock_guard g(m_);
    if (ep_ >= 0) ::epoll_ctl(ep_, EPOLL_CTL_DEL, c->fd, nullptr);
    if (auto it = conns_.find(c->fd); it != conns_.end() && it->second == c) conns_.erase(it);
  }

  // Re-arms the bell of a served connection the I/O thread has rung.
  void rearm(Conn& c) {
    if (c.armed.exchange(true)) return;
    epoll_event e{};
    e.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    e.data.fd = c.fd;
    std::lock_guard g(m_);
    if (ep_ >= 0) ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &e);
  }

  void wake() {
    if (ev_ < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(ev_, &one, sizeof one);
  }

  void stop_io() {
    {
      std::lock_guard g(m_);
      if (!io_.joinable()) return;
      stopping_ = true;
    }
    wake();
    io_.join();
    std::lock_guard g(m_);
    for (auto& [fd, c] : conns_) close_conn_locked(c);
    conns_.clear();
    close_fd(ep_);
    close_fd(ev_);
  }

  // Closes a connection; its peer's waiting sender sees the end at once. With m_ held.
  void close_conn_locked(const std::shared_ptr<Conn>& c) {
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, c->fd, nullptr);
    std::lock_guard cg(c->m);
    c->closed = true;
    ::shutdown(c->fd, SHUT_RDWR);
  }

  void run() {
    epoll_event events[32];
    for (;;) {
      const int n = ::epoll_wait(ep_, events, 32, -1);  // woken by the event descriptor to stop
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == ev_) {
          uint64_t v;
          [[maybe_unused]] const ssize_t r = ::read(ev_, &v, sizeof v);
          std::lock_guard g(m_);
          if (stopping_) return;
          for (const std::string& key : unlisten_) {
            for (auto it = listeners_.begin(); it != listeners_.end();) {
              if (it->second == key) {
                if (auto c = conns_[it->first]) close_conn_locked(c);
                conns_.erase(it->first);
                it = listeners_.erase(it);
              } else {
                ++it;
              }
            }
          }
          unlisten_.clear();
          continue;
        }
        std::shared_ptr<Conn> c;
        bool listener;
        {
          std::lock_guard g(m_);
          auto it = conns_.find(fd);
          if (it == conns_.end()) continue;
          c = it->second;
          listener = listeners_.count(fd) != 0;
        }
        if (c->served) {
          c->armed = false;  // the thread reads it, then re-arms
          win::remote::wake_owner(c->target);
        } else if (listener) {
          accept_on(*c);
        } else {
          read_on(c);
        }
      }
    }
  }

  void accept_on(const Conn& l) {
    if (auto c = accept_peer(l)) watch(c, false);
  }

  // Reads what has arrived (a large copy-data in as few wake-ups as the socket allows) and
  // dispatches each complete frame.
  // False when the connection ended or broke.
  bool read_frames(const std::shared_ptr<Conn>& c) {
    for (int round = 0; round < 64; ++round) {
      auto want = c->decoder.want();
      ssize_t n;
      do n = ::recv(c->fd, want.data(), want.size(), MSG_DONTWAIT);
      while (n < 0 && errno == EINTR);
      if (n < 0 && errno == EAGAIN) return true;
      const auto r = n > 0 ? c->decoder.advance(static_cast<size_t>(n)) : FrameDecoder::Result::kError;
      if (r == FrameDecoder::Result::kError) {
        if (n > 0) debug("dropped a connection: " + c->decoder.error());
        return false;
      }
      if (r == FrameDecoder::Result::kFrame) dispatch(c, c->decoder.take());
    }
    return true;
  }

  void read_on(const std::shared_ptr<Conn>& c) {
    if (read_frames(c)) return;
    std::lock_guard g(m_);
    close_conn_locked(c);
    conns_.erase(c->fd);
  }

  // A peer's connection accepted on `l`, when the peer is of our user; null otherwise.
  std::shared_ptr<Conn> accept_peer(const Conn& l) {
    const int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return nullptr;
    if (!same_user(fd)) {
      ucred cred{};
      socklen_t len = sizeof cred;
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
      debug("refused a connection from uid " + std::to_string(cred.uid));
      ::close(fd);
      return nullptr;
    }
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->target = l.target;
    return c;
  }

  // The wait of a thread that may serve its own windows' sockets: until `answer_fd` (when
  // given) is readable, the thread is woken or served something, or `deadline` on the
  // platform clock passes. A virtual clock is met in short slices of real time.
  Ready wait_thread(int64_t deadline, int answer_fd) {
    if (t_served) return serve(*t_served, deadline, answer_fd);
    win::Clock& c = win::clock();
    for (;;) {
      const int timeout = poll_timeout(c, deadline);
      if (timeout == 0) return Ready::kTimeout;
      pollfd p[2] = {{answer_fd, POLLIN, 0}, {t_wake.fd, POLLIN, 0}};
      const int n = ::poll(p, 2, timeout);
      if (n < 0 && errno != EINTR) return Ready::kSocket;  // let the read report it
      if (n <= 0) continue;
      if (p[1].revents) {
        drain(t_wake.fd);
        return Ready::kWoken;
      }
      return Ready::kSocket;
    }
  }

  // Milliseconds to poll for: 0 when `deadline` has passed, -1 for none (real clock), and
  // slices of at most 10 ms on a virtual clock, whose time moves apart from real time.
  static int poll_timeout(win::Clock& c, int64_t deadline) {
    const int64_t now = c.now();
    if (now >= deadline) return 0;
    const bool real = real_clock();
    if (deadline == INT64_MAX) return real ? -1 : 10;
    const int64_t ms = (deadline - now + MILLISECONDS - 1) / MILLISECONDS;
    return static_cast<int>(std::min<int64_t>(ms, real ? 1000000 : 10));
  }

  Ready serve(Served& sv, int64_t deadline, int answer_fd) {
    win::Clock& c = win::clock();
    std::vector<std::shared_ptr<Conn>> list, gone;
    {
      std::lock_guard g(sv.m);
      std::erase_if(sv.conns, [&](const std::shared_ptr<Conn>& x) {
        std::lock_guard cg(x->m);
        if (x->closed) gone.push_back(x);
        return x->closed;
      });
      list = sv.conns;
    }
    for (auto& x : gone) unwatch(x);
    std::vector<pollfd> fds;
    fds.push_back({sv.wake_fd, POLLIN, 0});
    if (answer_fd >= 0) fds.push_back({answer_fd, POLLIN, 0});
    for (auto& x : list) fds.push_back({x->fd, POLLIN, 0});
    const int timeout = poll_timeout(c, deadline);  // 0: only what has arrived
    const int n = ::poll(fds.data(), fds.size(), timeout);
    // The bell is re-armed only by a look without waiting (PeekMessage, or a loop of another
    // toolkit that wakes on the queue): a thread that waits here sees its sockets itself, and
    // ringing for it too would wake a second thread for every message.
    const bool peek = timeout == 0;
    if (n <= 0) {
      if (peek)
        for (auto& x : list) rearm(*x);
      if (n < 0 && errno != EINTR) return Ready::kSocket;
      return timeout == 0 ? Ready::kTimeout : Ready::kWoken;
    }
    if (fds[0].revents) drain(sv.wake_fd);
    const size_t first = answer_fd >= 0 ? 2 : 1;
    for (size_t i = first; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      const auto& x = list[i - first];
      if (x->listener) {
        if (auto peer = accept_peer(*x)) {
          peer->served = true;
          {
            std::lock_guard g(sv.m);
            sv.conns.push_back(peer);
          }
          watch(peer, false);
        }
      } else if (!read_frames(x)) {
        std::lock_guard g(x->m);
        x->closed = true;
      }
    }
    if (peek)
      for (auto& x : list) rearm(*x);
    return answer_fd >= 0 && fds[1].revents ? Ready::kSocket : Ready::kWoken;
  }

  void dispatch(const std::shared_ptr<Conn>& c, Frame&& f) {
    const auto wparam = static_cast<WPARAM>(f.wparam);
    auto lparam = static_cast<LPARAM>(f.lparam);
    const bool copy = (f.flags & kFlagCopyData) != 0;
    if (f.kind == FrameKind::kPost) {
      if (copy || !CrossesProcesses(f.msg, lparam) || f.msg == WM_COPYDATA) {
        debug("dropped a posted message " + std::to_string(f.msg) + " that cannot cross");
        return;
      }
      win::remote::deliver_posted(c->target, f.msg, wparam, lparam);
      return;
    }
    if (f.kind != FrameKind::kSend && f.kind != FrameKind::kNotify) {
      debug("dropped a frame of kind " + std::to_string(static_cast<int>(f.kind)));
      return;
    }
    const bool answer = f.kind == FrameKind::kSend;
    const uint64_t id = f.id;
    auto reply = [c, id, answer](LRESULT result, bool failed) {
      if (!answer) return;
      Frame out;
      out.kind = FrameKind::kReply;
      out.id = id;
      out.lparam = static_cast<uint64_t>(result);
      out.flags = failed ? kFlagFailed : 0;
      std::lock_guard g(c->m);
      if (!c->closed && !write_frame(c->fd, out, nullptr, 0, kReplyWriteMs)) debug("an answer could not be written");
    };
    // Only copy-data carries a record, and only as copy-data; anything else must be a number.
    if (copy != (f.msg == WM_COPYDATA) || !CrossesProcesses(f.msg, lparam)) {
      debug("dropped a sent message " + std::to_string(f.msg) + " that cannot cross");
      reply(0, true);
      return;
    }
    std::shared_ptr<CopyData> data;
    if (copy) {
      data = std::make_shared<CopyData>();
      data->bytes = std::move(f.payload);
      data->cds.dwData = static_cast<ULONG_PTR>(f.extra);
      data->cds.cbData = static_cast<DWORD>(data->bytes.size());
      data->cds.lpData = data->bytes.empty() ? nullptr : data->bytes.data();
      lparam = reinterpret_cast<LPARAM>(&data->cds);
    }
    if (!win::remote::deliver_sent(c->target, f.msg, wparam, lparam,
                                   [reply, data](LRESULT r) { reply(r, false); }))
      reply(0, true);
  }

  std::mutex m_;
  std::map<HWND, Published> published_;
  std::map<std::string, HWND> by_key_;
  std::map<HWND, Remote> remotes_;
  uintptr_t next_remote_ = 0;
  std::atomic<uint64_t> next_id_{0};
  std::map<int, std::shared_ptr<Conn>> conns_;
  std::map<int, std::string> listeners_;  // listening descriptor -> key
  std::vector<std::string> unlisten_;
  bool stopping_ = false;
  int ep_ = -1, ev_ = -1;
  std::thread io_;
};

Net& net() {
  static Net n;
  return n;
}

[[maybe_unused]] const bool g_installed = (net(), true);

}  // namespace

BOOL Publish(HWND hwnd) { return net().publish(hwnd); }

void Unpublish(HWND hwnd) { net().withdrawn(hwnd); }

bool CrossesProcesses(UINT msg, LPARAM lparam) {
  if (msg == WM_COPYDATA) return true;  // its bytes travel, not its pointer
  if (msg >= WM_USER) return msg != WM_PVR_DLL_EVENT;
  switch (msg) {
    case WM_NULL:
    case WM_SIZE:
    case WM_ACTIVATE:
    case WM_CLOSE:
    case WM_QUERYENDSESSION:
    case WM_QUIT:
    case WM_ENDSESSION:
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_COMMAND:
    case WM_SYSCOMMAND:
    case WM_POWERBROADCAST:
    case WM_HOTKEY:
      return true;
    case WM_DEVICECHANGE:
      return lparam == 0;  // with a record it points into the sender
    default:
      return false;
  }
}

std::vector<PublishedWindow> ListWindows() {
  std::vector<PublishedWindow> out;
  const fs::path dir = win::run_folder();
  if (dir.empty()) return out;
  const auto records = net().scan(dir);
  for (auto& [key, r] : *records) out.push_back(PublishedWindow{r.class_name, r.caption, r.pid, r.tid});
  return out;
}

}  // namespace ipc

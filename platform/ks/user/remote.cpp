/*
 * Lets other processes of the same user work with the host's devices over a Unix socket. Requests
 * and replies are frames with a fixed header; encode and Decoder turn them into bytes and back.
 * The server gives each connection a thread that answers requests in turn, except stream requests,
 * which are queued at the pin and answered by a second thread as they complete. Device handles
 * stay in the host in one table, and clients hold only numbers. A connection's end closes the
 * handles it made.
 */
#include "ks/remote.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <map>
#include <memory>

#include "ks/pnp.h"
#include "ks/user.h"
#include "registry/reg_key.h"
#include "win/clock.h"
#include "win/named.h"
#include "win/spin.h"

#include <cctype>

namespace ks::remote {
namespace {

// The Win32 code for a device that is not connected; the client reports it when the connection
// fails, as opposed to an error the host answered with.
constexpr DWORD ERROR_DEVICE_NOT_CONNECTED_REMOTE = 1167;

// Numbers go on the wire low byte first whatever the machine's own order: 0x01020304 becomes 04 03
// 02 01.
void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
void put64(std::vector<uint8_t>& v, uint64_t x) {
  for (int i = 0; i < 8; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
// Each byte is widened before its shift; a plain byte would become a signed int, and shifting 0x80
// or more by 24 would run into the sign bit.
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }

// A stream socket may take only part of the data, so the loop carries on from where it stopped.
// With MSG_NOSIGNAL a vanished peer gives a false return and not a SIGPIPE that would end the
// process.
bool send_all(int fd, const std::vector<uint8_t>& b) {
  size_t at = 0;
  while (at < b.size()) {
    ssize_t n = ::send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

// Reads what has arrived; when nothing has, looks again now and then for a while before it
// blocks: on a busy stream connection the next request or reply follows within microseconds,
// and a blocking read costs a scheduler wake-up each time.
ssize_t receive_some(int fd, uint8_t* buf, size_t size) {
  thread_local win::SpinWait spin;  // per reading thread: one connection each
  const auto nothing = [](ssize_t n) { return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK); };
  ssize_t n = ::recv(fd, buf, size, MSG_DONTWAIT);
  // Data, an orderly close (0) and real errors go back at once; only an empty socket is worth
  // spinning for.
  if (!nothing(n)) return n;
  unsigned round = 0;
  spin.spin([&] {
    if (++round % 16) return false;  // a look is a system call: one every few rounds
    n = ::recv(fd, buf, size, MSG_DONTWAIT);
    return !nothing(n);
  });
  // If the spin ran out with nothing there, the thread sleeps in a blocking read until data or the
  // end of the connection arrives.
  return nothing(n) ? ::recv(fd, buf, size, 0) : n;
}

// Reads until one frame is complete; false when the peer went or sent garbage.
bool read_frame(int fd, Decoder& d, std::vector<Frame>& pending, Frame* out) {
  uint8_t buf[65536];
  // One read can bring several frames, or a piece of one. Whole frames left over wait in pending
  // and the piece waits in the decoder, so a connection must pass the same two objects each time.
  while (pending.empty()) {
    ssize_t n = receive_some(fd, buf, sizeof buf);
    if (n <= 0) return false;
    if (!d.feed(buf, size_t(n), &pending)) return false;
  }
  *out = std::move(pending.front());
  pending.erase(pending.begin());
  return true;
}

}  // namespace

// The header is 24 bytes: magic at 0, op at 4, handle at 8, code at 16 and payload length at 20.
// Decoder::feed reads the same offsets, so the two must change together.
std::vector<uint8_t> encode(const Frame& f) {
  std::vector<uint8_t> v;
  v.reserve(kHeaderSize + f.payload.size());
  put32(v, kMagic);
  put32(v, f.op);
  put64(v, f.handle);
  put32(v, f.code);
  put32(v, uint32_t(f.payload.size()));
  v.insert(v.end(), f.payload.begin(), f.payload.end());
  return v;
}

bool Decoder::feed(const uint8_t* data, size_t size, std::vector<Frame>* out) {
  // An error is final: once framing is lost there is no telling where the next frame starts.
  if (!error_.empty()) return false;
  buf_.insert(buf_.end(), data, data + size);
  size_t at = 0;
  while (buf_.size() - at >= kHeaderSize) {
    const uint8_t* h = buf_.data() + at;
    if (get32(h) != kMagic) {
      error_ = "frame without the magic number";
      return false;
    }
    const uint32_t length = get32(h + 20);
    // Checked as soon as the header is in, before any payload is waited for, so a huge length
    // cannot make the buffer grow towards it.
    if (length > kMaxPayload) {
      error_ = "frame payload of " + std::to_string(length) + " bytes is above the limit";
      return false;
    }
    // The rest of this frame has not come yet. With 60 bytes buffered and a payload of 100, only
    // 60 - 24 = 36 are there, so the bytes stay for the next call.
    if (buf_.size() - at - kHeaderSize < length) break;
    Frame f;
    f.op = get32(h + 4);
    f.handle = get64(h + 8);
    f.code = get32(h + 16);
    f.payload.assign(h + kHeaderSize, h + kHeaderSize + length);
    out->push_back(std::move(f));
    at += kHeaderSize + length;
  }
  // Used bytes are dropped once, after the loop, because h points into the buffer while frames are
  // being cut out of it.
  buf_.erase(buf_.begin(), buf_.begin() + long(at));
  return true;
}

// An empty result means there is no run folder; start() and connect() both treat it as a failure.
std::string socket_path() {
  auto folder = win::run_folder();
  if (folder.empty()) return {};
  return (folder / "devhost.sock").string();
}

// ---- server ----

struct Server::Client {
  int fd = -1;
  uint32_t pid = 0;  // the client's process, whose requests the connection makes
  std::thread th;
  // Set by the connection's thread as its last act; from then on accept_loop may join the thread
  // and close the socket.
  std::atomic<bool> done{false};
  std::mutex send_m;  // replies from the connection's thread and its stream answers
};

// Handles of every connection, so that a client's stream connections can name the pins its
// control connection made; each ends with the connection that made it.
namespace {
// The owner is the connection's address, used only for comparison and never followed.
struct HandleEntry {
  HANDLE h;
  const void* owner;
};
std::mutex g_handles_m;
std::map<uint64_t, HandleEntry> g_server_handles;
// Numbers start at 1, so 0 in a reply can mean no handle. They only count up, so a number whose
// handle is closed does not come to name a newer one.
uint64_t g_next_handle = 1;

uint64_t add_handle(HANDLE h, const void* owner) {
  std::lock_guard g(g_handles_m);
  g_server_handles[g_next_handle] = {h, owner};
  return g_next_handle++;
}
// Does not look at the owner, since a stream connection uses pins made by the control connection.
// Returns null for an unknown number.
HANDLE find_handle(uint64_t id) {
  std::lock_guard g(g_handles_m);
  auto it = g_server_handles.find(id);
  return it == g_server_handles.end() ? nullptr : it->second.h;
}
// Unlike a lookup, this needs the connection that made the handle. The entry leaves the table
// under the lock, so of two closes of one number only one gets the handle.
HANDLE take_handle(uint64_t id, const void* owner) {
  std::lock_guard g(g_handles_m);
  auto it = g_server_handles.find(id);
  if (it == g_server_handles.end() || it->second.owner != owner) return nullptr;
  HANDLE h = it->second.h;
  g_server_handles.erase(it);
  return h;
}
// Empties the table of one connection's handles and returns them in the order they were made,
// which serve() relies on when it closes them backwards.
std::vector<HANDLE> take_all(const void* owner) {
  std::lock_guard g(g_handles_m);
  std::vector<HANDLE> out;
  for (auto it = g_server_handles.begin(); it != g_server_handles.end();) {
    if (it->second.owner == owner) {
      out.push_back(it->second.h);
      it = g_server_handles.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

// The name comes from the client and is used to open shared memory, so only letters, digits and
// dashes pass; slashes and dots cannot get in. Seven is the prefix of six characters plus at least
// one more.
bool plain_shared_name(const std::string& n) {
  if (n.size() < 7 || n.size() > win::kRunNameMax || n.rfind("ksbuf-", 0) != 0) return false;
  for (char ch : n)
    if (!std::isalnum(uint8_t(ch)) && ch != '-') return false;
  return true;
}
}  // namespace

Server::Server() = default;
Server::~Server() { stop(); }

bool Server::start(std::string* error) {
  user::set_host_process(true);
  path_ = socket_path();
  sockaddr_un addr{};
  // The path and its closing zero must both fit in sun_path, hence the test for equal as well as
  // greater.
  if (path_.empty() || path_.size() >= sizeof addr.sun_path) {
    if (error) *error = "no run folder for the host's socket";
    return false;
  }
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  ::unlink(path_.c_str());
  // A bind fails when the path already exists, so the unlink before it clears a socket file left
  // by an earlier run.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    // The message is built before the close, which could change errno.
    if (error) *error = "cannot listen on " + path_ + ": " + std::strerror(errno);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  // Cleared before the thread starts, as the loop reads it first; this also lets a stopped server
  // start again.
  stopping_ = false;
  accept_ = std::thread([this] { accept_loop(); });
  return true;
}

// The accept thread is joined first, so no connection can be added while the list is taken down. A
// second call finds nothing left to do, which matters because the destructor calls this too.
void Server::stop() {
  stopping_ = true;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the accept
  if (accept_.joinable()) accept_.join();
  std::vector<std::unique_ptr<Client>> all;
  {
    std::lock_guard g(m_);
    // The list is moved out under the lock and the threads joined without it, so clients() does
    // not have to wait for them.
    all.swap(clients_);
  }
  // The shutdown makes the thread's read return, so serve() ends. The socket is closed only after
  // the join, since the thread and its stream answers still use the descriptor until then.
  for (auto& c : all) {
    ::shutdown(c->fd, SHUT_RDWR);
    if (c->th.joinable()) c->th.join();
    ::close(c->fd);
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(path_.c_str());
  }
  listen_fd_ = -1;
}

size_t Server::clients() const {
  std::lock_guard g(m_);
  size_t n = 0;
  for (auto& c : clients_)
    if (!c->done) ++n;
  return n;
}

void Server::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a peer that gave up concerns one attempt only; any other error, or
      // a stop, ends the loop.
      if (stopping_ || (errno != EINTR && errno != ECONNABORTED)) return;
      continue;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies the peer's user and process ids, so they do not rest on anything the
    // client sends.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(fd);  // another user's process: not served
      continue;
    }
    auto c = std::make_unique<Client>();
    c->fd = fd;
    c->pid = uint32_t(cred.pid);
    Client* raw = c.get();
    // Held until the new thread is stored in its entry, so that stop() and later rounds find a
    // complete entry.
    std::lock_guard g(m_);
    // Connections that ended are joined here, so the list does not grow without bound.
    for (auto it = clients_.begin(); it != clients_.end();) {
      if ((*it)->done) {
        (*it)->th.join();
        ::close((*it)->fd);
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
    clients_.push_back(std::move(c));
    // Started only after the entry is in the list. The raw pointer stays valid because moving the
    // unique_ptr does not move the object.
    raw->th = std::thread([this, raw] { serve(raw); });
  }
}

namespace {

// The stream requests of one connection: queued at the pin in the order they arrive and
// answered, in that order, by the connection's own thread once each completes.
struct StreamJob {
  // Holds the mapping for as long as the request may touch it, even if the connection drops the
  // buffer from its own map.
  std::shared_ptr<win::SharedMemory> shm;
  KSSTREAM_HEADER header{};
  uint64_t seq = 0;
  // Declared last and so destroyed first, while the header and the memory it was given still
  // exist.
  user::StreamRequest request;
};

// The payload is 32 bytes: data used and flags at 0 and 4, time at 8, duration at 16 and the
// sequence number at 24, by which the client can tell which request is answered.
Frame stream_reply(NTSTATUS st, const KSSTREAM_HEADER& h, uint64_t seq) {
  Frame rep;
  rep.op = kStream | kReply;
  rep.code = uint32_t(st);
  put32(rep.payload, h.DataUsed);
  put32(rep.payload, h.OptionsFlags);
  put64(rep.payload, uint64_t(h.PresentationTime.Time));
  put64(rep.payload, uint64_t(h.Duration));
  put64(rep.payload, seq);
  return rep;
}

// Sends the answers of completed stream requests, so the connection's reading thread never waits
// for a pin. It shares the socket with that thread, and both take the same mutex for each whole
// frame.
class StreamAnswers {
 public:
  StreamAnswers(int fd, std::mutex& send_m) : fd_(fd), send_m_(send_m) {}
  ~StreamAnswers() {
    {
      std::lock_guard g(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (th_.joinable()) th_.join();  // what is queued still completes: a stop at the pin ends it
  }
  void push(std::unique_ptr<StreamJob> job) {
    {
      std::lock_guard g(m_);
      q_.push_back(std::move(job));
      // The thread is made with the first job, under the lock. It runs until the object is
      // destroyed, so this happens once.
      if (!th_.joinable()) th_ = std::thread([this] { loop(); });
    }
    cv_.notify_all();
  }

 private:
  void loop() {
    for (;;) {
      StreamJob* job = nullptr;
      {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return stopping_ || !q_.empty(); });
        // A stop alone does not end the loop: it returns only when the queue is empty too, so jobs
        // already queued still get their answers.
        if (q_.empty()) return;
        job = q_.front().get();  // only this thread takes jobs off
      }
      // Waits without the lock, so new jobs can be queued meanwhile. The job stays at the front of
      // the queue, which keeps its header and memory alive.
      const NTSTATUS st = job->request.Wait();
      const auto bytes = encode(stream_reply(st, job->header, job->seq));
      {
        std::lock_guard g(send_m_);
        if (!send_all(fd_, bytes)) ::shutdown(fd_, SHUT_RDWR);  // the reader sees the end
      }
      std::lock_guard l(m_);
      // Taken off only after the reply is out; this also releases the job's hold on the shared
      // memory.
      q_.pop_front();
    }
  }
  int fd_;
  std::mutex& send_m_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<StreamJob>> q_;
  bool stopping_ = false;
  std::thread th_;
};

}  // namespace

// The life of one connection: read a frame, act on it, reply, until the peer goes, sends garbage
// or stop() shuts the socket down. Clean-up then runs in a fixed order: stream answers, handles,
// and the done flag last.
void Server::serve(Client* c) {
  // What the connection opens and makes is the client process's, not the host's.
  user::set_acting_process(c->pid);
  Decoder d;
  std::vector<Frame> pending;
  Frame req;
  // The client's shared buffers this connection's stream requests named, kept mapped (a
  // frame then costs no file open or mapping), at most kMappedBuffers of them.
  constexpr size_t kMappedBuffers = 64;
  std::map<std::string, std::shared_ptr<win::SharedMemory>> buffers;
  std::unique_ptr<StreamAnswers> answers;
  auto handle_of = [&](uint64_t id) -> HANDLE { return find_handle(id); };
  while (read_frame(c->fd, d, pending, &req)) {
    Frame rep;
    rep.op = req.op | kReply;
    switch (req.op) {
      case kList: {
        if (req.payload.size() != sizeof(GUID)) {
          rep.code = ERROR_INVALID_PARAMETER;
          break;
        }
        GUID cat;
        std::memcpy(&cat, req.payload.data(), sizeof cat);
        // Each device adds two zero-ended strings, link and friendly name. An empty name still
        // gets its zero, because the client pairs the strings by position.
        for (const auto& ai : active_interfaces(cat)) {
          vantra::registry::RegKey k(HKEY_LOCAL_MACHINE, interface_parameters_key(ai.symbolicLink), false, KEY_READ);
          const std::string name = k.ReadString("FriendlyName", "");
          rep.payload.insert(rep.payload.end(), ai.symbolicLink.begin(), ai.symbolicLink.end());
          rep.payload.push_back(0);
          rep.payload.insert(rep.payload.end(), name.begin(), name.end());
          rep.payload.push_back(0);
        }
        break;
      }
      case kOpen: {
        DWORD err = 0;
        HANDLE h = user::OpenDevice(std::string(req.payload.begin(), req.payload.end()), &err);
        rep.code = err;
        // On failure the handle in the reply stays 0 and the code tells why.
        if (h) rep.handle = add_handle(h, c);
        break;
      }
      case kPin: {
        HANDLE filter = handle_of(req.handle);
        // This default stands when the filter's number is unknown; a payload too short for both
        // structures becomes an invalid parameter further down.
        DWORD err = ERROR_INVALID_HANDLE;
        if (filter && req.payload.size() >= sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT)) {
          KSPIN_CONNECT connect;
          std::memcpy(&connect, req.payload.data(), sizeof connect);
          std::vector<uint8_t> fmt(req.payload.begin() + sizeof connect, req.payload.end());
          KSDATAFORMAT head;
          std::memcpy(&head, fmt.data(), sizeof head);
          HANDLE pin = nullptr;
          // The format's own size must equal the bytes that came, since CreatePin is given only a
          // pointer to it; a larger claim would reach past the vector.
          if (head.FormatSize == fmt.size())
            pin = user::CreatePin(filter, connect, reinterpret_cast<KSDATAFORMAT*>(fmt.data()), &err);
          else
            err = ERROR_INVALID_PARAMETER;
          if (pin) rep.handle = add_handle(pin, c);
        } else if (filter) {
          err = ERROR_INVALID_PARAMETER;
        }
        rep.code = err;
        break;
      }
      case kClose: {
        // Succeeds only for a handle this connection made; another connection's number gets the
        // invalid handle code.
        HANDLE h = take_handle(req.handle, c);
        rep.code = h && user::CloseHandle(h) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
        break;
      }
      case kIoctl: {
        HANDLE h = handle_of(req.handle);
        const auto& p = req.payload;
        if (!h) {
          rep.code = ERROR_INVALID_HANDLE;
          break;
        }
        if (p.size() < 8) {
          rep.code = ERROR_INVALID_PARAMETER;
          break;
        }
        const uint32_t inLen = get32(p.data()), outLen = get32(p.data() + 4);
        // Both lengths are limited before they are added, and the sum is made in size_t so it
        // cannot wrap. The payload must be exactly the two lengths, then the input, then the
        // output buffer.
        if (inLen > user::kMaxIoBuffer || outLen > user::kMaxIoBuffer || p.size() != 8 + size_t(inLen) + outLen ||
            req.code == IOCTL_KS_READ_STREAM || req.code == IOCTL_KS_WRITE_STREAM) {
          rep.code = ERROR_INVALID_PARAMETER;  // stream requests do not travel this way
          break;
        }
        // The output buffer starts with the client's bytes and not with zeros, because for some
        // control codes a driver reads it as well.
        std::vector<uint8_t> out(p.begin() + 8 + inLen, p.end());
        ULONG got = 0;
        DWORD err = 0;
        user::DeviceIoControl(h, req.code, p.data() + 8, inLen, out.empty() ? nullptr : out.data(), outLen, &got,
                              &err);
        rep.code = err;
        put32(rep.payload, got);
        // An unbuffered data buffer comes back whole (see user::DeviceIoControl).
        const size_t n = (req.code & 3) != METHOD_BUFFERED ? out.size() : std::min<size_t>(got, out.size());
        rep.payload.insert(rep.payload.end(), out.begin(), out.begin() + long(n));
        break;
      }
      case kStream: {
        // A stream request into a buffer the client shares: the kernel fills (or reads) the
        // shared pages themselves; the reply carries the header's outcome and comes when the
        // request completes, from the connection's answering thread.
        HANDLE pin = handle_of(req.handle);
        const auto& p = req.payload;
        uint64_t seq = 0;
        // Picked out before the checks, so that refusals carry the number too; a payload too short
        // to hold one is answered with 0.
        if (p.size() >= 16) seq = uint64_t(get32(p.data() + 8)) | uint64_t(get32(p.data() + 12)) << 32;
        // Stream replies carry a kernel status, as a completed request's does: a refusal is
        // a failure status, never a Win32 code the client would read as success.
        KSSTREAM_HEADER none{};
        if (!pin) {
          rep = stream_reply(STATUS_INVALID_HANDLE, none, seq);
          break;
        }
        if (p.size() < 16 || p.size() > 16 + win::kRunNameMax) {
          rep = stream_reply(STATUS_INVALID_PARAMETER, none, seq);
          break;
        }
        const uint32_t extent = get32(p.data()), used = get32(p.data() + 4);
        const std::string name(p.begin() + 16, p.end());
        // The extent must be above zero and within the frame limit, and the used part must lie
        // inside it: extent 4096 with used 5000 is refused.
        if (!extent || extent > user::kMaxFrame || used > extent || !plain_shared_name(name)) {
          rep = stream_reply(STATUS_INVALID_PARAMETER, none, seq);
          break;
        }
        // This creates an empty entry for a new name, which is why a failed mapping erases it
        // again.
        std::shared_ptr<win::SharedMemory>& shm = buffers[name];
        if (!shm || shm->size() < extent) {
          auto fresh = std::make_shared<win::SharedMemory>(name, extent);
          // Opening creates the memory if it is missing, so a name that did not exist before is
          // refused: the client must have made the buffer first.
          if (!fresh->valid() || !fresh->already_existed() || fresh->size() < extent) {
            buffers.erase(name);
            rep = stream_reply(STATUS_INVALID_PARAMETER, none, seq);  // the client's buffer must be there
            break;
          }
          // Replaces a mapping that was too small. Jobs still using the old one keep it alive
          // through their own pointer.
          shm = std::move(fresh);
        }
        auto job = std::make_unique<StreamJob>();
        job->shm = shm;
        job->seq = seq;
        // The time starts at 0 with a scale of 1/1. Data points into the shared pages, and the
        // header stays in the job because the pin fills in its result there.
        job->header = KSSTREAM_HEADER{sizeof(KSSTREAM_HEADER), 0, {0, 1, 1}, 0, extent, used, shm->data(), 0, 0};
        if (buffers.size() > kMappedBuffers) {
          // Buffers no request holds go; one still in use stays with its request.
          for (auto it = buffers.begin(); it != buffers.end();)
            it = it->second.use_count() == 1 && it->first != name ? buffers.erase(it) : std::next(it);
        }
        DWORD err = 0;
        // A request that cannot be queued is answered here with a failure status, and its job is
        // dropped at the end of the case.
        if (!job->request.Submit(pin, req.code == 1, &job->header, &err)) {
          rep = stream_reply(STATUS_INVALID_PARAMETER, job->header, seq);
          break;
        }
        // Made on first use, so a connection that only carries control requests has no second
        // thread.
        if (!answers) answers = std::make_unique<StreamAnswers>(c->fd, c->send_m);
        answers->push(std::move(job));
        continue;  // answered on completion
      }
      default: rep.code = ERROR_INVALID_PARAMETER; break;
    }
    const auto bytes = encode(rep);
    // The answering thread may be writing to the same socket; without the lock two frames could
    // mix.
    std::lock_guard g(c->send_m);
    if (!send_all(c->fd, bytes)) break;
  }
  answers.reset();  // its requests complete (the pin's stop ends them) before the handles go
  // The client went (or sent garbage): its handles and what they hold end now; pins first.
  std::vector<HANDLE> mine = take_all(c);
  // Later handles close first, so a pin goes before the filter it was made on, which needed to be
  // open earlier.
  for (auto it = mine.rbegin(); it != mine.rend(); ++it) user::CloseHandle(*it);
  // Must stay the last statement: after it the entry may be joined, closed and deleted.
  c->done = true;
}

// ---- client ----

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

// Asks with a timeout of 0, so it neither blocks nor takes bytes off the socket. A client that
// never connected counts as gone.
bool Client::peer_gone() const {
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

bool Client::connect(const std::string& path) {
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // On any failure the descriptor goes back to -1, which send(), receive() and peer_gone() read as
  // not connected.
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

// One request and its reply under the lock, so callers on several threads cannot take each other's
// replies. A reply to another kind of request counts as a failure.
bool Client::call(const Frame& request, Frame* reply) {
  std::lock_guard g(m_);
  return send(request) && receive(reply) && reply->op == (request.op | kReply);
}

// Takes no lock itself. A failure marks the connection broken, and the mark is not cleared here,
// since part of a frame may already have gone out.
bool Client::send(const Frame& request) {
  if (fd_ >= 0 && send_all(fd_, encode(request))) return true;
  broken_ = true;
  return false;
}

bool Client::receive(Frame* reply) {
  if (fd_ >= 0 && read_frame(fd_, decoder_, pending_, reply)) return true;
  broken_ = true;
  return false;
}

// Returns an empty list both when there are no devices and when the call failed.
std::vector<Client::Device> Client::list(const GUID& category) {
  Frame req{kList, 0, 0, std::vector<uint8_t>(sizeof(GUID))};
  std::memcpy(req.payload.data(), &category, sizeof category);
  Frame rep;
  std::vector<Device> out;
  if (!call(req, &rep)) return out;
  std::vector<std::string> parts;
  std::string cur;
  for (uint8_t b : rep.payload) {
    if (b) {
      cur.push_back(char(b));
    } else {
      parts.push_back(cur);
      cur.clear();
    }
  }
  // Strings are taken two at a time; a last one without a partner is dropped.
  for (size_t i = 0; i + 1 < parts.size(); i += 2) out.push_back({parts[i], parts[i + 1]});
  return out;
}

uint64_t Client::open(const std::string& path, DWORD* error) {
  return handle_call(Frame{kOpen, 0, 0, std::vector<uint8_t>(path.begin(), path.end())}, error);
}

// Shared by open and create_pin. It returns 0 on failure, with the error saying whether the
// connection failed or the host refused.
uint64_t Client::handle_call(const Frame& req, DWORD* error) {
  Frame rep;
  if (!call(req, &rep)) {
    if (error) *error = ERROR_DEVICE_NOT_CONNECTED_REMOTE;
    return 0;
  }
  if (error) *error = rep.code;
  return rep.handle;
}

uint64_t Client::create_pin(uint64_t filter, const KSPIN_CONNECT& connect, const KSDATAFORMAT* format, DWORD* error) {
  // The format is copied by the size it states, so that size must at least cover its own header
  // and stay within the I/O limit; a null format is refused as well.
  if (!format || format->FormatSize < sizeof(KSDATAFORMAT) || format->FormatSize > user::kMaxIoBuffer) {
    if (error) *error = ERROR_INVALID_PARAMETER;
    return 0;
  }
  Frame req{kPin, filter, 0, std::vector<uint8_t>(sizeof connect + format->FormatSize)};
  std::memcpy(req.payload.data(), &connect, sizeof connect);
  std::memcpy(req.payload.data() + sizeof connect, format, format->FormatSize);
  return handle_call(req, error);
}

bool Client::close(uint64_t handle) {
  Frame rep;
  return call(Frame{kClose, handle, 0, {}}, &rep) && rep.code == ERROR_SUCCESS;
}

BOOL Client::ioctl(uint64_t handle, ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength,
                   ULONG* returned, DWORD* error) {
  // Set first, so each early return leaves a count of 0.
  if (returned) *returned = 0;
  if (inLength > user::kMaxIoBuffer || outLength > user::kMaxIoBuffer || (inLength && !in) || (outLength && !out)) {
    if (error) *error = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  Frame req{kIoctl, handle, code, {}};
  put32(req.payload, inLength);
  put32(req.payload, outLength);
  const auto* i = static_cast<const uint8_t*>(in);
  const auto* o = static_cast<const uint8_t*>(out);
  if (inLength) req.payload.insert(req.payload.end(), i, i + inLength);
  // The output buffer's present contents travel too, since the host hands them to the driver.
  if (outLength) req.payload.insert(req.payload.end(), o, o + outLength);
  Frame rep;
  if (!call(req, &rep)) {
    if (error) *error = ERROR_DEVICE_NOT_CONNECTED_REMOTE;
    return FALSE;
  }
  const uint32_t got = rep.payload.size() >= 4 ? get32(rep.payload.data()) : 0;
  // The host sends the bytes the caller gets back: the reported count, or an unbuffered data
  // buffer whole.
  const size_t sent = rep.payload.size() >= 4 ? std::min<size_t>(outLength, rep.payload.size() - 4) : 0;
  // The count reported to the caller is never more than what came and fits. With a count of 0 and
  // 512 bytes sent back, all 512 are still copied but 0 is returned.
  const size_t n = std::min<size_t>(got, sent);
  if (sent) std::memcpy(out, rep.payload.data() + 4, sent);
  // A size query has no output buffer and is answered with ERROR_MORE_DATA; the host's count is
  // then the size needed, so 96 is passed on as 96 although no data came.
  if (returned) *returned = rep.code == ERROR_MORE_DATA && outLength == 0 ? got : ULONG(n);
  if (error) *error = rep.code;
  return rep.code == ERROR_SUCCESS ? TRUE : FALSE;
}

}  // namespace ks::remote

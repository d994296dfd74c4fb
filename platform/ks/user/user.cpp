#include "ks/user.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "ks/pnp.h"
#include "ks/remote.h"
#include "win/clock.h"
#include "win/named.h"
#include "win/spin.h"

extern char** environ;

namespace ks::user {
namespace {

constexpr DWORD ERROR_INVALID_FUNCTION_ = 1;
constexpr DWORD ERROR_GEN_FAILURE_ = 31;
constexpr DWORD ERROR_NOT_FOUND_ = 1168;
constexpr DWORD ERROR_DEVICE_NOT_CONNECTED_ = 1167;
constexpr DWORD ERROR_OPERATION_ABORTED_ = 995;
constexpr DWORD ERROR_BUSY_ = 170;
constexpr DWORD ERROR_NOT_READY_ = 21;
constexpr DWORD ERROR_NO_MATCH_ = 1169;

struct UserFile {
  FILE_OBJECT file;
  PDEVICE_OBJECT top = nullptr;
  // A device of the host process: its handle there and the connection it lives on.
  uint64_t remote = 0;
  std::shared_ptr<remote::Client> client;
  void hold(PDEVICE_OBJECT d) {
    top = d;
    reference_device(d);
  }
  ~UserFile() {
    if (top) dereference_device(top);
  }
};

std::mutex g_m;
std::map<HANDLE, std::shared_ptr<UserFile>> g_handles;

std::shared_ptr<UserFile> lookup(HANDLE h) {
  std::lock_guard g(g_m);
  auto it = g_handles.find(h);
  return it == g_handles.end() ? nullptr : it->second;
}

void set(DWORD* error, DWORD value) {
  if (error) *error = value;
}

NTSTATUS send_create(UserFile* uf, const void* data, ULONG length) {
  PIRP irp = IoAllocateIrp(uf->top->StackSize, FALSE);
  auto* sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = IRP_MJ_CREATE;
  sl->FileObject = &uf->file;
  sl->Parameters.Create.FileName = uf->file.FileName.c_str();
  sl->Parameters.Create.CreateData = data;
  sl->Parameters.Create.CreateDataLength = length;
  irp->RequestorMode = UserMode;
  NTSTATUS st = call_and_wait(uf->top, irp);
  IoFreeIrp(irp);
  return st;
}

HANDLE enter(std::shared_ptr<UserFile> uf) {
  HANDLE h = uf.get();
  std::lock_guard g(g_m);
  g_handles[h] = std::move(uf);
  return h;
}

}  // namespace

namespace {
std::atomic<bool> g_is_host{false};

// Starts vantra-devhost from the folder of this program; false when there is none.
bool start_host() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return false;
  self[n] = 0;
  std::string program = self;
  program = program.substr(0, program.rfind('/') + 1) + "vantra-devhost";
  if (access(program.c_str(), X_OK) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Its messages go to a log beside the sockets, never to this program's output (a pipe
  // held open by a host that outlives its reader would keep that reader waiting).
  const std::string log = (win::run_folder() / "devhost.log").string();
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSID);  // outlives this program
  // Started on demand, it ends once its clients have gone for a while.
  char idleFlag[] = "--idle-exit", idleSeconds[] = "30";
  char* argv[] = {program.data(), idleFlag, idleSeconds, nullptr};
  pid_t pid = 0;
  const bool ok = posix_spawn(&pid, program.c_str(), &fa, &at, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  return ok;
}
}  // namespace
void set_host_process(bool on) { g_is_host = on; }

std::shared_ptr<remote::Client> host_client() {
  static std::mutex m;
  static std::shared_ptr<remote::Client> client;
  if (g_is_host) return nullptr;  // the host serves its own devices only
  std::lock_guard g(m);
  if (client && client->alive() && !client->peer_gone()) return client;
  client.reset();  // the host went: its handles went with it, a new host gets a new connection
  auto c = std::make_shared<remote::Client>();
  if (!c->connect()) {
    // No host yet: one is started from this program's folder, where the programs are, and
    // given a few seconds (of the platform clock) to come up.
    if (!start_host()) return nullptr;
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      c = std::make_shared<remote::Client>();
      up = c->connect();
      if (!up) win::clock().sleep_ms(50);
    }
    if (!up) return nullptr;
  }
  client = std::move(c);
  return client;
}

DWORD error_from_status(NTSTATUS st) {
  if (NT_SUCCESS(st) && st != STATUS_BUFFER_OVERFLOW) return ERROR_SUCCESS;
  switch (st) {
    case STATUS_BUFFER_OVERFLOW: return ERROR_MORE_DATA;
    case STATUS_BUFFER_TOO_SMALL:
    case STATUS_INVALID_BUFFER_SIZE: return ERROR_INSUFFICIENT_BUFFER;
    case STATUS_NOT_FOUND:
    case STATUS_PROPSET_NOT_FOUND: return ERROR_NOT_FOUND_;
    case STATUS_INVALID_DEVICE_REQUEST: return ERROR_INVALID_FUNCTION_;
    case STATUS_INVALID_PARAMETER: return ERROR_INVALID_PARAMETER;
    case STATUS_NOT_SUPPORTED: return ERROR_NOT_SUPPORTED;
    case STATUS_DEVICE_NOT_CONNECTED: return ERROR_DEVICE_NOT_CONNECTED_;
    case STATUS_CANCELLED: return ERROR_OPERATION_ABORTED_;
    case STATUS_DEVICE_NOT_READY:
    case STATUS_INVALID_DEVICE_STATE: return ERROR_NOT_READY_;
    case STATUS_OBJECT_NAME_NOT_FOUND: return ERROR_FILE_NOT_FOUND;
    case STATUS_ACCESS_DENIED: return ERROR_ACCESS_DENIED;
    case STATUS_INSUFFICIENT_RESOURCES:
    case STATUS_NO_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
    case STATUS_NO_MATCH: return ERROR_NO_MATCH_;
    case STATUS_DEVICE_BUSY: return ERROR_BUSY_;
    case STATUS_IO_TIMEOUT: return ERROR_TIMEOUT;
    default: return ERROR_GEN_FAILURE_;
  }
}

namespace {
thread_local uint32_t t_acting = 0;
uint32_t requester() { return t_acting ? t_acting : uint32_t(getpid()); }
}  // namespace

void set_acting_process(uint32_t pid) { t_acting = pid; }

HANDLE OpenDevice(const std::string& path, DWORD* error) {
  ActiveInterface ai;
  if (!find_interface(path, &ai)) {
    // Not a device of this process: the host's, when one runs.
    if (auto c = host_client()) {
      DWORD err = 0;
      uint64_t h = c->open(path, &err);
      if (h) {
        auto uf = std::make_shared<UserFile>();
        uf->remote = h;
        uf->client = std::move(c);
        set(error, ERROR_SUCCESS);
        return enter(std::move(uf));
      }
      set(error, err);
      return nullptr;
    }
    set(error, ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  auto uf = std::make_shared<UserFile>();
  uf->hold(IoGetAttachedDeviceReference(ai.pdo));
  uf->file.DeviceObject = uf->top;
  uf->file.FileName = ai.reference;
  uf->file.requester = requester();
  NTSTATUS st = send_create(uf.get(), nullptr, 0);
  if (!NT_SUCCESS(st)) {
    set(error, error_from_status(st));
    return nullptr;
  }
  set(error, ERROR_SUCCESS);
  return enter(std::move(uf));
}

HANDLE CreatePin(HANDLE filter, const KSPIN_CONNECT& connect, const KSDATAFORMAT* format, DWORD* error) {
  auto parent = lookup(filter);
  if (!parent) {
    set(error, ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!format || format->FormatSize < sizeof(KSDATAFORMAT) || format->FormatSize > kMaxIoBuffer) {
    set(error, ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (parent->remote) {
    DWORD err = 0;
    uint64_t h = parent->client->create_pin(parent->remote, connect, format, &err);
    set(error, err);
    if (!h) return nullptr;
    auto uf = std::make_shared<UserFile>();
    uf->remote = h;
    uf->client = parent->client;
    return enter(std::move(uf));
  }
  std::vector<uint8_t> data(sizeof connect + format->FormatSize);
  std::memcpy(data.data(), &connect, sizeof connect);
  std::memcpy(data.data() + sizeof connect, format, format->FormatSize);
  auto uf = std::make_shared<UserFile>();
  uf->hold(parent->top);
  uf->file.DeviceObject = uf->top;
  uf->file.RelatedFileObject = &parent->file;
  uf->file.requester = requester();
  NTSTATUS st = send_create(uf.get(), data.data(), ULONG(data.size()));
  if (!NT_SUCCESS(st)) {
    set(error, error_from_status(st));
    return nullptr;
  }
  set(error, ERROR_SUCCESS);
  return enter(std::move(uf));
}

bool IsHandle(HANDLE handle) { return lookup(handle) != nullptr; }

namespace {
void forget_channel(uint64_t pin);
}  // namespace

BOOL CloseHandle(HANDLE handle) {
  std::shared_ptr<UserFile> uf;
  {
    std::lock_guard g(g_m);
    auto it = g_handles.find(handle);
    if (it == g_handles.end()) return FALSE;
    uf = std::move(it->second);
    g_handles.erase(it);
  }
  if (uf->remote) {
    forget_channel(uf->remote);  // its connection ends with the last request on it
    return uf->client->close(uf->remote) ? TRUE : FALSE;
  }
  // Cleanup first (a driver ends the handle's queued requests there), then the close.
  for (uint8_t major : {IRP_MJ_CLEANUP, IRP_MJ_CLOSE}) {
    PIRP irp = IoAllocateIrp(uf->top->StackSize, FALSE);
    auto* sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = major;
    sl->FileObject = &uf->file;
    irp->RequestorMode = UserMode;
    call_and_wait(uf->top, irp);
    IoFreeIrp(irp);
  }
  return TRUE;
}

BOOL DeviceIoControl(HANDLE handle, ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength,
                     ULONG* returned, DWORD* error) {
  if (returned) *returned = 0;
  auto uf = lookup(handle);
  if (!uf) {
    set(error, ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (uf->remote && code != IOCTL_KS_READ_STREAM && code != IOCTL_KS_WRITE_STREAM)
    return uf->client->ioctl(uf->remote, code, in, inLength, out, outLength, returned, error);
  if (code == IOCTL_KS_READ_STREAM || code == IOCTL_KS_WRITE_STREAM) {
    if (!out || outLength < sizeof(KSSTREAM_HEADER) || outLength != static_cast<KSSTREAM_HEADER*>(out)->Size) {
      set(error, ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    StreamRequest r;
    if (!r.Submit(handle, code == IOCTL_KS_READ_STREAM, static_cast<KSSTREAM_HEADER*>(out), error)) return FALSE;
    NTSTATUS st = r.Wait();
    set(error, error_from_status(st));
    if (returned && NT_SUCCESS(st)) *returned = outLength;
    return NT_SUCCESS(st) ? TRUE : FALSE;
  }
  if (inLength > kMaxIoBuffer || outLength > kMaxIoBuffer || (inLength && !in) || (outLength && !out)) {
    set(error, ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Requests carry copies of exactly the stated sizes.
  const ULONG method = code & 3;
  std::vector<uint8_t> kin(in ? static_cast<const uint8_t*>(in) : nullptr,
                           in ? static_cast<const uint8_t*>(in) + inLength : nullptr);
  std::vector<uint8_t> kout(method == METHOD_BUFFERED ? std::max(inLength, outLength) : outLength);
  if (method == METHOD_BUFFERED && inLength) std::memcpy(kout.data(), in, inLength);
  // Without buffering the data buffer travels both ways (a property set's value is in it).
  if (method != METHOD_BUFFERED && outLength) std::memcpy(kout.data(), out, outLength);
  PIRP irp = IoAllocateIrp(uf->top->StackSize, FALSE);
  auto* sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  sl->FileObject = &uf->file;
  sl->Parameters.DeviceIoControl.IoControlCode = code;
  sl->Parameters.DeviceIoControl.InputBufferLength = inLength;
  sl->Parameters.DeviceIoControl.OutputBufferLength = outLength;
  sl->Parameters.DeviceIoControl.Type3InputBuffer = kin.empty() ? nullptr : kin.data();
  irp->UserBuffer = kout.empty() ? nullptr : kout.data();
  irp->AssociatedIrp.SystemBuffer = method == METHOD_BUFFERED ? irp->UserBuffer : nullptr;
  if (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) irp->MdlAddress = irp->UserBuffer;
  irp->RequestorMode = UserMode;
  NTSTATUS st = call_and_wait(uf->top, irp);
  ULONG_PTR info = irp->IoStatus.Information;
  IoFreeIrp(irp);
  if ((st == STATUS_BUFFER_OVERFLOW || st == STATUS_MORE_ENTRIES) && outLength == 0) {
    if (returned) *returned = ULONG(info);  // the size the caller needs
  } else {
    // An unbuffered data buffer is the caller's own: what the driver (or its DMA) wrote there
    // arrives whole, also past the count it reports (the answer a property set writes into
    // its value, as a crossbar route does).
    const ULONG n = ULONG(std::min<ULONG_PTR>(info, outLength));
    const ULONG copied = method != METHOD_BUFFERED ? outLength : n;
    if (copied && out) std::memcpy(out, kout.data(), copied);
    if (returned) *returned = n;
  }
  set(error, error_from_status(st));
  return NT_SUCCESS(st) && st != STATUS_BUFFER_OVERFLOW ? TRUE : FALSE;
}

// ---- stream requests ----

namespace {

// The stream connection of one pin at the host: requests go out in the order they are
// submitted, the host queues them in that order, and each reply names its request. The
// thread that waits for a reply reads the connection itself while no other does, so a reply
// costs no hand-over between threads.
struct StreamChannel {
  remote::Client conn;
  bool up = false;
  // The run folder whose socket the connection reached: the host looks the client's shared
  // buffers up by name there, so only buffers made in it serve this channel's requests.
  std::string folder;
  std::mutex send_m;
  uint64_t next = 0;  // under send_m
  std::mutex m;
  std::condition_variable cv;
  bool reading = false, broken = false;    // under m
  std::map<uint64_t, remote::Frame> replies;  // under m: replies read for other requests

  bool await(uint64_t seq, remote::Frame* out) {
    std::unique_lock l(m);
    for (;;) {
      if (auto it = replies.find(seq); it != replies.end()) {
        *out = std::move(it->second);
        replies.erase(it);
        return true;
      }
      if (broken) return false;
      if (reading) {
        cv.wait(l);
        continue;
      }
      reading = true;
      l.unlock();
      remote::Frame f;
      const bool ok = conn.receive(&f);
      l.lock();
      reading = false;
      if (ok && f.payload.size() >= 32) {
        uint64_t id = 0;
        std::memcpy(&id, f.payload.data() + 24, 8);
        replies[id] = std::move(f);
      } else {
        broken = true;  // the host went, or sent what no request asked for
      }
      cv.notify_all();
    }
  }
};

std::mutex g_channels_m;
std::map<uint64_t, std::shared_ptr<StreamChannel>> g_channels;  // by the host's pin handle

std::shared_ptr<StreamChannel> channel_of(uint64_t pin, bool fresh) {
  std::lock_guard g(g_channels_m);
  auto& c = g_channels[pin];
  if (!c || fresh || !c->conn.alive()) {
    c = std::make_shared<StreamChannel>();
    c->folder = win::run_folder().string();
    c->up = !c->folder.empty() && c->conn.connect(remote::socket_path());
  }
  return c;
}

void forget_channel(uint64_t pin) {
  std::lock_guard g(g_channels_m);
  g_channels.erase(pin);
}

}  // namespace

// The poll budget of a wait for a request's completion (see Wait).
constexpr int kFramePollRounds = 16384;

struct StreamRequest::State {
  // A request to the host's device: its pin's stream connection and a shared buffer.
  std::shared_ptr<StreamChannel> channel;
  uint64_t seq = 0;
  std::unique_ptr<win::SharedMemory> shm;
  std::string shmName;
  std::string shmFolder;  // the run folder the buffer's file is in
  uint32_t slotSize = 0;
  bool read = true;
  PIRP irp = nullptr;
  KEVENT done;
  IO_STATUS_BLOCK iosb;
  // The driver's copy of the header and of an extended header (the pin's frame information)
  // right behind it.
  struct HeaderCopy {
    KSSTREAM_HEADER h;
    uint8_t extended[kMaxExtendedHeader];
  } kcopy{};
  static_assert(offsetof(HeaderCopy, extended) == sizeof(KSSTREAM_HEADER));
  KSSTREAM_HEADER* user = nullptr;
  std::shared_ptr<UserFile> file;
  bool submitted = false;
};

StreamRequest::StreamRequest() : s_(std::make_unique<State>()) { KeInitializeEvent(&s_->done, NotificationEvent, FALSE); }

StreamRequest::~StreamRequest() {
  if (s_->submitted) {
    Cancel();
    Wait();
  }
  if (s_->irp) IoFreeIrp(s_->irp);
}

BOOL StreamRequest::Submit(HANDLE pin, bool read, KSSTREAM_HEADER* header, DWORD* error) {
  if (s_->submitted) {
    set(error, ERROR_BUSY_);
    return FALSE;
  }
  auto uf = lookup(pin);
  if (!uf) {
    set(error, ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!header || header->Size < sizeof(KSSTREAM_HEADER) || header->Size > sizeof(KSSTREAM_HEADER) + kMaxExtendedHeader ||
      header->Size % 8 || header->FrameExtent > kMaxFrame ||
      header->DataUsed > header->FrameExtent || (header->FrameExtent && !header->Data)) {
    set(error, ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A host's device takes plain headers only.
  if (uf->remote && header->Size != sizeof(KSSTREAM_HEADER)) {
    set(error, ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (uf->remote) return SubmitRemote(uf->remote, read, header, error);
  s_->kcopy.h = *header;
  std::memcpy(s_->kcopy.extended, header + 1, header->Size - sizeof(KSSTREAM_HEADER));
  s_->user = header;
  s_->file = uf;
  if (!s_->irp || s_->irp->StackCount < uf->top->StackSize) {
    if (s_->irp) IoFreeIrp(s_->irp);
    s_->irp = IoAllocateIrp(uf->top->StackSize, FALSE);
  } else {
    IoReuseIrp(s_->irp, STATUS_SUCCESS);
  }
  PIRP irp = s_->irp;
  auto* sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  sl->FileObject = &uf->file;
  sl->Parameters.DeviceIoControl.IoControlCode = read ? IOCTL_KS_READ_STREAM : IOCTL_KS_WRITE_STREAM;
  (read ? sl->Parameters.DeviceIoControl.OutputBufferLength : sl->Parameters.DeviceIoControl.InputBufferLength) =
      header->Size;
  irp->UserBuffer = &s_->kcopy.h;
  irp->RequestorMode = UserMode;
  KeClearEvent(&s_->done);
  irp->UserEvent = &s_->done;
  irp->UserIosb = &s_->iosb;
  s_->submitted = true;
  IoCallDriver(uf->top, irp);
  set(error, ERROR_SUCCESS);
  return TRUE;
}

namespace {

// Shared buffers of finished stream requests, kept for the next ones: a frame to the host
// then costs one message each way, not a buffer file.
struct RemoteSlot {
  std::unique_ptr<win::SharedMemory> shm;
  std::string name;
  std::string folder;  // where the file was made, which need not be the run folder of today
  uint32_t size = 0;
  ~RemoteSlot() {
    shm.reset();
    if (name.empty() || folder.empty()) return;
    const std::string path = folder + "/" + name + ".shm";
    ::unlink(path.c_str());
    ::unlink((path + ".lock").c_str());
  }
};
struct SlotPool {
  std::mutex m;
  std::vector<std::unique_ptr<RemoteSlot>> free;
};
SlotPool& slot_pool() {
  static SlotPool p;
  return p;
}

}  // namespace

// A pooled buffer serves only requests to a host in the run folder it was made in: the host
// of another folder (the process's VANTRA_HOME changed since) looks the name up in its own
// folder, would not find it and refuse every request. Buffers of another folder leave the pool.
void StreamRequest::take_remote_slot(uint32_t size, const std::string& folder, State* st) {
  static std::atomic<uint32_t> counter{0};
  std::unique_ptr<RemoteSlot> slot;
  std::vector<std::unique_ptr<RemoteSlot>> stale;
  {
    auto& p = slot_pool();
    std::lock_guard g(p.m);
    for (auto it = p.free.begin(); it != p.free.end();) {
      if ((*it)->folder != folder) {
        stale.push_back(std::move(*it));
        it = p.free.erase(it);
      } else if (!slot && (*it)->size >= size) {
        slot = std::move(*it);
        it = p.free.erase(it);
      } else {
        ++it;
      }
    }
  }
  stale.clear();  // their files go outside the pool's lock
  if (!slot) {
    slot = std::make_unique<RemoteSlot>();
    slot->name = "ksbuf-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    slot->size = size;
    slot->folder = folder;
    if (win::named_object_path(slot->name, ".shm") == folder + "/" + slot->name + ".shm")
      slot->shm = std::make_unique<win::SharedMemory>(slot->name, size);
  }
  st->shm = std::move(slot->shm);
  st->shmName = std::move(slot->name);
  st->shmFolder = std::move(slot->folder);
  st->slotSize = slot->size;
  slot->name.clear();
}

void StreamRequest::give_remote_slot(State* st) {
  st->channel.reset();
  auto slot = std::make_unique<RemoteSlot>();
  slot->shm = std::move(st->shm);
  slot->name = std::move(st->shmName);
  slot->folder = std::move(st->shmFolder);
  slot->size = st->slotSize;
  st->shmName.clear();
  st->shmFolder.clear();
  if (!slot->shm || !slot->shm->valid()) return;  // the slot goes (file unlinked)
  auto& p = slot_pool();
  std::lock_guard g(p.m);
  if (p.free.size() < 32) p.free.push_back(std::move(slot));
}

BOOL StreamRequest::SubmitRemote(uint64_t pin, bool read, KSSTREAM_HEADER* header, DWORD* error) {
  if (!header->FrameExtent) {
    set(error, ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A stream connection to a host that has gone is replaced once; the buffer is one the
  // connection's host can find.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto ch = channel_of(pin, attempt > 0);
    if (!ch->up) break;
    if (!s_->shm || s_->shmFolder != ch->folder) {
      if (s_->shm) FinishRemote();
      take_remote_slot(header->FrameExtent, ch->folder, s_.get());
      if (!s_->shm || !s_->shm->valid()) break;
      if (!read && header->DataUsed) std::memcpy(s_->shm->data(), header->Data, header->DataUsed);
    }
    std::lock_guard g(ch->send_m);
    const uint64_t seq = ch->next;
    remote::Frame f{remote::kStream, pin, read ? 1u : 0u, {}};
    for (uint32_t v : {header->FrameExtent, header->DataUsed, uint32_t(seq), uint32_t(seq >> 32)})
      for (int i = 0; i < 4; ++i) f.payload.push_back(uint8_t(v >> (8 * i)));
    f.payload.insert(f.payload.end(), s_->shmName.begin(), s_->shmName.end());
    if (!ch->conn.send(f)) continue;
    ++ch->next;
    s_->channel = std::move(ch);
    s_->seq = seq;
    s_->user = header;
    s_->read = read;
    s_->submitted = true;
    set(error, ERROR_SUCCESS);
    return TRUE;
  }
  FinishRemote();
  set(error, ERROR_NOT_READY_);
  return FALSE;
}

void StreamRequest::FinishRemote() { give_remote_slot(s_.get()); }

NTSTATUS StreamRequest::Wait(DWORD ms) {
  if (!s_->submitted) return STATUS_INVALID_DEVICE_STATE;
  if (s_->channel) {
    // The host answers once its kernel completed the request (a stop cancels it there).
    remote::Frame rep;
    NTSTATUS st = STATUS_DEVICE_NOT_CONNECTED;
    if (s_->channel->await(s_->seq, &rep) && rep.payload.size() >= 32) {
      auto get32 = [&](size_t at) {
        uint32_t v = 0;
        std::memcpy(&v, rep.payload.data() + at, 4);
        return v;
      };
      st = NTSTATUS(rep.code);
      KSSTREAM_HEADER* u = s_->user;
      u->DataUsed = std::min(get32(0), u->FrameExtent);
      u->OptionsFlags = get32(4);
      std::memcpy(&u->PresentationTime.Time, rep.payload.data() + 8, 8);
      std::memcpy(&u->Duration, rep.payload.data() + 16, 8);
      if (s_->read && NT_SUCCESS(st) && u->DataUsed) std::memcpy(u->Data, s_->shm->data(), u->DataUsed);
    }
    s_->submitted = false;
    FinishRemote();
    return st;
  }
  if (ms != 0) {
    // A stream's next frame mostly completes within a frame period of the device, which at
    // many times real time outlasts the kernel wait's own poll: the request's flight is
    // polled first (set false, with the header and status written, just before the event),
    // so the completing thread (the device's interrupt and deferred routine) pays no
    // scheduler wake-up per frame. The wait below still decides.
    thread_local win::SpinWait spin(kFramePollRounds);
    PIRP irp = s_->irp;
    spin.spin([irp] { return !irp->inFlight.load(std::memory_order_acquire); });
  }
  LARGE_INTEGER t;
  t.QuadPart = -int64_t(ms) * 10000;
  if (KeWaitForSingleObject(&s_->done, Executive, UserMode, FALSE, ms == INFINITE ? nullptr : &t) == STATUS_TIMEOUT)
    return STATUS_TIMEOUT;
  s_->submitted = false;
  KSSTREAM_HEADER* u = s_->user;
  const KSSTREAM_HEADER& k = s_->kcopy.h;
  u->DataUsed = k.DataUsed;
  u->PresentationTime = k.PresentationTime;
  u->Duration = k.Duration;
  u->OptionsFlags = k.OptionsFlags;
  u->TypeSpecificFlags = k.TypeSpecificFlags;
  if (u->Size > sizeof(KSSTREAM_HEADER)) std::memcpy(u + 1, s_->kcopy.extended, u->Size - sizeof(KSSTREAM_HEADER));
  s_->file.reset();
  return s_->iosb.Status;
}

bool StreamRequest::InFlight() const { return s_->submitted && (s_->channel || KeReadStateEvent(&s_->done) == 0); }

void StreamRequest::Cancel() {
  // A request to the host ends when the pin there stops; its connection cannot take it back.
  if (s_->submitted && !s_->channel && s_->irp) IoCancelIrp(s_->irp);
}

namespace {
NTSTATUS set_pin_property(HANDLE pin, const GUID& set, ULONG id, void* value, ULONG size) {
  KSPROPERTY p{set, id, KSPROPERTY_TYPE_SET};
  ULONG got = 0;
  DWORD error = 0;
  if (DeviceIoControl(pin, IOCTL_KS_PROPERTY, &p, sizeof p, value, size, &got, &error)) return STATUS_SUCCESS;
  return error == ERROR_INVALID_HANDLE ? STATUS_INVALID_HANDLE : STATUS_UNSUCCESSFUL;
}
}  // namespace

NTSTATUS SetPinState(HANDLE pin, KSSTATE state) {
  ULONG v = state;
  return set_pin_property(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, &v, sizeof v);
}

NTSTATUS SetPinClock(HANDLE pin, HANDLE clock) {
  return set_pin_property(pin, KSPROPSETID_Stream, KSPROPERTY_STREAM_MASTERCLOCK, &clock, sizeof clock);
}

}  // namespace ks::user

HRESULT KsSynchronousDeviceControl(HANDLE handle, ULONG code, void* in, ULONG inLength, void* out, ULONG outLength,
                                   ULONG* returned) {
  DWORD error = 0;
  if (ks::user::DeviceIoControl(handle, code, in, inLength, out, outLength, returned, &error)) return S_OK;
  return HRESULT_FROM_WIN32(LONG(error));
}

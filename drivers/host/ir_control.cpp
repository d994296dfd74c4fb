/*
 * Lets another process of the same user press a remote-control key on an emulated card, through a
 * Unix socket in the run folder. start() binds the socket and launches a thread running serve(),
 * which takes one connection at a time, reads one line, passes it to handle() and writes back one
 * reply line. stop() wakes that thread through an eventfd, joins it and only then closes the
 * descriptors. press_ir() is the client side: it sends one request and turns the reply into an
 * exit code.
 */
#include "ir_control.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "hw/bt878.h"
#include "hw/cx23885.h"
#include "hw/cx2388x.h"
#include "win/clock.h"
#include "win/named.h"

namespace devhost {
namespace {

constexpr size_t kMaxLine = 128;
constexpr uint32_t kMaxHoldMs = 10'000;

bool fill_address(sockaddr_un* a, const std::string& path) {
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, which the copy below includes.
  if (path.empty() || path.size() >= sizeof a->sun_path) return false;
  std::memcpy(a->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The infrared receiver of the first card on the machine that has one (a CX2388x, a CX23885
// or a Bt878 card that carries one), found through its register window.
hw::IrReceiver* first_receiver(hw::Machine& m) {
  for (uint8_t bus = 0; bus < 4; ++bus)
    for (uint8_t dev = 0; dev < 32; ++dev) {
      if (!m.function_at(bus, dev, 0)) continue;
      const uint32_t bar = m.config_read(bus, dev, 0, 0x10, 4);
      // Bit 0 marks an I/O-space BAR, and the low four bits of a memory BAR are flags, so only a
      // non-zero memory base is looked up.
      if (bar & 1 || (bar & ~0xFu) == 0) continue;
      auto w = m.window_at(bar & ~0xFu, 1, false);
      if (!w || !w->board) continue;
      if (auto* b = dynamic_cast<hw::Cx88Board*>(w->board)) return &b->ir();
      if (auto* b = dynamic_cast<hw::Cx23885Card*>(w->board)) return &b->ir();
      // A Bt878 card may have no receiver; the scan then goes on to the next device.
      if (auto* b = dynamic_cast<hw::Bt878Card*>(w->board))
        if (hw::IrReceiver* ir = b->ir()) return ir;
    }
  return nullptr;
}

}  // namespace

std::string ir_socket_path() {
  auto folder = win::run_folder();
  return folder.empty() ? std::string() : (folder / "devhost-ir.sock").string();
}

bool IrControl::start(std::string* error) {
  sockaddr_un a;
  const std::string path = ir_socket_path();
  if (!fill_address(&a, path)) {
    if (error) *error = "no run folder for the infrared socket";
    return false;
  }
  // A socket file left by an earlier run would make bind() fail with "address in use".
  unlink(path.c_str());
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  wake_ = eventfd(0, EFD_CLOEXEC);
  if (fd_ < 0 || wake_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0) {
    if (error) *error = std::string("infrared socket: ") + std::strerror(errno);
    // Closes whichever of the two descriptors was opened; the thread does not exist yet, so
    // nothing is joined.
    stop();
    return false;
  }
  thread_ = std::thread([this] { serve(); });
  return true;
}

void IrControl::stop() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    // The join comes before the closes because serve() polls both descriptors until it returns.
    thread_.join();
  }
  if (fd_ >= 0) {
    close(fd_);
    unlink(ir_socket_path().c_str());
  }
  if (wake_ >= 0) close(wake_);
  fd_ = wake_ = -1;
}

void IrControl::serve() {
  for (;;) {
    pollfd fds[2] = {{wake_, POLLIN, 0}, {fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake event is checked first, so a stop wins over a waiting connection.
    if (fds[0].revents) return;
    const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    std::string reply;
    // The kernel supplies the peer's credentials, so the user check doesn't depend on anything the
    // client sends.
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
      reply = "error: another user\n";
    } else {
      // One bounded line; a peer that sends nothing for a second is dropped.
      std::string line;
      char ch = 0;
      pollfd in = {c, POLLIN, 0};
      while (line.size() < kMaxLine && poll(&in, 1, 1000) > 0 && read(c, &ch, 1) == 1 && ch != '\n') line += ch;
      reply = handle(line) + "\n";
    }
    (void)!write(c, reply.data(), reply.size());
    close(c);
  }
}

std::string IrControl::handle(const std::string& line) {
  // The installer hook sees each line first; only a line it gives no answer to is parsed as a key
  // press.
  if (installer_)
    if (auto answer = installer_(line)) return *answer;
  std::istringstream in(line);
  std::string verb, word;
  uint32_t hold = 0;
  if (!(in >> verb >> word >> hold) || verb != "press" || hold > kMaxHoldMs) return "error: bad request";
  char* end = nullptr;
  const unsigned long code = std::strtoul(word.c_str(), &end, 16);
  // The whole word must be hexadecimal and fit 32 bits: "1FE" gives 0x1FE, while "1FG" stops at
  // the G and is refused.
  if (*end || word.empty() || code > 0xFFFFFFFFul) return "error: bad code word";
  hw::IrReceiver* ir = first_receiver(machine_);
  // The USB receiver is asked for only when no card on the machine's buses has one.
  if (!ir && usbReceiver_) ir = usbReceiver_();
  if (!ir) return "error: no board with an infrared receiver";
  ir->press(uint32_t(code));
  // The key stays down for the hold time on the serving thread, so other clients, and a stop(),
  // wait until it is released.
  win::clock().sleep_ms(hold);
  ir->release();
  return "ok";
}

int press_ir(uint32_t word, uint32_t holdMs) {
  sockaddr_un a;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || !fill_address(&a, ir_socket_path()) || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::fprintf(stderr, "vantra-devhost: no host answers on %s\n", ir_socket_path().c_str());
    if (fd >= 0) close(fd);
    return 1;
  }
  char request[64];
  const int n = std::snprintf(request, sizeof request, "press %08X %u\n", word, holdMs);
  std::string reply;
  if (write(fd, request, size_t(n)) == n) {
    char buf[128];
    // The server closes the connection after its reply, so reading to end of file collects all of
    // it.
    ssize_t got;
    while ((got = read(fd, buf, sizeof buf)) > 0) reply.append(buf, size_t(got));
  }
  close(fd);
  if (reply.rfind("ok", 0) == 0) return 0;
  std::fprintf(stderr, "vantra-devhost: %s", reply.empty() ? "no reply\n" : reply.c_str());
  return 1;
}

}  // namespace devhost

// The other process of the ipc tests and benchmark.
//   serve CLASS CAPTION       publish a window and run its loop until WM_CLOSE
//   rawsend SOCKET MSG        connect to a window socket directly and send MSG; prints
//                             "reply N" or "closed"
//   echo SOCKET               plain socket reference: reads a 4-byte length and that many
//                             bytes, answers 8 bytes, until the other end closes
//   send CLASS MSG WP LP      finds the window and sends; prints the answer
//   atom-add NAME | atom-get N | atom-del N | regmsg NAME
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ipc/frame.h"
#include "ipc/ipc.h"
#include "peer_protocol.h"
#include "win/clock.h"
#include "win/sync.h"

namespace {

// Raised by kMark and only read by kMarks, so a test can learn whether a message reached this
// process without changing the count.
int served_marks = 0;

LRESULT peer_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  using namespace peer;
  switch (msg) {
    case kAdd:
      return static_cast<LRESULT>(wparam) + lparam;
    case kSleep:
      // Blocks the thread that runs the window's loop, so a sender with a shorter timeout gives up
      // before the 7 is returned.
      Sleep(static_cast<DWORD>(wparam));
      return 7;
    case kNested: {
      HWND main = FindWindow(kMainClassOtherCase, nullptr);
      // The test's handler sends kAdd back here before it answers, so this thread must serve that
      // message while it waits. With wparam 5: 5 + 1 = 6, times 100 is 600, plus 1 here gives 601.
      return SendMessage(main, kNestedBack, wparam, 0) + 1;
    }
    case kPostBack:
      // Posted, so this handler returns without waiting for the other side. 21 arrives as 42, and
      // the process id shows who posted it.
      PostMessage(FindWindow(kMainClassOtherCase, nullptr), kPostedBack, wparam * 2, GetCurrentProcessId());
      return 0;
    case kMark:
      return ++served_marks;
    case kMarks:
      return served_marks;
    case WM_COPYDATA: {
      const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
      // Answers from the size alone, without reading the data; other tags go through copy_answer,
      // which the test also runs on its own copy to compare.
      if (cds->dwData == kCountOnly) return cds->cbData;
      return copy_answer(cds->dwData, cds->lpData, cds->cbData);
    }
    case WM_CLOSE:
      DestroyWindow(hwnd);
      // Makes GetMessage return 0, which ends the loop in serve and with it the process.
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProc(hwnd, msg, wparam, lparam);
}

int serve(const char* cls, const char* caption) {
  HWND h = CreateWindow(cls, caption, peer_proc);
  if (!h || !ipc::Publish(h)) return 3;
  MSG m;
  while (GetMessage(&m, nullptr, 0, 0) > 0) DispatchMessage(&m);
  return 0;
}

int rawsend(const char* path, UINT msg) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Cuts a path that does not fit but still ends it with a null, so the address is never overrun.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::printf("noconnect %s\n", std::strerror(errno));
    return 2;
  }
  ipc::Frame f;
  f.kind = ipc::FrameKind::kSend;
  f.id = 1;
  f.msg = msg;
  uint8_t header[ipc::kFrameHeaderSize];
  // With payload length 0 the header is the whole message.
  ipc::encode_header(f, 0, header);
  // MSG_NOSIGNAL turns a connection the receiver has already closed into an error return instead
  // of a SIGPIPE that would kill this process. A refusal seen here or at recv prints the same
  // word.
  if (::send(fd, header, sizeof header, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof header)) {
    std::printf("closed\n");
    return 0;
  }
  ipc::FrameDecoder d;
  for (;;) {
    // The decoder lends the space it wants filled next and advance reports how much arrived, so a
    // reply in several pieces just takes more rounds.
    auto w = d.want();
    const ssize_t n = ::recv(fd, w.data(), w.size(), 0);
    if (n <= 0) {
      std::printf("closed\n");
      return 0;
    }
    if (d.advance(static_cast<size_t>(n)) == ipc::FrameDecoder::Result::kFrame) {
      std::printf("reply %lld\n", static_cast<long long>(d.take().lparam));
      return 0;
    }
  }
}

// A stream socket may hand over fewer bytes than asked, so this repeats until n have come. False
// means the other end closed or an error occurred, possibly with part of the buffer filled; n == 0
// succeeds without touching the socket.
bool read_exact(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n) {
    const ssize_t r = ::recv(fd, b, n, 0);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

int echo(const char* path) {
  const int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  ::unlink(path);
  if (::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l, 1) != 0) return 3;
  const int fd = ::accept(l, nullptr, nullptr);
  std::vector<uint8_t> buf;
  uint32_t n = 0;
  // The length is read in the machine's own byte order, which suits a local socket. A length of 0
  // skips the payload read and is still answered, with 0.
  while (read_exact(fd, &n, 4)) {
    buf.resize(n);
    if (!read_exact(fd, buf.data(), n)) break;
    const uint64_t answer = n;
    if (::send(fd, &answer, 8, MSG_NOSIGNAL) != 8) break;
  }
  ::close(fd);
  ::close(l);
  ::unlink(path);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "serve" && argc == 4) return serve(argv[2], argv[3]);
  if (cmd == "echo" && argc == 3) return echo(argv[2]);
  if (cmd == "send" && argc == 6) {
    HWND h = FindWindow(argv[2], nullptr);
    if (!h) return std::printf("not found\n") < 0 ? 1 : 2;
    // Base 0 takes decimal, 0x hexadecimal and leading-zero octal; a minus sign works too, so "-1"
    // as WP becomes all ones.
    const auto num = [](const char* s) { return std::strtoll(s, nullptr, 0); };
    // printf returns a negative count on failure, so the comparison gives exit status 0 when the
    // answer was printed and 1 when not.
    return std::printf("%lld\n", static_cast<long long>(SendMessage(h, static_cast<UINT>(num(argv[3])),
                                                                   static_cast<WPARAM>(num(argv[4])), num(argv[5])))) < 0;
  }
  if (cmd == "rawsend" && argc == 4) return rawsend(argv[2], static_cast<UINT>(std::strtoul(argv[3], nullptr, 0)));
  if (cmd == "atom-add" && argc == 3) return std::printf("%u\n", GlobalAddAtom(argv[2])) < 0;
  if (cmd == "regmsg" && argc == 3) return std::printf("%u\n", RegisterWindowMessage(argv[2])) < 0;
  if (cmd == "atom-get" && argc == 3) {
    std::string buf(8192, '\0');
    const UINT n = GlobalGetAtomName(static_cast<ATOM>(std::strtoul(argv[2], nullptr, 0)), buf.data(), 8192);
    // Writes exactly n characters and no newline, so the caller can compare the output with the
    // name as it stands.
    std::fwrite(buf.data(), 1, n, stdout);
    return n ? 0 : 1;
  }
  if (cmd == "atom-del" && argc == 3) return GlobalDeleteAtom(static_cast<ATOM>(std::strtoul(argv[2], nullptr, 0)));
  std::fprintf(stderr, "usage: ipc_test_peer serve|rawsend|atom-add|atom-get|atom-del|regmsg ...\n");
  return 2;
}

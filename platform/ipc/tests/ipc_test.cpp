// Windows across real processes: the peer program publishes a window, this test finds it and
// talks to it (and it to the test's own window).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <functional>
#include <random>
#include <thread>

#include "ipc/ipc.h"
#include "peer_protocol.h"
#include "vantra/testing.h"
#include "win/clock.h"
#include "win/named.h"
#include "win/process.h"
#include "win/sync.h"

namespace {

namespace fs = std::filesystem;
using namespace peer;

int64_t now_ms() { return win::clock().now() / MILLISECONDS; }

// Runs the caller's message loop until `done` holds or `ms` have passed.
bool pump_until(const std::function<bool()>& done, int ms = 10000) {
  const int64_t end = now_ms() + ms;
  while (!done()) {
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    if (now_ms() > end) return false;
    Sleep(2);
  }
  return true;
}

std::string run_peer(const std::string& args) {
  std::string out;
  vantra::testing::run(vantra::testing::shell_quote(IPC_TEST_PEER) + " " + args, &out);
  return out;
}

class IpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    main_ = CreateWindow(kMainClass, "Main", [this](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      // Sends to the peer again while the peer's send to us and ours to it both wait.
      if (m == kNestedBack) return SendMessage(peer_, kAdd, w, 1) * 100;
      if (m == kPostedBack) {
        posted_back_ = static_cast<int>(w);
        posted_pid_ = static_cast<DWORD>(l);
        return 0;
      }
      return DefWindowProc(h, m, w, l);
    });
    ASSERT_TRUE(ipc::Publish(main_));
    start_peer();
  }

  void start_peer() {
    process_ = win::start_process(IPC_TEST_PEER, {"serve", kPeerClass, kPeerCaption}, &pid_);
    ASSERT_NE(process_, nullptr);
    ASSERT_TRUE(pump_until([&] { return (peer_ = FindWindow("tipcpeer", "IPC PEER")) != nullptr; }));
  }

  void TearDown() override {
    if (process_) {
      if (IsWindow(peer_)) PostMessage(peer_, WM_CLOSE, 0, 0);
      if (WaitForSingleObject(process_, 10000) != WAIT_OBJECT_0) ::kill(static_cast<pid_t>(pid_), SIGKILL);
      WaitForSingleObject(process_, 10000);
      CloseHandle(process_);
    }
    DestroyWindow(main_);
  }

  vantra::testing::TempHome home_;
  HWND main_ = nullptr;
  HWND peer_ = nullptr;
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
  int posted_back_ = 0;
  DWORD posted_pid_ = 0;
};

TEST_F(IpcTest, FindsTheOtherProcessesWindowInAnyCaseAndSends) {
  EXPECT_EQ(FindWindow("TIPCPEER", nullptr), peer_);
  EXPECT_EQ(FindWindowEx(nullptr, nullptr, "TIpcPeer", "ipc peer"), peer_);
  EXPECT_EQ(FindWindow("TIpcPeer", "Other caption"), nullptr);
  EXPECT_EQ(FindWindow(kMainClassOtherCase, nullptr), main_);  // our own comes as the local handle
  EXPECT_TRUE(IsWindow(peer_));
  DWORD pid = 0;
  EXPECT_NE(GetWindowThreadProcessId(peer_, &pid), 0u);
  EXPECT_EQ(pid, pid_);
  EXPECT_EQ(GetWindowClassName(peer_), kPeerClass);

  struct Seen {
    HWND want;
    bool found = false;
  } seen{peer_};
  EnumWindows([](HWND h, LPARAM l) -> BOOL {
    auto* s = reinterpret_cast<Seen*>(l);
    if (h == s->want) s->found = true;
    return TRUE;
  }, reinterpret_cast<LPARAM>(&seen));
  EXPECT_TRUE(seen.found);

  EXPECT_EQ(SendMessage(peer_, kAdd, 40, 2), 42);
  DWORD_PTR result = 0;
  EXPECT_EQ(SendMessageTimeout(peer_, kAdd, 1000, -1, SMTO_NORMAL, 5000, &result), 1);
  EXPECT_EQ(result, 999u);
  EXPECT_TRUE(SendNotifyMessage(peer_, kMark, 0, 0));
  EXPECT_EQ(SendMessage(peer_, kMarks, 0, 0), 1);  // the notify was handled before the send

  // The testers' tool lists both windows with their processes.
  std::string listing;
  ASSERT_EQ(vantra::testing::run(vantra::testing::shell_quote(VANTRA_WINDOWS_TOOL), &listing), 0);
  EXPECT_NE(listing.find("\"TIpcPeer\"  \"Ipc Peer\"  " + std::to_string(pid_) + "  "), std::string::npos) << listing;
  EXPECT_NE(listing.find("\"TIpcTestMain\"  \"Main\"  " + std::to_string(GetCurrentProcessId()) + "  "), std::string::npos);

  EXPECT_TRUE(PostMessage(peer_, kPostBack, 21, 0));
  EXPECT_TRUE(pump_until([&] { return posted_back_ != 0; }));
  EXPECT_EQ(posted_back_, 42);
  EXPECT_EQ(posted_pid_, pid_);
}

TEST_F(IpcTest, WindowPublishedFromAnotherThreadIsServedByTheIoThread) {
  std::atomic<HWND> worker{nullptr};
  std::thread t([&] {
    worker = CreateWindow("TIpcWorker", "Worker", [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      if (m == kAdd) return static_cast<LRESULT>(w) + l;
      if (m == WM_CLOSE) {
        DestroyWindow(h);
        PostQuitMessage(0);
        return 0;
      }
      return DefWindowProc(h, m, w, l);
    });
    MSG m;
    while (GetMessage(&m, nullptr, 0, 0) > 0) DispatchMessage(&m);
  });
  while (!worker) Sleep(1);
  ASSERT_TRUE(ipc::Publish(worker));  // not its owner thread
  EXPECT_EQ(run_peer("send tipcworker " + std::to_string(kAdd) + " 40 2"), "42\n");
  PostMessage(worker, WM_CLOSE, 0, 0);
  t.join();
  EXPECT_EQ(run_peer("send TIpcWorker 0 0 0"), "not found\n");
}

TEST_F(IpcTest, ALoopThatOnlyPeeksWhenWokenIsRungForMessagesFromOtherProcesses) {
  // As a foreign event loop (Qt's) does: sleep until the queue's wake handler rings, then
  // take everything with PeekMessage.
  std::mutex m;
  std::condition_variable cv;
  bool rung = false;
  std::atomic<bool> stop{false};
  std::atomic<HWND> window{nullptr};
  std::thread t([&] {
    SetQueueWakeHandler([&] {
      std::lock_guard g(m);
      rung = true;
      cv.notify_all();
    });
    HWND h = CreateWindow("TIpcPeeker", "Peeker", [](HWND h, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
      return msg == kAdd ? static_cast<LRESULT>(w) + l : DefWindowProc(h, msg, w, l);
    });
    ipc::Publish(h);
    window = h;
    while (!stop) {
      {
        std::unique_lock lk(m);
        win::clock().wait_for_ms(cv, lk, 60000, [&] { return rung; });  // only the bell wakes it
        rung = false;
      }
      MSG msg;
      while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
    }
    DestroyWindow(h);
    SetQueueWakeHandler(nullptr);
  });
  while (!window) Sleep(1);
  const int64_t start = now_ms();
  EXPECT_EQ(run_peer("send tipcpeeker " + std::to_string(kAdd) + " 40 2"), "42\n");
  EXPECT_EQ(run_peer("send TIPCPEEKER " + std::to_string(kAdd) + " 1 2"), "3\n");
  EXPECT_LT(now_ms() - start, 20000);
  stop = true;
  PostMessage(window, WM_NULL, 0, 0);
  t.join();
}

TEST_F(IpcTest, NestedSendIsHandledByTheWaitingThread) {
  // The peer's handler sends back to our window while we wait for its answer, and our
  // handler sends to the peer again on the same connection.
  EXPECT_EQ(SendMessage(peer_, kNested, 5, 0), 601);
}

TEST_F(IpcTest, SendTimesOutAndLaterAnswersAreDropped) {
  DWORD_PTR result = 123;
  const int64_t start = now_ms();
  EXPECT_EQ(SendMessageTimeout(peer_, kSleep, 1500, 0, SMTO_NORMAL, 100, &result), 0);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  EXPECT_LT(now_ms() - start, 1000);
  EXPECT_EQ(result, 123u);
  // The slept message is answered later; the next send gets its own answer, not that one.
  EXPECT_EQ(SendMessage(peer_, kAdd, 1, 2), 3);
}

// Look-ups come in quick succession (a remote program looks windows up for every key): each
// still sees a window withdrawn or published just before it.
TEST_F(IpcTest, QuickLookUpsSeeEveryWithdrawalAndPublishAtOnce) {
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 20; ++i) ASSERT_EQ(FindWindow(kPeerClass, nullptr), peer_);
    ASSERT_TRUE(PostMessage(peer_, WM_CLOSE, 0, 0));
    ASSERT_EQ(WaitForSingleObject(process_, 10000), WAIT_OBJECT_0);
    CloseHandle(process_);
    process_ = nullptr;
    EXPECT_EQ(FindWindow(kPeerClass, nullptr), nullptr) << "round " << round;
    start_peer();
  }
}

TEST_F(IpcTest, PeerKilledMidSendReturnsAtOnceAndLeavesNoWindow) {
  std::atomic<bool> returned{false};
  LRESULT r = -1;
  int64_t returned_at = 0;
  std::thread sender([&] {
    r = SendMessage(peer_, kSleep, 60000, 0);
    returned_at = now_ms();
    returned = true;
  });
  Sleep(300);
  const int64_t killed_at = now_ms();
  ASSERT_EQ(::kill(static_cast<pid_t>(pid_), SIGKILL), 0);
  sender.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(r, 0);
  EXPECT_LT(returned_at - killed_at, 3000);
  WaitForSingleObject(process_, 10000);
  EXPECT_FALSE(IsWindow(peer_));
  EXPECT_EQ(FindWindow(kPeerClass, nullptr), nullptr);
  EXPECT_FALSE(PostMessage(peer_, kAdd, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  // Its socket and record are gone from the run folder; ours stay.
  int sockets = 0;
  for (auto& e : fs::directory_iterator(win::run_folder()))
    if (e.path().extension() == ".sock") ++sockets;
  EXPECT_EQ(sockets, 1);
}

TEST_F(IpcTest, CopyDataCarriesExactlyItsBytes) {
  COPYDATASTRUCT empty{77, 0, nullptr};
  EXPECT_EQ(SendMessage(peer_, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&empty)), kEmptyCopy + 77);

  std::vector<uint8_t> big(1 << 20);
  std::mt19937 rng(5);
  for (auto& b : big) b = static_cast<uint8_t>(rng());
  COPYDATASTRUCT cds{3, static_cast<DWORD>(big.size() - 1), big.data()};  // the last byte stays home
  EXPECT_EQ(SendMessage(peer_, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)), copy_answer(3, big.data(), cds.cbData));
  cds.cbData = static_cast<DWORD>(big.size());
  EXPECT_EQ(SendMessage(peer_, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)), copy_answer(3, big.data(), cds.cbData));

  // Copy-data is never posted, and records that point into our memory never cross.
  EXPECT_FALSE(PostMessage(peer_, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)));
  EXPECT_EQ(GetLastError(), ERROR_MESSAGE_SYNC_ONLY);
  char text[] = "caption";
  EXPECT_EQ(SendMessage(peer_, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)), 0);
  EXPECT_EQ(GetLastError(), ERROR_MESSAGE_SYNC_ONLY);
  EXPECT_EQ(SendMessage(peer_, kAdd, 2, 2), 4);
}

TEST_F(IpcTest, AnotherUsersSenderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the sender as another user (setpriv --reuid)";
  if (!vantra::testing::have_program("setpriv")) GTEST_SKIP() << "setpriv (util-linux) is missing";
  // Open the way to the socket for everyone, so only the receiver's credential check refuses.
  ipc::Unpublish(main_);  // leaves the peer's socket the only one
  fs::path sock;
  for (auto& e : fs::directory_iterator(win::run_folder()))
    if (e.path().extension() == ".sock") sock = e.path();
  ASSERT_FALSE(sock.empty());
  vantra::testing::open_socket_to_everyone(sock);

  const std::string cmd = "setpriv --reuid=65534 --regid=65534 --clear-groups " + vantra::testing::shell_quote(IPC_TEST_PEER) +
                          " rawsend " + vantra::testing::shell_quote(sock.string()) + " " + std::to_string(kMark);
  std::string out;
  vantra::testing::run(cmd, &out);
  EXPECT_EQ(out, "closed\n");
  EXPECT_EQ(SendMessage(peer_, kMarks, 0, 0), 0);
  // The same message from our own user gets through.
  EXPECT_EQ(run_peer("rawsend " + vantra::testing::shell_quote(sock.string()) + " " + std::to_string(kMark)), "reply 1\n");
  EXPECT_EQ(SendMessage(peer_, kMarks, 0, 0), 1);
}

TEST(IpcAtoms, MadeInOneProcessReadAndDeletedInAnother) {
  vantra::testing::TempHome home;
  std::string name = "/Home/Viewer/Recordings";
  while (name.size() < 3000) name += "/Folder With Spaces And CASE";
  name += "/News.TP";
  const ATOM atom = GlobalAddAtom(name.c_str());
  ASSERT_GE(atom, 0xC000);
  std::string lowered = name;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(GlobalFindAtom(lowered.c_str()), atom);
  EXPECT_EQ(run_peer("atom-get " + std::to_string(atom)), name);  // case and length kept
  EXPECT_EQ(run_peer("atom-add " + vantra::testing::shell_quote(lowered)), std::to_string(atom) + "\n");
  run_peer("atom-del " + std::to_string(atom));
  EXPECT_EQ(GlobalFindAtom(name.c_str()), atom);  // one reference left
  run_peer("atom-del " + std::to_string(atom));
  EXPECT_EQ(GlobalFindAtom(name.c_str()), 0);
  char buf[8];
  EXPECT_EQ(GlobalGetAtomName(atom, buf, sizeof buf), 0u);

  EXPECT_EQ(GlobalAddAtom(std::string(kMaxAtomName + 1, 'x').c_str()), 0);
  EXPECT_EQ(GlobalAddAtom("#512"), 512);
  EXPECT_EQ(GlobalGetAtomName(512, buf, sizeof buf), 4u);
  EXPECT_STREQ(buf, "#512");

  const UINT msg = RegisterWindowMessage("MSG_REMOTECONTROL");
  EXPECT_GE(msg, 0xC000u);
  EXPECT_EQ(run_peer("regmsg msg_remotecontrol"), std::to_string(msg) + "\n");
  EXPECT_NE(RegisterWindowMessage("MSG_OTHER"), msg);
}

TEST(IpcRunFolder, TooDeepForASocketMovesToAShortFolderLinkedFromHome) {
  vantra::testing::TempDir base;
  fs::path deep = base.path();
  while (deep.string().size() < 120) deep /= "a-rather-long-folder-name";
  fs::create_directories(deep);
  const char* old = std::getenv("VANTRA_HOME");
  const std::string saved = old ? old : "";
  ::setenv("VANTRA_HOME", deep.c_str(), 1);
  const fs::path run = win::run_folder();
  EXPECT_LT(run.string().size() + 1 + win::kRunNameMax, 108u);
  EXPECT_TRUE(fs::is_symlink(deep / "run"));
  EXPECT_EQ(fs::canonical(deep / "run"), fs::canonical(run));
  EXPECT_EQ(win::run_folder(), run);  // the same answer the next time
  struct stat st {};
  ASSERT_EQ(::stat(run.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A window published there is found by another process.
  HANDLE p = win::start_process(IPC_TEST_PEER, {"serve", kPeerClass, kPeerCaption});
  ASSERT_NE(p, nullptr);
  HWND peer = nullptr;
  EXPECT_TRUE(pump_until([&] { return (peer = FindWindow(kPeerClass, kPeerCaption)) != nullptr; }));
  if (peer) PostMessage(peer, WM_CLOSE, 0, 0);
  EXPECT_EQ(WaitForSingleObject(p, 10000), WAIT_OBJECT_0);
  CloseHandle(p);
  fs::remove_all(run);
  if (old) ::setenv("VANTRA_HOME", saved.c_str(), 1);
  else ::unsetenv("VANTRA_HOME");
}

}  // namespace

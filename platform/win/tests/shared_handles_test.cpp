// Handles are the process's: a library that links the layer on its own (as every plug-in
// does) signals, waits on and closes the same objects as the program that loaded it.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <thread>

#include "win/sync.h"

namespace {

struct Peer {
  Peer() {
    dl = dlopen(HANDLE_PEER, RTLD_NOW | RTLD_LOCAL);
    if (!dl) return;
    set = reinterpret_cast<int (*)(HANDLE)>(dlsym(dl, "PeerSetEvent"));
    make = reinterpret_cast<HANDLE (*)()>(dlsym(dl, "PeerCreateEvent"));
    makeSemaphore = reinterpret_cast<HANDLE (*)()>(dlsym(dl, "PeerCreateSemaphore"));
    wait = reinterpret_cast<DWORD (*)(HANDLE, DWORD)>(dlsym(dl, "PeerWait"));
    close = reinterpret_cast<int (*)(HANDLE)>(dlsym(dl, "PeerClose"));
  }
  ~Peer() {
    if (dl) dlclose(dl);
  }
  void* dl = nullptr;
  int (*set)(HANDLE) = nullptr;
  HANDLE (*make)() = nullptr;
  HANDLE (*makeSemaphore)() = nullptr;
  DWORD (*wait)(HANDLE, DWORD) = nullptr;
  int (*close)(HANDLE) = nullptr;
};

TEST(SharedHandles, EventsCrossModulesBothWaysAndKindsStayApart) {
  Peer peer;
  ASSERT_NE(peer.dl, nullptr) << dlerror();
  ASSERT_TRUE(peer.set && peer.make && peer.makeSemaphore && peer.wait && peer.close);

  // The program's event, signalled by the library, wakes the program's waiter.
  HANDLE mine = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  std::thread waiter([&] { EXPECT_EQ(WaitForSingleObject(mine, INFINITE), WAIT_OBJECT_0); });
  EXPECT_TRUE(peer.set(mine));
  waiter.join();

  // The library's event, signalled by the program, satisfies the library's wait.
  HANDLE theirs = peer.make();
  ASSERT_NE(theirs, nullptr);
  EXPECT_EQ(peer.wait(theirs, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(theirs));
  EXPECT_EQ(peer.wait(theirs, 0), WAIT_OBJECT_0);

  // A semaphore of the library is no event here, and a handle the library closed is gone.
  HANDLE sem = peer.makeSemaphore();
  EXPECT_FALSE(SetEvent(sem));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(ReleaseSemaphore(sem, 1, nullptr));
  EXPECT_EQ(peer.wait(sem, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(peer.close(theirs));
  EXPECT_FALSE(SetEvent(theirs));
  EXPECT_EQ(WaitForSingleObject(theirs, 0), WAIT_FAILED);

  CloseHandle(sem);
  CloseHandle(mine);
}

}  // namespace

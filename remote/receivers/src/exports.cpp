// The receiver library's three exports and the rule that one receiver runs per user: the
// load is held as an exclusive lock on "Remokey.lock" in the run folder, which the system
// frees when the process that holds it ends, so a crashed host leaves no load behind.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "receivers/remokey.h"
#include "pci_remote.h"
#include "serial_remote.h"
#include "usb_remote.h"
#include "win/debug.h"
#include "win/named.h"

#define REMOKEY_EXPORT extern "C" __attribute__((visibility("default")))

namespace remokey {
namespace {

std::mutex g_lock;
int32_t g_count = -1;  // 0 while this process holds the load
int g_lock_fd = -1;
IRemoteReceiver* g_receiver = nullptr;

bool TakeLoad() {
  const auto folder = win::run_folder();
  if (folder.empty()) return false;
  const int fd = open((folder / "Remokey.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  g_lock_fd = fd;
  g_count = 0;
  return true;
}

int32_t GiveLoad() {
  if (g_lock_fd >= 0) close(g_lock_fd);  // closing frees the lock
  g_lock_fd = -1;
  g_count = -1;
  return g_count;
}

IRemoteReceiver* MakeReceiver(int32_t type) {
  if (type == kTypeBoard) return new CPCIRemote;
  if (type == kTypeUsb) return new CUsbRemote;
  return new CSerialRemote;
}

}  // namespace
}  // namespace remokey

using namespace remokey;

REMOKEY_EXPORT IRemoteReceiver* Load_Remokey(HWND window, int32_t type) {
  std::lock_guard g(g_lock);
  if (g_count >= 0 || !TakeLoad()) {
    if (g_count >= 0) OutputDebugStringA("Remote is already loading (RefCount:0)\n");
    MessageBox(nullptr, "InterlockedIncrement", "ERROR", MB_ICONERROR);
    return nullptr;
  }
  delete g_receiver;  // stopped by an earlier Stop_Remokey
  g_receiver = MakeReceiver(type);
  if (!g_receiver) {
    GiveLoad();
    return nullptr;
  }
  if (g_receiver->InitPort(window, type) || type == kTypeBoard) {
    g_receiver->StartMonitoring();
    return g_receiver;
  }
  delete g_receiver;
  g_receiver = nullptr;
  GiveLoad();
  return nullptr;
}

REMOKEY_EXPORT int32_t Stop_Remokey() {
  std::lock_guard g(g_lock);
  if (g_count < 0) return g_count;
  if (g_receiver) g_receiver->StopMonitoring();
  return GiveLoad();
}

REMOKEY_EXPORT int32_t Unload_Remokey() {
  std::lock_guard g(g_lock);
  if (g_count < 0) return g_count;
  if (g_receiver) g_receiver->StopMonitoring();
  delete g_receiver;
  g_receiver = nullptr;
  return GiveLoad();
}

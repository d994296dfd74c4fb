// The receiver library "Remokey.so": turns the signals of a remote-control receiver into
// WM_REMOTE_KEY messages (wParam key code, lParam code-set byte: 0 from a serial receiver) for
// one host window. The host loads it by file name and binds the three plain exports. One
// receiver runs per user at a time: the load is held by a lock file under VANTRA_HOME/run that
// the system frees when the holding process ends.
#pragma once

#include <cstdint>

#include "win/types.h"

namespace remokey {

// Receiver types of Load_Remokey; every other value is the number n of serial port "COMn".
constexpr int32_t kTypeUsb = 5;
constexpr int32_t kTypeBoard = 6;

// Slot order as the host calls them.
class IRemoteReceiver {
 public:
  virtual ~IRemoteReceiver() = default;
  virtual int32_t InitPort(HWND window, int32_t parameter) = 0;
  virtual int32_t StartMonitoring() = 0;
  virtual int32_t StopMonitoring() = 0;
  virtual int32_t DeviceChangeEvent() = 0;
};

}  // namespace remokey

extern "C" {
remokey::IRemoteReceiver* Load_Remokey(HWND window, int32_t type);
int32_t Stop_Remokey();
int32_t Unload_Remokey();
}

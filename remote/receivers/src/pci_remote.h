// CPCIRemote: the board's own infrared receiver (receiver type 6). Its front object finds the
// board by its "RMC" setting; one worker starts it, retries every 2 seconds while no board
// answers, polls it for codes and sends each key whose b1 is 1 and b2 a code set (0xF9, 0xFC,
// 0xFE) to the host window. The worker's sleeps end at once when the receiver is stopped, and
// the worker is joined before the front object goes.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "oska_remote.h"
#include "receivers/remokey.h"
#include "usb_remote.h"

namespace remokey {

// The key a board receiver's code word carries: b1 = 1 and b2 one of the three code sets.
std::optional<HidKey> DecodePciWord(uint32_t word);

class CPCIRemote final : public IRemoteReceiver {
 public:
  ~CPCIRemote() override;
  int32_t InitPort(HWND window, int32_t kind) override;
  int32_t StartMonitoring() override;
  int32_t StopMonitoring() override;
  int32_t DeviceChangeEvent() override { return 0; }

 private:
  void Worker();
  bool Sleep(uint32_t ms);  // false once stopped
  bool RunOskaRemote();
  void StopOskaRemote();

  HWND window_ = nullptr;
  int32_t kind_ = kTypeBoard;
  std::unique_ptr<COskaRemote> front_;
  bool initialised_ = false, running_ = false;
  std::mutex m_;
  std::condition_variable wake_;
  bool stop_ = true;
  std::thread worker_;
};

}  // namespace remokey

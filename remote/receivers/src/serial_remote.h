// CSerialRemote: the receiver on a serial port. One reader thread takes the bytes as they
// arrive, pairs them (PairDecoder) and posts each confirmed key to the host window as
// WM_REMOTE_KEY with lParam 0. StopMonitoring ends the reader; the destructor closes the port.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "pair_decoder.h"
#include "receivers/remokey.h"
#include "serial_port.h"

namespace remokey {

class CSerialRemote final : public IRemoteReceiver {
 public:
  // Opening waits this long first, as the receiver's host expects of a port switch.
  static constexpr uint32_t kOpenDelayMs = 2000;

  CSerialRemote();
  ~CSerialRemote() override;
  int32_t InitPort(HWND window, int32_t port) override;
  int32_t StartMonitoring() override;
  int32_t StopMonitoring() override;
  int32_t DeviceChangeEvent() override { return 1; }

 private:
  void Reader();
  void StopReader();

  std::mutex port_lock_;  // every call on the port
  SerialPort port_;
  HWND window_ = nullptr;
  int32_t number_ = 0;
  PairDecoder decoder_;
  int wake_ = -1;  // eventfd: the reader's shutdown
  std::thread reader_;
};

}  // namespace remokey

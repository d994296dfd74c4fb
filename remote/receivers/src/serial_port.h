// A serial port named as the receiver's host names it ("COMn"), opened on Linux as the device
// path the settings give (HKCU "Software\Vantra\Remote\Serial Ports", value "COMn"), by
// default /dev/ttyS<n-1>. The path is outside input: only a character device under /dev/ is
// opened. The port is held exclusively (TIOCEXCL and a lock on the open file), read only and
// set to 9600 baud, 8 data bits, no parity, 1 stop bit, raw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace remokey {

inline constexpr const char* kSerialPortsKey = "Software\\Vantra\\Remote\\Serial Ports";

// The device path for port n; empty when n names no port or the setting is unsafe.
std::string SerialDevicePath(int32_t n);

class SerialPort {
 public:
  SerialPort() = default;
  ~SerialPort() { Close(); }
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens and configures port n; false (closed) when it cannot be had.
  bool Open(int32_t n);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  // Drops what waits in both directions.
  void Purge();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace remokey

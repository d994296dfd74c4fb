/*
 * Turns a port number into a device path and opens that device as an exclusive, raw, non-blocking
 * input. Open closes the earlier port first and stores the descriptor only after the checks and
 * settings have succeeded, so a failed Open leaves the port closed.
 */
#include "serial_port.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>

#include "registry/reg_key.h"
#include "win/debug.h"

namespace remokey {

std::string SerialDevicePath(int32_t n) {
  if (n < 1 || n > 255) return {};
  const std::string name = "COM" + std::to_string(n);
  vantra::registry::RegKey key;
  std::string path = "/dev/ttyS" + std::to_string(n - 1);
  if (key.OpenKeyReadOnly(kSerialPortsKey))
    if (auto set = key.ReadString(name)) path = *set;
  // Only a device under /dev, without a way out of it.
  const std::filesystem::path p(path);
  if (!p.is_absolute() || path.rfind("/dev/", 0) != 0) return {};
  // The prefix test alone would let /dev/../etc/x through.
  for (const auto& part : p)
    if (part == "..") return {};
  return path;
}

bool SerialPort::Open(int32_t n) {
  Close();
  const std::string path = SerialDevicePath(n);
  if (path.empty()) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  termios t{};
  // Checked on the open descriptor, so the result holds for the very node that was opened. LOCK_NB
  // makes a port locked elsewhere fail at once instead of waiting.
  const bool ok = fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                  ioctl(fd, TIOCEXCL) == 0 && tcgetattr(fd, &t) == 0;
  if (!ok) {
    ::close(fd);
    return false;
  }
  cfmakeraw(&t);
  t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  // With VMIN and VTIME both 0, a read returns at once with whatever has arrived.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (cfsetispeed(&t, B9600) != 0 || cfsetospeed(&t, B9600) != 0 || tcsetattr(fd, TCSANOW, &t) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  Purge();
  return true;
}

void SerialPort::Purge() {
  if (fd_ >= 0) tcflush(fd_, TCIOFLUSH);
}

void SerialPort::Close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

}  // namespace remokey

// The device host's socket: one host per user serves the kernel-streaming devices it runs to
// the user's other processes over a Unix socket in the run folder. Requests and replies are
// frames of a fixed 24-byte little-endian header (magic, operation, handle, code, payload
// length) and a payload of at most kMaxPayload bytes; the decoder stops at the first frame
// it cannot trust. Peers must be the same user (SO_PEERCRED). A client's handles, and the
// kernel objects behind them, end with its connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ks/avstream.h"

namespace ks::remote {

constexpr uint32_t kMagic = 0x48534B56;  // "VKSH"
constexpr size_t kHeaderSize = 24;
constexpr uint32_t kMaxPayload = 4u << 20;
constexpr uint32_t kReply = 0x80000000;

enum Op : uint32_t {
  kList = 1,   // payload: category GUID; reply: "path\0friendly name\0" pairs
  kOpen = 2,   // payload: device path; reply handle
  kClose = 3,  // handle
  kIoctl = 4,  // handle, code; payload: u32 in length, u32 out length, in bytes, out bytes
  kPin = 5,    // handle of a filter; payload: KSPIN_CONNECT + KSDATAFORMAT; reply handle
  kStream = 6, // handle of a pin, code 1 read / 0 write; payload: u32 frame extent, u32 data used,
               // u64 request number, name of the client's shared buffer; reply: code = status,
               // payload: u32 data used, u32 options, u64 presentation time, u64 duration,
               // u64 request number. A connection that sends these carries them only: the
               // host queues them in the order they arrive and answers each when it completes.
};

struct Frame {
  uint32_t op = 0;
  uint64_t handle = 0;
  uint32_t code = 0;  // control code in requests, Win32 error in replies
  std::vector<uint8_t> payload;
};

std::vector<uint8_t> encode(const Frame& f);

// Byte stream to frames; false (and error()) at the first header that cannot be trusted.
class Decoder {
 public:
  bool feed(const uint8_t* data, size_t size, std::vector<Frame>* out);
  const std::string& error() const { return error_; }

 private:
  std::vector<uint8_t> buf_;
  std::string error_;
};

// The socket path of this user's host (empty when there is no usable run folder).
std::string socket_path();

// Serves the devices of this process on socket_path() until destroyed.
class Server {
 public:
  Server();
  ~Server();
  bool start(std::string* error = nullptr);
  void stop();
  size_t clients() const;

 private:
  struct Client;
  void accept_loop();
  void serve(Client* c);
  int listen_fd_ = -1;
  std::string path_;
  std::atomic<bool> stopping_{false};
  std::thread accept_;
  mutable std::mutex m_;
  std::vector<std::unique_ptr<Client>> clients_;
};

// A process's connection to the host: synchronous requests, one at a time.
class Client {
 public:
  ~Client();
  bool connect(const std::string& path = socket_path());
  // False once a request failed on the connection (the host went): a new one is needed.
  bool alive() const { return fd_ >= 0 && !broken_; }
  // True when the host has closed its end (it ended), which alive() learns only at a request.
  bool peer_gone() const;
  struct Device {
    std::string path, friendlyName;
  };
  std::vector<Device> list(const GUID& category);
  uint64_t open(const std::string& path, DWORD* error);
  uint64_t create_pin(uint64_t filter, const KSPIN_CONNECT& connect, const KSDATAFORMAT* format, DWORD* error);
  bool close(uint64_t handle);
  // Frames one way or the other, for a connection that carries stream requests only: one
  // thread may send while another receives.
  bool send(const Frame& request);
  bool receive(Frame* reply);
  // As ks::user::DeviceIoControl, over the host.
  BOOL ioctl(uint64_t handle, ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength,
             ULONG* returned, DWORD* error);

 private:
  bool call(const Frame& request, Frame* reply);
  // A request answered with a handle (0 and *error on failure).
  uint64_t handle_call(const Frame& request, DWORD* error);
  int fd_ = -1;
  std::atomic<bool> broken_{false};
  std::mutex m_;
  Decoder decoder_;
  std::vector<Frame> pending_;  // frames decoded from one read beyond the one returned
};

}  // namespace ks::remote

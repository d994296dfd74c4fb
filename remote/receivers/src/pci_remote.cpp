/*
 * Takes key codes from a board through one COskaRemote and sends them to the host window from a
 * single worker thread. InitPort probes for the board, RunOskaRemote starts it, and PollOnce then
 * fetches, decodes and sends. StopMonitoring sets the stop flag, wakes and joins the worker, and
 * only then lets the front object go, because the worker uses it without a lock.
 */
#include "pci_remote.h"

#include "win/clock.h"
#include "win/debug.h"
#include "win/messages.h"
#include "win/window.h"

namespace remokey {

std::optional<HidKey> DecodePciWord(uint32_t word) {
  if (word == 0 || word == kNoCode) return std::nullopt;
  // 0x12FC01F9 splits into b1 = 0x01, b2 = 0xFC and b3 = 0x12: key 0x12 of set 0xFC. The lowest
  // byte is not looked at.
  const uint8_t b1 = uint8_t(word >> 8), b2 = uint8_t(word >> 16), b3 = uint8_t(word >> 24);
  if (b1 != 1 || (b2 != 0xF9 && b2 != 0xFC && b2 != 0xFE)) return std::nullopt;
  return HidKey{b3, b2};
}

CPCIRemote::~CPCIRemote() { StopMonitoring(); }

int32_t CPCIRemote::InitPort(HWND window, int32_t kind) {
  if (initialised_) return 1;
  kind_ = kind;
  window_ = window;
  if (!front_) front_ = std::make_unique<COskaRemote>();
  int32_t k = kind;
  if (front_->SetInfo(1, &k) != 0) return 0;
  initialised_ = true;
  return 1;
}

int32_t CPCIRemote::StartMonitoring() {
  {
    std::lock_guard g(m_);
    stop_ = false;
  }
  if (!worker_.joinable()) worker_ = std::thread([this] { Worker(); });
  return 1;
}

int32_t CPCIRemote::StopMonitoring() {
  {
    std::lock_guard g(m_);
    stop_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  StopOskaRemote();
  return 1;
}

bool CPCIRemote::Sleep(uint32_t ms) {
  std::unique_lock g(m_);
  return !win::clock().wait_for_ms(wake_, g, ms, [this] { return stop_; });
}

bool CPCIRemote::RunOskaRemote() {
  if (front_ && !running_ && front_->Run() == 0) running_ = true;
  return running_;
}

void CPCIRemote::StopOskaRemote() {
  if (running_ && front_) {
    front_->Stop();
    front_.reset();
  }
  running_ = false;
  initialised_ = false;
}

void CPCIRemote::Worker() {
  for (;;) {
    if (!running_) {
      // InitPort returns at once after a good probe, so when only the start failed, just Run is
      // tried again.
      if (window_ && InitPort(window_, kind_)) RunOskaRemote();
      if (!Sleep(2000)) return;
      continue;
    }
    const int ms = PollOnce(*front_, DecodePciWord, window_, [this] {
      std::lock_guard g(m_);
      return stop_;
    });
    if (ms < 0 || !Sleep(uint32_t(ms))) return;
  }
}

}  // namespace remokey

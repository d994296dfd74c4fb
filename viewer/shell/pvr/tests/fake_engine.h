// A stand-in engine library for the binding's tests: it exports IPvrHandler2, records every
// call, answers from a small state the test sets (or from a script function), and posts
// messages 3024/3025 through a function the test gives.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "api/pvr.h"

struct FakeCall {
  int32_t index, command;
  intptr_t param;
  uint32_t id;                   // property id of 2064/2065
  std::vector<uint8_t> payload;  // bytes of a set (size from FakeEngine::setSizes, 4 by default)
};

struct FakeEngine {
  std::vector<FakeCall> calls;
  // When set and it returns a value, that value answers the call.
  std::function<std::optional<int32_t>(int32_t index, int32_t command, intptr_t param)> script;
  int32_t createResult = 0, instance = 0;
  uint32_t motion = 0, channel = 0;
  int32_t rate = 1000;
  std::map<uint32_t, std::vector<uint8_t>> props;  // answers of 2064 by id
  std::map<uint32_t, uint32_t> propResults;         // results of 2064 by id (0 by default)
  std::map<uint32_t, size_t> setSizes;
  std::map<int32_t, int32_t> locks;                  // 2049 answers by channel
  std::deque<pvr::PvrEventArgs> events;
  HWND notify = nullptr, preview = nullptr;
  std::function<void(HWND, UINT, WPARAM, LPARAM)> post;
  // Paints the preview window when playback starts (the test draws through its platform).
  std::function<void(HWND)> paint;

  void Post(UINT msg, WPARAM w, LPARAM l) {
    if (post && notify) post(notify, msg, w, l);
  }
  template <class T> void Prop(uint32_t id, const T& v) {
    auto p = reinterpret_cast<const uint8_t*>(&v);
    props[id].assign(p, p + sizeof v);
  }
  // The 32-bit values the binding set for property `id`, in order.
  std::vector<int32_t> Writes(uint32_t id) const {
    std::vector<int32_t> v;
    for (const auto& c : calls)
      if (c.command == pvr::PVR_SET_INFO && c.id == id && c.payload.size() >= 4) {
        int32_t x = 0;
        std::memcpy(&x, c.payload.data(), 4);
        v.push_back(x);
      }
    return v;
  }
  size_t Count(int32_t command, uint32_t id = 0) const {
    size_t n = 0;
    for (const auto& c : calls) n += c.command == command && (id == 0 || c.id == id);
    return n;
  }
  void Reset() { *this = FakeEngine{}; }
};

using FakeEngineStateFn = FakeEngine* (*)();

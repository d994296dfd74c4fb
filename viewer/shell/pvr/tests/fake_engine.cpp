/*
 * Plays the engine side of the binding's calls inside a loadable library. A test fetches the one
 * state object through the exported accessor, fills in answers, and then reads back what the
 * binding sent. A call to the handler is first logged, with the bytes of a property write copied
 * out, then offered to the test's script, and last answered by a switch over the shared state.
 * Commands that play, stop or tune change that state, so a later query sees their effect.
 */
#include "fake_engine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace pvr;

extern "C" __attribute__((visibility("default"))) FakeEngine* FakeEngineState() {
  static FakeEngine engine;
  return &engine;
}

#ifndef FAKE_ENGINE_NO_ENTRY
extern "C" __attribute__((visibility("default"))) int32_t IPvrHandler2(int32_t index, int32_t command, intptr_t param) {
  FakeEngine& e = *FakeEngineState();
  FakeCall call{index, command, param, 0, {}};
  if ((command == PVR_GET_INFO || command == PVR_SET_INFO) && param) {
    const auto* a = reinterpret_cast<const PvrInfoArgs*>(param);
    call.id = static_cast<uint32_t>(a->id);
    if (command == PVR_SET_INFO && a->value) {
      auto it = e.setSizes.find(call.id);
      // The length comes from the test, not from the call: a block longer than four bytes needs
      // its size in setSizes beforehand, or just its first four bytes are kept.
      const size_t n = it == e.setSizes.end() ? 4 : it->second;
      auto* p = static_cast<const uint8_t*>(a->value);
      call.payload.assign(p, p + n);
    }
  }
  e.calls.push_back(call);
  // Tests in another process read the video rectangles the viewer sent from a file they name.
  if (const char* file = std::getenv("VANTRA_FAKE_ENGINE_RECTS"); file && command == PVR_SET_WINDOW_RECT && param)
    if (FILE* f = std::fopen(file, "a")) {
      const auto* r = reinterpret_cast<const PvrRectArgs*>(param);
      std::fprintf(f, "%d %d %d %d\n", r->left, r->top, r->right, r->bottom);
      std::fclose(f);
    }
  // The script sees the call after it is logged. A value it returns skips the switch and its state
  // changes; nullopt falls through to the normal answer.
  if (e.script)
    if (auto r = e.script(index, command, param)) return *r;
  switch (command) {
    case PVR_CREATE:
      return e.createResult;
    case PVR_GET_INSTANCE:
      *reinterpret_cast<int32_t*>(param) = e.instance;
      return 0;
    case PVR_GET_MOTION:
      *reinterpret_cast<uint32_t*>(param) = e.motion;
      return 0;
    case PVR_GET_CHANNEL:
      *reinterpret_cast<uint32_t*>(param) = e.channel;
      return 0;
    case PVR_SET_CHANNEL:
      e.channel = static_cast<uint32_t>(param);
      return 0;
    case PVR_GET_RATE:
      *reinterpret_cast<int32_t*>(param) = e.rate;
      return 0;
    case PVR_PLAY:
      e.motion = 1;
      if (e.paint && e.preview) e.paint(e.preview);
      return 0;
    case PVR_SET_WINDOW:
      e.preview = reinterpret_cast<HWND>(param);
      return 0;
    case PVR_STOP:
      e.motion = 0;
      return 0;
    case PVR_SET_INFO:
      // StopRecord: the recording ends and live playback (running or paused) goes on.
      if (call.id == 0xC0000017 && (e.motion == 3 || e.motion == 7)) e.motion -= 2;
      return 0;
    case PVR_SET_NOTIFY_WINDOW:
      e.notify = reinterpret_cast<HWND>(param);
      return 0;
    case PVR_IS_CHANNEL_LOCKED: {
      auto* a = reinterpret_cast<PvrLockArgs*>(param);
      auto it = e.locks.find(a->channel);
      a->result = it == e.locks.end() ? 0 : it->second;
      return 0;
    }
    case PVR_GET_EVENT: {
      auto* a = reinterpret_cast<PvrEventArgs*>(param);
      if (e.events.empty()) {
        a->code = -1;
      } else {
        *a = e.events.front();
        e.events.pop_front();
      }
      return 0;
    }
    case PVR_GET_INFO: {
      const auto* a = reinterpret_cast<const PvrInfoArgs*>(param);
      auto it = e.props.find(call.id);
      // An id without an entry leaves the caller's buffer untouched and by default still returns
      // 0, so the caller reads whatever it put there beforehand.
      if (it != e.props.end() && a->value) std::memcpy(a->value, it->second.data(), it->second.size());
      auto r = e.propResults.find(call.id);
      return r == e.propResults.end() ? 0 : static_cast<int32_t>(r->second);
    }
    default:
      return 0;
  }
}
#endif

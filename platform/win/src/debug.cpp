/*
 * Routes debug output and message boxes to replaceable callbacks. One mutex guards the sink, the
 * box handler and the record of boxes; callbacks are copied out under it and called after it is
 * released, so they may call back into these functions. A box without a handler is recorded and
 * answered with its default button.
 */
#include "win/debug.h"

#include <memory>
#include <mutex>

#include "win/text.h"

namespace win {

namespace {
struct Globals {
  std::mutex m;
  DebugSink sink;
  MessageBoxHandler box;
  std::vector<MessageBoxRequest> recorded;
};
Globals& globals() {
  // Allocated once and not freed, so debug output still works from destructors that run at exit.
  static auto* g = new Globals;
  return *g;
}

// The button a box answers when nobody is asked: its default button.
int default_button(UINT type) {
  static const int buttons[][3] = {
      {IDOK, IDOK, IDOK},         {IDOK, IDCANCEL, IDCANCEL}, {IDABORT, IDRETRY, IDIGNORE},
      {IDYES, IDNO, IDCANCEL},    {IDYES, IDNO, IDNO},        {IDRETRY, IDCANCEL, IDCANCEL},
  };
  const UINT kind = type & 0xF;
  const UINT def = (type >> 8) & 0xF;
  if (kind > 5) return IDOK;
  // Type 0x104 has kind 4 and def 1, which gives IDNO. Kinds with fewer than three buttons repeat
  // the last one, so a def of 2 stays within the row.
  return buttons[kind][def > 2 ? 0 : def];
}
}  // namespace

DebugSink set_debug_sink(DebugSink sink) {
  Globals& g = globals();
  std::lock_guard lk(g.m);
  std::swap(g.sink, sink);
  return sink;
}

struct DebugCapture::State {
  std::mutex m;
  std::vector<std::string> lines;
};

DebugCapture::DebugCapture() : state_(std::make_shared<State>()) {
  // The sink shares ownership of the state, so a copy still running after the capture is destroyed
  // writes to live memory.
  previous_ = set_debug_sink([s = state_](std::string_view text) {
    std::lock_guard lk(s->m);
    s->lines.emplace_back(text);
  });
}
// Puts back the sink found at construction, so nested captures must end in reverse order.
DebugCapture::~DebugCapture() { set_debug_sink(std::move(previous_)); }

std::vector<std::string> DebugCapture::lines() const {
  std::lock_guard lk(state_->m);
  return state_->lines;
}

MessageBoxHandler set_message_box_handler(MessageBoxHandler handler) {
  Globals& g = globals();
  std::lock_guard lk(g.m);
  std::swap(g.box, handler);
  return handler;
}

std::vector<MessageBoxRequest> recorded_message_boxes() {
  Globals& g = globals();
  std::lock_guard lk(g.m);
  return g.recorded;
}

void clear_recorded_message_boxes() {
  Globals& g = globals();
  std::lock_guard lk(g.m);
  g.recorded.clear();
}

}  // namespace win

void OutputDebugStringA(const char* text) {
  win::DebugSink sink;
  {
    auto& g = win::globals();
    std::lock_guard lk(g.m);
    sink = g.sink;
  }
  if (sink) sink(text ? text : "");
}

void OutputDebugStringW(const WCHAR* text) {
  if (!text) return OutputDebugStringA(nullptr);
  size_t n = 0;
  while (text[n]) ++n;
  OutputDebugStringA(win::utf16_to_utf8(std::u16string_view(text, n)).c_str());
}

int MessageBox(HWND owner, const char* text, const char* caption, UINT type) {
  win::MessageBoxRequest req{owner, text ? text : "", caption ? caption : "Error", type};
  win::MessageBoxHandler handler;
  {
    auto& g = win::globals();
    std::lock_guard lk(g.m);
    handler = g.box;
    if (!handler) g.recorded.push_back(req);
  }
  return handler ? handler(req) : win::default_button(type);
}

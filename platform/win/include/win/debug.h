// Debug output and message boxes. Debug text goes to a trace sink that is silent unless one
// is installed (tests capture it). A message box may be raised from any thread: the handler
// decides how it is shown; window programs install one that asks the user on their GUI
// thread, and without one the box is recorded and answered with its default button.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "win/types.h"

namespace win {

using DebugSink = std::function<void(std::string_view text)>;
// Installs the sink (null: silent); returns the previous one.
DebugSink set_debug_sink(DebugSink sink);

// Collects debug output for its lifetime (tests).
class DebugCapture {
 public:
  DebugCapture();
  ~DebugCapture();
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;
  std::vector<std::string> lines() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  DebugSink previous_;
};

struct MessageBoxRequest {
  HWND owner;
  std::string text;
  std::string caption;
  UINT type;
};
using MessageBoxHandler = std::function<int(const MessageBoxRequest&)>;
// Installs the handler (null: record and answer the default button); returns the previous one.
MessageBoxHandler set_message_box_handler(MessageBoxHandler handler);
// The boxes raised while no handler was installed, oldest first.
std::vector<MessageBoxRequest> recorded_message_boxes();
void clear_recorded_message_boxes();

}  // namespace win

void OutputDebugStringA(const char* text);
void OutputDebugStringW(const WCHAR* text);
inline void OutputDebugString(const char* text) { OutputDebugStringA(text); }

constexpr UINT MB_OK = 0x0;
constexpr UINT MB_OKCANCEL = 0x1;
constexpr UINT MB_ABORTRETRYIGNORE = 0x2;
constexpr UINT MB_YESNOCANCEL = 0x3;
constexpr UINT MB_YESNO = 0x4;
constexpr UINT MB_RETRYCANCEL = 0x5;
constexpr UINT MB_ICONERROR = 0x10;
constexpr UINT MB_ICONQUESTION = 0x20;
constexpr UINT MB_ICONWARNING = 0x30;
constexpr UINT MB_ICONINFORMATION = 0x40;
constexpr UINT MB_DEFBUTTON1 = 0x000;
constexpr UINT MB_DEFBUTTON2 = 0x100;
constexpr UINT MB_DEFBUTTON3 = 0x200;
constexpr UINT MB_TOPMOST = 0x40000;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// Shows (through the installed handler) a box and returns the button chosen.
int MessageBox(HWND owner, const char* text, const char* caption, UINT type);

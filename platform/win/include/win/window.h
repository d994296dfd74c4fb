// In-process windows and messages: window handles in a table, one message queue per thread
// that owns windows, post and send (a send from another thread blocks until the owner's loop
// has handled it, or until a time-out), the GetMessage / PeekMessage / DispatchMessage loop,
// and timers that fire through that loop. Engine and filters notify "the viewer's window"
// this way. Finding windows of other processes is not part of this layer.
#pragma once

#include <functional>
#include <string>

#include "win/error.h"
#include "win/types.h"

// A window procedure.
using WndProc = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};

// Message numbers of the platform that the system handles.
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_ACTIVATE = 0x0006;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUERYENDSESSION = 0x0011;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_ENDSESSION = 0x0016;
constexpr UINT WM_COPYDATA = 0x004A;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_KEYUP = 0x0101;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_SYSCOMMAND = 0x0112;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_POWERBROADCAST = 0x0218;
constexpr UINT WM_DEVICECHANGE = 0x0219;
constexpr UINT WM_HOTKEY = 0x0312;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;
constexpr UINT SMTO_NORMAL = 0x0000;
constexpr UINT SMTO_BLOCK = 0x0001;
constexpr UINT SMTO_ABORTIFHUNG = 0x0002;

// Creates a window owned by the calling thread; `proc` receives WM_CREATE before this returns.
// The class name and caption are kept for the programs that look windows up.
HWND CreateWindow(const std::string& class_name, const std::string& caption, WndProc proc);
// Only the owning thread may destroy a window: WM_DESTROY is handled, then the handle is dead,
// its timers and queued messages are dropped and sends waiting on it return 0.
BOOL DestroyWindow(HWND hwnd);
BOOL IsWindow(HWND hwnd);
DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* process_id);  // owner thread id; 0 if none
std::string GetWindowClassName(HWND hwnd);
std::string GetWindowCaption(HWND hwnd);
// WM_CLOSE destroys the window; everything else answers 0.
LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

// Queues a message for the window's owner thread (FALSE and ERROR_INVALID_WINDOW_HANDLE
// for a dead handle).
BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
// From the owner thread: calls the procedure. From another thread: waits until the owner's
// loop has handled it, handling messages sent to the caller's own windows meanwhile. Returns
// 0 when the window is or becomes dead.
LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
// As SendMessage, giving up after `timeout_ms`: returns 0 with ERROR_TIMEOUT, and a message
// not yet picked up is withdrawn.
LRESULT SendMessageTimeout(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, UINT flags, UINT timeout_ms,
                           DWORD_PTR* result);
void PostQuitMessage(int exit_code);

// Handles sent messages, then returns the next posted message (for `hwnd`, or any when null;
// in [min, max] unless both are 0), then WM_QUIT, then a due timer. 0 for WM_QUIT, -1 on error.
BOOL GetMessage(MSG* msg, HWND hwnd, UINT min, UINT max);
BOOL PeekMessage(MSG* msg, HWND hwnd, UINT min, UINT max, UINT remove);
LRESULT DispatchMessage(const MSG* msg);
inline BOOL TranslateMessage(const MSG*) { return FALSE; }

// Timers fire through the owner's message loop: a due timer gives one WM_TIMER (wParam = id)
// when the loop finds no other message; periods missed while a handler ran give one message,
// not many. Setting an existing id restarts it with the new period.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse_ms, void* timer_proc);
BOOL KillTimer(HWND hwnd, UINT_PTR id);

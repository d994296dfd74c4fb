// In-process windows and messages: window handles in a table, one message queue per thread
// that owns windows, post and send (a send from another thread blocks until the owner's loop
// has handled it, or until a time-out), the GetMessage / PeekMessage / DispatchMessage loop,
// and timers that fire through that loop. Engine and filters notify "the viewer's window"
// this way. Windows of other processes (platform/ipc, once linked) are found and used
// through the same calls: FindWindow, EnumWindows, IsWindow, post and send.
//
// Windows also have a place and size, a shown/hidden state and an offscreen 32-bit pixel
// store the size of their client area: device contexts (GetDC) draw into it, and whatever
// shows the window on screen (a Qt widget, a test) reads it the same way. The client area is
// the whole window: there are no frames or captions to subtract.
#pragma once

#include <functional>
#include <string>

#include "win/error.h"
#include "win/types.h"

// A device context: the drawing handle of one window's pixel store.
struct HDC__;
using HDC = HDC__*;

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

// The record WM_COPYDATA points to (lParam); valid only while the handler runs.
struct COPYDATASTRUCT {
  ULONG_PTR dwData;
  DWORD cbData;
  void* lpData;
};
using PCOPYDATASTRUCT = COPYDATASTRUCT*;

using WNDENUMPROC = BOOL (*)(HWND, LPARAM);

// Message numbers of the platform that the system handles.
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_ACTIVATE = 0x0006;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_GETTEXT = 0x000D;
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

// ShowWindow commands: SW_HIDE hides, every other command shows.
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOWMAXIMIZED = 3;
constexpr int SW_SHOWNOACTIVATE = 4;
constexpr int SW_SHOW = 5;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_SHOWMINNOACTIVE = 7;
constexpr int SW_SHOWNA = 8;
constexpr int SW_RESTORE = 9;

// SetWindowPos flags. There is no z-order here, so the insert-after window and the z-order
// and activation flags change nothing.
constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOMOVE = 0x0002;
constexpr UINT SWP_NOZORDER = 0x0004;
constexpr UINT SWP_NOREDRAW = 0x0008;
constexpr UINT SWP_NOACTIVATE = 0x0010;
constexpr UINT SWP_SHOWWINDOW = 0x0040;
constexpr UINT SWP_HIDEWINDOW = 0x0080;
constexpr UINT SWP_ASYNCWINDOWPOS = 0x4000;

constexpr WPARAM SIZE_RESTORED = 0;

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;
constexpr UINT SMTO_NORMAL = 0x0000;
constexpr UINT SMTO_BLOCK = 0x0001;
constexpr UINT SMTO_ABORTIFHUNG = 0x0002;

// Creates a window owned by the calling thread; `proc` receives WM_CREATE before this returns.
// The class name and caption are kept for the programs that look windows up. A new window is
// hidden, at (0, 0) and 0 x 0 until it is moved and shown.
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

// Parents, in-process: a child is found by FindWindowEx under its parent and not among the
// top-level windows. SetParent(child, nullptr) makes it top-level again; a window whose
// parent is destroyed becomes top-level. Returns the previous parent (null with an error for
// a dead window, a dead parent or a parent that is the child or below it).
HWND SetParent(HWND child, HWND new_parent);
HWND GetParent(HWND hwnd);

// The first top-level window, of this process or (with platform/ipc) of another process of
// the same user, whose class and caption match without regard to case; a null class or
// caption matches any. This process's windows come first.
HWND FindWindow(const char* class_name, const char* caption);
// The next window after `child_after` (null: from the first) among the children of `parent`,
// or among the top-level windows when `parent` is null.
HWND FindWindowEx(HWND parent, HWND child_after, const char* class_name, const char* caption);
// Calls `proc` for each top-level window (this process's first) until it returns FALSE.
BOOL EnumWindows(WNDENUMPROC proc, LPARAM lparam);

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
// Hands the message to the owner thread and returns at once (a window of the calling thread
// is called directly).
BOOL SendNotifyMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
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

// ---- Foreign event loops ----
// A thread whose loop is not GetMessage (Qt's) pumps its queue with PeekMessage when told to.

// Installs `wake` for the calling thread's queue (null removes it): it is called, from
// whichever thread does it and with the window table locked (so it must only signal, never
// call back into this layer), whenever the queue gets something to handle: a post, a send, a
// quit, a paint or a timer set.
void SetQueueWakeHandler(std::function<void()> wake);
// The clock time (win::clock()) at which the calling thread's nearest timer is due;
// INT64_MAX when it has none. Due timers are given by PeekMessage.
int64_t GetNextTimerDue();

// ---- Geometry ----

// Places and sizes a window (sizes are taken as 0..32767). When the size changes the window
// is sent WM_SIZE (SIZE_RESTORED, lParam = height << 16 | width); with `repaint` it is
// invalidated. Any thread may move a window.
BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint);
// As MoveWindow, with SWP_NOMOVE / SWP_NOSIZE keeping the place or size, SWP_SHOWWINDOW /
// SWP_HIDEWINDOW showing or hiding and SWP_NOREDRAW leaving the window valid. With
// SWP_ASYNCWINDOWPOS a window of another thread gets its WM_SIZE posted, not sent: the caller
// never waits on a thread that may not be taking messages (or may be waiting on the caller).
BOOL SetWindowPos(HWND hwnd, HWND insert_after, int x, int y, int width, int height, UINT flags);
// The window's place and size.
BOOL GetWindowRect(HWND hwnd, RECT* rect);
// (0, 0, width, height).
BOOL GetClientRect(HWND hwnd, RECT* rect);
// Shows or hides the window; the answer is whether it was visible before. Showing a hidden
// window invalidates it.
BOOL ShowWindow(HWND hwnd, int command);
BOOL IsWindowVisible(HWND hwnd);

// Marks the window (or `rect` of it; null for all) for repainting. However often this is
// called, the owner's loop gives one WM_PAINT, after the posted messages and before the
// timers, and only while the window is visible; taking it from the queue makes the window
// valid again. An area that misses the client area asks for nothing.
BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase);
// The area waiting for WM_PAINT (empty when none); the answer is whether there is one.
BOOL GetUpdateRect(HWND hwnd, RECT* rect, BOOL erase);

// ---- Device contexts ----

// The pixels behind a device context: `height` top-down rows of `width` pixels, each a
// 0xAARRGGBB value (bytes B, G, R, A in memory), rows `stride` pixels apart.
struct DC_PIXELS {
  uint32_t* bits;
  LONG width;
  LONG height;
  LONG stride;
};

// A device context on the window's pixel store, sized to its client area at the time it is
// taken (the store follows the window's size, keeping what fits). While a thread holds it,
// other threads' GetDC on the same window wait; the same thread may take it again. Release it
// on the thread that took it. GetDC(nullptr) (the screen) is not offered: null with
// ERROR_INVALID_WINDOW_HANDLE, as for a dead window. A store too large to allocate gives null
// with ERROR_NOT_ENOUGH_MEMORY.
HDC GetDC(HWND hwnd);
// 1 when released, 0 for an unknown context, one of another window or another thread.
int ReleaseDC(HWND hwnd, HDC dc);
// The context's pixels, valid until it is released. FALSE for an unknown context.
BOOL GetDCPixels(HDC dc, DC_PIXELS* pixels);
HWND WindowFromDC(HDC dc);

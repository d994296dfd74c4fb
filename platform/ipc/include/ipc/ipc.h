// Window messages between the suite's programs. Linking this library extends platform/win's
// window calls to windows of other processes of the same user: FindWindow, FindWindowEx,
// EnumWindows, IsWindow, GetWindowThreadProcessId, PostMessage, SendMessage(Timeout) and
// SendNotifyMessage take their handles like local ones. No broker: every published window
// listens on its own Unix socket in the run folder (win::run_folder()), beside a small record
// of its class, caption, process and thread; a receiver accepts only peers of its own user.
//
// How a program publishes its windows: create the top-level window as usual
// (CreateWindow(class, caption, proc) on the thread that runs its message loop), then call
// ipc::Publish(hwnd) on that thread. The window stays reachable until it is destroyed,
// becomes a child, its thread ends or the process ends (a killed process's windows are found
// stale and removed). Windows that other programs must not reach (renderer windows, property
// pages) are simply not published.
//
// Who reads the sockets: a window published by its own thread (on the real clock) is served
// by that thread whenever it waits - in GetMessage, in a send of its own - and whenever it
// peeks (PeekMessage), so a message from another process reaches the handler without a
// hand-over; a loop that only peeks when woken (Qt's, through SetQueueWakeHandler) is woken
// by a small I/O thread when something arrives. A window published from another thread, or
// under a virtual clock, is served by that I/O thread, which hands messages to the owner.
//
// What crosses: wParam and lParam as numbers; WM_COPYDATA (sent, never posted) carries exactly
// cbData bytes and arrives as a COPYDATASTRUCT valid while the handler runs. Messages whose
// parameters point into the sender's memory (WM_SETTEXT, WM_GETTEXT, WM_CREATE, the engine's
// WM_PVR_DLL_EVENT...) never cross: they fail with ERROR_MESSAGE_SYNC_ONLY.
//
// Global atoms and registered message names are kept per user in the run folder: the case of
// a name is kept, lookup ignores case, names may be as long as a path (4,095 bytes).
#pragma once

#include <string>
#include <vector>

#include "win/types.h"
#include "win/window.h"

constexpr LONG ERROR_MESSAGE_SYNC_ONLY = 1159;

namespace ipc {

// Makes a live top-level window of this process reachable from other processes. Publishing
// it again does nothing. FALSE with the last error set when it cannot be published.
BOOL Publish(HWND hwnd);
// Withdraws it (destroying the window does this too).
void Unpublish(HWND hwnd);

// Whether a message with these parameters may go to another process.
bool CrossesProcesses(UINT msg, LPARAM lparam);

// For testers' tools: every window published by a live process (this one included) and the
// atom table.
struct PublishedWindow {
  std::string class_name;
  std::string caption;
  DWORD process_id;
  DWORD thread_id;
};
std::vector<PublishedWindow> ListWindows();
struct AtomEntry {
  WORD atom;
  DWORD references;
  std::string name;
};
std::vector<AtomEntry> ListAtoms();
std::vector<AtomEntry> ListRegisteredMessages();

}  // namespace ipc

using ATOM = WORD;
constexpr size_t kMaxAtomName = 4095;

// Adds a reference to the atom named `name` (made when new); "#123" is the integer atom 123.
// 0 with an error for an empty name, a name over kMaxAtomName bytes or a full table.
ATOM GlobalAddAtom(const char* name);
ATOM GlobalFindAtom(const char* name);  // 0 when none
// Drops a reference; the atom goes with its last one. Returns 0.
ATOM GlobalDeleteAtom(ATOM atom);
// Copies the name (cut at a character boundary, terminated) into `buffer`; the bytes copied,
// 0 for an unknown atom.
UINT GlobalGetAtomName(ATOM atom, char* buffer, int size);
// The same number (0xC000..0xFFFF) for the same name in every process of the user; 0 with an
// error for an empty or too long name.
UINT RegisterWindowMessage(const char* name);

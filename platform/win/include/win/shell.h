// Starting programs and documents the way the suite's programs ask for it, with safe rules:
// ShellExecute "open" starts a suite program (by its Windows name, "VantraHDTV.exe") from
// the program folder with its arguments, hands an existing document or an http(s) address to
// the desktop's opener (xdg-open, through a seam), and refuses anything else; CreateProcess
// and WinExec start a suite program or a program given by its full path, never one found on
// a search path. Priority classes map to nice values as far as the user may (real time is
// capped at high). The auto-start entry the original kept under the Run key is an XDG
// autostart file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "win/module.h"
#include "win/seams.h"
#include "win/types.h"

namespace win {

namespace seams {
// Opens a document or an http(s) address with the desktop's opener; false when it cannot be
// started. Default: xdg-open, not waited for.
Seam<bool(const std::string& target)>& open_document();
}  // namespace seams

// An http(s) address without spaces or control characters.
bool is_web_address(std::string_view s);

// The suite program `name` ("VantraHDTV.exe", "ledgerwick") in the program folder, matched
// without regard to case or extension; empty when there is none.
std::filesystem::path find_suite_program(std::string_view name);

// Splits a Windows command line into arguments (spaces separate, double quotes group,
// backslashes before a quote escape it).
std::vector<std::string> split_command_line(std::string_view line);

// The XDG autostart entry of `name` that starts `program` with `args` at log-in: under
// $VANTRA_HOME/config/autostart when VANTRA_HOME is set, else $XDG_CONFIG_HOME/autostart
// (~/.config/autostart). Returns the file written, empty on failure.
std::filesystem::path set_autostart(const std::string& name, const std::string& program,
                                    const std::vector<std::string>& args);
// Removes the entry; true when none is left.
bool remove_autostart(const std::string& name);
std::filesystem::path autostart_folder();

}  // namespace win

constexpr int SE_ERR_FNF = 2;
constexpr int SE_ERR_PNF = 3;
constexpr int SE_ERR_ACCESSDENIED = 5;
constexpr int SE_ERR_OOM = 8;
constexpr int SE_ERR_NOASSOC = 31;

// Answers a value above 32 on success and the small error code otherwise (SE_ERR_FNF for an
// unknown program or document, SE_ERR_NOASSOC for another verb or address scheme,
// SE_ERR_ACCESSDENIED for a document that is itself a program). `directory` resolves a
// relative document path; nothing is looked up in the current folder.
HINSTANCE ShellExecute(HWND hwnd, const char* verb, const char* file, const char* parameters, const char* directory,
                       int show);

struct STARTUPINFO {
  DWORD cb;
  DWORD dwFlags;
  WORD wShowWindow;
};
struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;  // null: there is no thread handle of another process here
  DWORD dwProcessId;
  DWORD dwThreadId;
};

// Starts `application` (or the first argument of `command_line`): a suite program by name, or
// a program by its full path. Wait for it with WaitForSingleObject and a time-out.
BOOL CreateProcess(const char* application, const char* command_line, void* process_attributes, void* thread_attributes,
                   BOOL inherit_handles, DWORD creation_flags, void* environment, const char* current_directory,
                   const STARTUPINFO* startup_info, PROCESS_INFORMATION* process_information);
// Above 31 on success; 2 (ERROR_FILE_NOT_FOUND) when the program is not found.
UINT WinExec(const char* command_line, UINT show);

constexpr DWORD IDLE_PRIORITY_CLASS = 0x40;
constexpr DWORD BELOW_NORMAL_PRIORITY_CLASS = 0x4000;
constexpr DWORD NORMAL_PRIORITY_CLASS = 0x20;
constexpr DWORD ABOVE_NORMAL_PRIORITY_CLASS = 0x8000;
constexpr DWORD HIGH_PRIORITY_CLASS = 0x80;
constexpr DWORD REALTIME_PRIORITY_CLASS = 0x100;

// The pseudo handle of the calling process (for the priority calls).
HANDLE GetCurrentProcess();
// Sets the process's nice value for the class (idle 19, below normal 10, normal 0, above
// normal -5, high and real time -10) as far as the user is allowed; a raise that is not
// allowed leaves the nice value alone and still succeeds, as the class is a wish. Only the
// calling process is offered.
BOOL SetPriorityClass(HANDLE process, DWORD priority_class);
// The class last set (real time reads as high), normal when none was.
DWORD GetPriorityClass(HANDLE process);

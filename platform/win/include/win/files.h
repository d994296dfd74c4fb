// Files, folders and volumes: the original's file calls over POSIX (64-bit positions and
// sizes, so files pass 4 GiB), free space and file-system limits of a path, the temp folder,
// helpers for the Windows-style paths the system builds ("X:\dir\name.ext"), and the one
// mapping of Windows default folders into VANTRA_HOME.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "win/error.h"
#include "win/types.h"

constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD FILE_APPEND_DATA = 0x0004;  // every write goes to the end
constexpr DWORD FILE_SHARE_READ = 1;
constexpr DWORD FILE_SHARE_WRITE = 2;
constexpr DWORD FILE_SHARE_DELETE = 4;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr size_t MAX_PATH = 260;

// Opens or creates a file. Sharing is that of POSIX (others may always open, read, write and
// delete it), which is what the system asks for everywhere; `share` is accepted as given.
// OPEN_ALWAYS and CREATE_ALWAYS on an existing file set ERROR_ALREADY_EXISTS.
// Returns INVALID_HANDLE_VALUE on failure.
HANDLE CreateFile(const std::string& path, DWORD access, DWORD share, LPVOID security, DWORD disposition,
                  DWORD flags, HANDLE template_file);
BOOL ReadFile(HANDLE file, void* buffer, DWORD to_read, DWORD* read, LPVOID overlapped);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD to_write, DWORD* written, LPVOID overlapped);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* new_position, DWORD method);
DWORD SetFilePointer(HANDLE file, LONG distance_low, LONG* distance_high, DWORD method);
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
DWORD GetFileSize(HANDLE file, DWORD* size_high);
BOOL SetEndOfFile(HANDLE file);
BOOL FlushFileBuffers(HANDLE file);

BOOL DeleteFile(const std::string& path);
// Never replaces an existing target (ERROR_ALREADY_EXISTS); files move across volumes too.
BOOL MoveFile(const std::string& from, const std::string& to);
BOOL CreateDirectory(const std::string& path, LPVOID security);
BOOL RemoveDirectory(const std::string& path);
DWORD GetFileAttributes(const std::string& path);

struct WIN32_FIND_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  char cFileName[MAX_PATH];  // UTF-8
};
// `pattern` is "folder/*.tp"-style: wildcards (* and ?) in the last part only, matched without
// regard to case; "*.*" matches every name. "." and ".." are not listed.
HANDLE FindFirstFile(const std::string& pattern, WIN32_FIND_DATA* data);
BOOL FindNextFile(HANDLE find, WIN32_FIND_DATA* data);  // ERROR_NO_MORE_FILES at the end
BOOL FindClose(HANDLE find);

// Free space through win::seams::disk_space().
BOOL GetDiskFreeSpaceEx(const std::string& path, ULARGE_INTEGER* available_to_caller, ULARGE_INTEGER* total,
                        ULARGE_INTEGER* total_free);
// File-system name of the volume holding `path` ("FAT32" or "NTFS", see win::volume_file_system)
// and the longest name part (255). Other outputs may be null.
BOOL GetVolumeInformation(const std::string& path, char* volume_name, DWORD volume_name_size, DWORD* serial,
                          DWORD* max_component_length, DWORD* fs_flags, char* fs_name, DWORD fs_name_size);
// The temp folder with a trailing "/" ($TMPDIR or /tmp); returns the length, or the size
// needed when the buffer is too small.
DWORD GetTempPath(DWORD size, char* buffer);

namespace win {

// The file system of a volume as the system sees it: vfat gives "FAT32" with files up to
// 4 GiB - 1; every other Linux file system (ext4, xfs, btrfs, tmpfs, ntfs...) gives "NTFS"
// with large files. From win::seams::file_system_type().
struct VolumeFileSystem {
  std::string name;
  uint64_t max_file_size;
};
std::optional<VolumeFileSystem> volume_file_system(const std::string& path);
VolumeFileSystem file_system_from_type(std::string_view linux_type);
constexpr uint64_t kFat32MaxFileSize = 0xFFFFFFFFull;
constexpr uint64_t kLargeMaxFileSize = 0x7FFFFFFFFFFFFFFFull;

// The mount point of the volume holding `path` (the "drive root" of the original).
std::string volume_root(const std::string& path);

std::string temp_path();

// VANTRA_HOME: settings, registry, databases and runtime files of the suite. Defaults to
// $XDG_DATA_HOME/vantra, else ~/.local/share/vantra. Created when missing.
std::filesystem::path vantra_home();

// Maps a Windows default folder or file ("C:\", "C:\TimeShift", "D:\Rec\News.tp") to its
// place under VANTRA_HOME (the drive letter is dropped: "C:\TimeShift" ->
// $VANTRA_HOME/TimeShift). A path that is not a drive path is returned unchanged.
// "." and ".." parts are dropped, so a mapped path never leaves VANTRA_HOME.
std::filesystem::path map_windows_folder(std::string_view windows_path);

// Helpers for Windows-style paths; "\" and "/" both separate folders, and the extension is
// looked for in the last part only.
namespace path {
// Up to, not including, the last separator ("" when none).
std::string_view directory(std::string_view p);
// After the last separator.
std::string_view file_name(std::string_view p);
// After the last "." of the file name ("" when none).
std::string_view extension(std::string_view p);
// `p` without its extension and "." (unchanged when none).
std::string_view without_extension(std::string_view p);
// "D:\Rec\News.tp", "tpl" -> "D:\Rec\News.tpl"; nullopt when the name has no ".".
std::optional<std::string> replace_extension(std::string_view p, std::string_view ext);
// "D:\Rec\News.tp", "000" -> "D:\Rec\News000.tp"; nullopt when the name has no ".".
std::optional<std::string> insert_before_extension(std::string_view p, std::string_view text);
}  // namespace path

}  // namespace win

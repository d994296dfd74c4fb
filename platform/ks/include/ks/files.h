// Files for drivers: ZwCreateFile, ZwReadFile and ZwWriteFile on the "\SystemRoot" namespace,
// which is the folder that Windows-style paths "C:\Windows\..." map to under VANTRA_HOME
// (stand-in firmware, dumps). Handles close with ZwClose. Names never leave that folder:
// "." and ".." parts, empty parts, drive or stream colons and "/" are refused with
// STATUS_OBJECT_NAME_INVALID, symbolic links on the way with STATUS_ACCESS_DENIED. Every
// call is for passive level.
#pragma once

#include <filesystem>

#include "ks/io.h"
#include "win/files.h"

constexpr ULONG FILE_READ_DATA = 0x0001;
constexpr ULONG FILE_WRITE_DATA = 0x0002;
constexpr ULONG FILE_READ_ATTRIBUTES = 0x0080;
constexpr ULONG FILE_GENERIC_READ = 0x00120089;
constexpr ULONG FILE_GENERIC_WRITE = 0x00120116;
constexpr ULONG FILE_ALL_ACCESS = 0x001F01FF;

// Dispositions, and what IO_STATUS_BLOCK::Information tells of the open.
constexpr ULONG FILE_SUPERSEDE = 0;     // replace (or create)
constexpr ULONG FILE_OPEN = 1;          // open an existing one
constexpr ULONG FILE_CREATE = 2;        // create a new one (STATUS_OBJECT_NAME_COLLISION if there)
constexpr ULONG FILE_OPEN_IF = 3;       // open, else create
constexpr ULONG FILE_OVERWRITE = 4;     // truncate an existing one
constexpr ULONG FILE_OVERWRITE_IF = 5;  // truncate, else create
constexpr ULONG_PTR FILE_SUPERSEDED = 0;
constexpr ULONG_PTR FILE_OPENED = 1;
constexpr ULONG_PTR FILE_CREATED = 2;
constexpr ULONG_PTR FILE_OVERWRITTEN = 3;

// Create options.
constexpr ULONG FILE_DIRECTORY_FILE = 0x0001;
constexpr ULONG FILE_SYNCHRONOUS_IO_ALERT = 0x0010;
constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x0020;
constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x0040;

// Object attributes of the name.
constexpr ULONG OBJ_CASE_INSENSITIVE = 0x0040;
constexpr ULONG OBJ_KERNEL_HANDLE = 0x0200;

// The longest name taken, and the longest part of one.
constexpr size_t kMaxFileName = 1024;
constexpr size_t kMaxFileNamePart = 255;

// Opens or creates `name` ("\SystemRoot\dir\file"). `objectAttributes` OBJ_CASE_INSENSITIVE:
// each existing part is matched without regard to case. Without a synchronous option, reads
// and writes must give their offset. Missing folders: STATUS_OBJECT_PATH_NOT_FOUND; another
// root: STATUS_OBJECT_PATH_NOT_FOUND; a folder where a file is asked for:
// STATUS_FILE_IS_A_DIRECTORY.
NTSTATUS ZwCreateFile(HANDLE* file, ULONG access, const char* name, ULONG objectAttributes, IO_STATUS_BLOCK* iosb,
                      const LARGE_INTEGER* allocationSize, ULONG fileAttributes, ULONG shareAccess,
                      ULONG disposition, ULONG createOptions, void* eaBuffer, ULONG eaLength);
// Synchronous reads and writes; `byteOffset` null: at the file position (synchronous
// handles only). A read at the end gives STATUS_END_OF_FILE. A handle opened without the
// access fails with STATUS_ACCESS_DENIED; a handle with FILE_APPEND_DATA only writes at the
// end. Event and APC routines are not supported (must be null).
NTSTATUS ZwReadFile(HANDLE file, HANDLE event, void* apcRoutine, void* apcContext, IO_STATUS_BLOCK* iosb,
                    void* buffer, ULONG length, const LARGE_INTEGER* byteOffset, ULONG* key);
NTSTATUS ZwWriteFile(HANDLE file, HANDLE event, void* apcRoutine, void* apcContext, IO_STATUS_BLOCK* iosb,
                     const void* buffer, ULONG length, const LARGE_INTEGER* byteOffset, ULONG* key);

namespace ks {
// The folder "\SystemRoot" stands for (created when missing).
std::filesystem::path system_root_folder();
}  // namespace ks

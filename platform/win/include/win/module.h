// Libraries and resources. A library is named by its file name ("OskaHdtv2.Dll",
// "DefaultSkin.dll") and looked up, without regard to case or extension, in the program's
// folder and then the plug-in folder - never on a search path or in the current directory,
// so no other file of that name is picked up. A shared object ("OskaHdtv2.so") is loaded
// with its code; a resource pack ("DefaultSkin.pack", win/pack.h) is a resource-only
// library. Exports are plain names: a decorated name ("_IPvrHandler2@12") finds the plain one.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "win/error.h"
#include "win/seams.h"
#include "win/types.h"

struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
struct HRSRC__;
using HRSRC = HRSRC__*;
using HGLOBAL = void*;
using FARPROC = void (*)();  // cast to the export's own type

namespace win {

// The folder of the running program (from /proc/self/exe).
std::filesystem::path program_folder();

namespace seams {
// The folders libraries are looked up in, in order: the program folder, then the plug-in
// folder (VANTRA_PLUGIN_DIR, else "plugins" beside the program folder).
Seam<std::vector<std::filesystem::path>()>& module_folders();
// The user-interface language for string tables (from LC_ALL, LC_MESSAGES or LANG; English
// when unknown).
Seam<WORD()>& ui_language();
}  // namespace seams

}  // namespace win

// Loads (or adds a reference to) a library; null with ERROR_MOD_NOT_FOUND when no project
// folder holds it, ERROR_BAD_EXE_FORMAT when it does not load.
HMODULE LoadLibrary(const char* file_name);
BOOL FreeLibrary(HMODULE module);
// An export by plain or decorated name; null for resource packs and unknown names.
FARPROC GetProcAddress(HMODULE module, const char* name);
// The real path of the program (module null) or of a loaded library; the length copied
// (without terminator), cut and terminated with ERROR_INSUFFICIENT_BUFFER when too short.
DWORD GetModuleFileName(HMODULE module, char* buffer, DWORD size);
// The program (name null) or an already loaded library, without loading or counting it.
HMODULE GetModuleHandle(const char* name);

constexpr LONG ERROR_MOD_NOT_FOUND = 126;
constexpr LONG ERROR_PROC_NOT_FOUND = 127;
constexpr LONG ERROR_BAD_EXE_FORMAT = 193;
constexpr LONG ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
constexpr LONG ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
constexpr LONG ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

// ---- Resources of a pack (the program's own pack when `module` is null: "<program>.pack"
// in the program folder) ----

// Numeric names and types travel as small integers in the pointer, as the original does.
inline const char* MAKEINTRESOURCE(WORD id) { return reinterpret_cast<const char*>(static_cast<uintptr_t>(id)); }
inline bool IS_INTRESOURCE(const char* p) { return reinterpret_cast<uintptr_t>(p) <= 0xFFFF; }
inline const char* const RT_BITMAP = MAKEINTRESOURCE(2);
inline const char* const RT_STRING = MAKEINTRESOURCE(6);
inline const char* const RT_RCDATA = MAKEINTRESOURCE(10);
inline const char* const RT_VERSION = MAKEINTRESOURCE(16);
inline const char* const RT_JPEG = MAKEINTRESOURCE(24);

// The string `id` in the interface language (English, then any, when missing), copied as
// UTF-8 and cut at a character boundary to fit `size` bytes with its terminator; the bytes
// copied, 0 when there is no such string.
int LoadString(HINSTANCE module, UINT id, char* buffer, int size);
HRSRC FindResource(HMODULE module, const char* name, const char* type);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
void* LockResource(HGLOBAL data);
DWORD SizeofResource(HMODULE module, HRSRC resource);

// The version record of a pack.
struct VS_FIXEDFILEINFO {
  DWORD dwSignature;  // 0xFEEF04BD
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;  // major << 16 | minor
  DWORD dwFileVersionLS;  // build << 16 | revision
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

// The version block of the library or pack at `path` (a library name is looked up as
// LoadLibrary does): GetFileVersionInfoSize gives its size (0 when none), GetFileVersionInfo
// copies it, VerQueryValue(block, "\\") points at its VS_FIXEDFILEINFO.
DWORD GetFileVersionInfoSize(const char* path, DWORD* handle);
BOOL GetFileVersionInfo(const char* path, DWORD handle, DWORD size, void* data);
BOOL VerQueryValue(const void* block, const char* sub_block, void** buffer, UINT* length);

// VantraReg: helper exports for the installer's scripts. Each does one small job on the
// project registry, the local volumes or the suite's running programs and answers with a
// plain integer, mostly 0x0BADFACE for success and 0xDEADBEEF for failure. Only the suite's
// own keys and windows are touched; requests that would change another vendor's or the
// system's entries answer 0xDEADBEEF and change nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win/seams.h"
#include "win/types.h"

namespace vantrareg {

constexpr DWORD kSuccess = 0x0BADFACE;
constexpr DWORD kFailure = 0xDEADBEEF;
constexpr DWORD kBothBoards = 0xBADFACE3, kPciBoard = 0xBADFACE2, kUsbBoard = 0xBADFACE1;
constexpr size_t kBinaryBufferBytes = 2048;
constexpr DWORD kCloseWaitMs = 5000;  // how long a Destroy export waits for one window

struct Mount {
  std::string path;     // mount point
  std::string fs_type;  // "ext4", "vfat", "tmpfs"...
};
// The machine's mounts (/proc/self/mounts); a seam for tests.
win::Seam<std::vector<Mount>()>& mounts();
// Whether a file system type is a disk (fixed or removable) rather than a virtual one.
bool IsDiskFileSystem(const std::string& fs_type);

}  // namespace vantrareg

extern "C" {
DWORD DeleteDeviceRegistry();
DWORD GetLanguage();
DWORD GetWindowsVersion();
DWORD EnableUltraDMA();
DWORD AddNtKernelServiceKey();
DWORD GetNumberOfDrives();
// The mount point of the index-th volume found by GetNumberOfDrives (empty past them), null
// for an index above 25. The text stays valid until the next call.
const char* GetDriveLetter(uint32_t index);
// Free space in MiB of the volume holding the path (all free blocks, not the caller's quota).
uint64_t GetDriveFreeSpaceMBytes(const char* path);
DWORD IsLumacastExist();
LRESULT DestroyRemokeyApp();
LRESULT DestroyTray();
LRESULT DestroyLedgerwick();
LRESULT DestroyUSBTray();
LRESULT DestroyBrimvale();
// The suite's viewer ("VelmoLumacastApp" / "VantraHDTV"), which the installer closes before
// its files go; this suite's addition to the exports, on the same terms as the others.
LRESULT DestroyViewer();
DWORD KillLigosSplitter();
DWORD IsDnmDetected();
DWORD WriteBinaryRegistry(const char* key, const char* name, uint32_t length1, uint32_t length2, const void* data1,
                          const void* data2);
}

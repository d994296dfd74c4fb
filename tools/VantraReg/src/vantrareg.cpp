/*
 * Implements small installer helpers over three kinds of state: registry keys, mounted volumes and
 * windows. The system version, language, mount list and free space come through replaceable seams,
 * so the answers can be tested on one machine. The volume exports work as a pair: counting fills a
 * shared table, and the lookup by index reads it, so the count has to be called first. The window
 * exports find their targets by class, caption or both and share one closing routine.
 */
#include "vantrareg/vantrareg.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "registry/reg_key.h"
#include "win/language.h"
#include "win/window.h"

using vantra::registry::RegKey;

namespace vantrareg {

win::Seam<std::vector<Mount>()>& mounts() {
  static win::Seam<std::vector<Mount>()> seam([] {
    std::vector<Mount> out;
    std::ifstream in("/proc/self/mounts");
    std::string line;
    // Each line starts with device, mount point and type; the device is read only to step past it,
    // and a line with fewer than three fields is dropped.
    while (std::getline(in, line) && out.size() < 4096) {
      std::istringstream f(line);
      Mount m;
      std::string device;
      if (f >> device >> m.path >> m.fs_type) out.push_back(m);
    }
    return out;
  });
  return seam;
}

bool IsDiskFileSystem(const std::string& t) {
  static const char* kDisk[] = {"ext2", "ext3", "ext4", "xfs", "btrfs", "vfat", "exfat", "ntfs", "ntfs3",
                                "fuseblk", "f2fs", "jfs", "reiserfs", "zfs", "overlay", "iso9660"};
  for (const char* d : kDisk)
    if (t == d) return t != "iso9660";  // a CD-ROM is neither fixed nor removable
  return false;
}

namespace {

// Kept between calls: it is empty until the first count and then holds the disk mounts as they
// were at the latest one.
std::vector<std::string>& DriveTable() {
  static std::vector<std::string> table;
  return table;
}

// Closes the window with WM_CLOSE and a bounded wait; the send's answer (0 when absent).
LRESULT CloseWindow(HWND w) {
  if (!w) return 0;
  DWORD_PTR result = 0;
  SendMessageTimeout(w, WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG, kCloseWaitMs, &result);
  return static_cast<LRESULT>(result);
}

LRESULT CloseByName(const char* class_name, const char* caption) { return CloseWindow(FindWindow(class_name, caption)); }

// Looks through the instance subkeys below the device key and is satisfied by the first whose
// description matches exactly. An instance that cannot be opened is passed over.
bool HasDeviceWithDescription(const std::string& device_key, const std::string& description) {
  RegKey k(HKEY_LOCAL_MACHINE);
  if (!k.OpenKey(device_key, false, KEY_READ)) return false;
  for (const auto& inst : k.GetKeyNames()) {
    RegKey i(HKEY_LOCAL_MACHINE);
    if (i.OpenKey(device_key + "\\" + inst, false, KEY_READ) && i.ReadString("DeviceDesc", "") == description) return true;
  }
  return false;
}

}  // namespace
}  // namespace vantrareg

using namespace vantrareg;

// The Windows 9x camcorder records are not the suite's: nothing is deleted.
DWORD DeleteDeviceRegistry() { return kFailure; }

DWORD GetLanguage() {
  const WORD id = win::seams::user_language()();
  if (id == 1042 || id == 2066) return 1;
  return id == 1033 ? 2 : 3;
}

// Passes a listed code through and turns others into 0, a value that none of the version tests in
// the callers accept, so they answer with failure.
DWORD GetWindowsVersion() {
  const DWORD code = win::seams::os_version()();
  static const DWORD kKnown[] = {0x952,    0x950,    0x982,    0x980,    0x990,    0x351,    0x400,   0x2000,
                                 0x2002,   0x200302, 0x200264, 0x200300, 0x200502, 0x200501, 0x200500, 0x200600};
  for (DWORD k : kKnown)
    if (code == k) return code;
  return 0;
}

DWORD EnableUltraDMA() {
  const DWORD v = GetWindowsVersion();
  if (v != 0x980 && v != 0x982 && v != 0x2002) return kFailure;
  const std::string hdc = "System\\CurrentControlSet\\Services\\Class\\hdc";
  RegKey k(HKEY_LOCAL_MACHINE);
  if (!k.OpenKey(hdc, false, KEY_READ)) return kFailure;
  bool any = false;
  for (const auto& sub : k.GetKeyNames()) {
    RegKey s(HKEY_LOCAL_MACHINE);
    if (!s.OpenKey(hdc + "\\" + sub, false) || s.ReadString("DevLoader", "") != "*IOS") continue;
    const uint8_t one = 1;
    s.WriteBinary("IDEDMADRIVE0", &one, 1);
    s.WriteBinary("IDEDMADRIVE1", &one, 1);
    any = true;
  }
  return any ? kSuccess : kFailure;
}

// The suite's own old service only ("NodarKrnl"); the other chip vendor's service key that
// the original also removed is left alone.
DWORD AddNtKernelServiceKey() {
  const DWORD version = win::seams::os_version()();
  std::printf("Current System Version = 0x%08lX\n", static_cast<unsigned long>(version));
  // Windows 9x codes lie numerically between NT ones, so a range is cut out: 0x982 is turned away,
  // while 0x351, 0x400 and 0x2000 go on. This exit returns 1, as success does; 0 is kept for a key
  // that could not be made.
  if (version < 0x351 || (version >= 0x950 && version <= 0x990)) {
    std::printf("This is not Windows NT\n");
    return 1;
  }
  std::printf("Windows NT Detected\n");
  const std::string services = "System\\CurrentControlSet\\Services";
  RegKey k(HKEY_LOCAL_MACHINE);
  if (!k.OpenKey(services, true)) {  // a fresh project registry has no services key yet
    std::printf("Can't find Service key\n");
    return 0;
  }
  // The old key goes first so that values left in it do not survive into the new one.
  if (k.KeyExists("NodarKrnl") && k.DeleteKey("NodarKrnl")) std::printf("Successfully Removed %s Service Key\n", "NodarKrnl");
  RegKey svc(HKEY_LOCAL_MACHINE);
  if (!svc.OpenKey(services + "\\NodarKrnl", true)) {
    std::printf("Can't Create %s Service Key\n", "NodarKrnl");
    return 0;
  }
  svc.WriteString("Group", "Extended Base");
  svc.WriteDword("ErrorControl", 1);
  svc.WriteDword("Start", 2);
  svc.WriteDword("Type", 1);
  RegKey params(HKEY_LOCAL_MACHINE);
  if (!params.OpenKey(services + "\\NodarKrnl\\Parameters", true)) {
    std::printf("Can't Create %sParameters Key\n", "NODAR");
    // Takes back the half-made service key, so that none is left without its Parameters.
    k.DeleteKey("NodarKrnl");
    return 0;
  }
  params.WriteString("Description", "Lumacast, WDM Video Capture");
  params.WriteDword("TraceBreakLevel", 5);
  params.WriteDword("TraceDevice", 3);
  params.WriteDword("TraceOutputLevel", 0);
  std::printf("Successfully created %s Service Key\n", "NODAR");
  return 1;
}

DWORD GetNumberOfDrives() {
  auto& table = DriveTable();
  table.clear();
  for (const auto& m : mounts()()) {
    // 26 entries match the indexes 0 to 25 that the lookup accepts; later disks are not counted.
    if (table.size() >= 26) break;
    if (IsDiskFileSystem(m.fs_type)) table.push_back(m.path);
  }
  return static_cast<DWORD>(table.size());
}

const char* GetDriveLetter(uint32_t index) {
  static std::string text;
  if (index > 25) return nullptr;
  const auto& table = DriveTable();
  text = index < table.size() ? table[index] : std::string();
  return text.c_str();
}

uint64_t GetDriveFreeSpaceMBytes(const char* path) {
  if (!path || !*path) return 0;
  const auto space = win::seams::disk_space()(path);
  // Shifting by 20 divides by 1048576 and rounds down, so 1048575 free bytes give 0, the same
  // answer as a failed query.
  return space ? space->free >> 20 : 0;
}

DWORD IsLumacastExist() {
  const DWORD v = GetWindowsVersion();
  std::string usb_root, pci_root;
  if (v == 0x980 || v == 0x982 || v == 0x2002) {
    usb_root = "ENUM\\Usb\\";
    pci_root = "ENUM\\PCI\\";
  } else if (v == 0x2000) {
    usb_root = "SYSTEM\\CurrentControlSet\\Enum\\Usb\\";
    pci_root = "SYSTEM\\CurrentControlSet\\Enum\\PCI\\";
  } else {
    return kFailure;
  }
  char usb[64], pci[96];
  // The padded hex gives Vid_0525&Pid_a0c0 here and VEN_4444&DEV_0002&SUBSYS_FF25FFFF&REV_00
  // below.
  std::snprintf(usb, sizeof usb, "Vid_%04x&Pid_%04x", 0x0525, 0xA0C0);
  std::snprintf(pci, sizeof pci, "VEN_%04X&DEV_%04X&SUBSYS_%08X&REV_%02X", 0x4444, 0x0002, 0xFF25FFFFu, 0);
  const bool has_usb = HasDeviceWithDescription(usb_root + usb, "VELMO Lumacast USB Board");
  const bool has_pci = HasDeviceWithDescription(pci_root + pci, "Lumacast, WDM Video Capture");
  if (has_usb && has_pci) return kBothBoards;
  if (has_pci) return kPciBoard;
  if (has_usb) return kUsbBoard;
  return kFailure;
}

LRESULT DestroyRemokeyApp() {
  // Looked up first, then closed in this order.
  const HWND any = FindWindow("TVantraRC", nullptr);
  const HWND outside = FindWindow("Velmo Hdtv MainWnd Class", "Velmo Hdtv MainWnd");
  const HWND config = FindWindow("TVantraRC", "Configurations");
  const HWND config_ko = FindWindow("TVantraRC", "환경설정");
  LRESULT r = 0;
  // The lookup by class alone can return the same window as a lookup by caption, and IsWindow
  // skips one that an earlier close has already destroyed. The result is that of the last window
  // sent the message, or 0 if there was none.
  for (HWND w : {any, outside, config, config_ko})
    if (w && IsWindow(w)) r = CloseWindow(w);
  return r;
}

LRESULT DestroyTray() { return CloseByName("TVantraHdtvTray", "VIVA Tray"); }
LRESULT DestroyLedgerwick() { return CloseByName("TMdbManagerForm", "MdbManagerForm"); }
LRESULT DestroyUSBTray() { return CloseByName("TVantraHdtvTray", "USBHDTV Tray"); }
LRESULT DestroyBrimvale() { return CloseByName("TForm1", "BrimvaleMainForm"); }
LRESULT DestroyViewer() { return CloseByName("VelmoLumacastApp", "VantraHDTV"); }

// Another vendor's filter registration: its merit is not the suite's to change.
DWORD KillLigosSplitter() { return kFailure; }

DWORD IsDnmDetected() {
  RegKey k(HKEY_LOCAL_MACHINE);
  if (!k.OpenKey("Software\\CLASSES\\CLSID\\{083863F1-70DE-11d0-BD40-00A0C911CE86}\\Instance\\"
                 "{4D6FE3E0-8603-11D5-840F-00C0CA306EAA}",
                 false, KEY_READ))
    return kFailure;
  return k.ReadString("FriendlyName", "") == "D&M MP2 Encoder(48KHz)" ? kSuccess : kFailure;
}

// Lengths are checked without a sum that could wrap; a pair that does not fit, or data
// missing for a length, writes nothing and is a failure, not a success.
DWORD WriteBinaryRegistry(const char* key, const char* name, uint32_t length1, uint32_t length2, const void* data1,
                          const void* data2) {
  if (!key || !name) return kFailure;
  RegKey k(HKEY_CURRENT_USER);
  if (!k.OpenKey(key, false)) return kFailure;
  // The first test keeps the subtraction from wrapping. With 2000 and 100, only 48 bytes remain
  // and the call fails; 2048 and 0 fit exactly.
  if (length1 > kBinaryBufferBytes || length2 > kBinaryBufferBytes - length1) return kFailure;
  if ((length1 && !data1) || (length2 && !data2)) return kFailure;
  static uint8_t buffer[kBinaryBufferBytes];
  // A zero length may come with a null pointer, which must not reach memcpy. The second block
  // follows directly on the first, so 3 and 5 bytes are stored as one value of 8.
  if (length1) std::memcpy(buffer, data1, length1);
  if (length2) std::memcpy(buffer + length1, data2, length2);
  return k.WriteBinary(name, buffer, length1 + length2) ? kSuccess : kFailure;
}

// VantraReg's exports as tables of cases: version codes and languages through the seams,
// volumes through the mount seam, window closing, binary-value limits and the checks that
// read the project registry.
#include <gtest/gtest.h>

#include "registry/reg_key.h"
#include "vantra/testing.h"
#include "vantrareg/vantrareg.h"
#include "win/language.h"
#include "win/window.h"

using namespace vantrareg;
using vantra::registry::RegKey;

namespace {

TEST(VantraReg, VersionsAndLanguages) {
  vantra::testing::TempHome home;
  // Each row gives the code fed in through the seam, the version expected back, and the result
  // expected of EnableUltraDMA. All four rows expect a failure from the latter, so no row here
  // covers a successful switch.
  const struct {
    DWORD code, version, dma;
  } versions[] = {{0x2002, 0x2002, kFailure},  // XP: no hdc keys to switch
                  {0x200600, 0x200600, kFailure},
                  {0x2000, 0x2000, kFailure},
                  {0x200700, 0, kFailure}};  // a code the table does not know
  for (const auto& v : versions) {
    // The replacement answers for this iteration only and refers to the row by reference, so both
    // calls under test have to stay inside the loop body.
    win::Seam<DWORD()>::Scoped os(win::seams::os_version(), [&] { return v.code; });
    EXPECT_EQ(GetWindowsVersion(), v.version) << std::hex << v.code;
    EXPECT_EQ(EnableUltraDMA(), v.dma) << std::hex << v.code;
  }
  // The whole id decides, not just its primary language: 1033 (0x0409) and 2057 (0x0809) share the
  // low ten bits 0x009, yet the answers are 2 and 3. Both ids with low bits 0x012, 1042 and 2066,
  // give 1.
  const struct {
    WORD id;
    DWORD answer;
  } languages[] = {{1042, 1}, {2066, 1}, {1033, 2}, {1031, 3}, {2057, 3}};
  for (const auto& l : languages) {
    win::Seam<WORD()>::Scoped lang(win::seams::user_language(), [&] { return l.id; });
    EXPECT_EQ(GetLanguage(), l.answer) << l.id;
  }
}

TEST(VantraReg, DrivesAreTheLocalVolumes) {
  // Of these six mounts the ext4, vfat and btrfs ones count; proc, iso9660 and tmpfs are skipped.
  // The indexes are therefore 0 for "/", 1 for "/media/usb" and 2 for "/home", in table order.
  win::Seam<std::vector<Mount>()>::Scoped table(mounts(), [] {
    return std::vector<Mount>{{"/", "ext4"},       {"/proc", "proc"},          {"/media/cdrom", "iso9660"},
                              {"/media/usb", "vfat"}, {"/run", "tmpfs"},       {"/home", "btrfs"}};
  });
  win::Seam<std::optional<win::DiskSpace>(const std::string&)>::Scoped space(
      win::seams::disk_space(), [](const std::string& p) -> std::optional<win::DiskSpace> {
        if (p != "/media/usb") return std::nullopt;
        // The three figures differ so that the result shows which one was used: 5 << 30 bytes is
        // 5120 MB, where the first would give 1 and the second 65536.
        return win::DiskSpace{1u << 20, 64ull << 30, 5ull << 30};  // the caller's quota is not what counts
      });
  EXPECT_EQ(GetNumberOfDrives(), 3u);
  EXPECT_STREQ(GetDriveLetter(0), "/");
  EXPECT_STREQ(GetDriveLetter(1), "/media/usb");
  // Index 3 is one past the last volume and gives an empty string, while 26 gives a null pointer,
  // so a caller has to handle both.
  EXPECT_STREQ(GetDriveLetter(3), "");
  EXPECT_EQ(GetDriveLetter(26), nullptr);
  EXPECT_EQ(GetDriveFreeSpaceMBytes("/media/usb"), 5u * 1024);
  EXPECT_EQ(GetDriveFreeSpaceMBytes("/nowhere"), 0u);
  EXPECT_EQ(GetDriveFreeSpaceMBytes(nullptr), 0u);
}

TEST(VantraReg, DestroyExportsCloseTheSuitesWindows) {
  std::vector<std::string> closed;
  // The window procedure holds a reference to the list and a copy of the caption pointer, so both
  // must outlive the window. It answers 7 to WM_CLOSE, which tells a delivered close from the 0 an
  // export returns when its window is absent.
  auto make = [&](const char* cls, const char* caption) {
    return CreateWindow(cls, caption, [&closed, caption](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
      if (msg != WM_CLOSE) return 0;
      closed.push_back(caption);
      return 7;
    });
  };
  const struct {
    LRESULT (*fn)();
    const char* cls;
    const char* caption;
  } cases[] = {{DestroyTray, "TVantraHdtvTray", "VIVA Tray"},
               {DestroyLedgerwick, "TMdbManagerForm", "MdbManagerForm"},
               {DestroyUSBTray, "TVantraHdtvTray", "USBHDTV Tray"},
               {DestroyBrimvale, "TForm1", "BrimvaleMainForm"},
               {DestroyViewer, "VelmoLumacastApp", "VantraHDTV"}};
  for (const auto& c : cases) {
    closed.clear();
    // This has to run before the window is made. DestroyTray and DestroyUSBTray share a window
    // class, so a window left over from an earlier row would also blur which caption was matched.
    EXPECT_EQ(c.fn(), 0) << c.caption;  // absent
    HWND w = make(c.cls, c.caption);
    EXPECT_EQ(c.fn(), 7) << c.caption;
    EXPECT_EQ(closed, std::vector<std::string>{c.caption});
    // The procedure only records WM_CLOSE and does not destroy the window, so the test does it.
    DestroyWindow(w);
  }
  closed.clear();
  HWND main = make("TVantraRC", "VantraRC");
  HWND config = make("TVantraRC", "Configurations");
  HWND other = make("Velmo Hdtv MainWnd Class", "Velmo Hdtv MainWnd");
  EXPECT_EQ(DestroyRemokeyApp(), 7);
  // The windows were made in the order main, config, other, but the list expects the configuration
  // window last: the closing order belongs to the export, not to creation.
  EXPECT_EQ(closed, (std::vector<std::string>{"VantraRC", "Velmo Hdtv MainWnd", "Configurations"}));
  for (HWND w : {main, config, other}) DestroyWindow(w);
}

TEST(VantraReg, RegistryExports) {
  vantra::testing::TempHome home;
  RegKey(HKEY_CURRENT_USER, "Software\\Velmo\\Setup", true);
  // The second buffer has 1025 bytes so that the row one byte over the limit still points at real
  // data.
  const std::vector<uint8_t> a(1024, 0xAA), b(1025, 0xBB);
  const struct {
    const char* key;
    // The lengths are 32 bits wide: 0xFFFFFFFF + 2 wraps to 1, which a check on the sum alone
    // would accept.
    uint32_t l1, l2;
    const void *d1, *d2;
    DWORD result;
    size_t written;  // 0: nothing
  } writes[] = {
      {"Software\\Velmo\\Setup", 1024, 1024, a.data(), b.data(), kSuccess, 2048},
      {"Software\\Velmo\\Setup", 1024, 1025, a.data(), b.data(), kFailure, 0},          // too long: nothing, a failure
      {"Software\\Velmo\\Setup", 0xFFFFFFFFu, 2, a.data(), b.data(), kFailure, 0},      // a sum that would wrap
      {"Software\\Velmo\\Setup", 10, 0, nullptr, nullptr, kFailure, 0},                 // a length without data
      {"Software\\Velmo\\Missing", 1, 1, a.data(), b.data(), kFailure, 0},              // the key is not created
  };
  for (const auto& w : writes) {
    // Without this, the 2048 bytes written by the first row would still be there and the failing
    // rows would seem to have written something.
    RegKey(HKEY_CURRENT_USER, "Software\\Velmo\\Setup", true).DeleteValue("Blob");
    EXPECT_EQ(WriteBinaryRegistry(w.key, "Blob", w.l1, w.l2, w.d1, w.d2), w.result) << w.l1 << "+" << w.l2;
    const auto got = RegKey(HKEY_CURRENT_USER, "Software\\Velmo\\Setup", false).ReadBinary("Blob");
    EXPECT_EQ(got ? got->size() : 0u, w.written);
    if (got && w.written) {
      // Bytes 1023 and 1024 are the last of the first buffer and the first of the second, so the
      // pair proves the order and that nothing lies between them.
      EXPECT_EQ((*got)[1023], 0xAA);
      EXPECT_EQ((*got)[1024], 0xBB);
    }
  }
  EXPECT_FALSE(RegKey(HKEY_CURRENT_USER).KeyExists("Software\\Velmo\\Missing"));

  // Board checks by version: only the known codes look, each in its own tree.
  RegKey(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_4444&DEV_0002&SUBSYS_FF25FFFF&REV_00\\3", true)
      .WriteString("DeviceDesc", "Lumacast, WDM Video Capture");
  RegKey(HKEY_LOCAL_MACHINE, "ENUM\\Usb\\Vid_0525&Pid_a0c0\\1", true).WriteString("DeviceDesc", "VELMO Lumacast USB Board");
  const struct {
    DWORD code, answer;
  } boards[] = {{0x2000, kPciBoard}, {0x2002, kUsbBoard}, {0x200600, kFailure}};
  // Both board records exist throughout the loop, so the differing answers come from the version
  // code alone; 0x200600 fails even with both present.
  for (const auto& c : boards) {
    win::Seam<DWORD()>::Scoped os(win::seams::os_version(), [&] { return c.code; });
    EXPECT_EQ(IsLumacastExist(), c.answer) << std::hex << c.code;
  }

  // Checked before the encoder's record is written, so the later success can only come from that
  // record.
  EXPECT_EQ(IsDnmDetected(), kFailure);
  RegKey(HKEY_LOCAL_MACHINE,
         "Software\\CLASSES\\CLSID\\{083863F1-70DE-11d0-BD40-00A0C911CE86}\\Instance\\{4D6FE3E0-8603-11D5-840F-00C0CA306EAA}",
         true)
      .WriteString("FriendlyName", "D&M MP2 Encoder(48KHz)");
  EXPECT_EQ(IsDnmDetected(), kSuccess);

  // Other vendors' records are not touched.
  const std::string splitter =
      "\\Software\\Microsoft\\ActiveMovie\\devenum\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\{CB51EFC1-40D6-11D3-B265-00A0C9A3A56F}";
  RegKey(HKEY_CURRENT_USER, splitter, true).WriteBinary("FilterData", std::vector<uint8_t>(16, 0x11));
  EXPECT_EQ(KillLigosSplitter(), kFailure);
  // The failure result alone would not show that the data was left alone, so a byte inside the 16
  // is read back.
  EXPECT_EQ((*RegKey(HKEY_CURRENT_USER, splitter, false).ReadBinary("FilterData"))[6], 0x11);
  EXPECT_EQ(DeleteDeviceRegistry(), kFailure);

  // The suite's old service key, made fresh each time.
  EXPECT_EQ(AddNtKernelServiceKey(), 1u);
  // The second call finds the key already there and must still report 1.
  EXPECT_EQ(AddNtKernelServiceKey(), 1u);
  RegKey params(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\NodarKrnl\\Parameters", false);
  EXPECT_EQ(params.ReadString("Description", ""), "Lumacast, WDM Video Capture");
  EXPECT_EQ(RegKey(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\NodarKrnl", false).ReadDword("Start"), 2u);
}

}  // namespace

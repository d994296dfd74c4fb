/*
 * Runs the Win32 file, folder, search and volume calls against real temporary folders, and checks
 * the helpers that split Windows paths or map them to Linux ones. Results are judged by the return
 * value together with GetLastError, which has to be read before another call can change it. Where
 * the outcome depends on the machine, such as file system type or free space, a scoped seam
 * supplies the value and the real lookup returns when the scope ends. The path tests at the end
 * work on strings and environment variables, mostly without touching files.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "vantra/testing.h"
#include "win/files.h"
#include "win/seams.h"

namespace fs = std::filesystem;
using vantra::testing::TempDir;
using vantra::testing::TempHome;

namespace {
// Does a single read of at most 64 bytes and trims the string to what arrived, so longer contents
// would come back cut.
std::string read_all(HANDLE f) {
  std::string s(64, '\0');
  DWORD n = 0;
  EXPECT_TRUE(ReadFile(f, s.data(), 64, &n, nullptr));
  s.resize(n);
  return s;
}
// Returns void because the ASSERT macros leave the function with a plain return. A failure here
// ends this helper but not the test that called it.
void write(HANDLE f, const std::string& s) {
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(f, s.data(), static_cast<DWORD>(s.size()), &n, nullptr));
  ASSERT_EQ(n, s.size());
}
}  // namespace

TEST(Files, DispositionsAndTheirErrors) {
  TempDir dir;
  const std::string p = (dir / "list.tpl").string();
  EXPECT_EQ(CreateFile(p, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(CreateFile((dir / "no/such.tp").string(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  HANDLE f = CreateFile(p, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  // CREATE_ALWAYS succeeds either way; the last error tells whether the file is new
  // (ERROR_SUCCESS) or was there before (ERROR_ALREADY_EXISTS, as further down).
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  write(f, "News.tp\r\n");
  // A reader may open it while the writer has it open.
  HANDLE r = CreateFile(p, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(r, INVALID_HANDLE_VALUE);
  EXPECT_EQ(read_all(r), "News.tp\r\n");
  CloseHandle(r);
  CloseHandle(f);

  // With FILE_APPEND_DATA as the sole access right, the write lands after the existing text
  // although no seek is made.
  HANDLE a = CreateFile(p, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  write(a, "News000.tp\r\n");
  CloseHandle(a);
  r = CreateFile(p, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(read_all(r), "News.tp\r\nNews000.tp\r\n");
  CloseHandle(r);

  f = CreateFile(p, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(GetFileSize(f, nullptr), 0u);  // truncated
  CloseHandle(f);
  // CREATE_NEW refuses an existing file with ERROR_FILE_EXISTS, a different code from the
  // ERROR_ALREADY_EXISTS that a successful CREATE_ALWAYS leaves.
  EXPECT_EQ(CreateFile(p, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
}

TEST(Files, PositionsAndSizesPassFourGigabytes) {
  TempDir dir;
  const std::string p = (dir / "big.tp").string();
  HANDLE f = CreateFile(p, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  const LONGLONG at = 5LL << 30;  // 5 GiB, sparse
  LARGE_INTEGER d, pos{};
  d.QuadPart = at;
  ASSERT_TRUE(SetFilePointerEx(f, d, &pos, FILE_BEGIN));
  EXPECT_EQ(pos.QuadPart, at);
  write(f, "\x47\x40\x11\x10");
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(f, &size));
  EXPECT_EQ(size.QuadPart, at + 4);
  DWORD high = 0;
  // The size is 0x140000004: the low half 0x40000004 is returned and the high half 1 goes out
  // through the pointer.
  EXPECT_EQ(GetFileSize(f, &high), 0x40000004u);
  EXPECT_EQ(high, 1u);
  // The 32-bit form with a high part reaches the same place.
  LONG hi = 1;
  // The high part is both input and output: 1 with 0x40000000 means 0x140000000, which is 5 GiB,
  // and the new high half is written back.
  EXPECT_EQ(SetFilePointer(f, 0x40000000, &hi, FILE_BEGIN), 0x40000000u);
  EXPECT_EQ(hi, 1);
  char buf[4];
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(f, buf, 4, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "\x47\x40\x11\x10");
  // Four bytes back from the end of a file of 5 GiB + 4 is 5 GiB again. SetEndOfFile then cuts at
  // the current position, so this seek must come first.
  d.QuadPart = -4;
  ASSERT_TRUE(SetFilePointerEx(f, d, &pos, FILE_END));
  EXPECT_EQ(pos.QuadPart, at);
  ASSERT_TRUE(SetEndOfFile(f));
  ASSERT_TRUE(GetFileSizeEx(f, &size));
  EXPECT_EQ(size.QuadPart, at);
  d.QuadPart = -1;
  EXPECT_FALSE(SetFilePointerEx(f, d, &pos, FILE_BEGIN));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
  CloseHandle(f);
}

TEST(Files, MoveNeverReplacesAndDeleteAndFolders) {
  TempDir dir;
  const std::string a = (dir / "a.tp").string(), b = (dir / "b.tp").string();
  for (const auto& p : {a, b}) CloseHandle(CreateFile(p, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  // The target exists, so the move fails and leaves the source in place; the same move works once
  // b is deleted.
  EXPECT_FALSE(MoveFile(a, b));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(fs::exists(a));
  ASSERT_TRUE(DeleteFile(b));
  EXPECT_TRUE(MoveFile(a, b));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(DeleteFile(a));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  const std::string sub = (dir / "TimeShift").string();
  EXPECT_TRUE(CreateDirectory(sub, nullptr));
  EXPECT_FALSE(CreateDirectory(sub, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  // One call makes one level: x does not exist, so y cannot be created and the error is about the
  // path.
  EXPECT_FALSE(CreateDirectory((dir / "x/y").string(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(GetFileAttributes(sub) & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributes(a), INVALID_FILE_ATTRIBUTES);
}

TEST(Files, FindMatchesPatternsWithoutRegardToCase) {
  TempDir dir;
  for (const char* name : {"a.tp", "B.TP", "c.ts", "noext", "News[1].mpg", "\xED\x95\x9C.ts"})
    CloseHandle(CreateFile((dir / name).string(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  fs::create_directory(dir / "sub.tp");
  // Collects the matching names, marking folders with a trailing slash; no match gives an empty
  // set. FindFirstFile already fills d with the first entry, hence the do-while. The last error is
  // checked before FindClose so that the closing call cannot disturb it.
  auto find = [&](const std::string& pattern) {
    std::set<std::string> names;
    WIN32_FIND_DATA d;
    HANDLE h = FindFirstFile((dir / pattern).string(), &d);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
      names.insert(std::string(d.cFileName) + ((d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? "/" : ""));
    } while (FindNextFile(h, &d));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    FindClose(h);
    return names;
  };
  EXPECT_EQ(find("*.tp"), (std::set<std::string>{"a.tp", "B.TP", "sub.tp/"}));
  // "*.*" also matches "noext", which has no dot. The entries "." and ".." are not reported.
  EXPECT_EQ(find("*.*"),
            (std::set<std::string>{"a.tp", "B.TP", "c.ts", "noext", "News[1].mpg", "\xED\x95\x9C.ts", "sub.tp/"}));
  EXPECT_EQ(find("?.ts"), (std::set<std::string>{"c.ts", "\xED\x95\x9C.ts"}));  // "?" is one character
  EXPECT_EQ(find("news[1]*"), (std::set<std::string>{"News[1].mpg"}));             // "[" is literal
  // An "s", later a dot, later a "p": "News[1].mpg" and "sub.tp" fit, while "c.ts" has its "s"
  // after its only dot.
  EXPECT_EQ(find("*s*.*p*"), (std::set<std::string>{"News[1].mpg", "sub.tp/"}));
  EXPECT_TRUE(find("*.avi").empty());
  WIN32_FIND_DATA d;
  EXPECT_EQ(FindFirstFile((dir / "none/*").string(), &d), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// Linux type names are reported under Windows names. The FAT types get a limit of 0xFFFFFFFF
// bytes, one short of 4 GiB, and a type not known by name, here "other", is treated as NTFS.
TEST(Volumes, FileSystemLimitFollowsTheLinuxType) {
  struct Case {
    const char* type;
    const char* name;
    uint64_t limit;
  };
  const Case cases[] = {
      {"vfat", "FAT32", 0xFFFFFFFFull},  {"msdos", "FAT32", 0xFFFFFFFFull}, {"ext4", "NTFS", win::kLargeMaxFileSize},
      {"xfs", "NTFS", win::kLargeMaxFileSize}, {"btrfs", "NTFS", win::kLargeMaxFileSize},
      {"tmpfs", "NTFS", win::kLargeMaxFileSize}, {"ntfs", "NTFS", win::kLargeMaxFileSize},
      {"other", "NTFS", win::kLargeMaxFileSize},
  };
  for (const Case& c : cases) {
    // The override lives for one pass of the loop, so the checks on a real folder below see the
    // real type again.
    win::Seam<std::string(const std::string&)>::Scoped type(win::seams::file_system_type(),
                                                            [&](const std::string&) { return std::string(c.type); });
    const auto fsys = win::volume_file_system("/media/stick/Rec");
    ASSERT_TRUE(fsys);
    EXPECT_EQ(fsys->name, c.name) << c.type;
    EXPECT_EQ(fsys->max_file_size, c.limit) << c.type;
    char name[16];
    DWORD max_len = 0;
    ASSERT_TRUE(GetVolumeInformation("/media/stick", nullptr, 0, nullptr, &max_len, nullptr, name, sizeof name));
    EXPECT_STREQ(name, c.name);
    EXPECT_EQ(max_len, 255u);
  }
  // The real file system of a real folder is read too.
  TempDir dir;
  EXPECT_TRUE(win::volume_file_system(dir.path().string()));
  EXPECT_FALSE(win::volume_file_system((dir / "missing").string()));
  EXPECT_EQ(win::volume_root("/"), "/");
  EXPECT_TRUE(fs::path(dir.path()).string().starts_with(win::volume_root(dir.path().string())));
}

TEST(Volumes, FreeSpaceComesThroughTheSeam) {
  TempDir dir;
  ULARGE_INTEGER avail{}, total{}, free{};
  ASSERT_TRUE(GetDiskFreeSpaceEx(dir.path().string(), &avail, &total, &free));
  EXPECT_GT(total.QuadPart, 0u);
  // Space open to the caller can be less than the free space, since a file system may hold some
  // back; it cannot be more.
  EXPECT_LE(avail.QuadPart, free.QuadPart);
  {
    // Reports 50 MiB available (50 * 1,048,576 = 52,428,800) on a 1 TiB volume, whatever the real
    // disk holds.
    win::Seam<std::optional<win::DiskSpace>(const std::string&)>::Scoped low(
        win::seams::disk_space(), [](const std::string&) { return win::DiskSpace{52'428'800, 1ull << 40, 52'428'800}; });
    ASSERT_TRUE(GetDiskFreeSpaceEx(dir.path().string(), &avail, nullptr, nullptr));
    EXPECT_EQ(avail.QuadPart, 52'428'800u);
  }
  EXPECT_FALSE(GetDiskFreeSpaceEx((dir / "missing").string(), &avail, nullptr, nullptr));
}

TEST(Paths, WindowsStylePartsSplitAtTheLastSeparatorAndDot) {
  using namespace win::path;
  EXPECT_EQ(directory("D:\\Rec\\News.tp"), "D:\\Rec");
  EXPECT_EQ(file_name("D:\\Rec\\News.tp"), "News.tp");
  EXPECT_EQ(file_name("/srv/rec/News.tp"), "News.tp");
  EXPECT_EQ(extension("D:\\Rec\\News.tp"), "tp");
  // The dot belongs to the folder "Rec.old", before the last separator, so the file has no
  // extension.
  EXPECT_EQ(extension("D:\\Rec.old\\News"), "");
  EXPECT_EQ(without_extension("D:\\Rec\\a.b.tp"), "D:\\Rec\\a.b");
  EXPECT_EQ(replace_extension("D:\\Rec\\News.tp", "tpl"), "D:\\Rec\\News.tpl");
  EXPECT_EQ(insert_before_extension("D:\\Rec\\News.tp", "000"), "D:\\Rec\\News000.tp");
  EXPECT_EQ(insert_before_extension("/rec/a.b/News.mpg", "_001"), "/rec/a.b/News_001.mpg");
  // Without an extension there is nothing to replace or insert before, so both helpers return no
  // value instead of a guess.
  EXPECT_FALSE(replace_extension("D:\\Rec.old\\News", "tpl"));
  EXPECT_FALSE(insert_before_extension("News", "000"));
}

TEST(Paths, WindowsDefaultFoldersMapUnderVantraHome) {
  TempHome home;
  EXPECT_EQ(win::vantra_home(), home.path());
  EXPECT_EQ(win::map_windows_folder("C:\\"), home.path());
  EXPECT_EQ(win::map_windows_folder("C:\\TimeShift"), home.path() / "TimeShift");
  EXPECT_EQ(win::map_windows_folder("c:\\TimeShift.dat"), home.path() / "TimeShift.dat");
  // The drive letter and the ".." parts are dropped, not resolved, so the result stays under the
  // home folder as Rec/etc/passwd.
  EXPECT_EQ(win::map_windows_folder("D:\\Rec\\..\\..\\etc\\passwd"), home.path() / "Rec" / "etc" / "passwd");
  EXPECT_EQ(win::map_windows_folder("/srv/rec"), fs::path("/srv/rec"));
  EXPECT_EQ(win::temp_path().back(), '/');
  char buf[2];
  // A buffer of 2 cannot hold the path; the return value is then the size needed and not a count
  // of characters written.
  EXPECT_GT(GetTempPath(sizeof buf, buf), 2u);  // size needed
}

TEST(Paths, VantraHomeDefaultsToXdgData) {
  TempDir dir;
  const char* old = std::getenv("VANTRA_HOME");
  // Copied because the pointer from getenv may no longer be valid once the variable is unset.
  const std::string saved = old ? old : "";
  unsetenv("VANTRA_HOME");
  setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  EXPECT_EQ(win::vantra_home(), dir.path() / "vantra");
  // Asking for the home folder also creates it.
  EXPECT_TRUE(fs::is_directory(dir.path() / "vantra"));
  unsetenv("XDG_DATA_HOME");
  if (old) setenv("VANTRA_HOME", saved.c_str(), 1);
}

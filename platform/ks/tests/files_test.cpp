/*
 * Runs the Zw file calls against real host files and compares statuses, byte counts and the
 * contents left behind. A Root object lays out a small "\SystemRoot" tree plus a folder beside it;
 * the tests open NT-style names through ZwCreateFile and then look at the same files from the host
 * side with slurp or fs::exists. Tables whose rows can change files build a new Root per row, so
 * the order of rows does not matter. Handles are closed before contents are compared.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ks/files.h"
#include "ks/kernel.h"
#include "vantra/testing.h"

namespace {

namespace fs = std::filesystem;

// The synchronous flag gives the handle a current position, which reads and writes without an
// offset rely on. One row further down leaves it out to show such a read being refused.
constexpr ULONG kSync = FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE;

// A missing file and an empty one both come back as an empty string, so absence is tested with
// fs::exists instead.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Creates missing parent folders and replaces old contents. The temporary stream is destroyed at
// the end of its statement, so the text is written out before the function returns.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A fresh "\SystemRoot" with firmware under System32\Drivers and a folder outside it.
struct Root {
  // Members are initialized in declaration order: the temporary home is in place before the root
  // folder is asked for, and `outside` is derived from `root`. Keep them in this order.
  vantra::testing::TempHome home;
  fs::path root = ks::system_root_folder();
  fs::path outside = root.parent_path() / "outside";
  Root() {
    // Leftovers go first, so that a file made by an earlier row cannot turn a "create" case into
    // an "open" case.
    fs::remove_all(root);
    fs::remove_all(outside);
    fs::create_directories(root);
    put(root / "System32" / "Drivers" / "Fw.bin", "firmware");
    put(root / "old.dat", "old contents");
    // A sibling of the root that names with parent parts or symbolic links try to reach.
    put(outside / "secret", "secret");
    fs::create_directories(root / "Folder");
  }
};

// The status tells whether the open worked, and Information tells what it did: FILE_SUPERSEDE, for
// example, reports FILE_SUPERSEDED for old.dat, which exists, but FILE_CREATED for a name that
// does not.
TEST(ZwCreateFile, Dispositions) {
  struct Case {
    const char* what;
    const char* name;
    ULONG disposition;
    NTSTATUS status;
    ULONG_PTR information;
    const char* after;  // the file's contents after the open (null: does not exist)
  } cases[] = {
      {"supersede an existing file", "\\SystemRoot\\old.dat", FILE_SUPERSEDE, STATUS_SUCCESS, FILE_SUPERSEDED, ""},
      {"supersede creates", "\\SystemRoot\\KQ4406Video.108", FILE_SUPERSEDE, STATUS_SUCCESS, FILE_CREATED, ""},
      {"open existing", "\\SystemRoot\\old.dat", FILE_OPEN, STATUS_SUCCESS, FILE_OPENED, "old contents"},
      {"open missing", "\\SystemRoot\\none.dat", FILE_OPEN, STATUS_OBJECT_NAME_NOT_FOUND, 0, nullptr},
      {"create new", "\\SystemRoot\\new.dat", FILE_CREATE, STATUS_SUCCESS, FILE_CREATED, ""},
      {"create existing", "\\SystemRoot\\old.dat", FILE_CREATE, STATUS_OBJECT_NAME_COLLISION, 0, "old contents"},
      {"open-if existing", "\\SystemRoot\\old.dat", FILE_OPEN_IF, STATUS_SUCCESS, FILE_OPENED, "old contents"},
      {"open-if missing", "\\SystemRoot\\new.dat", FILE_OPEN_IF, STATUS_SUCCESS, FILE_CREATED, ""},
      {"overwrite existing", "\\SystemRoot\\old.dat", FILE_OVERWRITE, STATUS_SUCCESS, FILE_OVERWRITTEN, ""},
      {"overwrite missing", "\\SystemRoot\\none.dat", FILE_OVERWRITE, STATUS_OBJECT_NAME_NOT_FOUND, 0, nullptr},
      {"overwrite-if missing", "\\SystemRoot\\new.dat", FILE_OVERWRITE_IF, STATUS_SUCCESS, FILE_CREATED, ""},
      {"missing folder", "\\SystemRoot\\NoDir\\x.dat", FILE_SUPERSEDE, STATUS_OBJECT_PATH_NOT_FOUND, 0, nullptr},
      {"a folder is no file", "\\SystemRoot\\Folder", FILE_OPEN, STATUS_FILE_IS_A_DIRECTORY, 0, nullptr},
      {"unknown disposition", "\\SystemRoot\\old.dat", 6, STATUS_INVALID_PARAMETER, 0, "old contents"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Root r;
    HANDLE h = nullptr;
    // Seeded with values no row expects on success, so a call that left the block untouched would
    // fail the Information check.
    IO_STATUS_BLOCK iosb{STATUS_PENDING, 99};
    const NTSTATUS st = ZwCreateFile(&h, GENERIC_READ | GENERIC_WRITE, c.name, OBJ_CASE_INSENSITIVE, &iosb, nullptr,
                                     FILE_ATTRIBUTE_NORMAL, 0, c.disposition, kSync, nullptr, 0);
    EXPECT_EQ(st, c.status);
    if (NT_SUCCESS(st)) {
      EXPECT_EQ(iosb.Information, c.information);
      EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    } else {
      EXPECT_EQ(h, nullptr);
    }
    // "\SystemRoot\" is 12 characters long, so "\SystemRoot\old.dat" becomes "old.dat" under the
    // host folder.
    const fs::path p = r.root / (std::string(c.name).substr(12));
    // A null `after` means nothing may exist under that name. The folder row is the exception,
    // since Root created that folder and the failed open leaves it there.
    if (c.after) {
      EXPECT_EQ(slurp(p), c.after);
    } else if (std::string(c.what) != "a folder is no file") {
      EXPECT_FALSE(fs::exists(p));
    }
  }
}

// The refusals fall into three kinds: malformed or overlong names give STATUS_OBJECT_NAME_INVALID,
// symbolic links give STATUS_ACCESS_DENIED whether they are the last part or a folder on the way,
// and names under another root give STATUS_OBJECT_PATH_NOT_FOUND.
TEST(ZwCreateFile, NamesNeverLeaveTheFolder) {
  struct Case {
    const char* what;
    const char* name;
    NTSTATUS status;
  } cases[] = {
      {"parent part", "\\SystemRoot\\..\\outside\\secret", STATUS_OBJECT_NAME_INVALID},
      {"parent part inside", "\\SystemRoot\\System32\\..\\..\\outside\\secret", STATUS_OBJECT_NAME_INVALID},
      {"dot part", "\\SystemRoot\\.\\old.dat", STATUS_OBJECT_NAME_INVALID},
      {"empty part", "\\SystemRoot\\\\old.dat", STATUS_OBJECT_NAME_INVALID},
      {"slash inside a part", "\\SystemRoot\\../outside/secret", STATUS_OBJECT_NAME_INVALID},
      {"drive colon", "\\SystemRoot\\C:\\x", STATUS_OBJECT_NAME_INVALID},
      {"stream colon", "\\SystemRoot\\old.dat:alt", STATUS_OBJECT_NAME_INVALID},
      {"wildcard", "\\SystemRoot\\*.dat", STATUS_OBJECT_NAME_INVALID},
      {"the root itself", "\\SystemRoot\\", STATUS_OBJECT_NAME_INVALID},
      {"symbolic link as the file", "\\SystemRoot\\link", STATUS_ACCESS_DENIED},
      {"symbolic link as a folder", "\\SystemRoot\\dirlink\\secret", STATUS_ACCESS_DENIED},
      {"another root", "\\??\\C:\\Windows\\old.dat", STATUS_OBJECT_PATH_NOT_FOUND},
      {"absolute host path", "/etc/passwd", STATUS_OBJECT_PATH_NOT_FOUND},
      {"too long", nullptr, STATUS_OBJECT_NAME_INVALID},
      {"part too long", "", STATUS_OBJECT_NAME_INVALID},
  };
  // The prefix counts too, so this name is 12 characters over kMaxFileName; the next one has a
  // single part that is one character over its own limit.
  const std::string tooLong = "\\SystemRoot\\" + std::string(kMaxFileName, 'a');
  const std::string partTooLong = "\\SystemRoot\\" + std::string(kMaxFileNamePart + 1, 'a');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Root r;
    // Made after Root, which wipes the folder. Both links lead to things that exist, so a refusal
    // cannot come from a dangling target.
    fs::create_symlink(r.outside / "secret", r.root / "link");
    fs::create_directory_symlink(r.outside, r.root / "dirlink");
    // Null and empty table entries stand for the two generated names: null picks tooLong, empty
    // picks partTooLong.
    const std::string name = c.name ? (*c.name ? c.name : partTooLong) : tooLong;
    HANDLE h = nullptr;
    IO_STATUS_BLOCK iosb;
    // FILE_OVERWRITE_IF with write access would empty any file it reached, so the secret's
    // unchanged text shows that the open did not get through to it.
    EXPECT_EQ(ZwCreateFile(&h, GENERIC_READ | GENERIC_WRITE, name.c_str(), OBJ_CASE_INSENSITIVE, &iosb, nullptr,
                           FILE_ATTRIBUTE_NORMAL, 0, FILE_OVERWRITE_IF, kSync, nullptr, 0),
              c.status);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(slurp(r.outside / "secret"), "secret");
  }
}

// The name differs in case from its first part on, which is why the exact-case open reports a
// missing path rather than a missing file. One Root serves both rows because the opens change
// nothing.
TEST(ZwCreateFile, CaseInsensitiveOnlyWhenAsked) {
  Root r;
  struct Case {
    ULONG attributes;
    NTSTATUS status;
  } cases[] = {{OBJ_CASE_INSENSITIVE, STATUS_SUCCESS}, {0, STATUS_OBJECT_PATH_NOT_FOUND}};
  for (const Case& c : cases) {
    HANDLE h = nullptr;
    IO_STATUS_BLOCK iosb;
    EXPECT_EQ(ZwCreateFile(&h, GENERIC_READ, "\\SYSTEMROOT\\system32\\DRIVERS\\fw.BIN", c.attributes, &iosb, nullptr,
                           0, FILE_SHARE_READ, FILE_OPEN, kSync, nullptr, 0),
              c.status);
    if (h) ZwClose(h);
  }
}

TEST(ZwReadWriteFile, PositionsAccessAndEnd) {
  LARGE_INTEGER at2;
  at2.QuadPart = 2;
  LARGE_INTEGER toEnd;
  // An offset of -1 asks for a write at the end of the file: "!" lands at byte 8 of "firmware".
  toEnd.QuadPart = -1;
  struct Step {
    bool write;
    const char* data;  // written, or expected read
    ULONG length;
    const LARGE_INTEGER* offset;
    NTSTATUS status;
  };
  // The steps of a case share one handle, so the position carries over. Reading 4 bytes of
  // "firmware" gives "firm" and moves to 4; asking for 8 then gives the 4 that are left, "ware",
  // with success; the next read reports the end. A handle with append access alone ignores the
  // given offset: "+" goes to byte 8, not 2.
  struct Case {
    const char* what;
    ULONG access;
    ULONG options;
    std::vector<Step> steps;
    const char* after;
  } cases[] = {
      {"read at the position until the end", GENERIC_READ, kSync,
       {{false, "firm", 4, nullptr, STATUS_SUCCESS}, {false, "ware", 8, nullptr, STATUS_SUCCESS},
        {false, "", 8, nullptr, STATUS_END_OF_FILE}},
       "firmware"},
      {"read at an offset", GENERIC_READ, kSync, {{false, "rmw", 3, &at2, STATUS_SUCCESS}}, "firmware"},
      {"write then read back", GENERIC_READ | GENERIC_WRITE, kSync,
       {{true, "FI", 2, nullptr, STATUS_SUCCESS}, {false, "rmware", 6, nullptr, STATUS_SUCCESS}}, "FIrmware"},
      {"write at the end", GENERIC_WRITE, kSync, {{true, "!", 1, &toEnd, STATUS_SUCCESS}}, "firmware!"},
      {"append-only writes at the end", FILE_APPEND_DATA, kSync, {{true, "+", 1, &at2, STATUS_SUCCESS}},
       "firmware+"},
      {"no read access", GENERIC_WRITE, kSync, {{false, "", 4, nullptr, STATUS_ACCESS_DENIED}}, "firmware"},
      {"no write access", GENERIC_READ, kSync, {{true, "xx", 2, nullptr, STATUS_ACCESS_DENIED}}, "firmware"},
      {"no position without a synchronous open", GENERIC_READ, FILE_NON_DIRECTORY_FILE,
       {{false, "", 4, nullptr, STATUS_INVALID_PARAMETER}, {false, "rm", 2, &at2, STATUS_SUCCESS}}, "firmware"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Root r;
    HANDLE h = nullptr;
    IO_STATUS_BLOCK iosb;
    ASSERT_EQ(ZwCreateFile(&h, c.access, "\\SystemRoot\\System32\\Drivers\\Fw.bin", 0, &iosb, nullptr, 0, 0,
                           FILE_OPEN, c.options, nullptr, 0),
              STATUS_SUCCESS);
    for (const Step& s : c.steps) {
      IO_STATUS_BLOCK io{STATUS_PENDING, 99};
      if (s.write) {
        EXPECT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &io, s.data, s.length, s.offset, nullptr), s.status);
        if (NT_SUCCESS(s.status)) {
          EXPECT_EQ(io.Information, s.length);
        }
      } else {
        // Filled with '?' so that bytes counted in Information but not actually read show up in
        // the comparison.
        std::vector<char> buf(s.length, '?');
        EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &io, buf.data(), s.length, s.offset, nullptr), s.status);
        // Information serves as the length of the data, so at the end of the file it has to be 0
        // to match the empty string. Other failures have no data to compare.
        if (s.status == STATUS_SUCCESS || s.status == STATUS_END_OF_FILE) {
          EXPECT_EQ(std::string(buf.data(), io.Information), s.data);
        }
      }
    }
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    // Read through the host after the close, so refused writes are also shown to have left the
    // file as it was.
    EXPECT_EQ(slurp(r.root / "System32" / "Drivers" / "Fw.bin"), c.after);
  }
}

TEST(ZwReadWriteFile, ClosedHandlesAndWrongCallers) {
  Root r;
  HANDLE h = nullptr;
  IO_STATUS_BLOCK iosb;
  ASSERT_EQ(ZwCreateFile(&h, GENERIC_READ, "\\SystemRoot\\old.dat", 0, &iosb, nullptr, 0, 0, FILE_OPEN, kSync,
                         nullptr, 0),
            STATUS_SUCCESS);
  // A file handle is no dispatcher object.
  void* obj = nullptr;
  // Even a request for any object type is refused for a file handle.
  EXPECT_EQ(ObReferenceObjectByHandle(h, 0, ObjectType::Any, KernelMode, &obj, nullptr), STATUS_OBJECT_TYPE_MISMATCH);
  char buf[4];
  {
    // The inner block ends the recorder before the remaining calls, which run at normal IRQL.
    ks::ViolationRecorder rec;
    ks::run_at_irql(DISPATCH_LEVEL, [&] { ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buf, 4, nullptr, nullptr); });
    EXPECT_TRUE(rec.any("ZwReadFile above PASSIVE_LEVEL"));
  }
  EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
  // `h` keeps its old value after the close, so this read and the second close both present a
  // handle that is no longer open; each has to return a status for it.
  EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buf, 4, nullptr, nullptr), STATUS_INVALID_HANDLE);
  EXPECT_EQ(ZwClose(h), STATUS_INVALID_HANDLE);
}

}  // namespace

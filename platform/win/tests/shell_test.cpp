// Starting suite programs, documents and web addresses, and refusing the rest; processes with
// bounded waits; priority classes; the autostart entry checked by desktop-file-validate.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "vantra/testing.h"
#include "win/clock.h"
#include "win/process.h"
#include "win/shell.h"
#include "win/sync.h"

namespace {

namespace fs = std::filesystem;

class Shell : public ::testing::Test {
 protected:
  Shell() : opener_(win::seams::open_document(), [this](const std::string& t) {
      opened_.push_back(t);
      return true;
    }) {
    // Set before any program starts, because the child learns the path from the environment it
    // inherits.
    out_ = home_.path() / "args.txt";
    ::setenv("SHELL_TEST_OUT", out_.c_str(), 1);
  }
  ~Shell() override { ::unsetenv("SHELL_TEST_OUT"); }

  // The arguments the stand-in program wrote (waits, bounded, for it).
  std::vector<std::string> args_written() {
    // Polls for at most 2000 × 5 ms, about 10 s. The program renames a finished temporary file
    // into place, so once the path exists its content is complete.
    for (int i = 0; i < 2000 && !fs::exists(out_); ++i) Sleep(5);
    std::ifstream in(out_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    // Removed so that the next call waits for the next program's output instead of reading this
    // one again.
    fs::remove(out_);
    return out;
  }
  // The returned HINSTANCE is a status number, not a pointer to use: above 32 means started,
  // anything lower is an error code.
  static intptr_t code(HINSTANCE h) { return reinterpret_cast<intptr_t>(h); }

  vantra::testing::TempHome home_;
  fs::path out_;
  std::vector<std::string> opened_;
  // Declared last, so it is destroyed first: the override, whose function uses opened_, is gone
  // before opened_ is.
  win::Seam<bool(const std::string&)>::Scoped opener_;
};

TEST_F(Shell, SuiteProgramStartsFromTheProgramFolderWithItsArguments) {
  // The name matches whatever its case and with or without .exe. Quotes keep "News at ten" as one
  // argument, and a\"b arrives as a"b.
  EXPECT_GT(code(ShellExecute(nullptr, "open", "vantrahdtv.EXE", "TrayStopStart \"News at ten\" a\\\"b", nullptr, 1)), 32);
  EXPECT_EQ(args_written(), (std::vector<std::string>{"TrayStopStart", "News at ten", "a\"b"}));
  EXPECT_GT(code(ShellExecute(nullptr, nullptr, "VantraHDTV", nullptr, nullptr, 1)), 32);
  EXPECT_TRUE(args_written().empty());
  EXPECT_TRUE(opened_.empty());
}

TEST_F(Shell, DocumentsAndWebAddressesGoToTheOpenerAndTheRestIsRefused) {
  const fs::path doc = home_.path() / "Guide Help.html";
  std::ofstream(doc) << "<html></html>";
  EXPECT_GT(code(ShellExecute(nullptr, "open", doc.c_str(), nullptr, nullptr, 1)), 32);
  // A bare document name is looked up in the folder argument, so the opener is handed the same
  // full path as in the call before.
  EXPECT_GT(code(ShellExecute(nullptr, "open", "Guide Help.html", nullptr, home_.path().c_str(), 1)), 32);
  EXPECT_GT(code(ShellExecute(nullptr, "open", "https://partner.example/tv?id=1&x=2", nullptr, nullptr, 1)), 32);
  EXPECT_GT(code(ShellExecute(nullptr, "open", "HTTP://partner.example/", nullptr, nullptr, 1)), 32);
  EXPECT_EQ(opened_, (std::vector<std::string>{doc.string(), doc.string(), "https://partner.example/tv?id=1&x=2",
                                               "HTTP://partner.example/"}));
  opened_.clear();

  const fs::path script = home_.path() / "run.sh";
  std::ofstream(script) << "#!/bin/sh\n";
  // Executable on purpose: a file that could be run is refused with SE_ERR_ACCESSDENIED and does
  // not reach the opener.
  fs::permissions(script, fs::perms::owner_all);
  // Schemes other than http and https, an address with a space, and the print verb give
  // SE_ERR_NOASSOC. Names that lead to no acceptable file give SE_ERR_FNF, including a suite
  // program reached through a relative path.
  const struct {
    const char* verb;
    std::string file;
    intptr_t want;
  } refused[] = {
      {"open", "file:///etc/passwd", SE_ERR_NOASSOC},  {"open", "javascript:alert(1)", SE_ERR_NOASSOC},
      {"open", "ftp://host/file", SE_ERR_NOASSOC},      {"open", "https://bad address", SE_ERR_NOASSOC},
      {"open", "NoSuchProgram.exe", SE_ERR_FNF},        {"open", "Guide Help.html", SE_ERR_FNF},  // no folder given
      {"open", "/no/such/file.txt", SE_ERR_FNF},        {"open", script.string(), SE_ERR_ACCESSDENIED},
      {"print", doc.string(), SE_ERR_NOASSOC},          {"open", "", SE_ERR_FNF},
      {"open", "../bin/VantraHDTV", SE_ERR_FNF},
  };
  for (const auto& r : refused)
    EXPECT_EQ(code(ShellExecute(nullptr, r.verb, r.file.c_str(), nullptr, nullptr, 1)), r.want) << r.file;
  EXPECT_TRUE(opened_.empty());
}

TEST_F(Shell, CreateProcessAndWinExecStartSuiteProgramsAndWaitsAreBounded) {
  PROCESS_INFORMATION pi{};
  // With no application name, the first word of the command line picks the program and is left out
  // of the arguments it records.
  ASSERT_TRUE(CreateProcess(nullptr, "VantraHDTV.exe one \"two words\"", nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            nullptr, &pi));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  // Starts at 1, so a call that left it untouched would fail the check for 0.
  DWORD exit_code = 1;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &exit_code));
  EXPECT_EQ(exit_code, 0u);
  CloseHandle(pi.hProcess);
  EXPECT_EQ(args_written(), (std::vector<std::string>{"one", "two words"}));

  // Here the application path is explicit and "sh" only fills argv[0]. The exec makes the waited
  // process the sleep itself, and the redirections keep it from holding the test's output open
  // after the handle is closed.
  ASSERT_TRUE(CreateProcess("/bin/sh", "sh -c \"exec sleep 2 </dev/null >/dev/null 2>&1\"", nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 50), WAIT_TIMEOUT);  // a bounded wait returns
  CloseHandle(pi.hProcess);

  EXPECT_FALSE(CreateProcess(nullptr, "sleep 1", nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));  // no search path
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // WinExec counts anything above 31 as success, one lower than the limit for ShellExecute; on
  // failure it returns the error code itself.
  EXPECT_GT(WinExec("vantrahdtv last", 1), 31u);
  EXPECT_EQ(args_written(), std::vector<std::string>{"last"});
  EXPECT_EQ(WinExec("ls /", 1), static_cast<UINT>(ERROR_FILE_NOT_FOUND));
}

TEST(Priority, RealTimeIsCappedAtHigh) {
  const int before = getpriority(PRIO_PROCESS, 0);
  EXPECT_TRUE(SetPriorityClass(GetCurrentProcess(), REALTIME_PRIORITY_CLASS));
  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), HIGH_PRIORITY_CLASS);
  const int now = getpriority(PRIO_PROCESS, 0);
  // Raising the priority may need a privilege the test lacks, so the class must read back as HIGH
  // even when the nice value did not move.
  EXPECT_TRUE(now == -10 || now == before);  // -10 where allowed, else unchanged
  EXPECT_TRUE(SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS));
  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), NORMAL_PRIORITY_CLASS);
  EXPECT_FALSE(SetPriorityClass(GetCurrentProcess(), 0x1234));
}

TEST(Autostart, EntryUnderVantraHomeIsAValidDesktopFile) {
  vantra::testing::TempHome home;
  const fs::path file = win::set_autostart("VantraHdtvTray", "/opt/vantra tv/bin/VantraHdtvTray",
                                           {"-minimized", "100%", "say \"hi\" $HOME `x` \\ end"});
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file, home.path() / "config" / "autostart" / "VantraHdtvTray.desktop");
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("Exec=\"/opt/vantra tv/bin/VantraHdtvTray\" -minimized \"100%%\" "
                      "\"say \\\\\"hi\\\\\" \\\\$HOME \\\\`x\\\\` \\\\\\\\ end\"\n"),
            std::string::npos)
      << text;
  // Runs only where the validator is installed. Its error stream is merged into out, so even a
  // warning with exit code 0 fails the test.
  if (vantra::testing::have_program("desktop-file-validate")) {
    std::string out;
    EXPECT_EQ(vantra::testing::run("desktop-file-validate " + vantra::testing::shell_quote(file.string()) + " 2>&1", &out), 0)
        << out;
    EXPECT_EQ(out, "");
  }
  EXPECT_TRUE(win::remove_autostart("VantraHdtvTray"));
  EXPECT_FALSE(fs::exists(file));
  // A program path that is not absolute is refused, reported by an empty result.
  EXPECT_TRUE(win::set_autostart("Tray", "relative/path", {}).empty());
}

}  // namespace
